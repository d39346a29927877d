/*
 * Finds, creates, exports, reviews and deletes patients' stored documents, their parts and their
 * types. A cDocumentFolder checks that its patient exists and hands out documents; a document
 * loads its parts from the database at each parts() call, and a part moves its bytes between the
 * database and a file. Exports to the process's own directory are recorded in one shared list,
 * which is emptied on request or at exit. Methods taking a cUnitOfWork run inside it and leave the
 * commit to the caller, while their counterparts without one write at once. A document caches
 * whether parts await review, and the cache must be reset when reviews change.
 */
#include "qzDocuments.hpp"

#include "qzDateTime.hpp"
#include "qzExceptions.hpp"
#include "qzFileAccess.hpp"
#include "qzI18N.hpp"
#include "qzLog2.hpp"
#include "qzMimeLib.hpp"
#include "qzPG2Runners.hpp"
#include "qzTools.hpp"
#include "qzUnitOfWork.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <mutex>
#include <set>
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

// The copies written into the process's temporary directory; they hold
// patient data, so they go when the process ends.
class cTempExports {
public:
    // Runs for the static object of temp_exports() at a normal exit; a process that is killed
    // skips it and leaves its files behind.
    ~cTempExports() { remove_all(); }
    void add(const fs::path& p)
    {
        std::lock_guard lock(m_mutex);
        m_paths.push_back(p);
    }
    // Returns a copy made under the lock, so the caller can walk it while other threads add paths.
    std::vector<fs::path> list()
    {
        std::lock_guard lock(m_mutex);
        return m_paths;
    }
    void remove_all()
    {
        std::lock_guard lock(m_mutex);
        for (const auto& p : m_paths) {
            // The error_code form does not throw, which matters because the destructor comes
            // through here too. A file already gone, or one that cannot be removed, does not stop
            // the rest.
            std::error_code ec;
            fs::remove(p, ec);
        }
        // Forgets the paths whose removal failed as well, so a later call does not try them again.
        m_paths.clear();
    }

private:
    // Guards m_paths; remove_all holds it while deleting, so an add from another thread waits
    // until the list is cleared.
    std::mutex m_mutex;
    std::vector<fs::path> m_paths;
};

cTempExports& temp_exports()
{
    // Built at the first call, which C++ makes safe between threads, and destroyed at exit.
    static cTempExports t;
    return t;
}

// Resolved by the server for the connected database user, so a caller cannot pass another
// reviewer. The parentheses make it usable as a single value in both VALUES and a select list.
const char* const k_my_staff = "(SELECT pk FROM dem.staff WHERE db_user = CURRENT_USER)";

// Expects a result queried with get_col_idx, as its callers here do.
std::vector<cDocument> documents_of(const qzPG2::cQueryResult& result)
{
    return cDocument::from_result(result);
}

// One statement: two clicks racing each other still leave one row.
cQuery review_query(std::int64_t part, bool technically_abnormal, bool clinically_relevant)
{
    // EXCLUDED is the row that was about to be inserted, so a second review of the same part by
    // the same person overwrites the two flags, while reviews by others stay. The clause relies on
    // a unique constraint over exactly these two columns.
    return cQuery(std::string("INSERT INTO blobs.reviewed_doc_objs "
                              "(fk_reviewed_row, fk_reviewer, is_technically_abnormal, clinically_relevant) "
                              "VALUES (%(pk)s, ") +
                      k_my_staff +
                      ", %(abnormal)s, %(relevant)s) "
                      "ON CONFLICT (fk_reviewed_row, fk_reviewer) DO UPDATE SET "
                      "is_technically_abnormal = EXCLUDED.is_technically_abnormal, "
                      "clinically_relevant = EXCLUDED.clinically_relevant",
                  cArgs{{"pk", part}, {"abnormal", technically_abnormal}, {"relevant", clinically_relevant}});
}

// Tells a key from a name: " 12 " gives 12 and "-3" gives -3, while "12a", "+" and the empty text
// give none.
std::optional<std::int64_t> whole_number(std::string_view text)
{
    auto t = qzTools::trim(text);
    if (t.empty()) return std::nullopt;
    std::size_t i = (t[0] == '-' || t[0] == '+') ? 1 : 0;
    if (i == t.size()) return std::nullopt;
    // std::stoll would stop at the first strange character and read "12a" as 12, so the digits are
    // checked beforehand.
    for (std::size_t j = i; j < t.size(); ++j)
        if (t[j] < '0' || t[j] > '9') return std::nullopt;
    try {
        return std::stoll(std::string(t));
    } catch (const std::out_of_range&) {
        // Digits too many for 64 bits count as no number, so callers go on to treat the text as a
        // name.
        return std::nullopt;
    }
}

