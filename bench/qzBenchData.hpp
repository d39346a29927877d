#pragma once
// The data every database benchmark runs on, and a database of its own for
// each run of a benchmark program.
//
// The data is made by bench/make_bench_data.sh (the script
// bench/bench_data.sql) at the size the environment variable
// QZ_BENCH_PERSONS names: 10000, 100000 (the default) or 1000000 persons, a
// tenth of them patients with a short history of three encounters, and four
// long records: one of 300 notes, two of 3,000 and one of 30,000. It is made
// once per server and size into the template database qz_bench_seed_<size>
// (about a minute at 100,000 persons); every run copies it into a new
// database qz_bench_run_<pid>, which the run drops at its end. So no run
// sees what an earlier one wrote, and the figures of two runs start from
// the same data. The script makes the seed again when the server's schema
// or the script change (the seed's comment records both).

#include "qzLoginInfo.hpp"
#include "qzShellAPI.hpp"

#include <libpq-fe.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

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

// An account of the server's own practice database (not a run's copy);
// `prefix` as for cBenchData::connect.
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

// Runs one statement (or a script without parameters); the first column of
// the first row, "" when there is none.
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

// The long records, by the first name of their patient.
inline constexpr const char* k_record_300 = "Dreihundert";
inline constexpr const char* k_record_3000 = "Dreitausend";
inline constexpr const char* k_record_3000_other = "Dreitausendzwei";
inline constexpr const char* k_record_30000 = "Dreissigtausend";

// `prefix` names the account: "QZ_TEST_DB_" the practice account,
// "QZ_TEST_DB_DBO_" the owner, "QZ_TEST_DB_SUPERUSER_" the superuser.
inline std::string conninfo(const std::map<std::string, std::string>& env, const std::string& prefix,
                            const std::string& database)
{
    const bool su = prefix == "QZ_TEST_DB_SUPERUSER_";
    return qzLoginInfo::make_pg_dsn({.database = database,
                                     .host = env.at("QZ_TEST_DB_HOST"),
                                     .port = env.at("QZ_TEST_DB_PORT"),
                                     .user = env.at(su ? std::string("QZ_TEST_DB_SUPERUSER") : prefix + "USER"),
                                     .password = env.at(prefix + "PASSWORD")}) +
           " options='-c default_transaction_read_only=off'";
}

inline cOwnerConn connect_or_throw(const std::string& dsn)
{
    cOwnerConn c(PQconnectdb(dsn.c_str()));
    if (PQstatus(c.get()) != CONNECTION_OK) throw std::runtime_error(PQerrorMessage(c.get()));
    PQsetNoticeProcessor(c.get(), [](void*, const char*) {}, nullptr);
    return c;
}

inline std::string quoted(PGconn* c, const std::string& name)
{
    char* q = PQescapeIdentifier(c, name.c_str(), name.size());
    std::string out(q);
    PQfreemem(q);
    return out;
}

inline std::string quoted_literal(PGconn* c, const std::string& text)
{
    char* q = PQescapeLiteral(c, text.c_str(), text.size());
    std::string out(q);
    PQfreemem(q);
    return out;
}

// A database made by the superuser from `source`, owned and used as the
// bootstrap sets up the practice's database (copies do not take these over).
inline void create_practice_database(PGconn* su, const std::string& name, const std::string& source,
                                     const std::string& owner)
{
    const std::string db = quoted(su, name);
    exec_value(su, "CREATE DATABASE " + db + " TEMPLATE " + quoted(su, source) + " OWNER " + quoted(su, owner));
    exec_value(su, "REVOKE ALL ON DATABASE " + db + " FROM PUBLIC");
    exec_value(su, "GRANT CONNECT, TEMPORARY ON DATABASE " + db + " TO \"qz-staff\"");
    exec_value(su, "ALTER DATABASE " + db + " SET default_transaction_read_only = on");
    exec_value(su, "ALTER DATABASE " + db + " SET lc_messages = 'C'");
}

// The keys of this run's data.
struct cBenchData {
    std::map<std::string, std::string> env;
    std::string database;  // this run's copy
    std::size_t persons = 0;  // the size of the practice
    std::int64_t record_300 = 0, record_3000 = 0, record_3000_other = 0, record_30000 = 0;
    std::int64_t unique_person = 0;  // the one "Zaunkoenig-Quast"

    // An account's connection to this run's copy, through bare libpq;
    // `prefix` "QZ_TEST_DB_" for the practice account, "QZ_TEST_DB_DBO_" for
    // the owner.
    cOwnerConn connect(const std::string& prefix = "QZ_TEST_DB_DBO_") const
    {
        return connect_or_throw(conninfo(env, prefix, database));
    }
    qzLoginInfo::LoginInfo login(const std::string& prefix = "QZ_TEST_DB_") const
    {
        auto l = login_from_env(env, prefix);
        l.database = database;
        return l;
    }
};

