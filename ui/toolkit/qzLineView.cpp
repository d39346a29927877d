/*
 * Shows a long UTF-8 text by drawing just the rows in view, and lets the user select, copy and
 * scroll it. cLines keeps the text with a sorted table of line starts as 32-bit byte offsets, and
 * cLineView goes from rows to bytes and back through that table. The selection is a pair of byte
 * positions, m_anchor and m_caret, in either order, read by painting and copying alike. After a
 * change of the text update_extent() has to run before scrolling, since the scrolled window knows
 * the row count only from there. The mouse handlers find bytes with position_at(), painting finds
 * pixels with x_of().
 */
#include "qzLineView.hpp"

#include "qzGuiHelpers.hpp"

#include <wx/clipbrd.h>
#include <wx/dcbuffer.h>
#include <wx/dcclient.h>
#include <wx/font.h>
#include <wx/menu.h>
#include <wx/settings.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace qzLineView {

namespace {

// Room left of the text, as the text control gave.
constexpr int k_margin = 3;

// UTF-8 bytes after a character's first have the form 10xxxxxx: in C3 A9 the second byte masked
// with C0 gives 80, the first gives C0.
bool continues_character(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Counts the bytes that begin a character, so C3 A9 counts once.
std::size_t char_count(std::string_view text)
{
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) { return !continues_character(c); }));
}

// The line starts of `text` (from `base` on in the whole), and the
// characters of its longest line.
std::size_t scan(std::string_view text, std::uint32_t base, std::vector<std::uint32_t>& starts)
{
    std::size_t widest = 0;
    // A break at the very end leaves `at` equal to the size, so "a\nb\n" gives the starts 0 and 2
    // and no empty third line, while "a\n\nb" gives 0, 2 and 3.
    for (std::size_t at = 0; at < text.size();) {
        starts.push_back(base + static_cast<std::uint32_t>(at));
        const void* nl = std::memchr(text.data() + at, '\n', text.size() - at);
        const std::size_t end = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - text.data()) : text.size();
        widest = std::max(widest, char_count(text.substr(at, end - at)));
        at = end + 1;
    }
    return widest;
}

void check_size(std::size_t bytes)
{
    // Line starts are stored in 32 bits, and start(count()) is the size itself; the limit keeps
    // the narrowing casts in scan() and insert() from losing bits.
    if (bytes >= std::numeric_limits<std::uint32_t>::max()) throw std::length_error("a text of 4 GiB or more");
}

}  // namespace

cLines::cLines(std::string text) : m_text(std::move(text))
{
    // Has to come before scan(), which casts the offsets without checking them.
    check_size(m_text.size());
    m_widest = scan(m_text, 0, m_starts);
}

std::string_view cLines::line(std::size_t i) const
{
    if (i >= m_starts.size()) return {};
    // For the last line start(i + 1) is the size of the text, so it needs no case of its own.
    std::string_view line = std::string_view(m_text).substr(start(i), start(i + 1) - start(i));
    if (line.ends_with('\n')) line.remove_suffix(1);
    return line;
}

std::size_t cLines::line_of(std::size_t pos) const
{
    const auto after = std::upper_bound(m_starts.begin(), m_starts.end(), pos);
    return after == m_starts.begin() ? 0 : static_cast<std::size_t>(after - m_starts.begin()) - 1;
}

