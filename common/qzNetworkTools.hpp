#pragma once
// The client's dealings with the world outside the practice: asking a
// published version file whether a newer client exists, fetching and
// unpacking a data pack through the practice's download script, and sending
// e-mail with attachments (bug reports, contributed queries and
// translations).
//
// All of it blocks the calling thread (the fetch, the script, the SMTP
// exchange). Transfers go through libcurl.

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace qzNetworkTools {

// Named in the update message as the place to read about releases.
inline constexpr std::string_view k_documentation_url = "https://www.quorel.example/docs";

// ---------------------------------------------------------------- URLs

// `text` with the credentials of every URL in it masked, for showing and
// logging: the whole user information ("scheme://user:password@host"
// becomes "scheme://" U+FFFD "@host", since a lone user name may be a
// token too), and the values of password parameters ("?password=...").
std::string mask_url(std::string_view text);

// An absolute web address: the scheme http or https (any case), a host, and
// no blank or control character anywhere. Only these are handed to a
// browser, so that a setting cannot make it open a local file or run a
// handler of another scheme.
bool is_web_url(std::string_view url);

// Opens a web address in the desktop's browser without waiting for it: the
// desktop opener (xdg-open) with the address as one argument of its own.
// False (logged) for an address is_web_url() refuses and when no opener can
// be started. Every failure, also an opener that ends without having opened
// the address (later, on the thread that reaps it), goes to `on_failed` with
// the message for the user saying what was tried; without one it is sent as
// a status text from the GUI thread.
bool open_url_in_browser(const std::string& url, std::function<void(const std::string& message)> on_failed = {});

// ---------------------------------------------------------------- versions

// Compares two versions by their dot-separated components as numbers, so
// "0.9.11" is newer than "0.9.9"; a missing component counts as 0 ("1.0"
// equals "1.0.0"). Text after a component's digits ("1.0rc1") only decides
// between equal numbers, compared as text. <0, 0 or >0 like strcmp.
int compare_versions(std::string_view a, std::string_view b);

struct cUpdateCheckOptions {
    bool consider_latest_branch = false;
    // A stop request ends the fetch within about a second; the result is
    // then newer = none without a message (nothing for the user to read).
    std::stop_token stop{};
};

struct cUpdateState {
    // true: a newer release exists; false: up to date; none: cannot tell.
    std::optional<bool> newer{};
    // For the user when newer is true or unknown; none when up to date.
    std::optional<std::string> message{};
};

// Reads the version file at `url` (http, https or file): group
// "latest branch" option "branch", and per branch group "branch <branch>"
// option "latest release". Failures to fetch or read it give newer = none
// with a message naming the URL (masked, as in the log); nothing is raised.
// Blocks for up to 30 s.
cUpdateState check_for_update(const std::string& url, const std::string& current_branch,
                              const std::string& current_version, const cUpdateCheckOptions& opts = {});

// ---------------------------------------------------------------- data packs

// A new directory "<prefix>-<random hex>.tmp" in the process's temporary
// directory that only this user may enter; mkdir() refuses an existing name,
// so nobody can have placed it before us. `what` names it in the
// fs::filesystem_error raised when none can be made.
std::filesystem::path make_private_dir(std::string_view prefix, std::string_view what);

struct cDownloadOptions {
    // Created (with its parents) when missing; none: a new private directory
    // "qz-dl-*.tmp" in the process's temporary directory.
    std::optional<std::filesystem::path> target_dir{};
};

// Runs the download script "qz-download_data" (found on the search path, or
// in "external-tools" beside the program's directory) with exactly the URL
// and the target directory, and waits for it. The script downloads the pack
// and unpacks it there; the client itself runs nothing it downloaded and
// only reads the unpacked files. The target directory on success (exit code
// 0 and something unpacked into it), else none (logged "download failed").
std::optional<std::filesystem::path> download_data_pack(const std::string& url,
                                                        const cDownloadOptions& opts = {});

// ---------------------------------------------------------------- mail

// The mail settings of the installation: group "mail" of the configuration
// files, options "sender", "receiver", "server", "user" and "password".
// Nothing is built in: an option that no file sets is none.
struct cMailSettings {
    std::optional<std::string> sender{};
    std::optional<std::string> receiver{};
    std::optional<std::string> server{};
    std::optional<std::string> user{};      // the sender account's login; none: the sender address
    std::optional<std::string> password{};  // never logged
};
cMailSettings mail_settings();
std::optional<std::string> default_mail_sender();
std::optional<std::string> default_mail_receiver();
std::optional<std::string> default_mail_server();

inline constexpr std::string_view k_default_test_subject = "Quorel: test mail";

struct cMailAuth {
    std::string user;
    std::string password;
};

// A file to attach. Without both type and transfer encoding, both come from
// the type guessed from the file name: unknown gives
// "application/octet-stream" in "base64", "text/plain" "quoted-printable",
// any other type "base64".
struct cAttachment {
    std::filesystem::path file;
    std::optional<std::string> mime_type{};
    std::optional<std::string> transfer_encoding{};  // "base64", "quoted-printable", "7bit", "8bit", "binary"
};

// Raised for an unreachable server, a failed login, a refused exchange,
// every recipient refused, a password on a connection without TLS, or
// missing settings. The text never holds the password.
class cMailError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct cMailOptions {
    std::optional<std::string> sender{};  // default_mail_sender(); may be "Name <address>"
    std::vector<std::string> receiver{};  // empty: default_mail_receiver()
    // "host[:port]" (port 25, STARTTLS when a password is sent),
    // "smtp://host[:port]" likewise, "smtps://host[:port]" (TLS from the
    // start, port 465). None: default_mail_server().
    std::optional<std::string> server{};
    // Login; a non-empty password is sent only over TLS (STARTTLS is then
    // required, never skipped).
    std::optional<cMailAuth> auth{};
    bool debug = false;                  // the SMTP commands and replies go to the log, secrets masked
    std::optional<std::string> subject{};  // k_default_test_subject
    std::string encoding = "utf-8";      // of the message text as sent
    std::vector<cAttachment> attachments{};
};

// Sends `message` (leading blanks and line ends removed) as a multipart
// mail, built with libcurl's MIME parts: headers Date, From, To, Subject
// (the first 50 characters, CR and LF shown as "/"), Message-ID and
// MIME-Version; texts that are not plain ASCII as RFC 2047 encoded words; a
// text/plain part naming its charset (`encoding`) in quoted-printable, and
// one part per attachment with its name (RFC 2231 when not plain ASCII) in
// Content-Type and Content-Disposition. false when there is no message or
// some recipients were refused (they are logged); true when every recipient
// was accepted. Everything else raises cMailError (also an address holding
// a line end or a control character); a file that cannot be read raises
// std::filesystem::filesystem_error, an unknown transfer encoding or a
// malformed type or charset name std::invalid_argument.
bool send_mail(const std::optional<std::string>& message, const cMailOptions& opts = {});

// The file's MIME type from its extension by the system's tables
// (/etc/mime.types, ~/.mime.types); none when unknown.
std::optional<std::string> guess_type_from_name(const std::filesystem::path& file);

}  // namespace qzNetworkTools
