// Patients' medication: substance intake entries, the lines of the
// medication list, the renal dosing search and the change hook (see
// qzMedication.hpp).

#include "qzMedication.hpp"

#include "qzATC.hpp"
#include "qzDateTime.hpp"
#include "qzDateTimeInterval.hpp"
#include "qzDispatcherEvents.hpp"
#include "qzHooks.hpp"
#include "qzI18N.hpp"
#include "qzLog2.hpp"
#include "qzPG2Errors.hpp"
#include "qzPG2Runners.hpp"
#include "qzSqlOrder.hpp"
#include "qzTools.hpp"
#include "qzUnitOfWork.hpp"

#include <algorithm>
#include <map>
#include <mutex>

namespace qzMedication {

using qzI18N::subst;
using qzI18N::tr;
using qzPG2::cArgs;
using qzPG2::cQuery;
using qzTools::tex_escape_string;
using qzValue::cValue;

namespace {

const qzLog2::cLogger _log("qz.meds");

// Keeps SQL null apart from empty text: null gives nullopt, while an empty string comes back as a
// present but empty value.
std::optional<std::string> opt_text(const cValue& v)
{
    if (v.is_null()) return std::nullopt;
    return v.text_or_empty();
}

}  // namespace

// The name passes through tr(), so the episode that callers look up or create carries the name in
// the current translation.
std::string default_medication_history_episode()
{
    return tr("Medication history");
}

// ---- the entry ---------------------------------------------------------------------------------

std::string cSubstanceIntakeEntry::strength() const
{
    // Nothing is put between number and unit: amount 500 with unit " mg " gives "500mg", and a
    // missing unit leaves the bare "500".
    return amount().text() + std::string(qzTools::trim(unit().value_or("")));
}

// Extends the record's own save: after a success the row is read again, so the getters show what
// the database now holds. A failed save returns at once and leaves the cached DDD as it was.
qzResult::cResult<void> cSubstanceIntakeEntry::save_payload()
{
    auto result = cRecord::save_payload();
    if (result.ok()) {
        // The save may have changed the ATC code the cached dose was looked up by, so ddd() has to
        // look again.
        m_ddd.reset();
        refetch_payload(true);
    }
    return result;
}

std::optional<qzValue::cValue> cSubstanceIntakeEntry::get_patient() const
{
    return cValue(pk_patient());
}

// Builds one line of the shape "start (→ term): substance strength preparation (state)". A
// question mark before the term or the state means that the record doesn't know and the text is an
// assumption.
std::string cSubstanceIntakeEntry::format(const cFormatOptions& options) const
{
    const std::string start =
        qzDateTime::pydt_strftime(started(), {.format = options.date_format, .accuracy = qzDateTime::acc_days});

    std::string term;
    // A stored duration wins over the long-term flag. The flag has three states: the test without
    // the asterisk asks whether it is known at all, the one with the asterisk asks for its value.
    if (auto iv = duration()) {
        using namespace std::chrono;
        // Months have no fixed length, so each counts as 30 days here: 2 months and 3 days become
        // 63 days. The sum is good for display, not for working out an end date.
        const auto us = microseconds(iv->microseconds) + duration_cast<microseconds>(days(iv->days)) +
                        duration_cast<microseconds>(days(30LL * iv->months));
        term = qzDateTime::format_interval(us, qzDateTime::acc_days);
    } else if (!is_long_term()) {
        term = tr("?short-term");
    } else {
        term = *is_long_term() ? tr("long-term") : tr("short-term");
    }

    std::string state;
    // Again a three-state value: unknown is shown as "?ongoing" and not as inactive, in line with
    // get_patient_intakes(), which also keeps unknown entries among the active ones.
    if (!is_currently_active())
        state = tr("?ongoing");
    else
        state = *is_currently_active() ? tr("ongoing") : tr("inactive");

    // A negative margin is raised to 0 first, since converted to size_t it would become an
    // enormous count of spaces.
    return std::string(static_cast<std::size_t>(std::max(0, options.left_margin)), ' ') + start + " (\u2192 " + term +
           "): " + substance() + " " + strength() + " " + preparation().value_or("") + " (" + state + ")";
}

// Works inside the caller's unit and doesn't commit, so the allergy stands or falls with the
// caller's other changes. When the allergy can't be saved it throws std::runtime_error with the
// save's message. The caller must handle that as well as a failed query.
qzAllergy::cAllergy cSubstanceIntakeEntry::turn_into_allergy(qzUnitOfWork::cUnitOfWork& unit,
                                                             std::int64_t encounter_id,
                                                             const std::string& allergy_type) const
{
    auto allergy = qzAllergy::create_allergy(unit, substance(), allergy_type, pk_episode(), encounter_id);
    // The allergy is created under the substance and then renamed to the brand where there is one.
    // The single substances are kept in the generics below.
    allergy.set_substance(brand() ? *brand() : substance());
    allergy.set_reaction(discontinue_reason());
    // The substance's own code is preferred, as in ddd(). The brand's code stands in when the
    // substance has none.
    allergy.set_atc_code(atc_substance() ? atc_substance() : atc_brand());
    // Type and code are stored as one text, "type::::code". With an unknown type the text begins
    // with the four colons.
    if (external_code_brand())
        allergy.set_substance_code(external_code_type_brand().value_or("") + "::::" + *external_code_brand());
    std::string generics = substance();
    if (pk_brand()) {
        // The drug's components as the unit sees them.
        auto names = unit.run_or_throw(
            {cQuery("SELECT string_agg(s.description, '; ' ORDER BY s.description) FROM ref.lnk_substance2brand l "
                    "JOIN ref.consumable_substance s ON s.pk = l.fk_substance WHERE l.fk_brand = %(pk)s",
                    cArgs{{"pk", *pk_brand()}})},
            {.return_data = true});
        // An aggregate without GROUP BY gives one row even when no component is linked, and its
        // value is then null. The null test is therefore what keeps the entry's own substance as
        // the fallback.
        if (!names.rows->empty() && !names.rows->front()[0].is_null()) generics = names.rows->front()[0].as_text();
    }
    allergy.set_generics(generics);
    if (auto saved = unit.save(allergy); !saved.ok()) throw std::runtime_error(saved.message());
    return allergy;
}

// The same in a unit of its own. The allergy is loaded again after the commit, so the caller gets
// an object that is no longer tied to the finished unit. Failures arrive as exceptions.
qzAllergy::cAllergy cSubstanceIntakeEntry::turn_into_allergy(std::int64_t encounter_id,
                                                             const std::string& allergy_type) const
{
    qzUnitOfWork::cUnitOfWork unit;
    auto allergy = turn_into_allergy(unit, encounter_id, allergy_type);
    unit.commit_or_throw();
    return qzAllergy::cAllergy::load_existing(allergy.pk());
}

// Looks the dose up on first use and keeps it until save_payload() drops it. Just a hit is kept:
// an entry without code or dose asks again at the next call. Of several doses for one code the
// first row is taken.
std::optional<qzPG2::cRow> cSubstanceIntakeEntry::ddd()
{
    if (m_ddd) return m_ddd;
    // A substance code without DDD is the answer: the brand's code names
    // the whole drug, not this substance.
    std::optional<std::string> code = atc_substance();
    if (!code) code = atc_brand();
    if (!code) return std::nullopt;
    auto rows = qzATC::atc2ddd(*code);
    if (rows.empty()) return std::nullopt;
    m_ddd = rows.front();
    return m_ddd;
}

// An intake recorded by substance alone has no brand key and so no drug to load.
std::optional<cBrandedDrug> cSubstanceIntakeEntry::containing_drug() const
{
    if (!pk_brand()) return std::nullopt;
    return cBrandedDrug::load(*pk_brand());
}

std::vector<cSubstanceIntakeEntry> get_patient_intakes(std::int64_t pk_patient, const cIntakeFilter& filter)
{
    const auto& s = cSubstanceIntakeEntry::statements();
    std::string sql = s.select + " WHERE pk_patient = %(pat)s";
    // "IS NOT false" lets null through: an entry whose activity is unknown is still listed.
    // Written as "= true" the condition would silently drop it. The approval test below works the
    // same way.
    if (!filter.include_inactive) sql += " AND is_currently_active IS NOT false";
    if (!filter.include_unapproved) sql += " AND intake_is_approved_of IS NOT false";
    // The sort order is made from the filter's text together with the class's list of orderable
    // columns, so a new sort key has to be in that list too.
    sql += " " + qzSqlOrder::order_by_clause(filter.order_by, s.orderable);
    return cSubstanceIntakeEntry::from_result(
        qzPG2::run_ro_queries({cQuery(sql, cArgs{{"pat", pk_patient}})}, {.get_col_idx = true}));
}

// ---- creation and deletion ---------------------------------------------------------------------

std::optional<cSubstanceIntakeEntry> create_substance_intake(qzUnitOfWork::cUnitOfWork& unit,
                                                             std::optional<std::int64_t> pk_substance,
                                                             std::optional<std::int64_t> pk_component,
                                                             const std::optional<std::string>& preparation,
                                                             std::int64_t encounter, std::int64_t episode)
{
    // Connected before the insert, so that the change this very call causes already finds its
    // subscriber. Later calls cost next to nothing.
    connect_intake_hook();
    // The duplicate check covers entries made from a drug component. An entry made from a bare
    // substance goes straight to the insert. The lock belongs to the transaction and is held until
    // the unit ends, so a long unit keeps others waiting who add intakes for the same patient.
    if (pk_component) {
        // The server's duplicate check takes this lock too; held first, the
        // look finds a row another workstation stored while it was waited
        // for, and a duplicate is refused without failing the unit.
        auto taken = unit.run_or_throw(
            {cQuery("SELECT pg_advisory_xact_lock(hashtext('clin.substance_intake'), clin.encounter_patient(%(enc)s))",
                    cArgs{{"enc", encounter}}),
             cQuery("SELECT EXISTS (SELECT 1 FROM clin.substance_intake si JOIN clin.encounter e ON e.pk = si.fk_encounter "
                    "WHERE si.fk_drug_component = %(comp)s AND e.fk_patient = clin.encounter_patient(%(enc)s))",
                    cArgs{{"enc", encounter}, {"comp", *pk_component}})},
            {.return_data = true});
        // The rows read here are those of the last query. EXISTS yields exactly one row whatever
        // it finds, so taking the front needs no test for emptiness.
        if (taken.rows->front()[0].as_bool()) {
            _log.info("will not create duplicate substance intake entry of component [{}]", *pk_component);
            return std::nullopt;
        }
    }
    // A component wins when both keys are given, and preparation is then not stored. Either way
    // the entry starts as not approved, so callers that want it on the printed lists must set the
    // approval and save.
    cQuery q = pk_component
                   ? cQuery("INSERT INTO clin.substance_intake (fk_encounter, fk_episode, intake_is_approved_of, "
                            "fk_drug_component) VALUES (%(enc)s, %(epi)s, false, %(comp)s) RETURNING pk",
                            cArgs{{"enc", encounter}, {"epi", episode}, {"comp", *pk_component}})
                   : cQuery("INSERT INTO clin.substance_intake (fk_encounter, fk_episode, intake_is_approved_of, "
                            "fk_substance, preparation) VALUES (%(enc)s, %(epi)s, false, %(subst)s, "
                            "qz.nullify_empty_string(%(prep)s::text)) RETURNING pk",
                            cArgs{{"enc", encounter},
                                  {"epi", episode},
                                  {"subst", cValue(pk_substance)},
                                  {"prep", cValue(preparation)}});
    auto made = unit.run_or_throw({q}, {.return_data = true});
    // Loaded through the unit, because a row that isn't committed yet can't be seen from another
    // connection.
    return cSubstanceIntakeEntry::load_existing(unit, made.rows->front()[0].as_int());
}

std::optional<cSubstanceIntakeEntry> create_substance_intake(std::optional<std::int64_t> pk_substance,
                                                             std::optional<std::int64_t> pk_component,
                                                             const std::optional<std::string>& preparation,
                                                             std::int64_t encounter, std::int64_t episode)
{
    // Read committed matters for the duplicate check: each statement sees what was committed
    // before it began. With one snapshot for the whole transaction, the look after the wait for
    // the lock would miss the row that was waited for.
    qzUnitOfWork::cUnitOfWork unit({.read_committed = true});
    auto made = create_substance_intake(unit, pk_substance, pk_component, preparation, encounter, episode);
    if (!made) return std::nullopt;
    unit.commit_or_throw();
    // Read anew after the commit, so the returned entry doesn't depend on the local unit.
    return cSubstanceIntakeEntry::load_existing(made->pk());
}

void delete_substance_intake(std::int64_t substance)
{
    // A key that no longer exists deletes zero rows, which SQL doesn't treat as an error. The
    // caller isn't told the difference.
    qzPG2::run_rw_queries(
        {cQuery("DELETE FROM clin.substance_intake WHERE pk = %(pk)s", cArgs{{"pk", substance}})});
}

// ---- the lists' entries ------------------------------------------------------------------------

std::vector<cSubstanceIntakeEntry> get_intakes_for_lists(std::int64_t pk_patient)
{
    // Entries with unknown activity or approval pass these filters too. Sorting by brand first
    // brings the components of one drug together, and the order decides what
    // medication_list_items() shows.
    return get_patient_intakes(
        pk_patient, {.include_inactive = false, .include_unapproved = false, .order_by = "brand, substance, amount"});
}

// Folds entries of the same name into one item, in order of first appearance. Two entries of one
// brand with 500mg and 125mg give one item with two strengths. An entry without a brand goes by
// its substance.
std::vector<cMedicationListItem> medication_list_items(const std::vector<cSubstanceIntakeEntry>& entries)
{
    std::vector<cMedicationListItem> items;
    std::map<std::string, std::size_t> at;  // name -> index in items
    for (const auto& e : entries) {
        const std::string name = e.brand().value_or(e.substance());
        // try_emplace leaves a known name alone and returns its old index. For a new name
        // items.size() is the place the next lines fill. Indexes stay valid when the vector grows,
        // where pointers into it would not.
        auto [it, added] = at.try_emplace(name, items.size());
        if (added) {
            items.emplace_back();
            items.back().name = name;
        }
        auto& item = items[it->second];
        item.strengths.push_back(e.strength());
        // Preparation and schedule are overwritten by each further entry of the name, so the last
        // one counts, even if it is empty. Strengths are all kept, repeats included, while a
        // repeated aim is listed once.
        item.preparation = e.preparation().value_or("");
        item.schedule = e.schedule().value_or("");
        if (const auto aim = e.aim().value_or(""); !aim.empty() && std::ranges::find(item.aims, aim) == item.aims.end())
            item.aims.push_back(aim);
    }
    return items;
}

// ---- renal dosing ------------------------------------------------------------------------------

namespace {

// The reference site for drug dosing in renal insufficiency and the search
// engine that is asked about it.
const char* const k_renal_site_home = "https://www.dosing.de/";
const char* const k_renal_site_host = "www.dosing.de";
const char* const k_search_engine = "https://www.google.com/search?q=";

// Works byte by byte and keeps just the characters a URL may carry unescaped: a space becomes
// "%20", a plus "%2B", and a UTF-8 "é" the two groups "%C3%A9".
std::string percent_encode(std::string_view text)
{
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    // Unsigned, because isalnum must not be given a negative value and the shift below would give
    // a negative index for bytes above 127.
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            // High half first, then low: the slash, 0x2F, gives "2" and "F".
            out += hex[c >> 4];
            out += hex[c & 0x0F];
        }
    }
    return out;
}

