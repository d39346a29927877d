// Costs of the database layer against bare libpq on the same connection and
// query. Needs a server: the environment variable QZ_TEST_DB_ENV names the
// parameter file that server/testdb.sh writes, e.g.
//
//   bash server/testdb.sh start --env-file /tmp/qz-bench.env
//   QZ_TEST_DB_ENV=/tmp/qz-bench.env build/bench/bench_qzPG2
//   bash server/testdb.sh stop --env-file /tmp/qz-bench.env
//
// Pairs to compare (the layer's time over the libpq time):
//   BM_libpq_select/1      vs BM_qzPG2_run_ro_queries/1       one row
//   BM_libpq_select/10000  vs BM_qzPG2_run_ro_queries/10000   10,000 rows
//   BM_libpq_binary_read   vs BM_qzPG2_bytea2file             100 MiB value
// and BM_pair_select/1, BM_pair_select/10000 and BM_pair_bytea2file/chunk,
// both sides in every round, in turn first (their counters give the
// ratios directly; the sturdiest on a busy machine, and the figures to
// quote).
// Both sides of a select pair decode every value of every row into what a
// program works with (numbers, an instant, the text) and sum them; before
// the first round they check that their sums agree. Target: the layer at
// most 5 % over libpq.
// BM_qzPG2_business_objects_10000 builds 10,000 business objects from the
// rows the runner returned, decoded by then (target: under 50 ms); the
// _select_ variant includes the query and the decoding.
//
// The process starts as the client does (qzBench::run_benchmarks: the
// client's allocator settings, nothing of the benchmark's own).

#include "qzBusinessDBObject.hpp"
#include "qzLoginInfo.hpp"
#include "qzPG2.hpp"

#include "qzBenchSupport.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Everything runs as the owner, who may create the table of the large
// value, in this run's database.
void set_up_login()
{
    static bool done = false;
    if (done) return;
    qzBench::use_bench_database("QZ_TEST_DB_DBO_");
    done = true;
}

const char* k_rows_sql =
    "select g as pk, 'name ' || g as name, timestamptz '2024-01-01 00:00:00+00' + g * interval '1 minute' as ts, "
    "g * 1.5 as amount, g %% 2 = 0 as even from generate_series(1, %s) as g";
const char* k_rows_sql_libpq =
    "select g as pk, 'name ' || g as name, timestamptz '2024-01-01 00:00:00+00' + g * interval '1 minute' as ts, "
    "g * 1.5 as amount, g % 2 = 0 as even from generate_series(1, $1::int) as g";

// What both sides make of the rows: every value counts.
struct cSums {
    std::int64_t pk = 0;
    std::size_t name_bytes = 0;
    std::int64_t ts_us = 0;
    double amount = 0;
    std::int64_t even = 0;
    bool operator==(const cSums&) const = default;
};

// A row as a program on bare libpq keeps it.
struct cPlainRow {
    std::int64_t pk;
    std::string name;
    std::chrono::sys_time<std::chrono::microseconds> ts;
    double amount;
    bool even;
};

cSums libpq_select(PGconn* conn, std::int64_t n)
{
    const std::string count = std::to_string(n);
    const char* values[1] = {count.c_str()};
    qzPG2::cPGresultHandle r(PQexecParams(conn, k_rows_sql_libpq, 1, nullptr, values, nullptr, nullptr, 0));
    if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) throw std::runtime_error(PQresultErrorMessage(r.get()));
    const PGresult* res = r.get();
    auto field = [res](int row, int col) {
        return std::string_view(PQgetvalue(res, row, col), static_cast<std::size_t>(PQgetlength(res, row, col)));
    };
    const int nrows = PQntuples(res);
    std::vector<cPlainRow> rows;
    rows.reserve(static_cast<std::size_t>(nrows));
    for (int row = 0; row < nrows; ++row) {
        rows.push_back({.pk = qzBench::plain_int(field(row, 0)),
                        .name = std::string(field(row, 1)),
                        .ts = qzBench::plain_timestamptz(field(row, 2)),
                        .amount = qzBench::plain_double(field(row, 3)),
                        .even = field(row, 4) == "t"});
    }
    cSums s;
    for (const auto& row : rows) {
        s.pk += row.pk;
        s.name_bytes += row.name.size();
        s.ts_us += row.ts.time_since_epoch().count();
        s.amount += row.amount;
        s.even += row.even;
    }
    return s;
}

cSums qzPG2_select(std::int64_t n)
{
    auto r = qzPG2::run_ro_queries({{k_rows_sql, {n}}});
    cSums s;
    for (const auto& row : *r.rows) {
        s.pk += row[0].as_int();
        s.name_bytes += row[1].as_text().size();
        s.ts_us += row[2].get<qzDateTime::cDateTime>().utc.time_since_epoch().count();
        s.amount += row[3].as_double();
        s.even += row[4].as_bool();
    }
    return s;
}

