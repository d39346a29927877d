#include "quorel.hpp"

#include "qzCfg2.hpp"
#include "qzDateTime.hpp"
#include "qzHooks.hpp"
#include "qzI18N.hpp"
#include "qzLog2.hpp"
#include "qzPG2.hpp"
#include "qzPG2Checks.hpp"
#include "qzTools.hpp"

#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <thread>

namespace quorel {

namespace {

const qzLog2::cLogger _log("qz.launcher");

using qzCfg2::ePolicy;
using qzI18N::tr;

const std::vector<std::string> long_options = {
    "debug",         "slave",     "skip-update-check", "hipaa",      "local-import",
    "quiet",         "profile=",  "text-domain=",      "log-file=",  "conf-file=",
    "lang-gettext=", "ui=",       "override-schema-check", "help",   "version",
};
const std::vector<std::string> internal_flags = {"debug", "slave", "skip-update-check", "hipaa",
                                                 "local-import"};
const std::vector<std::string> known_ui_types = {"web", "wxp", "chweb"};

void print_err(const std::string& text) { std::cerr << text << std::flush; }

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
            std::string v = line.substr(12);
            if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
            return v;
        }
    }
    return {};
}

void log_platform()
{
    utsname u{};
    if (::uname(&u) == 0)
        _log.info("platform: {} {} {} {}", u.sysname, u.release, u.version, u.machine);
    _log.info("C++ runtime: g++ {} (libstdc++ {}), C++ standard {}", __VERSION__, _GLIBCXX_RELEASE,
              __cplusplus);
    _log.info("operating system: {}", u.sysname);
    auto distro = os_release_description();
    if (!distro.empty()) _log.info("distribution: {}", distro);
}

// SIGTERM: the handler only records the signal on a pipe; a thread does the
// logging, the flush, the message and the exit, which are not safe inside a
// signal handler.
int g_sigterm_pipe[2] = {-1, -1};

extern "C" void on_sigterm(int signo)
{
    unsigned char b = static_cast<unsigned char>(signo);
    [[maybe_unused]] auto n = ::write(g_sigterm_pipe[1], &b, 1);
}

void install_sigterm_handler()
{
    if (::pipe2(g_sigterm_pipe, O_CLOEXEC) != 0) {
        _log.error("cannot create SIGTERM pipe, SIGTERM keeps its default action");
        return;
    }
    std::thread([] {
        unsigned char b = 0;
        while (::read(g_sigterm_pipe[0], &b, 1) < 0 && errno == EINTR) {
        }
        _log.critical("SIGTERM (SIG{}) received, shutting down ...", int(b));
        qzLog2::flush();
        std::printf("Quorel: SIGTERM (SIG%d) received, shutting down ...\n", int(b));
        std::fflush(stdout);
        std::_Exit(15);
    }).detach();
    struct sigaction sa {};
    sa.sa_handler = on_sigterm;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &sa, nullptr);
}

void make_user_dirs(const std::filesystem::path& home)
{
    for (const char* d : {".quorel/scripts", ".quorel/spellcheck", ".quorel/tmp", "quorel/export/docs",
                          "quorel/export/xDT", "quorel/export/EMR", "quorel/xDT", "quorel/logs"})
        qzTools::mkdir(home / d);
}

int refuse_missing_explicit_conf(const std::string& given)
{
    _log.error("--conf-file argument does not exist");
    print_err("\n" + underlined(tr("Quorel startup: Missing configuration file.")) + "\n\n" +
              tr("You explicitly specified a configuration file") + "\n" + tr("on the command line:") +
              "\n\n" + qzI18N::subst("\t--conf-file=%s", {given}) + "\n\n" +
              tr("The file does not exist, however.") + "\n\n");
    return 1;
}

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

