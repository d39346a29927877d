// Costs of the Medication page on a patient with 200 substance intakes, half
// of them stopped. Needs a server (QZ_TEST_DB_ENV, as for the clinical-record
// benchmarks) and a display:
//
//   bash server/testdb.sh start --env-file /tmp/qz-bench.env
//   QZ_TEST_DB_ENV=/tmp/qz-bench.env xvfb-run -a -s "-screen 0 1280x1024x24" build/bench/bench_qzMedicationWidgets
//   bash server/testdb.sh stop --env-file /tmp/qz-bench.env
//
//   BM_display_until_idle     the page shown with stale data (as the notebook
//                             displays it) until its grid holds the active
//                             intakes and the GUI thread is idle again
//   BM_switch_grouping        "Brand" or "Episode" chosen until the grid is
//                             refilled and the GUI thread is idle
//   BM_intake_rows            the grid's read alone, on the calling thread
//                             (what the worker does)
// Each gives the counter median_ms. Targets (medians): page shown under
// 100 ms, grouping switched under 50 ms.

#include "qzBenchGui.hpp"

#include "qzClinicalRecord.hpp"
#include "qzMedication.hpp"
#include "qzMedicationWidgets.hpp"

#include <memory>
#include <string>
#include <tuple>
#include <vector>

namespace {

using qzBench::clock_type;
using qzBench::gui_idle;
using qzBench::ms_since;
using qzBench::pump_until;
using qzBench::report_median;

// 200 substances, 50 drugs; 200 intakes over 10 episodes, every second
// one stopped, a quarter through a drug.
struct cMedsRecord {
    qzBench::cOwnerConn owner;
    std::int64_t patient = 0;

    cMedsRecord()
    {
        auto env = qzBench::read_env_file();
        qzDateTime::init();
        qzLoginInfo::set_default_login(qzBench::login_from_env(env));
        owner = qzBench::connect_or_throw(qzBench::conninfo(env, "QZ_TEST_DB_DBO_", env.at("QZ_TEST_DB_NAME")));
        PGconn* c = owner.get();
        using qzBench::exec_value;
        patient = std::stoll(exec_value(c, "INSERT INTO dem.identity (gender, dob) VALUES ('m', '1948-07-09') RETURNING pk"));
        const std::string pat = std::to_string(patient);
        exec_value(c, "INSERT INTO dem.names (id_identity, firstnames, lastnames) VALUES (" + pat + ", 'Many', 'Pills')");
        const std::string enc = exec_value(c, "INSERT INTO clin.encounter (fk_patient, started, last_affirmed) VALUES (" +
                                                  pat + ", now() - interval '2 years', now() - interval '2 years') RETURNING pk");
        exec_value(c, "INSERT INTO clin.episode (fk_encounter, description, is_open) "
                      "SELECT " + enc + ", 'bench problem ' || g, true FROM generate_series(1, 10) g");
        // Names of this run only: a second run on the same server adds its own.
        const std::string tag = " || ' #" + pat + "'";
        exec_value(c, "INSERT INTO ref.consumable_substance (description, amount, unit, atc_code) "
                      "SELECT 'benchsubstance ' || g" + tag + ", g * 5, 'mg', 'B01AC' || lpad((g % 100)::text, 2, '0') "
                      "FROM generate_series(1, 200) g");
        // Benchdrug k holds benchsubstance 4k.
        exec_value(c, "INSERT INTO ref.branded_drug (description, preparation) "
                      "SELECT 'Benchdrug ' || g" + tag + ", 'tablet' FROM generate_series(1, 50) g");
        exec_value(c, "INSERT INTO ref.lnk_substance2brand (fk_brand, fk_substance) "
                      "SELECT b.pk, s.pk FROM ref.branded_drug b JOIN ref.consumable_substance s "
                      "ON s.description = 'benchsubstance ' || (split_part(substr(b.description, 11), ' ', 1)::int * 4)" +
                          tag + " WHERE b.description LIKE 'Benchdrug % #" + pat + "'");
        // Intake g: every fourth through Benchdrug g/4, the others of
        // benchsubstance g itself; every second one stopped.
        exec_value(c, "INSERT INTO clin.substance_intake (fk_encounter, fk_episode, clin_when, fk_substance, "
                      "fk_drug_component, preparation, schedule, is_long_term, intake_is_approved_of, "
                      "discontinued, discontinue_reason, aim) "
                      "SELECT " + enc + ", ep.pk, now() - (g || ' days')::interval, "
                      "CASE WHEN g % 4 = 0 THEN NULL ELSE (SELECT pk FROM ref.consumable_substance "
                      "  WHERE description = 'benchsubstance ' || g" + tag + ") END, "
                      "CASE WHEN g % 4 = 0 THEN (SELECT l.pk FROM ref.lnk_substance2brand l JOIN ref.branded_drug b "
                      "  ON b.pk = l.fk_brand WHERE b.description = 'Benchdrug ' || (g / 4)" + tag + ") END, "
                      "CASE WHEN g % 4 = 0 THEN NULL ELSE 'tablet' END, '1-0-1', g % 3 = 0, true, "
                      "CASE WHEN g % 2 = 1 THEN now() - interval '1 day' END, "
                      "CASE WHEN g % 2 = 1 THEN 'bench' END, 'aim ' || g "
                      "FROM generate_series(1, 200) g "
                      "JOIN (SELECT pk, row_number() OVER (ORDER BY pk) - 1 AS r FROM clin.episode "
                      "      WHERE fk_encounter = " + enc + ") ep ON ep.r = g % 10");
        exec_value(c, "ANALYZE");
    }
};

struct cFixture : cMedsRecord {
    qzMedicationWidgets::cCurrentSubstancesPnl* page = nullptr;

