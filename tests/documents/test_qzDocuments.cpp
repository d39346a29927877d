// Documents and their parts against the schema: files in and out in chunks,
// the names exports get, reviews, the patient photograph, the folder's
// filters, types and their translation, deletion with its note.

#include "qzTestFiles.hpp"
#include "qzTestMemory.hpp"
#include "qzTestPipes.hpp"
#include "test_qzEMRSupport.hpp"

#include "qzDocuments.hpp"
#include "qzExceptions.hpp"
#include "qzMimeLib.hpp"
#include "qzTools.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>

using namespace qzDocuments;
namespace fs = std::filesystem;

namespace {

using qzTestFiles::slurp;

// Bytes of every value, so that a chunk seam that drops, repeats or
// reorders a byte shows.
std::string pattern_bytes(std::size_t n)
{
    // The term i * 7 alone would repeat every 256 bytes, and two swapped blocks of 4096 would look
    // alike. i / 251 adds a slow drift: byte 0 is 0, byte 1 is 7, byte 251 is (1757 + 1) & 0xff =
    // 222, and bytes 4096 apart differ by 16 or 17.
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
    return s;
}

// Gives each test one staff member for the current account, one patient with an encounter and an
// episode, and a directory for source files. Tests that need a second patient, encounter or
// reviewer add it themselves, so whatever a query finds beyond these comes from the test's own
// steps.
class Documents : public qzEMRTest::cEMRFixture {
protected:
    void SetUp() override
    {
        qzEMRTest::cEMRFixture::SetUp();
        // A fatal assertion in the base SetUp only returns from that function, so without this
        // check the lines below would go on with a half-built fixture.
        if (HasFatalFailure()) return;
        // Bound to the account the tests run under. The review tests rely on this: a part whose
        // intended reviewer is _staff counts as the current user's own responsibility.
        _staff = std::stoll(add_staff(me(), "TU"));
        _patient = add_person("Anna", "Weber");
        _encounter = add_encounter(_patient);
        _episode = add_episode(_encounter, "knee pain");
        _files = _home / "files";
        fs::create_directories(_files);
    }

    // Writes a source file and returns its path. The stream is a temporary, so it is flushed and
    // closed at the end of its statement and the file is complete before the path is used. A name
    // used twice in one test overwrites the earlier file. Binary mode keeps pattern bytes as they
    // are.
    fs::path file(const std::string& name, const std::string& content)
    {
        auto p = _files / name;
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }

    // The type is given by name and has to exist in the schema, because create_document throws for
    // a name that matches none.
    cDocument new_document(const std::string& type = "lab report")
    {
        return create_document(type, _encounter, _episode);
    }

    // Database keys, zero until SetUp has run.
    std::int64_t _staff = 0, _patient = 0, _encounter = 0, _episode = 0;
    fs::path _files;
};

// Attaching files stores all of them or none: a file that cannot be a part
// is named before anything is stored, and a failure on the way leaves no
// part behind either.
TEST_F(Documents, PartsFromFilesAreStoredAllOrNoneAndNumbered)
{
    auto doc = new_document();
    auto a = file("a.pdf", "first"), b = file("b.png", pattern_bytes(3000));
    fs::create_directory(_files / "folder");
    // Opening a FIFO for reading normally blocks until a writer comes, so a check that opens the
    // path before looking at its kind would hang here.
    qzTestPipes::cFifo fifo(_files / "pipe.pdf");
    // Beyond what a part holds, taking no room on disk.
    const fs::path huge = file("huge.tif", "");
    // One byte over the limit, the smallest size that has to be refused.
    fs::resize_file(huge, k_max_part_bytes + 1);
    struct cCase {
        fs::path bad;
        std::string said;  // part of the message
    };
    // Each entry pairs a path with the reason its message must give. gone.pdf is never created.
    const std::vector<cCase> refused{
        {_files / "gone.pdf", "Cannot read the file"},
        {_files / "folder", "is not a regular file"},
        {fifo.path(), "is not a regular file"},
        {huge, "larger than the 1000 MiB a document part can hold"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.bad.string());
        // The bad file comes last on purpose: code that stored files as it went would already have
        // stored a and b by the time it reached it, and the row count below would be 2 instead of
        // 0.
        auto result = doc.add_parts_from_files({a, b, c.bad}, _staff);
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.failed_file, c.bad.string());
        EXPECT_NE(result.message.find(c.bad.string()), std::string::npos) << result.message;
        EXPECT_NE(result.message.find(c.said), std::string::npos) << result.message;
        EXPECT_TRUE(result.parts.empty());
        EXPECT_EQ(count("SELECT count(*) FROM blobs.doc_obj WHERE fk_doc = $1", {std::to_string(doc.pk())}), 0);
        // For a single file the refusal shows only as an empty optional, without a message.
        EXPECT_FALSE(doc.add_part(c.bad).has_value());
    }
    EXPECT_FALSE(fifo.released()) << "the FIFO was waited on";

