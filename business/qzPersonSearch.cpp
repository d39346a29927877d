#include "qzPersonSearch.hpp"

#include "qzPersonSearchRefusal.hpp"

#include "qzDateTimeParse.hpp"
#include "qzDateTimeRegex.hpp"
#include "qzDispatcherEvents.hpp"
#include "qzI18N.hpp"
#include "qzLog2.hpp"
#include "qzPG2Once.hpp"
#include "qzTools.hpp"
#include "qzUtf8.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <tuple>
#include <unordered_set>

namespace qzPersonSearch {

using qzI18N::subst;
using qzI18N::tr;
using qzPG2::cArgs;
using qzPG2::cPositionalArgs;
using qzPG2::cQueries;
using qzPG2::cQuery;
using qzValue::cValue;

namespace {

const qzLog2::cLogger _log("qz.person");

// ---- text tools ---------------------------------------------------------------

// Splits at each run of white space; white space at either end makes an
// empty word there, and the empty text is one empty word.
std::vector<std::string> split_at_whitespace(std::string_view text)
{
    std::vector<std::string> words(1);
    bool in_space = false;
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp = 0;
        std::size_t len = qzUtf8::decode_utf8(text, i, cp);
        if (len == 0) {
            cp = 0xFFFD;
            len = 1;
        }
        if (qzTools::is_white_space(cp)) {
            if (!in_space) words.emplace_back();
            in_space = true;
        } else {
            words.back().append(text.substr(i, len));
            in_space = false;
        }
        i += len;
    }
    return words;
}

// The words between white space, none for a blank text.
std::vector<std::string> words_of(std::string_view text)
{
    std::vector<std::string> out;
    for (auto& w : split_at_whitespace(text))
        if (!w.empty()) out.push_back(std::move(w));
    return out;
}

bool has_digit(std::string_view text)
{
    return text.find_first_of("0123456789") != std::string_view::npos;
}

// A letter or digit of any script: what a name, date or identifier holds.
bool has_letter_or_digit(std::string_view text)
{
    return qzDateTime::cached_regex(R"(.*[\p{L}\p{N}].*)")->matches(text);
}

std::string without(std::string_view text, std::string_view chars)
{
    std::string out;
    for (char c : text)
        if (chars.find(c) == std::string_view::npos) out += c;
    return out;
}

std::string without_whitespace(std::string_view text)
{
    std::string out;
    for (const auto& w : split_at_whitespace(text)) out += w;
    return out;
}

std::string replace_all(std::string text, std::string_view what, std::string_view by)
{
    for (std::size_t pos = 0; (pos = text.find(what, pos)) != std::string::npos; pos += by.size())
        text.replace(pos, what.size(), by);
    return text;
}

std::string upper_first(std::string_view text)
{
    return qzTools::capitalize(text, qzTools::CAPS_NAMES);
}

// User text as a literal part of a server regular expression.
std::string escaped(std::string_view text)
{
    return qzPG2::sanitize_pg_regex(text);
}

// User text as a pattern of the name conditions: escaped, then sound-alike.
std::string name_pattern(std::string_view text)
{
    return make_sound_alike(escaped(text));
}

// The pattern that stands for a separator inside an external identifier.
constexpr std::string_view k_id_separator = R"((\s|-|/)*)";

std::string id_pattern(std::string_view text, std::string_view separators)
{
    std::string out;
    for (char c : escaped(text)) {
        if (separators.find(c) != std::string_view::npos)
            out += k_id_separator;
        else
            out += c;
    }
    return out;
}

// ---- the classification of typed text -----------------------------------------

bool fits(const char* pattern, std::string_view text)
{
    return qzDateTime::cached_regex(pattern)->matches(text);
}

constexpr const char* k_digits_only = R"(\s*[0-9]+\s*)";
constexpr const char* k_digits_and_whitespace = R"([0-9\s]+)";
constexpr const char* k_hash_digits = R"(\s*#[0-9\s]+)";
constexpr const char* k_hash_anything = R"(\s*#.*)";
constexpr const char* k_date_like = R"(\s*[0-9](?:[\s./-]*[0-9]){2,}[\s.]*)";
constexpr const char* k_comma_firstname = R"(\s*,\s*[^0-9]+)";
constexpr const char* k_star_date = R"(\s*[*$].*)";
constexpr const char* k_one_name_word = R"(\s*[a-zA-ZäöüßéáúóçøÄÖÜÇØ]+\s*)";

// ---- what the server is never asked -------------------------------------------

// Why a text can match nobody, for the status bar; none when it can be
// searched. Such a text never reaches the server: bytes that are no UTF-8
// (or a NUL, which a parameter cannot carry) would only make every query
// fail, a text without a letter or digit would make its patterns match
// anything, and a very long one or one of many parts would run for long to
// find nothing.
std::optional<std::string> refusal(std::string_view text)
{
    std::size_t characters = 0, first = 0, last = 0;
    bool seen = false;
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp = 0;
        const std::size_t len = qzUtf8::decode_utf8(text, i, cp);
        if (len == 0 || cp == 0)
            return tr("Cannot search for persons: the text holds bytes that are not valid characters.");
        if (!qzTools::is_white_space(cp)) {
            if (!seen) first = characters;
            last = characters;
            seen = true;
        }
        ++characters;
        i += len;
    }
    if (seen && last - first + 1 > k_max_characters)
        return subst(tr("Cannot search for persons: the text is longer than %s characters."),
                     {std::to_string(k_max_characters)});
    // The empty text is the search for everybody.
    if (!text.empty() && !has_letter_or_digit(text))
        return tr("Cannot search for persons: the text holds no letter or digit.");
    if (text.find_first_of(",;") != std::string_view::npos) {
        std::size_t parts = 0;
        for (std::size_t start = 0;; ++parts) {
            const std::size_t sep = text.find_first_of(",;", start);
            const auto part = text.substr(start, sep == std::string_view::npos ? std::string_view::npos : sep - start);
            if (words_of(part).size() > k_max_parts)
                return subst(tr("Cannot search for persons: a part of the text has more than %s words."),
                             {std::to_string(k_max_parts)});
            if (sep == std::string_view::npos) break;
            start = sep + 1;
        }
        if (parts + 1 > k_max_parts)
            return subst(tr("Cannot search for persons: the text has more than %s parts between commas or semicolons."),
                         {std::to_string(k_max_parts)});
    }
    return std::nullopt;
}

