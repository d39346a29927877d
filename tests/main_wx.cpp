// Test main for GUI tests: initialises wx when there is a display, turns wx
// asserts into test failures, declares its thread the GUI thread (a
// statement sent on it fails the test, see qzTestGuiThread.hpp) and
// destroys the top-level windows a test leaves behind.
//
// Without a display wx is not initialised and every test still runs: tests
// of window-free logic pass or fail as usual, and GUI tests skip themselves
// (their fixture checks for the application object, see
// tests/support/gui/qzGuiTest.hpp).
#include "qzLog2.hpp"
#include "qzPG2GuiThread.hpp"
#include "qzPrivateDisplay.hpp"
#include "qzTestDbRun.hpp"

#include <gtest/gtest.h>

#include <wx/app.h>
#include <wx/image.h>
#include <wx/init.h>
#include <wx/log.h>
#include <wx/toplevel.h>

#include <dlfcn.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

// Defined by a program whose tests run under the client's own application
// object (what escapes an event handler or a queued call goes where it goes
// in the client). Its OnInit, the client's start-up, is not run.
extern "C" __attribute__((weak)) wxApp* qz_test_create_app();

namespace {

void assert_to_failure(const wxString& file, int line, const wxString& func, const wxString& cond, const wxString& msg)
{
    ADD_FAILURE_AT(file.utf8_str(), line)
        << "wx assert in " << func.utf8_str() << ": " << cond.utf8_str() << " " << msg.utf8_str();
}

// Under load a test process that starts beside others sometimes fails to
// connect to the shared X server. Open GTK's display here, retrying briefly;
// the toolkit's own initialisation then finds it open. (GTK is loaded with
// the toolkit's libraries; looking the function up keeps the test build free
// of GTK's headers.)
bool open_display_with_retries()
{
    using init_check_t = int (*)(int*, char***);
    auto init_check = reinterpret_cast<init_check_t>(dlsym(RTLD_DEFAULT, "gtk_init_check"));
    if (init_check == nullptr) return true;  // not GTK: leave it to the toolkit
    for (int attempt = 1; attempt <= 10; ++attempt) {
        if (init_check(nullptr, nullptr)) {
            if (attempt > 1) std::fprintf(stderr, "display opened at attempt %d\n", attempt);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50 * attempt));
    }
    return false;
}

// Called before the layer refuses a statement on the GUI thread: the
// failure is the test's also when the product catches the refusal and
// shows it.
void gui_statement(std::string_view statement)
{
    // The failure names who sent it: the frames of the product and of the
    // test, innermost last, without the layers every statement goes through.
    std::string who;
    try {
        throw std::runtime_error("who sent it");
    } catch (...) {
        for (const auto& line : qzLog2::stack_trace_lines(std::current_exception())) {
            const auto from = line.find("frame [");
            const auto to = line.find("] in [");
            if (from == std::string::npos || to == std::string::npos) continue;
            const std::string function = line.substr(from + 7, to - from - 7);
            const bool ours = function.find("qz") != std::string::npos || function.find("_Test::") != std::string::npos;
            const bool layer = function.starts_with("qzPG2::") || function.find("gui_statement") != std::string::npos ||
                               function.find("qzRecord::") != std::string::npos;
            if (ours && !layer) who += "\n    " + function;
        }
    }
    ADD_FAILURE() << "a statement was sent on the GUI thread: [" << statement << "]" << who;
}

class cTopLevelCleanup : public ::testing::EmptyTestEventListener {
    void OnTestEnd(const ::testing::TestInfo&) override
    {
        for (auto* w : wxTopLevelWindows) w->Destroy();
        if (wxTheApp) {
            wxTheApp->ProcessPendingEvents();
            wxTheApp->ProcessIdle();  // deletes the destroyed windows
        }
        // A test may have ended the client (its end forgets the GUI thread).
        qzPG2::declare_gui_thread();
    }
};

}  // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    qzTestDbRun::use_the_runs_database();
    const char* display = std::getenv("DISPLAY");
    bool listing = ::testing::GTEST_FLAG(list_tests);
    if (listing || display == nullptr || *display == '\0') return RUN_ALL_TESTS();
    qzPrivateDisplay::cPrivateDisplay own_display;
    own_display.start_if_wanted();
    display = std::getenv("DISPLAY");
    // No accessibility bridge: it reaches for a session bus (autolaunching
    // one per process when there is none), which test processes started side
    // by side on one display trip over.
    setenv("NO_AT_BRIDGE", "1", 0);
    setenv("GTK_A11Y", "none", 0);
    if (!open_display_with_retries()) {
        std::fprintf(stderr, "cannot open display %s\n", display);
        return 1;
    }
    const bool own_app = &qz_test_create_app != nullptr;
    wxApp::SetInstance(own_app ? qz_test_create_app() : new wxApp);
    if (!wxEntryStart(argc, argv)) {
        std::fprintf(stderr, "cannot initialise wx on display %s\n", display);
        return 1;
    }
    if (!own_app) wxTheApp->CallOnInit();
    wxInitAllImageHandlers();  // as the application does at start-up
    wxSetAssertHandler(assert_to_failure);
    // What the toolkit logs goes to the test's output: a message box of its
    // own, shown while a test pumps events, would wait for a click forever.
    delete wxLog::SetActiveTarget(new wxLogStderr);
    ::testing::UnitTest::GetInstance()->listeners().Append(new cTopLevelCleanup);
    qzPG2::set_gui_statement_hook(gui_statement);
    qzPG2::declare_gui_thread();
    int rc = RUN_ALL_TESTS();
    wxEntryCleanup();
    return rc;
}
