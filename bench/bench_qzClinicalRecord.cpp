// Costs of the clinical record on long records, each beside the same work
// in raw SQL through bare libpq on a connection that has written before.
// Needs a server: the environment variable QZ_TEST_DB_ENV names the
// parameter file that server/testdb.sh writes, e.g.
//
//   bash server/testdb.sh start --env-file /tmp/qz-bench.env
//   QZ_TEST_DB_ENV=/tmp/qz-bench.env build-bench/bench/bench_qzClinicalRecord
//   bash server/testdb.sh stop --env-file /tmp/qz-bench.env
//
// It runs on this run's copy of the benchmark data (qzBenchData.hpp: 100,000
// persons, records of 3,000 and 30,000 notes), as the practice account, as a
// user opens a record, with the continuation question registered as in the
// client (answered "new encounter").
//   BM_open_record/N        opening the record of N notes when its last
//                           encounter is days old: a new encounter
//   BM_reopen_record/N      opening it again within the minimum TTL: the
//                           encounter is re-used
//   BM_save_note            one note under the active encounter
//   BM_new_rw_connection    opening a read-write connection
//   BM_commit_one_row       one audit row committed on a connection
// The first three run both sides in every round, in turn first, and give
// the medians as counters: qz_ms (the client's code), sql_ms (raw SQL: the
// statements the work needs and nothing else) and their ratio. As in the
// desktop client, writes may take a read-write connection prepared in
// advance; between rounds the benchmark waits (untimed) until one stands
// ready, as it does between two actions of a user.
// Targets: opening under 25 ms (3,000 notes) and 50 ms (30,000), saving a
// note under 10 ms (medians).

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
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using qzBench::exec_value;

// One statement through bare libpq with text parameters; its first value.
std::string exec_params(PGconn* c, const char* sql, const std::vector<std::string>& params)
{
    std::vector<const char*> values;
    for (const auto& p : params) values.push_back(p.c_str());
    qzPG2::cPGresultHandle r(
        PQexecParams(c, sql, static_cast<int>(values.size()), nullptr, values.data(), nullptr, nullptr, 0));
    const auto st = PQresultStatus(r.get());
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) throw std::runtime_error(PQresultErrorMessage(r.get()));
    return PQntuples(r.get()) > 0 && PQnfields(r.get()) > 0 ? PQgetvalue(r.get(), 0, 0) : "";
}

struct cRecords {
    std::map<int, std::unique_ptr<qzBench::cLongRecord>> by_notes;
    qzBench::cOwnerConn raw;  // the practice account's connection of the raw side

    cRecords()
    {
        by_notes[3000] = std::make_unique<qzBench::cLongRecord>(qzBench::eRecord::notes_3000);
        by_notes[30000] = std::make_unique<qzBench::cLongRecord>(qzBench::eRecord::notes_30000);
        raw = qzBench::bench_data().connect("QZ_TEST_DB_");
        // As the client registers it; a new encounter is started.
        qzClinicalRecord::set_func_ask_user([](const qzClinicalRecord::cAskUserArgs&) { return false; });
        // As in the desktop client, writes take a connection opened in advance.
        qzPG2::prepare_rw_connections(true);
    }
    const qzBench::cLongRecord& record(int notes) const { return *by_notes.at(notes); }

    // Users act seconds apart: by then the next connection stands ready.
    static void wait_for_connection()
    {
        if (!qzPG2::wait_for_prepared_rw_connection(std::chrono::seconds(10)))
            throw std::runtime_error("no read-write connection was prepared");
    }

    // Makes every encounter of the patient days old again, so that opening
    // starts a new one.
    void age_encounters(const qzBench::cLongRecord& r) const
    {
        exec_value(r.owner.get(), "UPDATE clin.encounter SET last_affirmed = least(last_affirmed, now() - interval "
                                  "'2 days'), started = least(started, now() - interval '2 days 20 minutes') "
                                  "WHERE fk_patient = " + std::to_string(r.patient));
    }

