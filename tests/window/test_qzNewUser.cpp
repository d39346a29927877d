// The real client as a new user meets it, on the smallest screen it
// supports (this program's display is 1024 x 768): logged in to the demo
// practice, a patient active, the Notes page raised.

#include "qzShellTestSupport.hpp"

#include "qzCfg2.hpp"
#include "qzClinicalRecord.hpp"
#include "qzDispatcher.hpp"
#include "qzGuiBroker.hpp"
#include "qzGuiMain.hpp"
#include "qzLog2.hpp"
#include "qzMainMenu.hpp"
#include "qzNarrativeWidgets.hpp"
#include "qzPersonPatient.hpp"
#include "qzPlugin.hpp"
#include "qzTarvoSpace.hpp"
#include "qzTopLevelFrame.hpp"
#include "qzTopPanel.hpp"

#include <wx/display.h>
#include <wx/menu.h>
#include <wx/notebook.h>
#include <wx/uiaction.h>

#include <gtest/gtest.h>

namespace {

using namespace qzShellTest;
using qzGuiHelpers::from_wx;
using qzGuiHelpers::to_wx;

#ifndef QZ_TEST_ARTEFACT_DIR
#define QZ_TEST_ARTEFACT_DIR "."
#endif

class cNewUser : public cShellFixture {
protected:
    void SetUp() override
    {
        cShellFixture::SetUp();
        if (IsSkipped()) return;
        dbo = scratch.connect({.account = qzTestDb::eAccount::dbo, .read_write = true});
        qzCfg2::qzCfgData().set_option("debug", true);
        use_profiles({{"scratch", harness_profile(scratch.name())}});
        saved_frame_seams = qzTopLevelFrame::frame_seams();
        saved_startup_seams = qzGuiMain::startup_seams();
        qzTopLevelFrame::set_frame_seams({});
        qzGuiMain::set_startup_seams({});
    }
    void TearDown() override
    {
        for (auto* w : wxTopLevelWindows) w->Destroy();
        qzGuiTest::pump_for(20);
        if (qzPerson::qzCurrentPatient().connected()) qzPerson::qzCurrentPatient unset(qzPerson::unset_patient);
        qzTopLevelFrame::set_frame_seams(saved_frame_seams);
        qzGuiMain::set_startup_seams(saved_startup_seams);
        cShellFixture::TearDown();
    }
    std::optional<std::string> as_dbo(const std::string& sql, const std::vector<std::optional<std::string>>& params = {})
    {
        return qzShellTest::first_value(dbo.get(), sql, params);
    }
    // The real start-up with the demo practice: the main window.
    qzTopLevelFrame::qzTopLevelFrame* start(cDialogPlayer& player)
    {
        qzTestDb::load_demo_practice(dbo.get());
        auto entry = right(label("scratch", scratch.name()));
        entry.debug = false;
        player.logins = {{entry}};
        player.question_answers["Checking database language settings"] = wxID_NO;
        wxWindow* shown = nullptr;
        auto outcome = qzGuiMain::startup([&](wxWindow* w) { shown = w; });
        EXPECT_TRUE(outcome) << outcome.message();
        return dynamic_cast<qzTopLevelFrame::qzTopLevelFrame*>(shown);
    }
    std::int64_t demo_patient()
    {
        auto pk = as_dbo("SELECT i.pk FROM dem.identity i WHERE NOT EXISTS (SELECT 1 FROM dem.staff s WHERE "
                         "s.fk_identity = i.pk) ORDER BY i.pk LIMIT 1");
        EXPECT_TRUE(pk);
        return pk ? std::stoll(*pk) : 0;
    }
    // The first window of that kind below `w` (depth first).
    template <class W>
    static W* first_of(wxWindow* w)
    {
        if (auto* hit = dynamic_cast<W*>(w)) return hit;
        for (auto* child : w->GetChildren())
            if (auto* hit = first_of<W>(child)) return hit;
        return nullptr;
    }
    // The class of the plugin whose page the notebook shows.
    static std::string shown_page(qzTopLevelFrame::qzTopLevelFrame* frame)
    {
        auto* mgr = dynamic_cast<qzTarvoSpace::cTarvoSpaceLayoutMgr*>(frame->LayoutMgr);
        if (mgr == nullptr || mgr->nb->GetSelection() == wxNOT_FOUND) return {};
        const auto pages = qzGuiBroker::GuiBroker().get<qzPlugin::cPluginList>(qzPlugin::k_pages);
        const auto at = static_cast<std::size_t>(mgr->nb->GetSelection());
        return at < pages.size() && pages[at] ? pages[at]->class_name() : std::string();
    }
    void screenshot(wxWindow* window, const std::string& name)
    {
        const fs::path shot = fs::path(QZ_TEST_ARTEFACT_DIR) / name;
        std::error_code ec;
        fs::create_directories(shot.parent_path(), ec);
        fs::remove(shot, ec);
        EXPECT_TRUE(qzMainMenu::save_screenshot(window, shot));
        std::cout << "screenshot: " << fs::absolute(shot).string() << std::endl;
    }

