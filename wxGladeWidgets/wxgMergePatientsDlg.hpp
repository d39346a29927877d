/*
 * Lets the user look up two patients and choose which one to keep before merging them. The
 * constructor creates the controls, arranges them through a small column helper that serves both
 * sides, and finally binds Merge to a virtual handler. The base handler is only a stub, so a
 * derived class does the merging, fills the details and ends the dialog. Cancel is both the
 * default and the focused button.
 */
#pragma once
// Layout of the merge dialog: two columns side by side, separated by a
// vertical line, each a person search field, its details (taking the spare
// height) and its "keep" choice; Merge and Cancel evenly spaced beneath.
// The search field's class is the working class's.

#include "wxgLayout.hpp"

#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/radiobut.h>
#include <wx/sizer.h>
#include <wx/statline.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

namespace wxGladeWidgets {

// tSearchField must be a window with the constructor arguments of wxTextCtrl (parent, id, value,
// position, size, style), because the fields are created that way below.
template <class tSearchField = wxTextCtrl>
class wxgMergePatientsDlg : public wxDialog {
public:
    // An empty title, wxDefaultSize and style -1 stand for "not given" and are replaced by the
    // defaults here. Only the exact wxDefaultSize counts: wxSize(800, -1) is passed on as it is.
    wxgMergePatientsDlg(wxWindow* parent, wxWindowID id = wxID_ANY, const wxString& title = wxString(),
                        const wxPoint& pos = wxDefaultPosition, const wxSize& size = wxDefaultSize, long style = -1)
        : wxDialog(parent, id, title.empty() ? wxtr("Merging patients") : title, pos,
                   size == wxDefaultSize ? wxSize(700, 350) : size, style == -1 ? resizable_dialog_style : style)
    {
        m_LBL_message = named(new wxStaticText(this, wxID_ANY, wxtr("Details of the patients to merge:"),
                                              wxDefaultPosition, wxDefaultSize, wxALIGN_CENTRE_HORIZONTAL),
                             "_LBL_message");
        // Tab follows the order of creation, not the sizers, so it leads from the first search
        // field straight to the second and only later to the keep choices.
        m_TCTRL_patient1 = named(new tSearchField(this, wxID_ANY, wxString(), wxDefaultPosition, wxDefaultSize,
                                                 wxBORDER_NONE),
                                "_TCTRL_patient1");
        m_TCTRL_patient2 = named(new tSearchField(this, wxID_ANY, wxString(), wxDefaultPosition, wxDefaultSize,
                                                 wxBORDER_NONE),
                                "_TCTRL_patient2");
        const long details_style = wxTE_MULTILINE | wxTE_READONLY;
        m_TCTRL_patient1_details = named(new wxTextCtrl(this, wxID_ANY, wxString(), wxDefaultPosition,
                                                       wxDefaultSize, details_style),
                                        "_TCTRL_patient1_details");
        m_TCTRL_patient2_details = named(new wxTextCtrl(this, wxID_ANY, wxString(), wxDefaultPosition,
                                                       wxDefaultSize, details_style),
                                        "_TCTRL_patient2_details");
        // Read-only stops typing; disabling also keeps the details out of the Tab order.
        m_TCTRL_patient1_details->Disable();
        m_TCTRL_patient2_details->Disable();
        // wxRB_GROUP opens the group and the next radio button joins it, so exactly one patient is
        // kept. Creating another radio button between the two would change the grouping.
        m_RBTN_patient1 = named(new wxRadioButton(this, wxID_ANY, wxtr("Keep *this* patient"), wxDefaultPosition,
                                                 wxDefaultSize, wxRB_GROUP),
                               "_RBTN_patient1");
        m_RBTN_patient2 = named(new wxRadioButton(this, wxID_ANY, wxtr("Keep *this* patient")), "_RBTN_patient2");
        for (auto* r : {m_RBTN_patient1, m_RBTN_patient2})
            r->SetToolTip(wxtr("Select this if you want to keep this patient."));
        m_RBTN_patient1->SetValue(true);
        // With wxID_ANY the button has no built-in dialog action, so the dialog stays open until
        // the handler ends it.
        m_BTN_merge = named(make_button(this, wxID_ANY, wxtr("Merge")), "_BTN_merge");
        m_BTN_cancel = named(make_button(this, wxID_CANCEL), "_BTN_cancel");
        m_BTN_cancel->SetDefault();

        // Only the details have proportion 1, so they take all spare height while the search field
        // and the choice keep theirs.
        auto column = [](tSearchField* field, wxTextCtrl* details, wxRadioButton* keep) {
            auto* col = new wxBoxSizer(wxVERTICAL);
            col->Add(field, item(0, wxBOTTOM, 3).Expand());
            col->Add(details, item(1, wxBOTTOM, 3).Expand());
            col->Add(keep, item());
            return col;
        };
        auto* main = new wxBoxSizer(wxVERTICAL);
        main->Add(m_LBL_message, item(0, wxALL, 5).Expand());
        auto* columns = new wxBoxSizer(wxHORIZONTAL);
        // Both columns have proportion 1 and the line has 0, so the patients get equal widths
        // whatever the dialog's size.
        columns->Add(column(m_TCTRL_patient1, m_TCTRL_patient1_details, m_RBTN_patient1), item(1, wxALL, 3).Expand());
        columns->Add(new wxStaticLine(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxLI_VERTICAL),
                     item(0, wxLEFT | wxRIGHT, 3).Expand());
        columns->Add(column(m_TCTRL_patient2, m_TCTRL_patient2_details, m_RBTN_patient2), item(1, wxALL, 3).Expand());
        main->Add(columns, item(1).Expand());
        auto* buttons = new wxBoxSizer(wxHORIZONTAL);
        add_stretch(buttons);
        buttons->Add(m_BTN_merge, item());
        add_stretch(buttons);
        buttons->Add(m_BTN_cancel, item());
        add_stretch(buttons);
        main->Add(buttons, item(0, wxALL, 5).Expand());
        SetSizer(main);
        Layout();
        Centre();
        // Focus on Cancel means that neither Enter nor Space starts a merge by accident.
        m_BTN_cancel->SetFocus();

        // The handler is virtual, so a derived class just overrides it; binding it a second time
        // would run it twice per click.
        m_BTN_merge->Bind(wxEVT_BUTTON, &wxgMergePatientsDlg::_on_merge_button_pressed, this);
    }

protected:
    virtual void _on_merge_button_pressed(wxCommandEvent&) { stub_handler("_on_merge_button_pressed"); }

    // The controls are children of the dialog, which destroys them; derived classes use these
    // pointers but must not delete them.
    wxStaticText* m_LBL_message = nullptr;
    tSearchField* m_TCTRL_patient1 = nullptr;
    tSearchField* m_TCTRL_patient2 = nullptr;
    wxTextCtrl* m_TCTRL_patient1_details = nullptr;
    wxTextCtrl* m_TCTRL_patient2_details = nullptr;
    wxRadioButton* m_RBTN_patient1 = nullptr;
    wxRadioButton* m_RBTN_patient2 = nullptr;
    wxButton* m_BTN_merge = nullptr;
    wxButton* m_BTN_cancel = nullptr;
};

}  // namespace wxGladeWidgets
