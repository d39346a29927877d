/*
 * Builds a scrollable message page and sets its starting state: all messages chosen, the patient
 * filter and the message text disabled. It binds no events and fills in no data. A derived class
 * reaches the controls through the protected pointers and has to supply the welcome text, the
 * messages and the reactions to the buttons.
 */
#pragma once
// Layout of the inbox page: a welcome line, the filter (all or the active
// patient's messages) with "Add", the message list and the text of the
// selected message. The list comes from the GUI layer.

#include "wxgLayout.hpp"

#include <wx/button.h>
#include <wx/listctrl.h>
#include <wx/radiobut.h>
#include <wx/scrolwin.h>
#include <wx/sizer.h>
#include <wx/statline.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

namespace wxGladeWidgets {

// Any replacement for the list class must accept the same five constructor arguments as
// wxListCtrl: parent, id, position, size and style.
template <class tReportList = wxListCtrl>
class wxgProviderInboxPnl : public wxScrolledWindow {
public:
    wxgProviderInboxPnl(wxWindow* parent, wxWindowID id = wxID_ANY)
        : wxScrolledWindow(parent, id, wxDefaultPosition, wxDefaultSize, wxBORDER_NONE | wxTAB_TRAVERSAL)
    {
        SetScrollRate(10, 10);
        m_msg_welcome = named(new wxStaticText(this, wxID_ANY, wxString()), "_msg_welcome");
        // wxRB_GROUP starts a new group, and the next radio button created joins it. Another group
        // started between the two would stop them from excluding each other.
        m_RBTN_all = named(new wxRadioButton(this, wxID_ANY, wxtr("All"), wxDefaultPosition, wxDefaultSize, wxRB_GROUP),
                           "_RBTN_all");
        m_RBTN_all->SetToolTip(wxtr("Show all your messages."));
        // Setting the value from code sends no radio button event, so no handler can rely on being
        // called for this initial choice.
        m_RBTN_all->SetValue(true);
        m_RBTN_active_patient = named(new wxRadioButton(this, wxID_ANY, wxtr("Active-patient related")),
                                      "_RBTN_active_patient");
        m_RBTN_active_patient->SetToolTip(wxtr("Show those of your messages which are related to the active patient."));
        // Disabled from the start, so a derived class must enable it before the user can filter by
        // patient.
        m_RBTN_active_patient->Disable();
        m_BTN_add = named(make_button(this, wxID_ANY, wxtr("&Add"), wxtr("Add a new message.")), "_BTN_add");
        m_LCTRL_provider_inbox = named(new tReportList(this, wxID_ANY, wxDefaultPosition, wxDefaultSize,
                                                       wxLC_REPORT | wxLC_SINGLE_SEL | wxBORDER_SIMPLE),
                                       "_LCTRL_provider_inbox");
        m_TXT_inbox_item_comment = named(new wxTextCtrl(this, wxID_ANY, wxString(), wxDefaultPosition, wxDefaultSize,
                                                        wxTE_MULTILINE | wxTE_READONLY | wxTE_WORDWRAP),
                                         "_TXT_inbox_item_comment");
        m_TXT_inbox_item_comment->SetToolTip(wxtr("This shows the entirety of the selected message in your Inbox."));
        m_TXT_inbox_item_comment->Disable();

        auto* main = new wxBoxSizer(wxVERTICAL);
        main->Add(m_msg_welcome, item(0, wxLEFT | wxRIGHT, 5));
        main->Add(new wxStaticLine(this), item(0, wxALL, 5).Expand());
        auto* filter = new wxBoxSizer(wxHORIZONTAL);
        filter->Add(new wxStaticText(this, wxID_ANY, wxtr("Show messages:")), item(0, wxRIGHT, 5).CenterVertical());
        filter->Add(m_RBTN_all, item(0, wxRIGHT, 5).CenterVertical());
        filter->Add(m_RBTN_active_patient, item().CenterVertical());
        // The stretch takes up the free width and so pushes the Add button to the right edge.
        add_stretch(filter);
        filter->Add(m_BTN_add, item());
        main->Add(filter, item(0, wxLEFT | wxRIGHT, 5).Expand());
        // The list and the text share the free height 3 to 1. If 400 px remain after the fixed
        // rows, the list gets 300 and the text 100, borders included.
        main->Add(m_LCTRL_provider_inbox, item(3, wxALL, 5).Expand());
        main->Add(m_TXT_inbox_item_comment, item(1, wxLEFT | wxRIGHT | wxBOTTOM, 5).Expand());
        SetSizer(main);
    }

protected:
    // These have no initialisers. The constructor assigns all of them, and a new field must be
    // assigned there too before it is read.
    wxStaticText* m_msg_welcome;
    wxRadioButton* m_RBTN_all;
    wxRadioButton* m_RBTN_active_patient;
    wxButton* m_BTN_add;
    tReportList* m_LCTRL_provider_inbox;
    wxTextCtrl* m_TXT_inbox_item_comment;
};

}  // namespace wxGladeWidgets
