#pragma once
// The program's list building blocks. All content comes from the callers:
// the module holds no data of its own and runs no queries of its own. A list
// filled from the database takes a refresh query: it runs on a task worker
// (qzTasks) and the list fills on the GUI thread when its rows arrive.
//
// - cReportListCtrl: a multi-column report list keeping one data entry per
//   row (any copyable value, typically a business object).
// - get_choices_from_list() with its dialog cGenericListSelectorDlg: select
//   from a list or manage it, driven by the caller's callbacks.
// - cGenericListManagerPnl: the same as an embeddable panel.
// - cItemPickerDlg: moves choices into a list of picks.
//
// Each row keeps one data entry (cItemData) of the type its page stored;
// the page reads it back as that type (data.as<T>(), get_item_data<T>(),
// the typed callbacks of get_choices_from_list()). A row holding another
// type is a programming error: cWrongItemData, from the one place that
// checks it.

#include "wxgGenericListManagerPnl.hpp"
#include "wxgGenericListSelectorDlg.hpp"
#include "wxgItemPickerDlg.hpp"

#include "qzI18N.hpp"
#include "qzTasks.hpp"

#include <wx/listctrl.h>

#include <any>
#include <functional>
#include <typeinfo>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

namespace qzListWidgets {

// One row of texts: a text fills column 0 only, a sequence one column per
// element (cut to the list's columns).
struct cRow {
    std::vector<std::string> cells;

    cRow() = default;
    cRow(std::string text) : cells{std::move(text)} {}
    cRow(const char* text) : cells{text} {}
    cRow(std::vector<std::string> texts) : cells(std::move(texts)) {}
    cRow(std::initializer_list<std::string> texts) : cells(texts) {}
    bool operator==(const cRow&) const = default;
};

// A row's data read as a type other than the one stored: names both.
class cWrongItemData : public std::bad_any_cast {
public:
    cWrongItemData(const std::type_info& wanted, const std::type_info& held);
    const char* what() const noexcept override { return m_what.c_str(); }

private:
    std::string m_what;
};

// The data entry of one row: a copy of what the page stored (typically a
// business object or a typed row), read back as its own type.
class cItemData {
public:
    cItemData() = default;
    template <class T>
        requires(!std::is_same_v<std::remove_cvref_t<T>, cItemData> &&
                 !std::is_same_v<std::remove_cvref_t<T>, std::any>)
    cItemData(T&& value) : m_value(std::forward<T>(value))
    {
    }

    bool has_value() const { return m_value.has_value(); }
    // nullptr when the entry holds another type.
    template <class T>
    const T* get_if() const
    {
        return std::any_cast<T>(&m_value);
    }
    // cWrongItemData when the entry holds another type.
    template <class T>
    const T& as() const
    {
        if (const T* p = get_if<T>()) return *p;
        throw cWrongItemData(typeid(T), m_value.type());
    }

private:
    std::any m_value;
};

using cItems = std::vector<cItemData>;

// A row's entry as T, nullptr for no row (or a row without data).
template <class T>
const T* data_as(const cItemData* data)
{
    return data == nullptr ? nullptr : &data->template as<T>();
}

// Wraps typed values as row data.
template <class T>
cItems as_row_data(const std::vector<T>& values)
{
    return cItems(values.begin(), values.end());
}

// ---------------------------------------------------------------------------
// window-free logic

// The width the last column takes to fill the list: what is left of the
// client width, but never less than `min_width`.
int stretched_last_column_width(int client_width, const std::vector<int>& other_widths, int min_width);

// The cells of `row` that a list of `column_count` columns shows.
std::vector<std::string> visible_cells(const cRow& row, int column_count);

struct cButtonState {
    bool shown = false;
    bool enabled = false;
    bool operator==(const cButtonState&) const = default;
};

// What the selector's buttons depend on.
struct cSelectorState {
    bool ignore_ok = false;
    bool can_return_empty = false;
    bool has_new = false;
    bool has_edit = false;
    bool has_delete = false;
    bool has_extra[3] = {false, false, false};
    bool any_selected = false;
    // Edit and Delete are live from the moment their callbacks are set until
    // the user deselects the last row.
    bool edit_delete_armed = true;
};

struct cSelectorButtons {
    cButtonState ok, new_, edit, delete_;
    cButtonState extra[3];
    bool ok_is_default = false;  // else Cancel is
};

cSelectorButtons selector_buttons(const cSelectorState& state);

// The picker's right list as texts (column 0) and data; data is none while
// the list has never been filled.
struct cPickList {
    std::vector<std::string> texts;
    std::optional<cItems> data;
};

// `list` followed by the picked rows (the same choice may come twice).
cPickList with_picks(const cPickList& list, const std::vector<std::string>& texts, const cItems& data);
// The order in which to delete `rows` so that the remaining indices stay
// valid: highest first, each once.
std::vector<long> removal_order(std::vector<long> rows);

// ---------------------------------------------------------------------------

class cReportListCtrl : public wxListCtrl {
public:
    using cActivateCallback = std::function<void(wxListEvent& event)>;
    // From a row's data to its tooltip; none shows the static text.
    using cTooltipCallback = std::function<std::optional<std::string>(const cItemData& data)>;

