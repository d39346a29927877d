#pragma once
// Layout of a question with three freely labelled buttons; the third is
// Cancel.

#include <wx/dialog.h>

class wxButton;
class wxCommandEvent;
class wxStaticText;

namespace wxGladeWidgets {

class wxg3ButtonQuestionDlg : public wxDialog {
public:
    wxg3ButtonQuestionDlg(wxWindow* parent, wxWindowID id = wxID_ANY, const wxString& title = wxString(),
                          const wxPoint& pos = wxDefaultPosition, const wxSize& size = wxDefaultSize, long style = -1);

protected:
    virtual void _on_BTN_1_pressed(wxCommandEvent& event);
    virtual void _on_BTN_2_pressed(wxCommandEvent& event);

    wxStaticText* m_LBL_question = nullptr;
    wxButton* m_BTN_1 = nullptr;
    wxButton* m_BTN_2 = nullptr;
    wxButton* m_BTN_3 = nullptr;  // wxID_CANCEL: the dialog's own handling
};

}  // namespace wxGladeWidgets
