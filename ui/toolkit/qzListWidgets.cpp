/*
 * Fills report lists with rows, keeps a piece of data beside each row and sizes the columns from a
 * sample of the cells. The functions at the top work on plain values; cReportListCtrl measures its
 * window, hands them the numbers and applies the results. Rows come in through set_string_items(),
 * which inserts them or, for a virtual list, keeps them in m_virtual_rows for OnGetItemText() to
 * answer from. m_data runs parallel to the rows by index, and remove_item() keeps the two in step.
 * New rows cause a full measurement of the widths, a change of size only a new width for the last
 * column.
 */
#include "qzListWidgets.hpp"

#include "qzListColumns.hpp"

#include "qzGuiHelpers.hpp"
#include "qzI18N.hpp"
#include "qzLog2.hpp"
#include "wxgGenericListSelectorDlg.hpp"

#include <wx/app.h>
#include <wx/settings.h>
#include <wx/weakref.h>

#include <algorithm>
#include <map>
#include <numeric>
#include <stdexcept>
#include <unordered_map>

namespace qzListWidgets {

namespace {
const qzLog2::cLogger _log("qz.ui");
}

cWrongItemData::cWrongItemData(const std::type_info& wanted, const std::type_info& held)
    : m_what("list row data read as [" + qzGuiHelpers::class_name(wanted) + "], holds [" +
             qzGuiHelpers::class_name(held) + "]")
{
}

// ---------------------------------------------------------------------------
// window-free logic

int stretched_last_column_width(int client_width, const std::vector<int>& other_widths, int min_width)
{
    int used = std::accumulate(other_widths.begin(), other_widths.end(), 0);
    // The minimum wins when the others leave too little: a client width of 400 with others of 100
    // and 120 and a minimum of 150 gives 180, a client width of 300 gives 150.
    return std::max(min_width, client_width - used);
}

// Settles each column by itself first, then widens the main one. For contents of 80, 500 and 60,
// no policy and a client width of 400, the widths start as 80, 400 and 60; the others already fill
// the list, so the last column stays at 60.
std::vector<int> fitted_column_widths(const cColumnFit& fit)
{
    const int n = static_cast<int>(fit.content.size());
    std::vector<int> widths(fit.content.size(), 0);
    if (n == 0) return widths;
    // A main column outside the range falls back to the last one, as -1 does.
    const int main = fit.main_column >= 0 && fit.main_column < n ? fit.main_column : n - 1;
    // A policy shorter than the columns counts as automatic for the rest.
    auto policy = [&](int i) { return i < static_cast<int>(fit.policy.size()) ? fit.policy[static_cast<std::size_t>(i)] : -1; };
    std::vector<int> others;
    for (int i = 0; i < n; ++i) {
        const auto at = static_cast<std::size_t>(i);
        if (policy(i) >= 0)
            widths[at] = policy(i);
        else if (fit.client_width > 0)
            widths[at] = std::min(fit.content[at], fit.client_width);
        else
            widths[at] = fit.content[at];
        if (i != main) others.push_back(widths[at]);
    }
    const auto at = static_cast<std::size_t>(main);
    // The main column's own width serves as the minimum, so it can grow here but not shrink.
    widths[at] = stretched_last_column_width(fit.client_width, others, widths[at]);
    return widths;
}

// With 1000 rows, first = 200, top = 500 and 20 a page, this gives 0 to 199 and 500 to 520. With
// top = 190 the second run begins at 200 and ends at 210, so that no row comes twice.
std::vector<long> measured_rows(long count, long first, long top, long per_page)
{
    std::vector<long> out;
    // The inner max() keeps the upper bound from falling below the lower one, which std::clamp
    // does not allow.
    const long head = std::clamp(first, 0L, std::max(count, 0L));
    for (long r = 0; r < head; ++r) out.push_back(r);
    const long from = std::max(head, std::max(top, 0L));
    // The row partly shown below the last whole one too.
    const long to = per_page > 0 ? std::min(count, std::max(top, 0L) + per_page + 1) : from;
    for (long r = from; r < to; ++r) out.push_back(r);
    return out;
}

int widest_text(const std::vector<int>& estimates, std::size_t exactly, const std::function<int(std::size_t)>& measure)
{
    std::vector<std::size_t> order(estimates.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    const std::size_t measured = std::min(exactly, order.size());
    // Sorts indexes rather than the estimates, since `measure` needs to know which text it is
    // given. Only the leading `measured` places are put in order; the rest stay in no particular
    // order, so the last loop has to look at all of them.
    std::partial_sort(order.begin(), order.begin() + static_cast<long>(measured), order.end(),
                      [&](std::size_t a, std::size_t b) { return estimates[a] > estimates[b]; });
    int widest = 0;
    for (std::size_t k = 0; k < measured; ++k) widest = std::max(widest, measure(order[k]));
    // The largest estimate of those not measured stands for all of them.
    for (std::size_t k = measured; k < order.size(); ++k) widest = std::max(widest, estimates[order[k]]);
    return widest;
}

// Gives at least one cell even for an empty row or a list without columns, so the caller can use
// cells[0] for InsertItem() unchecked. Cells beyond the column count are dropped: 5 cells in 3
// columns give the first 3.
std::vector<std::string> visible_cells(const cRow& row, int column_count)
{
    if (row.cells.empty()) return {std::string()};
    auto n = std::max<std::size_t>(1, std::min<std::size_t>(row.cells.size(), std::max(column_count, 0)));
    return std::vector<std::string>(row.cells.begin(), row.cells.begin() + static_cast<long>(n));
}

// Works out the buttons from the state alone. OK is enabled without a selection when an empty
// answer is allowed, but becomes the default only with one. Edit and Delete also come alive
// through edit_delete_armed, while New and the extra buttons are enabled whenever they are shown.
cSelectorButtons selector_buttons(const cSelectorState& s)
{
    cSelectorButtons b;
    b.ok.shown = !s.ignore_ok;
    b.ok.enabled = !s.ignore_ok && (s.any_selected || s.can_return_empty);
    b.ok_is_default = b.ok.enabled && s.any_selected;
    b.new_ = {s.has_new, s.has_new};
    bool live = s.any_selected || s.edit_delete_armed;
    b.edit = {s.has_edit, s.has_edit && live};
    b.delete_ = {s.has_delete, s.has_delete && live};
    for (int i = 0; i < 3; ++i) b.extra[i] = {s.has_extra[i], s.has_extra[i]};
    return b;
}

// Works on a copy; the list passed in keeps its texts and data.
cPickList with_picks(const cPickList& list, const std::vector<std::string>& texts, const cItems& data)
{
    cPickList out = list;
    out.texts.insert(out.texts.end(), texts.begin(), texts.end());
    if (!out.data) out.data.emplace();
    out.data->insert(out.data->end(), data.begin(), data.end());
    return out;
}

// Highest row first, so that removing one does not shift those still to go: {2, -1, 5, 2} becomes
// {5, 2}. Negative rows, such as the -1 for no selection, fall out, and a repeated row would
// otherwise remove its neighbour as well.
std::vector<long> removal_order(std::vector<long> rows)
{
    std::erase_if(rows, [](long r) { return r < 0; });
    std::ranges::sort(rows, std::greater<>());
    // std::unique drops only adjacent equals, so the sort has to come first.
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    return rows;
}

// ---------------------------------------------------------------------------
// cReportListCtrl

cReportListCtrl::cReportListCtrl(wxWindow* parent, wxWindowID id, const wxPoint& pos, const wxSize& size, long style)
    : wxListCtrl(parent, id, pos, size, (style & ~(wxLC_ICON | wxLC_SMALL_ICON | wxLC_LIST)) | wxLC_REPORT)
{
    SetToolTip(static_tooltip());
    Bind(wxEVT_MOTION, &cReportListCtrl::on_motion, this);
    Bind(wxEVT_SIZE, [this](wxSizeEvent& event) {
        event.Skip();
        // after the list has taken its new size
        wxWeakRef<cReportListCtrl> self(this);
        // The call runs later from the event loop, when the list may be gone; the weak reference
        // is then null.
        CallAfter([self] {
            if (self) self->stretch_last_column();
        });
    });
}

wxString cReportListCtrl::static_tooltip() { return wxGladeWidgets::report_list_static_tooltip(); }

// Starts the list over: rows, width policy and the last column's minimum belong to the old columns
// and go with them. Without `columns` the list is left with none.
void cReportListCtrl::set_columns(const std::optional<std::vector<std::string>>& columns)
{
    ClearAll();
    m_virtual_rows.clear();
    m_width_policy.reset();
    m_last_column_min = 0;
    forget_tooltip_row();
    if (!columns) return;
    for (std::size_t i = 0; i < columns->size(); ++i)
        InsertColumn(static_cast<long>(i), qzGuiHelpers::to_wx((*columns)[i]));
}

namespace {

// The width of each letter of a font, measured alone once and kept while
// the program runs (the GUI thread's, as every window): a text is about as
// wide as its letters together (hinted advances add up, kerning takes a
// pixel here and there), and adding them up costs nothing next to laying
// the text out.
class cLetterWidths {
public:
    explicit cLetterWidths(const wxWindow& window) : m_window(window), m_widths(of_font(window)) {}

    int estimate(const wxString& text)
    {
        int sum = 0;
        for (wxUniChar c : text) {
            // try_emplace() finds or adds the letter in one lookup, and only a letter not met
            // before is measured.
            auto [at, added] = m_widths.try_emplace(c.GetValue(), 0);
            if (added) at->second = m_window.GetTextExtent(wxString(c)).GetWidth();
            sum += at->second;
        }
        return sum;
    }

private:
    using cWidths = std::unordered_map<wxUniChar::value_type, int>;
    static cWidths& of_font(const wxWindow& window)
    {
        // A std::map does not move its elements when others are added, so the m_widths references
        // held by other objects stay valid as new fonts come in.
        static std::map<wxString, cWidths> fonts;
        // The scale factor is part of the key because the same font has other pixel widths on a
        // display of another scale.
        return fonts[window.GetFont().GetNativeFontInfoDesc() + wxString::Format("@%g", window.GetContentScaleFactor())];
    }

    const wxWindow& m_window;
    cWidths& m_widths;
};

// The widest of the column's header and the given rows' cells, with what
// the toolkit's list draws around a text and some room to spare: a text cut
// by a pixel shows an ellipsis.
int column_content_width(const wxListCtrl& list, int column, const std::vector<wxString>& cells,
                         cLetterWidths& letters)
{
    constexpr int cell_margin = 16;
    constexpr int header_margin = 24;
    wxListItem header;
    header.SetMask(wxLIST_MASK_TEXT);
    int widest = 0;
    if (list.GetColumn(column, header) && !header.GetText().empty())
        widest = list.GetTextExtent(header.GetText()).GetWidth() + header_margin;
    std::vector<int> estimates;
    estimates.reserve(cells.size());
    for (const wxString& text : cells) estimates.push_back(text.empty() ? 0 : letters.estimate(text));
    const int text = widest_text(estimates, k_exactly_measured,
                                 [&](std::size_t i) { return list.GetTextExtent(cells[i]).GetWidth(); });
    // A column whose cells are all empty gets no cell margin, so its header alone decides, or 0
    // without one.
    if (text > 0) widest = std::max(widest, text + cell_margin);
    return widest;
}

}  // namespace

// Each column's header or widest text, of the rows the fit measures.
std::vector<int> cReportListCtrl::measured_content_widths() const
{
    // Bounds the work by the sample instead of the number of rows; rows scrolled into view later
    // are not measured until the next call.
    const auto rows = measured_rows(GetItemCount(), k_measured_rows, GetTopItem(), GetCountPerPage());
    // One object for all columns: a letter measured in the first costs only a lookup in the
    // others.
    cLetterWidths letters(*this);
    std::vector<int> content;
    std::vector<wxString> cells(rows.size());
    for (int i = 0; i < GetColumnCount(); ++i) {
        for (std::size_t k = 0; k < rows.size(); ++k) cells[k] = cell_text(rows[k], i);
        content.push_back(column_content_width(*this, i, cells, letters));
    }
    return content;
}

// A virtual list's cells are asked for one by one: the toolkit's
// GetItemText() would build the whole row for each of them.
wxString cReportListCtrl::cell_text(long row, int column) const
{
    return virtual_rows() ? OnGetItemText(row, column) : GetItemText(row, column);
}

// Null means there is no such cell, which OnGetItemText() shows as empty text. The pointer leads
// into m_virtual_rows and holds only until the rows change.
const std::string* cReportListCtrl::virtual_cell(long row, long column) const
{
    if (row < 0 || static_cast<std::size_t>(row) >= m_virtual_rows.size()) return nullptr;
    const auto& cells = m_virtual_rows[static_cast<std::size_t>(row)].cells;
    // As visible_cells(): at least column 0, at most the list's columns.
    const long shown = std::min<long>(static_cast<long>(cells.size()), std::max(GetColumnCount(), 1));
    if (column < 0 || column >= shown) return nullptr;
    return &cells[static_cast<std::size_t>(column)];
}

namespace {

int client_width_for_columns(const wxListCtrl& list)
{
    int client = list.GetClientSize().GetWidth();
    // More rows than fit on a page bring a vertical scroll bar; without taking its width off, the
    // columns would be fitted to room it covers.
    if (list.GetItemCount() > list.GetCountPerPage())
        client -= wxSystemSettings::GetMetric(wxSYS_VSCROLL_X, &list);
    return std::max(client, 0);
}

}  // namespace

// Measured here, when the rows or the policy change; a change of size only
// gives the last column what the others leave (stretch_last_column()).
void cReportListCtrl::set_column_widths(const std::optional<std::vector<int>>& widths)
{
    // A call without widths keeps the earlier policy, so set_string_items() can refit new rows
    // under the policy set before.
    if (widths) m_width_policy = widths;
    const int count = GetColumnCount();
    if (count == 0) return;
    const auto content = measured_content_widths();
    const auto fitted = fitted_column_widths({.content = content,
                                              .policy = m_width_policy.value_or(std::vector<int>{}),
                                              .client_width = client_width_for_columns(*this),
                                              .main_column = -1});
    for (int i = 0; i < count; ++i)
        if (fitted[static_cast<std::size_t>(i)] != GetColumnWidth(i)) SetColumnWidth(i, fitted[static_cast<std::size_t>(i)]);
    // The last column keeps its own width when the list narrows.
    const auto policy = m_width_policy.value_or(std::vector<int>{});
    const auto last = static_cast<std::size_t>(count - 1);
    // Remembered for stretch_last_column(), which does not measure: a fixed policy width if there
    // is one, otherwise the content's width.
    m_last_column_min = last < policy.size() && policy[last] >= 0 ? policy[last] : content[last];
}

// The width the list would need to show the sampled texts uncut, taking no account of the policy
// or the present size.
int cReportListCtrl::content_width() const
{
    const auto content = measured_content_widths();
    int total = std::accumulate(content.begin(), content.end(), 0);
    if (GetItemCount() > GetCountPerPage()) total += wxSystemSettings::GetMetric(wxSYS_VSCROLL_X, this);
    return total;
}

// Uses the other columns' present widths, not the policy, so a column the user has dragged keeps
// its width when the window changes size.
void cReportListCtrl::stretch_last_column()
{
    const int count = GetColumnCount();
    if (count == 0) return;
    std::vector<int> others;
    for (int i = 0; i < count - 1; ++i) others.push_back(GetColumnWidth(i));
    const int width = stretched_last_column_width(client_width_for_columns(*this), others, m_last_column_min);
    if (width != GetColumnWidth(count - 1)) SetColumnWidth(count - 1, width);
}

// A missing list and an empty one differ: both leave no rows, but the first also drops m_data,
// while the second leaves it present and empty. Otherwise the rows themselves become the data, one
// for each, until set_data() replaces them.
void cReportListCtrl::set_string_items(const std::optional<std::vector<cRow>>& items)
{
    forget_tooltip_row();
    if (virtual_rows()) {
        m_virtual_rows = items.value_or(std::vector<cRow>{});
        if (items && GetColumnCount() == 0) InsertColumn(0, wxString());
        // The rows have to be in m_virtual_rows before the count is announced, because the control
        // may then ask for their texts through OnGetItemText().
        SetItemCount(static_cast<long>(m_virtual_rows.size()));
        Refresh();
        if (items)
            m_data.emplace(items->begin(), items->end());
        else
            m_data.reset();
        set_column_widths();
        return;
    }
    DeleteAllItems();
    if (!items) {
        m_data.reset();
        return;
    }
    // Rows need a column to live in.
    if (GetColumnCount() == 0) InsertColumn(0, wxString());
    int columns = GetColumnCount();
    for (const cRow& row : *items) {
        // Cut to the column count, so SetItem() is not given a column the list does not have.
        auto cells = visible_cells(row, columns);
        long idx = InsertItem(GetItemCount(), qzGuiHelpers::to_wx(cells[0]));
        for (std::size_t c = 1; c < cells.size(); ++c) SetItem(idx, static_cast<int>(c), qzGuiHelpers::to_wx(cells[c]));
    }
    m_data.emplace(items->begin(), items->end());
    // Comes after the rows are in, as the measuring reads the cells back from the list.
    set_column_widths();
}

void cReportListCtrl::set_data(std::optional<cItems> data)
{
    m_data = std::move(data);
    forget_tooltip_row();
}

// Row 0 is deselected first and ends up selected only if it is listed. Indexes outside the rows
// are ignored.
void cReportListCtrl::set_selections(const std::vector<long>& selections)
{
    if (GetItemCount() > 0) SetItemState(0, 0, wxLIST_STATE_SELECTED);
    for (long idx : selections)
        if (idx >= 0 && idx < GetItemCount()) SetItemState(idx, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
}

void cReportListCtrl::deselect_selected_item()
{
    long idx = get_selected_item();
    if (idx != -1) SetItemState(idx, 0, wxLIST_STATE_SELECTED);
}

wxString cReportListCtrl::OnGetItemText(long item, long column) const
{
    const std::string* text = virtual_cell(item, column);
    return text == nullptr ? wxString() : qzGuiHelpers::to_wx(*text);
}

// Removes the row and the data at the same index, so that later rows still find their own data.
// For several rows, call it in the order removal_order() gives, as each call moves the rows below
// up by one.
void cReportListCtrl::remove_item(long item_idx)
{
    if (virtual_rows()) {
        if (item_idx < 0 || static_cast<std::size_t>(item_idx) >= m_virtual_rows.size()) return;
        // The selection follows its rows, as a filled list's does.
        const auto selected = get_selected_items();
        // A virtual list holds selection by index, not by row, so the marks are cleared before the
        // rows shift and set again afterwards. With rows 2, 3 and 5 selected, removing 3 leaves 2
        // and 4 selected.
        for (long i : selected) SetItemState(i, 0, wxLIST_STATE_SELECTED);
        m_virtual_rows.erase(m_virtual_rows.begin() + item_idx);
        SetItemCount(static_cast<long>(m_virtual_rows.size()));
        for (long i : selected)
            if (i != item_idx) SetItemState(i > item_idx ? i - 1 : i, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
        Refresh();
        if (m_data && static_cast<std::size_t>(item_idx) < m_data->size())
            m_data->erase(m_data->begin() + item_idx);
        forget_tooltip_row();
        return;
    }
    DeleteItem(item_idx);
    if (m_data && item_idx >= 0 && static_cast<std::size_t>(item_idx) < m_data->size())
        m_data->erase(m_data->begin() + item_idx);
    forget_tooltip_row();
}

// The first selected row from the top, or -1 if none is selected.
long cReportListCtrl::get_selected_item() const { return GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED); }

std::vector<long> cReportListCtrl::get_selected_items() const
{
    std::vector<long> out;
    // Each search starts after the row found last, so the result is in ascending order.
    for (long i = GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED); i != -1;
         i = GetNextItem(i, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED))
        out.push_back(i);
    return out;
}

std::vector<std::string> cReportListCtrl::get_string_items() const
{
    std::vector<std::string> out;
    // GetItemText() without a column gives column 0, so a row is represented by its first cell
    // only.
    for (long i = 0; i < GetItemCount(); ++i) out.push_back(qzGuiHelpers::from_wx(GetItemText(i)));
    return out;
}

std::optional<std::string> cReportListCtrl::get_selected_string_item() const
{
    long idx = get_selected_item();
    if (idx == -1) return std::nullopt;
    return qzGuiHelpers::from_wx(GetItemText(idx));
}

std::vector<std::string> cReportListCtrl::get_selected_string_items() const
{
    std::vector<std::string> out;
    for (long i : get_selected_items()) out.push_back(qzGuiHelpers::from_wx(GetItemText(i)));
    return out;
}

// Null for an index out of range or a list without data. The pointer leads into m_data and does
// not outlive a change of it, such as set_data() or remove_item().
const cItemData* cReportListCtrl::get_item_data(long item_idx) const
{
    if (!m_data || item_idx < 0 || static_cast<std::size_t>(item_idx) >= m_data->size()) return nullptr;
    return &(*m_data)[static_cast<std::size_t>(item_idx)];
}

const cItemData* cReportListCtrl::get_selected_item_data() const
{
    long idx = get_selected_item();
    return idx == -1 ? nullptr : get_item_data(idx);
}

// Copies the data, so the result stays valid when rows are removed. Rows without data are left
// out; it can therefore be shorter than get_selected_items() and must not be matched with it by
// index.
cItems cReportListCtrl::get_selected_items_data() const
{
    cItems out;
    for (long i : get_selected_items())
        if (const cItemData* a = get_item_data(i)) out.push_back(*a);
    return out;
}

void cReportListCtrl::set_activate_callback(cActivateCallback callback)
{
    // Unbound before a new one is bound: two bindings would run the callback twice for one
    // activation.
    if (m_activate) Unbind(wxEVT_LIST_ITEM_ACTIVATED, &cReportListCtrl::on_item_activated, this);
    m_activate = std::move(callback);
    if (m_activate) Bind(wxEVT_LIST_ITEM_ACTIVATED, &cReportListCtrl::on_item_activated, this);
}

void cReportListCtrl::on_item_activated(wxListEvent& event)
{
    event.Skip();
    // A copy: the callback may replace itself.
    auto callback = m_activate;
    // Checked again, since a handler may still be reached with no callback set.
    if (callback) callback(event);
}

void cReportListCtrl::set_item_tooltip_callback(cTooltipCallback callback)
{
    // The row remembered for the tooltip is forgotten too; otherwise the old callback's text would
    // stay until the pointer reached another row.
    m_item_tooltip = std::move(callback);
    forget_tooltip_row();
}

void cReportListCtrl::on_motion(wxMouseEvent& event)
{
    event.Skip();
    update_tooltip(event.GetPosition());
}

// Runs on every mouse move but asks the callback only when the pointer enters another row. Off the
// rows, for a row without data, or when the callback returns nothing, the list's static tooltip is
// shown.
void cReportListCtrl::update_tooltip(const wxPoint& pos)
{
    int flags = 0;
    long row = HitTest(pos, flags);
    if (!(flags & (wxLIST_HITTEST_ONITEM | wxLIST_HITTEST_ONITEMRIGHT))) {
        forget_tooltip_row();
        SetToolTip(static_tooltip());
        return;
    }
    // Keeps the tooltip from being set anew with each pixel of movement within a row.
    if (m_tooltip_row && *m_tooltip_row == row) return;
    m_tooltip_row = row;
    const cItemData* data = row == -1 ? nullptr : get_item_data(row);
    std::optional<std::string> tip;
    if (data != nullptr && m_item_tooltip) tip = m_item_tooltip(*data);
    SetToolTip(tip ? qzGuiHelpers::to_wx(*tip) : static_tooltip());
}

}  // namespace qzListWidgets
