/*
 * Builds the whole dialog in its constructor: first the fields, the help label and the buttons,
 * then the sizers that place them, and last the fit of the window to its content. Tab order
 * follows the order in which the controls are created, not their order in the sizers. The alphabet
 * choice gets no entries and the help label no text here.
 */
#include "wxgSnellenCfgDlg.hpp"

#include "wxgLayout.hpp"

#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/sizer.h>
#include <wx/spinctrl.h>
#include <wx/stattext.h>

namespace wxGladeWidgets {

// An empty title selects the translated default. The 350 x 200 size is only a start, as
// SetSizerAndFit() replaces it at the end.
wxgSnellenCfgDlg::wxgSnellenCfgDlg(wxWindow* parent, wxWindowID id, const wxString& title)
    : wxDialog(parent, id, title.empty() ? wxtr("Snellen Chart Setup") : title, wxDefaultPosition, wxSize(350, 200))
{
    m_SPCTRL_height = named(new wxSpinCtrl(this, wxID_ANY, wxString(), wxDefaultPosition, wxDefaultSize,
                                           wxSP_ARROW_KEYS, 10, 100, 25),
                            "_SPCTRL_height");
    m_SPCTRL_width = named(new wxSpinCtrl(this, wxID_ANY, wxString(), wxDefaultPosition, wxDefaultSize,
                                          wxSP_ARROW_KEYS, 10, 100, 30),
                           "_SPCTRL_width");
    m_CHOICE_alphabet = named(new wxChoice(this, wxID_ANY), "_CHOICE_alphabet");
    m_CHBOX_mirror = named(new wxCheckBox(this, wxID_ANY, wxtr("Mirror")), "_CHBOX_mirror");
    m_LBL_mouse_help = named(new wxStaticText(this, wxID_ANY, wxString()), "_LBL_mouse_help");
    m_BTN_ok = named(make_button(this, wxID_OK, wxtr(" OK ")), "_BTN_ok");
    m_BTN_cancel = named(make_button(this, wxID_CANCEL, wxtr(" Cancel ")), "_BTN_cancel");

    // One count plus two gaps: the 2 is the number of columns, and rows are added as cells arrive.
    auto* grid = new wxFlexGridSizer(2, 5, 5);
    grid->AddGrowableCol(1);
    // Adds exactly two cells, label and field, which keeps the labels in column 0 and the fields
    // in the growable column 1.
    auto row = [&](qzI18N::cMsgid label, wxWindow* control) {
        grid->Add(new wxStaticText(this, wxID_ANY, wxtr(label)), item().CenterVertical());
        grid->Add(control, item().Expand());
    };
    row(qzI18N::tr_noop("Screen Height (cm): "), m_SPCTRL_height);
    row(qzI18N::tr_noop("Screen Width (cm): "), m_SPCTRL_width);
    row(qzI18N::tr_noop("Alphabet: "), m_CHOICE_alphabet);
    // The three rows fill cells 1 to 6; this empty cell 7 pushes the check box into cell 8, below
    // the fields.
    grid->AddSpacer(0);
    grid->Add(m_CHBOX_mirror);

    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    buttons->Add(m_BTN_ok, item(0, wxRIGHT, 5));
    buttons->Add(m_BTN_cancel);

    auto* main = new wxBoxSizer(wxVERTICAL);
    main->Add(grid, item(0, wxALL, 15).Expand());
    main->Add(m_LBL_mouse_help, item(0, wxLEFT | wxRIGHT, 15));
    main->Add(buttons, item(0, wxALL, 15).Center());
    // Also makes the fitted size the dialog's minimum. The help label is still empty now, so text
    // set later is not counted in it.
    SetSizerAndFit(main);
}

}  // namespace wxGladeWidgets
