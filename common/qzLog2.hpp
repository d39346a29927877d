#pragma once
// The one log file of the process and the named loggers `qz.<area>` that
// write to it. Lines read
//   2026-01-31 12:00:00  WARNING   qz.cfg (common/qzCfg2.cpp::get() #42): text
// Messages are formatted with fmt ("{}" placeholders, checked at compile
// time); the caller's source position is taken automatically.
//
// The file holds patient data: it is created 0600, never opened through a
// symbolic link, and only in a directory nobody else can change.

#include <fmt/format.h>

#include <exception>
#include <filesystem>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

namespace qzLog2 {

enum class eLevel { debug = 10, info = 20, warning = 30, error = 40, critical = 50 };

// "DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL"
std::string_view level_name(eLevel level);

// A format string together with the place it was written.
template <class... Args>
struct cFormat {
    fmt::format_string<Args...> fmt;
    std::source_location where;

    template <class S>
    consteval cFormat(const S& s, std::source_location loc = std::source_location::current())
        : fmt(s), where(loc)
    {
    }
};

template <class... Args>
using format_at = cFormat<std::type_identity_t<Args>...>;

// Writes one whole message as one line; thread-safe (writers are
// serialised). Bytes that are not UTF-8 are replaced by U+FFFD so that the
// file stays readable, and control characters are written as escapes ("\n",
// "\r", "\t", "\x1B", "\u0085", "\u2028"): a value in a message, however
// it was typed, cannot forge a line of its own. Only the logger itself
// continues an entry on further lines (an exception's description and
// stack), and those are indented.
void write(eLevel level, std::string_view logger, std::string_view message,
           const std::source_location& where);

// The line as written to the file, without its final line feed; `when` is a
// local time already formatted "%Y-%m-%d %H:%M:%S".
std::string format_line(std::string_view when, eLevel level, std::string_view logger,
                        std::string_view message, const std::source_location& where);

// Messages below this level are dropped (the file takes everything from
// debug up unless the login lowers it).
void set_level(eLevel level);
eLevel get_level();
bool enabled(eLevel level);

// A named logger; cheap to copy, usually one static per module.
class cLogger {
public:
    explicit cLogger(std::string name) : m_name(std::move(name)) {}
    const std::string& name() const { return m_name; }

    template <class... A> void debug(format_at<A...> f, A&&... a) const { emit(eLevel::debug, f, std::forward<A>(a)...); }
    template <class... A> void info(format_at<A...> f, A&&... a) const { emit(eLevel::info, f, std::forward<A>(a)...); }
    template <class... A> void warning(format_at<A...> f, A&&... a) const { emit(eLevel::warning, f, std::forward<A>(a)...); }
    template <class... A> void error(format_at<A...> f, A&&... a) const { emit(eLevel::error, f, std::forward<A>(a)...); }
    template <class... A> void critical(format_at<A...> f, A&&... a) const { emit(eLevel::critical, f, std::forward<A>(a)...); }

    // Logs at error level and appends the description and the stack of the
    // exception being handled (call from inside a catch block), each on an
    // indented line of its own. Frames are named in the process (exported
    // symbols, the module and the offset into it): logging never waits for
    // debugging data to be read.
    template <class... A> void exception(format_at<A...> f, A&&... a) const
    {
        write_with_exception(eLevel::error, fmt::vformat(fmt::string_view(f.fmt), fmt::make_format_args(a...)), f.where);
    }

    // A text that is not a format string (a message from elsewhere).
    void log(eLevel level, std::string_view message,
             const std::source_location& where = std::source_location::current()) const
    {
        write(level, m_name, message, where);
    }

private:
    template <class... A> void emit(eLevel level, const format_at<A...>& f, A&&... a) const
    {
        if (!enabled(level)) return;
        write(level, m_name, fmt::vformat(fmt::string_view(f.fmt), fmt::make_format_args(a...)), f.where);
    }
    void write_with_exception(eLevel level, std::string message, const std::source_location& where) const;

    std::string m_name;
};

// ---- choosing and opening the file

// Where the log goes for these arguments (pure: no file system access).
// The first argument after the program name that begins with "--log-file="
// names a file, or a directory when the value ends with "/"; a leading "~"
// stands for `home`, a relative path is taken below `cwd`. Otherwise the file
// is <home>/.<base>/<base>-<pid>.log, <base> being the program's file name
// without directory and extension.
struct cLogfileChoice {
    std::filesystem::path file;   // absolute
    bool is_default = false;      // the default place, whose directory is created
};
cLogfileChoice choose_logfile(const std::vector<std::string>& argv, const std::filesystem::path& home,
                              const std::filesystem::path& cwd, long pid);

// Opens the log file as chosen from the raw arguments; at most once per
// process (later calls do nothing). Before this runs, messages of level
// warning and above go to the standard error output, the rest is dropped.
// A named file that cannot be used safely is reported and the default place
// is taken instead. Throws std::runtime_error when the default place is
// unusable too (for example when it exists as something other than a
// directory).
void init(const std::vector<std::string>& argv);

// Creates `file` anew (emptying an existing one of ours) and makes it the log
// from now on, closing the previous one. init() uses it; tests use it to
// point the log at a file of their own. Refuses (std::runtime_error, nothing
// changes) a symbolic link, a file that is not ours or not a plain file, and
// a directory that others may change.
void open_file(const std::filesystem::path& file);

// The absolute path of the log file, empty before a file was opened.
std::filesystem::path logfile_name();

// Writes the synced marker line at critical level and flushes.
void flush();

// ---- byte strings

// Sets the encoding used to turn byte strings into text for the log; always
// true. Without an argument the encoding is chosen: the codeset of the
// process's C locale where it is not ASCII, then the codeset named by the
// locale, then the one the environment's locale recommends. A given encoding
// the process cannot convert throws std::invalid_argument and nothing changes.
bool set_string_encoding(const std::optional<std::string>& encoding = std::nullopt);
std::string string_encoding();

// `bytes` decoded with the byte-to-text encoding into UTF-8; undecodable
// bytes become U+FFFD.
std::string bytes_to_text(std::string_view bytes);

// ---- exceptions and stacks

// "<type>: <message>" of an exception, secrets masked.
std::string describe_exception(const std::exception_ptr& ep);

// Logs the stack of the exception being handled (or of `ep`) through
// `qz.logging` at debug level, outermost frame first, each frame headed by
// ">>> execution frame [function] in [file] at line N <<<". The stack is the
// one at the point of the throw. The function is the exported symbol around
// the frame ("??" for one the program does not export); the file is the
// module with the offset into it ("/usr/bin/quorel+0x1a2b"), which gives the
// source line afterwards with `addr2line -e <module> <offset>`; the line is
// "?". Nothing is read from disk or run to name a frame. Local variables
// cannot be reached in this language and are not listed. Without an
// exception: "no stack to trace".
void log_stack_trace(std::string_view message = {});
void log_stack_trace(std::string_view message, const std::exception_ptr& ep);

// The same frames as text for showing to the user, one line per frame,
// outermost first; empty without an exception.
std::vector<std::string> stack_trace_lines(const std::exception_ptr& ep);

// `text` with the value of every `password` pair of a connection string
// (keyword form password=..., URI forms user:secret@ and ?password=...)
// replaced by U+FFFD.
std::string mask_password(std::string_view text);

// The character that stands in for a secret.
inline constexpr std::string_view masked = "\xEF\xBF\xBD";

}  // namespace qzLog2
