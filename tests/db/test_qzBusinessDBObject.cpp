// The business object base against a real table: optimistic saves on the
// row version, row bundles, field access with getter and setter fall-backs.

#include "test_qzPG2Support.hpp"

#include "qzBusinessDBObject.hpp"
#include "qzUnitOfWork.hpp"
#include "qzExceptions.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

using namespace qzBusinessDBObject;
using qzTestDb::eAccount;
using qzValue::cValue;

namespace qzBusinessDBObject_test {

// The row version makes a round trip through these statements: the fetch selects PostgreSQL's
// system column xmin as xmin_note, so it sits in the payload like any other field, and the store
// compares it with the row's current xmin. Every committed update gives the row a new xmin, which
// is how a save notices that someone else wrote in between.
const std::string k_fetch = "select pk, title, body, pk_patient, xmin as xmin_note from note where pk = %s";
// The placeholders are filled by name, so the payload must contain pk, title, body and xmin_note.
// If the row was changed or deleted, the where clause matches nothing and no row comes back, which
// the save reports as a conflict. The returned xmin_note replaces the old one in the payload;
// without it a second save of the same object would conflict with the first.
const std::string k_store =
    "update note set title = %(title)s, body = %(body)s where pk = %(pk)s and xmin = %(xmin_note)s "
    "returning xmin as xmin_note";

// A minimal business object over the note table. It can be loaded by key, from an already fetched
// row, or with another class info, which lets a test swap in statements that fail or behave oddly.
// It also counts getter calls and records setter arguments, so that tests can see how the base
// dispatches field access.
class cNote : public cBusinessDBObject {
public:
    explicit cNote(const cValue& pk) : cBusinessDBObject(info(), pk) {}
    explicit cNote(cRowBundle row) : cBusinessDBObject(info(), std::move(row)) {}
    cNote(const cClassInfo& other_info, const cPrimaryKey& pk) : cBusinessDBObject(other_info, pk) {}

    int getter_calls = 0;
    std::vector<cValue> setter_args;

    // Reads through read_field, so the result follows a title edited but not yet saved.
    cValue get_shout()
    {
        ++getter_calls;
        return read_field("title").as_text() + "!";
    }
    // The arguments are recorded before the size check, so a refused call still shows what
    // arrived. Returning false makes write_field throw BusinessObjectAttributeNotSettableError.
    // The values go in through write_field, so the updatable list applies and the object counts as
    // modified.
    bool set_title_and_body(const std::vector<cValue>& args)
    {
        setter_args = args;
        if (args.size() != 2) return false;
        write_field("title", args[0]);
        write_field("body", args[1]);
        return true;
    }
    bool set_never(const std::vector<cValue>&) { return false; }

    // Built once, at the first call, and shared by the cNote objects that name no other info. Two
    // entries are wrong on purpose: not_a_column is updatable but not selected by k_fetch, and
    // broken is registered with an empty setter.
    static const cClassInfo& info()
    {
        static const cClassInfo i{
            .class_name = "cNote",
            .cmd_fetch_payload = k_fetch,
            .cmds_store_payload = {k_store},
            .updatable_fields = {"title", "body", "not_a_column"},
            .getters = {{"shout", getter(&cNote::get_shout)}},
            .setters = {{"title_and_body", setter(&cNote::set_title_and_body)},
                        {"never", setter(&cNote::set_never)},
                        {"broken", cSetter{}}},
        };
        return i;
    }
};

// Each test gets a fresh scratch database with three notes. The objects under test work through
// qzPG2, while exec() and value() use the separate connection m_dbo. That connection plays the
// other user, and it sees only what the objects have committed.
class cNoteDb : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_dbo = m_db.connect({.account = eAccount::dbo, .read_write = true});
        // The serial key numbers the rows 1, 2, 3 in insert order, and the tests rely on those
        // keys. The bodies cover the three cases text, null and empty text.
        exec("create table note (pk serial primary key, title text not null, body text, pk_patient int)");
        exec("insert into note (title, body) values ('first', 'text'), ('second', null), ('third', '')");
        qzPG2Test::use_login(eAccount::dbo, m_db.name());
    }
    // Runs before the fixture's members are destroyed, so qzPG2 is shut down while the scratch
    // database object still exists.
    void TearDown() override { qzPG2::shutdown(); }
    void exec(const std::string& sql) { qzTestDb::exec(m_dbo.get(), sql); }
    std::optional<std::string> value(const std::string& sql) { return qzTestDb::query_value(m_dbo.get(), sql); }

    // Declared before m_dbo, hence destroyed after it: the connection goes first, then the
    // database.
    qzTestDb::cScratchDatabase m_db;
    qzTestDb::cConn m_dbo;
};

}  // namespace qzBusinessDBObject_test
using namespace qzBusinessDBObject_test;

