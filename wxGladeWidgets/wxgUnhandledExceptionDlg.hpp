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

    wxPanel* _PNL_banner = nullptr;
    wxStaticText* _LBL_banner = nullptr;
    wxStaticText* _LBL_explanation = nullptr;
    wxStaticText* _LBL_comment = nullptr;
    wxTextCtrl* _TCTRL_comment = nullptr;
    wxTextCtrl* _TCTRL_sender = nullptr;
    wxTextCtrl* _TCTRL_helpdesk = nullptr;
    wxTextCtrl* _TCTRL_logfile = nullptr;
    wxTextCtrl* _TCTRL_exc_type = nullptr;
    wxTextCtrl* _TCTRL_exc_value = nullptr;
    wxTextCtrl* _TCTRL_traceback = nullptr;
    wxButton* _BTN_close = nullptr;
    wxButton* _BTN_close_quorel = nullptr;
    wxButton* _BTN_view_log = nullptr;
    wxButton* _BTN_mail = nullptr;
};

}  // namespace wxGladeWidgets
