/*
 * Checks the message boxes, question dialogs, text editors, tree mixin, drop target and image
 * loader by what they show and what they hand back to a caller. Message boxes are intercepted by
 * an expectation that records them and supplies the answer, so none of them waits for a user. The
 * dialogs with layouts of their own run modally instead, while a callback clicks controls that
 * small derived structs expose. Their result code, and the state they keep after closing, are
 * compared once the modal call has returned.
 */
#include "qzGuiHelpers.hpp"

#include "qzGuiTest.hpp"

#include <wx/checkbox.h>
#include <wx/filename.h>
#include <wx/image.h>
#include <wx/msgdlg.h>
#include <wx/stattext.h>
#include <wx/testing.h>
#include <wx/textctrl.h>
#include <wx/treectrl.h>

#include <filesystem>
#include <string>
#include <vector>

using namespace qzGuiHelpers;
using qzGuiTest::click;

namespace {

// What a message box showed, and the answer it is given.
struct cShown {
    std::string message, title;
    long style = 0;
};

// OnInvoked is const, so what it sees leaves through a pointer. The record belongs to the test and
// must outlive the intercepted call.
class cExpectMessage : public wxExpectModalBase<wxMessageDialog, cExpectMessage> {
public:
    cExpectMessage(int answer, cShown* shown) : m_answer(answer), m_shown(shown) {}

protected:
    // Called by wxWidgets in place of showing the box; the value returned here becomes the result
    // of the box's ShowModal().
    int OnInvoked(wxMessageDialog* dlg) const override
    {
        m_shown->message = from_wx(dlg->GetMessage());
        m_shown->title = from_wx(dlg->GetTitle());
        m_shown->style = dlg->GetMessageDialogStyle();
        return m_answer;
    }

private:
    int m_answer;
    cShown* m_shown;
};

class GuiHelpers : public qzGuiTest::cGuiTest {};

// The layouts' protected controls, for driving the dialogs.
struct c2Btn : c2ButtonQuestionDlg {
    using c2ButtonQuestionDlg::c2ButtonQuestionDlg;
    wxButton* b1() { return m_BTN_1; }
    wxButton* b2() { return m_BTN_2; }
    wxCheckBox* box() { return m_CHBOX_dont_ask_again; }
    wxStaticText* question() { return m_LBL_question; }
};
struct c3Btn : c3ButtonQuestionDlg {
    using c3ButtonQuestionDlg::c3ButtonQuestionDlg;
    // Buttons count from 1, as in the member names; a number other than 1 or 2 gives the third
    // button.
    wxButton* b(int i) { return i == 1 ? m_BTN_1 : i == 2 ? m_BTN_2 : m_BTN_3; }
};
struct cText : cMultilineTextEntryDlg {
    using cMultilineTextEntryDlg::cMultilineTextEntryDlg;
    wxStaticText* msg() { return m_LBL_msg; }
    wxTextCtrl* data() { return m_TCTRL_data; }
    wxTextCtrl* text() { return m_TCTRL_text; }
    wxCheckBox* formatted() { return m_CHBOX_is_already_formatted; }
    wxButton* save() { return m_BTN_save; }
    wxButton* clear() { return m_BTN_clear; }
    wxButton* restore() { return m_BTN_restore; }
};
struct cGreeting : cGreetingEditorDlg {
    using cGreetingEditorDlg::cGreetingEditorDlg;
    wxTextCtrl* text() { return m_TCTRL_message; }
    wxButton* save() { return m_BTN_save; }
    wxButton* cancel() { return m_BTN_cancel; }
};

}  // namespace