// "Metformine" is searched as "Metformin": the site names substances the
// German way.
std::string search_name(std::string name)
{
    // Takes off a single lower-case "e". The test for emptiness comes first because back() must
    // not be called on an empty string.
    if (!name.empty() && name.back() == 'e') name.pop_back();
    return name;
}

}  // namespace

// Turns the search term into a web search limited to the reference site. Without a term it gives
// the site's home page.
std::string drug2renal_insufficiency_url(const cRenalSearchTerm& search_term)
{
    if (std::holds_alternative<std::monostate>(search_term)) return k_renal_site_home;

    // Codes and names are gathered apart so that the codes come first in the query, whatever order
    // they were found in.
    std::vector<std::string> codes;
    std::vector<std::string> names;
    auto add_code = [&codes](const cValue& v) {
        // Null and blank codes are dropped and the rest compared after trimming, so the same code
        // from brand and substance is asked for once.
        if (auto t = opt_text(v); t && !qzTools::is_blank(*t)) {
            std::string code(qzTools::trim(*t));
            if (std::ranges::find(codes, code) == codes.end()) codes.push_back(std::move(code));
        }
    };
    // A drug gives its code alone, an entry gives both codes and its substance name. Typed text is
    // searched as a name and also for codes that match it.
    if (auto* drug = std::get_if<cBrandedDrug>(&search_term)) {
        add_code(cValue(drug->atc()));
    } else if (auto* entry = std::get_if<cSubstanceIntakeEntry>(&search_term)) {
        add_code(cValue(entry->atc_brand()));
        add_code(cValue(entry->atc_substance()));
        names.push_back(search_name(entry->substance()));
    } else {
        // Plain text is what is left, since the empty term returned above. An alternative added to
        // the variant would land here and make std::get throw.
        const auto& text = std::get<std::string>(search_term);
        names.push_back(search_name(text));
        for (const auto& r : qzATC::text2atc(text, true)) add_code(r[0]);
    }

    std::string terms;
    for (const auto* list : {&codes, &names})
        for (const auto& t : *list) {
            if (qzTools::is_blank(t)) continue;
            // The plus signs around OR are separators and stay unescaped, while a plus inside a
            // term is encoded. Code A10BA02 and name Metformin give "A10BA02+OR+Metformin".
            terms += (terms.empty() ? "" : "+OR+") + percent_encode(t);
        }
    const std::string url = std::string(k_search_engine) + "site%3A" + k_renal_site_host + "+" + terms;
    _log.debug("renal insufficiency URL: {}", url);
    return url;
}

// ---- hook --------------------------------------------------------------------------------------

namespace {
void on_substance_intake_modified()
{
    // The listener's thread sends this: the user's script must not hold it.
    qzHooks::queue_hook_script("after_substance_intake_modified");
}
}  // namespace

// May be called any number of times and from several threads: the subscription is made once. A
// second one would queue the user's script twice for each change.
void connect_intake_hook()
{
    static std::once_flag once;
    std::call_once(once, [] {
        // Lives as long as the process, as the hook it queues.
        qzDispatcher::keep_for_process(
            qzDispatcher::subscribe<qzDispatcher::cRowsChanged>([](const qzDispatcher::cRowsChanged& e) {
                // The event tells of changes in other tables as well, so it is filtered by table
                // name here.
                if (e.of({"clin.substance_intake"})) on_substance_intake_modified();
            }));
    });
}

}  // namespace qzMedication
