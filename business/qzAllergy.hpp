#pragma once
// Allergies and the allergy state of a patient.
//
// The state says whether the patient is known to have allergies at all
// (unknown, none known, has allergies), when that was last confirmed, and a
// comment; the patient header shows it as a symbol. Each patient has exactly
// one state row: the schema holds a unique key on the patient and the row is
// created with ON CONFLICT DO NOTHING, so two workstations opening a new
// patient at once get the same row. Allergy items are allergies or
// intolerances ("sensitivity") against one allergene, with the reaction;
// the medication views check drugs against them.
//
// What the allergy manager stores goes through the unit forms below: an
// allergy and the confirmation of the state together, or nothing. A
// patient's last allergy deleted puts the state back to unknown, never
// leaving "has allergies" with none listed. Reading writes nothing.
//
// Database errors reach the caller.

#include "qzDateTime.hpp"
#include "qzMatchProvider.hpp"
#include "qzPG2.hpp"
#include "qzRecord.hpp"
#include "qzResult.hpp"
#include "qzUnitOfWork.hpp"
#include "qzValue.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

namespace qzUnitOfWork {
class cUnitOfWork;
}

namespace qzAllergy {

using qzBusinessDBObject::cRowBundle;

// The valid values of has_allergy, in this order: unknown (none), no known
// allergies (0), has allergies (1).
const std::vector<std::optional<std::int64_t>>& allergy_states();

// One row of clin.v_pat_allergy_state. Updatable: has_allergy, comment,
// last_confirmed; by name also state_string and state_symbol, which refuse
// to be written.
class cAllergyState : public qzRecord::cRecord<cAllergyState> {
public:
    static constexpr qzRecord::cSource source{
        .class_name = "cAllergyState", .view = "clin.v_pat_allergy_state", .table = "clin.allergy_state"};
    static constexpr auto fields = std::tuple{
        qzRecord::key<"pk_allergy_state", std::int64_t>({.column = "pk"}),
        qzRecord::read_only<"pk_patient", std::int64_t>(),
        qzRecord::read_only<"pk_encounter", std::int64_t>(),
        qzRecord::updatable<"has_allergy", std::optional<std::int64_t>>({.value = "{}::integer"}),
        qzRecord::updatable<"comment", std::optional<std::string>>({.value = "{}::text"}),
        qzRecord::updatable<"last_confirmed", std::optional<qzDateTime::cDateTime>>({.value = "{}::timestamptz"}),
        qzRecord::read_only<"modified_when", qzDateTime::cDateTime>(),
        qzRecord::read_only<"modified_by", std::string>(),
        qzRecord::read_only<"row_version", std::int64_t>(),
        qzRecord::version<"xmin_allergy_state">()};
    QZ_FIELD(pk_allergy_state)
    QZ_FIELD(pk_patient)
    QZ_FIELD(pk_encounter)
    QZ_FIELD(has_allergy)
    QZ_FIELD(comment)
    QZ_FIELD(last_confirmed)
    QZ_FIELD(modified_when)
    QZ_FIELD(modified_by)
    QZ_FIELD(row_version)

    explicit cAllergyState(cRowBundle row) : cRecord(std::move(row)) {}

    // comment: a text of only white space is stored as none;
    // last_confirmed: the text "now" becomes the current local time;
    // has_allergy: std::invalid_argument "invalid allergy state [%s]" for a
    // value outside allergy_states() (nothing changes).
    // state_string and state_symbol: BusinessObjectAttributeNotSettableError.
    void write_field(const std::string& name, const qzValue::cValue& value) override;
    // "now" for last_confirmed, as by name.
    void confirm_now();

    std::int64_t pk() const { return pk_allergy_state(); }
    // "unknown allergy state", "no known allergies", "*does* have
    // allergies" (translated); "ERROR: unknown allergy state [%s]" for any
    // other stored value (logged).
    std::string state_string() const;
    // For the patient header: "?" / "?!", U+2300 / U+2300 "!", "!" (without
    // / with comment).
    std::string state_symbol() const;

