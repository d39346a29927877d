// The Notes page and its editors against the test database, through the real
// page and controls under a display: typed notes reach the record under the
// right episode and encounter, unsaved text survives a patient change and the
// client's close, a store that meets a row changed elsewhere keeps the text,
// and keywords expand as they are typed.

#include "qzGuiTest.hpp"
#include "qzActivationTestSupport.hpp"
#include "qzLockWaitTestSupport.hpp"
#include "qzPageTestSupport.hpp"
#include "test_qzEMRSupport.hpp"

#include "qzCfg.hpp"
#include "qzClinicalRecord.hpp"
#include "qzDispatcherEvents.hpp"
#include "qzGuiBroker.hpp"
#include "qzGuiHelpers.hpp"
#include "qzListWidgets.hpp"
#include "qzNarrativeWidgets.hpp"
#include "qzPG2Expansions.hpp"
#include "qzPatSearchWidgets.hpp"
#include "qzPG2Runners.hpp"
#include "qzPersonPatient.hpp"
#include "qzPlugin.hpp"
#include "qzSurgery.hpp"
#include "qzTasks.hpp"
#include "qzTestGuiThread.hpp"
#include "qzTopLevelFrame.hpp"

#include <wx/checkbox.h>
#include <wx/clipbrd.h>
#include <wx/dataobj.h>
#include <wx/display.h>
#include <wx/frame.h>
#include <wx/listbox.h>
#include <wx/modalhook.h>
#include <wx/msgdlg.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textdlg.h>
#include <wx/timer.h>
#include <wx/weakref.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <chrono>
#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace qzNarrativeWidgets;
using qzGuiHelpers::from_wx;
using qzGuiHelpers::to_wx;
using ::testing::HasSubstr;
using qzTestGuiThread::cNotTheGuiThread;


// ---------------------------------------------------------------- window-free rules

TEST(NotesRules, TabLabelsAreCutAfter23Characters)
{
    struct cCase {
        std::string name, label;
    };
    // A name of exactly 23 characters stays whole. One more and it is cut to 21 characters plus
    // the ellipsis, 22 in all, so a cut label is shorter than the longest uncut one.
    const std::string a23(23, 'a');
    // In UTF-8 each of these letters takes two bytes, so 24 of them are 48 bytes. A cut counted in
    // bytes would stop far too early or split a letter in half.
    std::string umlaut24;
    for (int i = 0; i < 24; ++i) umlaut24 += "\u00e4";
    std::string umlaut21;
    for (int i = 0; i < 21; ++i) umlaut21 += "\u00e4";
    const std::vector<cCase> cases = {
        {"", ""},
        {a23, a23},
        {a23 + "b", std::string(21, 'a') + "\u2026"},
        {umlaut24, umlaut21 + "\u2026"},  // characters, not bytes
    };
    for (const auto& c : cases) EXPECT_EQ(problem_tab_label(c.name), c.label) << c.name;
}

TEST(NotesRules, NameOfANewProblem)
{
    struct cCase {
        std::vector<std::optional<std::string>> candidates;
        std::string name;
    };
    // The first candidate that holds a value wins, and it is trimmed. Each CR and each LF becomes
    // two slashes on its own, so the two characters of "\r\n" give four. With no usable candidate
    // the name is empty.
    const std::vector<cCase> cases = {
        {{}, ""},
        {{std::nullopt, std::nullopt}, ""},
        {{std::nullopt, "  cough  "}, "cough"},
        {{"bronchitis", "cough"}, "bronchitis"},
        {{"first\nsecond"}, "first//second"},
        {{"a\r\nb"}, "a////b"},
    };
    for (const auto& c : cases) EXPECT_EQ(default_episode_name(c.candidates), c.name);
    // This cut adds no ellipsis, unlike the one of the tab label: 60 characters simply become the
    // first 45. The name ends up in the episode row, where a sign for the cut would be part of the
    // name.
    EXPECT_EQ(cut_episode_name(std::string(60, 'x')), std::string(45, 'x'));
    EXPECT_EQ(cut_episode_name("short"), "short");
}

TEST(NotesRules, WordBeforeTheCaret)
{
    struct cCase {
        const wchar_t* line;
        const wchar_t* word;
    };
    // The word runs from behind the last separator to the end of the text left of the caret. A
    // separator at the very end therefore leaves an empty word, as in "pain " and "end!".
    const std::vector<cCase> cases = {
        {L"", L""},         {L"abd", L"abd"},       {L"pain abd", L"abd"}, {L"pain.abd", L"abd"},
        {L"(abd", L"(abd"},  // an opening bracket is no separator
        {L"x]abd", L"abd"},  {L"pain ", L""},        {L"a\tb", L"b"},      {L"end!", L""},
    };
    for (const auto& c : cases) EXPECT_EQ(word_before_caret(c.line), wxString(c.word)) << wxString(c.line);
    // Both lists matter. A character missing from the first would leave keywords unexpanded after
    // it. One added to it, such as the hyphen, the slash or a digit, would break up words that are
    // meant to stay whole.
    for (wchar_t sep : std::wstring(L"!?'\".,:;)}] \t\r\n")) EXPECT_TRUE(is_keyword_separator(sep)) << int(sep);
    for (wchar_t other : std::wstring(L"a({[-_/1")) EXPECT_FALSE(is_keyword_separator(other)) << int(other);
}

TEST(NotesRules, SoapNotesKeepOrderAndSkipBlankLines)
{
    // The letter goes by the position of the text, not by its place in the result: the two blank
    // lines in the middle yield no entry, and the fourth text is still "p" though it comes out
    // second.
    EXPECT_EQ(soap_notes({" cough ", "", "  \n", "rest\n"}),
              (cSoapNotes{{std::string("s"), "cough"}, {std::string("p"), "rest"}}));
    EXPECT_TRUE(soap_notes({"", " ", "\t", "\n"}).empty());
}

// ---------------------------------------------------------------- the growing line

class cGrowingLine : public qzGuiTest::cGuiTest {};

TEST_F(cGrowingLine, HeightFollowsTheLinesAndTellsTheWindowAround)
{
    // The line sits in the sizer with proportion 0, so its height comes from its minimum size.
    // That is the value the control changes as it grows, and the one compared below.
    auto* panel = new wxPanel(frame());
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    auto* line = new cExpandoTextCtrl(panel);
    sizer->Add(line, 0, wxEXPAND);
    panel->SetSizer(sizer);
    // Forces a layout, so the line has its real width before anything is counted. Visual lines
    // depend on the width, and a control not yet laid out would wrap at a width of no meaning.
    frame()->SendSizeEvent();
    qzGuiTest::pump_for(30);
    // The event carries the new number of visual lines as its extra long. Collecting them all lets
    // the test ask whether 3 was among them, whatever other layout events came with it.
    std::vector<long> told;
    panel->Bind(EVT_ETC_LAYOUT_NEEDED, [&](wxCommandEvent& e) { told.push_back(e.GetExtraLong()); });

    // The height of one line depends on the font and the display, so it is measured here and later
    // heights are compared with it instead of with a fixed number of pixels.
    const int one_line = line->GetMinSize().y;
    line->SetValue("first\nsecond\nthird");
    qzGuiTest::pump_for(30);
    EXPECT_EQ(line->visual_line_count(), 3);
    EXPECT_GT(line->GetMinSize().y, one_line);
    EXPECT_THAT(told, ::testing::Contains(3));

    // A long line wraps: more visual lines than text lines.
    line->SetValue(wxString('w', 2000));
    qzGuiTest::pump_for(30);
    EXPECT_GT(line->visual_line_count(), 1);

    // Emptied again, the control counts one visual line, not none, and its minimum height has to
    // come back to exactly the starting value. A control that only grew would pass all the steps
    // before this one.
    line->SetValue("");
    qzGuiTest::pump_for(30);
    EXPECT_EQ(line->visual_line_count(), 1);
    EXPECT_EQ(line->GetMinSize().y, one_line);
}

// ---------------------------------------------------------------- against the database

using qzGuiTest::cDialogScript;

// The label of the static box that sits beside `w`.
std::string box_label_beside(wxWindow* w)
{
    // Takes the first static box among the children of the parent of the given window. Without one
    // the text returned makes the comparison in the caller fail with something readable instead of
    // a null pointer being followed.
    for (wxWindow* sibling : w->GetParent()->GetChildren())
        if (auto* box = dynamic_cast<wxStaticBox*>(sibling)) return from_wx(box->GetLabel());
    return "<no box>";
}

// These are answers for a dialog script: each one is handed the dialog that came up and returns
// the id with which it is to end.
int ok(wxDialog&) { return wxID_OK; }
int cancel(wxDialog&) { return wxID_CANCEL; }
cDialogScript::cAnswer enter_text(std::string text)
{
    // The text is captured by value because the answer runs later, when the dialog comes up and
    // the argument is long gone. The cast goes to a reference, so a dialog of another kind throws
    // instead of being answered blindly.
    return [text](wxDialog& d) {
        dynamic_cast<wxTextEntryDialog&>(d).SetValue(to_wx(text));
        return wxID_OK;
    };
}

// Base of the tests that need the record. Filling the page and saving both run as tasks whose
// answers arrive as events, so its helpers wait by pumping the event loop. A check made straight
// after a click sees the state before the answer, which some of the tests want on purpose.
class cNotesDb : public qzGuiTest::cPageFixture<qzEMRTest::cEMRFixture> {
protected:
    cNotesDb() : cPageFixture("notes", wxSize(1100, 800)) {}
    void SetUp() override
    {
        cPageFixture::SetUp();
        // A skip or a fatal failure in the base's set-up returns from that function only. It has
        // to be asked for here, before anything is built on a fixture that is not ready.
        if (IsSkipped() || HasFatalFailure()) return;
        qzClinicalRecord::reset_func_ask_user();
        // What the main window does before it closes.
        pre_exit = [] { qzDispatcher::send(qzDispatcher::cPreExit{}); };
    }

