// The task runner without a database: where work and continuations run,
// what is dropped, and the order of a control's requests. The test thread
// plays the GUI thread: it runs what call_after queued.

#include "qzGuiBroker.hpp"
#include "qzTasks.hpp"
#include "qzTestBroker.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace qzTasks_test {

// Queued work is given 3 s here: these tests wait on threads, not on a server.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 3000ms)
{
    return qzTestBroker::pump_until(done, timeout);
}
using qzTestBroker::pump_for;

// Records the thread that destroys it (the last copy of a capture).
struct cDeathWatch {
    std::shared_ptr<std::atomic<std::thread::id>> died_on = std::make_shared<std::atomic<std::thread::id>>();
    struct cFlag {
        explicit cFlag(std::shared_ptr<std::atomic<std::thread::id>> o) : out(std::move(o)) {}
        cFlag(const cFlag&) = delete;
        ~cFlag() { *out = std::this_thread::get_id(); }
        std::shared_ptr<std::atomic<std::thread::id>> out;
    };
    std::shared_ptr<cFlag> flag = std::make_shared<cFlag>(died_on);
};

// A gate that holds a worker until the test opens it.
struct cGate {
    std::promise<void> open_promise;
    std::shared_future<void> opened = open_promise.get_future().share();
    void open() { open_promise.set_value(); }
};

class Tasks : public ::testing::Test {
protected:
    void SetUp() override { qzGuiBroker::set_call_after({}); }
    void TearDown() override
    {
        qzTasks::shutdown();
        while (qzGuiBroker::run_pending_calls() > 0) {
        }
    }
};

}  // namespace qzTasks_test
using namespace qzTasks_test;

TEST_F(Tasks, work_runs_on_a_worker_and_its_value_reaches_the_gui_thread_only_through_call_after)
{
    const auto gui = std::this_thread::get_id();
    std::atomic<std::thread::id> worked_on;
    std::optional<std::string> got;
    std::thread::id answered_on;
    auto task = qzTasks::submit(
        [&] {
            worked_on = std::this_thread::get_id();
            return std::string("value");
        },
        [&](std::string v) {
            got = std::move(v);
            answered_on = std::this_thread::get_id();
        });
    ASSERT_TRUE(task.wait_done(3000ms));
    EXPECT_NE(worked_on.load(), gui);
    EXPECT_FALSE(got) << "answered on the worker's stack";
    EXPECT_EQ(qzGuiBroker::run_pending_calls(), 1u);
    EXPECT_EQ(got, std::optional<std::string>("value"));
    EXPECT_EQ(answered_on, gui);
    EXPECT_TRUE(task.answered());

    // work without a value
    bool called = false;
    auto plain = qzTasks::submit([] {}, [&] { called = true; });
    ASSERT_TRUE(pump_until([&] { return called; }));
}

TEST_F(Tasks, exceptions_of_the_work_reach_the_error_continuation_and_are_never_lost)
{
    struct cCase {
        const char* name;
        std::function<int()> work;
        std::string expected;
    } cases[] = {
        {"standard exception", [] () -> int { throw std::runtime_error("disk on fire"); }, "disk on fire"},
        {"logic error", [] () -> int { throw std::out_of_range("no such row"); }, "no such row"},
        {"not an exception class", [] () -> int { throw 42; }, "42"},
    };
    for (auto& c : cases) {
        std::optional<std::string> error;
        bool value_called = false;
        qzTasks::submit(
            c.work, [&](int) { value_called = true; },
            [&](std::exception_ptr e) {
                try {
                    std::rethrow_exception(e);
                } catch (const std::exception& ex) {
                    error = ex.what();
                } catch (int n) {
                    error = std::to_string(n);
                }
            });
        ASSERT_TRUE(pump_until([&] { return error.has_value(); })) << c.name;
        EXPECT_EQ(*error, c.expected) << c.name;
        EXPECT_FALSE(value_called) << c.name;
    }
    // without an error continuation: logged, and nothing is thrown at the
    // GUI thread's loop
    auto task = qzTasks::submit([]() -> int { throw std::runtime_error("nobody listens"); }, [](int) {});
    ASSERT_TRUE(task.wait_done(3000ms));
    EXPECT_NO_THROW(pump_for(20ms));
    EXPECT_TRUE(task.answered());
}

TEST_F(Tasks, continuations_are_destroyed_on_the_gui_thread_also_when_the_answer_is_dropped)
{
    const auto gui = std::this_thread::get_id();
    for (bool cancel : {false, true}) {
        cDeathWatch watch;
        cGate gate;
        auto task = qzTasks::submit([opened = gate.opened] { opened.wait(); return 1; },
                                    [flag = watch.flag](int) {}, [flag = watch.flag](std::exception_ptr) {});
        watch.flag.reset();
        if (cancel) task.cancel();
        gate.open();
        ASSERT_TRUE(task.wait_done(3000ms));
        // the worker is done, the continuations still wait for the GUI thread
        EXPECT_EQ(watch.died_on->load(), std::thread::id()) << "cancel " << cancel;
        pump_for(10ms);
        EXPECT_EQ(watch.died_on->load(), gui) << "cancel " << cancel;
        EXPECT_EQ(task.answered(), !cancel);
    }
}

