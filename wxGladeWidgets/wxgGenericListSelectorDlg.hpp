/*
 * Builds a resizable dialog around a report list, with buttons to accept or cancel, to change the
 * items, and three more for the caller's own purposes. The constructor does all the work: it
 * creates the controls, disables every button but Cancel, lays them out and routes list and button
 * events to virtual handlers that a derived class overrides. OK and Cancel get no handler here, so
 * wxDialog's standard treatment of wxID_OK and wxID_CANCEL closes the dialog. A derived class
 * fills the list, reacts to selections and enables the buttons that apply.
 */
#pragma once
// Layout of the generic list dialog: a message, the report list and the
// button groups OK/Cancel, New/Edit/Delete and three extra buttons.
//
// The report list class is a parameter because the program's own list lives
// above this layer; `tReportList` takes (parent, id, pos, size, style).

#include "wxgLayout.hpp"

#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/listctrl.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

namespace wxGladeWidgets {

// The tooltip the report lists show where no row gives one of its own.
inline wxString report_list_static_tooltip()
{
    // The adjacent literals join into one string before wxtr sees them, so the whole text, line
    // breaks included, is a single message to translate. Changing any character changes the
    // message looked up.
    return wxtr(
        "Select the items you want to work on.\n\nA discontinuous selection may depend on your holding down a "
        "platform-dependent modifier key (<ctrl>, <alt>, etc) or key combination (eg. <ctrl-shift> or <ctrl-alt>) "
        "while clicking.");
}

// Besides the constructor, tReportList needs the usual wxWindow interface, as the dialog calls
// SetToolTip, SetFocus and Bind on it and hands it to a sizer.
template <class tReportList = wxListCtrl>
class wxgGenericListSelectorDlg : public wxDialog {
public:
    // Only a size equal to wxDefaultSize is replaced by 640 x 500; wxSize(-1, 400) differs from it
    // and is passed on as given. A style of -1 selects the default set, which leaves out
    // wxCLOSE_BOX, so the buttons are the regular way out. Any other style replaces that set
    // entirely instead of adding to it.
    wxgGenericListSelectorDlg(wxWindow* parent, wxWindowID id = wxID_ANY, const wxString& title = wxString(),
                              const wxPoint& pos = wxDefaultPosition, const wxSize& size = wxDefaultSize,
                              long style = -1)
        : wxDialog(parent, id, title, pos, size == wxDefaultSize ? wxSize(640, 500) : size,
                   style == -1 ? wxCAPTION | wxRESIZE_BORDER | wxMAXIMIZE_BOX | wxMINIMIZE_BOX : style)
    {
        m_LBL_msg = named(new wxStaticText(this, wxID_ANY, wxString()), "_LBL_msg");
        m_LCTRL_items =
            named(new tReportList(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxLC_REPORT | wxBORDER_NONE),
                  "_LCTRL_items");
        m_LCTRL_items->SetToolTip(report_list_static_tooltip());

        m_BTN_ok = named(make_button(this, wxID_OK, wxString(), wxtr("Act on the items selected in the above list.")),
                        "_BTN_ok");
        m_BTN_cancel = named(make_button(this, wxID_CANCEL, wxString(), wxtr("Cancel this dialog.")), "_BTN_cancel");
        m_BTN_new =
            named(make_button(this, wxID_NEW, wxString(), wxtr("Add a new item to the list above."), wxBU_EXACTFIT),
                  "_BTN_new");
        // wxID_ANY has no stock label, so this button brings its own text, with E as its mnemonic.
        m_BTN_edit = named(make_button(this, wxID_ANY, wxtr("&Edit"),
                                      wxtr("Edit the (first or only) item selected in the list above."), wxBU_EXACTFIT),
                          "_BTN_edit");
        m_BTN_delete =
            named(make_button(this, wxID_DELETE, wxString(),
                              wxtr("Delete - if possible - the (first or only) item selected in the list above."),
                              wxBU_EXACTFIT),
                  "_BTN_delete");
        // The digits are placeholder labels without a tooltip. Code that uses one of these buttons
        // sets both and enables it; a longer label also needs a new Layout() for the row to make
        // room.
        m_BTN_extra_left = named(make_button(this, wxID_ANY, "1", wxString(), wxBU_EXACTFIT), "_BTN_extra_left");
        m_BTN_extra_middle = named(make_button(this, wxID_ANY, "2", wxString(), wxBU_EXACTFIT), "_BTN_extra_middle");
        m_BTN_extra_right = named(make_button(this, wxID_ANY, "3", wxString(), wxBU_EXACTFIT), "_BTN_extra_right");
        // Cancel is missing from this list on purpose of use: with the rest disabled it is the one
        // button that works at the start.
        for (wxButton* b :
             {m_BTN_ok, m_BTN_new, m_BTN_edit, m_BTN_delete, m_BTN_extra_left, m_BTN_extra_middle, m_BTN_extra_right})
            b->Disable();
        // OK starts disabled, so Cancel takes the role of default button. Code that enables OK can
        // move the default there.
        m_BTN_cancel->SetDefault();

        auto* main = new wxBoxSizer(wxVERTICAL);
        main->Add(m_LBL_msg, item(0, wxLEFT | wxRIGHT | wxTOP, 3).Expand());
        main->Add(m_LCTRL_items, item(1, wxALL, 3).Expand());
        auto* buttons = new wxBoxSizer(wxHORIZONTAL);
        add_stretch(buttons);
        buttons->Add(m_BTN_ok, item(0, wxRIGHT, 5));
        buttons->Add(m_BTN_cancel, item());
        add_stretch(buttons);
        buttons->Add(m_BTN_new, item(0, wxRIGHT, 5));
        buttons->Add(m_BTN_edit, item(0, wxRIGHT, 5));
        buttons->Add(m_BTN_delete, item());
        add_stretch(buttons);
        buttons->Add(m_BTN_extra_left, item(0, wxRIGHT, 5));
        buttons->Add(m_BTN_extra_middle, item(0, wxRIGHT, 5));
        buttons->Add(m_BTN_extra_right, item());
        add_stretch(buttons);
        main->Add(buttons, item(0, wxALL, 3).Expand());
        // SetSizer keeps the size given to the constructor, unlike SetSizerAndFit, which would
        // shrink the dialog to its minimum. Layout() then places the children within that size.
        SetSizer(main);
        Layout();
        Centre();
        // Keyboard input goes to the list first, so rows can be chosen without a click.
        m_LCTRL_items->SetFocus();

        // The member pointers are virtual, so overrides are reached through these bindings.
        // Binding the same event again in a derived class would add a second handler.
        m_LCTRL_items->Bind(wxEVT_LIST_ITEM_SELECTED, &wxgGenericListSelectorDlg::_on_list_item_selected, this);
        m_LCTRL_items->Bind(wxEVT_LIST_ITEM_DESELECTED, &wxgGenericListSelectorDlg::_on_list_item_deselected, this);
        m_BTN_new->Bind(wxEVT_BUTTON, &wxgGenericListSelectorDlg::_on_new_button_pressed, this);
        m_BTN_edit->Bind(wxEVT_BUTTON, &wxgGenericListSelectorDlg::_on_edit_button_pressed, this);
        m_BTN_delete->Bind(wxEVT_BUTTON, &wxgGenericListSelectorDlg::_on_delete_button_pressed, this);
        m_BTN_extra_left->Bind(wxEVT_BUTTON, &wxgGenericListSelectorDlg::_on_left_extra_button_pressed, this);
        m_BTN_extra_middle->Bind(wxEVT_BUTTON, &wxgGenericListSelectorDlg::_on_middle_extra_button_pressed, this);
        m_BTN_extra_right->Bind(wxEVT_BUTTON, &wxgGenericListSelectorDlg::_on_right_extra_button_pressed, this);
    }

protected:
    virtual void _on_list_item_selected(wxListEvent& event) { stub(event, "_on_list_item_selected"); }
    // Moving a selection from one row to another can bring a deselect as well as a select, so
    // button states are best derived from the list's current selection.
    virtual void _on_list_item_deselected(wxListEvent& event) { stub(event, "_on_list_item_deselected"); }
    // The base button handlers leave the dialog open and the list unchanged, and they do not skip
    // the event.
    virtual void _on_new_button_pressed(wxCommandEvent&) { stub_handler("_on_new_button_pressed"); }
    virtual void _on_edit_button_pressed(wxCommandEvent&) { stub_handler("_on_edit_button_pressed"); }
    virtual void _on_delete_button_pressed(wxCommandEvent&) { stub_handler("_on_delete_button_pressed"); }
    virtual void _on_left_extra_button_pressed(wxCommandEvent&) { stub_handler("_on_left_extra_button_pressed"); }
    virtual void _on_middle_extra_button_pressed(wxCommandEvent&) { stub_handler("_on_middle_extra_button_pressed"); }
    virtual void _on_right_extra_button_pressed(wxCommandEvent&) { stub_handler("_on_right_extra_button_pressed"); }

    wxStaticText* m_LBL_msg = nullptr;
    // Kept as tReportList rather than wxListCtrl, so a derived class can call the list's own
    // methods without a cast.
    tReportList* m_LCTRL_items = nullptr;
    wxButton* m_BTN_ok = nullptr;
    wxButton* m_BTN_cancel = nullptr;
    wxButton* m_BTN_new = nullptr;
    wxButton* m_BTN_edit = nullptr;
    wxButton* m_BTN_delete = nullptr;
    wxButton* m_BTN_extra_left = nullptr;
    wxButton* m_BTN_extra_middle = nullptr;
    wxButton* m_BTN_extra_right = nullptr;

private:
    // An override that does not call the base version has to call event.Skip() itself to keep the
    // event moving.
    static void stub(wxEvent& event, std::string_view name)
    {
        stub_handler(name);
        event.Skip();  // list events go on to the list's own handling
    }
};

}  // namespace wxGladeWidgets
