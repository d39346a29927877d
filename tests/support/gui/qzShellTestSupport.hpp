#pragma once
// What the shell tests share: a configuration whose profiles point at the
// test server, a private home and preferences file, and a player for the
// modal dialogs of the login and start-up (message boxes and questions are
// answered without being shown; the login dialog is filled and its Ok
// button pressed inside its own modal loop).

#include "qzGuiTest.hpp"
#include "qzTestDates.hpp"
#include "qzTestDb.hpp"
#include "qzTestGuiThread.hpp"
#include "test_qzPG2Support.hpp"

#include "qzAuthWidgets.hpp"
#include "qzBackendListener.hpp"
#include "qzCfg2.hpp"
#include "qzDateTime.hpp"
#include "qzExceptionHandlingWidgets.hpp"
#include "qzGuiBroker.hpp"
#include "qzGuiHelpers.hpp"
#include "qzLoginInfo.hpp"
#include "qzPG2.hpp"
#include "qzTasks.hpp"
#include "qzPersonStaff.hpp"

#include <wx/msgdlg.h>
#include <wx/textdlg.h>

#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace qzShellTest {

namespace fs = std::filesystem;

struct cShown {
    std::string kind;  // "message", "login", "question", "text"
    std::string title;
    std::string text;
};

// A text or password entry answered with the next of `texts` (none:
// Cancel); one that no text is left for fails the test.
inline int answer_text_entry(wxTextEntryDialog& entry, std::deque<std::optional<std::string>>& texts,
                             std::vector<cShown>& shown)
{
    const std::string title = qzGuiHelpers::from_wx(entry.GetTitle());
    shown.push_back({"text", title, {}});
    if (texts.empty()) {
        ADD_FAILURE() << "unexpected text entry " << title;
        return wxID_CANCEL;
    }
    auto answer = texts.front();
    texts.pop_front();
    if (!answer) return wxID_CANCEL;
    entry.SetValue(qzGuiHelpers::to_wx(*answer));
    return wxID_OK;
}

// One showing of the login dialog: what to type, or a close without Ok.
struct cLoginAction {
    qzAuthWidgets::cLoginEntry entry{};
    bool close_instead = false;  // the close box / Escape
};

class cDialogPlayer : public wxModalDialogHook {
public:
    cDialogPlayer() { Register(); }
    ~cDialogPlayer() override { Unregister(); }

    std::deque<cLoginAction> logins;
    std::deque<std::string> texts;               // answers of text and password entries, in order
    std::map<std::string, int> question_answers;  // caption -> wxID_YES / wxID_NO (default wxID_YES)
    std::map<std::string, int> dialog_answers;    // other dialogs: title -> the code they end with
    std::vector<cShown> shown;
    std::vector<std::vector<std::string>> profile_lists;  // the labels each login showing offered

