/*
 * Builds a dialog that ties an allergy state and a list of allergies to six virtual handlers. The
 * constructor creates the upper box with its grid, then the lower box, stacks both in the main
 * sizer and binds the events last. The data flow is left to a derived class: it fills the list and
 * the texts, and overrides the handlers to save, clear, delete and close. The handlers here just
 * pass their own name to stub_handler.
 */
#pragma once
// Layout of the allergy manager: the state box on top (current state and
// its last confirmation, the three choices, the comment and Confirm) and
// the details box below (the list and the editor sharing the height, then
// Save, Clear and Delete on the left and Close on the right). The list and
// the editor come from the GUI layer, hence the template parameters.

#include "wxgLayout.hpp"

#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/listctrl.h>
#include <wx/panel.h>
#include <wx/radiobut.h>
#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

namespace wxGladeWidgets {

// tReportList must accept the parent, id, position, size and style of a wxListCtrl and send
// wxEVT_LIST_ITEM_SELECTED. tEditArea must be a window that can be made from a parent and an id.
template <class tReportList = wxListCtrl, class tEditArea = wxPanel>
class wxgAllergyManagerDlg : public wxDialog {
public:
    // The defaults apply only to an exact match: an empty title, a size equal to wxDefaultSize, a
    // style of -1. A size of (800, -1) differs from (-1, -1), so it is passed on as it is and 650
    // by 500 is not used.
    wxgAllergyManagerDlg(wxWindow* parent, wxWindowID id = wxID_ANY, const wxString& title = wxString(),
                         const wxPoint& pos = wxDefaultPosition, const wxSize& size = wxDefaultSize, long style = -1)
        : wxDialog(parent, id, title.empty() ? wxtr("Allergy Manager") : title, pos,
                   size == wxDefaultSize ? wxSize(650, 500) : size, style == -1 ? resizable_dialog_style : style)
    {
        auto* state_box = new wxStaticBoxSizer(wxVERTICAL, this, wxtr("Allergy state"));
        // Controls in this box are children of the static box and not of the dialog. A control
        // added here later should also get sb as its parent.
        wxWindow* sb = state_box->GetStaticBox();
        auto label = [sb](qzI18N::cMsgid text) { return new wxStaticText(sb, wxID_ANY, wxtr(text)); };
        // The text in angle brackets shows until a derived class sets the real state. A new text
        // may be wider, so the sizer needs a Layout call after the change.
        m_TXT_current_state = named(new wxStaticText(sb, wxID_ANY, wxtr("<current allergy state>")), "_TXT_current_state");
        m_TXT_current_state->SetToolTip(wxtr("This displays the current allergy state as saved in the database."));
        m_TXT_last_confirmed = named(new wxStaticText(sb, wxID_ANY, wxtr("<last confirmed>")), "_TXT_last_confirmed");
        m_TXT_last_confirmed->SetToolTip(wxtr("When was the allergy state last confirmed."));
        // Starts the group of three: the next two buttons lack wxRB_GROUP and so join this one.
        // The grouping rests on the order of creation, not on the order in the sizer below.
        m_RBTN_unknown = named(new wxRadioButton(sb, wxID_ANY, wxtr("Unknown"), wxDefaultPosition, wxDefaultSize,
                                                 wxRB_GROUP),
                               "_RBTN_unknown");
        m_RBTN_unknown->SetToolTip(
            wxtr("Select this if there is no information available on whether the patient has any allergies or not."));
        m_RBTN_none = named(new wxRadioButton(sb, wxID_ANY, wxtr("No known allergies")), "_RBTN_none");
        m_RBTN_none->SetToolTip(wxtr("Select this if the patient has no known allergies."));
        m_RBTN_some = named(new wxRadioButton(sb, wxID_ANY, wxtr("Has allergies")), "_RBTN_some");
        m_RBTN_some->SetToolTip(wxtr("Select this if the patient has known allergies."));
        m_TCTRL_state_comment = named(new wxTextCtrl(sb, wxID_ANY), "_TCTRL_state_comment");
        m_TCTRL_state_comment->SetToolTip(wxtr("A comment on the allergy state."));
        // With wxID_ANY the button has no standard meaning to wxDialog, so the dialog stays open
        // unless the handler closes it.
        m_BTN_confirm = named(make_button(sb, wxID_ANY, wxtr("Con&firm"), wxtr("Save and confirm the allergy state.")),
                              "_BTN_confirm");

        auto* grid = new wxFlexGridSizer(2, 3, 5);
        grid->Add(label(qzI18N::tr_noop("Currently:")), item().CenterVertical());
        auto* current = new wxBoxSizer(wxHORIZONTAL);
        current->Add(m_TXT_current_state, item(0, wxRIGHT, 10).CenterVertical());
        add_stretch(current);
        current->Add(label(qzI18N::tr_noop("Last confirmed:")), item(0, wxRIGHT, 5).CenterVertical());
        current->Add(m_TXT_last_confirmed, item().CenterVertical());
        grid->Add(current, item().Expand());
        grid->Add(label(qzI18N::tr_noop("Set to:")), item().CenterVertical());
        auto* choices = new wxBoxSizer(wxHORIZONTAL);
        for (auto* r : {m_RBTN_unknown, m_RBTN_none, m_RBTN_some}) choices->Add(r, item(0, wxRIGHT, 10).CenterVertical());
        grid->Add(choices, item().Expand());
        grid->Add(label(qzI18N::tr_noop("Comment:")), item().CenterVertical());
        grid->Add(m_TCTRL_state_comment, item().Expand());
        grid->AddGrowableCol(1);
        state_box->Add(grid, item(0, wxALL, 3).Expand());
        state_box->Add(m_BTN_confirm, item(0, wxALL, 3).CenterHorizontal());

        auto* details_box = new wxStaticBoxSizer(wxVERTICAL, this, wxtr("Allergy details"));
        wxWindow* db = details_box->GetStaticBox();
        // wxLC_SINGLE_SEL allows at most one selected row, so an update or a delete has one clear
        // target.
        m_LCTRL_allergies = named(new tReportList(db, wxID_ANY, wxDefaultPosition, wxDefaultSize,
                                                  wxLC_REPORT | wxLC_SINGLE_SEL | wxBORDER_SIMPLE),
                                  "_LCTRL_allergies");
        m_LCTRL_allergies->SetToolTip(wxtr("Lists the allergies known for this patient if any."));
        m_PNL_edit_area = named(new tEditArea(db, wxID_ANY), "_PNL_edit_area");
        m_BTN_save_details = named(make_button(db, wxID_SAVE, wxString(),
                                               wxtr("Save the allergy details in the edit area as either a new allergy "
                                                    "or as an update to the existing allergy selected above."),
                                               wxBU_EXACTFIT),
                                   "_BTN_save_details");
        m_BTN_clear = named(make_button(db, wxID_CLEAR, wxString(),
                                        wxtr("Clear the fields of the edit area. Will discard unsaved data."),
                                        wxBU_EXACTFIT),
                            "_BTN_clear");
        m_BTN_delete = named(make_button(db, wxID_DELETE, wxString(),
                                         wxtr("Delete the allergy selected in the list from the database."),
                                         wxBU_EXACTFIT),
                             "_BTN_delete");
        // No row is selected at the start, so there is nothing to delete. This class does not
        // enable the button again; a derived class can do so in _on_list_item_selected.
        m_BTN_delete->Disable();
        // By default wxDialog does not close on a wxID_CLOSE button as it does on wxID_CANCEL, so
        // closing depends on the override of _on_dismiss_button_pressed.
        m_BTN_dismiss = named(make_button(db, wxID_CLOSE, wxString(),
                                          wxtr("Close the dialag. Will discard unsaved data."), wxBU_EXACTFIT),
                              "_BTN_dismiss");
        // Enter in a single-line text field therefore triggers Close and not Save.
        m_BTN_dismiss->SetDefault();
        // List and editor both have proportion 1 and the button row has 0. With 300 pixels left
        // over for the two, each gets about 150, as long as neither has a larger minimum.
        details_box->Add(m_LCTRL_allergies, item(1, wxALL, 3).Expand());
        details_box->Add(m_PNL_edit_area, item(1, wxALL, 3).Expand());
        auto* buttons = new wxBoxSizer(wxHORIZONTAL);
        buttons->Add(m_BTN_save_details, item(0, wxRIGHT, 3));
        buttons->Add(m_BTN_clear, item(0, wxRIGHT, 3));
        buttons->Add(m_BTN_delete, item());
        add_stretch(buttons);
        buttons->Add(m_BTN_dismiss, item());
        details_box->Add(buttons, item(0, wxALL, 3).Expand());

        auto* main = new wxBoxSizer(wxVERTICAL);
        main->Add(state_box, item(0, wxALL, 5).Expand());
        main->Add(details_box, item(1, wxLEFT | wxRIGHT | wxBOTTOM, 5).Expand());
        // Uses SetSizer without a fit, because fitting would replace the size chosen above with
        // the smallest one that holds the content.
        SetSizer(main);
        Layout();
        Centre(wxBOTH);

        // Each handler is bound as a pointer to a virtual method, so a derived class only has to
        // override it. The binding comes after all controls exist, as it goes through their
        // pointers.
        m_BTN_confirm->Bind(wxEVT_BUTTON, &wxgAllergyManagerDlg::_on_confirm_button_pressed, this);
        m_BTN_save_details->Bind(wxEVT_BUTTON, &wxgAllergyManagerDlg::_on_save_details_button_pressed, this);
        m_BTN_clear->Bind(wxEVT_BUTTON, &wxgAllergyManagerDlg::_on_clear_button_pressed, this);
        m_BTN_delete->Bind(wxEVT_BUTTON, &wxgAllergyManagerDlg::_on_delete_button_pressed, this);
        m_BTN_dismiss->Bind(wxEVT_BUTTON, &wxgAllergyManagerDlg::_on_dismiss_button_pressed, this);
        m_LCTRL_allergies->Bind(wxEVT_LIST_ITEM_SELECTED, &wxgAllergyManagerDlg::_on_list_item_selected, this);
    }

protected:
    virtual void _on_confirm_button_pressed(wxCommandEvent&) { stub_handler("_on_confirm_button_pressed"); }
    virtual void _on_save_details_button_pressed(wxCommandEvent&) { stub_handler("_on_save_details_button_pressed"); }
    virtual void _on_clear_button_pressed(wxCommandEvent&) { stub_handler("_on_clear_button_pressed"); }
    virtual void _on_delete_button_pressed(wxCommandEvent&) { stub_handler("_on_delete_button_pressed"); }
    virtual void _on_dismiss_button_pressed(wxCommandEvent&) { stub_handler("_on_dismiss_button_pressed"); }
    virtual void _on_list_item_selected(wxListEvent&) { stub_handler("_on_list_item_selected"); }

    wxStaticText* m_TXT_current_state = nullptr;
    wxStaticText* m_TXT_last_confirmed = nullptr;
    wxRadioButton* m_RBTN_unknown = nullptr;
    wxRadioButton* m_RBTN_none = nullptr;
    wxRadioButton* m_RBTN_some = nullptr;
    wxTextCtrl* m_TCTRL_state_comment = nullptr;
    wxButton* m_BTN_confirm = nullptr;
    tReportList* m_LCTRL_allergies = nullptr;
    tEditArea* m_PNL_edit_area = nullptr;
    wxButton* m_BTN_save_details = nullptr;
    wxButton* m_BTN_clear = nullptr;
    wxButton* m_BTN_delete = nullptr;
    wxButton* m_BTN_dismiss = nullptr;
};

}  // namespace wxGladeWidgets