    // The database refuses the second part: the first goes as well.
    dbo(R"(CREATE FUNCTION public.refuse_second() RETURNS trigger LANGUAGE plpgsql AS
           $$ BEGIN IF NEW.filename LIKE '%b.png' THEN RAISE EXCEPTION 'no second part'; END IF; RETURN NEW; END; $$)");
    // The stored filename is the full path, hence the leading % in the pattern. a.pdf passes the
    // trigger and b.png raises, so the failure comes after one part has already been inserted.
    dbo("CREATE TRIGGER refuse_second BEFORE INSERT ON blobs.doc_obj FOR EACH ROW EXECUTE FUNCTION public.refuse_second()");
    // Unlike an unusable file, which is reported in the result, a database failure reaches the
    // caller as an exception.
    EXPECT_THROW(doc.add_parts_from_files({a, b}, _staff), qzPG2::cError);
    EXPECT_EQ(count("SELECT count(*) FROM blobs.doc_obj WHERE fk_doc = $1", {std::to_string(doc.pk())}), 0);
    // pg_largeobject_metadata has a row for every large object in the database, so zero rules out
    // leftovers of the refused calls above as well as of this one.
    EXPECT_EQ(count("SELECT count(*) FROM pg_largeobject_metadata"), 0) << "no transfer object is left";
    // The same two files are stored next, which the trigger would refuse again.
    dbo("DROP TRIGGER refuse_second ON blobs.doc_obj");

    auto result = doc.add_parts_from_files({a, b}, _staff);
    ASSERT_TRUE(result.ok) << result.message;
    ASSERT_EQ(result.parts.size(), 2u);
    auto parts = doc.parts();
    ASSERT_EQ(parts.size(), 2u);
    // Numbering starts at 1 although earlier attempts failed: they used up no part numbers.
    EXPECT_EQ(parts[0].seq_idx(), 1);
    EXPECT_EQ(parts[1].seq_idx(), 2);
    EXPECT_EQ(parts[0].filename().value_or(""), a.string()) << "the name as the caller gave it";
    EXPECT_EQ(parts[1].size(), 3000);
    EXPECT_EQ(parts[0].pk_intended_reviewer().value(), _staff);
    EXPECT_EQ(count("SELECT count(*) FROM pg_largeobject_metadata"), 0);

    // With no reviewer argument the parts get no intended reviewer, whereas add_part below fills
    // in the current user. Numbering goes on from the highest existing part, here 2, so this one
    // becomes 3.
    auto ok = doc.add_parts_from_files({file("c.txt", "third")});
    EXPECT_TRUE(ok.ok);
    ASSERT_EQ(ok.parts.size(), 1u);
    EXPECT_EQ(ok.parts[0].seq_idx(), 3);
    EXPECT_TRUE(!ok.parts[0].pk_intended_reviewer().has_value());
    auto single = doc.add_part(file("d.txt", "fourth"));
    ASSERT_TRUE(single.has_value());
    EXPECT_EQ(single->seq_idx(), 4);
    EXPECT_EQ(single->size(), 6);
    EXPECT_EQ(single->pk_intended_reviewer().value_or(0), _staff) << "the current user, as for a scan";
}

// A part travels in chunks: storing a file of tens of MB raises the
// process's peak memory by far less than the file's size, and the part
// exports byte for byte.
TEST_F(Documents, ALargePartIsStoredWithoutHoldingTheFile)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer keeps freed memory in quarantine; peak memory says nothing here";
#endif
    constexpr std::size_t mib = 1024 * 1024, chunks = 48;
    const fs::path big = _files / "scan.tif";
    {
        std::ofstream out(big, std::ios::binary);
        // Each MiB begins with its own eight digits, 10000000 to 10000047. The rest of every block
        // is identical, so without them two whole blocks that changed places would go unnoticed.
        for (std::size_t i = 0; i < chunks; ++i) out << pattern_bytes(mib).replace(0, 8, std::to_string(10000000 + i));
    }
    auto doc = new_document();
    // The order matters: the file is written and the document created first, then the peak is
    // reset, then the baseline is read. Memory used by the preparation therefore does not count as
    // growth caused by storing.
    if (!qzTestMemory::reset_peak()) GTEST_SKIP() << "this kernel does not reset the peak memory of a process";
    const auto before = qzTestMemory::resident_bytes();
    auto stored = doc.add_parts_from_files({big}, _staff);
    // Read before anything else happens, since the comparison at the end loads both files whole
    // and would push the peak up by itself.
    const auto peak = qzTestMemory::peak_bytes();
    ASSERT_TRUE(stored.ok) << stored.message;
    // Holding the file would add at least 48 MiB. The limit of 16 MiB leaves room for chunk
    // buffers and allocator overhead, yet stays at a third of the file.
    EXPECT_LT(peak - before, 16 * mib) << "peak grew by " << (peak - before) / mib << " MiB for a " << chunks
                                       << " MiB file";

    ASSERT_EQ(stored.parts.size(), 1u);
    EXPECT_EQ(static_cast<std::size_t>(stored.parts[0].size()), chunks * mib);
    const auto out = stored.parts[0].export_to_file({.chunk_size = mib});
    ASSERT_TRUE(out.has_value());
    // A plain boolean check, because EXPECT_EQ on the two strings would print up to 48 MiB each
    // when they differ.
    EXPECT_TRUE(slurp(*out) == slurp(big)) << "the bytes differ";
}

