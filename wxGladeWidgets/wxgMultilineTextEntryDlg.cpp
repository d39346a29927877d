/*
 * Lays out a text editor dialog with a message and read-only reference data above the edit box.
 * The constructor creates the controls, stacks them in sizers and binds Save, Clear and Restore to
 * virtual handlers, which are stubs to be overridden. The check box and Restore start disabled,
 * and a derived class enables them when they apply. The header only forward-declares the controls,
 * so their full headers are included here.
 */
#include "wxgMultilineTextEntryDlg.hpp"

#include "wxgLayout.hpp"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/settings.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

namespace wxGladeWidgets {

// An empty title, wxDefaultSize and style -1 mean "not given" and are replaced by the defaults in
// the initializer list.
wxgMultilineTextEntryDlg::wxgMultilineTextEntryDlg(wxWindow* parent, wxWindowID id, const wxString& title,
                                                   const wxPoint& pos, const wxSize& size, long style)
    : wxDialog(parent, id, title.empty() ? wxtr("Generic multi line text entry dialog") : title, pos,
               size == wxDefaultSize ? wxSize(600, 641) : size, style == -1 ? resizable_dialog_style : style)
{
    m_LBL_msg = named(new wxStaticText(this, wxID_ANY, wxString()), "_LBL_msg");
    m_TCTRL_data = named(new wxTextCtrl(this, wxID_ANY, wxString(), wxDefaultPosition, wxDefaultSize,
                                       wxTE_MULTILINE | wxTE_READONLY | wxTE_WORDWRAP | wxBORDER_NONE),
                        "_TCTRL_data");
    m_TCTRL_data->SetBackgroundColour(wxSystemSettings::GetColour(wxSYS_COLOUR_BACKGROUND));
    // wxHSCROLL keeps long lines unwrapped and scrolls them sideways, so the user sees the real
    // line breaks; the reference data above wraps at words.
    m_TCTRL_text =
        named(new wxTextCtrl(this, wxID_ANY, wxString(), wxDefaultPosition, wxDefaultSize, wxTE_MULTILINE | wxHSCROLL),
              "_TCTRL_text");
    m_CHBOX_is_already_formatted =
        named(new wxCheckBox(this, wxID_ANY, wxtr("Is manually formatted")), "_CHBOX_is_already_formatted");
    m_CHBOX_is_already_formatted->SetToolTip(
        wxtr("Check this if the text you entered is already manually pre-formatted, valid text in the sense of the "
             "target format.\n\nTypically you would leave this unchecked so that Quorel verifies that your input is "
             "suitably formatted for the intended purpose. However, sometimes you may want to enter, say, raw LaTeX. "
             "In this case you can check this to prevent Quorel from mangling your text."));
    m_CHBOX_is_already_formatted->Disable();
    m_BTN_save = named(make_button(this, wxID_SAVE), "_BTN_save");
    m_BTN_clear = named(make_button(this, wxID_CLEAR), "_BTN_clear");
    m_BTN_restore = named(make_button(this, wxID_REVERT_TO_SAVED), "_BTN_restore");
    // There is nothing to go back to while the edit box is still empty and no original text has
    // been set.
    m_BTN_restore->Disable();
    m_BTN_cancel = named(make_button(this, wxID_CANCEL), "_BTN_cancel");

    auto* main = new wxBoxSizer(wxVERTICAL);
    main->Add(m_LBL_msg, item(0, wxLEFT | wxRIGHT | wxTOP, 5).Expand());
    main->Add(m_TCTRL_data, item(1, wxALL, 5).Expand());
    // The edit box has proportion 4 against 1 for the data: of 500 pixels shared by both, it gets
    // 400 and the data 100.
    main->Add(m_TCTRL_text, item(4, wxALL, 5).Expand());
    auto* options = new wxBoxSizer(wxHORIZONTAL);
    options->Add(m_CHBOX_is_already_formatted, item());
    options->AddStretchSpacer(1);
    main->Add(options, item(0, wxALL, 5).Expand());
    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    buttons->Add(m_BTN_save, item());
    // Spacers of 1 and 3 set Cancel well apart: of 400 spare pixels, 100 lie between Save and
    // Clear and 300 between Restore and Cancel.
    buttons->AddStretchSpacer(1);
    buttons->Add(m_BTN_clear, item(0, wxRIGHT, 5));
    buttons->Add(m_BTN_restore, item());
    buttons->AddStretchSpacer(3);
    buttons->Add(m_BTN_cancel, item());
    main->Add(buttons, item(0, wxALL, 4).Expand());
    SetSizer(main);
    Layout();
    Centre();

    // Cancel is not bound because wxDialog closes itself on wxID_CANCEL. The three others need
    // handlers, and Save does not close the dialog unless its override does so.
    m_BTN_save->Bind(wxEVT_BUTTON, &wxgMultilineTextEntryDlg::_on_save_button_pressed, this);
    m_BTN_clear->Bind(wxEVT_BUTTON, &wxgMultilineTextEntryDlg::_on_clear_button_pressed, this);
    m_BTN_restore->Bind(wxEVT_BUTTON, &wxgMultilineTextEntryDlg::_on_restore_button_pressed, this);
}

// The base versions of the three handlers just pass their own name to stub_handler; an override
// replaces this and need not call it.
void wxgMultilineTextEntryDlg::_on_save_button_pressed(wxCommandEvent&) { stub_handler("_on_save_button_pressed"); }
void wxgMultilineTextEntryDlg::_on_clear_button_pressed(wxCommandEvent&) { stub_handler("_on_clear_button_pressed"); }
void wxgMultilineTextEntryDlg::_on_restore_button_pressed(wxCommandEvent&)
{
    stub_handler("_on_restore_button_pressed");
}

}  // namespace wxGladeWidgets
