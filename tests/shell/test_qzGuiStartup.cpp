// The real start-up against the test server, up to the main window and
// through its clean exit; and the start-up steps that can refuse.

#include "qzStartupTestSupport.hpp"
#include "qzActivationTestSupport.hpp"
#include "qzLockWaitTestSupport.hpp"
#include "test_qzPG2Support.hpp"

#include "qzI18N.hpp"

#include "qzBackendListener.hpp"
#include "qzCfg.hpp"
#include "qzDispatcherEvents.hpp"
#include "qzExceptionHandlingWidgets.hpp"
#include "qzGuiMain.hpp"
#include "qzLog2.hpp"
#include "qzPersonPatient.hpp"
#include "qzPersonStaff.hpp"
#include "qzTopLevelFrame.hpp"

#include "qzGuiBroker.hpp"

#include <wx/statusbr.h>
#include <wx/textctrl.h>

#include <gtest/gtest.h>

#include <atomic>
#include <iostream>
#include <sstream>
#include <thread>

namespace {

using namespace qzShellTest;

// Runs the client's start-up against a scratch database, with a scripted player answering the
// dialogs. The start-up cases go from the login to a main window or to a failure whose kind tells
// a refusal from the user's own choice; where a window is closed, a weak reference shows when it
// is gone. Other cases call one step by itself: exit status, banner wrapping, preferences file,
// language check, output window. Much of the work ends on workers or in queued calls, so the tests
// pump the event loop until a condition holds before they look at the result.
class cStartup : public cStartupFixture {
protected:
    void SetUp() override
    {
        cStartupFixture::SetUp();
        // A skip in the base SetUp returns from that function alone, so this one has to stop by
        // itself.
        if (IsSkipped()) return;
        use_scratch_profile();
    }
    // Reads the width as the database holds it for the test account, past the client's own
    // settings code. The value comes as text, to be compared with std::to_string.
    std::optional<std::string> stored_width()
    {
        return as_dbo("SELECT value::text FROM cfg.v_cfg_opts_numeric WHERE option = 'main.window.width' "
                      "AND owner = $1 AND workplace = 'Local Default'",
                      {qzTestDb::params().user});
    }
};

TEST_F(cStartup, MainWindowAfterLoginAndCleanExitInOrder)
{
    add_staff_for_me("Dr.");
    // Removes a banner that is already there, so that the one inserted next is the one asked
    // about.
    as_dbo("DELETE FROM cfg.db_logon_banner");
    as_dbo("INSERT INTO cfg.db_logon_banner (message) VALUES ('Practice test database, please be careful.')");

    cDialogPlayer player;
    player.logins = {{login()}};
    player.question_answers["Checking database language settings"] = wxID_NO;

    wxWindow* shown = nullptr;
    // The callback hands out the main window; startup itself returns just success or the reason of
    // a failure.
    ASSERT_TRUE(qzGuiMain::startup([&](wxWindow* w) { shown = w; }));
    auto* frame = dynamic_cast<qzTopLevelFrame::qzTopLevelFrame*>(shown);
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(wxTheApp->GetTopWindow(), frame);
    EXPECT_TRUE(frame->IsShown());
    EXPECT_EQ(player.count("question", "Verifying database"), 1) << "the logon banner was asked";
    EXPECT_FALSE(qzCfg2::qzCfgData().get_flag("internal", "debug")) << "switched off in the dialog";

    EXPECT_EQ(qzGuiHelpers::from_wx(frame->GetTitle()), "QZd: no patient [Dr. J.Lind@Local Default]");
    auto* bar = frame->GetStatusBar();
    ASSERT_NE(bar, nullptr);
    EXPECT_EQ(bar->GetFieldsCount(), 2);
    EXPECT_EQ(qzGuiHelpers::from_wx(bar->GetStatusText(0)),
              "You are logged in as Dr. J.Lind (JoLi). DB account <" + qzTestDb::params().user + ">.");
    EXPECT_FALSE(bar->GetStatusText(1).empty()) << "the clock";
    EXPECT_TRUE(qzBackendListener::qzBackendListener().running());
    ASSERT_TRUE(qzPerson::qzCurrentProvider().is_set());
    // What a bug report will name.
    auto context = qzExceptionHandlingWidgets::report_context();
    EXPECT_EQ(context.client_version, "0.9.11");
    EXPECT_EQ(context.staff_name, "Dr. Johanna Lind (JoLi = " + qzTestDb::params().user + ")");
    EXPECT_FALSE(context.is_public_database);
    EXPECT_EQ(context.helpdesk, "") << "the profile's help desk";
    qzGuiTest::pump_for(200);  // the after-init step

    // The title follows the active patient; the next change runs the encounter check.
    auto pk = as_dbo("INSERT INTO dem.identity (gender, dob, title) VALUES ('f', '1980-05-01 11:11:11+00', 'Mrs.') "
                     "RETURNING pk");
    as_dbo("INSERT INTO dem.names (id_identity, firstnames, lastnames) VALUES ($1, 'Anna', 'Weber')", {pk});
    ASSERT_TRUE(qzGuiTest::activate_key_and_wait(std::stoll(*pk)));
    ASSERT_TRUE(qzPerson::qzCurrentPatient().connected());
    // The date is formatted for the current locale, as the title does it. The comparison below is
    // for a prefix, so what follows the patient in the title does not matter.
    const std::string patient_title = "QZd: Mrs. Anna Weber (" + qzShellTest::locale_date(1980, 5, 1) + ") #" + *pk;
    EXPECT_TRUE(qzGuiTest::pump_until(
        [&] { return qzGuiHelpers::from_wx(frame->GetTitle()).rfind(patient_title, 0) == 0; }))
        << qzGuiHelpers::from_wx(frame->GetTitle());
    // Three states: empty until the callback has run, then its verdict. A plain bool could not
    // tell "not yet answered" from "refused".
    std::optional<bool> unset;
    (void)qzPerson::qzCurrentPatient(qzPerson::unset_patient, {.done = [&](bool ok) { unset = ok; }});
    // Has to be looked at before the next pump, which lets the worker's answer arrive and ends the
    // check.
    EXPECT_TRUE(qzPerson::qzCurrentPatient().checking()) << "the encounter check reads on a worker";
    EXPECT_TRUE(qzGuiTest::pump_until([&] { return unset.has_value(); }));
    EXPECT_EQ(unset, true);
    EXPECT_FALSE(qzPerson::qzCurrentPatient().connected()) << "the encounter check never vetoes";

    // The session's end: the toolkit tells the application, which lets the
    // main window save; sent to the window itself, it is handled there once.
    int saved = 0;
    auto pre_exit = qzDispatcher::subscribe<qzDispatcher::cPreExit>([&](const qzDispatcher::cPreExit&) { ++saved; });
    wxCloseEvent to_app(wxEVT_QUERY_END_SESSION);
    to_app.SetEventObject(wxTheApp);
    // With a veto allowed, the GetVeto() check below means something: the application could have
    // objected and did not.
    to_app.SetCanVeto(true);
    wxTheApp->ProcessEvent(to_app);
    EXPECT_EQ(saved, 1);
    EXPECT_FALSE(to_app.GetVeto());
    wxCloseEvent to_frame(wxEVT_END_SESSION);
    // Goes in through the window's event handler, so that handlers pushed onto the window take
    // part as well. The count then rises from 1 to 2; a window that passed the event on to the
    // application and got it back would save more often.
    frame->GetEventHandler()->ProcessEvent(to_frame);
    EXPECT_EQ(saved, 2) << "once, and no endless round between window and application";

    // The order of the exit, as far as others can see it.
    std::vector<std::string> order;
    // Starts as true, the wrong answer, so a closing signal that never comes fails the check below
    // as well.
    bool listener_running_at_closing = true;
    std::optional<std::string> width_at_closing;
    // The counter has done its work; from here on the two subscribers below record the order.
    pre_exit.disconnect();
    // Subscribed first and throwing, so that the second callback shows whether the others are
    // still called after a failure.
    auto failing = qzDispatcher::subscribe<qzDispatcher::cPreExit>([&](const qzDispatcher::cPreExit&) {
        order.push_back("pre-exit callback");
        throw std::runtime_error("a failing subscriber does not stop the exit");
    });
    auto second = qzDispatcher::subscribe<qzDispatcher::cPreExit>(
        [&](const qzDispatcher::cPreExit&) { order.push_back("second callback"); });
    qzDispatcher::cConnection closing(
        [&](const qzDispatcher::cKwargs&) {
            order.push_back("application_closing");
            // Both values are taken inside the callback, because the test is about the state at
            // the moment of closing; after the exit they would no longer tell which came first.
            listener_running_at_closing = qzBackendListener::qzBackendListener().running();
            width_at_closing = stored_width();
        },
        {.signal = "application_closing"});

    frame->SetClientSize(wxSize(700, 500));
    qzGuiTest::pump_for(100);
    // Read back after pumping rather than taken from the request, since the window manager may
    // grant another size than 700 x 500. It is also the last use of the size from the frame, which
    // is gone after Close().
    const wxSize size = frame->GetClientSize();
    wxWeakRef<wxWindow> alive(frame);
    frame->Close();
    // The weak reference turns null when the window is destroyed. Close() can return before that,
    // as the exit's saves have to end first.
    ASSERT_TRUE(qzGuiTest::pump_until([&] { return !alive; })) << "the main window is destroyed";

    EXPECT_EQ(order, (std::vector<std::string>{"pre-exit callback", "second callback", "application_closing"}));
    EXPECT_FALSE(listener_running_at_closing) << "the listener stops first";
    // The size is one of the exit's saves, which have ended before the
    // client closes.
    EXPECT_EQ(width_at_closing, std::to_string(size.GetWidth()));
    EXPECT_EQ(stored_width(), std::to_string(size.GetWidth()));
    EXPECT_FALSE(qzBackendListener::qzBackendListener().running());
    const qzTestGuiThread::cNotTheGuiThread test_side;  // the test's own check
    qzCfg::cCfgSQL cfg;
    auto w = cfg.get2("main.window.width", "Local Default", "workplace");
    auto h = cfg.get2("main.window.height", "Local Default", "workplace");
    ASSERT_TRUE(w && h);
    EXPECT_EQ(w->as_int(), size.GetWidth());
    EXPECT_EQ(h->as_int(), size.GetHeight());
}

// The size is stored at the exit on a worker: while another workstation
// holds the settings for seconds, the window stays, its event loop turns,
// and it closes once the size is stored.
TEST_F(cStartup, TheExitWaitsForTheWindowSizeHeldElsewhereWithoutStandingStill)
{
    add_staff_for_me("Dr.");
    cDialogPlayer player;
    auto* frame = start(player);
    ASSERT_NE(frame, nullptr);
    qzGuiTest::pump_for(300);  // the after-init step
    frame->SetClientSize(wxSize(720, 510));
    qzGuiTest::pump_for(100);
    const wxSize size = frame->GetClientSize();
    wxWeakRef<wxWindow> alive(frame);

    // Longer than the one second pumped after Close(), so the lock is still held at the first
    // look, and well above the 1500 ms allowed between ticks: a GUI thread that waited for the
    // lock would leave a gap of several seconds.
    constexpr auto hold = std::chrono::seconds(4);
    qzGuiTest::cTicks ticks;
    bool stayed_while_held = false, closed = false, was_released = false;
    {
        // ACCESS EXCLUSIVE conflicts with every other table lock of PostgreSQL, so both reading
        // and writing the numeric settings wait until it is released.
        qzGuiTest::cHeldLock lock(scratch, "LOCK TABLE cfg.cfg_numeric IN ACCESS EXCLUSIVE MODE", hold);
        frame->Close();
        qzGuiTest::pump_for(1000);
        // Both parts are needed: a window that still stands proves nothing once the lock has gone.
        stayed_while_held = alive && !lock.released();
        closed = qzGuiTest::pump_until([&] { return !alive; }, 30000);
        // Taken as soon as the window is gone. If the lock were still held then, the width would
        // not have been waited for.
        was_released = lock.released();
    }
    // Ends the measurement before the checks and the database query below, which would count as a
    // gap.
    ticks.stop();
    EXPECT_TRUE(stayed_while_held) << "the window closed before the size was stored";
    ASSERT_TRUE(closed) << "the window never closed";
    EXPECT_TRUE(was_released) << "the store did not wait for the lock: the test shows nothing";
    // A gap lies between two ticks; with fewer, the limit below would hold without having measured
    // anything.
    ASSERT_GE(ticks.count(), 2u);
    EXPECT_LT(ticks.largest_gap(), std::chrono::milliseconds(1500)) << "the GUI thread waited for the lock";
    EXPECT_EQ(stored_width(), std::to_string(size.GetWidth()));
}

// No staff record is added here: the database accepts the login, but the account belongs to nobody
// in the practice.
TEST_F(cStartup, AccountWithoutStaffRecordEndsTheStartUp)
{
    cDialogPlayer player;
    player.logins = {{login()}};
    wxWindow* shown = nullptr;
    auto outcome = qzGuiMain::startup([&](wxWindow* w) { shown = w; });
    EXPECT_FALSE(outcome);
    // The kind matters to the process: a refusal ends it with status 1, a cancellation with 0, as
    // the exit status test further down shows.
    EXPECT_EQ(outcome.kind(), qzResult::eFailure::refused);
    EXPECT_NE(outcome.message().find("[" + qzTestDb::params().user + "] is not bound to a staff member"),
              std::string::npos)
        << outcome.message();
    EXPECT_EQ(shown, nullptr);
    ASSERT_EQ(player.count("message", "Checking access permissions"), 1);
    // Messages with other titles may have been shown too and are passed over. The count of 1 above
    // makes sure that the loop has one text to check.
    for (const auto& m : player.of_kind("message")) {
        if (m.title != "Checking access permissions") continue;
        EXPECT_NE(m.text.find("The database account [" + qzTestDb::params().user + "] cannot be used"),
                        std::string::npos)
            << m.text;
    }
    EXPECT_FALSE(qzPerson::qzCurrentProvider().is_set());
}

TEST_F(cStartup, DisconnectAtTheLogonBannerEndsTheStartUp)
{
    add_staff_for_me(std::nullopt);
    as_dbo("INSERT INTO cfg.db_logon_banner (message) VALUES ('Test practice')");
    cDialogPlayer player;
    player.logins = {{login()}};
    // "No" to the banner means disconnect. The staff record exists, so the start-up cannot end for
    // lack of one.
    player.question_answers["Verifying database"] = wxID_NO;
    auto outcome = qzGuiMain::startup();
    EXPECT_FALSE(outcome);
    EXPECT_EQ(outcome.kind(), qzResult::eFailure::cancelled) << "the user's own choice: " << outcome.message();
    EXPECT_EQ(player.count("question", "Verifying database"), 1);
}

TEST_F(cStartup, CancelAtTheLoginIsTheUsersChoice)
{
    cDialogPlayer player;
    // The player closes the login dialog without entering anything, so no staff record or banner
    // is set up for this case.
    player.logins = {{.close_instead = true}};
    auto outcome = qzGuiMain::startup();
    EXPECT_FALSE(outcome);
    EXPECT_EQ(outcome.kind(), qzResult::eFailure::cancelled) << outcome.message();
}

// A start-up that ends without a main window tells why and ends the process
// non-zero, unless the user chose so.
TEST(cStartupSteps, ExitStatusAndReasonOfHowTheStartUpEnded)
{
    using qzResult::cResult;
    using qzResult::eFailure;
    struct cCase {
        const char* name;
        cResult<void> outcome;
        int status;
        std::string told;  // on the standard error output; empty: nothing about the start-up
    } cases[] = {
        {"main window", cResult<void>::success(), 0, ""},
        {"the user's Cancel", cResult<void>::failure("the user cancelled the login", eFailure::cancelled), 0, ""},
        {"three refused logins", cResult<void>::failure("the login was refused 3 times", eFailure::refused), 1,
         "Quorel: the start-up was refused: the login was refused 3 times\n"},
        {"an unknown kind of failure", cResult<void>::failure("no display", eFailure::other), 1,
         "Quorel: the start-up was refused: no display\n"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Captured around the one call, so that the output of other cases does not get into the
        // comparison.
        testing::internal::CaptureStderr();
        const int status = qzGuiMain::startup_exit_status(c.outcome);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(status, c.status);
        // Other output on the stream is allowed in both branches: a quiet outcome must just lack
        // the refusal, a refused one must contain its full line.
        if (c.told.empty())
            EXPECT_EQ(err.find("start-up was refused"), std::string::npos) << err;
        else
            EXPECT_NE(err.find(c.told), std::string::npos) << err;
    }
}

TEST(cStartupSteps, BannerQuestionIsWrappedAndIndented)
{
    // The numbers force one break: two words of 30 letters and a space make 61 characters, over
    // the limit of 60 even before the indent of 4. The "c" still fits behind the second word,
    // which gives a line of 4 + 30 + 2 = 36.
    std::string banner(30, 'a');
    banner += " " + std::string(30, 'b') + " c";
    auto q = qzGuiMain::wrap_banner_question("quorel_v15", "localhost", banner);
    std::istringstream lines(q);
    std::vector<std::string> got;
    for (std::string l; std::getline(lines, l);) got.push_back(l);
    EXPECT_EQ(got, (std::vector<std::string>{"    ", "    Database <quorel_v15> on <localhost>", "    ",
                                             "    " + std::string(30, 'a'), "    " + std::string(30, 'b') + " c",
                                             "    "}));
    for (const auto& l : got) EXPECT_LE(l.size(), 60u);
}

TEST(cStartupSteps, FirstCandidateThatOpensIsThePreferencesFile)
{
    // The process id keeps test runs that go on at the same time out of each other's directory.
    auto dir = fs::temp_directory_path() / ("qz-prefs-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    // Its parent directories do not exist, so opening it for appending fails and the search has to
    // go on to the next candidate.
    auto missing_dir = dir / "no" / "such" / "quorel.conf";
    auto created = dir / "quorel.conf";
    EXPECT_EQ(qzGuiMain::find_preferences_file({missing_dir, created, dir / "later.conf"}), created);
    EXPECT_TRUE(fs::exists(created)) << "created by opening it for appending";
    // The search stops at the first file that opens; going on would have created this one as well.
    EXPECT_FALSE(fs::exists(dir / "later.conf"));
    EXPECT_EQ(qzGuiMain::find_preferences_file({missing_dir}), std::nullopt);
    fs::remove_all(dir);
}

}  // namespace

namespace {

// Calls the language check directly, without a start-up. The check works under the user's account
// while the dbo connection prepares and reads the tables behind it.
class cLanguageCheck : public cShellFixture {
protected:
    void SetUp() override
    {
        cShellFixture::SetUp();
        if (IsSkipped()) return;
        // The check is given a locale and no connection, so the default login has to lead to the
        // scratch database.
        qzLoginInfo::set_default_login(qzPG2Test::login_for(qzTestDb::eAccount::user, scratch.name()));
        dbo = scratch.connect({.account = qzTestDb::eAccount::dbo, .read_write = true});
    }
    // Replaces the account's language: the old row is deleted first, and without a value none is
    // inserted, which stands for "no database language".
    void set_db_language(const std::optional<std::string>& lang)
    {
        qzTestDb::exec(dbo.get(), "DELETE FROM i18n.curr_lang WHERE db_user = $1", {qzTestDb::params().user});
        if (lang)
            qzTestDb::exec(dbo.get(), "INSERT INTO i18n.curr_lang (db_user, lang) VALUES ($1, $2)",
                           {qzTestDb::params().user, *lang});
    }
    std::optional<std::string> db_language()
    {
        // The outer SELECT yields one row in any case, with NULL when the account has no language,
        // so a missing setting arrives as an empty optional.
        return qzTestDb::query_value(dbo.get(), "SELECT (SELECT lang FROM i18n.curr_lang WHERE db_user = $1)",
                                     {qzTestDb::params().user});
    }
    // Gives the database one translation into a language, enough for it to count as known. The key
    // is shared by the languages, hence the ON CONFLICT for a second call.
    void translation_into(const std::string& lang)
    {
        qzTestDb::exec(dbo.get(), "INSERT INTO i18n.keys (orig) VALUES ('probe') ON CONFLICT DO NOTHING");
        qzTestDb::exec(dbo.get(), "INSERT INTO i18n.translations (lang, orig, trans) VALUES ($1, 'probe', 'x')", {lang});
    }

    // Members are destroyed in reverse order: the connection declared below ends before its
    // scratch database does.
    qzTestDb::cScratchDatabase scratch;
    qzTestDb::cConn dbo;
};

TEST_F(cLanguageCheck, AsksOnlyOnMismatchAndSetsTheBestLevel)
{
    const char* caption = "Checking database language settings";
    // A locale the user chose (the test machine may have none but C).
    const auto german = qzI18N::split_locale_name("de_DE.UTF-8");
    {
        SCOPED_TRACE("no database language, \"Don't set\": nothing written");
        set_db_language(std::nullopt);
        cDialogPlayer player;
        player.question_answers[caption] = wxID_NO;
        qzGuiMain::check_database_language(german);
        EXPECT_EQ(player.count("question", caption), 1);
        EXPECT_EQ(db_language(), std::nullopt);
        // "Don't set" applies to this one start: it is not written to the preferences as a
        // mismatch to ignore, so the question can come again.
        EXPECT_EQ(slurp(prefs).find("ignored mismatching system locale"), std::string::npos);
    }
    {
        SCOPED_TRACE("the country level matches: no question");
        set_db_language("de_DE");
        cDialogPlayer player;
        qzGuiMain::check_database_language(german);
        EXPECT_EQ(player.count("question", caption), 0);
    }
    {
        SCOPED_TRACE("a mismatch remembered as ignored: no question");
        set_db_language("xx_YY");
        add_source("user", "[backend]\nignored mismatching system locale = de_DE.UTF-8\n");
        cDialogPlayer player;
        qzGuiMain::check_database_language(german);
        EXPECT_EQ(player.count("question", caption), 0);
        // Empties the preferences again; otherwise the German check at the end would still be
        // ignored and nothing set.
        add_source("user", "");
    }
    {
        SCOPED_TRACE("\"Set\" without any translation: forced to the country level");
        // The schema ships German texts: a language it has none in.
        const auto dutch = qzI18N::split_locale_name("nl_NL.UTF-8");
        set_db_language("xx_YY");
        const fs::path log = home / "language.log";
        qzLog2::open_file(log);
        const auto level = qzLog2::get_level();
        // The refusals looked for below are written below warning level, so the log has to let
        // them through. The old level is restored right after the call.
        qzLog2::set_level(qzLog2::eLevel::info);
        cDialogPlayer player;
        // No answer is scripted here, so the player's own choice counts, which amounts to "Set".
        qzGuiMain::check_database_language(dutch);
        qzLog2::set_level(level);
        EXPECT_EQ(player.count("question", caption), 1);
        // The tries go from the full name nl_NL.UTF-8 down to the plain language. Since no level
        // has translations, the country level is forced in the end.
        EXPECT_EQ(db_language(), "nl_NL");
        // Levels without translations are refused as expected: no fault.
        const std::string text = slurp(log);
        EXPECT_NE(text.find("cannot set database language to [nl_NL.UTF-8]"), std::string::npos) << text;
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);) {
            // Lines about other matters may well be warnings; just those that mention the language
            // are judged.
            if (line.find("language") == std::string::npos) continue;
            EXPECT_EQ(line.find("  WARNING "), std::string::npos) << line;
            EXPECT_EQ(line.find("  ERROR "), std::string::npos) << line;
            EXPECT_EQ(line.find("[None]"), std::string::npos) << line;
        }
    }
    {
        SCOPED_TRACE("\"Set\" with translations into the language: that level");
        set_db_language("xx_YY");
        translation_into("de");
        cDialogPlayer player;
        qzGuiMain::check_database_language(german);
        // The result is "de" and not "de_DE": the level with a translation is accepted, so nothing
        // needs to be forced.
        EXPECT_EQ(db_language(), "de");
    }
}

// C.UTF-8 (no LANG, or the container default) names no language: its
// stand-in "en_EN" is no language the database knows, and must not be
// offered or forced.
TEST_F(cLanguageCheck, ALocaleWithoutLanguageIsOfferedOnlyAsALanguageTheDatabaseKnows)
{
    const char* caption = "Checking database language settings";
    const auto c_utf8 = qzI18N::split_locale_name("C.UTF-8");
    // Starts once without a language and once with "de", which does not match the locale either:
    // in both cases there is no question and the setting stays as it was.
    for (const std::optional<std::string>& before : {std::optional<std::string>(), std::optional<std::string>("de")}) {
        SCOPED_TRACE(before.value_or("no database language"));
        set_db_language(before);
        cDialogPlayer player;
        qzGuiMain::check_database_language(c_utf8);
        EXPECT_EQ(player.count("question", caption), 0) << "no translations into en_EN or en";
        EXPECT_EQ(db_language(), before);
    }
    {
        SCOPED_TRACE("translations into en: offered and set");
        set_db_language(std::nullopt);
        translation_into("en");
        cDialogPlayer player;
        qzGuiMain::check_database_language(c_utf8);
        EXPECT_EQ(player.count("question", caption), 1);
        EXPECT_EQ(db_language(), "en");
    }
    {
        SCOPED_TRACE("the language level matches: no question");
        // Builds on the block before, which left "en" in the database; moved ahead of it, this one
        // would test something else.
        cDialogPlayer player;
        qzGuiMain::check_database_language(c_utf8);
        EXPECT_EQ(player.count("question", caption), 0);
    }
}

}  // namespace

