/*
 * Builds the menu bar of the client's main window from tables and holds the actions behind many of
 * its entries. menu_tables() gives one table per top-level menu; build_menu_bar() walks them,
 * turns label paths into nested submenus and mixes in the commands that pages register under place
 * names. Labels stay untranslated in the tables because they also serve as keys for finding
 * submenus, and are translated when the items are created. Menus with a part name are left in the
 * frame's parts, where plugins can add to them. Handlers are bound to the frame itself and keep a
 * reference to it.
 */
#include "qzMainMenu.hpp"

#include "qzAbout.hpp"
#include "qzAuthWidgets.hpp"
#include "qzBackendListener.hpp"
#include "qzCfg.hpp"
#include "qzCfg2.hpp"
#include "qzCfgWidgets.hpp"
#include "qzDispatcher.hpp"
#include "qzExceptionHandlingWidgets.hpp"
#include "qzDispatcherEvents.hpp"
#include "qzGuiBroker.hpp"
#include "qzGuiHelpers.hpp"
#include "qzI18N.hpp"
#include "qzListWidgets.hpp"
#include "qzMenuCommands.hpp"
#include "qzMimeLib.hpp"
#include "qzLog2.hpp"
#include "qzNetworkTools.hpp"
#include "qzPG2Runners.hpp"
#include "qzPreferenceCommands.hpp"
#include "qzPersonPatient.hpp"
#include "qzShellAPI.hpp"
#include "qzSurgery.hpp"
#include "qzTasks.hpp"
#include "qzToolsCommands.hpp"
#include "qzTools.hpp"
#include "qzTopLevelFrame.hpp"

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

#include <algorithm>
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

// The last path label of separator entries. It is not displayed, but the builder takes path.back()
// of each entry other than a pages entry, so a separator needs a label too; labels before it would
// place the separator in a submenu.
constexpr const char* k_separator = "----";

// Gives local time such as "2024-03-05_14-07-09", without colons or spaces, so that it fits into
// file names. The resolution is one second: two calls within the same second give the same text.
std::string local_timestamp(std::chrono::system_clock::time_point when)
{
    // strftime needs broken-down time, so the clock's time point goes through time_t, which drops
    // the fraction of a second.
    std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm tm{};
    // localtime_r fills the caller's own tm instead of the static buffer shared by localtime, so
    // another thread converting a time cannot change it underneath.
    localtime_r(&t, &tm);
    char buf[32];
    // strftime returns the number of characters written, which becomes the length of the string.
    // The 19 characters of this format fit well into the 32 bytes.
    return std::string(buf, std::strftime(buf, sizeof buf, "%Y-%m-%d_%H-%M-%S", &tm));
}

fs::path home_dir()
{
    const char* h = std::getenv("HOME");
    // HOME may be unset or set to nothing; both cases fall back to the temporary directory, so
    // callers get a usable base for their paths.
    return h && *h ? fs::path(h) : fs::temp_directory_path();
}

// The name of the first DICOM viewer on this machine, none without one.
std::optional<std::string> dicom_viewer_name()
{
    // Looks the viewer up anew on each call; nothing is cached here. The tools menu asks once for
    // the help text and once to decide whether the entry is enabled.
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
    // Flushed before the viewer starts, so that it finds the latest log lines in the file.
    qzLog2::flush();
    const fs::path log = qzLog2::logfile_name();
    if (log.empty()) {
        _log.error("no log file to show");
        qzDispatcher::send_statustext(tr("Cannot show the log file."), true);
        return;
    }
    // The viewers are watched: when none shows the file, the user is told
    // what was tried.
    qzMimeLib::show_file_in_background(log, [](const std::string& message) {
        // The report arrives from the background watch, while a dialog has to be opened by the GUI
        // thread, so it is passed on through call_after. The message is copied into the closure
        // because the reference need not outlive this callback.
        qzGuiBroker::call_after([message] { qzGuiHelpers::qz_show_error(message, tr("Showing the log file")); });
    });
}

// Copies the current log to a place the user picks, proposing a time-stamped name. Without a log
// file, or when the copy fails, the status line says so; cancelling the dialog ends it silently.
void backup_log_file(Frame& frame)
{
    const fs::path log = qzLog2::logfile_name();
    if (log.empty()) {
        qzDispatcher::send_statustext(tr("There is no log file to back up."), true);
        return;
    }
    // This folder is merely where the dialog starts. The error_code overload keeps a failure to
    // create it from throwing, and the user can still pick another place.
    const fs::path dir = home_dir() / "quorel" / "logs";
    std::error_code ec;
    fs::create_directories(dir, ec);
    // The time goes between stem and extension: "client.log" becomes
    // "client_2024-03-05_14-07-09.log", which keeps the *.log filter matching and earlier backups
    // apart.
    const std::string proposed =
        log.stem().string() + "_" + local_timestamp(std::chrono::system_clock::now()) + log.extension().string();
    const auto chosen = qzGuiHelpers::choose_save_file(
        &frame, {.title = tr("Save current log as..."), .directory = dir, .file_name = proposed,
                 .wildcard = subst("%s (*.log)|*.log", {tr("log files")})});
    if (!chosen) return;
    const fs::path target = *chosen;
    _log.warning("syncing log file for backup to [{}]", target.string());
    if (!qzExceptionHandlingWidgets::copy_log_file(log, target)) {
        qzDispatcher::send_statustext(subst(tr("Cannot back up the log file to [%s]."), {target.string()}), true);
        return;
    }
    qzDispatcher::send_statustext(subst(tr("Log file backed up as [%s]."), {target.string()}));
}

// Waits half a second after the menu has closed, so that the menu is not in
// the picture.
class cDelayedScreenshot : public wxTimer {
public:
    // Starts itself, so creating the object is all a caller does. It has to be created with new,
    // since it deletes itself after firing, and it fires once, so that deletion happens once.
    explicit cDelayedScreenshot(Frame& frame) : m_frame(&frame) { StartOnce(500); }
    // The deletion is queued on both paths, so the object is freed even when the window has gone
    // and no picture was taken.
    void Notify() override
    {
        // The window may have been closed during the half second; the reference is null then and
        // no picture is attempted.
        if (m_frame) {
            const fs::path file = screenshot_name(home_dir(), std::chrono::system_clock::now());
            if (save_screenshot(m_frame.get(), file))
                qzDispatcher::send_statustext(subst(tr("Saved screenshot to file [%s]."), {file.string()}));
            else
                qzDispatcher::send_statustext(tr("Cannot save a screenshot."), true);
        }
        // Not from within its own Notify: the timer is still in use there.
        wxTheApp->CallAfter([this] { delete this; });
    }

private:
    // A weak reference is reset by wxWidgets when the window is destroyed. A plain pointer would
    // dangle if the client were closed before the timer fires.
    wxWeakRef<wxWindow> m_frame;
};

