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
// later runs on the same server find them there. Each search is timed one
// run at a time; the table at the end gives the medians and their ratio:
//   qz     cPatientSearcher_SQL::get_identities, persons built
//   libpq  the statements the searcher sends (the statement timeout set and
//          reset around its queries), every value read
//   bare   the search's queries alone, without the timeout statements

#include "qzLoginInfo.hpp"
#include "qzPG2.hpp"
#include "qzPersonSearch.hpp"

#include <benchmark/benchmark.h>

#include <malloc.h>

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

std::map<std::string, std::string> read_env_file()
{
    const char* path = std::getenv("QZ_TEST_DB_ENV");
    if (!path) throw std::runtime_error("QZ_TEST_DB_ENV is not set (see the comment at the top of this file)");
    std::ifstream in(path);
    if (!in) throw std::runtime_error(std::string("cannot read ") + path);
    std::map<std::string, std::string> out;
    for (std::string line; std::getline(in, line);) {
        auto eq = line.find('=');
        if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return out;
}

void exec_or_throw(PGconn* conn, const char* sql)
{
    qzPG2::cPGresultHandle r(PQexec(conn, sql));
    auto st = PQresultStatus(r.get());
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK)
        throw std::runtime_error(std::string(PQresultErrorMessage(r.get())) + "in: " + sql);
}

// Names: one person in ten has one of the common names (with their usual
// spellings), the others a compound of a first and a second part, so that
// a name is shared by about sixty persons. Everybody has a date of birth
// (11:11:11 in Europe/Berlin, spread over 88 years), a chart number
// K-<100000 + key> and an insurance number.
const char* k_generate = R"SQL(
BEGIN READ WRITE;
INSERT INTO dem.identity (gender, dob, comment)
SELECT CASE WHEN g % 2 = 0 THEN 'f' ELSE 'm' END,
       ((date '1925-01-01' + (g * 7919 % 32000)) + time '11:11:11') AT TIME ZONE 'Europe/Berlin',
       'bench person'
  FROM generate_series(1, 100000) AS g;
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
SELECT i.pk,
       l.first[1 + (i.pk * 7) % 20 + CASE WHEN i.gender = 'm' THEN 20 ELSE 0 END],
       CASE WHEN i.pk % 10 = 0 THEN l.common[1 + (i.pk / 10 * 31) % 100]
            ELSE l.part1[1 + (i.pk * 13) % 40] || l.part2[1 + (i.pk / 40 * 17) % 40] END,
       true
  FROM dem.identity i, lists l
 WHERE i.comment = 'bench person';
INSERT INTO dem.lnk_identity2ext_id (id_identity, external_id, fk_origin)
SELECT i.pk, 'K-' || (100000 + i.pk)::text, dem.add_external_id_type('chart number', 'bench software')
  FROM dem.identity i WHERE i.comment = 'bench person';
INSERT INTO dem.lnk_identity2ext_id (id_identity, external_id, fk_origin)
SELECT i.pk, chr(65 + i.pk % 26) || lpad((104729 * i.pk % 1000000000)::text, 9, '0'),
       dem.add_external_id_type('insurance number', 'bench insurer')
  FROM dem.identity i WHERE i.comment = 'bench person';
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
    auto login = [&](const std::string& prefix) {
        qzLoginInfo::LoginInfo l;
        l.user = env.at(prefix + "USER");
        l.password = env.at(prefix + "PASSWORD");
        l.host = env.at("QZ_TEST_DB_HOST");
        l.port = env.at("QZ_TEST_DB_PORT");
        l.database = env.at("QZ_TEST_DB_NAME");
        return l;
    };
    // The persons are made by the owner; the searches run as a practice user.
    qzLoginInfo::set_default_login(login("QZ_TEST_DB_DBO_"));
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
    qzLoginInfo::set_default_login(login("QZ_TEST_DB_"));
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

