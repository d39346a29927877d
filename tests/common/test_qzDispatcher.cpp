/*
 * Checks the signal dispatcher: receivers are connected for a signal, a sender or both, and send
 * calls those that match and returns their results in calling order. Receivers connected with
 * gui_thread are not called by send but queued, and the queue is drained by a task handed to the
 * GUI broker. The journal records who ran, and cQueuedRunner holds the broker's tasks until a test
 * runs them. The registry is shared by the whole process, so tests use their own signal names and
 * end their connections, by disconnect, by scope or by letting the object go.
 */
#include "qzDispatcher.hpp"
#include "qzDispatcherEvents.hpp"

#include "qzGuiBroker.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <numeric>
#include <thread>

using namespace qzDispatcher;

namespace qzDispatcher_test {

// Who was called, in order.
struct cJournal {
    // Guards calls, because a receiver runs in whichever thread sends.
    std::mutex m;
    std::vector<std::string> calls;
    void add(std::string s)
    {
        std::lock_guard lk(m);
        calls.push_back(std::move(s));
    }
    // Empties the journal as it reads it, so each check sees only the calls made since the one
    // before.
    std::vector<std::string> take()
    {
        std::lock_guard lk(m);
        return std::exchange(calls, {});
    }
};

// An object with two operations, for telling receivers apart by object and by operation. on_signal
// leaves a trace in the journal and returns the name; other only returns a fixed word, so it shows
// up in the results alone. The journal is held by reference and must outlive the probe.
struct cProbe {
    cJournal& journal;
    std::string name;
    std::any on_signal(const cKwargs& kw)
    {
        journal.add(name + ":" + kw_get<std::string>(kw, "signal").value_or("?"));
        return name;
    }
    std::any other(const cKwargs&) { return std::string("other"); }
};

// A plain function cannot capture the fixture's journal, so its calls are recorded in this global
// one.
cJournal g_free_journal;
// Returns nothing, which reaches the sender as a result without a value.
void free_receiver(const cKwargs& kw)
{
    g_free_journal.add("free:" + kw_get<std::string>(kw, "signal").value_or("?"));
}

// Writes the same name to the journal and to the results, so one expected list can check both. The
// journal is captured by reference: a connection left behind would write into a journal that went
// with its test.
cReceiver named(cJournal& j, const std::string& name)
{
    return receiver(name, [&j, name](const cKwargs&) {
        j.add(name);
        return name;
    });
}

// Works only for receivers that return a std::string; for an empty result or another type any_cast
// throws std::bad_any_cast.
std::vector<std::string> names(const std::vector<cSendResult>& results)
{
    std::vector<std::string> out;
    for (const auto& r : results) out.push_back(std::any_cast<std::string>(r.result));
    return out;
}

// Stands in for the event loop: call_after tasks wait here until the test
// runs them on its own thread, the "GUI" thread. Declare it first in a test,
// so that it goes last and finds the connections already gone.
class cQueuedRunner {
public:
    // The hook keeps a pointer to this object and may be called from any sending thread, hence the
    // lock and the hook's removal in the destructor.
    cQueuedRunner()
    {
        qzGuiBroker::set_call_after([this](std::function<void()> fn) {
            std::lock_guard lk(m_mutex);
            m_tasks.push_back(std::move(fn));
            // Counts requests, not waiting tasks, so the number stays after run() has emptied the
            // queue.
            ++m_posts;
        });
    }
    // The hook goes first, so that nothing can be posted to an object on its way out. Then the
    // waiting tasks run, and at last the broker's own pending calls are drained until a round
    // finds none, so no work leaks into the next test.
    ~cQueuedRunner()
    {
        qzGuiBroker::set_call_after({});
        run();
        while (qzGuiBroker::run_pending_calls() > 0) {
        }
    }
    // A copy would not be the object the installed hook points to.
    cQueuedRunner(const cQueuedRunner&) = delete;
    cQueuedRunner& operator=(const cQueuedRunner&) = delete;

