// The EMR tree page: the record read on a worker and shown level by level,
// sorted as the record browser sorts, with the text of the chosen node.

#include "qzLockWaitTestSupport.hpp"
#include "test_emr_support.hpp"

#include "qzEMRBrowser.hpp"
#include "qzEMRBrowserPlugin.hpp"
#include "qzEMRExport.hpp"
#include "qzMainMenu.hpp"
#include "qzPersonPatient.hpp"
#include "qzPlugin.hpp"
#include "qzTestDb.hpp"
#include "qzClinicalRecord.hpp"

#include <wx/radiobut.h>
#include <wx/timer.h>
#include <wx/textctrl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace {

using qzEMRBrowser::cEMRTree;
using qzEMRBrowser::cSplittedEMRTreeBrowserPnl;
using qzEMRGuiTest::cDialogScript;
using qzEMRGuiTest::cEMRGuiFixture;
using qzEMRGuiTest::own_read;
using qzGuiHelpers::from_wx;

// Tests that drive the EMR tree page against a scratch database. They insert a patient's record,
// activate the patient, start a load with refresh() or repopulate_ui(), and then run GUI events
// until loading() turns false, because the reading happens off the GUI thread. The window's state
// is then compared as indented text lines from shown(), or as the details text from
// details_after(). Several tests hold a table lock from a second connection, to prove which part
// of a load waits for which table and that the window goes on answering meanwhile.
class cEMRTreePage : public cEMRGuiFixture {
protected:
    // Unsets the patient first, so that it is let go while the things the base class tears down
    // are still there. Without an application object there is no GUI session to clean, hence the
    // guard.
    void TearDown() override
    {
        if (wxTheApp != nullptr) qzPerson::qzCurrentPatient(qzPerson::unset_patient);
        cEMRGuiFixture::TearDown();
    }
    // Returns the new row's key, read from the text that RETURNING gives. The dereference relies
    // on the insert having produced a row. Leaving out the grouping passes no value for it, which
    // is how the ungrouped issues here are made.
    std::int64_t add_issue(std::int64_t encounter, const std::string& name,
                           const std::optional<std::string>& grouping = std::nullopt)
    {
        return std::stoll(*dbo("INSERT INTO clin.health_issue (fk_encounter, description, grouping) "
                               "VALUES ($1, $2, $3) RETURNING pk",
                               {std::to_string(encounter), name, grouping}));
    }
    // The nodes the window holds, one line each, indented by level; "*"
    // before a bold label, "+" after one that can be opened but has not
    // been filled yet.
    static void render(cEMRTree& tree, const wxTreeItemId& item, int depth, std::vector<std::string>& out)
    {
        // Two blanks per level: a node at depth 2 starts with four blanks, as in "    cough". The
        // expected lists in the tests rely on this exact width.
        std::string line(2 * depth, ' ');
        if (tree.IsBold(item)) line += "*";
        line += from_wx(tree.GetItemText(item));
        // The count is of direct children only. An item flagged as having children while it holds
        // none is one whose level has not been filled, so the plus sign vanishes once it is.
        if (tree.ItemHasChildren(item) && tree.GetChildrenCount(item, false) == 0) line += "+";
        out.push_back(line);
        // The cookie carries the position between GetFirstChild and GetNextChild. Each recursion
        // level has its own, so walking a subtree does not disturb the loop above it.
        wxTreeItemIdValue cookie;
        for (auto c = tree.GetFirstChild(item, cookie); c.IsOk(); c = tree.GetNextChild(item, cookie))
            render(tree, c, depth + 1, out);
    }
    // Gives an empty list while the tree has no root, so a comparison fails with a readable
    // difference instead of asking an invalid item for its label.
    static std::vector<std::string> shown(cEMRTree& tree)
    {
        std::vector<std::string> out;
        if (tree.GetRootItem().IsOk()) render(tree, tree.GetRootItem(), 0, out);
        return out;
    }
    // Searches depth first, a node before its children, and returns the first label that begins
    // with the prefix. With equal labels in several branches the topmost one wins, so callers
    // narrow the search by passing a subtree. Levels that have not been filled are not found. The
    // result is an invalid item when nothing matches, and the starting item must itself be valid
    // because its label is read first.
    static wxTreeItemId find_item(cEMRTree& tree, const wxTreeItemId& from, const std::string& prefix)
    {
        if (from_wx(tree.GetItemText(from)).rfind(prefix, 0) == 0) return from;
        wxTreeItemIdValue cookie;
        for (auto c = tree.GetFirstChild(from, cookie); c.IsOk(); c = tree.GetNextChild(from, cookie))
            if (auto found = find_item(tree, c, prefix); found.IsOk()) return found;
        return {};
    }
    // Call this after the selection or the mode has changed. It runs the event loop until
    // rendering() ends, for at most ten seconds, and then reads the control. A timeout is recorded
    // as a failure, but the text present by then is still returned.
    std::string details_after(cEMRTree& tree, wxTextCtrl& text)
    {
        EXPECT_TRUE(qzGuiTest::pump_until([&] { return !tree.rendering(); }, 10000));
        return from_wx(text.GetValue());
    }
};