// The day a typed text names, read by the client's reader of written dates
// (day first, then ISO, US and the other common forms; 2026/5/14 too), or
// none. The server reads dates by its own date style, month first here, so
// that "1.2.1980" would be the second of January and "22.04.1906" an error.
std::optional<std::chrono::year_month_day> typed_day(std::string_view raw)
{
    std::string text(qzTools::trim(raw));
    while (!text.empty() && text.back() == '.')
        text = std::string(qzTools::trim(std::string_view(text).substr(0, text.size() - 1)));
    if (text.empty() || !has_digit(text)) return std::nullopt;
    using namespace std::chrono;
    const year_month_day today = qzDateTime::is_initialised()
                                     ? qzDateTime::date_of(qzDateTime::local_now())
                                     : year_month_day(floor<days>(qzDateTime::utc_now()));
    // The reader puts two-digit years into the hundred years that end ten
    // years after the day it is given; for a date of birth they end today.
    const year_month_day reference = (today.year() - years(10)) / January / 1;
    const std::string with_dots = replace_all(text, ",", ".");
    for (const std::string& candidate : {text, with_dots}) {
        if (auto written = qzDateTime::parse_written_date(candidate, reference)) return written->date;
        if (auto iso = qzDateTime::parse_with_pattern(candidate, "%Y/%m/%d")) return qzDateTime::date_of(*iso);
    }
    return std::nullopt;
}

// The digits as a person's key, or none when the key column cannot hold them.
std::optional<std::int32_t> typed_key(std::string_view digits)
{
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || end != digits.data() + digits.size() || value < 1 ||
        value > std::numeric_limits<std::int32_t>::max())
        return std::nullopt;
    return static_cast<std::int32_t>(value);
}

// A name part of a text with commas: its words that hold a letter or digit
// (a lone quote or hyphen between blanks carries nothing: "Meier - Lüd");
// junk when it had words but none of them holds a letter or digit.
struct cNamePart {
    std::vector<std::string> words;
    bool junk = false;
    bool empty() const { return words.empty() && !junk; }
};

cNamePart name_part(std::string_view text)
{
    cNamePart out{words_of(text)};
    const bool had_words = !out.words.empty();
    std::erase_if(out.words, [](const std::string& w) { return !has_letter_or_digit(w); });
    out.junk = had_words && out.words.empty();
    return out;
}

// ---- query building -----------------------------------------------------------

constexpr std::string_view k_select = "SELECT p.*, %s::text AS match_type FROM dem.v_basic_person p";
constexpr std::string_view k_order = " ORDER BY p.lastnames, p.firstnames, p.dob";

// The person's side is cut on the UTC clock, where stored dates of birth
// (at 11:11:11 local time) fall on their own day. The other side is a day:
// typed, it is bound as a date; from a record, the day (on the session's
// calendar) of its timestamp. Cutting that on the UTC clock too would move
// it to the day before in every zone east of UTC.
std::string day_equals(std::string_view column, std::string_view day = "%s::date::timestamp")
{
    return "dem.date_trunc_utc('day', " + std::string(column) + ") = " + std::string(day);
}

constexpr std::string_view k_record_day = "(%s::timestamptz)::date::timestamp";

// A condition and its arguments; the label travels with it.
struct cCondition {
    std::string label;
    std::string sql;
    cPositionalArgs args;
};

cQuery make_query(const std::string& label, std::string_view sql_after_select, cPositionalArgs args)
{
    cPositionalArgs all{cValue(label)};
    for (auto& a : args) all.push_back(std::move(a));
    return cQuery(std::string(k_select) + std::string(sql_after_select), cArgs(std::move(all)));
}

// Persons having a name (active or not) that fulfils `name_condition` over
// dem.names n.
std::string having_name(std::string_view name_condition)
{
    return " WHERE p.pk_identity IN (SELECT n.id_identity FROM dem.names n WHERE " + std::string(name_condition) +
           ")";
}

// The query for the day the text names; none when it names no day (it
// would find nobody).
std::optional<cQuery> dob_query(std::string_view date_text)
{
    const auto day = typed_day(date_text);
    if (!day) return std::nullopt;
    return make_query(tr("date of birth"), " WHERE " + day_equals("p.dob") + std::string(k_order), {cValue(*day)});
}

cQuery external_id_query(const std::string& pattern)
{
    return make_query(tr("external patient ID"),
                      " WHERE p.pk_identity IN (SELECT x.id_identity FROM dem.lnk_identity2ext_id x"
                      " WHERE lower(x.external_id) ~* lower(%s))" +
                          std::string(k_order),
                      {cValue(pattern)});
}

// None when the digits are no possible key (it would find nobody).
std::optional<cQuery> pk_equals_query(const std::string& digits)
{
    const auto key = typed_key(digits);
    if (!key) return std::nullopt;
    return make_query(tr("internal patient ID"), " WHERE p.pk_identity = %s" + std::string(k_order),
                      {cValue(std::int64_t{*key})});
}

// The queries that can find somebody, in order.
cQueries present(std::initializer_list<std::optional<cQuery>> queries)
{
    cQueries out;
    for (const auto& q : queries)
        if (q) out.push_back(*q);
    return out;
}

