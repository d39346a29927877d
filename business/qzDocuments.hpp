#pragma once
// The document archive of the clinical record.
//
// Every patient has one folder of documents. A document (a scanned letter,
// the copy of a printed form, a photograph) has a type, a clinical date,
// the episode and encounter it was filed under and ordered parts; each part
// is one stored file whose bytes live in the database and move to and from
// files in chunks, never with the part's row. Each member of staff reviews
// a part at most once. The patient photograph is the part with the highest
// sequence index in the patient's document of type "patient photograph".
//
// Copies written for viewing, and exports without a target directory, go
// into the process's private temporary directory, each a file created
// anew, and are removed when the process ends; nothing ever overwrites an
// existing file.
//
// Database errors reach the caller. Used from the GUI thread (the objects
// carry no lock).

#include "qzDateTime.hpp"
#include "qzPG2.hpp"
#include "qzRecord.hpp"
#include "qzResult.hpp"
#include "qzUnitOfWork.hpp"
#include "qzValue.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

namespace qzDocuments {

using qzBusinessDBObject::cRowBundle;

// The key of the document type under which the patient picture looks for
// (and files) the photograph.
inline constexpr std::int64_t MUGSHOT = 26;
inline constexpr std::string_view DOCUMENT_TYPE_PATIENT_PHOTOGRAPH = "patient photograph";
inline constexpr std::string_view DOCUMENT_TYPE_VISUAL_PROGRESS_NOTE = "visual progress note";
inline constexpr std::string_view DOCUMENT_TYPE_PRESCRIPTION = "prescription";

// The largest file a part holds: the database keeps a part's bytes in one
// field of at most 1 GiB.
inline constexpr std::uint64_t k_max_part_bytes = 1000ull * 1024 * 1024;

class cDocument;

// One review of a part.
struct cReview {
    std::string reviewer;  // short alias
    qzValue::cValue reviewed_when;
    bool is_technically_abnormal = false;
    bool clinically_relevant = false;
    bool is_review_by_responsible_reviewer = false;
    bool is_your_review = false;
    std::string comment;  // "" for none
};

struct cPartExportOptions {
    std::optional<std::filesystem::path> tmp_dir{};   // not an existing writable directory: the process's
    std::size_t chunk_size = 0;                       // 0: the database layer's choice
    std::optional<std::filesystem::path> filename{};  // the target; none: a new temporary file
};

// One row of blobs.v_obj4doc_no_data: a part without its data. Updatable:
// seq_idx, obj_comment and filename (empty texts stored as NULL),
// pk_intended_reviewer.
class cDocumentPart : public qzRecord::cRecord<cDocumentPart> {
public:
    static constexpr qzRecord::cSource source{
        .class_name = "cDocumentPart", .view = "blobs.v_obj4doc_no_data", .table = "blobs.doc_obj"};
    static constexpr auto fields = std::tuple{
        qzRecord::key<"pk_obj", std::int64_t>({.column = "pk"}),
        qzRecord::read_only<"pk_doc", std::int64_t>(),
        qzRecord::read_only<"pk_patient", std::int64_t>(),
        qzRecord::updatable<"seq_idx", std::int64_t>({.value = "{}::integer"}),
        qzRecord::updatable<"obj_comment", std::optional<std::string>>(
            {.column = "comment", .value = "qz.nullify_empty_string({}::text)"}),
        qzRecord::updatable<"filename", std::optional<std::string>>(
            {.value = "qz.nullify_empty_string({}::text)"}),
        qzRecord::updatable<"pk_intended_reviewer", std::optional<std::int64_t>>(
            {.column = "fk_intended_reviewer", .value = "{}::integer"}),
        qzRecord::read_only<"size", std::int64_t>(),
        qzRecord::read_only<"pk_type", std::int64_t>(),
        qzRecord::read_only<"type", std::string>(),
        qzRecord::read_only<"l10n_type", std::string>(),
        qzRecord::read_only<"date_generated", qzDateTime::cDateTime>(),
        qzRecord::read_only<"doc_comment", std::optional<std::string>>(),
        qzRecord::read_only<"ext_ref", std::optional<std::string>>(),
        qzRecord::read_only<"pk_episode", std::int64_t>(),
        qzRecord::read_only<"pk_encounter", std::int64_t>(),
        qzRecord::read_only<"reviewed", bool>(),
        qzRecord::read_only<"reviewed_by_intended_reviewer", bool>(),
        qzRecord::read_only<"reviewed_by_you", bool>(),
        qzRecord::read_only<"modified_when", qzDateTime::cDateTime>(),
        qzRecord::read_only<"modified_by", std::string>(),
        qzRecord::version<"xmin_doc_obj">()};
    QZ_FIELD(pk_obj)
    QZ_FIELD(pk_doc)
    QZ_FIELD(pk_patient)
    QZ_FIELD(seq_idx)
    QZ_FIELD(obj_comment)
    QZ_FIELD(filename)
    QZ_FIELD(pk_intended_reviewer)
    QZ_FIELD(size)
    QZ_FIELD(pk_type)
    QZ_FIELD(type)
    QZ_FIELD(l10n_type)
    QZ_FIELD(date_generated)
    QZ_FIELD(doc_comment)
    QZ_FIELD(ext_ref)
    QZ_FIELD(pk_episode)
    QZ_FIELD(pk_encounter)
    QZ_FIELD(reviewed)
    QZ_FIELD(reviewed_by_intended_reviewer)
    QZ_FIELD(reviewed_by_you)
    QZ_FIELD(modified_when)
    QZ_FIELD(modified_by)

