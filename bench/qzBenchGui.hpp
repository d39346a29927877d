#pragma once
// What the benchmarks of the pages share: a frame holding the pages, the
// event loop turned until a condition holds, the GUI thread's idleness, the
// median counter, and the main that starts the toolkit for a display and
// takes it down after the runs.

#include "qzBenchSupport.hpp"

#include "qzGuiBroker.hpp"
#include "qzPG2.hpp"
#include "qzPersonPatient.hpp"
#include "qzTasks.hpp"

#include <wx/app.h>
#include <wx/button.h>
#include <wx/evtloop.h>
#include <wx/frame.h>
#include <wx/init.h>
#include <wx/sizer.h>
#include <wx/toplevel.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <tuple>
#include <vector>

namespace qzBench {

using clock_type = std::chrono::steady_clock;

// Runs the event loop until `done` (or `timeout`); false on the time-out.
// With `max_gap_ms`, the longest wait between two turns of the loop goes
// there (the window answers while the gaps stay short).
inline bool pump_until(const std::function<bool()>& done, std::chrono::seconds timeout = std::chrono::seconds(10),
                       double* max_gap_ms = nullptr)
{
    wxGUIEventLoop loop;
    wxEventLoopActivator active(&loop);
    const auto until = clock_type::now() + timeout;
    auto last = clock_type::now();
    while (!done()) {
        if (clock_type::now() > until) return false;
        loop.DispatchTimeout(1);
        wxTheApp->ProcessPendingEvents();
        loop.ProcessIdle();
        if (max_gap_ms != nullptr) *max_gap_ms = std::max(*max_gap_ms, ms_since(last));
        last = clock_type::now();
    }
    return true;
}

// Nothing left for the GUI thread to do.
inline bool gui_idle() { return !wxTheApp->HasPendingEvents() && qzGuiBroker::pending_calls() == 0; }

// A click on `button` as the toolkit delivers it.
inline void click(wxButton* button)
{
    wxCommandEvent event(wxEVT_BUTTON, button->GetId());
    event.SetEventObject(button);
    button->HandleWindowEvent(event);
}

// The counter median_ms, where the run timed anything.
inline void report_median(benchmark::State& state, const std::vector<double>& ms)
{
    if (!ms.empty()) state.counters["median_ms"] = median(ms);
}

// A shown frame of `size` holding one of each page, one above the other,
// sharing its height; the toolkit owns it (the main closes it at the end).
template <class... Pages>
std::tuple<Pages*...> show_pages(const char* title, wxSize size)
{
    auto* frame = new wxFrame(nullptr, wxID_ANY, title, wxDefaultPosition, size);
    frame->SetSizer(new wxBoxSizer(wxVERTICAL));
    // Braces keep the pages made in the order they are named.
    std::tuple<Pages*...> pages{new Pages(frame)...};
    std::apply([frame](auto*... page) { (frame->GetSizer()->Add(page, 1, wxEXPAND), ...); }, pages);
    frame->Show();
    frame->Layout();
    return pages;
}

// The main of the benchmarks of the pages: the toolkit started (it sees the
// program's name only: the arguments are the benchmark library's, which wx
// would refuse), calls after run on the GUI thread, the runs; then `at_end`,
// the patient left, the tasks ended and the windows closed before the
// connections are.
inline int run_gui_benchmarks(int argc, char** argv, const std::function<void()>& at_end = {})
{
    wxApp::SetInstance(new wxApp);
    int wx_argc = 1;
    if (!wxEntryStart(wx_argc, argv)) {
        std::fprintf(stderr, "cannot initialise wx: a display is needed (xvfb-run)\n");
        return 1;
    }
    wxTheApp->CallOnInit();
    qzGuiBroker::set_call_after([](std::function<void()> fn) { wxTheApp->CallAfter(std::move(fn)); });
    const int rc = run_benchmarks(argc, argv);
    if (at_end) at_end();
    qzPerson::set_active_patient(qzPerson::unset_patient);
    qzTasks::shutdown();
    qzGuiBroker::set_call_after({});
    for (auto* w : wxTopLevelWindows) w->Destroy();
    wxTheApp->ProcessIdle();
    qzPG2::shutdown();
    wxEntryCleanup();
    return rc;
}

}  // namespace qzBench
