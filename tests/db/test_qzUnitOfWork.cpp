// Saves of several business objects and plain statements in one
// transaction, against a real table: stored together or not at all, the
// failing step named, and the objects' row versions moving only with a
// commit.

#include "test_qzPG2Support.hpp"

#include "qzBusinessDBObject.hpp"
#include "qzLog2.hpp"
#include "qzUnitOfWork.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

using namespace qzUnitOfWork;
namespace fs = std::filesystem;
using qzBusinessDBObject::cBusinessDBObject;
using qzBusinessDBObject::cClassInfo;
using qzTestDb::eAccount;
using qzValue::cValue;

namespace qzUnitOfWork_test {

// Maps one row of the table note. The class adds only its key and the commands below; loading,
// change tracking and saving come from the base, which is what the tests exercise.
class cNote : public cBusinessDBObject {
public:
    explicit cNote(const cValue& pk) : cBusinessDBObject(info(), pk) {}

    // The static is built on the first call and shared by all notes, so it must hold nothing that
    // belongs to a single object.
    static const cClassInfo& info()
    {
        // xmin is PostgreSQL's system column with the id of the transaction that wrote the row
        // version. An update that names the xmin read earlier matches no row once another
        // transaction has changed it, and nothing returned means a conflict. The returning clause
        // uses the same name, xmin_note, as the fetch, so the new version can replace the old one.
        static const cClassInfo i{
            .class_name = "cNote",
            .cmd_fetch_payload = "select pk, title, body, xmin as xmin_note from note where pk = %s",
            .cmds_store_payload = {"update note set title = %(title)s, body = %(body)s "
                                   "where pk = %(pk)s and xmin = %(xmin_note)s returning xmin as xmin_note"},
            .updatable_fields = {"title", "body"}};
        return i;
    }
};

// What notes() gives right after reset(): the null body of row 2 shows as "-", the empty body of
// row 3 as nothing behind the slash.
const std::string k_untouched = "first/text,second/-,third/";

// Objects and units work through the qzPG2 pool, while m_dbo is a session apart from it. The tests
// use m_dbo to change rows behind a unit's back and to see what was really committed.
class cUnitDb : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Opened directly and not through the pool, so that it never shares a transaction with a
        // unit under test.
        m_dbo = m_db.connect({.account = eAccount::dbo, .read_write = true});
        exec("create table note (pk serial primary key, title text not null, body text)");
        reset();
        // Points the pool at the scratch database; without this the objects would look for the
        // table note in another one.
        qzPG2Test::use_login(eAccount::dbo, m_db.name());
    }
    // Runs before the fixture's members are destroyed, so the pool is shut down while m_db still
    // exists.
    void TearDown() override { qzPG2::shutdown(); }
    void reset()
    {
        // Restarting the identity makes the three rows get the keys 1, 2 and 3 again, and the next
        // insert 4. The tests name rows by these numbers.
        exec("truncate note restart identity");
        exec("insert into note (title, body) values ('first', 'text'), ('second', null), ('third', '')");
    }
    void exec(const std::string& sql) { qzTestDb::exec(m_dbo.get(), sql); }
    std::optional<std::string> value(const std::string& sql) { return qzTestDb::query_value(m_dbo.get(), sql); }
    // Every note as another session sees it: "title/body" ("-" for NULL).
    std::string notes()
    {
        // Without the coalesce a null body would make the whole concatenation null, and string_agg
        // would drop the row instead of showing it. Over an empty table string_agg itself is null,
        // which becomes an empty string.
        return value("select string_agg(title || '/' || coalesce(body, '-'), ',' order by pk) from note")
            .value_or("");
    }
    // The version as the other session sees it, cast to text so that it compares with as_text() of
    // an object's xmin_note.
    std::string stored_xmin(int pk) { return value("select xmin::text from note where pk = " + std::to_string(pk)).value_or(""); }

    // Declared before m_dbo because members are destroyed in reverse order: the connection goes
    // first, then the database it is connected to.
    qzTestDb::cScratchDatabase m_db;
    qzTestDb::cConn m_dbo;
};

}  // namespace qzUnitOfWork_test
using namespace qzUnitOfWork_test;