// The full-name query: every word (as typed, not sound-alike) matches
// title, first and last names joined; no words: everybody.
cQuery full_name_query(std::string_view search_term)
{
    std::string cond = "n.id_identity = p.pk_identity";
    cPositionalArgs args;
    for (const auto& word : words_of(search_term)) {
        cond += " AND lower(coalesce(p.title, '') || n.firstnames || n.lastnames) ~* lower(%s)";
        args.emplace_back(escaped(word));
    }
    return make_query(tr("full name"), " WHERE EXISTS (SELECT 1 FROM dem.names n WHERE " + cond + ")" +
                                           std::string(k_order),
                      std::move(args));
}

// Two name words against every name of a person, both orders; with a date
// word that names no day, none (nobody would be found).
cQueries two_word_queries(const std::string& w1, const std::string& w2,
                                     const std::optional<std::string>& date_word)
{
    std::optional<std::chrono::year_month_day> day;
    if (date_word) {
        day = typed_day(*date_word);
        if (!day) return {};
    }
    const std::string p1 = name_pattern(w1), p2 = name_pattern(w2);
    const std::string cs = "n.firstnames ~ %s AND n.lastnames ~ %s";
    const std::string ci = "lower(n.firstnames) ~* lower(%s) AND lower(n.lastnames) ~* lower(%s)";
    const std::string any =
        "lower(n.firstnames || n.lastnames) ~* lower(%s) AND lower(n.firstnames || n.lastnames) ~* lower(%s)";
    struct cPlan {
        std::string label, label_with_dob, cond;
        std::string a, b;
    };
    const std::vector<cPlan> plans{
        {tr("name: first-last"), tr("names: first-last, date of birth"), cs, "^" + upper_first(p1),
         "^" + upper_first(p2)},
        {tr("name: first-last"), tr("names: first-last, date of birth"), ci, "^" + p1, "^" + p2},
        {tr("name: last-first"), tr("names: last-first, date of birth"), cs, "^" + upper_first(p2),
         "^" + upper_first(p1)},
        {tr("name: last-first"), tr("names: last-first, dob"), ci, "^" + p2, "^" + p1},
        {tr("name"), tr("name, date of birth"), any, p1, p2},
    };
    cQueries out;
    for (const auto& plan : plans) {
        std::string where = having_name(plan.cond);
        cPositionalArgs args{cValue(plan.a), cValue(plan.b)};
        if (day) {
            where += " AND " + day_equals("p.dob");
            args.emplace_back(*day);
        }
        out.push_back(make_query(date_word ? plan.label_with_dob : plan.label, where + std::string(k_order),
                                 std::move(args)));
    }
    return out;
}

// Text with commas or semicolons: conditions on the active name, narrowed by
// the parts that hold digits (date of birth, then date of death).
cQueries comma_queries(std::string_view text)
{
    std::vector<std::string> date_parts;
    std::vector<cNamePart> name_parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t sep = text.find_first_of(",;", start);
        std::string_view part = text.substr(start, sep == std::string_view::npos ? std::string_view::npos : sep - start);
        if (has_digit(part))
            date_parts.emplace_back(part);
        else
            name_parts.push_back(name_part(part));
        if (sep == std::string_view::npos) break;
        start = sep + 1;
    }
    // Two name parts are last and first names, an empty one standing for
    // any ("Weber," finds every Weber); other empty parts are separators
    // typed twice or at the end ("Schmidt, Anna,"), as if not typed. A junk
    // part (quotes, hyphens, dots) matches nothing: as a pattern it would
    // match anything, or only itself, and no name is made of it.
    if (!(name_parts.size() == 2 && name_parts[0].empty() != name_parts[1].empty()))
        std::erase_if(name_parts, [](const cNamePart& p) { return p.empty(); });
    const bool any_junk = std::any_of(name_parts.begin(), name_parts.end(), [](const cNamePart& p) { return p.junk; });
    auto joined_patterns = [](const cNamePart& part, bool upper) {
        std::string out;
        for (const auto& w : part.words) {
            if (!out.empty()) out += ' ';
            out += upper ? upper_first(name_pattern(w)) : name_pattern(w);
        }
        return out;
    };

    const std::string cs = "p.firstnames ~ %s AND p.lastnames ~ %s";
    const std::string ci = "lower(p.firstnames) ~* lower(%s) AND lower(p.lastnames) ~* lower(%s)";
    const std::string joined = "lower(p.firstnames || p.lastnames) ~* lower(%s)";
    std::vector<cCondition> conds;
    if ((name_parts.size() == 1 || name_parts.size() == 2) && any_junk) {
        return {};  // each condition would need the junk part to match
    } else if (name_parts.size() == 1 && name_parts[0].words.size() == 2) {
        const std::string w1 = name_pattern(name_parts[0].words[0]), w2 = name_pattern(name_parts[0].words[1]);
        conds.push_back({tr("names: first last"), cs, {cValue("^" + upper_first(w1)), cValue("^" + upper_first(w2))}});
        conds.push_back({tr("names: first last"), ci, {cValue("^" + w1), cValue("^" + w2)}});
        conds.push_back({tr("names: last, first"), cs, {cValue("^" + upper_first(w2)), cValue("^" + upper_first(w1))}});
        conds.push_back({tr("names: last, first"), ci, {cValue("^" + w2), cValue("^" + w1)}});
        conds.push_back({tr("name"), "(" + joined + " OR " + joined + ")", {cValue(w1), cValue(w2)}});
    } else if (name_parts.size() == 2) {
        const std::string p1 = joined_patterns(name_parts[0], false), p2 = joined_patterns(name_parts[1], false);
        const std::string u1 = joined_patterns(name_parts[0], true), u2 = joined_patterns(name_parts[1], true);
        conds.push_back({tr("name: last, first"), cs, {cValue("^" + u2), cValue("^" + u1)}});
        conds.push_back({tr("name: last, first"), ci, {cValue("^" + p2), cValue("^" + p1)}});
        conds.push_back({tr("name: last, first"), cs, {cValue("^" + u1), cValue("^" + u2)}});
        conds.push_back({tr("name: last, first"), ci, {cValue("^" + p1), cValue("^" + p2)}});
        conds.push_back({tr("name"), joined + " AND " + joined, {cValue(p1), cValue(p2)}});
    } else if (name_parts.size() == 1) {
        for (const auto& w : name_parts[0].words) conds.push_back({tr("name"), joined, {cValue(name_pattern(w))}});
    } else {
        // Each part on its own: a junk part adds nobody.
        for (const auto& part : name_parts)
            if (!part.junk) conds.push_back({tr("name"), joined, {cValue(joined_patterns(part, false))}});
        if (any_junk && conds.empty()) return {};
    }

    if (!date_parts.empty()) {
        const bool with_death = date_parts.size() >= 2;
        const std::string days = with_death ? day_equals("p.dob") + " AND " + day_equals("p.deceased")
                                            : day_equals("p.dob");
        const std::string suffix = with_death ? tr("date of birth/death") : tr("date of birth");
        const auto birth = typed_day(date_parts[0]);
        const auto death = with_death ? typed_day(date_parts[1]) : std::nullopt;
        // Narrowed by a part that names no day, a condition finds nobody.
        const bool days_named = birth && (!with_death || death);
        auto narrow = [&](cCondition& c) {
            c.sql = "(" + c.sql + ") AND " + days;
            c.args.emplace_back(*birth);
            if (with_death) c.args.emplace_back(*death);
        };
        if (conds.empty()) {
            if (days_named) {
                conds.push_back({suffix, "true", {}});
                narrow(conds.back());
            }
        } else if (days_named) {
            for (std::size_t i = 0; i < conds.size() && i < 2; ++i) {
                conds[i].label += ", " + suffix;
                narrow(conds[i]);
            }
        } else {
            conds.erase(conds.begin(), conds.begin() + std::ptrdiff_t(std::min<std::size_t>(conds.size(), 2)));
        }
    }

    cQueries out;
    for (auto& c : conds)
        out.push_back(make_query(c.label, " WHERE " + c.sql + std::string(k_order), std::move(c.args)));
    return out;
}

