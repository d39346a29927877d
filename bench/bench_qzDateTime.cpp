// Typed dates and timestamps of mixed forms, as the date and timestamp
// fields parse them on every key press. Run by hand:
//   build/bench/bench_qzDateTime --benchmark_counters_tabular=true

#include "qzDateTimeDateMatches.hpp"
#include "qzDateTimeFuzzyMatches.hpp"
#include "qzDateTimeInterval.hpp"

#include "qzBenchSupport.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <ctime>

namespace {

// Both matcher benchmarks walk this table in order and wrap round, so the reported time is a mean
// over all forms. With 26 texts and 100,000 iterations each is parsed 3,846 times, the first four
// once more.
const char* const typed[] = {
    "14.", "-14.", "3", "-3", "201", "195", "1975", "5/", "7/2010", "d", "m", "+3d", "-2w", "5h",
    "14.05.2026", "14.5.26", "05/14/2026", "May 14, 2026", "14 May 2026", "2026-05-20",
    "2026.05.20", "14.05.2026 15:30", "n", "abc", "2026/05/20", "20260514",
};
constexpr std::size_t typed_count = sizeof typed / sizeof typed[0];

// Fixes the local zone, replacing any TZ of the caller, so that runs on different machines parse
// under the same zone rules. The flag lets each benchmark call it, whichever runs first under a
// filter.
void in_berlin()
{
    static bool done = false;
    if (done) return;
    ::setenv("TZ", "Europe/Berlin", 1);
    ::tzset();
    // Comes after tzset, so that the C library already has the new zone when this runs.
    qzDateTime::init();
    done = true;
}

void BM_str2pydt_matches(benchmark::State& state)
{
    in_berlin();
    std::size_t i = 0, candidates = 0;
    for (auto _ : state) {
        auto found = qzDateTime::str2pydt_matches(typed[i++ % typed_count]);
        candidates += found.size();
        benchmark::DoNotOptimize(found);
    }
    state.SetItemsProcessed(std::int64_t(state.iterations()));
    // kAvgIterations divides the sum by the iterations: 250,000 candidates over 100,000 texts
    // would show as 2.5.
    state.counters["candidates"] = benchmark::Counter(double(candidates), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_str2pydt_matches)->Iterations(100000);

void BM_str2fuzzy_timestamp_matches(benchmark::State& state)
{
    in_berlin();
    std::size_t i = 0, candidates = 0;
    for (auto _ : state) {
        // Takes the same texts in the same order as the date benchmark, so the two results compare
        // directly.
        auto found = qzDateTime::str2fuzzy_timestamp_matches(typed[i++ % typed_count]);
        candidates += found.size();
        benchmark::DoNotOptimize(found);
    }
    state.SetItemsProcessed(std::int64_t(state.iterations()));
    state.counters["candidates"] = benchmark::Counter(double(candidates), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_str2fuzzy_timestamp_matches)->Iterations(100000);

void BM_str2interval(benchmark::State& state)
{
    const char* intervals[] = {"7", "12a17m", "3/12", "10m5w", "17 m", "invalid"};
    std::size_t i = 0;
    // The 6 is the length of the array above and must change with it; a larger number would read
    // past the end.
    for (auto _ : state) benchmark::DoNotOptimize(qzDateTime::str2interval(intervals[i++ % 6]));
    state.SetItemsProcessed(std::int64_t(state.iterations()));
}
BENCHMARK(BM_str2interval)->Iterations(100000);

}  // namespace

QZ_BENCHMARK_MAIN()
