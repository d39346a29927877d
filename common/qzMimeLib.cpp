/*
 * Works out the MIME type of a file, finds a program that can show or edit it, and opens files or
 * other targets with the desktop's opener or a mailcap viewer. Detection asks libmagic, then the
 * extract program, then the built-in magic; the type found selects a mailcap entry, whose
 * placeholders are filled to give a ready list of words. call_viewer_on_file() tries the openers
 * in turn and returns a result, while the background variants start a program and report a failure
 * through a callback when it ends. Process-wide state is the remembered desktop opener and the
 * list of viewing copies, each behind its own mutex; libmagic handles are kept per thread.
 */
#include "qzMimeLib.hpp"

#include "qzCfg2.hpp"
#include "qzI18N.hpp"
#include "qzLog2.hpp"
#include "qzMimeMagic.hpp"
#include "qzTools.hpp"

#include <fmt/ranges.h>
#include <magic.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>

namespace qzMimeLib {

namespace fs = std::filesystem;

namespace {

const qzLog2::cLogger _log("qz.docs");

// The type that says nothing about the content. The detectors' answers are dropped when they equal
// it, so that the next one gets its turn; guess_mimetype() returns it only when the built-in magic
// has no answer either.
constexpr std::string_view k_unknown = "application/octet-stream";

// Changes ASCII letters in the usual locales. The cast to unsigned char is needed because
// std::tolower is undefined for negative values, which a plain char holds for bytes above 127.
std::string lower(std::string_view s)
{
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// ------------------------------------------------------------ libmagic

// One handle per thread: a libmagic handle must not be shared between threads.
class cMagicHandle {
public:
    cMagicHandle()
    {
        // MAGIC_SYMLINK looks at the file a link points to. MAGIC_ERROR turns operating system
        // errors into a null result instead of a text that would pass for a type.
        m_cookie = ::magic_open(MAGIC_MIME_TYPE | MAGIC_SYMLINK | MAGIC_ERROR);
        if (m_cookie == nullptr) {
            _log.error("libmagic: cannot open a handle");
            return;
        }
        // The null path loads libmagic's default database. When that fails the handle is closed
        // and reset to null, so type_of() answers none for the rest of this thread's life instead
        // of using a handle without a database.
        if (::magic_load(m_cookie, nullptr) != 0) {
            _log.error("libmagic: cannot load its database: {}", ::magic_error(m_cookie));
            ::magic_close(m_cookie);
            m_cookie = nullptr;
        }
    }
    ~cMagicHandle()
    {
        if (m_cookie != nullptr) ::magic_close(m_cookie);
    }
    // A copy would hold the same cookie and close it a second time.
    cMagicHandle(const cMagicHandle&) = delete;
    cMagicHandle& operator=(const cMagicHandle&) = delete;

    std::optional<std::string> type_of(const fs::path& file)
    {
        if (m_cookie == nullptr) return std::nullopt;
        // The text returned belongs to the handle and is overwritten by its next call, hence the
        // std::string made from it below.
        const char* t = ::magic_file(m_cookie, file.c_str());
        if (t == nullptr) {
            _log.debug("libmagic cannot tell the type of <{}>: {}", file.string(), ::magic_error(m_cookie));
            return std::nullopt;
        }
        return std::string(t);
    }

private:
    magic_t m_cookie = nullptr;
};

std::optional<std::string> mimetype_by_libmagic(const fs::path& file)
{
    // Built at the first call in each thread and closed when that thread ends, so the database is
    // loaded once per thread and not once per file.
    thread_local cMagicHandle handle;
    return handle.type_of(file);
}

std::optional<std::string> mimetype_by_extract(const fs::path& file)
{
    if (!qzShellAPI::detect_external_binary("extract")) {
        _log.debug("<extract> not installed, skipped");
        return std::nullopt;
    }
    // The file name is passed apart from the command text, so blanks in it do not split it.
    auto r = qzShellAPI::run_command_capturing_output("extract -p mimetype", {file.string()});
    if (!r.ok()) {
        _log.debug("<extract> failed on <{}>: {}", file.string(), r.message());
        return std::nullopt;
    }
    std::string line = qzShellAPI::first_line(r.value());
    // "mimetype - image/jpeg": the label takes the first 11 characters.
    line = std::string(qzTools::trim_ascii(line.size() > 11 ? std::string_view(line).substr(11) : std::string_view()));
    // A line of 11 characters or fewer has become empty above. Both that and the unknown type
    // count as no answer, which lets the caller go on to the built-in magic.
    if (line.empty() || line == k_unknown) return std::nullopt;
    return line;
}

// ------------------------------------------------------------ mailcap

struct cMailcapEntry {
    std::string type;  // lower case, "major/*" for a major type alone
    // The second field of the entry. It may be empty, in which case the entry can still serve for
    // another command such as "edit".
    std::string view;
    std::map<std::string, std::string> fields;  // "test", "edit", ... (names lower case)
    std::set<std::string> flags;                // "needsterminal", "copiousoutput", ...
};

// The fields of one entry, split at ";" that no backslash escapes; the
// backslash stays for the command splitter to read.
std::vector<std::string> split_fields(const std::string& line)
{
    std::vector<std::string> fields;
    std::string cur;
    for (std::size_t i = 0; i < line.size(); ++i) {
        // A backslash and the character after it are copied as a pair, so an escaped character is
        // never looked at as a separator: a\;b;c gives the fields a\;b and c. In \\; the pair is
        // the two backslashes, and the semicolon then does split. A backslash at the very end is
        // copied as an ordinary character.
        if (line[i] == '\\' && i + 1 < line.size()) {
            if (line[i + 1] == ';') {
                cur += "\\;";
                ++i;
                continue;
            }
            cur += line[i];
            cur += line[++i];
            continue;
        }
        if (line[i] == ';') {
            fields.push_back(std::string(qzTools::trim_ascii(cur)));
            cur.clear();
            continue;
        }
        cur += line[i];
    }
    // The last field has no separator after it. It is added even when empty, so the result has at
    // least one element.
    fields.push_back(std::string(qzTools::trim_ascii(cur)));
    return fields;
}

// Appends the entries of one file in their order, which mailcap_command() relies on for
// precedence. A file that cannot be opened adds nothing and is no error, as most systems have only
// some of the usual files.
void read_mailcap_file(const fs::path& file, std::vector<cMailcapEntry>& entries)
{
    std::ifstream in(file);
    if (!in) return;
    _log.debug("reading mailcap file <{}>", file.string());
    std::string line;
    std::string logical;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // Blank lines and comments are skipped only between entries; within a continued entry a
        // line starting with "#" is part of its text.
        if (logical.empty() && (line.empty() || line.front() == '#')) continue;
        // A backslash at the end of a line joins the next line to it: "image/png; \" followed by
        // "viewer %s" is read as one entry. The backslash itself is dropped.
        if (!line.empty() && line.back() == '\\') {
            line.pop_back();
            logical += line;
            continue;
        }
        logical += line;
        const std::string text(qzTools::trim_ascii(logical));
        logical.clear();
        // Checked again after joining and trimming, which also catches comments and blank lines
        // that begin with white space.
        if (text.empty() || text.front() == '#') continue;
        auto fields = split_fields(text);
        // An entry needs a type and a view field; the view text itself may be empty.
        if (fields.size() < 2 || fields[0].empty()) continue;
        cMailcapEntry e;
        e.type = lower(fields[0]);
        // A major type alone gets the form that mailcap_command() builds for its second round, so
        // that a plain comparison finds it.
        if (e.type.find('/') == std::string::npos) e.type += "/*";
        e.view = fields[1];
        for (std::size_t i = 2; i < fields.size(); ++i) {
            // Only the first "=" separates, so a value may contain more of them: "test=[ $A = b ]"
            // gives the name "test" and the value "[ $A = b ]". A field without "=" is a flag.
            // When a name is repeated, the last value stays.
            const auto eq = fields[i].find('=');
            if (eq == std::string::npos)
                e.flags.insert(lower(qzTools::trim_ascii(fields[i])));
            else
                e.fields[lower(qzTools::trim_ascii(fields[i].substr(0, eq)))] =
                    qzTools::trim_ascii(fields[i].substr(eq + 1));
        }
        entries.push_back(std::move(e));
    }
}

std::vector<fs::path> mailcap_files()
{
    std::vector<fs::path> files;
    // A non-empty MAILCAPS replaces the usual files altogether. Empty parts are passed over:
    // "/a::/b" gives /a and /b.
    if (const char* env = std::getenv("MAILCAPS"); env != nullptr && *env != '\0') {
        std::string_view rest(env);
        while (true) {
            const auto colon = rest.find(':');
            if (auto part = rest.substr(0, colon); !part.empty()) files.emplace_back(part);
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
        return files;
    }
    // The user's file comes first because, among entries for the same type, the one read earlier
    // wins.
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0')
        files.push_back(fs::path(home) / ".mailcap");
    files.insert(files.end(), {"/etc/mailcap", "/usr/etc/mailcap", "/usr/local/etc/mailcap"});
    return files;
}

// The parameters of a type ("charset" -> "utf-8"), for %{name}.
std::map<std::string, std::string> type_parameters(std::string_view mimetype)
{
    std::map<std::string, std::string> params;
    std::size_t pos = mimetype.find(';');
    // Each round handles the text between one ";" and the next, the last one running to the end.
    // From "text/plain; Charset="utf-8"; format=flowed" come charset -> utf-8 and format ->
    // flowed; a part without "=" is dropped.
    while (pos != std::string_view::npos) {
        const auto next = mimetype.find(';', pos + 1);
        const std::string part(
            qzTools::trim_ascii(mimetype.substr(pos + 1, next == std::string_view::npos ? next : next - pos - 1)));
        if (const auto eq = part.find('='); eq != std::string::npos) {
            std::string value(qzTools::trim_ascii(std::string_view(part).substr(eq + 1)));
            // The size check keeps a value that is a single quote character from being treated as
            // a quoted pair.
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
            params[lower(qzTools::trim_ascii(std::string_view(part).substr(0, eq)))] = value;
        }
        pos = next;
    }
    return params;
}

// Puts the file name (%s), the type (%t) and type parameters (%{name}) into
// the words; the data stays within the word it is put in. False when no
// word held %s (the program would want the data on its input).
bool substitute(qzShellAPI::cCommandWords& cmd, const std::string& type, const std::map<std::string, std::string>& params,
                const std::optional<fs::path>& filename)
{
    // Set by %s even when no file name is known; that only records that the command takes a file
    // argument.
    bool had_file = false;
    for (auto& w : cmd.words) {
        std::string out;
        for (std::size_t i = 0; i < w.size(); ++i) {
            // An ordinary character, or a percent sign at the end of the word with nothing after
            // it to select a replacement.
            if (w[i] != '%' || i + 1 >= w.size()) {
                out += w[i];
                continue;
            }
            const char k = w[i + 1];
            if (k == 's') {
                had_file = true;
                // Without a file name the placeholder stays in the word, so the caller gets a
                // command it can still recognise as one.
                if (filename)
                    out += filename->string();
                else
                    out += "%s";
                ++i;
            } else if (k == 't') {
                out += type;
                ++i;
            } else if (k == '%') {
                out += '%';
                ++i;
            } else if (k == '{') {
                const auto close = w.find('}', i + 2);
                // No closing brace: the percent sign is kept, and the brace and what follows are
                // copied by the next rounds.
                if (close == std::string::npos) {
                    out += w[i];
                    continue;
                }
                // Names are compared in lower case, as type_parameters() stores them. A parameter
                // the type does not have is replaced by nothing.
                const auto it = params.find(lower(w.substr(i + 2, close - i - 2)));
                if (it != params.end()) out += it->second;
                // The loop's own increment then moves past the closing brace.
                i = close;
            } else {
                // An unknown letter after the percent sign: only the sign is copied here, the
                // letter in the next round, so "%x" stays "%x".
                out += w[i];
            }
        }
        // The new text is built aside and put in at the end, so a percent sign inside a file name
        // or parameter is not taken for a placeholder.
        w = std::move(out);
    }
    return had_file;
}

// Runs the entry's "test" command, which decides whether the entry applies at the moment. An entry
// without one passes; a test that cannot be split into words, cannot be started or ends with a
// code other than 0 rules the entry out.
bool test_passes(const cMailcapEntry& e, const std::string& type, const std::map<std::string, std::string>& params,
                 const std::optional<fs::path>& filename)
{
    const auto it = e.fields.find("test");
    if (it == e.fields.end()) return true;
    auto split = qzShellAPI::split_command_text(it->second);
    if (!split.ok()) return false;
    auto cmd = std::move(split.value());
    // The result does not matter here: a test need not mention the file.
    substitute(cmd, type, params, filename);
    // The limit keeps a hanging test from holding up the search for a viewer.
    const auto r = qzShellAPI::run_process(cmd.words, {.timeout = std::chrono::seconds(10)});
    _log.debug("mailcap test >>>{}<<< of <{}>: exit code {}", it->second, e.type, r.exit_code);
    return r.started && r.exit_code == 0;
}

// Returns the first usable command for `key` ("view" or "edit") with its placeholders filled, or
// none. The mailcap files are read anew at each call, so changes to them take effect without a
// restart. A missing file name is logged but does not stop the search.
std::optional<qzShellAPI::cCommandWords> mailcap_command(std::string_view mimetype, const std::string& key,
                                                         const std::optional<fs::path>& filename)
{
    const std::string type = base_mimetype(mimetype);
    const auto params = type_parameters(mimetype);
    if (!filename) _log.error("no file name given for the {} command of <{}>", key, type);
    std::vector<cMailcapEntry> entries;
    for (const auto& f : mailcap_files()) read_mailcap_file(f, entries);
    const std::string major = type.substr(0, type.find('/')) + "/*";
    for (const std::string& wanted : {type, major}) {
        for (const auto& e : entries) {
            if (e.type != wanted) continue;
            // The view command has its own member; the others are found among the named fields. An
            // entry without the wanted command is passed over, and a later one may supply it.
            const std::string command_text = key == "view" ? e.view : (e.fields.contains(key) ? e.fields.at(key) : "");
            if (command_text.empty()) continue;
            // Such commands read from or write to a terminal, which a program started from a
            // graphical client does not offer.
            if (e.flags.contains("needsterminal") || e.flags.contains("copiousoutput")) {
                _log.debug("mailcap {} command >>>{}<<< for <{}> needs a terminal, passed over", key, command_text, e.type);
                continue;
            }
            auto split = qzShellAPI::split_command_text(command_text);
            if (!split.ok()) continue;
            auto cmd = std::move(split.value());
            // Without %s the program expects the data on its standard input, which is not
            // supplied.
            if (!substitute(cmd, type, params, filename)) {
                _log.debug("mailcap {} command >>>{}<<< for <{}> reads its input, passed over", key, command_text, e.type);
                continue;
            }
            // Checked last because it may start a process; the checks before it cost next to
            // nothing.
            if (!test_passes(e, type, params, filename)) continue;
            _log.debug("mailcap {} command for <{}>: >>>{}<<<", key, type, fmt::join(cmd.words, "|"));
            return cmd;
        }
    }
    _log.debug("no mailcap {} command for <{}>", key, type);
    return std::nullopt;
}

// ------------------------------------------------------------ mime.types

std::optional<std::string> ext_from_mime_types(const fs::path& table, const std::string& type)
{
    std::ifstream in(table);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line.front() == '#') continue;
        std::istringstream words(line);
        std::string t;
        // `type` must be in lower case already, since only the table's side is lowered here.
        if (!(words >> t) || lower(t) != type) continue;
        std::string ext;
        // The first extension listed is taken: "image/jpeg jpeg jpg jpe" gives ".jpeg". A line
        // that names the type without an extension does not end the search.
        if (words >> ext) return "." + ext;
    }
    return std::nullopt;
}

// ------------------------------------------------------------ state

struct cOpenerCache {
    std::mutex mutex;
    // Kept apart from `opener` so that a search that found nothing is remembered too and not
    // repeated at each call.
    bool searched = false;
    std::optional<std::string> opener;
};
cOpenerCache& opener_cache()
{
    static cOpenerCache cache;
    return cache;
}

// The copies for viewing; the files go when the process ends.
struct cCopies {
    std::mutex mutex;
    std::vector<fs::path> files;
    ~cCopies() { remove_all(); }
    void remove_all()
    {
        // Guards the list against exclusive_copy() adding to it from another thread.
        std::lock_guard lock(mutex);
        for (const auto& f : files) {
            // With an error code fs::remove() does not throw, so a file that is already gone does
            // not keep the others from being removed, nor does it end the process from the
            // destructor.
            std::error_code ec;
            fs::remove(f, ec);
        }
        files.clear();
    }
};
cCopies& copies()
{
    static cCopies c;
    return c;
}

// Copies the file into the process's temporary directory under its own name
// with `ext` appended; never overwrites: a name in use gets a number.
std::optional<fs::path> exclusive_copy(const fs::path& source, const std::string& ext)
{
    const fs::path dir = qzTools::process_tmp_dir();
    const std::string base = source.filename().string();
    std::ifstream in(source, std::ios::binary);
    if (!in) return std::nullopt;
    // For "scan" and ".pdf" the names tried are scan.pdf, scan-1.pdf and so on up to scan-999.pdf;
    // if all are in use there is no copy.
    for (int n = 0; n < 1000; ++n) {
        const fs::path target = dir / (n == 0 ? base + ext : fmt::format("{}-{}{}", base, n, ext));
        // O_EXCL makes the test for an existing name and the creation one step, so no other
        // process can slip a file in between, and a link of that name is not followed. The mode
        // 0600 keeps the copy readable by its owner only.
        const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            _log.error("cannot create the copy <{}>: {}", target.string(), std::strerror(errno));
            return std::nullopt;
        }
        {
            // Listed before any data is written, so that a copy that fails halfway is also removed
            // later.
            std::lock_guard lock(copies().mutex);
            copies().files.push_back(target);
        }
        char buf[65536];
        bool ok = true;
        // The last read usually comes up short and puts the stream in a failed state, but gcount()
        // still tells how many bytes arrived. They are written below before the loop condition
        // ends the copying.
        while (ok && in) {
            in.read(buf, sizeof buf);
            std::streamsize got = in.gcount();
            const char* p = buf;
            // write() may take fewer bytes than it was given, so the rest is offered again. An
            // interruption by a signal is no failure and is simply retried.
            while (got > 0) {
                const ssize_t w = ::write(fd, p, static_cast<std::size_t>(got));
                if (w < 0) {
                    if (errno == EINTR) continue;
                    ok = false;
                    break;
                }
                p += w;
                got -= w;
            }
        }
        // close() stands first so that the descriptor is closed even after a failed write; it can
        // also report a late write error. bad() tells a real read error from the normal end of the
        // file.
        ok = ::close(fd) == 0 && ok && !in.bad();
        if (!ok) {
            _log.error("cannot copy <{}> to <{}>", source.string(), target.string());
            return std::nullopt;
        }
        _log.debug("copied <{}> to <{}> for viewing", source.string(), target.string());
        return target;
    }
    return std::nullopt;
}

}  // namespace

