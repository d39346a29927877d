/*
 * Arranges the fields for writing or editing an inbox message in a scrollable grid of six labelled
 * rows. Controls are created first and then placed, with a local helper adding each coloured label
 * just before its control. Audience and patient each combine a checkbox with a field in one row,
 * and the urgency is a group of three radio buttons. The panel binds no events and reads no
 * values; a derived class fills, checks and collects the fields through the protected pointers.
 */
#pragma once
// Layout of the inbox message editor: subject, type, audience (myself or a
// staff member), patient (the active one or another), text and urgency.
// The type, staff and person fields come from the GUI layer.

#include "wxgLayout.hpp"

#include <wx/checkbox.h>
#include <wx/radiobut.h>
#include <wx/scrolwin.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

namespace wxGladeWidgets {

// Each field class must be a window constructible from (parent, id). They are kept as separate
// types, so a derived class can use the interface of each without casts.
template <class tTypeField, class tStaffField, class tPersonField>
class wxgInboxMessageEAPnl : public wxScrolledWindow {
public:
    wxgInboxMessageEAPnl(wxWindow* parent, wxWindowID id = wxID_ANY)
        : wxScrolledWindow(parent, id, wxDefaultPosition, wxDefaultSize, wxBORDER_NONE | wxTAB_TRAVERSAL)
    {
        SetScrollRate(10, 10);
        m_TCTRL_subject = named(new wxTextCtrl(this, wxID_ANY), "_TCTRL_subject");
        m_TCTRL_subject->SetToolTip(wxtr("What this message is about."));
        m_PRW_type = named(new tTypeField(this, wxID_ANY), "_PRW_type");
        m_PRW_type->SetToolTip(wxtr("The message type."));
        // The checkbox and the receiver field are independent here: ticking one neither clears nor
        // disables the other, so both may be set together. A derived class that reads them has to
        // handle both, either and none.
        m_CHBOX_send_to_me = named(new wxCheckBox(this, wxID_ANY, wxtr("&Myself … or:")), "_CHBOX_send_to_me");
        m_CHBOX_send_to_me->SetToolTip(wxtr("Check if this message should (also) be sent to yourself."));
        m_PRW_receiver = named(new tStaffField(this, wxID_ANY), "_PRW_receiver");
        m_PRW_receiver->SetToolTip(wxtr("Whom to (also) send this message to."));
        // Paired with the patient field in the same way, and again nothing here stops both from
        // being filled in.
        m_CHBOX_active_patient = named(new wxCheckBox(this, wxID_ANY, wxtr("&Active … or:")), "_CHBOX_active_patient");
        m_CHBOX_active_patient->SetToolTip(wxtr("Check this if this is about the active patient."));
        m_PRW_patient = named(new tPersonField(this, wxID_ANY), "_PRW_patient");
        m_TCTRL_message = named(new wxTextCtrl(this, wxID_ANY, wxString(), wxDefaultPosition, wxSize(-1, 80),
                                               wxTE_MULTILINE | wxTE_WORDWRAP),
                                "_TCTRL_message");
        m_TCTRL_message->SetToolTip(wxtr("A longer text detailing the message, if needed."));
        // wxRB_GROUP starts a new group, and the following radio buttons without that flag join
        // it. Normal must therefore be created before High and Low; a radio button created in
        // between would become part of the group. As the first of its group, Normal is also the
        // initial choice.
        m_RBTN_normal = named(new wxRadioButton(this, wxID_ANY, wxtr("Normal"), wxDefaultPosition, wxDefaultSize,
                                                wxRB_GROUP),
                              "_RBTN_normal");
        m_RBTN_normal->SetToolTip(wxtr("Normal (standard) urgency of message."));
        m_RBTN_high = named(new wxRadioButton(this, wxID_ANY, wxtr("High")), "_RBTN_high");
        m_RBTN_high->SetToolTip(wxtr("Higher than normal (standard) urgency of message."));
        m_RBTN_low = named(new wxRadioButton(this, wxID_ANY, wxtr("Low")), "_RBTN_low");
        m_RBTN_low->SetToolTip(wxtr("Lower than normal (standard) urgency of message."));

        // Six rows of two cells with gaps of 3 and 5 pixels. The 12 cells are all used, so a
        // further row needs a higher row count.
        auto* grid = new wxFlexGridSizer(6, 2, 3, 5);
        grid->AddGrowableCol(1);
        // Index 4 is the message row, counting subject, category, audience and patient as 0 to 3.
        // Extra height goes to the long text while the other rows keep theirs.
        grid->AddGrowableRow(4);
        // Fills just the left cell of a row. Each call must be followed by exactly one Add to the
        // grid, or all later labels and controls swap columns.
        auto label = [&](qzI18N::cMsgid text, const wxColour& colour) {
            auto* l = new wxStaticText(this, wxID_ANY, wxtr(text));
            l->SetForegroundColour(colour);
            grid->Add(l, item().CenterVertical());
        };
        // Red marks subject and category, orange the two rows that offer a checkbox or a field.
        // The rest take the panel's own foreground colour and so follow the desktop theme.
        const wxColour red(255, 0, 0), orange(255, 127, 0), normal = GetForegroundColour();
        label(qzI18N::tr_noop("Subject"), red);
        grid->Add(m_TCTRL_subject, item(1).Expand());
        label(qzI18N::tr_noop("Category"), red);
        grid->Add(m_PRW_type, item(1).Expand());
        label(qzI18N::tr_noop("Audience"), orange);
        auto* audience = new wxBoxSizer(wxHORIZONTAL);
        audience->Add(m_CHBOX_send_to_me, item(0, wxRIGHT, 5).CenterVertical());
        audience->Add(m_PRW_receiver, item(1).Expand());
        grid->Add(audience, item(1).Expand());
        label(qzI18N::tr_noop("Patient"), orange);
        auto* patient = new wxBoxSizer(wxHORIZONTAL);
        patient->Add(m_CHBOX_active_patient, item(0, wxRIGHT, 5).CenterVertical());
        patient->Add(m_PRW_patient, item(1).Expand());
        grid->Add(patient, item(1).Expand());
        label(qzI18N::tr_noop("Message"), normal);
        grid->Add(m_TCTRL_message, item(1).Expand());
        label(qzI18N::tr_noop("Urgency"), normal);
        auto* urgency = new wxBoxSizer(wxHORIZONTAL);
        // Left to right this matches the order of creation, so moving through the group by
        // keyboard agrees with what is seen.
        for (wxRadioButton* r : {m_RBTN_normal, m_RBTN_high, m_RBTN_low}) urgency->Add(r, item(0, wxRIGHT, 10));
        grid->Add(urgency, item(1).Expand());
        auto* main = new wxBoxSizer(wxVERTICAL);
        main->Add(grid, item(1, wxALL, 5).Expand());
        SetSizer(main);
    }

protected:
    wxTextCtrl* m_TCTRL_subject;
    tTypeField* m_PRW_type;
    wxCheckBox* m_CHBOX_send_to_me;
    tStaffField* m_PRW_receiver;
    wxCheckBox* m_CHBOX_active_patient;
    tPersonField* m_PRW_patient;
    wxTextCtrl* m_TCTRL_message;
    wxRadioButton* m_RBTN_normal;
    wxRadioButton* m_RBTN_high;
    wxRadioButton* m_RBTN_low;
};

}  // namespace wxGladeWidgets