// Both sides read the same values, or the pair compares nothing.
void check_same_sums(std::int64_t n)
{
    static std::map<std::int64_t, bool> checked;
    if (checked[n]) return;
    if (libpq_select(qzPG2::get_connection()->native(), n) != qzPG2_select(n))
        throw std::runtime_error("libpq and the runner decode different values");
    checked[n] = true;
}

void BM_libpq_select(benchmark::State& state)
{
    set_up_login();
    check_same_sums(state.range(0));
    PGconn* conn = qzPG2::get_connection()->native();
    qzBench::cFaultCounter faults(state);
    for (auto _ : state) benchmark::DoNotOptimize(libpq_select(conn, state.range(0)));
}
BENCHMARK(BM_libpq_select)->Arg(1)->Arg(10000)->Unit(benchmark::kMicrosecond);

void BM_qzPG2_run_ro_queries(benchmark::State& state)
{
    set_up_login();
    check_same_sums(state.range(0));
    qzBench::cFaultCounter faults(state);
    for (auto _ : state) benchmark::DoNotOptimize(qzPG2_select(state.range(0)));
}
BENCHMARK(BM_qzPG2_run_ro_queries)->Arg(1)->Arg(10000)->Unit(benchmark::kMicrosecond);

using qzBench::median;

double thread_cpu_ms()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// The same pair run back to back in every round, in turn first, so that a
// changing load on the machine (the server shares it) meets both alike.
// Counters: the medians of each side's wall and CPU milliseconds and of
// the per-round ratios (runner over libpq).
void BM_pair_select(benchmark::State& state)
{
    set_up_login();
    check_same_sums(state.range(0));
    PGconn* conn = qzPG2::get_connection()->native();
    using clock = std::chrono::steady_clock;
    std::vector<double> libpq_ms, qz_ms, ratio, libpq_cpu, qz_cpu, cpu_ratio;
    bool libpq_first = true;
    for (auto _ : state) {
        double wall[2] = {}, cpu[2] = {};  // [0] libpq, [1] runner
        for (int k = 0; k < 2; ++k) {
            const int side = (k == 0) == libpq_first ? 0 : 1;
            const auto t0 = clock::now();
            const double c0 = thread_cpu_ms();
            benchmark::DoNotOptimize(side == 0 ? libpq_select(conn, state.range(0)) : qzPG2_select(state.range(0)));
            cpu[side] = thread_cpu_ms() - c0;
            wall[side] = std::chrono::duration<double, std::milli>(clock::now() - t0).count();
        }
        libpq_first = !libpq_first;
        libpq_ms.push_back(wall[0]);
        qz_ms.push_back(wall[1]);
        ratio.push_back(wall[1] / wall[0]);
        libpq_cpu.push_back(cpu[0]);
        qz_cpu.push_back(cpu[1]);
        cpu_ratio.push_back(cpu[1] / cpu[0]);
    }
    state.counters["libpq_ms"] = median(libpq_ms);
    state.counters["qz_ms"] = median(qz_ms);
    state.counters["ratio"] = median(ratio);
    state.counters["libpq_cpu_ms"] = median(libpq_cpu);
    state.counters["qz_cpu_ms"] = median(qz_cpu);
    state.counters["cpu_ratio"] = median(cpu_ratio);
}
BENCHMARK(BM_pair_select)->Arg(1)->Iterations(20000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_pair_select)->Arg(10000)->Iterations(100)->Unit(benchmark::kMillisecond);

class cBenchObject : public qzBusinessDBObject::cBusinessDBObject {
public:
    explicit cBenchObject(qzBusinessDBObject::cRowBundle row) : cBusinessDBObject(info(), std::move(row)) {}
    static const qzBusinessDBObject::cClassInfo& info()
    {
        static const qzBusinessDBObject::cClassInfo i{.class_name = "cBenchObject",
                                                      .cmd_fetch_payload = "select 1 where %s = 1",
                                                      .updatable_fields = {"name"}};
        return i;
    }
};

std::vector<cBenchObject> objects_of(qzPG2::cQueryResult& result)
{
    std::vector<cBenchObject> objects;
    objects.reserve(result.rows->size());
    for (auto& row : *result.rows)
        objects.emplace_back(qzBusinessDBObject::cRowBundle{.data = std::move(row), .idx = result.idx, .pk_field = "pk"});
    return objects;
}

void BM_qzPG2_business_objects_10000(benchmark::State& state)
{
    set_up_login();
    const auto result = qzPG2::run_ro_queries({{k_rows_sql, {10000}}}, {.get_col_idx = true});
    qzBench::cFaultCounter faults(state);
    for (auto _ : state) {
        state.PauseTiming();
        auto fresh = result;  // the query's rows, fresh for each round
        state.ResumeTiming();
        benchmark::DoNotOptimize(objects_of(fresh).data());
    }
}
BENCHMARK(BM_qzPG2_business_objects_10000)->Unit(benchmark::kMillisecond);

void BM_qzPG2_select_business_objects_10000(benchmark::State& state)
{
    set_up_login();
    qzBench::cFaultCounter faults(state);
    for (auto _ : state) {
        auto result = qzPG2::run_ro_queries({{k_rows_sql, {10000}}}, {.get_col_idx = true});
        benchmark::DoNotOptimize(objects_of(result).data());
    }
}
BENCHMARK(BM_qzPG2_select_business_objects_10000)->Unit(benchmark::kMillisecond);

