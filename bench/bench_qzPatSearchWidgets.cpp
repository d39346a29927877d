// The patient header's search field on 100,000 persons (or the size
// QZ_BENCH_PERSONS names), as a user types into it. Needs a server and a
// display:
//
//   bash server/testdb.sh start --env-file /tmp/qz-bench.env
//   QZ_TEST_DB_ENV=/tmp/qz-bench.env xvfb-run -a -s "-screen 0 1280x1024x24"
//       build-bench/bench/bench_qzPatSearchWidgets [ROUNDS [BROAD_ROUNDS [stand-in]]]
//   bash server/testdb.sh stop --env-file /tmp/qz-bench.env
//
// It runs on this run's copy of the benchmark data (qzBenchData.hpp), as
// the practice account. Rounds alternate between the sides of each pair.
//
// One match: "Zaunk" finds one person; the time from Enter (the field's
// Enter event) to "post_patient_selection", beside the person search alone
// for the same text. "stand-in" opens a stand-in instead of the real
// clinical record (the search field's own share); otherwise the opening of
// that record alone follows. The first of these searches is also reported
// on its own: the first search after start-up, with the connections, the
// stored settings and the server's caches of this run's database still
// cold.
//
// Several matches: "M" (a broad search: most persons have an m in a name)
// and "Mül" (about three hundred); the time from Enter until the pick list (or
// the prompt to refine the search) is on the screen (the real dialog, shown
// and then closed with Cancel), and the longest time the GUI
// thread did not answer a 10 ms timer in between; beside it the raw SQL of
// a pick list: the number of matches and the first 300 with what the pick
// list shows (whether a patient, the last visit), in one statement.
// ROUNDS (default 21) for one match and "Mül", BROAD_ROUNDS (default 5)
// for "M".
//
// Cancel: Escape pressed at moments spread over a search of "M" (from
// just after Enter to just before the pick list would come), so that it
// falls into each of its phases (the search's statements, the pick list's,
// the decoding of the rows on the worker): the time from the key until
// the worker has finished with the cancelled task (its statement ended on
// the server), median and longest.
// Targets: the pick list or the prompt under 300 ms (100,000 persons) and
// 500 ms (1,000,000; a name fragment there under 150 ms), the GUI thread
// never still for more than 50 ms, a cancel under 50 ms in every phase, the
// first search after start-up under 200 ms.

#include "qzClinicalRecord.hpp"
#include "qzGuiBroker.hpp"
#include "qzGuiHelpers.hpp"
#include "qzLoginInfo.hpp"
#include "qzPG2.hpp"
#include "qzPatSearchWidgets.hpp"
#include "qzPersonPatient.hpp"
#include "qzPersonSearch.hpp"
#include "qzTasks.hpp"

#include "qzBenchSupport.hpp"

#include <wx/app.h>
#include <wx/dialog.h>
#include <wx/eventfilter.h>
#include <wx/evtloop.h>
#include <wx/frame.h>
#include <wx/init.h>
#include <wx/modalhook.h>
#include <wx/timer.h>
#include <wx/uiaction.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

// The only person whose surname starts with the typed text.
const char* k_typed = "Zaunk";

