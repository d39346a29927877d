// get_choices_from_list() and its dialog, driven inside the modal loop.
#include "qzListWidgets.hpp"

#include "qzGuiBroker.hpp"
#include "qzGuiTest.hpp"
#include "qzTaskGuiTest.hpp"
#include "qzDispatcherEvents.hpp"

#include <wx/utils.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

using namespace qzListWidgets;
using qzGuiTest::click;

namespace qzListSelector_test {

// Its defaulted comparison lets whole results be compared with the expected vectors and lets
// std::erase() find the row to delete.
struct cDocType {
    int pk;
    std::string name;
    bool operator==(const cDocType&) const = default;
};

// The dialog that get_choices_from_list() opens, with its layout's parts.
struct cSelector {
    // Just a reference, so this view is valid only while the dialog is; the tests create it anew
    // inside each driver step.
    cGenericListSelectorDlg& dlg;
    // Casting to a reference makes a wrong dialog fail at once with std::bad_cast instead of
    // handing out a null pointer.
    static cSelector of(wxDialog& d) { return {dynamic_cast<cGenericListSelectorDlg&>(d)}; }
    // Looks the button up by window name on each call, so no pointer to a control is kept between
    // steps.
    wxButton* b(const char* name) { return qzGuiTest::find(&dlg, name); }
    cReportListCtrl& list() { return dlg.list(); }
    wxButton* ok() { return b("_BTN_ok"); }
    wxButton* cancel() { return b("_BTN_cancel"); }
    wxButton* new_() { return b("_BTN_new"); }
    wxButton* edit() { return b("_BTN_edit"); }
    wxButton* del() { return b("_BTN_delete"); }
    // 0 is left, 1 is middle and every other number ends up at right, so callers keep to 0 to 2.
    wxButton* extra(int i) { return b(i == 0 ? "_BTN_extra_left" : i == 1 ? "_BTN_extra_middle" : "_BTN_extra_right"); }
    wxStaticText* msg() { return qzGuiTest::find<wxStaticText>(&dlg, "_LBL_msg"); }
    wxWindow* default_item() { return dlg.GetDefaultItem(); }
    wxString title() { return dlg.GetTitle(); }
};

// Changes just the selected bit of one row, as the mask says. Since the dialog opens with row 0
// selected, tests for another selection clear the rows first.
void select_row(cReportListCtrl& l, long row, bool on = true)
{
    l.SetItemState(row, on ? wxLIST_STATE_SELECTED : 0, wxLIST_STATE_SELECTED);
}

// Both flags are needed: wxWidgets keeps them apart, and a hidden button can still report itself
// as enabled.
bool usable(wxButton* b) { return b->IsShown() && b->IsEnabled(); }

// Shared and constant; tests that add or delete types work on a copy of their own.
const std::vector<cDocType> doc_types = {{1, "referral"}, {2, "discharge letter"}, {3, "lab report"}};

// Gives two cells per row, the name and the key as text. The comparisons with get_string_items()
// below see just the first, the name.
std::vector<cRow> rows_of(const std::vector<cDocType>& types)
{
    std::vector<cRow> rows;
    for (const auto& t : types) rows.push_back({t.name, std::to_string(t.pk)});
    return rows;
}

class ListSelector : public qzGuiTest::cGuiTest {};

}  // namespace qzListSelector_test
using namespace qzListSelector_test;

