/*
 * Builds a form that collects the data for a new database account and its user, and leaves the
 * work on that data to a derived class. The constructor creates the controls first, in tab order,
 * then places them in sizers, fits the window, widens it and sets the focus. No handler is bound
 * here, so the two buttons act through their standard ids. Comparing the two passwords and
 * checking for empty fields is up to the derived class.
 */
#pragma once
// Layout of the dialog that enlists the active person as a user: the
// person, then alias, account, the password twice and the owner's password,
// and the buttons Enlist and Cancel.

#include "wxgLayout.hpp"

#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/settings.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

namespace wxGladeWidgets {

class wxgAddPatientAsStaffDlg : public wxDialog {
public:
    wxgAddPatientAsStaffDlg(wxWindow* parent, wxWindowID id = wxID_ANY)
        : wxDialog(parent, id, wxtr("Enlist person as Quorel user"), wxDefaultPosition, wxDefaultSize,
                   resizable_dialog_style)
    {
        m_TXT_person = named(new wxTextCtrl(this, wxID_ANY, wxString(), wxDefaultPosition, wxSize(-1, 60),
                                            wxTE_MULTILINE | wxTE_READONLY | wxTE_WORDWRAP),
                             "_TXT_person");
        // Read-only but enabled: a disabled text on the grey background cannot be read.
        m_TXT_person->SetBackgroundColour(wxSystemSettings::GetColour(wxSYS_COLOUR_BTNFACE));
        m_TXT_alias = named(new wxTextCtrl(this, wxID_ANY), "_TXT_alias");
        m_TXT_alias->SetToolTip(wxtr("A short alias identifying the Quorel user. It is used in the clinical record "
                                     "among other places."));
        m_TXT_account = named(new wxTextCtrl(this, wxID_ANY), "_TXT_account");
        m_TXT_account->SetToolTip(
            wxtr("The database account for this user.\n\nThe account will be created in the database with proper "
                 "access rights. Privacy restrictions are currently hardcoded to membership in the PostgreSQL group "
                 "\"qz-doctors\".\n\nYou can use the name of an existing account but it must not be used by any "
                 "other Quorel user yet."));
        m_TXT_password = named(new wxTextCtrl(this, wxID_ANY, wxString(), wxDefaultPosition, wxDefaultSize, wxTE_PASSWORD),
                               "_TXT_password");
        m_TXT_password->SetToolTip(wxtr("The password for the new database account. Input will not be shown."));
        m_TXT_password_again = named(
            new wxTextCtrl(this, wxID_ANY, wxString(), wxDefaultPosition, wxDefaultSize, wxTE_PASSWORD),
            "_TXT_password_again");
        m_TXT_password_again->SetToolTip(wxtr("The database password must be typed again to enable double-checking "
                                              "to protect against typos."));
        m_TXT_dbo_password = named(
            new wxTextCtrl(this, wxID_ANY, wxString(), wxDefaultPosition, wxDefaultSize, wxTE_PASSWORD),
            "_TXT_dbo_password");
        m_TXT_dbo_password->SetToolTip(wxtr("Enlisting Quorel users is a priviledged operation.\nYou must enter the "
                                            "password for the database administrator \"qz-dbo\" here."));
        // With wxID_OK and no handler of its own, a click runs the default of wxDialog: validate,
        // transfer the data, then close with wxID_OK. A derived class that wants to keep the
        // dialog open on bad input can handle the button itself and not skip the event.
        m_BTN_enlist = named(make_button(this, wxID_OK, wxtr("Enlist"),
                                         wxtr("Enlist this person as a Quorel user and associate it with the given "
                                              "database account.")),
                             "_BTN_enlist");
        m_BTN_enlist->SetDefault();
        m_BTN_cancel = named(make_button(this, wxID_CANCEL, wxtr("Cancel"),
                                         wxtr("Cancel this dialog, do not enlist new Quorel user.")),
                             "_BTN_cancel");

        auto* main = new wxBoxSizer(wxVERTICAL);
        main->Add(new wxStaticText(this, wxID_ANY, wxtr("The currently selected patient is:")), item(0, wxALL, 5));
        main->Add(m_TXT_person, item(1, wxLEFT | wxRIGHT, 5).Expand());
        main->Add(new wxStaticText(this, wxID_ANY, wxtr("User parameters:")), item(0, wxALL, 5));
        // Five rows of two columns, with gaps of 3 between rows and 5 between columns. The five
        // row() calls below fill all 10 cells. A sixth field needs the row count raised, as
        // wxWidgets asserts when a grid with both counts fixed gets too many items.
        auto* grid = new wxFlexGridSizer(5, 2, 3, 5);
        grid->AddGrowableCol(1);
        // The grid fills its cells from left to right, so adding the label first puts it in column
        // 0 and the field in column 1.
        auto row = [&](qzI18N::cMsgid label, wxWindow* field) {
            grid->Add(new wxStaticText(this, wxID_ANY, wxtr(label)), item().Right().CenterVertical());
            grid->Add(field, item(1).Expand());
        };
        row(qzI18N::tr_noop("Alias"), m_TXT_alias);
        row(qzI18N::tr_noop("Account"), m_TXT_account);
        row(qzI18N::tr_noop("Password"), m_TXT_password);
        row(qzI18N::tr_noop("Password, again"), m_TXT_password_again);
        row(qzI18N::tr_noop("Admin password"), m_TXT_dbo_password);
        main->Add(grid, item(0, wxLEFT | wxRIGHT, 5).Expand());
        auto* buttons = new wxBoxSizer(wxHORIZONTAL);
        add_stretch(buttons);
        buttons->Add(m_BTN_enlist, item(0, wxRIGHT, 3));
        buttons->Add(m_BTN_cancel, item());
        main->Add(buttons, item(0, wxALL, 5).Expand());
        SetSizerAndFit(main);
        // Must follow SetSizerAndFit, which sets the size anew. The width becomes at least 460 and
        // the height is kept: a fitted width of 380 becomes 460, one of 520 stays 520.
        SetSize(wxSize(std::max(GetSize().x, 460), GetSize().y));
        // Typing starts in the password field, although alias and account come before it in tab
        // order.
        m_TXT_password->SetFocus();
    }

protected:
    // The pointers have no initialisers because the constructor assigns each of them. The controls
    // are children of the dialog, which destroys them.
    wxTextCtrl* m_TXT_person;
    wxTextCtrl* m_TXT_alias;
    wxTextCtrl* m_TXT_account;
    wxTextCtrl* m_TXT_password;
    wxTextCtrl* m_TXT_password_again;
    wxTextCtrl* m_TXT_dbo_password;
    wxButton* m_BTN_enlist;
    wxButton* m_BTN_cancel;
};

}  // namespace wxGladeWidgets
