// The views of the record's structure: the encounter editor's checks, the
// encounter type editor's rules, and promoting an episode to a health issue
// when the move that follows is refused.

#include "test_emr_support.hpp"

#include "qzClinicalRecord.hpp"
#include "qzDateTimeInput.hpp"
#include "qzEMRStructItems.hpp"
#include "qzEMRStructWidgets.hpp"
#include "qzNarrativeWidgetsTools.hpp"
#include "qzPersonPatient.hpp"

#include <wx/button.h>
#include <wx/textctrl.h>

#include <gtest/gtest.h>

#include <ctime>
#include <functional>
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

class cEncounterEditor : public cEMRGuiFixture {
protected:
    void SetUp() override
    {
        cEMRGuiFixture::SetUp();
        if (IsSkipped()) return;
        patient = add_person("Edda", "Encounter");
        encounter = add_encounter(patient, "2 hours");
        dbo("UPDATE clin.encounter SET reason_for_encounter = 'cough', started = started + '17.5 seconds', "
            "last_affirmed = started + '20 minutes' "
            "WHERE pk = $1",
            {std::to_string(encounter)});
    }
    std::string stored(const std::string& column)
    {
        return dbo("SELECT " + column + "::text FROM clin.encounter WHERE pk = $1", {std::to_string(encounter)})
            .value_or("<NULL>");
    }
    std::int64_t patient = 0, encounter = 0;
};

TEST_F(cEncounterEditor, AnIncompleteFormIsNotStored)
{
    struct cCase {
        const char* name;
        std::function<void(cEncounterEditAreaPnl&)> spoil;
    };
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
        pnl->refresh(cEncounter::load_existing(encounter));
        ASSERT_FALSE(pnl->m_PRW_encounter_type->GetData().is_null()) << "the type was not shown bound";
        c.spoil(*pnl);
        pnl->m_TCTRL_aoe->SetValue("should not arrive");
        EXPECT_FALSE(pnl->save());
        EXPECT_EQ(stored("assessment_of_encounter"), "<NULL>");
        EXPECT_EQ(stored("started"), started);
        EXPECT_EQ(stored("last_affirmed"), ended);
        pnl->Destroy();
    }
}

