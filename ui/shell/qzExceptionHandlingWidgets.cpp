/*
 * Catches what no other code caught: an exception from the event loop, a lost database connection,
 * or a terminate on another path. install_wx_exception_handler() fills a report context shared
 * under one mutex and hooks the terminate handler and two dispatcher events; the setters refine
 * that context later. handle_uncaught_exception_wx() logs the error, sorts it with classify(), and
 * either ends quietly, shows a plain box, or opens the report dialog and then copies the log under
 * a stamped name. From the dialog, mail_log() asks for comment, receivers and consent before
 * sending. Install must come before the setters, because it resets the fields they set.
 */
#include "qzExceptionHandlingWidgets.hpp"

#include "qzCfg2.hpp"
#include "qzDispatcherEvents.hpp"
#include "qzFormsLetters.hpp"
#include "qzGuiBroker.hpp"
#include "qzGuiHelpers.hpp"
#include "qzI18N.hpp"
#include "qzLog2.hpp"
#include "qzMimeLib.hpp"
#include "qzNetworkTools.hpp"
#include "qzPG2Errors.hpp"
#include "qzPG2.hpp"
#include "qzScanBackend.hpp"
#include "qzSurgery.hpp"
#include "qzTools.hpp"

#include <wx/app.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/textctrl.h>
#include <wx/textdlg.h>
#include <wx/utils.h>

#include <cxxabi.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <mutex>

