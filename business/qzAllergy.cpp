/*
 * Reads, stores and checks a patient's allergies together with the single state row that says
 * whether the patient has any. The record classes normalise values in their write_field before the
 * base record takes them, so short forms such as "now" or "sensitivity" are resolved in one place.
 * Saving or deleting through the result-returning functions changes the allergy and recalculates
 * the state in one read-committed unit, with the change first and the state second. The functions
 * that take a unit leave the commit to their caller, while their namesakes without one open and
 * commit their own. cAllergyMatcher loads state and list once and then answers drug checks from
 * memory, and the two providers at the end supply type-ahead terms.
 */
#include "qzAllergy.hpp"

#include "qzDateTime.hpp"
#include "qzExceptions.hpp"
#include "qzI18N.hpp"
#include "qzLog2.hpp"
#include "qzPG2Once.hpp"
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
    // The local time needs an initialised qzDateTime. Before that the same kind of value is built
    // from UTC with a zero offset, so a confirmation can still be time-stamped.
    if (qzDateTime::is_initialised()) return qzDateTime::pydt_now_here();
    return qzDateTime::cDateTime{qzDateTime::utc_now(), std::chrono::seconds(0)};
}

// Gives the trimmed text, or none for absent and blank input, so "  rash " becomes "rash" and "
// " becomes none. Callers can then test for a value instead of for an empty string.
std::optional<std::string> nonblank(const std::optional<std::string>& text)
{
    if (!text || qzTools::is_blank(*text)) return std::nullopt;
    return std::string(qzTools::trim(*text));
}

// The first value of the first row, none without rows.
std::optional<std::int64_t> first_key(const qzPG2::cQueryResult& r)
{
    // A null in the first column counts as no key, just like an empty result, so callers have one
    // case to test.
    if (!r.rows || r.rows->empty() || r.rows->front()[0].is_null()) return std::nullopt;
    return r.rows->front()[0].as_int();
}

}  // namespace

const std::vector<std::optional<std::int64_t>>& allergy_states()
{
    // None stands for unknown, 0 for no known allergies and 1 for some. cAllergyState::write_field
    // validates against this list, but state_string and state_symbol spell the values out
    // themselves, so a new state has to be added there too.
    static const std::vector<std::optional<std::int64_t>> states = {std::nullopt, 0, 1};
    return states;
}

// ---- allergy state ----------------------------------------------------------------

void cAllergyState::add_accessors(qzBusinessDBObject::cClassInfo& info)
{
    info.getters = {{"state_string",
                     [](qzBusinessDBObject::cBusinessDBObject& o) {
                         return cValue(static_cast<cAllergyState&>(o).state_string());
                     }},
                    {"state_symbol", [](qzBusinessDBObject::cBusinessDBObject& o) {
                         return cValue(static_cast<cAllergyState&>(o).state_symbol());
                     }}};
    // Both texts are derived from has_allergy and the comment and have no storage of their own, so
    // setting them by name throws instead of being dropped silently.
    info.setters = {{"state_string",
                     [](qzBusinessDBObject::cBusinessDBObject&, const std::vector<cValue>&) -> bool {
                         throw qzExceptions::BusinessObjectAttributeNotSettableError(
                             "invalid to set allergy state string");
                     }},
                    {"state_symbol", [](qzBusinessDBObject::cBusinessDBObject&, const std::vector<cValue>&) -> bool {
                         throw qzExceptions::BusinessObjectAttributeNotSettableError(
                             "invalid to set allergy state symbol");
                     }}};
}

std::optional<qzValue::cValue> cAllergyState::get_patient() const
{
    return cValue(pk_patient());
}

