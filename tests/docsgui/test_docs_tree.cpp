// The Documents page through the real tree against the test database: the
// four orders with their groups and counts, a part shown through a stand-in
// viewer, a review signed in the dialog that the tree then shows, print
// scripts that get their files after "--" from a directory that goes when
// they end, and the raise with the inbox's sort order.

#include "qzDocsGuiSupport.hpp"

#include "qzDocumentWidgetsTree.hpp"
#include "qzGuiHelpers.hpp"
#include "qzMainMenu.hpp"
#include "qzShowMedDocs.hpp"

#include <wx/checkbox.h>
#include <wx/dirdlg.h>
#include <wx/modalhook.h>
#include <wx/msgdlg.h>
#include <wx/radiobut.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using namespace qzDocumentWidgets;
namespace fs = std::filesystem;
using qzGuiHelpers::from_wx;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Runs the Documents page in a real frame against the test database. Each test files its own
// persons, encounters and documents, puts the page up with open_page, and reads the tree back
// through children and labels, as a user would see it. Picking another order, activating another
// patient or rereading the data takes effect only while events are pumped, so wait_filled has to
// stand between such a step and the next look at the items. The tests also follow the actions on a
// document (show, review, print, export) out to the scripts, dialogs, rows and folders they touch.
class cDocTreeDb : public qzDocsGuiTest::cDocsFixture {
protected:
    cSelectablySortedDocTreePnl* open_page(std::int64_t patient)
    {
        // The page is made before the patient is activated, so the tree has to fill itself in
        // answer to the change of patient.
        auto* page = place(new cSelectablySortedDocTreePnl(frame()));
        activate(patient);
        wait_filled(page->tree());
        return page;
    }
    void wait_filled(cDocTree& tree)
    {
        // Pending events have to reach the tree first. Without this the loop below could find the
        // old contents neither stale nor filling and end at once.
        qzGuiTest::pump_for(30);
        EXPECT_TRUE(qzGuiTest::pump_until([&] {
            // Each turn asks for a repopulation and then looks at both flags, as a fill may still
            // be under way when the call returns. Running into the limit is only an EXPECT, so the
            // test goes on and its later checks show what the tree held.
            tree.repopulate_ui();
            return !tree.data_stale() && !tree.filling();
        }, 10000));
        qzGuiTest::pump_for(20);
    }
    static std::vector<wxTreeItemId> children(const wxTreeCtrl& tree, const wxTreeItemId& item)
    {
        std::vector<wxTreeItemId> out;
        // The cookie carries the position from one call to the next, and an invalid item ends the
        // loop. Only direct children are collected; an item without any gives an empty vector.
        wxTreeItemIdValue cookie;
        for (auto c = tree.GetFirstChild(item, cookie); c.IsOk(); c = tree.GetNextChild(item, cookie)) out.push_back(c);
        return out;
    }
    static std::vector<std::string> labels(const wxTreeCtrl& tree, const wxTreeItemId& item)
    {
        std::vector<std::string> out;
        // Built on children(), so an index into the labels fits the same index into the items.
        for (const auto& c : children(tree, item)) out.push_back(from_wx(tree.GetItemText(c)));
        return out;
    }
    void click_radio(wxWindow* page, const char* name)
    {
        auto* r = qzGuiTest::find<wxRadioButton>(page, name);
        // SetValue moves the button but sends no event, so the page would not notice. The event a
        // user's click causes is therefore sent by hand, with the button as its source.
        r->SetValue(true);
        wxCommandEvent e(wxEVT_RADIOBUTTON, r->GetId());
        e.SetEventObject(r);
        r->HandleWindowEvent(e);
    }
    // The tree's documents by their clinical month, as the labels show them.
    static std::string month_of(const std::string& label) { return label.substr(label.find('/') - 2, 7); }
};