// Cuts off the parameters, trims and lower-cases: "Text/HTML; charset=utf-8" gives "text/html".
// Without a ";" the whole text is taken.
std::string base_mimetype(std::string_view mimetype)
{
    return lower(qzTools::trim_ascii(mimetype.substr(0, mimetype.find(';'))));
}

// The result is never empty: the detectors are asked in turn and the unknown type stands in when
// none can tell. The extract step comes after libmagic, which needs no separate process.
std::string guess_mimetype(const fs::path& filename)
{
    _log.debug("guessing the MIME type of <{}>", filename.string());
    // The metadata extraction library is not part of this build.
    _log.debug("libextractor not available, skipped");

    if (auto t = mimetype_by_libmagic(filename)) {
        const std::string type(qzTools::trim_ascii(*t));
        if (!type.empty() && type != k_unknown) {
            _log.debug("libmagic: <{}>", type);
            return type;
        }
    }
    if (auto t = mimetype_by_extract(filename)) {
        _log.debug("extract: <{}>", *t);
        return *t;
    }
    _log.info("OS level mime detection failed, falling back to built-in magic");
    std::string type = qzMimeMagic::file(filename);
    if (type.empty()) type = k_unknown;
    return type;
}

std::optional<qzShellAPI::cCommandWords> get_viewer_cmd(std::string_view mimetype, const std::optional<fs::path>& filename)
{
    return mailcap_command(mimetype, "view", filename);
}

