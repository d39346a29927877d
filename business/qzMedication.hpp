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
// substance or drug component a patient takes, the lines of the
// medication list (the exporters make its LaTeX), the renal dosing search
// and the hook that runs when the medication changes in the database.
//
// Logger "qz.meds". Database errors reach the caller.

#include "qzAllergy.hpp"
#include "qzDateTime.hpp"
#include "qzMatchProvider.hpp"
#include "qzPG2.hpp"
#include "qzRecord.hpp"
#include "qzResult.hpp"
#include "qzUnitOfWork.hpp"
#include "qzValue.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

namespace qzMedication {

using qzBusinessDBObject::cRowBundle;

class cBrandedDrug;

// ---- substances ------------------------------------------------------------------------------

// One row of ref.v_consumable_substances. Updatable: description, atc_code,
// amount, unit (empty texts stored as none). The store changes no row
// while a patient takes the substance (the conflict result).
class cConsumableSubstance : public qzRecord::cRecord<cConsumableSubstance> {
public:
    static constexpr qzRecord::cSource source{.class_name = "cConsumableSubstance",
                                              .view = "ref.v_consumable_substances",
                                              .table = "ref.consumable_substance",
                                              .condition = "NOT ref.substance_is_in_use(pk)"};
    static constexpr auto fields = std::tuple{
        qzRecord::key<"pk_substance", std::int64_t>({.column = "pk"}),
        qzRecord::updatable<"description", std::string>({.value = "{}::text"}),
        qzRecord::updatable<"atc_code", std::optional<std::string>>({.value = "qz.nullify_empty_string({}::text)"}),
        qzRecord::updatable<"amount", qzValue::cNumeric>({.value = "{}::numeric"}),
        qzRecord::updatable<"unit", std::optional<std::string>>({.value = "qz.nullify_empty_string({}::text)"}),
        // As of the read; the live answers are the functions below.
        qzRecord::read_only<"is_in_use_by_patients", bool>(),
        qzRecord::read_only<"is_drug_component", bool>(),
        qzRecord::version<"xmin_consumable_substance">()};
    QZ_FIELD(pk_substance)
    QZ_FIELD(description)
    QZ_FIELD(atc_code)
    QZ_FIELD(amount)
    QZ_FIELD(unit)
    QZ_FIELD(is_in_use_by_patients)
    QZ_FIELD(is_drug_component)

    explicit cConsumableSubstance(cRowBundle row) : cRecord(std::move(row)) {}

    std::int64_t pk() const { return pk_substance(); }
    // "ibuprofen 400mg": name, a blank, amount and unit.
    std::string label() const;
    // The base save; refused (the conflict result) while the substance is in
    // use by a patient, then with the message saying so. After a success a
    // non-blank ATC code is spread to same-named items.
    qzResult::cResult<void> save_payload() override;

    // A patient's intake uses it directly or through a drug component; a
    // drug has it as component. Asked now.
    bool in_use_by_patients_now() const;
    bool drug_component_now() const;

