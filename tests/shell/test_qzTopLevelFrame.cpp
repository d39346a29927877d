// The main window's title, status texts, size, encounter check and notice
// receivers.

#include "qzShellTestSupport.hpp"

#include "qzTestGermanLocale.hpp"
#include "test_qzDateTimeClock.hpp"
#include "test_qzPG2Support.hpp"

#include "qzBackendListener.hpp"
#include "qzDispatcher.hpp"
#include "qzGuiBroker.hpp"
#include "qzDispatcherEvents.hpp"
#include "qzTopLevelFrame.hpp"

#include <wx/menu.h>
#include <wx/statusbr.h>

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

namespace {

using namespace qzTopLevelFrame;
using namespace std::chrono;

// Tests the main window from the inside out. Functions that only build texts and sizes are called
// with fixed values, then the encounter check runs against a fake that records calls, and last a
// real window is driven by dispatcher signals. Work that crosses threads arrives through the event
// loop, so those tests act, pump until the effect shows and then compare. The window's seams and
// the GUI call-after runner are shared by the whole process: seams must be set before a window is
// constructed and put back afterwards.
TEST(cFrameTitle, PatientProviderAndWorkplace)
{
    const cTitleProvider dr{.title = "Dr.", .firstnames = "Johanna", .lastnames = "Lind", .short_alias = "JoLi",
                            .db_user = "qz-demo"};
    // The initial has to be cut by character, not by byte: "Ä" takes two bytes in UTF-8, and half
    // of it would break the title.
    const cTitleProvider plain{.title = std::nullopt, .firstnames = "Ägidius", .lastnames = "Bär", .short_alias = "",
                               .db_user = ""};
    const cTitlePatient pat{.title = "Prof. Dr.", .firstnames = "Anna", .lastnames = "Weber",
                            .dob = year{1980} / May / 1, .pk_identity = 42};
    // Without remote control the other two arguments leave no trace: neither "ignored" nor "1"
    // appears in the expected titles.
    const std::string normal = make_title_template(false, "ignored", "1");
    struct cCase {
        const char* name;
        std::string tmpl;
        std::optional<cTitlePatient> patient;
        cTitleProvider provider;
        std::string expected;
    } cases[] = {
        {"no patient", normal, std::nullopt, dr, "QZd: no patient [Dr. J.Lind@Praxis]"},
        {"provider without title starts with the initial", normal, std::nullopt, plain,
         "QZd: no patient [Ä.Bär@Praxis]"},
        {"patient: title cut to four characters, date of birth, key", normal, pat, dr,
         "QZd: Prof Anna Weber (" + qzShellTest::locale_date(1980, 5, 1) + ") #42 [Dr. J.Lind@Praxis]"},
        {"remote control with the default personality and port", make_title_template(true, "quorel-client", "9999"),
         std::nullopt, dr, "QZdS: no patient [Dr. J.Lind@Praxis] (quorel-client:9999)"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_title(c.tmpl, c.patient, c.provider, "Praxis"), c.expected) << c.name;
    EXPECT_EQ(login_notice(dr), "You are logged in as Dr. J.Lind (JoLi). DB account <qz-demo>.");
}

TEST(cFrameStatus, TextsAndSizes)
{
    std::tm tm{};
    // Years count from 1900 and months from 0, so this is 2 January 2026, 09:05 local time. The -1
    // lets mktime() work out summer time, which keeps the expected "09:05" right in whatever zone
    // the test runs.
    tm.tm_year = 126, tm.tm_mon = 0, tm.tm_mday = 2, tm.tm_hour = 9, tm.tm_min = 5, tm.tm_isdst = -1;
    auto at = system_clock::from_time_t(std::mktime(&tm));
    EXPECT_EQ(status_text(std::string("Saved."), at), "09:05 Saved.");
    EXPECT_EQ(status_text(std::nullopt, at), "09:05 programmer forgot to specify status message");

    // Each side is held between 100 and the display's: 3000 x 2000 ends at 1280 x 1024, 50 x 50 at
    // 100 x 100, and sizes in between pass unchanged.
    const wxSize display(1280, 1024);
    EXPECT_EQ(clamp_client_size(3000, 2000, display), wxSize(1280, 1024));
    EXPECT_EQ(clamp_client_size(50, 50, display), wxSize(100, 100));
    EXPECT_EQ(clamp_client_size(800, 600, display), wxSize(800, 600));
}

// A German workstation reads the title's date of birth and the clock in
// German; the status time is the same everywhere.
TEST(cFrameTexts, UnderAGermanLocaleTitleAndClockAreGerman)
{
    qzTestGermanLocale::cGuard german;
    if (!german.active()) GTEST_SKIP() << qzTestGermanLocale::skip_reason;
    // The zone is fixed along with the time, as the expected clock text names it: in December
    // Berlin is on CET.
    qzDateTimeTest::cZoneAndClock here("Europe/Berlin", 2026, 12, 17, 15, 7, 42);
    const cTitleProvider dr{.title = "Dr.", .firstnames = "Johanna", .lastnames = "Lind", .short_alias = "JoLi",
                            .db_user = "qz-demo"};
    const cTitlePatient pat{.title = std::nullopt, .firstnames = "Anna", .lastnames = "Weber",
                            .dob = year{1980} / December / 17, .pk_identity = 42};
    // The two blanks after the colon are meant: a missing title leaves its place empty, but the
    // blank behind it stays.
    EXPECT_EQ(format_title(make_title_template(false, "", ""), pat, dr, "Praxis"),
              "QZd:  Anna Weber (17.12.1980) #42 [Dr. J.Lind@Praxis]");
    const auto at = system_clock::time_point(qzDateTimeTest::instant("Europe/Berlin", 2026, 12, 17, 15, 7, 42));
    // 17 December 2026 is a Thursday, hence "Do" for Donnerstag.
    EXPECT_EQ(clock_text(at), "Do 17 Dez 2026 15:07:42 CET");
    // The seconds are dropped, not rounded: 15:07:42 stays 15:07.
    EXPECT_EQ(status_text(std::string("Saved."), at), "15:07 Saved.");
}

// ---------------------------------------------------------------- encounter check

struct cFakeEncounter : cEncounterCheckSubject {
    // Must be filled in before the check starts, as facts_reader() copies it.
    cEncounterFacts facts;
    bool fail = false;
    // The calls in the order they came, so a case also pins the sequence, such as the type being
    // set before the save.
    std::vector<std::string> calls;
    // The reader runs on a worker: it holds a copy of the facts only.
    std::thread::id read_on;

    std::function<cEncounterFacts()> facts_reader() override
    {
        // The facts and the fail flag are copied, but read_on is written through a reference, so
        // the fake must outlive the read. The encounter test keeps its shared pointer until the
        // answer is in.
        return [f = facts, fail = fail, &read_on = read_on] {
            // Noted before the possible throw, so the failing case records its thread too.
            read_on = std::this_thread::get_id();
            if (fail) throw std::runtime_error("database gone");
            return f;
        };
    }
    void set_assessment(const std::string& a) override { calls.push_back("assessment=" + a); }
    void affirm_now() override { calls.push_back("affirm"); }
    void set_type(std::int64_t pk) override { calls.push_back("type=" + std::to_string(pk)); }
    void save(std::function<void()> done) override
    {
        // The save is noted first and then reported as finished on the spot, so a case that saves
        // needs no further waiting on the fake's side.
        calls.push_back("save");
        done();
    }
    void edit(wxWindow*) override { calls.push_back("editor"); }
};

// The check's read runs as a task, whose answer comes through the toolkit's queue.
class cEncounterCheck : public qzShellTest::cScratchShellFixture {};

// Each case feeds one set of facts to the check and compares the calls it makes. The answer is
// true in every case, after an error as well: the check may complete the encounter or open the
// editor, but it does not stop the change of patient.
TEST_F(cEncounterCheck, CompletesTheEncounterAndNeverVetoes)
{
    struct cCase {
        const char* name;
        cEncounterFacts facts;
        bool fail;
        std::vector<std::string> calls;
    };
    // An assessment of blanks counts as none: "  " is replaced by "only documents added". Episode
    // descriptions each get "; " behind them, the last one too, which gives "cough; back pain; ".
    // Encounters with documents only are saved directly, while those with notes that need
    // completing go to the editor without a save call.
    const std::vector<cCase> cases{
        {"empty encounter", {}, false, {}},
        {"the user's setting says no", {.wanted = false, .narrative = true}, false, {}},
        {"documents only, no assessment",
         {.documents = true, .assessment = "  ", .chart_review_type = 4},
         false,
         {"assessment=only documents added", "type=4", "save"}},
        {"documents only, no chart review type: type kept",
         {.documents = true},
         false,
         {"assessment=only documents added", "save"}},
        {"notes with assessment and duration: nothing", {.narrative = true, .assessment = "cough"}, false, {}},
        {"notes, zero duration: ended now, editor",
         {.narrative = true, .assessment = "cough", .zero_duration = true},
         false,
         {"affirm", "editor"}},
        {"notes without assessment: episodes preset, editor",
         {.narrative = true, .episode_descriptions = {"cough", "back pain"}},
         false,
         {"assessment=cough; back pain; ", "editor"}},
        {"notes without assessment and episodes: editor", {.narrative = true}, false, {"editor"}},
        {"an error allows the change", {.narrative = true}, true, {}},
    };
    wxFrame parent(nullptr, wxID_ANY, "parent");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto enc = std::make_shared<cFakeEncounter>();
        enc->facts = c.facts;
        enc->fail = c.fail;
        // A list instead of a single flag, so that a second answer arriving with the first would
        // fail the comparison.
        std::vector<bool> answers;
        check_encounter(enc, &parent, [&](bool ok) { answers.push_back(ok); });
        // Nothing has pumped the event loop yet, so an answer here would mean that the callback
        // ran inside check_encounter() itself.
        EXPECT_TRUE(answers.empty()) << "the facts are read on a worker first";
        ASSERT_TRUE(qzGuiTest::pump_until([&] { return !answers.empty(); }));
        EXPECT_EQ(answers, std::vector<bool>{true});
        EXPECT_NE(enc->read_on, std::this_thread::get_id());
        EXPECT_EQ(enc->calls, c.calls);
    }

    // The window gone while the facts were read: no editor, the change goes on.
    auto enc = std::make_shared<cFakeEncounter>();
    // The same facts opened the editor above, so an empty call list here is due to the missing
    // window.
    enc->facts = {.narrative = true};
    auto* gone = new wxFrame(nullptr, wxID_ANY, "gone");
    std::vector<bool> answers;
    check_encounter(enc, gone, [&](bool ok) { answers.push_back(ok); });
    // Deleted directly because Destroy() would only queue the deletion, and the window would still
    // exist when the loop starts to run.
    delete gone;
    ASSERT_TRUE(qzGuiTest::pump_until([&] { return !answers.empty(); }));
    EXPECT_EQ(answers, std::vector<bool>{true});
    EXPECT_TRUE(enc->calls.empty());
}

// ---------------------------------------------------------------- receivers

class cFrameReceivers : public qzShellTest::cScratchShellFixture {
protected:
    void SetUp() override
    {
        cScratchShellFixture::SetUp();
        // A skip in the base's SetUp() only returns from that function, so without this check a
        // window would be created for a skipped test.
        if (IsSkipped()) return;
        frame = new qzTopLevelFrame::qzTopLevelFrame(nullptr, wxID_ANY, "Quorel client", wxSize(640, 440));
        frame->Show();
    }
    // Pane 0 holds the status text, pane 1 the clock.
    std::string field(int n) { return qzGuiHelpers::from_wx(frame->GetStatusBar()->GetStatusText(n)); }
    // Status texts start with the current time, which a test can't predict, so only the end is
    // compared. The size is checked first because the subtraction is unsigned and would wrap for a
    // text shorter than the tail.
    bool ends_with(const std::string& s, const std::string& tail)
    {
        return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
    }