// The rules tried on the sound-alike text when no simple rule fits.
std::optional<cQueries> general_queries(std::string_view text)
{
    const std::string sound_alike = name_pattern(text);
    _log.debug("[{}] -> [{}]", text, sound_alike);

    if (fits(k_one_name_word, text)) {
        const std::string n = name_pattern(qzTools::trim(text));
        const cValue last = tr("last name"), first = tr("first name"), any = tr("any name part");
        // A name whose last or first names begin with the text holds it in
        // its parts joined, so one look at the names (through the index of
        // the joined parts) finds all three kinds; each person once, with
        // the best label of any of his names, before the persons are read.
        return cQueries{cQuery(
            "SELECT p.*, CASE s.rank WHEN 1 THEN %s::text WHEN 2 THEN %s::text ELSE %s::text END AS match_type"
            " FROM (SELECT DISTINCT ON (n.id_identity) n.id_identity,"
            " CASE WHEN lower(n.lastnames) ~* lower(%s) THEN 1 WHEN lower(n.firstnames) ~* lower(%s) THEN 2"
            " ELSE 3 END AS rank"
            " FROM dem.names n WHERE lower(n.firstnames || n.lastnames || coalesce(n.preferred, '')) ~* lower(%s)"
            " ORDER BY n.id_identity, rank) s"
            " JOIN dem.v_basic_person p ON p.pk_identity = s.id_identity"
            " ORDER BY p.lastnames, p.firstnames, p.dob",
            cArgs(cPositionalArgs{last, first, any, cValue("^" + n), cValue("^" + n), cValue(n)}))};
    }

    if (text.find_first_of(",;") != std::string_view::npos) return comma_queries(text);

    std::vector<std::string> name_words;
    std::optional<std::string> date_word;
    int date_words = 0;
    const auto words = split_at_whitespace(text);
    for (const auto& w : words) {
        if (has_digit(w)) {
            date_word = w;
            ++date_words;
        } else {
            name_words.push_back(w);
        }
    }
    if (words.size() == 2) {
        if (date_words > 0) {
            _log.error("don't know how to generate queries for [{}]", text);
            return std::nullopt;
        }
        return two_word_queries(name_words[0], name_words[1], std::nullopt);
    }
    if (words.size() == 3 && date_words == 1) {
        return two_word_queries(name_words[0], name_words[1], date_word);
    }
    return cQueries{full_name_query(text)};
}

// Puts the connection into the search's settings for the time of a search
// and back into the ones it had; in between every query is a transaction
// of its own.
class cSearchSettings {
public:
    cSearchSettings(qzPG2::cConnection& conn, std::chrono::milliseconds timeout) : m_conn(conn)
    {
        if (m_conn.in_transaction()) m_conn.rollback();
        auto r = m_conn.execute(search_settings_query(timeout), {.open_transaction = false}).rows();
        m_old = {.statement_timeout = r.at(0)[0].as_text(), .workers = r.at(0)[1].as_text(),
                 .page_cost = r.at(0)[2].as_text()};
    }
    ~cSearchSettings()
    {
        try {
            if (m_conn.closed()) return;
            if (m_conn.in_transaction()) m_conn.rollback();
            m_conn.execute(restore_settings_query(m_old), {.open_transaction = false});
        } catch (const std::exception& e) {
            // A cancelled search sends nothing more: its settings would stay
            // with the connection's next reads, which must not run under them.
            _log.info("cannot restore the connection's settings after a search, closing it: {}", e.what());
            m_conn.discard();
        }
    }
    cSearchSettings(const cSearchSettings&) = delete;
    cSearchSettings& operator=(const cSearchSettings&) = delete;

private:
    qzPG2::cConnection& m_conn;
    cSessionSettings m_old;
};

}  // namespace

