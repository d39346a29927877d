// The procedure editor and list manager: which combinations of place, stay
// and times may be stored, what a procedure during a stay is filed under,
// and the list's rows.

#include "test_emr_support.hpp"
#include "qzGuiTestSave.hpp"
#include "qzLockWaitTestSupport.hpp"

#include "qzClinicalRecord.hpp"
#include "qzEMRStructWidgetsProcedures.hpp"
#include "qzMainMenu.hpp"
#include "qzPersonPatient.hpp"
#include "qzTestGuiThread.hpp"

#include <wx/colour.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using qzEMRGuiTest::cDialogScript;
using qzEMRGuiTest::cEMRGuiFixture;
using qzEMRStructWidgets::cProcedureEAPnl;
using qzGuiHelpers::from_wx;
using qzValue::cValue;

// Moves the current instant by whole 24-hour steps, so a negative count lies in the past. Only the
// utc member changes; whatever else pydt_now_here() sets stays as it was.
qzDateTime::cDateTime days_from_now(int days)
{
    auto t = qzDateTime::pydt_now_here();
    t.utc += std::chrono::hours(24 * days);
    return t;
}

// The patient gets two episodes in one encounter. The forms below name "appendicitis", while the
// stay is filed under "gall stones", so the episode found in a stored row tells whether the form
// or the stay decided it.
class cProcedures : public cEMRGuiFixture {
protected:
    void SetUp() override
    {
        cEMRGuiFixture::SetUp();
        // The return inside the base SetUp ends only that function, so a skip has to be asked for
        // again here before the database is used.
        if (IsSkipped()) return;
        patient = add_person("Paul", "Procedure");
        const auto enc = add_encounter(patient, "5 days");
        episode = add_episode(enc, "appendicitis");
        stay_episode = add_episode(enc, "gall stones");
        // RETURNING hands the new key back as text, hence the conversion. The stay hangs on
        // stay_episode, not on episode; the tests compare against both keys and rely on their
        // being different rows.
        stay = std::stoll(*dbo("INSERT INTO clin.hospital_stay (fk_encounter, fk_episode, clin_when, narrative) "
                               "VALUES ($1, $2, now() - '3 days'::interval, 'St. Mary') RETURNING pk",
                               {std::to_string(enc), std::to_string(stay_episode)}));
        {
            // The patient made the active one, as the search does before the page is shown.
            qzTestGuiThread::cNotTheGuiThread prepare;
            // The block ends the guard object before the events are pumped below, so it covers the
            // activation and nothing else.
            ASSERT_TRUE(qzGuiTest::activate_dated_and_wait(patient));
        }
        qzGuiTest::pump_for(30);
        // Read only after the activation, because it is the active patient's encounter that a
        // saved procedure is expected to carry. The tests compare fk_encounter with this key, not
        // with the one add_encounter() returned.
        active_encounter = qzPerson::qzCurrentPatient().patient()->get_emr()->active_encounter().pk();
    }
    void TearDown() override
    {
        // GoogleTest runs TearDown after a skipped SetUp too, so there may be no application
        // object. The patient is unset and the events this raises are handled while the fixture's
        // window still exists, before the base class tears down.
        if (wxTheApp != nullptr) {
            qzPerson::set_active_patient(qzPerson::unset_patient);
            qzGuiTest::pump_for(20);
        }
        cEMRGuiFixture::TearDown();
        qzTasks::shutdown();
    }

