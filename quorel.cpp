/*
 * Takes the program from its raw arguments to the end of the GUI run and gives the exit status.
 * run() makes the checks that must precede everything else, opens the log and calls start(), which
 * parses the command line, sets up language, directories and configuration, runs the GUI function
 * it was given and then shuts the parts down. The order of the steps matters, since later ones
 * read what earlier ones set, above all the configuration store. SIGTERM is handed from the signal
 * handler through a pipe to a thread that may log and print.
 */
#include "quorel.hpp"

#include "qzCfg2.hpp"
#include "qzDateTime.hpp"
#include "qzHooks.hpp"
#include "qzI18N.hpp"
#include "qzLog2.hpp"
#include "qzPG2.hpp"
#include "qzPG2Checks.hpp"
#include "qzTasks.hpp"
#include "qzTools.hpp"

#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <thread>

namespace quorel {

namespace {

const qzLog2::cLogger _log("qz.launcher");

using qzCfg2::ePolicy;
using qzI18N::tr;

// A name ending in "=" takes a value, the others are plain flags, as in the getopt convention.
const std::vector<std::string> long_options = {
    "debug",         "slave",     "skip-update-check", "hipaa",      "local-import",
    "quiet",         "profile=",  "text-domain=",      "log-file=",  "conf-file=",
    "lang-gettext=", "ui=",       "override-schema-check", "help",   "version",
};
// These flags are copied in start() to options of the same name without the dashes.
const std::vector<std::string> internal_flags = {"debug", "slave", "skip-update-check", "hipaa",
                                                 "local-import"};
const std::vector<std::string> known_ui_types = {"web", "wxp", "chweb"};

void print_err(const std::string& text) { std::cerr << text << std::flush; }

// Looks at the raw arguments, because run() needs the answer before start() has filled the store.
// Only an exact match counts, and the program name at index 0 is skipped.
bool has_raw_arg(const std::vector<std::string>& argv, std::string_view arg)
{
    for (std::size_t i = 1; i < argv.size(); ++i)
        if (argv[i] == arg) return true;
    return false;
}

std::string os_release_description()
{
    std::ifstream in("/etc/os-release");
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with("PRETTY_NAME=")) {
            // 12 is the length of "PRETTY_NAME=". The line PRETTY_NAME="Some Linux" gives Some
            // Linux, since the quotes are dropped only when they stand at both ends.
            std::string v = line.substr(12);
            if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
            return v;
        }
    }
    return {};
}

void log_platform()
{
    // Zeroed so that the operating system line below prints an empty name if uname fails.
    utsname u{};
    if (::uname(&u) == 0)
        _log.info("platform: {} {} {} {}", u.sysname, u.release, u.version, u.machine);
    _log.info("C++ runtime: g++ {} (libstdc++ {}), C++ standard {}", __VERSION__, _GLIBCXX_RELEASE,
              __cplusplus);
    _log.info("operating system: {}", u.sysname);
    auto distro = os_release_description();
    if (!distro.empty()) _log.info("distribution: {}", distro);
}

// The shut-down on SIGTERM, run by the watch's thread: logging, flushing
// and printing take locks and allocate, which a signal handler must not.
[[noreturn]] void shut_down_on_sigterm(int signo)
{
    _log.critical("SIGTERM (SIG{}) received, shutting down ...", signo);
    qzLog2::flush();
    std::printf("Quorel: SIGTERM (SIG%d) received, shutting down ...\n", signo);
    std::fflush(stdout);
    // _Exit runs no exit handlers and no static destructors, which would otherwise run on this
    // thread while the others are still working. That is why the log and stdout are flushed by
    // hand first, and why the empty-directory clean-up does not take place on this way out.
    std::_Exit(15);
}

