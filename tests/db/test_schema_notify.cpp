// The change notifications of registered tables, as another workstation's
// listener receives them: channel names, delivery on commit only, the
// sending backend, and what registration accepts.

#include "qzTestDb.hpp"

#include <gtest/gtest.h>

#include <sys/select.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

using namespace qzTestDb;

namespace {

// The name goes unquoted into NOTIFY and quoted into LISTEN, so it must stay a plain lower-case
// identifier. SetUp repeats it as a literal; change both together, or the collecting calls run
// into their timeout.
const std::string sync_channel = "qz_test_sync";

// Holds copies, because the PGnotify it is filled from is freed at once. backend_pid is the server
// process of the session that sent the notification.
struct cChannelNote {
    std::string channel;
    int backend_pid;
};

// Everything that arrives on `listener` before the next notification on the
// sync channel. Notifications leave the server in commit order, so once the
// sync arrives, everything committed before it has arrived too.
std::vector<cChannelNote> collect_until_sync(PGconn* listener, std::chrono::milliseconds timeout = std::chrono::seconds(10))
{
    std::vector<cChannelNote> notes;
    // One deadline covers the whole loop, so a stream of other notifications cannot keep extending
    // the wait.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // PQnotifies only hands out what libpq has already read, so the socket has to be read
        // first. PQconsumeInput does not block when nothing has arrived.
        if (!PQconsumeInput(listener)) throw std::runtime_error(PQerrorMessage(listener));
        // Drain everything before going to select(): a notification already buffered in libpq no
        // longer makes the socket readable, and waiting for it there would be in vain.
        while (PGnotify* n = PQnotifies(listener)) {
            std::string channel = n->relname;
            int pid = n->be_pid;
            PQfreemem(n);
            // The sync itself is not reported. Whatever follows it stays queued in libpq for the
            // next call, which is how run_in_tx separates before from after.
            if (channel == sync_channel) return notes;
            notes.push_back({channel, pid});
        }
        auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
        // Throwing keeps a lost sync from looking like an empty result, which several tests expect
        // as the correct outcome.
        if (left.count() <= 0) throw std::runtime_error("no sync notification within the timeout");
        int fd = PQsocket(listener);
        fd_set in;
        FD_ZERO(&in);
        FD_SET(fd, &in);
        // select() wants seconds and microseconds apart: 9500000 microseconds left become 9 and
        // 500000. The check above guarantees a positive value.
        timeval tv{static_cast<time_t>(left.count() / 1000000), static_cast<suseconds_t>(left.count() % 1000000)};
        // A timeout returns 0 and is not an error here; the loop then reads once more and throws
        // at the deadline check if the sync is still absent.
        if (select(fd + 1, &in, nullptr, nullptr, &tv) < 0) throw std::runtime_error("select() failed");
    }
}

// Sorting makes the comparison independent of the order in which one commit's channels arrive.
// Duplicates are kept, so a channel notified twice fails the test.
std::vector<std::string> channels(const std::vector<cChannelNote>& notes)
{
    std::vector<std::string> out;
    for (const auto& n : notes) out.push_back(n.channel);
    std::sort(out.begin(), out.end());
    return out;
}

