// What the document views read and store in one go, against the schema:
// the tree's documents with their parts from two statements, a new
// document stored whole or not at all, and a review stored with the edits
// beside it or not at all.

#include "test_qzEMRSupport.hpp"

#include "qzDocuments.hpp"

#include <gtest/gtest.h>

#include <fstream>

using namespace qzDocuments;
namespace fs = std::filesystem;

namespace {

class DocumentUnits : public qzEMRTest::cEMRFixture {
protected:
    void SetUp() override
    {
        // The base fixture goes first because the helpers below insert rows through it. A fatal
        // failure inside a called function leaves that function alone, so it has to be checked
        // here before inserting into a half-made database.
        qzEMRTest::cEMRFixture::SetUp();
        if (HasFatalFailure()) return;
        // The staff row belongs to the logged-on account. That is why a review stored with m_staff
        // as reviewer later reads as reviewed_by_you().
        m_staff = std::stoll(add_staff(me(), "TU"));
        m_patient = add_person("Anna", "Weber");
        m_encounter = add_encounter(m_patient);
        m_episode = add_episode(m_encounter, "knee pain");
        m_files = _home / "unit-files";
        fs::create_directories(m_files);
    }
    // Writes in binary mode, so byte counts checked by the tests are those of the string given.
    // The stream is a temporary, flushed and closed at the end of its statement, before the path
    // reaches an import. A second call with the same name overwrites the file.
    fs::path file(const std::string& name, const std::string& content)
    {
        auto p = m_files / name;
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }
    // Counts the documents of all patients. The tests therefore compare it with a count taken
    // earlier instead of with a fixed number.
    std::int64_t documents() { return count("SELECT count(*) FROM blobs.doc_med"); }
    // A result of 0 shows that a type made inside a failed call was taken back together with the
    // document.
    std::int64_t types_named(const std::string& name)
    {
        return count("SELECT count(*) FROM blobs.doc_type WHERE name = $1", {name});
    }

