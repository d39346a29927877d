// The real client's start-up with all its parts plugged in: no seam left
// empty, the maintenance warning shown only when its sender may announce
// downtime, and a picture of the main window for people to look at.

#include "qzShellTestSupport.hpp"

#include "test_qzPG2Support.hpp"

#include "qzBackendListener.hpp"
#include "qzCfg2.hpp"
#include "qzDispatcher.hpp"
#include "qzGuiBroker.hpp"
#include "qzGuiMain.hpp"
#include "qzLog2.hpp"
#include "qzMainMenu.hpp"
#include "qzPG2Runners.hpp"
#include "qzPersonPatient.hpp"
#include "qzPlugin.hpp"
#include "qzTarvoSpace.hpp"
#include "qzTopLevelFrame.hpp"
#include "qzTopPanel.hpp"

#include <wx/menu.h>
#include <wx/statusbr.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

namespace {

using namespace qzShellTest;
using qzGuiHelpers::from_wx;

class cClientStartup : public cShellFixture {
protected:
    void SetUp() override
    {
        cShellFixture::SetUp();
        if (IsSkipped()) return;
        dbo = scratch.connect({.account = qzTestDb::eAccount::dbo, .read_write = true});
        // Profiles of other databases than the branch's are offered in debug
        // mode; the login then switches debug mode off again.
        qzCfg2::qzCfgData().set_option("debug", true);
        use_profiles({{"scratch", harness_profile(scratch.name())}});
        saved_frame_seams = qzTopLevelFrame::frame_seams();
        saved_startup_seams = qzGuiMain::startup_seams();
        // What the real client has: nothing of a test's own.
        qzTopLevelFrame::set_frame_seams({});
        qzGuiMain::set_startup_seams({});
        log_file = home / "client.log";
        qzLog2::open_file(log_file);
        saved_level = qzLog2::get_level();
        qzLog2::set_level(qzLog2::eLevel::info);
    }
    void TearDown() override
    {
        for (auto* w : wxTopLevelWindows) w->Destroy();
        qzGuiTest::pump_for(20);
        // The active patient is the process's: later tests start without one.
        if (qzPerson::qzCurrentPatient().connected()) qzPerson::qzCurrentPatient unset(qzPerson::unset_patient);
        qzTopLevelFrame::set_frame_seams(saved_frame_seams);
        qzGuiMain::set_startup_seams(saved_startup_seams);
        qzLog2::set_level(saved_level);
        cShellFixture::TearDown();
    }
    std::optional<std::string> as_dbo(const std::string& sql, const std::vector<std::optional<std::string>>& params = {})
    {
        return qzShellTest::first_value(dbo.get(), sql, params);
    }
    void add_staff_for_me() { qzShellTest::add_staff_for_test_account(dbo.get()); }
    std::string logged()
    {
        qzLog2::flush();
        return slurp(log_file);
    }
    bool logged_line(const std::string& part) { return logged().find(part) != std::string::npos; }
    // Logs in and answers the start-up's questions; the main window.
    qzTopLevelFrame::qzTopLevelFrame* start(cDialogPlayer& player)
    {
        auto entry = right(label("scratch", scratch.name()));
        entry.debug = false;
        player.logins = {{entry}};
        player.question_answers["Checking database language settings"] = wxID_NO;
        wxWindow* shown = nullptr;
        auto outcome = qzGuiMain::startup([&](wxWindow* w) { shown = w; });
        EXPECT_TRUE(outcome) << outcome.message();
        return dynamic_cast<qzTopLevelFrame::qzTopLevelFrame*>(shown);
    }
    int menu_id(qzTopLevelFrame::qzTopLevelFrame* frame, const std::string& menu, const std::string& item)
    {
        auto* bar = frame->GetMenuBar();
        return bar->FindMenuItem(qzGuiHelpers::to_wx(menu), qzGuiHelpers::to_wx(item));
    }

