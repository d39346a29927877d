#pragma once
// A read-only view of a long text (a record's journal: megabytes, hundreds
// of thousands of lines) that draws only the lines in view. The text is kept
// as its UTF-8 bytes and where each line starts, one fixed line height from
// the font and one column width (the font is a fixed-pitch one), so that
// scrolling, putting lines in above the view and answering a click all cost
// the same for a line of text as for a million. Long lines scroll sideways.
//
// Unlike the toolkit's text control, whose lines not yet shown are laid out
// later with guessed heights, the view's position is a line: lines put in
// above it move it down by their number, and what the user reads stays put.
//
// The user selects with the mouse (Shift+click extends), Ctrl+A selects all,
// Ctrl+C (Ctrl+Insert) and the context menu's Copy put the selection on the
// clipboard; arrows, Page Up/Down, Home/End (the line's start, the widest
// line's end) and Ctrl+Home/End (the text's start and end) scroll.

#include <wx/vscroll.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class wxContextMenuEvent;
class wxDC;
class wxKeyEvent;
class wxMouseEvent;
class wxPaintEvent;
class wxSizeEvent;

namespace qzLineView {

// A text and the starts of its lines; it may be built on any thread. A line
// ends with its line break, which is not part of line(); a text that ends
// with one has no empty line after it.
class cLines {
public:
    cLines() = default;
    // std::length_error for a text of 4 GiB or more.
    explicit cLines(std::string text);

    std::size_t count() const { return m_starts.size(); }
    std::string_view line(std::size_t i) const;
    // The first byte of line `i`; text().size() for count().
    std::size_t start(std::size_t i) const { return i < m_starts.size() ? m_starts[i] : m_text.size(); }
    // The line that holds byte `pos` (the last one for the text's end).
    std::size_t line_of(std::size_t pos) const;
    const std::string& text() const { return m_text; }
    // The characters of the longest line.
    std::size_t widest() const { return m_widest; }

    // `lines` put in before line `at` (at the end for count()): the lines
    // from `at` on follow them. A text that does not end with a line break
    // ends its last line at the next one's start.
    void insert(std::size_t at, cLines lines);

private:
    std::string m_text;
    std::vector<std::uint32_t> m_starts;
    std::size_t m_widest = 0;
};

class cLineView : public wxHVScrolledWindow {
public:
    explicit cLineView(wxWindow* parent, wxWindowID id = wxID_ANY);

    // Which line is in view after set(): the first, or the last at the
    // bottom of the view (kept there when the view changes its size).
    enum class eView { start, end };
    // Replaces the text; the selection goes.
    void set(cLines lines, eView view);
    void set(std::string text, eView view) { set(cLines(std::move(text)), view); }
    // Puts `lines` in before line `at`; the lines in view and the selection
    // stay where they are in the text, whatever was put in above them.
    void insert(std::size_t at, cLines lines);

    const std::string& text() const { return m_lines.text(); }
    std::size_t line_count() const { return m_lines.count(); }
    // The first and the last line wholly or partly in view.
    std::size_t first_shown_line() const;
    std::size_t last_shown_line() const;

    // The selection as bytes [from, to) of text(), ordered; `to` is moved
    // back to the start of a character. Empty when from == to.
    void select(std::size_t from, std::size_t to);
    void select_all() { select(0, text().size()); }
    std::string_view selected_text() const;
    // The selection on the clipboard (nothing without one).
    void copy() const;

    // The byte of text() nearest to `point` in the window (a point right of a
    // line: its end before the line break; below the last: the text's end).
    std::size_t position_at(const wxPoint& point) const;
    int line_height() const { return m_line_height; }
    int column_width() const { return m_column_width; }

private:
    wxCoord OnGetRowHeight(size_t) const override { return m_line_height; }
    wxCoord OnGetColumnWidth(size_t) const override { return m_column_width; }

    void update_extent();
    void show_end();
    // The lines wholly in view.
    std::size_t page_rows() const;
    void on_paint(wxPaintEvent& event);
    void on_size(wxSizeEvent& event);
    void on_key(wxKeyEvent& event);
    void on_left_down(wxMouseEvent& event);
    void on_motion(wxMouseEvent& event);
    void on_left_up(wxMouseEvent& event);
    void on_context_menu(wxContextMenuEvent& event);
    // The pixel from the line's left where byte `pos` of line `line` begins.
    wxCoord x_of(wxDC& dc, std::size_t line, std::size_t pos) const;

    cLines m_lines;
    int m_line_height = 1;
    int m_column_width = 1;
    std::size_t m_anchor = 0;  // where the selection began
    std::size_t m_caret = 0;   // where it ends
    int m_height = 0;           // the height of the last size change
    bool m_open_at_end = false;  // set()'s view, until the window has a height
};

}  // namespace qzLineView
