// Database work off the GUI thread against the test server: cancelling a
// running statement, a control's newest answer, the SQL provider on a
// worker, and the pool that serves the workers (slots given back, no
// connecting under its lock). The test thread plays the GUI thread.

#include "qzGuiBroker.hpp"
#include "qzMatchProvider.hpp"
#include "qzTasks.hpp"
#include "qzTestBroker.hpp"
#include "test_qzPG2Support.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using namespace qzPG2;
using qzValue::cValue;

namespace qzTasks_test {

using qzTestBroker::pump_for;
using qzTestBroker::pump_until;

// Whether a session of the test account runs a statement starting so (each
// test sleeps with a text of its own: test processes run side by side).
bool server_runs(const std::string& prefix)
{
    auto probe = qzTestDb::connect();
    auto n = qzTestDb::query_value(probe.get(),
                                   "select count(*) from pg_stat_activity where state = 'active' "
                                   "and pid <> pg_backend_pid() and query like $1 || '%'",
                                   {prefix});
    return n && *n != "0";
}

std::string first_text(const cQueryResult& r) { return (*r.rows)[0][0].as_text(); }

class TasksDb : public ::testing::Test {
protected:
    void SetUp() override
    {
        qzGuiBroker::set_call_after({});
        qzPG2::shutdown();
        qzPG2Test::use_login();
    }
    void TearDown() override
    {
        qzTasks::shutdown();
        while (qzGuiBroker::run_pending_calls() > 0) {
        }
        qzPG2::shutdown();
    }
};

// A TCP port on the loopback that takes connections into its backlog and
// never answers: a server that hangs in the middle of the log-in.
class cSilentServer {
public:
    cSilentServer()
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(m_fd, 8) != 0 ||
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("cannot listen on the loopback");
        m_port = ntohs(a.sin_port);
    }
    ~cSilentServer() { close(); }
    cSilentServer(const cSilentServer&) = delete;
    cSilentServer& operator=(const cSilentServer&) = delete;

    int port() const { return m_port; }
    // A client waits in the backlog (the listening socket reads ready).
    bool wait_for_client(int timeout_ms) const
    {
        pollfd p{m_fd, POLLIN, 0};
        return ::poll(&p, 1, timeout_ms) == 1;
    }
    // Resets the connections waiting in the backlog.
    void close()
    {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd = -1;
    int m_port = 0;
};

}  // namespace qzTasks_test
using namespace qzTasks_test;

TEST_F(TasksDb, a_cancelled_sleeping_statement_ends_at_once_and_is_never_answered)
{
    // The statement would sleep for a minute; cancelled, it ends far sooner
    // even on a machine loaded by other tests (a cancel is a new connection
    // to the server, which forks for it).
    bool answered = false, failed = false;
    auto task = qzTasks::submit(
        [] { return first_text(run_ro_queries({"select pg_sleep(60)::text as cancel_me"})); },
        [&](std::string) { answered = true; }, [&](std::exception_ptr) { failed = true; });
    // cancel once the server really runs it, not before it was sent
    ASSERT_TRUE(pump_until([] { return server_runs("select pg_sleep(60)::text as cancel_me"); }, 30000ms));
    const auto start = std::chrono::steady_clock::now();
    task.cancel();
    ASSERT_TRUE(task.wait_done(30000ms)) << "the statement ran on";
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, 10s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    EXPECT_FALSE(server_runs("select pg_sleep(60)::text as cancel_me"));
    pump_for(50ms);
    EXPECT_FALSE(answered);
    EXPECT_FALSE(failed);

    // the cancel does not spill into the next statements of the workers,
    // and their connections went back clean
    std::vector<std::string> answers;
    for (int i = 0; i < 6; ++i)
        qzTasks::submit([i] { return first_text(run_ro_queries({{"select %s::text", {i}}})); },
                        [&](std::string s) { answers.push_back(s); });
    ASSERT_TRUE(pump_until([&] { return answers.size() == 6; }));
    EXPECT_EQ(pool_usage().threads, 0u);
    EXPECT_GE(pool_usage().spare, 1u);
}