std::optional<qzShellAPI::cCommandWords> get_editor_cmd(std::string_view mimetype, const std::optional<fs::path>& filename)
{
    return mailcap_command(mimetype, "edit", filename);
}

// The system's table comes first, then the configuration with the user's settings ahead of the
// system's. The table's extension is given a leading dot here, whereas a configured value is
// returned as written; exclusive_copy() appends either one unchanged.
std::optional<std::string> guess_ext_by_mimetype(std::string_view mimetype)
{
    const std::string type = base_mimetype(mimetype);
    if (auto ext = ext_from_mime_types("/etc/mime.types", type)) {
        _log.debug("extension for <{}> from the system's table: {}", type, *ext);
        return ext;
    }
    const auto configured = qzCfg2::qzCfgData().get_text(
        "extensions", type,
        {{"user-mime", qzCfg2::ePolicy::return_first}, {"system-mime", qzCfg2::ePolicy::return_first}});
    if (configured && !configured->empty()) {
        _log.debug("extension for <{}> configured: {}", type, *configured);
        return configured;
    }
    _log.debug("no extension known for <{}>", type);
    return std::nullopt;
}

// The search runs once and its outcome is remembered until forget_desktop_opener() is called. The
// lock is held throughout, so threads that ask at the same time wait for one search.
std::optional<std::string> desktop_opener()
{
    auto& cache = opener_cache();
    std::lock_guard lock(cache.mutex);
    if (!cache.searched) {
        for (const auto& cmd : open_cmds) {
            // Only the program name is looked up, but the whole command with its options is
            // remembered. The first one installed wins, so the order of open_cmds is the order of
            // preference.
            const std::string first = cmd.substr(0, cmd.find(' '));
            if (qzShellAPI::detect_external_binary(first)) {
                cache.opener = cmd;
                break;
            }
        }
        cache.searched = true;
        _log.debug("desktop opener: {}", cache.opener.value_or("none"));
    }
    return cache.opener;
}

