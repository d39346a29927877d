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
// and BM_qzPG2_business_objects_10000 on its own (building only).
//
// glibc gives freed heap memory back to the kernel as soon as the top of the
// heap is free, and takes it back page fault by page fault on the next large
// result; on a virtual machine that costs more than the whole decoding. Both
// sides of every pair pay it, unevenly, so the benchmark keeps freed memory
// (a setting worth making at the program's start too). QZ_BENCH_DEFAULT_MALLOC=1 runs
// with glibc's defaults instead.

#include "qzBusinessDBObject.hpp"
#include "qzLoginInfo.hpp"
#include "qzPG2.hpp"

#include "qzBenchSupport.hpp"

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>

namespace {

using qzBench::read_env_file;

// Everything runs as the owner, who may create the table of the large value.
void set_up_login()
{
    static bool done = false;
    if (done) return;
    auto env = read_env_file();
    qzLoginInfo::set_default_login(qzBench::login_from_env(env, "QZ_TEST_DB_DBO_"));
    done = true;
}

const char* k_rows_sql =
    "select g as pk, 'name ' || g as name, timestamptz '2024-01-01 00:00:00+00' + g * interval '1 minute' as ts, "
    "g * 1.5 as amount, g %% 2 = 0 as even from generate_series(1, %s) as g";
const char* k_rows_sql_libpq =
    "select g as pk, 'name ' || g as name, timestamptz '2024-01-01 00:00:00+00' + g * interval '1 minute' as ts, "
    "g * 1.5 as amount, g % 2 = 0 as even from generate_series(1, $1::int) as g";

void BM_libpq_select(benchmark::State& state)
{
    set_up_login();
    PGconn* conn = qzPG2::get_connection()->native();
    std::string n = std::to_string(state.range(0));
    const char* values[1] = {n.c_str()};
    for (auto _ : state) {
        qzPG2::cPGresultHandle r(PQexecParams(conn, k_rows_sql_libpq, 1, nullptr, values, nullptr, nullptr, 0));
        if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) throw std::runtime_error(PQresultErrorMessage(r.get()));
        std::size_t bytes = 0;
        for (int row = 0; row < PQntuples(r.get()); ++row)
            for (int col = 0; col < PQnfields(r.get()); ++col)
                if (!PQgetisnull(r.get(), row, col)) bytes += std::string_view(PQgetvalue(r.get(), row, col)).size();
        benchmark::DoNotOptimize(bytes);
    }
}
BENCHMARK(BM_libpq_select)->Arg(1)->Arg(10000)->Unit(benchmark::kMicrosecond);

void BM_qzPG2_run_ro_queries(benchmark::State& state)
{
    set_up_login();
    qzPG2::get_connection();
    const auto n = state.range(0);
    for (auto _ : state) {
        auto r = qzPG2::run_ro_queries({{k_rows_sql, {n}}});
        benchmark::DoNotOptimize(r.rows->size());
    }
}
BENCHMARK(BM_qzPG2_run_ro_queries)->Arg(1)->Arg(10000)->Unit(benchmark::kMicrosecond);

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

void BM_qzPG2_business_objects_10000(benchmark::State& state)
{
    set_up_login();
    auto result = qzPG2::run_ro_queries({{k_rows_sql, {10000}}}, {.get_col_idx = true});
    for (auto _ : state) {
        state.PauseTiming();
        qzPG2::cRows rows = *result.rows;  // the query's rows, fresh for each round
        state.ResumeTiming();
        std::vector<cBenchObject> objects;
        objects.reserve(rows.size());
        for (auto& row : rows)
            objects.emplace_back(qzBusinessDBObject::cRowBundle{.data = std::move(row), .idx = result.idx, .pk_field = "pk"});
        benchmark::DoNotOptimize(objects.data());
    }
}
BENCHMARK(BM_qzPG2_business_objects_10000)->Unit(benchmark::kMillisecond);

constexpr std::size_t k_blob_size = 100u * 1024 * 1024;

void create_blob()
{
    set_up_login();
    auto conn = qzPG2::get_connection({.readonly = false});
    auto exists = qzPG2::run_rw_queries({"select to_regclass('public.bench_blob') is not null"},
                                        {.link_obj = conn, .end_tx = true, .return_data = true});
    if ((*exists.rows)[0][0].as_bool()) return;
    // random, so incompressible: stored out of line, read in slices
    qzPG2::run_rw_queries({"create table public.bench_blob (pk int primary key, data bytea)",
                           "alter table public.bench_blob alter column data set storage external",
                           {"insert into public.bench_blob select 1, decode(string_agg(md5(random()::text), ''), 'hex') "
                            "from generate_series(1, %s)",
                            {static_cast<std::int64_t>(k_blob_size / 16)}}},
                          {.link_obj = conn, .end_tx = true});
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
BENCHMARK(BM_qzPG2_bytea2file)->Arg(1048576)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv)
{
    if (!std::getenv("QZ_BENCH_DEFAULT_MALLOC")) {
        mallopt(M_TRIM_THRESHOLD, 256 * 1024 * 1024);
        mallopt(M_TOP_PAD, 64 * 1024 * 1024);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