TEST_F(cUnitDb, AConflictingSaveRollsBackEveryStepAndIsNamed)
{
    // The second row changes on another connection before the unit begins
    // (the update finds another row version) or while it runs (the server
    // refuses the update): the same conflict either way.
    for (bool while_running : {false, true}) {
        SCOPED_TRACE(while_running ? "changed while the unit runs" : "changed before the unit begins");
        reset();
        cNote a(1), b(2), c(3);
        // Kept to show further down that the first save, though it succeeded, did not leave its
        // new row version in the object after the rollback.
        const auto a_version = a.read_field("xmin_note");
        a["title"] = "a in unit";
        b["title"] = "b in unit";
        c["title"] = "c in unit";
        // This changes only the body, but any update gives the row a new xmin, so b's save finds
        // no match for the version it read.
        if (!while_running) exec("update note set body = 'other' where pk = 2");
        cUnitOfWork unit;
        ASSERT_TRUE(unit.save(a).ok());
        // Placed after the first save on purpose: the unit's transaction has begun by then, so the
        // row changes under it rather than before it.
        if (while_running) exec("update note set body = 'other' where pk = 2");

        // A conflict is returned as a result and not thrown; save_or_throw and run_or_throw are
        // the throwing forms.
        auto r = unit.save(b);
        EXPECT_FALSE(r.ok());
        EXPECT_EQ(r.kind(), qzResult::eFailure::conflict);
        EXPECT_EQ(r.message(),
                  "Nothing was saved, step 2 failed: [cNote:2]: row not updated (nothing returned), row in use ?");
        ASSERT_TRUE(unit.failure());
        // The failure counts steps from 0 and the message from 1: the second save is index 1 here
        // and "step 2" in the text.
        EXPECT_EQ(unit.failure()->step, 1u);
        EXPECT_EQ(unit.failure()->subject, "[cNote:2]");
        EXPECT_EQ(unit.state(), eState::rolled_back);
        // later steps do not run, and the commit reports the same failure
        EXPECT_EQ(unit.save(c).message(), r.message());
        EXPECT_EQ(unit.run({"insert into note (title) values ('never')"}).kind(), qzResult::eFailure::conflict);
        auto committed = unit.commit();
        EXPECT_FALSE(committed.ok());
        EXPECT_EQ(committed.message(), r.message());
        // The body "other" comes from the outside session. The title of a is missing although its
        // save succeeded, because the whole unit was rolled back.
        EXPECT_EQ(notes(), "first/text,second/other,third/");

        // nobody took the save: same changes, same row versions, free again
        for (cNote* n : {&a, &b, &c}) {
            EXPECT_TRUE(n->is_modified());
            EXPECT_FALSE(n->in_unit_of_work());
        }
        EXPECT_EQ(a.read_field("xmin_note"), a_version);
        EXPECT_EQ(a.read_field("title"), cValue("a in unit"));
        // Both save at once with the versions they had read, since the rollback left rows 1 and 3
        // as they were.
        ASSERT_TRUE(a.save().ok());
        ASSERT_TRUE(c.save().ok());
        // b still holds the version from before the outside change, so it conflicts on its own as
        // well. Only a reload, which gives up its edits, brings the current version and the body
        // "other" seen in the last check.
        EXPECT_FALSE(b.save().ok());
        ASSERT_TRUE(b.refetch_payload(true));
        b["title"] = "b again";
        ASSERT_TRUE(b.save().ok());
        EXPECT_EQ(notes(), "a in unit/text,b again/other,c in unit/");
    }
}

// Statements that name their rows by what was read of them, as stores do:
// fewer rows back than expected is the same conflict as a failed save.
TEST_F(cUnitDb, StatementsThatMissAnExpectedRowAreAConflictOfTheUnit)
{
    // The second statement updates exactly two rows, 1 and 2. An expectation of 2 is met, one of 3
    // misses by one row.
    for (std::size_t expected : {2u, 3u}) {
        SCOPED_TRACE(expected);
        reset();
        cUnitOfWork unit;
        // Touches row 3, which the second statement leaves alone, so the final check shows whether
        // this earlier step shared the fate of the unit.
        ASSERT_TRUE(unit.run({"update note set body = 'first step' where pk = 3"}).ok());
        auto r = unit.run({"update note set body = 'seen' where pk in (1, 2) returning pk"},
                          {.expect_rows = expected, .conflict_message = "a note changed meanwhile"});
        if (expected == 2) {
            ASSERT_TRUE(r.ok()) << r.message();
            EXPECT_EQ(r.value().rows->size(), 2u) << "the rows come back without return_data";
            ASSERT_TRUE(unit.commit().ok());
            EXPECT_EQ(notes(), "first/seen,second/seen,third/first step");
            continue;
        }
        EXPECT_FALSE(r.ok());
        EXPECT_EQ(r.kind(), qzResult::eFailure::conflict);
        EXPECT_EQ(r.message(), "Nothing was saved, step 2 failed: a note changed meanwhile");
        EXPECT_EQ(unit.state(), eState::rolled_back);
        EXPECT_EQ(unit.commit().message(), r.message());
        EXPECT_EQ(notes(), k_untouched);
    }
    cUnitOfWork unit;
    // No row has the key 9, so zero rows come back where one is expected, and this form throws the
    // conflict that run() would return.
    EXPECT_THROW(unit.run_or_throw({"select pk from note where pk = 9"}, {.expect_rows = 1}), cFailedError);
}