// Makes the next desktop_opener() call search again, for instance after an opener was installed.
void forget_desktop_opener()
{
    auto& cache = opener_cache();
    std::lock_guard lock(cache.mutex);
    cache.searched = false;
    cache.opener.reset();
}

// Tries the desktop opener, then the mailcap viewer, then the opener again on a copy with a better
// extension, and stops at the first that works. `block` is handed unchanged to each run.
qzResult::cResult<void> call_viewer_on_file(const fs::path& file, std::optional<bool> block)
{
    using R = qzResult::cResult<void>;
    {
        std::ifstream probe(file, std::ios::binary);
        std::error_code ec;
        // Opening a directory as a stream can succeed on Linux, hence the separate check; the
        // error code keeps it from throwing.
        if (!probe || fs::is_directory(file, ec)) {
            _log.error("cannot read <{}>", file.string());
            return R::failure(qzI18N::subst(qzI18N::tr("[%s] is not a readable file"), {file.string()}));
        }
    }
    const qzShellAPI::cShellRunOptions run_opts{.blocking = block};

    const auto opener = desktop_opener();
    if (opener && qzShellAPI::run_command_in_shell(*opener, {file.string()}, run_opts)) return R::success();

    const std::string type = guess_mimetype(file);
    if (auto viewer = get_viewer_cmd(type, file); viewer && qzShellAPI::run_words(*viewer, run_opts))
        return R::success();

    _log.warning("no viewer found for <{}> of type <{}>; a viewer may be added to ~/.mailcap", file.string(), type);

    fs::path shown = file;
    const std::string ext = file.extension().string();
    // Only a missing extension or ".tmp" is worth replacing, as other extensions already gave the
    // opener something to go by. If no extension is known or the copy fails, `shown` stays the
    // original and the second try is skipped.
    if (ext.empty() || lower(ext) == ".tmp") {
        if (auto new_ext = guess_ext_by_mimetype(type)) {
            if (auto copy = exclusive_copy(file, *new_ext)) shown = *copy;
        }
    }
    // The system's own way to open a file with its registered application is
    // the desktop opener here: worth a second try on a copy that now carries
    // an extension it can go by.
    if (shown != file && opener && qzShellAPI::run_command_in_shell(*opener, {shown.string()}, run_opts))
        return R::success();

    return R::failure(qzI18N::subst(qzI18N::tr("Unable to display the file:\n\n [%s]\n\n"
                                               "Your system does not seem to have a (working)\n"
                                               "viewer registered for the file type\n [%s]"),
                                    {shown.string(), type}));
}