TEST_F(Documents, ExportWritesEveryByteWhateverTheChunkSize)
{
    auto doc = new_document();
    const std::string data = pattern_bytes(10007);  // prime: no chunk size divides it
    auto part = doc.add_part(file("scan.PDF", data));
    ASSERT_TRUE(part);
    EXPECT_EQ(part->size(), 10007);

    // The sizes cover the edges of a chunk loop. 0 must still give the whole file; 1000 makes ten
    // full chunks and a tail of 7 bytes; 4096 makes two and a tail of 1815; 10007 fits exactly;
    // 20000 is more than there is.
    for (std::size_t chunk : {std::size_t(0), std::size_t(1), std::size_t(1000), std::size_t(4096),
                              std::size_t(10007), std::size_t(20000)}) {
        SCOPED_TRACE(chunk);
        auto out = part->export_to_file({.tmp_dir = _files, .chunk_size = chunk});
        ASSERT_TRUE(out);
        EXPECT_EQ(out->parent_path(), _files);
        EXPECT_EQ(slurp(*out), data);
    }
}

TEST_F(Documents, ExportNamesTakeTheStoredExtension)
{
    auto doc = new_document();
    // The source name has no extension, so any suffix seen below comes from the name set
    // afterwards.
    auto part = doc.add_part(file("x", "data"));
    ASSERT_TRUE(part);
    struct cCase {
        std::optional<std::string> stored;
        std::string suffix;
    };
    // The blank after .PDF is dropped and its case kept. A lone final dot counts as no extension,
    // and in dir.d/report the dot belongs to the directory, so both fall back to .tmp. Backslash
    // paths work although the tests run on Linux.
    const std::vector<cCase> cases{
        {"scan.PDF ", ".PDF"}, {"noext", ".tmp"}, {std::nullopt, ".tmp"}, {"photo.", ".tmp"},
        {"C:\\scans\\page.tiff", ".tiff"}, {"dir.d/report", ".tmp"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored.value_or("<none>"));
        part->set_filename(c.stored);
        ASSERT_TRUE(part->save().ok());
        // Not a directory: the process's temporary one.
        auto out = part->export_to_file({.tmp_dir = _files / "nowhere"});
        ASSERT_TRUE(out);
        EXPECT_EQ(out->parent_path(), qzTools::process_tmp_dir());
        EXPECT_TRUE(out->filename().string().starts_with("qz-doc_obj-page_1-"));
        EXPECT_EQ(out->extension().string(), c.suffix);
        // The copy lies in the directory shared by the whole process, so each round clears up
        // after itself.
        fs::remove(*out);
    }
}

TEST_F(Documents, AnEmptyPartIsNeitherWrittenNorListedAsAFile)
{
    auto doc = new_document();
    auto empty = doc.add_part(file("empty.pdf", ""));
    ASSERT_TRUE(empty) << "an empty file is a readable file";
    EXPECT_EQ(empty->size(), 0);
    // Storing an empty file succeeds, but exporting it yields no path. Callers must check the
    // optional even for a part that exists.
    EXPECT_FALSE(empty->export_to_file({.tmp_dir = _files}).has_value());

    auto out_dir = _home / "out";
    fs::create_directories(out_dir);
    auto written = doc.export_parts_to_files(out_dir);
    // The result has one entry per part, written or not, so that index i stays with part i; a part
    // without data leaves an empty entry.
    ASSERT_EQ(written.size(), 1u);
    EXPECT_FALSE(written[0].has_value());
    EXPECT_TRUE(fs::is_empty(out_dir));

    // The call fails without a text, so a caller that shows message() has to cope with an empty
    // one.
    auto shown = empty->display_via_mime();
    EXPECT_FALSE(shown.ok());
    EXPECT_EQ(shown.message(), "");
}

