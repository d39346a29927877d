// The real client's start-up with all its parts plugged in: no seam left
// empty, the maintenance warning shown only when its sender may announce
// downtime, and a picture of the main window for people to look at.

#include "qzActivationTestSupport.hpp"
#include "qzStartupTestSupport.hpp"
#include "qzLockWaitTestSupport.hpp"

#include "test_qzPG2Support.hpp"

#include "qzBackendListener.hpp"
#include "qzClinicalRecord.hpp"
#include "qzEMRStructItems.hpp"
#include "qzExportLatexLab.hpp"
#include "qzExportLatexMedication.hpp"
#include "qzExportLatexVaccinations.hpp"
#include "qzFormTables.hpp"
#include "qzForms.hpp"
#include "qzCfg2.hpp"
#include "qzDispatcher.hpp"
#include "qzDispatcherEvents.hpp"
#include "qzGuiBroker.hpp"
#include "qzGuiMain.hpp"
#include "qzHooks.hpp"
#include "qzI18N.hpp"
#include "qzLog2.hpp"
#include "qzMainMenu.hpp"
#include "qzPG2Runners.hpp"
#include "qzPatSearchWidgets.hpp"
#include "qzPersonPatient.hpp"
#include "qzPersonSearch.hpp"
#include "qzPlugin.hpp"
#include "qzTasks.hpp"
#include "qzTools.hpp"
#include "qzTarvoSpace.hpp"
#include "qzTopLevelFrame.hpp"
#include "qzTopPanel.hpp"

#include <wx/menu.h>

#include <map>
#include <wx/statusbr.h>

#include <gtest/gtest.h>

#include <map>

#include <algorithm>
#include <future>
#include <fstream>
#include <mutex>
#include <sstream>

namespace {

using namespace qzShellTest;
using qzGuiHelpers::from_wx;
using qzGuiHelpers::to_wx;

// Gives each test a scratch profile and a log file inside it, so that a test can judge a start by
// reading back what was logged. The level is changed for the whole process, which is why SetUp
// keeps the old one and TearDown puts it back.
class cClientStartup : public cStartupFixture {
protected:
    void SetUp() override
    {
        cStartupFixture::SetUp();
        // A skip in the base SetUp only leaves that function, so this one has to look for itself;
        // otherwise it would go on to prepare a start that never runs.
        if (IsSkipped()) return;
        use_scratch_profile();
        without_test_seams();
        log_file = home / "client.log";
        qzLog2::open_file(log_file);
        // Read before the next line changes it, because this is the value TearDown sets again.
        saved_level = qzLog2::get_level();
        qzLog2::set_level(qzLog2::eLevel::info);
    }
    void TearDown() override
    {
        cStartupFixture::TearDown();
        // saved_level means something only once SetUp has got past its skip check. Before that it
        // holds its zero value, which must not become the level of the tests that follow.
        if (home.empty()) return;
        qzLog2::set_level(saved_level);
    }
    std::string logged()
    {
        // Lines still in the log's buffer would be missing from the file, and a search would then
        // wrongly report that something was not logged.
        qzLog2::flush();
        return slurp(log_file);
    }
    // A plain substring search over the whole file, read anew on each call. It can therefore serve
    // as the condition of a pump_until, but it cannot tell an old line from a new one.
    bool logged_line(const std::string& part) { return logged().find(part) != std::string::npos; }
    int menu_id(qzTopLevelFrame::qzTopLevelFrame* frame, const std::string& menu, const std::string& item)
    {
        auto* bar = frame->GetMenuBar();
        // wxWidgets strips the mnemonic marks from both sides before it compares, so "&Quorel" and
        // "Quorel" find the same menu. The result is wxNOT_FOUND when the menu or the item does
        // not exist, and callers check for that before they send an event.
        return bar->FindMenuItem(qzGuiHelpers::to_wx(menu), qzGuiHelpers::to_wx(item));
    }

