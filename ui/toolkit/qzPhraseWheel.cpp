/*
 * Implements a text field that suggests matching values while the user types and binds the one
 * picked or typed. A text change clears the bound value and starts a timer, whose run looks up the
 * phrase at the caret through the matcher and opens a pop-up list below the field. Picking a row,
 * setting data or text from code, or leaving the field can bind a value. Look-ups may run on a
 * worker: a generation counter drops late lists, and callbacks given to when_bound() wait until a
 * binding has ended. shutdown() stops the timers still registered.
 */
#include "qzPhraseWheel.hpp"

#include "qzExceptionText.hpp"
#include "qzI18N.hpp"
#include "qzLog2.hpp"
#include "qzDispatcherEvents.hpp"

#include <wx/app.h>
#include <wx/log.h>
#include <wx/tooltip.h>
#include <wx/popupwin.h>
#include <wx/regex.h>
#include <wx/settings.h>
#include <wx/utils.h>
#include <wx/weakref.h>

#include <cxxabi.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <stdexcept>
#include <typeinfo>

namespace qzPhraseWheel {

namespace {

const qzLog2::cLogger _log("qz.ui");

wxString wx(std::string_view s) { return wxString::FromUTF8(s.data(), s.size()); }
std::string utf8(const wxString& s) { return std::string(s.utf8_str()); }

// Gives a compiled pattern or throws invalid_argument; `what` names the setting in the message.
// Callers that just want the check drop the result.
std::unique_ptr<wxRegEx> compile(const std::string& pattern, const std::string& what)
{
    auto re = std::make_unique<wxRegEx>();
    // wx reports a bad pattern through its log; keep it out of the way
    wxLogNull quiet;
    if (!re->Compile(wx(pattern), wxRE_ADVANCED))
        throw std::invalid_argument(what + ": pattern does not compile: " + pattern);
    return re;
}

std::vector<cPhraseWheelTimer*>& timer_registry()
{
    static std::vector<cPhraseWheelTimer*> timers;
    return timers;
}

std::optional<wxColour>& valid_colour_store()
{
    static std::optional<wxColour> colour;
    return colour;
}

}  // namespace

// ---------------------------------------------------------------------------
// window-free logic

cPhrase phrase_at_caret(std::string_view text, long caret, const std::optional<std::string>& separators)
{
    // The caret counts characters, not UTF-8 bytes, so the text is cut as a wxString and converted
    // back at the end.
    const wxString t = wx(text);
    // Without separators the whole text, trimmed, is the phrase, and the caret plays no part.
    if (!separators) {
        wxString s = t;
        s.Trim(true).Trim(false);
        return {.left_part = {}, .phrase = utf8(s), .right_part = {}};
    }
    auto re = compile(*separators, "phrase separators");
    const long length = static_cast<long>(t.length());
    caret = std::clamp(caret, 0L, length);

    // runs of separators as [start, end) in characters
    std::vector<std::pair<long, long>> runs;
    long offset = 0;
    // Each round searches the text from `offset` on, so a match position counts from there and
    // `offset` is added back. wxRE_NOTBOL keeps a ^ in the pattern from matching at the start of a
    // later piece.
    while (offset < length) {
        wxString rest = t.Mid(offset);
        if (!re->Matches(rest, offset == 0 ? 0 : wxRE_NOTBOL)) break;
        size_t start = 0, len = 0;
        re->GetMatch(&start, &len);
        if (len == 0) {  // a pattern that matches nothing would never advance
            ++offset;
            continue;
        }
        runs.emplace_back(offset + static_cast<long>(start), offset + static_cast<long>(start + len));
        offset += static_cast<long>(start + len);
    }
    long begin = 0;
    long end = length;
    // With the separator pattern "; *", the text "ab; cd; ef" has the runs [2, 4) and [6, 8).
    // Caret 5 takes begin 4 from the first and end 6 from the second: the phrase is "cd". Caret 2
    // stands right before the first run and gives "ab"; caret 3 lies inside it and gives an empty
    // phrase.
    for (const auto& [s, e] : runs) {
        if (e <= caret) begin = e;
        else if (s >= caret) {
            end = s;
            break;
        } else {
            // the caret sits inside a run: the phrase is empty there
            begin = end = caret;
            break;
        }
    }
    // With separators set, the three parts joined give the text back unchanged, which
    // take_selection() relies on to replace the phrase alone.
    return {.left_part = utf8(t.Mid(0, begin)),
            .phrase = utf8(t.Mid(begin, end - begin)),
            .right_part = utf8(t.Mid(end))};
}

cRect dropdown_rect(int match_count, const cRect& field, int screen_height)
{
    // Room for 2 to 20 rows of the field's height: one match counts as 2 rows, 50 count as 20.
    // With 5 matches and a field 30 high the list gets 30 * 5 + 4 + 25 = 179.
    const int rows = std::clamp(match_count, 2, 20);
    cRect r{.x = field.x, .y = field.y + field.height, .width = field.width, .height = field.height * rows + 4 + 25};
    if (r.y + r.height > screen_height) {
        // A list that would run past the screen's lower edge is cut to the room left if that is
        // more than two field heights plus 4. On a screen 1000 high, a field 30 high at y 900 puts
        // the list at 930 and leaves 66, which is above 64 and is taken. With less room the full
        // height stays.
        const int room = screen_height - r.y - 4;
        if (room > 2 * field.height + 4) r.height = room;
    }
    return r;
}

// The part that depends on the data comes first, then a rule of 32 line characters, then the
// static part with its extra below. When one side is missing, the other stands alone without the
// rule.
std::string compose_tooltip(std::string static_part, const std::optional<std::string>& extra,
                            const std::string& dynamic_part)
{
    if (extra && !qzTools::is_blank(*extra)) static_part = static_part.empty() ? *extra : static_part + "\n\n" + *extra;
    if (static_part.empty()) return dynamic_part;
    if (qzTools::is_blank(dynamic_part)) return static_part;
    std::string rule;
    for (int i = 0; i < 32; ++i) rule += "\u2500";
    return dynamic_part + "\n\n" + rule + "\n\n" + static_part;
}

// True when a match of the pattern begins at the first character; the text may go on after it. For
// "12a" the pattern [0-9]+ passes; for "a12" it does not, since its match starts at 1 and the
// anchored form finds none.
bool matches_at_start(const std::string& pattern, std::string_view text)
{
    auto re = compile(pattern, "regular expression");
    wxString t = wx(text);
    if (!re->Matches(t)) return false;
    // the first match must begin at the start; try the anchored form too,
    // since a later match is found first only when none starts at 0
    size_t start = 0, len = 0;
    re->GetMatch(&start, &len);
    if (start == 0) return true;
    // The group puts ^ in front of the whole pattern: with a|b, a bare ^a|b would anchor the a and
    // let b match anywhere.
    return compile("^(?:" + pattern + ")", "regular expression")->Matches(t);
}

// ---------------------------------------------------------------------------
// timers

cPhraseWheelTimer::cPhraseWheelTimer(std::function<void()> callback) : m_callback(std::move(callback))
{
    timer_registry().push_back(this);
}

cPhraseWheelTimer::~cPhraseWheelTimer()
{
    Stop();
    std::erase(timer_registry(), this);
}

void cPhraseWheelTimer::Notify()
{
    if (m_callback) m_callback();
}

// Stops the registered timers and empties the list. The wheels still own their timers; a timer
// destroyed later finds no entry of its own to erase, which does no harm.
void shutdown()
{
    auto& timers = timer_registry();
    _log.info("shutting down {} pending timers", timers.size());
    for (cPhraseWheelTimer* t : timers) {
        _log.debug("timer [{}]", static_cast<const void*>(t));
        t->Stop();
    }
    timers.clear();
}

std::size_t registered_timer_count() { return timer_registry().size(); }

std::optional<wxColour> color_prw_valid() { return valid_colour_store(); }

// ---------------------------------------------------------------------------
// pick list

cPhraseWheelListCtrl::cPhraseWheelListCtrl(wxWindow* parent, wxWindowID id)
    : wxListCtrl(parent, id, wxDefaultPosition, wxDefaultSize,
                 wxLC_REPORT | wxLC_SINGLE_SEL | wxSIMPLE_BORDER | wxLC_NO_HEADER)
{
    AppendColumn(wxString());
    Bind(wxEVT_SIZE, &cPhraseWheelListCtrl::on_size, this);
}

void cPhraseWheelListCtrl::on_size(wxSizeEvent& event)
{
    SetColumnWidth(0, std::max(GetClientSize().GetWidth(), 10));
    event.Skip();
}

// Row n of the list stands for m_items[n]; the two are replaced together, as the getters below go
// from the selected row straight to its match.
void cPhraseWheelListCtrl::SetItems(std::vector<qzMatchProvider::cMatch> items)
{
    DeleteAllItems();
    m_items = std::move(items);
    for (std::size_t i = 0; i < m_items.size(); ++i) InsertItem(static_cast<long>(i), wx(m_items[i].label));
}

long cPhraseWheelListCtrl::selected_row() const { return GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED); }

