#pragma once
// Suggestions for type-ahead fields. A provider takes the text typed so far
// and returns the matching entries: the value to bind (`data`), the text to
// show (`label`) and a `weight` for ordering.
//
// The base class normalises the fragment (lower case, ignored characters
// removed, word separators turned into single blanks) and picks the kind of
// matching by the fragment's length in characters:
//   length >= substring threshold   anywhere in the label
//   length >= word threshold        at the start of a word of the label
//   length >= phrase threshold      at the start of the label
//   shorter                         nothing
//
//   qzMatchProvider::cMatchProvider_FixedList mp({
//       {.data = "m", .label = "male", .weight = 2},
//       {.data = "f", .label = "female", .weight = 1},
//   });
//   for (const auto& m : mp.getMatches("fe")) show(m.label);
//
//   qzMatchProvider::cMatchProvider_SQL2 streets(
//       "SELECT name, name FROM dem.street WHERE name %(fragment_condition)s %(zip)s ORDER BY name LIMIT 50",
//       {{"zip", {.where_part = "AND postcode = %(zip)s", .placeholder = "zip"}}});
//   streets.set_context("zip", "04318");
//
// Providers belong to the thread that uses them (the GUI thread): they are
// not locked. The SQL provider reads on that thread's pooled read-only
// connection. A field that looks up off the GUI thread runs a copy made by
// clone_for_worker() on the worker, so that the GUI thread may change the
// original (its context, say) while the copy reads.

#include "qzValue.hpp"

#include <initializer_list>
#include <map>
#include <memory>
#include <typeinfo>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qzMatchProvider {

struct cMatch {
    qzValue::cValue data{};
    std::string label{};
    double weight = 0;  // higher sorts first where a provider sorts
};

// The outcome of one look-up: found exactly when there are matches.
class cMatchResult {
public:
    cMatchResult() = default;
    explicit cMatchResult(std::vector<cMatch> matches) : m_matches(std::move(matches)) {}

    bool found() const { return !m_matches.empty(); }
    explicit operator bool() const { return found(); }
    const std::vector<cMatch>& matches() const& { return m_matches; }
    std::vector<cMatch> matches() && { return std::move(m_matches); }

    std::size_t size() const { return m_matches.size(); }
    bool empty() const { return m_matches.empty(); }
    const cMatch& operator[](std::size_t i) const { return m_matches.at(i); }
    auto begin() const { return m_matches.begin(); }
    auto end() const { return m_matches.end(); }

private:
    std::vector<cMatch> m_matches;
};

// Minimum fragment lengths (in characters) of the three kinds of matching.
struct cThresholds {
    int phrase = 1;
    int word = 3;
    int substring = 5;
    bool operator==(const cThresholds&) const = default;
};

// Context values by placeholder name.
using cContextValues = std::map<std::string, qzValue::cValue, std::less<>>;

// Runs of hyphens, blanks, tabs, "=", "+", "&", ":" and "@".
inline constexpr std::string_view default_word_separators = "[- \t=+&:@]+";
// A run of ? ! . ' ( ) { } [ ] < > ~ # * $ % ^ _ directly followed by a
// double quote, removed together with it; these characters elsewhere (a dot
// in a typed date) and a lone double quote stay.
inline constexpr std::string_view default_ignored_chars = R"([?!.'\(){}\[\]<>~#*$%^_]+")";

class cMatchProvider {
public:
    cMatchProvider();
    virtual ~cMatchProvider();
    cMatchProvider(const cMatchProvider&) = default;
    cMatchProvider& operator=(const cMatchProvider&) = default;
    cMatchProvider(cMatchProvider&&) = default;
    cMatchProvider& operator=(cMatchProvider&&) = default;

    // The entry point of the fields: "*" (exactly) gives every entry; other
    // fragments are normalised and matched by their length. No fragment
    // throws std::invalid_argument.
    cMatchResult getMatches(std::optional<std::string_view> aFragment);

    // Matching of an already normalised fragment. On this class they throw
    // qzExceptions::PureVirtualFunction: a provider implements those it can
    // reach with its thresholds.
    virtual cMatchResult getAllMatches();
    virtual cMatchResult getMatchesByPhrase(std::string_view fragment);
    virtual cMatchResult getMatchesByWord(std::string_view fragment);
    virtual cMatchResult getMatchesBySubstr(std::string_view fragment);

    // Refused (false, logged, old values kept) unless phrase <= word <= substring.
    bool setThresholds(int aPhrase = 1, int aWord = 3, int aSubstring = 5);
    const cThresholds& thresholds() const { return m_thresholds; }

    // Patterns (PCRE2 syntax, UTF-8); none switches the step off. A pattern
    // that does not compile throws std::invalid_argument and nothing changes.
    std::optional<std::string> word_separators() const;
    void set_word_separators(std::optional<std::string> pattern);
    std::optional<std::string> ignored_chars() const;
    void set_ignored_chars(std::optional<std::string> pattern);

    // The fragment as getMatches() matches it.
    std::string normalize_fragment(std::string_view fragment) const;

    // `context` is the placeholder name used inside a where-part (not the
    // context key). False when no name is given.
    bool set_context(std::string_view context, qzValue::cValue val);
    // Removing an absent value is no error.
    void unset_context(std::string_view context);
    const cContextValues& context_values() const { return m_context_values; }

