// The views of the record's structure: the encounter editor's checks, the
// encounter type editor's rules, and promoting an episode to a health issue
// when the move that follows is refused.

#include "test_emr_support.hpp"

#include "qzClinicalRecord.hpp"
#include "qzDateTimeInput.hpp"
#include "qzEMRStructItems.hpp"
#include "qzEMRStructWidgets.hpp"
#include "qzNarrativeWidgetsTools.hpp"
#include "qzGuiTestWaits.hpp"
#include "qzGuiTestSave.hpp"
#include "qzLog2.hpp"
#include "qzPersonPatient.hpp"
#include "qzTestGermanCatalog.hpp"
#include "qzTestGuiThread.hpp"

#include <wx/button.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using qzEMRGuiTest::cDialogScript;
using qzEMRGuiTest::cEMRGuiFixture;
using qzEMRStructItems::cEncounter;
using qzEMRStructItems::cEncounterTypeText;
using qzEMRStructWidgets::cEncounterEditAreaPnl;
using qzEMRStructWidgets::cEncounterTypeEditAreaPnl;
using qzGuiHelpers::from_wx;
using qzGuiHelpers::to_wx;

// Each test starts with one stored encounter, and stored() reads its columns straight from the
// table, past the objects of the editor. What the editor shows and what the database holds can so
// be compared separately.
class cEncounterEditor : public cEMRGuiFixture {
protected:
    void SetUp() override
    {
        cEMRGuiFixture::SetUp();
        // A skip in the base SetUp() does not end this one, so without this line the rows below
        // would be attempted without the set-up they need.
        if (IsSkipped()) return;
        patient = add_person("Edda", "Encounter");
        encounter = add_encounter(patient, "2 hours");
        // The start gets 17.5 seconds that a later test expects to find again after a save. SQL
        // computes both values from the old row, so the end lies 20 minutes after the old start,
        // that is 19 minutes 42.5 seconds after the new one.
        dbo("UPDATE clin.encounter SET reason_for_encounter = 'cough', started = started + '17.5 seconds', "
            "last_affirmed = started + '20 minutes' "
            "WHERE pk = $1",
            {std::to_string(encounter)});
    }
    // The column name is pasted into the statement, so it must be a literal of the test. The cast
    // to text lets one helper serve times and texts, and NULL comes back as "<NULL>", which
    // differs from an empty text.
    std::string stored(const std::string& column)
    {
        return dbo("SELECT " + column + "::text FROM clin.encounter WHERE pk = $1", {std::to_string(encounter)})
            .value_or("<NULL>");
    }
    // The encounter as the window that opens the editor holds it.
    cEncounter load()
    {
        // Tests run on the GUI thread, where database access is against the rule. The guard
        // exempts this read for as long as it lives.
        qzTestGuiThread::cNotTheGuiThread prepare;
        return cEncounter::load_existing(encounter);
    }
    std::int64_t patient = 0, encounter = 0;
};

TEST_F(cEncounterEditor, AnIncompleteFormIsNotStored)
{
    struct cCase {
        const char* name;
        std::function<void(cEncounterEditAreaPnl&)> spoil;
    };
    // Each case spoils one field of an otherwise complete form, so a refusal can be put down to
    // that field. In the last one the text is set without data, which leaves the wheel without a
    // chosen type.
    const std::vector<cCase> cases = {
        {"empty start", [](cEncounterEditAreaPnl& p) { p.m_PRW_start->SetText(""); }},
        {"blank start", [](cEncounterEditAreaPnl& p) { p.m_PRW_start->SetText("   "); }},
        {"unreadable start", [](cEncounterEditAreaPnl& p) { p.m_PRW_start->SetText("when the cows come home"); }},
        {"empty end", [](cEncounterEditAreaPnl& p) { p.m_PRW_end->SetText(""); }},
        {"type typed, not chosen", [](cEncounterEditAreaPnl& p) { p.m_PRW_encounter_type->SetText("in surg"); }},
    };
    const std::string started = stored("started"), ended = stored("last_affirmed");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto* pnl = new cEncounterEditAreaPnl(frame());
        pnl->refresh(load());
        // If the type were unbound from the start, the form would be refused in each case whatever
        // was spoiled, and the test would prove nothing.
        ASSERT_FALSE(pnl->m_PRW_encounter_type->GetData().is_null()) << "the type was not shown bound";
        c.spoil(*pnl);
        // A valid change in another field: if the form were stored in spite of the fault, this
        // text would show up in the table.
        pnl->m_TCTRL_aoe->SetValue("should not arrive");
        // A refusal is told by the return value alone. The callback belongs to a store that was
        // started, so it must not be called here.
        EXPECT_FALSE(pnl->start_save([](bool) { ADD_FAILURE() << "a store was answered"; }))
            << "a store was started";
        // A store that was started by mistake would answer through the event loop, so it gets a
        // moment to do so before the table is read.
        qzGuiTest::pump_for(50);
        EXPECT_EQ(stored("assessment_of_encounter"), "<NULL>");
        EXPECT_EQ(stored("started"), started);
        EXPECT_EQ(stored("last_affirmed"), ended);
        pnl->Destroy();
    }
}

TEST_F(cEncounterEditor, ACompleteFormIsStoredWithClearedTextsAsNull)
{
    // The store's copy of the edited encounter goes with it: nothing logs
    // changes as lost.
    const auto log = std::filesystem::path(testing::TempDir()) / ("encounter-editor-" + std::to_string(::getpid()) + ".log");
    // The log goes to a file of this process, so the message searched for at the end can only come
    // from this run.
    qzLog2::open_file(log);
    auto* pnl = new cEncounterEditAreaPnl(frame());
    pnl->refresh(load());
    EXPECT_EQ(from_wx(pnl->m_TCTRL_rfe->GetValue()), "cough");
    // The name is not there right after refresh(); it arrives while events are handled, hence the
    // wait.
    EXPECT_TRUE(qzGuiTest::pump_until([&] { return from_wx(pnl->m_LBL_patient->GetLabel()).find("Encounter") != std::string::npos; }))
        << "the patient's name was not shown: " << from_wx(pnl->m_LBL_patient->GetLabel());
    // Blank text has to end up as NULL and not as blanks, and the assessment loses the blanks
    // around it.
    pnl->m_TCTRL_rfe->SetValue("   ");
    pnl->m_TCTRL_aoe->SetValue("  bronchitis  ");
    pnl->m_PRW_end->SetText("2026-03-04 10:30");
    const std::string started = stored("started");
    // An optional tells "no answer yet" from the answer "not stored", which a plain bool could
    // not.
    std::optional<bool> answer;
    ASSERT_TRUE(pnl->start_save([&](bool stored) { answer = stored; }));
    ASSERT_TRUE(qzGuiTest::pump_until([&] { return answer.has_value(); }, 30000));
    EXPECT_TRUE(*answer);
    // The encounter held by the editor must have the trimmed value as well; its owner goes on
    // working with that object after the save.
    EXPECT_EQ(pnl->encounter()->assessment_of_encounter(), std::optional<std::string>("bronchitis"))
        << "the editor does not hold what was stored";
    // The start was not touched, so its 17.5 seconds must survive. Writing back a time read from
    // the text of the field could cut them off.
    EXPECT_EQ(stored("started"), started) << "an untouched start lost its seconds";
    EXPECT_EQ(stored("reason_for_encounter"), "<NULL>");
    EXPECT_EQ(stored("assessment_of_encounter"), "bronchitis");
    EXPECT_EQ(dbo("SELECT to_char(last_affirmed, 'YYYY-MM-DD HH24:MI') FROM clin.encounter WHERE pk = $1",
                  {std::to_string(encounter)}),
              "2026-03-04 10:30");
    // The log has to be written out before the file is read, or the search below could pass on a
    // text that is not complete.
    qzLog2::flush();
    std::ifstream in(log);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    // The spelling is part of the message that is searched for; correcting it here alone would
    // make the check pass whatever is logged.
    EXPECT_EQ(text.find("loosing payload changes"), std::string::npos) << text;
}

