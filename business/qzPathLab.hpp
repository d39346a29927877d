#pragma once
// Test results and what they hang on: laboratories (test organisations),
// test types, meta types that unify the types of several laboratories, and
// the results of a patient with their review (signature). Also the layout
// of the grid of results (the exporters make its LaTeX for forms and its
// plain text), and the data file a plot script gets to draw.
//
// A review exists at most once per result: signing again changes it, but
// only the review as the result object read it (review_row_version): one
// another workstation added or changed since is a conflict ("cannot update
// row"), never overwritten. Who signs is the staff member of the connected
// database account.
//
// Database errors reach the caller.

#include "qzBusinessDBObject.hpp"
#include "qzDateTime.hpp"
#include "qzMatchProvider.hpp"
#include "qzPG2.hpp"
#include "qzRecord.hpp"
#include "qzResult.hpp"
#include "qzUnitOfWork.hpp"
#include "qzValue.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

namespace qzPathLab {

using qzBusinessDBObject::cRowBundle;

// ---- laboratories -----------------------------------------------------------------

// One row of clin.v_test_orgs, stored in clin.test_org; empty texts are
// stored as none.
class cTestOrg : public qzRecord::cRecord<cTestOrg> {
public:
    static constexpr qzRecord::cSource source{
        .class_name = "cTestOrg", .view = "clin.v_test_orgs", .table = "clin.test_org"};
    static constexpr auto fields = std::tuple{
        qzRecord::key<"pk", std::int64_t>(),
        qzRecord::read_only<"fk_org", std::optional<std::int64_t>>(),
        qzRecord::updatable<"internal_name", std::string>({.value = "qz.nullify_empty_string({}::text)"}),
        qzRecord::updatable<"contact", std::optional<std::string>>({.value = "qz.nullify_empty_string({}::text)"}),
        qzRecord::updatable<"comment", std::optional<std::string>>({.value = "qz.nullify_empty_string({}::text)"}),
        qzRecord::version<"xmin_test_org">()};
    QZ_FIELD(pk)
    QZ_FIELD(fk_org)
    QZ_FIELD(internal_name)
    QZ_FIELD(contact)
    QZ_FIELD(comment)
    explicit cTestOrg(cRowBundle row) : cRecord(std::move(row)) {}
    std::optional<qzValue::cValue> get_patient() const override { return std::nullopt; }
};

// Inserts a laboratory with the trimmed name (blank: std::invalid_argument)
// in the caller's unit, or at once.
cTestOrg create_test_org(qzUnitOfWork::cUnitOfWork& unit, const std::string& name);
cTestOrg create_test_org(const std::string& name);
// `order_by`: columns of clin.v_test_orgs (pk, fk_org, internal_name,
// contact, comment) with ASC/DESC; std::invalid_argument for anything else.
std::vector<cTestOrg> get_test_orgs(const std::string& order_by = "internal_name");

struct cMeasurementOrgOptions {
    std::optional<std::string> name{};     // none: the translated "inhouse lab"
    std::optional<std::string> comment{};  // trimmed
};
// The key of the laboratory with that internal name, inserted when
// missing (without name: with the translated comment "auto-generated").
// An existing one takes a given comment; without one it keeps its own.
// In the caller's unit (read committed, so that another workstation's new
// laboratory is found), or at once.
std::int64_t create_measurement_org(qzUnitOfWork::cUnitOfWork& unit, const cMeasurementOrgOptions& options = {});
std::int64_t create_measurement_org(const cMeasurementOrgOptions& options = {});

// ---- test types -----------------------------------------------------------------

class cTestResult;

// One row of clin.meta_test_type; read only.
class cMetaTestType : public qzRecord::cRecord<cMetaTestType> {
public:
    static constexpr qzRecord::cSource source{.class_name = "cMetaTestType", .view = "clin.meta_test_type"};
    static constexpr auto fields = std::tuple{
        qzRecord::key<"pk", std::int64_t>(),
        qzRecord::read_only<"abbrev", std::string>(),
        qzRecord::read_only<"name", std::optional<std::string>>(),
        qzRecord::read_only<"loinc", std::optional<std::string>>(),
        qzRecord::read_only<"comment", std::optional<std::string>>()};
    QZ_FIELD(pk)
    QZ_FIELD(abbrev)
    QZ_FIELD(name)
    QZ_FIELD(loinc)
    QZ_FIELD(comment)
    explicit cMetaTestType(cRowBundle row) : cRecord(std::move(row)) {}
    std::optional<qzValue::cValue> get_patient() const override { return std::nullopt; }
};
// Ordered by abbreviation.
std::vector<cMetaTestType> get_meta_test_types();
void delete_meta_type(std::int64_t pk_meta_type);

// One row of clin.v_unified_test_types: a test type under its meta type's
// abbreviation, name and LOINC where it has one; read only.
class cUnifiedTestType : public qzRecord::cRecord<cUnifiedTestType> {
public:
    static constexpr qzRecord::cSource source{.class_name = "cUnifiedTestType", .view = "clin.v_unified_test_types"};
    static constexpr auto fields = std::tuple{
        qzRecord::key<"pk_test_type", std::int64_t>(),
        qzRecord::read_only<"unified_abbrev", std::string>(),
        qzRecord::read_only<"unified_name", std::optional<std::string>>(),
        qzRecord::read_only<"unified_loinc", std::optional<std::string>>(),
        qzRecord::read_only<"abbrev_tt", std::string>(),
        qzRecord::read_only<"name_tt", std::optional<std::string>>(),
        qzRecord::read_only<"loinc_tt", std::optional<std::string>>(),
        qzRecord::read_only<"code_tt", std::optional<std::string>>(),
        qzRecord::read_only<"coding_system_tt", std::optional<std::string>>(),
        qzRecord::read_only<"comment_tt", std::optional<std::string>>(),
        qzRecord::read_only<"conversion_unit", std::optional<std::string>>(),
        qzRecord::read_only<"pk_test_org", std::int64_t>(),
        qzRecord::read_only<"pk_meta_test_type", std::optional<std::int64_t>>(),
        qzRecord::read_only<"abbrev_meta", std::optional<std::string>>(),
        qzRecord::read_only<"name_meta", std::optional<std::string>>(),
        qzRecord::read_only<"loinc_meta", std::optional<std::string>>(),
        qzRecord::read_only<"comment_meta", std::optional<std::string>>()};
    QZ_FIELD(pk_test_type)
    QZ_FIELD(unified_abbrev)
    QZ_FIELD(unified_name)
    QZ_FIELD(unified_loinc)
    QZ_FIELD(abbrev_tt)
    QZ_FIELD(name_tt)
    QZ_FIELD(loinc_tt)
    QZ_FIELD(code_tt)
    QZ_FIELD(coding_system_tt)
    QZ_FIELD(comment_tt)
    QZ_FIELD(conversion_unit)
    QZ_FIELD(pk_test_org)
    QZ_FIELD(pk_meta_test_type)
    QZ_FIELD(abbrev_meta)
    QZ_FIELD(name_meta)
    QZ_FIELD(loinc_meta)
    QZ_FIELD(comment_meta)
    explicit cUnifiedTestType(cRowBundle row) : cRecord(std::move(row)) {}
    std::int64_t pk() const { return pk_test_type(); }
    std::optional<qzValue::cValue> get_patient() const override { return std::nullopt; }
    // The patient's newest result of any type of this type's meta type;
    // none without meta type.
    std::optional<cTestResult> get_most_recent_result(std::int64_t pk_patient) const;
};

// A laboratory given by key or by internal name; none: a type without
// laboratory (when finding) or the in-house laboratory (when creating).
using cLab = std::optional<std::variant<std::int64_t, std::string>>;

// One row of clin.v_test_types, stored in clin.test_type.
class cMeasurementType : public qzRecord::cRecord<cMeasurementType> {
public:
    static constexpr qzRecord::cSource source{
        .class_name = "cMeasurementType", .view = "clin.v_test_types", .table = "clin.test_type"};
    static constexpr auto fields = std::tuple{
        qzRecord::key<"pk_test_type", std::int64_t>({.column = "pk"}),
        qzRecord::updatable<"abbrev", std::string>({.value = "{}::text"}),
        qzRecord::updatable<"name", std::optional<std::string>>({.value = "{}::text"}),
        qzRecord::updatable<"loinc", std::optional<std::string>>({.value = "qz.nullify_empty_string({}::text)"}),
        qzRecord::updatable<"code", std::optional<std::string>>({.value = "qz.nullify_empty_string({}::text)"}),
        qzRecord::updatable<"coding_system", std::optional<std::string>>(
            {.value = "qz.nullify_empty_string({}::text)"}),
        qzRecord::updatable<"comment_type", std::optional<std::string>>(
            {.column = "comment", .value = "qz.nullify_empty_string({}::text)"}),
        qzRecord::updatable<"conversion_unit", std::optional<std::string>>(
            {.value = "qz.nullify_empty_string({}::text)"}),
        qzRecord::updatable<"pk_test_org", std::int64_t>({.column = "fk_test_org", .value = "{}::integer"}),
        qzRecord::read_only<"internal_name_org", std::string>(),
        qzRecord::read_only<"contact", std::optional<std::string>>(),
        qzRecord::read_only<"comment_org", std::optional<std::string>>(),
        qzRecord::read_only<"pk_meta_test_type", std::optional<std::int64_t>>(),
        qzRecord::read_only<"abbrev_meta", std::optional<std::string>>(),
        qzRecord::read_only<"name_meta", std::optional<std::string>>(),
        qzRecord::version<"xmin_test_type">()};
    QZ_FIELD(pk_test_type)
    QZ_FIELD(abbrev)
    QZ_FIELD(name)
    QZ_FIELD(loinc)
    QZ_FIELD(code)
    QZ_FIELD(coding_system)
    QZ_FIELD(comment_type)
    QZ_FIELD(conversion_unit)
    QZ_FIELD(pk_test_org)
    QZ_FIELD(internal_name_org)
    QZ_FIELD(contact)
    QZ_FIELD(comment_org)
    QZ_FIELD(pk_meta_test_type)
    QZ_FIELD(abbrev_meta)
    QZ_FIELD(name_meta)
    explicit cMeasurementType(cRowBundle row) : cRecord(std::move(row)) {}
    std::int64_t pk() const { return pk_test_type(); }
    std::optional<qzValue::cValue> get_patient() const override { return std::nullopt; }
    // pk_test_org also takes a laboratory's internal name; an unknown name
    // raises std::invalid_argument and changes nothing.
    void write_field(const std::string& name, const qzValue::cValue& value) override;
    // Any result is of this type.
    bool in_use() const;
};

// `order_by`: columns of clin.v_test_types; empty: no order.
std::vector<cMeasurementType> get_measurement_types(const std::string& order_by = "");
// The first type matching all criteria given; abbrev and name compare
// exactly. std::invalid_argument without both abbrev and name.
std::optional<cMeasurementType> find_measurement_type(const cLab& lab, const std::optional<std::string>& abbrev,
                                                      const std::optional<std::string>& name = std::nullopt);
// The type of that laboratory, abbreviation and name, else a new one
// (std::invalid_argument without a unit); in the caller's unit (read
// committed: a type another workstation has just made is found), or at
// once.
cMeasurementType create_measurement_type(qzUnitOfWork::cUnitOfWork& unit, const cLab& lab, const std::string& abbrev,
                                         const std::optional<std::string>& unit_text,
                                         const std::optional<std::string>& name = std::nullopt);
cMeasurementType create_measurement_type(const cLab& lab, const std::string& abbrev,
                                         const std::optional<std::string>& unit,
                                         const std::optional<std::string>& name = std::nullopt);
void delete_measurement_type(std::int64_t pk_test_type);

// ---- results -----------------------------------------------------------------------

struct cResultFormatOptions {
    bool with_review = true;
    bool with_comments = true;
    std::string date_format = "%Y-%m-%d %H:%M";
};

// Absent values are not given.
struct cReviewOptions {
    std::optional<bool> technically_abnormal{};
    std::optional<bool> clinically_relevant{};
    std::optional<std::string> comment{};
    bool make_me_responsible = false;
    // A sign-off: the review is stored even when nothing else is given.
    bool sign_off = false;
};

// One row of clin.v_test_results, stored in clin.test_result. The texts
// (comment, val_alpha, val_unit, ranges, indicator, ...) are trimmed and
// stored as none when empty; an emptied field is stored empty.
class cTestResult : public qzRecord::cRecord<cTestResult> {
public:
    static constexpr qzRecord::cSource source{
        .class_name = "cTestResult", .view = "clin.v_test_results", .table = "clin.test_result"};
    static constexpr std::string_view k_text = "qz.nullify_empty_string(btrim({}::text))";
    static constexpr auto fields = std::tuple{
        qzRecord::key<"pk_test_result", std::int64_t>({.column = "pk"}),
        qzRecord::read_only<"pk_patient", std::int64_t>(),
        qzRecord::updatable<"pk_encounter", std::int64_t>({.column = "fk_encounter", .value = "{}::integer"}),
        qzRecord::updatable<"pk_episode", std::int64_t>({.column = "fk_episode", .value = "{}::integer"}),
        qzRecord::read_only<"pk_health_issue", std::optional<std::int64_t>>(),
        qzRecord::updatable<"clin_when", qzDateTime::cDateTime>({.value = "{}::timestamptz"}),
        qzRecord::updatable<"comment", std::optional<std::string>>({.column = "narrative", .value = k_text}),
        qzRecord::read_only<"soap_cat", std::optional<std::string>>(),
        qzRecord::updatable<"val_num", std::optional<qzValue::cNumeric>>({.value = "{}::numeric"}),
        qzRecord::updatable<"val_alpha", std::optional<std::string>>({.value = k_text}),
        qzRecord::updatable<"val_unit", std::optional<std::string>>({.value = k_text}),
        qzRecord::read_only<"unified_val", std::optional<std::string>>(),
        qzRecord::updatable<"val_normal_min", std::optional<qzValue::cNumeric>>({.value = "{}::numeric"}),
        qzRecord::updatable<"val_normal_max", std::optional<qzValue::cNumeric>>({.value = "{}::numeric"}),
        qzRecord::updatable<"val_normal_range", std::optional<std::string>>({.value = k_text}),
        qzRecord::updatable<"val_target_min", std::optional<qzValue::cNumeric>>({.value = "{}::numeric"}),
        qzRecord::updatable<"val_target_max", std::optional<qzValue::cNumeric>>({.value = "{}::numeric"}),
        qzRecord::updatable<"val_target_range", std::optional<std::string>>({.value = k_text}),
        qzRecord::read_only<"unified_target_min", std::optional<qzValue::cNumeric>>(),
        qzRecord::read_only<"unified_target_max", std::optional<qzValue::cNumeric>>(),
        qzRecord::read_only<"unified_target_range", std::optional<std::string>>(),
        qzRecord::updatable<"abnormality_indicator", std::optional<std::string>>({.value = k_text}),
        qzRecord::updatable<"norm_ref_group", std::optional<std::string>>({.value = k_text}),
        qzRecord::updatable<"note_test_org", std::optional<std::string>>({.value = k_text}),
        qzRecord::updatable<"material", std::optional<std::string>>({.value = k_text}),
        qzRecord::updatable<"material_detail", std::optional<std::string>>({.value = k_text}),
        qzRecord::updatable<"pk_intended_reviewer", std::int64_t>(
            {.column = "fk_intended_reviewer", .value = "{}::integer"}),
        qzRecord::read_only<"intended_reviewer", std::optional<std::string>>(),
        qzRecord::updatable<"pk_test_type", std::int64_t>({.column = "fk_type", .value = "{}::integer"}),
        qzRecord::updatable<"pk_request", std::optional<std::int64_t>>({.column = "fk_request", .value = "{}::integer"}),
        qzRecord::read_only<"abbrev_tt", std::string>(),
        qzRecord::read_only<"name_tt", std::optional<std::string>>(),
        qzRecord::read_only<"loinc_tt", std::optional<std::string>>(),
        qzRecord::read_only<"code_tt", std::optional<std::string>>(),
        qzRecord::read_only<"comment_tt", std::optional<std::string>>(),
        qzRecord::read_only<"pk_test_org", std::int64_t>(),
        qzRecord::read_only<"internal_name_org", std::string>(),
        qzRecord::read_only<"contact_test_org", std::optional<std::string>>(),
        qzRecord::read_only<"pk_meta_test_type", std::optional<std::int64_t>>(),
        qzRecord::read_only<"abbrev_meta", std::optional<std::string>>(),
        qzRecord::read_only<"name_meta", std::optional<std::string>>(),
        qzRecord::read_only<"comment_meta", std::optional<std::string>>(),
        qzRecord::read_only<"unified_abbrev", std::string>(),
        qzRecord::read_only<"unified_name", std::optional<std::string>>(),
        qzRecord::read_only<"unified_loinc", std::optional<std::string>>(),
        qzRecord::read_only<"episode", std::string>(),
        qzRecord::read_only<"health_issue", std::optional<std::string>>(),
        qzRecord::read_only<"reviewed", bool>(),
        qzRecord::read_only<"is_technically_abnormal", std::optional<bool>>(),
        qzRecord::read_only<"is_clinically_relevant", std::optional<bool>>(),
        qzRecord::read_only<"review_comment", std::optional<std::string>>(),
        qzRecord::read_only<"last_reviewer", std::optional<std::string>>(),
        qzRecord::read_only<"last_reviewed", std::optional<qzDateTime::cDateTime>>(),
        // The version of the review as read: a sign-off checks it is unchanged.
        qzRecord::read_only<"review_row_version", std::optional<std::int64_t>>(),
        qzRecord::read_only<"review_by_you", bool>(),
        qzRecord::read_only<"you_are_responsible", bool>(),
        qzRecord::read_only<"modified_when", qzDateTime::cDateTime>(),
        qzRecord::read_only<"modified_by", std::string>(),
        qzRecord::read_only<"row_version", std::int64_t>(),
        qzRecord::read_only<"pk_item", std::int64_t>(),
        qzRecord::version<"xmin_test_result">()};
    QZ_FIELD(pk_test_result)
    QZ_FIELD(pk_patient)
    QZ_FIELD(pk_encounter)
    QZ_FIELD(pk_episode)
    QZ_FIELD(pk_health_issue)
    QZ_FIELD(clin_when)
    QZ_FIELD(comment)
    QZ_FIELD(soap_cat)
    QZ_FIELD(val_num)
    QZ_FIELD(val_alpha)
    QZ_FIELD(val_unit)
    QZ_FIELD(unified_val)
    QZ_FIELD(val_normal_min)
    QZ_FIELD(val_normal_max)
    QZ_FIELD(val_normal_range)
    QZ_FIELD(val_target_min)
    QZ_FIELD(val_target_max)
    QZ_FIELD(val_target_range)
    QZ_FIELD(unified_target_min)
    QZ_FIELD(unified_target_max)
    QZ_FIELD(unified_target_range)
    QZ_FIELD(abnormality_indicator)
    QZ_FIELD(norm_ref_group)
    QZ_FIELD(note_test_org)
    QZ_FIELD(material)
    QZ_FIELD(material_detail)
    QZ_FIELD(pk_intended_reviewer)
    QZ_FIELD(intended_reviewer)
    QZ_FIELD(pk_test_type)
    QZ_FIELD(pk_request)
    QZ_FIELD(abbrev_tt)
    QZ_FIELD(name_tt)
    QZ_FIELD(loinc_tt)
    QZ_FIELD(code_tt)
    QZ_FIELD(comment_tt)
    QZ_FIELD(pk_test_org)
    QZ_FIELD(internal_name_org)
    QZ_FIELD(contact_test_org)
    QZ_FIELD(pk_meta_test_type)
    QZ_FIELD(abbrev_meta)
    QZ_FIELD(name_meta)
    QZ_FIELD(comment_meta)
    QZ_FIELD(unified_abbrev)
    QZ_FIELD(unified_name)
    QZ_FIELD(unified_loinc)
    QZ_FIELD(episode)
    QZ_FIELD(health_issue)
    QZ_FIELD(reviewed)
    QZ_FIELD(is_technically_abnormal)
    QZ_FIELD(is_clinically_relevant)
    QZ_FIELD(review_comment)
    QZ_FIELD(last_reviewer)
    QZ_FIELD(last_reviewed)
    QZ_FIELD(review_row_version)
    QZ_FIELD(review_by_you)
    QZ_FIELD(you_are_responsible)
    QZ_FIELD(modified_when)
    QZ_FIELD(modified_by)
    QZ_FIELD(row_version)
    QZ_FIELD(pk_item)

