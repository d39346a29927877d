/*
 * Logs the user in to the database and opens connections with the database owner's rights.
 * Profiles and earlier logins come from the configuration and fill a dialog; its result is tried
 * as a connection, then checked for schema version, clock skew and server settings before the
 * login counts as done. A failed try returns to the same dialog, and only refused credentials
 * count towards the limit. The accepted login becomes the default login, from which the owner
 * functions later take server and TLS settings, so they need a login first. The expected database
 * name and the remote-control flag are process-wide and guarded by one mutex.
 */
#include "qzAuthWidgets.hpp"

#include "qzBackendListener.hpp"
#include "qzCfg2.hpp"
#include "qzGuiHelpers.hpp"
#include "qzExceptionHandlingWidgets.hpp"
#include "qzI18N.hpp"
#include "qzListWidgets.hpp"
#include "qzLog2.hpp"
#include "qzPersonStaff.hpp"
#include "qzSurgery.hpp"
#include "qzTools.hpp"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/combobox.h>
#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/textctrl.h>
#include <wx/textdlg.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <memory>
#include <mutex>

namespace qzAuthWidgets {

namespace {

const qzLog2::cLogger _log("qz.auth");

using qzCfg2::ePolicy;
using qzGuiHelpers::from_wx;
using qzGuiHelpers::to_wx;
using qzI18N::subst;
using qzI18N::tr;

// Settings shared by the whole process. The free functions below take the mutex for each access
// and hand out copies, so no reference to a member leaves the lock.
struct cModuleState {
    std::mutex mutex;
    // Empty until set_expected_database is called; expected_database() then works the name out
    // from the client branch.
    std::optional<std::string> expected_database;
    bool remote_control_available = false;
};
cModuleState& module_state()
{
    // A function-local static is created on first use, and the language makes that creation
    // thread-safe.
    static cModuleState s;
    return s;
}

// The texts of a list option, collected over the sources.
std::vector<std::string> collect_list(const std::string& group, const std::string& option,
                                      const std::vector<std::string>& sources)
{
    qzCfg2::cSourceOrder order;
    // Each source is marked to extend the result, so a list in one source adds to the others
    // instead of hiding them.
    for (const auto& s : sources) order.push_back({s, ePolicy::extend});
    std::vector<std::string> out;
    auto found = qzCfg2::qzCfgData().get(group, option, order);
    // An option that is missing or is not a list leaves the result empty. Callers supply their own
    // fallback for that.
    if (const auto* many = std::get_if<std::vector<qzCfg2::cCfgValue>>(&found)) {
        for (const auto& v : *many)
            if (const auto* s = std::get_if<std::string>(&v)) {
                std::string t(qzTools::trim(*s));
                // Blank entries are dropped and repeats keep their first place: " a ", "b", "a"
                // and "" give a, b.
                if (!t.empty() && std::find(out.begin(), out.end(), t) == out.end()) out.push_back(t);
            }
    }
    return out;
}

// For a single profile option the first source that has it wins, in this order. This differs from
// the list of profile names, which is joined over the sources.
const qzCfg2::cSourceOrder k_profile_option_sources = {{"explicit", ePolicy::return_first},
                                                       {"workbase", ePolicy::return_first},
                                                       {"user", ePolicy::return_first},
                                                       {"system", ePolicy::return_first}};

// Each profile has its own group: for a profile named "local" the options are read from the group
// "profile local".
std::optional<std::string> profile_option(const std::string& profile, const std::string& option)
{
    return qzCfg2::qzCfgData().get_text("profile " + profile, option, k_profile_option_sources);
}

// Tells two kinds of bad profile apart. Without a valid port or a database the profile is skipped
// with a warning. With a bad TLS setting it is still returned, with the reason in `problem`, so
// that the user sees it in the list and attempt_login can explain why it cannot be used.
std::optional<cBackendProfile> read_profile(const std::string& name)
{
    cBackendProfile p;
    p.name = name;
    p.host = qzTools::trim(profile_option(name, "host").value_or(""));
    // The default applies only when the option is absent. A port that is present but empty fails
    // the parse below and the profile is skipped.
    auto port_text = qzTools::trim(profile_option(name, "port").value_or("5432"));
    int port = 0;
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    // The whole text must be a number of at least 1024: "5432" passes, "5432x" stops before the
    // end, and "80" is too low.
    if (ec != std::errc() || end != port_text.data() + port_text.size() || port < 1024) {
        _log.warning("invalid port definition [{}] in profile [{}], skipping", port_text, name);
        return std::nullopt;
    }
    p.port = port;
    p.database = qzTools::trim(profile_option(name, "database").value_or(""));
    if (p.database.empty()) {
        _log.warning("no database defined in profile [{}], skipping", name);
        return std::nullopt;
    }
    p.encoding = profile_option(name, "encoding").value_or("UTF8");
    // An encoding that is present but blank gets the same default as a missing one.
    if (qzTools::is_blank(p.encoding)) p.encoding = "UTF8";
    // Any text at all switches this on, even "0" or "no"; only an absent or empty option leaves it
    // off.
    p.public_db = !profile_option(name, "public/open access").value_or("").empty();
    p.helpdesk = profile_option(name, "help desk").value_or("");
    // A missing or blank mode keeps the default that cBackendProfile was built with, and that
    // default goes through the check below as well.
    if (auto mode = profile_option(name, "sslmode"); mode && !qzTools::is_blank(*mode)) p.sslmode = qzTools::trim(*mode);
    p.sslrootcert = qzTools::trim(profile_option(name, "sslrootcert").value_or(""));
    // Only one problem is recorded: an unknown mode is reported before the certificate path is
    // looked at.
    if (!qzLoginInfo::is_known_sslmode(p.sslmode)) {
        std::vector<std::string> known(std::begin(qzLoginInfo::k_sslmodes), std::end(qzLoginInfo::k_sslmodes));
        p.problem = subst(tr("The profile [%s] asks for the TLS mode \"%s\" (sslmode), which is none of: %s."),
                          {name, p.sslmode, fmt::format("{}", fmt::join(known, ", "))});
    } else if (!p.sslrootcert.empty() && !std::filesystem::path(p.sslrootcert).is_absolute()) {
        p.problem = subst(tr("The profile [%s] names the root certificate \"%s\" (sslrootcert), which is no absolute path."),
                          {name, p.sslrootcert});
    }
    if (!p.problem.empty()) _log.error("{}", p.problem);
    return p;
}

bool ends_with(const std::string& s, std::string_view tail)
{
    // The size is compared first; otherwise the subtraction would wrap around for a text shorter
    // than the tail.
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Returns an empty string when no preferences file is configured, which save_state takes as
// nothing to write to.
std::string preferences_file()
{
    return qzCfg2::qzCfgData().get_text("internal", "user_preferences_file").value_or("");
}

void show_connect_error(const std::string& text) { qzGuiHelpers::qz_show_error(text, tr("Connecting to backend")); }

}  // namespace

// ============================================================ profiles

std::string profile_label(const cBackendProfile& profile)
{
    return subst("%s (%s@%s)", {profile.name, profile.database, profile.host});
}

// The result is keyed by label and is never empty, which lets the panel select its first entry
// without a check.
cProfileMap read_backend_profiles(const cProfileOptions& options)
{
    cProfileMap profiles;
    for (const auto& name : collect_list("backend", "profiles", {"explicit", "system", "user", "workbase"})) {
        auto p = read_profile(name);
        // Two names whose profiles give the same label share one entry, and the later one replaces
        // the earlier.
        if (p) profiles[profile_label(*p)] = *p;
    }
    // In normal use only profiles for the expected database are offered: with "quorel_v15"
    // expected, one for "quorel_v14" is dropped. In debug mode, or when the expected name ends in
    // "_devel", all readable profiles stay.
    if (!options.debug && !ends_with(options.expected_database, "_devel")) {
        std::erase_if(profiles, [&](const auto& kv) {
            bool drop = kv.second.database != options.expected_database;
            if (drop) _log.info("profile [{}] is not for database [{}], not offered", kv.first, options.expected_database);
            return drop;
        });
    }
    // Also reached when profiles were configured but the filter above removed them all.
    if (profiles.empty()) {
        cBackendProfile demo;
        demo.host = std::string(qzPG2::k_public_db_host);
        demo.name = subst(tr("public Quorel database (%s@%s)"), {options.expected_database, demo.host});
        demo.port = 5432;
        demo.database = options.expected_database;
        demo.encoding = "UTF8";
        demo.public_db = true;
        demo.helpdesk = k_support_address;
        // This entry is keyed by its name, which already contains database and host, and not by
        // profile_label.
        profiles[demo.name] = demo;
    }
    return profiles;
}

std::vector<std::string> read_previous_logins()
{
    auto logins = collect_list("backend", "logins", {"explicit", "user", "workbase"});
    // Guarantees at least one entry; load_state uses the first one when no login is remembered.
    if (logins.empty()) logins.push_back(k_public_demo_account);
    return logins;
}

void set_expected_database(const std::string& name)
{
    std::lock_guard lock(module_state().mutex);
    module_state().expected_database = name;
}

void set_remote_control_available(bool available)
{
    std::lock_guard lock(module_state().mutex);
    module_state().remote_control_available = available;
}

bool remote_control_available()
{
    std::lock_guard lock(module_state().mutex);
    return module_state().remote_control_available;
}

std::string expected_database()
{
    {
        std::lock_guard lock(module_state().mutex);
        // The copy is made under the lock. The block ends before the configuration is read, so the
        // mutex is not held during that work.
        if (module_state().expected_database) return *module_state().expected_database;
    }
    auto branch = qzCfg2::qzCfgData().get_text("internal", "client_branch").value_or("0.9");
    const auto& map = qzPG2::map_client_branch2required_db_version();
    auto it = map.find(branch);
    // An unknown branch falls back to "v15", which gives "quorel_v15".
    return "quorel_" + (it == map.end() ? std::string("v15") : it->second);
}

// ============================================================ panel

cLoginPanel::cLoginPanel(wxWindow* parent, const std::string& client_version, wxWindowID id)
    : wxgLoginPanel(parent,
                    to_wx((qzTools::qzPaths().system_app_data_dir() / "bitmaps" / "quorellogo.png").string()),
                    to_wx(subst(tr("\"%s\" (version %s)"),
                                {qzSurgery::qzCurrentPractice().active_workplace(), client_version})),
                    id)
{
    qzCfg2::qzCfgData cfg;
    // The expected database is read while the panel is being built, so set_expected_database has
    // to be called before the dialog is created.
    m_profiles = read_backend_profiles({.expected_database = expected_database(),
                                        .debug = cfg.get_flag("internal", "debug")});
    for (const auto& [label, profile] : m_profiles) m_CBOX_profile->Append(to_wx(label));
    m_CBOX_profile->SetSelection(0);
    m_logins = read_previous_logins();
    for (const auto& l : m_logins) m_CBOX_user->Append(to_wx(l));
    m_CBOX_user->SetSelection(0);
    // Comes after both lists are filled, because it selects among their entries.
    load_state();
    Fit();
}

void cLoginPanel::load_state()
{
    qzCfg2::qzCfgData cfg;
    const qzCfg2::cSourceOrder prefs = {{"explicit", ePolicy::return_first}, {"user", ePolicy::return_first}};
    auto login = cfg.get_text("preferences", "login", prefs);
    // The user field takes free text, so a remembered login is shown even when it is not in the
    // list.
    m_CBOX_user->SetValue(to_wx(login.value_or(m_logins.front())));
    auto profile = cfg.get_text("preferences", "profile", prefs);
    // A remembered label may no longer be offered, for example after the expected database
    // changed; then the first profile is chosen.
    if (profile && m_profiles.contains(*profile))
        m_CBOX_profile->SetStringSelection(to_wx(*profile));
    else
        m_CBOX_profile->SetSelection(0);
    m_CHBOX_debug->SetValue(cfg.get_flag("internal", "debug"));
    if (remote_control_available()) {
        // Preset from the configuration only when a listener exists. Otherwise the box is cleared
        // and disabled, and a request for remote control is only logged.
        m_CHBOX_slave->SetValue(cfg.get_flag("internal", "slave"));
    } else {
        if (cfg.get_flag("internal", "slave")) _log.warning("remote control requested, but this client has no listener");
        m_CHBOX_slave->SetValue(false);
        m_CHBOX_slave->Disable();
        m_CHBOX_slave->SetToolTip(
            to_wx(tr("Remote control is not available: this client has no remote-control listener yet.")));
    }
}

// Remembers what the controls show now. Failing to do so is logged and does not stop the login.
void cLoginPanel::save_state()
{
    auto file = preferences_file();
    if (file.empty()) {
        _log.warning("no user preferences file, login and profile not remembered");
        return;
    }
    try {
        qzCfg2::set_option_in_INI_file(file, "preferences", "login", user_text());
        qzCfg2::set_option_in_INI_file(file, "preferences", "profile", selected_profile_label());
        // Loads the changed file again, so that a later load_state in this process finds the new
        // values and not the ones read at startup.
        qzCfg2::qzCfgData().reload_file_source(file);
    } catch (const std::exception& e) {
        _log.error("cannot remember login and profile in [{}]: {}", file, e.what());
    }
}

// None after a cancel, or when OK found no profile for the selected label. A result therefore
// implies that a profile was chosen, which attempt_login relies on.
std::optional<qzLoginInfo::LoginInfo> cLoginPanel::GetLoginInfo() const
{
    if (m_cancelled || !m_profile) return std::nullopt;
    qzLoginInfo::LoginInfo l;
    l.user = user_text();
    l.password = from_wx(m_TCTRL_password->GetValue());
    // An empty host stays unset rather than becoming an empty text; messages then show it as
    // "<localhost>".
    if (!m_profile->host.empty()) l.host = m_profile->host;
    l.port = std::to_string(m_profile->port);
    l.database = m_profile->database;
    l.public_db = m_profile->public_db;
    l.helpdesk = m_profile->helpdesk;
    l.sslmode = m_profile->sslmode;
    l.sslrootcert = m_profile->sslrootcert;
    return l;
}

// Fills in only the fields that are present and leaves the others as the user or load_state set
// them.
void cLoginPanel::set_entry(const cLoginEntry& entry)
{
    if (entry.profile_label) m_CBOX_profile->SetStringSelection(to_wx(*entry.profile_label));
    if (entry.user) m_CBOX_user->SetValue(to_wx(*entry.user));
    if (entry.password) m_TCTRL_password->SetValue(to_wx(*entry.password));
    if (entry.debug) m_CHBOX_debug->SetValue(*entry.debug);
    if (entry.slave && m_CHBOX_slave->IsEnabled()) m_CHBOX_slave->SetValue(*entry.slave);  // as a click would
}

std::vector<std::string> cLoginPanel::profile_labels() const
{
    std::vector<std::string> out;
    for (unsigned i = 0; i < m_CBOX_profile->GetCount(); ++i) out.push_back(from_wx(m_CBOX_profile->GetString(i)));
    return out;
}

// Trimmed because it is used as the key into m_profiles and is what save_state writes for the next
// start.
std::string cLoginPanel::selected_profile_label() const { return qzTools::trim(from_wx(m_CBOX_profile->GetValue())); }
std::string cLoginPanel::user_text() const { return from_wx(m_CBOX_user->GetValue()); }

void cLoginPanel::close_dialog(int id)
{
    // When the panel sits in something other than a dialog the cast gives null and nothing is
    // closed.
    if (auto* dlg = dynamic_cast<wxDialog*>(wxGetTopLevelParent(this))) qzGuiHelpers::end_dialog(dlg, id);
}

void cLoginPanel::_on_help_button_pressed(wxCommandEvent&)
{
    qzGuiHelpers::qz_show_info(
        subst(tr("Quorel main login screen\n\nUSER:\n name of the Quorel user\nPASSWORD\n password for this user\n\n"
                 "button OK:\n proceed with login\nbutton OPTIONS:\n set advanced options\nbutton CANCEL:\n abort "
                 "login and quit Quorel client\nbutton HELP:\n this help screen\n\nFor assistance on using Quorel "
                 "please contact:\n %s"),
              {qzSurgery::qzCurrentPractice().helpdesk()}),
        tr("Help"));
}

// Carries the options into the configuration and the log level before the dialog closes, so they
// already apply to the connection attempt that follows.
void cLoginPanel::_on_ok_button_pressed(wxCommandEvent&)
{
    qzCfg2::qzCfgData cfg;
    if (m_CHBOX_debug->GetValue()) {
        _log.info("debug mode enabled");
        cfg.set_option("debug", true);
        qzLog2::set_level(qzLog2::eLevel::debug);
    } else {
        _log.info("debug mode disabled");
        cfg.set_option("debug", false);
        // --quiet keeps only errors; the log file stays open either way.
        bool quiet = cfg.get_flag("cli", "--quiet", {{"cli", ePolicy::return_first}});
        qzLog2::set_level(quiet ? qzLog2::eLevel::error : qzLog2::eLevel::warning);
    }
    // A disabled box counts as off, so an earlier request in the configuration is overwritten when
    // no listener exists.
    cfg.set_option("slave", m_CHBOX_slave->IsEnabled() && m_CHBOX_slave->GetValue());
    auto it = m_profiles.find(selected_profile_label());
    if (it == m_profiles.end()) {
        _log.error("selected profile [{}] not known", selected_profile_label());
        // Clears a profile left from an earlier round of the same dialog; otherwise GetLoginInfo
        // would return the old one.
        m_profile.reset();
    } else {
        m_profile = it->second;
    }
    // ShowModal sets this flag before each showing. If it were not cleared here, OK would look
    // like a cancel.
    m_cancelled = false;
    close_dialog(wxID_OK);
}

void cLoginPanel::_on_cancel_button_pressed(wxCommandEvent&)
{
    _log.info("user cancelled login dialog");
    m_cancelled = true;
    close_dialog(wxID_CANCEL);
}

// ============================================================ dialog

cLoginDialog::cLoginDialog(wxWindow* parent, wxWindowID id, qzI18N::cMsgid title, const std::string& client_version)
    : wxDialog(parent, id, to_wx(tr(title)), wxDefaultPosition, wxDefaultSize, wxDEFAULT_DIALOG_STYLE)
{
    panel = new cLoginPanel(this, client_version);
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(panel, wxSizerFlags(1).Expand());
    SetSizerAndFit(sizer);
    if (auto icon = qzTools::get_icon_file()) {
        wxIcon ico;
        if (ico.LoadFile(to_wx(icon->string()), wxBITMAP_TYPE_ANY)) SetIcon(ico);
    }
    Centre(wxBOTH);
}

int cLoginDialog::ShowModal()
{
    // Assumes a cancel until OK says otherwise. Closing the window by its title bar runs neither
    // button handler and so counts as cancelled.
    panel->set_cancelled(true);
    // The toolkit knows the controls' real sizes only now.
    GetSizer()->SetSizeHints(this);
    return wxDialog::ShowModal();
}

void install_gui_login_request()
{
    qzLoginInfo::set_gui_login_request([]() -> std::optional<qzLoginInfo::LoginInfo> {
        cLoginDialog dlg(nullptr, wxID_ANY);
        dlg.ShowModal();
        // The login is returned by value, so it outlives the dialog, which is destroyed when the
        // lambda returns. This path asks once and runs none of the checks of the login loop.
        return dlg.panel->GetLoginInfo();
    });
}

// ============================================================ login loop

namespace {

// How one round ended. `refused` means the server rejected the credentials and uses up one of the
// allowed tries; `retry` covers other failures and costs nothing; `connected` and `cancelled` end
// the loop.
enum class eAttempt { connected, retry, refused, cancelled };

std::string version_message(const std::string& client_version, const std::string& detected,
                            const std::string& expected, const qzLoginInfo::LoginInfo& login)
{
    return subst(tr("\nQuorel database version mismatch.\n\nThis database version cannot be used with this client:\n\n"
                    " client version: %s\n database version detected: %s\n database version needed: %s\n\n"
                    "Currently connected to database:\n\n host: %s\n database: %s\n user: %s\n"),
                 {client_version, detected, expected, login.host && !login.host->empty() ? *login.host : "<localhost>",
                  login.database, login.user});
}

// The checks after a working login; false: try another login.
bool verify_database(const std::string& expected_version, bool require_version, cLoginPanel& panel,
                     const qzLoginInfo::LoginInfo& login, const std::string& client_version)
{
    qzCfg2::qzCfgData cfg;
    bool compatible = qzPG2::database_schema_compatible(expected_version);
    // Login and profile are remembered only for a database that will be used: one that fits, or
    // one that does not while no fit is required. A rejected database does not become the next
    // default.
    if (compatible || !require_version) panel.save_state();
    if (!compatible) {
        auto msg = version_message(client_version, qzPG2::get_schema_version(), expected_version, login);
        if (require_version) {
            qzGuiHelpers::qz_show_error(
                msg + tr("\nYou must connect to a different database in order\nto use the Quorel client. You may "
                         "have to contact\nyour administrator for help."),
                tr("Verifying database version"));
            return false;
        }
        qzGuiHelpers::qz_show_info(
            msg + tr("\nThe client will, however, continue to start up because\nyou are running a development/test "
                     "version of Quorel.\n\nThere may be schema related errors. Please report and/or\nfix them. Do "
                     "not rely on this database to work properly\nin all cases !"),
            tr("Verifying database version"));
    }

    const bool debug = cfg.get_flag("internal", "debug");
    // The check takes seconds, so the limit is 600 in debug mode and 60 otherwise. Debug mode also
    // turns a failed check into a warning and goes on.
    const int minutes = debug ? 10 : 1;
    if (!qzPG2::sanity_check_time_skew(minutes * 60.0)) {
        if (debug) {
            qzGuiHelpers::qz_show_warning(
                subst(tr("The server and client clocks are off\nby more than %s minutes !\n\nYou should fix the time "
                         "settings.\nOtherwise clinical data may appear to\nhave been entered at the wrong time.\n\n"
                         "You may have to contact your\nadministrator for help."),
                      {std::to_string(minutes)}),
                tr("Verifying database settings"));
        } else {
            qzGuiHelpers::qz_show_error(
                subst(tr("The server and client clocks are off\nby more than %s minutes !\n\nYou must fix the time "
                         "settings before\nyou can use this database with this\nclient.\n\nYou may have to contact "
                         "your\nadministrator for help."),
                      {std::to_string(minutes)}),
                tr("Verifying database settings"));
            return false;
        }
    }

    auto settings = qzPG2::sanity_check_database_settings();
    // Statuses 1 and 2 both show the message, but only 2 rejects the database. After 1 the login
    // continues.
    if (settings.status == 1 || settings.status == 2) {
        qzGuiHelpers::qz_show_error(
            subst(tr("\nThere is a serious problem with the database settings:\n\n%s\n\nYou may have to contact your "
                     "administrator for help."),
                  {settings.message}),
            tr("Verifying database settings"));
        if (settings.status == 2) return false;
    }
    return true;
}

// One round of the loop: show the dialog, open a test connection, make the login the default,
// check the database, then publish the profile's settings. Each failure ends the round before the
// later steps, and every text from the database layer is masked before it is logged or shown,
// since it may hold the connection string.
eAttempt attempt_login(cLoginDialog& dlg, const std::string& expected_version, bool require_version,
                       const std::string& client_version, bool last_attempt)
{
    // The same dialog is shown in every round, so what the user typed is still there after a
    // failure.
    dlg.ShowModal();
    auto login = dlg.panel->GetLoginInfo();
    if (!login) {
        _log.info("user cancelled login dialog");
        return eAttempt::cancelled;
    }
    // Valid to dereference, because GetLoginInfo returned a login and does so only when a profile
    // is chosen.
    const auto& profile = *dlg.panel->chosen_profile();
    // Stops a profile with a bad TLS setting before any connection is tried.
    if (!profile.problem.empty()) {
        show_connect_error(subst(tr("Unable to connect to database:\n\n%s\n\nPlease correct the profile in the "
                                    "configuration file, or choose another one."),
                                 {profile.problem}));
        return eAttempt::retry;
    }

    qzPG2::cConnectionPtr conn;
    try {
        // Opened directly with the entered login and read-only. It proves the credentials and is
        // later handed to the notification listener.
        conn = qzPG2::get_raw_connection({.dsn = qzLoginInfo::dsn_of(*login), .verbose = true, .readonly = true});
    } catch (const qzPG2::cAuthenticationError& e) {
        auto text = qzLoginInfo::mask_dsn(e.what());
        _log.error("login attempt refused: {}", text);
        // On the last try the instructions for retrying are left out, as no further dialog
        // follows. The caller reports the final refusal.
        if (!last_attempt) {
            bool local = text.find("host=127.0.0.1") != std::string::npos || text.find("host=") == std::string::npos;
            std::string msg =
                local ? tr("Unable to connect to database:\n\n%s\n\nAre you sure you have got a local database "
                           "installed ?\n\nPlease retry with proper credentials or cancel.\n\nYou may also need to "
                           "check the PostgreSQL client\nauthentication configuration in pg_hba.conf. For\ndetails see:")
                      : tr("Unable to connect to database:\n\n%s\n\nPlease retry with proper credentials or cancel.\n\n"
                           "You may also need to check the PostgreSQL client\nauthentication configuration in "
                           "pg_hba.conf. For\ndetails see:");
            show_connect_error(subst(msg, {text}) + "\n\n" + k_postgres_config_doc);
        }
        return eAttempt::refused;
    } catch (const std::exception& e) {
        // Any other failure of the connection (server down, unknown host,
        // a retired server): the user may try again without limit.
        // libpq's text names the host at most: the masked connection string
        // tells which database and user were tried.
        const auto dsn = qzLoginInfo::mask_dsn(qzLoginInfo::dsn_of(*login));
        auto text = qzLoginInfo::mask_dsn(qzPG2::extract_msg_from_pg_exception(e)) + "\nDSN: " + dsn;
        _log.error("cannot connect to [{}]: {}", dsn, qzLoginInfo::mask_dsn(e.what()));
        show_connect_error(subst(
            tr("Unable to connect to database:\n\n%s\n\nPlease retry another backend / user / password combination !\n"),
            {text}));
        return eAttempt::retry;
    }

    // The checks in verify_database pass no connection to qzPG2, so the new login has to be the
    // default before they run.
    qzLoginInfo::set_default_login(*login);
    qzPG2::shutdown();  // pooled connections of an earlier login in this loop go
    try {
        qzPG2::set_default_client_encoding(profile.encoding);
    } catch (const std::exception& e) {
        const auto text = qzLoginInfo::mask_dsn(e.what());
        _log.error("profile [{}]: client encoding [{}] refused: {}", profile.name, profile.encoding, text);
        show_connect_error(subst(
            tr("Unable to connect to database:\n\n%s\n\nPlease retry another backend / user / password combination !\n"),
            {text}));
        return eAttempt::retry;
    }

    // Stays false when a check throws, so an exception leads to the same cleanup as a failed
    // check.
    bool verified = false;
    try {
        verified = verify_database(expected_version, require_version, *dlg.panel, *login, client_version);
    } catch (const std::exception& e) {
        _log.error("cannot verify database: {}", qzLoginInfo::mask_dsn(e.what()));
        show_connect_error(subst(
            tr("Unable to connect to database:\n\n%s\n\nPlease retry another backend / user / password combination !\n"),
            {qzLoginInfo::mask_dsn(qzPG2::extract_msg_from_pg_exception(e))}));
    }
    if (!verified) {
        // Closes what the checks opened, so the next round does not start with connections to the
        // rejected database.
        qzPG2::shutdown();
        return eAttempt::retry;
    }

    // Set only after the checks have passed, so a rejected profile does not change what the
    // exception dialogs use.
    qzExceptionHandlingWidgets::set_is_public_database(profile.public_db);
    qzExceptionHandlingWidgets::set_helpdesk(profile.helpdesk);

    try {
        qzBackendListener::qzBackendListener listener(conn);
    } catch (const std::exception& e) {
        // The client still works; it only misses changes made elsewhere.
        _log.error("cannot start the database notification listener: {}", qzLoginInfo::mask_dsn(e.what()));
    }
    return eAttempt::connected;
}

}  // namespace

// Repeats attempt_login until it connects, the user cancels or the refusals reach the limit. The
// result tells a cancel from a refusal, and its text can be shown to the user.
qzResult::cResult<void> connect_to_database(const std::string& expected_version, const cConnectOptions& options)
{
    const std::string client_version =
        qzCfg2::qzCfgData().get_text("internal", "client_version").value_or("*** unknown ***");
    // Must come before the dialog is built, because the panel filters its profiles by this name.
    // For "v15" it becomes "quorel_v15".
    set_expected_database("quorel_" + expected_version);
    _log.info("expecting database [{}]", expected_database());

    cLoginDialog dlg(nullptr, wxID_ANY, qzI18N::tr_noop("Welcome to the"), client_version);
    dlg.Centre(wxBOTH);
    bool connected = false;
    int refused = 0;
    int attempt = 0;
    // Only refusals are counted, so an unreachable server can be retried without end. `attempt`
    // counts every round and serves the log alone.
    while (refused < options.max_attempts) {
        ++attempt;
        _log.info("login attempt #{} ({} refused so far)", attempt, refused);
        // The last argument marks the final try: with a limit of 3 and 2 refusals so far, 3 >= 3
        // holds.
        auto outcome = attempt_login(dlg, expected_version, options.require_version, client_version,
                                     refused + 1 >= options.max_attempts);
        if (outcome == eAttempt::cancelled) break;
        if (outcome == eAttempt::refused) {
            ++refused;
            continue;
        }
        if (outcome == eAttempt::connected) {
            connected = true;
            break;
        }
    }
    if (connected) return qzResult::cResult<void>::success();
    // A cancel leaves the loop with fewer refusals than the limit, so the two endings cannot be
    // confused: after 2 refusals of 3, a cancel is still reported as cancelled.
    if (refused >= options.max_attempts) {
        _log.warning("{} refused logins, giving up", refused);
        return qzResult::cResult<void>::failure(subst(tr("the login was refused %s times"), {std::to_string(refused)}),
                                                qzResult::eFailure::refused);
    }
    return qzResult::cResult<void>::failure(tr("the user cancelled the login"), qzResult::eFailure::cancelled);
}

// ============================================================ database owner

std::optional<cDbOwnerLogin> ask_dbowner_login(const cDbOwnerOptions& options)
{
    const std::string procedure = qzTools::is_null_or_blank(options.procedure) ? tr("<restricted procedure>") : *options.procedure;
    std::string password;
    // A password supplied by the caller skips the dialog.
    if (options.dbo_password) {
        password = *options.dbo_password;
    } else {
        wxPasswordEntryDialog dlg(nullptr,
                                  to_wx(subst(tr("\n [%s]\n\nThis is a restricted procedure. We need the\ncurrent "
                                                 "password for the Quorel database owner.\n\nPlease enter the current "
                                                 "password for <%s>:"),
                                              {procedure, options.dbo_account})),
                                  to_wx(procedure));
        if (dlg.ShowModal() != wxID_OK) return std::nullopt;
        password = from_wx(dlg.GetValue());
    }
    // An empty password is treated like a cancel, whether typed or supplied by the caller.
    if (password.empty()) return std::nullopt;

    // The user's login with the owner's account: same server, same TLS.
    auto login = qzLoginInfo::get_default_login();
    // `login` is a copy, so the session's default login keeps its own user and password.
    login.user = options.dbo_account;
    login.password = password;
    return cDbOwnerLogin{procedure, options.dbo_account, qzLoginInfo::dsn_of(login)};
}

// Throws when the connection fails, after noting the failure in the log and trying to note it in
// the database's access log. Callers turn the exception into a message.
qzPG2::cConnectionPtr open_dbowner_connection(const cDbOwnerLogin& login)
{
    try {
        // Writable, as owner tasks change data, and not pooled, so a connection with owner rights
        // is not handed out later for ordinary queries.
        return qzPG2::get_connection({.dsn = login.dsn, .readonly = false, .verbose = true, .pooled = false});
    } catch (const std::exception& e) {
        _log.error("cannot connect as database owner <{}>: {}", login.account, qzLoginInfo::mask_dsn(e.what()));
        // Has its own handler, so that a failure to write the access log does not replace the
        // connection error, which is rethrown below.
        try {
            qzPG2::log_database_access(subst("failed to connect as database owner for [%s]", {login.procedure}));
        } catch (const std::exception& le) {
            _log.error("cannot note the failed owner login in the access log: {}", le.what());
        }
        throw;
    }
}

std::string owner_failure_text(const cDbOwnerLogin& login)
{
    // Names only the account. The details of the failure are in the log, written by
    // open_dbowner_connection.
    return subst(tr("Cannot connect as the Quorel database owner <%s>."), {login.account});
}

// Splits the work in two: the password is asked for now, and the returned job connects and deletes
// when it is run. The job opens no dialog for a failed connection but reports it in its answer.
// None means that no password was given.
std::optional<std::function<qzListWidgets::cDeleteAnswer()>> owner_delete_job(
    const cDbOwnerOptions& options, std::function<qzListWidgets::cDeleteAnswer(const qzPG2::cConnectionPtr&)> remove)
{
    auto login = ask_dbowner_login(options);
    if (!login) return std::nullopt;
    // Login and `remove` are held by value, because the job outlives this call.
    return [login = *login, remove = std::move(remove)] {
        qzPG2::cConnectionPtr conn;
        try {
            conn = open_dbowner_connection(login);
        } catch (const std::exception&) {
            return qzListWidgets::cDeleteAnswer{
                .message = owner_failure_text(login), .caption = login.procedure, .error = true};
        }
        // Outside the try block, so an exception from `remove` reaches whoever runs the job and is
        // not reported as a connection failure.
        return remove(conn);
    };
}

// Null after a cancel and after a failed connection alike. The failure has been shown by then, so
// callers can simply stop.
qzPG2::cConnectionPtr get_dbowner_connection(const cDbOwnerOptions& options)
{
    auto login = ask_dbowner_login(options);
    if (!login) return nullptr;
    try {
        return open_dbowner_connection(*login);
    } catch (const std::exception&) {
        qzGuiHelpers::qz_show_error(owner_failure_text(*login), login->procedure);
        return nullptr;
    }
}

// Asks for the account, connects with its current password and only then asks for the new one
// twice. Returns false when a step is cancelled, left blank or fails, or when the two entries
// differ; the password is unchanged in those cases.
bool change_qzdbowner_password()
{
    const std::string caption = tr("Changing Quorel database owner password");
    // Returns an empty text on cancel, so the checks below handle a cancel and an empty entry in
    // the same way.
    auto ask = [&](const std::string& msg, bool secret) -> std::string {
        std::unique_ptr<wxTextEntryDialog> dlg;
        if (secret)
            dlg = std::make_unique<wxPasswordEntryDialog>(nullptr, to_wx(msg), to_wx(caption));
        else
            dlg = std::make_unique<wxTextEntryDialog>(nullptr, to_wx(msg), to_wx(caption));
        if (dlg->ShowModal() != wxID_OK) return {};
        return from_wx(dlg->GetValue());
    };

    auto account = qzTools::trim(ask(tr("Enter the account name of the Quorel database owner:"), false));
    if (account.empty()) return false;
    // Opening this connection proves that the user knows the current password. It is also the one
    // on which the change is made.
    auto conn = get_dbowner_connection({.procedure = caption, .dbo_account = account});
    if (!conn) return false;
    auto pw1 = ask(tr("Enter the NEW password for the Quorel database owner:"), true);
    // An entry of spaces alone is turned down. Otherwise the password is used exactly as typed,
    // while the account name is trimmed.
    if (qzTools::is_blank(pw1)) return false;
    auto pw2 = ask(tr("Enter the NEW password for the Quorel database owner, again.\n\n(This will protect you from "
                      "typos.)\n\t\t"),
                   true);
    if (qzTools::is_blank(pw2)) return false;
    if (pw1 != pw2) return false;

    // An exception from here goes to the caller, and the success line below is then not logged.
    qzPerson::change_account_password(conn, account, pw1);
    _log.info("password of database owner <{}> changed", account);
    return true;
}

}  // namespace qzAuthWidgets