// The extension of a stored file name, blanks stripped; "" for none or a
// bare dot.
std::string extension_of(const std::optional<std::string>& stored)
{
    if (!stored) return {};
    // Cleaning comes first, so a dot in a directory name cannot pass for an extension. It also
    // strips leading dots: ".pdf" becomes "pdf" and has no extension.
    std::string name = safe_file_name(qzTools::trim(*stored));
    auto ext = fs::path(name).extension().string();
    if (ext == ".") return {};
    return ext;
}

bool is_writable_dir(const std::optional<fs::path>& dir)
{
    if (!dir) return false;
    std::error_code ec;
    // Creating a file in a directory takes both write and search permission, hence W_OK with X_OK.
    // A missing path gives false and does not throw.
    return fs::is_directory(*dir, ec) && ::access(dir->c_str(), W_OK | X_OK) == 0;
}

// Creates `dir/name`, or "stem-2.ext", "stem-3.ext", ... when taken (by
// a file there or by a name handed out before in `taken`), exclusively:
// an existing file is never opened.
fs::path create_exclusive(const fs::path& dir, const std::string& name, std::set<std::string>& taken)
{
    const fs::path p(name);
    const std::string stem = p.stem().string(), ext = p.extension().string();
    for (int n = 1; n < 10000; ++n) {
        std::string candidate = n == 1 ? name : stem + "-" + std::to_string(n) + ext;
        // Refuses names handed out earlier in this run even if the file has been moved away since,
        // so two parts do not get the same path.
        if (taken.contains(candidate)) continue;
        fs::path target = dir / candidate;
        // O_EXCL with O_CREAT makes checking and creating one step, so another process cannot slip
        // in between, and a symbolic link under that name counts as taken. Mode 0600 keeps the
        // file to its owner.
        int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0) {
            ::close(fd);
            taken.insert(candidate);
            // The file stays behind empty and closed, holding the name until the export writes to
            // it by path.
            return target;
        }
        // A taken name leads on to the next number; other errors, such as a missing permission,
        // would fail for each number alike and are thrown at once.
        if (errno != EEXIST) throw fs::filesystem_error("cannot create export file", target,
                                                        std::error_code(errno, std::generic_category()));
    }
    throw fs::filesystem_error("no free file name for export", dir / name,
                               std::make_error_code(std::errc::file_exists));
}

// A review of a part as the review view shows it.
class cReviewRow : public qzRecord::cRowRecord<cReviewRow> {
public:
    static constexpr qzRecord::cSource source{.class_name = "cReviewRow", .view = "blobs.v_reviewed_doc_objects"};
    // These entries name the columns to read. reviewer and comment may be null and are optional,
    // while reviewed_when is passed on as a raw value.
    static constexpr auto fields = std::tuple{
        qzRecord::read_only<"reviewer", std::optional<std::string>>(),
        qzRecord::read_only<"reviewed_when", qzValue::cValue>(),
        qzRecord::read_only<"is_technically_abnormal", bool>(),
        qzRecord::read_only<"clinically_relevant", bool>(),
        qzRecord::read_only<"is_review_by_responsible_reviewer", bool>(),
        qzRecord::read_only<"is_your_review", bool>(),
        qzRecord::read_only<"comment", std::optional<std::string>>()};
    QZ_FIELD_READ(reviewer)
    QZ_FIELD_READ(reviewed_when)
    QZ_FIELD_READ(is_technically_abnormal)
    QZ_FIELD_READ(clinically_relevant)
    QZ_FIELD_READ(is_review_by_responsible_reviewer)
    QZ_FIELD_READ(is_your_review)
    QZ_FIELD_READ(comment)

    explicit cReviewRow(qzPG2::cRow row) : cRowRecord(std::move(row)) {}
};

}  // namespace

// A snapshot: paths added later are missing from it, and listed files can be removed meanwhile.
std::vector<fs::path> temporary_exports()
{
    return temp_exports().list();
}

// Paths handed out earlier point to nothing afterwards, so call it when no viewer needs them.
void remove_temporary_exports()
{
    temp_exports().remove_all();
}

