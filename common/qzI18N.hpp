#pragma once
// Translation of user-visible texts through gettext catalogs, the user's
// locale, and the one safe way to fill the "%s" / "%(name)s" placeholders of
// a (translated) text.
//
// Texts are marked with tr("..."); a text kept in a table or a constant and
// translated where it is shown is marked with tr_noop("..."), which only
// marks it. xgettext extracts both (--keyword=tr --keyword=tr_noop, and
// wxtr in the layouts). tr() takes nothing else: a text in a variable of
// another type does not compile, so every translated text is extractable.
// (wx defines macros named `_` and `N_`, so the program uses neither name.)
// A translated text is never used as a printf/fmt format string: it is
// filled through subst() only.
//
// Set up once on the main thread (activate_locale, then install_domain)
// before other threads start; everything here may be read from any thread.

#include <cstddef>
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

// A string literal given to tr() itself.
class cLiteral {
public:
    template <std::size_t N>
    consteval cLiteral(const char (&text)[N]) : m_text(text, N - 1)
    {
    }
    constexpr std::string_view view() const noexcept { return m_text; }

private:
    std::string_view m_text;
};

// A text marked for translation where it is written (tr_noop), to be
// translated where it is shown; only tr_noop makes one from a text.
class cMsgid {
public:
    constexpr cMsgid() = default;
    constexpr cMsgid(std::nullptr_t) {}  // no text, as a null label
    constexpr std::string_view view() const noexcept { return m_text; }
    constexpr operator std::string_view() const noexcept { return m_text; }
    operator std::string() const { return std::string(m_text); }
    constexpr const char* c_str() const noexcept { return m_text.empty() ? "" : m_text.data(); }
    constexpr bool empty() const noexcept { return m_text.empty(); }
    constexpr explicit operator bool() const noexcept { return !m_text.empty(); }
    friend constexpr bool operator==(cMsgid a, cMsgid b) noexcept { return a.m_text == b.m_text; }

private:
    template <std::size_t N>
    friend consteval cMsgid tr_noop(const char (&text)[N]);
    constexpr explicit cMsgid(std::string_view text) : m_text(text) {}
    std::string_view m_text;
};

// Marks a text for extraction; translates nothing.
template <std::size_t N>
consteval cMsgid tr_noop(const char (&text)[N])
{
    // The empty text is the catalog's header, no text of the program's.
    static_assert(N > 1, "tr_noop needs a text; use {} for none");
    return cMsgid(std::string_view(text, N - 1));

}

// The translation of `text`, or `text` itself when no working catalog is
// installed or the translation's placeholders differ from the original's.
std::string tr(cLiteral text);
std::string tr(cMsgid text);

// The translation of a text held as data: the labels of the menu tables,
// whose every text is marked with tr_noop where the table writes it (a test
// holds each against the catalog template), and words the database or a
// caller's data bring, which the catalog knows or leaves as they are.
std::string tr_data(std::string_view text);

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
