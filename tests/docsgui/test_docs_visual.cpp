// Visual progress notes through a stand-in image editor against the test
// database: the editor's argument vector, a new note from a file on disk
// stored under the closed episode "visual progress notes", its thumbnail,
// and editing it again from the strip: a changed image replaces the part, an
// unchanged one is stored only when the user says so, a failing editor
// changes nothing; no edit leaves a file behind, and a note the database
// refuses leaves no episode behind.

#include "qzDocsGuiSupport.hpp"

#include "qzCfg.hpp"
#include "qzGuiHelpers.hpp"
#include "qzMainMenu.hpp"
#include "qzSurgery.hpp"
#include "qzTools.hpp"
#include "qzVisualSoapWidgets.hpp"

#include <wx/image.h>
#include <wx/statbmp.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using namespace qzVisualSoapWidgets;
namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(VisualNoteEditor, TheFileNameGoesWhereTheCommandSaysAsOneArgument)
{
    const std::string f = "/tmp/my note.png";
    struct {
        const char* command;
        std::vector<std::string> argv;
    } cases[] = {
        {"paint", {"paint", f}},
        {"paint --new", {"paint", "--new", f}},
        {"paint %(img)s --fit", {"paint", f, "--fit"}},
        {"paint --open=%(img)s --save=%(img)s", {"paint", "--open=" + f, "--save=" + f}},
        {"'/opt/my paint/paint' -q", {"/opt/my paint/paint", "-q", f}},
    };
    for (const auto& c : cases) {
        auto argv = editor_arguments(c.command, f);
        ASSERT_TRUE(argv) << c.command;
        EXPECT_EQ(argv.value(), c.argv) << c.command;
    }
    // A file name that looks like the placeholder is not searched again.
    EXPECT_THAT(editor_arguments("paint %(img)s", "%(img)s.png").value(), ElementsAre("paint", "%(img)s.png"));
    for (const char* bad : {"", "   ", "paint | tee x", "paint 'open"}) EXPECT_FALSE(editor_arguments(bad, f)) << bad;
}

class cVisualNotesDb : public qzDocsGuiTest::cDocsFixture {
protected:
    void SetUp() override
    {
        qzDocsGuiTest::cDocsFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        if (!wxImage::FindHandler(wxBITMAP_TYPE_PNG)) wxImage::AddHandler(new wxPNGHandler);
        // A temporary directory of this test's own: the files of edits in
        // other tests running meanwhile are not counted.
        const char* tmp = std::getenv("TMPDIR");
        m_old_tmpdir = tmp ? std::optional<std::string>(tmp) : std::nullopt;
        fs::create_directories(_home / "tmp");
        ::setenv("TMPDIR", (_home / "tmp").c_str(), 1);
        ASSERT_EQ(qzTools::process_tmp_dir(), _home / "tmp");
        patient = add_person("Anna", "Weber");
        activate(patient);
    }
    void TearDown() override
    {
        set_template_file_answerer({});
        if (m_old_tmpdir) ::setenv("TMPDIR", m_old_tmpdir->c_str(), 1);
        else ::unsetenv("TMPDIR");
        qzDocsGuiTest::cDocsFixture::TearDown();
    }
    // A PNG of one colour.
    fs::path png(const std::string& name, unsigned char red, int width = 60)
    {
        wxImage image(width, 40);
        image.SetRGB(wxRect(0, 0, width, 40), red, 40, 90);
        const fs::path p = _home / name;
        EXPECT_TRUE(image.SaveFile(p.string(), wxBITMAP_TYPE_PNG));
        return p;
    }
    void use_editor(const std::string& name)
    {
        qzTestGuiThread::cNotTheGuiThread prepare;  // as the user configured it before
        ASSERT_TRUE(qzCfg::cCfgSQL().set(k_editor_option, qzValue::cValue((bin / name).string()),
                                         {.workplace = qzSurgery::qzCurrentPractice().active_workplace()}));
    }
    // The private files of edits still on disk.
    static std::vector<fs::path> edit_files_left()
    {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(qzTools::process_tmp_dir()))
            if (e.path().filename().string().starts_with("qz-vnote-")) out.push_back(e.path());
        return out;
    }
    std::string part_data(std::int64_t doc)
    {
        return *dbo("SELECT encode(data, 'hex') FROM blobs.doc_obj WHERE fk_doc = $1", {std::to_string(doc)});
    }
    static std::string hex(const std::string& bytes)
    {
        static const char* digits = "0123456789abcdef";
        std::string out;
        for (unsigned char c : bytes) out += {digits[c >> 4], digits[c & 15]};
        return out;
    }
    // Runs an edit to its end and gives its outcome.
    eEditOutcome wait_for(std::optional<eEditOutcome>& outcome)
    {
        EXPECT_TRUE(qzGuiTest::pump_until([&] { return outcome.has_value(); }, 20000));
        qzGuiTest::pump_for(20);
        return outcome.value_or(eEditOutcome::cancelled);
    }

    std::int64_t patient = 0;

