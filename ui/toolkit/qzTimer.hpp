#pragma once
// A toolkit timer that calls a plain callback with a cookie, and the
// module-wide list of such timers that the application stops in one call
// while it closes, before its windows go away.
//
// A timer leaves the list when it is destroyed, so shutdown() never touches
// a timer that its owner has given up.

#include <wx/timer.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>

namespace qzTimer {

using cCookie = std::variant<std::int64_t, std::string>;

std::string to_text(const cCookie& cookie);

struct cTimerOptions {
    int delay = 300;                     // milliseconds, used by Start() without an interval
    std::optional<cCookie> cookie = {};  // none: the timer's own identity
};

class cTimer : public wxTimer {
public:
    using cCallback = std::function<void(const cCookie& cookie)>;

    // An empty callback is refused with std::invalid_argument. The timer
    // does not run until started.
    explicit cTimer(cCallback callback, cTimerOptions options = {});
    ~cTimer() override;

    cTimer(const cTimer&) = delete;
    cTimer& operator=(const cTimer&) = delete;

    // -1 runs the timer at its own delay.
    bool Start(int milliseconds = -1, bool oneShot = false) override;
    void Notify() override;

    // None gives the timer's identity again.
    void set_cookie(std::optional<cCookie> cookie = std::nullopt);
    const cCookie& cookie() const { return m_cookie; }
    // A number that no other timer of this process has.
    std::int64_t identity() const { return m_identity; }
    int delay() const { return m_delay; }

private:
    cCallback m_callback;
    int m_delay;
    std::int64_t m_identity;
    cCookie m_cookie;
};

// Stops every timer created since start-up or since the last shutdown and
// empties the list; timers created afterwards are listed anew.
void shutdown();

// The number of timers in the list.
std::size_t registered_count();

}  // namespace qzTimer