    // Runs the tasks handed over so far; returns how many.
    std::size_t run()
    {
        // The queue is swapped out under the lock and run without it. A task may cause another
        // post, which takes the same mutex and would deadlock if it were still held. Tasks posted
        // meanwhile wait for the next run().
        std::deque<std::function<void()>> tasks;
        {
            std::lock_guard lk(m_mutex);
            tasks.swap(m_tasks);
        }
        for (auto& t : tasks) t();
        return tasks.size();
    }
    // How often call_after was asked.
    int posts()
    {
        std::lock_guard lk(m_mutex);
        return m_posts;
    }

private:
    std::mutex m_mutex;
    std::deque<std::function<void()>> m_tasks;
    int m_posts = 0;
};

// Each test uses names of its own so that tests do not see each other's
// receivers; they are known, so no warnings are printed.
class Dispatcher : public ::testing::Test {
protected:
    // In the test SendWorksOnASnapshot the suffix "s" gives "SendWorksOnASnapshot_s". Registering
    // the name also matters where a test compares the whole captured output, since an extra
    // warning would break the match.
    std::string sig(const std::string& suffix) const
    {
        std::string name = std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "_" + suffix;
        add_known_signal(name);
        return name;
    }
    // A member of the fixture, so it outlives the local receivers and connections of the test body
    // that write to it.
    cJournal journal;
};

}  // namespace qzDispatcher_test
using namespace qzDispatcher_test;

TEST_F(Dispatcher, GatheringOrderIsSpecificFirstOncePerReceiverReconnectMovesToEnd)
{
    const auto s = sig("s");
    auto sender_obj = std::make_shared<int>(1);
    const auto sender = cSender::object(sender_obj);

    auto a = named(journal, "a"), b = named(journal, "b"), c = named(journal, "c");
    auto any_any = named(journal, "any_any"), snd_any = named(journal, "snd_any"), any_sig = named(journal, "any_sig");
    auto both = named(journal, "both");

    connect(any_any, {});  // (Any, Any), connected first of all
    // One receiver under two keys, here for everything and below for the exact pair. A send that
    // matches both calls it once, at the more specific place.
    connect(both, {});
    connect(any_sig, {.signal = s});
    connect(snd_any, {.sender = sender});
    connect(both, {.signal = s, .sender = sender});  // also specific: called there, once
    connect(a, {.signal = s, .sender = sender});
    connect(b, {.signal = s, .sender = sender});
    connect(c, {.signal = s, .sender = sender});
    connect(a, {.signal = s, .sender = sender});  // again: moves behind b and c, still once

    // Lists only what is connected under exactly this pair: both, b, c and a. The wildcard
    // receivers are not counted, although send reaches them.
    EXPECT_EQ(receivers({.signal = s, .sender = sender}).size(), 4u);
    // Exact pair first, then any signal from this sender, then this signal from anyone, then
    // everything. How specific a connection is outweighs its age, so any_any comes last although
    // it was connected first.
    const std::vector<std::string> expected{"both", "b", "c", "a", "snd_any", "any_sig", "any_any"};
    EXPECT_EQ(names(send(s, {}, sender)), expected);
    EXPECT_EQ(journal.take(), expected);

    // The anonymous sender does not reach receivers of a particular sender.
    EXPECT_EQ(names(send(s)), (std::vector<std::string>{"any_sig", "any_any", "both"}));

    // Disconnecting takes the same signal and sender as connecting did, so "both" has to be undone
    // twice. The two connected for everything would otherwise hear the sends of later tests.
    disconnect(any_any, {});
    disconnect(both, {});
    disconnect(any_sig, {.signal = s});
    disconnect(snd_any, {.sender = sender});
    for (auto* r : {&a, &b, &c, &both}) disconnect(*r, {.signal = s, .sender = sender});
    EXPECT_TRUE(receivers({.signal = s, .sender = sender}).empty());
    EXPECT_TRUE(send(s, {}, sender).empty());
}

TEST_F(Dispatcher, ReceiverIdentityIsObjectAndOperation)
{
    const auto s = sig("s");
    auto p1 = std::make_shared<cProbe>(cProbe{journal, "p1"});
    auto p2 = std::make_shared<cProbe>(cProbe{journal, "p2"});

    connect(receiver(p1, &cProbe::on_signal), {.signal = s});
    connect(receiver(p1, &cProbe::on_signal), {.signal = s});  // built anew: still the same receiver
    connect(receiver(p1, &cProbe::other), {.signal = s});
    connect(receiver(p2, &cProbe::on_signal), {.signal = s});
    connect(receiver(&free_receiver), {.signal = s});
    connect(receiver(&free_receiver), {.signal = s});
    // Six connects but four receivers: the repeated ones for p1's on_signal and for the free
    // function replaced their earlier selves.
    EXPECT_EQ(receivers({.signal = s}).size(), 4u);

    auto results = send(s);
    ASSERT_EQ(results.size(), 4u);
    EXPECT_EQ(std::any_cast<std::string>(results[0].result), "p1");
    EXPECT_EQ(std::any_cast<std::string>(results[1].result), "other");
    // The id is that of a receiver built only now, so identity comes from object and operation,
    // not from the cReceiver instance.
    EXPECT_EQ(results[0].receiver, receiver(p1, &cProbe::on_signal).id());
    EXPECT_FALSE(results[3].result.has_value());  // a receiver that returns nothing
    EXPECT_EQ(journal.take(), (std::vector<std::string>{"p1:" + s, "p2:" + s}));
    EXPECT_EQ(g_free_journal.take(), (std::vector<std::string>{"free:" + s}));

    disconnect(receiver(p1, &cProbe::on_signal), {.signal = s});
    // Only one operation of p1 was undone; the other stays connected and is now the first to
    // answer.
    EXPECT_EQ(std::any_cast<std::string>(send(s).front().result), "other");
    disconnect(receiver(p1, &cProbe::other), {.signal = s});
    disconnect(receiver(p2, &cProbe::on_signal), {.signal = s});
    disconnect(receiver(&free_receiver), {.signal = s});
    EXPECT_TRUE(receivers({.signal = s}).empty());
}

