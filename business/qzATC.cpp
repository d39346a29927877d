#include "qzATC.hpp"

#include "qzCfg2.hpp"
#include "qzI18N.hpp"
#include "qzLog2.hpp"
#include "qzMedication.hpp"
#include "qzPG2Runners.hpp"
#include "qzSqlOrder.hpp"
#include "qzTools.hpp"
#include "qzUnitOfWork.hpp"
#include "qzUtf8.hpp"

#include <fstream>
#include <sstream>

namespace qzATC {

using qzI18N::subst;
using qzPG2::cArgs;
using qzPG2::cQuery;
using qzValue::cValue;

namespace {

const qzLog2::cLogger _log("qz.atc");

std::string join_codes(const qzPG2::cRows& rows)
{
    std::string out;
    for (const auto& r : rows) out += (out.empty() ? "" : ", ") + r[0].as_text();
    return out;
}

}  // namespace

qzPG2::cRows text2atc(std::string_view text, bool fuzzy)
{
    const std::string term(qzTools::trim(text));
    const std::string cond_atc = fuzzy ? "term ILIKE %(t)s" : "lower(term) = lower(%(t)s)";
    const std::string cond_desc = fuzzy ? "description ILIKE %(t)s" : "lower(description) = lower(%(t)s)";
    const cValue t = fuzzy ? cValue("%" + qzPG2::escape_like(term) + "%") : cValue(term);
    // One row per code; a catalogue row (with its group flag and source)
    // wins over a drug or substance carrying the same code.
    const std::string sql =
        "SELECT DISTINCT ON (atc_code) atc_code, is_group_code, pk_data_source FROM ("
        "SELECT atc AS atc_code, is_group_code, pk_data_source, 0 AS pref FROM ref.v_atc "
        "WHERE atc IS NOT NULL AND " + cond_atc +
        " UNION ALL SELECT atc_code, NULL::boolean, NULL::integer, 1 FROM ref.consumable_substance "
        "WHERE atc_code IS NOT NULL AND " + cond_desc +
        " UNION ALL SELECT atc_code, NULL::boolean, NULL::integer, 1 FROM ref.branded_drug "
        "WHERE atc_code IS NOT NULL AND " + cond_desc + ") x ORDER BY atc_code, pref";
    auto r = qzPG2::run_ro_queries({cQuery(sql, cArgs{{"t", t}})});
    _log.debug("term: {} => ATCs: {} (fuzzy: {})", term, join_codes(*r.rows), fuzzy);
    return std::move(*r.rows);
}

qzPG2::cRows atc2ddd(std::string_view atc)
{
    const std::string code(qzTools::trim(atc));
    auto r = qzPG2::run_ro_queries({cQuery("SELECT ddd, unit FROM ref.atc WHERE code = %(c)s AND ddd IS NOT NULL "
                                           "ORDER BY pk LIMIT 1",
                                           cArgs{{"c", code}})});
    _log.debug("ATC: {} => DDD rows: {}", code, r.rows->size());
    return std::move(*r.rows);
}

qzPG2::cRows get_reference_atcs(const std::string& order_by)
{
    const std::string order =
        qzSqlOrder::order_by_clause(order_by, {"pk_atc", "atc", "term", "ddd", "unit", "administrative_route",
                                               "comment", "version", "lang", "is_group_code", "pk_data_source"});
    auto r = qzPG2::run_ro_queries({cQuery("SELECT * FROM ref.v_atc " + order)}, {.get_col_idx = true});
    return std::move(*r.rows);
}

namespace {

// The code to spread and its two updates; none when there is no code.
struct cAtcUpdates {
    std::string code;
    qzPG2::cQueries updates;
};

std::optional<cAtcUpdates> atc_updates(std::string_view substance, const std::optional<std::string>& atc)
{
    const std::string name(qzTools::trim(substance));
    std::optional<std::string> code;
    if (atc && !qzTools::is_blank(*atc)) code = std::string(qzTools::trim(*atc));
    if (!code) {
        const auto found = text2atc(name, false);
        if (found.empty()) {
            _log.debug("no ATC found, aborting");
            return std::nullopt;
        }
        if (found.size() > 1) {
            _log.debug("non-unique ATC mapping, aborting");
            return std::nullopt;
        }
        code = std::string(qzTools::trim(found.front()[0].as_text()));
    }
    const cArgs args{{"name", name}, {"code", *code}};
    // Only rows without a code: a code set by hand is never overwritten.
    const qzPG2::cQueries updates{cQuery("UPDATE ref.consumable_substance SET atc_code = %(code)s "
                                         "WHERE lower(description) = lower(%(name)s) AND atc_code IS NULL",
                                         args),
                                  cQuery("UPDATE ref.branded_drug SET atc_code = %(code)s "
                                         "WHERE lower(description) = lower(%(name)s) AND atc_code IS NULL",
                                         args)};
    return cAtcUpdates{.code = *code, .updates = updates};
}

}  // namespace

std::optional<std::string> propagate_atc(std::string_view substance, const std::optional<std::string>& atc)
{
    auto found = atc_updates(substance, atc);
    if (!found) return std::nullopt;
    qzUnitOfWork::run_committed(found->updates);
    return found->code;
}

std::optional<std::string> propagate_atc(qzUnitOfWork::cUnitOfWork& unit, std::string_view substance,
                                         const std::optional<std::string>& atc)
{
    auto found = atc_updates(substance, atc);
    if (!found) return std::nullopt;
    unit.run_or_throw(found->updates);
    return found->code;
}

// ---- the DDD text ----------------------------------------------------------------------------

namespace {

// Splits at single whitespace characters, at most `maxsplit` times.
std::vector<std::string> split_ws(std::string_view text, std::size_t maxsplit)
{
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size() && out.size() < maxsplit; ++i)
        if (std::isspace(static_cast<unsigned char>(text[i]))) {
            out.emplace_back(text.substr(start, i - start));
            start = i + 1;
        }
    out.emplace_back(text.substr(start));
    return out;
}

// The blanks, and the characters that may stand for a unit or a route, in
// the catalogue's DDD notation.
bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
bool is_char(char c)
{
    return c != '\n' && c != '\r';
}
bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

enum class eDDDForm { none, plain, with_comment };

// Whether the whole text reads "<amount> <unit> <route>[,<x>]..." (plain)
// or that followed by a blank and a comment: an amount of up to three
// digits, optionally a decimal comma and up to three more; a unit of one
// or two characters; a route of one, with further ",x" pairs. Scanned by
// hand in one pass (the catalogue is a file from outside, and a
// backtracking matcher recurses over a long comment).
eDDDForm ddd_form(std::string_view s)
{
    const std::size_t n = s.size();
    std::size_t i = 0;
    auto digits = [&] {
        const std::size_t from = i;
        while (i < n && is_digit(s[i])) ++i;
        return i - from;
    };
    if (digits() > 3) return eDDDForm::none;
    if (i < n && s[i] == ',' && (++i, digits() > 3)) return eDDDForm::none;
    if (i >= n || !is_space(s[i])) return eDDDForm::none;
    // A comment runs to the end without a line break.
    const std::size_t last_break = s.find_last_of("\r\n");
    bool plain = false, comment = false;
    for (std::size_t unit = 1; unit <= 2; ++unit) {
        std::size_t k = i + 1;
        bool ok = k + unit <= n;
        for (std::size_t u = 0; ok && u < unit; ++u) ok = is_char(s[k + u]);
        k += unit;
        if (!ok || k + 1 >= n || !is_space(s[k]) || !is_char(s[k + 1])) continue;
        k += 2;
        while (true) {
            if (k == n) {
                plain = true;
                break;
            }
            if (is_space(s[k]) && k + 1 < n && (last_break == std::string_view::npos || last_break <= k))
                comment = true;
            if (s[k] == ',' && k + 1 < n && is_char(s[k + 1])) {
                k += 2;
                continue;
            }
            break;
        }
    }
    return plain ? eDDDForm::plain : comment ? eDDDForm::with_comment : eDDDForm::none;
}

}  // namespace