// Builds the new text and the new starts aside and moves them in at the end. Only the inserted
// part has been scanned, by its own constructor; the other starts are copied or shifted.
void cLines::insert(std::size_t at, cLines lines)
{
    if (lines.m_text.empty()) return;
    if (m_text.empty()) {
        *this = std::move(lines);
        return;
    }
    at = std::min(at, count());
    // Checked before anything is changed, so a text that would grow too long throws and leaves
    // this one as it was.
    check_size(m_text.size() + lines.m_text.size());
    const std::size_t at_byte = start(at);
    const auto added = static_cast<std::uint32_t>(lines.m_text.size());

    std::string text;
    text.reserve(m_text.size() + lines.m_text.size());
    text.append(m_text, 0, at_byte).append(lines.m_text).append(m_text, at_byte);

    // Without a line break between them, the inserted text's last line and
    // the line after it are one line; so are the old last line and the
    // first inserted one.
    const bool joins_next = at < count() && !lines.m_text.ends_with('\n');
    // At most one of the two joins can hold, as one needs `at` below count() and the other needs
    // it equal.
    const bool joins_previous = at == count() && !m_text.ends_with('\n');
    std::vector<std::uint32_t> starts;
    starts.reserve(m_starts.size() + lines.m_starts.size());
    starts.insert(starts.end(), m_starts.begin(), m_starts.begin() + static_cast<std::ptrdiff_t>(at));
    for (std::size_t i = joins_previous ? 1 : 0; i < lines.m_starts.size(); ++i)
        starts.push_back(lines.m_starts[i] + static_cast<std::uint32_t>(at_byte));
    for (std::size_t i = at + (joins_next ? 1 : 0); i < m_starts.size(); ++i) starts.push_back(m_starts[i] + added);

    m_text = std::move(text);
    m_starts = std::move(starts);
    // The maximum stays exact without a new scan: a line that vanishes does so only by becoming
    // part of a joined one, which is at least as long and is counted below.
    m_widest = std::max(m_widest, lines.m_widest);
    if (joins_next || joins_previous) {
        // Picks a byte sure to lie in the joined line: the last inserted one, or the first
        // inserted one when the old last line goes on.
        const std::size_t joined = line_of(joins_next ? at_byte + added - 1 : at_byte);
        m_widest = std::max(m_widest, char_count(line(joined)));
    }
}

// wxWANTS_CHARS brings the arrow keys to on_key() instead of leaving them to a dialog's keyboard
// navigation.
cLineView::cLineView(wxWindow* parent, wxWindowID id)
    : wxHVScrolledWindow(parent, id, wxDefaultPosition, wxDefaultSize, wxWANTS_CHARS | wxBORDER_THEME)
{
    // wxAutoBufferedPaintDC requires this style; on_paint() clears the whole background itself.
    SetBackgroundStyle(wxBG_STYLE_PAINT);
    SetBackgroundColour(wxSystemSettings::GetColour(wxSYS_COLOUR_WINDOW));
    SetForegroundColour(wxSystemSettings::GetColour(wxSYS_COLOUR_WINDOWTEXT));
    SetCursor(wxCursor(wxCURSOR_IBEAM));
    // Fixed pitch: the columns of a table stay columns.
    SetFont(wxFont(wxFontInfo(10).Family(wxFONTFAMILY_TELETYPE)));
    {
        wxClientDC dc(this);
        dc.SetFont(GetFont());
        wxCoord w = 0, h = 0;
        dc.GetTextExtent("M", &w, &h);
        // At least 1, because position_at() and page_rows() divide by the line height.
        m_column_width = std::max(1, w);
        m_line_height = std::max(1, h);
    }
    update_extent();

    Bind(wxEVT_PAINT, &cLineView::on_paint, this);
    Bind(wxEVT_SIZE, &cLineView::on_size, this);
    Bind(wxEVT_KEY_DOWN, &cLineView::on_key, this);
    Bind(wxEVT_LEFT_DOWN, &cLineView::on_left_down, this);
    // On some platforms the second press of a double click comes only as this event; without the
    // binding it would not move the caret.
    Bind(wxEVT_LEFT_DCLICK, &cLineView::on_left_down, this);
    Bind(wxEVT_MOTION, &cLineView::on_motion, this);
    Bind(wxEVT_LEFT_UP, &cLineView::on_left_up, this);
    // wxWidgets expects a window that captures the mouse to handle the loss of it. There is
    // nothing to undo: on_motion() stops extending once HasCapture() is false.
    Bind(wxEVT_MOUSE_CAPTURE_LOST, [](wxMouseCaptureLostEvent&) {});
    Bind(wxEVT_CONTEXT_MENU, &cLineView::on_context_menu, this);
    Bind(wxEVT_MENU, [this](wxCommandEvent&) { copy(); }, wxID_COPY);
    Bind(wxEVT_MENU, [this](wxCommandEvent&) { select_all(); }, wxID_SELECTALL);
}

void cLineView::set(cLines lines, eView view)
{
    m_lines = std::move(lines);
    // The old positions are offsets into the text just replaced and could lie beyond the end of
    // the new one.
    m_anchor = m_caret = 0;
    m_open_at_end = view == eView::end;
    update_extent();
    if (view == eView::end)
        show_end();
    else
        ScrollToRowColumn(0, 0);
    Refresh();
}