TEST_F(Dispatcher, ReceiverWhoseObjectIsGoneIsNotCalledAndLeavesTheRegistry)
{
    const auto s = sig("s");

    auto owned = std::make_shared<cProbe>(cProbe{journal, "owned"});
    // Not held by a shared_ptr, so the token in alive stands for its lifetime: when the view is
    // destroyed the token goes too, and the dispatcher can tell without touching the view.
    struct cView {
        cJournal& journal;
        std::shared_ptr<const void> alive = std::make_shared<char>();
        void on_signal(const cKwargs&) { journal.add("view"); }
    };
    auto view = std::make_unique<cView>(cView{journal});
    auto callable = std::make_shared<std::function<void(const cKwargs&)>>([this](const cKwargs&) { journal.add("callable"); });
    // Any shared object can bound the life of a lambda that does not use it; "on_s" names the
    // operation, as a lambda has no identity of its own.
    auto owner = std::make_shared<int>(0);
    auto sender_obj = std::make_shared<int>(0);

    connect(receiver(owned, &cProbe::on_signal), {.signal = s});
    connect(receiver(view.get(), &cView::on_signal, view->alive), {.signal = s});
    connect(receiver(callable), {.signal = s});
    connect(receiver(std::weak_ptr<const void>(owner), "on_s", [this](const cKwargs&) { journal.add("lambda"); }),
            {.signal = s});
    // This receiver has no object behind it. What ends its connection is the death of the sender
    // it was connected for.
    connect(named(journal, "of_sender"), {.signal = s, .sender = cSender::object(sender_obj)});
    EXPECT_EQ(receivers({.signal = s}).size(), 4u);

    send(s, {}, cSender::object(sender_obj));
    EXPECT_EQ(journal.take(), (std::vector<std::string>{"of_sender", "owned:" + s, "view", "callable", "lambda"}));

    // Taken while the sender is alive, so its list can still be asked for after the object is
    // gone.
    const auto sender_key = cSender::object(sender_obj);
    const auto kept = receiver(owned, &cProbe::on_signal);  // holding a receiver does not hold its object
    owned.reset();
    view.reset();
    callable.reset();
    owner.reset();
    sender_obj.reset();
    EXPECT_TRUE(send(s).empty());
    EXPECT_TRUE(journal.take().empty());
    EXPECT_TRUE(receivers({.signal = s}).empty());
    EXPECT_TRUE(receivers({.signal = s, .sender = sender_key}).empty());

    // A view made anew at the same address, before any send has swept the
    // old one away, is a new receiver, not the dead one.
    cView place{journal};
    connect(receiver(&place, &cView::on_signal, place.alive), {.signal = s});
    // Replacing the token drops the last reference to the old one, which is what destroying and
    // rebuilding the view at this address would look like.
    place.alive = std::make_shared<char>();
    connect(receiver(&place, &cView::on_signal, place.alive), {.signal = s});
    EXPECT_TRUE(send(s).size() == 1);
    EXPECT_EQ(journal.take(), (std::vector<std::string>{"view"}));
    // No send follows here, so sweep() alone has to remove the dead receiver.
    place.alive.reset();
    sweep();
    EXPECT_TRUE(receivers({.signal = s}).empty());
}

