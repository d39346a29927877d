// The Reports page against the test database: one statement only, the
// statement timeout, the row limit, a row that activates its patient and the
// plot's files; and the xDT viewer on files of both kinds of character set.

#include "qzOfficeTestSupport.hpp"

#include "qzDataMiningWidgets.hpp"
#include "qzListWidgets.hpp"
#include "qzTools.hpp"
#include "qzXdtViewer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

using qzGuiHelpers::from_wx;
using qzGuiTest::find;
using qzGuiTest::pump_until;
using namespace qzDataMiningWidgets;

// Drives the reports page and the xDT viewer much as a user would. For reports, run() puts a
// command into the page, waits until the page is idle and hands back the texts of the result list,
// where a failed query shows up as rows too; last_result() tells whether there was a result at
// all. The viewer tests write small files below the fixture's home directory and load them into
// their page. Whatever finishes later is awaited by handling events until a condition holds or the
// time is up.
class OfficeReports : public qzOfficeTest::cOfficeFixture {
protected:
    cDataMiningPnl* page = nullptr;
    cPatientListingCtrl* result = nullptr;

    void SetUp() override
    {
        cOfficeFixture::SetUp();
        // A skip in the base class returns here as well, before anything is built on the frame;
        // page and result then stay null, and GoogleTest does not run the test's body.
        if (IsSkipped()) return;
        page = new cDataMiningPnl(frame);
        frame->Show();
        page->SetSize(frame->GetClientSize());
        result = find<cPatientListingCtrl>(page, "_LCTRL_result");
    }
    // Runs the command and waits for the answer; the list's texts.
    std::vector<std::string> run(const std::string& command)
    {
        // The command goes through the text field, as if typed, so the page reads it from there. A
        // wait that runs out is only noted, and the list is returned as it stands.
        find<wxTextCtrl>(page, "_TCTRL_query")->SetValue(qzGuiHelpers::to_wx(command));
        page->run();
        EXPECT_TRUE(pump_until([&] { return !page->busy(); }, 60000));
        return result->get_string_items();
    }
    static bool mentions(const std::vector<std::string>& rows, const std::string& text)
    {
        for (const auto& r : rows)
            if (r.find(text) != std::string::npos) return true;
        return false;
    }
};

TEST_F(OfficeReports, MoreThanOneStatementIsRefusedAndNothingOfItRuns)
{
    // The second command would balance its brackets if it were put between a pair of them:
    // "(select 1) as a; drop table x; select (1)". Being well-formed once wrapped must not get it
    // through.
    for (const std::string command : {"select 1; drop table x", "select 1) as a; drop table x; select (1"}) {
        SCOPED_TRACE(command);
        auto rows = run(command);
        ASSERT_FALSE(rows.empty());
        EXPECT_EQ(rows.front(), "The query failed.");
        EXPECT_FALSE(page->last_result());
    }
    // a percent sign reaches the server as typed
    auto rows = run("select '100%' as share;;");
    // Semicolons at the end do not make a second statement, so "select '100%' as share;;" still
    // counts as one and has a result.
    ASSERT_TRUE(page->last_result());
    EXPECT_EQ(rows, (std::vector<std::string>{"100%"}));
}

TEST_F(OfficeReports, ALongQueryEndsAtTheTimeoutWithAClearMessage)
{
    // Half a second against a query that sleeps for 60: ending below the 30 seconds checked
    // further down can only come from the query being stopped, and still leaves a slow machine
    // plenty of room.
    page->set_timeout(std::chrono::milliseconds(500));
    const auto start = std::chrono::steady_clock::now();
    auto rows = run("select pg_sleep(60)");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    // The failure message further down reads rows[2], so fewer than three rows must end the test
    // here.
    ASSERT_GE(rows.size(), 3u);
    EXPECT_EQ(rows[0], "The query failed.");
    EXPECT_TRUE(mentions(rows, "statement timeout")) << rows[2];
}

