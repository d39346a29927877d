// Reads of typed record fields: every field of 100,000 rows of one result,
// through the accessors the pages use. Needs no server: the rows are made
// here, in one layout, as a result's rows share one column index. Run by hand:
//   build/bench/bench_qzRecord --benchmark_counters_tabular=true
//
// BM_read_rows reads every field of rows only read (qzRecord::cRowRecord),
// BM_read_objects the same of business objects (qzRecord::cRecord), built
// once before the timing; BM_build_and_read_objects builds the objects from
// the rows in each round too, as a list page does with a query's answer.
// The counter per_field is the time of one field read.

#include "qzRecord.hpp"

#include "qzBenchSupport.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr std::size_t k_rows = 100'000;

// Sixteen columns of the kinds a view gives, the last read ones far from
// the first in the name order.
#define QZ_BENCH_FIELDS(make_key)                                                   \
    make_key, qzRecord::read_only<"aa_name", std::string>(),                        \
        qzRecord::read_only<"zz_comment", std::optional<std::string>>(),            \
        qzRecord::read_only<"pk_patient", std::int64_t>(),                          \
        qzRecord::read_only<"is_active", bool>(),                                   \
        qzRecord::read_only<"amount", double>(),                                    \
        qzRecord::read_only<"modified_when", qzDateTime::cDateTime>(),              \
        qzRecord::read_only<"modified_by", std::string>(),                          \
        qzRecord::read_only<"l10n_type", std::optional<std::string>>(),             \
        qzRecord::read_only<"pk_type", std::optional<std::int64_t>>(),              \
        qzRecord::read_only<"description", std::string>(),                          \
        qzRecord::read_only<"narrative", std::optional<std::string>>(),             \
        qzRecord::read_only<"soap_cat", std::optional<std::string>>(),              \
        qzRecord::read_only<"pk_episode", std::int64_t>(),                          \
        qzRecord::read_only<"pk_encounter", std::int64_t>(),                        \
        qzRecord::read_only<"xx_source", std::optional<std::string>>()

class cBenchRow : public qzRecord::cRowRecord<cBenchRow> {
public:
    static constexpr qzRecord::cSource source{.class_name = "cBenchRow", .view = "bench.v_rows"};
    static constexpr auto fields = std::tuple{QZ_BENCH_FIELDS((qzRecord::key<"pk_item", std::int64_t>()))};
    explicit cBenchRow(qzPG2::cRow row) : cRowRecord(std::move(row)) {}
};

class cBenchObject : public qzRecord::cRecord<cBenchObject> {
public:
    static constexpr qzRecord::cSource source{.class_name = "cBenchObject", .view = "bench.v_objects"};
    static constexpr auto fields = std::tuple{QZ_BENCH_FIELDS((qzRecord::key<"pk_item", std::int64_t>()))};
    explicit cBenchObject(qzBusinessDBObject::cRowBundle row) : cRecord(std::move(row)) {}
};

// Every field, summed into something the compiler must compute.
template <class R>
std::int64_t read_all(const R& r)
{
    std::int64_t sum = r.template get<"pk_item">() + r.template get<"pk_patient">() +
                       r.template get<"pk_episode">() + r.template get<"pk_encounter">();
    sum += static_cast<std::int64_t>(r.template get<"aa_name">().size());
    sum += r.template get<"zz_comment">() ? 1 : 0;
    sum += r.template get<"is_active">() ? 1 : 0;
    sum += static_cast<std::int64_t>(r.template get<"amount">());
    sum += r.template get<"modified_when">().utc.time_since_epoch().count() & 1;
    sum += static_cast<std::int64_t>(r.template get<"modified_by">().size());
    sum += r.template get<"l10n_type">() ? 1 : 0;
    sum += r.template get<"pk_type">().value_or(0);
    sum += static_cast<std::int64_t>(r.template get<"description">().size());
    sum += r.template get<"narrative">() ? 1 : 0;
    sum += r.template get<"soap_cat">() ? 1 : 0;
    sum += r.template get<"xx_source">() ? 1 : 0;
    return sum;
}
constexpr double k_fields_read = 16;

// The rows of one result: one shared column index.
qzPG2::cQueryResult make_result()
{
    const auto& columns = cBenchRow::statements().columns;
    std::vector<std::string> names(columns.begin(), columns.end());
    const auto index = qzPG2::cColIndex::from_column_names(names);
    const qzDateTime::cDateTime when{.utc = qzDateTime::cUtcTime(std::chrono::seconds(1'700'000'000))};
    qzPG2::cRows rows;
    rows.reserve(k_rows);
    for (std::size_t i = 0; i < k_rows; ++i) {
        const auto n = static_cast<std::int64_t>(i);
        rows.emplace_back(
            std::vector<qzValue::cValue>{
                n, "name " + std::to_string(i), i % 3 ? qzValue::cValue("a comment") : qzValue::cValue(), n % 500,
                i % 2 == 0, 1.5 * static_cast<double>(i), when, "any-doc", qzValue::cValue("Befund"),
                i % 4 ? qzValue::cValue(n % 7) : qzValue::cValue(), "a description of the item",
                qzValue::cValue("some narrative text of the item"), qzValue::cValue("s"), n / 3, n / 5,
                qzValue::cValue()},
            index);
    }
    return {.rows = std::move(rows), .idx = index};
}

const qzPG2::cQueryResult& result()
{
    static const qzPG2::cQueryResult r = make_result();
    return r;
}

template <class R>
void read_rounds(benchmark::State& state, const std::vector<R>& records)
{
    std::int64_t sum = 0;
    for (auto _ : state) {
        for (const auto& r : records) sum += read_all(r);
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * records.size()));
    // Seconds per field read, shown as nanoseconds ("35n").
    state.counters["per_field"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * static_cast<double>(records.size()) * k_fields_read,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_read_rows(benchmark::State& state)
{
    const auto rows = cBenchRow::from_result(result());
    read_rounds(state, rows);
}
BENCHMARK(BM_read_rows)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_read_objects(benchmark::State& state)
{
    const auto objects = cBenchObject::from_result(result());
    read_rounds(state, objects);
}
BENCHMARK(BM_read_objects)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_build_and_read_objects(benchmark::State& state)
{
    std::int64_t sum = 0;
    for (auto _ : state) {
        const auto objects = cBenchObject::from_result(result());
        for (const auto& o : objects) sum += read_all(o);
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * k_rows));
}
BENCHMARK(BM_build_and_read_objects)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

QZ_BENCHMARK_MAIN()