constexpr std::size_t k_blob_size = 100u * 1024 * 1024;

void create_blob()
{
    set_up_login();
    auto conn = qzPG2::get_connection({.readonly = false});
    auto exists = qzPG2::run_rw_queries({"select to_regclass('public.bench_blob') is not null"},
                                        {.link_obj = conn, .return_data = true});
    conn->commit();
    if ((*exists.rows)[0][0].as_bool()) return;
    // random, so incompressible: stored out of line, read in slices
    qzPG2::run_rw_queries({"create table public.bench_blob (pk int primary key, data bytea)",
                           "alter table public.bench_blob alter column data set storage external",
                           {"insert into public.bench_blob select 1, decode(string_agg(md5(random()::text), ''), 'hex') "
                            "from generate_series(1, %s)",
                            {static_cast<std::int64_t>(k_blob_size / 16)}}},
                          {.link_obj = conn});
    conn->commit();
}

const std::filesystem::path& blob_file()
{
    static const std::filesystem::path p = std::filesystem::temp_directory_path() / "qz-bench-blob.bin";
    return p;
}

void BM_libpq_binary_read(benchmark::State& state)
{
    create_blob();
    auto conn = qzPG2::get_raw_connection();
    for (auto _ : state) {
        qzPG2::cPGresultHandle r(PQexecParams(conn->native(), "select data from public.bench_blob where pk = 1", 0,
                                              nullptr, nullptr, nullptr, nullptr, 1));
        if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) throw std::runtime_error(PQresultErrorMessage(r.get()));
        std::ofstream out(blob_file(), std::ios::binary | std::ios::trunc);
        out.write(PQgetvalue(r.get(), 0, 0), PQgetlength(r.get(), 0, 0));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * k_blob_size));
}
BENCHMARK(BM_libpq_binary_read)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_qzPG2_bytea2file(benchmark::State& state)
{
    create_blob();
    const qzPG2::cQuery data("select substring(data from %(start)s for %(size)s) from public.bench_blob where pk = 1",
                             qzPG2::cArgs(qzPG2::cNamedArgs{}));
    for (auto _ : state) {
        qzPG2::bytea2file(data, blob_file(),
                          {.chunk_size = static_cast<std::size_t>(state.range(0)),
                           .data_size_query = qzPG2::cQuery("select octet_length(data) from public.bench_blob where pk = 1")});
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * k_blob_size));
}
BENCHMARK(BM_qzPG2_bytea2file)->Arg(0)->Arg(16 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

// The binary read on bare libpq and bytea2file (chunk size: the argument;
// 0 is the client's default of 1 MiB, 16 MiB a sixteenth of the round
// trips) in every round, in turn first. Counters: the medians of each side's
// milliseconds and of the per-round share (the binary read's time over
// bytea2file's: 1 when the layer is as fast).
void BM_pair_bytea2file(benchmark::State& state)
{
    create_blob();
    auto conn = qzPG2::get_raw_connection();
    const qzPG2::cQuery data("select substring(data from %(start)s for %(size)s) from public.bench_blob where pk = 1",
                             qzPG2::cArgs(qzPG2::cNamedArgs{}));
    using clock = std::chrono::steady_clock;
    std::vector<double> libpq_ms, qz_ms, share;
    bool libpq_first = true;
    for (auto _ : state) {
        double took[2] = {};  // [0] libpq, [1] bytea2file
        for (int k = 0; k < 2; ++k) {
            const int side = (k == 0) == libpq_first ? 0 : 1;
            const auto t0 = clock::now();
            if (side == 0) {
                qzPG2::cPGresultHandle r(PQexecParams(conn->native(), "select data from public.bench_blob where pk = 1",
                                                      0, nullptr, nullptr, nullptr, nullptr, 1));
                if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) throw std::runtime_error(PQresultErrorMessage(r.get()));
                std::ofstream out(blob_file(), std::ios::binary | std::ios::trunc);
                out.write(PQgetvalue(r.get(), 0, 0), PQgetlength(r.get(), 0, 0));
            } else {
                qzPG2::bytea2file(
                    data, blob_file(),
                    {.chunk_size = static_cast<std::size_t>(state.range(0)),
                     .data_size_query = qzPG2::cQuery("select octet_length(data) from public.bench_blob where pk = 1")});
            }
            took[side] = std::chrono::duration<double, std::milli>(clock::now() - t0).count();
        }
        libpq_first = !libpq_first;
        libpq_ms.push_back(took[0]);
        qz_ms.push_back(took[1]);
        share.push_back(took[0] / took[1]);
    }
    state.counters["libpq_ms"] = median(libpq_ms);
    state.counters["qz_ms"] = median(qz_ms);
    state.counters["share"] = median(share);
}
BENCHMARK(BM_pair_bytea2file)->Arg(0)->Arg(16 << 20)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

QZ_BENCHMARK_MAIN()
