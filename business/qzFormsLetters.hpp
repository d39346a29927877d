#pragma once
// Letters written by the office suite: templates of engine O are opened in
// a running office over its UNO bridge, their placeholders are replaced by
// the office, and the result is stored as a Writer document that the user
// finishes there. When the user closes it, the file is handed on with the
// signal "import_document_from_file" for archiving.
//
// The bridge lives in a module loaded on first use (init_ooo), so that a
// machine without the office runs everything else. Letters lock the active
// patient while they are open, so that a letter cannot end up filed under
// another patient: the lock is taken once on opening and given back once,
// by close_in_ooo, by the receiver of the import signal (unlock_patient),
// or when the office goes away without closing the document.
//
// Blocking: every call waits for the office; opening may start the office
// and then waits up to the settle time (external.ooo.startup_settle_time,
// default 3 s) for its pipe. A GUI caller that must stay responsive opens
// in two halves: load_in_ooo (and the filling and storing) on a worker,
// then attach on the GUI thread. Everything the letter shares with the
// rest of the program (its patient lock, the list of open letters, the
// office's notices) is changed on the GUI thread: the notices arrive on a
// bridge thread and are handed over with qzGuiBroker::call_after.
//
// An office without a window system (started headless, or installed
// without a window plugin) cannot show a letter for the user to finish and
// close: shows_window() tells, and the caller hands the letter in at once.
// The offices this process started are ended when the program ends
// (end_started_offices).

#include "qzBorg.hpp"
#include "qzForms.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace qzOOoBridge {
class cBridge;
class cOffice;
class cDocument;
}  // namespace qzOOoBridge

namespace qzForms {

// The bridge module or the office's UNO runtime cannot be loaded: the
// callers catch exactly this to tell the user that the bridge is missing.
class cOOoBridgeMissingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Loads the bridge once (later calls do nothing): the module is looked for
// beside the program, in the build tree and in the install lib dir; when it
// cannot be loaded there, the URE libraries of the office found as
// "soffice" on PATH (links resolved) are loaded first and the module is
// tried once more. cOOoBridgeMissingError when that fails too.
void init_ooo();
bool ooo_bridge_loaded();
// The bridge module's files init_ooo() tries, in order, for the program at
// `program`: beside it, below its own prefix when it is installed
// (<prefix>/lib/quorel), in the build tree, in the configured install lib dir.
std::vector<std::filesystem::path> ooo_bridge_candidates(const std::filesystem::path& program);

// How the office is started, process-wide. The defaults are what a
// practice needs; tests add a private profile and --headless.
struct cOOoStartOptions {
    std::string program = "soffice";    // a bare name is looked up in PATH
    std::vector<std::string> extra_args;  // after the fixed options
    std::optional<double> settle_time{};  // seconds; none: the stored setting
    // Whether the office shows its documents in windows; none: each letter
    // asks the office (cDocument::has_screen_window).
    std::optional<bool> screen_windows{};
};
void set_ooo_start_options(cOOoStartOptions options);
cOOoStartOptions ooo_start_options();

// The connection to the office, with the pipe it is reached on.
struct cOfficeLink;

struct cOOoConnectorState {
    std::string pipe_name;
    std::vector<std::string> ooo_start_cmd;
    std::string remote_context_uri;
    std::shared_ptr<cOfficeLink> link;  // null until the desktop is reached (a letter's copy: null)
    std::optional<int> office_pid;      // of the process this connector started
};

// The office's settle time setting (seconds, a number) and its default,
// which the preference editor offers too.
inline constexpr const char* k_ooo_settle_time_option = "external.ooo.startup_settle_time";
inline constexpr double k_default_ooo_settle_time = 3.0;

// All handles share one state; every construction resets it: a new pipe
// name drawn from the system's CSPRNG (so that no other local process can
// guess it and drive the office) and no desktop. Construction loads the
// bridge (cOOoBridgeMissingError). The office is reached by building the
// URP bridge on the pipe by hand rather than through a URL resolver: only
// the bridge object tells when the office has gone away, which gives a
// letter's patient lock back when the office dies with the letter open.
class qzOOoConnector : public qzBorg::cBorg<cOOoConnectorState> {
public:
    qzOOoConnector();

    const std::string& pipe_name() const { return state().pipe_name; }
    const std::vector<std::string>& ooo_start_cmd() const { return state().ooo_start_cmd; }
    const std::string& remote_context_uri() const { return state().remote_context_uri; }
    std::optional<int> office_pid() const { return state().office_pid; }

