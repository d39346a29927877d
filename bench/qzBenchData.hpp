#pragma once
// The data every database benchmark runs on, and a database of its own for
// each run of a benchmark program.
//
// A practice of 100,000 persons (bench_persons_sql), a tenth of them
// patients with a short history of three encounters, and three long
// records: two of 3,000 notes (300 encounters, 40 episodes) and one of
// 30,000 notes (3,000 encounters, 100 episodes). It is made once per server
// into the template database qz_bench_seed (about a minute); every run
// copies it into a new database qz_bench_run_<pid>, which the run drops at
// its end. So no run sees what an earlier one wrote, and the figures of two
// runs start from the same data. The seed is made again when the server's
// schema or the data below change (its comment records both).

#include "qzLoginInfo.hpp"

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

// The persons of the practice. One in ten has one of the common names
// (with their usual spellings), the others a compound of a first and a
// second part, so that a name is shared by about sixty persons. Everybody
// has a date of birth (11:11:11 in Europe/Berlin, spread over 88 years), a
// chart number K-<100000 + n> (n counting the persons from 1) and an
// insurance number. One person more is the only "Zaunkoenig-Quast".
inline const char* bench_persons_sql()
{
    return R"SQL(
INSERT INTO dem.identity (gender, dob, comment)
SELECT CASE WHEN g % 2 = 0 THEN 'f' ELSE 'm' END,
       ((date '1925-01-01' + (g * 7919 % 32000)) + time '11:11:11') AT TIME ZONE 'Europe/Berlin',
       'bench person'
  FROM generate_series(1, 100000) AS g;
-- the key before the first person (n = key - base counts them from 1) and
-- the identifier types, worked out once
CREATE TEMPORARY TABLE bench_base ON COMMIT DROP AS
    SELECT min(pk) - 1 AS pk, dem.add_external_id_type('chart number', 'bench software') AS chart,
           dem.add_external_id_type('insurance number', 'bench insurer') AS insurance
      FROM dem.identity WHERE comment = 'bench person';
WITH lists AS (
    SELECT ARRAY['Anna', 'Lena', 'Marie', 'Sophie', 'Johanna', 'Emma', 'Clara', 'Greta', 'Ida', 'Frieda',
                 'Mathilde', 'Luise', 'Hanna', 'Lotte', 'Paula', 'Ella', 'Nora', 'Rosa', 'Alma', 'Edith',
                 'Paul', 'Lukas', 'Jonas', 'Felix', 'Friedrich', 'Theo', 'Karl', 'Emil', 'Anton', 'Oskar',
                 'Jakob', 'Moritz', 'Hans', 'Otto', 'Max', 'Ludwig', 'Fritz', 'Kurt', 'Erich', 'Bruno'] AS first,
           ARRAY['Berg', 'Stein', 'Wald', 'Hof', 'Feld', 'Brunn', 'Lind', 'Rosen', 'Eich', 'Birk', 'Hain',
                 'Schön', 'Grün', 'Roth', 'Weiß', 'Kling', 'Sonn', 'Mond', 'Stern', 'Haber', 'Korn', 'Mühl',
                 'Bach', 'Fels', 'Wies', 'Kirch', 'Loh', 'Tann', 'Asch', 'Buch', 'Ehren', 'Frei', 'Gold',
                 'Hell', 'Kalt', 'Lang', 'Neu', 'Ober', 'Unter', 'Winter'] AS part1,
           ARRAY['mann', 'er', 'hoff', 'bauer', 'meier', 'huber', 'ner', 'ling', 'hausen', 'dorf', 'berg',
                 'feld', 'thal', 'bach', 'brück', 'stedt', 'hagen', 'wald', 'heim', 'rieder', 'acker', 'kamp',
                 'holz', 'stein', 'wiesner', 'gruber', 'lehner', 'moser', 'wagner', 'weber', 'köhler',
                 'fischer', 'krämer', 'förster', 'vogt', 'richter', 'zeller', 'binder', 'eder', 'reiter'] AS part2,
           ARRAY['Müller', 'Mueller', 'Muller', 'Schäfer', 'Schaefer', 'Schafer', 'Meier', 'Meyer', 'Maier',
                 'Schmidt', 'Schmitt', 'Schmid', 'Köhler', 'Koehler', 'Kohler', 'Weiß', 'Weiss', 'Weis',
                 'Wagner', 'Becker', 'Schulz', 'Hoffmann', 'Koch', 'Richter', 'Klein', 'Wolf', 'Neumann',
                 'Schwarz', 'Braun', 'Zimmermann', 'Krüger', 'Hartmann', 'Lange', 'Werner', 'Krause',
                 'Lehmann', 'Walter', 'Peters', 'König', 'Huber', 'Kaiser', 'Fuchs', 'Jung', 'Hahn',
                 'Vogel', 'Keller', 'Günther', 'Frank', 'Berger', 'Roth', 'Beck', 'Lorenz', 'Baumann',
                 'Franke', 'Albrecht', 'Winkler', 'Ludwig', 'Simon', 'Böhm', 'Schuster', 'Kraus', 'Martin',
                 'Schumacher', 'Vogt', 'Stein', 'Jäger', 'Otto', 'Sommer', 'Groß', 'Seidel', 'Heinrich',
                 'Brandt', 'Haas', 'Schreiber', 'Graf', 'Dietrich', 'Ziegler', 'Kuhn', 'Engel', 'Pohl',
                 'Horn', 'Busch', 'Bergmann', 'Thomas', 'Voigt', 'Sauer', 'Arnold', 'Wolff', 'Pfeiffer',
                 'Fischer', 'Weber', 'Schneider', 'Hermann', 'Schröder', 'Friedrich', 'Möller', 'Lang',
                 'Kühn', 'Ernst', 'Zimmer'] AS common
)
INSERT INTO dem.names (id_identity, firstnames, lastnames, active)
SELECT p.pk,
       l.first[1 + p.h % 20 + CASE WHEN p.gender = 'm' THEN 20 ELSE 0 END],
       CASE WHEN p.n % 10 = 0 THEN l.common[1 + p.h / 20 % 100]
            ELSE l.part1[1 + p.h / 20 % 40] || l.part2[1 + p.h / 800 % 40] END,
       true
  FROM (SELECT i.pk, i.gender, i.pk - base.pk AS n,
               -- the digits of a scrambled n pick the parts, so that they do not go together
               (i.pk - base.pk) * 2654435761 % 4294967296 AS h
          FROM dem.identity i, bench_base base WHERE i.comment = 'bench person') p,
       lists l;
INSERT INTO dem.lnk_identity2ext_id (id_identity, external_id, fk_origin)
SELECT i.pk, 'K-' || (100000 + i.pk - base.pk)::text, base.chart
  FROM dem.identity i, bench_base base
 WHERE i.comment = 'bench person';
INSERT INTO dem.lnk_identity2ext_id (id_identity, external_id, fk_origin)
SELECT i.pk, chr(65 + (i.pk - base.pk) % 26) || lpad((104729::bigint * (i.pk - base.pk) % 1000000000)::text, 9, '0'),
       base.insurance
  FROM dem.identity i, bench_base base
 WHERE i.comment = 'bench person';
WITH p AS (INSERT INTO dem.identity (gender, dob, comment)
           VALUES ('f', '1961-09-14 11:11:11+02', 'bench unique person') RETURNING pk)
INSERT INTO dem.names (id_identity, firstnames, lastnames) SELECT pk, 'Ida', 'Zaunkoenig-Quast' FROM p;
)SQL";
}

