/*
 * Opens the pages of the Help and Knowledge menus, starts outside programs, and runs two risk
 * calculators whose results are filed into the patient record. Viewers and pgAdmin go through
 * start() and are then left alone. A calculator run gets a thread kept by the one cCalculatorRuns
 * object and holds a cPendingRun until its filing is over; from that thread it reaches the status
 * line through call_after(). The encounter is read before the thread starts, so a patient change
 * in the meantime does not redirect the results. end_calculator_runs() has to be called while the
 * database can still be reached.
 */
#include "qzToolsCommands.hpp"

#include "qzArriba.hpp"
#include "qzCfg.hpp"
#include "qzCfg2.hpp"
#include "qzClinicalRecord.hpp"
#include "qzDispatcherEvents.hpp"
#include "qzI18N.hpp"
#include "qzLog2.hpp"
#include "qzGuiBroker.hpp"
#include "qzMimeLib.hpp"
#include "qzPersonPatient.hpp"
#include "qzRiskAssessment.hpp"
#include "qzShellAPI.hpp"
#include "qzSurgery.hpp"
#include "qzTasks.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace qzToolsCommands {

namespace {

const qzLog2::cLogger _log("qz.tools");

using qzI18N::subst;
using qzI18N::tr;
using ePolicy = qzCfg2::ePolicy;

const qzCfg2::cSourceOrder k_sources = {{"explicit", ePolicy::return_first},
                                        {"workbase", ePolicy::return_first},
                                        {"local", ePolicy::return_first},
                                        {"user", ePolicy::return_first},
                                        {"system", ePolicy::return_first}};

std::string configured(const char* option, const char* fallback)
{
    std::string address = qzCfg2::qzCfgData().get_text("workplace", option, k_sources).value_or(fallback);
    while (!address.empty() && address.back() == '/') address.pop_back();
    return address;
}

// Started without waiting; its end is not ours to see.
bool start(const std::string& program, const std::vector<std::string>& args = {})
{
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    return qzShellAPI::start_in_background(argv).has_value();
}

}  // namespace

std::string wiki_address() { return configured("wiki", k_default_wiki); }
std::string manual_address() { return wiki_address() + "/bin/view/Quorel/QuorelManual#UserGuideInManual"; }
std::string menu_reference_address() { return wiki_address() + "/bin/view/Quorel/MenuReference"; }
// The language is appended directly to the anchor's prefix: for the language "de" the address ends
// in "#AnchorLocaleIde".
std::string medical_links_address()
{
    return wiki_address() + "/bin/view/Quorel/MedicalContentLinks#AnchorLocaleI" +
           qzI18N::system_locale_level().language;
}
std::string bug_tracker_address() { return configured("bug tracker", k_default_bug_tracker); }
std::string compendium_address() { return configured("drug compendium", k_default_compendium); }

bool open_web_page(const std::string& address)
{
    // The opener is watched: one that finds no program for the page (or
    // whose program fails) is told in the status line with what it tried.
    // A failure found later is found on the thread that reaps the opener:
    // it is told from the GUI thread.
    const bool started = qzMimeLib::open_in_background(address, [](const std::string& message) {
        // The message is copied into the inner function, since the reference the callback was
        // given need not be valid any more when the GUI thread gets to it.
        qzGuiBroker::call_after([message] { qzDispatcher::send_statustext(message, true); });
    });
    if (started) _log.info("opening [{}] with [{}]", address, qzMimeLib::desktop_opener().value_or(""));
    return started;
}

// The fixed application path is tried first and has to be executable. After it the list is
// searched in its order and the first program found wins: with both amide and xmedcon installed,
// AMIDE is returned.
std::optional<cDicomViewer> find_dicom_viewer()
{
    const std::string osirix = "/Applications/OsiriX.app/Contents/MacOS/OsiriX";
    if (::access(osirix.c_str(), X_OK) == 0) return cDicomViewer{"OsiriX", osirix};
    static const std::pair<const char*, const char*> viewers[] = {
        {"aeskulap", "Aeskulap"}, {"amide", "AMIDE"}, {"dicomscope", "DicomScope"}, {"xmedcon", "(x)medcon"}};
    for (const auto& [program, name] : viewers)
        if (auto found = qzShellAPI::detect_external_binary(program)) return cDicomViewer{name, *found};
    return std::nullopt;
}

void start_dicom_viewer()
{
    const auto viewer = find_dicom_viewer();
    // No viewer and a viewer that does not start are told apart, so that the user knows whether to
    // install one or to look at the one named in the message.
    if (!viewer) {
        qzDispatcher::send_statustext(tr("No DICOM viewer found."), true);
        return;
    }
    if (!start(viewer->program))
        qzDispatcher::send_statustext(subst(tr("Cannot start the DICOM viewer [%s]."), {viewer->name}), true);
}

