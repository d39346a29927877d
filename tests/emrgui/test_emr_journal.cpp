// The EMR journal page: the same text as the journal export, read on
// workers, for the active patient only; a long one opens at its newest line
// and stays there while the older part comes, a record held by another
// workstation keeps the window answering, and a change of patient meanwhile
// never mixes two journals.

#include "test_emr_support.hpp"

#include "qzEMRJournal.hpp"
#include "qzEMRJournalPlugin.hpp"
#include "qzMainMenu.hpp"
#include "qzPerson.hpp"
#include "qzPersonPatient.hpp"
#include "qzPlugin.hpp"
#include "qzGuiTestWaits.hpp"
#include "qzTestGuiThread.hpp"

#include <wx/app.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <utility>

namespace {

using qzEMRGuiTest::cEMRGuiFixture;
using qzEMRJournalWidgets::cEMRJournalPanel;

class cEMRJournalPage : public cEMRGuiFixture {
protected:
    void TearDown() override
    {
        if (wxTheApp != nullptr) qzPerson::qzCurrentPatient(qzPerson::unset_patient);
        cEMRGuiFixture::TearDown();
    }
    // The export's text without its time of export, which differs by the
    // seconds between the two builds.
    static std::string undated(std::string text)
    {
        if (const auto at = text.rfind("Exported: "); at != std::string::npos) text.erase(at);
        return text;
    }
    // The patient made active as the fixture's step (its record opened on
    // the test's thread); the page, told of the change afterwards, reads on
    // its own workers.
    static void activate(std::int64_t patient)
    {
        qzTestGuiThread::cNotTheGuiThread fixture;
        qzPerson::qzCurrentPatient(qzPerson::cPatient::load_shared(patient));
    }
    std::string exported(std::int64_t patient)
    {
        qzTestGuiThread::cNotTheGuiThread check;
        std::ostringstream out;
        qzEMRJournal::cEMRJournalExporter().export_journal(out, std::make_shared<qzPerson::cIdentity>(qzPerson::cIdentity::load_existing(patient)));
        return undated(out.str());
    }
    std::string shown(cEMRJournalPanel& page)
    {
        EXPECT_TRUE(qzGuiTest::pump_until([&] { return !page.loading(); }, 10000));
        return page.view()->text();
    }
};

TEST_F(cEMRJournalPage, ShowsTheJournalExportOfTheActivePatientAndFollowsAChange)
{
    auto plugin = qzPlugin::instantiate_plugin("gui", "qzEMRJournalPlugin");
    ASSERT_NE(plugin, nullptr) << "not registered";
    EXPECT_EQ(plugin->name(), "EMR journal");
    EXPECT_EQ(plugin->MenuInfo(), (qzPlugin::cMenuInfo{"emr_show", "Chronological &journal"}));
    EXPECT_FALSE(plugin->can_receive_focus()) << "without a patient";

    frame()->SetClientSize(1000, 700);
    auto* page = dynamic_cast<cEMRJournalPanel*>(plugin->GetWidget(frame()));
    ASSERT_NE(page, nullptr);
    frame()->Layout();
    EXPECT_EQ(page->view()->text(), "No EMR data loaded.");

    page->repopulate_ui();
    EXPECT_EQ(shown(*page).rfind("An error occurred while retrieving the EMR", 0), 0u) << "no patient";

    const auto anna = add_person("Anna", "Journal");
    const auto enc = add_encounter(anna, "2 days");
    const auto ep = add_episode(enc, "sore throat");
    add_note(enc, ep, "sore throat since Sunday");
    add_note(enc, ep, "tonsils red, no pus", "o");
    const auto bert = add_person("Bert", "Other");
    const auto enc_b = add_encounter(bert, "1 day");
    add_note(enc_b, add_episode(enc_b, "back pain"), "lifted a wardrobe");

    activate(anna);
    EXPECT_TRUE(plugin->can_receive_focus());
    page->repopulate_ui();
    const std::string text = shown(*page);
    EXPECT_EQ(undated(text), exported(anna));
    EXPECT_NE(text.find("tonsils red"), std::string::npos);
    EXPECT_EQ(text.find("wardrobe"), std::string::npos) << "another patient's note";
    qzGuiTest::pump_for(300);  // painted before the picture
    const std::filesystem::path dir = QZ_TEST_ARTEFACT_DIR;
    std::filesystem::create_directories(dir);
    EXPECT_TRUE(qzMainMenu::save_screenshot(frame(), dir / "emr-journal.png"));

    // A patient change while the page is shown builds the new journal.
    activate(bert);
    EXPECT_TRUE(qzGuiTest::pump_until(
        [&] { return !page->loading() && page->view()->text().find("wardrobe") != std::string::npos; },
        10000));
    EXPECT_EQ(undated(page->view()->text()), exported(bert));
}

class cLongJournal : public cEMRJournalPage {
protected:
    void SetUp() override
    {
        cEMRJournalPage::SetUp();
        if (IsSkipped()) return;
        auto plugin = qzPlugin::instantiate_plugin("gui", "qzEMRJournalPlugin");
        frame()->SetClientSize(1000, 700);
        page = dynamic_cast<cEMRJournalPanel*>(plugin->GetWidget(frame()));
        ASSERT_NE(page, nullptr);
        frame()->Layout();
        // A journal of megabytes, its notes made in one statement, many more
        // than the page reads first.
        anna = add_person("Anna", "Langakte");
        const auto enc = add_encounter(anna, "3 days");
        const auto ep = add_episode(enc, "knee pain");
        dbo("INSERT INTO clin.clin_narrative (fk_encounter, fk_episode, narrative, soap_cat, clin_when) "
            "SELECT $1, $2, 'Befund ' || g || ': ' || repeat('Schmerz im Knie beim Treppensteigen, ', 30), 's', "
            "now() - interval '3 days' + g * interval '1 minute' FROM generate_series(1, 2000) g",
            {std::to_string(enc), std::to_string(ep)});
        whole = exported(anna);
        ASSERT_GT(whole.size(), 2'000'000u);
        bert = add_person("Bert", "Kurzakte");
        const auto enc_b = add_encounter(bert, "1 day");
        add_note(enc_b, add_episode(enc_b, "back pain"), "lifted a wardrobe");
    }
    bool journal_shown() const { return page->view()->text().starts_with("Chronological EMR Journal"); }
    bool last_line_shown() const { return page->view()->last_shown_line() + 1 == page->view()->line_count(); }