TEST_F(cUnitDb, SavesAndStatementsBecomeVisibleTogetherAtTheCommit)
{
    cNote a(1), b(2);
    const auto a_version = a.read_field("xmin_note");
    a["title"] = "A";
    b["body"] = "B";
    cUnitOfWork unit;
    ASSERT_TRUE(unit.save(a).ok());
    ASSERT_TRUE(unit.save(b).ok());
    auto added = unit.run({qzPG2::cQuery("insert into note (title) values (%s) returning pk", qzPG2::cArgs{"added"})},
                          {.return_data = true});
    ASSERT_TRUE(added.ok());
    ASSERT_TRUE(added.value().rows);
    // reset() used up the keys 1 to 3, so the inserted row gets 4. The unit sees it before the
    // commit because it is its own work.
    EXPECT_EQ((*added.value().rows)[0][0], cValue(4));
    // Saves and statement calls count alike: two saves and one run make three.
    EXPECT_EQ(unit.step_count(), 3u);

    // before the commit nothing shows elsewhere, and the objects wait
    EXPECT_EQ(notes(), k_untouched);
    EXPECT_TRUE(a.is_modified());
    EXPECT_TRUE(a.in_unit_of_work());
    // The database has already returned the new version to the unit, but the object must not show
    // it yet: after a rollback it would name a row version that does not exist, and the next save
    // would conflict for no reason.
    EXPECT_EQ(a.read_field("xmin_note"), a_version);

    ASSERT_TRUE(unit.commit().ok());
    EXPECT_EQ(unit.state(), eState::committed);
    EXPECT_EQ(notes(), "A/text,second/B,third/,added/-");
    for (auto [n, pk] : {std::pair{&a, 1}, std::pair{&b, 2}}) {
        EXPECT_FALSE(n->is_modified());
        EXPECT_FALSE(n->in_unit_of_work());
        // The version the object took at the commit must equal the one another session reads from
        // the row.
        EXPECT_EQ(n->read_field("xmin_note").as_text(), stored_xmin(pk));
    }
    // The commit moves the original payload along with the current one, version included, so later
    // edits are compared with what is stored.
    EXPECT_EQ(a.original_payload().at("title"), cValue("A"));
    EXPECT_EQ(a.original_payload().at("xmin_note"), a.read_field("xmin_note"));
    // the new row versions are the ones the next saves check against
    a["title"] = "A2";
    EXPECT_TRUE(a.save().ok());
    EXPECT_EQ(notes(), "A2/text,second/B,third/,added/-");
    // an ended unit takes no more steps
    EXPECT_THROW(unit.save(b), std::logic_error);
    // A second commit after a success is a misuse and throws, whereas a commit after a failed step
    // returns that failure.
    EXPECT_THROW(unit.commit(), std::logic_error);
}

TEST_F(cUnitDb, AUnitEndedWithoutCommitLeavesNothing)
{
    for (bool explicit_rollback : {false, true}) {
        SCOPED_TRACE(explicit_rollback ? "rollback()" : "destroyed");
        reset();
        cNote a(1);
        a["title"] = "not yet";
        {
            // The inner scope destroys the unit before the checks below; in the first pass the
            // destructor is what rolls back.
            cUnitOfWork unit;
            ASSERT_TRUE(unit.save(a).ok());
            ASSERT_TRUE(unit.run({"insert into note (title) values ('added')"}).ok());
            if (explicit_rollback) {
                unit.rollback();
                EXPECT_EQ(unit.state(), eState::rolled_back);
                // A requested rollback is not a failure, so none is recorded. Later calls
                // therefore have nothing to report and throw a logic_error.
                EXPECT_FALSE(unit.failure());
                EXPECT_THROW(unit.run({"select 1"}), std::logic_error);
                EXPECT_THROW(unit.commit(), std::logic_error);
            }
        }
        EXPECT_EQ(notes(), k_untouched);
        EXPECT_TRUE(a.is_modified());
        EXPECT_FALSE(a.in_unit_of_work());
        // Succeeds only if the object was released and kept the row version it had read before the
        // unit.
        ASSERT_TRUE(a.save().ok());
        EXPECT_EQ(notes(), "not yet/text,second/-,third/");
    }
}