    explicit cDocumentPart(cRowBundle row) : cRecord(std::move(row)) {}

    std::int64_t pk() const { return pk_obj(); }

    // Writes the data into a file and returns its name; none for a part of
    // size 0 (no file is written). A new temporary file is named
    // "qz-doc_obj-page_<seq_idx>-....<extension of the stored file name>"
    // (".tmp" without one).
    std::optional<std::filesystem::path> export_to_file(const cPartExportOptions& options = {});

    // The current user's review first, then the responsible reviewer's,
    // then newest first.
    std::vector<cReview> get_reviews();
    cDocument get_containing_document();

    // Stores the file's bytes as the part's data (sent in chunks, never
    // held whole) and refetches (so size is current). False, storing
    // nothing, unless it names a readable regular file of at most
    // k_max_part_bytes.
    bool update_data_from_file(const std::filesystem::path& filename);

    // Records the current user's review: a second review by the same user
    // changes the one row. The unit form stores it with the caller's unit.
    bool set_reviewed(bool technically_abnormal, bool clinically_relevant);
    void set_reviewed(qzUnitOfWork::cUnitOfWork& unit, bool technically_abnormal, bool clinically_relevant) const;

    // Makes this the patient's current photograph by giving it the sequence
    // index above the highest of its document; false, changing nothing, for
    // a part of any other document type.
    bool set_as_active_photograph();

    struct cDisplayOptions {
        std::optional<std::filesystem::path> tmp_dir{};
        std::size_t chunk_size = 0;
        bool block = false;
    };
    // Exports the part into a new temporary file and opens it with the
    // desktop's viewer for its type. Failure with an empty message when
    // nothing was exported, with the viewer's message when it failed.
    qzResult::cResult<void> display_via_mime(const cDisplayOptions& options);
    qzResult::cResult<void> display_via_mime() { return display_via_mime(cDisplayOptions{}); }

