/*
 * Shows a question text above a row of three buttons that carry the standard ids Yes, No and
 * Cancel. The constructor creates the controls, lays them out, fits the window and then binds the
 * first two buttons to virtual handlers. A derived class overrides those handlers and can set the
 * real texts through the protected pointers.
 */
#include "wxg3ButtonQuestionDlg.hpp"

#include "wxgLayout.hpp"

#include <wx/button.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

namespace wxGladeWidgets {

// An empty title and a style of -1 both select the default; other values are passed on unchanged.
wxg3ButtonQuestionDlg::wxg3ButtonQuestionDlg(wxWindow* parent, wxWindowID id, const wxString& title, const wxPoint& pos,
                                             const wxSize& size, long style)
    : wxDialog(parent, id, title.empty() ? wxtr("Put caption here.") : title, pos, size,
               style == -1 ? resizable_dialog_style | wxSTAY_ON_TOP : style)
{
    m_LBL_question = named(new wxStaticText(this, wxID_ANY, wxtr("Put question here.")), "_LBL_question");
    m_BTN_1 = named(make_button(this, wxID_YES), "_BTN_1");
    m_BTN_1->SetDefault();
    m_BTN_2 = named(make_button(this, wxID_NO), "_BTN_2");
    m_BTN_3 = named(make_button(this, wxID_CANCEL), "_BTN_3");

    auto* main = new wxBoxSizer(wxVERTICAL);
    main->Add(m_LBL_question, item(1, wxALL, 10));
    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    buttons->Add(m_BTN_1, item(0, wxRIGHT, 3));
    buttons->Add(m_BTN_2, item());
    add_stretch(buttons);
    buttons->Add(m_BTN_3, item());
    main->Add(buttons, item(0, wxLEFT | wxRIGHT | wxBOTTOM, 5).Expand());
    SetSizerAndFit(main);
    Layout();
    Centre();

    // The bound methods are virtual, so a click reaches the override in a derived class without
    // another Bind.
    m_BTN_1->Bind(wxEVT_BUTTON, &wxg3ButtonQuestionDlg::_on_BTN_1_pressed, this);
    m_BTN_2->Bind(wxEVT_BUTTON, &wxg3ButtonQuestionDlg::_on_BTN_2_pressed, this);
}

void wxg3ButtonQuestionDlg::_on_BTN_1_pressed(wxCommandEvent&) { stub_handler("_on_BTN_1_pressed"); }
void wxg3ButtonQuestionDlg::_on_BTN_2_pressed(wxCommandEvent&) { stub_handler("_on_BTN_2_pressed"); }

}  // namespace wxGladeWidgets