// Removes the empty directories of the tree below and including `dir`;
// files stay (an external viewer may still read one), and so do the
// directories that hold them. Links are not followed.
void remove_empty_dirs(const std::filesystem::path& dir) noexcept
{
    std::error_code ec;
    // symlink_status looks at the link itself, so a link to a directory counts as no directory: it
    // is neither entered nor removed.
    if (!std::filesystem::is_directory(std::filesystem::symlink_status(dir, ec))) return;
    // Children go first, so that a directory holding nothing but empty directories is empty itself
    // when its turn comes: a/b/c without files disappears from c upwards. A directory that cannot
    // be opened gives an empty loop.
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) remove_empty_dirs(entry.path());
    std::filesystem::remove(dir, ec);  // fails, as it should, while anything is left in it
}

// The process's private temporary directory goes at the end of the
// process when nothing is left in it. Registered before the parts that
// keep files there exist, it runs after they have cleaned up at exit.
void remove_at_exit_when_empty(const std::filesystem::path& tmp_dir)
{
    // Static because a function passed to atexit cannot capture anything. The path is constructed
    // before the handler is registered and is therefore destroyed after it has run. Only the first
    // non-empty directory is taken; later calls do nothing.
    static std::filesystem::path dir;
    if (!dir.empty() || tmp_dir.empty()) return;
    dir = tmp_dir;
    std::atexit([] { remove_empty_dirs(dir); });
}

// start() creates the empty user configuration file inside .quorel right after this, so the
// directories must come first.
void make_user_dirs(const std::filesystem::path& home)
{
    for (const char* d : {".quorel/scripts", ".quorel/spellcheck", ".quorel/tmp", "quorel/export/docs",
                          "quorel/export/xDT", "quorel/export/EMR", "quorel/xDT", "quorel/logs"})
        qzTools::mkdir(home / d);
}

// Like the other two refusals, it logs, explains on the error output and gives the exit status 1
// for start() to return.
int refuse_missing_explicit_conf(const std::string& given)
{
    _log.error("--conf-file argument does not exist");
    print_err("\n" + underlined(tr("Quorel startup: Missing configuration file.")) + "\n\n" +
              tr("You explicitly specified a configuration file") + "\n" + tr("on the command line:") +
              "\n\n" + qzI18N::subst("\t--conf-file=%s", {given}) + "\n\n" +
              tr("The file does not exist, however.") + "\n\n");
    return 1;
}

int refuse_unusable_conf(const std::filesystem::path& file, const std::string& why)
{
    _log.error("configuration file [{}] cannot be used: {}", file.string(), why);
    print_err("\n" + underlined(tr("Quorel startup: Unusable configuration file.")) + "\n\n" +
              tr("This configuration file cannot be used:") + "\n\n " + file.string() + "\n\n" + why + "\n\n");
    return 1;
}

// When start() gets here, a file named with --conf-file is already ruled out as the cause, so the
// list shows the four standard places.
int refuse_no_conf(const std::vector<std::filesystem::path>& candidates)
{
    _log.error("no config file found at all");
    std::string text = "\n" + underlined(tr("Quorel startup: Missing configuration files.")) + "\n\n" +
                       tr("None of the below candidate configuration") + "\n" +
                       tr("files could be found:") + "\n\n";
    for (const auto& c : candidates) text += " " + c.string() + "\n";
    text += "\n" + tr("Cannot run Quorel without any of them.") + "\n\n";
    print_err(text);
    return 1;
}

// Each path ends in "wxp"; what differs is the notice. A missing or blank type is accepted
// silently, an unknown one is logged as an error, and a known one other than "wxp" as a warning.
std::string pick_ui_type(const qzCfg2::qzCfgData& cfg)
{
    auto ui = cfg.get_text(std::nullopt, "--ui", {{"cli", ePolicy::return_first}});
    if (!ui) return "wxp";  // absent, or given as a flag without value
    const std::string t(qzTools::trim_ascii(*ui));
    if (t.empty()) return "wxp";
    if (std::find(known_ui_types.begin(), known_ui_types.end(), t) == known_ui_types.end()) {
        _log.error("unknown UI type: {}", t);
        _log.debug("known UI types are: {}", fmt::join(known_ui_types, ", "));
        std::cout << qzI18N::subst(tr("Unknown UI type [%s], starting the desktop client instead."), {t})
                  << "\n";
        return "wxp";
    }
    if (t != "wxp") {
        // No web interface is part of this client: say so and run the desktop.
        _log.warning("UI type [{}] is not available, using [wxp]", t);
        std::cout << qzI18N::subst(tr("The user interface [%s] is not available, starting the desktop client instead."), {t})
                  << "\n";
        return "wxp";
    }
    return t;
}

