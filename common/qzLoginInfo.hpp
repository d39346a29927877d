#pragma once
// One database login, the connection string made from it, the process-wide
// default login that every later connection uses, and the request for login
// parameters when a connection is needed before anyone has logged in.
//
// A password never reaches a log line or an error text: every connection
// string shown anywhere goes through mask_dsn() first.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qzLoginInfo {

class LoginInfo {
public:
    std::string user;
    std::string password;
    std::optional<std::string> host;  // none or empty: the local socket
    std::string port = "5432";
    std::string database;
    bool public_db = false;  // copied by the login dialog from the backend profile
    std::string helpdesk;    // likewise
    // TLS, as libpq's sslmode: "prefer" (encrypted when the server offers
    // it), "require" (refuses a server without TLS) or "verify-full" (also
    // checks the server's certificate against `sslrootcert`, libpq's default
    // file when empty, and its name against the host). From the profile.
    std::string sslmode = "prefer";
    std::string sslrootcert{};

    // For the log: all fields, the password masked.
    std::string to_text() const;
};

struct cDsnParts {
    std::optional<std::string> database{};
    std::optional<std::string> host{};
    std::optional<std::string> port = std::string("5432");
    std::optional<std::string> user{};
    std::optional<std::string> password{};
    std::optional<std::string> sslmode{};      // none or blank: "prefer"
    std::optional<std::string> sslrootcert{};
};

// The TLS modes a profile may ask for; the first is the default.
inline constexpr std::string_view k_sslmodes[] = {"prefer", "require", "verify-full"};
bool is_known_sslmode(std::string_view mode);

// "dbname=… host=… port=… user=… password=… sslmode=prefer sslrootcert=…":
// each pair only when its value is given and not blank, sslmode always;
// values with white space, quotes or backslashes are single-quoted and
// escaped as libpq reads them. An sslmode other than k_sslmodes throws
// std::invalid_argument: a typing error must not weaken the connection.
std::string make_pg_dsn(const cDsnParts& parts = {});
// The connection string of a login.
std::string dsn_of(const LoginInfo& login);

// The text with the value of every `password` pair (key/value form, quoted
// or not, and the URI forms) replaced by U+FFFD; the other pairs stay, so
// the text still names the host, database and user. The one masking of
// connection strings: every text that may hold one goes through it before
// a log line, a box or an exception shown to the user.
std::string mask_dsn(std::string_view text);

// Returns false for none. A host blank after trimming becomes none.
bool set_default_login(const std::optional<LoginInfo>& login);
// Both request login parameters first when no default is set.
LoginInfo get_default_login();
std::string get_default_dsn();

// Whether a missing login may be asked for (cleared for the web front end).
void set_auto_request_login_params(bool allowed);
bool auto_request_login_params();

// The login dialog of the application shell, installed once the GUI runs.
// It returns none when the user cancelled.
using cGuiLoginRequest = std::function<std::optional<LoginInfo>()>;
void set_gui_login_request(cGuiLoginRequest request);

// Line input for the console request; none means the user interrupted
// (Ctrl-C) or the input ended.
class cConsole {
public:
    virtual ~cConsole() = default;
    virtual void print_line(std::string_view text) = 0;
    virtual std::optional<std::string> read_line(std::string_view prompt, bool hidden) = 0;
};
// The terminal (standard input and output; Ctrl-C interrupts a prompt).
cConsole& stdio_console();

// Prompt text followed by " (CTRL-C aborts)" and the default in square
// brackets; an empty answer gives the default, an interrupt none.
std::optional<std::string> prompted_input(cConsole& console, std::string_view prompt,
                                          const std::optional<std::string>& default_value = std::nullopt);

// Asks the GUI (when a display is set) and otherwise, or when that fails,
// the console. Throws std::runtime_error "Cannot request login parameters."
// when asking is not allowed, qzExceptions::ConnectionError when the user
// cancels on the console.
LoginInfo request_login_params(cConsole& console = stdio_console());

}  // namespace qzLoginInfo
