// The tools over stored progress notes: moving notes between encounters
// (all of them, and a move that meets a note changed meanwhile), the
// author-only rule of the database behind "manage my notes", and the search
// across records with a pattern the server refuses.

#include "qzLockWaitTestSupport.hpp"
#include "test_emr_support.hpp"

#include "qzCfg.hpp"
#include "qzClinNarrative.hpp"
#include "qzEMRStructItems.hpp"
#include "qzNarrativeWidgetsTools.hpp"
#include "qzPG2.hpp"
#include "qzPG2Runners.hpp"
#include "qzPersonPatient.hpp"
#include "qzTasks.hpp"
#include "qzTestGuiThread.hpp"

#include <wx/button.h>
#include <wx/textctrl.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using qzEMRGuiTest::cEMRGuiFixture;
using qzEMRStructItems::cEncounter;
using qzEMRGuiTest::cDialogScript;
using qzNarrativeWidgets::cMoveNotesOptions;
using qzTestGuiThread::cNotTheGuiThread;

// `work` run on a worker as the client runs it, its value back on the GUI
// thread (the test waits for it by pumping the event loop).
template <class Work>
auto on_worker(Work work)
{
    using R = std::invoke_result_t<Work&>;
    // Stays empty until the success callback runs, so "no answer yet" differs from every value the
    // work could return, and R needs no default constructor.
    std::optional<R> value;
    std::exception_ptr error;
    // The work moves to the worker, while both callbacks write to locals of this function by
    // reference. That works because the function stays here pumping events while it waits for one
    // of them.
    qzTasks::submit(std::move(work), [&](R r) { value.emplace(std::move(r)); },
                    [&](std::exception_ptr e) { error = e; });
    // Either callback ends the wait. EXPECT rather than ASSERT, because the fatal form returns
    // without a value and so does not compile in a function that has one to return.
    EXPECT_TRUE(qzGuiTest::pump_until([&] { return value.has_value() || error; }, 15000)) << "no answer";
    // An exception thrown on the worker is thrown again here, so the caller sees it as if it had
    // called the work directly.
    if (error) std::rethrow_exception(error);
    // Reached after a timeout: the EXPECT above has recorded the failure but goes on, and without
    // this throw the empty optional would be dereferenced below.
    if (!value) throw std::runtime_error("no answer from the worker");
    return std::move(*value);
}

// The record the tests share: one patient with three encounters and two episodes. The episode
// "back pain" has two notes in enc1 and one in enc2, "flu" has one note in enc2, and target starts
// without notes. The row counts the scripted pick lists expect (2 or 3) follow from this layout,
// so a further encounter, episode or note here changes them.
class cNarrativeTools : public cEMRGuiFixture {
protected:
    // Builds the record anew for each test, after the base fixture has set up what add_person and
    // the other helpers work with.
    void SetUp() override
    {
        cEMRGuiFixture::SetUp();
        // A skip in the base SetUp leaves only that function, so without this check the rows below
        // would be added although the test is not going to run.
        if (IsSkipped()) return;
        patient = add_person("Nora", "Tooltest");
        enc1 = add_encounter(patient, "3 days");
        enc2 = add_encounter(patient, "2 days");
        target = add_encounter(patient, "1 day");
        // Both episodes are opened in enc1, yet notes of either are filed in enc2 as well: a
        // note's encounter need not be the one its episode began in.
        episode = add_episode(enc1, "back pain");
        other_episode = add_episode(enc1, "flu");
        // The tests rely on this order: notes[0] and notes[1] are in enc1, notes[2] is in enc2.
        // The second has the category "o"; the others take the helper's default.
        notes = {add_note(enc1, episode, "pain since Monday"), add_note(enc1, episode, "tender L4", "o"),
                 add_note(enc2, episode, "better")};
        // The control note: it shares enc2 with notes[2] but belongs to the other episode, so a
        // move that chose by encounter alone would take it along.
        other_note = add_note(enc2, other_episode, "fever 39");
    }
    // The field comes back as text, hence the std::to_string around the keys it is compared with.
    std::string encounter_of(std::int64_t note) { return note_field(note, "fk_encounter"); }

    std::int64_t patient = 0, enc1 = 0, enc2 = 0, target = 0, episode = 0, other_episode = 0, other_note = 0;
    std::vector<std::int64_t> notes;
};

