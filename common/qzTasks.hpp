#pragma once
// Database work off the GUI thread. A few worker threads run the work handed
// to submit(); a worker reads through a pooled read-only connection of its
// own (qzPG2::get_connection() on that thread: run_ro_queries and every
// reader built on it) and gives it back to the pool after each task. The
// work's value, or the exception it threw, travels to the GUI thread through
// qzGuiBroker::call_after and is handed to the continuation there.
//
//   // a member of the panel: its destruction drops whatever is on its way
//   qzTasks::cLatest m_search;
//
//   m_search.submit([text] { return qzPersonSearch::get_identities(text); },  // on a worker
//                   [this](std::vector<qzPerson::cIdentity> found) { show(found); },  // GUI thread
//                   [this](std::exception_ptr e) { show_error(e); });  // GUI thread
//
// An answer is dropped (no continuation runs) when
// - its task was cancelled: cancel() takes it out of the queue or, while it
//   runs, has the server cancel its statement (PQcancel);
// - a newer task of the same cLatest superseded it (that cancels it);
// - the owner its lifetime token names is gone.
// An exception of the work reaches the error continuation; without one it is
// logged, never lost.
//
// The continuations are called and destroyed on the GUI thread only. The work
// runs and is destroyed on a worker: it must not touch wx nor capture
// windows, and it reads the database only through the pool (or connections
// of its own).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace qzTasks {

// The owner side of a lifetime token: a member of the object whose queued
// work must not outlive it. It is the one way work queued for an object is
// kept from reaching it once it is gone: task answers name it
// (cSubmitOptions::lifetime, or a cLatest member, which holds its own),
// calls for the GUI thread go through run_on_gui_thread_later(), typed
// events through subscriptions that end with their owner
// (qzDispatcher::cConnection, qzWindowEvents).
class cLifetime {
public:
    cLifetime() : m_token(std::make_shared<const char>(0)) {}
    cLifetime(const cLifetime&) = delete;
    cLifetime& operator=(const cLifetime&) = delete;
    std::weak_ptr<const void> token() const { return m_token; }

private:
    std::shared_ptr<const char> m_token;
};

// Runs `fn` on the GUI thread later (qzGuiBroker::call_after), unless the
// owner has gone by then. The owner lives on the GUI thread.
void run_on_gui_thread_later(const cLifetime& owner, std::function<void()> fn);

struct cSubmitOptions {
    // The owner of the answer: none is delivered once the token has expired.
    std::optional<std::weak_ptr<const void>> lifetime{};
};

using cErrorFn = std::function<void(std::exception_ptr)>;

namespace detail {

// A callable that may hold move-only things (std::function may not).
class cUniqueFn {
public:
    cUniqueFn() = default;
    template <class F>
    explicit cUniqueFn(F f) : m_impl(std::make_unique<cImpl<F>>(std::move(f)))
    {
    }
    explicit operator bool() const { return static_cast<bool>(m_impl); }
    void operator()() { m_impl->call(); }

private:
    struct cBase {
        virtual ~cBase() = default;
        virtual void call() = 0;
    };
    template <class F>
    struct cImpl : cBase {
        explicit cImpl(F f) : fn(std::move(f)) {}
        void call() override { fn(); }
        F fn;
    };
    std::unique_ptr<cBase> m_impl;
};

enum class ePhase { queued, running, finished };

struct cTaskState {
    std::atomic<bool> cancelled{false};
    std::atomic<ePhase> phase{ePhase::queued};
    std::atomic<bool> answered{false};  // a continuation was called
    std::optional<std::weak_ptr<const void>> lifetime;
    cUniqueFn work;     // worker side: runs the work, keeps its outcome
    cUniqueFn deliver;  // GUI side: hands the outcome to the continuation

