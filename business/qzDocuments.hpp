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

#include "qzBusinessDBObject.hpp"
#include "qzPG2.hpp"
#include "qzResult.hpp"
#include "qzValue.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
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

// One row of blobs.v_obj4doc_no_data: a part without its data.
class cDocumentPart : public qzBusinessDBObject::cBusinessDBObject {
public:
    explicit cDocumentPart(std::int64_t pk_obj);
    explicit cDocumentPart(cRowBundle row);

    std::int64_t pk() const;
    std::int64_t seq_idx() const;
    std::int64_t size() const;

    // Writes the data into a file and returns its name; none for a part of
    // size 0 (no file is written). A new temporary file is named
    // "qz-doc_obj-page_<seq_idx>-....<extension of the stored file name>"
    // (".tmp" without one).
    std::optional<std::filesystem::path> export_to_file(const cPartExportOptions& options = {});

    // The current user's review first, then the responsible reviewer's,
    // then newest first.
    std::vector<cReview> get_reviews();
    cDocument get_containing_document();

    // Stores the file's bytes as the part's data and refetches (so size is
    // current). False, storing nothing, unless it names a readable regular
    // file.
    bool update_data_from_file(const std::filesystem::path& filename);

    // Records the current user's review: a second review by the same user
    // changes the one row.
    bool set_reviewed(bool technically_abnormal, bool clinically_relevant);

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
    static const qzBusinessDBObject::cClassInfo& info();
};

struct cDescription {
    std::int64_t pk = 0;
    std::string text;
};

// (true, "", the new parts in file order) or (false, message, the file at
// which it stopped); parts stored before a stop stay stored.
struct cAddPartsResult {
    bool ok = false;
    std::string message;
    std::vector<cDocumentPart> parts;
    std::string failed_file;
};

// One row of blobs.v_doc_med.
class cDocument : public qzBusinessDBObject::cBusinessDBObject {
public:
    explicit cDocument(std::int64_t pk_doc);
    explicit cDocument(cRowBundle row);

    std::int64_t pk() const;

    // Read afresh on every call, in the order of their sequence index.
    std::vector<cDocumentPart> parts();
    // Cached until the next refetch_payload().
    bool has_unreviewed_parts();

    // Texts cut on the server to max_lng characters; none: whole texts.
    std::vector<cDescription> get_descriptions(std::optional<int> max_lng = 250);
    bool add_description(const std::string& description);
    bool update_description(std::int64_t pk, const std::string& description);
    bool delete_description(std::int64_t pk);

    // A new part at the end of the document holding the file's bytes; none
    // (and no part left behind) when the file cannot be stored.
    std::optional<cDocumentPart> add_part(const std::filesystem::path& file);
    // Each file becomes a part, its name stored as the caller gave it, with
    // the reviewer as the intended one.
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
    bool set_reviewed(bool technically_abnormal, bool clinically_relevant);
    // Saves the staff key as every part's intended reviewer; false at the
    // first failed save.
    bool set_primary_reviewer(std::int64_t reviewer);

    bool refetch_payload(bool ignore_changes = false) override;
    std::optional<qzValue::cValue> get_patient() const override;
    static const qzBusinessDBObject::cClassInfo& info();

private:
    std::optional<bool> m_has_unreviewed_parts;
};

// One row of blobs.v_doc_type.
class cDocumentType : public qzBusinessDBObject::cBusinessDBObject {
public:
    explicit cDocumentType(std::int64_t pk_doc_type);
    explicit cDocumentType(cRowBundle row);

    std::int64_t pk() const;
    // False for a blank text; true without database work when it equals
    // the current translation; else stores it for the user's language.
    bool set_translation(const std::string& translation);

    static const qzBusinessDBObject::cClassInfo& info();
};

// A type key, or a type name (base name, else translated name).
using cDocTypeRef = std::variant<std::int64_t, std::string>;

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
