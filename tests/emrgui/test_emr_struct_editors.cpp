// The episode and health-issue editors: what a save stores (in one unit, on
// a worker, the dialog locked meanwhile), what a refused save leaves, and
// the menu entry that opens the issue editor.

#include "test_emr_support.hpp"
#include "qzGuiTestSave.hpp"

#include "qzEMRStructWidgetsEpisodes.hpp"
#include "qzEMRStructWidgetsIssues.hpp"
#include "qzEditAreaTasks.hpp"
#include "qzMenuCommands.hpp"
#include "qzPersonPatient.hpp"
#include "qzTopLevelFrame.hpp"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/colour.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace {

using qzEMRGuiTest::cDialogScript;
using qzEMRGuiTest::cEMRGuiFixture;
using qzEMRGuiTest::own_read;
using qzEMRStructWidgets::cEpisodeEditAreaPnl;
using qzEMRStructWidgets::cHealthIssueEditAreaPnl;
using qzGuiHelpers::from_wx;

// Drives the episode and health-issue editors as a user would and checks the outcome in the
// database, in the form's colours and in the status texts. SetUp makes a patient with an encounter
// and activates that patient; the helpers then add issues and read rows back as one line of text.
// For a modal editor the test first sets up a script, which fills in the form and calls save_in()
// while the opening call is still blocked. Other tests build a form directly on the frame and need
// no script. The current patient is shared by the whole program, so TearDown unsets it before the
// base cleans up.
class cStructEditors : public cEMRGuiFixture {
protected:
    void SetUp() override
    {
        cEMRGuiFixture::SetUp();
        // After a skip in the base this function would otherwise run on and add its patient.
        if (IsSkipped()) return;
        patient = add_person("Erika", "Editor");
        encounter = add_encounter(patient, "1 hour");
        EXPECT_TRUE(qzGuiTest::activate_dated_and_wait(patient));
    }
    void TearDown() override
    {
        if (wxTheApp != nullptr) qzPerson::qzCurrentPatient(qzPerson::unset_patient);
        cEMRGuiFixture::TearDown();
    }
    // An empty age becomes NULL before the cast, since an empty string is not a valid interval.
    std::int64_t add_issue(const std::string& name, const std::string& age_noted = "")
    {
        return std::stoll(*dbo("INSERT INTO clin.health_issue (fk_encounter, description, age_noted) "
                               "VALUES ($1, $2, nullif($3, '')::interval) RETURNING pk",
                               {std::to_string(encounter), name, age_noted}));
    }
    std::string issue_row(std::int64_t pk)
    {
        return dbo("SELECT concat_ws('|', description, coalesce(laterality, '<NULL>'), "
                   "coalesce(age_noted::text, '<NULL>'), is_operation::text, coalesce(grouping, '<NULL>')) "
                   "FROM clin.health_issue WHERE pk = $1",
                   {std::to_string(pk)})
            .value_or("<none>");
    }
    // Looks for the exact text among all those collected so far, so a test with several cases
    // clears the list before each.
    bool said(const std::string& text) const
    {
        return std::find(statustexts.begin(), statustexts.end(), text) != statustexts.end();
    }
    // Presses Save in the dialog and waits for the worker's answer; the
    // form is locked while it runs.
    static void save_in(wxDialog& dialog)
    {
        // A failed assertion here leaves save_in() alone; the calling script goes on and can still
        // close the dialog.
        auto* dlg = dynamic_cast<qzEditAreaTasks::cTaskEditAreaDlg2*>(&dialog);
        ASSERT_NE(dlg, nullptr) << "not stored as a task";
        qzGuiTest::click(qzGuiTest::find(&dialog, "_BTN_save"));
        // A save refused on the spot may be over when the click returns, so the lock is checked
        // just while a save is running.
        if (dlg->saving()) {
            EXPECT_FALSE(dlg->edit_area_window()->IsEnabled()) << "the form takes input while saving";
        }
        // The end of saving does not tell success from refusal. Callers learn that from the
        // database or from whether the dialog has closed.
        EXPECT_TRUE(qzGuiTest::pump_until([&] { return !dlg->saving(); }, 10000));
    }