    // The opening in raw SQL: the audit, the most recent encounter, a new
    // encounter when that is not very recent, the allergy state, in one
    // transaction.
    void raw_open(std::int64_t patient) const
    {
        PGconn* c = raw.get();
        const std::string pat = std::to_string(patient);
        exec_value(c, "BEGIN ISOLATION LEVEL READ COMMITTED");
        exec_params(c, "SELECT qz.log_access2emr($1)", {"patient [" + pat + "]"});
        const std::string recent = exec_params(
            c, "SELECT pk FROM clin.encounter WHERE fk_patient = $1 AND last_affirmed > now() - interval "
               "'1 hour 30 minutes' ORDER BY last_affirmed DESC, pk DESC LIMIT 1", {pat});
        std::string enc = recent;
        if (enc.empty())
            enc = exec_params(c, "INSERT INTO clin.encounter (fk_patient, fk_location, fk_type) VALUES ($1, -1, 0) "
                                 "RETURNING pk", {pat});
        benchmark::DoNotOptimize(exec_params(c, "SELECT * FROM clin.v_pat_encounters WHERE pk_encounter = $1", {enc}));
        exec_params(c, "INSERT INTO clin.allergy_state (fk_encounter, has_allergy) VALUES ($1, NULL) "
                       "ON CONFLICT (fk_patient) DO NOTHING", {enc});
        exec_value(c, "COMMIT");
    }
};

cRecords& records()
{
    static cRecords r;
    return r;
}

// Both sides of one piece of work in every round, in turn first; `prepare`
// runs untimed before each side, and each waits for the prepared read-write
// connection.
void pair_rounds(benchmark::State& state, const std::function<void()>& prepare, const std::function<void()>& qz,
                 const std::function<void()>& sql)
{
    qzBench::paired_rounds(state, qz, sql, [&] {
        prepare();
        cRecords::wait_for_connection();
    });
}

void BM_open_record(benchmark::State& state)
{
    auto& rs = records();
    const auto& r = rs.record(static_cast<int>(state.range(0)));
    {
        rs.age_encounters(r);
        qzClinicalRecord::cClinicalRecord warm(r.patient);
    }
    pair_rounds(
        state, [&] { rs.age_encounters(r); },
        [&] {
            qzClinicalRecord::cClinicalRecord emr(r.patient);
            benchmark::DoNotOptimize(emr.active_encounter().pk());
        },
        [&] { rs.raw_open(r.patient); });
}
BENCHMARK(BM_open_record)->Arg(3000)->Arg(30000)->Unit(benchmark::kMillisecond)->Iterations(30);

void BM_reopen_record(benchmark::State& state)
{
    auto& rs = records();
    const auto& r = rs.record(static_cast<int>(state.range(0)));
    { qzClinicalRecord::cClinicalRecord warm(r.patient); }
    pair_rounds(
        state, [] {},
        [&] {
            qzClinicalRecord::cClinicalRecord emr(r.patient);
            benchmark::DoNotOptimize(emr.active_encounter().pk());
        },
        [&] { rs.raw_open(r.patient); });
}
BENCHMARK(BM_reopen_record)->Arg(3000)->Arg(30000)->Unit(benchmark::kMillisecond)->Iterations(30);

void BM_save_note(benchmark::State& state)
{
    auto& rs = records();
    const auto& r = rs.record(3000);
    qzClinicalRecord::cClinicalRecord emr(r.patient);
    const auto encounter = emr.active_encounter().pk();
    const std::string enc = std::to_string(encounter), epi = r.first_episode();
    int n = 0;
    pair_rounds(
        state, [] {},
        [&] {
            benchmark::DoNotOptimize(qzClinNarrative::create_clin_narrative("bench note " + std::to_string(++n), "s",
                                                                            r.episodes.front(), encounter));
        },
        [&] {
            PGconn* c = rs.raw.get();
            exec_value(c, "BEGIN");
            benchmark::DoNotOptimize(exec_params(c,
                                                 "INSERT INTO clin.clin_narrative (fk_encounter, fk_episode, narrative, "
                                                 "soap_cat) VALUES ($1, $2, $3, 's') RETURNING pk",
                                                 {enc, epi, "raw note " + std::to_string(++n)}));
            exec_value(c, "COMMIT");
        });
}
BENCHMARK(BM_save_note)->Unit(benchmark::kMillisecond)->Iterations(100);

// The floor under both: a new read-write connection, and one committed
// row on a connection.
void BM_new_rw_connection(benchmark::State& state)
{
    records();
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
    records();
    auto conn = qzPG2::get_connection({.readonly = false});
    for (auto _ : state) {
        qzPG2::run_rw_queries({qzPG2::cQuery("SELECT qz.log_access2emr('bench')")}, {.link_obj = conn});
        conn->commit();
    }
}
BENCHMARK(BM_commit_one_row)->Unit(benchmark::kMillisecond)->Iterations(30);

}  // namespace

QZ_BENCHMARK_MAIN()