    std::mutex mutex;  // for the waiters of done
    std::condition_variable cv;
    bool done = false;  // the worker has finished with the task
};

void enqueue(const std::shared_ptr<cTaskState>& task);
void request_cancel(const std::shared_ptr<cTaskState>& task);
void report_unhandled(std::exception_ptr error);

template <class R>
struct cOutcome {
    std::optional<R> value;
    std::exception_ptr error;
};
template <>
struct cOutcome<void> {
    std::exception_ptr error;
};

}  // namespace detail

// A submitted task. Copies share it; an empty handle does nothing.
class cTask {
public:
    cTask() = default;
    explicit cTask(std::shared_ptr<detail::cTaskState> state) : m_state(std::move(state)) {}

    bool valid() const { return static_cast<bool>(m_state); }
    // Its answer is dropped; a queued task does not run, a running one has
    // its statement cancelled on the server. Any thread, any number of
    // times. Made on the GUI thread it also stops an answer already on its
    // way to the GUI thread.
    void cancel() const;
    bool cancelled() const { return m_state && m_state->cancelled; }
    bool running() const { return m_state && m_state->phase == detail::ePhase::running; }
    // A continuation (value or error) was called.
    bool answered() const { return m_state && m_state->answered; }
    // The worker has finished with it: ran it, or skipped it as cancelled.
    bool done() const;
    bool wait_done(std::chrono::milliseconds timeout) const;

private:
    std::shared_ptr<detail::cTaskState> m_state;
};

// Runs `work()` on a worker. On the GUI thread then `on_done(value)` (or
// `on_done()` for work without a value), or `on_error(exception)`.
template <class Work, class Done>
cTask submit(Work work, Done on_done, cErrorFn on_error = {}, cSubmitOptions options = {})
{
    using R = std::invoke_result_t<Work&>;
    auto state = std::make_shared<detail::cTaskState>();
    auto outcome = std::make_shared<detail::cOutcome<R>>();
    state->lifetime = std::move(options.lifetime);
    state->work = detail::cUniqueFn([work = std::move(work), outcome]() mutable {
        try {
            if constexpr (std::is_void_v<R>)
                work();
            else
                outcome->value.emplace(work());
        } catch (...) {
            outcome->error = std::current_exception();
        }
    });
    state->deliver = detail::cUniqueFn(
        [on_done = std::move(on_done), on_error = std::move(on_error), outcome]() mutable {
            if (outcome->error) {
                if (on_error)
                    on_error(outcome->error);
                else
                    detail::report_unhandled(outcome->error);
                return;
            }
            if constexpr (std::is_void_v<R>)
                on_done();
            else
                on_done(std::move(*outcome->value));
        });
    detail::enqueue(state);
    return cTask(std::move(state));
}

// One control's requests: each submit cancels the one before, so only the
// newest answer arrives. Destroying it cancels the last one. Used on the GUI
// thread.
class cLatest {
public:
    cLatest() = default;
    ~cLatest() { cancel(); }
    cLatest(const cLatest&) = delete;
    cLatest& operator=(const cLatest&) = delete;

    template <class Work, class Done>
    cTask submit(Work work, Done on_done, cErrorFn on_error = {}, cSubmitOptions options = {})
    {
        cancel();
        m_task = qzTasks::submit(std::move(work), std::move(on_done), std::move(on_error), std::move(options));
        return m_task;
    }
    void cancel()
    {
        m_task.cancel();
        m_task = {};
    }
    // A task was submitted and has neither been cancelled nor answered.
    bool pending() const { return m_task.valid() && !m_task.cancelled() && !m_task.answered(); }
    const cTask& task() const { return m_task; }
    // Expires with the slot: for a step that waits for something else
    // (another answer, the user) before it submits here.
    std::weak_ptr<const void> token() const { return m_lifetime.token(); }

private:
    cTask m_task;
    cLifetime m_lifetime;
};

// The number of workers (started with the first task).
std::size_t worker_count();

// Cancels every task, queued or running, and ends the workers, waiting for
// them (at most a running statement's cancellation). The next submit starts
// them again. The launcher calls it before qzPG2::shutdown().
void shutdown();

}  // namespace qzTasks
