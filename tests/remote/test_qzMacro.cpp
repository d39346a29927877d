// The command set on its own: the attach and cookie state machine, the user
// answer, the patient lock depth and the GUI steps, with the GUI thread
// running (operations are called from another thread, as the listener does).

#include "qzMacro.hpp"

#include "qzGuiTest.hpp"
#include "qzTestFiles.hpp"

#include "qzCfg2.hpp"
#include "qzDispatcher.hpp"
#include "qzExceptions.hpp"
#include "qzGuiBroker.hpp"
#include "qzLog2.hpp"
#include "qzPersonPatient.hpp"
#include "qzPlugin.hpp"

#include <wx/frame.h>
#include <wx/msgdlg.h>

#include <gtest/gtest.h>

#include <future>
#include <set>

namespace {

using qzMacro::cMacroPrimitives;
using qzScriptingListener::cRpcValue;
using cArray = cRpcValue::cArray;
using namespace std::chrono_literals;

// Builds the [flag, value] array in which many operations answer: flag 0 with the reason for a
// refusal, flag 1 with a cookie or an outcome.
cRpcValue pair(int flag, cRpcValue second) { return cRpcValue(cArray{cRpcValue(flag), std::move(second)}); }

// Answers the forced-detach question without showing it.
class cQuestionAnswerer : public wxModalDialogHook {
public:
    // The hook sees every modal dialog from here until destruction, so an instance is kept only
    // for the scope in which a question may appear.
    explicit cQuestionAnswerer(int answer) : m_answer(answer) { Register(); }
    ~cQuestionAnswerer() override { Unregister(); }
    // One entry for each dialog that tried to open, so an empty list proves that nothing was
    // asked.
    std::vector<std::string> titles;

protected:
    int Enter(wxDialog* dialog) override
    {
        titles.push_back(std::string(dialog->GetTitle().utf8_str()));
        // Any value but wxID_NONE makes ShowModal() return it at once, without the dialog being
        // shown.
        return m_answer;
    }
    void Exit(wxDialog*) override {}

private:
    int m_answer;
};

class cMacroTest : public qzGuiTest::cGuiTest {
protected:
    void SetUp() override
    {
        qzGuiTest::cGuiTest::SetUp();
        if (IsSkipped()) return;
        // Steps for the GUI thread go through the wx event queue and so run only while a test
        // pumps events. A test that blocks without pumping would stall the operation it waits for.
        qzGuiBroker::set_call_after([](std::function<void()> fn) { wxTheApp->CallAfter(std::move(fn)); });
        macro = std::make_shared<cMacroPrimitives>("test-controller");
    }
    void TearDown() override
    {
        if (wxTheApp == nullptr) return;  // skipped in SetUp: there is no event loop to pump
        // Lets steps still queued run while the loader and the call-after hook are in place.
        qzGuiTest::pump_for(20);
        qzPerson::qzCurrentPatient holder;
        // The lock depth is shared by all qzCurrentPatient objects and outlives the fixture, so a
        // lock left behind would make the next test start with a locked patient.
        if (holder.locked()) holder.force_unlock();
        qzMacro::set_external_loader({});
        qzGuiBroker::set_call_after({});
    }
    // As the listener's thread calls it, while this (the GUI) thread runs
    // the event loop.
    cRpcValue remote(const std::string& name, std::vector<cRpcValue> args = {})
    {
        // name and args are copied into the task, as it runs on another thread. The call needs
        // that thread because an operation may wait for a GUI step, which this thread can only run
        // while it pumps.
        auto pending = std::async(std::launch::async, [this, name, args] { return macro->call(name, args); });
        EXPECT_TRUE(qzGuiTest::pump_until(
            [&] { return pending.wait_for(0s) == std::future_status::ready; }, 10000))
            << name << " did not answer";
        // Rethrows on the test's thread whatever the operation threw. After a pump time-out it
        // still blocks until the call returns.
        return pending.get();
    }
    // Returns the auth cookie that guarded operations take as their first argument. A failure is
    // recorded without ending the test, which then goes on with an empty cookie.
    std::string attach()
    {
        const auto answer = remote("attach", {cRpcValue("test-controller")});
        if (!answer.is_array() || answer.as_array().size() != 2 || answer.as_array()[0] != cRpcValue(1)) {
            ADD_FAILURE() << "attach failed";
            return {};
        }
        return answer.as_array()[1].as_text();
    }
    int lock_depth() { return qzPerson::qzCurrentPatient().state().lock_depth; }
    // Polls until the user's answer is there. Reading an answer also removes it, so the poll that
    // finds it must keep it: asking once more would give "still waiting" again. On a time-out the
    // last "still waiting" pair is returned.
    cRpcValue wait_for_user_answer()
    {
        cRpcValue answer;
        EXPECT_TRUE(qzGuiTest::pump_until([&] {
            answer = remote("get_user_answer");
            return answer != pair(0, "still waiting");
        }, 10000));
        return answer;
    }