// ---- session settings ----------------------------------------------------------

qzPG2::cQuery search_settings_query(std::chrono::milliseconds statement_timeout)
{
    // The old values are read before the new ones are set: the CTE's row
    // exists before the outer row's expressions are computed. The person
    // tables are read from memory: an index look-up costs little more than
    // the next page of a scan, and at the default cost the planner would
    // read every person to join the few hundred that a name finds.
    return cQuery("WITH old AS MATERIALIZED (SELECT pg_catalog.current_setting('statement_timeout') AS timeout,"
                  " pg_catalog.current_setting('max_parallel_workers_per_gather') AS workers,"
                  " pg_catalog.current_setting('random_page_cost') AS page_cost)"
                  " SELECT old.timeout, old.workers, old.page_cost,"
                  " pg_catalog.set_config('statement_timeout', %s, false),"
                  " pg_catalog.set_config('max_parallel_workers_per_gather', '0', false),"
                  " pg_catalog.set_config('random_page_cost', '1.1', false) FROM old",
                  cArgs{cValue(std::to_string(statement_timeout.count()))});
}

qzPG2::cQuery restore_settings_query(const cSessionSettings& old)
{
    return cQuery("SELECT pg_catalog.set_config('statement_timeout', %s, false),"
                  " pg_catalog.set_config('max_parallel_workers_per_gather', %s, false),"
                  " pg_catalog.set_config('random_page_cost', %s, false)",
                  cArgs{cValue(old.statement_timeout), cValue(old.workers), cValue(old.page_cost)});
}

// ---- sound-alike ---------------------------------------------------------------

std::string make_sound_alike(std::string_view text)
{
    // In order of precedence; the first that fits at a position replaces
    // it, so no replacement touches what another inserted.
    static const std::vector<std::pair<std::string_view, std::string_view>> k_rules{
        {"Ä", "(Ä|AE|Ae|A|E)"},
        {"Ö", "(Ö|OE|Oe|O)"},
        {"Ü", "(Ü|UE|Ue|U)"},
        {"ä", "(ä|ae|e|a)"},
        {"ö", "(ö|oe|o)"},
        {"ü", "(ü|ue|u|y)"},
        {"ß", "(ß|sz|ss|s)"},
        {"é", "(é|e|è|ä|ae)"},
        {"è", "(é|e|è|ä|ae)"},
        {"v", "(v|f|ph)"},
        {"f", "(v|f|ph)"},
        {"ph", "(v|f|ph)"},
        {"Th", "(Th|T)"},
        {"T", "(Th|T)"},
        {"th", "(th|t)"},
        {"t", "(th|t)"},
        {"\"", R"(("|'|`|-|\s)*)"},
        {"'", R"(("|'|`|-|\s)*)"},
        {"`", R"(("|'|`|-|\s)*)"},
        {"-", R"((-|\s)*)"},
    };
    std::string out;
    out.reserve(text.size() * 2);
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] == '\\' && i + 1 < text.size()) {
            out.append(text.substr(i, 2));
            i += 2;
            continue;
        }
        bool replaced = false;
        for (const auto& [from, to] : k_rules) {
            if (text.substr(i, from.size()) == from) {
                out += to;
                i += from.size();
                replaced = true;
                break;
            }
        }
        if (!replaced) out += text[i++];
    }
    return out;
}

// ---- the searcher ----------------------------------------------------------------

namespace {

// The rules of the search text; none when no query can be made, no query
// when the text can find nobody.
std::optional<cQueries> queries_from_text(std::string_view text)
{
    if (fits(k_digits_only, text)) {
        const std::string digits(qzTools::trim(text));
        return present({pk_equals_query(digits), dob_query(digits), external_id_query(escaped(digits))});
    }
    if (fits(k_digits_and_whitespace, text)) {
        const std::string digits = without_whitespace(text);
        return present({dob_query(text),
                        make_query(tr("internal patient ID"),
                                   " WHERE %s::text <> '' AND starts_with(p.pk_identity::text, %s::text)",
                                   {cValue(digits), cValue(digits)})});
    }
    if (fits(k_hash_digits, text)) {
        return present({pk_equals_query(without_whitespace(without(text, "#"))),
                        external_id_query(id_pattern(qzTools::trim(without(text, "#")), " \t"))});
    }
    if (fits(k_hash_anything, text)) return cQueries{external_id_query(id_pattern(qzTools::trim(without(text, "#")), " \t-/"))};
    if (fits(k_date_like, text)) {
        std::string date(qzTools::trim(text));
        for (std::string before; before != date;) {
            before = date;
            date = replace_all(replace_all(date, "\t\t", " "), "  ", " ");
        }
        return present({dob_query(date)});
    }
    if (fits(k_comma_firstname, text)) {
        const std::string t = name_pattern(qzTools::trim(text.substr(text.find(',') + 1)));
        _log.debug("[{}] -> [{}]", text, t);
        return cQueries{make_query(tr("first name"),
                                   having_name("n.firstnames ~ %s OR n.firstnames ~ %s") + std::string(k_order),
                                   {cValue("^" + upper_first(t)), cValue("^" + t)})};
    }
    if (fits(k_star_date, text)) return present({dob_query(without(text, "*$"))});
    return general_queries(text);
}

// What the arguments of a search become: the queries to run; or, without
// queries, that nobody is found (with the reason for the status bar when
// the text itself is the reason), or that no query could be made at all.
struct cPlan {
    cQueries queries;
    bool nobody = false;
    std::optional<std::string> notice{};
};

cPlan plan_for(const cSearchArgs& args)
{
    if (args.locale) _log.warning("temporary change of locale on patient search not implemented");
    cPlan plan;
    if (args.person_record) {
        plan.queries = cPatientSearcher_SQL::generate_queries_from_record(*args.person_record);
    } else {
        if (!args.search_term) throw std::invalid_argument("person search needs a search term or a person record");
        if ((plan.notice = refusal(*args.search_term))) {
            // The text is kept out of the log: it may be anything at all.
            _log.info("search text not searched: {}", *plan.notice);
            plan.nobody = true;
            return plan;
        }
        auto queries = queries_from_text(*args.search_term);
        plan.nobody = queries && queries->empty();
        if (queries) plan.queries = std::move(*queries);
    }
    if (plan.queries.empty() && !plan.nobody) {
        _log.error("query tree empty");
        _log.error("search term [{}], person record: {}", args.search_term.value_or("<none>"),
                   args.person_record ? "given" : "none");
    }
    return plan;
}

// On the status bar, without the bell: the caller goes on to say that nobody
// was found, and a search may also run while the user types.
// Lowers the statement timeout for the rest of the runner's transaction.
cQuery local_timeout_query(std::chrono::milliseconds timeout)
{
    return cQuery("SELECT pg_catalog.set_config('statement_timeout', %s, true)",
                  cArgs{cValue(std::to_string(timeout.count()))});
}

}  // namespace

