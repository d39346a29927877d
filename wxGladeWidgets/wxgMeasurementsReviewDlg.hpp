#pragma once
// Layout of the dialog that signs off test results: the scope note, the
// results, the two framed choices (technical abnormality, clinical
// relevance), comment and responsibility, and Sign off / Cancel.

#include "wxgLayout.hpp"

#include <wx/checkbox.h>
#include <wx/dialog.h>
#include <wx/radiobut.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

namespace wxGladeWidgets {

class wxgMeasurementsReviewDlg : public wxDialog {
public:
    explicit wxgMeasurementsReviewDlg(wxWindow* parent, wxWindowID id = wxID_ANY);

protected:
    wxStaticText* m_LBL_tests = nullptr;
    wxRadioButton* m_RBTN_confirm_abnormal = nullptr;
    wxRadioButton* m_RBTN_results_normal = nullptr;
    wxRadioButton* m_RBTN_results_abnormal = nullptr;
    wxRadioButton* m_RBTN_confirm_relevance = nullptr;
    wxRadioButton* m_RBTN_results_not_relevant = nullptr;
    wxRadioButton* m_RBTN_results_relevant = nullptr;
    wxTextCtrl* m_TCTRL_comment = nullptr;
    wxCheckBox* m_CHBOX_responsible = nullptr;
    wxButton* m_BTN_sign_off = nullptr;
    wxButton* m_BTN_cancel = nullptr;
};

}  // namespace wxGladeWidgets
