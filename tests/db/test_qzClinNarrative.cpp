// Progress notes against the schema: re-use of identical notes, the text
// forms, the filtered reads, the search across records, and the change
// notification reaching another workstation's listener and the hook.

#include "test_qzEMRSupport.hpp"

#include "qzBackendListener.hpp"
#include "qzClinNarrative.hpp"
#include "qzClinicalRecord.hpp"
#include "qzDispatcher.hpp"
#include "qzHooks.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

using namespace qzClinNarrative;
using ::testing::HasSubstr;

namespace {

// Every test starts with one patient, one encounter and one episode called "cough". That name
// counts as a hit when a test searches all records for the word.
class ClinNarrative : public qzEMRTest::cEMRFixture {
protected:
    void SetUp() override
    {
        // The base set-up has to come first, because the inserts below need the database it
        // prepares.
        qzEMRTest::cEMRFixture::SetUp();
        _patient = add_person("Anna", "Weber");
        _encounter = add_encounter(_patient);
        _episode = add_episode(_encounter, "cough");
    }
    // Counts the whole table over all patients and episodes, so a test compares it with an earlier
    // count or starts from an empty table.
    std::int64_t notes() { return count("SELECT count(*) FROM clin.clin_narrative"); }

    std::int64_t _patient = 0, _encounter = 0, _episode = 0;
};

// Text of `n` letters and blanks that hardly compresses, as a pasted letter.
std::string long_text(std::size_t n)
{
    std::string out;
    // The fixed start value gives the same text on every run. The unsigned arithmetic wraps at
    // 2^32 by definition, so the sequence is well defined.
    std::uint32_t x = 12345;
    while (out.size() < n) {
        x = x * 1103515245u + 12345u;
        // The high bits are used because the low bits of such a generator repeat after short
        // periods. The remainder runs from 0 to 26: 0 to 25 become letters, 26 a blank.
        const auto r = (x >> 16) % 27;
        out += r == 26 ? ' ' : char('a' + r);
    }
    // The result is n + 8 bytes long, 12008 for n = 12000. Notes are stored stripped, so a length
    // or start value that makes the last character a blank would break comparisons with the stored
    // text.
    return "Letter: " + out;
}

TEST_F(ClinNarrative, IdenticalNotesAreStoredOnce)
{
    // One pair of saves under the same episode and encounter. Rows stay in the table from case to
    // case, so each case needs a text of its own, or the first save would already find an old
    // note.
    struct cCase {
        const char* what;
        std::string first_text;
        cSoapCat first_cat;
        std::string second_text;
        cSoapCat second_cat;
        bool same;
        std::string stored;  // the first text as stored
    };
    // A PostgreSQL B-tree entry may take only about a third of a page, roughly 2700 bytes with 8
    // kB pages. The text must exceed that even when compressed, hence the random letters.
    const std::string letter = long_text(12000);
    std::string shouted = letter;
    // The cast matters because toupper is undefined for negative char values. The letter is pure
    // ASCII, so changing it byte by byte is enough.
    for (auto& ch : shouted) ch = char(std::toupper(static_cast<unsigned char>(ch)));
    // The umlaut pair shows that case is ignored beyond ASCII too. The two long notes share their
    // first 12008 bytes, so a rule that looked only at the beginning would wrongly merge them.
    const std::vector<cCase> cases = {
        {"blanks around the text", "  dry cough \n", "s", "dry cough", "s", true, "dry cough"},
        {"capital category", "wet cough", "s", "wet cough", "S", true, "wet cough"},
        {"capital category first", "no fever", "O", "no fever", "o", true, "no fever"},
        {"administrative note", "sick note", std::nullopt, "sick note", std::nullopt, true, "sick note"},
        {"text in other case", "Throat Red", "o", "throat red", "o", true, "Throat Red"},
        {"backslashes and umlauts", "siehe C:\\Befunde\\\u00c4rztin.pdf", "p",
         "SIEHE c:\\befunde\\\u00e4RZTIN.PDF", "p", true, "siehe C:\\Befunde\\\u00c4rztin.pdf"},
        {"a note longer than an index entry", letter, "a", shouted, "a", true, letter},
        {"long notes that differ at the end", letter + " x", "a", letter + " y", "a", false, letter + " x"},
        {"another category", "pain", "s", "pain", "a", false, "pain"},
        {"with and without category", "rest", std::nullopt, "rest", "p", false, "rest"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto before = notes();
        auto a = create_clin_narrative(c.first_text, c.first_cat, _episode, _encounter);
        auto b = create_clin_narrative(c.second_text, c.second_cat, _episode, _encounter);
        ASSERT_TRUE(a && b);
        EXPECT_EQ(a->pk() == b->pk(), c.same);
        // Key and row count are checked together: "dry cough" twice adds one row, while "pain"
        // under "s" and then "a" adds two.
        EXPECT_EQ(notes(), before + (c.same ? 1 : 2));
        EXPECT_EQ(a->narrative(), c.stored) << "stored stripped";
        if (c.same) {
            EXPECT_EQ(b->narrative(), c.stored) << "the stored note is given back";
        }
        // Categories are stored in lower case, so "O" comes back as "o". Administrative notes have
        // no letter to compare and are skipped.
        if (c.first_cat) {
            EXPECT_EQ(a->soap_cat().value_or(""), std::string(1, char(std::tolower((*c.first_cat)[0]))));
        }
    }
    // A note under another episode or encounter is another note.
    auto other = add_episode(_encounter, "fever");
    // "pain" with "s" is already stored by the loop, so the second call gives back that row while
    // the first one has to create a new one.
    EXPECT_NE(create_clin_narrative("pain", "s", other, _encounter)->pk(),
              create_clin_narrative("pain", "s", _episode, _encounter)->pk());

    // A text that is empty once stripped yields no note and leaves no row behind.
    const auto before = notes();
    EXPECT_FALSE(create_clin_narrative(" \n\t \n", "s", _episode, _encounter));
    EXPECT_EQ(notes(), before);
}

// Two workstations save the same note at the same moment: the second
// insert waits for the first one's transaction. Committed, it is the note
// both get; rolled back, the waiting one stores its own. One row either way.
TEST_F(ClinNarrative, TheSameNoteSavedOnTwoWorkstationsAtOnceIsStoredOnce)
{
    // The closing statement is also part of the note's text. This keeps the two cases apart, as
    // the row committed in the first would otherwise be found in the second.
    struct cCase {
        const char* what;
        const char* end_other;
        bool gets_the_others;
    };
    const std::vector<cCase> cases = {
        {"the other workstation commits", "COMMIT", true},
        {"the other workstation's save fails", "ROLLBACK", false},
    };
    // One connection holds the competing transaction open, the other watches the locks from
    // outside it.
    auto other = _scratch.connect({.read_write = true});
    auto watcher = _scratch.connect();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string text = std::string("Sore Throat since ") + c.end_other;
        qzTestDb::exec(other.get(), "BEGIN");
        // The row is written directly and left uncommitted, so the client's own look-up cannot see
        // it and only the unique index brings the two together.
        const auto others = qzTestDb::query_value(
            other.get(),
            "INSERT INTO clin.clin_narrative (fk_encounter, fk_episode, narrative, soap_cat) "
            "VALUES ($1, $2, $3, 's') RETURNING pk",
            {std::to_string(_encounter), std::to_string(_episode), text});
        // A session that meets an uncommitted duplicate waits for the transaction that wrote it,
        // so this id tells which waiting lock to look for.
        const auto xid = qzTestDb::query_value(other.get(), "SELECT pg_current_xact_id()::text");

        // The save needs a thread of its own, since it blocks until the other transaction ends. A
        // deferred launch would not start before get() and would never be seen waiting.
        auto mine = std::async(std::launch::async, [&] {
            return create_clin_narrative(" sore throat since " + std::string(c.end_other), "S", _episode, _encounter);
        });
        // The insert waits for the other transaction, unless nothing stops it.
        bool waits = false;
        // Polls for at least ten seconds (400 times 25 ms) before giving up. If the save finishes
        // early, nothing held it up, and waits stays false.
        for (int i = 0; i < 400 && !waits; ++i) {
            if (mine.wait_for(std::chrono::milliseconds(25)) == std::future_status::ready) break;
            waits = qzTestDb::query_value(watcher.get(),
                                          "SELECT count(*) > 0 FROM pg_locks WHERE locktype = 'transactionid' "
                                          "AND NOT granted AND transactionid::text = $1",
                                          {xid}) == "t";
        }
        // This must come before get(), which would otherwise wait forever for a blocked save. The
        // check of waits follows later, so that a failure still releases the thread.
        qzTestDb::exec(other.get(), c.end_other);
        auto note = mine.get();
        EXPECT_TRUE(waits);
        ASSERT_TRUE(note);
        EXPECT_EQ(note->pk() == std::stoll(*others), c.gets_the_others);
        // After COMMIT the caller gets the other's spelling, "Sore Throat since COMMIT". After
        // ROLLBACK it gets its own, "sore throat since ROLLBACK", without the leading blank.
        EXPECT_EQ(note->narrative(),
                  c.gets_the_others ? text : "sore throat since " + std::string(c.end_other));
        EXPECT_EQ(count("SELECT count(*) FROM clin.clin_narrative WHERE lower(narrative) = lower($1)", {text}), 1);
    }
}

// Released together, both store the note through the client: each round
// leaves one row, and both callers hold it.
TEST_F(ClinNarrative, TheSameNoteSavedByTwoThreadsAtOnceIsStoredOnce)
{
    // Which thread wins is a matter of timing, so the race is repeated, each time with a new text.
    constexpr int k_rounds = 8;
    for (int round = 0; round < k_rounds; ++round) {
        SCOPED_TRACE(round);
        const std::string text = "seen in round " + std::to_string(round);
        std::mutex mutex;
        std::condition_variable cv;
        int ready = 0;
        bool go = false;
        // Each thread reports itself ready and then waits at the gate. The lambda uses the round's
        // locals by reference, so both futures must be finished before the round ends.
        auto save = [&](const std::string& as_typed) {
            {
                std::unique_lock lock(mutex);
                ++ready;
                // Main thread and savers share one condition variable, so all are woken. Waking a
                // single one could pick the other saver and leave the main thread asleep.
                cv.notify_all();
                cv.wait(lock, [&] { return go; });
            }
            return create_clin_narrative(as_typed, "p", _episode, _encounter);
        };
        auto first = std::async(std::launch::async, save, text);
        auto second = std::async(std::launch::async, save, "Seen In Round " + std::to_string(round));
        {
            std::unique_lock lock(mutex);
            // The gate opens only when both threads have arrived; otherwise the first could finish
            // its save before the second starts.
            cv.wait(lock, [&] { return ready == 2; });
            go = true;
            cv.notify_all();
        }
        auto a = first.get();
        auto b = second.get();
        ASSERT_TRUE(a && b);
        EXPECT_EQ(a->pk(), b->pk());
        // Only the column is lowered here, so the text itself must be written in lower case.
        EXPECT_EQ(count("SELECT count(*) FROM clin.clin_narrative WHERE lower(narrative) = $1", {text}), 1);
    }
}

// A database that holds a note twice from before the rule: the index is
// built all the same, every row is kept, and the first copy stands for the
// note from then on.
TEST_F(ClinNarrative, NotesHeldTwiceFromBeforeAreKeptAndTheRuleHoldsFromThen)
{
    // Without the index the duplicates below can be inserted as an older database would hold them.
    dbo("DROP INDEX clin.idx_narrative_unique_note");
    const auto first = add_note(_encounter, _episode, "Cough", "s");
    add_note(_encounter, _episode, "cough", "s");
    add_note(_encounter, _episode, "COUGH", "s");
    const auto admin = add_note(_encounter, _episode, "called", std::nullopt);
    add_note(_encounter, _episode, "called", std::nullopt);
    add_note(_encounter, _episode, "cough", "o");  // another category: no copy

    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE(run);  // it can be run again
        // Three rows are surplus copies: two of "Cough" and one of "called". The "o" note is not
        // among them, and a second run reports the same number.
        EXPECT_EQ(dbo("SELECT clin.create_narrative_unique_index()"), "3");
        EXPECT_EQ(notes(), 6) << "nothing is removed";
    }
    // The category is given as "S" and the text in another case than the stored "Cough", yet the
    // oldest row is returned and not one of its copies.
    EXPECT_EQ(create_clin_narrative("cough", "S", _episode, _encounter)->pk(), first);
    EXPECT_EQ(create_clin_narrative("Called", std::nullopt, _episode, _encounter)->pk(), admin);
    EXPECT_EQ(notes(), 6);
    try {
        add_note(_encounter, _episode, "cOUGH", "s");
        ADD_FAILURE() << "a fourth copy was stored";
    } catch (const qzTestDb::cSqlError& e) {
        // 23505 is PostgreSQL's unique violation: even a direct insert that bypasses the client is
        // refused, although older copies exist.
        EXPECT_EQ(e.sqlstate(), "23505");
    }
    EXPECT_NE(create_clin_narrative("cough again", "s", _episode, _encounter)->pk(), first);
    EXPECT_EQ(notes(), 7);
}

