/*
 * The constructor creates the fields, arranges them in a grid of three rows and leaves them in
 * protected members for a derived class to fill and read. Apart from the 0 to 10 limit of the
 * urgency control, no input is checked here. The default template arguments are plain text
 * controls, so the panel can also be built without special field types.
 */
#pragma once
// Layout of the editor of one waiting-list entry: a grid of label and field
// (patient, comment, then zone and urgency sharing a row). The person field
// and the type-ahead fields come from the GUI layer, hence the template
// parameters.

#include "wxgLayout.hpp"

#include <wx/colour.h>
#include <wx/scrolwin.h>
#include <wx/sizer.h>
#include <wx/spinctrl.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

namespace wxGladeWidgets {

// Each type must be constructible from a parent and an id, must offer SetToolTip and must be a
// window that a sizer can manage.
template <class tPersonField = wxTextCtrl, class tTextField = wxTextCtrl, class tZoneField = wxTextCtrl>
class wxgWaitingListEntryEditAreaPnl : public wxScrolledWindow {
public:
    wxgWaitingListEntryEditAreaPnl(wxWindow* parent, wxWindowID id = wxID_ANY, const wxPoint& pos = wxDefaultPosition,
                                   const wxSize& size = wxDefaultSize, long style = -1)
        : wxScrolledWindow(parent, id, pos, size, style == -1 ? wxBORDER_NONE | wxTAB_TRAVERSAL : style)
    {
        SetScrollRate(10, 10);
        auto* patient_label = new wxStaticText(this, wxID_ANY, wxtr("Patient"));
        patient_label->SetForegroundColour(wxColour(255, 0, 0));  // mandatory
        m_PRW_patient = named(new tPersonField(this, wxID_ANY), "_PRW_patient");
        m_PRW_patient->SetToolTip(wxtr("Waiting list details for this patient."));

        auto* comment_label = new wxStaticText(this, wxID_ANY, wxtr("Comment"));
        m_PRW_comment = named(new tTextField(this, wxID_ANY), "_PRW_comment");
        m_PRW_comment->SetToolTip(wxtr("What is the patient here for. Could be the Reason for Encounter."));

        // The & marks a keyboard shortcut, which moves the focus to the control after the label in
        // tab order. Each of these labels therefore has to be created right before its field.
        auto* zone_label = new wxStaticText(this, wxID_ANY, wxtr("&Zone:"));
        m_PRW_zone = named(new tZoneField(this, wxID_ANY), "_PRW_zone");
        m_PRW_zone->SetToolTip(wxtr("Select or enter the zone the patient is waiting in."));
        auto* urgency_label = new wxStaticText(this, wxID_ANY, wxtr("&Urgency:"));
        // The last three numbers are minimum, maximum and start value. The text argument stays
        // empty and the control starts at 0.
        m_SPCTRL_urgency = named(new wxSpinCtrl(this, wxID_ANY, wxString(), wxDefaultPosition, wxDefaultSize,
                                               wxSP_ARROW_KEYS, 0, 10, 0),
                                "_SPCTRL_urgency");
        m_SPCTRL_urgency->SetToolTip(wxtr(
            "Select the urgency for this patient.\n\nDefault is 0. Range is 0-10.\nHigher values mean higher urgency."));

        // Three rows by two columns, with gaps of 3 and 5 pixels. Both counts are fixed, so the
        // six cells below fill the grid, and a fourth row needs a higher first number.
        auto* grid = new wxFlexGridSizer(3, 2, 3, 5);
        grid->Add(patient_label, item().CenterVertical());
        grid->Add(m_PRW_patient, item().Expand().CenterVertical());
        grid->Add(comment_label, item().CenterVertical());
        grid->Add(m_PRW_comment, item().Expand().CenterVertical());
        grid->Add(zone_label, item().CenterVertical());
        // Zone and urgency share the last cell. The zone field has proportion 1 and takes the
        // spare width, while the urgency control keeps its own size.
        auto* zone_row = new wxBoxSizer(wxHORIZONTAL);
        zone_row->Add(m_PRW_zone, item(1, wxRIGHT, 10).CenterVertical());
        zone_row->Add(urgency_label, item(0, wxRIGHT, 5).CenterVertical());
        zone_row->Add(m_SPCTRL_urgency, item().CenterVertical());
        grid->Add(zone_row, item().Expand());
        grid->AddGrowableCol(1);

        auto* main = new wxBoxSizer(wxVERTICAL);
        main->Add(grid, item(1, wxALL, 5).Expand());
        SetSizer(main);
        main->Fit(this);
        Layout();
    }

protected:
    tPersonField* m_PRW_patient = nullptr;
    tTextField* m_PRW_comment = nullptr;
    tZoneField* m_PRW_zone = nullptr;
    wxSpinCtrl* m_SPCTRL_urgency = nullptr;
};

}  // namespace wxGladeWidgets