    // A plain pointer that dangles once the window has closed. A test that lets it close must
    // assign a new window before it calls field() again, as the maintenance test does.
    qzTopLevelFrame::qzTopLevelFrame* frame = nullptr;
};

TEST_F(cFrameReceivers, StatusTextsFromSignalAndBusFromAnyThread)
{
    qzDispatcher::send("statustext", {{"beep", false}});
    EXPECT_TRUE(qzGuiTest::pump_until([&] { return ends_with(field(0), " programmer forgot to specify status message"); }))
        << field(0);
    // The GUI thread is blocked in join() meanwhile, so send() has to return without waiting for
    // it. The text appears only when the loop runs afterwards.
    std::thread([] { qzDispatcher::send("statustext", {{"msg", std::string("from a worker")}, {"beep", false}}); })
        .join();
    EXPECT_TRUE(qzGuiTest::pump_until([&] { return ends_with(field(0), " from a worker"); })) << field(0);
    qzDispatcher::send_statustext("Cannot interpret input as timestamp.");
    EXPECT_TRUE(qzGuiTest::pump_until([&] { return ends_with(field(0), " Cannot interpret input as timestamp."); }))
        << field(0);
    // Comparing lengths shows that the prefix is five characters and a blank, whatever the time
    // is.
    EXPECT_EQ(field(0).size(), std::string("00:00 Cannot interpret input as timestamp.").size()) << "time prefix";
}

// The window's clock shows the locale's date and time: German on a German
// workstation.
TEST_F(cFrameReceivers, TheClockFollowsTheLocale)
{
    // The window was already created in SetUp(), so the clock has to pick up the locale while it
    // runs, not once at construction.
    qzTestGermanLocale::cGuard german;
    if (!german.active()) GTEST_SKIP() << qzTestGermanLocale::skip_reason;
    const std::regex german_clock(R"((Mo|Di|Mi|Do|Fr|Sa|So) \d\d (Jan|Feb|)" "M\u00e4r"
                                  R"(|Apr|Mai|Jun|Jul|Aug|Sep|Okt|Nov|Dez) \d{4} \d\d:\d\d:\d\d .*)");
    EXPECT_TRUE(qzGuiTest::pump_until([&] { return std::regex_match(field(1), german_clock); }, 3000)) << field(1);
}

TEST_F(cFrameReceivers, EachStatusTextIsQueuedOnceAndABurstCostsOneCallAfter)
{
    // Lets the calls queued by opening the window run out first, as they would spoil the exact
    // counts below.
    qzGuiTest::pump_for(50);
    // Static: the runner may outlive a failed test.
    static std::atomic<int> posts{0};
    // A static keeps its value when the test is repeated in the same process, so it starts over
    // here.
    posts = 0;
    // Counts each post and still passes it on, so that the deliveries really run. The counter is
    // atomic because the runner is called on the sending thread.
    qzGuiBroker::set_call_after([](std::function<void()> fn) {
        ++posts;
        wxTheApp->CallAfter(std::move(fn));
    });
    // The loop does not run until the thread has been joined, so nothing is delivered in between:
    // 20 signals and 1 bus text leave 21 deliveries waiting behind a single post.
    std::thread([] {
        for (int i = 1; i <= 20; ++i)
            qzDispatcher::send("statustext", {{"msg", "notice " + std::to_string(i)}, {"beep", false}});
        qzDispatcher::send_statustext("last notice");
    }).join();
    EXPECT_EQ(qzDispatcher::pending_gui_calls(), 21u) << "one delivery per send, whichever way it was sent";
    EXPECT_EQ(posts.load(), 1);
    EXPECT_TRUE(qzGuiTest::pump_until([&] { return ends_with(field(0), " last notice"); })) << field(0);
    EXPECT_EQ(qzDispatcher::pending_gui_calls(), 0u);
}

TEST_F(cFrameReceivers, PreExitCallbacksThroughTheBusAreRefusedAndPluginItems)
{
    // Views subscribe to cPreExit; a callback handed through the bus would
    // never run, so the window refuses it (logged by the dispatcher).
    EXPECT_TRUE(qzDispatcher::send("register_pre_exit_callback", {{"callback", std::function<void()>([] {})}}).empty());

    auto* bar = new wxMenuBar;
    // The receiver adds its item to this menu, so it must be in place before the signal is sent.
    // The bar takes ownership of the menu and the window that of the bar.
    frame->menu_plugins = new wxMenu;
    bar->Append(frame->menu_plugins, "&Go to plugin ...");
    frame->SetMenuBar(bar);
    std::vector<std::string> raised;
    qzDispatcher::cConnection on_display(
        [&](const qzDispatcher::cKwargs& kw) { raised.push_back(*qzDispatcher::kw_get<std::string>(kw, "name")); },
        {.signal = "display_widget"});
    // No menu is called "nosuch", so only the "Go to plugin" entry can be added. Sent from the GUI
    // thread, the signal is handled before send() returns, which is why nothing is pumped before
    // the count.
    qzDispatcher::send("plugin_loaded", {{"plugin_name", std::string("EMR")},
                                         {"class_name", std::string("qzEMRBrowserPlugin")},
                                         {"menu_name", std::string("nosuch")},
                                         {"menu_item_name", std::string("&Browser")},
                                         {"menu_help_string", std::string("The record")}});
    ASSERT_EQ(frame->menu_plugins->GetMenuItemCount(), 1u) << "the Go to item stays without the menu";
    auto* item = frame->menu_plugins->FindItemByPosition(0);
    EXPECT_EQ(qzGuiHelpers::from_wx(item->GetItemLabelText()), "EMR");
    EXPECT_EQ(qzGuiHelpers::from_wx(item->GetHelp()), "Raise plugin [EMR].");
    // Choosing the entry raises the plugin by its class name, not by the "EMR" that the label
    // shows.
    wxCommandEvent ev(wxEVT_MENU, item->GetId());
    frame->GetEventHandler()->ProcessEvent(ev);
    EXPECT_EQ(raised, std::vector<std::string>{"qzEMRBrowserPlugin"});
}

}  // namespace