TEST_F(Documents, ExportedPartsGetOneSafeDistinctNameEach)
{
    auto doc = new_document();
    // The reference becomes part of the fallback name expected for the part whose stored name is
    // empty.
    doc.set_ext_ref(std::string("A12"));
    ASSERT_TRUE(doc.save().ok());
    // Row i becomes part i + 1, which is why the empty name in the sixth row turns into part_6.
    // What counts is the last component after either kind of slash, with leading dots and control
    // characters removed. The suffix for a taken name goes before the extension.
    const std::vector<std::pair<std::string, std::string>> stored_and_expected{
        {"/home/x/scan.pdf", "scan.pdf"},
        {"C:\\y\\scan.pdf", "scan-2.pdf"},  // same base name: a suffix
        {"../../etc/passwd", "passwd"},
        {"..hidden", "hidden"},
        {std::string("bad\nname\x01.txt"), "badname.txt"},
        {"", "lab report-A12-part_6"},
        {"taken.txt", "taken-2.txt"},  // a file of that name lies there already
    };
    auto out_dir = _home / "out";
    fs::create_directories(out_dir);
    std::ofstream(out_dir / "taken.txt") << "keep me";
    for (std::size_t i = 0; i < stored_and_expected.size(); ++i) {
        // The file on disk gets a plain name and the awkward one is set on the part afterwards, so
        // the stored names need not be ones the file system accepts. The number in the content
        // ties each exported file to its part.
        auto part = doc.add_part(file("p" + std::to_string(i), "content " + std::to_string(i)));
        ASSERT_TRUE(part);
        part->set_filename(std::string(stored_and_expected[i].first));
        ASSERT_TRUE(part->save().ok());
    }

    auto written = doc.export_parts_to_files(out_dir, 3);
    ASSERT_EQ(written.size(), stored_and_expected.size());
    std::set<fs::path> distinct;
    for (std::size_t i = 0; i < written.size(); ++i) {
        SCOPED_TRACE(stored_and_expected[i].first);
        ASSERT_TRUE(written[i]);
        EXPECT_EQ(written[i]->parent_path(), out_dir);
        EXPECT_EQ(written[i]->filename().string(), stored_and_expected[i].second);
        EXPECT_EQ(slurp(*written[i]), "content " + std::to_string(i));
        distinct.insert(*written[i]);
    }
    EXPECT_EQ(distinct.size(), written.size());
    EXPECT_EQ(slurp(out_dir / "taken.txt"), "keep me");

    // Again into the same directory: nothing is overwritten.
    auto again = doc.export_parts_to_files(out_dir);
    ASSERT_TRUE(again[0]);
    // scan.pdf and scan-2.pdf are there from the first run, so the search for a free name ends at
    // 3.
    EXPECT_EQ(again[0]->filename().string(), "scan-3.pdf");

    // Without a directory: the process's temporary one.
    auto tmp = doc.export_parts_to_files();
    ASSERT_TRUE(tmp[0]);
    EXPECT_EQ(tmp[0]->parent_path(), qzTools::process_tmp_dir());
}

TEST_F(Documents, TemporaryCopiesGoAtTheEndButChosenExportsStay)
{
    // The list of temporary exports belongs to the process and not to a test. Clearing it first
    // makes the exact comparison below independent of the tests that ran before.
    remove_temporary_exports();
    auto doc = new_document();
    auto part = doc.add_part(file("scan.pdf", "pdf data"));
    ASSERT_TRUE(part);
    auto copy = part->export_to_file();
    auto listed = doc.export_parts_to_files();
    auto out_dir = _home / "chosen";
    fs::create_directories(out_dir);
    auto chosen = doc.export_parts_to_files(out_dir);
    ASSERT_TRUE(copy && listed[0] && chosen[0]);
    // The list keeps the order of export and holds copies from both the part and the document
    // call. The file sent to a named directory is missing from it.
    EXPECT_EQ(temporary_exports(), (std::vector<fs::path>{*copy, *listed[0]}));

    remove_temporary_exports();
    EXPECT_FALSE(fs::exists(*copy));
    EXPECT_FALSE(fs::exists(*listed[0]));
    EXPECT_EQ(slurp(*chosen[0]), "pdf data") << "what the user exported on purpose stays";
    // Removal empties the list as well as deleting the files, so a second call has nothing left to
    // do.
    EXPECT_TRUE(temporary_exports().empty());
}

