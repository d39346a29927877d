#include "qzTimer.hpp"

#include "qzI18N.hpp"
#include "qzLog2.hpp"

#include <wx/app.h>

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <vector>

namespace qzTimer {

namespace {

const qzLog2::cLogger _log("qz.timers");

// GUI thread only, like the timers themselves.
std::vector<cTimer*>& registry()
{
    static std::vector<cTimer*> timers;
    return timers;
}

std::int64_t next_identity()
{
    static std::int64_t last = 0;
    return ++last;
}

}  // namespace

std::string to_text(const cCookie& cookie)
{
    if (const auto* i = std::get_if<std::int64_t>(&cookie)) return std::to_string(*i);
    return std::get<std::string>(cookie);
}

cTimer::cTimer(cCallback callback, cTimerOptions options)
    : m_callback(std::move(callback)),
      m_delay(options.delay),
      m_identity(next_identity()),
      m_cookie(options.cookie.value_or(cCookie{m_identity}))
{
    if (!m_callback)
        throw std::invalid_argument(qzI18N::subst("[%s]: <callback> %s is not a callable()",
                                                  std::vector<std::string>{"cTimer", "<empty function>"}));
    _log.debug("setting up timer: cookie [{}], delay {}ms", to_text(m_cookie), m_delay);
    registry().push_back(this);
}

cTimer::~cTimer()
{
    std::erase(registry(), this);
    if (IsRunning()) wxTimer::Stop();
}

bool cTimer::Start(int milliseconds, bool oneShot)
{
    return wxTimer::Start(milliseconds == -1 ? m_delay : milliseconds, oneShot);
}

void cTimer::Notify()
{
    // The toolkit calls this from its C event source, which an exception must
    // not cross: hand it to the event loop's exception handling instead.
    try {
        m_callback(m_cookie);
    } catch (...) {
        _log.exception("timer callback failed: cookie [{}]", to_text(m_cookie));
        if (wxTheApp != nullptr) {
            wxTheApp->CallAfter([e = std::current_exception()] { std::rethrow_exception(e); });
        }
    }
}

void cTimer::set_cookie(std::optional<cCookie> cookie) { m_cookie = cookie.value_or(cCookie{m_identity}); }

void shutdown()
{
    auto& timers = registry();
    _log.info("shutting down {} pending timers", timers.size());
    // Stopping runs no callback, so the list cannot change under us.
    for (cTimer* t : timers) {
        _log.debug("timer [{}]", to_text(t->cookie()));
        t->Stop();
    }
    timers.clear();
}

std::size_t registered_count() { return registry().size(); }

}  // namespace qzTimer
