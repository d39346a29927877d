// The EMR tree page on the longest record of the benchmark data (3,000
// encounters, 100 episodes, 30,000 progress notes), its episodes spread
// over ten health issues in this run's copy. Needs a server (QZ_TEST_DB_ENV,
// as for the clinical-record benchmarks) and a display:
//
//   bash server/testdb.sh start --env-file /tmp/qz-bench.env
//   QZ_TEST_DB_ENV=/tmp/qz-bench.env xvfb-run -a -s "-screen 0 1280x1024x24"
//       build/bench/bench_qzEMRBrowser [--benchmark_filter=...]
//   bash server/testdb.sh stop --env-file /tmp/qz-bench.env
//
//   BM_first_level_shown  from refresh() until the root and the issues are
//                         shown and the GUI thread is idle; the counter
//                         all_levels_ms is the time until the encounters
//                         are in as well, max_gap_ms the longest the event
//                         loop waited between two turns over the whole
//                         load (the window answers)
//   BM_issue_expanded     opening the health issue with the most episodes
//                         (its episodes added) and choosing it, until its
//                         text is shown
//   BM_journal_shown      the "EMR journal" page of a record of 3,000 notes
//                         (argument 3000) and of 30,000 (30000), from
//                         repopulate_ui() on a page that shows the notice
//                         without a patient until the journal is read and
//                         the GUI thread is idle; first_screen_ms until the
//                         page shows the first of its text, last_screen_ms
//                         until the journal's last line (the time of export)
//                         is at the bottom of the view, the screen the page
//                         opens at; export_ms the journal export alone,
//                         max_gap_ms as above, kbytes the text; held_x the
//                         resident memory the process holds more once the
//                         page has read the whole journal than with the
//                         notice, peak_x the most it held more meanwhile
//                         (the workers' rows and texts included), both over
//                         the bytes of the text. The memory is read after
//                         the C library has given back what is free
//                         (malloc_trim), with GLib's slice allocator off
//                         (G_SLICE=always-malloc, the default of newer
//                         GLib), whose cache of the text control's freed
//                         lines would hide the memory of the next text.
// Each gives the counter median_ms. Targets (medians): first level under
// 150 ms with gaps under 50 ms; an issue opened under 100 ms; the journal
// under 300 ms, its last screen (the screen it opens at) under 150 ms,
// gaps under 50 ms, held_x under 3.

#include "qzBenchGui.hpp"

#include "qzClinicalRecord.hpp"
#include "qzEMRBrowserPlugin.hpp"
#include "qzEMRJournal.hpp"
#include "qzEMRJournalPlugin.hpp"
#include "qzGuiHelpers.hpp"
#include "qzPersonPatient.hpp"

#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace {

using qzBench::clock_type;
using qzBench::gui_idle;
using qzBench::median;
using qzBench::ms_since;

// The loads of a long record wait longer than the shared default.
bool pump_until(const std::function<bool()>& done, double* max_gap_ms = nullptr)
{
    return qzBench::pump_until(done, std::chrono::seconds(60), max_gap_ms);
}

struct cFixture : qzBench::cLongRecord {
    qzEMRBrowser::cSplittedEMRTreeBrowserPnl* page = nullptr;

    cFixture() : cLongRecord(qzBench::eRecord::notes_30000)
    {
        // Ten issues of ten episodes each, in this run's copy.
        const std::string pat = std::to_string(patient);
        qzBench::exec_value(owner.get(),
                            "WITH i AS (INSERT INTO clin.health_issue (fk_encounter, description) "
                            "SELECT " + first_encounter + ", 'issue ' || g FROM generate_series(1, 10) g "
                            "WHERE NOT EXISTS (SELECT 1 FROM clin.health_issue hi JOIN clin.encounter e "
                            "ON e.pk = hi.fk_encounter WHERE e.fk_patient = " + pat + ") RETURNING pk) "
                            "SELECT count(*) FROM i");
        qzBench::exec_value(owner.get(),
                            "UPDATE clin.episode ep SET fk_health_issue = i.pk FROM "
                            "(SELECT hi.pk, row_number() OVER (ORDER BY hi.pk) - 1 AS r FROM clin.health_issue hi "
                            " JOIN clin.encounter e ON e.pk = hi.fk_encounter WHERE e.fk_patient = " + pat + ") i, "
                            "(SELECT ep.pk, row_number() OVER (ORDER BY ep.pk) - 1 AS r FROM clin.episode ep "
                            " JOIN clin.encounter e ON e.pk = ep.fk_encounter WHERE e.fk_patient = " + pat + ") o "
                            "WHERE o.pk = ep.pk AND i.r = o.r / 10 AND ep.fk_health_issue IS NULL "
                            "AND NOT ep.is_open RETURNING 1");
        qzBench::exec_value(owner.get(), "ANALYZE");
        qzClinicalRecord::set_func_ask_user([](const qzClinicalRecord::cAskUserArgs&) { return false; });
        qzPerson::qzCurrentPatient(qzPerson::cPatient::load_shared(patient));
        std::tie(page) = qzBench::show_pages<qzEMRBrowser::cSplittedEMRTreeBrowserPnl>("EMR tree", wxSize(1200, 850));
        pump_until(gui_idle);
    }
    qzEMRBrowser::cEMRTree& tree() { return *page->tree(); }
    bool shown() { return !tree().loading() && !tree().rendering() && gui_idle(); }
    bool first_level_shown() { return !tree().loading_issues() && !tree().rendering() && gui_idle(); }
    void load()
    {
        tree().refresh();
        pump_until([this] { return shown(); });
    }
};