// Each test gets a fresh scratch database and four sessions: _dbo creates and registers tables,
// _writer changes rows, _listener receives, and _syncer marks points in the stream of
// notifications.
class SchemaNotify : public ::testing::Test {
protected:
    void SetUp() override
    {
        _dbo = _scratch.connect({.account = eAccount::dbo, .read_write = true});
        exec(_dbo.get(), "CREATE TABLE public.scratch_note (pk integer GENERATED ALWAYS AS IDENTITY PRIMARY KEY, "
                         "fk_identity integer, note text)");
        // This table has no person column, so its changes go to a channel with nothing after the
        // colon.
        exec(_dbo.get(), "CREATE TABLE public.scratch_kind (pk integer GENERATED ALWAYS AS IDENTITY PRIMARY KEY, "
                         "name text)");
        // Entries reach their person through their visit.
        exec(_dbo.get(), "CREATE TABLE public.scratch_visit (pk integer PRIMARY KEY, fk_identity integer NOT NULL)");
        exec(_dbo.get(), "CREATE TABLE public.scratch_entry (pk integer GENERATED ALWAYS AS IDENTITY PRIMARY KEY, "
                         "fk_visit integer NOT NULL REFERENCES public.scratch_visit (pk), text text)");
        // The signature has to agree with the text 'public.scratch_visit_person(integer)' given at
        // registration.
        exec(_dbo.get(), "CREATE FUNCTION public.scratch_visit_person(integer) RETURNS integer LANGUAGE sql STABLE "
                         "AS 'SELECT fk_identity FROM public.scratch_visit WHERE pk = $1'");
        // Visit 1 belongs to person 12 and visit 2 to person 15, so moving an entry from visit 1
        // to visit 2 concerns both persons.
        exec(_dbo.get(), "INSERT INTO public.scratch_visit VALUES (1, 12), (2, 15)");
        // The tables are created by the dbo account while the writer uses a practice account, so
        // it needs these rights. TRUNCATE is a privilege of its own in PostgreSQL, not implied by
        // DELETE.
        exec(_dbo.get(), R"(GRANT SELECT, INSERT, UPDATE, DELETE, TRUNCATE ON public.scratch_note, public.scratch_kind,
                            public.scratch_visit, public.scratch_entry TO "qz-staff")");
        // Arguments are schema, table, signal and person key column. The channel is the signal,
        // then "_mod_db:", then the key, as in scratch_note_mod_db:12.
        exec(_dbo.get(), "SELECT qz.register_notifying_table('public', 'scratch_note', 'scratch_note', 'fk_identity')");
        exec(_dbo.get(), "SELECT qz.register_notifying_table('public', 'scratch_kind', 'scratch_kind')");
        // The column holds a visit key here, so a fifth argument names the function that turns it
        // into the person key.
        exec(_dbo.get(), "SELECT qz.register_notifying_table('public', 'scratch_entry', 'scratch_entry', 'fk_visit', "
                         "'public.scratch_visit_person(integer)')");

        // Both sides are practice accounts, as on two workstations.
        _listener = _scratch.connect();
        // The names contain a colon and must be quoted. Only persons 12 and 15 are listened for,
        // so a notification sent for any other key shows up as a missing channel, not as an extra
        // one.
        for (const char* ch : {"scratch_note_mod_db:12", "scratch_note_mod_db:15", "scratch_kind_mod_db:",
                               "scratch_entry_mod_db:12", "scratch_entry_mod_db:15", "qz_test_sync"})
            exec(_listener.get(), std::string("LISTEN \"") + ch + "\"");
        _writer = _scratch.connect({.read_write = true});
        // The sync needs a session of its own. Sent by the writer inside its open transaction, it
        // would be held back until the commit, and the collection before the commit would time
        // out.
        _syncer = _scratch.connect();
    }

    void sync() { exec(_syncer.get(), "NOTIFY " + sync_channel); }

    // Runs the statements in one transaction and returns what the listener
    // received before the commit and after it.
    std::pair<std::vector<cChannelNote>, std::vector<cChannelNote>> run_in_tx(const std::vector<std::string>& statements,
                                                                  bool commit = true)
    {
        exec(_writer.get(), "BEGIN");
        for (const auto& s : statements) exec(_writer.get(), s);
        // This first sync is sent while the writer's transaction is still open, so anything
        // collected ahead of it was delivered too early.
        sync();
        auto before = collect_until_sync(_listener.get());
        exec(_writer.get(), commit ? "COMMIT" : "ROLLBACK");
        // The second sync follows the COMMIT or ROLLBACK, so even an empty result is conclusive
        // without waiting for some fixed time.
        sync();
        auto after = collect_until_sync(_listener.get());
        return {before, after};
    }

    // Members are destroyed in reverse order, so the connections declared below close before the
    // scratch database goes.
    cScratchDatabase _scratch;
    cConn _dbo, _listener, _writer, _syncer;
};

