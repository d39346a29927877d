// The embeddable list manager and the item picker.
#include "qzListWidgets.hpp"

#include "qzGuiBroker.hpp"
#include "qzGuiTest.hpp"
#include "qzTasks.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

using namespace qzListWidgets;
using qzGuiTest::click;
using qzGuiTest::find;

namespace qzListManagers_test {

// The third argument is the state mask, so just the selected bit of this one row changes. Other
// rows keep their selection, so a test that wants a single selected row has to clear the old one
// itself.
void select(cReportListCtrl& l, long row, bool on = true)
{
    l.SetItemState(row, on ? wxLIST_STATE_SELECTED : 0, wxLIST_STATE_SELECTED);
}

struct cAddress {
    // The key tells equal streets apart; the defaulted comparison below covers both fields, and
    // std::erase() relies on it to find the row that a delete job was given.
    int pk;
    std::string street;
    bool operator==(const cAddress&) const = default;
};

class ListManager : public qzGuiTest::cGuiTest {
protected:
    // Plays the part of the data store. Callbacks and jobs change this vector, and the list shows
    // a change only once fill() has copied it over again.
    std::vector<cAddress> table = {{1, "Hauptstr. 1"}, {2, "Ringweg 7"}};
    int refreshes = 0;
    // Has the signature of a refresh callback, so it serves both to seed a list directly and as
    // the panel's own refresh. The counter then tells whether a refresh ran, and the rows tell
    // what it read.
    void fill(cReportListCtrl& l)
    {
        ++refreshes;
        std::vector<cRow> rows;
        for (const auto& a : table) rows.push_back(a.street);
        l.set_string_items(rows);
        // Data follows the rows in the same order, so row i carries table[i]. That is what lets
        // the edit callback and the delete task read a cAddress instead of the displayed street.
        l.set_data(table);
    }
};

class ItemPicker : public qzGuiTest::cGuiTest {};

}  // namespace qzListManagers_test
using namespace qzListManagers_test;

TEST_F(ListManager, buttons_follow_callbacks_and_selection)
{
    // The frame is the parent and wxWidgets deletes child windows with their parent, so the raw
    // pointer needs no delete here.
    auto* pnl = new cGenericListManagerPnl(frame(), {.msg = "Addresses of this person"});
    auto* add = find(pnl, "_BTN_add");
    auto* edit = find(pnl, "_BTN_edit");
    auto* remove = find(pnl, "_BTN_remove");
    EXPECT_EQ(find<wxStaticText>(pnl, "_LBL_msg")->GetLabel(), "Addresses of this person");
    EXPECT_FALSE(add->IsEnabled());

    // What the callback returns does not matter yet: having one is enough to enable Add, and
    // setting an empty function disables it again.
    pnl->set_new_callback([] { return false; });
    EXPECT_TRUE(add->IsEnabled());
    pnl->set_new_callback({});
    EXPECT_FALSE(add->IsEnabled());

    pnl->set_edit_callback([](const qzListWidgets::cItemData&) { return false; });
    pnl->set_columns(std::vector<std::string>{"Street"});
    pnl->set_string_items(std::vector<cRow>{"a", "b"});  // selects row 0
    EXPECT_TRUE(edit->IsEnabled());
    EXPECT_FALSE(remove->IsEnabled());  // no delete task
    // Edit needs a callback and a selected row. The callback stays set here while the selection
    // goes away and comes back, so the button has to follow the selection events alone.
    select(pnl->list(), 0, false);
    EXPECT_FALSE(edit->IsEnabled());
    select(pnl->list(), 1);
    EXPECT_TRUE(edit->IsEnabled());

    // The task answers with an empty optional, meaning there is no job to run, but it is not
    // called here. Row 1 is still selected, so setting the task must enable Remove at once,
    // without waiting for another selection event.
    pnl->set_delete_task([](const qzListWidgets::cItemData&) { return std::optional<qzListWidgets::cDeleteJob>(); });
    EXPECT_TRUE(remove->IsEnabled());
    // Replacing the rows with none takes the selected row away without anyone deselecting it. Both
    // buttons have to notice that, although their callbacks are still set.
    pnl->set_string_items(std::vector<cRow>{});
    EXPECT_FALSE(edit->IsEnabled());
    EXPECT_FALSE(remove->IsEnabled());

    // Without a message the label stays hidden, so it takes no part in the layout.
    auto* bare = new cGenericListManagerPnl(frame());
    EXPECT_FALSE(find<wxStaticText>(bare, "_LBL_msg")->IsShown());
}

