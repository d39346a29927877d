// These tests wait on the keyboard focus (the focused field looks up its
// matches after a pause): on a display of their own, no window of a test
// process beside them takes it.
extern "C" const bool qz_test_wants_private_display = true;