TEST_F(ClinNarrative, TextForms)
{
    // A missing category and an empty one both show as an ellipsis. The way back yields only the
    // missing one.
    EXPECT_EQ(soap_cat2l10n().at(std::nullopt), "\u2026");
    EXPECT_EQ(soap_cat2l10n().at(std::string()), "\u2026");
    EXPECT_EQ(soap_cat2l10n().at("s"), "S");
    EXPECT_EQ(soap_cat2l10n_str().at(std::nullopt), "Administrative");
    EXPECT_EQ(soap_cat2l10n_str().at("p"), "Plan");
    EXPECT_EQ(l10n2soap_cat().at("\u2026"), std::nullopt);
    EXPECT_EQ(l10n2soap_cat().at("A"), cSoapCat("a"));

    auto note = create_clin_narrative(std::string(60, 'x') + " \u00e4\u00f6\u00fc end", "s", _episode, _encounter);
    ASSERT_TRUE(note);
    const std::string plain = note->format({}, false, 40);
    ASSERT_GE(plain.size(), 3u);
    // The ellipsis takes three bytes in UTF-8, hence the three in the size check and in both
    // substr calls.
    EXPECT_EQ(plain.substr(plain.size() - 3), "\u2026");
    // Exactly 40 characters before the ellipsis.
    std::size_t chars = 0;
    // Counts characters, not bytes: UTF-8 continuation bytes have the form 10xxxxxx and are left
    // out.
    for (unsigned char c : plain.substr(0, plain.size() - 3)) chars += (c & 0xc0) != 0x80;
    EXPECT_EQ(chars, 40u);
    EXPECT_THAT(note->format({}, false, 500), HasSubstr(" [S]: "));

    auto admin = create_clin_narrative("phoned the lab", std::nullopt, _episode, _encounter);
    const std::string fancy = admin->format("  ", true, 75);
    // The user name is cut to eight characters, and the text line is indented by three blanks more
    // than the given margin of two.
    EXPECT_THAT(fancy, HasSubstr(": Administrative by " + me().substr(0, 8) + "\n     phoned the lab"));
    EXPECT_THAT(admin->format({}, false, 500), HasSubstr(" [\u2026]: phoned the lab ("));
}