TEST_F(GuiHelpers, message_boxes_fill_in_defaults_and_stay_on_top)
{
    // One record serves all four calls. Each box overwrites all three fields, so a group of checks
    // sees only the box just before it.
    cShown shown;
    // Starts as false so that true can only come from the call.
    bool result = false;
    wxTEST_DIALOG(result = qz_show_error(), cExpectMessage(wxID_OK, &shown));
    EXPECT_TRUE(result);
    EXPECT_EQ(shown.message,
              "programmer forgot to specify error message\n\nPlease consult the error log for all the gory details !");
    EXPECT_EQ(shown.title, "generic error message");
    EXPECT_TRUE(shown.style & wxICON_ERROR);
    EXPECT_TRUE(shown.style & wxSTAY_ON_TOP);

    // Texts of the caller's own replace both defaults, but the hint about the log still follows
    // after an empty line. The information and warning boxes below carry no such hint.
    wxTEST_DIALOG(qz_show_error("Cannot save.", "Saving"), cExpectMessage(wxID_OK, &shown));
    EXPECT_EQ(shown.message, "Cannot save.\n\nPlease consult the error log for all the gory details !");
    EXPECT_EQ(shown.title, "Saving");

    wxTEST_DIALOG(qz_show_info(), cExpectMessage(wxID_OK, &shown));
    EXPECT_EQ(shown.message, "programmer forgot to specify info message");
    EXPECT_EQ(shown.title, "generic info message");
    EXPECT_TRUE(shown.style & wxICON_INFORMATION);

    wxTEST_DIALOG(qz_show_warning(), cExpectMessage(wxID_OK, &shown));
    EXPECT_EQ(shown.message, "programmer forgot to specify warning");
    EXPECT_EQ(shown.title, "generic warning message");
    EXPECT_TRUE(shown.style & wxICON_EXCLAMATION);
}

TEST_F(GuiHelpers, a_question_answers_yes_no_or_none)
{
    struct cCase {
        int answer;
        bool cancel_button;
        std::optional<bool> expected;
    } cases[] = {
        {wxID_YES, false, true},
        {wxID_NO, false, false},
        {wxID_CANCEL, false, std::nullopt},  // the close box
        {wxID_CANCEL, true, std::nullopt},
    };
    for (const auto& c : cases) {
        cShown shown;
        // Starts with a value other than the expected one, so a call that assigned nothing would
        // be noticed: false where true is expected, true where false or no value is expected.
        std::optional<bool> result = !c.expected.value_or(false);
        wxTEST_DIALOG(result = qz_show_question("Delete?", std::nullopt, c.cancel_button),
                      cExpectMessage(c.answer, &shown));
        EXPECT_EQ(result, c.expected) << c.answer;
        EXPECT_EQ(shown.title, "generic user question dialog");
        EXPECT_TRUE(shown.style & wxYES_NO);
        // The cancel button appears only on request, yet a cancel answer gives no value in both
        // cases, since the box can also be closed without it.
        EXPECT_EQ(bool(shown.style & wxCANCEL), c.cancel_button);
    }
}

TEST_F(GuiHelpers, two_button_question_takes_the_first_two_records_and_reports_yes_or_no)
{
    // The third member marks the default button, here the second record's. The last record is one
    // more than the dialog has buttons and must be dropped without an error.
    std::vector<cButtonDef> defs = {
        {"Delete", "Delete the entry."}, {"Do NOT delete", "Keep it.", true}, {"ignored", "ignored"}};
    c2Btn dlg(frame(), "Deleting entry", "Really delete?", defs);
    EXPECT_EQ(dlg.GetTitle(), "Deleting entry");
    EXPECT_EQ(dlg.question()->GetLabel(), "Really delete?");
    EXPECT_EQ(dlg.b1()->GetLabel(), "Delete");
    EXPECT_EQ(dlg.b1()->GetToolTipText(), "Delete the entry.");
    EXPECT_EQ(dlg.b2()->GetLabel(), "Do NOT delete");
    EXPECT_EQ(dlg.GetDefaultItem(), dlg.b2());
    EXPECT_FALSE(dlg.box()->IsShown());

    // The same dialog object is run twice, so ending it must leave it fit to be shown again with
    // its handlers in place.
    EXPECT_EQ(qzGuiTest::show_modal_with(dlg, [&](wxDialog&) { click(dlg.b1()); }), wxID_YES);
    EXPECT_EQ(qzGuiTest::show_modal_with(dlg, [&](wxDialog&) { click(dlg.b2()); }), wxID_NO);

    // without a default record the toolkit's default stays
    c2Btn plain(frame(), "c", "q", {{"A", "a"}, {"B", "b"}});
    EXPECT_NE(plain.GetDefaultItem(), plain.b1());
    EXPECT_NE(plain.GetDefaultItem(), plain.b2());

    // Two buttons need two records. A shorter list is refused in the constructor, before there is
    // a dialog to show.
    EXPECT_THROW(c2Btn(frame(), "c", "q", {{"only", "one"}}), std::invalid_argument);
}

