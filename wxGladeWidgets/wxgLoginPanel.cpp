/*
 * Builds the login form once, in the constructor: the controls are created in the order the user
 * tabs through them, placed in nested sizers, and then bound to their handlers. The three handlers
 * are virtual and merely log here, so a derived class supplies the behaviour by overriding them
 * and reads the input through the protected control pointers. Both combo boxes start without
 * entries.
 */
#include "wxgLoginPanel.hpp"

#include "wxgLayout.hpp"

#include <wx/bitmap.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/combobox.h>
#include <wx/image.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

namespace wxGladeWidgets {

namespace {

const wxColour k_label_colour(35, 35, 142);

wxStaticText* row_label(wxWindow* parent, qzI18N::cMsgid text)
{
    auto* l = new wxStaticText(parent, wxID_ANY, wxtr(text));
    l->SetForegroundColour(k_label_colour);
    return l;
}

}  // namespace

wxgLoginPanel::wxgLoginPanel(wxWindow* parent, const wxString& logo_file, const wxString& box_caption, wxWindowID id)
    : wxPanel(parent, id, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL)
{
    auto* main = new wxBoxSizer(wxVERTICAL);

    wxImage logo;
    // The tests run left to right: a missing file never reaches LoadFile, and one that cannot be
    // decoded falls through to the text as well. LoadFile handles only formats whose wxImage
    // handler was registered before this panel is built.
    if (wxFileExists(logo_file) && logo.LoadFile(logo_file, wxBITMAP_TYPE_ANY) && logo.IsOk()) {
        main->Add(new wxStaticBitmap(this, wxID_ANY, wxBitmap(logo)), item(0, wxALL, 5).Center());
    } else {
        main->Add(named(new wxStaticText(this, wxID_ANY, wxtr("Cannot find image") + logo_file,
                                         wxDefaultPosition, wxDefaultSize, wxALIGN_CENTRE_HORIZONTAL),
                        "_LBL_logo"),
                  item(0, wxALL, 10).Expand());
    }

    // The caption as a window of its own: a font set on the box itself
    // would reach every row inside it.
    auto* caption = named(new wxStaticText(this, wxID_ANY, box_caption), "_LBL_params");
    caption->SetFont(wxFont(12, wxFONTFAMILY_SWISS, wxFONTSTYLE_NORMAL, wxFONTWEIGHT_BOLD));
    caption->SetForegroundColour(k_label_colour);
    // The box takes over the caption as its label window and reparents it from the panel, so the
    // caption is not added to any sizer.
    m_SBOX_params = named(new wxStaticBox(this, wxID_ANY, caption), "_SBOX_params");
    auto* box = new wxStaticBoxSizer(m_SBOX_params, wxVERTICAL);
    // The row controls are children of the box, not of the panel, as wxStaticBoxSizer expects of
    // windows placed inside it.
    wxWindow* in_box = m_SBOX_params;

    m_CBOX_profile = named(new wxComboBox(in_box, wxID_ANY, wxString(), wxDefaultPosition, wxSize(150, -1), 0,
                                         nullptr, wxCB_DROPDOWN | wxCB_READONLY),
                          "_CBOX_profile");
    m_CBOX_user = named(new wxComboBox(in_box, wxID_ANY, wxString(), wxDefaultPosition, wxSize(150, -1), 0,
                                      nullptr, wxCB_DROPDOWN),
                       "_CBOX_user");
    // wxTE_PROCESS_ENTER makes the field send wxEVT_TEXT_ENTER, which the last Bind below routes
    // to the OK handler; without the style that binding would not fire.
    m_TCTRL_password = named(new wxTextCtrl(in_box, wxID_ANY, wxString(), wxDefaultPosition, wxSize(80, -1),
                                           wxTE_PASSWORD | wxTE_PROCESS_ENTER),
                            "_TCTRL_password");
    m_CHBOX_debug = named(new wxCheckBox(in_box, wxID_ANY, wxtr("&Debug mode")), "_CHBOX_debug");
    m_CHBOX_debug->SetToolTip(wxtr("Check this to run Quorel client in debugging mode."));
    m_CHBOX_slave = named(new wxCheckBox(in_box, wxID_ANY, wxtr("Enable &remote control")), "_CHBOX_slave");
    m_CHBOX_slave->SetToolTip(wxtr("Check this to run Quorel client in slave mode for remote control."));

    auto* grid = new wxFlexGridSizer(2, 5, 10);
    grid->AddGrowableCol(1);
    grid->Add(row_label(in_box, qzI18N::tr_noop("Log into")), item().CenterVertical());
    grid->Add(m_CBOX_profile, item().Expand());
    grid->Add(row_label(in_box, qzI18N::tr_noop("Username")), item().CenterVertical());
    grid->Add(m_CBOX_user, item().Expand());
    grid->Add(row_label(in_box, qzI18N::tr_noop("Password")), item().CenterVertical());
    grid->Add(m_TCTRL_password, item().Expand());
    grid->Add(row_label(in_box, qzI18N::tr_noop("Options")), item().CenterVertical());
    grid->Add(m_CHBOX_debug, item());
    // The grid fills its two columns left to right, so this blank label holds the left cell and
    // keeps the second check box under the first.
    grid->Add(row_label(in_box, {}), item());
    grid->Add(m_CHBOX_slave, item());
    box->Add(grid, item(1, wxALL, 10).Expand());
    main->Add(box, item(1, wxLEFT | wxRIGHT, 10).Expand());

    m_BTN_help = named(make_button(this, wxID_HELP, wxtr("&Help"), wxtr("Help for login screen")), "_BTN_help");
    m_BTN_ok = named(make_button(this, wxID_OK, wxtr("&Ok"), wxtr("Proceed with login.")), "_BTN_ok");
    m_BTN_cancel = named(make_button(this, wxID_CANCEL, wxtr("&Cancel"), wxtr("Cancel Login.")), "_BTN_cancel");
    m_BTN_ok->SetDefault();
    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    buttons->Add(m_BTN_help, item(0, wxRIGHT, 5));
    add_stretch(buttons);
    buttons->Add(m_BTN_ok, item(0, wxRIGHT, 5));
    buttons->Add(m_BTN_cancel, item());
    main->Add(buttons, item(0, wxALL, 10).Expand());

    SetSizerAndFit(main);
    m_TCTRL_password->SetFocus();

    // Bind gets pointers to virtual methods, so a click reaches a derived class's override
    // although the binding is made in this constructor.
    m_BTN_help->Bind(wxEVT_BUTTON, &wxgLoginPanel::_on_help_button_pressed, this);
    m_BTN_ok->Bind(wxEVT_BUTTON, &wxgLoginPanel::_on_ok_button_pressed, this);
    m_BTN_cancel->Bind(wxEVT_BUTTON, &wxgLoginPanel::_on_cancel_button_pressed, this);
    m_TCTRL_password->Bind(wxEVT_TEXT_ENTER, &wxgLoginPanel::_on_ok_button_pressed, this);
}

// None of the three calls Skip(), so the event stops here and an enclosing wxDialog does not get
// to close on wxID_OK or wxID_CANCEL. An override must close the dialog itself or skip the event.
void wxgLoginPanel::_on_help_button_pressed(wxCommandEvent&) { stub_handler("_on_help_button_pressed"); }
void wxgLoginPanel::_on_ok_button_pressed(wxCommandEvent&) { stub_handler("_on_ok_button_pressed"); }
void wxgLoginPanel::_on_cancel_button_pressed(wxCommandEvent&) { stub_handler("_on_cancel_button_pressed"); }

}  // namespace wxGladeWidgets
