#include "qzPathLab.hpp"

#include "qzDateTime.hpp"
#include "qzDispatcherEvents.hpp"
#include "qzHooks.hpp"
#include "qzI18N.hpp"
#include "qzLog2.hpp"
#include "qzSqlOrder.hpp"
#include "qzTools.hpp"
#include "qzUtf8.hpp"
#include "qzUnitOfWork.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>

namespace qzPathLab {

using qzI18N::subst;
using qzI18N::tr;
using qzPG2::cArgs;
using qzPG2::cQuery;
using qzValue::cValue;

namespace {

const qzLog2::cLogger _log("qz.lab");

std::optional<std::string> trimmed(const std::optional<std::string>& text)
{
    if (!text) return std::nullopt;
    return std::string(qzTools::trim(std::string_view(*text)));
}

cValue opt(const std::optional<std::string>& text)
{
    return text ? cValue(*text) : cValue();
}

// The first `n` characters (not bytes) of a UTF-8 text.
std::string first_chars(const std::string& text, std::size_t n)
{
    std::size_t i = 0;
    for (std::size_t count = 0; i < text.size() && count < n; ++count) {
        char32_t cp = 0;
        i += std::max<std::size_t>(1, qzUtf8::decode_utf8(text, i, cp));
    }
    return text.substr(0, i);
}

std::string join(const std::vector<std::string>& parts, std::string_view separator)
{
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += separator;
        out += parts[i];
    }
    return out;
}

std::size_t char_count(const std::string& text)
{
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++count) {
        char32_t cp = 0;
        i += std::max<std::size_t>(1, qzUtf8::decode_utf8(text, i, cp));
    }
    return count;
}

// Day and time texts straight from the wall clock: the grid formats
// thousands of them, and these forms do not depend on the locale.
const qzDateTime::cDateTime* when_of(const cTestResult& r)
{
    return r.payload()["clin_when"].get_if<qzDateTime::cDateTime>();
}

std::string day_text(const qzDateTime::cDateTime& t)
{
    const auto d = t.date();
    return fmt::format("{:04d}-{:02d}-{:02d}", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                       static_cast<unsigned>(d.day()));
}

std::string time_text(const qzDateTime::cDateTime& t)
{
    const auto tod = std::chrono::duration_cast<std::chrono::minutes>(qzDateTime::time_of_day(t.local()));
    return fmt::format("{:02d}:{:02d}", tod.count() / 60, tod.count() % 60);
}

qzPG2::cRows ro(const std::string& sql, cArgs args = {})
{
    auto r = qzPG2::run_ro_queries({cQuery(sql, std::move(args))}, {.get_col_idx = true});
    return r.rows ? *r.rows : qzPG2::cRows{};
}

template <class T>
std::vector<T> objects(const std::string& sql, cArgs args, const std::string& pk_field)
{
    auto r = qzPG2::run_ro_queries({cQuery(sql, std::move(args))}, {.get_col_idx = true});
    return qzBusinessDBObject::objects_from_rows<T>(r, pk_field);
}

std::optional<std::int64_t> lab_key_by_name(const std::string& name)
{
    auto rows = ro("SELECT pk FROM clin.test_org WHERE internal_name = %(name)s", cArgs{{"name", name}});
    if (rows.empty()) return std::nullopt;
    return rows.front()[0].as_int();
}

std::optional<std::int64_t> current_staff_pk()
{
    auto rows = ro("SELECT clin.current_staff_pk()");
    if (rows.empty() || rows.front()[0].is_null()) return std::nullopt;
    return rows.front()[0].as_int();
}

}  // namespace

// ---- laboratories -----------------------------------------------------------------

const qzBusinessDBObject::cClassInfo& cTestOrg::info()
{
    static const qzBusinessDBObject::cClassInfo i{
        .class_name = "cTestOrg",
        .cmd_fetch_payload = "SELECT *, xmin AS xmin_test_org FROM clin.test_org WHERE pk = %s",
        .cmds_store_payload = {"UPDATE clin.test_org SET "
                               "internal_name = qz.nullify_empty_string(%(internal_name)s::text), "
                               "contact = qz.nullify_empty_string(%(contact)s::text), "
                               "comment = qz.nullify_empty_string(%(comment)s::text) "
                               "WHERE pk = %(pk)s AND xmin = %(xmin_test_org)s RETURNING xmin AS xmin_test_org"},
        .updatable_fields = {"internal_name", "contact", "comment"}};
    return i;
}
cTestOrg::cTestOrg(std::int64_t pk) : cBusinessDBObject(info(), cValue(pk)) {}
cTestOrg::cTestOrg(cRowBundle row) : cBusinessDBObject(info(), std::move(row)) {}
std::int64_t cTestOrg::pk() const
{
    return payload()["pk"].as_int();
}

