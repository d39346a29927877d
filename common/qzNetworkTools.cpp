/*
 * Carries the program's outside traffic: opening web pages, checking for new releases, fetching
 * data packs through a script, and sending mail. The update check and the mail both run a blocking
 * libcurl transfer on a handle from make_curl(), with callbacks that collect the body, watch for a
 * stop request or follow the SMTP exchange. Version texts are compared part by part, which turns a
 * small downloaded config text into a yes, a no or a message for the user. Mail is put together
 * completely, with addresses and header texts checked or encoded, before the transfer starts. Web
 * and download URLs pass mask_url() before they reach a log line or a notice.
 */
#include "qzNetworkTools.hpp"

#include "qzCfg2.hpp"
#include "qzDispatcherEvents.hpp"
#include "qzGuiBroker.hpp"
#include "qzI18N.hpp"
#include "qzLog2.hpp"
#include "qzMimeLib.hpp"
#include "qzShellAPI.hpp"
#include "qzTools.hpp"
#include "qzUtf8.hpp"

#include <curl/curl.h>
#include <fmt/ranges.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>


namespace qzNetworkTools {

namespace fs = std::filesystem;

namespace {

const qzLog2::cLogger _log("qz.net");

using qzCfg2::ePolicy;

// Shared by the five look-ups in mail_settings(), so that all mail options are asked of the same
// sources in the same order, from the explicit file down to the system one.
const qzCfg2::cSourceOrder k_file_sources = {{"explicit", ePolicy::return_first},
                                             {"workbase", ePolicy::return_first},
                                             {"local", ePolicy::return_first},
                                             {"user", ePolicy::return_first},
                                             {"system", ePolicy::return_first}};

// Global set-up must run once and not from two threads at the same time. call_once makes later
// callers wait until the first is through, so make_curl() may be used from any thread.
void curl_global()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

using cCurlPtr = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;

// Gives the caller sole ownership of a new handle, cleaned up when the pointer goes. The global
// set-up comes first, because curl_easy_init() would otherwise start it by itself, outside the
// once flag. A null handle becomes an exception, so callers use the result unchecked.
cCurlPtr make_curl()
{
    curl_global();
    cCurlPtr curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl) throw std::runtime_error("cannot initialise the transfer library");
    return curl;
}

}  // namespace

// ================================================================ URLs

bool is_web_url(std::string_view url)
{
    // Blanks and control characters are refused anywhere in the text, not just in the host. Bytes
    // from 0x80 up pass, so a URL with raw UTF-8 in its path is still accepted.
    for (unsigned char c : url)
        if (c <= 0x20 || c == 0x7f) return false;
    const std::string lower = qzTools::lower_ascii(url);
    std::string_view rest;
    if (lower.starts_with("https://"))
        rest = url.substr(8);
    else if (lower.starts_with("http://"))
        rest = url.substr(7);
    else
        return false;
    // With no path, query or fragment host_end is npos, and substr() then takes the whole rest as
    // the host.
    const auto host_end = rest.find_first_of("/?#");
    const auto host = rest.substr(0, host_end);
    return !host.empty() && host.find('@') == std::string_view::npos && host.front() != ':';
}

// Returns false at once for a text that is no web address, after calling on_failed on the caller's
// own thread. Otherwise the start is left to the background helper, which takes over the callback.
// A callback given by the caller must therefore cope with running on another thread.
bool open_url_in_browser(const std::string& url, std::function<void(const std::string& message)> on_failed)
{
    // Told from the GUI thread, also what the reaping thread finds later.
    if (!on_failed)
        on_failed = [](const std::string& message) {
            // The message is captured by value, since the call runs later on the GUI thread, when
            // the string passed in may be gone.
            qzGuiBroker::call_after([message] { qzDispatcher::send_statustext(message, true); });
        };
    if (!is_web_url(url)) {
        _log.error("not opened in the browser, no web address: [{}]", mask_url(url));
        on_failed(qzI18N::subst(qzI18N::tr("Not opened in the browser: [%s] is no web address."), {mask_url(url)}));
        return false;
    }
    return qzMimeLib::open_in_background(url, std::move(on_failed), mask_url(url));
}

std::string mask_url(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto sep = text.find("://", i);
        if (sep == std::string_view::npos) {
            out.append(text.substr(i));
            break;
        }
        const std::size_t start = sep + 3;
        out.append(text.substr(i, start - i));
        // The authority ends at the path, query or fragment, or with the URL.
        std::size_t end = text.find_first_of("/?#", start);
        // Within running text a URL also ends at a blank, a quote or an angle bracket. Without
        // this an '@' further on in the sentence would be taken for the end of the user data.
        const std::size_t blank = text.find_first_of(" \t\r\n<>\"'", start);
        if (end == std::string_view::npos || (blank != std::string_view::npos && blank < end)) end = blank;
        if (end == std::string_view::npos) end = text.size();
        // The last '@' counts: in "u:p@ss@host" a search for the first one would leave "ss"
        // readable.
        const auto at = text.substr(start, end - start).rfind('@');
        if (at != std::string_view::npos) {
            out.append(qzLog2::masked);
            i = start + at;  // the '@' and the host follow
        } else {
            i = start;
        }
    }
    // Password parameters and key=value secrets elsewhere in the text.
    return qzLog2::mask_password(out);
}

// ================================================================ versions

