/*
 * Lets another program drive the client: named operations with loosely typed arguments come in on
 * a listener's thread and act on the GUI and the active patient. The dispatcher hands a request to
 * its operation, which checks attachment and cookie, then queues a step for the GUI thread or a
 * read for a worker and, where the result matters, waits for it. A caller attaches first and shows
 * the cookie it got with the later guarded requests; locking a patient yields a second cookie for
 * unlocking. Answers that depend on the user or an external load are polled for. Queued steps
 * share ownership of the state, so they may outlive the object that queued them.
 */
#include "qzMacro.hpp"

#include "qzCfg2.hpp"
#include "qzDispatcherEvents.hpp"
#include "qzExceptions.hpp"
#include "qzGuiBroker.hpp"
#include "qzGuiHelpers.hpp"
#include "qzI18N.hpp"
#include "qzLog2.hpp"
#include "qzPatSearchWidgets.hpp"
#include "qzPersonPatient.hpp"
#include "qzPersonSearch.hpp"
#include "qzPlugin.hpp"
#include "qzTasks.hpp"

#include <wx/app.h>
#include <wx/window.h>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <condition_variable>
#include <exception>
#include <stdexcept>

namespace qzMacro {

namespace {

const qzLog2::cLogger _log("qz.scripting");

using qzI18N::subst;
using qzI18N::tr;
using cArray = cRpcValue::cArray;

// How the mapping of search fields shows in the answers of a text search.
constexpr const char* k_no_mapping = "null";

// The answer shape of most operations: 1 and a value on success, 0 and a reason on refusal, so the
// caller tests the first element before reading the second.
cRpcValue pair(int flag, cRpcValue second) { return cRpcValue(cArray{cRpcValue(flag), std::move(second)}); }

// Function-local statics are built on first use, so setting the loader does not depend on the
// order in which globals of different source files are initialised.
std::mutex& loader_mutex()
{
    static std::mutex m;
    return m;
}
// Touch the stored loader only with loader_mutex() held: it is set through set_external_loader()
// and copied on the GUI thread.
cExternalLoader& loader_store()
{
    static cExternalLoader loader;
    return loader;
}

// One GUI step that the listener thread waits for. The step calls commit()
// before it changes anything; a waiter that gave up before that leaves the
// step nothing to do, one that comes later waits for the end.
template <class T> struct cGuiCall {
    // Guards all the fields below. The waiter and the step decide between abandoned and committed
    // under it, so at most one of the two is ever set.
    std::mutex mutex;
    // Signalled when the call is done, not on commit; wait_for() notices a commit at its next
    // wake-up.
    std::condition_variable changed;
    bool abandoned = false;
    bool committed = false;
    bool done = false;
    // Stays empty when the step failed; the waiter looks at error first.
    std::optional<T> result;
    std::exception_ptr error;

    // False means the waiter has already reported a failure to its caller, so the step must return
    // without changing anything. After true the waiter stays until the call is done, whatever its
    // timeout was.
    bool commit()
    {
        std::lock_guard lock(mutex);
        if (abandoned) return false;
        committed = true;
        return true;
    }
};

// The answer of a GUI step that ends later; gone unanswered, it fails the
// call, so that its waiter never waits for an answer that cannot come.
template <class T> class cPendingAnswer {
public:
    // The text is kept as a bare pointer, so it must outlive the answer; the operations here pass
    // string literals.
    cPendingAnswer(std::shared_ptr<cGuiCall<T>> call, const char* what) : m_call(std::move(call)), m_what(what) {}
    cPendingAnswer(const cPendingAnswer&) = delete;
    cPendingAnswer& operator=(const cPendingAnswer&) = delete;
    // Runs when the last holder of the answer function lets go of it. No other owner can be giving
    // an answer by then, so m_given is read without the lock.
    ~cPendingAnswer()
    {
        if (!m_given)
            fail(std::make_exception_ptr(std::runtime_error(std::string(m_what) + ": the client dropped the request")));
    }
    void give(T value) { end(std::move(value), nullptr); }
    void fail(std::exception_ptr error) { end(std::nullopt, error); }

private:
    // The first answer wins. A step that answers and then throws keeps its answer, as the later
    // fail() finds m_given set and returns.
    void end(std::optional<T> value, std::exception_ptr error)
    {
        {
            std::lock_guard lock(m_call->mutex);
            if (m_given) return;
            m_given = true;
            m_call->result = std::move(value);
            m_call->error = error;
            m_call->done = true;
        }
        // Notified after the lock is released, so the woken waiter does not run straight into a
        // mutex still held here.
        m_call->changed.notify_all();
    }

    std::shared_ptr<cGuiCall<T>> m_call;
    const char* m_what;
    bool m_given = false;  // under the call's mutex
};

// The external load's answer, given once; dropped unanswered (a newer
// activation superseded the load's), it answers false.
class cLoadAnswer {
public:
    explicit cLoadAnswer(std::function<void(bool)> give) : m_give(std::move(give)) {}
    cLoadAnswer(const cLoadAnswer&) = delete;
    cLoadAnswer& operator=(const cLoadAnswer&) = delete;
    // Does nothing when an answer was given before, since give() empties the function on first
    // use.
    ~cLoadAnswer() { give(false); }
    void give(bool found)
    {
        if (!m_give) return;
        // The function is moved out and the member cleared before the call, so a nested or later
        // give() finds nothing to call. The explicit nullptr is needed because a moved-from
        // std::function is in an unspecified state.
        auto once = std::move(m_give);
        m_give = nullptr;
        once(found);
    }

private:
    std::function<void(bool)> m_give;
};

}  // namespace

// Held through a shared_ptr and captured by the steps that write to it, so a step still queued
// when its cMacroPrimitives is destroyed writes to live memory. The waiting helpers sit here
// because wait_for() needs the stopping flag.
struct cMacroPrimitives::cState {
    mutable std::mutex mutex;
    bool attached = false;
    // Filled from the start, so there is no moment with an empty cookie to compare against.
    // attach_as() replaces it on success, which makes the cookie of an earlier attachment useless.
    std::string auth_cookie = make_cookie();
    // Renewed whenever remote control locks a patient, so only the latest lock's cookie opens it.
    std::string patient_lock_cookie = make_cookie();
    std::string lock_after_load_cookie = make_cookie();
    // One answer slot serves both the forced-detach question and the external load. A request
    // clears it before queuing its step, and get_user_answer() empties it on reading.
    bool done = false;
    std::optional<int> answer;
    bool question_open = false;  // the forced-detach question is queued or shown
    // Atomic because stop_waiting() sets it without a lock, while wait_for() reads it holding only
    // the mutex of its own call.
    std::atomic<bool> stopping{false};