TEST_F(SchemaNotify, ChangesNotifyTheirChannelOnCommit)
{
    // The names in expected must be in sorted order, because channels() sorts what was received.
    struct cCase {
        const char* what;
        std::vector<std::string> statements;
        std::vector<std::string> expected;
    };
    // The cases commit and build on each other, so their order matters. The first three leave
    // three rows for person 12, the fourth moves them all to person 15, and the fifth deletes them
    // there. PostgreSQL delivers identical notifications of one transaction once, which is why two
    // inserted and three updated rows give a single one.
    const std::vector<cCase> cases = {
        {"insert for person 12", {"INSERT INTO public.scratch_note (fk_identity, note) VALUES (12, 'a')"},
         {"scratch_note_mod_db:12"}},
        {"update of person 12's row", {"UPDATE public.scratch_note SET note = 'b' WHERE fk_identity = 12"},
         {"scratch_note_mod_db:12"}},
        {"several rows of one person notify once",
         {"INSERT INTO public.scratch_note (fk_identity, note) VALUES (12, 'c'), (12, 'd')",
          "UPDATE public.scratch_note SET note = note || '!' WHERE fk_identity = 12"},
         {"scratch_note_mod_db:12"}},
        {"row moved from person 12 to 15 concerns both",
         {"UPDATE public.scratch_note SET fk_identity = 15 WHERE fk_identity = 12"},
         {"scratch_note_mod_db:12", "scratch_note_mod_db:15"}},
        {"delete of person 15's row", {"DELETE FROM public.scratch_note WHERE fk_identity = 15"},
         {"scratch_note_mod_db:15"}},
        {"row without person notifies nobody", {"INSERT INTO public.scratch_note (note) VALUES ('orphan')"}, {}},
        {"unspecific insert", {"INSERT INTO public.scratch_kind (name) VALUES ('letter')"}, {"scratch_kind_mod_db:"}},
        {"unspecific update", {"UPDATE public.scratch_kind SET name = 'note'"}, {"scratch_kind_mod_db:"}},
        {"unspecific delete", {"DELETE FROM public.scratch_kind"}, {"scratch_kind_mod_db:"}},
        {"unspecific truncate", {"TRUNCATE public.scratch_kind"}, {"scratch_kind_mod_db:"}},
        {"update that matches no row", {"UPDATE public.scratch_kind SET name = 'x' WHERE false"}, {}},
        {"person found through the visit", {"INSERT INTO public.scratch_entry (fk_visit, text) VALUES (1, 'a')"},
         {"scratch_entry_mod_db:12"}},
        {"entry moved to a visit of another person", {"UPDATE public.scratch_entry SET fk_visit = 2"},
         {"scratch_entry_mod_db:12", "scratch_entry_mod_db:15"}},
        {"entry deleted", {"DELETE FROM public.scratch_entry"}, {"scratch_entry_mod_db:15"}},
    };
    const int writer_pid = PQbackendPID(_writer.get());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto [before, after] = run_in_tx(c.statements);
        // The message is evaluated only when the check fails, and then before has a first element.
        EXPECT_TRUE(before.empty()) << "delivered before commit: " << before.front().channel;
        EXPECT_EQ(channels(after), c.expected);
        for (const auto& n : after) EXPECT_EQ(n.backend_pid, writer_pid) << n.channel;
    }
}

TEST_F(SchemaNotify, RolledBackChangeNotifiesNobody)
{
    auto [before, after] = run_in_tx({"INSERT INTO public.scratch_note (fk_identity, note) VALUES (12, 'a')",
                                      "INSERT INTO public.scratch_kind (name) VALUES ('x')"},
                                     /*commit=*/false);
    EXPECT_TRUE(before.empty());
    EXPECT_TRUE(after.empty()) << after.front().channel;
}

TEST_F(SchemaNotify, RegistryListsSignalsForTheListener)
{
    // What the client's listener reads, as a practice account (the scratch
    // tables only: the schema registers tables of its own).
    auto res = exec(_listener.get(),
                    "SELECT signal, carries_identity_pk FROM qz.notifying_tables WHERE schema_name = 'public' "
                    "ORDER BY signal");
    // Must hold before the reads below, which address rows 0 to 2 directly.
    ASSERT_EQ(PQntuples(res.get()), 3);
    EXPECT_STREQ(PQgetvalue(res.get(), 0, 0), "scratch_entry");
    // True although the registered column is fk_visit: the look-up function supplies the person
    // key.
    EXPECT_STREQ(PQgetvalue(res.get(), 0, 1), "t");
    EXPECT_STREQ(PQgetvalue(res.get(), 1, 0), "scratch_kind");
    EXPECT_STREQ(PQgetvalue(res.get(), 1, 1), "f");
    EXPECT_STREQ(PQgetvalue(res.get(), 2, 0), "scratch_note");
    EXPECT_STREQ(PQgetvalue(res.get(), 2, 1), "t");
}