void cPhraseWheelListCtrl::select_row(long row)
{
    if (row < 0 || row >= GetItemCount()) return;
    SetItemState(row, wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED, wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED);
    EnsureVisible(row);
}

// A null value means that no row is selected or that the selected match has no data;
// take_selection() treats both alike.
qzValue::cValue cPhraseWheelListCtrl::GetSelectedItemData() const
{
    long row = selected_row();
    if (row < 0 || row >= static_cast<long>(m_items.size())) return {};
    return m_items[static_cast<std::size_t>(row)].data;
}

std::optional<std::string> cPhraseWheelListCtrl::get_selected_item_label() const
{
    long row = selected_row();
    if (row < 0 || row >= static_cast<long>(m_items.size())) return std::nullopt;
    return m_items[static_cast<std::size_t>(row)].label;
}

// ---------------------------------------------------------------------------
// the wheel

cPhraseWheel::cPhraseWheel(wxWindow* parent, wxWindowID id, const wxString& value, const wxPoint& pos,
                           const wxSize& size, long style)
    : wxTextCtrl(parent, id, value, pos, size, style | wxTE_PROCESS_TAB | wxTE_PROCESS_ENTER)
{
    selection_only_error_msg = qzI18N::tr("You must select a value from the picklist or type an exact match.");

    m_screen_height = wxSystemSettings::GetMetric(wxSYS_SCREEN_Y);
    m_valid_colour = wxSystemSettings::GetColour(wxSYS_COLOUR_WINDOW);
    if (!valid_colour_store()) valid_colour_store() = m_valid_colour;
    m_font_outside_editing = GetFont();

    // The pop-up is a child of the parent, not of this field, so the destructor destroys it
    // explicitly.
    m_dropdown = new wxPopupWindow(parent, wxBORDER_NONE);
    m_picklist = new cPhraseWheelListCtrl(m_dropdown);
    m_dropdown->Hide();

    m_timer = std::make_unique<cPhraseWheelTimer>();
    m_timer->set_callback([this] { on_timer(); });
    m_timer->Stop();

    Bind(wxEVT_TEXT, &cPhraseWheel::on_text, this);
    Bind(wxEVT_KEY_DOWN, &cPhraseWheel::on_key_down, this);
    Bind(wxEVT_CHAR, &cPhraseWheel::on_char, this);
    Bind(wxEVT_CHAR_HOOK, &cPhraseWheel::on_char_hook, this);
    Bind(wxEVT_SET_FOCUS, &cPhraseWheel::on_set_focus, this);
    Bind(wxEVT_KILL_FOCUS, &cPhraseWheel::on_lose_focus, this);
    m_picklist->Bind(wxEVT_LIST_ITEM_ACTIVATED, &cPhraseWheel::on_list_activated, this);
}