// The profiler of --profile: wall-clock and processor time of the GUI run.
int run_profiled(const std::function<int()>& fn, const std::string& file)
{
    _log.info("writing profiling data into {}", file);
    // The steady clock does not jump when the system time is set during the run.
    auto t0 = std::chrono::steady_clock::now();
    // The file is written after fn returns, so an exception from the GUI leaves no profile behind.
    const int status = fn();
    auto wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    std::ofstream out(file, std::ios::trunc);
    // Microseconds are padded to six digits: 1 second and 5000 microseconds print as 1.005000,
    // where an unpadded 1.5000 would read as one and a half. Linux reports the peak memory in KiB.
    out << fmt::format("wall_seconds {:.3f}\nuser_cpu_seconds {}.{:06d}\nsystem_cpu_seconds {}.{:06d}\nmax_rss_kib {}\n",
                       wall, ru.ru_utime.tv_sec, ru.ru_utime.tv_usec, ru.ru_stime.tv_sec,
                       ru.ru_stime.tv_usec, ru.ru_maxrss);
    return status;
}

std::string required_db_version()
{
    // at() throws when the branch has no entry, so a missing mapping stops the caller instead of
    // giving an empty version.
    return qzPG2::map_client_branch2required_db_version().at(client_branch);
}

// Gives 2 for a bad command line, 1 for refused configuration files, 0 for help and version, and
// otherwise the status of the GUI function. The numbers in the comments below continue those in
// run().
int start(const std::vector<std::string>& argv, const cLauncherEnv& env)
{
    log_platform();

    // 7: command line into the store
    qzCfg2::qzCfgData cfg;
    // "--ui" without a value means the default interface, not a missing value.
    std::vector<std::string> args;
    // Only an empty "--ui=" or a "--ui" at the very end is dropped; in "--ui web" the option stays
    // and takes the next argument as its value.
    for (std::size_t i = 1; i < argv.size(); ++i) {
        if (argv[i] == "--ui=" || (argv[i] == "--ui" && i + 1 == argv.size())) continue;
        args.push_back(argv[i]);
    }
    try {
        cfg.add_cli(args, "h?V", long_options);
    } catch (const qzCfg2::cCliError& e) {
        // A mistyped option is the user's slip, not the program's fault.
        _log.error("bad command line: {}", e.what());
        print_err(qzI18N::subst(tr("Quorel: %s"), {e.what()}) + "\n" + help_text());
        return 2;
    }
    for (const auto& flag : internal_flags)
        cfg.set_option(flag, cfg.get_flag(std::nullopt, "--" + flag, {{"cli", ePolicy::return_first}}));
    cfg.set_option("client_version", std::string(client_version));
    cfg.set_option("client_branch", std::string(client_branch));
    // Both helpers ask the command line source alone, so a configuration file cannot supply these
    // options.
    auto cli = [&cfg](const std::string& opt) {
        return cfg.get_text(std::nullopt, opt, {{"cli", ePolicy::return_first}});
    };
    auto cli_flag = [&cfg](const std::string& opt) {
        return cfg.get_flag(std::nullopt, opt, {{"cli", ePolicy::return_first}});
    };

    // 8
    cSigtermWatch sigterm(shut_down_on_sigterm);
    // A failed watch does not end the start. The object lives until start() returns, and its
    // destructor then puts the previous signal action back.
    if (!sigterm.active()) _log.error("cannot watch for SIGTERM, it keeps its default action");

    // 9: locale and catalog
    bool local_import = cli_flag("--local-import");
    // The catalog and language can be named on the command line, so this has to follow the
    // parsing; it precedes the help so that its text can be translated.
    qzI18N::activate_locale();
    qzI18N::install_domain({.domain = cli("--text-domain"),
                            .language = cli("--lang-gettext"),
                            .prefer_local_catalog = local_import,
                            .program = {}});
    qzLog2::set_string_encoding();

    // 10, 11
    if (cli_flag("--help") || cli_flag("-h") || cli_flag("-?")) {
        // Help and version return before the user directories are made and the configuration is
        // read, so they also work where no configuration file exists.
        std::cout << underlined(tr("Help requested")) << "\n" << help_text();
        return 0;
    }
    if (cli_flag("--version") || cli_flag("-V")) {
        const std::string db_version = required_db_version();
        std::cout << underlined("Quorel version information") << "\n"
                  << fmt::format("client     : {} on branch [{}]\n", client_version, client_branch)
                  << fmt::format("database   : {}\n", db_version)
                  << fmt::format("schema hash: {}\n", qzPG2::known_schema_hashes().at(db_version));
        return 0;
    }

    // 12: user directories, paths, empty user configuration file
    qzTools::qzPaths paths("quorel");
    remove_at_exit_when_empty(paths.tmp_dir());
    const auto home = paths.home_dir();
    make_user_dirs(home);
    const auto user_conf = home / ".quorel" / "quorel.conf";
    // Append mode creates the file but would not cut off one that appeared since the test.
    if (!std::filesystem::exists(user_conf)) std::ofstream(user_conf, std::ios::app);

    // 13
    qzDateTime::init();

    // 14: configuration sources
    const std::string enc = qzI18N::get_encoding();
    // This is the order of loading and of the list shown when nothing is found. It sets no
    // precedence: a lookup names its own order of sources, as the one for the time zone does
    // below.
    const std::vector<std::pair<std::string, std::filesystem::path>> sources = {
        {"workbase", paths.working_dir() / "quorel.conf"},
        {"system", paths.system_config_dir() / "quorel-client.conf"},
        {"user", paths.user_config_dir() / "quorel.conf"},
        {"local", paths.local_base_dir() / "quorel.conf"},
    };
    // A file that is there but cannot be used ends the start: going on
    // without it would silently run with other settings (another database).
    std::optional<std::filesystem::path> refused_file;
    std::string refusal;
    // A usable file is loaded, a missing one is registered by name without a path, and a bad one
    // is remembered in refused_file. After the first refusal further calls return at once, so the
    // user is told about the first bad file.
    auto add_source = [&](const std::string& name, const std::filesystem::path& file) {
        if (refused_file) return;
        auto check = check_config_file(file);
        if (check.exists && check.problem.empty()) {
            try {
                cfg.add_file_source(name, file, enc);
                return;
            } catch (const std::exception& e) {
                // A parsing error becomes a problem text like those of check_config_file, so both
                // kinds are refused by the same branch below.
                check.problem = qzI18N::subst(tr("It is not a valid configuration file (%s);\nthe log file names the line."),
                                              {e.what()});
            }
        }
        if (!check.problem.empty()) {
            refused_file = file;
            refusal = check.problem;
            return;
        }
        cfg.add_file_source(name, std::nullopt, enc);
    };
    std::vector<std::filesystem::path> candidates;
    for (const auto& [name, file] : sources) {
        add_source(name, file);
        candidates.push_back(file);
    }
    auto explicit_conf = cli("--conf-file");
    if (explicit_conf) {
        add_source("explicit", *explicit_conf);
        candidates.emplace_back(*explicit_conf);
    } else {
        cfg.add_file_source("explicit", std::nullopt, enc);
    }
    // This test comes before the one for a missing file: a file that exists but is refused has no
    // registered source either and would be reported as not existing.
    if (refused_file) return refuse_unusable_conf(*refused_file, refusal);
    auto files = cfg.source_files();
    if (explicit_conf && !files["explicit"]) return refuse_missing_explicit_conf(*explicit_conf);
    bool any = false;
    // One file out of the five is enough to go on.
    for (const char* s : {"workbase", "system", "user", "local", "explicit"}) any = any || files[s].has_value();
    if (!any) return refuse_no_conf(candidates);
    // The MIME files are added after the count, so they cannot stand in for a configuration file.
    // They may be missing, but a bad one ends the start, hence the second test for a refusal.
    add_source("user-mime", paths.user_config_dir() / "mime_type2file_extension.conf");
    add_source("system-mime", paths.system_config_dir() / "mime_type2file_extension.conf");
    if (refused_file) return refuse_unusable_conf(*refused_file, refusal);

    // 15
    const std::string ui_type = pick_ui_type(cfg);

    // 16: database layer and its client time zone
    _log.info("client expects database version [{}]",
              required_db_version());
    // The sources are asked from the file named on the command line down to the system-wide one,
    // so a zone set in both the user and the system file is taken from the user's.
    auto tz = cfg.get_text("backend", "client timezone",
                           {{"explicit", ePolicy::return_first},
                            {"workbase", ePolicy::return_first},
                            {"local", ePolicy::return_first},
                            {"user", ePolicy::return_first},
                            {"system", ePolicy::return_first}});
    if (tz) qzPG2::set_default_client_timezone(*tz);

    // 17, 18
    qzHooks::run_hook_script("startup-before-GUI");
    int status = 0;
    // Without a GUI function the start runs through its remaining steps and gives 0.
    if (env.gui_main) {
        if (auto profile = cli("--profile"))
            status = run_profiled(env.gui_main, *profile);
        else
            status = env.gui_main();
    }

    // shut-down
    qzHooks::run_hook_script("shutdown-post-GUI");
    qzTasks::shutdown();  // its workers read through the pool closed next
    qzPG2::shutdown();
    if (status == 0)
        _log.info("Normally shutting down as main module.");
    else
        _log.error("shutting down after a refused start-up, exit status {}", status);
    qzLog2::flush();
    return status;
}