void cAllergyState::write_field(const std::string& name, const cValue& value)
{
    // A blank comment is stored as null because state_symbol tests only whether a comment exists.
    // An empty string would turn "?" into "?!".
    if (name == "comment") {
        if (auto* t = value.get_if<std::string>(); t && qzTools::is_blank(*t)) {
            cRecord::write_field(name, cValue());
            return;
        }
    } else if (name == "last_confirmed") {
        // Only the exact text "now" is replaced by the current time; other values go on to the
        // base record unchanged.
        if (auto* t = value.get_if<std::string>(); t && *t == "now") {
            cRecord::write_field(name, now_here());
            return;
        }
    } else if (name == "has_allergy") {
        // Null, 0 and 1 pass. Another integer such as 2 throws, and so does a value of another
        // type such as the text "1", because valid starts as false for whatever is not null.
        bool valid = value.is_null();
        if (auto* i = value.get_if<std::int64_t>())
            valid = std::ranges::find(allergy_states(), *i) != allergy_states().end();
        if (!valid) throw std::invalid_argument(subst("invalid allergy state [%s]", {value.to_text()}));
    }
    cRecord::write_field(name, value);
}

void cAllergyState::confirm_now()
{
    // Uses the "now" form that write_field turns into a time stamp, so the clock and its UTC
    // fallback are chosen in one place.
    write_field("last_confirmed", cValue(std::string("now")));
}

std::string cAllergyState::state_string() const
{
    const auto state = has_allergy();
    if (!state) return tr("unknown allergy state");
    if (*state == 0) return tr("no known allergies");
    if (*state == 1) return tr("*does* have allergies");
    // A state outside the known three is logged and shown as an error text rather than thrown, so
    // a display still gets something to show.
    _log.error("unknown allergy state [{}]", *state);
    return subst(tr("ERROR: unknown allergy state [%s]"), {std::to_string(*state)});
}

std::string cAllergyState::state_symbol() const
{
    const auto state = has_allergy();
    const bool has_comment = comment().has_value();
    if (!state) return has_comment ? "?!" : "?";
    if (*state == 0) return has_comment ? "\u2300!" : "\u2300";
    if (*state == 1) return "!";
    _log.error("unknown allergy state [{}]", *state);
    return subst(tr("ERROR: unknown allergy state [%s]"), {std::to_string(*state)});
}

std::optional<cAllergyState> get_allergy_state(std::int64_t pk_patient)
{
    const auto& s = cAllergyState::statements();
    auto found = cAllergyState::from_result(qzPG2::run_ro_queries(
        {cQuery(s.select + " WHERE pk_patient = %(pat)s", cArgs{{"pat", pk_patient}})}, {.get_col_idx = true}));
    // A patient without a state row gives none, which differs from a row whose has_allergy is
    // null. ensure_has_allergy_state creates the missing row.
    if (found.empty()) return std::nullopt;
    return std::move(found.front());
}

cAllergyState ensure_has_allergy_state(qzUnitOfWork::cUnitOfWork& unit, std::int64_t encounter)
{
    // The insert does nothing when the patient already has a state row, and then has no key to
    // report. The separate SELECT therefore finds the key in both cases, through the patient of
    // the encounter. fk_patient is the conflict target although the insert does not name it, so
    // the database has to fill it in. A new row starts as unknown.
    const cArgs args{{"enc", encounter}};
    auto result = unit.run_or_throw(
        {qzPG2::prepared_once(cQuery("INSERT INTO clin.allergy_state (fk_encounter, has_allergy) VALUES (%(enc)s, NULL) "
                                     "ON CONFLICT (fk_patient) DO NOTHING",
                                     args)),
         qzPG2::prepared_once(cQuery("SELECT pk_allergy_state FROM clin.v_pat_allergy_state "
                                     "WHERE pk_patient = (SELECT fk_patient FROM clin.encounter WHERE pk = %(enc)s)",
                                     args))},
        {.return_data = true});
    auto pk = first_key(result);
    if (!pk) throw qzExceptions::ConstructorError(subst("no allergy state for encounter [%s]", {std::to_string(encounter)}));
    return cAllergyState::load_existing(unit, *pk);
}

