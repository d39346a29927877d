#pragma once
// A German workstation with the client's own German catalog, for the length
// of a test or of a whole test program: the locale de_DE.UTF-8 (generated
// when missing and we may, see qzTestGermanLocale.hpp) and the catalog the
// build compiled into <build>/po, found as the launcher finds it beside the
// program. Texts are English again when the guard goes.

#include "qzI18N.hpp"
#include "qzTestGermanLocale.hpp"

#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

namespace qzTestGermanCatalog {

// <build>/quorel: the test programs lie in <build>/tests/<folder>/.
inline std::filesystem::path client_program()
{
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return self.parent_path().parent_path().parent_path() / "quorel";
}

class cGuard {
public:
    cGuard() : m_locale()
    {
        if (!m_locale.active()) return;
        qzI18N::install_domain({.domain = "quorel", .prefer_local_catalog = true, .program = client_program()});
        const std::string probe(qzI18N::probe_text);
        m_active = qzI18N::tr_data(probe) != probe;
    }
    ~cGuard()
    {
        // No catalog of this name: the identity translation.
        qzI18N::install_domain({.domain = "qz-no-catalog", .program = client_program()});
    }
    cGuard(const cGuard&) = delete;
    cGuard& operator=(const cGuard&) = delete;

    // The locale and the catalog are both in place.
    bool active() const { return m_active; }
    bool locale_active() const { return m_locale.active(); }

private:
    qzTestGermanLocale::cGuard m_locale;
    bool m_active = false;
};

inline constexpr const char* skip_reason = "the de_DE.UTF-8 locale is missing and cannot be generated here";

}  // namespace qzTestGermanCatalog