    // Report style is always added to `style`. With wxLC_VIRTUAL the list
    // keeps the rows' texts and the toolkit asks for those of the rows it
    // shows only, so that filling it costs the same for any number of rows.
    cReportListCtrl(wxWindow* parent, wxWindowID id = wxID_ANY, const wxPoint& pos = wxDefaultPosition,
                    const wxSize& size = wxDefaultSize, long style = wxLC_REPORT);

    bool single_selection() const { return HasFlag(wxLC_SINGLE_SEL); }
    bool virtual_rows() const { return HasFlag(wxLC_VIRTUAL); }

    // Removes all columns and rows, then adds one column per label.
    void set_columns(const std::optional<std::vector<std::string>>& columns);
    // With widths: remembered and applied (wxLIST_AUTOSIZE and
    // wxLIST_AUTOSIZE_USEHEADER allowed). Without: the remembered widths, else
    // every column as wide as its header and its texts (a bounded sample of
    // the rows, qzListColumns.hpp), within the list; the last column takes
    // the room left.
    void set_column_widths(const std::optional<std::vector<int>>& widths = std::nullopt);
    // The client width at which every column shows its header and the texts
    // of the rows set_column_widths() measures, with a vertical scroll bar's
    // room when the rows need one: what a dialog grows to for a list.
    int content_width() const;
    // Replaces all rows; the items become the data. None leaves no rows and
    // no data.
    void set_string_items(const std::optional<std::vector<cRow>>& items);
    void set_data(std::optional<cItems> data);
    template <class T>
    void set_data(const std::vector<T>& data)
    {
        set_data(std::optional<cItems>(as_row_data(data)));
    }
    // Deselects row 0, then selects each index given.
    void set_selections(const std::vector<long>& selections);
    void deselect_selected_item();
    void remove_item(long item_idx);

    // The first selected row, -1 when none.
    long get_selected_item() const;
    // All selected rows in order.
    std::vector<long> get_selected_items() const;
    // Use this, not GetSelectedItemCount(): the toolkit's generic list does
    // not lower that count when selected rows are deleted.
    bool has_selection() const { return get_selected_item() != -1; }
    std::vector<std::string> get_string_items() const;
    std::optional<std::string> get_selected_string_item() const;
    std::vector<std::string> get_selected_string_items() const;

    // The data entry of one row; nullptr without data or beyond it.
    const cItemData* get_item_data(long item_idx) const;
    // The entries of all rows; none without data.
    const std::optional<cItems>& get_item_data() const { return m_data; }
    // The entry of the first selected row; nullptr when nothing is selected
    // or there is no data.
    const cItemData* get_selected_item_data() const;
    // The entries of all selected rows (empty without data).
    cItems get_selected_items_data() const;

    template <class T>
    const T* get_item_data(long item_idx) const
    {
        return data_as<T>(get_item_data(item_idx));
    }
    template <class T>
    const T* get_selected_item_data() const
    {
        return data_as<T>(get_selected_item_data());
    }
    template <class T>
    std::vector<T> get_selected_items_data() const
    {
        std::vector<T> out;
        for (const auto& a : get_selected_items_data()) out.push_back(a.template as<T>());
        return out;
    }

    // Empty: row activation (double click, Return) is not handled. The event
    // goes on to other handlers after the callback.
    void set_activate_callback(cActivateCallback callback);
    // Empty: every row shows the static tooltip.
    void set_item_tooltip_callback(cTooltipCallback callback);