// The home directory as the log module takes it.
std::filesystem::path home_for_log()
{
    // An empty HOME counts as unset; the password database comes next and the current directory
    // last.
    if (const char* h = std::getenv("HOME"); h && *h) return h;
    passwd pw{};
    passwd* res = nullptr;
    std::array<char, 4096> buf{};
    // getpwuid_r returns 0 even when the user has no entry, and only res tells the difference.
    // pw_dir points into buf, so it has to be copied into the returned path before buf goes away.
    if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &res) == 0 && res && res->pw_dir) return res->pw_dir;
    std::error_code ec;
    return std::filesystem::current_path(ec);
}

}  // namespace

// Three answers are possible: a default result for no file, exists with a problem text for one
// that must be refused, and exists with an empty text for one that can be read. Whether its
// content is valid shows only when add_source loads it.
cConfigFileCheck check_config_file(const std::filesystem::path& file)
{
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) {
        // These two codes mean that nothing is there. Another one, such as a denied permission on
        // a directory, may hide an existing file and is reported instead of passing as absence.
        if (errno == ENOENT || errno == ENOTDIR) return {};
        return {true, qzI18N::subst(tr("It cannot be reached: %s."), {std::strerror(errno)})};
    }
    if (S_ISDIR(st.st_mode)) return {true, tr("It is a directory, not a file.")};
    // stat follows links, so a link to a regular file passes.
    if (!S_ISREG(st.st_mode)) return {true, tr("It is not a regular file (but a pipe, socket or device).")};
    if (static_cast<std::uintmax_t>(st.st_size) > max_config_file_size)
        return {true, qzI18N::subst(tr("It is larger than %s KiB: no configuration file is that large."),
                                    {std::to_string(max_config_file_size / 1024)})};
    // Without O_NONBLOCK a pipe put in its place meanwhile would block the open.
    const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    // The open is only a trial for read permission; the descriptor is closed again straight away.
    if (fd < 0) return {true, qzI18N::subst(tr("It cannot be read: %s."), {std::strerror(errno)})};
    ::close(fd);
    return {true, {}};
}