    // The patient active and the Notes page filled for him.
    cSoapPluginPnl* open_page(std::int64_t patient)
    {
        // The page is made before the patient is activated, so it learns of him through its own
        // receivers, as it does in the client. The other way round, the change would have passed
        // before anybody listened.
        auto* page = place(new cSoapPluginPnl(frame()));
        EXPECT_TRUE(qzGuiTest::activate_dated_and_wait(patient));
        wait_filled(page);
        return page;
    }
    void wait_filled(cSoapPluginPnl* page)
    {
        qzGuiTest::pump_for(30);  // the queued receivers of the patient change first
        // Asks for a repopulation on every turn until the data is neither stale nor still being
        // read. One flag alone is not enough: a read may be under way for data no longer marked
        // stale, or the data may go stale again while it is filled in.
        EXPECT_TRUE(qzGuiTest::pump_until([&] {
            page->repopulate_ui();
            return !page->data_stale() && !page->filling();
        }));
        qzGuiTest::pump_for(30);
    }
    // Clicks a save button and waits for the saves it started (they run
    // as tasks, the editors locked meanwhile).
    void click_and_wait(cSoapPluginPnl* page, const char* button)
    {
        qzGuiTest::click(qzGuiTest::find(page, button));
        // Without this turn the wait below could find no editor saving and return before the save
        // had even begun.
        qzGuiTest::pump_for(30);  // a save of all editors starts on a queued call
        wait_saved(page);
    }
    // The saves are tasks: the editors' and the encounter fields' answers.
    void wait_saved(cSoapPluginPnl* page)
    {
        // Both conditions must hold in the same turn, because the button that saves everything
        // stores the editors and the encounter's fields. A time-out is a non-fatal failure, so the
        // checks after it still run and show what was missing.
        EXPECT_TRUE(qzGuiTest::pump_until(
            [&] { return page->editors()->saving_editors() == 0 && !page->encounter_busy(); }, 20000));
        qzGuiTest::pump_for(30);
    }
    std::int64_t active_encounter()
    {
        // Read anew on each call, so the answer follows the active patient and his active
        // encounter. A test that needs the key after a patient change or a new encounter has to
        // keep it in a variable beforehand.
        return qzPerson::qzCurrentPatient().patient()->get_emr()->active_encounter().pk();
    }
    // Types into the line through the keyboard.
    void type_into(wxTextCtrl* line, const std::string& text)
    {
        line->SetFocus();
        // A loaded display server may take longer than a few turns to move the focus.
        qzGuiTest::pump_until([line] { return wxWindow::FindFocus() == line; }, 5000);
        // Keys go to the window that holds the focus, so typing without it would put the text
        // somewhere else. The assertion leaves this helper only: the test goes on, marked as
        // failed, with nothing typed.
        ASSERT_EQ(wxWindow::FindFocus(), line);
        qzGuiTest::type_text(text);
    }
    std::vector<std::string> notes_of(std::int64_t episode, std::int64_t encounter)
    {
        // Each row comes back as category and text, such as "s:cough since monday". Sorting by key
        // gives the order in which the rows were stored, so a comparison with a list checks that
        // order too.
        return dbo_column("SELECT soap_cat || ':' || narrative FROM clin.clin_narrative WHERE fk_episode = $1 "
                          "AND fk_encounter = $2 ORDER BY pk",
                          {std::to_string(episode), std::to_string(encounter)});
    }
    std::int64_t episode_named(const std::string& name)
    {
        // An episode that is not there gives 0. The callers refuse that with an assertion, or find
        // no notes under it.
        return std::stoll(dbo("SELECT pk FROM clin.episode WHERE description = $1", {name}).value_or("0"));
    }
    // The user activates the row of the problem list (a double click, Enter).
    void activate_row(cSoapPluginPnl* page, long row)
    {
        // The event is handed straight to the list's handler, so the page has reacted by the time
        // this returns. That is why the tests can check at once that the activation runs and the
        // list is held.
        auto* list = page->problem_list();
        wxListEvent event(wxEVT_LIST_ITEM_ACTIVATED, list->GetId());
        event.SetEventObject(list);
        event.m_itemIndex = row;
        list->GetEventHandler()->ProcessEvent(event);
    }
    // An editor of the episode opened as the page opens one, with its
    // problem and the episode as read (here by the test, as the page's
    // worker reads them).
    bool add_episode_editor(cSoapNoteInputNotebook* nb, std::int64_t episode, bool allow_same = false)
    {
        // The optionals outlive the inner block, which marks the thread as a worker only for the
        // reads. The editor is then added outside that block, since making windows is the work of
        // the GUI thread. With allow_same false, an editor already open for the episode is raised
        // instead of a second one being opened.
        std::optional<qzEMRStructItems::cEpisode> read;
        std::optional<qzEMRStructItems::cProblem> problem;
        {
            cNotTheGuiThread as_the_worker;
            read = qzEMRStructItems::cEpisode::load_existing(episode);
            problem = qzEMRStructItems::episode2problem(*read);
        }
        return nb->add_editor(std::move(problem), allow_same, std::move(read));
    }
    // The same for the problem of a health issue.
    bool add_issue_editor(cSoapNoteInputNotebook* nb, std::int64_t issue)
    {
        // No episode goes along here: a note on a health issue gets its episode only when it is
        // saved, and the user is asked for its name then.
        std::optional<qzEMRStructItems::cProblem> problem;
        {
            cNotTheGuiThread as_the_worker;
            problem = qzEMRStructItems::health_issue2problem(qzEMRStructItems::cHealthIssue::load_existing(issue));
        }
        return nb->add_editor(std::move(problem));
    }

    // Sends the signal on which the page saves its editors and the encounter's fields. The call
    // only starts those saves, so a test has to follow it with wait_saved before it looks at the
    // record.
    std::function<void()> pre_exit;
};

TEST_F(cNotesDb, TypedNoteOfANewProblemIsStoredUnderItsEpisodeAndTheEncounter)
{
    const auto patient = add_person("Anna", "Weber");
    auto* page = open_page(patient);
    auto* nb = page->editors();
    // A patient with nothing recorded still gets one editor, not tied to any problem, so there is
    // a place to type at once.
    ASSERT_EQ(nb->GetPageCount(), 1u);
    auto* editor = nb->current_editor();
    ASSERT_NE(editor, nullptr);
    EXPECT_EQ(from_wx(nb->GetPageText(0)), "new problem");

    // The four lines come in the order s, o, a, p, so index 2 is the assessment and index 3 the
    // plan. The other tests rely on these positions as well.
    auto f = editor->fields();
    type_into(f[0], "cough since monday");
    type_into(f[1], "lungs clear");
    type_into(f[2], "viral bronchitis");
    type_into(f[3], "rest, fluids");
    // The editor's own assessment line holds a text too, "viral bronchitis". The proposal expected
    // in the dialog below is this field's text, so the assessment of the encounter goes before
    // that of the note.
    type_into(qzGuiTest::find<wxTextCtrl>(page, "_TCTRL_aoe"), "acute bronchitis");
    EXPECT_FALSE(editor->empty());

    cDialogScript dialogs({[](wxDialog& d) {
        // The summary of the encounter is the proposed name; the user keeps it.
        EXPECT_EQ(from_wx(dynamic_cast<wxTextEntryDialog&>(d).GetValue()), "acute bronchitis");
        return wxID_OK;
    }});
    // Messages gathered while the patient was activated would otherwise be searched along with
    // those of the save. The other tests clear the list for the same reason.
    statuses.clear();
    click_and_wait(page, "_BTN_save_note");
    EXPECT_THAT(statuses, ::testing::Contains("Progress note saved.")) << "the editor closes: the user is told why";

    const auto episode = episode_named("acute bronchitis");
    // Checked before the key is used: a 0 would make the queries below come back empty and hide
    // that the episode itself is missing.
    ASSERT_NE(episode, 0);
    EXPECT_EQ(notes_of(episode, active_encounter()),
              (std::vector<std::string>{"s:cough since monday", "o:lungs clear", "a:viral bronchitis",
                                        "p:rest, fluids"}));
    EXPECT_EQ(dbo("SELECT is_open::text FROM clin.episode WHERE pk = $1", {std::to_string(episode)}), "true");
    // The saved editor went; an empty one takes its place.
    ASSERT_EQ(nb->GetPageCount(), 1u);
    EXPECT_TRUE(nb->current_editor()->empty());
}

// A book pasted into a note line: the line stops growing at its largest and
// scrolls, the editor around it stays a size the display server can make,
// and the client lives on.
TEST_F(cNotesDb, ALongTextPastedIntoALineStopsItGrowingAndItScrolls)
{
    auto* page = open_page(add_person("Paula", "Paste"));
    auto* editor = page->editors()->current_editor();
    ASSERT_NE(editor, nullptr);
    auto* plan = editor->fields()[3];
    // The limits are taken from the display at hand: half its usable height for the line, the
    // whole of it for the editor around the line.
    const int screen = wxDisplay(0u).GetClientArea().height;
    const std::string sentence = "Patient reports a persistent cough, no fever, sleeps badly at night.\n";
    // The sentence has 69 characters, its line break included. 200 * 1024 = 204800 characters hold
    // 2968 whole sentences, so even the smaller text has far more lines than a display can show at
    // once.
    for (const std::size_t size : {std::size_t{200} * 1024, std::size_t{2} * 1024 * 1024}) {
        SCOPED_TRACE(size);
        std::string text;
        while (text.size() < size) text += sentence;
        // The loop overshoots by up to one sentence. Cut to the exact size, and with plain ASCII
        // text where bytes and characters agree, the wait after the paste can compare the last
        // position with the size.
        text.resize(size);
        plan->Clear();
        qzGuiTest::pump_for(30);
        {
            // The locker closes the clipboard at the end of this block. It has to be closed before
            // the key is pressed, because the paste opens it again. The data object belongs to the
            // clipboard once it is handed over.
            wxClipboardLocker clipboard;
            ASSERT_FALSE(!clipboard) << "the clipboard cannot be opened";
            wxTheClipboard->SetData(new wxTextDataObject(to_wx(text)));
        }
        plan->SetFocus();
        qzGuiTest::pump_until([plan] { return wxWindow::FindFocus() == plan; }, 5000);
        qzGuiTest::press_key('V', wxMOD_CONTROL);
        // A paste of two million characters can take long, so the wait ends on the text having
        // arrived rather than after a fixed time. If it does not, the message tells how far it
        // came.
        ASSERT_TRUE(qzGuiTest::pump_until([&] { return plan->GetLastPosition() >= static_cast<long>(size); }, 60000))
            << "pasted: " << plan->GetLastPosition();
        qzGuiTest::pump_for(300);  // laid out and drawn
        EXPECT_TRUE(plan->scrolls()) << "the rest is reached by scrolling the line";
        EXPECT_LE(plan->GetSize().y, screen / 2);
        // The virtual size is what the editor would need without scrolling, so it shows growth
        // that the visible size would hide.
        EXPECT_LE(editor->GetVirtualSize().y, screen) << "the editor grew with the text";
        EXPECT_TRUE(plan->IsShownOnScreen());
    }
    // Short again: it shrinks and no longer scrolls.
    plan->SetValue("rest");
    qzGuiTest::pump_for(30);
    EXPECT_FALSE(plan->scrolls());
    EXPECT_EQ(plan->visual_line_count(), 1);
    plan->Clear();  // nothing for the close of the client to save
}

TEST_F(cNotesDb, NewProblemNeedsANameAndKeepsTheTextOtherwise)
{
    const auto patient = add_person("Anna", "Weber");
    auto* page = open_page(patient);
    auto* editor = page->editors()->current_editor();
    type_into(editor->fields()[0], "headache");

    statuses.clear();
    {
        // Cancelling the name dialog ends the save without a further message, so the script holds
        // one answer only.
        cDialogScript dialogs({cancel});
        click_and_wait(page, "_BTN_save_note");
    }
    {
        // A name of nothing but blanks counts as no name. The first answer enters it, the second
        // acknowledges the message that follows, and the save ends there.
        cDialogScript dialogs({enter_text("   "), ok});
        click_and_wait(page, "_BTN_save_note");
        ASSERT_EQ(dialogs.seen.size(), 2u);
        EXPECT_THAT(dialogs.seen[1].text, HasSubstr("Cannot save a new problem without a name."));
    }
    // Compares the pointers: it must be the same editor, not a new one into which the text was
    // copied.
    EXPECT_EQ(page->editors()->current_editor(), editor);
    EXPECT_EQ(from_wx(editor->fields()[0]->GetValue()), "headache");
    EXPECT_EQ(count("SELECT count(*) FROM clin.clin_narrative"), 0);
    EXPECT_THAT(statuses, ::testing::Not(::testing::Contains("Progress note saved.")));

    // A long name is cut to 45 characters.
    cDialogScript dialogs({enter_text(std::string(60, 'n'))});
    click_and_wait(page, "_BTN_save_note");
    // The name goes in with 60 characters and is looked up with 45. Stored uncut it would not be
    // found, the key would be 0 and the list of notes empty.
    EXPECT_EQ(notes_of(episode_named(std::string(45, 'n')), active_encounter()),
              (std::vector<std::string>{"s:headache"}));
}

TEST_F(cNotesDb, PatientChangeWithUnsavedTextIsVetoedOnceAndKeepsTheText)
{
    const auto anna = add_person("Anna", "Weber");
    const auto paul = add_person("Paul", "Meier");
    auto* page = open_page(anna);
    auto* editor = page->editors()->current_editor();
    type_into(editor->fields()[2], "suspected otitis");

    {
        cDialogScript dialogs({ok});
        // True here means that the attempt came to its end, not that the patient changed. Who is
        // active afterwards is read from the current patient below.
        EXPECT_TRUE(qzGuiTest::activate_dated_and_wait(paul));
        qzGuiTest::pump_for(50);
        // Exactly one message: the same unsaved text must not be reported twice for one attempt.
        ASSERT_EQ(dialogs.seen.size(), 1u);
        EXPECT_EQ(dialogs.seen[0].title, "Unsaved progress notes");
        EXPECT_EQ(dialogs.seen[0].text, "There are unsaved progress notes !\n");
    }
    EXPECT_EQ(qzPerson::qzCurrentPatient().pk_identity(), anna);
    ASSERT_EQ(page->editors()->GetPageCount(), 1u);
    EXPECT_EQ(page->editors()->current_editor(), editor);
    EXPECT_EQ(from_wx(editor->fields()[2]->GetValue()), "suspected otitis");

    // Once the editor is empty the change goes through without a question
    // and the page starts afresh for the new patient.
    editor->clear();
    // With the editor cleared the change meets no unsaved text. No dialog script is in place any
    // more, as none is expected to come up.
    EXPECT_TRUE(qzGuiTest::activate_dated_and_wait(paul));
    EXPECT_EQ(qzPerson::qzCurrentPatient().pk_identity(), paul);
    wait_filled(page);
    ASSERT_EQ(page->editors()->GetPageCount(), 1u);
    EXPECT_TRUE(page->editors()->current_editor()->empty());
}