    // Created anew in SetUp, so no attachment carries over between tests.
    // AGuiStepGivenUpChangesNothing swaps in one with a shorter time-out.
    std::shared_ptr<cMacroPrimitives> macro;
};

TEST(cMacroCookies, FreshRandomHexComparedWhole)
{
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const auto c = qzMacro::make_cookie();
        // 32 hex digits of 4 bits each.
        ASSERT_EQ(c.size(), 32u) << "128 bits";
        EXPECT_EQ(c.find_first_not_of("0123456789abcdef"), std::string::npos) << c;
        seen.insert(c);
    }
    EXPECT_EQ(seen.size(), 200u);
    const std::string current = qzMacro::make_cookie();
    std::string last_differs = current;
    // Picks a digit that is sure to differ from the present one: '0' becomes '1', anything else
    // becomes '0'. Together with the 31 and 33 character cases this catches a comparison that
    // stops early or checks only a prefix.
    last_differs.back() = last_differs.back() == '0' ? '1' : '0';
    struct cCase {
        std::string shown;
        bool matches;
    } cases[] = {{current, true}, {last_differs, false}, {current.substr(0, 31), false}, {current + "0", false},
                 {"", false}};
    for (const auto& c : cases) EXPECT_EQ(qzMacro::cookie_matches(c.shown, current), c.matches) << c.shown;
    EXPECT_FALSE(qzMacro::cookie_matches("", "")) << "no cookie never matches";
}

TEST(cMacroConstruction, NeedsAPersonality)
{
    // Caught by hand because EXPECT_THROW would check the type but not the message.
    try {
        cMacroPrimitives macro("");
        ADD_FAILURE() << "constructed without personality";
    } catch (const qzExceptions::ConstructorError& e) {
        EXPECT_STREQ(e.what(), "must specify personality");
    }
}

TEST(cMacroConstruction, OffersItsOperationsAndNoInternalOnes)
{
    cMacroPrimitives macro("x");
    const auto names = qzScriptingListener::servable_names(macro);
    EXPECT_EQ(names, macro.operation_names()) << "every operation is servable";
    // A deliberate tripwire: an operation that is added or removed must change this number too.
    EXPECT_EQ(names.size(), 14u);
    // An unknown or internal name throws, in contrast to a refused request, which is answered with
    // a value.
    EXPECT_THROW(macro.call("_force_detach_question", {}), std::invalid_argument);
}

TEST_F(cMacroTest, AttachAndDetach)
{
    EXPECT_EQ(remote("attach", {cRpcValue("wrong")}), pair(0, "attach to personality [wrong] rejected"));
    EXPECT_EQ(remote("attach"), pair(0, "attach to personality [] rejected"));
    // What was sent is named, also when it is no text (and so no personality).
    EXPECT_EQ(remote("attach", {cRpcValue(12345)}), pair(0, "attach to personality [12345] rejected"));
    EXPECT_EQ(remote("attach", {cRpcValue(true)}), pair(0, "attach to personality [True] rejected"));
    {
        // With nothing attached, detach takes any cookie and force_detach returns 1 without a
        // question. The pumping gives a wrongly queued dialog time to reach the hook.
        cQuestionAnswerer answerer(wxID_YES);
        EXPECT_EQ(remote("detach", {cRpcValue("anything")}), cRpcValue(1)) << "nothing attached";
        EXPECT_EQ(remote("force_detach"), cRpcValue(1));
        qzGuiTest::pump_for(100);
        EXPECT_TRUE(answerer.titles.empty()) << "nothing to ask while detached";
    }
    const auto first = attach();
    // A second attach is refused while a client is served, so the first client's cookie stays the
    // valid one.
    EXPECT_EQ(remote("attach", {cRpcValue("test-controller")}), pair(0, "attach rejected, already serving a client"))
        << "also with the right personality";
    // A well-formed cookie that was never handed out: the refusal depends on the value and not on
    // its shape.
    EXPECT_EQ(remote("detach", {cRpcValue(qzMacro::make_cookie())}), cRpcValue(0));
    EXPECT_TRUE(macro->attached());
    EXPECT_EQ(remote("detach", {cRpcValue(first)}), cRpcValue(1));
    EXPECT_FALSE(macro->attached());
    // Each attach hands out a new cookie, which is what makes an earlier client's cookie stale.
    const auto second = attach();
    EXPECT_NE(first, second);
}