    // Runs `step` on the GUI thread and waits for its result; throws when
    // the GUI does not answer within `timeout` or remote control ends.
    template <class T>
    T run_in_gui(const char* what, std::chrono::milliseconds timeout,
                 std::function<T(const std::function<bool()>& commit)> step)
    {
        // Shared between waiter and queued function: the waiter may leave by exception on a
        // timeout while the function is still in the GUI queue.
        auto call = std::make_shared<cGuiCall<T>>();
        qzGuiBroker::call_after([call, step = std::move(step)] {
            {
                // A step that comes up after its waiter gave up is not even started. Steps that
                // only read and never call commit() rely on this check alone.
                std::lock_guard lock(call->mutex);
                if (call->abandoned) return;
            }
            std::optional<T> result;
            std::exception_ptr error;
            try {
                result = step([call] { return call->commit(); });
            } catch (...) {
                // The exception travels to the waiting thread and is rethrown there, instead of
                // escaping into the GUI event loop.
                error = std::current_exception();
            }
            finish<T>(*call, std::move(result), error);
        });
        return wait_for(what, timeout, *call);
    }

    // Runs `step` on the GUI thread, which starts work that answers later
    // (a task) through the function it is given, and waits for that answer.
    // An answer dropped unsent (its task superseded or gone) is a failure
    // for the waiter, never a wait without end.
    template <class T>
    T run_in_gui_until_answered(const char* what, std::chrono::milliseconds timeout,
                                std::function<void(const std::function<bool()>& commit,
                                                   std::function<void(T)> answer)> step)
    {
        auto call = std::make_shared<cGuiCall<T>>();
        // Unlike in run_in_gui(), the end of the step is not the end of the call: the step may
        // return at once and leave the answer function with a task.
        qzGuiBroker::call_after([call, what, step = std::move(step)] {
            {
                std::lock_guard lock(call->mutex);
                if (call->abandoned) return;
            }
            // The answer function owns this object, and its copies share it. Once the step and the
            // last copy are gone without an answer, the destructor fails the call and wakes the
            // waiter.
            auto pending = std::make_shared<cPendingAnswer<T>>(call, what);
            try {
                step([call] { return call->commit(); }, [pending](T value) { pending->give(std::move(value)); });
            } catch (...) {
                pending->fail(std::current_exception());
            }
        });
        return wait_for(what, timeout, *call);
    }

    // Runs the database read `work` on a worker of the task runner, which
    // has a pooled connection of its own (this thread must not take one: the
    // pool serves the GUI thread and the workers), and waits for its value.
    template <class T> T run_on_worker(const char* what, std::chrono::milliseconds timeout, std::function<T()> work)
    {
        // Nothing here commits, as a read changes nothing, so the timeout holds for the whole run.
        // A value that arrives after the waiter left goes into the shared call and is dropped with
        // it.
        auto call = std::make_shared<cGuiCall<T>>();
        auto task = qzTasks::submit(std::move(work), [call](T value) { finish<T>(*call, std::move(value), nullptr); },
                                    [call](std::exception_ptr e) { finish<T>(*call, std::nullopt, e); });
        try {
            return wait_for(what, timeout, *call);
        } catch (...) {
            // Reached on a timeout, on the end of remote control and when the read itself threw;
            // the exception goes on to the caller after the cancel.
            task.cancel();
            throw;
        }
    }