cDDDParts split_ddd_text(std::string_view text)
{
    // Up to three digits before (and after) the decimal comma: larger
    // amounts are no DDD the catalogue states this way.
    const std::string s(text);
    std::vector<std::string> parts;
    switch (ddd_form(s)) {
    case eDDDForm::plain: parts = split_ws(s, 2); break;
    case eDDDForm::with_comment: parts = split_ws(s, 3); break;
    case eDDDForm::none: return {.ddd = {}, .unit = {}, .route = {}, .comment = s};
    }
    parts.resize(4);
    return {.ddd = parts[0], .unit = parts[1], .route = parts[2], .comment = parts[3]};
}

// ---- import ----------------------------------------------------------------------------------

namespace {

// One CSV line: comma-separated, fields optionally in double quotes with
// "" for a quote inside.
std::vector<std::string> split_csv_line(std::string_view line)
{
    std::vector<std::string> fields(1);
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quoted) {
            if (c == '"') {
                if (i + 1 < line.size() && line[i + 1] == '"') {
                    fields.back() += '"';
                    ++i;
                } else {
                    quoted = false;
                }
            } else {
                fields.back() += c;
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            fields.emplace_back();
        } else if (c != '\r') {
            fields.back() += c;
        }
    }
    return fields;
}

std::string required(const qzCfg2::cOptionMap& options, const std::string& option, const std::string& file)
{
    auto it = options.find("atc::" + option);
    const std::string* text = it == options.end() ? nullptr : std::get_if<std::string>(&it->second);
    if (!text || qzTools::is_blank(*text))
        throw std::runtime_error(subst("ATC descriptor [%s]: option [%s] of group [atc] missing", {file, option}));
    return *text;
}

}  // namespace

