/*
 * Lays out a scrolling form of labelled widgets and supplies text lines that change height with
 * their contents. build() calls DoLayout(), whose AddWidget() and Newline() calls fill m_lines,
 * and turns those into a sizer. In a text line, an edit first shifts the positions of words
 * awaiting expansion and then queues after_change(), which sets the height and may open a popup
 * for the fragment at the caret. A separator typed after a word starts a keyword lookup on a
 * worker.
 */
#include "qzResizingWidgets.hpp"

#include "qzExceptionText.hpp"
#include "qzGuiHelpers.hpp"
#include "qzI18N.hpp"
#include "qzLog2.hpp"
#include "qzPG2Expansions.hpp"
#include "qzDispatcherEvents.hpp"

#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/combobox.h>
#include <wx/dialog.h>
#include <wx/display.h>
#include <wx/gauge.h>
#include <wx/radiobox.h>
#include <wx/radiobut.h>
#include <wx/sizer.h>
#include <wx/spinctrl.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/tglbtn.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace qzResizingWidgets {

namespace {

const qzLog2::cLogger _log("qz.ui");

using qzGuiHelpers::from_wx;
using qzGuiHelpers::to_wx;
using qzI18N::subst;
using qzI18N::tr;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Runs before the base class is constructed, so a wrong or null parent throws before a control
// exists; window() relies on this check for its static_cast.
wxWindow* checked_parent(wxWindow* parent)
{
    if (dynamic_cast<cResizingWindow*>(parent) == nullptr)
        throw std::invalid_argument(subst("parent of %s MUST be a ResizingWindow", {"cResizingSTC"}));
    return parent;
}

}  // namespace

// Works on single bytes: those of a multi-byte UTF-8 letter match nothing here and so count as
// part of a word.
bool is_keyword_separator(char c)
{
    return std::strchr("!?'\".,:;)}]", c) != nullptr || c == ' ' || c == '\t' || c == '\r' || c == '\n' ||
           c == '\v' || c == '\f';
}

std::string last_word(const std::string& text)
{
    std::size_t start = text.size();
    while (start > 0 && !is_keyword_separator(text[start - 1])) --start;
    return text.substr(start);
}

// Returns the byte range [start, end) of the piece between semicolons that holds the caret,
// without surrounding blanks. For "ab; cd ;ef" and caret 5 the semicolons at 2 and 7 give 3 to 7,
// trimmed to {4, 6}, "cd". A piece of blanks alone yields an empty range.
std::pair<std::size_t, std::size_t> fragment_at(const std::string& text, std::size_t caret)
{
    caret = std::min(caret, text.size());
    const auto before = caret == 0 ? std::string::npos : text.rfind(';', caret - 1);
    std::size_t start = before == std::string::npos ? 0 : before + 1;
    std::size_t end = text.find(';', caret);
    if (end == std::string::npos) end = text.size();
    while (start < end && is_blank(text[start])) ++start;
    while (end > start && is_blank(text[end - 1])) --end;
    return {start, end};
}

// ---------------------------------------------------------------------------
// the window

cResizingWindow::cResizingWindow(wxWindow* parent, wxWindowID id, const wxPoint& pos, const wxSize& size)
    : wxScrolledWindow(parent, id, pos, size, wxVSCROLL | wxTAB_TRAVERSAL)
{
    SetScrollRate(0, k_scroll_step);
}

void cResizingWindow::DoLayout()
{
    _log.error("[{}] forgot to override DoLayout()", qzGuiHelpers::class_name(typeid(*this)));
}

// Must run once the derived class is constructed: a call from this base constructor would reach
// the DoLayout() above. Further calls do nothing because m_grid is set.
void cResizingWindow::build()
{
    if (m_grid != nullptr) return;
    DoLayout();
    auto* grid = new wxFlexGridSizer(2, 2, 2);
    grid->AddGrowableCol(1);
    for (const auto& line : m_lines) {
        if (line.empty()) continue;
        // Only the first label of a line goes into the grid's left column; further labels sit
        // inside the row. Without the spacer in its place, an unlabelled line would shift later
        // cells by one column.
        if (line.front().label != nullptr)
            grid->Add(line.front().label, wxSizerFlags().Right().Top().Border(wxTOP, 2));
        else
            grid->Add(1, 1);
        auto* row = new wxBoxSizer(wxHORIZONTAL);
        row->Add(line.front().instance, wxSizerFlags(1).Expand());
        for (std::size_t i = 1; i < line.size(); ++i) {
            if (line[i].label != nullptr) row->Add(line[i].label, wxSizerFlags().Top().Border(wxLEFT | wxRIGHT, 3));
            row->Add(line[i].instance, wxSizerFlags(1).Expand());
        }
        grid->Add(row, wxSizerFlags(1).Expand());
    }
    grid->Add(1, 1);
    m_grid = grid;
    SetSizer(grid);
    grid->FitInside(this);
    Layout();
}