TEST_F(cUnitDb, AnObjectSavedTwiceInOneUnitAndEditedAfterwards)
{
    cNote a(1);
    a["title"] = "one";
    cUnitOfWork unit;
    ASSERT_TRUE(unit.save(a).ok());
    // checked against the row version the first save wrote
    a["body"] = "two";
    ASSERT_TRUE(unit.save(a).ok());
    // A save without changes still answers ok; it must not be taken for an update that found no
    // row.
    ASSERT_TRUE(unit.save(a).ok());  // nothing new
    // edited after its last save in the unit: still modified afterwards
    a["title"] = "three";
    ASSERT_TRUE(unit.commit().ok());
    // The title "three" is absent: the commit stores what the saves sent, not what the object
    // holds at that moment.
    EXPECT_EQ(notes(), "one/two,second/-,third/");
    EXPECT_EQ(a.read_field("xmin_note").as_text(), stored_xmin(1));
    EXPECT_TRUE(a.is_modified());
    // The original payload becomes the last values sent, "one", while the field stays "three".
    // This difference is what keeps the object modified, and the next save sends it.
    EXPECT_EQ(a.original_payload().at("title"), cValue("one"));
    EXPECT_EQ(a.read_field("title"), cValue("three"));
    ASSERT_TRUE(a.save().ok());
    EXPECT_EQ(notes(), "three/two,second/-,third/");
}

TEST_F(cUnitDb, AnObjectInAnOpenUnitRefusesItsOwnSaveAndReload)
{
    cNote a(1);
    a["title"] = "in unit";
    cUnitOfWork unit;
    ASSERT_TRUE(unit.save(a).ok());
    // A reload would read the row as it was and, with the new row version
    // taken at the commit, let the next save overwrite the unit's work.
    EXPECT_THROW(a.refetch_payload(true), std::logic_error);
    // Either save would wait for the row this unit holds, on this thread.
    EXPECT_THROW(a.save(), std::logic_error);
    {
        cUnitOfWork other;
        // The refusal throws and ends the second unit, but it must not disturb the first, which
        // still holds the object and commits below.
        EXPECT_THROW(other.save(a), std::logic_error);
        EXPECT_EQ(other.state(), eState::rolled_back);
    }
    EXPECT_TRUE(a.in_unit_of_work());
    ASSERT_TRUE(unit.commit().ok());
    EXPECT_EQ(notes(), "in unit/text,second/-,third/");
    // Released and unmodified after the commit, the object may be reloaded, even without the flag
    // that gives up changes.
    EXPECT_TRUE(a.refetch_payload());
}

TEST_F(cUnitDb, ObjectsMayMoveOrGoBeforeTheCommit)
{
    std::vector<cNote> moving;
    moving.emplace_back(cValue(1));
    moving[0]["title"] = "moved";
    cUnitOfWork unit;
    ASSERT_TRUE(unit.save(moving[0]).ok());
    // A copy takes the edited title and the old row version but not the place in the unit, so the
    // commit will not touch it.
    cNote copy = moving[0];
    EXPECT_FALSE(copy.in_unit_of_work());
    // Asking for more than the capacity forces a reallocation. A vector moves its elements there
    // only if their move constructor is noexcept and otherwise copies them, and a copy is not in
    // the unit; the next check depends on the move.
    moving.reserve(moving.capacity() + 8);  // the object moves to new storage
    EXPECT_TRUE(moving[0].in_unit_of_work());
    {
        // Destroyed while the unit is open. Its update was already sent, so the commit stores it
        // and must not reach for the object any more.
        cNote gone(2);
        gone["title"] = "gone";
        ASSERT_TRUE(unit.save(gone).ok());
    }
    ASSERT_TRUE(unit.commit().ok());
    EXPECT_EQ(notes(), "moved/text,gone/-,third/");
    EXPECT_FALSE(moving[0].is_modified());
    EXPECT_EQ(moving[0].read_field("xmin_note").as_text(), stored_xmin(1));
    // the copy was never saved: it still has the old row version
    EXPECT_TRUE(copy.is_modified());
    // The copy holds the version from before the commit, so its save is refused instead of
    // overwriting "moved".
    EXPECT_FALSE(copy.save().ok());
    copy.refetch_payload(true);
}

// A copy that goes before the commit after its save sent everything loses
// nothing, and the log does not cry wolf; one that held a change it never
// sent is a lost change, and the log says so.
TEST_F(cUnitDb, AnObjectGoneBeforeTheCommitIsToldLostOnlyWhenItHeldAnUnsentChange)
{
    // The process id in the name keeps test processes that run side by side from sharing a log.
    const fs::path log = fs::temp_directory_path() / ("qz-unit-gone-" + std::to_string(::getpid()) + ".log");
    qzLog2::open_file(log);
    cUnitOfWork unit;
    {
        cNote sent(1);
        sent["title"] = "sent whole";
        ASSERT_TRUE(unit.save(sent).ok());
    }
    {
        cNote unsent(2);
        unsent["title"] = "sent";
        ASSERT_TRUE(unit.save(unsent).ok());
        // Set after the save, so this change alone is unsent; the title before it reaches the
        // table.
        unsent["body"] = "never sent";
    }
    ASSERT_TRUE(unit.commit().ok());
    EXPECT_EQ(notes(), "sent whole/text,sent/-,third/");
    // The file is read back while the log is still open, so pending lines must be written out
    // first.
    qzLog2::flush();
    std::ifstream in(log);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text.find("[cNote:1]: loosing payload changes"), std::string::npos) << text;
    // Must match the log's wording to the letter. It also guards the check before it, which would
    // pass unnoticed if the wording changed.
    EXPECT_NE(text.find("[cNote:2]: loosing payload changes"), std::string::npos) << text;
    // The overload with an error code reports a failed removal instead of throwing, so leftovers
    // in the temporary directory do not fail the test.
    std::error_code ec;
    fs::remove(log, ec);
}