double ms(clock_type::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

using qzBench::median;

// Dispatches events until `done` or the timeout.
bool pump_until(const std::function<bool()>& done, int timeout_ms = 10000)
{
    wxEventLoopBase* loop = wxEventLoopBase::GetActive();
    const auto until = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    while (!done()) {
        if (clock_type::now() >= until) return false;
        loop->DispatchTimeout(1);
        wxTheApp->ProcessPendingEvents();
    }
    return true;
}

// Counts the key presses dispatched while it lives.
class cKeyCounter : public wxEventFilter {
public:
    cKeyCounter() { wxEvtHandler::AddFilter(this); }
    ~cKeyCounter() override { wxEvtHandler::RemoveFilter(this); }
    int FilterEvent(wxEvent& event) override
    {
        if (event.GetEventType() == wxEVT_KEY_DOWN) ++count;
        return Event_Skip;
    }
    int count = 0;
};

// Lets a dialog (the pick list, the refinement prompt, "nobody found") come
// up for real, notes when it is on the screen and closes it then with
// Cancel. On the screen: its modal loop has dispatched the events of its
// showing (sizing, mapping, the first painting) and falls idle.
class cDialogCatcher : public wxModalDialogHook {
public:
    cDialogCatcher() { Register(); }
    ~cDialogCatcher() override { Unregister(); }
    std::optional<clock_type::time_point> shown;
    std::string title;

protected:
    int Enter(wxDialog* dialog) override
    {
        title = qzGuiHelpers::from_wx(dialog->GetTitle());
        dialog->Bind(wxEVT_IDLE, [this, dialog](wxIdleEvent& evt) {
            evt.Skip();
            if (shown || !dialog->IsShown()) return;
            shown = clock_type::now();
            dialog->EndModal(wxID_CANCEL);
        });
        return wxID_NONE;  // shown as usual
    }
    void Exit(wxDialog*) override {}
};

// The longest gap between two ticks of a 10 ms timer while it runs.
class cStallMeter {
public:
    cStallMeter()
    {
        m_timer.Bind(wxEVT_TIMER, [this](wxTimerEvent&) { tick(); });
    }
    void start()
    {
        m_longest = {};
        m_last = clock_type::now();
        m_timer.Start(10);
    }
    // The gap up to `end` counts too: the thread may have been still until then.
    double stop(clock_type::time_point end)
    {
        m_timer.Stop();
        m_longest = std::max(m_longest, end - m_last);
        return ms(m_longest);
    }

private:
    void tick()
    {
        const auto now = clock_type::now();
        m_longest = std::max(m_longest, now - m_last);
        m_last = now;
    }
    wxTimer m_timer;
    clock_type::time_point m_last{};
    clock_type::duration m_longest{};
};

// The field's text typed for real, through the X server.
bool type_text(wxUIActionSimulator& sim, wxTextCtrl* field, const std::string& text)
{
    field->SelectAll();
    cKeyCounter keys;
    sim.Text(text.c_str());
    return pump_until([&] { return keys.count >= static_cast<int>(wxString::FromUTF8(text).size()); });
}

// A pick list in raw SQL: the number of matches of a name fragment (as the
// one-word search matches it: every name part, case-insensitively, the
// text's sound-alike pattern) and the first 300 in the list's order with
// whether each is a patient and the last visit.
std::size_t raw_pick_list(PGconn* c, const std::string& pattern)
{
    const char* sql =
        "WITH found AS (SELECT DISTINCT n.id_identity FROM dem.names n"
        "  WHERE lower(n.firstnames || n.lastnames || coalesce(n.preferred, '')) ~* lower($1)),"
        " shown AS (SELECT p.pk_identity, p.title, p.lastnames, p.firstnames, p.preferred, p.dob, p.gender,"
        "  count(*) OVER () AS matches FROM found f JOIN dem.identity i ON i.pk = f.id_identity"
        "  CROSS JOIN LATERAL (SELECT i.pk AS pk_identity, i.title, n.lastnames, n.firstnames, n.preferred,"
        "   i.dob, i.gender FROM dem.names n WHERE n.id_identity = i.pk AND n.active) p"
        "  ORDER BY p.lastnames, p.firstnames, p.dob LIMIT 300)"
        " SELECT s.*, coalesce(t.trans, g.label) AS l10n_gender,"
        "  EXISTS (SELECT 1 FROM clin.clin_root_item ri JOIN clin.encounter e ON e.pk = ri.fk_encounter"
        "   WHERE e.fk_patient = s.pk_identity) AS is_patient, v.started, v.type"
        " FROM shown s LEFT JOIN dem.gender_label g ON g.tag = s.gender"
        " LEFT JOIN i18n.translations t ON t.orig = g.label AND t.lang = (SELECT i18n.get_curr_lang())"
        " LEFT JOIN LATERAL (SELECT e.started, et.description AS type FROM clin.encounter e"
        "  JOIN clin.encounter_type et ON et.pk = e.fk_type WHERE e.fk_patient = s.pk_identity"
        "  ORDER BY e.last_affirmed DESC, e.pk DESC LIMIT 1) v ON true"
        " ORDER BY s.lastnames, s.firstnames, s.dob";
    const char* values[1] = {pattern.c_str()};
    qzPG2::cPGresultHandle r(PQexecParams(c, sql, 1, nullptr, values, nullptr, nullptr, 0));
    if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) throw std::runtime_error(PQresultErrorMessage(r.get()));
    benchmark::DoNotOptimize(qzBench::plain_values(r.get()).size());
    return PQntuples(r.get()) > 0 ? static_cast<std::size_t>(std::atol(PQgetvalue(r.get(), 0, 7))) : 0;
}

