/*
 * Finds, creates, changes and deletes the rows behind addresses, communication channels, tag
 * images, person tags, countries and provinces. Lookups run as read-only queries whose rows become
 * record objects through from_result(), while the country and province lists stay plain rows. A
 * single write goes out as one read-write query; steps that must succeed together share a unit of
 * work or one committed batch. Callers learn that a guarded insert or delete did nothing from the
 * missing RETURNING row, whereas database errors pass through as exceptions, except in the image
 * export, which logs them and returns none.
 */
#include "qzDemographicRecord.hpp"

#include "qzExceptions.hpp"
#include "qzI18N.hpp"
#include "qzLog2.hpp"
#include "qzSqlOrder.hpp"
#include "qzTools.hpp"
#include "qzUnitOfWork.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <mutex>

namespace qzDemographicRecord {

namespace fs = std::filesystem;
using qzBusinessDBObject::cClassInfo;
using qzPG2::cArgs;
using qzPG2::cQuery;
using qzValue::cValue;

namespace {

const qzLog2::cLogger _log("qz.business");

// Column names cannot be bound as query parameters, so the order has to be spliced into the SQL
// text. It therefore goes through order_by_clause() together with the view's orderable columns and
// is never appended as given. An empty clause leaves the statement unchanged.
std::string with_order(std::string sql, std::string_view order, const std::vector<std::string_view>& columns)
{
    auto clause = qzSqlOrder::order_by_clause(order, columns);
    if (!clause.empty()) sql += " " + clause;
    return sql;
}

// None becomes a null value, while an empty string stays a text value. The address search treats
// these two as different.
cValue optional_text(const std::optional<std::string>& s)
{
    return s ? cValue(*s) : cValue();
}

// The stored file name's extension when it is made of letters and digits
// only: the temporary file takes nothing from stored data that could lead
// it elsewhere or make it look like something else.
std::string safe_suffix(const std::optional<std::string>& stored_filename)
{
    // Gives ".png" for "photo.png" and ".gz" for "scan.tar.gz". A missing name, a name without
    // extension, a bare trailing dot ("photo.") and an extension such as ".p-g" all give ".tmp".
    if (!stored_filename) return ".tmp";
    std::string ext = fs::path(*stored_filename).extension().string();
    if (ext.size() < 2) return ".tmp";
    ext.erase(0, 1);
    // isalnum() depends on the locale, so the extra bound keeps bytes from 0x80 up out even where
    // the locale counts them as letters. Taking an unsigned char avoids passing negative values to
    // it, which would be undefined.
    bool safe = std::all_of(ext.begin(), ext.end(), [](unsigned char c) { return std::isalnum(c) && c < 0x80; });
    return safe ? "." + ext : ".tmp";
}

// Shared by both export_image2file() methods, which pass the image key and the byte count from
// their own loaded row. Every failure ends as none plus a log entry, since exceptions derived from
// std::exception are caught here.
std::optional<fs::path> export_tag_image(std::int64_t pk_tag_image, std::int64_t size,
                                         const std::optional<std::string>& stored_filename, const std::string& prefix,
                                         const cImageExportOptions& options)
{
    // Without data there is nothing to fetch, so no file is created and no query runs. Past this
    // point the size is positive, which the cast to size_t further down relies on.
    if (size <= 0) return std::nullopt;
    fs::path target;
    bool made_here = false;
    try {
        if (options.filename) {
            target = *options.filename;
        } else {
            target = qzTools::get_unique_filename({.prefix = prefix, .suffix = safe_suffix(stored_filename)});
            // Set only after the temporary file name has been obtained, so the cleanup at the end
            // never touches a path chosen by the caller.
            made_here = true;
        }
        // Only pk is bound here; start and size are left for bytea2file(), which reads the image
        // piece by piece.
        cQuery query("SELECT substring(image from %(start)s for %(size)s) FROM ref.tag_image WHERE pk = %(pk)s",
                     cArgs{{"pk", pk_tag_image}});
        if (qzPG2::bytea2file(query, target, {.chunk_size = options.chunk_size,
                                              .data_size = static_cast<std::size_t>(size)}))
            return target;
        _log.error("cannot export tag image [{}] into [{}]", pk_tag_image, target.string());
    } catch (const std::exception&) {
        _log.exception("cannot export tag image [{}]", pk_tag_image);
    }
    // Reached only when the export failed. A temporary file made here is removed, while a file
    // named by the caller stays, possibly with partial content. The error_code form keeps a
    // failing removal from throwing out of a function that reports failure as none.
    if (made_here) {
        std::error_code ec;
        fs::remove(target, ec);
    }
    return std::nullopt;
}

}  // namespace

// ---- cPatientAddress -------------------------------------------------------------

std::optional<cPatientAddress> cPatientAddress::load_link(std::int64_t pk_address, std::int64_t pk_identity)
{
    // Should the person be linked to the same address more than once, the ordering makes the link
    // with the lowest key win on every call.
    auto result = qzPG2::run_ro_queries(
        {cQuery(statements().select + " WHERE pk_address = %(address)s AND pk_identity = %(person)s "
                                      "ORDER BY pk_lnk_person_org_address LIMIT 1",
                cArgs{{"address", pk_address}, {"person", pk_identity}})},
        {.get_col_idx = true});
    auto found = from_result(result);
    if (found.empty()) return std::nullopt;
    return std::move(found.front());
}

std::optional<cValue> cPatientAddress::get_patient() const
{
    return cValue(pk_identity());
}

// ---- addresses -------------------------------------------------------------------

namespace {

cQuery address_exists_query(const cAddressParts& p)
{
    // A plain "=" is never true for NULL, so the optional parts use IS NOT DISTINCT FROM, which
    // counts two NULLs as equal. An address without subunit thus matches only rows without
    // subunit, not those with "2b". The text casts give a null parameter a definite type. When
    // several rows match, the lowest key is taken.
    static const std::string k_sql =
        "SELECT pk_address FROM dem.v_address "
        "WHERE code_country = %(country)s AND code_state = %(state)s AND urb = %(urb)s "
        "AND postcode = %(postcode)s AND street = %(street)s AND number = %(number)s "
        "AND suburb IS NOT DISTINCT FROM %(suburb)s::text "
        "AND notes_street IS NOT DISTINCT FROM %(notes_street)s::text "
        "AND subunit IS NOT DISTINCT FROM %(subunit)s::text "
        "AND notes_subunit IS NOT DISTINCT FROM %(notes_subunit)s::text "
        "ORDER BY pk_address LIMIT 1";
    return cQuery(k_sql, cArgs{{"country", p.country_code},
                                                             {"state", p.state_code},
                                                             {"urb", p.urb},
                                                             {"postcode", p.postcode},
                                                             {"street", p.street},
                                                             {"number", p.number},
                                                             {"suburb", optional_text(p.suburb)},
                                                             {"notes_street", optional_text(p.notes_street)},
                                                             {"subunit", optional_text(p.subunit)},
                                                             {"notes_subunit", optional_text(p.notes_subunit)}});
}

}  // namespace

std::optional<std::int64_t> address_exists(const cAddressParts& p)
{
    auto result = qzPG2::run_ro_queries({address_exists_query(p)});
    if (!result.rows || result.rows->empty()) return std::nullopt;
    return result.rows->front()[0].as_int();
}

// Wraps the search, the insert and the suburb update in a unit of its own. If any of them throws,
// the commit is not reached.
cAddress create_address(const cAddressParts& parts)
{
    qzUnitOfWork::cUnitOfWork unit;
    cAddress address = create_address(unit, parts);
    unit.commit_or_throw();
    return address;
}

cAddress create_address(qzUnitOfWork::cUnitOfWork& unit, const cAddressParts& given)
{
    cAddressParts p = given;
    // Notes are not stored by this function, so they are dropped before the search as well. The
    // search then matches only rows that have no notes; the same place with a note counts as a
    // different address.
    p.notes_street.reset();
    p.notes_subunit.reset();
    if (p.suburb) {
        *p.suburb = std::string(qzTools::trim(*p.suburb));
        // Has to happen before the search: an empty text would not match the NULL suburb of an
        // existing row, and a blank entry would lead to a second address.
        if (p.suburb->empty()) p.suburb.reset();
    }
    // Searching through the unit also finds addresses created earlier in the same, still
    // uncommitted unit, so repeating the same parts there does not add a duplicate.
    auto found = unit.run_or_throw({address_exists_query(p)}, {.return_data = true});
    if (found.rows && !found.rows->empty()) return cAddress::load_existing(unit, found.rows->front()[0].as_int());

    auto created = unit.run_or_throw(
        {cQuery("SELECT dem.create_address(%(number)s, %(street)s, %(postcode)s, %(urb)s, %(state)s, %(country)s, "
                "%(subunit)s)",
                cArgs{{"number", p.number},
                      {"street", p.street},
                      {"postcode", p.postcode},
                      {"urb", p.urb},
                      {"state", p.state_code},
                      {"country", p.country_code},
                      {"subunit", optional_text(p.subunit)}})},
        {.return_data = true});
    const std::int64_t pk = created.rows->front()[0].as_int();
    // dem.create_address() takes no suburb, so it is added afterwards, and it goes to the street
    // row, which other addresses may share. The IS NULL condition keeps a suburb already recorded
    // there from being overwritten for all of them.
    if (p.suburb)
        unit.run_or_throw({cQuery("UPDATE dem.street SET suburb = %(suburb)s WHERE suburb IS NULL "
                                  "AND pk = (SELECT fk_street FROM dem.address WHERE id = %(pk)s)",
                                  cArgs{{"suburb", *p.suburb}, {"pk", pk}})});
    // Loaded after the suburb update, so the returned record shows it, and through the unit,
    // because the row is not committed yet.
    return cAddress::load_existing(unit, pk);
}

// The result is true whenever the statement ran, also when no row had that key; failure shows only
// as an exception.
bool delete_address(const cAddress& address)
{
    qzPG2::run_rw_queries({cQuery("DELETE FROM dem.address WHERE id = %s", cArgs{address.pk_address()})});
    return true;
}

std::vector<cAddress> get_addresses(std::string_view order)
{
    auto sql = with_order(cAddress::statements().select, order, cAddress::statements().orderable);
    return cAddress::from_result(qzPG2::run_ro_queries({cQuery(sql)}, {.get_col_idx = true}));
}

// ---- cCommChannel ----------------------------------------------------------------

std::optional<cValue> cCommChannel::get_patient() const
{
    return cValue(pk_identity());
}

// Only a url of none stops the insert; an empty string is passed on to the database.
std::optional<cCommChannel> create_comm_channel(std::int64_t pk_identity, const std::optional<std::string>& url,
                                                const cCommChannelOptions& o)
{
    if (!url) return std::nullopt;
    qzPG2::cNamedArgs args{{"pk_identity", pk_identity}, {"url", *url}, {"secret", o.is_confidential},
                           {"address", o.pk_address ? cValue(*o.pk_address) : cValue()}};
    std::string type_expr;
    // The key takes precedence: when both are given, comm_medium is ignored. Only one of two fixed
    // expressions enters the SQL text, and the caller's value itself stays a bound parameter.
    if (o.pk_channel_type) {
        type_expr = "%(pk_type)s";
        args["pk_type"] = *o.pk_channel_type;
    } else {
        type_expr = "dem.create_comm_type(%(medium)s)";
        args["medium"] = optional_text(o.comm_medium);
    }
    // Insert and select must run in this order on one connection, because currval() reports the
    // last sequence value of its own session. Inserts by other sessions meanwhile do not affect
    // it. The result used is that of the last statement, the select.
    auto result = qzUnitOfWork::run_committed(
        {cQuery("INSERT INTO dem.lnk_identity2comm (fk_identity, url, is_confidential, fk_address, fk_type) "
                "VALUES (%(pk_identity)s, %(url)s, %(secret)s, %(address)s::integer, " + type_expr + ")",
                cArgs(args)),
         cQuery(cCommChannel::statements().select +
                " WHERE pk_lnk_identity2comm = (SELECT currval(pg_get_serial_sequence('dem.lnk_identity2comm', 'pk')))")},
        {}, {.return_data = true, .get_col_idx = true});
    return cCommChannel::from_result(result).front();
}

// Both keys must match, so a channel key paired with the wrong person deletes nothing, and the
// caller is not told.
void delete_comm_channel(std::int64_t pk_channel, std::int64_t pk_identity)
{
    qzPG2::run_rw_queries({cQuery("DELETE FROM dem.lnk_identity2comm WHERE pk = %(pk)s AND fk_identity = %(person)s",
                                  cArgs{{"pk", pk_channel}, {"person", pk_identity}})});
}

// The lock is held during the query, so concurrent first callers wait and only one reads the list.
// If the query throws, the list stays unset and the next call tries again. Once filled it is not
// assigned again, which keeps the returned reference valid after the lock is released.
const qzPG2::cRows& get_comm_channel_types()
{
    static std::mutex mutex;
    static std::optional<qzPG2::cRows> types;
    std::lock_guard lock(mutex);
    if (!types)
        types = *qzPG2::run_ro_queries(
                     {cQuery("SELECT pk, i18n._(description) AS description FROM dem.enum_comm_types "
                             "ORDER BY 2, 1")})
                     .rows;
    return *types;
}

// ---- tags ------------------------------------------------------------------------

std::optional<fs::path> cTagImage::export_image2file(const cImageExportOptions& options)
{
    return export_tag_image(pk_tag_image(), size(), filename(), "qz-tag_image-", options);
}

bool cTagImage::update_image_from_file(const fs::path& filename)
{
    std::error_code ec;
    // The error_code overload turns a missing path into false instead of an exception. Failures
    // after this check, while reading the file or writing to the database, still throw.
    if (!fs::is_regular_file(filename, ec) || ::access(filename.c_str(), R_OK) != 0) {
        _log.error("[{}] is not a readable file", filename.string());
        return false;
    }
    qzPG2::file2bytea(cQuery("UPDATE ref.tag_image SET image = %(data)s::bytea WHERE pk = %(pk)s"), filename,
                      {.args = qzPG2::cNamedArgs{{"pk", pk_tag_image()}}});
    // The stored row has changed, so its values and row version are read again. Without this,
    // export_image2file() would use the old size as its byte count, and a later save would compare
    // against an outdated version.
    refetch_payload();
    return true;
}

std::optional<fs::path> cIdentityTag::export_image2file(const cImageExportOptions& options)
{
    return export_tag_image(pk_tag_image(), image_size(), filename(), "qz-identity_tag-", options);
}

std::optional<cValue> cIdentityTag::get_patient() const
{
    return cValue(pk_identity());
}

std::vector<cTagImage> get_tag_images(std::string_view order)
{
    const auto& s = cTagImage::statements();
    return cTagImage::from_result(
        qzPG2::run_ro_queries({cQuery(with_order(s.select, order, s.orderable))}, {.get_col_idx = true}));
}

cTagImage create_tag_image(const std::string& description, const qzPG2::cConnectionPtr& conn)
{
    cQuery insert("INSERT INTO ref.tag_image (description, image) VALUES (%(description)s, ''::bytea) RETURNING pk",
                  cArgs{{"description", description}});
    auto result = qzUnitOfWork::run_committed({insert}, {.conn = conn}, {.return_data = true});
    // load_existing() gets just the key, not the connection, so it depends on the insert having
    // been committed by the line before.
    return cTagImage::load_existing(result.rows->front()[0].as_int());
}

bool delete_tag_image(std::int64_t pk_tag_image)
{
    // The usage check and the delete are one statement, and RETURNING yields a row only if the
    // image was really removed. An unknown key therefore gives false too, just like an image in
    // use.
    auto result = qzPG2::run_rw_queries(
        {cQuery("DELETE FROM ref.tag_image WHERE pk = %(pk)s "
                "AND NOT EXISTS (SELECT 1 FROM dem.identity_tag WHERE fk_tag = %(pk)s) RETURNING pk",
                cArgs{{"pk", pk_tag_image}})},
        {.return_data = true});
    return result.rows && !result.rows->empty();
}

// ---- countries and provinces -------------------------------------------------------

qzPG2::cRows get_countries()
{
    return *qzPG2::run_ro_queries(
                {cQuery("SELECT i18n._(name) AS l10n_country, name, code, deprecated FROM dem.country "
                        "ORDER BY l10n_country")})
                .rows;
}

qzPG2::cRows get_country_for_region(const std::string& region)
{
    // UNION drops duplicate rows, so a country appears once even when both the translated and the
    // plain name match. A name found in two countries gives two rows, in no fixed order.
    return *qzPG2::run_ro_queries(
                {cQuery("SELECT code_country, l10n_country FROM dem.v_state WHERE l10n_state = %(region)s "
                        "UNION "
                        "SELECT code_country, l10n_country FROM dem.v_state WHERE state = %(region)s",
                        cArgs{{"region", region}})})
                .rows;
}

qzPG2::cRows get_provinces()
{
    return *qzPG2::run_ro_queries(
                {cQuery("SELECT l10n_state, l10n_country, state, code_state, code_country, pk_state, "
                        "country_deprecated FROM dem.v_state ORDER BY l10n_country, l10n_state")})
                .rows;
}

bool create_province(const std::string& name, const std::string& code, const std::string& country_code)
{
    // Only the name is compared, not the code or country: with "Limburg" stored for BE, adding
    // "Limburg" for NL inserts nothing and returns false.
    auto result = qzPG2::run_rw_queries(
        {cQuery("INSERT INTO dem.state (code, country, name) "
                "SELECT %(code)s, %(country)s, %(name)s "
                "WHERE NOT EXISTS (SELECT 1 FROM dem.state WHERE name = %(name)s) "
                "RETURNING pk",
                cArgs{{"code", code}, {"country", country_code}, {"name", name}})},
        {.return_data = true});
    return result.rows && !result.rows->empty();
}

bool delete_province(std::int64_t pk_state, bool delete_towns)
{
    qzPG2::cQueries queries;
    // The towns must go first, since the province is deleted only when no town refers to it any
    // more. With three towns of which one has a street, the other two are deleted, the province
    // stays and the result is false; the removal of the two towns is committed all the same.
    if (delete_towns)
        queries.emplace_back("DELETE FROM dem.urb u WHERE u.fk_state = %(pk)s "
                             "AND NOT EXISTS (SELECT 1 FROM dem.street s WHERE s.fk_urb = u.pk)",
                             cArgs{{"pk", pk_state}});
    queries.emplace_back("DELETE FROM dem.state s WHERE s.pk = %(pk)s "
                         "AND NOT EXISTS (SELECT 1 FROM dem.urb u WHERE u.fk_state = s.pk) RETURNING pk",
                         cArgs{{"pk", pk_state}});
    // Both deletes share one transaction, so an error in the second also undoes the first. The
    // result is that of the last statement, hence it tells about the province and not about the
    // towns.
    auto result = qzUnitOfWork::run_committed(queries, {}, {.return_data = true});
    return result.rows && !result.rows->empty();
}

}  // namespace qzDemographicRecord
