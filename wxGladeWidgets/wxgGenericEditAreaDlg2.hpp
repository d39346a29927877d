#pragma once
// Layout of the dialog that hosts one edit-area panel: a placeholder panel
// above the row Save, left extra, Add another | Revert, Clear | Cancel.

#include <wx/dialog.h>

class wxButton;
class wxBoxSizer;
class wxCommandEvent;
class wxScrolledWindow;

namespace wxGladeWidgets {

class wxgGenericEditAreaDlg2 : public wxDialog {
public:
    wxgGenericEditAreaDlg2(wxWindow* parent, wxWindowID id = wxID_ANY, const wxString& title = wxString(),
                           const wxPoint& pos = wxDefaultPosition, const wxSize& size = wxDefaultSize, long style = -1);

protected:
    virtual void _on_save_button_pressed(wxCommandEvent& event);
    virtual void _on_left_extra_button_pressed(wxCommandEvent& event);
    virtual void _on_forward_button_pressed(wxCommandEvent& event);
    virtual void _on_revert_button_pressed(wxCommandEvent& event);
    virtual void _on_clear_button_pressed(wxCommandEvent& event);

    wxScrolledWindow* m_PNL_ea = nullptr;  // placeholder, replaced by the edit area
    wxBoxSizer* _szr_ea = nullptr;        // the row holding the placeholder
    wxBoxSizer* _szr_main = nullptr;
    wxButton* m_BTN_save = nullptr;
    wxButton* m_BTN_extra_left = nullptr;
    wxButton* m_BTN_forward = nullptr;  // "Add another"
    wxButton* m_BTN_revert = nullptr;
    wxButton* m_BTN_clear = nullptr;
    wxButton* m_BTN_cancel = nullptr;
};

}  // namespace wxGladeWidgets