// Reduces a stored name to one harmless component, and returns the empty text if nothing usable is
// left; callers then have to supply a name of their own.
std::string safe_file_name(std::string_view name)
{
    // Both separators are honoured on each platform, so "C:\scans\a.pdf" gives "a.pdf" on Linux
    // too.
    auto cut = name.find_last_of("/\\");
    if (cut != std::string_view::npos) name.remove_prefix(cut + 1);
    std::string out;
    out.reserve(name.size());
    // Read as unsigned so that the bytes of UTF-8 letters, 0x80 and above, pass the test; as
    // signed values they would be negative and be dropped with the control characters.
    for (unsigned char c : name)
        if (c >= 0x20 && c != 0x7f) out.push_back(static_cast<char>(c));
    // Strips leading dots and blanks: ".." leaves nothing, and ".profile" becomes "profile" and is
    // not a hidden file.
    auto first = out.find_first_not_of(". ");
    if (first == std::string::npos) return {};
    out.erase(0, first);
    while (!out.empty() && (out.back() == ' ' || out.back() == '.')) out.pop_back();
    // File systems take 255 bytes per name; keep the extension, which
    // decides the viewer, and cut on a character boundary.
    if (out.size() > 200) {
        std::string ext = fs::path(out).extension().string();
        // So long an ending is taken as part of the name, not as an extension worth keeping.
        if (ext.size() > 20) ext.clear();
        // A 250-byte name ending in ".pdf" keeps its first 196 bytes plus the 4 of the extension.
        // The loop below steps back while the first byte to be cut is a UTF-8 continuation byte,
        // so no character is split.
        std::size_t keep = 200 - ext.size();
        while (keep > 0 && (static_cast<unsigned char>(out[keep]) & 0xC0) == 0x80) --keep;
        out = out.substr(0, keep) + ext;
    }
    return out;
}

// ---- parts ------------------------------------------------------------------------

std::optional<cValue> cDocumentPart::get_patient() const
{
    return cValue(pk_patient());
}

std::optional<fs::path> cDocumentPart::export_to_file(const cPartExportOptions& options)
{
    // A part without data creates no file; the callers have to handle the empty result.
    if (size() == 0) return std::nullopt;
    fs::path target;
    // A path given by the caller is used as it stands and not recorded for removal; a generated
    // one is.
    if (options.filename) {
        target = *options.filename;
    } else {
        // Keeps the stored extension, since a viewer is chosen by it, and falls back to ".tmp".
        std::string suffix = extension_of(filename());
        target = qzTools::get_unique_filename(
            {.prefix = subst("qz-doc_obj-page_%s-", {std::to_string(seq_idx())}),
             .suffix = suffix.empty() ? ".tmp" : suffix,
             .tmp_dir = is_writable_dir(options.tmp_dir) ? options.tmp_dir : std::nullopt});
        // Recorded before the data are written, so a file left incomplete by a failing export is
        // removed with the others.
        temp_exports().add(target);
    }
    // start and size are not among the arguments given here; they are left for bytea2file to fill
    // chunk by chunk. The total length comes from the loaded row, so that row has to match the
    // stored data.
    qzPG2::bytea2file(cQuery("SELECT substring(data from %(start)s for %(size)s) FROM blobs.doc_obj WHERE pk = %(pk)s",
                             cArgs{{"pk", pk()}}),
                      target, {.chunk_size = options.chunk_size, .data_size = static_cast<std::size_t>(size())});
    return target;
}

std::vector<cReview> cDocumentPart::get_reviews()
{
    // Descending order puts true before false: the user's own review comes first, then the
    // responsible reviewer's, then the others, newest first within each group.
    const auto rows = cReviewRow::from_result(qzPG2::run_ro_queries(
        {cQuery(cReviewRow::statements().select +
                    " WHERE pk_doc_obj = %(pk)s "
                    "ORDER BY is_your_review DESC, is_review_by_responsible_reviewer DESC, reviewed_when DESC",
                cArgs{{"pk", pk()}})},
        {.get_col_idx = true}));
    std::vector<cReview> out;
    for (const auto& r : rows)
        out.push_back({.reviewer = r.reviewer().value_or(""),
                       .reviewed_when = r.reviewed_when(),
                       .is_technically_abnormal = r.is_technically_abnormal(),
                       .clinically_relevant = r.clinically_relevant(),
                       .is_review_by_responsible_reviewer = r.is_review_by_responsible_reviewer(),
                       .is_your_review = r.is_your_review(),
                       .comment = r.comment().value_or("")});
    return out;
}

// Loads a separate object at each call, so unsaved changes in a cDocument held elsewhere do not
// show in it.
cDocument cDocumentPart::get_containing_document()
{
    return cDocument::load_existing(pk_doc());
}