struct cBroadResult {
    double to_list_ms = 0, stall_ms = 0, sql_ms = 0;
    std::size_t matches = 0;
};

// Rounds of a search that finds several: Enter until the dialog, and the
// raw SQL, in turn first.
cBroadResult broad_rounds(wxUIActionSimulator& sim, qzPatSearchWidgets::cActivePatientSelector* field,
                          PGconn* raw, const std::string& typed, int rounds)
{
    const std::string pattern = qzPersonSearch::make_sound_alike(qzPG2::sanitize_pg_regex(typed));
    std::vector<double> to_list, stall, sql;
    std::size_t matches = 0;
    cStallMeter meter;
    for (int i = 0; i < rounds + 1; ++i) {  // the first round warms the caches and is not counted
        double took[2] = {};
        for (int k = 0; k < 2; ++k) {
            const bool gui = (k == 0) == (i % 2 == 0);
            if (!gui) {
                const auto t0 = clock_type::now();
                matches = raw_pick_list(raw, pattern);
                took[1] = ms(clock_type::now() - t0);
                continue;
            }
            (void)qzPerson::qzCurrentPatient(qzPerson::unset_patient);
            if (!pump_until([field] { return field->GetValue().empty(); }, 3000))
                throw std::runtime_error("the field never showed the unset patient");
            if (!type_text(sim, field, typed)) throw std::runtime_error("the typed keys did not arrive");
            cDialogCatcher dialogs;
            clock_type::time_point entered{};
            auto on_enter = [&](wxCommandEvent& evt) {
                entered = clock_type::now();
                evt.Skip();
            };
            field->Bind(wxEVT_TEXT_ENTER, on_enter);
            meter.start();
            sim.Char(WXK_RETURN);
            const bool shown = pump_until([&] { return dialogs.shown.has_value(); }, 300000);
            const double still = meter.stop(dialogs.shown.value_or(clock_type::now()));
            field->Unbind(wxEVT_TEXT_ENTER, on_enter);
            if (!shown) throw std::runtime_error("no pick list for \"" + typed + "\"");
            pump_until([field] { return !field->search_pending(); });
            took[0] = ms(*dialogs.shown - entered);
            if (i > 0) stall.push_back(still);
        }
        if (i == 0) continue;
        to_list.push_back(took[0]);
        sql.push_back(took[1]);
    }
    return {median(to_list), *std::max_element(stall.begin(), stall.end()), median(sql), matches};
}

}  // namespace

