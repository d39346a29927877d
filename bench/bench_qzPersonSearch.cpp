// The person search on 100,000 persons: the typical searches through
// cPatientSearcher_SQL against the same statements sent through bare libpq
// on the same connection. Needs a server: the environment variable
// QZ_TEST_DB_ENV names the parameter file that server/testdb.sh writes, e.g.
//
//   bash server/testdb.sh start --env-file /tmp/qz-bench.env
//   QZ_TEST_DB_ENV=/tmp/qz-bench.env build/bench/bench_qzPersonSearch
//   bash server/testdb.sh stop --env-file /tmp/qz-bench.env
//
// The first run adds the persons to the test database (about a minute);
// later runs on the same server find them there. Optional arguments: the
// number of rounds (default 101) and the name of the one search to run. Each search is timed one run at
// a time; the table gives the medians and their ratios:
//   qz     cPatientSearcher_SQL::get_identities, persons built
//   libpq  the statements the searcher sends (its session settings set and
//          restored around its queries) on the same connection, every value
//          decoded by its column's type (qzBench::plain_values)
//   bare   the search's queries alone, without the settings statements

#include "qzLoginInfo.hpp"
#include "qzPG2.hpp"
#include "qzPersonSearch.hpp"

#include "qzBenchSupport.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr int k_persons = 100000;

// The typical searches, by name.
const std::vector<std::pair<std::string, std::string>>& searches()
{
    static const std::vector<std::pair<std::string, std::string>> s{
        {"last_name_prefix", "Bergm"},
        {"last_comma_first", "Lindmeier, Anna"},
        {"date_of_birth", "1976-02-27"},
        {"external_id", "#K-104711"},
        {"sound_alike", "Schäfer"},
    };
    return s;
}

using qzBench::read_env_file;

void exec_or_throw(PGconn* conn, const char* sql)
{
    qzPG2::cPGresultHandle r(PQexec(conn, sql));
    auto st = PQresultStatus(r.get());
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK)
        throw std::runtime_error(PQresultErrorMessage(r.get()));
}

// Names: one person in ten has one of the common names (with their usual
// spellings), the others a compound of a first and a second part, so that
// a name is shared by about sixty persons. Everybody has a date of birth
// (11:11:11 in Europe/Berlin, spread over 88 years), a chart number
// K-<100000 + n> (n counting the persons from 1) and an insurance number.
const char* k_generate = R"SQL(
SET default_transaction_read_only = off;
BEGIN;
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
COMMIT;
ANALYZE dem.identity;
ANALYZE dem.names;
ANALYZE dem.lnk_identity2ext_id;
)SQL";

void set_up()
{
    static bool done = false;
    if (done) return;
    auto env = read_env_file();
    // The persons are made by the owner; the searches run as a practice user.
    qzLoginInfo::set_default_login(qzBench::login_from_env(env, "QZ_TEST_DB_DBO_"));
    {
        auto owner = qzPG2::get_raw_connection({.readonly = false});
        auto count = qzPG2::run_ro_queries({"select count(*) from dem.identity where comment = 'bench person'"},
                                           {.link_obj = owner});
        if ((*count.rows)[0][0].as_int() < k_persons) {
            std::fprintf(stderr, "generating %d persons ...\n", k_persons);
            exec_or_throw(owner->native(), k_generate);
        }
    }
    qzPG2::shutdown();
    qzLoginInfo::set_default_login(qzBench::login_from_env(env));
    done = true;
}

// One query as the server receives it from the layer.
struct cWireQuery {
    qzPG2::cBoundStatement bound{};
    std::vector<Oid> types{};
    std::vector<const char*> values{};
    std::vector<int> lengths{}, formats{};
};

std::vector<cWireQuery> wire_queries(const qzPG2::cQueries& queries)
{
    std::vector<cWireQuery> out;
    out.reserve(queries.size());
    for (const auto& q : queries) {
        // the pointers point into the parameters: taken where they stay
        auto& w = out.emplace_back(cWireQuery{.bound = qzPG2::bind_query(q)});
        for (const auto& p : w.bound.params) {
            w.types.push_back(p.type);
            w.values.push_back(p.data ? p.data->data() : nullptr);
            w.lengths.push_back(p.data ? static_cast<int>(p.data->size()) : 0);
            w.formats.push_back(p.format);
        }
    }
    return out;
}