namespace {

// One part of a version between two dots. The default, number 0 with an empty tail, is also what
// compare_versions() fills the shorter version up with.
struct cComponent {
    unsigned long long number = 0;
    std::string tail;
};

// Cuts at the dots and splits each piece into leading digits and the rest: "1.4rc2" gives {1, ""}
// and {4, "rc2"}. A piece without digits counts as number 0 with the whole piece as its tail. An
// empty text gives no parts, and a dot at the very end adds none.
std::vector<cComponent> split_version(std::string_view v)
{
    std::vector<cComponent> parts;
    v = qzTools::trim_ascii(v);
    while (!v.empty()) {
        auto dot = v.find('.');
        std::string_view piece = v.substr(0, dot);
        cComponent c;
        std::size_t digits = 0;
        while (digits < piece.size() && std::isdigit(static_cast<unsigned char>(piece[digits]))) ++digits;
        // With no digits from_chars() reports an error and leaves the number at its default 0,
        // which is wanted here, so only the overflow is handled.
        auto [ptr, ec] = std::from_chars(piece.data(), piece.data() + digits, c.number);
        // from_chars() does not store a value that is out of range. The largest number is put in,
        // so that an overlong number ranks high instead of counting as 0.
        if (ec == std::errc::result_out_of_range) c.number = ~0ULL;
        (void)ptr;
        c.tail = std::string(piece.substr(digits));
        parts.push_back(std::move(c));
        if (dot == std::string_view::npos) break;
        v.remove_prefix(dot + 1);
    }
    return parts;
}

}  // namespace

// Returns -1, 0 or 1. Parts are compared from the left, first by number and then by tail, and the
// first difference decides: "1.10" is above "1.9" because 10 > 9, where a plain text comparison
// would say the opposite.
int compare_versions(std::string_view a, std::string_view b)
{
    auto pa = split_version(a);
    auto pb = split_version(b);
    const std::size_t n = std::max(pa.size(), pb.size());
    // Padding makes "1.2" and "1.2.0" equal, since the added part is {0, ""} just like the one
    // read from "0".
    pa.resize(n);
    pb.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        if (pa[i].number != pb[i].number) return pa[i].number < pb[i].number ? -1 : 1;
        if (int c = pa[i].tail.compare(pb[i].tail); c != 0) return c < 0 ? -1 : 1;
    }
    return 0;
}

namespace {

// Upper limit for the body, 1,048,576 bytes. The text is held in memory as a whole, so a wrong or
// endless answer must not grow without bound.
constexpr std::size_t k_max_version_file = 1 << 20;

// libcurl's write callback; it may be called many times for one body. The size is checked before
// appending, so the string does not go over the limit: with 1,048,000 bytes held, a chunk of 1,000
// is refused. Any return value other than len makes the transfer fail, and fetch_url() reports
// that as an ordinary error.
std::size_t collect_limited(char* data, std::size_t size, std::size_t n, void* user)
{
    auto* out = static_cast<std::string*>(user);
    const std::size_t len = size * n;
    if (out->size() + len > k_max_version_file) return 0;  // aborts the transfer
    out->append(data, len);
    return len;
}

// Raised by fetch_url() when the caller asked it to stop.
struct cFetchStopped {};

// libcurl's progress callback; a result other than zero ends the transfer with
// CURLE_ABORTED_BY_CALLBACK. It is also called while no data flows, so a stop gets through to a
// stalled connection.
int abort_on_stop(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    return static_cast<const std::stop_token*>(user)->stop_requested() ? 1 : 0;
}

// The body at `url`; std::runtime_error with libcurl's reason on failure,
// cFetchStopped when `stop` was requested meanwhile.
std::string fetch_url(const std::string& url, const std::stop_token& stop)
{
    // Checked before anything is set up, so that a request made earlier costs no connection.
    if (stop.stop_requested()) throw cFetchStopped{};
    auto curl = make_curl();
    std::string body;
    char errbuf[CURL_ERROR_SIZE] = {};
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https,file");
    // A local file may be named by the caller, but a redirect may only lead to http or https: a
    // server cannot point the program at a file on this machine.
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
    // An HTTP status of 400 or above becomes an error. Otherwise the server's error page would
    // come back as the body and be parsed as version data.
    curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 15L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 30L);
    // Keeps libcurl from using signals for its timeouts, which would disturb a program with
    // several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &collect_limited);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
    // A token without a stop source can never be triggered, so the callback is left out. libcurl
    // calls it only once NOPROGRESS is switched off.
    if (stop.stop_possible()) {
        curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &abort_on_stop);
        curl_easy_setopt(c, CURLOPT_XFERINFODATA, &stop);
        curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    }
    CURLcode rc = curl_easy_perform(c);
    // A stop outranks the result: even a body that arrived completely is dropped if the caller
    // asked to stop meanwhile. It is tested before the other errors, so a requested abort does not
    // show up as a failure.
    if (rc == CURLE_ABORTED_BY_CALLBACK || stop.stop_requested()) throw cFetchStopped{};
    if (rc != CURLE_OK) {
        // errbuf starts out empty and is filled only when libcurl has details to tell; the general
        // text for the code is used otherwise.
        std::string why = errbuf[0] ? errbuf : curl_easy_strerror(rc);
        throw std::runtime_error(why);
    }
    return body;
}

std::string with_url(qzI18N::cMsgid text, const std::string& url)

{
    return qzI18N::tr(text) + "\n\n" + mask_url(url);
}

}  // namespace