// With an episode but no encounters given, the tool first asks which encounters to take notes
// from. move_all then skips the list of notes, so the target list comes second.
TEST_F(cNarrativeTools, MoveAllNotesOfAnEpisodeFromTwoEncounters)
{
    // Set by the done callback. Being optional, it tells a move that ended with false from one
    // that has not ended.
    std::optional<bool> result;
    {
        cDialogScript script({
            // the encounters of the episode: both chosen
            qzEMRGuiTest::pick_rows_and_ok<cEncounter>(2, [](const cEncounter&) { return true; }),
            // the target, out of all encounters of the patient
            qzEMRGuiTest::pick_rows_and_ok<cEncounter>(3, [&](const cEncounter& e) { return e.pk() == target; }),
        });
        // The return value says that the move was started; how it ended comes later through done.
        EXPECT_TRUE(qzNarrativeWidgets::move_progress_notes_to_another_encounter(
            frame(), {.episodes = std::vector<std::int64_t>{episode},
                      .patient = patient,
                      .move_all = true,
                      .done = [&](bool moved) { result = moved; }}));
        // Pumped inside the block so that the script is still there for whatever dialog the move
        // opens before it ends.
        ASSERT_TRUE(qzGuiTest::pump_until([&] { return result.has_value(); }, 15000)) << "the move never ended";
    }
    EXPECT_TRUE(*result);
    // By the time done has been called, the mark of a running move must be gone, or the next move
    // would be refused.
    EXPECT_FALSE(qzNarrativeWidgets::moving_progress_notes());
    for (auto note : notes) EXPECT_EQ(encounter_of(note), std::to_string(target)) << "note " << note;
    EXPECT_EQ(encounter_of(other_note), std::to_string(enc2)) << "a note of another episode moved";
}

TEST_F(cNarrativeTools, OnlyThePickedNotesMoveAndNoPickAsksForNoTarget)
{
    using qzClinNarrative::cNarrative;
    std::optional<bool> result;
    // Encounter and episode are both given and move_all is left out, so the first dialog is the
    // list of notes. It has two rows, notes[0] and notes[1]; notes[2] is of the same episode but
    // lies in enc2.
    const cMoveNotesOptions of_enc1{.encounters = std::vector<std::int64_t>{enc1},
                                    .episodes = std::vector<std::int64_t>{episode},
                                    .patient = patient,
                                    .done = [&](bool moved) { result = moved; }};
    {
        // nothing picked: no target list follows
        cDialogScript script({qzEMRGuiTest::pick_rows_and_ok<cNarrative>(2, [](const cNarrative&) { return false; })});
        EXPECT_TRUE(qzNarrativeWidgets::move_progress_notes_to_another_encounter(frame(), of_enc1));
        // Checked without pumping: with nothing picked, done is called before the function
        // returns. It gets true, which here means that nothing failed, not that a note moved.
        EXPECT_EQ(result, std::optional<bool>(true));
    }
    // Without the reset the wait below would end at once on the value left by the first run.
    result.reset();
    {
        cDialogScript script({
            qzEMRGuiTest::pick_rows_and_ok<cNarrative>(2, [&](const cNarrative& n) { return n.pk() == notes[1]; }),
            qzEMRGuiTest::pick_rows_and_ok<cEncounter>(3, [&](const cEncounter& e) { return e.pk() == target; }),
        });
        EXPECT_TRUE(qzNarrativeWidgets::move_progress_notes_to_another_encounter(frame(), of_enc1));
        ASSERT_TRUE(qzGuiTest::pump_until([&] { return result.has_value(); }, 15000)) << "the move never ended";
        EXPECT_TRUE(*result);
    }
    // Of the three notes of the episode just the marked one has moved: notes[0] was listed but not
    // marked, and notes[2] was outside the encounters asked for.
    EXPECT_EQ(encounter_of(notes[0]), std::to_string(enc1));
    EXPECT_EQ(encounter_of(notes[1]), std::to_string(target));
    EXPECT_EQ(encounter_of(notes[2]), std::to_string(enc2));
}

