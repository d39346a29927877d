// These tests type and click through the X server: they get a display of
// their own, so that test processes running beside them cannot take the
// keyboard focus or lie under the pointer.
extern "C" const bool qz_test_wants_private_display = true;
