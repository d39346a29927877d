#pragma once
// The type-ahead field: a one-line text control that, a short pause after
// the user stops typing, asks its match provider for the entries matching
// the phrase at the caret, offers them in a drop-down list below the field
// and binds the data of the chosen entry. On leaving the field it checks the
// content and colours itself valid or invalid.
//
//   auto* prw = new qzPhraseWheel::cPhraseWheel(panel);
//   prw->set_matcher(std::make_shared<qzMatchProvider::cMatchProvider_FixedList>(items));
//   prw->selection_only = true;
//   prw->add_callback_on_selection([](const qzValue::cValue& pk) { ... });
//
// Look-ups run once per typing pause. A provider that copies itself for a
// worker (clone_for_worker(): the SQL providers) is asked on a task worker
// (qzTasks), so a slow query never stops the window; typing on, leaving the
// field or destroying it drops the answer on its way and cancels its query.
// Other providers (fixed lists, dates: in memory) answer at once on the GUI
// thread. The showing of the list is queued to the event loop bound to the
// field's life, and a look-up that is no longer the latest when its turn
// comes is dropped. Leaving the field checks it against the matches of the
// text as it stands: when those are still being looked up, the check (and
// the lose-focus callbacks) follow their arrival.
// SetText() shows its text at once; with a worker provider the data of
// the text's exact match is bound when the worker's answer arrives, and
// SetData() likewise binds at once and shows the label then. Meanwhile the
// wheel is binding(): a save reads its data after when_bound() (the task
// edit areas' save runner does so), and typing or a pick ends the binding.
// The wheel never creates what was typed: a save that takes a new name
// (a new episode, say) creates it in its own unit of work.
// Escape with the list open closes the list only, and never reaches the
// dialog around the field.
//
// Unbound is the null value: a match whose data is null cannot be taken.

#include "qzMatchProvider.hpp"
#include "qzTasks.hpp"
#include "qzTools.hpp"
#include "qzValue.hpp"

#include <wx/colour.h>
#include <wx/listctrl.h>
#include <wx/textctrl.h>
#include <wx/timer.h>
#include <wx/popupwin.h>
#include <wx/weakref.h>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

class wxRegEx;

namespace qzPhraseWheel {

// ---------------------------------------------------------------------------
// window-free logic

inline constexpr std::string_view color_prw_invalid = "pink";
inline constexpr std::string_view default_phrase_separators = "[;/|]+";
inline constexpr std::string_view default_spelling_word_separators = R"([\W\d_]+)";

struct cPhrase {
    std::string left_part;
    std::string phrase;
    std::string right_part;
    bool operator==(const cPhrase&) const = default;
};

// The phrase around caret position `caret` (in characters) of the UTF-8
// text. `separators` is a pattern of separator runs; none makes the whole
// text, stripped, the phrase. Throws std::invalid_argument for a pattern
// that does not compile.
cPhrase phrase_at_caret(std::string_view text, long caret, const std::optional<std::string>& separators);

struct cRect {
    int x = 0, y = 0, width = 0, height = 0;
    bool operator==(const cRect&) const = default;
};

// Where the drop-down goes for `match_count` matches below a field at
// `field_screen` (its top-left on the screen and its size), on a screen of
// `screen_height` pixels.
cRect dropdown_rect(int match_count, const cRect& field_screen, int screen_height);

// The tooltip from its static part (with `extra` added after a blank line
// when that is not blank) and the dynamic part for the bound data.
std::string compose_tooltip(std::string static_part, const std::optional<std::string>& extra,
                            const std::string& dynamic_part);

// Whether `pattern` matches `text` at its start (Unicode-aware). Throws
// std::invalid_argument for a pattern that does not compile.
bool matches_at_start(const std::string& pattern, std::string_view text);

// ---------------------------------------------------------------------------
// the registry of the wheels' timers

// A one-shot GUI timer that calls its callback; listed from creation until
// shutdown() or its destruction, whichever comes first.
class cPhraseWheelTimer : public wxTimer {
public:
    explicit cPhraseWheelTimer(std::function<void()> callback = {});
    ~cPhraseWheelTimer() override;
    cPhraseWheelTimer(const cPhraseWheelTimer&) = delete;
    cPhraseWheelTimer& operator=(const cPhraseWheelTimer&) = delete;

