// The real client started with remote control, driven by an outside
// XML-RPC client: it answers on the configured port under the configured
// personality, finds and activates a demo patient and locks onto it, and
// its clean exit closes the port.

#include "qzGuiTestWaits.hpp"
#include "qzRemoteTestSupport.hpp"
#include "qzTestSourceRoot.hpp"
#include "qzStartupTestSupport.hpp"

#include "qzCfg2.hpp"
#include "qzGuiBroker.hpp"
#include "qzGuiMain.hpp"
#include "qzLog2.hpp"
#include "qzMacro.hpp"
#include "qzPersonPatient.hpp"
#include "qzTarvoSpace.hpp"
#include "qzTopLevelFrame.hpp"
#include "qzTopPanel.hpp"

#include <wx/weakref.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>

namespace {

using namespace qzShellTest;
using qzGuiHelpers::from_wx;
using qzRemoteTest::cAnswer;
using qzRemoteTest::params;
using qzRemoteTest::text;
using qzScriptingListener::cRpcValue;

// Runs the client's real startup against the scratch database in this process. The test thread is
// the GUI thread, and each outside call is made from a second thread by remote().
class cRemoteClient : public cStartupFixture {
protected:
    void SetUp() override
    {
        cStartupFixture::SetUp();
        if (IsSkipped()) return;
        add_staff_for_me();
        load_demo_persons();
        // Chosen before the configuration is written, because the same number goes into the
        // profile and is later used by remote() and port_open().
        port = closed_port();
        // The personality and the port come only from this configuration.
        // WithoutSlaveNothingListens has them too, which shows that they do not start a listener
        // by themselves.
        add_source("explicit", profiles_ini({{"scratch", harness_profile(scratch.name())}}) +
                                   "\n[workplace]\nslave personality = lab-device\nxml-rpc port = " +
                                   std::to_string(port) + "\n");
        qzTopLevelFrame::set_frame_seams({});
        log_file = home / "client.log";
        qzLog2::open_file(log_file);
        // As the real client's main() installs it.
        qzGuiMain::set_startup_seams({.start_remote_control = qzMacro::start_remote_control});
    }
    void TearDown() override
    {
        // The listener is a global that a clean exit removes. A test that stops earlier leaves it
        // running, so it is shut down before the base fixture takes away what it works on.
        if (qzGuiMain::_scripting_listener) {
            qzGuiMain::_scripting_listener->shutdown();
            qzGuiMain::_scripting_listener.reset();
        }
        cStartupFixture::TearDown();
    }
    // The demo practice's patients, as the demo database has them.
    void load_demo_persons()
    {
        const auto sql = slurp(qz_test_source_root() / "server/demo/60_persons.sql");
        ASSERT_FALSE(sql.empty());
        // PQexec runs all statements of the script and returns the result of the last one, or of
        // the one that failed. A script may end in a command or a query, so both kinds of success
        // are accepted.
        PGresult* res = PQexec(dbo.get(), sql.c_str());
        const bool ok = PQresultStatus(res) == PGRES_COMMAND_OK || PQresultStatus(res) == PGRES_TUPLES_OK;
        // Copied before PQclear(), which frees the message along with the result.
        const std::string error = PQresultErrorMessage(res);
        PQclear(res);
        ASSERT_TRUE(ok) << error;
    }
    qzTopLevelFrame::qzTopLevelFrame* start_with_remote_control()
    {
        cDialogPlayer player;
        auto entry = login();
        entry.slave = true;  // as --slave pre-selects it
        auto* frame = start(player, entry);
        // The listener starts after the main window is up, so without this pumping the first call
        // could find the port closed.
        qzGuiTest::pump_for(300);  // the after-init step
        return frame;
    }
    // From another thread, as an outside program; the GUI runs meanwhile.
    cAnswer remote(const std::string& method, const xmlrpc_c::paramList& args = {})
    {
        // Operations may need the GUI thread, so a call made directly from here would wait for a
        // thread that is itself waiting for the answer.
        auto pending = std::async(std::launch::async, [this, method, args] {
            return qzRemoteTest::call(port, method, args);
        });
        EXPECT_TRUE(qzGuiTest::pump_until([&] { return pending.wait_for(std::chrono::seconds(0)) ==
                                                       std::future_status::ready; },
                                          30000))
            << method;
        return pending.get();
    }
    static cRpcValue pair(int flag, cRpcValue second)
    {
        return cRpcValue(cRpcValue::cArray{cRpcValue(flag), std::move(second)});
    }

