// The Attach documents page through the real panel against the test
// database: files and folders dropped become the parts of one new document
// stored whole with a newly typed type; a save that fails on its way stores
// nothing and keeps the parts for another try; an unreadable file is refused
// before anything is stored; one file stored through the import signal, as
// the letters and the form printing send it.

#include "qzDocsGuiSupport.hpp"

#include "qzDocumentWidgetsScan.hpp"
#include "qzGuiHelpers.hpp"
#include "qzMainMenu.hpp"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/listbox.h>

#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using namespace qzDocumentWidgets;
namespace fs = std::filesystem;
using qzGuiHelpers::from_wx;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Drives the real attach page, and the two import routes that bypass it, against a test database,
// then checks the stored rows with SQL. SetUp prepares a patient, an active encounter, an episode
// and a folder for input files; a test then opens the page, adds files, fills the fields and
// saves. Work finishes in the event loop, so the tests pump events until a state changes before
// they look at the result. Message texts and status lines are collected and compared as well,
// since a refusal shows itself there while the tables stay unchanged.
class cAttachDb : public qzDocsGuiTest::cDocsFixture {
protected:
    void SetUp() override
    {
        qzDocsGuiTest::cDocsFixture::SetUp();
        // A skip or fatal failure in the base SetUp returns only from that function, so it has to
        // be checked again before the database is used.
        if (IsSkipped() || HasFatalFailure()) return;
        patient = add_person("Anna", "Weber");
        activate(patient);
        // The episode hangs on the active encounter, so the patient must have been activated
        // first.
        episode = add_episode(active_encounter(), "wound care");
        files = _home / "incoming";
        fs::create_directories(files);
    }
    // The name may contain a folder, as in "report/report.pdf"; the caller creates that folder
    // beforehand. The full path is returned because the part list and the stored file name are
    // compared with it.
    fs::path file(const std::string& name, const std::string& content)
    {
        const fs::path p = files / name;
        qzTestFiles::spit(p, content);
        return p;
    }
    cScanIdxDocsPnl* open_page()
    {
        auto* page = place(new cScanIdxDocsPnl(frame()));
        qzGuiTest::pump_for(20);
        return page;
    }
    void fill_fields(cScanIdxDocsPnl* page, const std::string& type)
    {
        // The episode is set with its key as data, so it counts as a picked one. The type below
        // gets text alone, which is how a newly typed type reaches the save.
        qzGuiTest::find<qzEMRStructWidgets::cEpisodeSelectionPhraseWheel>(page, "_PhWheel_episode")
            ->SetText("wound care", {.data = qzValue::cValue(episode)});
        qzGuiTest::find<cDocumentTypeSelectionPhraseWheel>(page, "_PhWheel_doc_type")
            ->SetText(type, {.suppress_smarts = true});
        qzGuiTest::find<wxTextCtrl>(page, "_TBOX_description")->SetValue("three views of the left shin");
    }
    // Clicks save and waits until the page is no longer busy, up to 15 seconds. The short pump
    // before the wait lets the click take effect, so that the idle state before the save isn't
    // mistaken for its end. A test that expects a message must have its message collector alive
    // before calling this.
    void save(cScanIdxDocsPnl* page)
    {
        qzGuiTest::click(qzGuiTest::find(page, "_BTN_save"));
        qzGuiTest::pump_for(20);
        EXPECT_TRUE(qzGuiTest::pump_until([&] { return !page->busy(); }, 15000));
        qzGuiTest::pump_for(20);
    }
    std::vector<std::string> list_entries(cScanIdxDocsPnl* page)
    {
        std::vector<std::string> out;
        auto* list = qzGuiTest::find<wxListBox>(page, "_LBOX_doc_pages");
        for (unsigned i = 0; i < list->GetCount(); ++i) out.push_back(from_wx(list->GetString(i)));
        return out;
    }

    // Keys of the rows made in SetUp; the tests put them into queries and expected strings.
    std::int64_t patient = 0, episode = 0;
    fs::path files;
};