// Toggles the lock of the active patient: locked becomes unlocked, unlocked becomes locked.
// Without an active patient it only reports that. The menu offers it in debug mode alone.
void lock_unlock_patient()
{
    // The object is created on the spot and gives access to the patient that is active now, so
    // nothing has to be passed in from the menu.
    qzPerson::qzCurrentPatient current;
    if (!current.connected()) {
        qzDispatcher::send_statustext(tr("No active patient."), true);
        return;
    }
    if (current.locked())
        current.force_unlock();
    else
        current.set_locked(true);
}

// Switches on GTK's interactive debugger for the running client. The menu entry is greyed out
// unless widget_inspector_available() holds.
void invoke_inspector()
{
    _log.info("invoking the widget inspector");
    gtk_window_set_interactive_debugging(TRUE);
}

// ---- preference commands -------------------------------------------------------

// The update check's default list, as qzCfgWidgets reads it.
constexpr const char* k_default_update_url = "https://www.quorel.example/client/versions.conf";

// Asks a yes/no question whose answer belongs to the option key given below it. The two tooltips
// go in the order yes, no.
void configure_autocheck(Frame& f)
{
    qzCfgWidgets::configure_boolean_option(
        &f,
        tr("Do you want Quorel to check for updates at startup ?\n\nYou will still need your system administrator "
           "to\nactually install any updates for you.\n"),
        "tarvospace.update.autocheck_at_startup",
        {.button_tooltips = {tr("Yes, check for updates at startup."), tr("No, do not check for updates at startup.")}});
}

// Yes means feature updates count as well, no means bug fixes only. update_url_retrievable() does
// not depend on this answer: it asks for the latest branch on its own account.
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

// Same pattern as the other yes/no options: question text, option key, then the tooltips for yes
// and no in that order.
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
    // The first member of the pair tells whether the text is acceptable, the second carries the
    // value. Empty input is refused here without asking the server.
    if (text.empty()) return {false, qzValue::cValue(text)};
    // The value handed back is the text as typed, not a normalized form: an accepted "1 hour 30
    // minutes" comes back as exactly that.
    return {qzPG2::is_pg_interval(qzValue::cValue(text)), qzValue::cValue(text)};
}

// A setting of the encounter and episode rules, read by the clinical record.
cCommand configure_interval(std::string option, std::string default_value, std::string message)
{
    // The closure owns its three strings. They come in as temporaries while the menu table is
    // built, whereas the command runs whenever the user picks the entry, long after those are
    // gone.
    return [option = std::move(option), default_value = std::move(default_value),
            message = std::move(message)](Frame& f) {
        // The message was already translated by the caller when the table was built, so it is
        // shown as it stands. The default goes in as text, like the values interval_check()
        // returns.
        qzCfgWidgets::configure_string_option(&f, message, option,
                                              {.bias = "user",
                                               .default_value = qzValue::cValue(default_value),
                                               .validator = interval_check});
    };
}

// Lets the user set how near a birthday has to be for a reminder. The sign in front of the
// interval is filled in by subst, which keeps it out of the text to be translated; the default "1
// week" reads as one week to either side of today.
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
    // Differs from the other interval options in its value type: the default and any accepted
    // input are integers, so whoever reads the option gets a number of days and not an interval
    // text.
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
             // Two tests in this order: the text has to parse as a whole number first, and only
             // then is the server asked, because || stops at the first failure. A refusal returns
             // the typed text unchanged.
             auto days = qzTools::input2int(text);
             if (!days.ok || !qzPG2::is_pg_interval(qzValue::cValue(text))) return {false, qzValue::cValue(text)};
             // days.value may be dereferenced because days.ok was checked in the line before.
             // Input "60" thus comes back as the integer 60, the same form as the default.
             return {true, qzValue::cValue(std::int64_t(*days.value))};
         }});
}

// A version list can be read from the URL now. The fetch (up to 30 s) runs
// on a thread of its own while a progress dialog keeps the window alive
// and offers to give up.
std::pair<bool, qzValue::cValue> update_url_retrievable(wxWindow* parent, const std::string& url)
{
    // A text that is not a web address is refused at once, before a thread or a dialog is started.
    if (!qzPreferenceCommands::is_web_address(url)) return {false, qzValue::cValue(url)};
    // The signal from the worker to the waiting loop. It is atomic because one thread writes it
    // while the other polls it.
    std::atomic<bool> done{false};
    // A plain bool is enough here: the worker writes it, and this thread reads it only after the
    // inner block has ended and the worker was joined.
    bool readable = false;
    {
        // The block around the worker matters. A jthread requests a stop and joins in its
        // destructor, so the worker has finished before readable is read, and the locals it
        // captured by reference outlive it. The dialog is declared after the worker and therefore
        // destroyed before that join.
        std::jthread worker([&](std::stop_token stop) {
            // Any readable version list names a latest branch.
            auto state =
                qzNetworkTools::check_for_update(url, "0", "0", {.consider_latest_branch = true, .stop = stop});
            // Set before done, so that the result is complete when the loop sees the flag.
            readable = state.newer.has_value();
            done = true;
        });
        // The length of the download is not known, so the bar is pulsed and the maximum of 100
        // carries no meaning. The dialog is application-modal, which keeps the user from starting
        // something else in the main window meanwhile.
        wxProgressDialog progress(to_wx(tr("Configuration")), to_wx(subst(tr("Retrieving [%s] ..."), {url})), 100,
                                  parent, wxPD_APP_MODAL | wxPD_CAN_ABORT | wxPD_AUTO_HIDE);
        while (!done) {
            // Pulse also lets the dialog process events, and returns false once the user has
            // pressed cancel. The worker is then asked to stop; leaving the block still waits
            // until the fetch has reacted.
            if (!progress.Pulse()) {
                worker.request_stop();
                break;
            }
            // Keeps the loop from using up a processor: at 50 ms a round the dialog is refreshed
            // at most about 20 times a second.
            wxMilliSleep(50);
        }
    }
    // Reached after cancelling too. The URL then counts as unreadable, unless the list had come in
    // before the fetch noticed the request to stop. The address is logged through mask_url and not
    // as typed.
    if (!readable) _log.info("no version list retrievable from [{}]", qzNetworkTools::mask_url(url));
    return {readable, qzValue::cValue(url)};
}