    cEMRJournalPanel* page = nullptr;
    std::int64_t anna = 0, bert = 0;
    std::string whole;
};

TEST_F(cLongJournal, OpensAtTheNewestNotesAndStaysThereWhileTheOlderPartComes)
{
    activate(anna);
    page->repopulate_ui();
    // Looked at on every turn of the event loop until all is in.
    std::size_t first_lines = 0, turns_shown = 0, turns_away = 0;
    ASSERT_TRUE(qzGuiTest::pump_until(
        [&] {
            if (!journal_shown()) return false;
            if (first_lines == 0) first_lines = page->view()->line_count();
            ++turns_shown;
            turns_away += !last_line_shown();
            return !page->loading();
        },
        30000));
    const std::string text = page->view()->text();
    EXPECT_EQ(undated(text), whole);
    EXPECT_LT(first_lines, page->view()->line_count() / 4) << "the newest notes came alone first";
    EXPECT_EQ(turns_away, 0u) << "of " << turns_shown << " turns the last line was out of view";
    qzGuiTest::pump_for(100);
    EXPECT_TRUE(last_line_shown());
}

TEST_F(cLongJournal, ARecordHeldByAnotherWorkstationKeepsTheWindowAnsweringUntilItComes)
{
    activate(anna);
    const std::string before = page->view()->text();
    qzGuiTest::cHeldLock held(_scratch, "LOCK TABLE clin.clin_narrative IN ACCESS EXCLUSIVE MODE",
                              std::chrono::seconds(3));
    qzGuiTest::cTicks ticks;
    page->repopulate_ui();
    const bool arrived = qzGuiTest::pump_until([&] { return !page->loading(); }, 30000);
    const bool was_released = held.released();
    ticks.stop();
    held.join();

    ASSERT_TRUE(arrived) << "the journal never arrived";
    EXPECT_TRUE(was_released) << "the read did not wait for the lock: the test shows nothing";
    ASSERT_GE(ticks.count(), 2u);
    EXPECT_LT(ticks.largest_gap(), std::chrono::milliseconds(1500)) << "the GUI thread waited for the lock";
    EXPECT_EQ(undated(page->view()->text()), whole);
}

TEST_F(cLongJournal, AChangeOfPatientWhileTheJournalComesNeverMixesTheTwo)
{
    activate(anna);
    // At the first part shown (the older part still to come), and at the
    // first text shown (nothing read yet).
    for (const bool at_first_part : {true, false}) {
        SCOPED_TRACE(at_first_part ? "after the newest notes" : "before anything came");
        page->repopulate_ui();
        ASSERT_TRUE(qzGuiTest::pump_until(
            [&] { return at_first_part ? journal_shown() && page->loading() : page->loading(); }, 30000));
        activate(bert);
        bool mixed = false;
        ASSERT_TRUE(qzGuiTest::pump_until(
            [&] {
                const std::string& text = page->view()->text();
                mixed = mixed || (text.find("wardrobe") != std::string::npos && text.find("Knie") != std::string::npos);
                return !page->loading() && text.find("wardrobe") != std::string::npos;
            },
            30000));
        qzGuiTest::pump_for(200);
        EXPECT_FALSE(mixed);
        EXPECT_EQ(undated(page->view()->text()), exported(bert));
        activate(anna);
        ASSERT_TRUE(qzGuiTest::pump_until([&] { return !page->loading(); }, 30000));
    }
}

}  // namespace
