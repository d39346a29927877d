// The appointments page with a stand-in of the calendar's export program
// (tests/officegui/calendar): each field under its heading, a fresh export
// each time the page is shown, a row that activates the patient it names,
// and what the page does without the program or without its file.

#include "qzOfficeTestSupport.hpp"

#include "qzAppointments.hpp"
#include "qzDemographicsWidgetsAppointments.hpp"
#include "qzDispatcher.hpp"
#include "qzKOrganizerPlugin.hpp"
#include "qzShellAPI.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace {

using qzGuiHelpers::from_wx;
using qzGuiTest::find;
using qzGuiTest::pump_until;
using namespace qzDemographicsWidgets;

class OfficeAppointments : public qzOfficeTest::cOfficeFixture {
protected:
    void SetUp() override
    {
        cOfficeFixture::SetUp();
        // A skip raised in the base SetUp ends only that function, so it has to be checked here;
        // page and lctrl then stay null.
        if (IsSkipped()) return;
        // Copied before use_path runs, because the pointer from getenv need not survive a setenv.
        if (const char* p = std::getenv("PATH")) old_path = p;
        use_path(std::string(QZ_TEST_CALENDAR_DIR) + ":" + old_path);
        events = home / "events.csv";
        ::setenv("QZ_TEST_CALENDAR_EVENTS", events.c_str(), 1);
        frame->Show();
        page = new cKOrganizerSchedulePnl(frame, wxID_ANY, home / ".quorel" / "tmp" / "transfer.csv");
        page->SetSize(frame->GetClientSize());
        lctrl = find<qzDataMiningWidgets::cPatientListingCtrl>(page, "_LCTRL_items");
    }
    void TearDown() override
    {
        // Empty after a skipped SetUp, which left PATH alone.
        if (!old_path.empty()) use_path(old_path);
        ::unsetenv("QZ_TEST_CALENDAR_EVENTS");
        cOfficeFixture::TearDown();
    }
    static void use_path(const std::string& path) { ::setenv("PATH", path.c_str(), 1); }
    // Binary mode keeps "\r\n" and "\n" as written. Opening truncates, so an empty string leaves
    // an existing file of no bytes, which is a different case from a removed file.
    void write_events(const std::string& bytes) { std::ofstream(events, std::ios::binary) << bytes; }
    // Counts the lines of the ".runs" file beside the events file. Without that file getline fails
    // at once and the count is 0.
    int runs() const
    {
        std::ifstream in(events.string() + ".runs");
        int n = 0;
        for (std::string l; std::getline(in, l);) ++n;
        return n;
    }
    // Raises the page as the notebook does, and waits for the export.
    void show_page()
    {
        page->repopulate_ui();
        // The list is fit to check once loading() is false. A timeout is recorded as a failure but
        // does not end the test.
        EXPECT_TRUE(pump_until([&] { return !page->loading(); }, 30000));
    }
    std::vector<std::string> row(long r) const
    {
        std::vector<std::string> cells;
        for (int c = 0; c < lctrl->GetColumnCount(); ++c) cells.push_back(from_wx(lctrl->GetItemText(r, c)));
        return cells;
    }
    std::vector<std::string> headings() const
    {
        std::vector<std::string> out;
        for (int c = 0; c < lctrl->GetColumnCount(); ++c) {
            wxListItem col;
            // The mask tells GetColumn which attributes of the column are wanted.
            col.SetMask(wxLIST_MASK_TEXT);
            lctrl->GetColumn(c, col);
            out.push_back(from_wx(col.GetText()));
        }
        return out;
    }

    std::string old_path;
    std::filesystem::path events;
    // A child window of the frame, which destroys it; the fixture must not delete it.
    cKOrganizerSchedulePnl* page = nullptr;
    qzDataMiningWidgets::cPatientListingCtrl* lctrl = nullptr;
};