std::optional<std::string> search_refusal(std::string_view text) { return refusal(text); }

qzPG2::cQueries cPatientSearcher_SQL::generate_queries_from_text(std::string_view text)
{
    if (refusal(text)) return {};
    return queries_from_text(text).value_or(cQueries{});
}

qzPG2::cQueries cPatientSearcher_SQL::generate_queries_from_record(const cPersonRecord& record)
{
    std::string where = "n.firstnames = %s AND n.lastnames = %s";
    cPositionalArgs args{cValue(record.firstnames), cValue(record.lastnames)};
    std::string narrow;
    if (record.dob) {
        narrow += " AND " + day_equals("p.dob", k_record_day);
        args.emplace_back(*record.dob);
    }
    if (record.gender) {
        narrow += " AND p.gender = %s";
        args.emplace_back(*record.gender);
    }
    return {make_query(tr("name, gender, date of birth"), having_name(where) + narrow + std::string(k_order),
                       std::move(args))};
}

std::vector<qzPG2::cRow> cPatientSearcher_SQL::found_rows(const qzPG2::cQueries& queries) const
{
    if (queries.empty()) return {};
    auto conn = qzPG2::get_connection();
    cSearchSettings settings(*conn, m_options.statement_timeout);
    return found_rows(queries, conn);
}

std::vector<qzPG2::cRow> cPatientSearcher_SQL::found_rows(const qzPG2::cQueries& queries,
                                                          const qzPG2::cConnectionPtr& conn) const
{
    using std::chrono::milliseconds;
    using clock = std::chrono::steady_clock;
    std::vector<qzPG2::cRow> out;
    const auto deadline = clock::now() + m_options.search_timeout;
    std::unordered_set<std::int64_t> seen;
    bool cut = false;
    for (const auto& q : queries) {
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - clock::now());
        if (left < milliseconds(1)) {
            cut = true;
            break;
        }
        // The last queries before the deadline get only the time left.
        cQueries batch;
        if (left < m_options.statement_timeout) batch.push_back(local_timeout_query(left));
        batch.push_back(q);
        qzPG2::cQueryResult result;
        try {
            result = qzPG2::run_ro_queries(batch, {.link_obj = conn});
        } catch (const qzPG2::cConnectionLostError&) {
            throw;  // the rest cannot run either: no result is no answer
        } catch (const qzPG2::cDatabaseError& e) {
            _log.error("error running query");
            _log.error("[{}]: {}", q.cmd, e.what());
            if (clock::now() >= deadline) {
                cut = true;
                break;
            }
            continue;
        }
        for (const auto& row : *result.rows)
            if (seen.insert(row["pk_identity"].as_int()).second) out.push_back(row);
    }
    if (cut) {
        _log.warning("person search stopped after {} ms, {} persons found so far", m_options.search_timeout.count(),
                     out.size());
        qzDispatcher::send_statustext(
            tr("The person search took too long and was stopped: persons may be missing from the list."));
    }
    return out;
}

cIdentities cPatientSearcher_SQL::run_queries(const qzPG2::cQueries& queries) const
{
    cIdentities out;
    for (auto& row : found_rows(queries))
        out.emplace_back(qzBusinessDBObject::cRowBundle{.data = row, .idx = row.index(), .pk_field = "pk_identity"});
    return out;
}

std::optional<cIdentities> cPatientSearcher_SQL::get_identities(const cSearchArgs& args) const
{
    auto plan = plan_for(args);
    if (plan.notice) qzDispatcher::send_statustext(*plan.notice);
    if (plan.nobody) return cIdentities{};
    if (plan.queries.empty()) return std::nullopt;
    return run_queries(plan.queries);
}

std::optional<cPatients> cPatientSearcher_SQL::get_patients(const cSearchArgs& args) const
{
    auto plan = plan_for(args);
    if (plan.notice) qzDispatcher::send_statustext(*plan.notice);
    if (plan.nobody) return cPatients{};
    if (plan.queries.empty()) return std::nullopt;
    cPatients out;
    // Built from the rows found: the same row again by key would cost a
    // query per person.
    for (auto& row : found_rows(plan.queries))
        out.push_back(std::make_shared<qzPerson::cPatient>(
            qzBusinessDBObject::cRowBundle{.data = row, .idx = row.index(), .pk_field = "pk_identity"}));
    return out;
}

cIdentities cPatientSearcher_SQL::get_identities_from_record(const cPersonRecord& record) const
{
    return run_queries(generate_queries_from_record(record));
}

