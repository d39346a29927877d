// The tools over stored progress notes: moving notes between encounters
// (all of them, and a move that meets a note changed meanwhile), the
// author-only rule of the database behind "manage my notes", and the search
// across records with a pattern the server refuses.

#include "test_emr_support.hpp"

#include "qzCfg.hpp"
#include "qzClinNarrative.hpp"
#include "qzEMRStructItems.hpp"
#include "qzNarrativeWidgetsTools.hpp"
#include "qzPG2.hpp"
#include "qzPG2Runners.hpp"
#include "qzPersonPatient.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using qzEMRGuiTest::cEMRGuiFixture;
using qzEMRStructItems::cEncounter;
using qzEMRGuiTest::cDialogScript;
using qzNarrativeWidgets::cMoveNotesOptions;

class cNarrativeTools : public cEMRGuiFixture {
protected:
    void SetUp() override
    {
        cEMRGuiFixture::SetUp();
        if (IsSkipped()) return;
        patient = add_person("Nora", "Tooltest");
        enc1 = add_encounter(patient, "3 days");
        enc2 = add_encounter(patient, "2 days");
        target = add_encounter(patient, "1 day");
        episode = add_episode(enc1, "back pain");
        other_episode = add_episode(enc1, "flu");
        notes = {add_note(enc1, episode, "pain since Monday"), add_note(enc1, episode, "tender L4", "o"),
                 add_note(enc2, episode, "better")};
        other_note = add_note(enc2, other_episode, "fever 39");
    }
    std::string encounter_of(std::int64_t note) { return note_field(note, "fk_encounter"); }

    std::int64_t patient = 0, enc1 = 0, enc2 = 0, target = 0, episode = 0, other_episode = 0, other_note = 0;
    std::vector<std::int64_t> notes;
};

TEST_F(cNarrativeTools, MoveAllNotesOfAnEpisodeFromTwoEncounters)
{
    bool result = false;
    {
        cDialogScript script({
            // the encounters of the episode: both chosen
            qzEMRGuiTest::pick_rows_and_ok<cEncounter>(2, [](const cEncounter&) { return true; }),
            // the target, out of all encounters of the patient
            qzEMRGuiTest::pick_rows_and_ok<cEncounter>(3, [&](const cEncounter& e) { return e.pk() == target; }),
        });
        result = qzNarrativeWidgets::move_progress_notes_to_another_encounter(
            frame(), {.episodes = std::vector<std::int64_t>{episode}, .patient = patient, .move_all = true});
    }
    EXPECT_TRUE(result);
    for (auto note : notes) EXPECT_EQ(encounter_of(note), std::to_string(target)) << "note " << note;
    EXPECT_EQ(encounter_of(other_note), std::to_string(enc2)) << "a note of another episode moved";
}

TEST_F(cNarrativeTools, OnlyThePickedNotesMoveAndNoPickAsksForNoTarget)
{
    using qzClinNarrative::cNarrative;
    {
        // nothing picked: no target list follows
        cDialogScript script({qzEMRGuiTest::pick_rows_and_ok<cNarrative>(2, [](const cNarrative&) { return false; })});
        EXPECT_TRUE(qzNarrativeWidgets::move_progress_notes_to_another_encounter(
            frame(), {.encounters = std::vector<std::int64_t>{enc1},
                      .episodes = std::vector<std::int64_t>{episode},
                      .patient = patient}));
    }
    {
        cDialogScript script({
            qzEMRGuiTest::pick_rows_and_ok<cNarrative>(2, [&](const cNarrative& n) { return n.pk() == notes[1]; }),
            qzEMRGuiTest::pick_rows_and_ok<cEncounter>(3, [&](const cEncounter& e) { return e.pk() == target; }),
        });
        EXPECT_TRUE(qzNarrativeWidgets::move_progress_notes_to_another_encounter(
            frame(), {.encounters = std::vector<std::int64_t>{enc1},
                      .episodes = std::vector<std::int64_t>{episode},
                      .patient = patient}));
    }
    EXPECT_EQ(encounter_of(notes[0]), std::to_string(enc1));
    EXPECT_EQ(encounter_of(notes[1]), std::to_string(target));
    EXPECT_EQ(encounter_of(notes[2]), std::to_string(enc2));
}

