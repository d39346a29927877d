#include "qzLoginInfo.hpp"

#include "qzExceptions.hpp"
#include "qzI18N.hpp"
#include "qzLog2.hpp"
#include "qzTools.hpp"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <stdexcept>

namespace qzLoginInfo {

namespace {

const qzLog2::cLogger _log("qz.db");

constexpr std::string_view k_mask = "\xEF\xBF\xBD";  // U+FFFD

bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// libpq ends an unquoted value at any white space, so a value with white
// space must be quoted: otherwise part of it would be read as another pair.
std::string dsn_value(const std::string& v)
{
    bool quote = false;
    for (char c : v) quote = quote || is_space(c) || c == '\'' || c == '\\';
    if (!quote) return v;
    std::string out = "'";
    for (char c : v) {
        if (c == '\'' || c == '\\') out += '\\';
        out += c;
    }
    return out + "'";
}

struct cDefaults {
    std::mutex mutex;
    std::optional<LoginInfo> login;
    std::string dsn;
    bool auto_request = true;
    cGuiLoginRequest gui_request;
};

cDefaults& defaults()
{
    static cDefaults d;
    return d;
}

// The end of a value starting at `pos`: quoted or up to white space in the
// key/value form, up to "&" as well in a URI's query.
std::size_t value_end(std::string_view text, std::size_t pos, bool uri_param)
{
    if (pos < text.size() && text[pos] == '\'') {
        std::size_t i = pos + 1;
        while (i < text.size() && text[i] != '\'') i += (text[i] == '\\' && i + 1 < text.size()) ? 2 : 1;
        return i < text.size() ? i + 1 : text.size();
    }
    std::size_t i = pos;
    while (i < text.size() && !is_space(text[i]) && !(uri_param && text[i] == '&')) ++i;
    return i;
}

// postgres://user:secret@host → postgres://user:\uFFFD@host
std::string mask_uri_userinfo(std::string_view text)
{
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t scheme = text.find("://", i);
        if (scheme == std::string_view::npos) break;
        std::size_t start = scheme + 3;
        std::size_t end = start;
        while (end < text.size() && !is_space(text[end]) && text[end] != '/' && text[end] != '?') ++end;
        std::size_t at = text.rfind('@', end == start ? start : end - 1);
        out.append(text.substr(i, start - i));
        if (at != std::string_view::npos && at >= start && at < end) {
            std::size_t colon = text.find(':', start);
            if (colon != std::string_view::npos && colon < at) {
                out.append(text.substr(start, colon + 1 - start));
                out.append(k_mask);
                out.append(text.substr(at, end - at));
            } else {
                out.append(text.substr(start, end - start));
            }
        } else {
            out.append(text.substr(start, end - start));
        }
        i = end;
    }
    out.append(text.substr(i));
    return out;
}

}  // namespace

std::string LoginInfo::to_text() const
{
    return fmt::format(
        "LoginInfo(user={}, password={}, host={}, port={}, database={}, public_db={}, helpdesk={}, sslmode={}, "
        "sslrootcert={})",
        user, password.empty() ? "" : std::string(k_mask), host.value_or("<local socket>"), port, database, public_db,
        helpdesk, sslmode, sslrootcert);
}

bool is_known_sslmode(std::string_view mode)
{
    return std::find(std::begin(k_sslmodes), std::end(k_sslmodes), mode) != std::end(k_sslmodes);
}

std::string make_pg_dsn(const cDsnParts& parts)
{
    std::string dsn;
    auto add = [&](std::string_view key, const std::optional<std::string>& value) {
        // Connection parameters are libpq's syntax: its blanks are ASCII.
        if (!value || qzTools::trim_ascii(*value).empty()) return;
        dsn += key;
        dsn += '=';
        dsn += dsn_value(*value);
        dsn += ' ';
    };
    add("dbname", parts.database);
    add("host", parts.host);
    add("port", parts.port);
    add("user", parts.user);
    add("password", parts.password);
    std::string mode(k_sslmodes[0]);
    if (parts.sslmode && !qzTools::trim_ascii(*parts.sslmode).empty()) mode = qzTools::trim_ascii(*parts.sslmode);
    if (!is_known_sslmode(mode)) throw std::invalid_argument("unknown sslmode [" + mode + "]");
    dsn += "sslmode=" + mode;
    if (parts.sslrootcert && !qzTools::trim_ascii(*parts.sslrootcert).empty())
        dsn += " sslrootcert=" + dsn_value(*parts.sslrootcert);
    return dsn;
}