bool atc_import(const std::filesystem::path& cfg_fname, const qzPG2::cConnectionPtr& conn)
{
    if (!conn) throw std::invalid_argument("atc_import needs a read-write connection of the database owner");
    // The descriptor is read on its own: no other configuration source can
    // lend it an option it lacks.
    std::ifstream cfg(cfg_fname, std::ios::binary);
    if (!cfg) throw std::runtime_error(subst("cannot open ATC descriptor [%s]", {cfg_fname.string()}));
    const auto options = qzCfg2::parse_INI_stream(cfg, cfg_fname.string());
    const std::string file = cfg_fname.string();
    const auto data_name = required(options, "data file", file);
    const auto version = required(options, "version", file);
    const auto lang = required(options, "language", file);
    const auto description = required(options, "description", file);
    const auto url = required(options, "url", file);
    const auto name_long = required(options, "long name", file);
    const auto name_short = required(options, "short name", file);
    const auto data_file = cfg_fname.parent_path() / data_name;
    _log.info("importing ATC version [{}] ({}) from [{}]", version, lang, data_file.string());

    // The whole file is read before the database is touched: an unreadable
    // file changes nothing.
    std::ifstream data(data_file, std::ios::binary);
    if (!data) throw std::runtime_error(subst("cannot open ATC data file [%s]", {data_file.string()}));
    std::stringstream raw;
    raw << data.rdbuf();
    if (data.bad()) throw std::runtime_error(subst("cannot read ATC data file [%s]", {data_file.string()}));
    std::istringstream lines(qzUtf8::replace_invalid(raw.str()));

    qzPG2::cQueries staging;
    staging.emplace_back("DELETE FROM ref.atc_staging");
    std::string line;
    bool header = true;
    while (std::getline(lines, line)) {
        if (header) {
            header = false;
            continue;
        }
        auto fields = split_csv_line(line);
        fields.resize(std::max<std::size_t>(fields.size(), 5));
        bool empty = true;
        for (std::size_t i = 0; i < 5; ++i) empty = empty && qzTools::is_blank(fields[i]);
        if (empty) continue;
        auto ddd = split_ddd_text(fields[4]);
        for (auto& c : ddd.ddd)
            if (c == ',') c = '.';
        staging.emplace_back("INSERT INTO ref.atc_staging (atc, name, ddd, unit, adro, comment) "
                             "VALUES (%(atc)s, %(name)s, %(ddd)s, %(unit)s, %(adro)s, %(comment)s)",
                             cArgs{{"atc", std::string(qzTools::trim(fields[0]))},
                                   {"name", fields[2]},
                                   {"ddd", ddd.ddd},
                                   {"unit", ddd.unit},
                                   {"adro", ddd.route},
                                   {"comment", ddd.comment}});
    }

    // One unit: the data source, the staging and the catalogue rows go in
    // together, or the previous catalogue stays as it was.
    qzUnitOfWork::cUnitOfWork unit({.conn = conn});
    unit.run_or_throw({cQuery("DELETE FROM ref.data_source WHERE name_short = %(short)s AND version = %(v)s",
                              cArgs{{"short", name_short}, {"v", version}})});
    const auto pk = qzMedication::create_data_source(unit, name_long, name_short, version, url, lang);
    unit.run_or_throw({cQuery("UPDATE ref.data_source SET description = %(d)s WHERE pk = %(pk)s",
                              cArgs{{"d", description}, {"pk", pk}})});
    unit.run_or_throw(staging);
    unit.run_or_throw(
        {cQuery("INSERT INTO ref.atc (fk_data_source, code, term, comment, ddd, unit, administration_route) "
                "SELECT %(pk)s, atc, name, qz.nullify_empty_string(comment), "
                "qz.nullify_empty_string(ddd)::numeric, qz.nullify_empty_string(unit), "
                "qz.nullify_empty_string(adro) FROM ref.atc_staging",
                cArgs{{"pk", pk}}),
         cQuery("DELETE FROM ref.atc_staging")});
    unit.commit_or_throw();
    return true;
}

}  // namespace qzATC