TEST_F(OfficeReports, AResultIsCutAtItsRowLimitAndSaysSo)
{
    // 5000 rows are more than the limit, so the list holds exactly the limit and the result is
    // marked as cut. The 1024 rows asked for next all fit, and the mark must be absent.
    auto rows = run("select g from generate_series(1, 5000) g");
    EXPECT_EQ(rows.size(), qzDataMining::k_report_row_limit);
    ASSERT_TRUE(page->last_result());
    EXPECT_TRUE(page->last_result()->cut);
    run("select g from generate_series(1, 1024) g");
    EXPECT_FALSE(page->last_result()->cut);
    // writing is refused inside the read-only transaction
    EXPECT_EQ(run("select * from (insert into cfg.report_query (label, cmd) values ('x', 'y') returning *) i")[0],
              "The query failed.");
}

TEST_F(OfficeReports, AReportCannotEndAnotherSessionOfTheAccountNorKeepALock)
{
    // Another workstation of the same account.
    auto workstation = scratch.connect({.account = qzTestDb::eAccount::user});
    // The process id of the server side of this connection, which is what pg_terminate_backend
    // expects.
    const std::string pid = std::to_string(PQbackendPID(workstation.get()));
    auto rows = run("select pg_terminate_backend(" + pid + ")");
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.front(), "The query failed.");
    EXPECT_TRUE(mentions(rows, "must be a member of the role")) << rows.size();
    // A connection whose server process had been ended could not answer this, so rows coming back
    // prove that the session lives.
    qzTestDb::cResult alive(PQexec(workstation.get(), "SELECT 1"));
    EXPECT_EQ(PQresultStatus(alive.get()), PGRES_TUPLES_OK) << "the other session was ended";

    // A lock the report takes goes with the report's connection.
    EXPECT_EQ(run("select pg_advisory_lock(4712)::text as locked"), std::vector<std::string>{""});
    // An advisory lock of this kind belongs to its session and lasts until released or until the
    // session ends. pg_try_advisory_lock does not wait but answers at once, with "t" only when no
    // other session holds the lock; it is asked repeatedly because the server may need a moment to
    // end the report's session.
    auto su = scratch.connect({.account = qzTestDb::eAccount::superuser, .read_write = true});
    EXPECT_TRUE(pump_until([&] { return qzTestDb::query_value(su.get(), "SELECT pg_try_advisory_lock(4712)") == "t"; },
                           10000))
        << "the lock outlived the report";
}

TEST_F(OfficeReports, ARowWithPkPatientActivatesItsPatientOnDoubleClick)
{
    // A person who is not on the staff.
    const std::string pk = value("SELECT min(pk) FROM dem.identity i WHERE NOT EXISTS "
                                 "(SELECT 1 FROM dem.staff s WHERE s.fk_identity = i.pk)");
    // The column's name pk_patient is what ties the row to a person; the key itself comes from the
    // same query.
    run("select pk as pk_patient, 'someone' as who from dem.identity where pk = " + pk);
    ASSERT_EQ(result->GetItemCount(), 1);
    result->set_selections({0});
    qzShellTest::cDialogPlayer player;  // the warning about a missing date of birth, if any
    result->activate_selected();
    EXPECT_TRUE(pump_until([&] { return qzPerson::qzCurrentPatient().pk_identity() == std::stoll(pk); }, 10000));
    screenshot(frame, "office-reports");

    // Without such a column the row names nobody.
    (void)qzPerson::qzCurrentPatient(qzPerson::unset_patient);
    run("select 1 as one");
    result->set_selections({0});
    result->activate_selected();
    // There is no event to wait for when nothing is to happen, so 200 ms of event handling give a
    // wrong activation the chance to show.
    qzGuiTest::pump_for(200);
    EXPECT_FALSE(qzPerson::qzCurrentPatient().connected());
}

