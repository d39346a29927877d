/*
 * Checks how tasks given to qzGuiBroker::call_after wait while no runner is installed, pass to the
 * runner once set_call_after gets one, or are drained by hand with run_pending_calls. Queue and
 * runner are shared by the whole process, so the tests hold a cCallAfterReset that clears both at
 * scope end.
 */
#include "qzGuiBroker.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

// Leaves no runner and no queued task behind for the next test.
struct cCallAfterReset {
    ~cCallAfterReset()
    {
        // The runner goes first, so that leftovers are drained here; the loop repeats because a
        // task may queue another while it runs.
        qzGuiBroker::set_call_after({});
        while (qzGuiBroker::run_pending_calls() > 0) {
        }
    }
};

}  // namespace

TEST(qzGuiBroker, CallAfterQueuesUntilARunnerIsInstalledThenKeepsOrder)
{
    cCallAfterReset reset;
    std::vector<int> ran;
    qzGuiBroker::call_after([&] { ran.push_back(1); });
    qzGuiBroker::call_after([&] { ran.push_back(2); });
    EXPECT_TRUE(ran.empty()) << "never on the caller's stack";
    EXPECT_EQ(qzGuiBroker::pending_calls(), 2u);

    // A direct runner; a task that queues another while the queue is handed
    // over still runs after the older ones.
    qzGuiBroker::call_after([&] {
        ran.push_back(3);
        qzGuiBroker::call_after([&] { ran.push_back(5); });
    });
    qzGuiBroker::call_after([&] { ran.push_back(4); });
    // Installing the runner hands over the waiting tasks at once. Task 3 queues 5 while 4 still
    // waits, hence 4 before 5.
    qzGuiBroker::set_call_after([](std::function<void()> fn) { fn(); });
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3, 4, 5}));
    EXPECT_EQ(qzGuiBroker::pending_calls(), 0u);

    qzGuiBroker::set_call_after({});
    qzGuiBroker::call_after([&] { ran.push_back(6); });
    EXPECT_EQ(ran.size(), 5u) << "uninstalled: tasks wait again";
    EXPECT_EQ(qzGuiBroker::run_pending_calls(), 1u);
    EXPECT_EQ(ran.back(), 6);
}

TEST(qzGuiBroker, WorkerThreadsHandTasksToTheThreadThatRunsThem)
{
    cCallAfterReset reset;
    std::vector<std::thread::id> ran_on;
    std::vector<std::thread> workers;
    for (int i = 0; i < 4; ++i)
        workers.emplace_back([&] {
            for (int k = 0; k < 50; ++k) qzGuiBroker::call_after([&] { ran_on.push_back(std::this_thread::get_id()); });
        });
    for (auto& w : workers) w.join();
    // 4 workers times 50 tasks make 200. After the joins only this thread touches ran_on, which
    // has no lock.
    EXPECT_EQ(qzGuiBroker::run_pending_calls(), 200u);
    ASSERT_EQ(ran_on.size(), 200u);
    for (auto id : ran_on) EXPECT_EQ(id, std::this_thread::get_id());
}

TEST(qzGuiBroker, ATaskThatThrowsLeavesTheLaterOnesQueued)
{
    cCallAfterReset reset;
    int ran = 0;
    qzGuiBroker::call_after([] { throw std::runtime_error("boom"); });
    qzGuiBroker::call_after([&] { ++ran; });
    EXPECT_THROW(qzGuiBroker::run_pending_calls(), std::runtime_error);
    // The throwing task has already left the queue, so the next drain gets past it.
    EXPECT_EQ(qzGuiBroker::pending_calls(), 1u);
    EXPECT_EQ(qzGuiBroker::run_pending_calls(), 1u);
    EXPECT_EQ(ran, 1);
}
