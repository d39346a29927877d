// The administration views beside the inbox through their dialogs: text
// expansions (and their use on the Notes page), the workplaces with their
// plugin lists (and their use at the next start), the fallback primary
// provider and the audit trail.

#include "qzOfficeTestSupport.hpp"

#include "qzCfg.hpp"
#include "qzClinicalRecord.hpp"
#include "qzDispatcher.hpp"
#include "qzEditAreaTasks.hpp"
#include "qzListWidgets.hpp"
#include "qzNarrativeWidgets.hpp"
#include "qzPG2Expansions.hpp"
#include "qzProviderInboxWidgetsAdmin.hpp"
#include "qzSurgery.hpp"
#include "qzMainWindowParts.hpp"
#include "qzTarvoSpace.hpp"

#include <wx/checkbox.h>
#include <wx/notebook.h>
#include <wx/radiobut.h>
#include <wx/sizer.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

namespace {

using qzGuiHelpers::from_wx;
using qzGuiTest::click;
using qzGuiTest::find;
using qzGuiTest::pump_until;
using qzListWidgets::cGenericListSelectorDlg;
using qzOfficeTest::rows_of;

// Adds a visible frame and a record of the status line to the office fixture, with helpers that
// wait for a list dialog, select in it and read the stored result straight from the database.
class OfficeAdmin : public qzOfficeTest::cOfficeFixture {
protected:
    void SetUp() override
    {
        cOfficeFixture::SetUp();
        if (IsSkipped()) return;
        frame->Show();
        status.emplace(
            [this](const qzDispatcher::cKwargs& kw) {
                statustexts.push_back(qzDispatcher::kw_get<std::string>(kw, "msg").value_or(""));
            },
            qzDispatcher::cConnectOptions{.signal = "statustext"});
        qzPG2::delete_text_expansion("");  // drops the process's keyword cache of an earlier test
    }
    void TearDown() override
    {
        // The listener captures this fixture, so it is disconnected before the base tear-down
        // pumps events.
        status.reset();
        cOfficeFixture::TearDown();
    }
    // Rows count as ready once no refresh runs and the Cancel button is enabled again. A timeout
    // is reported as a failure but does not end the test.
    static void wait_rows(cGenericListSelectorDlg& dlg)
    {
        // Pumping first gives a refresh started by the preceding click time to begin; otherwise
        // the condition could already hold for the old rows.
        qzGuiTest::pump_for(20);
        EXPECT_TRUE(pump_until([&] { return !dlg.refresh_running() && find<wxButton>(&dlg, "_BTN_cancel")->IsEnabled(); },
                               10000));
    }
    // Selects the first row whose text starts with `row`.
    static bool select(cGenericListSelectorDlg& dlg, const std::string& row)
    {
        wait_rows(dlg);
        const auto rows = rows_of(dlg.list());
        const auto it = std::find_if(rows.begin(), rows.end(), [&](const std::string& r) { return r.rfind(row, 0) == 0; });
        if (it == rows.end()) return false;
        dlg.list().set_selections({static_cast<long>(it - rows.begin())});
        // Lets the dialog react to the new selection before the caller clicks a button that works
        // on it.
        qzGuiTest::pump_for(20);
        return true;
    }
    std::string plugins_of(const std::string& workplace)
    {
        // The user's own list before the site default.
        return value("SELECT coalesce((SELECT array_to_string(value, ',') FROM cfg.v_cfg_opts_str_array "
                     "WHERE option = 'tarvospace.notebook.plugin_load_order' AND workplace = $1 "
                     "ORDER BY owner = 'xxxDEFAULTxxx' LIMIT 1), '<none>')",
                     {workplace});
    }
    std::string expansions_of(const std::string& keyword)
    {
        return value("SELECT coalesce(string_agg(CASE WHEN fk_staff IS NULL THEN 'public:' ELSE 'private:' END "
                     "|| expansion, ' ' ORDER BY fk_staff NULLS FIRST), '<none>') "
                     "FROM clin.keyword_expansion WHERE keyword = $1",
                     {keyword});
    }

