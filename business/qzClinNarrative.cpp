/*
 * Stores, reads and searches clinical notes and supplies the labels of their categories. A new
 * note goes from the create functions through store_note, which inserts it or finds the same one
 * already there, and is then loaded back within the same unit of work. The readers build a WHERE
 * clause piece by piece and collect the named arguments beside it, so placeholders and argument
 * names must stay in step. Searches pass through run_pattern_search, which turns a bad pattern or
 * a timeout into a failure result. A subscription links changes of the notes table to a hook
 * script.
 */
#include "qzClinNarrative.hpp"

#include "qzDispatcherEvents.hpp"
#include "qzExceptions.hpp"
#include "qzHooks.hpp"
#include "qzI18N.hpp"
#include "qzLog2.hpp"
#include "qzPG2Once.hpp"
#include "qzSqlOrder.hpp"
#include "qzTools.hpp"
#include "qzUnitOfWork.hpp"
#include "qzUtf8.hpp"

#include <algorithm>
#include <mutex>

namespace qzClinNarrative {

using qzPG2::cArgs;
using qzPG2::cNamedArgs;
using qzPG2::cQuery;
using qzValue::cValue;

namespace {

const qzLog2::cLogger _log("qz.emr");

const std::string k_ellipsis = "\u2026";

std::string strip(std::string_view s)
{
    return std::string(qzTools::trim(s));
}

// The translation without the "soap_" that keeps the short keys apart from
// ordinary words in the catalogue.
std::string soap_tr(qzI18N::cMsgid key)

{
    std::string t = qzI18N::tr(key);
    // An untranslated "soap_S" comes out as "S"; a translation that already lacks the prefix is
    // left as it is.
    if (t.rfind("soap_", 0) == 0) t.erase(0, 5);
    return t;
}

// Packs the keys into a single tuple value, so that one named argument fills the whole right side
// of an IN condition.
cValue keys_tuple(const std::vector<std::int64_t>& keys)
{
    qzValue::cTuple t;
    for (auto k : keys) t.items.emplace_back(k);
    return cValue(std::move(t));
}

// "soap_cat IN (...)" for the named categories, OR "soap_cat IS NULL" when
// the list holds none; the arguments go into `args`.
std::string soap_cat_condition(const std::vector<cSoapCat>& cats, cNamedArgs& args, const std::string& column)
{
    // The categories "s" and none give "(soap_cat IN %(soap_cats)s OR soap_cat IS NULL)". NULL
    // needs its own test because IN does not match it, and the parentheses keep the OR together
    // when the caller joins conditions with AND.
    qzValue::cTuple named;
    bool with_null = false;
    for (const auto& c : cats) {
        if (c)
            named.items.emplace_back(*c);
        else
            with_null = true;
    }
    std::vector<std::string> parts;
    if (!named.items.empty()) {
        args["soap_cats"] = cValue(std::move(named));
        parts.push_back(column + " IN %(soap_cats)s");
    }
    if (with_null) parts.push_back(column + " IS NULL");
    // An empty list selects no rows at all, unlike an absent filter, for which the callers add no
    // condition.
    if (parts.empty()) return "false";
    return parts.size() == 1 ? parts[0] : "(" + parts[0] + " OR " + parts[1] + ")";
}

// The columns get_narrative hands to order_by_clause as the ones a caller's sort order may name.
const std::vector<std::string_view> k_narrative_columns = {
    "pk_narrative", "pk_patient", "pk_encounter", "pk_episode", "pk_health_issue", "date",
    "soap_cat", "narrative", "provider", "modified_when", "modified_by", "row_version", "soap_rank"};

}  // namespace

// ---- category tables ----------------------------------------------------------------

const std::map<cSoapCat, std::string>& soap_cat2l10n()
{
    // Built on the first call and kept, so the labels stay in the language active then. A missing
    // category and an empty one are separate keys with the same label.
    static const std::map<cSoapCat, std::string> m = {
        {"s", soap_tr(qzI18N::tr_noop("soap_S"))}, {"o", soap_tr(qzI18N::tr_noop("soap_O"))}, {"a", soap_tr(qzI18N::tr_noop("soap_A"))}, {"p", soap_tr(qzI18N::tr_noop("soap_P"))},
        {std::nullopt, k_ellipsis}, {std::string(), k_ellipsis}};
    return m;
}

const std::map<cSoapCat, std::string>& soap_cat2l10n_str()
{
    // Unlike the short labels, this table has no entry for an empty category, so look-ups must
    // allow for a miss.
    static const std::map<cSoapCat, std::string> m = {{"s", soap_tr(qzI18N::tr_noop("soap_Subjective"))},
                                                      {"o", soap_tr(qzI18N::tr_noop("soap_Objective"))},
                                                      {"a", soap_tr(qzI18N::tr_noop("soap_Assessment"))},
                                                      {"p", soap_tr(qzI18N::tr_noop("soap_Plan"))},
                                                      {std::nullopt, soap_tr(qzI18N::tr_noop("soap_Administrative"))}};
    return m;
}

const std::map<std::string, cSoapCat>& l10n2soap_cat()
{
    static const std::map<std::string, cSoapCat> m = [] {
        std::map<std::string, cSoapCat> out;
        for (const auto& [cat, label] : soap_cat2l10n()) {
            // Both keys without a category carry the same label, and the missing one sorts before
            // the empty string. Without this skip the empty string would be written last and the
            // ellipsis would map back to it instead of to none.
            if (cat && cat->empty()) continue;  // the ellipsis stands for none
            out[label] = cat;
        }
        return out;
    }();
    return m;
}

// ---- cNarrative ------------------------------------------------------------------------

std::optional<cValue> cNarrative::get_patient() const
{
    return cValue(pk_patient());
}

std::string cNarrative::format(const std::string& left_margin, bool fancy, std::size_t width) const
{
    const std::string date =
        qzDateTime::pydt_strftime(this->date(), {.format = "%x %H:%M", .accuracy = qzDateTime::acc_minutes});
    const cSoapCat cat = soap_cat();
    // Cut by characters, not bytes, so a name with umlauts is not split inside a letter.
    const std::string provider = qzUtf8::first_chars(this->provider(), 8);
    const std::string text = narrative();
    if (fancy) {
        // The end iterator is possible here, for an empty category among others; the word is then
        // left blank.
        auto word = soap_cat2l10n_str().find(cat);
        // The provider is cut above, so "%.8s" is filled like "%s".
        std::string tmpl = qzI18N::tr("%s: %s by %.8s\n%s");
        if (auto p = tmpl.find("%.8s"); p != std::string::npos) tmpl.replace(p, 4, "%s");
        std::string filled = qzI18N::subst(
            tmpl, {date, word != soap_cat2l10n_str().end() ? word->second : std::string(), provider, text});
        return qzTools::wrap(filled, {.width = width, .initial_indent = {}, .subsequent_indent = left_margin + "   "});
    }
    auto letter = soap_cat2l10n().find(cat);
    std::string line = date + " [" + (letter != soap_cat2l10n().end() ? letter->second : k_ellipsis) + "]: " + text +
                       " (" + provider + ")";
    // The width counts characters and the ellipsis comes on top: with a width of 80, a line of 95
    // characters becomes 80 plus the ellipsis.
    if (qzUtf8::char_count(line) > width) line = qzUtf8::first_chars(line, width) + k_ellipsis;
    return line;
}

// ---- creation and deletion ---------------------------------------------------------------

namespace {

// How often a store that met the same note stored elsewhere looks again.
constexpr int k_store_attempts = 3;

// The note of this encounter, episode and category whose text is the same
// ignoring case, as the unique index of notes compares them (the category
// lower-cased and NULL-safe), the oldest should a database hold repeats
// from before that index; none.
cQuery find_same_note(const std::string& text, const cValue& cat, std::int64_t episode_id, std::int64_t encounter_id)
{
    return cQuery("SELECT pk FROM clin.clin_narrative "
                  "WHERE fk_encounter = %(enc)s AND fk_episode = %(epi)s "
                  "AND soap_cat IS NOT DISTINCT FROM lower(%(cat)s::text) "
                  "AND clin.narrative_key(narrative) = clin.narrative_key(%(text)s) "
                  "ORDER BY pk LIMIT 1",
                  cArgs{{"enc", encounter_id}, {"epi", episode_id}, {"cat", cat}, {"text", text}});
}

}  // namespace

std::optional<std::int64_t> store_note(qzUnitOfWork::cUnitOfWork& unit, const std::string& narrative,
                                       const cSoapCat& soap_cat, std::int64_t episode_id, std::int64_t encounter_id)
{
    // Trimmed before both the insert and the look-up, so " cough " and "cough" are one note. Text
    // of blanks only stores nothing and gives no key.
    const std::string text = strip(narrative);
    if (text.empty()) return std::nullopt;
    // No category becomes SQL NULL, not an empty string, and so matches the NULL-safe comparison
    // in find_same_note.
    const cValue cat = soap_cat ? cValue(*soap_cat) : cValue();
    // The index refuses the note when it is stored already: then nothing is
    // inserted, and the second half finds the one there. The halves read
    // one snapshot, so the look-up runs only when the insert did nothing.
    auto made = unit.run_or_throw(
        {qzPG2::prepared_once(cQuery("WITH made AS (INSERT INTO clin.clin_narrative (fk_encounter, fk_episode, narrative, soap_cat) "
                "VALUES (%(enc)s, %(epi)s, %(text)s, lower(%(cat)s::text)) ON CONFLICT DO NOTHING RETURNING pk) "
                "SELECT pk FROM made UNION ALL (" +
                    find_same_note(text, cat, episode_id, encounter_id).cmd + ") LIMIT 1",
                cArgs{{"enc", encounter_id}, {"epi", episode_id}, {"text", text}, {"cat", cat}}))},
        {.return_data = true});
    // The key may belong to a new note or to one stored earlier; the caller is not told which.
    if (made.rows && !made.rows->empty()) return made.rows->front()[0].as_int();
    // Stored by another workstation after this statement's snapshot was
    // taken (a read-committed unit): the next statement sees it.
    auto found = unit.run_or_throw({find_same_note(text, cat, episode_id, encounter_id)}, {.return_data = true});
    if (found.rows && !found.rows->empty()) return found.rows->front()[0].as_int();
    // Reached when the insert met a conflict but the second look finds no row, for example because
    // another session deleted the note in between.
    throw qzExceptions::ConstructorError("cNarrative: note neither stored nor found");
}

std::optional<cNarrative> create_clin_narrative(qzUnitOfWork::cUnitOfWork& unit, const std::string& narrative,
                                                const cSoapCat& soap_cat, std::int64_t episode_id,
                                                std::int64_t encounter_id)
{
    auto pk = store_note(unit, narrative, soap_cat, episode_id, encounter_id);
    if (!pk) return std::nullopt;
    // Read through the same unit, because other connections cannot see the row before the commit.
    // Committing is left to the unit's owner.
    auto note = cNarrative::load(unit, *pk);
    if (!note) throw qzExceptions::ConstructorError("cNarrative: note [" + std::to_string(*pk) + "] not found");
    return note;
}

std::optional<cNarrative> create_clin_narrative(const std::string& narrative, const cSoapCat& soap_cat,
                                                std::int64_t episode_id, std::int64_t encounter_id)
{
    // Runs at most three attempts: the first two failures of the unit are logged and tried again,
    // the third is passed on. Other exceptions leave at once.
    for (int attempt = 1;; ++attempt) {
        try {
            // Each attempt needs a unit of its own, since a failed transaction cannot go on. It
            // ends with the loop body, before the next attempt begins.
            qzUnitOfWork::cUnitOfWork unit;
            auto made = create_clin_narrative(unit, narrative, soap_cat, episode_id, encounter_id);
            unit.commit_or_throw();
            return made;
        } catch (const qzUnitOfWork::cFailedError& e) {
            // Lost to another workstation storing the same note at the same
            // moment: the next attempt finds it.
            if (attempt == k_store_attempts) throw;
            _log.info("note of encounter [{}], episode [{}] being stored elsewhere too: {}", encounter_id,
                      episode_id, e.what());
        }
    }
}

bool delete_clin_narrative(std::int64_t pk_narrative)
{
    // Deleting a key that does not exist is no error in SQL, so the result does not tell whether a
    // note was there.
    qzPG2::run_rw_queries({cQuery("DELETE FROM clin.clin_narrative WHERE pk = %(pk)s", cArgs{{"pk", pk_narrative}})});
    return true;
}

// ---- reading -------------------------------------------------------------------------------

std::vector<cNarrative> get_narrative(const cNarrativeFilter& filter)
{
    // Keys, patient and categories are filtered by the database; the time span and the providers
    // are checked afterwards on the loaded notes. A filter with only those two therefore loads
    // every note first.
    cNamedArgs args;
    std::vector<std::string> where;
    if (filter.encounters) {
        where.emplace_back("pk_encounter IN %(encounters)s");
        args["encounters"] = keys_tuple(*filter.encounters);
    }
    if (filter.episodes) {
        where.emplace_back("pk_episode IN %(episodes)s");
        args["episodes"] = keys_tuple(*filter.episodes);
    }
    if (filter.issues) {
        where.emplace_back("pk_health_issue IN %(issues)s");
        args["issues"] = keys_tuple(*filter.issues);
    }
    if (filter.patient) {
        where.emplace_back("pk_patient = %(patient)s");
        args["patient"] = *filter.patient;
    }
    if (filter.soap_cats) where.push_back(soap_cat_condition(*filter.soap_cats, args, "soap_cat"));

    // Column names cannot be passed as query arguments, so the order goes into the statement as
    // text, built against the list of known columns.
    std::string order = qzSqlOrder::order_by_clause(filter.order_by, k_narrative_columns);
    if (order.empty()) order = "ORDER BY date, soap_rank";
    std::string sql = cNarrative::statements().select;
    if (!where.empty()) {
        sql += " WHERE ";
        for (std::size_t i = 0; i < where.size(); ++i) sql += (i ? " AND " : "") + where[i];
    }
    sql += " " + order;
    auto result = qzPG2::run_ro_queries({args.empty() ? cQuery(sql) : cQuery(sql, cArgs(args))}, {.get_col_idx = true});

    std::vector<cNarrative> out;
    for (auto& note : cNarrative::from_result(result)) {
        const auto when = note.date();
        // The start is included and the end is not: from 1 March 00:00 until 2 March 00:00 gives
        // exactly the notes of 1 March, and adjoining spans share no note.
        if (filter.since && when < *filter.since) continue;
        if (filter.until && !(when < *filter.until)) continue;
        if (filter.providers &&
            std::find(filter.providers->begin(), filter.providers->end(), note.provider()) == filter.providers->end())
            continue;
        out.push_back(std::move(note));
    }
    return out;
}

std::vector<cJournalEntry> get_as_journal(const cJournalFilter& filter)
{
    // Categories or a time range alone are refused, as they would read across all patients. This
    // check also guarantees at least one condition, which is why WHERE is added below without a
    // test.
    if (!filter.patient && !filter.episodes && !filter.issues)
        throw std::invalid_argument("get_as_journal(): need patient, episodes or issues");
    cNamedArgs args;
    std::vector<std::string> where;
    if (filter.patient) {
        where.emplace_back("pk_patient = %(patient)s");
        args["patient"] = *filter.patient;
    }
    if (filter.episodes) {
        where.emplace_back("pk_episode IN %(episodes)s");
        args["episodes"] = keys_tuple(*filter.episodes);
    }
    if (filter.issues) {
        where.emplace_back("pk_health_issue IN %(issues)s");
        args["issues"] = keys_tuple(*filter.issues);
    }
    // The journal filters on real_soap_cat, whereas get_narrative uses soap_cat; the argument name
    // is the same in both.
    if (filter.soap_cats) where.push_back(soap_cat_condition(*filter.soap_cats, args, "real_soap_cat"));
    // A range of 30 keeps entries from the last 30 days counted back from the current time, not
    // from midnight. Entries dated in the future pass too, as there is no upper limit.
    if (filter.time_range) {
        where.emplace_back("clin_when > now() - make_interval(days => %(days)s::integer)");
        args["days"] = *filter.time_range;
    }
    const auto& statements = cJournalEntry::statements();
    std::string order = qzSqlOrder::order_by_clause(filter.order_by, statements.orderable);
    if (order.empty()) order = "ORDER BY clin_when, pk_episode, scr, src_table";
    std::string sql = statements.select + " WHERE ";
    for (std::size_t i = 0; i < where.size(); ++i) sql += (i ? " AND " : "") + where[i];
    sql += " " + order;
    return cJournalEntry::from_result(qzPG2::run_ro_queries({cQuery(sql, cArgs(args))}, {.get_col_idx = true}));
}

qzResult::cResult<qzPG2::cRows> run_pattern_search(const std::string& term, const qzPG2::cQuery& query,
                                                   const cSearchOptions& options)
{
    using cRes = qzResult::cResult<qzPG2::cRows>;
    // The timeout has to be set by the first statement, so that it is in force when the search
    // itself starts. PostgreSQL reads the bare number as milliseconds.
    try {
        // Local to the reader's transaction, which ends with the read.
        auto result = qzPG2::run_ro_queries(
            {cQuery("SELECT pg_catalog.set_config('statement_timeout', %(ms)s, true)",
                    cArgs{{"ms", std::to_string(options.timeout.count())}}),
             query});
        return cRes::success(result.rows ? std::move(*result.rows) : qzPG2::cRows{});
    } catch (const qzPG2::cError& e) {
        // The pattern is typed by the user, so an invalid one is an expected outcome: it is
        // answered with the server's explanation rather than an exception.
        if (e.sqlstate() == qzPG2::sql_error_codes::INVALID_REGULAR_EXPRESSION) {
            _log.info("invalid search pattern [{}]: {}", term, e.server_message());
            return cRes::failure(
                qzI18N::subst(qzI18N::tr("The search term [%s] is not a valid pattern: %s"), {term, e.server_message()}),
                qzResult::eFailure::refused);
        }
        // The server reports an expired statement timeout with this state, and a cancel request
        // from outside as well; both give the same message.
        if (e.sqlstate() == qzPG2::sql_error_codes::QUERY_CANCELED) {
            _log.warning("search for [{}] took too long", term);
            return cRes::failure(
                qzI18N::subst(qzI18N::tr("The search for [%s] took too long and was stopped."), {term}),
                qzResult::eFailure::cancelled);
        }
        // All other database errors say nothing about the search term and go on to the caller as
        // exceptions.
        throw;
    }
}

cNarrativeHits find_narrative(const std::string& term, const qzPG2::cQuery& query, const cSearchOptions& options)
{
    auto found = run_pattern_search(term, query, options);
    if (!found.ok()) return cNarrativeHits::failure(found.message(), found.kind());
    const auto& rows = found.value();
    // The range constructor makes a hit from each row, so the query passed in must select what
    // cNarrativeHit expects.
    return cNarrativeHits::success(std::vector<cNarrativeHit>(rows.begin(), rows.end()));
}

cNarrativeHits search_text_across_emrs(const std::optional<std::string>& search_term, const cSearchOptions& options)
{
    // An empty pattern matches every note, so a blank term is answered with no hits and without a
    // query. Trimming serves only this test; the term is searched with its blanks.
    if (!search_term || strip(*search_term).empty()) return cNarrativeHits::success({});
    // The operator matches a regular expression ignoring case. With more than 1000 matches, those
    // of the lowest patient keys are kept.
    return find_narrative(*search_term,
                          cQuery(cNarrativeHit::statements().select +
                                     " WHERE narrative ~* %(term)s ORDER BY pk_patient LIMIT 1000",
                                 cArgs{{"term", *search_term}}),
                          options);
}

// ---- hook ----------------------------------------------------------------------------------

namespace {
void on_soap_modified()
{
    qzHooks::queue_hook_script("after_soap_modified");
}
}  // namespace

void connect_soap_hook()
{
    // Later calls do nothing. A second subscription would queue the script twice for one change.
    static std::once_flag once;
    std::call_once(once, [] {
        // Lives as long as the process, as the hook it queues.
        qzDispatcher::keep_for_process(
            qzDispatcher::subscribe<qzDispatcher::cRowsChanged>([](const qzDispatcher::cRowsChanged& e) {
                // Changes of other tables arrive here too and are ignored.
                if (e.of({"clin.clin_narrative"})) on_soap_modified();
            }));
    });
}

}  // namespace qzClinNarrative
