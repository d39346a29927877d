// The EMR journal page: the same text as the journal export, built on a
// worker, for the active patient only, and a long one put in without
// keeping the window from answering.

#include "test_emr_support.hpp"

#include "qzEMRJournal.hpp"
#include "qzEMRJournalPlugin.hpp"
#include "qzMainMenu.hpp"
#include "qzPerson.hpp"
#include "qzPersonPatient.hpp"
#include "qzPlugin.hpp"

#include <wx/app.h>
#include <wx/textctrl.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>

namespace {

using qzEMRGuiTest::cEMRGuiFixture;
using qzEMRJournalWidgets::cEMRJournalPanel;
using qzGuiHelpers::from_wx;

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
    std::string exported(std::int64_t patient)
    {
        qzTestGuiThread::cNotTheGuiThread own_check;
        std::ostringstream out;
        qzEMRJournal::cEMRJournalExporter().export_journal(out, std::make_shared<qzPerson::cIdentity>(qzPerson::cIdentity::load_existing(patient)));
        return undated(out.str());
    }
    std::string shown(cEMRJournalPanel& page)
    {
        EXPECT_TRUE(qzGuiTest::pump_until([&] { return !page.loading(); }, 10000));
        return from_wx(page.text()->GetValue());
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
    EXPECT_EQ(from_wx(page->text()->GetValue()), "No EMR data loaded.");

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

    EXPECT_TRUE(qzEMRGuiTest::activate(anna));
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
    EXPECT_TRUE(qzEMRGuiTest::activate(bert));
    EXPECT_TRUE(qzGuiTest::pump_until(
        [&] { return !page->loading() && from_wx(page->text()->GetValue()).find("wardrobe") != std::string::npos; },
        10000));
    EXPECT_EQ(undated(from_wx(page->text()->GetValue())), exported(bert));
}

TEST_F(cEMRJournalPage, ALongJournalGoesInWhileTheWindowAnswersAndAChangeMeanwhileLeavesOnlyTheNewOne)
{
    auto plugin = qzPlugin::instantiate_plugin("gui", "qzEMRJournalPlugin");
    frame()->SetClientSize(1000, 700);
    auto* page = dynamic_cast<cEMRJournalPanel*>(plugin->GetWidget(frame()));
    ASSERT_NE(page, nullptr);
    frame()->Layout();

    // A journal of megabytes, its notes made in one statement.
    const auto anna = add_person("Anna", "Langakte");
    // Born, as the activation below makes her (a record without is stopped by a warning).
    dbo("UPDATE dem.identity SET dob = '1970-01-01' WHERE pk = $1", {std::to_string(anna)});
    const auto enc = add_encounter(anna, "3 days");
    const auto ep = add_episode(enc, "knee pain");
    dbo("INSERT INTO clin.clin_narrative (fk_encounter, fk_episode, narrative, soap_cat) "
        "SELECT $1, $2, 'Befund ' || g || ': ' || repeat('Schmerz im Knie beim Treppensteigen, ', 30), 's' "
        "FROM generate_series(1, 2000) g",
        {std::to_string(enc), std::to_string(ep)});
    const std::string whole = exported(anna);
    ASSERT_GT(whole.size(), 2'000'000u);
    const long whole_chars = static_cast<long>(wxString::FromUTF8(whole).length());
    const auto bert = add_person("Bert", "Kurzakte");
    const auto enc_b = add_encounter(bert, "1 day");
    add_note(enc_b, add_episode(enc_b, "back pain"), "lifted a wardrobe");

    EXPECT_TRUE(qzEMRGuiTest::activate(anna));
    page->repopulate_ui();
    ASSERT_TRUE(qzGuiTest::pump_until(
        [&] { return !from_wx(page->text()->GetValue()).starts_with("No EMR data loaded."); }, 30000));
    // The text has begun to go in. Given it whole in one event, the page
    // would hold all of it by the time an event posted now is served; in
    // slices the event comes first, whatever the machine's speed.
    long served_at = -1;
    bool served_while_loading = false;
    wxTheApp->CallAfter([&] {
        served_at = page->text()->GetLastPosition();
        served_while_loading = page->loading();
    });
    ASSERT_TRUE(qzGuiTest::pump_until([&] { return served_at >= 0; }, 30000));
    EXPECT_TRUE(served_while_loading);
    EXPECT_LT(served_at, whole_chars / 4) << "of " << whole_chars << " characters";
    EXPECT_EQ(undated(shown(*page)), whole);

    // A change while the long text goes in leaves the new patient's text
    // alone, none of the old one's slices after it.
    page->repopulate_ui();
    ASSERT_TRUE(qzGuiTest::pump_until(
        [&] { return page->loading() && page->text()->GetLastPosition() < whole_chars / 2; }, 30000));
    EXPECT_TRUE(qzEMRGuiTest::activate(bert));
    EXPECT_TRUE(qzGuiTest::pump_until(
        [&] { return !page->loading() && from_wx(page->text()->GetValue()).find("wardrobe") != std::string::npos; },
        30000));
    qzGuiTest::pump_for(100);
    EXPECT_EQ(undated(from_wx(page->text()->GetValue())), exported(bert));
}

}  // namespace