TEST_F(ListManager, a_callback_that_changed_the_list_refreshes_it)
{
    // Remove's job runs on the task runner, its answer on the GUI thread.
    qzGuiBroker::set_call_after([](std::function<void()> fn) { wxTheApp->CallAfter(std::move(fn)); });
    auto* pnl = new cGenericListManagerPnl(frame());
    std::vector<std::string> calls;
    pnl->set_refresh_callback([this](cReportListCtrl& l) { fill(l); });
    // Returning true reports a change, which makes the panel run the refresh callback; the new
    // address reaches the list that way and not by being inserted directly.
    pnl->set_new_callback([&] {
        table.push_back({3, "Neue Str. 3"});
        return true;
    });
    // The argument is the data of the selected row as fill() stored it, so it must be read as
    // cAddress.
    pnl->set_edit_callback([&](const qzListWidgets::cItemData& d) {
        calls.push_back("edit " + d.as<cAddress>().street);
        return false;  // nothing changed: no refresh
    });
    // The job runs on a worker; the table is read again only after its answer.
    std::promise<void> go;
    // A shared_future can be copied into the job's captures, while a plain future can only be
    // moved. It lets the test decide when the job may go on.
    auto released = go.get_future().share();
    pnl->set_delete_task([&](const qzListWidgets::cItemData& d) -> std::optional<qzListWidgets::cDeleteJob> {
        // The row is copied because d is just a reference argument and the job runs later on
        // another thread. The table is captured by reference: it belongs to the fixture, and the
        // GUI side does not read it between the release of the job and its answer, so no lock is
        // used.
        return [&table = this->table, row = d.as<cAddress>(), released] {
            released.wait();
            std::erase(table, row);
            return qzListWidgets::cDeleteAnswer{.deleted = true};
        };
    });
    pnl->set_columns(std::vector<std::string>{"Street"});
    fill(pnl->list());
    // Seeding the list above went through fill() and was counted; from here on the counter shows
    // only what the panel itself triggers.
    refreshes = 0;

    click(find(pnl, "_BTN_add"));
    EXPECT_EQ(refreshes, 1);
    // Two addresses at the start plus the one pushed by the callback make three rows.
    EXPECT_EQ(pnl->list().GetItemCount(), 3);

    select(pnl->list(), 1);
    click(find(pnl, "_BTN_edit"));
    EXPECT_EQ(calls, std::vector<std::string>{"edit Ringweg 7"});
    EXPECT_EQ(refreshes, 1);

    click(find(pnl, "_BTN_remove"));
    // Until the job's answer the panel is held and nothing is read again.
    qzGuiTest::pump_for(100);
    // The job is blocked on the future, so these checks see the panel in its held state however
    // quickly the worker started.
    EXPECT_TRUE(pnl->delete_running());
    EXPECT_FALSE(pnl->list().IsEnabled());
    EXPECT_FALSE(find(pnl, "_BTN_add")->IsEnabled());
    EXPECT_EQ(refreshes, 1);
    go.set_value();
    // Both conditions are awaited together: the answer comes back as a queued GUI event, and the
    // refill belongs to it. The count is 2 because Add refreshed once, Edit not at all and Remove
    // once.
    EXPECT_TRUE(qzGuiTest::pump_until([&] { return !pnl->delete_running() && refreshes == 2; }, 20000));
    EXPECT_TRUE(pnl->list().IsEnabled());
    EXPECT_EQ(refreshes, 2);
    EXPECT_EQ(pnl->list().get_string_items(), (std::vector<std::string>{"Hauptstr. 1", "Neue Str. 3"}));
    // the refill left nothing selected
    EXPECT_FALSE(find(pnl, "_BTN_remove")->IsEnabled());
    // The order matters: the runner is shut down first, then calls already queued get a chance to
    // run, and only then is the process-wide hook cleared for later tests.
    qzTasks::shutdown();
    qzGuiTest::pump_for(20);
    qzGuiBroker::set_call_after({});
}

