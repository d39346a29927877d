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
#include "qzDateTime.hpp"
#include "qzMatchProvider.hpp"
#include "qzMedication.hpp"
#include "qzPG2.hpp"
#include "qzRecord.hpp"
#include "qzResult.hpp"
#include "qzUnitOfWork.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

namespace qzVaccination {

using qzBusinessDBObject::cRowBundle;

// Rows of clin.vacc_indication (id, description, l10n_description);
// `order_by` names those columns.
qzPG2::cRows get_indications(const std::string& order_by = {});

// One row of clin.v_vaccines, stored in clin.vaccine.
class cVaccine : public qzRecord::cRecord<cVaccine> {
public:
    static constexpr qzRecord::cSource source{
        .class_name = "cVaccine", .view = "clin.v_vaccines", .table = "clin.vaccine"};
    static constexpr auto fields = std::tuple{
        qzRecord::key<"pk_vaccine", std::int64_t>({.column = "pk"}),
        qzRecord::read_only<"vaccine", std::string>(),
        qzRecord::updatable<"pk_brand", std::int64_t>({.column = "fk_brand", .value = "{}::integer"}),
        qzRecord::read_only<"preparation", std::string>(),
        qzRecord::read_only<"atc_code", std::optional<std::string>>(),
        qzRecord::read_only<"is_fake_vaccine", bool>(),
        qzRecord::read_only<"indications", qzValue::cArray>(),
        qzRecord::read_only<"l10n_indications", qzValue::cArray>(),
        qzRecord::read_only<"pk_indications", qzValue::cArray>(),
        qzRecord::updatable<"pk_route", std::optional<std::int64_t>>({.column = "id_route", .value = "{}::integer"}),
        qzRecord::read_only<"route_abbreviation", std::optional<std::string>>(),
        qzRecord::read_only<"route_description", std::optional<std::string>>(),
        qzRecord::updatable<"is_live", bool>({.value = "{}::boolean"}),
        qzRecord::updatable<"min_age", std::optional<qzValue::cInterval>>({.value = "{}::interval"}),
        qzRecord::updatable<"max_age", std::optional<qzValue::cInterval>>({.value = "{}::interval"}),
        qzRecord::updatable<"comment", std::optional<std::string>>({.value = "qz.nullify_empty_string({}::text)"}),
        qzRecord::version<"xmin_vaccine">()};
    QZ_FIELD(pk_vaccine)
    QZ_FIELD(vaccine)
    QZ_FIELD(pk_brand)
    QZ_FIELD(preparation)
    QZ_FIELD(atc_code)
    QZ_FIELD(is_fake_vaccine)
    QZ_FIELD(indications)
    QZ_FIELD(l10n_indications)
    QZ_FIELD(pk_indications)
    QZ_FIELD(pk_route)
    QZ_FIELD(route_abbreviation)
    QZ_FIELD(route_description)
    QZ_FIELD(is_live)
    QZ_FIELD(min_age)
    QZ_FIELD(max_age)
    QZ_FIELD(comment)

    explicit cVaccine(cRowBundle row) : cRecord(std::move(row)) {}

    std::int64_t pk() const { return pk_vaccine(); }
    // The untranslated and the translated names of its indications.
    std::vector<std::string> indication_names() const;
    std::vector<std::string> l10n_indication_names() const;
    // By description or, when given, by key. The same set (any order,
    // duplicates ignored) changes nothing; otherwise all links are replaced
    // in the caller's unit (or in one of its own, after which the vaccine
    // is read again). An unknown description fails the unit (nothing
    // changes) and is thrown.
    void set_indications(qzUnitOfWork::cUnitOfWork& unit, const std::vector<std::string>& indications,
                         const std::optional<std::vector<std::int64_t>>& pk_indications = std::nullopt) const;
    void set_indications(const std::vector<std::string>& indications,
                         const std::optional<std::vector<std::int64_t>>& pk_indications = std::nullopt);
    qzMedication::cBrandedDrug brand() const;
    bool is_in_use() const;