TEST_F(Dispatcher, StrongHoldingKeepsTheObjectUntilDisconnected)
{
    const auto s = sig("s");
    auto p = std::make_shared<cProbe>(cProbe{journal, "strong"});
    // Observes the probe without holding it, so the test can see when the registry lets go.
    std::weak_ptr<cProbe> watch = p;
    connect(receiver(p, &cProbe::on_signal), {.signal = s, .weak = false});
    p.reset();
    // The test has given up its own pointer, so only the registry keeps the probe alive.
    EXPECT_EQ(names(send(s)), (std::vector<std::string>{"strong"}));
    ASSERT_FALSE(watch.expired());

    // Connecting again weakly gives the hold up.
    connect(receiver(watch.lock(), &cProbe::on_signal), {.signal = s, .weak = true});
    // The weak connection replaced the strong one of the same receiver, and the pointer from
    // lock() ended with the connect statement. Nothing holds the probe any more, and it goes at
    // once rather than at the next send.
    EXPECT_TRUE(watch.expired());
    EXPECT_TRUE(send(s).empty());
}

TEST_F(Dispatcher, ReceiverThatThrowsDoesNotStopTheOthers)
{
    const auto s = sig("s");
    auto before = named(journal, "before"), after = named(journal, "after");
    auto throws_std = receiver("throws_std", [](const cKwargs&) -> std::any { throw std::runtime_error("boom"); });
    // Not derived from std::exception, so a handler for that type alone would let it through.
    auto throws_int = receiver("throws_int", [](const cKwargs&) -> std::any { throw 42; });
    // Reading an argument as the wrong type is a fault of that receiver only.
    auto wrong_type = receiver("wrong_type", [](const cKwargs& kw) { return *kw_get<int>(kw, "msg"); });
    connect(before, {.signal = s});
    connect(throws_std, {.signal = s});
    connect(throws_int, {.signal = s});
    connect(wrong_type, {.signal = s});
    connect(after, {.signal = s});

    ::testing::internal::CaptureStderr();
    // A receiver that throws leaves no entry in the results: five are called, two answers come
    // back. The last one, connected behind all the faulty ones, shows that the round went on.
    auto results = send(s, {{"msg", std::string("text")}});
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(names(results), (std::vector<std::string>{"before", "after"}));
    EXPECT_EQ(journal.take(), (std::vector<std::string>{"before", "after"}));
    EXPECT_NE(err.find("calling <throws_std> failed"), std::string::npos) << err;
    EXPECT_NE(err.find("boom"), std::string::npos) << err;
    EXPECT_NE(err.find("calling <throws_int> failed"), std::string::npos) << err;
    EXPECT_NE(err.find("keyword argument [msg] holds"), std::string::npos) << err;

    for (auto* r : {&before, &throws_std, &throws_int, &wrong_type, &after}) disconnect(*r, {.signal = s});
}

TEST_F(Dispatcher, UnknownNamesAreReportedAndStillDelivered)
{
    // Written out instead of made by sig(), which would register the name and silence the messages
    // checked here.
    const std::string s = "nosuch_signal_for_dispatcher_test";
    auto r = named(journal, "r");

    ::testing::internal::CaptureStdout();
    connect(r, {.signal = s});
    auto results = send(s);
    disconnect(r, {.signal = s});
    disconnect(r, {.signal = s});  // no list any more
    const std::string out = ::testing::internal::GetCapturedStdout();

    EXPECT_EQ(names(results), (std::vector<std::string>{"r"}));
    // connect and send report one line each, the first disconnect one, and the second disconnect
    // two, because by then the list of receivers is gone as well. The whole text is compared, so
    // wording and order both count.
    EXPECT_EQ(out, "DISPATCHER WARNING: connect(): unknown signal [" + s + "]\n"
                   "DISPATCHER ERROR: send(): unknown signal [" + s + "]\n"
                   "DISPATCHER ERROR: disconnect(): unknown signal [" + s + "]\n"
                   "DISPATCHER ERROR: disconnect(): unknown signal [" + s + "]\n"
                   "DISPATCHER ERROR: no receivers for signal " + s + " from sender Any\n");
    // Neither connecting nor sending makes a name known; that takes add_known_signal.
    EXPECT_FALSE(is_known_signal(s));
}

TEST_F(Dispatcher, DisconnectingWhatIsNotConnectedComplainsAndChangesNothing)
{
    const auto s = sig("s");
    auto a = named(journal, "a"), b = named(journal, "b");
    connect(a, {.signal = s});
    ::testing::internal::CaptureStdout();
    disconnect(b, {.signal = s});
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "DISPATCHER ERROR: receiver [b] not connected to signal [" + s + "] from [Any]\n");
    // The failed disconnect of b must leave a in place.
    EXPECT_EQ(names(send(s)), (std::vector<std::string>{"a"}));
    disconnect(a, {.signal = s});

    EXPECT_THROW(connect(cReceiver(), {.signal = s}), std::invalid_argument);
    try {
        // A name without a function is refused like a default-made receiver. Caught by hand,
        // because EXPECT_THROW would check the type but not the message.
        connect(receiver(std::string("x"), cReceiverFn()), {.signal = s});
        ADD_FAILURE() << "an empty receiver was connected";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "qzDispatcher.connect(): must define <receiver>");
    }
}