    std::optional<qzValue::cValue> get_patient() const override { return std::nullopt; }
};

// `order_by`: columns of ref.v_consumable_substances (pk_substance,
// description, atc_code, amount, unit); std::invalid_argument for anything
// else.
std::vector<cConsumableSubstance> get_consumable_substances(const std::string& order_by = {});

// The substance of this name (any case, trimmed), amount and unit (both
// compared exactly, an empty unit as none), else a new one; then the ATC
// code is spread (qzATC::propagate_atc). `amount` is a number or a text with
// a decimal comma or point; std::invalid_argument "<amount> must be a
// number: %s (%s)" otherwise.
using cAmount = std::variant<double, std::string>;
cConsumableSubstance create_consumable_substance(const std::string& substance, const std::optional<std::string>& atc,
                                                 const cAmount& amount, const std::string& unit);
// The amount as a decimal (std::invalid_argument as above).
qzValue::cNumeric amount_of(const cAmount& amount);

// False when the substance was left alone: a patient takes it or a drug has
// it as component (or it was not there). True when it was deleted.
bool delete_consumable_substance(std::int64_t substance);
// The drugs that have the substance as a component, by name ("Delix
// tablet"), for the message that refuses its deletion.
std::vector<std::string> drugs_containing_substance(std::int64_t substance);

// ---- components ------------------------------------------------------------------------------

// One row of ref.v_drug_components. Updatable: pk_brand, pk_consumable_substance;
// the store changes no row while a patient takes the component.
class cDrugComponent : public qzRecord::cRecord<cDrugComponent> {
public:
    static constexpr qzRecord::cSource source{.class_name = "cDrugComponent",
                                              .view = "ref.v_drug_components",
                                              .table = "ref.lnk_substance2brand",
                                              .condition = "NOT ref.component_is_in_use(pk)"};
    static constexpr auto fields = std::tuple{
        qzRecord::key<"pk_component", std::int64_t>({.column = "pk"}),
        qzRecord::updatable<"pk_brand", std::int64_t>({.column = "fk_brand", .value = "{}::integer"}),
        qzRecord::read_only<"brand", std::string>(),
        qzRecord::read_only<"preparation", std::string>(),
        qzRecord::read_only<"atc_brand", std::optional<std::string>>(),
        qzRecord::read_only<"external_code_brand", std::optional<std::string>>(),
        qzRecord::read_only<"external_code_type_brand", std::optional<std::string>>(),
        qzRecord::read_only<"is_fake_brand", bool>(),
        qzRecord::updatable<"pk_consumable_substance", std::int64_t>(
            {.column = "fk_substance", .value = "{}::integer"}),
        qzRecord::read_only<"substance", std::string>(),
        qzRecord::read_only<"amount", qzValue::cNumeric>(),
        qzRecord::read_only<"unit", std::optional<std::string>>(),
        qzRecord::read_only<"atc_substance", std::optional<std::string>>(),
        qzRecord::read_only<"is_in_use", bool>(),
        qzRecord::version<"xmin_lnk_substance2brand">()};
    QZ_FIELD(pk_component)
    QZ_FIELD(pk_brand)
    QZ_FIELD(brand)
    QZ_FIELD(preparation)
    QZ_FIELD(atc_brand)
    QZ_FIELD(external_code_brand)
    QZ_FIELD(external_code_type_brand)
    QZ_FIELD(is_fake_brand)
    QZ_FIELD(pk_consumable_substance)
    QZ_FIELD(substance)
    QZ_FIELD(amount)
    QZ_FIELD(unit)
    QZ_FIELD(atc_substance)
    QZ_FIELD(is_in_use)

    explicit cDrugComponent(cRowBundle row) : cRecord(std::move(row)) {}

    std::int64_t pk() const { return pk_component(); }
    // Read now.
    cBrandedDrug containing_drug() const;
    cConsumableSubstance consumable_substance() const;
    bool is_in_use_by_patients() const { return is_in_use(); }