TEST_F(TasksDb, a_task_that_cancels_between_its_statements_runs_no_further_statement)
{
    // a cancel that arrives while the task is between statements would find
    // nothing to cancel on the server: the next statement must end all the
    // same, at once, and without an answer
    std::promise<void> first_done;
    auto first_done_f = first_done.get_future();
    std::promise<void> go_on;
    auto go_on_f = go_on.get_future().share();
    auto task = qzTasks::submit(
        [&first_done, go_on_f] {
            run_ro_queries({"select 1"});
            first_done.set_value();
            go_on_f.wait();
            return first_text(run_ro_queries({"select pg_sleep(60)::text as second_statement"}));
        },
        [](std::string) { ADD_FAILURE() << "answered"; });
    first_done_f.wait();
    task.cancel();
    // the first cancel reaches the server while the task is between its
    // statements, where the server ignores it
    std::this_thread::sleep_for(50ms);
    go_on.set_value();
    // the second statement would sleep for a minute
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(task.wait_done(30000ms)) << "the second statement ran on";
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    pump_for(50ms);
}

TEST_F(TasksDb, two_requests_of_one_control_give_only_the_newer_answer)
{
    qzTasks::cLatest slot;
    std::vector<std::string> answers;
    // the older statement would sleep for a minute
    auto older = slot.submit([] { return first_text(run_ro_queries({"select pg_sleep(60)::text || 'older'"})); },
                             [&](std::string s) { answers.push_back(s); });
    ASSERT_TRUE(pump_until([] { return server_runs("select pg_sleep(60)"); }, 30000ms));
    slot.submit([] { return first_text(run_ro_queries({"select 'newer'"})); },
                [&](std::string s) { answers.push_back(s); });
    ASSERT_TRUE(older.wait_done(10000ms)) << "the superseded statement was not cancelled";
    ASSERT_TRUE(pump_until([&] { return !answers.empty(); }));
    pump_for(100ms);
    EXPECT_EQ(answers, std::vector<std::string>{"newer"});
}

TEST_F(TasksDb, database_errors_reach_the_error_continuation_with_their_class)
{
    std::exception_ptr error;
    qzTasks::submit([] { return run_ro_queries({"select 1/0"}).rows->size(); }, [](std::size_t) {},
                    [&](std::exception_ptr e) { error = e; });
    ASSERT_TRUE(pump_until([&] { return static_cast<bool>(error); }));
    try {
        std::rethrow_exception(error);
    } catch (const cDataError& e) {
        EXPECT_EQ(e.sqlstate(), sql_error_codes::DIVISION_BY_ZERO);
    }
}

TEST_F(TasksDb, the_sql_provider_looks_up_on_a_worker_with_a_copy_of_its_context)
{
    qzMatchProvider::cMatchProvider_SQL2 names(
        "select n, n from (values ('alpha'), ('alpine'), ('beta')) v(n) where n %(fragment_condition)s %(ctx)s "
        "order by n",
        {{"ctx", {.where_part = "and n <> %(excl)s", .placeholder = "excl"}}});
    names.set_context("excl", cValue("alpine"));
    std::shared_ptr<qzMatchProvider::cMatchProvider> copy = names.clone_for_worker();
    ASSERT_TRUE(copy);
    // the GUI thread goes on changing the original meanwhile
    names.set_context("excl", cValue("alpha"));
    std::vector<std::string> labels;
    bool done = false;
    qzTasks::submit([copy] { return copy->getMatches("al").matches(); },
                    [&](std::vector<qzMatchProvider::cMatch> found) {
                        for (const auto& m : found) labels.push_back(m.label);
                        done = true;
                    });
    ASSERT_TRUE(pump_until([&] { return done; }));
    EXPECT_EQ(labels, std::vector<std::string>{"alpha"});
    // a subclass that does not copy itself stays on its thread
    struct cOwn : qzMatchProvider::cMatchProvider_SQL2 {
        cOwn() : cMatchProvider_SQL2("select 1, 1") {}
    };
    EXPECT_FALSE(cOwn().clone_for_worker());
}