namespace {

TEST_F(cFrameReceivers, MaintenanceWarningCloseNowRunsTheCleanExit)
{
    wxTheApp->SetTopWindow(frame);
    qzShellTest::cDialogPlayer player;
    player.question_answers["Database shutdown warning"] = wxID_YES;  // "Close now"
    bool closing = false;
    qzDispatcher::cConnection on_closing([&](const qzDispatcher::cKwargs&) { closing = true; },
                                         {.signal = "application_closing"});
    // Turns null when the window is deleted, so the wait below never touches the dangling frame
    // pointer.
    wxWeakRef<wxWindow> alive(frame);
    // As the notification listener sends it: from its own thread.
    std::thread([] { qzDispatcher::send(qzBackendListener::maintenance_warning); }).join();
    ASSERT_TRUE(qzGuiTest::pump_until([&] { return !alive; }, 5000)) << "the window closed";
    EXPECT_EQ(player.count("question", "Database shutdown warning"), 1);
    EXPECT_TRUE(closing);

    // "Finish work" keeps the client running.
    frame = new qzTopLevelFrame::qzTopLevelFrame(nullptr, wxID_ANY, "Quorel client", wxSize(640, 440));
    frame->Show();
    wxTheApp->SetTopWindow(frame);
    // A new player starts its own count, so the 1 awaited below is the second warning alone.
    qzShellTest::cDialogPlayer finish;
    finish.question_answers["Database shutdown warning"] = wxID_NO;
    qzDispatcher::send(qzBackendListener::maintenance_warning);
    ASSERT_TRUE(qzGuiTest::pump_until([&] { return finish.count("question", "Database shutdown warning") == 1; }));
    // Leaves time for a close that might still follow the answer, otherwise the window could look
    // open merely because the check came too early.
    qzGuiTest::pump_for(200);
    // Compared in full: unlike the texts sent as "statustext", this one carries no time in front.
    EXPECT_EQ(field(0), "The database will be shut down for maintenance in a few minutes.");
    EXPECT_TRUE(frame->IsShown());
}

}  // namespace