void cLineView::insert(std::size_t at, cLines lines)
{
    at = std::min(at, m_lines.count());
    // Read before the row count changes, so that the same rows can be brought back to the top
    // afterwards.
    const std::size_t first = GetVisibleRowsBegin(), column = GetVisibleColumnsBegin();
    const std::size_t old_count = m_lines.count(), at_byte = m_lines.start(at), added = lines.text().size();
    m_lines.insert(at, std::move(lines));
    // The selected text stays selected: a selection that ends where the
    // lines go in does not take them in.
    const bool empty = m_anchor == m_caret;
    auto moved = [&](std::size_t pos, bool is_end) {
        // Positions behind the insertion move by its size. At the insertion byte itself a
        // selection's start moves and its end stays: with 5 bytes put in at 10, [10, 20) becomes
        // [15, 25), but put in at 20 they leave it alone. For an empty selection both ends move,
        // so it stays empty.
        return pos > at_byte || (pos == at_byte && (empty || !is_end)) ? pos + added : pos;
    };
    // Both old values are needed to tell which end is which, and m_anchor is overwritten before
    // m_caret is worked out.
    const std::size_t anchor = m_anchor, caret = m_caret;
    m_anchor = moved(anchor, anchor > caret);
    m_caret = moved(caret, caret > anchor);
    update_extent();
    if (first >= at && old_count > 0)
        ScrollToRowColumn(first + (m_lines.count() - old_count), column);
    Refresh();
}

std::size_t cLineView::first_shown_line() const { return GetVisibleRowsBegin(); }

std::size_t cLineView::last_shown_line() const
{
    // GetVisibleRowsEnd() is one past the last visible row, and 0 when there are no rows.
    const std::size_t end = GetVisibleRowsEnd();
    return end > 0 ? end - 1 : 0;
}

// Positions past the end are clamped and a reversed pair is swapped. Both ends then move inwards
// to character boundaries: in "aéb", where é takes bytes 1 and 2, select(0, 2) keeps just "a".
void cLineView::select(std::size_t from, std::size_t to)
{
    const std::string& text = m_lines.text();
    from = std::min(from, text.size());
    to = std::min(to, text.size());
    if (from > to) std::swap(from, to);
    while (to > from && to < text.size() && continues_character(text[to])) --to;
    while (from < to && continues_character(text[from])) ++from;
    m_anchor = from;
    m_caret = to;
    Refresh();
}

// The result points into the text held here; set() and insert() make it invalid.
std::string_view cLineView::selected_text() const
{
    const std::size_t from = std::min(m_anchor, m_caret), to = std::max(m_anchor, m_caret);
    return std::string_view(m_lines.text()).substr(from, to - from);
}

void cLineView::copy() const
{
    const std::string_view selected = selected_text();
    // An empty selection leaves the clipboard as it was.
    if (selected.empty()) return;
    wxClipboardLocker open;
    if (!open) return;
    wxTheClipboard->SetData(new wxTextDataObject(qzGuiHelpers::to_wx(selected)));
}

std::size_t cLineView::position_at(const wxPoint& point) const
{
    if (m_lines.count() == 0) return 0;
    // Above the window the division rounds away from zero, so the first pixel up already belongs
    // to the row above: with a line height of 16, y = -1 and -16 give one row up, -17 gives two.
    const long row = static_cast<long>(GetVisibleRowsBegin()) +
                     (point.y >= 0 ? point.y / m_line_height : -((-point.y + m_line_height - 1) / m_line_height));
    if (row < 0) return 0;
    if (static_cast<std::size_t>(row) >= m_lines.count()) return m_lines.text().size();
    const auto line_no = static_cast<std::size_t>(row);
    const std::string_view line = m_lines.line(line_no);
    // Undoes the margin and the sideways scroll that on_paint() puts into x0.
    const wxCoord x = point.x - k_margin + static_cast<wxCoord>(GetVisibleColumnsBegin()) * m_column_width;
    if (x <= 0 || line.empty()) return m_lines.start(line_no);

    wxClientDC dc(const_cast<cLineView*>(this));
    dc.SetFont(GetFont());
    wxArrayInt ends;
    const wxString shown = qzGuiHelpers::to_wx(line);
    dc.GetPartialTextExtents(shown, ends);
    // The character boundary nearest to x, then its byte.
    std::size_t chars = 0;
    while (chars < ends.size() && (ends[chars] + (chars ? ends[chars - 1] : 0)) / 2 < x) ++chars;
    std::size_t byte = 0;
    // Each round steps over one lead byte and the continuation bytes behind it.
    for (std::size_t c = 0; c < chars && byte < line.size(); ++c)
        for (++byte; byte < line.size() && continues_character(line[byte]);) ++byte;
    return m_lines.start(line_no) + byte;
}

