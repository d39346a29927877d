#pragma once
// Windows that fit the screen they are on, down to the smallest one the
// client supports (1024 x 768): windows kept within the display's work
// area, long messages in a scrolling text sized to its content instead of
// a message box that outgrows the screen, and splitter panes that keep
// room for their controls.
//
// GUI thread only.

#include <wx/dialog.h>
#include <wx/gdicmn.h>

#include <string>

class wxSplitterWindow;
class wxTextCtrl;
class wxTopLevelWindow;
class wxWindow;

namespace qzScreenFit {

// The work area (the display less panels and docks) of the display that
// shows `window`, else of its nearest parent that is shown, else of the
// primary display.
wxRect work_area_of(const wxWindow* window);

// Keeps a top-level window within the work area of its display: larger
// than the area, it is shrunk to it (its sizers shrink the growing parts)
// and centred again; then it is moved fully into the area. A window that
// fits is left as it is.
void fit_to_display(wxTopLevelWindow* window);

// Whether a message box with this text would fit the work area; longer
// texts belong in a cTextDlg.
bool fits_message_box(const std::string& text, const wxRect& work_area);

// The text, read-only and scrolling, and OK: as large as the text needs,
// never larger than the display. Its controls are named "_TCTRL_text" and
// "_BTN_ok".
class cTextDlg : public wxDialog {
public:
    cTextDlg(wxWindow* parent, const std::string& title, const std::string& text);
    std::string text() const;

private:
    wxTextCtrl* m_TCTRL_text = nullptr;
};

// The sash position nearest `wanted` at which both panes keep their
// minimum size; the first pane wins when there is not room for both.
int sash_position_within_minimums(const wxSplitterWindow& splitter, int wanted);
// Moves the sash after every size change of the splitter as far as needed
// for both panes to keep their minimum size: a squeezed pane cuts its
// controls off.
void keep_panes_at_their_minimums(wxSplitterWindow* splitter);

}  // namespace qzScreenFit