TEST_F(Dispatcher, SendWorksOnASnapshot)
{
    const auto s = sig("s");
    auto late = named(journal, "late");
    auto doomed = named(journal, "doomed");
    // Optional, so that the receiver below can end this connection in the middle of a send.
    std::optional<cConnection> scoped;
    // The first receiver changes the registry while the send is under way.
    bool first = true;
    auto meddler = receiver("meddler", [&](const cKwargs&) {
        journal.add("meddler");
        // Only the first call gets past this line; from the second on it returns at once, so the
        // registry is changed just once.
        if (!std::exchange(first, false)) return std::string("meddler");
        connect(late, {.signal = s});
        disconnect(doomed, {.signal = s});
        scoped.reset();
        return std::string("meddler");
    });
    connect(meddler, {.signal = s});
    connect(doomed, {.signal = s});
    scoped.emplace([this](const cKwargs&) { journal.add("scoped"); }, cConnectOptions{.signal = s});

    // The set of receivers is fixed when the send starts, so late, connected during it, has to
    // wait. Being in that set is not enough, though: doomed and scoped were undone before their
    // turn and are skipped.
    EXPECT_EQ(names(send(s)), (std::vector<std::string>{"meddler"}));
    EXPECT_EQ(journal.take(), (std::vector<std::string>{"meddler"}));
    // The second send starts from the changed registry and so reaches late.
    EXPECT_EQ(names(send(s)), (std::vector<std::string>{"meddler", "late"}));
    disconnect(meddler, {.signal = s});
    disconnect(late, {.signal = s});
}

TEST_F(Dispatcher, ConnectionUndoesItselfAlsoFromWithinItsOwnReceiver)
{
    const auto s = sig("s");
    {
        cConnection c([this](const cKwargs& kw) { journal.add(*kw_get<std::string>(kw, "msg")); }, {.signal = s});
        EXPECT_TRUE(c.connected());
        // Moving hands the duty to disconnect over to the new object. The emptied one must not
        // undo the connection when it is destroyed.
        cConnection moved = std::move(c);
        EXPECT_FALSE(c.connected());
        send(s, {{"msg", "hello"}});
    }
    EXPECT_TRUE(receivers({.signal = s}).empty());
    EXPECT_EQ(journal.take(), (std::vector<std::string>{"hello"}));

    std::optional<cConnection> self;
    // The receiver destroys its own connection while it is running. The destructor waits for calls
    // in progress on other threads, but waiting for the call it was made from would never end.
    self.emplace(
        [&](const cKwargs&) {
            journal.add("once");
            self.reset();  // must neither deadlock nor be called again
        },
        cConnectOptions{.signal = s});
    send(s);
    send(s);
    EXPECT_EQ(journal.take(), (std::vector<std::string>{"once"}));
    EXPECT_TRUE(receivers({.signal = s}).empty());
}

TEST_F(Dispatcher, ConnectionDestroyedWhileItsReceiverRunsOnAnotherThreadWaitsForIt)
{
    const auto s = sig("s");
    std::mutex m;
    std::condition_variable cv;
    bool entered = false, release = false;
    // Numbers the two endings in the order they happen: the receiver has to draw 1 and the
    // destructor 2.
    std::atomic<int> step{0};
    int receiver_done_at = 0, destructor_done_at = 0;

    auto conn = std::make_unique<cConnection>(
        [&](const cKwargs&) {
            std::unique_lock lk(m);
            entered = true;
            cv.notify_all();
            // Waiting gives the mutex back, so the main thread can take it to set release. The
            // receiver counts as running all this time.
            cv.wait(lk, [&] { return release; });
            receiver_done_at = ++step;
        },
        cConnectOptions{.signal = s});

    std::thread sender([&] { send(s); });
    {
        std::unique_lock lk(m);
        // The receiver must be inside its call before the connection is destroyed. Otherwise the
        // connection might go first, and the receiver would not run at all.
        cv.wait(lk, [&] { return entered; });
    }
    std::atomic<bool> destroyed{false};
    std::thread destroyer([&] {
        conn.reset();
        destructor_done_at = ++step;
        destroyed = true;
    });
    // Gives the other thread time to reach the destructor. A slow machine cannot make the check
    // below fail: if the thread has not got there yet, destroyed is still false.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(destroyed.load()) << "the connection went while its receiver was still running";
    {
        std::lock_guard lk(m);
        release = true;
    }
    cv.notify_all();
    // Both threads are joined before the two plain ints are read, which makes these reads free of
    // a data race.
    sender.join();
    destroyer.join();
    EXPECT_EQ(receiver_done_at, 1);
    EXPECT_EQ(destructor_done_at, 2);
}

