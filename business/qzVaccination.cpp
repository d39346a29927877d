#include "qzVaccination.hpp"

#include "qzClinicalRecord.hpp"
#include "qzDateTime.hpp"
#include "qzI18N.hpp"
#include "qzLog2.hpp"
#include "qzPG2Errors.hpp"
#include "qzPG2Runners.hpp"
#include "qzSqlOrder.hpp"
#include "qzTools.hpp"
#include "qzUnitOfWork.hpp"

#include <algorithm>
#include <set>

namespace qzVaccination {

using qzI18N::subst;
using qzI18N::tr;
using qzPG2::cArgs;
using qzPG2::cQuery;
using qzTools::tex_escape_string;
using qzValue::cValue;

namespace {

const qzLog2::cLogger _log("qz.vaccination");

cValue text_array(const std::vector<std::string>& texts)
{
    qzValue::cArray a;
    for (const auto& t : texts) a.items.emplace_back(t);
    return cValue(std::move(a));
}

std::vector<std::string> texts_of(const cValue& v)
{
    std::vector<std::string> out;
    if (auto* a = v.get_if<qzValue::cArray>())
        for (const auto& i : a->items) out.push_back(i.text_or_empty());
    return out;
}

std::string joined(const std::vector<std::string>& items, const std::string& sep)
{
    std::string out;
    for (const auto& i : items) out += (out.empty() ? "" : sep) + i;
    return out;
}

}  // namespace

qzPG2::cRows get_indications(const std::string& order_by)
{
    const std::string order = qzSqlOrder::order_by_clause(order_by, {"id", "description", "l10n_description"});
    auto r = qzPG2::run_ro_queries(
        {cQuery("SELECT id, description, i18n._(description) AS l10n_description FROM clin.vacc_indication " +
                order)},
        {.get_col_idx = true});
    return std::move(*r.rows);
}

// ---- vaccines ----------------------------------------------------------------------------------

const qzBusinessDBObject::cClassInfo& cVaccine::info()
{
    static const qzBusinessDBObject::cClassInfo i{
        .class_name = "cVaccine",
        .cmd_fetch_payload = "SELECT * FROM clin.v_vaccines WHERE pk_vaccine = %s",
        .cmds_store_payload = {"UPDATE clin.vaccine SET id_route = %(pk_route)s, is_live = %(is_live)s::boolean, "
                               "min_age = %(min_age)s::interval, max_age = %(max_age)s::interval, "
                               "comment = qz.nullify_empty_string(%(comment)s::text), fk_brand = %(pk_brand)s "
                               "WHERE pk = %(pk_vaccine)s AND xmin = %(xmin_vaccine)s "
                               "RETURNING xmin AS xmin_vaccine"},
        .updatable_fields = {"pk_route", "is_live", "min_age", "max_age", "comment", "pk_brand"}};
    return i;
}

cVaccine::cVaccine(std::int64_t pk) : cBusinessDBObject(info(), cValue(pk)) {}
cVaccine::cVaccine(cRowBundle row) : cBusinessDBObject(info(), std::move(row)) {}

std::int64_t cVaccine::pk() const
{
    return payload()["pk_vaccine"].as_int();
}

void cVaccine::set_indications(const std::vector<std::string>& indications,
                               const std::optional<std::vector<std::int64_t>>& pk_indications)
{
    qzPG2::cQueries queries;
    queries.emplace_back("DELETE FROM clin.lnk_vaccine2inds WHERE fk_vaccine = %(pk)s", cArgs{{"pk", pk()}});
    if (pk_indications) {
        std::set<std::int64_t> wanted(pk_indications->begin(), pk_indications->end()), current;
        if (auto* a = payload()["pk_indications"].get_if<qzValue::cArray>())
            for (const auto& i : a->items) current.insert(i.as_int());
        if (wanted == current) return;
        for (auto id : wanted)
            queries.emplace_back("INSERT INTO clin.lnk_vaccine2inds (fk_vaccine, fk_indication) VALUES (%(pk)s, %(ind)s)",
                                 cArgs{{"pk", pk()}, {"ind", id}});
    } else {
        const std::set<std::string> wanted(indications.begin(), indications.end());
        const auto have = texts_of(payload()["indications"]);
        if (wanted == std::set<std::string>(have.begin(), have.end())) return;
        // An unknown description gives no key, which the link refuses: the
        // whole change is rolled back.
        for (const auto& d : wanted)
            queries.emplace_back("INSERT INTO clin.lnk_vaccine2inds (fk_vaccine, fk_indication) VALUES (%(pk)s, "
                                 "(SELECT id FROM clin.vacc_indication WHERE description = %(ind)s))",
                                 cArgs{{"pk", pk()}, {"ind", d}});
    }
    qzUnitOfWork::run_committed(queries);
    refetch_payload(true);
}

qzMedication::cBrandedDrug cVaccine::brand() const
{
    return qzMedication::cBrandedDrug(payload()["pk_brand"].as_int());
}

bool cVaccine::is_in_use() const
{
    auto r = qzPG2::run_ro_queries(
        {cQuery("SELECT EXISTS (SELECT 1 FROM clin.vaccination WHERE fk_vaccine = %(pk)s)", cArgs{{"pk", pk()}})});
    return r.rows->front()[0].as_bool();
}

std::vector<cVaccine> get_vaccines(const std::string& order_by)
{
    const std::string order = qzSqlOrder::order_by_clause(
        order_by, {"pk_vaccine", "vaccine", "pk_brand", "preparation", "atc_code", "is_fake_vaccine", "pk_route",
                   "route_abbreviation", "route_description", "is_live", "min_age", "max_age", "comment"});
    auto r = qzPG2::run_ro_queries({cQuery("SELECT * FROM clin.v_vaccines " + order)}, {.get_col_idx = true});
    return qzBusinessDBObject::objects_from_rows<cVaccine>(r, "pk_vaccine");
}

cVaccine create_vaccine(std::optional<std::int64_t> pk_brand, const std::optional<std::string>& brand_name,
                        const std::vector<std::string>& indications)
{
    if (indications.empty()) throw std::invalid_argument("create_vaccine: at least one indication is needed");
    // Checked before the drug is made, so that a typing error leaves no
    // drug behind; the links below are refused all the same should one go
    // meanwhile.
    auto known = qzPG2::run_ro_queries(
        {cQuery("SELECT i FROM unnest(%(inds)s::text[]) AS i WHERE NOT EXISTS "
                "(SELECT 1 FROM clin.vacc_indication WHERE lower(description) = lower(i))",
                cArgs{{"inds", text_array(indications)}})});
    if (known.rows && !known.rows->empty())
        throw std::invalid_argument(subst("unknown vaccine indication [%s]", {known.rows->front()[0].as_text()}));
    if (!pk_brand) {
        if (!brand_name || qzTools::is_blank(*brand_name))
            throw std::invalid_argument("create_vaccine: a brand key or a brand name is needed");
        auto drug = qzMedication::create_branded_drug(*brand_name, tr("vaccine"), true);
        drug["atc"] = cValue("J07");
        auto saved = drug.save();
        if (!saved.ok()) throw std::runtime_error(saved.message());
        pk_brand = drug.pk();
    }
    qzPG2::cQueries queries;
    queries.emplace_back("INSERT INTO clin.vaccine (fk_brand) VALUES (%(brand)s) RETURNING pk",
                         cArgs{{"brand", *pk_brand}});
    for (const auto& ind : indications)
        queries.emplace_back(
            "INSERT INTO clin.lnk_vaccine2inds (fk_vaccine, fk_indication) VALUES ("
            "currval(pg_get_serial_sequence('clin.vaccine', 'pk')), "
            "(SELECT id FROM clin.vacc_indication WHERE lower(description) = lower(%(ind)s) ORDER BY id LIMIT 1)) "
            "RETURNING fk_vaccine",
            cArgs{{"ind", ind}});
    auto r = qzUnitOfWork::run_committed(queries, {}, {.return_data = true});
    return cVaccine(r.rows->front()[0].as_int());
}

bool delete_vaccine(std::int64_t vaccine)
{
    try {
        qzPG2::run_rw_queries({cQuery("DELETE FROM clin.vaccine WHERE pk = %(pk)s", cArgs{{"pk", vaccine}})});
    } catch (const qzPG2::cIntegrityError&) {
        _log.info("cannot delete vaccine [{}]", vaccine);
        return false;
    }
    return true;
}

std::optional<cVaccine> map_indications2generic_vaccine(const std::vector<std::string>& indications)
{
    // Each set contains the other: tetanus and diphtheria never find a
    // vaccine that also covers pertussis.
    auto r = qzPG2::run_ro_queries(
        {cQuery("SELECT * FROM clin.v_vaccines WHERE is_fake_vaccine "
                "AND indications @> %(inds)s::text[] AND indications <@ %(inds)s::text[] ORDER BY pk_vaccine LIMIT 1",
                cArgs{{"inds", text_array(indications)}})},
        {.get_col_idx = true});
    auto found = qzBusinessDBObject::objects_from_rows<cVaccine>(r, "pk_vaccine");
    if (found.empty()) {
        _log.warning("no fake, generic vaccine found for [{}]", joined(indications, ", "));
        return std::nullopt;
    }
    return std::move(found.front());
}

std::int64_t regenerate_generic_vaccines()
{
    qzPG2::run_rw_queries({cQuery("SELECT qz.create_generic_monovalent_vaccines()")});
    auto r = qzPG2::run_rw_queries({cQuery("SELECT qz.create_generic_combi_vaccines()")}, {.return_data = true});
    return r.rows->front()[0].as_int();
}

// ---- vaccinations ------------------------------------------------------------------------------

std::string sql_fetch_vaccination(const std::string& condition)
{
    return "SELECT * FROM clin.v_pat_vaccinations WHERE " + condition;
}

const qzBusinessDBObject::cClassInfo& cVaccination::info()
{
    static const qzBusinessDBObject::cClassInfo i{
        .class_name = "cVaccination",
        .cmd_fetch_payload = sql_fetch_vaccination("pk_vaccination = %s"),
        .cmds_store_payload = {"UPDATE clin.vaccination SET soap_cat = %(soap_cat)s, clin_when = %(date_given)s, "
                               "site = qz.nullify_empty_string(%(site)s::text), "
                               "batch_no = qz.nullify_empty_string(%(batch_no)s::text), "
                               "reaction = qz.nullify_empty_string(%(reaction)s::text), "
                               "narrative = qz.nullify_empty_string(%(comment)s::text), "
                               "fk_vaccine = %(pk_vaccine)s, fk_provider = %(pk_provider)s, "
                               "fk_encounter = %(pk_encounter)s, fk_episode = %(pk_episode)s "
                               "WHERE pk = %(pk_vaccination)s AND xmin = %(xmin_vaccination)s "
                               "RETURNING xmin AS xmin_vaccination"},
        .updatable_fields = {"soap_cat", "date_given", "site", "batch_no", "reaction", "comment", "pk_vaccine",
                             "pk_provider", "pk_encounter", "pk_episode"}};
    return i;
}

cVaccination::cVaccination(std::int64_t pk) : cBusinessDBObject(info(), cValue(pk)) {}
cVaccination::cVaccination(cRowBundle row) : cBusinessDBObject(info(), std::move(row)) {}

std::int64_t cVaccination::pk() const
{
    return payload()["pk_vaccination"].as_int();
}

std::optional<qzValue::cValue> cVaccination::get_patient() const
{
    return payload()["pk_patient"];
}

std::vector<std::string> cVaccination::format(const cFormatOptions& options) const
{
    const auto& row = payload();
    std::string date;
    if (auto* dt = row["date_given"].get_if<qzDateTime::cDateTime>())
        date = qzDateTime::pydt_strftime(*dt, {.format = options.date_format, .accuracy = qzDateTime::acc_days});
    std::string first = date + ": " + row["vaccine"].text_or_empty() + " [" + row["batch_no"].text_or_empty() + "]";
    if (!row["site"].is_null()) first += " (" + row["site"].text_or_empty() + ")";
    std::vector<std::string> lines{first};
    if (options.with_comment && !row["comment"].is_null()) lines.push_back("   " + row["comment"].text_or_empty());
    if (options.with_reaction && !row["reaction"].is_null()) lines.push_back("   " + row["reaction"].text_or_empty());
    if (options.with_indications) lines.push_back("   " + joined(texts_of(row["indications"]), " / "));
    return lines;
}

cVaccination create_vaccination(std::int64_t encounter, std::int64_t episode, std::int64_t vaccine,
                                const std::optional<std::string>& batch_no)
{
    auto r = qzPG2::run_rw_queries(
        {cQuery("INSERT INTO clin.vaccination (fk_encounter, fk_episode, fk_vaccine, batch_no) "
                "VALUES (%(enc)s, %(epi)s, %(vacc)s, qz.nullify_empty_string(%(batch)s::text)) RETURNING pk",
                cArgs{{"enc", encounter}, {"epi", episode}, {"vacc", vaccine}, {"batch", cValue(batch_no)}})},
        {.return_data = true});
    return cVaccination(r.rows->front()[0].as_int());
}

void delete_vaccination(std::int64_t vaccination)
{
    qzPG2::run_rw_queries({cQuery("DELETE FROM clin.vaccination WHERE pk = %(pk)s", cArgs{{"pk", vaccination}})});
}

// ---- the LaTeX table ---------------------------------------------------------------------------

std::string format_latest_vaccinations_table(const cLatestVaccinations& latest, const std::string& output_format)
{
    if (output_format != "latex") {
        const std::string msg = subst(tr("unknown vaccinations output format [%s]"), {output_format});
        _log.error("{}", msg);
        return msg;
    }
    if (latest.empty()) return "\\noindent " + tex_escape_string(tr("No vaccinations to format."));

    auto small = [](const std::string& text) { return "{\\footnotesize " + text + "}"; };
    std::string out;
    out += "\\noindent " + tex_escape_string(tr("Latest vaccinations")) + " {\\tiny (" +
           tex_escape_string(tr("per target condition")) + ")\\par}\n";
    out += "\n";
    out += "\\noindent \\begin{tabular}{|l|l|l|l|l|l|}\n";
    out += "\\hline\n";
    // "Lot \#" is a key whose text is LaTeX already.
    out += tex_escape_string(tr("Target")) + " & " + tex_escape_string(tr("Last given")) + " & " +
           small(tex_escape_string(tr("Vaccine"))) + " & " + small(tr("Lot \\#")) + " & " +
           small(tex_escape_string(tr("S/P")) + "\\footnotemark") + " & " + small("\u2211\\footnotemark") +
           " \\\\ \n";
    out += "\\hline\n";
    out += "\n";
    out += "\\hline\n";
    // The map is ordered by the translated indication already.
    for (const auto& [target, entry] : latest) {
        const auto& [count, vacc] = entry;
        const auto& row = vacc.payload();
        std::string date;
        if (auto* dt = row["date_given"].get_if<qzDateTime::cDateTime>())
            date = qzDateTime::pydt_strftime(*dt, {.format = "%Y %b %d", .accuracy = qzDateTime::acc_days});
        std::string soap = row["soap_cat"].text_or_empty();
        std::ranges::transform(soap, soap.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        out += tex_escape_string(target) + " & " + tex_escape_string(date) + " & {\\scriptsize " +
               tex_escape_string(row["vaccine"].text_or_empty()) + "} & {\\scriptsize " +
               tex_escape_string(std::string(qzTools::trim(row["batch_no"].text_or_empty()))) + "} & {\\scriptsize " +
               tex_escape_string(soap) + "} & {\\scriptsize " + std::to_string(count) + "} \\\\\n";
        for (const auto& [field, label] : {std::pair<const char*, const char*>{"site", "Injection site"},
                                           {"reaction", "Reaction"},
                                           {"comment", "Comment"}}) {
            if (row[field].is_null()) continue;
            out += "& \\multicolumn{5}{l|}{\\scriptsize " + tex_escape_string(tr(label)) + ": " +
                   tex_escape_string(std::string(qzTools::trim(row[field].text_or_empty()))) + "\\par} \\\\\n";
        }
        out += "\\hline \n";
    }
    out += "\n";
    out += "\\end{tabular}\n";
    out += "\n";
    out += "\\addtocounter{footnote}{-1} \n";
    out += "\\footnotetext{" +
           tex_escape_string(tr("S/P -- \"S\"ubjective: this vaccination was remembered by the patient. \"P\"lan: "
                                "this vaccination was administered in the practice or copied from trustworthy "
                                "records.")) +
           "} \n";
    out += "\\addtocounter{footnote}{1} \n";
    out += "\\footnotetext{\u2211 -- " +
           tex_escape_string(tr("Total number of vaccinations recorded for the corresponding target condition.")) +
           "} \n";
    out += "\n";
    return out;
}

std::string format_latest_vaccinations(const qzClinicalRecord::cClinicalRecord& emr, const std::string& output_format)
{
    if (output_format != "latex") return format_latest_vaccinations_table({}, output_format);
    return format_latest_vaccinations_table(emr.get_latest_vaccinations(), output_format);
}

}  // namespace qzVaccination
