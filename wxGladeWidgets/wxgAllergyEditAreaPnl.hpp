/*
 * Builds the input panel for one allergy: the constructor creates the controls, places them beside
 * their labels in the grid and fits the panel to the result. Creation order gives the tab order
 * and the radio grouping, while the sizers only decide placement. The brand, generic and drug
 * class fields start disabled, so their text comes from code unless a derived class enables them.
 * No events are bound here; loading, checking and saving are left to a derived class, which
 * reaches the controls through protected pointers.
 */
#pragma once
// Layout of the allergy editor: a two-column grid of labels and fields
// (date noted, trigger, brand name, generics with "Tolerates others in
// class", drug classes, reaction, and the reaction type row with the two
// type buttons and "Definite"). The date input and the type-ahead fields
// come from the GUI layer, hence the template parameters.

#include "wxgLayout.hpp"

#include <wx/checkbox.h>
#include <wx/radiobut.h>
#include <wx/scrolwin.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

namespace wxGladeWidgets {

// Both types must derive from wxWindow, since one() takes such a pointer, and must be
// constructible from a parent and an id alone.
template <class tDateField = wxTextCtrl, class tTextField = wxTextCtrl>
class wxgAllergyEditAreaPnl : public wxScrolledWindow {
public:
    wxgAllergyEditAreaPnl(wxWindow* parent, wxWindowID id = wxID_ANY, const wxPoint& pos = wxDefaultPosition,
                          const wxSize& size = wxDefaultSize, long style = -1)
        : wxScrolledWindow(parent, id, pos, size, style == -1 ? wxBORDER_NONE | wxTAB_TRAVERSAL : style)
    {
        // Scrolls in steps of 10 pixels each way; a wxScrolledWindow does not scroll while its
        // rate is zero.
        SetScrollRate(10, 10);
        auto label = [this](qzI18N::cMsgid text) { return new wxStaticText(this, wxID_ANY, wxtr(text)); };

        m_DPRW_date_noted = named(new tDateField(this, wxID_ANY), "_DPRW_date_noted");
        m_DPRW_date_noted->SetToolTip(wxtr("Since when do we know about this allergy. Mostly \"today\"."));
        m_PRW_trigger = named(new tTextField(this, wxID_ANY), "_PRW_trigger");
        m_PRW_trigger->SetToolTip(
            wxtr("What is reported to be the trigger for the reaction. Can be\n- a drug (brand name, generic, "
                 "constrast media, ...)\n- a chemical (household, job related)\n- an animal (cat fur, lice, ...)\n"
                 "- a metal (CrNi, ...)\n- a foodstuff (lactose, ...)\n- a type of pollen (birch, ...)\n- ..."));
        m_TCTRL_brand_name = named(new wxTextCtrl(this, wxID_ANY), "_TCTRL_brand_name");
        m_TCTRL_brand_name->SetToolTip(wxtr("Brand name if a drug is entered as the trigger."));
        m_TCTRL_brand_name->Disable();
        m_TCTRL_generic = named(new wxTextCtrl(this, wxID_ANY), "_TCTRL_generic");
        m_TCTRL_generic->Disable();
        m_ChBOX_generic_specific =
            named(new wxCheckBox(this, wxID_ANY, wxtr("&Tolerates others in class")), "_ChBOX_generic_specific");
        m_ChBOX_generic_specific->SetToolTip(
            wxtr("Check if this reaction applies to this drug/generic only, not the entire drug class."));
        m_TCTRL_atc_classes = named(new wxTextCtrl(this, wxID_ANY), "_TCTRL_atc_classes");
        m_TCTRL_atc_classes->SetToolTip(wxtr("Displays drug classe(s) along with their ATC code."));
        m_TCTRL_atc_classes->Disable();
        // Kept in a variable because the reaction field and its label both show it.
        const wxString reaction_tip = wxtr(
            "Document signs and symptoms. If reaction is to a drug also document time of onset after drug "
            "administration (<24h, 24-72h, >72h).");
        m_PRW_reaction = named(new tTextField(this, wxID_ANY), "_PRW_reaction");
        m_PRW_reaction->SetToolTip(reaction_tip);
        // wxRB_GROUP opens a new group and the radio buttons created next join it. The sensitivity
        // button must follow this one and stay without the flag for the two to exclude each other.
        m_RBTN_type_allergy = named(new wxRadioButton(this, wxID_ANY, wxtr("&Allergy"), wxDefaultPosition,
                                                     wxDefaultSize, wxRB_GROUP),
                                   "_RBTN_type_allergy");
        m_RBTN_type_allergy->SetToolTip(wxtr("Select this if the reaction is an allergy."));
        m_RBTN_type_allergy->SetValue(true);
        m_RBTN_type_sensitivity = named(new wxRadioButton(this, wxID_ANY, wxtr("&Sensitivity")), "_RBTN_type_sensitivity");
        m_RBTN_type_sensitivity->SetToolTip(wxtr("Select this if the reaction is a sensitivity."));
        m_ChBOX_definite = named(new wxCheckBox(this, wxID_ANY, wxtr("&Definite")), "_ChBOX_definite");
        m_ChBOX_definite->SetToolTip(
            wxtr("Check this if this allergy/intolerance is known to exist for sure as opposed to suspected."));
        // A fresh panel thus stands for a definite allergy until other values are set.
        m_ChBOX_definite->SetValue(true);

        // Only the column count is fixed here, at 2, with gaps of 3 and 5. The number of rows
        // follows from the items added, so a new row needs no change here.
        auto* grid = new wxFlexGridSizer(2, 3, 5);
        // Expects a sizer for the second cell, which is why single controls go through one(). The
        // sizer fills the cell while the control inside keeps its own height and is centred.
        auto row = [grid](wxWindow* title, wxSizer* fields) {
            grid->Add(title, item().CenterVertical());
            grid->Add(fields, item().Expand());
        };
        auto one = [](wxWindow* w) {
            auto* s = new wxBoxSizer(wxHORIZONTAL);
            s->Add(w, item(1).CenterVertical());
            return s;
        };
        row(label(qzI18N::tr_noop("Date Noted")), one(m_DPRW_date_noted));
        row(label(qzI18N::tr_noop("Trigger")), one(m_PRW_trigger));
        row(label(qzI18N::tr_noop("Brand Name")), one(m_TCTRL_brand_name));
        auto* generics = new wxBoxSizer(wxHORIZONTAL);
        generics->Add(m_TCTRL_generic, item(1, wxRIGHT, 5).CenterVertical());
        generics->Add(m_ChBOX_generic_specific, item().CenterVertical());
        row(label(qzI18N::tr_noop("Generics")), generics);
        row(label(qzI18N::tr_noop("Drug Classes")), one(m_TCTRL_atc_classes));
        auto* reaction_label = label(qzI18N::tr_noop("Reaction"));
        reaction_label->SetToolTip(reaction_tip);
        row(reaction_label, one(m_PRW_reaction));
        auto* type = new wxBoxSizer(wxHORIZONTAL);
        type->Add(m_RBTN_type_allergy, item(0, wxRIGHT, 10).CenterVertical());
        type->Add(m_RBTN_type_sensitivity, item(0, wxRIGHT, 10).CenterVertical());
        add_stretch(type);
        type->Add(m_ChBOX_definite, item().CenterVertical());
        row(label(qzI18N::tr_noop("Reaction Type")), type);
        // Columns count from zero, so the fields get the spare width and the labels keep their
        // own.
        grid->AddGrowableCol(1);

        auto* main = new wxBoxSizer(wxVERTICAL);
        main->Add(grid, item(1, wxALL, 3).Expand());
        SetSizer(main);
        // Sets the panel to the smallest size its content needs, which replaces a size passed to
        // the constructor.
        main->Fit(this);
        Layout();
    }

protected:
    tDateField* m_DPRW_date_noted = nullptr;
    tTextField* m_PRW_trigger = nullptr;
    wxTextCtrl* m_TCTRL_brand_name = nullptr;
    wxTextCtrl* m_TCTRL_generic = nullptr;
    wxCheckBox* m_ChBOX_generic_specific = nullptr;
    wxTextCtrl* m_TCTRL_atc_classes = nullptr;
    tTextField* m_PRW_reaction = nullptr;
    wxRadioButton* m_RBTN_type_allergy = nullptr;
    wxRadioButton* m_RBTN_type_sensitivity = nullptr;
    wxCheckBox* m_ChBOX_definite = nullptr;
};

}  // namespace wxGladeWidgets