// Runs the same calls in two states, detached and attached with an outdated cookie, and then
// checks that none of them left a trace.
TEST_F(cMacroTest, GuardedOperationsRefuseBeforeAttachAndWithAStaleCookie)
{
    const std::string not_attached = "request rejected, you are not attach()ed";
    struct cCase {
        std::string name;
        std::vector<cRpcValue> more_args;  // after the auth cookie
        // The refusal differs by state. For example, detach gives 1 while nothing is attached and
        // 0 for a wrong cookie, and the patient operations change their text from "not attached"
        // to "not authenticated".
        cRpcValue before_attach;
        cRpcValue wrong_cookie;
    };
    const std::vector<cCase> cases = {
        {"detach", {}, 1, 0},
        {"shutdown_quorel", {cRpcValue(true)}, 0, 0},
        {"raise_quorel", {}, 0, 0},
        {"assume_staff_identity", {cRpcValue("doc"), cRpcValue("secret")}, 0, 0},
        {"get_loaded_plugins", {}, 0, 0},
        {"raise_notebook_plugin", {cRpcValue("cNoSuchPlugin")}, 0, 0},
        {"load_patient_from_external_source", {}, pair(0, not_attached),
         pair(0, "rejected load_patient_from_external_source(), not authenticated")},
        {"lock_loaded_patient", {cRpcValue("x")}, pair(0, not_attached),
         pair(0, "rejected lock_load_patient(), not authenticated")},
        {"lock_into_patient", {cRpcValue("Weber")}, pair(0, not_attached),
         pair(0, "rejected lock_into_patient(), not authenticated")},
        {"unlock_patient", {cRpcValue("x")}, pair(0, not_attached), pair(0, "rejected unlock_patient, not authenticated")},
    };
    int loads = 0;
    // This loader would succeed at once, so a load that slipped past the guard would show up in
    // loads.
    qzMacro::set_external_loader([&](const std::function<void(bool)>& answer) {
        ++loads;
        answer(true);
    });
    auto args_with = [](const std::string& cookie, const std::vector<cRpcValue>& more) {
        // The auth cookie always goes first, followed by the operation's own arguments.
        std::vector<cRpcValue> args{cRpcValue(cookie)};
        args.insert(args.end(), more.begin(), more.end());
        return args;
    };
    for (const auto& c : cases) EXPECT_EQ(remote(c.name, args_with("", c.more_args)), c.before_attach) << c.name;

    // A cookie that was valid once is a harder case than an invented one: it must stop working at
    // the detach and stay useless after the next attach.
    const auto stale = attach();
    ASSERT_EQ(remote("detach", {cRpcValue(stale)}), cRpcValue(1));
    attach();
    for (const auto& c : cases) EXPECT_EQ(remote(c.name, args_with(stale, c.more_args)), c.wrong_cookie) << c.name;
    EXPECT_TRUE(macro->attached()) << "a stale detach detaches nothing";
    // A guarded operation could refuse and still have queued its GUI step, so events are pumped
    // before the counters are read.
    qzGuiTest::pump_for(100);
    EXPECT_EQ(loads, 0);
    EXPECT_EQ(lock_depth(), 0);
}