bool cDocumentPart::update_data_from_file(const fs::path& filename)
{
    try {
        // Only the key is passed here; the data parameter is left for file2bytea to fill from the
        // file. k_max_part_bytes sets the upper limit for its size.
        qzPG2::file2bytea(cQuery("UPDATE blobs.doc_obj SET data = %(data)s::bytea WHERE pk = %(pk)s"), filename,
                          {.args = qzPG2::cNamedArgs{{"pk", pk()}}, .max_bytes = k_max_part_bytes});
    } catch (const qzFileAccess::cRefusedFileError& e) {
        _log.error("[{}] is not a readable file: {}", filename.string(), e.what());
        // Trouble with the file is logged and reported as false, whereas exceptions of other kinds
        // go on to the caller.
        return false;
    } catch (const std::system_error& e) {
        _log.error("[{}] is not a readable file: {}", filename.string(), e.what());
        return false;
    }
    // size() comes from the loaded row, and export_to_file relies on it; without this the next
    // export would work with the old length.
    refetch_payload();
    return true;
}

bool cDocumentPart::set_reviewed(bool technically_abnormal, bool clinically_relevant)
{
    qzPG2::run_rw_queries({review_query(pk(), technically_abnormal, clinically_relevant)});
    return true;
}

// Takes effect when the caller commits the unit. This object stays as loaded, so its review fields
// need a refetch afterwards.
void cDocumentPart::set_reviewed(qzUnitOfWork::cUnitOfWork& unit, bool technically_abnormal,
                                 bool clinically_relevant) const
{
    unit.run_or_throw({review_query(pk(), technically_abnormal, clinically_relevant)});
}

bool cDocumentPart::set_as_active_photograph()
{
    if (type() != DOCUMENT_TYPE_PATIENT_PHOTOGRAPH) return false;
    // Asks for the position after the last page, or 1 if the document has none. With pages 1, 2
    // and 3 the answer is 4, and 4 - 1 = 3 shows that page 3 is already on top.
    auto result = qzPG2::run_ro_queries({cQuery("SELECT coalesce(max(seq_idx) + 1, 1) FROM blobs.doc_obj WHERE fk_doc = %(doc)s",
                                                cArgs{{"doc", pk_doc()}})});
    std::int64_t next = result.rows->front()[0].as_int();
    // Already on top: nothing to move (and no gap to open).
    if (next - 1 == seq_idx()) return true;
    // Page 2 of 3 would become page 4. The other pages keep their numbers, so position 2 stays
    // free.
    set_seq_idx(next);
    return save().ok();
}

qzResult::cResult<void> cDocumentPart::display_via_mime(const cDisplayOptions& options)
{
    auto fname = export_to_file({.tmp_dir = options.tmp_dir, .chunk_size = options.chunk_size});
    // The part has no data; the empty message tells the caller there is no error text to show.
    if (!fname) return qzResult::cResult<void>::failure("");
    // The exported file is not removed here, because a viewer that was not waited for may still be
    // reading it; it goes with the other temporary exports.
    auto shown = qzMimeLib::call_viewer_on_file(*fname, options.block);
    if (!shown) return qzResult::cResult<void>::failure(shown.message(), shown.kind());
    return qzResult::cResult<void>::success();
}

// ---- documents --------------------------------------------------------------------

std::optional<cValue> cDocument::get_patient() const
{
    return cValue(pk_patient());
}

// Returns fresh objects at each call, so a change made to a part is lost unless that same object
// is saved.
std::vector<cDocumentPart> cDocument::parts()
{
    // Ordered, so that exports and the viewer show the pages as filed.
    return cDocumentPart::from_result(qzPG2::run_ro_queries(
        {cQuery(cDocumentPart::statements().select + " WHERE pk_doc = %(pk)s ORDER BY seq_idx, pk_obj",
                cArgs{{"pk", pk()}})},
        {.get_col_idx = true}));
}

bool cDocument::has_unreviewed_parts()
{
    // Asked once and then remembered. A review made through a part or a unit of work does not
    // clear the answer; refetch_payload does.
    if (!m_has_unreviewed_parts) {
        auto result = qzPG2::run_ro_queries({cQuery(
            "SELECT EXISTS (SELECT 1 FROM blobs.v_obj4doc_no_data WHERE pk_doc = %(pk)s AND NOT reviewed)",
            cArgs{{"pk", pk()}})});
        m_has_unreviewed_parts = result.rows->front()[0].as_bool();
    }
    return *m_has_unreviewed_parts;
}

