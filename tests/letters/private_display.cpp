// The offices these tests start may open windows: on a display of this
// program's own, key presses of the test processes beside it cannot reach
// them (a changed letter would make the office ask before it ends, and wait
// for the answer).
extern "C" const bool qz_test_wants_private_display = true;
