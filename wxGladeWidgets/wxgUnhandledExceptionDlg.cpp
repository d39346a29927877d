/*
 * Builds the whole error dialog in its constructor: the controls with the sizers that place them,
 * then size and focus, and the button bindings last. The constructor takes no error data, so the
 * fields for help desk, log file, exception type, value and traceback start empty and are reached
 * through the protected pointers. The four buttons lead to virtual handlers whose bodies here just
 * pass their own name to stub_handler, so real reactions come from overrides.
 */
#include "wxgUnhandledExceptionDlg.hpp"

#include "qzNetworkTools.hpp"
#include "wxgLayout.hpp"

#include <wx/button.h>
#include <wx/panel.h>
#include <wx/settings.h>
#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

namespace wxGladeWidgets {

namespace {

// wxTE_READONLY is ORed in here, so callers pass just their extra flags. The program can still set
// the text; only typing by the user is blocked.
wxTextCtrl* read_only_field(wxWindow* parent, const char* name, long style = 0)
{
    auto* t = named(new wxTextCtrl(parent, wxID_ANY, wxString(), wxDefaultPosition, wxDefaultSize,
                                   style | wxTE_READONLY),
                    name);
    t->SetBackgroundColour(wxSystemSettings::GetColour(wxSYS_COLOUR_BACKGROUND));
    return t;
}

}  // namespace

// An empty title falls back to the translated default, and a style of -1 to
// resizable_dialog_style; a style of 0 is a real value and is passed on. The pos and size
// arguments hold just until SetSizerAndFit and Centre run near the end, which set both anew.
wxgUnhandledExceptionDlg::wxgUnhandledExceptionDlg(wxWindow* parent, wxWindowID id, const wxString& title,
                                                   const wxPoint& pos, const wxSize& size, long style)
    : wxDialog(parent, id, title.empty() ? wxtr("Quorel exception handler") : title, pos, size,
               style == -1 ? resizable_dialog_style : style)
{
    // The length goes along with the pointer, so the conversion does not depend on a terminating
    // zero.
    const wxString docs = wxString::FromUTF8(qzNetworkTools::k_documentation_url.data(),
                                             qzNetworkTools::k_documentation_url.size());

    m_PNL_banner = named(new wxPanel(this, wxID_ANY), "_PNL_banner");
    m_PNL_banner->SetBackgroundColour(wxColour(255, 0, 0));
    m_LBL_banner = named(new wxStaticText(m_PNL_banner, wxID_ANY, wxtr("An unhandled exception has occurred."),
                                         wxDefaultPosition, wxDefaultSize, wxALIGN_CENTRE_HORIZONTAL),
                        "_LBL_banner");
    m_LBL_banner->SetForegroundColour(wxColour(255, 255, 0));
    m_LBL_banner->SetFont(wxFont(14, wxFONTFAMILY_DEFAULT, wxFONTSTYLE_NORMAL, wxFONTWEIGHT_BOLD));

    // The URL is joined on outside wxtr, so the translatable text stays the same when the address
    // changes.
    m_LBL_explanation = named(
        new wxStaticText(
            this, wxID_ANY,
            wxtr("Quorel detected an error for which no specific handler had been defined.\n\nDetails about the error "
                 "can be found in the log file a copy of which has\nbeen saved away in your home directory (see "
                 "below). It may contain\nbits of sensitive information so you may want to screen the content\n"
                 "before handing it to IT staff for debugging.\n\nQuorel will try to keep running. However, it is "
                 "strongly advised to\nclose this Quorel workplace as soon as possible. You can try to save\nunsaved "
                 "data but don't count on it.\n\nIt should then be safe to restart Quorel.") +
                "\n\n" + wxtr("Documentation: ") + docs),
        "_LBL_explanation");

    auto* details = new wxStaticBoxSizer(wxVERTICAL, this, wxtr("Details"));
    // The controls of this group are children of the static box, not of the dialog, as wxWidgets
    // wants for windows managed by a wxStaticBoxSizer.
    wxWindow* box = details->GetStaticBox();
    m_LBL_comment = new wxStaticText(box, wxID_ANY, wxtr("Comment"));
    m_LBL_comment->SetToolTip(wxtr("Enter a short comment on what you were trying to do with Quorel. This information "
                                  "will be added to the logfile for easier identification later on."));
    m_TCTRL_comment = named(new wxTextCtrl(box, wxID_ANY), "_TCTRL_comment");
    m_TCTRL_comment->SetToolTip(
        wxtr("Enter any additional data or commentary you wish to provide such as what you were about to do."));
    // This prompt is real field content, not a hint: GetValue returns it until the user overwrites
    // it, so code that reads the sender has to tell it from an address.
    m_TCTRL_sender = named(new wxTextCtrl(box, wxID_ANY, wxtr("<Please supply your email address here !>")),
                          "_TCTRL_sender");
    m_TCTRL_helpdesk = read_only_field(box, "_TCTRL_helpdesk");
    m_TCTRL_helpdesk->SetToolTip(wxtr("Where to turn for help. Documentation: ") + docs);
    // Disabling on top of read-only also keeps the field from taking the focus. The traceback
    // stays enabled, so it can be scrolled and its text selected.
    m_TCTRL_helpdesk->Enable(false);
    m_TCTRL_logfile = read_only_field(box, "_TCTRL_logfile");
    m_TCTRL_logfile->Enable(false);
    m_TCTRL_exc_type = read_only_field(box, "_TCTRL_exc_type");
    m_TCTRL_exc_type->Enable(false);
    m_TCTRL_exc_value = read_only_field(box, "_TCTRL_exc_value");
    m_TCTRL_exc_value->Enable(false);
    // wxHSCROLL keeps long lines from wrapping, so one line of the trace stays one line on screen.
    m_TCTRL_traceback = read_only_field(box, "_TCTRL_traceback", wxTE_MULTILINE | wxHSCROLL);
    m_TCTRL_traceback->SetMinSize(wxSize(-1, 150));

    auto* grid = new wxFlexGridSizer(2, 3, 5);
    grid->AddGrowableCol(1);
    // The grid has two columns and fills row by row, so each call must add exactly one label and
    // one field. The six calls below give six rows; a lone Add in between would shift the later
    // pairs.
    auto add_row = [&](wxWindow* label, wxWindow* field) {
        grid->Add(label, item(0).CenterVertical());
        grid->Add(field, item(1).Expand());
    };
    add_row(m_LBL_comment, m_TCTRL_comment);
    add_row(new wxStaticText(box, wxID_ANY, wxtr("Sender")), m_TCTRL_sender);
    add_row(new wxStaticText(box, wxID_ANY, wxtr("Help desk")), m_TCTRL_helpdesk);
    add_row(new wxStaticText(box, wxID_ANY, wxtr("Log file")), m_TCTRL_logfile);
    add_row(new wxStaticText(box, wxID_ANY, wxtr("Type")), m_TCTRL_exc_type);
    add_row(new wxStaticText(box, wxID_ANY, wxtr("Value")), m_TCTRL_exc_value);
    details->Add(grid, item(0, wxALL, 3).Expand());
    // With proportion 1 against 0 for the grid, the traceback takes the spare height when the
    // dialog grows.
    details->Add(m_TCTRL_traceback, item(1, wxALL, 3).Expand());

    m_BTN_close = named(make_button(this, wxID_OK, wxtr("Keep running"),
                                   wxtr("Close this dialog but keep running Quorel.")),
                       "_BTN_close");
    // wxDialog maps Escape and the title bar's close box to wxID_CANCEL, so by default they act
    // like this button and not like "Keep running".
    m_BTN_close_quorel = named(make_button(this, wxID_CANCEL, wxtr("Close Quorel"),
                                          wxtr("Close this dialog AND the Quorel client.")),
                              "_BTN_close_quorel");
    m_BTN_view_log = named(make_button(this, wxID_ANY, wxtr("View log"), wxtr("View the log file.")), "_BTN_view_log");
    m_BTN_mail = named(make_button(this, wxID_ANY, wxtr("Send report")), "_BTN_mail");
    // Enter thus picks the choice that leaves the program running.
    m_BTN_close->SetDefault();

    auto* banner = new wxBoxSizer(wxVERTICAL);
    banner->Add(m_LBL_banner, item(0, wxALL, 5).Center());
    // The banner label is a child of the panel, so its sizer has to be set on the panel and not on
    // the dialog.
    m_PNL_banner->SetSizer(banner);

    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    add_stretch(buttons);
    buttons->Add(m_BTN_close, item(0, wxRIGHT, 3));
    buttons->Add(m_BTN_close_quorel, item());
    add_stretch(buttons);
    buttons->Add(m_BTN_view_log, item(0, wxRIGHT, 3));
    buttons->Add(m_BTN_mail, item());
    add_stretch(buttons);

    auto* main = new wxBoxSizer(wxVERTICAL);
    main->Add(m_PNL_banner, item(0).Expand());
    main->Add(m_LBL_explanation, item(0, wxALL, 5));
    main->Add(details, item(1, wxALL, 5).Expand());
    main->Add(buttons, item(0, wxALL, 5).Expand());
    // Must come after the controls have been added: it takes the sizer's minimal size as the
    // dialog's size and as its lower limit.
    SetSizerAndFit(main);
    Layout();
    Centre();
    m_TCTRL_comment->SetFocus();

    // Binding a pointer to a virtual member still dispatches virtually, so an override in a
    // derived class is called although the binding is made here.
    m_BTN_close->Bind(wxEVT_BUTTON, &wxgUnhandledExceptionDlg::_on_close_button_pressed, this);
    m_BTN_close_quorel->Bind(wxEVT_BUTTON, &wxgUnhandledExceptionDlg::_on_close_quorel_button_pressed, this);
    m_BTN_view_log->Bind(wxEVT_BUTTON, &wxgUnhandledExceptionDlg::_on_view_log_button_pressed, this);
    m_BTN_mail->Bind(wxEVT_BUTTON, &wxgUnhandledExceptionDlg::_on_mail_button_pressed, this);
}

// The event is not skipped, so wxDialog's own handling of wxID_OK and wxID_CANCEL does not run
// after these handlers. An override that should close the dialog has to end it itself or skip the
// event.
void wxgUnhandledExceptionDlg::_on_close_button_pressed(wxCommandEvent&) { stub_handler("_on_close_button_pressed"); }
void wxgUnhandledExceptionDlg::_on_close_quorel_button_pressed(wxCommandEvent&)
{
    stub_handler("_on_close_quorel_button_pressed");
}
void wxgUnhandledExceptionDlg::_on_view_log_button_pressed(wxCommandEvent&)
{
    stub_handler("_on_view_log_button_pressed");
}
void wxgUnhandledExceptionDlg::_on_mail_button_pressed(wxCommandEvent&) { stub_handler("_on_mail_button_pressed"); }

}  // namespace wxGladeWidgets