TEST_F(ClinNarrative, ReadsFilterByCategoryIncludingNone)
{
    add_note(_encounter, _episode, "subjective", "s");
    add_note(_encounter, _episode, "objective", "o");
    add_note(_encounter, _episode, "administrative", std::nullopt);
    // An SQL comparison with NULL is never true, so the empty entry only finds administrative
    // notes if the query treats it separately.
    const std::vector<cSoapCat> s_and_none = {"s", std::nullopt};

    std::vector<std::string> got;
    for (const auto& n : get_narrative({.soap_cats = s_and_none, .patient = _patient}))
        got.push_back(n.narrative());
    // Sorted here because this part tests which notes are found, not their order.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"administrative", "subjective"}));

    got.clear();
    for (const auto& entry : get_as_journal({.patient = _patient, .soap_cats = s_and_none}))
        got.push_back(entry.narrative().value_or("") + "/" + entry.soap_cat());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"administrative/", "subjective/s"}));

    EXPECT_EQ(get_as_journal({.episodes = std::vector<std::int64_t>{_episode}, .time_range = 1}).size(), 3u);
    EXPECT_THROW(get_as_journal({}), std::invalid_argument);
    EXPECT_THROW(get_narrative({.order_by = "date; drop table x"}), std::invalid_argument);
    // Ordered by category rank within the same time.
    dbo("UPDATE clin.clin_narrative SET clin_when = '2020-01-01 10:00+00'");
    got.clear();
    for (const auto& n : get_narrative({.episodes = std::vector<std::int64_t>{_episode}}))
        got.push_back(n.narrative());
    // Alphabetical order would put "administrative" first; by rank the note without category comes
    // last.
    EXPECT_EQ(got, (std::vector<std::string>{"subjective", "objective", "administrative"}));
}

