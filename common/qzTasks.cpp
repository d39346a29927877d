#include "qzTasks.hpp"

#include "qzDispatcherEvents.hpp"
#include "qzGuiBroker.hpp"
#include "qzI18N.hpp"
#include "qzLog2.hpp"
#include "qzPG2.hpp"

#include <deque>
#include <thread>
#include <vector>

namespace qzTasks {

namespace {

const qzLog2::cLogger _log("qz.tasks");

using cTaskPtr = std::shared_ptr<detail::cTaskState>;

// How often a cancelled task that still runs has its statement cancelled
// again: a cancel that reaches the server between two statements of the
// task finds nothing to cancel, and the next statement must not run on.
constexpr auto k_cancel_repeat = std::chrono::milliseconds(20);

struct cWorker {
    std::thread thread;
    std::thread::id id;
    // The task it runs. The canceller holds the lock while it cancels, so
    // the worker cannot move on to the next task's statement meanwhile.
    std::mutex current_mutex;
    cTaskPtr current;
};

struct cRunner {
    std::mutex mutex;  // guards everything below but the workers' own state
    std::condition_variable work_cv;
    std::condition_variable cancel_cv;
    std::deque<cTaskPtr> queue;
    std::vector<cTaskPtr> cancels;  // cancelled while running
    bool started = false;
    bool stopping = false;
    bool canceller_stop = false;
    // Filled by start and emptied by shutdown only, while no canceller runs.
    std::vector<std::unique_ptr<cWorker>> workers;
    std::thread canceller;