TEST_F(cMacroTest, ForcedDetachAsksTheUserAndTheAnswerIsHandedOutOnce)
{
    struct cCase {
        int button;
        int answer;
        bool still_attached;
        // Each round starts with two locks. Yes detaches and releases one, 2 to 1; No keeps the
        // client attached and the depth at 2.
        int lock_depth_after;
    } cases[] = {{wxID_YES, 1, false, 1}, {wxID_NO, 0, true, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        qzPerson::qzCurrentPatient holder;
        // Brings the depth back to 0, since the first round ends with one level still held.
        holder.force_unlock();
        holder.set_locked(true);
        holder.set_locked(true);
        // The Yes round ends detached, so the No round has to attach again.
        if (!macro->attached()) attach();
        EXPECT_EQ(remote("get_user_answer"), pair(0, "still waiting"));
        cQuestionAnswerer answerer(c.button);
        // The 1 says only that the question was queued. What the user chose comes later through
        // get_user_answer, which takes no cookie.
        EXPECT_EQ(remote("force_detach"), cRpcValue(1));
        EXPECT_EQ(wait_for_user_answer(), pair(1, c.answer));
        EXPECT_EQ(remote("get_user_answer"), pair(0, "still waiting")) << "handed out once";
        EXPECT_EQ(answerer.titles, std::vector<std::string>{"forced detach attempt"});
        EXPECT_EQ(macro->attached(), c.still_attached);
        EXPECT_EQ(lock_depth(), c.lock_depth_after) << "a forced detach releases one level";
    }
}

// The question is modal: calls that come while it is open are refused, not
// stacked on top of it; once it is answered the next call asks again.
TEST_F(cMacroTest, ForcedDetachAsksOneQuestionAtATime)
{
    attach();
    // Calls force_detach from inside the open question. Enter() runs on the GUI thread in the
    // place where the dialog would block, so this is the moment at which a second request could
    // stack another dialog.
    class cAnswererThatIsCalledMeanwhile : public wxModalDialogHook {
    public:
        explicit cAnswererThatIsCalledMeanwhile(cMacroPrimitives& macro) : m_macro(macro) { Register(); }
        ~cAnswererThatIsCalledMeanwhile() override { Unregister(); }
        int questions = 0;
        // The return values of the calls made during the question: 0 for refused, where a queued
        // question gives 1.
        std::vector<int> calls_while_open;

    protected:
        int Enter(wxDialog*) override
        {
            // Only the first question calls back. Without this condition a stacked or later
            // question would start the same calls again.
            if (++questions == 1) {
                // force_detach only queues: the GUI thread may call it too.
                for (int i = 0; i < 2; ++i) calls_while_open.push_back(m_macro.call("force_detach", {}).as_int());
                qzGuiTest::pump_for(200);  // a stacked question would open now
            }
            // No keeps the client attached, so the second half of the test can ask again without a
            // new attach.
            return wxID_NO;
        }
        void Exit(wxDialog*) override {}

    private:
        cMacroPrimitives& m_macro;
    } answerer(*macro);

    EXPECT_EQ(remote("force_detach"), cRpcValue(1));
    EXPECT_EQ(wait_for_user_answer(), pair(1, 0));
    EXPECT_EQ(answerer.questions, 1);
    EXPECT_EQ(answerer.calls_while_open, (std::vector<int>{0, 0})) << "refused while the question is open";
    // A request that was refused but still queued would open its question now.
    qzGuiTest::pump_for(100);
    EXPECT_EQ(answerer.questions, 1) << "nothing was queued behind it";

    // The refusal must end with the question. A busy mark that was never cleared would make this
    // return 0.
    EXPECT_EQ(remote("force_detach"), cRpcValue(1));
    EXPECT_EQ(wait_for_user_answer(), pair(1, 0));
    EXPECT_EQ(answerer.questions, 2);
    EXPECT_TRUE(macro->attached());
}

// Follows the whole path of a controller: load, poll for the user's answer, lock with the load's
// cookie, then unlock. The lock depth is checked after each step, as a refused call must not move
// it.
TEST_F(cMacroTest, LoadFromExternalSourceThenNestedLocks)
{
    int loads = 0;
    qzMacro::set_external_loader([&](const std::function<void(bool)>& answer) {
        ++loads;
        answer(true);
    });
    const auto auth = cRpcValue(attach());
    const auto load = remote("load_patient_from_external_source", {auth});
    ASSERT_TRUE(load.is_array());
    ASSERT_EQ(load.as_array()[0], cRpcValue(1));
    // The load returns this cookie before the search has ended. Whether a patient was found is
    // reported separately, by get_user_answer.
    const auto after_load = load.as_array()[1];
    EXPECT_EQ(wait_for_user_answer(), pair(1, 1));
    EXPECT_EQ(loads, 1);

    EXPECT_EQ(remote("lock_loaded_patient", {auth, cRpcValue(qzMacro::make_cookie())}),
              pair(0, "patient lock-after-load request rejected, wrong cookie provided"));
    EXPECT_EQ(lock_depth(), 0);
    // Both locks use the same load cookie and each returns its own unlock cookie, taking the depth
    // from 0 to 2.
    const auto first = remote("lock_loaded_patient", {auth, after_load});
    const auto second = remote("lock_loaded_patient", {auth, after_load});  // valid until the next load
    ASSERT_EQ(first.as_array()[0], cRpcValue(1));
    ASSERT_EQ(second.as_array()[0], cRpcValue(1));
    EXPECT_NE(first.as_array()[1], second.as_array()[1]);
    EXPECT_EQ(lock_depth(), 2);

    // Refused before the loader runs, so the patient cannot change under a controller that holds a
    // lock.
    EXPECT_EQ(remote("load_patient_from_external_source", {auth}), pair(0, "current patient is locked"));
    qzGuiTest::pump_for(100);
    EXPECT_EQ(loads, 1) << "no search while locked";

    const cRpcValue wrong = pair(0, "patient unlock request rejected, wrong cookie provided");
    // Only the newest unlock cookie counts, and it stays valid for every level: the first is
    // refused at depth 2, the second is accepted twice, 2 to 1 and 1 to 0.
    EXPECT_EQ(remote("unlock_patient", {auth, first.as_array()[1]}), wrong) << "replaced by the second lock";
    EXPECT_EQ(lock_depth(), 2);
    EXPECT_EQ(remote("unlock_patient", {auth, second.as_array()[1]}), pair(1, ""));
    EXPECT_EQ(lock_depth(), 1);
    EXPECT_EQ(remote("unlock_patient", {auth, second.as_array()[1]}), pair(1, ""));
    EXPECT_EQ(lock_depth(), 0);
    // At depth 0 the cookie no longer matters, and the depth does not go below 0.
    EXPECT_EQ(remote("unlock_patient", {auth, cRpcValue("whatever")}), pair(1, "")) << "nothing locked";
    EXPECT_EQ(lock_depth(), 0);

    // A new load replaces the lock-after-load cookie; without a source the
    // user step finds nobody.
    qzMacro::set_external_loader({});
    const auto again = remote("load_patient_from_external_source", {auth});
    ASSERT_EQ(again.as_array()[0], cRpcValue(1));
    // The load itself still succeeds and hands out a new cookie; only the user's answer tells that
    // nobody was found.
    EXPECT_EQ(wait_for_user_answer(), pair(1, 0));
    EXPECT_EQ(remote("lock_loaded_patient", {auth, after_load}),
              pair(0, "patient lock-after-load request rejected, wrong cookie provided"));
}

// The loader activates as a task: its answer may follow the load's return,
// and one it drops (a newer activation superseded its own) is a "nobody".
TEST_F(cMacroTest, ALoadAnswersWhenItsActivationHasEndedAndADroppedAnswerFindsNobody)
{
    std::function<void(bool)> later;
    // Keeps the answer callback beyond the loader's return, so the test decides when the
    // activation ends, or whether it answers at all.
    qzMacro::set_external_loader([&](std::function<void(bool)> answer) { later = std::move(answer); });
    const auto auth = cRpcValue(attach());
    ASSERT_EQ(remote("load_patient_from_external_source", {auth}).as_array()[0], cRpcValue(1));
    ASSERT_TRUE(qzGuiTest::pump_until([&] { return static_cast<bool>(later); }));
    EXPECT_EQ(remote("get_user_answer"), pair(0, "still waiting")) << "the activation has not answered yet";
    later(true);
    EXPECT_EQ(wait_for_user_answer(), pair(1, 1));

    // Cleared so that the next wait sees the second load's callback and not the one already used.
    later = nullptr;
    ASSERT_EQ(remote("load_patient_from_external_source", {auth}).as_array()[0], cRpcValue(1));
    ASSERT_TRUE(qzGuiTest::pump_until([&] { return static_cast<bool>(later); }));
    // Letting go of the callback uncalled counts as an answer of 0. Otherwise the controller would
    // poll for ever after a superseded activation.
    later = nullptr;  // dropped unsent
    EXPECT_EQ(wait_for_user_answer(), pair(1, 0));
}

TEST_F(cMacroTest, LoadedPluginsAndRaisingOne)
{
    auto parts = std::make_shared<qzMainWindowParts::cMainWindowParts>();
    // The plugins need no widgets here: listing uses their names, and raising sends a signal that
    // the test receives itself.
    parts->plugins = {{"cNotesPlugin", nullptr}, {"cVaccinationsPlugin", nullptr}};
    qzMacro::set_main_window_parts(parts);
    std::vector<std::string> raised;
    // Declared after raised, which its callback writes to, so the connection ends before the
    // vector does.
    qzDispatcher::cConnection receiver(
        [&](const qzDispatcher::cKwargs& kw) { raised.push_back(*qzDispatcher::kw_get<std::string>(kw, "name")); },
        {.signal = "display_widget"});

    const auto auth = cRpcValue(attach());
    auto plugins = remote("get_loaded_plugins", {auth});
    ASSERT_TRUE(plugins.is_array());
    // Compared as a set, so the order in which plugins are listed is not part of the contract.
    std::set<std::string> names;
    for (const auto& v : plugins.as_array()) names.insert(v.as_text());
    EXPECT_EQ(names, (std::set<std::string>{"cNotesPlugin", "cVaccinationsPlugin"}));

    EXPECT_EQ(remote("raise_notebook_plugin", {auth, cRpcValue("cNotesPlugin")}), cRpcValue(1));
    // The name is not checked against the loaded plugins: the signal goes out for an unknown one
    // too, as raised shows below, and the answer says nothing about whether a page came up.
    EXPECT_EQ(remote("raise_notebook_plugin", {auth, cRpcValue("cNoSuchPlugin")}), cRpcValue(1)) << "1 in any case";
    EXPECT_TRUE(qzGuiTest::pump_until([&] { return raised.size() == 2; }));
    EXPECT_EQ(raised, (std::vector<std::string>{"cNotesPlugin", "cNoSuchPlugin"}));
    // Called directly, as the missing argument is an exception and not an answer.
    EXPECT_THROW(macro->call("raise_notebook_plugin", {auth}), std::invalid_argument) << "no plugin name";

    // TearDown does not reset the parts, so the test does it; otherwise later tests would see
    // these two plugins.
    qzMacro::set_main_window_parts({});
}

TEST_F(cMacroTest, ShutdownClosesTheMainWindowNormallyOrAtOnce)
{
    struct cCase {
        bool forced;
        // A normal shutdown sends the window one close event, so its handlers can clean up. A
        // forced one destroys it without any.
        int close_events;
    } cases[] = {{false, 1}, {true, 0}};
    const auto auth = cRpcValue(attach());
    // The application's top window is replaced in each round and destroyed with it, so the earlier
    // one has to be put back at the end.
    wxWindow* saved_top = wxTheApp->GetTopWindow();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.forced);
        auto* top = new wxFrame(nullptr, wxID_ANY, "main");
        int closes = 0;
        // Binding replaces the frame's default close handling, so the handler must destroy the
        // window itself or the wait below would run out.
        top->Bind(wxEVT_CLOSE_WINDOW, [&](wxCloseEvent& e) {
            ++closes;
            EXPECT_FALSE(e.CanVeto()) << "the close cannot be vetoed";
            top->Destroy();
        });
        wxTheApp->SetTopWindow(top);
        // Becomes null when the window is deleted. A frame is deleted some time after Destroy(),
        // from the event loop, hence the pumping.
        wxWeakRef<wxWindow> alive(top);
        EXPECT_EQ(remote("shutdown_quorel", {auth, cRpcValue(c.forced)}), cRpcValue(1));
        EXPECT_TRUE(qzGuiTest::pump_until([&] { return !alive; }, 5000));
        EXPECT_EQ(closes, c.close_events);
    }
    wxTheApp->SetTopWindow(saved_top);
}