cTestOrg create_test_org(const std::string& name)
{
    auto r = qzPG2::run_rw_queries(
        {cQuery("INSERT INTO clin.test_org (internal_name) VALUES (%(name)s) RETURNING *, xmin AS xmin_test_org",
                cArgs{{"name", std::string(qzTools::trim(std::string_view(name)))}})},
        {.return_data = true, .get_col_idx = true});
    return cTestOrg(cRowBundle{.data = r.rows->front(), .idx = r.idx, .pk_field = "pk"});
}

std::vector<cTestOrg> get_test_orgs(const std::string& order_by)
{
    const auto order = qzSqlOrder::order_by_clause(order_by, {"pk", "fk_org", "internal_name", "contact", "comment"});
    return objects<cTestOrg>("SELECT *, xmin AS xmin_test_org FROM clin.test_org " + order, {}, "pk");
}

std::int64_t create_measurement_org(const cMeasurementOrgOptions& options)
{
    std::string name;
    std::optional<std::string> comment;
    if (options.name) {
        name = std::string(qzTools::trim(std::string_view(*options.name)));
        comment = trimmed(options.comment);
    } else {
        name = tr("inhouse lab");
        comment = options.comment ? trimmed(options.comment) : std::optional<std::string>(tr("auto-generated"));
    }
    // Two workstations at once meet in the unique name: the second one's
    // insert does nothing and the update finds the first one's row. An
    // existing comment stays unless a new one is given.
    auto r = qzUnitOfWork::run_committed(
        {cQuery("INSERT INTO clin.test_org (internal_name, comment) VALUES (%(name)s, %(comment)s) "
                "ON CONFLICT (internal_name) DO NOTHING",
                cArgs{{"name", name}, {"comment", opt(comment)}}),
         cQuery("UPDATE clin.test_org SET comment = coalesce(%(comment)s::text, comment) "
                "WHERE internal_name = %(name)s RETURNING pk",
                cArgs{{"name", name}, {"comment", opt(comment)}})},
        {}, {.return_data = true});
    return r.rows->front()[0].as_int();
}

// ---- meta and unified types -----------------------------------------------------------

const qzBusinessDBObject::cClassInfo& cMetaTestType::info()
{
    static const qzBusinessDBObject::cClassInfo i{
        .class_name = "cMetaTestType",
        .cmd_fetch_payload = "SELECT *, xmin AS xmin_meta_test_type FROM clin.meta_test_type WHERE pk = %s"};
    return i;
}
cMetaTestType::cMetaTestType(std::int64_t pk) : cBusinessDBObject(info(), cValue(pk)) {}
cMetaTestType::cMetaTestType(cRowBundle row) : cBusinessDBObject(info(), std::move(row)) {}
std::int64_t cMetaTestType::pk() const
{
    return payload()["pk"].as_int();
}

std::vector<cMetaTestType> get_meta_test_types()
{
    return objects<cMetaTestType>("SELECT *, xmin AS xmin_meta_test_type FROM clin.meta_test_type ORDER BY abbrev",
                                  {}, "pk");
}

void delete_meta_type(std::int64_t pk_meta_type)
{
    qzPG2::run_rw_queries({cQuery("DELETE FROM clin.meta_test_type WHERE pk = %(pk)s", cArgs{{"pk", pk_meta_type}})});
}

const qzBusinessDBObject::cClassInfo& cUnifiedTestType::info()
{
    static const qzBusinessDBObject::cClassInfo i{
        .class_name = "cUnifiedTestType",
        .cmd_fetch_payload = "SELECT * FROM clin.v_unified_test_types WHERE pk_test_type = %s"};
    return i;
}
cUnifiedTestType::cUnifiedTestType(std::int64_t pk_test_type) : cBusinessDBObject(info(), cValue(pk_test_type)) {}
cUnifiedTestType::cUnifiedTestType(cRowBundle row) : cBusinessDBObject(info(), std::move(row)) {}
std::int64_t cUnifiedTestType::pk() const
{
    return payload()["pk_test_type"].as_int();
}

std::optional<cTestResult> cUnifiedTestType::get_most_recent_result(std::int64_t pk_patient) const
{
    const cValue& meta = payload()["pk_meta_test_type"];
    if (meta.is_null()) return std::nullopt;
    auto found = objects<cTestResult>("SELECT * FROM clin.v_test_results WHERE pk_patient = %(pat)s "
                                      "AND pk_meta_test_type = %(meta)s ORDER BY clin_when DESC LIMIT 1",
                                      cArgs{{"pat", pk_patient}, {"meta", meta}}, "pk_test_result");
    if (found.empty()) return std::nullopt;
    return std::move(found.front());
}

