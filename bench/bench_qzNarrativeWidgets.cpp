// Costs of the Notes page on a patient with a long history: 300 encounters,
// 40 episodes, 3,000 progress notes, in this run's copy of the benchmark
// data (qzBenchData.hpp: 100,000 persons, a tenth of them with short
// histories). Needs a server (QZ_TEST_DB_ENV, as for the clinical-record
// benchmarks) and a display:
//
//   bash server/testdb.sh start --env-file /tmp/qz-bench.env
//   QZ_TEST_DB_ENV=/tmp/qz-bench.env xvfb-run -a -s "-screen 0 1280x1024x24"
//       build-bench/bench/bench_qzNarrativeWidgets [--benchmark_filter=...]
//   bash server/testdb.sh stop --env-file /tmp/qz-bench.env
//
// The first two run on the record of 3,000 and on that of 30,000 notes (the
// argument).
//
//   BM_patient_change_until_page_filled  from post_patient_selection until the
//                                        shown page lists the patient's
//                                        problems, has opened the editors of
//                                        the recent episodes and the GUI
//                                        thread is idle again; the counter
//                                        with_opening_ms counts from the
//                                        activation (the record's opening
//                                        included)
//   BM_page_reads                        the page's reads alone, on the
//                                        calling thread (what the worker
//                                        does), beside the same statements
//                                        through bare libpq: counters qz_ms,
//                                        sql_ms, ratio
//   BM_save_note_until_shown             "Save" of a typed note on an episode
//                                        until the recent-notes box shows it
//   BM_add_notes                         the store of one note alone
// Each gives the counter median_ms. Targets (medians): page filled under
// 100 ms at 3,000 notes and under 150 ms at 30,000, saved note shown under
// 50 ms.

#include "qzBenchGui.hpp"

#include "qzClinicalRecord.hpp"
#include "qzClinicalRecordProblems.hpp"
#include "qzDispatcher.hpp"
#include "qzNarrativeWidgets.hpp"
#include "qzSurgery.hpp"

#include <wx/button.h>
#include <wx/textctrl.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

namespace {

using qzBench::clock_type;
using qzBench::gui_idle;
using qzBench::median;
using qzBench::ms_since;
using qzBench::pump_until;
using qzBench::report_median;

struct cFixture : qzBench::cLongRecord {
    qzNarrativeWidgets::cSoapPluginPnl* page = nullptr;
    qzDispatcher::cConnection on_post;
    clock_type::time_point post_at{};
    qzBench::cOwnerConn raw;  // the practice account's, for the raw side

    cFixture()
    {
        qzPG2::prepare_rw_connections(true);
        raw = qzBench::bench_data().connect("QZ_TEST_DB_");
        qzBench::exec_value(raw.get(), "SET jit = off");  // as the client's connections
        // As the client registers it; a new encounter is started.
        qzClinicalRecord::set_func_ask_user([](const qzClinicalRecord::cAskUserArgs&) { return false; });
        std::tie(page) = qzBench::show_pages<qzNarrativeWidgets::cSoapPluginPnl>("notes", wxSize(1200, 850));
        on_post = qzDispatcher::cConnection([this](const qzDispatcher::cKwargs&) { post_at = clock_type::now(); },
                                            {.signal = "post_patient_selection"});
        pump_until(gui_idle);
    }

    // The page filled for the active patient and nothing left to do.
    bool page_filled()
    {
        return !page->data_stale() && !page->filling() && page->problem_list()->GetItemCount() > 0 && gui_idle();
    }

    // The patient of the record with that many notes (3,000 or 30,000).
    std::int64_t patient_with(std::int64_t notes) const
    {
        return notes == 30000 ? qzBench::use_bench_database().record_30000 : patient;
    }

    void activate(std::int64_t who)
    {
        qzPerson::set_active_patient(qzPerson::cPatient::load_shared(who));
        pump_until([this] { return page_filled(); });
    }
    void activate() { activate(patient); }
};

cFixture& fixture()
{
    static cFixture f;
    return f;
}

void BM_patient_change_until_page_filled(benchmark::State& state)
{
    auto& f = fixture();
    const auto who = f.patient_with(state.range(0));
    std::vector<double> ms, with_opening;
    for (auto _ : state) {
        qzPerson::set_active_patient(qzPerson::unset_patient);
        pump_until(gui_idle);
        f.post_at = {};
        const auto activated = clock_type::now();
        qzPerson::set_active_patient(qzPerson::cPatient::load_shared(who));
        if (!pump_until([&] { return f.page_filled(); })) {
            state.SkipWithError("the page was not filled within 10 s");
            break;
        }
        const double took = ms_since(f.post_at);
        ms.push_back(took);
        with_opening.push_back(ms_since(activated));
        state.SetIterationTime(took / 1000.0);
    }
    report_median(state, ms);
    if (!with_opening.empty()) state.counters["with_opening_ms"] = median(with_opening);
}
BENCHMARK(BM_patient_change_until_page_filled)
    ->Arg(3000)
    ->Arg(30000)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(30);

// One statement as the client sends it, bound once: the raw side sends the
// same text with the same parameters through bare libpq.
struct cRawStatement {
    std::string sql;
    std::vector<std::optional<std::string>> values;
    std::vector<Oid> types;