TEST_F(ListSelector, OK_returns_the_selected_data_and_Cancel_none)
{
    struct cCase {
        const char* name;
        bool single, can_return_empty;
        // An empty list leaves the dialog's starting selection alone. Otherwise all rows are
        // cleared and the listed ones selected; -1 selects none, which is how a case ends up with
        // no selection at all.
        std::vector<long> select_rows;  // after the dialog opened (row 0 starts selected)
        bool press_ok;
        std::optional<std::vector<cDocType>> expected;
    } cases[] = {
        {"multi, two rows", false, false, {0, 2}, true, std::vector<cDocType>{doc_types[0], doc_types[2]}},
        {"multi, start selection", false, false, {}, true, std::vector<cDocType>{doc_types[0]}},
        {"single", true, false, {1}, true, std::vector<cDocType>{doc_types[1]}},
        {"cancel whatever is selected", false, false, {1, 2}, false, std::nullopt},
        {"multi, nothing, may be empty", false, true, {-1}, true, std::vector<cDocType>{}},
        {"single, nothing, may be empty", true, true, {-1}, true, std::vector<cDocType>{}},
    };
    for (const auto& c : cases) {
        // The driver must exist before get_choices_from_list() is called, because that call blocks
        // in the modal loop and this function is what ends it.
        qzGuiTest::cModalDriver driver({[&](wxDialog& d) {
            auto dlg = cSelector::of(d);
            auto& l = dlg.list();
            if (!c.select_rows.empty()) {
                // Row 0 starts selected, so without this pass a case for row 1 alone would return
                // rows 0 and 1.
                for (long r = 0; r < l.GetItemCount(); ++r) select_row(l, r, false);
                for (long r : c.select_rows)
                    if (r >= 0) select_row(l, r);
            }
            click(c.press_ok ? dlg.ok() : dlg.cancel());
        }});
        auto result = get_choices_from_list<cDocType>({.parent = frame(),
                                                       .msg = "Pick a document type",
                                                       .choices = rows_of(doc_types),
                                                       .columns = std::vector<std::string>{"Type", "Key"},
                                                       .data = doc_types,
                                                       .single_selection = c.single,
                                                       .can_return_empty = c.can_return_empty});
        // Cancel gives no value whatever is selected, while OK without a selection gives an empty
        // vector. Callers can therefore tell "nothing chosen" from "not answered".
        EXPECT_EQ(result, c.expected) << c.name;
    }
}

TEST_F(ListSelector, OK_is_offered_only_for_a_selection_unless_empty_may_be_returned)
{
    // The flag changes just the part without a selection: then OK is disabled for false and stays
    // enabled for true.
    for (bool can_return_empty : {false, true}) {
        qzGuiTest::cModalDriver driver({[&](wxDialog& d) {
            auto dlg = cSelector::of(d);
            EXPECT_EQ(dlg.list().get_selected_item(), 0);  // row 0 starts selected
            EXPECT_TRUE(usable(dlg.ok()));
            EXPECT_EQ(dlg.default_item(), dlg.ok());

            select_row(dlg.list(), 0, false);
            EXPECT_EQ(dlg.ok()->IsEnabled(), can_return_empty);
            if (!can_return_empty) {
                // With OK disabled the default moves to Cancel, so that the Enter key still has a
                // usable button.
                EXPECT_EQ(dlg.default_item(), dlg.cancel());
            }
            // Selecting a row again must bring OK back, so the state is worked out on each
            // selection change and not just on opening.
            select_row(dlg.list(), 1);
            EXPECT_TRUE(usable(dlg.ok()));
            click(dlg.cancel());
        }});
        auto result = get_choices_from_list(
            {.parent = frame(), .choices = {"a", "b"}, .single_selection = true, .can_return_empty = can_return_empty});
        // The step ends with Cancel, so there is no result even though row 1 is selected and empty
        // results may be allowed.
        EXPECT_FALSE(result.has_value());
    }
}

