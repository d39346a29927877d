#include "qzMainMenu.hpp"

#include "qzAbout.hpp"
#include "qzAllergyWidgets.hpp"
#include "qzAuthWidgets.hpp"
#include "qzBackendListener.hpp"
#include "qzCfg.hpp"
#include "qzCfg2.hpp"
#include "qzCfgWidgets.hpp"
#include "qzClinicalRecord.hpp"
#include "qzCodingWidgets.hpp"
#include "qzDispatcher.hpp"
#include "qzDemographicsWidgetsNewPerson.hpp"
#include "qzDemographicsWidgetsTags.hpp"
#include "qzEMRBrowser.hpp"
#include "qzEMRJournal.hpp"
#include "qzEMRStructWidgets.hpp"
#include "qzDocumentWidgets.hpp"
#include "qzEMRStructWidgetsIssues.hpp"
#include "qzEMRStructWidgetsProcedures.hpp"
#include "qzEMRStructWidgetsStays.hpp"
#include "qzExceptionHandlingWidgets.hpp"
#include "qzFormWidgets.hpp"
#include "qzVisualSoapWidgets.hpp"
#include "qzDispatcherEvents.hpp"
#include "qzGuiBroker.hpp"
#include "qzGuiHelpers.hpp"
#include "qzI18N.hpp"
#include "qzI18nWidgets.hpp"
#include "qzListWidgets.hpp"
#include "qzMeasurementWidgets.hpp"
#include "qzMimeLib.hpp"
#include "qzNarrativeWidgetsTools.hpp"
#include "qzLog2.hpp"
#include "qzMedicationWidgets.hpp"
#include "qzNetworkTools.hpp"
#include "qzOrganizationWidgets.hpp"
#include "qzDemographicsWidgetsNotebook.hpp"
#include "qzPatSearchExternal.hpp"
#include "qzPersonContactWidgetsProvinces.hpp"
#include "qzPatSearchWidgets.hpp"
#include "qzPG2Runners.hpp"
#include "qzPreferenceCommands.hpp"
#include "qzPersonPatient.hpp"
#include "qzShellAPI.hpp"
#include "qzProviderInboxWidgetsAdmin.hpp"
#include "qzSnellen.hpp"
#include "qzStaffWidgets.hpp"
#include "qzSurgery.hpp"
#include "qzTasks.hpp"
#include "qzToolsCommands.hpp"
#include "qzTools.hpp"
#include "qzTopLevelFrame.hpp"
#include "qzXdtObjects.hpp"
#include "qzVaccWidgets.hpp"
#include "qzVaccination.hpp"

#include <wx/app.h>
#include <wx/bitmap.h>
#include <wx/dcmemory.h>
#include <wx/dcscreen.h>
#include <wx/graphics.h>
#include <wx/filedlg.h>
#include <wx/frame.h>
#include <wx/menu.h>
#include <wx/msgdlg.h>
#include <wx/progdlg.h>
#include <wx/timer.h>
#include <wx/utils.h>
#include <wx/weakref.h>

#include <cairo.h>
#include <gtk/gtk.h>

#include <fmt/format.h>

#include <any>
#include <atomic>
#include <thread>
#include <cstdlib>
#include <ctime>
#include <map>
#include <stdexcept>
#include <unistd.h>