// The label doubles as the key for GetValue() and SetValue(); without one both skip the widget,
// though Clear() still resets it. m_lines must already hold a line, as back() needs one.
void cResizingWindow::AddWidget(wxWindow* widget, const std::optional<std::string>& label)
{
    cEntry entry{.id = label, .instance = widget};
    if (label) {
        entry.label = new wxStaticText(this, wxID_ANY, to_wx(*label), wxDefaultPosition, wxDefaultSize, wxALIGN_RIGHT);
    }
    m_lines.back().push_back(entry);
}

void cResizingWindow::Newline() { m_lines.emplace_back(); }

// The widget sits in a row sizer nested in the grid, hence the recursive lookup. FitInside()
// updates the scroll range to the new total height.
void cResizingWindow::ReSize(wxWindow* widget, int new_height)
{
    if (m_grid == nullptr) return;
    auto* item = m_grid->GetItem(widget, true);
    if (item == nullptr) return;
    widget->SetMinSize(wxSize(widget->GetMinSize().x, new_height));
    item->SetMinSize(widget->GetMinSize());
    Layout();
    FitInside();
}

// The widget's position depends on the current scrolling, so it is made unscrolled before the
// caret offset is added. Scroll() counts in steps: with a step of 10 pixels, y = 57 would give 5.
void cResizingWindow::EnsureVisible(wxWindow* widget, int cur_x, int cur_y)
{
    const wxPoint at = CalcUnscrolledPosition(widget->GetPosition()) + wxPoint(cur_x, cur_y);
    Scroll(-1, std::max(0, at.y) / k_scroll_step);
}

std::vector<wxWindow*> cResizingWindow::widgets() const
{
    std::vector<wxWindow*> all;
    for (const auto& line : m_lines)
        for (const auto& e : line) all.push_back(e.instance);
    return all;
}

std::map<std::string, cSTCval> cResizingWindow::GetValue() const
{
    std::map<std::string, cSTCval> values;
    for (const auto& line : m_lines) {
        for (const auto& e : line) {
            if (!e.id) continue;
            cSTCval v;
            if (auto* stc = dynamic_cast<cResizingSTC*>(e.instance)) {
                v.text = stc->text();
                v.data = stc->GetData();
            } else if (auto* plain = dynamic_cast<wxStyledTextCtrl*>(e.instance)) {
                v.text = from_wx(plain->GetText());
            } else if (auto* choice = dynamic_cast<wxChoice*>(e.instance)) {
                v.selection = choice->GetSelection();
            } else if (auto* radio = dynamic_cast<wxRadioBox*>(e.instance)) {
                v.selection = radio->GetSelection();
            } else if (auto* entry = dynamic_cast<wxTextEntry*>(e.instance)) {
                v.value = from_wx(entry->GetValue());
            } else if (auto* check = dynamic_cast<wxCheckBox*>(e.instance)) {
                v.value = check->GetValue();
            } else if (auto* toggle = dynamic_cast<wxToggleButton*>(e.instance)) {
                v.value = toggle->GetValue();
            } else if (auto* spin = dynamic_cast<wxSpinCtrl*>(e.instance)) {
                v.value = spin->GetValue();
            }
            values[*e.id] = std::move(v);
        }
    }
    return values;
}