TEST_F(ListSelector, rows_are_their_own_data_without_data_and_the_message_shows_above)
{
    // No title is passed, so the one checked first is the default for multiple choice.
    qzGuiTest::cModalDriver driver({[&](wxDialog& d) {
        auto dlg = cSelector::of(d);
        EXPECT_EQ(dlg.title(), "generic multi choice dialog");
        EXPECT_TRUE(dlg.msg()->IsShown());
        EXPECT_EQ(dlg.msg()->GetLabel(), "\nSelect the workplace to configure below.\n");
        // buttons without callbacks are not offered
        for (wxButton* b : {dlg.new_(), dlg.edit(), dlg.del(), dlg.extra(0), dlg.extra(1), dlg.extra(2)})
            EXPECT_FALSE(b->IsShown());
        // Row 2 was preselected through the options, and row 1 is added to it rather than
        // replacing it, as the dialog allows several rows.
        select_row(dlg.list(), 1);
        click(dlg.ok());
    }});
    auto result = get_choices_from_list({.parent = frame(),
                                         .msg = "\nSelect the workplace to configure below.\n",
                                         .choices = {"Praxis", "Empfang", "Labor"},
                                         .selections = {2}});
    ASSERT_TRUE(result);
    // An explicit preselection takes the place of the usual start on row 0, so "Praxis" is absent.
    // The result is in list order, not in the order of selecting: "Empfang" was added after
    // "Labor".
    EXPECT_EQ(*result, (std::vector<cRow>{"Empfang", "Labor"}));

    // a typed list without data cannot work
    EXPECT_THROW(get_choices_from_list<cDocType>({.parent = frame(), .choices = {"x"}}), std::invalid_argument);
}

TEST_F(ListSelector, a_refresh_callback_fills_the_list_and_runs_again_only_after_a_change)
{
    // A local copy, captured by reference in the callbacks, so that a type pushed by New shows up
    // in the next refresh.
    std::vector<cDocType> table = doc_types;
    int refreshes = 0;
    bool new_changes = true;
    // Has to set both rows and data: without the second call the rows would have no cDocType
    // behind them for a typed result.
    auto refresh = [&](cReportListCtrl& l) {
        ++refreshes;
        l.set_string_items(rows_of(table));
        l.set_data(table);
    };
    qzGuiTest::cModalDriver driver({[&](wxDialog& d) {
        auto dlg = cSelector::of(d);
        // the first refresh was queued and has run: the choices were not used
        EXPECT_EQ(refreshes, 1);
        EXPECT_EQ(dlg.list().get_string_items(),
                  (std::vector<std::string>{"referral", "discharge letter", "lab report"}));
        EXPECT_TRUE(usable(dlg.new_()));

        // The callback reads this flag when it is clicked, so one callback covers both answers:
        // false must leave the counter at 1, true must raise it to 2.
        new_changes = false;
        click(dlg.new_());  // nothing changed: the list is left alone
        EXPECT_EQ(refreshes, 1);
        new_changes = true;
        click(dlg.new_());
        EXPECT_EQ(refreshes, 2);
        // Three types from the start plus "photo", which the second click added to the table
        // before the refresh read it.
        EXPECT_EQ(dlg.list().GetItemCount(), 4);
        click(dlg.cancel());
    }});
    // No data is passed even though the result is typed. That is accepted here because the refresh
    // callback supplies it, whereas choices alone are refused with an exception.
    auto result = get_choices_from_list<cDocType>({.parent = frame(),
                                                   .choices = {"ignored"},
                                                   .columns = std::vector<std::string>{"Type", "Key"},
                                                   .new_callback =
                                                       [&] {
                                                           if (new_changes) table.push_back({4, "photo"});
                                                           return new_changes;
                                                       },
                                                   .refresh_callback = refresh});
    // Cancel discards the selection but not what New did: the table keeps its fourth type.
    EXPECT_FALSE(result);
}

TEST_F(ListSelector, new_or_delete_without_a_refresh_callback_is_refused)
{
    // Written as try and catch instead of EXPECT_THROW because the message is checked too. FAIL()
    // reports by returning from the test, so the handler cannot swallow it.
    try {
        get_choices_from_list({.parent = frame(), .choices = {"a"}, .new_callback = [] { return true; }});
        FAIL() << "no error";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "refresh callback must be set before new callback can be set");
    }
    cGenericListSelectorDlg dlg(frame());
    try {
        // The task itself would never ask for a job; setting it is what is refused, as the dialog
        // would have no way to read the rows again after a delete.
        dlg.set_delete_task([](const qzListWidgets::cItemData&) { return std::optional<qzListWidgets::cDeleteJob>(); });
        FAIL() << "no error";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "refresh callback must be set before delete task can be set");
    }
    // The extra button is tried on the same dialog, still without a refresh callback. Here just
    // the exception type is checked, not its text.
    EXPECT_THROW(dlg.set_middle_extra_button(cExtraButton{"x", "y", {}}), std::invalid_argument);
}

