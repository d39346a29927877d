/*
 * Declares a dialog that creates and arranges its controls on construction and hands them to
 * derived classes as protected pointers.
 */
#pragma once
// Layout of the visual-acuity chart's set-up dialog.

#include <wx/dialog.h>

class wxButton;
class wxCheckBox;
class wxChoice;
class wxSpinCtrl;
class wxStaticText;

namespace wxGladeWidgets {

class wxgSnellenCfgDlg : public wxDialog {
public:
    explicit wxgSnellenCfgDlg(wxWindow* parent, wxWindowID id = wxID_ANY, const wxString& title = wxString());

protected:
    // The dialog, as parent window, deletes these controls; the pointers do not own them.
    wxSpinCtrl* m_SPCTRL_height = nullptr;
    wxSpinCtrl* m_SPCTRL_width = nullptr;
    wxChoice* m_CHOICE_alphabet = nullptr;
    wxCheckBox* m_CHBOX_mirror = nullptr;
    wxStaticText* m_LBL_mouse_help = nullptr;
    wxButton* m_BTN_ok = nullptr;
    wxButton* m_BTN_cancel = nullptr;
};

}  // namespace wxGladeWidgets
