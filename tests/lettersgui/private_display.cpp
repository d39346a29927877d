// These tests open modal dialogs and move the keyboard focus: they get a
// display of their own, so that test processes running beside them cannot
// take the focus.
extern "C" const bool qz_test_wants_private_display = true;