// The extra column leaves room to scroll to where the longest line's selected break is drawn.
void cLineView::update_extent() { SetRowColumnCount(m_lines.count(), m_lines.widest() + 1); }

void cLineView::show_end()
{
    // Without rows, count() - 1 would wrap round to the largest size_t.
    if (m_lines.count() > 0) ScrollToRow(m_lines.count() - 1);
}

std::size_t cLineView::page_rows() const
{
    // At least one row, so the page keys still move in a window lower than a line.
    return static_cast<std::size_t>(std::max(1, GetClientSize().y / m_line_height));
}

wxCoord cLineView::x_of(wxDC& dc, std::size_t line, std::size_t pos) const
{
    const std::string_view text = m_lines.line(line);
    // The inner min() keeps the subtraction from wrapping below zero. For a line of 5 bytes
    // starting at 10, positions 7, 12 and 20 give 0, 2 and 5 bytes.
    const std::size_t bytes = std::min(pos - std::min(pos, m_lines.start(line)), text.size());
    if (bytes == 0) return 0;
    return dc.GetTextExtent(qzGuiHelpers::to_wx(text.substr(0, bytes))).x;
}

void cLineView::on_paint(wxPaintEvent&)
{
    wxAutoBufferedPaintDC dc(this);
    dc.SetBackground(wxBrush(GetBackgroundColour()));
    dc.Clear();
    dc.SetFont(GetFont());
    const wxColour text_colour = GetForegroundColour();
    const wxColour marked = wxSystemSettings::GetColour(wxSYS_COLOUR_HIGHLIGHT);
    const wxColour marked_text = wxSystemSettings::GetColour(wxSYS_COLOUR_HIGHLIGHTTEXT);
    const std::size_t from = std::min(m_anchor, m_caret), to = std::max(m_anchor, m_caret);
    const std::size_t first = GetVisibleRowsBegin(), end = std::min(GetVisibleRowsEnd(), m_lines.count());
    const wxCoord x0 = k_margin - static_cast<wxCoord>(GetVisibleColumnsBegin()) * m_column_width;
    for (std::size_t row = first; row < end; ++row) {
        const wxCoord y = static_cast<wxCoord>(row - first) * m_line_height;
        const std::string_view line = m_lines.line(row);
        const std::size_t start = m_lines.start(row), stop = start + line.size();
        dc.SetTextForeground(text_colour);
        dc.DrawText(qzGuiHelpers::to_wx(line), x0, y);
        // The selected part over it; a selected line break as one column.
        if (to <= start || from > stop || (from == stop && to == stop)) continue;
        // Cuts the selection to this row: for a line of bytes 10 to 15 and the selection [12, 20),
        // a is 12 and b is 15, and as 20 lies past 15 the break's column is added.
        const std::size_t a = std::max(from, start), b = std::min(to, stop);
        const wxCoord xa = x0 + x_of(dc, row, a), xb = x0 + x_of(dc, row, b);
        const wxCoord width = xb - xa + (to > stop ? m_column_width : 0);
        dc.SetPen(*wxTRANSPARENT_PEN);
        dc.SetBrush(wxBrush(marked));
        dc.DrawRectangle(xa, y, width, m_line_height);
        dc.SetTextForeground(marked_text);
        dc.DrawText(qzGuiHelpers::to_wx(line.substr(a - start, b - a)), xa, y);
    }
}

