// A test here starts the office with its windows: on a display of this
// program's own, key presses of the test processes beside it cannot reach
// the office's window (a changed letter would make the office ask before it
// ends, and wait for the answer).
extern "C" const bool qz_test_wants_private_display = true;