    // The text shown where no row gives a tooltip of its own.
    static wxString static_tooltip();

protected:
    wxString OnGetItemText(long item, long column) const override;

private:
    std::vector<int> measured_content_widths() const;
    wxString cell_text(long row, int column) const;
    // The text of a virtual list's cell; nullptr where the row shows none.
    const std::string* virtual_cell(long row, long column) const;
    // `pos` as the list's mouse events and HitTest() have it.
    void update_tooltip(const wxPoint& pos);
    void on_item_activated(wxListEvent& event);
    void on_motion(wxMouseEvent& event);
    void stretch_last_column();
    void forget_tooltip_row() { m_tooltip_row.reset(); }

    std::optional<cItems> m_data;
    std::vector<cRow> m_virtual_rows;  // the texts of a virtual list
    std::optional<std::vector<int>> m_width_policy;
    int m_last_column_min = 0;  // the last column's measured width: it never gets less
    cActivateCallback m_activate;
    cTooltipCallback m_item_tooltip;
    std::optional<long> m_tooltip_row;  // the row under the mouse when the tooltip was last set
};

// A report list in virtual mode (see cReportListCtrl), for lists that may
// hold many rows.
class cVirtualReportListCtrl : public cReportListCtrl {
public:
    cVirtualReportListCtrl(wxWindow* parent, wxWindowID id = wxID_ANY, const wxPoint& pos = wxDefaultPosition,
                           const wxSize& size = wxDefaultSize, long style = wxLC_REPORT)
        : cReportListCtrl(parent, id, pos, size, style | wxLC_VIRTUAL)
    {
    }
};

// ---------------------------------------------------------------------------
// callbacks, as the list dialogs and the manager panel call them

// Refills the list through set_string_items() and set_data() (and may set
// columns or widths). Runs on the GUI thread: for lists of the database use
// a refresh query.
using cRefreshCallback = std::function<void(cReportListCtrl& lctrl)>;
// What a refresh query hands to the GUI thread: the rows and their data
// (none: the rows are their own data).
struct cListItems {
    std::vector<cRow> rows;
    std::optional<cItems> data;
    std::vector<long> selections = {};  // the list dialog selects these rows
};
// Reads the list's content on a task worker: no wx there, reads through the
// pool. A newer refresh drops the answer of one still on its way; an error
// is logged and shown in the status line, and the list keeps its rows.
using cRefreshQuery = std::function<cListItems()>;
// true when the list content changed.
using cNewCallback = std::function<bool()>;
// Receives the first selected row's data, nullptr when there is none.
using cEditCallback = std::function<bool(const cItemData* data)>;
// Receives the first selected row's data.
using cItemCallback = std::function<bool(const cItemData& data)>;

// A delete that writes on a worker: on the GUI thread the task checks the
// row and asks (none: nothing to do, the user said no) and gives the job;
// the job runs on a worker with the dialog held, and its answer comes back
// on the GUI thread: the message in the status line (with a bell when the
// row stayed), or, with a caption, in a warning; the list is read again
// after a delete.
struct cDeleteAnswer {
    bool deleted = false;
    std::string message{};  // none: nothing to say
    std::optional<std::string> caption{};
    bool error = false;  // with a caption: an error box instead of a warning
};
using cDeleteJob = std::function<cDeleteAnswer()>;
using cDeleteTask = std::function<std::optional<cDeleteJob>(const cItemData& data)>;

// Label, tooltip and a callback with the first selected row's data (nullptr
// when none); true when the list content changed.
struct cExtraButton {
    std::string label;
    std::string tooltip;
    cEditCallback callback;
};

// ---------------------------------------------------------------------------

struct cSelectorDlgOptions {
    wxWindowID id = wxID_ANY;
    std::string caption = {};
    std::optional<std::string> msg = {};
    bool single_selection = false;
    wxPoint pos = wxDefaultPosition;
    wxSize size = wxDefaultSize;
    long style = -1;
};

// The dialog behind get_choices_from_list(). Buttons whose callback is not
// set are hidden; OK and Cancel end the dialog with wxID_OK and wxID_CANCEL.
class cGenericListSelectorDlg : public wxGladeWidgets::wxgGenericListSelectorDlg<cReportListCtrl> {
public:
    explicit cGenericListSelectorDlg(wxWindow* parent, cSelectorDlgOptions options = {});

    cReportListCtrl& list() { return *m_LCTRL_items; }

