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
// a pick list, the statements the field sends, under the search's session
// settings: the keys of the first 300 matches and one more (no more of
// the names is read, however many match), then their rows with what the
// pick list shows (whether a patient, the last visit).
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

// The field's text typed for real, through the X server. The simulated
// keyboard has no key for a letter beyond ASCII (it dropped the "ü" of
// "Mül"): such a letter goes in as an input method puts it. Each run of
// keys is waited for until the field shows it: a key press is dispatched
// before its letter is in the text, and a letter put in then would come
// before it.
bool type_text(wxUIActionSimulator& sim, wxTextCtrl* field, const std::string& text)
{
    field->SelectAll();
    const wxString all = wxString::FromUTF8(text);
    wxString shown, run;
    auto type_run = [&] {
        if (run.empty()) return true;
        sim.Text(run.utf8_str());
        shown += run;
        run.clear();
        return pump_until([&] { return field->GetValue() == shown; });
    };
    for (wxUniChar c : all) {
        if (c.IsAscii()) {
            run += c;
            continue;
        }
        if (!type_run()) return false;
        field->WriteText(wxString(c));
        shown += c;
    }
    return type_run();
}

// The statements of a pick list in raw SQL, as the search field sends them
// for a one-word name fragment: the keys of the first 301 persons (the
// list's 300 and one more that says there are more; every name part
// matched case-insensitively against the text's sound-alike pattern, each
// person with the label of his best name), then their rows with what the
// pick list shows (whether a patient, the last visit). A fragment of one
// or two characters first walks the active names in the list's order, at
// most 20 per person of the list, and looks the matching names up only
// when that walk found too few. The number of matches (at most 301).
std::size_t raw_pick_list(PGconn* c, const std::string& pattern, bool walk_first)
{
    // The best name of person t.pk: 1 a last name, 2 a first name, 3 any
    // part; the pattern's parameters are named by the caller.
    auto label = [](int prefix, int pat, int labels) {
        const auto p = [](int n) { return "$" + std::to_string(n); };
        return "CASE (SELECT min(CASE WHEN lower(x.lastnames) ~* lower(" + p(prefix) +
               ") THEN 1 WHEN lower(x.firstnames) ~* lower(" + p(prefix + 1) +
               ") THEN 2 ELSE 3 END) FROM dem.names x WHERE x.id_identity = t.pk AND"
               " lower(x.firstnames || x.lastnames || coalesce(x.preferred, '')) ~* lower(" +
               p(pat) + ")) WHEN 1 THEN " + p(labels) + "::text WHEN 2 THEN " + p(labels + 1) +
               "::text ELSE " + p(labels + 2) + "::text END";
    };
    // The keys' statement around the search's own, cut after 301 rows.
    auto bounded = [](const std::string& keys, int cut) {
        const std::string p = "$" + std::to_string(cut), q = "$" + std::to_string(cut + 1);
        return "WITH q0 AS MATERIALIZED (SELECT k.pk_identity, k.match_type, row_number() OVER () AS rn FROM (" +
               keys + " LIMIT " + p +
               ") k), found AS (SELECT DISTINCT ON (f.pk_identity) f.* FROM (SELECT 0 AS qn, q0.* FROM q0) f"
               " ORDER BY f.pk_identity, f.qn, f.rn)"
               " SELECT f.pk_identity, f.match_type FROM found f ORDER BY f.qn, f.rn LIMIT " + q;
    };
    static const std::string walk_sql = bounded(
        "SELECT t.pk AS pk_identity, " + label(1, 3, 4) +
            " AS match_type FROM (SELECT a.id_identity AS pk, a.lastnames, a.firstnames, i.dob FROM"
            " (SELECT w.id_identity, w.lastnames, w.firstnames FROM dem.names w WHERE w.active"
            " ORDER BY w.lastnames, w.firstnames FETCH FIRST $7 ROWS WITH TIES) a"
            " JOIN dem.identity i ON i.pk = a.id_identity WHERE EXISTS (SELECT 1 FROM dem.names x"
            " WHERE x.id_identity = a.id_identity AND"
            " lower(x.firstnames || x.lastnames || coalesce(x.preferred, '')) ~* lower($8))"
            " ORDER BY a.lastnames, a.firstnames, i.dob LIMIT $9) t"
            " ORDER BY t.lastnames, t.firstnames, t.dob",
        10);
    static const std::string lookup_sql = bounded(
        "WITH m AS MATERIALIZED (SELECT x.id_identity, x.active, x.lastnames, x.firstnames FROM dem.names x"
        " WHERE lower(x.firstnames || x.lastnames || coalesce(x.preferred, '')) ~* lower($1)),"
        " c AS (SELECT m.id_identity AS pk, m.lastnames, m.firstnames FROM m WHERE m.active"
        " UNION SELECT m.id_identity, a.lastnames, a.firstnames FROM m"
        " LEFT JOIN dem.names a ON a.id_identity = m.id_identity AND a.active WHERE NOT m.active),"
        " top AS (SELECT c.* FROM c ORDER BY c.lastnames, c.firstnames FETCH FIRST $2 ROWS WITH TIES)"
        " SELECT t.pk AS pk_identity, " + label(3, 5, 6) +
            " AS match_type FROM top t JOIN dem.identity i ON i.pk = t.pk"
            " ORDER BY t.lastnames, t.firstnames, i.dob",
        9);
    constexpr std::size_t k_shown = 300;
    const std::string prefix = "^" + pattern, cut = std::to_string(k_shown + 1),
                      walked = std::to_string(20 * (k_shown + 1));
    auto keys = [c](const std::string& sql, const std::vector<const char*>& values) {
        qzPG2::cPGresultHandle r(PQexecParams(c, sql.c_str(), static_cast<int>(values.size()), nullptr,
                                              values.data(), nullptr, nullptr, 0));
        if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) throw std::runtime_error(PQresultErrorMessage(r.get()));
        return r;
    };
    qzPG2::cPGresultHandle found;
    if (walk_first)
        found = keys(walk_sql, {prefix.c_str(), prefix.c_str(), pattern.c_str(), "last name", "first name",
                                "any name part", walked.c_str(), pattern.c_str(), cut.c_str(), cut.c_str(),
                                cut.c_str()});
    if (!walk_first || static_cast<std::size_t>(PQntuples(found.get())) <= k_shown)
        found = keys(lookup_sql, {pattern.c_str(), cut.c_str(), prefix.c_str(), prefix.c_str(), pattern.c_str(),
                                  "last name", "first name", "any name part", cut.c_str(), cut.c_str()});
    const auto matches = static_cast<std::size_t>(PQntuples(found.get()));
    if (matches == 0) return 0;

    // The rows of the persons shown, in the keys' order: two arrays.
    std::string pks = "{", labels = "{";
    for (int i = 0; i < static_cast<int>(std::min(matches, k_shown)); ++i) {
        if (i > 0) pks += ',', labels += ',';
        pks += PQgetvalue(found.get(), i, 0);
        labels += '"';
        for (const char* ch = PQgetvalue(found.get(), i, 1); *ch; ++ch) {
            if (*ch == '"' || *ch == '\\') labels += '\\';
            labels += *ch;
        }
        labels += '"';
    }
    pks += '}', labels += '}';
    const char* rows_sql =
        "SELECT p.*, k.match_type,"
        " EXISTS (SELECT 1 FROM clin.v_emr_journal j WHERE j.pk_patient = p.pk_identity"
        " AND j.soap_cat IS NOT NULL) AS is_patient,"
        " v.started AS last_encounter_started, v.l10n_type AS last_encounter_l10n_type"
        " FROM unnest($1::integer[], $2::text[]) WITH ORDINALITY AS k(pk, match_type, ord)"
        " JOIN dem.v_basic_person p ON p.pk_identity = k.pk"
        " LEFT JOIN clin.v_most_recent_encounters v ON v.pk_patient = p.pk_identity"
        " ORDER BY k.ord";
    const char* values[2] = {pks.c_str(), labels.c_str()};
    qzPG2::cPGresultHandle r(PQexecParams(c, rows_sql, 2, nullptr, values, nullptr, nullptr, 0));
    if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) throw std::runtime_error(PQresultErrorMessage(r.get()));
    benchmark::DoNotOptimize(qzBench::plain_values(r.get()).size());
    return matches;
}