namespace {

TEST_F(cStartup, RemoteControlPortInUseEndsTheStartUp)
{
    add_staff_for_me(std::nullopt);
    std::vector<std::string> started;
    // Replaces the one seam that opens the port and fails the way a bind to a port in use does.
    // What it was asked for is noted before it throws, for the check of the defaults.
    qzGuiMain::set_startup_seams({.start_remote_control = [&](const std::string& personality, int port)
                                      -> std::unique_ptr<qzGuiMain::cRemoteControl> {
        started.push_back(personality + ":" + std::to_string(port));
        throw std::system_error(std::make_error_code(std::errc::address_in_use), "bind 127.0.0.1:9999");
    }});
    cDialogPlayer player;
    auto entry = login();
    // Ticks remote control in the login dialog; without it the start-up would have no reason to
    // call the seam.
    entry.slave = true;
    player.logins = {{entry}};
    player.question_answers["Checking database language settings"] = wxID_NO;
    auto outcome = qzGuiMain::startup();
    EXPECT_FALSE(outcome);
    EXPECT_EQ(outcome.kind(), qzResult::eFailure::refused);
    EXPECT_NE(outcome.message().find("cannot start the remote-control listener"), std::string::npos)
        << outcome.message();
    // The seam holds a reference to the local "started", so it has to go before this test can end.
    // It is taken out ahead of the ASSERT below, which may leave the function early.
    qzGuiMain::set_startup_seams({});
    EXPECT_EQ(started, std::vector<std::string>{"quorel-client:9999"}) << "defaults without the file options";
    ASSERT_EQ(player.count("message", "Quorel startup"), 1);
    for (const auto& m : player.of_kind("message")) {
        if (m.title == "Quorel startup") {
            EXPECT_NE(m.text.find("Cannot start the Quorel server:"), std::string::npos);
        }
    }
    // Another top window is acceptable; what must not exist is a main window, so the type is
    // tested and not just the pointer.
    EXPECT_EQ(wxTheApp->GetTopWindow() ? dynamic_cast<qzTopLevelFrame::qzTopLevelFrame*>(wxTheApp->GetTopWindow())
                                       : nullptr,
              nullptr)
        << "no main window";
}

}  // namespace

