// The waiting list: the texts of its rows, the zone field, the page against
// the database (filling, live updates from another workstation, moving,
// removing, the zone filter, activation), the entry editor and the plugin.

#include "qzActivationTestSupport.hpp"
#include "qzGuiTest.hpp"
#include "qzGuiTestSave.hpp"
#include "qzGuiTestWaits.hpp"
#include "qzTestDb.hpp"
#include "qzTestGuiThread.hpp"
#include "test_qzPG2Support.hpp"

#include "qzBackendListener.hpp"
#include "qzClinicalRecord.hpp"
#include "qzDateTime.hpp"
#include "qzDispatcher.hpp"
#include "qzGuiBroker.hpp"
#include "qzGuiHelpers.hpp"
#include "qzPG2.hpp"
#include "qzPatSearchWidgetsWaitingList.hpp"
#include "qzPersonPatient.hpp"
#include "qzPlugin.hpp"
#include "qzTasks.hpp"
#include "qzWaitingListPlugin.hpp"

#include <wx/notebook.h>
#include <wx/sizer.h>
#include <wx/spinctrl.h>
#include <wx/stattext.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace qzPatSearchWidgets;
using qzGuiHelpers::from_wx;
using qzGuiTest::click;
using qzGuiTest::find;
using qzGuiTest::pump_until;

// ---------------------------------------------------------------------------
// window-free logic

TEST(WaitingListTexts, WaitingTimeLosesTheZeroDaysAndHours)
{
    struct cCase {
        const char* db;
        const char* shown;
    };
    // The input is days, a blank, then hours and minutes. In "02 03:04" only the zero in front of
    // the day count goes; the hour behind a day keeps its own, giving "2 03:04".
    const std::vector<cCase> cases = {
        {"00 01:25", "1:25"},   // no days: "00 " goes, then the leading zero
        {"00 00:07", "7"},      // no days, no hours
        {"00 10:00", "10:00"},  // "00" of the minutes is not followed by a colon
        {"02 03:04", "2 03:04"},
        {"01 00:05", "1 05"},   // zero hours inside a day count go too
        {"00 00:00", ""},       // only just put on the list
    };
    for (const auto& c : cases) EXPECT_EQ(format_waiting_time(c.db), c.shown) << c.db;
}

TEST(WaitingListTexts, RowShowsZoneUrgencyTimePatientBornComment)
{
    qzDateTime::init();
    cWaitingListItem full{.pk_waiting_list = 7,
                          .pk_identity = 3,
                          .list_position = 1,
                          .zone = "Room 1",
                          .urgency = 3,
                          .comment = "chest pain",
                          .waiting_time_formatted = "00 01:25",
                          .lastnames = "Weber",
                          .firstnames = "Anna",
                          .l10n_gender = "female",
                          .dob = qzDateTime::cDateTime::from_local(
                              qzDateTime::make_local(std::chrono::year{1970} / 3 / 15), std::chrono::hours(1))};
    auto row = waiting_list_row(full);
    ASSERT_EQ(row.size(), 6u);
    EXPECT_EQ(row[0], "Room 1");
    EXPECT_EQ(row[1], "3");
    EXPECT_EQ(row[2], "1:25");
    EXPECT_EQ(row[3], "Weber, Anna (female)");
    // Only the day and the year are compared, so the test does not depend on how the month between
    // them is written.
    EXPECT_TRUE(row[4].starts_with("15 ") && row[4].ends_with(" 1970")) << row[4];
    EXPECT_EQ(row[5], "chest pain");

    // Nulls show as empty cells, never as "NULL" or a date of 1970.
    cWaitingListItem bare{.urgency = 0, .lastnames = "Berg", .firstnames = "Paul"};
    // The urgency is a plain number and shows as "0" even when nothing else is set. A missing
    // gender leaves its brackets empty, "Berg, Paul ()", while zone, waiting time, birth date and
    // comment become empty cells.
    EXPECT_EQ(waiting_list_row(bare), (std::vector<std::string>{"", "0", "", "Berg, Paul ()", "", ""}));
}