TEST_F(cEncounterEditor, ACompleteFormIsStoredWithClearedTextsAsNull)
{
    auto* pnl = new cEncounterEditAreaPnl(frame());
    pnl->refresh(cEncounter::load_existing(encounter));
    EXPECT_EQ(from_wx(pnl->m_TCTRL_rfe->GetValue()), "cough");
    pnl->m_TCTRL_rfe->SetValue("   ");
    pnl->m_TCTRL_aoe->SetValue("  bronchitis  ");
    pnl->m_PRW_end->SetText("2026-03-04 10:30");
    const std::string started = stored("started");
    ASSERT_TRUE(pnl->save());
    EXPECT_EQ(stored("started"), started) << "an untouched start lost its seconds";
    EXPECT_EQ(stored("reason_for_encounter"), "<NULL>");
    EXPECT_EQ(stored("assessment_of_encounter"), "bronchitis");
    EXPECT_EQ(dbo("SELECT to_char(last_affirmed, 'YYYY-MM-DD HH24:MI') FROM clin.encounter WHERE pk = $1",
                  {std::to_string(encounter)}),
              "2026-03-04 10:30");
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
    std::optional<std::string> translation_of(const std::string& description)
    {
        for (const auto& t : qzEMRStructItems::get_encounter_types())
            if (t.description == description) return t.l10n_description;
        return std::nullopt;
    }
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
    const std::vector<cCase> cases = {
        {"neither name", "", "  ", false, nullptr, nullptr},
        {"only the system name", "", " zz phone ", true, "zz phone", "zz phone"},
        {"only the local name", " zz Hausbesuch ", "", true, "zz Hausbesuch", "zz Hausbesuch"},
        {"both", "zz Videosprechstunde", "zz video", true, "zz video", "zz Videosprechstunde"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = qzEMRStructItems::get_encounter_types().size();
        auto* pnl = editor();
        pnl->m_TCTRL_l10n_name->SetValue(to_wx(c.l10n));
        pnl->m_TCTRL_name->SetValue(to_wx(c.system));
        EXPECT_EQ(pnl->save(), c.saved);
        if (!c.saved) {
            EXPECT_EQ(qzEMRStructItems::get_encounter_types().size(), before);
            EXPECT_EQ(pnl->mode(), qzEditArea::eMode::new_);
        } else {
            EXPECT_EQ(translation_of(c.stored_as), std::optional<std::string>(c.l10n_stored));
            ASSERT_NE(pnl->data_as<cEncounterTypeText>(), nullptr);
            EXPECT_EQ(pnl->data_as<cEncounterTypeText>()->description, c.stored_as);
            EXPECT_EQ(pnl->mode(), qzEditArea::eMode::edit);
            EXPECT_FALSE(pnl->m_TCTRL_name->IsEnabled()) << "the system name of a stored type is editable";
        }
        pnl->Destroy();
    }
}

TEST_F(cEncounterTypeEditor, ASystemNameTranslatedOtherwiseIsRefused)
{
    ASSERT_TRUE(qzEMRStructItems::create_encounter_type(std::string("zz tele"), "zz Telefon"));
    auto* pnl = editor();
    pnl->m_TCTRL_l10n_name->SetValue("zz Fon");
    pnl->m_TCTRL_name->SetValue("zz tele");
    EXPECT_FALSE(pnl->save());
    EXPECT_EQ(pnl->mode(), qzEditArea::eMode::new_);
    EXPECT_EQ(translation_of("zz tele"), std::optional<std::string>("zz Telefon"));
}

TEST_F(cEncounterTypeEditor, EditingChangesOnlyTheLocalNameAndNeedsIt)
{
    auto type = qzEMRStructItems::create_encounter_type(std::string("zz chart review"), "zz Aktenschau");
    ASSERT_TRUE(type);
    auto* pnl = editor(type);
    EXPECT_EQ(pnl->mode(), qzEditArea::eMode::edit);
    EXPECT_EQ(from_wx(pnl->m_TCTRL_name->GetValue()), "zz chart review");
    EXPECT_FALSE(pnl->m_TCTRL_name->IsEnabled());

    pnl->m_TCTRL_l10n_name->SetValue("  ");
    EXPECT_FALSE(pnl->save()) << "an empty local name was accepted";
    EXPECT_EQ(translation_of("zz chart review"), std::optional<std::string>("zz Aktenschau"));

    pnl->m_TCTRL_l10n_name->SetValue(" zz Durchsicht ");
    EXPECT_TRUE(pnl->save());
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
    std::string issue_of_episode()
    {
        return dbo("SELECT fk_health_issue::text FROM clin.episode WHERE pk = $1", {std::to_string(episode)})
            .value_or("<NULL>");
    }
    // What another workstation does meanwhile: the episode's store is then refused.
    std::function<void()> change_episode_elsewhere()
    {
        return [this] {
            dbo("UPDATE clin.episode SET summary = 'seen elsewhere' WHERE pk = $1", {std::to_string(episode)});
        };
    }
    std::int64_t patient = 0, encounter = 0, episode = 0;
};

TEST_F(cPromotion, ARefusedMoveDeletesOnlyAnIssueThePromotionCreated)
{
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
    qzClinicalRecord::cClinicalRecord emr(patient);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto epi = qzEMRStructItems::cEpisode::load_existing(episode);
        qzEMRStructWidgets::ePromotion result{};
        {
            cDialogScript script({
                qzEMRGuiTest::answer(wxID_NO),     // "Create new"
                qzEMRGuiTest::enter_text("cough"),  // the episode's own name: asked again
                qzEMRGuiTest::enter_text(c.new_name, change_episode_elsewhere()),
            });
            result = qzEMRStructWidgets::promote_episode_to_issue(frame(), epi, emr);
            EXPECT_EQ(script.titles.size(), 3u);
            if (script.titles.size() == 3u) {
                EXPECT_EQ(script.titles[0], "Promoting episode to health issue");
                EXPECT_EQ(script.titles[2], "Creating a new health issue ...");
            }
        }
        EXPECT_EQ(result, qzEMRStructWidgets::ePromotion::refused);
        EXPECT_EQ(issues_named(c.new_name), c.issues_after);
        EXPECT_EQ(issues_named("cough"), 1);
        EXPECT_EQ(issue_of_episode(), "<NULL>");
    }
    EXPECT_EQ(count("SELECT count(*) FROM clin.health_issue WHERE pk = $1", {std::to_string(asthma)}), 1);
}

