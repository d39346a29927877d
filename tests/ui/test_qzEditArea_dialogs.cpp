// The two host dialogs driven like a user would: Save, Add another, Revert,
// Clear, the left extra button and Cancel.
#include "qzEditArea.hpp"

#include "qzDispatcherEvents.hpp"
#include "qzGuiTest.hpp"

#include <wx/panel.h>
#include <wx/settings.h>
#include <wx/sizer.h>
#include <wx/textctrl.h>

#include <string>
#include <vector>

using namespace qzEditArea;
using qzGuiTest::click;

namespace qzEditArea_dialogs_test {

// One row of a pretend table.
struct cRecord {
    // Keys count from 1 and double as positions: `_save_as_update` writes to index key - 1, so key
    // 1 belongs to `table[0]`.
    int key;
    std::string name;
};

// An edit area over one text field; saving writes into `table`.
class cNameEAPnl : public wxPanel, public cSavingEditAreaMixin {
public:
    // The panel keeps a reference to `table`, so the vector has to outlive it. Without a record
    // the panel starts in mode new.
    cNameEAPnl(wxWindow* parent, std::vector<cRecord>& table, std::optional<cRecord> record = {})
        : wxPanel(parent), m_table(table)
    {
        m_TCTRL_name = new wxTextCtrl(this, wxID_ANY);
        auto* s = new wxBoxSizer(wxVERTICAL);
        s->Add(m_TCTRL_name, wxSizerFlags().Expand().Border(wxALL, 5));
        SetSizerAndFit(s);
        // This has to come after the text field is created, because it runs refresh hooks that
        // write into the field. With a record, `_refresh_as_new` empties the field first and
        // `_refresh_from_existing` then fills in the name.
        init_edit_area(record);
    }

    wxTextCtrl* m_TCTRL_name;
    // Set to false to make `_save_as_update` give up before it touches the bound record or the
    // table.
    bool update_ok = true;

protected:
    bool _valid_for_save() override
    {
        // `GetValue()` returns a copy, so the trimming does not alter what the user typed. A field
        // with nothing but spaces counts as empty.
        bool ok = !m_TCTRL_name->GetValue().Trim().empty();
        // Called for both results, so that a corrected field also loses its warning colour.
        display_tctrl_as_valid(m_TCTRL_name, ok);
        return ok;
    }
    bool _save_as_new() override
    {
        // The next key is the current size plus one: an empty table gives 1, a table with one row
        // gives 2. This matches the index rule as long as rows are not removed.
        cRecord r{static_cast<int>(m_table.size()) + 1, std::string(m_TCTRL_name->GetValue().utf8_str())};
        m_table.push_back(r);
        // The new record must be bound before the hook returns true, since `save()` then switches
        // to mode edit, which is refused without data.
        set_data(r);
        return true;
    }
    bool _save_as_update() override
    {
        if (!update_ok) return false;
        auto* r = data_as<cRecord>();
        r->name = std::string(m_TCTRL_name->GetValue().utf8_str());
        // The bound record is changed first and then copied to its row. `at()` throws
        // `std::out_of_range` when the table has no row for the key.
        m_table.at(r->key - 1) = *r;
        return true;
    }
    bool _refresh_as_new() override
    {
        m_TCTRL_name->SetValue("");
        return true;
    }
    bool _refresh_from_existing() override
    {
        // The pointer is used unchecked because mode edit cannot be entered without bound data.
        m_TCTRL_name->SetValue(wxString::FromUTF8(data_as<cRecord>()->name));
        return true;
    }
    bool _refresh_as_new_from_existing() override
    {
        // The suffix lets a test tell a prefilled entry from the stored one: "Carl" becomes "Carl
        // (copy)".
        m_TCTRL_name->SetValue(wxString::FromUTF8(data_as<cRecord>()->name + " (copy)"));
        return true;
    }

private:
    std::vector<cRecord>& m_table;
};

// Reaches the layout's protected buttons.
class cTestDlg2 : public cGenericEditAreaDlg2 {
public:
    using cGenericEditAreaDlg2::cGenericEditAreaDlg2;
    wxButton* save() { return m_BTN_save; }
    wxButton* extra() { return m_BTN_extra_left; }
    wxButton* forward() { return m_BTN_forward; }
    wxButton* revert() { return m_BTN_revert; }
    wxButton* clear() { return m_BTN_clear; }
    wxButton* cancel() { return m_BTN_cancel; }
    // A cast to a reference throws `std::bad_cast` for another panel type, so a wrong edit area
    // fails here and not through a null pointer later.
    cNameEAPnl& panel() { return dynamic_cast<cNameEAPnl&>(*edit_area_window()); }
};

class cTestDlg : public cGenericEditAreaDlg {
public:
    using cGenericEditAreaDlg::cGenericEditAreaDlg;
    wxButton* save() { return m_BTN_save; }
    wxButton* clear() { return m_BTN_clear; }
};

// `IsShown()` reports the button's own flag, so this also works on a dialog that has not been
// shown yet. A button that is hidden but still enabled fails both this helper and the next one.
bool shown_and_enabled(wxButton* b) { return b->IsShown() && b->IsEnabled(); }
bool hidden_and_disabled(wxButton* b) { return !b->IsShown() && !b->IsEnabled(); }

class EditAreaDlg : public qzGuiTest::cGuiTest {
protected:
    // GoogleTest builds a new fixture for each test, so the table starts empty. As a fixture
    // member it outlives dialogs on a test's stack.
    std::vector<cRecord> table;
};

}  // namespace qzEditArea_dialogs_test
using namespace qzEditArea_dialogs_test;