// One record serves all the steps, and they build on each other: the closed tree, the opened tree,
// the details of chosen nodes, the rebuild and finally the menus. Moving a step changes which
// nodes exist or are selected for those after it.
TEST_F(cEMRTreePage, ShowsIssuesEpisodesAndEncountersInOrderOpeningEachLevelOnDemand)
{
    // The page is obtained through the plugin registry, as the application would do it, so the
    // test also covers the registration, the menu entry and the refusal of focus without a
    // patient.
    auto plugin = qzPlugin::instantiate_plugin("gui", "qzEMRBrowserPlugin");
    ASSERT_NE(plugin, nullptr) << "not registered";
    EXPECT_EQ(plugin->name(), "EMR tree");
    EXPECT_EQ(plugin->MenuInfo(), (qzPlugin::cMenuInfo{"emr_show", "Topical &tree"}));
    EXPECT_FALSE(plugin->can_receive_focus()) << "without a patient";

    const auto tina = add_person("Tina", "Tree");
    // A fixed base date makes the labels predictable: ten days before 10 March 2026 is 2026-02-28,
    // and two days before is 2026-03-08. Noon UTC lies far from midnight, so a moderate zone
    // offset leaves the day unchanged.
    const std::string base = "2026-03-10 12:00:00+00";
    const auto old_enc = add_encounter(tina, "10 days", base);
    const auto new_enc = add_encounter(tina, "2 days", base);
    // "zoster" has a grouping, so it comes before "Asthma" whatever the letters.
    const auto asthma = add_issue(old_enc, "Asthma");
    const auto zoster = add_issue(old_enc, "zoster", "a-infections");
    // This is the one episode here added with true as its third argument. Its issue, Asthma, is
    // also the one node expected in bold below.
    const auto exacerbation = add_episode(old_enc, "exacerbation", true, std::to_string(asthma));
    const auto rash = add_episode(old_enc, "rash", false, std::to_string(zoster));
    const auto cough = add_episode(new_enc, "cough", false);
    add_note(old_enc, exacerbation, "wheezing at night");
    // The surrounding blanks and the empty line are deliberate. The encounter's label is expected
    // as "wheezing // better with salbutamol", so lines must be trimmed, empty ones dropped and
    // the rest joined. The same encounter has another note on this episode, "wheezing at night",
    // which must not be the one used for the label.
    add_note(old_enc, exacerbation, "  wheezing\n\n  better with salbutamol  ", "a");
    add_note(new_enc, exacerbation, "peak flow 380", "o");
    add_note(old_enc, rash, "vesicles T4 left", "o");
    add_note(new_enc, cough, "dry cough for a week");
    // The rows are inserted before the activation, so the record that is opened here already
    // contains them.
    EXPECT_TRUE(qzGuiTest::activate_dated_and_wait(tina));
    EXPECT_TRUE(plugin->can_receive_focus());

    frame()->SetClientSize(1000, 700);
    auto* page = dynamic_cast<cSplittedEMRTreeBrowserPnl*>(plugin->GetWidget(frame()));
    ASSERT_NE(page, nullptr);
    frame()->Layout();
    auto& tree = *page->tree();
    // This starts the load and the next line waits for it. Until events have been run, the tree
    // may not be compared.
    page->repopulate_ui();
    ASSERT_TRUE(qzGuiTest::pump_until([&] { return !tree.loading(); }, 10000));

    // First level only: the issues wait to be opened.
    EXPECT_EQ(shown(tree), (std::vector<std::string>{"EMR of Tree, Tina", "  Unattributed episodes+", "  zoster+",
                                                     "  *Asthma+"}));
    // Counting the root as level 0, issues are level 1, episodes 2 and encounters 3, so this fills
    // the whole tree and no plus sign is left in the expected lines.
    tree.open_to_level(3);
    // The list fixes the order as well as the labels: the pool of loose episodes first, then the
    // grouped issue, then the ungrouped one. Below an episode the newer encounter comes first. An
    // encounter without an "a" note for that episode shows "in surgery" instead, as with the peak
    // flow note of 2026-03-08.
    const std::vector<std::string> all{"EMR of Tree, Tina",
                                       "  Unattributed episodes",
                                       "    cough",
                                       "      2026-03-08: in surgery",
                                       "  zoster",
                                       "    rash",
                                       "      2026-02-28: in surgery",
                                       "  *Asthma",
                                       "    exacerbation",
                                       "      2026-03-08: in surgery",
                                       "      2026-02-28: wheezing // better with salbutamol"};
    EXPECT_EQ(shown(tree), all);

    // The chosen encounter shows its notes of that episode.
    const auto encounter = find_item(tree, find_item(tree, tree.GetRootItem(), "exacerbation"), "2026-02-28");
    ASSERT_TRUE(encounter.IsOk());
    // The node's data is a variant over the kinds of node, and this makes sure an encounter was
    // picked before its details are judged.
    ASSERT_TRUE(std::holds_alternative<qzEMRStructItems::cEncounter>(*tree.data_of(encounter)));
    tree.SelectItem(encounter);
    const std::string note = details_after(tree, *page->details());
    EXPECT_NE(note.find("wheezing at night"), std::string::npos) << note;
    qzGuiTest::pump_for(300);  // painted before the picture
    const std::filesystem::path dir = QZ_TEST_ARTEFACT_DIR;
    std::filesystem::create_directories(dir);
    EXPECT_TRUE(qzMainMenu::save_screenshot(frame(), dir / "emr-tree.png"));
    // This note belongs to the same encounter but was written for "rash". Finding it would mean
    // that the details were chosen by encounter alone and not by encounter and episode.
    EXPECT_EQ(note.find("vesicles"), std::string::npos) << "another episode's note: " << note;

    // The two modes render an issue differently; an encounter the same.
    const auto issue = find_item(tree, tree.GetRootItem(), "*Asthma").IsOk()
                           ? find_item(tree, tree.GetRootItem(), "*Asthma")
                           : find_item(tree, tree.GetRootItem(), "Asthma");
    tree.SelectItem(issue);
    const std::string synopsis = details_after(tree, *page->details());
    // The selection stays where it is, so the changed text shows that switching the mode renders
    // the current node again.
    tree.set_details_display_mode("journal");
    const std::string journal = details_after(tree, *page->details());
    EXPECT_NE(synopsis, journal);
    EXPECT_NE(journal.find("peak flow 380"), std::string::npos) << journal;
    // An unknown mode must be refused without side effects, which is why the mode is read again
    // right after the exception.
    EXPECT_THROW(tree.set_details_display_mode("summary"), std::invalid_argument);
    EXPECT_EQ(tree.details_display_mode(), "journal");

    // A rebuild keeps the mode and returns to the root.
    tree.refresh();
    ASSERT_TRUE(qzGuiTest::pump_until([&] { return !tree.loading(); }, 10000));
    // An issue was selected before the rebuild, so this would fail if the old selection were
    // restored.
    EXPECT_EQ(tree.GetSelection(), tree.GetRootItem());
    EXPECT_EQ(tree.details_display_mode(), "journal");

    // Each kind of node has its menu; the pool has none.
    auto title = [&](const std::string& prefix) {
        auto item = find_item(tree, tree.GetRootItem(), prefix);
        if (!item.IsOk()) return std::string("<no node>");
        auto menu = tree.context_menu(item);
        return menu ? from_wx(menu->GetTitle()) : std::string("<no menu>");
    };
    // The rebuild left the lower levels closed, so they are opened again. Otherwise the episode
    // and encounter searches below would find no node.
    tree.open_to_level(3);
    EXPECT_EQ(title("EMR of"), "EMR Menu");
    EXPECT_EQ(title("Unattributed"), "<no menu>");
    EXPECT_EQ(title("zoster"), "Health Issue Menu");
    EXPECT_EQ(title("rash"), "Episode rash");
    EXPECT_EQ(title("2026-02-28"), "Encounter Menu");

    // Every entry of the record's menu runs a command: none is left disabled.
    auto root_menu = tree.context_menu(tree.GetRootItem());
    ASSERT_TRUE(root_menu);
    std::vector<std::string> labels;
    for (auto* item : root_menu->GetMenuItems()) {
        // The menu's title is shown as an item of its own.
        if (item->IsSeparator() || item->GetItemLabelText() == root_menu->GetTitle()) continue;
        labels.push_back(from_wx(item->GetItemLabelText()));
        EXPECT_TRUE(item->IsEnabled()) << labels.back();
    }
    EXPECT_EQ(labels, (std::vector<std::string>{"Create health issue", "Manage allergies", "Manage vaccinations",
                                                "Manage procedures", "Manage hospitalizations", "Manage occupation",
                                                "Open EMR to ..."}));
}