TEST_F(ClinNarrative, SearchAcrossRecords)
{
    auto bert = add_person("Bert", "Roth");
    auto bert_enc = add_encounter(bert);
    add_note(bert_enc, add_episode(bert_enc, "Migraine"), "Aura before HEADACHE", "s");
    add_note(_encounter, _episode, "no headache today", "s");

    auto found = search_text_across_emrs("headache");
    ASSERT_TRUE(found.ok()) << found.message();
    ASSERT_EQ(found.value().size(), 2u);
    // Hits are ordered by patient key, so the first belongs to whichever patient has the smaller
    // one.
    EXPECT_EQ(found.value()[0].pk_patient(), std::min(_patient, bert));
    EXPECT_EQ(found.value()[0].src_table(), "clin.clin_narrative");
    // Episode names are searched too.
    ASSERT_TRUE(search_text_across_emrs("migr").ok());
    // Only Bert's episode name "Migraine" contains this text; none of the notes does.
    EXPECT_EQ(search_text_across_emrs("migr").value().size(), 1u);

    // Blank or missing search text is a successful search without hits, not one that matches
    // everything.
    EXPECT_TRUE(search_text_across_emrs("  ").value().empty());
    EXPECT_TRUE(search_text_across_emrs(std::nullopt).value().empty());
    auto invalid = search_text_across_emrs("(unclosed");
    EXPECT_FALSE(invalid.ok());
    EXPECT_THAT(invalid.message(), HasSubstr("not a valid pattern"));

    dbo("INSERT INTO clin.clin_narrative (fk_encounter, fk_episode, narrative) "
        "SELECT $1, $2, 'cough ' || g FROM generate_series(1, 1005) g",
        {std::to_string(_encounter), std::to_string(_episode)});
    // 1005 new notes and the episode "cough" match, but the result is capped at 1000.
    EXPECT_EQ(search_text_across_emrs("COUGH").value().size(), 1000u);
}

