#include "qzListWidgets.hpp"

#include "qzGuiHelpers.hpp"
#include "qzI18N.hpp"
#include "qzLog2.hpp"
#include "wxgGenericListSelectorDlg.hpp"

#include <wx/app.h>
#include <wx/settings.h>
#include <wx/weakref.h>

#include <algorithm>
#include <numeric>
#include <stdexcept>

namespace qzListWidgets {

namespace {
const qzLog2::cLogger _log("qz.ui");
}

// ---------------------------------------------------------------------------
// window-free logic

int stretched_last_column_width(int client_width, const std::vector<int>& other_widths, int min_width)
{
    int used = std::accumulate(other_widths.begin(), other_widths.end(), 0);
    return std::max(min_width, client_width - used);
}

std::vector<std::string> visible_cells(const cRow& row, int column_count)
{
    if (row.cells.empty()) return {std::string()};
    auto n = std::max<std::size_t>(1, std::min<std::size_t>(row.cells.size(), std::max(column_count, 0)));
    return std::vector<std::string>(row.cells.begin(), row.cells.begin() + static_cast<long>(n));
}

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

cPickList with_picks(const cPickList& list, const std::vector<std::string>& texts, const std::vector<std::any>& data)
{
    cPickList out = list;
    out.texts.insert(out.texts.end(), texts.begin(), texts.end());
    if (!out.data) out.data.emplace();
    out.data->insert(out.data->end(), data.begin(), data.end());
    return out;
}

std::vector<long> removal_order(std::vector<long> rows)
{
    std::erase_if(rows, [](long r) { return r < 0; });
    std::ranges::sort(rows, std::greater<>());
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
        CallAfter([self] {
            if (self) self->stretch_last_column();
        });
    });
}

wxString cReportListCtrl::static_tooltip() { return wxGladeWidgets::report_list_static_tooltip(); }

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

// A virtual list's column sized by the texts of its first rows (and its
// header): what the first screens show, at a cost that does not grow with
// the list.
void set_sampled_width(wxListCtrl& list, const std::vector<cRow>& rows, int column, bool with_header)
{
    constexpr std::size_t k_sample = 50;
    // The margins the toolkit leaves around a cell's and a header's text.
    constexpr int k_cell_margin = 16, k_header_margin = 24;
    int width = 0;
    if (with_header) {
        wxListItem head;
        head.SetMask(wxLIST_MASK_TEXT);
        if (list.GetColumn(column, head)) width = list.GetTextExtent(head.GetText()).GetWidth() + k_header_margin;
    }
    for (std::size_t r = 0; r < rows.size() && r < k_sample; ++r) {
        const auto cells = visible_cells(rows[r], list.GetColumnCount());
        if (static_cast<std::size_t>(column) >= cells.size()) continue;
        const auto& text = cells[static_cast<std::size_t>(column)];
        width = std::max(width, list.GetTextExtent(qzGuiHelpers::to_wx(text)).GetWidth() + k_cell_margin);
    }
    list.SetColumnWidth(column, std::max(width, k_cell_margin));
}

}  // namespace

void cReportListCtrl::set_column_widths(const std::optional<std::vector<int>>& widths)
{
    if (widths) m_width_policy = widths;
    int count = GetColumnCount();
    auto apply = [this](int column, int width) {
        if (virtual_rows() && (width == wxLIST_AUTOSIZE || width == wxLIST_AUTOSIZE_USEHEADER))
            set_sampled_width(*this, m_virtual_rows, column,
                              width == wxLIST_AUTOSIZE_USEHEADER || m_virtual_rows.empty());
        else
            SetColumnWidth(column, width);
    };
    if (m_width_policy) {
        for (int i = 0; i < count && i < static_cast<int>(m_width_policy->size()); ++i)
            apply(i, (*m_width_policy)[static_cast<std::size_t>(i)]);
    } else {
        int how = GetItemCount() == 0 ? wxLIST_AUTOSIZE_USEHEADER : wxLIST_AUTOSIZE;
        for (int i = 0; i < count; ++i) apply(i, how);
    }
    m_last_column_min = count > 0 ? GetColumnWidth(count - 1) : 0;
    stretch_last_column();
}

void cReportListCtrl::stretch_last_column()
{
    int count = GetColumnCount();
    if (count == 0) return;
    std::vector<int> others;
    for (int i = 0; i < count - 1; ++i) others.push_back(GetColumnWidth(i));
    int client = GetClientSize().GetWidth();
    if (GetItemCount() > GetCountPerPage()) client -= wxSystemSettings::GetMetric(wxSYS_VSCROLL_X, this);
    int width = stretched_last_column_width(client, others, m_last_column_min);
    if (width != GetColumnWidth(count - 1)) SetColumnWidth(count - 1, width);
}