TEST_F(Dispatcher, KeywordArgumentsAreReadTyped)
{
    const auto s = sig("s");
    cKwargs seen;
    // Copies the arguments, so they can be examined after the send is over.
    cConnection c([&](const cKwargs& kw) { seen = kw; }, {.signal = s});
    auto sender_obj = std::make_shared<int>(0);
    // One case of each kind: a string literal to be read as std::string, a plain bool, an argument
    // present but without a value, and an attempt to pass a signal name of the sender's own.
    send(s, {{"msg", "a C string"}, {"beep", false}, {"loglevel", std::any()}, {"signal", std::string("forged")}},
         cSender::object(sender_obj));

    // The dispatcher's own entry wins over the one passed in, so a receiver can rely on it.
    EXPECT_EQ(kw_get<std::string>(seen, "signal"), s);
    EXPECT_EQ(kw_get<cSender>(seen, "sender"), cSender::object(sender_obj));
    EXPECT_EQ(kw_get<std::string>(seen, "msg"), "a C string");
    EXPECT_EQ(kw_get<bool>(seen, "beep"), false);
    EXPECT_EQ(kw_get<int>(seen, "loglevel"), std::nullopt);  // "no value"
    EXPECT_EQ(kw_get<int>(seen, "absent"), std::nullopt);
    // A missing or empty argument reads as no value, but one of another type throws, so a mix-up
    // of types is not mistaken for absence.
    EXPECT_THROW(kw_get<int>(seen, "beep"), std::invalid_argument);

    send(s);
    EXPECT_EQ(kw_get<cSender>(seen, "sender"), cSender::none());
    // Without arguments a receiver still gets two entries, signal and sender. The size also shows
    // that nothing of the earlier send is left.
    EXPECT_EQ(seen.size(), 2u);
}

TEST_F(Dispatcher, KnownSignalsStartWithTheProgramsNamesAndGrowOnce)
{
    const auto known = known_signals();
    for (const char* name : {"current_encounter_modified", "current_encounter_switched", "encounter_mod_db",
                             "pre_patient_selection", "post_patient_selection", "patient_locked", "patient_unlocked",
                             "import_document_from_file", "statustext", "display_widget", "plugin_loaded",
                             "application_closing", "request_user_attention", "clin_item_updated",
                             "register_pre_exit_callback", "Any"}) {
        EXPECT_NE(std::find(known.begin(), known.end(), name), known.end()) << name;
    }
    // A window subscribes to the typed events at start-up, before anything
    // sends them: each must be known by then.
    for (std::string_view name :
         {cPatientSelected::signal, cPatientChanging::signal, cRowsChanged::signal, cStatusText::signal,
          cApplicationClosing::signal, cPreExit::signal, cConnectionLost::signal, cEncounterSwitched::signal,
          cEncounterModified::signal, cPatientLocked::signal, cPatientUnlocked::signal,
          cImportDocumentFromFile::signal, cDisplayWidget::signal, cPluginLoaded::signal,
          cRequestUserAttention::signal, cClinItemUpdated::signal, cMaintenanceWarning::signal,
          cPatientReread::signal}) {
        EXPECT_TRUE(is_known_signal(std::string(name))) << name;
    }
    add_known_signal("gadget_mod_db");
    add_known_signal("gadget_mod_db");
    const auto after = known_signals();
    // Registering a name twice must leave a single entry in the list.
    EXPECT_EQ(std::count(after.begin(), after.end(), "gadget_mod_db"), 1);
    EXPECT_TRUE(is_known_signal("gadget_mod_db"));
}