TEST_F(GuiHelpers, two_button_question_remembers_the_check_box)
{
    c2Btn dlg(frame(), "c", "q", {{"Yes", ""}, {"No", ""}},
              {.show_checkbox = true, .checkbox_msg = "Never ask again", .checkbox_tooltip = "Stored per user."});
    EXPECT_TRUE(dlg.box()->IsShown());
    EXPECT_EQ(dlg.box()->GetLabel(), "Never ask again");
    EXPECT_EQ(dlg.box()->GetToolTipText(), "Stored per user.");
    // SetValue() sends no check box event, so checkbox_is_checked() cannot depend on having
    // received one. It is asked after the dialog has ended, as a caller would do.
    int rc = qzGuiTest::show_modal_with(dlg, [&](wxDialog&) {
        dlg.box()->SetValue(true);
        click(dlg.b2());
    });
    EXPECT_EQ(rc, wxID_NO);
    EXPECT_TRUE(dlg.checkbox_is_checked());

    // With the box shown but no text given for it, the label from the layout stays.
    c2Btn layout_text(frame(), "c", "q", {{"Yes", ""}, {"No", ""}}, {.show_checkbox = true});
    EXPECT_EQ(layout_text.box()->GetLabel(), "Remember and don't ask again.");
}

TEST_F(GuiHelpers, three_button_question_ends_with_yes_no_or_cancel)
{
    std::vector<cButtonDef> defs = {{"Yes", "y"}, {"No", "n"}, {"Cancel", "c"}, {"fourth", "ignored"}};
    int expected[] = {wxID_YES, wxID_NO, wxID_CANCEL};
    // A new dialog for each button; turn 2, for example, clicks the second button and expects
    // expected[1], wxID_NO.
    for (int i = 1; i <= 3; ++i) {
        c3Btn dlg(frame(), "caption", "question", defs);
        EXPECT_EQ(dlg.b(3)->GetLabel(), "Cancel");
        // By default wxWidgets passes Escape and the close box to a button with this id, so they
        // end the dialog like the third button.
        EXPECT_EQ(dlg.b(3)->GetId(), wxID_CANCEL);
        EXPECT_EQ(qzGuiTest::show_modal_with(dlg, [&](wxDialog&) { click(dlg.b(i)); }), expected[i - 1]) << i;
    }
}