TEST_F(cNarrativeTools, ANoteChangedMeanwhileStaysAndIsNamed)
{
    // Through the dialogs: the note is changed elsewhere while the user
    // picks the target encounter.
    std::string shown, title;
    std::optional<bool> result;
    {
        // Encounters, episodes and move_all are all given, so the first dialog is already the
        // target list. The notes to move are chosen by then, and the update run from this step
        // makes the stored notes[1] newer than the one the move works on.
        cDialogScript script({
            qzEMRGuiTest::pick_rows_and_ok<cEncounter>(
                3, [&](const cEncounter& e) { return e.pk() == target; },
                [&] {
                    dbo("UPDATE clin.clin_narrative SET narrative = 'tender L4/L5' WHERE pk = $1",
                        {std::to_string(notes[1])});
                }),
            qzEMRGuiTest::read_message(shown, &title),
        });
        EXPECT_TRUE(qzNarrativeWidgets::move_progress_notes_to_another_encounter(
            frame(), {.encounters = std::vector<std::int64_t>{enc1, enc2},
                      .episodes = std::vector<std::int64_t>{episode},
                      .patient = patient,
                      .move_all = true,
                      .done = [&](bool moved) { result = moved; }}));
        ASSERT_TRUE(qzGuiTest::pump_until([&] { return result.has_value(); }, 15000)) << "the move never ended";
    }
    // The outcome is false as soon as one note fails, although the other two are stored.
    EXPECT_FALSE(*result) << "a move with a failed store is not done";
    // Each note is stored on its own: the conflict on notes[1] does not undo the moves of notes[0]
    // and notes[2].
    EXPECT_EQ(encounter_of(notes[0]), std::to_string(target));
    EXPECT_EQ(encounter_of(notes[2]), std::to_string(target));
    EXPECT_EQ(encounter_of(notes[1]), std::to_string(enc1)) << "the changed note moved";
    EXPECT_EQ(note_field(notes[1], "narrative"), "tender L4/L5") << "the other edit was lost";
    // The message has to name the note by its key and give the share that failed, here one of
    // three.
    EXPECT_NE(shown.find("#" + std::to_string(notes[1])), std::string::npos) << shown;
    EXPECT_NE(shown.find("1 of 3"), std::string::npos) << shown;
    EXPECT_EQ(std::count_if(statustexts.begin(), statustexts.end(),
                            [](const std::string& s) { return s.find("Moved") != std::string::npos; }),
              0)
        << "reported as moved";

    // Without dialogs: the report, and the failed object as it was.
    auto loaded = [&] {
        // A statement on the GUI thread is refused, so this guard marks the read as the test's
        // own. The lambda called on the spot ends the guard with the read, and the code after it
        // is again held to the rule.
        cNotTheGuiThread own_read;
        return qzClinNarrative::get_narrative({.encounters = std::vector<std::int64_t>{target}});
    }();
    // The first part of the test left notes[0] and notes[2] in target; notes[1] stayed in enc1.
    ASSERT_EQ(loaded.size(), 2u);
    // Changed after loading, so the object for notes[2] is out of date while the one for notes[0]
    // is still current.
    dbo("UPDATE clin.clin_narrative SET narrative = narrative || '.' WHERE pk = $1", {std::to_string(notes[2])});
    // The worker gets copies, and the move alters the objects it is given. They are therefore
    // returned beside the report; otherwise the state after the failure would be lost with the
    // lambda.
    auto [report, after] = on_worker([loaded, to = enc2]() mutable {
        auto r = qzNarrativeWidgets::move_notes_to_encounter(loaded, to);
        return std::make_pair(r, loaded);
    });
    loaded = after;
    ASSERT_EQ(report.failed.size(), 1u);
    EXPECT_EQ(report.failed[0].pk_narrative, notes[2]);
    EXPECT_EQ(report.stored, std::vector<std::int64_t>{notes[0]});
    const auto& kept = *std::find_if(loaded.begin(), loaded.end(), [&](auto& n) { return n.pk() == notes[2]; });
    // The move to enc2 failed, so the object must again hold the encounter that is stored, target.
    // If it kept enc2, a caller would show the note where it is not.
    EXPECT_EQ(kept.pk_encounter(), target) << "the object claims a move that failed";
}

// Another workstation holds the notes while the move stores them: the
// window goes on answering, a second move is refused meanwhile, and the
// move ends once the lock is let go.
TEST_F(cNarrativeTools, AMoveWaitingOnALockKeepsTheWindowTickingAndRefusesASecondOne)
{
    std::optional<bool> result;
    // A pointer, because the lock is taken only in the middle of the script, while the target list
    // is open.
    std::unique_ptr<qzGuiTest::cHeldLock> held;
    // Counts ticks of the GUI thread and keeps the largest gap between two of them, which shows
    // whether the thread was ever blocked.
    qzGuiTest::cTicks ticks;
    {
        cDialogScript script({qzEMRGuiTest::pick_rows_and_ok<cEncounter>(
            3, [&](const cEncounter& e) { return e.pk() == target; },
            [&] {
                // EXCLUSIVE mode in PostgreSQL still lets plain SELECTs through but blocks UPDATE.
                // Reads thus go on, and what waits for the three seconds is the store.
                held = std::make_unique<qzGuiTest::cHeldLock>(
                    _scratch, "LOCK TABLE clin.clin_narrative IN EXCLUSIVE MODE", std::chrono::seconds(3));
            })});
        ASSERT_TRUE(qzNarrativeWidgets::move_progress_notes_to_another_encounter(
            frame(), {.encounters = std::vector<std::int64_t>{enc1, enc2},
                      .episodes = std::vector<std::int64_t>{episode},
                      .patient = patient,
                      .move_all = true,
                      .done = [&](bool moved) { result = moved; }}));
        // Waits until the lock is held and the move is on its way; a second call made earlier
        // would not meet a running move.
        ASSERT_TRUE(qzGuiTest::pump_until([&] { return held != nullptr && qzNarrativeWidgets::moving_progress_notes(); },
                                          15000));
        // The refusal has to come before any dialog: the script has no step left to answer one.
        EXPECT_FALSE(qzNarrativeWidgets::move_progress_notes_to_another_encounter(frame(), {.patient = patient}))
            << "a second move started while one was on its way";
        ASSERT_TRUE(qzGuiTest::pump_until([&] { return result.has_value(); }, 30000)) << "the move never ended";
    }
    // Read before join, which waits for the lock to end: after it the answer would be true in any
    // case and would prove nothing about the store.
    const bool was_released = held->released();
    ticks.stop();
    held->join();
    EXPECT_TRUE(was_released) << "the store did not wait for the lock: the test shows nothing";
    // A gap needs two ticks; with fewer, the largest gap would say nothing.
    ASSERT_GE(ticks.count(), 2u);
    // The lock lasts 3000 ms, so a GUI thread that waited for it would show a gap of about that
    // length. 1500 ms lies well below that and still allows for a slow machine.
    EXPECT_LT(ticks.largest_gap(), std::chrono::milliseconds(1500)) << "the GUI thread waited for the lock";
    EXPECT_TRUE(*result);
    for (auto note : notes) EXPECT_EQ(encounter_of(note), std::to_string(target)) << "note " << note;
    EXPECT_EQ(statustexts.back(), "Moved 3 progress notes to the encounter.");
}

