#pragma once
// An X server of a test program's own, for programs whose tests depend on
// the keyboard focus or on what lies under the pointer: on the shared
// display of a parallel run, the windows of the test processes beside them
// take the focus and the keys.

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

// Defined (true) by a test program whose tests drive the real X input (key
// presses through XTest, clicks at screen positions), wait on the keyboard
// focus, or start programs that show windows: on the shared display these
// reach, or are reached by, whatever window of another process has the focus
// or lies there. Such a program gets an X server of its own.
extern "C" __attribute__((weak)) const bool qz_test_wants_private_display;
// Defined beside it by a program whose tests measure windows against the
// screen ("1024x768x24"); the default is a roomy 1280x1024.
extern "C" __attribute__((weak)) const char* const qz_test_private_display_screen;

namespace qzPrivateDisplay {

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
    // With a display set, one of the program's own when it asks for one.
    void start_if_wanted()
    {
        const char* display = std::getenv("DISPLAY");
        if (display == nullptr || *display == '\0') return;
        if (&qz_test_wants_private_display == nullptr || !qz_test_wants_private_display) return;
        if (!start()) std::fprintf(stderr, "no display of its own: the tests use the shared one\n");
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

}  // namespace qzPrivateDisplay
