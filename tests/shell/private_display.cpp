// The start-up tests check which control has the keyboard focus; on a
// display shared with tests running beside them another process can take
// it, so they get a display of their own.
extern "C" const bool qz_test_wants_private_display = true;
