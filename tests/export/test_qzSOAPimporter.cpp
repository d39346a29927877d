// The import of a progress-note editor's bundle into the active patient's
// record: all entries or none, refusal of malformed entries and of a
// bundle for another patient, no second copy on re-import nor beside
// another workstation's import of the same note (each told as already
// stored), a duplicate check by the index, the active encounter as
// default, and the signal after every import that stored.

#include "test_qzEMRSupport.hpp"

#include "qzClinicalRecord.hpp"
#include "qzDispatcher.hpp"
#include "qzPersonPatient.hpp"
#include "qzSOAPimporter.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

namespace {

using namespace qzSOAPimporter;

// Hands bundles to the importer and checks three things: the result's counts, the rows in the
// notes table, and how often the update signal arrived. SetUp() creates a patient with one
// encounter and one episode, makes that patient the active one and starts counting signals;
// entry() builds entries that are valid for this context, and tests then spoil single fields. The
// active patient lives outside the fixture, so TearDown() has to clear it again.
class SoapImport : public qzEMRTest::cEMRFixture {
protected:
    void SetUp() override
    {
        // The base comes first, as the helpers below need its database.
        qzEMRTest::cEMRFixture::SetUp();
        _patient = add_person("Anna", "Weber");
        _encounter = add_encounter(_patient, "1 day");
        _episode = add_episode(_encounter, "cough");
        ASSERT_TRUE(qzPerson::set_active_patient(qzPerson::cPatient::load_shared(_patient)));
        // Connected last, so signals sent while the patient is set up are not counted.
        _signals = qzDispatcher::cConnection([this](const qzDispatcher::cKwargs&) { ++_updates; },
                                             {.signal = "clin_item_updated"});
    }
    void TearDown() override
    {
        // The handler holds a pointer to this fixture, so the connection goes first, before the
        // patient is cleared and the base is taken down.
        _signals = {};
        qzPerson::set_active_patient(qzPerson::unset_patient);
        qzEMRTest::cEMRFixture::TearDown();
    }
    // An empty optional means the fixture's own episode or encounter. A test that wants the field
    // missing has to reset it in the finished entry.
    cSoapEntry entry(const std::string& cat, const std::string& text, std::optional<std::int64_t> episode = {},
                     std::optional<std::int64_t> encounter = {})
    {
        return {.soap = cat,
                .text = text,
                .clin_context = cClinContext{.episode_id = episode.value_or(_episode),
                                             .encounter_id = encounter.value_or(_encounter)}};
    }
    // Counts the notes of all patients, so one stored under the wrong patient shows up too.
    std::int64_t notes() { return count("SELECT count(*) FROM clin.clin_narrative"); }