std::string dsn_of(const LoginInfo& login)
{
    return make_pg_dsn(cDsnParts{.database = login.database,
                                  .host = login.host,
                                  .port = login.port,
                                  .user = login.user,
                                  .password = login.password,
                                  .sslmode = login.sslmode,
                                  .sslrootcert = login.sslrootcert});
}

namespace {

bool is_key_char(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

// The pairs of `text` read as libpq reads them: a quoted value of another
// key is passed over whole, so a "password=" inside it can neither hide
// nor swallow the quote that starts the real password's value.
std::string mask_pairs(std::string_view text)
{
    std::string out;
    std::size_t copied = 0;
    std::size_t eq = 0;
    while ((eq = text.find('=', eq)) != std::string_view::npos) {
        std::size_t key_end = eq;
        while (key_end > copied && is_space(text[key_end - 1]) && text[key_end - 1] != '\n') --key_end;
        std::size_t key = key_end;
        while (key > copied && is_key_char(text[key - 1])) --key;
        std::size_t v = eq + 1;
        while (v < text.size() && is_space(text[v]) && text[v] != '\n') ++v;
        const bool secret = text.substr(key, key_end - key) == "password";
        const bool quoted = v < text.size() && text[v] == '\'';
        const bool uri_param = key > 0 && (text[key - 1] == '?' || text[key - 1] == '&');
        const std::size_t end = value_end(text, v, uri_param);
        const bool closed = quoted && end - v >= 2 && text[end - 1] == '\'';
        if (secret) {
            out.append(text.substr(copied, v - copied));
            if (end > v) out.append(k_mask);
        } else if (closed) {
            // Masked inside as well: over-masking a name is harmless.
            out.append(text.substr(copied, v + 1 - copied));
            out.append(mask_pairs(text.substr(v + 1, end - v - 2)));
            out += '\'';
        } else {
            ++eq;
            continue;
        }
        copied = eq = end;
    }
    out.append(text.substr(copied));
    return out;
}

}  // namespace

std::string mask_dsn(std::string_view text)
{
    return mask_uri_userinfo(mask_pairs(text));
}

bool set_default_login(const std::optional<LoginInfo>& login)
{
    if (!login) return false;
    LoginInfo l = *login;
    if (l.host && qzTools::trim_ascii(*l.host).empty()) l.host.reset();
    std::string dsn = dsn_of(l);
    {
        std::lock_guard lock(defaults().mutex);
        defaults().login = l;
        defaults().dsn = dsn;
    }
    _log.info("setting default login: {}", l.to_text());
    _log.info("setting default DSN: {}", mask_dsn(dsn));
    return true;
}

LoginInfo get_default_login()
{
    {
        std::lock_guard lock(defaults().mutex);
        if (defaults().login) return *defaults().login;
    }
    _log.debug("no default login, requesting login parameters");
    set_default_login(request_login_params());
    std::lock_guard lock(defaults().mutex);
    return *defaults().login;
}

std::string get_default_dsn()
{
    {
        std::lock_guard lock(defaults().mutex);
        if (defaults().login) return defaults().dsn;
    }
    get_default_login();
    std::lock_guard lock(defaults().mutex);
    return defaults().dsn;
}

void set_auto_request_login_params(bool allowed)
{
    std::lock_guard lock(defaults().mutex);
    defaults().auto_request = allowed;
}

bool auto_request_login_params()
{
    std::lock_guard lock(defaults().mutex);
    return defaults().auto_request;
}

void set_gui_login_request(cGuiLoginRequest request)
{
    std::lock_guard lock(defaults().mutex);
    defaults().gui_request = std::move(request);
}

namespace {

volatile sig_atomic_t g_interrupted = 0;
extern "C" void on_sigint(int) { g_interrupted = 1; }

// Standard input read byte by byte under a SIGINT handler without
// SA_RESTART, so that Ctrl-C ends the blocked read with EINTR instead of
// ending the program.
class cStdioConsole : public cConsole {
public:
    void print_line(std::string_view text) override
    {
        std::cout << text << '\n' << std::flush;
    }