TEST_F(cNoteDb, OfTwoEditorsOfOneRowOnlyOneSaves)
{
    // Both load the same xmin_note. Saving a gives the row a new xmin, so b's where clause finds
    // no row.
    cNote a(1), b(1);
    a["title"] = "by a";
    b["title"] = "by b";
    EXPECT_TRUE(a.save().ok());
    EXPECT_FALSE(a.is_modified());

    auto r = b.save();
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.kind(), qzResult::eFailure::conflict);
    EXPECT_EQ(r.message(), "[cNote:1]: row not updated (nothing returned), row in use ?");
    // the loser keeps its changes
    EXPECT_TRUE(b.is_modified());
    EXPECT_EQ(b.read_field("title"), cValue("by b"));
    EXPECT_EQ(b.modified_payload().at("title"), cValue("by b"));
    EXPECT_EQ(value("select title from note where pk = 1"), std::optional<std::string>("by a"));

    // a reload is refused while changes are pending, unless they may go
    EXPECT_FALSE(b.refetch_payload());
    EXPECT_TRUE(b.refetch_payload(true));
    EXPECT_EQ(b.read_field("title"), cValue("by a"));
    EXPECT_FALSE(b.is_modified());
    // The reload brought the row version written by a, so this save matches again.
    b["title"] = "by b, later";
    EXPECT_TRUE(b.save().ok());
}

TEST_F(cNoteDb, RowDeletedMeanwhileIsAConflict)
{
    cNote n(2);
    exec("delete from note where pk = 2");
    n["title"] = "changed";
    auto r = n.save();
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.kind(), qzResult::eFailure::conflict);
    EXPECT_TRUE(n.is_modified());
    // Even with permission to drop the changes the reload returns false, because the row no longer
    // exists.
    EXPECT_FALSE(n.refetch_payload(true));
}

TEST_F(cNoteDb, SavesInARowCheckAgainstTheNewRowVersion)
{
    cNote n(1);
    auto old_xmin = n.read_field("xmin_note");
    n["title"] = "one";
    ASSERT_TRUE(n.save().ok());
    EXPECT_NE(n.read_field("xmin_note"), old_xmin);
    EXPECT_EQ(n.original_payload().at("title"), cValue("one"));
    n["title"] = "two";
    // Succeeds only because the first save put the returned xmin_note into the payload.
    ASSERT_TRUE(n.save().ok());
    EXPECT_EQ(value("select title from note where pk = 1"), std::optional<std::string>("two"));
    // someone else saves in between: the next save of ours conflicts
    exec("update note set body = 'other' where pk = 1");
    n["title"] = "three";
    // The other writer touched body, not title, but xmin covers the whole row, so any foreign
    // update is a conflict.
    EXPECT_FALSE(n.save().ok());
}

