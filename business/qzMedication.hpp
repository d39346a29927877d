#pragma once
// The practice's drug catalogue and the patients' medication.
//
// Catalogue (qzMedicationCatalogue.cpp): consumable substances (a substance
// at a strength), branded drugs (a brand with a preparation), the
// components linking substances into drugs, the register of reference data
// sources, and the type-ahead providers of substances and components.
// Rows that a patient's intake uses are protected by the store and delete
// statements themselves: a refused change touches no row. Giving a code to
// one item spreads it to same-named items without one (qzATC).
//
// Medication (qzMedicationIntake.cpp): one substance intake entry per
// substance or drug component a patient takes, the LaTeX medication lists
// of forms and letters, the renal dosing search and the hook that runs
// when the medication changes in the database.
//
// Logger "qz.meds". Database errors reach the caller.

#include "qzAllergy.hpp"
#include "qzBusinessDBObject.hpp"
#include "qzMatchProvider.hpp"
#include "qzPG2.hpp"
#include "qzValue.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace qzClinicalRecord {
class cClinicalRecord;
}

namespace qzMedication {

using qzBusinessDBObject::cRowBundle;

class cBrandedDrug;

// ---- substances ------------------------------------------------------------------------------

// One row of ref.consumable_substance.
class cConsumableSubstance : public qzBusinessDBObject::cBusinessDBObject {
public:
    explicit cConsumableSubstance(std::int64_t pk);
    explicit cConsumableSubstance(cRowBundle row);

    std::int64_t pk() const;
    std::string description() const;
    // The base save; refused (the conflict result) while the substance is in
    // use by a patient, then with the message saying so. After a success a
    // non-blank ATC code is spread to same-named items.
    qzResult::cResult<void> save_payload() override;

    // A patient's intake uses it directly or through a drug component.
    bool is_in_use_by_patients() const;
    bool is_drug_component() const;

    std::optional<qzValue::cValue> get_patient() const override { return std::nullopt; }
    static const qzBusinessDBObject::cClassInfo& info();
};

// `order_by`: columns of ref.consumable_substance (pk, description,
// atc_code, amount, unit); std::invalid_argument for anything else.
std::vector<cConsumableSubstance> get_consumable_substances(const std::string& order_by = {});

// The substance of this name (any case, trimmed), amount and unit (both
// compared exactly, an empty unit as none), else a new one; then the ATC
// code is spread (qzATC::propagate_atc). `amount` is a number or a text with
// a decimal comma or point; std::invalid_argument "<amount> must be a
// number: %s (%s)" otherwise.
using cAmount = std::variant<double, std::string>;
cConsumableSubstance create_consumable_substance(const std::string& substance, const std::optional<std::string>& atc,
                                                 const cAmount& amount, const std::string& unit);

// False when the substance was left alone: a patient takes it or a drug has
// it as component (or it was not there). True when it was deleted.
bool delete_consumable_substance(std::int64_t substance);

// ---- components ------------------------------------------------------------------------------

// One row of ref.v_drug_components.
class cDrugComponent : public qzBusinessDBObject::cBusinessDBObject {
public:
    explicit cDrugComponent(std::int64_t pk_component);
    explicit cDrugComponent(cRowBundle row);

    std::int64_t pk() const;
    cBrandedDrug containing_drug() const;
    bool is_in_use_by_patients() const;
    cConsumableSubstance substance() const;

    std::optional<qzValue::cValue> get_patient() const override { return std::nullopt; }
    static const qzBusinessDBObject::cClassInfo& info();
};

// Ordered by brand, then substance.
std::vector<cDrugComponent> get_drug_components();

// ---- branded drugs ---------------------------------------------------------------------------

// One row of ref.v_branded_drugs.
class cBrandedDrug : public qzBusinessDBObject::cBusinessDBObject {
public:
    explicit cBrandedDrug(std::int64_t pk_brand);
    explicit cBrandedDrug(cRowBundle row);