TEST_F(ItemPicker, columns_for_the_right_list)
{
    struct cCase {
        std::vector<std::string> left;
        // No labels for the right list means it repeats the left's. Labels beyond the number of
        // left columns are dropped, and too few are discarded as a whole rather than mixed with
        // the left's.
        std::optional<std::vector<std::string>> right;
        std::vector<std::string> expected;
    } cases[] = {
        {{"Available plugins"}, std::nullopt, {"Available plugins"}},
        {{"Available plugins"}, std::vector<std::string>{"Active plugins", "surplus"}, {"Active plugins"}},
        {{"A", "B"}, std::vector<std::string>{"only one"}, {"A", "B"}},  // too short: the left's labels
    };
    for (const auto& c : cases) {
        cItemPickerDlg dlg(frame());
        dlg.set_columns(c.left, c.right);
        std::vector<std::string> got;
        for (int i = 0; i < dlg.right().GetColumnCount(); ++i) {
            wxListItem col;
            dlg.right().GetColumn(i, col);
            // Converting by way of UTF-8 keeps the text independent of the current locale.
            got.push_back(std::string(col.GetText().utf8_str()));
        }
        EXPECT_EQ(got, c.expected);
    }
}

TEST_F(ItemPicker, picks_accumulate_in_order_and_the_same_choice_may_come_twice)
{
    cItemPickerDlg dlg(frame(), {.title = "Configuring workplace plugins ...", .msg = "Pick the plugin(s)"});
    auto* right2left = find(&dlg, "_BTN_right2left");
    auto* left2right = find(&dlg, "_BTN_left2right");
    dlg.set_columns({"Available plugins"}, std::vector<std::string>{"Active plugins"});
    std::vector<std::string> plugins = {"qzNotebookedSoap", "qzEMRBrowser", "qzWaitingList"};
    // The iterator pair turns each string into a one-cell row, and the same strings go in as row
    // data, so the picks can be read back as std::string.
    dlg.set_choices({plugins.begin(), plugins.end()}, as_row_data(plugins));
    EXPECT_FALSE(dlg.get_picks().has_value());  // never filled
    EXPECT_FALSE(left2right->IsEnabled());

    select(dlg.left(), 2);
    EXPECT_TRUE(left2right->IsEnabled());
    click(left2right);
    // Left selected, row 2 would be picked a second time together with row 0.
    select(dlg.left(), 2, false);
    select(dlg.left(), 0);
    // a double click (activation) on a choice picks it too
    wxListEvent activate(wxEVT_LIST_ITEM_ACTIVATED, dlg.left().GetId());
    activate.SetEventObject(&dlg.left());
    activate.m_itemIndex = 0;
    dlg.left().HandleWindowEvent(activate);
    click(left2right);  // row 0 still selected: picked again

    // Three picks come from two button clicks and one activation: row 2, then row 0 by activation,
    // then row 0 by button. Duplicates are kept and the order is that of picking.
    EXPECT_EQ(dlg.get_picks<std::string>(),
              (std::vector<std::string>{"qzWaitingList", "qzNotebookedSoap", "qzNotebookedSoap"}));
    EXPECT_EQ(dlg.left().GetItemCount(), 3);  // choices stay on the left
    // The right list has three rows by now, but none of them is selected, so there is nothing to
    // remove.
    EXPECT_FALSE(right2left->IsEnabled());
}

