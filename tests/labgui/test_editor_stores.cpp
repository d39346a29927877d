// The result, vaccine and vaccination editors store on a worker: a store
// held by a lock elsewhere keeps the window ticking and the editor locked
// until its answer, and a store the server refuses keeps the form open with
// what was entered and leaves no episode it would have made. An episode
// name typed without picking it in the stay, result and vaccination
// editors is the patient's episode of that name, as it is.

#include "qzGuiTest.hpp"
#include "qzGuiTestSave.hpp"
#include "qzGuiTestWaits.hpp"
#include "qzTestDb.hpp"
#include "qzTestGuiThread.hpp"
#include "test_qzEMRSupport.hpp"

#include "qzClinicalRecord.hpp"
#include "qzEMRStructWidgetsStays.hpp"
#include "qzEditAreaTasks.hpp"
#include "qzGuiBroker.hpp"
#include "qzMeasurementWidgets.hpp"
#include "qzPersonPatient.hpp"
#include "qzTasks.hpp"
#include "qzVaccWidgets.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using qzGuiHelpers::from_wx;
using qzGuiTest::click;
using qzGuiTest::find;
using qzGuiTest::pump_until;

// Fixture for tests that drive real editor windows against the demo practice. SetUp routes queued
// calls into the wx event loop, answers the clinical record's questions without a box, and leaves
// a trigger function ready for tests to attach. A test makes Hans the active patient itself before
// it opens an editor.
class cEditorStores : public qzEMRTest::cEMRFixture {
protected:
    void SetUp() override
    {
        qzEMRTest::cEMRFixture::SetUp();
        // A skip returns from SetUp here, but gtest still runs TearDown, which is why that method
        // checks wxTheApp and m_frame before using them.
        if (wxTheApp == nullptr) GTEST_SKIP() << "no display: GUI test skipped";
        // Functions handed to the broker are queued on the wx event loop, so they run only while a
        // test pumps events or a modal dialog is up.
        qzGuiBroker::set_call_after([](std::function<void()> fn) { wxTheApp->CallAfter(std::move(fn)); });
        qzClinicalRecord::set_func_ask_user([](const qzClinicalRecord::cAskUserArgs&) { return false; });
        qzTestDb::load_demo_practice(_dbo.get());
        hans = std::stoll(*dbo("SELECT id_identity FROM dem.names WHERE firstnames = 'Hans' AND lastnames = 'Müller'"));
        // The reviewer the result cases enter: a staff row belonging either to the role running
        // this query or to the account me() names.
        doctor = std::stoll(*dbo("SELECT pk FROM dem.staff WHERE db_user = current_user OR db_user = $1 LIMIT 1",
                                 {me()}));
        // Creating the function refuses nothing yet. A test attaches it to one table as a BEFORE
        // INSERT trigger, and the raised text is what the tests later look for in the message box.
        dbo(R"(CREATE FUNCTION public.refuse_store() RETURNS trigger LANGUAGE plpgsql AS
               $$ BEGIN RAISE EXCEPTION 'refused by the test'; END; $$)");
        m_frame = new wxFrame(nullptr, wxID_ANY, "editors", wxDefaultPosition, wxSize(900, 700));
        m_frame->Show();
    }
    void TearDown() override
    {
        if (m_frame != nullptr) {
            // Destroying a top-level window only marks it for deletion; the idle pass carries it
            // out, so the frame and its children are gone before the patient is unset.
            m_frame->Destroy();
            wxTheApp->ProcessIdle();
        }
        if (wxTheApp != nullptr) {
            qzPerson::set_active_patient(qzPerson::unset_patient);
            qzGuiTest::pump_for(20);
        }
        // Tasks are shut down while the call-after function is still set, and both come before the
        // base fixture's teardown. Keep this order, as a task that is still finishing may want to
        // post its answer.
        qzTasks::shutdown();
        qzGuiBroker::set_call_after({});
        qzClinicalRecord::reset_func_ask_user();
        qzEMRTest::cEMRFixture::TearDown();
    }
    // The argument is spliced in after FROM, so it may carry a condition too: "clin.episode WHERE
    // description = 'Pneumonia'" counts just those rows.
    std::int64_t count_rows(const std::string& table)
    {
        return std::stoll(*dbo("SELECT count(*) FROM " + table));
    }

