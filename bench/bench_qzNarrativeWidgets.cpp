// Costs of the Notes page on a patient with a long history: 300 encounters,
// 40 episodes, 3,000 progress notes. Needs a server (QZ_TEST_DB_ENV, as for
// the clinical-record benchmarks) and a display:
//
//   bash server/testdb.sh start --env-file /tmp/qz-bench.env
//   QZ_TEST_DB_ENV=/tmp/qz-bench.env xvfb-run -a -s "-screen 0 1280x1024x24" build/bench/bench_qzNarrativeWidgets
//   bash server/testdb.sh stop --env-file /tmp/qz-bench.env
//
//   BM_patient_change_until_page_filled  from post_patient_selection until the
//                                        shown page lists the patient's
//                                        problems, has opened the editors of
//                                        the recent episodes and the GUI
//                                        thread is idle again
//   BM_page_reads                        the same reads alone, on the calling
//                                        thread (what the worker does)
//   BM_save_note_until_shown             "Save" of a typed note on an episode
//                                        until the recent-notes box shows it
//   BM_add_notes                         the store of one note alone
// Each gives the counter median_ms. Targets (medians): page filled under
// 150 ms, saved note shown under 50 ms.

#include "qzBenchSupport.hpp"

#include "qzClinicalRecord.hpp"
#include "qzDispatcher.hpp"
#include "qzGuiBroker.hpp"
#include "qzNarrativeWidgets.hpp"
#include "qzPG2.hpp"
#include "qzPersonPatient.hpp"
#include "qzSurgery.hpp"
#include "qzTasks.hpp"

#include <wx/app.h>
#include <wx/button.h>
#include <wx/evtloop.h>
#include <wx/frame.h>
#include <wx/init.h>
#include <wx/sizer.h>
#include <wx/textctrl.h>
#include <wx/toplevel.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

// Runs the event loop until `done` (or 10 s); false on the time-out.
bool pump_until(const std::function<bool()>& done)
{
    wxGUIEventLoop loop;
    wxEventLoopActivator active(&loop);
    const auto until = clock_type::now() + std::chrono::seconds(10);
    while (!done()) {
        if (clock_type::now() > until) return false;
        loop.DispatchTimeout(1);
        wxTheApp->ProcessPendingEvents();
        loop.ProcessIdle();
    }
    return true;
}

// Nothing left for the GUI thread to do.
bool gui_idle() { return !wxTheApp->HasPendingEvents() && qzGuiBroker::pending_calls() == 0; }

double ms_since(clock_type::time_point t0)
{
    return std::chrono::duration<double, std::milli>(clock_type::now() - t0).count();
}

void report_median(benchmark::State& state, std::vector<double> ms)
{
    std::sort(ms.begin(), ms.end());
    if (!ms.empty()) state.counters["median_ms"] = ms[ms.size() / 2];
}

struct cFixture : qzBench::cLongRecord {
    wxFrame* frame = nullptr;
    qzNarrativeWidgets::cSoapPluginPnl* page = nullptr;
    qzDispatcher::cConnection on_post;
    clock_type::time_point post_at{};

    cFixture()
    {
        qzBench::exec_value(owner.get(), "ANALYZE");
        qzPG2::prepare_rw_connections(true);
        qzClinicalRecord::reset_func_ask_user();
        frame = new wxFrame(nullptr, wxID_ANY, "notes", wxDefaultPosition, wxSize(1200, 850));
        frame->SetSizer(new wxBoxSizer(wxVERTICAL));
        page = new qzNarrativeWidgets::cSoapPluginPnl(frame);
        frame->GetSizer()->Add(page, 1, wxEXPAND);
        frame->Show();
        frame->Layout();
        on_post = qzDispatcher::cConnection([this](const qzDispatcher::cKwargs&) { post_at = clock_type::now(); },
                                            {.signal = "post_patient_selection"});
        pump_until(gui_idle);
    }

    // The page filled for the active patient and nothing left to do.
    bool page_filled()
    {
        return !page->data_stale() && !page->filling() && page->problem_list()->GetItemCount() > 0 && gui_idle();
    }

    void activate()
    {
        qzPerson::set_active_patient(std::make_shared<qzPerson::cPatient>(patient));
        pump_until([this] { return page_filled(); });
    }
};

cFixture& fixture()
{
    static cFixture f;
    return f;
}

void BM_patient_change_until_page_filled(benchmark::State& state)
{
    auto& f = fixture();
    std::vector<double> ms;
    for (auto _ : state) {
        qzPerson::set_active_patient(qzPerson::unset_patient);
        pump_until(gui_idle);
        f.post_at = {};
        qzPerson::set_active_patient(std::make_shared<qzPerson::cPatient>(f.patient));
        if (!pump_until([&] { return f.page_filled(); })) {
            state.SkipWithError("the page was not filled within 10 s");
            break;
        }
        const double took = ms_since(f.post_at);
        ms.push_back(took);
        state.SetIterationTime(took / 1000.0);
    }
    report_median(state, ms);
}
BENCHMARK(BM_patient_change_until_page_filled)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(30);

void BM_page_reads(benchmark::State& state)
{
    auto& f = fixture();
    f.activate();
    const auto encounter = qzPerson::qzCurrentPatient().patient()->get_emr()->active_encounter().pk();
    const std::string workplace = qzSurgery::qzCurrentPractice().active_workplace();
    std::vector<double> ms;
    for (auto _ : state) {
        const auto t0 = clock_type::now();
        auto reads = qzNarrativeWidgets::read_page(f.patient, encounter, {.initial_editors = true, .workplace = workplace});
        ms.push_back(ms_since(t0));
        benchmark::DoNotOptimize(reads);
    }
    report_median(state, ms);
}
BENCHMARK(BM_page_reads)->Unit(benchmark::kMillisecond)->Iterations(30);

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
    auto* notes = dynamic_cast<wxTextCtrl*>(wxWindow::FindWindowByName("_TCTRL_recent_notes", f.page));
    auto* save = dynamic_cast<wxButton*>(wxWindow::FindWindowByName("_BTN_save_note", f.page));
    std::vector<double> ms;
    int n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        f.page->editors()->add_editor(problem);
        const std::string text = "bench note " + std::to_string(++n);
        f.page->editors()->current_editor()->fields()[0]->ChangeValue(wxString::FromUTF8(text));
        pump_until(gui_idle);
        qzPG2::wait_for_prepared_rw_connection(std::chrono::seconds(10));
        state.ResumeTiming();

        const auto t0 = clock_type::now();
        wxCommandEvent click(wxEVT_BUTTON, save->GetId());
        click.SetEventObject(save);
        save->HandleWindowEvent(click);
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
    const auto* problem = f.page->problem_list()->get_item_data<qzEMRStructItems::cProblem>(row);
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

int main(int argc, char** argv)
{
    wxApp::SetInstance(new wxApp);
    if (!wxEntryStart(argc, argv)) {
        std::fprintf(stderr, "cannot initialise wx: a display is needed (xvfb-run)\n");
        return 1;
    }
    wxTheApp->CallOnInit();
    qzGuiBroker::set_call_after([](std::function<void()> fn) { wxTheApp->CallAfter(std::move(fn)); });
    const int rc = qzBench::run_benchmarks(argc, argv);
    qzPerson::set_active_patient(qzPerson::unset_patient);
    qzTasks::shutdown();
    qzGuiBroker::set_call_after({});
    for (auto* w : wxTopLevelWindows) w->Destroy();
    wxTheApp->ProcessIdle();
    qzPG2::shutdown();
    wxEntryCleanup();
    return rc;
}
