/*
 * Lays out two labelled text fields for naming an encounter type, one required and one optional.
 * The constructor does all the work: it creates the controls, puts them in a two-column grid and
 * shrinks the panel to fit. Neither the required name nor the fallback described in the tooltip is
 * enforced here; that is up to the code that reads the fields.
 */
#include "wxgEncounterTypeEditAreaPnl.hpp"

#include "wxgLayout.hpp"

#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

namespace wxGladeWidgets {

wxgEncounterTypeEditAreaPnl::wxgEncounterTypeEditAreaPnl(wxWindow* parent, wxWindowID id, const wxPoint& pos,
                                                         const wxSize& size, long style)
    : wxPanel(parent, id, pos, size, style)
{
    m_LBL_l10n_name = named(new wxStaticText(this, wxID_ANY, wxtr("Local name")), "_LBL_l10n_name");
    // Red marks the label of the required field; the optional one below keeps the normal colour.
    m_LBL_l10n_name->SetForegroundColour(*wxRED);
    m_TCTRL_l10n_name = named(new wxTextCtrl(this, wxID_ANY), "_TCTRL_l10n_name");
    m_TCTRL_l10n_name->SetToolTip(wxtr("Required: A name for this encounter type in your local language."));
    m_TCTRL_name = named(new wxTextCtrl(this, wxID_ANY), "_TCTRL_name");
    m_TCTRL_name->SetToolTip(wxtr(
        "Optional: A system-wide description for this encounter type. If you leave this empty the local name will "
        "be used.\n\nIt is useful to choose an English term but that is not mandatory. One advantage to using a "
        "system-wide type description is that different people can have the system description translated into "
        "their language and still use the same encounter type."));

    auto* grid = new wxFlexGridSizer(2, 3, 5);
    grid->AddGrowableCol(1);
    // Cells fill left to right, so each label must be added directly before its field.
    grid->Add(m_LBL_l10n_name, wxSizerFlags().CenterVertical());
    grid->Add(m_TCTRL_l10n_name, wxSizerFlags(1).Expand());
    grid->Add(new wxStaticText(this, wxID_ANY, wxtr("Encounter type")), wxSizerFlags().CenterVertical());
    grid->Add(m_TCTRL_name, wxSizerFlags(1).Expand());
    auto* main = new wxBoxSizer(wxVERTICAL);
    main->Add(grid, item(1, wxALL, 5).Expand());
    SetSizer(main);
    // Resizes the panel itself to the sizer's minimum, as it has no scrolling to fall back on.
    main->Fit(this);
}

}  // namespace wxGladeWidgets