namespace detail {

// The number of persons QZ_BENCH_PERSONS asks for; the script refuses
// other sizes than its three.
inline std::size_t persons_asked()
{
    const char* v = std::getenv("QZ_BENCH_PERSONS");
    return v && *v ? static_cast<std::size_t>(std::stoul(v)) : 100000;
}

// The seed of that size, made by the script when it is missing or stale;
// its name.
inline std::string seed_of(std::size_t persons)
{
    const std::string script = std::string(QZ_BENCH_SOURCE_DIR) + "/make_bench_data.sh";
    const auto run = qzShellAPI::run_process(
        {"/bin/bash", script, "--env-file", std::getenv("QZ_TEST_DB_ENV"), "--persons", std::to_string(persons)},
        {.capture_stdout = true});
    std::string name = run.out;
    while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
    if (run.exit_code != 0 || name.empty()) throw std::runtime_error("cannot make the benchmark data: " + script);
    return name;
}

// Copies whose run has ended without dropping them.
inline void drop_orphaned_copies(PGconn* su)
{
    PGresult* r = PQexec(su, "SELECT datname FROM pg_database WHERE datname LIKE 'qz\\_bench\\_run\\_%'");
    std::vector<std::string> names;
    for (int i = 0; i < PQntuples(r); ++i) names.emplace_back(PQgetvalue(r, i, 0));
    PQclear(r);
    for (const auto& name : names) {
        const long pid = std::atol(name.c_str() + std::string("qz_bench_run_").size());
        if (pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH)) continue;
        exec_value(su, "DROP DATABASE IF EXISTS " + quoted(su, name) + " WITH (FORCE)");
    }
}

// The run's copy, dropped at the end of the process by an exit handler
// registered after the first connection: it runs before the TLS library's
// own clean-up, after which libpq cannot log in any more.
struct cRunCopy {
    std::map<std::string, std::string> env;
    std::string name;
};

inline cRunCopy& run_copy()
{
    static cRunCopy copy;
    return copy;
}

inline void drop_run_copy()
{
    auto& copy = run_copy();
    if (copy.name.empty()) return;
    try {
        auto su = connect_or_throw(conninfo(copy.env, "QZ_TEST_DB_SUPERUSER_", "postgres"));
        exec_value(su.get(), "DROP DATABASE IF EXISTS " + quoted(su.get(), copy.name) + " WITH (FORCE)");
        copy.name.clear();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "cannot drop the benchmark database %s: %s\n", copy.name.c_str(), e.what());
    }
}

}  // namespace detail

// This run's copy of the data (made at the first call), and its keys. The
// default login is not touched: see qzBench::use_bench_database().
inline const cBenchData& bench_data()
{
    static const cBenchData data = [] {
        cBenchData d;
        d.env = read_env_file();
        d.persons = detail::persons_asked();
        const std::string seed = detail::seed_of(d.persons);
        auto su = connect_or_throw(conninfo(d.env, "QZ_TEST_DB_SUPERUSER_", "postgres"));
        detail::drop_orphaned_copies(su.get());
        d.database = "qz_bench_run_" + std::to_string(::getpid());
        create_practice_database(su.get(), d.database, seed, d.env.at("QZ_TEST_DB_DBO_USER"));
        detail::run_copy() = {.env = d.env, .name = d.database};
        std::atexit(detail::drop_run_copy);
        auto dbo = d.connect();
        auto key = [&](const std::string& sql) { return std::stoll(exec_value(dbo.get(), sql)); };
        auto record = [&](const std::string& first) {
            return key("SELECT id_identity FROM dem.names WHERE lastnames = 'Benchmark' AND firstnames = '" + first +
                       "'");
        };
        d.record_300 = record(k_record_300);
        d.record_3000 = record(k_record_3000);
        d.record_3000_other = record(k_record_3000_other);
        d.record_30000 = record(k_record_30000);
        d.unique_person = key("SELECT id_identity FROM dem.names WHERE lastnames = 'Zaunkoenig-Quast'");
        return d;
    }();
    return data;
}

// Makes the run's copy the database of the default login, as the practice
// account (or the owner: "QZ_TEST_DB_DBO_").
inline const cBenchData& use_bench_database(const std::string& prefix = "QZ_TEST_DB_")
{
    const auto& d = bench_data();
    qzLoginInfo::set_default_login(d.login(prefix));
    return d;
}

}  // namespace qzBench