cPhraseWheel::~cPhraseWheel()
{
    m_timer.reset();  // leaves the registry, never fires into a dead field
    if (m_picklist) m_picklist->Unbind(wxEVT_LIST_ITEM_ACTIVATED, &cPhraseWheel::on_list_activated, this);
    if (m_dropdown) m_dropdown->Destroy();
}

// --- properties

void cPhraseWheel::set_accepted_chars(std::optional<std::string> pattern)
{
    // Compiled before anything is stored: a bad pattern throws and the old filter stays in force,
    // with its text and compiled form still in step. No pattern lifts the filter in on_char().
    std::unique_ptr<wxRegEx> re;
    if (pattern) re = compile(*pattern, "accepted characters");
    m_accepted_chars = std::move(pattern);
    m_accepted_chars_re = std::move(re);
}

void cPhraseWheel::set_final_regex(std::string pattern)
{
    compile(pattern, "final regex");
    m_final_regex = std::move(pattern);
}

void cPhraseWheel::set_phrase_separators(std::optional<std::string> pattern)
{
    if (pattern) compile(*pattern, "phrase separators");
    m_phrase_separators = std::move(pattern);
}

void cPhraseWheel::set_speller_word_separators(std::optional<std::string> pattern)
{
    if (!pattern) {
        m_speller_word_separators = std::string(default_spelling_word_separators);
        return;
    }
    compile(*pattern, "speller word separators");
    m_speller_word_separators = std::move(*pattern);
}