cAllergyState ensure_has_allergy_state(std::int64_t encounter)
{
    // Read committed: under serializable isolation a row that a concurrent
    // workstation has just inserted would make the insert fail instead of
    // doing nothing.
    qzUnitOfWork::cUnitOfWork unit({.read_committed = true});
    // The state is loaded inside the unit and handed out only after the commit, so a failed commit
    // throws and no caller holds a row that was not stored.
    auto state = ensure_has_allergy_state(unit, encounter);
    unit.commit_or_throw();
    return state;
}

// ---- allergies --------------------------------------------------------------------

std::optional<qzValue::cValue> cAllergy::get_patient() const
{
    return cValue(pk_patient());
}

void cAllergy::write_field(const std::string& name, const cValue& value)
{
    if (name == "pk_type") {
        // The two known type names are translated to their key here. The look-up is a read-only
        // query of its own and not part of a unit the caller may have open. Other values, integer
        // keys included, pass through unchanged.
        if (auto* t = value.get_if<std::string>(); t && (*t == "allergy" || *t == "sensitivity")) {
            cRecord::write_field(name, cValue(allergy_type_key(*t)));
            return;
        }
    }
    cRecord::write_field(name, value);
}

void cAllergy::set_pk_type(const std::variant<std::int64_t, std::string>& type)
{
    // Both alternatives go through write_field, which is where a type name becomes a key.
    if (auto* key = std::get_if<std::int64_t>(&type))
        write_field("pk_type", cValue(*key));
    else
        write_field("pk_type", cValue(std::get<std::string>(type)));
}

std::optional<std::int64_t> allergy_type_key(const std::string& value)
{
    return first_key(qzPG2::run_ro_queries(
        {cQuery("SELECT pk FROM clin._enum_allergy_type WHERE value = %(v)s", cArgs{{"v", value}})}));
}

std::vector<cAllergy> get_patient_allergies(std::int64_t pk_patient)
{
    // Sorting by the lower-case descriptor puts "aspirin" next to "Aspirin"; the exact descriptor
    // and then the key settle ties, so the order is the same on every call.
    const auto& s = cAllergy::statements();
    return cAllergy::from_result(qzPG2::run_ro_queries(
        {cQuery(s.select + " WHERE pk_patient = %(pat)s ORDER BY lower(descriptor), descriptor, pk_allergy",
                cArgs{{"pat", pk_patient}})},
        {.get_col_idx = true}));
}

cAllergy create_allergy(qzUnitOfWork::cUnitOfWork& unit, const std::string& allergene, const cAllergyType& allg_type,
                        std::int64_t episode_id, std::int64_t encounter_id)
{
    // An allergy of the encounter's patient with exactly this allergene, case included, is
    // returned instead of a duplicate, the lowest key first. Its type and episode stay as they
    // are: allg_type and episode_id count only for a new row.
    auto existing = unit.run_or_throw(
        {cQuery("SELECT pk_allergy FROM clin.v_pat_allergies WHERE allergene = %(allergene)s "
                "AND pk_patient = (SELECT fk_patient FROM clin.encounter WHERE pk = %(enc)s) ORDER BY pk_allergy",
                cArgs{{"allergene", allergene}, {"enc", encounter_id}})},
        {.return_data = true});
    if (auto pk = first_key(existing)) return cAllergy::load_existing(unit, *pk);

    // The statement names both type parameters, so both must be present; they start as null and
    // exactly one is filled below. With key 1 the coalesce takes 1 at once; with "allergy" the key
    // is null and the sub-select looks the name up.
    cArgs args{{"enc", encounter_id}, {"epi", episode_id}, {"allergene", allergene}, {"type_key", cValue()},
               {"type_value", cValue()}};
    if (auto* key = std::get_if<std::int64_t>(&allg_type))
        args.named()->at("type_key") = *key;
    else
        args.named()->at("type_value") = std::get<std::string>(allg_type);
    // The allergene is written to substance as well, so a new allergy can be matched by either
    // field. RETURNING gives the key with which the full record is then loaded in the same unit.
    auto made = unit.run_or_throw(
        {cQuery("INSERT INTO clin.allergy (fk_type, fk_encounter, fk_episode, allergene, substance) VALUES ("
                "coalesce(%(type_key)s::integer, "
                "(SELECT pk FROM clin._enum_allergy_type WHERE value = %(type_value)s::text)), "
                "%(enc)s, %(epi)s, %(allergene)s, %(allergene)s) RETURNING pk",
                std::move(args))},
        {.return_data = true});
    return cAllergy::load_existing(unit, *first_key(made));
}