TEST_F(cDocTreeDb, DocumentsOfThreeTypesShowInEachOrderWithTheirGroupsAndCounts)
{
    const auto patient = add_person("Anna", "Weber");
    const auto enc = add_encounter(patient, "1 day");
    const auto asthma = add_episode(enc, "asthma"), knee = add_episode(enc, "knee");
    // The documents are filed as January, March, June of the year before and February, so a tree
    // that showed them in the order of filing would fail the checks on months.
    add_document(enc, asthma, 4, "2026-01-10 10:00+00", {"blood count", "differential"}, "CBC");
    const auto reviewed = add_document(enc, knee, 4, "2026-03-01 10:00+00", {"crp"});
    add_document(enc, knee, 1, "2025-06-01 10:00+00", {"discharge"});
    add_document(enc, asthma, 26, "2026-02-01 10:00+00", {"photo a", "photo b"});
    // Writes one review row for each part of the document. The CRP document has a single part, so
    // one row by the test's staff member makes it the only reviewed one of the four.
    dbo("INSERT INTO blobs.reviewed_doc_objs (fk_reviewed_row, fk_reviewer, is_technically_abnormal, "
        "clinically_relevant) SELECT pk, $1, false, false FROM blobs.doc_obj WHERE fk_doc = $2",
        {std::to_string(staff), std::to_string(reviewed)});
    // Parts stored out of order show by their sequence index.
    dbo("UPDATE blobs.doc_obj SET seq_idx = seq_idx + 5 WHERE filename = 'part1.txt' AND data = convert_to('photo a', "
        "'UTF8')");

    auto* page = open_page(patient);
    auto& tree = page->tree();
    const auto root = tree.GetRootItem();
    ASSERT_TRUE(root.IsOk());
    EXPECT_EQ(from_wx(tree.GetItemText(root)), "available documents (most recent on top)");
    auto docs = labels(tree, root);
    // An ASSERT, because the lines below index into the vector.
    ASSERT_EQ(docs.size(), 4u);
    std::vector<std::string> months;
    for (const auto& l : docs) months.push_back(month_of(l));
    EXPECT_THAT(months, ElementsAre("03/2026", "02/2026", "01/2026", "06/2025"));
    // The label is built from the unsigned mark, the clinical month, the type, the comment and the
    // number of parts. The next check shows that without a comment the count follows the colon
    // directly.
    EXPECT_EQ(docs[2], "\u270D01/2026 lab report: CBC (2 part(s))");
    EXPECT_EQ(docs[0], "03/2026 lab report: (1 part(s))") << "reviewed: no mark";
    EXPECT_FALSE(tree.IsExpanded(children(tree, root)[0])) << "documents stay collapsed";
    const auto photo_parts = labels(tree, children(tree, root)[1]);
    ASSERT_EQ(photo_parts.size(), 2u);
    // "photo a" was stored with index 1 and moved to 1 + 5 = 6, so "photo b" with index 2 now
    // comes first. Both texts are 7 bytes long; only the index tells the two apart here.
    EXPECT_THAT(photo_parts[0], StartsWith("\u270Dpart  2 (7 Bytes)"));
    EXPECT_THAT(photo_parts[1], StartsWith("\u270Dpart  6"));

    // Unreviewed first, newest first within each group.
    click_radio(page, "_rbtn_sort_by_review");
    wait_filled(tree);
    // The root is asked for again after each refill instead of reusing the item from above, so the
    // test does not depend on the old one surviving.
    EXPECT_EQ(from_wx(tree.GetItemText(tree.GetRootItem())), "available documents (unsigned (\u270D) on top)");
    months.clear();
    for (const auto& l : labels(tree, tree.GetRootItem())) months.push_back(month_of(l));
    // March is the newest but the only reviewed one, so it drops from the first place to the last,
    // while the other three keep their order by date.
    EXPECT_THAT(months, ElementsAre("02/2026", "01/2026", "06/2025", "03/2026"));

    // Groups: bold, expanded, by name, each with its documents.
    click_radio(page, "_rbtn_sort_by_episode");
    wait_filled(tree);
    EXPECT_THAT(labels(tree, tree.GetRootItem()), ElementsAre("asthma", "knee"));
    for (const auto& g : children(tree, tree.GetRootItem())) {
        EXPECT_TRUE(tree.IsBold(g));
        EXPECT_TRUE(tree.IsExpanded(g));
        // Asthma holds the blood count and the photographs, knee the CRP and the discharge
        // summary.
        EXPECT_EQ(children(tree, g).size(), 2u);
    }
    click_radio(page, "_rbtn_sort_by_type");
    wait_filled(tree);
    const auto groups = children(tree, tree.GetRootItem());
    // The three type keys used above, 4, 1 and 26, appear by name and in alphabetical order, not
    // by key. The lab report group holds two documents, the others one each.
    EXPECT_THAT(labels(tree, tree.GetRootItem()), ElementsAre("discharge summary", "lab report", "patient photograph"));
    ASSERT_EQ(groups.size(), 3u);
    EXPECT_EQ(children(tree, groups[0]).size(), 1u);
    EXPECT_EQ(children(tree, groups[1]).size(), 2u);
    EXPECT_EQ(children(tree, groups[2]).size(), 1u);
    EXPECT_EQ(tree.sort_mode(), "type");
    // An unknown mode throws and leaves the current one in force: the root label checked further
    // down still says "sorted by type".
    EXPECT_THROW(tree.set_sort_mode(std::string("size")), std::invalid_argument);

    // A patient without documents: the bare root of the mode.
    const auto empty = add_person("Paul", "Meier");
    activate(empty);
    wait_filled(tree);
    // The order belongs to the page and not to the patient, so the mode picked for Anna still
    // holds for Paul.
    EXPECT_EQ(from_wx(tree.GetItemText(tree.GetRootItem())), "available documents (sorted by type)");
    EXPECT_TRUE(children(tree, tree.GetRootItem()).empty());

#ifdef QZ_TEST_ARTEFACT_DIR
    // The empty patient is active by now, so the one with documents has to come back before the
    // picture is taken.
    activate(patient);
    wait_filled(tree);
    const fs::path shot = fs::path(QZ_TEST_ARTEFACT_DIR) / "documents-page.png";
    fs::create_directories(shot.parent_path());
    EXPECT_TRUE(qzMainMenu::save_screenshot(frame(), shot));
#endif
}

