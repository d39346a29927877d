// Costs of the Measurements page on a patient with 5,000 results over 400
// days and 60 test types, and of signing 100 of them. Needs a server
// (QZ_TEST_DB_ENV, as for the clinical-record benchmarks) and a display:
//
//   bash server/testdb.sh start --env-file /tmp/qz-bench.env
//   QZ_TEST_DB_ENV=/tmp/qz-bench.env xvfb-run -a -s "-screen 0 1280x1024x24" build-bench/bench/bench_qzMeasurementWidgets
//   bash server/testdb.sh stop --env-file /tmp/qz-bench.env
//
//   BM_page_until_filled   from the page's refill request (what display_widget
//                          makes) until the grid shows the rows and the GUI
//                          thread is idle again; painted_ms until the grid
//                          window has painted them too, max_gap_ms the
//                          round's longest wait between two turns of the
//                          event loop (median of the rounds; worst_gap_ms
//                          the longest of all)
//   BM_grid_reads          the page's reads alone (what the worker does)
//   BM_raw_query           the results' query on bare libpq, every field
//                          decoded by its column's type as a program on
//                          bare libpq would (qzBench::plain_values): the floor
//   BM_sign_100            signing 100 selected results, in one unit
// Each gives the counter median_ms. Targets (medians): page filled under
// 100 ms with max_gap_ms under 50 ms, 100 results signed under 100 ms.

#include "qzBenchGui.hpp"

#include "qzClinicalRecord.hpp"
#include "qzMeasurementWidgets.hpp"

#include <algorithm>
#include <chrono>
#include <string>
#include <tuple>
#include <vector>

namespace {

using qzBench::clock_type;
using qzBench::exec_value;
using qzBench::gui_idle;
using qzBench::ms_since;
using qzBench::report_median;

struct cFixture : qzBench::cLongRecord {
    std::int64_t labs_patient = 0;
    qzMeasurementWidgets::cMeasurementsPnl* page = nullptr;

    cFixture()
    {
        PGconn* c = owner.get();
        labs_patient = std::stoll(exec_value(c, "INSERT INTO dem.identity (gender, dob) VALUES ('m', '1948-07-02') RETURNING pk"));
        const std::string pat = std::to_string(labs_patient);
        exec_value(c, "INSERT INTO dem.names (id_identity, firstnames, lastnames) VALUES (" + pat + ", 'Lab', 'Heavy')");
        // The practice account is the doctor in charge, so that signing is its own.
        const auto me = exec_value(c, "SELECT pk FROM dem.staff WHERE db_user = '" +
                                          std::string(qzLoginInfo::get_default_login().user) + "'");
        std::string staff = me;
        if (staff.empty()) {
            const auto id = exec_value(c, "INSERT INTO dem.identity (gender) VALUES ('f') RETURNING pk");
            staff = exec_value(c, "INSERT INTO dem.staff (fk_identity, db_user, short_alias) VALUES (" + id + ", '" +
                                      std::string(qzLoginInfo::get_default_login().user) + "', 'bench') RETURNING pk");
        }
        exec_value(c, "INSERT INTO clin.encounter (fk_patient, started, last_affirmed) SELECT " + pat +
                          ", now() - g * interval '3 days' - interval '1 hour', now() - g * interval '3 days' "
                          "FROM generate_series(1, 400) g");
        const auto first = exec_value(c, "SELECT min(pk) FROM clin.encounter WHERE fk_patient = " + pat);
        const auto episode = exec_value(c, "INSERT INTO clin.episode (fk_encounter, description, is_open) VALUES (" +
                                               first + ", 'labs', true) RETURNING pk");
        const auto lab = exec_value(c, "INSERT INTO clin.test_org (internal_name) VALUES ('Bench Lab ' || " + pat +
                                           ") RETURNING pk");
        exec_value(c, "INSERT INTO clin.test_type (fk_test_org, abbrev, name, conversion_unit) SELECT " + lab +
                          ", 'L' || g, 'lab test ' || g, 'mg/dl' FROM generate_series(1, 60) g");
        // 5,000 results: 12 or 13 per day, of types spread over the 60.
        exec_value(c, "INSERT INTO clin.test_result (fk_encounter, fk_episode, fk_type, fk_intended_reviewer, "
                      "clin_when, val_num, val_unit, val_normal_min, val_normal_max, abnormality_indicator) "
                      "SELECT e.pk, " + episode + ", t.pk, " + staff + ", e.started + (n % 3) * interval '5 minutes', "
                      "40 + n % 90, 'mg/dl', 60, 120, CASE WHEN n % 90 > 80 THEN 'H' END "
                      "FROM generate_series(0, 4999) n "
                      "JOIN (SELECT pk, started, row_number() OVER (ORDER BY pk) - 1 AS r FROM clin.encounter "
                      "      WHERE fk_patient = " + pat + ") e ON e.r = n % 400 "
                      "JOIN (SELECT pk, row_number() OVER (ORDER BY pk) - 1 AS r FROM clin.test_type "
                      "      WHERE fk_test_org = " + lab + ") t ON t.r = (n * 7) % 60");
        exec_value(c, "ANALYZE");
        qzClinicalRecord::set_func_ask_user([](const qzClinicalRecord::cAskUserArgs&) { return false; });
        std::tie(page) = qzBench::show_pages<qzMeasurementWidgets::cMeasurementsPnl>("results", wxSize(1024, 768));
        page->grid().GetGridWindow()->Bind(wxEVT_PAINT, [this](wxPaintEvent& e) {
            ++paints;
            e.Skip();
        });
        qzPerson::set_active_patient(qzPerson::cPatient::load_shared(labs_patient));
        refill();
    }