cAllergy create_allergy(const std::string& allergene, const cAllergyType& allg_type, std::int64_t episode_id,
                        std::int64_t encounter_id)
{
    qzUnitOfWork::cUnitOfWork unit;
    auto allergy = create_allergy(unit, allergene, allg_type, episode_id, encounter_id);
    unit.commit_or_throw();
    return allergy;
}

bool delete_allergy(std::int64_t pk_allergy)
{
    // Removes the row only and returns true even if there was none. The allergy state is not
    // recalculated; delete_allergy_and_confirm does both in one unit.
    qzPG2::run_rw_queries({cQuery("DELETE FROM clin.allergy WHERE pk = %(pk)s", cArgs{{"pk", pk_allergy}})});
    return true;
}

// ---- checks -------------------------------------------------------------------------

cAllergyMatcher::cAllergyMatcher(std::optional<std::optional<std::int64_t>> state, std::vector<cAllergy> allergies)
    : m_state(state), m_allergies(std::move(allergies))
{
    // check returns the first hit, so sorting by key makes it the allergy with the lowest key,
    // whatever order the list came in.
    std::ranges::sort(m_allergies, {}, [](const cAllergy& a) { return a.pk(); });
}

cAllergyMatcher cAllergyMatcher::of_patient(std::int64_t pk_patient)
{
    // The outer optional is empty when there is no state row, the inner one when the row says
    // unknown. check answers both the same way.
    std::optional<std::optional<std::int64_t>> state;
    if (auto s = get_allergy_state(pk_patient)) state = s->has_allergy();
    return cAllergyMatcher(state, get_patient_allergies(pk_patient));
}

cAllergyCheck cAllergyMatcher::check(const std::vector<std::string>& atcs, const std::vector<std::string>& inns,
                                     const std::optional<std::string>& brand) const
{
    // Codes, names and the brand are trimmed and blank ones dropped, so a list holding only "  "
    // counts as nothing named and cannot match an empty field.
    std::vector<std::string> codes, names;
    for (const auto& a : atcs)
        if (auto s = qzTools::trim(a); !s.empty()) codes.emplace_back(s);
    for (const auto& i : inns)
        if (auto s = qzTools::trim(i); !s.empty()) names.emplace_back(s);
    std::optional<std::string> brand_name;
    if (brand)
        if (auto s = qzTools::trim(*brand); !s.empty()) brand_name = std::string(s);
    // Nothing named: there is nothing to react to.
    if (codes.empty() && names.empty() && !brand_name) return {.answer = false};
    // No state row, or the question still open: the answer is unknown.
    if (!m_state || !*m_state) return {};
    // The state decides before the list does: with 0 the answer is no and the allergies are not
    // looked at.
    if (**m_state == 0) return {.answer = false};

    // Compares whole strings, case included; an absent value on the allergy's side matches
    // nothing.
    auto among = [](const std::optional<std::string>& v, const std::vector<std::string>& list) {
        return v && std::ranges::find(list, *v) != list.end();
    };
    for (const auto& a : m_allergies) {
        // Codes are compared with the ATC code, names with generics and allergene, the brand with
        // substance and allergene. The test of brand_name has to come first because the last
        // comparison dereferences it.
        const bool hit = among(a.atc_code(), codes) || among(a.generics(), names) ||
                         (brand_name && a.substance() == brand_name) || among(a.allergene(), names) ||
                         (brand_name && a.allergene() == *brand_name);
        if (hit) return {.answer = true, .allergy = a};
    }
    return {.answer = false};
}