namespace {

// Without a remote-control listener the login cannot ask for remote control,
// so the start-up goes on to the main window even when it was pre-selected.
TEST_F(cStartup, RemoteControlAskedForWithoutListenerStillStarts)
{
    add_staff_for_me(std::nullopt);
    qzCfg2::qzCfgData().set_option("slave", true);  // --slave
    cDialogPlayer player;
    auto entry = login();
    // Asks for remote control in the dialog as well as by the option above. With no listener seam
    // installed, both are dropped and the internal flag below ends up false.
    entry.slave = true;
    player.logins = {{entry}};
    player.question_answers["Checking database language settings"] = wxID_NO;
    wxWindow* shown = nullptr;
    auto outcome = qzGuiMain::startup([&](wxWindow* w) { shown = w; });
    ASSERT_TRUE(outcome) << outcome.message();
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(player.count("message", "Quorel startup"), 0);
    EXPECT_FALSE(qzCfg2::qzCfgData().get_flag("internal", "slave"));
    wxWeakRef<wxWindow> alive(shown);
    shown->Close();
    // Waits for the whole exit, so that its work on the database is over before the fixture takes
    // things down.
    EXPECT_TRUE(qzGuiTest::pump_until([&] { return !alive; }, 10000));
}

// Debug mode shows the standard streams in a window, and workers (the
// database listener among them) write to them: nothing may touch the window
// but the GUI thread, and nothing written may be lost or reordered.
class cOutputWindow : public qzGuiTest::cGuiTest {
protected:
    void SetUp() override
    {
        qzGuiTest::cGuiTest::SetUp();
        if (IsSkipped()) return;
        // Counts each hand-over to the GUI thread and then passes it on to the toolkit's queue.
        // Workers call this too, which is why the counter is atomic.
        qzGuiBroker::set_call_after([this](std::function<void()> fn) {
            ++posts;
            wxTheApp->CallAfter(std::move(fn));
        });
    }
    void TearDown() override
    {
        // Without an application object there is no window to close. Otherwise the window goes
        // first, while its hand-overs can still be posted; then the function is removed, as it
        // holds a pointer to this fixture.
        if (!wxTheApp) return;
        qzGuiMain::close_output_window();
        qzGuiBroker::set_call_after({});
    }
    std::string shown() const
    {
        auto* text = qzGuiMain::output_window_text();
        // The substitute text matches none of the strings searched for, so a missing window cannot
        // pass for one with the right content.
        return text ? qzGuiHelpers::from_wx(text->GetValue()) : std::string("<no window>");
    }
    std::atomic<int> posts{0};
};

TEST_F(cOutputWindow, WritesFromManyThreadsReachTheWindowOnTheGuiThreadInOrder)
{
    qzGuiMain::open_output_window();
    ASSERT_NE(qzGuiMain::output_window_text(), nullptr);
    // The window's opening text arrives through the queue as well. It has to be there before the
    // snapshot is taken, or it would be counted as part of the burst.
    ASSERT_TRUE(qzGuiTest::pump_until([&] { return shown().find("this log window") != std::string::npos; }));
    const std::string before = shown();
    posts = 0;

    constexpr int threads = 8, lines = 250;
    auto line = [](int t, int j) { return "t" + std::to_string(t) + " line " + std::to_string(j) + "\n"; };
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([t, &line] {
            for (int j = 0; j < lines; ++j) (j % 3 ? std::cout : std::cerr) << line(t, j) << std::flush;
        });
    // The GUI thread stands in join() and runs no queued call. The 2000 lines are therefore all
    // written while the window must still show the old text, and writes that find a hand-over
    // pending must not post another.
    for (auto& w : workers) w.join();
    EXPECT_EQ(shown(), before) << "the window was written to off the GUI thread";
    EXPECT_EQ(posts.load(), 1) << "one hand-over to the GUI thread for the whole burst";

    ASSERT_TRUE(qzGuiTest::pump_until(
        [&] { return shown().find(line(threads - 1, lines - 1)) != std::string::npos; }, 10000));
    qzGuiTest::pump_for(50);
    const std::string text = shown();
    std::size_t expected_size = before.size();
    for (int t = 0; t < threads; ++t) {
        // Each thread's search starts anew behind the old text: order is required within a thread,
        // while the threads may mix in any way.
        std::size_t at = before.size();
        for (int j = 0; j < lines; ++j) {
            const auto found = text.find(line(t, j), at);
            ASSERT_NE(found, std::string::npos) << line(t, j) << "missing or out of order";
            at = found;
            expected_size += line(t, j).size();
        }
    }
    // The search above finds each line at least once; the exact total rules out duplicates and
    // stray characters.
    EXPECT_EQ(text.size(), expected_size) << "every line once, none cut into another";

    // Closed, the streams are the process's own again.
    qzGuiMain::close_output_window();
    // Captures the process's real standard output. The text turns up there just when cout has its
    // own buffer back.
    testing::internal::CaptureStdout();
    std::cout << "after the window\n" << std::flush;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "after the window\n");
    qzGuiTest::pump_for(50);
    // Holds whether the window is gone or still there without the text; either way the late line
    // must not have reached it.
    EXPECT_EQ(shown().find("after the window"), std::string::npos);
}

}  // namespace