    std::int64_t patient = 0, encounter = 0;
};

TEST_F(cStructEditors, AnIssueSaveStoresSidesOperationAndAnEmptiedAgeClearsTheStoredOne)
{
    const auto pk = add_issue("hernia", "30 days");
    const auto load = [pk] { return own_read([pk] { return qzEMRStructItems::cHealthIssue::load_existing(pk); }); };
    auto issue = load();
    struct cCase {
        const char* name;
        bool left, right, operation;
        const char* age;  // typed into the age field
        const char* stored;
    };
    // The cases build on each other, as all edit the same issue. The first starts from the stored
    // 30 days and has to turn them into NULL, the second clears both sides and the operation
    // again, and the third adds the left side to an age already stored.
    const cCase cases[] = {
        {"both sides, operated, age emptied", true, true, true, "", "hernia|sd|<NULL>|true|<NULL>"},
        {"no side, an age typed", false, false, false, "12d", "hernia|<NULL>|12 days|false|<NULL>"},
        {"left only", true, false, false, "12d", "hernia|s|12 days|false|<NULL>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bool shown_operation = true;
        cDialogScript script({{.later = [&](wxDialog& dialog) {
            auto* form = dynamic_cast<cHealthIssueEditAreaPnl*>(
                dynamic_cast<qzEditArea::cGenericEditAreaDlg2&>(dialog).edit_area_window());
            ASSERT_NE(form, nullptr);
            // Read before the boxes are set, as it has to show what the form loaded.
            shown_operation = form->m_ChBOX_is_operation->GetValue();
            form->m_ChBOX_left->SetValue(c.left);
            form->m_ChBOX_right->SetValue(c.right);
            form->m_ChBOX_is_operation->SetValue(c.operation);
            form->m_PRW_age_noted->SetText(c.age);
            save_in(dialog);
            // A successful save may have ended the dialog already. After a refused one it is still
            // modal and would block the test.
            if (dialog.IsModal()) dialog.EndModal(wxID_CANCEL);
        }}});
        // Noted before the call, which is handed the issue itself and may change it. The values
        // expected over the three rounds are false, true and false.
        const bool was_operation = issue.is_operation();
        EXPECT_TRUE(qzEMRStructWidgets::edit_health_issue(frame(), issue));
        EXPECT_EQ(shown_operation, was_operation) << "the form shows the stored operation state";
        EXPECT_EQ(issue_row(pk), c.stored);
        issue = load();
    }
    // The right side alone is missing from the table of cases, so its letter is checked directly.
    EXPECT_EQ(qzEMRStructWidgets::laterality_of(false, true), "d");
}

TEST_F(cStructEditors, AnIssueFormRefusesAMissingConditionAndAnUnreadableAge)
{
    auto* form = new cHealthIssueEditAreaPnl(frame());
    // Both refusals are measured against this count, so a row stored in spite of a pink field
    // would show.
    const auto before = count("SELECT count(*) FROM clin.health_issue");
    EXPECT_FALSE(qzGuiTest::save_and_wait(form));
    EXPECT_EQ(form->m_PRW_condition->GetBackgroundColour(), wxColour("pink"));
    form->m_PRW_condition->SetText("migraine");
    form->m_PRW_age_noted->SetText("since forever");
    EXPECT_FALSE(qzGuiTest::save_and_wait(form));
    EXPECT_EQ(form->m_PRW_age_noted->GetBackgroundColour(), wxColour("pink"));
    EXPECT_EQ(count("SELECT count(*) FROM clin.health_issue"), before);
    // An emptied age is acceptable where an unreadable one was not, so this save adds exactly one
    // issue and leaves the form editing it.
    form->m_PRW_age_noted->SetText("");
    ASSERT_TRUE(qzGuiTest::save_and_wait(form));
    EXPECT_EQ(count("SELECT count(*) FROM clin.health_issue"), before + 1);
    EXPECT_EQ(form->mode(), qzEditArea::eMode::edit);
    form->Destroy();
}

TEST_F(cStructEditors, ANewEpisodeNamedLikeAnExistingOneIsANewEpisodeAndTheOldStaysAsItWas)
{
    // The old episode is closed and gets a summary of its own, so a takeover by the new one would
    // show in its row as a changed open state, summary or issue.
    const auto old = add_episode(encounter, "knee pain", false);
    dbo("UPDATE clin.episode SET summary = 'after the fall' WHERE pk = $1", {std::to_string(old)});
    const auto row = [&](std::int64_t pk) {
        return dbo("SELECT concat_ws('|', description, is_open::text, coalesce(summary, '<NULL>'), "
                   "coalesce(fk_health_issue::text, '<NULL>')) FROM clin.episode WHERE pk = $1",
                   {std::to_string(pk)})
            .value_or("<none>");
    };
    const std::string old_row = row(old);

    std::optional<std::int64_t> made;
    cDialogScript script({{.later = [&](wxDialog& dialog) {
        EXPECT_EQ(from_wx(dialog.GetTitle()), "Adding a new episode");
        auto* form = dynamic_cast<cEpisodeEditAreaPnl*>(
            dynamic_cast<qzEditArea::cGenericEditAreaDlg2&>(dialog).edit_area_window());
        ASSERT_NE(form, nullptr);
        EXPECT_EQ(form->m_PRW_description->GetBackgroundColour(), wxColour("pink"))
            << "a new form marks the missing description";
        form->m_PRW_description->SetText("knee pain");
        // The blanks around the text are there to be trimmed: the stored summary is expected as
        // "running again".
        form->m_TCTRL_summary->SetValue("  running again  ");
        form->m_PRW_issue->SetText("osteoarthritis");  // a new issue, made in the same save
        save_in(dialog);
        // The key is taken while the dialog is still there, as the form goes with it. It stays
        // empty if the save made no episode, and the test then stops at its assertion.
        if (const auto* ep = form->data_as<qzEMRStructItems::cEpisode>()) made = ep->pk();
        if (dialog.IsModal()) dialog.EndModal(wxID_CANCEL);
    }}});
    EXPECT_TRUE(qzEMRStructWidgets::edit_episode(frame()));
    ASSERT_TRUE(made);
    EXPECT_NE(*made, old);
    EXPECT_EQ(row(old), old_row) << "the existing episode was taken over";
    const auto issue = dbo("SELECT pk::text FROM clin.health_issue WHERE description = 'osteoarthritis'");
    ASSERT_TRUE(issue);
    EXPECT_EQ(row(*made), "knee pain|true|running again|" + *issue);
}

TEST_F(cStructEditors, ANewEpisodeUnderAnIssueWithARunningOneClosesTheChosenOneOrStoresNothing)
{
    struct cCase {
        const char* name;
        int answer;  // to "which running episode to close"
        const char* stored;  // open states of the old and the new episode; empty: no new one
    };
    const cCase cases[] = {
        {"cancelled", wxID_CANCEL, ""},
        {"the old one closed", wxID_YES, "old false|new true"},
        {"the new one closed", wxID_NO, "old true|new false"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        statustexts.clear();
        // Each case gets an issue of its own, such as "asthma cancelled", so an episode left
        // running by one case cannot cause the conflict in the next.
        const auto issue = add_issue(std::string("asthma ") + c.name);
        const auto running = add_episode(encounter, "exacerbation", true, std::to_string(issue));
        add_note(encounter, running, "wheezing");
        // Both counts are taken after the setup rows are in, so any difference comes from the
        // editor.
        const auto episodes = count("SELECT count(*) FROM clin.episode");
        const auto issues = count("SELECT count(*) FROM clin.health_issue");
        bool ended = false;
        // The script has two steps, used in the order the dialogs open: the first fills in the
        // editor, the second answers the question about the running episode.
        cDialogScript script({{.later = [&](wxDialog& dialog) {
                                  auto* form = dynamic_cast<cEpisodeEditAreaPnl*>(
                                      dynamic_cast<qzEditArea::cGenericEditAreaDlg2&>(dialog).edit_area_window());
                                  ASSERT_NE(form, nullptr);
                                  form->m_PRW_description->SetText("night cough");
                                  // The key passed along picks the existing issue. Text alone
                                  // would make a new one, as in the test before, and the count of
                                  // issues would rise.
                                  form->m_PRW_issue->SetText("asthma", {.data = qzValue::cValue(issue)});
                                  save_in(dialog);
                                  // An answer stores again, and the dialog ends.
                                  ended = qzGuiTest::pump_until([&] { return !dialog.IsModal(); }, 3000);
                                  // After a cancelled question the editor stays open with what was
                                  // typed, and has to be closed by the script.
                                  if (!ended) {
                                      EXPECT_EQ(from_wx(form->m_PRW_description->GetValue()), "night cough");
                                      dialog.EndModal(wxID_CANCEL);
                                  }
                              }},
                              qzEMRGuiTest::answer(c.answer)});
        // The first character of an empty string is zero, so this expects false for the cancelled
        // case and true for the other two.
        EXPECT_EQ(qzEMRStructWidgets::edit_episode(frame()), *c.stored != 0);
        EXPECT_EQ(ended, *c.stored != 0);
        EXPECT_EQ(count("SELECT count(*) FROM clin.health_issue"), issues);
        // The running episode was made first and has the lower key, so it comes first in the text,
        // as in "old false|new true".
        const std::string states =
            dbo("SELECT string_agg(CASE WHEN pk = $1 THEN 'old ' ELSE 'new ' END || is_open::text, '|' ORDER BY pk) "
                "FROM clin.episode WHERE fk_health_issue = $2",
                {std::to_string(running), std::to_string(issue)})
                .value_or("");
        // Cancelling must leave the running episode open and add no second one, and the user is
        // told why.
        if (*c.stored == 0) {
            EXPECT_EQ(count("SELECT count(*) FROM clin.episode"), episodes);
            EXPECT_EQ(states, "old true");
            EXPECT_TRUE(said("Cannot attach episode [night cough] to health issue [" + std::string("asthma ") + c.name +
                             "] because it already has a running episode."));
        } else {
            EXPECT_EQ(count("SELECT count(*) FROM clin.episode"), episodes + 1);
            EXPECT_EQ(states, c.stored);
        }
    }
}

TEST_F(cStructEditors, ThePastHistoryEntryOpensANewIssueEditor)
{
    // The entry found below is a pointer into these tables, so they have to live until it has been
    // run.
    auto tables = qzMenuCommands::menu_tables();
    const qzMenuCommands::cMenuCommand* entry = nullptr;
    for (const auto& table : tables)
        for (const auto& c : table)
            if (!c.path.empty() && c.path.back() == "&Past history (health issue / PMH)") entry = &c;
    ASSERT_NE(entry, nullptr);
    // An entry without a function to run is one the menu shows as disabled.
    ASSERT_TRUE(entry->run) << "shown disabled";

    // The seams are shared by the whole program. They are emptied before the window is built and
    // put back at the end for the tests that follow.
    const auto saved = qzTopLevelFrame::frame_seams();
    qzTopLevelFrame::set_frame_seams({});
    auto* window = new qzTopLevelFrame::qzTopLevelFrame(nullptr, wxID_ANY, "Quorel client", wxSize(640, 440));
    std::string title;
    {
        cDialogScript script({{.later = [&](wxDialog& dialog) {
            title = from_wx(dialog.GetTitle());
            dialog.EndModal(wxID_CANCEL);
        }}});
        entry->run(window);
    }
    EXPECT_EQ(title, "Adding a new health issue");
    window->Destroy();
    // Destroying a top-level window is put off until events are handled, so this lets it go before
    // the seams return.
    qzGuiTest::pump_for(20);
    qzTopLevelFrame::set_frame_seams(saved);
}

TEST_F(cStructEditors, AgeAndYearNotedFillEachOtherAndRefuseWhatCannotBe)
{
    // A patient of thirty (or 29): born mid-June thirty years ago. A year of
    // age counts 365 days, so ten of them end a few days before the birthday.
    const auto born = dbo("SELECT to_char(now() - interval '30 years', 'YYYY') || '-06-15 12:00:00+00'");
    const auto thirty = add_person("Tom", "Thirty", "m", *born);
    // Takes the place of the patient from SetUp, so the forms below work with this birth date.
    EXPECT_TRUE(qzGuiTest::activate_dated_and_wait(thirty));
    // With 1996 as the birth year, the typed years below are 2016, which lies in the past, and
    // 2036, ten years ahead. The age of 35 is beyond a patient of 29 or 30.
    const int birth_year = std::stoi(born->substr(0, 4));
    struct cCase {
        std::string name;
        bool typed_age;      // else the year is typed
        std::string typed;   // and the field left
        std::string age_shown, year_shown;  // afterwards; "*" any text starting with the rest
        bool age_pink, year_pink;
        std::string said;    // the start of the status text; empty: none
    };
    // Ten years of 365 days from 15 June 1996 end on 13 June 2006, shown as "06/2006". A birth in
    // the first days of the month could slip into May.
    const std::vector<cCase> cases{
        {"an age gives the year", true, "10y", "10y", "06/" + std::to_string(birth_year + 10), false, false, ""},
        {"an age beyond the patient's", true, "35", "35", "", true, false,
         "Health issue cannot have been noted at age "},
        {"an unreadable age", true, "soon", "soon", "", true, false, "Cannot parse [soon] into valid interval."},
        {"a year gives the age", false, std::to_string(birth_year + 20), "*", std::to_string(birth_year + 20), false,
         false, ""},
        {"a year to come", false, std::to_string(birth_year + 40), "", std::to_string(birth_year + 40), false, true,
         "Condition diagnosed in the future."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        statustexts.clear();
        // A new form for each case starts without the texts and colours of the one before.
        auto* form = new cHealthIssueEditAreaPnl(frame());
        if (c.typed_age) {
            form->m_PRW_age_noted->SetText(c.typed);
            // Called directly, in place of moving the focus out of the field.
            form->age_left();
        } else {
            form->m_PRW_year_noted->SetText(c.typed);
            form->year_left();
        }
        // A fixed time, because some cases change nothing that could be waited for.
        qzGuiTest::pump_for(100);
        const std::string age = from_wx(form->m_PRW_age_noted->GetValue());
        if (c.age_shown == "*")
            EXPECT_FALSE(age.empty()) << "the year gives no age";
        else
            EXPECT_EQ(age, c.age_shown);
        EXPECT_EQ(from_wx(form->m_PRW_year_noted->GetValue()).rfind(c.year_shown, 0), 0u)
            << from_wx(form->m_PRW_year_noted->GetValue());
        // Every text starts with an empty string, so the check above proves nothing when no year
        // is expected, and the field is compared in full here.
        if (c.year_shown.empty()) {
            EXPECT_EQ(from_wx(form->m_PRW_year_noted->GetValue()), "");
        }
        // Compared both ways, so a field marked pink without cause fails as well as one left
        // unmarked.
        EXPECT_EQ(form->m_PRW_age_noted->GetBackgroundColour() == wxColour("pink"), c.age_pink);
        EXPECT_EQ(form->m_PRW_year_noted->GetBackgroundColour() == wxColour("pink"), c.year_pink);
        if (c.said.empty()) {
            // The text is added to the message just when the check fails, and then the list has at
            // least one entry.
            EXPECT_TRUE(statustexts.empty()) << statustexts.front();
        } else {
            ASSERT_FALSE(statustexts.empty());
            // The last text counts, and just its start, as what follows the start can depend on
            // the patient's age.
            EXPECT_EQ(statustexts.back().rfind(c.said, 0), 0u) << statustexts.back();
        }
        form->Destroy();
    }
}

}  // namespace