// The default address appears both in the message and as the default value, taken from one
// constant so that the two agree. Unlike the other string options here, this one has the bias
// "workplace" and not "user".
void configure_update_url(Frame& f)
{
    // The window serves twice: as parent of the option dialog and, captured by the validator, as
    // parent of the progress dialog shown during the trial fetch.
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
    // Adapts a function taking a plain window to the signature of menu commands. Only the function
    // pointer is captured, so the result can be copied freely.
    return [configure](Frame& f) { configure(&f); };
}

// The first table, and the order of its entries is their order on screen. tr_noop marks a label
// for translation but leaves it as it is; build_menu_bar() translates later. An entry's path names
// the submenus from the outside in, and its last label is the item itself. The empty part name
// means that the menu as a whole is not published for plugins.
cMenu quorel_menu()
{
    namespace pc = qzPreferenceCommands;
    using V = std::vector<std::string>;
    // These labels recur in many paths. The builder puts entries into the same submenu when their
    // untranslated labels are equal, so a spelling that differed in one entry would open a second
    // submenu beside the first.
    const std::string prefs = qzI18N::tr_noop("Preferences ...");
    const std::string ui = qzI18N::tr_noop("User interface ...");
    const std::string tools = qzI18N::tr_noop("External tools ...");
    return {
        .label = "&Quorel",
        .part_name = "",
        .translate = false,
        .entries = {
            {.path = {qzI18N::tr_noop("&Go to plugin ...")}, .kind = eKind::submenu},
            {.path = {qzI18N::tr_noop("Check for updates")},
             .help = qzI18N::tr_noop("Check for new releases of the Quorel client."),
             .command = [](Frame&) { qzCfgWidgets::check_for_updates(); }},
            {.path = {qzI18N::tr_noop("Announce downtime")},
             .help = qzI18N::tr_noop("Announce database maintenance downtime to all connected clients."),
             .command = [](Frame&) { announce_downtime(); }},
            {.path = {k_separator}, .kind = eKind::separator},
            {.path = {prefs, qzI18N::tr_noop("List configuration")},
             .help = qzI18N::tr_noop("List all configuration items stored in the database."),
             .command = [](Frame& f) { qzCfgWidgets::list_configuration(&f); }},
            {.path = {prefs, qzI18N::tr_noop("Database ..."), qzI18N::tr_noop("Language")}, .help = qzI18N::tr_noop("Configure the database language"), .command = pref(pc::configure_database_language)},
            {.path = {prefs, qzI18N::tr_noop("Database ..."), qzI18N::tr_noop("Welcome message")},
             .help = qzI18N::tr_noop("Configure the database welcome message (all users)."),
             .command = [](Frame& f) {
                 qzGuiHelpers::cGreetingEditorDlg dlg(&f);
                 dlg.ShowModal();
             }},
            {.path = {prefs, qzI18N::tr_noop("Client parameters ..."), qzI18N::tr_noop("Export chunk size")},
             .help = qzI18N::tr_noop("Configure the chunk size used when exporting BLOBs from the database."), .command = pref(pc::configure_export_chunk_size)},
            {.path = {prefs, qzI18N::tr_noop("Client parameters ..."), qzI18N::tr_noop("Email address")},
             .help = qzI18N::tr_noop("The email address of the user for sending bug reports, etc."), .command = pref(pc::configure_user_email)},
            {.path = V{prefs, ui, qzI18N::tr_noop("Document handling ..."), qzI18N::tr_noop("Review dialog")},
             .help = qzI18N::tr_noop("Configure review dialog after document display."), .command = pref(pc::configure_review_dialog)},
            {.path = V{prefs, ui, qzI18N::tr_noop("Document handling ..."), qzI18N::tr_noop("UUID display")},
             .help = qzI18N::tr_noop("Configure unique ID dialog on document import."), .command = pref(pc::configure_uuid_display)},
            {.path = V{prefs, ui, qzI18N::tr_noop("Document handling ..."), qzI18N::tr_noop("Empty documents")},
             .help = qzI18N::tr_noop("Whether to allow saving documents without parts."), .command = pref(pc::configure_partless_documents)},
            {.path = V{prefs, ui, qzI18N::tr_noop("Update handling ..."), qzI18N::tr_noop("Auto-check")},
             .help = qzI18N::tr_noop("Whether to auto-check for updates at startup."),
             .command = configure_autocheck},
            {.path = V{prefs, ui, qzI18N::tr_noop("Update handling ..."), qzI18N::tr_noop("Check scope")},
             .help = qzI18N::tr_noop("When checking for updates, consider latest branch, too ?"),
             .command = configure_check_scope},
            {.path = V{prefs, ui, qzI18N::tr_noop("Update handling ..."), qzI18N::tr_noop("URL")},
             .help = qzI18N::tr_noop("The URL to retrieve version information from."),
             .command = configure_update_url},
            {.path = V{prefs, ui, qzI18N::tr_noop("Person ..."), qzI18N::tr_noop("Birthday reminder")},
             .help = qzI18N::tr_noop("Configure birthday reminder proximity interval."),
             .command = configure_birthday_reminder},
            {.path = V{prefs, ui, qzI18N::tr_noop("Person ..."), qzI18N::tr_noop("Immediate source activation")},
             .help = qzI18N::tr_noop("Configure immediate activation of single external person."), .command = pref(pc::configure_immediate_source_activation)},
            {.path = V{prefs, ui, qzI18N::tr_noop("Person ..."), qzI18N::tr_noop("Initial plugin")},
             .help = qzI18N::tr_noop("Configure which plugin to show right after person activation."), .command = pref(pc::configure_initial_plugin)},
            {.path = V{prefs, ui, qzI18N::tr_noop("Person ...")}, .kind = eKind::pages, .place = "preferences.person"},
            {.path = V{prefs, ui, qzI18N::tr_noop("Progress notes handling ..."), qzI18N::tr_noop("Multiple new episodes")},
             .help = qzI18N::tr_noop("Configure opening multiple new episodes on a patient at once."), .command = pref(pc::configure_multiple_new_episodes)},
            {.path = V{prefs, ui, qzI18N::tr_noop("Progress notes handling ..."), qzI18N::tr_noop("Auto-open editors")},
             .help = qzI18N::tr_noop("Configure auto-opening editors for recent problems."), .command = pref(pc::configure_auto_open_editors)},
            {.path = {prefs, tools, qzI18N::tr_noop("MI/stroke risk calc cmd")},
             .help = qzI18N::tr_noop("Set the command to start the CV risk calculator."), .command = pref(pc::configure_risk_calculator_command)},
            {.path = {prefs, tools, qzI18N::tr_noop("OOo startup time")},
             .help = qzI18N::tr_noop("Set the time to wait for OpenOffice to settle after startup."), .command = pref(pc::configure_ooo_settle_time)},
            {.path = {prefs, tools, qzI18N::tr_noop("Measurements URL")}, .help = qzI18N::tr_noop("URL for measurements encyclopedia."), .command = pref(pc::configure_measurements_url)},
            {.path = {prefs, tools}, .kind = eKind::pages, .place = "preferences.external_tools.drugs"},
            {.path = {prefs, tools, qzI18N::tr_noop("FreeDiams path")}, .help = qzI18N::tr_noop("Set the path for the FreeDiams binary."), .command = pref(pc::configure_freediams_command)},
            {.path = {prefs, tools, qzI18N::tr_noop("ADR URL")}, .help = qzI18N::tr_noop("URL for reporting Adverse Drug Reactions."), .command = pref(pc::configure_adr_url)},
            {.path = {prefs, tools, qzI18N::tr_noop("vaccADR URL")}, .help = qzI18N::tr_noop("URL for reporting Adverse Drug Reactions to *vaccines*."), .command = pref(pc::configure_vaccine_adr_url)},
            {.path = {prefs, tools, qzI18N::tr_noop("Vacc plans URL")}, .help = qzI18N::tr_noop("URL for vaccination plans."), .command = pref(pc::configure_vaccination_plans_url)},
            {.path = {prefs, tools}, .kind = eKind::pages, .place = "preferences.external_tools"},
            {.path = {prefs, qzI18N::tr_noop("EMR ...")}, .kind = eKind::pages, .place = "preferences.emr"},
            {.path = V{prefs, qzI18N::tr_noop("EMR ..."), qzI18N::tr_noop("Encounter ..."), qzI18N::tr_noop("Edit on patient change")},
             .help = qzI18N::tr_noop("Edit encounter details on changing of patients."),
             .command = configure_encounter_check},
            {.path = V{prefs, qzI18N::tr_noop("EMR ..."), qzI18N::tr_noop("Encounter ..."), qzI18N::tr_noop("Minimum duration")},
             .help = qzI18N::tr_noop("Minimum duration of an encounter."),
             .command = configure_interval(
                 "encounter.minimum_ttl", "1 hour 30 minutes",
                 tr("When a patient is activated Quorel checks the\nage of the most recent encounter.\n\nIf that "
                 "encounter is younger than this age\nthe existing encounter will be continued.\n\n(If it is really "
                 "old a new encounter is\n started, or else Quorel will ask you.)\n"))},
            {.path = V{prefs, qzI18N::tr_noop("EMR ..."), qzI18N::tr_noop("Encounter ..."), qzI18N::tr_noop("Maximum duration")},
             .help = qzI18N::tr_noop("Maximum duration of an encounter."),
             .command = configure_interval(
                 "encounter.maximum_ttl", "6 hours",
                 tr("When a patient is activated Quorel checks the\nage of the most recent encounter.\n\nIf that "
                 "encounter is older than this age\nQuorel will always start a new encounter.\n\n(If it is very "
                 "recent the existing encounter\n is continued, or else Quorel will ask you.)\n"))},
            {.path = V{prefs, qzI18N::tr_noop("EMR ..."), qzI18N::tr_noop("Encounter ..."), qzI18N::tr_noop("Minimum empty age")},
             .help = qzI18N::tr_noop("Minimum age of an empty encounter before considering for deletion."),
             .command = configure_interval(
                 "encounter.ttl_if_empty", "1 week",
                 tr("When a patient is activated Quorel checks the\nchart for encounters lacking any entries.\n\nAny such "
                 "encounters older than what you set\nhere will be removed from the medical record.\n\nTo "
                 "effectively disable removal of such encounters\nset this option to an improbable value.\n"))},
            {.path = V{prefs, qzI18N::tr_noop("EMR ..."), qzI18N::tr_noop("Encounter ..."), qzI18N::tr_noop("Default type")}, .help = qzI18N::tr_noop("Default type for new encounters."), .command = pref(pc::configure_default_encounter_type)},
            {.path = V{prefs, qzI18N::tr_noop("EMR ..."), qzI18N::tr_noop("Episode ..."), qzI18N::tr_noop("Dormancy")},
             .help = qzI18N::tr_noop("Maximum length of dormancy after which an episode will be considered closed."),
             .command = configure_dormancy},
            {.path = {qzI18N::tr_noop("&Master data ..."), qzI18N::tr_noop("Manage lists")},
             .help = qzI18N::tr_noop("Manage various lists of master data."),
             .command =
                 [](Frame& f) {
                     // The registry is read again at each click, while the entry's available test
                     // runs once, when the menu is built. Both go through
                     // available_master_data_lists(), so the entry is enabled when there was at
                     // least one list to offer.
                     manage_master_data(&f, available_master_data_lists(qzMenuCommands::master_data_registry()));
                 },
             .available = [] { return !available_master_data_lists(qzMenuCommands::master_data_registry()).empty(); }},
            {.path = {qzI18N::tr_noop("&Master data ...")}, .kind = eKind::pages, .place = "master_data"},
            {.path = {qzI18N::tr_noop("&Users ...")}, .kind = eKind::pages, .place = "users"},
            {.path = {qzI18N::tr_noop("&Users ..."), qzI18N::tr_noop("&Change DB owner PWD")},
             .help = qzI18N::tr_noop("Change the password of the Quorel database owner"),
             .command = [](Frame&) { qzAuthWidgets::change_qzdbowner_password(); }},
            {.path = {k_separator}, .kind = eKind::separator},
            {.path = {qzI18N::tr_noop("E&xit\tAlt-X")},
             .help = qzI18N::tr_noop("Close this Quorel client."),
             .command = [](Frame& f) { f.Close(); },
             .id = wxID_EXIT},
        }};
}