void cReportListCtrl::set_string_items(const std::optional<std::vector<cRow>>& items)
{
    forget_tooltip_row();
    if (virtual_rows()) {
        m_virtual_rows = items.value_or(std::vector<cRow>{});
        if (items && GetColumnCount() == 0) InsertColumn(0, wxString());
        SetItemCount(static_cast<long>(m_virtual_rows.size()));
        Refresh();
        if (items)
            m_data.emplace(items->begin(), items->end());
        else
            m_data.reset();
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
        auto cells = visible_cells(row, columns);
        long idx = InsertItem(GetItemCount(), qzGuiHelpers::to_wx(cells[0]));
        for (std::size_t c = 1; c < cells.size(); ++c) SetItem(idx, static_cast<int>(c), qzGuiHelpers::to_wx(cells[c]));
    }
    m_data.emplace(items->begin(), items->end());
}

void cReportListCtrl::set_data(std::optional<std::vector<std::any>> data)
{
    m_data = std::move(data);
    forget_tooltip_row();
}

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
    if (item < 0 || static_cast<std::size_t>(item) >= m_virtual_rows.size()) return {};
    const auto cells = visible_cells(m_virtual_rows[static_cast<std::size_t>(item)], GetColumnCount());
    if (column < 0 || static_cast<std::size_t>(column) >= cells.size()) return {};
    return qzGuiHelpers::to_wx(cells[static_cast<std::size_t>(column)]);
}

void cReportListCtrl::remove_item(long item_idx)
{
    if (virtual_rows()) {
        if (item_idx < 0 || static_cast<std::size_t>(item_idx) >= m_virtual_rows.size()) return;
        // The selection follows its rows, as a filled list's does.
        const auto selected = get_selected_items();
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

long cReportListCtrl::get_selected_item() const { return GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED); }

std::vector<long> cReportListCtrl::get_selected_items() const
{
    std::vector<long> out;
    for (long i = GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED); i != -1;
         i = GetNextItem(i, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED))
        out.push_back(i);
    return out;
}

std::vector<std::string> cReportListCtrl::get_string_items() const
{
    std::vector<std::string> out;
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

const std::any* cReportListCtrl::get_item_data(long item_idx) const
{
    if (!m_data || item_idx < 0 || static_cast<std::size_t>(item_idx) >= m_data->size()) return nullptr;
    return &(*m_data)[static_cast<std::size_t>(item_idx)];
}

const std::any* cReportListCtrl::get_selected_item_data() const
{
    long idx = get_selected_item();
    return idx == -1 ? nullptr : get_item_data(idx);
}

std::vector<std::any> cReportListCtrl::get_selected_items_data() const
{
    std::vector<std::any> out;
    for (long i : get_selected_items())
        if (const std::any* a = get_item_data(i)) out.push_back(*a);
    return out;
}

void cReportListCtrl::set_activate_callback(cActivateCallback callback)
{
    if (m_activate) Unbind(wxEVT_LIST_ITEM_ACTIVATED, &cReportListCtrl::on_item_activated, this);
    m_activate = std::move(callback);
    if (m_activate) Bind(wxEVT_LIST_ITEM_ACTIVATED, &cReportListCtrl::on_item_activated, this);
}

void cReportListCtrl::on_item_activated(wxListEvent& event)
{
    event.Skip();
    // A copy: the callback may replace itself.
    auto callback = m_activate;
    if (callback) callback(event);
}

void cReportListCtrl::set_item_tooltip_callback(cTooltipCallback callback)
{
    m_item_tooltip = std::move(callback);
    forget_tooltip_row();
}

void cReportListCtrl::on_motion(wxMouseEvent& event)
{
    event.Skip();
    update_tooltip(event.GetPosition());
}

void cReportListCtrl::update_tooltip(const wxPoint& pos)
{
    int flags = 0;
    long row = HitTest(pos, flags);
    if (!(flags & (wxLIST_HITTEST_ONITEM | wxLIST_HITTEST_ONITEMRIGHT))) {
        forget_tooltip_row();
        SetToolTip(static_tooltip());
        return;
    }
    if (m_tooltip_row && *m_tooltip_row == row) return;
    m_tooltip_row = row;
    const std::any* data = row == -1 ? nullptr : get_item_data(row);
    std::optional<std::string> tip;
    if (data != nullptr && m_item_tooltip) tip = m_item_tooltip(*data);
    SetToolTip(tip ? qzGuiHelpers::to_wx(*tip) : static_tooltip());
}

}  // namespace qzListWidgets