// The encounter fields are an editor as well: text typed there is not lost
// by a change of patient (saved, or dropped when the user says so) nor by
// the client's close.
TEST_F(cNotesDb, ChangedEncounterFieldsTakePartInThePatientChangeAndTheExit)
{
    const auto anna = add_person("Anna", "Weber");
    const auto paul = add_person("Paul", "Meier");
    auto* page = open_page(anna);
    // Kept now, because once Paul is active the same call would name his encounter. The checks on
    // Anna's stored row need hers.
    const auto annas_encounter = std::to_string(active_encounter());
    auto* aoe = qzGuiTest::find<wxTextCtrl>(page, "_TCTRL_aoe");
    auto* rfe = qzGuiTest::find<wxTextCtrl>(page, "_TCTRL_rfe");
    // A column name cannot be passed as a query parameter, so it is put into the text of the
    // query. Only the literals below are passed for it. An empty optional stands for a field that
    // was never written.
    auto stored = [&](const char* field, const std::string& encounter) {
        return dbo(std::string("SELECT ") + field + " FROM clin.encounter WHERE pk = $1", {encounter});
    };
    auto answer = [](int id) { return [id](wxDialog&) { return id; }; };
    const char* question = "You have modified the details\nof the current encounter.\n\nDo you want to save those changes ?";
    type_into(aoe, "otitis media");
    {
        SCOPED_TRACE("Cancel: the patient stays, so does the text");
        cDialogScript dialogs({answer(wxID_CANCEL)});
        EXPECT_TRUE(qzGuiTest::activate_dated_and_wait(paul));
        qzGuiTest::pump_for(50);
        ASSERT_EQ(dialogs.seen.size(), 1u);
        EXPECT_EQ(dialogs.seen[0].title, "Changing patient");
        EXPECT_EQ(dialogs.seen[0].text, question);
        EXPECT_EQ(qzPerson::qzCurrentPatient().pk_identity(), anna);
        EXPECT_EQ(from_wx(aoe->GetValue()), "otitis media");
        // Cancel must not store anything on the way: the column is still NULL although the text
        // stands in the field.
        EXPECT_EQ(stored("assessment_of_encounter", annas_encounter), std::nullopt);
    }
    {
        SCOPED_TRACE("Yes: stored in Anna's encounter, then Paul");
        cDialogScript dialogs({answer(wxID_YES)});
        EXPECT_TRUE(qzGuiTest::activate_dated_and_wait(paul));
        EXPECT_EQ(qzPerson::qzCurrentPatient().pk_identity(), paul);
        // There is no wait for the save here. The change of patient itself waits for the store, so
        // the row is written by the time the activation has ended.
        EXPECT_EQ(stored("assessment_of_encounter", annas_encounter), "otitis media");
    }
    wait_filled(page);
    const auto pauls_encounter = std::to_string(active_encounter());
    type_into(rfe, "sick note");
    {
        SCOPED_TRACE("No: dropped, the change goes on");
        cDialogScript dialogs({answer(wxID_NO)});
        EXPECT_TRUE(qzGuiTest::activate_dated_and_wait(anna));
        EXPECT_EQ(qzPerson::qzCurrentPatient().pk_identity(), anna);
        // Paul's field was typed into and is still NULL in his row, so No drops the text for good
        // and does not leave it to be stored later.
        EXPECT_EQ(stored("reason_for_encounter", pauls_encounter), std::nullopt);
    }
    wait_filled(page);
    EXPECT_EQ(from_wx(aoe->GetValue()), "otitis media") << "Anna's stored assessment";
    {
        SCOPED_TRACE("unchanged fields: no question");
        // An empty script has no answer to give. It states that text loaded from the record does
        // not count as a modification, though the field is not empty.
        cDialogScript dialogs({});
        EXPECT_TRUE(qzGuiTest::activate_dated_and_wait(paul));
        EXPECT_EQ(qzPerson::qzCurrentPatient().pk_identity(), paul);
    }
    wait_filled(page);
    type_into(rfe, "follow-up");
    // Calling an empty std::function throws. This makes it a plain test failure, should the set-up
    // not have provided the signal.
    ASSERT_TRUE(pre_exit);
    pre_exit();
    wait_saved(page);
    EXPECT_EQ(stored("reason_for_encounter", std::to_string(active_encounter())), "follow-up")
        << "the close saves them";
}

// The encounter's fields stored before a patient change while another
// workstation holds the encounters' table: the window goes on ticking, the
// fields held, the change waits for the store and goes on once it is in.
TEST_F(cNotesDb, APatientChangeWhoseEncounterStoreWaitsOnALockKeepsTheWindowTicking)
{
    const auto anna = add_person("Anna", "Weber");
    const auto paul = add_person("Paul", "Meier");
    dbo("UPDATE dem.identity SET dob = '1970-01-01' WHERE pk = $1", {std::to_string(paul)});
    auto* page = open_page(anna);
    const auto annas_encounter = std::to_string(active_encounter());
    auto* rfe = qzGuiTest::find<wxTextCtrl>(page, "_TCTRL_rfe");
    type_into(rfe, "sore throat");

    cDialogScript dialogs({[](wxDialog&) { return int(wxID_YES); }});
    // In PostgreSQL this lock mode lets plain reads through and blocks writes. The page can still
    // read the encounter while its store has to wait.
    qzGuiTest::cHeldLock lock(_scratch, "LOCK TABLE clin.encounter IN EXCLUSIVE MODE");
    qzGuiTest::cTicks ticks;
    std::optional<bool> ended;
    // These variables are written by the callback, so they have to live until it has run. The pump
    // further down waits for exactly that.
    bool released_at_end = false;
    qzTasks::cLatest slot;
    qzPatSearchWidgets::activate_patient_by_key(slot, paul, false, [&](bool ok) {
        ended = ok;
        // Taken at the very moment the change ends. Asked later it would be true in any case,
        // since the lock lets go by itself, and would prove nothing about the order.
        released_at_end = lock.released();
    });
    ASSERT_TRUE(qzGuiTest::pump_until([&] { return page->encounter_busy(); }, 10000)) << "the store never began";
    EXPECT_FALSE(rfe->IsEnabled()) << "the fields take input while the store waits";
    // The change is under way but not decided: Anna stays the current patient until the store of
    // her encounter has answered.
    EXPECT_TRUE(qzPerson::qzCurrentPatient().checking());
    EXPECT_EQ(qzPerson::qzCurrentPatient().pk_identity(), anna);
    const bool answered = qzGuiTest::pump_until([&] { return ended.has_value(); }, 30000);
    // The clock is stopped and the lock's holder joined before the assertions that follow, since a
    // failing one returns from the test at once.
    ticks.stop();
    lock.join();

    ASSERT_TRUE(answered) << "the change never ended";
    EXPECT_TRUE(released_at_end) << "the change did not wait for the store";
    // A gap needs two ticks. With fewer there is nothing to measure, and the check of the largest
    // gap would pass for want of data.
    ASSERT_GE(ticks.count(), 2u);
    EXPECT_LT(ticks.largest_gap(), std::chrono::milliseconds(1500)) << "the GUI thread waited for the lock";
    EXPECT_EQ(qzPerson::qzCurrentPatient().pk_identity(), paul);
    // Looked up by Anna's key, as Paul is active by now: the text belongs in the encounter it was
    // typed for.
    EXPECT_EQ(dbo("SELECT reason_for_encounter FROM clin.encounter WHERE pk = $1", {annas_encounter}), "sore throat");
    EXPECT_EQ(dialogs.seen.size(), 1u);
}

TEST_F(cNotesDb, CloseOfTheClientSavesWhatCanBeSavedAndKeepsTheRest)
{
    const auto patient = add_person("Anna", "Weber");
    const auto enc = add_encounter(patient, "2 days");
    const auto asthma = add_episode(enc, "asthma");
    auto* page = open_page(patient);
    // Without a receiver the signal would go nowhere and every check below would fail for a reason
    // that is hard to see.
    ASSERT_TRUE(qzDispatcher::has_receivers<qzDispatcher::cPreExit>()) << "the page stores nothing before the exit";

    auto* nb = page->editors();
    ASSERT_TRUE(add_episode_editor(nb, asthma));
    type_into(nb->current_editor()->fields()[1], "peak flow 380");
    // No problem is given, so this is an editor for a new one. Allowing a second of the same kind
    // keeps the page's own unnamed editor from merely being raised.
    ASSERT_TRUE(nb->add_editor(std::nullopt, true));
    auto* unnamed = nb->current_editor();
    type_into(unnamed->fields()[0], "knee pain");

    // The new problem's name is refused: that editor stays, the other is saved.
    cDialogScript dialogs({cancel});
    statuses.clear();
    pre_exit();
    wait_saved(page);
    // One refused editor must not hold back the others: the asthma note is in the record although
    // the save as a whole is reported as incomplete.
    EXPECT_EQ(notes_of(asthma, active_encounter()), (std::vector<std::string>{"o:peak flow 380"}));
    EXPECT_THAT(statuses, ::testing::Contains("Cannot save all editors. Some were kept open."));
    std::vector<std::string> left;
    for (std::size_t i = 0; i < nb->GetPageCount(); ++i) left.push_back(from_wx(nb->editor(i)->fields()[0]->GetValue()));
    EXPECT_THAT(left, ::testing::Contains("knee pain"));
    EXPECT_EQ(count("SELECT count(*) FROM clin.clin_narrative WHERE narrative = 'knee pain'"), 0);

    // Named this time, the rest goes in too, and the status line says so.
    cDialogScript named({enter_text("knee")});
    statuses.clear();
    click_and_wait(page, "_BTN_save_all");
    qzGuiTest::pump_for(50);
    // Exactly one row: the attempt that was cancelled at the close has left nothing behind that
    // would now appear twice.
    EXPECT_EQ(count("SELECT count(*) FROM clin.clin_narrative WHERE narrative = 'knee pain'"), 1);
    EXPECT_THAT(statuses, ::testing::Contains("Progress notes saved."));
}