cFixture& fixture()
{
    static cFixture f;
    return f;
}

void BM_first_level_shown(benchmark::State& state)
{
    auto& f = fixture();
    std::vector<double> ms, all;
    double gap = 0;
    for (auto _ : state) {
        const auto t0 = clock_type::now();
        f.tree().refresh();
        if (!pump_until([&] { return f.first_level_shown(); }, &gap)) {
            state.SkipWithError("the tree was not shown");
            return;
        }
        ms.push_back(ms_since(t0));
        state.PauseTiming();
        if (!pump_until([&] { return f.shown(); }, &gap)) {
            state.SkipWithError("the encounters did not arrive");
            return;
        }
        all.push_back(ms_since(t0));
        state.ResumeTiming();
    }
    state.counters["median_ms"] = median(ms);
    state.counters["all_levels_ms"] = median(all);
    state.counters["max_gap_ms"] = gap;
    state.counters["issues"] = static_cast<double>(f.tree().GetChildrenCount(f.tree().GetRootItem(), false));
}
BENCHMARK(BM_first_level_shown)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_issue_expanded(benchmark::State& state)
{
    auto& f = fixture();
    std::vector<double> ms;
    std::size_t episodes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        f.load();
        // The issue with the most episodes.
        auto& tree = f.tree();
        wxTreeItemId largest;
        std::size_t most = 0;
        wxTreeItemIdValue cookie;
        for (auto c = tree.GetFirstChild(tree.GetRootItem(), cookie); c.IsOk();
             c = tree.GetNextChild(tree.GetRootItem(), cookie)) {
            const auto* data = tree.data_of(c);
            if (data == nullptr || !std::holds_alternative<qzEMRStructItems::cHealthIssue>(*data)) continue;
            if (!tree.ItemHasChildren(c)) continue;
            tree.fill_children(c);
            const std::size_t n = tree.GetChildrenCount(c, false);
            if (n > most) most = n, largest = c;
        }
        if (!largest.IsOk()) {
            state.SkipWithError("no issue with episodes");
            return;
        }
        tree.Collapse(largest);
        state.ResumeTiming();
        const auto t0 = clock_type::now();
        tree.Expand(largest);
        tree.SelectItem(largest);
        if (!pump_until([&] { return f.shown(); })) {
            state.SkipWithError("the issue's text was not shown");
            return;
        }
        ms.push_back(ms_since(t0));
        episodes = most;
    }
    state.counters["median_ms"] = median(ms);
    state.counters["episodes"] = static_cast<double>(episodes);
}
BENCHMARK(BM_issue_expanded)->Unit(benchmark::kMillisecond)->Iterations(10);

// A "Vm...:  1234 kB" line of /proc/self/status, in bytes, after the C
// library has handed its free memory back.
double status_bytes(const std::string& key)
{
    malloc_trim(0);
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(key + ":", 0) == 0) return std::stod(line.substr(key.size() + 1)) * 1024;
    return 0;
}
// The peak (VmHWM) starts anew from what is resident now.
void reset_peak()
{
    std::ofstream out("/proc/self/clear_refs");
    out << "5";
}

struct cJournalFixture : qzBench::cLongRecord {
    qzEMRJournalWidgets::cEMRJournalPanel* page = nullptr;