TEST_F(TasksDb, a_thread_that_ended_gives_its_slot_and_connection_to_the_next_thread)
{
    auto mine = get_connection();
    ASSERT_EQ(k_pool_max_threads, k_pool_worker_threads + 1);
    // fill the pool: this thread and the others up to the limit
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::vector<std::thread> holders;
    std::vector<std::promise<int>> pids(k_pool_max_threads - 1);
    for (auto& pid : pids)
        holders.emplace_back([&pid, released] {
            auto c = get_connection();
            c->execute("select 1");  // leaves its transaction open
            pid.set_value(c->backend_pid());
            released.wait();
        });
    std::vector<int> held;
    for (auto& pid : pids) held.push_back(pid.get_future().get());
    EXPECT_EQ(pool_usage().threads, k_pool_max_threads);

    // one too many: refused, with the limit named
    std::thread([] {
        try {
            get_connection();
            ADD_FAILURE() << "a thread beyond the limit got a connection";
        } catch (const cPoolExhaustedError& e) {
            EXPECT_NE(std::string(e.what()).find("limit"), std::string::npos) << e.what();
        }
    }).join();

    release.set_value();
    for (auto& t : holders) t.join();
    EXPECT_EQ(pool_usage().threads, 1u);
    EXPECT_EQ(pool_usage().spare, held.size());

    // the next thread gets one of them, opened before, with no transaction left
    int pid = 0;
    bool in_tx = true;
    std::thread([&] {
        auto c = get_connection();
        pid = c->backend_pid();
        in_tx = c->in_transaction();
        EXPECT_EQ((*run_ro_queries({"select 5"}).rows)[0][0], cValue(5));
    }).join();
    EXPECT_NE(std::find(held.begin(), held.end(), pid), held.end()) << "a new connection was opened";
    EXPECT_FALSE(in_tx);
    // and a thread keeps its own connection all along
    EXPECT_EQ(get_connection().get(), mine.get());
}

TEST_F(TasksDb, a_connection_given_back_before_a_change_of_session_settings_is_not_handed_on)
{
    int before = 0;
    std::thread([&] { before = get_connection()->backend_pid(); }).join();
    ASSERT_EQ(pool_usage().spare, 1u);
    ASSERT_TRUE(set_default_client_encoding("latin1"));
    EXPECT_EQ(pool_usage().spare, 0u);
    int after = 0;
    std::string encoding;
    std::thread([&] {
        auto c = get_connection();
        after = c->backend_pid();
        encoding = first_text(run_ro_queries({"select current_setting('client_encoding')"}));
    }).join();
    set_default_client_encoding("UTF8");
    EXPECT_NE(after, before);
    EXPECT_EQ(encoding, "LATIN1");
}

TEST_F(TasksDb, a_connection_still_held_elsewhere_is_not_handed_to_the_next_thread)
{
    cConnectionPtr kept;
    std::thread([&] { kept = get_connection(); }).join();
    EXPECT_EQ(pool_usage().threads, 0u);
    EXPECT_EQ(pool_usage().spare, 0u);
    std::thread([&] { EXPECT_NE(get_connection().get(), kept.get()); }).join();
    EXPECT_FALSE(kept->closed());
}

TEST_F(TasksDb, a_connect_that_hangs_keeps_no_other_thread_from_its_connection)
{
    // a thread with its connection, which asks again while another connects
    std::promise<cConnection*> first_p, again_p;
    std::promise<void> ask_p, end_p;
    auto ask = ask_p.get_future().share();
    auto end = end_p.get_future().share();
    std::thread holder([&first_p, &again_p, ask, end] {
        first_p.set_value(get_connection().get());
        ask.wait();
        try {
            auto c = get_connection();
            EXPECT_EQ(first_text(run_ro_queries({"select 'still reading'"})), "still reading");
            again_p.set_value(c.get());
        } catch (...) {
            again_p.set_exception(std::current_exception());
        }
        end.wait();
    });
    cConnection* first = first_p.get_future().get();

    cSilentServer silent;
    auto login = qzPG2Test::login_for();
    login.port = std::to_string(silent.port());
    qzLoginInfo::set_default_login(login);
    std::atomic<bool> returned = false;
    std::exception_ptr error;
    std::thread hanging([&] {
        try {
            get_connection();
        } catch (...) {
            error = std::current_exception();
        }
        returned = true;
    });
    // (not asked through the pool: a pool that connects under its lock
    // would not answer)
    ASSERT_TRUE(silent.wait_for_client(3000));
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(returned) << "the silent server did not hang the connect";

    ask_p.set_value();
    auto again = again_p.get_future();
    // a pool that connects under its lock fails here instead of hanging
    // (the connect to the silent server lasts until it is closed below)
    const bool quick = again.wait_for(10000ms) == std::future_status::ready;
    EXPECT_TRUE(quick) << "a connect in progress kept another thread from its connection";
    silent.close();
    hanging.join();
    if (quick) {
        EXPECT_EQ(again.get(), first);
    }
    end_p.set_value();
    holder.join();
    qzPG2Test::use_login();
    ASSERT_TRUE(error);
    EXPECT_THROW(std::rethrow_exception(error), cOperationalError);
    // the failed connect gave its slot back
    EXPECT_EQ(pool_usage().threads, 0u);
}