    std::optional<qzValue::cValue> get_patient() const override { return std::nullopt; }
};

// `order_by` names columns of clin.v_vaccines.
std::vector<cVaccine> get_vaccines(const std::string& order_by = {});

// Without pk_brand the drug of that name with the translated preparation
// "vaccine" is found or created (ATC J07). The vaccine, its drug and its
// indication links are written in the caller's unit: an indication that
// does not exist fails it all and is thrown. std::invalid_argument without
// indications. The second form stores it at once.
cVaccine create_vaccine(qzUnitOfWork::cUnitOfWork& unit, std::optional<std::int64_t> pk_brand,
                        const std::optional<std::string>& brand_name, const std::vector<std::string>& indications);
cVaccine create_vaccine(std::optional<std::int64_t> pk_brand, const std::optional<std::string>& brand_name,
                        const std::vector<std::string>& indications);

// What the vaccine editor stores. A brand is the picked drug (pk_brand) or
// a typed name (a drug of that name, found or created as create_vaccine
// does).
struct cVaccineInput {
    std::optional<std::int64_t> pk_brand{};
    std::string brand_name{};
    std::vector<std::string> indications{};
    std::optional<std::int64_t> pk_route{};
    bool is_live = false;
    bool is_fake = false;
    // The drug's ATC code; none or "J07" leaves it as it is.
    std::optional<std::string> atc{};
    std::optional<qzValue::cInterval> min_age{};
    std::optional<qzValue::cInterval> max_age{};
    std::optional<std::string> comment{};  // empty or blank: stored as none
};
// A new vaccine with its drug, the drug's fake flag and ATC code, all in
// one unit; the new vaccine. Database errors are thrown, nothing stored.
cVaccine store_new_vaccine(const cVaccineInput& input);
// The vaccine points at the chosen drug (a typed name that is not the
// current drug's finds or makes another drug: the old one is never
// renamed); the drug's fake flag and ATC code, the indications, route,
// live flag, ages and comment are stored in one unit. An emptied age or
// comment is stored empty. The unit's outcome (a conflict when the
// vaccine changed meanwhile: nothing stored); the object is read again
// after a success.
qzResult::cResult<void> store_vaccine_update(cVaccine& vaccine, const cVaccineInput& input);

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

// One row of clin.v_pat_vaccinations, stored in clin.vaccination. Empty
// texts are stored as none.
class cVaccination : public qzRecord::cRecord<cVaccination> {
public:
    static constexpr qzRecord::cSource source{
        .class_name = "cVaccination", .view = "clin.v_pat_vaccinations", .table = "clin.vaccination"};
    static constexpr std::string_view k_text = "qz.nullify_empty_string(btrim({}::text))";
    static constexpr auto fields = std::tuple{
        qzRecord::key<"pk_vaccination", std::int64_t>({.column = "pk"}),
        qzRecord::read_only<"pk_patient", std::int64_t>(),
        qzRecord::updatable<"date_given", qzDateTime::cDateTime>({.column = "clin_when", .value = "{}::timestamptz"}),
        qzRecord::read_only<"vaccine", std::string>(),
        qzRecord::updatable<"pk_vaccine", std::int64_t>({.column = "fk_vaccine", .value = "{}::integer"}),
        qzRecord::read_only<"pk_brand", std::int64_t>(),
        qzRecord::read_only<"is_fake_vaccine", bool>(),
        qzRecord::read_only<"atc_code", std::optional<std::string>>(),
        qzRecord::read_only<"indications", qzValue::cArray>(),
        qzRecord::read_only<"l10n_indications", qzValue::cArray>(),
        qzRecord::read_only<"pk_indications", qzValue::cArray>(),
        qzRecord::read_only<"route_abbreviation", std::optional<std::string>>(),
        qzRecord::updatable<"site", std::optional<std::string>>({.value = k_text}),
        qzRecord::updatable<"batch_no", std::optional<std::string>>({.value = k_text}),
        qzRecord::updatable<"reaction", std::optional<std::string>>({.value = k_text}),
        qzRecord::updatable<"comment", std::optional<std::string>>({.column = "narrative", .value = k_text}),
        qzRecord::updatable<"soap_cat", std::optional<std::string>>({.value = "{}::text"}),
        qzRecord::updatable<"pk_provider", std::optional<std::int64_t>>(
            {.column = "fk_provider", .value = "{}::integer"}),
        qzRecord::updatable<"pk_encounter", std::int64_t>({.column = "fk_encounter", .value = "{}::integer"}),
        qzRecord::updatable<"pk_episode", std::int64_t>({.column = "fk_episode", .value = "{}::integer"}),
        qzRecord::read_only<"pk_health_issue", std::optional<std::int64_t>>(),
        qzRecord::read_only<"modified_when", qzDateTime::cDateTime>(),
        qzRecord::read_only<"modified_by", std::string>(),
        qzRecord::read_only<"row_version", std::int64_t>(),
        qzRecord::read_only<"pk_item", std::int64_t>(),
        qzRecord::version<"xmin_vaccination">()};
    QZ_FIELD(pk_vaccination)
    QZ_FIELD(pk_patient)
    QZ_FIELD(date_given)
    QZ_FIELD(vaccine)
    QZ_FIELD(pk_vaccine)
    QZ_FIELD(pk_brand)
    QZ_FIELD(is_fake_vaccine)
    QZ_FIELD(atc_code)
    QZ_FIELD(indications)
    QZ_FIELD(l10n_indications)
    QZ_FIELD(pk_indications)
    QZ_FIELD(route_abbreviation)
    QZ_FIELD(site)
    QZ_FIELD(batch_no)
    QZ_FIELD(reaction)
    QZ_FIELD(comment)
    QZ_FIELD(soap_cat)
    QZ_FIELD(pk_provider)
    QZ_FIELD(pk_encounter)
    QZ_FIELD(pk_episode)
    QZ_FIELD(pk_health_issue)
    QZ_FIELD(modified_when)
    QZ_FIELD(modified_by)
    QZ_FIELD(row_version)
    QZ_FIELD(pk_item)

