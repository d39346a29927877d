// The hospital-stay editor and list manager: which admission and
// discharge texts may be stored, what a new stay is filed under, and the
// list's rows.

#include "test_emr_support.hpp"

#include "qzGuiTest.hpp"
#include "qzGuiTestSave.hpp"
#include "qzGuiTestWaits.hpp"

#include "qzClinicalRecord.hpp"
#include "qzEMRStructWidgetsStays.hpp"
#include "qzMainMenu.hpp"
#include "qzPersonPatient.hpp"

#include <wx/colour.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using qzEMRGuiTest::cDialogScript;
using qzEMRGuiTest::cEMRGuiFixture;
using qzEMRGuiTest::own_read;
using qzEMRStructWidgets::cHospitalStayEditAreaPnl;
using qzGuiHelpers::from_wx;

// Tests that store hospital stays through the editor form and the list manager, then check the
// result in the database. The fixture prepares an active patient with one episode, new_form()
// fills a form, and save_and_wait() runs the save to its end before rows, status messages and
// field colours are compared. Modal dialogs are played by scripts created beforehand, since the
// calls that open them return only when the dialog closes. The last test makes one store fail and
// another wait, to see what the editor does meanwhile.
class cHospitalStays : public cEMRGuiFixture {
protected:
    void SetUp() override
    {
        cEMRGuiFixture::SetUp();
        // A skip in the base class ends only the base's own SetUp, so it has to be asked for here
        // before anything is inserted.
        if (IsSkipped()) return;
        patient = add_person("Hanna", "Hospital");
        episode = add_episode(add_encounter(patient, "1 hour"), "pneumonia");
        EXPECT_TRUE(qzGuiTest::activate_dated_and_wait(patient));
        // Read after the activation, since the active encounter belongs to the opened record and
        // need not be the one inserted above for the episode.
        active_encounter = qzPerson::qzCurrentPatient().patient()->get_emr()->active_encounter().pk();
    }
    void TearDown() override
    {
        if (wxTheApp != nullptr) qzPerson::qzCurrentPatient(qzPerson::unset_patient);
        cEMRGuiFixture::TearDown();
    }

    // The form is a child of the frame, and the tests destroy it themselves when they are done
    // with it.
    cHospitalStayEditAreaPnl* new_form(const std::string& hospital, const std::string& admission,
                                       const std::string& discharge)
    {
        auto* pnl = new cHospitalStayEditAreaPnl(frame());
        pnl->m_PRW_hospital->SetText(hospital);
        // The episode is bound by its key and not just by its text. A typed text without a key is
        // treated differently: the last test uses that to have a new episode made.
        pnl->m_PRW_episode->SetText("pneumonia", {.data = qzValue::cValue(episode)});
        set_day(*pnl->m_PRW_admission, admission);
        set_day(*pnl->m_PRW_discharge, discharge);
        return pnl;
    }
    // "YYYY-MM-DD" binds that day as a pick would; any other text is typed.
    static void set_day(qzDateTimeInput::cDateInputPhraseWheel& field, const std::string& text)
    {
        int y = 0, m = 0, d = 0;
        char tail = 0;
        // The fourth conversion catches anything after the day: "2026-03-02" yields 3 and is
        // bound, "2026-03-02x" yields 4 and is typed. An empty text yields no match at all and is
        // typed as empty. Months are handed on counted from zero, so March goes in as 2.
        if (std::sscanf(text.c_str(), "%4d-%2d-%2d%c", &y, &m, &d, &tail) == 3)
            field.SetValue(std::optional(qzDateTime::wxDate2py_dt(y, m - 1, d)));
        else
            field.SetValue(wxString::FromUTF8(text));
    }
    // Looks through all messages since the last clear, not just the newest, and wants the exact
    // text.
    bool said(const std::string& text) const
    {
        return std::find(statustexts.begin(), statustexts.end(), text) != statustexts.end();
    }
    static bool pink(wxWindow* w) { return w->GetBackgroundColour() == wxColour("pink"); }

    std::int64_t patient = 0, episode = 0, active_encounter = 0;
};

