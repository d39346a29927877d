// Connections the server ends under a running client: one found ended while
// idle is opened again without a word, work that fails for a lost
// connection is announced (qzPG2::k_connection_lost_signal) and the next
// request connects again, a server that refuses connections is a lost
// connection for the default login only, and a discarded pooled connection
// is never handed out again. A pooled connection is not asked before each
// statement whether it still stands: its next statement finds out, and one
// ended while idle goes on with a new session in place.

#include "qzDispatcher.hpp"
#include "test_qzPG2Support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace qzPG2;
using namespace std::chrono_literals;
using qzTestDb::eAccount;

namespace qzPG2Lost_test {

// What the layer announced, from whichever thread.
class cLostJournal {
public:
    cLostJournal()
        : m_rx(
              [this](const qzDispatcher::cKwargs& kw) {
                  std::lock_guard lock(m_mutex);
                  m_msgs.push_back(qzDispatcher::kw_get<std::string>(kw, "msg").value_or("<no msg>"));
              },
              {.signal = k_connection_lost_signal})
    {
    }
    std::vector<std::string> take()
    {
        std::lock_guard lock(m_mutex);
        return std::exchange(m_msgs, {});
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_msgs;
    qzDispatcher::cConnection m_rx;  // last: goes first
};

std::string lost_first_text(const cQueryResult& r) { return (*r.rows)[0][0].as_text(); }

// Ends the server processes and waits until they are gone: by then each
// has told its client.
void end_backends(const std::vector<int>& pids)
{
    auto su = qzTestDb::connect({.account = eAccount::superuser});
    for (int pid : pids) qzTestDb::exec(su.get(), "SELECT pg_terminate_backend($1::int)", {std::to_string(pid)});
    for (int pid : pids) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (qzTestDb::query_value(su.get(), "SELECT count(*) FROM pg_stat_activity WHERE pid = $1::int",
                                     {std::to_string(pid)}) != "0") {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "backend " << pid << " does not end";
            std::this_thread::sleep_for(10ms);
        }
    }
}

void allow_connections(const std::string& database, bool allow)
{
    auto su = qzTestDb::connect({.account = eAccount::superuser, .read_write = true});
    qzTestDb::exec(su.get(),
                   "ALTER DATABASE \"" + database + "\" WITH ALLOW_CONNECTIONS " + (allow ? "true" : "false"));
}

class qzPG2Lost : public ::testing::Test {
protected:
    void SetUp() override
    {
        shutdown();
        qzPG2Test::use_login();
    }
    void TearDown() override { shutdown(); }

    cLostJournal lost;
};

}  // namespace qzPG2Lost_test
using namespace qzPG2Lost_test;

TEST_F(qzPG2Lost, ConnectionsEndedOrDiscardedWhileIdleAreOpenedAgainWithoutAWord)
{
    const int mine = get_connection()->backend_pid();
    int spare = 0;
    std::thread([&spare] { spare = get_connection()->backend_pid(); }).join();  // given back as a spare
    ASSERT_EQ(pool_usage().spare, 1u);
    end_backends({mine, spare});

    // The thread that holds one, and a thread that would take the spare.
    EXPECT_EQ(lost_first_text(run_ro_queries({"SELECT 'read again'"})), "read again");
    EXPECT_NE(get_connection()->backend_pid(), mine);
    std::string other;
    int other_pid = 0;
    std::thread([&] {
        other = lost_first_text(run_ro_queries({"SELECT 'another thread'"}));
        other_pid = get_connection()->backend_pid();
    }).join();
    EXPECT_EQ(other, "another thread");
    EXPECT_NE(other_pid, spare);

    // Discarded by its user: closed, and the thread's next request has a
    // new connection with the pool's settings.
    auto discarded = get_connection();
    discarded->discard();
    EXPECT_TRUE(discarded->closed());
    EXPECT_THROW(discarded->execute("SELECT 1"), cInterfaceError);
    auto next = get_connection();
    EXPECT_NE(next.get(), discarded.get());
    EXPECT_TRUE(next->pooled());
    EXPECT_EQ(lost_first_text(run_ro_queries({"SELECT current_setting('default_transaction_read_only')"})), "on");

    EXPECT_EQ(lost.take(), std::vector<std::string>{}) << "nothing failed: nothing to tell";
}

