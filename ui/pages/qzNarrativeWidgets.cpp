/*
 * Shows and edits the notes of the active patient: a problem list, the recent notes of the
 * selected problem, the fields of the current encounter and a notebook of SOAP editors. A patient
 * change empties the page, then a worker reads the problem list and the editors to open first, and
 * its answer fills the controls. A save goes from the page through the notebook to one editor,
 * which gathers its note, has a worker store it and answers through a callback; the notebook then
 * drops the stored editor. Workers get copies of what they need, while controls and questions are
 * handled in the callbacks. The saving flag of each editor and the busy flag of the encounter
 * decide which buttons can be used. An editor makes its lines when it first comes to the front, so
 * one never shown counts as empty.
 */
#include "qzNarrativeWidgets.hpp"

#include "qzCfg.hpp"
#include "qzClinicalRecord.hpp"
#include "qzClinicalRecordProblems.hpp"
#include "qzDateTime.hpp"
#include "qzExceptionText.hpp"
#include "qzExitSaves.hpp"
#include "qzGuiHelpers.hpp"
#include "qzI18N.hpp"
#include "qzLog2.hpp"
#include "qzPG2.hpp"
#include "qzPG2Expansions.hpp"
#include "qzPersonPatient.hpp"
#include "qzDispatcherEvents.hpp"
#include "qzScreenFit.hpp"
#include "qzSurgery.hpp"
#include "qzTools.hpp"
#include "qzUtf8.hpp"
#include "qzVisualSoapWidgets.hpp"
#include "qzWindowEvents.hpp"

#include <wx/display.h>
#include <wx/msgdlg.h>
#include <wx/textdlg.h>
#include <wx/utils.h>
#include <wx/weakref.h>
#include <wx/wupdlock.h>

#ifdef __WXGTK__
#include <gtk/gtk.h>
#endif

#include <algorithm>
#include <cwctype>
#include <exception>
#include <initializer_list>
#include <stdexcept>

namespace qzNarrativeWidgets {

namespace {

const qzLog2::cLogger _log("qz.ui.notes");

using qzEMRStructItems::cEncounter;
using qzEMRStructItems::cEpisode;
using qzEMRStructItems::cProblem;
using qzGuiHelpers::from_wx;
using qzGuiHelpers::to_wx;
using qzI18N::subst;
using qzI18N::tr;
using qzValue::cValue;

// The toolkit's own window of a scrolling control, when it has one.
#ifdef __WXGTK__
GtkScrolledWindow* scrolled_window_of(wxWindow* window)
{
    // Null is the answer both for a window that has no native handle yet and for a control whose
    // outer widget is no scrolled window, so callers test the pointer before they use it.
    auto* handle = window->GetHandle();
    return handle != nullptr && GTK_IS_SCROLLED_WINDOW(handle) ? GTK_SCROLLED_WINDOW(handle) : nullptr;
}
#endif

// Scroll bars drawn for good, not only while the pointer is over the
// window: what a user does not see, he does not scroll to.
void with_scroll_bars_always_drawn(wxWindow* window)
{
#ifdef __WXGTK__
    if (auto* scrolled = scrolled_window_of(window)) gtk_scrolled_window_set_overlay_scrolling(scrolled, FALSE);
#else
    (void)window;
#endif
}

// The longest tab label left whole, in characters. A longer one is cut to two characters less and
// gets an ellipsis, see problem_tab_label().
constexpr std::size_t k_tab_label_max = 23;
// Counted in characters, not bytes: a name with accented letters may take more than 45 bytes.
constexpr std::size_t k_episode_name_max = 45;
constexpr std::size_t k_caption_max = 35;

using qzGuiHelpers::trimmed;

// Absent, empty and all-blank text become the same nullopt, other text comes back trimmed: "  "
// gives nullopt, " flu " gives "flu". encounter_modified() relies on this to see no difference
// between a field left empty and a missing value in the record.
std::optional<std::string> none_if_blank(const std::string& text)
{
    auto t = std::string(qzTools::trim(text));
    if (t.empty()) return std::nullopt;
    return t;
}

// False for a new problem too, not just for a health issue. The editor needs an episode exactly
// when this is true.
bool is_episode_problem(const std::optional<cProblem>& p) { return p && p->type() == "episode"; }

std::string problem_name(const cProblem& p) { return p.problem(); }

// Null means that no patient is connected. A record that cannot be reached yet shows as an
// exception from get_emr() instead, and callers that may run that early catch it.
std::shared_ptr<qzClinicalRecord::cClinicalRecord> active_emr()
{
    qzPerson::qzCurrentPatient holder;
    if (!holder.connected()) return nullptr;
    return holder.patient()->get_emr();
}

std::string month_of(const cValue& v)
{
    // A null value, or one that holds no timestamp, gives an empty text; 15 March 2024 gives
    // "03/2024".
    const auto* dt = v.get_if<qzDateTime::cDateTime>();
    if (!dt) return {};
    return qzDateTime::pydt_strftime(*dt, {.format = "%m/%Y", .accuracy = qzDateTime::acc_days});
}

using qzClinicalRecord::last_but_one_encounter;

}  // namespace

// ---------------------------------------------------------------------------
// window-free rules

std::string problem_tab_label(const std::string& name)
{
    // Measured and cut as wxString rather than on the UTF-8 bytes, so an accented letter counts
    // once. 23 characters stay as they are; of 24 the first 21 are kept and the ellipsis makes 22.
    wxString w = to_wx(name);
    if (w.length() <= k_tab_label_max) return name;
    return from_wx(w.Left(k_tab_label_max - 2)) + "\u2026";
}

// Opening brackets are no separators, so they stay part of the word behind them: in "(bp" the word
// is "(bp", which does not match a keyword "bp".
bool is_keyword_separator(wchar_t c)
{
    static const std::wstring k_marks = L"!?'\".,:;)}]";
    return k_marks.find(c) != std::wstring::npos || std::iswspace(static_cast<wint_t>(c));
}

wxString word_before_caret(const wxString& line_to_caret)
{
    // Walks back from the caret to the nearest separator. For "see bp" it starts at 6, stops at 4
    // behind the space and answers "bp". Right behind a separator, or on an empty line, the word
    // is empty.
    std::size_t start = line_to_caret.length();
    while (start > 0 && !is_keyword_separator(line_to_caret[start - 1])) --start;
    return line_to_caret.Mid(start);
}

// The first candidate that is present wins, even a blank one, so callers pass blank texts as
// nullopt to let the next one have its turn. With no candidate the name is empty. Line breaks
// become slashes because the name goes into a one-line entry: "cough\nfever" gives "cough//fever".
std::string default_episode_name(const std::vector<std::optional<std::string>>& candidates)
{
    std::string name;
    for (const auto& c : candidates) {
        if (c) {
            name = *c;
            break;
        }
    }
    name = std::string(qzTools::trim(name));
    std::string out;
    // Going byte by byte does no harm to UTF-8 text: the bytes of CR and LF do not occur inside a
    // multi-byte character.
    for (char ch : name) {
        if (ch == '\r' || ch == '\n')
            out += "//";
        else
            out += ch;
    }
    return out;
}

std::string cut_episode_name(const std::string& name) { return qzUtf8::first_chars(name, k_episode_name_max); }

// Gives each line its category by its place in the array and leaves blank lines out: {"", "BP
// 120/80 ", "", "rest"} gives ("o", "BP 120/80") and ("p", "rest"). An empty result therefore
// means that nothing was written, which is what empty() tests.
cSoapNotes soap_notes(const std::array<std::string, 4>& lines)
{
    // In the order of the lines handed in, which soap() takes from fields(). Changing one order
    // without the other files texts under the wrong category.
    static const char* const k_cats[] = {"s", "o", "a", "p"};
    cSoapNotes notes;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        auto text = std::string(qzTools::trim(lines[i]));
        if (!text.empty()) notes.emplace_back(std::string(k_cats[i]), text);
    }
    return notes;
}

// ---------------------------------------------------------------------------
// the growing line

wxDEFINE_EVENT(EVT_ETC_LAYOUT_NEEDED, wxCommandEvent);
// Sent by an editor when its save begins (int 1) and ends (int 0). As a command event it travels
// up through the notebook to the page, which sets its save buttons by it.
wxDEFINE_EVENT(EVT_SOAP_SAVING, wxCommandEvent);

// The caller's style is widened, not replaced: the control has to be multi-line to wrap, and it
// starts without a vertical scroll bar because its height follows the text.
cExpandoTextCtrl::cExpandoTextCtrl(wxWindow* parent, wxWindowID id, const wxString& value, const wxPoint& pos,
                                   const wxSize& size, long style)
    : wxTextCtrl(parent, id, value, pos, size, style | wxTE_MULTILINE | wxTE_NO_VSCROLL)
{
    // Must agree with the minimum height set next: adjust_height() compares with m_lines and does
    // nothing while the count is the same.
    m_lines = 1;
    SetMinSize(wxSize(-1, height_for(1)));
    Bind(wxEVT_TEXT, [this](wxCommandEvent& event) {
        adjust_height();
        event.Skip();
    });
    // A new width re-wraps the text.
    Bind(wxEVT_SIZE, [this](wxSizeEvent& event) {
        event.Skip();
        // Queued so that the count is made with the new client width in place. adjust_height()
        // resizes the control and so comes back here, but it returns early once the line count no
        // longer changes, which ends the round.
        CallAfter([this] { adjust_height(); });
    });
}

// The height of the whole control for that many rows: GetSizeFromTextSize() adds borders and
// margins to the bare text height. Zero or fewer lines count as one.
int cExpandoTextCtrl::height_for(int lines) const
{
    const int text_height = std::max(1, lines) * GetCharHeight();
    return GetSizeFromTextSize(-1, text_height).y;
}

// A third of the usable screen height, in rows, but at least three. With 1080 pixels and rows of
// 18 pixels: 1080 / 3 / 18 = 20.
int cExpandoTextCtrl::max_lines() const
{
    // A window that lies on no display, such as one not placed yet, is measured against the first
    // display.
    const int display = wxDisplay::GetFromWindow(this);
    const int screen = wxDisplay(display == wxNOT_FOUND ? 0u : static_cast<unsigned>(display)).GetClientArea().height;
    return std::max(3, screen / 3 / std::max(1, GetCharHeight()));
}

int cExpandoTextCtrl::visual_line_count() const
{
    // The control's own count knows the logical lines only; wrapped ones are
    // estimated from the text's extent against the usable width. Counting
    // stops beyond the most lines shown: a pasted book is not measured.
    const int width = std::max(1, GetClientSize().x - 2 * GetCharWidth());
    // One more than can be shown is all that matters: it tells adjust_height() that the text does
    // not fit and needs a scroll bar.
    const int enough = max_lines() + 1;
    // No letter is narrower than this: a line of more letters fills more
    // than that many rows whatever they are.
    const int narrowest = std::max(1, GetCharWidth() / 4);
    // At least one, so that a control reporting no line still gets one row.
    const int logical = std::max(1, GetNumberOfLines());
    int lines = 0;
    for (int i = 0; i < logical && lines < enough; ++i) {
        const wxString text = GetLineText(i);
        const auto rows_left = static_cast<std::size_t>(enough - lines);
        // Works without measuring the text. With a width of 400 and a narrowest letter of 2
        // pixels, 21 rows left hold 8400 pixels, so a line of 4201 letters (8402 pixels at the
        // least) ends the count here.
        if (text.length() * static_cast<std::size_t>(narrowest) > rows_left * static_cast<std::size_t>(width)) {
            lines = enough;
            break;
        }
        const int extent = text.empty() ? 0 : GetTextExtent(text).x;
        // Rounded up to whole rows: at a width of 400 an extent of 400 is one row and 401 is two.
        // An empty line has extent 0 and still takes its one row.
        lines += std::max(1, (extent + width - 1) / width);
    }
    // A single long line can add more rows than were left, hence the upper bound as well.
    return std::min(std::max(1, lines), enough);
}