    std::int64_t m_staff = 0, m_patient = 0, m_encounter = 0, m_episode = 0;
    fs::path m_files;
};

// Builds two documents that differ in date, number of parts and review state, plus one of another
// patient, and then reads them in one call. Each expectation rests on one of these differences.
TEST_F(DocumentUnits, TheTreeReadGivesEveryDocumentWithItsPartsInOrderAndTheirReviewState)
{
    EXPECT_TRUE(get_documents_with_parts(m_patient).empty());
    auto older = create_document(std::int64_t(4), m_encounter, m_episode);
    // An explicit date far in the past makes the order by clinical date certain, where two
    // creation times could lie too close together. The setter changes the object in memory; save()
    // writes it.
    older.set_clin_when(qzDateTime::cDateTime{std::chrono::sys_days{std::chrono::year{2020} / 1 / 1}, {}});
    ASSERT_TRUE(older.save().ok());
    auto newer = create_document(std::int64_t(6), m_encounter, m_episode);
    ASSERT_TRUE(older.add_parts_from_files({file("a", "1"), file("b", "22"), file("c", "333")}).ok);
    auto parts = newer.add_parts_from_files({file("d", "4")});
    ASSERT_TRUE(parts.ok);
    // Parts stored out of order come back by their sequence index.
    dbo("UPDATE blobs.doc_obj SET seq_idx = seq_idx + 10 WHERE fk_doc = $1 AND seq_idx = 1",
        {std::to_string(older.pk())});
    // A review without findings still counts as a review. Only the newer document's single part
    // gets one, so the two documents must differ in has_unreviewed_parts.
    ASSERT_TRUE(parts.parts[0].set_reviewed(false, false));
    // Another patient's documents stay out.
    const auto other = add_person("Paul", "Meier");
    create_document(std::int64_t(4), add_encounter(other), add_episode(add_encounter(other), "x"));

    auto tree = get_documents_with_parts(m_patient);
    ASSERT_EQ(tree.size(), 2u);
    EXPECT_EQ(tree[0].document.pk(), older.pk()) << "ordered by clinical date";
    // The sizes serve as the parts' identity: "a" has 1 byte, "b" 2 and "c" 3. The update above
    // moved "a" from index 1 to 11, so the order by index is b, c, a, which gives 2, 3, 1.
    std::vector<std::int64_t> sizes;
    for (const auto& p : tree[0].parts) sizes.push_back(p.size());
    EXPECT_EQ(sizes, (std::vector<std::int64_t>{2, 3, 1}));
    EXPECT_TRUE(tree[0].has_unreviewed_parts);
    EXPECT_TRUE(tree[0].document.has_unreviewed_parts()) << "known without a further query";
    EXPECT_FALSE(tree[1].has_unreviewed_parts);
    EXPECT_EQ(tree[1].parts.size(), 1u);
}

// Fills the optional fields of the request in one call and then reads them back through the stored
// document, its parts, the reviews and the description.
TEST_F(DocumentUnits, ANewDocumentIsStoredWithItsNewTypeDescriptionPartsAndReview)
{
    // The second file is much larger than the other two, so parts stored in the wrong order or cut
    // short show up in the size checks below.
    const auto a = file("page1.png", "PNG-1"), b = file("page2.png", std::string(5000, 'x')),
               c = file("report.pdf", "%PDF-1.4");
    // A type given as a string is a name and is made when it does not exist yet. Other tests pass
    // a std::int64_t instead, which is the key of an existing type.
    auto doc = create_document(cNewDocument{.type = std::string("wound photo series"),
                                            .encounter = m_encounter,
                                            .episode = m_episode,
                                            .comment = "left knee",
                                            .ext_ref = "REF-1",
                                            .description = "three views",
                                            .files = {a, b, c},
                                            .reviewer = m_staff,
                                            .review = cReviewFlags{.technically_abnormal = true}});
    EXPECT_EQ(doc.type(), "wound photo series");
    EXPECT_EQ(doc.comment(), "left knee");
    EXPECT_EQ(doc.ext_ref(), "REF-1");
    EXPECT_EQ(doc.part_count(), 3);
    auto parts = doc.parts();
    ASSERT_EQ(parts.size(), 3u);
    // Sequence indices start at 1 and follow the order of .files, so a, b and c get 1, 2 and 3.
    // The one reviewer named in the request is both the author of the review and the intended
    // reviewer of each part.
    for (std::size_t i = 0; i < parts.size(); ++i) {
        EXPECT_EQ(parts[i].seq_idx(), static_cast<std::int64_t>(i + 1));
        EXPECT_TRUE(parts[i].reviewed_by_you());
        EXPECT_EQ(parts[i].pk_intended_reviewer(), m_staff);
    }
    EXPECT_EQ(parts[1].size(), 5000);
    // The stored filename is the whole path of the imported file, not just its last component.
    EXPECT_EQ(parts[2].filename(), c.string());
    // One call leaves one review per part. The request set technically_abnormal alone, so the flag
    // it left out must read back as false.
    auto reviews = parts[0].get_reviews();
    ASSERT_EQ(reviews.size(), 1u);
    EXPECT_TRUE(reviews[0].is_technically_abnormal);
    EXPECT_FALSE(reviews[0].clinically_relevant);
    auto descriptions = doc.get_descriptions(std::nullopt);
    ASSERT_EQ(descriptions.size(), 1u);
    EXPECT_EQ(descriptions[0].text, "three views");
    // The bytes are the file's.
    auto out = parts[1].export_to_file({.tmp_dir = m_files});
    ASSERT_TRUE(out);
    EXPECT_EQ(fs::file_size(*out), 5000u);
}

// Tries three points of failure: before anything is written, in the middle of the function's own
// unit, and after it has finished inside a unit of the caller. The counts must be the same after
// each.
TEST_F(DocumentUnits, NothingIsStoredWhenAFileIsUnreadableOrAStepFails)
{
    const auto before = documents();
    // An unreadable file is refused before anything, the new type too.
    EXPECT_THROW(create_document(cNewDocument{.type = std::string("never made"),
                                              .encounter = m_encounter,
                                              .episode = m_episode,
                                              .files = {file("ok", "1"), m_files / "missing.png"}}),
                 cUnreadableFileError);
    EXPECT_EQ(types_named("never made"), 0);
    EXPECT_EQ(documents(), before);

    // A step that fails after the type and the parts were written (an
    // episode of another patient) leaves none of them.
    const auto other = add_person("Paul", "Meier");
    const auto foreign_episode = add_episode(add_encounter(other), "elsewhere");
    // The file is readable and the type is new, so this call passes the check that stopped the
    // first one and fails while storing. The kind of exception is not part of what is tested.
    EXPECT_ANY_THROW(create_document(cNewDocument{.type = std::string("never made"),
                                                  .encounter = m_encounter,
                                                  .episode = foreign_episode,
                                                  .files = {file("ok", "1")}}));
    EXPECT_EQ(types_named("never made"), 0);
    EXPECT_EQ(documents(), before);
    // Zero is the right number here, not a difference, because no document has been stored in this
    // test up to this point.
    EXPECT_EQ(count("SELECT count(*) FROM blobs.doc_obj"), 0);

    // In the caller's unit: its later failure takes the document back.
    {
        // create_document with a unit writes into that unit and leaves the commit to its owner.
        // The division by zero makes the transaction fail, and the block ends the unit's life
        // before the documents are counted again.
        qzUnitOfWork::cUnitOfWork unit;
        create_document(unit, cNewDocument{.type = std::int64_t(4),
                                           .encounter = m_encounter,
                                           .episode = m_episode,
                                           .files = {file("ok", "1")}});
        EXPECT_ANY_THROW(unit.run({qzPG2::cQuery("SELECT 1/0")}));
    }
    EXPECT_EQ(documents(), before);
}

// A document filed under an episode name finds the episode of that name
// outside any issue (or in the issue asked for) and sets its open state;
// an episode of that name inside another issue is not it, and filing a
// document neither closes nor re-opens it.
TEST_F(DocumentUnits, AFiledDocumentsEpisodeByNameIsLookedForOnlyWhereItWouldBeMade)
{
    const auto lung = std::stoll(*dbo("INSERT INTO clin.health_issue (fk_encounter, description) "
                                      "VALUES ($1, 'Lung disease') RETURNING pk",
                                      {std::to_string(m_encounter)}));
    // This open episode has the wanted name but lies inside the issue. It exists before anything
    // is filed, so a search by name alone would find it in the first case and fail the test.
    const auto in_issue = add_episode(m_encounter, "Documents", true, std::to_string(lung));
    // The cast to text makes PostgreSQL spell a boolean as "true" or "false", which is what the
    // cases compare with, instead of "t" or "f".
    auto open_of = [&](std::int64_t pk) { return *dbo("SELECT is_open::text FROM clin.episode WHERE pk = $1", {std::to_string(pk)}); };
    // An episode outside any issue has a null key here, which arrives as an empty optional and
    // becomes "none".
    auto issue_of = [&](std::int64_t pk) {
        return dbo("SELECT fk_health_issue::text FROM clin.episode WHERE pk = $1", {std::to_string(pk)}).value_or("none");
    };
    struct cCase {
        const char* name;
        bool open;
        std::optional<std::int64_t> issue;
        std::string expected_issue;
    };
    // The order matters. The second case expects to find the episode that the first one made, and
    // to turn its state from closed to open; the third must go to the episode prepared inside the
    // issue.
    const cCase cases[] = {
        {"closed, outside any issue", false, std::nullopt, "none"},
        {"the same again, re-opened", true, std::nullopt, "none"},
        {"in the issue", false, lung, std::to_string(lung)},
    };
    std::optional<std::int64_t> outside;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The episode is given by name, so new_episode_issue decides where it is looked for.
        // new_episode_open applies to an episode that is found as well as to one that is made.
        auto d = create_document(cNewDocument{.type = std::int64_t(4),
                                              .encounter = m_encounter,
                                              .episode = std::string("Documents"),
                                              .new_episode_open = c.open,
                                              .new_episode_issue = c.issue,
                                              .files = {file("a", "1")}});
        EXPECT_EQ(issue_of(d.pk_episode()), c.expected_issue);
        EXPECT_EQ(open_of(d.pk_episode()), c.open ? "true" : "false");
        // The first case leaves its episode's key in outside and the second compares with it. The
        // third has an issue and takes the other branch, where the key must be that of in_issue.
        if (!c.issue) {
            if (outside) {
                EXPECT_EQ(d.pk_episode(), *outside) << "found again, not made twice";
            }
            outside = d.pk_episode();
        } else {
            EXPECT_EQ(d.pk_episode(), in_issue);
        }
    }
    // The issue's running episode was closed only where asked for in it.
    EXPECT_EQ(count("SELECT count(*) FROM clin.episode WHERE description = 'Documents'"), 2);
}

