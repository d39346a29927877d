/*
 * Builds a dialog for picking one row from a list and leaves both the data and the choice to a
 * derived class. That class adds the columns and rows, watches the selection, enables Select and
 * reads the chosen row after the dialog has ended with wxID_OK.
 */
#pragma once
// Layout of the person pick dialogs: a message, the list of persons and
// Select / Cancel right-aligned beneath it. The list's class is the working
// class's report list.

#include "wxgLayout.hpp"

#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/listctrl.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

namespace wxGladeWidgets {

// A replacement list class must take the five constructor arguments of wxListCtrl: parent, id,
// position, size and style.
template <class tReportList = wxListCtrl>
class wxgSelectPersonFromListDlg : public wxDialog {
public:
    // Defaults stand for "not given": an empty title, wxDefaultSize and style -1 are replaced by
    // the dialog's own values. The size counts as not given only if both parts are -1, so 700 by
    // -1 is passed on unchanged.
    wxgSelectPersonFromListDlg(wxWindow* parent, wxWindowID id = wxID_ANY, const wxString& title = wxString(),
                               const wxPoint& pos = wxDefaultPosition, const wxSize& size = wxDefaultSize,
                               long style = -1)
        : wxDialog(parent, id, title.empty() ? wxtr("Select person from list") : title, pos,
                   size == wxDefaultSize ? wxSize(600, 400) : size,
                   style == -1 ? (wxCAPTION | wxCLOSE_BOX | wxMINIMIZE_BOX | wxMAXIMIZE_BOX | wxRESIZE_BORDER |
                                  wxSYSTEM_MENU)
                               : style)
    {
        m_LBL_message = named(new wxStaticText(this, wxID_ANY, wxtr("Please select a person from the list below.")),
                             "_LBL_message");
        m_LCTRL_persons = named(new tReportList(this, wxID_ANY, wxDefaultPosition, wxDefaultSize,
                                               wxLC_REPORT | wxLC_SINGLE_SEL | wxLC_VRULES | wxBORDER_SUNKEN),
                               "_LCTRL_persons");
        m_LCTRL_persons->SetToolTip(wxtr("Displays the list of persons to select from."));
        m_BTN_select = named(make_button(this, wxID_OK, wxtr("Select"),
                                        wxtr("Select the person highlighted in the list above.")),
                            "_BTN_select");
        // Nothing is selected yet, so Select starts disabled. No code in this class enables it; a
        // derived class must do so when a row is selected.
        m_BTN_select->Disable();
        m_BTN_select->SetDefault();
        m_BTN_cancel = named(make_button(this, wxID_CANCEL, wxtr("Cancel"), wxtr("Cancel person selection.")),
                            "_BTN_cancel");

        auto* main = new wxBoxSizer(wxVERTICAL);
        main->Add(m_LBL_message, item(0, wxALL, 3));
        main->Add(m_LCTRL_persons, item(1, wxLEFT | wxRIGHT, 3).Expand());
        auto* buttons = new wxBoxSizer(wxHORIZONTAL);
        // The stretch takes the free width on the left and keeps both buttons at the right edge.
        buttons->AddStretchSpacer(1);
        buttons->Add(m_BTN_select, item(0, wxRIGHT, 3));
        buttons->Add(m_BTN_cancel, item());
        main->Add(buttons, item(0, wxALL, 3).Expand());
        SetSizer(main);
        // Lays the contents out within the size already chosen; the dialog is not fitted to them,
        // so 600 by 400 stays in force.
        Layout();
        Centre();
    }

protected:
    wxStaticText* m_LBL_message = nullptr;
    tReportList* m_LCTRL_persons = nullptr;
    wxButton* m_BTN_select = nullptr;
    wxButton* m_BTN_cancel = nullptr;
};

}  // namespace wxGladeWidgets
