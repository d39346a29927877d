/*
 * Arranges the input fields for one health issue in a scrollable two-column grid, labels on the
 * left and controls on the right. The constructor creates the controls with their tooltips first
 * and then places them row by row. It binds no events and loads or checks no values: the code that
 * owns the panel does so through the public field pointers. The specialised input classes are
 * template parameters, so this layer does not depend on them.
 */
#pragma once
// Layout of the editor of one health issue: the condition with its sides,
// certainty and grouping, summary, when it was noted (age or year) and its
// flags.

#include "wxgLayout.hpp"

#include <wx/checkbox.h>
#include <wx/colour.h>
#include <wx/scrolwin.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

namespace wxGladeWidgets {

// Each of the three classes must be a window constructible from (parent, id). Wheel serves three
// fields, the condition, the grouping and the age, so whatever distinguishes these is configured
// on the instances afterwards.
template <class Wheel, class CertaintyWheel, class YearInput>
class wxgHealthIssueEditAreaPnl : public wxScrolledWindow {
public:
    wxgHealthIssueEditAreaPnl(wxWindow* parent, wxWindowID id = wxID_ANY)
        : wxScrolledWindow(parent, id, wxDefaultPosition, wxDefaultSize, wxBORDER_NONE | wxTAB_TRAVERSAL)
    {
        // Ten pixels per scroll step; with a non-zero rate the fields stay reachable when the host
        // gives the panel less room than they need.
        SetScrollRate(10, 10);
        // Tab traversal follows the order of creation, so the controls are created in the order in
        // which they appear in the grid. A new field belongs at the matching place here as well as
        // in the sizers.
        m_PRW_condition = named(new Wheel(this, wxID_ANY), "_PRW_condition");
        m_PRW_condition->SetToolTip(
            wxtr("Enter the condition (health issue/past history item) here. Keep it short but precise."));
        m_ChBOX_left = named(new wxCheckBox(this, wxID_ANY, wxtr("left")), "_ChBOX_left");
        m_ChBOX_right = named(new wxCheckBox(this, wxID_ANY, wxtr("right")), "_ChBOX_right");
        m_PRW_classification = named(new CertaintyWheel(this, wxID_ANY), "_PRW_classification");
        m_PRW_grouping = named(new Wheel(this, wxID_ANY), "_PRW_grouping");
        m_PRW_grouping->SetToolTip(
            wxtr("Here you can add arbitrary text which will be used for sorting health issues in the tree."));
        // A width of -1 leaves the width to the control and the sizer; 80 is the height in pixels
        // below which the grid does not press it.
        m_TCTRL_summary = named(new wxTextCtrl(this, wxID_ANY, wxString(), wxDefaultPosition, wxSize(-1, 80),
                                               wxTE_MULTILINE | wxTE_WORDWRAP),
                                "_TCTRL_summary");
        m_TCTRL_summary->SetToolTip(wxtr("The current status or a summary of the issue."));
        // Age and year describe the same moment in two ways. No event is bound here, so keeping
        // them in step, as the tooltips describe, falls to the code using the panel.
        m_PRW_age_noted = named(new Wheel(this, wxID_ANY), "_PRW_age_noted");
        m_PRW_age_noted->SetToolTip(wxtr("Enter the age in years when this condition was diagnosed. Setting this "
                                         "will adjust the \"in the year\" field accordingly."));
        m_PRW_year_noted = named(new YearInput(this, wxID_ANY), "_PRW_year_noted");
        m_PRW_year_noted->SetToolTip(wxtr("Enter the year when this condition was diagnosed. Setting this will "
                                          "adjust the \"at age\" field accordingly."));
        m_ChBOX_active = named(new wxCheckBox(this, wxID_ANY, wxtr("Active")), "_ChBOX_active");
        m_ChBOX_active->SetToolTip(wxtr("Check if this is an active, ongoing problem."));
        m_ChBOX_relevant = named(new wxCheckBox(this, wxID_ANY, wxtr("Relevant")), "_ChBOX_relevant");
        m_ChBOX_relevant->SetToolTip(wxtr("Check if this is a clinically relevant problem."));
        // The one flag that starts checked. Code that loads an existing issue must therefore set
        // this box in both cases, not just when the value is true.
        m_ChBOX_relevant->SetValue(true);
        m_ChBOX_is_operation = named(new wxCheckBox(this, wxID_ANY, wxtr("Operation")), "_ChBOX_is_operation");
        m_ChBOX_is_operation->SetToolTip(wxtr("Check if this is an operated-on condition (eg. appendectomy)."));
        m_ChBOX_confidential = named(new wxCheckBox(this, wxID_ANY, wxtr("Confidential")), "_ChBOX_confidential");
        m_ChBOX_confidential->SetToolTip(
            wxtr("Check if this condition is to be kept confidential and not disclosed to anyone else."));
        m_ChBOX_caused_death = named(new wxCheckBox(this, wxID_ANY, wxtr("Caused death")), "_ChBOX_caused_death");
        m_ChBOX_caused_death->SetToolTip(wxtr("Check if this condition contributed to causing death of the patient."));

        // The arguments are 5 rows, 2 columns, a vertical gap of 3 and a horizontal gap of 5. Both
        // counts are fixed, which allows 5 x 2 = 10 cells, and the code below adds exactly 10;
        // another row needs a higher first number.
        auto* grid = new wxFlexGridSizer(5, 2, 3, 5);
        grid->AddGrowableCol(1);
        // Rows count from 0, so 2 is the summary row after condition (0) and certainty (1). It
        // takes the extra height; inserting a row above it means changing this index.
        grid->AddGrowableRow(2);
        auto* condition = new wxStaticText(this, wxID_ANY, wxtr("Condition"));
        condition->SetForegroundColour(*wxRED);
        grid->Add(condition, item().CenterVertical());
        auto* condition_row = new wxBoxSizer(wxHORIZONTAL);
        // Only the condition field stretches; the two side boxes keep their natural width at the
        // right.
        condition_row->Add(m_PRW_condition, item(1, wxRIGHT, 5).Expand());
        condition_row->Add(m_ChBOX_left, item(0, wxRIGHT, 5).CenterVertical());
        condition_row->Add(m_ChBOX_right, item().CenterVertical());
        grid->Add(condition_row, item(1).Expand());
        grid->Add(new wxStaticText(this, wxID_ANY, wxtr("Certainty")), item().CenterVertical());
        auto* certainty_row = new wxBoxSizer(wxHORIZONTAL);
        certainty_row->Add(m_PRW_classification, item(1, wxRIGHT, 5).Expand());
        certainty_row->Add(new wxStaticText(this, wxID_ANY, wxtr("Grouping:")), item(0, wxRIGHT, 5).CenterVertical());
        // Certainty and grouping have the same proportion and so share the width that the label
        // between them leaves.
        certainty_row->Add(m_PRW_grouping, item(1).Expand());
        grid->Add(certainty_row, item(1).Expand());
        grid->Add(new wxStaticText(this, wxID_ANY, wxtr("Summary")), item());
        grid->Add(m_TCTRL_summary, item(1).Expand());
        grid->Add(new wxStaticText(this, wxID_ANY, wxtr("When Noted")), item().CenterVertical());
        auto* noted_row = new wxBoxSizer(wxHORIZONTAL);
        noted_row->Add(new wxStaticText(this, wxID_ANY, wxtr("Age:")), item(0, wxRIGHT, 5).CenterVertical());
        noted_row->Add(m_PRW_age_noted, item(1, wxRIGHT, 5).Expand());
        noted_row->Add(new wxStaticText(this, wxID_ANY, wxtr("Or year:")), item(0, wxRIGHT, 5).CenterVertical());
        noted_row->Add(m_PRW_year_noted, item(1).Expand());
        grid->Add(noted_row, item(1).Expand());
        // Fills the label cell of the last row. Without it the flags would land in the narrow
        // label column.
        grid->AddSpacer(1);
        auto* options_row = new wxBoxSizer(wxHORIZONTAL);
        // The order in this list is the order from left to right.
        for (wxCheckBox* box :
             {m_ChBOX_active, m_ChBOX_relevant, m_ChBOX_is_operation, m_ChBOX_confidential, m_ChBOX_caused_death})
            options_row->Add(box, item(0, wxRIGHT, 5).CenterVertical());
        grid->Add(options_row, item(1).Expand());
        auto* main = new wxBoxSizer(wxVERTICAL);
        main->Add(grid, item(1, wxALL, 5).Expand());
        SetSizer(main);
        // Comes after the grid is complete, so the minimum covers all fields and a hosting sizer
        // reserves that much. Controls added later are not counted until it is set again.
        SetMinSize(main->GetMinSize());
    }

    Wheel* m_PRW_condition;
    wxCheckBox* m_ChBOX_left;
    wxCheckBox* m_ChBOX_right;
    CertaintyWheel* m_PRW_classification;
    Wheel* m_PRW_grouping;
    wxTextCtrl* m_TCTRL_summary;
    Wheel* m_PRW_age_noted;
    YearInput* m_PRW_year_noted;
    wxCheckBox* m_ChBOX_active;
    wxCheckBox* m_ChBOX_relevant;
    wxCheckBox* m_ChBOX_is_operation;
    wxCheckBox* m_ChBOX_confidential;
    wxCheckBox* m_ChBOX_caused_death;
};

}  // namespace wxGladeWidgets