TEST_F(OfficeAppointments, EachFieldStandsUnderItsHeadingAndEachShowingExportsAfresh)
{
    // Three records in different shapes: quoted fields ending in "\r\n", one with two fields
    // instead of eight, and a mix of bare and quoted fields ending in "\n". Commas inside quotes
    // belong to the field, and a doubled quote stands for one.
    write_events("\"2026-12-16\",\"09:00\",\"2026-12-16\",\"09:30\",\"Someone, Anna\",\"Room 1\",\"check-up, fasting\",\"uid-1\"\r\n"
                 "\"too\",\"short\"\r\n"
                 "2026-12-16,10:00,2026-12-16,10:15,\"Other, Bert\",Room 2,\"say \"\"hello\"\"\",uid-2\n");
    show_page();
    EXPECT_EQ(runs(), 1);
    EXPECT_EQ(headings(), (std::vector<std::string>{"Place", "Start", "", "", "Patient", "Comment"}));
    // Two rows from three records: the one with two fields is dropped.
    ASSERT_EQ(lctrl->GetItemCount(), 2);
    // The columns do not follow the file's order. Place is field 6, the start time field 2, the
    // end time field 4, the patient field 5 and the comment field 7; the uid in field 8 is not
    // shown.
    EXPECT_EQ(row(0), (std::vector<std::string>{"Room 1", "2026-12-16", "09:00", "09:30", "Someone, Anna",
                                                "check-up, fasting"}));
    EXPECT_EQ(row(1), (std::vector<std::string>{"Room 2", "2026-12-16", "10:00", "10:15", "Other, Bert", "say \"hello\""}));
    screenshot(frame, "office-appointments");

    // Shown again: the export runs again and the list is the new day's.
    write_events("");
    show_page();
    EXPECT_EQ(runs(), 2);
    EXPECT_EQ(lctrl->GetItemCount(), 0);
    // An empty export clears the rows but keeps the six columns.
    EXPECT_EQ(headings().size(), 6u);

    // Reload does the same.
    write_events("a,b,c,d,e,f,g,h\n");
    qzGuiTest::click(find<wxButton>(page, "_BTN_1"));
    EXPECT_TRUE(pump_until([&] { return !page->loading(); }, 30000));
    EXPECT_EQ(runs(), 3);
    EXPECT_EQ(lctrl->GetItemCount(), 1);
    for (const char* unused : {"_BTN_2", "_BTN_3", "_BTN_4"}) EXPECT_FALSE(find<wxButton>(page, unused)->IsEnabled());
}

TEST_F(OfficeAppointments, ARowActivatesThePatientItsTitleNamesAndAnUnknownTitleSaysSo)
{
    // A person whose name is hers alone.
    auto found = qzTestDb::exec(owner.get(),
                                "SELECT n.lastnames || ', ' || n.firstnames, min(n.id_identity) FROM dem.names n "
                                "GROUP BY n.lastnames, n.firstnames HAVING count(*) = 1 AND "
                                "(SELECT count(*) FROM dem.names o WHERE o.lastnames = n.lastnames) = 1 LIMIT 1");
    ASSERT_EQ(PQntuples(found.get()), 1);
    // HAVING leaves names with one row whose last name occurs once in the table, so a search for
    // the title cannot hit a namesake. The min() is there because id_identity is not grouped; over
    // one row it is that row's value.
    const std::string title = PQgetvalue(found.get(), 0, 0);
    const std::int64_t pk = std::stoll(PQgetvalue(found.get(), 0, 1));
    // The title holds a comma and must be quoted, or it would split into two fields. The empty end
    // date and comment still count towards the eight fields.
    write_events("2026-12-16,09:00,,09:30,\"" + title + "\",Room 1,,uid-1\n2026-12-16,11:00,,11:30,Nobody Atall,,,uid-2\n");
    show_page();
    ASSERT_EQ(lctrl->GetItemCount(), 2);

    qzShellTest::cDialogPlayer player;  // the warning about a missing date of birth, if any
    lctrl->set_selections({0});
    lctrl->activate_selected();
    EXPECT_TRUE(pump_until([&] { return qzPerson::qzCurrentPatient().pk_identity() == pk; }, 10000)) << title;

    std::vector<std::string> status;
    // Connected after the first activation, so status holds messages of the second one. The
    // callback refers to status, which is declared first and therefore outlives the connection.
    qzDispatcher::cConnection conn(
        [&](const qzDispatcher::cKwargs& kw) { status.push_back(qzDispatcher::kw_get<std::string>(kw, "msg").value_or("")); },
        {.signal = "statustext"});
    lctrl->set_selections({1});
    lctrl->activate_selected();
    EXPECT_TRUE(pump_until([&] { return !lctrl->busy(); }, 10000));
    EXPECT_EQ(status, (std::vector<std::string>{"No matching patient found."}));
    // The failed search leaves the patient of the first row active.
    EXPECT_EQ(qzPerson::qzCurrentPatient().pk_identity(), pk);
}

