/*
 * Builds a small input panel with three rows: the name, the amount with its unit, and the ATC
 * code. The constructor creates the controls in tab order, then the grid with its labels, and fits
 * the panel. It binds no events and does no checks, so a derived class reads, validates and stores
 * the values through the protected pointers.
 */
#pragma once
// Layout of the editor of one consumable substance: name, amount with its
// unit, ATC code. The unit and ATC fields come from the GUI layer, hence
// the template parameters.

#include "wxgLayout.hpp"

#include <wx/colour.h>
#include <wx/scrolwin.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

namespace wxGladeWidgets {

// Both types must derive from wxWindow and accept a parent and an id as their only arguments.
template <class tUnitField = wxTextCtrl, class tATCField = wxTextCtrl>
class wxgConsumableSubstanceEAPnl : public wxScrolledWindow {
public:
    wxgConsumableSubstanceEAPnl(wxWindow* parent, wxWindowID id = wxID_ANY, const wxPoint& pos = wxDefaultPosition,
                                const wxSize& size = wxDefaultSize, long style = -1)
        : wxScrolledWindow(parent, id, pos, size, style == -1 ? wxBORDER_NONE | wxTAB_TRAVERSAL : style)
    {
        SetScrollRate(10, 10);
        const wxColour red(255, 0, 0);
        // Red marks substance, amount and unit as required and leaves the ATC code optional, but
        // it is a colour only and enforces nothing.
        auto label = [this, red](qzI18N::cMsgid text, bool mandatory) {
            auto* l = new wxStaticText(this, wxID_ANY, wxtr(text));
            if (mandatory) l->SetForegroundColour(red);
            return l;
        };
        m_TCTRL_substance = named(new wxTextCtrl(this, wxID_ANY), "_TCTRL_substance");
        m_TCTRL_substance->SetToolTip(wxtr("Enter the name of the consumable substance.") + "\n\n" + wxtr("Examples:") +
                                      "\n" + wxtr("- metoprolol") + "\n" + wxtr("- tobacco") + "\n" +
                                      wxtr("- alcohol") + "\n" + wxtr("- marihuana") + "\n" + wxtr("- aloe vera") +
                                      "\n" + wxtr("- ibuprofen"));
        // A plain text field without a validator, so the code that reads the amount has to parse
        // it and deal with an empty or non-numeric entry.
        m_TCTRL_amount = named(new wxTextCtrl(this, wxID_ANY), "_TCTRL_amount");
        m_TCTRL_amount->SetToolTip(wxtr("Enter the amount of substance."));
        m_PRW_unit = named(new tUnitField(this, wxID_ANY), "_PRW_unit");
        m_PRW_atc = named(new tATCField(this, wxID_ANY), "_PRW_atc");

        auto* grid = new wxFlexGridSizer(2, 3, 5);
        grid->Add(label(qzI18N::tr_noop("Substance"), true), item().CenterVertical());
        grid->Add(m_TCTRL_substance, item().Expand());
        grid->Add(label(qzI18N::tr_noop("Amount"), true), item().CenterVertical());
        // The nested sizer puts amount, unit label and unit into a single cell, so the grid keeps
        // two items per row.
        auto* amount = new wxBoxSizer(wxHORIZONTAL);
        amount->Add(m_TCTRL_amount, item(1, wxRIGHT, 5).CenterVertical());
        amount->Add(label(qzI18N::tr_noop("Unit:"), true), item(0, wxRIGHT, 5).CenterVertical());
        amount->Add(m_PRW_unit, item(1).CenterVertical());
        grid->Add(amount, item().Expand());
        grid->Add(label(qzI18N::tr_noop("ATC code"), false), item().CenterVertical());
        grid->Add(m_PRW_atc, item().Expand());
        grid->AddGrowableCol(1);
        auto* main = new wxBoxSizer(wxVERTICAL);
        main->Add(grid, item(1, wxALL, 5).Expand());
        SetSizer(main);
        main->Fit(this);
        Layout();
    }

protected:
    // The controls are children of the panel, which destroys them, so a derived class must not
    // delete them through these pointers.
    wxTextCtrl* m_TCTRL_substance = nullptr;
    wxTextCtrl* m_TCTRL_amount = nullptr;
    tUnitField* m_PRW_unit = nullptr;
    tATCField* m_PRW_atc = nullptr;
};

}  // namespace wxGladeWidgets
