/*
 * The constructor creates the controls, sets which buttons can be used at the start, lays the page
 * out and binds the buttons to virtual handlers. A derived class fills the list, reacts to the
 * zone filter and overrides the handlers; the bodies here just pass their own name to
 * stub_handler. Seven buttons are bound this way, while events of the zone field and the list are
 * left unbound.
 */
#pragma once
// Layout of the waiting-list page: the zone filter on top, the list, and
// the buttons beneath it in three groups (activation; add, remove, edit;
// up, down). The zone field and the list come from the GUI layer, hence the
// template parameters.

#include "wxgLayout.hpp"

#include <wx/button.h>
#include <wx/listctrl.h>
#include <wx/scrolwin.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

namespace wxGladeWidgets {

// The zone type needs the constructor arguments of wxTextCtrl, from initial text to style, and the
// list type those of wxListCtrl, where no text comes before the position. Both need SetToolTip.
// The defaults meet this with the plain wxWidgets controls.
template <class tZoneField = wxTextCtrl, class tReportList = wxListCtrl>
class wxgWaitingListPnl : public wxScrolledWindow {
public:
    wxgWaitingListPnl(wxWindow* parent, wxWindowID id = wxID_ANY, const wxPoint& pos = wxDefaultPosition,
                      const wxSize& size = wxDefaultSize, long style = -1)
        : wxScrolledWindow(parent, id, pos, size, style == -1 ? wxBORDER_NONE | wxTAB_TRAVERSAL : style)
    {
        SetScrollRate(10, 10);
        auto* filter_by = new wxStaticText(this, wxID_ANY, wxtr("Filter by:"));
        auto* zone_label = new wxStaticText(this, wxID_ANY, wxtr("Zone"));
        // With wxTE_PROCESS_ENTER the field gets its own event for Enter; without it the key could
        // go to the default button, which is Activate.
        m_PRW_zone = named(new tZoneField(this, wxID_ANY, wxString(), wxDefaultPosition, wxDefaultSize,
                                         wxTE_PROCESS_ENTER),
                          "_PRW_zone");
        m_PRW_zone->SetToolTip(
            wxtr("Enter the waiting zone you want to filter by here.\nIf you leave this empty all waiting patients "
                 "will be shown regardless of which zone they are waiting in."));
        // Starts without text; a derived class sets the count and may have to lay the row out
        // again, as the label's width changes with it.
        m_LBL_no_of_patients = named(new wxStaticText(this, wxID_ANY, wxString()), "_LBL_no_of_patients");
        // Single selection means that the buttons for an entry have at most one target. The list
        // is in report mode and gets its columns from a derived class, as none are inserted here.
        m_LCTRL_patients = named(new tReportList(this, wxID_ANY, wxDefaultPosition, wxDefaultSize,
                                                wxLC_REPORT | wxLC_SINGLE_SEL | wxBORDER_SIMPLE),
                                "_LCTRL_patients");
        m_LCTRL_patients->SetToolTip(
            wxtr("These patients are waiting.\n\nDoubleclick to activate (entry will stay in list)."));

        // The two activation buttons differ in what becomes of the entry: this one keeps it in the
        // list, the next one removes it.
        m_BTN_activate = named(make_button(this, wxID_ANY, wxtr("&Activate"),
                                          wxtr("Activate patient but do not remove from waiting list.")),
                              "_BTN_activate");
        m_BTN_activateplus = named(make_button(this, wxID_ANY, wxtr("Activate\u00b2"),
                                              wxtr("Activate patient and remove from waiting list.")),
                                  "_BTN_activateplus");
        // For a stock id with an empty label, wxWidgets supplies the text itself. The same holds
        // for remove, up and down.
        m_BTN_add_patient = named(make_button(this, wxID_ADD, wxString(),
                                             wxtr("Add the active patient to the waiting list.")),
                                 "_BTN_add_patient");
        m_BTN_remove = named(make_button(this, wxID_REMOVE, wxString(),
                                        wxtr("Remove selected patient from the waiting list.")),
                            "_BTN_remove");
        m_BTN_edit = named(make_button(this, wxID_ANY, wxtr("&Edit"), wxtr("Edit details of the waiting list entry.")),
                          "_BTN_edit");
        m_BTN_up = named(make_button(this, wxID_UP, wxString(), wxtr("Move patient up.")), "_BTN_up");
        m_BTN_down = named(make_button(this, wxID_DOWN, wxString(), wxtr("Move patient down.")), "_BTN_down");
        // These six need a selected entry, and nothing is selected in a new list. Adding works on
        // the active patient instead, so that button stays enabled. A derived class has to enable
        // the others when the selection changes.
        for (wxButton* b : {m_BTN_activate, m_BTN_activateplus, m_BTN_remove, m_BTN_edit, m_BTN_up, m_BTN_down})
            b->Disable();
        m_BTN_activate->SetDefault();

        auto* main = new wxBoxSizer(wxVERTICAL);
        auto* filter = new wxBoxSizer(wxHORIZONTAL);
        filter->Add(filter_by, item(0, wxRIGHT, 10).CenterVertical());
        filter->Add(zone_label, item(0, wxRIGHT, 5).CenterVertical());
        // The filter field takes the spare width, so the count stays at the right edge.
        filter->Add(m_PRW_zone, item(1, wxRIGHT, 10).CenterVertical());
        filter->Add(m_LBL_no_of_patients, item(0).CenterVertical());
        main->Add(filter, item(0, wxALL, 5).Expand());
        // Proportion 1 gives the list the spare height. It has side borders only, since the rows
        // above and below bring 5 pixels on all sides.
        main->Add(m_LCTRL_patients, item(1, wxLEFT | wxRIGHT, 5).Expand());
        auto* buttons = new wxBoxSizer(wxHORIZONTAL);
        buttons->Add(m_BTN_activate, item(0, wxRIGHT, 3));
        buttons->Add(m_BTN_activateplus, item());
        // The two stretches share the free width, which keeps the three groups of buttons apart at
        // the left, middle and right.
        add_stretch(buttons);
        buttons->Add(m_BTN_add_patient, item(0, wxRIGHT, 3));
        buttons->Add(m_BTN_remove, item(0, wxRIGHT, 3));
        buttons->Add(m_BTN_edit, item());
        add_stretch(buttons);
        buttons->Add(m_BTN_up, item(0, wxRIGHT, 3));
        buttons->Add(m_BTN_down, item());
        main->Add(buttons, item(0, wxALL, 5).Expand());
        SetSizer(main);
        main->Fit(this);
        Layout();

        // The binding is made in the base constructor but dispatches virtually when an event
        // arrives, so overrides are reached. A derived class that binds the same button again
        // would add a second handler instead of replacing this one.
        m_BTN_activate->Bind(wxEVT_BUTTON, &wxgWaitingListPnl::_on_activate_button_pressed, this);
        m_BTN_activateplus->Bind(wxEVT_BUTTON, &wxgWaitingListPnl::_on_activateplus_button_pressed, this);
        m_BTN_add_patient->Bind(wxEVT_BUTTON, &wxgWaitingListPnl::_on_add_patient_button_pressed, this);
        m_BTN_remove->Bind(wxEVT_BUTTON, &wxgWaitingListPnl::_on_remove_button_pressed, this);
        m_BTN_edit->Bind(wxEVT_BUTTON, &wxgWaitingListPnl::_on_edit_button_pressed, this);
        m_BTN_up->Bind(wxEVT_BUTTON, &wxgWaitingListPnl::_on_up_button_pressed, this);
        m_BTN_down->Bind(wxEVT_BUTTON, &wxgWaitingListPnl::_on_down_button_pressed, this);
    }

protected:
    // The handlers ignore the event and do not skip it, so a click is not passed on to parent
    // windows. An override need not call these versions.
    virtual void _on_activate_button_pressed(wxCommandEvent&) { stub_handler("_on_activate_button_pressed"); }
    virtual void _on_activateplus_button_pressed(wxCommandEvent&) { stub_handler("_on_activateplus_button_pressed"); }
    virtual void _on_add_patient_button_pressed(wxCommandEvent&) { stub_handler("_on_add_patient_button_pressed"); }
    virtual void _on_remove_button_pressed(wxCommandEvent&) { stub_handler("_on_remove_button_pressed"); }
    virtual void _on_edit_button_pressed(wxCommandEvent&) { stub_handler("_on_edit_button_pressed"); }
    virtual void _on_up_button_pressed(wxCommandEvent&) { stub_handler("_on_up_button_pressed"); }
    virtual void _on_down_button_pressed(wxCommandEvent&) { stub_handler("_on_down_button_pressed"); }

    // Set in the constructor and owned by the window, like the other controls below; a derived
    // class uses the pointers but must not delete them.
    tZoneField* m_PRW_zone = nullptr;
    wxStaticText* m_LBL_no_of_patients = nullptr;
    tReportList* m_LCTRL_patients = nullptr;
    wxButton* m_BTN_activate = nullptr;
    wxButton* m_BTN_activateplus = nullptr;
    wxButton* m_BTN_add_patient = nullptr;
    wxButton* m_BTN_remove = nullptr;
    wxButton* m_BTN_edit = nullptr;
    wxButton* m_BTN_up = nullptr;
    wxButton* m_BTN_down = nullptr;
};

}  // namespace wxGladeWidgets