    std::optional<qzValue::cValue> get_patient() const override;
};

struct cDescription {
    std::int64_t pk = 0;
    std::string text;
};

// (true, "", the new parts in file order) or (false, message, the file at
// which it stopped); after a stop no part is stored.
struct cAddPartsResult {
    bool ok = false;
    std::string message;
    std::vector<cDocumentPart> parts;
    std::string failed_file;
};

// One row of blobs.v_doc_med. Updatable: pk_type, clin_when, comment and
// ext_ref (empty texts stored as NULL), pk_episode, pk_encounter.
class cDocument : public qzRecord::cRecord<cDocument> {
public:
    static constexpr qzRecord::cSource source{
        .class_name = "cDocument", .view = "blobs.v_doc_med", .table = "blobs.doc_med"};
    static constexpr auto fields = std::tuple{
        qzRecord::key<"pk_doc", std::int64_t>({.column = "pk"}),
        qzRecord::read_only<"pk_patient", std::int64_t>(),
        qzRecord::updatable<"pk_type", std::int64_t>({.column = "fk_type", .value = "{}::integer"}),
        qzRecord::read_only<"type", std::string>(),
        qzRecord::read_only<"l10n_type", std::string>(),
        qzRecord::updatable<"clin_when", qzDateTime::cDateTime>({.value = "{}::timestamptz"}),
        qzRecord::updatable<"comment", std::optional<std::string>>({.value = "qz.nullify_empty_string({}::text)"}),
        qzRecord::updatable<"ext_ref", std::optional<std::string>>({.value = "qz.nullify_empty_string({}::text)"}),
        qzRecord::updatable<"pk_episode", std::int64_t>({.column = "fk_episode", .value = "{}::integer"}),
        qzRecord::read_only<"episode", std::string>(),
        qzRecord::read_only<"pk_health_issue", std::optional<std::int64_t>>(),
        qzRecord::updatable<"pk_encounter", std::int64_t>({.column = "fk_encounter", .value = "{}::integer"}),
        qzRecord::read_only<"part_count", std::int64_t>(),
        qzRecord::read_only<"modified_when", qzDateTime::cDateTime>(),
        qzRecord::read_only<"modified_by", std::string>(),
        qzRecord::read_only<"row_version", std::int64_t>(),
        qzRecord::version<"xmin_doc_med">()};
    QZ_FIELD(pk_doc)
    QZ_FIELD(pk_patient)
    QZ_FIELD(pk_type)
    QZ_FIELD(type)
    QZ_FIELD(l10n_type)
    QZ_FIELD(clin_when)
    QZ_FIELD(comment)
    QZ_FIELD(ext_ref)
    QZ_FIELD(pk_episode)
    QZ_FIELD(episode)
    QZ_FIELD(pk_health_issue)
    QZ_FIELD(pk_encounter)
    QZ_FIELD(part_count)
    QZ_FIELD(modified_when)
    QZ_FIELD(modified_by)
    QZ_FIELD(row_version)

    explicit cDocument(cRowBundle row) : cRecord(std::move(row)) {}

    std::int64_t pk() const { return pk_doc(); }

    // Read afresh on every call, in the order of their sequence index.
    std::vector<cDocumentPart> parts();
    // Cached until the next refetch_payload().
    bool has_unreviewed_parts();
    // What a caller that read the parts already knows.
    void set_has_unreviewed_parts(bool unreviewed) { m_has_unreviewed_parts = unreviewed; }

    // Texts cut on the server to max_lng characters; none: whole texts.
    std::vector<cDescription> get_descriptions(std::optional<int> max_lng = 250);
    bool add_description(const std::string& description);
    bool update_description(std::int64_t pk, const std::string& description);
    bool delete_description(std::int64_t pk);

    // A new part at the end of the document holding the file's bytes; none
    // (and no part left behind) when the file cannot be stored.
    std::optional<cDocumentPart> add_part(const std::filesystem::path& file);
    // Each file becomes a part, its name stored as the caller gave it, with
    // the reviewer as the intended one; all of them in one transaction, or
    // none. Every file is checked first (a readable regular file of at most
    // k_max_part_bytes), and the first that is not is named in the failure
    // before anything is stored. A database error other than a conflict is
    // thrown, with nothing stored.
    cAddPartsResult add_parts_from_files(const std::vector<std::filesystem::path>& files,
                                         std::optional<std::int64_t> reviewer = std::nullopt);

    // Writes every part, in part order, into the directory (none: the
    // process's temporary directory) under one safe file-name component
    // made from its stored file name, else from type, reference and
    // sequence index ("Discharge letter-A12-part_2"). A name taken already
    // (by an earlier part or a file there) gets a numbered suffix
    // ("scan-2.pdf"). One entry per part, none for an empty part.
    std::vector<std::optional<std::filesystem::path>> export_parts_to_files(
        const std::optional<std::filesystem::path>& export_dir = std::nullopt, std::size_t chunk_size = 0);

    // The current user's review on every part; false at the first failure.
    // The unit form stores them with the caller's unit.
    bool set_reviewed(bool technically_abnormal, bool clinically_relevant);
    void set_reviewed(qzUnitOfWork::cUnitOfWork& unit, bool technically_abnormal, bool clinically_relevant) const;
    // Saves the staff key as every part's intended reviewer; false at the
    // first failed save. The unit form in the caller's unit.
    bool set_primary_reviewer(std::int64_t reviewer);
    void set_primary_reviewer(qzUnitOfWork::cUnitOfWork& unit, std::int64_t reviewer) const;