void start_pgadmin()
{
    const auto found = qzShellAPI::detect_external_binary("pgadmin3");
    if (!found) {
        qzDispatcher::send_statustext(tr("pgAdmin III not found."), true);
        return;
    }
    if (!start(*found)) qzDispatcher::send_statustext(tr("Cannot start pgAdmin III."), true);
}

namespace {

constexpr const char* k_risk_calculator_option = "external.tools.acs_risk_calculator_cmd";

// Atomic because a run is counted on the GUI thread but counted off on whichever thread lets go of
// the last reference to its cPendingRun.
std::atomic<int> g_runs_pending{0};

// Counts one calculator run for as long as it lives.
struct cPendingRun {
    cPendingRun() { ++g_runs_pending; }
    ~cPendingRun() { --g_runs_pending; }
    // A copy would lower the count in its destructor without having raised it, so copying is ruled
    // out and runs share one object through a shared_ptr.
    cPendingRun(const cPendingRun&) = delete;
    cPendingRun& operator=(const cPendingRun&) = delete;
};

// The threads of the calculator runs: each waits for its program, files
// what it left and ends. The client's end stops their programs and joins
// them, so that none files into a database whose connections have closed.
class cCalculatorRuns {
public:
    // Adds a thread for `body` after clearing away those that have ended. The body must let no
    // exception out, as one leaving a thread's function ends the whole process; both callers catch
    // inside their bodies for that reason.
    void start(std::function<void(std::stop_token)> body)
    {
        std::lock_guard lock(m_mutex);
        join_finished();
        // Shared by the thread and its list entry, so that join_finished() can ask whether the
        // thread is through without blocking on it.
        auto finished = std::make_shared<std::atomic<bool>>(false);
        m_runs.push_back({std::jthread([body = std::move(body), finished](std::stop_token stop) {
                              body(std::move(stop));
                              *finished = true;
                          }),
                          finished});
    }
    void stop_and_join()
    {
        std::vector<cRun> runs;
        {
            // The list is taken out under the lock and joined without it, so the lock is not held
            // for as long as the programs need to end. A second call finds an empty list and
            // returns at once.
            std::lock_guard lock(m_mutex);
            runs.swap(m_runs);
        }
        // All are asked to stop before the first is waited for, so the programs end side by side:
        // three runs take about as long as the slowest of them, not the sum.
        for (auto& run : runs) run.thread.request_stop();
        for (auto& run : runs) run.thread.join();
    }

private:
    struct cRun {
        std::jthread thread;
        // Held by pointer, since the entries move when the vector grows or is thinned out, while
        // the thread goes on writing to the same flag.
        std::shared_ptr<std::atomic<bool>> finished;
    };
    // Ended threads are joined when the next run starts, at once.
    void join_finished()
    {
        // The flag is set after the body has returned, so the join waits at most for the thread's
        // own winding up. A run still at work is kept in the list.
        std::erase_if(m_runs, [](cRun& run) {
            if (!*run.finished) return false;
            run.thread.join();
            return true;
        });
    }

    std::mutex m_mutex;
    std::vector<cRun> m_runs;
};

cCalculatorRuns& calculator_runs()
{
    // Stopped and joined by the client's end; what is left at the process's
    // end is stopped and joined by the destructors of its threads.
    static cCalculatorRuns runs;
    return runs;
}

// An unset and an empty HOME are treated alike and give "/tmp/.quorel/tmp". The path is only put
// together here; the directory is made by the caller.
std::filesystem::path private_tmp_base()
{
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home && *home ? home : "/tmp") / ".quorel" / "tmp";
}

// On a thread of its own: the calculator may stay open as long as the
// doctor uses it. Only values are captured; the outcome goes back to the
// GUI thread as status texts.
void run_risk_calculator(std::string command, std::int64_t encounter)
{
    // Counted before the thread exists, so calculator_runs_pending() includes the run as soon as
    // this function returns. The copy captured below keeps it counted until the results are filed
    // and the directory is removed.
    auto pending = std::make_shared<cPendingRun>();
    calculator_runs().start([command = std::move(command), encounter, pending](std::stop_token stop) {
        namespace fs = std::filesystem;
        auto tell = [](std::string msg, bool beep) {
            qzGuiBroker::call_after([msg, beep] { qzDispatcher::send_statustext(msg, beep); });
        };
        // Declared outside the try block so that the removal at the end also runs after an
        // exception. It is still empty when making the directory failed, and then nothing is
        // removed.
        fs::path dir;
        try {
            dir = qzRiskAssessment::make_private_run_dir(private_tmp_base());
            const auto run = qzShellAPI::run_process({command}, {.working_dir = dir, .stop = stop});
            // Asked before the exit code: a program ended by our own stop may well look like a
            // failed one, and what it left behind must not be filed.
            if (stop.stop_requested()) {
                _log.info("risk calculator [{}] ended by the client's end, nothing filed", command);
            } else if (!run.started || run.exit_code != 0) {
                _log.error("risk calculator [{}] failed (started: {}, exit code {})", command, run.started, run.exit_code);
                tell(subst(tr("Cannot run [%s] !"), {command}), true);
            } else {
                // The day is read after the program has ended: a run opened at 23:50 and closed at
                // 00:10 is searched for results of the new day.
                const auto files = qzRiskAssessment::result_files(dir, qzRiskAssessment::local_today());
                const auto filed = qzRiskAssessment::file_results(files, encounter);
                for (const auto& f : filed.unreadable)
                    tell(subst(tr("There was a problem accessing the [arriba] result in [%s] !"), {f.string()}), true);
                _log.info("risk calculator left {} result(s), {} filed", files.size(), filed.documents);
            }
        } catch (const std::exception& e) {
            _log.error("risk assessment failed: {}", e.what());
            tell(tr("Cannot store the risk assessment."), true);
        }
        // The overload with an error code is used so that a directory that cannot be removed
        // throws nothing out of the thread's body.
        std::error_code ec;
        if (!dir.empty()) fs::remove_all(dir, ec);
    });
}

}  // namespace

