#pragma once
// Layout of the presenter strip of visual progress notes, also the strip of
// a person's tag images: a borderless panel with one horizontal box sizer
// that the working class fills with small images.

#include <wx/panel.h>

class wxBoxSizer;

namespace wxGladeWidgets {

class wxgVisualSoapPresenterPnl : public wxPanel {
public:
    wxgVisualSoapPresenterPnl(wxWindow* parent, wxWindowID id = wxID_ANY, const wxPoint& pos = wxDefaultPosition,
                              const wxSize& size = wxDefaultSize, long style = -1);

protected:
    wxBoxSizer* m_SZR_soap = nullptr;
};

}  // namespace wxGladeWidgets