TEST_F(cPromotion, WithoutAnIssueOfTheNameOneIsCreatedSilentlyAndTheEpisodeMoved)
{
    qzClinicalRecord::cClinicalRecord emr(patient);
    auto epi = qzEMRStructItems::cEpisode::load_existing(episode);
    {
        cDialogScript script({});
        EXPECT_EQ(qzEMRStructWidgets::promote_episode_to_issue(frame(), epi, emr),
                  qzEMRStructWidgets::ePromotion::moved);
    }
    ASSERT_EQ(issues_named("cough"), 1);
    EXPECT_EQ(issue_of_episode(), dbo("SELECT pk::text FROM clin.health_issue WHERE description = 'cough'"));
}

TEST_F(cPromotion, ARefusedMoveKeepsAnIssueThatWasThereFromTheStart)
{
    // "Use existing" with the store refused: the issue was not made here.
    add_issue("cough");
    qzClinicalRecord::cClinicalRecord emr(patient);
    auto epi = qzEMRStructItems::cEpisode::load_existing(episode);
    {
        cDialogScript script({{.now = [this](wxDialog&) {
            change_episode_elsewhere()();
            return int(wxID_YES);
        }}});
        EXPECT_EQ(qzEMRStructWidgets::promote_episode_to_issue(frame(), epi, emr),
                  qzEMRStructWidgets::ePromotion::refused);
    }
    EXPECT_EQ(issues_named("cough"), 1);
    EXPECT_EQ(issue_of_episode(), "<NULL>");
}

// ---- moving an episode into an issue ------------------------------------------------------------

TEST_F(cPromotion, TwoRunningEpisodesUnderOneIssueAreResolvedByTheUser)
{
    const std::int64_t issue = add_issue("COPD");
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
    const std::vector<cCase> cases = {
        {"cancel changes nothing", wxID_CANCEL, false, "true", "true"},
        {"close the new one", wxID_NO, true, "true", "false"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dbo("UPDATE clin.episode SET is_open = true, fk_health_issue = NULL WHERE pk = $1", {std::to_string(episode)});
        auto epi = qzEMRStructItems::cEpisode::load_existing(episode);
        bool moved = false;
        {
            cDialogScript script({qzEMRGuiTest::answer(c.answer)});
            moved = qzEMRStructWidgets::move_episode_to_issue(epi, qzEMRStructItems::cHealthIssue::load_existing(issue), true);
            ASSERT_EQ(script.titles.size(), 1u);
            EXPECT_EQ(script.titles[0], "Resolving two-running-episodes conflict");
        }
        EXPECT_EQ(moved, c.moved);
        EXPECT_EQ(open_of(running), c.running_open);
        EXPECT_EQ(open_of(episode), c.moving_open);
        EXPECT_EQ(issue_of_episode(), c.moved ? std::to_string(issue) : "<NULL>");
    }
    // A closed episode never conflicts; the old one is closed at once when chosen.
    dbo("UPDATE clin.episode SET is_open = true, fk_health_issue = NULL WHERE pk = $1", {std::to_string(episode)});
    auto epi = qzEMRStructItems::cEpisode::load_existing(episode);
    {
        cDialogScript script({qzEMRGuiTest::answer(wxID_YES)});
        EXPECT_TRUE(qzEMRStructWidgets::move_episode_to_issue(epi, qzEMRStructItems::cHealthIssue::load_existing(issue), false));
    }
    EXPECT_EQ(open_of(running), "false") << "the old episode waits for the caller's save";
    EXPECT_EQ(issue_of_episode(), "<NULL>") << "stored without save_to_backend";
}

}  // namespace