// ---- measurement types -------------------------------------------------------------------

const qzBusinessDBObject::cClassInfo& cMeasurementType::info()
{
    static const qzBusinessDBObject::cClassInfo i{
        .class_name = "cMeasurementType",
        .cmd_fetch_payload = "SELECT * FROM clin.v_test_types WHERE pk_test_type = %s",
        .cmds_store_payload = {"UPDATE clin.test_type SET abbrev = %(abbrev)s, name = %(name)s, "
                               "loinc = qz.nullify_empty_string(%(loinc)s::text), "
                               "code = qz.nullify_empty_string(%(code)s::text), "
                               "coding_system = qz.nullify_empty_string(%(coding_system)s::text), "
                               "comment = qz.nullify_empty_string(%(comment_type)s::text), "
                               "conversion_unit = qz.nullify_empty_string(%(conversion_unit)s::text), "
                               "fk_test_org = %(pk_test_org)s "
                               "WHERE pk = %(pk_test_type)s AND xmin = %(xmin_test_type)s "
                               "RETURNING xmin AS xmin_test_type"},
        .updatable_fields = {"abbrev", "name", "loinc", "code", "coding_system", "comment_type", "conversion_unit",
                             "pk_test_org"}};
    return i;
}
cMeasurementType::cMeasurementType(std::int64_t pk_test_type) : cBusinessDBObject(info(), cValue(pk_test_type)) {}
cMeasurementType::cMeasurementType(cRowBundle row) : cBusinessDBObject(info(), std::move(row)) {}
std::int64_t cMeasurementType::pk() const
{
    return payload()["pk_test_type"].as_int();
}

void cMeasurementType::write_field(const std::string& name, const cValue& value)
{
    if (name == "pk_test_org") {
        if (const auto* lab = value.get_if<std::string>()) {
            auto key = lab_key_by_name(*lab);
            if (!key)
                throw std::invalid_argument(
                    subst("[%s]: no test org for [%s], cannot set <%s>", {class_name(), *lab, name}));
            cBusinessDBObject::write_field(name, cValue(*key));
            return;
        }
    }
    cBusinessDBObject::write_field(name, value);
}

bool cMeasurementType::in_use() const
{
    auto rows = ro("SELECT EXISTS (SELECT 1 FROM clin.test_result WHERE fk_type = %(pk)s)", cArgs{{"pk", pk()}});
    return rows.front()[0].as_bool();
}

std::vector<cMeasurementType> get_measurement_types(const std::string& order_by)
{
    const auto order = qzSqlOrder::order_by_clause(
        order_by, {"pk_test_type", "abbrev", "name", "loinc", "code", "coding_system", "comment_type",
                   "conversion_unit", "pk_test_org", "internal_name_org", "contact", "comment_org",
                   "pk_meta_test_type", "abbrev_meta", "name_meta"});
    return objects<cMeasurementType>("SELECT * FROM clin.v_test_types " + order, {}, "pk_test_type");
}

std::optional<cMeasurementType> find_measurement_type(const cLab& lab, const std::optional<std::string>& abbrev,
                                                      const std::optional<std::string>& name)
{
    if (!abbrev && !name) throw std::invalid_argument("must have <abbrev> and/or <name> set");
    std::string where;
    qzPG2::cNamedArgs args;
    if (!lab) {
        where = "pk_test_org IS NULL";
    } else if (const auto* key = std::get_if<std::int64_t>(&*lab)) {
        where = "pk_test_org = %(lab)s";
        args["lab"] = *key;
    } else {
        where = "internal_name_org = %(lab)s";
        args["lab"] = std::get<std::string>(*lab);
    }
    if (abbrev) {
        where += " AND abbrev = %(abbrev)s";
        args["abbrev"] = *abbrev;
    }
    if (name) {
        where += " AND name = %(name)s";
        args["name"] = *name;
    }
    auto found = objects<cMeasurementType>("SELECT * FROM clin.v_test_types WHERE " + where +
                                               " ORDER BY pk_test_type LIMIT 1",
                                           cArgs(std::move(args)), "pk_test_type");
    if (found.empty()) return std::nullopt;
    return std::move(found.front());
}