TEST_F(ListSelector, edit_delete_and_extra_buttons_get_the_selected_data)
{
    // Delete's job runs on the task runner, its answer on the GUI thread.
    qzGuiBroker::set_call_after([](std::function<void()> fn) { wxTheApp->CallAfter(std::move(fn)); });
    std::vector<cDocType> table = doc_types;
    int refreshes = 0;
    // Records which callback ran and for which type, in order; the comparison after the dialog has
    // closed relies on that order.
    std::vector<std::string> calls;
    qzGuiTest::cModalDriver driver({[&](wxDialog& d) {
        auto dlg = cSelector::of(d);
        auto& l = dlg.list();
        EXPECT_TRUE(usable(dlg.edit()));
        EXPECT_EQ(dlg.extra(0)->GetLabel(), "Clone");
        EXPECT_EQ(dlg.extra(0)->GetToolTipText(), "Clone the selected workplace");
        // Just the left extra button is passed in the options, so the middle one must stay hidden.
        EXPECT_FALSE(dlg.extra(1)->IsShown());

        // Clears the starting selection so that Edit, Clone and Delete all receive row 1,
        // "discharge letter".
        for (long r = 0; r < l.GetItemCount(); ++r) select_row(l, r, false);
        select_row(l, 1);
        click(dlg.edit());
        click(dlg.extra(0));
        // Delete comes after the other two because it takes the selected row away. Edit and Clone
        // return false, so neither causes a refresh that could disturb the selection.
        click(dlg.del());
        // The first refresh on opening and the one after the delete make two. The answer arrives
        // through queued events, so the loop has to be pumped until the panel is free and the rows
        // are read again.
        EXPECT_TRUE(qzGuiTest::pump_until([&] { return !dlg.dlg.delete_running() && refreshes == 2; }, 20000));
        EXPECT_EQ(l.get_string_items(), (std::vector<std::string>{"referral", "lab report"}));

        // deselecting the last row makes Edit and Delete unavailable
        select_row(l, 0);
        select_row(l, 0, false);
        EXPECT_FALSE(dlg.edit()->IsEnabled());
        EXPECT_FALSE(dlg.del()->IsEnabled());
        // pressing them anyway hands over nothing / does nothing
        wxCommandEvent e(wxEVT_BUTTON, dlg.edit()->GetId());
        e.SetEventObject(dlg.edit());
        dlg.edit()->HandleWindowEvent(e);
        // Delete's handler has to check the selection itself: no second "delete" entry may appear
        // among the calls.
        wxCommandEvent e2(wxEVT_BUTTON, wxID_DELETE);
        e2.SetEventObject(dlg.del());
        dlg.del()->HandleWindowEvent(e2);
        click(dlg.cancel());
    }});
    // The result is ignored, since the step ends with Cancel and the calls recorded on the way are
    // what counts.
    get_choices_from_list<cDocType>({
        .parent = frame(),
        .columns = std::vector<std::string>{"Type", "Key"},
        .edit_callback =
            [&](const cDocType* t) {
                // The pointer is null when no row is selected, which the event sent to the
                // disabled Edit button brings about.
                calls.push_back(t ? "edit " + t->name : "edit none");
                return false;
            },
        .delete_task =
            [&](const cDocType& t) -> std::optional<qzListWidgets::cDeleteJob> {
                // Runs on the click and just builds the job; the table changes later, when the
                // returned function runs. The type is captured by value because the reference t
                // need not last that long.
                calls.push_back("delete " + t.name);
                // the job runs on a worker; the table is read again only after its answer
                return [&table, t] {
                    std::erase(table, t);
                    return qzListWidgets::cDeleteAnswer{.deleted = true};
                };
            },
        .refresh_callback =
            [&](cReportListCtrl& l) {
                ++refreshes;
                l.set_string_items(rows_of(table));
                l.set_data(table);
            },
        .single_selection = true,
        .ignore_OK_button = true,
        .left_extra_button = cChoicesOptions<cDocType>::cExtra{"Clone", "Clone the selected workplace",
                                                               [&](const cDocType* t) {
                                                                   calls.push_back("clone " + t->name);
                                                                   return false;
                                                               }},
    });
    // Four entries: the three clicks on row 1, then the forced Edit without a selection. The
    // forced Delete left no trace.
    EXPECT_EQ(calls, (std::vector<std::string>{"edit discharge letter", "clone discharge letter",
                                               "delete discharge letter", "edit none"}));
    EXPECT_EQ(refreshes, 2);  // the first one and the one after Delete
    // The runner goes first, then queued calls are pumped, and the hook is cleared last, so an
    // answer still under way finds it in place.
    qzTasks::shutdown();
    qzGuiTest::pump_for(20);
    qzGuiBroker::set_call_after({});
}