namespace {

// How a watched opener ended, in words: xdg-open's documented exit codes
// say what went wrong.
std::string how_it_ended(const std::string& program, int exit_code)
{
    using qzI18N::subst;
    using qzI18N::tr;
    const std::string code = std::to_string(exit_code);
    // A negative code is taken as an end by a signal, where the number would tell the user
    // nothing.
    if (exit_code < 0) return subst(tr("%s was ended by a signal"), {program});
    if (program == "xdg-open") {
        if (exit_code == 2) return subst(tr("%s: the file does not exist (exit code %s)"), {program, code});
        if (exit_code == 3) return subst(tr("%s: no program for it is installed (exit code %s)"), {program, code});
        if (exit_code == 4) return subst(tr("%s: the program for it failed (exit code %s)"), {program, code});
    }
    // Covers other programs, whose codes need not mean the same, and the xdg-open codes not named
    // above.
    return subst(tr("%s ended with exit code %s"), {program, code});
}

// Starts the command with `target` as its last argument, reporting the end
// to `ended` (exit code, or none when it could not be started).
bool start_watched(const std::string& command, const std::string& target, std::function<void(int)> ended)
{
    auto split = qzShellAPI::split_command_text(command);
    if (!split.ok() || split.value().words.empty()) return false;
    auto argv = std::move(split.value().words);
    // Added after the splitting, so blanks or quotes in the target cannot break it into several
    // arguments.
    argv.push_back(target);
    return qzShellAPI::start_in_background(argv, {.on_exit_code = std::move(ended)}).has_value();
}

// One file being shown: what was tried so far, and what to try next.
struct cShowing {
    fs::path file;
    qzMimeLib::cOpenFailed on_failed;
    // One line of text per failed attempt, in order; fail() lists them in the message to the user.
    std::vector<std::string> tried;