TEST_F(cHospitalStays, OnlyReadableDatesInOrderAreStored)
{
    // Kept in a variable that outlives the table, because the case below stores just a pointer to
    // its characters.
    const std::string refused_order =
        "Discharge date must be empty or later than admission. Cannot save hospital stay.";
    struct cCase {
        const char* name;
        const char* admission;
        const char* discharge;
        const char* refusal;  // none: stored
        bool discharge_marked;
    };
    // A null refusal means that the stay must be stored. Leaving on the day of admission counts as
    // in order, and so does having no discharge. The discharge field is to be marked only when the
    // discharge itself is at fault, so a missing admission leaves it unmarked.
    const cCase cases[] = {
        {"unreadable discharge", "2026-03-02", "when the cows come home",
         "Cannot read the discharge date. Cannot save hospital stay.", true},
        {"discharged before admitted", "2026-03-05", "2026-03-02", refused_order.c_str(), true},
        {"no admission", "", "", "Missing admission data. Cannot save hospital stay.", false},
        {"discharged on the day of admission", "2026-03-02", "2026-03-02", nullptr, false},
        {"still in hospital", "2026-03-02", "", nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        statustexts.clear();
        // Stays stored by earlier cases remain in the table, so the count is compared with its
        // value just before this save.
        const auto before = count("SELECT count(*) FROM clin.hospital_stay");
        auto* pnl = new_form("St. Elsewhere", c.admission, c.discharge);
        const bool saved = qzGuiTest::save_and_wait(pnl);
        EXPECT_EQ(saved, c.refusal == nullptr);
        EXPECT_EQ(count("SELECT count(*) FROM clin.hospital_stay"), before + (saved ? 1 : 0));
        if (c.refusal != nullptr) {
            EXPECT_TRUE(said(c.refusal)) << (statustexts.empty() ? "" : statustexts.back());
        }
        EXPECT_EQ(pink(pnl->m_PRW_discharge), c.discharge_marked);
        if (saved) {
            const auto* stay = pnl->data_as<qzEMRStructItems::cHospitalStay>();
            ASSERT_NE(stay, nullptr);
            // An empty discharge has to arrive as NULL. The first character decides which is
            // expected: for an empty text it is the terminating zero, which counts as false.
            EXPECT_EQ(dbo("SELECT to_char(discharge, 'YYYY-MM-DD') FROM clin.hospital_stay WHERE pk = $1",
                          {std::to_string(stay->pk())})
                          .value_or("<NULL>"),
                      *c.discharge ? std::string(c.discharge) : std::string("<NULL>"));
        }
        pnl->Destroy();
    }
}

// Follows one stay from its creation through the list to a later edit, using the same row
// throughout.
TEST_F(cHospitalStays, ANewStayGoesUnderTheActiveEncounterAndIsListedAndEdited)
{
    statustexts.clear();
    auto* pnl = new_form("   ", "2026-03-02", "");
    // The message after the check is evaluated only if the check fails, so front() is not called
    // on an empty list.
    EXPECT_TRUE(statustexts.empty()) << "an empty form greets with " << statustexts.front();
    ASSERT_TRUE(qzGuiTest::save_and_wait(pnl));
    // The key is copied before the form is destroyed, because it is read through the form's data.
    const auto pk = std::to_string(pnl->data_as<qzEMRStructItems::cHospitalStay>()->pk());
    pnl->Destroy();
    // concat_ws leaves out NULL values, which would hide a missing hospital, so coalesce gives it
    // a visible mark. The encounter expected is the active one, not the one the episode was made
    // in.
    EXPECT_EQ(dbo("SELECT concat_ws('|', fk_encounter, fk_episode, coalesce(narrative, '<NULL>'), "
                  "to_char(clin_when, 'YYYY-MM-DD')) FROM clin.hospital_stay WHERE pk = $1",
                  {pk}),
              std::to_string(active_encounter) + "|" + std::to_string(episode) + "|<NULL>|2026-03-02")
        << "a blank hospital is stored as none";

    // The manager lists it; its editor stores a discharge.
    std::vector<std::string> row;
    {
        cDialogScript script({{.later = [&](wxDialog& dialog) {
                               auto* dlg = dynamic_cast<qzListWidgets::cGenericListSelectorDlg*>(&dialog);
                               ASSERT_NE(dlg, nullptr);
                               // The rows may come in after the dialog has opened, so the cells
                               // are read only when one row is there.
                               ASSERT_TRUE(qzEMRGuiTest::wait_for_rows(*dlg, 1));
                               for (int c = 0; c < dlg->list().GetColumnCount(); ++c)
                                   row.push_back(from_wx(dlg->list().GetItemText(0, c)));
                               dialog.EndModal(wxID_CANCEL);
                           }}});
        qzEMRStructWidgets::manage_hospital_stays(frame());
    }
    // The two empty cells fit the stay's missing discharge and its blank hospital.
    EXPECT_EQ(row, (std::vector<std::string>{"2026-03-02", "", "pneumonia", ""}));

    auto stay = own_read([&] { return qzEMRStructItems::cHospitalStay::load_existing(std::stoll(pk)); });
    {
        cDialogScript editor({{.later = [&](wxDialog& dialog) {
            // The form is reached through one of its fields: the field is found by its window
            // name, and its parent is the form.
            auto* form = dynamic_cast<cHospitalStayEditAreaPnl*>(
                dialog.FindWindow(wxString("_PRW_hospital"))->GetParent());
            ASSERT_NE(form, nullptr);
            EXPECT_EQ(from_wx(form->m_PRW_admission->GetValue()).substr(0, 4), "2026") << "four-digit year";
            set_day(*form->m_PRW_discharge, "2026-03-09");
            const std::filesystem::path dir = QZ_TEST_ARTEFACT_DIR;
            std::filesystem::create_directories(dir);
            EXPECT_TRUE(qzMainMenu::save_screenshot(&dialog, dir / "hospital-stay-editor.png"));
            // The dialog may be closed only after the store has succeeded, since the database is
            // checked for the new discharge right afterwards.
            ASSERT_TRUE(qzGuiTest::save_and_wait(form));
            dialog.EndModal(wxID_OK);
        }}});
        EXPECT_TRUE(qzEMRStructWidgets::edit_hospital_stay(frame(), stay));
    }
    EXPECT_EQ(dbo("SELECT to_char(discharge, 'YYYY-MM-DD') FROM clin.hospital_stay WHERE pk = $1", {pk}),
              "2026-03-09");
}

// The same form is saved twice: first against a trigger that refuses the row, then against a table
// lock that delays it. The findings are kept in variables outside the player and checked after the
// editor has closed.
TEST_F(cHospitalStays, AHeldStoreKeepsTheWindowTickingAndTheEditorLockedARefusedOneKeepsTheForm)
{
    dbo(R"(CREATE FUNCTION public.refuse_store() RETURNS trigger LANGUAGE plpgsql AS
           $$ BEGIN RAISE EXCEPTION 'refused by the test'; END; $$)");
    bool refused_kept_form = false, locked_while_held = false, was_released = false;
    std::chrono::steady_clock::duration largest_gap{};
    qzGuiTest::cTaskEditorPlayer player([&](qzEditAreaTasks::cTaskEditAreaDlg2& dlg) {
        auto* form = dynamic_cast<cHospitalStayEditAreaPnl*>(dlg.edit_area_window());
        ASSERT_NE(form, nullptr);
        form->m_PRW_hospital->SetText("St. Elsewhere");
        form->m_PRW_episode->SetText("a new complaint");  // made with the stay
        set_day(*form->m_PRW_admission, "2026-03-02");

        // The trigger raises an error before the row goes in, so the insert fails inside the
        // database and not in the form's own checks.
        dbo("CREATE TRIGGER refuse_store BEFORE INSERT ON clin.hospital_stay "
            "FOR EACH ROW EXECUTE FUNCTION public.refuse_store()");
        qzGuiTest::click(qzGuiTest::find(&dlg, "_BTN_save"));
        const bool answered = qzGuiTest::pump_until([&] { return !dlg.saving(); }, 30000);
        // The refusal must leave the dialog open, the form enabled and the typed texts unchanged,
        // because the second save below uses them without typing them again.
        refused_kept_form = answered && dlg.IsModal() && from_wx(form->m_PRW_hospital->GetValue()) == "St. Elsewhere" &&
                            from_wx(form->m_PRW_episode->GetValue()) == "a new complaint" && form->IsEnabled();
        dbo("DROP TRIGGER refuse_store ON clin.hospital_stay");

        // The lock comes from a connection of its own, so it blocks the editor's store as another
        // workstation would.
        qzGuiTest::cHeldTables held(_scratch.connect({.account = qzTestDb::eAccount::dbo, .read_write = true}),
                                    "clin.hospital_stay", std::chrono::seconds(4));
        qzGuiTest::cTickRecorder timer;
        qzGuiTest::click(qzGuiTest::find(&dlg, "_BTN_save"));
        // One second lies well inside the four of the lock, so the store must still be waiting
        // when the next line looks.
        qzGuiTest::pump_for(1000);
        locked_while_held = dlg.saving() && !form->IsEnabled() && !qzGuiTest::find(&dlg, "_BTN_cancel")->IsEnabled();
        // The editor closes itself once the stay is stored, so the end of its modal state marks
        // success.
        qzGuiTest::pump_until([&] { return !dlg.IsModal(); }, 30000);
        // Asked before join(), after which the lock has ended in any case.
        was_released = held.released();
        held.join();
        largest_gap = timer.largest_gap();
    });
    EXPECT_TRUE(qzEMRStructWidgets::edit_hospital_stay(frame()));
    EXPECT_TRUE(refused_kept_form);
    // Just the refused save may have raised a message; the delayed one has to finish without any.
    ASSERT_EQ(player.messages.size(), 1u);
    EXPECT_NE(player.messages[0].find("refused by the test"), std::string::npos) << player.messages[0];
    EXPECT_TRUE(locked_while_held) << "the editor took input while its store waited";
    EXPECT_TRUE(was_released) << "stored before the lock ended: the test shows nothing";
    EXPECT_LT(largest_gap, std::chrono::milliseconds(1500)) << "the GUI thread waited for the lock";
    EXPECT_EQ(count("SELECT count(*) FROM clin.hospital_stay"), 1);
    EXPECT_EQ(count("SELECT count(*) FROM clin.episode WHERE description = 'a new complaint'"), 1)
        << "the refused store made no episode, the stored one made it once";
}

}  // namespace