TEST_F(ListSelector, ignoring_OK_makes_a_pure_manager)
{
    qzGuiTest::cModalDriver driver({[&](wxDialog& d) {
        auto dlg = cSelector::of(d);
        EXPECT_FALSE(dlg.ok()->IsShown());
        // With OK hidden, Cancel has to be the default although row 0 is selected, a state in
        // which OK would otherwise take that role.
        EXPECT_EQ(dlg.default_item(), dlg.cancel());
        click(dlg.cancel());
    }});
    // Without OK there is no way to confirm a choice, so the result has no value.
    EXPECT_FALSE(get_choices_from_list({.parent = frame(), .choices = {"a"}, .ignore_OK_button = true}));
}

TEST_F(ListSelector, a_failing_refresh_still_restores_the_cursor)
{
    cGenericListSelectorDlg dlg(frame());
    dlg.set_refresh_callback([](cReportListCtrl&) { throw std::runtime_error("database gone"); });
    // The exception must reach the caller. It passes through the refresh while the busy cursor is
    // on, and the cursor has to be released on that path as well.
    EXPECT_THROW(dlg.refresh(), std::runtime_error);
    // wxWidgets counts busy cursor calls for the whole application, so a missing release would
    // still show here and in later tests.
    EXPECT_FALSE(wxIsBusy());
    dlg.set_refresh_callback({});  // the queued first refresh now finds nothing to run
    // Lets the queued refresh run while the dialog still exists, after the throwing callback has
    // been replaced.
    qzGuiTest::pump_for(20);
}

namespace qzListSelector_test {

// The rows come from a query on a worker: call_after as the application
// installs it.
class ListSelectorQuery : public qzGuiTest::cTaskGuiTest {};

}  // namespace qzListSelector_test
using namespace qzListSelector_test;

