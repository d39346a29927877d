#include "qzGuiBroker.hpp"

#include <deque>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace qzGuiBroker {

// ------------------------------------------------------------ GUI thread

namespace {

struct cCallState {
    std::mutex mutex;
    cRunner runner;
    bool forwarding = false;  // set_call_after is handing over the queue
    std::deque<std::function<void()>> queue;
};

cCallState& calls()
{
    static cCallState s;
    return s;
}

}  // namespace

void call_after(std::function<void()> fn)
{
    if (!fn) return;
    auto& c = calls();
    cRunner runner;
    {
        std::lock_guard lock(c.mutex);
        // While the queue is being handed over, newer tasks queue behind it
        // so that the order holds.
        if (!c.runner || c.forwarding) {
            c.queue.push_back(std::move(fn));
            return;
        }
        runner = c.runner;
    }
    runner(std::move(fn));
}

void set_call_after(cRunner runner)
{
    auto& c = calls();
    {
        std::lock_guard lock(c.mutex);
        c.runner = runner;
        if (!runner) return;
        c.forwarding = true;
    }
    // The runner is called without the lock: a direct runner may run a task
    // that queues another.
    while (true) {
        std::function<void()> fn;
        {
            std::lock_guard lock(c.mutex);
            if (c.queue.empty() || !c.runner) {
                c.forwarding = false;
                return;
            }
            fn = std::move(c.queue.front());
            c.queue.pop_front();
        }
        runner(std::move(fn));
    }
}

std::size_t run_pending_calls()
{
    auto& c = calls();
    std::size_t todo;
    {
        std::lock_guard lock(c.mutex);
        todo = c.queue.size();
    }
    std::size_t ran = 0;
    for (; ran < todo; ++ran) {
        std::function<void()> fn;
        {
            std::lock_guard lock(c.mutex);
            if (c.queue.empty()) break;
            fn = std::move(c.queue.front());
            c.queue.pop_front();
        }
        fn();
    }
    return ran;
}

std::size_t pending_calls()
{
    auto& c = calls();
    std::lock_guard lock(c.mutex);
    return c.queue.size();
}

}  // namespace qzGuiBroker