void cPhraseWheel::set_static_tooltip_extra(std::optional<std::string> extra)
{
    m_static_tooltip_extra = std::move(extra);
}

// m_data is changed through this method, so the tooltip is updated whether a value is bound,
// cleared or given back.
void cPhraseWheel::set_data(qzValue::cValue data)
{
    m_data = std::move(data);
    update_tooltip();
}

std::string cPhraseWheel::text() const { return utf8(GetValue()); }

std::string cPhraseWheel::class_name() const
{
    // typeid of *this names the class of the object at run time, so a derived wheel reports its
    // own name. The demangled string comes from malloc, hence std::free as its deleter; if
    // demangling fails, the mangled name serves.
    const char* mangled = typeid(*this).name();
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
    return status == 0 && name ? std::string(name.get()) : std::string(mangled);
}

std::string cPhraseWheel::final_regex_error_msg() const
{
    if (m_final_regex_error_msg) return *m_final_regex_error_msg;
    // "%%s" survives the fill-in as the one placeholder for the pattern
    return qzI18N::subst(qzI18N::tr("The content is invalid. It must match the regular expression: [%%s]. <%s>"),
                         {class_name()});
}

// --- callbacks

void cPhraseWheel::add_callback_on_selection(cDataCallback callback)
{
    if (!callback) throw std::invalid_argument("[add_callback_on_selection]: ignoring callback [empty], it is not callable");
    m_on_selection.push_back(std::move(callback));
}

void cPhraseWheel::add_callback_on_set_focus(cCallback callback)
{
    if (!callback) throw std::invalid_argument("[add_callback_on_set_focus]: ignoring callback [empty] - not callable");
    m_on_set_focus.push_back(std::move(callback));
}

void cPhraseWheel::add_callback_on_lose_focus(cCallback callback)
{
    if (!callback) throw std::invalid_argument("[add_callback_on_lose_focus]: ignoring callback [empty] - not callable");
    m_on_lose_focus.push_back(std::move(callback));
}

void cPhraseWheel::add_callback_on_modified(cCallback callback)
{
    if (!callback) throw std::invalid_argument("[add_callback_on_modified]: ignoring callback [empty] - not callable");
    m_on_modified.push_back(std::move(callback));
}

// --- binding

bool cPhraseWheel::SetData(const qzValue::cValue& data)
{
    // An answer still on its way belongs to the value before and must not act on this one.
    m_binding.cancel();
    if (!matcher) {
        if (selection_only) return false;
        set_data(data);
        display_as_valid(true);
        run_bound_waiters();
        return true;
    }
    // Bound at once, as a stored object gives it; the label follows. A
    // data the list does not hold under selection_only gives the one before
    // back.
    const qzValue::cValue before = m_data;
    set_data(data);
    display_as_valid(true);
    // The look-up is made with "*" and its answer is searched by data, not by label, to find the
    // text to show. If it runs on a worker, SetData returns true before the answer is there, and a
    // refusal shows later as the old value coming back.
    return look_up_binding("*", [this, data, before](const std::vector<qzMatchProvider::cMatch>& all) {
               if (m_data != data) return true;  // picked or typed over meanwhile
               for (const auto& m : all) {
                   if (m.data == data) {
                       set_text_quietly(m.label);
                       return true;
                   }
               }
               if (!selection_only) return true;
               _log.warning("[{}]: data [{}] is not among the matches: refused", class_name(), data);
               set_data(before);
               return false;
           })
        .value_or(true);
}

qzValue::cValue cPhraseWheel::GetData() { return m_data; }

// Writes the text and binds a value to it: the one in the options or, with none bound, that of the
// match whose label equals the text. The result is false when selection_only is set and no value
// is bound, but a look-up on a worker returns true before its answer is known.
bool cPhraseWheel::SetText(const std::string& value, cSetTextOptions options)
{
    m_suppress_text_event = options.suppress_smarts;
    if (!options.data.is_null()) {
        set_data(options.data);
        m_suppress_text_event = true;
    }
    const bool suppressed = m_suppress_text_event;
    ChangeValue(wx(value));  // no event: the typing steps run below when not suppressed
    if (suppressed) m_suppress_text_event = false;
    else {
        // ChangeValue sent no event, so on_text() is called by hand: it clears the old value,
        // starts or stops the timer and tells the modified callbacks.
        wxCommandEvent ev(wxEVT_TEXT, GetId());
        ev.SetEventObject(this);
        // the binding below follows: a waiter is not told of the moment between
        m_in_set_text = true;
        on_text(ev);
        m_in_set_text = false;
    }
    display_as_valid(true);

    // an empty text matches no label: nothing to look up
    if (!m_data.is_null() || value.empty() || !matcher) {
        end_binding();
        if (m_data.is_null() && selection_only) {
            display_as_valid(false);
            return false;
        }
        return true;
    }
    return look_up_binding(value, [this, value](const std::vector<qzMatchProvider::cMatch>& found) {
               return bind_exact_match(found, value);
           })
        .value_or(true);
}

