#include "qzSlicedText.hpp"

#include "qzGuiHelpers.hpp"

#include <wx/event.h>

#ifdef __WXGTK__
#include <gtk/gtk.h>
#endif

#include <algorithm>
#include <memory>

namespace qzSlicedText {

namespace {

bool continues_character(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The toolkit deletes a text of megabytes far faster in pieces from its end
// (milliseconds) than at once (most of a second).
void clear(wxTextCtrl& target)
{
    constexpr long k_piece = 64 * 1024;
    for (long end = target.GetLastPosition(); end > 0; end = target.GetLastPosition())
        target.Remove(std::max(0L, end - k_piece), end);
}

#ifdef __WXGTK__
GtkTextView* text_view_of(wxTextCtrl& target)
{
    auto* handle = target.GetHandle();
    if (handle == nullptr || !GTK_IS_SCROLLED_WINDOW(handle)) return nullptr;
    auto* child = gtk_bin_get_child(GTK_BIN(handle));
    return child != nullptr && GTK_IS_TEXT_VIEW(child) ? GTK_TEXT_VIEW(child) : nullptr;
}
#endif

// Bytes that are no UTF-8 go in as replacement characters.
void insert_at_start(wxTextCtrl& target, std::string_view text)
{
#ifdef __WXGTK__
    // wx's own insertion scrolls a view at the bottom to the insertion
    // point, the top.
    if (auto* view = text_view_of(target)) {
        std::unique_ptr<gchar, decltype(&g_free)> valid(nullptr, g_free);
        if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
            valid.reset(g_utf8_make_valid(text.data(), static_cast<gssize>(text.size())));
            text = valid.get();
        }
        GtkTextBuffer* buffer = gtk_text_view_get_buffer(view);
        GtkTextIter start;
        gtk_text_buffer_get_start_iter(buffer, &start);
        gtk_text_buffer_insert(buffer, &start, text.data(), static_cast<gint>(text.size()));
        return;
    }
#endif
    target.SetInsertionPoint(0);
    target.WriteText(qzGuiHelpers::to_wx(text));
}

// Idle turns without a change of the laid-out height after which the view
// stays where it is.
constexpr int k_still_turns = 3;

}  // namespace

std::size_t slice_end(std::string_view text, std::size_t from, std::size_t max_bytes)
{
    max_bytes = std::max<std::size_t>(max_bytes, 1);
    if (from >= text.size() || text.size() - from <= max_bytes) return text.size();
    const std::size_t limit = from + max_bytes;
    if (const auto nl = text.rfind('\n', limit - 1); nl != std::string_view::npos && nl >= from) return nl + 1;
    std::size_t end = limit;
    while (end > from && continues_character(text[end])) --end;
    if (end == from)
        for (end = from + 1; end < text.size() && continues_character(text[end]);) ++end;
    return end;
}

std::size_t slice_start(std::string_view text, std::size_t to, std::size_t max_bytes)
{
    max_bytes = std::max<std::size_t>(max_bytes, 1);
    to = std::min(to, text.size());
    if (to <= max_bytes) return 0;
    const std::size_t limit = to - max_bytes;
    // A line break at to - 1 ends the slice's own last line.
    if (const auto nl = text.find('\n', limit - 1); nl != std::string_view::npos && nl + 1 < to) return nl + 1;
    std::size_t start = limit;
    while (start < to && continues_character(text[start])) ++start;
    if (start == to)
        for (start = to - 1; start > 0 && continues_character(text[start]);) --start;
    return start;
}

cSlicedFill::cSlicedFill(wxTextCtrl* target, std::size_t slice_bytes) : m_target(target), m_slice_bytes(slice_bytes)
{
    m_target->Bind(wxEVT_IDLE, &cSlicedFill::on_idle, this);
    m_target->Bind(wxEVT_MOUSEWHEEL, &cSlicedFill::on_user, this);
    m_target->Bind(wxEVT_KEY_DOWN, &cSlicedFill::on_user, this);
    m_target->Bind(wxEVT_LEFT_DOWN, &cSlicedFill::on_user, this);
}

cSlicedFill::~cSlicedFill()
{
    if (!m_target) return;
    m_target->Unbind(wxEVT_IDLE, &cSlicedFill::on_idle, this);
    m_target->Unbind(wxEVT_MOUSEWHEEL, &cSlicedFill::on_user, this);
    m_target->Unbind(wxEVT_KEY_DOWN, &cSlicedFill::on_user, this);
    m_target->Unbind(wxEVT_LEFT_DOWN, &cSlicedFill::on_user, this);
}

void cSlicedFill::fill(std::string text, eView view)
{
    cancel();
    if (!m_target) return;
    clear(*m_target);
    if (view == eView::end) {
        m_follow_end = true;
        m_front.push_back(std::move(text));
        prepend_next();
        return;
    }
    m_text = std::move(text);
    const std::size_t end = slice_end(m_text, 0, m_slice_bytes);
    m_target->ChangeValue(qzGuiHelpers::to_wx(std::string_view(m_text).substr(0, end)));
    m_at = end;
    m_target->ShowPosition(0);
    if (!filling()) cancel();
}

void cSlicedFill::prepend(std::string text)
{
    if (m_target && !text.empty()) m_front.push_back(std::move(text));
}

void cSlicedFill::cancel()
{
    std::string().swap(m_text);
    m_at = 0;
    m_front.clear();
    m_follow_end = false;
    m_height = -1;
    m_still = 0;
}

void cSlicedFill::on_idle(wxIdleEvent& event)
{
    event.Skip();
    if (!m_target) return;
    if (filling()) {
        if (m_at < m_text.size())
            append_next();
        else
            prepend_next();
        event.RequestMore();
        return;
    }
    // The toolkit lays the lines out on its own idle turns, and the bottom
    // moves down meanwhile.
    if (!m_follow_end) return;
    const double height = keep_end();
    m_still = height == m_height ? m_still + 1 : 0;
    m_height = height;
    if (m_still < k_still_turns)
        event.RequestMore();
    else
        m_follow_end = false;
}

void cSlicedFill::on_user(wxEvent& event)
{
    event.Skip();
    m_follow_end = false;
}

void cSlicedFill::append_next()
{
    const std::size_t end = slice_end(m_text, m_at, m_slice_bytes);
    m_target->AppendText(qzGuiHelpers::to_wx(std::string_view(m_text).substr(m_at, end - m_at)));
    m_at = end;
    if (m_at < m_text.size()) return;
    std::string().swap(m_text);
    m_at = 0;
}

void cSlicedFill::prepend_next()
{
    while (!m_front.empty() && m_front.front().empty()) m_front.pop_front();
    if (m_front.empty()) return;
    std::string& text = m_front.front();
    const std::size_t start = slice_start(text, text.size(), std::min(m_slice_bytes, k_front_slice_bytes));
    put_in_front(std::string_view(text).substr(start));
    text.resize(start);
    if (text.empty()) m_front.pop_front();
}

// The toolkit keeps its view on the lines it shows when text goes in above
// them, unless it shows the text's first line; a view kept at the bottom is
// put there before and after.
void cSlicedFill::put_in_front(std::string_view text)
{
    if (m_follow_end) keep_end();
    insert_at_start(*m_target, text);
    if (m_follow_end) keep_end();
}

// At once: the toolkit's own scrolling glides there, to a place that the
// next slice has moved.
double cSlicedFill::keep_end()
{
#ifdef __WXGTK__
    if (auto* view = text_view_of(*m_target)) {
        GtkAdjustment* adjustment = gtk_scrollable_get_vadjustment(GTK_SCROLLABLE(view));
        const double height = gtk_adjustment_get_upper(adjustment);
        gtk_adjustment_set_value(adjustment, height - gtk_adjustment_get_page_size(adjustment));
        return height;
    }
#endif
    m_target->ShowPosition(m_target->GetLastPosition());
    return static_cast<double>(m_target->GetLastPosition());
}

}  // namespace qzSlicedText