    explicit cRawStatement(const qzPG2::cQuery& q)
    {
        auto bound = qzPG2::bind_query(q);
        sql = std::move(bound.sql);
        for (auto& p : bound.params) {
            values.push_back(std::move(p.data));
            types.push_back(p.type);
        }
    }
    std::string run(PGconn* c) const { return qzBench::raw_exec(c, sql, values, types); }
};

// The page's reads in raw SQL, the statements the page sends: the problem
// list with each problem and its last encounter, the setting that opens
// the recent episodes, the episodes of the active and of the previous
// encounter.
struct cRawPageReads {
    cRawStatement problems, episodes;
    std::string workplace;

    void run(PGconn* c) const
    {
        problems.run(c);
        qzBench::raw_setting(c, "tarvospace.soap_editor.auto_open_latest_episodes", workplace);
        episodes.run(c);
    }
};

void BM_page_reads(benchmark::State& state)
{
    auto& f = fixture();
    const auto who = f.patient_with(state.range(0));
    f.activate(who);
    const auto encounter = qzPerson::qzCurrentPatient().patient()->get_emr()->active_encounter().pk();
    const std::string workplace = qzSurgery::qzCurrentPractice().active_workplace();
    const cRawPageReads raw{.problems = cRawStatement(qzClinicalRecord::problem_list_query(who, false, false)),
                            .episodes = cRawStatement(qzNarrativeWidgets::initial_editors_query(who, encounter)),
                            .workplace = workplace};
    qzBench::paired_rounds(
        state,
        [&] {
            benchmark::DoNotOptimize(
                qzNarrativeWidgets::read_page(who, encounter, {.initial_editors = true, .workplace = workplace}));
        },
        [&] { raw.run(f.raw.get()); });
}
BENCHMARK(BM_page_reads)->Arg(3000)->Arg(30000)->Unit(benchmark::kMillisecond)->Iterations(30);

// The first open episode of the page's problem list, its row selected so
// that the recent-notes box follows it.
long select_open_episode(cFixture& f)
{
    auto* list = f.page->problem_list();
    for (long i = 0; i < list->GetItemCount(); ++i) {
        const auto* p = list->get_item_data<qzEMRStructItems::cProblem>(i);
        if (p && p->type() == "episode") {
            list->SetItemState(i, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
            return i;
        }
    }
    return -1;
}

void BM_save_note_until_shown(benchmark::State& state)
{
    auto& f = fixture();
    f.activate();
    const long row = select_open_episode(f);
    if (row < 0) {
        state.SkipWithError("no open episode listed");
        return;
    }
    const auto problem = *f.page->problem_list()->get_item_data<qzEMRStructItems::cProblem>(row);
    // The editor of an episode takes the episode as the page reads it with its problem.
    const auto episode = qzEMRStructItems::problem2episode(problem);
    auto* notes = dynamic_cast<wxTextCtrl*>(wxWindow::FindWindowByName("_TCTRL_recent_notes", f.page));
    auto* save = dynamic_cast<wxButton*>(wxWindow::FindWindowByName("_BTN_save_note", f.page));
    std::vector<double> ms;
    int n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // The problem may have an editor open already (the page opens those
        // of the recent episodes), which is raised then. The toolkit sizes a
        // notebook page only when it is first shown, on a later turn of the
        // event loop, and GTK's text view crashes when given text before it
        // has been sized: the round waits until the page and its field have
        // their widths.
        auto* editors = f.page->editors();
        editors->add_editor(problem, false, episode);
        auto* editor = editors->current_editor();
        pump_until([&] {
            return gui_idle() && editor->GetSize().x * 2 > editors->GetClientSize().x &&
                   editor->fields()[0]->GetSize().x * 2 > editor->GetSize().x;
        });
        const std::string text = "bench note " + std::to_string(++n);
        editor->fields()[0]->ChangeValue(wxString::FromUTF8(text));
        pump_until(gui_idle);
        qzPG2::wait_for_prepared_rw_connection(std::chrono::seconds(10));
        state.ResumeTiming();

        const auto t0 = clock_type::now();
        qzBench::click(save);
        if (!pump_until([&] { return notes->GetValue().Contains(wxString::FromUTF8(text)) && gui_idle(); })) {
            state.SkipWithError("the saved note was not shown within 10 s");
            break;
        }
        ms.push_back(ms_since(t0));
    }
    report_median(state, ms);
}
BENCHMARK(BM_save_note_until_shown)->Unit(benchmark::kMillisecond)->Iterations(30);

void BM_add_notes(benchmark::State& state)
{
    auto& f = fixture();
    f.activate();
    auto emr = qzPerson::qzCurrentPatient().patient()->get_emr();
    const long row = select_open_episode(f);
    const auto* problem = row < 0 ? nullptr : f.page->problem_list()->get_item_data<qzEMRStructItems::cProblem>(row);
    if (!problem) {
        state.SkipWithError("no open episode listed");
        return;
    }
    const std::int64_t episode = problem->key().pk_episode.value_or(0);
    std::vector<double> ms;
    int n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        qzPG2::wait_for_prepared_rw_connection(std::chrono::seconds(10));
        state.ResumeTiming();
        const auto t0 = clock_type::now();
        emr->add_notes({{std::string("s"), "raw note " + std::to_string(++n)}}, episode);
        ms.push_back(ms_since(t0));
    }
    report_median(state, ms);
}
BENCHMARK(BM_add_notes)->Unit(benchmark::kMillisecond)->Iterations(30);

}  // namespace

int main(int argc, char** argv) { return qzBench::run_gui_benchmarks(argc, argv); }