    int port = 0;
    fs::path log_file;
};

TEST_F(cRemoteClient, LocksOntoADemoPatientFoundByText)
{
    // Goes from attaching through refused searches, a lock and an unlock to a shutdown, all
    // through one client with one auth cookie.
    auto* frame = start_with_remote_control();
    ASSERT_NE(frame, nullptr);
    ASSERT_TRUE(qzGuiMain::_scripting_listener) << "--slave starts the listener";
    // The window title shows the personality and the port, so the user can see that the client is
    // under remote control.
    const std::string title = from_wx(frame->GetTitle());
    EXPECT_NE(title.find("(lab-device:" + std::to_string(port) + ")"), std::string::npos) << title;

    const auto version = remote("version");
    ASSERT_TRUE(version.result) << version.fault_text << version.transport_error;
    EXPECT_EQ(*version.result, cRpcValue("Quorel 0.9.11, cMacroPrimitives $Revision: 1.51 $"));

    // The configured personality replaces this other name, which is refused like any wrong one.
    EXPECT_EQ(remote("attach", params({text("quorel-client")})).result,
              std::optional(pair(0, "attach to personality [quorel-client] rejected")))
        << "only the configured personality";
    const auto attached = remote("attach", params({text("lab-device")}));
    ASSERT_TRUE(attached.result && attached.result->is_array()) << attached.fault_text << attached.transport_error;
    ASSERT_EQ(attached.result->as_array()[0], cRpcValue(1));
    const auto auth = text(attached.result->as_array()[1].as_text());

    struct cCase {
        std::string search;
        cRpcValue answer;
    };
    // Only a search that finds exactly one person may activate a patient. None, several and a text
    // with SQL in it are refused, and after each the current patient must still be unset and
    // unlocked.
    const std::vector<cCase> refused = {
        {"Zzyzxwq", pair(0, "no patient found for [Zzyzxwq]/null")},
        {"müller", pair(0, "several matching patients found for [müller]/null")},  // Müller, Mueller, Muller, Myller
        {"'; DROP TABLE dem.names; --", pair(0, "no patient found for ['; DROP TABLE dem.names; --]/null")},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.search);
        const auto answer = remote("lock_into_patient", params({auth, text(c.search)}));
        EXPECT_EQ(answer.result, std::optional(c.answer)) << answer.fault_text << answer.transport_error;
        EXPECT_FALSE(qzPerson::qzCurrentPatient().connected()) << "nobody activated";
        EXPECT_FALSE(qzPerson::qzCurrentPatient().locked());
    }
    ASSERT_TRUE(as_dbo("SELECT to_regclass('dem.names')::text")) << "the search text is only ever a value";

    // Lotte Hansen, now Berg: one person.
    const auto pk = as_dbo("SELECT id_identity FROM dem.names WHERE lastnames = 'Berg' AND firstnames = 'Lotte'");
    ASSERT_TRUE(pk);
    // Searched by the earlier surname. It must lead to the same identity as the row for Berg, and
    // the header must then show the present name.
    const auto locked = remote("lock_into_patient", params({auth, text("Hansen")}));
    ASSERT_TRUE(locked.result && locked.result->is_array()) << locked.fault_text << locked.transport_error;
    ASSERT_EQ(locked.result->as_array()[0], cRpcValue(1)) << locked.result->as_array()[1].as_text();
    const auto lock_cookie = text(locked.result->as_array()[1].as_text());
    // Reads the same current patient that the remote call activated, as tests and client share one
    // process.
    qzPerson::qzCurrentPatient holder;
    ASSERT_TRUE(holder.connected());
    EXPECT_EQ(holder.pk_identity(), std::optional<std::int64_t>(std::stoll(*pk)));
    EXPECT_TRUE(holder.locked());
    auto* top = frame->parts().top_panel;
    ASSERT_NE(top, nullptr);
    // The header may follow the activation a little later, so it is awaited and not read once.
    EXPECT_TRUE(qzGuiTest::pump_until(
        [&] { return from_wx(top->patient_selector->GetValue()).find("Berg") != std::string::npos; }, 5000))
        << "the header shows [" << from_wx(top->patient_selector->GetValue()) << "]";

    // A second lock_into_patient is refused even for the same person, unlike lock_loaded_patient,
    // which nests.
    EXPECT_EQ(remote("lock_into_patient", params({auth, text("Hansen")})).result,
              std::optional(pair(0, "already locked into a patient")));
    EXPECT_EQ(remote("unlock_patient", params({auth, lock_cookie})).result, std::optional(pair(1, "")));
    EXPECT_FALSE(holder.locked());