void assess_cardiovascular_risk()
{
    qzPerson::qzCurrentPatient current;
    if (!current.connected()) {
        qzDispatcher::send_statustext(tr("Cannot assess the cardiovascular risk. No active patient."), true);
        return;
    }
    // Both values are fixed here, before the setting is read on a worker. If the user changes to
    // another patient while that takes place, the results still go to the encounter seen now.
    const std::int64_t encounter = current.patient()->get_emr()->active_encounter().pk();
    const std::string workplace = qzSurgery::qzCurrentPractice().active_workplace();
    qzTasks::submit([workplace] { return qzCfg::get_trusted_command(k_risk_calculator_option, workplace); },
                    [encounter](qzCfg::cTrustedCommand found) {
                        // Asked before the empty command, so that a refused setting is reported
                        // with its owner and not as a missing configuration.
                        if (found.refused_owner) {
                            qzDispatcher::send_statustext(
                                subst(tr("The risk calculator set by [%s] for this workplace is not run."),
                                      {*found.refused_owner}),
                                true);
                            return;
                        }
                        if (!found.command || found.command->empty()) {
                            qzDispatcher::send_statustext(tr("ACS risk assessment calculator not configured."), true);
                            return;
                        }
                        run_risk_calculator(*found.command, encounter);
                    },
                    [](std::exception_ptr e) {
                        _log.error("cannot read the risk calculator setting: {}", qzLog2::describe_exception(e));
                        qzDispatcher::send_statustext(tr("Cannot read the risk calculator setting."), true);
                    });
}

int calculator_runs_pending() { return g_runs_pending; }

void run_arriba()
{
    std::shared_ptr<qzPerson::cPatient> patient;
    std::optional<std::int64_t> encounter;
    // Without an active patient both values stay empty and arriba is started all the same; the
    // missing encounter then stops the filing below.
    if (qzPerson::qzCurrentPatient current; current.connected()) {
        patient = current.patient();
        encounter = patient->get_emr()->active_encounter().pk();
    }
    const bool debug = qzCfg2::qzCfgData().get_flag("internal", "debug");
    auto pending = std::make_shared<cPendingRun>();
    calculator_runs().start([patient, encounter, debug, pending](std::stop_token stop) {
        namespace fs = std::filesystem;
        auto tell = [](std::string msg, bool beep) {
            qzGuiBroker::call_after([msg, beep] { qzDispatcher::send_statustext(msg, beep); });
        };
        try {
            qzArriba::cArriba arriba;  // its directory, with the results, goes with it
            // A failed run, a run without a PDF and one stopped by the client's end all leave
            // here, before anything is filed.
            if (!arriba.run(patient, debug, stop) || !arriba.pdf_result || stop.stop_requested()) {
                // A missing program is only logged by the run.
                if (!arriba.path_to_binary) tell(tr("Cannot run [arriba] !"), true);
                return;
            }
            if (!encounter) {
                _log.info("arriba ran without a patient: nothing filed");
                return;
            }
            // The run may name an XML file that was not written, so the file itself is looked for.
            // When it is missing, the PDF is filed alone and the loss is told without a bell.
            const bool have_xml = arriba.xml_result && fs::exists(*arriba.xml_result);
            qzRiskAssessment::file_results({*arriba.pdf_result}, *encounter, have_xml ? arriba.xml_result : std::nullopt);
            if (!have_xml) {
                _log.warning("arriba XML result not found");
                tell(subst(tr("[arriba] XML result not found in [%s]"),
                           {arriba.xml_result ? arriba.xml_result->string() : std::string()}),
                     false);
            }
        } catch (const std::exception& e) {
            _log.error("arriba failed: {}", e.what());
            tell(tr("Cannot store the arriba result."), true);
        }
    });
}

void end_calculator_runs() { calculator_runs().stop_and_join(); }

}  // namespace qzToolsCommands