TEST_F(Documents, SafeFileNames)
{
    // The empty results matter to callers: a name made only of dots and blanks, or one ending in a
    // slash, leaves nothing usable, and the document export then builds a name of its own. Letters
    // outside ASCII are kept.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"letter.pdf", "letter.pdf"}, {"a/b/c.txt", "c.txt"},  {"a\\b", "b"},   {"...", ""},
        {".bashrc", "bashrc"},        {"x/", ""},              {" . ", ""},     {"tab\there", "tabhere"},
        {"Müller.pdf", "Müller.pdf"}, {"trailing. ", "trailing"}};
    for (const auto& [in, out] : cases) EXPECT_EQ(safe_file_name(in), out) << in;
    // Overlong names are cut, the extension kept.
    auto cut = safe_file_name(std::string(300, 'x') + ".pdf");
    // size() counts bytes, not characters. The input has 304, and the cut must come out of the
    // stem so that .pdf survives.
    EXPECT_LE(cut.size(), 200u);
    EXPECT_TRUE(cut.ends_with(".pdf"));
}

TEST_F(Documents, ASecondReviewBySameUserChangesTheOneRow)
{
    auto doc = new_document();
    auto res = doc.add_parts_from_files({file("a", "1"), file("b", "2")}, _staff);
    ASSERT_TRUE(res.ok);
    EXPECT_TRUE(doc.has_unreviewed_parts());

    auto& part = res.parts[0];
    // The two calls give opposite values, so the checks below can tell that the second replaced
    // the first and did not merely leave it standing.
    EXPECT_TRUE(part.set_reviewed(true, false));
    EXPECT_TRUE(part.set_reviewed(false, true));
    EXPECT_EQ(count("SELECT count(*) FROM blobs.reviewed_doc_objs WHERE fk_reviewed_row = $1",
                    {std::to_string(part.pk())}),
              1);
    auto reviews = part.get_reviews();
    ASSERT_EQ(reviews.size(), 1u);
    EXPECT_FALSE(reviews[0].is_technically_abnormal);
    EXPECT_TRUE(reviews[0].clinically_relevant);
    EXPECT_TRUE(reviews[0].is_your_review);
    // True because the parts were stored with _staff as intended reviewer, which is also the
    // current account.
    EXPECT_TRUE(reviews[0].is_review_by_responsible_reviewer);
    EXPECT_EQ(reviews[0].reviewer, "TU");

    // Cached until refetched.
    EXPECT_TRUE(doc.has_unreviewed_parts());
    // The document keeps its own payload, and reviewing through a part object does not touch it.
    // Refetch before trusting has_unreviewed_parts after such a change.
    ASSERT_TRUE(doc.refetch_payload());
    EXPECT_TRUE(doc.has_unreviewed_parts()) << "the second part is unreviewed";
    // Covers every part, including the one already reviewed, and brings the document's cached
    // state up to date: the next line sees the change without a refetch.
    EXPECT_TRUE(doc.set_reviewed(false, false));
    EXPECT_FALSE(doc.has_unreviewed_parts());

    // Another member's review is listed after mine, and nobody signs in
    // another's name: the reviewer is the writing account.
    auto other = add_staff("someone_else", "SE");
    dbo("INSERT INTO blobs.reviewed_doc_objs (fk_reviewed_row, fk_reviewer, is_technically_abnormal, "
        "clinically_relevant) VALUES ($1, $2, true, true)",
        {std::to_string(part.pk()), other});
    // Reviews are queried on each call, so the row inserted directly shows up although the part
    // was not refetched.
    reviews = part.get_reviews();
    ASSERT_EQ(reviews.size(), 2u);
    EXPECT_TRUE(reviews[0].is_your_review);
    EXPECT_EQ(reviews[1].reviewer, "SE");
}

TEST_F(Documents, PrimaryReviewerIsSetOnEveryPart)
{
    auto doc = new_document();
    // No reviewer is passed, so the parts start without one and the value found below can only
    // come from set_primary_reviewer.
    ASSERT_TRUE(doc.add_parts_from_files({file("a", "1"), file("b", "2")}).ok);
    auto other = std::stoll(add_staff("dr_two", "D2"));
    EXPECT_TRUE(doc.set_primary_reviewer(other));
    for (auto& p : doc.parts()) EXPECT_EQ(p.pk_intended_reviewer().value(), other);
}