// Counts the rows, switches the scroll bar, and on a changed count takes the new height and tells
// the parent. It has to be called by hand after ChangeValue(), which sends no text event.
void cExpandoTextCtrl::adjust_height()
{
    // An empty line is one row: the screen is not asked (a patient change
    // makes a score of empty lines).
    const bool blank = GetLastPosition() == 0;
    const int counted = blank ? 1 : visual_line_count();
    const int lines = blank ? 1 : std::min(counted, max_lines());
    // Before the early return below: at the largest height the number of rows shown stays the same
    // while the text may start or stop fitting.
    show_scroll_bar(counted > lines);
    if (lines == m_lines) return;
    m_lines = lines;
    const int height = height_for(lines);
    // The minimum size makes the parent's sizer keep the new height at its next layout, the size
    // itself takes effect at once.
    SetMinSize(wxSize(-1, height));
    SetSize(wxSize(GetSize().x, height));
    // Travels up to the editor panel, which lays itself out anew. Without it the lines below would
    // stay where they were and overlap the grown one or leave a gap.
    wxCommandEvent event(EVT_ETC_LAYOUT_NEEDED, GetId());
    event.SetEventObject(this);
    event.SetInt(height);
    event.SetExtraLong(lines);
    ProcessWindowEvent(event);
}

void cExpandoTextCtrl::show_scroll_bar(bool show)
{
    // The policy is touched on a real change only, as this runs with each change of the text. On
    // other platforms than GTK the flag is all that changes.
    if (show == m_scrolls) return;
    m_scrolls = show;
#ifdef __WXGTK__
    // Made without one (the text decides the height); GTK's own switch: with
    // none the text view asks for the height of all of its text.
    if (auto* scrolled = scrolled_window_of(this)) {
        gtk_scrolled_window_set_overlay_scrolling(scrolled, FALSE);
        gtk_scrolled_window_set_policy(scrolled, GTK_POLICY_NEVER, show ? GTK_POLICY_ALWAYS : GTK_POLICY_NEVER);
    }
#endif
}

// ---------------------------------------------------------------------------
// the SOAP line

cSoapLineTextCtrl::cSoapLineTextCtrl(wxWindow* parent, wxWindowID id, const wxString& value, const wxPoint& pos,
                                     const wxSize& size, long style)
    : cExpandoTextCtrl(parent, id, value, pos, size, style)
{
    // The character event comes before the text changes, so on_char() sees the line as it was
    // without the pressed key.
    Bind(wxEVT_CHAR, &cSoapLineTextCtrl::on_char, this);
    Bind(wxEVT_SET_FOCUS, &cSoapLineTextCtrl::on_set_focus, this);
}

// Looks for a keyword when a separator is typed, or when Ctrl+Alt+Enter asks for the list of
// matching ones. The lookup runs on a worker, so typing is not held up by it.
void cSoapLineTextCtrl::on_char(wxKeyEvent& event)
{
    // Whatever happens below, the key reaches the text first: the
    // replacement is queued behind it.
    event.Skip();
    // Still without the key being pressed. A text of exactly one character is not looked up, not
    // even on request.
    if (GetValue().length() == 1) return;

    bool explicit_request = false;
    // An exact match of the modifiers: with Shift held as well the key is treated as ordinary
    // typing.
    if (event.GetModifiers() == (wxMOD_CONTROL | wxMOD_ALT)) {
        const int code = event.GetKeyCode();
        if (code != WXK_RETURN && code != WXK_NUMPAD_ENTER) return;
        explicit_request = true;
    } else {
        // Cursor and function keys have no character and end here, like letters and digits, which
        // only make the word longer.
        const wxChar c = event.GetUnicodeKey();
        if (c == WXK_NONE || !is_keyword_separator(c)) return;
    }

    // The separator is not in the text yet, so the word ends right at the caret. In "see bp" with
    // the caret at 6 the word is "bp" and its position 6 - 2 = 4.
    const long caret = GetInsertionPoint();
    long col = 0, line = 0;
    if (!PositionToXY(caret, &col, &line)) return;
    const wxString word = word_before_caret(GetLineText(line).Left(col));
    // An empty word is passed on when the user asked for the list: all candidates are then looked
    // up for an empty fragment.
    if (!explicit_request && word.empty()) return;
    replace_keyword_with_expansion(word, caret - static_cast<long>(word.length()), explicit_request);
}

namespace {

// What a worker found for a typed word: the keywords beginning with a
// fragment (show_list), or the expansion of the one keyword.
struct cKeywordAnswer {
    // Filled only when the list was asked for. With a single candidate the expansion is filled
    // too, and the list needs no showing.
    std::vector<std::string> candidates;
    std::optional<std::string> expansion;
};

}  // namespace

// Looks the keyword up on a worker and leaves the replacing to put_expansion(), which checks the
// text again. The position belongs to the text at the time of the call, so it may no longer hold
// when the answer arrives.
void cSoapLineTextCtrl::replace_keyword_with_expansion(const wxString& keyword, long position, bool show_list)
{
    // A count rather than a flag, because a second word may be finished while the first is looked
    // up. Each answer and each error takes its own one off again.
    ++m_expanding;
    const std::string typed = from_wx(keyword);
    qzTasks::submit(
        [typed, show_list] {
            // The worker gets the typed word and the flag as copies and does not touch the
            // control.
            cKeywordAnswer answer;
            if (show_list) {
                answer.candidates = qzPG2::get_keyword_expansion_candidates(typed);
                // A single match leaves nothing to choose, so it is expanded in the same trip.
                if (answer.candidates.size() == 1) answer.expansion = qzPG2::expand_keyword(answer.candidates.front());
                return answer;
            }
            // Most words are no keyword: the list is read once and kept.
            const auto known = qzPG2::get_text_expansion_keywords();
            // Compared exactly, capitals included: "BP" does not find a keyword "bp".
            if (std::ranges::any_of(known, [&](const qzPG2::cKeyword& k) { return k.keyword == typed; }))
                answer.expansion = qzPG2::expand_keyword(typed);
            return answer;
        },
        [this, keyword, position](cKeywordAnswer answer) {
            --m_expanding;
            if (answer.expansion) return put_expansion(keyword, position, *answer.expansion);
            // No match at all, or a single one without an expansion: there is nothing to offer.
            if (answer.candidates.size() < 2) return;
            // Rows and data come from the same list in the same order, so what is picked is the
            // keyword itself.
            std::vector<qzListWidgets::cRow> rows(answer.candidates.begin(), answer.candidates.end());
            auto picked = qzListWidgets::get_choices_from_list<std::string>(
                {.parent = this,
                 .msg = subst(tr("Several macros match the keyword [%s].\n\nPlease select the expansion you "
                                 "want to happen."),
                              {from_wx(keyword)}),
                 .caption = tr("Selecting text macro"),
                 .choices = rows,
                 .columns = std::vector<std::string>{tr("Keyword")},
                 .data = answer.candidates,
                 .single_selection = true});
            if (!picked || picked->empty()) return;
            // The first count was taken off before the dialog opened, so this second trip needs
            // its own.
            ++m_expanding;
            qzTasks::submit([chosen = picked->front()] { return qzPG2::expand_keyword(chosen); },
                            [this, keyword, position](std::optional<std::string> expansion) {
                                --m_expanding;
                                if (expansion) put_expansion(keyword, position, *expansion);
                            },
                            [this, keyword](std::exception_ptr e) {
                                --m_expanding;
                                _log.error("cannot expand keyword [{}]: {}", from_wx(keyword),
                                           qzLog2::describe_exception(e));
                            },
                            {.lifetime = m_lifetime.token()});
        },
        [this, keyword](std::exception_ptr e) {
            --m_expanding;
            _log.error("cannot expand keyword [{}]: {}", from_wx(keyword), qzLog2::describe_exception(e));
        },
        {.lifetime = m_lifetime.token()});
}

// The last step of both ways, typed and chosen. It changes the text only if the keyword still
// stands exactly where it was found.
void cSoapLineTextCtrl::put_expansion(const wxString& keyword, long position, const std::string& expansion)
{
    // An empty expansion leaves the typed word as it is, rather than deleting it.
    if (expansion.empty()) return;
    // The user may have typed on, or the text changed, since the keyword
    // was found: only the keyword itself is ever replaced.
    const long end = position + static_cast<long>(keyword.length());
    // The bounds are tested first, so that GetRange() is asked for a range within the text.
    if (position < 0 || end > GetLastPosition() || GetRange(position, end) != keyword) {
        _log.info("keyword [{}] no longer at {}: not expanded", from_wx(keyword), position);
        return;
    }
    const wxString replacement = to_wx(expansion);
    // Typing may have gone on behind the keyword while the expansion was
    // read: the caret keeps its place in the text.
    const long caret = GetInsertionPoint();
    Replace(position, end, replacement);
    // "bp" at 4 to 6 replaced by the 14 characters of "blood pressure", with the caret at 7 behind
    // the typed space: 7 + 14 - 2 = 19, again behind that space. A caret in front of the end of
    // the keyword keeps its number.
    const long moved = caret >= end ? caret + static_cast<long>(replacement.length()) - (end - position) : caret;
    SetInsertionPoint(std::min(GetLastPosition(), moved));
    ShowPosition(GetInsertionPoint());
}

void cSoapLineTextCtrl::on_set_focus(wxFocusEvent& event)
{
    event.Skip();
    // Queued until the focus change is through, because the editor panel asks FindFocus() for the
    // line to bring into view.
    CallAfter([this] {
        wxCommandEvent layout(EVT_ETC_LAYOUT_NEEDED, GetId());
        layout.SetEventObject(this);
        ProcessWindowEvent(layout);
    });
}

// ---------------------------------------------------------------------------
// one editor

cSoapNoteExpandoEditAreaPnl::cSoapNoteExpandoEditAreaPnl(wxWindow* parent, wxWindowID id,
                                                         std::optional<cProblem> problem,
                                                         std::optional<cEpisode> episode)
    : wxgSoapNoteExpandoEditAreaPnl(parent, id), m_problem(std::move(problem)), m_episode(std::move(episode))
{
    // begin_note() reads m_episode without a test when the problem is an episode, so such an
    // editor must not come into being without one. The page catches this and tells the user.
    if (is_episode_problem(m_problem) && !m_episode)
        throw std::invalid_argument("an editor of an episode needs the episode as read with its problem");
    // On a small screen the plan and the summary lie below the view: the
    // scroll bar says so.
    with_scroll_bars_always_drawn(this);
    // The lines are children of this panel and their events travel up to it. The handler does not
    // skip, so the notebook does not see them.
    Bind(EVT_ETC_LAYOUT_NEEDED, &cSoapNoteExpandoEditAreaPnl::on_layout_needed, this);
    // A line focused before the editor had its size was placed for a view
    // of a few pixels: placed again for the real one.
    Bind(wxEVT_SIZE, [this](wxSizeEvent& event) {
        event.Skip();
        CallAfter([this] { keep_focused_line_in_view(); });
    });
}