// Both answer with a fixed text and do nothing: switching the logged-in
// user from outside would let a controller act as another member of staff.
TEST_F(cMacroTest, RaiseAndStaffIdentityAnswerThatTheyAreNotImplemented)
{
    qzTestFiles::cTempDir dir("qz-macro");
    // The log goes to a file of its own, so that the search at the end covers what these calls
    // wrote.
    qzLog2::open_file(dir.path() / "macro.log");
    const auto auth = cRpcValue(attach());
    const std::string credentials = "Pa55-w0rd-of-dr-weber";
    struct cCase {
        std::string name;
        std::vector<cRpcValue> args;
        cRpcValue answer;
    };
    // The answer must not depend on the arguments. Missing ones and a struct in place of text are
    // tried too, because credentials nested in an unexpected type could otherwise reach the log
    // through a message about bad arguments.
    const std::vector<cCase> cases = {
        {"raise_quorel", {auth}, cRpcValue("cMacroPrimitives.raise_quorel() not implemented")},
        {"assume_staff_identity", {auth, cRpcValue("weber"), cRpcValue(credentials)},
         cRpcValue("cMacroPrimitives.assume_staff_identity() not implemented")},
        {"assume_staff_identity", {auth}, cRpcValue("cMacroPrimitives.assume_staff_identity() not implemented")},
        {"assume_staff_identity", {auth, cRpcValue(1), cRpcValue::structure({{"password", cRpcValue(credentials)}})},
         cRpcValue("cMacroPrimitives.assume_staff_identity() not implemented")},
    };
    for (const auto& c : cases) EXPECT_EQ(remote(c.name, c.args), c.answer) << c.name;
    EXPECT_TRUE(macro->attached());
    // Lines still buffered would be missing from the file, and the check would pass without having
    // seen them.
    qzLog2::flush();
    EXPECT_EQ(qzTestFiles::slurp(dir.path() / "macro.log").find(credentials), std::string::npos)
        << "the credentials were logged";
}