    qzTestDb::cScratchDatabase scratch;
    qzTestDb::cConn dbo;
    qzTopLevelFrame::cFrameSeams saved_frame_seams;
    qzGuiMain::cStartupSeams saved_startup_seams;
};

// The header's field shows its hint as a hint: at start it has the focus, a
// click puts the caret where the hint's letters are, and the name typed
// then is what is searched.
TEST_F(cNewUser, ClickingIntoTheHeaderFieldAndTypingSearchesJustTheName)
{
    cDialogPlayer player;
    auto* frame = start(player);
    ASSERT_NE(frame, nullptr);
    frame->Move(0, 0);
    auto* top = qzGuiBroker::GuiBroker().get<qzTopPanel::cMainTopPanel*>(qzTarvoSpace::k_top_panel);
    ASSERT_NE(top, nullptr);
    auto* field = top->patient_selector;
    ASSERT_TRUE(qzGuiTest::pump_until([&] { return wxWindow::FindFocus() == field; }, 5000));
    EXPECT_EQ(from_wx(field->GetValue()), "");
    EXPECT_EQ(from_wx(field->GetHint()), "<type here to search patient>");

    const wxRect r = field->GetScreenRect();
    wxUIActionSimulator sim;
    sim.MouseMove(r.x + r.width / 5, r.y + r.height / 2);
    sim.MouseClick();
    qzGuiTest::pump_for(200);
    qzGuiTest::type_text("Fritz");
    qzGuiTest::press_key(WXK_RETURN);
    const auto fritz = as_dbo("SELECT id_identity FROM dem.names WHERE preferred = 'Fritz'");
    ASSERT_TRUE(fritz);
    EXPECT_TRUE(qzGuiTest::pump_until(
        [&] { return qzPerson::qzCurrentPatient().pk_identity() == std::stoll(*fritz); }, 15000))
        << "searched for [" << from_wx(field->GetValue()) << "]";
    EXPECT_EQ(player.count("question", "Selecting patient"), 0) << "nothing found";
    // The page configured to follow a search (by default the Notes page) is
    // one of the workplace's, and it comes up.
    EXPECT_TRUE(qzGuiTest::pump_until([&] { return shown_page(frame) == "qzSoapPlugin"; }, 5000)) << shown_page(frame);
}

// What the user typed into the Notes page's encounter fields reaches the
// encounter before another patient is activated from the header, and at
// the client's close, through the real start-up's checks.
TEST_F(cNewUser, TheEncounterFieldsOfTheNotesPageAreAskedBeforeAPatientChangeAndSavedAtTheClose)
{
    cDialogPlayer player;
    auto* frame = start(player);
    ASSERT_NE(frame, nullptr);
    frame->Move(0, 0);
    const auto first = demo_patient();
    qzPerson::qzCurrentPatient activate(std::make_shared<qzPerson::cPatient>(first));
    ASSERT_TRUE(qzGuiTest::pump_until([&] { return shown_page(frame) == "qzSoapPlugin"; }, 5000));
    auto* page = first_of<qzNarrativeWidgets::cSoapPluginPnl>(frame);
    ASSERT_NE(page, nullptr);
    ASSERT_TRUE(qzGuiTest::pump_until([&] { return !page->data_stale() && !page->filling(); }, 10000));
    qzGuiTest::pump_for(100);
    const auto first_encounter = qzPerson::qzCurrentPatient().patient()->get_emr()->active_encounter().pk();
    auto* aoe = qzGuiTest::find<wxTextCtrl>(page, "_TCTRL_aoe");
    aoe->SetFocus();
    qzGuiTest::pump_for(50);
    qzGuiTest::type_text("suspected otitis");

    auto* top = qzGuiBroker::GuiBroker().get<qzTopPanel::cMainTopPanel*>(qzTarvoSpace::k_top_panel);
    top->patient_selector->SetFocus();
    qzGuiTest::pump_for(50);
    qzGuiTest::type_text("Fritz");
    qzGuiTest::press_key(WXK_RETURN);
    const auto fritz = as_dbo("SELECT id_identity FROM dem.names WHERE preferred = 'Fritz'");
    ASSERT_TRUE(fritz);
    EXPECT_TRUE(qzGuiTest::pump_until(
        [&] { return qzPerson::qzCurrentPatient().pk_identity() == std::stoll(*fritz); }, 15000));
    EXPECT_EQ(player.count("message", "Changing patient"), 1) << "answered Yes: save them";
    EXPECT_EQ(as_dbo("SELECT assessment_of_encounter FROM clin.encounter WHERE pk = $1",
                     {{std::to_string(first_encounter)}}),
              "suspected otitis");

    ASSERT_TRUE(qzGuiTest::pump_until([&] { return !page->data_stale() && !page->filling(); }, 10000));
    qzGuiTest::pump_for(100);
    const auto second_encounter = qzPerson::qzCurrentPatient().patient()->get_emr()->active_encounter().pk();
    auto* rfe = qzGuiTest::find<wxTextCtrl>(page, "_TCTRL_rfe");
    rfe->SetFocus();
    qzGuiTest::pump_for(50);
    qzGuiTest::type_text("routine check");
    frame->Close();
    qzGuiTest::pump_for(200);
    EXPECT_EQ(as_dbo("SELECT reason_for_encounter FROM clin.encounter WHERE pk = $1",
                     {{std::to_string(second_encounter)}}),
              "routine check");
}

// EMR > Show as ... > Summary is the record's statistics: what it holds,
// counted, medication and results among it.
TEST_F(cNewUser, TheSummaryCountsWhatTheRecordHolds)
{
    cDialogPlayer player;
    auto* frame = start(player);
    ASSERT_NE(frame, nullptr);
    const auto hans = as_dbo("SELECT id_identity FROM dem.names WHERE firstnames = 'Hans' AND lastnames = 'Müller'");
    ASSERT_TRUE(hans);
    qzPerson::qzCurrentPatient activate(std::make_shared<qzPerson::cPatient>(std::stoll(*hans)));
    qzGuiTest::pump_for(300);
    const int id = frame->GetMenuBar()->FindMenuItem(to_wx("&EMR"), to_wx("Summary"));
    ASSERT_NE(id, wxNOT_FOUND);
    wxCommandEvent pick(wxEVT_MENU, id);
    frame->GetEventHandler()->ProcessEvent(pick);
    const auto shown = player.of_kind("message");
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].title, "EMR Summary");
    const auto drugs = as_dbo("SELECT count(*) FROM clin.v_pat_substance_intake WHERE pk_patient = $1 "
                              "AND is_currently_active IS NOT false AND intake_is_approved_of IS NOT false",
                              {*hans});
    ASSERT_TRUE(drugs);
    EXPECT_NE(*drugs, "0") << "the demo's diabetic takes his drugs";
    for (const std::string& line : std::vector<std::string>{"Medical problems: ", "Total encounters: ", "Total EMR entries: ",
                                   "Active medications: " + *drugs + "\n", "Documents: ", "Test results: ",
                                   "Hospital stays: ", "Procedures: ", "Vaccinations: "})
        EXPECT_NE(shown[0].text.find(line), std::string::npos) << line << " in\n" << shown[0].text;
}

}  // namespace