    std::int64_t pk() const;
    std::string brand() const;
    // The base save; refused (the conflict result) while a patient's intake,
    // current or stopped, uses the drug, then with the message saying so.
    // After a success a non-blank ATC code is spread with the brand name.
    qzResult::cResult<void> save_payload() override;

    // False (nothing changed) while a patient takes the drug; else all
    // components are replaced by these substances in one transaction.
    bool set_substances_as_components(const std::vector<cConsumableSubstance>& substances);
    // Adds nothing when a component has the same substance name (any case),
    // the same substance ATC (any case) or the same substance key. Without
    // pk_substance the substance is found or created from the others.
    void add_component(const std::optional<std::string>& substance = std::nullopt,
                       const std::optional<std::string>& atc = std::nullopt,
                       const std::optional<cAmount>& amount = std::nullopt,
                       const std::optional<std::string>& unit = std::nullopt,
                       std::optional<std::int64_t> pk_substance = std::nullopt);
    // False when the component was left alone: it is the drug's only one,
    // or a patient's intake uses it. True when it was removed.
    bool remove_component(std::int64_t pk_component);

    std::optional<std::string> external_code() const;
    std::optional<std::string> external_code_type() const;
    std::vector<cDrugComponent> components() const;
    std::vector<cConsumableSubstance> components_as_substances() const;
    bool is_in_use_by_patients() const;
    bool is_vaccine() const;

    std::optional<qzValue::cValue> get_patient() const override { return std::nullopt; }
    static const qzBusinessDBObject::cClassInfo& info();
};

// Ordered by name.
std::vector<cBrandedDrug> get_branded_drugs();
// Name and preparation equal, any case.
std::optional<cBrandedDrug> get_drug_by_brand(const std::string& brand_name, const std::string& preparation);
// A blank preparation becomes the translated "units".
cBrandedDrug create_branded_drug(const std::string& brand_name, const std::optional<std::string>& preparation,
                                 bool return_existing = false);
// Deletes the drug and its component links, both only when no patient
// takes it and no vaccine is made of it. True when the drug is gone.
bool delete_branded_drug(std::int64_t brand);

// ---- data sources ----------------------------------------------------------------------------

// The key of the ref.data_source row of this long name, short name and
// version; one is inserted with source and language when there is none.
// In the caller's unit, or in a statement of its own.
std::int64_t create_data_source(const std::string& long_name, const std::string& short_name,
                                const std::string& version, const std::optional<std::string>& source = std::nullopt,
                                const std::optional<std::string>& language = std::nullopt);
std::int64_t create_data_source(qzUnitOfWork::cUnitOfWork& unit, const std::string& long_name,
                                const std::string& short_name, const std::string& version,
                                const std::optional<std::string>& source = std::nullopt,
                                const std::optional<std::string>& language = std::nullopt);

// ---- type-ahead ------------------------------------------------------------------------------

// "aspi 10" is split into a name part ("aspi") and an amount part ("10"),
// both of which must match; other fragments match the name alone.
struct cNameAmount {
    std::string name;
    std::optional<std::string> amount;
};
cNameAmount split_name_amount(std::string_view fragment);

// Data: the substance key as text; label "<description> <amount><unit>".
class cSubstanceMatchProvider : public qzMatchProvider::cMatchProvider_SQL2 {
public:
    cSubstanceMatchProvider();
    qzMatchProvider::cMatchResult getMatchesByPhrase(std::string_view fragment) override;
    qzMatchProvider::cMatchResult getMatchesByWord(std::string_view fragment) override;
    qzMatchProvider::cMatchResult getMatchesBySubstr(std::string_view fragment) override;
    std::unique_ptr<qzMatchProvider::cMatchProvider> clone_for_worker() const override;

protected:
    explicit cSubstanceMatchProvider(std::string query);

private:
    qzMatchProvider::cMatchResult find(std::string_view fragment, char stage);
};

// Data: pk_component; label "<substance> <amount><unit> <preparation>
// (<brand>)"; the name part matches the substance or the brand.
class cDrugComponentMatchProvider : public cSubstanceMatchProvider {
public:
    cDrugComponentMatchProvider();
    std::unique_ptr<qzMatchProvider::cMatchProvider> clone_for_worker() const override;
};

// ---- substance intake ------------------------------------------------------------------------

// The translated "Medication history": the episode medication is filed
// under when no better one is known.
std::string default_medication_history_episode();

// One row of clin.v_pat_substance_intake.
class cSubstanceIntakeEntry : public qzBusinessDBObject::cBusinessDBObject {
public:
    explicit cSubstanceIntakeEntry(std::int64_t pk_substance_intake);
    explicit cSubstanceIntakeEntry(cRowBundle row);

