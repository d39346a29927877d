// The commands that start outside programs or open web pages, run from the
// menu with the stand-in programs of this folder on the search path: each
// gets exactly the address or nothing as its arguments; a missing program
// is told in the status line.

#include "qzCommandsTestSupport.hpp"

#include "qzCfg.hpp"
#include "qzClinicalRecord.hpp"
#include "qzDocuments.hpp"
#include "qzI18N.hpp"
#include "qzLog2.hpp"
#include "qzPersonPatient.hpp"
#include "qzRiskAssessment.hpp"
#include "qzSurgery.hpp"
#include "qzMimeLib.hpp"
#include "qzToolsCommands.hpp"

#include <wx/statusbr.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace {

using namespace qzCommandsTest;
namespace fs = std::filesystem;

class cToolsCommands : public cStandinsFixture {
protected:
    // Only the stand-ins named stay findable (a private copy on PATH), and
    // with `system_tools` the system's programs after them.
    void standins(const std::vector<std::string>& programs, bool system_tools = false)
    {
        // The folder is not emptied, so a second call in one test adds to what the first one
        // copied.
        const fs::path dir = home / "bin";
        fs::create_directories(dir);
        for (const auto& p : programs) {
            // A name with a folder: a stand-in of another test folder.
            const fs::path from = fs::path(QZ_COMMANDS_STANDINS) / p;
            // Only the last part of the path names the copy: "../../drugdb/standins/arriba"
            // becomes bin/arriba. Overwriting lets a test ask for the same program twice.
            fs::copy_file(from, dir / from.filename(), fs::copy_options::overwrite_existing);
        }
        ::setenv("PATH", (system_tools ? dir.string() + ":/usr/bin:/bin" : dir.string()).c_str(), 1);
        // Has to follow the change of PATH, so that the next page looks for an opener in the new
        // folder; one test goes from no opener to xdg-open half-way through.
        qzMimeLib::forget_desktop_opener();
    }
    // The lines the stand-ins wrote, once there are `n`.
    std::vector<std::string> lines(std::size_t n)
    {
        // On a timeout the lines found so far are returned, and there may also be more than `n`.
        // Callers therefore compare the whole list, which shows missing and surplus starts alike.
        std::vector<std::string> out;
        qzGuiTest::pump_until(
            [&] {
                // Only whole lines: a stand-in may be half-way through writing one.
                out.clear();
                std::ifstream in(log);
                const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
                std::size_t from = 0;
                // Text after the last newline is left for the next poll: "a\nb" yields only "a"
                // until b's newline has arrived.
                for (auto end = text.find('\n'); end != std::string::npos; end = text.find('\n', from)) {
                    out.push_back(text.substr(from, end - from));
                    from = end + 1;
                }
                return out.size() >= n;
            },
            10000);
        return out;
    }
};

TEST_F(cToolsCommands, WebPagesOpenInTheBrowserWithTheAddressAsOneArgument)
{
    standins({"xdg-open"});
    make_frame(true);
    const std::string wiki = qzToolsCommands::k_default_wiki;
    const std::pair<std::string, std::string> cases[] = {
        {"&Help > Quorel wiki", wiki},
        {"&Help > User manual (www)", wiki + "/bin/view/Quorel/QuorelManual#UserGuideInManual"},
        {"&Help > Menu reference (www)", wiki + "/bin/view/Quorel/MenuReference"},
        {"&Knowledge > Medical links (www)",
         wiki + "/bin/view/Quorel/MedicalContentLinks#AnchorLocaleI" + qzI18N::system_locale_level().language},
        {"&Help > Debugging ... > Bug tracker", qzToolsCommands::k_default_bug_tracker},
        {"&Knowledge > &Drug Resources > www.compendium.ch", qzToolsCommands::k_default_compendium},
    };
    // The list grows with each case and is compared with the whole log, so a page opened twice, or
    // out of order, fails as well.
    std::vector<std::string> expected;
    for (const auto& [path, address] : cases) {
        run(path);
        expected.push_back("xdg-open [" + address + "]");
        EXPECT_EQ(lines(expected.size()), expected) << path;
    }
    // Another wiki from the configuration files.
    add_source("workbase", "[workplace]\nwiki = https://wiki.practice.lan/\n");
    // The frame is still the one built before the source was added, so the address must be looked
    // up when the command runs and not when the menu is made.
    run("&Help > Menu reference (www)");
    expected.push_back("xdg-open [https://wiki.practice.lan/bin/view/Quorel/MenuReference]");
    EXPECT_EQ(lines(expected.size()), expected);
}