// Editing one's own note: Save holds the dialog while another workstation
// holds the notes, the window answering; the text is stored once the lock
// goes and the dialog ends. A refused text (another author's note) is shown
// and leaves the dialog open with the text typed.
TEST_F(cNarrativeTools, EditingANoteHoldsTheDialogUntilTheStoreAnswers)
{
    // Created through the client's own function and so under the test account, which makes that
    // account its author.
    const auto mine = [&] {
        cNotTheGuiThread own_row;
        return *qzClinNarrative::create_clin_narrative("my own note", "p", episode, enc1);
    }();
    // Written by the database owner in SetUp, so for the test account this is another author's
    // note.
    const auto theirs = [&] {
        cNotTheGuiThread own_read;
        return qzClinNarrative::cNarrative::load_existing(notes[0]);
    }();
    // Types the text and presses Save. ProcessEvent runs the button's handler before it returns,
    // so the caller can check the dialog's state at once, with the store already begun.
    auto press_save = [](qzNarrativeWidgets::cNoteTextEditDlg& dlg, const std::string& text) {
        dlg.text_ctrl()->SetValue(qzGuiHelpers::to_wx(text));
        wxCommandEvent press(wxEVT_BUTTON, dlg.save_button()->GetId());
        press.SetEventObject(dlg.save_button());
        dlg.save_button()->GetEventHandler()->ProcessEvent(press);
    };

    // one's own note, behind a lock
    std::unique_ptr<qzGuiTest::cHeldLock> held;
    bool held_while_locked = false, close_vetoed = false;
    qzGuiTest::cTicks ticks;
    int answer = 0;
    {
        qzNarrativeWidgets::cNoteTextEditDlg dlg(frame(), mine);
        // Runs while the dialog is modal. The lock is taken before Save is pressed, so that the
        // store is sure to meet it.
        cDialogScript script({{.later = [&](wxDialog&) {
            held = std::make_unique<qzGuiTest::cHeldLock>(_scratch, "LOCK TABLE clin.clin_narrative IN EXCLUSIVE MODE",
                                                          std::chrono::seconds(3));
            press_save(dlg, "my own note, edited");
            // The state straight after the press: a store is running, and neither the button nor
            // the text can be used, so the text cannot drift from what is being stored.
            held_while_locked = dlg.storing() && !dlg.save_button()->IsEnabled() && !dlg.text_ctrl()->IsEnabled();
            // Close returns false when the close event is vetoed. IsModal confirms that the dialog
            // really stayed open.
            close_vetoed = !dlg.Close() && dlg.IsModal();
        }}});
        // No step ends this dialog: ShowModal returns because the finished store closes it with
        // wxID_SAVE.
        answer = dlg.ShowModal();
        EXPECT_EQ(dlg.note().narrative(), "my own note, edited");
    }
    // Taken before join for the same reason as in the move test: it shows that the store ended
    // after the lock did.
    const bool was_released = held->released();
    ticks.stop();
    held->join();
    EXPECT_EQ(answer, wxID_SAVE);
    EXPECT_TRUE(held_while_locked) << "the dialog was not held while its store ran";
    EXPECT_TRUE(close_vetoed) << "the dialog closed while its store ran";
    EXPECT_TRUE(was_released) << "the store did not wait for the lock: the test shows nothing";
    ASSERT_GE(ticks.count(), 2u);
    EXPECT_LT(ticks.largest_gap(), std::chrono::milliseconds(1500)) << "the GUI thread waited for the lock";
    EXPECT_EQ(note_field(mine.pk(), "narrative"), "my own note, edited");
    EXPECT_EQ(statustexts.back(), "Progress note saved.");

    // another author's note: refused, said, the dialog stays with the text
    std::string shown;
    bool open_after_refusal = false;
    {
        qzNarrativeWidgets::cNoteTextEditDlg dlg(frame(), theirs);
        cDialogScript script({{.later =
                                   [&](wxDialog&) {
                                       press_save(dlg, "rewritten by me");
                                       // The refusal arrives through the event loop, so it is
                                       // pumped from within this step. The second step of the
                                       // script reads the message that tells of it.
                                       EXPECT_TRUE(qzGuiTest::pump_until([&] { return !dlg.storing(); }, 15000));
                                       open_after_refusal = dlg.IsModal() && dlg.save_button()->IsEnabled() &&
                                                            dlg.text_ctrl()->GetValue() == "rewritten by me";
                                       // A refused store leaves the dialog open, so the step has
                                       // to end it, or ShowModal would not return.
                                       dlg.EndModal(wxID_CANCEL);
                                   }},
                              qzEMRGuiTest::read_message(shown)});
        EXPECT_EQ(dlg.ShowModal(), wxID_CANCEL);
    }
    EXPECT_TRUE(open_after_refusal) << "a refused store closed the dialog or lost the text";
    EXPECT_NE(shown.find("was not changed"), std::string::npos) << shown;
    // The text typed was kept in the dialog but did not reach the database.
    EXPECT_EQ(note_field(notes[0], "narrative"), "pain since Monday");
}

