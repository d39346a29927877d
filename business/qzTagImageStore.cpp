/*
 * Keeps the tag images of ref.tag_image: one read for the list, and an insert, an update and a
 * delete that each run in their own unit of work on the caller's owner connection. Insert and
 * update load the image file into memory before their unit is set up, then run a single statement
 * and commit. RETURNING pk gives the insert its new key and tells update and delete whether a row
 * was hit. The list hands out each row's xmin, and the update wants it back to notice a change
 * made in between.
 */
#include "qzTagImageStore.hpp"

#include "qzI18N.hpp"
#include "qzTools.hpp"
#include "qzUnitOfWork.hpp"
#include "qzValue.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

namespace qzTagImageStore {

namespace {

using qzPG2::cArgs;
using qzPG2::cQuery;
using qzValue::cValue;

qzValue::cBytes bytes_of(const std::filesystem::path& file)
{
    std::error_code ec;
    std::ifstream in(file, std::ios::binary);
    // The error_code overload does not throw, so a missing path ends in the same message as an
    // unreadable one. The check for a regular file is needed as well, because on some platforms a
    // stream opens on a directory without complaint.
    if (!std::filesystem::is_regular_file(file, ec) || !in)
        throw std::runtime_error(qzI18N::subst("[%s] is not a readable file", {file.string()}));
    std::string data((std::istreambuf_iterator<char>(in)), {});
    qzValue::cBytes out(data.size());
    std::transform(data.begin(), data.end(), out.begin(), [](char c) { return std::byte(c); });
    return out;
}

cValue blank_as_null(const std::optional<std::string>& text)
{
    // No text and blank text both become SQL NULL, while " a.png " becomes "a.png".
    if (!text) return cValue();
    std::string t(qzTools::trim(*text));
    return t.empty() ? cValue() : cValue(t);
}

}  // namespace

std::vector<cTagImageRow> get_tag_image_rows()
{
    // EXISTS keeps one row per image however many persons carry the tag, where a join would repeat
    // it. The key as second sort column fixes the order of equal names.
    auto result = qzPG2::run_ro_queries(
        {cQuery("SELECT t.pk_tag_image, t.description, t.l10n_description, t.filename, t.size, "
                "EXISTS (SELECT 1 FROM dem.identity_tag it WHERE it.fk_tag = t.pk_tag_image) AS is_in_use, "
                "t.xmin_tag_image::text::bigint AS xmin "
                "FROM ref.v_tag_images_no_data t ORDER BY t.l10n_description, t.pk_tag_image")});
    std::vector<cTagImageRow> out;
    for (const auto& r : *result.rows)
        out.push_back({.pk_tag_image = r["pk_tag_image"].as_int(),
                       .description = r["description"].as_text(),
                       .l10n_description = r["l10n_description"].as_text(),
                       .filename = r["filename"].is_null() ? std::nullopt : std::optional(r["filename"].as_text()),
                       .size = r["size"].as_int(),
                       .is_in_use = r["is_in_use"].as_bool(),
                       .xmin = r["xmin"].as_int()});
    return out;
}

std::int64_t create_tag_image(const qzPG2::cConnectionPtr& owner, const std::string& description,
                              const std::optional<std::string>& filename, const std::filesystem::path& image)
{
    const auto data = bytes_of(image);
    qzUnitOfWork::cUnitOfWork unit({.conn = owner});
    auto made = unit.run_or_throw(
        {cQuery("INSERT INTO ref.tag_image (description, filename, image) "
                "VALUES (%(description)s, %(filename)s, %(image)s::bytea) RETURNING pk",
                cArgs{{"description", std::string(qzTools::trim(description))},
                      {"filename", blank_as_null(filename)},
                      {"image", data}})},
        {.return_data = true});
    unit.commit_or_throw();
    return made.rows->front()[0].as_int();
}

bool update_tag_image(const qzPG2::cConnectionPtr& owner, std::int64_t pk_tag_image, std::int64_t xmin,
                      const std::string& description, const std::optional<std::string>& filename,
                      const std::optional<std::filesystem::path>& image)
{
    std::optional<qzValue::cBytes> data;
    if (image) data = bytes_of(*image);
    qzUnitOfWork::cUnitOfWork unit({.conn = owner});
    qzPG2::cNamedArgs args{{"pk", pk_tag_image},
                           {"xmin", std::to_string(xmin)},
                           {"description", std::string(qzTools::trim(description))},
                           {"filename", blank_as_null(filename)}};
    // Without new data the SET list leaves out the image column, so the stored bytes stay. The
    // argument and its placeholder are added together.
    std::string set_image;
    if (data) {
        args["image"] = *data;
        set_image = ", image = %(image)s::bytea";
    }
    // Every update gives a PostgreSQL row a new xmin. If the list read 812 and another write made
    // it 815, the WHERE finds no row and the result is empty.
    auto changed = unit.run_or_throw(
        {cQuery("UPDATE ref.tag_image SET description = %(description)s, filename = %(filename)s" + set_image +
                    " WHERE pk = %(pk)s AND xmin = %(xmin)s::text::xid RETURNING pk",
                cArgs(std::move(args)))},
        {.return_data = true});
    if (changed.rows->empty()) return false;
    unit.commit_or_throw();
    return true;
}

bool delete_tag_image(const qzPG2::cConnectionPtr& owner, std::int64_t pk_tag_image)
{
    // Use is tested inside the DELETE itself, so one statement decides. An empty result means
    // either that the tag is in use or that the key does not exist.
    auto gone = qzUnitOfWork::run_committed(
        {cQuery("DELETE FROM ref.tag_image WHERE pk = %(pk)s "
                "AND NOT EXISTS (SELECT 1 FROM dem.identity_tag WHERE fk_tag = %(pk)s) RETURNING pk",
                cArgs{{"pk", pk_tag_image}})},
        {.conn = owner}, {.return_data = true});
    return gone.rows && !gone.rows->empty();
}

}  // namespace qzTagImageStore