void cSoapNoteExpandoEditAreaPnl::ensure_built() const
{
    // Makes the lines at first need; further calls do nothing. Methods that reach into the lines
    // test built() first or are called only after it has been tested.
    if (built()) return;
    // Making the lines changes no state a caller sees but that they exist.
    auto* self = const_cast<cSoapNoteExpandoEditAreaPnl*>(this);
    // In this order: refresh_summary() does nothing as long as the lines do not exist.
    self->build_lines();
    self->refresh_summary();
    // The problem's visual notes below the lines.
    self->m_visual_notes = new qzVisualSoapWidgets::cVisualSoapPresenterPnl(self);
    // Added behind the lines in the sizer, then the scrolled area is measured again, since the
    // panel had no content when it got its size.
    self->GetSizer()->Add(m_visual_notes, wxSizerFlags(0).Expand());
    m_visual_notes->refresh(m_problem ? std::optional(m_problem->key()) : std::nullopt);
    self->FitInside();
    self->Layout();
}

std::string cSoapNoteExpandoEditAreaPnl::problem_summary() const
{
    // The summary as stored with the problem, trimmed, or empty for a new problem. empty() and
    // refresh() compare the field with it to tell an edited summary from an untouched one.
    if (!m_problem) return {};
    return std::string(qzTools::trim(m_problem->summary().value_or("")));
}

cSoapNotes cSoapNoteExpandoEditAreaPnl::soap() const
{
    std::array<std::string, 4> lines;
    if (!built()) return soap_notes(lines);  // nothing typed in lines never made
    auto f = fields();
    // The order of fields() gives each text its category in soap_notes().
    for (std::size_t i = 0; i < f.size(); ++i) lines[i] = from_wx(f[i]->GetValue());
    return soap_notes(lines);
}

// True when closing the editor would lose nothing. A changed summary alone makes it false, while
// the stored summary shown unchanged does not count as the user's text. Saving, closing and the
// warnings before a patient change all go by this answer.
bool cSoapNoteExpandoEditAreaPnl::empty() const
{
    if (!built()) return true;
    if (!soap().empty()) return false;
    return trimmed(m_TCTRL_summary->GetValue()) == problem_summary();
}

void cSoapNoteExpandoEditAreaPnl::refresh()
{
    if (!built()) return;  // the lines read the problem when they are made
    // A summary the user is editing is his text: it is not replaced.
    if (trimmed(m_TCTRL_summary->GetValue()) == problem_summary()) refresh_summary();
    // ensure_built() makes this panel together with the lines, so the test above covers it as
    // well.
    m_visual_notes->refresh(m_problem ? std::optional(m_problem->key()) : std::nullopt);
}

void cSoapNoteExpandoEditAreaPnl::refresh_summary()
{
    if (!m_problem || !built()) return;
    // ChangeValue() sends no text event, which is what would otherwise adjust the height, so the
    // next call does it.
    m_TCTRL_summary->ChangeValue(to_wx(m_problem->summary().value_or("")));
    m_TCTRL_summary->adjust_height();
}

void cSoapNoteExpandoEditAreaPnl::clear()
{
    if (!built()) return;
    // Clear() does send a text event, so each line shrinks by itself.
    for (auto* f : fields()) f->Clear();
    m_TCTRL_summary->Clear();
}

void cSoapNoteExpandoEditAreaPnl::on_layout_needed(wxCommandEvent&)
{
    // The virtual size and the positions of the lines have to be current before the scrolling
    // below can be worked out from them.
    FitInside();
    Layout();
    keep_focused_line_in_view();
}

void cSoapNoteExpandoEditAreaPnl::keep_focused_line_in_view()
{
    // The line being written in stays in view, whichever line changed its
    // size: lines that take their sizes while a new editor is filled would
    // otherwise scroll it away from its first line, or push the focused
    // line out of view.
    auto* line = dynamic_cast<wxTextCtrl*>(wxWindow::FindFocus());
    int pixels_per_unit = 0, dummy = 0;
    GetScrollPixelsPerUnit(&dummy, &pixels_per_unit);
    // Nothing is scrolled when the focus is elsewhere, in another editor for instance, or when the
    // panel has no vertical scroll step, by which the code below divides.
    if (line == nullptr || line->GetParent() != this || pixels_per_unit <= 0) return;
    // Its caret line in view, whole.
    long col = 0, caret_line = 0;
    // The caret's row gives its share of the control's height. For a control at 100, 80 high, with
    // 4 lines and the caret in the third (index 2), its row runs from 100 + 80 * 2 / 4 = 140 to
    // 160.
    line->PositionToXY(line->GetInsertionPoint(), &col, &caret_line);
    const int lines = std::max(1, line->GetNumberOfLines());
    const int height = line->GetSize().y;
    int x = 0, line_top = 0;
    // GetPosition() counts from the top of what is in view. This turns it into a place in the
    // whole scrolled area, which is what the view's start is compared with.
    CalcUnscrolledPosition(line->GetPosition().x, line->GetPosition().y, &x, &line_top);
    // A line at its largest scrolls its caret into its own view.
    const int caret_top =
        std::min(line_top + height * static_cast<int>(caret_line) / lines, line_top + height - line->GetCharHeight());
    const int caret_bottom = std::min(line_top + height * static_cast<int>(caret_line + 1) / lines, line_top + height);
    const int view = GetClientSize().y;
    int start_x = 0, start_y = 0;
    GetViewStart(&start_x, &start_y);
    // The view's start comes in scroll steps, the places above are pixels.
    const int top = start_y * pixels_per_unit;
    // Scroll() takes steps, and -1 leaves the horizontal place alone. Upwards the step is rounded
    // down, downwards it is rounded up so that the row is whole: bottom 605, view 400, step 10
    // gives (205 + 9) / 10 = 21, a view from 210 to 610. With 20 it would end at 600 and cut the
    // row.
    if (caret_top < top)
        // With a line's worth above it: the label of its line when it is the first.
        Scroll(-1, std::max(0, caret_top - line->GetCharHeight()) / pixels_per_unit);
    else if (caret_bottom > top + view)
        Scroll(-1, (caret_bottom - view + pixels_per_unit - 1) / pixels_per_unit);
}

// What the worker answers to a store: the stored note with the problem of
// its episode as stored, or the failure with the problem's episode as
// stored now, so that a second save (the user's decision) can go through.
struct cStoreAnswer {
    qzResult::cResult<qzClinicalRecord::cStoredNote> stored;
    std::optional<cEpisode> fresh;
    std::optional<cProblem> problem;
};

static cStoreAnswer store_answer(const qzClinicalRecord::cProgressNote& note)
{
    // Runs on the worker. The note is stored first, and what the answer needs besides is read
    // after that, according to how the store went.
    cStoreAnswer answer{qzClinicalRecord::store_progress_note(note), std::nullopt, std::nullopt};
    if (!answer.stored.ok()) {
        // A note that was to start a new episode has no stored one to read again.
        if (note.episode) answer.fresh = cEpisode::load_existing(note.episode->pk());
        return answer;
    }
    // A note may go to an episode stored closed (the user closed the new
    // one): its problem is then a potential one. The note is stored
    // whatever this read meets: it must not turn the answer into a failure.
    try {
        answer.problem = qzEMRStructItems::episode2problem(answer.stored.value().episode, true);
    } catch (const std::exception& e) {
        _log.warning("the problem of the stored note was not read again: {}", e.what());
    }
    return answer;
}

qzClinicalRecord::cNewEpisodeUnderIssue read_new_episode_rule(std::int64_t issue, const std::string& workplace)
{
    // Both reads are made in one go on the worker, before the question that
    // settle_new_episode_under_issue() may ask.
    return qzClinicalRecord::new_episode_under_issue(issue, qzEMRStructWidgets::episode_ttl_days(workplace));
}

// Turns the rule read for the issue into what the store has to do: which running episode to close,
// whether the new one stays open and whether it belongs to the issue at all. It may open a dialog,
// so it is not for a worker.
cIssueSettled settle_new_episode_under_issue(const qzClinicalRecord::cNewEpisodeUnderIssue& rule,
                                             std::int64_t issue, const std::string& new_name)
{
    using eSettle = qzClinicalRecord::cNewEpisodeUnderIssue::eSettle;
    cIssueSettled settled{.issue = issue};
    // Without a running episode there is nothing to decide, and the note goes to the issue as
    // asked.
    if (rule.settle == eSettle::nothing || !rule.running) return settled;
    const auto& running = *rule.running;
    if (rule.settle == eSettle::close_expired) {
        // Closed without a question. The mark makes the editor tell the user once the note is
        // stored.
        settled.close_running = running.episode.pk();
        settled.closed_expired = true;
        return settled;
    }
    // The new episode has no duration yet, so one moment serves as its first and its last date.
    const auto now = qzDateTime::pydt_now_here();
    switch (qzEMRStructWidgets::ask_which_running_episode_to_close({.issue_name = rule.issue_name,
                                                                     .new_name = new_name,
                                                                     .new_first = now,
                                                                     .new_last = now,
                                                                     .old_name = running.episode.description(),
                                                                     .old_first = running.first,
                                                                     .old_last = running.last})) {
    case qzEMRStructWidgets::eRunningChoice::close_old:
        settled.close_running = running.episode.pk();
        break;
    // The running episode stays open and the new one is stored closed, so that the issue does not
    // end up with both open.
    case qzEMRStructWidgets::eRunningChoice::close_new:
        settled.new_episode_open = false;
        break;
    case qzEMRStructWidgets::eRunningChoice::cancelled:
        // The notes go on to the new episode, outside the issue.
        qzGuiHelpers::qz_show_warning(
            subst(tr("The new episode:\n\n \"%s\"\n\nwill remain unassociated despite the editor\nhaving "
                     "been invoked from the health issue:\n\n \"%s\""),
                  {new_name, rule.issue_name}),
            tr("saving progress note"));
        settled.issue.reset();
        break;
    }
    return settled;
}

namespace {

// Told to the user; the text for the caller.
std::string report_save_error(std::exception_ptr e)
{
    // Also returned, so that whoever asked for the save gets the same reason that the dialog
    // shows.
    const std::string what = qzExceptionText::error_text(e);
    _log.error("cannot save progress note: {}", what);
    qzGuiHelpers::qz_show_error(
        subst(tr("Cannot save the progress note:\n\n%s\n\nThe text stays in the editor."), {what}),
        tr("saving progress note"));
    return what;
}

}  // namespace

std::optional<qzClinicalRecord::cProgressNote> cSoapNoteExpandoEditAreaPnl::begin_note(
    std::int64_t encounter, const std::vector<std::optional<std::string>>& candidates)
{
    // The lines must exist. save() makes sure of it: an editor whose lines were never made is
    // empty and does not get this far.
    const std::string summary = trimmed(m_TCTRL_summary->GetValue());
    qzClinicalRecord::cProgressNote note{.encounter = encounter, .notes = soap()};
    // A blank summary is left out of the note instead of being passed on as an empty text.
    if (!summary.empty()) note.summary = summary;
    if (is_episode_problem(m_problem)) {
        // A copy, with which the worker can go on whatever happens to the editor's own. The
        // constructor saw to it that there is one.
        note.episode = *m_episode;
        return note;
    }
    // Reached for a new problem and for a health issue, both of which need a new episode. The name
    // offered comes from the encounter's fields, if they hold any.
    wxTextEntryDialog dlg(this, to_wx(tr("Enter a short working name for this new problem:")),
                          to_wx(tr("Creating a problem (episode) to save the notelet under ...")),
                          to_wx(default_episode_name(candidates)), wxOK | wxCANCEL | wxCENTRE);
    // nullopt stands for no name given, by cancelling or by a blank entry. save() then ends before
    // anything is locked or stored.
    if (dlg.ShowModal() != wxID_OK) return std::nullopt;
    const std::string name = trimmed(dlg.GetValue());
    if (name.empty()) {
        qzGuiHelpers::qz_show_error(tr("Cannot save a new problem without a name."), tr("saving progress note"));
        return std::nullopt;
    }
    note.new_episode = cut_episode_name(name);
    // Only with an issue set does save() read the rule about running episodes; otherwise it stores
    // at once.
    if (m_problem && m_problem->type() == "issue") note.issue = m_problem->key().pk_health_issue;
    return note;
}