TEST_F(cNarrativeTools, ANoteChangedMeanwhileStaysAndIsNamed)
{
    // Through the dialogs: the note is changed elsewhere while the user
    // picks the target encounter.
    std::string shown, title;
    bool result = true;
    {
        cDialogScript script({
            qzEMRGuiTest::pick_rows_and_ok<cEncounter>(
                3, [&](const cEncounter& e) { return e.pk() == target; },
                [&] {
                    dbo("UPDATE clin.clin_narrative SET narrative = 'tender L4/L5' WHERE pk = $1",
                        {std::to_string(notes[1])});
                }),
            qzEMRGuiTest::read_message(shown, &title),
        });
        result = qzNarrativeWidgets::move_progress_notes_to_another_encounter(
            frame(), {.encounters = std::vector<std::int64_t>{enc1, enc2},
                      .episodes = std::vector<std::int64_t>{episode},
                      .patient = patient,
                      .move_all = true});
    }
    EXPECT_FALSE(result) << "a move with a failed store is not done";
    EXPECT_EQ(encounter_of(notes[0]), std::to_string(target));
    EXPECT_EQ(encounter_of(notes[2]), std::to_string(target));
    EXPECT_EQ(encounter_of(notes[1]), std::to_string(enc1)) << "the changed note moved";
    EXPECT_EQ(note_field(notes[1], "narrative"), "tender L4/L5") << "the other edit was lost";
    EXPECT_NE(shown.find("#" + std::to_string(notes[1])), std::string::npos) << shown;
    EXPECT_NE(shown.find("1 of 3"), std::string::npos) << shown;
    EXPECT_EQ(std::count_if(statustexts.begin(), statustexts.end(),
                            [](const std::string& s) { return s.find("Moved") != std::string::npos; }),
              0)
        << "reported as moved";

    // Without dialogs: the report, and the failed object as it was.
    auto loaded = qzClinNarrative::get_narrative({.encounters = std::vector<std::int64_t>{target}});
    ASSERT_EQ(loaded.size(), 2u);
    dbo("UPDATE clin.clin_narrative SET narrative = narrative || '.' WHERE pk = $1", {std::to_string(notes[2])});
    auto report = qzNarrativeWidgets::move_notes_to_encounter(loaded, enc2);
    ASSERT_EQ(report.failed.size(), 1u);
    EXPECT_EQ(report.failed[0].pk_narrative, notes[2]);
    EXPECT_EQ(report.stored, std::vector<std::int64_t>{notes[0]});
    const auto& kept = *std::find_if(loaded.begin(), loaded.end(), [&](auto& n) { return n.pk() == notes[2]; });
    EXPECT_EQ(kept.pk_encounter(), target) << "the object claims a move that failed";
}

// The database lets only a note's author change its text, category or time
// or delete it; others may still file it elsewhere. The test account is a
// practice account; the owner writes the other author's note.
TEST_F(cNarrativeTools, AnotherAuthorsNoteCannotBeChangedOrDeletedAsThisUser)
{
    auto own_note = qzClinNarrative::create_clin_narrative("my own note", "p", episode, enc1);
    ASSERT_TRUE(own_note);
    const std::int64_t mine = own_note->pk();
    const std::string theirs = std::to_string(notes[0]);
    struct cCase {
        const char* name;
        std::string sql;
        bool refused;
    };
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
        auto conn = qzPG2::get_connection({.readonly = false, .pooled = false});
        try {
            qzPG2::run_rw_queries({qzPG2::cQuery(c.sql)}, {.link_obj = conn});
            conn->commit();
            EXPECT_FALSE(c.refused) << "the server let it through";
        } catch (const qzPG2::cError& e) {
            EXPECT_TRUE(c.refused) << e.what();
            EXPECT_EQ(e.sqlstate(), "42501") << e.what();
        }
    }
    EXPECT_EQ(note_field(notes[0], "narrative"), "pain since Monday");
    EXPECT_EQ(note_field(notes[0], "soap_cat"), "s");
    EXPECT_EQ(note_field(notes[0], "fk_encounter"), std::to_string(enc2)) << "the move went astray";
    EXPECT_EQ(note_field(notes[0], "modified_by"), qzTestDb::params().dbo_user) << "the move took the note over";

    // The client's own paths report the refusal and keep the note.
    auto note = qzClinNarrative::cNarrative::load_existing(notes[0]);
    auto edited = qzNarrativeWidgets::update_note_text(note, "rewritten by me");
    EXPECT_FALSE(edited.ok());
    EXPECT_EQ(note.narrative(), "pain since Monday");
    EXPECT_FALSE(qzNarrativeWidgets::delete_note(note).ok());
    EXPECT_EQ(note_field(notes[0], "narrative"), "pain since Monday");
    // The owner is not held to it (merges, corrections).
    dbo("UPDATE clin.clin_narrative SET narrative = 'corrected' WHERE pk = $1", {theirs});
    EXPECT_EQ(note_field(notes[0], "narrative"), "corrected");

    // The list of one's own notes holds only them.
    add_staff(me(), "tt");
    auto own = qzNarrativeWidgets::notes_by_provider(patient, "tt", std::nullopt, std::nullopt);
    ASSERT_EQ(own.size(), 1u);
    EXPECT_EQ(own[0].pk(), mine);
}

