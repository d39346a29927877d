#include "qzGuiBroker.hpp"

#include <fmt/format.h>

#include <mutex>
#include <stdexcept>

namespace qzGuiBroker {

std::string GuiBroker::addobject(std::any widget, const std::string& key)
{
    std::unique_lock lock(state().mutex);
    auto& s = state();
    std::string k = key;
    if (k.empty()) {
        long long n = s.last_number;
        do {
            ++n;
            k = std::to_string(n);
        } while (s.objects.contains(k));
        s.last_number = n;
    }
    s.objects[k] = std::move(widget);
    return k;
}

std::any GuiBroker::getobject(const std::string& key) const
{
    std::shared_lock lock(state().mutex);
    auto it = state().objects.find(key);
    if (it == state().objects.end()) throw std::out_of_range(fmt::format("GuiBroker: no object under [{}]", key));
    return it->second;
}

bool GuiBroker::has_key(const std::string& key) const
{
    std::shared_lock lock(state().mutex);
    return state().objects.contains(key);
}

std::vector<std::string> GuiBroker::keylist() const
{
    std::shared_lock lock(state().mutex);
    std::vector<std::string> out;
    for (const auto& [k, v] : state().objects) out.push_back(k);
    return out;
}

std::vector<std::any> GuiBroker::valuelist() const
{
    std::shared_lock lock(state().mutex);
    std::vector<std::any> out;
    for (const auto& [k, v] : state().objects) out.push_back(v);
    return out;
}

std::vector<std::pair<std::string, std::any>> GuiBroker::itemlist() const
{
    std::shared_lock lock(state().mutex);
    return {state().objects.begin(), state().objects.end()};
}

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