namespace {

class cFrameWithPatient : public cFrameReceivers {
protected:
    void SetUp() override
    {
        // Set before the base creates the window, as its constructor already registers the check
        // and builds the title through these seams.
        qzTopLevelFrame::set_frame_seams({
            .active_patient = [this] { return patient; },
            .register_pre_selection_callback = [this](cCheck cb) { pre_selection = std::move(cb); },
            .active_encounter = [this]() -> std::unique_ptr<cEncounterCheckSubject> {
                auto e = std::make_unique<cFakeEncounter>();
                // Documents without an assessment lead to a preset and a save, so the check can
                // answer without opening an editor.
                e->facts.documents = true;
                encounter_asked = true;
                return e;
            },
        });
        cFrameReceivers::SetUp();
    }
    void TearDown() override
    {
        cFrameReceivers::TearDown();
        // The seams hold a pointer to this fixture, so they are cleared before it is destroyed; a
        // later window would otherwise call into a dead object.
        qzTopLevelFrame::set_frame_seams({});
    }
    // Empty means no active patient. The window gets a copy whenever it asks.
    std::optional<cTitlePatient> patient;
    // Filled when the window registers its check, so that a test can start a change of patient by
    // calling it.
    cCheck pre_selection;
    bool encounter_asked = false;
};

TEST_F(cFrameWithPatient, TitleFollowsTheActivePatientAndTheEncounterIsChecked)
{
    auto title = [&] { return qzGuiHelpers::from_wx(frame->GetTitle()); };
    // rfind() with position 0 looks only at the start of the title, so this tests for a prefix.
    EXPECT_EQ(title().rfind("QZd: no patient [", 0), 0u) << title();
    // Neither title nor date of birth is given, which leaves two blanks after the colon and an
    // empty pair of parentheses.
    patient = cTitlePatient{.title = std::nullopt, .firstnames = "Anna", .lastnames = "Weber",
                            .dob = std::nullopt, .pk_identity = 7};
    qzDispatcher::send("post_patient_selection", {{"pk_identity", std::int64_t(7)}});
    EXPECT_TRUE(qzGuiTest::pump_until([&] { return title().rfind("QZd:  Anna Weber () #7 [", 0) == 0; })) << title();

    ASSERT_TRUE(pre_selection) << "the encounter check is registered with the active-patient holder";
    std::optional<bool> answer;
    pre_selection([&](bool ok) { answer = ok; });
    // True without any pumping: the encounter is fetched during the call, and only the reading of
    // its facts goes to a worker.
    EXPECT_TRUE(encounter_asked);
    EXPECT_TRUE(qzGuiTest::pump_until([&] { return answer.has_value(); }));
    EXPECT_EQ(answer, true);
}

// The pages' checks (unsaved notes, the Notes page's encounter fields) come
// before the window's encounter check: a vetoed change shows no encounter
// editor, and the check sees what the page saved.
TEST(cFrameCheckOrder, ThePagesRegisterTheirChecksBeforeTheWindowsEncounterCheck)
{
    // A plain TEST has no fixture to skip it, so it looks for the application itself before
    // creating a window.
    if (wxTheApp == nullptr) GTEST_SKIP() << "no display: GUI test skipped";
    std::vector<std::string> registered;
    // A copy to put back at the end, because the seams set here refer to local variables of this
    // test.
    const auto saved = qzTopLevelFrame::frame_seams();
    qzTopLevelFrame::set_frame_seams({
        .create_layout_manager = [&](wxWindow* parent, const qzMainWindowParts::cPartsPtr&) -> wxWindow* {
            registered.push_back("page");
            return new wxPanel(parent);
        },
        .register_pre_selection_callback = [&](cCheck) { registered.push_back("window"); },
    });
    auto* frame = new qzTopLevelFrame::qzTopLevelFrame(nullptr, wxID_ANY, "Quorel client", wxSize(640, 440));
    // Checked right after construction, so both registrations must happen inside the constructor
    // and in this order.
    EXPECT_EQ(registered, (std::vector<std::string>{"page", "window"}));
    frame->Destroy();
    qzTopLevelFrame::set_frame_seams(saved);
}

}  // namespace

namespace {

TEST_F(cFrameReceivers, SessionEndSavesThroughPreExitWithoutVeto)
{
    int saved = 0;
    // Kept in a variable so that the subscription lasts through both events.
    auto pre_exit = qzDispatcher::subscribe<qzDispatcher::cPreExit>([&](const qzDispatcher::cPreExit&) { ++saved; });
    wxCloseEvent query(wxEVT_QUERY_END_SESSION);
    // Vetoing has to be possible for the check of GetVeto() below to mean anything.
    query.SetCanVeto(true);
    frame->GetEventHandler()->ProcessEvent(query);
    EXPECT_EQ(saved, 1);
    EXPECT_FALSE(query.GetVeto());
    wxCloseEvent end(wxEVT_END_SESSION);
    frame->GetEventHandler()->ProcessEvent(end);
    // Both events send cPreExit, so a view's save has to cope with running twice in one session
    // end.
    EXPECT_EQ(saved, 2);
    EXPECT_TRUE(frame->IsShown()) << "the session end itself does not close the window";
}

}  // namespace
