// The shell's tests run under the client's own application object: an error
// that escapes an event handler or a queued call goes where it goes in the
// client.
#include "qzGuiMain.hpp"

extern "C" wxApp* qz_test_create_app() { return qzGuiMain::create_app(); }
