// Costs of the clinical record's summaries on a patient with a long
// history: 300 encounters, 40 episodes under 10 issues, 3,000 progress
// notes, a few allergies, stays and procedures (the record of
// bench_qzClinicalRecord.cpp, with those parts added). Needs a server: the
// environment variable QZ_TEST_DB_ENV names the parameter file that
// server/testdb.sh writes, e.g.
//
//   bash server/testdb.sh start --env-file /tmp/qz-bench.env
//   QZ_TEST_DB_ENV=/tmp/qz-bench.env build/bench/bench_qzClinicalRecordSummary
//   bash server/testdb.sh stop --env-file /tmp/qz-bench.env
//
//   BM_get_statistics   the nine counts, one round trip
//   BM_format_summary   the summary text of the record
// Target: each under 100 ms.

#include "qzClinicalRecord.hpp"
#include "qzDateTime.hpp"
#include "qzPG2.hpp"
#include "qzBenchSupport.hpp"

#include <benchmark/benchmark.h>

#include <libpq-fe.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

namespace {

using qzBench::exec_value;

// The patient with the long history, made once by the owner.
struct cFixture : qzBench::cLongRecord {
    std::int64_t episode = 0;

    cFixture()
    {
        PGconn* c = owner.get();
        const std::string& first_enc = first_encounter;
        // The rest of a long history: issues over the episodes, allergies,
        // stays and procedures, a known allergy state.
        exec_value(c, "INSERT INTO clin.health_issue (fk_encounter, description, clinically_relevant) "
                      "SELECT " + first_enc + ", 'issue ' || g, g % 2 = 0 FROM generate_series(1, 10) g");
        exec_value(c, "UPDATE clin.episode ep SET fk_health_issue = hi.pk FROM clin.health_issue hi "
                      "WHERE hi.fk_encounter = " + first_enc + " AND hi.description = 'issue ' || (1 + ep.pk % 10) "
                      "AND ep.fk_encounter = " + first_enc);
        exec_value(c, "INSERT INTO clin.allergy (fk_encounter, fk_episode, allergene, substance, fk_type, narrative) "
                      "SELECT " + first_enc + ", " + first_episode() + ", 'allergene ' || g, "
                      "'allergene ' || g, 1, 'rash' FROM generate_series(1, 5) g");
        exec_value(c, "INSERT INTO clin.allergy_state (fk_encounter, has_allergy, comment) "
                      "VALUES (" + first_enc + ", 1, 'asked')");
        exec_value(c, "INSERT INTO clin.hospital_stay (fk_encounter, fk_episode, narrative) "
                      "SELECT " + first_enc + ", " + first_episode() + ", 'hospital ' || g "
                      "FROM generate_series(1, 5) g");
        exec_value(c, "INSERT INTO clin.procedure (fk_encounter, fk_episode, narrative, clin_where) "
                      "SELECT " + first_enc + ", " + first_episode() + ", 'procedure ' || g, 'surgery' "
                      "FROM generate_series(1, 10) g");
        exec_value(c, "ANALYZE");
        episode = episodes.front();
    }
};

cFixture& fixture()
{
    static cFixture f;
    return f;
}

// The record stays open, as while the patient is active.
qzClinicalRecord::cClinicalRecord& record()
{
    static qzClinicalRecord::cClinicalRecord emr(fixture().patient);
    return emr;
}

void BM_get_statistics(benchmark::State& state)
{
    auto& emr = record();
    for (auto _ : state) {
        auto s = emr.get_statistics();
        benchmark::DoNotOptimize(s);
    }
}
BENCHMARK(BM_get_statistics)->Unit(benchmark::kMillisecond)->Iterations(50);

void BM_format_summary(benchmark::State& state)
{
    auto& emr = record();
    for (auto _ : state) {
        auto text = emr.format_summary();
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_format_summary)->Unit(benchmark::kMillisecond)->Iterations(50);

}  // namespace

QZ_BENCHMARK_MAIN()