namespace {

static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs a lock-free descriptor");
// Write end of the active watch's pipe, or -1 when there is none. The constructor also reads it to
// refuse a second watch, as the handler can serve only one pipe.
std::atomic<int> g_sigterm_fd{-1};

extern "C" void on_sigterm(int signo)
{
    // write() and errno are all a handler may touch; the watcher does the rest.
    const int saved = errno;
    // The number travels as one byte. Signal numbers start at 1, which leaves 0 free as the
    // destructor's stop mark.
    const unsigned char b = static_cast<unsigned char>(signo);
    if (const int fd = g_sigterm_fd.load(); fd >= 0) {
        [[maybe_unused]] const auto n = ::write(fd, &b, 1);
    }
    errno = saved;
}

}  // namespace

// The order is pipe, thread, descriptor, handler, so that the first signal already finds a pipe to
// write to and a thread reading it. If the pipe cannot be made, the object stays without a thread
// and inactive.
cSigtermWatch::cSigtermWatch(std::function<void(int)> on_signal) : m_on_signal(std::move(on_signal))
{
    if (g_sigterm_fd.load() >= 0) throw std::logic_error("a SIGTERM watch is active already");
    if (::pipe2(m_pipe, O_CLOEXEC) != 0) return;
    m_watcher = std::thread([this] {
        for (;;) {
            unsigned char b = 0;
            const ssize_t n = ::read(m_pipe[0], &b, 1);
            if (n < 0 && errno == EINTR) continue;
            // Ends on the stop byte 0, on a closed pipe and on a read error; an interrupted read
            // has been retried above.
            if (n <= 0 || b == 0) return;  // the watch ends
            m_on_signal(int(b));
        }
    });
    g_sigterm_fd.store(m_pipe[1]);
    struct sigaction sa {};
    sa.sa_handler = on_sigterm;
    sigemptyset(&sa.sa_mask);
    // System calls that SIGTERM interrupts elsewhere in the program are resumed where the system
    // supports it, instead of failing with EINTR.
    sa.sa_flags = SA_RESTART;
    // The previous action is restored later only if this call succeeded, since otherwise
    // m_previous was not filled.
    m_active = ::sigaction(SIGTERM, &sa, &m_previous) == 0;
}