// Widgets whose id is absent from the map stay as they are, but a text control whose entry has no
// text is emptied. A value of another type is ignored: a spin control takes exactly an int, not a
// long.
void cResizingWindow::SetValue(const std::map<std::string, cSTCval>& values)
{
    for (const auto& line : m_lines) {
        for (const auto& e : line) {
            if (!e.id) continue;
            auto it = values.find(*e.id);
            if (it == values.end()) continue;
            const auto& v = it->second;
            if (auto* line = dynamic_cast<cResizingSTC*>(e.instance)) {
                line->SetText(to_wx(v.text.value_or("")));
            } else if (auto* stc = dynamic_cast<wxStyledTextCtrl*>(e.instance)) {
                stc->SetText(to_wx(v.text.value_or("")));
            } else if (auto* choice = dynamic_cast<wxChoice*>(e.instance)) {
                if (v.selection) choice->SetSelection(*v.selection);
            } else if (auto* radio = dynamic_cast<wxRadioBox*>(e.instance)) {
                if (v.selection) radio->SetSelection(*v.selection);
            } else if (auto* entry = dynamic_cast<wxTextEntry*>(e.instance)) {
                if (const auto* s = std::any_cast<std::string>(&v.value)) entry->ChangeValue(to_wx(*s));
            } else if (auto* check = dynamic_cast<wxCheckBox*>(e.instance)) {
                if (const auto* b = std::any_cast<bool>(&v.value)) check->SetValue(*b);
            } else if (auto* toggle = dynamic_cast<wxToggleButton*>(e.instance)) {
                if (const auto* b = std::any_cast<bool>(&v.value)) toggle->SetValue(*b);
            } else if (auto* spin = dynamic_cast<wxSpinCtrl*>(e.instance)) {
                if (const auto* i = std::any_cast<int>(&v.value)) spin->SetValue(*i);
            }
        }
    }
}

// Lists go to their first entry, spin controls to their minimum, which need not be 0. The combo
// box is tested ahead of wxTextEntry, which it also is, so that it is not blanked.
void cResizingWindow::Clear()
{
    for (wxWindow* w : widgets()) {
        if (auto* line = dynamic_cast<cResizingSTC*>(w)) {
            line->SetText(wxString());
        } else if (auto* stc = dynamic_cast<wxStyledTextCtrl*>(w)) {
            stc->SetText(wxString());
        } else if (auto* toggle = dynamic_cast<wxToggleButton*>(w)) {
            toggle->SetValue(false);
        } else if (auto* check = dynamic_cast<wxCheckBox*>(w)) {
            check->SetValue(false);
        } else if (auto* radio_btn = dynamic_cast<wxRadioButton*>(w)) {
            radio_btn->SetValue(false);
        } else if (auto* gauge = dynamic_cast<wxGauge*>(w)) {
            gauge->SetValue(0);
        } else if (auto* combo = dynamic_cast<wxComboBox*>(w)) {
            if (combo->GetCount() > 0) combo->SetSelection(0);
        } else if (auto* choice = dynamic_cast<wxChoice*>(w)) {
            if (choice->GetCount() > 0) choice->SetSelection(0);
        } else if (auto* radio = dynamic_cast<wxRadioBox*>(w)) {
            if (radio->GetCount() > 0) radio->SetSelection(0);
        } else if (auto* spin = dynamic_cast<wxSpinCtrl*>(w)) {
            spin->SetValue(spin->GetMin());
        } else if (auto* entry = dynamic_cast<wxTextEntry*>(w)) {
            entry->ChangeValue(wxString());
        }
    }
}

// ---------------------------------------------------------------------------
// the line

cResizingSTC::cResizingSTC(wxWindow* parent, wxWindowID id, const wxPoint& pos, const wxSize& size, long style,
                           std::any data)
    : wxStyledTextCtrl(checked_parent(parent), id, pos, size, style | wxWANTS_CHARS), m_data(std::move(data))
{
    SetWrapMode(wxSTC_WRAP_WORD);
    SetEOLMode(wxSTC_EOL_LF);
    // Styles are ours: nothing restyles the text behind our back.
    SetLexer(wxSTC_LEX_CONTAINER);
    for (int margin = 0; margin < 5; ++margin) SetMarginWidth(margin, 0);
    SetUseHorizontalScrollBar(false);
    SetUseVerticalScrollBar(false);
    StyleSetBold(STYLE_ERROR, true);
    StyleSetForeground(STYLE_ERROR, *wxRED);
    StyleSetForeground(STYLE_EMBED, wxColour(0x40, 0x40, 0xB0));
    // Scintilla refuses user edits inside text of an unchangeable style, so an embedded summary
    // stays whole.
    StyleSetChangeable(STYLE_EMBED, false);
    // One text line high to begin with; the text makes it grow.
    if (size.y <= 0) SetMinSize(wxSize(GetMinSize().x, TextHeight(0) + 4));

    Bind(wxEVT_STC_MODIFIED, &cResizingSTC::on_modified, this);
    // Sent for typed characters, not for text put in by the program, so an inserted expansion does
    // not start further lookups.
    Bind(wxEVT_STC_CHARADDED, &cResizingSTC::on_char_added, this);
    Bind(wxEVT_KEY_DOWN, &cResizingSTC::on_key_down, this);
    Bind(wxEVT_KEY_UP, &cResizingSTC::on_key_up, this);
}