namespace qzMainMenu {

namespace {

namespace fs = std::filesystem;

const qzLog2::cLogger _log("qz.main");

using qzGuiHelpers::from_wx;
using qzGuiHelpers::to_wx;
using qzI18N::subst;
using qzI18N::tr;
using Frame = qzTopLevelFrame::qzTopLevelFrame;

constexpr const char* k_separator = "----";

void status(const std::string& msg, bool beep = false)
{
    qzDispatcher::send(qzDispatcher::cStatusText{.msg = msg, .beep = beep});
}

std::string local_timestamp(std::chrono::system_clock::time_point when)
{
    std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    return std::string(buf, std::strftime(buf, sizeof buf, "%Y-%m-%d_%H-%M-%S", &tm));
}

fs::path home_dir()
{
    const char* h = std::getenv("HOME");
    return h && *h ? fs::path(h) : fs::temp_directory_path();
}

// The name of the first DICOM viewer on this machine, none without one.
std::optional<std::string> dicom_viewer_name()
{
    if (auto viewer = qzToolsCommands::find_dicom_viewer()) return viewer->name;
    return std::nullopt;
}

// A web page of the menus, its address taken when the entry is used.
cCommand web_page(std::string (*address)())
{
    return [address](Frame&) { qzToolsCommands::open_web_page(address()); };
}

bool widget_inspector_available() { return gtk_check_version(3, 14, 0) == nullptr; }

// ---- commands ------------------------------------------------------------------

void show_log_file()
{
    qzLog2::flush();
    const fs::path log = qzLog2::logfile_name();
    if (log.empty()) {
        _log.error("no log file to show");
        status(tr("Cannot show the log file."), true);
        return;
    }
    // The viewers are watched: when none shows the file, the user is told
    // what was tried.
    qzMimeLib::show_file_in_background(log, [](const std::string& message) {
        qzGuiBroker::call_after([message] { qzGuiHelpers::qz_show_error(message, tr("Showing the log file")); });
    });
}

void backup_log_file(Frame& frame)
{
    const fs::path log = qzLog2::logfile_name();
    if (log.empty()) {
        status(tr("There is no log file to back up."), true);
        return;
    }
    const fs::path dir = home_dir() / "quorel" / "logs";
    std::error_code ec;
    fs::create_directories(dir, ec);
    const std::string proposed =
        log.stem().string() + "_" + local_timestamp(std::chrono::system_clock::now()) + log.extension().string();
    const auto chosen = qzGuiHelpers::choose_save_file(
        &frame, {.title = tr("Save current log as..."), .directory = dir, .file_name = proposed,
                 .wildcard = subst("%s (*.log)|*.log", {tr("log files")})});
    if (!chosen) return;
    const fs::path target = *chosen;
    _log.warning("syncing log file for backup to [{}]", target.string());
    if (!qzExceptionHandlingWidgets::copy_log_file(log, target)) {
        status(subst(tr("Cannot back up the log file to [%s]."), {target.string()}), true);
        return;
    }
    status(subst(tr("Log file backed up as [%s]."), {target.string()}));
}

// Waits half a second after the menu has closed, so that the menu is not in
// the picture.
class cDelayedScreenshot : public wxTimer {
public:
    explicit cDelayedScreenshot(Frame& frame) : m_frame(&frame) { StartOnce(500); }
    void Notify() override
    {
        if (m_frame) {
            const fs::path file = screenshot_name(home_dir(), std::chrono::system_clock::now());
            if (save_screenshot(m_frame.get(), file))
                status(subst(tr("Saved screenshot to file [%s]."), {file.string()}));
            else
                status(tr("Cannot save a screenshot."), true);
        }
        // Not from within its own Notify: the timer is still in use there.
        wxTheApp->CallAfter([this] { delete this; });
    }

private:
    wxWeakRef<wxWindow> m_frame;
};

void lock_unlock_patient()
{
    qzPerson::qzCurrentPatient current;
    if (!current.connected()) {
        status(tr("No active patient."), true);
        return;
    }
    if (current.locked())
        current.force_unlock();
    else
        current.set_locked(true);
}

// The commands that act on the active patient post their own reason when
// there is none, and do nothing else.
std::function<void(Frame&)> with_patient(const std::string& refusal, std::function<void(Frame&)> command)
{
    return [refusal, command = std::move(command)](Frame& f) {
        if (!qzPerson::qzCurrentPatient().connected()) {
            status(tr(refusal));
            return;
        }
        command(f);
    };
}

std::shared_ptr<qzClinicalRecord::cClinicalRecord> active_emr()
{
    return qzPerson::qzCurrentPatient().patient()->get_emr();
}

void show_emr_summary(Frame& f)
{
    wxMessageDialog dlg(&f, to_wx(active_emr()->format_statistics()), to_wx(tr("EMR Summary")),
                        wxOK | wxSTAY_ON_TOP);
    dlg.ShowModal();
}

// ---- person and record exports ---------------------------------------------------

void export_patient_as_gdt()
{
    auto patient = qzPerson::qzCurrentPatient().patient();
    fs::path file;
    try {
        wxBusyCursor busy;
        file = qzXdtObjects::export_current_patient_gdt(*patient);
    } catch (const std::exception& e) {
        // A refused field (a name with a line break, say) writes no file.
        _log.error("GDT export failed: {}", e.what());
        status(subst(tr("Cannot export patient as GDT: %s"), {e.what()}), true);
        return;
    }
    status(subst(tr("Exported demographics to GDT file [%s]."), {file.string()}));
}

void load_external_person(Frame& f)
{
    const auto immediately = qzCfg::cCfgSQL().get2("patient_search.external_sources.immediately_search_if_single_source",
                                                   qzSurgery::qzCurrentPractice().active_workplace(), "user",
                                                   {.default_value = qzValue::cValue(0)});
    qzPatSearchExternal::get_person_from_external_sources(&f, immediately && qzCfg::is_true(*immediately), true);
}

void export_emr_journal(Frame& f)
{
    auto patient = qzPerson::qzCurrentPatient().patient();
    const auto chosen = qzGuiHelpers::choose_save_file(
        &f, {.title = tr("Save patient's EMR journal as..."),
             .directory = qzEMRBrowser::patient_export_dir(*patient),
             .file_name = qzEMRBrowser::patient_export_file_name(tr("emr-journal"), *patient),
             .wildcard = subst("%s (*.txt)|*.txt|%s (*)|*", {tr("text files"), tr("all files")})});
    if (!chosen) return;
    fs::path written;
    try {
        wxBusyCursor busy;
        written = qzEMRJournal::cEMRJournalExporter().export_to_file(*chosen, patient);
    } catch (...) {
        qzGuiHelpers::qz_show_error(tr("Error exporting patient EMR as chronological journal."),
                                    tr("EMR journal export"));
        throw;  // on to the error handler, as every unexpected failure
    }
    status(subst(tr("Successfully exported EMR as chronological journal into file [%s]."), {written.string()}));
}

void create_fake_vaccines()
{
    wxBusyCursor busy;
    const auto created = qzVaccination::regenerate_generic_vaccines();
    _log.info("re-created generic vaccines: {} new", created);
    status(subst(tr("Re-created the generic vaccines: %s new."), {std::to_string(created)}));
}

void invoke_inspector()
{
    _log.info("invoking the widget inspector");
    gtk_window_set_interactive_debugging(TRUE);
}

// ---- preference commands -------------------------------------------------------

// The update check's default list, as qzCfgWidgets reads it.
constexpr const char* k_default_update_url = "https://www.quorel.example/client/versions.conf";

void configure_autocheck(Frame& f)
{
    qzCfgWidgets::configure_boolean_option(
        &f,
        tr("Do you want Quorel to check for updates at startup ?\n\nYou will still need your system administrator "
           "to\nactually install any updates for you.\n"),
        "tarvospace.update.autocheck_at_startup",
        {.button_tooltips = {tr("Yes, check for updates at startup."), tr("No, do not check for updates at startup.")}});
}

void configure_check_scope(Frame& f)
{
    qzCfgWidgets::configure_boolean_option(
        &f,
        tr("When checking for updates do you want Quorel to\nlook for bug fix updates only or do you want to\nknow "
           "about features updates, too ?\n\nMinor updates (x.y.z.a -> x.y.z.b) contain bug fixes\nonly. They can "
           "usually be installed without much\npreparation. They never require a database upgrade.\n\nMajor "
           "updates (x.y.a -> x..y.b or y.a -> x.b) come\nwith new features. They need more preparation and\noften "
           "require a database upgrade.\n\nYou will still need your system administrator to\nactually install any "
           "updates for you.\n"),
        "tarvospace.update.consider_latest_branch",
        {.button_tooltips = {tr("Yes, check for feature updates, too."), tr("No, check for bug-fix updates only.")}});
}

void configure_encounter_check(Frame& f)
{
    qzCfgWidgets::configure_boolean_option(
        &f,
        tr("Do you want Quorel to show the encounter\ndetails editor when changing the active patient ?"),
        "encounter.show_editor_before_patient_change",
        {.button_tooltips = {tr("Yes, show the encounter editor if it seems appropriate."),
                             tr("No, never show the encounter editor even if it would seem useful.")}});
}

// The server reads the text as an interval.
std::pair<bool, qzValue::cValue> interval_check(const std::string& text)
{
    if (text.empty()) return {false, qzValue::cValue(text)};
    return {qzPG2::is_pg_interval(qzValue::cValue(text)), qzValue::cValue(text)};
}

// A setting of the encounter and episode rules, read by the clinical record.
cCommand configure_interval(std::string option, std::string default_value, std::string message)
{
    return [option = std::move(option), default_value = std::move(default_value),
            message = std::move(message)](Frame& f) {
        qzCfgWidgets::configure_string_option(&f, message, option,
                                              {.bias = "user",
                                               .default_value = qzValue::cValue(default_value),
                                               .validator = interval_check});
    };
}

void configure_birthday_reminder(Frame& f)
{
    qzCfgWidgets::configure_string_option(
        &f,
        subst(tr("When a patient is activated Quorel checks the\nproximity of the patient's birthday.\n\nIf the "
                 "birthday falls within the range of\n \"today %s <the interval you set here>\"\nQuorel will "
                 "remind you of the recent or\nimminent anniversary."),
              {"\u2213"}),
        "patient_search.dob_warn_interval",
        {.bias = "user", .default_value = qzValue::cValue(std::string("1 week")), .validator = interval_check});
}

// Whole days that the server also reads as an interval; stored as the number.
void configure_dormancy(Frame& f)
{
    qzCfgWidgets::configure_string_option(
        &f,
        tr("At any time there can only be one open (ongoing)\nepisode for each health issue.\n\nWhen you try to "
           "open (add data to) an episode on a health\nissue Quorel will check for an existing open episode on\nthat "
           "issue. If there is any it will check the age of that\nepisode. The episode is closed if it has been "
           "dormant (no\ndata added, that is) for the period of time (in days) you\nset here.\n\nIf the existing "
           "episode hasn't been dormant long enough\nQuorel will consult you what to do.\n\nEnter maximum episode "
           "dormancy in DAYS:"),
        "episode.ttl",
        {.bias = "user",
         .default_value = qzValue::cValue(std::int64_t(60)),
         .validator = [](const std::string& text) -> std::pair<bool, qzValue::cValue> {
             auto days = qzTools::input2int(text);
             if (!days.ok || !qzPG2::is_pg_interval(qzValue::cValue(text))) return {false, qzValue::cValue(text)};
             return {true, qzValue::cValue(std::int64_t(*days.value))};
         }});
}

// A version list can be read from the URL now. The fetch (up to 30 s) runs
// on a thread of its own while a progress dialog keeps the window alive
// and offers to give up.
std::pair<bool, qzValue::cValue> update_url_retrievable(wxWindow* parent, const std::string& url)
{
    if (!qzPreferenceCommands::is_web_address(url)) return {false, qzValue::cValue(url)};
    std::atomic<bool> done{false};
    bool readable = false;
    {
        std::jthread worker([&](std::stop_token stop) {
            // Any readable version list names a latest branch.
            auto state =
                qzNetworkTools::check_for_update(url, "0", "0", {.consider_latest_branch = true, .stop = stop});
            readable = state.newer.has_value();
            done = true;
        });
        wxProgressDialog progress(to_wx(tr("Configuration")), to_wx(subst(tr("Retrieving [%s] ..."), {url})), 100,
                                  parent, wxPD_APP_MODAL | wxPD_CAN_ABORT | wxPD_AUTO_HIDE);
        while (!done) {
            if (!progress.Pulse()) {
                worker.request_stop();
                break;
            }
            wxMilliSleep(50);
        }
    }
    if (!readable) _log.info("no version list retrievable from [{}]", qzNetworkTools::mask_url(url));
    return {readable, qzValue::cValue(url)};
}

void configure_update_url(Frame& f)
{
    wxWindow* parent = &f;
    qzCfgWidgets::configure_string_option(
        parent,
        subst(tr("Quorel checks for new releases by loading version\ninformation from a URL. The default URL is\n\n "
                 "%s\n\nbut you can configure any other URL locally. It\nmust be entered as a valid URL from which "
                 "the\nversion information can be retrieved now.\n\nQuorel may need online access to check for "
                 "updates."),
              {k_default_update_url}),
        "tarvospace.update.url",
        {.bias = "workplace",
         .default_value = qzValue::cValue(std::string(k_default_update_url)),
         .validator = [parent](const std::string& text) { return update_url_retrievable(parent, text); }});
}

// ---- the tables -------------------------------------------------------------------

// A preference command of qzPreferenceCommands, with the main window as parent.
cCommand pref(void (*configure)(wxWindow*))
{
    return [configure](Frame& f) { configure(&f); };
}

cMenu quorel_menu()
{
    namespace pc = qzPreferenceCommands;
    using V = std::vector<std::string>;
    const char* prefs = "Preferences ...";
    const char* ui = "User interface ...";
    const char* tools = "External tools ...";
    return {
        .label = "&Quorel",
        .part_name = "",
        .translate = false,
        .entries = {
            {.path = {"&Go to plugin ..."}, .kind = eKind::submenu},
            {.path = {"Check for updates"},
             .help = "Check for new releases of the Quorel client.",
             .command = [](Frame&) { qzCfgWidgets::check_for_updates(); }},
            {.path = {"Announce downtime"},
             .help = "Announce database maintenance downtime to all connected clients.",
             .command = [](Frame&) { announce_downtime(); }},
            {.path = {k_separator}, .kind = eKind::separator},
            {.path = {prefs, "List configuration"},
             .help = "List all configuration items stored in the database.",
             .command = [](Frame& f) { qzCfgWidgets::list_configuration(&f); }},
            {.path = {prefs, "Database ...", "Language"}, .help = "Configure the database language", .command = pref(pc::configure_database_language)},
            {.path = {prefs, "Database ...", "Welcome message"},
             .help = "Configure the database welcome message (all users).",
             .command = [](Frame& f) {
                 qzGuiHelpers::cGreetingEditorDlg dlg(&f);
                 dlg.ShowModal();
             }},
            {.path = {prefs, "Client parameters ...", "Export chunk size"},
             .help = "Configure the chunk size used when exporting BLOBs from the database.", .command = pref(pc::configure_export_chunk_size)},
            {.path = {prefs, "Client parameters ...", "Email address"},
             .help = "The email address of the user for sending bug reports, etc.", .command = pref(pc::configure_user_email)},
            {.path = V{prefs, ui, "Document handling ...", "Review dialog"},
             .help = "Configure review dialog after document display.", .command = pref(pc::configure_review_dialog)},
            {.path = V{prefs, ui, "Document handling ...", "UUID display"},
             .help = "Configure unique ID dialog on document import.", .command = pref(pc::configure_uuid_display)},
            {.path = V{prefs, ui, "Document handling ...", "Empty documents"},
             .help = "Whether to allow saving documents without parts.", .command = pref(pc::configure_partless_documents)},
            {.path = V{prefs, ui, "Update handling ...", "Auto-check"},
             .help = "Whether to auto-check for updates at startup.",
             .command = configure_autocheck},
            {.path = V{prefs, ui, "Update handling ...", "Check scope"},
             .help = "When checking for updates, consider latest branch, too ?",
             .command = configure_check_scope},
            {.path = V{prefs, ui, "Update handling ...", "URL"},
             .help = "The URL to retrieve version information from.",
             .command = configure_update_url},
            {.path = V{prefs, ui, "Person ...", "Birthday reminder"},
             .help = "Configure birthday reminder proximity interval.",
             .command = configure_birthday_reminder},
            {.path = V{prefs, ui, "Person ...", "Immediate source activation"},
             .help = "Configure immediate activation of single external person.", .command = pref(pc::configure_immediate_source_activation)},
            {.path = V{prefs, ui, "Person ...", "Initial plugin"},
             .help = "Configure which plugin to show right after person activation.", .command = pref(pc::configure_initial_plugin)},
            {.path = V{prefs, ui, "Person ...", "Default region"},
             .help = "Configure the default province/region/state for person creation.",
             .command = [](Frame& f) { qzPersonContactWidgets::configure_default_region(&f); }},
            {.path = V{prefs, ui, "Person ...", "Default country"},
             .help = "Configure the default country for person creation.",
             .command = [](Frame& f) { qzPersonContactWidgets::configure_default_country(&f); }},
            {.path = V{prefs, ui, "Progress notes handling ...", "Multiple new episodes"},
             .help = "Configure opening multiple new episodes on a patient at once.", .command = pref(pc::configure_multiple_new_episodes)},
            {.path = V{prefs, ui, "Progress notes handling ...", "Auto-open editors"},
             .help = "Configure auto-opening editors for recent problems.", .command = pref(pc::configure_auto_open_editors)},
            {.path = {prefs, tools, "MI/stroke risk calc cmd"},
             .help = "Set the command to start the CV risk calculator.", .command = pref(pc::configure_risk_calculator_command)},
            {.path = {prefs, tools, "OOo startup time"},
             .help = "Set the time to wait for OpenOffice to settle after startup.", .command = pref(pc::configure_ooo_settle_time)},
            {.path = {prefs, tools, "Measurements URL"}, .help = "URL for measurements encyclopedia.", .command = pref(pc::configure_measurements_url)},
            {.path = {prefs, tools, "Drug data source"},
             .help = "Select the drug data source.",
             .command = [](Frame& f) { qzMedicationWidgets::configure_drug_data_source(&f); }},
            {.path = {prefs, tools, "FreeDiams path"}, .help = "Set the path for the FreeDiams binary.", .command = pref(pc::configure_freediams_command)},
            {.path = {prefs, tools, "ADR URL"}, .help = "URL for reporting Adverse Drug Reactions.", .command = pref(pc::configure_adr_url)},
            {.path = {prefs, tools, "vaccADR URL"}, .help = "URL for reporting Adverse Drug Reactions to *vaccines*.", .command = pref(pc::configure_vaccine_adr_url)},
            {.path = {prefs, tools, "Vacc plans URL"}, .help = "URL for vaccination plans.", .command = pref(pc::configure_vaccination_plans_url)},
            {.path = {prefs, tools, "Visual SOAP editor"},
             .help = "Set the command for calling the visual progress note editor.",
             .command = pref([](wxWindow* parent) { qzVisualSoapWidgets::configure_visual_progress_note_editor(parent); })},
            {.path = {prefs, "EMR ...", "Medication list template"},
             .help = "Select the template for printing a medication list.",
             .command = [](Frame& f) { qzMedicationWidgets::configure_medication_list_template(&f); }},
            {.path = {prefs, "EMR ...", "Primary doctor"},
             .help = "Select the primary doctor to fall back to for patients without one.",
             .command = [](Frame& f) { qzProviderInboxWidgets::configure_fallback_primary_provider(&f); }},
            {.path = V{prefs, "EMR ...", "Encounter ...", "Edit on patient change"},
             .help = "Edit encounter details on changing of patients.",
             .command = configure_encounter_check},
            {.path = V{prefs, "EMR ...", "Encounter ...", "Minimum duration"},
             .help = "Minimum duration of an encounter.",
             .command = configure_interval(
                 "encounter.minimum_ttl", "1 hour 30 minutes",
                 tr("When a patient is activated Quorel checks the\nage of the most recent encounter.\n\nIf that "
                 "encounter is younger than this age\nthe existing encounter will be continued.\n\n(If it is really "
                 "old a new encounter is\n started, or else Quorel will ask you.)\n"))},
            {.path = V{prefs, "EMR ...", "Encounter ...", "Maximum duration"},
             .help = "Maximum duration of an encounter.",
             .command = configure_interval(
                 "encounter.maximum_ttl", "6 hours",
                 tr("When a patient is activated Quorel checks the\nage of the most recent encounter.\n\nIf that "
                 "encounter is older than this age\nQuorel will always start a new encounter.\n\n(If it is very "
                 "recent the existing encounter\n is continued, or else Quorel will ask you.)\n"))},
            {.path = V{prefs, "EMR ...", "Encounter ...", "Minimum empty age"},
             .help = "Minimum age of an empty encounter before considering for deletion.",
             .command = configure_interval(
                 "encounter.ttl_if_empty", "1 week",
                 tr("When a patient is activated Quorel checks the\nchart for encounters lacking any entries.\n\nAny such "
                 "encounters older than what you set\nhere will be removed from the medical record.\n\nTo "
                 "effectively disable removal of such encounters\nset this option to an improbable value.\n"))},
            {.path = V{prefs, "EMR ...", "Encounter ...", "Default type"}, .help = "Default type for new encounters.", .command = pref(pc::configure_default_encounter_type)},
            {.path = V{prefs, "EMR ...", "Episode ...", "Dormancy"},
             .help = "Maximum length of dormancy after which an episode will be considered closed.",
             .command = configure_dormancy},
            {.path = {"&Master data ...", "Manage lists"},
             .help = "Manage various lists of master data.",
             .command = [](Frame& f) { manage_master_data(&f, available_master_data_lists(master_data_registry())); },
             .available = [] { return !available_master_data_lists(master_data_registry()).empty(); }},
            {.path = {"&Master data ...", "Update ATC"},
             .help = "Install ATC reference data.",
             .command = [](Frame& f) { qzMedicationWidgets::update_atc_reference_data(&f); }},
            {.path = {"&Master data ...", "Update LOINC"},
             .help = "Download and install LOINC reference data.",
             .command = [](Frame&) { qzMeasurementWidgets::update_loinc_reference_data(); }},
            {.path = {"&Master data ...", "Create fake vaccines"},
             .help = "Re-create fake generic vaccines.",
             .command = [](Frame&) { create_fake_vaccines(); }},
            // A user is a registered person first, then enlisted as staff.
            {.path = {"&Users ...", "&Add user"},
             .help = "Add a new Quorel user",
             .command =
                 [](Frame& f) {
                     auto person = qzDemographicsWidgets::register_new_person(&f, true);
                     // Only the new person, never a patient that stayed active.
                     if (person && qzPerson::qzCurrentPatient().pk_identity() == person->ID())
                         qzStaffWidgets::enlist_active_patient(&f);
                 }},
            {.path = {"&Users ...", "&Edit users"},
             .help = "Edit the list of Quorel users",
             .command = [](Frame& f) { qzStaffWidgets::edit_staff_list(&f); }},
            {.path = {"&Users ...", "&Change DB owner PWD"},
             .help = "Change the password of the Quorel database owner",
             .command = [](Frame&) { qzAuthWidgets::change_qzdbowner_password(); }},
            {.path = {k_separator}, .kind = eKind::separator},
            {.path = {"E&xit\tAlt-X"},
             .help = "Close this Quorel client.",
             .command = [](Frame& f) { f.Close(); },
             .id = wxID_EXIT},
        }};
}

cMenu person_menu()
{
    return {.label = "&Person",
            .part_name = "patient",
            .translate = false,
            .entries = {
                {.path = {"&Register person"},
                 .help = "Register a new person with Quorel",
                 .command = [](Frame& f) { qzDemographicsWidgets::create_new_person(&f, true); }},
                {.path = {"&Load external"},
                 .help = "Load and possibly create person from an external source.",
                 .command = [](Frame& f) { load_external_person(f); }},
                {.path = {"Add &tag"},
                 .help = "Add a text/image tag to this person.",
                 .command = with_patient("Cannot add tag to person. No active patient.",
                                         [](Frame& f) { qzDemographicsWidgets::add_tag_to_active_patient(&f); })},
                {.path = {"Deactivate record"},
                 .help = "Deactivate (exclude from search) person record in database.",
                 .command = with_patient("Cannot delete patient. No patient active.",
                                         [](Frame&) {
                                             qzDemographicsWidgets::disable_identity(
                                                 *qzPerson::qzCurrentPatient().patient());
                                         })},
                {.path = {"&Merge persons"},
                 .help = "Merge two persons into one.",
                 .command = [](Frame& f) { qzPatSearchWidgets::merge_patients(&f); }},
                {.path = {k_separator}, .kind = eKind::separator},
                {.path = {"Enlist as user"},
                 .help = "Enlist current person as Quorel user",
                 .command = [](Frame& f) { qzStaffWidgets::enlist_active_patient(&f); }},
                {.path = {"Export to GDT"},
                 .help = "Export demographics of currently active person into GDT file.",
                 .command = with_patient("Cannot export patient as GDT. No active patient.",
                                         [](Frame&) { export_patient_as_gdt(); })},
                {.path = {k_separator}, .kind = eKind::separator},
            }};
}

cMenu emr_menu()
{
    const char* add = "&Add / Edit ...";
    const char* exp = "Export as ...";
    return {
        .label = "&EMR",
        .part_name = "emr",
        .entries = {
            {.path = {"Show as ..."}, .kind = eKind::submenu, .part_name = "emr_show"},
            {.path = {"Show as ...", "Summary"},
             .help = "Show a high-level summary of the EMR.",
             .command = with_patient("Cannot show EMR summary. No active patient.", show_emr_summary)},
            {.path = {"Search this EMR"},
             .help = "Search for data in the EMR of the active patient",
             .command = [](Frame& f) { qzNarrativeWidgets::search_narrative_in_emr(&f); }},
            {.path = {"Search all EMRs"},
             .help = "Search for data across the EMRs of all patients",
             .command = [](Frame& f) { qzNarrativeWidgets::search_narrative_across_emrs(&f); }},
            {.path = {add, "&Past history (health issue / PMH)"},
             .help = "Add a past/previous medical history item (health issue) to the EMR of the active patient",
             .command = with_patient("Cannot add health issue. No active patient.",
                                     [](Frame& f) { qzEMRStructWidgets::edit_health_issue(&f); })},
            {.path = {add, "&Medication"},
             .help = "Add medication / substance use entry.",
             .command = with_patient("Cannot add medication. No active patient.",
                                     [](Frame& f) { qzMedicationWidgets::edit_intake_of_substance(&f); })},
            {.path = {add, "&Allergies"},
             .help = "Manage documentation of allergies for the current patient.",
             .command = with_patient("Cannot add allergy. No active patient.",
                                     [](Frame& f) {
                                         qzAllergyWidgets::manage_allergies(&f,
                                                                            tr("Cannot add allergy. No active patient."));
                                     })},
            {.path = {add, "&Occupation"},
             .help = "Edit occupation details for the current patient.",
             .command = with_patient("Cannot edit occupation. No active patient.",
                                     [](Frame&) { qzDemographicsWidgets::edit_occupation(); })},
            {.path = {add, "&Hospitalizations"},
             .help = "Manage hospital stays.",
             .command = with_patient("Cannot manage hospital stays. No active patient.",
                                     [](Frame& f) { qzEMRStructWidgets::manage_hospital_stays(&f); })},
            {.path = {add, "&Procedures"},
             .help = "Manage procedures performed on the patient.",
             .command = with_patient("Cannot manage performed procedures. No active patient.",
                                     [](Frame& f) { qzEMRStructWidgets::manage_performed_procedures(&f); })},
            {.path = {add, "&Measurement(s)"},
             .help = "Add (a) measurement result(s) for the current patient.",
             .command = with_patient("Cannot add measurement. No active patient.",
                                     [](Frame& f) { qzMeasurementWidgets::edit_measurement(&f, std::nullopt, false); })},
            {.path = {add, "&Vaccination(s)"},
             .help = "Add (a) vaccination(s) for the current patient.",
             .command = with_patient("Cannot add vaccinations. No active patient.",
                                     [](Frame& f) { qzVaccWidgets::manage_vaccinations(&f); })},
            {.path = {"Start new encounter"},
             .help = "Start a new encounter for the active patient right now.",
             .command = with_patient("Cannot start new encounter. No active patient.",
                                     [](Frame&) { qzEMRStructWidgets::start_new_encounter(*active_emr()); })},
            {.path = {"&Encounters list"},
             .help = "List all encounters including empty ones.",
             .command = with_patient("Cannot list encounters. No active patient.",
                                     [](Frame& f) { qzEMRStructWidgets::select_encounters({.parent = &f}); })},
            {.path = {k_separator}, .kind = eKind::separator},
            {.path = {exp, "Text document"},
             .help = "Export the EMR of the active patient into a text file",
             .command = [](Frame& f) { qzEMRBrowser::export_emr_to_ascii(&f); }},
            {.path = {exp, "Journal"},
             .help = "Export the EMR of the active patient as a chronological journal into a text file",
             .command = with_patient("Cannot export EMR journal. No active patient.", export_emr_journal)},
            {.path = {exp, "MEDISTAR import format"},
             .help = "Quorel -> MEDISTAR. Export progress notes of active patient's active encounter into a text file.",
             .command = [](Frame& f) { qzNarrativeWidgets::export_narrative_for_medistar_import(&f, "soap"); }},
            {.path = {k_separator}, .kind = eKind::separator},
        }};
}

cMenu correspondence_menu()
{
    return {.label = "&Correspondence",
            .entries = {{.path = {"&Write letter"},
                         .help = "Write a letter for the current patient.",
                         .command = [](Frame& f) {
                             if (!qzPerson::qzCurrentPatient().connected()) {
                                 status(tr("Cannot write letter. No active patient."), true);
                                 return;
                             }
                             qzFormWidgets::print_doc_from_template(&f, {.keep_a_copy = true});
                         }}}};
}

constexpr const char* k_arriba_address = "https://www.arriba-hausarzt.de";
constexpr const char* k_compendium_domain = "www.compendium.ch";

cMenu tools_menu()
{
    return {.label = "&Tools",
            .part_name = "tools",
            .entries = {
                // Its help text names the viewer found when the menu is built.
                {.path = {"DICOM viewer"},
                 .help = "Start DICOM viewer (%s) for CD-ROM (X-Ray, CT, MR, etc). On Windows just insert CD.",
                 .command = [](Frame&) { qzToolsCommands::start_dicom_viewer(); },
                 .available = [] { return dicom_viewer_name().has_value(); }},
                {.path = {"Snellen chart"},
                 .help = "Display fullscreen snellen chart.",
                 .command = [](Frame& f) { qzSnellen::show_snellen_chart(&f); }},
                {.path = {"MI/stroke risk"},
                 .help = "Acute coronary syndrome/stroke risk assessment.",
                 .command = [](Frame&) { qzToolsCommands::assess_cardiovascular_risk(); }},
                {.path = {"arriba"},
                 .help = "arriba: cardiovascular risk assessment (%s).",
                 .command = [](Frame&) { qzToolsCommands::run_arriba(); }},
                {.path = {k_separator}, .kind = eKind::separator},
            }};
}

cMenu knowledge_menu()
{
    return {.label = "&Knowledge",
            .part_name = "knowledge",
            .entries = {
                {.path = {"&Drug Resources", "&Database"},
                 .help = "Jump to the drug database configured as the default.",
                 .command = [](Frame&) { qzMedicationWidgets::jump_to_drug_database(); }},
                {.path = {"&Drug Resources", k_compendium_domain},
                 .help = "Show the Swiss online drug compendium (online, Switzerland).",
                 .command = web_page(qzToolsCommands::compendium_address),
                 .translate = false},
                {.path = {"Medical links (www)"},
                 .help = "Show a page of links to useful medical content.",
                 .command = web_page(qzToolsCommands::medical_links_address)},
            }};
}

cMenu office_menu()
{
    return {.label = "&Office",
            .part_name = "office",
            .entries = {
                {.path = {"Audit trail"},
                 .help = "Display database audit trail.",
                 .command = [](Frame& f) { qzProviderInboxWidgets::show_audit_trail(&f); }},
                {.path = {k_separator}, .kind = eKind::separator},
            }};
}

cMenu help_menu()
{
    const char* dbg = "Debugging ...";
    return {
        .label = "&Help",
        .part_name = "help",
        .entries = {
            {.path = {"Quorel wiki"},
             .help = "Go to the Quorel wiki on the web.",
             .command = web_page(qzToolsCommands::wiki_address)},
            {.path = {"User manual (www)"},
             .help = "Go to the User Manual on the web.",
             .command = web_page(qzToolsCommands::manual_address)},
            {.path = {"Menu reference (www)"},
             .help = "View the reference for menu items on the web.",
             .command = web_page(qzToolsCommands::menu_reference_address)},
            {.path = {dbg, "Screenshot"},
             .help = "Save a screenshot of this Quorel client.",
             .command = [](Frame& f) { new cDelayedScreenshot(f); }},
            {.path = {dbg, "Show log file"},
             .help = "Show the log file in text viewer.",
             .command = [](Frame&) { show_log_file(); }},
            {.path = {dbg, "Backup log file"},
             .help = "Backup the content of the log to another file.",
             .command = [](Frame& f) { backup_log_file(f); }},
            {.path = {dbg, "Email log file"},
             .help = "Send the log file to the authors for help.",
             .command = [](Frame& f) { qzExceptionHandlingWidgets::mail_log(&f); }},
            {.path = {dbg, "Bug tracker"},
             .help = "Go to the Quorel bug tracker on the web.",
             .command = web_page(qzToolsCommands::bug_tracker_address)},
            {.path = {dbg, "Unlock mouse"},
             .help = "Unlock mouse pointer in case it got stuck in hourglass mode.",
             .command = [](Frame&) {
                 if (wxIsBusy()) wxEndBusyCursor();
             }},
            {.path = {dbg, "pgAdmin III"},
             .help = "pgAdmin III: Browse Quorel database(s) in PostgreSQL server.",
             .command = [](Frame&) { qzToolsCommands::start_pgadmin(); }},
            {.path = {dbg, "Lock/unlock patient"},
             .help = "Lock/unlock patient - USE ONLY IF YOU KNOW WHAT YOU ARE DOING !",
             .command = [](Frame&) { lock_unlock_patient(); },
             .debug_only = true},
            {.path = {dbg, "Test error handling"},
             .help = "Throw an exception to test error handling.",
             .command = [](Frame&) {
                 throw std::runtime_error("this error was raised on purpose to test exception handling");
             },
             .debug_only = true},
            {.path = {dbg, "Invoke inspector"},
             .help = "Invoke the widget hierarchy inspector (needs GTK+ 3.14 or later).",
             .command = [](Frame&) { invoke_inspector(); },
             .debug_only = true,
             .available = widget_inspector_available},
            {.path = {k_separator}, .kind = eKind::separator},
            {.path = {"About Quorel"}, .command = [](Frame& f) { qzAbout::show_about(&f); }, .id = wxID_ABOUT},
            {.path = {"Quorel contributors"},
             .help = "show Quorel contributors",
             .command = [](Frame& f) { qzAbout::show_contributors(&f); }},
            {.path = {"About database"},
             .help = "Show information about the current database.",
             .command = [](Frame&) { qzAbout::show_database_info(); }},
            {.path = {k_separator}, .kind = eKind::separator},
        }};
}

// The help texts that name what this machine has.
std::string entry_help(const cMenu& menu, const cEntry& e)
{
    if (e.help.empty()) return {};
    std::string help = tr(e.help);
    if (menu.label == "&Tools" && e.path.back() == "DICOM viewer") {
        auto viewer = dicom_viewer_name();
        if (!viewer) _log.info("no DICOM viewer installed");
        return subst(help, {viewer.value_or(tr("no viewer installed"))});
    }
    if (menu.label == "&Tools" && e.path.back() == "arriba") return subst(help, {k_arriba_address});
    return help;
}

// A menu plugins may add to, under its name in the window's parts.
void publish(const std::string& name, wxMenu* menu, Frame& frame)
{
    frame.parts().menus[name] = menu;
}

}  // namespace

std::vector<cMenu> menu_tables()
{
    return {quorel_menu(), person_menu(), emr_menu(), correspondence_menu(), tools_menu(), knowledge_menu(),
            office_menu(), help_menu()};
}

void build_menu_bar(Frame& frame)
{
    const bool debug = qzCfg2::qzCfgData().get_flag("internal", "debug");
    auto* bar = new wxMenuBar;
    for (const auto& table : menu_tables()) {
        auto* menu = new wxMenu;
        // Submenus by their path of untranslated labels.
        std::map<std::vector<std::string>, wxMenu*> submenus;
        auto parent_of = [&](const cEntry& e) {
            wxMenu* parent = menu;
            std::vector<std::string> path;
            for (std::size_t i = 0; i + 1 < e.path.size(); ++i) {
                path.push_back(e.path[i]);
                auto& sub = submenus[path];
                if (sub == nullptr) {
                    sub = new wxMenu;
                    parent->AppendSubMenu(sub, to_wx(tr(e.path[i])));
                }
                parent = sub;
            }
            return parent;
        };
        for (const auto& e : table.entries) {
            if (e.debug_only && !debug) continue;
            wxMenu* parent = parent_of(e);
            const std::string& own = e.path.back();
            if (e.kind == eKind::separator) {
                parent->AppendSeparator();
                continue;
            }
            if (e.kind == eKind::submenu) {
                auto* sub = new wxMenu;
                auto path = e.path;
                submenus[path] = sub;
                parent->AppendSubMenu(sub, to_wx(e.translate ? tr(own) : own), to_wx(entry_help(table, e)));
                if (!e.part_name.empty()) publish(e.part_name, sub, frame);
                if (own == "&Go to plugin ...") frame.menu_plugins = sub;
                continue;
            }
            const int id = e.id >= 0 ? e.id : wxWindow::NewControlId();
            parent->Append(id, to_wx(e.translate ? tr(own) : own), to_wx(entry_help(table, e)));
            const bool enabled = e.command && (!e.available || e.available());
            if (!enabled) {
                parent->Enable(id, false);
                continue;
            }
            frame.Bind(wxEVT_MENU, [command = e.command, &frame](wxCommandEvent&) { command(frame); }, id);
        }
        bar->Append(menu, to_wx(table.translate ? tr(table.label) : table.label));
        if (!table.part_name.empty()) publish(table.part_name, menu, frame);
    }
    frame.SetMenuBar(bar);
    frame.mainmenu = bar;
    frame.parts().menu_bar = bar;
    frame.parts().plugins_menu = frame.menu_plugins;
}

// ---- master data ----------------------------------------------------------------

const std::vector<cMasterDataList>& master_data_registry()
{
    // A manager that a later build provides goes into its line here.
    static const std::vector<cMasterDataList> lists = {
        {"adr", "Addresses (likely slow)", [](wxWindow* parent) { qzPersonContactWidgets::manage_addresses(parent); }},
        {"drugs", "Branded drugs (as marketed)", [](wxWindow* parent) { qzMedicationWidgets::manage_branded_drugs(parent); }},
        {"codes", "Codes and their respective terms",
         [](wxWindow* parent) { qzCodingWidgets::browse_coded_terms(parent); }},
        {"substances_in_brands", "Components of branded drugs (substances in brands)",
         [](wxWindow* parent) { qzMedicationWidgets::manage_drug_components(parent); }},
        {"substances", "Consumable substances",
         [](wxWindow* parent) { qzMedicationWidgets::manage_consumable_substances(parent); }},
        {"labs", "Diagnostic organizations (path labs, ...)", [](wxWindow* parent) { qzMeasurementWidgets::manage_measurement_orgs(parent); }},
        {"form_templates", "Document templates (forms, letters, plots, ...)",
         [](wxWindow* parent) { qzFormWidgets::manage_form_templates(parent); }},
        {"doc_types", "Document types", [](wxWindow* parent) { qzDocumentWidgets::manage_document_types(parent); }},
        {"enc_types", "Encounter types", [](wxWindow* parent) { qzEMRStructWidgets::manage_encounter_types(parent); }},
        {"text_expansions", "Keyword based text expansion macros",
         [](wxWindow* parent) { qzProviderInboxWidgets::configure_keyword_text_expansion(parent); }},
        {"meta_test_types", "Meta test/measurement types", [](wxWindow* parent) { qzMeasurementWidgets::manage_meta_test_types(parent); }},
        {"patient_tags", "Patient tags", [](wxWindow* parent) { qzDemographicsWidgets::manage_tag_images(parent); }},
        {"provinces", "Provinces (counties, territories, states, regions, ...)",
         [](wxWindow* parent) { qzPersonContactWidgets::manage_provinces(parent); }},
        {"db_translations", "String translations in the database",
         [](wxWindow* parent) { qzI18nWidgets::manage_translations(parent); }},
        {"test_types", "Test/measurement types", [](wxWindow* parent) { qzMeasurementWidgets::manage_measurement_types(parent); }},
        {"org_units", "Units of organizations (branches, sites, departments, parts, ...",
         [](wxWindow* parent) { qzOrganizationWidgets::manage_org_units(parent); }},
        {"vacc_indications", "Vaccination targets (conditions known to be preventable by vaccination)", [](wxWindow* parent) { qzVaccWidgets::manage_vaccination_indications(parent); }},
        {"vaccines", "Vaccines", [](wxWindow* parent) { qzVaccWidgets::manage_vaccines(parent); }},
        {"workplaces", "Workplace profiles (which plugins to load)",
         [](wxWindow* parent) { qzProviderInboxWidgets::configure_workplace_plugins(parent); }},
    };
    return lists;
}

std::vector<cMasterDataList> available_master_data_lists(const std::vector<cMasterDataList>& registry)
{
    std::vector<cMasterDataList> out;
    for (const auto& l : registry)
        if (l.manage) out.push_back(l);
    return out;
}

void manage_master_data(wxWindow* parent, const std::vector<cMasterDataList>& lists)
{
    std::vector<qzListWidgets::cRow> rows;
    std::vector<std::string> keys;
    for (const auto& l : lists) {
        rows.emplace_back(tr(l.label));
        keys.push_back(l.key);
    }
    qzListWidgets::get_choices_from_list<std::string>({
        .parent = parent,
        .caption = tr("Master data management"),
        .choices = rows,
        .columns = std::vector<std::string>{tr("Select the list you want to manage:")},
        .data = keys,
        .edit_callback =
            [parent, lists](const std::string* key) {
                if (key == nullptr) return false;
                for (const auto& l : lists)
                    if (l.key == *key && l.manage) {
                        l.manage(parent);
                        return false;
                    }
                _log.warning("no manager for master data list [{}]", *key);
                return false;
            },
        .single_selection = true,
        .ignore_OK_button = true,
    });
}

// ---- commands -------------------------------------------------------------------

void announce_downtime()
{
    auto yes = qzGuiHelpers::qz_show_question(
        tr("This will send a notification about database downtime\nto all Quorel clients connected to your "
           "database.\n\nDo you want to send the notification ?\n"),
        tr("Announcing database maintenance downtime"));
    if (!yes.value_or(false)) return;
    _log.info("announcing database maintenance downtime");
    qzTasks::submit([] { qzBackendListener::qzBackendListener().send_maintenance_warning(); }, [] {},
                    [](std::exception_ptr e) {
                        _log.error("cannot announce the downtime: {}", qzLog2::describe_exception(e));
                        status(tr("Cannot send the downtime notification."), true);
                    });
}

fs::path screenshot_name(const fs::path& home, std::chrono::system_clock::time_point when)
{
    return home / "quorel" / "export" / ("quorel-screenshot-" + local_timestamp(when) + ".png");
}

bool save_screenshot(wxWindow* window, const fs::path& file)
{
    if (window == nullptr) return false;
    wxRect rect = window->GetScreenRect();
#ifdef __WXGTK__
    // Widened by the window manager's decorations.
    const wxPoint client = window->ClientToScreen(wxPoint(0, 0));
    const int border = client.x - rect.x;
    int title = client.y - rect.y;
    if (auto* frame = dynamic_cast<wxFrame*>(window); frame && frame->GetMenuBar()) title /= 2;
    rect.width += 2 * border;
    rect.height += title + border;
#endif
    if (rect.width <= 0 || rect.height <= 0) return false;
    wxBitmap bitmap(rect.width, rect.height);
    {
        wxScreenDC screen;
#ifdef __WXGTK3__
        // The screen's surface keeps the pixels of its first read: without
        // this every later screenshot of the process shows the first one.
        if (auto* gc = screen.GetGraphicsContext())
            if (auto* cr = static_cast<cairo_t*>(gc->GetNativeContext())) cairo_surface_mark_dirty(cairo_get_target(cr));
#endif
        wxMemoryDC mem(bitmap);
        if (!mem.Blit(0, 0, rect.width, rect.height, &screen, rect.x, rect.y)) {
            _log.error("cannot copy the screen area of the window");
            return false;
        }
    }
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    if (!bitmap.SaveFile(to_wx(file.string()), wxBITMAP_TYPE_PNG)) {
        _log.error("cannot save screenshot to [{}]", file.string());
        return false;
    }
    _log.info("screenshot saved to [{}]", file.string());
    return true;
}

}  // namespace qzMainMenu
