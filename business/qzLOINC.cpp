/*
 * Splits a LOINC source text into license and data files, and loads the data into the database
 * catalogue. The splitter also converts Latin-1 to UTF-8, so the import can read its output as
 * UTF-8. The import takes the version from the caller or the license file, then works in one
 * transaction: it registers the data source, fills a staging table in batches, and moves
 * everything to the real table with a single statement. One field table drives the expected column
 * count, the staging insert and the transfer, which keeps the three in step.
 */
#include "qzLOINC.hpp"

#include "qzLog2.hpp"
#include "qzMedication.hpp"
#include "qzTools.hpp"
#include "qzUtf8.hpp"
#include "qzUnitOfWork.hpp"

#include <fmt/format.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace qzLOINC {

namespace fs = std::filesystem;
using qzPG2::cArgs;
using qzPG2::cQuery;
using qzValue::cValue;

namespace {

const qzLog2::cLogger _log("qz.loinc");

// File field (staging column) and catalogue column, in file order.
struct cField {
    const char* staging;
    const char* column;
};
// Order matters: file fields are bound to staging columns by position, so swapping two rows would
// silently store values in the wrong columns. The second name matters just for the transfer.
constexpr cField k_fields[] = {
    {"loinc_num", "code"},
    {"component", "component"},
    {"property", "property"},
    {"time_aspect", "time_aspect"},
    {"system", "system"},
    {"scale_type", "scale_type"},
    {"method_type", "method_type"},
    {"related_names_1_old", "related_names_1_old"},
    {"class", "grouping_class"},
    {"source", "loinc_internal_source"},
    {"dt_last_change", "dt_last_change"},
    {"change_type", "change_type"},
    {"comments", "comment"},
    {"answer_list", "answer_list"},
    {"status", "code_status"},
    {"map_to", "maps_to"},
    {"scope", "scope"},
    {"normal_range", "normal_range"},
    {"ipcc_units", "ipcc_units"},
    {"reference", "reference"},
    {"exact_component_synonym", "exact_component_synonym"},
    {"molar_mass", "molar_mass"},
    {"class_type", "grouping_class_type"},
    {"formula", "formula"},
    {"species", "species"},
    {"example_answers", "example_answers"},
    {"acs_synonyms", "acs_synonyms"},
    {"base_name", "base_name"},
    {"final", "final"},
    {"naa_ccr_id", "naa_ccr_id"},
    {"code_table", "code_table"},
    {"is_set_root", "is_set_root"},
    {"panel_elements", "panel_elements"},
    {"survey_question_text", "survey_question_text"},
    {"survey_question_source", "survey_question_source"},
    {"units_required", "units_required"},
    {"submitted_units", "submitted_units"},
    {"related_names_2", "related_names_2"},
    {"short_name", "short_name"},
    {"order_obs", "order_obs"},
    {"cdisc_common_tests", "cdisc_common_tests"},
    {"hl7_field_subfield_id", "hl7_field_subfield_id"},
    {"external_copyright_notice", "external_copyright_notice"},
    {"example_units", "example_units"},
    {"inpc_percentage", "inpc_percentage"},
    {"long_common_name", "long_common_name"},
};
constexpr std::size_t k_field_count = std::size(k_fields);
// Stops the build when a row is added or lost by accident; the count also decides which data lines
// the import accepts.
static_assert(k_field_count == 46);

// Staging rows per insert statement: few round trips for tens of
// thousands of lines, well below the server's limit of bound values.
constexpr std::size_t k_rows_per_insert = 200;

// Each Latin-1 byte equals its Unicode code point, so no table is needed and no input can fail:
// byte E9 becomes U+00E9, two bytes in UTF-8.
std::string latin1_to_utf8(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size());
    for (unsigned char c : bytes) qzUtf8::append_utf8(out, static_cast<char32_t>(c));
    return out;
}