cMeasurementType create_measurement_type(const cLab& lab, const std::string& abbrev,
                                         const std::optional<std::string>& unit,
                                         const std::optional<std::string>& name)
{
    if (auto existing = find_measurement_type(lab, abbrev, name)) return std::move(*existing);
    if (!unit || qzTools::is_blank(*unit)) {
        std::string lab_text = "<none>";
        if (lab) lab_text = std::visit([](const auto& v) { return fmt::format("{}", v); }, *lab);
        _log.error("need <unit> to create test type: lab [{}], abbrev [{}], name [{}], unit [{}]", lab_text, abbrev,
                   name.value_or("<none>"), unit.value_or("<none>"));
        throw std::invalid_argument("need <unit> to create test type");
    }
    std::int64_t pk_lab = 0;
    if (!lab) {
        pk_lab = create_measurement_org();
    } else if (const auto* key = std::get_if<std::int64_t>(&*lab)) {
        pk_lab = *key;
    } else {
        const auto& lab_name = std::get<std::string>(*lab);
        auto key_found = lab_key_by_name(lab_name);
        if (!key_found) throw std::invalid_argument(subst("no test org for [%s]", {lab_name}));
        pk_lab = *key_found;
    }
    auto r = qzUnitOfWork::run_committed(
        {cQuery("INSERT INTO clin.test_type (fk_test_org, abbrev, conversion_unit, name) "
                "VALUES (%(lab)s, %(abbrev)s, %(unit)s, %(name)s)",
                cArgs{{"lab", pk_lab}, {"abbrev", abbrev}, {"unit", *unit}, {"name", opt(name)}}),
         cQuery("SELECT * FROM clin.v_test_types WHERE pk_test_type = currval('clin.test_type_pk_seq')")},
        {}, {.return_data = true, .get_col_idx = true});
    return cMeasurementType(cRowBundle{.data = r.rows->front(), .idx = r.idx, .pk_field = "pk_test_type"});
}

void delete_measurement_type(std::int64_t pk_test_type)
{
    qzPG2::run_rw_queries({cQuery("DELETE FROM clin.test_type WHERE pk = %(pk)s", cArgs{{"pk", pk_test_type}})});
}

// ---- results ---------------------------------------------------------------------------------

const qzBusinessDBObject::cClassInfo& cTestResult::info()
{
    // Texts trimmed, empty ones stored as NULL.
    static const qzBusinessDBObject::cClassInfo i{
        .class_name = "cTestResult",
        .cmd_fetch_payload = "SELECT * FROM clin.v_test_results WHERE pk_test_result = %s",
        .cmds_store_payload =
            {"UPDATE clin.test_result SET "
             "clin_when = %(clin_when)s, "
             "narrative = qz.nullify_empty_string(btrim(%(comment)s::text)), "
             "val_num = %(val_num)s::numeric, "
             "val_alpha = qz.nullify_empty_string(btrim(%(val_alpha)s::text)), "
             "val_unit = qz.nullify_empty_string(btrim(%(val_unit)s::text)), "
             "val_normal_min = %(val_normal_min)s::numeric, "
             "val_normal_max = %(val_normal_max)s::numeric, "
             "val_normal_range = qz.nullify_empty_string(btrim(%(val_normal_range)s::text)), "
             "val_target_min = %(val_target_min)s::numeric, "
             "val_target_max = %(val_target_max)s::numeric, "
             "val_target_range = qz.nullify_empty_string(btrim(%(val_target_range)s::text)), "
             "abnormality_indicator = qz.nullify_empty_string(btrim(%(abnormality_indicator)s::text)), "
             "norm_ref_group = qz.nullify_empty_string(btrim(%(norm_ref_group)s::text)), "
             "note_test_org = qz.nullify_empty_string(btrim(%(note_test_org)s::text)), "
             "material = qz.nullify_empty_string(btrim(%(material)s::text)), "
             "material_detail = qz.nullify_empty_string(btrim(%(material_detail)s::text)), "
             "fk_intended_reviewer = %(pk_intended_reviewer)s, "
             "fk_encounter = %(pk_encounter)s, "
             "fk_episode = %(pk_episode)s, "
             "fk_type = %(pk_test_type)s, "
             "fk_request = %(pk_request)s "
             "WHERE pk = %(pk_test_result)s AND xmin = %(xmin_test_result)s "
             "RETURNING xmin AS xmin_test_result"},
        .updatable_fields = {"clin_when", "comment", "val_num", "val_alpha", "val_unit", "val_normal_min",
                             "val_normal_max", "val_normal_range", "val_target_min", "val_target_max",
                             "val_target_range", "abnormality_indicator", "norm_ref_group", "note_test_org",
                             "material", "material_detail", "pk_intended_reviewer", "pk_encounter", "pk_episode",
                             "pk_test_type", "pk_request"}};
    return i;
}
cTestResult::cTestResult(std::int64_t pk_test_result) : cBusinessDBObject(info(), cValue(pk_test_result)) {}
cTestResult::cTestResult(cRowBundle row) : cBusinessDBObject(info(), std::move(row)) {}
std::int64_t cTestResult::pk() const
{
    return payload()["pk_test_result"].as_int();
}
std::optional<cValue> cTestResult::get_patient() const
{
    return payload()["pk_patient"];
}