// The form scrolls inside the dialog: the dialog opens wide and tall enough
// for all of it, so that no label lies outside (in German the labels are
// longer).
TEST_F(cEncounterEditor, TheDialogOpensWithTheWholeFormInSight)
{
    qzTestGermanCatalog::cGuard german;
    // Without the German catalogue the labels would be shorter and the check would pass without
    // testing the long ones, so the test is skipped instead.
    if (!german.active()) GTEST_SKIP() << qzTestGermanCatalog::skip_reason;
    qzEMRStructWidgets::cEncounterEditAreaDlg dlg(frame(), load());
    auto& form = dlg.edit_area();
    // The least size the sizer asks for is compared with the client area that is visible. The form
    // can scroll, so nothing else would report a part that is out of sight.
    const wxSize needed = form.GetSizer()->GetMinSize();
    const wxSize shown = form.GetClientSize();
    EXPECT_GE(shown.x, needed.x) << "the form is cut on the side";
    EXPECT_GE(shown.y, needed.y) << "the form is cut at the bottom";
}

// Runs two saves in one dialog. The first is refused because the row changed after it was read;
// the second waits for a table that another connection holds for three seconds. The flags are set
// inside the dialog's script and judged after it has closed, so a failed check cannot leave the
// modal dialog open.
TEST_F(cEncounterEditor, AHeldStoreKeepsTheWindowTickingAndTheEditorLockedARefusedOneKeepsTheForm)
{
    bool refused_kept_form = false, locked_while_held = false, close_refused = false, was_released = false;
    std::chrono::steady_clock::duration largest_gap{};
    const auto set_aoe = [](wxDialog& dialog, const char* text) {
        auto* form = dynamic_cast<qzEMRStructWidgets::cEncounterEditAreaDlg&>(dialog).edit_area().m_TCTRL_aoe;
        form->SetValue(text);
    };
    {
        cDialogScript editor({{.later = [&](wxDialog& dialog) {
            auto& dlg = dynamic_cast<qzEMRStructWidgets::cEncounterEditAreaDlg&>(dialog);
            // Another workstation changed the encounter since it was read.
            dbo("UPDATE clin.encounter SET reason_for_encounter = 'seen elsewhere' WHERE pk = $1",
                {std::to_string(encounter)});
            set_aoe(dialog, "first try");
            qzGuiTest::click(dlg.save_button());
            const bool answered = qzGuiTest::pump_until([&] { return !dlg.saving(); }, 30000);
            // After a refusal the dialog must still be open, be enabled again and show the typed
            // text, so that the user loses nothing.
            refused_kept_form = answered && dlg.IsModal() && dlg.edit_area().IsEnabled() &&
                                from_wx(dlg.edit_area().m_TCTRL_aoe->GetValue()) == "first try";

            // Read again, then stored while another connection holds the table.
            {
                // The editor still holds the outdated state after the refusal, and a second save
                // from it would be refused again. The fresh encounter brings the other
                // workstation's change along.
                qzTestGuiThread::cNotTheGuiThread prepare;
                dlg.edit_area().refresh(cEncounter::load_existing(encounter));
            }
            set_aoe(dialog, "second try");
            // The lock lasts three seconds. The look after one second falls inside it, and the
            // save can only finish after it.
            qzGuiTest::cHeldTables held(_scratch.connect({.account = qzTestDb::eAccount::dbo, .read_write = true}),
                                        "clin.encounter", std::chrono::seconds(3));
            qzGuiTest::cTickRecorder timer;
            qzGuiTest::click(dlg.save_button());
            qzGuiTest::pump_for(1000);
            // Input, Save and Cancel must all be closed while the store runs, since what is typed
            // then would be in neither the store nor the answer.
            locked_while_held = dlg.saving() && !dlg.edit_area().IsEnabled() && !dlg.save_button()->IsEnabled() &&
                                !qzGuiTest::find(&dialog, "_BTN_cancel")->IsEnabled();
            // Close() returns false when the dialog vetoes it. IsModal() makes sure that the
            // dialog did not end in spite of that.
            close_refused = !dlg.Close() && dlg.IsModal();
            qzGuiTest::pump_until([&] { return !dlg.IsModal(); }, 30000);
            // Asked before join(), because join() waits for the holder to finish and the answer
            // would then be true in any case.
            was_released = held.released();
            held.join();
            largest_gap = timer.largest_gap();
        }}});
        // Loaded before the dialog opens and thus before the other workstation's change, which is
        // what makes the first save outdated.
        auto enc = load();
        EXPECT_TRUE(qzEMRStructWidgets::edit_encounter(frame(), enc));
        EXPECT_EQ(enc.assessment_of_encounter(), std::optional<std::string>("second try"));
    }
    EXPECT_TRUE(refused_kept_form);
    // Compares the start of the message only, so the reason after it may vary.
    EXPECT_NE(std::find_if(statustexts.begin(), statustexts.end(),
                           [](const std::string& t) { return t.find("Cannot save the encounter") == 0; }),
              statustexts.end())
        << "the refusal was not said";
    EXPECT_TRUE(locked_while_held) << "the editor took input while its store waited";
    EXPECT_TRUE(close_refused) << "the editor closed while its store waited";
    EXPECT_TRUE(was_released) << "stored before the lock ended: the test shows nothing";
    // A GUI thread that waited for the lock would show a gap of about three seconds. The bound of
    // one second leaves room for a slow machine and still tells the two apart.
    EXPECT_LT(largest_gap, std::chrono::milliseconds(1000)) << "the GUI thread waited for the lock";
    EXPECT_EQ(stored("assessment_of_encounter"), "second try");
    // The second save started from the row as read again, so it kept this text while adding its
    // own.
    EXPECT_EQ(stored("reason_for_encounter"), "seen elsewhere") << "the other workstation's change was lost";
}

// ---- starting a new encounter -------------------------------------------------------------

class cNewEncounter : public cEMRGuiFixture {
protected:
    void SetUp() override
    {
        cEMRGuiFixture::SetUp();
        if (IsSkipped()) return;
        patient = add_person("Nina", "Neu");
        qzTestGuiThread::cNotTheGuiThread prepare;
        // Opening the record reads the database and, for a patient without an encounter, also
        // makes the first one.
        emr = std::make_shared<qzClinicalRecord::cClinicalRecord>(patient);
    }
    void TearDown() override
    {
        // The record is let go before the base fixture takes down what it was working on.
        emr.reset();
        cEMRGuiFixture::TearDown();
    }
    std::int64_t encounters() { return count("SELECT count(*) FROM clin.encounter WHERE fk_patient = $1", {std::to_string(patient)}); }
    bool said(const std::string& start) const
    {
        return std::any_of(statustexts.begin(), statustexts.end(),
                           [&](const std::string& t) { return t.find(start) == 0; });
    }
    std::int64_t patient = 0;
    std::shared_ptr<qzClinicalRecord::cClinicalRecord> emr;
};