TEST_F(cNotesDb, StoreThatMeetsAnEpisodeChangedElsewhereKeepsTheTextAndSaysSo)
{
    const auto patient = add_person("Anna", "Weber");
    const auto enc = add_encounter(patient, "2 days");
    const auto asthma = add_episode(enc, "asthma");
    dbo("UPDATE clin.episode SET summary = 'mild, seasonal' WHERE pk = $1", {std::to_string(asthma)});
    auto* page = open_page(patient);
    auto* nb = page->editors();
    ASSERT_TRUE(add_episode_editor(nb, asthma));
    auto* editor = nb->current_editor();
    // The summary field starts with what the episode holds. The save later compares against the
    // row as it was read here, which is how it notices the change made at the desk.
    EXPECT_EQ(from_wx(editor->summary_field()->GetValue()), "mild, seasonal");
    type_into(editor->fields()[0], "night cough");
    editor->summary_field()->SetValue("moderate, all year");
    // A change of documents refreshes the shown editor, but not over the user's summary.
    qzDispatcher::send(qzDispatcher::cRowsChanged{.name = "doc_mod_db", .tables = {"blobs.doc_med"}});
    // The refresh comes through the event loop, so it needs some turns. Checked at once, the
    // summary would be unchanged merely because nothing had happened yet.
    qzGuiTest::pump_for(30);
    EXPECT_EQ(from_wx(editor->summary_field()->GetValue()), "moderate, all year");

    // Another workstation edits the episode meanwhile.
    dbo("UPDATE clin.episode SET summary = 'changed at the desk' WHERE pk = $1", {std::to_string(asthma)});

    {
        cDialogScript dialogs({ok});
        statuses.clear();
        click_and_wait(page, "_BTN_save_all");
        qzGuiTest::pump_for(50);
        ASSERT_EQ(dialogs.seen.size(), 1u);
        EXPECT_THAT(dialogs.seen[0].text, HasSubstr("[asthma] was changed elsewhere"));
        EXPECT_THAT(dialogs.seen[0].text, HasSubstr("your text stays in the editor"));
    }
    EXPECT_THAT(statuses, ::testing::Contains("Cannot save all editors. Some were kept open."));
    EXPECT_EQ(nb->current_editor(), editor);
    EXPECT_EQ(from_wx(editor->fields()[0]->GetValue()), "night cough");
    EXPECT_EQ(from_wx(editor->summary_field()->GetValue()), "moderate, all year");
    // Only the episode's row was changed elsewhere, yet the note is not stored either. Note and
    // summary go in together or not at all, so the user never has half of his text in the record.
    EXPECT_TRUE(notes_of(asthma, active_encounter()).empty());
    EXPECT_EQ(dbo("SELECT summary FROM clin.episode WHERE pk = $1", {std::to_string(asthma)}), "changed at the desk");

    // Told, the user saves again: now both go in.
    statuses.clear();
    // The same click succeeds this time, so after the refusal the editor goes by the row as it now
    // stands. The user's summary then replaces the one from the desk.
    click_and_wait(page, "_BTN_save_note");
    EXPECT_THAT(statuses, ::testing::Contains("Progress note saved."));
    EXPECT_EQ(notes_of(asthma, active_encounter()), (std::vector<std::string>{"s:night cough"}));
    EXPECT_EQ(dbo("SELECT summary FROM clin.episode WHERE pk = $1", {std::to_string(asthma)}), "moderate, all year");
}

TEST_F(cNotesDb, SaveWaitingOnALockKeepsTheWindowTickingWithTheEditorLockedUntilItsAnswer)
{
    // A second workstation holds a table for seconds.
    struct cCase {
        const char* what;
        const char* lock;
        const char* note;
    };
    // In PostgreSQL an ACCESS EXCLUSIVE lock blocks reads too, while an EXCLUSIVE one stops only
    // writers. Between them the two cases hold up both halves of a save, the writing and the
    // reading again, and neither may stop the window.
    const std::vector<cCase> cases = {
        // the store goes in, the problem read again with its answer waits
        {"the issues' table", "LOCK TABLE clin.health_issue IN ACCESS EXCLUSIVE MODE", "wheezing"},
        // reads go on, the store waits
        {"the notes' table", "LOCK TABLE clin.clin_narrative IN EXCLUSIVE MODE", "night cough"},
    };
    const auto patient = add_person("Anna", "Weber");
    const auto enc = add_encounter(patient, "2 days");
    const auto asthma = add_episode(enc, "asthma");
    auto* page = open_page(patient);
    auto* nb = page->editors();
    auto* save = qzGuiTest::find(page, "_BTN_save_note");
    // Both cases write to the same episode and encounter, so the expected list grows from one to
    // the next: "s:wheezing" after the first, then "s:wheezing" and "s:night cough".
    std::vector<std::string> stored;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The editor of the case before closed with its save, so each case opens its own.
        ASSERT_TRUE(add_episode_editor(nb, asthma));
        auto* editor = nb->current_editor();
        type_into(editor->fields()[0], c.note);
        // No read of the page is still on its way to meet the lock.
        wait_filled(page);

        qzGuiTest::cHeldLock lock(_scratch, c.lock);
        qzGuiTest::cTicks ticks;
        // Ticking before the click: a wait right after it has a tick before it.
        ASSERT_TRUE(qzGuiTest::pump_until([&] { return ticks.count() > 0; }));
        statuses.clear();
        qzGuiTest::click(save);
        // Locked while the save waits: no typing, no second save, no discard.
        EXPECT_TRUE(editor->saving());
        // These checks follow the click without any turn of the event loop between them. The lock
        // has to be set in the click's own handler, or a key or second click already in the queue
        // would still get through.
        EXPECT_FALSE(editor->fields()[0]->IsEditable());
        EXPECT_FALSE(save->IsEnabled());
        EXPECT_FALSE(qzGuiTest::find(page, "_BTN_discard_editor")->IsEnabled());
        const bool answered = qzGuiTest::pump_until([&] { return nb->saving_editors() == 0; }, 30000);
        // Asked right after the answer, before any further turn of the loop. Each moment more
        // would give the lock time to run out and make the result say less.
        const bool was_released = lock.released();
        // A tick after the answer: a wait inside its continuation counts too.
        const auto before_last = ticks.count();
        qzGuiTest::pump_until([&] { return ticks.count() > before_last; });
        ticks.stop();
        lock.join();

        ASSERT_TRUE(answered) << "the save never answered";
        EXPECT_TRUE(was_released) << "the save did not wait for the lock: the test shows nothing";
        ASSERT_GE(ticks.count(), 2u);
        EXPECT_LT(ticks.largest_gap(), std::chrono::milliseconds(1500)) << "the GUI thread waited for the lock";

        qzGuiTest::pump_for(30);
        stored.push_back(std::string("s:") + c.note);
        EXPECT_EQ(notes_of(asthma, active_encounter()), stored);
        EXPECT_THAT(statuses, ::testing::Contains("Progress note saved."));
        EXPECT_TRUE(save->IsEnabled()) << "unlocked on the answer";
        // The saved editor is gone and an empty one is current, so the next case does not find
        // this note as unsaved text.
        EXPECT_TRUE(nb->current_editor()->empty());
    }
}

// An activated problem's editor opens once its setting and episode are
// read on a worker: with another workstation holding the episodes' table
// for seconds, the window goes on ticking and the list is held until the
// editor opens.
TEST_F(cNotesDb, AnActivationWaitingOnALockKeepsTheWindowTickingWithTheListHeldUntilTheEditorOpens)
{
    const auto patient = add_person("Anna", "Weber");
    const auto enc = add_encounter(patient, "2 days");
    add_episode(enc, "asthma");
    auto* page = open_page(patient);
    auto* list = page->problem_list();
    auto* nb = page->editors();
    ASSERT_EQ(list->GetItemCount(), 1);
    // The episode has no note of its own yet and the page has not opened an editor for it. The
    // activation therefore adds one instead of raising one, which the count at the end relies on.
    const auto editors_before = nb->GetPageCount();

    // An activation only reads, so a lock that stops writers alone would not hold it up. This mode
    // blocks plain reads as well.
    qzGuiTest::cHeldLock lock(_scratch, "LOCK TABLE clin.episode IN ACCESS EXCLUSIVE MODE");
    qzGuiTest::cTicks ticks;
    ASSERT_TRUE(qzGuiTest::pump_until([&] { return ticks.count() > 0; }));
    activate_row(page, 0);
    EXPECT_TRUE(page->activating());
    EXPECT_FALSE(list->IsEnabled()) << "the list takes no second activation meanwhile";
    // The count is unchanged while the reads wait: no half-filled editor is shown before its
    // episode is there.
    EXPECT_EQ(nb->GetPageCount(), editors_before);
    const bool answered = qzGuiTest::pump_until([&] { return !page->activating(); }, 30000);
    // As with the saves, this is asked directly after the answer. The extra tick waited for next
    // makes a stall while the editor is built show up in the largest gap too.
    const bool was_released = lock.released();
    const auto before_last = ticks.count();
    qzGuiTest::pump_until([&] { return ticks.count() > before_last; });
    ticks.stop();
    lock.join();

    ASSERT_TRUE(answered) << "the editor never opened";
    EXPECT_TRUE(was_released) << "the reads did not wait for the lock: the test shows nothing";
    ASSERT_GE(ticks.count(), 2u);
    EXPECT_LT(ticks.largest_gap(), std::chrono::milliseconds(1500)) << "the GUI thread waited for the lock";
    EXPECT_TRUE(list->IsEnabled());
    ASSERT_EQ(nb->GetPageCount(), editors_before + 1);
    EXPECT_EQ(from_wx(nb->GetPageText(nb->GetSelection())), "asthma");
}

// Save encounter and New encounter store on a worker while another
// workstation holds the encounters' table: the window goes on ticking, the
// encounter's fields and buttons held until the answer.
TEST_F(cNotesDb, EncounterButtonsWaitingOnALockKeepTheWindowTickingWithTheFieldsHeldUntilTheAnswer)
{
    struct cCase {
        const char* button;
        std::function<void(cSoapPluginPnl*)> before;
        // What the record holds after the answer, given the encounter before.
        std::function<void(cSoapPluginPnl*, std::int64_t)> check;
    };
    // The order of the cases matters: the first leaves "sore throat" stored in the running
    // encounter, and only because of that does the empty field in the second show that the page
    // has moved to the new one.
    const std::vector<cCase> cases = {
        {"_BTN_save_encounter",
         [this](cSoapPluginPnl* page) { type_into(qzGuiTest::find<wxTextCtrl>(page, "_TCTRL_rfe"), "sore throat"); },
         [this](cSoapPluginPnl*, std::int64_t before) {
             // Saving keeps the encounter active. A new key here would mean the button had started
             // another one.
             EXPECT_EQ(active_encounter(), before);
             EXPECT_EQ(dbo("SELECT reason_for_encounter FROM clin.encounter WHERE pk = $1", {std::to_string(before)}),
                       "sore throat");
             // The row alone is not enough: the object in memory must also count as unmodified, or
             // the next change of patient would ask about details that are already stored.
             EXPECT_FALSE(qzPerson::qzCurrentPatient().patient()->get_emr()->active_encounter().is_modified());
         }},
        {"_BTN_new_encounter", [](cSoapPluginPnl*) {},
         [this](cSoapPluginPnl* page, std::int64_t before) {
             EXPECT_NE(active_encounter(), before) << "no new encounter is active";
             // Keys rise with each new row, so the rows above the earlier key are the ones added
             // since the click. Exactly one means that a single click did not start two
             // encounters.
             EXPECT_EQ(count("SELECT count(*) FROM clin.encounter WHERE pk > " + std::to_string(before)), 1);
             EXPECT_THAT(statuses, ::testing::Contains("Started new encounter for active patient."));
             EXPECT_EQ(from_wx(qzGuiTest::find<wxTextCtrl>(page, "_TCTRL_rfe")->GetValue()), "");
         }},
    };
    const auto patient = add_person("Anna", "Weber");
    auto* page = open_page(patient);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.button);
        c.before(page);
        // Read after the preparing step and right before the click, so the check compares with the
        // encounter the button acted on.
        const auto before = active_encounter();
        auto* button = qzGuiTest::find(page, c.button);
        auto* rfe = qzGuiTest::find<wxWindow>(page, "_TCTRL_rfe");
        qzGuiTest::cHeldLock lock(_scratch, "LOCK TABLE clin.encounter IN EXCLUSIVE MODE");
        qzGuiTest::cTicks ticks;
        statuses.clear();
        qzGuiTest::click(button);
        EXPECT_TRUE(page->encounter_busy());
        // Saving everything is held too, because it would store the same encounter a second time
        // while the first store is still waiting.
        for (const char* held : {"_BTN_save_encounter", "_BTN_new_encounter", "_BTN_save_all", "_TCTRL_rfe"})
            EXPECT_FALSE(qzGuiTest::find<wxWindow>(page, held)->IsEnabled()) << held << " takes input while the store waits";
        const bool answered = qzGuiTest::pump_until([&] { return !page->encounter_busy(); }, 30000);
        const bool was_released = lock.released();
        ticks.stop();
        lock.join();

        ASSERT_TRUE(answered) << "the store never answered";
        EXPECT_TRUE(was_released) << "the store did not wait for the lock: the test shows nothing";
        ASSERT_GE(ticks.count(), 2u);
        EXPECT_LT(ticks.largest_gap(), std::chrono::milliseconds(1500)) << "the GUI thread waited for the lock";
        qzGuiTest::pump_for(50);
        // Both come back with the same answer, in the case that kept the encounter and in the one
        // that replaced it. A field left disabled would block the user for the rest of the
        // session.
        EXPECT_TRUE(button->IsEnabled() && rfe->IsEnabled()) << "released on the answer";
        c.check(page, before);
    }
}

// ---------------------------------------------------------------- the close of the client