// Filled entirely by pages: entries without a path put the pages' commands directly into the
// top-level menu. Plugins find this menu under "patient", not under its label. The closing
// separator sets off what they append afterwards.
cMenu person_menu()
{
    return {.label = "&Person",
            .part_name = "patient",
            .translate = false,
            .entries = {
                {.kind = eKind::pages, .place = "person"},
                {.path = {k_separator}, .kind = eKind::separator},
                {.kind = eKind::pages, .place = "person.records"},
                {.path = {k_separator}, .kind = eKind::separator},
            }};
}

// For "Show as ..." the submenu entry has to come before the pages entry of the same path. The
// builder creates and publishes the submenu at the first, and the second then finds it by its
// label. In the reverse order there would be two submenus of that name.
cMenu emr_menu()
{
    return {
        .label = qzI18N::tr_noop("&EMR"),
        .part_name = "emr",
        .entries = {
            {.path = {qzI18N::tr_noop("Show as ...")}, .kind = eKind::submenu, .part_name = "emr_show"},
            {.path = {qzI18N::tr_noop("Show as ...")}, .kind = eKind::pages, .place = "emr.show"},
            {.kind = eKind::pages, .place = "emr"},
            {.path = {k_separator}, .kind = eKind::separator},
            {.kind = eKind::pages, .place = "emr.export"},
            {.path = {k_separator}, .kind = eKind::separator},
        }};
}

