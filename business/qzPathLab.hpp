#pragma once
// Test results and what they hang on: laboratories (test organisations),
// test types, meta types that unify the types of several laboratories, and
// the results of a patient with their review (signature). Also the LaTeX
// grid of results for forms, the plain-text grid, and the data file a plot
// script gets to draw.
//
// A review exists at most once per result: signing again changes it. Who
// signs is the staff member of the connected database account.
//
// Database errors reach the caller.

#include "qzBusinessDBObject.hpp"
#include "qzPG2.hpp"
#include "qzValue.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace qzPathLab {

using qzBusinessDBObject::cRowBundle;

// ---- laboratories -----------------------------------------------------------------

// One row of clin.test_org; empty texts are stored as none.
class cTestOrg : public qzBusinessDBObject::cBusinessDBObject {
public:
    explicit cTestOrg(std::int64_t pk);
    explicit cTestOrg(cRowBundle row);
    std::int64_t pk() const;
    std::optional<qzValue::cValue> get_patient() const override { return std::nullopt; }
    static const qzBusinessDBObject::cClassInfo& info();
};

// Inserts a laboratory with the trimmed name.
cTestOrg create_test_org(const std::string& name);
// `order_by`: columns of clin.test_org (pk, fk_org, internal_name, contact,
// comment) with ASC/DESC; std::invalid_argument for anything else.
std::vector<cTestOrg> get_test_orgs(const std::string& order_by = "internal_name");

struct cMeasurementOrgOptions {
    std::optional<std::string> name{};     // none: the translated "inhouse lab"
    std::optional<std::string> comment{};  // trimmed
};
// The key of the laboratory with that internal name, inserted when
// missing (without name: with the translated comment "auto-generated").
// An existing one takes a given comment; without one it keeps its own.
std::int64_t create_measurement_org(const cMeasurementOrgOptions& options = {});

// ---- test types -----------------------------------------------------------------

class cTestResult;

// One row of clin.meta_test_type; read only.
class cMetaTestType : public qzBusinessDBObject::cBusinessDBObject {
public:
    explicit cMetaTestType(std::int64_t pk);
    explicit cMetaTestType(cRowBundle row);
    std::int64_t pk() const;
    std::optional<qzValue::cValue> get_patient() const override { return std::nullopt; }
    static const qzBusinessDBObject::cClassInfo& info();
};
std::vector<cMetaTestType> get_meta_test_types();
void delete_meta_type(std::int64_t pk_meta_type);

// One row of clin.v_unified_test_types: a test type under its meta type's
// abbreviation, name and LOINC where it has one; read only.
class cUnifiedTestType : public qzBusinessDBObject::cBusinessDBObject {
public:
    explicit cUnifiedTestType(std::int64_t pk_test_type);
    explicit cUnifiedTestType(cRowBundle row);
    std::int64_t pk() const;
    std::optional<qzValue::cValue> get_patient() const override { return std::nullopt; }
    // The patient's newest result of any type of this type's meta type;
    // none without meta type.
    std::optional<cTestResult> get_most_recent_result(std::int64_t pk_patient) const;
    static const qzBusinessDBObject::cClassInfo& info();
};

// A laboratory given by key or by internal name; none: a type without
// laboratory (when finding) or the in-house laboratory (when creating).
using cLab = std::optional<std::variant<std::int64_t, std::string>>;

// One row of clin.v_test_types, stored in clin.test_type.
class cMeasurementType : public qzBusinessDBObject::cBusinessDBObject {
public:
    explicit cMeasurementType(std::int64_t pk_test_type);
    explicit cMeasurementType(cRowBundle row);
    std::int64_t pk() const;
    std::optional<qzValue::cValue> get_patient() const override { return std::nullopt; }
    // pk_test_org also takes a laboratory's internal name; an unknown name
    // raises std::invalid_argument and changes nothing.
    void write_field(const std::string& name, const qzValue::cValue& value) override;
    // Any result is of this type.
    bool in_use() const;
    static const qzBusinessDBObject::cClassInfo& info();
};

// `order_by`: columns of clin.v_test_types; empty: no order.
std::vector<cMeasurementType> get_measurement_types(const std::string& order_by = "");
// The first type matching all criteria given; abbrev and name compare
// exactly. std::invalid_argument without both abbrev and name.
std::optional<cMeasurementType> find_measurement_type(const cLab& lab, const std::optional<std::string>& abbrev,
                                                      const std::optional<std::string>& name = std::nullopt);
// The type find_measurement_type finds, else a new one (std::invalid_argument
// without a unit).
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
};

// One row of clin.v_test_results, stored in clin.test_result. The texts
// (comment, val_alpha, val_unit, ranges, indicator, ...) are trimmed and
// stored as none when empty.
class cTestResult : public qzBusinessDBObject::cBusinessDBObject {
public:
    explicit cTestResult(std::int64_t pk_test_result);
    explicit cTestResult(cRowBundle row);
    std::int64_t pk() const;
    std::optional<qzValue::cValue> get_patient() const override;

    std::vector<std::string> format(const cResultFormatOptions& options = {}) const;
    // Signs the result: changes its review when there is one, else adds
    // one (abnormal and relevant default from the abnormality indicator).
    // Nothing given and not make_me_responsible: nothing happens. Then the
    // object shows the new review. False only when making the user
    // responsible met a changed row (the review is stored).
    bool set_review(const cReviewOptions& options);
    static const qzBusinessDBObject::cClassInfo& info();
};

// Inserts the result and returns it as the view shows it (one transaction).
cTestResult create_test_result(std::int64_t encounter, std::int64_t episode, std::int64_t type,
                               std::int64_t intended_reviewer, const std::optional<qzValue::cValue>& val_num,
                               const std::optional<std::string>& val_alpha = std::nullopt,
                               const std::optional<std::string>& unit = std::nullopt);
void delete_test_result(std::int64_t pk_test_result);
inline void delete_test_result(const cTestResult& result) { delete_test_result(result.pk()); }

// The grid of results: row per unified abbreviation, column per day (the
// newest leftmost). "latex" gives the tabular for forms, every value
// escaped; "text" a plain grid in fixed-width columns. Another format gives
// (and logs) the translated "unknown test results output format [%s]".
std::string format_test_results(const std::vector<cTestResult>& results, const std::string& output_format = "latex");

// Writes the data file for a plot script: one data index per test, ten
// columns per result, every text column quoted; returns its path (a new
// temporary "qz2gpl-*.dat" without `filename`). File errors are raised.
std::filesystem::path export_results_for_gnuplot(const std::vector<cTestResult>& results,
                                                 const std::optional<std::filesystem::path>& filename = std::nullopt);

// Connects the receiver that runs the hook "after_test_result_modified"
// whenever results change in the database (signal test_result_mod_db), on
// the hook worker. Once per process; later calls do nothing.
void connect_test_result_hook();

}  // namespace qzPathLab