    void fail(const std::string& type) const
    {
        std::string lines;
        for (const auto& t : tried) lines += "\n " + t;
        const std::string message =
            qzI18N::subst(qzI18N::tr("Unable to display the file:\n\n [%s]\n\nYour system does not seem to have a "
                                     "(working)\nviewer registered for the file type\n [%s]\n\nTried:%s"),
                          {file.string(), type, lines});
        _log.warning("cannot show <{}>: {}", file.string(), fmt::join(tried, "; "));
        if (on_failed) on_failed(message);
    }
};

// The mailcap viewer, after the desktop opener did not show the file.
void show_with_mailcap_viewer(const std::shared_ptr<cShowing>& showing)
{
    const std::string type = guess_mimetype(showing->file);
    const auto viewer = get_viewer_cmd(type, showing->file);
    if (!viewer || viewer->words.empty()) {
        showing->tried.push_back(qzI18N::subst(qzI18N::tr("mailcap: no viewer for %s"), {type}));
        return showing->fail(type);
    }
    const std::string program = viewer->words.front();
    const bool started = qzShellAPI::start_in_background(
                             viewer->words, {.on_exit_code = [showing, program, type](int code) {
                                 if (code == 0) return;
                                 showing->tried.push_back("mailcap: " + how_it_ended(program, code));
                                 showing->fail(type);
                             }})
                             .has_value();
    if (!started) {
        showing->tried.push_back(qzI18N::subst(qzI18N::tr("mailcap: %s cannot be started"), {program}));
        showing->fail(type);
    }
}

}  // namespace