TEST_F(SchemaNotify, RegisteringAgainReplacesTheRegistration)
{
    exec(_dbo.get(), "SELECT qz.register_notifying_table('public', 'scratch_kind', 'scratch_sort')");
    // The repeated call must succeed and leave a single registry row and no additional triggers.
    exec(_dbo.get(), "SELECT qz.register_notifying_table('public', 'scratch_kind', 'scratch_sort')");
    EXPECT_EQ(query_value(_dbo.get(), "SELECT count(*) FROM qz.notifying_tables WHERE table_name = 'scratch_kind'"),
              "1");
    EXPECT_EQ(query_value(_dbo.get(), "SELECT count(*) FROM pg_trigger WHERE tgrelid = 'public.scratch_kind'::regclass"),
              "2");
    // The listener still listens on scratch_kind_mod_db: as well, so a trigger left over from the
    // first registration would add that channel to the result.
    exec(_listener.get(), R"(LISTEN "scratch_sort_mod_db:")");
    auto [before, after] = run_in_tx({"INSERT INTO public.scratch_kind (name) VALUES ('x')"});
    EXPECT_EQ(channels(after), std::vector<std::string>{"scratch_sort_mod_db:"});

    // Turning an unspecific table into a person-bound one drops the
    // unspecific notification.
    exec(_dbo.get(), "ALTER TABLE public.scratch_kind ADD COLUMN fk_identity integer");
    // The signal need not match the table name. Reusing scratch_note means the channel for person
    // 15 is already listened to, and a leftover scratch_sort notification would be heard too.
    exec(_dbo.get(), "SELECT qz.register_notifying_table('public', 'scratch_kind', 'scratch_note', 'fk_identity')");
    std::tie(before, after) = run_in_tx({"INSERT INTO public.scratch_kind (name, fk_identity) VALUES ('y', 15)"});
    EXPECT_EQ(channels(after), std::vector<std::string>{"scratch_note_mod_db:15"});
}

TEST_F(SchemaNotify, RegistrationRefusesWhatCannotWork)
{
    struct cCase {
        const char* what;
        const char* call;
        const char* sqlstate;
    };
    // The codes are PostgreSQL's own: 42P01 undefined table, 42703 undefined column, 23514 check
    // violation, 42804 datatype mismatch, 22023 invalid parameter value. The type mismatch comes
    // from a text column paired with a function that takes an integer.
    const std::vector<cCase> cases = {
        {"missing table", "SELECT qz.register_notifying_table('public', 'no_such_table', 'x')", "42P01"},
        {"missing person key column", "SELECT qz.register_notifying_table('public', 'scratch_note', 'x', 'fk_patient')",
         "42703"},
        {"signal not usable as channel name", "SELECT qz.register_notifying_table('public', 'scratch_kind', 'Doc-Type')",
         "23514"},
        {"look-up of another type",
         "SELECT qz.register_notifying_table('public', 'scratch_entry', 'x', 'text', 'public.scratch_visit_person(integer)')",
         "42804"},
        {"look-up without column",
         "SELECT qz.register_notifying_table('public', 'scratch_entry', 'x', NULL, 'public.scratch_visit_person(integer)')",
         "22023"},
        {"signal too long for a channel name",
         "SELECT qz.register_notifying_table('public', 'scratch_kind', repeat('s', 41))", "23514"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            exec(_dbo.get(), c.call);
            ADD_FAILURE() << "accepted";
        } catch (const cSqlError& e) {
            EXPECT_EQ(e.sqlstate(), c.sqlstate) << e.what();
        }
    }
    // A practice account cannot register tables.
    try {
        // The writer's session may write, as the other tests show, so the refusal must come from
        // missing privilege (42501) and not from a read-only transaction.
        exec(_writer.get(), "SELECT qz.register_notifying_table('public', 'scratch_kind', 'x')");
        ADD_FAILURE() << "a practice account registered a table";
    } catch (const cSqlError& e) {
        EXPECT_EQ(e.sqlstate(), "42501") << e.what();
    }
    // The longest signal still makes a channel for any person key.
    exec(_dbo.get(), "SELECT qz.register_notifying_table('public', 'scratch_note', repeat('s', 40), 'fk_identity')");
    // With the largest integer as key the channel has 40 + 8 + 10 = 58 characters, within
    // PostgreSQL's limit of 63 bytes. Nobody listens on it; the check is that the insert does not
    // throw.
    exec(_writer.get(), "INSERT INTO public.scratch_note (fk_identity) VALUES (2147483647)");
}

}  // namespace
