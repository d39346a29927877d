/*
 * Creates the whole form in the constructor, using local lambdas that fill a two-column grid row
 * by row. The grid places items strictly in the order they are added, so each title must be
 * followed by just one item for the right cell, either a control or a sizer holding several. No
 * events are bound here and no value is checked or stored; that is left to derived classes, which
 * reach the controls through the protected pointers.
 */
#pragma once
// Layout of the editor of one test result: a grid of row titles and fields
// in three sections (measurement, clinical details, reference ranges). The
// type-ahead fields come from the GUI layer, hence the template parameters.

#include "wxgLayout.hpp"

#include <wx/checkbox.h>
#include <wx/colour.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

namespace wxGladeWidgets {

// Each field type must derive from wxWindow and be constructible from a parent and a window id.
// The members keep the concrete type, so a derived class can call a field's own methods without a
// cast.
template <class tTestField, class tUnitField, class tIndicatorField, class tDateField, class tProviderField,
          class tProblemField>
class wxgMeasurementEditAreaPnl : public wxPanel {
public:
    explicit wxgMeasurementEditAreaPnl(wxWindow* parent, wxWindowID id = wxID_ANY)
        : wxPanel(parent, id, wxDefaultPosition, wxDefaultSize, wxBORDER_NONE | wxTAB_TRAVERSAL)
    {
        const wxColour red(204, 50, 50);
        const wxColour teal(95, 159, 159);
        // Two columns with a vertical gap of 3 and a horizontal gap of 5 pixels. Column 1, counted
        // from 0, holds the fields and takes all extra width.
        auto* grid = new wxFlexGridSizer(2, 3, 5);
        grid->AddGrowableCol(1);
        // Fills the left cell only; the caller adds the matching right cell next. `mandatory`
        // colours the title and enforces nothing.
        auto title = [&](qzI18N::cMsgid text, bool mandatory = false) {
            auto* t = new wxStaticText(this, wxID_ANY, wxtr(text));
            if (mandatory) t->SetForegroundColour(red);
            grid->Add(t, item().CenterVertical());
        };
        // The spacer uses up the left cell so that the heading lands above the fields. Call this
        // only at the start of a row: with a left cell already filled, it would shift the titles
        // after it into the field column.
        auto section = [&](qzI18N::cMsgid text) {
            grid->AddSpacer(1);
            auto* t = new wxStaticText(this, wxID_ANY, wxtr(text));
            t->SetForegroundColour(teal);
            grid->Add(t, item(0, wxTOP, 4));
        };
        // Creates the field without placing it, since some callers put it into a row sizer first.
        // A null tooltip sets none.
        auto text = [&](const char* name, qzI18N::cMsgid tooltip) {
            auto* t = named(new wxTextCtrl(this, wxID_ANY), name);
            if (tooltip) t->SetToolTip(wxtr(tooltip));
            return t;
        };

        section(qzI18N::tr_noop("Measurement details"));
        title(qzI18N::tr_noop("Test"), true);
        m_PRW_test = named(new tTestField(this, wxID_ANY), "_PRW_test");
        m_PRW_test->SetToolTip(wxtr("The type of measurement or test this result is about."));
        m_BTN_test_info = named(make_button(this, wxID_ANY, wxtr("Info"), wxtr("Show a web search on this test type."),
                                            wxBU_EXACTFIT),
                                "_BTN_test_info");
        auto* test_row = new wxBoxSizer(wxHORIZONTAL);
        test_row->Add(m_PRW_test, item(1, wxRIGHT, 3).CenterVertical());
        test_row->Add(m_BTN_test_info, item().CenterVertical());
        grid->Add(test_row, item().Expand());

        title(qzI18N::tr_noop("LOINC"));
        m_TCTRL_loinc = named(new wxTextCtrl(this, wxID_ANY, wxString(), wxDefaultPosition, wxDefaultSize, wxTE_READONLY),
                              "_TCTRL_loinc");
        // Beyond being read-only, a disabled field is also left out of the tab order. Code can
        // still set its text.
        m_TCTRL_loinc->Disable();
        grid->Add(m_TCTRL_loinc, item().Expand());

        title(qzI18N::tr_noop("Value"), true);
        m_TCTRL_result = text("_TCTRL_result", qzI18N::tr_noop("The result of the measurement. Numeric and alphanumeric input is allowed."));
        m_PRW_units = named(new tUnitField(this, wxID_ANY), "_PRW_units");
        m_PRW_units->SetToolTip(wxtr("The units this result comes in."));
        m_PRW_abnormality_indicator = named(new tIndicatorField(this, wxID_ANY), "_PRW_abnormality_indicator");
        m_PRW_abnormality_indicator->SetToolTip(wxtr("Enter an indicator for the degree of abnormality.") + "\n" +
                                                wxtr("Often +, -, !, ?, () or any combination thereof."));
        // Made by hand because title() would add the label to the grid as a cell of its own and
        // shift everything after it by one. It gets the colour of the mandatory titles.
        auto* units_label = new wxStaticText(this, wxID_ANY, wxtr("Units"));
        units_label->SetForegroundColour(red);
        auto* value_row = new wxBoxSizer(wxHORIZONTAL);
        // The three fields share the width 2:1:1. With 400 pixels left beside the two labels they
        // get 200, 100 and 100, right borders included, as long as none falls below its minimum.
        value_row->Add(m_TCTRL_result, item(2, wxRIGHT, 5).CenterVertical());
        value_row->Add(units_label, item(0, wxRIGHT, 3).CenterVertical());
        value_row->Add(m_PRW_units, item(1, wxRIGHT, 5).CenterVertical());
        value_row->Add(new wxStaticText(this, wxID_ANY, wxtr("Indicator")), item(0, wxRIGHT, 3).CenterVertical());
        value_row->Add(m_PRW_abnormality_indicator, item(1).CenterVertical());
        grid->Add(value_row, item().Expand());

        title(qzI18N::tr_noop("Date"), true);
        m_DPRW_evaluated = named(new tDateField(this, wxID_ANY), "_DPRW_evaluated");
        m_DPRW_evaluated->SetToolTip(wxtr("When was this result actually obtained. Usually the same or between the time "
                                          "for \"sample taken\" and \"result reported\"."));
        grid->Add(m_DPRW_evaluated, item().Expand());

        title(qzI18N::tr_noop("Context"));
        // The tooltip joins two separately translated parts, while the helper takes a single
        // message id; so it gets null and the tip is set afterwards.
        m_TCTRL_note_test_org = text("_TCTRL_note_test_org", nullptr);
        m_TCTRL_note_test_org->SetToolTip(wxtr("A technical comment on the result.") + "\n" +
                                          wxtr("Usually by the entering Medical Technical Assistant."));
        grid->Add(m_TCTRL_note_test_org, item().Expand());

        section(qzI18N::tr_noop("Clinical details"));
        title(qzI18N::tr_noop("In charge"), true);
        m_PRW_intended_reviewer = named(new tProviderField(this, wxID_ANY), "_PRW_intended_reviewer");
        m_PRW_intended_reviewer->SetToolTip(wxtr("The doctor in charge who will have to assess and sign off this result."));
        grid->Add(m_PRW_intended_reviewer, item().Expand());
        title(qzI18N::tr_noop("Problem"), true);
        m_PRW_problem = named(new tProblemField(this, wxID_ANY), "_PRW_problem");
        m_PRW_problem->SetToolTip(wxtr("The medical problem this test results pertains to."));
        grid->Add(m_PRW_problem, item().Expand());
        title(qzI18N::tr_noop("Comment"));
        m_TCTRL_narrative = text("_TCTRL_narrative", nullptr);
        m_TCTRL_narrative->SetToolTip(wxtr("A clinical assessment of the measurement.") + "\n" + wxtr("Usually by a doctor."));
        grid->Add(m_TCTRL_narrative, item().Expand());
        title(qzI18N::tr_noop("Review"));
        m_CHBOX_review = named(new wxCheckBox(this, wxID_ANY, wxtr("&Sign as:")), "_CHBOX_review");
        m_CHBOX_review->SetToolTip(wxtr("Check if you want to save a review."));
        m_CHBOX_abnormal = named(new wxCheckBox(this, wxID_ANY, wxtr("&Abnormal")), "_CHBOX_abnormal");
        m_CHBOX_abnormal->SetToolTip(wxtr("Check if this result is technically abnormal."));
        m_CHBOX_relevant = named(new wxCheckBox(this, wxID_ANY, wxtr("&Relevant")), "_CHBOX_relevant");
        m_CHBOX_relevant->SetToolTip(wxtr("Check if this result is clinically relevant."));
        m_TCTRL_review_comment = text("_TCTRL_review_comment", qzI18N::tr_noop("A comment on this review."));
        // These three start disabled, matching the sign box, which starts unticked. Nothing in
        // this constructor reacts to that box, so enabling them on a tick is up to the class that
        // uses the layout.
        m_CHBOX_abnormal->Disable();
        m_CHBOX_relevant->Disable();
        m_TCTRL_review_comment->Disable();
        auto* review_row = new wxBoxSizer(wxHORIZONTAL);
        review_row->Add(m_CHBOX_review, item(0, wxRIGHT, 5).CenterVertical());
        review_row->Add(m_CHBOX_abnormal, item(0, wxRIGHT, 5).CenterVertical());
        review_row->Add(m_CHBOX_relevant, item(0, wxRIGHT, 5).CenterVertical());
        review_row->Add(m_TCTRL_review_comment, item(1).CenterVertical());
        grid->Add(review_row, item().Expand());

        section(qzI18N::tr_noop("Reference information"));
        // Builds the right cell for one range: lower and upper bound, then the alphanumeric
        // alternative. The last three parameters are references to member pointers, so the new
        // controls are stored straight in the members; the call for the target range, for
        // instance, sets m_TCTRL_target_min through `min`. Like the other right cells, it needs a
        // title() call just before it.
        auto range_row = [&](const char* min_name, const char* max_name, const char* range_name, qzI18N::cMsgid min_tip,
                             qzI18N::cMsgid max_tip, qzI18N::cMsgid range_tip, wxTextCtrl*& min, wxTextCtrl*& max,
                             wxTextCtrl*& range) {
            min = text(min_name, min_tip);
            max = text(max_name, max_tip);
            range = text(range_name, range_tip);
            auto* row = new wxBoxSizer(wxHORIZONTAL);
            // The bounds have one share each and the text range two, so 400 pixels of shared width
            // split into 100, 100 and 200, borders included.
            row->Add(min, item(1, wxRIGHT, 3).CenterVertical());
            row->Add(new wxStaticText(this, wxID_ANY, "--"), item(0, wxRIGHT, 3).CenterVertical());
            row->Add(max, item(1, wxRIGHT, 5).CenterVertical());
            row->Add(new wxStaticText(this, wxID_ANY, wxtr("or")), item(0, wxRIGHT, 5).CenterVertical());
            row->Add(range, item(2).CenterVertical());
            grid->Add(row, item().Expand());
        };
        title(qzI18N::tr_noop("Normal"));
        range_row("_TCTRL_normal_min", "_TCTRL_normal_max", "_TCTRL_normal_range",
                  qzI18N::tr_noop("The lower bound of the range of technically normal values."),
                  qzI18N::tr_noop("The upper bound of the range of technically normal values."),
                  qzI18N::tr_noop("An alphanumeric range of technically normal values."), m_TCTRL_normal_min, m_TCTRL_normal_max,
                  m_TCTRL_normal_range);
        title(qzI18N::tr_noop("Target"));
        range_row("_TCTRL_target_min", "_TCTRL_target_max", "_TCTRL_target_range",
                  qzI18N::tr_noop("The lower bound of the target range for this test in this patient."), nullptr,
                  qzI18N::tr_noop("An alphanumeric target range for this test in this patient."), m_TCTRL_target_min,
                  m_TCTRL_target_max, m_TCTRL_target_range);
        title(qzI18N::tr_noop("Group"));
        m_TCTRL_norm_ref_group = text("_TCTRL_norm_ref_group", qzI18N::tr_noop("The reference group the normal range for this value pertains to."));
        grid->Add(m_TCTRL_norm_ref_group, item().Expand());

        auto* main = new wxBoxSizer(wxVERTICAL);
        main->Add(grid, item(1, wxALL, 5).Expand());
        SetSizer(main);
        // A parent sizer takes 616 pixels as this panel's minimum width, whatever the fields add
        // up to; -1 leaves the height to the sizer's own result.
        SetMinSize(wxSize(616, -1));
        main->Fit(this);
        Layout();
    }

protected:
    // All of these pointers are set by the time the constructor ends, so a derived constructor can
    // use them at once. The windows are children of this panel and are destroyed with it; derived
    // classes must not delete them.
    tTestField* m_PRW_test = nullptr;
    wxButton* m_BTN_test_info = nullptr;
    wxTextCtrl* m_TCTRL_loinc = nullptr;
    wxTextCtrl* m_TCTRL_result = nullptr;
    tUnitField* m_PRW_units = nullptr;
    tIndicatorField* m_PRW_abnormality_indicator = nullptr;
    tDateField* m_DPRW_evaluated = nullptr;
    wxTextCtrl* m_TCTRL_note_test_org = nullptr;
    tProviderField* m_PRW_intended_reviewer = nullptr;
    tProblemField* m_PRW_problem = nullptr;
    wxTextCtrl* m_TCTRL_narrative = nullptr;
    wxCheckBox* m_CHBOX_review = nullptr;
    wxCheckBox* m_CHBOX_abnormal = nullptr;
    wxCheckBox* m_CHBOX_relevant = nullptr;
    wxTextCtrl* m_TCTRL_review_comment = nullptr;
    wxTextCtrl* m_TCTRL_normal_min = nullptr;
    wxTextCtrl* m_TCTRL_normal_max = nullptr;
    wxTextCtrl* m_TCTRL_normal_range = nullptr;
    wxTextCtrl* m_TCTRL_target_min = nullptr;
    wxTextCtrl* m_TCTRL_target_max = nullptr;
    wxTextCtrl* m_TCTRL_target_range = nullptr;
    wxTextCtrl* m_TCTRL_norm_ref_group = nullptr;
};

}  // namespace wxGladeWidgets
