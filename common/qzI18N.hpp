#pragma once
// Translation of user-visible texts through gettext catalogs, the user's
// locale, and the one safe way to fill the "%s" / "%(name)s" placeholders of
// a (translated) text.
//
// Texts are marked with tr("..."); xgettext extracts them with --keyword=tr.
// (wx defines a macro named `_`, so the program does not use that name.)
// A translated text is never used as a printf/fmt format string: it is
// filled through subst() only.
//
// Set up once on the main thread (activate_locale, then install_domain)
// before other threads start; everything here may be read from any thread.

#include <filesystem>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qzI18N {

// A catalog counts as working only if it translates this text.
inline constexpr std::string_view probe_text = "Translate this or i18n will not work properly !";

struct cLocaleLevels {
    std::string full;      // the whole name, "de_DE.UTF-8"
    std::string country;   // up to the first "@", ":" or ".": "de_DE"
    std::string language;  // up to the first "_": "de"
    // False for no name, "C" and "POSIX": the levels are then the stand-in
    // "en_EN", which names no language the user chose.
    bool names_language = true;
};

// The levels of a locale name; no name, "C" or "POSIX" (with or without a
// codeset, as "C.UTF-8") count as "en_EN".
cLocaleLevels split_locale_name(std::string_view name);

// Activates the user's default locale from the environment, logs the
// locale's settings and records system_locale / system_locale_level.
// Numbers stay in the "C" conventions (LC_NUMERIC): the C library's number
// parsing and printing must not change with the user's locale. Returns true;
// a failure is logged and does not stop the program.
bool activate_locale();

// The user's locale name as activated ("en_EN" when none); empty before
// activate_locale().
std::string system_locale();
cLocaleLevels system_locale_level();

struct cDomainOptions {
    std::optional<std::string> domain{};    // default: the program's name
    std::optional<std::string> language{};  // sets LANG (a set LANGUAGE still wins)
    bool prefer_local_catalog = false;    // search beside the program first
    // The started program, from which its name and directory come; empty:
    // the running executable.
    std::filesystem::path program{};
};

// The existing catalog directories install_domain() tries, in order.
std::vector<std::filesystem::path> catalog_dirs(const cDomainOptions& opts = {});

// Installs the first catalog of the domain that translates probe_text, or
// the identity translation when none does. Catalog texts are delivered in
// UTF-8 whatever the locale's encoding. Returns true.
bool install_domain(const cDomainOptions& opts = {});

// The translation of `text`, or `text` itself when no working catalog is
// installed or the translation's placeholders differ from the original's.
std::string tr(std::string_view text);

// The protection applied to every translation: `translation` when its "%s"
// count and its set of "%(name)s" placeholders equal the original's, else
// (logged at error level) `original`.
std::string checked_translation(std::string_view original, std::string_view translation);

// The encoding in which the platform's locale-dependent byte strings arrive
// (strftime results, environment values, messages of the database client
// library), e.g. "UTF-8" or "ISO-8859-1". Callers decode such bytes with it.
std::string get_encoding();

// Fills a text's "%s" placeholders in order; "%%" gives "%". Missing
// arguments leave "%s" in place, surplus ones are dropped: a broken text
// never crashes nor reads what it should not.
std::string subst(std::string_view text, const std::vector<std::string>& args);
// subst(text, {a, b}) reads as the "%s" form, not as one "%(a)s" pair.
inline std::string subst(std::string_view text, std::initializer_list<std::string> args)
{
    return subst(text, std::vector<std::string>(args));
}

// Fills "%(name)s" placeholders from the map; unknown names stay as written.
std::string subst(std::string_view text, const std::map<std::string, std::string>& args);

}  // namespace qzI18N