    std::vector<std::string> statustexts;
    // Optional so that set-up can connect and tear-down can disconnect at a chosen moment.
    // Declared after statustexts, it is also destroyed before the vector it writes to.
    std::optional<qzDispatcher::cConnection> status;
};

// ---- text expansions -------------------------------------------------------------

TEST_F(OfficeAdmin, AnAddedExpansionIsListedEditedAsPrivateAndExpandedOnTheNotesPage)
{
    std::vector<std::string> listed, after_edit;
    bool refused_kept_open = false;
    {
    // The actions answer the dialogs in the order in which they open. The first one is still
    // running while its clicks on New and Edit open the other two, so it goes on with the list
    // once each editor has closed.
    qzOfficeTest::cDialogScript script({
        // The list: New, then Edit of the new row.
        [&](wxDialog& d) {
            auto& dlg = dynamic_cast<cGenericListSelectorDlg&>(d);
            EXPECT_EQ(from_wx(d.GetTitle()), "Editing keyword-based text expansions ...");
            wait_rows(dlg);
            click(find<wxButton>(&d, "_BTN_new"));
            // The columns are keyword, public, private and account. The ticked second and blank
            // third column show that only a public expansion exists so far.
            ASSERT_TRUE(select(dlg, "*bp | ✔ |  | "));
            listed = rows_of(dlg.list());
            screenshot(&d, "office-text-expansions");
            click(find<wxButton>(&d, "_BTN_edit"));
            wait_rows(dlg);
            after_edit = rows_of(dlg.list());
            d.EndModal(wxID_CANCEL);
        },
        // A new expansion: the text field waits for a keyword, both are needed.
        [&](wxDialog& d) {
            EXPECT_EQ(from_wx(d.GetTitle()), "Adding text expansion");
            auto* keyword = find<wxTextCtrl>(&d, "_TCTRL_keyword");
            auto* text = find<wxTextCtrl>(&d, "_TCTRL_expansion");
            EXPECT_FALSE(text->IsEnabled());
            EXPECT_TRUE(find<wxRadioButton>(&d, "_RBTN_public")->GetValue());
            // The blanks around the keyword are deliberate: the list, the next editor's title and
            // the stored row are all expected to have plain "*bp".
            keyword->SetValue(" *bp ");
            EXPECT_TRUE(text->IsEnabled());
            click(find<wxButton>(&d, "_BTN_save"));
            // Still being modal proves that the refused save did not close the editor; the same
            // dialog is then completed and saved.
            EXPECT_TRUE(d.IsModal());
            EXPECT_EQ(statustexts.back(), "Cannot save text expansion without expansion text.");
            text->SetValue("blood pressure 120/80 mmHg");
            screenshot(&d, "office-text-expansion-editor");
            click(find<wxButton>(&d, "_BTN_save"));
        },
        // Editing it: the keyword and scope fixed, the text as stored.
        [&](wxDialog& d) {
            EXPECT_EQ(from_wx(d.GetTitle()), "Editing text expansion \"*bp\"");
            auto* text = find<wxTextCtrl>(&d, "_TCTRL_expansion");
            // The field is enabled only some time after the dialog opens, so its text is read
            // after that wait.
            ASSERT_TRUE(pump_until([&] { return text->IsEnabled(); }, 10000));
            EXPECT_EQ(from_wx(text->GetValue()), "blood pressure 120/80 mmHg");
            EXPECT_FALSE(find<wxTextCtrl>(&d, "_TCTRL_keyword")->IsEditable());
            EXPECT_FALSE(find<wxRadioButton>(&d, "_RBTN_private")->IsEnabled());
            // Saving the edit does not overwrite the public text. It stores a private expansion
            // beside it, which is why both columns are ticked afterwards and the database holds
            // two rows for the keyword.
            text->SetValue("BP 140/90 mmHg");
            click(find<wxButton>(&d, "_BTN_save"));
        },
    });
    qzProviderInboxWidgets::configure_keyword_text_expansion(frame);
    ASSERT_TRUE(pump_until([&] { return script.done(); }, 60000));
    }
    EXPECT_NE(std::find(listed.begin(), listed.end(), "*bp | ✔ |  | " + qzTestDb::params().user), listed.end())
        << ::testing::PrintToString(listed);
    EXPECT_NE(std::find(after_edit.begin(), after_edit.end(), "*bp | ✔ | ✔ | " + qzTestDb::params().user),
              after_edit.end())
        << ::testing::PrintToString(after_edit);
    // Checks the table itself as well as the list: the public text is unchanged and the edited
    // text belongs to the user.
    EXPECT_EQ(expansions_of("*bp"), "public:blood pressure 120/80 mmHg private:BP 140/90 mmHg");

    // A second public one of the keyword is refused and its dialog stays open.
    {
        qzOfficeTest::cDialogScript again({[&](wxDialog& d) {
            find<wxTextCtrl>(&d, "_TCTRL_keyword")->SetValue("*bp");
            find<wxTextCtrl>(&d, "_TCTRL_expansion")->SetValue("other");
            click(find<wxButton>(&d, "_BTN_save"));
            auto& dlg = dynamic_cast<qzEditAreaTasks::cTaskEditAreaDlg&>(d);
            // While the save still runs the dialog is open in either case, so only its state after
            // the save tells a refusal from a success.
            ASSERT_TRUE(pump_until([&] { return !dlg.saving(); }, 10000));
            // The flag starts as false, so the check after the dialog also fails if this action
            // ends before reaching this point.
            refused_kept_open = d.IsModal();
            d.EndModal(wxID_CANCEL);
        }});
        EXPECT_FALSE(qzProviderInboxWidgets::edit_text_expansion(frame));
    }
    EXPECT_TRUE(refused_kept_open);
    EXPECT_EQ(expansions_of("*bp"), "public:blood pressure 120/80 mmHg private:BP 140/90 mmHg");

    // On the Notes page the user gets his own text.
    const auto patient = std::stoll(value("SELECT min(pk) FROM dem.identity"));
    // Answers no to whatever the record asks while the patient is activated, so no question waits
    // for a user. The default is restored at the end of the test.
    qzClinicalRecord::set_func_ask_user([](const qzClinicalRecord::cAskUserArgs&) { return false; });
    // The page needs a sizer and a layout pass to get a real size inside the frame before its
    // fields are used.
    frame->SetSizer(new wxBoxSizer(wxVERTICAL));
    auto* page = new qzNarrativeWidgets::cSoapPluginPnl(frame);
    frame->GetSizer()->Add(page, 1, wxEXPAND);
    frame->Layout();
    ASSERT_TRUE(qzPerson::set_active_patient(qzPerson::cPatient::load_shared(patient)));
    qzGuiTest::pump_for(30);
    // Each round asks for a refill and then looks again, until the data is current, no fill is
    // under way and an editor exists to type in.
    ASSERT_TRUE(pump_until([&] {
        page->repopulate_ui();
        return !page->data_stale() && !page->filling() && page->editors()->current_editor() != nullptr;
    }));
    auto* line = page->editors()->current_editor()->fields()[0];
    line->SetFocus();
    qzGuiTest::pump_for(30);
    // Typed keys go to the focused window, so without this check a lost focus would look like a
    // failed expansion.
    ASSERT_EQ(wxWindow::FindFocus(), line);
    // The blank after the keyword is part of the input and remains in the result: "high *bp "
    // becomes "high BP 140/90 mmHg ". The word before stays, and the private text wins over the
    // public one.
    qzGuiTest::type_text("high *bp ");
    EXPECT_TRUE(pump_until([&] { return from_wx(line->GetValue()) == "high BP 140/90 mmHg "; }, 5000))
        << from_wx(line->GetValue());
    line->Clear();  // nothing left unsaved to warn about when the patient goes
    qzGuiTest::pump_for(30);
    qzClinicalRecord::reset_func_ask_user();
}

TEST_F(OfficeAdmin, DeletingAKeywordRemovesOnlyTheUsersOwnExpansions)
{
    // A public one of another account, the user's private one of the same keyword, his own public one.
    qzTestDb::exec(owner.get(), "INSERT INTO clin.keyword_expansion (keyword, expansion) VALUES ('*abd', 'soft')");
    // The last argument chooses the scope: false stores a private expansion and true a public one,
    // as the ticks in the rows selected below show.
    ASSERT_TRUE(qzPG2::add_text_expansion("*abd", "soft, no guarding", false));
    ASSERT_TRUE(qzPG2::add_text_expansion("*mine", "my text", true));
    qzOfficeTest::cDialogScript script({[&](wxDialog& d) {
        auto& dlg = dynamic_cast<cGenericListSelectorDlg&>(d);
        // Both rows are deleted in the same way, but the first keyword also has a public text
        // inserted by the owner account, while everything under the second is the user's.
        for (const char* row : {"*abd | ✔ | ✔ | ", "*mine | ✔ |  | "}) {
            ASSERT_TRUE(select(dlg, row)) << row;
            click(find<wxButton>(&d, "_BTN_delete"));
            wait_rows(dlg);
        }
        d.EndModal(wxID_CANCEL);
    }});
    qzProviderInboxWidgets::configure_keyword_text_expansion(frame);
    EXPECT_TRUE(script.done());
    // One shown dialog is the list itself, so no confirmation was opened for either deletion.
    EXPECT_EQ(script.shown.size(), 1u) << "deleting asks nothing";
    // Only the private half of the keyword went; the public text inserted through the owner
    // connection remains.
    EXPECT_EQ(expansions_of("*abd"), "public:soft");
    EXPECT_EQ(expansions_of("*mine"), "<none>");
}

// ---- workplaces ---------------------------------------------------------------------

TEST_F(OfficeAdmin, AChangedPluginListOfTheActiveWorkplaceIsLoadedAtTheNextStart)
{
    const std::string active = qzSurgery::qzCurrentPractice().active_workplace();
    std::vector<std::string> offered, current;
    bool picked = false;
    // Read before the dialogs change it, to be compared later with what the picker showed on its
    // right side.
    const std::string stored = plugins_of(active);  // the demo workplace's list
    qzOfficeTest::cDialogScript script({
        [&](wxDialog& d) {
            auto& dlg = dynamic_cast<cGenericListSelectorDlg&>(d);
            EXPECT_EQ(from_wx(d.GetTitle()), "Configuring Quorel workplaces ...");
            wait_rows(dlg);
            // The active workplace is preselected.
            const auto* selected = dlg.get_selected_item_data();
            ASSERT_NE(selected, nullptr);
            EXPECT_EQ(selected->as<std::string>(), active);
            screenshot(&d, "office-workplaces");
            click(find<wxButton>(&d, "_BTN_edit"));
            // Edit leads to the picker, which the second action handles. The list is closed only
            // after that action has finished and the rows have been refreshed.
            ASSERT_TRUE(pump_until([&] { return picked; }, 20000));
            wait_rows(dlg);
            d.EndModal(wxID_CANCEL);
        },
        // The picker: every installed plugin, the stored list on the right;
        // the Reports page moved to the front.
        [&](wxDialog& d) {
            auto& picker = dynamic_cast<qzListWidgets::cItemPickerDlg&>(d);
            EXPECT_EQ(from_wx(d.GetTitle()), "Configuring workplace plugins ...");
            offered = picker.left().get_string_items();
            current = picker.right().get_string_items();
            screenshot(&d, "office-workplace-plugins");
            // Selects rows 0 to n-1 on the right and removes them, so the new list is built from
            // nothing and its order comes from the picks alone.
            std::vector<long> all(current.size());
            std::iota(all.begin(), all.end(), 0L);
            picker.right().set_selections(all);
            picker.remove_selected_picks();
            const auto it = std::find(offered.begin(), offered.end(), "qzDataMiningPlugin");
            ASSERT_NE(it, offered.end());
            // Sets the state of each row on the left, so the row of the previous pick is
            // deselected and not picked again. The row numbers come from the earlier copy in
            // offered, which holds only while picking leaves the left list as it is.
            auto pick = [&](long row) {
                for (long r = 0; r < picker.left().GetItemCount(); ++r)
                    picker.left().SetItemState(r, r == row ? wxLIST_STATE_SELECTED : 0, wxLIST_STATE_SELECTED);
                picker.pick_selected();
            };
            pick(static_cast<long>(it - offered.begin()));
            // Picked second, so it must come second on the right, in the stored list and among the
            // notebook pages.
            pick(static_cast<long>(std::find(offered.begin(), offered.end(), "qzProviderInboxPlugin") - offered.begin()));
            EXPECT_EQ(picker.right().get_string_items(),
                      (std::vector<std::string>{"qzDataMiningPlugin", "qzProviderInboxPlugin"}));
            d.EndModal(wxID_OK);
            picked = true;
        },
    });
    qzProviderInboxWidgets::configure_workplace_plugins(frame);
    EXPECT_TRUE(script.done());
    // Joins the names with commas as array_to_string does, with no comma before the first, so that
    // the two texts can be compared directly.
    std::string listed;
    for (const auto& c : current) listed += (listed.empty() ? "" : ",") + c;
    EXPECT_EQ(listed, stored);
    // The left side offers the complete set in the same order, including plugins that were already
    // on the right.
    EXPECT_EQ(offered, qzPlugin::get_installed_plugins("gui"));
    EXPECT_EQ(plugins_of(active), "qzDataMiningPlugin,qzProviderInboxPlugin");

    // The next start reads the list before its window and loads those
    // pages in that order.
    qzTarvoSpace::read_plugin_load_list();
    auto parts = std::make_shared<qzMainWindowParts::cMainWindowParts>();
    // A child window of the frame, which deletes it; the test must not delete it as well.
    auto* mgr = new qzTarvoSpace::cTarvoSpaceLayoutMgr(frame, wxID_ANY, parts);
    qzGuiTest::pump_for(50);
    ASSERT_NE(mgr->nb, nullptr);
    // Fatal, because the two lines below read pages 0 and 1 by index.
    ASSERT_EQ(mgr->nb->GetPageCount(), 2u);
    EXPECT_EQ(from_wx(mgr->nb->GetPageText(0)), "Reports");
    EXPECT_EQ(from_wx(mgr->nb->GetPageText(1)), "Inbox");
}

TEST_F(OfficeAdmin, WorkplacesAreCreatedOnlyWithPluginsClonedAndDeletedButNeverTheActiveOne)
{
    const std::string active = qzSurgery::qzCurrentPractice().active_workplace();
    qzOfficeTest::cDialogScript script;
    // New without plugins, new without a name, clone, owner's password.
    script.texts = {std::string("  Empty desk "), std::string("  "), std::string("Reception"),
                    qzTestDb::params().dbo_password};
    std::vector<std::string> before, after_new;
    std::string proposed;
    script.actions = {
        [&](wxDialog& d) {
            auto& dlg = dynamic_cast<cGenericListSelectorDlg&>(d);
            wait_rows(dlg);
            before = rows_of(dlg.list());
            click(find<wxButton>(&d, "_BTN_new"));  // its picker is cancelled
            click(find<wxButton>(&d, "_BTN_new"));  // a blank name: an error
            wait_rows(dlg);
            after_new = rows_of(dlg.list());
            // The active one stays, with a word in the status line.
            ASSERT_TRUE(select(dlg, active));
            // Refused with a status text alone: it uses up neither a scripted text nor an action,
            // so the later answers still reach the right dialogs.
            click(find<wxButton>(&d, "_BTN_delete"));
            // A clone of it: the name proposed, its plugins stored under the new one.
            click(find<wxButton>(&d, "_BTN_extra_left"));
            wait_rows(dlg);
            ASSERT_TRUE(select(dlg, "Reception"));
            click(find<wxButton>(&d, "_BTN_delete"));
            wait_rows(dlg);
            d.EndModal(wxID_CANCEL);
        },
        [&](wxDialog& d) {
            EXPECT_EQ(from_wx(d.GetTitle()), "Configuring workplace plugins ...");
            // A new workplace starts with nothing on the right. This action runs for the first New
            // only, since the blank name of the second ends in an error before a picker opens.
            EXPECT_EQ(dynamic_cast<qzListWidgets::cItemPickerDlg&>(d).right().GetItemCount(), 0);
            d.EndModal(wxID_OK);  // nothing picked: nothing stored
        },
        // The question: delete, with the whole configuration.
        [&](wxDialog& d) {
            EXPECT_EQ(from_wx(d.GetTitle()), "Deleting workplace ...");
            // In this dialog the check box carries the choice to delete the other settings of the
            // workplace as well, which the count at the end verifies.
            find<wxCheckBox>(&d, "_CHBOX_dont_ask_again")->SetValue(true);
            d.EndModal(wxID_YES);
        },
    };
    // The clone's question sees its proposal before the script answers it.
    struct cProposal : public wxModalDialogHook {
        std::string* seen;
        explicit cProposal(std::string* s) : seen(s) { Register(); }
        ~cProposal() override { Unregister(); }
        int Enter(wxDialog* d) override
        {
            // Other text questions, such as the name of a new workplace, pass through here too, so
            // the title decides which value is kept.
            if (auto* t = dynamic_cast<wxTextEntryDialog*>(d); t && from_wx(d->GetTitle()) == "Cloning workplace")
                *seen = from_wx(t->GetValue());
            // wxID_NONE lets the dialog go on as usual; any other value would become its result
            // without it being shown.
            return wxID_NONE;
        }
        void Exit(wxDialog*) override {}
    } proposal(&proposed);

    const std::string active_plugins = plugins_of(active);
    // A setting besides the plugin list, stored under the name the clone will get. Without it the
    // final count could be zero even if deletion removed only the plugins.
    qzTestDb::exec(owner.get(), "SELECT cfg.set_option('tarvospace.update.autocheck_at_startup', 0::numeric, 'Reception', NULL, 'xxxDEFAULTxxx')");
    qzProviderInboxWidgets::configure_workplace_plugins(frame);
    EXPECT_TRUE(script.done());
    EXPECT_EQ(after_new, before) << "a new workplace without plugins is not made";
    EXPECT_NE(std::find(statustexts.begin(), statustexts.end(), "Cannot delete the active workplace."),
              statustexts.end());
    EXPECT_EQ(plugins_of(active), active_plugins);
    EXPECT_EQ(proposed, active + "-2");
    // Exactly one such message is expected: the blank name causes it, while "Empty desk" has a
    // name and is dropped for lack of plugins.
    const auto errors = std::count_if(script.shown.begin(), script.shown.end(), [](const qzShellTest::cShown& s) {
        return s.kind == "message" && s.text.rfind("Cannot save a new workplace without a name.", 0) == 0;
    });
    std::string shown;
    for (const auto& d : script.shown) shown += d.kind + ":" + d.title + ":" + d.text + "\n";
    EXPECT_EQ(errors, 1) << shown;
    // The clone and, with the check box, its other settings are gone.
    EXPECT_EQ(plugins_of("Reception"), "<none>");
    EXPECT_EQ(value("SELECT count(*) FROM cfg.cfg_item WHERE workplace = 'Reception'"), "0");
}

// ---- fallback provider and audit trail ---------------------------------------------------

TEST_F(OfficeAdmin, TheFallbackProviderIsPickedAmongTheActiveStaffAndStoredAsItsKey)
{
    // Makes one colleague inactive so that the list has someone to leave out. The test account is
    // excluded because it has to stay an active member of staff.
    qzTestDb::exec(owner.get(), "UPDATE dem.staff SET is_active = false WHERE pk = (SELECT min(pk) FROM dem.staff "
                                "WHERE db_user <> $1)", {qzTestDb::params().user});
    const std::string inactive =
        value("SELECT coalesce(string_agg(short_alias, ','), '') FROM dem.staff WHERE NOT is_active");
    std::vector<std::string> offered;
    std::string picked_key;
    qzOfficeTest::cDialogScript script({[&](wxDialog& d) {
        auto& dlg = dynamic_cast<cGenericListSelectorDlg&>(d);
        EXPECT_EQ(from_wx(d.GetTitle()), "Configuring fallback primary provider");
        offered = rows_of(dlg.list());
        ASSERT_FALSE(offered.empty());
        dlg.list().set_selections({0});
        ASSERT_NE(dlg.get_selected_item_data(), nullptr);
        // The item data holds the key of the staff row; it is kept as text for comparison with the
        // stored option.
        picked_key = dlg.get_selected_item_data()->as<qzValue::cValue>().to_text();
        click(find<wxButton>(&d, "_BTN_ok"));
    }});
    qzProviderInboxWidgets::configure_fallback_primary_provider(frame);
    ASSERT_TRUE(pump_until([&] { return script.done(); }, 20000));
    // The alias is the part of the row before the first " | ". It must not occur in the
    // comma-separated aliases of the inactive staff.
    for (const auto& row : offered)
        EXPECT_EQ(inactive.find(row.substr(0, row.find(" | "))), std::string::npos) << row << " is inactive";
    // Together with the loop above this shows that nobody active is missing, not just that nobody
    // inactive is listed.
    EXPECT_EQ(offered.size(), std::stoul(value("SELECT count(*) FROM dem.staff WHERE is_active")));
    // The pick is stored on a worker after the dialog closed.
    EXPECT_TRUE(pump_until([&] {
        return value("SELECT count(*) FROM cfg.cfg_item i JOIN cfg.cfg_template t ON t.pk = i.fk_template "
                     "WHERE t.name = 'patient.fallback_primary_provider'") != "0";
    }, 20000)) << "the pick was not stored";
    // The wait above only shows that some value was stored. This reads it as the application does,
    // for the active workplace and the current user.
    const auto stored = qzCfg::cCfgSQL().get2("patient.fallback_primary_provider",
                                              qzSurgery::qzCurrentPractice().active_workplace(), "user");
    ASSERT_TRUE(stored);
    // Compared as numbers, so a difference in how the two texts write the same key does not
    // matter.
    EXPECT_EQ(std::stoll(stored->to_text()), std::stoll(picked_key));
}

TEST_F(OfficeAdmin, TheAuditTrailNeedsTheOwnersPasswordAndListsChangedAndDeletedRows)
{
    // Three steps give the trail its two rows: the new issue has row version 0, the update turns 0
    // into 1, and the delete ends version 1. The description changes with the update, so the
    // delete looks for the new one.
    qzTestDb::exec(owner.get(), "INSERT INTO clin.health_issue (description, fk_encounter) "
                                "SELECT 'audit me', min(pk) FROM clin.encounter");
    qzTestDb::exec(owner.get(), "UPDATE clin.health_issue SET description = 'audited' WHERE description = 'audit me'");
    qzTestDb::exec(owner.get(), "DELETE FROM clin.health_issue WHERE description = 'audited'");
    {
        qzOfficeTest::cDialogScript none;
        // An answer without a value stands for cancelling the password question; the call then
        // returns false and no list is expected.
        none.texts = {std::nullopt};
        EXPECT_FALSE(qzProviderInboxWidgets::show_audit_trail(frame));
    }
    std::vector<std::string> rows;
    qzOfficeTest::cDialogScript script({[&](wxDialog& d) {
        auto& dlg = dynamic_cast<cGenericListSelectorDlg&>(d);
        EXPECT_EQ(from_wx(d.GetTitle()), "Quorel database audit log ...");
        wait_rows(dlg);
        rows = rows_of(dlg.list());
        screenshot(&d, "office-audit-trail");
        d.EndModal(wxID_CANCEL);
    }});
    script.texts = {qzTestDb::params().dbo_password};
    EXPECT_TRUE(qzProviderInboxWidgets::show_audit_trail(frame));
    ASSERT_GE(rows.size(), 2u);
    const auto dbo = qzTestDb::params().dbo_user;
    // Looks for account, versions, table and action next to each other in one row. The row must
    // also start like a timestamp: more than 19 characters, the length of "YYYY-MM-DD HH:MM:SS",
    // with a dash at index 4. The length is tested before that character is read.
    auto has = [&](const std::string& tail) {
        return std::any_of(rows.begin(), rows.end(), [&](const std::string& r) {
            return r.find(" | " + dbo + " | " + tail) != std::string::npos && r.size() > 19 && r[4] == '-';
        });
    };
    // The changes ran over the owner connection, so the trail names that account and not the
    // logged-in user.
    EXPECT_TRUE(has("0 → 1 | clin.health_issue | UPDATE | ")) << ::testing::PrintToString(rows);
    EXPECT_TRUE(has("1 → ⌀ | clin.health_issue | DELETE | ")) << ::testing::PrintToString(rows);
}

}  // namespace
