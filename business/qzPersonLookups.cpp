/*
 * Supplies the person fields of the user interface with suggestions and runs a few small database
 * operations on persons. The provider functions only hand SQL to make_sql_provider, leaving the
 * fragment_condition placeholder in the text for the typed input; their first column is the data
 * and the second the label shown. The remaining functions run at once: the reads turn rows into
 * plain structs or optionals, with NULL kept apart from empty text by text_or_none, and
 * disable_identity is the one write.
 */
#include "qzPersonLookups.hpp"

#include "qzUnitOfWork.hpp"
#include "qzValue.hpp"

#include <utility>

namespace qzPerson {

namespace {

using qzMatchProvider::cMatchProvider_SQL2;
using qzMatchProvider::make_sql_provider;
using qzPG2::cArgs;
using qzPG2::cQuery;
using qzValue::cValue;

// Keeps a NULL column distinguishable from an empty text, which as_text alone is not asked to do
// here.
std::optional<std::string> text_or_none(const cValue& v)
{
    if (v.is_null()) return std::nullopt;
    return v.as_text();
}

}  // namespace

// ---- the name and identifier editors ------------------------------------------

std::shared_ptr<cMatchProvider_SQL2> lastname_match_provider()
{
    // ORDER BY 2 sorts by the label column; DISTINCT leaves one row for a last name that many
    // persons share.
    return make_sql_provider("SELECT DISTINCT lastnames AS data, lastnames AS list_label "
                             "FROM dem.names WHERE lastnames %(fragment_condition)s "
                             "ORDER BY 2 LIMIT 25");
}

// Each half is cut to 20 rows before the UNION, so up to 40 suggestions can come back. UNION,
// unlike UNION ALL, drops a name that both sources hold.
std::shared_ptr<cMatchProvider_SQL2> firstname_match_provider()
{
    return make_sql_provider(
        "(SELECT DISTINCT firstnames AS data, firstnames AS list_label FROM dem.names"
        " WHERE firstnames %(fragment_condition)s ORDER BY 2 LIMIT 20)"
        " UNION (SELECT DISTINCT name, name FROM dem.name_gender_map WHERE name %(fragment_condition)s"
        " ORDER BY 2 LIMIT 20)");
}

// Three sources of at most 20 rows each, so up to 60 suggestions. First names are included because
// a nickname is often one; a name found in several sources appears once.
std::shared_ptr<cMatchProvider_SQL2> nickname_match_provider()
{
    return make_sql_provider(
        "(SELECT DISTINCT preferred AS data, preferred AS list_label FROM dem.names"
        " WHERE preferred %(fragment_condition)s ORDER BY 2 LIMIT 20)"
        " UNION (SELECT DISTINCT firstnames, firstnames FROM dem.names WHERE firstnames %(fragment_condition)s"
        " ORDER BY 2 LIMIT 20)"
        " UNION (SELECT DISTINCT name, name FROM dem.name_gender_map WHERE name %(fragment_condition)s"
        " ORDER BY 2 LIMIT 20)");
}

// No LIMIT here: the result is bounded only by the number of distinct titles that match.
std::shared_ptr<cMatchProvider_SQL2> title_match_provider()
{
    return make_sql_provider("SELECT DISTINCT title AS data, title AS list_label FROM dem.identity "
                             "WHERE title %(fragment_condition)s ORDER BY 2");
}

// Matching and sorting use the translation, while the data column stays the stored name, so what
// is picked does not depend on the session's language.
std::shared_ptr<cMatchProvider_SQL2> occupation_match_provider()
{
    return make_sql_provider("SELECT DISTINCT name AS data, i18n._(name) AS list_label "
                             "FROM dem.occupation WHERE i18n._(name) %(fragment_condition)s "
                             "ORDER BY 2");
}

// The condition applies to the name alone, so typing an issuer finds nothing by it. Joining text
// with NULL yields NULL in SQL; coalesce therefore replaces the whole bracketed part with '' for a
// type without issuer, which keeps its label. The outer SELECT allows sorting by the finished
// label.
std::shared_ptr<cMatchProvider_SQL2> external_id_type_match_provider()
{
    return make_sql_provider(
        "SELECT data, list_label FROM ("
        " SELECT DISTINCT pk AS data,"
        "  name || coalesce(' (' || i18n._('issued by') || ' ' || issuer || ')', '') AS list_label"
        " FROM dem.enum_ext_id_types WHERE name %(fragment_condition)s"
        ") m ORDER BY list_label LIMIT 25");
}

// An issuer shared by several identifier types is suggested once.
std::shared_ptr<cMatchProvider_SQL2> external_id_issuer_match_provider()
{
    return make_sql_provider("SELECT DISTINCT issuer AS data, issuer AS list_label "
                             "FROM dem.enum_ext_id_types WHERE issuer %(fragment_condition)s "
                             "ORDER BY 2 LIMIT 25");
}

// ---- the registration of a new person -------------------------------------------

std::shared_ptr<cMatchProvider_SQL2> registration_firstname_match_provider()
{
    // Unlike firstname_match_provider, this leaves out the name-to-gender map and suggests only
    // names already recorded for persons.
    return make_sql_provider(
        "SELECT DISTINCT firstnames, firstnames FROM dem.names WHERE firstnames %(fragment_condition)s "
        "ORDER BY firstnames LIMIT 25");
}

// Draws on recorded nicknames only, where nickname_match_provider also offers first names and
// mapped names.
std::shared_ptr<cMatchProvider_SQL2> registration_nickname_match_provider()
{
    return make_sql_provider(
        "SELECT DISTINCT preferred, preferred FROM dem.names WHERE preferred %(fragment_condition)s "
        "ORDER BY preferred LIMIT 25");
}

// The same source as title_match_provider, but cut to 25 rows.
std::shared_ptr<cMatchProvider_SQL2> registration_title_match_provider()
{
    return make_sql_provider(
        "SELECT DISTINCT title, title FROM dem.identity WHERE title %(fragment_condition)s ORDER BY title LIMIT 25");
}

// The label is built in the inner query so that the condition can apply to it: here the issuer's
// text can match as well as the name, unlike in external_id_type_match_provider. coalesce keeps
// types without issuer from getting a NULL label.
std::shared_ptr<cMatchProvider_SQL2> registration_external_id_type_match_provider()
{
    return make_sql_provider(
        "SELECT pk, label FROM (SELECT pk, name || coalesce(' (' || issuer || ')', '') AS label "
        "FROM dem.enum_ext_id_types) t WHERE label %(fragment_condition)s ORDER BY label LIMIT 25");
}

// Data and label are both the translated name, so a pick yields text in the session's language and
// not the stored name that occupation_match_provider gives.
std::shared_ptr<cMatchProvider_SQL2> registration_occupation_match_provider()
{
    return make_sql_provider(
        "SELECT DISTINCT i18n._(name), i18n._(name) FROM dem.occupation WHERE i18n._(name) %(fragment_condition)s "
        "ORDER BY 1 LIMIT 25");
}

// ---- reads and writes ----------------------------------------------------------------

std::optional<std::optional<std::string>> external_id_type_issuer(std::int64_t pk_type)
{
    auto r = qzPG2::run_ro_queries(
        {cQuery("SELECT issuer FROM dem.enum_ext_id_types WHERE pk = %(pk)s", cArgs{{"pk", pk_type}})});
    // No row leaves the outer optional empty. A row whose issuer is NULL returns an outer value
    // holding an empty inner one, so callers must test the outer level first.
    if (!r.rows || r.rows->empty()) return std::nullopt;
    return text_or_none(r.rows->front()[0]);
}

// Rows are copied in the order get_gender_list holds them; nothing is sorted here. Label,
// translated label and weight may be NULL and then stay empty, whereas the tag is read as text
// without such a test.
std::vector<cGenderLabel> gender_labels()
{
    std::vector<cGenderLabel> out;
    for (const auto& row : get_gender_list().rows) {
        const auto& weight = row["sort_weight"];
        out.push_back({.tag = row["tag"].as_text(),
                       .label = text_or_none(row["label"]),
                       .l10n_label = text_or_none(row["l10n_label"]),
                       .sort_weight = weight.is_null() ? std::nullopt : std::optional(weight.as_double())});
    }
    return out;
}

// A NULL occupation becomes an empty text and the row is still listed, so the result has one entry
// for each row of get_occupations.
std::vector<cPersonJob> person_jobs(cIdentity& person)
{
    std::vector<cPersonJob> out;
    for (const auto& row : person.get_occupations()) {
        cPersonJob job{.l10n_occupation = row["l10n_occupation"].text_or_empty()};
        // Set only when the value really holds a timestamp; for NULL or another kind the field
        // stays empty.
        if (const auto* at = row["modified_when"].get_if<qzDateTime::cDateTime>()) job.modified_when = *at;
        out.push_back(std::move(job));
    }
    return out;
}

// Sets a flag and leaves the row in place, so data that refers to the person keeps its target. A
// key that no person has matches no row, which is not an error in SQL.
void disable_identity(std::int64_t pk_identity, const qzPG2::cConnectionPtr& owner)
{
    qzUnitOfWork::run_committed(
        {cQuery("UPDATE dem.identity SET deleted = true WHERE pk = %(pk)s", cArgs{{"pk", pk_identity}})},
        {.conn = owner});
}

}  // namespace qzPerson