bool cDocument::refetch_payload(bool ignore_changes)
{
    // Dropped before the row is fetched, so the cached answer goes even if the refetch fails.
    m_has_unreviewed_parts.reset();
    return cBusinessDBObject::refetch_payload(ignore_changes);
}

std::vector<cDescription> cDocument::get_descriptions(std::optional<int> max_lng)
{
    qzPG2::cQueryResult result;
    // The server cuts the text to the first max_lng characters, so long descriptions are not
    // transferred just for a list. Without a limit the full text is read.
    if (max_lng)
        result = qzPG2::run_ro_queries({cQuery("SELECT pk, substring(text from 1 for %(max)s) FROM blobs.doc_desc "
                                               "WHERE fk_doc = %(pk)s ORDER BY pk",
                                               cArgs{{"pk", pk()}, {"max", static_cast<std::int64_t>(*max_lng)}})});
    else
        result = qzPG2::run_ro_queries(
            {cQuery("SELECT pk, text FROM blobs.doc_desc WHERE fk_doc = %(pk)s ORDER BY pk", cArgs{{"pk", pk()}})});
    std::vector<cDescription> out;
    for (const auto& r : *result.rows) out.push_back({r[0].as_int(), r[1].text_or_empty()});
    return out;
}

bool cDocument::add_description(const std::string& description)
{
    qzPG2::run_rw_queries({cQuery("INSERT INTO blobs.doc_desc (fk_doc, text) VALUES (%(pk)s, %(text)s)",
                                  cArgs{{"pk", pk()}, {"text", description}})});
    return true;
}

// The document's key is part of the condition: a description of another document is left alone,
// and the result is true even so.
bool cDocument::update_description(std::int64_t pk_desc, const std::string& description)
{
    qzPG2::run_rw_queries({cQuery("UPDATE blobs.doc_desc SET text = %(text)s WHERE pk = %(desc)s AND fk_doc = %(pk)s",
                                  cArgs{{"pk", pk()}, {"desc", pk_desc}, {"text", description}})});
    return true;
}

// Limited to this document in the same way; a key that matches nothing is not reported.
bool cDocument::delete_description(std::int64_t pk_desc)
{
    qzPG2::run_rw_queries({cQuery("DELETE FROM blobs.doc_desc WHERE pk = %(desc)s AND fk_doc = %(pk)s",
                                  cArgs{{"pk", pk()}, {"desc", pk_desc}})});
    return true;
}

// Returns one entry per part in page order, with an empty one for a part without data, so
// positions in the result match those in parts().
std::vector<std::optional<fs::path>> cDocument::export_parts_to_files(const std::optional<fs::path>& export_dir,
                                                                      std::size_t chunk_size)
{
    // Files in a directory named by the caller belong to the caller; those in the process's own
    // directory are recorded for removal below.
    const fs::path dir = export_dir ? *export_dir : qzTools::process_tmp_dir();
    std::set<std::string> taken;
    std::vector<std::optional<fs::path>> out;
    for (auto& part : parts()) {
        if (part.size() == 0) {
            out.emplace_back(std::nullopt);
            continue;
        }
        const std::string stored = part.filename().value_or("");
        std::string name = safe_file_name(qzTools::trim(stored));
        if (name.empty()) {
            const std::string ref = ext_ref().value_or("");
            std::string middle = ref.empty() ? std::string("-") : subst("-%s-", {ref});
            // With type "Letter", reference "A1" and page 2 this gives "Letter-A1-part_2", and
            // "Letter-part_2" without a reference. It is cleaned as well, since type and reference
            // are free text: a reference "a/b" leaves "b-part_2".
            name = safe_file_name(l10n_type() + middle + tr("part") + "_" + std::to_string(part.seq_idx()));
            if (name.empty()) name = "part_" + std::to_string(part.seq_idx());
        }
        // Reserves the name by creating an empty file, which the export below then fills.
        fs::path target = create_exclusive(dir, name, taken);
        if (!export_dir) temp_exports().add(target);
        try {
            part.export_to_file({.chunk_size = chunk_size, .filename = target});
        } catch (...) {
            // Removes the reserved file, which may be empty or incomplete, and passes the error
            // on. Files of earlier parts stay where they are.
            std::error_code ec;
            fs::remove(target, ec);
            throw;
        }
        out.emplace_back(target);
    }
    return out;
}

// Reviews the parts one after another, each with its own query, so a failure midway leaves the
// earlier ones reviewed. The cached answer is cleared only after the last part.
bool cDocument::set_reviewed(bool technically_abnormal, bool clinically_relevant)
{
    for (auto& part : parts())
        if (!part.set_reviewed(technically_abnormal, clinically_relevant)) return false;
    m_has_unreviewed_parts.reset();
    return true;
}

