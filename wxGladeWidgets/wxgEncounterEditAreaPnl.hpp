/*
 * Provides a scrollable form for one encounter and a dialog that hosts such a form. The two are
 * joined only through the dialog's template parameter, so a subclass of the panel can be hosted
 * without changes to the dialog. Neither loads, checks or stores data: the panel exposes its
 * fields, and the dialog routes Save to a virtual handler. Cancel is left to wxDialog.
 */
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

// Both parameters must be window classes, since their objects go into a sizer and the type field
// also gets a tooltip. tTimestampInput is created twice, for start and end.
template <class tTypeWheel, class tTimestampInput>
class wxgEncounterEditAreaPnl : public wxScrolledWindow {
public:
    explicit wxgEncounterEditAreaPnl(wxWindow* parent, wxWindowID id = wxID_ANY,
                                     const wxPoint& pos = wxDefaultPosition, const wxSize& size = wxDefaultSize,
                                     long style = wxBORDER_NONE | wxTAB_TRAVERSAL)
        : wxScrolledWindow(parent, id, pos, size, style)
    {
        // Scrolls in steps of 10 pixels both ways; with a rate of 0 a direction would not scroll
        // at all.
        SetScrollRate(10, 10);
        m_LBL_patient = named(new wxStaticText(this, wxID_ANY, wxString()), "_LBL_patient");
        m_LBL_instructions =
            named(new wxStaticText(this, wxID_ANY, wxtr("Edit the details for the encounter below:")),
                  "_LBL_instructions");
        m_PRW_encounter_type = named(new tTypeWheel(this, wxID_ANY), "_PRW_encounter_type");
        m_PRW_encounter_type->SetToolTip(wxtr("Select the type of encounter."));
        m_PRW_start = named(new tTimestampInput(this, wxID_ANY), "_PRW_start");
        m_PRW_end = named(new tTimestampInput(this, wxID_ANY), "_PRW_end");
        m_TCTRL_rfe = named(new wxTextCtrl(this, wxID_ANY), "_TCTRL_rfe");
        m_TCTRL_rfe->SetToolTip(wxtr("Enter the Reason For Encounter here. This is the patient's initial request "
                                    "which led to the encounter."));
        m_TCTRL_aoe = named(new wxTextCtrl(this, wxID_ANY), "_TCTRL_aoe");
        m_TCTRL_aoe->SetToolTip(
            wxtr("Enter the Encounter Summary here. This is your final assessment of the encounter summary."));

        // With three numbers the constructor reads columns, vertical gap, horizontal gap. The row
        // count is left open and follows from the cells added: 14 cells in 2 columns make 7 rows.
        auto* grid = new wxFlexGridSizer(2, 3, 5);
        grid->AddGrowableCol(1);
        // Adds exactly two cells per call. A null label still adds an empty text, because the grid
        // fills strictly in order: without it the instructions would land in the label column and
        // shift every later cell by one.
        auto row = [&](qzI18N::cMsgid label, wxWindow* ctrl) {
            grid->Add(new wxStaticText(this, wxID_ANY, label ? wxtr(label) : wxString()),
                      wxSizerFlags().CenterVertical());
            grid->Add(ctrl, wxSizerFlags(1).Expand());
        };
        row(qzI18N::tr_noop("Patient:"), m_LBL_patient);
        row(nullptr, m_LBL_instructions);
        row(qzI18N::tr_noop("Type"), m_PRW_encounter_type);
        row(qzI18N::tr_noop("Started"), m_PRW_start);
        row(qzI18N::tr_noop("Ended"), m_PRW_end);
        row(qzI18N::tr_noop("Request"), m_TCTRL_rfe);
        row(qzI18N::tr_noop("Summary"), m_TCTRL_aoe);
        auto* main = new wxBoxSizer(wxVERTICAL);
        main->Add(grid, item(1, wxALL, 5).Expand());
        SetSizer(main);
        // Sets the scrollable area from the sizer's minimum size and leaves the window's own size
        // alone, so scrollbars appear when the host gives the panel less room.
        main->FitInside(this);
    }

    // Public, unlike the dialog's members, so code outside the class hierarchy can fill and read
    // the fields directly.
    wxStaticText* m_LBL_patient = nullptr;
    wxStaticText* m_LBL_instructions = nullptr;
    tTypeWheel* m_PRW_encounter_type = nullptr;
    tTimestampInput* m_PRW_start = nullptr;
    tTimestampInput* m_PRW_end = nullptr;
    wxTextCtrl* m_TCTRL_rfe = nullptr;
    wxTextCtrl* m_TCTRL_aoe = nullptr;
};

// The panel class takes (parent, id).
template <class tPanel>
class wxgEncounterEditAreaDlg : public wxDialog {
public:
    // The default title is evaluated on each call, so it is translated at the time the dialog is
    // created.
    explicit wxgEncounterEditAreaDlg(wxWindow* parent, wxWindowID id = wxID_ANY,
                                     const wxString& title = wxtr("edit encounter details"),
                                     const wxPoint& pos = wxDefaultPosition, const wxSize& size = wxDefaultSize,
                                     long style = resizable_dialog_style | wxSTAY_ON_TOP)
        : wxDialog(parent, id, title, pos, size, style)
    {
        m_PNL_edit_area = named(new tPanel(this, wxID_ANY), "_PNL_edit_area");
        m_BTN_save = named(make_button(this, wxID_OK, wxtr("Save"), wxtr("Save the encounter details.")), "_BTN_save");
        m_BTN_cancel =
            named(make_button(this, wxID_CANCEL, wxtr("Cancel"), wxtr("Close this dialog.")), "_BTN_cancel");
        m_BTN_cancel->SetDefault();

        auto* main = new wxBoxSizer(wxVERTICAL);
        main->Add(m_PNL_edit_area, item(1, wxALL, 3).Expand());
        auto* buttons = new wxBoxSizer(wxHORIZONTAL);
        buttons->Add(m_BTN_save, item());
        add_stretch(buttons);
        buttons->Add(m_BTN_cancel, item());
        main->Add(buttons, item(0, wxALL, 3).Expand());
        SetSizer(main);
        Layout();

        // Bound on the button itself, so the handler runs before wxDialog sees the wxID_OK click.
        // Unless it calls Skip(), the dialog stays open, and an override has to call EndModal() or
        // similar after a successful save. The pointer names a virtual method, so the override is
        // what runs.
        m_BTN_save->Bind(wxEVT_BUTTON, &wxgEncounterEditAreaDlg::_on_save_button_pressed, this);
    }

protected:
    virtual void _on_save_button_pressed(wxCommandEvent&) { stub_handler("_on_save_button_pressed"); }

    tPanel* m_PNL_edit_area = nullptr;
    wxButton* m_BTN_save = nullptr;
    wxButton* m_BTN_cancel = nullptr;
};

}  // namespace wxGladeWidgets