    void set_columns(const std::optional<std::vector<std::string>>& columns);
    void set_column_widths(const std::optional<std::vector<int>>& widths = std::nullopt);
    // Also sizes the columns and selects row 0.
    void set_string_items(const std::optional<std::vector<cRow>>& items);
    void set_data(std::optional<cItems> data);
    // Also makes OK available when a row is given.
    void set_selections(const std::vector<long>& selections);
    const cItemData* get_selected_item_data() const { return m_LCTRL_items->get_selected_item_data(); }
    cItems get_selected_items_data() const { return m_LCTRL_items->get_selected_items_data(); }
    template <class T>
    std::vector<T> get_selected_items_data() const
    {
        return m_LCTRL_items->template get_selected_items_data<T>();
    }

    // None hides the label.
    void set_message(const std::optional<std::string>& msg);

    // Setting one queues the first refresh, which runs once the dialog does.
    void set_refresh_callback(cRefreshCallback callback);
    // The same for a query on a worker (used when no refresh callback is set).
    void set_refresh_query(cRefreshQuery query);
    // A refresh query's answer is on its way.
    bool refresh_running() const { return m_refresh_task.pending(); }
    // New and Delete need the refresh callback or query first
    // (std::invalid_argument).
    void set_new_callback(cNewCallback callback);
    void set_edit_callback(cEditCallback callback);
    void set_delete_task(cDeleteTask task);
    // A delete's answer is on its way.
    bool delete_running() const { return m_delete_run.pending(); }
    // A definition with an empty callback is std::invalid_argument.
    void set_left_extra_button(std::optional<cExtraButton> button);
    void set_middle_extra_button(std::optional<cExtraButton> button);
    void set_right_extra_button(std::optional<cExtraButton> button);
    void set_list_tooltip_callback(cReportListCtrl::cTooltipCallback callback);
    // true: no OK button, the dialog is a pure manager ended by Cancel.
    void set_ignore_OK_button(bool ignore);
    // true: OK is available with nothing selected.
    void set_can_return_empty(bool can);
    bool can_return_empty() const { return m_state.can_return_empty; }

    // Runs the refresh callback under the busy cursor, then sizes the
    // columns; or submits the refresh query, whose rows fill the list later.
    void refresh();

protected:
    void _on_list_item_selected(wxListEvent& event) override;
    void _on_list_item_deselected(wxListEvent& event) override;
    void _on_new_button_pressed(wxCommandEvent& event) override;
    void _on_edit_button_pressed(wxCommandEvent& event) override;
    void _on_delete_button_pressed(wxCommandEvent& event) override;
    void _on_left_extra_button_pressed(wxCommandEvent& event) override;
    void _on_middle_extra_button_pressed(wxCommandEvent& event) override;
    void _on_right_extra_button_pressed(wxCommandEvent& event) override;

private:
    void set_extra_button(int which, std::optional<cExtraButton> button);
    void on_extra_button(int which);
    void refresh_if(bool changed);
    void update_buttons();
    wxButton* extra_button(int which) const;

    void fill(cListItems items);

