// The notebooked progress-note page: what an editor stores (the lines in
// the order shown, under the problem or a new episode, with what its popups
// delivered, all in one unit), what it keeps when a save is refused, and
// how the page's buttons open editors.

#include "qzLockWaitTestSupport.hpp"
#include "test_emr_support.hpp"

#include "qzClinicalRecord.hpp"
#include "qzMainMenu.hpp"
#include "qzNotebookedProgressNoteInputPlugin.hpp"
#include "qzPG2Expansions.hpp"
#include "qzPersonPatient.hpp"
#include "qzPlugin.hpp"
#include "qzPhraseWheel.hpp"
#include "qzSOAPWidgets.hpp"
#include "qzTestGuiThread.hpp"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/dialog.h>
#include <wx/textctrl.h>
#include <wx/listbox.h>
#include <wx/stattext.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>
#include <string>
#include <vector>

namespace {

using qzEMRGuiTest::cDialogScript;
using qzEMRGuiTest::cEMRGuiFixture;
using qzGuiHelpers::from_wx;
using qzSOAPWidgets::cLineValue;
using qzSOAPWidgets::cNotebookedProgressNoteInputPanel;
using qzSOAPWidgets::cResizingSoapPanel;

// Runs on plain values, without the fixture, database or window. In each cLineValue the bool marks
// a line as reason for the encounter; the category alone cannot, since "s" lines occur with and
// without it.
TEST(NotebookedNoteRules, BundleKeepsTheLinesInOrderAndJoinsTheReasonsForTheEncounter)
{
    // Chosen so that each rule shows: trailing blanks and newlines to trim, a line of blanks alone
    // to drop, and two request lines with a finding between them, so that sorting by category
    // instead of keeping the order would fail.
    const std::vector<cLineValue> lines = {
        {"cough for a week  \n", "s", true},
        {"   ", "s", false},  // blank: left out
        {"lungs clear", "o", false},
        {"fever at night", "s", true},
        {"bronchitis", "a", false},
        {"rest\n", "p", false},
    };
    const auto note = qzSOAPWidgets::bundle_of(lines);
    std::vector<std::string> got;
    // Each entry becomes "category:text", so one comparison covers content, number and order. Six
    // lines go in and five entries come out.
    for (const auto& e : note.bundle) got.push_back(*e.soap + ":" + *e.text);
    EXPECT_EQ(got, (std::vector<std::string>{"s:cough for a week", "o:lungs clear", "s:fever at night",
                                             "a:bronchitis", "p:rest"}));
    // Only the two flagged lines are joined, after trimming and with one newline between them,
    // although the finding stands between them in the input. The "a" line alone makes up the
    // assessment string.
    EXPECT_EQ(note.rfe, "cough for a week\nfever at night");
    EXPECT_EQ(note.aoe, "bronchitis");

    struct cCase {
        std::vector<cLineValue> lines;
        std::string name;
    };
    // An assessment wins over the request: "headache" with "migraine" gives "migraine". Without
    // one the joined requests serve, their newline turned into "//", so "one" and "two" give
    // "one//two". A history line is no request, though it is "s" too, and so yields an empty name.
    const std::vector<cCase> names = {
        {{{"headache", "s", true}}, "headache"},  // only the request: its text
        {{{"headache", "s", true}, {"migraine", "a", false}}, "migraine"},
        {{{"one", "s", true}, {"two", "s", true}}, "one//two"},
        {{{"history only", "s", false}}, ""},
    };
    for (const auto& c : names) EXPECT_EQ(qzSOAPWidgets::proposed_episode_name(qzSOAPWidgets::bundle_of(c.lines)), c.name);

    const auto defs = qzSOAPWidgets::default_line_defs();
    std::vector<std::string> shown;
    // The first two lines share the category "s", and only the flag tells them apart. The tests
    // below index lines() by this order: 0 request, 1 history, 2 findings, 3 assessment, 4 plan.
    // Moving a definition changes what all of them type into.
    for (const auto& d : defs) shown.push_back(d.label + "|" + d.soap_cat + (d.is_rfe ? "|rfe" : ""));
    EXPECT_EQ(shown, (std::vector<std::string>{"Patient Request|s|rfe", "History Taken|s", "Findings|o",
                                               "Assessment|a", "Plan|p"}));
}

// Four deliveries must leave two items. The second "tetanus" takes the place of the first, "flu"
// is added, and the last call finds "flu" through old_description and renames it.
TEST(NotebookedNoteRules, PopupDataReplaceByDescriptionAndNeedASaver)
{
    qzSOAPWidgets::cPopupDataHolder holder;
    holder.store_data({.popup_type = "vacc", .description = "tetanus", .data = 1});
    holder.store_data({.popup_type = "vacc", .description = "tetanus", .data = 2});
    holder.store_data({.popup_type = "vacc", .description = "flu", .data = 3});
    holder.store_data({.popup_type = "vacc", .description = "flu 2026", .data = 4, .old_description = "flu"});
    // Fatal on failure, because the lines below index into the items. The first item must carry 2,
    // the later value, and the renamed one must still stand second.
    ASSERT_EQ(holder.items().size(), 2u);
    EXPECT_EQ(std::any_cast<int>(holder.items()[0].data), 2);
    EXPECT_EQ(holder.items()[1].description, "flu 2026");
    holder.clear();
    EXPECT_TRUE(holder.empty());
}

// Gives each test a patient with one episode, "bronchitis", made the active patient, and the page
// loaded in a sized frame. Helpers drive the page through its own buttons and events and wait for
// the answers, since loading, saving and opening an editor finish later than the call that starts
// them.
class cNotebookedNotes : public cEMRGuiFixture {
protected:
    void SetUp() override
    {
        cEMRGuiFixture::SetUp();
        // A skip inside the base's SetUp only leaves that function, so it has to be asked for here
        // before the database or the frame is used.
        if (IsSkipped()) return;
        // Written straight into the table, past the code that keeps the keyword cache. The cache
        // is therefore dropped next, or a list loaded earlier in this process would lack "abd".
        dbo("INSERT INTO clin.keyword_expansion (keyword, expansion) VALUES ('abd', 'abdomen soft')");
        {
            // The guard covers the scope of the record call alone; activate() and
            // notes_in_record() put the same guard around theirs.
            qzTestGuiThread::cNotTheGuiThread prepare;
            qzPG2::delete_text_expansion("");  // drops the process's keyword cache
        }
        // The order matters: the episode exists before the patient is activated, and the active
        // encounter can be read only once there is an active patient. Stored notes are expected
        // under that encounter, so its key comes from the record and not from add_encounter().
        patient = add_person("Nora", "Notebook");
        episode = add_episode(add_encounter(patient, "3 days"), "bronchitis");
        activate(patient);
        qzGuiTest::pump_for(30);
        encounter = qzPerson::qzCurrentPatient().patient()->get_emr()->active_encounter().pk();
        frame()->SetClientSize(1000, 700);
        frame()->SetSizer(new wxBoxSizer(wxVERTICAL));
        plugin = qzPlugin::instantiate_plugin("gui", "qzNotebookedProgressNoteInputPlugin");
        // A fatal failure in SetUp keeps the test body from running, so the tests may use plugin
        // and page without checking them again.
        ASSERT_NE(plugin, nullptr) << "not registered";
        page = dynamic_cast<cNotebookedProgressNoteInputPanel*>(plugin->GetWidget(frame()));
        ASSERT_NE(page, nullptr);
        frame()->GetSizer()->Add(page, 1, wxEXPAND);
        frame()->Layout();
        page->repopulate_ui();
        // Loading ends some time after repopulate_ui() returns. Without the wait a test could look
        // for its problem in rows that are not there yet.
        ASSERT_TRUE(qzGuiTest::pump_until([&] { return !page->loading(); }, 10000));
    }
    void TearDown() override
    {
        // TearDown also runs after a skipped or failed SetUp, when there may be no application
        // object and no page, hence the two null checks.
        if (wxTheApp != nullptr) {
            // Whatever an editor still holds is not the next test's business.
            if (page != nullptr) page->notebook()->remove_all_editors();
            // Comes after the editors are removed: an editor with text vetoes a change of patient,
            // as the last test shows, and unsetting the patient is such a change.
            qzPerson::set_active_patient(qzPerson::unset_patient);
            qzGuiTest::pump_for(20);
        }
        cEMRGuiFixture::TearDown();
        qzTasks::shutdown();
    }
    // The episode's problem opened as the double click on its row does.
    cResizingSoapPanel* open_episode_editor()
    {
        const auto& rows = page->problem_rows();
        // Rows are matched by episode key, not by their text. The position found is used as the
        // list box index below, so problem_rows() and the list must be in the same order.
        auto it = std::find_if(rows.begin(), rows.end(), [&](const auto& p) { return p.pk_episode() == episode; });
        // An ASSERT needs a function returning void, so this helper can only note the failure.
        EXPECT_NE(it, rows.end());
        // ProcessEvent handles the event before it returns, so current_editor() can be read
        // straight after it without pumping.
        wxCommandEvent dclick(wxEVT_LISTBOX_DCLICK, page->problems()->GetId());
        dclick.SetInt(static_cast<int>(it - rows.begin()));
        dclick.SetEventObject(page->problems());
        page->problems()->GetEventHandler()->ProcessEvent(dclick);
        return page->notebook()->current_editor();
    }
    void type_into(qzResizingWidgets::cResizingSTC* line, const std::string& text)
    {
        // Typed keys go to the window with the focus, so the line must have it before type_text()
        // runs.
        line->SetFocus();
        // A loaded display server may take longer than a few turns to move the focus.
        qzGuiTest::pump_until([line] { return wxWindow::FindFocus() == line; }, 5000);
        // Leaves only this helper, not the calling test, but keeps the text from being typed into
        // some other window.
        ASSERT_EQ(wxWindow::FindFocus(), line);
        qzGuiTest::type_text(text);
        // A keyword is replaced some time after its last key. Comparing the text earlier could
        // still find "abd" where "abdomen soft" is expected. When the keyword opens a popup, the
        // caller's dialog script must already be in place.
        qzGuiTest::pump_until([line] { return !line->expanding(); }, 10000);
        qzGuiTest::pump_for(30);
    }
    // The patient made the active one, as the search does before the page
    // is shown.
    bool activate(std::int64_t pk)
    {
        // Callers that need the new patient assert the result. The veto test ignores it and looks
        // at the active patient instead.
        qzTestGuiThread::cNotTheGuiThread prepare;
        return qzGuiTest::activate_dated_and_wait(pk);
    }
    // New pressed and its editor waited for.
    void press_new()
    {
        // Also returns when New merely raises an existing editor, because the wait is for the end
        // of the opening and not for a further page.
        qzGuiTest::click(page->m_BTN_new);
        EXPECT_TRUE(qzGuiTest::pump_until([&] { return !page->opening_new_editor(); }, 20000));
    }
    // Save pressed and its answer waited for.
    void press_save()
    {
        // The button is disabled while a save runs, so its return marks the answer, be it stored
        // or refused. Success has to be checked separately. Dialogs raised by the save need a
        // script set up before this call.
        qzGuiTest::click(page->m_BTN_save);
        EXPECT_TRUE(qzGuiTest::pump_until([&] { return page->m_BTN_save->IsEnabled(); }, 20000));
        qzGuiTest::pump_for(30);
    }
    std::vector<std::string> notes_in_record()
    {
        // Each note reads "category:text@episode/encounter", for example "p:fluids@7/9" for
        // episode 7 and encounter 9, so a note filed under the wrong one fails the comparison. A
        // note without a category shows "-".
        qzTestGuiThread::cNotTheGuiThread check;
        std::vector<std::string> out;
        for (const auto& n : qzPerson::qzCurrentPatient().patient()->get_emr()->get_clin_narrative())
            out.push_back(n.soap_cat().value_or("-") + ":" + n.narrative() + "@" + std::to_string(n.pk_episode()) + "/" +
                          std::to_string(n.pk_encounter()));
        return out;
    }
    bool said(const std::string& text) const
    {
        // Looks for the whole text among all messages kept so far. Tests clear statustexts before
        // the step they check, or an older message would satisfy them.
        return std::find(statustexts.begin(), statustexts.end(), text) != statustexts.end();
    }