// The Notes page inside the main window, closed as the user closes it.
class cNotesExit : public cNotesDb {
protected:
    void SetUp() override
    {
        cNotesDb::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // These settings belong to the process, not to this window. They are kept so that the
        // tear-down can put them back, and the next test does not get its window built by a
        // fixture that no longer exists.
        m_seams = qzTopLevelFrame::frame_seams();
        m_wait = qzTopLevelFrame::exit_wait();
        // The main window asks this function for its contents, and the page alone is given to it.
        // The page is a child of the window, which owns it and deletes it with itself, so the
        // pointer is good only while the window lives.
        qzTopLevelFrame::set_frame_seams(
            {.create_layout_manager = [this](wxWindow* parent, const qzMainWindowParts::cPartsPtr&) -> wxWindow* {
                page = new cSoapPluginPnl(parent);
                return page;
            }});
        main = new qzTopLevelFrame::qzTopLevelFrame(nullptr, wxID_ANY, "Quorel client", wxSize(1100, 800));
        main->Show();
        // The weak reference turns null when the window is deleted, and that is how the tests see
        // it close. The plain pointer does not, so it may be used only while the reference still
        // holds.
        window = main;
    }
    void TearDown() override
    {
        // A test that failed early may have left the window open. Top-level windows are deleted in
        // idle time and not inside Destroy, so the idle call has to come before the settings are
        // put back.
        if (window) window->Destroy();
        if (wxTheApp != nullptr) wxTheApp->ProcessIdle();
        qzTopLevelFrame::set_frame_seams(m_seams);
        qzTopLevelFrame::set_exit_wait(m_wait);
        cNotesDb::TearDown();
    }

    // The patient active in the window, an editor of his episode open with
    // the note typed into its first line.
    cSoapNoteExpandoEditAreaPnl* note_on(std::int64_t patient, std::int64_t episode, const std::string& text)
    {
        // In a test with several cases the patient is active from the first one on. Activating him
        // again is then left out, and only the page is waited for.
        if (qzPerson::qzCurrentPatient().pk_identity() != patient) {
            EXPECT_TRUE(qzGuiTest::activate_dated_and_wait(patient));
        }
        wait_filled(page);
        EXPECT_TRUE(add_episode_editor(page->editors(), episode));
        auto* editor = page->editors()->current_editor();
        type_into(editor->fields()[0], text);
        return editor;
    }
    // The dialog of the saves the close waits for, while it is there.
    static wxWindow* exit_dialog()
    {
        // A dialog already told to go can stay in this list until idle time. It is passed over, so
        // a closing dialog does not count as one still shown.
        for (wxWindow* w : wxTopLevelWindows)
            if (w->GetName() == "_DLG_exit_saves" && !w->IsBeingDeleted()) return w;
        return nullptr;
    }
    static std::vector<std::string> waiting_for()
    {
        // The list stays empty when there is no dialog or it has no such list box. A caller
        // comparing with expected lines then fails with a readable difference.
        std::vector<std::string> out;
        if (auto* dlg = exit_dialog())
            if (auto* list = dynamic_cast<wxListBox*>(wxWindow::FindWindowByName("_LBOX_exit_saves", dlg)))
                for (const auto& line : list->GetStrings()) out.push_back(from_wx(line));
        return out;
    }
    // What a question of the close says.
    static std::string said_in(wxDialog& dialog)
    {
        // The labels are joined without anything between them, so callers search for a piece of a
        // sentence rather than compare the whole.
        std::string out;
        for (wxWindow* child : dialog.GetChildren())
            if (auto* label = dynamic_cast<wxStaticText*>(child)) out += from_wx(label->GetLabel());
        return out;
    }

    cSoapPluginPnl* page = nullptr;
    qzTopLevelFrame::qzTopLevelFrame* main = nullptr;
    wxWeakRef<wxWindow> window;

private:
    qzTopLevelFrame::cFrameSeams m_seams;
    std::chrono::milliseconds m_wait{};
};

TEST_F(cNotesExit, TheWindowStaysWhileASaveWaitsOnALockAndClosesOnceItIsStored)
{
    const auto patient = add_person("Anna", "Weber");
    const auto asthma = add_episode(add_encounter(patient, "2 days"), "asthma");
    note_on(patient, asthma, "night cough");
    // Kept before the close, because once the window is gone the test no longer relies on a
    // patient being active, and the note is looked up under this key.
    const auto encounter = active_encounter();

    qzGuiTest::cHeldLock lock(_scratch, "LOCK TABLE clin.clin_narrative IN EXCLUSIVE MODE");
    qzGuiTest::cTicks ticks;
    // The call returns while the save is still waiting. The window then closes by itself when the
    // last answer comes, which the pump below waits for.
    main->Close();
    EXPECT_TRUE(window) << "the window went before the save ended";
    // The window's own size is one of the exit's saves too, not yet answered.
    EXPECT_EQ(waiting_for(), (std::vector<std::string>{"the main window's size", "Notes page: progress notes"}));
    EXPECT_FALSE(main->IsEnabled()) << "the window takes input while it waits to close";
    const bool closed = qzGuiTest::pump_until([&] { return !window; }, 30000);
    const bool was_released = lock.released();
    ticks.stop();
    lock.join();

    ASSERT_TRUE(closed) << "the window never closed";
    EXPECT_TRUE(was_released) << "the window went before the lock was let go";
    ASSERT_GE(ticks.count(), 2u);
    EXPECT_LT(ticks.largest_gap(), std::chrono::milliseconds(1500)) << "the GUI thread waited for the lock";
    // The dialog has to go together with the window it waited for, or it would be left standing
    // alone on the screen.
    EXPECT_EQ(exit_dialog(), nullptr);
    EXPECT_EQ(notes_of(asthma, encounter), (std::vector<std::string>{"s:night cough"}));
}

// Past the limit the user is asked: waiting on, the window goes once the
// note is stored; back in the client, the window stays and the save goes
// on to its end all the same.
TEST_F(cNotesExit, PastTheLimitTheUserWaitsOnOrGoesBackToTheClient)
{
    struct cCase {
        const char* name;
        int answer;
        bool window_goes;
    };
    // The window that stays serves the next case.
    const std::vector<cCase> cases = {{"back to the client", wxID_NO, false}, {"wait on", wxID_YES, true}};
    const auto patient = add_person("Anna", "Weber");
    const auto asthma = add_episode(add_encounter(patient, "2 days"), "asthma");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(window);
        // Each case has a text of its own, "cough, back to the client" and "cough, wait on". The
        // note stored by the first can therefore not pass for that of the second.
        const std::string text = std::string("cough, ") + c.name;
        auto* editor = note_on(patient, asthma, text);
        // The editor goes once its note is saved, so a plain pointer might be dead when it is
        // used. The weak reference is asked first, and only then the editor.
        wxWeakRef<wxWindow> editor_alive(editor);
        const auto encounter = active_encounter();
        // 300 ms are over long before the lock is let go, so the question is sure to come. The
        // answer raises the limit to 60 s, which outlasts the lock: no second question comes, for
        // which the script has no answer.
        qzTopLevelFrame::set_exit_wait(std::chrono::milliseconds(300));
        std::string asked;
        cDialogScript dialogs({[&](wxDialog& d) {
            asked = said_in(d);
            EXPECT_TRUE(window) << "asked after the window went";
            // One question is enough to show it.
            qzTopLevelFrame::set_exit_wait(std::chrono::seconds(60));
            return c.answer;
        }});
        qzGuiTest::cHeldLock lock(_scratch, "LOCK TABLE clin.clin_narrative IN EXCLUSIVE MODE");
        main->Close();
        EXPECT_TRUE(qzGuiTest::pump_until([&] { return !asked.empty(); }, 20000)) << "nobody was asked";
        EXPECT_THAT(asked, HasSubstr("Notes page: progress notes"));
        EXPECT_THAT(asked, HasSubstr("The text stays in its editor until it is saved."));
        if (c.window_goes) {
            EXPECT_TRUE(qzGuiTest::pump_until([&] { return !window; }, 30000)) << "the window never closed";
            EXPECT_TRUE(lock.released()) << "the window went before the lock was let go";
        } else {
            qzGuiTest::pump_for(50);
            EXPECT_TRUE(window);
            EXPECT_EQ(exit_dialog(), nullptr);
            EXPECT_TRUE(main->IsEnabled()) << "the window is not given back to the user";
            EXPECT_TRUE(editor_alive && editor->saving()) << "the note is still on its way, in its editor";
            EXPECT_THAT(statuses, ::testing::Contains("The client stays open: some work is still being saved."));
            // Going back to the client does not call off the save. It is waited for here, so its
            // end can be shown to leave the window open.
            EXPECT_TRUE(qzGuiTest::pump_until([&] { return page->editors()->saving_editors() == 0; }, 30000));
            qzGuiTest::pump_for(50);
            // The close was given up by the user's answer. An answer arriving later must not pick
            // it up again and take the window from under him.
            EXPECT_TRUE(window) << "a save ending after the user went back closes the window";
        }
        lock.join();
        qzGuiTest::pump_for(50);
        // Searched for among the notes rather than compared as a whole, since in the second case
        // the note of the first is stored there too.
        EXPECT_THAT(notes_of(asthma, encounter), ::testing::Contains("s:" + text));
    }
}

// A save that fails at the close is told before the window goes; the user
// stays and finds the text in its editor, saves it once the cause is gone,
// and the window closes.
TEST_F(cNotesExit, ASaveThatFailsAtTheCloseIsToldBeforeTheWindowGoesAndItsTextStays)
{
    const auto patient = add_person("Anna", "Weber");
    const auto asthma = add_episode(add_encounter(patient, "2 days"), "asthma");
    // The trigger refuses this one text and lets every other row through. The exception it raises
    // ends the whole transaction, so the failure is a real one from the database.
    dbo(R"(CREATE FUNCTION public.refuse_note() RETURNS trigger LANGUAGE plpgsql AS
           $$ BEGIN IF NEW.narrative = 'refused note' THEN RAISE EXCEPTION 'refused'; END IF; RETURN NEW; END; $$)");
    dbo("CREATE TRIGGER refuse_note BEFORE INSERT ON clin.clin_narrative "
        "FOR EACH ROW EXECUTE FUNCTION public.refuse_note()");
    // The trigger has to exist before the close, not before the typing: nothing reaches the table
    // until the save.
    auto* editor = note_on(patient, asthma, "refused note");
    const auto encounter = active_encounter();
    {
        std::string asked;
        bool window_there = false;
        auto stay = [&](wxDialog& d) {
            asked = said_in(d);
            window_there = static_cast<bool>(window);
            // In this question Yes means staying in the client. In the one asked past the time
            // limit, staying is No, so the two must not be mixed up when the dialogs are changed.
            return wxID_YES;
        };
        // Two dialogs come up one after the other: first the editor tells that its store failed,
        // then the close asks whether to stay. The order of the answers has to follow that.
        cDialogScript dialogs({ok, stay});
        main->Close();
        EXPECT_TRUE(qzGuiTest::pump_until([&] { return !asked.empty(); }, 30000)) << "the failure was not told";
        ASSERT_EQ(dialogs.seen.size(), 2u);
        EXPECT_THAT(dialogs.seen[0].text, HasSubstr("The text stays in the editor."));
        EXPECT_EQ(dialogs.seen[1].title, "Closing Quorel");
        EXPECT_TRUE(window_there) << "told after the window went";
        EXPECT_THAT(asked, HasSubstr("Notes page: progress notes"));
        EXPECT_THAT(asked, HasSubstr("Their text stays in the editors."));
    }
    qzGuiTest::pump_for(50);
    ASSERT_TRUE(window) << "the window went although the user stayed";
    EXPECT_TRUE(main->IsEnabled());
    // The very same editor is still current, so the user can go on where he was and does not have
    // to look for his text.
    EXPECT_EQ(page->editors()->current_editor(), editor);
    EXPECT_EQ(from_wx(editor->fields()[0]->GetValue()), "refused note") << "the text is lost";
    EXPECT_THAT(statuses, ::testing::Contains("The client stays open: some work could not be saved."));
    EXPECT_TRUE(notes_of(asthma, encounter).empty());

    // The refusal gone, the next close stores the note and the window goes.
    dbo("DROP TRIGGER refuse_note ON clin.clin_narrative");
    // The second close starts from the beginning and saves again. The failure before has left no
    // mark that would keep the window open.
    main->Close();
    EXPECT_TRUE(qzGuiTest::pump_until([&] { return !window; }, 30000)) << "the window never closed";
    EXPECT_EQ(notes_of(asthma, encounter), (std::vector<std::string>{"s:refused note"}));
}

