/*
 * Checks how uncaught errors are sorted, logged, shown to the user and mailed to a help desk. An
 * error travels as a `std::exception_ptr`: `classify()` names its case, and
 * `handle_uncaught_exception_wx()` closes the client, writes a log line, shows a message box or
 * opens the exception dialog. The first tests need no window. Those on the `ExceptionHandling`
 * fixture work in a temporary home directory and read back the log and its copies. The cExpect
 * classes stand in for the user when a modal dialog opens, and `cSmtpFixture` collects the mails
 * for inspection.
 */
#include "qzExceptionHandlingWidgets.hpp"

#include "test_qzNetworkTools_mail.hpp"
#include "test_qzNetworkTools_servers.hpp"
#include "qzCfg2.hpp"
#include "qzDispatcher.hpp"
#include "qzFormsLetters.hpp"
#include "qzGuiBroker.hpp"
#include "qzGuiHelpers.hpp"
#include "qzGuiTest.hpp"
#include "qzLog2.hpp"
#include "qzPG2.hpp"
#include "qzPG2Errors.hpp"
#include "qzScanBackend.hpp"
#include "qzTools.hpp"

#include <gmock/gmock.h>

#include <wx/checkbox.h>
#include <wx/msgdlg.h>
#include <wx/testing.h>
#include <wx/textctrl.h>
#include <wx/textdlg.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace qzExceptionHandlingWidgets;
using qzGuiHelpers::from_wx;
using qzGuiHelpers::to_wx;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