void cSoapNoteExpandoEditAreaPnl::settle_issue(qzClinicalRecord::cProgressNote& note,
                                               const qzClinicalRecord::cNewEpisodeUnderIssue& rule)
{
    // note.issue must be set, and save() comes here only in that case. The answer may take the
    // issue away again, when the user cancels the question.
    const auto settled = settle_new_episode_under_issue(rule, *note.issue, note.new_episode);
    note.issue = settled.issue;
    note.close_running = settled.close_running;
    note.new_episode_open = settled.new_episode_open;
    // Kept until finish_save(), because the message is true only once the store has closed the
    // episode.
    if (settled.closed_expired) {
        m_closed_expired = rule.issue_name;
        m_ttl_days = rule.ttl_days;
    }
}

// Takes the worker's answer into the editor and tells the user about a failure. On false, why
// holds the reason and the text remains for another try.
bool cSoapNoteExpandoEditAreaPnl::finish_save(const cStoreAnswer& answer, std::string& why)
{
    if (!answer.stored.ok()) {
        const std::string what = m_problem ? problem_name(*m_problem) : tr("new problem");
        _log.warning("progress note not saved, [{}]: {}: {}", what, qzResult::name(answer.stored.kind()),
                     answer.stored.message());
        // The next save is then made with the episode as it is stored now. With the old one it
        // would run into the same conflict again.
        if (answer.fresh) m_episode = *answer.fresh;
        if (answer.stored.is_conflict())
            qzGuiHelpers::qz_show_error(
                subst(tr("The problem [%s] was changed elsewhere while you were writing.\n\nNothing was saved: your "
                         "text stays in the editor. Check the problem summary, then save again."),
                      {what}),
                tr("saving progress note"));
        else
            qzGuiHelpers::qz_show_error(subst(tr("Cannot save the progress note:\n\n%s\n\nThe text stays in the "
                                                 "editor."),
                                              {answer.stored.message()}),
                                        tr("saving progress note"));
        // The closing of the expired episode was not stored either, so a later save must not
        // announce it.
        m_closed_expired.reset();
        why = answer.stored.message();
        return false;
    }
    const cEpisode& episode = answer.stored.value().episode;
    // Told here and not when it was decided, as the closing goes through together with the note.
    if (m_closed_expired)
        qzDispatcher::send_statustext(subst(tr("Closed episodes older than %s days on health issue [%s]"),
                                            {std::to_string(m_ttl_days), *m_closed_expired}),
                                      false);
    m_closed_expired.reset();
    // From here on the editor belongs to the episode stored, so that a
    // second save never makes another one.
    if (answer.problem) m_problem = answer.problem;
    m_episode = episode;
    return true;
}

void cSoapNoteExpandoEditAreaPnl::lock(bool locked)
{
    // Set before the event goes out: the page's handler counts the editors that are saving and
    // would otherwise see the old state.
    m_saving = locked;
    // Text typed during the store would not be in the note already handed over, yet it would
    // vanish with the editor after a success.
    for (auto* f : fields()) f->SetEditable(!locked);
    m_TCTRL_summary->SetEditable(!locked);
    wxCommandEvent event(EVT_SOAP_SAVING, GetId());
    event.SetEventObject(this);
    event.SetInt(locked ? 1 : 0);
    ProcessWindowEvent(event);
}

// Gathers the note, asks what has to be asked, then stores on a worker. The early ends answer
// through done as well, so done may run before this method returns; callers have to be ready for
// that.
void cSoapNoteExpandoEditAreaPnl::save(std::int64_t encounter,
                                       const std::vector<std::optional<std::string>>& candidates,
                                       std::function<void(bool, const std::string&)> done)
{
    if (m_saving) return done(false, tr("a save of this note is on its way"));
    // An empty editor counts as saved: nothing is stored and the notebook may remove it.
    if (empty()) return done(true, {});
    std::optional<qzClinicalRecord::cProgressNote> note;
    try {
        note = begin_note(encounter, candidates);
    } catch (...) {
        return done(false, report_save_error(std::current_exception()));
    }
    if (!note) return done(false, tr("the new problem got no name"));
    // Unlocked again in the store's answer and in on_error, which both worker trips share.
    lock(true);
    auto on_error = [this, done](std::exception_ptr e) {
        m_closed_expired.reset();
        lock(false);
        done(false, report_save_error(e));
    };
    auto store = [this, done, on_error](qzClinicalRecord::cProgressNote ready) {
        qzTasks::submit([ready = std::move(ready)] { return store_answer(ready); },
                        [this, done](cStoreAnswer answer) {
                            lock(false);
                            std::string why;
                            const bool stored = finish_save(answer, why);
                            // The last thing done here. On success the notebook's callback removes
                            // this editor, so nothing of it may be used after the call.
                            done(stored, why);
                        },
                        on_error, {.lifetime = m_lifetime.token()});
    };
    // Without an issue there is no running episode to ask about, and the first trip is left out.
    if (!note->issue) return store(std::move(*note));
    // The question about the issue's running episode is asked here,
    // between what the worker reads before it and the store after it.
    const std::string workplace = qzSurgery::qzCurrentPractice().active_workplace();
    qzTasks::submit(
        [issue = *note->issue, workplace] { return read_new_episode_rule(issue, workplace); },
        [this, note = std::move(*note), store](qzClinicalRecord::cNewEpisodeUnderIssue read) mutable {
            settle_issue(note, read);
            store(std::move(note));
        },
        on_error, {.lifetime = m_lifetime.token()});
}

// ---------------------------------------------------------------------------
// the editors' notebook

cSoapNoteInputNotebook::cSoapNoteInputNotebook(wxWindow* parent, wxWindowID id)
    : wxNotebook(parent, id, wxDefaultPosition, wxDefaultSize, wxNB_TOP | wxNB_MULTILINE | wxBORDER_NONE)
{
    // Tabs the user clicks come through here. ChangeSelection() sends no such event, so code that
    // uses it has to call build_shown_editor() itself if it wants the lines made.
    Bind(wxEVT_NOTEBOOK_PAGE_CHANGED, [this](wxBookCtrlEvent& event) {
        event.Skip();
        build_shown_editor();
    });
}

void cSoapNoteInputNotebook::build_shown_editor()
{
    // While the notebook is frozen, pages come and go. The building is put off then, and done once
    // for the page that is in front at the end.
    if (!IsFrozen()) {
        if (auto* e = current_editor()) e->ensure_built();
        return;
    }
    if (m_build_pending) return;
    // Several requests during one freeze share a single queued call, which asks for the current
    // editor only when it runs.
    m_build_pending = true;
    CallAfter([this] {
        m_build_pending = false;
        if (auto* e = current_editor()) e->ensure_built();
    });
}

// Null for a page that does not exist as well as for one that is no editor, so loops over the
// pages test the result.
cSoapNoteExpandoEditAreaPnl* cSoapNoteInputNotebook::editor(std::size_t page) const
{
    if (page >= GetPageCount()) return nullptr;
    return dynamic_cast<cSoapNoteExpandoEditAreaPnl*>(GetPage(page));
}

cSoapNoteExpandoEditAreaPnl* cSoapNoteInputNotebook::current_editor() const
{
    const int sel = GetSelection();
    return sel == wxNOT_FOUND ? nullptr : editor(static_cast<std::size_t>(sel));
}

// Opens an editor for the problem, or raises the one already open for it unless several are
// allowed. True in both cases.
bool cSoapNoteInputNotebook::add_editor(std::optional<cProblem> problem, bool allow_same_problem,
                                        std::optional<cEpisode> episode)
{
    // Made before the problem is moved into the new page below.
    const std::string label = problem ? problem_tab_label(problem_name(*problem)) : tr("new problem");
    if (problem && !allow_same_problem) {
        const auto key = problem->key();
        for (std::size_t i = 0; i < GetPageCount(); ++i) {
            auto* e = editor(i);
            // An editor of a new problem has nothing to compare with and is passed over.
            if (e == nullptr || !e->problem()) continue;
            const auto open = e->problem()->key();
            // The kind of the open editor decides which key is compared. The test that its key is
            // set keeps two missing keys from counting as equal.
            const bool same = e->problem()->type() == "episode" ? open.pk_episode && open.pk_episode == key.pk_episode
                                                                : open.pk_health_issue &&
                                                                      open.pk_health_issue == key.pk_health_issue;
            if (same) {
                // Does not send the page-changed event, hence the explicit call that follows.
                ChangeSelection(i);
                build_shown_editor();
                qzDispatcher::send_statustext(tr("Raising existing editor."), true);
                return true;
            }
        }
    }
    // The constructor throws for an episode problem without its episode. That happens before
    // AddPage(), so the notebook gets no half-made page.
    auto* page = new cSoapNoteExpandoEditAreaPnl(this, wxID_ANY, std::move(problem), std::move(episode));
    const bool added = AddPage(page, to_wx(label), true);
    // Adding a selected page may already have led here through the event. A second call finds the
    // lines made and does nothing.
    build_shown_editor();
    return added;
}

void cSoapNoteInputNotebook::remove_editor(std::size_t page)
{
    // Destroys the panel as well, not just the tab, so a pointer to that editor is dead
    // afterwards.
    DeletePage(page);
}

void cSoapNoteInputNotebook::ensure_one_editor()
{
    // Called after editors were removed, so that the user is left with one to write in.
    if (GetPageCount() == 0) add_editor();
}

void cSoapNoteInputNotebook::remove_all_editors()
{
    // Frozen: each page that comes to the front while the others go is not
    // worth making its lines.
    wxWindowUpdateLocker frozen(this);
    DeleteAllPages();
}

void cSoapNoteInputNotebook::close_current_editor()
{
    const int sel = GetSelection();
    if (sel == wxNOT_FOUND) return;
    auto* e = editor(static_cast<std::size_t>(sel));
    if (e != nullptr && !e->empty()) {
        auto answer = qzGuiHelpers::qz_show_question(tr("Are you sure you really want to\ndiscard this progress note ?\n"),
                                                     tr("Discarding progress note"));
        // A dismissed question counts as no: the text is kept.
        if (answer != true) return;
    }
    remove_editor(static_cast<std::size_t>(sel));
    ensure_one_editor();
}

std::size_t cSoapNoteInputNotebook::unsaved_editors() const
{
    std::size_t n = 0;
    for (std::size_t i = 0; i < GetPageCount(); ++i)
        if (auto* e = editor(i); e != nullptr && !e->empty()) ++n;
    return n;
}

bool cSoapNoteInputNotebook::warn_on_unsaved_soap()
{
    // True means that there is nothing unsaved. One warning is enough, so the search ends at the
    // first editor with text.
    for (std::size_t i = 0; i < GetPageCount(); ++i) {
        auto* e = editor(i);
        if (e != nullptr && !e->empty()) {
            qzGuiHelpers::qz_show_warning(tr("There are unsaved progress notes !\n"), tr("Unsaved progress notes"));
            return false;
        }
    }
    return true;
}

void cSoapNoteInputNotebook::remove_editor(cSoapNoteExpandoEditAreaPnl* e)
{
    // Looked up by the pointer, because pages may have been added or removed while the store ran
    // and an index kept from before could name another editor.
    const int page = FindPage(e);
    if (page != wxNOT_FOUND) remove_editor(static_cast<std::size_t>(page));
}