// Covers a refresh that has nothing to load, a record whose episodes all belong to an issue, and
// the root's tooltip before and after the patient's data change.
TEST_F(cEMRTreePage, WithoutAPatientSaysSoAndAPatientWithoutLooseEpisodesHasNoPool)
{
    // The panel is made directly under the frame, without the plugin. With no patient active,
    // refresh() must report false at once, and the message is expected without any events being
    // run.
    auto* page = new cSplittedEMRTreeBrowserPnl(frame());
    EXPECT_FALSE(page->tree()->refresh());
    ASSERT_FALSE(statustexts.empty());
    EXPECT_EQ(statustexts.back(), "Cannot load clinical narrative. No active patient.");

    const auto uwe = add_person("Uwe", "Ordered");
    const auto enc = add_encounter(uwe, "1 day");
    const auto issue = std::stoll(*dbo("INSERT INTO clin.health_issue (fk_encounter, description) "
                                       "VALUES ($1, 'gout') RETURNING pk",
                                       {std::to_string(enc)}));
    // The patient's single episode hangs on the issue, so no "Unattributed episodes" node may
    // appear in the comparison below.
    add_note(enc, add_episode(enc, "flare", false, std::to_string(issue)), "big toe");
    EXPECT_TRUE(qzGuiTest::activate_dated_and_wait(uwe));
    ASSERT_TRUE(page->tree()->refresh());
    ASSERT_TRUE(qzGuiTest::pump_until([&] { return !page->tree()->loading(); }, 10000));
    EXPECT_EQ(shown(*page->tree()), (std::vector<std::string>{"EMR of Ordered, Uwe", "  gout+"}));
    const std::string living = page->tree()->root_tooltip();
    // The dash with blanks around it separates the date of birth from the date of death, so it may
    // not appear for a living patient.
    EXPECT_EQ(living.find(" - "), std::string::npos) << living;

    // A deceased patient's root shows both dates; the comment and the
    // emergency contact follow.
    dbo("UPDATE dem.identity SET dob = '1931-05-02 12:00+00', deceased = '2001-07-09 12:00+00', "
        "comment = 'hard of hearing', emergency_contact = 'daughter: 0171 2345' WHERE pk = $1",
        {std::to_string(uwe)});
    ASSERT_TRUE(page->tree()->refresh());
    ASSERT_TRUE(qzGuiTest::pump_until([&] { return !page->tree()->loading(); }, 10000));
    const std::string tip = page->tree()->root_tooltip();
    // The match begins at the year of birth, so it tests the join of both dates while leaving open
    // how the day and month of birth are written.
    EXPECT_NE(tip.find("1931 - 09.Jul 2001"), std::string::npos) << tip;
    EXPECT_NE(tip.find("hard of hearing"), std::string::npos) << tip;
    EXPECT_NE(tip.find("In case of emergency contact:\n daughter: 0171 2345"), std::string::npos) << tip;
    // The emergency contact is the last part here, and the tooltip must not end in an empty line
    // after it.
    EXPECT_NE(tip.back(), '\n');
}