TEST_F(cDocTreeDb, ATreeReadAgainKeepsTheItemsOfUnchangedDocumentsAndShowsWhatChanged)
{
    const auto patient = add_person("Anna", "Weber");
    const auto enc = add_encounter(patient, "1 day");
    const auto ep = add_episode(enc, "knee");
    add_document(enc, ep, 4, "2026-01-10 10:00+00", {"kept"}, "kept");
    const auto relabelled = add_document(enc, ep, 4, "2026-02-10 10:00+00", {"relabelled"}, "before");
    const auto gone = add_document(enc, ep, 4, "2026-03-10 10:00+00", {"gone"}, "gone");
    auto* page = open_page(patient);
    auto& tree = page->tree();
    // These item ids are compared with the ones after the reread. Equal ids mean that the tree
    // kept the very item, and with it its expanded state.
    const auto before = children(tree, tree.GetRootItem());
    ASSERT_EQ(labels(tree, tree.GetRootItem()),
              (std::vector<std::string>{"\u270D03/2026 lab report: gone (1 part(s))",
                                        "\u270D02/2026 lab report: before (1 part(s))",
                                        "\u270D01/2026 lab report: kept (1 part(s))"}));
    // Opens the "kept" document, the oldest and so the last, to see below that a reread does not
    // close it.
    tree.Expand(before[2]);

    // Another workstation changes one, removes one and files one between
    // the two left, which moves the later one's place in what is read.
    dbo("UPDATE blobs.doc_med SET comment = 'after' WHERE pk = $1", {std::to_string(relabelled)});
    // The parts go first, since they refer to the document through fk_doc.
    dbo("DELETE FROM blobs.doc_obj WHERE fk_doc = $1", {std::to_string(gone)});
    dbo("DELETE FROM blobs.doc_med WHERE pk = $1", {std::to_string(gone)});
    // January 20 lies between the two documents left, February 10 and January 10, so the new item
    // has to be inserted in the middle and not appended.
    add_document(enc, ep, 4, "2026-01-20 10:00+00", {"added one", "added two"}, "added");
    tree._schedule_data_reget();
    wait_filled(tree);

    const auto after = children(tree, tree.GetRootItem());
    ASSERT_EQ(labels(tree, tree.GetRootItem()),
              (std::vector<std::string>{"\u270D02/2026 lab report: after (1 part(s))",
                                        "\u270D01/2026 lab report: added (2 part(s))",
                                        "\u270D01/2026 lab report: kept (1 part(s))"}));
    // The removed document was at the top, so the relabelled one moves from index 1 to 0 and has
    // to keep its item although both its place and its text changed.
    EXPECT_EQ(after[0], before[1]) << "the changed document's item was made anew";
    EXPECT_EQ(after[2], before[2]) << "the unchanged document's item was made anew";
    EXPECT_TRUE(tree.IsExpanded(after[2])) << "an open document closed";
    // Each item, and each of its parts, stands for its own document as read
    // now (what the actions on it reach).
    const auto added_parts = labels(tree, after[1]);
    ASSERT_EQ(added_parts.size(), 2u);
    // The sizes prove which document the parts belong to: "added one" and "added two" have 9 bytes
    // each, "kept" has 4.
    EXPECT_THAT(added_parts[0], StartsWith("\u270Dpart  1 (9 Bytes)"));
    EXPECT_THAT(added_parts[1], StartsWith("\u270Dpart  2 (9 Bytes)"));
    EXPECT_THAT(labels(tree, after[2]), ElementsAre(StartsWith("\u270Dpart  1 (4 Bytes)")));
    for (const auto& [item, comment] : {std::pair{after[0], "after"}, {after[1], "added"}, {after[2], "kept"}}) {
        const auto* doc = tree.document_of(item);
        ASSERT_NE(doc, nullptr) << comment;
        EXPECT_EQ(doc->document.comment(), comment);
        // Compares pointers, not contents: a part has to lead to the same document object as its
        // parent item, not to an equal copy or one from the earlier read.
        for (const auto& part : children(tree, item)) EXPECT_EQ(tree.document_of(part), doc) << comment;
    }
    // The root stands for no document, so callers of document_of have to be ready for null.
    EXPECT_EQ(tree.document_of(tree.GetRootItem()), nullptr);
}

