#pragma once
// Labelled note lines that grow and shrink by whole text lines as they are
// written, inside a window that scrolls vertically.
//
// cResizingWindow holds the lines: a subclass creates its fields in
// DoLayout() (AddWidget, Newline) and calls build() at the end of its
// constructor, which lays them out in a grid of labels and fields.
// cResizingSTC is one field: it expands text-expansion keywords when a
// separator follows them, and opens the popup of a popup keyword when the
// user has typed one as a phrase of its own (between ";"), embedding the
// popup's summary in a read-only style.
//
//   class cNoteWin : public qzResizingWidgets::cResizingWindow {
//   public:
//       explicit cNoteWin(wxWindow* parent) : cResizingWindow(parent) { build(); }
//   protected:
//       void DoLayout() override {
//           AddWidget(new qzResizingWidgets::cResizingSTC(this), "Findings");
//           Newline();
//       }
//   };
//
// GUI thread only. Expansions are looked up on a task worker; the text is
// replaced only when the keyword is still where it was typed.

#include "qzTasks.hpp"

#include <wx/scrolwin.h>
#include <wx/stc/stc.h>

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class wxDialog;
class wxStaticText;

namespace qzResizingWidgets {

inline constexpr int STYLE_ERROR = 1;  // bold, red
inline constexpr int STYLE_TEXT = 2;
inline constexpr int STYLE_EMBED = 4;  // summaries of popups, not editable

// What a keyword popup hands to its owner: its kind, the item's
// description (a later item of the same description replaces the earlier
// one; `old_description` drops that one) and the item itself.
struct cPopupData {
    std::string popup_type;
    std::string description;
    std::any data{};
    std::optional<std::string> old_description{};
};
using cDataSink = std::function<void(cPopupData)>;

// A popup dialog: shown modally at the caret; on OK its summary is
// embedded into the text.
class cKeywordPopup {
public:
    virtual ~cKeywordPopup() = default;
    virtual std::string get_summary() const = 0;
};

struct cPopupFactoryArgs {
    wxWindow* parent = nullptr;  // the top-level window
    wxPoint position;            // the caret, in the parent's coordinates
    wxSize size{400, 300};
    long style = 0;
    cDataSink data_sink{};
};
// A popup keyword's action. A factory must return a wxDialog that is a
// cKeywordPopup; no factory: the keyword has no action configured.
struct cPopupKeyword {
    std::string factory_name;  // for the messages
    std::function<wxWindow*(const cPopupFactoryArgs&)> widget_factory{};
    cDataSink widget_data_sink{};
};
using cPopupKeywords = std::map<std::string, cPopupKeyword>;

// The characters that end a keyword: ! ? ' " . , : ; ) } ] and white space.
bool is_keyword_separator(char c);
// The word the text ends with: what follows its last separator.
std::string last_word(const std::string& text);
// The phrase around `caret` (byte offsets): from after the last ";" before
// it to the next ";" at or after it, blanks trimmed; [first, second).
std::pair<std::size_t, std::size_t> fragment_at(const std::string& text, std::size_t caret);

// The value of one labelled field as GetValue() reads it.
struct cSTCval {
    std::optional<std::string> text{};
    std::any data{};
    std::optional<int> selection{};
    std::any value{};  // std::string, bool or int, by the kind of field
};

class cResizingWindow : public wxScrolledWindow {
public:
    explicit cResizingWindow(wxWindow* parent, wxWindowID id = wxID_ANY, const wxPoint& pos = wxDefaultPosition,
                             const wxSize& size = wxDefaultSize);

    void AddWidget(wxWindow* widget, const std::optional<std::string>& label = std::nullopt);
    void Newline();
    // The widget's cell takes at least that height; ignored before build().
    void ReSize(wxWindow* widget, int new_height);
    // Scrolls so that the widget's point (x, y) is at the top, in whole
    // scroll steps.
    void EnsureVisible(wxWindow* widget, int cur_x = 0, int cur_y = 0);