void cSoapNoteInputNotebook::save_current_editor(std::int64_t encounter,
                                                 const std::vector<std::optional<std::string>>& candidates,
                                                 std::function<void(bool, const std::string&)> done)
{
    auto* e = current_editor();
    if (e == nullptr) return done(false, tr("no editor is shown"));
    e->save(encounter, candidates, [this, e, done](bool ok, const std::string& why) {
        if (ok) {
            // Before done(), so that the caller finds the notebook already with its fresh editor.
            // After this line e must not be used.
            remove_editor(e);
            ensure_one_editor();
        }
        done(ok, why);
    });
}

struct cSoapNoteInputNotebook::cSaveAllRun {
    std::int64_t encounter = 0;
    std::vector<std::optional<std::string>> candidates;
    std::function<void(bool, const std::string&)> done;
    // From the last page to the first; an editor closed meanwhile is skipped.
    std::vector<wxWeakRef<cSoapNoteExpandoEditAreaPnl>> editors;
    // The editor whose turn is next. It moves on before that editor's save starts.
    std::size_t next = 0;
    bool all_saved = true;
    // The reason of the first failure. Later ones do not replace it.
    std::string why;
};

void cSoapNoteInputNotebook::save_all_editors(std::int64_t encounter,
                                              const std::vector<std::optional<std::string>>& candidates,
                                              std::function<void(bool, const std::string&)> done)
{
    // Shared, because the run goes on in callbacks long after this method has returned.
    auto run = std::make_shared<cSaveAllRun>();
    run->encounter = encounter;
    run->candidates = candidates;
    run->done = std::move(done);
    // Counts down without letting the unsigned index pass below zero: the test is made before the
    // decrement.
    for (std::size_t i = GetPageCount(); i-- > 0;)
        if (auto* e = editor(i)) run->editors.emplace_back(e);
    save_next(run);
}

// Saves one editor and continues from its answer, so the editors are stored one after another and
// their dialogs do not pile up. A failed one stays open and the rest are still tried.
void cSoapNoteInputNotebook::save_next(const std::shared_ptr<cSaveAllRun>& run)
{
    while (run->next < run->editors.size() && !run->editors[run->next]) ++run->next;
    // Reached once per run, also when there was no editor at all, which counts as saved.
    if (run->next >= run->editors.size()) {
        ensure_one_editor();
        run->done(run->all_saved, run->why);
        return;
    }
    // The index moves before save() is called: an empty editor answers at once, and its callback
    // comes back into this method before the call returns.
    cSoapNoteExpandoEditAreaPnl* e = run->editors[run->next++].get();
    // Brings the editor to the front, so that a question about its name or its issue is seen
    // beside its text. Lines never made stay unmade, as such an editor is empty.
    if (const int page = FindPage(e); page != wxNOT_FOUND) ChangeSelection(static_cast<std::size_t>(page));
    e->save(run->encounter, run->candidates, [this, e, run](bool ok, const std::string& why) {
        if (ok) {
            remove_editor(e);
        } else {
            if (run->all_saved) run->why = why;
            run->all_saved = false;
        }
        save_next(run);
    });
}

std::size_t cSoapNoteInputNotebook::saving_editors() const
{
    std::size_t n = 0;
    for (std::size_t i = 0; i < GetPageCount(); ++i)
        if (auto* e = editor(i); e != nullptr && e->saving()) ++n;
    return n;
}

void cSoapNoteInputNotebook::clear_current_editor()
{
    if (auto* e = current_editor()) e->clear();
}

void cSoapNoteInputNotebook::refresh_current_editor()
{
    if (auto* e = current_editor()) e->refresh();
}

// ---------------------------------------------------------------------------
// the page

namespace {

// Plain values taken from the page and the record beforehand, so that the worker needs neither.
struct cPageQuery {
    std::int64_t patient = 0;
    std::int64_t active_encounter = 0;
    bool include_closed = false;
    bool include_irrelevant = false;
    bool patient_changed = false;
    std::string workplace;
};

// The problem list with what its columns show, the problems included, in
// one statement.
std::vector<cProblemRow> read_problem_rows(const cPageQuery& q)
{
    std::vector<cProblemRow> rows;
    for (auto& [row, problem] : qzClinicalRecord::read_listed_problems(q.patient, q.include_closed, q.include_irrelevant)) {
        // A row without an episode key is the health issue itself.
        const bool is_issue = !row.key.pk_episode;
        // An entry without any encounter shows the month of its last change instead.
        std::string last = row.last_encounter.is_null() ? month_of(row.modified) : month_of(row.last_encounter);
        // The arrow marks the issue itself, "?" an episode that belongs to no issue, and other
        // episodes show the name of theirs.
        std::string in_issue = is_issue ? std::string("\u21b5") : (row.issue.is_null() ? "?" : row.issue.to_text());
        rows.push_back({std::move(problem), std::move(last), std::move(in_issue)});
    }
    return rows;
}

}  // namespace

qzPG2::cQuery initial_editors_query(std::int64_t patient, std::int64_t active_encounter)
{
    // Finds the encounter's episodes by the items written in it. encs is defined in the statement
    // put together below.
    std::string sources = "SELECT fk_episode, fk_encounter FROM clin.clin_root_item WHERE fk_encounter IN "
                          "(SELECT pk FROM encs)";
    // Asked first because a statement that names a missing table fails as a whole.
    if (qzEMRStructItems::relation_exists("blobs.doc_med"))
        sources += " UNION ALL SELECT fk_episode, fk_encounter FROM blobs.doc_med WHERE fk_encounter IN "
                   "(SELECT pk FROM encs)";
    // encs holds the active encounter with rank 0 and the latest started other one, if any, with
    // rank 1. The inner parentheses keep ORDER BY and LIMIT to that second part. DISTINCT works on
    // episode and rank together, so episode 5 seen in both encounters and 9 in the earlier one
    // come as 5, 5, 9. The episode's select text must end in its FROM part, as a JOIN is put
    // behind it.
    const std::string sql =
        "WITH encs AS (SELECT %(active)s::integer AS pk, 0 AS rank UNION ALL (SELECT pk, 1 FROM clin.encounter"
        " WHERE fk_patient = %(pat)s AND pk <> %(active)s ORDER BY started DESC, pk DESC LIMIT 1)) " +
        cEpisode::statements().select +
        " JOIN (SELECT DISTINCT s.fk_episode AS src_episode, encs.rank AS src_rank FROM (" + sources +
        ") s JOIN encs ON encs.pk = s.fk_encounter) src ON src.src_episode = pk_episode"
        " ORDER BY src.src_rank, pk_episode";
    return qzPG2::cQuery(sql, qzPG2::cArgs{{"pat", patient}, {"active", active_encounter}});
}

namespace {

// The open episodes of the active and of the previous encounter, in that
// order, repeats kept (the notebook raises an open editor instead), in one
// statement; their problems are those of the list already read.
std::vector<std::pair<cProblem, cEpisode>> read_initial_editors(const cPageQuery& q,
                                                                const std::vector<cProblemRow>& listed)
{
    auto episodes = cEpisode::from_result(qzPG2::run_ro_queries({initial_editors_query(q.patient, q.active_encounter)}));
    std::vector<std::pair<cProblem, cEpisode>> out;
    for (auto& e : episodes) {
        // Closed episodes get no editor by themselves, even if the last encounter wrote to them.
        if (!e.is_open()) continue;
        // Prefers the problem already read for the list. An episode that is not there, or only as
        // a potential problem, gets its problem read separately.
        auto same = std::find_if(listed.begin(), listed.end(), [&e](const cProblemRow& row) {
            return row.problem.pk_episode() == std::optional<std::int64_t>(e.pk()) &&
                   !row.problem.is_potential_problem();
        });
        if (same != listed.end())
            out.emplace_back(same->problem, e);
        else
            out.emplace_back(qzEMRStructItems::episode2problem(e), e);
    }
    return out;
}

bool auto_open_latest_episodes(const std::string& workplace)
{
    auto v = qzCfg::cCfgSQL().get2("tarvospace.soap_editor.auto_open_latest_episodes", workplace, "user",
                                   {.default_value = cValue(true)});
    // Yes is the answer for a missing value as well as the default of the setting.
    return !v || qzCfg::is_true(*v);
}

}  // namespace

// Everything a fill of the page has to read, made for a worker: it knows just its arguments and
// returns plain data.
cPageReads read_page(std::int64_t patient, std::int64_t active_encounter, const cPageReadOptions& options)
{
    const cPageQuery q{.patient = patient,
                       .active_encounter = active_encounter,
                       .include_closed = options.include_closed_episodes,
                       .include_irrelevant = options.include_irrelevant_issues,
                       .patient_changed = options.initial_editors,
                       .workplace = options.workplace};
    cPageReads out;
    // Before the editors, which look up their problems in these rows.
    out.rows = read_problem_rows(q);
    // Only after a patient change. A changed filter or changed rows also refill the page, and must
    // not open editors that the user has closed.
    if (q.patient_changed && auto_open_latest_episodes(q.workplace))
        out.initial_editors = read_initial_editors(q, out.rows);
    return out;
}

// The order matters: reset_content() needs the prepared controls, and events may reach the page as
// soon as its interests are registered.
cSoapPluginPnl::cSoapPluginPnl(wxWindow* parent, wxWindowID id)
    : wxgSoapPluginPnl(parent, id), cRegetOnPaintMixin(this)
{
    m_patient_changed = false;
    prepare_controls();
    reset_content();
    register_interests();
    // The keywords are read once per process; a worker reads them, so the
    // first typed separator finds them in memory.
    qzTasks::submit([] { return qzPG2::get_text_expansion_keywords().size(); }, [](std::size_t) {},
                    [](std::exception_ptr e) {
                        _log.error("cannot read the text expansion keywords: {}", qzExceptionText::error_text(e));
                    });
}

cSoapPluginPnl::~cSoapPluginPnl() = default;