    // Ends a call with either a result or an error. Static, so that the queued functions need only
    // the call and not the state.
    template <class T> static void finish(cGuiCall<T>& call, std::optional<T> result, std::exception_ptr error)
    {
        {
            std::lock_guard lock(call.mutex);
            call.result = std::move(result);
            call.error = error;
            call.done = true;
        }
        call.changed.notify_all();
    }

    // Returns the result, rethrows the step's error, or gives up. Giving up is possible only
    // before the step commits; the wait runs in slices of at most 100 ms, so with a timeout of 250
    // ms it ends at about 300 ms.
    template <class T> T wait_for(const char* what, std::chrono::milliseconds timeout, cGuiCall<T>& call)
    {
        // The steady clock keeps the timeout right when the system time is changed meanwhile.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        std::unique_lock lock(call.mutex);
        while (!call.done) {
            // The step has begun to change something, so reporting a timeout now would tell the
            // caller that nothing was done. From here only done ends the wait.
            if (call.committed) {
                call.changed.wait(lock);
                continue;
            }
            if (stopping.load() || std::chrono::steady_clock::now() >= deadline) {
                // Set under the same lock under which committed was just seen false, so a later
                // commit() is certain to fail and the message below stays true.
                call.abandoned = true;
                _log.error("{}: the GUI did not answer in time, nothing done", what);
                throw std::runtime_error(std::string(what) + ": the client did not answer in time");
            }
            // Neither commit() nor stop_waiting() notifies this condition, so the short slice is
            // what makes the loop look at them again.
            call.changed.wait_for(lock, std::chrono::milliseconds(100));
        }
        // Checked before the result, since a failed call carries no result and would otherwise be
        // reported as "no result", losing its cause.
        if (call.error) std::rethrow_exception(call.error);
        if (!call.result) throw std::runtime_error(std::string(what) + ": no result");
        return std::move(*call.result);
    }
};

// ---- cookies ------------------------------------------------------------------

std::string make_cookie()
{
    // 16 random bytes become 32 hexadecimal digits, high half first: the byte 0xA7 gives 'a' (0xA7
    // >> 4 is 10) and then '7'.
    unsigned char bytes[16];
    // Without random bytes there is no cookie at all; going on would hand out the content of an
    // uninitialised buffer.
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("cannot make a cookie: no random bytes");
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * sizeof bytes);
    for (unsigned char b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0F]);
    }
    // A plain memset before the return could be optimised away because the buffer is not read
    // again; this call is not.
    OPENSSL_cleanse(bytes, sizeof bytes);
    return out;
}

// Compares in a time that does not depend on where the texts differ, so timing tells nothing about
// the matching digits. A missing argument arrives as an empty text and fails on its length, 0
// against 32.
bool cookie_matches(const std::string& shown, const std::string& current)
{
    // Every cookie has the same length: only its content is secret.
    if (shown.size() != current.size() || current.empty()) return false;
    return CRYPTO_memcmp(shown.data(), current.data(), current.size()) == 0;
}

// Replaces the loader for later requests. A load already under way runs on its own copy and is not
// affected.
void set_external_loader(cExternalLoader loader)
{
    std::lock_guard lock(loader_mutex());
    loader_store() = std::move(loader);
}

namespace {

// Read and written on the GUI thread only.
std::weak_ptr<qzMainWindowParts::cMainWindowParts>& window_parts()
{
    // A weak pointer, so remote control does not keep the parts of a closed main window alive;
    // lock() then yields nothing.
    static std::weak_ptr<qzMainWindowParts::cMainWindowParts> parts;
    return parts;
}

}  // namespace

// Until this is called, or once the parts are gone, get_loaded_plugins() answers with an empty
// list.
void set_main_window_parts(std::weak_ptr<qzMainWindowParts::cMainWindowParts> parts)
{
    window_parts() = std::move(parts);
}

// ---- the command set ---------------------------------------------------------------

cMacroPrimitives::cMacroPrimitives(const std::string& personality, const cMacroOptions& options)
    : m_personality(personality), m_options(options), m_state(std::make_shared<cState>())
{
    // An empty personality would let a caller attach by sending an empty text, as attach_as() only
    // compares for equality.
    if (personality.empty()) throw qzExceptions::ConstructorError("must specify personality");
    _log.info("slave mode personality is [{}]", personality);
}