// The first value of the result tells three outcomes apart: true with a message when something
// newer exists, false when the version is current, and nullopt when nothing could be found out,
// with a text saying why. Network and parse errors are caught here and turned into the third
// outcome.
cUpdateState check_for_update(const std::string& url, const std::string& current_branch,
                              const std::string& current_version, const cUpdateCheckOptions& opts)
{
    std::string text;
    try {
        text = fetch_url(url, opts.stop);
    } catch (const cFetchStopped&) {
        _log.info("update check from [{}] stopped by request", mask_url(url));
        return {};
    } catch (const std::exception& e) {
        // libcurl's reason may itself quote the URL, so it is masked as well.
        _log.error("cannot retrieve version file from [{}]: {}", mask_url(url), mask_url(e.what()));
        return {std::nullopt, with_url(qzI18N::tr_noop("Cannot retrieve version information from:"), url)};
    }

    const std::string source = "qz-versions";
    qzCfg2::qzCfgData cfg;
    try {
        std::istringstream in(text);
        cfg.add_stream_source(source, in, mask_url(url));
    } catch (const std::exception& e) {
        _log.error("cannot parse version file from [{}]: {}", mask_url(url), e.what());
        return {std::nullopt, with_url(qzI18N::tr_noop("Cannot read version information from:"), url)};
    }
    // The order names only the downloaded text, so the look-ups below do not ask the configuration
    // files used elsewhere.
    const qzCfg2::cSourceOrder order = {{source, ePolicy::return_first}};
    const auto latest_branch = cfg.get_text("latest branch", "branch", order);
    std::optional<std::string> latest_release_on_latest_branch;
    // The value just read is part of the next key: if the latest branch is "7", the release is
    // looked up under "branch 7". Without a known branch there is nothing to ask for, and the
    // release stays unset.
    if (latest_branch) latest_release_on_latest_branch = cfg.get_text("branch " + *latest_branch, "latest release", order);
    const auto latest_release_on_current_branch = cfg.get_text("branch " + current_branch, "latest release", order);
    cfg.remove_source(source);

    auto shown = [](const std::optional<std::string>& v) { return v.value_or("<none>"); };
    _log.debug("current release: {}", current_version);
    _log.debug("current branch: {}", current_branch);
    _log.debug("latest release on current branch: {}", shown(latest_release_on_current_branch));
    _log.debug("latest branch: {}", shown(latest_branch));
    _log.debug("release on latest branch: {}", shown(latest_release_on_latest_branch));

    const bool consider = opts.consider_latest_branch;
    // A release for the current branch is enough in both modes. A release known only for the
    // latest branch is enough only when the caller wants that branch considered.
    if ((!latest_release_on_latest_branch && !latest_release_on_current_branch) ||
        (!consider && !latest_release_on_current_branch)) {
        _log.warning("no version information available from [{}]", mask_url(url));
        return {std::nullopt, with_url(qzI18N::tr_noop("There is no version information available from:"), url)};
    }

    // An unset release gives false, so missing information never passes for being up to date.
    auto not_below = [&](const std::optional<std::string>& release) {
        return release && compare_versions(current_version, *release) >= 0;
    };
    // With the latest branch considered, its release decides whenever it is known, and the current
    // branch's release is used only in its absence. Running 7.3 with 7.3 as the latest release
    // ends here without a message.
    if (consider) {
        if (latest_release_on_latest_branch && not_below(latest_release_on_latest_branch)) return {false, {}};
        if (!latest_release_on_latest_branch && not_below(latest_release_on_current_branch)) return {false, {}};
    } else if (not_below(latest_release_on_current_branch)) {
        return {false, {}};
    }

    const bool new_release_on_current_branch =
        latest_release_on_current_branch && compare_versions(*latest_release_on_current_branch, current_version) > 0;
    bool new_release_on_latest_branch = false;
    if (latest_branch) {
        const int branch_cmp = compare_versions(*latest_branch, current_branch);
        // A higher branch counts as new by itself, even with no release known for it. For the same
        // branch the releases are compared, so branch 7 against 7 with release 7.4 against 7.3 is
        // new as well.
        new_release_on_latest_branch =
            branch_cmp > 0 || (branch_cmp == 0 && latest_release_on_latest_branch &&
                               compare_versions(*latest_release_on_latest_branch, current_version) > 0);
    }
    _log.info("new release on current branch: {}", new_release_on_current_branch);
    _log.info("new release on latest branch: {}", new_release_on_latest_branch);
    // From here on at least one of the two is new, and both can be. The message then has a block
    // for each, except that the latest branch is left out if it is not wanted, has no known
    // release or carries the same name as the current one.
    if (!new_release_on_current_branch && !new_release_on_latest_branch) return {false, {}};

    using qzI18N::tr;
    std::vector<std::string> lines;
    lines.push_back(tr("A new version of Quorel is available."));
    lines.emplace_back();
    lines.push_back(tr(" Your current version: ") + "\"" + current_version + "\"");
    if (new_release_on_current_branch) {
        lines.emplace_back();
        lines.push_back(tr(" New version: ") + "\"" + *latest_release_on_current_branch + "\"");
        lines.push_back(tr(" - bug fixes only"));
        lines.push_back(tr(" - database fixups may be needed"));
    }
    // Without a known release the latest branch has nothing to name.
    if (consider && new_release_on_latest_branch && latest_release_on_latest_branch &&
        *latest_branch != current_branch) {
        lines.emplace_back();
        lines.push_back(tr(" New version: ") + "\"" + *latest_release_on_latest_branch + "\"");
        lines.push_back(tr(" - bug fixes and new features"));
        lines.push_back(tr(" - database upgrade required"));
    }
    lines.emplace_back();
    lines.emplace_back();
    lines.push_back(tr("Note, however, that this version may not yet"));
    lines.push_back(tr("be available *pre-packaged* for your system."));
    lines.emplace_back();
    lines.push_back(tr("Details are found on"));
    lines.push_back("<" + std::string(k_documentation_url) + ">.");
    lines.emplace_back();
    lines.push_back(tr("Version information loaded from:"));
    lines.emplace_back();
    lines.push_back(" " + mask_url(url));

    std::string msg;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) msg += '\n';
        msg += lines[i];
    }
    return {true, msg};
}

// ================================================================ data packs

fs::path make_private_dir(std::string_view prefix, std::string_view what)
{
    // The generator is shared by all calls and is not thread-safe itself, so drawing a number
    // happens under the mutex. The lock is released before mkdir(), which needs no protection.
    static std::mt19937_64 rng{std::random_device{}()};
    static std::mutex rng_mutex;
    const fs::path base = qzTools::process_tmp_dir();
    for (int attempt = 0; attempt < 100; ++attempt) {
        unsigned long long r;
        {
            std::lock_guard lock(rng_mutex);
            r = rng();
        }
        fs::path dir = base / fmt::format("{}-{:016x}.tmp", prefix, r);
        // mkdir() creates the directory and tests for the name in one step, and fails if anything
        // is there already, a symbolic link included. Testing first and creating later would leave
        // a gap for another process. Mode 0700 keeps other users out from the start. The caller
        // gets the path and has to see to its removal.
        if (::mkdir(dir.c_str(), 0700) == 0) return dir;
        // Only a name already taken is worth another try with a new number. Any other error, such
        // as a full disk or missing rights, would come back each time and is thrown at once.
        if (errno != EEXIST)
            throw fs::filesystem_error(fmt::format("cannot create {}", what), dir,
                                       std::error_code(errno, std::generic_category()));
    }
    throw fs::filesystem_error(fmt::format("cannot find a free {} name", what), base,
                               std::make_error_code(std::errc::file_exists));
}

