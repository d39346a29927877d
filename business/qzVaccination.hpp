#pragma once
// Vaccines and vaccinations.
//
// A vaccine is a branded drug of the catalogue (qzMedication) with the
// target conditions it protects against (its indications), its route, live
// flag and age limits. The schema generates one generic ("fake") vaccine
// per indication and per common combination, so that a vaccination can be
// recorded by its target conditions alone. A vaccination is "s" when the
// patient remembers it, "p" when it was given in the practice or copied
// from trustworthy records.
//
// Logger "qz.vaccination". Database errors reach the caller.

#include "qzBusinessDBObject.hpp"
#include "qzMedication.hpp"
#include "qzPG2.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qzClinicalRecord {
class cClinicalRecord;
}

namespace qzVaccination {

using qzBusinessDBObject::cRowBundle;

// Rows of clin.vacc_indication (id, description, l10n_description);
// `order_by` names those columns.
qzPG2::cRows get_indications(const std::string& order_by = {});

// One row of clin.v_vaccines.
class cVaccine : public qzBusinessDBObject::cBusinessDBObject {
public:
    explicit cVaccine(std::int64_t pk_vaccine);
    explicit cVaccine(cRowBundle row);

    std::int64_t pk() const;
    // By description or, when given, by key. The same set (any order,
    // duplicates ignored) changes nothing; otherwise all links are replaced
    // in one transaction and the vaccine is read again. An unknown
    // description fails the transaction (nothing changes) and is thrown.
    void set_indications(const std::vector<std::string>& indications,
                         const std::optional<std::vector<std::int64_t>>& pk_indications = std::nullopt);
    qzMedication::cBrandedDrug brand() const;
    bool is_in_use() const;

    std::optional<qzValue::cValue> get_patient() const override { return std::nullopt; }
    static const qzBusinessDBObject::cClassInfo& info();
};

// `order_by` names columns of clin.v_vaccines.
std::vector<cVaccine> get_vaccines(const std::string& order_by = {});

// Without pk_brand the drug of that name with the translated preparation
// "vaccine" is found or created (ATC J07). The vaccine and its indication
// links are written in one transaction: an indication that does not exist
// rolls it all back and is thrown. std::invalid_argument without indications.
cVaccine create_vaccine(std::optional<std::int64_t> pk_brand, const std::optional<std::string>& brand_name,
                        const std::vector<std::string>& indications);
// False (logged) when a vaccination refers to it.
bool delete_vaccine(std::int64_t vaccine);

// The generic vaccine covering exactly these indications (no more, no
// fewer), or none (logged).
std::optional<cVaccine> map_indications2generic_vaccine(const std::vector<std::string>& indications);

// Creates the missing generic vaccines; the number of combination
// vaccines created.
std::int64_t regenerate_generic_vaccines();

// The query of clin.v_pat_vaccinations under a condition ("%s": the
// where-clause text given by code).
std::string sql_fetch_vaccination(const std::string& condition);

// One row of clin.v_pat_vaccinations.
class cVaccination : public qzBusinessDBObject::cBusinessDBObject {
public:
    explicit cVaccination(std::int64_t pk_vaccination);
    explicit cVaccination(cRowBundle row);

    std::int64_t pk() const;

    struct cFormatOptions {
        bool with_indications = false;
        bool with_comment = false;
        bool with_reaction = false;
        std::string date_format = "%Y-%m-%d";
    };
    std::vector<std::string> format(const cFormatOptions& options) const;
    std::vector<std::string> format() const { return format(cFormatOptions{}); }

    std::optional<qzValue::cValue> get_patient() const override;
    static const qzBusinessDBObject::cClassInfo& info();
};

cVaccination create_vaccination(std::int64_t encounter, std::int64_t episode, std::int64_t vaccine,
                                const std::optional<std::string>& batch_no = std::nullopt);
void delete_vaccination(std::int64_t vaccination);

// Translated indication -> (vaccinations against it, the latest one).
using cLatestVaccinations = std::map<std::string, std::pair<std::int64_t, cVaccination>>;

// The LaTeX table of the latest vaccination per target condition; another
// format than "latex" gives (and logs) "unknown vaccinations output format
// [%s]". Every value is escaped for LaTeX.
std::string format_latest_vaccinations_table(const cLatestVaccinations& latest,
                                             const std::string& output_format = "latex");
std::string format_latest_vaccinations(const qzClinicalRecord::cClinicalRecord& emr,
                                       const std::string& output_format = "latex");

}  // namespace qzVaccination
