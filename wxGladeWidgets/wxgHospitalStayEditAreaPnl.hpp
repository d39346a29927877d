/*
 * Lays out four labelled fields for a hospital stay in a two-column grid. The constructor creates
 * the fields, then a local helper adds each with its label, in red where the entry is mandatory.
 * The panel neither fills nor validates the fields; its owner does that through the public
 * pointers.
 */
#pragma once
// Layout of the hospital-stay editor: hospital, episode (the reason for
// the admission), admission and discharge.
//
// The field classes live above this layer; each takes (parent, id).

#include "wxgLayout.hpp"

#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

namespace wxGladeWidgets {

// Admission and discharge share tDateInput, so a change to that class affects both the mandatory
// and the optional date.
template <class tTextWheel, class tEpisodeWheel, class tDateInput>
class wxgHospitalStayEditAreaPnl : public wxPanel {
public:
    explicit wxgHospitalStayEditAreaPnl(wxWindow* parent, wxWindowID id = wxID_ANY,
                                        const wxPoint& pos = wxDefaultPosition, const wxSize& size = wxDefaultSize,
                                        long style = wxTAB_TRAVERSAL)
        : wxPanel(parent, id, pos, size, style)
    {
        m_PRW_hospital = named(new tTextWheel(this, wxID_ANY), "_PRW_hospital");
        m_PRW_hospital->SetToolTip(wxtr("Mandatory: Which hospital the patient was admitted to."));
        m_PRW_episode = named(new tEpisodeWheel(this, wxID_ANY), "_PRW_episode");
        m_PRW_episode->SetToolTip(
            wxtr("Mandatory: The episode (reason, condition) because of which the patient was admitted."));
        m_PRW_admission = named(new tDateInput(this, wxID_ANY), "_PRW_admission");
        m_PRW_admission->SetToolTip(wxtr("Mandatory: When was the patient admitted ?"));
        m_PRW_discharge = named(new tDateInput(this, wxID_ANY), "_PRW_discharge");
        m_PRW_discharge->SetToolTip(wxtr("Optional: When was the Patient discharged ?"));

        // This constructor form takes columns, vertical gap and horizontal gap. The row count
        // follows from the content: 8 cells in 2 columns make 4 rows.
        auto* grid = new wxFlexGridSizer(2, 3, 5);
        grid->AddGrowableCol(1);
        // The flag affects the label's colour and nothing else. The label arrives untranslated and
        // passes through wxtr here, once per row.
        auto row = [&](qzI18N::cMsgid label, wxWindow* ctrl, bool mandatory) {
            auto* lbl = new wxStaticText(this, wxID_ANY, wxtr(label));
            if (mandatory) lbl->SetForegroundColour(*wxRED);
            grid->Add(lbl, wxSizerFlags().CenterVertical());
            // The growable column 1 gives the field its width; the proportion has no effect in a
            // grid.
            grid->Add(ctrl, wxSizerFlags(1).Expand());
        };
        row(qzI18N::tr_noop("Hospital"), m_PRW_hospital, true);
        row(qzI18N::tr_noop("Episode"), m_PRW_episode, true);
        row(qzI18N::tr_noop("Admitted"), m_PRW_admission, true);
        row(qzI18N::tr_noop("Discharged"), m_PRW_discharge, false);
        auto* main = new wxBoxSizer(wxVERTICAL);
        main->Add(grid, item(1, wxALL, 5).Expand());
        SetSizer(main);
        // Resizes the panel to its contents, so the size passed to the constructor does not last.
        main->Fit(this);
    }

    tTextWheel* m_PRW_hospital = nullptr;
    tEpisodeWheel* m_PRW_episode = nullptr;
    tDateInput* m_PRW_admission = nullptr;
    tDateInput* m_PRW_discharge = nullptr;
};

}  // namespace wxGladeWidgets