    // Primary keys, zero until SetUp has filled them in. The tests build their expected rows and
    // queries from them.
    std::int64_t patient = 0, episode = 0, encounter = 0;
    // Keeps the plugin for the length of the test. The page is a plain pointer obtained from it,
    // which the fixture uses but does not delete.
    std::shared_ptr<qzPlugin::cNotebookPlugin> plugin;
    cNotebookedProgressNoteInputPanel* page = nullptr;
};

TEST_F(cNotebookedNotes, ATypedNoteWithAKeywordIsStoredOnceUnderItsEpisode)
{
    // The name and the absence of menu information are checked on the plugin made through the
    // registry, the way the page itself was obtained.
    EXPECT_EQ(plugin->name(), "Progress notes");
    EXPECT_FALSE(plugin->MenuInfo());
    ASSERT_EQ(page->problems()->GetCount(), 1u);
    EXPECT_NE(page->problems()->GetString(0).Find("episode \"bronchitis\""), wxNOT_FOUND)
        << page->problems()->GetString(0);

    auto* editor = open_episode_editor();
    ASSERT_NE(editor, nullptr);
    ASSERT_TRUE(editor->get_problem());
    const auto lines = editor->soap_win()->lines();
    // Fatal, because fixed positions up to 4 are used from here on.
    ASSERT_EQ(lines.size(), 5u);
    // The comma ends the keyword: "abd, no guarding" must become "abdomen soft, no guarding", with
    // the comma and the rest kept. It is typed key by key because the expansion is part of what is
    // tested.
    type_into(lines[2], "abd, no guarding");  // findings
    EXPECT_EQ(lines[2]->text(), "abdomen soft, no guarding");
    type_into(lines[0], "tummy ache");  // patient request
    type_into(lines[4], "fluids");      // plan
    const std::filesystem::path dir = QZ_TEST_ARTEFACT_DIR;
    std::filesystem::create_directories(dir);
    // Taken before the save, which removes the filled editor from the notebook.
    EXPECT_TRUE(qzMainMenu::save_screenshot(frame(), dir / "notebooked-progress-notes.png"));

    press_save();
    // The ending that notes_in_record() gives to a note under this episode and the active
    // encounter.
    const std::string at = "@" + std::to_string(episode) + "/" + std::to_string(encounter);
    // The findings were typed first, yet the request leads: the record follows the lines as shown,
    // not the order of typing. The history and assessment lines were left empty and yield no note.
    EXPECT_EQ(notes_in_record(), (std::vector<std::string>{"s:tummy ache" + at, "o:abdomen soft, no guarding" + at,
                                                           "p:fluids" + at}));
    // The saved editor is gone; a new problem's editor shows.
    ASSERT_EQ(page->notebook()->GetPageCount(), 1u);
    EXPECT_FALSE(page->notebook()->current_editor()->get_problem());

    // The same note saved again is found stored, not stored twice.
    editor = open_episode_editor();
    // SetText puts the text in directly, as no keyword is involved. Same text, category, episode
    // and encounter as the first note, so the count must stay at the three stored before.
    editor->soap_win()->lines()[0]->SetText("tummy ache");
    press_save();
    EXPECT_EQ(count("SELECT count(*) FROM clin.clin_narrative WHERE fk_episode = " + std::to_string(episode)), 3);
}

TEST_F(cNotebookedNotes, ASaveWaitingOnALockKeepsTheEditorLockedAndStoresOnce)
{
    auto* editor = open_episode_editor();
    ASSERT_NE(editor, nullptr);
    editor->soap_win()->lines()[3]->SetText("bronchitis, improving");

    // Another workstation holds the notes' table for seconds.
    qzGuiTest::cHeldLock held(_scratch, "LOCK TABLE clin.clin_narrative IN EXCLUSIVE MODE", std::chrono::seconds(4));
    // In PostgreSQL an EXCLUSIVE table lock still lets plain reads through but holds up inserts,
    // so the save gets as far as writing and waits there. The ticks record how long the GUI thread
    // went without a turn.
    qzGuiTest::cTicks ticks;
    qzGuiTest::click(page->m_BTN_save);
    // Checked while the lock is in force: the editor counts as saving, its line takes no typing,
    // and the page's four buttons are off until the answer comes.
    EXPECT_TRUE(editor->saving());
    EXPECT_TRUE(editor->soap_win()->lines()[3]->GetReadOnly()) << "no typing into a note being stored";
    for (wxButton* b : {page->m_BTN_save, page->m_BTN_clear, page->m_BTN_discard, page->m_BTN_new})
        EXPECT_FALSE(b->IsEnabled()) << from_wx(b->GetLabel());
    std::string second_why;
    // The button is disabled, so the second save goes to the editor directly. Its refusal arrives
    // during the call, which is why second_why can be compared right below without pumping.
    editor->save([&](bool saved, const std::string& why) {
        EXPECT_FALSE(saved);
        second_why = why;
    });
    EXPECT_EQ(second_why, "a save of this note is on its way");

    const bool answered = qzGuiTest::pump_until([&] { return page->m_BTN_save->IsEnabled(); }, 30000);
    // Read at the moment of the answer and before join(), so it tells whether the lock had really
    // ended by then.
    const bool was_released = held.released();
    ticks.stop();
    // The lock is joined before the first fatal check, so a failing assertion does not leave the
    // test while the lock is still being waited for.
    held.join();
    ASSERT_TRUE(answered) << "the save never answered";
    EXPECT_TRUE(was_released) << "the store did not wait for the lock: the test shows nothing";
    // A gap needs two ticks. A save run on the GUI thread would leave one close to the lock's 4
    // seconds, far above the 1.5 allowed.
    ASSERT_GE(ticks.count(), 2u);
    EXPECT_LT(ticks.largest_gap(), std::chrono::milliseconds(1500)) << "the GUI thread waited for the lock";
    qzGuiTest::pump_for(30);
    // Exactly one: the first save came through after the wait, and the refused second call added
    // nothing.
    EXPECT_EQ(count("SELECT count(*) FROM clin.clin_narrative WHERE narrative = 'bronchitis, improving'"), 1);
}

TEST_F(cNotebookedNotes, ANewProblemIsNamedOrNothingIsStoredAndTheTextStays)
{
    auto* editor = page->notebook()->current_editor();
    ASSERT_NE(editor, nullptr);
    // The editor that SetUp's loading leaves open belongs to no problem, so saving it has to ask
    // for an episode name first.
    ASSERT_FALSE(editor->get_problem());
    editor->soap_win()->lines()[0]->SetText("dizzy when standing up");
    const auto before = count("SELECT count(*) FROM clin.clin_narrative");

    {
        // The script answers the dialogs that come up within its scope, so it must exist before
        // Save is pressed. Here the question for the name is cancelled.
        cDialogScript script({qzEMRGuiTest::answer(wxID_CANCEL)});
        statustexts.clear();
        press_save();
    }
    EXPECT_EQ(count("SELECT count(*) FROM clin.clin_narrative"), before);
    EXPECT_TRUE(said("Problem saving progress note: no name was given for the new problem"))
        << (statustexts.empty() ? "" : statustexts.back());
    // A cancelled name must not also be reported as a duplicate; the user gets the one message
    // that fits.
    EXPECT_FALSE(said("Problem saving progress note: duplicate information ?"));
    EXPECT_EQ(editor->soap_win()->lines()[0]->text(), "dizzy when standing up");

    // The request's text is offered as the name.
    std::string offered;
    {
        // The step reads the proposed text and returns wxID_OK without changing it, so the episode
        // gets exactly the name that was offered.
        cDialogScript script({{.now = [&](wxDialog& d) {
            auto* t = dynamic_cast<wxTextEntryDialog*>(&d);
            EXPECT_NE(t, nullptr);
            if (t != nullptr) offered = qzGuiHelpers::from_wx(t->GetValue());
            return wxID_OK;
        }}});
        press_save();
    }
    EXPECT_EQ(offered, "dizzy when standing up");
    // concat_ws leaves out nulls, so coalesce makes the missing issue visible as "none". Booleans
    // come out as "t" or "f" in it.
    const auto made = dbo("SELECT concat_ws('|', description, is_open, coalesce(fk_health_issue::text, 'none')) "
                          "FROM clin.episode WHERE description = 'dizzy when standing up'");
    EXPECT_EQ(made.value_or("<none>"), "dizzy when standing up|t|none");
    EXPECT_EQ(count("SELECT count(*) FROM clin.clin_narrative n JOIN clin.episode e ON e.pk = n.fk_episode "
                    "WHERE e.description = 'dizzy when standing up' AND n.soap_cat = 's'"),
              1);
}

// The button of the real dialog that `is_it` picks, pressed as the user
// presses it; what the dialog said is kept.
qzEMRGuiTest::cStep press(std::function<bool(wxButton&)> is_it, std::string& said)
{
    // A ".later" step works on the dialog while it is open, where a ".now" step returns the answer
    // itself. The predicate is copied, but said is held by reference, so the caller's string must
    // outlive the script.
    return {.later = [is_it, &said](wxDialog& dialog) {
        // A std::function, because the lambda calls itself for nested windows. It goes depth first
        // and stops at the first match, so said holds the static texts met before that button and
        // none after it.
        std::function<wxButton*(wxWindow*)> find = [&](wxWindow* w) -> wxButton* {
            for (wxWindow* child : w->GetChildren()) {
                if (auto* label = dynamic_cast<wxStaticText*>(child)) said += from_wx(label->GetLabel());
                if (auto* b = dynamic_cast<wxButton*>(child); b != nullptr && is_it(*b)) return b;
                if (auto* found = find(child)) return found;
            }
            return nullptr;
        };
        wxButton* button = find(&dialog);
        // Without a button to press the dialog would stay open and the test would hang, so it is
        // ended as cancelled once the failure is noted.
        if (button == nullptr) {
            ADD_FAILURE() << "no such button in " << from_wx(dialog.GetTitle());
            dialog.EndModal(wxID_CANCEL);
            return;
        }
        qzGuiTest::click(button);
    }};
}

// A note on an issue gets a new episode inside it. When the issue runs an
// episode, the user says which of the two closes, as on the Notes page; a
// cancelled question leaves the new episode outside the issue, and says so.
TEST_F(cNotebookedNotes, ANoteOnAnIssueThatRunsAnEpisodeAsksWhichOfTheTwoCloses)
{
    struct cCase {
        const char* name;
        bool issue_runs_an_episode;
        // An empty function does double duty: no button is looked for, and no question step is put
        // into the script.
        std::function<bool(wxButton&)> answer;  // none: nothing asked
        std::string new_episode;                 // is_open|issue ("in": the issue's)
        std::string running_open;
    };
    // The pointer is captured, not the text, which is fine for the string literals used here. The
    // label must match in full.
    auto labelled = [](const char* text) { return [text](wxButton& b) { return from_wx(b.GetLabel()) == text; }; };
    // The button names the episode that closes: "old episode" leaves the new one open in the issue
    // ("t|in") and the running one closed ("f"); "new episode" does the reverse. Cancelling closes
    // neither, but the new one stays out of the issue.
    const std::vector<cCase> cases = {
        {"no running episode", false, {}, "t|in", ""},
        {"the old one closes", true, labelled("old episode"), "t|in", "f"},
        {"the new one closes", true, labelled("new episode"), "f|in", "t"},
        {"cancelled", true, [](wxButton& b) { return b.GetId() == wxID_CANCEL; }, "t|outside", "t"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto enc = add_encounter(patient, "2 days");
        // Every case makes its own issue, and both issue and episode names end in the case's name.
        // The queries below thus find this case's rows among those of the earlier ones, which stay
        // in the database.
        const std::string issue_name = std::string("asthma ") + c.name;
        const auto issue = std::stoll(*dbo("INSERT INTO clin.health_issue (description, fk_encounter) "
                                           "VALUES ($1, $2) RETURNING pk",
                                           {issue_name, std::to_string(enc)}));
        if (c.issue_runs_an_episode) add_episode(enc, "last attack", true, std::to_string(issue));
        page->repopulate_ui();
        ASSERT_TRUE(qzGuiTest::pump_until([&] { return !page->loading(); }, 10000));
        const auto& rows = page->problem_rows();
        // The type is tested along with the key, so that a row of another kind carrying the same
        // issue key is not taken for the issue itself.
        auto it = std::find_if(rows.begin(), rows.end(),
                               [&](const auto& p) { return p.type() == "issue" && p.pk_health_issue() == issue; });
        ASSERT_NE(it, rows.end());
        ASSERT_TRUE(page->notebook()->add_editor(*it));
        page->notebook()->current_editor()->soap_win()->lines()[3]->SetText("exacerbation");
        const std::string episode_name = std::string("exacerbation ") + c.name;
        std::string asked, warned;
        {
            // The steps stand in the order the dialogs appear: the name, then the question, then
            // the warning. That makes one dialog for the first case, two for each of the next two,
            // and three for the cancelled one.
            std::deque<qzEMRGuiTest::cStep> steps = {qzEMRGuiTest::enter_text(episode_name)};
            if (c.answer) steps.push_back(press(c.answer, asked));
            if (c.new_episode == "t|outside") steps.push_back(qzEMRGuiTest::read_message(warned));
            cDialogScript script(steps);
            press_save();
            if (c.answer) {
                // Must hold before titles[1] is read. It also shows that no expected dialog was
                // left out.
                ASSERT_EQ(script.titles.size(), steps.size());
                EXPECT_EQ(script.titles[1], "Resolving two-running-episodes conflict");
            }
        }
        if (c.answer) {
            // The question must name both episodes in quotes, or the user could not tell which of
            // the two a button closes.
            EXPECT_NE(asked.find("\"" + episode_name + "\""), std::string::npos) << asked;
            EXPECT_NE(asked.find("\"last attack\""), std::string::npos) << asked;
        }
        if (c.new_episode == "t|outside") {
            EXPECT_NE(warned.find("will remain unassociated"), std::string::npos) << warned;
        }
        std::string expected = c.new_episode;
        // With an issue key of 57, "t|in" becomes "t|57". "t|outside" does not contain "in" and
        // stays as it is.
        if (auto in = expected.find("in"); in != std::string::npos) expected.replace(in, 2, std::to_string(issue));
        EXPECT_EQ(dbo("SELECT concat_ws('|', is_open, coalesce(fk_health_issue::text, 'outside')) FROM clin.episode "
                      "WHERE description = $1",
                      {episode_name})
                      .value_or("<none>"),
                  expected);
        // Every case has a "last attack", so the issue key picks the right one. The cast to text
        // spells booleans out as "true" and "false", unlike concat_ws above.
        if (c.issue_runs_an_episode) {
            EXPECT_EQ(dbo("SELECT is_open::text FROM clin.episode WHERE description = 'last attack' "
                          "AND fk_health_issue = $1",
                          {std::to_string(issue)})
                          .value_or("<none>"),
                      c.running_open == "t" ? "true" : "false");
        }
        // Holds for all four cases: whatever is answered about the episodes, the note itself is
        // stored once under the new one.
        EXPECT_EQ(count("SELECT count(*) FROM clin.clin_narrative n JOIN clin.episode e ON e.pk = n.fk_episode "
                        "WHERE e.description = '" + episode_name + "' AND n.narrative = 'exacerbation'"),
                  1);
    }
}

// A popup that hands over the data given and a summary.
class cShotPopup : public wxDialog, public qzResizingWidgets::cKeywordPopup {
public:
    cShotPopup(const qzResizingWidgets::cPopupFactoryArgs& args, const std::string& type, std::any data)
        : wxDialog(args.parent, wxID_ANY, "Enter vaccination given", args.position, args.size)
    {
        // Delivered from the constructor, so the data reach the holder before the dialog is
        // answered. The summary goes another way: it is what ends up in the line, followed by a
        // semicolon.
        args.data_sink({.popup_type = type, .description = "tetanus", .data = std::move(data)});
    }
    std::string get_summary() const override { return "tetanus booster"; }
};

TEST_F(cNotebookedNotes, PopupDataAreStoredWithTheNotesOrNothingIsStored)
{
    auto* editor = open_episode_editor();
    ASSERT_NE(editor, nullptr);
    auto* plan = editor->soap_win()->lines()[4];
    // A copy, so the changed entry takes effect only through set_keywords() below.
    auto keywords = plan->keywords();
    ASSERT_TRUE(keywords.contains("$vacc"));
    // Kept for later: deliver() uses it to hand data to the same editor without opening a popup
    // again.
    auto sink = keywords.at("$vacc").widget_data_sink;
    ASSERT_TRUE(sink) << "the editor collects what popups deliver";
    keywords["$vacc"].factory_name = "shot popup";
    // Replaces the real vaccination popup by one that delivers a plain string under the type
    // "test", for which no saver is configured.
    keywords["$vacc"].widget_factory = [](const qzResizingWidgets::cPopupFactoryArgs& args) -> wxWindow* {
        return new cShotPopup(args, "test", std::string("tetanus booster"));
    };
    plan->set_keywords(keywords);
    {
        cDialogScript script({qzEMRGuiTest::answer(wxID_OK)});
        type_into(plan, "$vacc");
    }
    EXPECT_EQ(plan->text(), "tetanus booster;");
    // The popup left two things behind, the summary in the line and one item in the holder. The
    // saves below must store both or neither.
    ASSERT_EQ(editor->soap_win()->popup_data().items().size(), 1u);

    // Data a note cannot store: the notes are not stored either.
    const auto before = count("SELECT count(*) FROM clin.clin_narrative");
    std::string message;
    {
        cDialogScript script({qzEMRGuiTest::read_message(message)});
        press_save();
    }
    EXPECT_NE(message.find("Error saving embedded data."), std::string::npos) << message;
    EXPECT_NE(message.find("no saver for popup data type [test] configured"), std::string::npos) << message;
    EXPECT_EQ(count("SELECT count(*) FROM clin.clin_narrative"), before);
    // The same editor object with its text is still there, so the user can correct the entry and
    // save again, as the rest of this test does.
    EXPECT_EQ(page->notebook()->current_editor(), editor) << "the editor stays";
    EXPECT_EQ(plan->text(), "tetanus booster;");

    // An entry the database refuses rolls the notes back with it.
    auto deliver = [&](qzClinicalRecord::cNoteEntry entry) {
        // The parameter type matters: the std::any then holds a cNoteEntry and not the narrower
        // type passed in, and any_cast asks for the exact type. The popup type is still "test",
        // yet such an entry needs no saver of its own. The equal description makes it replace the
        // earlier item.
        sink({.popup_type = "test", .description = "tetanus", .data = std::move(entry)});
        ASSERT_EQ(editor->soap_win()->popup_data().items().size(), 1u) << "the later one replaces it";
    };
    deliver(qzClinicalRecord::cNoteHealthIssue{.description = "tetanus booster", .laterality = "x"});
    {
        cDialogScript script({qzEMRGuiTest::read_message(message)});
        press_save();
    }
    EXPECT_NE(message.find("Error saving embedded data."), std::string::npos) << message;
    EXPECT_NE(message.find("laterality"), std::string::npos) << "the database's own words: " << message;
    // The entry fails in the database itself, so an unchanged count shows that the notes and the
    // data share one transaction.
    EXPECT_EQ(count("SELECT count(*) FROM clin.clin_narrative"), before);
    EXPECT_EQ(count("SELECT count(*) FROM clin.health_issue WHERE description = 'tetanus booster'"), 0);
    EXPECT_EQ(plan->text(), "tetanus booster;");

    // A valid entry: the note and the data are stored together.
    deliver(qzClinicalRecord::cNoteHealthIssue{.description = "tetanus booster"});
    press_save();
    // One note and one issue. The earlier refused saves left nothing behind that would raise these
    // counts.
    EXPECT_EQ(count("SELECT count(*) FROM clin.clin_narrative"), before + 1);
    EXPECT_EQ(count("SELECT count(*) FROM clin.health_issue WHERE description = 'tetanus booster'"), 1);
    EXPECT_NE(page->notebook()->current_editor(), editor);
}

// The line's own popups: each comes up at the caret, says what it lacks,
// and what it was given is stored with the note, in the note's unit.
TEST_F(cNotebookedNotes, TheKeywordPopupsAskAtTheCaretAndTheirEntriesAreStoredWithTheNote)
{
    auto* editor = open_episode_editor();
    ASSERT_NE(editor, nullptr);
    const auto lines = editor->soap_win()->lines();
    auto* history = lines[1];
    auto* plan = lines[4];
    // A null answer becomes 0 and fails the check below, which stops the test before it works with
    // a vaccine that does not exist.
    const auto tetanus = std::stoll(dbo("SELECT clin.generic_vaccine_for(ARRAY['tetanus'])::text").value_or("0"));
    ASSERT_GT(tetanus, 0) << "the database's generic tetanus vaccine";
    const std::string tetanus_label =
        dbo("SELECT vaccine FROM clin.v_vaccines WHERE pk_vaccine = $1", {std::to_string(tetanus)}).value_or("?");

    // Filled in while the dialog is open and compared after it has closed, since a popup's window
    // cannot be asked for its size or place later.
    struct cSeen {
        std::string title;
        wxSize size;
        wxPoint at;        // the dialog's top left corner
        wxPoint caret;     // the caret's point, both on the screen
        bool stayed = false;  // an incomplete entry kept it open
    };
    auto ok_of = [](wxDialog& d) { return dynamic_cast<wxButton*>(wxWindow::FindWindowById(wxID_OK, &d)); };
    // Pumps first, because size and place settle only once the dialog is shown. The caret is
    // converted to screen coordinates so that it can be compared with the dialog's corner.
    auto seen_in = [](wxDialog& d, qzResizingWidgets::cResizingSTC* line) {
        qzGuiTest::pump_for(100);  // shown and placed
        return cSeen{from_wx(d.GetTitle()), d.GetSize(), d.GetScreenPosition(),
                     line->ClientToScreen(line->PointFromPosition(line->GetCurrentPos()))};
    };

    // A vaccination given here, written into the plan.
    cSeen vacc;
    {
        cDialogScript script({{.later = [&](wxDialog& d) {
            vacc = seen_in(d, plan);
            statustexts.clear();
            qzGuiTest::click(ok_of(d));  // no vaccine, no batch yet
            // An empty form must do both, keep the dialog modal and say why. The messages were
            // cleared just before, so the text stems from this press.
            vacc.stayed = d.IsModal() && said("Cannot save vaccination. Missing essential input.");
            // As a pick from the list binds it.
            qzGuiTest::find<qzPhraseWheel::cPhraseWheel>(&d, "_PRW_vaccine")
                ->SetText(tetanus_label, {.data = qzValue::cValue(tetanus)});
            // The batch is plain text, whereas the vaccine above also carries its key as data,
            // because the stored row refers to it.
            qzGuiTest::find<qzPhraseWheel::cPhraseWheel>(&d, "_PRW_batch")->SetText("TX-77");
            qzGuiTest::find<wxTextCtrl>(&d, "_TCTRL_site")->SetValue("left deltoid");
            qzGuiTest::click(ok_of(d));
        }}});
        type_into(plan, "$vacc");
    }
    EXPECT_EQ(vacc.title, "Enter vaccination given");
    EXPECT_EQ(vacc.size, wxSize(400, 300));
    // The sum of both offsets may reach 4 pixels: 2 across and 2 down pass, 3 and 2 do not.
    EXPECT_LE(std::abs(vacc.at.x - vacc.caret.x) + std::abs(vacc.at.y - vacc.caret.y), 4)
        << "dialog at " << vacc.at.x << "," << vacc.at.y << ", caret at " << vacc.caret.x << "," << vacc.caret.y;
    EXPECT_TRUE(vacc.stayed) << "OK without a vaccine ended the popup";
    ASSERT_TRUE(qzGuiTest::pump_until([&] { return plan->text() != "$vacc"; }, 5000));
    // rfind with position 0 tests for a beginning. What follows the batch number is left open,
    // apart from the closing semicolon.
    EXPECT_EQ(plan->text().rfind(tetanus_label + ", batch TX-77, ", 0), 0u) << plan->text();
    EXPECT_EQ(plan->text().back(), ';');
    EXPECT_EQ(plan->GetStyleAt(0), qzResizingWidgets::STYLE_EMBED) << "the summary is embedded";

    // A past-history item, written into the history.
    cSeen issue;
    {
        cDialogScript script({{.later = [&](wxDialog& d) {
            issue = seen_in(d, history);
            statustexts.clear();
            qzGuiTest::find<wxTextCtrl>(&d, "_TCTRL_age_noted")->SetValue("twelve");
            qzGuiTest::click(ok_of(d));  // no condition
            // Remembered here because a second OK follows. The popup has to survive both, first
            // without a condition and then with an age that cannot be read, before "12y" lets it
            // close.
            const bool stayed_without_condition = d.IsModal();
            qzGuiTest::find<wxTextCtrl>(&d, "_TCTRL_condition")->SetValue("asthma");
            qzGuiTest::click(ok_of(d));  // an age that reads as nothing
            issue.stayed = stayed_without_condition && d.IsModal() &&
                           said("Cannot parse [twelve] into valid interval.");
            qzGuiTest::find<wxTextCtrl>(&d, "_TCTRL_age_noted")->SetValue("12y");
            qzGuiTest::find<wxCheckBox>(&d, "_CHBOX_left")->SetValue(true);
            qzGuiTest::click(ok_of(d));
        }}});
        type_into(history, "phx$");
    }
    EXPECT_EQ(issue.title, "") << "the health-issue popup has no title";
    EXPECT_EQ(issue.size, wxSize(400, 300));
    EXPECT_TRUE(issue.stayed);
    ASSERT_TRUE(qzGuiTest::pump_until([&] { return history->text() != "phx$"; }, 5000));
    // Only the beginning is compared; what follows "noted at" is not fixed by the test.
    EXPECT_EQ(history->text().rfind("asthma (left, noted at ", 0), 0u) << history->text();

    // Cancelled: nothing embedded, nothing delivered.
    {
        cDialogScript script({{.later = [&](wxDialog& d) {
            // The condition is filled in before cancelling, so the query for "never stored" at the
            // end would find the entry if cancelling still delivered it.
            qzGuiTest::find<wxTextCtrl>(&d, "_TCTRL_condition")->SetValue("never stored");
            d.EndModal(wxID_CANCEL);
        }}});
        type_into(lines[0], "ea$:");
    }
    // The typed keyword stays as text when its popup is cancelled, and the holder keeps just the
    // two items from before.
    EXPECT_EQ(lines[0]->text(), "ea$:");
    ASSERT_EQ(editor->soap_win()->popup_data().items().size(), 2u);

    const auto before = count("SELECT count(*) FROM clin.vaccination");
    press_save();
    EXPECT_EQ(count("SELECT count(*) FROM clin.vaccination"), before + 1);
    // The category "p" comes from the plan line the keyword was typed in, and the episode and
    // encounter from the note. None of these was entered in the popup.
    EXPECT_EQ(dbo("SELECT concat_ws('|', fk_vaccine, fk_episode, fk_encounter, soap_cat, batch_no, site) "
                  "FROM clin.vaccination WHERE batch_no = 'TX-77'")
                  .value_or("<none>"),
              std::to_string(tetanus) + "|" + std::to_string(episode) + "|" + std::to_string(encounter) +
                  "|p|TX-77|left deltoid");
    // Twelve years of 365 days make 4380 days, and with leap days about 4383, so the range takes
    // either. PostgreSQL compares an interval of '12 years' as 144 months of 30 days, 4320 days,
    // which would fall outside.
    EXPECT_EQ(dbo("SELECT concat_ws('|', laterality, age_noted BETWEEN interval '4380 days' AND interval '4384 days', "
                  "is_active, clinically_relevant) FROM clin.health_issue WHERE description = 'asthma'")
                  .value_or("<none>"),
              "s|t|t|t");
    EXPECT_EQ(count("SELECT count(*) FROM clin.health_issue WHERE description = 'never stored'"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM clin.clin_narrative WHERE soap_cat = 'p' AND narrative LIKE '%TX-77%' "
                    "AND fk_episode = " + std::to_string(episode)),
              1)
        << "the note itself, in the same save";
}

// A vaccination the patient reports, in a subjective line, needs no batch
// and is filed as reported.
TEST_F(cNotebookedNotes, AReportedVaccinationIsFiledAsReportedWithoutABatch)
{
    auto* editor = open_episode_editor();
    ASSERT_NE(editor, nullptr);
    // The request line has the category "s", and the line a popup is opened from decides how its
    // vaccination is filed.
    auto* request = editor->soap_win()->lines()[0];
    const auto measles = std::stoll(dbo("SELECT clin.generic_vaccine_for(ARRAY['measles'])::text").value_or("0"));
    ASSERT_GT(measles, 0);
    {
        cDialogScript script({{.later = [&](wxDialog& d) {
            EXPECT_EQ(from_wx(d.GetTitle()), "Enter vaccination given");
            qzGuiTest::find<qzPhraseWheel::cPhraseWheel>(&d, "_PRW_vaccine")
                ->SetText("generic measles vaccine", {.data = qzValue::cValue(measles)});
            // Pressed with the batch left empty. One press must be enough, as the script has no
            // further step to complete the form.
            qzGuiTest::click(dynamic_cast<wxButton*>(wxWindow::FindWindowById(wxID_OK, &d)));
        }}});
        type_into(request, "impf:");
    }
    ASSERT_TRUE(qzGuiTest::pump_until([&] { return request->text() != "impf:"; }, 5000));
    press_save();
    // coalesce is needed because concat_ws drops nulls. "s|none" thus shows that the batch is
    // stored as null and not as an empty string.
    EXPECT_EQ(dbo("SELECT concat_ws('|', soap_cat, coalesce(batch_no, 'none')) FROM clin.vaccination "
                  "WHERE fk_vaccine = $1 AND fk_episode = $2",
                  {std::to_string(measles), std::to_string(episode)})
                  .value_or("<none>"),
              "s|none");
}

TEST_F(cNotebookedNotes, TheClosingClientAsksPerUnsavedNoteUntilSaveAll)
{
    auto* nb = page->notebook();
    // The new problem's editor stays empty; of four on the episode one is
    // discarded, one saved, and "Save all" covers the last two unasked.
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(nb->add_editor(page->problem_rows().front(), true));
    // These go to editors 1 to 4, in this order. Editor 0 is the empty one of the new problem,
    // which is why the loop below uses i + 1.
    const std::vector<std::string> texts = {"discarded note", "saved note", "saved by all", "saved by all too"};
    ASSERT_EQ(nb->GetPageCount(), 5u);
    for (std::size_t i = 0; i < texts.size(); ++i) nb->editor(i + 1)->soap_win()->lines()[1]->SetText(texts[i]);
    std::vector<std::string> asked_on;
    // The id is copied into each step, while the titles are gathered in one shared list that shows
    // how many questions came and in what order.
    auto answer_noting = [&](int id) {
        return qzEMRGuiTest::cStep{.now = [&, id](wxDialog& d) {
            asked_on.push_back(from_wx(d.GetTitle()));
            return id;
        }};
    };
    {
        // In this dialog wxID_NO discards, wxID_YES saves, and wxID_CANCEL stands for "Save all".
        // Three answers cover four notes: the third saves its own note and the fourth without
        // asking.
        cDialogScript script({answer_noting(wxID_NO), answer_noting(wxID_YES), answer_noting(wxID_CANCEL)});
        qzDispatcher::send(qzDispatcher::cPreExit{});
    }
    // The saves run as tasks; the close waits for them.
    EXPECT_TRUE(qzGuiTest::pump_until(
        [&] {
            for (std::size_t i = 0; i < nb->GetPageCount(); ++i)
                if (nb->editor(i)->saving()) return false;
            return true;
        },
        20000));
    qzGuiTest::pump_for(30);
    // Exactly three: the empty editor raises no question, and neither does the note after "Save
    // all".
    EXPECT_EQ(asked_on, (std::vector<std::string>(3, "Unsaved progress note")));
    auto stored = [&](const std::string& text) {
        return count("SELECT count(*) FROM clin.clin_narrative WHERE narrative = '" + text + "' AND fk_episode = " +
                     std::to_string(episode));
    };
    EXPECT_EQ(stored("discarded note"), 0);
    for (const char* t : {"saved note", "saved by all", "saved by all too"}) EXPECT_EQ(stored(t), 1) << t;
    EXPECT_EQ(nb->GetPageCount(), 5u) << "pages stay in the notebook";
}

TEST_F(cNotebookedNotes, NewWaitingOnALockKeepsTheButtonsHeldAndTheWindowTickingUntilItsEditorOpens)
{
    // Activated before the table is locked, so that New alone meets the lock.
    ASSERT_TRUE(activate(add_person("Lotte", "Lockwait")));  // without episodes: New adds an editor
    qzGuiTest::pump_for(50);
    const auto pages = page->notebook()->GetPageCount();
    bool held_meanwhile = false;
    {
        // ACCESS EXCLUSIVE holds up even plain reads in PostgreSQL, which is needed here because
        // New has to look for episodes before it decides what to open.
        qzGuiTest::cHeldLock held(_scratch, "LOCK TABLE clin.episode IN ACCESS EXCLUSIVE MODE", std::chrono::seconds(3));
        qzGuiTest::cTicks ticks;
        qzGuiTest::click(page->m_BTN_new);
        qzGuiTest::pump_for(1000);
        // Sampled about one second into a lock of three: New must still be under way, with no page
        // added yet.
        held_meanwhile = page->opening_new_editor() && page->notebook()->GetPageCount() == pages;
        for (wxButton* b : {page->m_BTN_save, page->m_BTN_clear, page->m_BTN_discard, page->m_BTN_new})
            EXPECT_FALSE(b->IsEnabled()) << from_wx(b->GetLabel()) << " while New waits";
        ASSERT_TRUE(qzGuiTest::pump_until([&] { return !page->opening_new_editor(); }, 30000));
        EXPECT_TRUE(held.released()) << "answered before the lock ended: the test shows nothing";
        ticks.stop();
        held.join();
        ASSERT_GE(ticks.count(), 2u);
        // Had the GUI thread done the waiting, the largest gap would be near the lock's 3 seconds.
        EXPECT_LT(ticks.largest_gap(), std::chrono::milliseconds(1000)) << "the GUI thread waited for the lock";
    }
    EXPECT_TRUE(held_meanwhile) << "New answered while the table was held";
    // One page more, and all four buttons back: New must release them once its editor is open,
    // just as a save does after its answer.
    EXPECT_EQ(page->notebook()->GetPageCount(), pages + 1);
    for (wxButton* b : {page->m_BTN_save, page->m_BTN_clear, page->m_BTN_discard, page->m_BTN_new})
        EXPECT_TRUE(b->IsEnabled()) << from_wx(b->GetLabel()) << " after the editor opened";
}

TEST_F(cNotebookedNotes, NewOpensAFurtherEditorOnlyForAPatientWithoutEpisodes)
{
    ASSERT_EQ(page->notebook()->GetPageCount(), 1u);
    // This patient has an episode, so New leads back to the empty editor already open and adds no
    // page.
    press_new();
    EXPECT_EQ(page->notebook()->GetPageCount(), 1u) << "the new problem's editor is raised";

    const auto other = add_person("Otto", "Noepisode");
    ASSERT_TRUE(activate(other));
    qzGuiTest::pump_for(50);
    ASSERT_EQ(page->notebook()->GetPageCount(), 1u) << "a patient change starts afresh";
    press_new();
    EXPECT_EQ(page->notebook()->GetPageCount(), 2u);

    // An editor with text vetoes the next patient change.
    page->notebook()->current_editor()->soap_win()->lines()[1]->SetText("unsaved");
    {
        // The veto shows itself in a dialog, which the script closes with OK. The other patient
        // must then still be active and both pages kept.
        cDialogScript script({qzEMRGuiTest::answer(wxID_OK)});
        activate(patient);
    }
    EXPECT_EQ(qzPerson::qzCurrentPatient().pk_identity(), other) << "the change was vetoed";
    EXPECT_EQ(page->notebook()->GetPageCount(), 2u);
    // Discarding an empty editor asks nothing; one with text asks first.
    page->notebook()->ChangeSelection(0);
    // No script is in place for this press, in keeping with the rule that an empty editor goes
    // without a question.
    qzGuiTest::click(page->m_BTN_discard);
    EXPECT_EQ(page->notebook()->GetPageCount(), 1u);
    {
        cDialogScript script({qzEMRGuiTest::answer(wxID_YES)});
        qzGuiTest::click(page->m_BTN_discard);
    }
    // Discarding the last editor leaves the notebook empty, unlike the save in the first test,
    // after which a new problem's editor shows.
    EXPECT_EQ(page->notebook()->GetPageCount(), 0u);
}

}  // namespace