    // The defaults describe a form with a procedure and an episode but no date, place or stay, so
    // a test names just what differs: {.location = "clinic"} is a form that lacks only its date.
    // Designated initialisers must follow the order of declaration, so moving a member breaks the
    // tables below.
    struct cForm {
        std::optional<qzDateTime::cDateTime> date{};
        std::optional<qzDateTime::cDateTime> end{};
        bool ongoing = false;
        std::string location{};
        bool with_episode = true;
        bool with_stay = false;
        std::string procedure = "appendectomy";
    };
    // Builds a new panel as a child of the frame; the caller ends it with Destroy(). It sets
    // values only and calls none of the on_... handlers, so a test that needs their effect calls
    // them itself.
    cProcedureEAPnl* fill(const cForm& f)
    {
        auto* pnl = new cProcedureEAPnl(frame());
        pnl->m_PRW_procedure->SetText(f.procedure);
        if (f.date) pnl->m_DPRW_date->SetText({}, {.data = cValue(*f.date)});
        if (f.end) pnl->m_DPRW_end->SetText({}, {.data = cValue(*f.end)});
        pnl->m_CHBOX_ongoing->SetValue(f.ongoing);
        pnl->m_PRW_location->SetText(f.location);
        // Episode and stay are given with their keys as data, so the binding does not hang on a
        // look-up of the text. The last test of this fixture leaves the key out on purpose.
        if (f.with_episode) pnl->m_PRW_episode->SetText("appendicitis", {.data = cValue(episode)});
        if (f.with_stay) pnl->m_PRW_hospital_stay->SetText("St. Mary", {.data = cValue(stay)});
        return pnl;
    }
    // Compares whole messages, not parts of them. The list keeps growing, so a test clears it
    // before the step it wants to judge.
    bool said(const std::string& text) const
    {
        return std::find(statustexts.begin(), statustexts.end(), text) != statustexts.end();
    }
    static bool pink(wxWindow* w) { return w->GetBackgroundColour() == wxColour("pink"); }
    std::string stored(std::int64_t pk)
    {
        return dbo("SELECT concat_ws('|', narrative, coalesce(clin_where, '<NULL>'), "
                   "coalesce(fk_hospital_stay::text, '<NULL>'), fk_episode, fk_encounter, is_ongoing, soap_cat) "
                   "FROM clin.procedure WHERE pk = $1",
                   {std::to_string(pk)})
            .value_or("<none>");
    }

    std::int64_t patient = 0, episode = 0, stay_episode = 0, stay = 0, active_encounter = 0;
};