    std::optional<std::string> read_line(std::string_view prompt, bool hidden) override
    {
        std::cout << prompt << std::flush;
        struct sigaction sa {}, old {};
        sa.sa_handler = on_sigint;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0;
        g_interrupted = 0;
        sigaction(SIGINT, &sa, &old);
        termios saved{};
        bool echo_off = hidden && ::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &saved) == 0;
        if (echo_off) {
            termios quiet = saved;
            quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
            ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
        }
        std::string line;
        bool ok = true;
        while (true) {
            char c = 0;
            ssize_t n = ::read(STDIN_FILENO, &c, 1);
            if (n == 1) {
                if (c == '\n') break;
                line += c;
                continue;
            }
            if (n < 0 && errno == EINTR && !g_interrupted) continue;
            ok = false;  // interrupted, or the input ended
            break;
        }
        if (echo_off) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        sigaction(SIGINT, &old, nullptr);
        if (hidden || !ok) std::cout << '\n' << std::flush;
        if (!ok) return std::nullopt;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
    }
};

}  // namespace

cConsole& stdio_console()
{
    static cStdioConsole console;
    return console;
}

std::optional<std::string> prompted_input(cConsole& console, std::string_view prompt,
                                          const std::optional<std::string>& default_value)
{
    std::string text = prompt.empty() ? "(CTRL-C aborts)" : std::string(prompt) + " (CTRL-C aborts)";
    if (default_value && !default_value->empty())
        text += " [" + *default_value + "]: ";
    else
        text += ": ";
    auto answer = console.read_line(text, false);
    if (!answer) return std::nullopt;
    if (answer->empty() && default_value) return default_value;
    return answer;
}

LoginInfo request_login_params(cConsole& console)
{
    if (!auto_request_login_params()) throw std::runtime_error("Cannot request login parameters.");

    const char* display = std::getenv("DISPLAY");
    if (display && *display) {
        try {
            cGuiLoginRequest gui;
            {
                std::lock_guard lock(defaults().mutex);
                gui = defaults().gui_request;
            }
            if (!gui) throw qzExceptions::NoGuiError(qzI18N::tr("The GUI toolkit has not been initialised."));
            auto login = gui();
            if (!login) throw qzExceptions::ConnectionError("Can't connect to database without login information!");
            return *login;
        } catch (const std::exception& e) {
            _log.warning("cannot request login parameters through the GUI ({}), trying the console", e.what());
        }
    }

    console.print_line("");
    console.print_line(qzI18N::tr("Please enter the required login parameters:"));
    LoginInfo login;
    login.host = prompted_input(console, qzI18N::tr("host ('' = non-TCP/IP)"), std::string()).value_or("");
    if (login.host->empty()) login.host.reset();
    login.database = prompted_input(console, qzI18N::tr("database"), std::string("quorel_v15")).value_or("");
    login.user = prompted_input(console, qzI18N::tr("user name"), std::string()).value_or("");
    auto password = console.read_line(
        qzI18N::subst(qzI18N::tr("password for \"%s\" (not shown): "), std::vector<std::string>{login.user}), true);
    if (!password) {
        _log.warning("user cancelled text mode login dialog");
        console.print_line(qzI18N::tr("user cancelled text mode login dialog"));
        throw qzExceptions::ConnectionError(qzI18N::tr("Cannot connect to database without login information!"));
    }
    login.password = *password;
    login.port = prompted_input(console, qzI18N::tr("port"), std::string("5432")).value_or("");
    return login;
}

}  // namespace qzLoginInfo