TEST_F(cAttachDb, TwoImagesAndAPdfBecomeOneDocumentWithANewTypeStoredWhole)
{
    auto* page = open_page();
    const auto a = file("shin-front.png", "PNG front"), b = file("shin-side.png", "PNG side");
    fs::create_directories(files / "report" / "nested");
    const auto pdf = file("report/report.pdf", "%PDF-1.4 findings");
    file("report/nested/skipped.txt", "not one level down");
    // Two files and a folder go in as one drop. The folder is opened one level deep: report.pdf
    // becomes part 3, while nested/skipped.txt is left out.
    page->add_filenames({a.string(), b.string(), (files / "report").string()});
    EXPECT_THAT(list_entries(page), ElementsAre("part 1: " + a.string(), "part 2: " + b.string(), "part 3: " + pdf.string()));
    fill_fields(page, "wound photo series");
    auto* reviewed = qzGuiTest::find<wxCheckBox>(page, "_ChBOX_reviewed");
    reviewed->SetValue(true);
    // SetValue changes a wxCheckBox without sending an event, so the click's event is sent by hand
    // for the page to react to the tick.
    wxCommandEvent e(wxEVT_CHECKBOX, reviewed->GetId());
    e.SetEventObject(reviewed);
    reviewed->HandleWindowEvent(e);
    qzGuiTest::find<wxCheckBox>(page, "_ChBOX_relevant")->SetValue(true);

    qzDocsGuiTest::cMessageAnswers boxes;
    save(page);
    EXPECT_TRUE(boxes.texts.empty()) << (boxes.texts.empty() ? "" : boxes.texts[0]);
    EXPECT_THAT(statuses, ::testing::Contains("Successfully saved new document."));
    EXPECT_TRUE(page->acquired_pages().empty()) << "the page starts afresh";

    const auto doc = dbo("SELECT d.pk FROM blobs.doc_med d JOIN blobs.doc_type t ON t.pk = d.fk_type "
                         "WHERE t.name = 'wound photo series' AND d.fk_episode = $1",
                         {std::to_string(episode)});
    // The key is dereferenced in the queries below, so the test has to stop here if no document
    // was found.
    ASSERT_TRUE(doc);
    EXPECT_EQ(dbo("SELECT is_user_defined::text FROM blobs.doc_type WHERE name = 'wound photo series'"), "true");
    // One string checks order, file name, bytes and reviewer of the parts together, each as
    // name=content@reviewer, joined by "|" in seq_idx order. A part with a null in one of these
    // would drop out of string_agg and make the comparison fail.
    EXPECT_EQ(dbo("SELECT string_agg(filename || '=' || convert_from(data, 'SQL_ASCII') || '@' || fk_intended_reviewer, "
                  "'|' ORDER BY seq_idx) FROM blobs.doc_obj WHERE fk_doc = $1",
                  {*doc}),
              a.string() + "=PNG front@" + std::to_string(staff) + "|" + b.string() + "=PNG side@" +
                  std::to_string(staff) + "|" + pdf.string() + "=%PDF-1.4 findings@" + std::to_string(staff));
    // One review row per part: three parts give 3. The relevant box was ticked and the abnormal
    // one left alone, so the rows must carry exactly that pair.
    EXPECT_EQ(count("SELECT count(*) FROM blobs.reviewed_doc_objs r JOIN blobs.doc_obj o ON o.pk = r.fk_reviewed_row "
                    "WHERE o.fk_doc = $1 AND r.clinically_relevant AND NOT r.is_technically_abnormal",
                    {*doc}),
              3);
    EXPECT_EQ(dbo("SELECT text FROM blobs.doc_desc WHERE fk_doc = $1", {*doc}), "three views of the left shin");
    // MatchesRegex has to match the whole text, so the reference must end in a dot, eight digits,
    // a hyphen and six digits.
    EXPECT_THAT(*dbo("SELECT ext_ref FROM blobs.doc_med WHERE pk = $1", {*doc}),
                ::testing::MatchesRegex(".*\\.[0-9]{8}-[0-9]{6}"));
    EXPECT_EQ(dbo("SELECT fk_encounter FROM blobs.doc_med WHERE pk = $1", {*doc}), std::to_string(active_encounter()));
}

