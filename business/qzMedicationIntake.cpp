// Patients' medication: substance intake entries, the LaTeX medication
// lists, the renal dosing search and the change hook (see qzMedication.hpp).

#include "qzMedication.hpp"

#include "qzATC.hpp"
#include "qzClinicalRecord.hpp"
#include "qzDateTime.hpp"
#include "qzDateTimeInterval.hpp"
#include "qzDispatcherEvents.hpp"
#include "qzHooks.hpp"
#include "qzI18N.hpp"
#include "qzLog2.hpp"
#include "qzPG2Errors.hpp"
#include "qzPG2Runners.hpp"
#include "qzTools.hpp"
#include "qzUnitOfWork.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

namespace qzMedication {

using qzI18N::subst;
using qzI18N::tr;
using qzPG2::cArgs;
using qzPG2::cQuery;
using qzTools::tex_escape_string;
using qzValue::cValue;

namespace {

const qzLog2::cLogger _log("qz.meds");

std::optional<std::string> opt_text(const cValue& v)
{
    if (v.is_null()) return std::nullopt;
    return v.text_or_empty();
}

// "400mg": amount and unit written together.
std::string strength(const qzPG2::cRow& row)
{
    return row["amount"].text_or_empty() + std::string(qzTools::trim(row["unit"].text_or_empty()));
}

}  // namespace

std::string default_medication_history_episode()
{
    return tr("Medication history");
}

// ---- the entry ---------------------------------------------------------------------------------

const qzBusinessDBObject::cClassInfo& cSubstanceIntakeEntry::info()
{
    // A drug's preparation belongs to the drug; long-term intake has no
    // duration, and a short-term one without duration is of unknown term.
    static const qzBusinessDBObject::cClassInfo i{
        .class_name = "cSubstanceIntakeEntry",
        .cmd_fetch_payload = "SELECT * FROM clin.v_pat_substance_intake WHERE pk_substance_intake = %s",
        .cmds_store_payload =
            {"UPDATE clin.substance_intake SET "
             "clin_when = %(started)s, "
             "discontinued = %(discontinued)s, "
             "discontinue_reason = qz.nullify_empty_string(%(discontinue_reason)s), "
             "schedule = qz.nullify_empty_string(%(schedule)s), "
             "aim = qz.nullify_empty_string(%(aim)s), "
             "narrative = qz.nullify_empty_string(%(notes)s), "
             "intake_is_approved_of = %(intake_is_approved_of)s, "
             "fk_episode = %(pk_episode)s, "
             "preparation = CASE WHEN %(pk_brand)s::integer IS NULL "
             "THEN qz.nullify_empty_string(%(preparation)s::text) ELSE NULL END, "
             "is_long_term = CASE WHEN %(is_long_term)s::boolean IS FALSE AND %(duration)s::interval IS NULL "
             "THEN NULL ELSE %(is_long_term)s::boolean END, "
             "duration = CASE WHEN %(is_long_term)s::boolean IS TRUE THEN NULL ELSE %(duration)s::interval END "
             "WHERE pk = %(pk_substance_intake)s AND xmin = %(xmin_substance_intake)s "
             "RETURNING xmin AS xmin_substance_intake"},
        .updatable_fields = {"started", "discontinued", "discontinue_reason", "preparation", "intake_is_approved_of",
                             "schedule", "duration", "aim", "is_long_term", "notes", "pk_episode"}};
    return i;
}

cSubstanceIntakeEntry::cSubstanceIntakeEntry(std::int64_t pk) : cBusinessDBObject(info(), cValue(pk)) {}
cSubstanceIntakeEntry::cSubstanceIntakeEntry(cRowBundle row) : cBusinessDBObject(info(), std::move(row)) {}

std::int64_t cSubstanceIntakeEntry::pk() const
{
    return payload()["pk_substance_intake"].as_int();
}

qzResult::cResult<void> cSubstanceIntakeEntry::save_payload()
{
    auto result = cBusinessDBObject::save_payload();
    if (result.ok()) {
        m_ddd.reset();
        refetch_payload(true);
    }
    return result;
}

std::optional<qzValue::cValue> cSubstanceIntakeEntry::get_patient() const
{
    return payload()["pk_patient"];
}

std::string cSubstanceIntakeEntry::format(const cFormatOptions& options) const
{
    const auto& row = payload();
    std::string started;
    if (auto* dt = row["started"].get_if<qzDateTime::cDateTime>())
        started = qzDateTime::pydt_strftime(*dt, {.format = options.date_format, .accuracy = qzDateTime::acc_days});

    std::string duration;
    if (auto* iv = row["duration"].get_if<qzValue::cInterval>()) {
        using namespace std::chrono;
        const auto us = microseconds(iv->microseconds) + duration_cast<microseconds>(days(iv->days)) +
                        duration_cast<microseconds>(days(30LL * iv->months));
        duration = qzDateTime::format_interval(us, qzDateTime::acc_days);
    } else if (row["is_long_term"].is_null()) {
        duration = tr("?short-term");
    } else {
        duration = row["is_long_term"].as_bool() ? tr("long-term") : tr("short-term");
    }

    std::string state;
    if (row["is_currently_active"].is_null())
        state = tr("?ongoing");
    else
        state = row["is_currently_active"].as_bool() ? tr("ongoing") : tr("inactive");

    return std::string(static_cast<std::size_t>(std::max(0, options.left_margin)), ' ') + started + " (\u2192 " +
           duration + "): " + row["substance"].text_or_empty() + " " + strength(row) + " " + row["preparation"].text_or_empty() +
           " (" + state + ")";
}

qzAllergy::cAllergy cSubstanceIntakeEntry::turn_into_allergy(std::int64_t encounter_id, const std::string& allergy_type)
{
    const auto& row = payload();
    auto allergy = qzAllergy::create_allergy(row["substance"].text_or_empty(), allergy_type, row["pk_episode"].as_int(),
                                             encounter_id);
    const bool branded = !row["pk_brand"].is_null();
    allergy["substance"] = branded ? row["brand"] : row["substance"];
    allergy["reaction"] = row["discontinue_reason"];
    allergy["atc_code"] = row["atc_substance"].is_null() ? row["atc_brand"] : row["atc_substance"];
    if (!row["external_code_brand"].is_null())
        allergy["substance_code"] =
            cValue(row["external_code_type_brand"].text_or_empty() + "::::" + row["external_code_brand"].text_or_empty());
    std::string generics = row["substance"].text_or_empty();
    if (branded) {
        std::string joined;
        for (const auto& s : cBrandedDrug(row["pk_brand"].as_int()).components_as_substances())
            joined += (joined.empty() ? "" : "; ") + s.description();
        if (!joined.empty()) generics = joined;
    }
    allergy["generics"] = cValue(generics);
    auto saved = allergy.save();
    if (!saved.ok()) throw std::runtime_error(saved.message());
    return allergy;
}

std::optional<qzPG2::cRow> cSubstanceIntakeEntry::ddd()
{
    if (m_ddd) return m_ddd;
    const auto& row = payload();
    // A substance code without DDD is the answer: the brand's code names
    // the whole drug, not this substance.
    std::optional<std::string> code = opt_text(row["atc_substance"]);
    if (!code) code = opt_text(row["atc_brand"]);
    if (!code) return std::nullopt;
    auto rows = qzATC::atc2ddd(*code);
    if (rows.empty()) return std::nullopt;
    m_ddd = rows.front();
    return m_ddd;
}

std::optional<cBrandedDrug> cSubstanceIntakeEntry::containing_drug() const
{
    if (payload()["pk_brand"].is_null()) return std::nullopt;
    return cBrandedDrug(payload()["pk_brand"].as_int());
}

std::optional<std::string> cSubstanceIntakeEntry::external_code() const
{
    if (auto drug = containing_drug()) return drug->external_code();
    return std::nullopt;
}

std::optional<std::string> cSubstanceIntakeEntry::external_code_type() const
{
    if (auto drug = containing_drug()) return drug->external_code_type();
    return std::nullopt;
}

// ---- creation and deletion ---------------------------------------------------------------------

std::optional<cSubstanceIntakeEntry> create_substance_intake(std::optional<std::int64_t> pk_substance,
                                                             std::optional<std::int64_t> pk_component,
                                                             const std::optional<std::string>& preparation,
                                                             std::int64_t encounter, std::int64_t episode)
{
    connect_intake_hook();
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
    try {
        // Read committed: the server's duplicate check waits for another
        // workstation adding the same drug for this patient and must then
        // see its row, which a serializable snapshot taken before the wait
        // would hide.
        auto r = qzUnitOfWork::run_committed({q}, {.read_committed = true}, {.return_data = true});
        return cSubstanceIntakeEntry(r.rows->front()[0].as_int());
    } catch (const qzPG2::cDatabaseError& e) {
        if (e.server_message().find("prevent_duplicate_component") == std::string::npos) throw;
        _log.info("will not create duplicate substance intake entry: {}", e.server_message());
        return std::nullopt;
    }
}

void delete_substance_intake(std::int64_t substance)
{
    qzPG2::run_rw_queries(
        {cQuery("DELETE FROM clin.substance_intake WHERE pk = %(pk)s", cArgs{{"pk", substance}})});
}

// ---- LaTeX lists -------------------------------------------------------------------------------

std::string format_substance_intake_entries(const std::vector<cSubstanceIntakeEntry>& entries)
{
    struct cGroup {
        std::vector<std::string> strengths;
        std::string preparation;
        std::string schedule;
        std::vector<std::string> aims;
    };
    auto identifier = [](const qzPG2::cRow& row) {
        return row["brand"].is_null() ? row["substance"].text_or_empty() : row["brand"].text_or_empty();
    };
    std::map<std::string, cGroup> groups;
    for (const auto& e : entries) {
        const auto& row = e.payload();
        auto& g = groups[identifier(row)];
        g.strengths.push_back(strength(row));
        g.preparation = row["preparation"].text_or_empty();
        g.schedule = row["schedule"].text_or_empty();
        if (const auto aim = row["aim"].text_or_empty(); !aim.empty() && std::ranges::find(g.aims, aim) == g.aims.end())
            g.aims.push_back(aim);
    }

    std::vector<std::string> lines;
    std::set<std::string> done;
    for (const auto& e : entries) {
        const std::string id = identifier(e.payload());
        if (!done.insert(id).second) continue;
        const auto& g = groups.at(id);
        lines.push_back(tex_escape_string(id) + " " + tex_escape_string(g.preparation) + " & " +
                        tex_escape_string(g.schedule) + " \\\\");
        std::string strengths;
        for (const auto& s : g.strengths) strengths += (strengths.empty() ? "" : "/") + tex_escape_string(s);
        if (g.aims.empty()) {
            lines.push_back(strengths + " & \\\\");
        } else {
            std::size_t next = 0;
            if (!strengths.empty()) {
                lines.push_back(strengths + " & {\\scriptsize " + tex_escape_string(g.aims.front()) + "\\par} \\\\");
                next = 1;
            }
            for (std::size_t i = next; i < g.aims.size(); ++i)
                lines.push_back("& {\\scriptsize " + tex_escape_string(g.aims[i]) + "\\par} \\\\");
        }
        lines.push_back("\\hline");
    }
    std::string joined;
    for (const auto& l : lines) joined += (joined.empty() ? "" : " \n") + l;

    std::string out;
    out += "\\noindent " + tex_escape_string(tr("Medication list")) + " {\\tiny (" +
           tex_escape_string(tr("ordered by brand")) + ")\\par}\n";
    out += "\n";
    out += "\\noindent \\begin{tabular}{|l|l|}\n";
    out += "\\hline\n";
    out += tex_escape_string(tr("Drug")) + " & " + tex_escape_string(tr("Regimen")) + " \\\\ \n";
    out += "\\hline\n";
    out += "\n";
    out += "\\hline\n";
    out += joined + "\n";
    out += "\n";
    out += "\\end{tabular}\n";
    return out;
}

std::string format_substance_intake_notes_entries(const std::vector<cSubstanceIntakeEntry>& entries)
{
    std::string rows;
    for (const auto& e : entries) {
        const auto& row = e.payload();
        const std::string line = tex_escape_string(row["substance"].text_or_empty()) + " & " +
                                 tex_escape_string(strength(row)) + " & " + tex_escape_string(row["brand"].text_or_empty()) +
                                 " " + tex_escape_string(row["preparation"].text_or_empty()) + " & {\\scriptsize " +
                                 tex_escape_string(row["notes"].text_or_empty()) + "} \\\\\n \\hline \n";
        rows += (rows.empty() ? "" : " \n") + line;
    }
    std::string out;
    out += "\n";
    out += "{\\small\n";
    out += "\\noindent " + tex_escape_string(tr("Additional notes")) + "\n";
    out += "\n";
    out += "\\noindent \\begin{tabular}{|l|l|l|l|}\n";
    out += "\\hline\n";
    out += tex_escape_string(tr("Substance")) + " & " + tex_escape_string(tr("Strength")) + " & " +
           tex_escape_string(tr("Brand")) + " & \\\\ \n";
    out += "\\hline\n";
    out += rows + "\n";
    out += "\n";
    out += "\\end{tabular}\n";
    out += "}\n";
    return out;
}

namespace {

std::vector<cSubstanceIntakeEntry> current_for_lists(const qzClinicalRecord::cClinicalRecord& emr)
{
    return emr.get_current_substance_intake(
        {.include_inactive = false, .include_unapproved = false, .order_by = "brand, substance, amount"});
}

}  // namespace

std::string format_substance_intake(const qzClinicalRecord::cClinicalRecord& emr, const std::string&,
                                    const std::string&)
{
    return format_substance_intake_entries(current_for_lists(emr));
}

std::string format_substance_intake_notes(const qzClinicalRecord::cClinicalRecord& emr, const std::string&,
                                          const std::string&)
{
    return format_substance_intake_notes_entries(current_for_lists(emr));
}

// ---- renal dosing ------------------------------------------------------------------------------

namespace {

// The reference site for drug dosing in renal insufficiency and the search
// engine that is asked about it.
const char* const k_renal_site_home = "https://www.dosing.de/";
const char* const k_renal_site_host = "www.dosing.de";
const char* const k_search_engine = "https://www.google.com/search?q=";

std::string percent_encode(std::string_view text)
{
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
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
    if (!name.empty() && name.back() == 'e') name.pop_back();
    return name;
}

}  // namespace

std::string drug2renal_insufficiency_url(const cRenalSearchTerm& search_term)
{
    if (std::holds_alternative<std::monostate>(search_term)) return k_renal_site_home;

    std::vector<std::string> codes;
    std::vector<std::string> names;
    auto add_code = [&codes](const cValue& v) {
        if (auto t = opt_text(v); t && !qzTools::is_blank(*t)) {
            std::string code(qzTools::trim(*t));
            if (std::ranges::find(codes, code) == codes.end()) codes.push_back(std::move(code));
        }
    };
    if (auto* drug = std::get_if<cBrandedDrug>(&search_term)) {
        add_code(drug->payload()["atc"]);
    } else if (auto* entry = std::get_if<cSubstanceIntakeEntry>(&search_term)) {
        add_code(entry->payload()["atc_brand"]);
        add_code(entry->payload()["atc_substance"]);
        names.push_back(search_name(entry->payload()["substance"].text_or_empty()));
    } else {
        const auto& text = std::get<std::string>(search_term);
        names.push_back(search_name(text));
        for (const auto& r : qzATC::text2atc(text, true)) add_code(r[0]);
    }

    std::string terms;
    for (const auto* list : {&codes, &names})
        for (const auto& t : *list) {
            if (qzTools::is_blank(t)) continue;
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

void connect_intake_hook()
{
    static std::once_flag once;
    std::call_once(once, [] {
        // Lives as long as the process, as the hook it queues.
        static auto* changes = new qzDispatcher::cConnection(
            qzDispatcher::subscribe<qzDispatcher::cRowsChanged>([](const qzDispatcher::cRowsChanged& e) {
                if (e.of({"clin.substance_intake"})) on_substance_intake_modified();
            }));
        (void)changes;
    });
}

}  // namespace qzMedication
