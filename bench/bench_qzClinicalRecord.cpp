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
// Targets: opening under 50 ms, saving a note under 20 ms (median).

#include "qzClinNarrative.hpp"
#include "qzClinicalRecord.hpp"
#include "qzDateTime.hpp"
#include "qzLoginInfo.hpp"
#include "qzPG2.hpp"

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

std::map<std::string, std::string> read_env_file()
{
    const char* path = std::getenv("QZ_TEST_DB_ENV");
    if (!path)
        throw std::runtime_error("QZ_TEST_DB_ENV is not set (see the comment at the top of bench_qzClinicalRecord.cpp)");
    std::ifstream in(path);
    if (!in) throw std::runtime_error(std::string("cannot read ") + path);
    std::map<std::string, std::string> out;
    for (std::string line; std::getline(in, line);) {
        auto eq = line.find('=');
        if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return out;
}

struct cConnDeleter {
    void operator()(PGconn* c) const { PQfinish(c); }
};
using cOwnerConn = std::unique_ptr<PGconn, cConnDeleter>;

std::string exec_value(PGconn* conn, const std::string& sql)
{
    PGresult* r = PQexec(conn, sql.c_str());
    const auto status = PQresultStatus(r);
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
        std::string msg = PQresultErrorMessage(r);
        PQclear(r);
        throw std::runtime_error(msg);
    }
    std::string v = PQntuples(r) > 0 && PQnfields(r) > 0 ? PQgetvalue(r, 0, 0) : "";
    PQclear(r);
    return v;
}

// The patient with the long history, made once by the owner.
struct cFixture {
    cOwnerConn owner;
    std::int64_t patient = 0;
    std::int64_t episode = 0;

    cFixture()
    {
        auto env = read_env_file();
        qzDateTime::init();
        qzLoginInfo::LoginInfo l;
        l.user = env.at("QZ_TEST_DB_USER");
        l.password = env.at("QZ_TEST_DB_PASSWORD");
        l.host = env.at("QZ_TEST_DB_HOST");
        l.port = env.at("QZ_TEST_DB_PORT");
        l.database = env.at("QZ_TEST_DB_NAME");
        qzLoginInfo::set_default_login(l);

        const std::string dsn = "host=" + env.at("QZ_TEST_DB_HOST") + " port=" + env.at("QZ_TEST_DB_PORT") +
                                " dbname=" + env.at("QZ_TEST_DB_NAME") + " user=" + env.at("QZ_TEST_DB_DBO_USER") +
                                " password=" + env.at("QZ_TEST_DB_DBO_PASSWORD") +
                                " options='-c default_transaction_read_only=off'";
        owner.reset(PQconnectdb(dsn.c_str()));
        if (PQstatus(owner.get()) != CONNECTION_OK) throw std::runtime_error(PQerrorMessage(owner.get()));
        PGconn* c = owner.get();
        patient = std::stoll(exec_value(c, "INSERT INTO dem.identity (gender, dob) VALUES ('f', '1950-03-01') RETURNING pk"));
        const std::string pat = std::to_string(patient);
        exec_value(c, "INSERT INTO dem.names (id_identity, firstnames, lastnames) VALUES (" + pat + ", 'Bench', 'Mark')");
        // 300 encounters over six years, the last three days ago.
        exec_value(c, "INSERT INTO clin.encounter (fk_patient, started, last_affirmed) "
                      "SELECT " + pat + ", now() - interval '3 days' - g * interval '7 days' - interval '20 minutes', "
                      "now() - interval '3 days' - g * interval '7 days' FROM generate_series(0, 299) g");
        const std::string first_enc = exec_value(c, "SELECT min(pk) FROM clin.encounter WHERE fk_patient = " + pat);
        exec_value(c, "INSERT INTO clin.episode (fk_encounter, description, is_open) "
                      "SELECT " + first_enc + ", 'problem ' || g, g % 4 = 0 FROM generate_series(1, 40) g");
        // Ten notes per encounter, spread over the episodes.
        exec_value(c, "INSERT INTO clin.clin_narrative (fk_encounter, fk_episode, soap_cat, narrative, clin_when) "
                      "SELECT e.pk, ep.pk, (ARRAY['s','o','a','p'])[1 + n % 4], "
                      "'note ' || n || ' of encounter ' || e.pk || ': ' || repeat('text ', 20), e.started "
                      "FROM (SELECT pk, started, row_number() OVER (ORDER BY pk) AS r FROM clin.encounter "
                      "      WHERE fk_patient = " + pat + ") e "
                      "CROSS JOIN generate_series(1, 10) n "
                      "JOIN (SELECT pk, row_number() OVER (ORDER BY pk) - 1 AS r FROM clin.episode) ep "
                      "  ON ep.r = (e.r * 10 + n) % 40");
        exec_value(c, "ANALYZE");
        episode = std::stoll(exec_value(c, "SELECT min(pk) FROM clin.episode"));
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
        const auto start = std::chrono::steady_clock::now();
        auto note = qzClinNarrative::create_clin_narrative("bench note " + std::to_string(++n), "s", f.episode, encounter);
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        benchmark::DoNotOptimize(note);
    }
    std::sort(ms.begin(), ms.end());
    if (!ms.empty()) state.counters["median_ms"] = ms[ms.size() / 2];
}
BENCHMARK(BM_save_note)->Unit(benchmark::kMillisecond)->Iterations(100);

// The floor under both: a new read-write connection, and one committed
// insert on it.
void BM_new_rw_connection(benchmark::State& state)
{
    fixture();
    for (auto _ : state) {
        auto conn = qzPG2::get_connection({.readonly = false});
        benchmark::DoNotOptimize(conn);
    }
}
BENCHMARK(BM_new_rw_connection)->Unit(benchmark::kMillisecond)->Iterations(30);

void BM_commit_one_row(benchmark::State& state)
{
    fixture();
    auto conn = qzPG2::get_connection({.readonly = false});
    for (auto _ : state)
        qzPG2::run_rw_queries({qzPG2::cQuery("SELECT qz.log_access2emr('bench')")}, {.link_obj = conn, .end_tx = true});
}
BENCHMARK(BM_commit_one_row)->Unit(benchmark::kMillisecond)->Iterations(30);

}  // namespace

BENCHMARK_MAIN();