TEST_F(ItemPicker, removing_takes_exactly_the_selected_picks)
{
    cItemPickerDlg dlg(frame());
    auto* right2left = find(&dlg, "_BTN_right2left");
    dlg.set_columns({"Component"});
    dlg.set_choices({"x"});
    // The numbers are the data of the four texts in order, so a mismatch between removed texts and
    // removed data would show up below.
    dlg.set_picks({"a", "b", "c", "d"}, as_row_data(std::vector<int>{1, 2, 3, 4}));
    select(dlg.right(), 1);
    select(dlg.right(), 3);
    EXPECT_TRUE(right2left->IsEnabled());
    click(right2left);
    // Rows 1 and 3 are "b" and "d". Removing row 1 moves "d" up to row 2, so an ascending removal
    // with the old indexes would miss it; "a" and "c" with data 1 and 3 must remain.
    EXPECT_EQ(dlg.right().get_string_items(), (std::vector<std::string>{"a", "c"}));
    EXPECT_EQ(dlg.get_picks<int>(), (std::vector<int>{1, 3}));
    EXPECT_FALSE(right2left->IsEnabled());

    select(dlg.right(), 0);
    select(dlg.right(), 1);
    click(right2left);
    EXPECT_EQ(dlg.right().GetItemCount(), 0);
    EXPECT_FALSE(right2left->IsEnabled());
    // An emptied list still counts as filled: the result holds an empty vector, unlike the missing
    // value of a dialog whose right list was never set.
    EXPECT_TRUE(dlg.get_picks().has_value());
    EXPECT_TRUE(dlg.get_picks()->empty());

    // picks set without data are their own data
    dlg.set_picks({"own"});
    EXPECT_EQ(dlg.get_picks<cRow>(), std::vector<cRow>{"own"});
}

TEST_F(ItemPicker, OK_and_Cancel_end_the_dialog)
{
    for (int id : {wxID_OK, wxID_CANCEL}) {
        cItemPickerDlg dlg(frame());
        dlg.set_columns({"c"});
        dlg.set_choices({"a"});
        // Showing the dialog blocks, so the click has to be made by a function that runs inside
        // the modal loop. The button's id then comes back as the return code.
        int rc = qzGuiTest::show_modal_with(dlg, [&](wxDialog&) {
            click(find(&dlg, id == wxID_OK ? "_BTN_ok" : "_BTN_cancel"));
        });
        EXPECT_EQ(rc, id);
    }
}

TEST_F(ListManager, a_refresh_query_fills_later_and_only_the_newest_refresh_fills)
{
    qzGuiBroker::set_call_after([](std::function<void()> fn) { wxTheApp->CallAfter(std::move(fn)); });
    auto* pnl = new cGenericListManagerPnl(frame());
    pnl->set_columns(std::vector<std::string>{"Street"});
    // Atomic because the query increments it on a worker while the GUI thread polls it.
    std::atomic<int> calls = 0;
    // the first query is slow and answers with what is by then old
    pnl->set_refresh_query([&calls] {
        const int n = ++calls;
        // Only the first call sleeps, so the second refresh overtakes it and the older answer
        // arrives last.
        if (n == 1) std::this_thread::sleep_for(std::chrono::milliseconds(300));
        std::vector<cAddress> rows = {{n, "answer " + std::to_string(n)}};
        return cListItems{.rows = {rows[0].street}, .data = as_row_data(rows)};
    });
    pnl->refresh();
    // Waiting for the first query to have started makes sure that the second refresh really
    // overlaps it and that the slow call is number 1.
    ASSERT_TRUE(qzGuiTest::pump_until([&] { return calls == 1; }));
    pnl->refresh();
    ASSERT_TRUE(qzGuiTest::pump_until([&] { return pnl->list().GetItemCount() == 1; }));
    qzGuiTest::pump_for(400);  // the older answer has arrived by now, were it kept
    EXPECT_EQ(pnl->list().get_string_items(), std::vector<std::string>{"answer 2"});
    // The key comes from the same answer as the text, which shows that rows and data were replaced
    // together.
    EXPECT_EQ(pnl->list().get_item_data<cAddress>(0)->pk, 2);
    EXPECT_FALSE(pnl->refresh_running());

    // a panel destroyed while its query reads gets nothing
    pnl->refresh();
    pnl->Destroy();
    qzGuiTest::pump_for(50);
    // The query captured a local counter by reference, so the runner is shut down while that
    // counter still exists.
    qzTasks::shutdown();
    qzGuiTest::pump_for(20);
    qzGuiBroker::set_call_after({});
}
