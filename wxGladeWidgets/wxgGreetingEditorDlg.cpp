/*
 * Creates the controls of a small dialog for editing a multi-line text and connects its Save
 * button to a virtual handler. Loading the text beforehand and storing it on Save are left to a
 * derived class.
 */
#include "wxgGreetingEditorDlg.hpp"

#include "wxgLayout.hpp"

#include <wx/button.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

namespace wxGladeWidgets {

// Each default gives way separately: an empty title, a size equal to wxDefaultSize and a style of
// -1 are replaced, anything else is used as passed.
wxgGreetingEditorDlg::wxgGreetingEditorDlg(wxWindow* parent, wxWindowID id, const wxString& title, const wxPoint& pos,
                                           const wxSize& size, long style)
    : wxDialog(parent, id, title.empty() ? wxtr("Database welcome message editor") : title, pos,
               size == wxDefaultSize ? wxSize(400, 300) : size, style == -1 ? resizable_dialog_style : style)
{
    auto* instruction = new wxStaticText(
        this, wxID_ANY,
        wxtr("Below you can edit the database welcome message shown at startup\nwhich allows you to identify the "
             "database you are connected to.\n\nTo disable that popup leave the message empty."),
        wxDefaultPosition, wxDefaultSize, wxALIGN_CENTRE_HORIZONTAL);
    // wxHSCROLL turns off wrapping, so line breaks on screen are those in the text.
    m_TCTRL_message =
        named(new wxTextCtrl(this, wxID_ANY, wxString(), wxDefaultPosition, wxDefaultSize, wxTE_MULTILINE | wxHSCROLL),
              "_TCTRL_message");
    m_BTN_save = named(make_button(this, wxID_SAVE), "_BTN_save");
    m_BTN_cancel = named(make_button(this, wxID_CANCEL), "_BTN_cancel");

    auto* main = new wxBoxSizer(wxVERTICAL);
    main->Add(instruction, item(0, wxALL, 5).Center());
    main->Add(m_TCTRL_message, item(1, wxALL, 5).Expand());
    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    buttons->AddStretchSpacer(1);
    buttons->Add(m_BTN_save, item(0, wxRIGHT, 3));
    // With the 3 pixels right of Save, this makes a gap of 6.
    buttons->Add(m_BTN_cancel, item(0, wxLEFT, 3));
    buttons->AddStretchSpacer(1);
    main->Add(buttons, item(0, wxALL, 4).Expand());
    SetSizer(main);
    Layout();
    Centre();

    // wxDialog does not close on wxID_SAVE by itself, so an override ends the dialog once saving
    // is done.
    m_BTN_save->Bind(wxEVT_BUTTON, &wxgGreetingEditorDlg::_on_save_button_pressed, this);
}

void wxgGreetingEditorDlg::_on_save_button_pressed(wxCommandEvent&) { stub_handler("_on_save_button_pressed"); }

}  // namespace wxGladeWidgets