cSigtermWatch::~cSigtermWatch()
{
    // Undoes the set-up from the handler backwards: once the old action is back and the descriptor
    // is cleared, the stop byte ends the thread. The pipe is closed only after the join, because
    // the thread reads from it until then.
    if (m_active) ::sigaction(SIGTERM, &m_previous, nullptr);
    if (m_watcher.joinable()) {
        g_sigterm_fd.store(-1);
        const unsigned char stop = 0;
        // An interrupted write is repeated, as without the stop byte the join below would wait for
        // ever.
        while (::write(m_pipe[1], &stop, 1) < 0 && errno == EINTR) {
        }
        m_watcher.join();
    }
    for (int fd : m_pipe)
        if (fd >= 0) ::close(fd);
}

std::string underlined(const std::string& title)
{
    // Count characters, not UTF-8 bytes, for translated titles.
    std::size_t n = 0;
    // UTF-8 continuation bytes have the form 10xxxxxx and are not counted: "für" has four bytes
    // but gets three dashes.
    for (unsigned char c : title) n += (c & 0xC0) != 0x80;
    return title + "\n" + std::string(n, '-');
}

// The whole text is one translation key, so a change to a single line here needs the same change
// in the catalogs, or the help appears untranslated. An option added to long_options has to be
// described here by hand.
std::string help_text()
{
    return tr(
        "\nCommand line:\n"
        "  quorel [options]\n\n"
        "Options:\n"
        "  --debug                 pre-select debug mode in the login dialog and print every signal\n"
        "  --slave                 pre-select remote control in the login dialog\n"
        "  --skip-update-check     do not check for client updates at start-up\n"
        "  --hipaa                 require logging of database connections and disconnections\n"
        "  --local-import          run from a source tree; look for message catalogs there first\n"
        "  --quiet                 log errors only unless debug mode is chosen in the login dialog\n"
        "  --profile=<file>        write profiling data of the GUI run into <file>\n"
        "  --text-domain=<domain>  the message catalog to load (default: quorel)\n"
        "  --log-file=<file>       the log file, or a directory when ending in \"/\"\n"
        "  --conf-file=<file>      an extra configuration file (it must exist)\n"
        "  --lang-gettext=<lang>   the language of the user interface (sets LANG)\n"
        "  --ui=<type>             the user interface: wxp (the desktop client, default), web, chweb\n"
        "  --override-schema-check go on after telling the user when the database schema does not match\n"
        "  --help, -h, -?          show this help and exit\n"
        "  --version, -V           show version information and exit\n");
}

