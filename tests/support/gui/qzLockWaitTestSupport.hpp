#pragma once
// What the tests of work that waits on another workstation's lock share: the
// lock held for seconds in an open transaction of a connection of its own,
// and the turns of the GUI thread's event loop meanwhile, which show whether
// the window waited too.

#include "qzTestDb.hpp"

#include <wx/timer.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qzGuiTest {

// `lock` (a LOCK TABLE) taken at once as the owner of `scratch`, and let go
// by a commit `hold` later; the destructor waits for that.
class cHeldLock {
public:
    cHeldLock(const qzTestDb::cScratchDatabase& scratch, const std::string& lock,
              std::chrono::seconds hold = std::chrono::seconds(4))
        : cHeldLock(scratch.connect({.account = qzTestDb::eAccount::dbo, .read_write = true}), lock, hold)
    {
    }
    // The same on a connection the test made.
    cHeldLock(qzTestDb::cConn conn, const std::string& lock, std::chrono::seconds hold) : m_conn(std::move(conn))
    {
        qzTestDb::exec(m_conn.get(), "BEGIN");
        qzTestDb::exec(m_conn.get(), lock);
        m_release = std::thread([this, hold] {
            std::this_thread::sleep_for(hold);
            m_released = true;
            qzTestDb::exec(m_conn.get(), "COMMIT");
        });
    }
    ~cHeldLock() { join(); }
    cHeldLock(const cHeldLock&) = delete;
    cHeldLock& operator=(const cHeldLock&) = delete;

    // Whether the commit has come (or is on its way).
    bool released() const { return m_released; }
    void join()
    {
        if (m_release.joinable()) m_release.join();
    }

private:
    qzTestDb::cConn m_conn;
    std::atomic<bool> m_released{false};
    std::thread m_release;
};

// The event loop's turns, through a timer of 10 ms, from its making until
// stop(): the largest gap between two is the longest the GUI thread stood.
class cTicks {
public:
    using clock = std::chrono::steady_clock;

    cTicks()
    {
        m_timer.Bind(wxEVT_TIMER, [this](wxTimerEvent&) { m_ticks.push_back(clock::now()); });
        m_timer.Start(10);
    }
    void stop() { m_timer.Stop(); }
    std::size_t count() const { return m_ticks.size(); }
    // Only the gaps that end after `since`.
    clock::duration largest_gap(clock::time_point since = {}) const
    {
        clock::duration largest{};
        for (std::size_t i = 1; i < m_ticks.size(); ++i)
            if (m_ticks[i] > since) largest = std::max(largest, m_ticks[i] - m_ticks[i - 1]);
        return largest;
    }

private:
    wxTimer m_timer;
    std::vector<clock::time_point> m_ticks;
};

}  // namespace qzGuiTest