    explicit cVaccination(cRowBundle row) : cRecord(std::move(row)) {}

    std::int64_t pk() const { return pk_vaccination(); }
    std::vector<std::string> l10n_indication_names() const;

    struct cFormatOptions {
        bool with_indications = false;
        bool with_comment = false;
        bool with_reaction = false;
        std::string date_format = "%Y-%m-%d";
    };
    std::vector<std::string> format(const cFormatOptions& options) const;
    std::vector<std::string> format() const { return format(cFormatOptions{}); }

    std::optional<qzValue::cValue> get_patient() const override;
};

// In the caller's unit, or at once.
cVaccination create_vaccination(qzUnitOfWork::cUnitOfWork& unit, std::int64_t encounter, std::int64_t episode,
                                std::int64_t vaccine, const std::optional<std::string>& batch_no = std::nullopt);
cVaccination create_vaccination(std::int64_t encounter, std::int64_t episode, std::int64_t vaccine,
                                const std::optional<std::string>& batch_no = std::nullopt);
void delete_vaccination(std::int64_t vaccination);

// The patient's vaccinations, newest first (then by key).
std::vector<cVaccination> get_vaccinations_of_patient(std::int64_t pk_patient);

// What the vaccination editor stores for one new vaccination.
struct cVaccinationInput {
    qzDateTime::cDateTime date_given;
    std::optional<std::int64_t> pk_vaccine{};  // none: by the indications
    std::vector<std::string> indications{};    // used without pk_vaccine
    std::string batch_no;
    std::int64_t pk_encounter = 0;
    // The episode picked, or the name typed: the patient's episode of that
    // name as it is, else a new closed one, made in the vaccinations' unit.
    std::variant<std::int64_t, std::string> episode = std::int64_t(0);
    bool anamnestic = false;  // soap_cat "s", else "p"
    std::optional<std::string> site{};
    std::optional<std::int64_t> pk_provider{};
    std::optional<std::string> reaction{};
    std::optional<std::string> comment{};
};
// One vaccination with the vaccine, or with the generic vaccine of exactly
// the indications, or, without one, one per indication with the generic
// vaccine of that one indication; all in one unit, an episode made for a
// typed name included. std::invalid_argument (nothing stored) when an
// indication has no generic vaccine. The stored vaccinations in order.
std::vector<cVaccination> store_new_vaccinations(const cVaccinationInput& input);
// The same in the caller's unit (a note and what it records): the
// vaccinations in order, which take their new row versions when the caller
// commits the unit while it still holds them.
std::vector<cVaccination> store_new_vaccinations(qzUnitOfWork::cUnitOfWork& unit, const cVaccinationInput& input);

// What the vaccination editor stores for a vaccination changed.
struct cVaccinationChange {
    cVaccination vaccination;  // with the fields changed
    // The episode picked, or the name typed: the patient's episode of that
    // name as it is, else a new closed one under `pk_encounter`, made in the
    // vaccination's unit.
    std::variant<std::int64_t, std::string> episode = std::int64_t(0);
    std::int64_t pk_encounter = 0;
};
// The vaccination and a new episode in one unit: the vaccination as
// stored, or the failure (the row changed elsewhere meanwhile), nothing
// stored then.
qzResult::cResult<cVaccination> store_vaccination_change(const cVaccinationChange& change);

inline constexpr std::string_view k_indications_with_atcs =
    "(SELECT vi.id, vi.description, i18n._(vi.description) AS l10n_description, "
    "(SELECT string_agg(DISTINCT v.atc_code, ', ') FROM clin.v_vaccines v "
    " WHERE v.atc_code IS NOT NULL AND cardinality(v.indications) = 1 AND vi.description = ANY (v.indications)) "
    "AS atcs_single_indication, "
    "(SELECT string_agg(DISTINCT v.atc_code, ', ') FROM clin.v_vaccines v "
    " WHERE v.atc_code IS NOT NULL AND cardinality(v.indications) > 1 AND vi.description = ANY (v.indications)) "
    "AS atcs_combi_indication "
    "FROM clin.vacc_indication vi) AS indications";

// A condition known to the database with the ATC codes of its single- and
// multi-condition vaccines (texts joined by ", "; none without such a
// vaccine).
class cIndicationAtcs : public qzRecord::cRowRecord<cIndicationAtcs> {
public:
    static constexpr qzRecord::cSource source{.class_name = "cIndicationAtcs", .view = k_indications_with_atcs};
    static constexpr auto fields = std::tuple{
        qzRecord::key<"id", std::int64_t>(),
        qzRecord::read_only<"description", std::string>(),
        qzRecord::read_only<"l10n_description", std::string>(),
        qzRecord::read_only<"atcs_single_indication", std::optional<std::string>>(),
        qzRecord::read_only<"atcs_combi_indication", std::optional<std::string>>()};
    QZ_FIELD_READ(id)
    QZ_FIELD_READ(description)
    QZ_FIELD_READ(l10n_description)
    QZ_FIELD_READ(atcs_single_indication)
    QZ_FIELD_READ(atcs_combi_indication)