    void set_callback(std::function<void()> callback) { m_callback = std::move(callback); }
    void Notify() override;

private:
    std::function<void()> m_callback;
};

// Stops every listed timer and empties the list; the main window calls it
// early while closing, so that no look-up runs during shut-down.
void shutdown();
std::size_t registered_timer_count();

// The background of a valid field: none until the first wheel is built.
std::optional<wxColour> color_prw_valid();

// ---------------------------------------------------------------------------
// widgets

// The pick list: one column stretched to the list's width, one row per match.
class cPhraseWheelListCtrl : public wxListCtrl {
public:
    explicit cPhraseWheelListCtrl(wxWindow* parent, wxWindowID id = wxID_ANY);

    void SetItems(std::vector<qzMatchProvider::cMatch> items);
    const std::vector<qzMatchProvider::cMatch>& items() const { return m_items; }
    // Null / none when no row is selected.
    qzValue::cValue GetSelectedItemData() const;
    std::optional<std::string> get_selected_item_label() const;
    long selected_row() const;
    void select_row(long row);

private:
    void on_size(wxSizeEvent& event);
    std::vector<qzMatchProvider::cMatch> m_items;
};

struct cSetTextOptions {
    qzValue::cValue data{};  // bound when not null; the text then gets no reaction
    bool suppress_smarts = false;
};

class cPhraseWheel : public wxTextCtrl {
public:
    using cDataCallback = std::function<void(const qzValue::cValue& data)>;
    using cCallback = std::function<void()>;

    // wxTE_PROCESS_TAB is always added to `style`.
    explicit cPhraseWheel(wxWindow* parent, wxWindowID id = wxID_ANY, const wxString& value = {},
                          const wxPoint& pos = wxDefaultPosition, const wxSize& size = wxDefaultSize,
                          long style = 0);
    ~cPhraseWheel() override;

    // --- attributes
    std::shared_ptr<qzMatchProvider::cMatchProvider> matcher;
    bool selection_only = false;
    std::string selection_only_error_msg;
    qzTools::eCapsMode capitalisation_mode = qzTools::CAPS_NONE;
    bool navigate_after_selection = false;
    int picklist_delay = 150;

    void set_matcher(std::shared_ptr<qzMatchProvider::cMatchProvider> m) { matcher = std::move(m); }

    // Patterns; none switches the filter off. Throw std::invalid_argument
    // for a pattern that does not compile (nothing changes then).
    std::optional<std::string> accepted_chars() const { return m_accepted_chars; }
    void set_accepted_chars(std::optional<std::string> pattern);
    std::string final_regex() const { return m_final_regex; }
    void set_final_regex(std::string pattern);
    // One "%s" receives the final regex in force when the message is shown.
    std::string final_regex_error_msg() const;
    void set_final_regex_error_msg(std::string msg) { m_final_regex_error_msg = std::move(msg); }
    std::optional<std::string> phrase_separators() const { return m_phrase_separators; }
    void set_phrase_separators(std::optional<std::string> pattern);
    std::string speller_word_separators() const { return m_speller_word_separators; }
    void set_speller_word_separators(std::optional<std::string> pattern);
    std::optional<std::string> static_tooltip_extra() const { return m_static_tooltip_extra; }
    void set_static_tooltip_extra(std::optional<std::string> extra);

    // The bound value (null when unbound); assigning recomputes the tooltip.
    const qzValue::cValue& data() const { return m_data; }
    void set_data(qzValue::cValue data);

    // --- callbacks, run in the order of registration; an empty function is
    // refused with std::invalid_argument.
    void add_callback_on_selection(cDataCallback callback);
    void add_callback_on_set_focus(cCallback callback);
    void add_callback_on_lose_focus(cCallback callback);
    void add_callback_on_modified(cCallback callback);

    // --- binding
    // With a provider for workers the label (SetData) or the data
    // (SetText) follows on the GUI thread; the answer is then true unless
    // a data outside a selection-only list was refused at once.
    virtual bool SetData(const qzValue::cValue& data);
    virtual qzValue::cValue GetData();
    virtual bool SetText(const std::string& value = {}, cSetTextOptions options = {});

    // A SetText() or SetData() is waiting for its match from a worker.
    bool binding() const { return m_binding.pending(); }
    // Runs `then` on the GUI thread once no binding is on its way: at once
    // when none is, else when it has been bound or has ended (typing, a
    // pick). Dropped with the wheel.
    void when_bound(cCallback then);

    void set_context(std::string_view context, qzValue::cValue val);
    void unset_context(std::string_view context);