namespace qzExceptionHandlingWidgets {

namespace fs = std::filesystem;
using qzGuiHelpers::from_wx;
using qzGuiHelpers::to_wx;
using qzI18N::tr;

namespace {

const qzLog2::cLogger _log("qz.main");

// Used by public_bug_list_address() when no settings source names a list.
constexpr std::string_view k_public_bug_list = "quorel-bugs@lists.quorel.example";
// tr_noop only marks the text for the catalogue; the translation happens where tr() is called on
// it, so it follows the language in use at that moment.
constexpr qzI18N::cMsgid k_sender_placeholder = qzI18N::tr_noop("<Please supply your email address here !>");
constexpr qzI18N::cMsgid k_mail_caption = qzI18N::tr_noop("Sending bug report");

// Guarded by the mutex, which is not recursive: code holding it must not call report_context() or
// a setter, as each of them locks it again.
struct cState {
    std::mutex mutex;  // the terminate handler may run on any thread
    cReportContext ctx;
    fs::path home;
    std::terminate_handler previous = nullptr;
    bool installed = false;
    // While installed; never destroyed with the statics (the dispatcher may
    // be gone by then).
    qzDispatcher::cConnection* connection_lost = nullptr;
};

// A function-local static is built on first use and its construction is thread-safe, so code
// running early or on another thread finds a complete state.
cState& state()
{
    static cState s;
    return s;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Turns a type's mangled name into its C++ spelling: "St13runtime_error" becomes
// "std::runtime_error". The ABI call returns a malloc'ed buffer, hence free as the deleter. A name
// it cannot decode is returned as it came, a null one as "unknown exception".
std::string demangle(const char* name)
{
    if (!name) return "unknown exception";
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> d(abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
    return status == 0 && d ? std::string(d.get()) : std::string(name);
}

// Asks qzPaths first and falls back on HOME when that throws. With neither, the path is empty: the
// local account is then empty too, and log copies land in "quorel/logs" relative to the working
// directory.
fs::path find_home()
{
    try {
        return qzTools::qzPaths().home_dir();
    } catch (const std::exception& e) {
        _log.error("cannot find the home directory: {}", e.what());
    }
    const char* env = std::getenv("HOME");
    return env ? fs::path(env) : fs::path();
}

// Closing is queued so that it runs from the event loop and not inside the handler or dialog that
// asked for it. The weak reference turns null if the window is destroyed in between, and the call
// then does nothing.
void queue_close(const wxWeakRef<wxWindow>& top)
{
    if (!wxTheApp) return;
    wxTheApp->CallAfter([top] {
        if (top) top->Close();
    });
}

wxWeakRef<wxWindow> current_top_window()
{
    return wxWeakRef<wxWindow>(wxTheApp ? wxTheApp->GetTopWindow() : nullptr);
}

// The comment is logged before the copy is made, and copy_log_file() flushes the log first, so the
// copy contains the user's words.
void save_log_copy(const std::string& comment, const fs::path& log_file, const fs::path& copy)
{
    if (!comment.empty()) _log.error("user comment: {}", comment);
    _log.warning("syncing log file for backup to [{}]", copy.string());
    copy_log_file(log_file, copy);
}

// Last stop before the process dies: logs the exception, saves a stamped log copy, then hands over
// to the handler that was there before. It shows no window, since it may run on any thread.
[[noreturn]] void on_terminate()
{
    static std::atomic<bool> entered{false};
    std::terminate_handler previous = nullptr;
    // Only the first entry reports. A second one, from another thread or from a failure in here,
    // finds the flag set, leaves `previous` null and goes straight to abort().
    if (!entered.exchange(true)) {
        try {
            fs::path log_file, home;
            {
                // The values are copied out under the lock and the lock is released before logging
                // and file work, which may take long.
                std::lock_guard lock(state().mutex);
                previous = state().previous;
                log_file = state().ctx.log_file;
                home = state().home;
            }
            if (auto ep = std::current_exception()) {
                _log.critical("unhandled exception outside the event loop: {}", qzLog2::describe_exception(ep));
                qzLog2::log_stack_trace({}, ep);
            } else {
                _log.critical("terminating without an exception");
            }
            // Without a log file name, as before the first install, there is nothing to copy.
            if (!log_file.empty())
                copy_log_file(log_file, log_copy_name(log_file, home, std::chrono::system_clock::now()));
        } catch (...) {
        }
    }
    // A terminate handler must not return, so abort() follows in case the earlier one does. The
    // comparison with on_terminate keeps it from calling itself.
    if (previous && previous != &on_terminate) previous();
    std::abort();
}

// From here on errors are only logged and no box is opened for them. A new install clears the flag
// again.
void on_application_closing()
{
    std::lock_guard lock(state().mutex);
    state().ctx.closing = true;
}

// A lost-connection box is shown or about to be: the failures of one loss
// (several pieces of work fail together) and those while it is open give
// no second one.
std::atomic<bool> g_lost_notice_due{false};

void show_lost_connection_notice()
{
    // Flushed before the box opens, so the log on disk already tells of the loss while the user is
    // reading.
    qzLog2::flush();
    qzGuiHelpers::qz_show_error(tr("The connection to the database was lost.\n\n"
                                   "What was being saved or looked up just now did not\n"
                                   "get through: work that is not saved yet stays where\n"
                                   "you typed it, save it again in a moment.\n\n"
                                   "Quorel connects to the database again by itself;\n"
                                   "there is no need to restart it."),
                                tr("Lost connection"));
}

// The database layer's word that work failed for a lost connection; the
// GUI thread's call, or any thread's when a test runs queued calls at once.
void on_connection_lost(const qzDispatcher::cConnectionLost& event)
{
    const std::string& msg = event.msg;
    // Connections that drop during shutdown are expected, so they are noted at info level and not
    // shown.
    if (report_context().closing) {
        _log.info("lost connection while closing: {}", msg);
        return;
    }
    _log.error("lost connection: {}", msg);
    // The order of the two tests matters: without an application nothing could show the box and
    // reset the flag, so the flag must not be set then. exchange() lets exactly one caller through
    // until the box has been closed.
    if (!wxTheApp || g_lost_notice_due.exchange(true)) return;
    // Later, so that the other failures of the same loss, queued behind
    // this one, find the box due.
    wxTheApp->CallAfter([] {
        show_lost_connection_notice();
        g_lost_notice_due = false;
    });
}


}  // namespace

// ================================================================ context

cReportContext report_context()
{
    std::lock_guard lock(state().mutex);
    return state().ctx;
}

void set_client_version(const std::string& version)
{
    std::lock_guard lock(state().mutex);
    state().ctx.client_version = version;
}

void set_sender_email(const std::optional<std::string>& email)
{
    std::lock_guard lock(state().mutex);
    state().ctx.sender_email = email;
}

void set_helpdesk(const std::string& helpdesk)
{
    std::lock_guard lock(state().mutex);
    state().ctx.helpdesk = helpdesk;
}

void set_staff_name(const std::string& staff_name)
{
    std::lock_guard lock(state().mutex);
    state().ctx.staff_name = staff_name;
}

void set_is_public_database(bool is_public)
{
    std::lock_guard lock(state().mutex);
    state().ctx.is_public_database = is_public;
}

// The sources are asked in the listed order and the first one with a value wins; a list set for
// "workbase" therefore beats one set for "user". With none set, the built-in address is returned.
std::string public_bug_list_address()
{
    using qzCfg2::ePolicy;
    const qzCfg2::cSourceOrder order = {{"explicit", ePolicy::return_first}, {"workbase", ePolicy::return_first},
                                        {"local", ePolicy::return_first},    {"user", ePolicy::return_first},
                                        {"system", ePolicy::return_first}};
    return qzCfg2::qzCfgData().get_text("mail", "bug list", order).value_or(std::string(k_public_bug_list));
}

// ================================================================ installation

bool install_wx_exception_handler()
{
    // Home, help desk and version are looked up before the mutex is taken. The lookups leave this
    // module and may log or throw, and a failing help desk lookup leaves the text empty without
    // stopping the installation.
    const fs::path home = find_home();
    std::string helpdesk;
    try {
        helpdesk = qzSurgery::qzCurrentPractice().helpdesk();
    } catch (const std::exception& e) {
        _log.error("cannot read the practice's help desk: {}", e.what());
    }
    const std::string version =
        qzCfg2::qzCfgData().get_text(std::nullopt, "client_version").value_or("<unknown client version>");
    {
        // Runs on each install, also a repeated one, and puts back defaults over whatever the
        // setters stored.
        std::lock_guard lock(state().mutex);
        auto& ctx = state().ctx;
        ctx.log_file = qzLog2::logfile_name();
        // The last part of the home path serves as account name: "/home/user1" gives "user1". It
        // also stands in as staff name until set_staff_name() is called.
        ctx.local_account = home.filename().string();
        ctx.helpdesk = helpdesk;
        ctx.staff_name = ctx.local_account;
        // Starts as not public, the stricter case: mail_log() then does not preset the public
        // list, leaves the log box unticked and asks a second time before attaching the log.
        ctx.is_public_database = false;
        ctx.sender_email.reset();
        ctx.client_version = version;
        ctx.closing = false;
        state().home = home;
    }
    // Subscribed once per process and kept across uninstall and reinstall, unlike the
    // lost-connection subscription below, which lives only while installed.
    static std::once_flag closing;
    std::call_once(closing, [] {
        qzDispatcher::keep_for_process(qzDispatcher::subscribe<qzDispatcher::cApplicationClosing>(
            [](const qzDispatcher::cApplicationClosing&) { on_application_closing(); }));
    });
    std::lock_guard lock(state().mutex);
    // A repeated install must not hook in again: set_terminate() would then return on_terminate
    // itself, and the handler that was really there before would be lost.
    if (!state().installed) {
        state().previous = std::set_terminate(&on_terminate);
        state().connection_lost = new qzDispatcher::cConnection(
            qzDispatcher::subscribe<qzDispatcher::cConnectionLost>(&on_connection_lost, {.gui_thread = true}));
        state().installed = true;
    }
    _log.debug("exception handler installed, log file [{}], local account [{}]", state().ctx.log_file.string(),
               state().ctx.local_account);
    return true;
}

bool uninstall_wx_exception_handler()
{
    std::lock_guard lock(state().mutex);
    // Without a prior install nothing is touched, so a stray call cannot replace a terminate
    // handler set elsewhere.
    if (state().installed) {
        std::set_terminate(state().previous);  // null reinstates the system default
        state().previous = nullptr;
        delete state().connection_lost;
        state().connection_lost = nullptr;
        state().installed = false;
    }
    _log.debug("exception handler uninstalled");
    return true;
}

// ================================================================ window-free parts

cErrorText describe(const std::exception_ptr& error)
{
    cErrorText t{"unknown exception", ""};
    if (!error) return {"no exception", ""};
    try {
        std::rethrow_exception(error);
    } catch (...) {
        // The ABI call knows the type only while an exception is being handled, so it has to stay
        // inside this catch block.
        if (const std::type_info* ti = abi::__cxa_current_exception_type()) t.type = demangle(ti->name());
        try {
            // Rethrows the same exception to sort it once more; only a std::exception has a
            // what(). Passwords in it are masked here because the text goes into the log and the
            // dialog.
            throw;
        } catch (const std::exception& e) {
            t.value = qzLog2::mask_password(e.what());
        } catch (...) {
        }
    }
    return t;
}

// Decides in steps from sure to vague: the exception's class, then its SQLSTATE, then words in its
// message. Errors that are neither operational nor interface errors are refused at once, whatever
// their text says.
bool is_lost_connection(const std::exception& e, bool* message_unreadable)
{
    // Set at the start so that the caller gets a definite answer on every return path; it turns
    // true only when extracting the message throws.
    if (message_unreadable) *message_unreadable = false;
    const bool operational = dynamic_cast<const qzPG2::cOperationalError*>(&e) != nullptr;
    const bool interface = dynamic_cast<const qzPG2::cInterfaceError*>(&e) != nullptr;
    if (!operational && !interface) return false;
    // The layer raises this when the connection's status went bad.
    if (dynamic_cast<const qzPG2::cConnectionLostError*>(&e)) return true;
    // Class 08 holds whatever language the server speaks.
    if (const auto* pg = dynamic_cast<const qzPG2::cError*>(&e); pg && pg->sqlstate().starts_with("08")) return true;
    std::string msg;
    try {
        msg = qzPG2::extract_msg_from_pg_exception(e);
    } catch (...) {
        if (message_unreadable) *message_unreadable = true;
        return false;
    }
    // The words lack their first letter so that "Server" and "server" both match in a
    // case-sensitive search. "could not send data to server" counts as lost through "erver" and
    // the "end" in "send"; "could not connect to server: Connection refused" does not, having none
    // of the three endings.
    if (operational)
        return contains(msg, "erver") && (contains(msg, "term") || contains(msg, "abnorm") || contains(msg, "end"));
    // Interface errors are worded differently: "connection already closed" matches through
    // "onnect" and "close".
    return contains(msg, "onnect") && (contains(msg, "close") || contains(msg, "end"));
}

// Maps an exception to the way handle_uncaught_exception_wx() treats it. The first matching catch
// wins, so the special types must stay ahead of std::exception, or those derived from it would end
// up as `other`.
eErrorCase classify(const std::exception_ptr& error)
{
    if (!error) return eErrorCase::other;
    try {
        std::rethrow_exception(error);
    } catch (const cConsoleInterrupt&) {
        return eErrorCase::console_interrupt;
    } catch (const cDeadWindowError&) {
        return eErrorCase::dead_window;
    } catch (const cMissingModuleError&) {
        return eErrorCase::missing_module;
    } catch (const qzScanBackend::cBackendNotAvailableError&) {
        // XSane never set up for this user: the scan callers let it through.
        return eErrorCase::missing_module;
    } catch (const qzForms::cOOoBridgeMissingError&) {
        return eErrorCase::missing_module;
    } catch (const std::exception& e) {
        return is_lost_connection(e) ? eErrorCase::lost_connection : eErrorCase::other;
    } catch (...) {
    }
    return eErrorCase::other;
}

// Splits at white space only and keeps tokens with at least one character on both sides of their
// first "@". "Desk <a@b> @x y@" gives just "<a@b>"; a comma is no separator and stays part of its
// token.
std::vector<std::string> email_tokens(std::string_view text)
{
    std::vector<std::string> out;
    const char* ws = " \t\r\n\f\v";
    std::size_t i = 0;
    while (i < text.size()) {
        i = text.find_first_not_of(ws, i);
        if (i == std::string_view::npos) break;
        auto end = text.find_first_of(ws, i);
        std::string_view token = text.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
        auto at = token.find('@');
        if (at != std::string_view::npos && at > 0 && at + 1 < token.size()) out.emplace_back(token);
        if (end == std::string_view::npos) break;
        i = end;
    }
    return out;
}

// Inserts local time between stem and extension, so "run.log" becomes "run_", the stamp and
// ".log", and copies of one log sort by age. The stamp has 19 characters and fits the buffer. Two
// calls within the same second give the same name.
fs::path log_copy_name(const fs::path& log_file, const fs::path& home, std::chrono::system_clock::time_point when)
{
    std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm local{};
    ::localtime_r(&t, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d_%H-%M-%S", &local);
    return home / "quorel" / "logs" / (log_file.stem().string() + "_" + stamp + log_file.extension().string());
}

// Copies by hand instead of with std::filesystem, to control the open flags and mode. It answers
// false and logs when a file operation fails; a copy cut short by an error stays on disk.
bool copy_log_file(const fs::path& log_file, const fs::path& copy)
{
    // Lines still buffered by the logger would otherwise be absent from the copy.
    qzLog2::flush();
    try {
        fs::create_directories(copy.parent_path());
        int in = ::open(log_file.c_str(), O_RDONLY | O_CLOEXEC);
        if (in < 0) throw fs::filesystem_error("cannot open log file", log_file, std::error_code(errno, std::generic_category()));
        struct stat st{};
        ::fstat(in, &st);
        // The log holds patient data: the copy is the user's alone, and a
        // link planted at its name is not followed.
        int out = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (out < 0) {
            // close() may overwrite errno, so the reason is saved first.
            int err = errno;
            ::close(in);
            throw fs::filesystem_error("cannot create log copy", copy, std::error_code(err, std::generic_category()));
        }
        char buf[65536];
        bool ok = true;
        for (;;) {
            ssize_t n = ::read(in, buf, sizeof buf);
            // A signal may interrupt read() before any data arrived; that is no error, and the
            // read is simply repeated.
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                // Zero is the end of the file and a success; a negative count is a read error.
                ok = n == 0;
                break;
            }
            // write() may accept less than asked. If 40000 of 65536 bytes go out, the next round
            // writes the remaining 25536 from offset 40000.
            for (ssize_t off = 0; off < n;) {
                ssize_t w = ::write(out, buf + off, static_cast<std::size_t>(n - off));
                if (w < 0 && errno == EINTR) continue;
                if (w <= 0) {
                    ok = false;
                    break;
                }
                off += w;
            }
            if (!ok) break;
        }
        ::fchmod(out, 0600);
        // The copy takes over the times read from the original when it was opened. This has to
        // follow the last write, which would set the modification time anew.
        const struct timespec times[2] = {st.st_atim, st.st_mtim};
        ::futimens(out, times);
        // close() stands first in the condition so that it runs even after a failed write; its own
        // result counts too, since a delayed write error may only show up here.
        ok = ::close(out) == 0 && ok;
        ::close(in);
        if (!ok) throw fs::filesystem_error("cannot write log copy", copy, std::make_error_code(std::errc::io_error));
        return true;
    } catch (const std::exception& e) {
        _log.error("cannot copy log file [{}] to [{}]: {}", log_file.string(), copy.string(), e.what());
        return false;
    }
}

// The five %s are filled in the order of the list at the end, so text and list must change
// together. The leading space of the last lines is significant: Launchpad's mail interface takes
// indented lines as commands.
std::string bug_report_body(const std::string& comment, const std::string& client_version,
                            const std::string& local_account, const std::string& staff_name, const std::string& sender)
{
    return qzI18N::subst(
        "Report sent via Quorel's handler for unexpected exceptions.\n\n"
        "user comment  : %s\n\n"
        "client version: %s\n\n"
        "system account: %s\n"
        "staff member  : %s\n"
        "sender email  : %s\n\n"
        " # enable Launchpad bug tracking\n"
        " affects quorel\n"
        " tag automatic-report\n"
        " importance medium\n\n",
        {comment, client_version, local_account, staff_name, sender});
}

// ================================================================ the chain

void handle_uncaught_exception_wx(const std::exception_ptr& error)
{
    try {
        const cErrorText text = describe(error);
        _log.debug("unhandled exception caught: {}: {}", text.type, text.value);
        qzLog2::log_stack_trace({}, error);

        // Ctrl-C is settled first, before any window or setting is touched: it only queues the
        // closing of the main window.
        eErrorCase kind = classify(error);
        if (kind == eErrorCase::console_interrupt) {
            std::cout << "<Ctrl-C>: Shutting down ..." << std::endl;
            queue_close(current_top_window());
            return;
        }

        // The code that failed may not have got to resetting its busy cursor, and the boxes below
        // need a normal pointer.
        if (wxTheApp && wxIsBusy()) wxEndBusyCursor();

        const cReportContext ctx = report_context();
        // Tested ahead of the other cases so that no box opens during shutdown. Windows already
        // destroyed are normal at that stage and get no extra log entry.
        if (ctx.closing) {
            if (kind != eErrorCase::dead_window) qzLog2::log_stack_trace("error while closing", error);
            return;
        }
        if (kind == eErrorCase::dead_window) {
            _log.warning("continuing and hoping for the best");
            return;
        }
        if (kind == eErrorCase::missing_module) {
            _log.error("module [{}] not installed", text.value);
            qzGuiHelpers::qz_show_error(
                qzI18N::subst(tr("Quorel detected that parts of it are not\nproperly installed. The following "
                                 "message\nnames the missing part:\n\n \"%s\"\n\nPlease make sure to get the "
                                 "missing\nparts installed. Otherwise some of the\nfunctionality will not be "
                                 "accessible."),
                              {text.value}),
                tr("Missing Quorel module"));
            return;
        }

        qzCfg2::qzCfgData cfg;
        // The first unexpected error switches debug mode on, in the settings and in the logger.
        // The error is then logged once more, because the debug line at the top may have been
        // dropped at the former level. Later errors find the flag set and skip this.
        if (!cfg.get_flag(std::nullopt, "debug")) {
            _log.warning("enabling debug mode");
            cfg.set_option("debug", true);
            qzLog2::set_level(qzLog2::eLevel::debug);
            _log.debug("unhandled exception caught: {}: {}", text.type, text.value);
            qzLog2::log_stack_trace({}, error);
        }

        if (kind == eErrorCase::lost_connection) {
            _log.error("lost connection");
            qzLog2::log_stack_trace({}, error);
            // Shares the flag with on_connection_lost(): if that one has already queued or opened
            // the box, this only flushes the log.
            if (!g_lost_notice_due.exchange(true)) {
                show_lost_connection_notice();
                g_lost_notice_due = false;
            } else {
                qzLog2::flush();
            }
            return;
        }
        // A database error whose message cannot even be read is shown like any other.
        try {
            // Rethrown to get at the exception object. classify() has already ruled out a lost
            // connection, so the returned answer is ignored and only the unreadable flag matters.
            std::rethrow_exception(error);
        } catch (const qzPG2::cError& e) {
            bool unreadable = false;
            is_lost_connection(e, &unreadable);
            if (unreadable)
                std::cout << "cannot extract message from PostgreSQL exception\n" << text.type << ": " << text.value
                          << std::endl;
        } catch (...) {
        }

        qzLog2::log_stack_trace({}, error);
        // The name is fixed before the dialog opens, so the path shown there is the one written
        // afterwards.
        const fs::path copy = log_copy_name(ctx.log_file, state().home, std::chrono::system_clock::now());
        std::string comment;
        if (wxTheApp) {
            cUnhandledExceptionDlg dlg(nullptr, {.error = text,
                                                 .stack = qzLog2::stack_trace_lines(error),
                                                 .log_copy = copy,
                                                 .helpdesk = ctx.helpdesk,
                                                 .sender_email = ctx.sender_email,
                                                 .top_window = current_top_window()});
            // The dialog's result is not needed: both ways of closing it lead on to the log copy.
            // With no application running, the dialog is left out and the comment stays empty.
            dlg.ShowModal();
            comment = dlg.comment();
        }
        save_log_copy(comment, ctx.log_file, copy);
    } catch (...) {
        // The last line of defence must not fall itself.
        try {
            _log.critical("the exception handler failed: {}", qzLog2::describe_exception(std::current_exception()));
        } catch (...) {
        }
    }
}

// ================================================================ the dialog

cUnhandledExceptionDlg::cUnhandledExceptionDlg(wxWindow* parent, cExceptionDlgData data)
    : wxgUnhandledExceptionDlg(parent), m_data(std::move(data))
{
    // Looked up once, as both tooltips below name the same address.
    const std::string list = public_bug_list_address();
    m_TCTRL_helpdesk->SetValue(to_wx(m_data.helpdesk));
    m_TCTRL_logfile->SetValue(to_wx(m_data.log_copy.string()));
    m_TCTRL_exc_type->SetValue(to_wx(m_data.error.type));
    m_TCTRL_exc_value->SetValue(to_wx(m_data.error.value));
    std::string stack;
    for (const auto& line : m_data.stack) stack += line + "\n";
    m_TCTRL_traceback->SetValue(to_wx(stack));
    // A missing or blank address leaves the field with the content it was created with.
    if (m_data.sender_email && !qzTools::is_blank(*m_data.sender_email))
        m_TCTRL_sender->SetValue(to_wx(*m_data.sender_email));
    m_TCTRL_sender->SetToolTip(to_wx(qzI18N::subst(
        tr("Please enter your email address here so that the developers can give\nyou feedback directly. Otherwise "
           "they will answer on the\nbugs mailing list <%s>."),
        {list})));
    m_BTN_mail->SetToolTip(to_wx(qzI18N::subst(
        tr("Email a bug report to the developers.\n\nPlease subscribe to the bugs mailing list <%s> or check its "
           "archive\nfor their answer. If you give your email address as sender\nthey can reply to you "
           "directly."),
        {list})));
    Fit();
    m_TCTRL_comment->SetFocus();
}

std::string cUnhandledExceptionDlg::comment() const { return qzTools::trim(from_wx(m_TCTRL_comment->GetValue())); }

void cUnhandledExceptionDlg::_on_close_button_pressed(wxCommandEvent&) { qzGuiHelpers::end_dialog(this, wxID_OK); }

// Saves the log before asking for the shutdown. handle_uncaught_exception_wx() writes to the same
// name again once the dialog has closed, replacing this copy.
void cUnhandledExceptionDlg::_on_close_quorel_button_pressed(wxCommandEvent&)
{
    save_log_copy(comment(), report_context().log_file, m_data.log_copy);
    queue_close(m_data.top_window);
    qzGuiHelpers::end_dialog(this, wxID_CANCEL);
}

void cUnhandledExceptionDlg::_on_view_log_button_pressed(wxCommandEvent&)
{
    qzLog2::flush();
    // Opens the live log, because the copy named in the dialog is normally written only after it
    // closes.
    const fs::path log = report_context().log_file;
    qzMimeLib::show_file_in_background(log, [](const std::string& message) {
        // The message is passed on through call_after so that the box is opened on the GUI thread;
        // it is captured by value, as the callback's argument may be gone by then.
        qzGuiBroker::call_after([message] { qzGuiHelpers::qz_show_error(message, tr("Showing the log file")); });
    });
}

void cUnhandledExceptionDlg::_on_mail_button_pressed(wxCommandEvent&)
{
    std::string sender = qzTools::trim(from_wx(m_TCTRL_sender->GetValue()));
    // A hint left untouched in the field is not an address; emptied here, it makes mail_log()
    // write "<not supplied>".
    if (sender == tr(k_sender_placeholder)) sender.clear();
    mail_log(this, comment(), qzTools::trim(from_wx(m_TCTRL_helpdesk->GetValue())), sender);
}

// ================================================================ mail_log

namespace {

// None means Cancel, an empty string means OK on an empty field. Both callers below treat the two
// alike through value_or("").
std::optional<std::string> ask_text(wxWindow* parent, const std::string& message, const std::string& value = {})
{
    wxTextEntryDialog dlg(parent, to_wx(message), to_wx(tr(k_mail_caption)), to_wx(value));
    if (dlg.ShowModal() != wxID_OK) return std::nullopt;
    return from_wx(dlg.GetValue());
}

std::string join(const std::vector<std::string>& items, std::string_view sep)
{
    std::string out;
    // The separator goes before each item but the first: "a@b" and "c@d" joined by a space give
    // "a@b c@d". It relies on the first item not being empty, which holds for what email_tokens()
    // returns.
    for (const auto& i : items) {
        if (!out.empty()) out += sep;
        out += i;
    }
    return out;
}

}  // namespace

// Collects comment, receivers and consent in a series of modal questions, then sends. Without
// receivers or the final yes it stops, leaving just a log line; once sending is tried, the outcome
// is told in the status line.
void mail_log(wxWindow* parent, const std::optional<std::string>& comment_in,
              const std::optional<std::string>& helpdesk, const std::optional<std::string>& sender_in)
{
    const cReportContext ctx = report_context();
    const std::string list = public_bug_list_address();

    std::string comment = qzTools::trim(comment_in.value_or(""));
    // Asked for only if the caller brought none. Cancel here does not stop the report; a fixed
    // text takes the comment's place.
    if (comment.empty()) {
        comment = qzTools::trim(
            ask_text(parent, tr("Please enter a short note on what you\nwere about to do in Quorel:")).value_or(""));
        if (comment.empty()) comment = "<user did not comment on bug report>";
    }

    std::vector<std::string> receivers = email_tokens(helpdesk.value_or(""));
    // The public list is proposed only for a public database without a help desk address. For
    // others the user has to type it in the next dialog.
    if (receivers.empty() && ctx.is_public_database) receivers.push_back(list);

    const std::string edit_msg =
        tr("Edit the list of email addresses to send the\nbug report to (separate addresses by spaces).") + "\n\n" +
        qzI18N::subst(tr("Note that <%s> refers to\nthe public (!) Quorel bugs mailing list."), {list});
    // The edited text alone decides who gets the mail: the proposal is parsed anew, and words
    // without a usable "@" fall out. Cancel counts as an empty list and ends the report.
    const std::string edited = qzTools::trim(ask_text(parent, edit_msg, join(receivers, " ")).value_or(""));
    if (edited.empty()) {
        _log.info("bug report not sent: no receivers");
        return;
    }
    receivers = email_tokens(edited);
    if (receivers.empty()) {
        _log.info("bug report not sent: no e-mail address among [{}]", edited);
        return;
    }

    bool include_log = false;
    {
        qzGuiHelpers::c2ButtonQuestionDlg dlg(
            parent, tr(k_mail_caption),
            qzI18N::subst(tr("Your bug report will be sent to:\n\n%s\n\nMake sure you have reviewed the log file for "
                             "potentially\nsensitive information before sending out the bug report.\n\nNote that "
                             "emailing the report may take a while depending\non the speed of your internet "
                             "connection.\n"),
                          {join(receivers, "\n")}),
            {{tr("Send report"), tr("Yes, send the bug report."), false},
             {tr("Cancel"), tr("No, do not send the bug report."), false}},
            {.show_checkbox = true, .checkbox_msg = tr("include log file in bug report")});
        // The dialog offers no parameter here for the initial tick, so the box is found by its
        // window name. It starts ticked only for a public database.
        if (auto* box = dynamic_cast<wxCheckBox*>(wxWindow::FindWindowByName("_CHBOX_dont_ask_again", &dlg)))
            box->SetValue(ctx.is_public_database);
        // Only the positive answer sends; the close box or Escape cancel.
        if (dlg.ShowModal() != wxID_YES) {
            _log.info("bug report not sent: cancelled");
            return;
        }
        include_log = dlg.checkbox_is_checked();
    }
    // A log from a database that is not public may hold patient data, so the tick alone is not
    // enough. Closing this question without an answer counts as no; the report then goes out
    // without the log.
    if (include_log && !ctx.is_public_database) {
        include_log =
            qzGuiHelpers::qz_show_question(
                tr("The database you are connected to is marked as\n\"in-production with controlled access\".\n\nYou "
                   "indicated that you want to include the log\nfile in your bug report. While this is often\nuseful "
                   "for debugging the log file might contain\nbits of patient data which must not be sent out\n"
                   "without de-identification.\n\nPlease confirm that you want to include the log !"),
                tr(k_mail_caption))
                .value_or(false);
    }

    std::string sender = qzTools::trim(sender_in.value_or(""));
    if (sender.empty()) sender = tr("<not supplied>");
    const std::string body = bug_report_body(comment, ctx.client_version, ctx.local_account, ctx.staff_name, sender);

    std::vector<qzNetworkTools::cAttachment> attachments;
    if (include_log) {
        // Logged and flushed before the log is attached, so the file sent carries the comment as
        // well.
        _log.error("user comment: {}", comment);
        _log.warning("syncing log file for emailing");
        qzLog2::flush();
        attachments.push_back({ctx.log_file, "text/plain", "quoted-printable"});
    }

    const auto settings = qzNetworkTools::mail_settings();
    // The body goes out in the system encoding; a comment it cannot carry
    // still reaches the developers, in UTF-8.
    std::string encoding = qzI18N::get_encoding();
    try {
        (void)qzCfg2::encode_text(body, encoding);
    } catch (const std::exception&) {
        encoding = "utf-8";
    }
    std::optional<qzNetworkTools::cMailAuth> auth;
    // Login is used only if a password is configured; the user name falls back on the sender
    // address, then on an empty text.
    if (settings.password) auth = qzNetworkTools::cMailAuth{settings.user.value_or(settings.sender.value_or("")), *settings.password};

    // Stays false on every failure, so a thrown error and a refused mail end in the same status
    // text.
    bool sent = false;
    {
        wxBusyCursor busy;
        try {
            // Thrown inside the try so that a missing sender takes the same path as a failed
            // delivery: logged, then reported in the status line.
            if (!settings.sender) throw qzNetworkTools::cMailError("no default mail sender configured");
            sent = qzNetworkTools::send_mail(body, {.sender = ctx.staff_name + " <" + *settings.sender + ">",
                                                    .receiver = receivers,
                                                    .server = settings.server,
                                                    .auth = auth,
                                                    .subject = "<bug>: " + comment,
                                                    .encoding = encoding,
                                                    .attachments = attachments});
        } catch (const std::exception& e) {
            _log.error("cannot send bug report: {}", e.what());
        }
    }
    qzDispatcher::send_statustext(sent ? tr("Bug report has been emailed.") : tr("Bug report COULD NOT be emailed."));
}

}  // namespace qzExceptionHandlingWidgets