// The expected figures come from the database's own views and are set into the expected texts. The
// test therefore holds no numbers of the demo data and goes on working when that data grows.
TEST_F(cEMRTreePage, TheRootsSummaryAndTheStatisticsCountWhatTheRecordHolds)
{
    // The demo's diabetic has results, drugs and vaccinations; a note and
    // a document of his own are added.
    qzTestDb::load_demo_practice(_dbo.get());
    const auto hans =
        std::stoll(*dbo("SELECT id_identity FROM dem.names WHERE firstnames = 'Hans' AND lastnames = 'Müller'"));
    const auto enc = add_encounter(hans, "3 days");
    const auto cough = add_episode(enc, "cough");
    add_note(enc, cough, "dry cough for a week");
    // A document needs some type to satisfy its foreign key. Which one does not matter here, so
    // the lowest key is taken to keep the choice repeatable.
    dbo("INSERT INTO blobs.doc_med (fk_type, fk_encounter, fk_episode, comment) "
        "VALUES ((SELECT pk FROM blobs.doc_type ORDER BY pk LIMIT 1), $1, $2, 'referral')",
        {std::to_string(enc), std::to_string(cough)});
    const std::string pat = std::to_string(hans);
    // Counts for this patient: the text handed in must use $1 and no other parameter. The result
    // stays text because it is compared only inside longer strings.
    auto count = [&](const std::string& from_where) { return *dbo("SELECT count(*) FROM " + from_where, {pat}); };
    const std::string items = count("clin.v_pat_items WHERE pk_patient = $1");
    const std::string results = count("clin.v_test_results WHERE pk_patient = $1");
    const std::string documents = count("blobs.v_doc_med WHERE pk_patient = $1");
    // A zero would make the comparisons below weak, since an empty record would satisfy them too.
    // The single document is the one inserted above, so the demo brings none of its own for him.
    ASSERT_NE(items, "0");
    ASSERT_NE(results, "0");
    ASSERT_EQ(documents, "1");
    const std::string problems = count("clin.v_problem_list WHERE pk_patient = $1");
    // "IS NOT false" keeps the rows in which the flag is NULL. A drug whose approval was never
    // recorded therefore counts as active, while one marked false does not.
    const std::string drugs = count("clin.v_pat_substance_intake WHERE pk_patient = $1 "
                                    "AND is_currently_active IS NOT false AND intake_is_approved_of IS NOT false");
    const std::string stays = count("clin.v_pat_hospital_stays WHERE pk_patient = $1");
    const std::string procedures = count("clin.v_pat_procedures WHERE pk_patient = $1");
    const std::string vaccinations = count("clin.v_pat_vaccinations WHERE pk_patient = $1");
    EXPECT_TRUE(qzGuiTest::activate_dated_and_wait(hans));
    // Counted with the encounter the activation opened.
    const std::string encounters = count("clin.encounter WHERE fk_patient = $1");

    auto* page = new cSplittedEMRTreeBrowserPnl(frame());
    auto& tree = *page->tree();
    ASSERT_TRUE(tree.refresh());
    ASSERT_TRUE(qzGuiTest::pump_until([&] { return !tree.loading(); }, 10000));
    // After a load the root is selected, so its summary appears without a SelectItem call and
    // details_after() can wait for it directly.
    ASSERT_EQ(tree.GetSelection(), tree.GetRootItem());
    const std::string summary = details_after(tree, *page->details());
    // The line break and blank before a number keep it from matching the tail of a longer one: "\n
    // 1 documents" is not found in "\n 11 documents".
    for (const std::string& line :
         {" " + problems + " known problems", "\n " + encounters + " encounters from ", "\n " + drugs + " active medications\n",
          "\n " + documents + " documents\n", "\n " + results + " test results\n", "\n " + stays + " hospital stays\n",
          "\n " + procedures + " performed procedures\n\n"})
        EXPECT_NE(summary.find(line), std::string::npos) << "[" << line << "] in\n" << summary;

    // The statistics are read right here on the test's own thread. The guard object covers just
    // this read, because the lambda ends, and the guard with it, before the comparison begins.
    const std::string statistics = [] {
        qzTestGuiThread::cNotTheGuiThread own_check;
        return qzPerson::qzCurrentPatient().patient()->get_emr()->format_statistics();
    }();
    EXPECT_EQ(statistics, "Medical problems: " + problems + "\nTotal encounters: " + encounters +
                              "\nTotal EMR entries: " + items + "\nActive medications: " + drugs +
                              "\nDocuments: " + documents + "\nTest results: " + results + "\nHospital stays: " +
                              stays + "\nProcedures: " + procedures + "\nVaccinations: " + vaccinations + "\n");
}