TEST_F(cNoteDb, NullAndEmptyTextStayApart)
{
    cNote second(2), third(3);
    EXPECT_TRUE(second.read_field("body").is_null());
    EXPECT_EQ(third.read_field("body"), cValue(""));
    // Row 2 goes from null to empty and row 3 the other way. If the two compared equal, neither
    // assignment would count as a change and nothing would be written.
    second["body"] = "";
    third["body"] = cValue();
    ASSERT_TRUE(second.save().ok());
    ASSERT_TRUE(third.save().ok());
    EXPECT_EQ(value("select body is null from note where pk = 2"), std::optional<std::string>("f"));
    EXPECT_EQ(value("select body is null from note where pk = 3"), std::optional<std::string>("t"));
}

TEST_F(cNoteDb, UnchangedObjectsSaveWithoutAQuery)
{
    // The store statement divides by zero as soon as it is sent, so a save that succeeds proves
    // that no query ran.
    static const cClassInfo failing{.class_name = "cFailingNote",
                                    .cmd_fetch_payload = k_fetch,
                                    .cmds_store_payload = {"select 1/0"},
                                    .updatable_fields = {"title"}};
    cNote n(failing, cValue(1));
    n["title"] = "first";  // the value it has
    EXPECT_FALSE(n.is_modified());
    EXPECT_TRUE(n.save().ok());
    n["title"] = "new";
    EXPECT_THROW(n.save(), qzPG2::cDataError);
    EXPECT_TRUE(n.is_modified());
    n.refetch_payload(true);
}

TEST_F(cNoteDb, ReturnedColumnMissingFromThePayloadRollsBack)
{
    // Appended to the returning list, the extra column comes back from the update but has no field
    // in the payload.
    static const cClassInfo surprising{
        .class_name = "cSurprisingNote",
        .cmd_fetch_payload = k_fetch,
        .cmds_store_payload = {k_store + ", 1 as surprise"},
        .updatable_fields = {"title"}};
    cNote n(surprising, cValue(1));
    n["title"] = "lost";
    EXPECT_THROW(n.save(), std::out_of_range);
    // The update had already run on the server when the unknown column was noticed, so the old
    // title shows that it was rolled back.
    EXPECT_EQ(value("select title from note where pk = 1"), std::optional<std::string>("first"));
    n.refetch_payload(true);
}

TEST_F(cNoteDb, SaveInAUnitOnAGivenConnectionCommitsItAndLeavesItOpen)
{
    auto conn = qzPG2::get_connection({.readonly = false});
    cNote n(1);
    n["title"] = "given";
    qzUnitOfWork::cUnitOfWork unit({.conn = conn});
    ASSERT_TRUE(unit.save(n).ok());
    ASSERT_TRUE(unit.commit().ok());
    EXPECT_FALSE(conn->closed());
    EXPECT_FALSE(conn->in_transaction());
    EXPECT_EQ(value("select title from note where pk = 1"), std::optional<std::string>("given"));
}

TEST_F(cNoteDb, ObjectsFromRowBundlesOfOneQuery)
{
    auto r = qzPG2::run_ro_queries({"select pk, title, body, pk_patient, xmin as xmin_note from note order by pk"},
                                   {.get_col_idx = true});
    std::vector<cNote> notes;
    // The bundles share one column index. The key is taken from the column named by pk_field, and
    // because the query also selects xmin_note, an object made this way can be saved.
    for (auto& row : *r.rows) notes.emplace_back(cRowBundle{.data = row, .idx = r.idx, .pk_field = "pk"});
    ASSERT_EQ(notes.size(), 3u);
    EXPECT_EQ(std::get<cValue>(notes[1].pk_obj()), cValue(2));
    EXPECT_EQ(notes[1].read_field("title"), cValue("second"));
    EXPECT_FALSE(notes[1].is_modified());
    notes[2]["title"] = "from bundle";
    EXPECT_TRUE(notes[2].save().ok());
    EXPECT_EQ(value("select title from note where pk = 3"), std::optional<std::string>("from bundle"));

    // faulty bundles
    auto map = r.idx->map();
    // The five columns occupy positions 0 to 4, so 5 points one past the last value.
    map.emplace("extra", 5);
    const auto& row = (*r.rows)[0];
    const std::vector<cRowBundle> faulty = {
        {row, qzPG2::cColIndex::from_map(map), "pk"},  // one index entry more than values
        {row, std::nullopt, "pk"},
        {row, r.idx, "no_such_column"},
        {row, r.idx, ""},
    };
    for (const auto& b : faulty) {
        try {
            cNote n(b);
            FAIL() << "faulty bundle accepted";
        } catch (const qzExceptions::ConstructorError& e) {
            EXPECT_STREQ(e.what(), "[cNote:??]: error loading instance from row data");
        }
    }
    EXPECT_THROW(cNote(cValue(999)), qzExceptions::ConstructorError);
}