    cRunner()
    {
        // Built first, so that they outlive the workers this one ends.
        qzPG2::pool_usage();
        qzGuiBroker::pending_calls();
    }
    ~cRunner();
};

cRunner& runner()
{
    static cRunner r;
    return r;
}

void mark_done(detail::cTaskState& task)
{
    task.phase = detail::ePhase::finished;
    {
        std::lock_guard lock(task.mutex);
        task.done = true;
    }
    task.cv.notify_all();
}

// The continuations go to the GUI thread in any case: they are destroyed
// there, also when the answer is dropped.
void post_delivery(const cTaskPtr& task)
{
    qzGuiBroker::call_after([task] {
        detail::cUniqueFn deliver = std::move(task->deliver);
        if (!deliver || task->cancelled) return;
        if (task->lifetime && task->lifetime->expired()) {
            _log.debug("answer dropped: its owner is gone");
            return;
        }
        task->answered = true;
        deliver();
    });
}

// `task` is already the worker's current one (worker_main).
void run_one(cWorker& w, const cTaskPtr& task)
{
    // Looked at after becoming current: a cancel from now on finds the task
    // running and reaches its statement.
    {
        detail::cUniqueFn work = std::move(task->work);
        struct cFlagScope {
            explicit cFlagScope(const std::atomic<bool>* f) { qzPG2::set_thread_cancel_flag(f); }
            ~cFlagScope() { qzPG2::set_thread_cancel_flag(nullptr); }
        } scope(&task->cancelled);
        if (work && !task->cancelled) work();  // keeps its own exceptions for the continuation
    }
    {
        std::lock_guard lock(w.current_mutex);
        w.current.reset();
    }
    // The next task may run on another worker: the connection goes back
    // rolled back, ready for whoever comes next.
    try {
        qzPG2::release_pooled_connection();
    } catch (const std::exception& e) {
        _log.error("cannot give the pooled connection back: {}", e.what());
    }
    post_delivery(task);
    mark_done(*task);
}

void worker_main(cRunner& r, cWorker& w)
{
    while (true) {
        cTaskPtr task;
        {
            std::unique_lock lock(r.mutex);
            r.work_cv.wait(lock, [&r] { return r.stopping || !r.queue.empty(); });
            if (r.queue.empty()) return;
            task = std::move(r.queue.front());
            r.queue.pop_front();
            // Current before the queue's lock is let go: a shut-down that
            // comes in between finds the task either queued or current, and
            // cancels it either way.
            std::lock_guard current(w.current_mutex);
            w.current = task;
            task->phase = detail::ePhase::running;
        }
        run_one(w, task);
    }
}

// Cancels on the server what the workers run for cancelled tasks, again and
// again until each has left its worker. On a thread of its own: a cancel is
// a connection to the server, which the GUI thread must not wait for.
void canceller_main(cRunner& r)
{
    std::vector<cTaskPtr> pending;
    while (true) {
        {
            std::unique_lock lock(r.mutex);
            if (pending.empty())
                r.cancel_cv.wait(lock, [&r] { return r.canceller_stop || !r.cancels.empty(); });
            else
                r.cancel_cv.wait_for(lock, k_cancel_repeat, [&r] { return r.canceller_stop || !r.cancels.empty(); });
            for (auto& t : r.cancels) pending.push_back(std::move(t));
            r.cancels.clear();
            if (r.canceller_stop && pending.empty()) return;
        }
        std::erase_if(pending, [&r](const cTaskPtr& task) {
            if (task->phase == detail::ePhase::finished) return true;
            for (auto& w : r.workers) {
                std::lock_guard lock(w->current_mutex);
                if (w->current != task) continue;
                if (qzPG2::cancel_pooled_statement(w->id)) _log.debug("statement of a cancelled task cancelled");
                return false;
            }
            // still queued: the worker skips it
            return task->phase != detail::ePhase::running;
        });
    }
}

void start_locked(cRunner& r)
{
    for (std::size_t i = 0; i < qzPG2::k_pool_worker_threads; ++i) {
        auto w = std::make_unique<cWorker>();
        cWorker* raw = w.get();
        w->thread = std::thread([&r, raw] { worker_main(r, *raw); });
        w->id = w->thread.get_id();
        r.workers.push_back(std::move(w));
    }
    r.canceller = std::thread([&r] { canceller_main(r); });
    r.started = true;
    _log.info("task runner started, {} workers", r.workers.size());
}

// Ends the workers of `r`; also at the end of the process when nobody
// called shutdown().
void stop(cRunner& r)
{
    {
        std::lock_guard lock(r.mutex);
        if (!r.started || r.stopping) return;
        r.stopping = true;
        for (auto& t : r.queue) t->cancelled = true;
        for (auto& w : r.workers) {
            std::lock_guard current(w->current_mutex);
            if (w->current) {
                w->current->cancelled = true;
                r.cancels.push_back(w->current);
            }
        }
    }
    r.work_cv.notify_all();
    r.cancel_cv.notify_all();
    for (auto& w : r.workers) w->thread.join();
    {
        std::lock_guard lock(r.mutex);
        r.canceller_stop = true;
    }
    r.cancel_cv.notify_all();
    r.canceller.join();
    std::lock_guard lock(r.mutex);
    r.workers.clear();
    r.cancels.clear();
    r.started = r.stopping = r.canceller_stop = false;
    _log.info("task runner stopped");
}

cRunner::~cRunner() { stop(*this); }

}  // namespace

namespace detail {

void enqueue(const std::shared_ptr<cTaskState>& task)
{
    auto& r = runner();
    {
        std::lock_guard lock(r.mutex);
        if (!r.stopping) {
            if (!r.started) start_locked(r);
            r.queue.push_back(task);
            r.work_cv.notify_one();
            return;
        }
    }
    _log.warning("task refused: the task runner is shutting down");
    task->cancelled = true;
    task->work = {};
    post_delivery(task);
    mark_done(*task);
}

void request_cancel(const std::shared_ptr<cTaskState>& task)
{
    auto& r = runner();
    {
        std::lock_guard lock(r.mutex);
        if (!r.started) return;
        r.cancels.push_back(task);
    }
    r.cancel_cv.notify_one();
}

void report_unhandled(std::exception_ptr error)
{
    std::string what;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        what = e.what();
        _log.error("task failed, nobody took its error: {}", what);
    } catch (...) {
        what = "unknown error";
        _log.error("task failed with an unknown exception, nobody took its error");
    }
    // The user is told too, in the status bar, where it does not stop them.
    try {
        qzDispatcher::send_statustext(
            qzI18N::subst(qzI18N::tr("Work in the background failed: %s"), {qzLog2::mask_password(what)}));
    } catch (const std::exception& e) {
        _log.error("cannot tell of the failed task: {}", e.what());
    }
}

}  // namespace detail

void cTask::cancel() const
{
    if (!m_state || m_state->cancelled.exchange(true)) return;
    if (m_state->phase == detail::ePhase::running) detail::request_cancel(m_state);
}

bool cTask::done() const
{
    if (!m_state) return true;
    std::lock_guard lock(m_state->mutex);
    return m_state->done;
}

bool cTask::wait_done(std::chrono::milliseconds timeout) const
{
    if (!m_state) return true;
    std::unique_lock lock(m_state->mutex);
    return m_state->cv.wait_for(lock, timeout, [this] { return m_state->done; });
}

std::size_t worker_count() { return qzPG2::k_pool_worker_threads; }

void shutdown() { stop(runner()); }



void run_on_gui_thread_later(const cLifetime& owner, std::function<void()> fn)
{
    qzGuiBroker::call_after([alive = owner.token(), fn = std::move(fn)] {
        if (!alive.expired()) fn();
    });
}

}  // namespace qzTasks
