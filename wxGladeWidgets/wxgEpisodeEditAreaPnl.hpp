/*
 * Arranges the fields of one episode in a scrollable five-row form. The constructor creates the
 * fields, fills the grid row by row and finally derives the panel's minimum size from the result.
 * The three selection fields are supplied as template parameters, so their lookup logic stays out
 * of the layout. No events are bound and nothing is validated; users of the panel work on its
 * public fields.
 */
#pragma once
// Layout of the editor of one episode: the patient (shown only), the issue
// it is nested under, its description, certainty, closed state and summary.

#include "wxgLayout.hpp"

#include <wx/checkbox.h>
#include <wx/colour.h>
#include <wx/scrolwin.h>
#include <wx/settings.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

namespace wxGladeWidgets {

// Each parameter must be a window class that can be constructed from (parent, id).
template <class IssueWheel, class DescriptionWheel, class CertaintyWheel>
class wxgEpisodeEditAreaPnl : public wxScrolledWindow {
public:
    wxgEpisodeEditAreaPnl(wxWindow* parent, wxWindowID id = wxID_ANY)
        : wxScrolledWindow(parent, id, wxDefaultPosition, wxDefaultSize, wxBORDER_NONE | wxTAB_TRAVERSAL)
    {
        SetScrollRate(10, 10);
        m_TCTRL_patient = named(new wxTextCtrl(this, wxID_ANY, wxString(), wxDefaultPosition, wxDefaultSize,
                                               wxTE_READONLY),
                                "_TCTRL_patient");
        m_TCTRL_patient->SetBackgroundColour(wxSystemSettings::GetColour(wxSYS_COLOUR_BACKGROUND));
        m_PRW_issue = named(new IssueWheel(this, wxID_ANY), "_PRW_issue");
        m_PRW_issue->SetToolTip(wxtr("Select the health issue this episode belongs to."));
        m_PRW_description = named(new DescriptionWheel(this, wxID_ANY), "_PRW_description");
        m_PRW_description->SetToolTip(wxtr("Type or select the description for this episode. It should be a "
                                           "summary for the episode of illness."));
        m_PRW_classification = named(new CertaintyWheel(this, wxID_ANY), "_PRW_classification");
        m_PRW_classification->SetToolTip(
            wxtr("The diagnostic classification or grading of this episode.\n\nThis documents how certain one is "
                 "about this episode being a true diagnosis."));
        m_CHBOX_closed = named(new wxCheckBox(this, wxID_ANY, wxtr("Closed")), "_CHBOX_closed");
        m_CHBOX_closed->SetToolTip(
            wxtr("If this box is checked the episode is over. If not it is currently ongoing."));
        // -1 leaves the width to the default, while 80 pixels keeps several lines visible even at
        // the smallest size.
        m_TCTRL_summary = named(new wxTextCtrl(this, wxID_ANY, wxString(), wxDefaultPosition, wxSize(-1, 80),
                                               wxTE_MULTILINE | wxTE_WORDWRAP),
                                "_TCTRL_summary");
        m_TCTRL_summary->SetToolTip(wxtr("The current status or a summary of this episode."));

        // Four numbers here: rows, columns, vertical gap, horizontal gap. Ten cells fill the 5 by
        // 2 grid exactly, so a further row needs a higher row count.
        auto* grid = new wxFlexGridSizer(5, 2, 3, 5);
        grid->AddGrowableCol(1);
        // Indices start at 0, so 4 is the summary row. It alone takes spare height; inserting a
        // row above it means raising this index.
        grid->AddGrowableRow(4);
        grid->Add(new wxStaticText(this, wxID_ANY, wxtr("Patient")), item().CenterVertical());
        grid->Add(m_TCTRL_patient, item(1).Expand());
        grid->Add(new wxStaticText(this, wxID_ANY, wxtr("Nest under")), item().CenterVertical());
        grid->Add(m_PRW_issue, item(1).Expand());
        auto* description = new wxStaticText(this, wxID_ANY, wxtr("Description"));
        description->SetForegroundColour(*wxRED);
        grid->Add(description, item().CenterVertical());
        grid->Add(m_PRW_description, item(1).Expand());
        grid->Add(new wxStaticText(this, wxID_ANY, wxtr("Certainty")), item().CenterVertical());
        // Certainty and the closed box share one cell through a nested sizer, which keeps the grid
        // at two columns. Only the certainty field stretches.
        auto* certainty = new wxBoxSizer(wxHORIZONTAL);
        certainty->Add(m_PRW_classification, item(1, wxRIGHT, 5).Expand());
        certainty->Add(m_CHBOX_closed, item().CenterVertical());
        grid->Add(certainty, item(1).Expand());
        // Not centred vertically like the other labels, so it stays level with the first line of
        // the tall summary field.
        grid->Add(new wxStaticText(this, wxID_ANY, wxtr("Summary")), item());
        grid->Add(m_TCTRL_summary, item(1).Expand());
        auto* main = new wxBoxSizer(wxVERTICAL);
        main->Add(grid, item(1, wxALL, 5).Expand());
        SetSizer(main);
        // Keeps a surrounding sizer from squeezing the panel below what its fields need. The value
        // is computed once, so fields that grow later require this call again.
        SetMinSize(main->GetMinSize());
    }

    // Without initialisers: the constructor sets every one of these before it ends.
    wxTextCtrl* m_TCTRL_patient;
    IssueWheel* m_PRW_issue;
    DescriptionWheel* m_PRW_description;
    CertaintyWheel* m_PRW_classification;
    wxCheckBox* m_CHBOX_closed;
    wxTextCtrl* m_TCTRL_summary;
};

}  // namespace wxGladeWidgets