    // No checker is part of the program: always false.
    bool enable_default_spellchecker();

    void display_as_valid(bool valid);

    // --- for subclasses and tests
    bool picklist_shown() const;
    cPhraseWheelListCtrl* picklist() const { return m_picklist.get(); }
    const std::vector<qzMatchProvider::cMatch>& current_matches() const { return m_current_matches; }
    const std::string& input2match() const { return m_phrase.phrase; }
    bool timer_running() const { return m_timer && m_timer->IsRunning(); }
    // A look-up on a worker is on its way.
    bool lookup_running() const { return m_lookup.pending(); }
    std::string text() const;
    // The dynamic class name, for messages.
    std::string class_name() const;

protected:
    virtual std::string _picklist_selection2display_string();
    virtual std::optional<std::string> _get_data_tooltip();

    virtual void on_key_down(wxKeyEvent& event);
    virtual void on_set_focus(wxFocusEvent& event);
    virtual void on_lose_focus(wxFocusEvent& event);

    // From the first focus on, the size measured before it: neither the
    // larger font while editing nor the colouring on leaving may grow the
    // field and move the layout around it.
    wxSize DoGetBestSize() const override;

    // Looks up the matches for `fragment` and fills the list with them, on
    // a worker where the provider allows; `then` runs on the GUI thread once
    // the matches are in place (at once when they came at once).
    void lookup_matches(const std::string& fragment, std::function<void()> then);
    void show_picklist();
    void hide_picklist();
    void take_selection();

private:
    void on_text(wxCommandEvent& event);
    void on_char(wxKeyEvent& event);
    void on_char_hook(wxKeyEvent& event);
    void on_timer();
    void on_list_activated(wxListEvent& event);
    void set_text_quietly(const std::string& text);
    void update_phrase_at_caret();
    void update_tooltip();
    void select_row(long row);
    void set_matches(std::vector<qzMatchProvider::cMatch> matches, const std::string& fragment);
    void check_on_leaving(const std::string& stripped);
    // Looks up `fragment` for a binding: on a worker when the provider
    // copies itself (none then), else at once (what `take` answered);
    // `take` gets the matches on the GUI thread and says whether they bound.
    using cBindingTake = std::function<bool(const std::vector<qzMatchProvider::cMatch>&)>;
    std::optional<bool> look_up_binding(const std::string& fragment, cBindingTake take);
    bool bind_exact_match(const std::vector<qzMatchProvider::cMatch>& found, const std::string& value);
    void end_binding();
    void run_bound_waiters();

    qzValue::cValue m_data{};
    std::optional<std::string> m_accepted_chars;
    std::unique_ptr<wxRegEx> m_accepted_chars_re;
    std::string m_final_regex = ".*";
    std::optional<std::string> m_final_regex_error_msg;  // none: the default for the class
    std::optional<std::string> m_phrase_separators{std::string(default_phrase_separators)};
    std::string m_speller_word_separators{default_spelling_word_separators};
    std::optional<std::string> m_static_tooltip_extra;
    std::optional<std::string> m_static_tooltip;

    std::vector<qzMatchProvider::cMatch> m_current_matches;
    std::optional<std::string> m_matches_for;  // the fragment the matches answer
    bool m_has_focus = false;
    std::optional<std::string> m_text_on_entering;  // trimmed, as the field was given the focus
    bool m_suppress_text_event = false;
    bool m_in_set_text = false;
    cPhrase m_phrase;
    int m_screen_height = 0;
    wxColour m_valid_colour;
    wxFont m_font_outside_editing;
    std::optional<wxSize> m_best_size_outside_editing;  // measured at the first focus
    std::uint64_t m_lookup_generation = 0;

    std::vector<cDataCallback> m_on_selection;
    std::vector<cCallback> m_on_set_focus;
    std::vector<cCallback> m_on_lose_focus;
    std::vector<cCallback> m_on_modified;
    std::vector<cCallback> m_bound_waiters;

    std::unique_ptr<cPhraseWheelTimer> m_timer;
    // owned by the parent window, which may destroy them before us
    wxWeakRef<wxPopupWindow> m_dropdown;
    wxWeakRef<cPhraseWheelListCtrl> m_picklist;
    // Last: destroyed first, so no answer reaches a field half gone.
    qzTasks::cLatest m_binding;
    qzTasks::cLatest m_lookup;
};

}  // namespace qzPhraseWheel
