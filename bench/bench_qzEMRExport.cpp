// The text export of a long record (300 encounters, 40 episodes, 3,000
// notes), as the record browser writes it, beside the raw cost of the
// queries it runs. Needs a server: the environment variable QZ_TEST_DB_ENV
// names the parameter file that server/testdb.sh writes, e.g.
//
//   bash server/testdb.sh start --env-file /tmp/qz-bench.env
//   QZ_TEST_DB_ENV=/tmp/qz-bench.env build/bench/bench_qzEMRExport
//   bash server/testdb.sh stop --env-file /tmp/qz-bench.env
//
//   BM_text_export    constraints, demographics, record and documents into
//                     a string; the counter median_ms is the median
//   BM_export_queries the queries of one export, run bare, in one go
//   BM_tree           the record tree into a tree in memory
// Target: the text export under 300 ms (median).

#include "qzBenchSupport.hpp"
#include "qzClinicalRecord.hpp"
#include "qzEMRExport.hpp"
#include "qzPG2.hpp"
#include "qzPersonPatient.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct cFixture : qzBench::cLongRecord {
    std::shared_ptr<qzPerson::cPatient> pat;
    cFixture()
    {
        qzBench::exec_value(owner.get(), "ANALYZE");
        pat = qzPerson::cPatient::load_shared(patient);
        pat->get_emr();  // opened once, as the browser finds it
    }
};

cFixture& fixture()
{
    static cFixture f;
    return f;
}

void BM_text_export(benchmark::State& state)
{
    auto& f = fixture();
    std::vector<double> ms;
    std::size_t size = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        std::ostringstream out;
        qzEMRExport::cEmrExport exporter({}, &out, f.pat);
        exporter.dump_constraints();
        exporter.dump_demographic_record();
        exporter.dump_clinical_record();
        exporter.dump_med_docs();
        size = out.str().size();
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(ms.begin(), ms.end());
    if (!ms.empty()) state.counters["median_ms"] = ms[ms.size() / 2];
    state.counters["bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_text_export)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_export_queries(benchmark::State& state)
{
    auto& f = fixture();
    auto emr = f.pat->get_emr();
    for (auto _ : state) {
        benchmark::DoNotOptimize(emr->get_health_issues());
        benchmark::DoNotOptimize(emr->get_episodes());
        benchmark::DoNotOptimize(emr->get_encounters({}));
        benchmark::DoNotOptimize(emr->get_allergies({}));
        benchmark::DoNotOptimize(emr->get_clin_narrative({.soap_cats = std::vector<qzClinNarrative::cSoapCat>{
                                                              "s", "o", "a", "p"}}));
        benchmark::DoNotOptimize(qzPG2::run_ro_queries(
            {qzPG2::cQuery("SELECT DISTINCT ri.fk_encounter, ri.fk_episode FROM clin.clin_root_item ri "
                           "JOIN clin.encounter e ON e.pk = ri.fk_encounter WHERE e.fk_patient = %(pat)s",
                           qzPG2::cArgs{{"pat", f.patient}})}));
        benchmark::DoNotOptimize(f.pat->get_names());
    }
}
BENCHMARK(BM_export_queries)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_tree(benchmark::State& state)
{
    auto& f = fixture();
    for (auto _ : state) {
        qzEMRExport::cTextTreeSink tree;
        qzEMRExport::cEmrExport exporter({}, nullptr, f.pat);
        exporter.get_historical_tree(tree);
        benchmark::DoNotOptimize(tree.children(tree.root()).size());
    }
}
BENCHMARK(BM_tree)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

QZ_BENCHMARK_MAIN()
