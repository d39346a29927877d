/*
 * Builds a host dialog with an empty panel in the middle and a row of buttons below. The panel
 * sits alone in its own sizer, so a subclass can swap in a real edit area without touching the
 * button row. Save and Clear go to virtual handlers, while Cancel relies on wxDialog.
 */
#include "wxgGenericEditAreaDlg.hpp"

#include "wxgLayout.hpp"

#include <wx/button.h>
#include <wx/panel.h>
#include <wx/sizer.h>

namespace wxGladeWidgets {

// Replaces marker arguments with defaults: an empty title, wxDefaultSize and a style of -1. A
// style of 0 is passed on as given.
wxgGenericEditAreaDlg::wxgGenericEditAreaDlg(wxWindow* parent, wxWindowID id, const wxString& title, const wxPoint& pos,
                                             const wxSize& size, long style)
    : wxDialog(parent, id, title.empty() ? wxtr("Quorel  generic EditArea dialog") : title, pos,
               size == wxDefaultSize ? wxSize(450, 280) : size, style == -1 ? resizable_dialog_style : style)
{
    // Same as the default size, so a dialog opened with it can grow but not shrink.
    SetMinSize(wxSize(450, 280));

    m_PNL_ea = named(new wxPanel(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxBORDER_NONE | wxTAB_TRAVERSAL),
                    "_PNL_ea");
    // The empty label lets wxWidgets supply the stock text for the id. wxDialog has no closing
    // action for wxID_SAVE, so the handler must end the dialog.
    m_BTN_save =
        named(make_button(this, wxID_SAVE, wxString(), wxtr("Save the entered data into the database.")), "_BTN_save");
    m_BTN_clear = named(make_button(this, wxID_CLEAR, wxString(), wxtr("Clear all fields or reset to database values.")),
                       "_BTN_clear");
    m_BTN_cancel =
        named(make_button(this, wxID_CANCEL, wxString(), wxtr("Cancel editing the data and discard changes.")),
              "_BTN_cancel");
    m_BTN_cancel->SetDefault();

    _szr_main = new wxBoxSizer(wxVERTICAL);
    _szr_ea = new wxBoxSizer(wxHORIZONTAL);
    _szr_ea->Add(m_PNL_ea, item(1).Expand());
    _szr_main->Add(_szr_ea, item(1, wxALL, 5).Expand());

    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    buttons->Add(m_BTN_save, item());
    buttons->Add(m_BTN_clear, item());
    add_stretch(buttons);
    buttons->Add(m_BTN_cancel, item());
    _szr_main->Add(buttons, item(0, wxALL, 5).Expand());

    SetSizer(_szr_main);
    Layout();
    Centre();

    m_BTN_save->Bind(wxEVT_BUTTON, &wxgGenericEditAreaDlg::_on_save_button_pressed, this);
    m_BTN_clear->Bind(wxEVT_BUTTON, &wxgGenericEditAreaDlg::_on_clear_button_pressed, this);
}

void wxgGenericEditAreaDlg::_on_save_button_pressed(wxCommandEvent&) { stub_handler("_on_save_button_pressed"); }
void wxgGenericEditAreaDlg::_on_clear_button_pressed(wxCommandEvent&) { stub_handler("_on_clear_button_pressed"); }

}  // namespace wxGladeWidgets