namespace {

// Wider than is_web_url(): any scheme will do, as long as it starts with a letter and goes on with
// letters, digits, '+', '-' or '.'. Since the first character is a letter, a text like "--help"
// cannot pass. The test for sep == 0 also makes sure that url[0] exists.
bool looks_like_url(std::string_view url)
{
    auto sep = url.find("://");
    if (sep == std::string_view::npos || sep == 0) return false;
    if (!std::isalpha(static_cast<unsigned char>(url[0]))) return false;
    for (char ch : url.substr(0, sep))
        if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '+' && ch != '-' && ch != '.') return false;
    return url.find_first_of(" \t\r\n") == std::string_view::npos;
}

}  // namespace

// Returns the directory with the unpacked data, or nullopt after logging the reason; problems with
// the directory are caught and reported the same way. It blocks until the script has ended.
std::optional<fs::path> download_data_pack(const std::string& url, const cDownloadOptions& opts)
{
    // The script takes the URL as its first argument: an option-like or
    // otherwise non-URL text must not reach it.
    if (!looks_like_url(url)) {
        _log.error("refusing to download from [{}]: not a URL", mask_url(url));
        _log.error("download failed");
        return std::nullopt;
    }
    fs::path target;
    try {
        if (opts.target_dir) {
            // Made absolute before it is passed to the script and returned, so that the path means
            // the same whatever the working directory is.
            target = fs::absolute(*opts.target_dir);
            qzTools::mkdir(target);
        } else {
            target = make_private_dir("qz-dl", "download directory");
        }
    } catch (const std::exception& e) {
        _log.error("cannot prepare download directory: {}", e.what());
        _log.error("download failed");
        return std::nullopt;
    }
    _log.info("downloading [{}] into [{}]", mask_url(url), target.string());

    // Two levels up from the program: for /opt/app/bin/prog this is /opt/app/external-tools.
    const fs::path beside = qzTools::executable_path().parent_path().parent_path() / "external-tools";
    const std::vector<fs::path> candidates = {"qz-download_data", "qz-download_data.bat",
                                              beside / "qz-download_data", "qz-download_data.bat"};
    std::optional<fs::path> found;
    // The first candidate found wins, so a script found by its bare name is preferred to the one
    // beside the program.
    for (const auto& c : candidates) {
        if ((found = qzShellAPI::find_executable(c.string()))) break;
    }
    // Started by a bare name, a missing script would be looked for in the
    // working directory: whatever lies there is not run.
    if (!found) {
        _log.error("download script [{}] not found", candidates.front().string());
        _log.error("download failed");
        return std::nullopt;
    }
    const fs::path script = *found;
    _log.debug("download script: [{}]", script.string());

    const auto run = qzShellAPI::run_process({script.string(), url, target.string()});
    if (!run.started) _log.error("cannot start [{}]", script.string());
    // A script that could not be started gets -1 and so takes the same failure path as one that
    // ended with an error.
    const int rc = run.started ? run.exit_code : -1;
    bool unpacked = false;
    std::error_code ec;
    // The script's own word is not enough: the target must still be a real directory, not a
    // symbolic link, and hold at least one entry. If it cannot be read, the iterator equals the
    // end iterator and the result counts as empty.
    if (rc == 0 && fs::is_directory(fs::symlink_status(target, ec)))
        unpacked = fs::directory_iterator(target, ec) != fs::directory_iterator();
    if (rc != 0 || !unpacked) {
        if (rc == 0) _log.error("download script succeeded but left nothing in [{}]", target.string());
        else _log.error("download script [{}] failed with [{}]", script.string(), rc);
        _log.error("download failed");
        return std::nullopt;
    }
    return target;
}

// ================================================================ mail settings

cMailSettings mail_settings()
{
    // Set up anew for each call and nothing is kept between calls here. Each setting is optional;
    // send_mail() decides which ones it cannot do without.
    qzCfg2::qzCfgData cfg;
    cMailSettings s;
    s.sender = cfg.get_text("mail", "sender", k_file_sources);
    s.receiver = cfg.get_text("mail", "receiver", k_file_sources);
    s.server = cfg.get_text("mail", "server", k_file_sources);
    s.user = cfg.get_text("mail", "user", k_file_sources);
    s.password = cfg.get_text("mail", "password", k_file_sources);
    return s;
}

std::optional<std::string> default_mail_sender() { return mail_settings().sender; }
std::optional<std::string> default_mail_receiver() { return mail_settings().receiver; }
std::optional<std::string> default_mail_server() { return mail_settings().server; }

// ================================================================ MIME

