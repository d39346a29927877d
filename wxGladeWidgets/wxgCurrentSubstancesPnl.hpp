/*
 * Assembles a page whose choices, grid and buttons act only through virtual handlers. The
 * constructor creates the controls, stacks three sizer rows, and finally binds every choice and
 * button to its own handler, so a deriving class overrides what it needs and leaves the wiring
 * alone. No data is loaded and the grid is not told about the initial choices. A deriving class
 * therefore has to read the radio buttons and checkboxes once itself before it first fills the
 * grid.
 */
#pragma once
// Layout of the Medication page: a row of sort and filter choices on top,
// the grid filling the page, and the buttons beneath it in three groups
// (add, edit, delete, allergy, info | kidney, interactions | prescription,
// ADR, print). The grid comes from the GUI layer, hence the template
// parameter.

#include "wxgLayout.hpp"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/grid.h>
#include <wx/radiobut.h>
#include <wx/scrolwin.h>
#include <wx/sizer.h>
#include <wx/statline.h>
#include <wx/stattext.h>

namespace wxGladeWidgets {

// A replacement grid type needs a (parent, id) constructor and must be a wxWindow to be placed in
// the sizer. Its own methods remain reachable in a deriving class, since the member keeps the
// exact type.
template <class tGrid = wxGrid>
class wxgCurrentSubstancesPnl : public wxScrolledWindow {
public:
    // With the default of -1 the panel gets no border and allows Tab navigation. Any other value
    // is used exactly as given, without these flags being added.
    wxgCurrentSubstancesPnl(wxWindow* parent, wxWindowID id = wxID_ANY, const wxPoint& pos = wxDefaultPosition,
                            const wxSize& size = wxDefaultSize, long style = -1)
        : wxScrolledWindow(parent, id, pos, size, style == -1 ? wxBORDER_NONE | wxTAB_TRAVERSAL : style)
    {
        SetScrollRate(10, 10);
        // wxRB_GROUP opens a new group, and the next radio button joins it because it lacks the
        // flag. That makes the two sort orders exclude each other. A further sort order belongs
        // directly after them, also without the flag.
        m_RBTN_episode = named(new wxRadioButton(this, wxID_ANY, wxtr("Episode"), wxDefaultPosition, wxDefaultSize,
                                                 wxRB_GROUP),
                               "_RBTN_episode");
        m_RBTN_episode->SetToolTip(wxtr("Sort entries by \"health issue\" and \"episode\" for which they are taken, "
                                        "then \"substance\", then \"started\"."));
        // Setting a radio button or checkbox from code sends no event, so the grouping handler
        // does not run for this initial choice.
        m_RBTN_episode->SetValue(true);
        m_RBTN_brand = named(new wxRadioButton(this, wxID_ANY, wxtr("Brand")), "_RBTN_brand");
        m_RBTN_brand->SetToolTip(wxtr("Sort entries by \"brand\", then \"substance\", then \"started\".") + "\n\n" +
                                 wxtr("Thus each substance will only appear once unless it is really taken in more "
                                      "than one preparation."));
        m_CHBOX_show_inactive = named(new wxCheckBox(this, wxID_ANY, wxtr("Inactive")), "_CHBOX_show_inactive");
        m_CHBOX_show_inactive->SetToolTip(wxtr("Whether to show inactive substances, too, or only those which are "
                                               "assumed to currently be active."));
        m_CHBOX_show_unapproved = named(new wxCheckBox(this, wxID_ANY, wxtr("Unapproved")), "_CHBOX_show_unapproved");
        m_CHBOX_show_unapproved->SetToolTip(
            wxtr("Whether to show all substances or only those the intake of which is approved of."));
        // Together with the unticked inactive box, this makes the starting filter "currently
        // active substances, whether approved of or not".
        m_CHBOX_show_unapproved->SetValue(true);
        // Created after the choices and before the buttons, which puts it between them in the Tab
        // order.
        m_grid_substances = named(new tGrid(this, wxID_ANY), "_grid_substances");

        // wxID_ADD is a stock id, as are wxID_DELETE and wxID_PRINT further down; wxWidgets has
        // standard labels for such ids, so no text is given for these three buttons. The others
        // use wxID_ANY and need a label of their own.
        m_BTN_add = named(make_button(this, wxID_ADD, wxString(), wxtr("Add a substance.")), "_BTN_add");
        m_BTN_edit = named(make_button(this, wxID_ANY, wxtr("&Edit"), wxtr("Edit the selected substance intake entry."),
                                       wxBU_EXACTFIT),
                           "_BTN_edit");
        m_BTN_delete = named(make_button(this, wxID_DELETE, wxString(), wxtr("Remove a substance from the list.")),
                             "_BTN_delete");
        m_BTN_allergy = named(make_button(this, wxID_ANY, wxtr("Allergy"),
                                          wxtr("Discontinue selected entry due to an allergy or intolerance."),
                                          wxBU_EXACTFIT),
                              "_BTN_allergy");
        m_BTN_info = named(make_button(this, wxID_ANY, wxtr("Info"),
                                       wxtr("Show in-depth information on the selected substance if available."),
                                       wxBU_EXACTFIT),
                           "_BTN_info");
        m_BTN_kidneys = named(make_button(this, wxID_ANY, wxtr("Kidney"),
                                          wxtr("Show information on handling of drugs in presence of renal "
                                               "insufficiency."),
                                          wxBU_EXACTFIT),
                              "_BTN_kidneys");
        // The tooltip states that an empty selection means all drugs. An override of the handler
        // has to treat "nothing selected" as a valid request, unlike editing or deleting, which
        // speak of a selected entry.
        m_BTN_interactions = named(make_button(this, wxID_ANY, wxtr("&Interactions?"),
                                               wxtr("Check for interactions between selected drugs.") + "\n\n" +
                                                   wxtr("Includes all drugs if none selected."),
                                               wxBU_EXACTFIT),
                                   "_BTN_interactions");
        // The label is the single character U+211E, the prescription sign. The tooltip is joined
        // from separately translated pieces, so the list dashes and line breaks must stay in place
        // between them.
        m_BTN_rx = named(make_button(this, wxID_ANY, wxtr("\u211e"),
                                     wxtr("Write a prescription based on either of") + "\n\n" +
                                         wxtr("- the selected lines") + "\n" +
                                         wxtr("- a copy of the most recent prescription"),
                                     wxBU_EXACTFIT),
                         "_BTN_rx");
        m_BTN_adr = named(make_button(this, wxID_ANY, wxtr("ADR"), wxtr("Report an Adverse Drug Reaction."),
                                      wxBU_EXACTFIT),
                          "_BTN_adr");
        m_BTN_print = named(make_button(this, wxID_PRINT, wxString(), wxtr("Print the medication list.")), "_BTN_print");

        auto* main = new wxBoxSizer(wxVERTICAL);
        auto* top = new wxBoxSizer(wxHORIZONTAL);
        top->Add(new wxStaticText(this, wxID_ANY, wxtr("Sort by:")), item(0, wxRIGHT, 5).CenterVertical());
        top->Add(m_RBTN_episode, item(0, wxRIGHT, 5).CenterVertical());
        top->Add(m_RBTN_brand, item(0, wxRIGHT, 5).CenterVertical());
        // A vertical line has hardly any height of its own; Expand stretches it to the height of
        // the row so that it separates sorting from filtering.
        top->Add(new wxStaticLine(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxLI_VERTICAL),
                 item(0, wxLEFT | wxRIGHT, 5).Expand());
        top->Add(new wxStaticText(this, wxID_ANY, wxtr("Include:")), item(0, wxRIGHT, 5).CenterVertical());
        top->Add(m_CHBOX_show_inactive, item(0, wxRIGHT, 5).CenterVertical());
        top->Add(m_CHBOX_show_unapproved, item().CenterVertical());
        main->Add(top, item(0, wxALL, 5).Expand());
        // The only item with proportion 1 in the vertical sizer: extra height goes to the grid,
        // while the rows above and below keep their natural height.
        main->Add(m_grid_substances, item(1, wxLEFT | wxRIGHT, 5).Expand());
        auto* buttons = new wxBoxSizer(wxHORIZONTAL);
        // Each button is followed by a 3 pixel gap. The two stretches divide the remaining width,
        // which pushes the first group to the left, the last to the right and leaves the middle
        // one between them. A new button must be added to one of these lists, or it is created but
        // not positioned.
        for (auto* b : {m_BTN_add, m_BTN_edit, m_BTN_delete, m_BTN_allergy, m_BTN_info}) buttons->Add(b, item(0, wxRIGHT, 3));
        add_stretch(buttons);
        for (auto* b : {m_BTN_kidneys, m_BTN_interactions}) buttons->Add(b, item(0, wxRIGHT, 3));
        add_stretch(buttons);
        for (auto* b : {m_BTN_rx, m_BTN_adr, m_BTN_print}) buttons->Add(b, item(0, wxRIGHT, 3));
        main->Add(buttons, item(0, wxALL, 5).Expand());
        SetSizer(main);
        // Fit sizes the panel to the minimum the sizer reports, so it has to come after all items
        // were added. Layout then places the children within that size.
        main->Fit(this);
        Layout();

        // Both radio buttons are bound separately. Choosing one sends an event for the newly
        // selected button, so each handler can assume that its own grouping is now in force.
        m_RBTN_episode->Bind(wxEVT_RADIOBUTTON, &wxgCurrentSubstancesPnl::_on_episode_grouping_selected, this);
        m_RBTN_brand->Bind(wxEVT_RADIOBUTTON, &wxgCurrentSubstancesPnl::_on_brand_grouping_selected, this);
        // A checkbox event arrives after the box has changed, so a handler can read the new state
        // directly from the control.
        m_CHBOX_show_inactive->Bind(wxEVT_CHECKBOX, &wxgCurrentSubstancesPnl::_on_show_inactive_checked, this);
        m_CHBOX_show_unapproved->Bind(wxEVT_CHECKBOX, &wxgCurrentSubstancesPnl::_on_show_unapproved_checked, this);
        m_BTN_add->Bind(wxEVT_BUTTON, &wxgCurrentSubstancesPnl::_on_add_button_pressed, this);
        m_BTN_edit->Bind(wxEVT_BUTTON, &wxgCurrentSubstancesPnl::_on_edit_button_pressed, this);
        m_BTN_delete->Bind(wxEVT_BUTTON, &wxgCurrentSubstancesPnl::_on_delete_button_pressed, this);
        m_BTN_allergy->Bind(wxEVT_BUTTON, &wxgCurrentSubstancesPnl::_on_allergy_button_pressed, this);
        m_BTN_info->Bind(wxEVT_BUTTON, &wxgCurrentSubstancesPnl::_on_info_button_pressed, this);
        m_BTN_kidneys->Bind(wxEVT_BUTTON, &wxgCurrentSubstancesPnl::_on_kidneys_button_pressed, this);
        m_BTN_interactions->Bind(wxEVT_BUTTON, &wxgCurrentSubstancesPnl::_on_interactions_button_pressed, this);
        m_BTN_rx->Bind(wxEVT_BUTTON, &wxgCurrentSubstancesPnl::_on_rx_button_pressed, this);
        m_BTN_adr->Bind(wxEVT_BUTTON, &wxgCurrentSubstancesPnl::_on_adr_button_pressed, this);
        m_BTN_print->Bind(wxEVT_BUTTON, &wxgCurrentSubstancesPnl::_on_print_button_pressed, this);
    }

protected:
    // Placeholders for a deriving class: each hands its own name to stub_handler and leaves the
    // event unskipped. Events come from user actions after construction, so an override can rely
    // on the deriving object being complete by then.
    virtual void _on_episode_grouping_selected(wxCommandEvent&) { stub_handler("_on_episode_grouping_selected"); }
    virtual void _on_brand_grouping_selected(wxCommandEvent&) { stub_handler("_on_brand_grouping_selected"); }
    virtual void _on_show_inactive_checked(wxCommandEvent&) { stub_handler("_on_show_inactive_checked"); }
    virtual void _on_show_unapproved_checked(wxCommandEvent&) { stub_handler("_on_show_unapproved_checked"); }
    virtual void _on_add_button_pressed(wxCommandEvent&) { stub_handler("_on_add_button_pressed"); }
    virtual void _on_edit_button_pressed(wxCommandEvent&) { stub_handler("_on_edit_button_pressed"); }
    virtual void _on_delete_button_pressed(wxCommandEvent&) { stub_handler("_on_delete_button_pressed"); }
    virtual void _on_allergy_button_pressed(wxCommandEvent&) { stub_handler("_on_allergy_button_pressed"); }
    virtual void _on_info_button_pressed(wxCommandEvent&) { stub_handler("_on_info_button_pressed"); }
    virtual void _on_kidneys_button_pressed(wxCommandEvent&) { stub_handler("_on_kidneys_button_pressed"); }
    virtual void _on_interactions_button_pressed(wxCommandEvent&) { stub_handler("_on_interactions_button_pressed"); }
    virtual void _on_rx_button_pressed(wxCommandEvent&) { stub_handler("_on_rx_button_pressed"); }
    virtual void _on_adr_button_pressed(wxCommandEvent&) { stub_handler("_on_adr_button_pressed"); }
    virtual void _on_print_button_pressed(wxCommandEvent&) { stub_handler("_on_print_button_pressed"); }

    // The panel is the parent of these controls and destroys them; the pointers merely give
    // deriving classes access. They are null until the constructor body has created the control
    // concerned.
    wxRadioButton* m_RBTN_episode = nullptr;
    wxRadioButton* m_RBTN_brand = nullptr;
    wxCheckBox* m_CHBOX_show_inactive = nullptr;
    wxCheckBox* m_CHBOX_show_unapproved = nullptr;
    tGrid* m_grid_substances = nullptr;
    wxButton* m_BTN_add = nullptr;
    wxButton* m_BTN_edit = nullptr;
    wxButton* m_BTN_delete = nullptr;
    wxButton* m_BTN_allergy = nullptr;
    wxButton* m_BTN_info = nullptr;
    wxButton* m_BTN_kidneys = nullptr;
    wxButton* m_BTN_interactions = nullptr;
    wxButton* m_BTN_rx = nullptr;
    wxButton* m_BTN_adr = nullptr;
    wxButton* m_BTN_print = nullptr;
};

}  // namespace wxGladeWidgets