// Makes a wait that has not committed give up. Steps still queued hold their own share of the
// state.
cMacroPrimitives::~cMacroPrimitives() { stop_waiting(); }

std::string cMacroPrimitives::description() const { return "cMacroPrimitives [" + m_personality + "]"; }

// Keep this list in step with the name comparisons in call(): a name added in one place only is
// either announced but refused, or served but not announced.
std::vector<std::string> cMacroPrimitives::operation_names() const
{
    return {"attach",
            "detach",
            "force_detach",
            "version",
            "shutdown_quorel",
            "raise_quorel",
            "get_loaded_plugins",
            "raise_notebook_plugin",
            "load_patient_from_external_source",
            "lock_loaded_patient",
            "lock_into_patient",
            "unlock_patient",
            "assume_staff_identity",
            "get_user_answer"};
}

namespace {

// A cookie that is no text is a wrong cookie, as a missing one.
std::string text_arg(const std::vector<cRpcValue>& args, std::size_t i)
{
    // The empty text returned for a missing or non-text argument matches no cookie, so such a
    // request ends as one with a wrong cookie and needs no error path of its own.
    if (i < args.size() && args[i].is_text()) return args[i].as_text();
    return {};
}

// A value a caller sent, as a message names it.
std::string sent_text(const cRpcValue& v)
{
    // For messages only. Arrays are written recursively, so an array of 1, "a" and true reads "[1,
    // a, True]"; a struct is not opened.
    if (v.is_text()) return v.as_text();
    if (v.is_bool()) return v.as_bool() ? "True" : "False";
    if (v.is_int()) return std::to_string(v.as_int());
    if (v.is_double()) return fmt::format("{}", v.as_double());
    if (v.is_array()) {
        std::string out;
        for (const auto& e : v.as_array()) out += (out.empty() ? "" : ", ") + sent_text(e);
        return "[" + out + "]";
    }
    return "<struct>";
}

std::string required_text(const std::vector<cRpcValue>& args, std::size_t i, const std::string& operation,
                          const char* what)
{
    // The index counts from 0 but the message from 1: a missing plugin name at index 1 is reported
    // as "argument 2 (plugin name)".
    if (i >= args.size() || !args[i].is_text())
        throw std::invalid_argument(operation + ": argument " + std::to_string(i + 1) + " (" + what +
                                    ") must be a text");
    return args[i].as_text();
}

}  // namespace

// Two kinds of failure leave here: refusals such as a wrong cookie are ordinary answers, while an
// unknown name or an unusable argument throws std::invalid_argument. Surplus arguments are
// ignored.
cRpcValue cMacroPrimitives::call(const std::string& name, const std::vector<cRpcValue>& args)
{
    if (name == "attach") {
        // Stays empty when the argument is missing or no text, which attach_as() rejects; the
        // second variable keeps what was sent, for the log and the answer.
        std::optional<std::string> personality;
        std::string given;
        if (!args.empty()) {
            if (args[0].is_text()) personality = args[0].as_text();
            given = sent_text(args[0]);
        }
        return attach_as(personality, given);
    }
    if (name == "detach") return detach(text_arg(args, 0));
    if (name == "force_detach") return force_detach();
    if (name == "version") return version();
    if (name == "shutdown_quorel") {
        // Left out, the flag means a normal close. Integers count as well, for callers that send 0
        // or 1; any value but 0 forces.
        bool forced = false;
        if (args.size() > 1) {
            if (args[1].is_bool())
                forced = args[1].as_bool();
            else if (args[1].is_int())
                forced = args[1].as_int() != 0;
            else
                throw std::invalid_argument("shutdown_quorel: argument 2 (forced) must be a boolean");
        }
        return shutdown_quorel(text_arg(args, 0), forced);
    }
    if (name == "raise_quorel") return raise_quorel(text_arg(args, 0));
    if (name == "get_loaded_plugins") return get_loaded_plugins(text_arg(args, 0));
    if (name == "raise_notebook_plugin")
        return raise_notebook_plugin(text_arg(args, 0), required_text(args, 1, name, "plugin name"));
    if (name == "load_patient_from_external_source") return load_patient_from_external_source(text_arg(args, 0));
    if (name == "lock_loaded_patient") return lock_loaded_patient(text_arg(args, 0), text_arg(args, 1));
    if (name == "lock_into_patient") {
        // Checked here because the search may be of several types, so args[1] is handed on as it
        // came and must exist.
        if (args.size() < 2) throw std::invalid_argument("lock_into_patient: the search text is missing");
        return lock_into_patient(text_arg(args, 0), args[1]);
    }
    if (name == "unlock_patient") return unlock_patient(text_arg(args, 0), text_arg(args, 1));
    if (name == "assume_staff_identity") return assume_staff_identity(text_arg(args, 0));  // name, credentials unread
    if (name == "get_user_answer") return get_user_answer();
    throw std::invalid_argument("no such operation: " + name);
}