// The plotted columns are patient data: gnuplot reads them from a private
// directory, which is gone once gnuplot has ended.
TEST_F(OfficeReports, APlotsFilesGoWhenGnuplotHasEnded)
{
    namespace fs = std::filesystem;
    // A directory of the test's own, put in front of PATH further down so that a program started
    // by the name gnuplot is found here first.
    const fs::path bin = home / "plot-bin";
    fs::create_directories(bin);
    const fs::path seen = home / "plot-seen";
    {
        // The stand-in notes its script and the data beside it, then takes a moment.
        std::ofstream out(bin / "gnuplot");
        // The second argument is the script's path, and the data file lies in the same directory.
        // Both are written to a ".part" file that is then renamed, so the test cannot see the
        // notes half written. The sleep keeps the process alive a little after the notes have
        // appeared.
        out << "#!/bin/sh\n{ printf '%s\\n' \"$2\"; cat \"$(dirname \"$2\")/report-plot.dat\"; } > '" << seen.string()
            << ".part'\nmv '" << seen.string() << ".part' '" << seen.string() << "'\nsleep 1\n";
    }
    fs::permissions(bin / "gnuplot", fs::perms::owner_all);
    // getenv gives null for an unset variable, from which no string may be built.
    const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);

    run("select 'Lange' as patient, 142 as systolic");
    ASSERT_TRUE(page->last_result());
    auto pick = [](const std::string& column) {
        // The column is captured by value because the returned action runs after pick() and its
        // parameter are gone.
        return [column](wxDialog& d) {
            auto& dlg = dynamic_cast<qzListWidgets::cGenericListSelectorDlg&>(d);
            const auto rows = qzOfficeTest::rows_of(dlg.list());
            const auto it = std::find(rows.begin(), rows.end(), column);
            ASSERT_NE(it, rows.end()) << column;
            // The position among the texts is also the row's number in the list, as rows_of keeps
            // one text for each row.
            dlg.list().set_selections({static_cast<long>(it - rows.begin())});
            qzGuiTest::click(find<wxButton>(&dlg, "_BTN_ok"));
        };
    };
    {
        // Two dialogs follow one another, answered in this order: first the column "patient", then
        // "systolic".
        qzOfficeTest::cDialogScript script({pick("patient"), pick("systolic")});
        qzGuiTest::click(find<wxButton>(page, "_BTN_visualize"));
        EXPECT_TRUE(pump_until([&] { return script.done(); }, 20000));
    }
    ASSERT_TRUE(pump_until([&] { return fs::exists(seen); }, 20000)) << "gnuplot was not started";
    std::ifstream in(seen);
    std::string script_file, data;
    // The notes begin with the script's path, then the first line of data: text in double quotes,
    // a tab, and the number bare.
    std::getline(in, script_file);
    std::getline(in, data);
    EXPECT_EQ(data, "\"Lange\"\t142");
    const fs::path dir = fs::path(script_file).parent_path();
    EXPECT_TRUE(dir.string().starts_with(qzTools::process_tmp_dir().string())) << dir;
    EXPECT_TRUE(pump_until([&] { return !fs::exists(dir); }, 20000)) << dir << " is left behind";
    ::setenv("PATH", old_path.c_str(), 1);
}

TEST_F(OfficeReports, TypingIntoTheReportFieldOffersTheSavedReportsAndPicksOnesCommand)
{
    auto* name = find<qzPhraseWheel::cPhraseWheel>(page, "_PRW_report_name");
    auto* query = find<wxTextCtrl>(page, "_TCTRL_query");
    // Simulated keys go to the window that has the focus, so the frame is raised and the field
    // focused, with time for both to take effect, before typing.
    frame->Raise();
    name->SetFocus();
    qzGuiTest::pump_for(100);
    qzGuiTest::type_text("pat");
    ASSERT_TRUE(pump_until([&] { return name->picklist_shown(); }, 10000));
    ASSERT_EQ(name->picklist()->GetItemCount(), 1);
    EXPECT_EQ(from_wx(name->picklist()->GetItemText(0)), "Patienten, geboren vor 1950");
    // Down moves to the only entry and Return takes it, which fills the query field.
    qzGuiTest::press_key(WXK_DOWN);
    qzGuiTest::press_key(WXK_RETURN);
    EXPECT_TRUE(pump_until([&] { return !query->IsEmpty(); }));
    // rfind with position 0 can match only at the start, so this is a test for the prefix.
    EXPECT_EQ(from_wx(query->GetValue()).rfind("SELECT pk_identity AS pk_patient", 0), 0u) << from_wx(query->GetValue());
}

