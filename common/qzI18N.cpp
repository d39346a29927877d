/*
 * Sets the process's locale, finds a gettext catalog that really translates, and hands out
 * translated texts with their placeholders filled in. activate_locale takes over the user's locale
 * and records its name; install_domain then tries the directories from catalog_dirs in order and
 * stores the domain once a probe text comes back changed. From then on tr_data looks texts up in
 * that domain, and checked_translation refuses a translation whose placeholders would not suit the
 * arguments given to subst. The results are shared through one state behind a shared mutex.
 * activate_locale belongs before install_domain, since gettext picks the language from the active
 * LC_MESSAGES locale.
 */
#include "qzI18N.hpp"

#include "qzLog2.hpp"
#include "qzTools.hpp"

#include <iconv.h>
#include <langinfo.h>
#include <libintl.h>
#include <locale.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <set>
#include <shared_mutex>

namespace qzI18N {

namespace fs = std::filesystem;

namespace {

const qzLog2::cLogger _log("qz.i18n");

// The probe is a text of the catalog template like any other: marked here.
[[maybe_unused]] constexpr cMsgid k_probe = tr_noop("Translate this or i18n will not work properly !");
// install_domain looks up probe_text, while the catalog template holds the literal marked above.
// If the two drifted apart, no catalog would know the probe and each one would count as not
// working.
static_assert(k_probe.view() == probe_text);


// What activate_locale, install_domain and get_encoding found out, for readers on any thread:
// shared lock to read, unique lock to write. The mutex is not recursive, so nothing called under a
// lock on it may come back to tr_data or get_encoding.
struct cState {
    std::shared_mutex mutex;
    std::string system_locale;
    cLocaleLevels levels;
    std::optional<std::string> domain;  // set while a working catalog is installed
    // Set by get_encoding once the active locale yields an encoding, and kept from then on; a mere
    // recommendation is not stored here.
    std::optional<std::string> encoding;
    bool logged_recommended = false;
};

cState& state()
{
    // Built on the first call, so its use does not depend on the order in which static objects are
    // initialised.
    static cState s;
    return s;
}

std::string env(const char* name)
{
    const char* v = std::getenv(name);
    // An unset variable and an empty one look the same to callers. The log lines that must tell
    // them apart call getenv themselves.
    return v ? v : "";
}

// ------------------------------------------------------------ locale log

std::string codeset_of_name(std::string_view name)
{
    // "de_DE.ISO-8859-15@euro" gives "ISO-8859-15". Without an '@' the rest of the name is taken,
    // and a name without a dot, such as "C", gives an empty text.
    auto dot = name.find('.');
    if (dot == std::string_view::npos) return {};
    auto cs = name.substr(dot + 1);
    return std::string(cs.substr(0, cs.find('@')));
}

std::string normalized_encoding(std::string_view e)
{
    // For comparing only: "utf-8" and "UTF8" both become "UTF8". The cast to unsigned char is
    // needed because toupper is undefined for negative values.
    std::string out;
    for (char c : e)
        if (c != '-') out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

bool is_ascii_encoding(std::string_view e)
{
    auto n = normalized_encoding(e);
    // "ANSI_X3.4-1968" is what glibc calls the codeset of the C locale; it has lost its second
    // hyphen here because the names are compared after normalisation.
    return n == "ANSI_X3.41968" || n == "ASCII" || n == "USASCII" || n == "646";
}

// The encoding the user's environment locale recommends; empty when that
// locale is not available.
std::string recommended_encoding()
{
    // An empty name takes the locale from the environment. This builds a separate locale object,
    // so the active locale of the process stays as it is.
    locale_t loc = ::newlocale(LC_CTYPE_MASK, "", locale_t(0));
    if (!loc) return {};
    // Copied into a string because the text belongs to `loc`, which is freed next.
    std::string cs = ::nl_langinfo_l(CODESET, loc);
    ::freelocale(loc);
    return cs;
}

bool can_convert(const std::string& encoding)
{
    if (encoding.empty()) return false;
    // Opened only to see whether iconv knows the name. Failure is the value -1, not a null
    // pointer.
    iconv_t cd = ::iconv_open("UTF-8", encoding.c_str());
    if (cd == iconv_t(-1)) return false;
    ::iconv_close(cd);
    return true;
}

struct cCategory {
    int id;
    const char* name;
};
// Serves both the log and the category-by-category fallback in activate_locale, which leaves out
// LC_NUMERIC.
constexpr cCategory categories[] = {
    {LC_CTYPE, "LC_CTYPE"},       {LC_COLLATE, "LC_COLLATE"}, {LC_TIME, "LC_TIME"},
    {LC_MONETARY, "LC_MONETARY"}, {LC_MESSAGES, "LC_MESSAGES"}, {LC_NUMERIC, "LC_NUMERIC"},
};

void log_langinfo(locale_t loc, const char* what, nl_item item)
{
    const char* v = ::nl_langinfo_l(item, loc);
    if (!v) {
        _log.warning("locale item {} not available", what);
        return;
    }
    _log.debug("  {}: [{}]", what, v);
}

void log_locale_settings(std::string_view title)
{
    _log.debug("{}", title);
    // With a null name setlocale only reports the current setting and changes nothing.
    const char* all = ::setlocale(LC_ALL, nullptr);
    _log.debug("current locale: [{}]", all ? all : "(none)");
    for (const auto& c : categories) {
        const char* v = ::setlocale(c.id, nullptr);
        if (!v) {
            _log.warning("locale category {} not available", c.name);
            continue;
        }
        _log.debug("  {}: [{}]", c.name, v);
    }
    // The order in which the C library itself settles the character type locale: LC_ALL beats
    // LC_CTYPE, which beats LANG, and an empty value counts as unset.
    std::string user_default = env("LC_ALL");
    if (user_default.empty()) user_default = env("LC_CTYPE");
    if (user_default.empty()) user_default = env("LANG");
    _log.debug("user default locale: [{}]", user_default);

    const std::string recommended = recommended_encoding();
    const char* active_name = ::setlocale(LC_CTYPE, nullptr);
    const std::string active = codeset_of_name(active_name ? active_name : "");
    const std::string process = ::nl_langinfo(CODESET);
    _log.debug("encoding suggested by locale: [{}] (convertible: {})", recommended, can_convert(recommended));
    _log.debug("encoding currently set in locale: [{}] (convertible: {})", active, can_convert(active));
    _log.debug("process text encoding: [{}] (convertible: {})", process, can_convert(process));
    _log.debug("file system encoding: native bytes, read as [{}]", process);
    // Compared in normalised form, so "UTF-8" against "utf8" raises no warning. An unknown
    // encoding on either side is no mismatch.
    if (!recommended.empty() && !active.empty() && normalized_encoding(recommended) != normalized_encoding(active)) {
        _log.warning("encoding suggested by locale ({}) does not match encoding currently set in locale ({})",
                     recommended, active);
        _log.warning("this might lead to encoding errors");
    }
    for (const char* var : {"LANGUAGE", "LC_ALL", "LC_CTYPE", "LANG"}) {
        const char* v = std::getenv(var);
        // Doubled braces print as single ones, so for LANG the line starts with "${LANG}".
        _log.debug("${{{}}}: [{}]", var, v ? v : "(not set)");
    }

    // nl_langinfo_l must not be given LC_GLOBAL_LOCALE itself, so it gets a copy, which has to be
    // freed.
    locale_t loc = ::duplocale(LC_GLOBAL_LOCALE);
    if (!loc) {
        _log.warning("cannot read the conventions of the current locale");
        return;
    }
    _log.debug("locale conventions:");
    log_langinfo(loc, "decimal point", RADIXCHAR);
    log_langinfo(loc, "thousands separator", THOUSEP);
    log_langinfo(loc, "currency", CRNCYSTR);
    log_langinfo(loc, "international currency symbol", INT_CURR_SYMBOL);
    log_langinfo(loc, "monetary decimal point", MON_DECIMAL_POINT);
    log_langinfo(loc, "monetary thousands separator", MON_THOUSANDS_SEP);
    log_langinfo(loc, "date and time format", D_T_FMT);
    log_langinfo(loc, "date format", D_FMT);
    log_langinfo(loc, "time format", T_FMT);
    log_langinfo(loc, "yes expression", YESEXPR);
    log_langinfo(loc, "no expression", NOEXPR);
    ::freelocale(loc);
    // activate_locale keeps LC_NUMERIC at "C", so the separators logged above are not the user's
    // own; these are read from the environment without activating them.
    if (locale_t user = ::newlocale(LC_NUMERIC_MASK, "", locale_t(0))) {
        _log.debug("user's number conventions (not active): decimal point [{}], thousands separator [{}]",
                   ::nl_langinfo_l(RADIXCHAR, user), ::nl_langinfo_l(THOUSEP, user));
        ::freelocale(user);
    }
}

// ------------------------------------------------------------ placeholders

std::size_t count_plain(std::string_view text)
{
    std::size_t n = 0;
    // A named placeholder such as "%(name)s" is not counted, as its '%' is followed by a bracket.
    for (auto pos = text.find("%s"); pos != std::string_view::npos; pos = text.find("%s", pos + 2)) ++n;
    return n;
}

// "%(" up to the nearest following ")s", at least one character between;
// matches do not overlap.
std::vector<std::string_view> named_placeholders(std::string_view text)
{
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while ((i = text.find("%(", i)) != std::string_view::npos) {
        // Starting three characters on skips "%(" and one character of the name, so the ")s" of
        // "%()s" does not close it.
        auto close = text.find(")s", i + 3);
        // Without a ")s" from here on, no later "%(" can be closed either.
        if (close == std::string_view::npos) break;
        // The pieces keep their "%(" and ")s" and are views into `text`, which must outlive them.
        out.push_back(text.substr(i, close + 2 - i));
        i = close + 2;
    }
    return out;
}

std::string system_catalog_dir()
{
    // Asked for a domain nobody binds, gettext names its default directory.
    static const std::string dir = [] {
        const char* d = ::bindtextdomain("qz-default-catalog-dir", nullptr);
        return std::string(d ? d : "/usr/share/locale");
    }();
    return dir;
}

fs::path program_of(const cDomainOptions& opts)
{
    return opts.program.empty() ? qzTools::executable_path() : opts.program;
}

}  // namespace

cLocaleLevels split_locale_name(std::string_view name)
{
    cLocaleLevels l;
    l.full = std::string(name);
    l.country = l.full.substr(0, l.full.find_first_of("@:."));
    if (l.country.empty() || l.country == "C" || l.country == "POSIX") {
        l.full = l.country = "en_EN";
        l.names_language = false;
    }
    l.language = l.full.substr(0, l.full.find('_'));
    return l;
}

// setlocale works on the whole process and is not safe beside threads that use the locale, so this
// belongs at the start, before other threads run. The result is true even when a category could
// not be activated; such failures only reach the log.
bool activate_locale()
{
    log_locale_settings("locale settings at start (should be [C]):");
    const char* current = ::setlocale(LC_ALL, nullptr);
    // A locale that is already something other than plain "C" is left alone, so a repeated call
    // does not override it.
    if (current && std::string_view(current) == "C") {
        // This fails as a whole, changing nothing, when the locale of a single category is not
        // installed. The loop below then saves the categories that do work.
        if (const char* got = ::setlocale(LC_ALL, "")) {
            _log.debug("activated user-default locale: [{}]", got);
        } else {
            _log.error("cannot activate the user-default locale as a whole, trying category by category");
            for (const auto& c : categories) {
                if (c.id == LC_NUMERIC) continue;
                if (!::setlocale(c.id, "")) _log.error("cannot activate {} from the environment", c.name);
            }
        }
        // Number parsing and printing of the C library (strtod, printf) stay
        // independent of the user's locale.
        ::setlocale(LC_NUMERIC, "C");
    } else {
        _log.debug("user-default locale already activated");
    }
    log_locale_settings("locale settings after activation:");

    const char* messages = ::setlocale(LC_MESSAGES, nullptr);
    std::string name = messages ? messages : "";
    cLocaleLevels levels = split_locale_name(name);
    // The two differ only when split_locale_name had to put in its substitute.
    if (levels.full != name) _log.error("the system locale is not set or is [C], using [{}]", levels.full);
    _log.info("system locale levels: full [{}], country [{}], language [{}]", levels.full, levels.country,
              levels.language);
    std::unique_lock lock(state().mutex);
    state().system_locale = levels.full;
    state().levels = std::move(levels);
    return true;
}

std::string system_locale()
{
    // Copied out under the lock; empty until activate_locale has run.
    std::shared_lock lock(state().mutex);
    return state().system_locale;
}

cLocaleLevels system_locale_level()
{
    std::shared_lock lock(state().mutex);
    return state().levels;
}

// The order is the priority, as install_domain stops at the first directory that translates.
// prefer_local_catalog moves the two "po" directories beside the program from the end to the
// front.
std::vector<fs::path> catalog_dirs(const cDomainOptions& opts)
{
    const fs::path program = program_of(opts);
    const fs::path dir = program.parent_path();
    std::vector<fs::path> candidates;
    if (opts.prefer_local_catalog) {
        candidates.push_back(dir / ".." / "po");
        candidates.push_back(dir / "po");
    }
    // An installed program's own catalogs (<prefix>/share/locale), then the
    // system's, which are the same for a program installed under /usr.
    if (const auto prefix = qzTools::installed_prefix(program)) candidates.push_back(*prefix / "share" / "locale");
    candidates.emplace_back(system_catalog_dir());
    // A program file "foo.bin" looks at FOO_DIR, and its catalogs are expected in the "po"
    // directory below that.
    std::string var = program.stem().string();
    std::transform(var.begin(), var.end(), var.begin(), [](unsigned char c) { return std::toupper(c); });
    var += "_DIR";
    if (const std::string base = env(var.c_str()); !base.empty()) {
        std::error_code ec;
        // Made absolute because gettext would look up a relative directory from whatever the
        // working directory is at that time.
        auto abs = fs::absolute(fs::path(base) / "po", ec);
        candidates.push_back(ec ? fs::path(base) / "po" : abs);
    }
    if (!opts.prefer_local_catalog) {
        candidates.push_back(dir / ".." / "po");
        candidates.push_back(dir / "po");
    }
    std::vector<fs::path> existing;
    for (auto& c : candidates) {
        std::error_code ec;
        // Turns "/opt/foo/bin/../po" into "/opt/foo/po" by text alone, so that one directory
        // reached by two spellings is recognised below. The first, higher-ranking entry is the one
        // kept.
        c = c.lexically_normal();
        if (std::find(existing.begin(), existing.end(), c) != existing.end()) continue;
        if (fs::is_directory(c, ec))
            existing.push_back(c);
        else
            _log.debug("no catalog directory [{}]", c.string());
    }
    return existing;
}

// Returns true with or without a catalog: texts staying in the original language is no failure.
// The log tells which it was.
bool install_domain(const cDomainOptions& opts)
{
    const std::string domain = opts.domain.value_or(program_of(opts).stem().string());
    _log.info("domain: [{}]", domain);
    for (const char* var : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* v = std::getenv(var);
        _log.debug("${{{}}}: [{}]", var, v ? v : "(not set)");
    }
    // The new LANG is also inherited by programs started later. Changing the environment is unsafe
    // while other threads read it, one more reason to call this early.
    if (opts.language) {
        ::setenv("LANG", opts.language->c_str(), 1);
        _log.info("explicit setting of ${{LANG}} requested: [{}]", *opts.language);
        _log.info("this will override the system locale language setting");
        // gettext takes the message language from the active locale, not the
        // environment: take LANG up again (LC_ALL and LC_MESSAGES still win).
        if (!::setlocale(LC_MESSAGES, "")) _log.warning("cannot activate locale [{}] for messages", *opts.language);
    }

    const auto dirs = catalog_dirs(opts);
    std::unique_lock lock(state().mutex);
    // The program works in UTF-8 whatever the locale's encoding.
    ::bind_textdomain_codeset(domain.c_str(), "UTF-8");
    for (const auto& dir : dirs) {
        // Success says nothing about a catalog being there, hence the probe that follows. Each
        // call replaces the binding before it, so on return from the loop the directory that
        // worked is the one bound.
        if (!::bindtextdomain(domain.c_str(), dir.c_str())) {
            _log.warning("cannot load catalog of [{}] from [{}]", domain, dir.string());
            continue;
        }
        const std::string probe(probe_text);
        const std::string translated = ::dgettext(domain.c_str(), probe.c_str());
        // gettext hands back the text itself when it has no translation. A catalog that translates
        // the probe with the very same words is therefore passed over too.
        if (translated == probe) {
            _log.info("does not translate: [{}] => [{}] (in [{}])", probe, translated, dir.string());
            continue;
        }
        _log.info("found msg catalog: [{}] => [{}] (in [{}])", probe, translated, dir.string());
        state().domain = domain;
        return true;
    }
    // Drops a domain installed by an earlier call as well, so tr_data goes back to the original
    // texts.
    state().domain.reset();
    _log.warning("no working message catalog for domain [{}], texts stay untranslated", domain);
    return true;
}

std::string tr(cLiteral text) { return tr_data(text.view()); }

std::string tr(cMsgid text) { return tr_data(text.view()); }

std::string tr_data(std::string_view text)
{
    // An empty key would fetch the catalog's header.
    if (text.empty()) return {};
    // The domain is copied so that the lookup and any logging of a refused translation run without
    // the lock.
    std::optional<std::string> domain;
    {
        std::shared_lock lock(state().mutex);
        domain = state().domain;
    }
    // dgettext needs a closing NUL, which a string_view does not promise.
    std::string original(text);
    if (!domain) return original;
    const char* translated = ::dgettext(domain->c_str(), original.c_str());
    // Without a translation dgettext returns the very pointer it was given, so comparing addresses
    // is enough.
    if (!translated || translated == original.c_str()) return original;
    return checked_translation(original, translated);
}

std::string checked_translation(std::string_view original, std::string_view translation)
{
    auto refuse = [&](std::string_view why) {
        _log.log(qzLog2::eLevel::error, why);
        _log.error("original   : {}", original);
        _log.error("translation: {}", translation);
        return std::string(original);
    };
    // Plain placeholders are filled by position: "%s of %s" translated with a single "%s" would
    // silently lose an argument, so counts of 2 and 1 bring back the original.
    if (count_plain(original) != count_plain(translation))
        return refuse("count(\"%s\") mismatch, returning untranslated string");
    auto names_o = named_placeholders(original);
    auto names_t = named_placeholders(translation);
    if (names_o.size() != names_t.size())
        return refuse("count(\"%(...)s\") mismatch, returning untranslated string");
    // Named placeholders may change their order, so only the set of names is compared. Together
    // with the equal counts this still accepts a translation that repeats a different name: a, a,
    // b against a, b, b.
    if (std::set<std::string_view>(names_o.begin(), names_o.end()) !=
        std::set<std::string_view>(names_t.begin(), names_t.end()))
        return refuse("\"%(...)s\" name mismatch, returning untranslated string");
    return std::string(translation);
}

// In the order the callers rely on: the C library's codeset of the active
// locale unless it is plain ASCII, then the codeset named in the active
// locale, then (not cached, so a later locale change is seen) the one the
// user's environment locale recommends.
std::string get_encoding()
{
    {
        std::shared_lock lock(state().mutex);
        if (state().encoding) return *state().encoding;
    }
    std::string process = ::nl_langinfo(CODESET);
    std::string found;
    if (!process.empty() && !is_ascii_encoding(process)) {
        found = process;
    } else if (const char* name = ::setlocale(LC_CTYPE, nullptr)) {
        // Stays empty for a name without a codeset, such as "C", which leads to the recommendation
        // below.
        found = codeset_of_name(name);
    }
    // The lock was released while the encoding was worked out, so two threads may both get here;
    // the later one simply stores its own result.
    std::unique_lock lock(state().mutex);
    if (!found.empty()) {
        state().encoding = found;
        return found;
    }
    std::string recommended = recommended_encoding();
    // With no usable environment locale even a plain ASCII name is better than none.
    if (recommended.empty()) recommended = process;
    if (!state().logged_recommended) {
        _log.debug("encoding from the locale's recommendation: [{}]", recommended);
        state().logged_recommended = true;
    }
    return recommended;
}

// Fills each "%s" with the next argument and turns "%%" into "%": "%s: 100%%" with "Disk" gives
// "Disk: 100%". A "%s" beyond the last argument stays in the text, and surplus arguments are
// ignored.
std::string subst(std::string_view text, const std::vector<std::string>& args)
{
    std::string out;
    out.reserve(text.size());
    std::size_t next = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 1 < text.size()) {
            if (text[i + 1] == '%') {
                out += '%';
                ++i;
                continue;
            }
            if (text[i + 1] == 's' && next < args.size()) {
                // Arguments go straight to the output and are not scanned again, so a "%s" inside
                // a user's file name stays as it is.
                out += args[next++];
                ++i;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

// Fills placeholders by name, so a translation may reorder or repeat them. A name missing from
// `args` stays visible in the text, and a plain "%s" is not touched.
std::string subst(std::string_view text, const std::map<std::string, std::string>& args)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 1 < text.size()) {
            if (text[i + 1] == '%') {
                out += '%';
                ++i;
                continue;
            }
            if (text[i + 1] == '(') {
                // Same rule as the placeholder check: the nearest ")s" after
                // a name of at least one character.
                auto close = text.find(")s", i + 3);
                if (close != std::string_view::npos) {
                    auto it = args.find(std::string(text.substr(i + 2, close - i - 2)));
                    if (it != args.end()) {
                        out += it->second;
                        // Stops on the closing 's', and the loop's own step moves past it. In
                        // "%(n)s!" the ")s" is found at 3, i becomes 4 and the scan goes on with
                        // the "!" at 5.
                        i = close + 1;
                        continue;
                    }
                }
            }
        }
        out += text[i];
    }
    return out;
}

}  // namespace qzI18N