    // The office, reached on the pipe; when nothing answers, the office is
    // started with the pipe and polled until the settle time has passed.
    // Null when no office can be reached.
    qzOOoBridge::cOffice* desktop();
    std::shared_ptr<cOfficeLink> link();
    // The file opened in a new frame; null (logged) without desktop or when
    // the office cannot load it.
    std::unique_ptr<qzOOoBridge::cDocument> open_document(const std::filesystem::path& filename);
    // Asks the office to terminate; nothing without desktop.
    void cleanup(bool force = true);

    // The stored setting, read each time; k_default_ooo_settle_time when
    // unset or unreadable.
    static double ooo_startup_settle_time();

private:
    static cOOoConnectorState& shared_state();
};

struct cOOoLetterState;
class cOOoLetter;
std::vector<cOOoLetter> open_letters();

// One letter from one template. A handle: copies share the letter. The
// office's close listener keeps the letter alive until it has reported.
class cOOoLetter {
public:
    // Loads the bridge: cOOoBridgeMissingError when it cannot.
    cOOoLetter(std::filesystem::path template_file, std::string instance_type);

    const std::filesystem::path& template_file() const;
    const std::string& instance_type() const;
    // Whether the document is open (the letter holds it).
    bool is_open() const;
    // Whether this letter holds a patient lock it still has to give back.
    bool holds_patient_lock() const;
    // The connector state this letter was opened through (its pipe and pid).
    const cOOoConnectorState& connection() const;
    // The open document itself (null when closed), for what the letter
    // does not wrap; what the office does with it reaches the letter
    // through its close listener as any other close would.
    qzOOoBridge::cDocument* document() const;

    // Connects (a new connector: a new pipe), opens the template, locks the
    // active patient and listens for the document's end: load_in_ooo, then
    // attach. false (logged) when the office cannot be reached or cannot
    // open the template; the patient is then not locked.
    bool open_in_ooo();
    // The blocking half: connects (it may start the office and wait for it)
    // and opens the template, locking nothing. Any thread, one at a time
    // per process; the letter is not shared until attach(). false (logged)
    // as open_in_ooo.
    bool load_in_ooo();
    // The GUI thread's half, after load_in_ooo: locks the active patient,
    // listens for the document's end and for the office going away, and
    // lists the letter among the open ones. false (the document closed,
    // nothing locked) when the office or the document went away meanwhile.
    bool attach();
    // Whether the office shows the document in a window on a screen, as
    // the office answered when it was loaded.
    bool shows_window() const;
    // The file the letter is stored in (where the office has it, else where
    // it was stored last); none before it was stored.
    std::optional<std::filesystem::path> stored_file() const;
    void show(bool visible = true);
    // Replaces the handler's placeholders (regular expression, not case
    // sensitive, whole words); a failing or empty look-up puts the
    // translated "error with placeholder [%s]" in. Values are not searched
    // again. Unless old_style_too is false, JumpEdit fields of
    // PlaceHolderType 0 get the value of their PlaceHolder text; a field
    // without value stays. Office failures: qzOOoBridge::cBridgeError.
    void replace_placeholders(cPlaceholderSource& handler, bool old_style_too = true);
    // Stores as an ODF Writer document ("writer8") under the expanded,
    // absolute name, overwriting; without name in place.
    void save_in_ooo(const std::optional<std::filesystem::path>& filename = std::nullopt);
    // Closes the document from our side and unlocks the patient.
    void close_in_ooo();
    // Closes the document in the office as the user would: the close
    // listener hands the stored letter on (on_disposed_by_ooo), whose
    // receiver files it and gives the lock back. When the office cannot
    // close it, it is handed on all the same.
    void hand_in();
    // The office disposed the document (the user closed it): sends
    // "import_document_from_file" (filename, document_type, unlock_patient
    // = true) and forgets the document; the receiver unlocks the patient.
    // Without a receiver, or without a stored file, the letter unlocks it.
    void on_disposed_by_ooo();

private:
    friend std::vector<cOOoLetter> open_letters();
    explicit cOOoLetter(std::shared_ptr<cOOoLetterState> state);
    std::shared_ptr<cOOoLetterState> m;
};

// The letters attached and not closed yet, oldest first. GUI thread.
std::vector<cOOoLetter> open_letters();

// Ends the offices this process started that still run, each asked over
// its pipe to terminate (an office that refuses, for documents of the
// user's own, stays); one that never answered on its pipe is sent SIGTERM.
// An office started while one for the same profile ran hands its pipe over
// to that one and ends at once: the office it handed over to is not ours
// and is left alone. Blocks until each office answered.
void end_started_offices();

}  // namespace qzForms
