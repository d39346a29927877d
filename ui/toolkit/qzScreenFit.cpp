/*
 * Measures windows, texts and splitter panes against the room they have and corrects what exceeds
 * it. work_area_of supplies the rectangle into which fit_to_display clamps a window and from which
 * cTextDlg sizes its text; the dialog then passes itself through fit_to_display as a last
 * correction. fits_message_box only estimates from the text and font and opens no window. The
 * splitter functions do not look at the display: one computes a sash position from the panes'
 * minimum sizes, the other applies it after size events.
 */
#include "qzScreenFit.hpp"

#include "qzGuiHelpers.hpp"

#include <wx/button.h>
#include <wx/dcscreen.h>
#include <wx/display.h>
#include <wx/settings.h>
#include <wx/sizer.h>
#include <wx/splitter.h>
#include <wx/textctrl.h>
#include <wx/toplevel.h>

#include <algorithm>

namespace qzScreenFit {

namespace {

using qzGuiHelpers::from_wx;
using qzGuiHelpers::to_wx;

// Room a message box takes besides its text: title, icon, buttons, margins.
constexpr int k_message_box_frame = 160;
// The width at which a message box wraps its text, in characters.
constexpr int k_message_box_wrap = 60;
// Room a dialog takes besides its text: title, button, margins.
constexpr int k_text_dialog_frame = 100;

// The lower bound is applied last and wins when the bounds cross: within(5, 10, 3) is 10. A window
// still larger than the area thus keeps its top left corner visible.
int within(int value, int low, int high) { return std::max(low, std::min(value, high)); }

}  // namespace

wxRect work_area_of(const wxWindow* window)
{
    // A shown window that is on no display is passed over like a hidden one. Null skips the loop
    // and gets display 0.
    for (const wxWindow* w = window; w != nullptr; w = w->GetParent()) {
        if (!w->IsShown()) continue;
        const int at = wxDisplay::GetFromWindow(w);
        if (at != wxNOT_FOUND) return wxDisplay(static_cast<unsigned>(at)).GetClientArea();
    }
    return wxDisplay(0u).GetClientArea();
}

void fit_to_display(wxTopLevelWindow* window)
{
    if (window == nullptr) return;
    // Not yet shown, a dialog is on the display of its parent.
    const wxRect area = work_area_of(window->IsShown() || window->GetParent() == nullptr ? window : window->GetParent());
    wxRect r = window->GetRect();
    if (r.width > area.width || r.height > area.height) {
        const wxSize min = window->GetMinSize();
        // The minimum has to come down before SetSize, or it would hold the window at its old
        // size. wxDefaultCoord means no minimum in that direction and stays so.
        window->SetMinSize(wxSize(min.x == wxDefaultCoord ? min.x : std::min(min.x, area.width),
                                  min.y == wxDefaultCoord ? min.y : std::min(min.y, area.height)));
        window->SetSize(std::min(r.width, area.width), std::min(r.height, area.height));
        window->Layout();
        window->Centre(wxBOTH);
        r = window->GetRect();
    }
    // GetRight() and GetBottom() are the last pixels inside, hence the + 1. In an area from 0 to
    // 1023, a window 400 wide at x = 900 may start at 1024 - 400 = 624 at most and moves there.
    const wxPoint inside(within(r.x, area.x, area.GetRight() + 1 - r.width),
                         within(r.y, area.y, area.GetBottom() + 1 - r.height));
    if (inside != r.GetPosition()) window->Move(inside);
}

bool fits_message_box(const std::string& text, const wxRect& work_area)
{
    wxScreenDC dc;
    dc.SetFont(wxSystemSettings::GetFont(wxSYS_DEFAULT_GUI_FONT));
    const int line_height = dc.GetCharHeight();
    long lines = 0;
    // The '\0' turns off wxSplit's escape character, so a backslash before a line break does not
    // join two lines. An empty line still counts as one, and 61 characters count as (61 + 59) / 60
    // = 2.
    for (const wxString& line : wxSplit(to_wx(text), '\n', '\0'))
        lines += std::max<long>(1, (static_cast<long>(line.length()) + k_message_box_wrap - 1) / k_message_box_wrap);
    return lines * line_height + k_message_box_frame <= work_area.height;
}

cTextDlg::cTextDlg(wxWindow* parent, const std::string& title, const std::string& text)
    : wxDialog(parent, wxID_ANY, to_wx(title), wxDefaultPosition, wxDefaultSize,
               wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER | wxSTAY_ON_TOP)
{
    m_TCTRL_text = new wxTextCtrl(this, wxID_ANY, to_wx(text), wxDefaultPosition, wxDefaultSize,
                                  wxTE_MULTILINE | wxTE_READONLY | wxTE_WORDWRAP);
    m_TCTRL_text->SetName("_TCTRL_text");
    // As large as the text: its longest line (wrapped beyond three quarters
    // of the screen) and all its lines, as far as the screen has room.
    const wxRect area = work_area_of(parent);
    int widest = 0;
    const wxArrayString lines = wxSplit(to_wx(text), '\n', '\0');
    for (const wxString& line : lines) widest = std::max(widest, m_TCTRL_text->GetTextExtent(line).x);
    const int scrollbar = wxSystemSettings::GetMetric(wxSYS_VSCROLL_X, m_TCTRL_text);
    // The two character widths and the scrollbar keep the longest line from wrapping at its own
    // width; one line is added to the height as reserve.
    const wxSize wanted(std::min(widest + 2 * m_TCTRL_text->GetCharWidth() + scrollbar, area.width * 3 / 4),
                        std::min(static_cast<int>(lines.size() + 1) * m_TCTRL_text->GetCharHeight(),
                                 area.height - k_text_dialog_frame));
    m_TCTRL_text->SetInitialSize(m_TCTRL_text->GetSizeFromTextSize(wanted));

    auto* column = new wxBoxSizer(wxVERTICAL);
    column->Add(m_TCTRL_text, wxSizerFlags(1).Expand().Border(wxALL, 5));
    auto* ok = new wxButton(this, wxID_OK);
    ok->SetName("_BTN_ok");
    ok->SetDefault();
    column->Add(ok, wxSizerFlags().Align(wxALIGN_RIGHT).Border(wxALL, 5));
    SetSizerAndFit(column);
    Centre(wxBOTH);
    // SetSizerAndFit has made the fitted size the dialog's minimum, which fit_to_display lowers
    // where it exceeds the area. The dialog is not shown yet, so its parent decides the display.
    fit_to_display(this);
    ok->SetFocus();
}

std::string cTextDlg::text() const { return from_wx(m_TCTRL_text->GetValue()); }

int sash_position_within_minimums(const wxSplitterWindow& splitter, int wanted)
{
    // wxSPLIT_VERTICAL names the direction of the sash: the panes are then side by side and their
    // widths count.
    const bool side_by_side = splitter.GetSplitMode() == wxSPLIT_VERTICAL;
    auto extent = [side_by_side](const wxSize& s) { return side_by_side ? s.x : s.y; };
    const int first = splitter.GetWindow1() != nullptr ? extent(splitter.GetWindow1()->GetEffectiveMinSize()) : 0;
    const int second = splitter.GetWindow2() != nullptr ? extent(splitter.GetWindow2()->GetEffectiveMinSize()) : 0;
    const int room = extent(splitter.GetClientSize()) - splitter.GetSashSize();
    // With 500 pixels, a sash of 5 and minimums of 100 and 200, room is 495: a wanted 400 becomes
    // 295 and a wanted 50 becomes 100.
    return std::max(first, std::min(wanted, room - second));
}

void keep_panes_at_their_minimums(wxSplitterWindow* splitter)
{
    splitter->Bind(wxEVT_SIZE, [splitter](wxSizeEvent& event) {
        event.Skip();
        // After the splitter has placed its sash for the new size; a call
        // queued to a window goes with it.
        splitter->CallAfter([splitter] {
            // The splitter may have been unsplit between the size event and this queued call.
            if (!splitter->IsSplit()) return;
            const int at = splitter->GetSashPosition();
            const int fitting = sash_position_within_minimums(*splitter, at);
            if (fitting != at) splitter->SetSashPosition(fitting);
        });
    });
}

}  // namespace qzScreenFit
