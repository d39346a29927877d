// The client update check against local version lists: what the user is
// told, and that a check in flight never outlives the main window.

#include "qzShellTestSupport.hpp"
#include "test_qzNetworkTools_servers.hpp"
#include "test_qzPG2Support.hpp"

#include "qzCfg.hpp"
#include "qzCfgWidgets.hpp"
#include "qzDispatcher.hpp"
#include "qzGuiBroker.hpp"
#include "qzGuiMain.hpp"
#include "qzLog2.hpp"
#include "qzSurgery.hpp"
#include "qzTopLevelFrame.hpp"

#include <wx/statusbr.h>

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

namespace {

using namespace qzShellTest;
using clock_type = std::chrono::steady_clock;

// Writes a version list in the form the check reads: one section that names the latest branch,
// then one section for each branch with its latest release. For "0.9" with release "0.9.11" that
// gives [latest branch] with branch = 0.9 and [branch 0.9] with latest release = 0.9.11.
std::string version_file(const std::string& latest_branch, const std::vector<std::pair<std::string, std::string>>& branches)
{
    std::string s = "[latest branch]\nbranch = " + latest_branch + "\n";
    for (const auto& [branch, release] : branches) s += "\n[branch " + branch + "]\nlatest release = " + release + "\n";
    return s;
}

class cUpdateCheck : public cShellFixture {
protected:
    // The login is pointed at the scratch database, so the update options a test stores stay out
    // of the shared one. With CallAfter a finding is handled only while the event loop runs, which
    // is why the tests pump.
    void SetUp() override
    {
        cShellFixture::SetUp();
        if (IsSkipped()) return;
        qzPG2Test::use_login(qzTestDb::eAccount::user, scratch.name());
        // As the application hands work to the GUI thread.
        qzGuiBroker::set_call_after([](std::function<void()> fn) { wxTheApp->CallAfter(std::move(fn)); });
    }
    // The check is stopped before the hand-over function is cleared, so that a worker still
    // running does not lose the way to deliver its finding in the middle of its work.
    void TearDown() override
    {
        if (!home.empty()) {
            qzCfgWidgets::stop_update_check();
            qzGuiBroker::set_call_after({});
        }
        cShellFixture::TearDown();
    }
    // Stores an option for the active workplace. The assertion needs a function returning void,
    // and a failure leaves only this helper, not the test that called it.
    static void store(const std::string& option, const qzValue::cValue& value)
    {
        ASSERT_TRUE(qzCfg::cCfgSQL().set(option, value, {.workplace = qzSurgery::qzCurrentPractice().active_workplace()}));
    }