// ---- the manager's stores -------------------------------------------------------------

namespace {

// The patient's issue of that description, else a new one noted in the
// encounter.
std::int64_t issue_in_unit(qzUnitOfWork::cUnitOfWork& unit, std::int64_t encounter, const std::string& description)
{
    // The description has to match exactly, and with several matching issues the lowest key wins,
    // so repeated calls settle on the same issue. The patient is found through the encounter.
    const cArgs args{{"desc", description}, {"enc", encounter}};
    if (auto pk = first_key(unit.run_or_throw(
            {cQuery("SELECT pk_health_issue FROM clin.v_health_issues WHERE description = %(desc)s "
                    "AND pk_patient = (SELECT fk_patient FROM clin.encounter WHERE pk = %(enc)s) "
                    "ORDER BY pk_health_issue LIMIT 1",
                    args)},
            {.return_data = true})))
        return *pk;
    return *first_key(unit.run_or_throw(
        {cQuery("INSERT INTO clin.health_issue (description, fk_encounter) VALUES (%(desc)s, %(enc)s) RETURNING pk",
                args)},
        {.return_data = true}));
}

// The closed episode of that name under the issue (closed now when it was
// open), else a new closed one.
std::int64_t closed_episode_in_unit(qzUnitOfWork::cUnitOfWork& unit, std::int64_t encounter, const std::string& name,
                                    std::int64_t issue)
{
    const cArgs args{{"desc", name}, {"enc", encounter}, {"issue", issue}};
    if (auto pk = first_key(unit.run_or_throw(
            {cQuery("SELECT pk_episode FROM clin.v_pat_episodes WHERE description = %(desc)s "
                    "AND pk_health_issue = %(issue)s "
                    "AND pk_patient = (SELECT fk_patient FROM clin.encounter WHERE pk = %(enc)s) "
                    "ORDER BY pk_episode LIMIT 1",
                    args)},
            {.return_data = true}))) {
        // The is_open condition leaves an episode that is already closed untouched, so no needless
        // update is made.
        unit.run_or_throw({cQuery("UPDATE clin.episode SET is_open = false WHERE pk = %(pk)s AND is_open",
                                  cArgs{{"pk", *pk}})});
        return *pk;
    }
    return *first_key(unit.run_or_throw(
        {cQuery("INSERT INTO clin.episode (fk_health_issue, description, is_open, fk_encounter) "
                "VALUES (%(issue)s, %(desc)s, false, %(enc)s) RETURNING pk",
                args)},
        {.return_data = true}));
}

// Turns the exception of run_or_throw into a failed result with the same message and kind, so
// callers see one form of failure whether a step threw or returned it.
template <class T>
qzResult::cResult<T> failed(const qzUnitOfWork::cFailedError& e)
{
    return qzResult::cResult<T>::failure(e.failure().message, e.kind());
}

}  // namespace

cAllergyOverview get_allergy_overview(std::int64_t pk_patient)
{
    // A patient without a state row gets an empty state, while the allergies are listed all the
    // same.
    return {.state = get_allergy_state(pk_patient), .allergies = get_patient_allergies(pk_patient)};
}

void confirm_state_after_change(qzUnitOfWork::cUnitOfWork& unit, std::int64_t encounter)
{
    // The UPDATE below changes existing rows only, so the row must be there first.
    ensure_has_allergy_state(unit, encounter);
    // Has to run after the allergy was added or removed, in the same unit, because EXISTS looks at
    // the rows as they are then. If an allergy is left, the state becomes 1. If none is left it
    // becomes null, not 0: removing the last entry does not establish that the patient has no
    // allergies, which someone has to state through confirm_allergy_state. The comment is kept.
    unit.run_or_throw({cQuery(
        "UPDATE clin.allergy_state SET last_confirmed = now(), "
        "has_allergy = CASE WHEN EXISTS (SELECT 1 FROM clin.v_pat_allergies a WHERE a.pk_patient = fk_patient) "
        "THEN 1 ELSE NULL END "
        "WHERE fk_patient = (SELECT fk_patient FROM clin.encounter WHERE pk = %(enc)s)",
        cArgs{{"enc", encounter}})});
}