// The names become parts of paths, so separators, parent steps, leading dots and control
// characters in them must not decide where a file ends up.
TEST_F(cEMRTreePage, ExportPathsMadeFromHostileNamesStayInTheExportDirectory)
{
    // HOME must be set for this test, because the path is built from the value straight away.
    const std::filesystem::path exports = std::filesystem::path(std::getenv("HOME")) / "quorel" / "export" / "EMR";
    struct cCase {
        const char* first;
        const char* last;
    };
    // In turn: parent steps with slashes, a backslash with a leading dot, control characters with
    // a slash at the end, and an ordinary name to show that the rules accept one.
    const cCase cases[] = {{"..", "../../etc"}, {"x\\y", ".hidden"}, {"tab\tbell\a", "new\nline/"}, {"Ann", "Lee"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.first) + " " + c.last);
        auto person = [&] {
            qzTestGuiThread::cNotTheGuiThread own_row;
            return qzPerson::cIdentity::load_existing(add_person(c.first, c.last));
        }();
        const auto dir = qzEMRBrowser::patient_export_dir(person);
        // A slash left in the name would add a level: "a/b" would give a directory whose parent is
        // "a" and not the export directory.
        EXPECT_EQ(dir.parent_path(), exports);
        EXPECT_TRUE(std::filesystem::is_directory(dir));
        const std::string name = qzEMRBrowser::patient_export_file_name("emr-export", person);
        // filename() returns the part after the last separator, so it equals the whole string only
        // when the name contains none.
        EXPECT_EQ(std::filesystem::path(name).filename().string(), name);
        EXPECT_NE(name.front(), '.');
        // The bytes are taken as unsigned. As signed values, the bytes of a UTF-8 letter such as
        // "ü" would be negative and fail the test for control characters.
        for (const unsigned char ch : name) EXPECT_TRUE(ch >= 0x20 && ch != '/' && ch != '\\') << name;
    }
}

