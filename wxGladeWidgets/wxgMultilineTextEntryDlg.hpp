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

    wxStaticText* _LBL_msg = nullptr;
    wxTextCtrl* _TCTRL_data = nullptr;
    wxTextCtrl* _TCTRL_text = nullptr;
    wxCheckBox* _CHBOX_is_already_formatted = nullptr;
    wxButton* _BTN_save = nullptr;
    wxButton* _BTN_clear = nullptr;
    wxButton* _BTN_restore = nullptr;
    wxButton* _BTN_cancel = nullptr;
};

}  // namespace wxGladeWidgets
