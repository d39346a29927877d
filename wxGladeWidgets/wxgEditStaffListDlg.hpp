/*
 * Builds a dialog that lists Quorel users and shows the details of one of them, with no behaviour
 * of its own beyond closing. The constructor first creates the controls and then stacks them in
 * nested sizers. It binds no handlers and puts no columns or rows into the list, so a subclass has
 * to fill the list, copy the selected user into the fields and react to the buttons through the
 * protected pointers.
 */
#pragma once
// Layout of the staff list dialog: the list of users, four label and field
// rows, and the buttons Save; Activate, Deactivate, Delete; Close. The list
// comes from the GUI layer, hence the template parameter.

#include "wxgLayout.hpp"

#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/listctrl.h>
#include <wx/settings.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

namespace wxGladeWidgets {

// tReportList must accept the five constructor arguments of wxListCtrl (parent, id, position,
// size, style) and be a window that a sizer can hold.
template <class tReportList = wxListCtrl>
class wxgEditStaffListDlg : public wxDialog {
public:
    wxgEditStaffListDlg(wxWindow* parent, wxWindowID id = wxID_ANY)
        : wxDialog(parent, id, wxtr("Edit staff list"), wxDefaultPosition, wxSize(640, 480), resizable_dialog_style)
    {
        // Appended to the tooltips of the four buttons that change a user. It starts with two
        // newlines, so Save shows "Save modified user details.", an empty line, then the password
        // note.
        const wxString dbo_note = wxtr("\n\nYou will need to know the password for the Quorel database administrator <qz-dbo>.");
        m_LCTRL_staff = named(new tReportList(this, wxID_ANY, wxDefaultPosition, wxDefaultSize,
                                              wxLC_REPORT | wxLC_SINGLE_SEL | wxBORDER_SIMPLE),
                              "_LCTRL_staff");
        m_LCTRL_staff->SetToolTip(wxtr("The list of currently existing Quorel users."));
        // wxTE_READONLY only stops typing: the text can still be selected, and code can still set
        // it.
        m_TCTRL_name = named(new wxTextCtrl(this, wxID_ANY, wxString(), wxDefaultPosition, wxDefaultSize, wxTE_READONLY),
                             "_TCTRL_name");
        m_TCTRL_name->SetBackgroundColour(wxSystemSettings::GetColour(wxSYS_COLOUR_BACKGROUND));
        m_TCTRL_alias = named(new wxTextCtrl(this, wxID_ANY), "_TCTRL_alias");
        m_TCTRL_alias->SetToolTip(wxtr("Short alias for the Quorel user. Must be unique for this system."));
        m_TCTRL_account = named(new wxTextCtrl(this, wxID_ANY), "_TCTRL_account");
        m_TCTRL_account->SetToolTip(wxtr("The database account for this Quorel user. Note that you cannot change your "
                                         "*own* database account."));
        m_TCTRL_comment = named(new wxTextCtrl(this, wxID_ANY), "_TCTRL_comment");
        m_TCTRL_comment->SetToolTip(wxtr("A short comment on this Quorel user."));
        m_BTN_save = named(make_button(this, wxID_ANY, wxtr("Save"), wxtr("Save modified user details.") + dbo_note),
                           "_BTN_save");
        m_BTN_activate = named(make_button(this, wxID_ANY, wxtr("Activate"), wxtr("Activate selected user.") + dbo_note),
                               "_BTN_activate");
        m_BTN_deactivate = named(
            make_button(this, wxID_ANY, wxtr("Deactivate"), wxtr("Deactivate selected user.") + dbo_note),
            "_BTN_deactivate");
        m_BTN_delete = named(
            make_button(this, wxID_ANY, wxtr("Delete"),
                        wxtr("Entirely remove the Quorel user (its database account is switched off).\n\nThis will only "
                             "be possible if no patient data refers to this user. Otherwise deactivate the user "
                             "instead.") + dbo_note),
            "_BTN_delete");
        // wxID_CANCEL lets wxDialog close on this button and on Escape without a handler. The
        // other buttons use wxID_ANY, so a click on them leaves the dialog open unless a handler
        // ends it.
        m_BTN_close = named(make_button(this, wxID_CANCEL, wxtr("Close"), wxtr("Close this dialog.")), "_BTN_close");
        m_BTN_close->SetDefault();

        auto* main = new wxBoxSizer(wxVERTICAL);
        main->Add(m_LCTRL_staff, item(1, wxALL, 5).Expand());
        // Four rows and two columns, 3 pixels between rows and 5 between columns. Column index 1,
        // the fields, takes the spare width.
        auto* grid = new wxFlexGridSizer(4, 2, 3, 5);
        grid->AddGrowableCol(1);
        auto row = [&](qzI18N::cMsgid label, wxWindow* field) {
            grid->Add(new wxStaticText(this, wxID_ANY, wxtr(label)), item().CenterVertical());
            grid->Add(field, item(1).Expand());
        };
        row(qzI18N::tr_noop("Name"), m_TCTRL_name);
        row(qzI18N::tr_noop("Alias"), m_TCTRL_alias);
        row(qzI18N::tr_noop("Account"), m_TCTRL_account);
        row(qzI18N::tr_noop("Comment"), m_TCTRL_comment);
        // Left and right border only: the list above and the buttons below already bring 5 pixels
        // each on the sides facing the grid.
        main->Add(grid, item(0, wxLEFT | wxRIGHT, 5).Expand());
        auto* buttons = new wxBoxSizer(wxHORIZONTAL);
        buttons->Add(m_BTN_save, item());
        add_stretch(buttons);
        buttons->Add(m_BTN_activate, item(0, wxRIGHT, 3));
        buttons->Add(m_BTN_deactivate, item(0, wxRIGHT, 3));
        buttons->Add(m_BTN_delete, item());
        add_stretch(buttons);
        buttons->Add(m_BTN_close, item());
        main->Add(buttons, item(0, wxALL, 5).Expand());
        SetSizer(main);
        Layout();
    }

protected:
    // These pointers have no initialisers; the constructor assigns each one, and a new control
    // must be assigned there too.
    tReportList* m_LCTRL_staff;
    wxTextCtrl* m_TCTRL_name;
    wxTextCtrl* m_TCTRL_alias;
    wxTextCtrl* m_TCTRL_account;
    wxTextCtrl* m_TCTRL_comment;
    wxButton* m_BTN_save;
    wxButton* m_BTN_activate;
    wxButton* m_BTN_deactivate;
    wxButton* m_BTN_delete;
    wxButton* m_BTN_close;
};

}  // namespace wxGladeWidgets