// The label must equal the text to the letter, case included; among equal labels the first wins. A
// value bound since the look-up began is left alone.
bool cPhraseWheel::bind_exact_match(const std::vector<qzMatchProvider::cMatch>& found, const std::string& value)
{
    if (!m_data.is_null()) return true;
    for (const auto& m : found) {
        if (m.label == value) {
            set_data(m.data);
            return true;
        }
    }
    if (!selection_only) return true;
    display_as_valid(false);
    return false;
}

// Looks a fragment up to bind a value and lets `take` judge the matches. If the matcher gives a
// copy for a worker, the look-up runs there and the result is nullopt; if not, it is done at once
// and the result is what `take` answers. The matcher must be set, which both callers check.
std::optional<bool> cPhraseWheel::look_up_binding(const std::string& fragment, cBindingTake take)
{
    std::unique_ptr<qzMatchProvider::cMatchProvider> copy = matcher->clone_for_worker();
    if (!copy) {
        m_binding.cancel();
        const bool bound = take(matcher->getMatches(fragment).matches());
        run_bound_waiters();
        return bound;
    }
    m_binding.submit([copy = std::move(copy), fragment]() mutable { return copy->getMatches(fragment).matches(); },
                     [this, take](std::vector<qzMatchProvider::cMatch> found) {
                         take(found);
                         run_bound_waiters();
                     },
                     [this, fragment](std::exception_ptr error) {
                         // unbound, as the text stands: the save says what is missing
                         _log.error("[{}]: binding [{}] failed: {}", class_name(), fragment,
                                    qzExceptionText::error_text(error));
                         run_bound_waiters();
                     });
    return std::nullopt;
}

// Runs `then` at once if no binding is under way, and otherwise when the present one ends, be it
// by an answer, a failure, a pick or new typing.
void cPhraseWheel::when_bound(cCallback then)
{
    if (!then) throw std::invalid_argument("[when_bound]: ignoring callback [empty] - not callable");
    if (!binding()) {
        then();
        return;
    }
    m_bound_waiters.push_back(std::move(then));
}

void cPhraseWheel::end_binding()
{
    m_binding.cancel();
    run_bound_waiters();
}

void cPhraseWheel::run_bound_waiters()
{
    // a waiter may start the next binding: it waits for that one then
    std::vector<cCallback> waiters;
    // The swap empties the member first, so a waiter added during the loop is neither lost nor run
    // in this round. If the first of two waiters starts a new binding, the second goes back into
    // the list and runs after that one.
    waiters.swap(m_bound_waiters);
    for (auto& w : waiters) {
        if (binding()) m_bound_waiters.push_back(std::move(w));
        else w();
    }
}

void cPhraseWheel::set_context(std::string_view context, qzValue::cValue val)
{
    if (matcher) matcher->set_context(context, std::move(val));
}

void cPhraseWheel::unset_context(std::string_view context)
{
    if (matcher) matcher->unset_context(context);
}

bool cPhraseWheel::enable_default_spellchecker()
{
    _log.debug("no spell checker available");
    return false;
}

void cPhraseWheel::display_as_valid(bool valid)
{
    SetBackgroundColour(valid ? m_valid_colour : wxColour(wx(color_prw_invalid)));
    Refresh();
}

// --- hooks

std::string cPhraseWheel::_picklist_selection2display_string()
{
    if (!m_picklist) return {};
    return m_picklist->get_selected_item_label().value_or(std::string());
}

std::optional<std::string> cPhraseWheel::_get_data_tooltip() { return std::nullopt; }