TEST_F(ListSelectorQuery, the_rows_arrive_from_a_worker_while_the_dialog_stays_live_and_new_refreshes_them)
{
    std::vector<cDocType> table = doc_types;
    // Atomic, as is the flag below, because the query writes them on a worker while the test reads
    // them on the GUI thread.
    std::atomic<int> queries = 0;
    std::atomic<bool> on_gui_thread = false;
    // Taken here on the GUI thread, so the query can compare its own thread with it.
    const auto gui = std::this_thread::get_id();
    auto query = [&] {
        ++queries;
        if (std::this_thread::get_id() == gui) on_gui_thread = true;
        // seconds of reading: the dialog is seen at work however slow the machine
        std::this_thread::sleep_for(std::chrono::seconds(2));
        // Rows and data are built from the table in one go and so match by index. New pushes to
        // the same vector on the GUI thread, but it is clicked only after the first answer has
        // arrived, so the two do not overlap.
        return cListItems{.rows = rows_of(table), .data = as_row_data(table)};
    };
    qzGuiTest::cModalDriver driver({[&](wxDialog& d) {
        auto dlg = cSelector::of(d);
        // the dialog is up and answers while the query still reads
        ASSERT_TRUE(qzGuiTest::pump_until([&] { return dlg.dlg.refresh_running(); }, 2000));
        // While the query reads, the list is empty; nothing is shown in advance, as no choices
        // were passed.
        EXPECT_EQ(dlg.list().GetItemCount(), 0);
        EXPECT_TRUE(qzGuiTest::pump_until([&] { return dlg.list().GetItemCount() == 3; }, 20000));
        EXPECT_EQ(dlg.list().get_string_items(),
                  (std::vector<std::string>{"referral", "discharge letter", "lab report"}));
        click(dlg.new_());
        // New returned true, which starts the query again; the fourth row arrives only with that
        // second answer.
        EXPECT_TRUE(qzGuiTest::pump_until([&] { return dlg.list().GetItemCount() == 4; }, 20000));
        // Rows count from 0, so row 3 is the type that New has just appended.
        select_row(dlg.list(), 3);
        click(dlg.ok());
    }}, 60000);
    // The query alone is enough here: it counts as the refresh source that New requires and brings
    // the data for the typed result, so neither choices nor data are passed.
    auto result = get_choices_from_list<cDocType>({.parent = frame(),
                                                   .columns = std::vector<std::string>{"Type", "Key"},
                                                   .new_callback =
                                                       [&] {
                                                           table.push_back({4, "photo"});
                                                           return true;
                                                       },
                                                   .single_selection = true,
                                                   .refresh_query = query});
    // One query for opening the dialog and one for New. OK returns what the list already holds and
    // does not read again.
    EXPECT_EQ(queries.load(), 2);
    EXPECT_FALSE(on_gui_thread.load()) << "the query ran on the GUI thread";
    EXPECT_EQ(result, (std::vector<cDocType>{{4, "photo"}}));
}

TEST_F(ListSelectorQuery, a_failed_query_keeps_the_rows_and_says_why_in_the_status_line)
{
    std::vector<std::string> statuses;
    // The returned object is kept in a local for the whole test, since the messages are expected
    // much later than this call.
    auto status = qzDispatcher::subscribe<qzDispatcher::cStatusText>(
            [&](const qzDispatcher::cStatusText& m) {
                                                statuses.push_back(m.msg.value_or("?"));
                                            });
    // Read by the query on a worker. It is changed only after the first answer has arrived and
    // before refresh() starts the next query, so no query is running at that moment.
    bool fail = false;
    cGenericListSelectorDlg dlg(frame());
    // Setting the query is enough to start the first read: refresh() is not called until the two
    // rows have arrived.
    dlg.set_refresh_query([&fail] {
        if (fail) throw std::runtime_error("database gone");
        // An answer may leave out the data and bring its own selection: row 1 here instead of the
        // usual row 0.
        return cListItems{.rows = {"a", "b"}, .data = std::nullopt, .selections = {1}};
    });
    ASSERT_TRUE(qzGuiTest::pump_until([&] { return dlg.list().GetItemCount() == 2; }));
    EXPECT_EQ(dlg.list().get_selected_items(), (std::vector<long>{1})) << "the query's selection";
    fail = true;
    dlg.refresh();
    // The exception is thrown on the worker and does not come out of refresh(); the status message
    // is the sign that the failure has been handled on the GUI side.
    ASSERT_TRUE(qzGuiTest::pump_until([&] { return !statuses.empty(); }));
    // Searched for as a part of the message, so the wording around the error text may change
    // freely.
    EXPECT_NE(statuses.back().find("database gone"), std::string::npos) << statuses.back();
    // A failed read must not clear the list: the rows of the last good answer stay.
    EXPECT_EQ(dlg.list().get_string_items(), (std::vector<std::string>{"a", "b"}));
    // a refresh query is a refresh source: New and Delete may be set
    EXPECT_NO_THROW(dlg.set_new_callback([] { return false; }));
}