TEST(WaitingListTexts, ZonesFilterAndButtons)
{
    // Entry 3 has no zone and entry 4 an empty one; neither may turn up among the choices. "Room
    // 1" occurs twice and comes after "Room 2", so the expected result also shows that the choices
    // are sorted and free of duplicates.
    std::vector<cWaitingListItem> items = {
        {.pk_waiting_list = 1, .zone = "Room 2"}, {.pk_waiting_list = 2, .zone = "Room 1"},
        {.pk_waiting_list = 3},                  {.pk_waiting_list = 4, .zone = ""},
        {.pk_waiting_list = 5, .zone = "Room 1"},
    };
    EXPECT_EQ(waiting_zones(items), (std::vector<std::string>{"Room 1", "Room 2"}));

    auto keys = [](const std::vector<cWaitingListItem>& kept) {
        std::vector<std::int64_t> out;
        for (const auto& i : kept) out.push_back(i.pk_waiting_list);
        return out;
    };
    // An empty filter means no filter: the entries without a zone, 3 and 4, stay in as well. With
    // "Room 1" the entries 2 and 5 remain, in the order they had.
    EXPECT_EQ(keys(filter_by_zone(items, "")), (std::vector<std::int64_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(keys(filter_by_zone(items, "Room 1")), (std::vector<std::int64_t>{2, 5}));
    EXPECT_TRUE(filter_by_zone(items, "room 1").empty()) << "the filter is case-sensitive";
    EXPECT_TRUE(filter_by_zone(items, "Room").empty()) << "the filter matches whole zones";

    // The argument is the number of entries. One entry can be activated but has nothing to change
    // places with, so moving needs at least two.
    EXPECT_EQ(waiting_list_buttons(0), (cWaitingListButtons{.activate = false, .move = false}));
    EXPECT_EQ(waiting_list_buttons(1), (cWaitingListButtons{.activate = true, .move = false}));
    EXPECT_EQ(waiting_list_buttons(2), (cWaitingListButtons{.activate = true, .move = true}));
}

// ---------------------------------------------------------------------------
// the zone field

class WaitingZoneField : public qzGuiTest::cGuiTest {};

TEST_F(WaitingZoneField, OneCharacterMatchesTheStartTwoMatchAnywhereIgnoringCase)
{
    auto* zone = new cWaitingZonePhraseWheel(frame());
    EXPECT_FALSE(zone->selection_only) << "free text is allowed";
    EXPECT_TRUE(zone->matcher->getMatches("r").empty()) << "starts empty";
    zone->update_matcher({"Lab", "Room 1", "Waiting room"});

    auto labels = [&](const char* fragment) {
        std::vector<std::string> out;
        for (const auto& m : zone->matcher->getMatches(fragment)) out.push_back(m.label);
        return out;
    };
    // A single character is compared with the start of the whole label, not of each word: "r"
    // finds "Room 1" but not "Waiting room". From two characters on the place no longer matters,
    // so "ro" finds both and "AB" finds "Lab".
    EXPECT_EQ(labels("r"), (std::vector<std::string>{"Room 1"}));
    EXPECT_EQ(labels("R"), (std::vector<std::string>{"Room 1"}));
    EXPECT_EQ(labels("ro"), (std::vector<std::string>{"Room 1", "Waiting room"}));
    EXPECT_EQ(labels("AB"), (std::vector<std::string>{"Lab"}));
    EXPECT_TRUE(labels("x").empty());

    zone->update_matcher({"Hall"});
    EXPECT_EQ(zone->zones(), (std::vector<std::string>{"Hall"})) << "the choices are replaced";
    EXPECT_TRUE(labels("ro").empty());
}

// ---------------------------------------------------------------------------
// against the database

// Stands in for the clinical record: activation keeps only the pointer.
struct cFakeRecord {
    std::int64_t pk_patient;
};

// Gives each test a scratch database with three persons, of whom none is on the list yet. Two
// sides work on it: the page uses the normal login of the user account, while the test reads and
// writes through m_dbo, a connection of its own. So db_order() tells what is stored and shown()
// what the page displays, and the two may differ until the page has read the list again. Tests
// that expect the page to follow changes call start_listener() before make_page().
class WaitingList : public qzGuiTest::cGuiTest {
protected:
    void SetUp() override
    {
        qzGuiTest::cGuiTest::SetUp();
        // Leaves m_scratch empty, which is how TearDown knows that nothing was set up.
        if (IsSkipped()) return;
        qzDateTime::init();
        m_scratch = std::make_unique<qzTestDb::cScratchDatabase>();
        // Shut down before the login is switched, so that the test begins with the scratch
        // database and not with what an earlier test used.
        qzPG2::shutdown();
        qzPG2Test::use_login(qzTestDb::eAccount::user, m_scratch->name());
        m_dbo = m_scratch->connect({.account = qzTestDb::eAccount::dbo, .read_write = true});
        // Calls meant for the GUI thread go into the wx event queue. They run once a test pumps
        // events, so right after a click their effect is not there yet.
        qzGuiBroker::set_call_after([](std::function<void()> fn) { wxTheApp->CallAfter(std::move(fn)); });
        qzPerson::set_emr_opener(
            [](qzPerson::cPatient& patient) -> std::shared_ptr<qzClinicalRecord::cClinicalRecord> {
                auto record = std::make_shared<cFakeRecord>(cFakeRecord{patient.ID()});
                // The shared_ptr shares ownership of the cFakeRecord but carries its address under
                // the type of the clinical record. The object behind it is no such record, so it
                // may be held and compared but not used; a test that reads from the record must
                // first call reset_emr_opener().
                return {record, reinterpret_cast<qzClinicalRecord::cClinicalRecord*>(record.get())};
            },
            [](qzClinicalRecord::cClinicalRecord&) {});
        unset_patient();
        m_anna = add_person("Anna", "Weber");
        m_paul = add_person("Paul", "Berg", "m");
        m_clara = add_person("Clara", "Klein");
    }
    void TearDown() override
    {
        if (!m_scratch) return;
        // Null when the test made no page, or when it gave the page up because a notebook owns it.
        if (m_page) m_page->Destroy();
        // From here on, users go before what they use: the listener and the tasks before qzPG2 is
        // shut down, and the test's own connection before the scratch database. PostgreSQL does
        // not drop a database while a session is still connected to it.
        m_listener.reset();
        unset_patient();
        qzPerson::set_emr_opener({});
        qzTasks::shutdown();
        qzPG2::shutdown();
        qzGuiBroker::set_call_after({});
        m_dbo.reset();
        m_scratch.reset();
    }

    static void unset_patient()
    {
        // The current patient is shared by the whole process: a holder made here refers to the
        // same patient as the one the page activates. It is therefore cleared both before and
        // after a test, or the next one would start with somebody already active.
        qzPerson::qzCurrentPatient holder;
        holder.force_unlock();
        (void)qzPerson::qzCurrentPatient(qzPerson::unset_patient);
    }

    std::optional<std::string> dbo(const std::string& sql, const std::vector<std::optional<std::string>>& params = {})
    {
        auto res = qzTestDb::exec(m_dbo.get(), sql, params);
        // No row and a NULL in the first column both come back as nullopt. Callers that
        // dereference the result must use a statement that returns a value, such as an INSERT with
        // RETURNING.
        if (PQntuples(res.get()) < 1 || PQgetisnull(res.get(), 0, 0)) return std::nullopt;
        return std::string(PQgetvalue(res.get(), 0, 0));
    }
    std::string add_person(const std::string& first, const std::string& last, const std::string& gender = "f")
    {
        // The person is split over two tables, and the key of the first row links the name to it.
        // The stored gender is a code: "m" for Paul shows on the page as "male".
        auto pk = dbo("INSERT INTO dem.identity (gender, dob) VALUES ($1, '1961-02-03 12:00+00') RETURNING pk",
                      {gender});
        dbo("INSERT INTO dem.names (id_identity, firstnames, lastnames) VALUES ($1, $2, $3)", {pk, first, last});
        return *pk;
    }
    // As another workstation does it: a connection of its own.
    std::string put_on_list(const std::string& pk_identity, int urgency = 0,
                            std::optional<std::string> zone = std::nullopt,
                            std::optional<std::string> comment = std::nullopt)
    {
        // The new entry goes behind the last one. On an empty list max() is NULL, so coalesce
        // gives 0 and the first entry gets position 1, the next one 2. A zone or comment left out
        // is stored as NULL.
        return *dbo("INSERT INTO clin.waiting_list (fk_patient, urgency, area, comment, list_position) "
                    "SELECT $1, $2, $3, $4, coalesce(max(list_position), 0) + 1 FROM clin.waiting_list RETURNING pk",
                    {pk_identity, std::to_string(urgency), zone, comment});
    }
    // Last names in list order, as the database has them.
    std::vector<std::string> db_order()
    {
        // The join takes the active name only; a person with several names on record would
        // otherwise appear once for each of them.
        auto res = qzTestDb::exec(m_dbo.get(),
                                  "SELECT n.lastnames FROM clin.waiting_list w JOIN dem.names n "
                                  "ON n.id_identity = w.fk_patient AND n.active ORDER BY w.list_position");
        std::vector<std::string> out;
        for (int r = 0; r < PQntuples(res.get()); ++r) out.push_back(PQgetvalue(res.get(), r, 0));
        return out;
    }

    // With a poll round of half a minute: what shows sooner came on the
    // notification itself.
    // Started before the window, as the client starts it.
    void start_listener()
    {
        // Lives until the end of the method, so the opening of the listener's connection is
        // covered by it, too.
        qzTestGuiThread::cNotTheGuiThread before_the_window;
        m_listener = std::make_unique<qzBackendListener::cListener>(
            qzPG2::get_raw_connection({.dsn = m_scratch->dsn()}),
            qzBackendListener::cOptions{.poll_interval = std::chrono::seconds(30)});
    }

    cWaitingListPnl* make_page()
    {
        // The frame is the parent and owns the page; m_page only points to it for the helpers
        // below and for TearDown.
        m_page = new cWaitingListPnl(frame());
        auto* sizer = new wxBoxSizer(wxVERTICAL);
        sizer->Add(m_page, wxSizerFlags(1).Expand());
        frame()->SetSizer(sizer);
        frame()->Layout();
        // The page reads its list when it is first painted. It needs a size from the layout and a
        // repaint request for that, and the painting itself happens only when the test pumps
        // events, normally in wait_shown().
        m_page->Refresh();
        return m_page;
    }
    qzListWidgets::cReportListCtrl* list() { return find<qzListWidgets::cReportListCtrl>(m_page, "_LCTRL_patients"); }
    wxButton* button(const char* name) { return find<wxButton>(m_page, name); }
    // The patient column, "Last, First (gender)" cut to the last names.
    std::vector<std::string> shown()
    {
        std::vector<std::string> out;
        auto* l = list();
        for (long i = 0; i < l->GetItemCount(); ++i) {
            auto text = from_wx(l->GetItemText(i, 3));
            // "Weber, Anna (female)" becomes "Weber". Without a comma find() returns npos and the
            // whole text is kept.
            out.push_back(text.substr(0, text.find(',')));
        }
        return out;
    }
    bool wait_shown(const std::vector<std::string>& expected, int timeout_ms = 3000)
    {
        // Comparing the rows alone would not do: a page that has not read anything yet also shows
        // an empty list, so wait_shown({}) would succeed at once. The rows count only when the
        // page is neither stale nor still filling.
        return pump_until([&] { return !m_page->data_stale() && !m_page->fill_pending() && shown() == expected; },
                          timeout_ms);
    }
    void select(long row) { list()->set_selections({row}); }
    // Clicks a button of the page and waits until its change is stored.
    void press(const char* name)
    {
        click(button(name));
        // Waits for the store, not for the display. What the database holds can be checked right
        // after press(), but what the page shows needs wait_shown().
        EXPECT_TRUE(pump_until([&] { return !m_page->write_pending(); })) << name << " still storing";
    }
    std::string count_label() { return from_wx(find<wxStaticText>(m_page, "_LBL_no_of_patients")->GetLabel()); }

    std::unique_ptr<qzTestDb::cScratchDatabase> m_scratch;
    qzTestDb::cConn m_dbo;
    std::unique_ptr<qzBackendListener::cListener> m_listener;
    cWaitingListPnl* m_page = nullptr;
    std::string m_anna, m_paul, m_clara;
    std::vector<std::string> m_status;
    // Collects the messages for the status bar, which is how the page and the editor report a
    // refused action. Declared after m_status, the connection is destroyed first, so no message
    // can arrive once the vector is gone.
    qzDispatcher::cConnection m_on_status{
        [this](const qzDispatcher::cKwargs& kw) {
            m_status.push_back(qzDispatcher::kw_get<std::string>(kw, "msg").value_or("<none>"));
        },
        {.signal = "statustext"}};
};

TEST_F(WaitingList, PageFillsOnFirstPaintInListOrderWithCountAndButtons)
{
    // Paul was created second but is put on the list first, so he must be row 0: the list position
    // decides, not the key of the person.
    put_on_list(m_paul, 2, "Room 1", "follow-up");
    put_on_list(m_anna);
    make_page();
    // No events have been pumped since make_page(), so the first paint is still to come.
    EXPECT_EQ(count_label(), "") << "no count before the list has been read";
    ASSERT_TRUE(wait_shown({"Berg", "Weber"})) << testing::PrintToString(shown());
    EXPECT_EQ(count_label(), "(2 patients)");
    EXPECT_EQ(from_wx(list()->GetItemText(0, 0)), "Room 1");
    EXPECT_EQ(from_wx(list()->GetItemText(0, 1)), "2");
    EXPECT_EQ(from_wx(list()->GetItemText(0, 3)), "Berg, Paul (male)");
    EXPECT_EQ(from_wx(list()->GetItemText(0, 5)), "follow-up");
    EXPECT_EQ(from_wx(button("_BTN_activateplus")->GetLabel()), "Activate\u00b2");
    EXPECT_EQ(from_wx(list()->GetToolTipText()),
              "2 patients are waiting.\n\nDoubleclick to activate (entry will stay in list).");
    for (const char* b : {"_BTN_activate", "_BTN_activateplus", "_BTN_add_patient", "_BTN_remove", "_BTN_edit",
                          "_BTN_up", "_BTN_down"})
        EXPECT_TRUE(button(b)->IsEnabled()) << b;
    // Anna's entry has no zone and adds no choice.
    EXPECT_EQ(find<cWaitingZonePhraseWheel>(m_page, "_PRW_zone")->zones(), std::vector<std::string>{"Room 1"});
}

TEST_F(WaitingList, EmptyListLeavesOnlyAddEnabled)
{
    make_page();
    ASSERT_TRUE(wait_shown({}));
    EXPECT_EQ(count_label(), "(0 patients)");
    EXPECT_TRUE(button("_BTN_add_patient")->IsEnabled());
    for (const char* b : {"_BTN_activate", "_BTN_activateplus", "_BTN_remove", "_BTN_edit", "_BTN_up", "_BTN_down"})
        EXPECT_FALSE(button(b)->IsEnabled()) << b;
}

// Shown far sooner than the listener's poll round, even on a loaded machine.
TEST_F(WaitingList, ChangesFromAnotherWorkstationShowAtOnce)
{
    start_listener();
    put_on_list(m_anna);
    make_page();
    ASSERT_TRUE(wait_shown({"Weber"}));

    // Taken before the insert, so the measured time includes the insert itself. The limit of 10
    // seconds lies well below the 30 seconds of a poll round; a change found by polling alone
    // would normally come too late.
    const auto committed = std::chrono::steady_clock::now();
    const std::string paul_entry = put_on_list(m_paul, 5, "Lab");
    EXPECT_TRUE(wait_shown({"Weber", "Berg"}, 10000)) << testing::PrintToString(shown());
    EXPECT_LT(std::chrono::steady_clock::now() - committed, std::chrono::seconds(10));
    EXPECT_TRUE(button("_BTN_up")->IsEnabled());

    // Shrinking from two entries to one disables moving.
    dbo("DELETE FROM clin.waiting_list WHERE pk = $1", {paul_entry});
    ASSERT_TRUE(wait_shown({"Weber"}, 10000));
    EXPECT_EQ(count_label(), "(1 patients)");
    EXPECT_FALSE(button("_BTN_up")->IsEnabled());
    EXPECT_FALSE(button("_BTN_down")->IsEnabled());
    EXPECT_TRUE(button("_BTN_remove")->IsEnabled());
}

TEST_F(WaitingList, OwnChangesShowOnlyWhenTheDatabaseAnnouncesThem)
{
    put_on_list(m_anna);
    put_on_list(m_paul);
    put_on_list(m_clara);
    make_page();
    ASSERT_TRUE(wait_shown({"Weber", "Berg", "Klein"}));

    // Without the listener nothing announces the change: the page keeps
    // what it shows, the database has the new order.
    select(1);
    press("_BTN_up");
    EXPECT_EQ(db_order(), (std::vector<std::string>{"Berg", "Weber", "Klein"}));
    // Time enough for a reload to show, had the page started one by itself after its own store.
    qzGuiTest::pump_for(300);
    EXPECT_EQ(shown(), (std::vector<std::string>{"Weber", "Berg", "Klein"}));
}

TEST_F(WaitingList, UpDownRemoveChangeTheDatabaseOrderAndThePageFollows)
{
    // The page does not reload after its own changes, so without the listener each wait_shown()
    // after a move would run into its timeout.
    start_listener();
    put_on_list(m_anna);
    put_on_list(m_paul);
    put_on_list(m_clara);
    make_page();
    ASSERT_TRUE(wait_shown({"Weber", "Berg", "Klein"}));

    // One change at a time: while a move is stored the page takes no other.
    select(2);
    // A plain click instead of press(), because press() returns only after the store, when the
    // buttons are enabled again.
    click(button("_BTN_up"));
    for (const char* b : {"_BTN_up", "_BTN_down", "_BTN_remove", "_BTN_activateplus"})
        EXPECT_FALSE(button(b)->IsEnabled()) << b << " while storing";
    ASSERT_TRUE(pump_until([&] { return !m_page->write_pending(); }));
    EXPECT_TRUE(button("_BTN_up")->IsEnabled());
    EXPECT_EQ(db_order(), (std::vector<std::string>{"Weber", "Klein", "Berg"}));
    // The next button press acts on a row of the page, so the page must have caught up with the
    // database first.
    ASSERT_TRUE(wait_shown({"Weber", "Klein", "Berg"}));
    EXPECT_EQ(list()->get_selected_item(), 1) << "the moved entry stays selected";

    // No select() here: this relies on the selection having moved along with Klein from row 2 to
    // row 1. Had it stayed on row 2, Berg would move instead.
    press("_BTN_up");
    EXPECT_EQ(db_order(), (std::vector<std::string>{"Klein", "Weber", "Berg"}));
    ASSERT_TRUE(wait_shown({"Klein", "Weber", "Berg"}));

    // The top entry does not move up; the last one not down.
    select(0);
    // Both presses at the ends of the list must leave the order alone, so one comparison after the
    // two is enough.
    press("_BTN_up");
    select(2);
    press("_BTN_down");
    EXPECT_EQ(db_order(), (std::vector<std::string>{"Klein", "Weber", "Berg"}));

    select(0);
    press("_BTN_down");
    EXPECT_EQ(db_order(), (std::vector<std::string>{"Weber", "Klein", "Berg"}));
    ASSERT_TRUE(wait_shown({"Weber", "Klein", "Berg"}));

    select(1);
    // Row 1 is Klein, at position 2 of 3. Berg behind her has to move from position 3 to 2, which
    // the query below checks: a gap would read "1,3".
    press("_BTN_remove");
    EXPECT_EQ(db_order(), (std::vector<std::string>{"Weber", "Berg"}));
    ASSERT_TRUE(wait_shown({"Weber", "Berg"}));
    EXPECT_EQ(dbo("SELECT string_agg(list_position::text, ',' ORDER BY list_position) FROM clin.waiting_list"),
              "1,2");

    // Without a selection the actions do nothing.
    list()->deselect_selected_item();
    for (const char* b : {"_BTN_up", "_BTN_down", "_BTN_remove", "_BTN_activateplus"}) press(b);
    EXPECT_EQ(db_order(), (std::vector<std::string>{"Weber", "Berg"}));
}

TEST_F(WaitingList, ZoneFilterKeepsExactZonesAndClearingShowsAllAgain)
{
    put_on_list(m_anna, 0, "Room 1");
    put_on_list(m_paul, 0, "Room 2");
    put_on_list(m_clara);
    make_page();
    ASSERT_TRUE(wait_shown({"Weber", "Berg", "Klein"}));
    auto* zone = find<cWaitingZonePhraseWheel>(m_page, "_PRW_zone");
    // Clara has no zone, so three entries give two choices.
    EXPECT_EQ(zone->zones(), (std::vector<std::string>{"Room 1", "Room 2"}));

    auto enter = [&](const char* text) {
        // ChangeValue sets the text without sending an event, so the filter changes only through
        // the Enter event sent by hand below. The blanks around "Room 1" in the first call must be
        // cut off by the page.
        zone->ChangeValue(text);
        wxCommandEvent event(wxEVT_TEXT_ENTER, zone->GetId());
        event.SetEventObject(zone);
        zone->HandleWindowEvent(event);
    };
    enter("  Room 1 ");
    ASSERT_TRUE(wait_shown({"Weber"}));
    EXPECT_EQ(m_page->zone_filter(), "Room 1");
    EXPECT_EQ(count_label(), "(1 patients)");

    enter("room 1");  // case matters
    ASSERT_TRUE(wait_shown({}));
    EXPECT_EQ(count_label(), "(0 patients)");
    EXPECT_FALSE(button("_BTN_activate")->IsEnabled());
    EXPECT_EQ(zone->zones(), (std::vector<std::string>{"Room 1", "Room 2"})) << "choices come from all entries";

    // Clearing the field and leaving it shows everybody again.
    zone->ChangeValue("");
    // Leaving the field has to apply the filter just as Enter does; here only the loss of focus is
    // sent.
    wxFocusEvent leave(wxEVT_KILL_FOCUS, zone->GetId());
    leave.SetEventObject(zone);
    zone->HandleWindowEvent(leave);
    ASSERT_TRUE(wait_shown({"Weber", "Berg", "Klein"}));
    EXPECT_EQ(m_page->zone_filter(), "");
}

TEST_F(WaitingList, ActivateKeepsTheEntryActivateTwoRemovesItFirst)
{
    put_on_list(m_anna);
    put_on_list(m_paul);
    put_on_list(m_clara);
    make_page();
    ASSERT_TRUE(wait_shown({"Weber", "Berg", "Klein"}));
    qzPerson::qzCurrentPatient current;

    select(1);
    click(button("_BTN_activate"));
    // The click has returned but no events have been pumped since. A page that activated the
    // patient inside the click handler would already have him connected here.
    EXPECT_FALSE(current.connected()) << "queued: the click ends first";
    ASSERT_TRUE(pump_until([&] { return current.pk_identity() == std::stoll(m_paul); }));
    EXPECT_EQ(db_order(), (std::vector<std::string>{"Weber", "Berg", "Klein"}));

    // A double click on a row activates its person, too.
    wxListEvent dclick(wxEVT_LIST_ITEM_ACTIVATED, list()->GetId());
    // Row 2 is Klein. The event is built by hand and sent to the list control, so it takes the
    // same way through the page's handlers as one from the control itself.
    dclick.SetIndex(2);
    dclick.SetEventObject(list());
    list()->HandleWindowEvent(dclick);
    ASSERT_TRUE(pump_until([&] { return current.pk_identity() == std::stoll(m_clara); }));
    EXPECT_EQ(db_order().size(), 3u);

    // Activate²: by the time the patient changes, the entry is gone.
    std::optional<std::vector<std::string>> order_at_switch;
    // The signal comes before the patient changes, and the handler reads the list from the
    // database at that moment. Were the entry removed only after the switch, Weber would still be
    // in the result. The optional tells a signal that never came from an empty list.
    qzDispatcher::cConnection on_pre{[&](const qzDispatcher::cKwargs&) { order_at_switch = db_order(); },
                                     {.signal = "pre_patient_selection"}};
    select(0);
    click(button("_BTN_activateplus"));
    ASSERT_TRUE(pump_until([&] { return current.pk_identity() == std::stoll(m_anna); }));
    ASSERT_TRUE(order_at_switch.has_value());
    EXPECT_EQ(*order_at_switch, (std::vector<std::string>{"Berg", "Klein"}));
}

TEST_F(WaitingList, ARowWhoseRecordIsLockedElsewhereActivatesWithTheWindowTicking)
{
    put_on_list(m_anna);
    put_on_list(m_paul);
    make_page();
    ASSERT_TRUE(wait_shown({"Weber", "Berg"}));
    // Replaces the opener from SetUp, whose record has nothing in it; the check of the encounter
    // at the end needs a real one.
    qzPerson::reset_emr_opener();  // the record's real opening, which writes what is locked below
    qzPerson::qzCurrentPatient current;

    // A second workstation holds the tables the opening writes, for seconds.
    qzGuiTest::cHeldTables held(m_scratch->connect({.account = qzTestDb::eAccount::dbo, .read_write = true}),
                                "clin.allergy_state, qz.access_log", std::chrono::seconds(4));
    qzGuiTest::cTickRecorder timer;
    select(1);
    click(button("_BTN_activate"));
    // Results are gathered in variables first and checked only after the lock is released and the
    // timer stopped, so a failed ASSERT does not leave the test in the middle of the lock.
    const bool pending_after_click = m_page->activation_pending();
    const bool activated = pump_until([&] { return current.pk_identity() == std::stoll(m_paul); }, 30000);
    // Must be read before join(): afterwards the lock is over in any case, and the value would no
    // longer tell whether the activation had waited for it.
    const bool was_released = held.released();
    held.join();
    timer.Stop();

    EXPECT_TRUE(pending_after_click) << "the click waited for the activation";
    ASSERT_TRUE(activated) << "the patient never became active";
    EXPECT_TRUE(was_released) << "the opening did not wait for the locked tables: the test shows nothing";
    // A gap needs two ticks. With fewer, the largest gap would say nothing about the GUI thread.
    ASSERT_GE(timer.ticks(), 2u);
    // The tables are held for 4 seconds. A GUI thread waiting for them would leave a gap near that
    // length, while 1.5 seconds still allows for a slow machine.
    EXPECT_LT(timer.largest_gap(), std::chrono::milliseconds(1500)) << "the GUI thread waited for the lock";
    auto emr = current.patient()->get_emr();
    ASSERT_TRUE(emr);
    EXPECT_EQ(emr->active_encounter().payload()["pk_patient"].as_int(), std::stoll(m_paul));
    EXPECT_FALSE(m_page->activation_pending());
    EXPECT_EQ(db_order(), (std::vector<std::string>{"Weber", "Berg"})) << "Activate keeps the entry";
}

TEST_F(WaitingList, AddNeedsAnActivePatientAndOpensTheEditorForHim)
{
    make_page();
    ASSERT_TRUE(wait_shown({}));
    {
        // An empty list of handlers: without a patient the button must only report to the status
        // bar and open no dialog.
        qzGuiTest::cModalDriver no_dialog({});
        click(button("_BTN_add_patient"));
    }
    EXPECT_EQ(m_status, std::vector<std::string>{"Cannot add waiting list entry: No patient selected."});

    // Makes Clara the active patient; the editor has to take her from there, as the page's list is
    // still empty.
    ASSERT_TRUE(qzGuiTest::activate_key_and_wait(std::stoll(m_clara)));
    bool saw_patient = false;
    // Has to be in place before the click: the dialog is modal, so click() returns only when the
    // handler has saved and the dialog has closed. That is why the database can be checked right
    // afterwards.
    qzGuiTest::cModalDriver driver({[&](wxDialog& dlg) {
        auto* field = find<cPersonSearchCtrl>(&dlg, "_PRW_patient");
        auto person = person_of(field->person());
        saw_patient = person && person->ID() == std::stoll(m_clara) && !field->IsEnabled();
        find<wxTextCtrl>(&dlg, "_PRW_comment")->ChangeValue("blood test");
        click(find<wxButton>(&dlg, "_BTN_save"));
    }});
    click(button("_BTN_add_patient"));
    EXPECT_TRUE(saw_patient);
    EXPECT_EQ(db_order(), std::vector<std::string>{"Klein"});
    EXPECT_EQ(dbo("SELECT comment FROM clin.waiting_list"), "blood test");
}

TEST_F(WaitingList, AHeldStoreOfAnEntryKeepsTheWindowTickingAndTheEditorLockedARefusedOneKeepsTheForm)
{
    ASSERT_TRUE(qzGuiTest::activate_key_and_wait(std::stoll(m_clara)));
    // Only the function is created here. The trigger that calls it comes and goes inside the
    // player, so the same open editor first meets a refusal and then a store that goes through.
    dbo(R"(CREATE FUNCTION public.refuse_store() RETURNS trigger LANGUAGE plpgsql AS
           $$ BEGIN RAISE EXCEPTION 'refused by the test'; END; $$)");
    bool refused_kept_form = false, locked_while_held = false, was_released = false;
    std::chrono::steady_clock::duration largest_gap{};
    qzGuiTest::cTaskEditorPlayer player([&](qzEditAreaTasks::cTaskEditAreaDlg2& dlg) {
        auto* comment = find<wxTextCtrl>(&dlg, "_PRW_comment");
        comment->ChangeValue("blood test");
        dbo("CREATE TRIGGER refuse_store BEFORE INSERT ON clin.waiting_list "
            "FOR EACH ROW EXECUTE FUNCTION public.refuse_store()");
        click(find<wxButton>(&dlg, "_BTN_save"));
        const bool answered = pump_until([&] { return !dlg.saving(); }, 30000);
        // The dialog must still be open with the typed text in it, so that the user can try again
        // without typing it anew.
        refused_kept_form = answered && dlg.IsModal() && from_wx(comment->GetValue()) == "blood test";
        // Has to happen before the table is locked below: dropping a trigger needs an exclusive
        // lock on its table and would itself wait.
        dbo("DROP TRIGGER refuse_store ON clin.waiting_list");

        qzGuiTest::cHeldTables held(m_scratch->connect({.account = qzTestDb::eAccount::dbo, .read_write = true}),
                                    "clin.waiting_list", std::chrono::seconds(4));
        qzGuiTest::cTickRecorder timer;
        click(find<wxButton>(&dlg, "_BTN_save"));
        // One second into a lock of four: the store is surely under way, and the editor's state is
        // read while it still waits.
        qzGuiTest::pump_for(1000);
        locked_while_held = dlg.saving() && !dlg.edit_area_window()->IsEnabled() &&
                            !find<wxButton>(&dlg, "_BTN_cancel")->IsEnabled();
        pump_until([&] { return !dlg.IsModal(); }, 30000);
        // Read as soon as the dialog has closed and before join(), which would make it true in any
        // case.
        was_released = held.released();
        held.join();
        largest_gap = timer.largest_gap();
    });
    // Runs the modal dialog and returns after it has closed; the player's handler above does its
    // work during this call. True means that the second attempt was stored.
    EXPECT_TRUE(edit_waiting_list_entry(frame(), {.patient = qzPerson::qzCurrentPatient().patient()}));
    EXPECT_TRUE(refused_kept_form);
    // Exactly one message: the refusal is reported once and the delayed store not at all.
    ASSERT_EQ(player.messages.size(), 1u);
    EXPECT_NE(player.messages[0].find("refused by the test"), std::string::npos) << player.messages[0];
    EXPECT_TRUE(locked_while_held) << "the editor took input while its store waited";
    EXPECT_TRUE(was_released) << "stored before the lock ended: the test shows nothing";
    EXPECT_LT(largest_gap, std::chrono::milliseconds(1500)) << "the GUI thread waited for the lock";
    EXPECT_EQ(db_order(), std::vector<std::string>{"Klein"}) << "the refused store left nothing, the held one stored once";
}

// ---------------------------------------------------------------------------
// the entry editor

TEST_F(WaitingList, EditorWithoutPatientIsInvalidAndStoresNothing)
{
    auto* ea = new cWaitingListEntryEditAreaPnl(frame());
    auto* patient = find<cPersonSearchCtrl>(ea, "_PRW_patient");
    EXPECT_TRUE(patient->IsEnabled());
    EXPECT_EQ(ea->mode(), qzEditArea::eMode::new_);
    EXPECT_TRUE(m_status.empty()) << "opening the editor is no attempt to save";
    EXPECT_TRUE(ea->refresh());  // as Clear does
    EXPECT_TRUE(m_status.empty()) << "nor is clearing it";
    // The failed save must leave three traces: one message, the patient field in pink and nothing
    // in the database. Comparing the whole of m_status also shows that opening and clearing added
    // no message before it.
    EXPECT_FALSE(qzGuiTest::save_and_wait(ea));
    EXPECT_EQ(m_status, std::vector<std::string>{"Cannot add to waiting list. Missing essential input."});
    EXPECT_EQ(patient->GetBackgroundColour(), wxColour("pink"));
    EXPECT_TRUE(db_order().empty());
}

TEST_F(WaitingList, EditorSavesNewEntriesAtTheEndWithUrgencyKeptInRange)
{
    put_on_list(m_anna);
    struct cCase {
        int typed;
        int stored;
    };
    // Urgency goes from 0 to 10. A value inside is stored as typed; 15 is cut to 10 and -3 raised
    // to 0.
    const std::vector<cCase> cases = {{7, 7}, {15, 10}, {-3, 0}};
    // Anna holds position 1. The counter goes up with each save, so Paul's three entries are
    // expected at 2, 3 and 4.
    int position = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        std::shared_ptr<qzPerson::cIdentity> person;
        {
            qzTestGuiThread::cNotTheGuiThread test_side;  // the record the page would hand over
            person = std::make_shared<qzPerson::cIdentity>(qzPerson::cIdentity::load_existing(std::stoll(m_paul)));
        }
        auto* ea = new cWaitingListEntryEditAreaPnl(frame(), {.patient = person});
        auto* field = find<cPersonSearchCtrl>(ea, "_PRW_patient");
        EXPECT_FALSE(field->IsEnabled());
        // Compares the pointers: the field must hold the very object it was given, not a second
        // copy loaded for the same key.
        EXPECT_EQ(person_of(field->person()), person);
        find<wxTextCtrl>(ea, "_PRW_comment")->ChangeValue("  chest pain ");
        find<wxTextCtrl>(ea, "_PRW_zone")->ChangeValue("   ");
        find<wxSpinCtrl>(ea, "_SPCTRL_urgency")->SetValue(c.typed);
        ASSERT_TRUE(qzGuiTest::save_and_wait(ea));
        ++position;
        // concat_ws leaves out NULL values, so the zone is turned into '<NULL>' to keep its place.
        // Paul gets a new entry in each round, hence the newest by key. The first round expects
        // "7|chest pain|<NULL>|2": the comment trimmed, and the zone of blanks stored as NULL.
        auto stored = dbo("SELECT concat_ws('|', urgency, comment, coalesce(area, '<NULL>'), list_position) "
                          "FROM clin.waiting_list WHERE fk_patient = $1 ORDER BY pk DESC LIMIT 1",
                          {m_paul});
        EXPECT_EQ(stored, std::to_string(c.stored) + "|chest pain|<NULL>|" + std::to_string(position));
        // Saved: the editor now holds the stored entry.
        EXPECT_EQ(ea->mode(), qzEditArea::eMode::edit);
        ASSERT_NE(ea->data_as<cWaitingListItem>(), nullptr);
        // The editor must have taken over the key of the new row; otherwise a further save could
        // not find the entry to change.
        EXPECT_EQ(std::to_string(ea->data_as<cWaitingListItem>()->pk_waiting_list),
                  dbo("SELECT max(pk) FROM clin.waiting_list"));
        ea->Destroy();
    }
}

TEST_F(WaitingList, EditingShowsTheEntryAndStoresBlankTextsAsNull)
{
    put_on_list(m_anna, 0, "Lab");
    const std::string pk = put_on_list(m_paul, 4, "Room 1", "x-ray");
    make_page();
    ASSERT_TRUE(wait_shown({"Weber", "Berg"}));

    bool checked = false;
    qzGuiTest::cModalDriver driver({[&](wxDialog& dlg) {
        // The panel is the parent of its fields.
        auto* ea = dynamic_cast<cWaitingListEntryEditAreaPnl*>(find<cPersonSearchCtrl>(&dlg, "_PRW_patient")->GetParent());
        // A failed ASSERT leaves only this handler, not the test. checked then stays false and
        // makes the test fail at the end.
        ASSERT_NE(ea, nullptr);
        // Person and zones arrive after the dialog has opened; before that the fields and choices
        // below may still be empty.
        EXPECT_TRUE(pump_until([&] { return !ea->person_pending() && !ea->zones_pending(); }));
        auto* field = find<cPersonSearchCtrl>(&dlg, "_PRW_patient");
        auto person = person_of(field->person());
        EXPECT_TRUE(person && person->ID() == std::stoll(m_paul));
        EXPECT_FALSE(field->IsEnabled());
        EXPECT_NE(field->GetBackgroundColour(), wxColour("pink"));
        EXPECT_TRUE(m_status.empty()) << testing::PrintToString(m_status);
        auto* comment = find<wxTextCtrl>(&dlg, "_PRW_comment");
        auto* zone = find<cWaitingZonePhraseWheel>(&dlg, "_PRW_zone");
        auto* urgency = find<wxSpinCtrl>(&dlg, "_SPCTRL_urgency");
        EXPECT_EQ(from_wx(comment->GetValue()), "x-ray");
        EXPECT_EQ(from_wx(zone->GetValue()), "Room 1");
        EXPECT_EQ(urgency->GetValue(), 4);
        // The choices come from the whole list, so Anna's "Lab" is offered, too.
        EXPECT_EQ(zone->zones(), (std::vector<std::string>{"Lab", "Room 1"}));
        checked = true;
        comment->ChangeValue(" ");
        zone->ChangeValue("");
        urgency->SetValue(2);
        click(find<wxButton>(&dlg, "_BTN_save"));
    }});
    select(1);
    click(button("_BTN_edit"));
    EXPECT_TRUE(checked);
    // The first 2 is the position, which the edit must leave as it was; the second is the urgency
    // changed from 4. The blank comment and the emptied zone both end up as NULL.
    EXPECT_EQ(dbo("SELECT concat_ws('|', fk_patient, list_position, urgency, coalesce(comment, '<NULL>'), "
                  "coalesce(area, '<NULL>')) FROM clin.waiting_list WHERE pk = $1",
                  {pk}),
              m_paul + "|2|2|<NULL>|<NULL>");
}

// ---------------------------------------------------------------------------
// the plugin

class WaitingListPluginTest : public WaitingList {
protected:
    // What a plugin needs of the main window. The test puts its own notebook in here before the
    // plugin is registered, since the page is added to that notebook.
    qzMainWindowParts::cPartsPtr parts = std::make_shared<qzMainWindowParts::cMainWindowParts>();
};

TEST_F(WaitingListPluginTest, LoadsThroughTheRegistryAndShowsItsPageWithoutPatient)
{
    put_on_list(m_anna);
    auto* notebook = new wxNotebook(frame(), wxID_ANY);
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(notebook, wxSizerFlags(1).Expand());
    frame()->SetSizer(sizer);
    frame()->Layout();
    parts->notebook = notebook;

    std::vector<qzDispatcher::cKwargs> loaded;
    // Connected before the plugin is registered, because the signal is sent during registration
    // and would otherwise be missed.
    qzDispatcher::cConnection on_loaded{[&](const qzDispatcher::cKwargs& kw) { loaded.push_back(kw); },
                                        {.signal = "plugin_loaded"}};

    auto names = qzPlugin::get_installed_plugins("gui");
    EXPECT_NE(std::find(names.begin(), names.end(), "qzWaitingListPlugin"), names.end());
    auto plugin = qzPlugin::instantiate_plugin("gui", "qzWaitingListPlugin");
    ASSERT_NE(plugin, nullptr);
    EXPECT_EQ(plugin->class_name(), "qzWaitingListPlugin");
    EXPECT_EQ(plugin->name(), "Waiting list");
    EXPECT_EQ(plugin->MenuInfo(), (qzPlugin::cMenuInfo{"office", "&Waiting list"}));
    EXPECT_TRUE(plugin->can_receive_focus()) << "no patient is needed";

    ASSERT_TRUE(plugin->register_plugin(plugin, parts));
    ASSERT_EQ(notebook->GetPageCount(), 1u);
    EXPECT_EQ(from_wx(notebook->GetPageText(0)), "Waiting list");
    // Setting the fixture's pointer lets wait_shown() and the other helpers work on the page the
    // plugin made. It has to be cleared again at the end, or TearDown would destroy a page the
    // notebook still holds.
    m_page = dynamic_cast<cWaitingListPnl*>(notebook->GetPage(0));
    ASSERT_NE(m_page, nullptr);
    EXPECT_EQ(plugin->widget(), m_page);
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(qzDispatcher::kw_get<std::string>(loaded[0], "menu_name"), "office");
    EXPECT_EQ(qzDispatcher::kw_get<std::string>(loaded[0], "menu_help_string"), "Waiting list");

    // Shown, the page fills itself.
    EXPECT_TRUE(plugin->receive_focus());
    EXPECT_TRUE(wait_shown({"Weber"}));
    m_page = nullptr;  // the notebook owns it
}

}  // namespace