cResizingWindow* cResizingSTC::window() const { return static_cast<cResizingWindow*>(GetParent()); }

void cResizingSTC::set_keywords(std::optional<cPopupKeywords> popup_keywords)
{
    if (popup_keywords) m_popup_keywords = std::move(*popup_keywords);
}

// The base SetText() is not virtual, so calls must go through this class for the edit to count as
// the program's. on_modified() runs inside the base call and sees the raised counter;
// after_change() then adjusts the height but opens no popup.
void cResizingSTC::SetText(const wxString& text)
{
    ++m_program_edit;
    wxStyledTextCtrl::SetText(text);
    --m_program_edit;
}

// Returns UTF-8 bytes, so an index into the result equals a Scintilla position; fragments and
// keyword positions depend on that. GetTextRaw() is not const, hence the cast.
std::string cResizingSTC::text() const
{
    const auto raw = const_cast<cResizingSTC*>(this)->GetTextRaw();
    return raw.data() == nullptr ? std::string() : std::string(raw.data(), raw.length());
}

// Replaces the bytes [start, end); equal values insert. Styling comes last because it applies to
// the new bytes.
void cResizingSTC::replace_text(int start, int end, const std::string& text, std::optional<int> style)
{
    ++m_program_edit;
    SetTargetStart(start);
    SetTargetEnd(end);
    ReplaceTargetRaw(text.c_str(), static_cast<int>(text.size()));
    if (style) {
        StartStyling(start);
        SetStyling(static_cast<int>(text.size()), *style);
    }
    --m_program_edit;
}

// Relies on m_fragment as left by the last after_change(). With "ab; $xx" and fragment {4, 7}, the
// summary "foo" gives "ab; foo;" and puts the caret at 8, behind the semicolon, where a new
// fragment begins.
void cResizingSTC::Embed(const std::string& text)
{
    const auto [start, end] = m_fragment;
    const std::string embedded = text + ";";
    replace_text(static_cast<int>(start), static_cast<int>(end), embedded, STYLE_EMBED);
    GotoPos(static_cast<int>(start + embedded.size()));
    SetFocus();
}

// Typing goes on during the lookup, so the position lives in a shared cPendingKeyword that
// m_pending also holds: move_pending_keywords() can shift it or set it to -1 until the answer
// arrives. The worker gets just a copy of the keyword.
void cResizingSTC::replace_keyword_with_expansion(const std::string& keyword, int position)
{
    auto pending = std::make_shared<cPendingKeyword>(cPendingKeyword{keyword, position});
    m_pending.push_back(pending);
    auto forget = [this, pending] { std::erase(m_pending, pending); };
    qzTasks::submit(
        [keyword]() -> std::optional<std::string> {
            // Most words are no keyword: the list is read once and kept.
            const auto known = qzPG2::get_text_expansion_keywords();
            if (std::none_of(known.begin(), known.end(), [&](const auto& k) { return k.keyword == keyword; }))
                return std::nullopt;
            return qzPG2::expand_keyword(keyword);
        },
        [this, pending, forget](std::optional<std::string> expansion) {
            forget();
            if (!expansion || expansion->empty()) return;
            const std::string& keyword = pending->keyword;
            const int position = pending->position;
            // The user went on typing meanwhile: the keyword must still
            // stand where it was found, as a word of its own.
            const std::string now = text();
            const auto at = static_cast<std::size_t>(position);
            if (position < 0 || at + keyword.size() > now.size() || now.compare(at, keyword.size(), keyword) != 0) {
                _log.debug("keyword [{}] no longer at {}, not expanded", keyword, position);
                return;
            }
            // Text typed directly behind the keyword does not move or cancel it in
            // move_pending_keywords(); "bp" grown into "bpx" is caught here.
            const auto after = at + keyword.size();
            if ((at > 0 && !is_keyword_separator(now[at - 1])) ||
                (after < now.size() && !is_keyword_separator(now[after]))) {
                _log.debug("keyword [{}] at {} is part of a longer word now, not expanded", keyword, position);
                return;
            }
            // Read before the replacement. For "pt: bp " with the caret at 7, "bp" at 4 and an
            // expansion of 14 bytes, delta is 12 and the caret ends at 19, still behind the blank.
            const int caret = GetCurrentPos();
            const int delta = static_cast<int>(expansion->size()) - static_cast<int>(keyword.size());
            // Keywords still waiting after this one move with the change (on_modified).
            replace_text(position, static_cast<int>(after), *expansion);
            // Typing goes on where it was, after the separator.
            GotoPos(caret > position ? caret + delta : caret);
            caret_into_view();
        },
        [keyword, forget](std::exception_ptr e) {
            forget();
            _log.error("cannot expand keyword [{}]: {}", keyword, qzExceptionText::error_text(e));
        },
        {.lifetime = m_lifetime.token()});
}