// Puts the raw connection into the client's session settings and the
// search's, which decide the statements' plans (the search sets them
// around its statements).
void use_search_settings(PGconn* c)
{
    qzBench::exec_value(c, "SET jit = off");  // as the client's connections
    const auto bound = qzPG2::bind_query(
        qzPersonSearch::search_settings_query(qzPersonSearch::cSearcherOptions{}.statement_timeout));
    std::vector<Oid> types;
    std::vector<const char*> values;
    std::vector<int> lengths, formats;
    for (const auto& p : bound.params) {
        types.push_back(p.type);
        values.push_back(p.data ? p.data->data() : nullptr);
        lengths.push_back(p.data ? static_cast<int>(p.data->size()) : 0);
        formats.push_back(p.format);
    }
    qzPG2::cPGresultHandle r(PQexecParams(c, bound.sql.c_str(), static_cast<int>(values.size()), types.data(),
                                          values.data(), lengths.data(), formats.data(), 0));
    if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) throw std::runtime_error(PQresultErrorMessage(r.get()));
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
    const bool walk_first = wxString::FromUTF8(typed).length() < 3;
    std::vector<double> to_list, stall, sql;
    std::size_t matches = 0;
    cStallMeter meter;
    for (int i = 0; i < rounds + 1; ++i) {  // the first round warms the caches and is not counted
        double took[2] = {};
        for (int k = 0; k < 2; ++k) {
            const bool gui = (k == 0) == (i % 2 == 0);
            if (!gui) {
                const auto t0 = clock_type::now();
                matches = raw_pick_list(raw, pattern, walk_first);
                took[1] = ms(clock_type::now() - t0);
                continue;
            }
            (void)qzPerson::qzCurrentPatient(qzPerson::unset_patient);
            if (!pump_until([field] { return field->GetValue().empty(); }, 3000))
                throw std::runtime_error("the field never showed the unset patient");
            if (!type_text(sim, field, typed)) throw std::runtime_error("the typed keys did not arrive");
            cDialogCatcher dialogs;
            clock_type::time_point entered{};
            // From the Enter event on: the simulated key press itself holds
            // the GUI thread for tens of milliseconds before it arrives.
            auto on_enter = [&](wxCommandEvent& evt) {
                entered = clock_type::now();
                meter.start();
                evt.Skip();
            };
            field->Bind(wxEVT_TEXT_ENTER, on_enter);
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
    use_search_settings(raw.get());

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
                // A key press the field never saw has no time to count from:
                // the round is not caught.
                const bool seen = pump_until([&] { return escaped != clock_type::time_point{}; });
                if (seen && task.wait_done(std::chrono::seconds(10)) && !field->search_pending()) {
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
