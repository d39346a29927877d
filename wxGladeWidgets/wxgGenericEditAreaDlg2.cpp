/*
 * Builds a host dialog around an empty scrolled panel, with up to six buttons below it. The panel
 * has a sizer of its own, which lets other content take its place. Two buttons start hidden and
 * are meant to be switched on when needed. Every button except Cancel is bound to a handler, and
 * those handlers are only stubs here.
 */
#include "wxgGenericEditAreaDlg2.hpp"

#include "wxgLayout.hpp"

#include <wx/button.h>
#include <wx/scrolwin.h>
#include <wx/sizer.h>

namespace wxGladeWidgets {

wxgGenericEditAreaDlg2::wxgGenericEditAreaDlg2(wxWindow* parent, wxWindowID id, const wxString& title,
                                               const wxPoint& pos, const wxSize& size, long style)
    : wxDialog(parent, id, title.empty() ? wxtr("Quorel generic EditArea dialog") : title, pos, size,
               style == -1 ? resizable_dialog_style : style)
{
    // Done in the body because the conversion needs the font of an existing window. With average
    // characters of 8 by 16 pixels, 311 by 165 dialog units become 622 by 330 pixels. A size given
    // by the caller is kept.
    if (size == wxDefaultSize) SetSize(ConvertDialogToPixels(wxSize(311, 165)));
    SetMinSize(wxSize(450, 300));

    m_PNL_ea =
        named(new wxScrolledWindow(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxBORDER_NONE | wxTAB_TRAVERSAL),
              "_PNL_ea");
    m_PNL_ea->SetScrollRate(10, 10);

    m_BTN_save = named(
        make_button(this, wxID_OK, wxString(), wxtr("Save the entered data into the database and close the dialog.")),
        "_BTN_save");
    // Label and tooltip are placeholders; code that shows this button should set both.
    m_BTN_extra_left = named(make_button(this, wxID_ANY, wxtr("left extra"),
                                        wxtr("Programmer forgot tooltip for left extra button."), wxBU_EXACTFIT),
                            "_BTN_extra_left");
    // The ampersand makes the first "a" of "another" the keyboard shortcut.
    m_BTN_forward = named(make_button(this, wxID_ANY, wxtr("Add &another"),
                                     wxtr("Save data into database and clear fields for another value.")),
                         "_BTN_forward");
    m_BTN_revert =
        named(make_button(this, wxID_REVERT_TO_SAVED, wxString(), wxtr("Reset all fields to their previous values.")),
              "_BTN_revert");
    m_BTN_clear = named(make_button(this, wxID_CLEAR, wxString(), wxtr("Clear all fields.")), "_BTN_clear");
    m_BTN_cancel =
        named(make_button(this, wxID_CANCEL, wxString(), wxtr("Cancel editing the data and discard changes.")),
              "_BTN_cancel");

    // Sizers give hidden windows no space, so the row closes up around them. After Show(),
    // Layout() must be called again to make room.
    m_BTN_extra_left->Hide();
    // Both hidden and disabled, so bringing it into use takes Show() and Enable().
    m_BTN_revert->Disable();
    m_BTN_revert->Hide();

    _szr_main = new wxBoxSizer(wxVERTICAL);
    _szr_ea = new wxBoxSizer(wxHORIZONTAL);
    _szr_ea->Add(m_PNL_ea, item(1, 0).Expand());
    _szr_main->Add(_szr_ea, item(1, wxALL, 5).Expand());

    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    buttons->Add(m_BTN_save, item(0, wxRIGHT, 3));
    buttons->Add(m_BTN_extra_left, item(0, wxRIGHT, 3));
    buttons->Add(m_BTN_forward, item());
    add_stretch(buttons);
    buttons->Add(m_BTN_revert, item());
    buttons->Add(m_BTN_clear, item());
    add_stretch(buttons);
    buttons->Add(m_BTN_cancel, item());
    _szr_main->Add(buttons, item(0, wxALL, 5).Expand());

    SetSizer(_szr_main);
    Layout();
    // Comes after sizing, since centring is computed from the current size.
    Centre();

    // Of these five ids, only wxID_OK has a closing action in wxDialog. Binding on the button puts
    // the handler ahead of it.
    m_BTN_save->Bind(wxEVT_BUTTON, &wxgGenericEditAreaDlg2::_on_save_button_pressed, this);
    m_BTN_extra_left->Bind(wxEVT_BUTTON, &wxgGenericEditAreaDlg2::_on_left_extra_button_pressed, this);
    m_BTN_forward->Bind(wxEVT_BUTTON, &wxgGenericEditAreaDlg2::_on_forward_button_pressed, this);
    m_BTN_revert->Bind(wxEVT_BUTTON, &wxgGenericEditAreaDlg2::_on_revert_button_pressed, this);
    m_BTN_clear->Bind(wxEVT_BUTTON, &wxgGenericEditAreaDlg2::_on_clear_button_pressed, this);
}

// Stubs for the working class. Save must not fall through to the dialog's
// own OK handling, which would end the dialog without saving.
void wxgGenericEditAreaDlg2::_on_save_button_pressed(wxCommandEvent&) { stub_handler("_on_save_button_pressed"); }
// Cannot be reached by a click until the extra button is shown.
void wxgGenericEditAreaDlg2::_on_left_extra_button_pressed(wxCommandEvent&)
{
    stub_handler("_on_left_extra_button_pressed");
}
void wxgGenericEditAreaDlg2::_on_forward_button_pressed(wxCommandEvent&) { stub_handler("_on_forward_button_pressed"); }
void wxgGenericEditAreaDlg2::_on_revert_button_pressed(wxCommandEvent&) { stub_handler("_on_revert_button_pressed"); }
void wxgGenericEditAreaDlg2::_on_clear_button_pressed(wxCommandEvent&) { stub_handler("_on_clear_button_pressed"); }

}  // namespace wxGladeWidgets
