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
#include "qzLoginInfo.hpp"
#include "qzPG2.hpp"

#include <benchmark/benchmark.h>

#include <libpq-fe.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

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
        // The rest of a long history: issues over the episodes, allergies,
        // stays and procedures, a known allergy state.
        exec_value(c, "INSERT INTO clin.health_issue (fk_encounter, description, clinically_relevant) "
                      "SELECT " + first_enc + ", 'issue ' || g, g % 2 = 0 FROM generate_series(1, 10) g");
        exec_value(c, "UPDATE clin.episode ep SET fk_health_issue = hi.pk FROM clin.health_issue hi "
                      "WHERE hi.fk_encounter = " + first_enc + " AND hi.description = 'issue ' || (1 + ep.pk % 10)");
        exec_value(c, "INSERT INTO clin.allergy (fk_encounter, fk_episode, allergene, substance, fk_type, narrative) "
                      "SELECT " + first_enc + ", (SELECT min(pk) FROM clin.episode), 'allergene ' || g, "
                      "'allergene ' || g, 1, 'rash' FROM generate_series(1, 5) g");
        exec_value(c, "INSERT INTO clin.allergy_state (fk_encounter, has_allergy, comment) "
                      "VALUES (" + first_enc + ", 1, 'asked')");
        exec_value(c, "INSERT INTO clin.hospital_stay (fk_encounter, fk_episode, narrative) "
                      "SELECT " + first_enc + ", (SELECT min(pk) FROM clin.episode), 'hospital ' || g "
                      "FROM generate_series(1, 5) g");
        exec_value(c, "INSERT INTO clin.procedure (fk_encounter, fk_episode, narrative, clin_where) "
                      "SELECT " + first_enc + ", (SELECT min(pk) FROM clin.episode), 'procedure ' || g, 'surgery' "
                      "FROM generate_series(1, 10) g");
        exec_value(c, "ANALYZE");
        episode = std::stoll(exec_value(c, "SELECT min(pk) FROM clin.episode"));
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

BENCHMARK_MAIN();