TEST(OfficeReportTexts, CommandsAreTrimmedOfBlanksAndSemicolons)
{
    EXPECT_EQ(qzDataMining::trimmed_command("  select 1;; \n"), "select 1");
    EXPECT_EQ(qzDataMining::trimmed_command(" ; ;; "), "");
    EXPECT_EQ(qzDataMining::gnuplot_string("a \"b\" \\ c\nd"), "\"a \\\"b\\\" \\\\ c\\nd\"");
    // Text that is a number once its blanks are gone becomes a key, " 12 " giving 12; other text
    // such as "Berg" is kept as text.
    EXPECT_EQ(person_ref(qzValue::cValue(std::string(" 12 "))), cPersonRef(std::int64_t(12)));
    EXPECT_EQ(person_ref(qzValue::cValue(std::string("Berg"))), cPersonRef(std::string("Berg")));
}

// ---- the xDT viewer ---------------------------------------------------------------

class OfficeXdt : public qzOfficeTest::cOfficeFixture {
protected:
    std::filesystem::path write(const std::string& name, const std::string& bytes)
    {
        const auto file = home / name;
        // Binary mode keeps "\r\n" and bytes such as 0x81 as given. The temporary stream closes at
        // the end of the statement, so the file is complete when its path is returned.
        std::ofstream(file, std::ios::binary) << bytes;
        return file;
    }
};

TEST_F(OfficeXdt, AGdtFileShowsItsFieldsWithTheirLabels)
{
    // "Müller" in code page 437, ü = 0x81, with the charset field naming it.
    const auto file = write("patient.gdt", "01380006301\r\n0109206" "2\r\n0153101M\x81ller\r\n01299990815\r\n");
    auto* page = new qzXdtViewerPage::cXdtListPnl(frame);
    frame->Show();
    ASSERT_TRUE(page->load_file(file));
    auto* list = find<qzListWidgets::cReportListCtrl>(page, "_LCTRL_xdt");
    // One row for the file's name and one for each of the four records. A record is three digits
    // of length, four of identifier, then the content: "01380006301" gives 8000 in column 2 and
    // 6301 in column 3. Its length of 13 counts the line end too: 3 + 4 + 4 + 2.
    ASSERT_EQ(list->GetItemCount(), 5);
    EXPECT_EQ(from_wx(list->GetItemText(0, 0)), "name of xDT file");
    EXPECT_EQ(from_wx(list->GetItemText(1, 2)), "8000");
    EXPECT_EQ(from_wx(list->GetItemText(1, 3)), "6301");
    EXPECT_EQ(from_wx(list->GetItemText(3, 0)), "Name des Patienten");
    EXPECT_EQ(from_wx(list->GetItemText(3, 1)), "Müller");
    // a field the table does not know shows its identifier
    EXPECT_EQ(from_wx(list->GetItemText(4, 0)), "9999");
    EXPECT_EQ(page->filename(), file);
    screenshot(frame, "office-xdt-viewer");

    // Without the charset field the same bytes are read as UTF-8.
    const auto plain = write("plain.gdt", "0153101M\x81ller\r\n");
    ASSERT_TRUE(page->load_file(plain));
    // A lone 0x81 is not valid UTF-8, so it appears as the replacement character U+FFFD, whose
    // bytes are EF BF BD.
    EXPECT_EQ(from_wx(list->GetItemText(1, 1)), "M\xEF\xBF\xBDller");
    // an unreadable file keeps the list and forgets the name
    qzShellTest::cDialogPlayer player;
    EXPECT_FALSE(page->load_file(home / "missing.gdt"));
    EXPECT_EQ(page->filename(), std::nullopt);
    // Still the file's name and the one field of plain.gdt, loaded before.
    EXPECT_EQ(list->GetItemCount(), 2);
}

}  // namespace