// Both outcomes go through the same menu entry and the same confirmation, so the difference can
// come only from the note recorded for the first episode.
TEST_F(cEMRTreePage, DeletingAnEpisodeFromItsMenuRemovesOnlyAnEmptyOne)
{
    const auto dora = add_person("Dora", "Delete");
    const auto enc = add_encounter(dora, "1 day");
    const auto used = add_episode(enc, "used episode", false);
    add_note(enc, used, "still here");
    const auto empty = add_episode(enc, "empty episode", false);
    EXPECT_TRUE(qzGuiTest::activate_dated_and_wait(dora));
    auto* page = new cSplittedEMRTreeBrowserPnl(frame());
    auto& tree = *page->tree();
    ASSERT_TRUE(tree.refresh());
    ASSERT_TRUE(qzGuiTest::pump_until([&] { return !tree.loading(); }, 10000));
    tree.open_to_level(3);

    struct cCase {
        const char* label;
        std::int64_t pk;
        bool stays;
    };
    for (const auto& c : {cCase{"used episode", used, true}, cCase{"empty episode", empty, false}}) {
        SCOPED_TRACE(c.label);
        // Emptied in each round: the refusal of the first episode would otherwise still be found
        // when the second one is checked.
        statustexts.clear();
        // The node is looked up afresh each time instead of being kept, because the first round
        // may have left the tree with other items.
        const auto item = find_item(tree, tree.GetRootItem(), c.label);
        ASSERT_TRUE(item.IsOk());
        auto menu = tree.context_menu(item);
        ASSERT_NE(menu, nullptr);
        const int id = menu->FindItem("Delete");
        ASSERT_NE(id, wxNOT_FOUND);
        std::string question;
        {
            // The script has to exist before the event is sent, since the question is modal and
            // ProcessEvent does not return until it is answered. Its scope ends right after that.
            cDialogScript script({{.now = [&](wxDialog& dialog) {
                question = from_wx(dialog.GetTitle());
                return wxID_YES;
            }}});
            wxCommandEvent chosen(wxEVT_MENU, id);
            menu->ProcessEvent(chosen);
        }
        EXPECT_EQ(question, "Deleting episode");
        // The deletion goes on after the question is closed, so the database and the status
        // messages may be checked only when deleting() is false.
        ASSERT_TRUE(qzGuiTest::pump_until([&] { return !tree.deleting(); }, 10000));
        EXPECT_EQ(count("SELECT count(*) FROM clin.episode WHERE pk = $1", {std::to_string(c.pk)}), c.stays ? 1 : 0);
        EXPECT_EQ(std::find(statustexts.begin(), statustexts.end(),
                            "Cannot delete episode. There is still clinical data recorded for it.") != statustexts.end(),
                  c.stays);
    }
}