TEST_F(cUnitDb, ADatabaseErrorOrALostConnectionIsThrownAndEndsTheUnit)
{
    // One way to break a unit: the call that must throw, a test for the exception's type, and the
    // subject and kind that the unit must record.
    struct cCase {
        const char* name;
        bool lose_connection;
        std::function<void(cUnitOfWork&, cNote&)> step;
        std::function<bool(const std::exception&)> expected;
        std::string subject;
        qzResult::eFailure kind;
    };
    auto is_data_error = [](const std::exception& e) { return dynamic_cast<const qzPG2::cDataError*>(&e) != nullptr; };
    auto is_lost = [](const std::exception& e) {
        return dynamic_cast<const qzPG2::cConnectionLostError*>(&e) != nullptr;
    };
    const std::vector<cCase> cases = {
        {"a statement fails", false, [](cUnitOfWork& u, cNote&) { u.run({"select 1/0"}); }, is_data_error,
         "statements", qzResult::eFailure::other},
        {"connection lost before a save", true, [](cUnitOfWork& u, cNote& b) { u.save(b); }, is_lost, "[cNote:2]",
         qzResult::eFailure::connection_lost},
        {"connection lost before the commit", true, [](cUnitOfWork& u, cNote&) { u.commit(); }, is_lost, "commit",
         qzResult::eFailure::connection_lost},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        cNote a(1), b(2);
        a["title"] = "lost";
        b["title"] = "lost too";
        cUnitOfWork unit;
        ASSERT_TRUE(unit.save(a).ok());
        // Asked through the unit itself, so the answer is the backend of the very connection that
        // will be cut.
        auto pid = unit.run({"select pg_backend_pid()"}, {.return_data = true});
        ASSERT_TRUE(pid.ok());
        if (c.lose_connection) {
            // Ends the backend from another session. The unit learns of it in its next call, which
            // is the step of the case.
            auto su = m_db.connect({.account = eAccount::superuser});
            qzTestDb::exec(su.get(), "select pg_terminate_backend($1::int)", {(*pid.value().rows)[0][0].to_text()});
        }
        bool thrown = false;
        try {
            c.step(unit, b);
        } catch (const std::exception& e) {
            thrown = true;
            EXPECT_TRUE(c.expected(e)) << "unexpected error: " << e.what();
        }
        EXPECT_TRUE(thrown) << "the error was swallowed";
        EXPECT_EQ(unit.state(), eState::rolled_back);
        ASSERT_TRUE(unit.failure());
        // Two steps ran before, the save and the query for the pid, so the failing one has index
        // 2. A failing commit gets the same index, as it follows both.
        EXPECT_EQ(unit.failure()->step, 2u);
        EXPECT_EQ(unit.failure()->subject, c.subject);
        EXPECT_EQ(unit.failure()->kind, c.kind);
        // never a success afterwards
        auto r = unit.commit();
        // The error was thrown once, where it happened; from then on the commit returns it as a
        // result. In the last case this is already the second call of commit.
        EXPECT_FALSE(r.ok());
        EXPECT_EQ(r.kind(), c.kind);
        EXPECT_EQ(notes(), k_untouched);
        EXPECT_TRUE(a.is_modified());
        EXPECT_FALSE(a.in_unit_of_work());
        // These saves run outside the unit and must get a working connection even after the unit's
        // own was lost. The row versions still fit, as nothing was stored.
        ASSERT_TRUE(a.save().ok());
        ASSERT_TRUE(b.save().ok());
        EXPECT_EQ(notes(), "lost/text,lost too/-,third/");
    }
}