    std::optional<qzValue::cValue> get_patient() const override { return std::nullopt; }
};

// Ordered by brand, then substance.
std::vector<cDrugComponent> get_drug_components();

// ---- branded drugs ---------------------------------------------------------------------------

// One row of ref.v_branded_drugs. Updatable: brand, preparation, atc,
// is_fake_brand, external_code, external_code_type, pk_data_source (empty
// texts stored as none); the store changes no row while a patient's
// intake, current or stopped, uses the drug.
class cBrandedDrug : public qzRecord::cRecord<cBrandedDrug> {
public:
    static constexpr qzRecord::cSource source{.class_name = "cBrandedDrug",
                                              .view = "ref.v_branded_drugs",
                                              .table = "ref.branded_drug",
                                              .condition = "NOT ref.brand_is_in_use(pk)"};
    static constexpr auto fields = std::tuple{
        qzRecord::key<"pk_brand", std::int64_t>({.column = "pk"}),
        qzRecord::updatable<"brand", std::string>({.column = "description", .value = "{}::text"}),
        qzRecord::updatable<"preparation", std::string>({.value = "{}::text"}),
        qzRecord::updatable<"atc", std::optional<std::string>>(
            {.column = "atc_code", .value = "qz.nullify_empty_string({}::text)"}),
        qzRecord::updatable<"is_fake_brand", bool>({.column = "is_fake", .value = "{}::boolean"}),
        qzRecord::updatable<"external_code", std::optional<std::string>>(
            {.value = "qz.nullify_empty_string({}::text)"}),
        qzRecord::updatable<"external_code_type", std::optional<std::string>>(
            {.value = "qz.nullify_empty_string({}::text)"}),
        qzRecord::updatable<"pk_data_source", std::optional<std::int64_t>>(
            {.column = "fk_data_source", .value = "{}::integer"}),
        // Texts "<substance> <amount><unit>", their component and substance
        // keys, in one order (by substance); none without components.
        qzRecord::read_only<"components", std::optional<qzValue::cArray>>(),
        qzRecord::read_only<"pk_components", std::optional<qzValue::cArray>>(),
        qzRecord::read_only<"pk_substances", std::optional<qzValue::cArray>>(),
        qzRecord::read_only<"is_in_use", bool>(),
        qzRecord::version<"xmin_branded_drug">()};
    QZ_FIELD(pk_brand)
    QZ_FIELD(brand)
    QZ_FIELD(preparation)
    QZ_FIELD(atc)
    QZ_FIELD(is_fake_brand)
    QZ_FIELD(external_code)
    QZ_FIELD(external_code_type)
    QZ_FIELD(pk_data_source)
    QZ_FIELD(is_in_use)

    explicit cBrandedDrug(cRowBundle row) : cRecord(std::move(row)) {}

    std::int64_t pk() const { return pk_brand(); }
    // The component texts and keys of the row, as lists.
    std::vector<std::string> component_texts() const;
    std::vector<std::int64_t> component_keys() const;
    // The base save; refused (the conflict result) while a patient's intake,
    // current or stopped, uses the drug, then with the message saying so.
    // After a success a non-blank ATC code is spread with the brand name.
    qzResult::cResult<void> save_payload() override;

    // False (nothing changed) while a patient takes the drug; else all
    // components are replaced by these substances in one unit (the caller's,
    // or one of its own).
    bool set_substances_as_components(const std::vector<cConsumableSubstance>& substances);
    bool set_substances_as_components(qzUnitOfWork::cUnitOfWork& unit, const std::vector<std::int64_t>& substances);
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

    // Read now.
    std::vector<cDrugComponent> components() const;
    std::vector<cConsumableSubstance> components_as_substances() const;
    bool is_in_use_by_patients() const;
    bool is_vaccine() const;