TEST_F(EditAreaDlg, buttons_follow_bound_data_and_single_entry)
{
    cTestDlg2 fresh(frame(), new cNameEAPnl(frame(), table));
    EXPECT_TRUE(shown_and_enabled(fresh.clear()));
    EXPECT_TRUE(hidden_and_disabled(fresh.revert()));
    EXPECT_TRUE(shown_and_enabled(fresh.forward()));
    EXPECT_TRUE(hidden_and_disabled(fresh.extra()));
    // The panel was created as a child of the frame, so this proves that the dialog took it over
    // as its own child.
    EXPECT_EQ(fresh.panel().GetParent(), &fresh);
    EXPECT_EQ(fresh.GetTitle(), "Quorel generic EditArea dialog");

    // Bound data swaps Clear for Revert, while `single_entry` takes away the forward button. The
    // record needs no row in the table because nothing is saved here.
    cTestDlg2 existing(frame(), new cNameEAPnl(frame(), table, cRecord{1, "Anna"}), {.single_entry = true});
    EXPECT_TRUE(hidden_and_disabled(existing.clear()));
    EXPECT_TRUE(shown_and_enabled(existing.revert()));
    EXPECT_TRUE(hidden_and_disabled(existing.forward()));
    EXPECT_EQ(existing.panel().m_TCTRL_name->GetValue(), "Anna");
}

TEST_F(EditAreaDlg, save_with_invalid_fields_keeps_the_dialog_open_then_a_valid_save_ends_it_with_OK)
{
    cTestDlg2 dlg(frame(), new cNameEAPnl(frame(), table), {.title = "Adding new name"});
    EXPECT_EQ(dlg.GetTitle(), "Adding new name");
    auto& pnl = dlg.panel();
    // the new mode colours the empty required field at once
    EXPECT_EQ(pnl.m_TCTRL_name->GetBackgroundColour(), wxColour("pink"));

    // The lambda runs while the dialog is modal, and the value returned is the dialog's result.
    // The first click stops at `_valid_for_save`, so neither the table nor the mode changes; the
    // second one stores "Bert" and ends the dialog.
    int rc = qzGuiTest::show_modal_with(dlg, [&](wxDialog&) {
        click(dlg.save());
        EXPECT_TRUE(dlg.IsModal());
        EXPECT_EQ(pnl.mode(), eMode::new_);
        EXPECT_TRUE(table.empty());

        pnl.m_TCTRL_name->SetValue("Bert");
        click(dlg.save());
    });
    EXPECT_EQ(rc, wxID_OK);
    ASSERT_EQ(table.size(), 1u);
    EXPECT_EQ(table[0].name, "Bert");
    EXPECT_EQ(pnl.mode(), eMode::edit);
}

