// From a COMMIT on one connection to the change signal of the listener on
// another: the listener waits on its socket, never for its poll round.
// Needs a server: the environment variable QZ_TEST_DB_ENV names the
// parameter file that server/testdb.sh writes, e.g.
//
//   bash server/testdb.sh start --env-file /tmp/qz-bench.env
//   QZ_TEST_DB_ENV=/tmp/qz-bench.env build/bench/bench_qzBackendListener
//   bash server/testdb.sh stop --env-file /tmp/qz-bench.env
//
// BM_commit_to_signal: the time of one round (manual time: from the COMMIT
// to the signal), as the mean of 50 rounds per repetition, with the median
// and the largest of the repetitions. Target: median under 50 ms, largest
// under 500 ms. The listener's poll round is 3 s, so a listener that waited
// for it would show seconds.

#include "qzBackendListener.hpp"
#include "qzDispatcher.hpp"
#include "qzLoginInfo.hpp"
#include "qzPG2.hpp"

#include "qzBenchSupport.hpp"

#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

struct cConnDeleter {
    void operator()(PGconn* c) const { PQfinish(c); }
};
using cConn = std::unique_ptr<PGconn, cConnDeleter>;

void exec(PGconn* c, const char* sql)
{
    std::unique_ptr<PGresult, decltype(&PQclear)> r(PQexec(c, sql), &PQclear);
    const auto status = PQresultStatus(r.get());
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) throw std::runtime_error(PQerrorMessage(c));
}

// A writing connection: the database's sessions read only by default.
cConn connect_as(const qzLoginInfo::LoginInfo& login)
{
    cConn c(PQconnectdb(qzLoginInfo::dsn_of(login).c_str()));
    if (PQstatus(c.get()) != CONNECTION_OK) throw std::runtime_error(PQerrorMessage(c.get()));
    exec(c.get(), "SET default_transaction_read_only TO off");
    return c;
}

// Counts the signals of the bench's table; wakes the waiting round.
struct cSignals {
    std::mutex mutex;
    std::condition_variable cv;
    long count = 0;
};

void BM_commit_to_signal(benchmark::State& state)
{
    const auto env = qzBench::read_env_file();
    const auto dbo = qzBench::login_from_env(env, "QZ_TEST_DB_DBO_");
    auto owner = connect_as(dbo);
    // A table of the bench's own, registered as the client's tables are.
    exec(owner.get(), "CREATE TABLE IF NOT EXISTS public.bench_listener_kind "
                      "(pk integer GENERATED ALWAYS AS IDENTITY PRIMARY KEY, name text)");
    exec(owner.get(), "SELECT qz.register_notifying_table('public', 'bench_listener_kind', 'bench_listener_kind')");
    qzLoginInfo::set_default_login(dbo);

    auto signals = std::make_shared<cSignals>();
    qzDispatcher::cConnection receiver(
        [signals](const qzDispatcher::cKwargs&) {
            {
                std::lock_guard lock(signals->mutex);
                ++signals->count;
            }
            signals->cv.notify_all();
        },
        {.signal = "bench_listener_kind_mod_db"});
    qzBackendListener::cListener listener(qzPG2::get_raw_connection({.dsn = qzLoginInfo::dsn_of(dbo)}));
    auto writer = connect_as(dbo);

    for (auto _ : state) {
        long before = 0;
        {
            std::lock_guard lock(signals->mutex);
            before = signals->count;
        }
        exec(writer.get(), "BEGIN");
        exec(writer.get(), "INSERT INTO public.bench_listener_kind (name) VALUES ('x')");
        const auto start = std::chrono::steady_clock::now();
        exec(writer.get(), "COMMIT");
        std::unique_lock lock(signals->mutex);
        if (!signals->cv.wait_for(lock, std::chrono::seconds(30), [&] { return signals->count > before; })) {
            state.SkipWithError("no signal within 30 s");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    listener.shutdown();
    exec(owner.get(), "DELETE FROM public.bench_listener_kind");
}
BENCHMARK(BM_commit_to_signal)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(50)
    ->Repetitions(20)
    ->ComputeStatistics("max", [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); });

}  // namespace

int main(int argc, char** argv) { return qzBench::run_benchmarks(argc, argv); }