int main(int argc, char** argv)
{
    qzMemory::configure_allocator();  // as the client's main does
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 21;
    const int broad = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    const bool stand_in = argc > 3 && std::string(argv[3]) == "stand-in";
    const auto& data = qzBench::use_bench_database();
    auto raw = data.connect("QZ_TEST_DB_");

    wxApp::SetInstance(new wxApp);
    int wx_argc = 1;
    if (!wxEntryStart(wx_argc, argv)) {
        std::fprintf(stderr, "cannot initialise wx: is there a display?\n");
        return 1;
    }
    wxTheApp->CallOnInit();
    wxGUIEventLoop loop;
    wxEventLoopActivator activate(&loop);
    qzGuiBroker::set_call_after([](std::function<void()> fn) { wxTheApp->CallAfter(std::move(fn)); });
    qzClinicalRecord::set_func_ask_user([](const qzClinicalRecord::cAskUserArgs&) { return false; });
    if (stand_in)
        qzPerson::set_emr_opener(
            [](qzPerson::cPatient&) {
                auto p = std::make_shared<int>(0);
                return std::shared_ptr<qzClinicalRecord::cClinicalRecord>(
                    p, reinterpret_cast<qzClinicalRecord::cClinicalRecord*>(p.get()));
            },
            [](qzClinicalRecord::cClinicalRecord&) {});

    auto* frame = new wxFrame(nullptr, wxID_ANY, "bench", wxDefaultPosition, wxSize(600, 120));
    auto* field = new qzPatSearchWidgets::cActivePatientSelector(frame);
    field->SetSize(0, 0, 500, 30);
    frame->Show();
    field->SetFocus();
    pump_until([field] { return field->HasFocus(); }, 3000);

    clock_type::time_point entered{}, selected{};
    bool got_selection = false;
    // Bound after the field's own handler, so called before it.
    field->Bind(wxEVT_TEXT_ENTER, [&](wxCommandEvent& evt) {
        entered = clock_type::now();
        evt.Skip();
    });
    qzDispatcher::cConnection on_selected(
        [&](const qzDispatcher::cKwargs& kw) {
            if (!qzDispatcher::kw_get<std::int64_t>(kw, "pk_identity")) return;
            selected = clock_type::now();
            got_selection = true;
        },
        qzDispatcher::cConnectOptions{.signal = "post_patient_selection"});

    const qzPersonSearch::cPatientSearcher_SQL searcher;
    std::vector<double> to_active, search_alone;
    double first_after_start = 0;
    std::size_t found = 0;
    wxUIActionSimulator sim;
    for (int i = 0; i < rounds + 1; ++i) {  // the first round warms the caches and is not counted
        (void)qzPerson::qzCurrentPatient(qzPerson::unset_patient);
        // The field is empty (its hint shows) while nobody is active.
        if (!pump_until([field] { return field->GetValue().empty(); }, 3000)) {
            std::fprintf(stderr, "the field never showed the unset patient\n");
            return 1;
        }
        if (!type_text(sim, field, k_typed)) {
            std::fprintf(stderr, "the typed keys did not arrive\n");
            return 1;
        }
        got_selection = false;
        sim.Char(WXK_RETURN);
        if (!pump_until([&] { return got_selection; })) {
            std::fprintf(stderr, "round %d: the patient was not activated\n", i);
            return 1;
        }
        const auto t0 = clock_type::now();
        auto persons = searcher.get_identities(std::string(k_typed));
        const auto t1 = clock_type::now();
        found = persons ? persons->size() : 0;
        if (i == 0) {
            first_after_start = ms(selected - entered);
            continue;
        }
        to_active.push_back(ms(selected - entered));
        search_alone.push_back(ms(t1 - t0));
    }
    const double a = median(to_active), s = median(search_alone);
    std::printf("%zu persons, %d rounds, clinical record: %s\n", data.persons, rounds,
                stand_in ? "stand-in" : "real");
    std::printf("%-10s %7s %26s %16s %8s\n", "typed", "found", "Enter->post_selection ms", "search alone ms",
                "ratio");
    std::printf("%-10s %7zu %26.2f %16.2f %8.2f\n", ("\"" + std::string(k_typed) + "\"").c_str(), found, a, s,
                a / s);
    std::printf("%-10s %7s %26.2f %16s (the first search after start-up)\n", "", "", first_after_start, "");

    // The share of the clinical record: opening it alone, for the person found.
    if (!stand_in && found == 1) {
        const auto pk = (*searcher.get_identities(std::string(k_typed)))[0].ID();
        std::vector<double> open_ms;
        for (int i = 0; i < 6; ++i) {
            const auto t0 = clock_type::now();
            qzClinicalRecord::cClinicalRecord record(pk);
            const auto t1 = clock_type::now();
            record.cleanup();
            if (i > 0) open_ms.push_back(ms(t1 - t0));
        }
        std::printf("%-10s %7s %26.2f %16s (opening the clinical record alone)\n", "", "", median(open_ms), "");
    }

    std::printf("\n%-10s %7s %7s %22s %16s %12s\n", "typed", "rounds", "matches", "Enter->pick list ms",
                "longest still ms", "raw SQL ms");
    for (const auto& [typed, n] : {std::pair<std::string, int>{"Mül", rounds}, {"M", broad}}) {
        try {
            const auto r = broad_rounds(sim, field, raw.get(), typed, n);
            std::printf("%-10s %7d %7zu %22.2f %16.2f %12.2f\n", ("\"" + typed + "\"").c_str(), n, r.matches,
                        r.to_list_ms, r.stall_ms, r.sql_ms);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s: %s\n", typed.c_str(), e.what());
            return 1;
        }
    }

    // Escape at moments spread over the time "M" takes to its pick list.
    {
        const auto broad_ms = broad_rounds(sim, field, raw.get(), "M", 1).to_list_ms;
        std::vector<double> latency;
        int finished_first = 0;
        constexpr int k_points = 16;
        for (int k = 0; k < 2 * k_points; ++k) {
            (void)qzPerson::qzCurrentPatient(qzPerson::unset_patient);
            if (!pump_until([field] { return field->GetValue().empty(); }, 3000) ||
                !type_text(sim, field, "M")) {
                std::fprintf(stderr, "cancel: the field did not take the text\n");
                return 1;
            }
            cDialogCatcher dialogs;
            clock_type::time_point entered{}, escaped{};
            auto on_enter = [&](wxCommandEvent& evt) {
                entered = clock_type::now();
                evt.Skip();
            };
            auto on_key = [&](wxKeyEvent& evt) {
                if (evt.GetKeyCode() == WXK_ESCAPE) escaped = clock_type::now();
                evt.Skip();
            };
            field->Bind(wxEVT_TEXT_ENTER, on_enter);
            field->Bind(wxEVT_KEY_DOWN, on_key);
            sim.Char(WXK_RETURN);
            pump_until([&] { return entered != clock_type::time_point{}; });
            const auto at = entered + std::chrono::duration<double, std::milli>(broad_ms * (k % k_points) / k_points);
            pump_until([&] { return clock_type::now() >= at || dialogs.shown.has_value(); });
            const qzTasks::cTask task = field->search_task();
            bool counted = false;
            if (!dialogs.shown && field->search_pending() && task.valid()) {
                sim.Char(WXK_ESCAPE);
                pump_until([&] { return escaped != clock_type::time_point{}; });
                if (task.wait_done(std::chrono::seconds(10)) && !field->search_pending()) {
                    latency.push_back(ms(clock_type::now() - escaped));
                    counted = true;
                }
            }
            if (!counted) ++finished_first;
            field->Unbind(wxEVT_TEXT_ENTER, on_enter);
            field->Unbind(wxEVT_KEY_DOWN, on_key);
            pump_until([field] { return !field->search_pending(); });
            pump_until([] { return false; }, 50);
        }
        std::printf("\n%-10s %7s %22s %16s %12s\n", "typed", "cancels", "Escape->worker free ms", "longest ms",
                    "not caught");
        std::printf("%-10s %7zu %22.2f %16.2f %12d\n", "\"M\"", latency.size(), median(latency),
                    latency.empty() ? 0.0 : *std::max_element(latency.begin(), latency.end()), finished_first);
    }

    (void)qzPerson::qzCurrentPatient(qzPerson::unset_patient);
    frame->Destroy();
    pump_until([] { return false; }, 50);
    qzTasks::shutdown();
    qzGuiBroker::set_call_after({});
    qzPG2::shutdown();
    wxEntryCleanup();
    return 0;
}