TEST_F(cNarrativeTools, SearchAcrossRecordsReportsAnInvalidPatternAsSuch)
{
    struct cCase {
        const char* term;
        const char* expected_in_message;
    };
    const std::vector<cCase> cases = {
        {"(unclosed", "is not a valid pattern"},
        {"fev(er", "is not a valid pattern"},
        {"zz-no-such-text", "Nothing found for search term:\n \"zz-no-such-text\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.term);
        std::string shown;
        cDialogScript script({qzEMRGuiTest::enter_text(c.term), qzEMRGuiTest::read_message(shown)});
        qzNarrativeWidgets::search_narrative_across_emrs(frame());
        EXPECT_TRUE(qzGuiTest::pump_until([&] { return !shown.empty(); }, 8000)) << "no answer";
        EXPECT_NE(shown.find(c.expected_in_message), std::string::npos) << shown;
    }
    // A hit: the pattern goes to the server as it was typed (a quote
    // included), case-insensitively.
    add_note(enc2, other_episode, "it's FEVER again");
    std::vector<std::string> rows;
    {
        cDialogScript script({qzEMRGuiTest::enter_text("it's fev"), {.later = [&](wxDialog& d) {
                                   if (auto* dlg = dynamic_cast<qzListWidgets::cGenericListSelectorDlg*>(&d))
                                       rows = dlg->list().get_string_items();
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
        cDialogScript script({qzEMRGuiTest::enter_text("it's fev"),
                              qzEMRGuiTest::pick_rows_and_ok<std::int64_t>(1, [](std::int64_t) { return true; })});
        qzNarrativeWidgets::search_narrative_across_emrs(frame());
        EXPECT_TRUE(qzGuiTest::pump_until(
            [&] { return qzPerson::qzCurrentPatient().pk_identity() == std::optional<std::int64_t>(patient); }, 8000));
    }
    qzPerson::qzCurrentPatient(qzPerson::unset_patient);
}

TEST_F(cNarrativeTools, SearchResultOfOneRecordNamesEncounterEpisodeAndIssue)
{
    auto found = qzPG2::run_ro_queries({qzPG2::cQuery(
        "SELECT 1 AS pk_patient, 2 AS pk_encounter, 3 AS pk_episode, NULL::integer AS pk_health_issue, "
        "'s' AS soap_cat, 'pain\nleft' AS narrative, now() AS clin_when, 'clin.clin_narrative' AS src_table, "
        "4 AS src_pk, 'back pain' AS episode, 'clin.clin_narrative' AS health_issue, now() AS encounter_started, "
        "now() AS encounter_ended, 'phone' AS encounter_type")});
    const std::vector<qzClinNarrative::cNarrativeHit> hits(found.rows->begin(), found.rows->end());
    const std::string txt = qzNarrativeWidgets::format_emr_search_result("pain", hits);
    EXPECT_EQ(txt.rfind("Search term was: \"pain\"\n\nSearch results:\n\n", 0), 0u) << txt;
    EXPECT_NE(txt.find(" Episode: back pain\n"), std::string::npos) << txt;
    EXPECT_NE(txt.find(" Health issue: clin.clin_narrative\n\n\n"), std::string::npos) << txt;
    EXPECT_NE(txt.find("phone\n"), std::string::npos) << txt;
}

}  // namespace

namespace {

TEST_F(cNarrativeTools, TheSearchTimeoutIsAStoredSetting)
{
    const std::string workplace = "zz test workplace";
    EXPECT_EQ(qzNarrativeWidgets::search_timeout(workplace), std::chrono::seconds(5));
    ASSERT_TRUE(qzCfg::cCfgSQL().set("narrative.search_timeout", qzValue::cValue(std::int64_t{2}),
                                     {.workplace = workplace}));
    EXPECT_EQ(qzNarrativeWidgets::search_timeout(workplace), std::chrono::seconds(2));
}

TEST_F(cNarrativeTools, SearchInOneRecordShowsItsHitsOrThePatternError)
{
    add_person("Other", "Patient");
    struct cCase {
        const char* term;
        const char* expected_in_message;
    };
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
            started = qzNarrativeWidgets::search_narrative_in_emr(frame(), patient);
            EXPECT_TRUE(qzGuiTest::pump_until([&] { return !shown.empty(); }, 8000)) << "no answer";
        }
        EXPECT_TRUE(started);
        EXPECT_NE(shown.find(c.expected_in_message), std::string::npos) << shown;
    }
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
    qzPerson::qzCurrentPatient(qzPerson::cPatient::load_shared(patient));
    auto back_pain = [&](const cEpisode& e) { return e.pk() == episode; };
    std::vector<cNarrative> picked;
    {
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
        picked = qzNarrativeWidgets::select_narrative_from_episodes(frame());
    }
    qzPerson::qzCurrentPatient(qzPerson::unset_patient);
    ASSERT_EQ(picked.size(), 1u);
    EXPECT_EQ(picked[0].pk(), notes[0]);
}

}  // namespace