// Runs one statement and reads every value; the number of rows. A failed
// query counts as none, as in the search.
int run_libpq(PGconn* conn, const cWireQuery& q)
{
    qzPG2::cPGresultHandle r(PQexecParams(conn, q.bound.sql.c_str(), static_cast<int>(q.values.size()),
                                          q.types.data(), q.values.data(), q.lengths.data(), q.formats.data(), 0));
    auto st = PQresultStatus(r.get());
    if (st == PGRES_COMMAND_OK) return 0;
    if (st != PGRES_TUPLES_OK) return 0;
    std::size_t bytes = 0;
    for (int row = 0; row < PQntuples(r.get()); ++row)
        for (int col = 0; col < PQnfields(r.get()); ++col)
            if (!PQgetisnull(r.get(), row, col)) bytes += std::string_view(PQgetvalue(r.get(), row, col)).size();
    benchmark::DoNotOptimize(bytes);
    return PQntuples(r.get());
}

const std::string& term_of(const benchmark::State& state)
{
    return searches().at(static_cast<std::size_t>(state.range(0))).second;
}

void BM_qz(benchmark::State& state)
{
    set_up();
    const qzPersonSearch::cPatientSearcher_SQL searcher;
    std::size_t found = 0;
    for (auto _ : state) {
        auto persons = searcher.get_identities(term_of(state));
        found = persons ? persons->size() : 0;
        benchmark::DoNotOptimize(found);
    }
    state.counters["persons"] = static_cast<double>(found);
}

void run_libpq_search(benchmark::State& state, bool with_timeout)
{
    set_up();
    PGconn* conn = qzPG2::get_connection()->native();
    const auto queries = wire_queries(qzPersonSearch::cPatientSearcher_SQL::generate_queries_from_text(term_of(state)));
    const auto timeout =
        wire_queries({{"SELECT pg_catalog.set_config('statement_timeout', %s, false)", {std::string("5000")}},
                      {"RESET statement_timeout"}});
    int rows = 0;
    for (auto _ : state) {
        rows = 0;
        if (with_timeout) run_libpq(conn, timeout[0]);
        for (const auto& q : queries) rows += run_libpq(conn, q);
        if (with_timeout) run_libpq(conn, timeout[1]);
    }
    state.counters["rows"] = rows;
}

void BM_libpq(benchmark::State& state) { run_libpq_search(state, true); }
void BM_bare(benchmark::State& state) { run_libpq_search(state, false); }

void register_all()
{
    for (auto* fn : {&BM_qz, &BM_libpq, &BM_bare}) {
        const char* name = fn == &BM_qz ? "qz" : fn == &BM_libpq ? "libpq" : "bare";
        for (std::size_t i = 0; i < searches().size(); ++i)
            benchmark::RegisterBenchmark((std::string(name) + "/" + searches()[i].first).c_str(), fn)
                ->Arg(static_cast<int>(i))
                ->Iterations(1)
                ->Repetitions(51)
                ->ReportAggregatesOnly(true)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
    }
}

// Keeps the medians for the table at the end.
class cMedianReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const auto& r : runs)
            if (r.aggregate_name == "median") medians[r.run_name.function_name] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> medians;
};

}  // namespace

int main(int argc, char** argv)
{
    // As in bench_qzPG2: keep freed memory instead of faulting it in again.
    mallopt(M_TRIM_THRESHOLD, 256 * 1024 * 1024);
    mallopt(M_TOP_PAD, 64 * 1024 * 1024);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    register_all();
    cMedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\n%-18s %10s %10s %10s %8s %8s\n", "search (median)", "qz ms", "libpq ms", "bare ms", "qz/libpq",
                "qz/bare");
    for (const auto& [name, term] : searches()) {
        auto qz = reporter.medians["qz/" + name], libpq = reporter.medians["libpq/" + name],
             bare = reporter.medians["bare/" + name];
        if (qz == 0 || libpq == 0 || bare == 0) continue;
        std::printf("%-18s %10.2f %10.2f %10.2f %8.2f %8.2f\n", name.c_str(), qz, libpq, bare, qz / libpq, qz / bare);
    }
    benchmark::Shutdown();
    return 0;
}