namespace {

// The query finding the same persons in the same order, but returning only
// their keys and labels: the columns that nothing reads are then not
// computed, nor the tables joined for them alone.
cQuery key_query(const cQuery& query)
{
    constexpr std::string_view k_all = "SELECT p.*, ";
    if (query.cmd.starts_with(k_all)) {
        cQuery keys = query;
        keys.cmd = "SELECT p.pk_identity, " + query.cmd.substr(k_all.size());
        return keys;
    }
    cQuery keys = query;
    keys.cmd = "SELECT f.pk_identity, f.match_type FROM (" + query.cmd + ") f";
    return keys;
}

// How many active names, per person of the list, a walk in the list's
// order reads at most: enough for a fragment that one in twenty names holds.
constexpr std::size_t k_walk_factor = 20;

// A fragment of one or two characters has no trigram to look up and
// usually matches a good part of the practice: it walks first.
bool walks_first(std::string_view word)
{
    // Characters, not bytes: the text is valid UTF-8 (refusal() saw to it).
    const auto characters = std::count_if(word.begin(), word.end(),
                                          [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; });
    return characters < 3;
}

// The first `limit` + 1 persons of the one-word search for the name
// fragment `word` in the list's order (their keys and labels), by a way
// that does not read every person the fragment finds. `walk`: the active
// names are read in the list's order (its index), at most k_walk_factor
// per person of the list, and the persons among them that have a matching
// name are the answer when there are limit + 1 of them (otherwise the
// caller asks again without walking). Without: the matching names (through
// the trigram index) are ordered by the persons' active names alone, and
// only the first of them (with those of the same name) are read with their
// dates of birth. Each label is the best of the person's names, as in the
// search itself. Its rows come in the list's order.
cQuery one_word_pick_keys(std::string_view word, std::size_t limit, bool walk)
{
    const std::string n = name_pattern(word);
    const cValue last = tr("last name"), first = tr("first name"), any = tr("any name part");
    const cValue prefix("^" + n), pattern(n), cut(static_cast<std::int64_t>(limit) + 1);
    const std::string matches = "lower(x.firstnames || x.lastnames || coalesce(x.preferred, '')) ~* lower(%s)";
    // The label of person t.pk: six arguments (label_args).
    const std::string label =
        "CASE (SELECT min(CASE WHEN lower(x.lastnames) ~* lower(%s) THEN 1 WHEN lower(x.firstnames) ~* lower(%s)"
        " THEN 2 ELSE 3 END) FROM dem.names x WHERE x.id_identity = t.pk AND " +
        matches + ") WHEN 1 THEN %s::text WHEN 2 THEN %s::text ELSE %s::text END";
    auto label_args = [&](cPositionalArgs& args) {
        for (const auto& v : {prefix, prefix, pattern, last, first, any}) args.push_back(v);
    };
    cPositionalArgs args;
    std::string sql;
    if (walk) {
        label_args(args);
        sql = "SELECT t.pk AS pk_identity, " + label +
              " AS match_type FROM (SELECT a.id_identity AS pk, a.lastnames, a.firstnames, i.dob FROM"
              " (SELECT w.id_identity, w.lastnames, w.firstnames FROM dem.names w WHERE w.active"
              " ORDER BY w.lastnames, w.firstnames FETCH FIRST %s ROWS WITH TIES) a"
              " JOIN dem.identity i ON i.pk = a.id_identity WHERE EXISTS (SELECT 1 FROM dem.names x"
              " WHERE x.id_identity = a.id_identity AND " + matches + ")"
              " ORDER BY a.lastnames, a.firstnames, i.dob LIMIT %s) t"
              " ORDER BY t.lastnames, t.firstnames, t.dob";
        const cValue walked(static_cast<std::int64_t>(k_walk_factor * (limit + 1)));
        for (const auto& v : {walked, pattern, cut}) args.push_back(v);
        return cQuery(std::move(sql), cArgs(std::move(args)));
    }
    sql = "WITH m AS MATERIALIZED (SELECT x.id_identity, x.active, x.lastnames, x.firstnames FROM dem.names x WHERE " +
          matches +
          "),"
          // Each person found under its active name (none: NULL). A person
          // has one active name, so only those found by former names alone
          // need making unique, not every person found.
          " c AS (SELECT m.id_identity AS pk, m.lastnames, m.firstnames FROM m WHERE m.active"
          " UNION ALL SELECT DISTINCT m.id_identity, a.lastnames, a.firstnames FROM m"
          " LEFT JOIN dem.names a ON a.id_identity = m.id_identity AND a.active WHERE NOT m.active"
          " AND NOT EXISTS (SELECT 1 FROM m o WHERE o.id_identity = m.id_identity AND o.active)),"
          " top AS (SELECT c.* FROM c ORDER BY c.lastnames, c.firstnames FETCH FIRST %s ROWS WITH TIES)"
          " SELECT t.pk AS pk_identity, " +
          label +
          " AS match_type FROM top t JOIN dem.identity i ON i.pk = t.pk"
          " ORDER BY t.lastnames, t.firstnames, i.dob";
    args.push_back(pattern);
    args.push_back(cut);
    label_args(args);
    return cQuery(std::move(sql), cArgs(std::move(args)));
}

// The persons of the keys, in their order, with their labels and what a
// pick list shows of each: whether a patient (as cIdentity::is_patient()),
// the most recent encounter's start and type (as get_last_encounter()).
cQuery pick_list_rows_query(const qzPG2::cRows& keys)
{
    qzValue::cArray pks, labels;
    for (const auto& k : keys) {
        pks.items.push_back(k["pk_identity"]);
        labels.items.push_back(k["match_type"]);
    }
    return cQuery("SELECT p.*, k.match_type,"
                  " EXISTS (SELECT 1 FROM clin.v_emr_journal j WHERE j.pk_patient = p.pk_identity"
                  " AND j.soap_cat IS NOT NULL) AS is_patient,"
                  " v.started AS last_encounter_started, v.l10n_type AS last_encounter_l10n_type"
                  " FROM unnest(%(keys)s::integer[], %(labels)s::text[]) WITH ORDINALITY AS k(pk, match_type, ord)"
                  " JOIN dem.v_basic_person p ON p.pk_identity = k.pk"
                  " LEFT JOIN clin.v_most_recent_encounters v ON v.pk_patient = p.pk_identity"
                  " ORDER BY k.ord",
                  cArgs{{"keys", cValue(std::move(pks))}, {"labels", cValue(std::move(labels))}});
}

// The keys and labels of a pick list of at most `limit` persons, in its
// order: the search's queries (their keys and labels) in their order, each
// cut after limit + 1 rows, each person once with the label of the first
// query that found it, cut after limit + 1 persons. The first limit + 1
// persons of all queries are among the first limit + 1 rows of each: a
// query's rows past them would follow limit + 1 persons found already. So
// the server reads no more of any query than the list shows, however many
// persons match; the one row more only says that there are more.
cQuery pick_list_keys_query(const cQueries& key_queries, std::size_t limit)
{
    const cValue cut(static_cast<std::int64_t>(limit) + 1);
    std::string sql = "WITH ";
    std::string found;
    cPositionalArgs args;
    for (std::size_t i = 0; i < key_queries.size(); ++i) {
        const cQuery& keys = key_queries[i];
        const std::string q = "q" + std::to_string(i);
        sql += q + " AS MATERIALIZED (SELECT k.pk_identity, k.match_type, row_number() OVER () AS rn FROM (" + keys.cmd +
               " LIMIT %s) k), ";
        if (keys.args)
            for (const auto& v : *keys.args->positional()) args.push_back(v);
        args.push_back(cut);
        if (!found.empty()) found += " UNION ALL ";
        found += "SELECT " + std::to_string(i) + " AS qn, " + q + ".* FROM " + q;
    }
    sql += "found AS (SELECT DISTINCT ON (f.pk_identity) f.* FROM (" + found +
           ") f ORDER BY f.pk_identity, f.qn, f.rn)"
           " SELECT f.pk_identity, f.match_type FROM found f ORDER BY f.qn, f.rn LIMIT %s";
    args.push_back(cut);
    return cQuery(std::move(sql), cArgs(std::move(args)));
}

}  // namespace

