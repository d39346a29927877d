// Test main for GUI tests: initialises wx when there is a display, turns wx
// asserts into test failures and destroys the top-level windows a test
// leaves behind.
//
// Without a display wx is not initialised and every test still runs: tests
// of window-free logic pass or fail as usual, and GUI tests skip themselves
// (their fixture checks for the application object, see
// tests/ui/qzGuiTest.hpp).
#include "qzTestDbRun.hpp"

#include <gtest/gtest.h>

#include <wx/app.h>
#include <wx/image.h>
#include <wx/init.h>
#include <wx/log.h>
#include <wx/toplevel.h>

#include <dlfcn.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

// Defined (true) by a test program whose tests drive the real X input: key
// presses through XTest and clicks at screen positions reach whatever window
// of the shared display has the focus or lies there, and test processes run
// side by side. Such a program gets an X server of its own.
extern "C" __attribute__((weak)) const bool qz_test_wants_private_display;
// Defined beside it by a program whose tests measure windows against the
// screen ("1024x768x24"); the default is a roomy 1280x1024.
extern "C" __attribute__((weak)) const char* const qz_test_private_display_screen;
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

// A private Xvfb for this process, gone with it (also when the process is
// killed: the server gets SIGKILL when its parent dies).
class cPrivateDisplay {
public:
    cPrivateDisplay() = default;
    cPrivateDisplay(const cPrivateDisplay&) = delete;
    cPrivateDisplay& operator=(const cPrivateDisplay&) = delete;
    ~cPrivateDisplay()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    // Starts the server and points DISPLAY at it; false (DISPLAY kept) when
    // it cannot be started.
    bool start()
    {
        int fds[2];
        if (::pipe(fds) != 0) return false;
        const pid_t parent = ::getpid();
        m_pid = ::fork();
        if (m_pid < 0) {
            ::close(fds[0]);
            ::close(fds[1]);
            return false;
        }
        if (m_pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) ::_exit(1);
            ::close(fds[0]);
            const std::string fd = std::to_string(fds[1]);
            std::freopen("/dev/null", "w", stdout);
            std::freopen("/dev/null", "w", stderr);
            const char* screen = &qz_test_private_display_screen != nullptr && qz_test_private_display_screen != nullptr
                                     ? qz_test_private_display_screen
                                     : "1280x1024x24";
            ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen, "-nolisten", "tcp",
                     "-noreset", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        // The server writes its display number once it accepts connections.
        std::string number;
        pollfd p{fds[0], POLLIN, 0};
        while (::poll(&p, 1, 20000) == 1) {
            char c;
            if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
            number += c;
        }
        ::close(fds[0]);
        if (number.empty()) return false;
        ::setenv("DISPLAY", (":" + number).c_str(), 1);
        return true;
    }

private:
    pid_t m_pid = -1;
};

class cTopLevelCleanup : public ::testing::EmptyTestEventListener {
    void OnTestEnd(const ::testing::TestInfo&) override
    {
        for (auto* w : wxTopLevelWindows) w->Destroy();
        if (wxTheApp) {
            wxTheApp->ProcessPendingEvents();
            wxTheApp->ProcessIdle();  // deletes the destroyed windows
        }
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
    cPrivateDisplay own_display;
    if (&qz_test_wants_private_display != nullptr && qz_test_wants_private_display && !own_display.start())
        std::fprintf(stderr, "no display of its own: the tests use the shared one\n");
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
    int rc = RUN_ALL_TESTS();
    wxEntryCleanup();
    return rc;
}
