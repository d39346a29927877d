// The person search on 100,000 persons (or the size QZ_BENCH_PERSONS
// names): the typical searches through cPatientSearcher_SQL against the
// same statements sent through bare libpq on the same connection. Needs a server: the environment variable
// QZ_TEST_DB_ENV names the parameter file that server/testdb.sh writes, e.g.
//
//   bash server/testdb.sh start --env-file /tmp/qz-bench.env
//   QZ_TEST_DB_ENV=/tmp/qz-bench.env build/bench/bench_qzPersonSearch
//   bash server/testdb.sh stop --env-file /tmp/qz-bench.env
//
// It runs on this run's copy of the benchmark data (qzBenchData.hpp; made
// once per server, about a minute). Optional arguments: the number of
// rounds (default 101) and the name of the one search to run. Each round
// runs every search once in each way, the ways in a turning order, so that
// a changing load on the machine meets all searches and ways alike; the
// table gives the medians and their ratios:
//   pick   cPatientSearcher_SQL::get_pick_list for a pick list of 300 (the
//          search field's default): what the user waits for
//   qz     cPatientSearcher_SQL::get_identities, every person found built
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
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// The typical searches, by name.
const std::vector<std::pair<std::string, std::string>>& searches()
{
    static const std::vector<std::pair<std::string, std::string>> s{
        {"last_name_prefix", "Bergm"},
        {"last_comma_first", "Lindmeier, Anna"},
        {"date_of_birth", "1976-02-27"},
        {"external_id", "#K-104711"},
        {"sound_alike", "Schäfer"},
        {"sound_alike_prefix", "Mül"},
    };
    return s;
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
    std::vector<cWireQuery> settings{};  // one; kept in its vector, where its pointers point

    std::size_t qz(const std::string& term) const
    {
        auto persons = searcher.get_identities(term);
        return persons ? persons->size() : 0;
    }
    std::size_t libpq(const std::vector<cWireQuery>& queries, bool with_settings) const
    {
        std::size_t rows = 0;
        qzPersonSearch::cSessionSettings old;
        if (with_settings) {
            qzPG2::cPGresultHandle r(exec_wire(conn, settings.at(0)));
            old = {.statement_timeout = PQgetvalue(r.get(), 0, 0), .workers = PQgetvalue(r.get(), 0, 1),
                   .page_cost = PQgetvalue(r.get(), 0, 2)};
        }
        for (const auto& q : queries) rows += static_cast<std::size_t>(run_libpq(conn, q));
        if (with_settings) {
            auto restore = wire_queries({qzPersonSearch::restore_settings_query(old)});
            qzPG2::cPGresultHandle r(exec_wire(conn, restore[0]));
        }
        return rows;
    }
};

using qzBench::median;

}  // namespace

int main(int argc, char** argv)
{
    qzMemory::configure_allocator();  // as the client's main does
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 101;
    const std::string only = argc > 2 ? argv[2] : "";
    qzBench::use_bench_database();  // the searches run as a practice user

    cWays ways{.searcher = qzPersonSearch::cPatientSearcher_SQL(), .conn = qzPG2::get_connection()->native()};
    ways.settings =
        wire_queries({qzPersonSearch::search_settings_query(qzPersonSearch::cSearcherOptions{}.statement_timeout)});
    using clock = std::chrono::steady_clock;
    auto ms = [](clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };

    std::printf("%zu persons, %d rounds; each round runs every search once in each way, in a turning order, so\n"
                "that a changing load on the machine meets all alike\n\n",
                qzBench::bench_data().persons, rounds);
    struct cRun {
        std::string name, term;
        std::vector<cWireQuery> queries;
        std::vector<double> pick, qz, libpq, bare;
        std::size_t found = 0, matches = 0;
    };
    std::vector<cRun> runs;
    for (const auto& [name, term] : searches())
        if (only.empty() || name == only)
            runs.push_back({.name = name,
                            .term = term,
                            .queries = wire_queries(
                                qzPersonSearch::cPatientSearcher_SQL::generate_queries_from_text(term)),
                            .pick = {},
                            .qz = {},
                            .libpq = {},
                            .bare = {}});
    constexpr std::size_t k_pick_list = 300;
    for (int i = 0; i < rounds + 1; ++i) {  // the first round warms the caches and is not counted
        for (auto& run : runs) {
            for (int k = 0; k < 4; ++k) {
                const int way = (k + i) % 4;
                const auto t0 = clock::now();
                switch (way) {
                case 0: {
                    auto first = ways.searcher.get_pick_list(run.term, k_pick_list);
                    run.matches = first ? first->matches : 0;
                    break;
                }
                case 1: run.found = ways.qz(run.term); break;
                case 2: benchmark::DoNotOptimize(ways.libpq(run.queries, true)); break;
                default: benchmark::DoNotOptimize(ways.libpq(run.queries, false)); break;
                }
                const double took = ms(clock::now() - t0);
                if (i == 0) continue;
                (way == 0 ? run.pick : way == 1 ? run.qz : way == 2 ? run.libpq : run.bare).push_back(took);
            }
        }
    }
    std::printf("%-18s %-18s %7s %7s %9s %9s %9s %9s %8s %8s\n", "search", "typed", "matches", "found", "pick ms",
                "qz ms", "libpq ms", "bare ms", "qz/libpq", "qz/bare");
    for (auto& run : runs) {
        const double p = median(run.pick), q = median(run.qz), l = median(run.libpq), b = median(run.bare);
        std::printf("%-18s %-18s %7zu %7zu %9.2f %9.2f %9.2f %9.2f %8.2f %8.2f\n", run.name.c_str(),
                    ("\"" + run.term + "\"").c_str(), run.matches, run.found, p, q, l, b, q / l, q / b);
    }
    return 0;
}
