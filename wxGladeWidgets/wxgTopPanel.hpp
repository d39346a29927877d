#pragma once
// Layout of the patient header above the notebook: the picture on the left;
// beside it the active-patient selector, the age label, the red "Caveat"
// label and the allergy field in one row, the tag strip in a row below.
//
// The picture, the selector and the tag strip are working classes of the
// GUI layer, so the layout takes their types.

#include "wxgLayout.hpp"

#include <wx/colour.h>
#include <wx/font.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

namespace wxGladeWidgets {

inline const wxColour k_top_panel_background(214, 214, 214);
inline const wxColour k_top_panel_caveat(255, 0, 0);

template <class tPicture, class tSelector, class tTagStrip>
class wxgTopPanel : public wxPanel {
public:
    wxgTopPanel(wxWindow* parent, wxWindowID id = wxID_ANY, const wxPoint& pos = wxDefaultPosition,
                const wxSize& size = wxDefaultSize, long style = -1)
        : wxPanel(parent, id, pos, size, style == -1 ? wxRAISED_BORDER | wxTAB_TRAVERSAL : style)
    {
        SetBackgroundColour(k_top_panel_background);
        patient_picture = named(new tPicture(this, wxID_ANY), "patient_picture");
        patient_selector = named(new tSelector(this, wxID_ANY), "patient_selector");
        patient_selector->SetFont(wxFont(wxFontInfo(12).Family(wxFONTFAMILY_SWISS).Bold()));
        lbl_age = named(new wxStaticText(this, wxID_ANY, wxString()), "lbl_age");
        lbl_age->SetFont(wxFont(wxFontInfo(10).Family(wxFONTFAMILY_SWISS).Bold()));
        lbl_allergies = named(new wxStaticText(this, wxID_ANY, wxtr("Caveat")), "lbl_allergies");
        lbl_allergies->SetFont(wxFont(wxFontInfo(12).Family(wxFONTFAMILY_SWISS).Bold()));
        lbl_allergies->SetForegroundColour(k_top_panel_caveat);
        lbl_allergies->SetBackgroundColour(k_top_panel_background);
        txt_allergies = named(new wxTextCtrl(this, wxID_ANY, wxString(), wxDefaultPosition, wxDefaultSize, wxTE_READONLY),
                              "txt_allergies");
        txt_allergies->SetFont(wxFont(wxFontInfo(10).Family(wxFONTFAMILY_SWISS).Bold()));
        txt_allergies->SetForegroundColour(k_top_panel_caveat);
        m_PNL_tags = named(new tTagStrip(this, wxID_ANY), "_PNL_tags");

        auto* top_row = new wxBoxSizer(wxHORIZONTAL);
        top_row->Add(patient_selector, item(6, wxLEFT | wxBOTTOM, 3).Expand());
        top_row->Add(lbl_age, item(0, wxALL, 3).CenterVertical());
        top_row->Add(lbl_allergies, item(0, wxALL, 3).CenterVertical());
        top_row->Add(txt_allergies, item(8, wxBOTTOM, 3).Expand());
        auto* bottom_row = new wxBoxSizer(wxHORIZONTAL);
        bottom_row->Add(m_PNL_tags, item(1).Expand());

        auto* column = new wxBoxSizer(wxVERTICAL);
        column->Add(1, 1, 0, 0, 0);
        column->Add(top_row, item(0).Expand());
        column->Add(bottom_row, item(1, wxTOP, 5).Expand());

        auto* main = new wxBoxSizer(wxHORIZONTAL);
        main->Add(patient_picture, item(0, wxLEFT | wxTOP | wxRIGHT, 5));
        main->Add(column, item(1).Expand());
        SetSizerAndFit(main);
        Layout();
    }

    tSelector* patient_selector = nullptr;

protected:
    tPicture* patient_picture = nullptr;
    wxStaticText* lbl_age = nullptr;
    wxStaticText* lbl_allergies = nullptr;
    wxTextCtrl* txt_allergies = nullptr;
    tTagStrip* m_PNL_tags = nullptr;
};

}  // namespace wxGladeWidgets