qzResult::cResult<cAllergy> save_allergy(std::int64_t encounter, const std::optional<cAllergy>& held,
                                         const cAllergyInput& input)
{
    using cRes = qzResult::cResult<cAllergy>;
    const std::string trigger(qzTools::trim(input.trigger));
    // A blank trigger is an error of the caller and throws; failures of the database come back as
    // results.
    if (trigger.empty()) throw std::invalid_argument("an allergy needs a trigger");
    // Read committed: the state row and the issue may be made by another
    // workstation at the same moment.
    qzUnitOfWork::cUnitOfWork unit({.read_committed = true});
    try {
        // Works on a copy, so the caller's record keeps its old values if the save fails.
        std::optional<cAllergy> allergy = held;
        if (!allergy) {
            // Each step needs the key of the one before: the issue holds the episode and the
            // episode holds the allergy. All three are looked up before they are made, so entering
            // the same trigger again reuses them.
            const auto issue = issue_in_unit(unit, encounter, tr("allergies/intolerances"));
            const auto episode = closed_episode_in_unit(unit, encounter, trigger, issue);
            allergy = create_allergy(unit, trigger, input.type, episode, encounter);
        }
        // The input is applied to new and held allergies alike. create_allergy fills only a few
        // columns and may have returned an existing allergy of that trigger, so the type is set
        // here again.
        allergy->set_date(input.date);
        allergy->set_allergene(trigger);
        allergy->set_generic_specific(input.generic_specific);
        allergy->set_reaction(nonblank(input.reaction));
        allergy->set_definite(input.definite);
        allergy->set_pk_type(input.type);
        // save reports failure through its result and does not throw, so it has to be tested here.
        // Returning at this point skips the commit.
        if (auto saved = unit.save(*allergy); !saved.ok()) return cRes::failure(saved.message(), saved.kind());
        confirm_state_after_change(unit, encounter);
        if (auto committed = unit.commit(); !committed.ok())
            return cRes::failure(committed.message(), committed.kind());
        // Read back after the commit so that the caller gets the row as stored. Another
        // workstation can delete it between commit and load, hence the test for none.
        auto stored = cAllergy::load(allergy->pk());
        if (!stored) return cRes::failure(tr("The allergy was deleted at another workstation meanwhile."));
        return cRes::success(std::move(*stored));
    } catch (const qzUnitOfWork::cFailedError& e) {
        return failed<cAllergy>(e);
    }
}

qzResult::cResult<void> delete_allergy_and_confirm(std::int64_t encounter, std::int64_t pk_allergy)
{
    using cRes = qzResult::cResult<void>;
    qzUnitOfWork::cUnitOfWork unit({.read_committed = true});
    try {
        // RETURNING tells whether a row was really deleted: no key means that it was gone already.
        auto gone = unit.run_or_throw(
            {cQuery("DELETE FROM clin.allergy WHERE pk = %(pk)s RETURNING pk", cArgs{{"pk", pk_allergy}})},
            {.return_data = true});
        if (!first_key(gone)) {
            // Nothing was deleted here, so the unit is given up and the state is not confirmed on
            // the strength of a change that did not happen. The conflict kind lets the caller tell
            // this from other failures.
            unit.rollback();
            return cRes::failure(tr("The allergy was deleted at another workstation meanwhile."),
                                 qzResult::eFailure::conflict);
        }
        confirm_state_after_change(unit, encounter);
        return unit.commit();
    } catch (const qzUnitOfWork::cFailedError& e) {
        return failed<void>(e);
    }
}