    cSelectorState m_state;
    cRefreshCallback m_refresh;
    cRefreshQuery m_refresh_query;
    cNewCallback m_new;
    cEditCallback m_edit;
    cDeleteTask m_delete_task;
    std::optional<cExtraButton> m_extra[3];
    qzTasks::cLatest m_delete_run;
    qzTasks::cLatest m_refresh_task;  // last: its end drops the answer first
};

// get_choices_from_list(): the options, typed by the rows' data T. Without
// `data` (and without a refresh callback) the rows are their own data, so T
// must then be cRow.
template <class T = cRow>
struct cChoicesOptions {
    wxWindow* parent = nullptr;
    std::optional<std::string> msg = {};
    std::optional<std::string> caption = {};  // default "generic multi choice dialog"
    std::vector<cRow> choices = {};           // not used with a refresh callback
    std::vector<long> selections = {};
    std::optional<std::vector<std::string>> columns = {};
    std::optional<std::vector<T>> data = {};
    std::function<bool(const T* data)> edit_callback = {};
    std::function<bool()> new_callback = {};
    // See cDeleteTask.
    std::function<std::optional<cDeleteJob>(const T& data)> delete_task = {};
    cRefreshCallback refresh_callback = {};
    bool single_selection = false;
    bool can_return_empty = false;
    bool ignore_OK_button = false;
    struct cExtra {
        std::string label;
        std::string tooltip;
        std::function<bool(const T* data)> callback;
    };
    std::optional<cExtra> left_extra_button = {};
    std::optional<cExtra> middle_extra_button = {};
    std::optional<cExtra> right_extra_button = {};
    std::function<std::optional<std::string>(const T& data)> list_tooltip_callback = {};
    // Instead of a refresh callback: the rows come from a query on a worker.
    cRefreshQuery refresh_query = {};
};

namespace detail {
// Runs the dialog modally and reads the selection: none for Cancel.
std::optional<cItems> run_selector(cGenericListSelectorDlg& dlg, bool single_selection,
                                                  bool can_return_empty);
}  // namespace detail

// The generic list dialog, shown modally. Cancel gives none. OK gives the
// selected rows' data: with `single_selection` one entry, or none when
// nothing is selected (an empty list when `can_return_empty`); otherwise all
// selected entries (possibly none).
template <class T = cRow>
std::optional<std::vector<T>> get_choices_from_list(cChoicesOptions<T> o)
{
    if constexpr (!std::is_same_v<T, cRow>) {
        if (!o.data && !o.refresh_callback && !o.refresh_query)
            throw std::invalid_argument("get_choices_from_list: rows of a typed list need `data`");
    }
    cGenericListSelectorDlg dlg(o.parent, {.caption = o.caption.value_or(qzI18N::tr("generic multi choice dialog")),
                                           .msg = o.msg,
                                           .single_selection = o.single_selection});
    dlg.set_refresh_callback(o.refresh_callback);
    if (!o.refresh_callback && o.refresh_query) dlg.set_refresh_query(o.refresh_query);
    if (o.edit_callback)
        dlg.set_edit_callback([cb = o.edit_callback](const cItemData* d) { return cb(data_as<T>(d)); });
    if (o.new_callback) dlg.set_new_callback(o.new_callback);
    if (o.delete_task)
        dlg.set_delete_task([task = o.delete_task](const cItemData& d) { return task(d.template as<T>()); });
    if (o.list_tooltip_callback)
        dlg.set_list_tooltip_callback(
            [cb = o.list_tooltip_callback](const cItemData& d) { return cb(d.template as<T>()); });
    dlg.set_can_return_empty(o.can_return_empty);
    dlg.set_ignore_OK_button(o.ignore_OK_button);
    auto extra = [](const std::optional<typename cChoicesOptions<T>::cExtra>& e) -> std::optional<cExtraButton> {
        if (!e) return std::nullopt;
        cEditCallback cb;
        if (e->callback) cb = [f = e->callback](const cItemData* d) { return f(data_as<T>(d)); };
        return cExtraButton{e->label, e->tooltip, cb};
    };
    dlg.set_left_extra_button(extra(o.left_extra_button));
    dlg.set_middle_extra_button(extra(o.middle_extra_button));
    dlg.set_right_extra_button(extra(o.right_extra_button));
    dlg.set_columns(o.columns);
    if (!o.refresh_callback && !o.refresh_query) {
        dlg.set_string_items(o.choices);
        dlg.set_column_widths();
    }
    if (o.data) dlg.set_data(as_row_data(*o.data));
    if (!o.selections.empty()) dlg.set_selections(o.selections);

    auto picked = detail::run_selector(dlg, o.single_selection, o.can_return_empty);
    if (!picked) return std::nullopt;
    std::vector<T> out;
    out.reserve(picked->size());
    for (const auto& a : *picked) out.push_back(a.template as<T>());
    return out;
}

// ---------------------------------------------------------------------------

struct cManagerPnlOptions {
    wxWindowID id = wxID_ANY;
    std::optional<std::string> msg = {};
    wxPoint pos = wxDefaultPosition;
    wxSize size = wxDefaultSize;
    long style = -1;
};

// A list with Add, Edit and Remove, driven by callbacks: Add is available
// when the new callback is set, Edit and Remove while a row is selected and
// theirs is. A callback's true result runs the refresh callback.
class cGenericListManagerPnl : public wxGladeWidgets::wxgGenericListManagerPnl<cReportListCtrl> {
public:
    explicit cGenericListManagerPnl(wxWindow* parent, cManagerPnlOptions options = {});

    cReportListCtrl& list() { return *m_LCTRL_items; }

