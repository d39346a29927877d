// The list dialogs and the manager panel of qzListWidgets.
#include "qzListWidgets.hpp"

#include "qzDispatcherEvents.hpp"
#include "qzExceptionText.hpp"
#include "qzGuiHelpers.hpp"
#include "qzHeldControls.hpp"
#include "qzI18N.hpp"
#include "qzLog2.hpp"

#include <wx/app.h>
#include <wx/cursor.h>
#include <wx/utils.h>
#include <wx/weakref.h>

#include <memory>
#include <optional>
#include <stdexcept>

namespace qzListWidgets {

namespace {

const qzLog2::cLogger _log("qz.ui");

const char* const extra_button_names[3] = {"<left extra button>", "<middle extra button>", "<right extra button>"};

// No message hides the label; an empty one still shows it, with no text. Showing or hiding changes
// the room the label takes, so the callers run Layout() afterwards.
void show_label(wxStaticText* label, const std::optional<std::string>& msg)
{
    label->Show(msg.has_value());
    if (msg) label->SetLabel(qzGuiHelpers::to_wx(*msg));
}

// Runs the refresh query on a worker; `fill` gets its rows on the GUI
// thread. The list shows the busy cursor meanwhile. The owner of `task`
// owns `list` too, and its end drops the answer before the list goes.
void submit_refresh(qzTasks::cLatest& task, const cRefreshQuery& query, cReportListCtrl* list,
                    std::function<void(cListItems)> fill)
{
    list->SetCursor(wxCursor(wxCURSOR_ARROWWAIT));
    // The query is copied into the job, so replacing the owner's m_refresh_query while the worker
    // runs does not touch the running one.
    task.submit([query] { return query(); },
                [list, fill = std::move(fill)](cListItems items) {
                    list->SetCursor(wxNullCursor);
                    fill(std::move(items));
                },
                [list](std::exception_ptr error) {
                    list->SetCursor(wxNullCursor);
                    const std::string what = qzExceptionText::error_text(error);
                    _log.error("cannot refresh the list: {}", what);
                    qzDispatcher::send_statustext(qzI18N::subst(qzI18N::tr("Cannot refresh the list: %s"), {what}),
                                                  true);
                });
}

// Runs a delete's job on a worker with `window`'s controls held; its answer
// releases them, is told, and `refresh` reads the list again after a delete
// or a failure. The owner of `task` owns `window`.
void submit_delete(qzTasks::cLatest& task, wxWindow* window, cDeleteJob job, std::function<void()> refresh)
{
    // Both continuations share the hold; the answer releases it at once.
    auto held = std::make_shared<std::optional<qzHeldControls::cHeld>>();
    // The hold is taken before the job is submitted, so none of the window's controls can be used
    // between the click and the start of the job.
    held->emplace(window);
    task.submit(std::move(job),
                [held, refresh](cDeleteAnswer answer) {
                    // Released ahead of the message, so a modal box does not open over controls
                    // that are still held, and ahead of refresh(), whose update_buttons() sets the
                    // buttons' state anew.
                    held->reset();
                    if (!answer.message.empty()) {
                        // The answer picks the channel: a caption with `error` opens an error box,
                        // a caption without it a warning box, and no caption sends a status text.
                        // With an empty message nothing is told.
                        if (answer.caption && answer.error)
                            qzGuiHelpers::qz_show_error(answer.message, *answer.caption);
                        else if (answer.caption)
                            qzGuiHelpers::qz_show_warning(answer.message, *answer.caption);
                        else
                            qzDispatcher::send_statustext(answer.message, !answer.deleted);
                    }
                    if (answer.deleted) refresh();
                },
                [held, refresh](std::exception_ptr e) {
                    held->reset();
                    const std::string why = qzExceptionText::error_text(e);
                    _log.error("cannot delete the row: {}", why);
                    qzDispatcher::send_statustext(qzI18N::subst(qzI18N::tr("Cannot delete: %s"), {why}), true);
                    // An exception does not tell how far the job came, so the rows are read again
                    // instead of relying on what the list shows.
                    refresh();
                });
}

}  // namespace

// ---------------------------------------------------------------------------
// cGenericListSelectorDlg

cGenericListSelectorDlg::cGenericListSelectorDlg(wxWindow* parent, cSelectorDlgOptions options)
    : wxgGenericListSelectorDlg(parent, options.id, qzGuiHelpers::to_wx(options.caption), options.pos, options.size,
                                options.style)
{
    if (options.single_selection) m_LCTRL_items->SetSingleStyle(wxLC_SINGLE_SEL, true);
    set_message(options.msg);
    update_buttons();
}

// Copies into m_state whether a row is selected, has selector_buttons() decide from that state,
// and applies the answer to the buttons. Whatever changes m_state or the selection must call this
// afterwards, or the buttons keep showing the state before.
void cGenericListSelectorDlg::update_buttons()
{
    m_state.any_selected = m_LCTRL_items->has_selection();
    cSelectorButtons b = selector_buttons(m_state);
    auto apply = [](wxButton* button, const cButtonState& s) {
        button->Show(s.shown);
        button->Enable(s.enabled);
    };
    apply(m_BTN_ok, b.ok);
    apply(m_BTN_new, b.new_);
    apply(m_BTN_edit, b.edit);
    apply(m_BTN_delete, b.delete_);
    for (int i = 0; i < 3; ++i) apply(extra_button(i), b.extra[i]);
    if (b.ok_is_default)
        m_BTN_ok->SetDefault();
    else
        m_BTN_cancel->SetDefault();
    Layout();
}

// `which` indexes the array directly and must be 0, 1 or 2; the same index serves m_extra,
// m_state.has_extra and extra_button_names.
wxButton* cGenericListSelectorDlg::extra_button(int which) const
{
    wxButton* buttons[3] = {m_BTN_extra_left, m_BTN_extra_middle, m_BTN_extra_right};
    return buttons[which];
}

void cGenericListSelectorDlg::set_columns(const std::optional<std::vector<std::string>>& columns)
{
    m_LCTRL_items->set_columns(columns);
    update_buttons();
}

void cGenericListSelectorDlg::set_column_widths(const std::optional<std::vector<int>>& widths)
{
    m_LCTRL_items->set_column_widths(widths);
}

// Fills the list and selects row 0, so that OK and the row buttons have a row to work on. An empty
// list or no items at all selects nothing.
void cGenericListSelectorDlg::set_string_items(const std::optional<std::vector<cRow>>& items)
{
    m_LCTRL_items->set_string_items(items);
    m_LCTRL_items->set_column_widths();
    if (items && !items->empty()) m_LCTRL_items->set_selections({0});
    update_buttons();
}

void cGenericListSelectorDlg::set_data(std::optional<cItems> data)
{
    m_LCTRL_items->set_data(std::move(data));
}

// An empty list is ignored and keeps the selection there is; it does not clear it.
void cGenericListSelectorDlg::set_selections(const std::vector<long>& selections)
{
    if (selections.empty()) return;
    m_LCTRL_items->set_selections(selections);
    update_buttons();
}

void cGenericListSelectorDlg::set_message(const std::optional<std::string>& msg)
{
    show_label(m_LBL_msg, msg);
    Layout();
}

void cGenericListSelectorDlg::set_refresh_callback(cRefreshCallback callback)
{
    m_refresh = std::move(callback);
    if (!m_refresh) return;
    // The list fills once the dialog runs.
    wxWeakRef<cGenericListSelectorDlg> self(this);
    // The event loop may reach the queued call after the dialog is gone; the weak reference is
    // null by then and the call does nothing.
    wxTheApp->CallAfter([self] {
        if (self) self->refresh();
    });
}

void cGenericListSelectorDlg::set_refresh_query(cRefreshQuery query)
{
    m_refresh_query = std::move(query);
    // A refresh callback goes before the query in refresh(), and setting it has queued a run
    // already, so none is queued here.
    if (!m_refresh_query || m_refresh) return;
    wxWeakRef<cGenericListSelectorDlg> self(this);
    wxTheApp->CallAfter([self] {
        if (self) self->refresh();
    });
}

// True from the callback leads to refresh(), so a way to refresh has to be there first, or the new
// row would not show. An empty callback takes the old one away and needs no refresh.
void cGenericListSelectorDlg::set_new_callback(cNewCallback callback)
{
    if (callback && !m_refresh && !m_refresh_query)
        throw std::invalid_argument("refresh callback must be set before new callback can be set");
    m_new = std::move(callback);
    m_state.has_new = static_cast<bool>(m_new);
    update_buttons();
}

void cGenericListSelectorDlg::set_edit_callback(cEditCallback callback)
{
    m_edit = std::move(callback);
    m_state.has_edit = static_cast<bool>(m_edit);
    // A row may have been selected before this call, so the buttons are armed here and do not wait
    // for the next selection event.
    m_state.edit_delete_armed = true;
    update_buttons();
}

void cGenericListSelectorDlg::set_delete_task(cDeleteTask task)
{
    if (task && !m_refresh && !m_refresh_query)
        throw std::invalid_argument("refresh callback must be set before delete task can be set");
    m_delete_task = std::move(task);
    m_state.has_delete = static_cast<bool>(m_delete_task);
    m_state.edit_delete_armed = true;
    update_buttons();
}

void cGenericListSelectorDlg::set_extra_button(int which, std::optional<cExtraButton> button)
{
    // The check comes before the label, the tooltip and the state change, so a throw leaves the
    // button as it was. Passing nullopt clears the slot.
    if (button) {
        if (!button->callback)
            throw std::invalid_argument(
                qzI18N::subst("%s callback is not a callable: %s",
                              std::vector<std::string>{extra_button_names[which], "<empty function>"}));
        extra_button(which)->SetLabel(qzGuiHelpers::to_wx(button->label));
        extra_button(which)->SetToolTip(qzGuiHelpers::to_wx(button->tooltip));
    }
    m_state.has_extra[which] = button.has_value();
    m_extra[which] = std::move(button);
    update_buttons();
}

void cGenericListSelectorDlg::set_left_extra_button(std::optional<cExtraButton> b)
{
    set_extra_button(0, std::move(b));
}
void cGenericListSelectorDlg::set_middle_extra_button(std::optional<cExtraButton> b)
{
    set_extra_button(1, std::move(b));
}
void cGenericListSelectorDlg::set_right_extra_button(std::optional<cExtraButton> b)
{
    set_extra_button(2, std::move(b));
}

void cGenericListSelectorDlg::set_list_tooltip_callback(cReportListCtrl::cTooltipCallback callback)
{
    m_LCTRL_items->set_item_tooltip_callback(std::move(callback));
}

void cGenericListSelectorDlg::set_ignore_OK_button(bool ignore)
{
    m_state.ignore_ok = ignore;
    update_buttons();
}

void cGenericListSelectorDlg::set_can_return_empty(bool can)
{
    m_state.can_return_empty = can;
    update_buttons();
}

// Reads the list again in one of two ways. A refresh callback fills the control itself, before
// this returns, and wins when both are set; a query runs on a worker and its rows arrive later
// through fill(). With neither, nothing happens.
void cGenericListSelectorDlg::refresh()
{
    if (!m_refresh) {
        if (m_refresh_query)
            submit_refresh(m_refresh_task, m_refresh_query, m_LCTRL_items,
                           [this](cListItems items) { fill(std::move(items)); });
        return;
    }
    {
        wxBusyCursor busy;  // restored even when the callback throws
        auto callback = m_refresh;
        callback(*m_LCTRL_items);
    }
    m_LCTRL_items->set_column_widths();
    update_buttons();
}

// Takes the rows of a refresh query on the GUI thread. The selections are row numbers and make
// sense once the rows are in, so they come late; the buttons come last, as they read the
// selection.
void cGenericListSelectorDlg::fill(cListItems items)
{
    m_LCTRL_items->set_string_items(items.rows);
    if (items.data) m_LCTRL_items->set_data(std::move(items.data));
    m_LCTRL_items->set_column_widths();
    if (!items.selections.empty()) m_LCTRL_items->set_selections(items.selections);
    update_buttons();
}

void cGenericListSelectorDlg::refresh_if(bool changed)
{
    if (changed) refresh();
}

void cGenericListSelectorDlg::_on_list_item_selected(wxListEvent& event)
{
    event.Skip();
    m_state.edit_delete_armed = true;
    update_buttons();
}

void cGenericListSelectorDlg::_on_list_item_deselected(wxListEvent& event)
{
    event.Skip();
    // With several rows selectable, one may go while others stay: with rows 1 and 2 selected,
    // deselecting row 2 keeps the buttons armed, and deselecting row 1 after it disarms them.
    if (!m_LCTRL_items->has_selection()) m_state.edit_delete_armed = false;
    update_buttons();
}

// Each handler calls a copy: a callback may replace the callbacks.
void cGenericListSelectorDlg::_on_new_button_pressed(wxCommandEvent&)
{
    if (auto callback = m_new) refresh_if(callback());
}

void cGenericListSelectorDlg::_on_edit_button_pressed(wxCommandEvent&)
{
    if (auto callback = m_edit) refresh_if(callback(m_LCTRL_items->get_selected_item_data()));
}

// Turns the selected item into a job and runs it on a worker. Nothing happens without a task or a
// selected item, or while an earlier delete is pending. The task may also answer with no job,
// which ends the matter without a message from here.
void cGenericListSelectorDlg::_on_delete_button_pressed(wxCommandEvent&)
{
    auto task = m_delete_task;
    const cItemData* data = m_LCTRL_items->get_selected_item_data();
    if (!task || data == nullptr || m_delete_run.pending()) return;
    auto job = task(cItemData(*data));
    if (job) submit_delete(m_delete_run, this, std::move(*job), [this] { refresh(); });
}

void cGenericListSelectorDlg::on_extra_button(int which)
{
    if (!m_extra[which]) return;
    auto callback = m_extra[which]->callback;
    refresh_if(callback(m_LCTRL_items->get_selected_item_data()));
}

void cGenericListSelectorDlg::_on_left_extra_button_pressed(wxCommandEvent&) { on_extra_button(0); }
void cGenericListSelectorDlg::_on_middle_extra_button_pressed(wxCommandEvent&) { on_extra_button(1); }
void cGenericListSelectorDlg::_on_right_extra_button_pressed(wxCommandEvent&) { on_extra_button(2); }

namespace detail {

// Shows the dialog and turns its end into a result. An end other than OK gives nullopt. With
// single_selection, OK without a selected item gives an empty list if can_return_empty is set, so
// the caller can tell it from a cancel, and nullopt otherwise. Without single_selection,
// can_return_empty is not looked at.
std::optional<cItems> run_selector(cGenericListSelectorDlg& dlg, bool single_selection,
                                                  bool can_return_empty)
{
    if (dlg.ShowModal() != wxID_OK) return std::nullopt;
    if (!single_selection) return dlg.get_selected_items_data();
    if (const cItemData* a = dlg.get_selected_item_data()) return cItems{*a};
    if (can_return_empty) return cItems{};
    return std::nullopt;
}

}  // namespace detail

// ---------------------------------------------------------------------------
// cGenericListManagerPnl

cGenericListManagerPnl::cGenericListManagerPnl(wxWindow* parent, cManagerPnlOptions options)
    : wxgGenericListManagerPnl(parent, options.id, options.pos, options.size, options.style)
{
    set_message(options.msg);
    update_buttons();
}

void cGenericListManagerPnl::update_buttons()
{
    bool any = m_LCTRL_items->has_selection();
    m_BTN_add->Enable(static_cast<bool>(m_new));
    m_BTN_edit->Enable(m_edit && any);
    m_BTN_remove->Enable(m_delete_task && any);
}

void cGenericListManagerPnl::set_string_items(const std::optional<std::vector<cRow>>& items)
{
    m_LCTRL_items->set_string_items(items);
    m_LCTRL_items->set_column_widths();
    if (items && !items->empty()) m_LCTRL_items->set_selections({0});
    update_buttons();
}

void cGenericListManagerPnl::set_selections(const std::vector<long>& selections)
{
    m_LCTRL_items->set_selections(selections);
    update_buttons();
}

void cGenericListManagerPnl::set_message(const std::optional<std::string>& msg)
{
    show_label(m_LBL_msg, msg);
    Layout();
}

void cGenericListManagerPnl::set_new_callback(cNewCallback callback)
{
    m_new = std::move(callback);
    update_buttons();
}

void cGenericListManagerPnl::set_edit_callback(cItemCallback callback)
{
    m_edit = std::move(callback);
    update_buttons();
}

void cGenericListManagerPnl::set_delete_task(cDeleteTask task)
{
    m_delete_task = std::move(task);
    update_buttons();
}

// Stores the callback without a first refresh; the rows are read when refresh() is called, be it
// by the owner or after a button's callback has answered true.
void cGenericListManagerPnl::set_refresh_callback(cRefreshCallback callback) { m_refresh = std::move(callback); }

void cGenericListManagerPnl::set_refresh_query(cRefreshQuery query) { m_refresh_query = std::move(query); }

// Goes as in the dialog, callback before query, but does not set the column widths. The update at
// the end also runs while a query is still under way; its answer updates the buttons again.
void cGenericListManagerPnl::refresh()
{
    if (m_refresh) {
        wxBusyCursor busy;
        auto callback = m_refresh;
        callback(*m_LCTRL_items);
    } else if (m_refresh_query) {
        submit_refresh(m_refresh_task, m_refresh_query, m_LCTRL_items, [this](cListItems items) {
            // as a refresh callback fills: the rows replaced, none selected
            m_LCTRL_items->set_string_items(items.rows);
            if (items.data) m_LCTRL_items->set_data(std::move(items.data));
            update_buttons();
        });
    }
    update_buttons();
}

void cGenericListManagerPnl::refresh_if(bool changed)
{
    if (changed) refresh();
    else update_buttons();
}

void cGenericListManagerPnl::_on_list_item_selected(wxListEvent& event)
{
    event.Skip();
    update_buttons();
}

void cGenericListManagerPnl::_on_list_item_deselected(wxListEvent& event)
{
    event.Skip();
    update_buttons();
}

void cGenericListManagerPnl::_on_add_button_pressed(wxCommandEvent&)
{
    if (auto callback = m_new) refresh_if(callback());
}

// The item is copied before the call, since the callback may fill the list again and the pointer
// would then be left hanging. Without a selected item the callback is not called.
void cGenericListManagerPnl::_on_edit_button_pressed(wxCommandEvent&)
{
    auto callback = m_edit;
    const cItemData* data = m_LCTRL_items->get_selected_item_data();
    if (!callback || data == nullptr) return;
    cItemData item = *data;
    refresh_if(callback(item));
}

void cGenericListManagerPnl::_on_remove_button_pressed(wxCommandEvent&)
{
    auto task = m_delete_task;
    const cItemData* data = m_LCTRL_items->get_selected_item_data();
    if (!task || data == nullptr || m_delete_run.pending()) return;
    auto job = task(cItemData(*data));
    if (job) submit_delete(m_delete_run, this, std::move(*job), [this] { refresh(); });
}

// ---------------------------------------------------------------------------
// cItemPickerDlg

cItemPickerDlg::cItemPickerDlg(wxWindow* parent, cItemPickerOptions options)
    : wxgItemPickerDlg(parent, options.id, qzGuiHelpers::to_wx(options.title), options.pos, options.size, options.style)
{
    show_label(m_LBL_msg, options.msg);
    // Double-clicking a left row or pressing Enter on it picks it, as the button does.
    m_LCTRL_left->set_activate_callback([this](wxListEvent&) { pick_selected(); });
    m_LCTRL_left->SetFocus();
    Layout();
    update_buttons();
}

void cItemPickerDlg::update_buttons()
{
    m_BTN_left2right->Enable(m_LCTRL_left->has_selection());
    m_BTN_right2left->Enable(m_LCTRL_right->has_selection());
}

void cItemPickerDlg::set_columns(const std::vector<std::string>& columns,
                                 const std::optional<std::vector<std::string>>& columns_right)
{
    m_LCTRL_left->set_columns(columns);
    // The right list gets as many columns as the left one. Given three columns, a right list of
    // four names is cut to its first three, while one of two names is passed over and the left
    // names serve both lists.
    if (columns_right && columns_right->size() >= columns.size())
        m_LCTRL_right->set_columns(std::vector<std::string>(columns_right->begin(),
                                                           columns_right->begin() + static_cast<long>(columns.size())));
    else
        m_LCTRL_right->set_columns(columns);
    update_buttons();
}

// New choices drop the picks made from the old ones, and get_picks() gives nullopt again until
// something is picked or set.
void cItemPickerDlg::set_choices(const std::vector<cRow>& choices, std::optional<cItems> data)
{
    m_LCTRL_left->set_string_items(choices);
    if (data) m_LCTRL_left->set_data(std::move(data));
    m_LCTRL_right->set_string_items(std::nullopt);
    m_picks_filled = false;
    update_buttons();
}

void cItemPickerDlg::set_picks(const std::vector<cRow>& picks, std::optional<cItems> data)
{
    m_LCTRL_right->set_string_items(picks);
    m_LCTRL_right->set_column_widths();
    if (data) m_LCTRL_right->set_data(std::move(data));
    m_picks_filled = true;
    update_buttons();
}

void cItemPickerDlg::set_selections(const std::vector<long>& selections)
{
    m_LCTRL_left->set_selections(selections);
    update_buttons();
}

// nullopt means that the right list has not been filled since the choices were set; picks that
// were all removed again give an empty list.
std::optional<cItems> cItemPickerDlg::get_picks() const
{
    if (!m_picks_filled) return std::nullopt;
    return m_LCTRL_right->get_item_data().value_or(cItems{});
}

void cItemPickerDlg::pick_selected()
{
    auto rows = m_LCTRL_left->get_selected_items();
    if (rows.empty()) return;
    // Kept in step: entry i of `data` belongs to entry i of `texts`. The text is that of the first
    // column alone.
    std::vector<std::string> texts;
    cItems data;
    for (long r : rows) {
        texts.push_back(qzGuiHelpers::from_wx(m_LCTRL_left->GetItemText(r)));
        const cItemData* d = m_LCTRL_left->get_item_data(r);
        // A row without data of its own is picked with its text as data, so get_picks() has an
        // item for it as well.
        data.push_back(d != nullptr ? *d : cItemData(cRow(texts.back())));
    }
    cPickList current{m_LCTRL_right->get_string_items(), m_picks_filled ? m_LCTRL_right->get_item_data() : std::nullopt};
    show_picks(with_picks(current, texts, data));
}

void cItemPickerDlg::show_picks(const cPickList& picks)
{
    m_LCTRL_right->set_string_items(std::vector<cRow>(picks.texts.begin(), picks.texts.end()));
    m_LCTRL_right->set_data(picks.data);
    m_LCTRL_right->set_column_widths();
    m_picks_filled = true;
    update_buttons();
}

// Removing a row moves those below it up: with rows 1 and 3 selected, taking row 1 first would
// turn the old row 3 into row 2. The rows are thus removed in the order removal_order() gives.
// m_picks_filled stays set even when no pick is left.
void cItemPickerDlg::remove_selected_picks()
{
    auto rows = m_LCTRL_right->get_selected_items();
    if (rows.empty()) return;
    for (long r : removal_order(rows)) m_LCTRL_right->remove_item(r);
    update_buttons();
}

void cItemPickerDlg::_on_left_list_item_selected(wxListEvent& event)
{
    event.Skip();
    update_buttons();
}

void cItemPickerDlg::_on_left_list_item_deselected(wxListEvent& event)
{
    event.Skip();
    update_buttons();
}

void cItemPickerDlg::_on_right_list_item_selected(wxListEvent& event)
{
    event.Skip();
    update_buttons();
}

void cItemPickerDlg::_on_right_list_item_deselected(wxListEvent& event)
{
    event.Skip();
    update_buttons();
}

void cItemPickerDlg::_on_left2right_button_pressed(wxCommandEvent&) { pick_selected(); }

void cItemPickerDlg::_on_right2left_button_pressed(wxCommandEvent&) { remove_selected_picks(); }

}  // namespace qzListWidgets