// Stores a review of one part together with unsaved edits of the document and the part, then a
// review of the whole document. Two parts are needed so that the first step has one that must stay
// as it was.
TEST_F(DocumentUnits, AReviewIsStoredWithItsNewEpisodeTypeAndResponsibility)
{
    auto doc = create_document(cNewDocument{
        .type = std::int64_t(4), .encounter = m_encounter, .episode = m_episode, .files = {file("a", "1"), file("b", "2")}});
    const auto someone = std::stoll(add_staff("someone", "SO"));
    // Another member of staff is made responsible for both parts, so that taking over is visible
    // as a change. The part to review is read after this update and so starts from the current
    // row.
    dbo("UPDATE blobs.doc_obj SET fk_intended_reviewer = $1", {std::to_string(someone)});
    auto part = doc.parts()[1];
    // Neither this setter nor the next is followed by save(). Storing these pending edits is the
    // job of store_review, in the same unit as the review.
    doc.set_comment(std::string("from the lab"));
    part.set_filename(std::string("renamed.pdf"));

    // Type and episode are both new names, so both have to be made, and the encounter is given for
    // the new episode to belong to. The result carries the stored document and part, which are
    // checked through references into it.
    auto stored = store_review({.document = doc,
                                .part = part,
                                .type = std::string("lab sheet"),
                                .episode = std::string("anaemia work-up"),
                                .encounter = m_encounter,
                                .review = cReviewFlags{.technically_abnormal = false, .clinically_relevant = true},
                                .take_responsibility = true,
                                .my_staff = m_staff});
    ASSERT_TRUE(stored.ok()) << stored.message();
    const auto& d = stored.value().document;
    EXPECT_EQ(d.type(), "lab sheet");
    EXPECT_EQ(d.episode(), "anaemia work-up");
    EXPECT_EQ(d.comment(), "from the lab");
    EXPECT_EQ(dbo("SELECT is_open::text FROM clin.episode WHERE pk = $1", {std::to_string(d.pk_episode())}), "true");
    const auto& p = *stored.value().part;
    EXPECT_EQ(p.filename(), "renamed.pdf");
    EXPECT_TRUE(p.reviewed_by_you());
    EXPECT_EQ(p.pk_intended_reviewer(), m_staff) << "the user took over";
    EXPECT_EQ(doc.parts()[0].pk_intended_reviewer(), someone) << "only the reviewed part changes hands";
    EXPECT_FALSE(doc.parts()[0].reviewed());

    // The whole document: every part reviewed, the user responsible for all.
    ASSERT_TRUE(doc.refetch_payload(true));
    // Without a part the review covers the whole document, including the part already reviewed
    // above. Type and episode go in as keys this time, so nothing new has to be made and no
    // encounter is given.
    auto whole = store_review({.document = doc,
                               .type = doc.pk_type(),
                               .episode = doc.pk_episode(),
                               .review = cReviewFlags{},
                               .take_responsibility = true,
                               .my_staff = m_staff});
    ASSERT_TRUE(whole.ok()) << whole.message();
    for (auto& q : doc.parts()) {
        EXPECT_TRUE(q.reviewed_by_you());
        EXPECT_EQ(q.pk_intended_reviewer(), m_staff);
    }
}