// One INSERT ... SELECT covers the whole document, so the parts need not be loaded. The cached
// answer about unreviewed parts is left as it is; refetch the document after the commit.
void cDocument::set_reviewed(qzUnitOfWork::cUnitOfWork& unit, bool technically_abnormal, bool clinically_relevant) const
{
    // Every part the unit's transaction sees, those it added too.
    unit.run_or_throw({cQuery(std::string("INSERT INTO blobs.reviewed_doc_objs "
                                          "(fk_reviewed_row, fk_reviewer, is_technically_abnormal, clinically_relevant) "
                                          "SELECT o.pk, ") +
                                  k_my_staff +
                                  ", %(abnormal)s, %(relevant)s FROM blobs.doc_obj o WHERE o.fk_doc = %(doc)s "
                                  "ON CONFLICT (fk_reviewed_row, fk_reviewer) DO UPDATE SET "
                                  "is_technically_abnormal = EXCLUDED.is_technically_abnormal, "
                                  "clinically_relevant = EXCLUDED.clinically_relevant",
                              cArgs{{"doc", pk()}, {"abnormal", technically_abnormal}, {"relevant", clinically_relevant}})});
}

// Sets the reviewer on the document's parts in one statement; part objects loaded before keep the
// old value.
void cDocument::set_primary_reviewer(qzUnitOfWork::cUnitOfWork& unit, std::int64_t reviewer) const
{
    unit.run_or_throw({cQuery("UPDATE blobs.doc_obj SET fk_intended_reviewer = %(staff)s WHERE fk_doc = %(doc)s",
                              cArgs{{"doc", pk()}, {"staff", reviewer}})});
}

bool cDocument::set_primary_reviewer(std::int64_t reviewer)
{
    // Saves part by part and stops at the first failure, so parts handled before it keep the new
    // reviewer.
    for (auto& part : parts()) {
        part.set_pk_intended_reviewer(reviewer);
        auto saved = part.save();
        if (!saved) {
            _log.error("cannot set reviewer to [{}]: {}", reviewer, saved.message());
            return false;
        }
    }
    return true;
}

// ---- types ------------------------------------------------------------------------

bool cDocumentType::set_translation(const std::string& translation)
{
    if (qzTools::is_blank(translation)) return false;
    const std::string tx(qzTools::trim(translation));
    // The translation is already in place, so nothing is written.
    if (tx == l10n_type()) return true;
    const std::string orig = type();
    // Both statements run in one committed unit. The rows read below are those of the last one,
    // upd_tx, which answers whether the translation was set.
    auto result = qzUnitOfWork::run_committed(
        {cQuery("SELECT i18n.i18n(%s)", cArgs{cValue(orig)}),
         cQuery("SELECT i18n.upd_tx((SELECT i18n.get_curr_lang()), %(orig)s, %(tx)s)",
                cArgs{{"orig", orig}, {"tx", tx}})},
        {}, {.return_data = true});
    const auto& r = result.rows;
    if (!r || r->empty() || r->front()[0].is_null() || !r->front()[0].as_bool()) {
        _log.error("cannot set translation to [{}]", tx);
        return false;
    }
    // Reloads the row so that l10n_type() shows the new translation.
    return refetch_payload();
}

// ---- folder -----------------------------------------------------------------------

cDocumentFolder::cDocumentFolder(std::int64_t pk_patient) : m_pk_patient(pk_patient)
{
    auto result = qzPG2::run_ro_queries(
        {cQuery("SELECT EXISTS (SELECT pk FROM dem.identity WHERE pk = %s)", cArgs{cValue(pk_patient)})});
    // Throwing from the constructor means that no folder object exists for an unknown patient, so
    // the other methods need not check again.
    if (!result.rows->front()[0].as_bool()) {
        _log.error("patient [{}] not in demographic database", pk_patient);
        throw qzExceptions::ConstructorError(subst("No patient with PK [%s] in database.", {std::to_string(pk_patient)}));
    }
}