// The short histories: every tenth person (those whose n ends in 3) had
// three encounters over the last year, the last one 1 to 97 days ago, with
// one open episode and four notes each.
inline const char* bench_short_histories_sql()
{
    return R"SQL(
CREATE TEMPORARY TABLE bench_patients ON COMMIT DROP AS
    SELECT i.pk FROM dem.identity i
     WHERE i.comment = 'bench person' AND i.pk % 10 = 3;
INSERT INTO clin.encounter (fk_patient, started, last_affirmed)
SELECT p.pk, now() - ((k * 120 + 1 + p.pk % 97) * interval '1 day') - interval '15 minutes',
       now() - ((k * 120 + 1 + p.pk % 97) * interval '1 day')
  FROM bench_patients p CROSS JOIN generate_series(0, 2) k;
CREATE TEMPORARY TABLE bench_first_encounters ON COMMIT DROP AS
    SELECT e.fk_patient, min(e.pk) AS pk FROM clin.encounter e JOIN bench_patients p ON p.pk = e.fk_patient
     GROUP BY e.fk_patient;
INSERT INTO clin.episode (fk_encounter, description, is_open)
SELECT f.pk, 'complaint', true FROM bench_first_encounters f;
INSERT INTO clin.clin_narrative (fk_encounter, fk_episode, soap_cat, narrative, clin_when)
SELECT e.pk, ep.pk, c.cat, 'note ' || c.cat || ' of encounter ' || e.pk || ': ' || repeat('text ', 10), e.started
  FROM clin.encounter e
  JOIN bench_first_encounters f ON f.fk_patient = e.fk_patient
  JOIN clin.episode ep ON ep.fk_encounter = f.pk
 CROSS JOIN unnest(ARRAY['s', 'o', 'a', 'p']) AS c(cat);
)SQL";
}

