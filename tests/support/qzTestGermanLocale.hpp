#pragma once
// A German workstation for the length of a test: the C library's locale
// de_DE.UTF-8, numbers excepted, as the launcher's activation leaves it. The
// locale is generated when the machine lacks it and the tests may (root); a
// test that cannot have it skips. The previous locale and environment come
// back when the guard goes.

#include <fcntl.h>
#include <locale.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include "qzI18N.hpp"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

extern char** environ;

namespace qzTestGermanLocale {

inline constexpr const char* name = "de_DE.UTF-8";

inline bool have_locale(const char* locale_name)
{
    locale_t l = ::newlocale(LC_ALL_MASK, locale_name, locale_t(0));
    if (l) ::freelocale(l);
    return l != locale_t(0);
}

// The German locale, generated when missing and we may.
inline bool available()
{
    if (have_locale(name)) return true;
    if (::geteuid() != 0) return false;
    // Tests run in parallel: one generates, the others wait for it.
    const auto lock = std::filesystem::temp_directory_path() / "qz-localedef.lock";
    int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    ::flock(fd, LOCK_EX);
    if (!have_locale(name)) {
        char prog[] = "localedef", i[] = "-i", in[] = "de_DE", f[] = "-f", cs[] = "UTF-8";
        std::string out = name;
        char* argv[] = {prog, i, in, f, cs, out.data(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        pid_t pid;
        if (posix_spawnp(&pid, prog, &actions, nullptr, argv, environ) == 0) {
            int status = 0;
            ::waitpid(pid, &status, 0);
        }
        posix_spawn_file_actions_destroy(&actions);
    }
    ::flock(fd, LOCK_UN);
    ::close(fd);
    return have_locale(name);
}

inline constexpr const char* skip_reason = "the de_DE.UTF-8 locale is missing and cannot be generated here";

// Use as: cGuard german; if (!german.active()) GTEST_SKIP() << skip_reason;
// The launcher's own activation (qzI18N::activate_locale) runs under
// LANG=de_DE.UTF-8, so what a test sees is what the client sets up. Texts
// stay untranslated all the same while no catalog is installed.
class cGuard {
public:
    cGuard()
    {
        const char* old = ::setlocale(LC_ALL, nullptr);
        m_old_locale = old ? old : "C";
        m_was_activated = !qzI18N::system_locale().empty();
        for (const char* var : vars) {
            const char* v = std::getenv(var);
            m_old_env.emplace_back(var, v ? std::optional<std::string>(v) : std::nullopt);
            ::unsetenv(var);
        }
        if (!available()) return;
        ::setenv("LANG", name, 1);
        ::setlocale(LC_ALL, "C");
        qzI18N::activate_locale();
        const char* time = ::setlocale(LC_TIME, nullptr);
        m_active = time && std::string_view(time) == name;
    }
    ~cGuard()
    {
        for (const auto& [var, value] : m_old_env) {
            if (value)
                ::setenv(var, value->c_str(), 1);
            else
                ::unsetenv(var);
        }
        ::setlocale(LC_ALL, "C");
        if (m_was_activated) qzI18N::activate_locale();
        ::setlocale(LC_ALL, m_old_locale.c_str());
    }
    cGuard(const cGuard&) = delete;
    cGuard& operator=(const cGuard&) = delete;

    bool active() const { return m_active; }

private:
    static constexpr const char* vars[] = {"LANG",        "LC_ALL",     "LC_CTYPE",   "LC_TIME",
                                           "LC_NUMERIC",  "LC_COLLATE", "LC_MONETARY", "LC_MESSAGES"};
    std::string m_old_locale;
    bool m_was_activated = false;
    std::vector<std::pair<const char*, std::optional<std::string>>> m_old_env;
    bool m_active = false;
};

}  // namespace qzTestGermanLocale
