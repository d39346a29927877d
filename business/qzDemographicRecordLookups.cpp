/*
 * Supplies the SQL behind the type-ahead fields for contact data and for registering a person,
 * reads demographic rows into plain structs, and attaches or detaches a person's tags. A provider
 * is a query text with a %(fragment_condition)s slot for the typed text and, where it can be
 * narrowed, %(ctxt_...)s slots whose names must equal keys of the context map passed beside it.
 * The editor queries merge several sources in one statement and sort them by a rank column, while
 * several registration providers pass a list of statements instead, postcode data first. Look-ups
 * by name or key go through rows_of, and attach_tag does its search and insert in one unit of
 * work.
 */
#include "qzDemographicRecordLookups.hpp"

#include "qzPG2.hpp"
#include "qzUnitOfWork.hpp"
#include "qzValue.hpp"

#include <utility>

namespace qzDemographicRecord {

namespace {

using qzMatchProvider::cContextDefinitions;
using qzMatchProvider::cMatchProvider_SQL2;
using qzMatchProvider::make_sql_provider;
using qzPG2::cArgs;
using qzPG2::cQuery;
using qzValue::cValue;

// The map key is the slot name used in the query texts, the placeholder the name of the value
// inside the condition. The condition starts with AND, so the slot has to follow another condition
// in a WHERE clause, on a source that has a zip column.
cContextDefinitions zip_context()
{
    return {{"ctxt_zip", {.where_part = "AND zip = %(zip)s", .placeholder = "zip"}}};
}

// The postcode, and a pattern of the country's translated or own name: the
// zip data carry the names, a province row only its country's code.
cContextDefinitions state_context()
{
    auto context = zip_context();
    // ILIKE ignores case and takes % in the value as a wildcard, so the caller decides how loosely
    // the country is matched. The parentheses keep the OR from escaping the AND chain it is pasted
    // into.
    context.emplace("ctxt_country_name",
                    qzMatchProvider::cContextDefinition{
                        .where_part = "AND (l10n_country ILIKE %(country_name)s OR country ILIKE %(country_name)s)",
                        .placeholder = "country_name"});
    // Uses the same placeholder as the entry above, so both kinds of branch ask for one value,
    // country_name. The sub-select turns the name pattern into country codes.
    context.emplace("ctxt_state_country_name",
                    qzMatchProvider::cContextDefinition{
                        .where_part = "AND country IN (SELECT code FROM dem.country"
                                      " WHERE name ILIKE %(country_name)s OR i18n._(name) ILIKE %(country_name)s)",
                        .placeholder = "country_name"});
    return context;
}

// Only blanks and tabs end a word: a hyphen or colon belongs to the name.
std::shared_ptr<cMatchProvider_SQL2> blank_separated(std::shared_ptr<cMatchProvider_SQL2> matcher)
{
    // The + takes a run of blanks as one separator. The matcher is changed in place and the same
    // pointer handed back, so the call can wrap make_sql_provider in a return statement.
    matcher->set_word_separators("[ \t]+");
    return matcher;
}

// Runs one read-only query. A result without a row set becomes an empty list, so the callers need
// to test nothing but the number of rows.
qzPG2::cRows rows_of(cQuery query)
{
    auto r = qzPG2::run_ro_queries({std::move(query)});
    return r.rows ? std::move(*r.rows) : qzPG2::cRows{};
}

}  // namespace

// ---- the contact editors ------------------------------------------------------

std::shared_ptr<cMatchProvider_SQL2> country_match_provider()
{
    // DISTINCT ON keeps the first row of each code and label pair, and the inner sort makes that
    // the lowest rank: "Germany (DE)" found at ranks 1 and 4 is listed once, at rank 1. A country
    // whose translated and own names differ can appear under both, as the labels differ. DISTINCT
    // ON forces its own columns to the front of the inner sort, hence the second sort by rank
    // outside. The dem.country branches have no postcode slot, so a postcode reorders the
    // countries without hiding others.
    return make_sql_provider(
        "SELECT data, list_label FROM ("
        " SELECT DISTINCT ON (data, list_label) data, list_label, rank FROM ("
        "  SELECT code_country AS data, l10n_country || ' (' || code_country || ')' AS list_label, 1 AS rank"
        "   FROM dem.v_zip2data WHERE l10n_country %(fragment_condition)s %(ctxt_zip)s"
        "  UNION ALL SELECT code, i18n._(name) || ' (' || code || ')', 2"
        "   FROM dem.country WHERE i18n._(name) %(fragment_condition)s"
        "  UNION ALL SELECT code_country, country || ' (' || code_country || ')', 3"
        "   FROM dem.v_zip2data WHERE country %(fragment_condition)s %(ctxt_zip)s"
        "  UNION ALL SELECT code, name || ' (' || code || ')', 4 FROM dem.country WHERE name %(fragment_condition)s"
        "  UNION ALL SELECT code, i18n._(name) || ' (' || code || ')', 5"
        "   FROM dem.country WHERE code %(fragment_condition)s"
        " ) u ORDER BY data, list_label, rank"
        ") m ORDER BY rank, list_label LIMIT 25",
        {.context = zip_context()});
}

// Keeps one row per translated name, since DISTINCT ON looks at list_label alone: a province found
// at ranks 1 and 3 is listed once, with the code from the postcode data. In dem.state the typed
// text is compared with the own name, but the label shown is the translated one.
std::shared_ptr<cMatchProvider_SQL2> state_match_provider()
{
    // The two view branches take the country slot written for country names, the two dem.state
    // branches the one written for country codes; swapping them would refer to columns the other
    // source is not queried by. The dem.state branches have no postcode slot, so provinces
    // elsewhere stay reachable at rank 3.
    return blank_separated(make_sql_provider(
        "SELECT data, list_label FROM ("
        " SELECT DISTINCT ON (list_label) data, list_label, rank FROM ("
        "  SELECT code_state AS data, l10n_state AS list_label, 1 AS rank"
        "   FROM dem.v_zip2data WHERE l10n_state %(fragment_condition)s %(ctxt_zip)s %(ctxt_country_name)s"
        "  UNION ALL SELECT code_state, l10n_state, 2"
        "   FROM dem.v_zip2data WHERE code_state %(fragment_condition)s %(ctxt_zip)s %(ctxt_country_name)s"
        "  UNION ALL SELECT code, i18n._(name), 3 FROM dem.state"
        "   WHERE name %(fragment_condition)s %(ctxt_state_country_name)s"
        "  UNION ALL SELECT code, i18n._(name), 3 FROM dem.state"
        "   WHERE code %(fragment_condition)s %(ctxt_state_country_name)s"
        " ) u ORDER BY list_label, rank"
        ") m ORDER BY rank, list_label LIMIT 50",
        {.context = state_context()}));
}

std::shared_ptr<cMatchProvider_SQL2> address_match_provider()
{
    // In SQL, joining text with null gives null, so coalesce encloses the whole bracketed piece:
    // without a subunit the blank and both brackets vanish too, and "Main St 5 (3b), Town, 12345"
    // becomes "Main St 5, Town, 12345". Street, number, place and postcode stand bare, so a label
    // needs all four. The parentheses around the three ORed conditions keep them one condition if
    // another is added.
    return make_sql_provider(
        "SELECT data, list_label FROM ("
        " SELECT DISTINCT pk_address AS data,"
        "  street || ' ' || number || coalesce(' (' || subunit || ')', '') || ', ' || urb"
        "  || coalesce(' (' || suburb || ')', '') || ', ' || postcode"
        "  || coalesce(', ' || notes_street, '') || coalesce(', ' || notes_subunit, '') AS list_label"
        " FROM dem.v_address WHERE (street %(fragment_condition)s OR postcode_street %(fragment_condition)s"
        "  OR postcode_urb %(fragment_condition)s)"
        ") m ORDER BY list_label LIMIT 50");
}

std::shared_ptr<cMatchProvider_SQL2> address_type_match_provider()
{
    // A type whose own name equals its translation comes from both branches; DISTINCT ON (data)
    // with the sort by rank keeps the rank 1 row, so a type is listed once and with its translated
    // name when that matched. There is no LIMIT, so every matching type is shown.
    return blank_separated(make_sql_provider(
        "SELECT data, list_label FROM ("
        " SELECT DISTINCT ON (data) data, list_label, rank FROM ("
        "  SELECT id AS data, i18n._(name) AS list_label, 1 AS rank FROM dem.address_type"
        "   WHERE i18n._(name) %(fragment_condition)s"
        "  UNION ALL SELECT id, name, 2 FROM dem.address_type WHERE name %(fragment_condition)s"
        " ) u ORDER BY data, rank"
        ") m ORDER BY rank, list_label"));
}

std::shared_ptr<cMatchProvider_SQL2> postcode_match_provider()
{
    // Each branch needs its parentheses, because otherwise ORDER BY and LIMIT would apply to the
    // union as a whole. UNION without ALL drops postcodes found in both tables: 20 from streets
    // and 20 from places with 5 in common give 35 rows, and 40 is the most possible.
    return make_sql_provider(
        "SELECT data, list_label FROM ("
        " (SELECT DISTINCT postcode AS data, postcode AS list_label FROM dem.street"
        "  WHERE postcode %(fragment_condition)s ORDER BY 1 LIMIT 20)"
        " UNION"
        " (SELECT DISTINCT postcode, postcode FROM dem.urb WHERE postcode %(fragment_condition)s ORDER BY 1 LIMIT 20)"
        ") m ORDER BY list_label");
}

std::shared_ptr<cMatchProvider_SQL2> street_match_provider()
{
    // Data and label are both the street name, so a choice hands back the text itself and no key.
    // DISTINCT ON (data) merges a name found in both sources into its rank 1 row, which keeps the
    // postcode's streets ahead of the rest of dem.street.
    return make_sql_provider("SELECT data, list_label FROM ("
                             " SELECT DISTINCT ON (data) data, list_label, rank FROM ("
                             "  SELECT street AS data, street AS list_label, 1 AS rank FROM dem.v_zip2data"
                             "   WHERE street %(fragment_condition)s %(ctxt_zip)s"
                             "  UNION ALL SELECT name, name, 2 FROM dem.street WHERE name %(fragment_condition)s"
                             " ) u ORDER BY data, rank"
                             ") m ORDER BY rank, list_label LIMIT 50",
                             {.context = zip_context()});
}

std::shared_ptr<cMatchProvider_SQL2> suburb_match_provider()
{
    // ORDER BY 2 means the second output column, the label. With SELECT DISTINCT the database
    // accepts only sort terms that are in the select list.
    return make_sql_provider("SELECT DISTINCT suburb AS data, suburb AS list_label FROM dem.street"
                             " WHERE suburb %(fragment_condition)s ORDER BY 2 LIMIT 50");
}

std::shared_ptr<cMatchProvider_SQL2> urb_match_provider()
{
    // Here rank is part of the DISTINCT ON key, unlike in the street query: duplicates are dropped
    // within one source, while a place found in both keeps a row at rank 1 and another at rank 2.
    return make_sql_provider("SELECT data, list_label FROM ("
                             " SELECT DISTINCT ON (rank, data) data, list_label, rank FROM ("
                             "  SELECT urb AS data, urb AS list_label, 1 AS rank FROM dem.v_zip2data"
                             "   WHERE urb %(fragment_condition)s %(ctxt_zip)s"
                             "  UNION ALL SELECT name, name, 2 FROM dem.urb WHERE name %(fragment_condition)s"
                             " ) u ORDER BY rank, data"
                             ") m ORDER BY rank, list_label LIMIT 50",
                             {.context = zip_context()});
}

std::shared_ptr<cMatchProvider_SQL2> comm_channel_type_match_provider()
{
    // Ranked as for the address types: one row per pk, with the translated description preferred
    // over the own one when both match the typed text.
    return blank_separated(make_sql_provider(
        "SELECT data, list_label FROM ("
        " SELECT DISTINCT ON (data) data, list_label, rank FROM ("
        "  SELECT pk AS data, i18n._(description) AS list_label, 1 AS rank FROM dem.enum_comm_types"
        "   WHERE i18n._(description) %(fragment_condition)s"
        "  UNION ALL SELECT pk, description, 2 FROM dem.enum_comm_types WHERE description %(fragment_condition)s"
        " ) u ORDER BY data, rank"
        ") m ORDER BY rank, list_label"));
}

// ---- the registration of a new person ---------------------------------------------

std::shared_ptr<cMatchProvider_SQL2> registration_address_match_provider()
{
    // The label is built in a sub-select because WHERE cannot use an output name of its own level.
    // The typed text is therefore compared with the whole line, so it can match the place or the
    // country as well as the street.
    return make_sql_provider(
        "SELECT pk_address, label FROM ("
        " SELECT pk_address, street || ' ' || number || ', ' || postcode || ' ' || urb || ', ' || l10n_state "
        "  || ', ' || l10n_country AS label FROM dem.v_address"
        ") a WHERE label %(fragment_condition)s ORDER BY label LIMIT 25");
}

std::shared_ptr<cMatchProvider_SQL2> registration_postcode_match_provider()
{
    // The first column is the data and the second the label; here both are the postcode.
    return make_sql_provider(
        "SELECT DISTINCT zip, zip FROM dem.v_zip2data WHERE zip %(fragment_condition)s ORDER BY zip LIMIT 25");
}

std::shared_ptr<cMatchProvider_SQL2> registration_street_match_provider()
{
    // No rank column is needed, since the order of the statements carries the preference: the
    // first is tied to the postcode, the second has no postcode slot and searches dem.street as a
    // whole.
    return make_sql_provider(
        std::vector<std::string>{
        "SELECT DISTINCT street, street FROM dem.v_zip2data WHERE street %(fragment_condition)s %(ctxt_zip)s "
        "ORDER BY street LIMIT 25",
        "SELECT DISTINCT name, name FROM dem.street WHERE name %(fragment_condition)s ORDER BY name LIMIT 25"},
        {.context = zip_context()});
}

std::shared_ptr<cMatchProvider_SQL2> registration_urb_match_provider()
{
    // Same order as for streets. Swapping the two statements would let the full list of places
    // come before the postcode's own.
    return make_sql_provider(
        std::vector<std::string>{
        "SELECT DISTINCT urb, urb FROM dem.v_zip2data WHERE urb %(fragment_condition)s %(ctxt_zip)s "
        "ORDER BY urb LIMIT 25",
        "SELECT DISTINCT name, name FROM dem.urb WHERE name %(fragment_condition)s ORDER BY name LIMIT 25"},
        {.context = zip_context()});
}

std::shared_ptr<cMatchProvider_SQL2> registration_region_match_provider()
{
    auto context = zip_context();
    // Compared with =, unlike the pattern in state_context, so the value has to be the translated
    // country name in full.
    context.emplace("ctxt_country",
                    qzMatchProvider::cContextDefinition{.where_part = "AND l10n_country = %(country)s",
                                                        .placeholder = "country"});
    // The second statement drops the postcode slot but keeps the country slot: falling back widens
    // the search to provinces outside the postcode, yet not to those of another country.
    return make_sql_provider(
        std::vector<std::string>{
        "SELECT DISTINCT code_state, l10n_state FROM dem.v_zip2data WHERE l10n_state %(fragment_condition)s "
        "%(ctxt_zip)s %(ctxt_country)s ORDER BY l10n_state LIMIT 25",
        "SELECT code_state, l10n_state FROM dem.v_state WHERE l10n_state %(fragment_condition)s "
        "%(ctxt_country)s ORDER BY l10n_state LIMIT 25"},
        {.context = std::move(context)});
}

std::shared_ptr<cMatchProvider_SQL2> registration_country_match_provider()
{
    // The fallback sorts by its second output column, the translated name, so both statements
    // order the list by what the user sees.
    return make_sql_provider(
        std::vector<std::string>{
        "SELECT DISTINCT code_country, l10n_country FROM dem.v_zip2data WHERE l10n_country %(fragment_condition)s "
        "%(ctxt_zip)s ORDER BY l10n_country LIMIT 25",
        "SELECT code, i18n._(name) FROM dem.country WHERE i18n._(name) %(fragment_condition)s "
        "ORDER BY 2 LIMIT 25"},
        {.context = zip_context()});
}

// ---- reads --------------------------------------------------------------------

std::optional<std::string> unique_state_code(const std::string& name, const std::optional<std::string>& code_country)
{
    // A null country makes the IS NULL test true and switches the filter off. The casts give the
    // parameter a type, which IS NULL alone does not reveal. DISTINCT folds repeated rows of one
    // province, so they do not count as ambiguity below.
    const auto rows = rows_of(cQuery("SELECT DISTINCT code_state, code_country FROM dem.v_state "
                                     "WHERE (l10n_state = %(name)s OR state = %(name)s) "
                                     "AND (%(country)s::text IS NULL OR code_country = %(country)s::text)",
                                     cArgs{{"name", name},
                                           {"country", code_country ? cValue(*code_country) : cValue()}}));
    // A name borne by provinces of two countries gives two rows and so no code, until the caller
    // names the country; then one row is left.
    if (rows.size() != 1) return std::nullopt;
    return rows.front()[0].as_text();
}

std::optional<std::string> unique_country_code(const std::string& name)
{
    // Both names are tested in one WHERE, so a country whose own and translated names are equal
    // still counts as one row.
    const auto rows = rows_of(
        cQuery("SELECT code FROM dem.country WHERE i18n._(name) = %(name)s OR name = %(name)s", cArgs{{"name", name}}));
    if (rows.size() != 1) return std::nullopt;
    return rows.front()[0].as_text();
}

std::optional<cAddressSummary> address_summary(std::int64_t pk_address)
{
    const auto rows = rows_of(cQuery("SELECT pk_address, number, street, postcode, urb, l10n_state, code_state, "
                                     "l10n_country, code_country FROM dem.v_address WHERE pk_address = %(pk)s",
                                     cArgs{{"pk", pk_address}}));
    if (rows.empty()) return std::nullopt;
    const auto& r = rows.front();
    // The columns are read by name, so the select list can be reordered freely. The key was the
    // search condition and cannot be null here, which is why it alone is read without a fallback.
    return cAddressSummary{.pk_address = r["pk_address"].as_int(),
                           .number = r["number"].text_or_empty(),
                           .street = r["street"].text_or_empty(),
                           .postcode = r["postcode"].text_or_empty(),
                           .urb = r["urb"].text_or_empty(),
                           .l10n_state = r["l10n_state"].text_or_empty(),
                           .code_state = r["code_state"].text_or_empty(),
                           .l10n_country = r["l10n_country"].text_or_empty(),
                           .code_country = r["code_country"].text_or_empty()};
}

std::vector<cCountryEntry> country_entries()
{
    std::vector<cCountryEntry> out;
    // Keeps the order in which get_countries returns its rows; nothing is sorted here.
    for (const auto& row : get_countries())
        out.push_back({.l10n_country = row["l10n_country"].text_or_empty(),
                       .name = row["name"].text_or_empty(),
                       .code = row["code"].text_or_empty()});
    return out;
}

std::vector<cProvinceEntry> province_entries()
{
    std::vector<cProvinceEntry> out;
    // pk_state is read as a number without a fallback, while a null text column becomes the empty
    // text.
    for (const auto& row : get_provinces())
        out.push_back({.pk_state = row["pk_state"].as_int(),
                       .l10n_state = row["l10n_state"].text_or_empty(),
                       .l10n_country = row["l10n_country"].text_or_empty(),
                       .state = row["state"].text_or_empty(),
                       .code_state = row["code_state"].text_or_empty(),
                       .code_country = row["code_country"].text_or_empty()});
    return out;
}

std::vector<cRegionCountry> countries_of_region(const std::string& region)
{
    std::vector<cRegionCountry> out;
    // The region is passed on as given, and a name without matching rows gives an empty list.
    for (const auto& row : get_country_for_region(region))
        out.push_back({.code_country = row["code_country"].text_or_empty(),
                       .l10n_country = row["l10n_country"].text_or_empty()});
    return out;
}

// ---- tags of a person -------------------------------------------------------------

std::int64_t attach_tag(std::int64_t pk_identity, std::int64_t pk_tag_image)
{
    // The search and the insert share this unit. In read committed mode the search sees what other
    // sessions have committed up to its start.
    qzUnitOfWork::cUnitOfWork unit({.read_committed = true});
    auto found = unit.run_or_throw({cQuery("SELECT pk FROM dem.identity_tag WHERE fk_identity = %(person)s "
                                           "AND fk_tag = %(tag)s ORDER BY pk LIMIT 1",
                                           cArgs{{"person", pk_identity}, {"tag", pk_tag_image}})},
                                   {.return_data = true});
    // Returns without a commit, because nothing has been written. If the person has the tag more
    // than once, the sort makes this the lowest key.
    if (!found.rows->empty()) return found.rows->front()[0].as_int();
    auto made = unit.run_or_throw({cQuery("INSERT INTO dem.identity_tag (fk_identity, fk_tag) "
                                          "VALUES (%(person)s, %(tag)s) RETURNING pk",
                                          cArgs{{"person", pk_identity}, {"tag", pk_tag_image}})},
                                  {.return_data = true});
    // Committed before the key is handed out, so a failing commit throws and the caller does not
    // receive the key of a row that was not kept.
    unit.commit_or_throw();
    return made.rows->front()[0].as_int();
}

void detach_tag(std::int64_t pk_identity, std::int64_t pk_identity_tag)
{
    // A key that belongs to another person matches no row; nothing is deleted and the caller is
    // not told.
    qzUnitOfWork::run_committed({cQuery("DELETE FROM dem.identity_tag WHERE pk = %(pk)s AND fk_identity = %(person)s",
                                        cArgs{{"pk", pk_identity_tag}, {"person", pk_identity}})});
}

}  // namespace qzDemographicRecord