void cSoapPluginPnl::prepare_controls()
{
    m_LCTRL_active_problems->set_columns(std::vector<std::string>{tr("Last"), tr("Problem"), tr("In health issue")});
    m_LCTRL_active_problems->set_string_items(std::nullopt);
    // The list scrolls: the width its columns take is no reason to squeeze
    // the editors beside it on a small screen.
    m_LCTRL_active_problems->SetMinSize(wxSize(FromDIP(160), -1));
    // The share of a size change that goes to the left or upper pane: half of it in the first two,
    // all of it in the right one, whose lower pane keeps its height.
    _splitter_main->SetSashGravity(0.5);
    _splitter_left->SetSashGravity(0.5);
    _splitter_right->SetSashGravity(1.0);
    _splitter_main->SetMinimumPaneSize(50);
    _splitter_left->SetMinimumPaneSize(50);
    _splitter_right->SetMinimumPaneSize(30);
    // The page has no size of its own yet: the sashes go to their places
    // once the splitters have theirs.
    auto place_sashes = [this](wxSizeEvent& event) {
        event.Skip();
        // Done once, so that sashes the user has moved stay where he put them. Widths below 100
        // come from the time before the real layout and are passed over.
        if (m_sashes_placed || _splitter_main->GetSize().x < 100) return;
        m_sashes_placed = true;
        CallAfter([this] {
            using qzScreenFit::sash_position_within_minimums;
            // A width of 1000 puts this sash at 300. In the two others a height of 600 gives 180
            // on the left and 450 on the right, each within the panes' minimums.
            _splitter_main->SetSashPosition(
                sash_position_within_minimums(*_splitter_main, _splitter_main->GetSize().x * 3 / 10));
            _splitter_left->SetSashPosition(
                sash_position_within_minimums(*_splitter_left, _splitter_left->GetSize().y * 6 / 20));
            _splitter_right->SetSashPosition(
                sash_position_within_minimums(*_splitter_right, _splitter_right->GetSize().y * 15 / 20));
        });
    };
    _splitter_main->Bind(wxEVT_SIZE, place_sashes);
    for (auto* splitter : {_splitter_main, _splitter_left, _splitter_right})
        qzScreenFit::keep_panes_at_their_minimums(splitter);
    m_NB_soap_editors->remove_all_editors();
    m_BTN_image->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) {
        auto* editor = m_NB_soap_editors->current_editor();
        std::optional<qzEMRStructItems::cProblemKey> problem;
        // Without an editor, or with one for a new problem, the visual note starts with no problem
        // attached.
        if (editor != nullptr && editor->problem()) problem = editor->problem()->key();
        qzVisualSoapWidgets::new_visual_progress_note(this, problem);
    });

    m_LCTRL_active_problems->Bind(wxEVT_LIST_ITEM_SELECTED, &cSoapPluginPnl::on_problem_selected, this);
    m_LCTRL_active_problems->set_activate_callback([this](wxListEvent& event) { on_problem_activated(event); });
    m_CHBOX_show_closed_episodes->Bind(wxEVT_CHECKBOX, &cSoapPluginPnl::on_filter_changed, this);
    m_CHBOX_irrelevant_issues->Bind(wxEVT_CHECKBOX, &cSoapPluginPnl::on_filter_changed, this);
    m_BTN_new_editor->Bind(wxEVT_BUTTON, &cSoapPluginPnl::on_new_editor, this);
    m_BTN_clear_editor->Bind(wxEVT_BUTTON, &cSoapPluginPnl::on_clear_editor, this);
    m_BTN_discard_editor->Bind(wxEVT_BUTTON, &cSoapPluginPnl::on_discard_editor, this);
    m_BTN_save_note->Bind(wxEVT_BUTTON, &cSoapPluginPnl::on_save_note, this);
    m_BTN_save_note_under->Bind(wxEVT_BUTTON, &cSoapPluginPnl::on_save_note_under, this);
    m_BTN_new_encounter->Bind(wxEVT_BUTTON, &cSoapPluginPnl::on_new_encounter, this);
    m_BTN_save_encounter->Bind(wxEVT_BUTTON, &cSoapPluginPnl::on_save_encounter, this);
    m_BTN_save_all->Bind(wxEVT_BUTTON, &cSoapPluginPnl::on_save_all, this);
    Bind(EVT_SOAP_SAVING, [this](wxCommandEvent&) { update_save_buttons(); });
}

// Brings the page to its state without a patient. Reads under way are cancelled first, because
// their late answers would put the former patient's data into the emptied controls.
void cSoapPluginPnl::reset_content()
{
    m_recent_notes.cancel();
    // An editor asked for before the change is not the new patient's.
    m_activation.cancel();
    // Activating a problem disables the list until its answer arrives. With the activation
    // cancelled that answer does not come, so the list is given back here.
    m_LCTRL_active_problems->Enable();
    // Otherwise the next change of the notes would have refresh_recent_notes() read the former
    // patient's problem again.
    m_recent_problem.reset();
    m_LCTRL_active_problems->set_string_items(std::nullopt);
    m_TCTRL_recent_notes->ChangeValue(wxString());
    m_SZR_recent_notes_staticbox->SetLabel(to_wx(tr("Most recent notes on selected problem")));
    // Emptied without a look-up: the data go with the text.
    m_PRW_encounter_type->SetText({}, {.suppress_smarts = true});
    m_PRW_encounter_type->set_data({});
    m_PRW_encounter_start->SetData(cValue());
    m_PRW_encounter_end->SetData(cValue());
    m_TCTRL_rfe->ChangeValue(wxString());
    m_TCTRL_aoe->ChangeValue(wxString());
    // Until the fields are filled again, encounter_modified() answers false, so that the emptied
    // fields do not pass for changes by the user.
    m_shown_encounter.reset();
    // The one empty editor of a new problem that is usually all there is
    // stays: building an editor is the dearest part of a patient change.
    auto* nb = m_NB_soap_editors;
    auto* only = nb->GetPageCount() == 1 ? nb->editor(0) : nullptr;
    // All three conditions are needed: an editor with a problem belongs to the former patient, and
    // one with text is not fresh.
    if (only != nullptr && !only->problem() && only->empty()) {
        // empty() overlooks blanks, so there may still be some to remove.
        only->clear();
    } else {
        nb->remove_all_editors();
        nb->add_editor();
    }
    _lbl_hints->SetLabel(wxString());
    update_save_buttons();
}

void cSoapPluginPnl::register_interests()
{
    using namespace qzDispatcher;
    qzWindowEvents::subscribe<cPatientChanging>(*this, [this](const cPatientChanging&) { reset_content(); });
    // A page in view starts its reads at once rather than at its next paint.
    qzWindowEvents::subscribe<cPatientSelected>(*this, [this](const cPatientSelected&) {
        _schedule_data_reget();
        if (IsShownOnScreen()) repopulate_ui();
    });
    // At once: the fill that the queued call asks for must see it.
    qzWindowEvents::subscribe<cPatientSelected>(
        *this, [this](const cPatientSelected&) { m_patient_changed = true; }, {.at_once = true});
    // One event can concern several of these tables, so each is tested on its own.
    qzWindowEvents::subscribe<cRowsChanged>(*this, [this](const cRowsChanged& e) {
        if (e.of({"clin.episode", "clin.health_issue"})) _schedule_data_reget();
        if (e.of({"blobs.doc_med"})) m_NB_soap_editors->refresh_current_editor();
        // A note stored at another workstation shows up beside the problem
        // it belongs to without the user selecting it again.
        if (e.of({"clin.clin_narrative"})) refresh_recent_notes();
    });
    qzWindowEvents::subscribe<cEncounterModified>(*this,
                                                  [this](const cEncounterModified&) { refresh_encounter_fields(); });
    qzWindowEvents::subscribe<cEncounterSwitched>(*this,
                                                  [this](const cEncounterSwitched&) { refresh_encounter_fields(); });
    // At once: the exit does not wait for queued calls.
    qzWindowEvents::subscribe<cPreExit>(*this, [this](const cPreExit&) { _pre_exit_callback(); }, {.at_once = true});

    qzPerson::qzCurrentPatient().register_pre_selection_callback(
        [this, alive = m_lifetime.token()](qzPerson::cPreSelectionAnswer answer) {
            // The callback stays registered with the patient holder. When the page is gone it has
            // no objection to a change.
            if (alive.expired()) return answer(true);
            _pre_selection_callback(std::move(answer));
        },
        "Notes page: unsaved progress notes");
}

// Decides whether the patient may be changed: answer(true) lets it go on. Unsaved notes refuse it
// outright, while for changed encounter fields the user is asked.
void cSoapPluginPnl::_pre_selection_callback(std::function<void(bool)> answer)
{
    if (!qzPerson::qzCurrentPatient().connected()) return answer(true);
    if (!m_NB_soap_editors->warn_on_unsaved_soap()) return answer(false);
    // The encounter fields are an editor too: what was typed there belongs
    // to this patient's encounter and goes with it, or stays, as the user says.
    if (!encounter_modified()) return answer(true);
    auto asked = qzGuiHelpers::qz_show_question(
        tr("You have modified the details\nof the current encounter.\n\nDo you want to save those changes ?"),
        tr("Changing patient"), true);
    // No answer is taken as a wish to stay with this patient. A plain no lets the change go on,
    // and the entries go when the page is reset.
    if (!asked) return answer(false);
    if (!*asked) return answer(true);
    // The change waits for the store, before the patient goes; a failed one
    // is told and its entries stay in the fields.
    save_encounter([answer = std::move(answer)](bool saved, const std::string&) { answer(saved); });
}

void cSoapPluginPnl::_pre_exit_callback()
{
    if (!qzPerson::qzCurrentPatient().connected()) return;
    // Ties a save to the exit's own list of jobs: the callback marks the job stored, or failed
    // with the reason.
    auto report = [](qzExitSaves::cSave job) {
        return [job](bool saved, const std::string& why) mutable { saved ? job.stored() : job.failed(why); };
    };
    // Before the editors: an assessment typed here is their name candidate.
    if (encounter_modified()) save_encounter(report(qzExitSaves::begin(tr("Notes page: encounter details"))));
    // Does not wait for the encounter's store above; both jobs are under way together. Without
    // text in an editor no job is announced.
    if (m_NB_soap_editors->unsaved_editors() > 0)
        save_all_editors(report(qzExitSaves::begin(tr("Notes page: progress notes"))));
}

std::vector<std::optional<std::string>> cSoapPluginPnl::name_candidates() const
{
    // In order of preference, the assessment before the reason for the encounter. Blank ones
    // become nullopt, so default_episode_name() moves on to the next.
    return {none_if_blank(from_wx(m_TCTRL_aoe->GetValue())), none_if_blank(from_wx(m_TCTRL_rfe->GetValue()))};
}

// Saves the editors under the active encounter. The callback may be left out, and a record that
// cannot be reached is answered like a missing patient.
void cSoapPluginPnl::save_all_editors(std::function<void(bool, const std::string&)> done)
{
    if (!done) done = [](bool, const std::string&) {};
    std::shared_ptr<qzClinicalRecord::cClinicalRecord> emr;
    try {
        emr = active_emr();
    } catch (const std::exception& e) {
        _log.exception("cannot reach the clinical record: {}", e.what());
    }
    if (!emr) {
        qzDispatcher::send_statustext(tr("Cannot save all editors. Some were kept open."), true);
        return done(false, tr("no patient is active"));
    }
    // Counted beforehand, as stored editors are gone by the time of the answer. With no text
    // anywhere nothing is announced as saved.
    const std::size_t with_text = m_NB_soap_editors->unsaved_editors();
    m_NB_soap_editors->save_all_editors(emr->active_encounter().pk(), name_candidates(),
                                        [this, with_text, done](bool saved, const std::string& why) {
                                            // Also after a failure, since some of the editors may
                                            // have been stored.
                                            refresh_recent_notes();
                                            if (!saved)
                                                qzDispatcher::send_statustext(
                                                    tr("Cannot save all editors. Some were kept open."), true);
                                            else if (with_text > 0)
                                                qzDispatcher::send_statustext(tr("Progress notes saved."), false);
                                            done(saved, why);
                                        });
}

// ---- filling ----------------------------------------------------------------------------------

bool cSoapPluginPnl::_populate_with_data()
{
    // False when the record cannot be reached yet; true when there is no patient and therefore
    // nothing to fill.
    std::shared_ptr<qzClinicalRecord::cClinicalRecord> emr;
    try {
        emr = active_emr();
    } catch (const qzPerson::cEmrAccessError& e) {
        _log.info("record not ready yet: {}", e.what());
        return false;
    }
    if (!emr) return true;
    const std::int64_t patient = emr->pk_patient();
    const std::int64_t encounter = emr->active_encounter().pk();
    // The value as of now goes with this read. The flag itself is cleared only when the answer is
    // used, so a failed or outdated read leaves it set for the next fill.
    const bool patient_changed = m_patient_changed.load();
    // Read from the controls here, as the worker must not touch them.
    const cPageReadOptions options{.include_closed_episodes = m_CHBOX_show_closed_episodes->IsChecked(),
                                   .include_irrelevant_issues = m_CHBOX_irrelevant_issues->IsChecked(),
                                   .initial_editors = patient_changed,
                                   .workplace = qzSurgery::qzCurrentPractice().active_workplace()};
    _log.debug("filling the page for patient {}", patient);
    return populate_async([patient, encounter, options] { return read_page(patient, encounter, options); },
                          [this, patient, patient_changed](cPageReads data) {
                              // A late answer for another patient.
                              if (qzPerson::qzCurrentPatient().pk_identity() != patient) return;
                              show_problems(data.rows);
                              refresh_encounter_fields();
                              if (patient_changed) {
                                  m_patient_changed = false;
                                  // Frozen, so that add_editor() puts off making lines: of several
                                  // editors opened in a row only the one left in front gets them
                                  // now.
                                  wxWindowUpdateLocker frozen(m_NB_soap_editors);
                                  for (auto& [problem, episode] : data.initial_editors)
                                      m_NB_soap_editors->add_editor(problem, false, episode);
                              }
                          });
}

