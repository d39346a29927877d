#pragma once
// A long text put into a multi-line text control a slice at a time, one
// slice per idle turn of the event loop. Handed a whole record's text
// (megabytes) at once, the toolkit converts and stores it for a second or
// more and the window does not answer meanwhile; in slices it answers
// between two of them, and the control ends up holding the same text.

#include <wx/textctrl.h>
#include <wx/weakref.h>

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>

class wxIdleEvent;

namespace qzSlicedText {

// The most bytes of one slice: a few milliseconds of the toolkit's work.
inline constexpr std::size_t k_slice_bytes = 64 * 1024;
// The most of one slice put in front: the toolkit lays out text that goes in
// above the view at once, four times as long as text at the end.
inline constexpr std::size_t k_front_slice_bytes = 16 * 1024;

// Where the next slice of `text` from `from` ends: after the last line break
// within `max_bytes`, else at the last character boundary within them, and
// never before one whole character; text.size() for the rest when it fits.
std::size_t slice_end(std::string_view text, std::size_t from, std::size_t max_bytes);
// The same from the other side: where the slice of `text` that ends at `to`
// begins: after the first line break within the `max_bytes` before `to`,
// else at the first character boundary within them, and never after one
// whole character; 0 for the rest when it fits.
std::size_t slice_start(std::string_view text, std::size_t to, std::size_t max_bytes);

// Which end of the text is shown first: the start (the view is put there
// after the first slice and left alone), or the end (the text goes in from
// its end: the last slice first, then each slice in front of those that are
// in, above the view; the view is put at the bottom of the lines laid out
// so far, until the user scrolls with the wheel, a key or the mouse, and
// then the toolkit keeps it on the lines it shows). GTK lays out text put in
// above the view lazily; a view put at the bottom meanwhile can rest some
// hundred lines above the last one.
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
    // Puts `text` in front of the text given so far, as eView::end puts its
    // slices: from its end, on idle events, once the texts given before it
    // are in. A text that arrives in parts, the newest first, goes in so.
    void prepend(std::string text);
    // Ends a fill on its way: the control keeps what is in.
    void cancel();
    // Slices are still to come (never once the control is gone).
    bool filling() const { return m_target && (m_at < m_text.size() || !m_front.empty()); }

private:
    void on_idle(wxIdleEvent& event);
    void on_user(wxEvent& event);
    void append_next();
    void prepend_next();
    void put_in_front(std::string_view text);
    // The height of the text as the toolkit has laid it out so far, after
    // putting the view at the bottom.
    double keep_end();

    wxWeakRef<wxTextCtrl> m_target;
    std::size_t m_slice_bytes;
    std::string m_text;  // to go in after what is in, from m_at
    std::size_t m_at = 0;
    // To go in front of what is in: the front text first, from its end;
    // each text shrinks by what is in.
    std::deque<std::string> m_front;
    bool m_follow_end = false;  // the view is kept at the bottom
    double m_height = -1;       // as keep_end() saw it last
    int m_still = 0;            // idle turns since the height changed
};

}  // namespace qzSlicedText
