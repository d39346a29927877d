#pragma once
// A long text put into a multi-line text control a slice at a time, one
// slice per idle turn of the event loop. Handed a whole record's text
// (megabytes) at once, the toolkit converts and stores it for a second or
// more and the window does not answer meanwhile; in slices it answers
// between two of them, and the control ends up holding the same text.

#include <wx/textctrl.h>
#include <wx/weakref.h>

#include <cstddef>
#include <string>
#include <string_view>

class wxIdleEvent;

namespace qzSlicedText {

// The most bytes of one slice: a few milliseconds of the toolkit's work.
inline constexpr std::size_t k_slice_bytes = 64 * 1024;

// Where the next slice of `text` from `from` ends: after the last line break
// within `max_bytes`, else at the last character boundary within them, and
// never before one whole character; text.size() for the rest when it fits.
std::size_t slice_end(std::string_view text, std::size_t from, std::size_t max_bytes);

// Which end of the text stays in view: the start (the view is put there
// after the first slice and left alone), or the end (put there after the
// first and after the last slice; in between the control follows the end
// while the view is at the bottom).
enum class eView { start, end };

class cSlicedFill {
public:
    explicit cSlicedFill(wxTextCtrl* target, std::size_t slice_bytes = k_slice_bytes);
    ~cSlicedFill();
    cSlicedFill(const cSlicedFill&) = delete;
    cSlicedFill& operator=(const cSlicedFill&) = delete;

    // Replaces the control's text by `text` (UTF-8): the first slice now,
    // the others on idle events. A fill on its way ends unfinished.
    void fill(std::string text, eView view);
    // Ends a fill on its way: the control keeps what is in.
    void cancel();
    // Slices are still to come (never once the control is gone).
    bool filling() const { return m_target && m_at < m_text.size(); }

private:
    void on_idle(wxIdleEvent& event);
    void append_next();

    wxWeakRef<wxTextCtrl> m_target;
    std::size_t m_slice_bytes;
    std::string m_text;
    std::size_t m_at = 0;
    eView m_view = eView::start;
};

}  // namespace qzSlicedText