// The database lets only a note's author change its text, category or time
// or delete it; others may still file it elsewhere. The test account is a
// practice account; the owner writes the other author's note.
TEST_F(cNarrativeTools, AnotherAuthorsNoteCannotBeChangedOrDeletedAsThisUser)
{
    auto own_note = [&] {
        cNotTheGuiThread own_row;
        return qzClinNarrative::create_clin_narrative("my own note", "p", episode, enc1);
    }();
    ASSERT_TRUE(own_note);
    const std::int64_t mine = own_note->pk();
    const std::string theirs = std::to_string(notes[0]);
    // One statement and whether the server must refuse it for the test account.
    struct cCase {
        const char* name;
        std::string sql;
        bool refused;
    };
    // The cases run in order against the same rows, each success being committed. The text change
    // after the moves comes late on purpose: it checks that filing another author's note
    // elsewhere, which is allowed, does not give the right to rewrite it.
    const std::vector<cCase> cases = {
        {"text of theirs", "UPDATE clin.clin_narrative SET narrative = 'rewritten' WHERE pk = " + theirs, true},
        {"category of theirs", "UPDATE clin.clin_narrative SET soap_cat = 'a' WHERE pk = " + theirs, true},
        {"time of theirs", "UPDATE clin.clin_narrative SET clin_when = now() - '1 year'::interval WHERE pk = " + theirs,
         true},
        {"through the root table", "UPDATE clin.clin_root_item SET fk_episode = fk_episode WHERE pk_item = "
                                       "(SELECT pk_item FROM clin.clin_narrative WHERE pk = " + theirs + ")",
         false},
        {"delete theirs", "DELETE FROM clin.clin_narrative WHERE pk = " + theirs, true},
        {"move theirs",
         "UPDATE clin.clin_narrative SET fk_encounter = " + std::to_string(enc2) + " WHERE pk = " + theirs,
         false},
        {"text of theirs after the moves", "UPDATE clin.clin_narrative SET narrative = 'mine now' WHERE pk = " + theirs,
         true},
        {"text of mine", "UPDATE clin.clin_narrative SET narrative = 'my own note, edited' WHERE pk = " +
                             std::to_string(mine),
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cNotTheGuiThread own_statements;
        // Each case has a connection of its own. After an error PostgreSQL refuses further
        // statements in that transaction, so a shared connection would let one refusal spoil the
        // cases after it.
        auto conn = qzPG2::get_connection({.readonly = false, .pooled = false});
        try {
            // link_obj keeps the statement on this connection, so the commit below is the one that
            // makes it last.
            qzPG2::run_rw_queries({qzPG2::cQuery(c.sql)}, {.link_obj = conn});
            conn->commit();
            // Reached when neither the statement nor the commit threw, so the case must be one
            // that is allowed.
            EXPECT_FALSE(c.refused) << "the server let it through";
        } catch (const qzPG2::cError& e) {
            EXPECT_TRUE(c.refused) << e.what();
            // PostgreSQL's code for insufficient privilege. Checking it keeps a syntax error or a
            // missing table from passing as the refusal meant here.
            EXPECT_EQ(e.sqlstate(), "42501") << e.what();
        }
    }
    EXPECT_EQ(note_field(notes[0], "narrative"), "pain since Monday");
    EXPECT_EQ(note_field(notes[0], "soap_cat"), "s");
    // The one committed change to this note is its move from enc1 to enc2; text and category are
    // as SetUp wrote them.
    EXPECT_EQ(note_field(notes[0], "fk_encounter"), std::to_string(enc2)) << "the move went astray";
    // The owner is still recorded as the one who wrote the note. If the move had put the test
    // account there, that account could then have changed the text.
    EXPECT_EQ(note_field(notes[0], "modified_by"), qzTestDb::params().dbo_user) << "the move took the note over";

    // The client's own paths report the refusal and keep the note.
    const auto note = [&] {
        // Loaded after the cases above, which moved the row. An object from before would be out of
        // date, and the failure below could then be a conflict instead of the author rule.
        cNotTheGuiThread own_read;
        return qzClinNarrative::cNarrative::load_existing(notes[0]);
    }();
    // The note is altered in the worker's copy, so the copy comes back with the result to show
    // what the object holds after the refusal.
    auto [edited, kept] = on_worker([n = note]() mutable {
        auto r = qzNarrativeWidgets::update_note_text(n, "rewritten by me");
        return std::make_pair(r, n);
    });
    EXPECT_FALSE(edited.ok());
    // After the refusal the object again holds the stored text, not the one that was tried.
    EXPECT_EQ(kept.narrative(), "pain since Monday");
    EXPECT_FALSE(on_worker([note] { return qzNarrativeWidgets::delete_note(note); }).ok());
    EXPECT_EQ(note_field(notes[0], "narrative"), "pain since Monday");
    // The owner is not held to it (merges, corrections).
    dbo("UPDATE clin.clin_narrative SET narrative = 'corrected' WHERE pk = $1", {theirs});
    EXPECT_EQ(note_field(notes[0], "narrative"), "corrected");

    // The list of one's own notes holds only them.
    add_staff(me(), "tt");
    // The account was given the short name "tt" just above, and the list is asked for by that
    // name.
    auto own = on_worker(
        [pk = patient] { return qzNarrativeWidgets::notes_by_provider(pk, "tt", std::nullopt, std::nullopt); });
    // The patient has five notes by now, four from SetUp by the owner and one by the test account;
    // just that one may be listed.
    ASSERT_EQ(own.size(), 1u);
    EXPECT_EQ(own[0].pk(), mine);
}

TEST_F(cNarrativeTools, SearchAcrossRecordsReportsAnInvalidPatternAsSuch)
{
    struct cCase {
        const char* term;
        const char* expected_in_message;
    };
    // The first two terms are broken patterns, which must be told apart from a sound pattern
    // without a hit, the third case.
    const std::vector<cCase> cases = {
        {"(unclosed", "is not a valid pattern"},
        {"fev(er", "is not a valid pattern"},
        {"zz-no-such-text", "Nothing found for search term:\n \"zz-no-such-text\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.term);
        std::string shown;
        // The first step enters the term, the second reads the message with the outcome. Both stay
        // in place while the loop below pumps, since the answer comes after the search call has
        // returned.
        cDialogScript script({qzEMRGuiTest::enter_text(c.term), qzEMRGuiTest::read_message(shown)});
        qzNarrativeWidgets::search_narrative_across_emrs(frame());
        // Eight seconds is more than the default search timeout of five, so a search that runs
        // into its timeout can still report it here.
        EXPECT_TRUE(qzGuiTest::pump_until([&] { return !shown.empty(); }, 8000)) << "no answer";
        EXPECT_NE(shown.find(c.expected_in_message), std::string::npos) << shown;
    }
    // A hit: the pattern goes to the server as it was typed (a quote
    // included), case-insensitively.
    add_note(enc2, other_episode, "it's FEVER again");
    std::vector<std::string> rows;
    {
        cDialogScript script({qzEMRGuiTest::enter_text("it's fev"), {.later = [&](wxDialog& d) {
                                   // If a message box came instead of the list, the cast gives
                                   // null, rows stays empty and the wait below fails; the dialog
                                   // is ended either way.
                                   if (auto* dlg = dynamic_cast<qzListWidgets::cGenericListSelectorDlg*>(&d))
                                       rows = dlg->list().get_string_items();
                                   // Cancelled, so this run only looks at the rows and activates
                                   // no patient.
                                   d.EndModal(wxID_CANCEL);
                               }}});
        qzNarrativeWidgets::search_narrative_across_emrs(frame());
        EXPECT_TRUE(qzGuiTest::pump_until([&] { return !rows.empty(); }, 8000));
    }
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_NE(rows[0].find("Tooltest"), std::string::npos) << rows[0];

    // A chosen hit becomes the active patient, through the GUI queue.
    dbo("UPDATE dem.identity SET dob = '1970-01-01' WHERE pk = $1", {std::to_string(patient)});
    {
        // The rows of this list carry the patient's key as their data, hence the picker for
        // std::int64_t.
        cDialogScript script({qzEMRGuiTest::enter_text("it's fev"),
                              qzEMRGuiTest::pick_rows_and_ok<std::int64_t>(1, [](std::int64_t) { return true; })});
        qzNarrativeWidgets::search_narrative_across_emrs(frame());
        // The search call returns before the patient is active, so the test waits for the current
        // patient to become the one picked.
        EXPECT_TRUE(qzGuiTest::pump_until(
            [&] { return qzPerson::qzCurrentPatient().pk_identity() == std::optional<std::int64_t>(patient); }, 8000));
    }
    // The current patient is shared state that outlives the objects used to reach it; left set, it
    // would change later tests that expect none.
    qzPerson::qzCurrentPatient(qzPerson::unset_patient);
}

TEST_F(cNarrativeTools, SearchResultOfOneRecordNamesEncounterEpisodeAndIssue)
{
    // Covers the whole test, which reads directly and opens no window.
    cNotTheGuiThread own_rows;
    // A hit made of literals, so the expected text depends on no stored rows. The column names are
    // the ones cNarrativeHit reads, and the health issue has a name but a NULL key.
    auto found = qzPG2::run_ro_queries({qzPG2::cQuery(
        "SELECT 1 AS pk_patient, 2 AS pk_encounter, 3 AS pk_episode, NULL::integer AS pk_health_issue, "
        "'s' AS soap_cat, 'pain\nleft' AS narrative, now() AS clin_when, 'clin.clin_narrative' AS src_table, "
        "4 AS src_pk, 'back pain' AS episode, 'clin.clin_narrative' AS health_issue, now() AS encounter_started, "
        "now() AS encounter_ended, 'phone' AS encounter_type")});
    const std::vector<qzClinNarrative::cNarrativeHit> hits(found.rows->begin(), found.rows->end());
    const std::string txt = qzNarrativeWidgets::format_emr_search_result("pain", hits);
    // rfind with position 0 can match only at the start, so 0 means that the text begins with this
    // heading.
    EXPECT_EQ(txt.rfind("Search term was: \"pain\"\n\nSearch results:\n\n", 0), 0u) << txt;
    EXPECT_NE(txt.find(" Episode: back pain\n"), std::string::npos) << txt;
    // The issue's name is printed as the row gives it, even though its key is NULL.
    EXPECT_NE(txt.find(" Health issue: clin.clin_narrative\n\n\n"), std::string::npos) << txt;
    EXPECT_NE(txt.find("phone\n"), std::string::npos) << txt;
}

}  // namespace

namespace {

TEST_F(cNarrativeTools, TheSearchTimeoutIsAStoredSetting)
{
    // Read on a worker, as the searches do.
    const std::string workplace = "zz test workplace";
    // Each call reads the setting afresh, so the two checks below compare the state before and
    // after it is stored.
    const auto timeout = [&] { return on_worker([workplace] { return qzNarrativeWidgets::search_timeout(workplace); }); };
    // Nothing is stored yet for this workplace, so this is the default.
    EXPECT_EQ(timeout(), std::chrono::seconds(5));
    {
        cNotTheGuiThread own_setting;
        // Stored as a plain integer and read back as seconds: 2 becomes std::chrono::seconds(2).
        ASSERT_TRUE(qzCfg::cCfgSQL().set("narrative.search_timeout", qzValue::cValue(std::int64_t{2}),
                                         {.workplace = workplace}));
    }
    EXPECT_EQ(timeout(), std::chrono::seconds(2));
}

TEST_F(cNarrativeTools, SearchInOneRecordShowsItsHitsOrThePatternError)
{
    add_person("Other", "Patient");
    struct cCase {
        const char* term;
        const char* expected_in_message;
    };
    // A broken pattern, a hit and a miss: within one record all three outcomes are shown as a
    // message, so the same script serves each.
    const std::vector<cCase> cases = {
        {"tender L[", "is not a valid pattern"},
        {"tender", " Episode: back pain\n"},
        // case-sensitive within one record
        {"TENDER", "Nothing found for search term:\n \"TENDER\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.term);
        std::string shown;
        bool started = false;
        {
            cDialogScript script({qzEMRGuiTest::enter_text(c.term), qzEMRGuiTest::read_message(shown)});
            // True means that the search was started. Its outcome is waited for below, with the
            // script still in scope.
            started = qzNarrativeWidgets::search_narrative_in_emr(frame(), patient);
            EXPECT_TRUE(qzGuiTest::pump_until([&] { return !shown.empty(); }, 8000)) << "no answer";
        }
        EXPECT_TRUE(started);
        EXPECT_NE(shown.find(c.expected_in_message), std::string::npos) << shown;
    }
    // No patient is passed and none is active, so the call returns false and says why in the
    // status bar, without a dialog. This relies on earlier tests having unset the current patient.
    EXPECT_FALSE(qzNarrativeWidgets::search_narrative_in_emr(frame()));
    EXPECT_EQ(statustexts.back(), "Cannot search EMR. No active patient.");
}

}  // namespace

namespace {

TEST_F(cNarrativeTools, ThePickerKeepsNotesPickedInAnEarlierRound)
{
    using qzClinNarrative::cNarrative;
    using qzEMRStructWidgets::cIssueLike;
    using qzEMRStructItems::cEpisode;
    // The picker takes no patient and works on the active one, so the record has to be active
    // first.
    EXPECT_TRUE(qzGuiTest::activate_dated_and_wait(patient));
    auto back_pain = [&](const cEpisode& e) { return e.pk() == episode; };
    std::vector<cNarrative> picked;
    {
        // The lists are nested: an issue leads to its episodes, episodes to their notes, and OK on
        // the notes leads back to the episodes. Two rounds are played, then each Cancel goes up
        // one level.
        cDialogScript script({
            // the pseudo issue: episodes outside any issue
            qzEMRGuiTest::pick_rows_and_ok<cIssueLike>(
                1, [](const cIssueLike& i) { return !qzEMRStructWidgets::issue_key(i); }),
            qzEMRGuiTest::pick_rows_and_ok<cEpisode>(2, back_pain),
            qzEMRGuiTest::pick_rows_and_ok<cNarrative>(3, [&](const cNarrative& n) { return n.pk() == notes[0]; }),
            qzEMRGuiTest::pick_rows_and_ok<cEpisode>(2, back_pain),
            // the note unmarked in the second round
            qzEMRGuiTest::pick_rows_and_ok<cNarrative>(3, [](const cNarrative&) { return false; }),
            qzEMRGuiTest::answer(wxID_CANCEL),  // episodes: back to the issues
            qzEMRGuiTest::answer(wxID_CANCEL),  // issues: done
        });
        // Returns after the list of issues is cancelled, with the notes gathered over both rounds.
        picked = qzNarrativeWidgets::select_narrative_from_episodes(frame());
    }
    // Unset before the ASSERT below, which would leave the test early and the patient active.
    qzPerson::qzCurrentPatient(qzPerson::unset_patient);
    // The second round ended with OK and nothing marked, yet notes[0] is still there: a round adds
    // to what was picked and takes nothing away.
    ASSERT_EQ(picked.size(), 1u);
    EXPECT_EQ(picked[0].pk(), notes[0]);
}

// The notes of the picked episodes are read while their list shows: with
// another workstation holding the notes' table for seconds, the list stays
// empty and without OK until the answer, and the window goes on ticking.
TEST_F(cNarrativeTools, ThePickersNotesWaitingOnALockKeepTheWindowTickingWithTheListHeldUntilTheAnswer)
{
    using qzClinNarrative::cNarrative;
    using qzEMRStructWidgets::cIssueLike;
    using qzEMRStructItems::cEpisode;
    EXPECT_TRUE(qzGuiTest::activate_dated_and_wait(patient));
    // Empty until the script takes the lock, which lets the end of the test see whether that step
    // was reached.
    std::optional<qzGuiTest::cHeldLock> lock;
    qzGuiTest::cTicks ticks;
    // Ticking from before the first list: a wait anywhere after has a tick before it.
    ASSERT_TRUE(qzGuiTest::pump_until([&] { return ticks.count() > 0; }));
    bool held = false, answered = false, released_by_then = false;
    std::vector<cNarrative> picked;
    {
        cDialogScript script({
            qzEMRGuiTest::pick_rows_and_ok<cIssueLike>(
                1, [](const cIssueLike& i) { return !qzEMRStructWidgets::issue_key(i); }),
            qzEMRGuiTest::pick_rows_and_ok<cEpisode>(2, [&](const cEpisode& e) { return e.pk() == episode; },
                                                     [&] {
                                                         // before the episodes' OK: the notes' read meets it
                                                         lock.emplace(_scratch, "LOCK TABLE clin.clin_narrative IN "
                                                                                "ACCESS EXCLUSIVE MODE");
                                                     }),
            {.later =
                 [&](wxDialog& dialog) {
                     // The cast to a reference throws if another kind of dialog shows up, instead
                     // of going on with a wrong one.
                     auto& dlg = dynamic_cast<qzListWidgets::cGenericListSelectorDlg&>(dialog);
                     auto* ok = qzGuiTest::find(&dialog, "_BTN_ok");
                     // Long enough for an answer that met no lock to fill the list; the checks
                     // that follow would then fail.
                     qzGuiTest::pump_for(300);
                     // All three must hold at once: the lock is still in force, no row is shown
                     // and OK is off. ACCESS EXCLUSIVE is needed for this, since in PostgreSQL it
                     // is the mode that blocks plain reads too.
                     held = !lock->released() && dlg.list().GetItemCount() == 0 && !ok->IsEnabled();
                     answered = qzGuiTest::pump_until([&] { return dlg.list().GetItemCount() == 3; }, 30000);
                     // Taken as soon as the three rows are there: if the lock were still held, the
                     // read would not have waited for it.
                     released_by_then = lock->released();
                     // Looks for the row by the note's key, so the test does not depend on the
                     // order of the list.
                     for (long i = 0; i < dlg.list().GetItemCount(); ++i)
                         if (const auto* n = dlg.list().get_item_data<cNarrative>(i); n && n->pk() == notes[1])
                             dlg.set_selections({i});
                     EXPECT_TRUE(ok->IsEnabled()) << "OK once a note is marked";
                     dialog.EndModal(wxID_OK);
                 }},
            qzEMRGuiTest::answer(wxID_CANCEL),  // episodes: back to the issues
            qzEMRGuiTest::answer(wxID_CANCEL),  // issues: done
        });
        picked = qzNarrativeWidgets::select_narrative_from_episodes(frame());
    }
    ticks.stop();
    // Fatal, because join below needs a lock: if the script did not get as far as taking it, the
    // optional is empty.
    ASSERT_TRUE(lock);
    lock->join();
    // Done before the remaining checks, some of which end the test when they fail.
    qzPerson::qzCurrentPatient(qzPerson::unset_patient);
    EXPECT_TRUE(held) << "the notes' list was not held empty, without OK, while the read waited";
    ASSERT_TRUE(answered) << "the notes never came";
    EXPECT_TRUE(released_by_then) << "the read did not wait for the lock: the test shows nothing";
    ASSERT_GE(ticks.count(), 2u);
    EXPECT_LT(ticks.largest_gap(), std::chrono::milliseconds(1500)) << "the GUI thread waited for the lock";
    ASSERT_EQ(picked.size(), 1u);
    EXPECT_EQ(picked[0].pk(), notes[1]);
}

}  // namespace
