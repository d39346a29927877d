/*
 * Builds the panel for one drug brand, where only part of the data is typed in directly. Brand,
 * preparation, fake mark and ATC code take input, while components, external code and its type are
 * read-only and get their content from code. The constructor creates the controls, fills the
 * two-column grid row by row, fits the panel and then binds the one button to a virtual handler. A
 * derived class overrides that handler to change the components and has to refresh the display
 * itself.
 */
#pragma once
// Layout of the editor of one branded drug: brand, preparation with the
// fake mark, the components and the button managing them, ATC code, and
// the external code with its type. The type-ahead fields come from the GUI
// layer, hence the template parameters.

#include "wxgLayout.hpp"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/colour.h>
#include <wx/scrolwin.h>
#include <wx/settings.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

namespace wxGladeWidgets {

// The first three types need a wxWindow base and a constructor from parent and id. tTextField must
// also offer SetEditable, as wxTextCtrl does, because the external code type is locked after
// creation.
template <class tBrandField = wxTextCtrl, class tPreparationField = wxTextCtrl, class tATCField = wxTextCtrl,
          class tTextField = wxTextCtrl>
class wxgBrandedDrugEAPnl : public wxScrolledWindow {
public:
    wxgBrandedDrugEAPnl(wxWindow* parent, wxWindowID id = wxID_ANY, const wxPoint& pos = wxDefaultPosition,
                        const wxSize& size = wxDefaultSize, long style = -1)
        : wxScrolledWindow(parent, id, pos, size, style == -1 ? wxBORDER_NONE | wxTAB_TRAVERSAL : style)
    {
        SetScrollRate(10, 10);
        const wxColour red(255, 0, 0), orange(255, 127, 0);
        const wxColour background = wxSystemSettings::GetColour(wxSYS_COLOUR_BACKGROUND);
        // The mandatory flag only picks the red text colour; checking that such a field is filled
        // is left to the derived class.
        auto label = [this, red](qzI18N::cMsgid text, bool mandatory) {
            auto* l = new wxStaticText(this, wxID_ANY, wxtr(text));
            if (mandatory) l->SetForegroundColour(red);
            return l;
        };
        m_PRW_brand = named(new tBrandField(this, wxID_ANY), "_PRW_brand");
        m_PRW_preparation = named(new tPreparationField(this, wxID_ANY), "_PRW_preparation");
        m_CHBOX_is_fake = named(new wxCheckBox(this, wxID_ANY, wxtr("Fake brand")), "_CHBOX_is_fake");
        m_CHBOX_is_fake->SetForegroundColour(orange);
        m_CHBOX_is_fake->SetToolTip(wxtr("Mark as a fake (not really existing) brand."));
        // The -1 keeps the default width, and 80 is the least height the sizer gives the field; it
        // gets more when the panel grows.
        m_TCTRL_components = named(new wxTextCtrl(this, wxID_ANY, wxString(), wxDefaultPosition, wxSize(-1, 80),
                                                  wxTE_MULTILINE | wxTE_READONLY),
                                   "_TCTRL_components");
        m_TCTRL_components->SetBackgroundColour(background);
        m_BTN_manage_components = named(make_button(this, wxID_ANY, wxtr("&Manage"),
                                                    wxtr("Manage the components of this drug."), wxBU_EXACTFIT),
                                        "_BTN_manage_components");
        m_PRW_atc = named(new tATCField(this, wxID_ANY), "_PRW_atc");
        const wxString code_tip = wxtr("An external code for this drug.") + "\n\n" +
                                  wxtr("In most cases either a national drug identifier or the ID of this drug in an "
                                       "external database.") +
                                  "\n\n" +
                                  wxtr("In any case, Quorel will never actively do anything with this code apart from "
                                       "display and making it available when passing this drug to external "
                                       "applications.");
        m_TCTRL_external_code = named(new wxTextCtrl(this, wxID_ANY, wxString(), wxDefaultPosition, wxDefaultSize,
                                                     wxTE_READONLY),
                                      "_TCTRL_external_code");
        m_TCTRL_external_code->SetToolTip(code_tip);
        m_TCTRL_external_code->SetBackgroundColour(background);
        m_PRW_external_code_type = named(new tTextField(this, wxID_ANY), "_PRW_external_code_type");
        m_PRW_external_code_type->SetToolTip(wxtr("The type of the external code of this drug, if any."));
        // The template type is created from parent and id alone, with no style argument, so
        // read-only has to be set afterwards. The external code field gets wxTE_READONLY at
        // creation instead.
        m_PRW_external_code_type->SetEditable(false);
        m_PRW_external_code_type->SetBackgroundColour(background);

        auto* grid = new wxFlexGridSizer(2, 3, 5);
        grid->Add(label(qzI18N::tr_noop("Brand name"), true), item().CenterVertical());
        grid->Add(m_PRW_brand, item().Expand());
        grid->Add(label(qzI18N::tr_noop("Preparation"), true), item().CenterVertical());
        auto* prep = new wxBoxSizer(wxHORIZONTAL);
        prep->Add(m_PRW_preparation, item(1, wxRIGHT, 5).CenterVertical());
        prep->Add(m_CHBOX_is_fake, item().CenterVertical());
        grid->Add(prep, item().Expand());
        grid->Add(label(qzI18N::tr_noop("Components"), true), item().CenterVertical());
        grid->Add(m_TCTRL_components, item(1).Expand());
        // Rows count from zero: brand is 0, preparation 1, components 2. A row added above the
        // components needs this index raised to 3, or the wrong row would stretch.
        grid->AddGrowableRow(2);
        // An empty text fills the label cell of this row. Without it the button would land in the
        // label column and the labels and fields after it would swap columns.
        grid->Add(new wxStaticText(this, wxID_ANY, wxString()));
        grid->Add(m_BTN_manage_components, item());
        grid->Add(label(qzI18N::tr_noop("ATC code"), false), item().CenterVertical());
        grid->Add(m_PRW_atc, item().Expand());
        grid->Add(label(qzI18N::tr_noop("External code"), false), item().CenterVertical());
        auto* code = new wxBoxSizer(wxHORIZONTAL);
        code->Add(m_TCTRL_external_code, item(1, wxRIGHT, 5).CenterVertical());
        code->Add(label(qzI18N::tr_noop("Type:"), false), item(0, wxRIGHT, 5).CenterVertical());
        // Code and type both have proportion 1 and share the width that the label between them
        // leaves.
        code->Add(m_PRW_external_code_type, item(1).CenterVertical());
        grid->Add(code, item().Expand());
        grid->AddGrowableCol(1);
        auto* main = new wxBoxSizer(wxVERTICAL);
        main->Add(grid, item(1, wxALL, 5).Expand());
        SetSizer(main);
        // The fitted size takes the place of the size argument; a sizer in the parent may change
        // it again later.
        main->Fit(this);
        Layout();

        m_BTN_manage_components->Bind(wxEVT_BUTTON, &wxgBrandedDrugEAPnl::_on_manage_components_button_pressed, this);
    }

protected:
    // Runs only when a derived class does not override it, since the Bind above dispatches
    // virtually.
    virtual void _on_manage_components_button_pressed(wxCommandEvent&)
    {
        stub_handler("_on_manage_components_button_pressed");
    }

    tBrandField* m_PRW_brand = nullptr;
    tPreparationField* m_PRW_preparation = nullptr;
    wxCheckBox* m_CHBOX_is_fake = nullptr;
    wxTextCtrl* m_TCTRL_components = nullptr;
    wxButton* m_BTN_manage_components = nullptr;
    tATCField* m_PRW_atc = nullptr;
    wxTextCtrl* m_TCTRL_external_code = nullptr;
    tTextField* m_PRW_external_code_type = nullptr;
};

}  // namespace wxGladeWidgets