void cResizingSTC::SetFocus()
{
    wxStyledTextCtrl::SetFocus();
    caret_into_view();
}

void cResizingSTC::caret_into_view()
{
    const wxPoint caret = PointFromPosition(GetCurrentPos());
    window()->EnsureVisible(this, caret.x, caret.y);
}

void cResizingSTC::on_modified(wxStyledTextEvent& event)
{
    event.Skip();
    if ((event.GetModificationType() & (wxSTC_MOD_INSERTTEXT | wxSTC_MOD_DELETETEXT)) == 0) return;
    // Done at once rather than in after_change(), since positions must follow each edit in the
    // order it happens.
    move_pending_keywords(event.GetPosition(), event.GetLength(),
                          (event.GetModificationType() & wxSTC_MOD_INSERTTEXT) != 0);
    // The layout of the text is settled only after the change, and a
    // popup cannot be shown from inside it.
    const bool by_user = m_program_edit == 0;
    // by_user is captured here because m_program_edit has dropped back by the time the queued call
    // runs.
    CallAfter([this, by_user] { after_change(by_user); });
}

// For "bp" at 4 to 6: inserting 3 bytes at 4 moves it to 7, at 5 cancels it, at 6 leaves it.
// Deleting [0, 3) moves it to 1, while deleting [3, 5) overlaps it and cancels it. A cancelled
// entry stays at -1 until its lookup ends.
void cResizingSTC::move_pending_keywords(int position, int length, bool inserted)
{
    for (auto& pending : m_pending) {
        if (pending->position < 0) continue;
        const int start = pending->position;
        const int end = start + static_cast<int>(pending->keyword.size());
        if (inserted) {
            if (position <= start) pending->position += length;
            else if (position < end) pending->position = -1;  // typed into the keyword
        } else if (position + length <= start) {
            pending->position -= length;
        } else if (position < end) {
            pending->position = -1;  // the keyword was (partly) deleted
        }
    }
}

// A third of the display's usable height, but at least three text lines: 1080 pixels and 16-pixel
// lines give max(52, 360) = 360. A control on no display is measured against display 0.
int cResizingSTC::max_height() const
{
    const int display = wxDisplay::GetFromWindow(this);
    const int screen = wxDisplay(display == wxNOT_FOUND ? 0u : static_cast<unsigned>(display)).GetClientArea().height;
    return std::max(3 * const_cast<cResizingSTC*>(this)->TextHeight(0) + 4, screen / 3);
}

void cResizingSTC::after_change(bool by_user)
{
    if (GetLength() == 0) return;
    const int line_height = TextHeight(0);
    // A text far longer than the line may grow to is told by its line count
    // or its length (no letter is narrower than an "i"), not by wrapping all
    // of it.
    const int limit = max_height();
    const int rows_shown = limit / std::max(1, line_height) + 1;
    // (Not fewer than 40 a row: a line not laid out yet is not told long.)
    const int letters_per_row = std::max(40, GetClientSize().x / std::max(1, TextWidth(wxSTC_STYLE_DEFAULT, "i")));
    const bool beyond = static_cast<long>(GetLineCount()) >= rows_shown ||
                        static_cast<long>(GetLength()) > static_cast<long>(rows_shown) * letters_per_row;
    // A text beyond the limit gets a height just above it, enough to grow the control fully and
    // turn on the scroll bar. Otherwise the wrapped rows are measured.
    const int text_height =
        beyond ? limit + line_height : PointFromPosition(GetLength()).y - PointFromPosition(0).y + line_height;
    const int visible = GetSize().y;
    if (line_height > 0) {
        if (visible < text_height && visible < limit) {
            const int lines = (text_height - visible + line_height - 1) / line_height;
            window()->ReSize(this, std::min(limit, visible + lines * line_height));
        } else if (visible - line_height > text_height) {
            // Shrinks by one line per change, and only when the text still fits afterwards, so
            // growing and shrinking do not alternate.
            window()->ReSize(this, visible - line_height);
        }
    }
    // At its limit the line scrolls.
    SetUseVerticalScrollBar(text_height > GetSize().y);
    const std::string now = text();
    m_fragment = fragment_at(now, static_cast<std::size_t>(GetCurrentPos()));
    if (!by_user) return;
    const std::string fragment = now.substr(m_fragment.first, m_fragment.second - m_fragment.first);
    if (m_popup_keywords.contains(fragment)) handle_popup_keyword(fragment);
}