    explicit cJournalFixture(qzBench::eRecord record) : cLongRecord(record)
    {
        std::tie(page) = qzBench::show_pages<qzEMRJournalWidgets::cEMRJournalPanel>("EMR journal", wxSize(1200, 850));
        pump_until(gui_idle);
    }
    bool shown() { return !page->loading() && gui_idle(); }
    // The page with the notice it shows without a patient (no text of a
    // journal held), the patient active again, the page not told.
    void empty()
    {
        qzPerson::qzCurrentPatient(qzPerson::unset_patient);
        page->repopulate_ui();
        pump_until([this] { return shown(); });
        page->Hide();
        qzPerson::qzCurrentPatient(qzPerson::cPatient::load_shared(patient));
        page->Show();
        pump_until(gui_idle);
    }
    // The journal's last line (the time of export) wholly in view.
    bool last_line_shown() const
    {
        const auto* view = page->view();
        const std::size_t lines = view->line_count();
        if (lines == 0 || view->last_shown_line() + 1 < lines) return false;
        const std::string& text = view->text();
        const std::size_t last = text.rfind('\n', text.size() - 2);
        return text.compare(last == std::string::npos ? 0 : last + 1, 10, "Exported: ") == 0;
    }
};

cJournalFixture& journal_fixture(std::int64_t notes)
{
    // One page per record, made when first needed.
    static std::map<std::int64_t, std::unique_ptr<cJournalFixture>> fixtures;
    auto& slot = fixtures[notes];
    if (!slot)
        slot = std::make_unique<cJournalFixture>(notes == 30000 ? qzBench::eRecord::notes_30000
                                                                : qzBench::eRecord::notes_3000);
    qzPerson::qzCurrentPatient(qzPerson::cPatient::load_shared(slot->patient));
    return *slot;
}

void BM_journal_shown(benchmark::State& state)
{
    auto& f = journal_fixture(state.range(0));
    std::vector<double> ms, export_ms, first_ms, last_ms, held, peak;
    double gap = 0;
    std::size_t bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        f.empty();
        const std::string notice = f.page->view()->text();
        const double resident0 = status_bytes("VmRSS");
        reset_peak();
        state.ResumeTiming();
        const auto t0 = clock_type::now();
        f.page->repopulate_ui();
        double first = -1, last = -1;
        if (!pump_until(
                [&] {
                    if (first < 0 && f.page->view()->text() != notice) first = ms_since(t0);
                    if (last < 0 && f.last_line_shown()) last = ms_since(t0);
                    return last >= 0 && f.shown();
                },
                &gap)) {
            state.SkipWithError("the journal was not shown");
            return;
        }
        ms.push_back(ms_since(t0));
        first_ms.push_back(first);
        last_ms.push_back(last);
        state.PauseTiming();
        const double resident1 = status_bytes("VmRSS"), peak1 = status_bytes("VmHWM");
        const auto t1 = clock_type::now();
        std::ostringstream text;
        qzEMRJournal::cEMRJournalExporter().export_journal(
            text, std::make_shared<qzPerson::cIdentity>(qzPerson::cIdentity::load_existing(f.patient)));
        export_ms.push_back(ms_since(t1));
        bytes = text.str().size();
        held.push_back((resident1 - resident0) / static_cast<double>(bytes));
        peak.push_back((peak1 - resident0) / static_cast<double>(bytes));
        state.ResumeTiming();
    }
    state.counters["median_ms"] = median(ms);
    state.counters["export_ms"] = median(export_ms);
    state.counters["first_screen_ms"] = median(first_ms);
    state.counters["last_screen_ms"] = median(last_ms);
    state.counters["held_x"] = median(held);
    state.counters["peak_x"] = median(peak);
    state.counters["max_gap_ms"] = gap;
    state.counters["kbytes"] = static_cast<double>(bytes) / 1024.0;
}
BENCHMARK(BM_journal_shown)->Arg(3000)->Arg(30000)->Unit(benchmark::kMillisecond)->Iterations(10);


}  // namespace

int main(int argc, char** argv)
{
    // GLib reads the setting when it is loaded (see held_x above): the
    // program starts itself anew with it.
    if (const char* slice = std::getenv("G_SLICE"); slice == nullptr || std::string_view(slice) != "always-malloc") {
        setenv("G_SLICE", "always-malloc", 1);
        execv("/proc/self/exe", argv);
        std::perror("cannot start the benchmark anew with G_SLICE=always-malloc");
        return 1;
    }
    return qzBench::run_gui_benchmarks(argc, argv);
}
