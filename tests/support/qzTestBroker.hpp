#pragma once
// Running the work that model code queues for the GUI thread, in a test
// without a GUI (the broker's queued runner of qzGuiBroker).

#include "qzGuiBroker.hpp"

#include <chrono>
#include <functional>
#include <thread>

namespace qzTestBroker {

// Runs the queued calls until `done` holds or the timeout passes; false on
// the timeout.
inline bool pump_until(const std::function<bool()>& done,
                       std::chrono::milliseconds timeout = std::chrono::milliseconds(5000))
{
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        qzGuiBroker::run_pending_calls();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Runs the queued calls for a while (to see that nothing arrives).
inline void pump_for(std::chrono::milliseconds ms)
{
    pump_until([] { return false; }, ms);
}

}  // namespace qzTestBroker
