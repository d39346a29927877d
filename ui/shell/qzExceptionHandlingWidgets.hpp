#pragma once
// The client's last line of defence: every error that no code caught in the
// GUI thread ends in handle_uncaught_exception_wx(). A chain of handlers
// deals quietly with the expected cases (console interrupt, errors while
// closing, calls to windows that are gone, missing program parts, a lost
// database connection) and shows everything else in cUnhandledExceptionDlg
// after saving a dated copy of the log file. Also mails bug reports
// (mail_log) with the context the start-up code fills in as it learns it.
//
// The application object installs the handler first thing in OnInit and
// routes what escapes event handling here:
//
//   bool OnExceptionInMainLoop() override
//   {
//       qzExceptionHandlingWidgets::handle_uncaught_exception_wx(std::current_exception());
//       return true;  // keep the event loop running
//   }
//
// GUI thread only.

#include "wxgUnhandledExceptionDlg.hpp"

#include <wx/weakref.h>

#include <chrono>
#include <exception>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

class wxWindow;

namespace qzExceptionHandlingWidgets {

// ---------------------------------------------------------------- errors the chain knows

// Ctrl-C turned into an error: the client shuts down through its normal exit.
class cConsoleInterrupt : public std::runtime_error {
public:
    cConsoleInterrupt() : std::runtime_error("console interrupt") {}
};

// A call into a window that is already gone (a queued call whose window was
// destroyed); code holding a weak reference throws it instead of going on.
class cDeadWindowError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A part of the program that cannot be loaded; the message names the part.
class cMissingModuleError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// ---------------------------------------------------------------- installation

// Fills the report context (log file, local account, practice help desk,
// staff name = local account, not public, no sender e-mail, a provisional
// client version), connects the receiver of `application_closing`, and puts
// a terminate handler in place of the current one: an error that escapes
// even the event loop is logged and the log copied before the previous
// handler ends the process. Also shows the "Lost connection" box when the
// database layer says that work failed for a lost connection
// (qzPG2::k_connection_lost_signal), whichever thread's work it was: one
// box for the failures that come together or while it is open, none while
// closing. Answers true.
bool install_wx_exception_handler();

// Reinstates the remembered terminate handler (the system default when none
// was remembered) and stops showing lost connections. Answers true.
bool uninstall_wx_exception_handler();

// The handler chain for `error` (type, value and the stack of its throw
// travel with it). Never throws.
void handle_uncaught_exception_wx(const std::exception_ptr& error);

void set_client_version(const std::string& version);
void set_sender_email(const std::optional<std::string>& email);
void set_helpdesk(const std::string& helpdesk);
void set_staff_name(const std::string& staff_name);
void set_is_public_database(bool is_public);

struct cReportContext {
    std::filesystem::path log_file;
    std::string local_account;
    std::string helpdesk;
    std::string staff_name;
    bool is_public_database = false;
    std::optional<std::string> sender_email;
    std::string client_version;
    bool closing = false;  // `application_closing` was sent
};
cReportContext report_context();

// ---------------------------------------------------------------- bug reports

// Sends a bug report: asks for a comment when there is none, lets the user
// edit the receivers (taken from the help desk text, else the public bug
// list on a public database), confirms, and attaches the log only when the
// user asked for it (on a private database after a second confirmation).
// Every argument may be empty. The outcome goes to the status bar.
void mail_log(wxWindow* parent = nullptr, const std::optional<std::string>& comment = std::nullopt,
              const std::optional<std::string>& helpdesk = std::nullopt,
              const std::optional<std::string>& sender = std::nullopt);

// Option "bug list" of group "mail" in the configuration files, else the
// product's public bug mailing list.
std::string public_bug_list_address();

// ---------------------------------------------------------------- parts without a window

// Which quiet case of the chain an error falls under.
enum class eErrorCase { console_interrupt, dead_window, missing_module, lost_connection, other };

// A lost database connection: the database layer's lost-connection error
// (the connection's status was bad), SQLSTATE class 08, or an operational
// error whose message contains "erver" and one of "term", "abnorm", "end",
// or an interface error whose message contains "onnect" and one of "close",
// "end". `message_unreadable` is set when the server message could not be
// taken (the chain then shows the error dialog).
bool is_lost_connection(const std::exception& e, bool* message_unreadable = nullptr);
eErrorCase classify(const std::exception_ptr& error);

// The error's type (demangled) and value (secrets masked) as text.
struct cErrorText {
    std::string type;
    std::string value;
};
cErrorText describe(const std::exception_ptr& error);

// The tokens of `text` that look like e-mail addresses (non-blank, "@",
// non-blank), in order.
std::vector<std::string> email_tokens(std::string_view text);

// <home>/quorel/logs/<log base name>_<%Y-%m-%d_%H-%M-%S local time><log extension>
std::filesystem::path log_copy_name(const std::filesystem::path& log_file, const std::filesystem::path& home,
                                    std::chrono::system_clock::time_point when);

// Flushes the log and copies it with its times to `copy` (private to the
// user); false (logged) when that fails.
bool copy_log_file(const std::filesystem::path& log_file, const std::filesystem::path& copy);

// The bug report's text (untranslated: it is read by the developers and the
// bug tracker's mail interface).
std::string bug_report_body(const std::string& comment, const std::string& client_version,
                            const std::string& local_account, const std::string& staff_name,
                            const std::string& sender);

// ---------------------------------------------------------------- the dialog

struct cExceptionDlgData {
    cErrorText error{};
    std::vector<std::string> stack{};  // frames, outermost first
    std::filesystem::path log_copy{};
    std::string helpdesk{};
    std::optional<std::string> sender_email{};
    wxWeakRef<wxWindow> top_window{};  // closed by "Close Quorel"
};

// "Keep running" (OK) ends it; "Close Quorel" (Cancel) saves the log copy,
// queues a close of the top window and ends it; "View log" opens the log
// file; "Send report" mails a report and stays open.
class cUnhandledExceptionDlg : public wxGladeWidgets::wxgUnhandledExceptionDlg {
public:
    cUnhandledExceptionDlg(wxWindow* parent, cExceptionDlgData data);

    // The trimmed comment.
    std::string comment() const;

protected:
    void _on_close_button_pressed(wxCommandEvent& event) override;
    void _on_close_quorel_button_pressed(wxCommandEvent& event) override;
    void _on_view_log_button_pressed(wxCommandEvent& event) override;
    void _on_mail_button_pressed(wxCommandEvent& event) override;

private:
    cExceptionDlgData m_data;
};

}  // namespace qzExceptionHandlingWidgets