TEST_F(Dispatcher, ConcurrentSendsAndConnectionsKeepTheRegistryWhole)
{
    const auto s = sig("s");
    std::atomic<int> calls{0};
    std::atomic<bool> stop{false};
    // Stays connected throughout and is the one receiver that must be left at the end.
    cConnection steady([&](const cKwargs&) { ++calls; }, {.signal = s});
    std::vector<std::thread> senders;
    for (int t = 0; t < 3; ++t) {
        senders.emplace_back([&] {
            while (!stop) send(s);
        });
    }
    // Each round adds receivers and takes them away while three threads are sending. The scoped
    // connection ends with the round. In odd rounds the probe is disconnected; in even ones it
    // just dies, so dead receivers have to be cleared away amid the sends.
    for (int i = 0; i < 2000; ++i) {
        auto p = std::make_shared<cProbe>(cProbe{journal, "p"});
        cConnection c([&](const cKwargs&) { ++calls; }, {.signal = s});
        connect(receiver(p, &cProbe::other), {.signal = s});
        if (i % 2) disconnect(receiver(p, &cProbe::other), {.signal = s});
    }
    stop = true;
    for (auto& t : senders) t.join();
    // Probes that died after the last send are still listed, and this removes them before the
    // count.
    sweep();
    EXPECT_EQ(receivers({.signal = s}).size(), 1u);
    EXPECT_GT(calls.load(), 0);
}

TEST_F(Dispatcher, ABurstOfSendsFromAWorkerCostsOneCallAfterAndArrivesInOrderOnTheGuiThread)
{
    cQueuedRunner gui;
    const auto s = sig("s");
    constexpr int n_sends = 50;
    // The worker is joined before this is first read, so an unexpected call in its thread would
    // show up without a race on the vector.
    std::vector<std::pair<int, std::thread::id>> shown;  // touched by the draining thread only
    std::atomic<int> direct_calls{0};
    cConnection on_gui([&](const cKwargs& kw) { shown.emplace_back(*kw_get<int>(kw, "n"), std::this_thread::get_id()); },
                       {.signal = s, .gui_thread = true});
    cConnection direct([&](const cKwargs&) { ++direct_calls; }, {.signal = s});

    std::thread worker([&] {
        for (int n = 0; n < n_sends; ++n) {
            // The queued receiver has not run, so it is not among the results.
            EXPECT_EQ(send(s, {{"n", n}}).size(), 1u);
        }
    });
    worker.join();
    EXPECT_EQ(direct_calls.load(), n_sends) << "the other receivers still run in the sender's thread";
    EXPECT_TRUE(shown.empty());
    // The first send of a burst asks for a task, and the later ones only add to the queue that
    // this task will empty. So 50 sends make 50 pending calls but one post.
    EXPECT_EQ(gui.posts(), 1);
    EXPECT_EQ(pending_gui_calls(), std::size_t{n_sends});

    // One task delivers all 50 calls, in the order in which they were sent.
    EXPECT_EQ(gui.run(), 1u);
    ASSERT_EQ(shown.size(), std::size_t{n_sends});
    for (int n = 0; n < n_sends; ++n) {
        EXPECT_EQ(shown[n].first, n);
        EXPECT_EQ(shown[n].second, std::this_thread::get_id());
    }
    EXPECT_EQ(pending_gui_calls(), 0u);

    // A send from the GUI thread itself is queued too, in a burst of its own.
    send(s, {{"n", n_sends}});
    EXPECT_EQ(shown.size(), std::size_t{n_sends}) << "called on the sender's stack";
    // The earlier drain ended the first burst, so the next send has to ask for a new task.
    EXPECT_EQ(gui.posts(), 2);
    gui.run();
    EXPECT_EQ(shown.back().first, n_sends);
}