    std::optional<qzValue::cValue> get_patient() const override;
    static void add_accessors(qzBusinessDBObject::cClassInfo& info);
};

// The state of the patient, none when the patient has none yet. Writes
// nothing.
std::optional<cAllergyState> get_allergy_state(std::int64_t pk_patient);

// The state of the patient of the encounter, created (state unknown, filed
// under that encounter) when the patient has none. Safe against a second
// workstation doing the same at the same moment: without a unit, and in a
// read-committed one (in a serializable unit that race fails the unit); the
// state as the unit sees it.
cAllergyState ensure_has_allergy_state(std::int64_t encounter);
cAllergyState ensure_has_allergy_state(qzUnitOfWork::cUnitOfWork& unit, std::int64_t encounter);

// One row of clin.v_pat_allergies. Updatable: date, allergene, substance,
// substance_code, generics, atc_code, pk_type, generic_specific, definite,
// reaction (stored as the narrative).
class cAllergy : public qzRecord::cRecord<cAllergy> {
public:
    static constexpr qzRecord::cSource source{
        .class_name = "cAllergy", .view = "clin.v_pat_allergies", .table = "clin.allergy"};
    static constexpr auto fields = std::tuple{
        qzRecord::key<"pk_allergy", std::int64_t>({.column = "pk"}),
        qzRecord::read_only<"pk_patient", std::int64_t>(),
        qzRecord::read_only<"pk_encounter", std::int64_t>(),
        qzRecord::read_only<"pk_episode", std::int64_t>(),
        qzRecord::read_only<"pk_health_issue", std::optional<std::int64_t>>(),
        qzRecord::updatable<"date", qzDateTime::cDateTime>({.column = "clin_when", .value = "{}::timestamptz"}),
        qzRecord::updatable<"allergene", std::string>({.value = "{}::text"}),
        qzRecord::updatable<"substance", std::optional<std::string>>({.value = "{}::text"}),
        qzRecord::updatable<"substance_code", std::optional<std::string>>({.value = "{}::text"}),
        qzRecord::updatable<"generics", std::optional<std::string>>({.value = "{}::text"}),
        qzRecord::updatable<"atc_code", std::optional<std::string>>({.value = "{}::text"}),
        qzRecord::updatable<"pk_type", std::int64_t>({.column = "fk_type", .value = "{}::integer"}),
        qzRecord::read_only<"type", std::string>(),
        qzRecord::read_only<"l10n_type", std::string>(),
        qzRecord::updatable<"generic_specific", bool>({.value = "{}::boolean"}),
        qzRecord::updatable<"definite", bool>({.value = "{}::boolean"}),
        qzRecord::updatable<"reaction", std::optional<std::string>>({.column = "narrative", .value = "{}::text"}),
        qzRecord::read_only<"descriptor", std::string>(),
        qzRecord::read_only<"soap_cat", std::optional<std::string>>(),
        qzRecord::read_only<"modified_when", qzDateTime::cDateTime>(),
        qzRecord::read_only<"modified_by", std::string>(),
        qzRecord::read_only<"row_version", std::int64_t>(),
        qzRecord::read_only<"pk_item", std::int64_t>(),
        qzRecord::version<"xmin_allergy">()};
    QZ_FIELD(pk_allergy)
    QZ_FIELD(pk_patient)
    QZ_FIELD(pk_encounter)
    QZ_FIELD(pk_episode)
    QZ_FIELD(pk_health_issue)
    QZ_FIELD(date)
    QZ_FIELD(allergene)
    QZ_FIELD(substance)
    QZ_FIELD(substance_code)
    QZ_FIELD(generics)
    QZ_FIELD(atc_code)
    QZ_FIELD_READ(pk_type)
    QZ_FIELD(type)
    QZ_FIELD(l10n_type)
    QZ_FIELD(generic_specific)
    QZ_FIELD(definite)
    QZ_FIELD(reaction)
    QZ_FIELD(descriptor)
    QZ_FIELD(soap_cat)
    QZ_FIELD(modified_when)
    QZ_FIELD(modified_by)
    QZ_FIELD(row_version)
    QZ_FIELD(pk_item)

    explicit cAllergy(cRowBundle row) : cRecord(std::move(row)) {}

    // pk_type: the texts "allergy" and "sensitivity" are replaced by their
    // type keys; other values (keys) are set as they are.
    void write_field(const std::string& name, const qzValue::cValue& value) override;
    // A type key, or a type value ("allergy", "sensitivity").
    void set_pk_type(const std::variant<std::int64_t, std::string>& type);

