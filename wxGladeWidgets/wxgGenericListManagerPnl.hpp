/*
 * Builds a scrollable panel that shows a list and offers to add, edit and remove its items, while
 * a derived class decides what those actions do. The constructor creates the controls, lays them
 * out and binds list and button events to virtual handlers, whose base versions call stub_handler.
 * The panel keeps no item data of its own: filling the list, setting the message and enabling the
 * buttons are left to the code that uses it.
 */
#pragma once
// Layout of the embeddable list manager: a message, the report list and
// Add, Edit, Remove.

#include "wxgLayout.hpp"

#include <wx/button.h>
#include <wx/listctrl.h>
#include <wx/scrolwin.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

namespace wxGladeWidgets {

// tReportList must be a window class constructible from (parent, id, pos, size, style), as the
// list is created with those five arguments.
template <class tReportList = wxListCtrl>
class wxgGenericListManagerPnl : public wxScrolledWindow {
public:
    wxgGenericListManagerPnl(wxWindow* parent, wxWindowID id = wxID_ANY, const wxPoint& pos = wxDefaultPosition,
                             const wxSize& size = wxDefaultSize, long style = -1)
        : wxScrolledWindow(parent, id, pos, size, style == -1 ? wxBORDER_NONE | wxTAB_TRAVERSAL : style)
    {
        // One scroll step is 10 pixels both ways; a rate of 0 would switch scrolling off in that
        // direction.
        SetScrollRate(10, 10);
        m_LBL_msg = named(
            new wxStaticText(this, wxID_ANY, wxString(), wxDefaultPosition, wxDefaultSize, wxALIGN_CENTRE_HORIZONTAL),
            "_LBL_msg");
        m_LCTRL_items = named(new tReportList(this, wxID_ANY, wxDefaultPosition, wxDefaultSize,
                                             wxLC_REPORT | wxLC_HRULES | wxBORDER_NONE),
                             "_LCTRL_items");
        m_BTN_add = named(make_button(this, wxID_ADD, wxString(), wxtr("Add a new item to the list.")), "_BTN_add");
        m_BTN_edit = named(make_button(this, wxID_ANY, wxtr("Edit"), wxtr("Edit the selected item.")), "_BTN_edit");
        m_BTN_remove =
            named(make_button(this, wxID_REMOVE, wxString(), wxtr("Remove the selected item(s) from the list.")),
                  "_BTN_remove");
        // Nothing in this class enables the three again, so a derived class turns on the ones it
        // supports.
        m_BTN_add->Disable();
        m_BTN_edit->Disable();
        m_BTN_remove->Disable();

        auto* main = new wxBoxSizer(wxVERTICAL);
        main->Add(m_LBL_msg, item(0, wxBOTTOM, 6).Expand());
        main->Add(m_LCTRL_items, item(1).Expand());
        auto* buttons = new wxBoxSizer(wxHORIZONTAL);
        add_stretch(buttons, 2);
        buttons->Add(m_BTN_add, item());
        buttons->AddStretchSpacer(1);
        buttons->Add(m_BTN_edit, item());
        buttons->AddStretchSpacer(1);
        buttons->Add(m_BTN_remove, item());
        add_stretch(buttons, 2);
        main->Add(buttons, item(0, wxTOP | wxBOTTOM, 5).Expand());
        // Has to follow the last Add: it fits the panel to the rows present now and makes their
        // minimum the panel's own.
        SetSizerAndFit(main);
        Layout();

        // A pointer to a virtual member still dispatches virtually, so an override receives these
        // events without a Bind of its own.
        m_LCTRL_items->Bind(wxEVT_LIST_ITEM_SELECTED, &wxgGenericListManagerPnl::_on_list_item_selected, this);
        m_LCTRL_items->Bind(wxEVT_LIST_ITEM_DESELECTED, &wxgGenericListManagerPnl::_on_list_item_deselected, this);
        m_BTN_add->Bind(wxEVT_BUTTON, &wxgGenericListManagerPnl::_on_add_button_pressed, this);
        m_BTN_edit->Bind(wxEVT_BUTTON, &wxgGenericListManagerPnl::_on_edit_button_pressed, this);
        m_BTN_remove->Bind(wxEVT_BUTTON, &wxgGenericListManagerPnl::_on_remove_button_pressed, this);
    }

protected:
    virtual void _on_list_item_selected(wxListEvent& event) { stub(event, "_on_list_item_selected"); }
    // Reports one row only. The list is created without wxLC_SINGLE_SEL, so other rows may still
    // be selected.
    virtual void _on_list_item_deselected(wxListEvent& event) { stub(event, "_on_list_item_deselected"); }
    virtual void _on_add_button_pressed(wxCommandEvent&) { stub_handler("_on_add_button_pressed"); }
    virtual void _on_edit_button_pressed(wxCommandEvent&) { stub_handler("_on_edit_button_pressed"); }
    virtual void _on_remove_button_pressed(wxCommandEvent&) { stub_handler("_on_remove_button_pressed"); }

    wxStaticText* m_LBL_msg = nullptr;
    tReportList* m_LCTRL_items = nullptr;
    wxButton* m_BTN_add = nullptr;
    wxButton* m_BTN_edit = nullptr;
    wxButton* m_BTN_remove = nullptr;

private:
    // Skip() lets the search for handlers go on; without it the list's own event table would not
    // see the event.
    static void stub(wxEvent& event, std::string_view name)
    {
        stub_handler(name);
        event.Skip();
    }
};

}  // namespace wxGladeWidgets