TEST_F(cNoteDb, FieldsFallBackToGettersAndSetters)
{
    cNote n(1);
    EXPECT_EQ(n.get_fields(), (std::vector<std::string>{"pk", "title", "body", "pk_patient", "xmin_note"}));
    // a getter runs at every read; its result is cached
    EXPECT_EQ(n.read_field("shout"), cValue("first!"));
    EXPECT_EQ(n.read_field("shout"), cValue("first!"));
    EXPECT_EQ(n.getter_calls, 2);
    EXPECT_EQ(n.ext_cache().at("shout"), cValue("first!"));
    EXPECT_THROW(n.read_field("nothing"), qzExceptions::NoSuchBusinessObjectAttributeError);

    // a tuple is spread over the setter's arguments
    n["title_and_body"] = qzValue::cTuple{{"t", "b"}};
    // The value arrived as a list of one, which the setter recorded and then refused for its size.
    EXPECT_EQ(n.setter_args, (std::vector<cValue>{"t", "b"}));
    EXPECT_EQ(n.read_field("title"), cValue("t"));
    EXPECT_TRUE(n.is_modified());
    EXPECT_EQ(n.ext_cache().count("title_and_body"), 0u);
    // any other value is the one argument
    EXPECT_THROW(n.write_field("title_and_body", "single"), qzExceptions::BusinessObjectAttributeNotSettableError);
    EXPECT_EQ(n.setter_args, (std::vector<cValue>{"single"}));
    try {
        n.write_field("never", qzValue::cTuple{{1, 2}});
        FAIL();
    } catch (const qzExceptions::BusinessObjectAttributeNotSettableError& e) {
        EXPECT_STREQ(e.what(), "[cNote]: setter [never] failed for [(1, 2)]");
    }
    EXPECT_THROW(n.write_field("broken", 1), qzExceptions::NoSuchBusinessObjectAttributeError);
    // columns outside the updatable list, and listed names without a column
    EXPECT_THROW(n.write_field("pk", 5), qzExceptions::BusinessObjectAttributeNotSettableError);
    EXPECT_THROW(n.write_field("not_a_column", 5), qzExceptions::NoSuchBusinessObjectAttributeError);
    // both are key-lookup errors for guards around a look-up by name
    EXPECT_THROW(n.write_field("pk", 5), std::out_of_range);
    n.refetch_payload(true);
}

TEST_F(cNoteDb, TextFormAndUnimplementedComparisons)
{
    cNote n(2);
    // The first 64 characters end just after the name pk_patient, which keeps the varying
    // xmin_note out of the comparison.
    EXPECT_EQ(n.to_text().substr(0, 64), "[cNote:2]: [pk: >>2<<, title: >>second<<, body: NULL, pk_patient");
    EXPECT_THROW(n.same_payload(n), std::logic_error);
    EXPECT_FALSE(n.get_patient());
}

TEST_F(cNoteDb, KeyOfSeveralColumns)
{
    static const cClassInfo by_map{.class_name = "cNoteByMap",
                                   .cmd_fetch_payload = "select pk, title, xmin as xmin_note from note "
                                                        "where pk = %(pk)s and title = %(title)s",
                                   .cmds_store_payload = {k_store}};
    cNote n(by_map, qzPG2::cNamedArgs{{"pk", 2}, {"title", "second"}});
    EXPECT_EQ(n.read_field("title"), cValue("second"));
    EXPECT_EQ(n.pk_text(), "{pk: 2, title: second}");
    // Row 2 exists, but both key columns must match.
    EXPECT_THROW(cNote(by_map, qzPG2::cNamedArgs{{"pk", 2}, {"title", "other"}}), qzExceptions::ConstructorError);
}