TEST_F(cToolsCommands, WithoutABrowserTheStatusLineSaysSo)
{
    // PATH now names a folder without programs, so none of the openers listed in the message can
    // be found, whatever the machine has installed.
    standins({});
    make_frame();
    cStatusTexts status;
    run("&Help > Quorel wiki");
    const std::string none = std::string("Cannot open [") + qzToolsCommands::k_default_wiki +
                             "]: no desktop opener is installed (looked for: xdg-open, kfmclient, gnome-open, "
                             "exo-open, op, open).";
    // On failure the last status text is printed; the check for an empty list keeps back() from
    // being called on nothing.
    EXPECT_TRUE(qzGuiTest::pump_until([&] { return status.contains(none); }, 10000))
        << (status.texts.empty() ? "" : status.texts.back());

    // An opener that finds no program for the page (xdg-open ends with 3)
    // is told when it has ended.
    standins({"xdg-open"});
    ::setenv("QZ_STANDIN_XDG_EXIT", "3", 1);
    run("&Help > Quorel wiki");
    const std::string told = std::string("Cannot open [") + qzToolsCommands::k_default_wiki +
                             "]: xdg-open: no program for it is installed (exit code 3).";
    // The message depends on the opener's exit code, so it can only come after the program has
    // ended; hence the longer limit.
    EXPECT_TRUE(qzGuiTest::pump_until([&] { return status.contains(told); }, 20000))
        << (status.texts.empty() ? "" : status.texts.back());
    ::unsetenv("QZ_STANDIN_XDG_EXIT");
}

// "Show log file" without a program that shows it tells what it tried.
TEST_F(cToolsCommands, ALogFileNothingCanShowIsToldWithWhatWasTried)
{
    standins({"xdg-open"});
    ::setenv("QZ_STANDIN_XDG_EXIT", "4", 1);
    // MAILCAPS points at an empty file so that the machine's own mailcap entries cannot supply a
    // viewer and change the outcome.
    const fs::path mailcap = home / "empty-mailcap";
    std::ofstream(mailcap).close();
    ::setenv("MAILCAPS", mailcap.c_str(), 1);
    // The log is put under the test's home before the command runs; logfile_name() then gives the
    // path that the message and the opener's argument are compared with.
    qzLog2::open_file(home / "quorel-test.log");
    make_frame(true);
    // Must be in place before the command, so that it receives the message box.
    cAnswerer answers;
    run("&Help > Debugging ... > Show log file");
    EXPECT_TRUE(qzGuiTest::pump_until([&] { return !answers.shown.empty(); }, 20000)) << "nothing was told";
    ::unsetenv("QZ_STANDIN_XDG_EXIT");
    ::unsetenv("MAILCAPS");
    // Exactly one message, and a fatal check, because the lines below index the first entry.
    ASSERT_EQ(answers.shown.size(), 1u);
    EXPECT_EQ(answers.shown[0].title, "Showing the log file");
    EXPECT_NE(answers.shown[0].text.find("[" + qzLog2::logfile_name().string() + "]"), std::string::npos)
        << answers.shown[0].text;
    EXPECT_NE(answers.shown[0].text.find("xdg-open: the program for it failed (exit code 4)"), std::string::npos)
        << answers.shown[0].text;
    EXPECT_NE(answers.shown[0].text.find("mailcap: no viewer for text/plain"), std::string::npos)
        << answers.shown[0].text;
    // Without a viewer from mailcap, the one start logged is xdg-open with the log's full path as
    // its single argument.
    EXPECT_EQ(lines(1), std::vector<std::string>{"xdg-open [" + qzLog2::logfile_name().string() + "]"});
}