    explicit cIndicationAtcs(qzPG2::cRow row) : cRowRecord(std::move(row)) {}
};
// Every condition, by description.
std::vector<cIndicationAtcs> get_indications_with_atcs();

// The routes (id, abbreviation, description) by abbreviation.
qzPG2::cRows get_routes();

// ---- type-ahead sources -------------------------------------------------------

// Vaccines by name or indication: data pk_vaccine, label the name and the
// indications in parentheses; at most 25, by label.
std::unique_ptr<qzMatchProvider::cMatchProvider> make_vaccine_match_provider();
// Batch numbers of all vaccinations, those of the context "pk_vaccine"
// first; at most 25.
std::unique_ptr<qzMatchProvider::cMatchProvider> make_batch_no_match_provider();
// Routes by abbreviation or description: data the route key, label the
// abbreviation and the translated description in parentheses.
std::unique_ptr<qzMatchProvider::cMatchProvider> make_route_match_provider();
// Branded drugs by name: data pk_brand, label the name, the preparation in
// parentheses and the ATC code in brackets; at most 50 (the drug catalogue's
// own provider).
std::shared_ptr<qzMatchProvider::cMatchProvider> make_brand_match_provider();
// ATC codes from the reference, substances and drugs by code or text;
// data the code; at most 50.
std::unique_ptr<qzMatchProvider::cMatchProvider> make_atc_match_provider();

// Translated indication -> (vaccinations against it, the latest one).
using cLatestVaccinations = std::map<std::string, std::pair<std::int64_t, cVaccination>>;
// The patient's latest vaccination per translated indication, narrowed to
// the episodes and issues when given (an empty list does not narrow). By
// the patient's key alone: safe on a worker.
cLatestVaccinations get_latest_vaccinations(std::int64_t pk_patient,
                                            const std::optional<std::vector<std::int64_t>>& episodes = std::nullopt,
                                            const std::optional<std::vector<std::int64_t>>& issues = std::nullopt);

}  // namespace qzVaccination