    // The controller closes the client: the clean exit stops the listener.
    wxWeakRef<wxWindow> alive(frame);
    // The answer reaches the caller before the window is gone, so the end of the client is awaited
    // separately. The forced flag is left out here.
    EXPECT_EQ(remote("shutdown_quorel", params({auth})).result, std::optional(cRpcValue(1)));
    EXPECT_TRUE(qzGuiTest::pump_until([&] { return !alive; }, 15000));
    EXPECT_FALSE(qzGuiMain::_scripting_listener);
    // A released listener object is not enough: the probe shows that the operating system no
    // longer accepts connections on the port.
    EXPECT_FALSE(qzRemoteTest::port_open(port));
    qzLog2::flush();
    const auto log = slurp(log_file);
    EXPECT_EQ(log.find("connection pool exhausted"), std::string::npos)
        << "remote control took a pooled connection from the GUI's readers";
}

// Makes opening the record slow from outside and checks two things together: the answer waits for
// the opening, and the GUI thread does not.
TEST_F(cRemoteClient, ARecordLockedElsewhereKeepsTheClientTickingAndTheAnswerFollowsItsOpening)
{
    auto* frame = start_with_remote_control();
    ASSERT_NE(frame, nullptr);
    const auto attached = remote("attach", params({text("lab-device")}));
    ASSERT_TRUE(attached.result && attached.result->is_array()) << attached.fault_text << attached.transport_error;
    const auto auth = text(attached.result->as_array()[1].as_text());
    const auto pk = as_dbo("SELECT id_identity FROM dem.names WHERE lastnames = 'Berg' AND firstnames = 'Lotte'");
    ASSERT_TRUE(pk);

    // A second workstation holds the tables the record's opening writes, for seconds.
    qzGuiTest::cHeldTables held(scratch.connect({.account = qzTestDb::eAccount::dbo, .read_write = true}),
                                "clin.allergy_state, qz.access_log", std::chrono::seconds(4));
    // Its ticks come from the GUI thread, so a blocked thread shows up as a long gap between two
    // of them.
    qzGuiTest::cTickRecorder timer;
    const auto locked = remote("lock_into_patient", params({auth, text("Hansen")}));
    // Read before join(), which waits for the tables to be released and would make the value true
    // in any case.
    const bool was_released = held.released();
    held.join();
    timer.Stop();

    ASSERT_TRUE(locked.result && locked.result->is_array()) << locked.fault_text << locked.transport_error;
    ASSERT_EQ(locked.result->as_array()[0], cRpcValue(1)) << locked.result->as_array()[1].as_text();
    EXPECT_TRUE(was_released) << "answered before the record was open";
    // A gap needs at least two ticks; with fewer the check below would pass without having
    // measured anything.
    ASSERT_GE(timer.ticks(), 2u);
    // A GUI thread stuck for the whole hold would show a gap of about 4000 ms. The limit of 1500
    // ms leaves room for a slow machine and still catches that.
    EXPECT_LT(timer.largest_gap(), std::chrono::milliseconds(1500)) << "the GUI thread waited for the lock";

    qzPerson::qzCurrentPatient holder;
    EXPECT_EQ(holder.pk_identity(), std::optional<std::int64_t>(std::stoll(*pk)));
    EXPECT_TRUE(holder.locked()) << "the lock follows the activation";
    // The opening writes this row to one of the held tables, so a count of 1 shows that it went
    // through once the tables were free.
    EXPECT_EQ(as_dbo("SELECT count(*)::text FROM clin.allergy_state WHERE fk_patient = $1", {*pk}), "1")
        << "the record was opened, not skipped";
    EXPECT_EQ(remote("unlock_patient", params({auth, text(locked.result->as_array()[1].as_text())})).result,
              std::optional(pair(1, "")));
}

TEST_F(cRemoteClient, WithoutSlaveNothingListens)
{
    cDialogPlayer player;
    auto entry = right(label("scratch", scratch.name()));
    // The only setting that should matter here, as the port and personality are configured as in
    // the other tests.
    entry.slave = false;
    entry.debug = false;
    player.logins = {{entry}};
    // Startup may ask this question; the prepared answer keeps the dialog from blocking the test.
    player.question_answers["Checking database language settings"] = wxID_NO;
    wxWindow* shown = nullptr;
    // startup() hands over the main window through the callback, which is how the test gets at the
    // frame and its title.
    ASSERT_TRUE(qzGuiMain::startup([&](wxWindow* w) { shown = w; }));
    ASSERT_NE(shown, nullptr);
    EXPECT_FALSE(qzGuiMain::_scripting_listener);
    EXPECT_FALSE(qzRemoteTest::port_open(port));
    auto* frame = dynamic_cast<qzTopLevelFrame::qzTopLevelFrame*>(shown);
    ASSERT_NE(frame, nullptr);
    const std::string title = from_wx(frame->GetTitle());
    EXPECT_EQ(title.find("lab-device"), std::string::npos) << title;
}

}  // namespace