TEST_F(GuiHelpers, text_entry_shows_what_it_is_given_and_restores_the_initial_text)
{
    // Without options the message and the data field are hidden, and Restore and the formatting
    // box are disabled.
    cText bare(frame());
    EXPECT_FALSE(bare.msg()->IsShown());
    EXPECT_FALSE(bare.data()->IsShown());
    EXPECT_FALSE(bare.restore()->IsEnabled());
    EXPECT_FALSE(bare.formatted()->IsEnabled());
    EXPECT_EQ(bare.GetTitle(), "Generic multi line text entry dialog");
    bare.text()->SetValue("typed");
    // Restore is disabled without an initial text; even a press changes nothing
    wxCommandEvent restore(wxEVT_BUTTON, wxID_REVERT_TO_SAVED);
    restore.SetEventObject(bare.restore());
    // Goes straight to the button's handlers, which a disabled state does not prevent. So whatever
    // handles it must itself leave the typed text alone when there is no initial one.
    bare.restore()->HandleWindowEvent(restore);
    EXPECT_EQ(bare.value(), "typed");

    cText dlg(frame(), {.title = "Edit note", .msg = "Your note:", .data = "context", .text = "first draft"});
    EXPECT_EQ(dlg.GetTitle(), "Edit note");
    EXPECT_TRUE(dlg.msg()->IsShown());
    EXPECT_EQ(dlg.msg()->GetLabel(), "Your note:");
    EXPECT_EQ(dlg.data()->GetValue(), "context");
    EXPECT_EQ(dlg.value(), "first draft");
    // The formatting box takes no input until the caller allows it with this call; in the bare
    // dialog above it is disabled.
    dlg.enable_user_formatting(true);
    EXPECT_TRUE(dlg.formatted()->IsEnabled());

    // The order matters: Clear empties the field first, so the text seen after Restore can only
    // come from the initial one kept by the dialog. The later draft then shows that saving keeps
    // what was typed last.
    int rc = qzGuiTest::show_modal_with(dlg, [&](wxDialog&) {
        click(dlg.clear());
        EXPECT_EQ(dlg.value(), "");
        click(dlg.restore());
        EXPECT_EQ(dlg.value(), "first draft");
        dlg.text()->SetValue("second draft");
        dlg.formatted()->SetValue(true);
        click(dlg.save());
    });
    EXPECT_EQ(rc, wxID_SAVE);
    EXPECT_EQ(dlg.value(), "second draft");
    EXPECT_TRUE(dlg.is_user_formatted());
}

TEST_F(GuiHelpers, the_welcome_message_is_stored_stripped_and_blanks_remove_it)
{
    std::vector<std::string> stored;
    // Reading gives the same text each time, so every dialog starts from it whatever an earlier
    // turn has stored. Writing appends to the list, which must outlive the access object because
    // it is captured by reference.
    cLogonBannerAccess access{[] { return std::string("Praxis Dr. Best"); },
                              [&](const std::string& b) { stored.push_back(b); }};
    struct cCase {
        const char* typed;
        // The first text loses its two leading spaces and the line break. The second consists of
        // white space alone and is handed over as an empty string, so the setter is called even
        // then.
        const char* expected;
    } cases[] = {{"  Test database\n", "Test database"}, {" \n\t ", ""}};
    for (const auto& c : cases) {
        cGreeting dlg(frame(), access);
        EXPECT_EQ(dlg.text()->GetValue(), "Praxis Dr. Best");
        int rc = qzGuiTest::show_modal_with(dlg, [&](wxDialog&) {
            dlg.text()->SetValue(c.typed);
            click(dlg.save());
        });
        EXPECT_EQ(rc, wxID_SAVE);
        // Stops the test here, since back() on an empty vector is undefined. In the second turn
        // the list still holds the first text, and the different expected value shows that a new
        // one came in.
        ASSERT_FALSE(stored.empty());
        EXPECT_EQ(stored.back(), c.expected);
    }

    // Emptied so that a store caused by Cancel would show.
    stored.clear();
    cGreeting dlg(frame(), access);
    EXPECT_EQ(qzGuiTest::show_modal_with(dlg, [&](wxDialog&) { click(dlg.cancel()); }), wxID_CANCEL);
    EXPECT_TRUE(stored.empty());
}