TEST_F(cNewEncounter, AHeldStartKeepsTheWindowTickingAndTheCommandHeldUntilTheNewEncounterIsActive)
{
    // The new patient had no encounter, so the one counted below was made by opening the record.
    // Later counts start from this one.
    const std::int64_t first = emr->active_encounter().pk();
    ASSERT_EQ(encounters(), 1);
    std::chrono::steady_clock::duration largest_gap{};
    bool held_meanwhile = false, was_released = false;
    {
        // Answers the information that follows the start. It is declared before the lock, so it is
        // still in place when that information arrives.
        cDialogScript info({{.now = [](wxDialog&) { return int(wxID_OK); }}});
        qzGuiTest::cHeldTables held(_scratch.connect({.account = qzTestDb::eAccount::dbo, .read_write = true}),
                                    "clin.encounter", std::chrono::seconds(3));
        qzGuiTest::cTickRecorder timer;
        ASSERT_TRUE(qzEMRStructWidgets::start_new_encounter(emr));
        qzGuiTest::pump_for(1000);
        // Three things at once while the table is held: the first start is still running, a second
        // one is turned away, and the record still works with the old encounter.
        held_meanwhile = qzEMRStructWidgets::starting_new_encounter() && !qzEMRStructWidgets::start_new_encounter(emr) &&
                         emr->active_encounter().pk() == first;
        ASSERT_TRUE(qzGuiTest::pump_until([] { return !qzEMRStructWidgets::starting_new_encounter(); }, 30000));
        was_released = held.released();
        held.join();
        largest_gap = timer.largest_gap();
        // The information comes with a delay. It is awaited inside the block, since a dialog
        // opened after the script had ended would find nobody to answer it.
        qzGuiTest::pump_until([&] { return info.titles.size() == 1; });  // the information after its pause
    }
    EXPECT_TRUE(held_meanwhile) << "a second start was taken, or the first answered, while the table was held";
    EXPECT_TRUE(was_released) << "started before the lock ended: the test shows nothing";
    EXPECT_LT(largest_gap, std::chrono::milliseconds(1000)) << "the GUI thread waited for the lock";
    EXPECT_NE(emr->active_encounter().pk(), first) << "the new encounter is not the active one";
    // The first encounter plus one make two, so the second call during the lock added nothing.
    EXPECT_EQ(encounters(), 2) << "one new encounter";
    EXPECT_TRUE(said("Started a new encounter"));
}

TEST_F(cNewEncounter, UnsavedChangesOfTheActiveEncounterRefuseItBeforeAnythingIsMade)
{
    const std::int64_t first = emr->active_encounter().pk();
    // Sets the value on the object without saving it, which is enough to make the encounter count
    // as changed.
    emr->active_encounter().set_assessment_of_encounter(std::string("typed, not saved"));
    EXPECT_FALSE(qzEMRStructWidgets::start_new_encounter(emr));
    // Gives a start that went ahead in spite of the refusal the time to show itself before the
    // record and the table are looked at.
    qzGuiTest::pump_for(200);
    EXPECT_FALSE(qzEMRStructWidgets::starting_new_encounter());
    EXPECT_TRUE(said("Cannot start a new encounter: the active encounter has unsaved changes"));
    EXPECT_EQ(emr->active_encounter().pk(), first);
    EXPECT_EQ(encounters(), 1);
}

// ---- encounter types --------------------------------------------------------------------

class cEncounterTypeEditor : public cEMRGuiFixture {
protected:
    void SetUp() override
    {
        cEMRGuiFixture::SetUp();
        if (IsSkipped()) return;
        // Local names are the translations in the user's language.
        dbo("SELECT i18n.force_curr_lang('de', $1)", {me()});
    }
    // The test's own reads and rows, off the rule for the GUI thread.
    std::optional<std::string> translation_of(const std::string& description)
    {
        // Looks the type up by its system name in the list as the program itself reads it. An
        // unknown name gives nullopt, which differs from a type with an empty local name.
        for (const auto& t : types())
            if (t.description == description) return t.l10n_description;
        return std::nullopt;
    }
    std::vector<cEncounterTypeText> types()
    {
        qzTestGuiThread::cNotTheGuiThread check;
        return qzEMRStructItems::get_encounter_types();
    }
    std::optional<cEncounterTypeText> make_type(const std::string& description, const std::string& l10n)
    {
        qzTestGuiThread::cNotTheGuiThread prepare;
        return qzEMRStructItems::create_encounter_type(description, l10n);
    }
    // With a type the editor opens in edit mode, without one in the mode for a new type.
    cEncounterTypeEditAreaPnl* editor(std::optional<cEncounterTypeText> type = std::nullopt)
    {
        return new cEncounterTypeEditAreaPnl(frame(), type);
    }
};