namespace {

constexpr std::string_view k_crlf = "\r\n";

// Reads lines of the form "text/html html htm". `ext` must be lower case and without its dot.
// `type` is changed only on a match, so tables can be read one after the other, and a file that
// does not exist simply changes nothing.
void read_mime_table(const fs::path& file, const std::string& ext, std::optional<std::string>& type)
{
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        if (auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
        std::istringstream words(line);
        std::string mime;
        if (!(words >> mime)) continue;
        for (std::string e; words >> e;)
            if (qzTools::lower_ascii(e) == ext) type = mime;  // later entries win, as in the system's look-up
    }
}

// Turns a lone CR, a lone LF and the pair CR LF into one CR LF each: "a\rb\nc\r\n" becomes
// "a\r\nb\r\nc\r\n". Text already in that form comes out unchanged. The reserved size is only a
// guess at the growth.
std::string to_crlf(std::string_view text)
{
    std::string out;
    out.reserve(text.size() + text.size() / 32);
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            out += k_crlf;
            // Skips the LF of a pair already written, which would otherwise turn into a second
            // line end.
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else if (text[i] == '\n') {
            out += k_crlf;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string encode_base64(std::string_view bytes)
{
    static constexpr char k_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // The casts matter: a char from 0x80 up may be negative, and its sign bits would spill
        // over the neighbouring bytes.
        unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                     static_cast<unsigned char>(bytes[i + 2]);
        out += k_alphabet[(v >> 18) & 63];
        out += k_alphabet[(v >> 12) & 63];
        out += k_alphabet[(v >> 6) & 63];
        out += k_alphabet[v & 63];
    }
    // One or two bytes are left over and are padded with '='. For "Ma" v is 0x4D6100, the three
    // groups are 19, 22 and 4, and the result is "TWE="; "M" alone gives "TQ==".
    if (std::size_t left = bytes.size() - i; left > 0) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (left == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += k_alphabet[(v >> 18) & 63];
        out += k_alphabet[(v >> 12) & 63];
        out += left == 2 ? k_alphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// Throws if the file cannot be opened, so a mail is not sent with an attachment missing. Binary
// mode keeps the bytes as they are; line ends are dealt with by the caller.
std::string read_file(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in)
        throw fs::filesystem_error("cannot read attachment", file, std::make_error_code(std::errc::io_error));
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Accepts 0x20 to 0x7e. Tabs and line ends count as not plain, which is what sends them into an
// encoded form in the header functions. An empty text is plain.
bool is_plain_ascii(std::string_view text)
{
    for (unsigned char c : text)
        if (c < 0x20 || c > 0x7e) return false;
    return true;
}

// A header text of printable ASCII as it is; anything else as RFC 2047
// encoded words ("=?UTF-8?B?...?="), each within 75 characters and never
// splitting a character, folded onto lines of their own.
std::string header_words(std::string_view text)
{
    // A plain text containing "=?" is encoded too, because the reader's mail program might
    // otherwise take it for an encoded word and show something else.
    if (is_plain_ascii(text) && text.find("=?") == std::string_view::npos) return std::string(text);
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        // 36 bytes make 48 base64 characters, with "=?UTF-8?B?" and "?=" 60:
        // a line with the header's name stays within 78.
        std::size_t end = i;
        while (end < text.size()) {
            char32_t cp = 0;
            std::size_t len = qzUtf8::decode_utf8(text, end, cp);
            // A byte that is not valid UTF-8 is taken along as a single unit, so the loop moves
            // on.
            if (len == 0) len = 1;
            // Stops before the character that would go over: after 35 ASCII bytes a two-byte
            // character would make 37, so it opens the next word.
            if (end + len - i > 36) break;
            end += len;
        }
        if (end == i) end = i + 1;
        // The line break and blank between two encoded words are dropped by the reader, so the
        // pieces join without a gap.
        if (!out.empty()) out += "\r\n ";
        out += "=?UTF-8?B?" + encode_base64(text.substr(i, end - i)) + "?=";
        i = end;
    }
    return out;
}

// The subject as sent: its first 50 characters, CR and LF shown as "/".
std::string mail_subject(std::string_view subject)
{
    // Shortened by characters and before encoding; cutting the encoded form could split a word.
    // Line ends are replaced next, so a subject of "a\r\nb" is sent as "a//b" and stays one
    // header.
    std::string s = qzUtf8::first_chars(subject, 50);
    std::replace(s.begin(), s.end(), '\r', '/');
    std::replace(s.begin(), s.end(), '\n', '/');
    return header_words(s);
}

// A mail address as it may stand in a header: "Name <local@domain>" with
// the name quoted (or encoded) as needed, or the bare address. Line ends
// and other control characters are refused: a header must never gain a
// line of the sender's choosing.
std::string header_mailbox(std::string_view given)
{
    for (unsigned char c : given)
        if (c < 0x20 || c == 0x7f) throw cMailError("invalid mail address [" + std::string(given) + "]");
    std::string_view text = qzTools::trim_ascii(given);
    std::string_view name, address = text;
    // The last '<' opens the address, so the name before it may contain one as well. For "Ann
    // <a@b>" lt is 4 and the size 9, which gives a length of 3: "a@b".
    const auto lt = text.rfind('<');
    if (lt != std::string_view::npos && text.ends_with('>')) {
        name = qzTools::trim_ascii(text.substr(0, lt));
        address = text.substr(lt + 1, text.size() - lt - 2);
    }
    address = qzTools::trim_ascii(address);
    // Only characters that would break the header's structure are refused. An '@' is not asked
    // for, so a local name like "root" passes. A comma is refused because it would make two
    // addresses out of one.
    if (address.empty() || !is_plain_ascii(address) || address.find_first_of(" <>\",;") != std::string_view::npos)
        throw cMailError("invalid mail address [" + std::string(given) + "]");
    // Quotes given by the caller come off first, and the code below puts them back where needed;
    // otherwise they would be escaped and shown as part of the name.
    if (name.size() >= 2 && name.front() == '"' && name.back() == '"') name = name.substr(1, name.size() - 2);
    if (name.empty()) return std::string(address);
    std::string shown;
    // Encoding is tested before quoting and the two are not combined, since encoded words are not
    // decoded inside a quoted string.
    if (!is_plain_ascii(name) || name.find("=?") != std::string_view::npos) {
        shown = header_words(name);
    } else if (name.find_first_of("()<>[]:;@\\,.\"") != std::string_view::npos) {
        shown = "\"";
        for (char c : name) {
            if (c == '"' || c == '\\') shown += '\\';
            shown += c;
        }
        shown += '"';
    } else {
        shown = std::string(name);
    }
    return shown + " <" + std::string(address) + ">";
}

// A MIME parameter: name="value" for plain ASCII (quotes and backslashes
// escaped), else the RFC 2231 form name*=UTF-8''percent-encoded.
std::string mime_parameter(std::string_view name, std::string_view value)
{
    if (is_plain_ascii(value)) {
        std::string out = std::string(name) + "=\"";
        for (char c : value) {
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
        return out + "\"";
    }
    static constexpr char k_hex[] = "0123456789ABCDEF";
    std::string out = std::string(name) + "*=UTF-8''";
    for (unsigned char c : value) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += k_hex[c >> 4];
            out += k_hex[c & 15];
        }
    }
    return out;
}

// A charset or MIME type name given by the caller: only what such names are
// made of (no blank, quote or line end that would change the header).
void check_token(std::string_view what, std::string_view value)
{
    const bool ok = !value.empty() && std::all_of(value.begin(), value.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return std::isalnum(u) || std::string_view("!#$&-^_.+/").find(c) != std::string_view::npos;
    });
    if (!ok) throw std::invalid_argument("invalid " + std::string(what) + " [" + std::string(value) + "]");
}

// "Thu, 21 May 2026 10:00:00 +0200": the mail's own date form, in English
// whatever the locale.
std::string mail_date(std::time_t now)
{
    static constexpr const char* k_days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* k_months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm t{};
    ::localtime_r(&now, &t);
    // The offset in minutes, signed. For -12600 seconds this is -210, printed as "-0330": the sign
    // is written separately, and labs() keeps it out of both the hours and the minutes.
    const long offset = t.tm_gmtoff / 60;
    return fmt::format("{}, {} {} {} {:02}:{:02}:{:02} {}{:02}{:02}", k_days[t.tm_wday], t.tm_mday, k_months[t.tm_mon],
                       t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec, offset < 0 ? '-' : '+', std::labs(offset) / 60,
                       std::labs(offset) % 60);
}

// Expects the bare address without angle brackets. 128 random bits and the time make the
// identifier unique, and the sender's domain follows. An address without '@', or with nothing
// after it, gets the fixed domain.
std::string message_id(std::string_view sender_address)
{
    static std::mt19937_64 rng{std::random_device{}()};
    static std::mutex m;
    std::string random;
    {
        // Covers both draws, as the generator is shared between threads.
        std::lock_guard lock(m);
        random = fmt::format("{:016x}{:016x}", rng(), rng());
    }
    std::string domain = "quorel.localdomain";
    if (const auto at = sender_address.rfind('@'); at != std::string_view::npos && at + 1 < sender_address.size())
        domain = std::string(sender_address.substr(at + 1));
    return "<" + random + "." + std::to_string(std::time(nullptr)) + "@" + domain + ">";
}

}  // namespace