    std::int64_t pk() const;
    // The base save; after a success the entry is read again, so that it
    // shows what was stored (a drug's own preparation, a cleared duration).
    qzResult::cResult<void> save_payload() override;

    struct cFormatOptions {
        int left_margin = 0;
        std::string date_format = "%Y-%m-%d";
    };
    // "<start> (→ <duration>): <substance> <amount><unit> <preparation> (<state>)"
    std::string format(const cFormatOptions& options) const;
    std::string format() const { return format(cFormatOptions{}); }

    // An allergy (or, "sensitivity", an intolerance) against what the entry
    // contains, saved.
    qzAllergy::cAllergy turn_into_allergy(std::int64_t encounter_id, const std::string& allergy_type = "allergy");

    // The DDD row (ddd, unit) of the substance's ATC code, else (only when
    // the substance has none) of the brand's; kept once found.
    std::optional<qzPG2::cRow> ddd();

    std::optional<cBrandedDrug> containing_drug() const;
    std::optional<std::string> external_code() const;
    std::optional<std::string> external_code_type() const;

    std::optional<qzValue::cValue> get_patient() const override;
    static const qzBusinessDBObject::cClassInfo& info();

private:
    std::optional<qzPG2::cRow> m_ddd;
};

// Null when the patient already takes this drug component.
std::optional<cSubstanceIntakeEntry> create_substance_intake(std::optional<std::int64_t> pk_substance,
                                                             std::optional<std::int64_t> pk_component,
                                                             const std::optional<std::string>& preparation,
                                                             std::int64_t encounter, std::int64_t episode);
void delete_substance_intake(std::int64_t substance);

// The LaTeX medication list and notes table of these entries (the current,
// approved medication ordered by brand, then substance); every value is
// escaped for LaTeX.
std::string format_substance_intake_entries(const std::vector<cSubstanceIntakeEntry>& entries);
std::string format_substance_intake_notes_entries(const std::vector<cSubstanceIntakeEntry>& entries);
// The same for the patient of the record. Only LaTeX ordered by brand
// exists; the two arguments are accepted and not consulted.
std::string format_substance_intake(const qzClinicalRecord::cClinicalRecord& emr,
                                    const std::string& output_format = "latex",
                                    const std::string& table_type = "by-brand");
std::string format_substance_intake_notes(const qzClinicalRecord::cClinicalRecord& emr,
                                          const std::string& output_format = "latex",
                                          const std::string& table_type = "by-brand");

// The web search for renal dosing information on what the term names (a
// drug, an intake entry or a text); the reference site's home without one.
using cRenalSearchTerm = std::variant<std::monostate, cBrandedDrug, cSubstanceIntakeEntry, std::string>;
std::string drug2renal_insufficiency_url(const cRenalSearchTerm& search_term = std::monostate{});

// Connects the receiver of substance_intake_mod_db, once: it queues the
// hook "after_substance_intake_modified" on the hook worker.
void connect_intake_hook();

}  // namespace qzMedication