qzResult::cResult<cAllergyState> confirm_allergy_state(cAllergyState state, std::optional<std::int64_t> has_allergy,
                                                       const std::optional<std::string>& comment)
{
    using cRes = qzResult::cResult<cAllergyState>;
    const auto clean_comment = nonblank(comment);
    // The list is read afresh, so the checks below go by what is stored now and not by what the
    // caller last saw.
    const bool listed = !get_patient_allergies(state.pk_patient()).empty();
    // An empty optional also differs from 1, so this refuses both unknown and 0 while allergies
    // are listed. The message then depends on whether has_allergy holds a value.
    if (listed && has_allergy != 1) {
        return cRes::failure(has_allergy ? tr("Cannot set allergy state to <None> because there are allergies "
                                              "stored for this patient.")
                                         : tr("Cannot set allergy state to <unknown> because there are allergies "
                                              "stored for this patient."),
                             qzResult::eFailure::refused);
    }
    // The state "some" without a listed allergy is accepted only with a comment that explains it.
    // A blank comment has become none above and does not count.
    if (!listed && has_allergy == 1 && !clean_comment)
        return cRes::failure(tr("Cannot set allergy state to <some> because there are neither allergies nor a "
                                "comment available for this patient."),
                             qzResult::eFailure::refused);
    state.set_has_allergy(has_allergy);
    state.set_comment(clean_comment);
    // The time stamp is set with the state and comment and goes out in the same save, so
    // last_confirmed belongs to the values stored with it. state is a copy, so a refusal or
    // failure leaves the caller's record unchanged.
    state.confirm_now();
    qzUnitOfWork::cUnitOfWork unit;
    if (auto saved = unit.save(state); !saved.ok()) return cRes::failure(saved.message(), saved.kind());
    if (auto committed = unit.commit(); !committed.ok()) return cRes::failure(committed.message(), committed.kind());
    return cRes::success(std::move(state));
}

// ---- type-ahead -------------------------------------------------------------------------

namespace {

// "(false OR pk_patient = %(pat)s)": without the context nothing of any
// patient matches.
qzMatchProvider::cContextDefinitions own_entries()
{
    // The %(pat)s in the provider's query is the place where this condition goes in; the %(pat)s
    // inside the condition stands for the patient's key.
    return {{"pat", {.where_part = "OR pk_patient = %(pat)s", .placeholder = "pat"}}};
}

}  // namespace

std::shared_ptr<qzMatchProvider::cMatchProvider_SQL2> trigger_match_provider()
{
    // Offers catalogue terms, substance and drug names, and the patient's own entries. unnest
    // turns the four columns of an allergy into one row each, so an earlier entry is found by its
    // code as well as by its name. Only this last part depends on the patient; without one the
    // catalogue terms still match. The term fills both result columns, as there is no separate
    // key.
    return qzMatchProvider::make_sql_provider(
        "SELECT DISTINCT term, term FROM ("
        " SELECT term FROM ref.atc"
        " UNION SELECT description FROM ref.consumable_substance"
        " UNION SELECT description FROM ref.branded_drug"
        " UNION SELECT unnest(ARRAY[allergene, substance, generics, atc_code]) FROM clin.v_pat_allergies"
        "  WHERE (false %(pat)s)"
        ") t WHERE term %(fragment_condition)s ORDER BY term LIMIT 30",
        {.context = own_entries(), .thresholds = {2, 3, 5}});
}

std::shared_ptr<qzMatchProvider::cMatchProvider_SQL2> reaction_match_provider()
{
    // Works like the trigger provider, with coded terms and the reactions already noted for this
    // patient as its sources.
    return qzMatchProvider::make_sql_provider(
        "SELECT DISTINCT term, term FROM ("
        " SELECT term FROM ref.v_coded_terms"
        " UNION SELECT reaction FROM clin.v_pat_allergies WHERE (false %(pat)s)"
        ") t WHERE term %(fragment_condition)s ORDER BY term LIMIT 30",
        {.context = own_entries(), .thresholds = {2, 3, 5}});
}

}  // namespace qzAllergy
