// These tests measure the window against the smallest screen the client
// supports and type through the X server: a display of their own, that size.
extern "C" const bool qz_test_wants_private_display = true;
extern "C" const char* const qz_test_private_display_screen = "1024x768x24";