std::string pick_ui_type(const qzCfg2::qzCfgData& cfg)
{
    auto ui = cfg.get_text(std::nullopt, "--ui", {{"cli", ePolicy::return_first}});
    if (!ui) return "wxp";  // absent, or given as a flag without value
    std::string t = *ui;
    auto b = t.find_first_not_of(" \t");
    auto e = t.find_last_not_of(" \t");
    t = b == std::string::npos ? "" : t.substr(b, e - b + 1);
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
void run_profiled(const std::function<void()>& fn, const std::string& file)
{
    _log.info("writing profiling data into {}", file);
    auto t0 = std::chrono::steady_clock::now();
    fn();
    auto wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    std::ofstream out(file, std::ios::trunc);
    out << fmt::format("wall_seconds {:.3f}\nuser_cpu_seconds {}.{:06d}\nsystem_cpu_seconds {}.{:06d}\nmax_rss_kib {}\n",
                       wall, ru.ru_utime.tv_sec, ru.ru_utime.tv_usec, ru.ru_stime.tv_sec,
                       ru.ru_stime.tv_usec, ru.ru_maxrss);
}

std::string required_db_version()
{
    return qzPG2::map_client_branch2required_db_version().at(client_branch);
}

int start(const std::vector<std::string>& argv, const cLauncherEnv& env)
{
    log_platform();

    // 7: command line into the store
    qzCfg2::qzCfgData cfg;
    // "--ui" without a value means the default interface, not a missing value.
    std::vector<std::string> args;
    for (std::size_t i = 1; i < argv.size(); ++i) {
        if (argv[i] == "--ui=" || (argv[i] == "--ui" && i + 1 == argv.size())) continue;
        args.push_back(argv[i]);
    }
    cfg.add_cli(args, "h?V", long_options);
    for (const auto& flag : internal_flags)
        cfg.set_option(flag, cfg.get_flag(std::nullopt, "--" + flag, {{"cli", ePolicy::return_first}}));
    cfg.set_option("client_version", std::string(client_version));
    cfg.set_option("client_branch", std::string(client_branch));
    auto cli = [&cfg](const std::string& opt) {
        return cfg.get_text(std::nullopt, opt, {{"cli", ePolicy::return_first}});
    };
    auto cli_flag = [&cfg](const std::string& opt) {
        return cfg.get_flag(std::nullopt, opt, {{"cli", ePolicy::return_first}});
    };

    // 8
    install_sigterm_handler();

    // 9: locale and catalog
    bool local_import = cli_flag("--local-import");
    qzI18N::activate_locale();
    qzI18N::install_domain({.domain = cli("--text-domain"),
                            .language = cli("--lang-gettext"),
                            .prefer_local_catalog = local_import,
                            .program = {}});
    qzLog2::set_string_encoding();

    // 10, 11
    if (cli_flag("--help") || cli_flag("-h") || cli_flag("-?")) {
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
    const auto home = paths.home_dir();
    make_user_dirs(home);
    const auto user_conf = home / ".quorel" / "quorel.conf";
    if (!std::filesystem::exists(user_conf)) std::ofstream(user_conf, std::ios::app);

    // 13
    qzDateTime::init();

    // 14: configuration sources
    const std::string enc = qzI18N::get_encoding();
    const std::vector<std::pair<std::string, std::filesystem::path>> sources = {
        {"workbase", paths.working_dir() / "quorel.conf"},
        {"system", paths.system_config_dir() / "quorel-client.conf"},
        {"user", paths.user_config_dir() / "quorel.conf"},
        {"local", paths.local_base_dir() / "quorel.conf"},
    };
    std::vector<std::filesystem::path> candidates;
    for (const auto& [name, file] : sources) {
        cfg.add_file_source(name, file, enc);
        candidates.push_back(file);
    }
    auto explicit_conf = cli("--conf-file");
    cfg.add_file_source("explicit", explicit_conf ? std::optional<std::filesystem::path>(*explicit_conf)
                                                  : std::nullopt, enc);
    if (explicit_conf) candidates.emplace_back(*explicit_conf);
    auto files = cfg.source_files();
    if (explicit_conf && !files["explicit"]) return refuse_missing_explicit_conf(*explicit_conf);
    bool any = false;
    for (const char* s : {"workbase", "system", "user", "local", "explicit"}) any = any || files[s].has_value();
    if (!any) return refuse_no_conf(candidates);
    cfg.add_file_source("user-mime", paths.user_config_dir() / "mime_type2file_extension.conf", enc);
    cfg.add_file_source("system-mime", paths.system_config_dir() / "mime_type2file_extension.conf", enc);

    // 15
    const std::string ui_type = pick_ui_type(cfg);

    // 16: database layer and its client time zone
    _log.info("client expects database version [{}]",
              required_db_version());
    auto tz = cfg.get_text("backend", "client timezone",
                           {{"explicit", ePolicy::return_first},
                            {"workbase", ePolicy::return_first},
                            {"local", ePolicy::return_first},
                            {"user", ePolicy::return_first},
                            {"system", ePolicy::return_first}});
    if (tz) qzPG2::set_default_client_timezone(*tz);

    // 17, 18
    qzHooks::run_hook_script("startup-before-GUI");
    if (env.gui_main) {
        if (auto profile = cli("--profile"))
            run_profiled(env.gui_main, *profile);
        else
            env.gui_main();
    }

    // shut-down
    qzHooks::run_hook_script("shutdown-post-GUI");
    qzPG2::shutdown();
    _log.info("Normally shutting down as main module.");
    qzLog2::flush();
    return 0;
}

}  // namespace

std::string underlined(const std::string& title)
{
    // Count characters, not UTF-8 bytes, for translated titles.
    std::size_t n = 0;
    for (unsigned char c : title) n += (c & 0xC0) != 0x80;
    return title + "\n" + std::string(n, '-');
}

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

int run(const std::vector<std::string>& argv, const cLauncherEnv& env)
{
    // 2: nothing may be logged or created before this check.
    const unsigned euid = env.effective_uid ? env.effective_uid() : ::geteuid();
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

    // 4-5
    try {
        qzLog2::init(argv);
    } catch (const std::exception& e) {
        std::cerr << underlined("Quorel startup: Cannot open the log file.") << "\n" << e.what() << "\n";
        return 1;
    }
    _log.info("Quorel client version [{}] on branch [{}]", client_version, client_branch);

    // 6: from here an error nobody handles is shown, logged and ends the
    // process with status 1 (other threads included).
    qzTools::install_console_exception_handler();
    try {
        return start(argv, env);
    } catch (...) {
        qzTools::handle_uncaught_exception_console();
    }
}

}  // namespace quorel
