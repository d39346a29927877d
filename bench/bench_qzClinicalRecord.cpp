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
// statements the client sends, in one transaction on a connection that has
// written before) and their ratio. As in the
// desktop client, writes may take a read-write connection prepared in
// advance; between rounds the benchmark waits (untimed) until one stands
// ready, as it does between two actions of a user.
// Targets: opening under 25 ms (3,000 notes) and 50 ms (30,000), saving a
// note under 10 ms (medians).

#include "qzAllergy.hpp"
#include "qzClinNarrative.hpp"
#include "qzClinicalRecord.hpp"
#include "qzDateTime.hpp"
#include "qzEMRStructItems.hpp"
#include "qzLoginInfo.hpp"
#include "qzPG2.hpp"
#include "qzSurgery.hpp"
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

struct cRecords {
    std::map<int, std::unique_ptr<qzBench::cLongRecord>> by_notes;
    qzBench::cOwnerConn raw;  // the practice account's connection of the raw side

    cRecords()
    {
        by_notes[3000] = std::make_unique<qzBench::cLongRecord>(qzBench::eRecord::notes_3000);
        by_notes[30000] = std::make_unique<qzBench::cLongRecord>(qzBench::eRecord::notes_30000);
        raw = qzBench::bench_data().connect("QZ_TEST_DB_");
        exec_value(raw.get(), "SET jit = off");  // as the client's connections
        // As the client registers it; a new encounter is started.
        qzClinicalRecord::set_func_ask_user([](const qzClinicalRecord::cAskUserArgs&) { return false; });
        // As in the desktop client, writes take a connection opened in advance.
        qzPG2::prepare_rw_connections(true);
        workplace = qzSurgery::qzCurrentPractice().active_workplace();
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

    // The opening in raw SQL, the statements the client sends: the
    // setting of the minimum age, then in one transaction the audit, the
    // most recent encounter; when that is not very recent the setting of
    // the type, a new encounter, its row, its affirmation; the allergy
    // state made when missing, found and read.
    void raw_open(std::int64_t patient) const
    {
        using qzBench::raw_exec;
        PGconn* c = raw.get();
        const std::string pat = std::to_string(patient);
        const auto min_ttl = qzBench::raw_setting(c, "encounter.minimum_ttl", workplace);
        raw_exec(c, "BEGIN ISOLATION LEVEL READ COMMITTED", {});
        raw_exec(c, "SELECT qz.log_access2emr($1)", {"patient [" + pat + "]"});
        std::string enc = raw_exec(c, recent_sql, {pat, std::nullopt, min_ttl.empty() ? "1 hour 30 minutes" : min_ttl});
        if (enc.empty()) {
            qzBench::raw_setting(c, "encounter.default_type", workplace);
            enc = raw_exec(c, "INSERT INTO clin.encounter (fk_patient, fk_location, fk_type) VALUES ($1, -1, coalesce("
                              "(SELECT pk FROM clin.encounter_type WHERE pk = $2::bigint), "
                              "(SELECT pk FROM clin.encounter_type WHERE description = $3), 0)) RETURNING pk",
                           {pat, std::nullopt, "in surgery"});
            raw_exec(c, encounter_fetch_sql, {enc});
            raw_exec(c, "UPDATE clin.encounter SET last_affirmed = now() WHERE pk = $1 RETURNING xmin", {enc});
        }
        raw_exec(c, "INSERT INTO clin.allergy_state (fk_encounter, has_allergy) VALUES ($1, NULL) "
                    "ON CONFLICT (fk_patient) DO NOTHING", {enc});
        const std::string state = raw_exec(c, "SELECT pk_allergy_state FROM clin.v_pat_allergy_state "
                                              "WHERE pk_patient = (SELECT fk_patient FROM clin.encounter WHERE pk = $1)",
                                           {enc});
        raw_exec(c, allergy_fetch_sql, {state});
        raw_exec(c, "COMMIT", {});
    }

    // The client's texts of a row's read by key and of the most recent
    // encounter, with $n placeholders.
    static std::string by_key(const std::string& cmd)
    {
        return qzPG2::bind_query(qzPG2::cQuery(cmd, qzPG2::cArgs{qzValue::cValue(std::int64_t(0))})).sql;
    }
    const std::string encounter_fetch_sql = by_key(qzEMRStructItems::cEncounter::info().cmd_fetch_payload);
    const std::string allergy_fetch_sql = by_key(qzAllergy::cAllergyState::info().cmd_fetch_payload);
    const std::string narrative_fetch_sql = by_key(qzClinNarrative::cNarrative::info().cmd_fetch_payload);
    const std::string recent_sql = qzEMRStructItems::cEncounter::statements().select +
                                   " WHERE pk_encounter = (SELECT pk_encounter FROM clin.v_most_recent_encounters "
                                   "WHERE pk_patient = $1 AND last_affirmed > coalesce($2::timestamptz, now()) - "
                                   "$3::interval LIMIT 1)";
    std::string workplace;  // set once the login is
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
            // The client's unit: the note stored (or found when stored
            // already), read back by its key, committed.
            using qzBench::raw_exec;
            PGconn* c = rs.raw.get();
            raw_exec(c, "BEGIN", {});
            const std::string note = raw_exec(
                c,
                "WITH made AS (INSERT INTO clin.clin_narrative (fk_encounter, fk_episode, narrative, soap_cat) "
                "VALUES ($1, $2, $3, lower($4::text)) ON CONFLICT DO NOTHING RETURNING pk) "
                "SELECT pk FROM made UNION ALL (SELECT pk FROM clin.clin_narrative WHERE fk_encounter = $1 "
                "AND fk_episode = $2 AND soap_cat IS NOT DISTINCT FROM lower($4::text) "
                "AND clin.narrative_key(narrative) = clin.narrative_key($3) ORDER BY pk LIMIT 1) LIMIT 1",
                {enc, epi, "raw note " + std::to_string(++n), "s"});
            raw_exec(c, rs.narrative_fetch_sql, {note});
            raw_exec(c, "COMMIT", {});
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