void cResizingSTC::handle_popup_keyword(const std::string& keyword)
{
    const auto& entry = m_popup_keywords.at(keyword);
    if (!entry.widget_factory) {
        qzDispatcher::send_statustext(subst(tr("No action configured for keyword [%s]."), {keyword}));
        return;
    }
    wxWindow* top = wxGetTopLevelParent(this);
    const wxPoint caret = top->ScreenToClient(ClientToScreen(PointFromPosition(GetCurrentPos())));
    wxWindow* made = nullptr;
    try {
        made = entry.widget_factory({.parent = top,
                                     .position = caret,
                                     .size = wxSize(400, 300),
                                     .style = wxSUNKEN_BORDER,
                                     .data_sink = entry.widget_data_sink});
    } catch (const std::exception& e) {
        _log.error("cannot invoke [{}] for keyword [{}]: {}", entry.factory_name, keyword, e.what());
        qzGuiHelpers::qz_show_error(subst(tr("Cannot invoke [%s] for keyword [%s]."), {entry.factory_name, keyword}),
                                    tr("showing keyword popup"));
        return;
    }
    auto* dialog = dynamic_cast<wxDialog*>(made);
    auto* popup = dynamic_cast<cKeywordPopup*>(made);
    // ShowModal() needs the dialog and get_summary() the popup interface, so one object must be
    // both. A null result from the factory fails the same test.
    if (dialog == nullptr || popup == nullptr) {
        _log.error("keyword [{}]: action [{}] gave no popup dialog", keyword, entry.factory_name);
        _log.error("a popup must be a wxDialog offering get_summary()");
        if (made != nullptr) made->Destroy();
        qzDispatcher::send_statustext(
            subst(tr("Action [%s] on keyword [%s] is invalid."), {entry.factory_name, keyword}));
        return;
    }
    // The summary is copied into the lambda now, before Destroy(); the embedding itself waits
    // until this handler has finished.
    if (dialog->ShowModal() == wxID_OK) CallAfter([this, summary = popup->get_summary()] { Embed(summary); });
    dialog->Destroy();
}

void cResizingSTC::on_char_added(wxStyledTextEvent& event)
{
    event.Skip();
    const int key = event.GetKey();
    if (key <= 0 || key > 127 || !is_keyword_separator(static_cast<char>(key))) return;
    if (GetLength() == 1) return;
    // The caret already stands behind the separator. For "pt: bp " it is 7, the word before it is
    // "bp" and its position 7 - 1 - 2 = 4.
    const int caret = GetCurrentPos();
    const int line_start = PositionFromLine(LineFromPosition(caret));
    // The line up to the separator just typed.
    const auto raw = GetTextRangeRaw(line_start, caret - 1);
    const std::string before = raw.data() == nullptr ? std::string() : std::string(raw.data(), raw.length());
    const std::string word = last_word(before);
    if (word.empty()) return;
    // Whether it is a keyword is looked up with its expansion, on a worker.
    // Registered now, not after this event: text changed before the lookup
    // starts (another expansion arriving) must move it too.
    replace_keyword_with_expansion(word, caret - 1 - static_cast<int>(word.size()));
}

// Tab is not passed on even when there is no neighbour to focus, so it inserts no tab character.
void cResizingSTC::on_key_down(wxKeyEvent& event)
{
    if (event.GetKeyCode() != WXK_TAB) return event.Skip();
    cResizingSTC* to = event.ShiftDown() ? prev_in_tab_order : next_in_tab_order;
    if (to != nullptr) to->SetFocus();
}

// Arrow keys move the caret without modifying the text, so on_modified() would not bring it into
// view.
void cResizingSTC::on_key_up(wxKeyEvent& event)
{
    event.Skip();
    caret_into_view();
}

}  // namespace qzResizingWidgets