TEST_F(cNotesDb, RefusedSaveOfANoteOnAnIssueStoresNothingAndKeepsTheText)
{
    const auto patient = add_person("Anna", "Weber");
    const auto enc = add_encounter(patient, "2 days");
    const auto issue = std::stoll(*dbo("INSERT INTO clin.health_issue (fk_encounter, description) "
                                       "VALUES ($1, 'lungs') RETURNING pk",
                                       {std::to_string(enc)}));
    // An open episode inside the issue is what brings up the conflict: the note would start a
    // second one, and only one of the two may go on running.
    const auto running = add_episode(enc, "earlier cough", true, std::to_string(issue));
    dbo(R"(CREATE FUNCTION public.refuse_note() RETURNS trigger LANGUAGE plpgsql AS
           $$ BEGIN IF NEW.narrative = 'refused plan' THEN RAISE EXCEPTION 'refused'; END IF; RETURN NEW; END; $$)");
    dbo("CREATE TRIGGER refuse_note BEFORE INSERT ON clin.clin_narrative "
        "FOR EACH ROW EXECUTE FUNCTION public.refuse_note()");
    auto* page = open_page(patient);
    auto* nb = page->editors();
    ASSERT_TRUE(add_issue_editor(nb, issue));
    auto* editor = nb->current_editor();
    type_into(editor->fields()[0], "cough again");
    // The text that is refused stands in the last of the four lines. By then the new episode and
    // the first note are under way, so the test shows that these are undone as well.
    type_into(editor->fields()[3], "refused plan");
    editor->summary_field()->SetValue("chronic");
    // Puts three facts into one text: the number of notes, the number of episodes and whether the
    // earlier one is open. "0/1/true" before and after the refused save means that nothing was
    // left behind.
    auto state = [&] {
        return *dbo("SELECT (SELECT count(*) FROM clin.clin_narrative) || '/' || (SELECT count(*) FROM clin.episode) "
                    "|| '/' || (SELECT is_open::text FROM clin.episode WHERE pk = $1)",
                    {std::to_string(running)});
    };
    ASSERT_EQ(state(), "0/1/true");

    // The name, then which of the issue's two running episodes closes (the
    // earlier one), then the refusal: nothing of it is stored.
    auto close_old = [](wxDialog&) { return wxID_YES; };
    {
        cDialogScript dialogs({enter_text("cough"), close_old, ok});
        click_and_wait(page, "_BTN_save_note");
        ASSERT_EQ(dialogs.seen.size(), 3u);
        EXPECT_EQ(dialogs.seen[1].title, "Resolving two-running-episodes conflict");
        EXPECT_THAT(dialogs.seen[2].text, HasSubstr("The text stays in the editor."));
    }
    EXPECT_EQ(state(), "0/1/true") << "no note, no episode, the running one still open";
    // Every lock set for the save has to be taken back after a failure as well: the editor no
    // longer saving, the lines writable, the button enabled. Otherwise the text would be kept but
    // could not be saved again.
    EXPECT_EQ(nb->current_editor(), editor);
    EXPECT_FALSE(editor->saving());
    EXPECT_TRUE(editor->fields()[0]->IsEditable());
    EXPECT_TRUE(qzGuiTest::find(page, "_BTN_save_note")->IsEnabled());
    EXPECT_EQ(from_wx(editor->fields()[0]->GetValue()), "cough again");
    EXPECT_EQ(from_wx(editor->fields()[3]->GetValue()), "refused plan");
    EXPECT_EQ(from_wx(editor->summary_field()->GetValue()), "chronic");

    // The refusal gone, the same editor saves whole.
    dbo("DROP TRIGGER refuse_note ON clin.clin_narrative");
    {
        // Name and conflict are asked again, as nothing of the first attempt was stored. The third
        // answer is not needed now, since no refusal follows.
        cDialogScript dialogs({enter_text("cough"), close_old});
        click_and_wait(page, "_BTN_save_note");
    }
    const auto cough = episode_named("cough");
    ASSERT_NE(cough, 0);
    EXPECT_EQ(notes_of(cough, active_encounter()), (std::vector<std::string>{"s:cough again", "p:refused plan"}));
    // One text holds the three things to check: the new episode lies in the issue, it is open, and
    // it carries the summary typed into the editor of the issue.
    EXPECT_EQ(dbo("SELECT fk_health_issue || ':' || is_open || ':' || summary FROM clin.episode WHERE pk = $1",
                  {std::to_string(cough)}),
              std::to_string(issue) + ":true:chronic");
    // The earlier episode is closed only now, together with the store that succeeded.
    EXPECT_EQ(dbo("SELECT is_open::text FROM clin.episode WHERE pk = $1", {std::to_string(running)}), "false");
}

TEST_F(cNotesDb, SaveAllReportsAFailedEncounterCheckAndAFailedStore)
{
    const auto patient = add_person("Anna", "Weber");
    auto* page = open_page(patient);
    auto* type = qzGuiTest::find<qzEMRStructWidgets::cEncounterTypePhraseWheel>(page, "_PRW_encounter_type");
    auto* end = qzGuiTest::find<qzDateTimeInput::cFuzzyTimestampInput>(page, "_PRW_encounter_end");
    // Makes sure that the type was filled in to begin with. If it had been empty all along,
    // clearing it below would show nothing.
    ASSERT_FALSE(type->GetData().is_null());

    // Type and end missing: the last failing check is the one reported.
    type->SetText({});
    end->SetText({});
    statuses.clear();
    click_and_wait(page, "_BTN_save_all");
    qzGuiTest::pump_for(50);
    // The whole list is compared, so there is one message and no other: neither one about the
    // missing type nor one that claims success.
    EXPECT_EQ(statuses, (std::vector<std::string>{"Cannot save encounter: missing end time."}));

    // The encounter row changed elsewhere: the store fails and says so.
    page->_schedule_data_reget();
    // Reading the data again brings back the type and the end cleared above. Without that, the
    // next save would stop at the same checks and never reach the store.
    wait_filled(page);
    ASSERT_FALSE(type->GetData().is_null());
    dbo("UPDATE clin.encounter SET reason_for_encounter = 'from the desk' WHERE pk = $1",
        {std::to_string(active_encounter())});
    // ChangeValue sets the text without sending an event, so the save has to find the change by
    // reading the field and cannot rely on having been told of it.
    qzGuiTest::find<wxTextCtrl>(page, "_TCTRL_rfe")->ChangeValue("sore throat");
    statuses.clear();
    click_and_wait(page, "_BTN_save_all");
    qzGuiTest::pump_for(50);
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_THAT(statuses[0], HasSubstr("changed elsewhere"));
    EXPECT_EQ(from_wx(qzGuiTest::find<wxTextCtrl>(page, "_TCTRL_rfe")->GetValue()), "sore throat");
    EXPECT_EQ(dbo("SELECT reason_for_encounter FROM clin.encounter WHERE pk = $1", {std::to_string(active_encounter())}),
              "from the desk");
    // Told, the user saves again and his entry is stored.
    std::optional<bool> saved;
    // The answer comes through a callback. The optional tells a store that never answered from one
    // that answered with a failure, and it has to live until the wait below is over.
    page->save_encounter([&](bool ok, const std::string&) { saved = ok; });
    wait_saved(page);
    EXPECT_EQ(saved, true);
    EXPECT_EQ(dbo("SELECT reason_for_encounter FROM clin.encounter WHERE pk = $1", {std::to_string(active_encounter())}),
              "sore throat");
}