    // Label to value of every labelled field; the later of two fields of
    // one label wins.
    std::map<std::string, cSTCval> GetValue() const;
    void SetValue(const std::map<std::string, cSTCval>& values);
    // Empties text fields, resets toggles, choices and spin controls.
    void Clear();

    // The fields in the order added.
    std::vector<wxWindow*> widgets() const;

    static constexpr int k_scroll_step = 20;

protected:
    // The subclass creates its fields here, with this window as parent.
    virtual void DoLayout();
    // Runs DoLayout() and lays out what it added; once, at the end of the
    // subclass's constructor.
    void build();

private:
    struct cEntry {
        std::optional<std::string> id;
        wxStaticText* label = nullptr;
        wxWindow* instance = nullptr;
    };
    std::vector<std::vector<cEntry>> m_lines{1};
    wxSizer* m_grid = nullptr;
};

class cResizingSTC : public wxStyledTextCtrl {
public:
    // std::invalid_argument unless the parent is a cResizingWindow.
    cResizingSTC(wxWindow* parent, wxWindowID id = wxID_ANY, const wxPoint& pos = wxDefaultPosition,
                 const wxSize& size = wxDefaultSize, long style = 0, std::any data = {});

    // None leaves them unchanged.
    void set_keywords(std::optional<cPopupKeywords> popup_keywords);
    const cPopupKeywords& keywords() const { return m_popup_keywords; }

    // Text set here never opens a popup (hides the base's).
    void SetText(const wxString& text);
    void SetData(std::any data) { m_data = std::move(data); }
    const std::any& GetData() const { return m_data; }
    // The text as UTF-8.
    std::string text() const;

    // Replaces [start, end) (byte offsets) with the text, in that style
    // when one is given. ReplaceText is the same.
    void replace_text(int start, int end, const std::string& text, std::optional<int> style = std::nullopt);
    void ReplaceText(int start, int end, const std::string& text, std::optional<int> style = std::nullopt)
    {
        replace_text(start, end, text, style);
    }
    // The current fragment becomes the text and ";" in STYLE_EMBED, the
    // caret after it.
    void Embed(const std::string& text);
    // Looks the keyword's expansion up for the current user (on a worker)
    // and puts it in place of the keyword typed at `position`, unless the
    // text there has changed meanwhile or there is none.
    void replace_keyword_with_expansion(const std::string& keyword, int position);
    // An expansion looked up is not in place yet (several may be on their
    // way, answered in any order), for those that wait for them.
    bool expanding() const { return !m_pending.empty(); }

    void SetFocus() override;

    // The height a line grows to at most: a third of its display, at least
    // three text lines. Beyond it the line scrolls: a window as high as a
    // pasted book is more than the display server can make.
    int max_height() const;

    cResizingSTC* next_in_tab_order = nullptr;
    cResizingSTC* prev_in_tab_order = nullptr;

private:
    void on_modified(wxStyledTextEvent& event);
    void on_char_added(wxStyledTextEvent& event);
    void on_key_down(wxKeyEvent& event);
    void on_key_up(wxKeyEvent& event);
    // Height after a change; then the popup keyword of the fragment, when
    // the user typed it.
    void after_change(bool by_user);
    // Every text change moves the keywords waiting for their expansion; one
    // changed itself is given up (-1).
    void move_pending_keywords(int position, int length, bool inserted);
    void handle_popup_keyword(const std::string& keyword);
    void caret_into_view();
    cResizingWindow* window() const;

    std::any m_data;
    cPopupKeywords m_popup_keywords;
    std::pair<std::size_t, std::size_t> m_fragment{0, 0};
    // Above zero while the program changes the text.
    int m_program_edit = 0;
    // Keywords whose expansion is being looked up, with where they stand
    // now: any change before them moves them.
    struct cPendingKeyword {
        std::string keyword;
        int position = 0;
    };
    std::vector<std::shared_ptr<cPendingKeyword>> m_pending;
    qzTasks::cLifetime m_lifetime;  // last: drops pending answers
};

}  // namespace qzResizingWidgets
