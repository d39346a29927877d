/*
 * Builds a dialog with a question, a check box and two buttons, and routes the button clicks to
 * two virtual handlers. The controls are protected members, so a subclass can relabel them and
 * read the check box; it overrides the handlers to act on the answer.
 */
#include "wxg2ButtonQuestionDlg.hpp"

#include "wxgLayout.hpp"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/sizer.h>
#include <wx/statline.h>
#include <wx/stattext.h>

namespace wxGladeWidgets {

// An empty title gets the placeholder caption. Only a style of -1 selects the default style; 0 is
// passed on as it is.
wxg2ButtonQuestionDlg::wxg2ButtonQuestionDlg(wxWindow* parent, wxWindowID id, const wxString& title, const wxPoint& pos,
                                             const wxSize& size, long style)
    : wxDialog(parent, id, title.empty() ? wxtr("Put caption here.") : title, pos, size,
               style == -1 ? resizable_dialog_style | wxSTAY_ON_TOP : style)
{
    m_LBL_question = named(new wxStaticText(this, wxID_ANY, wxtr("Put question here.")), "_LBL_question");
    m_CHBOX_dont_ask_again =
        named(new wxCheckBox(this, wxID_ANY, wxtr("Remember and don't ask again.")), "_CHBOX_dont_ask_again");
    m_CHBOX_dont_ask_again->SetToolTip(
        wxtr("Check this if you want Quorel to remember your decision and not ask you again."));
    m_BTN_1 = named(make_button(this, wxID_YES, wxtr("Yes")), "_BTN_1");
    m_BTN_2 = named(make_button(this, wxID_NO, wxtr("No")), "_BTN_2");

    auto* main = new wxBoxSizer(wxVERTICAL);
    main->Add(m_LBL_question, item(1, wxALL, 10));
    main->Add(new wxStaticLine(this, wxID_ANY), item(0, wxLEFT | wxRIGHT, 5).Expand());
    main->Add(m_CHBOX_dont_ask_again, item(0, wxLEFT | wxRIGHT | wxTOP, 10));
    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    add_stretch(buttons);
    buttons->Add(m_BTN_1, item());
    add_stretch(buttons);
    buttons->Add(m_BTN_2, item());
    add_stretch(buttons);
    main->Add(buttons, item(0, wxALL, 10).Expand());
    // Fitting and centring override the `size` and `pos` given to the constructor. The fit
    // measures the placeholder texts, so a subclass that sets longer ones has to fit again.
    SetSizerAndFit(main);
    Layout();
    Centre();

    // The pointer to a virtual method reaches the subclass's override at the time of the click,
    // although it is bound here in the base constructor.
    m_BTN_1->Bind(wxEVT_BUTTON, &wxg2ButtonQuestionDlg::_on_BTN_1_pressed, this);
    m_BTN_2->Bind(wxEVT_BUTTON, &wxg2ButtonQuestionDlg::_on_BTN_2_pressed, this);
}

void wxg2ButtonQuestionDlg::_on_BTN_1_pressed(wxCommandEvent&) { stub_handler("_on_BTN_1_pressed"); }
void wxg2ButtonQuestionDlg::_on_BTN_2_pressed(wxCommandEvent&) { stub_handler("_on_BTN_2_pressed"); }

}  // namespace wxGladeWidgets