std::vector<std::string> cTestResult::format(const cResultFormatOptions& options) const
{
    const auto& p = payload();
    std::vector<std::string> lines;
    std::string when;
    if (const auto* t = p["clin_when"].get_if<qzDateTime::cDateTime>())
        when = qzDateTime::pydt_strftime(*t, {.format = options.date_format, .accuracy = qzDateTime::acc_minutes});
    std::string first = subst("%s %s (%s): %s %s", {when, p["unified_abbrev"].text_or_empty(), p["unified_name"].text_or_empty(),
                                                   p["unified_val"].text_or_empty(), p["val_unit"].text_or_empty()});
    if (const auto indicator = p["abnormality_indicator"].text_or_empty(); !indicator.empty())
        first += subst(" (%s)", {indicator});
    lines.push_back(std::move(first));

    if (options.with_comments) {
        if (const auto c = p["comment"].text_or_empty(); !qzTools::is_blank(c))
            lines.push_back(subst(tr("   Doc: %s"), {std::string(qzTools::trim(std::string_view(c)))}));
        if (const auto n = p["note_test_org"].text_or_empty(); !qzTools::is_blank(n))
            lines.push_back(subst(tr("   MTA: %s"), {std::string(qzTools::trim(std::string_view(n)))}));
    }
    if (options.with_review) {
        const bool reviewed = !p["reviewed"].is_null() && p["reviewed"].as_bool();
        if (!reviewed) {
            lines.push_back(tr("   unreviewed"));
        } else if (!p["is_clinically_relevant"].is_null() && p["is_clinically_relevant"].as_bool()) {
            std::string at;
            if (const auto* t = p["last_reviewed"].get_if<qzDateTime::cDateTime>())
                at = qzDateTime::pydt_strftime(*t, {.format = "%Y-%m-%d %H:%M", .accuracy = qzDateTime::acc_minutes});
            const bool abnormal = !p["is_technically_abnormal"].is_null() && p["is_technically_abnormal"].as_bool();
            lines.push_back(subst("%s  %s: %s", {p["last_reviewer"].text_or_empty(), at,
                                                 abnormal ? tr("abnormal and relevant") : tr("normal but relevant")}));
        }
    }
    return lines;
}

bool cTestResult::set_review(const cReviewOptions& options)
{
    const auto comment = trimmed(options.comment);
    if (!options.technically_abnormal && !options.clinically_relevant && !comment && !options.make_me_responsible)
        return true;

    // One statement for both cases, so that a review another workstation
    // added meanwhile is changed rather than doubled. A new review takes
    // its defaults from the stored indicator; the reviewer of a new one is
    // the server's default (the signing user), of a changed one set here.
    const cQuery review(
        "INSERT INTO clin.reviewed_test_results AS r "
        "(fk_reviewed_row, is_technically_abnormal, clinically_relevant, comment) "
        "SELECT tr.pk, d.abnormal, coalesce(%(relevant)s::boolean, d.abnormal), %(comment)s::text "
        "FROM clin.test_result tr CROSS JOIN LATERAL (SELECT coalesce(%(abnormal)s::boolean, "
        "coalesce(btrim(tr.abnormality_indicator), '') <> '') AS abnormal) d "
        "WHERE tr.pk = %(pk)s "
        "ON CONFLICT (fk_reviewed_row) DO UPDATE SET fk_reviewer = clin.current_staff_pk(), "
        "is_technically_abnormal = coalesce(%(abnormal)s::boolean, r.is_technically_abnormal), "
        "clinically_relevant = coalesce(%(relevant)s::boolean, r.clinically_relevant), "
        "comment = CASE WHEN %(has_comment)s THEN %(comment)s::text ELSE r.comment END",
        cArgs{{"pk", pk()},
              {"abnormal", options.technically_abnormal ? cValue(*options.technically_abnormal) : cValue()},
              {"relevant", options.clinically_relevant ? cValue(*options.clinically_relevant) : cValue()},
              {"comment", opt(comment)},
              {"has_comment", comment.has_value()}});

    if (!options.make_me_responsible) {
        qzPG2::run_rw_queries({review});
        refetch_payload(true);
        return true;
    }
    // Review and responsibility are stored together or not at all.
    auto me = current_staff_pk();
    if (!me) throw std::runtime_error("the current database account is no member of staff");
    qzUnitOfWork::cUnitOfWork unit;
    unit.run_or_throw({review});
    write_field("pk_intended_reviewer", cValue(*me));
    auto saved = unit.save(*this);
    if (saved.ok()) saved = unit.commit();
    if (!saved.ok()) {
        _log.warning("cannot make [{}] responsible for test result [{}]: {}", *me, pk(), saved.message());
        return false;
    }
    refetch_payload(true);
    return true;
}

