// Costs of the clinical record on a patient with a long history: 300
// encounters, 40 episodes, 3,000 progress notes. Needs a server: the
// environment variable QZ_TEST_DB_ENV names the parameter file that
// server/testdb.sh writes, e.g.
//
//   bash server/testdb.sh start --env-file /tmp/qz-bench.env
//   QZ_TEST_DB_ENV=/tmp/qz-bench.env build/bench/bench_qzClinicalRecord
//   bash server/testdb.sh stop --env-file /tmp/qz-bench.env
//
// The record is opened as the practice account, as a user opens it.
//   BM_open_record_new_encounter     opening when the last encounter is days
//                                    old: audit, clean-up, a new encounter
//   BM_open_record_recent_encounter  opening again within the minimum TTL
//   BM_save_note                     one note on a new read-write connection;
//                                    the counter median_ms is the median
//   BM_save_note_back_to_back        the same without a pause: the next
//                                    connection is often not ready, and the
//                                    write opens its own
//   BM_new_rw_connection             opening one, without the prepared one
// As in the desktop client, writes take the read-write connection prepared
// in advance; between the rounds of the first three the benchmark waits
// (untimed) until the next one stands ready, as it does between two actions
// of a user.
// Targets: opening under 50 ms, saving a note under 20 ms (median).

#include "qzClinNarrative.hpp"
#include "qzClinicalRecord.hpp"
#include "qzDateTime.hpp"
#include "qzLoginInfo.hpp"
#include "qzPG2.hpp"
#include "qzBenchSupport.hpp"

#include <benchmark/benchmark.h>

#include <libpq-fe.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using qzBench::exec_value;

// The patient with the long history, made once by the owner.
struct cFixture : qzBench::cLongRecord {
    std::int64_t episode = 0;

    cFixture()
    {
        PGconn* c = owner.get();
        exec_value(c, "ANALYZE");
        episode = std::stoll(exec_value(c, "SELECT min(pk) FROM clin.episode"));
        // As in the desktop client, writes take a connection opened in advance.
        qzPG2::prepare_rw_connections(true);
    }

    // Users act seconds apart: by then the next connection stands ready.
    static void wait_for_connection(benchmark::State& state)
    {
        state.PauseTiming();
        if (!qzPG2::wait_for_prepared_rw_connection(std::chrono::seconds(10)))
            state.SkipWithError("no read-write connection was prepared");
        state.ResumeTiming();
    }

    // Makes every encounter of the patient days old again, so that opening
    // starts a new one.
    void age_encounters() const
    {
        exec_value(owner.get(), "UPDATE clin.encounter SET last_affirmed = least(last_affirmed, now() - interval '2 days'), "
                                "started = least(started, now() - interval '2 days 20 minutes') "
                                "WHERE fk_patient = " + std::to_string(patient));
    }
};

cFixture& fixture()
{
    static cFixture f;
    return f;
}

void BM_open_record_new_encounter(benchmark::State& state)
{
    auto& f = fixture();
    { f.age_encounters(); qzClinicalRecord::cClinicalRecord warm(f.patient); }
    for (auto _ : state) {
        state.PauseTiming();
        f.age_encounters();
        state.ResumeTiming();
        cFixture::wait_for_connection(state);
        qzClinicalRecord::cClinicalRecord emr(f.patient);
        benchmark::DoNotOptimize(emr.active_encounter().pk());
    }
}
BENCHMARK(BM_open_record_new_encounter)->Unit(benchmark::kMillisecond)->Iterations(30);

void BM_open_record_recent_encounter(benchmark::State& state)
{
    auto& f = fixture();
    { qzClinicalRecord::cClinicalRecord warm(f.patient); }
    for (auto _ : state) {
        cFixture::wait_for_connection(state);
        qzClinicalRecord::cClinicalRecord emr(f.patient);
        benchmark::DoNotOptimize(emr.active_encounter().pk());
    }
}
BENCHMARK(BM_open_record_recent_encounter)->Unit(benchmark::kMillisecond)->Iterations(30);

void BM_save_note(benchmark::State& state)
{
    auto& f = fixture();
    qzClinicalRecord::cClinicalRecord emr(f.patient);
    const auto encounter = emr.active_encounter().pk();
    std::vector<double> ms;
    int n = 0;
    for (auto _ : state) {
        cFixture::wait_for_connection(state);
        const auto start = std::chrono::steady_clock::now();
        auto note = qzClinNarrative::create_clin_narrative("bench note " + std::to_string(++n), "s", f.episode, encounter);
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        benchmark::DoNotOptimize(note);
    }
    std::sort(ms.begin(), ms.end());
    if (!ms.empty()) state.counters["median_ms"] = ms[ms.size() / 2];
}
BENCHMARK(BM_save_note)->Unit(benchmark::kMillisecond)->Iterations(100);

void BM_save_note_back_to_back(benchmark::State& state)
{
    auto& f = fixture();
    qzClinicalRecord::cClinicalRecord emr(f.patient);
    const auto encounter = emr.active_encounter().pk();
    int n = 0;
    for (auto _ : state) {
        auto note = qzClinNarrative::create_clin_narrative("rushed note " + std::to_string(++n), "s", f.episode, encounter);
        benchmark::DoNotOptimize(note);
    }
}
BENCHMARK(BM_save_note_back_to_back)->Unit(benchmark::kMillisecond)->Iterations(50);

// The floor under both: a new read-write connection, and one committed
// insert on it.
void BM_new_rw_connection(benchmark::State& state)
{
    fixture();
    // An explicit DSN passes by the prepared connection.
    const std::string dsn = qzLoginInfo::get_default_dsn();
    for (auto _ : state) {
        auto conn = qzPG2::get_connection({.dsn = dsn, .readonly = false});
        benchmark::DoNotOptimize(conn);
    }
}
BENCHMARK(BM_new_rw_connection)->Unit(benchmark::kMillisecond)->Iterations(30);

void BM_commit_one_row(benchmark::State& state)
{
    fixture();
    auto conn = qzPG2::get_connection({.readonly = false});
    for (auto _ : state) {
        qzPG2::run_rw_queries({qzPG2::cQuery("SELECT qz.log_access2emr('bench')")}, {.link_obj = conn});
        conn->commit();
    }
}
BENCHMARK(BM_commit_one_row)->Unit(benchmark::kMillisecond)->Iterations(30);

}  // namespace

QZ_BENCHMARK_MAIN()
