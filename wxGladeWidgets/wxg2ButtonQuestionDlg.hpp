#pragma once
// Layout of a question with two freely labelled buttons and a "remember"
// check box.

#include <wx/dialog.h>

class wxButton;
class wxCheckBox;
class wxCommandEvent;
class wxStaticText;

namespace wxGladeWidgets {

class wxg2ButtonQuestionDlg : public wxDialog {
public:
    wxg2ButtonQuestionDlg(wxWindow* parent, wxWindowID id = wxID_ANY, const wxString& title = wxString(),
                          const wxPoint& pos = wxDefaultPosition, const wxSize& size = wxDefaultSize, long style = -1);

protected:
    virtual void _on_BTN_1_pressed(wxCommandEvent& event);
    virtual void _on_BTN_2_pressed(wxCommandEvent& event);

    wxStaticText* m_LBL_question = nullptr;
    wxCheckBox* m_CHBOX_dont_ask_again = nullptr;
    wxButton* m_BTN_1 = nullptr;
    wxButton* m_BTN_2 = nullptr;
};

}  // namespace wxGladeWidgets