// Holds nothing but the commands pages register for this place. It has no part name, so it is not
// published.
cMenu correspondence_menu()
{
    return {.label = qzI18N::tr_noop("&Correspondence"), .entries = {{.kind = eKind::pages, .place = "correspondence"}}};
}

// Only inserted into the help text of the arriba entry by entry_help(); the command itself does
// not use it.
constexpr const char* k_arriba_address = "https://www.arriba-hausarzt.de";
// Serves as the visible label of a menu entry, which is why that entry switches translation off.
// The page opened comes from compendium_address().
constexpr const char* k_compendium_domain = "www.compendium.ch";

// The help texts of "DICOM viewer" and "arriba" contain a %s that entry_help() fills in. It
// recognizes both entries by the menu's label and their own, so a changed label has to be changed
// there as well.
cMenu tools_menu()
{
    return {.label = qzI18N::tr_noop("&Tools"),
            .part_name = "tools",
            .entries = {
                // Its help text names the viewer found when the menu is built.
                {.path = {qzI18N::tr_noop("DICOM viewer")},
                 .help = qzI18N::tr_noop("Start DICOM viewer (%s) for CD-ROM (X-Ray, CT, MR, etc). On Windows just insert CD."),
                 .command = [](Frame&) { qzToolsCommands::start_dicom_viewer(); },
                 .available = [] { return dicom_viewer_name().has_value(); }},
                {.kind = eKind::pages, .place = "tools"},
                {.path = {qzI18N::tr_noop("MI/stroke risk")},
                 .help = qzI18N::tr_noop("Acute coronary syndrome/stroke risk assessment."),
                 .command = [](Frame&) { qzToolsCommands::assess_cardiovascular_risk(); }},
                {.path = {qzI18N::tr_noop("arriba")},
                 .help = qzI18N::tr_noop("arriba: cardiovascular risk assessment (%s)."),
                 .command = [](Frame&) { qzToolsCommands::run_arriba(); }},
                {.path = {k_separator}, .kind = eKind::separator},
            }};
}

// The pages' drug commands come first in "&Drug Resources", and the compendium entry is added to
// the same submenu after them. If no page registers a drug command, the compendium entry creates
// the submenu itself. Its translate = false concerns its own label; the submenu's label is still
// translated.
cMenu knowledge_menu()
{
    return {.label = qzI18N::tr_noop("&Knowledge"),
            .part_name = "knowledge",
            .entries = {
                {.path = {qzI18N::tr_noop("&Drug Resources")}, .kind = eKind::pages, .place = "knowledge.drugs"},
                {.path = {qzI18N::tr_noop("&Drug Resources"), k_compendium_domain},
                 .help = qzI18N::tr_noop("Show the Swiss online drug compendium (online, Switzerland)."),
                 .command = web_page(qzToolsCommands::compendium_address),
                 .translate = false},
                {.path = {qzI18N::tr_noop("Medical links (www)")},
                 .help = qzI18N::tr_noop("Show a page of links to useful medical content."),
                 .command = web_page(qzToolsCommands::medical_links_address)},
            }};
}

// The pages' commands come first; whatever plugins append under the part name "office" ends up
// below the separator.
cMenu office_menu()
{
    return {.label = qzI18N::tr_noop("&Office"),
            .part_name = "office",
            .entries = {
                {.kind = eKind::pages, .place = "office"},
                {.path = {k_separator}, .kind = eKind::separator},
            }};
}

