#pragma once
// Logging into the database: the backend profiles of the configuration
// files, the login dialog, the login loop with its checks of the database,
// and the short-lived connections as the database owner that privileged
// steps need.
//
// A password is never logged nor shown: every connection error text goes
// through qzLoginInfo::mask_dsn() before it reaches the log or a box,
// and the owner's new password reaches the server only as a verifier
// computed here.

#include "wxgLoginPanel.hpp"

#include "qzI18N.hpp"
#include "qzLoginInfo.hpp"
#include "qzPG2.hpp"
#include "qzResult.hpp"

#include <wx/dialog.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qzListWidgets {
struct cDeleteAnswer;
}

namespace qzAuthWidgets {

// Values the configuration files do not give.
inline constexpr const char* k_public_demo_account = "any-doc";
inline constexpr const char* k_support_address = "https://www.quorel.example/help";
inline constexpr const char* k_postgres_config_doc = "https://www.quorel.example/docs/ConfigurePostgreSQL";
inline constexpr const char* k_default_dbo_account = "qz-dbo";

// One database the client may log into (group "profile <name>").
struct cBackendProfile {
    std::string name;
    std::string host;  // empty: the local socket
    int port = 5432;
    std::string database;
    std::string encoding = "UTF8";
    bool public_db = false;
    std::string helpdesk;
    // TLS ("sslmode", "sslrootcert"): prefer unless the profile says
    // require or verify-full (qzLoginInfo::LoginInfo).
    std::string sslmode = "prefer";
    std::string sslrootcert{};
    // Why the profile cannot be used (an unknown sslmode, a root certificate
    // that is no absolute path): it is offered all the same, and a login
    // with it is refused with this text instead of connecting otherwise.
    std::string problem{};

    bool operator==(const cBackendProfile&) const = default;
};

// "name (database@host)": what the dialog lists.
std::string profile_label(const cBackendProfile& profile);

// Profiles by label.
using cProfileMap = std::map<std::string, cBackendProfile>;

struct cProfileOptions {
    std::string expected_database;  // "quorel_v15"
    bool debug = false;             // offer profiles of every database
};
// The profiles of the configuration files: names from group "backend",
// list "profiles" of every source; a profile without database or with a
// port that is no number of at least 1024 is skipped (logged). Outside
// debug mode, and unless the expected database is a "_devel" one, only
// profiles of the expected database stay. Never empty: without any the
// public demonstration database is offered.
cProfileMap read_backend_profiles(const cProfileOptions& options);

// The accounts offered in the user field; never empty.
std::vector<std::string> read_previous_logins();

// "quorel_" and the expected schema version; set by connect_to_database.
// Before that, the database of this client's branch.
void set_expected_database(const std::string& name);
std::string expected_database();

// What a user types into the login panel; none leaves a field as it is.
struct cLoginEntry {
    std::optional<std::string> profile_label{};
    std::optional<std::string> user{};
    std::optional<std::string> password{};
    std::optional<bool> debug{};
    std::optional<bool> slave{};
};

class cLoginPanel : public wxGladeWidgets::wxgLoginPanel {
public:
    explicit cLoginPanel(wxWindow* parent, const std::string& client_version = "*** unknown ***",
                         wxWindowID id = wxID_ANY);

    // None when the user cancelled; otherwise the typed account and
    // password with the chosen profile's host, port and database.
    std::optional<qzLoginInfo::LoginInfo> GetLoginInfo() const;
    // After "&Ok".
    const std::optional<cBackendProfile>& chosen_profile() const { return m_profile; }
    // Remembers account and profile in the user preferences file.
    void save_state();

    bool cancelled() const { return m_cancelled; }
    void set_cancelled(bool cancelled) { m_cancelled = cancelled; }

    // Fills the fields as typing would (scripted logins and tests).
    void set_entry(const cLoginEntry& entry);
    std::vector<std::string> profile_labels() const;
    std::string selected_profile_label() const;
    std::string user_text() const;

protected:
    void _on_help_button_pressed(wxCommandEvent& event) override;
    void _on_ok_button_pressed(wxCommandEvent& event) override;
    void _on_cancel_button_pressed(wxCommandEvent& event) override;

private:
    void load_state();
    void close_dialog(int id);

    cProfileMap m_profiles;
    std::vector<std::string> m_logins;
    std::optional<cBackendProfile> m_profile;
    bool m_cancelled = true;
};

class cLoginDialog : public wxDialog {
public:
    cLoginDialog(wxWindow* parent, wxWindowID id = wxID_ANY, qzI18N::cMsgid title = qzI18N::tr_noop("Welcome to the"),
                 const std::string& client_version = "*** unknown ***");

    // Every showing starts cancelled: only "&Ok" clears it, so the close
    // box and Escape cancel, also after a failed attempt.
    int ShowModal() override;

    cLoginPanel* panel = nullptr;
};

struct cConnectOptions {
    int max_attempts = 3;  // refused authentications; other failures do not count
    bool require_version = true;
};
// Shows the login dialog until a login works, checks schema, clocks and
// server settings, remembers account and profile and starts the database
// notification listener. Success when logged in and every check passed;
// a failure of kind cancelled for Cancel, the close box or Escape, refused
// when the last allowed attempt was refused.
qzResult::cResult<void> connect_to_database(const std::string& expected_version, const cConnectOptions& options = {});

// Whether this client has a remote-control listener to start; without one
// the login dialog's "Enable remote control" is disabled and says why, so
// that nobody asks for what would end the start-up. Default: none.
void set_remote_control_available(bool available);
bool remote_control_available();

// Lets the database layer ask for a login through the dialog.
void install_gui_login_request();

struct cDbOwnerOptions {
    std::optional<std::string> procedure{};     // the caption; default "<restricted procedure>"
    std::optional<std::string> dbo_password{};  // none: ask the user
    std::string dbo_account = k_default_dbo_account;
};
// A new, not pooled, read-write connection as the database owner to the
// default login's database, or none (no password given, or the connection
// failed: then told, logged and noted in the access log).
qzPG2::cConnectionPtr get_dbowner_connection(const cDbOwnerOptions& options = {});
// The same in two halves, for a window that must not wait on the server:
// the password asked on the GUI thread (none: not given), the connection
// opened on a worker (no wx there: a failure is logged, noted in the access
// log and thrown; owner_failure_text() is what the user is told).
struct cDbOwnerLogin {
    std::string procedure;
    std::string account;
    std::string dsn;
};
std::optional<cDbOwnerLogin> ask_dbowner_login(const cDbOwnerOptions& options = {});
qzPG2::cConnectionPtr open_dbowner_connection(const cDbOwnerLogin& login);
std::string owner_failure_text(const cDbOwnerLogin& login);
// A list's delete over the owner's connection: the password asked now (none
// given: no job), the job opening the connection and running `remove` on
// it; a connection that cannot be opened is answered as an error under the
// procedure's caption.
std::optional<std::function<qzListWidgets::cDeleteAnswer()>> owner_delete_job(
    const cDbOwnerOptions& options, std::function<qzListWidgets::cDeleteAnswer(const qzPG2::cConnectionPtr&)> remove);

// Asks for the owner account, its current and its new password (twice) and
// changes it. True when changed.
bool change_qzdbowner_password();

}  // namespace qzAuthWidgets
