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

    wxStaticBox* m_SBOX_params = nullptr;
    wxComboBox* m_CBOX_profile = nullptr;
    wxComboBox* m_CBOX_user = nullptr;
    wxTextCtrl* m_TCTRL_password = nullptr;
    wxCheckBox* m_CHBOX_debug = nullptr;
    wxCheckBox* m_CHBOX_slave = nullptr;
    wxButton* m_BTN_help = nullptr;
    wxButton* m_BTN_ok = nullptr;
    wxButton* m_BTN_cancel = nullptr;
};

}  // namespace wxGladeWidgets