// Two ways of holding an entry back meet here: debug_only entries are left out altogether unless
// the debug flag is set, while an entry whose available test fails is shown greyed out. The
// inspector entry uses both.
cMenu help_menu()
{
    // One constant for all debugging entries, so that they gather in one submenu.
    const std::string dbg = qzI18N::tr_noop("Debugging ...");
    return {
        .label = qzI18N::tr_noop("&Help"),
        .part_name = "help",
        .entries = {
            {.path = {qzI18N::tr_noop("Quorel wiki")},
             .help = qzI18N::tr_noop("Go to the Quorel wiki on the web."),
             .command = web_page(qzToolsCommands::wiki_address)},
            {.path = {qzI18N::tr_noop("User manual (www)")},
             .help = qzI18N::tr_noop("Go to the User Manual on the web."),
             .command = web_page(qzToolsCommands::manual_address)},
            {.path = {qzI18N::tr_noop("Menu reference (www)")},
             .help = qzI18N::tr_noop("View the reference for menu items on the web."),
             .command = web_page(qzToolsCommands::menu_reference_address)},
            {.path = {dbg, qzI18N::tr_noop("Screenshot")},
             .help = qzI18N::tr_noop("Save a screenshot of this Quorel client."),
             .command = [](Frame& f) { new cDelayedScreenshot(f); }},
            {.path = {dbg, qzI18N::tr_noop("Show log file")},
             .help = qzI18N::tr_noop("Show the log file in text viewer."),
             .command = [](Frame&) { show_log_file(); }},
            {.path = {dbg, qzI18N::tr_noop("Backup log file")},
             .help = qzI18N::tr_noop("Backup the content of the log to another file."),
             .command = [](Frame& f) { backup_log_file(f); }},
            {.path = {dbg, qzI18N::tr_noop("Email log file")},
             .help = qzI18N::tr_noop("Send the log file to the authors for help."),
             .command = [](Frame& f) { qzExceptionHandlingWidgets::mail_log(&f); }},
            {.path = {dbg, qzI18N::tr_noop("Bug tracker")},
             .help = qzI18N::tr_noop("Go to the Quorel bug tracker on the web."),
             .command = web_page(qzToolsCommands::bug_tracker_address)},
            {.path = {dbg, qzI18N::tr_noop("Unlock mouse")},
             .help = qzI18N::tr_noop("Unlock mouse pointer in case it got stuck in hourglass mode."),
             .command = [](Frame&) {
                 // Ending a busy cursor that was never begun is an error in wxWidgets, hence the
                 // test. Busy cursors nest, and each use takes back one level, so a deeper nesting
                 // needs the entry more than once.
                 if (wxIsBusy()) wxEndBusyCursor();
             }},
            {.path = {dbg, qzI18N::tr_noop("pgAdmin III")},
             .help = qzI18N::tr_noop("pgAdmin III: Browse Quorel database(s) in PostgreSQL server."),
             .command = [](Frame&) { qzToolsCommands::start_pgadmin(); }},
            {.path = {dbg, qzI18N::tr_noop("Lock/unlock patient")},
             .help = qzI18N::tr_noop("Lock/unlock patient - USE ONLY IF YOU KNOW WHAT YOU ARE DOING !"),
             .command = [](Frame&) { lock_unlock_patient(); },
             .debug_only = true},
            {.path = {dbg, qzI18N::tr_noop("Test error handling")},
             .help = qzI18N::tr_noop("Throw an exception to test error handling."),
             .command = [](Frame&) {
                 // Nothing between this command and the event handler catches the exception. It is
                 // meant to leave the menu code and reach the application's own handling.
                 throw std::runtime_error("this error was raised on purpose to test exception handling");
             },
             .debug_only = true},
            {.path = {dbg, qzI18N::tr_noop("Invoke inspector")},
             .help = qzI18N::tr_noop("Invoke the widget hierarchy inspector (needs GTK+ 3.14 or later)."),
             .command = [](Frame&) { invoke_inspector(); },
             .debug_only = true,
             .available = widget_inspector_available},
            {.path = {k_separator}, .kind = eKind::separator},
            {.path = {qzI18N::tr_noop("About Quorel")}, .command = [](Frame& f) { qzAbout::show_about(&f); }, .id = wxID_ABOUT},
            {.path = {qzI18N::tr_noop("Quorel contributors")},
             .help = qzI18N::tr_noop("show Quorel contributors"),
             .command = [](Frame& f) { qzAbout::show_contributors(&f); }},
            {.path = {qzI18N::tr_noop("About database")},
             .help = qzI18N::tr_noop("Show information about the current database."),
             .command = [](Frame&) { qzAbout::show_database_info(); }},
            {.path = {k_separator}, .kind = eKind::separator},
        }};
}

// The help texts that name what this machine has.
std::string entry_help(const cMenu& menu, const cEntry& e)
{
    // Entries such as "About Quorel" have no help text; they get an empty one without a
    // translation being looked up.
    if (e.help.empty()) return {};
    // Translated first and filled in afterwards: the translation is looked up by the text with its
    // %s, so a translated text has to keep that placeholder.
    std::string help = qzI18N::tr_data(e.help);
    if (menu.label == "&Tools" && e.path.back() == "DICOM viewer") {
        // The viewer is looked up while the menu is built and its name becomes part of the text.
        // With a viewer called A the help reads "Start DICOM viewer (A) for CD-ROM ..."; without
        // one the entry is greyed out and the text says that none is installed.
        auto viewer = dicom_viewer_name();
        if (!viewer) _log.info("no DICOM viewer installed");
        return subst(help, {viewer.value_or(tr("no viewer installed"))});
    }
    if (menu.label == "&Tools" && e.path.back() == "arriba") return subst(help, {k_arriba_address});
    return help;
}

// The pages' commands by place, each place's in rank order (a tie in the
// order of the tables). A command without a label is left out (logged).
std::map<std::string, std::vector<qzMenuCommands::cMenuCommand>> page_commands_by_place()
{
    // Collects the commands of all pages into one list per place, the form in which
    // build_menu_bar() looks them up and crosses them off.
    std::map<std::string, std::vector<qzMenuCommands::cMenuCommand>> out;
    for (auto& table : qzMenuCommands::menu_tables())
        for (auto& c : table) {
            // From here on a collected command has at least one label and something to run.
            // build_menu_bar() relies on this when it takes path.back(), and run_page_command()
            // when it calls run.
            if (c.path.empty() || !c.run) {
                _log.error("a page's command at [{}] without a label or a command is left out", c.place);
                continue;
            }
            // The place is read to find the list before push_back moves the command into it; c is
            // not used afterwards.
            out[c.place].push_back(std::move(c));
        }
    // The sort has to be stable to keep the table order among equal ranks. Ranks 20, 10, 10 come
    // out as the two tens in the order they were listed, followed by the 20.
    for (auto& [place, commands] : out)
        std::stable_sort(commands.begin(), commands.end(),
                         [](const auto& a, const auto& b) { return a.order < b.order; });
    return out;
}

