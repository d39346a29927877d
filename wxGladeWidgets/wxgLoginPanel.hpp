#pragma once
// Layout of the login panel: logo, the parameter box with the profile,
// account and password rows and the two option check boxes, and the
// button row.

#include <wx/panel.h>

class wxButton;
class wxCheckBox;
class wxComboBox;
class wxCommandEvent;
class wxStaticBox;
class wxStaticText;
class wxTextCtrl;

namespace wxGladeWidgets {

class wxgLoginPanel : public wxPanel {
public:
    // `logo_file`: the logo image; when it cannot be loaded a text naming
    // the path stands in its place. `box_caption`: the parameter box's title.
    wxgLoginPanel(wxWindow* parent, const wxString& logo_file, const wxString& box_caption,
                  wxWindowID id = wxID_ANY);

protected:
    virtual void _on_help_button_pressed(wxCommandEvent& event);
    virtual void _on_ok_button_pressed(wxCommandEvent& event);
    virtual void _on_cancel_button_pressed(wxCommandEvent& event);

    wxStaticBox* _SBOX_params = nullptr;
    wxComboBox* _CBOX_profile = nullptr;
    wxComboBox* _CBOX_user = nullptr;
    wxTextCtrl* _TCTRL_password = nullptr;
    wxCheckBox* _CHBOX_debug = nullptr;
    wxCheckBox* _CHBOX_slave = nullptr;
    wxButton* _BTN_help = nullptr;
    wxButton* _BTN_ok = nullptr;
    wxButton* _BTN_cancel = nullptr;
};

}  // namespace wxGladeWidgets
