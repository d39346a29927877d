#include "qzAllergy.hpp"

#include "qzDateTime.hpp"
#include "qzExceptions.hpp"
#include "qzI18N.hpp"
#include "qzLog2.hpp"
#include "qzTools.hpp"
#include "qzUnitOfWork.hpp"

#include <algorithm>

namespace qzAllergy {

using qzI18N::subst;
using qzI18N::tr;
using qzPG2::cArgs;
using qzPG2::cQuery;
using qzValue::cValue;

namespace {

const qzLog2::cLogger _log("qz.domain");

cValue now_here()
{
    if (qzDateTime::is_initialised()) return qzDateTime::pydt_now_here();
    return qzDateTime::cDateTime{qzDateTime::utc_now(), std::chrono::seconds(0)};
}

}  // namespace

const std::vector<std::optional<std::int64_t>>& allergy_states()
{
    static const std::vector<std::optional<std::int64_t>> states = {std::nullopt, 0, 1};
    return states;
}

// ---- allergy state ----------------------------------------------------------------

const qzBusinessDBObject::cClassInfo& cAllergyState::info()
{
    static const qzBusinessDBObject::cClassInfo i{
        .class_name = "cAllergyState",
        .cmd_fetch_payload = "SELECT * FROM clin.v_pat_allergy_state WHERE pk_allergy_state = %s",
        .cmds_store_payload = {"UPDATE clin.allergy_state SET last_confirmed = %(last_confirmed)s, "
                               "has_allergy = %(has_allergy)s, comment = %(comment)s "
                               "WHERE pk = %(pk_allergy_state)s AND xmin = %(xmin_allergy_state)s "
                               "RETURNING xmin AS xmin_allergy_state"},
        .updatable_fields = {"last_confirmed", "has_allergy", "comment"},
        .getters = {{"state_string",
                     [](qzBusinessDBObject::cBusinessDBObject& o) {
                         return cValue(static_cast<cAllergyState&>(o).state_string());
                     }},
                    {"state_symbol",
                     [](qzBusinessDBObject::cBusinessDBObject& o) {
                         return cValue(static_cast<cAllergyState&>(o).state_symbol());
                     }}},
        .setters = {{"state_string",
                     [](qzBusinessDBObject::cBusinessDBObject&, const std::vector<cValue>&) -> bool {
                         throw qzExceptions::BusinessObjectAttributeNotSettableError(
                             "invalid to set allergy state string");
                     }},
                    {"state_symbol", [](qzBusinessDBObject::cBusinessDBObject&, const std::vector<cValue>&) -> bool {
                         throw qzExceptions::BusinessObjectAttributeNotSettableError(
                             "invalid to set allergy state symbol");
                     }}}};
    return i;
}

cAllergyState::cAllergyState(std::int64_t pk_allergy_state) : cBusinessDBObject(info(), cValue(pk_allergy_state)) {}
cAllergyState::cAllergyState(cRowBundle row) : cBusinessDBObject(info(), std::move(row)) {}

std::int64_t cAllergyState::pk() const
{
    return payload()["pk_allergy_state"].as_int();
}

std::optional<qzValue::cValue> cAllergyState::get_patient() const
{
    return payload()["pk_patient"];
}

std::optional<std::int64_t> cAllergyState::has_allergy() const
{
    const cValue& v = payload()["has_allergy"];
    if (v.is_null()) return std::nullopt;
    return v.as_int();
}

void cAllergyState::write_field(const std::string& name, const cValue& value)
{
    if (name == "comment") {
        if (auto* t = value.get_if<std::string>(); t && qzTools::is_blank(*t)) {
            cBusinessDBObject::write_field(name, cValue());
            return;
        }
    } else if (name == "last_confirmed") {
        if (auto* t = value.get_if<std::string>(); t && *t == "now") {
            cBusinessDBObject::write_field(name, now_here());
            return;
        }
    } else if (name == "has_allergy") {
        bool valid = value.is_null();
        if (auto* i = value.get_if<std::int64_t>()) valid = std::ranges::find(allergy_states(), *i) != allergy_states().end();
        if (!valid) throw std::invalid_argument(subst("invalid allergy state [%s]", {value.to_text()}));
    }
    cBusinessDBObject::write_field(name, value);
}

std::string cAllergyState::state_string() const
{
    const cValue& v = payload()["has_allergy"];
    if (v.is_null()) return tr("unknown allergy state");
    if (auto* i = v.get_if<std::int64_t>()) {
        if (*i == 0) return tr("no known allergies");
        if (*i == 1) return tr("*does* have allergies");
    }
    _log.error("unknown allergy state [{}]", v.to_text());
    return subst(tr("ERROR: unknown allergy state [%s]"), {v.to_text()});
}

std::string cAllergyState::state_symbol() const
{
    const cValue& v = payload()["has_allergy"];
    const bool has_comment = !payload()["comment"].is_null();
    if (v.is_null()) return has_comment ? "?!" : "?";
    if (auto* i = v.get_if<std::int64_t>()) {
        if (*i == 0) return has_comment ? "\u2300!" : "\u2300";
        if (*i == 1) return "!";
    }
    _log.error("unknown allergy state [{}]", v.to_text());
    return subst(tr("ERROR: unknown allergy state [%s]"), {v.to_text()});
}

cAllergyState ensure_has_allergy_state(qzUnitOfWork::cUnitOfWork& unit, std::int64_t encounter)
{
    const cArgs args{{"enc", encounter}};
    unit.run_or_throw({cQuery("INSERT INTO clin.allergy_state (fk_encounter, has_allergy) VALUES (%(enc)s, NULL) "
                              "ON CONFLICT (fk_patient) DO NOTHING",
                              args)});
    auto result = unit.run_or_throw(
        {cQuery("SELECT * FROM clin.v_pat_allergy_state "
                "WHERE pk_patient = (SELECT fk_patient FROM clin.encounter WHERE pk = %(enc)s)",
                args)},
        {.return_data = true, .get_col_idx = true});
    if (!result.rows || result.rows->empty())
        throw qzExceptions::ConstructorError(subst("no allergy state for encounter [%s]", {std::to_string(encounter)}));
    return cAllergyState(cRowBundle{.data = result.rows->front(), .idx = result.idx, .pk_field = "pk_allergy_state"});
}

cAllergyState ensure_has_allergy_state(std::int64_t encounter)
{
    // Read committed: under serializable isolation a row that a concurrent
    // workstation has just inserted would make the insert fail instead of
    // doing nothing.
    qzUnitOfWork::cUnitOfWork unit({.read_committed = true});
    auto state = ensure_has_allergy_state(unit, encounter);
    unit.commit_or_throw();
    return state;
}

// ---- allergies --------------------------------------------------------------------

const qzBusinessDBObject::cClassInfo& cAllergy::info()
{
    static const qzBusinessDBObject::cClassInfo i{
        .class_name = "cAllergy",
        .cmd_fetch_payload = "SELECT * FROM clin.v_pat_allergies WHERE pk_allergy = %s",
        .cmds_store_payload = {"UPDATE clin.allergy SET clin_when = %(date)s, substance = %(substance)s, "
                               "substance_code = %(substance_code)s, generics = %(generics)s, "
                               "allergene = %(allergene)s, atc_code = %(atc_code)s, fk_type = %(pk_type)s, "
                               "generic_specific = %(generic_specific)s::boolean, definite = %(definite)s::boolean, "
                               "narrative = %(reaction)s "
                               "WHERE pk = %(pk_allergy)s AND xmin = %(xmin_allergy)s "
                               "RETURNING xmin AS xmin_allergy"},
        .updatable_fields = {"date", "substance", "substance_code", "generics", "allergene", "atc_code", "pk_type",
                             "generic_specific", "definite", "reaction"}};
    return i;
}

cAllergy::cAllergy(std::int64_t pk_allergy) : cBusinessDBObject(info(), cValue(pk_allergy)) {}
cAllergy::cAllergy(cRowBundle row) : cBusinessDBObject(info(), std::move(row)) {}

std::int64_t cAllergy::pk() const
{
    return payload()["pk_allergy"].as_int();
}

std::optional<qzValue::cValue> cAllergy::get_patient() const
{
    return payload()["pk_patient"];
}

void cAllergy::write_field(const std::string& name, const cValue& value)
{
    if (name == "pk_type") {
        if (auto* t = value.get_if<std::string>(); t && (*t == "allergy" || *t == "sensitivity")) {
            cBusinessDBObject::write_field(name, cValue(allergy_type_key(*t)));
            return;
        }
    }
    cBusinessDBObject::write_field(name, value);
}

std::optional<std::int64_t> allergy_type_key(const std::string& value)
{
    auto r = qzPG2::run_ro_queries(
        {cQuery("SELECT pk FROM clin._enum_allergy_type WHERE value = %(v)s", cArgs{{"v", value}})});
    if (!r.rows || r.rows->empty()) return std::nullopt;
    return r.rows->front()[0].as_int();
}

cAllergy create_allergy(const std::string& allergene, const cAllergyType& allg_type, std::int64_t episode_id,
                        std::int64_t encounter_id)
{
    auto existing = qzPG2::run_ro_queries(
        {cQuery("SELECT pk_allergy FROM clin.v_pat_allergies WHERE allergene = %(allergene)s "
                "AND pk_patient = (SELECT fk_patient FROM clin.encounter WHERE pk = %(enc)s) ORDER BY pk_allergy",
                cArgs{{"allergene", allergene}, {"enc", encounter_id}})});
    if (existing.rows && !existing.rows->empty()) return cAllergy(existing.rows->front()[0].as_int());

    cArgs args{{"enc", encounter_id}, {"epi", episode_id}, {"allergene", allergene}, {"type_key", cValue()},
               {"type_value", cValue()}};
    if (auto* key = std::get_if<std::int64_t>(&allg_type))
        args.named()->at("type_key") = *key;
    else
        args.named()->at("type_value") = std::get<std::string>(allg_type);
    auto result = qzPG2::run_rw_queries(
        {cQuery("INSERT INTO clin.allergy (fk_type, fk_encounter, fk_episode, allergene, substance) VALUES ("
                "coalesce(%(type_key)s::integer, "
                "(SELECT pk FROM clin._enum_allergy_type WHERE value = %(type_value)s::text)), "
                "%(enc)s, %(epi)s, %(allergene)s, %(allergene)s) RETURNING pk",
                std::move(args))},
        {.return_data = true});
    return cAllergy(result.rows->front()[0].as_int());
}

bool delete_allergy(std::int64_t pk_allergy)
{
    qzPG2::run_rw_queries({cQuery("DELETE FROM clin.allergy WHERE pk = %(pk)s", cArgs{{"pk", pk_allergy}})});
    return true;
}

std::optional<cAllergyState> find_allergy_state(std::int64_t pk_patient)
{
    auto r = qzPG2::run_ro_queries(
        {cQuery("SELECT * FROM clin.v_pat_allergy_state WHERE pk_patient = %(pat)s", cArgs{{"pat", pk_patient}})},
        {.get_col_idx = true});
    auto found = qzBusinessDBObject::objects_from_rows<cAllergyState>(r, "pk_allergy_state");
    if (found.empty()) return std::nullopt;
    return std::move(found.front());
}

std::vector<cAllergy> get_patient_allergies(std::int64_t pk_patient)
{
    auto r = qzPG2::run_ro_queries({cQuery("SELECT * FROM clin.v_pat_allergies WHERE pk_patient = %(pat)s "
                                           "ORDER BY lower(descriptor), descriptor, pk_allergy",
                                           cArgs{{"pat", pk_patient}})},
                                   {.get_col_idx = true});
    return qzBusinessDBObject::objects_from_rows<cAllergy>(r, "pk_allergy");
}

}  // namespace qzAllergy