namespace {

// The columns a search adds to the person's: match_type always, the rest
// in a pick list (pick_list_rows_query). Only read, from the person's row.
struct cSearchColumns {
    static constexpr qzRecord::cSource source{.class_name = "cSearchColumns", .view = {}};
    static constexpr auto fields = std::tuple{
        qzRecord::read_only<"match_type", std::optional<std::string>>(),
        qzRecord::read_only<"is_patient", bool>(),
        qzRecord::read_only<"last_encounter_started", std::optional<qzDateTime::cDateTime>>(),
        qzRecord::read_only<"last_encounter_l10n_type", std::optional<std::string>>()};
};

template <qzRecord::cName N>
bool has_column(const qzPerson::cIdentity& person)
{
    return person.idx().contains(qzRecord::field_t<cSearchColumns, N>::name);
}

}  // namespace

std::optional<cPickListFacts> pick_list_facts(const qzPerson::cIdentity& person)
{
    if (!has_column<"is_patient">(person) || !has_column<"last_encounter_started">(person)) return std::nullopt;
    const auto& row = person.payload();
    return cPickListFacts{
        .is_patient = qzRecord::read<cSearchColumns, "is_patient">(row),
        .last_encounter_started = qzRecord::read<cSearchColumns, "last_encounter_started">(row),
        .last_encounter_l10n_type = qzRecord::read<cSearchColumns, "last_encounter_l10n_type">(row)};
}

std::optional<std::string> match_type(const qzPerson::cIdentity& person)
{
    if (!has_column<"match_type">(person)) return std::nullopt;
    return qzRecord::read<cSearchColumns, "match_type">(person.payload()).value_or("");
}

std::optional<cFirstMatches> cPatientSearcher_SQL::get_pick_list(const cSearchArgs& args, std::size_t limit) const
{
    auto plan = plan_for(args);
    if (plan.notice) qzDispatcher::send_statustext(*plan.notice);
    if (plan.nobody) return cFirstMatches{};
    if (plan.queries.empty()) return std::nullopt;
    auto conn = qzPG2::get_connection();
    cSearchSettings settings(*conn, m_options.statement_timeout);
    // Two statements kept by the connection: the keys of all the search's
    // queries in one ("Schmidt, Anna" is one round trip), then the rows of
    // the persons shown, whose plan (over the views of the person and the
    // record) the server keeps too, as it does not depend on the values.
    cQueries keys;
    const bool one_word = !args.person_record && fits(k_one_name_word, *args.search_term);
    const std::string_view word = one_word ? qzTools::trim(*args.search_term) : std::string_view();
    if (one_word) {
        keys.push_back(one_word_pick_keys(word, limit, walks_first(word)));
    } else {
        for (const auto& q : plan.queries) keys.push_back(key_query(q));
    }
    auto found = conn->execute(qzPG2::prepared_once(pick_list_keys_query(keys, limit))).rows();
    // Planned for its own text, not kept: a fragment without a trigram is
    // read by a scan, which a plan kept for any text would not know.
    if (one_word && walks_first(word) && found.size() <= limit)
        found = *qzPG2::run_ro_queries({pick_list_keys_query({one_word_pick_keys(word, limit, false)}, limit)},
                                       {.link_obj = conn})
                     .rows;
    cFirstMatches out{.matches = found.size(), .persons = {}};
    if (found.size() > limit) found.resize(limit);
    if (found.empty()) return out;
    for (const auto& row : conn->execute(qzPG2::prepared_once(pick_list_rows_query(found))).rows())
        out.persons.emplace_back(
            qzBusinessDBObject::cRowBundle{.data = row, .idx = row.index(), .pk_field = "pk_identity"});
    return out;
}

}  // namespace qzPersonSearch