    std::int64_t pk() const { return pk_allergy(); }
    // Of type "allergy" (not an intolerance).
    bool is_allergy() const { return type() == "allergy"; }
    std::optional<qzValue::cValue> get_patient() const override;
};

// A type key, or a type value ("allergy", "sensitivity").
using cAllergyType = std::variant<std::int64_t, std::string>;

// The key of a type value in clin._enum_allergy_type, none when unknown.
std::optional<std::int64_t> allergy_type_key(const std::string& value);

// The patient's allergies ordered by descriptor (case ignored first).
std::vector<cAllergy> get_patient_allergies(std::int64_t pk_patient);

// The allergy of the encounter's patient against exactly this allergene
// when there is one (returned unchanged: type, episode and encounter are
// not compared), else a new one of that type, allergene and substance both
// set to `allergene`. An unknown type value is refused by the database.
// In the caller's unit (read back inside it), or at once.
cAllergy create_allergy(qzUnitOfWork::cUnitOfWork& unit, const std::string& allergene, const cAllergyType& allg_type,
                        std::int64_t episode_id, std::int64_t encounter_id);
cAllergy create_allergy(const std::string& allergene, const cAllergyType& allg_type, std::int64_t episode_id,
                        std::int64_t encounter_id);

// Deletes the allergy item; true.
bool delete_allergy(std::int64_t pk_allergy);

// ---- the patient's allergies as a whole: checks and the manager's stores ----------------

// What the allergy check answers.
struct cAllergyCheck {
    // none: allergy state unknown; false: no known reaction (or nothing to
    // check); true: `allergy` is the patient's matching allergy.
    std::optional<bool> answer{};
    std::optional<cAllergy> allergy{};
};

// The patient's state and allergies read once, checked against any number
// of agents without further queries (a medication list checks every entry).
// An agent matches the first allergy (by key) whose ATC code is one of its
// ATC codes, whose generics or allergene is one of its names, or whose
// substance or allergene is its brand; texts compare exactly, blanks are
// ignored.
class cAllergyMatcher {
public:
    cAllergyMatcher() = default;
    cAllergyMatcher(std::optional<std::optional<std::int64_t>> state, std::vector<cAllergy> allergies);
    // Reads the patient's state (none when the patient has no state row)
    // and allergies.
    static cAllergyMatcher of_patient(std::int64_t pk_patient);

    cAllergyCheck check(const std::vector<std::string>& atcs, const std::vector<std::string>& inns,
                        const std::optional<std::string>& brand) const;
    const std::vector<cAllergy>& allergies() const { return m_allergies; }

private:
    // Outer none: no state row; inner: has_allergy.
    std::optional<std::optional<std::int64_t>> m_state;
    std::vector<cAllergy> m_allergies;  // by key
};

// A new allergy as the allergy editor has it. `date`, `trigger` (the
// allergene, trimmed and not blank) and `type` ("allergy" or
// "sensitivity") are required.
struct cAllergyInput {
    qzDateTime::cDateTime date;
    std::string trigger;
    std::string type = "allergy";
    bool generic_specific = false;
    std::optional<std::string> reaction{};
    bool definite = true;
};

// Everything the allergy manager shows of a patient.
struct cAllergyOverview {
    std::optional<cAllergyState> state;  // none: the patient has no state row yet
    std::vector<cAllergy> allergies;     // by descriptor
};
cAllergyOverview get_allergy_overview(std::int64_t pk_patient);

// Stores the allergy (`held`: the one being edited, saved from its row
// version; none: a new one filed under the health issue
// "allergies/intolerances" and a closed episode named after the trigger,
// both found or made, in the encounter; an existing allergy of the patient
// against the same trigger is updated instead) and confirms the patient's
// state: has allergies, last confirmed now. One unit: a conflict (the
// allergy or the episode changed elsewhere) stores nothing and is the
// failure. The stored allergy.
qzResult::cResult<cAllergy> save_allergy(std::int64_t encounter, const std::optional<cAllergy>& held,
                                         const cAllergyInput& input);
// Deletes the allergy and confirms the state: it stays "has allergies"
// while others remain, else goes back to unknown. A failure when the
// allergy was gone already (nothing changed).
qzResult::cResult<void> delete_allergy_and_confirm(std::int64_t encounter, std::int64_t pk_allergy);
// Stores the state as the user chose it, confirmed now; refused (failure,
// nothing stored) where the patient's allergies as they are now contradict
// the choice: unknown or none with allergies listed, "has allergies"
// without allergies and without comment. A conflict when the state was
// changed elsewhere since `state` was read.
qzResult::cResult<cAllergyState> confirm_allergy_state(cAllergyState state, std::optional<std::int64_t> has_allergy,
                                                       const std::optional<std::string>& comment);

// Inside a unit, after a change of the patient's allergies: the state of
// the encounter's patient becomes "has allergies" when any is listed, else
// unknown, confirmed now (made when missing).
void confirm_state_after_change(qzUnitOfWork::cUnitOfWork& unit, std::int64_t encounter);

// ---- type-ahead of the allergy editor -----------------------------------------------------
// The practice's coded terms and catalogue, and the patient's own entries:
// never another patient's. The patient is the context "pat"
// (set_context("pat", key)); without it the own entries are left out.
// Data = label; thresholds 2, 3, 5.

// Triggers: ATC terms, the catalogue's substances and drugs, and the
// patient's own allergenes, substances, generics and ATC codes.
std::shared_ptr<qzMatchProvider::cMatchProvider_SQL2> trigger_match_provider();
// Reactions: the coded terms and the patient's own recorded reactions.
std::shared_ptr<qzMatchProvider::cMatchProvider_SQL2> reaction_match_provider();

}  // namespace qzAllergy
