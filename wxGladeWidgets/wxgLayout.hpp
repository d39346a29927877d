#pragma once
// Small helpers shared by the hand-written layouts: the common dialog style,
// uniform spacers and translated wx texts. Layouts only build controls and
// sizers; behaviour lives in the working classes.

#include "qzI18N.hpp"

#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/sizer.h>
#include <wx/string.h>

#include <string_view>

namespace wxGladeWidgets {

// Default dialog style plus resizable border and the maximise/minimise boxes.
inline constexpr long resizable_dialog_style =
    wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER | wxMAXIMIZE_BOX | wxMINIMIZE_BOX;

// A translated text as wx text.
inline wxString wxtr(qzI18N::cLiteral text) { return wxString::FromUTF8(qzI18N::tr(text)); }
inline wxString wxtr(qzI18N::cMsgid text) { return wxString::FromUTF8(qzI18N::tr(text)); }

// What the layouts' stub handlers do until a working class overrides them:
// note it in the log and swallow the event.
void stub_handler(std::string_view handler);

// A stretching 20 x 20 spacer, as between button groups.
inline void add_stretch(wxSizer* sizer, int proportion = 1) { sizer->Add(20, 20, proportion, wxEXPAND, 0); }

// Flags for one item: proportion, border sides and width.
inline wxSizerFlags item(int proportion = 0, int border_sides = 0, int border = 0)
{
    return wxSizerFlags(proportion).Border(border_sides, border);
}

// Names a control after its member, so that inspectors and tests find it
// (wxWindow::FindWindowByName).
template <class W>
W* named(W* window, const char* name)
{
    window->SetName(name);
    return window;
}

// A button with an optional tooltip; an empty label takes the stock label.
inline wxButton* make_button(wxWindow* parent, wxWindowID id, const wxString& label = wxString(),
                             const wxString& tooltip = wxString(), long style = 0)
{
    auto* b = new wxButton(parent, id, label, wxDefaultPosition, wxDefaultSize, style);
    if (!tooltip.empty()) b->SetToolTip(tooltip);
    return b;
}

}  // namespace wxGladeWidgets