// Looks only at the name, never at the content. For "a.tar.GZ" the extension is "gz". A file
// without an extension, or with just a dot at the end, gives nullopt.
std::optional<std::string> guess_type_from_name(const fs::path& file)
{
    std::string ext = file.extension().string();
    if (ext.size() < 2) return std::nullopt;
    ext = qzTools::lower_ascii(ext.substr(1));
    std::optional<std::string> type;
    read_mime_table("/etc/mime.types", ext, type);
    // Read after the system's table, so that an entry of the user's own replaces the general one.
    if (const char* home = std::getenv("HOME"); home && *home) read_mime_table(fs::path(home) / ".mime.types", ext, type);
    // A system without its table still knows plain text.
    if (!type && ext == "txt") type = "text/plain";
    return type;
}

// ================================================================ SMTP

namespace {

// Returns the address in angle brackets, whether it came as "Ann <a@b>" or as "a@b"; send_mail()
// counts on them when it cuts them off for the Message-ID. Nothing is checked here: send_mail()
// puts the same addresses through header_mailbox(), which throws on malformed ones before the
// transfer begins.
std::string envelope_address(std::string_view address)
{
    auto lt = address.rfind('<');
    auto gt = address.rfind('>');
    if (lt != std::string_view::npos && gt != std::string_view::npos && gt > lt)
        return std::string(address.substr(lt, gt - lt + 1));
    return "<" + std::string(qzTools::trim_ascii(address)) + ">";
}

struct cSmtpUrl {
    std::string url;
    bool implicit_tls = false;
};

cSmtpUrl smtp_url(std::string server)
{
    cSmtpUrl u;
    std::string rest = std::string(qzTools::trim_ascii(server));
    std::string lowered = qzTools::lower_ascii(rest);
    if (lowered.starts_with("smtps://")) {
        u.implicit_tls = true;
        rest = rest.substr(8);
    } else if (lowered.starts_with("smtp://")) {
        rest = rest.substr(7);
    }
    while (!rest.empty() && rest.back() == '/') rest.pop_back();
    if (rest.empty() || rest.find_first_of("/@ \t\r\n") != std::string::npos)
        throw cMailError("invalid mail server [" + server + "]");
    const bool has_port = rest.find(':') != std::string::npos;
    u.url = (u.implicit_tls ? "smtps://" : "smtp://") + rest + (has_port ? "" : (u.implicit_tls ? ":465" : ":25"));
    return u;
}

// Follows the exchange: which recipients the server refused, and the trace
// for the log with every credential masked.
struct cSmtpTrace {
    // Affects the log only; refused recipients are collected either way.
    bool debug = false;
    // One slot is enough because each RCPT TO gets its reply before the next one is sent.
    std::string last_rcpt{};  // the RCPT TO awaiting its reply
    std::vector<std::string> refused{};
    bool in_auth = false;     // between AUTH and its final reply: lines carry credentials

    void out_line(std::string_view line)
    {
        // Ten characters cover both commands looked for, and upper case makes the comparison
        // independent of how they are written.
        std::string upper;
        for (char ch : line.substr(0, 10)) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        if (upper.starts_with("AUTH")) {
            in_auth = true;
            // The search starts behind "AUTH ", so it finds the blank after the mechanism. "AUTH
            // PLAIN abc" is logged as "AUTH PLAIN" and the mask, as credentials may follow on the
            // same line.
            auto sp = line.find(' ', 5);
            if (debug) _log.debug("smtp >> {} {}", line.substr(0, sp), qzLog2::masked);
            return;
        }
        if (in_auth) {
            if (debug) _log.debug("smtp >> {}", qzLog2::masked);
            return;
        }
        if (upper.starts_with("RCPT TO:")) last_rcpt = std::string(line.substr(8));
        if (debug) _log.debug("smtp >> {}", line);
    }