private:
    std::optional<std::string> m_old_tmpdir;
};

TEST_F(cVisualNotesDb, ANoteFromAFileIsStoredReviewedUnderTheClosedEpisodeAndEditedAgainFromItsThumbnail)
{
    const fs::path sketch = png("knee sketch.png", 200);
    const std::string original = qzTestFiles::slurp(sketch);
    const fs::path drawn = png("drawn.png", 20, 90);
    plant("vnote-editor", "cp '" + drawn.string() + "' \"$last\"");
    use_editor("vnote-editor");

    // No template in the database: the list is cancelled, the file chosen.
    set_template_file_answerer([sketch] { return std::optional(sketch); });
    std::optional<eEditOutcome> outcome;
    {
        qzGuiTest::cModalDriver dialogs({[](wxDialog& d) { d.EndModal(wxID_CANCEL); }});
        new_visual_progress_note(frame(), std::nullopt, [&](eEditOutcome o) { outcome = o; });
        EXPECT_EQ(wait_for(outcome), eEditOutcome::stored);
    }
    // The editor got a private copy as its one argument; the user's file is as it was.
    const auto args = args_of("vnote-editor");
    ASSERT_EQ(args.size(), 1u);
    EXPECT_NE(fs::path(args[0]), sketch);
    EXPECT_EQ(copy_of("vnote-editor"), original);
    EXPECT_EQ(qzTestFiles::slurp(sketch), original);
    EXPECT_THAT(edit_files_left(), ElementsAre());
    EXPECT_FALSE(qzPerson::qzCurrentPatient().locked());

    EXPECT_EQ(dbo("SELECT t.name || '|' || e.description || '|' || e.is_open || '|' || coalesce(e.fk_health_issue::text, '-') "
                  "FROM blobs.doc_med d JOIN blobs.doc_type t ON t.pk = d.fk_type JOIN clin.episode e ON e.pk = d.fk_episode"),
              "visual progress note|visual progress notes|false|-");
    const auto doc = std::stoll(*dbo("SELECT pk FROM blobs.doc_med"));
    EXPECT_EQ(part_data(doc), hex(qzTestFiles::slurp(drawn)));
    EXPECT_EQ(count("SELECT count(*) FROM blobs.reviewed_doc_objs WHERE fk_reviewer = $1 AND clinically_relevant "
                    "AND NOT is_technically_abnormal",
                    {std::to_string(staff)}),
              1);

    // The strip shows it; a click edits it again.
    auto* strip = place(new cVisualSoapPresenterPnl(frame()));
    const auto episode = std::stoll(*dbo("SELECT fk_episode FROM blobs.doc_med"));
    strip->refresh(patient, {episode});
    ASSERT_TRUE(qzGuiTest::pump_until([&] { return !strip->refresh_pending() && !strip->thumbnails().empty(); }));
    ASSERT_EQ(strip->thumbnails().size(), 1u);
    EXPECT_EQ(strip->thumbnails()[0]->GetBitmap().GetHeight(), 30);
#ifdef QZ_TEST_ARTEFACT_DIR
    frame()->Layout();
    qzGuiTest::pump_for(100);
    const fs::path shot = fs::path(QZ_TEST_ARTEFACT_DIR) / "visual-notes-strip.png";
    fs::create_directories(shot.parent_path());
    EXPECT_TRUE(qzMainMenu::save_screenshot(frame(), shot));
#endif

    struct cCase {
        const char* what;
        std::string tail;  // what the stand-in editor does
        int answer;        // to the question about an unchanged image
        eEditOutcome outcome;
        std::string data_after;
        std::vector<std::string> box;  // message boxes shown, by their start
    } cases[] = {
        {"a changed image replaces the part", "cp '" + png("second.png", 120, 70).string() + "' \"$last\"", wxID_NO,
         eEditOutcome::stored, hex(qzTestFiles::slurp(_home / "second.png")), {}},
        {"unchanged and not wanted", "exit 0", wxID_NO, eEditOutcome::unchanged,
         hex(qzTestFiles::slurp(_home / "second.png")), {"You either created a visual progress note"}},
        {"a failing editor", "printf broken > \"$last\"; exit 3", wxID_YES, eEditOutcome::failed,
         hex(qzTestFiles::slurp(_home / "second.png")), {"There was a problem with running the editor"}},
        {"unchanged but wanted", "exit 0", wxID_YES, eEditOutcome::stored,
         hex(qzTestFiles::slurp(_home / "second.png")), {"You either created a visual progress note"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(bin / "vnote-editor.args");
        plant("vnote-editor", c.tail);
        qzDocsGuiTest::cMessageAnswers boxes(c.answer);
        // The part as the thumbnail holds it (the page read it on a worker).
        auto part = [&] {
            const qzTestGuiThread::cNotTheGuiThread own_read;
            return qzDocuments::cDocument::load_existing(doc).parts().front();
        }();
        std::optional<eEditOutcome> again;
        edit_visual_progress_note(frame(), {.doc_part = part,
                                            .discard_unmodified = true,
                                            .on_done = [&](eEditOutcome o, std::optional<qzDocuments::cDocument>) { again = o; }});
        EXPECT_EQ(wait_for(again), c.outcome);
        EXPECT_EQ(part_data(doc), c.data_after);
        ASSERT_EQ(boxes.texts.size(), c.box.size());
        for (std::size_t i = 0; i < c.box.size(); ++i) EXPECT_THAT(boxes.texts[i], StartsWith(c.box[i]));
        EXPECT_THAT(edit_files_left(), ElementsAre());
        EXPECT_FALSE(qzPerson::qzCurrentPatient().locked());
    }
    EXPECT_EQ(count("SELECT count(*) FROM blobs.doc_obj"), 1) << "edits never add a part";
}

TEST_F(cVisualNotesDb, WithoutAnEditorNothingIsStoredAndAnIssuesNoteGoesIntoThatIssue)
{
    // No editor: the user is asked for one and cancels.
    set_template_file_answerer([this] { return std::optional(png("a.png", 10)); });
    std::optional<eEditOutcome> outcome;
    {
        qzGuiTest::cModalDriver dialogs({[](wxDialog& d) { d.EndModal(wxID_CANCEL); },    // templates
                                         [](wxDialog& d) { d.EndModal(wxID_CANCEL); }});  // the editor's command
        new_visual_progress_note(frame(), std::nullopt, [&](eEditOutcome o) { outcome = o; });
        EXPECT_EQ(wait_for(outcome), eEditOutcome::cancelled);
    }
    EXPECT_THAT(statuses, ::testing::Contains("Editor for visual progress note not configured."));
    EXPECT_EQ(count("SELECT count(*) FROM blobs.doc_med"), 0);
    EXPECT_THAT(edit_files_left(), ElementsAre());
    EXPECT_FALSE(qzPerson::qzCurrentPatient().locked());

    // An issue's note: the closed episode of that name inside the issue.
    plant("vnote-editor", "printf changed >> \"$last\"");
    use_editor("vnote-editor");
    const auto issue = *dbo("INSERT INTO clin.health_issue (fk_encounter, description) VALUES ($1, 'knee') RETURNING pk",
                            {std::to_string(active_encounter())});
    outcome.reset();
    {
        qzGuiTest::cModalDriver dialogs({[](wxDialog& d) { d.EndModal(wxID_CANCEL); }});
        new_visual_progress_note(frame(), qzEMRStructItems::cProblemKey{.pk_patient = patient,
                                                                        .pk_health_issue = std::stoll(issue)},
                                 [&](eEditOutcome o) { outcome = o; });
        EXPECT_EQ(wait_for(outcome), eEditOutcome::stored);
    }
    EXPECT_EQ(dbo("SELECT e.description || '|' || e.is_open || '|' || e.fk_health_issue FROM blobs.doc_med d "
                  "JOIN clin.episode e ON e.pk = d.fk_episode"),
              "visual progress notes|false|" + issue);
}

TEST_F(cVisualNotesDb, ARefusedNoteLeavesNoNewEpisode)
{
    plant("vnote-editor", "printf changed >> \"$last\"");
    use_editor("vnote-editor");
    set_template_file_answerer([this] { return std::optional(png("a.png", 10)); });
    dbo(R"(CREATE FUNCTION public.refuse_note() RETURNS trigger LANGUAGE plpgsql AS
           $$ BEGIN RAISE EXCEPTION 'refused by the test'; END; $$)");
    dbo("CREATE TRIGGER refuse_note BEFORE INSERT ON blobs.doc_med FOR EACH ROW EXECUTE FUNCTION public.refuse_note()");
    const auto issue = *dbo("INSERT INTO clin.health_issue (fk_encounter, description) VALUES ($1, 'knee') RETURNING pk",
                            {std::to_string(active_encounter())});
    // Without a problem (outside any issue) and from an issue's editor.
    const std::optional<qzEMRStructItems::cProblemKey> problems[] = {
        std::nullopt, qzEMRStructItems::cProblemKey{.pk_patient = patient, .pk_health_issue = std::stoll(issue)}};
    for (const auto& problem : problems) {
        SCOPED_TRACE(problem ? "in an issue" : "outside any issue");
        std::optional<eEditOutcome> outcome;
        {
            qzGuiTest::cModalDriver dialogs({[](wxDialog& d) { d.EndModal(wxID_CANCEL); }});
            new_visual_progress_note(frame(), problem, [&](eEditOutcome o) { outcome = o; });
            EXPECT_EQ(wait_for(outcome), eEditOutcome::failed);
        }
        EXPECT_EQ(count("SELECT count(*) FROM clin.episode WHERE description = 'visual progress notes'"), 0);
        EXPECT_EQ(count("SELECT count(*) FROM blobs.doc_med"), 0);
        EXPECT_FALSE(qzPerson::qzCurrentPatient().locked());
        EXPECT_THAT(edit_files_left(), ElementsAre());
    }
}

}  // namespace
