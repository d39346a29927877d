/*
 * Builds a dialog with two report lists side by side and buttons for moving items between them.
 * The constructor creates and lays out the controls and binds selection changes in both lists and
 * the two move buttons to virtual handlers. The base handlers move nothing: a derived class fills
 * the lists, transfers the items, enables the move buttons and reads the picks when the dialog
 * ends. OK and Cancel rely on wxDialog's standard handling of their IDs.
 */
#pragma once
// Layout of the two-list picker: choices on the left, picks on the right,
// ">>>" and "<<<" between them, OK and Cancel below.

#include "wxgLayout.hpp"

#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/listctrl.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

namespace wxGladeWidgets {

// Both lists are of this one class, so it has to suit the choices as well as the picks.
template <class tReportList = wxListCtrl>
class wxgItemPickerDlg : public wxDialog {
public:
    // A size equal to wxDefaultSize becomes 600 x 350, and a style of -1 becomes the shared
    // resizable style; other values pass unchanged.
    wxgItemPickerDlg(wxWindow* parent, wxWindowID id = wxID_ANY, const wxString& title = wxString(),
                     const wxPoint& pos = wxDefaultPosition, const wxSize& size = wxDefaultSize, long style = -1)
        : wxDialog(parent, id, title, pos, size == wxDefaultSize ? wxSize(600, 350) : size,
                   style == -1 ? resizable_dialog_style : style)
    {
        // Shared by both lists so that they look and behave alike. It lacks wxLC_SINGLE_SEL, so
        // several rows can be selected and moved at once.
        const long list_style = wxLC_REPORT | wxLC_HRULES | wxLC_VRULES | wxBORDER_NONE;
        m_LBL_msg = named(new wxStaticText(this, wxID_ANY, wxString()), "_LBL_msg");
        m_LCTRL_left =
            named(new tReportList(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, list_style), "_LCTRL_left");
        m_LCTRL_right =
            named(new tReportList(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, list_style), "_LCTRL_right");
        m_BTN_left2right =
            named(make_button(this, wxID_ANY, ">>>", wxtr("Move selected items from left to right."), wxBU_EXACTFIT),
                  "_BTN_left2right");
        m_BTN_right2left =
            named(make_button(this, wxID_ANY, "<<<", wxtr("Move selected items from right to left."), wxBU_EXACTFIT),
                  "_BTN_right2left");
        // With no row selected there is nothing to move. Enabling each button when its source list
        // has a selection is up to the overridden handlers.
        m_BTN_left2right->Disable();
        m_BTN_right2left->Disable();
        // Stays enabled from the start, so the dialog can be accepted with an empty right list;
        // the caller has to expect that.
        m_BTN_ok = named(make_button(this, wxID_OK), "_BTN_ok");
        m_BTN_cancel = named(make_button(this, wxID_CANCEL, wxString(), wxtr("Cancel picking items.")), "_BTN_cancel");

        auto* main = new wxBoxSizer(wxVERTICAL);
        main->Add(m_LBL_msg, item(0, wxLEFT | wxRIGHT | wxTOP, 3));
        auto* lists = new wxBoxSizer(wxHORIZONTAL);
        lists->Add(m_LCTRL_left, item(1).Expand());
        auto* moves = new wxBoxSizer(wxVERTICAL);
        // The spacers share the spare height 2 : 1 : 1. With 80 pixels to spare, 40 go above the
        // first button, 20 between the two and 20 below, which puts the pair slightly under the
        // middle.
        moves->AddStretchSpacer(2);
        moves->Add(m_BTN_left2right, item());
        moves->AddStretchSpacer(1);
        moves->Add(m_BTN_right2left, item());
        moves->AddStretchSpacer(1);
        lists->Add(moves, item(0, wxLEFT | wxRIGHT, 5).Expand());
        // Has the same proportion as the left list, so both grow equally while the button column
        // keeps its width.
        lists->Add(m_LCTRL_right, item(1).Expand());
        main->Add(lists, item(1, wxLEFT | wxRIGHT | wxTOP, 3).Expand());
        auto* actions = new wxBoxSizer(wxHORIZONTAL);
        // Three equal spacers spread the buttons: 300 spare pixels become 100 before, between and
        // after them.
        actions->AddStretchSpacer(1);
        actions->Add(m_BTN_ok, item());
        actions->AddStretchSpacer(1);
        actions->Add(m_BTN_cancel, item());
        actions->AddStretchSpacer(1);
        main->Add(actions, item(0, wxALL, 3).Expand());
        SetSizer(main);
        Layout();
        Centre();

        // Each list has its own pair of handlers, so an override knows from the call which side
        // changed. Dispatch is virtual, so overriding is enough.
        m_LCTRL_left->Bind(wxEVT_LIST_ITEM_SELECTED, &wxgItemPickerDlg::_on_left_list_item_selected, this);
        m_LCTRL_left->Bind(wxEVT_LIST_ITEM_DESELECTED, &wxgItemPickerDlg::_on_left_list_item_deselected, this);
        m_LCTRL_right->Bind(wxEVT_LIST_ITEM_SELECTED, &wxgItemPickerDlg::_on_right_list_item_selected, this);
        m_LCTRL_right->Bind(wxEVT_LIST_ITEM_DESELECTED, &wxgItemPickerDlg::_on_right_list_item_deselected, this);
        m_BTN_left2right->Bind(wxEVT_BUTTON, &wxgItemPickerDlg::_on_left2right_button_pressed, this);
        m_BTN_right2left->Bind(wxEVT_BUTTON, &wxgItemPickerDlg::_on_right2left_button_pressed, this);
    }

protected:
    virtual void _on_left_list_item_selected(wxListEvent& event) { stub(event, "_on_left_list_item_selected"); }
    // Other rows may remain selected after this event, so it does not by itself mean that nothing
    // is left to move.
    virtual void _on_left_list_item_deselected(wxListEvent& event) { stub(event, "_on_left_list_item_deselected"); }
    virtual void _on_right_list_item_selected(wxListEvent& event) { stub(event, "_on_right_list_item_selected"); }
    virtual void _on_right_list_item_deselected(wxListEvent& event) { stub(event, "_on_right_list_item_deselected"); }
    virtual void _on_left2right_button_pressed(wxCommandEvent&) { stub_handler("_on_left2right_button_pressed"); }
    virtual void _on_right2left_button_pressed(wxCommandEvent&) { stub_handler("_on_right2left_button_pressed"); }

    wxStaticText* m_LBL_msg = nullptr;
    tReportList* m_LCTRL_left = nullptr;
    tReportList* m_LCTRL_right = nullptr;
    wxButton* m_BTN_left2right = nullptr;
    wxButton* m_BTN_right2left = nullptr;
    wxButton* m_BTN_ok = nullptr;
    wxButton* m_BTN_cancel = nullptr;

private:
    // Used for the list events only. Skip() passes them on to handlers found later, including
    // those in the list class's own event table; the button handlers end their events instead.
    static void stub(wxEvent& event, std::string_view name)
    {
        stub_handler(name);
        event.Skip();
    }
};

}  // namespace wxGladeWidgets