// Gives the exit status of the process. Each check returns 1 before the next step begins, so a
// refused start does not reach start().
int run(const std::vector<std::string>& argv, const cLauncherEnv& env)
{
    // 2: nothing may be logged or created before this check.
    const unsigned euid = env.effective_uid ? env.effective_uid() : ::geteuid();
    // The message is not passed through tr(), as no catalog is loaded yet. The user id can come
    // from env, which lets a caller replace the system's answer.
    if (euid == 0) {
        std::cout << "\n" << underlined("Quorel startup: Quorel should not be run as root.") << "\n\n"
                  << "Running Quorel as <root> can potentially put all\n"
                  << "your medical data at risk. It is strongly advised\n"
                  << "against. Please run Quorel as a non-root user.\n";
        return 1;
    }
    // 3: catalogs of the source tree first (no links are made: a compiled
    // program loads no modules).
    if (has_raw_arg(argv, "--local-import"))
        std::cout << underlined("Quorel startup: Running from local source tree.") << "\n";

    // 4-5: a log file for every start, not for a question answered on the
    // console (warnings still go to the error output).
    const bool answers_only = std::any_of(argv.begin() + std::min<std::size_t>(1, argv.size()), argv.end(),
                                          [](const std::string& a) {
                                              return a == "--help" || a == "-h" || a == "-?" || a == "--version" ||
                                                     a == "-V";
                                          });
    // A single help or version argument anywhere after the program name is enough to leave the log
    // file unopened.
    if (!answers_only) {
        try {
            qzLog2::init(argv);
        } catch (const std::exception& e) {
            // There is no log to write to at this point, so the reason goes to the error output
            // only.
            std::cerr << underlined("Quorel startup: Cannot open the log file.") << "\n" << e.what() << "\n";
            return 1;
        }
    }
    _log.info("Quorel client version [{}] on branch [{}]", client_version, client_branch);
    // The log module falls back to its default place when a named log file
    // cannot be used safely; the user who named one is told and the start
    // ends, as for a missing --conf-file.
    if (!answers_only) {
        std::error_code ec;
        const auto cwd = std::filesystem::current_path(ec);
        // Works out once more which file the arguments ask for and compares it with the one in
        // use. If a file was named and the two differ, the log module has fallen back; with the
        // default choice there is nothing to complain about.
        const auto wanted = qzLog2::choose_logfile(argv, home_for_log(), cwd, static_cast<long>(::getpid()));
        if (!wanted.is_default && qzLog2::logfile_name() != wanted.file) {
            _log.error("the log file [{}] given with --log-file cannot be used", wanted.file.string());
            qzLog2::flush();
            std::cerr << "\n" << underlined(tr("Quorel startup: Cannot use the log file.")) << "\n\n"
                      << qzI18N::subst(tr("The log file given on the command line cannot be used safely:\n\n %s\n\n"
                                          "(the reason is above). Name another one, or leave out --log-file."),
                                       {wanted.file.string()})
                      << "\n\n" << std::flush;
            return 1;
        }
    }

    // 6: from here an error nobody handles is shown, logged and ends the
    // process with status 1 (other threads included).
    qzTools::install_console_exception_handler();
    try {
        return start(argv, env);
    } catch (...) {
        // Called inside the catch block, where the exception is still the current one and can be
        // examined by the handler.
        qzTools::handle_uncaught_exception_console();
    }
}

}  // namespace quorel
