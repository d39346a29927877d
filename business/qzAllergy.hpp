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
// Database errors reach the caller.

#include "qzBusinessDBObject.hpp"
#include "qzPG2.hpp"
#include "qzUnitOfWork.hpp"
#include "qzValue.hpp"

#include <cstdint>
#include <optional>
#include <string>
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

// One row of clin.v_pat_allergy_state.
class cAllergyState : public qzBusinessDBObject::cBusinessDBObject {
public:
    explicit cAllergyState(std::int64_t pk_allergy_state);
    explicit cAllergyState(cRowBundle row);

    // comment: a text of only white space is stored as none;
    // last_confirmed: the text "now" becomes the current local time;
    // has_allergy: std::invalid_argument "invalid allergy state [%s]" for a
    // value outside allergy_states() (nothing changes).
    // state_string and state_symbol: BusinessObjectAttributeNotSettableError.
    void write_field(const std::string& name, const qzValue::cValue& value) override;

    std::int64_t pk() const;
    std::optional<std::int64_t> has_allergy() const;
    // "unknown allergy state", "no known allergies", "*does* have
    // allergies" (translated); "ERROR: unknown allergy state [%s]" for any
    // other stored value (logged).
    std::string state_string() const;
    // For the patient header: "?" / "?!", U+2300 / U+2300 "!", "!" (without
    // / with comment).
    std::string state_symbol() const;

    std::optional<qzValue::cValue> get_patient() const override;
    static const qzBusinessDBObject::cClassInfo& info();
};

// The state of the patient of the encounter, created (state unknown, filed
// under that encounter) when the patient has none. Safe against a second
// workstation doing the same at the same moment: without a unit, and in a
// read-committed one (in a serializable unit that race fails the unit).
cAllergyState ensure_has_allergy_state(std::int64_t encounter);
cAllergyState ensure_has_allergy_state(qzUnitOfWork::cUnitOfWork& unit, std::int64_t encounter);

// One row of clin.v_pat_allergies.
class cAllergy : public qzBusinessDBObject::cBusinessDBObject {
public:
    explicit cAllergy(std::int64_t pk_allergy);
    explicit cAllergy(cRowBundle row);

    // pk_type: the texts "allergy" and "sensitivity" are replaced by their
    // type keys; other values (keys) are set as they are.
    void write_field(const std::string& name, const qzValue::cValue& value) override;

    std::int64_t pk() const;
    std::optional<qzValue::cValue> get_patient() const override;
    static const qzBusinessDBObject::cClassInfo& info();
};

// A type key, or a type value ("allergy", "sensitivity").
using cAllergyType = std::variant<std::int64_t, std::string>;

// The key of a type value in clin._enum_allergy_type, none when unknown.
std::optional<std::int64_t> allergy_type_key(const std::string& value);

// The allergy of the encounter's patient against exactly this allergene
// when there is one (returned unchanged: type, episode and encounter are
// not compared), else a new one of that type, allergene and substance both
// set to `allergene`. An unknown type value is refused by the database.
cAllergy create_allergy(const std::string& allergene, const cAllergyType& allg_type, std::int64_t episode_id,
                        std::int64_t encounter_id);

// Deletes the allergy item; true.
bool delete_allergy(std::int64_t pk_allergy);

// The patient's allergy state as stored (none is made when missing) and
// allergies by descriptor: for views that only look.
std::optional<cAllergyState> find_allergy_state(std::int64_t pk_patient);
std::vector<cAllergy> get_patient_allergies(std::int64_t pk_patient);

}  // namespace qzAllergy
