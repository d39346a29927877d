#include "qzLog2.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <exception>
#include <iostream>
#include <mutex>

namespace qzLog2 {

namespace {

std::mutex g_mutex;        // serialises writers: two messages never interleave
std::FILE* g_file = nullptr;
std::filesystem::path g_path;

// "void ns::cls::fn(int) const" -> "fn": the log names the bare function.
std::string_view bare_function(std::string_view sig)
{
    auto paren = sig.find('(');
    if (paren != std::string_view::npos) sig = sig.substr(0, paren);
    auto space = sig.rfind(' ');
    if (space != std::string_view::npos) sig = sig.substr(space + 1);
    auto colons = sig.rfind("::");
    if (colons != std::string_view::npos) sig = sig.substr(colons + 2);
    return sig;
}

std::string relative_source(std::string_view file)
{
#ifdef QZ_SOURCE_ROOT
    std::string_view root = QZ_SOURCE_ROOT;
    if (file.starts_with(root)) {
        file.remove_prefix(root.size());
        if (file.starts_with('/')) file.remove_prefix(1);
    }
#endif
    return std::string(file);
}

std::string timestamp_now()
{
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

}  // namespace

std::string_view level_name(eLevel level)
{
    switch (level) {
    case eLevel::debug: return "DEBUG";
    case eLevel::info: return "INFO";
    case eLevel::warning: return "WARNING";
    case eLevel::error: return "ERROR";
    case eLevel::critical: return "CRITICAL";
    }
    return "UNKNOWN";
}

void write(eLevel level, std::string_view logger, std::string_view message,
           const std::source_location& where)
{
    std::string line = fmt::format("{}  {:<8}  {} ({}::{}() #{}): {}\n", timestamp_now(),
                                   level_name(level), logger, relative_source(where.file_name()),
                                   bare_function(where.function_name()), where.line(), message);
    std::lock_guard lock(g_mutex);
    if (g_file) {
        std::fputs(line.c_str(), g_file);
    } else if (level >= eLevel::warning) {
        std::fputs(line.c_str(), stderr);
    }
}

void cLogger::write_with_exception(eLevel level, std::string message,
                                   const std::source_location& where) const
{
    if (auto ep = std::current_exception()) {
        try {
            std::rethrow_exception(ep);
        } catch (const std::exception& e) {
            message += fmt::format("\n{}", e.what());
        } catch (...) {
            message += "\n(unknown exception)";
        }
    }
    write(level, m_name, message, where);
}

void init(const std::vector<std::string>& argv)
{
    std::lock_guard lock(g_mutex);
    if (g_file) return;
    std::string base = argv.empty() ? "quorel" : std::filesystem::path(argv[0]).stem().string();
    const char* home = std::getenv("HOME");
    std::filesystem::path dir = std::filesystem::path(home ? home : ".") / ("." + base);
    std::filesystem::create_directories(dir);
    g_path = dir / fmt::format("{}-{}.log", base, ::getpid());
    int fd = ::open(g_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) g_file = ::fdopen(fd, "w");
}

std::filesystem::path logfile_name()
{
    std::lock_guard lock(g_mutex);
    return g_path;
}

void flush()
{
    cLogger("qz.logging").critical("-------- synced log file -------------------------------");
    std::lock_guard lock(g_mutex);
    if (g_file) std::fflush(g_file);
}

}  // namespace qzLog2