cTestResult create_test_result(std::int64_t encounter, std::int64_t episode, std::int64_t type,
                               std::int64_t intended_reviewer, const std::optional<cValue>& val_num,
                               const std::optional<std::string>& val_alpha, const std::optional<std::string>& unit)
{
    auto r = qzUnitOfWork::run_committed(
        {cQuery("INSERT INTO clin.test_result (fk_encounter, fk_episode, fk_type, fk_intended_reviewer, "
                "val_num, val_alpha, val_unit) VALUES (%(enc)s, %(epi)s, %(type)s, %(reviewer)s, "
                "%(num)s::numeric, qz.nullify_empty_string(btrim(%(alpha)s::text)), "
                "qz.nullify_empty_string(btrim(%(unit)s::text))) RETURNING pk",
                cArgs{{"enc", encounter},
                      {"epi", episode},
                      {"type", type},
                      {"reviewer", intended_reviewer},
                      {"num", val_num.value_or(cValue())},
                      {"alpha", opt(val_alpha)},
                      {"unit", opt(unit)}}),
         cQuery("SELECT * FROM clin.v_test_results WHERE pk_test_result = currval('clin.test_result_pk_seq')")},
        {}, {.return_data = true, .get_col_idx = true});
    return cTestResult(cRowBundle{.data = r.rows->front(), .idx = r.idx, .pk_field = "pk_test_result"});
}

void delete_test_result(std::int64_t pk_test_result)
{
    qzPG2::run_rw_queries(
        {cQuery("DELETE FROM clin.test_result WHERE pk = %(pk)s", cArgs{{"pk", pk_test_result}})});
}

// ---- the grids ---------------------------------------------------------------------------------