    void in_line(std::string_view line)
    {
        if (debug) _log.debug("smtp << {}", line);
        // In a reply of several lines all but the last have '-' after the code: "250-SIZE" goes
        // on, "250 OK" is the end. Only the end settles the state below.
        const bool final_line = line.size() < 4 || line[3] != '-';
        if (!final_line) return;
        // 334 is the server asking for the next piece of the login, so the following line sent is
        // still secret. Any other code ends the login and its masking.
        if (in_auth && !line.starts_with("334")) in_auth = false;
        if (!last_rcpt.empty()) {
            // Only a 2xx reply accepts the recipient; "550 no such user" puts the address on the
            // list. The slot is emptied in both cases, so replies to later commands are not
            // counted against it.
            if (line.empty() || line[0] != '2') refused.push_back(last_rcpt);
            last_rcpt.clear();
        }
    }
};

// A chunk from libcurl may hold several lines. They are passed on without CR and LF; a line end at
// the very end of the data does not produce an extra empty line.
void split_lines(std::string_view data, const std::function<void(std::string_view)>& fn)
{
    while (!data.empty()) {
        auto nl = data.find('\n');
        std::string_view line = data.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        fn(line);
        if (nl == std::string_view::npos) break;
        data.remove_prefix(nl + 1);
    }
}

// Only the protocol lines and, in debug mode, libcurl's own remarks are used. The other kinds, the
// message data among them, are passed over and so stay out of the log. `data` has no terminating
// zero, hence the view with its size. libcurl expects 0 as the result.
int on_curl_debug(CURL*, curl_infotype type, char* data, std::size_t size, void* user)
{
    auto* trace = static_cast<cSmtpTrace*>(user);
    std::string_view chunk(data, size);
    if (type == CURLINFO_HEADER_OUT) {
        split_lines(chunk, [trace](std::string_view l) { trace->out_line(l); });
    } else if (type == CURLINFO_HEADER_IN) {
        split_lines(chunk, [trace](std::string_view l) { trace->in_line(l); });
    } else if (type == CURLINFO_TEXT && trace->debug) {
        std::string text(qzTools::trim_ascii(chunk));
        _log.debug("smtp -- {}", qzLog2::mask_password(text));
    }
    return 0;
}

}  // namespace

