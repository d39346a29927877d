#pragma once
// Layout of the xDT viewer page: the list of fields and the button that
// loads a file. The list comes from the GUI layer.

#include "wxgLayout.hpp"

#include <wx/button.h>
#include <wx/listctrl.h>
#include <wx/scrolwin.h>
#include <wx/sizer.h>

namespace wxGladeWidgets {

template <class tReportList = wxListCtrl>
class wxgXdtListPnl : public wxScrolledWindow {
public:
    wxgXdtListPnl(wxWindow* parent, wxWindowID id = wxID_ANY)
        : wxScrolledWindow(parent, id, wxDefaultPosition, wxDefaultSize, wxBORDER_NONE | wxTAB_TRAVERSAL)
    {
        SetScrollRate(10, 10);
        m_LCTRL_xdt = named(new tReportList(this, wxID_ANY, wxDefaultPosition, wxDefaultSize,
                                            wxLC_REPORT | wxLC_SINGLE_SEL | wxBORDER_SIMPLE),
                            "_LCTRL_xdt");
        m_BTN_load = named(make_button(this, wxID_ANY, wxtr("load file"), wxtr("Load an xDT file.")), "_BTN_load");
        m_BTN_load->SetDefault();
        auto* main = new wxBoxSizer(wxVERTICAL);
        main->Add(m_LCTRL_xdt, item(1, wxALL, 5).Expand());
        main->Add(m_BTN_load, item(0, wxALL, 5));
        SetSizer(main);
    }

protected:
    tReportList* m_LCTRL_xdt;
    wxButton* m_BTN_load;
};

}  // namespace wxGladeWidgets