namespace {

// Row label to column label to the cell's results, in the given order.
// Rows ascending, columns by day descending (newest first).
struct cGrid {
    std::vector<std::string> columns;  // day texts, newest first
    std::map<std::string, std::map<std::string, std::vector<const cTestResult*>>> rows;
};

cGrid make_grid(const std::vector<cTestResult>& results)
{
    cGrid grid;
    std::map<std::string, bool, std::greater<>> days;
    for (const auto& r : results) {
        const auto* when = when_of(r);
        const std::string day = when ? day_text(*when) : std::string();
        days.emplace(day, true);
        grid.rows[r.payload()["unified_abbrev"].text_or_empty()][day].push_back(&r);
    }
    for (const auto& [day, unused] : days) grid.columns.push_back(day);
    return grid;
}

std::string range_text(const qzPG2::cRow& p)
{
    if (const auto range = p["unified_target_range"].text_or_empty(); !range.empty()) return range;
    const auto& min = p["unified_target_min"];
    const auto& max = p["unified_target_max"];
    if (min.is_null() && max.is_null()) return {};
    return (min.is_null() ? std::string("- ") : min.to_text() + " - ") + max.text_or_empty();
}

std::string latex_cell(const std::vector<const cTestResult*>& cell)
{
    std::vector<std::string> parts;
    for (const auto* r : cell) {
        const auto& p = r->payload();
        std::string value;
        if (cell.size() > 1) {
            const auto* when = when_of(*r);
            value = "\\tiny " + (when ? time_text(*when) : std::string()) + "  ";
        }
        value += "\\normalsize " + qzTools::tex_escape_string(first_chars(p["unified_val"].text_or_empty(), 8));
        std::string unit = "\\tiny ";
        if (const auto u = p["val_unit"].text_or_empty(); !u.empty()) unit += qzTools::tex_escape_string(u) + ": ";
        unit += qzTools::tex_escape_string(range_text(p));
        parts.push_back(std::move(value));
        parts.push_back(std::move(unit));
    }
    return join(parts, " \\\\ ");
}

std::string latex_grid(const std::vector<cTestResult>& results)
{
    if (results.empty()) return "\\noindent " + tr("No test results to format.");
    const auto grid = make_grid(results);
    std::vector<std::string> lines;
    lines.push_back("\\noindent " + tr("Test results"));
    lines.push_back("");
    std::string spec = "\\noindent \\begin{tabular}{|l|";
    for (std::size_t i = 0; i < grid.columns.size(); ++i) spec += ">{\\raggedleft}p{1.7cm}|";
    lines.push_back(spec + "}");
    lines.push_back("\\hline");
    std::vector<std::string> labels;
    for (const auto& c : grid.columns) labels.push_back("{\\scriptsize " + c + "}");
    lines.push_back(" & " + join(labels, " & ") + " \\tabularnewline");
    lines.push_back("\\hline");
    lines.push_back("");
    std::vector<std::string> rows;
    for (const auto& [label, cells] : grid.rows) {
        std::vector<std::string> fields{qzTools::tex_escape_string(label)};
        for (const auto& c : grid.columns) {
            auto it = cells.find(c);
            fields.push_back(it == cells.end() ? std::string(" ") : latex_cell(it->second));
        }
        rows.push_back(join(fields, " & "));
    }
    lines.push_back(join(rows, " \\tabularnewline\n \\hline\n"));
    lines.push_back(" \\tabularnewline");
    lines.push_back("");
    lines.push_back("\\hline");
    lines.push_back("");
    lines.push_back("\\end{tabular}");
    return join(lines, "\n");
}

// The same grid in fixed-width columns: one line per result of a cell
// ("HH:MM value unit" when the cell holds several), columns separated by
// " | ", a rule under the heading.
std::string text_grid(const std::vector<cTestResult>& results)
{
    if (results.empty()) return tr("No test results to format.");
    const auto grid = make_grid(results);
    const std::size_t ncols = grid.columns.size() + 1;
    std::vector<std::vector<std::vector<std::string>>> table;  // row, column, lines
    std::vector<std::size_t> width(ncols, 0);
    std::vector<std::vector<std::string>> heading(ncols);
    heading[0].push_back("");
    for (std::size_t c = 0; c < grid.columns.size(); ++c) heading[c + 1].push_back(grid.columns[c]);
    table.push_back(std::move(heading));
    for (const auto& [label, cells] : grid.rows) {
        std::vector<std::vector<std::string>> row(ncols);
        row[0].push_back(label);
        for (std::size_t c = 0; c < grid.columns.size(); ++c) {
            auto it = cells.find(grid.columns[c]);
            if (it == cells.end()) continue;
            for (const auto* r : it->second) {
                const auto& p = r->payload();
                std::string line;
                if (it->second.size() > 1) {
                    const auto* when = when_of(*r);
                    line = (when ? time_text(*when) : std::string()) + " ";
                }
                line += p["unified_val"].text_or_empty();
                if (const auto u = p["val_unit"].text_or_empty(); !u.empty()) line += " " + u;
                if (const auto ind = p["abnormality_indicator"].text_or_empty(); !qzTools::is_blank(ind))
                    line += " (" + ind + ")";
                row[c + 1].push_back(std::move(line));
            }
        }
        table.push_back(std::move(row));
    }
    for (const auto& row : table)
        for (std::size_t c = 0; c < ncols; ++c)
            for (const auto& line : row[c]) width[c] = std::max(width[c], char_count(line));

    std::string out;
    auto pad = [](std::string& to, const std::string& text, std::size_t w) {
        to += text;
        to.append(w - char_count(text), ' ');
    };
    for (std::size_t r = 0; r < table.size(); ++r) {
        std::size_t height = 1;
        for (const auto& cell : table[r]) height = std::max(height, cell.size());
        for (std::size_t l = 0; l < height; ++l) {
            std::string line;
            for (std::size_t c = 0; c < ncols; ++c) {
                if (c > 0) line += " | ";
                pad(line, l < table[r][c].size() ? table[r][c][l] : std::string(), width[c]);
            }
            out += qzTools::rtrim(std::move(line));
            out += '\n';
        }
        if (r == 0) {
            std::size_t total = 0;
            for (auto w : width) total += w;
            out.append(total + 3 * (ncols - 1), '-');
            out += '\n';
        }
    }
    return out;
}

}  // namespace

std::string format_test_results(const std::vector<cTestResult>& results, const std::string& output_format)
{
    if (output_format == "latex") return latex_grid(results);
    if (output_format == "text") return text_grid(results);
    const auto message = subst(tr("unknown test results output format [%s]"), {output_format});
    _log.error("{}", message);
    return message;
}

// ---- the plot data file ------------------------------------------------------------------------