    fs::path log_file;
    qzLog2::eLevel saved_level{};
};

TEST_F(cClientStartup, EverySeamIsSetAndTheWindowHasItsParts)
{
    add_staff_for_me();
    // The workplace loads every plugin of this build.
    std::string load_list;
    // Builds a PostgreSQL array literal: the first name is preceded by "{", later ones by ",", so
    // two classes cA and cB give "{cA,cB}". The names go in unquoted, which holds as long as none
    // contains a comma, a brace, a quote or a backslash.
    for (const auto& entry : qzPlugin::plugin_registry())
        load_list += (load_list.empty() ? "{" : ",") + entry.class_name;
    load_list += "}";
    // Has to be stored before start(), since the plugins are loaded from this list while the
    // client comes up.
    as_dbo("SELECT cfg.set_option('tarvospace.notebook.plugin_load_order', $1::text[], 'Local Default', NULL, "
           "'xxxDEFAULTxxx')",
           {load_list});
    cDialogPlayer player;
    auto* frame = start(player);
    ASSERT_NE(frame, nullptr);
    qzGuiTest::pump_for(300);  // the after-init step

    // Comparing with an empty list rather than testing for emptiness makes a failure print the
    // names of the seams that were left out.
    EXPECT_EQ(qzGuiMain::unset_seams(), std::vector<std::string>{});
    // A second, independent look at the same question: a part that was missing when the start
    // needed it leaves this line in the log, even if its seam was filled later.
    const std::string log = logged();
    EXPECT_EQ(log.find("is not set, its part is missing"), std::string::npos) << log;

    EXPECT_NE(frame->mainmenu, nullptr);
    EXPECT_EQ(frame->GetMenuBar(), frame->mainmenu);
    EXPECT_NE(dynamic_cast<qzTarvoSpace::cTarvoSpaceLayoutMgr*>(frame->LayoutMgr), nullptr);
    // Every loaded plugin has its item in "Go to plugin", and one that asks
    // for a menu item has it in that menu, after the menu's own entries and
    // in load order.
    const auto& pages = frame->parts().pages;
    std::vector<std::string> names, items;
    std::map<std::string, std::vector<std::string>> asked;  // menu -> labels in load order
    for (const auto& plugin : pages) {
        const auto info = plugin->MenuInfo();
        // The label is stripped of its mnemonic here because it stands for the entry in the "Go to
        // plugin" menu, whereas the raw label kept in the next line is compared with
        // GetItemLabel(), which still carries the "&". A plugin without menu information counts
        // under its own name.
        names.push_back(info ? from_wx(wxMenuItem::GetLabelText(qzGuiHelpers::to_wx(info->second))) : plugin->name());
        if (info) asked[info->first].push_back(info->second);
    }
    for (const auto& [menu_name, labels] : asked) {
        auto* menu = frame->parts().menu(menu_name);
        // An assertion, not an expectation, because the lines below dereference the menu.
        ASSERT_NE(menu, nullptr) << menu_name;
        std::vector<std::string> tail;
        const auto count = menu->GetMenuItemCount();
        // Walks the last labels.size() entries: with 5 items and 2 labels it starts at 3 and reads
        // 3 and 4. The counts are unsigned, so std::min keeps a menu shorter than its labels from
        // wrapping round; 1 item and 2 labels start at 0, and the comparison then fails in the
        // ordinary way.
        for (auto i = count - std::min(count, labels.size()); i < count; ++i)
            tail.push_back(from_wx(menu->FindItemByPosition(i)->GetItemLabel()));
        EXPECT_EQ(tail, labels) << menu_name;
    }
    for (auto* item : frame->menu_plugins->GetMenuItems()) items.push_back(from_wx(item->GetItemLabelText()));
    EXPECT_FALSE(names.empty()) << "the workplace's default plugins";
    // A plugin with a menu item is listed under that item's label.
    EXPECT_EQ(items.size(), names.size());
    auto* top = frame->parts().top_panel;
    ASSERT_NE(top, nullptr);
    // Focus arrives through the event loop, so the test pumps until it is there instead of asking
    // once.
    EXPECT_TRUE(qzGuiTest::pump_until([&] { return wxWindow::FindFocus() == top->patient_selector; }))
        << "the active-patient selector has the focus";
}

// The tables that forms put in are the exporters', which the business layer
// cannot call: the real start-up hands them over, and a form filled on a
// worker afterwards gets them.
TEST_F(cClientStartup, TheStartUpGivesTheFormsTheExportersTables)
{
    add_staff_for_me();
    const auto patient =
        std::stoll(*as_dbo("INSERT INTO dem.identity (gender, dob) VALUES ('f', '1970-03-04 12:00+01') RETURNING pk"));
    // The tables are shared by the whole process, so an earlier test may have left them filled.
    // Emptying them first means that the check after start() can pass only if this start put them
    // in.
    qzForms::set_form_tables({});
    cDialogPlayer player;
    auto* frame = start(player);
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(qzForms::unset_form_tables(), std::vector<std::string>{});

    // Carries the worker's results back to the main thread: what the placeholders gave, and what
    // the exporters give when called directly for the same patient. Both are worked out on the
    // worker and compared only after it has finished.
    struct cFilled {
        std::map<std::string, std::optional<qzForms::cPlaceholderValue>> values;
        std::map<std::string, std::string> expected;
    };
    // The explicit launch policy matters: under the default one the call may be deferred until
    // get(), and wait_for() would then never report ready. The main thread stays free to pump
    // events while the worker reads.
    auto filled = std::async(std::launch::async, [patient] {
        cFilled out;
        qzForms::cPatientPlaceholders source(patient);
        out.values["$<lab_table::latex>$"] = source.value_of("$<lab_table::latex>$");
        out.expected["$<lab_table::latex>$"] = qzExportLatexLab::format_test_results_of_patient(patient);
        out.values["$<current_meds_table::latex>$"] = source.value_of("$<current_meds_table::latex>$");
        out.expected["$<current_meds_table::latex>$"] = qzExportLatexMedication::format_substance_intake(patient);
        out.values["$<current_meds_notes::latex>$"] = source.value_of("$<current_meds_notes::latex>$");
        out.expected["$<current_meds_notes::latex>$"] = qzExportLatexMedication::format_substance_intake_notes(patient);
        out.values["$<latest_vaccs_table::latex>$"] = source.value_of("$<latest_vaccs_table::latex>$");
        out.expected["$<latest_vaccs_table::latex>$"] = qzExportLatexVaccinations::format_latest_vaccinations(patient);
        return out;
    });
    // Waiting zero seconds only asks for the state, so the window's events go on being handled
    // between two looks. If the time runs out, the test still does not leave before the worker
    // ends, because the destructor of a future from std::async waits for it.
    ASSERT_TRUE(qzGuiTest::pump_until(
        [&] { return filled.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 60000));
    // An exception thrown on the worker comes out here and fails the test.
    const auto result = filled.get();
    for (const auto& [placeholder, expected] : result.expected) {
        const auto& value = result.values.at(placeholder);
        // Stops before the dereferences below when a placeholder was not resolved at all, which is
        // a different outcome from an empty text.
        ASSERT_TRUE(value.has_value()) << placeholder;
        EXPECT_TRUE(value->is_latex) << placeholder;
        EXPECT_EQ(value->text, expected) << placeholder;
        // Equality alone would also hold if the exporter and the placeholder were both empty.
        EXPECT_FALSE(value->text.empty()) << placeholder;
    }
}

// A start on a workstation set up as it should be logs no warning and no
// error: a warning in the log is there to be read. The icon is the one
// part a test machine may lack; its absence is told once, not per window.
TEST_F(cClientStartup, ANormalStartLogsNoWarningOrError)
{
    add_staff_for_me();
    // What the launcher has done before the GUI: the command line read, the
    // locale active, the user's directories made, the hook run (whose
    // default script the first start ever made).
    add_source("cli", "");
    // Puts LANG back on every way out of the test, including an assertion that returns early. The
    // old value is copied into a string because the pointer from getenv may no longer be valid
    // once setenv has run.
    struct cLang {
        std::optional<std::string> old = std::getenv("LANG") ? std::optional<std::string>(std::getenv("LANG"))
                                                              : std::nullopt;
        ~cLang()
        {
            // An unset variable is not the same as an empty one, so it is removed again rather
            // than set to "".
            if (old)
                ::setenv("LANG", old->c_str(), 1);
            else
                ::unsetenv("LANG");
        }
    } lang;
    ::setenv("LANG", "C.UTF-8", 1);
    // Comes after LANG has been set, so that the locale is chosen under the test's value and not
    // under that of the machine it runs on.
    qzI18N::activate_locale();
    for (const char* d : {".quorel/scripts", ".quorel/spellcheck", ".quorel/tmp", "quorel/logs"})
        fs::create_directories(home / d);
    qzHooks::run_hook_script("startup-before-GUI");
    qzLog2::open_file(log_file);  // the log of this start
    cDialogPlayer player;
    auto* frame = start(player);
    ASSERT_NE(frame, nullptr);
    qzGuiTest::pump_for(300);  // the after-init step
    const bool icon_installed = qzTools::get_icon_file().has_value();
    std::istringstream log(logged());
    std::vector<std::string> faults;
    int icon_warnings = 0;
    for (std::string line; std::getline(log, line);) {
        // The level is matched together with the blanks around it, as it stands in its column, so
        // a message that merely mentions the word ERROR in its text is not taken for one.
        if (line.find("  WARNING ") == std::string::npos && line.find("  ERROR ") == std::string::npos &&
            line.find("  CRITICAL ") == std::string::npos)
            continue;
        if (line.find("-------- ") != std::string::npos) continue;  // the log's own markers
        // The excuse holds only where no icon is installed. On a machine that has one, the same
        // line falls through and is counted as a fault.
        if (!icon_installed && line.find("no icon file found") != std::string::npos) {
            ++icon_warnings;
            continue;
        }
        // The whole line is kept, so that the failed comparison below shows what was logged and
        // not just how much.
        faults.push_back(line);
    }
    EXPECT_EQ(faults, std::vector<std::string>{});
    EXPECT_LE(icon_warnings, 1);
}

// The real client's check before a patient change: a progress note written
// in an encounter without an assessment has the encounter editor shown
// ("Edit on patient change" is on by default), and the change goes on.
TEST_F(cClientStartup, APatientChangeAfterANoteShowsTheEncounterEditor)
{
    add_staff_for_me();
    // Adds an identity and its name in two steps, since the name row refers to the identity's key.
    // as_dbo hands the key back as text, which goes into the second statement as it is and is
    // turned into a number only for the caller.
    auto add_patient = [&](const std::string& first, const std::string& last) {
        auto pk = as_dbo("INSERT INTO dem.identity (gender, dob) VALUES ('f', '1970-03-04 12:00+01') RETURNING pk");
        as_dbo("INSERT INTO dem.names (id_identity, firstnames, lastnames) VALUES ($1, $2, $3)", {pk, first, last});
        return std::stoll(*pk);
    };
    const auto anna = add_patient("Anna", "Erstling");
    const auto berta = add_patient("Berta", "Zweitling");
    const std::string editor = "edit encounter details";
    cDialogPlayer player;
    // The player answers a dialog by its title. Without an answer set up beforehand, a modal
    // dialog would have nobody to close it.
    player.dialog_answers[editor] = wxID_CANCEL;
    auto* frame = start(player);
    ASSERT_NE(frame, nullptr);
    qzGuiTest::pump_for(300);  // the after-init step

    ASSERT_TRUE(qzGuiTest::activate_key_and_wait(anna));
    EXPECT_EQ(player.count("dialog", editor), 0) << "no patient before: nothing to check";
    // The note has to go into the very encounter that the activation made current, because that is
    // the one examined when the patient is changed.
    const auto encounter =
        std::to_string(qzPerson::qzCurrentPatient().patient()->get_emr()->active_encounter().pk());
    auto episode = as_dbo("INSERT INTO clin.episode (fk_encounter, description, is_open) VALUES ($1, 'Husten', true) "
                          "RETURNING pk",
                          {encounter});
    // Only a row of category 's' is written. With no assessment beside it, the encounter is in the
    // state that brings up the editor.
    as_dbo("INSERT INTO clin.clin_narrative (fk_encounter, fk_episode, soap_cat, narrative) "
           "VALUES ($1, $2, 's', 'seit drei Tagen')",
           {encounter, episode});

    ASSERT_TRUE(qzGuiTest::activate_key_and_wait(berta));
    // The count was 0 after the first activation, so this 1 belongs to the change from Anna to
    // Berta.
    EXPECT_EQ(player.count("dialog", editor), 1) << "the encounter editor is shown before the change";
    EXPECT_EQ(qzPerson::qzCurrentPatient().patient()->ID(), berta) << "cancelling the editor vetoes nothing";
    EXPECT_FALSE(logged_line("no encounter editor installed"));
}

// The check's reads wait on another workstation's lock: the window goes on
// ticking and stays open, a second change asked for meanwhile is dropped,
// and the change completes once the lock is let go.
TEST_F(cClientStartup, APatientChangeWhoseCheckWaitsOnALockKeepsTheWindowAndTakesNoSecondChange)
{
    add_staff_for_me();
    auto add_patient = [&](const std::string& first, const std::string& last) {
        auto pk = as_dbo("INSERT INTO dem.identity (gender, dob) VALUES ('f', '1970-03-04 12:00+01') RETURNING pk");
        as_dbo("INSERT INTO dem.names (id_identity, firstnames, lastnames) VALUES ($1, $2, $3)", {pk, first, last});
        return std::stoll(*pk);
    };
    const auto anna = add_patient("Anna", "Erstling");
    const auto berta = add_patient("Berta", "Zweitling");
    const auto carla = add_patient("Carla", "Drittling");
    const std::string editor = "edit encounter details";
    cDialogPlayer player;
    player.dialog_answers[editor] = wxID_CANCEL;
    auto* frame = start(player);
    ASSERT_NE(frame, nullptr);
    qzGuiTest::pump_for(300);  // the after-init step
    ASSERT_TRUE(qzGuiTest::activate_key_and_wait(anna));
    const auto encounter =
        std::to_string(qzPerson::qzCurrentPatient().patient()->get_emr()->active_encounter().pk());
    auto episode = as_dbo("INSERT INTO clin.episode (fk_encounter, description, is_open) VALUES ($1, 'Husten', true) "
                          "RETURNING pk",
                          {encounter});
    as_dbo("INSERT INTO clin.clin_narrative (fk_encounter, fk_episode, soap_cat, narrative) "
           "VALUES ($1, $2, 's', 'seit drei Tagen')",
           {encounter, episode});
    // These reads are allowed to finish before the table is locked, so that what waits below is
    // the check itself and not a page that is still loading.
    qzGuiTest::pump_for(300);  // the pages' reads of the note

    // Has to outlast everything up to the check that the lock is not yet released, yet stay well
    // below the 30 seconds allowed for the change to end. A machine too slow for this is noticed
    // by that check instead of passing by luck.
    constexpr auto hold = std::chrono::seconds(4);
    // Records how long the event loop was ever silent; it starts before the lock is taken, so the
    // whole wait is covered.
    qzGuiTest::cTicks ticks;
    // ACCESS EXCLUSIVE is the one table lock mode in PostgreSQL that also blocks a plain SELECT;
    // any weaker mode would let the check read on and the test would prove nothing.
    auto lock = std::make_unique<qzGuiTest::cHeldLock>(scratch, "LOCK TABLE clin.clin_narrative IN ACCESS EXCLUSIVE MODE",
                                                       hold);
    qzTasks::cLatest first_slot, second_slot;
    std::optional<bool> first, second;
    bool released_at_switch = false;
    // The callback notes the state of the lock at the moment the change ends. Asked later, the
    // lock would be released in any case and would say nothing about the order of events. It
    // captures locals by reference, so the test waits for it before it goes on to the final
    // checks.
    qzPatSearchWidgets::activate_patient_by_key(first_slot, berta, false, [&](bool ok) {
        first = ok;
        released_at_switch = lock->released();
    });
    qzPerson::qzCurrentPatient holder;
    // The second request is sent only once the first is known to be in its check; sent earlier, it
    // might not meet a running check at all.
    ASSERT_TRUE(qzGuiTest::pump_until([&] { return holder.checking(); }, 10000)) << "the checks never began";

    qzPatSearchWidgets::activate_patient_by_key(second_slot, carla, false, [&](bool ok) { second = ok; });
    ASSERT_TRUE(qzGuiTest::pump_until([&] { return second.has_value(); }, 10000));
    EXPECT_EQ(second, true) << "a dropped change is no failure";
    // The weak reference turns null when the window is destroyed. wxWidgets may put off deleting a
    // closed frame until the event loop is idle, hence the short pumping after Close() before the
    // reference is looked at.
    wxWeakRef<wxWindow> alive(frame);
    frame->Close();
    qzGuiTest::pump_for(50);
    EXPECT_TRUE(alive) << "the window stays while the checks run";
    // Shows that the observations around it were really made while the lock was held.
    EXPECT_FALSE(lock->released());
    EXPECT_EQ(holder.pk_identity(), anna) << "nothing changes before the checks have answered";
    EXPECT_EQ(player.count("dialog", editor), 0);

    ASSERT_TRUE(qzGuiTest::pump_until([&] { return first.has_value(); }, 30000)) << "the change never ended";
    ticks.stop();
    EXPECT_EQ(first, true);
    EXPECT_TRUE(released_at_switch) << "the change waited for the lock";
    EXPECT_EQ(holder.pk_identity(), berta) << "the first change, not the one asked for meanwhile";
    EXPECT_EQ(player.count("dialog", editor), 1) << "the check saw the note once the lock was let go";
    EXPECT_FALSE(holder.checking());
    // A window thread that itself waited for the lock would show a gap of close to the 4 seconds
    // it is held, far above this bound, while ordinary work stays below it.
    EXPECT_LT(ticks.largest_gap(), std::chrono::milliseconds(1000)) << "the window stood while the check waited";
    lock.reset();
}

// ---------------------------------------------------------------- downtime

// A login account of its own that may connect but is no staff member.
class cOutsider {
public:
    cOutsider(const std::string& database) : m_database(database)
    {
        // Kept open for the life of the object, because the destructor needs the same rights to
        // remove the role again.
        m_super = qzTestDb::connect({.account = qzTestDb::eAccount::superuser, .read_write = true});
        // Roles belong to the whole server and not to one database, so the process number keeps
        // test programs that run side by side from taking each other's role.
        m_name = "qz-outsider-" + std::to_string(::getpid());
        // A run that was killed leaves its role behind, and a later process may be given the same
        // number.
        qzTestDb::exec(m_super.get(), "DROP ROLE IF EXISTS \"" + m_name + "\"");
        qzTestDb::exec(m_super.get(), "CREATE ROLE \"" + m_name + "\" LOGIN PASSWORD 'outsider-pw'");
        qzTestDb::exec(m_super.get(), "GRANT CONNECT ON DATABASE \"" + database + "\" TO \"" + m_name + "\"");
        const auto& p = qzTestDb::params();
        conn.reset(PQconnectdb(("host=" + p.host + " port=" + std::to_string(p.port) + " dbname=" + database +
                                " user=" + m_name + " password=outsider-pw")
                                   .c_str()));
        // PQconnectdb hands back an object even when the login failed, so only the status tells
        // whether the session can be used.
        if (PQstatus(conn.get()) != CONNECTION_OK)
            throw std::runtime_error(std::string("outsider cannot connect: ") + PQerrorMessage(conn.get()));
    }
    ~cOutsider()
    {
        // The order counts: the outsider's session ends first, then the grant is taken back, and
        // only then can the role go, since PostgreSQL refuses to drop a role that still holds
        // privileges on a database.
        conn.reset();
        try {
            qzTestDb::exec(m_super.get(), "REVOKE CONNECT ON DATABASE \"" + m_database + "\" FROM \"" + m_name + "\"");
            qzTestDb::exec(m_super.get(), "DROP ROLE \"" + m_name + "\"");
        } catch (const std::exception& e) {
            // An exception must not leave a destructor, as that would end the whole test program;
            // it is reported as a failure of the running test instead.
            ADD_FAILURE() << e.what();
        }
    }
    qzTestDb::cConn conn;

private:
    std::string m_database;
    std::string m_name;
    qzTestDb::cConn m_super;
};

TEST_F(cClientStartup, MaintenanceWarningOnlyFromTheOwnerOrStaff)
{
    add_staff_for_me();
    cDialogPlayer player;
    player.question_answers["Database shutdown warning"] = wxID_NO;  // "Finish work"
    auto* frame = start(player);
    ASSERT_NE(frame, nullptr);
    // Without a running listener no notification would reach the client, and the part that expects
    // no warning would pass for the wrong reason.
    ASSERT_TRUE(qzBackendListener::qzBackendListener().running());
    const char* caption = "Database shutdown warning";
    // The quotes are needed because the channel name ends in a colon, which a bare identifier may
    // not contain.
    const std::string notify = R"(NOTIFY "db_maintenance_warning:")";

    {
        SCOPED_TRACE("an account that may connect but is neither owner nor staff: logged, not shown");
        // Lives to the end of this block, so the sender's session is still there when the client
        // looks up who sent the notification. A sender that has already gone is a case of its own,
        // tested further down.
        cOutsider outsider(scratch.name());
        qzTestDb::exec(outsider.conn.get(), notify);
        // Waiting for the refusal in the log proves that the notification arrived and was judged.
        // Only then does the absence of a warning mean anything; the further 200 ms give a wrongly
        // shown one time to appear.
        EXPECT_TRUE(qzGuiTest::pump_until([&] { return logged_line("which may not announce downtime: not shown"); },
                                          5000));
        qzGuiTest::pump_for(200);
        EXPECT_EQ(player.count("question", caption), 0);
        EXPECT_NE(qzGuiHelpers::from_wx(frame->GetStatusBar()->GetStatusText(0)),
                  "The database will be shut down for maintenance in a few minutes.");
    }
    {
        SCOPED_TRACE("the database owner: shown");
        qzTestDb::exec(dbo.get(), notify);
        // The player's counts add up over the whole test: 0 after the outsider, 1 here, and 2
        // after the client's own announcement.
        EXPECT_TRUE(qzGuiTest::pump_until([&] { return player.count("question", caption) == 1; }, 5000));
        EXPECT_EQ(qzGuiHelpers::from_wx(frame->GetStatusBar()->GetStatusText(0)),
                  "The database will be shut down for maintenance in a few minutes.");
    }
    {
        SCOPED_TRACE("\"Announce downtime\" of this staff member's client: every client, this one too, shows it");
        const int id = menu_id(frame, "&Quorel", "Announce downtime");
        ASSERT_NE(id, wxNOT_FOUND);
        wxCommandEvent ev(wxEVT_MENU, id);
        // ProcessEvent returns after the handler has run, so the confirmation can be counted at
        // once. The warning itself travels through the server and back to the listener, and has to
        // be waited for.
        frame->GetEventHandler()->ProcessEvent(ev);
        EXPECT_EQ(player.count("message", "Announcing database maintenance downtime"), 1) << "asked first";
        EXPECT_TRUE(qzGuiTest::pump_until([&] { return player.count("question", caption) == 2; }, 5000));
    }
    EXPECT_TRUE(frame->IsShown()) << "\"Finish work\" keeps the client running";
}

// The running client's menu bar reaches the pages' commands by the menu
// identifiers: each opens its page's own dialog, and
// one bound to the active patient without a patient only says why.
TEST_F(cClientStartup, TheMenuBarRunsThePagesCommands)
{
    add_staff_for_me();
    cDialogPlayer player;
    auto* frame = start(player);
    ASSERT_NE(frame, nullptr);
    qzGuiTest::pump_for(300);  // the after-init step
    // The last step of this test depends on there being no active patient.
    ASSERT_FALSE(qzPerson::qzCurrentPatient().connected());
    // Drops whatever the start itself showed, so that the sizes checked below count only what the
    // menu commands open.
    player.shown.clear();
    struct cCase {
        const char* menu;
        const char* item;
        const char* dialog;  // the page's dialog, cancelled
    } cases[] = {
        {"&Person", "&Register person", "Adding new person"},
        {"&Tools", "Snellen chart", "Snellen Chart Setup"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.item);
        player.dialog_answers[c.dialog] = wxID_CANCEL;
        const int id = menu_id(frame, c.menu, c.item);
        ASSERT_NE(id, wxNOT_FOUND);
        wxCommandEvent ev(wxEVT_MENU, id);
        frame->GetEventHandler()->ProcessEvent(ev);
        EXPECT_TRUE(qzGuiTest::pump_until([&] { return player.count("dialog", c.dialog) == 1; }, 5000));
    }
    // One dialog per case and nothing besides: an extra message box would raise the number.
    EXPECT_EQ(player.shown.size(), 2u);

    std::vector<std::string> said;
    // Declared after the vector it writes to, so the subscription ends before the vector does. An
    // event without a text is stored as an empty string and would show up in the comparison below.
    auto listening = qzDispatcher::subscribe<qzDispatcher::cStatusText>(
        [&said](const qzDispatcher::cStatusText& e) { said.push_back(e.msg.value_or("")); });
    const int stays = menu_id(frame, "&EMR", "&Hospitalizations");
    ASSERT_NE(stays, wxNOT_FOUND);
    wxCommandEvent ev(wxEVT_MENU, stays);
    frame->GetEventHandler()->ProcessEvent(ev);
    EXPECT_TRUE(qzGuiTest::pump_until([&] { return !said.empty(); }, 5000));
    EXPECT_EQ(said, std::vector<std::string>{"Cannot manage hospital stays. No active patient."});
    EXPECT_EQ(player.shown.size(), 2u) << "no dialog without a patient";
    EXPECT_TRUE(frame->IsShown());
}

TEST_F(cClientStartup, TheSenderOfAnAnnouncementByAccount)
{
    add_staff_for_me();
    // No client is started in this test, so the login that the lookup connects with has to be set
    // by hand.
    qzLoginInfo::set_default_login(qzPG2Test::login_for(qzTestDb::eAccount::user, scratch.name()));
    auto pid_of = [](PGconn* c) { return PQbackendPID(c); };
    cOutsider outsider(scratch.name());
    auto user = scratch.connect({.account = qzTestDb::eAccount::user});
    auto super = scratch.connect({.account = qzTestDb::eAccount::superuser});
    // Filled with the server process number of a connection that is closed again when the block
    // ends, which gives a number that once belonged to a real sender.
    int gone = 0;
    {
        auto c = scratch.connect({.account = qzTestDb::eAccount::dbo});
        gone = pid_of(c.get());
    }
    // Its server process ends a moment after the connection closed.
    ASSERT_TRUE(qzGuiTest::pump_until(
        [&] { return !qzPG2::check_downtime_announcer(gone).connected; }, 3000));
    // The outsider separates the two flags: its session is found, so it is connected, but it is
    // not allowed. For the sender that has gone, both are false and the account name is empty.
    struct cCase {
        const char* name;
        int pid;
        bool connected, allowed;
        std::string account;
    } cases[] = {
        {"database owner", pid_of(dbo.get()), true, true, qzTestDb::params().dbo_user},
        {"practice account (staff group)", pid_of(user.get()), true, true, qzTestDb::params().user},
        {"superuser", pid_of(super.get()), true, true, qzTestDb::params().superuser},
        {"outsider", pid_of(outsider.conn.get()), true, false, "qz-outsider-" + std::to_string(::getpid())},
        {"disconnected sender", gone, false, false, ""},
    };
    for (const auto& c : cases) {
        auto who = qzPG2::check_downtime_announcer(c.pid);
        EXPECT_EQ(who.connected, c.connected) << c.name;
        EXPECT_EQ(who.allowed, c.allowed) << c.name;
        EXPECT_EQ(who.account, c.account) << c.name;
    }
}

// ---------------------------------------------------------------- a lost server

// The name_mod_db signals the client's listener sent (on its own thread).
class cNameSignals {
public:
    cNameSignals()
        : m_rx(
              [this](const qzDispatcher::cKwargs& kw) {
                  std::lock_guard lock(m_mutex);
                  // A missing key counts as "" or false, so an ordinary change signal that carries
                  // no "reconnected" is stored as false.
                  m_seen.push_back({qzDispatcher::kw_get<std::string>(kw, "pk_identity").value_or(""),
                                    qzDispatcher::kw_get<bool>(kw, "reconnected").value_or(false)});
              },
              {.signal = "name_mod_db"})
    {
    }
    // Both parts have to match. This lets a test tell the request to read again after a lost
    // connection (true) from a change reported by the database (false) for the same patient.
    bool has(std::int64_t pk, bool reconnected)
    {
        std::lock_guard lock(m_mutex);
        return std::any_of(m_seen.begin(), m_seen.end(), [&](const auto& s) {
            return s.first == std::to_string(pk) && s.second == reconnected;
        });
    }

private:
    std::mutex m_mutex;
    std::vector<std::pair<std::string, bool>> m_seen;
    qzDispatcher::cConnection m_rx;  // last: goes first
};

// The last names a person search on a worker finds; none when it failed.
std::optional<std::vector<std::string>> search_on_a_worker(const std::string& text)
{
    // Shared between the waiting function and the callbacks, which may still run after the wait
    // has given up; each callback holds its own reference, so the object outlives the function if
    // need be.
    struct cAnswer {
        bool done = false;
        std::optional<std::vector<std::string>> names;
    };
    auto answer = std::make_shared<cAnswer>();
    qzTasks::submit([text] { return qzPersonSearch::cPatientSearcher_SQL().get_identities(text); },
                    [answer](std::optional<qzPersonSearch::cIdentities> found) {
                        // Made before the loop, so a search that found nobody gives an empty list,
                        // while a failed one leaves the optional without a value.
                        answer->names.emplace();
                        for (auto& p : found.value_or(qzPersonSearch::cIdentities{}))
                            answer->names->push_back(p.read_field("lastnames").as_text());
                        answer->done = true;
                    },
                    [answer](std::exception_ptr) { answer->done = true; });
    EXPECT_TRUE(qzGuiTest::pump_until([&] { return answer->done; }, 20000)) << "no answer to [" << text << "]";
    return answer->names;
}

// The test server restarts (port and socket kept) under the running client,
// while a read runs on a worker. That read fails and the user is told; the
// rest recovers without a word: the pools' connections, the kept one of the
// activation and the listener's are opened again, and the pages are told to
// read again what may have changed meanwhile. Restarting ends every session
// of the server, so the test runs alone (serial_tests.cmake).
TEST_F(cClientStartup, TheServerRestartsUnderTheRunningClient)
{
    add_staff_for_me();
    auto add_patient = [&](const std::string& first, const std::string& last) {
        auto pk = as_dbo("INSERT INTO dem.identity (gender, dob) VALUES ('f', '1970-03-04 12:00+01') RETURNING pk");
        as_dbo("INSERT INTO dem.names (id_identity, firstnames, lastnames) VALUES ($1, $2, $3)", {pk, first, last});
        return std::stoll(*pk);
    };
    const auto anna = add_patient("Anna", "Erstling");
    const auto berta = add_patient("Berta", "Zweitling");
    // Gives -1 when no patient is active, so that a comparison with a real key fails instead of
    // reading a patient who is not there.
    auto active = [] {
        qzPerson::qzCurrentPatient holder;
        return holder.connected() ? holder.patient()->ID() : -1;
    };
    cNameSignals names;
    cDialogPlayer player;
    auto* frame = start(player);
    ASSERT_NE(frame, nullptr);
    qzBackendListener::qzBackendListener listener;
    ASSERT_TRUE(listener.running());

    // The client in use: a patient active, a search answered on a worker.
    ASSERT_TRUE(qzGuiTest::activate_key_and_wait(anna));
    EXPECT_EQ(active(), anna);
    EXPECT_EQ(search_on_a_worker("Zweitling"), std::vector<std::string>{"Zweitling"});
    // A new connection is served by another server process, so a changed number is the sign that
    // the listener has connected again.
    const int listener_pid = listener.backend_pid();

    auto failed = std::make_shared<std::exception_ptr>();
    // Sleeps long enough to be still running when the server goes down. The handler keeps the
    // exception so that its type can be checked later.
    qzTasks::submit([] { qzPG2::run_ro_queries({"SELECT pg_sleep(60)"}); }, [] {},
                    [failed](std::exception_ptr e) { *failed = e; });
    {
        // Confined to this block, so that this helper connection is closed before the restart.
        auto su = scratch.connect({.account = qzTestDb::eAccount::superuser});
        EXPECT_TRUE(qzGuiTest::pump_until(
            [&] {
                // Compares the whole query text, so this counting statement, which merely contains
                // it, does not count itself.
                return qzTestDb::query_value(su.get(), "SELECT count(*) FROM pg_stat_activity WHERE state = 'active' "
                                                       "AND query = 'SELECT pg_sleep(60)'") == "1";
            },
            10000))
            << "the read does not run";
    }
    // Runs beside the main thread so that the client goes on handling events during the outage, as
    // it would in use.
    auto restart = std::async(std::launch::async, [] { qzTestDb::restart_server(); });
    ASSERT_TRUE(qzGuiTest::pump_until(
        [&] { return restart.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 150000));
    ASSERT_NO_THROW(restart.get());
    // The restart also ended the fixture's own session, and as_dbo is used again below.
    dbo = scratch.connect({.account = qzTestDb::eAccount::dbo, .read_write = true});

    ASSERT_TRUE(qzGuiTest::pump_until([&] { return static_cast<bool>(*failed); }, 10000)) << "the read never ends";
    EXPECT_THROW(std::rethrow_exception(*failed), qzPG2::cConnectionLostError);
    EXPECT_TRUE(qzGuiTest::pump_until([&] { return player.count("message", "Lost connection") >= 1; }, 5000))
        << "the user is not told";
    ASSERT_TRUE(qzGuiTest::pump_until(
        [&] {
            const int pid = listener.backend_pid();
            // 0 is treated as not connected, so the number has to be both non-zero and different
            // from the one before the restart.
            return pid != 0 && pid != listener_pid;
        },
        60000))
        << "the listener does not connect again";
    EXPECT_TRUE(qzGuiTest::pump_until([&] { return names.has(anna, true); }, 5000))
        << "the pages are not told to read again";

    // Taken as the base because the loss may have brought more than one message; what counts is
    // that none is added from here on.
    const int boxes = player.count("message", "Lost connection");
    ASSERT_TRUE(qzGuiTest::activate_key_and_wait(berta));
    EXPECT_EQ(active(), berta);
    EXPECT_EQ(search_on_a_worker("Erstling"), std::vector<std::string>{"Erstling"});
    // A change of the new patient made elsewhere reaches this client.
    as_dbo("UPDATE dem.names SET firstnames = 'Bertha' WHERE id_identity = $1", {std::to_string(berta)});
    // Arrives as an ordinary change, without the reconnect mark, and so shows that the listener's
    // new connection receives notifications again.
    EXPECT_TRUE(qzGuiTest::pump_until([&] { return names.has(berta, false); }, 10000));
    EXPECT_TRUE(qzGuiTest::pump_until(
        [] { return qzPerson::qzCurrentPatient().patient()->get_description().find("Bertha") != std::string::npos; },
        10000))
        << "the active patient is not read again";
    EXPECT_EQ(player.count("message", "Lost connection"), boxes) << "after the restart nothing failed";
}

// ---------------------------------------------------------------- screenshot

#ifndef QZ_TEST_ARTEFACT_DIR
#define QZ_TEST_ARTEFACT_DIR "."
#endif

TEST_F(cClientStartup, ScreenshotOfTheMainWindowWithDemoData)
{
    // Loaded before the start, so that the client comes up with the data already in place.
    ASSERT_NO_THROW(qzTestDb::load_demo_practice(dbo.get()));
    cDialogPlayer player;
    auto* frame = start(player);
    ASSERT_NE(frame, nullptr);
    frame->SetClientSize(wxSize(1100, 760));
    frame->Move(0, 0);
    // Takes the lowest key of somebody who is not on the staff, so the same data always puts the
    // same patient in the picture.
    auto pk = as_dbo("SELECT i.pk FROM dem.identity i WHERE NOT EXISTS (SELECT 1 FROM dem.staff s WHERE "
                     "s.fk_identity = i.pk) ORDER BY i.pk LIMIT 1");
    ASSERT_TRUE(pk);
    ASSERT_TRUE(qzGuiTest::activate_key_and_wait(std::stoll(*pk)));
    qzGuiTest::pump_for(1500);  // header, pages and clock fill in

    const fs::path dir = QZ_TEST_ARTEFACT_DIR;
    const fs::path shot = dir / "main-window.png";
    std::error_code ec;
    // A picture left by an earlier run would satisfy the checks below. With the error code passed
    // in, a file that cannot be removed does not throw.
    fs::remove(shot, ec);
    ASSERT_TRUE(qzMainMenu::save_screenshot(frame, shot));
    ASSERT_TRUE(fs::exists(shot));
    EXPECT_GT(fs::file_size(shot), 5000u) << "a picture, not an empty file";
    // The directory may be the relative fallback ".", so the full path is printed for whoever
    // wants to open the picture.
    std::cout << "main window screenshot: " << fs::absolute(shot).string() << std::endl;
}

}  // namespace