    void set_columns(const std::optional<std::vector<std::string>>& columns) { m_LCTRL_items->set_columns(columns); }
    // Also sizes the columns and selects row 0 when there is one.
    void set_string_items(const std::optional<std::vector<cRow>>& items);
    void set_data(std::optional<cItems> data) { m_LCTRL_items->set_data(std::move(data)); }
    void set_selections(const std::vector<long>& selections);
    const cItemData* get_selected_item_data() const { return m_LCTRL_items->get_selected_item_data(); }

    // None hides the label.
    void set_message(const std::optional<std::string>& msg);

    void set_new_callback(cNewCallback callback);
    void set_edit_callback(cItemCallback callback);
    // Remove runs it as the list dialog's Delete does, the panel held.
    void set_delete_task(cDeleteTask task);
    bool delete_running() const { return m_delete_run.pending(); }
    void set_refresh_callback(cRefreshCallback callback);
    // Used when no refresh callback is set.
    void set_refresh_query(cRefreshQuery query);
    // Refills the list through the refresh callback or query.
    void refresh();
    bool refresh_running() const { return m_refresh_task.pending(); }

protected:
    void _on_list_item_selected(wxListEvent& event) override;
    void _on_list_item_deselected(wxListEvent& event) override;
    void _on_add_button_pressed(wxCommandEvent& event) override;
    void _on_edit_button_pressed(wxCommandEvent& event) override;
    void _on_remove_button_pressed(wxCommandEvent& event) override;

private:
    void refresh_if(bool changed);
    void update_buttons();

    cNewCallback m_new;
    cItemCallback m_edit;
    cDeleteTask m_delete_task;
    cRefreshCallback m_refresh;
    cRefreshQuery m_refresh_query;
    qzTasks::cLatest m_delete_run;
    qzTasks::cLatest m_refresh_task;  // last: its end drops the answer first
};

// ---------------------------------------------------------------------------

struct cItemPickerOptions {
    wxWindowID id = wxID_ANY;
    std::string title = {};
    std::optional<std::string> msg = {};
    wxPoint pos = wxDefaultPosition;
    wxSize size = wxDefaultSize;
    long style = -1;
};

// Moves choices (left) into picks (right): ">>>" or activating a left row
// appends the selected choices (column 0 and data) to the picks, "<<<"
// removes the selected picks. OK and Cancel end with wxID_OK / wxID_CANCEL.
class cItemPickerDlg : public wxGladeWidgets::wxgItemPickerDlg<cReportListCtrl> {
public:
    explicit cItemPickerDlg(wxWindow* parent, cItemPickerOptions options = {});

    cReportListCtrl& left() { return *m_LCTRL_left; }
    cReportListCtrl& right() { return *m_LCTRL_right; }

    // The right list takes `columns_right` when it has at least as many
    // labels (cut to the left's count), else `columns`.
    void set_columns(const std::vector<std::string>& columns,
                     const std::optional<std::vector<std::string>>& columns_right = std::nullopt);
    // Fills the choices (data: `data`, else the rows themselves) and empties
    // the picks.
    void set_choices(const std::vector<cRow>& choices, std::optional<cItems> data = std::nullopt);
    void set_string_items(const std::vector<cRow>& items) { set_choices(items); }
    void set_picks(const std::vector<cRow>& picks, std::optional<cItems> data = std::nullopt);
    void set_data(std::optional<cItems> data) { m_LCTRL_left->set_data(std::move(data)); }
    void set_selections(const std::vector<long>& selections);

    // The data of all picks in order; none while the picks were never filled.
    std::optional<cItems> get_picks() const;
    template <class T>
    std::optional<std::vector<T>> get_picks() const
    {
        auto picks = get_picks();
        if (!picks) return std::nullopt;
        std::vector<T> out;
        for (const auto& a : *picks) out.push_back(a.template as<T>());
        return out;
    }

    void pick_selected();
    void remove_selected_picks();

protected:
    void _on_left_list_item_selected(wxListEvent& event) override;
    void _on_left_list_item_deselected(wxListEvent& event) override;
    void _on_right_list_item_selected(wxListEvent& event) override;
    void _on_right_list_item_deselected(wxListEvent& event) override;
    void _on_left2right_button_pressed(wxCommandEvent& event) override;
    void _on_right2left_button_pressed(wxCommandEvent& event) override;

private:
    void show_picks(const cPickList& picks);
    void update_buttons();
    bool m_picks_filled = false;
};

}  // namespace qzListWidgets