    qzTestDb::cScratchDatabase scratch;
    qzTestDb::cConn dbo;
    fs::path log_file;
    qzLog2::eLevel saved_level{};
    qzTopLevelFrame::cFrameSeams saved_frame_seams;
    qzGuiMain::cStartupSeams saved_startup_seams;
};

TEST_F(cClientStartup, EverySeamIsSetAndTheWindowHasItsParts)
{
    add_staff_for_me();
    // The workplace loads every plugin of this build.
    std::string load_list;
    for (const auto& entry : qzPlugin::plugin_registry())
        load_list += (load_list.empty() ? "{" : ",") + entry.class_name;
    load_list += "}";
    as_dbo("SELECT cfg.set_option('tarvospace.notebook.plugin_load_order', $1::text[], 'Local Default', NULL, "
           "'xxxDEFAULTxxx')",
           {load_list});
    cDialogPlayer player;
    auto* frame = start(player);
    ASSERT_NE(frame, nullptr);
    qzGuiTest::pump_for(300);  // the after-init step

    EXPECT_EQ(qzGuiMain::unset_seams(), std::vector<std::string>{});
    const std::string log = logged();
    EXPECT_EQ(log.find("is not set, its part is missing"), std::string::npos) << log;

    EXPECT_NE(frame->mainmenu, nullptr);
    EXPECT_EQ(frame->GetMenuBar(), frame->mainmenu);
    EXPECT_NE(dynamic_cast<qzTarvoSpace::cTarvoSpaceLayoutMgr*>(frame->LayoutMgr), nullptr);
    // Every loaded plugin has its item in "Go to plugin", and one that asks
    // for a menu item has it at the end of that menu.
    const auto pages = qzGuiBroker::GuiBroker().get<qzPlugin::cPluginList>(qzPlugin::k_pages);
    std::vector<std::string> names, items;
    for (const auto& plugin : pages) {
        names.push_back(plugin->name());
        if (auto info = plugin->MenuInfo()) {
            auto* menu = qzGuiBroker::GuiBroker().get<wxMenu*>("main." + info->first + "menu");
            auto* last = menu->FindItemByPosition(menu->GetMenuItemCount() - 1);
            EXPECT_EQ(from_wx(last->GetItemLabel()), info->second) << plugin->class_name();
        }
    }
    for (auto* item : frame->menu_plugins->GetMenuItems()) items.push_back(from_wx(item->GetItemLabelText()));
    EXPECT_FALSE(names.empty()) << "the workplace's default plugins";
    EXPECT_EQ(items, names);
    auto* top = qzGuiBroker::GuiBroker().get<qzTopPanel::cMainTopPanel*>(qzTarvoSpace::k_top_panel);
    ASSERT_NE(top, nullptr);
    EXPECT_TRUE(qzGuiTest::pump_until([&] { return wxWindow::FindFocus() == top->patient_selector; }))
        << "the active-patient selector has the focus";
}

// ---------------------------------------------------------------- downtime

// A login account of its own that may connect but is no staff member.
class cOutsider {
public:
    cOutsider(const std::string& database) : m_database(database)
    {
        m_super = qzTestDb::connect({.account = qzTestDb::eAccount::superuser, .read_write = true});
        m_name = "qz-outsider-" + std::to_string(::getpid());
        qzTestDb::exec(m_super.get(), "DROP ROLE IF EXISTS \"" + m_name + "\"");
        qzTestDb::exec(m_super.get(), "CREATE ROLE \"" + m_name + "\" LOGIN PASSWORD 'outsider-pw'");
        qzTestDb::exec(m_super.get(), "GRANT CONNECT ON DATABASE \"" + database + "\" TO \"" + m_name + "\"");
        const auto& p = qzTestDb::params();
        conn.reset(PQconnectdb(("host=" + p.host + " port=" + std::to_string(p.port) + " dbname=" + database +
                                " user=" + m_name + " password=outsider-pw")
                                   .c_str()));
        if (PQstatus(conn.get()) != CONNECTION_OK)
            throw std::runtime_error(std::string("outsider cannot connect: ") + PQerrorMessage(conn.get()));
    }
    ~cOutsider()
    {
        conn.reset();
        try {
            qzTestDb::exec(m_super.get(), "REVOKE CONNECT ON DATABASE \"" + m_database + "\" FROM \"" + m_name + "\"");
            qzTestDb::exec(m_super.get(), "DROP ROLE \"" + m_name + "\"");
        } catch (const std::exception& e) {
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
    ASSERT_TRUE(qzBackendListener::qzBackendListener().running());
    const char* caption = "Database shutdown warning";
    const std::string notify = R"(NOTIFY "db_maintenance_warning:")";

    {
        SCOPED_TRACE("an account that may connect but is neither owner nor staff: logged, not shown");
        cOutsider outsider(scratch.name());
        qzTestDb::exec(outsider.conn.get(), notify);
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
        EXPECT_TRUE(qzGuiTest::pump_until([&] { return player.count("question", caption) == 1; }, 5000));
        EXPECT_EQ(qzGuiHelpers::from_wx(frame->GetStatusBar()->GetStatusText(0)),
                  "The database will be shut down for maintenance in a few minutes.");
    }
    {
        SCOPED_TRACE("\"Announce downtime\" of this staff member's client: every client, this one too, shows it");
        const int id = menu_id(frame, "&Quorel", "Announce downtime");
        ASSERT_NE(id, wxNOT_FOUND);
        wxCommandEvent ev(wxEVT_MENU, id);
        frame->GetEventHandler()->ProcessEvent(ev);
        EXPECT_EQ(player.count("message", "Announcing database maintenance downtime"), 1) << "asked first";
        EXPECT_TRUE(qzGuiTest::pump_until([&] { return player.count("question", caption) == 2; }, 5000));
    }
    EXPECT_TRUE(frame->IsShown()) << "\"Finish work\" keeps the client running";
}

TEST_F(cClientStartup, TheSenderOfAnAnnouncementByAccount)
{
    add_staff_for_me();
    qzLoginInfo::set_default_login(qzPG2Test::login_for(qzTestDb::eAccount::user, scratch.name()));
    auto pid_of = [](PGconn* c) { return PQbackendPID(c); };
    cOutsider outsider(scratch.name());
    auto user = scratch.connect({.account = qzTestDb::eAccount::user});
    auto super = scratch.connect({.account = qzTestDb::eAccount::superuser});
    int gone = 0;
    {
        auto c = scratch.connect({.account = qzTestDb::eAccount::dbo});
        gone = pid_of(c.get());
    }
    // Its server process ends a moment after the connection closed.
    ASSERT_TRUE(qzGuiTest::pump_until(
        [&] { return !qzPG2::check_downtime_announcer(gone).connected; }, 3000));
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

// ---------------------------------------------------------------- screenshot

#ifndef QZ_TEST_ARTEFACT_DIR
#define QZ_TEST_ARTEFACT_DIR "."
#endif

TEST_F(cClientStartup, ScreenshotOfTheMainWindowWithDemoData)
{
    ASSERT_NO_THROW(qzTestDb::load_demo_practice(dbo.get()));
    cDialogPlayer player;
    auto* frame = start(player);
    ASSERT_NE(frame, nullptr);
    frame->SetClientSize(wxSize(1100, 760));
    frame->Move(0, 0);
    auto pk = as_dbo("SELECT i.pk FROM dem.identity i WHERE NOT EXISTS (SELECT 1 FROM dem.staff s WHERE "
                     "s.fk_identity = i.pk) ORDER BY i.pk LIMIT 1");
    ASSERT_TRUE(pk);
    qzPerson::qzCurrentPatient activate(std::make_shared<qzPerson::cPatient>(std::stoll(*pk)));
    qzGuiTest::pump_for(1500);  // header, pages and clock fill in

    const fs::path dir = QZ_TEST_ARTEFACT_DIR;
    const fs::path shot = dir / "main-window.png";
    std::error_code ec;
    fs::remove(shot, ec);
    ASSERT_TRUE(qzMainMenu::save_screenshot(frame, shot));
    ASSERT_TRUE(fs::exists(shot));
    EXPECT_GT(fs::file_size(shot), 5000u) << "a picture, not an empty file";
    std::cout << "main window screenshot: " << fs::absolute(shot).string() << std::endl;
}

}  // namespace
