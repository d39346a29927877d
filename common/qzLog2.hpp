#pragma once
// The one log file of the process and the named loggers `qz.<area>` that
// write to it. Lines read
//   2026-01-31 12:00:00  WARNING   qz.cfg (common/qzCfg2.cpp::get() #42): text
// Messages are formatted with fmt ("{}" placeholders, checked at compile
// time); the caller's source position is taken automatically.

#include <fmt/format.h>

#include <filesystem>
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

// Writes one whole message; thread-safe (writers are serialised).
void write(eLevel level, std::string_view logger, std::string_view message,
           const std::source_location& where);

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

    // Logs at error level and appends the description of the exception
    // being handled (call from inside a catch block).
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
        write(level, m_name, fmt::vformat(fmt::string_view(f.fmt), fmt::make_format_args(a...)), f.where);
    }
    void write_with_exception(eLevel level, std::string message, const std::source_location& where) const;

    std::string m_name;
};

// Opens the log file as chosen from the raw arguments (a first
// "--log-file=<file or dir/>" wins, else ~/.<base>/<base>-<pid>.log); at most
// once per process. Before this runs, messages of level warning and above go
// to the standard error output, the rest is dropped.
void init(const std::vector<std::string>& argv);

// The absolute path of the log file, empty before init().
std::filesystem::path logfile_name();

// Writes the synced marker line at critical level and flushes.
void flush();

}  // namespace qzLog2
