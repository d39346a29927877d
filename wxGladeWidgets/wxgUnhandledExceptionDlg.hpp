#pragma once
// Layout of the dialog that shows an error no code caught: a red banner,
// the explanation, the details of the error, the stack trace and the
// buttons to keep running, close the client, view the log or mail a report.

#include <wx/dialog.h>

class wxButton;
class wxCommandEvent;
class wxPanel;
class wxStaticText;
class wxTextCtrl;

namespace wxGladeWidgets {

class wxgUnhandledExceptionDlg : public wxDialog {
public:
    wxgUnhandledExceptionDlg(wxWindow* parent, wxWindowID id = wxID_ANY, const wxString& title = wxString(),
                             const wxPoint& pos = wxDefaultPosition, const wxSize& size = wxDefaultSize,
                             long style = -1);

protected:
    virtual void _on_close_button_pressed(wxCommandEvent& event);
    virtual void _on_close_quorel_button_pressed(wxCommandEvent& event);
    virtual void _on_view_log_button_pressed(wxCommandEvent& event);
    virtual void _on_mail_button_pressed(wxCommandEvent& event);

    wxPanel* m_PNL_banner = nullptr;
    wxStaticText* m_LBL_banner = nullptr;
    wxStaticText* m_LBL_explanation = nullptr;
    wxStaticText* m_LBL_comment = nullptr;
    wxTextCtrl* m_TCTRL_comment = nullptr;
    wxTextCtrl* m_TCTRL_sender = nullptr;
    wxTextCtrl* m_TCTRL_helpdesk = nullptr;
    wxTextCtrl* m_TCTRL_logfile = nullptr;
    wxTextCtrl* m_TCTRL_exc_type = nullptr;
    wxTextCtrl* m_TCTRL_exc_value = nullptr;
    wxTextCtrl* m_TCTRL_traceback = nullptr;
    wxButton* m_BTN_close = nullptr;
    wxButton* m_BTN_close_quorel = nullptr;
    wxButton* m_BTN_view_log = nullptr;
    wxButton* m_BTN_mail = nullptr;
};

}  // namespace wxGladeWidgets
