/*
 * Files a photograph for a patient in one unit of work, after reading the whole file into memory.
 * The patient's oldest document of type MUGSHOT decides the path: if it exists, the bytes go in as
 * its next part, otherwise create_document makes the document and reads the file itself. Both
 * paths meet at the single commit at the end.
 */
#include "qzDocumentsPhotograph.hpp"

#include "qzDocuments.hpp"
#include "qzI18N.hpp"
#include "qzPG2.hpp"
#include "qzUnitOfWork.hpp"
#include "qzValue.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <variant>

namespace qzDocuments {

namespace {

using qzPG2::cArgs;
using qzPG2::cQuery;

qzValue::cBytes bytes_of(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error(qzI18N::subst("[%s] is not a readable file", {file.string()}));
    std::string data((std::istreambuf_iterator<char>(in)), {});
    qzValue::cBytes out(data.size());
    std::transform(data.begin(), data.end(), out.begin(), [](char c) { return std::byte(c); });
    return out;
}

}  // namespace

void store_patient_photograph(std::int64_t pk_patient, std::int64_t pk_encounter, const std::filesystem::path& file)
{
    // Reading comes before the unit is opened, so an unreadable file throws before any statement
    // has run.
    const auto data = bytes_of(file);
    qzUnitOfWork::cUnitOfWork unit({.read_committed = true});
    auto found = unit.run_or_throw({cQuery("SELECT d.pk FROM blobs.doc_med d JOIN clin.encounter e ON e.pk = d.fk_encounter "
                                           "WHERE e.fk_patient = %(pat)s AND d.fk_type = %(type)s ORDER BY d.pk LIMIT 1",
                                           cArgs{{"pat", pk_patient}, {"type", MUGSHOT}})},
                                   {.return_data = true});
    if (found.rows->empty()) {
        // The patient's "Administration" episode as it is; a new one closed.
        auto episode = unit.run_or_throw(
            {cQuery("SELECT ep.pk FROM clin.episode ep JOIN clin.encounter e ON e.pk = ep.fk_encounter "
                    "WHERE e.fk_patient = %(pat)s AND ep.description = 'Administration' ORDER BY ep.pk LIMIT 1",
                    cArgs{{"pat", pk_patient}})},
            {.return_data = true});
        // A name makes create_document look up or create the episode and set its open state, while
        // a key is used as it stands. An existing episode is therefore passed by key, which keeps
        // it open or closed as it was.
        std::variant<std::int64_t, std::string> where = std::string("Administration");
        if (!episode.rows->empty()) where = episode.rows->front()[0].as_int();
        create_document(unit, {.type = MUGSHOT,
                               .encounter = pk_encounter,
                               .episode = where,
                               .new_episode_open = false,
                               .files = {file}});
    } else {
        // The next index is one above the highest: parts 1 and 2 give 3, and a document without
        // parts gives 1.
        unit.run_or_throw(
            {cQuery("INSERT INTO blobs.doc_obj (fk_doc, seq_idx, fk_intended_reviewer, filename, data) "
                    "VALUES (%(doc)s, (SELECT coalesce(max(seq_idx) + 1, 1) FROM blobs.doc_obj WHERE fk_doc = %(doc)s), "
                    "(SELECT pk_staff FROM dem.v_staff WHERE db_user = CURRENT_USER), %(name)s, %(data)s::bytea)",
                    cArgs{{"doc", found.rows->front()[0]}, {"name", file.string()}, {"data", data}})});
    }
    unit.commit_or_throw();
}

}  // namespace qzDocuments