std::vector<cDocument> cDocumentFolder::get_documents(const cGetDocumentsOptions& options) const
{
    // Only fixed pieces of text are appended to the command; the values travel in args, and each
    // piece adds its own argument.
    std::string cmd = cDocument::statements().select + " WHERE pk_patient = %(pat)s";
    qzPG2::cNamedArgs args{{"pat", m_pk_patient}};
    if (options.doc_type) {
        // Text made of digits is taken as a type key: "12" filters by key 12, other text by name.
        // A type whose name is just a number can therefore not be found by that name.
        if (auto key = whole_number(*options.doc_type)) {
            cmd += " AND pk_type = %(type)s";
            args["type"] = *key;
        } else {
            // Compares the own name only, not the translation. An unknown name makes the
            // sub-select null, which matches no document.
            cmd += " AND pk_type = (SELECT pk FROM blobs.doc_type WHERE name = %(type)s)";
            args["type"] = *options.doc_type;
        }
    }
    // An empty list means no filter on episodes, not an empty result.
    if (!options.episodes.empty()) {
        cmd += " AND pk_episode = ANY(%(episodes)s)";
        qzValue::cArray eps;
        for (auto e : options.episodes) eps.items.push_back(cValue(e));
        args["episodes"] = cValue(std::move(eps));
    }
    if (options.encounter) {
        cmd += " AND pk_encounter = %(enc)s";
        args["enc"] = *options.encounter;
    }
    cmd += " ORDER BY clin_when, pk_doc";
    return documents_of(qzPG2::run_ro_queries({cQuery(cmd, cArgs(args))}, {.get_col_idx = true}));
}

// Inherits the rules of get_documents: oldest first, and an empty episode list does not narrow.
std::vector<cDocument> cDocumentFolder::get_visual_progress_notes(const std::vector<std::int64_t>& episodes,
                                                                  std::optional<std::int64_t> encounter) const
{
    return get_documents({.doc_type = std::string(DOCUMENT_TYPE_VISUAL_PROGRESS_NOTE),
                          .episodes = episodes,
                          .encounter = encounter});
}

std::optional<cDocument> cDocumentFolder::get_latest_freediams_prescription() const
{
    // Sorting newest first with LIMIT 1 lets the server pick the one row needed.
    auto result = qzPG2::run_ro_queries(
        {cQuery(cDocument::statements().select + " WHERE pk_patient = %(pat)s AND type = %(type)s "
                "AND ext_ref = 'FreeDiams' ORDER BY clin_when DESC LIMIT 1",
                cArgs{{"pat", m_pk_patient}, {"type", std::string(DOCUMENT_TYPE_PRESCRIPTION)}})},
        {.get_col_idx = true});
    auto docs = documents_of(result);
    if (docs.empty()) {
        _log.info("no FreeDiams prescription found for patient [{}]", m_pk_patient);
        return std::nullopt;
    }
    return std::move(docs.front());
}

std::optional<cDocumentPart> cDocumentFolder::get_latest_mugshot() const
{
    // The view supplies just the key; the part itself is then loaded by it like any other.
    auto result = qzPG2::run_ro_queries(
        {cQuery("SELECT pk_obj FROM blobs.v_latest_mugshot WHERE pk_patient = %(pat)s", cArgs{{"pat", m_pk_patient}})});
    if (result.rows->empty()) return std::nullopt;
    return cDocumentPart::load(result.rows->front()[0].as_int());
}

// The folder's patient is not passed on: encounter and episode alone tie the document to a person,
// so the caller must choose ones of this patient.
cDocument cDocumentFolder::add_document(const cDocTypeRef& document_type, std::int64_t encounter,
                                        std::int64_t episode) const
{
    return create_document(document_type, encounter, episode);
}

// ---- module functions -------------------------------------------------------------

cDocument create_document(const cDocTypeRef& document_type, std::int64_t encounter, std::int64_t episode)
{
    std::string type_sql;
    qzPG2::cNamedArgs args{{"enc", encounter}, {"epi", episode}};
    std::optional<std::int64_t> key;
    // The type comes as a key or as text, and text that is a whole number is taken as a key too,
    // as in get_documents.
    if (auto* k = std::get_if<std::int64_t>(&document_type)) key = *k;
    else key = whole_number(std::get<std::string>(document_type));
    if (key) {
        type_sql = "%(type)s";
        args["type"] = *key;
    } else {
        // The own name wins over a translated one, and among equal translations the lowest key is
        // taken, so the choice is stable. A name matching neither leaves fk_type null in the
        // insert.
        type_sql = "coalesce((SELECT pk FROM blobs.doc_type WHERE name = %(type)s), "
                   "(SELECT pk FROM blobs.doc_type WHERE i18n._(name) = %(type)s ORDER BY pk LIMIT 1))";
        args["type"] = std::get<std::string>(document_type);
    }
    auto result = qzPG2::run_rw_queries(
        {cQuery("INSERT INTO blobs.doc_med (fk_type, fk_encounter, fk_episode) VALUES (" + type_sql +
                    ", %(enc)s, %(epi)s) RETURNING pk",
                cArgs(args))},
        {.return_data = true});
    // Loads the new document from the database, as the insert returned nothing but its key.
    return cDocument::load_existing(result.rows->front()[0].as_int());
}