TEST_F(Dispatcher, QueuedGuiCallsOfReceiversUndoneBeforeTheyRunAreDropped)
{
    cQueuedRunner gui;
    const auto s = sig("s");
    const cConnectOptions on_gui{.signal = s, .gui_thread = true};
    struct cView {
        cJournal& journal;
        std::shared_ptr<const void> alive = std::make_shared<char>();
        void on_signal(const cKwargs&) { journal.add("view"); }
    };

    // In the order of connection, which is the order of the queue.
    std::optional<cConnection> victim;
    cConnection cutter(
        [&](const cKwargs&) {
            journal.add("cutter");
            victim.reset();  // its call, later in the same drain, must not run
        },
        on_gui);
    // Connected after cutter, although declared before it so that cutter's lambda can refer to it.
    // Its call therefore stands behind cutter's in the queue.
    victim.emplace([this](const cKwargs&) { journal.add("victim"); }, on_gui);
    auto view = std::make_unique<cView>(cView{journal});
    connect(receiver(view.get(), &cView::on_signal, view->alive), on_gui);
    auto owned = std::make_shared<cProbe>(cProbe{journal, "owned"});
    connect(receiver(owned, &cProbe::on_signal), on_gui);
    auto plain = named(journal, "plain");
    connect(plain, on_gui);
    std::optional<cConnection> scoped;
    scoped.emplace([this](const cKwargs&) { journal.add("scoped"); }, on_gui);
    cConnection undone([this](const cKwargs&) { journal.add("undone"); }, on_gui);
    // Its exception must end only its own call: kept comes after it in the queue and still has to
    // run.
    cConnection thrower([](const cKwargs&) { throw std::runtime_error("boom"); }, on_gui);
    cConnection kept([this](const cKwargs&) { journal.add("kept"); }, on_gui);

    send(s);
    send(s);
    // Nine receivers and two sends make 18 calls. None is dropped yet, since the receivers go only
    // after this point.
    EXPECT_EQ(pending_gui_calls(), 18u);
    view.reset();  // the object goes without disconnecting: a call would touch freed memory
    owned.reset();
    // Works without gui_thread in the options: receiver, signal and sender are enough to find the
    // connection.
    disconnect(plain, {.signal = s});
    scoped.reset();
    undone.disconnect();

    ::testing::internal::CaptureStderr();
    EXPECT_EQ(gui.run(), 1u);
    const std::string err = ::testing::internal::GetCapturedStderr();
    // Each send leaves the same two traces. cutter removes victim in the first round, so victim's
    // calls fall away in both, and thrower runs but writes nothing to the journal.
    EXPECT_EQ(journal.take(), (std::vector<std::string>{"cutter", "kept", "cutter", "kept"}));
    EXPECT_NE(err.find("boom"), std::string::npos) << "a receiver that throws on the GUI thread is logged";
    // cutter, thrower and kept remain.
    EXPECT_EQ(receivers({.signal = s}).size(), 3u) << "the gone ones left the registry";
}

TEST_F(Dispatcher, AGuiTaskDroppedUnrunDoesNotStallLaterCalls)
{
    const auto s = sig("s");
    std::vector<int> shown;
    cConnection on_gui([&](const cKwargs& kw) { shown.push_back(*kw_get<int>(kw, "n")); },
                       {.signal = s, .gui_thread = true});
    // An event loop that has gone away throws its pending tasks away.
    qzGuiBroker::set_call_after([](std::function<void()>) {});
    send(s, {{"n", 1}});

    // Its constructor replaces the hook that throws tasks away, so it can be created only after
    // the first send has met that hook.
    cQueuedRunner gui;
    send(s, {{"n", 2}});
    // The first call is still in the queue, but its task is lost. The second send has to ask for a
    // new task instead of relying on the lost one.
    EXPECT_EQ(gui.posts(), 1);
    gui.run();
    // The new task also delivers the stranded call, and the order of sending is kept.
    EXPECT_EQ(shown, (std::vector<int>{1, 2}));
}

TEST_F(Dispatcher, GuiCallsSentFromSeveralThreadsAtOnceArriveOnceEachInEachSendersOrder)
{
    cQueuedRunner gui;
    const auto s = sig("s");
    constexpr int n_threads = 4, n_sends = 300;
    const auto gui_thread = std::this_thread::get_id();
    std::mutex m;
    // One list per sender. Calls of different senders may mix in any way, so order is checked only
    // within each list.
    std::vector<std::vector<int>> got(n_threads);
    int off_gui = 0;
    cConnection on_gui(
        [&](const cKwargs& kw) {
            // All calls should come on one thread, but if some do not, the lock keeps them from
            // corrupting the lists, and off_gui counts them.
            std::lock_guard lk(m);
            if (std::this_thread::get_id() != gui_thread) ++off_gui;
            got.at(*kw_get<int>(kw, "t")).push_back(*kw_get<int>(kw, "n"));
        },
        {.signal = s, .gui_thread = true});

    // Lowered by each sender after its last send, so the draining loop below goes on while any of
    // them may still add calls.
    std::atomic<int> running{n_threads};
    std::vector<std::thread> senders;
    for (int t = 0; t < n_threads; ++t) {
        // The thread number is captured by copy, because the loop changes its variable while the
        // thread is running.
        senders.emplace_back([&, t] {
            for (int n = 0; n < n_sends; ++n) send(s, {{"t", t}, {"n", n}});
            --running;
        });
    }
    while (running > 0) gui.run();  // drains while the senders still send
    for (auto& t : senders) t.join();
    // Picks up calls queued after the loop's last drain but before it saw the last sender finish.
    gui.run();

    EXPECT_EQ(pending_gui_calls(), 0u);
    EXPECT_EQ(off_gui, 0);
    std::vector<int> expected(n_sends);
    std::iota(expected.begin(), expected.end(), 0);
    // Equality with 0 to 299 rules out lost, repeated and reordered calls in one comparison.
    for (int t = 0; t < n_threads; ++t) EXPECT_EQ(got[t], expected) << "sender " << t;
}