TEST_F(cDocTreeDb, AShownPartGoesToTheViewerAndTheReviewDialogFollowsUntilTheUserReviewed)
{
    plant("xdg-open");
    const auto patient = add_person("Anna", "Weber");
    const auto enc = add_encounter(patient, "1 day");
    add_document(enc, add_episode(enc, "cough"), 4, "2026-01-10 10:00+00", {"the lab's findings"});
    auto* page = open_page(patient);
    auto& tree = page->tree();

    {
        // No review of mine yet: the dialog opens after the viewer started.
        qzGuiTest::cModalDriver dialogs({[](wxDialog& d) {
            EXPECT_EQ(from_wx(d.GetTitle()), "Edit document properties");
            // Cancelling stores no review, so the part remains unreviewed.
            d.EndModal(wxID_CANCEL);
        }});
        // The call returns before the action is over, so events are pumped until acting() turns
        // false. The dialog driver lives in this block because the dialog opens during that time.
        tree.display_part(0, 0);
        ASSERT_TRUE(qzGuiTest::pump_until([&] { return !tree.acting(); }, 10000));
        qzGuiTest::pump_for(50);
    }
    const auto args = args_of("xdg-open");
    ASSERT_EQ(args.size(), 1u) << "the file is the one argument";
    EXPECT_EQ(copy_of("xdg-open"), "the lab's findings");
    EXPECT_THAT(args[0], ::testing::EndsWith(".txt"));

    // An empty part is refused before anything is written.
    dbo("UPDATE blobs.doc_obj SET data = ''::bytea");
    // The data was changed behind the tree's back, so it has to read the part again before it can
    // know that it is empty.
    tree._schedule_data_reget();
    wait_filled(tree);
    qzDocsGuiTest::cMessageAnswers boxes;
    tree.display_part(0, 0);
    // No events are pumped between the call and this check: the refusal comes from within
    // display_part itself.
    ASSERT_EQ(boxes.texts.size(), 1u);
    EXPECT_THAT(boxes.texts[0], StartsWith("Document part does not seem to exist in database !"));
}