namespace {

// A text column: always in double quotes, so that blanks and "#" stay in
// it; a double quote inside would end it and becomes a single one.
std::string quoted(const std::string& text)
{
    std::string out = "\"";
    for (char c : text) out += c == '"' ? '\'' : c;
    return out + "\"";
}

std::string number_or_unknown(const cValue& v)
{
    return v.is_null() ? std::string("\"<?>\"") : v.to_text();
}

}  // namespace

std::filesystem::path export_results_for_gnuplot(const std::vector<cTestResult>& results,
                                                 const std::optional<std::filesystem::path>& filename)
{
    const auto path = filename ? *filename : qzTools::get_unique_filename({.prefix = "qz2gpl-", .suffix = ".dat"});
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::filesystem::filesystem_error("cannot write", path, std::make_error_code(std::errc::io_error));
    const std::string rule(61, '-');
    out << "# " << tr("Quorel test results export for Gnuplot plotting") << "\n"
        << "# " << rule << "\n"
        << "# first line of index: test type abbreviation & name\n"
        << "#\n"
        << "# clin_when at full precision\n"
        << "# value\n"
        << "# unit\n"
        << "# unified (target or normal) range: lower bound\n"
        << "# unified (target or normal) range: upper bound\n"
        << "# normal range: lower bound\n"
        << "# normal range: upper bound\n"
        << "# target range: lower bound\n"
        << "# target range: upper bound\n"
        << "# clin_when formatted into string as x-axis tic label\n"
        << "# " << rule << "\n";

    // Groups in the order of their first result.
    std::vector<std::string> order;
    std::map<std::string, std::vector<const cTestResult*>> groups;
    for (const auto& r : results) {
        const auto name = r.payload()["unified_name"].text_or_empty();
        auto [it, added] = groups.try_emplace(name);
        if (added) order.push_back(name);
        it->second.push_back(&r);
    }
    const std::string blank_comment =
        "# " + tr("blank line inserted to allow for discontinued line drawing for same-day values");
    for (const auto& name : order) {
        const auto& group = groups[name];
        const auto& first = group.front()->payload();
        const auto title = quoted(first["unified_abbrev"].text_or_empty() + " (" + first["unified_name"].text_or_empty() + ")");
        out << "\n\n" << title << " " << title << "\n";
        std::optional<std::string> previous_day;
        for (const auto* r : group) {
            const auto& p = r->payload();
            const auto* when = when_of(*r);
            const std::string day = when ? day_text(*when) : std::string();
            if (previous_day && *previous_day == day) out << "\n" << blank_comment << "\n";
            previous_day = day;
            const std::string stamp = when ? day + "_" + time_text(*when) : std::string("\"<?>\"");
            // A numeric value stays a bare number for plotting; a text one
            // is quoted like every other text column.
            const std::string value =
                p["val_num"].is_null() ? quoted(p["unified_val"].text_or_empty()) : p["val_num"].to_text();
            const auto unit = p["val_unit"].text_or_empty();
            const std::string tic =
                when ? quoted(qzDateTime::pydt_strftime(*when, {.format = "%b %d %H:%M",
                                                                .accuracy = qzDateTime::acc_minutes}))
                     : std::string("\"<?>\"");
            out << stamp << ' ' << value << ' ' << (unit.empty() ? std::string("\"<?>\"") : quoted(unit)) << ' '
                << number_or_unknown(p["unified_target_min"]) << ' ' << number_or_unknown(p["unified_target_max"])
                << ' ' << number_or_unknown(p["val_normal_min"]) << ' ' << number_or_unknown(p["val_normal_max"])
                << ' ' << number_or_unknown(p["val_target_min"]) << ' ' << number_or_unknown(p["val_target_max"])
                << ' ' << tic << "\n";
        }
    }
    out.close();
    if (!out) throw std::filesystem::filesystem_error("cannot write", path, std::make_error_code(std::errc::io_error));
    return path;
}

// ---- hook --------------------------------------------------------------------------------------

namespace {
void on_test_result_modified()
{
    qzHooks::queue_hook_script("after_test_result_modified");
}
}  // namespace

void connect_test_result_hook()
{
    static std::once_flag once;
    std::call_once(once, [] {
        // Lives as long as the process, as the hook it queues.
        static auto* changes = new qzDispatcher::cConnection(
            qzDispatcher::subscribe<qzDispatcher::cRowsChanged>([](const qzDispatcher::cRowsChanged& e) {
                if (e.of({"clin.test_result"})) on_test_result_modified();
            }));
        (void)changes;
    });
}

}  // namespace qzPathLab