    std::int64_t hans = 0;
    std::int64_t doctor = 0;
    // Parent of the editors; stays null when SetUp skips for want of a display.
    wxFrame* m_frame = nullptr;
};

// One editor for the held and refused store test. The open function blocks in the modal dialog
// until it ends, so fill has to be called from inside that dialog, by the player.
struct cEditorCase {
    const char* name;
    const char* table;  // the store inserts into it
    // Fills the new entry's fields; returns the field whose text must stay.
    std::function<wxTextCtrl*(wxWindow* area)> fill;
    // Returns true when the dialog ended as saved.
    std::function<bool(wxWindow* parent)> open;
};

// Each editor is saved twice in one dialog: first against a trigger that refuses the insert, then
// against a locked table. Observations are gathered in local variables while the dialog is up and
// checked once it has closed.
TEST_F(cEditorStores, AHeldStoreKeepsTheWindowTickingAndTheEditorLockedARefusedOneKeepsTheForm)
{
    {
        qzTestGuiThread::cNotTheGuiThread prepare;  // the patient the fixture loads
        ASSERT_TRUE(qzPerson::set_active_patient(qzPerson::cPatient::load_shared(hans)));
    }
    // Keys are looked up by abbreviation rather than written as numbers, since SetData picks an
    // entry by its key.
    const auto potassium = std::stoll(*dbo("SELECT pk FROM clin.test_type WHERE abbrev = 'K'"));
    const auto im = std::stoll(*dbo("SELECT id FROM clin.vacc_route WHERE abbreviation = 'i.m.'"));
    using qzPhraseWheel::cPhraseWheel;
    const std::vector<cEditorCase> cases = {
        {"result", "clin.test_result",
         [&](wxWindow* w) {
             find<cPhraseWheel>(w, "_PRW_test")->SetData(qzValue::cValue(potassium));
             find<wxTextCtrl>(w, "_TCTRL_result")->SetValue("4,7");
             find<cPhraseWheel>(w, "_PRW_units")->SetText("mmol/l");
             find<cPhraseWheel>(w, "_PRW_intended_reviewer")->SetData(qzValue::cValue(doctor));
             find<cPhraseWheel>(w, "_PRW_problem")->SetText("Diabetes mellitus Typ 2");
             find<cPhraseWheel>(w, "_DPRW_evaluated")->SetData(qzValue::cValue(qzDateTime::pydt_now_here()));
             return find<wxTextCtrl>(w, "_TCTRL_result");
         },
         [](wxWindow* parent) { return qzMeasurementWidgets::edit_measurement(parent, std::nullopt, true); }},
        {"vaccine", "clin.vaccine",
         [&](wxWindow* w) {
             find<cPhraseWheel>(w, "_PRW_brand")->SetText("Quorovax");
             find<cPhraseWheel>(w, "_PRW_route")->SetData(qzValue::cValue(im));
             find<qzVaccWidgets::cVaccinationIndicationsPnl>(w, "_PNL_indications")->box("rabies")->SetValue(true);
             // A phrase wheel is itself a text control, so its text can be compared before and
             // after the refusal just like that of a plain field.
             return static_cast<wxTextCtrl*>(find<cPhraseWheel>(w, "_PRW_brand"));
         },
         [](wxWindow* parent) { return qzVaccWidgets::edit_vaccine(parent, std::nullopt, true); }},
        {"vaccination", "clin.vaccination",
         [&](wxWindow* w) {
             find<qzVaccWidgets::cVaccinationIndicationsPnl>(w, "_PNL_indications")->box("measles")->SetValue(true);
             find<cPhraseWheel>(w, "_PRW_batch")->SetText("MM-2024");
             return static_cast<wxTextCtrl*>(find<cPhraseWheel>(w, "_PRW_batch"));
         },
         [](wxWindow* parent) { return qzVaccWidgets::edit_vaccination(parent, std::nullopt, true); }},
        {"test type", "clin.test_type",
         [&](wxWindow* w) {
             find<cPhraseWheel>(w, "_PRW_name")->SetText("Quorel-Faktor");
             find<cPhraseWheel>(w, "_PRW_abbrev")->SetText("QF");
             find<cPhraseWheel>(w, "_PRW_conversion_unit")->SetText("mg/dl");
             return static_cast<wxTextCtrl*>(find<cPhraseWheel>(w, "_PRW_name"));
         },
         [](wxWindow* parent) { return qzMeasurementWidgets::edit_measurement_type(parent); }},
        {"laboratory", "clin.test_org",
         [&](wxWindow* w) {
             find<cPhraseWheel>(w, "_PRW_name")->SetText("Labor am Quorelplatz");
             find<wxTextCtrl>(w, "_TCTRL_contact")->SetValue("0761 1234");
             return find<wxTextCtrl>(w, "_TCTRL_contact");
         },
         [](wxWindow* parent) { return qzMeasurementWidgets::edit_measurement_org(parent); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = count_rows(c.table);
        // These start at values that fail the checks below, so a dialog that never appears cannot
        // pass as a success.
        bool refused_kept_form = false, locked_while_held = false, was_released = false;
        std::chrono::steady_clock::duration largest_gap{};
        std::size_t ticks = 0;
        // The player must exist before the editor opens, because the open call does not return
        // until the dialog has ended.
        qzGuiTest::cTaskEditorPlayer player([&](qzEditAreaTasks::cTaskEditAreaDlg2& dlg) {
            auto* area = dlg.edit_area_window();
            wxTextCtrl* kept = c.fill(area);
            // Read back from the control after filling, so the later comparison is with what the
            // field really showed.
            const std::string entered = from_wx(kept->GetValue());

            // The server refuses the store: told, and the form stays as it was.
            dbo(std::string("CREATE TRIGGER refuse_store BEFORE INSERT ON ") + c.table +
                " FOR EACH ROW EXECUTE FUNCTION public.refuse_store()");
            click(find(&dlg, "_BTN_save"));
            // The answer arrives through the event loop, so the test pumps until saving() turns
            // false, for 30 seconds at most.
            const bool answered = pump_until([&] { return !dlg.saving(); }, 30000);
            // Kept means all of it: an answer came, the dialog is still modal, the text is
            // unchanged, and both the area and the save button can be used again.
            refused_kept_form = answered && dlg.IsModal() && from_wx(kept->GetValue()) == entered &&
                                area->IsEnabled() && find(&dlg, "_BTN_save")->IsEnabled();
            // The trigger has to go before the second save, which would be refused too, and before
            // the table is held, since dropping a trigger needs an exclusive lock on the table and
            // would wait for the holder.
            dbo(std::string("DROP TRIGGER refuse_store ON ") + c.table);

            // Another workstation holds the table for seconds.
            qzGuiTest::cHeldTables held(_scratch.connect({.account = qzTestDb::eAccount::dbo, .read_write = true}),
                                        c.table, std::chrono::seconds(4));
            qzGuiTest::cTickRecorder timer;
            click(find(&dlg, "_BTN_save"));
            // One second into a hold of four, the store must still be waiting, so the locked state
            // read next is that of a store under way.
            qzGuiTest::pump_for(1000);
            locked_while_held = dlg.saving() && !area->IsEnabled() && !find(&dlg, "_BTN_save")->IsEnabled() &&
                                !find(&dlg, "_BTN_cancel")->IsEnabled();
            // The stored entry ends the dialog.
            pump_until([&] { return !dlg.IsModal(); }, 30000);
            // Read before join(), so it tells whether the lock had ended when the dialog closed,
            // not whether the holder ended at some later time.
            was_released = held.released();
            held.join();
            // Copied out because the recorder ends with this function, while the checks run after
            // the dialog has closed.
            largest_gap = timer.largest_gap();
            ticks = timer.ticks();
        });
        EXPECT_TRUE(c.open(m_frame)) << "the second store did not end the dialog as saved";
        EXPECT_TRUE(player.editor_shown);
        EXPECT_TRUE(refused_kept_form);
        // An assertion rather than an expectation, because the next lines read messages[0].
        ASSERT_EQ(player.messages.size(), 1u) << "one box for the refusal";
        EXPECT_NE(player.messages[0].find("refused by the test"), std::string::npos) << player.messages[0];
        EXPECT_NE(player.messages[0].find("The form keeps what you entered."), std::string::npos);
        EXPECT_TRUE(locked_while_held) << "the editor took input while its store waited";
        EXPECT_TRUE(was_released) << "stored before the lock ended: the test shows nothing";
        // A gap lies between two ticks; with fewer, the upper bound below would show nothing.
        EXPECT_GE(ticks, 2u);
        // A GUI thread stuck behind the four-second lock would leave a gap of nearly 4000 ms, well
        // above 1500, while a window that keeps pumping stays below it.
        EXPECT_LT(largest_gap, std::chrono::milliseconds(1500)) << "the GUI thread waited for the lock";
        // With 12 rows before, 13 are expected: 14 would mean the refused store got in as well, 12
        // that the held one was lost.
        EXPECT_EQ(count_rows(c.table), before + 1) << "the refused store left nothing, the held one stored once";
    }
}

// A typed name that matches a label only in part ("Pneumonia" of
// "Pneumonia - Lung disease") binds nothing; the store takes the patient's
// episode of that name as if it had been picked: open under its issue, it
// stays open and on the Notes page.
TEST_F(cEditorStores, ATypedEpisodeNameIsThePatientsEpisodeOfThatNameLeftAsItIs)
{
    {
        qzTestGuiThread::cNotTheGuiThread prepare;  // the patient the fixture loads
        ASSERT_TRUE(qzPerson::set_active_patient(qzPerson::cPatient::load_shared(hans)));
    }
    // Keys stay text here, as they are passed on as query parameters and compared with text
    // results.
    const std::string encounter =
        std::to_string(qzPerson::qzCurrentPatient().patient()->get_emr()->active_encounter().pk());
    const std::string issue = *dbo(
        "INSERT INTO clin.health_issue (fk_encounter, description) VALUES ($1, 'Lung disease') RETURNING pk", {encounter});
    // Open and under an issue on purpose: the issue makes the label longer than the typed name,
    // and the open state is what a store could wrongly change.
    const std::string pneumonia = *dbo("INSERT INTO clin.episode (fk_encounter, description, is_open, fk_health_issue) "
                                       "VALUES ($1, 'Pneumonia', true, $2) RETURNING pk",
                                       {encounter, issue});
    const auto potassium = std::stoll(*dbo("SELECT pk FROM clin.test_type WHERE abbrev = 'K'"));
    using qzPhraseWheel::cPhraseWheel;
    // The make function builds a panel straight in the frame, without a dialog, and fills
    // everything but the episode. The field for that differs: the result editor takes it in its
    // problem field.
    struct cCase {
        const char* name;
        const char* table;  // the new item's
        std::function<wxWindow*(wxWindow* parent)> make;
        const char* episode_field;
    };
    const std::vector<cCase> cases = {
        {"hospital stay", "clin.hospital_stay",
         [](wxWindow* parent) {
             auto* pnl = new qzEMRStructWidgets::cHospitalStayEditAreaPnl(parent);
             pnl->m_PRW_hospital->SetText("St. Elsewhere");
             pnl->m_PRW_admission->SetValue(std::optional(qzDateTime::wxDate2py_dt(2026, 2, 2)));
             return static_cast<wxWindow*>(pnl);
         },
         "_PRW_episode"},
        {"result", "clin.test_result",
         [&](wxWindow* parent) {
             auto* pnl = new qzMeasurementWidgets::cMeasurementEditAreaPnl(parent);
             find<cPhraseWheel>(pnl, "_PRW_test")->SetData(qzValue::cValue(potassium));
             find<wxTextCtrl>(pnl, "_TCTRL_result")->SetValue("4,7");
             find<cPhraseWheel>(pnl, "_PRW_units")->SetText("mmol/l");
             find<cPhraseWheel>(pnl, "_PRW_intended_reviewer")->SetData(qzValue::cValue(doctor));
             find<cPhraseWheel>(pnl, "_DPRW_evaluated")->SetData(qzValue::cValue(qzDateTime::pydt_now_here()));
             return static_cast<wxWindow*>(pnl);
         },
         "_PRW_problem"},
        {"vaccination", "clin.vaccination",
         [](wxWindow* parent) {
             auto* pnl = new qzVaccWidgets::cVaccinationEAPnl(parent);
             find<qzVaccWidgets::cVaccinationIndicationsPnl>(pnl, "_PNL_indications")->box("measles")->SetValue(true);
             find<cPhraseWheel>(pnl, "_PRW_batch")->SetText("MM-2024");
             return static_cast<wxWindow*>(pnl);
         },
         "_PRW_episode"},
    };
    // The cases share the one Pneumonia episode, so each also meets it as the earlier stores left
    // it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto* pnl = c.make(m_frame);
        auto* episode = find<cPhraseWheel>(pnl, c.episode_field);
        episode->SetText("Pneumonia");
        // If the text had bound an entry, the store would use that key and the lookup by name
        // would go untested.
        ASSERT_TRUE(episode->GetData().is_null()) << "the test needs a name that binds nothing";
        EXPECT_TRUE(qzGuiTest::save_and_wait(pnl));
        // PostgreSQL casts a boolean to the full word, so the comparison is with "true" and not
        // "t".
        EXPECT_EQ(dbo("SELECT is_open::text FROM clin.episode WHERE pk = $1", {pneumonia}), "true")
            << "typing the name closed the problem";
        // The highest key belongs to the row just stored.
        EXPECT_EQ(dbo(std::string("SELECT fk_episode::text FROM ") + c.table + " ORDER BY pk DESC LIMIT 1"), pneumonia);
        EXPECT_EQ(count_rows("clin.episode WHERE description = 'Pneumonia'"), 1) << "no second Pneumonia";
        // A child window is deleted at once, so the next case starts without this panel in the
        // frame.
        pnl->Destroy();
    }
}

// A store that is refused leaves nothing of itself, the episode it would
// have made for a typed name included.
TEST_F(cEditorStores, ARefusedVaccinationLeavesNoNewEpisode)
{
    {
        qzTestGuiThread::cNotTheGuiThread prepare;  // the patient the fixture loads
        ASSERT_TRUE(qzPerson::set_active_patient(qzPerson::cPatient::load_shared(hans)));
    }
    // The trigger sits on the vaccination table alone, so inserting an episode is not refused
    // itself. An episode stored apart from the vaccination would therefore survive and be counted
    // below.
    dbo("CREATE TRIGGER refuse_store BEFORE INSERT ON clin.vaccination FOR EACH ROW EXECUTE FUNCTION public.refuse_store()");
    qzGuiTest::cTaskEditorPlayer player([&](qzEditAreaTasks::cTaskEditAreaDlg2& dlg) {
        auto* area = dlg.edit_area_window();
        find<qzVaccWidgets::cVaccinationIndicationsPnl>(area, "_PNL_indications")->box("measles")->SetValue(true);
        find<qzPhraseWheel::cPhraseWheel>(area, "_PRW_batch")->SetText("MM-2024");
        find<qzPhraseWheel::cPhraseWheel>(area, "_PRW_episode")->SetText("travel vaccinations");
        click(find(&dlg, "_BTN_save"));
        pump_until([&] { return !dlg.saving(); }, 30000);
    });
    // False because the only store was refused and nothing was saved.
    EXPECT_FALSE(qzVaccWidgets::edit_vaccination(m_frame, std::nullopt, true));
    ASSERT_EQ(player.messages.size(), 1u);
    EXPECT_NE(player.messages[0].find("refused by the test"), std::string::npos) << player.messages[0];
    // These counts are absolute, not compared with an earlier one, so the demo data must hold
    // neither this episode name nor this batch number.
    EXPECT_EQ(count_rows("clin.episode WHERE description = 'travel vaccinations'"), 0);
    EXPECT_EQ(count_rows("clin.vaccination WHERE batch_no = 'MM-2024'"), 0);
}

}  // namespace