TEST_F(GuiHelpers, tree_expansion_is_restored_by_label_after_a_rebuild)
{
    struct cTree : wxTreeCtrl, cTreeExpansionHistoryMixin {
        // wxTreeCtrl stands first among the bases and is therefore constructed before the mixin,
        // which receives a pointer to it.
        explicit cTree(wxWindow* p) : wxTreeCtrl(p), cTreeExpansionHistoryMixin(this) {}
        wxTreeItemId root, a, a1, b, b1, c, c1;
        void build()
        {
            // Deleting the items makes all earlier ids invalid, so each member is assigned anew.
            // Nothing may use an id from before the latest build.
            DeleteAllItems();
            root = AddRoot("root");
            a = AppendItem(root, "episode");  // two nodes labelled alike
            a1 = AppendItem(a, "note a");
            b = AppendItem(root, "episode");
            b1 = AppendItem(b, "note b");
            c = AppendItem(root, "issue");
            c1 = AppendItem(c, "child of issue");
            // Gives c1 a child, so that there is something to expand.
            AppendItem(c1, "grandchild");
        }
    };
    // The parent window owns the tree and deletes it, so there is no delete here.
    auto* tree = new cTree(frame());
    tree->restore_expansion();  // nothing recorded: nothing happens
    tree->build();
    tree->Expand(tree->root);
    tree->Expand(tree->a);
    tree->Expand(tree->c1);  // below a collapsed node: not visited by the snapshot
    tree->SelectItem(tree->a);
    tree->snapshot_expansion();

    // The rebuilt tree has new ids and is collapsed, so only the labels can link it to the
    // snapshot.
    tree->build();
    tree->restore_expansion();
    EXPECT_TRUE(tree->IsExpanded(tree->root));
    EXPECT_TRUE(tree->IsExpanded(tree->a));
    EXPECT_TRUE(tree->IsExpanded(tree->b));  // shares the entry of "episode"
    EXPECT_FALSE(tree->IsExpanded(tree->c));
    EXPECT_FALSE(tree->IsExpanded(tree->c1));
    // The selection is found by label too, and both nodes called "episode" fit, so either may be
    // selected.
    EXPECT_TRUE(tree->IsSelected(tree->a) || tree->IsSelected(tree->b));
}

TEST_F(GuiHelpers, dropped_files_reach_the_receiver)
{
    // Declared before the target, which is given a reference to it, and so destroyed after it.
    struct cReceiver : cFileDropReceiver {
        std::vector<std::string> got;
        void add_filenames(const std::vector<std::string>& f) override { got = f; }
    } receiver;
    cFileDropTarget target(receiver);
    wxArrayString names;
    names.Add("/tmp/a.pdf");
    // Decoded explicitly as UTF-8, since a plain narrow literal would be read in the current
    // locale. The receiver must get the same bytes back.
    names.Add(wxString::FromUTF8("/tmp/Bericht Müller.png"));
    EXPECT_TRUE(target.OnDropFiles(0, 0, names));
    EXPECT_EQ(receiver.got, (std::vector<std::string>{"/tmp/a.pdf", "/tmp/Bericht Müller.png"}));
}

TEST_F(GuiHelpers, images_are_scaled_to_a_height_with_the_width_in_proportion)
{
    auto path = std::filesystem::temp_directory_path() / "qz_test_scaled_image.png";
    // Twice as wide as high, so each expected width below is double the height: 30 high gives 200
    // * 30 / 100 = 60 wide.
    wxImage img(200, 100);
    ASSERT_TRUE(img.SaveFile(wxString(path.string()), wxBITMAP_TYPE_PNG));

    struct cCase {
        int height, width;
    } cases[] = {{100, 200}, {50, 100}, {30, 60}, {7, 14}};
    for (const auto& c : cases) {
        auto bmp = file2scaled_image(path.string(), c.height);
        ASSERT_TRUE(bmp.has_value()) << c.height;
        EXPECT_EQ(bmp->GetHeight(), c.height);
        EXPECT_EQ(bmp->GetWidth(), c.width);
    }
    // Called without a height, the picture comes out 100 high, which is also its own height. A
    // height of 0 or a missing file gives no bitmap instead of an exception.
    EXPECT_EQ(file2scaled_image(path.string())->GetHeight(), 100);
    EXPECT_FALSE(file2scaled_image(path.string(), 0).has_value());
    EXPECT_FALSE(file2scaled_image("/nonexistent/picture.png").has_value());
    std::filesystem::remove(path);
}
