/*
 * Declares a dialog whose derived class fills the text control and overrides the save handler to
 * store the result.
 */
#pragma once
// Layout of the editor of the database welcome message.

#include <wx/dialog.h>

// Forward declarations suffice for pointers and references; code that uses the controls includes
// their headers.
class wxButton;
class wxCommandEvent;
class wxTextCtrl;

namespace wxGladeWidgets {

class wxgGreetingEditorDlg : public wxDialog {
public:
    wxgGreetingEditorDlg(wxWindow* parent, wxWindowID id = wxID_ANY, const wxString& title = wxString(),
                         const wxPoint& pos = wxDefaultPosition, const wxSize& size = wxDefaultSize, long style = -1);

protected:
    virtual void _on_save_button_pressed(wxCommandEvent& event);

    wxTextCtrl* m_TCTRL_message = nullptr;
    wxButton* m_BTN_save = nullptr;
    wxButton* m_BTN_cancel = nullptr;
};

}  // namespace wxGladeWidgets