// The document is changed in the database between reading and storing. The request also asks for a
// new type and a new episode, so that there is something which a half-stored unit would leave
// behind.
TEST_F(DocumentUnits, AReviewOfADocumentChangedElsewhereStoresNothing)
{
    auto doc = create_document(
        cNewDocument{.type = std::int64_t(4), .encounter = m_encounter, .episode = m_episode, .files = {file("a", "1")}});
    auto part = doc.parts()[0];
    // This edit exists in memory alone. It is the one that must lose against the comment written
    // directly to the row below.
    doc.set_comment(std::string("mine"));
    // Another workstation edits the document meanwhile.
    dbo("UPDATE blobs.doc_med SET comment = 'theirs' WHERE pk = $1", {std::to_string(doc.pk())});

    auto stored = store_review({.document = doc,
                                .part = part,
                                .type = std::string("brand new type"),
                                .episode = std::string("brand new episode"),
                                .encounter = m_encounter,
                                .review = cReviewFlags{}});
    ASSERT_FALSE(stored.ok());
    // A conflict is returned as a kind of failure and not thrown, so a caller can tell it from
    // other failures and read the document again.
    EXPECT_EQ(stored.kind(), qzResult::eFailure::conflict);
    EXPECT_EQ(dbo("SELECT comment FROM blobs.doc_med WHERE pk = $1", {std::to_string(doc.pk())}), "theirs");
    EXPECT_EQ(types_named("brand new type"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM clin.episode WHERE description = 'brand new episode'"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM blobs.reviewed_doc_objs"), 0);
}

}  // namespace