// Loading has two stages: loading_issues() ends when issues and episodes are in, loading() when
// the encounters are in too. A lock that stops just the second stage makes the state in between
// last long enough to look at.
TEST_F(cEMRTreePage, IssuesShowBeforeTheEncountersAreReadAndAnEpisodeOpenedMeanwhileFillsWhenTheyArrive)
{
    const auto ida = add_person("Ida", "Interim");
    const auto enc = add_encounter(ida, "1 day");
    const auto back = add_issue(enc, "Back pain");
    const auto lumbago = add_episode(enc, "lumbago", false, std::to_string(back));
    add_note(enc, lumbago, "cannot bend", "a");
    add_episode(enc, "nothing yet", false, std::to_string(back));
    EXPECT_TRUE(qzGuiTest::activate_dated_and_wait(ida));
    // The record is opened before the lock is taken, so that opening it cannot be what waits.
    qzPerson::qzCurrentPatient().patient()->get_emr();
    auto* page = new cSplittedEMRTreeBrowserPnl(frame());
    auto& tree = *page->tree();

    // Another workstation holds the encounter types, which only the read
    // of the encounters needs.
    qzGuiTest::cHeldLock held(_scratch, "LOCK TABLE clin.encounter_type IN ACCESS EXCLUSIVE MODE",
                              std::chrono::seconds(3));
    ASSERT_TRUE(tree.refresh());
    ASSERT_TRUE(qzGuiTest::pump_until([&] { return !tree.loading_issues(); }, 30000));
    // If the lock had already ended, the issues might have arrived only because of that, and the
    // test would prove nothing about the order.
    EXPECT_FALSE(held.released()) << "the issues waited for the encounters";
    EXPECT_TRUE(tree.loading());
    // Opened to the last level before the encounters are there: the episode
    // with a note can be opened, the empty one cannot.
    tree.open_to_level(3);
    EXPECT_EQ(shown(tree), (std::vector<std::string>{"EMR of Interim, Ida", "  Back pain", "    lumbago+",
                                                     "    nothing yet"}));

    ASSERT_TRUE(qzGuiTest::pump_until([&] { return !tree.loading(); }, 30000));
    held.join();
    const auto now_shown = shown(tree);
    // This has to stop the test on a mismatch, because the lines below use indexes up to 4.
    ASSERT_EQ(now_shown.size(), 5u) << ::testing::PrintToString(now_shown);
    EXPECT_EQ(now_shown[2], "    lumbago");
    // The encounter is dated relative to today, so the date at the start of its label changes and
    // only the end is compared.
    EXPECT_TRUE(now_shown[3].ends_with(": cannot bend")) << now_shown[3];
    EXPECT_EQ(now_shown[4], "    nothing yet");
    // The episode was opened while it had no children to show. It must now stand open without a
    // second call to open_to_level().
    EXPECT_TRUE(tree.IsExpanded(find_item(tree, tree.GetRootItem(), "lumbago")));
}

// The summary and the tree are read separately. Blocking just the tree shows that the summary does
// not wait for it, and releasing the lock shows that the tree's arrival starts no second read.
TEST_F(cEMRTreePage, TheRootsSummaryIsReadAlongsideTheTreeAndNotAgainWhenTheTreeArrives)
{
    const auto rosa = add_person("Rosa", "Rundum");
    const auto enc = add_encounter(rosa, "1 day");
    add_note(enc, add_episode(enc, "cough", false), "dry cough");
    EXPECT_TRUE(qzGuiTest::activate_dated_and_wait(rosa));
    qzPerson::qzCurrentPatient().patient()->get_emr();
    auto* page = new cSplittedEMRTreeBrowserPnl(frame());
    auto& tree = *page->tree();
    // Both conditions are needed: the heading can be there while the rest of the text is still on
    // its way.
    const auto summary_shown = [&] {
        return from_wx(page->details()->GetValue()).starts_with("EMR Statistics") && !tree.rendering();
    };

    // Another workstation holds the names, which the tree's root label
    // needs and the summary does not.
    qzGuiTest::cHeldLock held(_scratch, "LOCK TABLE dem.names IN ACCESS EXCLUSIVE MODE", std::chrono::seconds(3));
    ASSERT_TRUE(tree.refresh());
    ASSERT_TRUE(qzGuiTest::pump_until(summary_shown, 30000)) << from_wx(page->details()->GetValue());
    EXPECT_TRUE(tree.loading_issues()) << "the summary waited for the tree";
    EXPECT_FALSE(held.released()) << "the summary waited for the lock";

    // The tree opens on the root, whose summary is in already.
    ASSERT_TRUE(qzGuiTest::pump_until([&] { return !tree.loading(); }, 30000));
    held.join();
    EXPECT_EQ(tree.GetSelection(), tree.GetRootItem());
    // No events are run between the tree's arrival and this line, so a second read started by that
    // arrival would still show as rendering.
    EXPECT_FALSE(tree.rendering()) << "the summary was read a second time";
    EXPECT_TRUE(summary_shown()) << from_wx(page->details()->GetValue());
}