// Returns true only if the server accepted the mail for all recipients. False means no message was
// given or some recipients were refused. Missing settings, bad addresses and failed transfers
// throw cMailError, and unusable encodings or types throw std::invalid_argument.
bool send_mail(const std::optional<std::string>& message, const cMailOptions& opts)
{
    if (!message) {
        _log.error("no message to send");
        return false;
    }
    std::string_view text = *message;
    text = qzTools::ltrim_ascii(text);

    const cMailSettings settings = mail_settings();
    // What the caller gives outranks the configuration. For the receivers it is all or nothing:
    // the configured one is used only if the caller names none.
    const std::optional<std::string> sender = opts.sender ? opts.sender : settings.sender;
    std::vector<std::string> receivers = opts.receiver;
    if (receivers.empty() && settings.receiver) receivers.push_back(*settings.receiver);
    const std::optional<std::string> server = opts.server ? opts.server : settings.server;
    if (!sender || qzTools::trim_ascii(*sender).empty()) throw cMailError("no mail sender given or configured");
    if (receivers.empty()) throw cMailError("no mail receiver given or configured");
    if (!server || qzTools::trim_ascii(*server).empty()) throw cMailError("no mail server given or configured");

    const cSmtpUrl url = smtp_url(*server);
    // Decides below whether encryption is demanded; an empty password does not count as one.
    const bool with_password = opts.auth && !opts.auth->password.empty();

    auto curl = make_curl();
    CURL* c = curl.get();
    char errbuf[CURL_ERROR_SIZE] = {};
    cSmtpTrace trace;
    trace.debug = opts.debug;
    using cSlist = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;
    // On failure curl_slist_append() returns null and leaves the old list alone, so the owner
    // keeps it and frees it. On success the result includes the old entries, often under the same
    // pointer; release() before reset() keeps them from being freed.
    auto append = [](cSlist& list, const std::string& line) {
        curl_slist* grown = curl_slist_append(list.get(), line.c_str());
        if (grown == nullptr) throw std::bad_alloc();
        (void)list.release();
        list.reset(grown);
    };
    cSlist rcpt(nullptr, &curl_slist_free_all);
    for (const auto& r : receivers) append(rcpt, envelope_address(r));
    const std::string from = envelope_address(*sender);

    // The headers: every text in a form that travels unchanged (RFC 5322,
    // RFC 2047 for what is not plain ASCII); MIME-Version comes from libcurl.
    std::string to = "To: ";
    std::size_t line_length = to.size();
    for (std::size_t i = 0; i < receivers.size(); ++i) {
        const std::string box = header_mailbox(receivers[i]);
        if (i > 0) {
            // Folds between addresses only, to keep lines within 76 characters. With three entries
            // of 30 the line grows from 4 to 34 and 66; the third would make 98, so it starts a
            // new line of 1 + 30 = 31.
            const bool fold = line_length + 2 + box.size() > 76;
            to += fold ? ",\r\n " : ", ";
            line_length = fold ? 1 : line_length + 2;
        }
        to += box;
        line_length += box.size();
    }
    cSlist headers(nullptr, &curl_slist_free_all);
    append(headers, "Date: " + mail_date(std::time(nullptr)));
    append(headers, "From: " + header_mailbox(*sender));
    append(headers, to);
    append(headers, "Subject: " + mail_subject(opts.subject.value_or(std::string(k_default_test_subject))));
    append(headers, "Message-ID: " + message_id(from.substr(1, from.size() - 2)));

    using cMimePtr = std::unique_ptr<curl_mime, decltype(&curl_mime_free)>;
    cMimePtr mime(curl_mime_init(c), &curl_mime_free);
    if (!mime) throw std::bad_alloc();
    // Running out of memory is told apart from a value libcurl does not accept, for which the text
    // names the part or the attachment concerned.
    auto check = [](CURLcode rc, const std::string& what) {
        if (rc == CURLE_OK) return;
        if (rc == CURLE_OUT_OF_MEMORY) throw std::bad_alloc();
        throw std::invalid_argument(what + ": " + curl_easy_strerror(rc));
    };
    // The text, in the caller's encoding, named in its type; quoted-printable
    // keeps its lines short and its bytes 7-bit.
    check_token("character set", opts.encoding);
    // The name of the encoding is checked just before, since it also goes into the Content-Type
    // header below.
    const std::string body = to_crlf(qzCfg2::encode_text(text, opts.encoding));
    curl_mimepart* part = curl_mime_addpart(mime.get());
    if (part == nullptr) throw std::bad_alloc();
    // libcurl copies the bytes, so the attachments' contents need not outlive their turn of the
    // loop further down.
    check(curl_mime_data(part, body.data(), body.size()), "text part");
    check(curl_mime_type(part, ("text/plain; charset=" + opts.encoding).c_str()), "text part");
    check(curl_mime_encoder(part, "quoted-printable"), "text part");

    for (const auto& a : opts.attachments) {
        std::string type;
        std::string encoding;
        // The caller's type is used only together with a transfer encoding; otherwise both are
        // chosen here, so that they fit each other: quoted-printable for plain text, base64 for
        // the rest.
        if (a.mime_type && a.transfer_encoding) {
            type = *a.mime_type;
            encoding = qzTools::lower_ascii(*a.transfer_encoding);
        } else {
            type = guess_type_from_name(a.file).value_or("application/octet-stream");
            encoding = type == "text/plain" ? "quoted-printable" : "base64";
        }
        check_token("MIME type", type);
        // These five are the encodings libcurl knows by name.
        if (encoding != "base64" && encoding != "quoted-printable" && encoding != "7bit" && encoding != "8bit" &&
            encoding != "binary")
            throw std::invalid_argument("unknown transfer encoding [" + encoding + "]");
        std::string content = read_file(a.file);
        // Text lines end in CRLF on the way, as MIME's canonical form has them.
        if (encoding == "quoted-printable" || encoding == "7bit" || encoding == "8bit") content = to_crlf(content);
        const std::string name = a.file.filename().string();
        part = curl_mime_addpart(mime.get());
        if (part == nullptr) throw std::bad_alloc();
        check(curl_mime_data(part, content.data(), content.size()), name);
        check(curl_mime_type(part, (type + "; " + mime_parameter("name", name)).c_str()), name);
        check(curl_mime_encoder(part, encoding.c_str()), name);
        cSlist disposition(nullptr, &curl_slist_free_all);
        append(disposition, "Content-Disposition: attachment; " + mime_parameter("filename", name));
        // The last argument hands the list over to the part. If the call fails, check() throws
        // before the release, and the list is still freed here.
        check(curl_mime_headers(part, disposition.get(), 1), name);
        (void)disposition.release();  // the part owns it now
    }

    curl_easy_setopt(c, CURLOPT_URL, url.url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 30L);
    // Fewer than one byte per second for 60 seconds ends the transfer. There is no limit on the
    // total time, so a large attachment over a slow line can still get through.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 60L);
    curl_easy_setopt(c, CURLOPT_MAIL_FROM, from.c_str());
    curl_easy_setopt(c, CURLOPT_MAIL_RCPT, rcpt.get());
    // One refused recipient does not stop the mail for the others. The refusals are then known
    // only from the trace, which is why it is evaluated after a successful transfer.
    curl_easy_setopt(c, CURLOPT_MAIL_RCPT_ALLLOWFAILS, 1L);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_MIMEPOST, mime.get());
    // The trace is always followed (it tells refused recipients); it reaches
    // the log only in debug mode.
    curl_easy_setopt(c, CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(c, CURLOPT_DEBUGFUNCTION, &on_curl_debug);
    curl_easy_setopt(c, CURLOPT_DEBUGDATA, &trace);
    // Without this the mail is sent with no login; the credentials come from the caller's options
    // alone.
    if (opts.auth) {
        curl_easy_setopt(c, CURLOPT_USERNAME, opts.auth->user.c_str());
        curl_easy_setopt(c, CURLOPT_PASSWORD, opts.auth->password.c_str());
    }
    // A password travels only encrypted: STARTTLS is required, not tried.
    if (with_password && !url.implicit_tls) curl_easy_setopt(c, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));

    _log.info("sending mail from [{}] to [{}] through [{}]{}", from, fmt::join(receivers, ", "), mask_url(url.url),
              opts.auth ? fmt::format(" as [{}]", opts.auth->user) : std::string());
    const CURLcode rc = curl_easy_perform(c);
    if (rc != CURLE_OK) {
        std::string why = errbuf[0] ? errbuf : curl_easy_strerror(rc);
        // libcurl's own text does not say that the password was the reason for insisting on TLS,
        // so that is put in front.
        if (rc == CURLE_USE_SSL_FAILED)
            why = "the mail server offers no TLS, the password is not sent without it (" + why + ")";
        _log.error("cannot send mail through [{}]: {}", mask_url(url.url), why);
        throw cMailError("cannot send mail through [" + mask_url(url.url) + "]: " + why);
    }
    // The transfer succeeded and the accepted recipients do get the mail, so this is reported as
    // false instead of an exception. Sending again to the same list would give those recipients a
    // second copy.
    if (!trace.refused.empty()) {
        _log.error("recipients refused by the mail server: {}", fmt::join(trace.refused, ", "));
        return false;
    }
    return true;
}

}  // namespace qzNetworkTools