TEST_F(Documents, ActivePhotographIsTheHighestPartOfThePhotographDocument)
{
    cDocumentFolder folder(_patient);
    EXPECT_FALSE(folder.get_latest_mugshot().has_value());

    auto photos = folder.add_document(MUGSHOT, _encounter, _episode);
    EXPECT_EQ(photos.type(), DOCUMENT_TYPE_PATIENT_PHOTOGRAPH);
    auto res = photos.add_parts_from_files({file("old.jpg", "old"), file("new.jpg", "new")});
    ASSERT_TRUE(res.ok);
    auto latest = folder.get_latest_mugshot();
    ASSERT_TRUE(latest);
    EXPECT_EQ(latest->pk(), res.parts[1].pk());

    // The part moves behind the highest number: parts 1 and 2 exist, so the old picture goes from
    // 1 to 3 and becomes the highest. The object carries the new number at once.
    EXPECT_TRUE(res.parts[0].set_as_active_photograph());
    EXPECT_EQ(res.parts[0].seq_idx(), 3);
    latest = folder.get_latest_mugshot();
    ASSERT_TRUE(latest);
    EXPECT_EQ(latest->pk(), res.parts[0].pk());

    // Any other type: false, nothing changed.
    auto other = new_document("photograph");
    auto part = other.add_part(file("p.jpg", "x"));
    ASSERT_TRUE(part);
    EXPECT_FALSE(part->set_as_active_photograph());
    // Reads the row again, so that the number checked is the stored one and not the cached one.
    part->refetch_payload();
    EXPECT_EQ(part->seq_idx(), 1);
    EXPECT_EQ(folder.get_latest_mugshot()->pk(), res.parts[0].pk());
}

TEST_F(Documents, TheActivePhotographComesFromTheNewestPhotographDocument)
{
    // An old photograph document of three parts and a new one of one: the
    // new one's part is the patient's picture, whatever the part numbers.
    cDocumentFolder folder(_patient);
    auto old_photos = folder.add_document(MUGSHOT, _encounter, _episode);
    ASSERT_TRUE(old_photos.add_parts_from_files({file("a.jpg", "a"), file("b.jpg", "b"), file("c.jpg", "c")}).ok);
    // New documents are dated at their creation, so the age has to be set by hand; two years
    // leaves no doubt which document is older.
    dbo("UPDATE blobs.doc_med SET clin_when = now() - interval '2 years' WHERE pk = $1",
        {std::to_string(old_photos.pk())});
    auto new_photos = folder.add_document(MUGSHOT, _encounter, _episode);
    auto taken = new_photos.add_part(file("today.jpg", "today"));
    ASSERT_TRUE(taken);
    auto latest = folder.get_latest_mugshot();
    ASSERT_TRUE(latest);
    EXPECT_EQ(latest->pk(), taken->pk());

    // Two documents of the same date: the one filed last.
    dbo("UPDATE blobs.doc_med SET clin_when = '2024-03-01 10:00+00' WHERE pk IN ($1, $2)",
        {std::to_string(old_photos.pk()), std::to_string(new_photos.pk())});
    // With equal dates the old document still has the higher part number, 3 against 1, so this
    // fails if part numbers are compared before the order of filing.
    EXPECT_EQ(folder.get_latest_mugshot()->pk(), taken->pk());
}

TEST_F(Documents, FolderFiltersByTypeEpisodeAndEncounter)
{
    // This episode starts in the first encounter, while the letter below joins it to the later
    // one. That is allowed as long as both belong to the same patient.
    auto second_episode = add_episode(_encounter, "cough");
    auto later = add_encounter(_patient);
    auto lab = create_document("lab report", _encounter, _episode);
    auto letter = create_document("referral letter", later, second_episode);
    auto vpn = create_document(std::string(DOCUMENT_TYPE_VISUAL_PROGRESS_NOTE), later, _episode);
    dbo("UPDATE blobs.doc_med SET clin_when = now() - interval '3 days' WHERE pk = $1", {std::to_string(vpn.pk())});
    // Another patient's document never shows.
    auto other = add_person("Bert", "Roth");
    auto other_enc = add_encounter(other);
    create_document("lab report", other_enc, add_episode(other_enc, "x"));

    cDocumentFolder folder(_patient);
    auto keys = [](std::vector<cDocument> docs) {
        std::vector<std::int64_t> out;
        for (auto& d : docs) out.push_back(d.pk());
        return out;
    };
    const std::string lab_type = std::to_string(lab.pk_type());
    // Oldest first: vpn was created last but is dated three days back, so it leads.
    EXPECT_EQ(keys(folder.get_documents()), (std::vector<std::int64_t>{vpn.pk(), lab.pk(), letter.pk()}));
    // doc_type is a string that may hold either the key in digits or the name of the type.
    EXPECT_EQ(keys(folder.get_documents({.doc_type = lab_type})), (std::vector<std::int64_t>{lab.pk()}));
    EXPECT_EQ(keys(folder.get_documents({.doc_type = "referral letter"})), (std::vector<std::int64_t>{letter.pk()}));
    EXPECT_EQ(keys(folder.get_documents({.episodes = {second_episode}})), (std::vector<std::int64_t>{letter.pk()}));
    // An empty episode list means no filter, not a filter that matches nothing.
    EXPECT_EQ(keys(folder.get_documents({.episodes = {}})).size(), 3u);
    EXPECT_EQ(keys(folder.get_documents({.encounter = later})), (std::vector<std::int64_t>{vpn.pk(), letter.pk()}));
    EXPECT_EQ(keys(folder.get_visual_progress_notes({_episode})), (std::vector<std::int64_t>{vpn.pk()}));
    EXPECT_EQ(search_for_document(_patient).size(), 3u);
    EXPECT_EQ(search_for_document(_patient, lab.pk_type()).size(), 1u);
    EXPECT_THROW(search_for_document(std::nullopt), std::invalid_argument);
    EXPECT_THROW(cDocumentFolder(999999), qzExceptions::ConstructorError);

    EXPECT_FALSE(folder.get_latest_freediams_prescription());
    auto rx = create_document(std::string(DOCUMENT_TYPE_PRESCRIPTION), _encounter, _episode);
    // The external reference is what marks a prescription as coming from FreeDiams; it must be
    // saved before the folder can find it.
    rx.set_ext_ref(std::string("FreeDiams"));
    ASSERT_TRUE(rx.save().ok());
    ASSERT_TRUE(folder.get_latest_freediams_prescription());
    EXPECT_EQ(folder.get_latest_freediams_prescription()->pk(), rx.pk());

    // A type name that matches no type: the database refuses the document.
    EXPECT_ANY_THROW(create_document("no such type", _encounter, _episode));
    // Nor may a document join an encounter and an episode of two patients.
    EXPECT_ANY_THROW(create_document("lab report", other_enc, _episode));
}