TEST_F(cEMRTreePage, ATreeWhoseRecordIsLockedElsewhereKeepsTheWindowAnsweringUntilItArrives)
{
    const auto lena = add_person("Lena", "Locked");
    const auto enc = add_encounter(lena, "1 day");
    add_note(enc, add_episode(enc, "sprain", false), "ankle swollen");
    EXPECT_TRUE(qzGuiTest::activate_dated_and_wait(lena));
    qzPerson::qzCurrentPatient().patient()->get_emr();  // opened before the lock, as on activation
    auto* page = new cSplittedEMRTreeBrowserPnl(frame());
    auto& tree = *page->tree();

    // A second workstation holds the episodes for seconds.
    qzGuiTest::cHeldLock held(_scratch, "LOCK TABLE clin.episode IN ACCESS EXCLUSIVE MODE", std::chrono::seconds(3));
    // The ticks begin before the refresh, so a refresh that itself blocked would also appear as a
    // gap.
    qzGuiTest::cTicks ticks;
    ASSERT_TRUE(tree.refresh());
    // The result is stored instead of asserted, because a failing ASSERT would leave the test
    // before the ticks are stopped and the lock holder is joined.
    const bool arrived = qzGuiTest::pump_until([&] { return !tree.loading(); }, 30000);
    // Read right on arrival: after join() the lock has ended in either case and the answer would
    // say nothing.
    const bool was_released = held.released();
    ticks.stop();
    held.join();

    ASSERT_TRUE(arrived) << "the tree never arrived";
    EXPECT_TRUE(was_released) << "the read did not wait for the lock: the test shows nothing";
    // It takes two ticks to make a gap, so with fewer the next comparison would be empty.
    ASSERT_GE(ticks.count(), 2u);
    // A GUI thread stuck on the lock would show a gap of nearly three seconds. Half of that leaves
    // room for ordinary pauses on a slow machine.
    EXPECT_LT(ticks.largest_gap(), std::chrono::milliseconds(1500)) << "the GUI thread waited for the lock";
    EXPECT_EQ(shown(tree), (std::vector<std::string>{"EMR of Locked, Lena", "  Unattributed episodes+"}));
}

TEST_F(cEMRTreePage, AnIssueWhoseJournalIsMegabytesGoesInWhileTheWindowAnswers)
{
    auto plugin = qzPlugin::instantiate_plugin("gui", "qzEMRBrowserPlugin");
    const auto lars = add_person("Lars", "Langakte");
    const auto enc = add_encounter(lars, "3 days");
    const auto knee = add_issue(enc, "Gonarthrose");
    const auto ep = add_episode(enc, "knee pain", true, std::to_string(knee));
    // The repeated phrase has 37 characters, so 30 repeats give 1110 and 2000 notes about 2.2
    // million. That clears the two million demanded below before the prefixes are counted.
    dbo("INSERT INTO clin.clin_narrative (fk_encounter, fk_episode, narrative, soap_cat) "
        "SELECT $1, $2, 'Befund ' || g || ': ' || repeat('Schmerz im Knie beim Treppensteigen, ', 30), 's' "
        "FROM generate_series(1, 2000) g",
        {std::to_string(enc), std::to_string(ep)});
    EXPECT_TRUE(qzGuiTest::activate_dated_and_wait(lars));
    frame()->SetClientSize(1000, 700);
    auto* page = dynamic_cast<cSplittedEMRTreeBrowserPnl*>(plugin->GetWidget(frame()));
    ASSERT_NE(page, nullptr);
    frame()->Layout();
    auto& tree = *page->tree();
    page->repopulate_ui();
    // Waits for the root's summary as well as for the tree, so that the first rendering is over
    // before the mode is changed.
    ASSERT_TRUE(qzGuiTest::pump_until([&] { return !tree.loading() && !tree.rendering(); }, 10000));
    tree.set_details_display_mode("journal");
    const auto issue = find_item(tree, tree.GetRootItem(), "Gonarthrose");
    ASSERT_TRUE(issue.IsOk());
    const auto* data = tree.data_of(issue);
    ASSERT_NE(data, nullptr);
    // What the page's worker reads, read here to compare.
    const std::string whole = own_read([&] {
        return qzEMRBrowser::node_details(*data, std::nullopt, qzEMRBrowser::eDetailsMode::journal, lars,
                                          std::nullopt, nullptr);
    });
    ASSERT_GT(whole.size(), 2'000'000u);
    // Counted in characters, because the control's positions are not UTF-8 byte offsets and the
    // byte size would be too large for any text with umlauts.
    const long whole_chars = static_cast<long>(wxString::FromUTF8(whole).length());

    const std::string before = from_wx(page->details()->GetValue());
    tree.SelectItem(issue);
    ASSERT_TRUE(qzGuiTest::pump_until([&] { return from_wx(page->details()->GetValue()) != before; }, 30000));
    // The text has begun to go in: an event posted now comes before the rest.
    long served_at = -1;
    // The call is queued behind the events already waiting and notes how much text the control
    // holds when its turn comes.
    wxTheApp->CallAfter([&] { served_at = page->details()->GetLastPosition(); });
    ASSERT_TRUE(qzGuiTest::pump_until([&] { return served_at >= 0; }, 30000));
    // With about 2.2 million characters the limit is near 550,000. Text put in at one go would
    // already stand at its full length here.
    EXPECT_LT(served_at, whole_chars / 4) << "of " << whole_chars << " characters";
    // Inserting in pieces must lose or double nothing, so the finished text is compared whole with
    // the separate read.
    EXPECT_EQ(details_after(tree, *page->details()), whole);
}

}  // namespace