std::vector<cDocument> search_for_document(std::optional<std::int64_t> patient_id, std::optional<std::int64_t> type_id)
{
    // The parameter is optional in form only; a search across patients is refused.
    if (!patient_id) throw std::invalid_argument("need patient id to search for document");
    std::string cmd = cDocument::statements().select + " WHERE pk_patient = %(pat)s";
    qzPG2::cNamedArgs args{{"pat", *patient_id}};
    if (type_id) {
        cmd += " AND pk_type = %(type)s";
        args["type"] = *type_id;
    }
    // No order is asked for, unlike in get_documents, so callers that need one have to sort.
    return documents_of(qzPG2::run_ro_queries({cQuery(cmd, cArgs(args))}, {.get_col_idx = true}));
}

// The deletion is left to a database function, which also receives the encounter. Objects already
// loaded for the document are not updated.
void delete_document(std::int64_t document_id, std::int64_t encounter_id)
{
    qzPG2::run_rw_queries({cQuery("SELECT blobs.delete_document(%(doc)s, %(enc)s)",
                                  cArgs{{"doc", document_id}, {"enc", encounter_id}})});
}

bool reclassify_documents_by_type(const cDocumentType& original_type, const cDocumentType& target_type)
{
    if (original_type.pk() == target_type.pk()) return true;
    // There is no patient in the condition: the documents of this type move to the target for all
    // patients. Loaded documents keep showing the old type until refetched.
    qzPG2::run_rw_queries({cQuery("UPDATE blobs.doc_med SET fk_type = %(target)s WHERE fk_type = %(orig)s",
                                  cArgs{{"target", target_type.pk()}, {"orig", original_type.pk()}})});
    return true;
}

std::vector<cDocumentType> get_document_types()
{
    return cDocumentType::from_result(
        qzPG2::run_ro_queries({cQuery(cDocumentType::statements().select)}, {.get_col_idx = true}));
}

// The insert returns no row when the name exists, so a separate SELECT fetches the key in both
// cases. Read committed matters here: the SELECT then sees a row that another session committed
// during the insert, which a snapshot taken at the start would hide.
cDocumentType create_document_type(const std::string& document_type)
{
    // Two workstations creating the same type at once both get the one row.
    auto result = qzUnitOfWork::run_committed(
        {cQuery("INSERT INTO blobs.doc_type (name) VALUES (%(name)s) ON CONFLICT (name) DO NOTHING",
                cArgs{{"name", document_type}}),
         cQuery("SELECT pk FROM blobs.doc_type WHERE name = %(name)s", cArgs{{"name", document_type}})},
        {.read_committed = true}, {.return_data = true});
    return cDocumentType::load_existing(result.rows->front()[0].as_int());
}

bool delete_document_type(const cDocumentType& document_type)
{
    // Judged by the flag loaded with the object, without asking the database again.
    if (document_type.is_in_use()) return false;
    // In use by now (another workstation filed a document meanwhile): the
    // reference refuses the delete.
    qzPG2::run_rw_queries({cQuery("DELETE FROM blobs.doc_type WHERE pk = %(pk)s", cArgs{{"pk", document_type.pk()}})});
    return true;
}

std::string get_ext_ref()
{
    // Year to day, then hour to second, behind a dot. Before the date module is initialised there
    // is no local time zone to use, so the time is UTC with offset zero.
    const std::string when = qzDateTime::is_initialised()
                                 ? qzDateTime::pydt_strftime(qzDateTime::pydt_now_here(), {.format = ".%Y%m%d-%H%M%S"})
                                 : qzDateTime::pydt_strftime(qzDateTime::cDateTime{qzDateTime::utc_now(), std::chrono::seconds(0)},
                                                             {.format = ".%Y%m%d-%H%M%S"});
    // The file only makes the random part unique; the reference is a text.
    fs::path p = qzTools::get_unique_filename({.prefix = "", .suffix = when});
    std::error_code ec;
    // A failed removal is ignored, since the name is what counts.
    fs::remove(p, ec);
    // Just the file name, without its directory: the generated part followed by the time stamp.
    return p.filename().string();
}

}  // namespace qzDocuments