PGresult* exec_wire(PGconn* conn, const cWireQuery& q)
{
    return PQexecParams(conn, q.bound.sql.c_str(), static_cast<int>(q.values.size()), q.types.data(),
                        q.values.data(), q.lengths.data(), q.formats.data(), 0);
}

// Runs one statement and decodes every value; the number of rows. A failed
// query counts as none, as in the search.
int run_libpq(PGconn* conn, const cWireQuery& q)
{
    qzPG2::cPGresultHandle r(exec_wire(conn, q));
    auto st = PQresultStatus(r.get());
    if (st == PGRES_COMMAND_OK) return 0;
    if (st != PGRES_TUPLES_OK) return 0;
    benchmark::DoNotOptimize(qzBench::plain_values(r.get()).size());
    return PQntuples(r.get());
}

// The three ways of running one search; each returns what it found.
struct cWays {
    qzPersonSearch::cPatientSearcher_SQL searcher;
    PGconn* conn = nullptr;
    std::vector<cWireQuery> queries{};
    std::vector<cWireQuery> settings{};  // one; kept in its vector, where its pointers point

    std::size_t qz(const std::string& term) const
    {
        auto persons = searcher.get_identities(term);
        return persons ? persons->size() : 0;
    }
    std::size_t libpq(bool with_settings) const
    {
        std::size_t rows = 0;
        std::string old_timeout, old_workers;
        if (with_settings) {
            qzPG2::cPGresultHandle r(exec_wire(conn, settings.at(0)));
            old_timeout = PQgetvalue(r.get(), 0, 0);
            old_workers = PQgetvalue(r.get(), 0, 1);
        }
        for (const auto& q : queries) rows += static_cast<std::size_t>(run_libpq(conn, q));
        if (with_settings) {
            auto restore = wire_queries({qzPersonSearch::restore_settings_query(old_timeout, old_workers)});
            qzPG2::cPGresultHandle r(exec_wire(conn, restore[0]));
        }
        return rows;
    }
};

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv)
{
    qzMemory::configure_allocator();  // as the client's main does
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 101;
    const std::string only = argc > 2 ? argv[2] : "";
    set_up();

    cWays ways{.searcher = qzPersonSearch::cPatientSearcher_SQL(), .conn = qzPG2::get_connection()->native()};
    ways.settings =
        wire_queries({qzPersonSearch::search_settings_query(qzPersonSearch::cSearcherOptions{}.statement_timeout)});
    using clock = std::chrono::steady_clock;
    auto ms = [](clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };

    std::printf("%d rounds; each round runs every search once in each way, in turn, so that a changing load on\n"
                "the machine meets all three alike\n\n",
                rounds);
    std::printf("%-18s %-18s %7s %9s %9s %9s %8s %8s\n", "search", "typed", "found", "qz ms", "libpq ms", "bare ms",
                "qz/libpq", "qz/bare");
    for (const auto& [name, term] : searches()) {
        if (!only.empty() && name != only) continue;
        ways.queries = wire_queries(qzPersonSearch::cPatientSearcher_SQL::generate_queries_from_text(term));
        std::vector<double> qz, libpq, bare;
        std::size_t found = 0;
        for (int i = 0; i < rounds + 1; ++i) {  // the first round warms the caches and is not counted
            auto t0 = clock::now();
            found = ways.qz(term);
            auto t1 = clock::now();
            benchmark::DoNotOptimize(ways.libpq(true));
            auto t2 = clock::now();
            benchmark::DoNotOptimize(ways.libpq(false));
            auto t3 = clock::now();
            if (i == 0) continue;
            qz.push_back(ms(t1 - t0));
            libpq.push_back(ms(t2 - t1));
            bare.push_back(ms(t3 - t2));
        }
        const double q = median(qz), l = median(libpq), b = median(bare);
        std::printf("%-18s %-18s %7zu %9.2f %9.2f %9.2f %8.2f %8.2f\n", name.c_str(), ("\"" + term + "\"").c_str(),
                    found, q, l, b, q / l, q / b);
    }
    return 0;
}