TEST_F(cToolsCommands, ProgramsStartWhenFoundAndAreToldMissingOtherwise)
{
    {
        standins({});
        make_frame(true);
        cStatusTexts status;
        // The item's state belongs to the frame built while no viewer was on PATH; that is why the
        // second half builds a new frame after copying the programs.
        EXPECT_FALSE(item_at(menu("&Tools"), "DICOM viewer")->IsEnabled()) << "no viewer installed";
        run("&Help > Debugging ... > pgAdmin III");
        EXPECT_TRUE(status.contains("pgAdmin III not found."));
        // Destroy() only marks the frame; pumping events for a moment lets wx really delete it
        // before the next one is made.
        frame->Destroy();
        qzGuiTest::pump_for(20);
    }
    standins({"pgadmin3", "aeskulap"});
    make_frame(true);
    auto* dicom = item_at(menu("&Tools"), "DICOM viewer");
    ASSERT_TRUE(dicom->IsEnabled());
    EXPECT_NE(from_wx(dicom->GetHelp()).find("(Aeskulap)"), std::string::npos) << from_wx(dicom->GetHelp());
    run("&Tools > DICOM viewer");
    // A name without brackets is a start without arguments.
    EXPECT_EQ(lines(1), std::vector<std::string>{"aeskulap"});
    run("&Help > Debugging ... > pgAdmin III");
    EXPECT_EQ(lines(2), (std::vector<std::string>{"aeskulap", "pgadmin3"}));
}

class cRiskCalculator : public cToolsCommands {
protected:
    void SetUp() override
    {
        cToolsCommands::SetUp();
        // A skip in the base class does not stop this function by itself, and without the return
        // the code below would use a home and a database that were never set up.
        if (IsSkipped()) return;
        standins({"acs-calculator"});
        calculator = (home / "bin" / "acs-calculator").string();
        dbo = scratch.connect({.account = qzTestDb::eAccount::dbo, .read_write = true});
        workplace = qzSurgery::qzCurrentPractice().active_workplace();
    }
    void TearDown() override
    {
        // An empty home means that the base set-up did not get far enough, so there is nothing to
        // undo but the base's own part.
        if (!home.empty()) {
            // A run still filing must not outlive the database and the home it uses.
            EXPECT_TRUE(qzGuiTest::pump_until([] { return qzToolsCommands::calculator_runs_pending() == 0; }, 20000));
            ::unsetenv("QZ_STANDIN_EXIT");
            // The active patient and the question callback outlive the fixture object, so both are
            // put back for the next test.
            qzPerson::set_active_patient(qzPerson::unset_patient);
            qzClinicalRecord::reset_func_ask_user();
        }
        cToolsCommands::TearDown();
    }
    // Creates a patient with a name and makes it the active one. Each call inserts a new identity,
    // so its documents start at none and the counts in the tests are exact.
    std::int64_t activate_patient()
    {
        const std::string pk = *qzTestDb::query_value(
            dbo.get(), "INSERT INTO dem.identity (gender, dob) VALUES ('m', '1958-02-11') RETURNING pk");
        qzTestDb::exec(dbo.get(), "INSERT INTO dem.names (id_identity, firstnames, lastnames) VALUES ($1, 'Kurt', 'Lenz')",
                       {pk});
        qzClinicalRecord::set_func_ask_user([](const qzClinicalRecord::cAskUserArgs&) { return false; });
        // EXPECT and not ASSERT, because gtest's fatal checks can only be used in functions
        // returning void.
        EXPECT_TRUE(qzPerson::set_active_patient(qzPerson::cPatient::load_shared(std::stoll(pk))));
        return std::stoll(pk);
    }
    // Stores the calculator as `owner` ("" for the test user through the client).
    void set_calculator(const std::string& owner, const std::string& at)
    {
        // Removes the option for all owners and workplaces first, so that the value stored next is
        // the only one the client can find.
        qzTestDb::exec(dbo.get(),
                       "DELETE FROM cfg.cfg_item WHERE fk_template IN (SELECT pk FROM cfg.cfg_template WHERE name = "
                       "'external.tools.acs_risk_calculator_cmd')");
        if (owner.empty()) {
            ASSERT_TRUE(qzCfg::cCfgSQL().set("external.tools.acs_risk_calculator_cmd", qzValue::cValue(calculator),
                                             {.workplace = at}));
            return;
        }
        // Written straight to the tables because the client's own call stores for the current user
        // only, while here the owner is chosen: $1 is the workplace, $2 the owner, $3 the command.
        qzTestDb::exec(dbo.get(),
                       "INSERT INTO cfg.cfg_string (fk_item, value) SELECT cfg.get_or_create_item("
                       "'external.tools.acs_risk_calculator_cmd', 'string', $1, NULL, $2), $3",
                       {at, owner, calculator});
    }
    std::size_t documents(std::int64_t patient) { return qzDocuments::search_for_document(patient).size(); }
    // Waits for the status text.
    bool said(const cStatusTexts& status, const std::string& text)
    {
        return qzGuiTest::pump_until([&] { return status.contains(text); }, 10000);
    }