// Undecodable bytes become U+FFFD.
std::string sanitized_utf8(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        char32_t cp = 0;
        const auto len = qzUtf8::decode_utf8(bytes, i, cp);
        // A length of 0 marks an invalid sequence. Moving on by a single byte guarantees progress
        // and lets decoding resume at the next valid character.
        if (len == 0) {
            qzUtf8::append_utf8(out, U'\uFFFD');
            ++i;
        } else {
            out.append(bytes.substr(i, len));
            i += len;
        }
    }
    return out;
}

// The file is read in binary mode and getline removes just the "\n", so lines ending in CR LF
// arrive with a "\r" that would otherwise stick to the last field.
std::string without_line_end(std::string line)
{
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    return line;
}

// Binary mode hands over the bytes unchanged on every platform.
std::ifstream open_in(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) throw fs::filesystem_error("cannot read", path, std::make_error_code(std::errc::no_such_file_or_directory));
    return in;
}

std::ofstream open_out(const fs::path& path)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw fs::filesystem_error("cannot write", path, std::make_error_code(std::errc::io_error));
    return out;
}

// Builds one multi-row insert with rows × 46 positional placeholders. The caller must bind exactly
// that many values, row by row in k_fields order. `rows` must be at least 1, as an empty VALUES
// list is not valid SQL.
std::string staging_insert(std::size_t rows)
{
    std::string sql = "INSERT INTO ref.loinc_staging (";
    for (std::size_t f = 0; f < k_field_count; ++f) sql += (f ? ", " : "") + qzPG2::quote_ident(k_fields[f].staging);
    sql += ") VALUES ";
    for (std::size_t r = 0; r < rows; ++r) {
        sql += r ? ", (" : "(";
        for (std::size_t f = 0; f < k_field_count; ++f) sql += f ? ", %s" : "%s";
        sql += ")";
    }
    return sql;
}

// Empty staged texts become NULL; the term is the long common name, else
// the name parts each followed by ":".
std::string transfer_statement()
{
    // Both lists grow side by side in the loop below; a column added to one needs its value at the
    // same place in the other.
    std::string columns = "fk_data_source, term";
    std::string values = "%(ds)s, coalesce(nullif(long_common_name, ''), nullif(concat(";
    const char* parts[] = {"component", "property", "time_aspect", "system", "scale_type", "method_type"};
    // A part that is empty or NULL makes its CASE yield NULL, which concat skips. With component
    // "Glucose", property "MCnc" and the rest empty, the term is "Glucose:MCnc:"; with all six
    // empty, the outer nullif gives NULL.
    for (std::size_t i = 0; i < std::size(parts); ++i)
        values += fmt::format("{}CASE WHEN {} <> '' THEN {} || ':' END", i ? ", " : "", qzPG2::quote_ident(parts[i]),
                              qzPG2::quote_ident(parts[i]));
    values += "), ''))";
    for (const auto& f : k_fields) {
        columns += ", " + qzPG2::quote_ident(f.column);
        // nullif comes before the casts below: an empty string cannot be cast to smallint or
        // boolean, while NULL can.
        std::string v = "nullif(" + qzPG2::quote_ident(f.staging) + ", '')";
        if (std::string_view(f.column) == "grouping_class_type") v += "::smallint";
        if (std::string_view(f.column) == "is_set_root") v += "::boolean";
        values += ", " + v;
    }
    return "INSERT INTO ref.loinc (" + columns + ") SELECT " + values + " FROM ref.loinc_staging";
}

}  // namespace

// The staging names in file order, built once on first use.
const std::vector<std::string>& loinc_fields()
{
    static const std::vector<std::string> names = [] {
        std::vector<std::string> v;
        for (const auto& f : k_fields) v.emplace_back(f.staging);
        return v;
    }();
    return names;
}

// Gives exactly one element, nullopt when the code is unknown or its term is NULL.
std::vector<std::optional<std::string>> loinc2info(const std::string& loinc)
{
    // Prefers the current language, then en_EN, then whatever exists. IS TRUE turns a NULL
    // comparison into false; without it, descending order would put rows without a language first.
    auto r = qzPG2::run_ro_queries(
        {cQuery("SELECT term FROM ref.v_coded_terms WHERE coding_system = 'LOINC' AND code = %(code)s "
                "ORDER BY (lang = i18n.get_curr_lang()) IS TRUE DESC, (lang = 'en_EN') IS TRUE DESC LIMIT 1",
                cArgs{{"code", loinc}})});
    if (!r.rows || r.rows->empty() || r.rows->front()[0].is_null()) return {std::nullopt};
    return {r.rows->front()[0].as_text()};
}