// The return value tells only whether the opener was started. Whether it managed to open the
// target is known when it ends, and a failure then reaches `on_failed`. `shown_as`, when given,
// replaces the target in messages and most log lines.
bool open_in_background(const std::string& target, cOpenFailed on_failed, const std::string& shown_as)
{
    using qzI18N::subst;
    using qzI18N::tr;
    const std::string shown = shown_as.empty() ? target : shown_as;
    // Captures the callback by value because the exit handler below uses it after this function
    // has returned.
    auto tell = [on_failed](const std::string& message) {
        if (on_failed) on_failed(message);
    };
    const auto opener = desktop_opener();
    if (!opener) {
        std::vector<std::string> names;
        for (const auto& cmd : open_cmds) names.push_back(cmd.substr(0, cmd.find(' ')));
        _log.error("no desktop opener for <{}>", shown);
        tell(subst(tr("Cannot open [%s]: no desktop opener is installed (looked for: %s)."),
                   {shown, fmt::format("{}", fmt::join(names, ", "))}));
        return false;
    }
    const std::string program = opener->substr(0, opener->find(' '));
    const bool started = start_watched(*opener, target, [tell, shown, program](int code) {
        if (code == 0) return;
        _log.error("the desktop opener did not open <{}>: exit code {}", shown, code);
        tell(subst(tr("Cannot open [%s]: %s."), {shown, how_it_ended(program, code)}));
    });
    if (!started) {
        _log.error("cannot start the desktop opener <{}> for <{}>", *opener, shown);
        tell(subst(tr("Cannot open [%s]: %s cannot be started."), {shown, program}));
    }
    return started;
}