// Each row is one filled form with its expected outcome: whether it is stored and which fields
// turn pink. A refused form must leave the table as it was and name its faulty fields, and an
// accepted one must mark nothing.
TEST_F(cProcedures, OnlyOnePlaceAndTimesInOrderAreStored)
{
    // Taken once, so that the case "ended when it started" has exactly the same instant at both
    // ends. Two calls would differ by the time between them.
    const auto start = days_from_now(-10);
    struct cCase {
        const char* name;
        cForm form;
        bool stored;
        // Window names of the fields to be marked. A checked field that is not listed here must
        // not be pink.
        std::vector<std::string> pink_fields;
    };
    // The start is 10 days back. An end 11 days back is refused, an end equal to the start is
    // accepted. With "ongoing" ticked, an end 1 day back is refused and one 5 days ahead is
    // accepted. When stay and place are both given or both missing, both fields are marked, since
    // either could be the one to change.
    const std::vector<cCase> cases = {
        {"at a place", {.date = start, .location = "Dr. Who's practice"}, true, {}},
        {"both a stay and a place", {.date = start, .location = "clinic", .with_stay = true}, false,
         {"_PRW_location", "_PRW_hospital_stay"}},
        {"neither a stay nor a place", {.date = start}, false, {"_PRW_location", "_PRW_hospital_stay"}},
        {"no episode for the place", {.date = start, .location = "clinic", .with_episode = false}, false,
         {"_PRW_episode"}},
        {"ended before it started", {.date = start, .end = days_from_now(-11), .location = "clinic"}, false,
         {"_DPRW_end"}},
        {"ended when it started", {.date = start, .end = start, .location = "clinic"}, true, {}},
        {"ongoing with an end in the past",
         {.date = start, .end = days_from_now(-1), .ongoing = true, .location = "clinic"}, false, {"_DPRW_end"}},
        {"ongoing with an end ahead", {.date = start, .end = days_from_now(5), .ongoing = true, .location = "clinic"},
         true, {}},
        {"no date", {.location = "clinic"}, false, {"_DPRW_date"}},
        {"no procedure", {.date = start, .location = "clinic", .procedure = "  "}, false, {"_PRW_procedure"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        statustexts.clear();
        // Counted anew for each case because accepted forms leave their rows behind: the three
        // stored cases raise the starting count for those after them.
        const auto before = count("SELECT count(*) FROM clin.procedure");
        auto* pnl = fill(c.form);
        EXPECT_EQ(qzGuiTest::save_and_wait(pnl), c.stored);
        EXPECT_EQ(count("SELECT count(*) FROM clin.procedure"), before + (c.stored ? 1 : 0));
        EXPECT_EQ(said("Cannot save procedure."), !c.stored);
        // The fields are looked up by window name inside this panel. The result goes to pink()
        // unchecked, so the names here must match those the editor gives its fields.
        for (const char* name : {"_PRW_location", "_PRW_hospital_stay", "_PRW_episode", "_DPRW_end", "_DPRW_date",
                                 "_PRW_procedure"}) {
            const bool expected = std::find(c.pink_fields.begin(), c.pink_fields.end(), name) != c.pink_fields.end();
            EXPECT_EQ(pink(pnl->FindWindow(wxString(name))), expected) << name;
        }
        pnl->Destroy();
    }
}

TEST_F(cProcedures, AProcedureDuringAStayTakesTheStaysEpisodeAndNoPlace)
{
    // Episode and place are filled in before the stay is chosen, so that the handler has something
    // to clear. With empty fields the checks below would pass without it doing anything.
    auto* pnl = fill({.date = days_from_now(-2), .with_episode = true});
    pnl->m_PRW_location->SetText("typed before");
    pnl->m_PRW_hospital_stay->SetText("St. Mary", {.data = cValue(stay)});
    pnl->on_stay_chosen();
    EXPECT_EQ(from_wx(pnl->m_PRW_location->GetValue()), "");
    EXPECT_FALSE(pnl->m_PRW_location->IsEnabled());
    EXPECT_EQ(from_wx(pnl->m_PRW_episode->GetValue()), "");
    EXPECT_FALSE(pnl->m_PRW_episode->IsEnabled());
    // Clearing and disabling the fields happens within on_stay_chosen(), but the stay's details
    // are read in the background, so the label is checked only once reading_stay() has turned
    // false.
    ASSERT_TRUE(qzGuiTest::pump_until([&] { return !pnl->reading_stay(); }, 10000));
    EXPECT_NE(from_wx(pnl->m_LBL_hospital_details->GetLabel()).find("(St. Mary): \u00bbgall stones\u00ab"),
              std::string::npos)
        << from_wx(pnl->m_LBL_hospital_details->GetLabel());

    ASSERT_TRUE(qzGuiTest::save_and_wait(pnl));
    // The item comes from the panel, so it is used up before the panel is destroyed.
    const auto* p = pnl->data_as<qzEMRStructItems::cPerformedProcedure>();
    ASSERT_NE(p, nullptr);
    // The stay brings its own episode: the row holds "gall stones" although the form began with
    // "appendicitis". The place is null, not an empty string, and the encounter is the active one.
    EXPECT_EQ(stored(p->pk()), "appendectomy|<NULL>|" + std::to_string(stay) + "|" + std::to_string(stay_episode) +
                                   "|" + std::to_string(active_encounter) + "|f|p");
    pnl->Destroy();

    // Letting go of the stay opens place and episode again.
    auto* other = fill({});
    other->m_PRW_hospital_stay->SetText("St. Mary", {.data = cValue(stay)});
    other->on_stay_chosen();
    // Setting an empty text without data drops the key as well, so the second call of the handler
    // finds no stay and enables both fields again.
    other->m_PRW_hospital_stay->SetText("");
    other->on_stay_chosen();
    EXPECT_TRUE(other->m_PRW_location->IsEnabled());
    EXPECT_TRUE(other->m_PRW_episode->IsEnabled());
    other->Destroy();
}

// Leaving the end field decides both the tick and whether the user may change it, and ticking the
// box in turn checks the end.
TEST_F(cProcedures, EndAndOngoingFollowEachOther)
{
    struct cCase {
        const char* name;
        std::optional<qzDateTime::cDateTime> end;
        bool ongoing_before;
        bool ongoing_enabled, ongoing_ticked, end_pink;
    };
    // With the start 10 days back: no end leaves the box free and unticked; an end 3 days ahead
    // ticks and locks it; an end 3 days back takes away the tick set before and locks it; an end
    // 20 days back lies before the start, so the end is marked too.
    const std::vector<cCase> cases = {
        {"no end", std::nullopt, false, true, false, false},
        {"an end ahead", days_from_now(3), false, false, true, false},
        {"an end in the past", days_from_now(-3), true, false, false, false},
        {"an end before the start", days_from_now(-20), false, false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto* pnl = fill({.date = days_from_now(-10), .end = c.end, .ongoing = c.ongoing_before, .location = "x"});
        pnl->on_end_left();
        EXPECT_EQ(pnl->m_CHBOX_ongoing->IsEnabled(), c.ongoing_enabled);
        EXPECT_EQ(pnl->m_CHBOX_ongoing->GetValue(), c.ongoing_ticked);
        EXPECT_EQ(pink(pnl->m_DPRW_end), c.end_pink);
        pnl->Destroy();
    }
    // Ticking "Ongoing" with an end in the past marks the end.
    auto* pnl = fill({.date = days_from_now(-10), .end = days_from_now(-1), .location = "x"});
    pnl->m_CHBOX_ongoing->SetValue(true);
    // wxCheckBox::SetValue sends no event, so the handler is called by hand, after the tick it
    // reacts to is in place.
    pnl->on_ongoing_toggled();
    EXPECT_TRUE(pink(pnl->m_DPRW_end));
    pnl->Destroy();
}

// The other patient's stay has the same place and the same episode name, so a search by text alone
// would find two. Exactly one match, with the right key, shows that the patient limits the search.
TEST_F(cProcedures, TheStayWheelOffersOnlyTheActivePatientsStays)
{
    // Another patient's stay for the same reason.
    const auto other = add_person("Olga", "Other");
    const auto enc = add_encounter(other, "1 day");
    dbo("INSERT INTO clin.hospital_stay (fk_encounter, fk_episode, clin_when, narrative) "
        "VALUES ($1, $2, now(), 'St. Mary')",
        {std::to_string(enc), std::to_string(add_episode(enc, "gall stones"))});
    qzEMRStructWidgets::cHospitalStayPhraseWheel wheel(frame());
    // "gall" is found through the stay's episode and "St. M" through its place; both must lead to
    // the same stay.
    for (const char* typed : {"gall", "St. M"}) {
        // Called on the spot, so the guard object ends with the look-up and the checks run without
        // it.
        const auto found = [&] {
            // the matcher's look-up, which the wheel runs on a worker
            qzTestGuiThread::cNotTheGuiThread lookup;
            return wheel.matcher->getMatchesByPhrase(typed);
        }();
        ASSERT_EQ(found.size(), 1u) << typed;
        EXPECT_EQ(found.matches()[0].data.as_int(), stay) << typed;
        EXPECT_NE(found.matches()[0].label.find(" (St. Mary):gall stones"), std::string::npos)
            << found.matches()[0].label;
    }
    EXPECT_TRUE(wheel.selection_only);
}

// Adds, lists and edits in one run, each part working on what the one before it stored.
TEST_F(cProcedures, ProceduresAreAddedListedAndEditedThroughTheirDialogs)
{
    // Three procedures: ongoing, with an end, a one-off.
    const auto d1 = qzDateTime::wxDate2py_dt(2026, 0, 5), d2 = qzDateTime::wxDate2py_dt(2026, 1, 7),
               d3 = qzDateTime::wxDate2py_dt(2026, 2, 9), d3_end = qzDateTime::wxDate2py_dt(2026, 2, 12);
    // The March procedure is stored before the February one, which follows through the dialog. The
    // list expected below is in order of date, so it cannot come from the order of storing.
    for (auto [form, name] : std::vector<std::pair<cForm, const char*>>{
             {{.date = d1, .ongoing = true, .location = "allergy clinic", .procedure = "desensitisation"}, "ongoing"},
             {{.date = d3, .end = d3_end, .location = "ward 3", .procedure = "antibiotics iv"}, "with end"}}) {
        auto* pnl = fill(form);
        EXPECT_TRUE(qzGuiTest::save_and_wait(pnl)) << name;
        pnl->Destroy();
    }
    // The third through the editor's dialog, which stores as a task.
    {
        // The script has to exist before edit_procedure() is called, because that call returns
        // only when its dialog has closed; the steps run while the dialog is open.
        cDialogScript script({{.later = [&](wxDialog& dialog) {
            // The dialog does not hand out its form, so it is reached as the parent of a field
            // known by name.
            auto* form = dynamic_cast<cProcedureEAPnl*>(dialog.FindWindow(wxString("_PRW_procedure"))->GetParent());
            ASSERT_NE(form, nullptr);
            EXPECT_EQ(from_wx(dialog.GetTitle()), "Adding a procedure");
            form->m_PRW_procedure->SetText("stitches");
            form->m_DPRW_date->SetText({}, {.data = cValue(d2)});
            form->m_PRW_location->SetText("practice");
            form->m_PRW_episode->SetText("appendicitis", {.data = cValue(episode)});
            qzGuiTest::click(dynamic_cast<wxButton*>(dialog.FindWindow(wxString("_BTN_save"))));
        }}});
        EXPECT_TRUE(qzEMRStructWidgets::edit_procedure(frame()));
    }

    // Declared outside the block because the list goes away with its dialog; texts and items are
    // copied out while it is still open.
    std::vector<std::vector<std::string>> rows;
    std::vector<qzEMRStructItems::cPerformedProcedure> listed;
    {
        cDialogScript script({{.later = [&](wxDialog& dialog) {
            auto* dlg = dynamic_cast<qzListWidgets::cGenericListSelectorDlg*>(&dialog);
            ASSERT_NE(dlg, nullptr);
            EXPECT_EQ(from_wx(dlg->GetTitle()), "Editing performed procedures ...");
            // The rows may arrive after the dialog is shown, so reading them waits until all three
            // are there.
            ASSERT_TRUE(qzEMRGuiTest::wait_for_rows(*dlg, 3));
            for (long r = 0; r < 3; ++r) {
                rows.emplace_back();
                for (int c = 0; c < dlg->list().GetColumnCount(); ++c)
                    rows.back().push_back(from_wx(dlg->list().GetItemText(r, c)));
                listed.push_back(*dlg->list().get_item_data<qzEMRStructItems::cPerformedProcedure>(r));
            }
            dialog.EndModal(wxID_CANCEL);
        }}});
        qzEMRStructWidgets::manage_performed_procedures(frame());
    }
    // wxDate2py_dt counts months from 0, as wxDateTime does, so (2026, 0, 5) is shown as
    // 2026-01-05. An ongoing procedure says so after its date, one with an end shows both dates, a
    // one-off just its own.
    EXPECT_EQ(rows, (std::vector<std::vector<std::string>>{
                        {"2026-01-05 (ongoing)", "allergy clinic", "appendicitis", "desensitisation"},
                        {"2026-02-07", "practice", "appendicitis", "stitches"},
                        {"2026-03-09 - 2026-03-12", "ward 3", "appendicitis", "antibiotics iv"}}));

    // Edited: the one-off moves into the stay.
    ASSERT_EQ(listed.size(), 3u);
    {
        // "practice" in the place field shows that the form was filled from the item passed in.
        // listed[1] is the February row, "stitches".
        cDialogScript script({{.later = [&](wxDialog& dialog) {
            auto* form = dynamic_cast<cProcedureEAPnl*>(dialog.FindWindow(wxString("_PRW_procedure"))->GetParent());
            ASSERT_NE(form, nullptr);
            EXPECT_EQ(from_wx(dialog.GetTitle()), "Editing a procedure");
            EXPECT_EQ(from_wx(form->m_PRW_location->GetValue()), "practice");
            form->m_PRW_procedure->SetText("stitches removed");
            form->m_PRW_location->SetText("");
            form->m_PRW_hospital_stay->SetText("St. Mary", {.data = cValue(stay)});
            form->on_stay_chosen();
            // The picture is taken before the click on save, while the dialog still stands with
            // the stay filled in. create_directories accepts a directory that is already there.
            const std::filesystem::path dir = QZ_TEST_ARTEFACT_DIR;
            std::filesystem::create_directories(dir);
            EXPECT_TRUE(qzMainMenu::save_screenshot(&dialog, dir / "procedure-editor.png"));
            qzGuiTest::click(dynamic_cast<wxButton*>(dialog.FindWindow(wxString("_BTN_save"))));
        }}});
        EXPECT_TRUE(qzEMRStructWidgets::edit_procedure(frame(), listed[1]));
    }
    // Looked up under the old key, so the same row must have been changed: its place is gone and
    // its episode is now the stay's.
    EXPECT_EQ(stored(listed[1].pk()), "stitches removed|<NULL>|" + std::to_string(stay) + "|" +
                                          std::to_string(stay_episode) + "|" + std::to_string(active_encounter) +
                                          "|f|p");
}

// The episode typed, its match held up by another workstation's lock on
// the episodes: the window ticks on, the dialog holds the save (buttons and
// form disabled) until the episode is bound, then stores the procedure
// under it.
TEST_F(cProcedures, ASaveWaitsForTheEpisodeTypedWhileItsMatchIsHeldUpByALock)
{
    // Set inside the script and checked after the dialog has closed. They start as false so that a
    // script that stops early fails the test.
    bool held_meanwhile = false, answered_after_release = false;
    std::chrono::steady_clock::duration largest_gap{};
    std::size_t tick_count = 0;
    {
        cDialogScript script({{.later = [&](wxDialog& dialog) {
            auto* form = dynamic_cast<cProcedureEAPnl*>(dialog.FindWindow(wxString("_PRW_procedure"))->GetParent());
            ASSERT_NE(form, nullptr);
            auto* save = dynamic_cast<wxButton*>(dialog.FindWindow(wxString("_BTN_save")));
            ASSERT_NE(save, nullptr);
            form->m_PRW_procedure->SetText("drainage");
            form->m_DPRW_date->SetText({}, {.data = cValue(days_from_now(-1))});
            form->m_PRW_location->SetText("ward 2");
            // The procedure's own match must be finished before the lock is taken, so that the
            // episode is the only field still waiting when save is clicked.
            ASSERT_TRUE(qzGuiTest::wait_bound(*form->m_PRW_procedure));
            // ACCESS EXCLUSIVE conflicts even with a plain SELECT, so the look-up of the episode
            // waits. Held for 4 seconds, it outlasts the 1000 pumped below before the state is
            // looked at.
            qzGuiTest::cHeldLock held(_scratch, "LOCK TABLE clin.episode IN ACCESS EXCLUSIVE MODE",
                                      std::chrono::seconds(4));
            qzGuiTest::cTicks ticks;
            // Only the text, without a key: the form has to find the episode itself, and that
            // look-up runs into the lock.
            form->m_PRW_episode->SetText("appendicitis");
            qzGuiTest::click(save);
            qzGuiTest::pump_for(1000);
            held_meanwhile = form->m_PRW_episode->binding() && !save->IsEnabled() && !form->IsEnabled() &&
                             dialog.IsModal();
            qzGuiTest::pump_until([&] { return !dialog.IsModal(); }, 30000);
            // Asked as soon as the dialog is done. If the lock were still held at that point, the
            // save would not have waited for the match.
            answered_after_release = held.released();
            ticks.stop();
            largest_gap = ticks.largest_gap();
            tick_count = ticks.count();
        }}});
        EXPECT_TRUE(qzEMRStructWidgets::edit_procedure(frame()));
    }
    EXPECT_TRUE(held_meanwhile) << "the save did not wait for the episode, or the form was not held";
    EXPECT_TRUE(answered_after_release) << "stored before the lock ended: the test shows nothing";
    // largest_gap starts at zero and would pass the next check even if no tick had come, so at
    // least two ticks are required first.
    ASSERT_GE(tick_count, 2u);
    // A GUI thread stuck behind the lock would show a gap of several seconds, well above this
    // limit.
    EXPECT_LT(largest_gap, std::chrono::milliseconds(1000)) << "the GUI thread waited for the lock";
    EXPECT_EQ(count("SELECT count(*) FROM clin.procedure WHERE narrative = 'drainage' AND fk_episode = $1",
                    {std::to_string(episode)}),
              1);
}

}  // namespace