// A GUI that does not answer: the caller gets a fault, and the step, when
// the GUI thread finally runs it, changes nothing.
TEST_F(cMacroTest, AGuiStepGivenUpChangesNothing)
{
    // 300 ms keeps the provoked time-out short, while the steps before it, which run with the
    // event loop pumped, have time enough.
    macro = std::make_shared<cMacroPrimitives>("test-controller", qzMacro::cMacroOptions{.gui_timeout = 300ms});
    int loads = 0;
    qzMacro::set_external_loader([&](const std::function<void(bool)>& answer) {
        ++loads;
        answer(true);
    });
    const auto auth = cRpcValue(attach());
    const auto load = remote("load_patient_from_external_source", {auth});
    ASSERT_EQ(load.as_array()[0], cRpcValue(1));
    // Waits until the load has ended, so that the lock request below is the step that times out.
    wait_for_user_answer();

    qzGuiBroker::set_call_after({});  // tasks wait, unrun
    auto pending = std::async(std::launch::async, [&] { return macro->call("lock_loaded_patient", {auth, load.as_array()[1]}); });
    // get() blocks this thread without pumping and no hook forwards the step, so nothing can run
    // it and the call gives up after its time-out.
    EXPECT_THROW(pending.get(), std::runtime_error);
    // Runs the step after its caller has gone. At least one must be found, or the depth check
    // below would prove nothing.
    EXPECT_GE(qzGuiBroker::run_pending_calls(), 1u);
    EXPECT_EQ(lock_depth(), 0) << "no lock whose cookie nobody holds";

    // The end of remote control ends a wait at once, long before its time-out.
    cMacroPrimitives patient_macro("other");
    // Attached by a direct call on this thread, while GUI steps are not being run: attaching does
    // not wait for one.
    const auto other = patient_macro.attach("other").as_array()[1];
    auto waiting = std::async(std::launch::async, [&] { return patient_macro.call("get_loaded_plugins", {other}); });
    // Gives the other thread time to enter its wait, so that stop_waiting() ends a wait in
    // progress.
    std::this_thread::sleep_for(50ms);
    patient_macro.stop_waiting();
    // The bound tells an ended wait from one that ran to its time-out. The call then throws, as it
    // does after a time-out.
    EXPECT_EQ(waiting.wait_for(2s), std::future_status::ready);
    EXPECT_THROW(waiting.get(), std::runtime_error);
    // Empties the queue, so that the abandoned step is not left for a later test.
    qzGuiBroker::run_pending_calls();
}

}  // namespace
