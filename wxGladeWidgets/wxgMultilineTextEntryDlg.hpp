#pragma once
// Layout of the dialog for editing a multi-line text: message, read-only
// data, the edit box, the "manually formatted" check box and Save, Clear,
// Restore, Cancel.

#include <wx/dialog.h>

class wxButton;
class wxCheckBox;
class wxCommandEvent;
class wxStaticText;
class wxTextCtrl;

namespace wxGladeWidgets {

class wxgMultilineTextEntryDlg : public wxDialog {
public:
    wxgMultilineTextEntryDlg(wxWindow* parent, wxWindowID id = wxID_ANY, const wxString& title = wxString(),
                             const wxPoint& pos = wxDefaultPosition, const wxSize& size = wxDefaultSize,
                             long style = -1);

protected:
    virtual void _on_save_button_pressed(wxCommandEvent& event);
    virtual void _on_clear_button_pressed(wxCommandEvent& event);
    virtual void _on_restore_button_pressed(wxCommandEvent& event);

    wxStaticText* m_LBL_msg = nullptr;
    wxTextCtrl* m_TCTRL_data = nullptr;
    wxTextCtrl* m_TCTRL_text = nullptr;
    wxCheckBox* m_CHBOX_is_already_formatted = nullptr;
    wxButton* m_BTN_save = nullptr;
    wxButton* m_BTN_clear = nullptr;
    wxButton* m_BTN_restore = nullptr;
    wxButton* m_BTN_cancel = nullptr;
};

}  // namespace wxGladeWidgets