    std::optional<qzValue::cValue> get_patient() const override { return std::nullopt; }
};

// Ordered by name.
std::vector<cBrandedDrug> get_branded_drugs();
// Name and preparation equal, any case.
std::optional<cBrandedDrug> get_drug_by_brand(const std::string& brand_name, const std::string& preparation);
// A blank preparation becomes the translated "units". In the caller's unit
// (read back inside it), or at once.
cBrandedDrug create_branded_drug(qzUnitOfWork::cUnitOfWork& unit, const std::string& brand_name,
                                 const std::optional<std::string>& preparation, bool return_existing = false);
cBrandedDrug create_branded_drug(const std::string& brand_name, const std::optional<std::string>& preparation,
                                 bool return_existing = false);
// The drugs vaccines are made of.
std::vector<std::int64_t> vaccine_brands();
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

// One row of clin.v_pat_substance_intake. Updatable: started, discontinued,
// discontinue_reason, schedule, aim, notes (empty texts stored as none),
// intake_is_approved_of, pk_episode, preparation (kept only without
// brand: a drug's preparation is the drug's), is_long_term and duration
// (a long-term intake keeps no duration; a short-term one without duration
// is stored as of unknown term).
class cSubstanceIntakeEntry : public qzRecord::cRecord<cSubstanceIntakeEntry> {
public:
    static constexpr qzRecord::cSource source{.class_name = "cSubstanceIntakeEntry",
                                              .view = "clin.v_pat_substance_intake",
                                              .table = "clin.substance_intake"};
    static constexpr auto fields = std::tuple{
        qzRecord::key<"pk_substance_intake", std::int64_t>({.column = "pk"}),
        qzRecord::read_only<"pk_patient", std::int64_t>(),
        qzRecord::read_only<"pk_encounter", std::int64_t>(),
        qzRecord::updatable<"pk_episode", std::int64_t>({.column = "fk_episode", .value = "{}::integer"}),
        qzRecord::read_only<"episode", std::string>(),
        qzRecord::read_only<"pk_health_issue", std::optional<std::int64_t>>(),
        qzRecord::updatable<"started", qzDateTime::cDateTime>({.column = "clin_when", .value = "{}::timestamptz"}),
        qzRecord::updatable<"discontinued", std::optional<qzDateTime::cDateTime>>({.value = "{}::timestamptz"}),
        qzRecord::updatable<"discontinue_reason", std::optional<std::string>>(
            {.value = "qz.nullify_empty_string({}::text)"}),
        qzRecord::updatable<"schedule", std::optional<std::string>>({.value = "qz.nullify_empty_string({}::text)"}),
        qzRecord::updatable<"duration", std::optional<qzValue::cInterval>>(
            {.value = "CASE WHEN %(is_long_term)s::boolean IS TRUE THEN NULL ELSE {}::interval END"}),
        qzRecord::updatable<"is_long_term", std::optional<bool>>(
            {.value = "CASE WHEN {}::boolean IS FALSE AND %(duration)s::interval IS NULL THEN NULL "
                      "ELSE {}::boolean END"}),
        qzRecord::updatable<"aim", std::optional<std::string>>({.value = "qz.nullify_empty_string({}::text)"}),
        qzRecord::updatable<"notes", std::optional<std::string>>(
            {.column = "narrative", .value = "qz.nullify_empty_string({}::text)"}),
        qzRecord::updatable<"intake_is_approved_of", bool>({.value = "{}::boolean"}),
        qzRecord::read_only<"is_currently_active", std::optional<bool>>(),
        qzRecord::read_only<"seems_inactive", std::optional<bool>>(),
        qzRecord::read_only<"substance", std::string>(),
        qzRecord::read_only<"amount", qzValue::cNumeric>(),
        qzRecord::read_only<"unit", std::optional<std::string>>(),
        qzRecord::read_only<"atc_substance", std::optional<std::string>>(),
        qzRecord::read_only<"pk_substance", std::int64_t>(),
        qzRecord::updatable<"preparation", std::optional<std::string>>(
            {.value = "CASE WHEN %(pk_brand)s::integer IS NULL THEN qz.nullify_empty_string({}::text) ELSE NULL END"}),
        qzRecord::read_only<"pk_drug_component", std::optional<std::int64_t>>(),
        qzRecord::read_only<"brand", std::optional<std::string>>(),
        qzRecord::read_only<"pk_brand", std::optional<std::int64_t>>(),
        qzRecord::read_only<"fake_brand", std::optional<bool>>(),
        qzRecord::read_only<"atc_brand", std::optional<std::string>>(),
        qzRecord::read_only<"external_code_brand", std::optional<std::string>>(),
        qzRecord::read_only<"external_code_type_brand", std::optional<std::string>>(),
        qzRecord::read_only<"soap_cat", std::optional<std::string>>(),
        qzRecord::read_only<"modified_when", qzDateTime::cDateTime>(),
        qzRecord::read_only<"modified_by", std::string>(),
        qzRecord::read_only<"row_version", std::int64_t>(),
        qzRecord::read_only<"pk_item", std::int64_t>(),
        qzRecord::version<"xmin_substance_intake">()};
    QZ_FIELD(pk_substance_intake)
    QZ_FIELD(pk_patient)
    QZ_FIELD(pk_encounter)
    QZ_FIELD(pk_episode)
    QZ_FIELD(episode)
    QZ_FIELD(pk_health_issue)
    QZ_FIELD(started)
    QZ_FIELD(discontinued)
    QZ_FIELD(discontinue_reason)
    QZ_FIELD(schedule)
    QZ_FIELD(duration)
    QZ_FIELD(is_long_term)
    QZ_FIELD(aim)
    QZ_FIELD(notes)
    QZ_FIELD(intake_is_approved_of)
    QZ_FIELD(is_currently_active)
    QZ_FIELD(seems_inactive)
    QZ_FIELD(substance)
    QZ_FIELD(amount)
    QZ_FIELD(unit)
    QZ_FIELD(atc_substance)
    QZ_FIELD(pk_substance)
    QZ_FIELD(preparation)
    QZ_FIELD(pk_drug_component)
    QZ_FIELD(brand)
    QZ_FIELD(pk_brand)
    QZ_FIELD(fake_brand)
    QZ_FIELD(atc_brand)
    QZ_FIELD(external_code_brand)
    QZ_FIELD(external_code_type_brand)
    QZ_FIELD(soap_cat)
    QZ_FIELD(modified_when)
    QZ_FIELD(modified_by)
    QZ_FIELD(row_version)
    QZ_FIELD(pk_item)

