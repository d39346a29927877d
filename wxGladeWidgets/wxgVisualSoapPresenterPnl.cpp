/*
 * Builds a panel with one empty horizontal sizer; a style of -1 selects no border plus tab
 * traversal, and other values are used unchanged.
 */
#include "wxgVisualSoapPresenterPnl.hpp"

#include <wx/sizer.h>

namespace wxGladeWidgets {

wxgVisualSoapPresenterPnl::wxgVisualSoapPresenterPnl(wxWindow* parent, wxWindowID id, const wxPoint& pos,
                                                     const wxSize& size, long style)
    : wxPanel(parent, id, pos, size, style == -1 ? wxBORDER_NONE | wxTAB_TRAVERSAL : style)
{
    m_SZR_soap = new wxBoxSizer(wxHORIZONTAL);
    SetSizer(m_SZR_soap);
    Layout();
}

}  // namespace wxGladeWidgets
