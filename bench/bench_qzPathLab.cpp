// Costs of a patient's test results: 10,000 results of 8 test types over
// the 300 encounters of the long record of bench_qzClinicalRecord.cpp.
// Needs a server: the environment variable QZ_TEST_DB_ENV names the
// parameter file that server/testdb.sh writes, e.g.
//
//   bash server/testdb.sh start --env-file /tmp/qz-bench.env
//   QZ_TEST_DB_ENV=/tmp/qz-bench.env build/bench/bench_qzPathLab
//   bash server/testdb.sh stop --env-file /tmp/qz-bench.env
//
//   BM_raw_query                  the record's query of the results on bare
//                                 libpq, every field decoded by its column's
//                                 type (qzBench::plain_values): the floor
//                                 (the record sorts the rows itself)
//   BM_fetch_results              get_test_results_by_date: the same rows as
//                                 result objects
//   BM_fetch_and_format_text      fetching them and the plain-text grid
//   BM_fetch_and_format_latex     fetching them and the LaTeX grid
// The counter median_ms is the median of the rounds.
// Target: fetching and formatting the text grid under 100 ms (median).

#include "qzBenchSupport.hpp"
#include "qzClinicalRecord.hpp"
#include "qzExportLatexLab.hpp"
#include "qzPG2.hpp"
#include "qzPathLab.hpp"

#include <benchmark/benchmark.h>

#include <libpq-fe.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace {

using qzBench::exec_value;

struct cFixture : qzBench::cLongRecord {
    cFixture()
    {
        PGconn* c = owner.get();
        const std::string pat = std::to_string(patient);
        const auto staff_identity =
            exec_value(c, "INSERT INTO dem.identity (gender) VALUES ('f') RETURNING pk");
        const auto staff = exec_value(c, "INSERT INTO dem.staff (fk_identity, db_user, short_alias) VALUES (" +
                                             staff_identity + ", 'bench-doctor-" + pat + "', 'BD" + pat +
                                             "') RETURNING pk");
        const auto lab = exec_value(c, "INSERT INTO clin.test_org (internal_name) VALUES ('Bench Lab " + pat +
                                           "') RETURNING pk");
        exec_value(c, "INSERT INTO clin.test_type (fk_test_org, abbrev, name, conversion_unit) "
                      "SELECT " + lab + ", 'T' || g, 'test ' || g, 'mg/dl' FROM generate_series(1, 8) g");
        // 10,000 results: about 33 per encounter, a few per type and day,
        // every fifth reviewed, every seventh alphanumeric.
        exec_value(c, "INSERT INTO clin.test_result (fk_encounter, fk_episode, fk_type, fk_intended_reviewer, "
                      "clin_when, val_num, val_alpha, val_unit, val_normal_min, val_normal_max, "
                      "abnormality_indicator) "
                      "SELECT e.pk, " + first_episode() + ", t.pk, " + staff + ", "
                      "e.started + (n % 5) * interval '1 hour', "
                      "CASE WHEN n % 7 <> 0 THEN 50 + n % 100 END, CASE WHEN n % 7 = 0 THEN 'trace pos' END, "
                      "'mg/dl', 60, 120, CASE WHEN n % 100 > 70 THEN 'H' END "
                      "FROM generate_series(0, 9999) n "
                      "JOIN (SELECT pk, started, row_number() OVER (ORDER BY pk) - 1 AS r FROM clin.encounter "
                      "      WHERE fk_patient = " + pat + ") e ON e.r = n % 300 "
                      "JOIN (SELECT pk, row_number() OVER (ORDER BY pk) - 1 AS r FROM clin.test_type "
                      "      WHERE fk_test_org = " + lab + ") t "
                      "  ON t.r = (n / 300) % 8");
        exec_value(c, "INSERT INTO clin.reviewed_test_results (fk_reviewed_row, fk_reviewer, "
                      "is_technically_abnormal, clinically_relevant) "
                      "SELECT pk, " + staff + ", false, false FROM clin.test_result WHERE pk % 5 = 0 "
                      "AND fk_intended_reviewer = " + staff);
        exec_value(c, "ANALYZE");
        raw_sql = "SELECT * FROM clin.v_test_results WHERE pk_patient = " + pat;
    }
    std::string raw_sql;
};

cFixture& fixture()
{
    static cFixture f;
    return f;
}

qzClinicalRecord::cClinicalRecord& record()
{
    static qzClinicalRecord::cClinicalRecord emr(fixture().patient);
    return emr;
}

// Runs `round` once per iteration and reports the median as median_ms.
template <class F>
void timed_rounds(benchmark::State& state, F&& round)
{
    std::vector<double> ms;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        round();
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(ms.begin(), ms.end());
    if (!ms.empty()) state.counters["median_ms"] = ms[ms.size() / 2];
}

void BM_raw_query(benchmark::State& state)
{
    auto& f = fixture();
    const auto env = qzBench::read_env_file();
    const std::string dsn = "host=" + env.at("QZ_TEST_DB_HOST") + " port=" + env.at("QZ_TEST_DB_PORT") +
                            " dbname=" + env.at("QZ_TEST_DB_NAME") + " user=" + env.at("QZ_TEST_DB_USER") +
                            " password=" + env.at("QZ_TEST_DB_PASSWORD");
    qzBench::cOwnerConn conn(PQconnectdb(dsn.c_str()));
    if (PQstatus(conn.get()) != CONNECTION_OK) {
        state.SkipWithError(PQerrorMessage(conn.get()));
        return;
    }
    std::size_t rows = 0;
    timed_rounds(state, [&] {
        PGresult* r = PQexec(conn.get(), f.raw_sql.c_str());
        if (PQresultStatus(r) != PGRES_TUPLES_OK) {
            const std::string error = PQresultErrorMessage(r);
            PQclear(r);
            throw std::runtime_error(error);
        }
        rows = static_cast<std::size_t>(PQntuples(r));
        benchmark::DoNotOptimize(qzBench::plain_values(r).size());
        PQclear(r);
    });
    state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_raw_query)->Unit(benchmark::kMillisecond)->Iterations(30);

void BM_fetch_results(benchmark::State& state)
{
    auto& emr = record();
    std::size_t rows = 0;
    timed_rounds(state, [&] {
        auto results = emr.get_test_results_by_date();
        rows = results.size();
        benchmark::DoNotOptimize(results);
    });
    state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_fetch_results)->Unit(benchmark::kMillisecond)->Iterations(30);

void BM_fetch_and_format_text(benchmark::State& state)
{
    auto& emr = record();
    std::size_t size = 0;
    timed_rounds(state, [&] {
        auto text = qzExportLatexLab::format_test_results(emr.get_test_results_by_date(), "text");
        size = text.size();
        benchmark::DoNotOptimize(text);
    });
    state.counters["bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_fetch_and_format_text)->Unit(benchmark::kMillisecond)->Iterations(30);

void BM_fetch_and_format_latex(benchmark::State& state)
{
    auto& emr = record();
    timed_rounds(state, [&] {
        auto text = qzExportLatexLab::format_test_results(emr.get_test_results_by_date(), "latex");
        benchmark::DoNotOptimize(text);
    });
}
BENCHMARK(BM_fetch_and_format_latex)->Unit(benchmark::kMillisecond)->Iterations(30);

}  // namespace

QZ_BENCHMARK_MAIN()