TEST_F(EditAreaDlg, a_failed_update_keeps_the_dialog_open_and_Cancel_saves_nothing)
{
    table.push_back({1, "Anna"});
    cTestDlg2 dlg(frame(), new cNameEAPnl(frame(), table, table[0]));
    dlg.panel().update_ok = false;
    int rc = qzGuiTest::show_modal_with(dlg, [&](wxDialog&) {
        // "Anne" stays in the text field, because the failing hook returns before copying it to
        // the bound record. Hence `table[0]` still reads "Anna" after Cancel.
        dlg.panel().m_TCTRL_name->SetValue("Anne");
        click(dlg.save());
        EXPECT_TRUE(dlg.IsModal());
        click(dlg.cancel());
    });
    EXPECT_EQ(rc, wxID_CANCEL);
    EXPECT_EQ(table[0].name, "Anna");
}

TEST_F(EditAreaDlg, add_another_saves_reports_and_prefills_the_next_entry)
{
    std::vector<std::string> status;
    // what the main window's status bar listens to
    auto on_status = qzDispatcher::subscribe<qzDispatcher::cStatusText>([&](const qzDispatcher::cStatusText& e) {
        status.push_back(e.msg.value_or("?"));
        EXPECT_TRUE(e.beep) << "no bell asked for: the default";
    });
    cTestDlg2 dlg(frame(), new cNameEAPnl(frame(), table));
    auto& pnl = dlg.panel();
    pnl.successful_save_msg = "Successfully saved name.";

    int rc = qzGuiTest::show_modal_with(dlg, [&](wxDialog&) {
        click(dlg.forward());  // empty field: nothing happens
        EXPECT_TRUE(table.empty());
        EXPECT_TRUE(status.empty());

        pnl.m_TCTRL_name->SetValue("Carl");
        click(dlg.forward());
        EXPECT_TRUE(dlg.IsModal());
        // The save binds "Carl" as key 1, and the dialog then moves the panel to a new entry based
        // on it, whose refresh hook adds the suffix.
        EXPECT_EQ(pnl.mode(), eMode::new_from_existing);
        EXPECT_EQ(pnl.m_TCTRL_name->GetValue(), "Carl (copy)");
        // the prefilled field is valid and shown so
        EXPECT_EQ(pnl.m_TCTRL_name->GetBackgroundColour(), wxSystemSettings::GetColour(wxSYS_COLOUR_WINDOW));
        // data is bound now: Revert replaces Clear
        EXPECT_TRUE(shown_and_enabled(dlg.revert()));
        EXPECT_TRUE(hidden_and_disabled(dlg.clear()));

        click(dlg.forward());  // a second entry from the prefilled fields
        // Cancel drops whatever the fields offer next but does not take back the two rows already
        // stored, which is why the table has size 2 although the result is `wxID_CANCEL`.
        click(dlg.cancel());
    });
    EXPECT_EQ(rc, wxID_CANCEL);
    ASSERT_EQ(table.size(), 2u);
    EXPECT_EQ(table[1].name, "Carl (copy)");
    EXPECT_EQ(status, (std::vector<std::string>{"Successfully saved name.", "Successfully saved name."}));
}

TEST_F(EditAreaDlg, revert_shows_the_bound_object_again_and_clear_empties_a_new_entry)
{
    cTestDlg2 existing(frame(), new cNameEAPnl(frame(), table, cRecord{1, "Anna"}));
    existing.panel().m_TCTRL_name->SetValue("typed over");
    // Typing changes the field alone, so the bound record still holds "Anna" for the refresh to
    // show.
    click(existing.revert());
    EXPECT_EQ(existing.panel().m_TCTRL_name->GetValue(), "Anna");

    cTestDlg2 fresh(frame(), new cNameEAPnl(frame(), table));
    fresh.panel().m_TCTRL_name->SetValue("typed");
    click(fresh.clear());
    EXPECT_EQ(fresh.panel().m_TCTRL_name->GetValue(), "");
}