// ---- the episode wheel, the encounter list, the type manager, the episode mover -------------

namespace {

class cStructViews : public cPromotion {
protected:
    void TearDown() override
    {
        if (wxTheApp != nullptr) qzPerson::qzCurrentPatient(qzPerson::unset_patient);
        cPromotion::TearDown();
    }
    std::vector<std::string> labels(qzPhraseWheel::cPhraseWheel& wheel, const std::string& fragment)
    {
        std::vector<std::string> out;
        for (const auto& m : wheel.matcher->getMatches(fragment)) out.push_back(m.label);
        return out;
    }
};

TEST_F(cStructViews, TheEpisodeWheelOffersOnlyTheActivePatientsEpisodes)
{
    const auto other = add_person("Otto", "Other");
    add_episode(add_encounter(other), "cough of another patient");
    const auto issue = add_issue("airways");
    const auto cold = add_episode(encounter, "cold", false, std::to_string(issue));

    auto* wheel = new qzEMRStructWidgets::cEpisodeSelectionPhraseWheel(frame());
    EXPECT_EQ(labels(*wheel, "co"), std::vector<std::string>{}) << "episodes shown without an active patient";

    qzPerson::qzCurrentPatient(qzPerson::cPatient::load_shared(patient));
    EXPECT_EQ(labels(*wheel, "co"), (std::vector<std::string>{"cough", "cold (closed) - airways"}));

    // Creating from the text: blank gives nothing, a known name its episode.
    wheel->SetText("   ");
    EXPECT_TRUE(wheel->GetData({.can_create = true}).is_null());
    EXPECT_NE(std::find(statustexts.begin(), statustexts.end(), "Cannot create episode without name."),
              statustexts.end());
    // (the name without the issue part of its label)
    wheel->SetText("cold");
    const auto made = wheel->GetData({.can_create = true}, true);
    ASSERT_FALSE(made.is_null());
    EXPECT_EQ(made.as_int(), cold) << "a second episode of the same name";
    EXPECT_EQ(dbo("SELECT is_open::text FROM clin.episode WHERE pk = $1", {std::to_string(cold)}), "true");
    EXPECT_EQ(count("SELECT count(*) FROM clin.episode WHERE description = 'cold'"), 1);

    qzPerson::qzCurrentPatient(qzPerson::cPatient::load_shared(other));
    EXPECT_EQ(labels(*wheel, "co"), std::vector<std::string>{"cough of another patient"});
}

TEST_F(cStructViews, TheEncounterListMarksEmptyEncountersAndNeedsAPatient)
{
    const auto with_note = add_encounter(patient, "1 day");
    add_note(with_note, episode, "seen");
    std::vector<std::vector<std::string>> rows;
    {
        cDialogScript script({{.later = [&](wxDialog& d) {
            auto* dlg = dynamic_cast<qzListWidgets::cGenericListSelectorDlg*>(&d);
            if (dlg != nullptr && qzEMRGuiTest::wait_for_rows(*dlg, 2))
                for (long i = 0; i < 2; ++i) {
                    std::vector<std::string> cells;
                    for (int col = 0; col < dlg->list().GetColumnCount(); ++col)
                        cells.push_back(from_wx(dlg->list().GetItemText(i, col)));
                    rows.push_back(cells);
                }
            d.EndModal(wxID_CANCEL);
        }}});
        auto picked = qzEMRStructWidgets::select_encounters({.parent = frame(), .patient = patient});
        ASSERT_TRUE(std::holds_alternative<std::vector<cEncounter>>(picked));
        EXPECT_TRUE(std::get<std::vector<cEncounter>>(picked).empty());
    }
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
    EXPECT_NE(rows[1][0].find(std::to_string(today.tm_year + 1900)), std::string::npos) << rows[1][0];

    auto none = qzEMRStructWidgets::select_encounters({.parent = frame()});
    EXPECT_TRUE(std::holds_alternative<qzEMRStructWidgets::cNoPatient>(none));
    EXPECT_EQ(statustexts.back(), "Cannot list encounters. No active patient.");
}

TEST_F(cStructViews, ATypeInUseIsNotDeleted)
{
    const auto used = dbo("INSERT INTO clin.encounter_type (description) VALUES ('zz used') RETURNING pk");
    dbo("UPDATE clin.encounter SET fk_type = $1 WHERE pk = $2", {used, std::to_string(encounter)});
    {
        cDialogScript script({{.later = [&](wxDialog& d) {
            auto* dlg = dynamic_cast<qzListWidgets::cGenericListSelectorDlg*>(&d);
            if (dlg != nullptr) {
                qzGuiTest::pump_until([&] { return !dlg->refresh_running() && dlg->list().GetItemCount() > 0; });
                for (long i = 0; i < dlg->list().GetItemCount(); ++i)
                    if (dlg->list().get_item_data<cEncounterTypeText>(i)->description == "zz used")
                        dlg->set_selections({i});
                qzGuiTest::click(qzGuiTest::find<wxButton>(dlg, "_BTN_delete"));
            }
            d.EndModal(wxID_CANCEL);
        }}});
        qzEMRStructWidgets::manage_encounter_types(frame());
    }
    EXPECT_EQ(count("SELECT count(*) FROM clin.encounter_type WHERE description = 'zz used'"), 1);
    const std::string expected = "Cannot delete encounter type [zz used]. It is in use.";
    EXPECT_NE(std::find(statustexts.begin(), statustexts.end(), expected), statustexts.end());
}

TEST_F(cStructViews, TheMoveDialogMovesAnEncountersItemsToTheChosenEpisode)
{
    const auto note = add_note(encounter, episode, "dry cough");
    const auto target = add_episode(encounter, "bronchitis");
    qzPerson::qzCurrentPatient(qzPerson::cPatient::load_shared(patient));
    struct cCase {
        const char* name;
        std::optional<std::int64_t> choice;
        std::int64_t episode_after;
        bool ended;
    };
    const std::vector<cCase> cases = {
        {"nothing chosen: the dialog stays", std::nullopt, episode, false},
        {"the source itself: nothing moves", episode, episode, true},
        {"another episode", target, target, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qzNarrativeWidgets::cMoveNarrativeDlg dlg(frame(), cEncounter::load_existing(encounter), qzEMRStructItems::cEpisode::load_existing(episode));
        int result = wxID_NONE;
        {
            cDialogScript script({{.later = [&](wxDialog& d) {
                auto* m = dynamic_cast<qzNarrativeWidgets::cMoveNarrativeDlg*>(&d);
                if (c.choice) m->episode_selector().SetText("x", {.data = qzValue::cValue(*c.choice)});
                qzGuiTest::click(m->move_button());
                if (d.IsModal()) d.EndModal(wxID_CANCEL);
            }}});
            result = dlg.ShowModal();
        }
        EXPECT_EQ(result, c.ended ? wxID_OK : wxID_CANCEL);
        EXPECT_EQ(note_field(note, "fk_episode"), std::to_string(c.episode_after));
    }
}

}  // namespace

namespace {

TEST_F(cPromotion, StartingANewEncounterSwitchesTheRecordAndTellsTheUser)
{
    qzClinicalRecord::cClinicalRecord emr(patient);
    const auto before = emr.active_encounter().pk();
    std::string shown, title;
    {
        cDialogScript script({qzEMRGuiTest::read_message(shown, &title)});
        qzEMRStructWidgets::start_new_encounter(emr);
        EXPECT_NE(emr.active_encounter().pk(), before);
        EXPECT_EQ(statustexts.back(), "Started a new encounter for the active patient.");
        EXPECT_TRUE(shown.empty()) << "the information came at once";
        EXPECT_TRUE(qzGuiTest::pump_until([&] { return !shown.empty(); }, 3000));
    }
    EXPECT_EQ(shown, "\nA new encounter was started for the active patient.\n");
    EXPECT_EQ(title, "Start of new encounter");
    EXPECT_EQ(count("SELECT count(*) FROM clin.encounter WHERE fk_patient = $1", {std::to_string(patient)}), 2);
}

}  // namespace