// Returns at once after starting the desktop opener; if that cannot be started or ends with an
// error, the mailcap viewer is tried. `on_failed` is called for an unreadable file or when the
// mailcap step fails too, not for the opener's failure alone.
void show_file_in_background(const fs::path& file, cOpenFailed on_failed)
{
    {
        std::ifstream probe(file, std::ios::binary);
        std::error_code ec;
        if (!probe || fs::is_directory(file, ec)) {
            _log.error("cannot read <{}>", file.string());
            if (on_failed) on_failed(qzI18N::subst(qzI18N::tr("[%s] is not a readable file"), {file.string()}));
            return;
        }
    }
    auto showing = std::make_shared<cShowing>(cShowing{.file = file, .on_failed = std::move(on_failed), .tried = {}});
    const auto opener = desktop_opener();
    if (!opener) {
        showing->tried.push_back(qzI18N::tr("no desktop opener is installed"));
        return show_with_mailcap_viewer(showing);
    }
    const std::string program = opener->substr(0, opener->find(' '));
    // The callback shares ownership of `showing`, which keeps the file name and the attempts
    // available for the mailcap step.
    const bool started = start_watched(*opener, file.string(), [showing, program](int code) {
        if (code == 0) return;
        showing->tried.push_back(how_it_ended(program, code));
        show_with_mailcap_viewer(showing);
    });
    if (!started) {
        showing->tried.push_back(qzI18N::subst(qzI18N::tr("%s cannot be started"), {program}));
        show_with_mailcap_viewer(showing);
    }
}

// Returns a copy of the list made under the lock, so the caller may go through it while other
// threads add files.
std::vector<fs::path> viewer_copies()
{
    std::lock_guard lock(copies().mutex);
    return copies().files;
}

void remove_viewer_copies() { copies().remove_all(); }

}  // namespace qzMimeLib