void cSoapPluginPnl::show_problems(const std::vector<cProblemRow>& rows)
{
    std::vector<qzListWidgets::cRow> cells;
    std::vector<cProblem> data;
    // Cells and data are filled in the same order, as a selected row finds its problem by its
    // index.
    for (const auto& r : rows) {
        cells.push_back({r.last, problem_name(r.problem), r.in_issue});
        data.push_back(r.problem);
    }
    // The rows first, then the data that belong to them.
    m_LCTRL_active_problems->set_string_items(cells);
    m_LCTRL_active_problems->set_data(data);
    m_LCTRL_active_problems->set_column_widths(
        std::vector<int>{wxLIST_AUTOSIZE_USEHEADER, wxLIST_AUTOSIZE, wxLIST_AUTOSIZE_USEHEADER});
    // Either filter lets more than the active problems into the list, so the count is labelled
    // accordingly.
    const bool filtered = m_CHBOX_show_closed_episodes->IsChecked() || m_CHBOX_irrelevant_issues->IsChecked();
    const std::string label = filtered ? tr("%s (active+potential) problems") : tr("%s active problems");
    m_SZR_problem_list_staticbox->SetLabel(to_wx(subst(label, {std::to_string(rows.size())})));
}

void cSoapPluginPnl::refresh_problem_list()
{
    _schedule_data_reget();
    repopulate_ui();
}

// Puts the record's active encounter into the fields and replaces what stands there. It runs after
// each fill and when the encounter is changed or switched.
void cSoapPluginPnl::refresh_encounter_fields()
{
    std::shared_ptr<qzClinicalRecord::cClinicalRecord> emr;
    try {
        emr = active_emr();
    } catch (const std::exception& e) {
        _log.info("record not ready: {}", e.what());
        return;
    }
    if (!emr) return;
    const cEncounter& enc = emr->active_encounter();
    m_PRW_encounter_type->SetText(enc.l10n_type(), {.data = cValue(enc.pk_type())});
    auto set_time = [](qzDateTimeInput::cFuzzyTimestampInput* input, const cValue& v) {
        const auto* dt = v.get_if<qzDateTime::cDateTime>();
        // A missing time empties the field, so that no time of the former encounter remains.
        if (!dt) {
            input->SetData(cValue());
            return;
        }
        // Shown to the minute, and encounter_modified() compares to the minute as well.
        qzDateTime::cFuzzyTimestamp ts(*dt, qzDateTime::acc_minutes);
        input->SetText(ts.format_accurately(), {.data = qzDateTimeInput::fuzzy_to_value(ts)});
    };
    set_time(m_PRW_encounter_start, cValue(enc.started()));
    set_time(m_PRW_encounter_end, cValue(enc.last_affirmed()));
    m_TCTRL_rfe->ChangeValue(to_wx(enc.reason_for_encounter().value_or("")));
    m_TCTRL_aoe->ChangeValue(to_wx(enc.assessment_of_encounter().value_or("")));
    // Set last: it says that the fields now hold this encounter, which is the condition for
    // comparing them with it.
    m_shown_encounter = enc.pk();
}

// ---- recent notes -------------------------------------------------------------------------------

void cSoapPluginPnl::on_problem_selected(wxListEvent& event)
{
    event.Skip();
    const auto* problem = m_LCTRL_active_problems->get_item_data<cProblem>(event.GetIndex());
    if (problem != nullptr) show_recent_notes(*problem);
}

void cSoapPluginPnl::show_recent_notes(const cProblem& problem)
{
    std::shared_ptr<qzClinicalRecord::cClinicalRecord> emr;
    try {
        emr = active_emr();
    } catch (const std::exception& e) {
        _log.info("record not ready: {}", e.what());
        return;
    }
    if (!emr) return;
    // Remembered so that refresh_recent_notes() can read again without a new selection.
    m_recent_problem = problem;
    const std::string type = problem.type();
    const std::string caption =
        (type == "issue" || type == "episode") ? qzUtf8::first_chars(problem_name(problem), k_caption_max) : "<?>";
    // What the worker needs, copied here, the active encounter included, so that it does not reach
    // into the record.
    struct cQ {
        std::int64_t patient;
        cEncounter active;
        std::string type;
        std::optional<std::int64_t> issue, episode;
        std::string summary;
    };
    cQ q{emr->pk_patient(), emr->active_encounter(), type, problem.key().pk_health_issue, problem.key().pk_episode,
         problem.summary().value_or("")};
    m_recent_notes.submit(
        [q = std::move(q)]() -> std::string {
            // Any other type gets an empty text, and its caption is "<?>".
            if (q.type != "issue" && q.type != "episode") return {};
            std::string text;
            // Formats an earlier encounter cut down to one issue or one episode; the callers below
            // pass one of the two.
            auto format_for = [&](const cEncounter& enc, std::optional<std::int64_t> issue,
                                  std::optional<std::int64_t> episode) {
                qzEMRStructItems::cEncounterFormatOptions o{.with_soap = true,
                                                            .patient = q.patient,
                                                            .fancy_header = false,
                                                            .with_rfe_aoe = true};
                if (issue) o.issues = std::vector<std::int64_t>{*issue};
                if (episode) o.episodes = std::vector<std::int64_t>{*episode};
                return enc.format(o);
            };
            std::optional<std::vector<std::int64_t>> current_issues, current_episodes;
            // The text has up to three parts: the last earlier encounter, the current one and the
            // summary. For an issue both encounters are limited to that issue.
            if (q.type == "issue") {
                if (auto enc = last_but_one_encounter(q.patient, q.active.pk(), q.issue)) text = format_for(*enc, q.issue, {});
                current_issues = std::vector<std::int64_t>{*q.issue};
            } else {
                // An episode without an earlier encounter falls back to the last one of its issue,
                // if it has one, so that a new episode still shows what came before.
                if (auto enc = last_but_one_encounter(q.patient, q.active.pk(), std::nullopt, q.episode))
                    text = format_for(*enc, {}, q.episode);
                else if (q.issue)
                    if (auto enc2 = last_but_one_encounter(q.patient, q.active.pk(), q.issue))
                        text = format_for(*enc2, q.issue, {});
                // Of the current encounter the notes of the whole issue are shown, not just those
                // of the episode. Without an issue it is the notes of the patient's episodes
                // outside issues.
                if (q.issue) {
                    current_issues = std::vector<std::int64_t>{*q.issue};
                } else {
                    current_episodes = qzClinicalRecord::episodes_outside_issues(q.patient);
                }
            }
            std::vector<std::string> lines;
            // With an empty list of episodes there is nothing to look for, so format_soap() is not
            // asked and the part is left out.
            if (!current_episodes || !current_episodes->empty())
                lines = q.active.format_soap(current_episodes, 0, "soap", current_issues);
            if (!lines.empty()) {
                text += qzI18N::tr("Current encounter:") + "\n";
                for (std::size_t i = 0; i < lines.size(); ++i) text += (i ? "\n" : "") + lines[i];
                text += "\n";
            }
            if (!qzTools::is_blank(q.summary)) {
                text += "\n" + qzI18N::subst(qzI18N::tr("-- %s ----------"), {qzI18N::tr("Cumulative summary")}) + "\n";
                text += std::string(qzTools::strip_line_ends(
                    qzTools::wrap(q.summary, {.width = 45, .initial_indent = " ", .subsequent_indent = " "})));
            }
            return text;
        },
        [this, caption](std::string text) {
            m_TCTRL_recent_notes->ChangeValue(to_wx(text));
            // Scrolled to the end, where the current encounter and the summary stand.
            m_TCTRL_recent_notes->ShowPosition(m_TCTRL_recent_notes->GetLastPosition());
            m_SZR_recent_notes_staticbox->SetLabel(
                to_wx(subst(tr("Most recent notes on %s%s%s"), {"\u00bb", caption, "\u00ab"})));
        },
        [](std::exception_ptr e) { _log.error("cannot read the recent notes: {}", qzExceptionText::error_text(e)); });
}

// ---- problem activation and buttons -------------------------------------------------------------

void cSoapPluginPnl::on_problem_activated(wxListEvent& event)
{
    const auto* problem = m_LCTRL_active_problems->get_item_data<cProblem>(event.GetIndex());
    if (problem != nullptr) activate_problem(*problem);
}

namespace {

// What an activated problem's editor needs: whether a problem may have
// several editors (the user's setting, read at each activation so that a
// change takes effect at the next) and the episode of an episode problem
// as stored now.
struct cActivation {
    bool allow_same = false;
    std::optional<cEpisode> episode;
};

cActivation read_activation(const cProblem& problem, const std::string& workplace)
{
    cActivation out;
    // A setting that cannot be read must not keep the editor from opening: one editor per problem
    // is assumed then. A failure to read the episode is not caught here and is reported by the
    // caller.
    try {
        auto v = qzCfg::cCfgSQL().get2("tarvospace.soap_editor.allow_same_episode_multiple_times", workplace, "user",
                                       {.default_value = cValue(false)});
        out.allow_same = v && qzCfg::is_true(*v);
    } catch (const std::exception& e) {
        _log.error("cannot read tarvospace.soap_editor.allow_same_episode_multiple_times: {}", e.what());
    }
    // A health issue or other problem gets no episode; its editor starts a new one when it is
    // saved.
    if (is_episode_problem(problem)) out.episode = qzEMRStructItems::problem2episode(problem);
    return out;
}

}  // namespace

void cSoapPluginPnl::activate_problem(const cProblem& problem)
{
    // One activation at a time: the list is held until its editor is open.
    if (m_activation.pending()) return;
    // Given back by the answer, by the error or by reset_content(), which cancels the activation.
    // Each way out has to do so, or the list stays dead.
    m_LCTRL_active_problems->Disable();
    // Holds the problem as a copy: the reference comes from the list's data, which may be refilled
    // before the answer is here.
    auto cannot_open = [problem] {
        qzGuiHelpers::qz_show_error(
            subst(tr("Cannot open progress note editor for\n\n[%s].\n\n"), {problem_name(problem)}),
            tr("opening progress note editor"));
    };
    m_activation.submit(
        [problem, workplace = qzSurgery::qzCurrentPractice().active_workplace()] {
            return read_activation(problem, workplace);
        },
        [this, problem, cannot_open](cActivation read) {
            m_LCTRL_active_problems->Enable();
            bool ok = false;
            try {
                // Throws if an episode problem comes without its episode. That is logged and ends
                // in the same message as a plain false.
                ok = m_NB_soap_editors->add_editor(problem, read.allow_same, std::move(read.episode));
            } catch (const std::exception& e) {
                _log.exception("cannot open editor: {}", e.what());
            }
            if (!ok) cannot_open();
        },
        [this, cannot_open](std::exception_ptr e) {
            m_LCTRL_active_problems->Enable();
            _log.error("cannot open editor: {}", qzExceptionText::error_text(e));
            cannot_open();
        });
}

void cSoapPluginPnl::on_filter_changed(wxCommandEvent&) { refresh_problem_list(); }

// Without a problem there is nothing to compare with open editors, so each click adds another one.
void cSoapPluginPnl::on_new_editor(wxCommandEvent&) { m_NB_soap_editors->add_editor(std::nullopt, true); }

void cSoapPluginPnl::on_clear_editor(wxCommandEvent&) { m_NB_soap_editors->clear_current_editor(); }

