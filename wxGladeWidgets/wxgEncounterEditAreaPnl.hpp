#pragma once
// Layouts of the encounter editor: the panel (patient, instructions, type,
// start, end, request, summary) and the dialog around it (Save, Cancel).
//
// The type field and the two timestamp fields are parameters because their
// classes live above this layer; each takes (parent, id).

#include "wxgLayout.hpp"

#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/scrolwin.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

namespace wxGladeWidgets {

template <class tTypeWheel, class tTimestampInput>
class wxgEncounterEditAreaPnl : public wxScrolledWindow {
public:
    explicit wxgEncounterEditAreaPnl(wxWindow* parent, wxWindowID id = wxID_ANY,
                                     const wxPoint& pos = wxDefaultPosition, const wxSize& size = wxDefaultSize,
                                     long style = wxBORDER_NONE | wxTAB_TRAVERSAL)
        : wxScrolledWindow(parent, id, pos, size, style)
    {
        SetScrollRate(10, 10);
        _LBL_patient = named(new wxStaticText(this, wxID_ANY, wxString()), "_LBL_patient");
        _LBL_instructions =
            named(new wxStaticText(this, wxID_ANY, wxtr("Edit the details for the encounter below:")),
                  "_LBL_instructions");
        _PRW_encounter_type = named(new tTypeWheel(this, wxID_ANY), "_PRW_encounter_type");
        _PRW_encounter_type->SetToolTip(wxtr("Select the type of encounter."));
        _PRW_start = named(new tTimestampInput(this, wxID_ANY), "_PRW_start");
        _PRW_end = named(new tTimestampInput(this, wxID_ANY), "_PRW_end");
        _TCTRL_rfe = named(new wxTextCtrl(this, wxID_ANY), "_TCTRL_rfe");
        _TCTRL_rfe->SetToolTip(wxtr("Enter the Reason For Encounter here. This is the patient's initial request "
                                    "which led to the encounter."));
        _TCTRL_aoe = named(new wxTextCtrl(this, wxID_ANY), "_TCTRL_aoe");
        _TCTRL_aoe->SetToolTip(
            wxtr("Enter the Encounter Summary here. This is your final assessment of the encounter summary."));

        auto* grid = new wxFlexGridSizer(2, 3, 5);
        grid->AddGrowableCol(1);
        auto row = [&](const char* label, wxWindow* ctrl) {
            grid->Add(new wxStaticText(this, wxID_ANY, label ? wxtr(label) : wxString()),
                      wxSizerFlags().CenterVertical());
            grid->Add(ctrl, wxSizerFlags(1).Expand());
        };
        row("Patient:", _LBL_patient);
        row(nullptr, _LBL_instructions);
        row("Type", _PRW_encounter_type);
        row("Started", _PRW_start);
        row("Ended", _PRW_end);
        row("Request", _TCTRL_rfe);
        row("Summary", _TCTRL_aoe);
        auto* main = new wxBoxSizer(wxVERTICAL);
        main->Add(grid, item(1, wxALL, 5).Expand());
        SetSizer(main);
        main->FitInside(this);
    }

    wxStaticText* _LBL_patient = nullptr;
    wxStaticText* _LBL_instructions = nullptr;
    tTypeWheel* _PRW_encounter_type = nullptr;
    tTimestampInput* _PRW_start = nullptr;
    tTimestampInput* _PRW_end = nullptr;
    wxTextCtrl* _TCTRL_rfe = nullptr;
    wxTextCtrl* _TCTRL_aoe = nullptr;
};

// The panel class takes (parent, id).
template <class tPanel>
class wxgEncounterEditAreaDlg : public wxDialog {
public:
    explicit wxgEncounterEditAreaDlg(wxWindow* parent, wxWindowID id = wxID_ANY,
                                     const wxString& title = wxtr("edit encounter details"),
                                     const wxPoint& pos = wxDefaultPosition, const wxSize& size = wxDefaultSize,
                                     long style = resizable_dialog_style | wxSTAY_ON_TOP)
        : wxDialog(parent, id, title, pos, size, style)
    {
        _PNL_edit_area = named(new tPanel(this, wxID_ANY), "_PNL_edit_area");
        _BTN_save = named(make_button(this, wxID_OK, wxtr("Save"), wxtr("Save the encounter details.")), "_BTN_save");
        _BTN_cancel =
            named(make_button(this, wxID_CANCEL, wxtr("Cancel"), wxtr("Close this dialog.")), "_BTN_cancel");
        _BTN_cancel->SetDefault();

        auto* main = new wxBoxSizer(wxVERTICAL);
        main->Add(_PNL_edit_area, item(1, wxALL, 3).Expand());
        auto* buttons = new wxBoxSizer(wxHORIZONTAL);
        buttons->Add(_BTN_save, item());
        add_stretch(buttons);
        buttons->Add(_BTN_cancel, item());
        main->Add(buttons, item(0, wxALL, 3).Expand());
        SetSizer(main);
        Layout();

        _BTN_save->Bind(wxEVT_BUTTON, &wxgEncounterEditAreaDlg::_on_save_button_pressed, this);
    }

protected:
    virtual void _on_save_button_pressed(wxCommandEvent&) { stub_handler("_on_save_button_pressed"); }

    tPanel* _PNL_edit_area = nullptr;
    wxButton* _BTN_save = nullptr;
    wxButton* _BTN_cancel = nullptr;
};

}  // namespace wxGladeWidgets