// A clean-up on the side (the opening of a record deletes stale encounters
// so) may fail without costing the unit what it stored before and after.
TEST_F(cUnitDb, AnAttemptedStepThatFailsIsUndoneAloneAndTheUnitGoesOn)
{
    cNote a(1);
    a["title"] = "kept";
    cUnitOfWork unit;
    ASSERT_TRUE(unit.save(a).ok());
    // The update succeeds and the division fails, yet both are undone: "undone" does not appear at
    // the end. PostgreSQL refuses all further statements after an error until a rollback, so an
    // attempt has to be undone by itself for the unit to go on.
    auto failed = unit.attempt({"update note set title = 'undone' where pk = 2", "select 1/0"});
    EXPECT_FALSE(failed.ok());
    EXPECT_EQ(failed.kind(), qzResult::eFailure::other);
    EXPECT_EQ(unit.state(), eState::open);
    auto done = unit.attempt({"update note set body = 'attempted' where pk = 3 returning pk"}, {.return_data = true});
    ASSERT_TRUE(done.ok()) << done.message();
    EXPECT_EQ((*done.value().rows)[0][0], cValue(3));
    ASSERT_TRUE(unit.run({"insert into note (title) values ('fourth')"}).ok());
    ASSERT_TRUE(unit.commit().ok());
    EXPECT_EQ(notes(), "kept/text,second/-,third/attempted,fourth/-");
    EXPECT_FALSE(a.is_modified());

    // A lost connection is no failure to step over: it ends the unit.
    cUnitOfWork lost;
    auto pid = lost.run({"select pg_backend_pid()"}, {.return_data = true});
    ASSERT_TRUE(pid.ok());
    auto su = m_db.connect({.account = eAccount::superuser});
    qzTestDb::exec(su.get(), "select pg_terminate_backend($1::int)", {(*pid.value().rows)[0][0].to_text()});
    // Thrown and not returned, unlike the division by zero above: with the connection the whole
    // transaction is gone, earlier steps included.
    EXPECT_THROW(lost.attempt({"update note set title = 'gone' where pk = 1"}), qzPG2::cConnectionLostError);
    EXPECT_EQ(lost.state(), eState::rolled_back);
}

TEST_F(cUnitDb, AConflictAtTheCommitIsItsFailure)
{
    // Each of two serializable transactions reads the row the other one
    // writes; the other one commits first, so the unit cannot.
    cNote a(1);
    a["title"] = "unit";
    cUnitOfWork unit;
    // This read must go through the unit, because the server tracks it as part of the unit's
    // transaction; it is one half of the cycle.
    ASSERT_TRUE(unit.run({"select title from note where pk = 2"}, {.return_data = true}).ok());
    ASSERT_TRUE(unit.save(a).ok());
    exec("begin isolation level serializable");
    exec("select title from note where pk = 1");
    // The two transactions write different rows, 1 and 2, so no row lock or version check stops
    // them. Only the serializable isolation of both reveals that no order of the two explains what
    // each has read.
    exec("update note set title = 'other' where pk = 2");
    exec("commit");

    auto r = unit.commit();
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.kind(), qzResult::eFailure::conflict);
    // Searching backwards from position 0 tests for a prefix; the text after it is left open.
    EXPECT_EQ(r.message().rfind("Nothing was saved, the commit failed: ", 0), 0u) << r.message();
    ASSERT_TRUE(unit.failure());
    EXPECT_EQ(unit.failure()->subject, "commit");
    // The steps 0 and 1 succeeded, so the failing commit is recorded with the index that follows
    // them.
    EXPECT_EQ(unit.failure()->step, 2u);
    EXPECT_EQ(notes(), "first/text,other/-,third/");
    EXPECT_TRUE(a.is_modified());
    EXPECT_FALSE(a.in_unit_of_work());
    EXPECT_TRUE(a.save().ok());
}