TEST_F(cDocTreeDb, AReviewSignedInTheDialogIsStoredAndShownInTheTree)
{
    const auto patient = add_person("Anna", "Weber");
    const auto enc = add_encounter(patient, "1 day");
    const auto doc = add_document(enc, add_episode(enc, "cough"), 4, "2026-01-10 10:00+00", {"page"});
    auto* page = open_page(patient);
    auto& tree = page->tree();
    // The starting point: the document carries the unsigned mark, so its absence at the end is due
    // to the review.
    ASSERT_THAT(labels(tree, tree.GetRootItem())[0], StartsWith("\u270D"));

    qzGuiTest::cModalDriver dialogs({[](wxDialog& d) {
        auto* dlg = dynamic_cast<cReviewDocPartDlg*>(&d);
        ASSERT_NE(dlg, nullptr);
        // The dialog opens before its reviews are there. Fields read or set earlier could be
        // checked too soon or overwritten by the load.
        EXPECT_TRUE(qzGuiTest::pump_until([&] { return dlg->reviews_loaded(); }));
        EXPECT_EQ(from_wx(qzGuiTest::find<wxTextCtrl>(dlg, "_TCTRL_responsible")->GetValue()),
                  "(you are the primary reviewer)");
        auto check = [&](const char* name) {
            auto* box = qzGuiTest::find<wxCheckBox>(dlg, name);
            // As with the radio buttons, SetValue sends no event, and the dialog enables its other
            // boxes only in answer to one.
            box->SetValue(true);
            wxCommandEvent e(wxEVT_CHECKBOX, box->GetId());
            e.SetEventObject(box);
            box->HandleWindowEvent(e);
        };
        // This box has to be ticked first, as the box for clinical relevance is checked to be
        // enabled only after it.
        check("_ChBOX_review");
        EXPECT_TRUE(qzGuiTest::find<wxCheckBox>(dlg, "_ChBOX_relevant")->IsEnabled());
        check("_ChBOX_relevant");
        qzGuiTest::find<wxTextCtrl>(dlg, "_TCTRL_reference")->SetValue("LAB-77");
#ifdef QZ_TEST_ARTEFACT_DIR
        const fs::path shot = fs::path(QZ_TEST_ARTEFACT_DIR) / "review-dialog.png";
        fs::create_directories(shot.parent_path());
        EXPECT_TRUE(qzMainMenu::save_screenshot(dlg, shot));
#endif
        // Save stores on a worker; the dialog ends with OK when it is stored.
        qzGuiTest::click(qzGuiTest::find(dlg, "_BTN_save"));
    }});
    // The dialog is modal, so the function given to the driver above runs inside this call. The
    // tree then rereads without being told to by the test.
    tree.review(0, 0);
    wait_filled(tree);
    // One part gives one row. The box for technically abnormal was left alone, so that column has
    // to be false.
    EXPECT_EQ(count("SELECT count(*) FROM blobs.reviewed_doc_objs WHERE clinically_relevant AND NOT "
                    "is_technically_abnormal AND fk_reviewer = $1",
                    {std::to_string(staff)}),
              1);
    EXPECT_EQ(dbo("SELECT ext_ref FROM blobs.doc_med WHERE pk = $1", {std::to_string(doc)}), "LAB-77");
    const auto shown = labels(tree, tree.GetRootItem());
    ASSERT_EQ(shown.size(), 1u);
    // The label starts with the month itself, so the unsigned mark is gone.
    EXPECT_THAT(shown[0], StartsWith("01/2026"));
    EXPECT_THAT(shown[0], HasSubstr("\u00BBLAB-77\u00AB"));
}