// The road of a note: saved through the record on one workstation, the
// other workstation's listener hears of it with the patient's key, and the
// notes hook runs.
TEST_F(ClinNarrative, SavedNoteReachesAnotherWorkstationAndTheHook)
{
    // The recorder has to be in place before the hook module is imported again, or the import
    // would not pick it up.
    install_hook_recorder();
    qzHooks::import_hook_module({.reimport = true});
    auto listener = std::make_unique<qzBackendListener::cListener>(
        qzPG2::get_raw_connection({.dsn = _scratch.dsn()}),
        qzBackendListener::cOptions{.poll_interval = std::chrono::milliseconds(200),
                                    .pk_identity = std::to_string(_patient)});

    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> heard;
    // Connected before the note is saved, so that no signal is missed. It is declared after the
    // mutex and the list its callback uses, and so is destroyed before them.
    qzDispatcher::cConnection rx(
        [&](const qzDispatcher::cKwargs& kw) {
            std::lock_guard lock(mutex);
            // A signal without a key is recorded as "?", which makes the later comparison fail
            // instead of passing unnoticed.
            heard.push_back(qzDispatcher::kw_get<std::string>(kw, "pk_identity").value_or("?"));
            cv.notify_all();
        },
        {.signal = "clin_narrative_mod_db"});

    qzClinicalRecord::reset_func_ask_user();
    qzClinicalRecord::cClinicalRecord emr(_patient);
    auto episode = emr.add_episode("new problem", std::nullopt, true).value();
    auto note = emr.add_clin_narrative("feels better", "s", episode);
    ASSERT_TRUE(note);
    // No encounter was passed to the save, so the note must belong to the record's active one.
    EXPECT_EQ(note->pk_encounter(), emr.active_encounter().pk());
    {
        std::unique_lock lock(mutex);
        // The predicate also covers a signal that arrived before the wait began.
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return !heard.empty(); }));
        EXPECT_EQ(heard.front(), std::to_string(_patient));
    }
    // The hook runs on the hook worker.
    for (int i = 0; i < 200 && hooks_ran().find("after_soap_modified") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    // The loop above ends after about five seconds at the latest, so this check decides whether
    // the hook really ran.
    EXPECT_THAT(hooks_ran(), HasSubstr("after_soap_modified"));
    listener->shutdown();
}

}  // namespace
