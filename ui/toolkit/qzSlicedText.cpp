/*
 * Cuts a UTF-8 text into slices and feeds them to a text control, the first from fill() and the
 * rest from the control's idle events. m_text and m_at hold the progress: append_next() advances
 * m_at, and cancel() resets both after the last slice.
 */
#include "qzSlicedText.hpp"

#include "qzGuiHelpers.hpp"

#include <wx/event.h>

#include <algorithm>

namespace qzSlicedText {

namespace {

// UTF-8 continuation bytes have the form 10xxxxxx: of "é" (C3 A9), only A9 matches.
bool continues_character(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The toolkit deletes a text of megabytes far faster in pieces from its end
// (milliseconds) than at once (most of a second).
void clear(wxTextCtrl& target)
{
    constexpr long k_piece = 64 * 1024;
    for (long end = target.GetLastPosition(); end > 0; end = target.GetLastPosition())
        target.Remove(std::max(0L, end - k_piece), end);
}

}  // namespace

std::size_t slice_end(std::string_view text, std::size_t from, std::size_t max_bytes)
{
    // A limit of zero would give empty slices and a fill that never ends.
    max_bytes = std::max<std::size_t>(max_bytes, 1);
    if (from >= text.size() || text.size() - from <= max_bytes) return text.size();
    const std::size_t limit = from + max_bytes;
    // For "ab\ncd" and 4 bytes from 0, the break at 2 ends the slice at 3. A break before `from`
    // belongs to an earlier slice.
    if (const auto nl = text.rfind('\n', limit - 1); nl != std::string_view::npos && nl >= from) return nl + 1;
    std::size_t end = limit;
    while (end > from && continues_character(text[end])) --end;
    if (end == from)
        for (end = from + 1; end < text.size() && continues_character(text[end]);) ++end;
    return end;
}

cSlicedFill::cSlicedFill(wxTextCtrl* target, std::size_t slice_bytes) : m_target(target), m_slice_bytes(slice_bytes)
{
    m_target->Bind(wxEVT_IDLE, &cSlicedFill::on_idle, this);
}

cSlicedFill::~cSlicedFill()
{
    if (m_target) m_target->Unbind(wxEVT_IDLE, &cSlicedFill::on_idle, this);
}

void cSlicedFill::fill(std::string text, eView view)
{
    if (!m_target) return cancel();
    m_text = std::move(text);
    m_view = view;
    const std::size_t end = slice_end(m_text, 0, m_slice_bytes);
    clear(*m_target);
    m_target->ChangeValue(qzGuiHelpers::to_wx(std::string_view(m_text).substr(0, end)));
    m_at = end;
    m_target->ShowPosition(view == eView::end ? m_target->GetLastPosition() : 0);
    if (!filling()) cancel();
}

void cSlicedFill::cancel()
{
    // The swap gives the memory back, which clear() need not do.
    std::string().swap(m_text);
    m_at = 0;
}

void cSlicedFill::on_idle(wxIdleEvent& event)
{
    event.Skip();
    if (!filling()) return;
    append_next();
    // Without this request the next slice would wait until some other event makes the loop idle
    // again.
    if (filling()) event.RequestMore();
}

void cSlicedFill::append_next()
{
    const std::size_t end = slice_end(m_text, m_at, m_slice_bytes);
    m_target->AppendText(qzGuiHelpers::to_wx(std::string_view(m_text).substr(m_at, end - m_at)));
    m_at = end;
    if (filling()) return;
    if (m_view == eView::end) m_target->ShowPosition(m_target->GetLastPosition());
    cancel();
}

}  // namespace qzSlicedText