bool cMacroPrimitives::attached() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->attached;
}

// The order decides the answer: without an attachment the cookie is not looked at. The mutex is
// not recursive and is released on return, so the calling operation can lock it again itself.
cMacroPrimitives::eGuard cMacroPrimitives::guard(const char* operation, const std::string& auth_cookie) const
{
    std::lock_guard lock(m_state->mutex);
    if (!m_state->attached) return eGuard::not_attached;
    if (!cookie_matches(auth_cookie, m_state->auth_cookie)) {
        _log.error("{}(): rejected, wrong auth cookie", operation);
        return eGuard::wrong_cookie;
    }
    return eGuard::ok;
}

cRpcValue cMacroPrimitives::attach(const std::optional<std::string>& personality)
{
    return attach_as(personality, personality.value_or(""));
}

cRpcValue cMacroPrimitives::attach_as(const std::optional<std::string>& personality, const std::string& given)
{
    // Held from the check to the new cookie, so of two callers attaching at once only one succeeds
    // and the other is told that a client is being served.
    std::lock_guard lock(m_state->mutex);
    if (m_state->attached) {
        _log.warning("attach with [{}] rejected, already serving a client", given);
        return pair(0, tr("attach rejected, already serving a client"));
    }
    if (!personality || *personality != m_personality) {
        _log.warning("attach to personality [{}] rejected", given);
        return pair(0, subst(tr("attach to personality [%s] rejected"), {given}));
    }
    m_state->attached = true;
    // A fresh cookie for this attachment; the one from construction or from the previous client
    // stops matching.
    m_state->auth_cookie = make_cookie();
    _log.info("attached to personality [{}]", given);
    return pair(1, m_state->auth_cookie);
}

// Answers 1 when nobody is attached, whatever cookie is shown, so repeating a detach does no harm.
// A patient lock is left as it is.
cRpcValue cMacroPrimitives::detach(const std::string& auth_cookie)
{
    std::lock_guard lock(m_state->mutex);
    if (!m_state->attached) return 1;
    if (!cookie_matches(auth_cookie, m_state->auth_cookie)) {
        _log.error("rejecting detach() with a wrong cookie");
        return 0;
    }
    m_state->attached = false;
    _log.info("detached");
    return 1;
}

// The answer 1 means that nobody was attached or that the question was queued, not that the user
// agreed. The caller learns the decision from get_user_answer().
cRpcValue cMacroPrimitives::force_detach()
{
    {
        std::lock_guard lock(m_state->mutex);
        if (!m_state->attached) return 1;
        // Needing no cookie, it must not let anybody pile questions on the
        // user: one is asked at a time.
        if (m_state->question_open) {
            _log.warning("forced detach refused: the user is being asked already");
            return 0;
        }
        // Set under the same lock as the check above, so two simultaneous requests cannot both
        // queue a question. Clearing the slot keeps an older answer from passing for this one.
        m_state->question_open = true;
        m_state->done = false;
        m_state->answer.reset();
    }
    _log.warning("forced detach requested, asking the user");
    // Captures the shared state instead of this object, which may be destroyed while the dialog is
    // open.
    qzGuiBroker::call_after([state = m_state] {
        // The destructor records the outcome, so question_open is cleared even if the dialog
        // throws; otherwise later forced detaches would be refused for good. It runs last, after a
        // granted request has unlocked the patient.
        struct cClosed {
            cState& state;
            bool yes = false;
            ~cClosed()
            {
                std::lock_guard lock(state.mutex);
                state.question_open = false;
                if (yes) state.attached = false;
                state.answer = yes ? 1 : 0;
                state.done = true;
            }
        } closed{*state};
        // Asked without holding the state's mutex: every other operation that needs it would block
        // for as long as the user thinks.
        const auto allowed = qzGuiHelpers::qz_show_question(
            tr("Someone tries to forcibly break the existing\ncontrolling connection. This may or may not\nhave "
               "legitimate reasons.\n\nDo you want to allow breaking the connection ?"),
            tr("forced detach attempt"));
        // A dialog that ends without a decision counts as a refusal.
        closed.yes = allowed.value_or(false);
        if (closed.yes) {
            // The broken connection's client held the unlock cookie, so its lock is taken off here
            // rather than left on the user.
            qzPerson::qzCurrentPatient patient;
            if (patient.locked()) patient.set_locked(false);
        }
        _log.info("forced detach {}", closed.yes ? "allowed" : "refused");
    });
    return 1;
}

// Needs neither attachment nor cookie. Without a configured client version that part of the text
// is empty.
cRpcValue cMacroPrimitives::version() const
{
    const auto client = qzCfg2::qzCfgData().get_text("internal", "client_version").value_or("");
    return "Quorel " + client + ", cMacroPrimitives $Revision: 1.51 $";
}