void cPhraseWheel::update_tooltip()
{
    // Taken once, before SetToolTip below first replaces the text; read later, it would hold the
    // composed tooltip and grow with each new value.
    if (!m_static_tooltip) {
        wxToolTip* tip = GetToolTip();
        m_static_tooltip = tip != nullptr ? utf8(tip->GetTip()) : std::string();
    }
    std::optional<std::string> dynamic = _get_data_tooltip();
    if (!dynamic) return;
    SetToolTip(wx(compose_tooltip(*m_static_tooltip, m_static_tooltip_extra, *dynamic)));
}

// --- look-up and list

void cPhraseWheel::update_phrase_at_caret()
{
    m_phrase = phrase_at_caret(text(), GetInsertionPoint(), m_phrase_separators);
}

void cPhraseWheel::set_matches(std::vector<qzMatchProvider::cMatch> matches, const std::string& fragment)
{
    m_current_matches = std::move(matches);
    m_matches_for = fragment;
    if (m_picklist) m_picklist->SetItems(m_current_matches);
}

// Fetches the matches for a fragment and calls `then`: before returning if the matcher gives no
// copy or none is set, later if the look-up goes to a worker. A newer look-up or a new text drops
// the older answer, and its `then` is not called.
void cPhraseWheel::lookup_matches(const std::string& fragment, std::function<void()> then)
{
    m_phrase.phrase = fragment;
    std::unique_ptr<qzMatchProvider::cMatchProvider> copy = matcher ? matcher->clone_for_worker() : nullptr;
    if (!copy) {
        // in memory: answers at once
        m_lookup.cancel();
        if (matcher) set_matches(matcher->getMatches(fragment).matches(), fragment);
        then();
        return;
    }
    // The copy reads on the worker while the GUI thread may change the
    // wheel's own provider (its context); the answer finds `this` alive,
    // since destroying the wheel cancels it.
    m_lookup.submit([copy = std::move(copy), fragment]() mutable { return copy->getMatches(fragment).matches(); },
                    [this, fragment, then](std::vector<qzMatchProvider::cMatch> found) {
                        set_matches(std::move(found), fragment);
                        then();
                    },
                    [this, fragment, then](std::exception_ptr error) {
                        _log.error("[{}]: looking up [{}] failed: {}", class_name(), fragment,
                                   qzExceptionText::error_text(error));
                        set_matches({}, fragment);
                        then();
                    });
}

void cPhraseWheel::on_timer()
{
    update_phrase_at_caret();
    // only the latest look-up may show its list, and only while we live
    const std::uint64_t generation = ++m_lookup_generation;
    lookup_matches(m_phrase.phrase, [this, generation] {
        if (m_lookup_generation != generation) return;
        wxWeakRef<cPhraseWheel> self(this);
        wxTheApp->CallAfter([self, generation] {
            if (self && self->m_lookup_generation == generation) self->show_picklist();
        });
    });
}

bool cPhraseWheel::picklist_shown() const { return m_dropdown && m_dropdown->IsShown(); }

void cPhraseWheel::hide_picklist()
{
    if (m_dropdown) m_dropdown->Hide();
}

void cPhraseWheel::show_picklist()
{
    hide_picklist();
    if (!m_dropdown || !m_picklist) return;
    // Opens nothing if a value is bound, if the focus is elsewhere or if nothing matches. This
    // also covers a queued call that comes after the text has changed, as on_text() clears the
    // matches.
    if (!m_data.is_null() || !m_has_focus || m_current_matches.empty()) return;
    // A lone match that the user has typed in full is bound without opening a list.
    if (m_current_matches.size() == 1 && m_current_matches[0].label == m_phrase.phrase) {
        set_data(m_current_matches[0].data);
        return;
    }
    const wxPoint at = ClientToScreen(wxPoint(0, 0));
    const wxSize size = GetSize();
    const cRect r = dropdown_rect(static_cast<int>(m_current_matches.size()),
                                  {.x = at.x, .y = at.y, .width = size.GetWidth(), .height = size.GetHeight()},
                                  m_screen_height);
    m_dropdown->SetSize(r.width, r.height);
    m_picklist->SetSize(m_dropdown->GetClientSize());
    m_dropdown->Move(r.x, r.y);
    m_picklist->select_row(0);
    m_dropdown->Show();
}

void cPhraseWheel::select_row(long row)
{
    if (m_picklist) m_picklist->select_row(row);
}