// One long record for a new patient named `firstname` Benchmark: `encounters`
// encounters `days_apart` days apart, the last three days ago; `episodes`
// episodes (every fourth open) noted in the first encounter; ten notes per
// encounter, spread over the patient's own episodes. Returns the script;
// the patient's key is found by its name afterwards.
inline std::string bench_long_record_sql(const std::string& firstname, int encounters, int days_apart, int episodes)
{
    const std::string n_enc = std::to_string(encounters - 1), apart = std::to_string(days_apart),
                      n_ep = std::to_string(episodes);
    return "CREATE TEMPORARY TABLE bench_long AS WITH p AS ("
           "  INSERT INTO dem.identity (gender, dob, comment) VALUES ('f', '1950-03-01 11:11:11+01', 'bench record') "
           "  RETURNING pk), n AS (INSERT INTO dem.names (id_identity, firstnames, lastnames) "
           "  SELECT pk, '" + firstname + "', 'Benchmark' FROM p) SELECT pk FROM p;\n"
           "INSERT INTO clin.encounter (fk_patient, started, last_affirmed) "
           "SELECT p.pk, now() - interval '3 days' - g * interval '" + apart + " days' - interval '20 minutes', "
           "now() - interval '3 days' - g * interval '" + apart + " days' "
           "FROM bench_long p CROSS JOIN generate_series(0, " + n_enc + ") g;\n"
           "INSERT INTO clin.episode (fk_encounter, description, is_open) "
           "SELECT (SELECT min(e.pk) FROM clin.encounter e JOIN bench_long p ON p.pk = e.fk_patient), "
           "'problem ' || g, g % 4 = 0 FROM generate_series(1, " + n_ep + ") g;\n"
           "INSERT INTO clin.clin_narrative (fk_encounter, fk_episode, soap_cat, narrative, clin_when) "
           "SELECT e.pk, ep.pk, (ARRAY['s','o','a','p'])[1 + n % 4], "
           "'note ' || n || ' of encounter ' || e.pk || ': ' || repeat('text ', 20), e.started "
           "FROM (SELECT e.pk, e.started, row_number() OVER (ORDER BY e.pk) AS r FROM clin.encounter e "
           "      JOIN bench_long p ON p.pk = e.fk_patient) e "
           "CROSS JOIN generate_series(1, 10) n "
           "JOIN (SELECT ep.pk, row_number() OVER (ORDER BY ep.pk) - 1 AS r FROM clin.episode ep "
           "      JOIN clin.encounter e ON e.pk = ep.fk_encounter JOIN bench_long p ON p.pk = e.fk_patient) ep "
           "  ON ep.r = (e.r * 10 + n) % " + n_ep + ";\n"
           "DROP TABLE bench_long;\n";
}

// What the seed holds; a change here makes the seed anew.
inline constexpr const char* k_bench_data_version = "bench data 2";

// The long records, by the first name of their patient.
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
    std::int64_t record_3000 = 0, record_3000_other = 0, record_30000 = 0;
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

// The schema the server's practice database holds and the data above.
inline std::string seed_stamp(PGconn* practice_dbo)
{
    return std::string(k_bench_data_version) + " " +
           exec_value(practice_dbo, "SELECT md5(string_agg(filename || ':' || file_md5, ',' ORDER BY pk)) "
                                    "FROM qz.schema_revision");
}

inline void make_seed(PGconn* su, const std::map<std::string, std::string>& env, const std::string& stamp)
{
    std::fprintf(stderr, "making the benchmark data (once per server, about a minute) ...\n");
    exec_value(su, "DROP DATABASE IF EXISTS qz_bench_seed");
    create_practice_database(su, "qz_bench_seed", env.at("QZ_TEST_DB_TEMPLATE"), env.at("QZ_TEST_DB_DBO_USER"));
    {
        auto dbo = connect_or_throw(conninfo(env, "QZ_TEST_DB_DBO_", "qz_bench_seed"));
        exec_value(dbo.get(), std::string("BEGIN;\n") + bench_persons_sql() + bench_short_histories_sql() +
                                  bench_long_record_sql(k_record_3000, 300, 7, 40) +
                                  bench_long_record_sql(k_record_3000_other, 300, 7, 40) +
                                  bench_long_record_sql(k_record_30000, 3000, 2, 100) + "COMMIT;");
        exec_value(dbo.get(), "VACUUM ANALYZE");
    }
    exec_value(su, "COMMENT ON DATABASE qz_bench_seed IS " + quoted_literal(su, stamp));
    exec_value(su, "ALTER DATABASE qz_bench_seed WITH IS_TEMPLATE true ALLOW_CONNECTIONS false");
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
        auto su = connect_or_throw(conninfo(d.env, "QZ_TEST_DB_SUPERUSER_", "postgres"));
        const std::string stamp = [&] {
            auto practice = connect_or_throw(conninfo(d.env, "QZ_TEST_DB_DBO_", d.env.at("QZ_TEST_DB_NAME")));
            return detail::seed_stamp(practice.get());
        }();
        const std::string have = exec_value(su.get(), "SELECT coalesce(shobj_description(oid, 'pg_database'), '') "
                                                      "FROM pg_database WHERE datname = 'qz_bench_seed'");
        if (have != stamp) detail::make_seed(su.get(), d.env, stamp);
        detail::drop_orphaned_copies(su.get());
        d.database = "qz_bench_run_" + std::to_string(::getpid());
        create_practice_database(su.get(), d.database, "qz_bench_seed", d.env.at("QZ_TEST_DB_DBO_USER"));
        detail::run_copy() = {.env = d.env, .name = d.database};
        std::atexit(detail::drop_run_copy);
        auto dbo = d.connect();
        auto key = [&](const std::string& sql) { return std::stoll(exec_value(dbo.get(), sql)); };
        auto record = [&](const std::string& first) {
            return key("SELECT id_identity FROM dem.names WHERE lastnames = 'Benchmark' AND firstnames = '" + first +
                       "'");
        };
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