// Answers 1 as soon as the close is queued. Waiting for it would not work: closing the main window
// stops the listener on whose thread this call runs.
cRpcValue cMacroPrimitives::shutdown_quorel(const std::string& auth_cookie, bool forced)
{
    if (guard("shutdown_quorel", auth_cookie) != eGuard::ok) return 0;
    _log.info("closing the client on request ({})", forced ? "forced" : "normal close");
    qzGuiBroker::call_after([forced] {
        wxWindow* top = wxTheApp ? wxTheApp->GetTopWindow() : nullptr;
        if (top == nullptr) {
            _log.warning("no main window to close");
            return;
        }
        // Destroy() skips the window's close event and with it the close handling, which
        // Close(true) still goes through.
        if (forced)
            top->Destroy();
        else
            top->Close(true);  // the close sequence, not vetoable
    });
    return 1;
}

cRpcValue cMacroPrimitives::raise_quorel(const std::string& auth_cookie)
{
    if (guard("raise_quorel", auth_cookie) != eGuard::ok) return 0;
    return "cMacroPrimitives.raise_quorel() not implemented";
}

cRpcValue cMacroPrimitives::assume_staff_identity(const std::string& auth_cookie)
{
    if (guard("assume_staff_identity", auth_cookie) != eGuard::ok) return 0;
    return "cMacroPrimitives.assume_staff_identity() not implemented";
}

cRpcValue cMacroPrimitives::get_loaded_plugins(const std::string& auth_cookie)
{
    if (guard("get_loaded_plugins", auth_cookie) != eGuard::ok) return 0;
    // The step only reads, so it ignores the commit function and may be given up at any time
    // before it has finished.
    return m_state->run_in_gui<cRpcValue>("get_loaded_plugins", m_options.gui_timeout,
                                          [](const std::function<bool()>&) {
        cArray names;
        if (auto parts = window_parts().lock())
            for (const auto& [name, plugin] : parts->plugins) names.emplace_back(name);
        return cRpcValue(std::move(names));
    });
}

// The answer 1 says that the request was queued, not that a plugin of that name exists or came to
// the front.
cRpcValue cMacroPrimitives::raise_notebook_plugin(const std::string& auth_cookie, const std::string& plugin_name)
{
    if (guard("raise_notebook_plugin", auth_cookie) != eGuard::ok) return 0;
    qzGuiBroker::call_after([plugin_name] { qzDispatcher::send(qzDispatcher::cDisplayWidget{.name = plugin_name}); });
    return 1;
}

// First half of a two-step exchange: this starts the load and returns a cookie at once, the caller
// polls get_user_answer() for the outcome and then shows the cookie to lock_loaded_patient().
cRpcValue cMacroPrimitives::load_patient_from_external_source(const std::string& auth_cookie)
{
    switch (guard("load_patient_from_external_source", auth_cookie)) {
    case eGuard::not_attached:
        return pair(0, tr("request rejected, you are not attach()ed"));
    case eGuard::wrong_cookie:
        return pair(0, tr("rejected load_patient_from_external_source(), not authenticated"));
    case eGuard::ok:
        break;
    }
    // The patient's state is read on the GUI thread, which also changes it, rather than from the
    // listener's thread.
    const bool locked = m_state->run_in_gui<bool>("load_patient_from_external_source", m_options.gui_timeout,
                                                  [](const std::function<bool()>&) {
        return qzPerson::qzCurrentPatient().locked();
    });
    if (locked) {
        _log.warning("patient is locked, cannot load from external source");
        return pair(0, tr("current patient is locked"));
    }
    std::string cookie;
    {
        // Done before the load is queued, so the loader cannot answer into a slot that is then
        // cleared. The new cookie invalidates the one of an earlier load.
        std::lock_guard lock(m_state->mutex);
        m_state->done = false;
        m_state->answer.reset();
        m_state->lock_after_load_cookie = make_cookie();
        cookie = m_state->lock_after_load_cookie;
    }
    qzGuiBroker::call_after([state = m_state] {
        cExternalLoader loader;
        {
            // Copied under the lock and run without it, so a slow loader does not hold up
            // set_external_loader().
            std::lock_guard lock(loader_mutex());
            loader = loader_store();
        }
        // Shared with the function given to the loader, which may keep it and answer after this
        // step has ended. When the last copy goes unused, false is recorded and the caller's
        // polling comes to an end.
        auto answer = std::make_shared<cLoadAnswer>([state](bool found) {
            std::lock_guard lock(state->mutex);
            state->answer = found ? 1 : 0;
            state->done = true;
        });
        if (!loader) {
            qzDispatcher::send_statustext(
                tr("Cannot load a person from external sources: no external source is available."), true);
            return answer->give(false);
        }
        try {
            loader([answer](bool found) { answer->give(found); });
        } catch (const std::exception& e) {
            _log.exception("loading a person from external sources failed: {}", e.what());
            // Without effect when the loader had already answered before it threw.
            answer->give(false);
        }
    });
    return pair(1, cookie);
}