    qzTestDb::cScratchDatabase scratch;
    // Declared before on_status, so it is destroyed after the listener that writes to it.
    std::vector<std::string> status_texts;
    qzDispatcher::cConnection on_status{
        [this](const qzDispatcher::cKwargs& kw) {
            status_texts.push_back(qzDispatcher::kw_get<std::string>(kw, "msg").value_or("<none>"));
        },
        {.signal = "statustext"}};
};

TEST_F(cUpdateCheck, UpToDateGoesToTheStatusBarEverythingElseToAnInformationBox)
{
    qztest::cHttpFixture http;
    // Each case fills either status or box_start, never both. The empty one tells the test which
    // of the two channels must stay silent.
    struct cCase {
        std::string name;
        std::optional<std::string> file;  // none: the list is not there (404)
        std::optional<qzValue::cValue> consider;
        std::string status;          // expected status text, or empty
        std::string box_start;       // expected start of the box text, or empty
    };
    // The running client is 0.9.11. A 0.9.12 on branch 0.9 is therefore news, while 1.0.2 on
    // branch 1.0 is news only as long as the latest branch is considered.
    const std::vector<cCase> cases = {
        {"up to date", version_file("0.9", {{"0.9", "0.9.11"}}), std::nullopt,
         "Your client (0.9.11) is up to date.", ""},
        {"0.9.12 released on our branch", version_file("0.9", {{"0.9", "0.9.12"}}), std::nullopt, "",
         "A new version of Quorel is available."},
        // The flag defaults to true: the newer branch counts.
        {"a newer branch", version_file("1.0", {{"1.0", "1.0.2"}, {"0.9", "0.9.11"}}), std::nullopt, "",
         "A new version of Quorel is available."},
        // Stored as the number 0 (as booleans are) it is false: only our own branch counts.
        {"a newer branch, not considered", version_file("1.0", {{"1.0", "1.0.2"}, {"0.9", "0.9.11"}}),
         qzValue::cValue(0), "Your client (0.9.11) is up to date.", ""},
        {"list not fetched", std::nullopt, std::nullopt, "", "Cannot retrieve version information from:\n\n"},
        {"list not readable", "[latest branch\nbranch = 0.9\n", std::nullopt, "",
         "Cannot read version information from:\n\n"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        // Each case has an address of its own, so no list from an earlier case can answer. Without
        // a list set for the path the server replies with 404.
        const std::string path = "/versions-" + std::to_string(i) + ".conf";
        if (c.file) http.set(path, *c.file);
        store("tarvospace.update.url", qzValue::cValue(http.url(path)));
        // Once stored the flag stays for the remaining cases. These fail while fetching or reading
        // the list, before the choice of branch matters.
        if (c.consider) store("tarvospace.update.consider_latest_branch", *c.consider);
        status_texts.clear();
        cDialogPlayer player;

        qzCfgWidgets::check_for_updates();
        // The fetch runs in the background and its finding arrives through the event loop, so the
        // loop has to run until one of the two channels shows something.
        EXPECT_TRUE(qzGuiTest::pump_until([&] { return !status_texts.empty() || !player.shown.empty(); }, 10000));
        qzGuiTest::pump_for(50);  // nothing else follows

        if (!c.status.empty()) {
            EXPECT_EQ(status_texts, std::vector<std::string>{c.status});
            EXPECT_TRUE(player.shown.empty());
        } else {
            EXPECT_TRUE(status_texts.empty());
            ASSERT_EQ(player.shown.size(), 1u);
            EXPECT_EQ(player.shown[0].kind, "message");
            EXPECT_EQ(player.shown[0].title, "Checking for client updates");
            EXPECT_TRUE(player.shown[0].text.starts_with(c.box_start)) << player.shown[0].text;
            EXPECT_NE(player.shown[0].text.find(http.url(path)), std::string::npos) << "names the list";
        }
    }
}

TEST_F(cUpdateCheck, StopDuringAStalledFetchIsPromptAndShowsNothing)
{
    qztest::cStalledHttpFixture stalled;
    store("tarvospace.update.url", qzValue::cValue(stalled.url("/versions.conf")));
    cDialogPlayer player;

    qzCfgWidgets::check_for_updates();
    // Waits until the server has the request, so that the stop below meets a fetch in flight and
    // not a check that has yet to start.
    ASSERT_TRUE(qzGuiTest::pump_until([&] { return stalled.requests() == 1; }, 10000));
    qzCfgWidgets::check_for_updates();  // while one runs: ignored
    // Gives a second request time to arrive, since the count would prove nothing if it were read
    // at once.
    qzGuiTest::pump_for(300);
    EXPECT_EQ(stalled.requests(), 1) << "one check at a time";

    // The stalled fetch would run into its 30-second time-out; stopped, it
    // ends far sooner, even on a loaded machine.
    const auto started = clock_type::now();
    qzCfgWidgets::stop_update_check();
    // Both time limits count from the same start. This one covers the return of the stop call, the
    // later one also the closing of the connection as the server sees it.
    EXPECT_LT(clock_type::now() - started, std::chrono::seconds(10));
    EXPECT_TRUE(qzGuiTest::pump_until([&] { return stalled.client_gone(); }, 10000)) << "the fetch was abandoned";
    EXPECT_LT(clock_type::now() - started, std::chrono::seconds(10));
    // A finding delivered late would be handled in this time and show up in the two checks below.
    qzGuiTest::pump_for(200);
    EXPECT_TRUE(player.shown.empty());
    EXPECT_TRUE(status_texts.empty());
}

// Covers the gap between the worker handing over its finding and the GUI thread handling it. A
// stop in that gap cannot call the task back, so the task itself has to notice that its check is
// over.
TEST_F(cUpdateCheck, FindingThatArrivesAfterTheStopIsDropped)
{
    qztest::cHttpFixture http;
    http.set("/versions.conf", version_file("0.9", {{"0.9", "0.9.12"}}));
    store("tarvospace.update.url", qzValue::cValue(http.url("/versions.conf")));
    // Hold the finding back until the check has been stopped.
    struct cHeld {
        // The worker adds tasks from its own thread while the test polls the size, so both go
        // through the lock.
        std::mutex mutex;
        std::deque<std::function<void()>> tasks;
        std::size_t size()
        {
            std::lock_guard lock(mutex);
            return tasks.size();
        }
    };
    // The hand-over function shares ownership of the queue, so the queue lives as long as the
    // function is installed anywhere, whatever happens to the test's own variables.
    auto held = std::make_shared<cHeld>();
    qzGuiBroker::set_call_after([held](std::function<void()> fn) {
        std::lock_guard lock(held->mutex);
        held->tasks.push_back(std::move(fn));
    });
    cDialogPlayer player;

    qzCfgWidgets::check_for_updates();
    // Plain waiting is enough here: the finding goes into the held queue, not into the event loop.
    const auto until = clock_type::now() + std::chrono::seconds(10);
    while (held->size() == 0 && clock_type::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(held->size(), 1u) << "the worker delivered its finding";
    qzCfgWidgets::stop_update_check();
    // Runs the held tasks by hand, after the stop, as the event loop would have done.
    for (auto& fn : held->tasks) fn();
    EXPECT_TRUE(player.shown.empty()) << "a finding for a stopped check is not shown";

    // A new check after the stop runs as usual.
    qzGuiBroker::set_call_after([](std::function<void()> fn) { wxTheApp->CallAfter(std::move(fn)); });
    qzCfgWidgets::check_for_updates();
    EXPECT_TRUE(qzGuiTest::pump_until([&] { return !player.shown.empty(); }, 10000));
    ASSERT_EQ(player.shown.size(), 1u);
    EXPECT_EQ(player.shown[0].title, "Checking for client updates");
}

// The start-up runs the real check unless told not to, and the main
// window's exit ends a check that is still fetching.
class cStartupCheck : public cUpdateCheck {
protected:
    // The start-up needs more than the update check does. A person, a name and a staff row tie the
    // test's database account to a staff member. The login and the answer to the language question
    // are scripted in advance, so that no dialog waits for a user.
    void SetUp() override
    {
        cUpdateCheck::SetUp();
        if (IsSkipped()) return;
        auto dbo = scratch.connect({.account = qzTestDb::eAccount::dbo, .read_write = true});
        qzTestDb::exec(dbo.get(), "DELETE FROM cfg.db_logon_banner");
        auto pk = qzTestDb::query_value(dbo.get(), "INSERT INTO dem.identity (gender) VALUES ('f') RETURNING pk");
        qzTestDb::exec(dbo.get(), "INSERT INTO dem.names (id_identity, firstnames, lastnames) VALUES ($1, 'Johanna', 'Lind')",
                       {pk});
        qzTestDb::exec(dbo.get(), "INSERT INTO dem.staff (fk_identity, db_user, short_alias) VALUES ($1, $2, 'JoLi')",
                       {pk, qzTestDb::params().user});
        qzCfg2::qzCfgData().set_option("debug", true);  // offers the scratch database's profile
        use_profiles({{"scratch", harness_profile(scratch.name())}});
        player.question_answers["Checking database language settings"] = wxID_NO;
        auto entry = right(label("scratch", scratch.name()));
        // The debug option above only serves to get the profile offered; the login itself does not
        // ask for debug mode.
        entry.debug = false;
        player.logins = {{entry}};
    }
    // A member, because SetUp fills in the answers and the start-up in the test body uses them.
    cDialogPlayer player;
};

TEST_F(cStartupCheck, ClosingTheMainWindowEndsTheCheckInFlight)
{
    qztest::cStalledHttpFixture stalled;
    store("tarvospace.update.url", qzValue::cValue(stalled.url("/versions.conf")));
    // The fixture sets this option to skip the check, so it has to be switched back for this test.
    qzCfg2::qzCfgData().set_option("skip-update-check", false);
    wxWindow* shown = nullptr;
    ASSERT_TRUE(qzGuiMain::startup([&](wxWindow* w) { shown = w; }));
    ASSERT_NE(shown, nullptr);
    EXPECT_TRUE(qzGuiTest::pump_until([&] { return stalled.requests() == 1; }, 10000)) << "the check ran";

    // The reference turns null when the window is destroyed, while the plain pointer would be left
    // dangling.
    wxWeakRef<wxWindow> alive(shown);
    const auto closing = clock_type::now();
    // Closing only begins the end of the window. It is destroyed while the loop runs, hence the
    // pumping below.
    shown->Close();
    // The stalled fetch would run into its 30-second time-out.
    ASSERT_TRUE(qzGuiTest::pump_until([&] { return !alive; }, 10000));
    EXPECT_TRUE(qzGuiTest::pump_until([&] { return stalled.client_gone(); }, 10000)) << "the fetch was abandoned";
    EXPECT_LT(clock_type::now() - closing, std::chrono::seconds(10));
    qzGuiTest::pump_for(200);
    EXPECT_EQ(player.count("message", "Checking for client updates"), 0);
}

TEST_F(cStartupCheck, SkippedOnRequest)
{
    qztest::cHttpFixture http;
    // The list offers a newer release, so a check that ran in spite of the option would show a box
    // and be noticed.
    http.set("/versions.conf", version_file("0.9", {{"0.9", "0.9.12"}}));
    store("tarvospace.update.url", qzValue::cValue(http.url("/versions.conf")));
    // skip-update-check is set by the fixture.
    wxWindow* shown = nullptr;
    ASSERT_TRUE(qzGuiMain::startup([&](wxWindow* w) { shown = w; }));
    qzGuiTest::pump_for(500);
    EXPECT_EQ(player.count("message", "Checking for client updates"), 0);
    wxWeakRef<wxWindow> alive(shown);
    // The window is closed and its destruction awaited, so that it does not outlive the test.
    shown->Close();
    EXPECT_TRUE(qzGuiTest::pump_until([&] { return !alive; }, 10000));
}

// Credentials in the configured address (user:password@) are never shown:
// the box names the list with them masked, and so does the log.
TEST_F(cUpdateCheck, CredentialsInTheAddressAreMaskedInTheBoxAndTheLog)
{
    qztest::cHttpFixture http;
    http.set("/newer.conf", version_file("0.9", {{"0.9", "0.9.12"}}));
    const std::string masked = "\xEF\xBF\xBD";
    // Inserts user and password right after "://", three characters past the place where it is
    // found. masked_url() puts the mask in the same place, so the two addresses differ in nothing
    // else.
    auto with_credentials = [&](const std::string& path) {
        std::string url = http.url(path);
        return url.insert(url.find("://") + 3, "doc-anna:s3cr3t-pw@");
    };
    auto masked_url = [&](const std::string& path) {
        std::string url = http.url(path);
        return url.insert(url.find("://") + 3, masked + "@");
    };
    struct cCase {
        std::string name, path, box_start;
    };
    const std::vector<cCase> cases = {
        {"a newer release", "/newer.conf", "A new version of Quorel is available."},
        {"list not fetched", "/missing.conf", "Cannot retrieve version information from:\n\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        store("tarvospace.update.url", qzValue::cValue(with_credentials(c.path)));
        cDialogPlayer player;
        // Without a log file name the log is taken to go to standard error and is captured there.
        // Otherwise the file's present size marks where this check's lines begin.
        const bool to_stderr = qzLog2::logfile_name().empty();
        const auto log_start = to_stderr ? 0 : fs::file_size(qzLog2::logfile_name());
        if (to_stderr) testing::internal::CaptureStderr();
        qzCfgWidgets::check_for_updates();
        const bool told = qzGuiTest::pump_until([&] { return !player.shown.empty(); }, 10000);
        std::string logged;
        // The capture is ended before the assertion on told, which may leave the test: a capture
        // still running would swallow the output of later tests.
        if (to_stderr) {
            logged = testing::internal::GetCapturedStderr();
        } else {
            logged = slurp(qzLog2::logfile_name());
            logged.erase(0, log_start);
        }
        ASSERT_TRUE(told);
        ASSERT_EQ(player.shown.size(), 1u);
        const std::string& box = player.shown[0].text;
        EXPECT_TRUE(box.starts_with(c.box_start)) << box;
        EXPECT_NE(box.find(masked_url(c.path)), std::string::npos) << box;
        // The user name is looked for as well as the password, since masking the password alone
        // would not be enough.
        for (const char* secret : {"s3cr3t-pw", "doc-anna"}) {
            EXPECT_EQ(box.find(secret), std::string::npos) << box;
            EXPECT_EQ(logged.find(secret), std::string::npos) << logged;
        }
    }
}

}  // namespace
