#include "qzMatchProvider.hpp"

#include "qzExceptions.hpp"
#include "qzLog2.hpp"
#include "qzPG2.hpp"
#include "qzTools.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

namespace qzMatchProvider {

namespace {

const qzLog2::cLogger _log("qz.matchprovider");

// ---- text helpers -------------------------------------------------------

// Length in characters (code points), as the thresholds count.
std::size_t char_count(std::string_view text)
{
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::string demangle(const char* name)
{
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> d(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
    std::string full = (status == 0 && d) ? d.get() : name;
    const auto pos = full.rfind("::");
    return pos == std::string::npos ? full : full.substr(pos + 2);
}

}  // namespace

// ---- patterns -----------------------------------------------------------

struct cMatchProvider::cPattern {
    std::string text;
    std::unique_ptr<pcre2_code, void (*)(pcre2_code*)> code{nullptr, pcre2_code_free};

    explicit cPattern(std::string pattern) : text(std::move(pattern))
    {
        int err = 0;
        PCRE2_SIZE offset = 0;
        code.reset(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(),
                                 PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &err, &offset, nullptr));
        if (!code) {
            PCRE2_UCHAR msg[256];
            pcre2_get_error_message(err, msg, sizeof msg);
            throw std::invalid_argument(fmt::format("invalid pattern [{}] at offset {}: {}", text, offset,
                                                    reinterpret_cast<const char*>(msg)));
        }
    }

    // Every match replaced by `replacement`.
    std::string replace_all(std::string_view subject, std::string_view replacement) const
    {
        std::string out(subject.size() + 16, '\0');
        for (int attempt = 0; attempt < 2; ++attempt) {
            PCRE2_SIZE out_len = out.size();
            const int rc = pcre2_substitute(
                code.get(), reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0,
                PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH | PCRE2_SUBSTITUTE_LITERAL, nullptr,
                nullptr, reinterpret_cast<PCRE2_SPTR>(replacement.data()), replacement.size(),
                reinterpret_cast<PCRE2_UCHAR*>(out.data()), &out_len);
            if (rc >= 0) {
                out.resize(out_len);
                return out;
            }
            if (rc != PCRE2_ERROR_NOMEMORY) {
                PCRE2_UCHAR msg[256];
                pcre2_get_error_message(rc, msg, sizeof msg);
                throw std::runtime_error(fmt::format("pattern [{}] failed: {}", text, reinterpret_cast<const char*>(msg)));
            }
            out.resize(out_len);
        }
        throw std::runtime_error(fmt::format("pattern [{}]: replacement does not fit", text));
    }
};

// ---- cMatchProvider -----------------------------------------------------

cMatchProvider::cMatchProvider()
    : m_word_separators(std::make_shared<cPattern>(std::string(default_word_separators))),
      m_ignored_chars(std::make_shared<cPattern>(std::string(default_ignored_chars)))
{
}

cMatchProvider::~cMatchProvider() = default;

cMatchResult cMatchProvider::getMatches(std::optional<std::string_view> aFragment)
{
    if (!aFragment) throw std::invalid_argument("Cannot find matches without a fragment.");
    if (*aFragment == "*") return getAllMatches();

    const std::string fragment = normalize_fragment(*aFragment);
    const auto len = static_cast<long long>(char_count(fragment));
    if (len >= m_thresholds.substring) return getMatchesBySubstr(fragment);
    if (len >= m_thresholds.word) return getMatchesByWord(fragment);
    if (len >= m_thresholds.phrase) return getMatchesByPhrase(fragment);
    return {};
}

std::string cMatchProvider::normalize_fragment(std::string_view fragment) const
{
    std::string f = qzTools::lower(fragment);
    if (m_ignored_chars) f = m_ignored_chars->replace_all(f, "");
    // Replacing each run by one blank is splitting at the runs and joining
    // the pieces with single blanks.
    if (m_word_separators) f = m_word_separators->replace_all(f, " ");
    return f;
}

cMatchResult cMatchProvider::getAllMatches()
{
    throw qzExceptions::PureVirtualFunction(class_name() + ".getAllMatches() is not implemented");
}

cMatchResult cMatchProvider::getMatchesByPhrase(std::string_view)
{
    throw qzExceptions::PureVirtualFunction(class_name() + ".getMatchesByPhrase() is not implemented");
}

cMatchResult cMatchProvider::getMatchesByWord(std::string_view)
{
    throw qzExceptions::PureVirtualFunction(class_name() + ".getMatchesByWord() is not implemented");
}

cMatchResult cMatchProvider::getMatchesBySubstr(std::string_view)
{
    throw qzExceptions::PureVirtualFunction(class_name() + ".getMatchesBySubstr() is not implemented");
}

bool cMatchProvider::setThresholds(int aPhrase, int aWord, int aSubstring)
{
    if (aSubstring < aWord) {
        _log.error("Setting substring threshold ({}) lower than word-start threshold ({}) does not make sense. "
                   "Retaining original thresholds ({}:{}:{}).",
                   aSubstring, aWord, m_thresholds.phrase, m_thresholds.word, m_thresholds.substring);
        return false;
    }
    if (aWord < aPhrase) {
        _log.error("Setting word-start threshold ({}) lower than phrase-start threshold ({}) does not make sense. "
                   "Retaining original thresholds ({}:{}:{}).",
                   aWord, aPhrase, m_thresholds.phrase, m_thresholds.word, m_thresholds.substring);
        return false;
    }
    m_thresholds = {aPhrase, aWord, aSubstring};
    return true;
}

std::optional<std::string> cMatchProvider::word_separators() const
{
    if (!m_word_separators) return std::nullopt;
    return m_word_separators->text;
}

void cMatchProvider::set_word_separators(std::optional<std::string> pattern)
{
    m_word_separators = pattern ? std::make_shared<cPattern>(std::move(*pattern)) : nullptr;
}

std::optional<std::string> cMatchProvider::ignored_chars() const
{
    if (!m_ignored_chars) return std::nullopt;
    return m_ignored_chars->text;
}

void cMatchProvider::set_ignored_chars(std::optional<std::string> pattern)
{
    m_ignored_chars = pattern ? std::make_shared<cPattern>(std::move(*pattern)) : nullptr;
}

bool cMatchProvider::set_context(std::string_view context, qzValue::cValue val)
{
    if (context.empty()) return false;
    m_context_values.insert_or_assign(std::string(context), std::move(val));
    return true;
}

void cMatchProvider::unset_context(std::string_view context)
{
    if (auto it = m_context_values.find(context); it != m_context_values.end()) m_context_values.erase(it);
}

std::string cMatchProvider::class_name() const
{
    return demangle(typeid(*this).name());
}

// ---- cMatchProvider_FixedList -------------------------------------------

cMatchProvider_FixedList::cMatchProvider_FixedList(std::vector<cMatch> aSeq) : m_items(std::move(aSeq)) {}

void cMatchProvider_FixedList::set_items(std::vector<cMatch> items)
{
    m_items = std::move(items);
}

template <class Pred>
cMatchResult cMatchProvider_FixedList::select(Pred&& pred) const
{
    std::vector<cMatch> out;
    for (const auto& item : m_items)
        if (pred(qzTools::lower(item.label))) out.push_back(item);
    std::stable_sort(out.begin(), out.end(), [](const cMatch& a, const cMatch& b) { return a.weight > b.weight; });
    return cMatchResult(std::move(out));
}

cMatchResult cMatchProvider_FixedList::getAllMatches()
{
    return select([](const std::string&) { return true; });
}

cMatchResult cMatchProvider_FixedList::getMatchesByPhrase(std::string_view fragment)
{
    return select([&](const std::string& label) { return label.starts_with(fragment); });
}

cMatchResult cMatchProvider_FixedList::getMatchesByWord(std::string_view fragment)
{
    return select([&](const std::string& label) {
        const auto pos = label.find(fragment);
        return pos == 0 || (pos != std::string::npos && label[pos - 1] == ' ');
    });
}

cMatchResult cMatchProvider_FixedList::getMatchesBySubstr(std::string_view fragment)
{
    return select([&](const std::string& label) { return label.find(fragment) != std::string::npos; });
}

// ---- cMatchProvider_SQL2 ------------------------------------------------

cMatchProvider_SQL2::cMatchProvider_SQL2(std::string query, cContextDefinitions context)
    : cMatchProvider_SQL2(std::vector<std::string>{std::move(query)}, std::move(context))
{
}

cMatchProvider_SQL2::cMatchProvider_SQL2(std::vector<std::string> queries, cContextDefinitions context)
    : m_queries(std::move(queries)), m_context(std::move(context))
{
}

cMatchResult cMatchProvider_SQL2::getMatchesByPhrase(std::string_view fragment)
{
    // Typed "%" and "_" are characters a name may hold, not wildcards.
    m_query_params.insert_or_assign("fragment", qzPG2::escape_like(fragment) + "%");
    return _find_matches("ILIKE %(fragment)s");
}

cMatchResult cMatchProvider_SQL2::getMatchesByWord(std::string_view fragment)
{
    const std::string f = qzPG2::sanitize_pg_regex(fragment, false);
    m_query_params.insert_or_assign("fragment", "( " + f + ")|(^" + f + ")");
    return _find_matches("~* %(fragment)s");
}

cMatchResult cMatchProvider_SQL2::getMatchesBySubstr(std::string_view fragment)
{
    m_query_params.insert_or_assign("fragment", "%" + qzPG2::escape_like(fragment) + "%");
    return _find_matches("ILIKE %(fragment)s");
}

cMatchResult cMatchProvider_SQL2::getAllMatches()
{
    return getMatchesBySubstr("");
}

std::unique_ptr<cMatchProvider> cMatchProvider_SQL2::clone_for_worker() const
{
    return copy_of_exactly(*this);
}

std::unique_ptr<cMatchProvider_SQL2> make_sql_provider(std::vector<std::string> queries, cSqlProviderOptions options)
{
    auto mp = std::make_unique<cMatchProvider_SQL2>(std::move(queries), std::move(options.context));
    const cThresholds& t = options.thresholds;
    mp->setThresholds(t.phrase, t.word, t.substring);
    mp->m_query_params = std::move(options.params);
    return mp;
}

std::unique_ptr<cMatchProvider_SQL2> make_sql_provider(std::string query, cSqlProviderOptions options)
{
    return make_sql_provider(std::vector<std::string>{std::move(query)}, std::move(options));
}

std::string cMatchProvider_SQL2::fill_template(std::string_view tmpl, std::string_view fragment_condition)
{
    // One pass over the template: only our slots are replaced; "%%", the
    // placeholders of the where-parts and anything else stay for the
    // argument binding of the query layer.
    std::string out;
    out.reserve(tmpl.size() + 64);
    for (std::size_t i = 0; i < tmpl.size();) {
        if (tmpl[i] != '%') {
            out += tmpl[i++];
            continue;
        }
        if (i + 1 < tmpl.size() && tmpl[i + 1] == '%') {
            out += "%%";
            i += 2;
            continue;
        }
        if (i + 1 < tmpl.size() && tmpl[i + 1] == '(') {
            const auto close = tmpl.find(')', i + 2);
            if (close != std::string_view::npos && close + 1 < tmpl.size() && tmpl[close + 1] == 's') {
                const std::string_view name = tmpl.substr(i + 2, close - i - 2);
                const std::size_t next = close + 2;
                if (name == "fragment_condition") {
                    out += fragment_condition;
                    i = next;
                    continue;
                }
                if (auto def = m_context.find(name); def != m_context.end()) {
                    const auto& [where_part, placeholder] = def->second;
                    auto val = context_values().find(placeholder);
                    if (!where_part.empty() && !placeholder.empty() && val != context_values().end()) {
                        out += where_part;
                        m_query_params.insert_or_assign(placeholder, val->second);
                    }
                    i = next;
                    continue;
                }
            }
        }
        out += tmpl[i++];
    }
    return out;
}

cMatchResult cMatchProvider_SQL2::_find_matches(std::string_view fragment_condition)
{
    for (const auto& tmpl : m_queries) {
        std::vector<cMatch> matches;
        try {
            const std::string sql = fill_template(tmpl, fragment_condition);
            auto result = qzPG2::run_ro_queries({qzPG2::cQuery(sql, qzPG2::cArgs(qzPG2::cNamedArgs(m_query_params)))});
            if (!result.rows || result.rows->empty()) continue;
            matches.reserve(result.rows->size());
            for (const auto& row : *result.rows) {
                const qzValue::cValue& label = row[1];
                matches.push_back({.data = row[0],
                                   .label = label.is_null() ? std::string()
                                            : label.kind() == qzValue::eKind::text ? label.as_text()
                                                                                   : label.to_text(),
                                   .weight = 0});
            }
        } catch (const qzPG2::cQueryCanceledError&) {
            // Nobody waits for this look-up any more: no further template.
            throw;
        } catch (const std::exception& e) {
            // A passing database error must not disable the field for good:
            // the template stays and the next look-up runs it again.
            _log.error("[{}]: error running match provider SQL, skipping query: {}", class_name(), e.what());
            continue;
        }
        return cMatchResult(std::move(matches));
    }
    return {};
}

}  // namespace qzMatchProvider