    explicit cSubstanceIntakeEntry(cRowBundle row) : cRecord(std::move(row)) {}

    std::int64_t pk() const { return pk_substance_intake(); }
    // "400mg": amount and unit written together.
    std::string strength() const;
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
    // contains, saved: in the caller's unit (read back inside it), or at once.
    qzAllergy::cAllergy turn_into_allergy(qzUnitOfWork::cUnitOfWork& unit, std::int64_t encounter_id,
                                          const std::string& allergy_type = "allergy") const;
    qzAllergy::cAllergy turn_into_allergy(std::int64_t encounter_id, const std::string& allergy_type = "allergy") const;

    // The DDD row (ddd, unit) of the substance's ATC code, else (only when
    // the substance has none) of the brand's; kept once found.
    std::optional<qzPG2::cRow> ddd();

    std::optional<cBrandedDrug> containing_drug() const;
    std::optional<std::string> external_code() const { return external_code_brand(); }
    std::optional<std::string> external_code_type() const { return external_code_type_brand(); }

    std::optional<qzValue::cValue> get_patient() const override;

private:
    std::optional<qzPG2::cRow> m_ddd;
};

// The intakes of a patient with their filters (the clinical record's).
struct cIntakeFilter {
    bool include_inactive = true;
    bool include_unapproved = false;  // else only intake_is_approved_of true or unknown
    std::string order_by{};           // columns of clin.v_pat_substance_intake, ASC/DESC
};
std::vector<cSubstanceIntakeEntry> get_patient_intakes(std::int64_t pk_patient, const cIntakeFilter& filter = {});

// A new intake in the encounter and episode, unapproved: of the drug
// component, or of the substance with the preparation. None when the
// patient already takes this drug component (nothing stored). In the
// caller's unit, which must be read committed (so that it sees an intake
// of the same drug that another workstation stored meanwhile: its lock is
// waited for), or at once.
std::optional<cSubstanceIntakeEntry> create_substance_intake(qzUnitOfWork::cUnitOfWork& unit,
                                                             std::optional<std::int64_t> pk_substance,
                                                             std::optional<std::int64_t> pk_component,
                                                             const std::optional<std::string>& preparation,
                                                             std::int64_t encounter, std::int64_t episode);
std::optional<cSubstanceIntakeEntry> create_substance_intake(std::optional<std::int64_t> pk_substance,
                                                             std::optional<std::int64_t> pk_component,
                                                             const std::optional<std::string>& preparation,
                                                             std::int64_t encounter, std::int64_t episode);
void delete_substance_intake(std::int64_t substance);

// The patient's medication as the lists show it (the printed medication
// list, the tables of forms): the current, approved intakes by brand,
// substance and amount. By the patient's key alone: safe on a worker.
std::vector<cSubstanceIntakeEntry> get_intakes_for_lists(std::int64_t pk_patient);
// One line group of the medication list: the entries of one brand (or of a
// substance taken without one), in the order of the group's first entry.
struct cMedicationListItem {
    std::string name;                    // the brand, else the substance
    std::string preparation;             // of the group's last entry
    std::string schedule;                // likewise
    std::vector<std::string> strengths;  // each entry's, in order
    std::vector<std::string> aims;       // the distinct ones given, in order
};
std::vector<cMedicationListItem> medication_list_items(const std::vector<cSubstanceIntakeEntry>& entries);

// The web search for renal dosing information on what the term names (a
// drug, an intake entry or a text); the reference site's home without one.
using cRenalSearchTerm = std::variant<std::monostate, cBrandedDrug, cSubstanceIntakeEntry, std::string>;
std::string drug2renal_insufficiency_url(const cRenalSearchTerm& search_term = std::monostate{});

// ---- what the medication views read and store (qzMedicationStores.cpp) -------------------------
// Each is one task for a worker: it reads or stores in one go, a store in
// one unit (a conflict or a refusal stores nothing and is the failure).

// An intake as the medication list shows it: with the allergy of the
// patient that it meets (whatever its activity) and the defined daily dose
// of its ATC code (the substance's, else, when the substance has none, the
// brand's).
struct cDefinedDailyDose {
    std::string ddd;
    std::string unit;
};
struct cIntakeRow {
    cSubstanceIntakeEntry intake;
    std::optional<qzAllergy::cAllergy> allergy{};
    std::optional<cDefinedDailyDose> ddd{};
};
// The patient's intakes in the filter's order, each checked against the
// patient's allergies (two reads for all of them) with its DDD.
std::vector<cIntakeRow> get_intake_rows(std::int64_t pk_patient, const cIntakeFilter& filter);

// An intake as the intake editor has it.
struct cIntakeInput {
    // What is taken, for a new intake: a drug component, or a substance in
    // a preparation.
    std::optional<std::int64_t> pk_component{};
    std::optional<std::int64_t> pk_substance{};
    std::optional<std::string> preparation{};
    qzDateTime::cDateTime started{};
    std::optional<qzDateTime::cDateTime> discontinued{};
    std::optional<std::string> discontinue_reason{};
    std::optional<std::string> schedule{};
    std::optional<std::string> aim{};
    std::optional<std::string> notes{};
    bool is_long_term = false;
    bool approved = true;
    std::optional<qzValue::cInterval> duration{};
    // The episode: an existing one, else the name of one (the patient's
    // episode of that name, else a new closed one), else the
    // "Medication history" episode (an open one stays open).
    std::optional<std::int64_t> pk_episode{};
    std::optional<std::string> episode_name{};
};

// A new intake in the encounter; the failure "Cannot add duplicate
// substance intake." (error "duplicate") when the patient takes that drug
// component already.
qzResult::cResult<cSubstanceIntakeEntry> store_new_intake(std::int64_t encounter, const cIntakeInput& input);
// The intake changed as the input says (what is taken stays); a conflict
// when the row changed elsewhere since it was read. The intake as stored.
qzResult::cResult<cSubstanceIntakeEntry> store_intake_update(cSubstanceIntakeEntry intake, const cIntakeInput& input);

// What documenting an allergy from an intake made.
struct cAllergyFromIntake {
    cSubstanceIntakeEntry intake;   // as stored: discontinued, with the reason
    qzAllergy::cAllergy allergy;
    // The brand and its component substances, for a brand of more than one.
    std::optional<std::string> multi_component_brand{};
    std::vector<std::string> brand_substances{};
};
// Stops the intake now when it is active and marks its reason "not
// tolerated:" (translated, put in front of a reason that lacks it), stores
// it, documents the allergy against it and confirms the allergy state, in
// one unit; a conflict (the intake changed elsewhere) stores nothing.
qzResult::cResult<cAllergyFromIntake> turn_intake_into_allergy(cSubstanceIntakeEntry intake, std::int64_t encounter);
// The reason an intake stopped for an allergy gets: "not tolerated:" and
// the old reason, or the default text.
std::string allergy_discontinue_reason(const std::optional<std::string>& reason);

// Drugs handed back by a drug database that the patient's listed
// medication (current and past intakes, those not approved of left out)
// does not name by brand key.
std::vector<cBrandedDrug> prescribed_drugs_not_listed(std::int64_t pk_patient, const std::vector<cBrandedDrug>& drugs);
// Adds an intake of each drug's first component, approved, under the
// "Medication history" episode, in one unit; drugs the patient takes
// already are skipped. Each drug is checked against the catalogue first:
// its key must name a drug of that name and preparation whose components
// are the drug's; a drug that does not is the failure and nothing is
// stored. The number of intakes added.
qzResult::cResult<std::size_t> add_prescribed_drugs(std::int64_t encounter, const std::vector<cBrandedDrug>& drugs);

// The stored drug as the editors have it, with its component substances.
struct cDrugInput {
    std::string brand;
    std::string preparation;
    bool is_fake = false;
    std::optional<std::string> atc{};
    std::optional<std::string> external_code{};  // with its type, when not empty
    std::optional<std::string> external_code_type{};
    // none: the components stay as they are.
    std::optional<std::vector<std::int64_t>> substances{};
};
// A new drug (an existing one of the same name and preparation, any case,
// is taken instead) with these values and components, in one unit.
qzResult::cResult<cBrandedDrug> store_new_branded_drug(const cDrugInput& input);
// The drug changed, its components replaced when given, in one unit;
// refused while a patient's intake uses the drug, a conflict when the row
// changed elsewhere.
qzResult::cResult<cBrandedDrug> store_branded_drug_update(cBrandedDrug drug, const cDrugInput& input);
// The substance named so (an existing one of the same name, amount and
// unit is taken), with its ATC code; or the one given changed. A failure
// says why (in use by patients, a conflict, a duplicate).
struct cSubstanceInput {
    std::string description;
    qzValue::cNumeric amount{"0"};
    std::string unit;
    std::optional<std::string> atc{};
};
qzResult::cResult<cConsumableSubstance> store_new_substance(const cSubstanceInput& input);
qzResult::cResult<cConsumableSubstance> store_substance_update(cConsumableSubstance substance,
                                                               const cSubstanceInput& input);
// Deletes the substance; refused, with a message naming them, while drugs
// contain it, and while a patient takes it.
qzResult::cResult<void> delete_substance_checked(std::int64_t substance);

// ---- type-ahead of the catalogue (qzMedicationStores.cpp) --------------------------------------
// Providers for the catalogue's fields; each copies itself for a worker.

// ATC codes (data) of the reference, the substances and the drugs:
// "<code>: <term> (<ddd><unit>)", "<code>: <substance>", "<code>: <drug>
// (<preparation>)"; one per label, at most 50.
std::shared_ptr<qzMatchProvider::cMatchProvider> atc_match_provider();
// The preparations of drugs and of substance intakes (data = label), 30.
std::shared_ptr<qzMatchProvider::cMatchProvider> preparation_match_provider();
// Drugs by name (data: the key): "<brand> (<preparation>) [<atc>]", 50.
std::shared_ptr<qzMatchProvider::cMatchProvider> branded_drug_match_provider();
// The schedules of intakes (data = label), 50.
std::shared_ptr<qzMatchProvider::cMatchProvider> schedule_match_provider();

// ---- the printed medication list (qzMedicationPrinting.cpp) -----------------------------------

// The templates of the type "medication list", active ones first: key,
// "<long name> - <version>", engine.
struct cListTemplate {
    std::int64_t pk = 0;
    std::string name;
    std::string engine;
};
std::vector<cListTemplate> medication_list_templates();
// Fills the template for the patient, makes the PDF and prints it with the
// print script (job "medication_list"), in a private directory removed
// afterwards; then notes "medication list printed from template [%s - %s]"
// under the patient's episode "administration" in the encounter. The
// failure says which step failed ("Error generating the medication list.",
// "Error printing the medication list.", a template that is gone or not
// LaTeX); nothing is noted then. Runs pdflatex and the script: a worker's
// job.
qzResult::cResult<void> print_medication_list(std::int64_t pk_patient, std::int64_t encounter,
                                              std::int64_t pk_template);

// Connects the receiver of substance_intake_mod_db, once: it queues the
// hook "after_substance_intake_modified" on the hook worker.
void connect_intake_hook();

}  // namespace qzMedication