TEST_F(Tasks, a_cancelled_task_that_waits_in_the_queue_never_runs)
{
    // every worker held, so the next task waits in the queue
    cGate gate;
    std::vector<qzTasks::cTask> holders;
    for (std::size_t i = 0; i < qzTasks::worker_count(); ++i)
        holders.push_back(qzTasks::submit([opened = gate.opened] { opened.wait(); }, [] {}));
    std::atomic<bool> ran = false;
    bool answered = false;
    auto queued = qzTasks::submit([&] { ran = true; }, [&] { answered = true; });
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(queued.running());
    queued.cancel();
    gate.open();
    ASSERT_TRUE(queued.wait_done(3000ms));
    for (auto& h : holders) ASSERT_TRUE(h.wait_done(3000ms));
    pump_for(20ms);
    EXPECT_FALSE(ran.load());
    EXPECT_FALSE(answered);
    EXPECT_TRUE(queued.cancelled());
}

TEST_F(Tasks, only_the_newest_request_of_one_control_is_answered)
{
    // the older answer may still be on the worker, or already queued for
    // the GUI thread when the newer request comes
    for (bool older_finished_first : {false, true}) {
        qzTasks::cLatest slot;
        std::vector<std::string> answers;
        cGate gate;
        auto older = slot.submit([opened = gate.opened] { opened.wait(); return std::string("older"); },
                                 [&](std::string s) { answers.push_back(s); });
        if (older_finished_first) {
            gate.open();
            ASSERT_TRUE(older.wait_done(3000ms));
            ASSERT_EQ(qzGuiBroker::pending_calls(), 1u);
        }
        auto newer = slot.submit([] { return std::string("newer"); }, [&](std::string s) { answers.push_back(s); });
        EXPECT_TRUE(older.cancelled());
        EXPECT_TRUE(slot.pending());
        if (!older_finished_first) gate.open();
        ASSERT_TRUE(pump_until([&] { return !answers.empty(); }));
        ASSERT_TRUE(older.wait_done(3000ms));
        pump_for(20ms);
        EXPECT_EQ(answers, std::vector<std::string>{"newer"}) << "older finished first: " << older_finished_first;
        EXPECT_FALSE(slot.pending());
    }
}

TEST_F(Tasks, an_answer_for_an_owner_that_is_gone_is_dropped)
{
    struct cWindow {
        qzTasks::cLifetime life;
        qzTasks::cLatest lookups;
        std::vector<int> shown;
    };
    // by token: the owner goes after the work finished, before delivery
    {
        auto* window = new cWindow;
        int answers = 0;
        auto task = qzTasks::submit([] { return 7; },
                                    [window, &answers](int v) {
                                        ++answers;
                                        window->shown.push_back(v);  // a use after free were it called
                                    },
                                    {}, {.lifetime = window->life.token()});
        ASSERT_TRUE(task.wait_done(3000ms));
        delete window;
        pump_for(20ms);
        EXPECT_EQ(answers, 0);
        EXPECT_FALSE(task.answered());
    }
    // by the control's slot: destroying it cancels, also a running task
    {
        auto* window = new cWindow;
        int answers = 0;
        cGate gate;
        auto task = window->lookups.submit([opened = gate.opened] { opened.wait(); return 8; },
                                           [window, &answers](int v) {
                                               ++answers;
                                               window->shown.push_back(v);
                                           });
        delete window;
        EXPECT_TRUE(task.cancelled());
        gate.open();
        ASSERT_TRUE(task.wait_done(3000ms));
        pump_for(20ms);
        EXPECT_EQ(answers, 0);
    }
    // a living owner gets its answer
    cWindow alive;
    auto task = qzTasks::submit([] { return 9; }, [&alive](int v) { alive.shown.push_back(v); }, {},
                                {.lifetime = alive.life.token()});
    ASSERT_TRUE(pump_until([&] { return !alive.shown.empty(); }));
    EXPECT_EQ(alive.shown, std::vector<int>{9});
}

TEST_F(Tasks, shutdown_drops_what_waits_and_the_next_submit_starts_again)
{
    cGate gate;
    std::vector<qzTasks::cTask> tasks;
    int answers = 0;
    for (std::size_t i = 0; i < qzTasks::worker_count() + 2; ++i)
        tasks.push_back(qzTasks::submit([opened = gate.opened] { opened.wait(); }, [&] { ++answers; }));
    // The gate opens only once the shut-down has begun (it cancels what
    // waits first): on a loaded machine a fixed pause could run out before
    // the shut-down starts, and the tasks would then simply finish.
    std::thread opener([&, last = tasks.back()] {
        const auto give_up = std::chrono::steady_clock::now() + 5s;
        while (!last.cancelled() && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(1ms);
        std::this_thread::sleep_for(10ms);
        gate.open();
    });
    qzTasks::shutdown();
    opener.join();
    for (auto& t : tasks) {
        EXPECT_TRUE(t.done());
        EXPECT_TRUE(t.cancelled());
    }
    pump_for(20ms);
    EXPECT_EQ(answers, 0);

    bool again = false;
    qzTasks::submit([] { return true; }, [&](bool) { again = true; });
    EXPECT_TRUE(pump_until([&] { return again; }));
}