void cLineView::on_size(wxSizeEvent& event)
{
    event.Skip();
    // The last line was wholly in view at the old height (the size change
    // leaves the first line alone), or, before any height, the view was
    // to open there.
    const int old_height = m_height;
    m_height = GetClientSize().y;
    // The min() guards against a first row beyond the count. With 100 lines, the first shown being
    // 90 and 16 pixels a line, 160 pixels are needed; an old height of 165 counts as being at the
    // end.
    const std::size_t shown_from_first = m_lines.count() - std::min(m_lines.count(), first_shown_line());
    const bool at_end = old_height <= 0 ? m_open_at_end
                                        : static_cast<long>(shown_from_first) * m_line_height <= old_height;
    // Deferred because the skipped event reaches the scrolled window's own size handling only
    // after this handler returns.
    if (at_end) CallAfter([this] { show_end(); });
}

void cLineView::on_key(wxKeyEvent& event)
{
    // Compares the whole set of modifiers, so Ctrl+Shift+C is neither `ctrl` nor `plain` and is
    // passed on.
    const bool ctrl = event.GetModifiers() == wxMOD_CONTROL;
    const bool plain = event.GetModifiers() == wxMOD_NONE;
    const int key = event.GetKeyCode();
    if (ctrl && key == 'A')
        select_all();
    else if (ctrl && (key == 'C' || key == WXK_INSERT))
        copy();
    else if (ctrl && key == WXK_HOME)
        ScrollToRow(0);
    else if (ctrl && key == WXK_END)
        show_end();
    else if (!plain)
        event.Skip();
    else if (key == WXK_UP)
        ScrollRows(-1);
    else if (key == WXK_DOWN)
        ScrollRows(1);
    else if (key == WXK_PAGEUP)
        ScrollToRow(first_shown_line() - std::min(first_shown_line(), page_rows()));
    else if (key == WXK_PAGEDOWN)
        ScrollToRow(first_shown_line() + page_rows());
    else if (key == WXK_LEFT)
        ScrollColumns(-1);
    else if (key == WXK_RIGHT)
        ScrollColumns(1);
    else if (key == WXK_HOME)
        ScrollToColumn(0);
    else if (key == WXK_END)
        ScrollToColumn(m_lines.widest());
    else
        event.Skip();
}

void cLineView::on_left_down(wxMouseEvent& event)
{
    SetFocus();
    const std::size_t pos = position_at(event.GetPosition());
    if (event.ShiftDown())
        m_caret = pos;
    else
        m_anchor = m_caret = pos;
    // Capture keeps the motion events coming when the drag leaves the window. It must not be taken
    // twice, hence the check.
    if (!HasCapture()) CaptureMouse();
    Refresh();
}

void cLineView::on_motion(wxMouseEvent& event)
{
    event.Skip();
    if (!event.LeftIsDown() || !HasCapture()) return;
    // Dragged past the top or the bottom: the view follows.
    if (event.GetPosition().y < 0) ScrollRows(-1);
    // Scrolling comes before position_at(), which counts from the first visible row; the caret
    // thus lands on the row just brought in.
    if (event.GetPosition().y >= GetClientSize().y) ScrollRows(1);
    m_caret = position_at(event.GetPosition());
    Refresh();
}

void cLineView::on_left_up(wxMouseEvent& event)
{
    event.Skip();
    if (HasCapture()) ReleaseMouse();
#ifdef __WXGTK__
    // X's own selection, for the middle button, as the text control did.
    if (const std::string_view selected = selected_text(); !selected.empty()) {
        wxTheClipboard->UsePrimarySelection(true);
        if (wxTheClipboard->Open()) {
            wxTheClipboard->SetData(new wxTextDataObject(qzGuiHelpers::to_wx(selected)));
            wxTheClipboard->Close();
        }
        // The switch is global to wxTheClipboard: left on, copy() would go on writing to the
        // primary selection.
        wxTheClipboard->UsePrimarySelection(false);
    }
#endif
}

void cLineView::on_context_menu(wxContextMenuEvent&)
{
    wxMenu menu;
    menu.Append(wxID_COPY);
    menu.Append(wxID_SELECTALL);
    // Choosing an entry arrives at the wxID_COPY and wxID_SELECTALL handlers bound in the
    // constructor.
    menu.Enable(wxID_COPY, !selected_text().empty());
    PopupMenu(&menu);
}

}  // namespace qzLineView
