// Typing a surname prefix into the patient header's field until the patient
// is active, on 100,000 persons: the time from Enter (the field's Enter
// event) to "post_patient_selection", beside the time the person search
// alone takes for the same text, both measured in the same rounds. Needs a
// server and a display:
//
//   bash server/testdb.sh start --env-file /tmp/qz-bench.env
//   QZ_TEST_DB_ENV=/tmp/qz-bench.env xvfb-run -a build/bench/bench_qzPatSearchWidgets
//   bash server/testdb.sh stop --env-file /tmp/qz-bench.env
//
// The 100,000 persons are those of bench_qzPersonSearch (it is run once to
// make them when they are missing); one person more carries the surname that
// the typed prefix finds alone. A last line gives the time the pick list's
// rows take to read for a prefix that finds a few hundred persons. Optional arguments: the number of rounds
// (default 51) and "stand-in" to open a stand-in instead of the real
// clinical record (the search field's own share of the time).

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
#include <wx/eventfilter.h>
#include <wx/evtloop.h>
#include <wx/frame.h>
#include <wx/init.h>
#include <wx/uiaction.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

constexpr int k_persons = 100000;
// The only person whose surname starts with the typed text.
const char* k_surname = "Zaunkoenig-Quast";
const char* k_typed = "Zaunk";

double ms(clock_type::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

std::int64_t count_of(const std::string& sql, const qzPG2::cConnectionPtr& conn)
{
    auto r = qzPG2::run_ro_queries({qzPG2::cQuery(sql)}, {.link_obj = conn});
    return (*r.rows)[0][0].as_int();
}

// The search benchmark makes the persons; run it (one round of one search)
// when they are not there yet.
void make_persons(const char* self)
{
    const auto exe = std::filesystem::canonical("/proc/self/exe").parent_path() / "bench_qzPersonSearch";
    std::fprintf(stderr, "persons missing: running %s to make them ...\n", exe.c_str());
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("cannot start bench_qzPersonSearch");
    if (pid == 0) {
        const std::string path = exe.string();
        char* const argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>("1"),
                              const_cast<char*>("external_id"), nullptr};
        ::execv(path.c_str(), argv);
        std::perror("execv");
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error(std::string(self) + ": bench_qzPersonSearch failed");
}

void set_up(const char* self)
{
    auto env = qzBench::read_env_file();
    qzLoginInfo::set_default_login(qzBench::login_from_env(env, "QZ_TEST_DB_DBO_"));
    {
        auto owner = qzPG2::get_raw_connection({.readonly = false});
        if (count_of("select count(*) from dem.identity where comment = 'bench person'", owner) < k_persons) {
            owner->close();
            qzPG2::shutdown();
            make_persons(self);
            qzLoginInfo::set_default_login(qzBench::login_from_env(env, "QZ_TEST_DB_DBO_"));
            owner = qzPG2::get_raw_connection({.readonly = false});
        }
        if (count_of("select count(*) from dem.names where lastnames = 'Zaunkoenig-Quast'", owner) == 0) {
            qzPG2::run_rw_queries(
                {qzPG2::cQuery("WITH p AS (INSERT INTO dem.identity (gender, dob, comment) "
                               "VALUES ('f', '1961-09-14 11:11:11+02', 'bench unique person') RETURNING pk) "
                               "INSERT INTO dem.names (id_identity, firstnames, lastnames) "
                               "SELECT pk, 'Ida', %(surname)s FROM p",
                               qzPG2::cArgs{{"surname", std::string(k_surname)}})},
                {.link_obj = owner});
            owner->commit();
        }
    }
    qzPG2::shutdown();
    qzLoginInfo::set_default_login(qzBench::login_from_env(env));
}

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

}  // namespace

int main(int argc, char** argv)
{
    qzMemory::configure_allocator();  // as the client's main does
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 51;
    const bool stand_in = argc > 2 && std::string(argv[2]) == "stand-in";
    set_up(argv[0]);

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
    std::size_t found = 0;
    wxUIActionSimulator sim;
    for (int i = 0; i < rounds + 1; ++i) {  // the first round warms the caches and is not counted
        (void)qzPerson::qzCurrentPatient(qzPerson::unset_patient);
        // The field shows that nobody is active before the user types.
        if (!pump_until([field] { return field->GetValue().StartsWith("<"); }, 3000)) {
            std::fprintf(stderr, "the field never showed the unset patient\n");
            return 1;
        }
        field->SelectAll();
        {
            cKeyCounter keys;
            sim.Text(k_typed);
            if (!pump_until([&] { return keys.count >= static_cast<int>(std::string(k_typed).size()); })) {
                std::fprintf(stderr, "the typed keys did not arrive\n");
                return 1;
            }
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
        if (i == 0) continue;
        to_active.push_back(ms(selected - entered));
        search_alone.push_back(ms(t1 - t0));
    }
    const double a = median(to_active), s = median(search_alone);
    std::printf("%d rounds, %d persons, clinical record: %s\n", rounds, k_persons, stand_in ? "stand-in" : "real");
    std::printf("%-10s %6s %26s %16s %8s\n", "typed", "found", "Enter->post_selection ms", "search alone ms",
                "ratio");
    std::printf("%-10s %6zu %26.2f %16.2f %8.2f\n", ("\"" + std::string(k_typed) + "\"").c_str(), found, a, s,
                a / s);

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
        std::printf("%-10s %6s %26.2f %16s (opening the clinical record alone)\n", "", "", median(open_ms), "");
    }

    // Several matches: what the worker reads besides the search to fill the
    // pick list (whether each is a patient, and its last visit).
    {
        const std::string many = "Bergm";
        std::vector<double> rows_ms;
        std::size_t n = 0;
        for (int i = 0; i < 4; ++i) {
            auto persons = searcher.get_identities(many);
            n = persons ? persons->size() : 0;
            const auto t0 = clock_type::now();
            for (auto& p : *persons) benchmark::DoNotOptimize(qzPatSearchWidgets::person_row(p).size());
            if (i > 0) rows_ms.push_back(ms(clock_type::now() - t0));
        }
        std::printf("%-10s %6zu %26s %16.2f (pick-list rows read on the worker)\n", ("\"" + many + "\"").c_str(), n,
                    "", median(rows_ms));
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