// A page's command as the menu runs it: its guard first.
void run_page_command(const qzMenuCommands::cMenuCommand& c, wxWindow& parent)
{
    // needs_patient is condition and message in one: when it is set, the command requires an
    // active patient, and its text is what the user sees without one. The test runs at each click
    // because patients come and go while the menu stays.
    if (c.guard.needs_patient && !qzPerson::qzCurrentPatient().connected()) {
        qzDispatcher::send_statustext(tr(c.guard.needs_patient), c.guard.alert);
        return;
    }
    c.run(&parent);
}

// A menu plugins may add to, under its name in the window's parts.
void publish(const std::string& name, wxMenu* menu, Frame& frame)
{
    // Stores a borrowed pointer; the menu itself belongs to the menu bar or to its parent menu. A
    // second menu under the same name would replace the first one here.
    frame.parts().menus[name] = menu;
}

}  // namespace

// The order here is the order of the menus in the bar, from left to right. The tables are built
// anew on each call. They are not the tables of qzMenuCommands::menu_tables(), which hold the
// commands of the pages.
std::vector<cMenu> menu_tables()
{
    return {quorel_menu(), person_menu(), emr_menu(), correspondence_menu(), tools_menu(), knowledge_menu(),
            office_menu(), help_menu()};
}

// Goes through the tables in order. An entry becomes a group of page commands, a separator, an
// empty submenu for others to fill, or a single command with its handler. Page commands that found
// no place are logged at the end, and then the finished bar is handed to the frame, which owns it
// from there on.
void build_menu_bar(Frame& frame)
{
    // Read once for the whole bar: changing the flag later does not add or remove entries of a bar
    // already built.
    const bool debug = qzCfg2::qzCfgData().get_flag("internal", "debug");
    // Used up as the menus are built. Each place is removed once its commands are in a menu, so
    // what is left after the loop had no place.
    auto pages = page_commands_by_place();
    auto* bar = new wxMenuBar;
    for (const auto& table : menu_tables()) {
        // Menu and submenu map are new for each table, so a label used in two top-level menus
        // names two separate submenus.
        auto* menu = new wxMenu;
        // Submenus by their path of untranslated labels.
        std::map<std::vector<std::string>, wxMenu*> submenus;
        // The submenu of the first `depth` labels of `path`, each created at
        // the end of its parent where first named.
        auto submenu_at = [&](const std::vector<std::string>& path, std::size_t depth) {
            // With depth 0 the top-level menu itself is returned. For the path "Preferences ...",
            // "Database ...", "Language" and depth 2, the loop finds or creates "Preferences ...",
            // then "Database ..." inside it, and returns the latter.
            wxMenu* parent = menu;
            std::vector<std::string> key;
            for (std::size_t i = 0; i < depth; ++i) {
                // The key grows by one label per level, so it holds the whole way down. Two
                // submenus with the same label under different parents therefore stay apart.
                key.push_back(path[i]);
                // Looking up a new key inserts a null pointer. Since sub is a reference into the
                // map, assigning the new menu below also records it for later entries.
                auto& sub = submenus[key];
                if (sub == nullptr) {
                    sub = new wxMenu;
                    // The parent takes ownership; the map merely remembers the pointer. The
                    // translation affects the visible label, not the key.
                    parent->AppendSubMenu(sub, to_wx(qzI18N::tr_data(path[i])));
                }
                parent = sub;
            }
            return parent;
        };
        for (const auto& e : table.entries) {
            if (e.debug_only && !debug) continue;
            if (e.kind == eKind::pages) {
                // A place for which no page registered a command adds nothing, not even the
                // submenus on its path.
                auto place = pages.find(e.place);
                if (place == pages.end()) continue;
                for (const auto& c : place->second) {
                    // The command's own path continues the entry's. At "Preferences ...", "EMR
                    // ...", a command with the path "X ...", "Y" becomes item Y in a submenu "X
                    // ..." of "EMR ...". The combined path is never empty, even where the entry
                    // has none, because commands without labels were dropped earlier.
                    auto path = e.path;
                    path.insert(path.end(), c.path.begin(), c.path.end());
                    wxMenu* parent = submenu_at(path, path.size() - 1);
                    // A fresh ID per item, so that the handler bound below reacts to this item
                    // alone.
                    const int id = wxWindow::NewControlId();
                    parent->Append(id, to_wx(qzI18N::tr_data(c.path.back())),
                                   to_wx(c.help.empty() ? std::string() : qzI18N::tr_data(c.help)));
                    // The command is captured by copy because the list it comes from is erased
                    // right after this loop. The frame may be captured by reference, as the
                    // handler is bound to that same frame and goes away with it.
                    frame.Bind(wxEVT_MENU, [c, &frame](wxCommandEvent&) { run_page_command(c, frame); }, id);
                }
                // Removing the place marks it as served. If two entries named the same place, the
                // first would get all its commands and the second none.
                pages.erase(place);
                continue;
            }
            // Entries that are not pages must have at least one label: with an empty path, size()
            // - 1 would wrap around to a huge number.
            wxMenu* parent = submenu_at(e.path, e.path.size() - 1);
            const std::string& own = e.path.back();
            if (e.kind == eKind::separator) {
                parent->AppendSeparator();
                continue;
            }
            if (e.kind == eKind::submenu) {
                // Created without looking whether the path is already in the map. A submenu entry
                // therefore has to precede any entry that leads into it; the map then directs
                // those into this menu.
                auto* sub = new wxMenu;
                auto path = e.path;
                submenus[path] = sub;
                parent->AppendSubMenu(sub, to_wx(e.translate ? qzI18N::tr_data(own) : own), to_wx(entry_help(table, e)));
                if (!e.part_name.empty()) publish(e.part_name, sub, frame);
                // Found by its untranslated label, which has to match the one in quorel_menu()
                // exactly. Otherwise frame.menu_plugins would not be set here.
                if (own == "&Go to plugin ...") frame.menu_plugins = sub;
                continue;
            }
            // Entries with an ID of their own, such as wxID_EXIT and wxID_ABOUT, keep it, so that
            // wxWidgets recognizes them as standard items. A negative value means that none was
            // given.
            const int id = e.id >= 0 ? e.id : wxWindow::NewControlId();
            parent->Append(id, to_wx(e.translate ? qzI18N::tr_data(own) : own), to_wx(entry_help(table, e)));
            // An entry without a command is disabled, and one without an available test counts as
            // available. The test runs once, at this point: a viewer installed later leaves its
            // entry grey until the bar is built again.
            const bool enabled = e.command && (!e.available || e.available());
            if (!enabled) {
                // A disabled item stays visible, but no handler is bound to it.
                parent->Enable(id, false);
                continue;
            }
            // The command is copied into the handler because the tables are temporaries that end
            // with the loop.
            frame.Bind(wxEVT_MENU, [command = e.command, &frame](wxCommandEvent&) { command(frame); }, id);
        }
        bar->Append(menu, to_wx(table.translate ? qzI18N::tr_data(table.label) : table.label));
        if (!table.part_name.empty()) publish(table.part_name, menu, frame);
    }
    // A page's command at a place the menu lacks would be lost unnoticed.
    for (const auto& [place, commands] : pages)
        for (const auto& c : commands) _log.error("no place [{}] in the main menu for [{}]", place, c.path.back());
    // Attached after all menus are in place, so the window never shows a half-filled bar. The
    // frame takes over the bar, and with it the menus and submenus inside.
    frame.SetMenuBar(bar);
    frame.mainmenu = bar;
    frame.parts().menu_bar = bar;
    // menu_plugins was set while the Quorel table was processed, so this copy has to come after
    // the loop.
    frame.parts().plugins_menu = frame.menu_plugins;
}

