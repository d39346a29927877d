/*
 * Stores and reads laboratories, measurement types and test results, signs results, and turns
 * lists of results into a grid or a gnuplot data file. Writes run in a unit of work: the functions
 * given one leave the commit to their caller, the others open and commit their own. Signing
 * compares the review each result was read with against the stored one, so it depends on the
 * records the user was shown. The grid and the plot file take records already loaded and ask the
 * database nothing. The type-ahead sources are SQL texts handed to a match provider, and a
 * process-wide subscription queues a hook script when results change.
 */
#include "qzPathLab.hpp"

#include "qzDateTime.hpp"
#include "qzDispatcher.hpp"
#include "qzDispatcherEvents.hpp"
#include "qzHooks.hpp"
#include "qzI18N.hpp"
#include "qzLog2.hpp"
#include "qzSqlOrder.hpp"
#include "qzTools.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <set>
#include <map>
#include <mutex>
#include <stdexcept>

namespace qzPathLab {

using qzI18N::subst;
using qzI18N::tr;
using qzPG2::cArgs;
using qzPG2::cQuery;
using qzValue::cValue;

namespace {

const qzLog2::cLogger _log("qz.lab");

// None stays none, but a text of blanks becomes an empty text and still counts as given. The
// review functions rely on this: a blank comment empties the stored one, no comment leaves it
// alone.
std::optional<std::string> trimmed(const std::optional<std::string>& text)
{
    if (!text) return std::nullopt;
    return std::string(qzTools::trim(std::string_view(*text)));
}

// None becomes SQL null, while an empty text stays an empty text; the coalesce calls in the
// statements below tell the two apart.
cValue opt(const std::optional<std::string>& text)
{
    return text ? cValue(*text) : cValue();
}

// Day and time texts straight from the wall clock: the grid formats
// thousands of them, and these forms do not depend on the locale.
std::string day_text(const qzDateTime::cDateTime& t)
{
    const auto d = t.date();
    // The fixed widths make these texts sort in calendar order, which make_results_grid relies on:
    // "2001-09-30" comes before "2001-10-01", where unpadded months would not.
    return fmt::format("{:04d}-{:02d}-{:02d}", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                       static_cast<unsigned>(d.day()));
}

qzPG2::cRows ro(const std::string& sql, cArgs args = {})
{
    // A result without a row set is given back as an empty one, so callers need to test for
    // empty() alone.
    auto r = qzPG2::run_ro_queries({cQuery(sql, std::move(args))}, {.get_col_idx = true});
    return r.rows ? *r.rows : qzPG2::cRows{};
}


// The name is compared exactly, without trimming or folding of case.
std::optional<std::int64_t> lab_key_by_name(const std::string& name)
{
    auto rows = ro("SELECT pk FROM clin.test_org WHERE internal_name = %(name)s", cArgs{{"name", name}});
    if (rows.empty()) return std::nullopt;
    return rows.front()[0].as_int();
}


}  // namespace

// ---- laboratories -----------------------------------------------------------------

cTestOrg create_test_org(qzUnitOfWork::cUnitOfWork& unit, const std::string& name)
{
    // The stored name is the trimmed one, so " Lab A " and "Lab A" mean the same laboratory.
    const std::string trimmed_name(qzTools::trim(std::string_view(name)));
    if (trimmed_name.empty()) throw std::invalid_argument("a laboratory needs a name");
    auto made = unit.run_or_throw(
        {cQuery("INSERT INTO clin.test_org (internal_name) VALUES (%(name)s::text) RETURNING pk",
                cArgs{{"name", trimmed_name}})},
        {.return_data = true});
    // The new row can be seen only inside this transaction until the commit, hence the load
    // through the unit.
    return cTestOrg::load_existing(unit, made.rows->front()[0].as_int());
}

cTestOrg create_test_org(const std::string& name)
{
    qzUnitOfWork::cUnitOfWork unit;
    auto org = create_test_org(unit, name);
    unit.commit_or_throw();
    return org;
}

std::vector<cTestOrg> get_test_orgs(const std::string& order_by)
{
    const auto& st = cTestOrg::statements();
    // order_by is built into the statement text, since columns cannot be bound; the clause is made
    // from the columns listed in st.orderable.
    return cTestOrg::from_result(qzPG2::run_ro_queries(
        {cQuery(st.select + " " + qzSqlOrder::order_by_clause(order_by, st.orderable))}, {.get_col_idx = true}));
}

std::int64_t create_measurement_org(qzUnitOfWork::cUnitOfWork& unit, const cMeasurementOrgOptions& options)
{
    std::string name;
    std::optional<std::string> comment;
    // With a name given, a missing comment stays none and so reaches the statements as null.
    if (options.name) {
        name = std::string(qzTools::trim(std::string_view(*options.name)));
        comment = trimmed(options.comment);
    } else {
        // The translated text is itself the key the row is found by, so the laboratory used
        // depends on what tr gives for it.
        name = tr("inhouse lab");
        comment = options.comment ? trimmed(options.comment) : std::optional<std::string>(tr("auto-generated"));
    }
    // Two workstations at once meet in the unique name: the second one's
    // insert does nothing and the update finds the first one's row. An
    // existing comment stays unless a new one is given.
    unit.run_or_throw({cQuery("INSERT INTO clin.test_org (internal_name, comment) VALUES (%(name)s, %(comment)s) "
                              "ON CONFLICT (internal_name) DO NOTHING",
                              cArgs{{"name", name}, {"comment", opt(comment)}})});
    // The pk has to come from this update, because an insert that meets an existing name does
    // nothing and would return no row. A null comment keeps the stored one through coalesce; an
    // empty text replaces it. With "old" stored, null leaves "old" and "new" gives "new".
    auto r = unit.run_or_throw({cQuery("UPDATE clin.test_org SET comment = coalesce(%(comment)s::text, comment) "
                                       "WHERE internal_name = %(name)s RETURNING pk",
                                       cArgs{{"name", name}, {"comment", opt(comment)}})},
                               {.return_data = true});
    return r.rows->front()[0].as_int();
}

std::int64_t create_measurement_org(const cMeasurementOrgOptions& options)
{
    // The insert may wait for another transaction that is adding the same name, and the update
    // must then see the row that one committed. Under read committed each statement takes a new
    // snapshot; with one snapshot for the whole transaction that row would stay out of sight. A
    // caller passing its own unit to the other form needs the same setting.
    qzUnitOfWork::cUnitOfWork unit({.read_committed = true});
    const auto pk = create_measurement_org(unit, options);
    unit.commit_or_throw();
    return pk;
}

// ---- meta and unified types -----------------------------------------------------------

std::vector<cMetaTestType> get_meta_test_types()
{
    return cMetaTestType::from_result(qzPG2::run_ro_queries(
        {cQuery(cMetaTestType::statements().select + " ORDER BY abbrev")}, {.get_col_idx = true}));
}

void delete_meta_type(std::int64_t pk_meta_type)
{
    qzUnitOfWork::cUnitOfWork unit;
    unit.run_or_throw({cQuery("DELETE FROM clin.meta_test_type WHERE pk = %(pk)s", cArgs{{"pk", pk_meta_type}})});
    unit.commit_or_throw();
}

// The search goes by the meta type and not by this type alone, so a newer result of another type
// linked to the same meta type is found too. A type without a meta type gives none without a
// query.
std::optional<cTestResult> cUnifiedTestType::get_most_recent_result(std::int64_t pk_patient) const
{
    const auto meta = pk_meta_test_type();
    if (!meta) return std::nullopt;
    auto found = cTestResult::from_result(qzPG2::run_ro_queries(
        {cQuery(cTestResult::statements().select +
                    " WHERE pk_patient = %(pat)s AND pk_meta_test_type = %(meta)s ORDER BY clin_when DESC LIMIT 1",
                cArgs{{"pat", pk_patient}, {"meta", *meta}})},
        {.get_col_idx = true}));
    // No row means that the patient has no result under this meta type.
    if (found.empty()) return std::nullopt;
    return std::move(found.front());
}

// ---- measurement types -------------------------------------------------------------------

void cMeasurementType::write_field(const std::string& name, const cValue& value)
{
    // A laboratory may be given by its name here. The name is resolved before the field is
    // written, so an unknown one throws and leaves the record as it was; a key, or any other
    // field, goes straight on.
    if (name == "pk_test_org") {
        if (const auto* lab = value.get_if<std::string>()) {
            auto key = lab_key_by_name(*lab);
            if (!key)
                throw std::invalid_argument(
                    subst("[%s]: no test org for [%s], cannot set <%s>", {class_name(), *lab, name}));
            cBusinessDBObject::write_field(name, cValue(*key));
            return;
        }
    }
    cBusinessDBObject::write_field(name, value);
}

bool cMeasurementType::in_use() const
{
    // EXISTS gives one row whether or not a result uses the type, so the first row can be read
    // without a test. The server can stop at the first result it finds, where a count would visit
    // them all.
    auto rows = ro("SELECT EXISTS (SELECT 1 FROM clin.test_result WHERE fk_type = %(pk)s)", cArgs{{"pk", pk()}});
    return rows.front()[0].as_bool();
}

std::vector<cMeasurementType> get_measurement_types(const std::string& order_by)
{
    const auto& st = cMeasurementType::statements();
    return cMeasurementType::from_result(qzPG2::run_ro_queries(
        {cQuery(st.select + " " + qzSqlOrder::order_by_clause(order_by, st.orderable))}, {.get_col_idx = true}));
}

namespace {

// The where-part and arguments that find_measurement_type narrows by.
std::string type_condition(const cLab& lab, const std::optional<std::string>& abbrev,
                           const std::optional<std::string>& name, qzPG2::cNamedArgs& args)
{
    // The laboratory alone would match any of its types, and LIMIT 1 in type_query would then pick
    // one of them, so at least one of the two texts is required.
    if (!abbrev && !name) throw std::invalid_argument("must have <abbrev> and/or <name> set");
    std::string where;
    // A comparison with null is never true in SQL, so a missing laboratory needs a condition of
    // its own and no argument.
    if (!lab) {
        where = "pk_test_org IS NULL";
    } else if (const auto* key = std::get_if<std::int64_t>(&*lab)) {
        where = "pk_test_org = %(lab)s";
        args["lab"] = *key;
    } else {
        where = "internal_name_org = %(lab)s";
        args["lab"] = std::get<std::string>(*lab);
    }
    // Just the parts given narrow the search, and each puts its argument beside its condition so
    // that placeholders and args stay in step. Laboratory key 3 with abbreviation "GLU" gives
    // "pk_test_org = %(lab)s AND abbrev = %(abbrev)s" with lab 3 and abbrev "GLU"; types of any
    // name then match.
    if (abbrev) {
        where += " AND abbrev = %(abbrev)s";
        args["abbrev"] = *abbrev;
    }
    if (name) {
        where += " AND name = %(name)s";
        args["name"] = *name;
    }
    return where;
}

// Several types can match, for example when no name was given; ordering by key makes the lowest
// one win each time.
std::string type_query(const std::string& where)
{
    return cMeasurementType::statements().select + " WHERE " + where + " ORDER BY pk_test_type LIMIT 1";
}

}  // namespace

std::optional<cMeasurementType> find_measurement_type(const cLab& lab, const std::optional<std::string>& abbrev,
                                                      const std::optional<std::string>& name)
{
    qzPG2::cNamedArgs args;
    // Throws when both texts are missing, before anything is asked of the database.
    const auto where = type_condition(lab, abbrev, name, args);
    auto found = cMeasurementType::from_result(
        qzPG2::run_ro_queries({cQuery(type_query(where), cArgs(std::move(args)))}, {.get_col_idx = true}));
    if (found.empty()) return std::nullopt;
    return std::move(found.front());
}

cMeasurementType create_measurement_type(qzUnitOfWork::cUnitOfWork& unit, const cLab& lab, const std::string& abbrev,
                                         const std::optional<std::string>& unit_text,
                                         const std::optional<std::string>& name)
{
    {
        // An existing type is looked for first, and through the caller's unit, so that one added
        // earlier in the same transaction is found. It is returned as stored: unit_text is neither
        // compared with its conversion unit nor written to it.
        qzPG2::cNamedArgs args;
        const auto where = type_condition(lab, abbrev, name, args);
        auto found = cMeasurementType::from_result(
            unit.run_or_throw({cQuery(type_query(where), cArgs(std::move(args)))},
                              {.return_data = true, .get_col_idx = true}));
        if (!found.empty()) return std::move(found.front());
    }
    // This check comes after the lookup on purpose of order: a missing or blank unit matters just
    // for a new type, and a caller after an existing one may leave it out.
    if (!unit_text || qzTools::is_blank(*unit_text)) {
        std::string lab_text = "<none>";
        // std::visit prints whichever form the laboratory was given in, key or name.
        if (lab) lab_text = std::visit([](const auto& v) { return fmt::format("{}", v); }, *lab);
        _log.error("need <unit> to create test type: lab [{}], abbrev [{}], name [{}], unit [{}]", lab_text, abbrev,
                   name.value_or("<none>"), unit_text.value_or("<none>"));
        throw std::invalid_argument("need <unit> to create test type");
    }
    std::int64_t pk_lab = 0;
    if (!lab) {
        // A type stored without a laboratory named goes under the in-house one, made in the same
        // unit if need be, so that both are stored or neither.
        pk_lab = create_measurement_org(unit);
    } else if (const auto* key = std::get_if<std::int64_t>(&*lab)) {
        pk_lab = *key;
    } else {
        const auto& lab_name = std::get<std::string>(*lab);
        // Asked through the unit and not through lab_key_by_name, which reads outside of it and
        // would miss a laboratory added in this transaction.
        auto key_found = unit.run_or_throw(
            {cQuery("SELECT pk FROM clin.test_org WHERE internal_name = %(name)s", cArgs{{"name", lab_name}})},
            {.return_data = true});
        if (key_found.rows->empty()) throw std::invalid_argument(subst("no test org for [%s]", {lab_name}));
        pk_lab = key_found.rows->front()[0].as_int();
    }
    // Another workstation making the same type meanwhile: its row is taken.
    auto made = unit.run_or_throw(
        {cQuery("INSERT INTO clin.test_type (fk_test_org, abbrev, conversion_unit, name) "
                "VALUES (%(lab)s, %(abbrev)s, %(unit)s, %(name)s) "
                "ON CONFLICT (fk_test_org, abbrev, name) DO UPDATE SET abbrev = EXCLUDED.abbrev RETURNING pk",
                cArgs{{"lab", pk_lab}, {"abbrev", abbrev}, {"unit", *unit_text}, {"name", opt(name)}})},
        {.return_data = true});
    // On a conflict the statement sets abbrev to the value it already has. That changes nothing,
    // but it makes RETURNING give the pk of the existing row, which DO NOTHING would not. The type
    // loaded here can therefore be another workstation's, with its own conversion unit.
    return cMeasurementType::load_existing(unit, made.rows->front()[0].as_int());
}

cMeasurementType create_measurement_type(const cLab& lab, const std::string& abbrev,
                                         const std::optional<std::string>& unit_text,
                                         const std::optional<std::string>& name)
{
    // create_measurement_org may run inside this unit and has to see rows committed by others
    // after the transaction began, which read committed allows.
    qzUnitOfWork::cUnitOfWork unit({.read_committed = true});
    auto type = create_measurement_type(unit, lab, abbrev, unit_text, name);
    unit.commit_or_throw();
    return type;
}

void delete_measurement_type(std::int64_t pk_test_type)
{
    qzUnitOfWork::cUnitOfWork unit;
    unit.run_or_throw({cQuery("DELETE FROM clin.test_type WHERE pk = %(pk)s", cArgs{{"pk", pk_test_type}})});
    unit.commit_or_throw();
}

// ---- results ---------------------------------------------------------------------------------

std::optional<cValue> cTestResult::get_patient() const
{
    return cValue(pk_patient());
}

void cTestResult::write_field(const std::string& name, const cValue& value)
{
    static const std::set<std::string, std::less<>> numeric{"val_num", "val_normal_min", "val_normal_max",
                                                            "val_target_min", "val_target_max"};
    // These fields hold decimal numbers, so an integer or floating point value is turned into a
    // cNumeric by way of its text: 5 becomes the numeric "5". Other values for them, such as null
    // or a ready cNumeric, and all other fields pass on unchanged.
    if (numeric.contains(name)) {
        if (value.get_if<std::int64_t>() || value.get_if<double>()) {
            cRecord::write_field(name, cValue(qzValue::cNumeric(value.to_text())));
            return;
        }
    }
    cRecord::write_field(name, value);
}

std::vector<std::string> cTestResult::format(const cResultFormatOptions& options) const
{
    std::vector<std::string> lines;
    const std::string when =
        qzDateTime::pydt_strftime(clin_when(), {.format = options.date_format, .accuracy = qzDateTime::acc_minutes});
    // Missing parts are filled with empty texts, so the line keeps its shape. With all parts
    // present, it reads, after the time, "GLU (Glucose): 5.4 mmol/l", and " (+)" follows when
    // there is an indicator.
    std::string first = subst("%s %s (%s): %s %s", {when, unified_abbrev(), unified_name().value_or(""),
                                                   unified_val().value_or(""), val_unit().value_or("")});
    if (const auto indicator = abnormality_indicator().value_or(""); !indicator.empty())
        first += subst(" (%s)", {indicator});
    lines.push_back(std::move(first));

    // The two comments come from different fields, the result's own and the laboratory's note.
    // Each gets a line just when it holds more than blanks.
    if (options.with_comments) {
        if (const auto c = comment().value_or(""); !qzTools::is_blank(c))
            lines.push_back(subst(tr("   Doc: %s"), {std::string(qzTools::trim(std::string_view(c)))}));
        if (const auto n = note_test_org().value_or(""); !qzTools::is_blank(n))
            lines.push_back(subst(tr("   MTA: %s"), {std::string(qzTools::trim(std::string_view(n)))}));
    }
    if (options.with_review) {
        // There are three outcomes: an unreviewed result says so, a relevant one gets a line with
        // reviewer, time and judgement, and one that was reviewed but not marked relevant gets no
        // line at all.
        if (!reviewed()) {
            lines.push_back(tr("   unreviewed"));
        } else if (is_clinically_relevant().value_or(false)) {
            // Stays empty when no review time is known, and the line is written without it.
            std::string at;
            if (const auto t = last_reviewed())
                at = qzDateTime::pydt_strftime(*t, {.format = "%Y-%m-%d %H:%M", .accuracy = qzDateTime::acc_minutes});
            const bool abnormal = is_technically_abnormal().value_or(false);
            lines.push_back(subst("%s  %s: %s", {last_reviewer().value_or(""), at,
                                                 abnormal ? tr("abnormal and relevant") : tr("normal but relevant")}));
        }
    }
    return lines;
}

namespace {

// The reviews of these results, in one statement, each checked against the
// review as it was read (its row version; none: it had no review): a review
// another workstation added, changed or removed meanwhile is a conflict of
// the unit, never overwritten. A new review takes its defaults from the
// stored indicator; the reviewer of a new one is the server's default (the
// signing user), of a changed one set here.
void store_reviews(qzUnitOfWork::cUnitOfWork& unit, const std::vector<const cTestResult*>& results,
                   const cReviewOptions& options, const std::optional<std::string>& comment)
{
    // The two arrays are read side by side by unnest, so position n of one must belong to position
    // n of the other. Both are filled in the same pass for that reason.
    qzValue::cArray pks, versions;
    std::set<std::int64_t> seen;
    for (const auto* r : results) {
        // The rows expected below are counted by distinct key, so a result listed twice must enter
        // the arrays once. Keys 7, 7 and 9 give two entries and an expected count of 2; the
        // version of the first 7 is the one used.
        if (!seen.insert(r->pk()).second) continue;
        pks.items.emplace_back(r->pk());
        // Null marks a result that had no review when it was read, and the statement sends it to
        // the insert and not to the update.
        const auto version = r->review_row_version();
        versions.items.push_back(version ? cValue(*version) : cValue());
    }
    // A null version equals nothing in SQL, so the update takes the results that had a review and
    // the insert those that had none. A result stored either way gives back one row; one whose
    // review differs by now gives none, and the count falls short of expect_rows: 1 instead of 2
    // when one of two was changed. Without options, a new review of a result with indicator "+"
    // becomes abnormal and relevant, one with a blank indicator neither. has_comment keeps the old
    // comment apart from a new, empty one.
    unit.run_or_throw(
        {cQuery("WITH seen AS (SELECT * FROM unnest(%(pks)s::integer[], %(versions)s::integer[]) AS s (pk, version)), "
                "changed AS (UPDATE clin.reviewed_test_results r SET fk_reviewer = clin.current_staff_pk(), "
                "  is_technically_abnormal = coalesce(%(abnormal)s::boolean, r.is_technically_abnormal), "
                "  clinically_relevant = coalesce(%(relevant)s::boolean, r.clinically_relevant), "
                "  comment = CASE WHEN %(has_comment)s THEN %(comment)s::text ELSE r.comment END "
                "  FROM seen WHERE r.fk_reviewed_row = seen.pk AND r.row_version = seen.version "
                "  RETURNING r.fk_reviewed_row), "
                "added AS (INSERT INTO clin.reviewed_test_results "
                "  (fk_reviewed_row, is_technically_abnormal, clinically_relevant, comment) "
                "  SELECT tr.pk, d.abnormal, coalesce(%(relevant)s::boolean, d.abnormal), %(comment)s::text "
                "  FROM seen JOIN clin.test_result tr ON tr.pk = seen.pk "
                "  CROSS JOIN LATERAL (SELECT coalesce(%(abnormal)s::boolean, "
                "  coalesce(btrim(tr.abnormality_indicator), '') <> '') AS abnormal) d "
                "  WHERE seen.version IS NULL "
                "  ON CONFLICT (fk_reviewed_row) DO NOTHING RETURNING fk_reviewed_row) "
                "SELECT fk_reviewed_row FROM changed UNION ALL SELECT fk_reviewed_row FROM added",
                cArgs{{"pks", cValue(std::move(pks))},
                      {"versions", cValue(std::move(versions))},
                      {"abnormal", options.technically_abnormal ? cValue(*options.technically_abnormal) : cValue()},
                      {"relevant", options.clinically_relevant ? cValue(*options.clinically_relevant) : cValue()},
                      {"comment", opt(comment)},
                      {"has_comment", comment.has_value()}})},
        {.expect_rows = seen.size(),
         .conflict_message = tr("The review of a result was changed at another workstation after it was shown "
                                "here. Look at the results again before signing them.")});
}

// The options are tested for being given and not for their value, so an explicit "not abnormal"
// counts as something to store, and so does a blank comment, which arrives here as an empty text.
// sign_off alone is enough to store a review made of defaults.
bool nothing_to_store(const cReviewOptions& options, const std::optional<std::string>& comment)
{
    return !options.technically_abnormal && !options.clinically_relevant && !comment && !options.make_me_responsible &&
           !options.sign_off;
}

std::int64_t my_staff_key(qzUnitOfWork::cUnitOfWork& unit)
{
    // An account that is not on the staff gives null. The error thrown for it is no cFailedError,
    // so it passes through the catch clauses of set_review and sign_results and reaches their
    // caller before any commit.
    auto me = unit.run_or_throw({cQuery("SELECT clin.current_staff_pk()")}, {.return_data = true});
    if (me.rows->empty() || me.rows->front()[0].is_null())
        throw std::runtime_error("the current database account is no member of staff");
    return me.rows->front()[0].as_int();
}

}  // namespace

void cTestResult::set_review(qzUnitOfWork::cUnitOfWork& unit, const cReviewOptions& options)
{
    const auto comment = trimmed(options.comment);
    // Returns before any statement, so a call without content leaves the unit as it was.
    if (nothing_to_store(options, comment)) return;
    // The review goes first: a failure thrown here leaves the intended reviewer of this record
    // untouched.
    store_reviews(unit, {this}, options, comment);
    if (!options.make_me_responsible) return;
    set_pk_intended_reviewer(my_staff_key(unit));
    // The responsibility is a field of the result's own row, apart from the review's, so it takes
    // a save of the record.
    unit.save_or_throw(*this);
}

bool cTestResult::set_review(const cReviewOptions& options)
{
    qzUnitOfWork::cUnitOfWork unit;
    // A statement that failed and a commit that failed both come out as false; other exceptions,
    // such as the one from my_staff_key, go on to the caller.
    try {
        set_review(unit, options);
    } catch (const qzUnitOfWork::cFailedError&) {
        return false;
    }
    if (!unit.commit().ok()) return false;
    // The record still holds the review fields it was read with, including the row version that
    // store_reviews compares, so a further signing without this would be taken for a conflict. It
    // must follow the commit, as it reads outside the unit.
    refetch_payload(true);
    return true;
}

qzResult::cResult<void> sign_results(std::vector<cTestResult>& results, const cReviewOptions& options)
{
    const auto comment = trimmed(options.comment);
    // An empty list or empty options count as success, without opening a transaction.
    if (results.empty() || nothing_to_store(options, comment)) return qzResult::cResult<void>::success();
    // The keys are put aside in the caller's order, to ask for the same results after the commit.
    std::vector<std::int64_t> keys;
    std::vector<const cTestResult*> read;
    keys.reserve(results.size());
    for (const auto& r : results) {
        keys.push_back(r.pk());
        read.push_back(&r);
    }
    // One statement for all reviews; the responsibility is a save of each
    // result, guarded by its row version.
    qzUnitOfWork::cUnitOfWork unit;
    // Nothing is done in the catch clause, because the commit below is still called and its
    // outcome is what the caller gets. The loop stops at the first save that fails for the same
    // reason: the rest would be in vain, as the unit is stored as a whole.
    try {
        store_reviews(unit, read, options, comment);
        if (options.make_me_responsible) {
            // Asked once for all results, in the same transaction as the saves.
            const auto me = my_staff_key(unit);
            for (auto& r : results) {
                r.set_pk_intended_reviewer(me);
                if (!unit.save(r).ok()) break;
            }
        }
    } catch (const qzUnitOfWork::cFailedError&) {
    }
    auto done = unit.commit();
    // On failure the records are not read again, so the review fields and versions are still those
    // the user was shown.
    if (!done.ok()) return done;
    // Read back in one query, in the given order.
    qzValue::cArray pks;
    for (auto k : keys) pks.items.emplace_back(k);
    auto fresh = cTestResult::from_result(qzPG2::run_ro_queries(
        {cQuery(cTestResult::statements().select + " WHERE pk_test_result = ANY (%(pks)s::integer[])",
                cArgs{{"pks", cValue(std::move(pks))}})},
        {.get_col_idx = true}));
    // ANY returns the rows in no set order and a repeated key just once, so each is looked up by
    // key instead of by position. The map points into fresh, which must not change until the loop
    // below is done.
    std::map<std::int64_t, cTestResult*> by_key;
    for (auto& f : fresh) by_key.emplace(f.pk(), &f);
    // The fresh record is copied and not moved, since the same key may stand in results twice. A
    // result deleted since the commit is not in the map and keeps its old content.
    for (auto& r : results)
        if (auto it = by_key.find(r.pk()); it != by_key.end()) r = *it->second;
    return done;
}

cTestResult create_test_result(qzUnitOfWork::cUnitOfWork& unit, std::int64_t encounter, std::int64_t episode,
                               std::int64_t type, std::int64_t intended_reviewer, const std::optional<cValue>& val_num,
                               const std::optional<std::string>& val_alpha,
                               const std::optional<std::string>& val_unit)
{
    // The texts are trimmed in the statement, so callers may pass value and unit as typed. A
    // missing number is stored as null, which the cast to numeric allows for.
    auto made = unit.run_or_throw(
        {cQuery("INSERT INTO clin.test_result (fk_encounter, fk_episode, fk_type, fk_intended_reviewer, "
                "val_num, val_alpha, val_unit) VALUES (%(enc)s, %(epi)s, %(type)s, %(reviewer)s, "
                "%(num)s::numeric, qz.nullify_empty_string(btrim(%(alpha)s::text)), "
                "qz.nullify_empty_string(btrim(%(unit)s::text))) RETURNING pk",
                cArgs{{"enc", encounter},
                      {"epi", episode},
                      {"type", type},
                      {"reviewer", intended_reviewer},
                      {"num", val_num.value_or(cValue())},
                      {"alpha", opt(val_alpha)},
                      {"unit", opt(val_unit)}})},
        {.return_data = true});
    return cTestResult::load_existing(unit, made.rows->front()[0].as_int());
}

cTestResult create_test_result(std::int64_t encounter, std::int64_t episode, std::int64_t type,
                               std::int64_t intended_reviewer, const std::optional<cValue>& val_num,
                               const std::optional<std::string>& val_alpha, const std::optional<std::string>& unit_text)
{
    qzUnitOfWork::cUnitOfWork unit;
    // The record is read back before the commit, and reaches the caller just if the commit
    // succeeded.
    auto result = create_test_result(unit, encounter, episode, type, intended_reviewer, val_num, val_alpha, unit_text);
    unit.commit_or_throw();
    return result;
}

void delete_test_result(std::int64_t pk_test_result)
{
    qzUnitOfWork::cUnitOfWork unit;
    unit.run_or_throw({cQuery("DELETE FROM clin.test_result WHERE pk = %(pk)s", cArgs{{"pk", pk_test_result}})});
    unit.commit_or_throw();
}

qzResult::cResult<void> delete_test_results(const std::vector<std::int64_t>& pk_test_results)
{
    qzUnitOfWork::cUnitOfWork unit;
    qzValue::cArray keys;
    for (auto pk : pk_test_results) keys.items.emplace_back(pk);
    // The outcome of run is not looked at here, because commit reports for the unit as a whole;
    // unlike delete_test_result, this form returns a failure instead of throwing it. An empty list
    // matches no row and deletes nothing.
    unit.run({cQuery("DELETE FROM clin.test_result WHERE pk = ANY (%(pks)s::integer[])",
                     cArgs{{"pks", cValue(std::move(keys))}})});
    return unit.commit();
}

// ---- a patient's results -----------------------------------------------------------------------

std::string result_time_text(const qzDateTime::cDateTime& t)
{
    // Seconds are cut off, not rounded: 08:15:59 gives 495 minutes, and 495 / 60 and 495 % 60 make
    // "08:15". The time of day is the local one, like the days in day_text.
    const auto tod = std::chrono::duration_cast<std::chrono::minutes>(qzDateTime::time_of_day(t.local()));
    return fmt::format("{:02d}:{:02d}", tod.count() / 60, tod.count() % 60);
}

std::vector<cTestResult> get_results_of_patient(std::int64_t pk_patient)
{
    auto results = cTestResult::from_result(qzPG2::run_ro_queries(
        {cQuery(cTestResult::statements().select + " WHERE pk_patient = %(pat)s", cArgs{{"pat", pk_patient}})},
        {.get_col_idx = true}));
    // The sort works on small keys, so the fields are read from each record once and not at every
    // comparison, and the large records stay where they are until their place is known. "at" is
    // the record's index in results.
    struct cKey {
        qzDateTime::cDateTime when;
        std::int64_t episode;
        std::string name;
        std::size_t at;
    };
    std::vector<cKey> order;
    order.reserve(results.size());
    for (std::size_t i = 0; i < results.size(); ++i)
        order.push_back({results[i].clin_when(), results[i].pk_episode(), results[i].unified_name().value_or(""), i});
    // Newest first; at the same time the lower episode key comes first, and within an episode the
    // names go by byte order, a missing name counting as empty. std::sort is not stable, so
    // results equal in all three come in no set order.
    std::sort(order.begin(), order.end(), [](const cKey& a, const cKey& b) {
        if (a.when != b.when) return a.when > b.when;
        if (a.episode != b.episode) return a.episode < b.episode;
        return a.name < b.name;
    });
    std::vector<cTestResult> sorted;
    sorted.reserve(results.size());
    // Each index occurs once in order, so no record is moved from twice; results is left with
    // emptied records and is not used again.
    for (const auto& k : order) sorted.push_back(std::move(results[k.at]));
    return sorted;
}

std::vector<cTestResult> get_results_of_patient_oldest_first(std::int64_t pk_patient)
{
    // Results with the same time come in no set order, as clin_when is the one sort column.
    return cTestResult::from_result(qzPG2::run_ro_queries(
        {cQuery(cTestResult::statements().select + " WHERE pk_patient = %(pat)s ORDER BY clin_when",
                cArgs{{"pat", pk_patient}})},
        {.get_col_idx = true}));
}

std::vector<cUnifiedTestType> get_test_types_for_results(std::int64_t pk_patient)
{
    // The newest result of a type places it. The results' own table and
    // their encounters give the patient's types and times: the results'
    // view would join ten tables for each of a long record's thousands of
    // results to yield two columns.
    std::string select = cUnifiedTestType::statements().select;
    // Grouping by type leaves one row with the latest time for each type, so the join repeats no
    // type, and being an inner join it drops the types this patient has no result of. A type last
    // measured today comes before one last measured a year ago; types with the same latest time go
    // by name.
    return cUnifiedTestType::from_result(qzPG2::run_ro_queries(
        {cQuery("SELECT utt.* FROM (" + select + ") utt "
                "JOIN (SELECT tr.fk_type AS pk_test_type, max(tr.clin_when) AS latest FROM clin.test_result tr "
                "JOIN clin.encounter e ON e.pk = tr.fk_encounter "
                "WHERE e.fk_patient = %(pat)s GROUP BY tr.fk_type) used USING (pk_test_type) "
                "ORDER BY used.latest DESC, utt.unified_name",
                cArgs{{"pat", pk_patient}})},
        {.get_col_idx = true}));
}

qzPG2::cRows get_dates_for_results(std::int64_t pk_patient)
{
    // DISTINCT compares the truncated times, so three results on one day give one row. The newest
    // day comes first, as in make_results_grid.
    return ro("SELECT DISTINCT date_trunc('day', clin_when) AS cwhen FROM clin.v_test_results "
              "WHERE pk_patient = %(pat)s ORDER BY cwhen DESC",
              cArgs{{"pat", pk_patient}});
}

// ---- the grid ----------------------------------------------------------------------------------

cResultsGrid make_results_grid(const std::vector<cTestResult>& results)
{
    // The cells hold pointers to the elements of results. The grid must not outlive that vector,
    // and the vector must not be resized or reordered while the grid is in use.
    cResultsGrid grid;
    // The map serves as a sorted set and its bool is never read. std::greater puts the newest day
    // first, because the day texts sort like dates.
    std::map<std::string, bool, std::greater<>> days;
    for (const auto& r : results) {
        const std::string day = day_text(r.clin_when());
        days.emplace(day, true);
        // Missing rows and cells are created on the way. Results of the same abbreviation and day
        // share a cell, in the order they have in the input: two glucose values of one morning
        // give one cell with two pointers.
        grid.rows[r.unified_abbrev()][day].push_back(&r);
    }
    for (const auto& [day, unused] : days) grid.days.push_back(day);
    return grid;
}

// ---- the plot data file ------------------------------------------------------------------------

namespace {

// A text column in gnuplot's string syntax: always in double quotes, so
// that blanks and "#" stay in it. gnuplot reads backslash escapes there, so
// a backslash is doubled; a double quote would end the string (it knows no
// escape for one) and becomes a single one; a line end would end the data
// line and becomes a blank.
std::string quoted(const std::string& text)
{
    // The text 5"\x comes out as "5'\\x", with the outer quotes being part of the column.
    std::string out = "\"";
    for (char c : text) {
        if (c == '"')
            out += '\'';
        else if (c == '\\')
            out += "\\\\";
        else if (c == '\n' || c == '\r' || c == '\t')
            out += ' ';
        else
            out += c;
    }
    return out + "\"";
}

// The placeholder keeps the number of columns the same on every line: columns are split at blanks,
// so a bound left out would move the following ones to the left.
std::string number_or_unknown(const std::optional<qzValue::cNumeric>& v)
{
    return v ? v->text() : std::string("\"<?>\"");
}

}  // namespace

std::filesystem::path export_results_for_gnuplot(const std::vector<cTestResult>& results,
                                                 const std::optional<std::filesystem::path>& filename)
{
    const auto path = filename ? *filename : qzTools::get_unique_filename({.prefix = "qz2gpl-", .suffix = ".dat"});
    // An existing file of that name is emptied first.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::filesystem::filesystem_error("cannot write", path, std::make_error_code(std::errc::io_error));
    const std::string rule(61, '-');
    // gnuplot skips lines that start with "#". The list describes the columns in the order the
    // data lines below write them and has to change along with them.
    out << "# " << tr("Quorel test results export for Gnuplot plotting") << "\n"
        << "# " << rule << "\n"
        << "# first line of index: test type abbreviation & name\n"
        << "#\n"
        << "# clin_when at full precision\n"
        << "# value\n"
        << "# unit\n"
        << "# unified (target or normal) range: lower bound\n"
        << "# unified (target or normal) range: upper bound\n"
        << "# normal range: lower bound\n"
        << "# normal range: upper bound\n"
        << "# target range: lower bound\n"
        << "# target range: upper bound\n"
        << "# clin_when formatted into string as x-axis tic label\n"
        << "# " << rule << "\n";

    // Groups in the order of their first result.
    std::vector<std::string> order;
    // The map finds a group by its name, while order keeps the sequence of first appearance, which
    // a sorted map would lose. Both hold for this call; the pointers go to the caller's results.
    std::map<std::string, std::vector<const cTestResult*>> groups;
    for (const auto& r : results) {
        // Results without a unified name fall together into one group with an empty name.
        const auto name = r.unified_name().value_or("");
        auto [it, added] = groups.try_emplace(name);
        if (added) order.push_back(name);
        it->second.push_back(&r);
    }
    const std::string blank_comment =
        "# " + tr("blank line inserted to allow for discontinued line drawing for same-day values");
    for (const auto& name : order) {
        const auto& group = groups[name];
        const cTestResult& first = *group.front();
        const auto title = quoted(first.unified_abbrev() + " (" + first.unified_name().value_or("") + ")");
        // Two blank lines begin a new data set for gnuplot, which a script then picks by its
        // index. The abbreviation is taken from the group's first result, even when others in the
        // group differ.
        out << "\n\n" << title << " " << title << "\n";
        std::optional<std::string> previous_day;
        for (const auto* r : group) {
            const auto when = r->clin_when();
            const std::string day = day_text(when);
            // The data line before has ended already, so the first line end here makes a blank
            // line, at which gnuplot interrupts the drawn line. Just neighbours are compared:
            // results at 08:00 and 14:30 are split if they follow each other in the input, so the
            // input should be in order of time.
            if (previous_day && *previous_day == day) out << "\n" << blank_comment << "\n";
            previous_day = day;
            // The underscore keeps day and time together in one column; a blank would split them.
            const std::string stamp = day + "_" + result_time_text(when);
            // A numeric value stays a bare number for plotting; a text one
            // is quoted like every other text column.
            const auto num = r->val_num();
            const std::string value = num ? num->text() : quoted(r->unified_val().value_or(""));
            const auto unit = r->val_unit().value_or("");
            // This text has blanks in it and needs the quotes to remain a single column.
            const std::string tic =
                quoted(qzDateTime::pydt_strftime(when, {.format = "%b %d %H:%M", .accuracy = qzDateTime::acc_minutes}));
            // Ten columns: time, value, unit, three pairs of bounds and the label. Plot scripts
            // address columns by number, so a new one belongs at the end.
            out << stamp << ' ' << value << ' ' << (unit.empty() ? std::string("\"<?>\"") : quoted(unit)) << ' '
                << number_or_unknown(r->unified_target_min()) << ' ' << number_or_unknown(r->unified_target_max())
                << ' ' << number_or_unknown(r->val_normal_min()) << ' ' << number_or_unknown(r->val_normal_max())
                << ' ' << number_or_unknown(r->val_target_min()) << ' ' << number_or_unknown(r->val_target_max())
                << ' ' << tic << "\n";
        }
    }
    // Closing writes out what is still buffered, so an error such as a full disk may show up just
    // now. Stream errors also stay set once they occur, so the one test below covers all the
    // writes above.
    out.close();
    if (!out) throw std::filesystem::filesystem_error("cannot write", path, std::make_error_code(std::errc::io_error));
    return path;
}

// ---- type-ahead sources ------------------------------------------------------------------------

namespace {

using qzMatchProvider::make_sql_provider;

// The typed text inside a term, without a pattern.
std::string contains(std::string_view column, std::string_view placeholder)
{
    // strpos looks for plain text, so "%" and "_" in the input have no special meaning, as they
    // would with LIKE. The column becomes part of the statement and must come from code, never
    // from input; the typed text is bound. For "term" and "test_name" the result is "AND
    // strpos(lower(term), lower(%(test_name)s)) > 0".
    return fmt::format("AND strpos(lower({}), lower(%({})s)) > 0", column, placeholder);
}

}  // namespace

std::unique_ptr<qzMatchProvider::cMatchProvider> make_unit_match_provider()
{
    // A pattern for the three unit columns of the same table: fmt puts the column name in place of
    // {0} and leaves the %(...)s parts alone, since just braces mean something to it. Any other
    // brace added here would have to be doubled.
    const std::string loinc_units =
        " SELECT {0} AS data, {0} || ' (' || term || ')' AS label, 3 AS rank FROM ref.loinc"
        "  WHERE {0} IS NOT NULL AND {0} %(fragment_condition)s %(ctx_loinc_code)s %(ctx_loinc_name)s";
    // DISTINCT ON keeps the first row of each unit and requires sorting by data first, so an outer
    // query is needed to sort by rank afterwards. A unit such as "mg/dl" found in the results with
    // rank 1 and in ref.loinc with rank 3 is offered once, with the label from the results. Units
    // of blanks alone are dropped before that.
    std::string query =
        "SELECT data, label FROM ("
        " SELECT DISTINCT ON (data) data, label, rank FROM ("
        "  SELECT r.val_unit AS data, r.val_unit || ' (' || coalesce(r.name_tt, r.abbrev_tt) || ')' AS label, 1 AS rank"
        "   FROM clin.v_test_results r JOIN clin.test_type t ON t.pk = r.pk_test_type"
        "   WHERE r.val_unit IS NOT NULL AND (r.val_unit %(fragment_condition)s OR t.conversion_unit %(fragment_condition)s)"
        "   %(ctx_result_type)s %(ctx_result_name)s"
        "  UNION ALL"
        "  SELECT conversion_unit, conversion_unit || ' (' || coalesce(name, abbrev) || ')', 2 FROM clin.test_type"
        "   WHERE conversion_unit IS NOT NULL AND conversion_unit %(fragment_condition)s %(ctx_type_name)s"
        "  UNION ALL" + fmt::format(fmt::runtime(loinc_units), "ipcc_units") +
        "  UNION ALL" + fmt::format(fmt::runtime(loinc_units), "submitted_units") +
        "  UNION ALL" + fmt::format(fmt::runtime(loinc_units), "example_units") +
        "  UNION ALL"
        "  SELECT unit, unit, 1 FROM ref.atc WHERE unit IS NOT NULL AND unit %(fragment_condition)s"
        "  UNION ALL"
        "  SELECT unit, unit, 1 FROM ref.consumable_substance"
        "   WHERE unit IS NOT NULL AND unit %(fragment_condition)s %(ctx_substance)s"
        " ) AS candidates WHERE btrim(data) <> '' ORDER BY data, rank, label"
        ") AS best ORDER BY rank, label LIMIT 50";
    // Each key names a %(ctx_...)s mark in the query. Three of the parts share the placeholder
    // test_name, so one context value narrows results, types and LOINC terms together. A part may
    // use just the columns and aliases of the subquery its mark stands in: "r." exists in the
    // first one alone.
    auto mp = make_sql_provider(
        std::move(query),
        {.context = {{"ctx_result_type", {.where_part = "AND r.pk_test_type = %(pk_type)s", .placeholder = "pk_type"}},
                     {"ctx_result_name",
                      {.where_part = "AND %(test_name)s IN (r.name_tt, r.name_meta, r.code_tt, r.abbrev_meta)",
                       .placeholder = "test_name"}},
                     {"ctx_type_name",
                      {.where_part = "AND %(test_name)s IN (name, code, abbrev)", .placeholder = "test_name"}},
                     {"ctx_loinc_code", {.where_part = "AND code = %(loinc)s", .placeholder = "loinc"}},
                     {"ctx_loinc_name", {.where_part = contains("term", "test_name"), .placeholder = "test_name"}},
                     {"ctx_substance",
                      {.where_part = contains("description", "substance"), .placeholder = "substance"}}},
         .thresholds = {1, 2, 4}});
    return mp;
}

std::unique_ptr<qzMatchProvider::cMatchProvider> make_indicator_match_provider()
{
    auto mp = make_sql_provider(
        "SELECT DISTINCT abnormality_indicator, abnormality_indicator FROM clin.v_test_results "
        "WHERE abnormality_indicator %(fragment_condition)s ORDER BY 1 LIMIT 25",
        {.thresholds = {1, 1, 2}});
    // Signs are what indicators are made of: only these few are ignored.
    mp->set_ignored_chars(R"([.'\\\[\]#$%_]+")");
    // Plus and minus are neither among the ignored characters nor separators here, so a typed "++"
    // remains one word.
    mp->set_word_separators("[ \t&:]+");
    return mp;
}

std::unique_ptr<qzMatchProvider::cMatchProvider> make_measurement_type_match_provider(const std::string& in_house)
{
    // The label falls back twice: to the abbreviation for a type without a name, and to the
    // in_house text for one without a laboratory name. A type "Glucose" of no laboratory reads
    // "Glucose (" followed by that text and ")".
    const std::string label =
        "coalesce(u.name_tt, u.abbrev_tt) || ' (' || coalesce(o.internal_name, %(in_house)s::text) || ')'";
    // A left join, so that types without a laboratory are still offered.
    const std::string from = " FROM clin.v_unified_test_types u LEFT JOIN clin.test_org o ON o.pk = u.pk_test_org WHERE ";
    std::string query = "SELECT DISTINCT ON (label) data, label FROM (";
    const char* columns[] = {"u.name_meta", "u.name_tt", "u.abbrev_meta", "u.code_tt"};
    // One select for each column, joined by three UNION ALL. A type found through its name and its
    // code comes up twice, with the same label, and the DISTINCT ON (label) around them reduces it
    // to one entry.
    for (int i = 0; i < 4; ++i) {
        if (i > 0) query += " UNION ALL ";
        query += "SELECT u.pk_test_type AS data, " + label + " AS label" + from + columns[i] + " %(fragment_condition)s";
    }
    query += ") AS found ORDER BY label LIMIT 50";
    auto mp = make_sql_provider(
        std::move(query),
        {.thresholds = {1, 2, 4}, .params = {{"in_house", cValue(in_house)}}});
    // These separators also split at a colon and an at sign, so what stands on either side of one
    // is taken as separate words.
    mp->set_word_separators("[ \t:@]+");
    return mp;
}

std::unique_ptr<qzMatchProvider::cMatchProvider> make_test_org_match_provider()
{
    // The laboratory's key is the data and its name the label shown.
    return make_sql_provider("SELECT pk, internal_name FROM clin.test_org WHERE internal_name %(fragment_condition)s "
                             "ORDER BY internal_name LIMIT 50",
                             {.thresholds = {1, 2, 4}});
}

std::unique_ptr<qzMatchProvider::cMatchProvider> make_test_type_name_match_provider()
{
    // Several laboratories can have a type of the same name. DISTINCT ON offers the name once, and
    // sorting by pk after it makes the lowest key stand for all of them, so the key does not tell
    // which laboratory is meant.
    return make_sql_provider(
        "SELECT DISTINCT ON (name) pk, name FROM clin.test_type WHERE name %(fragment_condition)s "
        "ORDER BY name, pk LIMIT 50",
        {.thresholds = {1, 2, 4}});
}

std::unique_ptr<qzMatchProvider::cMatchProvider> make_test_type_abbrev_match_provider()
{
    // As with the names, an abbreviation shared by several types is offered once, with the lowest
    // key.
    return make_sql_provider(
        "SELECT DISTINCT ON (abbrev) pk, abbrev FROM clin.test_type WHERE abbrev %(fragment_condition)s "
        "ORDER BY abbrev, pk LIMIT 50",
        {.thresholds = {1, 2, 3}});
}

std::unique_ptr<qzMatchProvider::cMatchProvider> make_loinc_match_provider()
{
    // Each source is cut to 50 rows on its own before the union, so a short input cannot draw in
    // the whole catalogue; the parentheses are what ties each LIMIT to its own select. Terms in
    // the current language and in English are asked for separately, so that both get their share,
    // and then in any language. A row found by several of them has the same label and is offered
    // once, while two translations of a code remain two entries.
    return make_sql_provider(
        "SELECT DISTINCT ON (label) data, label FROM ("
        " (SELECT loinc AS data, loinc || ': ' || abbrev || coalesce(' (' || name || ')', '') AS label"
        "   FROM clin.test_type WHERE loinc %(fragment_condition)s LIMIT 50)"
        " UNION ALL"
        " (SELECT code, code || ': ' || term FROM ref.v_coded_terms WHERE coding_system = 'LOINC'"
        "   AND lang = i18n.get_curr_lang() AND (code %(fragment_condition)s OR term %(fragment_condition)s) LIMIT 50)"
        " UNION ALL"
        " (SELECT code, code || ': ' || term FROM ref.v_coded_terms WHERE coding_system = 'LOINC'"
        "   AND lang = 'en_EN' AND (code %(fragment_condition)s OR term %(fragment_condition)s) LIMIT 50)"
        " UNION ALL"
        " (SELECT code, code || ': ' || term FROM ref.v_coded_terms WHERE coding_system = 'LOINC'"
        "   AND (code %(fragment_condition)s OR term %(fragment_condition)s) LIMIT 50)"
        ") AS found ORDER BY label LIMIT 50",
        {.thresholds = {1, 2, 4}});
}

// ---- hook --------------------------------------------------------------------------------------

namespace {
// The script is queued, not run here, so the handler that calls this does not have to wait for it.
void on_test_result_modified()
{
    qzHooks::queue_hook_script("after_test_result_modified");
}
}  // namespace

void connect_test_result_hook()
{
    // Calling this again does nothing; a second subscription would queue the script twice for one
    // change.
    static std::once_flag once;
    std::call_once(once, [] {
        // Lives as long as the process, as the hook it queues.
        qzDispatcher::keep_for_process(
            qzDispatcher::subscribe<qzDispatcher::cRowsChanged>([](const qzDispatcher::cRowsChanged& e) {
                // The event is sent for changes to other tables too, so those without
                // clin.test_result are passed over.
                if (e.of({"clin.test_result"})) on_test_result_modified();
            }));
    });
}

}  // namespace qzPathLab