    explicit cTestResult(cRowBundle row) : cRecord(std::move(row)) {}
    std::int64_t pk() const { return pk_test_result(); }
    std::optional<qzValue::cValue> get_patient() const override;
    // The numeric fields also take integers and doubles (as numerics).
    void write_field(const std::string& name, const qzValue::cValue& value) override;

    std::vector<std::string> format(const cResultFormatOptions& options = {}) const;
    // Signs the result in the caller's unit: changes its review when there
    // is one, else adds one (abnormal and relevant default from the
    // abnormality indicator); with make_me_responsible the user becomes its
    // intended reviewer in the same unit. Nothing given and not
    // make_me_responsible: nothing happens. The object shows the new review
    // after reload() once the unit has committed. A review changed elsewhere
    // since this object was read, and a conflict of the responsibility's
    // save, are the unit's failure (cFailedError).
    void set_review(qzUnitOfWork::cUnitOfWork& unit, const cReviewOptions& options);
    // The same in a unit of its own, then reloads; false when the unit
    // failed (a changed row: nothing is stored).
    bool set_review(const cReviewOptions& options);
    // Reads the row again (after a unit it took part in committed).
    bool reload() { return refetch_payload(true); }
};

// Signs all results in one unit: all reviews stored, or none (one review
// changed elsewhere since the objects were read: a conflict). The
// comment goes to every result given; the objects are read again
// afterwards. The unit's outcome.
qzResult::cResult<void> sign_results(std::vector<cTestResult>& results, const cReviewOptions& options);

// Inserts the result and returns it as the view shows it, in the caller's
// unit or at once.
cTestResult create_test_result(qzUnitOfWork::cUnitOfWork& unit, std::int64_t encounter, std::int64_t episode,
                               std::int64_t type, std::int64_t intended_reviewer,
                               const std::optional<qzValue::cValue>& val_num,
                               const std::optional<std::string>& val_alpha = std::nullopt,
                               const std::optional<std::string>& val_unit = std::nullopt);
cTestResult create_test_result(std::int64_t encounter, std::int64_t episode, std::int64_t type,
                               std::int64_t intended_reviewer, const std::optional<qzValue::cValue>& val_num,
                               const std::optional<std::string>& val_alpha = std::nullopt,
                               const std::optional<std::string>& unit = std::nullopt);
void delete_test_result(std::int64_t pk_test_result);
inline void delete_test_result(const cTestResult& result) { delete_test_result(result.pk()); }
// Deletes them all in one unit: all or none. The unit's outcome.
qzResult::cResult<void> delete_test_results(const std::vector<std::int64_t>& pk_test_results);

// ---- a patient's results -----------------------------------------------------------

// All results of the patient, newest first, then by episode and unified
// name (sorted here: the server's sort of thousands of wide rows costs
// more than the query).
std::vector<cTestResult> get_results_of_patient(std::int64_t pk_patient);
// The unified test types the patient has results of: the type of the most
// recent result first, then by name.
std::vector<cUnifiedTestType> get_test_types_for_results(std::int64_t pk_patient);
// The patient's days with results (first column, a timestamp at the start
// of the day), newest first.
qzPG2::cRows get_dates_for_results(std::int64_t pk_patient);

// All results of the patient, oldest first: a day's results in the order
// they were taken.
std::vector<cTestResult> get_results_of_patient_oldest_first(std::int64_t pk_patient);

// The grid of results: a row per unified abbreviation (ascending), a column
// per day of the wall clock ("YYYY-MM-DD", the newest first); a cell holds
// the row's results of that day in the order given. It points into the
// results given.
struct cResultsGrid {
    std::vector<std::string> days;
    std::map<std::string, std::map<std::string, std::vector<const cTestResult*>>> rows;  // row, day, cell
};
cResultsGrid make_results_grid(const std::vector<cTestResult>& results);
// "HH:MM" of the wall clock, which tells the results of one cell apart.
std::string result_time_text(const qzDateTime::cDateTime& t);

// Writes the data file for a plot script: one data index per test, ten
// columns per result, every text column quoted; returns its path (a new
// temporary "qz2gpl-*.dat" without `filename`). File errors are raised.
std::filesystem::path export_results_for_gnuplot(const std::vector<cTestResult>& results,
                                                 const std::optional<std::filesystem::path>& filename = std::nullopt);

// ---- type-ahead sources ---------------------------------------------------------------
// Typed text reaches the server only as a bound value and never as a
// pattern: "C++" or "(" find what they say.

// Units from seven sources (units of results, base units of test types,
// the LOINC units, ATC and substance units), one row per unit, the best
// ranked first, at most 50. Contexts narrow them: "pk_type", "test_name",
// "loinc", "substance".
std::unique_ptr<qzMatchProvider::cMatchProvider> make_unit_match_provider();
// The abnormality indicators in use, at most 25.
std::unique_ptr<qzMatchProvider::cMatchProvider> make_indicator_match_provider();
// Test types by meta or own name, meta abbreviation or code: data the type
// key, label the name and its laboratory (or `in_house` for none) in
// parentheses; at most 50.
std::unique_ptr<qzMatchProvider::cMatchProvider> make_measurement_type_match_provider(const std::string& in_house);
// Laboratories by name: data the key, label the name.
std::unique_ptr<qzMatchProvider::cMatchProvider> make_test_org_match_provider();
// Names and abbreviations of test types (data a type key).
std::unique_ptr<qzMatchProvider::cMatchProvider> make_test_type_name_match_provider();
std::unique_ptr<qzMatchProvider::cMatchProvider> make_test_type_abbrev_match_provider();
// LOINC codes of test types and of the catalogue: data the code.
std::unique_ptr<qzMatchProvider::cMatchProvider> make_loinc_match_provider();

// Connects the receiver that runs the hook "after_test_result_modified"
// whenever results change in the database (signal test_result_mod_db), on
// the hook worker. Once per process; later calls do nothing.
void connect_test_result_hook();

}  // namespace qzPathLab
