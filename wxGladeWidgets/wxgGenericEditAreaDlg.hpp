#pragma once
// Layout of the older host dialog: a placeholder panel above Save, Clear |
// Cancel.

#include <wx/dialog.h>

class wxButton;
class wxBoxSizer;
class wxCommandEvent;
class wxPanel;

namespace wxGladeWidgets {

class wxgGenericEditAreaDlg : public wxDialog {
public:
    wxgGenericEditAreaDlg(wxWindow* parent, wxWindowID id = wxID_ANY, const wxString& title = wxString(),
                          const wxPoint& pos = wxDefaultPosition, const wxSize& size = wxDefaultSize, long style = -1);

protected:
    virtual void _on_save_button_pressed(wxCommandEvent& event);
    virtual void _on_clear_button_pressed(wxCommandEvent& event);

    wxPanel* m_PNL_ea = nullptr;     // placeholder, replaced by the edit area
    wxBoxSizer* _szr_ea = nullptr;  // the row holding the placeholder
    wxBoxSizer* _szr_main = nullptr;
    wxButton* m_BTN_save = nullptr;
    wxButton* m_BTN_clear = nullptr;
    wxButton* m_BTN_cancel = nullptr;
};

}  // namespace wxGladeWidgets