    std::int64_t _patient = 0, _encounter = 0, _episode = 0;
    int _updates = 0;
    qzDispatcher::cConnection _signals;
};

TEST_F(SoapImport, StoresEveryEntryAndSignalsOnce)
{
    // Text is trimmed before it is stored. The entry of blanks is no error, yet it counts neither
    // as stored nor as already stored.
    auto result = cSOAPImporter().import_soap({entry("s", "  coughing  "), entry("o", "lungs clear"),
                                               entry("p", "   ")});
    ASSERT_TRUE(result.ok()) << result.message();
    EXPECT_EQ(result.value().stored, 2u);
    EXPECT_EQ(result.value().already_stored, 0u);
    EXPECT_EQ(dbo_column("SELECT soap_cat || ':' || narrative FROM clin.clin_narrative WHERE fk_encounter = $1 "
                         "ORDER BY pk",
                         {std::to_string(_encounter)}),
              (std::vector<std::string>{"s:coughing", "o:lungs clear"}));
    // One signal for the bundle, not one for each note.
    EXPECT_EQ(_updates, 1);

    // Again: each note is there once already.
    auto again = cSOAPImporter().import_soap({entry("s", "Coughing"), entry("o", "lungs clear")});
    ASSERT_TRUE(again.ok()) << again.message();
    EXPECT_EQ(again.value().stored, 0u);
    // "Coughing" meets the stored "coughing": case makes no difference to whether a note is the
    // same.
    EXPECT_EQ(again.value().already_stored, 2u);
    EXPECT_EQ(notes(), 2);
    // The signal follows a successful import even when it added nothing.
    EXPECT_EQ(_updates, 2);
}

TEST_F(SoapImport, ANoteAnotherWorkstationStoresAtTheSameMomentIsReportedAsAlreadyStored)
{
    // The other workstation has stored the first note, not yet committed:
    // the import meets it, waits, and once it is committed cannot see it
    // in its own snapshot. It runs again and finds it.
    auto other = _scratch.connect({.read_write = true});
    // The transaction stays open until the COMMIT below, which keeps the note invisible to other
    // sessions but in the way of an equal one.
    qzTestDb::exec(other.get(), "BEGIN");
    qzTestDb::exec(other.get(), "INSERT INTO clin.clin_narrative (fk_encounter, fk_episode, narrative, soap_cat) "
                                "VALUES ($1, $2, 'Coughing', 's')",
                   {std::to_string(_encounter), std::to_string(_episode)});
    // The import blocks, so it needs a thread of its own. A deferred launch would start it only at
    // get(), after the loop had waited for nothing.
    auto pending = std::async(std::launch::async, [this] {
        return cSOAPImporter().import_soap({entry("s", "coughing"), entry("o", "lungs clear")});
    });
    // The account's own sessions show what they wait for; the scratch
    // database holds only this test's.
    auto watcher = _scratch.connect();
    bool waits = false;
    // Gives up after 2400 rounds of 25 ms, about a minute.
    for (int i = 0; i < 2400 && !waits; ++i) {
        waits = qzTestDb::query_value(watcher.get(),
                                      "SELECT count(*) FROM pg_catalog.pg_stat_activity "
                                      "WHERE datname = current_database() AND wait_event_type = 'Lock'") != "0";
        if (!waits) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    // Must not be an ASSERT: returning here would destroy the future, which waits for the import,
    // while the import waits for the transaction that is still open.
    EXPECT_TRUE(waits) << "the import waits for the other's note";
    qzTestDb::exec(other.get(), "COMMIT");

    auto result = pending.get();
    ASSERT_TRUE(result.ok()) << result.message();
    EXPECT_EQ(result.value().stored, 1u);
    EXPECT_EQ(result.value().already_stored, 1u);
    // The other workstation's spelling stays; the import does not overwrite it. Descending order
    // puts s before o.
    EXPECT_EQ(dbo_column("SELECT soap_cat || ':' || narrative FROM clin.clin_narrative ORDER BY soap_cat DESC"),
              (std::vector<std::string>{"s:Coughing", "o:lungs clear"}));
    // The repeated run does not signal a second time.
    EXPECT_EQ(_updates, 1);
}

TEST_F(SoapImport, TheDuplicateCheckIsAnsweredByTheIndexOfTheNoteUniqueness)
{
    // A long record under one encounter and episode: the check must not
    // read and lower-case every note of it for each entry.
    dbo("INSERT INTO clin.clin_narrative (fk_encounter, fk_episode, narrative, soap_cat) "
        "SELECT $1, $2, 'note ' || i || ' ' || repeat(md5(i::text), 40), 's' FROM generate_series(1, 300) i",
        {std::to_string(_encounter), std::to_string(_episode)});
    // Gives the planner statistics of the 300 new rows to choose its plan by.
    dbo("ANALYZE clin.clin_narrative");
    // The blank after 7 keeps notes 70 to 79 out of the pattern. Upper case makes sure the match
    // depends on ignoring case.
    const auto seventh = *dbo("SELECT upper(narrative) FROM clin.clin_narrative WHERE narrative LIKE 'note 7 %'");
    // Only builds the statement and its arguments; the plan is asked for exactly what the
    // importer's own helper produces.
    const auto store = store_note_unless_stored(_encounter, _episode, "s", seventh);
    // A plain EXPLAIN plans the statement without running it, so the read-only call will do and
    // nothing is stored.
    auto plan = qzPG2::run_ro_queries({qzPG2::cQuery("EXPLAIN " + store.cmd, *store.args)});
    std::string text;
    for (const auto& row : *plan.rows) text += row[0].as_text() + "\n";
    EXPECT_NE(text.find("using idx_narrative_unique_note on"), std::string::npos) << text;
    // Folding the case of the notes must not appear in the plan as a condition of its own.
    EXPECT_EQ(text.find("lower("), std::string::npos) << text;

    // It is still the same note, in any case.
    auto result = cSOAPImporter().import_soap({entry("s", seventh)});
    ASSERT_TRUE(result.ok()) << result.message();
    EXPECT_EQ(result.value().already_stored, 1u);
    EXPECT_EQ(notes(), 300);
}

TEST_F(SoapImport, EntryWithoutEncounterGoesUnderTheActiveOne)
{
    const auto active = qzPerson::qzCurrentPatient().patient()->get_emr()->active_encounter().pk();
    // Were the two the same, the count below could not tell which encounter the note went to.
    ASSERT_NE(active, _encounter);
    cSoapEntry e = entry("a", "bronchitis");
    // entry() has filled in the fixture's encounter, so it is taken out again here.
    e.clin_context->encounter_id.reset();
    ASSERT_TRUE(cSOAPImporter().import_soap({e}).ok());
    EXPECT_EQ(count("SELECT count(*) FROM clin.clin_narrative WHERE fk_encounter = $1", {{std::to_string(active)}}), 1);
}

TEST_F(SoapImport, MalformedEntryRefusesTheWholeBundle)
{
    cSoapEntry no_cat = entry("s", "x");
    no_cat.soap.reset();
    cSoapEntry no_text = entry("s", "x");
    no_text.text.reset();
    cSoapEntry no_context = entry("s", "x");
    no_context.clin_context.reset();
    cSoapEntry no_episode = entry("s", "x");
    no_episode.clin_context->episode_id.reset();
    // The message has to name the cause. Categories are matched exactly, so "S" is refused
    // although note texts are compared without regard to case.
    const struct {
        const char* what;
        cSoapEntry middle;
        const char* says;
    } cases[] = {
        {"no category", no_cat, "key [soap] is missing"},
        {"no text", no_text, "key [text] is missing"},
        {"no context", no_context, "key [clin_context] is missing"},
        {"no episode", no_episode, "no episode given"},
        {"unknown category", entry("x", "x"), "invalid SOAP category [x]"},
        {"administrative", entry("", "x"), "invalid SOAP category []"},
        {"capital letter", entry("S", "x"), "invalid SOAP category [S]"},
    };
    for (const auto& c : cases) {
        // The bad entry stands between two good ones, so a partial import would leave "first"
        // behind. Entries are numbered from 1, hence "2 of 3".
        auto result = cSOAPImporter().import_soap({entry("s", "first"), c.middle, entry("p", "third")});
        EXPECT_FALSE(result.ok()) << c.what;
        EXPECT_NE(result.message().find("SOAP entry 2 of 3"), std::string::npos) << c.what << ": " << result.message();
        EXPECT_NE(result.message().find(c.says), std::string::npos) << c.what << ": " << result.message();
    }
    // Checked once after all the bundles, since none of them may have stored or signalled.
    EXPECT_EQ(notes(), 0);
    EXPECT_EQ(_updates, 0);
}

TEST_F(SoapImport, BundleOfAnotherPatientIsRefused)
{
    auto other = add_person("Bert", "Roth");
    auto other_enc = add_encounter(other);
    auto other_epi = add_episode(other_enc, "ankle");
    // The two mixed cases show that episode and encounter each have to be the patient's own;
    // checking just one would let a case through.
    const struct {
        const char* what;
        std::int64_t episode;
        std::int64_t encounter;
    } cases[] = {
        {"other's episode and encounter", other_epi, other_enc},
        {"other's episode in own encounter", other_epi, _encounter},
        {"own episode in other's encounter", _episode, other_enc},
        {"episode that does not exist", other_epi + 1000, _encounter},
    };
    for (const auto& c : cases) {
        // The first entry is valid, so it too must be missing at the end.
        auto result = cSOAPImporter().import_soap({entry("s", "fine"), entry("o", "stale", c.episode, c.encounter)});
        EXPECT_FALSE(result.ok()) << c.what;
        // The kind matters as well: a refusal, not some other failure.
        EXPECT_EQ(result.kind(), qzResult::eFailure::refused) << c.what;
    }
    EXPECT_EQ(notes(), 0);
    EXPECT_EQ(_updates, 0);
}

TEST_F(SoapImport, EmptyBundleStillSignals)
{
    // Nothing to do counts as success, and the signal is sent as for any other import that
    // succeeds.
    ASSERT_TRUE(cSOAPImporter().import_soap({}).ok());
    EXPECT_EQ(_updates, 1);
    EXPECT_EQ(notes(), 0);
}

TEST_F(SoapImport, WithoutActivePatientNothingIsStored)
{
    qzPerson::set_active_patient(qzPerson::unset_patient);
    // The entry still carries a valid episode and encounter, so the missing active patient is the
    // only reason to refuse it.
    auto result = cSOAPImporter().import_soap({entry("s", "orphan")});
    EXPECT_FALSE(result.ok());
    EXPECT_EQ(notes(), 0);
    EXPECT_EQ(_updates, 0);
}

}  // namespace