    // A copy for one look-up on a worker thread, sharing nothing that
    // either side changes; none for a provider that stays on its thread
    // (it answers at once, or cannot be copied safely). A subclass of a
    // provider that copies must return its own copy, or none.
    virtual std::unique_ptr<cMatchProvider> clone_for_worker() const { return nullptr; }

protected:
    // What clone_for_worker() gives for the class Self: a copy of `self`
    // when it is exactly a Self, none for a subclass, which a copy as Self
    // would cut down.
    template <class Self>
    static std::unique_ptr<cMatchProvider> copy_of_exactly(const Self& self)
    {
        if (typeid(self) != typeid(Self)) return nullptr;
        return std::make_unique<Self>(self);
    }

    // The dynamic class name, for log lines.
    std::string class_name() const;

private:
    struct cPattern;
    cThresholds m_thresholds;
    std::shared_ptr<const cPattern> m_word_separators;
    std::shared_ptr<const cPattern> m_ignored_chars;
    cContextValues m_context_values;
};

// Matches over a list held in memory. Labels are lower-cased for matching
// but not otherwise normalised. Matches come ordered by weight, highest
// first; equal weights keep their order in the list.
class cMatchProvider_FixedList : public cMatchProvider {
public:
    explicit cMatchProvider_FixedList(std::vector<cMatch> aSeq = {});

    void set_items(std::vector<cMatch> items);
    const std::vector<cMatch>& items() const { return m_items; }

    cMatchResult getAllMatches() override;
    // The label starts with the fragment.
    cMatchResult getMatchesByPhrase(std::string_view fragment) override;
    // The fragment's first place in the label is its start or follows a blank.
    cMatchResult getMatchesByWord(std::string_view fragment) override;
    // The fragment occurs in the label.
    cMatchResult getMatchesBySubstr(std::string_view fragment) override;

private:
    template <class Pred>
    cMatchResult select(Pred&& pred) const;
    std::vector<cMatch> m_items;
};

// A where-part that a query gets only while its placeholder has a value.
struct cContextDefinition {
    std::string where_part{};   // SQL from code, using %(<placeholder>)s
    std::string placeholder{};  // the parameter's name
};
// By context key: the template's slot %(<key>)s.
using cContextDefinitions = std::map<std::string, cContextDefinition, std::less<>>;
using cQueryParams = std::map<std::string, qzValue::cValue, std::less<>>;

// What a type-ahead source sets on its SQL provider: context definitions,
// thresholds and fixed parameters (placeholders of the templates other
// than the fragment and the context).
struct cSqlProviderOptions {
    cContextDefinitions context{};
    cThresholds thresholds{};
    cQueryParams params{};
};

class cMatchProvider_SQL2;
// The SQL provider of a type-ahead source, made and set up in one step.
std::unique_ptr<cMatchProvider_SQL2> make_sql_provider(std::vector<std::string> queries,
                                                       cSqlProviderOptions options = {});
std::unique_ptr<cMatchProvider_SQL2> make_sql_provider(std::string query, cSqlProviderOptions options = {});

// Matches from one or more query templates, tried in order; the first that
// yields rows gives the matches (data from the first column, label from the
// second, weight 0, in row order); a cancelled look-up
// (qzPG2::cQueryCanceledError) ends the look-up there. A template holds "%(fragment_condition)s"
// right after the column to test and, per context definition, the slot
// "%(<context key>)s" where its where-part may go; "%%" is a literal percent
// sign. The typed text and the context values reach the server only as
// bound parameters. A template that fails is logged and skipped for that
// look-up; the next look-up tries it again.
class cMatchProvider_SQL2 : public cMatchProvider {
public:
    explicit cMatchProvider_SQL2(std::string query, cContextDefinitions context = {});
    explicit cMatchProvider_SQL2(std::vector<std::string> queries, cContextDefinitions context = {});
    // A braced list of templates ({"SELECT ...", "SELECT ..."}).
    cMatchProvider_SQL2(std::initializer_list<std::string> queries, cContextDefinitions context = {})
        : cMatchProvider_SQL2(std::vector<std::string>(queries), std::move(context))
    {
    }

    const std::vector<std::string>& queries() const { return m_queries; }
    const cContextDefinitions& context_definitions() const { return m_context; }

    // "ILIKE" with the fragment followed by "%"; a typed "%", "_" or backslash
    // matches only itself (here and in the substring search).
    cMatchResult getMatchesByPhrase(std::string_view fragment) override;
    // "~*" with the fragment (regex-escaped) at the start or after a blank.
    cMatchResult getMatchesByWord(std::string_view fragment) override;
    // "ILIKE" with the fragment between "%" signs.
    cMatchResult getMatchesBySubstr(std::string_view fragment) override;
    // The substring search with the empty fragment.
    cMatchResult getAllMatches() override;
    // A copy of this class; none for a subclass that does not copy itself.
    std::unique_ptr<cMatchProvider> clone_for_worker() const override;

protected:
    // Runs the templates with `fragment_condition` (the parameter
    // "fragment" set beforehand in query_params()).
    cMatchResult _find_matches(std::string_view fragment_condition);
    // Parameters kept between look-ups; subclasses may add their own.
    cQueryParams& query_params() { return m_query_params; }

private:
    friend std::unique_ptr<cMatchProvider_SQL2> make_sql_provider(std::vector<std::string>, cSqlProviderOptions);

    // The template with its slots filled; sets the parameters of the
    // where-parts that go in.
    std::string fill_template(std::string_view tmpl, std::string_view fragment_condition);

    std::vector<std::string> m_queries;
    cContextDefinitions m_context;
    cQueryParams m_query_params;
};

}  // namespace qzMatchProvider