namespace {

// A counter on the note: each save stores one more than it read.
const cClassInfo& counting_note()
{
    static const cClassInfo i{.class_name = "cCountingNote",
                              .cmd_fetch_payload = "select pk, n, xmin as xmin_note from note where pk = %s",
                              .cmds_store_payload = {"update note set n = %(n)s where pk = %(pk)s "
                                                     "and xmin = %(xmin_note)s returning xmin as xmin_note"},
                              .updatable_fields = {"n"}};
    return i;
}

}  // namespace

TEST_F(cNoteDb, SaveRefusedForAConcurrentWriteIsTheConflict)
{
    exec("alter table note add column n int not null default 0");
    // The unit's transaction began before the other save was committed:
    // serializable, the server refuses the update instead of rechecking it.
    auto conn = qzPG2::get_connection({.readonly = false});
    cNote mine(counting_note(), cValue(1)), other(counting_note(), cValue(1));
    std::optional<qzUnitOfWork::cUnitOfWork> unit;
    unit.emplace(qzUnitOfWork::cOptions{.conn = conn});
    // PostgreSQL takes a serializable transaction's snapshot at its first query, not at its begin.
    // Without this statement the update would see the other save, match no row and reach the
    // conflict by the ordinary path.
    ASSERT_TRUE(unit->run({"select 1"}).ok());
    other["n"] = 10;
    ASSERT_TRUE(other.save().ok());
    mine["n"] = 20;
    qzResult::cResult<void> r = qzResult::cResult<void>::success();
    ASSERT_NO_THROW(r = unit->save(mine));
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.kind(), qzResult::eFailure::conflict);
    EXPECT_TRUE(mine.is_modified());
    EXPECT_FALSE(conn->in_transaction());
    EXPECT_EQ(value("select n from note where pk = 1"), std::optional<std::string>("10"));
    // with the row read anew the same change saves
    unit.reset();
    ASSERT_TRUE(mine.refetch_payload(true));
    mine["n"] = 20;
    unit.emplace(qzUnitOfWork::cOptions{.conn = conn});
    ASSERT_TRUE(unit->save(mine).ok());
    EXPECT_TRUE(unit->commit().ok());
    unit.reset();
    EXPECT_EQ(value("select n from note where pk = 1"), std::optional<std::string>("20"));

    // A save of its own waits for the other writer's row lock and is
    // refused when that one commits; run again it finds the new row version.
    auto other_writer = m_db.connect({.account = eAccount::dbo, .read_write = true});
    qzTestDb::exec(other_writer.get(), "begin");
    qzTestDb::exec(other_writer.get(), "update note set n = 30 where pk = 1");
    // Loads the last committed version, n = 20; the uncommitted 30 is invisible and a plain select
    // does not wait for the row lock.
    cNote late(counting_note(), cValue(1));
    late["n"] = 40;
    std::optional<qzResult::cResult<void>> late_result;
    std::string late_error;
    // An exception leaving a thread function would end the process, so it is kept as text. Both
    // results are read only after join().
    std::thread saving([&] {
        try {
            late_result = late.save();
        } catch (const std::exception& e) {
            late_error = e.what();
        }
    });
    // Polls up to 500 times at 20 ms, about ten seconds. Committing before the save waits on the
    // lock would turn this into a plain version mismatch.
    bool waited = false;
    for (int i = 0; i < 500 && !waited; ++i) {
        waited = value("select count(*) from pg_stat_activity where datname = current_database() "
                       "and wait_event_type = 'Lock'") != std::optional<std::string>("0");
        if (!waited) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Must precede the join: the save is blocked until this transaction ends.
    qzTestDb::exec(other_writer.get(), "commit");
    saving.join();
    EXPECT_TRUE(waited) << "the save never waited for the other writer";
    EXPECT_EQ(late_error, "");
    ASSERT_TRUE(late_result);
    EXPECT_EQ(late_result->kind(), qzResult::eFailure::conflict);
    EXPECT_TRUE(late.is_modified());
    EXPECT_EQ(value("select n from note where pk = 1"), std::optional<std::string>("30"));
    late.refetch_payload(true);
}

