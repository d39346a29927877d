#pragma once
// What the date and timestamp fields offer while the user types: match
// providers that turn the typed text into candidate values with the date and
// timestamp parsers (instead of looking up stored entries), and the rules
// the fields follow that need no window (the fixed time of day of a date,
// reading the text as exactly one value, the validity check of a date field).
//
// A calendar date entered by the user carries the time of day
// 11:11:11.111111: that marks it as a date without a meaningful time.
//
// Fuzzy timestamps travel in match records and in the fields' bound data as
// one qzValue::cValue (an array of the wall-clock reading, the accuracy and
// the modifier); fuzzy_to_value() and value_to_fuzzy() convert. It is the
// field's own form: callers read it back with value_to_fuzzy() (or the
// field's typed getter), never send it to the database as it is.

#include "qzDateTime.hpp"
#include "qzMatchProvider.hpp"
#include "qzValue.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace qzDateTimeMatchProviders {

// ---- the fixed time of day of a date ---------------------------------------

// The same calendar day on the value's own wall clock, at 11:11:11.111111,
// in the value's own offset.
qzDateTime::cDateTime at_date_input_time(const qzDateTime::cDateTime& dt);
bool has_date_input_time(const qzDateTime::cDateTime& dt);

// ---- fuzzy timestamps as values ---------------------------------------------

qzValue::cValue fuzzy_to_value(const qzDateTime::cFuzzyTimestamp& ts);
// None for a value that is not the array fuzzy_to_value() makes.
std::optional<qzDateTime::cFuzzyTimestamp> value_to_fuzzy(const qzValue::cValue& value);

// ---- the providers ---------------------------------------------------------

// Candidate dates of the typed text (each at the fixed time of day); "*"
// offers nothing. Every fragment of at least one character is read as a
// phrase; no word separators.
class cDateMatchProvider : public qzMatchProvider::cMatchProvider {
public:
    cDateMatchProvider();
    qzMatchProvider::cMatchResult getAllMatches() override;
    qzMatchProvider::cMatchResult getMatchesByPhrase(std::string_view fragment) override;
    qzMatchProvider::cMatchResult getMatchesByWord(std::string_view fragment) override;
    qzMatchProvider::cMatchResult getMatchesBySubstr(std::string_view fragment) override;
};

// Candidate fuzzy timestamps of the typed text (as fuzzy_to_value()); "*"
// offers nothing.
class cMatchProvider_FuzzyTimestamp : public qzMatchProvider::cMatchProvider {
public:
    cMatchProvider_FuzzyTimestamp();
    qzMatchProvider::cMatchResult getAllMatches() override;
    qzMatchProvider::cMatchResult getMatchesByPhrase(std::string_view fragment) override;
    qzMatchProvider::cMatchResult getMatchesByWord(std::string_view fragment) override;
    qzMatchProvider::cMatchResult getMatchesBySubstr(std::string_view fragment) override;
};

// ---- the fields' rules -------------------------------------------------------

// The value the text stands for: the provider's phrase matching of the
// stripped text as typed (neither lower-cased nor cleaned, unlike the pick
// list's look-up); exactly one candidate gives its data, none or several
// give null.
qzValue::cValue interpret_text(qzMatchProvider::cMatchProvider& provider, std::string_view text);

// What the date field's validity check decides before it may read the text.
enum class eDateValidity { valid, invalid, interpret };
eDateValidity date_validity(bool bound, std::string_view text, bool allow_empty);

// A date value as the date field shows it ("%Y-%m-%d", by the locale's
// formatting with a numeric fall-back).
std::string format_date_for_field(const qzDateTime::cDateTime& dt);

// The date held by a value handed to the date field: a date-time as it is,
// a fuzzy timestamp as its date-time at the fixed time of day; none for any
// other value.
std::optional<qzDateTime::cDateTime> date_of_value(const qzValue::cValue& value);
// The fuzzy timestamp held by a value handed to the timestamp field: as it
// is, or a date-time wrapped at full accuracy; none for any other value.
std::optional<qzDateTime::cFuzzyTimestamp> fuzzy_of_value(const qzValue::cValue& value);

}  // namespace qzDateTimeMatchProviders