TEST_F(cDocTreeDb, PrintScriptsGetTheirFilesAfterADoubleDashFromARunDirectoryThatGoesWithThem)
{
    // The script waits for a go-ahead file, so the files must stay until it ends.
    const fs::path go = bin / "go";
    // The script looks for the go-ahead file every 0.1 seconds and ends with success once it is
    // there, which lets the test decide how long the script runs.
    plant("qz-print_doc", "while [ ! -f '" + go.string() + "' ]; do sleep 0.1; done; exit 0");
    const auto patient = add_person("Anna", "Weber");
    const auto enc = add_encounter(patient, "1 day");
    const auto doc = add_document(enc, add_episode(enc, "cough"), 4, "2026-01-10 10:00+00", {"one", "two"});
    // Two parts that were stored under the same name each get a file.
    dbo("UPDATE blobs.doc_obj SET filename = '../same.txt' WHERE fk_doc = $1", {std::to_string(doc)});
    auto* page = open_page(patient);
    auto& tree = page->tree();

    tree.process_document(0, "print");
    auto args = args_of("qz-print_doc");
    // The double dash and one file for each of the two parts. The dash keeps a file name from
    // being taken for an option.
    ASSERT_EQ(args.size(), 3u);
    EXPECT_EQ(args[0], "--");
    // Both parts carry the same stored name, so the second file has to get another one or it would
    // overwrite the first.
    EXPECT_NE(args[1], args[2]);
    EXPECT_EQ(fs::path(args[1]).filename(), "same.txt") << "the stored name made safe";
    EXPECT_EQ(fs::path(args[1]).parent_path(), fs::path(args[2]).parent_path());
    const fs::path run_dir = fs::path(args[1]).parent_path();
    // Only the owner may enter the directory (mode 0700), as it holds patient documents in plain
    // files.
    EXPECT_EQ(fs::status(run_dir).permissions() & fs::perms::all, fs::perms::owner_all);
    // The files follow the order of the parts, so the last argument holds the second part's data.
    EXPECT_EQ(qzTestFiles::slurp(args[2]), "two");
    EXPECT_TRUE(fs::exists(args[1])) << "kept while the script runs";
    // Lets the script end; only then may the whole run directory go, not just the files in it.
    qzTestFiles::spit(go, "");
    EXPECT_TRUE(qzGuiTest::pump_until([&] { return !fs::exists(run_dir); }, 10000)) << "removed when it ended";

    // No script: the user is told which names were looked for.
    fs::remove(bin / "qz-print_doc");
    qzDocsGuiTest::cMessageAnswers boxes;
    // The action's name goes into both the message and the script names looked for: "fax" gives
    // "fax command" and "qz-fax_doc.bat", just as "print" found qz-print_doc above.
    tree.process_part(0, 0, "fax");
    EXPECT_TRUE(qzGuiTest::pump_until([&] { return !tree.acting(); }, 10000));
    ASSERT_EQ(boxes.texts.size(), 1u);
    EXPECT_THAT(boxes.texts[0], StartsWith("Cannot fax document part - fax command not found."));
    EXPECT_THAT(boxes.texts[0], HasSubstr("qz-fax_doc.bat"));
}

// Exporting a document makes the folders it proposes for the user alone;
// one that is there already keeps its modes, also a link to a folder the
// practice shares with another program.
TEST_F(cDocTreeDb, TheExportFoldersAreMadePrivateAndAnExistingOneKeepsItsModes)
{
    const auto patient = add_person("Anna", "Weber");
    const auto enc = add_encounter(patient, "1 day");
    add_document(enc, add_episode(enc, "cough"), 4, "2026-01-10 10:00+00", {"one"});
    auto* page = open_page(patient);
    auto& tree = page->tree();
    const fs::path docs = _home / "quorel" / "export" / "docs";
    // The folder dialog is cancelled: the folders are made before it opens.
    struct cCancelFolderChoice : wxModalDialogHook {
        int asked = 0;
        int Enter(wxDialog* dialog) override
        {
            // wxID_NONE lets any other dialog open as usual. Any other value becomes the result of
            // ShowModal without the dialog being shown, so a folder dialog counts as cancelled at
            // once.
            if (dynamic_cast<wxDirDialog*>(dialog) == nullptr) return wxID_NONE;
            ++asked;
            return wxID_CANCEL;
        }
        void Exit(wxDialog*) override {}
    } cancel;
    cancel.Register();
    // fs::status follows links, so for a link this gives the modes of the folder it points to. The
    // mask leaves out the set-id and sticky bits.
    auto mode = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; };
    auto only_child = [](const fs::path& dir) {
        std::vector<fs::path> found;
        for (const auto& e : fs::directory_iterator(dir)) found.push_back(e.path());
        EXPECT_EQ(found.size(), 1u) << dir;
        // An empty path stands for "nothing found", and the callers stop on it before they use the
        // path any further.
        return found.empty() ? fs::path() : found.front();
    };

    tree.export_document(0);
    EXPECT_EQ(cancel.asked, 1);
    const fs::path patient_dir = only_child(docs);
    ASSERT_FALSE(patient_dir.empty());
    const fs::path doc_dir = only_child(patient_dir);
    ASSERT_FALSE(doc_dir.empty());
    EXPECT_EQ(mode(patient_dir), fs::perms::owner_all);
    EXPECT_EQ(mode(doc_dir), fs::perms::owner_all);

    // Mode 0750: it differs from the 0700 of a newly made folder, so a later tightening would
    // show.
    const auto shared_modes = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec;
    const fs::path shared = _home / "shared-with-device";
    fs::create_directory(shared);
    fs::permissions(shared, shared_modes);
    // This removes only an empty directory, which it is because the cancelled export wrote nothing
    // into it.
    fs::remove(doc_dir);
    // The link takes the very name the first export proposed, so the second export meets it
    // instead of making a folder.
    fs::create_directory_symlink(shared, doc_dir);
    // The patient's folder was made private by the first export. Widening it shows that the second
    // one leaves a real folder alone as well as a linked one.
    fs::permissions(patient_dir, shared_modes);
    tree.export_document(0);
    EXPECT_EQ(cancel.asked, 2);
    EXPECT_EQ(mode(shared), shared_modes) << "changed through the link";
    EXPECT_EQ(mode(patient_dir), shared_modes);
    // The link itself has to survive too, and not be replaced by a private folder of the same
    // name.
    EXPECT_TRUE(fs::is_symlink(doc_dir));
    cancel.Unregister();
}