TEST_F(cAttachDb, ASaveThatFailsOnItsWayStoresNothingAndKeepsThePartsForAnotherTry)
{
    auto* page = open_page();
    page->add_filenames({file("one.png", "1").string(), file("two.png", "2").string()});
    fill_fields(page, "typed in anew");
    // The parts cannot be written: the document and its new type are
    // written before them in the same unit.
    dbo("REVOKE INSERT ON blobs.doc_obj FROM \"qz-staff\"");
    {
        qzDocsGuiTest::cMessageAnswers boxes;
        save(page);
        // The count is asserted before the first text is read, as indexing an empty vector would
        // be undefined.
        ASSERT_EQ(boxes.texts.size(), 1u);
        EXPECT_THAT(boxes.texts[0], HasSubstr("Cannot create new document."));
    }
    // Both rows were written before the parts failed, so zero in both tables shows that the whole
    // unit was rolled back.
    EXPECT_EQ(count("SELECT count(*) FROM blobs.doc_med"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM blobs.doc_type WHERE name = 'typed in anew'"), 0);
    // The parts, the description and the enabled button together are what a second try needs
    // without typing anything again.
    EXPECT_EQ(page->acquired_pages().size(), 2u);
    EXPECT_EQ(from_wx(qzGuiTest::find<wxTextCtrl>(page, "_TBOX_description")->GetValue()), "three views of the left shin");
    EXPECT_TRUE(qzGuiTest::find(page, "_BTN_save")->IsEnabled());

    // Once the parts can be written the same page makes exactly one document.
    dbo("GRANT INSERT (fk_doc, seq_idx, comment, fk_intended_reviewer, filename, data) ON blobs.doc_obj TO \"qz-staff\"");
    // Nothing is filled in again: the page saves what it kept. Exactly one document with two parts
    // also shows that the failed try left nothing behind.
    save(page);
    EXPECT_EQ(count("SELECT count(*) FROM blobs.doc_med"), 1);
    EXPECT_EQ(count("SELECT count(*) FROM blobs.doc_obj"), 2);

    // An unreadable file is refused before anything is stored.
    page->add_filenames({file("three.png", "3").string()});
    // The file goes away only after it was added, so the refusal has to come from the save and not
    // from the drop.
    fs::remove(files / "three.png");
    fill_fields(page, "another new type");
    {
        qzDocsGuiTest::cMessageAnswers boxes;
        save(page);
        ASSERT_EQ(boxes.texts.size(), 1u);
        EXPECT_THAT(boxes.texts[0], HasSubstr((files / "three.png").string()));
    }
    // The one document is from the successful save above. That save also emptied the part list, so
    // the single part still held is three.png.
    EXPECT_EQ(count("SELECT count(*) FROM blobs.doc_med"), 1);
    EXPECT_EQ(count("SELECT count(*) FROM blobs.doc_type WHERE name = 'another new type'"), 0);
    EXPECT_EQ(page->acquired_pages().size(), 1u);

#ifdef QZ_TEST_ARTEFACT_DIR
    page->add_filenames({file("four.png", "4").string()});
    const fs::path shot = fs::path(QZ_TEST_ARTEFACT_DIR) / "attach-documents-page.png";
    fs::create_directories(shot.parent_path());
    EXPECT_TRUE(qzMainMenu::save_screenshot(frame(), shot));
#endif
}

// A file larger than a part holds is refused by name and limit before
// anything is stored, without being read (it takes no room on disk here).
TEST_F(cAttachDb, AFileLargerThanAPartHoldsIsRefusedBeforeAnythingIsStored)
{
    auto* page = open_page();
    const fs::path huge = file("whole-body-ct.tif", "");
    // One byte past the limit is the closest size that must be refused.
    fs::resize_file(huge, qzDocuments::k_max_part_bytes + 1);
    // The acceptable file comes first, so zero documents afterwards shows that a later part's size
    // is checked before an earlier part is kept in the database.
    page->add_filenames({file("letter.png", "1").string(), huge.string()});
    fill_fields(page, "a type never made");
    {
        qzDocsGuiTest::cMessageAnswers boxes;
        save(page);
        ASSERT_EQ(boxes.texts.size(), 1u);
        EXPECT_THAT(boxes.texts[0], HasSubstr(huge.string()));
        EXPECT_THAT(boxes.texts[0], HasSubstr("larger than the 1000 MiB a document part can hold"));
    }
    EXPECT_EQ(count("SELECT count(*) FROM blobs.doc_med"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM blobs.doc_type WHERE name = 'a type never made'"), 0);
    EXPECT_EQ(page->acquired_pages().size(), 2u) << "the parts stay for another try";
}

// The main window's default width is about 800 px: every control of the
// page, the part list and its buttons included, lies inside the page there,
// without scrolling sideways.
TEST_F(cAttachDb, ThePageFitsAWindowOf800By600)
{
    frame()->SetClientSize(800, 600);
    auto* page = open_page();
    page->add_filenames({file("a-rather-long-name-of-a-scanned-referral-letter.png", "1").string()});
    frame()->Layout();
    qzGuiTest::pump_for(50);
    // Should the window not take the requested size, the measurements below would say nothing
    // about 800 by 600, so the test stops.
    ASSERT_EQ(frame()->GetClientSize(), wxSize(800, 600));

    // Page and controls are both measured in screen coordinates, which lets controls nested at
    // different depths be compared without adding up their parents' offsets.
    const wxRect inside(page->GetScreenPosition(), page->GetClientSize());
    EXPECT_LE(page->GetVirtualSize().GetWidth(), page->GetClientSize().GetWidth()) << "scrolls sideways";
    std::vector<wxWindow*> controls;
    // Walks the window tree to its full depth, since controls may sit inside inner panels. It is a
    // std::function because the lambda has to call itself by name.
    std::function<void(wxWindow*)> collect = [&](wxWindow* w) {
        for (auto* child : w->GetChildren()) {
            if (dynamic_cast<wxButton*>(child) || dynamic_cast<wxListBox*>(child) || dynamic_cast<wxCheckBox*>(child))
                controls.push_back(child);
            collect(child);
        }
    };
    collect(page);
    // Without this lower bound an empty list would pass the loop below without checking a single
    // control.
    ASSERT_GE(controls.size(), 10u);  // six buttons, the part list, three check boxes
    for (auto* c : controls) {
        const wxRect r(c->GetScreenPosition(), c->GetSize());
        // Contains needs the whole rectangle inside the page, so a control cut off at an edge
        // fails too. The message gives the position relative to the page's corner.
        EXPECT_TRUE(inside.Contains(r)) << from_wx(c->GetName()) << " at " << r.x - inside.x << "," << r.y - inside.y
                                        << " size " << r.width << "x" << r.height;
    }

#ifdef QZ_TEST_ARTEFACT_DIR
    const fs::path shot = fs::path(QZ_TEST_ARTEFACT_DIR) / "attach-documents-page-800x600.png";
    fs::create_directories(shot.parent_path());
    EXPECT_TRUE(qzMainMenu::save_screenshot(frame(), shot));
#endif
}

// The save checks parts, then type, then episode, and stops at the first that is missing. Each
// round supplies just the one thing last complained about, and the collected texts grow by one: 1,
// 2, 3.
TEST_F(cAttachDb, TheChecksAndADropWithoutPatient)
{
    auto* page = open_page();
    qzDocsGuiTest::cMessageAnswers boxes;
    save(page);
    ASSERT_EQ(boxes.texts.size(), 1u);
    EXPECT_THAT(boxes.texts[0], ::testing::StartsWith("No parts to save. Aquire some parts first."));
    page->add_filenames({file("one.png", "1").string()});
    save(page);
    ASSERT_EQ(boxes.texts.size(), 2u);
    EXPECT_THAT(boxes.texts[1], ::testing::StartsWith("No document type applied."));
    qzGuiTest::find<cDocumentTypeSelectionPhraseWheel>(page, "_PhWheel_doc_type")->SetText("x", {.suppress_smarts = true});
    save(page);
    ASSERT_EQ(boxes.texts.size(), 3u);
    EXPECT_THAT(boxes.texts[2], ::testing::StartsWith("You must select an episode"));
    EXPECT_EQ(count("SELECT count(*) FROM blobs.doc_type WHERE name = 'x'"), 0) << "nothing stored by the checks";

    qzPerson::set_active_patient(qzPerson::unset_patient);
    // The page learns of the patient change through the event loop, so events are pumped before
    // its parts are looked at.
    qzGuiTest::pump_for(30);
    EXPECT_TRUE(page->acquired_pages().empty()) << "a patient change resets the page";
    // Without a patient the drop is turned away at once: no part is added and the reason goes to
    // the status line.
    page->add_filenames({file("two.png", "2").string()});
    EXPECT_TRUE(page->acquired_pages().empty());
    EXPECT_THAT(statuses, ::testing::Contains("Cannot accept new documents. No active patient."));
}

TEST_F(cAttachDb, TheImportSignalFilesOneFileAndGivesThePatientLockBack)
{
    // The receiver has to be in place before the signal is sent, or nobody would file the letter.
    install_import_receiver();
    const auto letter = file("letter.odt", "PK the letter");
    // The lock is taken here as the sender's side would hold it; unlock_patient in the signal asks
    // for it to be released after the import.
    qzPerson::qzCurrentPatient().set_locked(true);
    // The patient has an episode: the user picks it in the episode list.
    qzGuiTest::cModalDriver pick({[](wxDialog& d) {
        auto* dlg = dynamic_cast<qzEMRStructWidgets::cEpisodeListSelectorDlg*>(&d);
        ASSERT_NE(dlg, nullptr);
        EXPECT_EQ(from_wx(d.GetTitle()), "Select the episode under which to file the document ...");
        // The list may fill after the dialog opens, so row 0 can be selected only once there is a
        // row.
        EXPECT_TRUE(qzGuiTest::pump_until([&] { return dlg->list().GetItemCount() > 0; }));
        dlg->set_selections({0});
        d.EndModal(wxID_OK);
    }});
    // Sent from another thread, as the office's bridge does.
    std::thread([&] {
        // The sending thread is joined before this thread pumps events again, so send has to
        // return without waiting for the import or its dialog; otherwise the join would never end.
        qzDispatcher::send("import_document_from_file", {{"filename", letter.string()},
                                                         {"document_type", std::string("office letter")},
                                                         {"unlock_patient", true}});
    }).join();
    // The released lock is the sign that the import has ended, so the document must already be
    // stored when it goes back.
    EXPECT_TRUE(qzGuiTest::pump_until([&] { return !qzPerson::qzCurrentPatient().locked(); }, 15000));
    EXPECT_EQ(dbo("SELECT t.name || ':' || o.filename || ':' || d.fk_episode FROM blobs.doc_med d "
                  "JOIN blobs.doc_type t ON t.pk = d.fk_type JOIN blobs.doc_obj o ON o.fk_doc = d.pk"),
              "office letter:" + letter.string() + ":" + std::to_string(episode));
    EXPECT_THAT(statuses, ::testing::Contains("Imported new document from [" + letter.string() + "]."));
}

TEST_F(cAttachDb, AFileOfAPatientWithoutEpisodesGoesUnderAClosedDocumentsEpisodeAndCancellingStoresNothing)
{
    const auto fresh = add_person("Paul", "Meier");
    activate(fresh);
    const auto scan = file("scan.png", "png");
    std::optional<qzDocuments::cDocument> made;
    // A flag of its own is needed because an empty result is also a valid answer, given when the
    // user cancels.
    bool done = false;
    // No dialog driver is set up here: with no episode to choose from, the file has to be stored
    // without asking.
    save_file_as_new_document(frame(), scan.string(), "scanned letter",
                              {.on_done = [&](std::optional<qzDocuments::cDocument> d) {
                                  made = std::move(d);
                                  done = true;
                              }});
    ASSERT_TRUE(qzGuiTest::pump_until([&] { return done; }, 15000));
    ASSERT_TRUE(made);
    EXPECT_EQ(made->episode(), "Documents");
    EXPECT_EQ(dbo("SELECT is_open::text FROM clin.episode WHERE pk = $1", {std::to_string(made->pk_episode())}), "false");

    // Now the patient has an episode: cancelling the choice stores nothing
    // and still gives the lock back.
    qzPerson::qzCurrentPatient().set_locked(true);
    // Left at true from the first call, the flag would end the next wait at once. The first
    // document is still in made, so finding it empty later shows that the cancelled call really
    // reported back.
    done = false;
    qzGuiTest::cModalDriver cancel({[](wxDialog& d) { d.EndModal(wxID_CANCEL); }});
    save_file_as_new_document(frame(), scan.string(), "scanned letter",
                              {.unlock_patient = true, .on_done = [&](std::optional<qzDocuments::cDocument> d) {
                                  made = std::move(d);
                                  done = true;
                              }});
    ASSERT_TRUE(qzGuiTest::pump_until([&] { return done; }, 15000));
    EXPECT_FALSE(made);
    EXPECT_FALSE(qzPerson::qzCurrentPatient().locked());
    // The one document is from the first call; the cancelled one added none.
    EXPECT_EQ(count("SELECT count(*) FROM blobs.doc_med"), 1);
}

}  // namespace