TEST_F(Documents, DescriptionsCommentsAndSaving)
{
    auto doc = new_document();
    // Longer than the 250 characters that get_descriptions returns by default. Passing nullopt
    // lifts the cut, which applies to reading only: the stored text stays whole.
    const std::string longtext(300, 'd');
    EXPECT_TRUE(doc.add_description(longtext));
    EXPECT_TRUE(doc.add_description("short"));
    auto cut = doc.get_descriptions();
    ASSERT_EQ(cut.size(), 2u);
    EXPECT_EQ(cut[0].text.size(), 250u);
    EXPECT_EQ(doc.get_descriptions(std::nullopt)[0].text, longtext);
    EXPECT_TRUE(doc.update_description(cut[1].pk, "changed"));
    EXPECT_EQ(doc.get_descriptions()[1].text, "changed");
    EXPECT_TRUE(doc.delete_description(cut[0].pk));
    EXPECT_EQ(doc.get_descriptions().size(), 1u);

    doc.set_comment(std::string("   "));
    ASSERT_TRUE(doc.save().ok());
    EXPECT_EQ(dbo("SELECT comment FROM blobs.doc_med WHERE pk = $1", {std::to_string(doc.pk())}), std::nullopt)
        << "a blank comment is stored as none";

    // Changed elsewhere meanwhile: a conflict, nothing stored.
    dbo("UPDATE blobs.doc_med SET ext_ref = 'theirs' WHERE pk = $1", {std::to_string(doc.pk())});
    doc.set_ext_ref(std::string("mine"));
    // The object still holds the row as it was before the direct update, and save notices that the
    // row has moved on. It reports this through its result instead of throwing, so callers must
    // check ok().
    auto saved = doc.save();
    EXPECT_FALSE(saved.ok());
    EXPECT_EQ(dbo("SELECT ext_ref FROM blobs.doc_med WHERE pk = $1", {std::to_string(doc.pk())}), "theirs");
}

TEST_F(Documents, DeletingADocumentLeavesANoteInTheEncounter)
{
    auto doc = new_document();
    ASSERT_TRUE(doc.add_parts_from_files({file("a", "1")}).ok);
    doc.add_description("desc");
    // The note belongs in the encounter passed to delete_document, not in the document's own. A
    // fresh encounter has no other narrative, so the query below can only find the note.
    auto later = add_encounter(_patient);
    delete_document(doc.pk(), later);
    EXPECT_EQ(count("SELECT count(*) FROM blobs.doc_med WHERE pk = $1", {std::to_string(doc.pk())}), 0);
    EXPECT_EQ(count("SELECT count(*) FROM blobs.doc_obj WHERE fk_doc = $1", {std::to_string(doc.pk())}), 0);
    auto note = dbo("SELECT narrative FROM clin.clin_narrative WHERE fk_encounter = $1", {std::to_string(later)});
    ASSERT_TRUE(note);
    EXPECT_NE(note->find("lab report"), std::string::npos);
    EXPECT_NE(note->find("1 parts"), std::string::npos);
}