    std::string calculator;
    qzTestDb::cConn dbo;
    std::string workplace;
};

TEST_F(cRiskCalculator, FilesOnlyTheResultsOfItsOwnRunUnderThePatientItStartedFor)
{
    make_frame();
    const auto patient = activate_patient();
    // An earlier run's result, today's, in the shared temporary directory.
    const fs::path shared = home / ".quorel" / "tmp";
    fs::create_directories(shared);
    const auto today = qzRiskAssessment::local_today();
    // Built with today's date in the form result_files() looks for, e.g.
    // arriba-2024-03-05-stale.pdf, so only the separate directory of a run can keep it out.
    const fs::path stale = shared / fmt::format("arriba-{:04}-{:02}-{:02}-stale.pdf", static_cast<int>(today.year()),
                                                static_cast<unsigned>(today.month()), static_cast<unsigned>(today.day()));
    std::ofstream(stale) << "%PDF-1.4 of another patient\n";
    // Proves that the stale file would be taken for a result; without this the later checks could
    // pass merely because its name does not match.
    ASSERT_EQ(qzRiskAssessment::result_files(shared, today).size(), 1u);

    set_calculator("", workplace);
    run("&Tools > MI/stroke risk");
    ASSERT_TRUE(qzGuiTest::pump_until(
        [&] {
            // A document alone is not enough: its part is added afterwards, and reading too early
            // would find it empty.
            auto docs = qzDocuments::search_for_document(patient);
            return docs.size() == 1 && docs.front().parts().size() == 1;
        },
        10000));
    // The run's directory goes last.
    ASSERT_TRUE(qzGuiTest::pump_until([&] {
        // Counts what is left in the shared directory; one entry means that the run's own
        // directory has been removed.
        std::size_t n = 0;
        for ([[maybe_unused]] const auto& e : fs::directory_iterator(shared)) ++n;
        return n == 1;
    }));
    EXPECT_EQ(documents(patient), 1u) << "the stale result is not filed";
    EXPECT_TRUE(fs::exists(stale)) << "nor touched";
    auto doc = qzDocuments::search_for_document(patient).front();
    EXPECT_EQ(doc.read_field("comment").as_text(), "arriba: cardiovascular risk assessment");
    EXPECT_EQ(doc.parts().size(), 1u);
    // The run's own directory is gone.
    std::vector<fs::path> left;
    for (const auto& e : fs::directory_iterator(shared)) left.push_back(e.path());
    // The count alone could be met by the wrong entry, so the one left is compared by name.
    EXPECT_EQ(left, std::vector<fs::path>{stale});

    // A calculator that fails leaves nothing filed.
    cStatusTexts status;
    ::setenv("QZ_STANDIN_EXIT", "1", 1);
    run("&Tools > MI/stroke risk");
    // Waiting for the message first makes the count below meaningful: the failed run has been
    // reported by then, and the number is still that of the first run.
    EXPECT_TRUE(said(status, "Cannot run [" + calculator + "] !"));
    EXPECT_EQ(documents(patient), 1u);
}

