/*
 * Defines two independent forms, each a scrolled window whose constructor creates the fields,
 * lines them up in a two-column grid of titles and fields, and fits the window to the result. They
 * share no state. Neither binds events nor loads or saves data, which is left to derived classes
 * working through the protected pointers. The fields are created in the order in which they
 * appear, and that is also the tab order.
 */
#pragma once
// Layouts of the test type editor (name, abbreviation and base unit,
// LOINC, comment, laboratory) and of the laboratory editor (name, contact,
// comment). The type-ahead fields come from the GUI layer.

#include "wxgLayout.hpp"

#include <wx/scrolwin.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

namespace wxGladeWidgets {

// tWheel serves the name, abbreviation and LOINC fields alike. All three are constructed the same
// way, so any difference beyond window name and tooltip has to be set up afterwards.
template <class tWheel, class tUnitField, class tOrgField>
class wxgMeasurementTypeEAPnl : public wxScrolledWindow {
public:
    explicit wxgMeasurementTypeEAPnl(wxWindow* parent, wxWindowID id = wxID_ANY)
        : wxScrolledWindow(parent, id, wxDefaultPosition, wxDefaultSize, wxBORDER_NONE | wxTAB_TRAVERSAL)
    {
        // A scrolled window shows scroll bars only with a non-zero rate. With this one it moves in
        // steps of 10 pixels once it is smaller than its sizer needs.
        SetScrollRate(10, 10);
        auto* grid = new wxFlexGridSizer(2, 3, 5);
        grid->AddGrowableCol(1);
        // Adds a complete grid row, title and field, so calls can simply follow each other. A null
        // title is not passed to wxtr but gives an empty label, which keeps the field in the
        // second column.
        auto row = [&](qzI18N::cMsgid title, wxWindow* field) {
            grid->Add(new wxStaticText(this, wxID_ANY, title ? wxtr(title) : wxString()), item().CenterVertical());
            grid->Add(field, item().Expand());
        };
        m_PRW_name = named(new tWheel(this, wxID_ANY), "_PRW_name");
        m_PRW_name->SetToolTip(wxtr("A descriptive name for this test type."));
        row(qzI18N::tr_noop("Name"), m_PRW_name);
        m_PRW_abbrev = named(new tWheel(this, wxID_ANY), "_PRW_abbrev");
        m_PRW_abbrev->SetToolTip(wxtr("An abbreviation for the name of this test type."));
        m_PRW_conversion_unit = named(new tUnitField(this, wxID_ANY), "_PRW_conversion_unit");
        m_PRW_conversion_unit->SetToolTip(
            wxtr("The base unit to convert results from different labs into when comparing time series."));
        // Written out because row() takes a single window for the right cell, while this cell
        // holds a sizer with two fields and a label.
        grid->Add(new wxStaticText(this, wxID_ANY, wxtr("Abbreviation")), item().CenterVertical());
        auto* abbrev_row = new wxBoxSizer(wxHORIZONTAL);
        abbrev_row->Add(m_PRW_abbrev, item(1, wxRIGHT, 5).CenterVertical());
        abbrev_row->Add(new wxStaticText(this, wxID_ANY, wxtr("Unit")), item(0, wxRIGHT, 3).CenterVertical());
        abbrev_row->Add(m_PRW_conversion_unit, item(1).CenterVertical());
        grid->Add(abbrev_row, item().Expand());
        m_PRW_loinc = named(new tWheel(this, wxID_ANY), "_PRW_loinc");
        m_PRW_loinc->SetToolTip(wxtr("The LOINC code corresponding to this test type."));
        row(qzI18N::tr_noop("LOINC"), m_PRW_loinc);
        m_TCTRL_loinc_info = named(new wxTextCtrl(this, wxID_ANY, wxString(), wxDefaultPosition, wxDefaultSize,
                                                  wxTE_READONLY),
                                   "_TCTRL_loinc_info");
        m_TCTRL_loinc_info->Disable();
        row(nullptr, m_TCTRL_loinc_info);
        m_TCTRL_comment_type = named(new wxTextCtrl(this, wxID_ANY), "_TCTRL_comment_type");
        m_TCTRL_comment_type->SetToolTip(wxtr("A comment on this test type, e.g. pertaining to typical context information."));
        row(qzI18N::tr_noop("Comment"), m_TCTRL_comment_type);
        m_PRW_test_org = named(new tOrgField(this, wxID_ANY), "_PRW_test_org");
        m_PRW_test_org->SetToolTip(wxtr("The path lab/diagnostic organisation reporting on this test."));
        row(qzI18N::tr_noop("Lab"), m_PRW_test_org);
        m_TCTRL_comment_org = named(new wxTextCtrl(this, wxID_ANY), "_TCTRL_comment_org");
        m_TCTRL_comment_org->SetToolTip(wxtr("A comment on the organisation performing this measurement."));
        row(qzI18N::tr_noop("Comment"), m_TCTRL_comment_org);

        auto* main = new wxBoxSizer(wxVERTICAL);
        main->Add(grid, item(1, wxALL, 5).Expand());
        SetSizer(main);
        main->Fit(this);
        // Only the width gets a fixed minimum; -1 sets none for the height, and a window shorter
        // than its fields scrolls.
        SetMinSize(wxSize(500, -1));
        Layout();
    }

protected:
    // The constructor sets every one of these. The windows belong to the panel as its children and
    // go away with it, so the pointers are for use, not for deletion.
    tWheel* m_PRW_name = nullptr;
    tWheel* m_PRW_abbrev = nullptr;
    tUnitField* m_PRW_conversion_unit = nullptr;
    tWheel* m_PRW_loinc = nullptr;
    wxTextCtrl* m_TCTRL_loinc_info = nullptr;
    wxTextCtrl* m_TCTRL_comment_type = nullptr;
    tOrgField* m_PRW_test_org = nullptr;
    wxTextCtrl* m_TCTRL_comment_org = nullptr;
};

// The name field is a tOrgField here, whereas the member of the same name in the class above is a
// tWheel.
template <class tOrgField>
class wxgMeasurementOrgEAPnl : public wxScrolledWindow {
public:
    explicit wxgMeasurementOrgEAPnl(wxWindow* parent, wxWindowID id = wxID_ANY)
        : wxScrolledWindow(parent, id, wxDefaultPosition, wxDefaultSize, wxBORDER_NONE | wxTAB_TRAVERSAL)
    {
        SetScrollRate(10, 10);
        auto* grid = new wxFlexGridSizer(2, 3, 5);
        grid->AddGrowableCol(1);
        m_PRW_name = named(new tOrgField(this, wxID_ANY), "_PRW_name");
        m_TCTRL_contact = named(new wxTextCtrl(this, wxID_ANY), "_TCTRL_contact");
        m_TCTRL_contact->SetToolTip(wxtr("A way of contacting this lab, ideally a direct clinical contact.") + "\n\n" +
                                    wxtr("This will be shown in the tooltip of test results originating from this lab."));
        m_TCTRL_comment = named(new wxTextCtrl(this, wxID_ANY), "_TCTRL_comment");
        m_TCTRL_comment->SetToolTip(wxtr("A comment on this lab."));
        // The first element spells out the pair type, which fixes the element type of the list;
        // the braced pairs after it and their differing field pointers then convert to it. The
        // fields must be created before this point because the list copies the pointers. The order
        // of the list is the order of the rows.
        for (auto [title, field] : {std::pair<qzI18N::cMsgid, wxWindow*>{qzI18N::tr_noop("Lab name"), m_PRW_name},
                                    {qzI18N::tr_noop("Contact"), m_TCTRL_contact},
                                    {qzI18N::tr_noop("Comment"), m_TCTRL_comment}}) {
            grid->Add(new wxStaticText(this, wxID_ANY, wxtr(title)), item().CenterVertical());
            grid->Add(field, item().Expand());
        }
        auto* main = new wxBoxSizer(wxVERTICAL);
        main->Add(grid, item(1, wxALL, 5).Expand());
        SetSizer(main);
        main->Fit(this);
        SetMinSize(wxSize(450, -1));
        Layout();
    }

protected:
    tOrgField* m_PRW_name = nullptr;
    wxTextCtrl* m_TCTRL_contact = nullptr;
    wxTextCtrl* m_TCTRL_comment = nullptr;
};

}  // namespace wxGladeWidgets