TEST_F(cDocTreeDb, TheInboxRaisesThePageSortedForReview)
{
    const auto patient = add_person("Anna", "Weber");
    // Not in a notebook: raising it finds nothing to select.
    qzShowMedDocs plugin;
    auto* page = dynamic_cast<cSelectablySortedDocTreePnl*>(plugin.GetWidget(frame()));
    ASSERT_NE(page, nullptr);
    place(page);
    // Without a patient the page refuses and stays as it was.
    EXPECT_FALSE(plugin._on_raise_by_signal({.name = "qzShowMedDocs", .sort_mode = "review"}));
    // The refusal has to come before the order is applied; otherwise the button would already
    // stand on review.
    EXPECT_FALSE(qzGuiTest::find<wxRadioButton>(page, "_rbtn_sort_by_review")->GetValue());
    activate(patient);
    EXPECT_TRUE(plugin._on_raise_by_signal({.name = "Documents", .sort_mode = "review"}));
    // The button and the tree's mode are checked separately, since a page could change one and
    // forget the other.
    EXPECT_TRUE(qzGuiTest::find<wxRadioButton>(page, "_rbtn_sort_by_review")->GetValue());
    EXPECT_EQ(page->tree().sort_mode(), "review");
    // A patient is active now, so the name meant for another page is the only reason left to
    // refuse.
    EXPECT_FALSE(plugin._on_raise_by_signal({.name = "Notes"}));
}

}  // namespace

namespace {

// A description is typed by users and read back from files: its label folds
// each run of line ends and tabs into one space, in one pass, whatever its
// length (a regular expression once overflowed the stack on a long run).
TEST(DocumentDescriptionLabel, FoldsRunsOfLineEndsIntoOneSpaceAndCutsTheRest)
{
    using qzDocumentWidgets::description_label;
    // The five characters between the words, two CR LF pairs and a tab, become one space. The
    // ellipsis is added even though nothing of the text was cut.
    EXPECT_EQ(description_label("Befund\r\n\r\n\tKardiologie"), "Befund Kardiologie\u2026");
    // A run at the start is folded but not trimmed, so one leading space stays.
    EXPECT_EQ(description_label("\n\nx"), " x\u2026");
    EXPECT_EQ(description_label(""), "\u2026");
    // 2,000,002 characters shrink to the three of "a b" before the ellipsis. The run has to be
    // folded before the label is cut, or the "b" would be lost.
    const std::string long_run = "a" + std::string(2'000'000, '\n') + "b";
    EXPECT_EQ(description_label(long_run), "a b\u2026");
}

}  // namespace
