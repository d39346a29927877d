/*
 * Provides a reusable list panel with five blank buttons. The constructor creates and places
 * everything but sets no texts, columns or handlers; a derived class does that through the
 * protected members.
 */
#pragma once
// Layout of a patient listing: a message, the list and five buttons. The
// list comes from the GUI layer.

#include "wxgLayout.hpp"

#include <wx/button.h>
#include <wx/listctrl.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

namespace wxGladeWidgets {

// tReportList must take the constructor arguments of wxListCtrl: parent, id, position, size and
// style.
template <class tReportList = wxListCtrl>
class wxgPatientListingPnl : public wxPanel {
public:
    wxgPatientListingPnl(wxWindow* parent, wxWindowID id = wxID_ANY)
        : wxPanel(parent, id, wxDefaultPosition, wxDefaultSize, wxBORDER_NONE | wxTAB_TRAVERSAL)
    {
        m_LBL_message = named(new wxStaticText(this, wxID_ANY, wxString()), "_LBL_message");
        m_LCTRL_items = named(new tReportList(this, wxID_ANY, wxDefaultPosition, wxDefaultSize,
                                              wxLC_REPORT | wxLC_SINGLE_SEL | wxLC_HRULES | wxLC_VRULES | wxBORDER_SIMPLE),
                              "_LCTRL_items");
        const char* names[] = {"_BTN_1", "_BTN_2", "_BTN_3", "_BTN_4", "_BTN_5"};
        auto* buttons = new wxBoxSizer(wxHORIZONTAL);
        // The bound must match both names and m_BTN. Indices start at 0 but names at 1, so
        // m_BTN[0] is "_BTN_1" and m_BTN[4] is "_BTN_5".
        for (int i = 0; i < 5; ++i) {
            m_BTN[i] = named(make_button(this, wxID_ANY, wxString(" ")), names[i]);
            buttons->Add(m_BTN[i], item(0, wxRIGHT, 3));
        }
        auto* main = new wxBoxSizer(wxVERTICAL);
        main->Add(m_LBL_message, item(0, wxALL, 5));
        // Only the list has a proportion, so it takes the spare height.
        main->Add(m_LCTRL_items, item(1, wxLEFT | wxRIGHT, 5).Expand());
        main->Add(buttons, item(0, wxALL, 5));
        SetSizer(main);
    }

protected:
    wxStaticText* m_LBL_message;
    tReportList* m_LCTRL_items;
    wxButton* m_BTN[5];
};

}  // namespace wxGladeWidgets