TEST_F(Documents, TypesAreReusedTranslatedReclassifiedAndKeptWhileInUse)
{
    auto made = create_document_type("wound photo");
    auto again = create_document_type("wound photo");
    // Creating a type that already exists returns the existing one instead of adding a duplicate
    // or failing.
    EXPECT_EQ(made.pk(), again.pk());
    EXPECT_FALSE(made.is_in_use());

    EXPECT_FALSE(made.set_translation("  "));
    EXPECT_TRUE(made.set_translation(made.l10n_type())) << "equal: nothing to do";
    // From here on the current account works in German, so the translation below is stored for
    // that language and l10n_type returns it. The blanks around the word are trimmed.
    dbo("SELECT i18n.force_curr_lang('de', $1)", {me()});
    EXPECT_TRUE(made.set_translation(" Wundfoto "));
    EXPECT_EQ(made.l10n_type(), "Wundfoto");
    // The translated name finds the type too.
    auto doc = create_document("Wundfoto", _encounter, _episode);
    EXPECT_EQ(doc.pk_type(), made.pk());

    // made was loaded before the document used it, so its idea of being in use is out of date. The
    // same holds the other way round after the reclassification, hence the second refetch before
    // the type is deleted.
    made.refetch_payload();
    EXPECT_FALSE(delete_document_type(made)) << "in use";
    auto target = create_document_type("photograph of wound");
    // Source and target are the same: this succeeds and changes nothing.
    EXPECT_TRUE(reclassify_documents_by_type(made, made));
    EXPECT_TRUE(reclassify_documents_by_type(made, target));
    doc.refetch_payload();
    EXPECT_EQ(doc.pk_type(), target.pk());
    made.refetch_payload();
    EXPECT_TRUE(delete_document_type(made));
    EXPECT_EQ(count("SELECT count(*) FROM blobs.doc_type WHERE pk = $1", {std::to_string(made.pk())}), 0);

    bool found = false;
    for (auto& t : get_document_types()) found = found || t.pk() == MUGSHOT;
    EXPECT_TRUE(found);
}

TEST_F(Documents, ExternalReferenceHasARandomPartAndTheTime)
{
    auto a = get_ext_ref(), b = get_ext_ref();
    // Two calls this close together usually share the same time stamp, so the difference has to
    // come from the random part.
    EXPECT_NE(a, b);
    auto dot = a.rfind('.');
    ASSERT_NE(dot, std::string::npos);
    // Eight characters, a dash and six more make 15, the shape of 20240301-100000. Searching from
    // the end finds the dot before the stamp even if the random part contained one.
    auto stamp = a.substr(dot + 1);
    ASSERT_EQ(stamp.size(), 15u) << a;
    EXPECT_EQ(stamp[8], '-');
    EXPECT_GT(dot, 0u);
}

// A part is shown through the desktop's opener: a recording program first
// on PATH stands in for it and notes the arguments it was given.
TEST_F(Documents, DisplayHandsAnExportedCopyToTheViewer)
{
    auto bin = _home / "bin";
    fs::create_directories(bin);
    auto recorder = bin / "xdg-open";
    // Each argument goes on its own line, and the shell's HOME decides where the record lands; the
    // test looks for it in _home.
    std::ofstream(recorder) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$HOME/opened\"; done\n";
    ::chmod(recorder.c_str(), 0755);
    // Copied into a string, because the pointer from getenv may no longer be valid once setenv has
    // changed the variable.
    const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
    // The opener is looked up once and remembered. Forgetting it makes the changed PATH count
    // here, and doing so again after PATH is restored keeps later tests from calling the recorder.
    qzMimeLib::forget_desktop_opener();

    auto doc = new_document();
    auto part = doc.add_part(file("x", "%PDF-1.4 report"));
    ASSERT_TRUE(part);
    part->set_filename(std::string("report.pdf"));
    ASSERT_TRUE(part->save().ok());
    // Waits for the opener to finish; otherwise the record could be read before it is written. No
    // assertion may stand between here and the restoring of PATH, as a failed ASSERT returns at
    // once and would leave PATH changed.
    auto shown = part->display_via_mime({.block = true});

    ::setenv("PATH", old_path.c_str(), 1);
    qzMimeLib::forget_desktop_opener();
    ASSERT_TRUE(shown.ok()) << shown.message();
    auto opened = slurp(_home / "opened");
    ASSERT_FALSE(opened.empty());
    // Only the first line is taken, the first argument the opener was given. The copy must still
    // exist after the viewer has ended, since its content is compared below.
    fs::path copy(opened.substr(0, opened.find('\n')));
    EXPECT_EQ(copy.extension(), ".pdf");
    EXPECT_EQ(copy.parent_path(), qzTools::process_tmp_dir());
    EXPECT_EQ(slurp(copy), "%PDF-1.4 report");
}

}  // namespace
