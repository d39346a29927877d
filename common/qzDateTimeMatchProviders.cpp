/*
 * Turns typed text into candidate values for the date and timestamp fields and converts between
 * those values and the typed dates behind them. Both providers pass the trimmed fragment to a
 * parser and repack its candidates as match records, whichever kind of matching is asked for.
 * Dates are moved to one fixed time of day on the way, while fuzzy timestamps are packed into a
 * three-item array that is checked again when it is read back. The remaining functions decide when
 * text counts as one value and what a field may accept.
 */
#include "qzDateTimeMatchProviders.hpp"

#include "qzDateTimeDateMatches.hpp"
#include "qzDateTimeFuzzyMatches.hpp"
#include "qzTools.hpp"

#include <algorithm>
#include <chrono>
#include <vector>

namespace qzDateTimeMatchProviders {

namespace {

using namespace std::chrono;
using qzDateTime::cDateTime;
using qzDateTime::cFuzzyTimestamp;
using qzMatchProvider::cMatch;
using qzMatchProvider::cMatchResult;

// has_date_input_time() tests for equality, so every digit down to the microsecond belongs to the
// mark.
constexpr qzDateTime::cMicroseconds date_input_time = hours{11} + minutes{11} + seconds{11} + microseconds{111111};

// Thresholds phrase 1, word 998, substring 999: every fragment is a phrase.
void configure(qzMatchProvider::cMatchProvider& mp)
{
    mp.setThresholds(1, 998, 999);
    mp.set_word_separators(std::nullopt);
}

cMatchResult date_matches(std::string_view fragment)
{
    std::vector<cMatch> out;
    for (auto& c : qzDateTime::str2pydt_matches(qzTools::trim(fragment))) {
        // A candidate without data stays in the list with a null value. Such candidates are not
        // compared with each other, and each still counts when interpret_text() looks for a single
        // one.
        qzValue::cValue data;
        if (c.data) data = at_date_input_time(*c.data);
        // Several rules read a full date ("2026-12-20" is both a written date
        // and a fixed pattern); moved to the fixed time they are one day, and
        // two copies of it would leave the text unread as ambiguous.
        if (!data.is_null() && std::any_of(out.begin(), out.end(), [&](const cMatch& m) { return m.data == data; }))
            continue;
        out.push_back({.data = std::move(data), .label = std::move(c.label), .weight = 0});
    }
    return cMatchResult(std::move(out));
}

cMatchResult fuzzy_matches(std::string_view fragment)
{
    // Candidates are passed on one for one in the parser's order, without the comparison that
    // date_matches() makes.
    std::vector<cMatch> out;
    for (auto& c : qzDateTime::str2fuzzy_timestamp_matches(qzTools::trim(fragment))) {
        qzValue::cValue data;
        if (c.data) data = fuzzy_to_value(*c.data);
        out.push_back({.data = std::move(data), .label = std::move(c.label), .weight = 0});
    }
    return cMatchResult(std::move(out));
}

}  // namespace

// ---- the fixed time of day ---------------------------------------------------

cDateTime at_date_input_time(const cDateTime& dt)
{
    // The offset is kept along with the day; reading the value in another offset first could move
    // it across midnight to a neighbouring date.
    return cDateTime::from_local(qzDateTime::make_local(dt.date(), date_input_time), dt.utc_offset);
}

bool has_date_input_time(const cDateTime& dt) { return qzDateTime::time_of_day(dt.local()) == date_input_time; }

// ---- fuzzy timestamps as values ---------------------------------------------

qzValue::cValue fuzzy_to_value(const cFuzzyTimestamp& ts)
{
    // value_to_fuzzy() reads these items by position and type, so both functions must change
    // together.
    return qzValue::cArray{{qzValue::cValue(qzValue::cNaiveDateTime{ts.timestamp}), qzValue::cValue(ts.accuracy),
                            qzValue::cValue(ts.modifier)}};
}

std::optional<cFuzzyTimestamp> value_to_fuzzy(const qzValue::cValue& value)
{
    const auto* a = value.get_if<qzValue::cArray>();
    // The item count is tested before any item is touched, then each type, then the accuracy
    // range; a value that fails gives none instead of an exception. The range check also makes the
    // narrowing to int below lossless.
    if (a == nullptr || a->items.size() != 3) return std::nullopt;
    const auto* wall = a->items[0].get_if<qzValue::cNaiveDateTime>();
    const auto* acc = a->items[1].get_if<std::int64_t>();
    const auto* mod = a->items[2].get_if<std::string>();
    if (wall == nullptr || acc == nullptr || mod == nullptr) return std::nullopt;
    if (*acc < qzDateTime::acc_years || *acc > qzDateTime::acc_subseconds) return std::nullopt;
    return cFuzzyTimestamp(wall->local, static_cast<int>(*acc), *mod);
}

// ---- the providers ---------------------------------------------------------

cDateMatchProvider::cDateMatchProvider() { configure(*this); }
// Without typed text there is nothing to parse, so no candidates are listed.
cMatchResult cDateMatchProvider::getAllMatches() { return {}; }
cMatchResult cDateMatchProvider::getMatchesByPhrase(std::string_view f) { return date_matches(f); }
cMatchResult cDateMatchProvider::getMatchesByWord(std::string_view f) { return date_matches(f); }
cMatchResult cDateMatchProvider::getMatchesBySubstr(std::string_view f) { return date_matches(f); }

cMatchProvider_FuzzyTimestamp::cMatchProvider_FuzzyTimestamp() { configure(*this); }
cMatchResult cMatchProvider_FuzzyTimestamp::getAllMatches() { return {}; }
cMatchResult cMatchProvider_FuzzyTimestamp::getMatchesByPhrase(std::string_view f) { return fuzzy_matches(f); }
cMatchResult cMatchProvider_FuzzyTimestamp::getMatchesByWord(std::string_view f) { return fuzzy_matches(f); }
cMatchResult cMatchProvider_FuzzyTimestamp::getMatchesBySubstr(std::string_view f) { return fuzzy_matches(f); }

// ---- the fields' rules -------------------------------------------------------

qzValue::cValue interpret_text(qzMatchProvider::cMatchProvider& provider, std::string_view text)
{
    // Calls the phrase matching directly, so the provider's length thresholds play no part here.
    const cMatchResult r = provider.getMatchesByPhrase(qzTools::trim(text));
    // A single candidate may itself carry no data, so null does not prove that nothing matched.
    if (r.size() != 1) return {};
    return r[0].data;
}

eDateValidity date_validity(bool bound, std::string_view text, bool allow_empty)
{
    // A bound value settles the matter, whatever the text says. Otherwise blank text depends on
    // `allow_empty`, "*" is refused, and other text is left for the caller to read.
    if (bound) return eDateValidity::valid;
    const std::string_view t = qzTools::trim(text);
    if (t.empty()) return allow_empty ? eDateValidity::valid : eDateValidity::invalid;
    if (t == "*") return eDateValidity::invalid;
    return eDateValidity::interpret;
}

std::string format_date_for_field(const cDateTime& dt)
{
    return qzDateTime::pydt_strftime(dt, {.format = "%Y-%m-%d", .accuracy = qzDateTime::acc_days});
}

std::optional<cDateTime> date_of_value(const qzValue::cValue& value)
{
    if (const auto* dt = value.get_if<cDateTime>()) return *dt;
    // The accuracy and the modifier are lost here; only the calendar day survives.
    if (auto fts = value_to_fuzzy(value)) return at_date_input_time(fts->get_pydt());
    return std::nullopt;
}

std::optional<cFuzzyTimestamp> fuzzy_of_value(const qzValue::cValue& value)
{
    if (auto fts = value_to_fuzzy(value)) return fts;
    if (const auto* dt = value.get_if<cDateTime>()) return cFuzzyTimestamp(*dt);
    return std::nullopt;
}

}  // namespace qzDateTimeMatchProviders