TEST_F(cNoteDb, TwoWritersSavingOneRowLoseNoUpdateAndSeeOnlySuccessOrConflict)
{
    exec("alter table note add column n int not null default 0");
    // Saves tried by each writer. With 180 saved and 120 conflicts for one, 210 and 90 for the
    // other, n must end at 390.
    constexpr int k_saves = 300;
    struct cTally {
        int saved = 0, conflicts = 0;
        std::vector<std::string> errors;
    };
    // Each writer keeps a read-write connection (as fast as the server
    // lets it), each save in a transaction of its own on it.
    auto writer = [](cTally& t) {
        try {
            auto conn = qzPG2::get_connection({.readonly = false});
            for (int i = 0; i < k_saves; ++i) {
                cNote note(counting_note(), cValue(1));
                // If both writers read 7, both try to store 8; one gets through and the other must
                // be counted as a conflict, not as a save.
                note["n"] = note.read_field("n").as_int() + 1;
                qzUnitOfWork::cUnitOfWork unit({.conn = conn});
                auto r = unit.save(note);
                // The commit can fail too, so r carries the outcome of whichever step came last.
                if (r.ok()) r = unit.commit();
                if (r.ok())
                    ++t.saved;
                else if (r.is_conflict())
                    ++t.conflicts;
                else
                    t.errors.push_back(r.message());
                note.refetch_payload(true);
            }
        } catch (const std::exception& e) {
            t.errors.push_back(e.what());
        }
    };
    // Each thread writes only its own tally, read after the joins, so no lock is needed.
    cTally a, b;
    std::thread ta(writer, std::ref(a)), tb(writer, std::ref(b));
    ta.join();
    tb.join();
    EXPECT_EQ(a.errors, std::vector<std::string>{});
    EXPECT_EQ(b.errors, std::vector<std::string>{});
    EXPECT_EQ(a.saved + a.conflicts, k_saves);
    EXPECT_EQ(b.saved + b.conflicts, k_saves);
    // every reported save is stored, and none overwrote another
    EXPECT_EQ(value("select n from note where pk = 1"), std::optional<std::string>(std::to_string(a.saved + b.saved)));
}

TEST_F(cNoteDb, CopiesAndMovesCarryTheWholeEditingState)
{
    cNote n(1);
    n["title"] = "edited";
    cNote copy = n;
    EXPECT_TRUE(copy.is_modified());
    EXPECT_EQ(copy.read_field("title"), cValue("edited"));
    EXPECT_EQ(copy.original_payload().at("title"), cValue("first"));
    ASSERT_TRUE(copy.save().ok());
    // the original keeps its change on the old row version: a conflict
    EXPECT_TRUE(n.is_modified());
    EXPECT_FALSE(n.save().ok());

    cNote other(2);
    // Assignment replaces the key as well: other was row 2 and now stands for row 1, with the
    // version copy received from its save.
    other = copy;
    EXPECT_EQ(other.read_field("pk"), cValue(1));
    EXPECT_EQ(other.read_field("xmin_note"), copy.read_field("xmin_note"));
    EXPECT_FALSE(other.is_modified());
    other["title"] = "moved";
    cNote moved(std::move(other));
    EXPECT_TRUE(moved.is_modified());
    EXPECT_FALSE(other.is_modified());  // nothing left to lose
    ASSERT_TRUE(moved.save().ok());
    EXPECT_EQ(value("select title from note where pk = 1"), std::optional<std::string>("moved"));
    n.refetch_payload(true);
}