    bool filled() { return !page->grid().fill_pending() && page->grid().GetNumberRows() == 60 && gui_idle(); }
    bool refill(double* max_gap_ms = nullptr)
    {
        page->_schedule_data_reget();
        page->repopulate_ui();
        return qzBench::pump_until([this] { return filled(); }, std::chrono::seconds(20), max_gap_ms);
    }
    // The grid window's paint after the fill: the rows are on the screen.
    bool painted(int paints_before, double* max_gap_ms)
    {
        return qzBench::pump_until([this, paints_before] { return paints > paints_before && gui_idle(); },
                                   std::chrono::seconds(5), max_gap_ms);
    }
    int paints = 0;
};

cFixture& fixture()
{
    static cFixture f;
    return f;
}

void BM_page_until_filled(benchmark::State& state)
{
    auto& f = fixture();
    std::vector<double> ms, painted, gaps;
    for (auto _ : state) {
        double gap = 0;
        const auto t0 = clock_type::now();
        if (!f.refill(&gap)) {
            state.SkipWithError("the grid was not filled within 20 s");
            break;
        }
        const double took = ms_since(t0);
        if (!f.painted(f.paints, &gap)) {
            state.SkipWithError("the filled grid was not painted within 5 s");
            break;
        }
        painted.push_back(ms_since(t0));
        gaps.push_back(gap);
        ms.push_back(took);
        state.SetIterationTime(took / 1000.0);
    }
    state.counters["cells"] = static_cast<double>(f.page->grid().layout().cells.size());
    report_median(state, ms);
    if (!ms.empty()) {
        state.counters["painted_ms"] = qzBench::median(painted);
        state.counters["max_gap_ms"] = qzBench::median(gaps);
        state.counters["worst_gap_ms"] = *std::max_element(gaps.begin(), gaps.end());
    }
}
BENCHMARK(BM_page_until_filled)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);

void BM_grid_reads(benchmark::State& state)
{
    auto& f = fixture();
    std::vector<double> ms;
    for (auto _ : state) {
        const auto t0 = clock_type::now();
        auto data = qzMeasurementWidgets::load_grid_data(f.labs_patient);
        ms.push_back(ms_since(t0));
        benchmark::DoNotOptimize(data);
    }
    report_median(state, ms);
}
BENCHMARK(BM_grid_reads)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_raw_query(benchmark::State& state)
{
    auto& f = fixture();
    const std::string sql = "SELECT * FROM clin.v_test_results WHERE pk_patient = " + std::to_string(f.labs_patient);
    std::vector<double> ms;
    for (auto _ : state) {
        const auto t0 = clock_type::now();
        PGresult* r = PQexec(f.owner.get(), sql.c_str());
        if (PQresultStatus(r) != PGRES_TUPLES_OK) {
            const std::string error = PQresultErrorMessage(r);
            PQclear(r);
            throw std::runtime_error(error);
        }
        benchmark::DoNotOptimize(qzBench::plain_values(r).size());
        PQclear(r);
        ms.push_back(ms_since(t0));
    }
    report_median(state, ms);
}
BENCHMARK(BM_raw_query)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_sign_100(benchmark::State& state)
{
    auto& f = fixture();
    std::vector<double> ms;
    const std::string pat = std::to_string(f.labs_patient);
    for (auto _ : state) {
        state.PauseTiming();
        exec_value(f.owner.get(), "DELETE FROM clin.reviewed_test_results WHERE fk_reviewed_row IN "
                                  "(SELECT pk_test_result FROM clin.v_test_results WHERE pk_patient = " + pat + ")");
        auto all = qzPathLab::get_results_of_patient(f.labs_patient);
        std::vector<qzPathLab::cTestResult> hundred(all.begin(), all.begin() + 100);
        state.ResumeTiming();
        const auto t0 = clock_type::now();
        auto done = qzPathLab::sign_results(hundred, {.sign_off = true});
        ms.push_back(ms_since(t0));
        if (!done.ok()) {
            state.SkipWithError("signing failed");
            break;
        }
    }
    report_median(state, ms);
}
BENCHMARK(BM_sign_100)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

int main(int argc, char** argv) { return qzBench::run_gui_benchmarks(argc, argv); }