cRpcValue cMacroPrimitives::lock_loaded_patient(const std::string& auth_cookie, const std::string& lock_after_load_cookie)
{
    switch (guard("lock_loaded_patient", auth_cookie)) {
    case eGuard::not_attached:
        return pair(0, tr("request rejected, you are not attach()ed"));
    case eGuard::wrong_cookie:
        return pair(0, tr("rejected lock_load_patient(), not authenticated"));
    case eGuard::ok:
        break;
    }
    {
        // Released before the GUI step is queued: the step takes the same mutex on the GUI thread
        // while this thread waits, and holding it here would block both.
        std::lock_guard lock(m_state->mutex);
        if (!cookie_matches(lock_after_load_cookie, m_state->lock_after_load_cookie)) {
            _log.warning("patient lock-after-load request rejected, wrong cookie provided");
            return pair(0, "patient lock-after-load request rejected, wrong cookie provided");
        }
    }
    return m_state->run_in_gui<cRpcValue>("lock_loaded_patient", m_options.gui_timeout,
                                          [state = m_state](const std::function<bool()>& commit) {
        // The value returned after a refused commit reaches nobody, as the waiter has already
        // thrown.
        if (!commit()) return cRpcValue(0);
        qzPerson::qzCurrentPatient().set_locked(true);
        std::lock_guard lock(state->mutex);
        state->patient_lock_cookie = make_cookie();
        return pair(1, state->patient_lock_cookie);
    });
}

// Works in three stages: check for a lock on the GUI thread, search on a worker, then activate and
// lock on the GUI thread. Each stage has its own timeout, so the whole call may take longer than
// one.
cRpcValue cMacroPrimitives::lock_into_patient(const std::string& auth_cookie, const cRpcValue& search)
{
    switch (guard("lock_into_patient", auth_cookie)) {
    case eGuard::not_attached:
        return pair(0, tr("request rejected, you are not attach()ed"));
    case eGuard::wrong_cookie:
        return pair(0, tr("rejected lock_into_patient(), not authenticated"));
    case eGuard::ok:
        break;
    }
    // A text is searched as it is and a number as its digits, so 12 searches for "12". A mapping
    // gets a refusal as its answer; other types throw.
    std::string text;
    if (search.is_text())
        text = search.as_text();
    else if (search.is_int())
        text = std::to_string(search.as_int());  // an internal key, as typed
    else if (search.is_struct())
        return pair(0, tr("lock_into_patient() cannot search by a mapping of search fields, give a search text"));
    else
        throw std::invalid_argument("lock_into_patient: the search must be a text");

    // This early look saves a search that could lead nowhere. It is repeated right before the
    // activation, because the GUI runs on during the search and a lock may appear meanwhile.
    const bool locked = m_state->run_in_gui<bool>("lock_into_patient", m_options.gui_timeout,
                                                  [](const std::function<bool()>&) {
        return qzPerson::qzCurrentPatient().locked();
    });
    if (locked) return pair(0, tr("already locked into a patient"));

    // The text reaches the server only as bound parameters.
    using cFound = std::optional<qzPersonSearch::cIdentities>;
    // The value is itself optional: an empty one is a finished search that reports an error, and
    // an empty list is a search without a match. A timeout or an exception throws instead.
    const auto found = m_state->run_on_worker<cFound>("lock_into_patient", m_options.gui_timeout, [text] {
        return qzPersonSearch::cPatientSearcher_SQL().get_identities(text);
    });
    if (!found) return pair(0, subst(tr("error searching for patient with [%s]/%s"), {text, k_no_mapping}));
    // In these messages the second place stands for the mapping, so a search for 12 without a
    // match names "[12]/null".
    if (found->empty()) return pair(0, subst(tr("no patient found for [%s]/%s"), {text, k_no_mapping}));
    // Only a single match is activated; choosing among several is left to the caller, who can send
    // a narrower text.
    if (found->size() > 1) return pair(0, subst(tr("several matching patients found for [%s]/%s"), {text, k_no_mapping}));

    // Shared because the activation's callback needs the person after the queued step has
    // returned. front() is valid, as exactly one match is left here.
    auto person = std::make_shared<qzPerson::cIdentity>(found->front());
    // The activation is a task: the GUI thread answers meanwhile, and this
    // call answers once it has ended.
    return m_state->run_in_gui_until_answered<cRpcValue>(
        "lock_into_patient", m_options.gui_timeout,
        [state = m_state, person, text](const std::function<bool()>& commit, std::function<void(cRpcValue)> answer) {
            // The lock follows the activation: a locked patient cannot be changed.
            if (qzPerson::qzCurrentPatient().locked()) return answer(pair(0, tr("already locked into a patient")));
            // Committed just before the activation starts. From here the caller waits for the true
            // outcome instead of being told of a timeout while the patient is changing.
            if (!commit()) return answer(cRpcValue(0));
            qzPatSearchWidgets::set_active_patient(
                qzPatSearchWidgets::shared_activation_slot(), qzPatSearchWidgets::cActivationArg(person), false,
                [state, person, text, answer](bool ok) {
                    qzPerson::qzCurrentPatient patient;
                    // Success alone is not enough: the active patient must also be the person
                    // found, or the lock would be put on somebody else.
                    if (!ok || patient.pk_identity() != std::optional<std::int64_t>(person->ID())) {
                        _log.error("cannot activate the patient found by remote control");
                        return answer(pair(0, subst(tr("cannot activate patient [%s] (%s/%s)"),
                                                    {person->get_description(), text, k_no_mapping})));
                    }
                    // Locked in the same callback that checked the identity, so no other GUI event
                    // can switch the patient in between.
                    patient.set_locked(true);
                    std::string cookie = make_cookie();
                    {
                        // The block releases the state's mutex before answer() takes the one of
                        // the call, so the two are not held together.
                        std::lock_guard lock(state->mutex);
                        state->patient_lock_cookie = cookie;
                    }
                    answer(pair(1, cookie));
                });
        });
}