namespace {

// Throwing and catching is done here so that the pointer holds an exception of exactly type E. The
// argument should have its concrete type, because a base class parameter would slice it. Any
// copyable type works, even an int.
template <class E>
std::exception_ptr thrown(E error)
{
    try {
        throw error;
    } catch (...) {
        return std::current_exception();
    }
}

// A file that cannot be opened gives an empty string, so a missing log shows up as a failed text
// comparison and not as an exception.
std::string slurp(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// ---------------------------------------------------------------- without a window

TEST(qzExceptionHandling, classification_of_errors)
{
    using qzPG2::cErrorDetails;
    struct cCase {
        const char* name;
        std::exception_ptr error;
        eErrorCase expected;
    };
    // Several rows come in pairs that differ in one point. The same French message is a lost
    // connection with SQLSTATE 08006 but "other" without it, and "already closed" counts for a
    // connection but not for a cursor. The integrity error shows that mentioning the server is not
    // enough.
    const std::vector<cCase> cases = {
        {"console interrupt", thrown(cConsoleInterrupt()), eErrorCase::console_interrupt},
        {"dead window", thrown(cDeadWindowError("window gone")), eErrorCase::dead_window},
        {"missing module", thrown(cMissingModuleError("qzFancyPlugin")), eErrorCase::missing_module},
        {"scanning program not set up",
         thrown(qzScanBackend::cBackendNotAvailableError("XSane not properly installed for this user")),
         eErrorCase::missing_module},
        {"office bridge missing", thrown(qzForms::cOOoBridgeMissingError("cannot load the office bridge")),
         eErrorCase::missing_module},
        {"status went bad", thrown(qzPG2::cConnectionLostError("whatever the text")), eErrorCase::lost_connection},
        {"server terminated abnormally",
         thrown(qzPG2::cOperationalError("server closed the connection unexpectedly\n\tThis probably means the "
                                         "server terminated abnormally")),
         eErrorCase::lost_connection},
        {"translated message, class 08",
         thrown(qzPG2::cOperationalError("la connexion au serveur a été perdue",
                                         cErrorDetails{.sqlstate = "08006"})),
         eErrorCase::lost_connection},
        {"translated message, no SQLSTATE", thrown(qzPG2::cOperationalError("la connexion au serveur a été perdue")),
         eErrorCase::other},
        {"interface error on a closed connection", thrown(qzPG2::cInterfaceError("connection already closed")),
         eErrorCase::lost_connection},
        {"interface error of another kind", thrown(qzPG2::cInterfaceError("cursor already closed")),
         eErrorCase::other},
        {"integrity error mentioning the server",
         thrown(qzPG2::cIntegrityError("server says: duplicate key ends here", cErrorDetails{.sqlstate = "23505"})),
         eErrorCase::other},
        {"plain error", thrown(std::runtime_error("boom")), eErrorCase::other},
        {"not even a std::exception", thrown(42), eErrorCase::other},
    };
    for (const auto& c : cases) EXPECT_EQ(classify(c.error), c.expected) << c.name;
}

TEST(qzExceptionHandling, email_tokens_log_copy_name_and_body)
{
    EXPECT_EQ(email_tokens("Call 555-123 or write to help@practice.example and it@practice.example"),
              (std::vector<std::string>{"help@practice.example", "it@practice.example"}));
    // Neither a web address nor an "@" standing alone counts as a mail address.
    EXPECT_TRUE(email_tokens("https://www.quorel.example/help @ noon").empty());
    EXPECT_TRUE(email_tokens("").empty());

    std::tm tm{};
    // `tm_year` counts from 1900 and `tm_mon` from 0, so these values mean January 2026.
    tm.tm_year = 2026 - 1900;
    tm.tm_mon = 0;
    tm.tm_mday = 31;
    tm.tm_hour = 13;
    tm.tm_min = 5;
    tm.tm_sec = 9;
    // A negative value lets `mktime` find out whether daylight saving time applies. The time is
    // built as local time and expected back as 13-05-09, so the test does not depend on the
    // machine's time zone.
    tm.tm_isdst = -1;
    auto when = std::chrono::system_clock::from_time_t(std::mktime(&tm));
    // The copy leaves the hidden directory for quorel/logs under the home directory, and the time
    // goes between the file's stem and its extension.
    EXPECT_EQ(log_copy_name("/home/doc/.quorel/quorel-4711.log", "/home/doc", when),
              fs::path("/home/doc/quorel/logs/quorel-4711_2026-01-31_13-05-09.log"));

    // The whole text is compared, so a change to the blank lines or to the space in front of the
    // tracker commands shows up here.
    EXPECT_EQ(bug_report_body("it broke", "0.9.11", "doc", "Dr. A B (ab = doc)", "<not supplied>"),
              "Report sent via Quorel's handler for unexpected exceptions.\n\nuser comment  : it broke\n\n"
              "client version: 0.9.11\n\nsystem account: doc\nstaff member  : Dr. A B (ab = doc)\n"
              "sender email  : <not supplied>\n\n # enable Launchpad bug tracking\n affects quorel\n"
              " tag automatic-report\n importance medium\n\n");
}

// A marker to compare by address. A real terminate handler must not return, as this one does, so
// the test below puts the former handler back before it ends.
void no_terminate_handler() {}
// Called from a noexcept lambda, so the exception cannot leave it and the runtime calls
// `std::terminate`.
[[noreturn]] void throw_escaping() { throw std::runtime_error("escaped everything"); }

// GoogleTest runs suites whose names end in "DeathTest" before the others, which matters because
// forking is unreliable once other threads are running.
TEST(qzExceptionHandlingDeathTest, error_escaping_the_event_loop_leaves_a_log_copy_and_ends_the_process)
{
    // `mkdtemp` replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/qz-exc-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const fs::path home = tmpl;
    const char* old = std::getenv("HOME");
    // The value is copied because a later `setenv` may invalidate the pointer from `getenv`.
    const std::string old_home = old ? old : "";
    // The forked child must see the same directory (a re-executed one would make its own).
    ::testing::FLAGS_gtest_death_test_style = "fast";
    // The block runs in a forked child, so its changes to HOME, the log and the terminate handler
    // do not reach this process. What remains is the directory on disk, which is examined below.
    EXPECT_DEATH(
        {
            setenv("HOME", home.c_str(), 1);
            qzTools::qzPaths().init_paths();
            qzLog2::open_file(home / "quorel-death.log");
            install_wx_exception_handler();
            []() noexcept { throw_escaping(); }();
        },
        "");
    std::vector<fs::path> copies;
    std::error_code ec;
    // With an error code, a missing directory gives an empty range and not an exception, so the
    // size check reports the failure.
    for (const auto& e : fs::directory_iterator(home / "quorel" / "logs", ec)) copies.push_back(e.path());
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_THAT(slurp(copies[0]), HasSubstr("unhandled exception outside the event loop: std::runtime_error: "
                                            "escaped everything"));
    fs::remove_all(home, ec);
    setenv("HOME", old_home.c_str(), 1);

    // Uninstalling gives the process its previous handler back.
    std::terminate_handler before = std::set_terminate(&no_terminate_handler);
    install_wx_exception_handler();
    EXPECT_NE(std::get_terminate(), &no_terminate_handler);
    uninstall_wx_exception_handler();
    EXPECT_EQ(std::get_terminate(), &no_terminate_handler);
    std::set_terminate(before);
}

// ---------------------------------------------------------------- with windows

class cExpectExceptionDlg : public wxExpectModalBase<cUnhandledExceptionDlg, cExpectExceptionDlg> {
public:
    // The function takes the place of the modal loop: it gets the real dialog, may click its
    // buttons, and its result becomes that of `ShowModal()`.
    explicit cExpectExceptionDlg(std::function<int(cUnhandledExceptionDlg*)> play) : m_play(std::move(play)) {}

protected:
    int OnInvoked(cUnhandledExceptionDlg* dlg) const override { return m_play(dlg); }

private:
    std::function<int(cUnhandledExceptionDlg*)> m_play;
};

struct cShown {
    std::string message, title;
};

class cExpectMessage : public wxExpectModalBase<wxMessageDialog, cExpectMessage> {
public:
    // `meanwhile` runs while the box is up.
    cExpectMessage(int answer, cShown* shown, std::function<void()> meanwhile = {})
        : m_answer(answer), m_shown(shown), m_meanwhile(std::move(meanwhile))
    {
    }

protected:
    // The texts go out through a pointer because this method is const and the dialog is gone by
    // the time a test looks at them. `m_shown` is not checked, so it must not be null. The texts
    // are stored before `m_meanwhile` runs.
    int OnInvoked(wxMessageDialog* dlg) const override
    {
        m_shown->message = from_wx(dlg->GetMessage());
        m_shown->title = from_wx(dlg->GetTitle());
        if (m_meanwhile) m_meanwhile();
        return m_answer;
    }

private:
    int m_answer;
    cShown* m_shown;
    std::function<void()> m_meanwhile;
};

class cExpectText : public wxExpectModalBase<wxTextEntryDialog, cExpectText> {
public:
    // Answers with `answer`, or with the offered value when none; `cancel`
    // closes the dialog instead.
    explicit cExpectText(std::optional<std::string> answer, std::string* offered = nullptr, bool cancel = false)
        : m_answer(std::move(answer)), m_offered(offered), m_cancel(cancel)
    {
    }

protected:
    int OnInvoked(wxTextEntryDialog* dlg) const override
    {
        // Read before the answer is set, otherwise a test would see its own text and not the
        // dialog's proposal.
        if (m_offered) *m_offered = from_wx(dlg->GetValue());
        if (m_cancel) return wxID_CANCEL;
        // No answer accepts the proposal, while an empty string replaces it with nothing. The mail
        // tests rely on this difference.
        if (m_answer) dlg->SetValue(to_wx(*m_answer));
        return wxID_OK;
    }

private:
    std::optional<std::string> m_answer;
    std::string* m_offered;
    bool m_cancel;
};

class cExpectQuestion : public wxExpectModalBase<qzGuiHelpers::c2ButtonQuestionDlg, cExpectQuestion> {
public:
    // `tick` none leaves the box as offered; `offered` records how it was offered.
    cExpectQuestion(int answer, std::optional<bool> tick, bool* offered, std::string* question = nullptr)
        : m_answer(answer), m_tick(tick), m_offered(offered), m_question(question)
    {
    }

protected:
    int OnInvoked(qzGuiHelpers::c2ButtonQuestionDlg* dlg) const override
    {
        auto* box = dynamic_cast<wxCheckBox*>(wxWindow::FindWindowByName("_CHBOX_dont_ask_again", dlg));
        if (box) {
            // Recorded before the tick is changed, so it shows what the dialog offered. If there
            // is no check box, `m_offered` keeps its initial value, which is why tests start it
            // with the opposite of what they expect.
            if (m_offered) *m_offered = box->GetValue();
            if (m_tick) box->SetValue(*m_tick);
        }
        if (m_question)
            if (auto* q = wxWindow::FindWindowByName("_LBL_question", dlg)) *m_question = from_wx(q->GetLabel());
        return m_answer;
    }

private:
    int m_answer;
    std::optional<bool> m_tick;
    bool* m_offered;
    std::string* m_question;
};

class ExceptionHandling : public qzGuiTest::cGuiTest {
protected:
    void SetUp() override
    {
        qzGuiTest::cGuiTest::SetUp();
        // A skip in the base class returns from its own `SetUp()` alone, so it has to be asked for
        // here. `TearDown()` runs after a skip too and needs the same check, or it would set HOME
        // from a string that was never filled.
        if (IsSkipped()) return;
        char tmpl[] = "/tmp/qz-exc-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        m_home = tmpl;
        const char* old = std::getenv("HOME");
        m_old_home = old ? old : "";
        setenv("HOME", m_home.c_str(), 1);
        // Has to follow the change of HOME so that the program's paths lead into the temporary
        // directory. `TearDown()` repeats the call after putting HOME back.
        qzTools::qzPaths().init_paths();
        qzLog2::open_file(m_home / "quorel-test.log");
        // With debug mode already on, the handler has nothing to switch. The test for that switch
        // turns it off again first.
        qzCfg2::qzCfgData().set_option("debug", true);
        install_wx_exception_handler();
        set_helpdesk("help@practice.example");
        set_client_version("0.9.11");
        m_status = qzDispatcher::cConnection(
            [this](const qzDispatcher::cKwargs& kw) {
                // A status message without "msg" is kept as an empty string, so it still counts as
                // an entry.
                m_statustexts.push_back(qzDispatcher::kw_get<std::string>(kw, "msg").value_or(""));
            },
            {.signal = "statustext"});
    }
    void TearDown() override
    {
        if (IsSkipped()) return;
        // The callback uses this fixture object, so it must be disconnected before the object is
        // destroyed.
        m_status.disconnect();
        uninstall_wx_exception_handler();
        // Removes what `mail_settings()` added, so one test's mail server does not leak into the
        // next.
        qzCfg2::qzCfgData().remove_source("explicit");
        setenv("HOME", m_old_home.c_str(), 1);
        qzTools::qzPaths().init_paths();
        std::error_code ec;
        fs::remove_all(m_home, ec);
    }

    std::string log_text() const
    {
        // Log lines may still be buffered, so they are written out before the file is read.
        qzLog2::flush();
        return slurp(m_home / "quorel-test.log");
    }
    std::vector<fs::path> log_copies() const
    {
        std::vector<fs::path> out;
        // The directory may not exist if no copy was made. The error code turns that into an empty
        // list, which the quiet cases check for.
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(m_home / "quorel" / "logs", ec)) out.push_back(e.path());
        return out;
    }
    // A frame as the application's top window, watched for its close.
    wxWeakRef<wxFrame> top_window()
    {
        wxFrame* f = frame();
        wxTheApp->SetTopWindow(f);
        // The weak reference turns null when the frame is destroyed, so a test can go on asking
        // about the window after its close.
        return wxWeakRef<wxFrame>(f);
    }
    void mail_settings(const std::string& server)
    {
        std::istringstream in("[mail]\nsender = bugs@practice.example\nserver = " + server + "\n");
        qzCfg2::qzCfgData().add_stream_source("explicit", in);
    }

    fs::path m_home;
    std::string m_old_home;
    std::vector<std::string> m_statustexts;
    qzDispatcher::cConnection m_status;
};

// The quiet cases of the chain: no exception dialog, no log copy.
TEST_F(ExceptionHandling, quiet_cases_of_the_handler_chain)
{
    {
        auto top = top_window();
        ::testing::internal::CaptureStdout();
        {
            // No dialog is expected here, so the driver has no answers to give. The inner block
            // limits it to this one call.
            qzGuiTest::cModalDriver none({});
            handle_uncaught_exception_wx(thrown(cConsoleInterrupt()));
        }
        EXPECT_THAT(::testing::internal::GetCapturedStdout(), HasSubstr("<Ctrl-C>: Shutting down ..."));
        EXPECT_TRUE(top) << "the close is queued, not done inside the handler";
        // The close waits in the event queue, so events must be pumped before it can happen. A
        // destroyed window and a hidden one both count as closed.
        EXPECT_TRUE(qzGuiTest::pump_until([&] { return !top || !top->IsShown(); })) << "the top window closes";
    }
    {
        qzGuiTest::cModalDriver none({});
        handle_uncaught_exception_wx(thrown(cDeadWindowError("window gone")));
    }
    EXPECT_THAT(log_text(), HasSubstr("continuing and hoping for the best"));

    cShown shown;
    wxTEST_DIALOG(handle_uncaught_exception_wx(thrown(cMissingModuleError("qzFancyPlugin"))),
                  cExpectMessage(wxID_OK, &shown));
    EXPECT_EQ(shown.title, "Missing Quorel module");
    EXPECT_THAT(shown.message, HasSubstr("names the missing part:\n\n \"qzFancyPlugin\""));
    EXPECT_THAT(log_text(), HasSubstr("module [qzFancyPlugin] not installed"));

    // One error is recognised by its English text, the other by SQLSTATE 08006 alone; both must
    // lead to the same box.
    for (auto error : {thrown(qzPG2::cOperationalError("server closed the connection unexpectedly\n\tThis probably "
                                                       "means the server terminated abnormally")),
                       thrown(qzPG2::cOperationalError("la connexion au serveur a été perdue",
                                                       qzPG2::cErrorDetails{.sqlstate = "08006"}))}) {
        // Cleared so that the first round's texts cannot satisfy the checks of the second.
        shown = {};
        wxTEST_DIALOG(handle_uncaught_exception_wx(error), cExpectMessage(wxID_OK, &shown));
        EXPECT_EQ(shown.title, "Lost connection");
        EXPECT_THAT(shown.message, AllOf(HasSubstr("The connection to the database was lost."),
                                         HasSubstr("not saved yet"), HasSubstr("again by itself"),
                                         Not(HasSubstr("expired")), Not(HasSubstr("restart a new"))));
    }
    EXPECT_THAT(log_text(), HasSubstr("lost connection"));
    EXPECT_TRUE(log_copies().empty());

    // Once the client is closing, errors are only logged.
    qzDispatcher::send("application_closing");
    {
        qzGuiTest::cModalDriver none({});
        // An unexpected error, a lost connection and a missing module would each open a dialog at
        // other times. Trying the three shows that closing takes precedence over the kind of
        // error.
        handle_uncaught_exception_wx(thrown(std::runtime_error("late error")));
        handle_uncaught_exception_wx(thrown(qzPG2::cConnectionLostError("server closed the connection")));
        handle_uncaught_exception_wx(thrown(cMissingModuleError("qzFancyPlugin")));
    }
    EXPECT_THAT(log_text(), HasSubstr("error while closing"));
    EXPECT_TRUE(log_copies().empty());
}

// Work that the database layer saw fail for a lost connection, on whichever
// thread: the same box, once for the failures that come together.
TEST_F(ExceptionHandling, work_lost_with_its_connection_shows_one_box_at_a_time)
{
    // Windows may be used from the main thread alone. `CallAfter` queues the function for that
    // thread, so a loss reported by a worker can still end in a message box.
    qzGuiBroker::set_call_after([](std::function<void()> fn) { wxTheApp->CallAfter(std::move(fn)); });
    // Sends the signal from whichever thread calls it, as the tests below do from a worker and
    // from the main thread.
    auto lost = [] {
        qzDispatcher::send(qzPG2::k_connection_lost_signal,
                           {{"msg", std::string("server closed the connection unexpectedly")}});
    };
    {
        SCOPED_TRACE("three workers' reads fail together, another while the box is open");
        cShown shown;
        // A second box would fail the expectation as unexpected.
        wxTEST_DIALOG(
            {
                std::thread workers([&] {
                    // The main thread waits in `join()` while these are sent and pumps events
                    // afterwards. The three reports are therefore already made when the first box
                    // opens, and one box has to answer for them.
                    for (int i = 0; i < 3; ++i) lost();
                });
                workers.join();
                qzGuiTest::pump_for(300);
            },
            cExpectMessage(wxID_OK, &shown, [&] {
                // A fourth loss arrives while the box is up. The events are pumped so that a
                // second box would have the chance to appear.
                lost();
                qzGuiTest::pump_for(100);
            }));
        EXPECT_EQ(shown.title, "Lost connection");
        EXPECT_THAT(shown.message, AllOf(HasSubstr("The connection to the database was lost."),
                                         HasSubstr("not saved yet"), HasSubstr("again by itself"),
                                         Not(HasSubstr("expired")), Not(HasSubstr("restart a new"))));
        EXPECT_THAT(log_text(), HasSubstr("lost connection: server closed the connection unexpectedly"));
    }
    {
        SCOPED_TRACE("a loss after the box was closed");
        cShown shown;
        // Closing the first box must end the suppression, so a later loss is shown again.
        wxTEST_DIALOG(
            {
                lost();
                qzGuiTest::pump_for(200);
            },
            cExpectMessage(wxID_OK, &shown));
        EXPECT_EQ(shown.title, "Lost connection");
    }
    {
        SCOPED_TRACE("uninstalled: nothing shown");
        // Uninstalling must also stop the reaction to the connection signal. The handler goes back
        // in at the end of the block because the next one needs it.
        uninstall_wx_exception_handler();
        qzGuiTest::cModalDriver none({});
        lost();
        qzGuiTest::pump_for(200);
        install_wx_exception_handler();
    }
    {
        SCOPED_TRACE("while closing: logged only");
        qzDispatcher::send("application_closing");
        qzGuiTest::cModalDriver none({});
        lost();
        qzGuiTest::pump_for(200);
        EXPECT_THAT(log_text(), HasSubstr("lost connection while closing"));
    }
    // The hook was set for the whole process and not for this fixture, so it is emptied before
    // other tests run.
    qzGuiBroker::set_call_after({});
}

TEST_F(ExceptionHandling, unexpected_error_shows_the_dialog_and_keeps_a_log_copy)
{
    set_sender_email("doc@practice.example");
    std::string type, value, helpdesk, sender, traceback, logfile;
    // The message carries a password on purpose: the dialog has to keep the "boom" part and leave
    // the password out.
    wxTEST_DIALOG(handle_uncaught_exception_wx(thrown(std::runtime_error("boom: password=hunter2"))),
                  cExpectExceptionDlg([&](cUnhandledExceptionDlg* dlg) {
                      auto text = [dlg](const char* name) {
                          auto* t = dynamic_cast<wxTextCtrl*>(wxWindow::FindWindowByName(name, dlg));
                          // A field that cannot be found gives a visible marker, so the
                          // comparisons below fail and the lambda does not use a null pointer.
                          return t ? from_wx(t->GetValue()) : std::string("<missing>");
                      };
                      type = text("_TCTRL_exc_type");
                      value = text("_TCTRL_exc_value");
                      helpdesk = text("_TCTRL_helpdesk");
                      sender = text("_TCTRL_sender");
                      traceback = text("_TCTRL_traceback");
                      logfile = text("_TCTRL_logfile");
                      // The spaces around the comment are deliberate. In the log the text must
                      // follow its label with a single space, so the leading ones have to be
                      // removed.
                      dynamic_cast<wxTextCtrl*>(wxWindow::FindWindowByName("_TCTRL_comment", dlg))
                          ->SetValue("  I was saving a note  ");
                      qzGuiTest::click(qzGuiTest::find(dlg, "_BTN_close"));
                      return wxID_OK;
                  }));
    EXPECT_EQ(type, "std::runtime_error");
    EXPECT_THAT(value, HasSubstr("boom"));
    EXPECT_THAT(value, Not(HasSubstr("hunter2")));
    EXPECT_EQ(helpdesk, "help@practice.example");
    EXPECT_EQ(sender, "doc@practice.example");
    EXPECT_THAT(traceback, HasSubstr("execution frame"));

    auto copies = log_copies();
    ASSERT_EQ(copies.size(), 1u);
    // The dialog named this file while it was open, so the path shown to the user must be the one
    // really written.
    EXPECT_EQ(copies[0].string(), logfile);
    EXPECT_TRUE(copies[0].filename().string().starts_with("quorel-test_"));
    EXPECT_EQ(copies[0].extension(), ".log");
    // The mask keeps the nine read, write and execute bits. What is left must be exactly octal
    // 0600, readable and writable by the owner and by nobody else.
    EXPECT_EQ(fs::status(copies[0]).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    const std::string copied = slurp(copies[0]);
    EXPECT_THAT(copied, HasSubstr("user comment: I was saving a note"));
    EXPECT_THAT(copied, HasSubstr("syncing log file for backup to"));
}

TEST_F(ExceptionHandling, close_quorel_saves_the_copy_and_closes_through_the_normal_exit)
{
    auto top = top_window();
    wxTEST_DIALOG(handle_uncaught_exception_wx(thrown(std::logic_error("broken invariant"))),
                  cExpectExceptionDlg([&](cUnhandledExceptionDlg* dlg) {
                      qzGuiTest::click(qzGuiTest::find(dlg, "_BTN_close_quorel"));
                      // Checked inside the dialog, straight after the click. The same count after
                      // the handler returns shows that leaving the dialog does not write a second
                      // copy.
                      EXPECT_EQ(log_copies().size(), 1u) << "the copy exists before the client goes";
                      return wxID_CANCEL;
                  }));
    EXPECT_EQ(log_copies().size(), 1u);
    EXPECT_TRUE(qzGuiTest::pump_until([&] { return !top || !top->IsShown(); }));
}

TEST_F(ExceptionHandling, send_report_from_the_dialog_uses_its_fields_and_keeps_it_open)
{
    qztest::cSmtpFixture smtp;
    mail_settings(smtp.server());
    bool still_open = false;
    std::string receivers;
    // The dialogs are nested: the click on the mail button opens the question for receivers and
    // then the confirmation while the exception dialog is still being played. The expectations are
    // listed in that order.
    wxTEST_DIALOG(handle_uncaught_exception_wx(thrown(std::runtime_error("boom"))),
                  cExpectExceptionDlg([&](cUnhandledExceptionDlg* dlg) {
                      dynamic_cast<wxTextCtrl*>(wxWindow::FindWindowByName("_TCTRL_comment", dlg))
                          ->SetValue(" printing a form ");
                      qzGuiTest::click(qzGuiTest::find(dlg, "_BTN_mail"));
                      // The dialog is played and not really shown, so its visibility says nothing.
                      // A return code still at 0 means that no button has ended it.
                      still_open = dlg->GetReturnCode() == 0;
                      return wxID_OK;
                  }),
                  cExpectText(std::nullopt, &receivers), cExpectQuestion(wxID_YES, false, nullptr));
    EXPECT_TRUE(still_open);
    EXPECT_EQ(receivers, "help@practice.example");
    ASSERT_EQ(smtp.mails().size(), 1u);
    const auto mail = qztest::cMailPart::parse(smtp.mails()[0].data);  // mails() is a copy
    // The comment was typed with a space at either end, and the subject has it without them.
    EXPECT_EQ(mail.header("Subject"), "<bug>: printing a form");
    // the untouched sender field is not an address
    ASSERT_FALSE(mail.parts().empty());
    EXPECT_THAT(mail.parts()[0].content(), HasSubstr("sender email  : <not supplied>\r\n"));
    EXPECT_EQ(log_copies().size(), 1u);
}

TEST_F(ExceptionHandling, first_unexpected_error_switches_debug_mode_on_for_good)
{
    // Settings are shared between `qzCfgData` objects: the fixture sets them through temporaries,
    // and the handler's change is read back through this one.
    qzCfg2::qzCfgData cfg;
    cfg.set_option("debug", false);
    // Debug option and log level are both lowered first, so the checks below can be met only if
    // the handler raises them.
    qzLog2::set_level(qzLog2::eLevel::info);
    wxTEST_DIALOG(handle_uncaught_exception_wx(thrown(std::runtime_error("first"))),
                  cExpectExceptionDlg([](cUnhandledExceptionDlg*) { return wxID_OK; }));
    EXPECT_TRUE(cfg.get_flag(std::nullopt, "debug"));
    EXPECT_EQ(qzLog2::get_level(), qzLog2::eLevel::debug);
    EXPECT_THAT(log_text(), HasSubstr("enabling debug mode"));
    EXPECT_THAT(log_text(), HasSubstr("stack trace follows"));
}

// ---------------------------------------------------------------- mail_log

TEST_F(ExceptionHandling, report_to_two_help_desk_addresses_with_the_log_after_second_confirmation)
{
    qztest::cSmtpFixture smtp;
    mail_settings(smtp.server());
    set_staff_name("Dr. Alice Test (at = alice)");
    std::string offered_receivers, question;
    // Starts as true so that the expected false must come from the dialog.
    bool offered_tick = true;
    cShown shown;
    // The word "help:" is dropped from the help desk text and the two addresses are offered.
    // Ticking the log on a database that is not public leads to the third dialog, a second
    // confirmation.
    wxTEST_DIALOG(mail_log(nullptr, "saving failed", "help: one@practice.example two@practice.example", ""),
                  cExpectText(std::nullopt, &offered_receivers),
                  cExpectQuestion(wxID_YES, true, &offered_tick, &question), cExpectMessage(wxID_YES, &shown));
    EXPECT_EQ(offered_receivers, "one@practice.example two@practice.example");
    EXPECT_FALSE(offered_tick) << "a private database offers the report without the log";
    EXPECT_THAT(question, HasSubstr("one@practice.example\ntwo@practice.example"));
    EXPECT_THAT(shown.message, HasSubstr("in-production with controlled access"));

    auto mails = smtp.mails();
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(mails[0].mail_from, "<bugs@practice.example>");
    // Both receivers share one mail, which is why the fixture holds a single message with two
    // envelope recipients.
    EXPECT_EQ(mails[0].rcpt_to, (std::vector<std::string>{"<one@practice.example>", "<two@practice.example>"}));
    const auto mail = qztest::cMailPart::parse(mails[0].data);
    // The name holds characters that only a quoted name may.
    EXPECT_EQ(mail.header("From"), "\"Dr. Alice Test (at = alice)\" <bugs@practice.example>");
    EXPECT_EQ(mail.header("Subject"), "<bug>: saving failed");
    const auto parts = mail.parts();
    ASSERT_EQ(parts.size(), 2u);
    const std::string text = parts[0].content();
    EXPECT_THAT(text, HasSubstr("user comment  : saving failed\r\n"));
    EXPECT_THAT(text, HasSubstr("client version: 0.9.11\r\n"));
    EXPECT_THAT(text, HasSubstr("sender email  : <not supplied>\r\n"));
    EXPECT_EQ(parts[1].parameter("Content-Type", "name"), "quorel-test.log");
    EXPECT_EQ(parts[1].header("Content-Transfer-Encoding"), "quoted-printable");
    // This line is logged just before the log is read for the mail, so finding it in the
    // attachment shows that the log was written out first.
    EXPECT_THAT(parts[1].content(), HasSubstr("syncing log file for emailing"));
    ASSERT_FALSE(m_statustexts.empty());
    EXPECT_EQ(m_statustexts.back(), "Bug report has been emailed.");
}

TEST_F(ExceptionHandling, report_paths_that_send_nothing_or_no_log)
{
    qztest::cSmtpFixture smtp;
    mail_settings(smtp.server());
    const std::string desk = "help@practice.example";

    // Empty help desk on a private database: nothing proposed, nothing typed.
    std::string offered = "<not shown>";
    // Two spaces typed as receivers count as none, so the report ends there without a further
    // question. The initial marker in `offered` tells an empty proposal apart from a dialog that
    // never opened.
    wxTEST_DIALOG(mail_log(nullptr, "x", "", ""), cExpectText(std::string("  "), &offered));
    EXPECT_EQ(offered, "");
    // Only the positive answer sends: "Cancel" and closing the question alike stop.
    wxTEST_DIALOG(mail_log(nullptr, "x", desk, ""), cExpectText(std::nullopt),
                  cExpectQuestion(wxID_NO, std::nullopt, nullptr));
    wxTEST_DIALOG(mail_log(nullptr, "x", desk, ""), cExpectText(std::nullopt),
                  cExpectQuestion(wxID_CANCEL, std::nullopt, nullptr));
    wxTEST_DIALOG(mail_log(nullptr, "x", desk, ""), cExpectText(std::nullopt, nullptr, true));
    // Covers the four attempts above: none may have sent a mail, and none may report success or
    // failure.
    EXPECT_TRUE(smtp.mails().empty());
    EXPECT_TRUE(m_statustexts.empty());

    // No to the second confirmation: the report goes, the log stays home.
    cShown shown;
    // The log is ticked but then refused. The mail therefore has the text as its single part.
    wxTEST_DIALOG(mail_log(nullptr, "x", desk, ""), cExpectText(std::nullopt),
                  cExpectQuestion(wxID_YES, true, nullptr), cExpectMessage(wxID_NO, &shown));
    ASSERT_EQ(smtp.mails().size(), 1u);
    EXPECT_EQ(qztest::cMailPart::parse(smtp.mails()[0].data).parts().size(), 1u) << "no attachment";

    // A public database proposes the public list and offers the log ticked,
    // without a second question; a missing comment is asked for.
    set_is_public_database(true);
    // Starts as false, the opposite of what a public database should offer.
    bool offered_tick = false;
    std::string receivers;
    // The missing comment is asked for first and left empty, which puts the placeholder into the
    // report. The missing help desk then makes the public list the proposal, which is accepted as
    // it stands.
    wxTEST_DIALOG(mail_log(nullptr, std::nullopt, std::nullopt, "me@home.example"), cExpectText(std::string("")),
                  cExpectText(std::nullopt, &receivers), cExpectQuestion(wxID_YES, std::nullopt, &offered_tick));
    EXPECT_EQ(receivers, public_bug_list_address());
    EXPECT_TRUE(offered_tick);
    // The fixture keeps its mails for the whole test, so this count includes the one sent before.
    ASSERT_EQ(smtp.mails().size(), 2u);
    const auto mail = smtp.mails()[1];  // mails() is a copy
    EXPECT_EQ(mail.rcpt_to, std::vector<std::string>{"<" + public_bug_list_address() + ">"});
    const auto parts = qztest::cMailPart::parse(mail.data).parts();
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_THAT(parts[0].content(), HasSubstr("user comment  : <user did not comment on bug report>"));
    EXPECT_THAT(parts[0].content(), HasSubstr("sender email  : me@home.example"));
    EXPECT_EQ(parts[1].parameter("Content-Type", "name"), "quorel-test.log");

    // A server that cannot be reached: reported, not raised.
    qzCfg2::qzCfgData().remove_source("explicit");
    mail_settings("127.0.0.1:1");
    // The dialogs are answered as for a normal report, so the failure comes from the sending
    // itself. It must end as a status text, since an exception leaving `mail_log` would fail the
    // test.
    wxTEST_DIALOG(mail_log(nullptr, "x", desk, ""), cExpectText(std::nullopt),
                  cExpectQuestion(wxID_YES, false, nullptr));
    ASSERT_FALSE(m_statustexts.empty());
    EXPECT_EQ(m_statustexts.back(), "Bug report COULD NOT be emailed.");
}

}  // namespace