// Whatever ends a unit, its failure tells which kind it was, and so does
// every refusal after it: callers act on the kind, never on a text.
TEST_F(cUnitDb, EachSourceOfFailureEndsTheUnitWithItsKind)
{
    using qzResult::cResult;
    using qzResult::eFailure;
    exec("alter table note add constraint title_not_refused check (title <> 'refused')");
    // For a null body the comparison yields null, which plpgsql's if treats as false, so rows
    // without a body pass.
    exec("create function veto() returns trigger language plpgsql as $$ begin "
         "if new.body = 'vetoed' then raise exception 'the body is vetoed'; end if; return new; end $$");
    // Fires on updates alone, so the inserts of reset() do not go through it.
    exec("create trigger note_veto before update on note for each row execute function veto()");
    // Brings the result of a statement call to the type the cases share: the rows are dropped, a
    // failure is carried over.
    auto of_step = [](const cResult<qzPG2::cQueryResult>& r) {
        return r.ok() ? cResult<void>::success() : qzResult::failure_of<void>(r);
    };
    // In "thrown" a case says how its failure arrives: the two conflicts are returned, all other
    // kinds are thrown. The recorded kind must be the same either way.
    struct cCase {
        const char* name;
        std::function<void()> before;  // after the notes were read, before the unit begins
        std::function<cResult<void>(cUnitOfWork&, cNote&)> step;
        bool thrown;
        eFailure kind;
    };
    const std::vector<cCase> cases = {
        {"the row changed at another workstation since it was read",
         [this] { exec("update note set body = 'other' where pk = 2"); },
         [](cUnitOfWork& u, cNote& b) { return u.save(b); }, false, eFailure::conflict},
        {"the server refuses a write for a concurrent one", {},
         [this](cUnitOfWork& u, cNote& b) {
             // Runs inside the step, after the unit saved a, so the change hits a transaction in
             // progress; the case above makes its change before the unit exists.
             exec("update note set body = 'other' where pk = 2");
             return u.save(b);
         },
         false, eFailure::conflict},
        {"a check refuses the value", {},
         [](cUnitOfWork& u, cNote& b) {
             b["title"] = "refused";
             return u.save(b);
         },
         true, eFailure::refused},
        {"a trigger refuses the row", {},
         [](cUnitOfWork& u, cNote& b) {
             b["body"] = "vetoed";
             return u.save(b);
         },
         true, eFailure::refused},
        {"a key is taken", {},
         [of_step](cUnitOfWork& u, cNote&) {
             // reset() has already given the key 1 to a row, so the primary key refuses this
             // insert.
             return of_step(u.run({"insert into note (pk, title) values (1, 'twice')"}));
         },
         true, eFailure::refused},
        {"the connection is lost", {},
         [this](cUnitOfWork& u, cNote& b) {
             auto pid = u.run({"select pg_backend_pid()"}, {.return_data = true});
             auto su = m_db.connect({.account = eAccount::superuser});
             qzTestDb::exec(su.get(), "select pg_terminate_backend($1::int)", {(*pid.value().rows)[0][0].to_text()});
             return u.save(b);
         },
         true, eFailure::connection_lost},
        {"a statement is cancelled at its timeout", {},
         [of_step](cUnitOfWork& u, cNote&) {
             // "set local" lasts until the end of the transaction, so the rollback takes the limit
             // back with it. The sleep of 30 seconds is cancelled after 50 milliseconds.
             return of_step(u.run({"set local statement_timeout = 50", "select pg_sleep(30)"}));
         },
         true, eFailure::cancelled},
        {"any other database error", {},
         [of_step](cUnitOfWork& u, cNote&) { return of_step(u.run({"select 1/0"})); }, true, eFailure::other},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        cNote a(1), b(2);
        a["title"] = "a in unit";
        b["title"] = "b in unit";
        if (c.before) c.before();
        cUnitOfWork unit;
        ASSERT_TRUE(unit.save(a).ok());
        // Stays empty when the step throws, so the checks of the result below apply to returned
        // failures only.
        std::optional<cResult<void>> answered;
        bool thrown = false;
        try {
            answered = c.step(unit, b);
        } catch (const std::exception& e) {
            thrown = true;
            EXPECT_EQ(failure_kind(e), c.kind) << e.what();
        }
        EXPECT_EQ(thrown, c.thrown);
        if (answered) {
            EXPECT_FALSE(answered->ok());
            EXPECT_EQ(answered->kind(), c.kind) << answered->message();
        }
        ASSERT_TRUE(unit.failure());
        EXPECT_EQ(unit.failure()->kind, c.kind);
        // A harmless statement that would succeed in an open unit; here it is not run but answered
        // with the failure that ended the unit.
        EXPECT_EQ(unit.run({"select 1"}).kind(), c.kind) << "a later step is refused with the same kind";
        auto committed = unit.commit();
        EXPECT_FALSE(committed.ok());
        EXPECT_EQ(committed.kind(), c.kind);
        EXPECT_EQ(committed.is_conflict(), c.kind == eFailure::conflict);
        EXPECT_EQ(value("select title from note where pk = 1"), "first") << "rolled back";
    }
}