// Returns data first, then license, the reverse of the order in which they are written. Existing
// files under the given names are overwritten. Without a marker line the entire input goes to the
// license file and the data file stays empty.
std::pair<fs::path, fs::path> split_LOINCDBTXT(const fs::path& input_fname, const std::optional<fs::path>& data_fname,
                                               const std::optional<fs::path>& license_fname)
{
    const fs::path license =
        license_fname ? *license_fname : qzTools::get_unique_filename({.prefix = "loinc_license-", .suffix = ".txt"});
    const fs::path data =
        data_fname ? *data_fname : qzTools::get_unique_filename({.prefix = "loinc_data-", .suffix = ".csv"});
    _log.info("splitting LOINC source file [{}] into [{}] and [{}]", input_fname.string(), license.string(),
              data.string());
    auto in = open_in(input_fname);
    auto license_out = open_out(license);
    auto data_out = open_out(data);
    bool in_license = true;
    std::string raw;
    while (std::getline(in, raw)) {
        // getline sets eof when the last line has no line end, so the output gets a final newline
        // just where the input had one.
        const bool had_newline = !in.eof();
        std::string line = latin1_to_utf8(raw);
        if (had_newline) line += '\n';
        const bool marker = line.find(license_delimiter) != std::string::npos;
        // The first marker line itself still belongs to the license part.
        if (in_license) {
            license_out << line;
            if (marker) in_license = false;
            continue;
        }
        if (marker) {
            // A further marker: the data part starts again after it.
            data_out.close();
            // Reopening truncates, which drops the data written so far. For L, marker, A, marker,
            // B the license file holds L and the first marker, and the data file holds B.
            data_out = open_out(data);
            continue;
        }
        data_out << line;
    }
    // Closing flushes the buffers, so a late write error, such as a full disk, shows up in the
    // stream state tested next.
    license_out.close();
    data_out.close();
    if (!license_out || !data_out) throw fs::filesystem_error("cannot write", data, std::make_error_code(std::errc::io_error));
    return {data, license};
}

// The first line that begins with the tag decides. A tag without text after it gives an empty
// string, not nullopt; the import rejects both.
std::optional<std::string> get_version(const fs::path& license_fname)
{
    auto in = open_in(license_fname);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.starts_with(version_tag)) continue;
        return std::string(qzTools::trim(std::string_view(line).substr(version_tag.size())));
    }
    return std::nullopt;
}

// Tabs separate fields unless they stand inside double quotes, and the quotes themselves are
// dropped. An empty line gives one empty field, and a trailing tab gives an empty last field.
std::vector<std::string> split_data_line(std::string_view line)
{
    std::vector<std::string> fields;
    std::string field;
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quoted) {
            // Must be tested before the closing quote: inside quotes a doubled quote stands for
            // one, so "a ""b""" yields a "b".
            if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
                field += '"';
                ++i;
            } else if (c == '"') {
                quoted = false;
            } else {
                field += c;
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == '\t') {
            fields.push_back(std::move(field));
            field.clear();
        } else {
            field += c;
        }
    }
    // The last field has no tab after it and is added here.
    fields.push_back(std::move(field));
    return fields;
}