TEST_F(EditAreaDlg, the_left_extra_button_hands_over_the_data_and_ends_the_dialog_only_on_true)
{
    cTestDlg2 dlg(frame(), new cNameEAPnl(frame(), table, cRecord{4, "Dora"}));
    std::vector<std::string> seen;
    // Captured by reference, so the same button can refuse on the first click and agree on the
    // second.
    bool answer = false;
    dlg.set_left_extra_button(
        cGenericEditAreaDlg2::cExtraButton{"Allergy", "Document an allergy.", [&](const std::any& data) {
                                               // `std::any_cast` throws for another type, so this
                                               // also checks that the callback gets the record
                                               // itself and not the optional it was passed in.
                                               seen.push_back(std::any_cast<const cRecord&>(data).name);
                                               return answer;
                                           }});
    EXPECT_TRUE(shown_and_enabled(dlg.extra()));
    EXPECT_EQ(dlg.extra()->GetLabel(), "Allergy");
    EXPECT_EQ(dlg.extra()->GetToolTipText(), "Document an allergy.");

    int rc = qzGuiTest::show_modal_with(dlg, [&](wxDialog&) {
        click(dlg.extra());
        EXPECT_TRUE(dlg.IsModal());
        answer = true;
        click(dlg.extra());
    });
    EXPECT_EQ(rc, wxID_OK);
    EXPECT_EQ(seen, (std::vector<std::string>{"Dora", "Dora"}));
    EXPECT_TRUE(table.empty());  // nothing was saved

    dlg.set_left_extra_button(std::nullopt);
    EXPECT_TRUE(hidden_and_disabled(dlg.extra()));
    // A button without a callback is refused when it is set, before anyone can click it.
    EXPECT_THROW(dlg.set_left_extra_button(cGenericEditAreaDlg2::cExtraButton{"x", "y", {}}), std::invalid_argument);
}

TEST_F(EditAreaDlg, a_panel_without_the_protocol_is_refused)
{
    auto* plain = new wxPanel(frame());
    try {
        // The constructor throws, yet `plain` stays usable as a child of the frame and is handed
        // to the older dialog below.
        cGenericEditAreaDlg2 dlg(frame(), plain);
        FAIL() << "no error";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "[cGenericEditAreaDlg2]: edit area instance must be child of cGenericEditAreaMixin");
    }
    EXPECT_THROW(cGenericEditAreaDlg(frame(), plain), std::invalid_argument);
}

TEST_F(EditAreaDlg, without_a_modal_run_save_closes_the_dialog_with_OK)
{
    auto* dlg = new cTestDlg2(frame(), new cNameEAPnl(frame(), table));
    // `Show()` starts no modal loop, so there is none for the save to end. The dialog has to hide
    // itself and record the return code.
    dlg->Show();
    dlg->panel().m_TCTRL_name->SetValue("Emil");
    click(dlg->save());
    EXPECT_FALSE(dlg->IsShown());
    EXPECT_EQ(dlg->GetReturnCode(), wxID_OK);
    EXPECT_EQ(table.size(), 1u);
}

TEST_F(EditAreaDlg, the_older_dialog_saves_clears_and_cancels)
{
    cTestDlg dlg(frame(), new cNameEAPnl(frame(), table, cRecord{1, "Anna"}));
    // The row may be added after the dialog is built, since the table is first read at save time,
    // where key 1 needs index 0.
    table.push_back({1, "Anna"});
    cNameEAPnl* panel = nullptr;
    // `cTestDlg` offers no access to its edit area, so the panel is searched for among the direct
    // children.
    for (wxWindow* child : dlg.GetChildren())
        if (auto* p = dynamic_cast<cNameEAPnl*>(child)) panel = p;
    ASSERT_NE(panel, nullptr);
    // This default title has two spaces after the first word, unlike that of
    // `cGenericEditAreaDlg2`, and the comparison is exact.
    EXPECT_EQ(dlg.GetTitle(), "Quorel  generic EditArea dialog");

    int rc = qzGuiTest::show_modal_with(dlg, [&](wxDialog&) {
        panel->m_TCTRL_name->SetValue("Anne");
        click(dlg.clear());  // refresh: the stored name again
        EXPECT_EQ(panel->m_TCTRL_name->GetValue(), "Anna");
        panel->m_TCTRL_name->SetValue("");
        click(dlg.save());  // invalid: stays open
        EXPECT_TRUE(dlg.IsModal());
        panel->m_TCTRL_name->SetValue("Anne");
        click(dlg.save());
    });
    EXPECT_EQ(rc, wxID_OK);
    EXPECT_EQ(table[0].name, "Anne");
}