TEST_F(qzPG2Lost, WorkThatFailsForALostConnectionIsAnnouncedAndTheNextRequestConnectsAgain)
{
    {
        SCOPED_TRACE("a statement running when the server ends the connection");
        const int pid = get_connection()->backend_pid();
        std::thread ender([pid] {
            auto su = qzTestDb::connect({.account = eAccount::superuser});
            const auto deadline = std::chrono::steady_clock::now() + 10s;
            while (qzTestDb::query_value(su.get(), "SELECT count(*) FROM pg_stat_activity WHERE pid = $1::int "
                                                   "AND state = 'active'",
                                         {std::to_string(pid)}) != "1" &&
                   std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(10ms);
            end_backends({pid});
        });
        EXPECT_THROW(run_ro_queries({"SELECT pg_sleep(30)"}), cConnectionLostError);
        ender.join();
        EXPECT_EQ(lost.take().size(), 1u);
        EXPECT_EQ(lost_first_text(run_ro_queries({"SELECT 'after'"})), "after");
        EXPECT_NE(get_connection()->backend_pid(), pid);
    }
    {
        SCOPED_TRACE("a transaction open when the server ends the connection");
        auto conn = get_connection();
        conn->execute("SELECT 1");
        ASSERT_TRUE(conn->in_transaction());
        end_backends({conn->backend_pid()});
        // Not replaced under the transaction's user: the work is lost, and
        // its next statement says so.
        EXPECT_EQ(get_connection().get(), conn.get());
        EXPECT_THROW(conn->execute("SELECT 2"), cConnectionLostError);
        EXPECT_EQ(lost.take().size(), 1u);
        EXPECT_EQ(lost_first_text(run_ro_queries({"SELECT 'after'"})), "after");
        EXPECT_NE(get_connection().get(), conn.get());
    }
    {
        SCOPED_TRACE("code that handles the loss itself");
        auto conn = get_connection();
        conn->execute("SELECT 1");
        end_backends({conn->backend_pid()});
        {
            cQuietLoss quiet;
            EXPECT_THROW(conn->execute("SELECT 2"), cConnectionLostError);
        }
        EXPECT_EQ(lost.take(), std::vector<std::string>{});
    }
}

TEST_F(qzPG2Lost, AServerThatRefusesConnectionsIsALostConnectionForTheDefaultLoginOnly)
{
    qzTestDb::cScratchDatabase scratch;
    qzPG2Test::use_login(eAccount::user, scratch.name());
    const int pid = get_connection()->backend_pid();
    allow_connections(scratch.name(), false);
    end_backends({pid});

    EXPECT_THROW(run_ro_queries({"SELECT 1"}), cConnectionLostError) << "read";
    EXPECT_THROW(get_connection({.readonly = false}), cConnectionLostError) << "write";
    EXPECT_THROW(get_kept_rw_connection(), cConnectionLostError) << "kept read-write";
    const auto said = lost.take();
    ASSERT_EQ(said.size(), 3u);
    EXPECT_NE(said[0].find("not currently accepting connections"), std::string::npos) << said[0];

    // A connection string of the caller's own is the caller's to judge.
    try {
        get_raw_connection({.dsn = scratch.dsn()});
        ADD_FAILURE() << "connected";
    } catch (const cConnectionLostError& e) {
        ADD_FAILURE() << "a connection of its own reported as lost: " << e.what();
    } catch (const cOperationalError&) {
    }
    // A refused login stays one.
    auto wrong = qzPG2Test::login_for(eAccount::user, scratch.name());
    wrong.password += "-wrong";
    allow_connections(scratch.name(), true);
    qzLoginInfo::set_default_login(wrong);
    EXPECT_THROW(get_connection({.readonly = false}), cAuthenticationError);
    EXPECT_EQ(lost.take(), std::vector<std::string>{});

    qzPG2Test::use_login(eAccount::user, scratch.name());
    EXPECT_EQ(lost_first_text(run_ro_queries({"SELECT 'back'"})), "back");
    shutdown();
    qzPG2Test::use_login();
}

TEST_F(qzPG2Lost, APooledConnectionEndedWhileIdleGoesOnInPlaceWithANewSessionAtItsNextStatement)
{
    auto conn = get_connection();
    struct cCase {
        const char* what;
        std::function<std::string()> read;
        std::string expected;
    };
    const std::vector<cCase> cases = {
        {"a read with parameters that runs alone",
         [] { return lost_first_text(run_ro_queries({cQuery("SELECT %s::text", cArgs{{"alone"}})})); }, "alone"},
        {"a text without parameters", [] { return lost_first_text(run_ro_queries({"SELECT 'text'"})); }, "text"},
        {"a text of several statements",
         [] { return lost_first_text(run_ro_queries({"SELECT 'first'; SELECT 'several'"})); }, "several"},
        {"reads in a transaction of their own",
         [] { return lost_first_text(run_ro_queries({"SELECT 1", "SELECT 'transaction'"})); }, "transaction"},
        {"the description of a statement",
         [&conn] {
             auto columns = conn->describe("SELECT 1 AS described");
             conn->rollback();
             return columns.at(0).name;
         },
         "described"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const int before = conn->backend_pid();
        end_backends({before});
        EXPECT_EQ(c.read(), c.expected);
        EXPECT_EQ(get_connection().get(), conn.get());
        EXPECT_NE(conn->backend_pid(), before);
        EXPECT_EQ(lost.take(), std::vector<std::string>{}) << "nothing failed: nothing to tell";
    }
    // In the pool's settings, and its running statements still cancellable.
    EXPECT_EQ(lost_first_text(run_ro_queries({"SELECT current_setting('default_transaction_read_only') || "
                                              "current_setting('transaction_isolation') || split_part(current_setting('DateStyle'), ',', 1)"})),
              "onread committedISO");
    const auto me = std::this_thread::get_id();
    std::thread canceller([me, pid = conn->backend_pid()] {
        auto su = qzTestDb::connect({.account = eAccount::superuser});
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (qzTestDb::query_value(su.get(), "SELECT count(*) FROM pg_stat_activity WHERE pid = $1::int "
                                               "AND state = 'active'",
                                     {std::to_string(pid)}) != "1" &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        cancel_pooled_statement(me);
    });
    EXPECT_THROW(run_ro_queries({"SELECT pg_sleep(30)"}), cQueryCanceledError);
    canceller.join();
    // A statement the server refuses stays the statement's error; the
    // connection goes on.
    const int pid = conn->backend_pid();
    EXPECT_THROW(run_ro_queries({"SELEC 1"}), cProgrammingError);
    EXPECT_EQ(lost_first_text(run_ro_queries({"SELECT 'after the error'"})), "after the error");
    EXPECT_EQ(conn->backend_pid(), pid);
    EXPECT_EQ(lost.take(), std::vector<std::string>{});
}