TEST_F(cRiskCalculator, TheClientsEndStopsACalculatorStillOpenAndWaitsForItsThread)
{
    make_frame();
    const auto patient = activate_patient();
    set_calculator("", workplace);
    ::setenv("QZ_STANDIN_HOLD", "600", 1);
    run("&Tools > MI/stroke risk");
    // Ending the runs before this one is registered would prove nothing, so the test waits until
    // it is counted as pending.
    ASSERT_TRUE(qzGuiTest::pump_until([] { return qzToolsCommands::calculator_runs_pending() == 1; }, 10000));
    qzGuiTest::pump_for(500);  // the program runs
    // A steady clock, so that a change of the system time cannot distort the measured span.
    const auto t0 = std::chrono::steady_clock::now();
    qzToolsCommands::end_calculator_runs();
    const auto took = std::chrono::steady_clock::now() - t0;
    ::unsetenv("QZ_STANDIN_HOLD");
    EXPECT_LT(took, std::chrono::seconds(120)) << "it waited for the calculator to be closed";
    // Read without pumping events in between, so the call itself must have waited for the thread.
    EXPECT_EQ(qzToolsCommands::calculator_runs_pending(), 0) << "it returned before the run's thread ended";
    // Gives anything the stopped run may still have queued the chance to arrive; only then does a
    // count of 0 mean something.
    qzGuiTest::pump_for(300);
    EXPECT_EQ(documents(patient), 0u) << "a stopped run files nothing";

    // The next run goes as before.
    run("&Tools > MI/stroke risk");
    // Ending the runs must not block later ones: the same command, no longer held open, files its
    // document.
    EXPECT_TRUE(qzGuiTest::pump_until([&] { return documents(patient) == 1; }, 10000));
}

TEST_F(cRiskCalculator, RunsOnlyWhatThisUserOrTheSiteDefaultSet)
{
    make_frame();
    cStatusTexts status;
    // No calculator is configured yet either, so the message also shows that the patient is
    // checked before the configuration.
    run("&Tools > MI/stroke risk");
    EXPECT_TRUE(said(status, "Cannot assess the cardiovascular risk. No active patient.")) << "before anything starts";

    const auto patient = activate_patient();
    run("&Tools > MI/stroke risk");
    EXPECT_TRUE(said(status, "ACS risk assessment calculator not configured."));

    // Another account's value for this workplace is not run.
    set_calculator("qz-other-doc", workplace);
    run("&Tools > MI/stroke risk");
    EXPECT_TRUE(said(status, "The risk calculator set by [qz-other-doc] for this workplace is not run."));
    // Nothing signals that a program was not started, so the test allows some time before it
    // counts.
    qzGuiTest::pump_for(300);
    EXPECT_EQ(documents(patient), 0u);

    // The database owner's site default is.
    set_calculator(std::string(qzCfg::cfg_DEFAULT), std::string(qzCfg::cfg_DEFAULT));
    // Owner and workplace are both the default marker here, which makes it a site-wide value and
    // not one that some other account set.
    run("&Tools > MI/stroke risk");
    EXPECT_TRUE(qzGuiTest::pump_until([&] { return documents(patient) == 1; }, 10000));
}

TEST_F(cRiskCalculator, ArribaFilesItsPdfWithTheXmlUnderThePatientAndNothingWithoutOne)
{
    standins({"../../drugdb/standins/arriba"}, true);
    make_frame();
    cStatusTexts status;
    // Without a patient it runs, and nothing is filed.
    const fs::path args = home / "arriba-args";
    ::setenv("QZ_ARRIBA_ARGS", args.c_str(), 1);
    run("&Tools > arriba");
    ASSERT_TRUE(qzGuiTest::pump_until([&] { return fs::exists(args); }, 10000)) << "arriba ran";
    fs::remove(args);

    const auto patient = activate_patient();
    run("&Tools > arriba");
    // Filed once both parts are there (the thread creates the document first).
    ASSERT_TRUE(qzGuiTest::pump_until(
        [&] {
            auto docs = qzDocuments::search_for_document(patient);
            return docs.size() == 1 && docs.front().parts().size() == 2;
        },
        10000));
    ::unsetenv("QZ_ARRIBA_ARGS");
    // A little more time for a late extra document or status text, before the final state is read
    // afresh.
    qzGuiTest::pump_for(200);
    auto doc = qzDocuments::search_for_document(patient).front();
    EXPECT_EQ(doc.read_field("comment").as_text(), "arriba: cardiovascular risk assessment");
    auto parts = doc.parts();
    // The XML is the second part, so the order in which the two are filed matters here.
    EXPECT_EQ(parts[1].read_field("filename").as_text(), "arriba-result.xml");
    EXPECT_EQ(parts[1].read_field("obj_comment").as_text(), "XML-Daten");
    // The collector was made before both runs, so this covers the one without a patient too.
    EXPECT_FALSE(status.contains("Cannot run [arriba] !"));
}

}  // namespace
