#pragma once
// Layout of the encounter type editor: local name (required) and system name.

#include <wx/panel.h>

class wxStaticText;
class wxTextCtrl;

namespace wxGladeWidgets {

class wxgEncounterTypeEditAreaPnl : public wxPanel {
public:
    explicit wxgEncounterTypeEditAreaPnl(wxWindow* parent, wxWindowID id = wxID_ANY,
                                         const wxPoint& pos = wxDefaultPosition, const wxSize& size = wxDefaultSize,
                                         long style = wxTAB_TRAVERSAL);

protected:
    wxStaticText* m_LBL_l10n_name = nullptr;
    wxTextCtrl* m_TCTRL_l10n_name = nullptr;
    wxTextCtrl* m_TCTRL_name = nullptr;
};

}  // namespace wxGladeWidgets