    bool refetch_payload(bool ignore_changes = false) override;
    std::optional<qzValue::cValue> get_patient() const override;

private:
    std::optional<bool> m_has_unreviewed_parts;
};

// One row of blobs.v_doc_type. Updatable: type (the untranslated name).
class cDocumentType : public qzRecord::cRecord<cDocumentType> {
public:
    static constexpr qzRecord::cSource source{
        .class_name = "cDocumentType", .view = "blobs.v_doc_type", .table = "blobs.doc_type"};
    static constexpr auto fields = std::tuple{
        qzRecord::key<"pk_doc_type", std::int64_t>({.column = "pk"}),
        qzRecord::updatable<"type", std::string>({.column = "name", .value = "{}::text"}),
        qzRecord::read_only<"l10n_type", std::string>(),
        qzRecord::read_only<"is_user_defined", bool>(),
        qzRecord::read_only<"is_in_use", bool>(),
        qzRecord::version<"xmin_doc_type">()};
    QZ_FIELD(pk_doc_type)
    QZ_FIELD(type)
    QZ_FIELD(l10n_type)
    QZ_FIELD(is_user_defined)
    QZ_FIELD(is_in_use)

    explicit cDocumentType(cRowBundle row) : cRecord(std::move(row)) {}

    std::int64_t pk() const { return pk_doc_type(); }
    // False for a blank text; true without database work when it equals
    // the current translation; else stores it for the user's language.
    bool set_translation(const std::string& translation);
};

// A type key, or a type name (base name, else translated name).
using cDocTypeRef = std::variant<std::int64_t, std::string>;

// ---- what the document views read and store in one go ----------------------------

// A document with its parts as the document tree shows them.
struct cDocumentWithParts {
    cDocument document;
    std::vector<cDocumentPart> parts;  // by sequence index
    bool has_unreviewed_parts = false;
};
// The patient's documents ordered by clinical date (then as filed), each
// with its parts: two statements however many documents there are.
std::vector<cDocumentWithParts> get_documents_with_parts(std::int64_t pk_patient);

// A file that cannot be stored as a part (it cannot be read, it is not a
// regular file, it is larger than a part holds): refused before anything
// is stored. what() names the file and, for one too large, the limit.
class cUnreadableFileError : public std::runtime_error {
public:
    explicit cUnreadableFileError(std::filesystem::path file);
    cUnreadableFileError(std::filesystem::path file, const std::string& message);
    const std::filesystem::path& file() const { return m_file; }

private:
    std::filesystem::path m_file;
};
// Throws cUnreadableFileError for the first of the files that cannot be
// stored as a part.
void check_part_files(const std::vector<std::filesystem::path>& files);

struct cReviewFlags {
    bool technically_abnormal = false;
    bool clinically_relevant = false;
};

// A document to store whole: a new type named here, the document, its
// description, one part per file (its name stored as given) and the
// current user's review of every part.
struct cNewDocument {
    // A key, or an untranslated name: that type, created in the unit when
    // there is none.
    std::variant<std::int64_t, std::string> type;
    std::int64_t encounter = 0;
    // A key, or the name of the patient's episode to file it under: the
    // one of that name in new_episode_issue (none: outside any issue), its
    // open state set to new_episode_open, or one made there. An episode of
    // that name inside another issue is not this one: it is neither closed
    // nor re-opened by filing a document.
    std::variant<std::int64_t, std::string> episode = std::int64_t(0);
    bool new_episode_open = true;
    std::optional<std::int64_t> new_episode_issue{};
    std::optional<qzDateTime::cDateTime> clin_when{};  // none: now
    std::optional<std::string> comment{};
    std::optional<std::string> ext_ref{};
    std::optional<std::string> description{};  // a blank one is not stored
    std::vector<std::filesystem::path> files{};
    std::optional<std::int64_t> reviewer{};  // intended reviewer of every part; none: the current user
    std::optional<cReviewFlags> review{};
};
// Stores it in the caller's unit and reads it back inside it; each file's
// bytes go in chunks, never held whole. cUnreadableFileError, before any
// statement runs, when a file cannot be stored (check_part_files); a file
// that cannot be read later (gone or grown meanwhile) throws as well, and
// the caller's unit then stores nothing.
cDocument create_document(qzUnitOfWork::cUnitOfWork& unit, const cNewDocument& document);
// The same in a unit of its own (read committed: a type another
// workstation has just made is found, not a conflict).
cDocument create_document(const cNewDocument& document);

// The type of that untranslated name in the caller's unit, created when
// there is none; its key.
std::int64_t create_document_type(qzUnitOfWork::cUnitOfWork& unit, const std::string& document_type);

// What the review dialog stores: the edited document (and part), a new
// type or episode where one was typed, the user's review and, when asked,
// the user as responsible reviewer. The objects carry their edits; their
// row versions guard against changes made elsewhere meanwhile.
struct cReviewEdit {
    cDocument document;
    std::optional<cDocumentPart> part{};  // none: the review is of every part
    std::variant<std::int64_t, std::string> type;     // key, or name to find or create
    // A key, or the name of an open episode outside any issue to find (its
    // open state set) or create.
    std::variant<std::int64_t, std::string> episode;
    std::int64_t encounter = 0;                       // where a new episode starts
    std::optional<cReviewFlags> review{};
    bool take_responsibility = false;
    std::int64_t my_staff = 0;
};
// The stored document (and part) as read back after the commit; a
// failure (a row changed elsewhere, an episode that cannot be made) stores
// nothing and says why.
struct cReviewStored {
    cDocument document;
    std::optional<cDocumentPart> part;
};
qzResult::cResult<cReviewStored> store_review(cReviewEdit edit);

struct cGetDocumentsOptions {
    // A text that reads as a whole number is a key, any other a base name.
    std::optional<std::string> doc_type{};
    std::vector<std::int64_t> episodes{};  // empty: no restriction
    std::optional<std::int64_t> encounter{};
};

// The documents of one patient.
class cDocumentFolder {
public:
    // qzExceptions::ConstructorError "No patient with PK [%s] in database."
    explicit cDocumentFolder(std::int64_t pk_patient);