// Gives true or throws; false is not returned. The license file must be readable even when the
// caller supplies the version, since its text becomes the description of the data source.
bool loinc_import(const fs::path& data_fname, const fs::path& license_fname, const qzPG2::cConnectionPtr& conn,
                  const cImportOptions& options)
{
    if (!conn) throw std::invalid_argument("LOINC import needs the owner's connection");
    std::optional<std::string> version = options.version;
    if (!version) version = get_version(license_fname);
    if (!version || qzTools::is_blank(*version)) throw std::invalid_argument("cannot detect LOINC version");
    _log.info("importing LOINC version [{}]", *version);

    std::string description;
    {
        auto in = open_in(license_fname);
        std::ostringstream text;
        text << in.rdbuf();
        description = sanitized_utf8(text.str());
    }
    // Opened before the transaction begins, so an unreadable data file fails without touching the
    // database.
    auto data = open_in(data_fname);

    // Everything in one unit: the old catalogue stays until the commit, and
    // a failure takes nothing of the new one along.
    try {
        qzUnitOfWork::cUnitOfWork unit({.conn = conn});
        const auto ds = qzMedication::create_data_source(unit, std::string(name_long), std::string(name_short),
                                                         *version, std::string(origin_url), options.lang);
        // Clearing the rows already filed under this data source keeps a repeated import from
        // doubling them. Staging is emptied too, because the transfer copies everything it finds
        // there.
        unit.run_or_throw(
            {cQuery("UPDATE ref.data_source SET description = %(desc)s, lang = %(lang)s, source = %(src)s "
                    "WHERE pk = %(ds)s",
                    cArgs{{"desc", description}, {"lang", options.lang}, {"src", std::string(origin_url)},
                          {"ds", ds}}),
             cQuery("DELETE FROM ref.loinc WHERE fk_data_source = %(ds)s", cArgs{{"ds", ds}}),
             cQuery("DELETE FROM ref.loinc_staging")});
        _log.debug("staging table emptied");

        std::string raw;
        std::size_t line_no = 0;
        std::size_t rows = 0;
        // Values of many lines in one flat list; a multiple of 46 whenever flush() runs, because
        // the field count is checked before a line is added.
        qzPG2::cPositionalArgs batch;
        auto flush = [&] {
            if (batch.empty()) return;
            const auto n = batch.size() / k_field_count;
            unit.run_or_throw({cQuery(staging_insert(n), cArgs(std::move(batch)))});
            // A moved-from container has unspecified content, so it is cleared before the next
            // batch is collected.
            batch.clear();
        };
        while (std::getline(data, raw)) {
            // Counts the header and empty lines too, so the number in an error message matches the
            // line in the file.
            ++line_no;
            if (line_no == 1) continue;  // the header
            const auto line = without_line_end(sanitized_utf8(raw));
            if (line.empty()) continue;
            auto fields = split_data_line(line);
            // Refuses the whole import over one bad line: a missing or extra field would shift the
            // values of that row and of all rows after it in the batch.
            if (fields.size() != k_field_count)
                throw std::invalid_argument(fmt::format("LOINC data line {} of [{}] has {} fields instead of {}",
                                                        line_no, data_fname.string(), fields.size(), k_field_count));
            for (auto& f : fields) batch.emplace_back(std::move(f));
            ++rows;
            // Sends a batch at 200 × 46 = 9200 values.
            if (batch.size() >= k_rows_per_insert * k_field_count) flush();
        }
        // Reaching the end also stops the loop; bad() singles out a real read error, which would
        // otherwise pass for a shorter file.
        if (data.bad()) throw fs::filesystem_error("cannot read", data_fname, std::make_error_code(std::errc::io_error));
        // Sends the last, partly filled batch; does nothing if the rows came out as a multiple of
        // 200.
        flush();
        _log.debug("staging table loaded: {} rows", rows);

        // Staging is emptied in the same transaction, so a commit leaves no leftover rows in it.
        unit.run_or_throw({cQuery(transfer_statement(), cArgs{{"ds", ds}}), cQuery("DELETE FROM ref.loinc_staging")});
        _log.debug("transfer from staging table to real table done");
        unit.commit_or_throw();
    } catch (...) {
        _log.error("importing LOINC version [{}] failed; the previous catalogue stays", *version);
        // Rethrows the original exception with its type, so callers can still tell bad input from
        // a file error.
        throw;
    }
    _log.info("LOINC version [{}] imported", *version);
    return true;
}

}  // namespace qzLOINC