TEST_F(OfficeAppointments, WithoutTheFileOrTheProgramTheListStaysAndThePageSaysWhy)
{
    write_events("a,b,c,d,e,f,g,h\n");
    show_page();
    ASSERT_EQ(lctrl->GetItemCount(), 1);

    // The program fails and writes nothing: the list stays, the status line says why.
    std::filesystem::remove(events);
    std::vector<std::string> status;
    qzDispatcher::cConnection conn(
        [&](const qzDispatcher::cKwargs& kw) { status.push_back(qzDispatcher::kw_get<std::string>(kw, "msg").value_or("")); },
        {.signal = "statustext"});
    show_page();
    // The count rose from 1 to 2, so the program was started and the message below comes from the
    // absent transfer file.
    EXPECT_EQ(runs(), 2);
    EXPECT_EQ(lctrl->GetItemCount(), 1);
    EXPECT_EQ(status, (std::vector<std::string>{"Cannot access KOrganizer transfer file [" +
                                                (home / ".quorel" / "tmp" / "transfer.csv").string() + "]"}));

    // The calendar button starts the calendar.
    qzGuiTest::click(find<wxButton>(page, "_BTN_5"));
    EXPECT_TRUE(pump_until([&] { return std::filesystem::exists(events.string() + ".opened"); }, 10000));

    // Neither program on the path: the page says what is missing.
    use_path("/usr/bin:/bin");
    if (qzShellAPI::detect_external_binary(qzAppointments::k_export_program))
        GTEST_SKIP() << "this machine has the calendar's export program";
    // Drops the transfer file message, so that the last check sees what was sent from here on.
    status.clear();
    show_page();
    EXPECT_EQ(runs(), 2);
    // A missing program empties the list, whereas a failed export kept its one row.
    EXPECT_EQ(lctrl->GetItemCount(), 0);
    EXPECT_NE(from_wx(find<wxStaticText>(page, "_LBL_message")->GetLabel()).find("[konsolekalendar] is not installed"),
              std::string::npos);
    qzGuiTest::click(find<wxButton>(page, "_BTN_5"));
    EXPECT_EQ(status, (std::vector<std::string>{"KOrganizer is not installed."}));
}

TEST_F(OfficeAppointments, ThePluginNeedsNoPatientAndSitsInTheOfficeMenu)
{
    qzKOrganizerPlugin plugin;
    EXPECT_EQ(plugin.name(), "Appointments");
    // The ampersand marks the menu's keyboard mnemonic.
    EXPECT_EQ(plugin.MenuInfo(), (qzPlugin::cMenuInfo{"office", "&Appointments"}));
    EXPECT_TRUE(plugin.can_receive_focus());
    const auto installed = qzPlugin::get_installed_plugins("gui");
    // Plugins are listed by class name, not by the name shown to the user.
    EXPECT_NE(std::find(installed.begin(), installed.end(), "qzKOrganizerPlugin"), installed.end());
}

}  // namespace

namespace {

TEST(OfficeAppointmentFile, LinesEndInAnyWayAndBytesThatAreNoUtf8AreReplaced)
{
    using qzAppointments::parse_appointments;
    // A lone "\r" ends the first record and "\r\n" the second, whose ninth field is ignored. The
    // blank line and the three-field record yield nothing, which leaves two. The byte 0x81 cannot
    // start a UTF-8 sequence and becomes U+FFFD, the bytes EF BF BD.
    const auto found = parse_appointments("a,b,c,d,e,f,g,h\rA,B,C,D,\"E\r\ne\",F,G,\x81,surplus\r\n\r\n1,2,3\n");
    ASSERT_EQ(found.size(), 2u);
    // field() counts from 1, so 8 is the last of the eight.
    EXPECT_EQ(found[0].field(8), "h");
    EXPECT_EQ(found[1].field(5), "E\ne");  // a quoted field may hold a line break
    EXPECT_EQ(found[1].field(8), "\xEF\xBF\xBD");
    EXPECT_TRUE(parse_appointments("").empty());
}

}  // namespace