// An unlocked patient counts as success whatever patient cookie is shown, so a caller may repeat
// the request after losing the first answer.
cRpcValue cMacroPrimitives::unlock_patient(const std::string& auth_cookie, const std::string& patient_lock_cookie)
{
    switch (guard("unlock_patient", auth_cookie)) {
    case eGuard::not_attached:
        return pair(0, tr("request rejected, you are not attach()ed"));
    case eGuard::wrong_cookie:
        return pair(0, tr("rejected unlock_patient, not authenticated"));
    case eGuard::ok:
        break;
    }
    return m_state->run_in_gui<cRpcValue>("unlock_patient", m_options.gui_timeout,
                                          [state = m_state, patient_lock_cookie](const std::function<bool()>& commit) {
        qzPerson::qzCurrentPatient patient;
        if (!patient.locked()) return pair(1, "");
        {
            // Compared inside the GUI step, next to the unlocking, so the cookie is checked
            // against the lock in force at that moment.
            std::lock_guard lock(state->mutex);
            if (!cookie_matches(patient_lock_cookie, state->patient_lock_cookie)) {
                _log.warning("patient unlock request rejected, wrong cookie provided");
                return pair(0, "patient unlock request rejected, wrong cookie provided");
            }
        }
        // Committed only after the refusals, which change nothing and therefore do not need the
        // waiter to stay.
        if (!commit()) return cRpcValue(0);
        patient.set_locked(false);
        return pair(1, "");
    });
}


// Reading consumes the answer: a refused question gives 1 and 0 once, and the next call gives 0
// and "still waiting" again. The first element says whether there is an answer, the second what it
// was.
cRpcValue cMacroPrimitives::get_user_answer()
{
    std::lock_guard lock(m_state->mutex);
    if (!m_state->done || !m_state->answer) return pair(0, "still waiting");
    const int answer = *m_state->answer;
    m_state->done = false;
    m_state->answer.reset();
    return pair(1, answer);
}

// Not undone: a running wait that has not committed gives up within about 100 ms, and later waits
// give up on their first pass unless the step has already committed or finished.
void cMacroPrimitives::stop_waiting() { m_state->stopping = true; }

// ---- the client's remote control -------------------------------------------------

cRemoteControl::cRemoteControl(std::shared_ptr<cMacroPrimitives> primitives, int port,
                               const qzScriptingListener::cListenerOptions& options)
    : m_primitives(primitives), m_listener(port, primitives, options)
{
}

// An exception leaving a destructor would end the program, so it is logged instead. shutdown()
// runs here also when the owner called it before.
cRemoteControl::~cRemoteControl()
{
    try {
        shutdown();
    } catch (const std::exception& e) {
        _log.exception("cannot stop remote control: {}", e.what());
    }
}

void cRemoteControl::shutdown()
{
    // The listener's thread may be waiting for the GUI thread, which is the
    // one stopping it here.
    m_primitives->stop_waiting();
    m_listener.shutdown();
}

// The caller owns the result; the listener shares ownership of the command set. An empty
// personality throws before the listener is created.
std::unique_ptr<qzGuiMain::cRemoteControl> start_remote_control(const std::string& personality, int port)
{
    return std::make_unique<cRemoteControl>(std::make_shared<cMacroPrimitives>(personality), port);
}

}  // namespace qzMacro