void cSoapPluginPnl::on_discard_editor(wxCommandEvent&) { m_NB_soap_editors->close_current_editor(); }

void cSoapPluginPnl::refresh_recent_notes()
{
    if (m_recent_problem) show_recent_notes(*m_recent_problem);
}

// Saves the editor in front under the given encounter, or under the active one when none is given.
void cSoapPluginPnl::save_shown_editor(std::optional<std::int64_t> encounter)
{
    auto emr = active_emr();
    if (!emr) return;
    const auto* shown = m_NB_soap_editors->current_editor();
    // Asked before the save, because a stored editor no longer exists when the answer comes. An
    // empty one also answers true, and then nothing is announced.
    const bool with_text = shown != nullptr && !shown->empty();
    m_NB_soap_editors->save_current_editor(
        encounter.value_or(emr->active_encounter().pk()), name_candidates(),
        [this, with_text](bool saved, const std::string&) {
            // The editor closes on success: without a word the user cannot
            // tell a saved note from one that vanished.
            if (saved && with_text) qzDispatcher::send_statustext(tr("Progress note saved."), false);
            refresh_recent_notes();
        });
}

void cSoapPluginPnl::update_save_buttons()
{
    // Clearing and discarding are held as well: either would take the text away from an editor
    // whose store may still fail.
    const bool idle = m_NB_soap_editors->saving_editors() == 0;
    for (wxWindow* b : std::initializer_list<wxWindow*>{m_BTN_save_note, m_BTN_save_note_under, m_BTN_clear_editor,
                                                        m_BTN_discard_editor})
        b->Enable(idle);
    // This button stores the encounter too, so it also waits for a store of the encounter under
    // way.
    m_BTN_save_all->Enable(idle && !m_encounter_busy);
}

// Called in pairs around a store or a start of an encounter. While held, the fields cannot drift
// from the entries being stored.
void cSoapPluginPnl::hold_encounter(bool held)
{
    m_encounter_busy = held;
    for (wxWindow* w : std::initializer_list<wxWindow*>{m_PRW_encounter_type, m_PRW_encounter_start,
                                                        m_PRW_encounter_end, m_TCTRL_rfe, m_TCTRL_aoe,
                                                        m_BTN_new_encounter, m_BTN_save_encounter})
        w->Enable(!held);
    update_save_buttons();
}

void cSoapPluginPnl::on_save_note(wxCommandEvent&) { save_shown_editor(std::nullopt); }

void cSoapPluginPnl::on_save_note_under(wxCommandEvent&)
{
    auto emr = active_emr();
    if (!emr) return;
    auto picked = qzEMRStructWidgets::select_encounters({.parent = this, .single_selection = true});
    auto* encounters = std::get_if<std::vector<cEncounter>>(&picked);
    // Anything but a list with an encounter in it means that none was chosen, and the note stays
    // unsaved in its editor.
    if (encounters == nullptr || encounters->empty()) return;
    save_shown_editor(encounters->front().pk());
}

// Tells whether the fields hold something that the record does not. Answers false without a
// patient.
bool cSoapPluginPnl::encounter_modified()
{
    auto emr = active_emr();
    if (!emr) return false;
    const cEncounter& enc = emr->active_encounter();
    // Fields not (yet) filled from this encounter hold nothing of the user's.
    if (m_shown_encounter != enc.pk()) return false;
    const cValue type = m_PRW_encounter_type->GetData();
    // Compared by key, not by the text shown. A typed text that matches no type has no key and
    // counts as a change.
    if (!(type == cValue(enc.pk_type()))) return true;
    if (none_if_blank(from_wx(m_TCTRL_rfe->GetValue())) != none_if_blank(enc.reason_for_encounter().value_or("")))
        return true;
    if (none_if_blank(from_wx(m_TCTRL_aoe->GetValue())) != none_if_blank(enc.assessment_of_encounter().value_or("")))
        return true;
    // Seconds are left out: the fields show minutes only, so 10:15:42 in the record and 10:15 in
    // the field must count as equal.
    auto minute = [](const std::optional<qzDateTime::cDateTime>& dt) -> std::optional<std::string> {
        if (!dt) return std::nullopt;
        return qzDateTime::pydt_strftime(*dt, {.format = "%Y-%m-%d %H:%M", .accuracy = qzDateTime::acc_minutes});
    };
    // An emptied time field gives nullopt, which differs from a stored time and so counts as a
    // change.
    auto input_time = [](qzDateTimeInput::cFuzzyTimestampInput* input) -> std::optional<qzDateTime::cDateTime> {
        auto ts = input->GetFuzzyTimestamp();
        if (!ts) return std::nullopt;
        return ts->get_pydt();
    };
    return minute(input_time(m_PRW_encounter_start)) != minute(enc.started()) ||
           minute(input_time(m_PRW_encounter_end)) != minute(enc.last_affirmed());
}

// Reads the fields into plain values for the worker. The caller passes failure in empty, since any
// text in it at the end means that the entries are refused.
std::optional<cEncounterEntries> cSoapPluginPnl::encounter_entries(std::string& failure) const
{
    const cValue type = m_PRW_encounter_type->GetData();
    if (type.is_null()) failure = tr("Cannot save encounter: missing type.");
    auto start = m_PRW_encounter_start->GetFuzzyTimestamp();
    if (!start) failure = tr("Cannot save encounter: missing start time.");
    auto end = m_PRW_encounter_end->GetFuzzyTimestamp();
    // A later message replaces an earlier one, so with several fields missing the user is told of
    // one at a time.
    if (!end) failure = tr("Cannot save encounter: missing end time.");
    if (!failure.empty()) return std::nullopt;
    return cEncounterEntries{.type = type.as_int(),
                             .started = start->get_pydt(),
                             .last_affirmed = end->get_pydt(),
                             .rfe = none_if_blank(from_wx(m_TCTRL_rfe->GetValue())),
                             .aoe = none_if_blank(from_wx(m_TCTRL_aoe->GetValue()))};
}

// Works on its own copy on the worker. The copy goes back to the page, which hands it to the
// record in took_encounter().
cEncounterStore store_encounter(cEncounter encounter, const cEncounterEntries& entries)
{
    encounter.set_pk_type(entries.type);
    encounter.set_started(entries.started);
    encounter.set_last_affirmed(entries.last_affirmed);
    encounter.set_reason_for_encounter(entries.rfe);
    encounter.set_assessment_of_encounter(entries.aoe);
    auto stored = encounter.save_payload();
    if (!stored.ok()) {
        _log.warning("encounter not saved: {}: {}", qzResult::name(stored.kind()), stored.message());
        // The row as stored now, so that the record follows other changes
        // and a second save (the user's decision) can go through.
        encounter.refetch_payload(true);
    }
    return {std::move(stored), std::move(encounter)};
}

// An empty text stands for success, and save_encounter() goes by that.
std::string cSoapPluginPnl::took_encounter(qzClinicalRecord::cClinicalRecord& emr, cEncounterStore stored)
{
    const bool ok = stored.result.ok();
    // A refused store leaves the entries in the fields: the record takes
    // the row as it is without telling the page to show it.
    emr.take_stored_encounter(std::move(stored.encounter), ok);
    if (ok) return {};
    std::string why;
    if (stored.result.is_conflict())
        why = tr("Cannot save encounter: it was changed elsewhere meanwhile. Your entries are kept, save again to "
                 "store them.");
    else
        why = subst(tr("Cannot save encounter: %s"), {stored.result.message()});
    qzDispatcher::send_statustext(why, true);
    return why;
}

void cSoapPluginPnl::save_encounter(std::function<void(bool, const std::string&)> done)
{
    if (!done) done = [](bool, const std::string&) {};
    auto emr = active_emr();
    if (!emr) return done(false, tr("no patient is active"));
    // One store at a time: a second one would start from the row as it was before the first.
    if (m_encounter_busy) return done(false, tr("the encounter is being stored"));
    std::string failure;
    auto entries = encounter_entries(failure);
    if (!entries) {
        qzDispatcher::send_statustext(failure, true);
        return done(false, failure);
    }
    // Both callbacks release it as their first step, so each way out gives the fields back.
    hold_encounter(true);
    // Weak, so that a store under way does not keep the record of a patient who has been left. If
    // it is gone by the time of the answer, there is no record to take the row.
    std::weak_ptr<qzClinicalRecord::cClinicalRecord> record = emr;
    qzTasks::submit(
        [encounter = emr->active_encounter(), entries = *entries] { return store_encounter(encounter, entries); },
        [this, record, done](cEncounterStore stored) {
            hold_encounter(false);
            auto emr = record.lock();
            if (!emr) return done(false, tr("the patient is no longer active"));
            const std::string why = took_encounter(*emr, std::move(stored));
            done(why.empty(), why);
        },
        [this, done](std::exception_ptr e) {
            hold_encounter(false);
            const std::string what = qzExceptionText::error_text(e);
            _log.error("cannot save the encounter: {}", what);
            const std::string why = subst(tr("Cannot save encounter: %s"), {what});
            qzDispatcher::send_statustext(why, true);
            done(false, why);
        },
        {.lifetime = m_lifetime.token()});
}

void cSoapPluginPnl::on_new_encounter(wxCommandEvent&)
{
    auto emr = active_emr();
    if (!emr || m_encounter_busy) return;
    std::weak_ptr<qzClinicalRecord::cClinicalRecord> record = emr;
    // Kept as a step of its own, because it runs either right away or after the changed fields
    // have been stored.
    auto start = [this, record, patient = emr->pk_patient()] {
        hold_encounter(true);
        qzTasks::submit([patient] { return qzClinicalRecord::new_affirmed_encounter(patient); },
                        [this, record](cEncounter encounter) {
                            hold_encounter(false);
                            auto emr = record.lock();
                            if (!emr) return;
                            // Starting the encounter in the record may throw. The message goes to
                            // the status line, and the fields have been released before that.
                            try {
                                emr->start_new_encounter(std::move(encounter));
                                qzDispatcher::send_statustext(tr("Started new encounter for active patient."), true);
                            } catch (const std::exception& e) {
                                _log.exception("cannot start a new encounter: {}", e.what());
                                qzDispatcher::send_statustext(subst(tr("Cannot start a new encounter: %s"), {e.what()}),
                                                              true);
                            }
                        },
                        [this](std::exception_ptr e) {
                            hold_encounter(false);
                            const std::string what = qzExceptionText::error_text(e);
                            _log.error("cannot start a new encounter: {}", what);
                            qzDispatcher::send_statustext(subst(tr("Cannot start a new encounter: %s"), {what}), true);
                        },
                        {.lifetime = m_lifetime.token()});
    };
    if (encounter_modified()) {
        auto answer = qzGuiHelpers::qz_show_question(
            tr("You have modified the details\nof the current encounter.\n\nDo you want to save those changes ?"),
            tr("Starting new encounter"));
        // Only a yes stores first, and then the new encounter starts from the answer of that
        // store. A failed one stops it, so the entries stay with the encounter they belong to.
        if (answer == true) {
            save_encounter([this, start](bool saved, const std::string&) {
                if (!saved) {
                    qzDispatcher::send_statustext(tr("Error saving current encounter."), true);
                    return;
                }
                start();
            });
            return;
        }
    }
    start();
}

void cSoapPluginPnl::on_save_encounter(wxCommandEvent&) { save_encounter(); }

void cSoapPluginPnl::on_save_all(wxCommandEvent&)
{
    // Not waited for. The names offered for new problems are read from the fields, which keep
    // their text while they are held.
    save_encounter();
    // The editors follow once the events of leaving the fields have run.
    CallAfter([this] { save_all_second_half(); });
}

void cSoapPluginPnl::save_all_second_half() { save_all_editors(); }

}  // namespace qzNarrativeWidgets