    std::vector<cShown> of_kind(const std::string& kind) const
    {
        std::vector<cShown> out;
        for (const auto& s : shown)
            if (s.kind == kind) out.push_back(s);
        return out;
    }
    int count(const std::string& kind, const std::string& title) const
    {
        int n = 0;
        for (const auto& s : shown) n += s.kind == kind && s.title == title;
        return n;
    }

protected:
    int Enter(wxDialog* dialog) override
    {
        using qzGuiHelpers::from_wx;
        if (auto* m = dynamic_cast<wxMessageDialog*>(dialog)) {
            shown.push_back({"message", from_wx(m->GetTitle()), from_wx(m->GetMessage())});
            return (m->GetMessageDialogStyle() & wxYES_NO) ? wxID_YES : wxID_OK;
        }
        if (auto* q = dynamic_cast<qzGuiHelpers::c2ButtonQuestionDlg*>(dialog)) {
            std::string caption = from_wx(q->GetTitle());
            shown.push_back({"question", caption, {}});
            auto it = question_answers.find(caption);
            return it == question_answers.end() ? wxID_YES : it->second;
        }
        if (auto* t = dynamic_cast<wxTextEntryDialog*>(dialog)) {
            shown.push_back({"text", from_wx(t->GetTitle()), {}});
            if (texts.empty()) {
                ADD_FAILURE() << "unexpected text entry " << from_wx(t->GetTitle());
                return wxID_CANCEL;
            }
            t->SetValue(qzGuiHelpers::to_wx(texts.front()));
            texts.pop_front();
            return wxID_OK;
        }
        if (auto* login = dynamic_cast<qzAuthWidgets::cLoginDialog*>(dialog)) {
            shown.push_back({"login", from_wx(login->GetTitle()), {}});
            profile_lists.push_back(login->panel->profile_labels());
            if (logins.empty()) {
                ADD_FAILURE() << "login dialog shown once more than expected";
                return wxID_CANCEL;  // not shown: counts as the close box
            }
            cLoginAction action = logins.front();
            logins.pop_front();
            wxWeakRef<wxDialog> target(dialog);
            wxTheApp->CallAfter([target, action] {
                auto* dlg = dynamic_cast<qzAuthWidgets::cLoginDialog*>(target.get());
                if (dlg == nullptr || !dlg->IsModal()) return;
                if (action.close_instead) {
                    dlg->EndModal(wxID_CANCEL);
                    return;
                }
                dlg->panel->set_entry(action.entry);
                qzGuiTest::click(qzGuiTest::find<wxButton>(dlg, "_BTN_ok"));
            });
            return wxID_NONE;
        }
        const std::string title = qzGuiHelpers::from_wx(dialog->GetTitle());
        if (auto it = dialog_answers.find(title); it != dialog_answers.end()) {
            shown.push_back({"dialog", title, {}});
            return it->second;
        }
        ADD_FAILURE() << "unexpected dialog " << title;
        return wxID_CANCEL;
    }
    void Exit(wxDialog*) override {}
};

inline std::string profiles_ini(const std::vector<std::pair<std::string, std::string>>& profiles)
{
    std::string out = "[backend]\nprofiles = $profiles$\n";
    for (const auto& p : profiles) out += p.first + "\n";
    out += "$profiles$\n";
    for (const auto& p : profiles) out += "\n[profile " + p.first + "]\n" + p.second;
    return out;
}

inline std::string harness_profile(const std::string& database = {}, int port = 0)
{
    const auto& p = qzTestDb::params();
    return "host = " + p.host + "\nport = " + std::to_string(port ? port : p.port) +
           "\ndatabase = " + (database.empty() ? p.database : database) + "\nencoding = UTF8\n";
}

// A loopback port on which nothing listens.
inline int closed_port()
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

using qzTestDates::locale_date;

