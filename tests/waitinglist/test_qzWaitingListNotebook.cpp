// The waiting list in the main window's notebook: a workplace whose load
// list names the plugin gets its page, without an active patient, and the
// page fills itself when shown.

#include "qzShellTestSupport.hpp"
#include "test_qzPG2Support.hpp"

#include "qzCfg.hpp"
#include "qzGuiBroker.hpp"
#include "qzPatSearchWidgetsWaitingList.hpp"
#include "qzPersonPatient.hpp"
#include "qzPlugin.hpp"
#include "qzSurgery.hpp"
#include "qzTarvoSpace.hpp"
#include "qzTasks.hpp"

#include <wx/frame.h>
#include <wx/notebook.h>

#include <gtest/gtest.h>

namespace {

using qzGuiHelpers::from_wx;

// Must equal the name in the [workplace] section that SetUp writes: the load list is stored under
// this constant, so with two different names the option would belong to another workplace.
constexpr const char* k_workplace = "Reception desk";

class WaitingListInNotebook : public qzShellTest::cShellFixture {
protected:
    void SetUp() override
    {
        cShellFixture::SetUp();
        // A skip in the base SetUp returns only from that function, so it has to be checked again
        // here before the database is used.
        if (IsSkipped()) return;
        add_source("workbase", "[workplace]\nname = Reception desk\n");
        {
            qzSurgery::qzCurrentPractice practice;  // read once per process: forget an earlier test's
            std::lock_guard lock(practice.state().mutex);
            practice.state().active_workplace.reset();
        }
        qzLoginInfo::set_default_login(qzPG2Test::login_for(qzTestDb::eAccount::user, scratch.name()));
        owner = scratch.connect({.account = qzTestDb::eAccount::dbo, .read_write = true});
        // Deferred calls go into the wx event queue, so they run only while a test pumps events.
        qzGuiBroker::set_call_after([](std::function<void()> fn) { wxTheApp->CallAfter(std::move(fn)); });
        (void)qzPerson::qzCurrentPatient(qzPerson::unset_patient);
    }
    void TearDown() override
    {
        if (home.empty()) return;
        // Destroy() on a top-level window only queues the deletion; the pumping after it lets the
        // event loop carry that out before the tasks and the call-after hook go.
        if (frame != nullptr) frame->Destroy();
        qzGuiTest::pump_for(20);
        qzTasks::shutdown();
        qzGuiBroker::set_call_after({});
        owner.reset();
        cShellFixture::TearDown();
    }

    qzTestDb::cScratchDatabase scratch;
    // Declared after scratch, so that even without the reset in TearDown the connection is
    // destroyed before the database object.
    qzTestDb::cConn owner;
    wxFrame* frame = nullptr;
};

TEST_F(WaitingListInNotebook, LoadListNamingThePluginGivesItsPageWhichFillsItself)
{
    auto pk = qzTestDb::query_value(owner.get(), "INSERT INTO dem.identity (gender) VALUES ('m') RETURNING pk");
    qzTestDb::exec(owner.get(), "INSERT INTO dem.names (id_identity, firstnames, lastnames) VALUES ($1, 'Paul', 'Berg')",
                   {pk});
    qzTestDb::exec(owner.get(), "INSERT INTO clin.waiting_list (fk_patient, list_position) VALUES ($1, 1)", {pk});
    qzValue::cArray names;
    names.items.emplace_back(std::string("qzWaitingListPlugin"));
    ASSERT_TRUE(qzCfg::cCfgSQL().set(qzSurgery::k_plugin_load_order_option, qzValue::cValue(std::move(names)),
                                     {.workplace = k_workplace}));

    frame = new wxFrame(nullptr, wxID_ANY, "notebook", wxDefaultPosition, wxSize(800, 500));
    // As the start-up reads it before the window.
    qzTarvoSpace::read_plugin_load_list();
    auto* mgr = new qzTarvoSpace::cTarvoSpaceLayoutMgr(frame, wxID_ANY, nullptr);
    frame->Show();
    ASSERT_NE(mgr->nb, nullptr);
    // One plugin in the load list, so one page; the count is asserted because page 0 is read next.
    ASSERT_EQ(mgr->nb->GetPageCount(), 1u);
    EXPECT_EQ(from_wx(mgr->nb->GetPageText(0)), "Waiting list");
    auto* page = dynamic_cast<qzPatSearchWidgets::cWaitingListPnl*>(mgr->nb->GetPage(0));
    ASSERT_NE(page, nullptr);

    auto* list = qzGuiTest::find<qzListWidgets::cReportListCtrl>(page, "_LCTRL_patients");
    // The row arrives while events are pumped. ASSERT ends the test on a timeout, so the cell
    // below is never read from an empty list.
    ASSERT_TRUE(qzGuiTest::pump_until([&] { return list->GetItemCount() == 1; }));
    // Column index 3 is the fourth column. "Berg, Paul " is 11 characters with its trailing space;
    // whatever follows in the cell is not compared.
    EXPECT_EQ(from_wx(list->GetItemText(0, 3)).substr(0, 11), "Berg, Paul ");

}

}  // namespace