// ---- master data ----------------------------------------------------------------

using qzMenuCommands::cMasterDataList;

// Keeps the lists that have a function to manage them, in their registry order. An empty result is
// what disables the "Manage lists" entry.
std::vector<cMasterDataList> available_master_data_lists(const std::vector<cMasterDataList>& registry)
{
    std::vector<cMasterDataList> out;
    for (const auto& l : registry)
        if (l.manage) out.push_back(l);
    return out;
}

// Shows the lists for choosing and opens the manager of the chosen one. The work happens in the
// edit callback while the dialog is open; the OK button is ignored and the dialog's own result is
// not used.
void manage_master_data(wxWindow* parent, const std::vector<cMasterDataList>& lists)
{
    std::vector<qzListWidgets::cRow> rows;
    std::vector<std::string> keys;
    for (const auto& l : lists) {
        // rows and keys are filled side by side, so row i on screen stands for keys[i]. An entry
        // skipped in one but not in the other would open the wrong list.
        rows.emplace_back(qzI18N::tr_data(l.label));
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
                // The key is null when no row is selected. The callback returns false on every
                // path, also after a list was managed.
                if (key == nullptr) return false;
                // Looks for the first list with the chosen key. The manage function is tested
                // again, since the lists passed in need not have gone through
                // available_master_data_lists().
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
    // Asked beforehand because the notification reaches the other connected clients as well.
    auto yes = qzGuiHelpers::qz_show_question(
        tr("This will send a notification about database downtime\nto all Quorel clients connected to your "
           "database.\n\nDo you want to send the notification ?\n"),
        tr("Announcing database maintenance downtime"));
    // The answer is optional: a dialog left without an answer counts as no.
    if (!yes.value_or(false)) return;
    _log.info("announcing database maintenance downtime");
    // Handed to qzTasks instead of being sent right here. Success stays silent, as the second
    // function is empty; a failure arrives as an exception in the third, which logs the details
    // and shows the user a short message.
    qzTasks::submit([] { qzBackendListener::qzBackendListener().send_maintenance_warning(); }, [] {},
                    [](std::exception_ptr e) {
                        _log.error("cannot announce the downtime: {}", qzLog2::describe_exception(e));
                        qzDispatcher::send_statustext(tr("Cannot send the downtime notification."), true);
                    });
}

fs::path screenshot_name(const fs::path& home, std::chrono::system_clock::time_point when)
{
    // Example: home "/home/a" gives
    // "/home/a/quorel/export/quorel-screenshot-2024-03-05_14-07-09.png". Only the name is made up
    // here; save_screenshot() creates the folder.
    return home / "quorel" / "export" / ("quorel-screenshot-" + local_timestamp(when) + ".png");
}

// Copies the window's area from the screen into a bitmap and writes it as PNG. Because it reads
// the screen and not the window, anything lying over the window is in the picture too. It returns
// false on a null window, an empty area, a failed copy or a failed save.
bool save_screenshot(wxWindow* window, const fs::path& file)
{
    if (window == nullptr) return false;
    wxRect rect = window->GetScreenRect();
#ifdef __WXGTK__
    // Widened by the window manager's decorations.
    const wxPoint client = window->ClientToScreen(wxPoint(0, 0));
    // The decoration is estimated from the distance between the window's corner and its client
    // area. Example: window at (100,100), 800 by 600, with a menu bar, client area at (104,156).
    // The border is 4 and the title 56, halved to 28, so the area grows to 808 by 632.
    const int border = client.x - rect.x;
    int title = client.y - rect.y;
    // Applies only to frames with a menu bar; another kind of window keeps the full offset.
    if (auto* frame = dynamic_cast<wxFrame*>(window); frame && frame->GetMenuBar()) title /= 2;
    rect.width += 2 * border;
    rect.height += title + border;
#endif
    // An empty area has no pixels to copy, so it is refused before a bitmap of that size is
    // created.
    if (rect.width <= 0 || rect.height <= 0) return false;
    wxBitmap bitmap(rect.width, rect.height);
    {
        // The inner block ends the life of both device contexts before the bitmap is saved. A
        // bitmap should not be used elsewhere while it is still selected into a wxMemoryDC.
        wxScreenDC screen;
#ifdef __WXGTK3__
        // The screen's surface keeps the pixels of its first read: without
        // this every later screenshot of the process shows the first one.
        if (auto* gc = screen.GetGraphicsContext())
            if (auto* cr = static_cast<cairo_t*>(gc->GetNativeContext())) cairo_surface_mark_dirty(cairo_get_target(cr));
#endif
        wxMemoryDC mem(bitmap);
        // Copies from the window's position on the screen to the top left corner of the bitmap,
        // with no scaling.
        if (!mem.Blit(0, 0, rect.width, rect.height, &screen, rect.x, rect.y)) {
            _log.error("cannot copy the screen area of the window");
            return false;
        }
    }
    // The error code is not examined: if the folder could not be created, SaveFile below fails and
    // that failure is reported.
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
