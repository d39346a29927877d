#pragma once
// What the benchmarks share: the server parameters that server/testdb.sh
// writes (the file named by QZ_TEST_DB_ENV), an owner connection through
// bare libpq, and the patient with a long history that the clinical-record
// benchmarks open.

#include "qzDateTime.hpp"
#include "qzLoginInfo.hpp"

#include <libpq-fe.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

namespace qzBench {

inline std::map<std::string, std::string> read_env_file()
{
    const char* path = std::getenv("QZ_TEST_DB_ENV");
    if (!path) throw std::runtime_error("QZ_TEST_DB_ENV is not set (see the comment at the top of the benchmark)");
    std::ifstream in(path);
    if (!in) throw std::runtime_error(std::string("cannot read ") + path);
    std::map<std::string, std::string> out;
    for (std::string line; std::getline(in, line);) {
        auto eq = line.find('=');
        if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return out;
}

// The login of one account of the server parameters: `prefix` names it,
// "QZ_TEST_DB_" for the practice account, "QZ_TEST_DB_DBO_" for the owner.
inline qzLoginInfo::LoginInfo login_from_env(const std::map<std::string, std::string>& env,
                                             const std::string& prefix = "QZ_TEST_DB_")
{
    qzLoginInfo::LoginInfo l;
    l.user = env.at(prefix + "USER");
    l.password = env.at(prefix + "PASSWORD");
    l.host = env.at("QZ_TEST_DB_HOST");
    l.port = env.at("QZ_TEST_DB_PORT");
    l.database = env.at("QZ_TEST_DB_NAME");
    return l;
}

struct cConnDeleter {
    void operator()(PGconn* c) const { PQfinish(c); }
};
using cOwnerConn = std::unique_ptr<PGconn, cConnDeleter>;

// The first column of the first row, "" when there is none.
inline std::string exec_value(PGconn* conn, const std::string& sql)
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

// A patient with 300 encounters over six years (the last three days ago),
// 40 episodes and 3,000 notes, made by the owner; the client's default
// login is the practice account, as a user opens the record.
struct cLongRecord {
    cOwnerConn owner;
    std::int64_t patient = 0;
    std::string first_encounter;

    cLongRecord()
    {
        auto env = read_env_file();
        qzDateTime::init();
        qzLoginInfo::set_default_login(login_from_env(env));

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
        exec_value(c, "INSERT INTO clin.encounter (fk_patient, started, last_affirmed) "
                      "SELECT " + pat + ", now() - interval '3 days' - g * interval '7 days' - interval '20 minutes', "
                      "now() - interval '3 days' - g * interval '7 days' FROM generate_series(0, 299) g");
        first_encounter = exec_value(c, "SELECT min(pk) FROM clin.encounter WHERE fk_patient = " + pat);
        exec_value(c, "INSERT INTO clin.episode (fk_encounter, description, is_open) "
                      "SELECT " + first_encounter + ", 'problem ' || g, g % 4 = 0 FROM generate_series(1, 40) g");
        // Ten notes per encounter, spread over the episodes.
        exec_value(c, "INSERT INTO clin.clin_narrative (fk_encounter, fk_episode, soap_cat, narrative, clin_when) "
                      "SELECT e.pk, ep.pk, (ARRAY['s','o','a','p'])[1 + n % 4], "
                      "'note ' || n || ' of encounter ' || e.pk || ': ' || repeat('text ', 20), e.started "
                      "FROM (SELECT pk, started, row_number() OVER (ORDER BY pk) AS r FROM clin.encounter "
                      "      WHERE fk_patient = " + pat + ") e "
                      "CROSS JOIN generate_series(1, 10) n "
                      "JOIN (SELECT pk, row_number() OVER (ORDER BY pk) - 1 AS r FROM clin.episode) ep "
                      "  ON ep.r = (e.r * 10 + n) % 40");
    }
};

}  // namespace qzBench