// A writer that runs a unit of its own and commits it answers with what
// was stored, or with the failure of the unit and its kind, whether a step
// returned it or a create_* helper threw it.
TEST_F(cUnitDb, ACommittedUnitAnswersWithWhatWasStoredOrWithTheFailuresKind)
{
    using qzResult::cResult;
    using qzResult::eFailure;
    // The work of a case gets the open unit and does not commit it; commit_unit does that
    // afterwards, depending on the answer.
    struct cCase {
        const char* name;
        std::function<cResult<int>(cUnitOfWork&, cNote&)> work;
        std::optional<eFailure> kind;  // none: stored
    };
    const std::vector<cCase> cases = {
        {"stored",
         [](cUnitOfWork& u, cNote& n) {
             u.save_or_throw(n);
             return cResult<int>::success(4);
         },
         std::nullopt},
        {"a step's conflict returned",
         [this](cUnitOfWork& u, cNote& n) {
             exec("update note set body = 'other' where pk = 1");
             auto saved = u.save(n);
             // The failed save has no int to give, so its failure is carried over into the type of
             // the work's answer.
             return saved.ok() ? cResult<int>::success(4) : qzResult::failure_of<int>(saved);
         },
         eFailure::conflict},
        {"a helper's conflict thrown",
         [](cUnitOfWork& u, cNote& n) {
             (void)u.save(n);
             // Finds none of the one row expected and throws out of the work; commit_unit must
             // turn this into a returned conflict.
             u.run_or_throw({"select pk from note where pk = 9"}, {.expect_rows = 1, .conflict_message = "gone"});
             return cResult<int>::success(4);
         },
         eFailure::conflict},
        {"the work's own refusal",
         [](cUnitOfWork& u, cNote& n) {
             (void)u.save(n);
             // No step has failed here, so the unit alone would be fit to commit. The refusal in
             // the answer must be enough to roll back the save before it.
             return cResult<int>::failure("not like this", eFailure::refused);
         },
         eFailure::refused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        cNote n(1);
        n["title"] = "committed";
        auto answer = commit_unit([&](cUnitOfWork& u) { return c.work(u, n); });
        // An empty kind means stored, so the answer must be ok exactly when the case names no
        // failure.
        EXPECT_EQ(answer.ok(), !c.kind) << answer.message();
        if (c.kind) {
            EXPECT_EQ(answer.kind(), *c.kind);
            EXPECT_EQ(value("select title from note where pk = 1"), "first") << "nothing stored";
            EXPECT_TRUE(n.is_modified());
            continue;
        }
        EXPECT_EQ(answer.value(), 4);
        EXPECT_EQ(value("select title from note where pk = 1"), "committed");
        EXPECT_FALSE(n.is_modified()) << "the object took its save";
    }
    // Work that returns nothing answers with the commit's outcome alone.
    cNote n(2);
    n["title"] = "plain";
    EXPECT_TRUE(commit_unit([&n](cUnitOfWork& u) { u.save_or_throw(n); }).ok());
    EXPECT_EQ(value("select title from note where pk = 2"), "plain");
    exec("update note set body = 'other' where pk = 2");
    n["title"] = "stale";
    // n holds the version from the commit above, which the outside update has since replaced. The
    // save throws inside the work, and the caller gets a conflict as a result.
    EXPECT_TRUE(commit_unit([&n](cUnitOfWork& u) { u.save_or_throw(n); }).is_conflict());
}

TEST_F(cUnitDb, OnAGivenConnection)
{
    auto conn = qzPG2::get_connection({.readonly = false});
    cNote a(1);
    a["title"] = "given";
    {
        // The inner scope ends the unit before the connection is checked: it belongs to the caller
        // and must stay open, with no transaction left on it.
        cUnitOfWork unit({.conn = conn});
        ASSERT_TRUE(unit.save(a).ok());
        ASSERT_TRUE(unit.commit().ok());
    }
    EXPECT_FALSE(conn->closed());
    EXPECT_FALSE(conn->in_transaction());
    EXPECT_EQ(notes(), "given/text,second/-,third/");

    // The owner ended the transaction behind the unit's back: what it
    // stored is unknown, so the object takes nothing and its next save
    // conflicts rather than overwrite.
    a["title"] = "ended outside";
    {
        cUnitOfWork unit({.conn = conn});
        ASSERT_TRUE(unit.save(a).ok());
        // Really stores the update of a, so the row now has a new version that the object does not
        // know.
        conn->commit();
        EXPECT_THROW(unit.commit(), std::logic_error);
        ASSERT_TRUE(unit.failure());
        EXPECT_EQ(unit.failure()->subject, "commit");
    }
    EXPECT_TRUE(a.is_modified());
    // The object kept its old version, which no longer matches the row, even though the title in
    // the table is its own.
    EXPECT_FALSE(a.save().ok());
    a.refetch_payload(true);

    // connections that would let work escape the one transaction, or mix
    // other work into it
    auto busy = qzPG2::get_connection({.readonly = false});
    // Leaves a transaction open on the connection; a unit started there would commit or roll back
    // this work together with its own.
    qzPG2::run_rw_queries({"select 1"}, {.link_obj = busy});
    auto autocommitting = qzPG2::get_connection({.readonly = false});
    autocommitting->set_autocommit(true);
    auto closed = qzPG2::get_connection({.readonly = false});
    closed->close();
    // The last one is taken without asking for write access, unlike the other three.
    for (const auto& refused : {busy, autocommitting, closed, qzPG2::get_connection()}) {
        // The constructor itself must refuse, before any step could run on such a connection.
        EXPECT_THROW(cUnitOfWork({.conn = refused}), std::invalid_argument);
    }
}