    std::int64_t pk_patient() const { return m_pk_patient; }
    void cleanup() {}

    // Ordered by clinical date.
    std::vector<cDocument> get_documents(const cGetDocumentsOptions& options = {}) const;
    std::vector<cDocument> get_visual_progress_notes(const std::vector<std::int64_t>& episodes = {},
                                                     std::optional<std::int64_t> encounter = std::nullopt) const;
    std::optional<cDocument> get_latest_freediams_prescription() const;
    std::optional<cDocumentPart> get_latest_mugshot() const;
    cDocument add_document(const cDocTypeRef& document_type, std::int64_t encounter, std::int64_t episode) const;

private:
    std::int64_t m_pk_patient;
};

// A new document of the type, filed under the encounter and episode. A
// type name that matches no type is refused by the database.
cDocument create_document(const cDocTypeRef& document_type, std::int64_t encounter, std::int64_t episode);
// std::invalid_argument without patient.
std::vector<cDocument> search_for_document(std::optional<std::int64_t> patient_id,
                                           std::optional<std::int64_t> type_id = std::nullopt);
// The server deletes the document with its parts and notes the deletion in
// the given encounter.
void delete_document(std::int64_t document_id, std::int64_t encounter_id);
bool reclassify_documents_by_type(const cDocumentType& original_type, const cDocumentType& target_type);
std::vector<cDocumentType> get_document_types();
// The type of that name, created when missing.
cDocumentType create_document_type(const std::string& document_type);
// False (nothing deleted) while documents use it.
bool delete_document_type(const cDocumentType& document_type);
// A new external reference for a scanned document: a random part, ".",
// the local date and time as "%Y%m%d-%H%M%S".
std::string get_ext_ref();

// The files written as temporary exports (no target given) so far; they are
// removed when the process ends, or by remove_temporary_exports().
std::vector<std::filesystem::path> temporary_exports();
void remove_temporary_exports();

// One file-name component from a text out of the database: the part after
// the last "/" or "\", without control characters and leading dots; empty
// when nothing is left.
std::string safe_file_name(std::string_view name);

}  // namespace qzDocuments
