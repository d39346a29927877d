// What the document views read and store in one go: the tree's documents
// with their parts, a new document with everything that belongs to it, a
// review with the edits made beside it.

#include "qzDocuments.hpp"

#include "qzFileAccess.hpp"
#include "qzI18N.hpp"
#include "qzLog2.hpp"
#include "qzPG2Runners.hpp"
#include "qzTools.hpp"

#include <map>
#include <system_error>

namespace qzDocuments {

namespace fs = std::filesystem;
using qzI18N::subst;
using qzI18N::tr;
using qzPG2::cArgs;
using qzPG2::cQuery;
using qzValue::cValue;

namespace {

const qzLog2::cLogger _log("qz.docs");

// Spliced into the INSERT of insert_part as a value, hence the brackets. It yields null when the
// login has no staff row.
const char* const k_my_staff = "(SELECT pk FROM dem.staff WHERE db_user = CURRENT_USER)";

// A unit's statements for a transfer of file bytes.
qzPG2::cRunStatements in(qzUnitOfWork::cUnitOfWork& unit)
{
    // The lambda holds the unit by reference, so it must not outlive the call it is made for.
    return [&unit](const qzPG2::cQueries& queries, bool rows) {
        return unit.run_or_throw(queries, {.return_data = rows});
    };
}

// Why the file cannot be a part, in the user's words.
cUnreadableFileError unstorable(const qzFileAccess::cRefusedFileError& refused)
{
    const auto& file = refused.file();
    switch (refused.why()) {
    case qzFileAccess::eRefusal::not_regular:
        return cUnreadableFileError(
            file, subst(tr("[%s] is not a regular file (a folder, a pipe or a device) and cannot be stored as a "
                           "document part."),
                        {file.string()}));
    case qzFileAccess::eRefusal::too_large:
        return cUnreadableFileError(file, subst(tr("The file [%s] is larger than the %s a document part can hold."),
                                                {file.string(), qzFileAccess::size_text(refused.limit())}));
    case qzFileAccess::eRefusal::cannot_open:
    // Both reasons leave the switch for the general message below; only the two cases above have a
    // text of their own.
    case qzFileAccess::eRefusal::is_link:
        break;
    }
    return cUnreadableFileError(file);
}

// One part of the document with the file's bytes, in the unit; its key.
// `reviewer` and `seq` are SQL expressions (bound or computed on the
// server).
std::int64_t insert_part(qzUnitOfWork::cUnitOfWork& unit, std::int64_t pk_doc, const fs::path& file,
                         const std::string& seq, const std::string& reviewer, qzPG2::cNamedArgs args)
{
    // Set here for every caller, because the VALUES list and k_next_seq both name %(doc)s. The
    // texts in seq and reviewer become part of the SQL itself, so they must be fixed expressions
    // or placeholders; values belong in args.
    args["doc"] = pk_doc;
    // The callers have run check_part_files already, but a file can vanish or grow between that
    // check and this transfer. The same errors are therefore translated again, and callers see one
    // exception type for a bad file.
    try {
        auto made = qzPG2::file2bytea_in(
            in(unit),
            cQuery("INSERT INTO blobs.doc_obj (fk_doc, seq_idx, fk_intended_reviewer, filename, data) VALUES "
                   "(%(doc)s, " +
                   seq + ", " + reviewer + ", %(name)s, %(data)s::bytea) RETURNING pk"),
            file, {.args = std::move(args), .max_bytes = k_max_part_bytes, .return_data = true});
        return made.rows->front()[0].as_int();
    } catch (const qzFileAccess::cRefusedFileError& refused) {
        throw unstorable(refused);
    } catch (const std::system_error&) {
        throw cUnreadableFileError(file);
    }
}

// With parts 1, 2 and 5 this gives 6. Without parts max() is null, null + 1 stays null, and
// coalesce turns it into 1.
const char* const k_next_seq = "(SELECT coalesce(max(seq_idx) + 1, 1) FROM blobs.doc_obj WHERE fk_doc = %(doc)s)";

// A key is returned unchecked; a name is looked up or created inside the unit, so a new type
// disappears with the rest if the unit is not committed.
std::int64_t type_key(qzUnitOfWork::cUnitOfWork& unit, const std::variant<std::int64_t, std::string>& type)
{
    if (auto* key = std::get_if<std::int64_t>(&type)) return *key;
    return create_document_type(unit, std::get<std::string>(type));
}

// The patient's episode of that name in the health issue (none: outside any
// issue) with its open state set, or a new one there. Episodes of other
// issues are left alone: filing a document must not close or re-open the
// problem an issue runs.
std::int64_t open_episode(qzUnitOfWork::cUnitOfWork& unit, const std::string& name, std::int64_t encounter,
                          bool is_open = true, std::optional<std::int64_t> issue = std::nullopt)
{
    const std::string trimmed(qzTools::trim(name));
    // Trimming comes first, so a name of blanks is refused as well and never reaches the database.
    if (trimmed.empty()) throw std::invalid_argument("an episode needs a name");
    // No issue becomes a null value. The look-up compares with IS NOT DISTINCT FROM because "=
    // NULL" is never true in SQL, which would miss the episodes outside any issue and add a new
    // one each time.
    const cValue in_issue = issue ? cValue(*issue) : cValue();
    const cArgs args{{"name", trimmed}, {"enc", encounter}, {"open", is_open}, {"issue", in_issue}};
    // The patient is derived from the encounter, so an episode begun in another encounter of the
    // same patient is found too. Of several with the same name the lowest key wins.
    auto found = unit.run_or_throw(
        {cQuery("SELECT pk, is_open FROM clin.episode WHERE description = %(name)s "
                "AND fk_health_issue IS NOT DISTINCT FROM %(issue)s::integer AND fk_encounter IN "
                "(SELECT pk FROM clin.encounter WHERE fk_patient = "
                "(SELECT fk_patient FROM clin.encounter WHERE pk = %(enc)s)) ORDER BY pk LIMIT 1",
                cArgs{{"name", trimmed}, {"enc", encounter}, {"issue", in_issue}})},
        {.return_data = true});
    if (found.rows && !found.rows->empty()) {
        const auto pk = found.rows->front()[0].as_int();
        // The row is written only when its state differs. A call that wants the episode open and
        // finds it open changes nothing.
        if (found.rows->front()[1].as_bool() != is_open)
            unit.run_or_throw({cQuery("UPDATE clin.episode SET is_open = %(open)s WHERE pk = %(pk)s",
                                      cArgs{{"pk", pk}, {"open", is_open}})});
        return pk;
    }
    auto made = unit.run_or_throw(
        {cQuery("INSERT INTO clin.episode (fk_encounter, description, is_open, fk_health_issue) "
                "VALUES (%(enc)s, %(name)s, %(open)s, %(issue)s::integer) RETURNING pk",
                args)},
        {.return_data = true});
    return made.rows->front()[0].as_int();
}

}  // namespace

// The base class is initialised before m_file, so the message is built from the path before the
// path is moved away.
cUnreadableFileError::cUnreadableFileError(fs::path file)
    : std::runtime_error(subst(tr("Cannot read the file [%s]."), {file.string()})), m_file(std::move(file))
{
}

cUnreadableFileError::cUnreadableFileError(fs::path file, const std::string& message)
    : std::runtime_error(message), m_file(std::move(file))
{
}

// Tries every file before anything is written and throws at the first one that cannot be a part.
// The opened file itself is not used; what counts is that opening it and the size limit raise no
// error.
void check_part_files(const std::vector<fs::path>& files)
{
    for (const auto& f : files) {
        try {
            qzFileAccess::open_for_reading(f, {.max_bytes = k_max_part_bytes});
        } catch (const qzFileAccess::cRefusedFileError& refused) {
            throw unstorable(refused);
        } catch (const std::system_error&) {
            throw cUnreadableFileError(f);
        }
    }
}

// Returns nothing when the file cannot be read, with the reason in the log only. Database errors
// are not caught here and reach the caller, unlike in add_parts_from_files, which reports both
// kinds in its result.
std::optional<cDocumentPart> cDocument::add_part(const fs::path& file)
{
    std::int64_t pk_obj = 0;
    try {
        check_part_files({file});
        qzUnitOfWork::cUnitOfWork unit;
        // The part is stored with a null file name, whereas add_parts_from_files stores the path.
        pk_obj = insert_part(unit, pk(), file, k_next_seq, "(SELECT pk_staff FROM dem.v_staff WHERE db_user = CURRENT_USER)",
                             {{"name", cValue()}});
        unit.commit_or_throw();
    } catch (const cUnreadableFileError& e) {
        _log.error("cannot import binary data from [{}] into document part: {}", file.string(), e.what());
        return std::nullopt;
    }
    // The remembered answer was found without the new part, so it is dropped. This happens after
    // the commit, as a failed import leaves the answer valid.
    m_has_unreviewed_parts.reset();
    return cDocumentPart::load_existing(pk_obj);
}

// All files go in or none: they share one unit, and each error caught leaves before the commit. On
// failure the result carries the message and the file concerned, and its list of parts stays
// empty.
cAddPartsResult cDocument::add_parts_from_files(const std::vector<fs::path>& files, std::optional<std::int64_t> reviewer)
{
    cAddPartsResult out;
    const fs::path* current = nullptr;
    // Fills the shared result and hands back a copy, so that both handlers below can return it
    // directly.
    auto stopped = [&](const std::string& message, const fs::path& file) {
        _log.error("no part stored: [{}]: {}", file.string(), message);
        out.message = message;
        out.failed_file = file.string();
        return out;
    };
    std::vector<std::int64_t> made;
    try {
        check_part_files(files);
        qzUnitOfWork::cUnitOfWork unit;
        for (const auto& file : files) {
            // Remembers the file being inserted, because a database error does not say which file
            // it belongs to.
            current = &file;
            made.push_back(insert_part(unit, pk(), file, k_next_seq, "%(reviewer)s::integer",
                                       {{"name", file.string()}, {"reviewer", reviewer ? cValue(*reviewer) : cValue()}}));
        }
        // From here on an error comes from the commit and no longer from one file. The handler
        // then names the last file of the list, or an empty path when the list is empty.
        current = nullptr;
        unit.commit_or_throw();
    } catch (const cUnreadableFileError& e) {
        return stopped(e.what(), e.file());
    } catch (const qzUnitOfWork::cFailedError& e) {
        return stopped(e.what(), current ? *current : (files.empty() ? fs::path() : files.back()));
    }
    m_has_unreviewed_parts.reset();
    // The parts are loaded by key only after the commit, since these reads run outside the unit
    // and would not see uncommitted rows.
    for (const auto pk_obj : made) out.parts.push_back(cDocumentPart::load_existing(pk_obj));
    out.ok = true;
    return out;
}

// Two queries serve the whole tree: one for the documents and one for the parts, joined here in
// memory instead of asking once per document. Documents keep the order of the first query, and
// parts keep their sequence within each document.
std::vector<cDocumentWithParts> get_documents_with_parts(std::int64_t pk_patient)
{
    const cArgs pat{{"pat", pk_patient}};
    auto docs = cDocument::from_result(qzPG2::run_ro_queries(
        {cQuery(cDocument::statements().select + " WHERE pk_patient = %(pat)s ORDER BY clin_when, pk_doc", pat)},
        {.get_col_idx = true}));
    std::vector<cDocumentWithParts> out;
    if (docs.empty()) return out;
    auto parts = cDocumentPart::from_result(qzPG2::run_ro_queries(
        {cQuery(cDocumentPart::statements().select + " WHERE pk_patient = %(pat)s ORDER BY pk_doc, seq_idx, pk_obj",
                pat)},
        {.get_col_idx = true}));
    std::map<std::int64_t, std::size_t> at;
    out.reserve(docs.size());
    for (auto& d : docs) {
        // The size before the push is the index the document is about to get. The key must be read
        // here too, because the next line moves the document away.
        at[d.pk()] = out.size();
        out.push_back({.document = std::move(d), .parts = {}, .has_unreviewed_parts = false});
    }
    for (auto& p : parts) {
        auto it = at.find(p.pk_doc());
        // A part filed after the documents were read belongs to a later read.
        if (it == at.end()) continue;
        auto& entry = out[it->second];
        // Read before the part is moved into the entry below. One unreviewed part is enough to set
        // the flag.
        if (!p.reviewed()) entry.has_unreviewed_parts = true;
        entry.parts.push_back(std::move(p));
    }
    // Only now has each part been counted, so the flag can be handed to the document. A document
    // without parts gets false.
    for (auto& entry : out) entry.document.set_has_unreviewed_parts(entry.has_unreviewed_parts);
    return out;
}

// Returns the key of the type with that name, whether it existed before or not, so calling it
// twice with "Letter" and " Letter " yields the same key.
std::int64_t create_document_type(qzUnitOfWork::cUnitOfWork& unit, const std::string& document_type)
{
    const std::string name(qzTools::trim(document_type));
    if (name.empty()) throw std::invalid_argument("a document type needs a name");
    // A RETURNING clause would give no row when the name already exists, so the key comes from the
    // separate SELECT. In a read-committed unit that SELECT also sees a name another session has
    // just committed.
    auto result = unit.run_or_throw(
        {cQuery("INSERT INTO blobs.doc_type (name) VALUES (%(name)s) ON CONFLICT (name) DO NOTHING",
                cArgs{{"name", name}}),
         cQuery("SELECT pk FROM blobs.doc_type WHERE name = %(name)s", cArgs{{"name", name}})},
        {.return_data = true});
    return result.rows->front()[0].as_int();
}

// Writes type, episode, document, description, parts and review in that order, as each needs the
// keys made before it. It does not commit; the caller's unit decides whether any of it stays.
cDocument create_document(qzUnitOfWork::cUnitOfWork& unit, const cNewDocument& document)
{
    try {
        // Checked before the first statement, so a bad file costs no database work.
        check_part_files(document.files);
    } catch (const cUnreadableFileError& bad) {
        _log.error("{} Nothing stored.", bad.what());
        throw;
    }
    const std::int64_t type = type_key(unit, document.type);
    const std::int64_t episode =
        std::holds_alternative<std::int64_t>(document.episode)
            ? std::get<std::int64_t>(document.episode)
            : open_episode(unit, std::get<std::string>(document.episode), document.encounter, document.new_episode_open,
                           document.new_episode_issue);
    auto made = unit.run_or_throw(
        {cQuery("INSERT INTO blobs.doc_med (fk_type, fk_encounter, fk_episode, clin_when, comment, ext_ref) "
                "VALUES (%(type)s, %(enc)s, %(epi)s, coalesce(%(when)s::timestamptz, now()), "
                "qz.nullify_empty_string(%(comment)s::text), qz.nullify_empty_string(%(ref)s::text)) RETURNING pk",
                cArgs{{"type", type},
                      {"enc", document.encounter},
                      {"epi", episode},
                      {"when", document.clin_when ? cValue(*document.clin_when) : cValue()},
                      {"comment", cValue(document.comment)},
                      {"ref", cValue(document.ext_ref)}})},
        {.return_data = true});
    const std::int64_t pk_doc = made.rows->front()[0].as_int();
    if (document.description && !qzTools::is_blank(*document.description))
        unit.run_or_throw({cQuery("INSERT INTO blobs.doc_desc (fk_doc, text) VALUES (%(doc)s, %(text)s)",
                                  cArgs{{"doc", pk_doc}, {"text", *document.description}})});
    // The document is new, so its parts are simply numbered 1, 2, 3 in the order of the files.
    std::int64_t seq = 0;
    for (const auto& file : document.files) {
        qzPG2::cNamedArgs args{{"seq", ++seq}, {"name", file.string()}};
        // The argument is bound only when the statement names it; otherwise k_my_staff supplies
        // the reviewer on the server.
        if (document.reviewer) args["reviewer"] = *document.reviewer;
        insert_part(unit, pk_doc, file, "%(seq)s", document.reviewer ? "%(reviewer)s" : k_my_staff, std::move(args));
    }
    // Read through the unit, because other connections cannot see the row before the commit.
    auto stored = cDocument::load_existing(unit, pk_doc);
    if (document.review) stored.set_reviewed(unit, document.review->technically_abnormal, document.review->clinically_relevant);
    return stored;
}

cDocument create_document(const cNewDocument& document)
{
    qzUnitOfWork::cUnitOfWork unit({.read_committed = true});
    auto made = create_document(unit, document);
    unit.commit_or_throw();
    // Read again outside: the unit's read knew no review yet.
    return cDocument::load_existing(made.pk());
}

// Stores the edits of document, part and review in one unit. Failed saves and a failed commit come
// back as a failure with the unit's kind of error, and every such return happens before anything
// is committed. A blank type or episode name raises std::invalid_argument, which is not caught
// here.
qzResult::cResult<cReviewStored> store_review(cReviewEdit edit)
{
    using cOut = qzResult::cResult<cReviewStored>;
    qzUnitOfWork::cUnitOfWork unit({.read_committed = true});
    try {
        const std::int64_t type = type_key(unit, edit.type);
        const std::int64_t episode = std::holds_alternative<std::int64_t>(edit.episode)
                                         ? std::get<std::int64_t>(edit.episode)
                                         : open_episode(unit, std::get<std::string>(edit.episode), edit.encounter);
        // The setters are called only for real changes, so an unchanged key does not mark the
        // document as edited by this function.
        if (edit.document.pk_type() != type) edit.document.set_pk_type(type);
        if (edit.document.pk_episode() != episode) edit.document.set_pk_episode(episode);
        if (auto saved = unit.save(edit.document); !saved)
            return cOut::failure(subst(tr("Cannot link the document to episode\n\n [%s]"), {saved.message()}),
                                 saved.kind());
        // With a part given, the review applies to that part alone; without one it goes to the
        // document as a whole. Responsibility is taken over only together with a review, in both
        // cases.
        if (edit.part) {
            if (edit.review) edit.part->set_reviewed(unit, edit.review->technically_abnormal, edit.review->clinically_relevant);
            if (edit.review && edit.take_responsibility) edit.part->set_pk_intended_reviewer(edit.my_staff);
            if (auto saved = unit.save(*edit.part); !saved)
                return cOut::failure(subst(tr("Error saving part properties: %s"), {saved.message()}), saved.kind());
        } else if (edit.review) {
            edit.document.set_reviewed(unit, edit.review->technically_abnormal, edit.review->clinically_relevant);
            if (edit.take_responsibility) edit.document.set_primary_reviewer(unit, edit.my_staff);
        }
        if (auto committed = unit.commit(); !committed)
            return cOut::failure(subst(tr("The document properties were not stored: %s"), {committed.message()}),
                                 committed.kind());
    } catch (const qzUnitOfWork::cFailedError& e) {
        return cOut::failure(subst(tr("The document properties were not stored: %s"), {e.what()}),
                             e.kind());
    }
    // Both objects are read afresh after the commit, so the caller gets the rows as stored and not
    // the edited copies.
    cReviewStored out{.document = cDocument::load_existing(edit.document.pk()), .part = std::nullopt};
    if (edit.part) out.part = cDocumentPart::load_existing(edit.part->pk());
    return cOut::success(std::move(out));
}

}  // namespace qzDocuments