inline std::string slurp(const fs::path& p)
{
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The logged-in staff member is set once per process; each test logs in
// afresh (in a database of its own, where another member may have the same
// key).
// The first value the statement gives; none for no row or NULL (an INSERT
// without RETURNING gives none).
inline std::optional<std::string> first_value(PGconn* conn, const std::string& sql,
                                              const std::vector<std::optional<std::string>>& params = {})
{
    auto res = qzTestDb::exec(conn, sql, params);
    if (PQntuples(res.get()) < 1 || PQgetisnull(res.get(), 0, 0)) return std::nullopt;
    return std::string(PQgetvalue(res.get(), 0, 0));
}

// Dr. Johanna Lind (JoLi), the staff member of the test account, made over
// the owner's connection `dbo`.
inline void add_staff_for_test_account(PGconn* dbo, const std::optional<std::string>& title = "Dr.")
{
    auto pk = first_value(dbo, "INSERT INTO dem.identity (gender, title) VALUES ('f', $1) RETURNING pk", {title});
    first_value(dbo, "INSERT INTO dem.names (id_identity, firstnames, lastnames) VALUES ($1, 'Johanna', 'Lind')", {pk});
    first_value(dbo, "INSERT INTO dem.staff (fk_identity, db_user, short_alias) VALUES ($1, $2, 'JoLi')",
                {pk, qzTestDb::params().user});
}

inline void forget_provider()
{
    qzPerson::qzCurrentProvider provider;
    std::unique_lock lock(provider.state().mutex);
    provider.state().provider.reset();
}

// The notification listener, too, starts once per process and never again
// after its shut-down: each test's login may start it afresh.
inline void forget_listener()
{
    qzBackendListener::qzBackendListener listener;
    listener.shutdown();
    std::lock_guard lock(listener.state().mutex);
    listener.state().listener.reset();
    listener.state().shut_down = false;
}

// Configuration sources of the test's own, a private home and preferences
// file; the configuration store is left without them afterwards.
class cShellFixture : public qzGuiTest::cGuiTest {
protected:
    void SetUp() override
    {
        qzGuiTest::cGuiTest::SetUp();
        if (IsSkipped()) return;
        std::string tmpl = (fs::temp_directory_path() / "qz-shell-home.XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        home = tmpl;
        if (const char* h = std::getenv("HOME")) old_home = h;
        ::setenv("HOME", home.c_str(), 1);
        prefs = home / "prefs.conf";
        std::ofstream(prefs).flush();
        qzDateTime::init();
        qzCfg2::qzCfgData cfg;
        for (const char* s : {"system", "user", "workbase", "local"}) add_source(s, "");
        cfg.set_option("client_version", std::string("0.9.11"));
        cfg.set_option("client_branch", std::string("0.9"));
        cfg.set_option("debug", false);
        cfg.set_option("slave", false);
        cfg.set_option("skip-update-check", true);
        cfg.set_option("user_preferences_file", prefs.string());
        qzPG2::shutdown();
        forget_provider();
        forget_listener();
        qzAuthWidgets::set_remote_control_available(false);
        // The start-up's login and checks run before its window, as in the
        // client: the thread is the GUI thread once the start-up says so.
        starting_up.emplace();
    }
    void TearDown() override
    {
        if (home.empty()) return;
        // The test's clean-up, not the client's.
        const qzTestGuiThread::cNotTheGuiThread clean_up;
        starting_up.reset();
        // A start-up installed it; a later test's lost connection must not
        // show a box that no player answers.
        qzExceptionHandlingWidgets::uninstall_wx_exception_handler();
        forget_listener();
        // As the client ends: the task runner first, whose workers (a
        // record's clean-up, say) may still use the connections closed next.
        qzTasks::shutdown();
        qzPG2::shutdown();
        forget_provider();
        qzCfg2::qzCfgData cfg;
        for (const auto& s : sources) cfg.remove_source(s);
        if (old_home)
            ::setenv("HOME", old_home->c_str(), 1);
        else
            ::unsetenv("HOME");
        std::error_code ec;
        fs::remove_all(home, ec);
    }

    void add_source(const std::string& name, const std::string& text)
    {
        std::istringstream in(text);
        qzCfg2::qzCfgData().add_stream_source(name, in, name);
        if (std::find(sources.begin(), sources.end(), name) == sources.end()) sources.push_back(name);
    }
    // The explicit file holds the profiles.
    void use_profiles(const std::vector<std::pair<std::string, std::string>>& profiles)
    {
        add_source("explicit", profiles_ini(profiles));
    }

    static std::string label(const std::string& name, const std::string& database = {})
    {
        const auto& p = qzTestDb::params();
        return name + " (" + (database.empty() ? p.database : database) + "@" + p.host + ")";
    }
    static qzAuthWidgets::cLoginEntry right(const std::string& profile_label)
    {
        const auto& p = qzTestDb::params();
        return {.profile_label = profile_label, .user = p.user, .password = p.password};
    }
    static qzAuthWidgets::cLoginEntry wrong(const std::string& profile_label)
    {
        const auto& p = qzTestDb::params();
        return {.profile_label = profile_label, .user = p.user, .password = p.password + "-wrong"};
    }

    fs::path home, prefs;
    std::optional<std::string> old_home;
    std::vector<std::string> sources;
    std::optional<qzTestGuiThread::cNotTheGuiThread> starting_up;
};

// A shell fixture over a scratch database, logged in as the test user, whose
// calls after go through the toolkit's queue as in the client.
class cScratchShellFixture : public cShellFixture {
protected:
    void SetUp() override
    {
        cShellFixture::SetUp();
        if (IsSkipped()) return;
        qzLoginInfo::set_default_login(qzPG2Test::login_for(qzTestDb::eAccount::user, scratch.name()));
        qzGuiBroker::set_call_after([](std::function<void()> fn) { wxTheApp->CallAfter(std::move(fn)); });
    }

    qzTestDb::cScratchDatabase scratch;
};

}  // namespace qzShellTest