TEST_F(cEncounterTypeEditor, NewTypesNeedOneNameAndTakeItForBoth)
{
    struct cCase {
        const char* name;
        const char* l10n;
        const char* system;
        bool saved;
        const char* stored_as;  // description of the new type
        const char* l10n_stored;
    };
    // A missing name is filled from the other one, after trimming: " zz phone " alone is stored as
    // "zz phone" in both places. A name of blanks counts as missing, so the first case has no name
    // at all.
    const std::vector<cCase> cases = {
        {"neither name", "", "  ", false, nullptr, nullptr},
        {"only the system name", "", " zz phone ", true, "zz phone", "zz phone"},
        {"only the local name", " zz Hausbesuch ", "", true, "zz Hausbesuch", "zz Hausbesuch"},
        {"both", "zz Videosprechstunde", "zz video", true, "zz video", "zz Videosprechstunde"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = types().size();
        auto* pnl = editor();
        pnl->m_TCTRL_l10n_name->SetValue(to_wx(c.l10n));
        pnl->m_TCTRL_name->SetValue(to_wx(c.system));
        EXPECT_EQ(qzGuiTest::save_and_wait(pnl), c.saved);
        if (!c.saved) {
            // A refusal adds no row and leaves the editor in the mode for a new type, so the user
            // can complete the names and save again.
            EXPECT_EQ(types().size(), before);
            EXPECT_EQ(pnl->mode(), qzEditArea::eMode::new_);
        } else {
            EXPECT_EQ(translation_of(c.stored_as), std::optional<std::string>(c.l10n_stored));
            ASSERT_NE(pnl->data_as<cEncounterTypeText>(), nullptr);
            EXPECT_EQ(pnl->data_as<cEncounterTypeText>()->description, c.stored_as);
            // The editor goes over to edit mode by itself after the save. From then on the system
            // name is locked, since it is what the stored type is found by.
            EXPECT_EQ(pnl->mode(), qzEditArea::eMode::edit);
            EXPECT_FALSE(pnl->m_TCTRL_name->IsEnabled()) << "the system name of a stored type is editable";
        }
        pnl->Destroy();
    }
}

TEST_F(cEncounterTypeEditor, ASystemNameTranslatedOtherwiseIsRefused)
{
    // The system name is taken with another local name. Saving "zz Fon" under it would replace the
    // translation that exists, so the editor has to refuse.
    ASSERT_TRUE(make_type("zz tele", "zz Telefon"));
    auto* pnl = editor();
    pnl->m_TCTRL_l10n_name->SetValue("zz Fon");
    pnl->m_TCTRL_name->SetValue("zz tele");
    EXPECT_FALSE(qzGuiTest::save_and_wait(pnl));
    EXPECT_EQ(pnl->mode(), qzEditArea::eMode::new_);
    // The refusal alone is not enough: the translation from before must still be there.
    EXPECT_EQ(translation_of("zz tele"), std::optional<std::string>("zz Telefon"));
}

TEST_F(cEncounterTypeEditor, EditingChangesOnlyTheLocalNameAndNeedsIt)
{
    auto type = make_type("zz chart review", "zz Aktenschau");
    ASSERT_TRUE(type);
    auto* pnl = editor(type);
    EXPECT_EQ(pnl->mode(), qzEditArea::eMode::edit);
    EXPECT_EQ(from_wx(pnl->m_TCTRL_name->GetValue()), "zz chart review");
    EXPECT_FALSE(pnl->m_TCTRL_name->IsEnabled());

    // In edit mode the system name is not taken in place of an empty local name, unlike with a new
    // type.
    pnl->m_TCTRL_l10n_name->SetValue("  ");
    EXPECT_FALSE(qzGuiTest::save_and_wait(pnl)) << "an empty local name was accepted";
    EXPECT_EQ(translation_of("zz chart review"), std::optional<std::string>("zz Aktenschau"));

    pnl->m_TCTRL_l10n_name->SetValue(" zz Durchsicht ");
    EXPECT_TRUE(qzGuiTest::save_and_wait(pnl));
    // The type is looked up by its unchanged system name, so this also shows that the save did not
    // rename it.
    EXPECT_EQ(translation_of("zz chart review"), std::optional<std::string>("zz Durchsicht"));
    pnl->Destroy();
}

// ---- promoting an episode ---------------------------------------------------------------------

class cPromotion : public cEMRGuiFixture {
protected:
    void SetUp() override
    {
        cEMRGuiFixture::SetUp();
        if (IsSkipped()) return;
        patient = add_person("Pia", "Promote");
        encounter = add_encounter(patient);
        // The episode starts without a health issue, which is what the promotion needs and what
        // "<NULL>" stands for in the checks.
        episode = add_episode(encounter, "cough");
    }
    std::int64_t add_issue(const std::string& name)
    {
        return std::stoll(*dbo("INSERT INTO clin.health_issue (fk_encounter, description) VALUES ($1, $2) RETURNING pk",
                               {std::to_string(encounter), name}));
    }
    std::int64_t issues_named(const std::string& name)
    {
        return count("SELECT count(*) FROM clin.health_issue WHERE description = $1", {name});
    }
    // The key of the issue as text, or "<NULL>" for an episode that belongs to none.
    std::string issue_of_episode()
    {
        return dbo("SELECT fk_health_issue::text FROM clin.episode WHERE pk = $1", {std::to_string(episode)})
            .value_or("<NULL>");
    }
    // What another workstation does meanwhile: the episode's store is then refused.
    std::function<void()> change_episode_elsewhere()
    {
        // Returns the change as a function and does not make it, so a test can have it run in the
        // middle of a dialog. It has to come after the episode was loaded, because only then is
        // the loaded state outdated.
        return [this] {
            dbo("UPDATE clin.episode SET summary = 'seen elsewhere' WHERE pk = $1", {std::to_string(episode)});
        };
    }
    // The encounter and the episode as the window that opens a dialog on
    // them holds them.
    cEncounter load_encounter()
    {
        qzTestGuiThread::cNotTheGuiThread prepare;
        return cEncounter::load_existing(encounter);
    }
    qzEMRStructItems::cEpisode load_episode()
    {
        qzTestGuiThread::cNotTheGuiThread prepare;
        return qzEMRStructItems::cEpisode::load_existing(episode);
    }
    // A move or a promotion started and run to its answer.
    using cStart = std::function<void(const qzTasks::cLifetime&, qzEMRStructWidgets::cPromotionDone)>;
    // Turns a start with a later answer into a plain call: the events are handled until the answer
    // is there or 30 seconds have passed. `owner` and `result` live on this stack, so the function
    // must not return before the answer; after the time limit it fails the test and returns
    // nullopt.
    std::optional<qzEMRStructWidgets::ePromotion> run(const cStart& start)
    {
        qzTasks::cLifetime owner;
        std::optional<qzEMRStructWidgets::ePromotion> result;
        start(owner, [&result](qzEMRStructWidgets::ePromotion r) { result = r; });
        EXPECT_TRUE(qzGuiTest::pump_until([&] { return result.has_value(); }, 30000)) << "no answer";
        return result;
    }
    // Loads the episode itself, right before the start. A test that locks the table first has to
    // use the other overload with an episode it loaded earlier.
    std::optional<qzEMRStructWidgets::ePromotion> promote() { return promote(load_episode()); }
    std::optional<qzEMRStructWidgets::ePromotion> promote(const qzEMRStructItems::cEpisode& epi)
    {
        // `epi` is captured by reference, which holds because run() does not come back before the
        // answer.
        return run([this, &epi](const qzTasks::cLifetime& owner, auto done) {
            qzEMRStructWidgets::promote_episode_to_issue(frame(), epi, encounter, owner, std::move(done));
        });
    }
    std::optional<qzEMRStructWidgets::ePromotion> move_into(std::int64_t issue)
    {
        // The episode is loaded while the lambda is made, so before the move starts, and it is
        // held in the lambda itself.
        return run([this, epi = load_episode(), issue](const qzTasks::cLifetime& owner, auto done) {
            qzEMRStructWidgets::move_episode_to_issue(epi, {.issue = issue}, encounter, owner, std::move(done));
        });
    }
    std::int64_t patient = 0, encounter = 0, episode = 0;
};

// The promotion may have to make an issue before it can move the episode. If the move is then
// refused, that issue must not stay behind, while an issue that was there before must not be
// deleted.
TEST_F(cPromotion, ARefusedMoveDeletesOnlyAnIssueThePromotionCreated)
{
    // An issue with the episode's own name makes the promotion ask instead of creating one
    // silently.
    add_issue("cough");
    const std::int64_t asthma = add_issue("asthma");
    struct cCase {
        const char* name;
        const char* new_name;
        std::int64_t issues_after;  // of that name
    };
    const std::vector<cCase> cases = {
        {"a new name: the new issue goes again", "cough, chronic", 0},
        {"the name of an existing issue: it stays", "asthma", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<qzEMRStructWidgets::ePromotion> result;
        {
            // Three dialogs follow one another: "Create new", then the name "cough", which is
            // taken and therefore asked for again, then the name of the case. The change elsewhere
            // is made with the last answer, after the episode was loaded and before it is moved.
            // In the second round the UPDATE sets the same text again, which in PostgreSQL still
            // writes a new version of the row.
            cDialogScript script({
                qzEMRGuiTest::answer(wxID_NO),     // "Create new"
                qzEMRGuiTest::enter_text("cough"),  // the episode's own name: asked again
                qzEMRGuiTest::enter_text(c.new_name, change_episode_elsewhere()),
            });
            result = promote();
            // The number is checked before the titles are used as an index, because a dialog that
            // did not come would make the access go out of range.
            EXPECT_EQ(script.titles.size(), 3u);
            if (script.titles.size() == 3u) {
                EXPECT_EQ(script.titles[0], "Promoting episode to health issue");
                EXPECT_EQ(script.titles[2], "Creating a new health issue ...");
            }
        }
        EXPECT_EQ(result, qzEMRStructWidgets::ePromotion::refused);
        // "cough, chronic" was made by this promotion and is gone again, so 0. "asthma" was there
        // before and stays, so 1.
        EXPECT_EQ(issues_named(c.new_name), c.issues_after);
        EXPECT_EQ(issues_named("cough"), 1);
        EXPECT_EQ(issue_of_episode(), "<NULL>");
    }
    // Asks by key and not by name, so an issue that was deleted and made again under the same name
    // would be noticed.
    EXPECT_EQ(count("SELECT count(*) FROM clin.health_issue WHERE pk = $1", {std::to_string(asthma)}), 1);
}

TEST_F(cPromotion, WithoutAnIssueOfTheNameOneIsCreatedSilentlyAndTheEpisodeMoved)
{
    {
        // The empty script stands for "no dialog": with no issue of this name there is nothing to
        // ask.
        cDialogScript script({});
        EXPECT_EQ(promote(), qzEMRStructWidgets::ePromotion::moved);
    }
    ASSERT_EQ(issues_named("cough"), 1);
    // The issue is named after the episode, and the episode points to that very row.
    EXPECT_EQ(issue_of_episode(), dbo("SELECT pk::text FROM clin.health_issue WHERE description = 'cough'"));
}

TEST_F(cPromotion, ARefusedMoveKeepsAnIssueThatWasThereFromTheStart)
{
    // "Use existing" with the store refused: the issue was not made here.
    add_issue("cough");
    {
        // The episode is changed while the question is open, then "Use existing" is answered. The
        // first pair of brackets fetches the function, the second runs it.
        cDialogScript script({{.now = [this](wxDialog&) {
            change_episode_elsewhere()();
            return int(wxID_YES);
        }}});
        EXPECT_EQ(promote(), qzEMRStructWidgets::ePromotion::refused);
    }
    EXPECT_EQ(issues_named("cough"), 1);
    EXPECT_EQ(issue_of_episode(), "<NULL>");
}

TEST_F(cPromotion, AHeldPromotionKeepsTheWindowTickingUntilItsAnswer)
{
    // Loaded before the table is locked, so that the read is not what waits.
    const auto epi = load_episode();
    // Another workstation holds the episodes for seconds.
    qzGuiTest::cHeldTables held(_scratch.connect({.account = qzTestDb::eAccount::dbo, .read_write = true}),
                                "clin.episode", std::chrono::seconds(3));
    qzGuiTest::cTickRecorder timer;
    std::optional<qzEMRStructWidgets::ePromotion> result;
    {
        cDialogScript script({});
        // The call handles events until the answer is there, which is what lets the recorder tick
        // meanwhile.
        result = promote(epi);
    }
    // Read before join(), after which the lock has ended in any case.
    const bool was_released = held.released();
    held.join();
    EXPECT_EQ(result, qzEMRStructWidgets::ePromotion::moved);
    EXPECT_TRUE(was_released) << "moved before the lock ended: the test shows nothing";
    EXPECT_LT(timer.largest_gap(), std::chrono::milliseconds(1000)) << "the GUI thread waited for the lock";
    EXPECT_EQ(issue_of_episode(), dbo("SELECT pk::text FROM clin.health_issue WHERE description = 'cough'"));
}

// ---- moving an episode into an issue ------------------------------------------------------------

TEST_F(cPromotion, TwoRunningEpisodesUnderOneIssueAreResolvedByTheUser)
{
    const std::int64_t issue = add_issue("COPD");
    // An open episode already stands under the issue, and the episode to be moved is open too. An
    // issue can have one running episode, so the user has to decide which of them is closed.
    const std::int64_t running = add_episode(encounter, "exacerbation", true, std::to_string(issue));
    auto open_of = [this](std::int64_t pk) {
        return dbo("SELECT is_open::text FROM clin.episode WHERE pk = $1", {std::to_string(pk)}).value_or("?");
    };
    struct cCase {
        const char* name;
        int answer;
        bool moved;
        const char* running_open;
        const char* moving_open;
    };
    // "No" closes the episode that is moved, "Cancel" leaves both open and moves nothing. "Yes"
    // closes the old one and would change the starting point of the other cases, so it has its own
    // block after the loop.
    const std::vector<cCase> cases = {
        {"cancel changes nothing", wxID_CANCEL, false, "true", "true"},
        {"close the new one", wxID_NO, true, "true", "false"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Puts the moving episode back to open and without an issue, since the case before may
        // have closed or moved it.
        dbo("UPDATE clin.episode SET is_open = true, fk_health_issue = NULL WHERE pk = $1", {std::to_string(episode)});
        std::optional<qzEMRStructWidgets::ePromotion> moved;
        {
            cDialogScript script({qzEMRGuiTest::answer(c.answer)});
            moved = move_into(issue);
            // An assertion, because the title is read by index in the next line.
            ASSERT_EQ(script.titles.size(), 1u);
            EXPECT_EQ(script.titles[0], "Resolving two-running-episodes conflict");
        }
        EXPECT_EQ(moved == qzEMRStructWidgets::ePromotion::moved, c.moved);
        EXPECT_EQ(open_of(running), c.running_open);
        EXPECT_EQ(open_of(episode), c.moving_open);
        EXPECT_EQ(issue_of_episode(), c.moved ? std::to_string(issue) : "<NULL>");
    }
    // The old one closed: in the same store as the move.
    dbo("UPDATE clin.episode SET is_open = true, fk_health_issue = NULL WHERE pk = $1", {std::to_string(episode)});
    {
        // The old episode closes and the new one arrives together, so there is no moment with two
        // running episodes under the issue.
        cDialogScript script({qzEMRGuiTest::answer(wxID_YES)});
        EXPECT_EQ(move_into(issue), qzEMRStructWidgets::ePromotion::moved);
    }
    EXPECT_EQ(open_of(running), "false");
    EXPECT_EQ(open_of(episode), "true");
    EXPECT_EQ(issue_of_episode(), std::to_string(issue));

    // A closed episode never conflicts: no question.
    dbo("UPDATE clin.episode SET is_open = false, fk_health_issue = NULL WHERE pk = $1", {std::to_string(episode)});
    // The block before has closed the old episode. It must run again here, or there would be no
    // conflict that the closed one could avoid.
    dbo("UPDATE clin.episode SET is_open = true WHERE pk = $1", {std::to_string(running)});
    {
        cDialogScript script({});
        EXPECT_EQ(move_into(issue), qzEMRStructWidgets::ePromotion::moved);
        // No dialog at all was opened, and the old episode stays open below.
        EXPECT_TRUE(script.titles.empty());
    }
    EXPECT_EQ(open_of(running), "true");
    EXPECT_EQ(issue_of_episode(), std::to_string(issue));
}

}  // namespace

// ---- the episode wheel, the encounter list, the type manager, the episode mover -------------

namespace {

// Takes over the patient, the encounter and the open episode "cough" of the promotion tests. The
// views also work with the active patient, which is shared by the whole process.
class cStructViews : public cPromotion {
protected:
    void TearDown() override
    {
        // The active patient would otherwise be carried into the next test. It is unset before the
        // base teardown, while the set-up it belongs to is still there.
        if (wxTheApp != nullptr) qzPerson::qzCurrentPatient(qzPerson::unset_patient);
        cPromotion::TearDown();
    }
    std::vector<std::string> labels(qzPhraseWheel::cPhraseWheel& wheel, const std::string& fragment)
    {
        std::vector<std::string> out;
        // The matcher's look-up, which the wheel runs on a worker.
        qzTestGuiThread::cNotTheGuiThread lookup;
        // Asks the matcher directly and so skips the delay and the drop-down of the wheel; the
        // order of the labels is the order of the offers.
        for (const auto& m : wheel.matcher->getMatches(fragment)) out.push_back(m.label);
        return out;
    }
};

TEST_F(cStructViews, TheEpisodeWheelOffersOnlyTheActivePatientsEpisodes)
{
    // The text of the other patient's episode also begins with "co", so it would turn up in the
    // list if the patient were not taken into account.
    const auto other = add_person("Otto", "Other");
    add_episode(add_encounter(other), "cough of another patient");
    const auto issue = add_issue("airways");
    const auto cold = add_episode(encounter, "cold", false, std::to_string(issue));

    auto* wheel = new qzEMRStructWidgets::cEpisodeSelectionPhraseWheel(frame());
    EXPECT_EQ(labels(*wheel, "co"), std::vector<std::string>{}) << "episodes shown without an active patient";

    {
        qzTestGuiThread::cNotTheGuiThread prepare;
        EXPECT_TRUE(qzGuiTest::activate_dated_and_wait(patient));
    }
    // The running episode comes first and shows its name alone. The closed one carries its state
    // and its issue in the label, "cold (closed) - airways".
    EXPECT_EQ(labels(*wheel, "co"), (std::vector<std::string>{"cough", "cold (closed) - airways"}));

    // A text binds the episode whose label it is, from a worker; a name
    // without its label's issue part binds nothing and makes nothing: the
    // save that takes the name makes the episode in its own unit.
    wheel->SetText("cough");
    // The text is bound on a worker, so the data can be judged only after the wait. The same holds
    // for "cold" below.
    ASSERT_TRUE(qzGuiTest::wait_bound(*wheel));
    ASSERT_FALSE(wheel->GetData().is_null());
    EXPECT_EQ(wheel->GetData().as_int(), episode);
    wheel->SetText("cold");
    ASSERT_TRUE(qzGuiTest::wait_bound(*wheel));
    // "cold" is the name but not the label of the closed episode. It must not bind that episode
    // behind the user's back, nor make a second one or open it again, which the next two checks
    // cover.
    EXPECT_TRUE(wheel->GetData().is_null());
    EXPECT_EQ(count("SELECT count(*) FROM clin.episode WHERE description = 'cold'"), 1);
    EXPECT_EQ(dbo("SELECT is_open::text FROM clin.episode WHERE pk = $1", {std::to_string(cold)}), "false");

    EXPECT_TRUE(qzGuiTest::activate_dated_and_wait(other));
    // The same wheel follows the change of the patient; it was not made anew.
    EXPECT_EQ(labels(*wheel, "co"), std::vector<std::string>{"cough of another patient"});
}

TEST_F(cStructViews, TheEncounterListMarksEmptyEncountersAndNeedsAPatient)
{
    // One day back, so it sorts before the encounter of the fixture, and with a note, so it is not
    // empty. The two rows differ in both respects.
    const auto with_note = add_encounter(patient, "1 day");
    add_note(with_note, episode, "seen");
    std::vector<std::vector<std::string>> rows;
    {
        cDialogScript script({{.later = [&](wxDialog& d) {
            auto* dlg = dynamic_cast<qzListWidgets::cGenericListSelectorDlg*>(&d);
            // The rows are filled in after the dialog has opened. They are copied as text because
            // the dialog is gone when they are checked.
            if (dlg != nullptr && qzEMRGuiTest::wait_for_rows(*dlg, 2))
                for (long i = 0; i < 2; ++i) {
                    std::vector<std::string> cells;
                    for (int col = 0; col < dlg->list().GetColumnCount(); ++col)
                        cells.push_back(from_wx(dlg->list().GetItemText(i, col)));
                    rows.push_back(cells);
                }
            // Ends the dialog whatever was found, since ShowModal() would otherwise not return.
            d.EndModal(wxID_CANCEL);
        }}});
        auto picked = qzEMRStructWidgets::select_encounters({.parent = frame(), .patient = patient});
        // Cancelling gives an empty selection, which is another alternative of the variant than
        // "no patient" further down.
        ASSERT_TRUE(std::holds_alternative<std::vector<cEncounter>>(picked));
        EXPECT_TRUE(std::get<std::vector<cEncounter>>(picked).empty());
    }
    // The rows are used by index from here on. Column 5 holds the mark for an empty encounter and
    // column 6 its key.
    ASSERT_EQ(rows.size(), 2u);
    // by start: the one with the note first, then the empty one of today
    EXPECT_EQ(rows[0][5], "");
    EXPECT_EQ(rows[0][6], std::to_string(with_note));
    EXPECT_EQ(rows[1][5], "\u2713");
    EXPECT_EQ(rows[1][6], std::to_string(encounter));
    // Started today: the date keeps the year's four digits.
    const std::time_t now = std::time(nullptr);
    std::tm today{};
    ::localtime_r(&now, &today);
    // tm_year counts from 1900, so 126 stands for 2026. A date with a year of two digits would not
    // contain the four searched for.
    EXPECT_NE(rows[1][0].find(std::to_string(today.tm_year + 1900)), std::string::npos) << rows[1][0];

    // No patient is named in the call and none is active, so the function returns at once and says
    // so instead of opening an empty list.
    auto none = qzEMRStructWidgets::select_encounters({.parent = frame()});
    EXPECT_TRUE(std::holds_alternative<qzEMRStructWidgets::cNoPatient>(none));
    EXPECT_EQ(statustexts.back(), "Cannot list encounters. No active patient.");
}

TEST_F(cStructViews, ANewEncounterHeldByALockElsewhereKeepsTheWindowTickingAndTheListHeldUntilItIsMade)
{
    bool held_while_locked = false, close_refused = false, editor_shown = false, was_released = false;
    long rows_before = 0, rows_after = 0;
    std::chrono::steady_clock::duration largest_gap{};
    {
        // Two dialogs are scripted because the second opens on top of the first: the list makes
        // the encounter and then shows its editor. The first script is still waiting at that time,
        // and `editor_shown` is how the second tells it.
        cDialogScript script({{.later = [&](wxDialog& d) {
                                   auto* dlg = dynamic_cast<qzListWidgets::cGenericListSelectorDlg*>(&d);
                                   ASSERT_NE(dlg, nullptr);
                                   qzEMRGuiTest::wait_for_rows(*dlg, 1);
                                   rows_before = dlg->list().GetItemCount();
                                   auto* add = qzGuiTest::find<wxButton>(dlg, "_BTN_new");
                                   {
                                       // Another workstation holds the encounters' table for seconds.
                                       qzGuiTest::cHeldTables held(
                                           _scratch.connect({.account = qzTestDb::eAccount::dbo, .read_write = true}),
                                           "clin.encounter", std::chrono::seconds(3));
                                       qzGuiTest::cTickRecorder timer;
                                       qzGuiTest::click(add);
                                       qzGuiTest::pump_for(500);
                                       // Half a second after the click the lock still has more
                                       // than two seconds to go, so the new encounter cannot have
                                       // been made yet.
                                       held_while_locked = !add->IsEnabled() && !dlg->list().IsEnabled();
                                       close_refused = !dlg->Close();
                                       // The editor opens only when the encounter exists, so its
                                       // appearance is the sign that the lock was overcome.
                                       qzGuiTest::pump_until([&] { return editor_shown; }, 30000);
                                       was_released = held.released();
                                       held.join();
                                       largest_gap = timer.largest_gap();
                                   }
                                   // The list is read again after the editor has closed; without
                                   // this wait the old number of rows could be counted.
                                   qzEMRGuiTest::wait_for_rows(*dlg, 2);
                                   rows_after = dlg->list().GetItemCount();
                                   d.EndModal(wxID_CANCEL);
                               }},
                              // the editor of the encounter made
                              {.later = [&](wxDialog& d) {
                                   // Cancelling the editor does not take the encounter back: it
                                   // was stored before the editor opened, and the count at the end
                                   // expects two.
                                   editor_shown = true;
                                   d.EndModal(wxID_CANCEL);
                               }}});
        qzEMRStructWidgets::select_encounters({.parent = frame(), .patient = patient});
    }
    EXPECT_TRUE(held_while_locked) << "the list took input while its new encounter waited";
    EXPECT_TRUE(close_refused) << "the list closed under its new encounter";
    EXPECT_TRUE(editor_shown) << "the new encounter's editor never opened";
    EXPECT_TRUE(was_released) << "made before the lock ended: the test shows nothing";
    EXPECT_LT(largest_gap, std::chrono::milliseconds(1000)) << "the GUI thread waited for the lock";
    EXPECT_EQ(rows_before, 1);
    EXPECT_EQ(rows_after, 2) << "the list was not read again after the new encounter";
    EXPECT_EQ(count("SELECT count(*) FROM clin.encounter WHERE fk_patient = $1", {std::to_string(patient)}), 2);
}

TEST_F(cStructViews, ATypeInUseIsNotDeleted)
{
    const auto used = dbo("INSERT INTO clin.encounter_type (description) VALUES ('zz used') RETURNING pk");
    // One encounter refers to the type, which is what forbids its deletion.
    dbo("UPDATE clin.encounter SET fk_type = $1 WHERE pk = $2", {used, std::to_string(encounter)});
    {
        cDialogScript script({{.later = [&](wxDialog& d) {
            auto* dlg = dynamic_cast<qzListWidgets::cGenericListSelectorDlg*>(&d);
            if (dlg != nullptr) {
                // Both conditions are needed: before the reading begins the list is empty, and
                // while it runs the rows may still change.
                qzGuiTest::pump_until([&] { return !dlg->refresh_running() && dlg->list().GetItemCount() > 0; });
                // The type is found by the data of its row, as its place in the list depends on
                // the types that the schema brings along.
                for (long i = 0; i < dlg->list().GetItemCount(); ++i)
                    if (dlg->list().get_item_data<cEncounterTypeText>(i)->description == "zz used")
                        dlg->set_selections({i});
                qzGuiTest::click(qzGuiTest::find<wxButton>(dlg, "_BTN_delete"));
                // The refusal comes from a worker, so the dialog must stay open until it has been
                // answered.
                qzGuiTest::pump_until([&] { return !dlg->delete_running(); }, 30000);
            }
            d.EndModal(wxID_CANCEL);
        }}});
        qzEMRStructWidgets::manage_encounter_types(frame());
    }
    EXPECT_EQ(count("SELECT count(*) FROM clin.encounter_type WHERE description = 'zz used'"), 1);
    // The whole text is compared, as it has to name the type that could not be deleted.
    const std::string expected = "Cannot delete encounter type [zz used]. It is in use.";
    EXPECT_NE(std::find(statustexts.begin(), statustexts.end(), expected), statustexts.end());
}

TEST_F(cStructViews, AHeldDeleteKeepsTheWindowTickingAndTheListLockedUntilItsAnswer)
{
    dbo("INSERT INTO clin.encounter_type (description) VALUES ('zz unused')");
    // Counts the rows with this system name, read from the data behind the list and not from the
    // translated text it shows.
    auto rows_named = [](qzListWidgets::cGenericListSelectorDlg& dlg, const std::string& name) {
        long found = 0;
        for (long i = 0; i < dlg.list().GetItemCount(); ++i)
            if (dlg.list().get_item_data<cEncounterTypeText>(i)->description == name) ++found;
        return found;
    };
    // listed_after starts as true, the value that fails, so a script that never got this far
    // cannot pass the last check. The other two start as false for the same reason.
    bool locked_while_held = false, was_released = false, listed_after = true;
    std::chrono::steady_clock::duration largest_gap{};
    {
        cDialogScript script({{.later = [&](wxDialog& d) {
            auto* dlg = dynamic_cast<qzListWidgets::cGenericListSelectorDlg*>(&d);
            ASSERT_NE(dlg, nullptr);
            // The list has to be complete before the lock begins, because reading the types needs
            // the same table.
            qzGuiTest::pump_until([&] { return !dlg->refresh_running() && dlg->list().GetItemCount() > 0; });
            for (long i = 0; i < dlg->list().GetItemCount(); ++i)
                if (dlg->list().get_item_data<cEncounterTypeText>(i)->description == "zz unused")
                    dlg->set_selections({i});
            auto* remove = qzGuiTest::find<wxButton>(dlg, "_BTN_delete");
            {
                // Another workstation holds the types' table for seconds.
                qzGuiTest::cHeldTables held(
                    _scratch.connect({.account = qzTestDb::eAccount::dbo, .read_write = true}), "clin.encounter_type",
                    std::chrono::seconds(3));
                qzGuiTest::cTickRecorder timer;
                qzGuiTest::click(remove);
                qzGuiTest::pump_for(1000);
                // The delete is under way, and neither another delete nor a new choice of rows is
                // possible until it answers.
                locked_while_held = dlg->delete_running() && !remove->IsEnabled() && !dlg->list().IsEnabled();
                qzGuiTest::pump_until([&] { return !dlg->delete_running(); }, 30000);
                was_released = held.released();
                held.join();
                largest_gap = timer.largest_gap();
            }
            // Deleting is followed by a new reading of the list. Only after that does the absence
            // of the row mean anything.
            qzGuiTest::pump_until([&] { return !dlg->refresh_running(); }, 30000);
            listed_after = rows_named(*dlg, "zz unused") > 0;
            d.EndModal(wxID_CANCEL);
        }}});
        qzEMRStructWidgets::manage_encounter_types(frame());
    }
    EXPECT_TRUE(locked_while_held) << "the list took input while its delete waited";
    EXPECT_TRUE(was_released) << "deleted before the lock ended: the test shows nothing";
    EXPECT_LT(largest_gap, std::chrono::milliseconds(1000)) << "the GUI thread waited for the lock";
    EXPECT_EQ(count("SELECT count(*) FROM clin.encounter_type WHERE description = 'zz unused'"), 0);
    EXPECT_FALSE(listed_after) << "the list was not read again after the delete";
}

TEST_F(cStructViews, TheMoveDialogMovesAnEncountersItemsToTheChosenEpisode)
{
    const auto note = add_note(encounter, episode, "dry cough");
    const auto target = add_episode(encounter, "bronchitis");
    {
        qzTestGuiThread::cNotTheGuiThread prepare;
        EXPECT_TRUE(qzGuiTest::activate_dated_and_wait(patient));
    }
    struct cCase {
        const char* name;
        std::optional<std::int64_t> choice;
        std::int64_t episode_after;
        bool ended;
    };
    // The order matters, as the three cases share one note: the first two leave it in its episode,
    // and only the last one moves it.
    const std::vector<cCase> cases = {
        {"nothing chosen: the dialog stays", std::nullopt, episode, false},
        {"the source itself: nothing moves", episode, episode, true},
        {"another episode", target, target, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qzNarrativeWidgets::cMoveNarrativeDlg dlg(frame(), load_encounter(), load_episode());
        // A value that neither way of ending the dialog gives, so a dialog that did not run could
        // not be taken for a result.
        int result = wxID_NONE;
        {
            cDialogScript script({{.later = [&](wxDialog& d) {
                auto* m = dynamic_cast<qzNarrativeWidgets::cMoveNarrativeDlg*>(&d);
                // The data is set together with the text, so the episode counts as chosen although
                // "x" is not its name. In the first case the selector stays empty.
                if (c.choice) m->episode_selector().SetText("x", {.data = qzValue::cValue(*c.choice)});
                qzGuiTest::click(m->move_button());
                qzGuiTest::pump_until([&] { return !m->moving(); }, 30000);
                // Where the dialog closed by itself there is nothing to do. Where it stayed open,
                // as with nothing chosen, it is ended here, and the result is then wxID_CANCEL.
                if (d.IsModal()) d.EndModal(wxID_CANCEL);
            }}});
            result = dlg.ShowModal();
        }
        EXPECT_EQ(result, c.ended ? wxID_OK : wxID_CANCEL);
        // The source itself ends the dialog with OK as well, so only the note in the table shows
        // whether something was moved.
        EXPECT_EQ(note_field(note, "fk_episode"), std::to_string(c.episode_after));
    }
}

TEST_F(cStructViews, AHeldMoveKeepsTheWindowTickingAndTheDialogLockedUntilItsAnswer)
{
    const auto note = add_note(encounter, episode, "dry cough");
    const auto target = add_episode(encounter, "bronchitis");
    qzNarrativeWidgets::cMoveNarrativeDlg dlg(frame(), load_encounter(), load_episode());
    bool locked_while_held = false, close_refused = false, was_released = false;
    std::chrono::steady_clock::duration largest_gap{};
    {
        cDialogScript script({{.later = [&](wxDialog& d) {
            auto* m = dynamic_cast<qzNarrativeWidgets::cMoveNarrativeDlg*>(&d);
            // The dialog reads the notes when it opens. That has to be over before their table is
            // locked, or the wait would be that of the reading and not of the move.
            qzGuiTest::pump_until([&] { return !m->reading(); }, 30000);
            EXPECT_NE(from_wx(qzGuiTest::find<wxStaticText>(&d, "LBL_narrative")->GetLabel()).find("dry cough"),
                      std::string::npos)
                << "the notes to move were not shown";
            m->episode_selector().SetText("bronchitis", {.data = qzValue::cValue(target)});
            qzGuiTest::cHeldTables held(_scratch.connect({.account = qzTestDb::eAccount::dbo, .read_write = true}),
                                        "clin.clin_narrative", std::chrono::seconds(3));
            qzGuiTest::cTickRecorder timer;
            qzGuiTest::click(m->move_button());
            qzGuiTest::pump_for(1000);
            // The button, Cancel and the choice of the episode are all closed, so the target
            // cannot be changed under the running move.
            locked_while_held = m->moving() && !m->move_button()->IsEnabled() &&
                                !qzGuiTest::find(&d, "_BTN_cancel")->IsEnabled() && !m->episode_selector().IsEnabled();
            close_refused = !d.Close() && d.IsModal();
            // The dialog ends itself once the move has been answered, so this waits for the end of
            // the modal state.
            qzGuiTest::pump_until([&] { return !d.IsModal(); }, 30000);
            was_released = held.released();
            held.join();
            largest_gap = timer.largest_gap();
            // Reached with an open dialog only if the move did not succeed in time. Ending it lets
            // the test fail on its result instead of hanging.
            if (d.IsModal()) d.EndModal(wxID_CANCEL);
        }}});
        EXPECT_EQ(dlg.ShowModal(), wxID_OK);
    }
    EXPECT_TRUE(locked_while_held) << "the dialog took input while its move waited";
    EXPECT_TRUE(close_refused) << "the dialog closed while its move waited";
    EXPECT_TRUE(was_released) << "moved before the lock ended: the test shows nothing";
    EXPECT_LT(largest_gap, std::chrono::milliseconds(1000)) << "the GUI thread waited for the lock";
    EXPECT_EQ(note_field(note, "fk_episode"), std::to_string(target));
}

}  // namespace

namespace {

TEST_F(cPromotion, StartingANewEncounterSwitchesTheRecordAndTellsTheUser)
{
    // The function around it ends the exemption for the GUI thread as soon as the record is open,
    // so the start below runs under the normal rule.
    const auto emr = [this] {
        qzTestGuiThread::cNotTheGuiThread prepare;
        return std::make_shared<qzClinicalRecord::cClinicalRecord>(patient);
    }();
    const auto before = emr->active_encounter().pk();
    std::string shown, title;
    {
        // Stores the text and the title of the information for the checks at the end. The text
        // stays empty until the dialog appears.
        cDialogScript script({qzEMRGuiTest::read_message(shown, &title)});
        ASSERT_TRUE(qzEMRStructWidgets::start_new_encounter(emr));
        ASSERT_TRUE(qzGuiTest::pump_until([] { return !qzEMRStructWidgets::starting_new_encounter(); }, 30000));
        EXPECT_NE(emr->active_encounter().pk(), before);
        ASSERT_FALSE(statustexts.empty());
        EXPECT_EQ(statustexts.back(), "Started a new encounter for the active patient.");
        // The status text is there as soon as the start is over, while the dialog comes after a
        // pause. Both are awaited inside the block, where the script can still answer.
        EXPECT_TRUE(shown.empty()) << "the information came at once";
        EXPECT_TRUE(qzGuiTest::pump_until([&] { return !shown.empty(); }, 3000));
    }
    EXPECT_EQ(shown, "\nA new encounter was started for the active patient.\n");
    EXPECT_EQ(title, "Start of new encounter");
    EXPECT_EQ(count("SELECT count(*) FROM clin.encounter WHERE fk_patient = $1", {std::to_string(patient)}), 2);
}

}  // namespace