void cPhraseWheel::take_selection()
{
    hide_picklist();
    display_as_valid(true);
    if (!m_picklist) return;
    qzValue::cValue picked = m_picklist->GetSelectedItemData();
    // With no row selected, or a match without data, there is nothing to bind: the list is closed
    // and the text stays.
    if (picked.is_null()) return;
    set_data(picked);
    end_binding();  // the pick answers what a binding would have
    std::string shown = _picklist_selection2display_string();
    // Puts the label in place of the phrase alone: picking "cde" for "cd" in "ab; cd; ef" gives
    // "ab; cde; ef".
    if (m_phrase_separators) shown = m_phrase.left_part + shown + m_phrase.right_part;
    set_text_quietly(shown);
    // ChangeValue clears the control's modified flag, so it is set again here.
    MarkDirty();
    for (auto& cb : m_on_selection) cb(m_data);
    if (navigate_after_selection) Navigate();
    else SetInsertionPointEnd();
}

void cPhraseWheel::set_text_quietly(const std::string& t)
{
    ChangeValue(wx(t));  // sends no text event
}

// --- events

void cPhraseWheel::on_list_activated(wxListEvent&) { take_selection(); }

void cPhraseWheel::on_text(wxCommandEvent&)
{
    if (m_suppress_text_event) {
        m_suppress_text_event = false;
        return;
    }
    // The bound value belonged to the text before, so it is dropped together with the matches
    // found for that text.
    set_data({});
    m_current_matches.clear();
    m_matches_for.reset();
    m_lookup.cancel();  // an answer for the text before is of no use now
    m_binding.cancel();
    if (!m_in_set_text) run_bound_waiters();
    wxString stripped = GetValue();
    stripped.Trim(true).Trim(false);
    const long caret = GetInsertionPoint();
    if (stripped.empty()) {
        hide_picklist();
        m_timer->Stop();
    } else {
        const std::string capitalised = qzTools::capitalize(utf8(stripped), capitalisation_mode);
        if (wx(capitalised) != stripped) {
            ChangeValue(wx(capitalised));  // sends no text event
            // Replacing the text moves the caret, so it is put back. The new text has no outer
            // blanks and can be shorter: from caret 4 in " abc", the text "Abc" allows 3 at most.
            SetInsertionPoint(std::min(caret, GetLastPosition()));
        }
        m_timer->StartOnce(picklist_delay);
    }
    for (auto& cb : m_on_modified) cb();
}

void cPhraseWheel::on_key_down(wxKeyEvent& event)
{
    const int key = event.GetKeyCode();
    switch (key) {
        case WXK_DOWN:
        case WXK_NUMPAD_DOWN:
            if (picklist_shown()) {
                long row = m_picklist->selected_row();
                if (row + 1 < m_picklist->GetItemCount()) select_row(row + 1);
            } else {
                // With the list closed, Down looks up at once instead of waiting for the timer. An
                // empty field asks for "*" and clears the phrase parts, so that a pick gets no old
                // text around it.
                m_timer->Stop();
                wxString stripped = GetValue();
                stripped.Trim(true).Trim(false);
                if (stripped.empty()) m_phrase = {};
                else update_phrase_at_caret();
                const std::uint64_t generation = ++m_lookup_generation;
                lookup_matches(stripped.empty() ? std::string("*") : m_phrase.phrase, [this, generation] {
                    if (m_lookup_generation == generation) show_picklist();
                });
            }
            return;
        case WXK_UP:
        case WXK_NUMPAD_UP:
            if (picklist_shown()) {
                long row = m_picklist->selected_row();
                if (row > 0) select_row(row - 1);
            }
            return;
        case WXK_RETURN:
        case WXK_NUMPAD_ENTER:
            if (picklist_shown()) take_selection();
            else Navigate();
            return;
        case WXK_TAB:
            if (event.ShiftDown()) {
                Navigate(wxNavigationKeyEvent::IsBackward);
                return;
            }
            if (picklist_shown() && m_current_matches.size() == 1 && selection_only) {
                select_row(0);
                take_selection();
            }
            Navigate();
            return;
        case WXK_SHIFT:
        case WXK_BACK:
        case WXK_DELETE:
        case WXK_LEFT:
        case WXK_RIGHT:
            event.Skip();
            return;
        default:
            break;
    }
    event.Skip();
}

// Filtered here rather than at key-down: only the char event knows the
// character as typed (key-down reports letters in upper case).
void cPhraseWheel::on_char(wxKeyEvent& event)
{
    const wxChar c = event.GetUnicodeKey();
    // Codes below 32 are control characters and pass, so keys such as Backspace still work. The
    // pattern is tried on the one character typed, not on the text as a whole.
    if (m_accepted_chars_re && c != WXK_NONE && c >= 32 && !m_accepted_chars_re->Matches(wxString(c))) {
        wxBell();
        return;
    }
    event.Skip();
}