TEST_F(cNotesDb, PageListsProblemsAndOpensEditorsOfTheRecentEpisodes)
{
    const auto patient = add_person("Anna", "Weber");
    const auto old_enc = add_encounter(patient, "3 days");
    const auto issue = dbo("INSERT INTO clin.health_issue (fk_encounter, description) VALUES ($1, 'Diabetes') "
                           "RETURNING pk",
                           {std::to_string(old_enc)});
    // This episode is open and lies in the issue. The one added further down is closed and must
    // appear neither in the list nor among the tabs until it is asked for.
    const auto foot = add_episode(old_enc, "foot ulcer", true, issue);
    add_note(old_enc, foot, "ulcer 1 cm");
    const auto closed = add_episode(old_enc, "flu 2019", false);
    add_note(old_enc, closed, "fever");

    auto* page = open_page(patient);
    auto* list = page->problem_list();
    std::vector<std::string> problems;
    // Column 1 holds the problem, column 2 the issue it belongs to and column 0 when it was last
    // seen. The order of the rows is left open, so they are looked up by name later.
    for (long i = 0; i < list->GetItemCount(); ++i) problems.push_back(from_wx(list->GetItemText(i, 1)));
    EXPECT_THAT(problems, ::testing::UnorderedElementsAre("Diabetes", "foot ulcer"));
    for (long i = 0; i < list->GetItemCount(); ++i) {
        const std::string in_issue = from_wx(list->GetItemText(i, 2));
        // An issue shows an arrow in this column instead of its own name. An episode shows the
        // issue that contains it.
        EXPECT_EQ(in_issue, problems[i] == "Diabetes" ? "\u21b5" : "Diabetes") << problems[i];
        EXPECT_FALSE(from_wx(list->GetItemText(i, 0)).empty()) << problems[i];
    }
    EXPECT_EQ(box_label_beside(list), "2 active problems");

    // The open episode of the previous encounter has its editor.
    std::vector<std::string> tabs;
    for (std::size_t i = 0; i < page->editors()->GetPageCount(); ++i)
        tabs.push_back(from_wx(page->editors()->GetPageText(i)));
    // Diabetes is listed as a problem but gets no tab, as only episodes are opened by themselves.
    // The unnamed editor keeps the first place.
    EXPECT_THAT(tabs, ::testing::ElementsAre("new problem", "foot ulcer"));

    // A selected problem shows its latest notes.
    auto row_of = [&](const std::string& name) {
        // A name that is missing gives the number of rows, which is one past the last row and so
        // no valid one.
        return static_cast<long>(std::find(problems.begin(), problems.end(), name) - problems.begin());
    };
    auto* recent = qzGuiTest::find<wxTextCtrl>(page, "_TCTRL_recent_notes");
    // Setting the state makes the list report a selection as a click would. The notes are read
    // after that and not at once, so the text is waited for.
    list->SetItemState(row_of("foot ulcer"), wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
    EXPECT_TRUE(qzGuiTest::pump_until([&] { return recent->GetValue().Contains("ulcer 1 cm"); }))
        << from_wx(recent->GetValue());
    EXPECT_EQ(box_label_beside(recent), "Most recent notes on \u00bbfoot ulcer\u00ab");
    // A note stored elsewhere shows once the database says so.
    add_note(old_enc, foot, "dressing changed");
    // The note was written past the page, straight into the database. Only this signal tells the
    // page to read again, and the problem selected before has to stay the one shown.
    qzDispatcher::send(qzDispatcher::cRowsChanged{.name = "clin_narrative_mod_db", .tables = {"clin.clin_narrative"}});
    EXPECT_TRUE(qzGuiTest::pump_until([&] { return recent->GetValue().Contains("dressing changed"); }))
        << from_wx(recent->GetValue());

    // Activating a row opens its editor, or raises the one open already,
    // once the setting and the episode are read; the list is held meanwhile.
    auto activate = [&](long row) {
        activate_row(page, row);
        EXPECT_TRUE(page->activating());
        EXPECT_FALSE(list->IsEnabled());
        EXPECT_TRUE(qzGuiTest::pump_until([&] { return !page->activating(); }));
        EXPECT_TRUE(list->IsEnabled());
    };
    statuses.clear();
    activate(row_of("foot ulcer"));
    EXPECT_EQ(statuses, (std::vector<std::string>{"Raising existing editor."}));
    EXPECT_EQ(from_wx(page->editors()->GetPageText(page->editors()->GetSelection())), "foot ulcer");
    activate(row_of("Diabetes"));
    // The third tab is new: the unnamed one and "foot ulcer" were there before, and raising the
    // latter did not add any.
    EXPECT_EQ(page->editors()->GetPageCount(), 3u);
    EXPECT_EQ(from_wx(page->editors()->GetPageText(page->editors()->GetSelection())), "Diabetes");

    // Closed episodes on request.
    auto* closed_box = qzGuiTest::find<wxCheckBox>(page, "_CHBOX_show_closed_episodes");
    closed_box->SetValue(true);
    // Setting the value of a check box from code sends no event, so the one a click would send is
    // made by hand.
    wxCommandEvent tick(wxEVT_CHECKBOX, closed_box->GetId());
    tick.SetEventObject(closed_box);
    closed_box->HandleWindowEvent(tick);
    wait_filled(page);
    // The third row is "flu 2019". The heading changes its wording as well, since closed episodes
    // are not active problems.
    EXPECT_EQ(list->GetItemCount(), 3);
    EXPECT_EQ(box_label_beside(list), "3 (active+potential) problems");
}

TEST_F(cNotesDb, EachProblemShowsTheMonthOfItsLatestEncounterElseOfItsLastChange)
{
    const auto patient = add_person("Anna", "Weber");
    // Started in this order; the middle one last affirmed latest: the
    // latest started counts, not the latest affirmed.
    const auto jan = add_encounter(patient, "400 days");
    const auto mar = add_encounter(patient, "200 days");
    const auto may = add_encounter(patient, "60 days");
    // Affirmed 30 days ago, this encounter is now later in that respect than the one begun 60 days
    // ago. Choosing by last_affirmed would make Diabetes show its month, choosing by the start
    // gives that of the later one.
    dbo("UPDATE clin.encounter SET last_affirmed = now() - interval '30 days' WHERE pk = $1", {std::to_string(mar)});
    const auto issue = std::stoll(*dbo("INSERT INTO clin.health_issue (fk_encounter, description) "
                                       "VALUES ($1, 'Diabetes') RETURNING pk",
                                       {std::to_string(jan)}));
    const auto foot = add_episode(jan, "foot ulcer", true, std::to_string(issue));
    add_note(jan, foot, "ulcer 1 cm");
    add_note(may, foot, "healed");
    const auto eyes = add_episode(jan, "retinopathy", true, std::to_string(issue));
    add_note(mar, eyes, "laser");
    // With no encounter to go by, the date of the last change of the episode itself has to serve.
    const auto knee = add_episode(jan, "knee", true);  // nothing recorded under it
    // Another patient's later notes under the same kind of problem count not.
    const auto other = add_person("Ben", "Roth");
    const auto later = add_encounter(other, "1 day");
    add_note(later, add_episode(later, "foot ulcer", true), "other patient");

    // The expected month is read from the database and formatted as the page does it, so the test
    // holds on any day of the year. The read is marked as work off the GUI thread.
    auto month = [this](const std::string& sql, std::int64_t pk) {
        cNotTheGuiThread own_read;
        auto r = qzPG2::run_ro_queries({qzPG2::cQuery(sql, qzPG2::cArgs{{"pk", pk}})});
        return qzDateTime::pydt_strftime((*r.rows)[0][0].get<qzDateTime::cDateTime>(),
                                         {.format = "%m/%Y", .accuracy = qzDateTime::acc_days});
    };
    const std::string affirmed = "SELECT last_affirmed FROM clin.encounter WHERE pk = %(pk)s";
    // Diabetes has no notes of its own: it takes the latest encounter found under its two
    // episodes, and that is the one in which the foot was noted as healed.
    std::map<std::string, std::string> expected{
        {"foot ulcer", month(affirmed, may)},
        {"retinopathy", month(affirmed, mar)},
        {"Diabetes", month(affirmed, may)},
        {"knee", month("SELECT modified_when FROM clin.episode WHERE pk = %(pk)s", knee)},
    };
    // If the two encounters fell into the same month, a wrong choice would look like the right
    // one.
    ASSERT_NE(expected["retinopathy"], expected["foot ulcer"]);

    // What the page's worker reads.
    const auto reads = [&] {
        cNotTheGuiThread as_the_worker;
        return qzNarrativeWidgets::read_page(patient, may, {});
    }();
    std::map<std::string, std::string> shown;
    for (const auto& row : reads.rows) shown[row.problem.problem()] = row.last;
    EXPECT_EQ(shown, expected);
}

TEST_F(cNotesDb, NoteOnAHealthIssueGoesToANewEpisodeInsideTheIssue)
{
    const auto patient = add_person("Anna", "Weber");
    const auto old_enc = add_encounter(patient, "3 days");
    const auto issue = std::stoll(*dbo("INSERT INTO clin.health_issue (fk_encounter, description, summary) "
                                       "VALUES ($1, 'Hypertension', 'since 2019') RETURNING pk",
                                       {std::to_string(old_enc)}));
    auto* page = open_page(patient);
    auto* nb = page->editors();
    ASSERT_TRUE(add_issue_editor(nb, issue));
    auto* editor = nb->current_editor();
    EXPECT_EQ(from_wx(nb->GetPageText(nb->GetSelection())), "Hypertension");
    EXPECT_EQ(from_wx(editor->summary_field()->GetValue()), "since 2019");
    EXPECT_TRUE(editor->empty());  // the summary as it came is no change
    type_into(editor->fields()[1], "bp 150/95");

    // The issue itself cannot hold the note, so the user is asked for the name of a new episode
    // within it.
    cDialogScript dialogs({enter_text("bp review")});
    click_and_wait(page, "_BTN_save_note");
    const auto episode = episode_named("bp review");
    ASSERT_NE(episode, 0);
    EXPECT_EQ(dbo("SELECT fk_health_issue FROM clin.episode WHERE pk = $1", {std::to_string(episode)}),
              std::to_string(issue));
    // The user did not touch the summary, yet the new episode starts with the one of the issue and
    // not with an empty one.
    EXPECT_EQ(dbo("SELECT summary FROM clin.episode WHERE pk = $1", {std::to_string(episode)}), "since 2019");
    EXPECT_EQ(notes_of(episode, active_encounter()), (std::vector<std::string>{"o:bp 150/95"}));
}

TEST_F(cNotesDb, SaveUnderFilesTheNoteUnderThePickedEncounter)
{
    const auto patient = add_person("Anna", "Weber");
    const auto old_enc = add_encounter(patient, "3 days");
    const auto cough = add_episode(old_enc, "cough");
    auto* page = open_page(patient);
    auto* nb = page->editors();
    ASSERT_TRUE(add_episode_editor(nb, cough));
    auto* editor = nb->current_editor();
    type_into(editor->fields()[0], "forgot to note: dry cough");

    // The list cancelled: nothing changes.
    {
        // Cancelling the list of encounters ends the save before anything is written, so the same
        // editor is still there with its text.
        cDialogScript dialogs({cancel});
        click_and_wait(page, "_BTN_save_note_under");
    }
    EXPECT_EQ(nb->current_editor(), editor);
    EXPECT_EQ(count("SELECT count(*) FROM clin.clin_narrative"), 0);

    // The older encounter picked: the note carries it.
    qzGuiTest::cModalDriver driver({[&](wxDialog& d) {
        auto& dlg = dynamic_cast<qzListWidgets::cGenericListSelectorDlg&>(d);
        // The list is filled only after the dialog is up. Two rows are needed, the old encounter
        // and the active one, and choosing earlier might miss the one that is looked for.
        ASSERT_TRUE(qzGuiTest::pump_until([&] { return dlg.list().GetItemCount() >= 2; }));
        for (long i = 0; i < dlg.list().GetItemCount(); ++i) {
            // The encounter is found by its key and not by its row, so the order of the list does
            // not matter. A row without such data gives a null pointer and is passed over.
            const auto* enc = dlg.list().get_item_data<qzEMRStructItems::cEncounter>(i);
            if (enc != nullptr && enc->pk() == old_enc) dlg.set_selections({i});
        }
        dlg.EndModal(wxID_OK);
    }});
    click_and_wait(page, "_BTN_save_note_under");
    EXPECT_EQ(notes_of(cough, old_enc), (std::vector<std::string>{"s:forgot to note: dry cough"}));
    // The note must not be filed twice: the active encounter, where a plain save would have put
    // it, stays empty.
    EXPECT_TRUE(notes_of(cough, active_encounter()).empty());
    EXPECT_NE(nb->current_editor(), editor);
}

TEST_F(cNotesDb, PluginNeedsAPatientAndBuildsTheNotesPage)
{
    // Made by its name from the registry, as the client does it. A null pointer here means that
    // the plugin was not registered.
    auto plugin = qzPlugin::instantiate_plugin("gui", "qzSoapPlugin");
    ASSERT_NE(plugin, nullptr) << "qzSoapPlugin is not registered";
    EXPECT_EQ(plugin->class_name(), "qzSoapPlugin");
    EXPECT_EQ(plugin->name(), "Notes");
    EXPECT_EQ(plugin->MenuInfo(), (qzPlugin::cMenuInfo{"emr", "&Notes"}));
    statuses.clear();
    // Asked before any patient is active: the plugin refuses the focus and says why in the status
    // line. After the activation below, the same question is answered with yes.
    EXPECT_FALSE(plugin->can_receive_focus());
    EXPECT_EQ(statuses, (std::vector<std::string>{"Cannot switch to [Notes]: no patient selected"}));
    EXPECT_NE(dynamic_cast<cSoapPluginPnl*>(plugin->GetWidget(frame())), nullptr);

    const auto patient = add_person("Anna", "Weber");
    ASSERT_TRUE(qzGuiTest::activate_dated_and_wait(patient));
    EXPECT_TRUE(plugin->can_receive_focus());
}

// A patient change opens several editors and the user sees one: the others
// get their lines when they are shown, with what they would have shown at
// once, and one written in before it was shown counts as unsaved.
TEST_F(cNotesDb, EditorsOpenedTogetherGetTheirLinesWhenShown)
{
    const auto patient = add_person("Anna", "Weber");
    const auto old_enc = add_encounter(patient, "3 days");
    const auto knee = add_episode(old_enc, "knee pain", true);
    add_note(old_enc, knee, "swollen knee");
    dbo("UPDATE clin.episode SET summary = 'since the fall' WHERE pk = $1", {std::to_string(knee)});
    add_note(old_enc, add_episode(old_enc, "cough", true), "dry cough");
    add_note(old_enc, add_episode(old_enc, "back pain", true), "lumbar");

    auto* page = open_page(patient);
    auto* nb = page->editors();
    std::vector<std::string> tabs;
    std::vector<bool> built;
    for (std::size_t i = 0; i < nb->GetPageCount(); ++i) {
        tabs.push_back(from_wx(nb->GetPageText(i)));
        built.push_back(nb->editor(i)->built());
    }
    // The order of the tabs is fixed here because the steps below reach the editors by index: 1 is
    // the knee, 2 the cough.
    ASSERT_THAT(tabs, ::testing::ElementsAre("new problem", "knee pain", "cough", "back pain"));
    EXPECT_EQ(nb->GetSelection(), 3);
    // Built are the first editor, shown while it was the only one, and the last, which is the
    // selected one. The two between have been added but never shown.
    EXPECT_THAT(built, ::testing::ElementsAre(true, false, false, true));
    // An editor without its lines counts as having no unsaved text. Otherwise each change of
    // patient would be vetoed because of tabs that nobody has opened.
    EXPECT_EQ(nb->unsaved_editors(), 0u);

    // Shown by a click on its tab: the lines with the problem's summary.
    auto* knee_editor = nb->editor(1);
    nb->SetSelection(1);
    ASSERT_TRUE(knee_editor->built());
    // The summary was kept while the editor had no lines yet, and fills the field now that they
    // are made.
    EXPECT_EQ(from_wx(knee_editor->summary_field()->GetValue()), "since the fall");
    EXPECT_TRUE(knee_editor->empty());

    // Asked for its lines before it was shown, an editor makes them, and
    // what is written there is unsaved text.
    auto* cough_editor = nb->editor(2);
    // Must hold before the next step, which is about lines made on demand. If they were there
    // already, asking for them would show nothing.
    ASSERT_FALSE(cough_editor->built());
    // Asking for the fields creates them if need be, so code that writes into an editor in the
    // background does not have to show it first.
    cough_editor->fields()[0]->ChangeValue("written before shown");
    EXPECT_FALSE(cough_editor->empty());
    EXPECT_EQ(nb->unsaved_editors(), 1u);
}

TEST_F(cNotesDb, WithoutAutoOpenAPatientChangeLeavesOneEmptyEditor)
{
    {
        cNotTheGuiThread own_setting;
        // Stored for the active workplace and before the page is opened, since the page goes by
        // this value when it fills itself for the patient.
        ASSERT_TRUE(qzCfg::cCfgSQL().set("tarvospace.soap_editor.auto_open_latest_episodes", qzValue::cValue(0),
                                         {.workplace = qzSurgery::qzCurrentPractice().active_workplace()}));
    }
    const auto patient = add_person("Anna", "Weber");
    const auto old_enc = add_encounter(patient, "3 days");
    add_note(old_enc, add_episode(old_enc, "sprained ankle"), "swollen");
    auto* page = open_page(patient);
    // The problem is listed all the same. The setting only keeps its editor from being opened, it
    // does not hide the problem.
    ASSERT_EQ(page->problem_list()->GetItemCount(), 1);
    ASSERT_EQ(page->editors()->GetPageCount(), 1u);
    EXPECT_FALSE(page->editors()->current_editor()->problem());
}

TEST_F(cNotesDb, SameProblemRaisesItsEditorAndLongNamesAreCut)
{
    const auto patient = add_person("Anna", "Weber");
    const auto enc = add_encounter(patient, "2 days");
    // One name sits exactly at the limit of the tab label and the other one character above it, so
    // the two tabs show the whole and the cut form side by side.
    const auto n23 = add_episode(enc, std::string(23, 'e'));
    const auto n24 = add_episode(enc, std::string(23, 'f') + "g");
    auto* page = open_page(patient);
    auto* nb = page->editors();
    // Clears away what the page opened by itself, so the two editors added below have the indices
    // 0 and 1.
    nb->remove_all_editors();
    ASSERT_TRUE(add_episode_editor(nb, n23));
    ASSERT_TRUE(add_episode_editor(nb, n24));
    EXPECT_EQ(from_wx(nb->GetPageText(0)), std::string(23, 'e'));
    EXPECT_EQ(from_wx(nb->GetPageText(1)), std::string(21, 'f') + "\u2026");

    statuses.clear();
    // Raising counts as success, just like opening, so the result alone does not tell the two
    // apart. The number of tabs and the status line do.
    ASSERT_TRUE(add_episode_editor(nb, n23));
    EXPECT_EQ(nb->GetPageCount(), 2u);
    EXPECT_EQ(nb->GetSelection(), 0);
    EXPECT_EQ(statuses, (std::vector<std::string>{"Raising existing editor."}));
    ASSERT_TRUE(add_episode_editor(nb, n23, true));
    EXPECT_EQ(nb->GetPageCount(), 3u);

    // Discarding: an empty editor goes without a question, the last one is
    // replaced by an empty one.
    while (nb->GetPageCount() > 1) nb->close_current_editor();
    // With one editor left, closing it does not empty the notebook: the count stays 1 and the new
    // editor belongs to no problem.
    nb->close_current_editor();
    ASSERT_EQ(nb->GetPageCount(), 1u);
    EXPECT_FALSE(nb->current_editor()->problem());
}

// ---------------------------------------------------------------- keyword expansion

class cKeywords : public cNotesDb {
protected:
    void SetUp() override
    {
        cNotesDb::SetUp();
        if (IsSkipped()) return;
        // Two of the keywords overlap, as "abd" also begins "abdo", so a search by beginning and
        // one by the whole word give different results. "x" is there for the rule about a single
        // character.
        for (auto [kw, text] : std::vector<std::pair<std::string, std::string>>{
                 {"abd", "abdomen soft"}, {"abdo", "abdominal pain"}, {"bp", "blood pressure"}, {"x", "extra"}})
            dbo("INSERT INTO clin.keyword_expansion (keyword, expansion) VALUES ($1, $2)", {kw, text});
        cNotTheGuiThread own_rows;
        qzPG2::delete_text_expansion("");  // drops the process's keyword cache
        // The line stands directly in the frame, without the Notes page around it, so these tests
        // show the control alone. The frame owns it.
        line = new cSoapLineTextCtrl(frame());
        frame()->GetSizer()->Add(line, 0, wxEXPAND);
        frame()->Layout();
    }
    std::string text() const { return from_wx(line->GetValue()); }
    // The expansions are read on a worker.
    void expanded() { EXPECT_TRUE(qzGuiTest::pump_until([this] { return !line->expanding(); }, 8000)); }
    cSoapLineTextCtrl* line = nullptr;
};

TEST_F(cKeywords, KnownKeywordFollowedByASeparatorIsExpandedAndTheSeparatorKept)
{
    struct cCase {
        const char* typed;
        const char* result;
    };
    // The last two cases belong together: "x" is a keyword in both, but only in "note x " does the
    // control hold more than that one character when the separator comes.
    const std::vector<cCase> cases = {
        {"pain abd ", "pain abdomen soft "},
        {"abd, bp.", "abdomen soft, blood pressure."},
        {"abdx ", "abdx "},    // no keyword
        {"xabd ", "xabd "},    // the keyword must be the whole word
        {"x ", "x "},          // one character in the control: left alone
        {"note x ", "note extra "},
    };
    for (const auto& c : cases) {
        line->Clear();
        type_into(line, c.typed);
        expanded();
        EXPECT_EQ(text(), c.result) << c.typed;
    }
    // The caret sits behind the separator, where typing goes on, also when
    // it went on before the expansion came.
    line->Clear();
    type_into(line, "abd ");
    expanded();
    // Typed without setting the focus again, as that could move the caret. The text lands where
    // the expansion left it, behind the kept blank.
    qzGuiTest::type_text("ok");
    EXPECT_EQ(text(), "abdomen soft ok");
    line->Clear();
    type_into(line, "abd ok");
    expanded();
    // Here "ok" may have been typed before the expansion arrived. The exclamation mark has to land
    // behind it, so the caret moved along with the text that became longer in front of it.
    qzGuiTest::type_text("!");
    EXPECT_EQ(text(), "abdomen soft ok!");
}

// Another workstation holds the keywords: typing goes on, the window
// answering, and the keyword is expanded once they are let go.
TEST_F(cKeywords, AnExpansionWaitingOnALockLetsTypingGoOnAndComesAfterIt)
{
    qzGuiTest::cTicks ticks;
    // The time is given here: 3 s, twice the 1500 ms allowed as the largest gap. A GUI thread that
    // waited for the lock would therefore go beyond the limit.
    qzGuiTest::cHeldLock held(_scratch, "LOCK TABLE clin.keyword_expansion IN ACCESS EXCLUSIVE MODE",
                              std::chrono::seconds(3));
    type_into(line, "abd ");
    qzGuiTest::type_text("ok");
    EXPECT_TRUE(line->expanding());
    // Neither the letters typed nor the keyword are lost while the read waits. Text still
    // unexpanded also shows that the lock did hold up the read.
    EXPECT_EQ(text(), "abd ok") << "expanded before the lock went";
    EXPECT_TRUE(qzGuiTest::pump_until([&] { return !line->expanding(); }, 30000)) << "no expansion came";
    const bool was_released = held.released();
    ticks.stop();
    held.join();
    EXPECT_TRUE(was_released) << "the expansion did not wait for the lock: the test shows nothing";
    ASSERT_GE(ticks.count(), 2u);
    EXPECT_LT(ticks.largest_gap(), std::chrono::milliseconds(1500)) << "the GUI thread waited for the lock";
    // The expansion replaces the three letters of the keyword and nothing else: the blank and the
    // "ok" typed in the meantime stay behind it.
    EXPECT_EQ(text(), "abdomen soft ok");
}

TEST_F(cKeywords, ReplacementOnlyWhereTheKeywordStillIs)
{
    line->ChangeValue("see abd now");
    // The 4 is the position at which the keyword begins, right behind the four characters of "see
    // ". It is counted from the start of the text, not from the caret.
    line->replace_keyword_with_expansion("abd", 4, false);
    expanded();
    EXPECT_EQ(text(), "see abdomen soft now");
    // The text moved on since the keyword was found: nothing is replaced.
    line->ChangeValue("see abx now");
    line->replace_keyword_with_expansion("abd", 4, false);
    expanded();
    EXPECT_EQ(text(), "see abx now");
    // ... also when it moves on while the expansion is read.
    line->ChangeValue("see abd now");
    line->replace_keyword_with_expansion("abd", 4, false);
    // Changed after the call but before any turn of the loop, so the answer cannot have arrived.
    // The check for the keyword has to be made again when it does.
    line->ChangeValue("see abx now");
    expanded();
    EXPECT_EQ(text(), "see abx now");
    line->ChangeValue("abd");
    // At position 2 of "abd" only one character is left, less than the keyword is long. The text
    // there is not the keyword, so it stays as it is.
    line->replace_keyword_with_expansion("abd", 2, false);
    expanded();
    EXPECT_EQ(text(), "abd");
}

TEST_F(cKeywords, CtrlAltEnterOffersTheKeywordsBeginningWithTheFragment)
{
    std::vector<std::vector<std::string>> offered;
    // The keyword is captured by value, since the argument is gone when the dialog comes up. The
    // list of offers is captured by reference and outlives the scripts, so it can be checked after
    // them.
    auto pick = [&](const std::string& keyword) {
        return [&offered, keyword](wxDialog& d) {
            auto& dlg = dynamic_cast<qzListWidgets::cGenericListSelectorDlg&>(d);
            EXPECT_EQ(from_wx(dlg.GetTitle()), "Selecting text macro");
            auto rows = dlg.list().get_string_items();
            // The offer is kept before anything is selected, so it can be checked even if the
            // wanted keyword was not in it.
            offered.push_back(rows);
            for (std::size_t i = 0; i < rows.size(); ++i)
                if (rows[i] == keyword) dlg.set_selections({static_cast<long>(i)});
            return wxID_OK;
        };
    };
    {
        cDialogScript dialogs({pick("abdo")});
        // "ab" begins two keywords, so the control cannot decide by itself and has to ask.
        type_into(line, "pain ab");
        qzGuiTest::press_key(WXK_RETURN, wxMOD_CONTROL | wxMOD_ALT);
        // The result of the wait is not looked at: the check after it fails in the same case, and
        // shows the text that was there instead.
        qzGuiTest::pump_until([&] { return text().starts_with("pain abdominal pain"); });
        EXPECT_THAT(text(), ::testing::StartsWith("pain abdominal pain"));
    }
    ASSERT_EQ(offered.size(), 1u);
    EXPECT_THAT(offered[0], ::testing::UnorderedElementsAre("abd", "abdo"));

    // After a separator every keyword is offered.
    line->Clear();
    {
        cDialogScript dialogs({pick("bp")});
        type_into(line, "see ");
        qzGuiTest::press_key(WXK_RETURN, wxMOD_CONTROL | wxMOD_ALT);
        qzGuiTest::pump_until([&] { return text().starts_with("see blood pressure"); });
        EXPECT_THAT(text(), ::testing::StartsWith("see blood pressure"));
    }
    ASSERT_EQ(offered.size(), 2u);
    // Behind the blank the fragment is empty, and every keyword begins with an empty fragment, so
    // all four are offered.
    EXPECT_THAT(offered[1], ::testing::UnorderedElementsAre("abd", "abdo", "bp", "x"));

    // A fragment that begins one keyword only takes it without asking.
    line->Clear();
    type_into(line, "b");
    type_into(line, "p");  // two characters: the one-character rule does not hold
    // No dialog script is in place here, as "bp" is the only keyword that begins with this
    // fragment and nothing has to be asked.
    qzGuiTest::press_key(WXK_RETURN, wxMOD_CONTROL | wxMOD_ALT);
    qzGuiTest::pump_until([&] { return text().starts_with("blood pressure"); });
    EXPECT_THAT(text(), ::testing::StartsWith("blood pressure"));
}

}  // namespace
