#pragma once
// The GUI main entry and the application object: start-up from the
// launcher's hand-over to the shown main window (preferences file, login,
// staff binding, logon banner, database language, update check, remote
// control), the application's event receivers and the debug monitor.
//
// Modules of the shell that are built on their own plug into the start-up
// through the seams below; an empty seam is skipped (and logged where the
// step matters).

#include "qzCfgWidgets.hpp"
#include "qzEMRStructWidgets.hpp"
#include "qzI18N.hpp"
#include "qzPersonStaff.hpp"
#include "qzResult.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class wxApp;
class wxTextCtrl;
class wxWindow;

namespace qzGuiMain {

// ---- seams -----------------------------------------------------------------

// The remote-control listener as the shell holds it.
class cRemoteControl {
public:
    virtual ~cRemoteControl() = default;
    virtual void shutdown() = 0;
};
// Starts the command set for the personality and a listener on 127.0.0.1 at
// the port; throws std::system_error when the socket cannot be opened.
using cRemoteControlStarter =
    std::function<std::unique_ptr<cRemoteControl>(const std::string& personality, int port)>;

struct cStartupSeams {
    // The update check with its own reporting; empty: none.
    std::function<void()> check_for_updates = qzCfgWidgets::check_for_updates;
    cRemoteControlStarter start_remote_control{};     // none: remote control is unavailable
    // Registers the continuation question with the clinical record.
    std::function<void()> install_encounter_continuation_question =
        qzEMRStructWidgets::install_encounter_continuation_question;
    std::function<void()> focus_patient_selector{};   // of the patient header
};
void set_startup_seams(cStartupSeams seams);
const cStartupSeams& startup_seams();

// Fills every seam still empty, of the start-up and of the main window, with
// the real client's part (a test may have set its own before). The
// remote-control starter is the one seam left open here: main() sets it
// (qzMacro::start_remote_control) before the login, whose dialog offers
// remote control only when it is set.
void install_client_seams();
// The seams that are still empty ("cFrameSeams::build_menu_bar", ...),
// without the optional remote-control starter.
std::vector<std::string> unset_seams();
// Puts the keyboard focus into the patient header's active-patient selector
// (registered under "tarvospace.top_panel"); logged when there is none.
void focus_header_patient_selector();

// ---- module state ----------------------------------------------------------

// The logged-in staff member (set once the staff binding succeeded).
extern qzPerson::qzCurrentProvider _provider;
// The running remote-control listener, else empty; the main window stops it.
extern std::unique_ptr<cRemoteControl> _scripting_listener;

// ---- the start-up steps (exposed for tests) --------------------------------

// The user preferences file: the first candidate that opens for appending
// (created when missing), or none.
std::vector<std::filesystem::path> preferences_file_candidates();
std::optional<std::filesystem::path> find_preferences_file(const std::vector<std::filesystem::path>& candidates);

// connect_to_database with the version of the client branch, then the
// staff binding, logon banner and language check. A failure ends the
// start-up: of kind cancelled when the user chose not to go on (Cancel in
// the login dialog, Disconnect at the logon banner), else refused;
// message() says why.
qzResult::cResult<void> connect_to_database();
// Binds the database account to its staff member; false (told) without one.
bool bind_provider();
// The logon banner question; true to go on (also without a banner).
bool show_logon_banner();
// The banner text wrapped at 60 columns, four blanks before every line.
std::string wrap_banner_question(const std::string& database, const std::string& host, const std::string& banner);
// Aligns the database language with the system locale (asks first). A
// locale that names no language ("C.UTF-8") is offered only as a level the
// database holds translations for ("en"); with none, nothing is asked.
void check_database_language();
void check_database_language(const qzI18N::cLocaleLevels& system_locale);

// The whole start-up; a failure when it gave up before a main window
// stood. `on_main_window` receives the shown main window (tests).
qzResult::cResult<void> startup(const std::function<void(wxWindow*)>& on_main_window = {});

// The process exit status for how the start-up ended: 0 for a main window
// or the user's choice not to go on; 1 for a refusal, whose reason then goes
// to the log and to the standard error output.
int startup_exit_status(const qzResult::cResult<void>& outcome);

// Debug mode's window of the standard output and error streams. Text that
// any thread writes to them is buffered and shown by the GUI thread (a
// window must not be touched from another thread); close gives the streams
// back. Both are idempotent; the text control is exposed for tests.
void open_output_window();
void close_output_window();
wxTextCtrl* output_window_text();

// The application's debug monitor of every signal and bus message; once.
void connect_debug_monitor();

// The entry called by the launcher; returns the exit status (see
// startup_exit_status; 1 also without a display).
int main();

// The application object main() runs (its OnInit is the start-up). No user
// action ends the client through an exception: one that escapes an event
// handler or work queued for the GUI thread (a task's continuation, a
// CallAfter) goes to the exception handler of qzExceptionHandlingWidgets,
// which tells the user, and the event loop goes on. Tests run under it too.
wxApp* create_app();

}  // namespace qzGuiMain