// The dialog takes Escape from the hook, before any key-down: only here
// can the open list keep it from cancelling the whole dialog.
void cPhraseWheel::on_char_hook(wxKeyEvent& event)
{
    if (event.GetKeyCode() != WXK_ESCAPE || !picklist_shown()) {
        event.Skip();
        return;
    }
    // Without Skip() the key goes no further than closing the list. The timer is stopped too, as
    // its run could open the list again.
    m_timer->Stop();
    ++m_lookup_generation;  // a queued showing must not open it again
    hide_picklist();
}

void cPhraseWheel::on_set_focus(wxFocusEvent& event)
{
    event.Skip();
    // GTK may send a second focus-in without a focus-out between them (the
    // initial focus of a dialog, a closed pop-up): the font grows once, or
    // the field would grow with every one and stay grown.
    if (!m_has_focus) {
        m_font_outside_editing = GetFont();
        // GTK measures the field larger after each change of its style
        // (the larger font, the colour of its check), though it shows the
        // same: from the first edit on, the size it had before stays.
        if (!m_best_size_outside_editing) m_best_size_outside_editing = GetBestSize();
        wxString entering = GetValue();
        m_text_on_entering = utf8(entering.Trim(true).Trim(false));
        wxFont larger = m_font_outside_editing;
        larger.SetPointSize(larger.GetPointSize() + 1);
        SetFont(larger);
        Refresh();
    }
    m_has_focus = true;
    for (auto& cb : m_on_set_focus) cb();
    // Entering the field starts a look-up too; show_picklist() opens nothing if a value is bound
    // already.
    m_timer->StartOnce(picklist_delay);
}

wxSize cPhraseWheel::DoGetBestSize() const
{
    if (m_best_size_outside_editing) return *m_best_size_outside_editing;
    return wxTextCtrl::DoGetBestSize();
}

void cPhraseWheel::on_lose_focus(wxFocusEvent& event)
{
    m_has_focus = false;
    m_timer->Stop();
    ++m_lookup_generation;  // a queued showing must not open the list now
    hide_picklist();
    SetSelection(1, 1);
    SetFont(m_font_outside_editing);
    Refresh();

    wxString stripped_wx = GetValue();
    stripped_wx.Trim(true).Trim(false);
    const std::string stripped = utf8(stripped_wx);
    event.Skip();
    // Text with no value bound may still equal a label. If the matches at hand are for this
    // phrase, they are used; otherwise they are fetched first and the check follows in the answer.
    if (m_data.is_null() && !stripped.empty()) {
        update_phrase_at_caret();
        const bool known = m_matches_for == m_phrase.phrase && !m_lookup.pending();
        if (!known) {
            const std::uint64_t generation = m_lookup_generation;
            lookup_matches(m_phrase.phrase, [this, stripped, generation] {
                // back in the field meanwhile: the next leaving checks
                if (m_has_focus || m_lookup_generation != generation) return;
                check_on_leaving(stripped);
            });
            return;
        }
    }
    check_on_leaving(stripped);
}

// Binds an exact label if there is one, then applies two checks: selection_only wants a bound
// value, and the trimmed text must match m_final_regex from its start. Each failure sends its own
// status text. The lose-focus callbacks run in either case.
void cPhraseWheel::check_on_leaving(const std::string& stripped)
{
    if (m_data.is_null() && !stripped.empty()) {
        for (const auto& m : m_current_matches) {
            if (m.label == stripped) {
                set_data(m.data);
                MarkDirty();
                break;
            }
        }
    }
    bool valid = true;
    if (m_data.is_null() && selection_only) {
        qzDispatcher::send_statustext(selection_only_error_msg);
        valid = false;
    }
    if (!matches_at_start(m_final_regex, stripped)) {
        qzDispatcher::send_statustext(qzI18N::subst(final_regex_error_msg(), {m_final_regex}));
        valid = false;
    }
    // Passing through a field without changing it answers nothing its form
    // marked there: a blank required field stays marked until it is filled.
    const bool unchanged = m_text_on_entering == stripped;
    if (!valid || !unchanged) display_as_valid(valid);
    for (auto& cb : m_on_lose_focus) cb();
}

}  // namespace qzPhraseWheel