    cFixture()
    {
        qzPG2::prepare_rw_connections(true);
        qzClinicalRecord::reset_func_ask_user();
        std::tie(page) =
            qzBench::show_pages<qzMedicationWidgets::cCurrentSubstancesPnl>("medication", wxSize(1200, 850));
        qzPerson::set_active_patient(qzPerson::cPatient::load_shared(patient));
        pump_until([this] { return filled(); });
    }

    // The active intakes are in the grid and nothing is left to do.
    bool filled()
    {
        page->repopulate_ui();
        return !page->data_stale() && !page->grid().filling() && page->grid().GetNumberRows() == 100 && gui_idle();
    }
};

cFixture& fixture()
{
    static cFixture f;
    return f;
}

void BM_display_until_idle(benchmark::State& state)
{
    auto& f = fixture();
    std::vector<double> ms;
    for (auto _ : state) {
        state.PauseTiming();
        f.page->grid().empty_grid();
        pump_until(gui_idle);
        state.ResumeTiming();
        const auto t0 = clock_type::now();
        // What the notebook does when it displays a page whose data went
        // stale: the refill on raising it.
        f.page->_schedule_data_reget();
        f.page->repopulate_ui();
        if (!pump_until([&] { return f.filled(); })) {
            state.SkipWithError("the page was not filled within 10 s");
            break;
        }
        ms.push_back(ms_since(t0));
    }
    report_median(state, ms);
}
BENCHMARK(BM_display_until_idle)->Unit(benchmark::kMillisecond)->Iterations(30);

void BM_switch_grouping(benchmark::State& state)
{
    using qzMedicationWidgets::eGrouping;
    auto& f = fixture();
    pump_until([&] { return f.filled(); });
    std::vector<double> ms;
    for (auto _ : state) {
        const auto next = f.page->grid().grouping_mode() == eGrouping::episode ? eGrouping::brand : eGrouping::episode;
        const auto t0 = clock_type::now();
        f.page->grid().set_grouping_mode(next);
        if (!pump_until([&] { return f.filled(); })) {
            state.SkipWithError("the grid was not refilled within 10 s");
            break;
        }
        ms.push_back(ms_since(t0));
    }
    report_median(state, ms);
}
BENCHMARK(BM_switch_grouping)->Unit(benchmark::kMillisecond)->Iterations(30);

void BM_intake_rows(benchmark::State& state)
{
    auto& f = fixture();
    const qzMedication::cIntakeFilter filter{.include_inactive = false,
                                             .include_unapproved = true,
                                             .order_by = qzMedicationWidgets::grid_order(
                                                 qzMedicationWidgets::eGrouping::episode)};
    std::vector<double> ms;
    for (auto _ : state) {
        const auto t0 = clock_type::now();
        auto rows = qzMedication::get_intake_rows(f.patient, filter);
        ms.push_back(ms_since(t0));
        benchmark::DoNotOptimize(rows);
    }
    report_median(state, ms);
}
BENCHMARK(BM_intake_rows)->Unit(benchmark::kMillisecond)->Iterations(30);

}  // namespace

int main(int argc, char** argv) { return qzBench::run_gui_benchmarks(argc, argv); }
