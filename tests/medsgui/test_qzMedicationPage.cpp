// The Medication page and its dialogs against the test database: the demo
// patient's intakes in both groupings and filters, an intake added, stopped
// and turned into an allergy through the editor, a store that meets a row
// changed elsewhere, the editor's check of the start date, the drug dialog's
// components, the printed medication list, a prescription with a forged
// drug, FreeDiams started from the stored path (or the failure told), also
// while another workstation holds the patient's names, and the allergy
// manager that writes nothing by being opened.

#include "test_meds_support.hpp"

#include "qzGuiTest.hpp"
#include "qzGuiTestWaits.hpp"
#include "qzPageTestSupport.hpp"
#include "qzTestDb.hpp"
#include "qzTestGuiThread.hpp"

#include "qzAllergyWidgets.hpp"
#include "qzBackendListener.hpp"
#include "qzCfg.hpp"
#include "qzClinicalRecord.hpp"
#include "qzDispatcherEvents.hpp"
#include "qzExportLatexForms.hpp"
#include "qzForms.hpp"
#include "qzListWidgets.hpp"
#include "qzGuiBroker.hpp"
#include "qzGuiHelpers.hpp"
#include "qzMainMenu.hpp"
#include "qzMedicationWidgets.hpp"
#include "qzPG2.hpp"
#include "qzPersonPatient.hpp"
#include "qzSurgery.hpp"
#include "qzTasks.hpp"
#include "qzTestGuiThread.hpp"
#include "qzTools.hpp"
#include "qzTopPanel.hpp"

#include <wx/checkbox.h>
#include <wx/msgdlg.h>
#include <wx/radiobut.h>
#include <wx/sizer.h>
#include <wx/textctrl.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#ifndef QZ_TEST_ARTEFACT_DIR
// Without a directory from the build, the screenshot test writes medication-page.png into the
// working directory.
#define QZ_TEST_ARTEFACT_DIR "."
#endif

namespace qzMedicationPage_test {

namespace fs = std::filesystem;
using namespace qzMedicationWidgets;
using qzGuiHelpers::from_wx;
using qzGuiHelpers::to_wx;
using qzGuiTest::click;
using qzGuiTest::find;
using qzGuiTest::pump_until;
using testing::HasSubstr;

using cDirectAnswers = qzGuiTest::cDialogScript;

// Tests load or change data first, then call open_page, which starts the listener, builds the
// page, activates the patient and waits for the fill. After that they act on controls by name and
// read back three ways: the grid's cells, the status messages and the database. Anything that
// changes the filters or the data needs wait_filled or shows_soon before the grid is read again.
class cMedicationPage : public qzGuiTest::cPageFixture<qzMedsTest::cMedsFixture> {
protected:
    cMedicationPage() : cPageFixture("medication", wxSize(1000, 700)) {}
    void SetUp() override
    {
        cPageFixture::SetUp();
        // A skip or a fatal failure in the base class's SetUp returns only from that function, so
        // both are asked for here before going on.
        if (IsSkipped() || HasFatalFailure()) return;
        qzClinicalRecord::reset_func_ask_user();
    }
    void TearDown() override
    {
        // The page goes before the listener it hears.
        close_frame();
        // The listener holds a connection of its own to the scratch database, so it ends before
        // the base class cleans up.
        m_listener.reset();
        cPageFixture::TearDown();
    }

    // The patient active and the page filled for them.
    cCurrentSubstancesPnl* open_page(std::int64_t patient)
    {
        // Changes reach the page as the database announces them, with a
        // poll round of half a minute: what shows sooner came on the
        // notification.
        {
            // the client starts its listener with the login, before its window
            qzTestGuiThread::cNotTheGuiThread before_the_window;
            // The listener gets a raw connection to the scratch database, apart from those the
            // page reads with. A test that builds its widgets without open_page runs with no
            // listener.
            m_listener = std::make_unique<qzBackendListener::cListener>(
                qzPG2::get_raw_connection({.dsn = _scratch.dsn()}),
                qzBackendListener::cOptions{.poll_interval = std::chrono::seconds(30)});
        }
        // The page is built before the patient becomes active, so it lives through a change of
        // patient instead of finding one already there.
        m_page = place(new cCurrentSubstancesPnl(frame()));
        {
            // the patient the fixture loads for the page
            qzTestGuiThread::cNotTheGuiThread prepare;
            EXPECT_TRUE(qzPerson::set_active_patient(qzPerson::cPatient::load_shared(patient)));
        }
        wait_filled();
        return m_page;
    }
    // Needed after each change of a filter or grouping, since the grid is filled asynchronously
    // and would still show the old rows. Each round asks for the refill again and ends once the
    // data is not stale and no fill is running.
    void wait_filled()
    {
        qzGuiTest::pump_for(30);  // the queued receivers of a change first
        EXPECT_TRUE(pump_until([&] {
            m_page->repopulate_ui();
            return !m_page->data_stale() && !m_page->grid().filling();
        }));
    }
    cCurrentSubstancesGrid& grid() { return m_page->grid(); }
    std::vector<std::string> column(int c)
    {
        // Gives the displayed text in row order, so comparing the whole vector also checks the
        // sorting and where a repeated group name is left blank.
        std::vector<std::string> out;
        for (int r = 0; r < grid().GetNumberRows(); ++r) out.push_back(from_wx(grid().GetCellValue(r, c)));
        return out;
    }
    std::vector<std::string> labels()
    {
        // The number of columns is read from the grid and not assumed, because it changes with the
        // filters: eight with the "OK?" column, seven without it.
        std::vector<std::string> out;
        for (int c = 0; c < grid().GetNumberCols(); ++c) out.push_back(from_wx(grid().GetColLabelValue(c)));
        return out;
    }
    bool has_substance(const std::string& substance)
    {
        // Looks at the intakes behind the rows and not at cell text, so it works in both
        // groupings, although the substance column moves from 1 to 2 when grouping by brand.
        for (const auto& r : grid().shown())
            if (r.intake.substance() == substance) return true;
        return false;
    }
    // Within ten seconds, far below the listener's poll round.
    bool shows_soon(const std::function<bool()>& shown)
    {
        // The condition is asked last, once the grid is filled. A test waiting for a row to
        // disappear could otherwise be satisfied by a grid that is empty in the middle of a
        // refill.
        return pump_until(
            [&] {
                m_page->repopulate_ui();
                return !m_page->data_stale() && !m_page->grid().filling() && shown();
            },
            10000);
    }
    // The position in shown() is used as the grid's row number, and the first match wins if a
    // substance has several rows. A missing substance records a failure and gives -1 without
    // ending the test, so a caller that must not go on with -1 asserts on the result.
    int row_of(const std::string& substance)
    {
        for (int r = 0; r < static_cast<int>(grid().shown().size()); ++r)
            if (grid().shown()[static_cast<std::size_t>(r)].intake.substance() == substance) return r;
        ADD_FAILURE() << "no row of " << substance;
        return -1;
    }
    // Loads the demo practice and returns the key of its patient Hans Müller. It has to run before
    // open_page, which needs that key, and before any SQL that builds on the demo rows.
    std::int64_t demo_patient()
    {
        qzTestDb::load_demo_practice(_dbo.get());
        return std::stoll(*dbo("SELECT id_identity FROM dem.names WHERE firstnames = 'Hans' "
                               "AND lastnames = 'Müller' AND active"));
    }
    std::int64_t active_encounter()
    {
        // Goes through the active patient, so it can be used only after open_page.
        return qzPerson::qzCurrentPatient().patient()->get_emr()->active_encounter().pk();
    }
    // Searches all messages collected so far, not just the last one. A test that needs to know
    // what one action said clears statuses before it.
    bool said(const std::string& part)
    {
        for (const auto& s : statuses)
            if (s.find(part) != std::string::npos) return true;
        return false;
    }
    // The edit area inside a dialog driven by qzGuiTest::cModalDriver.
    template <class W = wxWindow>
    static W* in(wxDialog& dlg, const char* name)
    {
        return find<W>(&dlg, name);
    }
    static void set_date(wxDialog& dlg, const char* field, const std::string& iso)
    {
        auto* f = in<qzDateTimeInput::cDateInputPhraseWheel>(dlg, field);
        // An empty string clears the field, which is how a test leaves a date out. Other input has
        // to be written as YYYY-MM-DD.
        if (iso.empty()) {
            f->SetValue(std::optional<qzDateTime::cDateTime>());
            return;
        }
        f->set_date(qzDateTime::cDateTime::from_local(qzDateTime::make_local(parse_ymd(iso)), std::chrono::hours(1)));
    }
    static std::chrono::year_month_day parse_ymd(const std::string& iso)
    {
        // Cuts by position: "2025-03-04" gives 2025, 03 and 04 from offsets 0, 5 and 8. The
        // separators are not looked at, and text that is too short or has no digits there throws.
        return std::chrono::year{std::stoi(iso.substr(0, 4))} / std::stoi(iso.substr(5, 2)) /
               std::stoi(iso.substr(8, 2));
    }

    // A radio button or check box changed as a click does it.
    void choose(const char* name)
    {
        // SetValue changes the button but sends no event, so the page would not hear of it. The
        // event is therefore built and sent by hand, with the button as its source.
        auto* b = find<wxRadioButton>(m_page, name);
        b->SetValue(true);
        wxCommandEvent e(wxEVT_RADIOBUTTON, b->GetId());
        e.SetEventObject(b);
        e.SetInt(1);
        b->HandleWindowEvent(e);
    }
    void tick(const char* name, bool on)
    {
        // As with choose, SetValue alone stays silent. The event's integer carries the new state
        // as well, because IsChecked() of a command event reads it from there and not from the
        // box.
        auto* b = find<wxCheckBox>(m_page, name);
        b->SetValue(on);
        wxCommandEvent e(wxEVT_CHECKBOX, b->GetId());
        e.SetEventObject(b);
        e.SetInt(on ? 1 : 0);
        b->HandleWindowEvent(e);
    }

    // A stored setting of this workplace, as another session of the user left it.
    static bool store_setting(const char* option, const std::string& value)
    {
        // The value is stored for the active workplace, so the code under test finds it when it
        // looks up the option there. The result tells whether it was stored.
        qzTestGuiThread::cNotTheGuiThread prepare;
        return qzCfg::cCfgSQL().set(option, qzValue::cValue(value),
                                    {.workplace = qzSurgery::qzCurrentPractice().active_workplace()});
    }
    // A private directory holding the stand-in "my freediams" (off the
    // search path), a shell script of `body`; FreeDiams is the stored source
    // and the stand-in its stored path.
    static fs::path freediams_standin(const std::string& body)
    {
        // mkdtemp writes the random part over the six X in place, so it needs a writable string,
        // and the path is taken from that string only afterwards.
        std::string dir_template = (qzTools::process_tmp_dir() / "qz-fd-bin-XXXXXX").string();
        if (::mkdtemp(dir_template.data()) == nullptr) throw std::runtime_error("no directory for the stand-in");
        const fs::path bin = dir_template;
        // The space in the file name is deliberate test data: the program starts only if the
        // stored path is handed on as one piece and not split into words.
        const fs::path front_end = bin / "my freediams";
        {
            // The inner block closes the file before anything can run it. A script still open for
            // writing may be incomplete, and the system can refuse to execute it.
            std::ofstream out(front_end);
            out << "#!/bin/sh\n" << body;
        }
        // Includes the execute permission, without which the script could not be started by its
        // path.
        fs::permissions(front_end, fs::perms::owner_all);
        // A function that returns a value cannot use the ASSERT macros, so a failed store is
        // recorded here and the test goes on, while a missing directory above throws.
        EXPECT_TRUE(store_setting("external.drug_data.default_source", "FreeDiams (FR, US, CA, ZA)"));
        EXPECT_TRUE(store_setting("external.tools.freediams_cmd", front_end.string()));
        return bin;
    }

    // Reads the whole catalogue and picks the entry by key. An unknown key throws, since there is
    // no empty substance to return, and GoogleTest reports that as a failure.
    static qzMedication::cConsumableSubstance substance(std::int64_t pk)
    {
        qzTestGuiThread::cNotTheGuiThread check;
        for (auto& s : qzMedication::get_consumable_substances())
            if (s.pk() == pk) return s;
        throw std::runtime_error("no substance " + std::to_string(pk));
    }

    // Null until open_page has run. The page is a child of the frame and is destroyed with it, so
    // this pointer must not be used after close_frame.
    cCurrentSubstancesPnl* m_page = nullptr;

private:
    // Empty until open_page. It has to outlive the page, which is why TearDown closes the frame
    // first and resets this afterwards.
    std::unique_ptr<qzBackendListener::cListener> m_listener;
};

// ---------------------------------------------------------------------------
// the grid

TEST_F(cMedicationPage, DemoPatientsIntakesInBothGroupingsAndFilters)
{
    // The extra intake borrows the encounter and episode of an intake the patient already has,
    // with LIMIT 1 keeping it to a single row. It goes in before the page opens, so the first fill
    // already contains it.
    const auto hans = demo_patient();
    // One more that nobody approved of yet.
    dbo("INSERT INTO clin.substance_intake (fk_encounter, fk_episode, fk_substance, preparation, "
        "intake_is_approved_of, clin_when) SELECT s.fk_encounter, s.fk_episode, c.pk, 'tablet', false, now() "
        "FROM clin.substance_intake s, ref.consumable_substance c "
        "WHERE c.description = 'Ibuprofen' AND s.fk_encounter IN (SELECT pk FROM clin.encounter WHERE fk_patient = $1) "
        "LIMIT 1",
        {std::to_string(hans)});
    open_page(hans);
    // The three defaults the page starts with: grouped by episode, inactive intakes hidden,
    // unapproved ones shown. The expected rows below follow from them.
    EXPECT_TRUE(find<wxRadioButton>(m_page, "_RBTN_episode")->GetValue());
    EXPECT_FALSE(find<wxCheckBox>(m_page, "_CHBOX_show_inactive")->GetValue());
    EXPECT_TRUE(find<wxCheckBox>(m_page, "_CHBOX_show_unapproved")->GetValue());

    EXPECT_EQ(labels(), (std::vector<std::string>{"Episode", "Substance", "Strength", "Schedule", "Started",
                                                  "Duration / Until", "Brand", "OK?"}));
    // Episode first, named once; the stopped Delix is not shown.
    EXPECT_EQ(column(0), (std::vector<std::string>{"Medikationsverlauf", "", "", ""}));
    // The order inside the episode is not part of this check, so the cells below are addressed
    // through row_of and not by fixed numbers.
    EXPECT_THAT(column(1), testing::UnorderedElementsAre("Acetylsalicylsäure", "Ibuprofen", "Metformin", "Ramipril"));
    EXPECT_EQ(from_wx(grid().GetCellValue(row_of("Metformin"), 2)), "1000mg");
    EXPECT_EQ(from_wx(grid().GetCellValue(row_of("Metformin"), 5)), "\u221e");
    EXPECT_EQ(from_wx(grid().GetCellValue(row_of("Metformin"), 6)), "Glucophage");
    // The check mark stands for an approved intake. The Ibuprofen row inserted above with
    // intake_is_approved_of = false has an empty cell instead.
    EXPECT_EQ(from_wx(grid().GetCellValue(row_of("Metformin"), 7)), "\u2713");
    EXPECT_EQ(from_wx(grid().GetCellValue(row_of("Ibuprofen"), 7)), "");
    EXPECT_THAT(grid().get_row_tooltip(row_of("Ramipril")), HasSubstr("Brand name: Delix plus"));

    // By brand: the drugs in name order, the plain substances last under "⌀".
    choose("_RBTN_brand");
    wait_filled();
    // Grouping by brand moves the columns: Substance goes from 1 to 2 and Episode from 0 to 6, so
    // the column numbers used from here on differ from those above.
    EXPECT_EQ(labels(), (std::vector<std::string>{"Brand", "Schedule", "Substance", "Strength", "Started",
                                                  "Duration / Until", "Episode", "OK?"}));
    // Unlike the episode name, which shows on its first row only, the sign for "no brand" stands
    // on both plain substances.
    EXPECT_EQ(column(0), (std::vector<std::string>{"Delix plus", "Glucophage", "\u2300", "\u2300"}));
    EXPECT_EQ(column(2), (std::vector<std::string>{"Ramipril", "Metformin", "Acetylsalicylsäure", "Ibuprofen"}));

    // Inactive ones join, in grey; unapproved ones and the "OK?" column go.
    tick("_CHBOX_show_inactive", true);
    wait_filled();
    // The four rows from before plus the stopped Delix, which sorts ahead of "Delix plus" and so
    // takes row 0.
    ASSERT_EQ(grid().GetNumberRows(), 5);
    EXPECT_EQ(column(0)[0], "Delix");
    EXPECT_EQ(grid().GetCellTextColour(0, 2), wxColour(128, 128, 128));
    // Row 1 is the current Delix plus. Checking it too shows that the grey belongs to the stopped
    // intake and not to the whole grid.
    EXPECT_NE(grid().GetCellTextColour(1, 2), wxColour(128, 128, 128));
    tick("_CHBOX_show_unapproved", false);
    wait_filled();
    // Eight columns less "OK?", which would have nothing to tell apart once unapproved intakes are
    // hidden.
    EXPECT_EQ(labels().size(), 7u);
    // Of the five rows, Ibuprofen goes and four stay. Ramipril stands twice because both the
    // stopped Delix and the current Delix plus contain it.
    EXPECT_EQ(column(2), (std::vector<std::string>{"Ramipril", "Ramipril", "Metformin", "Acetylsalicylsäure"}));

    // The settings hold across a refill.
    m_page->repopulate_ui();
    wait_filled();
    // The user's choices have to survive a refill. If it fell back to the defaults, the grouping
    // would be by episode and the stopped intake would be hidden again.
    EXPECT_EQ(grid().grouping_mode(), eGrouping::brand);
    EXPECT_EQ(grid().GetNumberRows(), 4);
}

TEST_F(cMedicationPage, AnIntakeMeetingAnAllergyIsRedAndSaysCave)
{
    const auto hans = demo_patient();
    const auto enc = add_encounter(hans);
    // The allergy state and the allergy itself are stored before the page opens, so the first fill
    // can already compare the intakes with them.
    dbo("INSERT INTO clin.allergy_state (fk_encounter, has_allergy) VALUES ($1, 1)", {std::to_string(enc)});
    dbo("INSERT INTO clin.allergy (fk_encounter, fk_episode, fk_type, allergene, substance, atc_code, narrative) "
        "VALUES ($1, $2, 1, 'metformin', 'metformin', 'A10BA02', 'lactic acidosis')",
        {std::to_string(enc), std::to_string(add_episode(enc, "allergy"))});
    open_page(hans);
    const int met = row_of("Metformin");
    // The red alone would prove little, so Ramipril, which the allergy does not concern, is
    // checked not to be red.
    EXPECT_EQ(grid().GetCellTextColour(met, 1), wxColour(255, 0, 0));
    EXPECT_NE(grid().GetCellTextColour(row_of("Ramipril"), 1), wxColour(255, 0, 0));
    EXPECT_THAT(grid().get_row_tooltip(met), HasSubstr(" !! ---- Cave ---- !!"));
    // The narrative of the allergy row has to reach the tooltip, so the user sees what the
    // reaction was and not just that there is one.
    EXPECT_THAT(grid().get_row_tooltip(met), HasSubstr("(lactic acidosis)"));
}

TEST_F(cMedicationPage, ActionsOnSeveralRowsOnlySayWhy)
{
    open_page(demo_patient());
    grid().SelectRow(0);
    // The second argument adds the row to the selection. Without it row 1 would replace row 0 and
    // just one substance would be selected.
    grid().SelectRow(1, true);
    for (const auto& [button, text] : std::vector<std::pair<const char*, std::string>>{
             {"_BTN_edit", "Cannot edit more than one substance at once."},
             {"_BTN_delete", "Cannot delete more than one substance at once."},
             {"_BTN_allergy", "Cannot create allergy from more than one substance at once."}}) {
        // Cleared for each button, so the comparison with a one-element vector proves that this
        // click gave this message and no other.
        statuses.clear();
        qzGuiTest::cModalDriver none({});  // fails on any dialog
        click(find(m_page, button));
        // Gives a dialog or a late status message that was only queued by the click the time to
        // appear, so the checks do not pass too early.
        qzGuiTest::pump_for(50);
        EXPECT_EQ(statuses, std::vector<std::string>{text}) << button;
    }
}

// ---------------------------------------------------------------------------
// the intake editor

TEST_F(cMedicationPage, LeavingTheEmptyComponentFieldDropsOnlyAPreparationTheComponentGave)
{
    open_page(demo_patient());
    // The driver works inside the dialog's modal loop, while the checks come after the dialog is
    // gone. What the field held at each stage is therefore kept in strings outside it.
    std::string typed_kept, from_component, after_unpick;
    qzGuiTest::cModalDriver driver({[&](wxDialog& dlg) {
        auto* component = in<qzPhraseWheel::cPhraseWheel>(dlg, "_PRW_component");
        auto* preparation = in<qzPhraseWheel::cPhraseWheel>(dlg, "_PRW_preparation");
        // Leaving the field is played by sending it the focus event directly, so the test does not
        // depend on real keyboard focus. The look-up this may start is waited for, and a short
        // extra turn of the loop lets its result be applied.
        auto leave = [](qzPhraseWheel::cPhraseWheel* field) {
            wxFocusEvent lost(wxEVT_KILL_FOCUS, field->GetId());
            lost.SetEventObject(field);
            field->HandleWindowEvent(lost);
            qzGuiTest::pump_until([field] { return !field->lookup_running(); }, 20000);
            qzGuiTest::pump_for(30);
        };
        // A preparation typed first, then the empty component field passed.
        preparation->SetText("drops");
        // The component is still empty here and did not supply "drops", so passing through the
        // field must leave the typed text alone.
        leave(component);
        typed_kept = from_wx(preparation->GetValue());
        // A picked component brings its preparation; unpicked, it goes.
        const auto matches = [&] {
            qzTestGuiThread::cNotTheGuiThread pick;  // the entry the test picks, as the list would offer it
            return component->matcher->getMatches("Glucophage");
        }();
        ASSERT_FALSE(matches.empty());
        // The data handed over with the label makes this a picked entry. Text alone would be just
        // something typed.
        component->SetText(matches[0].label, {.data = matches[0].data});
        leave(component);
        // The preparation may arrive later than the component's own look-up ends, so the test
        // waits until "drops" has been replaced before reading it.
        qzGuiTest::pump_until([&] { return from_wx(preparation->GetValue()) != "drops"; }, 20000);
        from_component = from_wx(preparation->GetValue());
        component->SetText("");
        // The same empty field as in the first step, but now the preparation came from the
        // component, so it has to go with it.
        leave(component);
        after_unpick = from_wx(preparation->GetValue());
        // Ends the editor without saving, as this test is about the fields and not about a stored
        // intake.
        dlg.EndModal(wxID_CANCEL);
    }});
    click(find(m_page, "_BTN_add"));
    EXPECT_EQ(typed_kept, "drops");
    EXPECT_EQ(from_component, "Filmtabletten");
    EXPECT_EQ(after_unpick, "");
}

TEST_F(cMedicationPage, IntakeAddedThroughTheEditorOnlyWithAStartDateAndReadBack)
{
    const auto hans = demo_patient();
    open_page(hans);
    const auto ibuprofen = std::stoll(*dbo("SELECT pk FROM ref.consumable_substance WHERE description = 'Ibuprofen'"));
    // Starts at -1, so the 0 expected below can come only from the count. A driver step that never
    // ran would leave -1 and fail.
    int rows_on_refusal = -1;
    bool stayed_open = false;
    qzGuiTest::cModalDriver driver({[&](wxDialog& dlg) {
        // Picked from the field's own type-ahead, as typing does it.
        auto* substance = in<qzPhraseWheel::cPhraseWheel>(dlg, "_PRW_substance");
        const auto matches = [&] {
            qzTestGuiThread::cNotTheGuiThread pick;  // the field asks its copy on a worker
            return substance->matcher->getMatches("ibu");
        }();
        // Exactly one hit is required, because the next line takes the first match without looking
        // at what it is.
        ASSERT_EQ(matches.size(), 1u);
        substance->SetText(matches[0].label, {.data = matches[0].data});
        in<qzPhraseWheel::cPhraseWheel>(dlg, "_PRW_preparation")->SetText("tablet");
        in<qzPhraseWheel::cPhraseWheel>(dlg, "_PRW_schedule")->SetText("1-0-1");
        // Given as plain text with no data behind it, so no existing episode is picked. The row
        // read back below has to carry this name.
        in<qzPhraseWheel::cPhraseWheel>(dlg, "_PRW_episode")->SetText("knee pain");
        // No start: refused before the database sees it.
        set_date(dlg, "_DP_started", "");
        click(in<wxButton>(dlg, "_BTN_save"));
        // Time for a save that should have been refused to reach the database, so that the count
        // taken next would show it.
        qzGuiTest::pump_for(200);
        // Looks for the very row this input would write, by substance and schedule. The demo data
        // may hold other intakes, so a count of the whole table would say nothing.
        rows_on_refusal = count("SELECT count(*) FROM clin.substance_intake WHERE narrative IS NULL "
                                "AND schedule = '1-0-1' AND fk_substance = $1",
                                {std::to_string(ibuprofen)});
        // A refusal has to leave the dialog in its modal loop, so the user can put the input
        // right.
        stayed_open = dlg.IsModal();
        // Only the date is filled in now. The other fields must have kept their input through the
        // refusal, or the row read back below would lack it.
        set_date(dlg, "_DP_started", "2025-03-04");
        click(in<wxButton>(dlg, "_BTN_save"));
    }}, 60000);  // the dialog stays open until the store answers, slow on a loaded machine
    click(find(m_page, "_BTN_add"));
    // The saved message comes only after the database has answered, so it is waited for before the
    // row is read.
    EXPECT_TRUE(pump_until([&] { return said("Substance intake of [Ibuprofen] saved."); }, 60000));
    EXPECT_EQ(rows_on_refusal, 0);
    EXPECT_TRUE(stayed_open);
    EXPECT_TRUE(said("Cannot save substance intake. Invalid or missing essential input."));

    // One string with all the fields shows any difference at once in the failure message. The test
    // never touched the approval, so the final "true" is what the editor stores on its own.
    EXPECT_EQ(dbo("SELECT schedule || '|' || preparation || '|' || to_char(started, 'YYYY-MM-DD') || '|' || episode "
                  "|| '|' || intake_is_approved_of FROM clin.v_pat_substance_intake WHERE pk_patient = $1 "
                  "AND substance = 'Ibuprofen'",
                  {std::to_string(hans)}),
              "1-0-1|tablet|2025-03-04|knee pain|true");
    // The page follows the database's announcement of the new row.
    EXPECT_TRUE(shows_soon([&] { return has_substance("Ibuprofen"); }));
    const int r = row_of("Ibuprofen");
    // row_of gives -1 if the row is missing, and asking the grid for cells of row -1 would be
    // invalid.
    ASSERT_GE(r, 0);
    // An episode is named on its first row only. Ibuprofen is the one intake under this new
    // episode, so its own row must carry the name.
    EXPECT_EQ(from_wx(grid().GetCellValue(r, 0)), "knee pain");
    EXPECT_EQ(from_wx(grid().GetCellValue(r, 4)), "2025-03-04");
}

TEST_F(cMedicationPage, IntakeStoppedThroughTheEditorLeavesTheGrid)
{
    const auto hans = demo_patient();
    open_page(hans);
    const int r = row_of("Acetylsalicylsäure");
    grid().SelectRow(r);
    qzGuiTest::cModalDriver driver({[&](wxDialog& dlg) {
        // Stopping an intake is an ordinary edit: the end date and the reason are set and the same
        // row is saved again.
        set_date(dlg, "_DP_discontinued", "2026-01-02");
        in<qzPhraseWheel::cPhraseWheel>(dlg, "_PRW_discontinue_reason")->SetText("gastric bleeding");
        click(in<wxButton>(dlg, "_BTN_save"));
    }});
    click(find(m_page, "_BTN_edit"));
    EXPECT_TRUE(pump_until([&] { return said("saved."); }, 10000));
    EXPECT_EQ(dbo("SELECT discontinue_reason || '|' || to_char(discontinued, 'YYYY-MM-DD') FROM "
                  "clin.v_pat_substance_intake WHERE pk_patient = $1 AND substance = 'Acetylsalicylsäure'",
                  {std::to_string(hans)}),
              "gastric bleeding|2026-01-02");
    // The page hides inactive intakes by default, so the stop alone makes the row go. On failure
    // the substances still shown are printed.
    EXPECT_TRUE(shows_soon([&] { return !has_substance("Acetylsalicylsäure"); })) << testing::PrintToString(column(1));
}

TEST_F(cMedicationPage, EditMeetingAChangeFromAnotherWorkstationKeepsTheInputAndSaysSo)
{
    const auto hans = demo_patient();
    open_page(hans);
    grid().SelectRow(row_of("Metformin"));
    // Filled inside the dialog and checked after it. Both start out as failures, so a driver that
    // never ran cannot pass.
    std::string kept;
    bool stayed_open = false;
    qzGuiTest::cModalDriver driver({[&](wxDialog& dlg) {
        // Another workstation changes the intake while it is open here.
        dbo("UPDATE clin.substance_intake SET schedule = '1-1-1' WHERE pk = (SELECT pk_substance_intake FROM "
            "clin.v_pat_substance_intake WHERE pk_patient = $1 AND substance = 'Metformin')",
            {std::to_string(hans)});
        in<qzPhraseWheel::cPhraseWheel>(dlg, "_PRW_schedule")->SetText("0-0-1");
        click(in<wxButton>(dlg, "_BTN_save"));
        // The save button being enabled is taken as the sign that the attempt has been answered.
        // The short turn after it lets a queued close of the dialog happen before the test looks.
        EXPECT_TRUE(pump_until([&] { return in<wxButton>(dlg, "_BTN_save")->IsEnabled(); }, 10000));
        qzGuiTest::pump_for(50);
        stayed_open = dlg.IsModal();
        kept = from_wx(in<qzPhraseWheel::cPhraseWheel>(dlg, "_PRW_schedule")->GetValue());
        // The editor stays open after the conflict by design, so the test has to end it, or the
        // modal loop would go on.
        dlg.EndModal(wxID_CANCEL);
    }});
    click(find(m_page, "_BTN_edit"));
    EXPECT_TRUE(pump_until([&] { return stayed_open || !kept.empty(); }, 15000));
    EXPECT_TRUE(stayed_open);
    EXPECT_EQ(kept, "0-0-1");
    // The losing save must not overwrite anything: the database keeps 1-1-1, while 0-0-1 lives on
    // only in the editor's field.
    EXPECT_EQ(dbo("SELECT schedule FROM clin.v_pat_substance_intake WHERE pk_patient = $1 AND substance = 'Metformin'",
                  {std::to_string(hans)}),
              "1-1-1")
        << "the other workstation's change stands";
    EXPECT_TRUE(said("another workstation") || said("changed")) << testing::PrintToString(statuses);
}

TEST_F(cMedicationPage, IntakeTurnedIntoAnAllergyShowsInTheManagerAndTheState)
{
    const auto hans = demo_patient();
    // The header is put in place before the patient is activated, so it loads this patient's
    // allergy state and can later be seen to follow the change.
    auto* header = new qzTopPanel::cMainTopPanel(frame(), wxID_ANY);
    frame()->GetSizer()->Add(header, 0, wxEXPAND);
    open_page(hans);
    EXPECT_TRUE(pump_until([&] { return !header->loading(); }));
    // This starting value matters: the text expected at the end can then come only from the
    // allergy created in this test.
    EXPECT_EQ(header->allergy_text(), "?") << "the demo patient's allergy state is not known";
    grid().SelectRow(row_of("Acetylsalicylsäure"));
    std::vector<std::string> listed;
    std::string state;
    qzGuiTest::cModalDriver driver({[&](wxDialog& dlg) {
        // A cast to a reference throws if some other dialog opened, so the steps below cannot run
        // against the wrong window.
        auto& mgr = dynamic_cast<qzAllergyWidgets::cAllergyManagerDlg&>(dlg);
        // The manager loads its entries in the background, and the list would be read empty or
        // half filled without this wait.
        EXPECT_TRUE(pump_until([&] { return !mgr.busy(); }));
        for (long i = 0; i < mgr.list().GetItemCount(); ++i) listed.push_back(from_wx(mgr.list().GetItemText(i, 2)));
        state = from_wx(in<wxStaticText>(dlg, "_TXT_current_state")->GetLabel());
        click(in<wxButton>(dlg, "_BTN_dismiss"));
    }});
    click(find(m_page, "_BTN_allergy"));
    // The list having entries shows that the manager was opened, filled and read. The database
    // checks below depend on that.
    EXPECT_TRUE(pump_until([&] { return !listed.empty(); }, 10000));
    EXPECT_THAT(listed, testing::Contains("Acetylsalicylsäure"));
    EXPECT_THAT(state, HasSubstr("allerg"));
    // Nobody set the state by hand. It went from unknown to 1 as a result of the allergy being
    // created from the intake.
    EXPECT_EQ(dbo("SELECT has_allergy::text FROM clin.v_pat_allergy_state WHERE pk_patient = $1",
                  {std::to_string(hans)}),
              "1");
    // The one button does two things: it records the allergy and also ends the intake that caused
    // it.
    EXPECT_EQ(count("SELECT count(*) FROM clin.v_pat_substance_intake WHERE pk_patient = $1 AND "
                    "substance = 'Acetylsalicylsäure' AND discontinued IS NOT NULL",
                    {std::to_string(hans)}),
              1)
        << "the intake is stopped";
    EXPECT_TRUE(shows_soon([&] { return !has_substance("Acetylsalicylsäure"); })) << testing::PrintToString(column(1));
    // Only the beginning is compared, so the check does not depend on how much of the name the
    // header shows.
    EXPECT_TRUE(pump_until([&] { return header->allergy_text().starts_with("Acetylsal"); }, 10000))
        << header->allergy_text();
}

// ---------------------------------------------------------------------------
// the allergy manager

// The editor's type-ahead offers a patient's own entries, never another's.
class cAllergyTypeAhead : public qzMedsTest::cMedsFixture {};

TEST_F(cAllergyTypeAhead, OffersThePatientsOwnEntriesAndNeverAnothersNarrative)
{
    const auto anna = add_patient("Anna", "Weber");
    const auto paul = add_patient("Paul", "Berg");
    // Allergen, substance and narrative all start with "qui", so one fragment is enough to find
    // whichever of the three a matcher gives away.
    dbo("INSERT INTO clin.allergy (fk_encounter, fk_episode, fk_type, allergene, substance, narrative) "
        "VALUES ($1, $2, 1, 'quinoline yellow', 'quinoline', 'quivering after the school party')",
        {std::to_string(anna.encounter), std::to_string(anna.episode)});
    const auto labels = [](qzMatchProvider::cMatchProvider& mp, const char* fragment) {
        std::vector<std::string> out;
        // The matcher's look-up, which the wheel runs on a worker.
        qzTestGuiThread::cNotTheGuiThread lookup;
        for (const auto& m : mp.getMatches(fragment)) out.push_back(m.label);
        return out;
    };
    auto triggers = qzAllergy::trigger_match_provider();
    auto reactions = qzAllergy::reaction_match_provider();
    // Both matchers go through the same order: no patient, then Paul, who has no entries, then
    // Anna. They leave the loop set to Anna, which the two checks after it rely on.
    for (auto* mp : {triggers.get(), reactions.get()}) {
        EXPECT_TRUE(labels(*mp, "qui").empty()) << "no patient: no one's entries";
        mp->set_context("pat", qzValue::cValue(paul.pk));
        EXPECT_TRUE(labels(*mp, "qui").empty()) << "another patient's";
        mp->set_context("pat", qzValue::cValue(anna.pk));
    }
    // The trigger field draws on both the substance and the allergen of the row but not on the
    // narrative, which belongs to the reaction field.
    EXPECT_THAT(labels(*triggers, "qui"), testing::ElementsAre("quinoline", "quinoline yellow"));
    EXPECT_THAT(labels(*reactions, "qui"), testing::ElementsAre("quivering after the school party"));
}

TEST_F(cMedicationPage, OpeningTheAllergyManagerChangesNoRow)
{
    const auto hans = demo_patient();
    const auto enc = add_encounter(hans);
    dbo("INSERT INTO clin.allergy_state (fk_encounter, has_allergy) VALUES ($1, 1)", {std::to_string(enc)});
    dbo("INSERT INTO clin.allergy (fk_encounter, fk_episode, fk_type, allergene, narrative) "
        "VALUES ($1, $2, 2, 'penicillin', 'rash')",
        {std::to_string(enc), std::to_string(add_episode(enc, "allergy"))});
    open_page(hans);
    // xmin is PostgreSQL's number of the transaction that wrote a row version. An UPDATE gives the
    // row a new one even when it writes the same values, so comparing pk and xmin reveals rewrites
    // that comparing the contents would miss. Episodes are only counted, which is enough to notice
    // a new one.
    const std::string rows_sql = "SELECT string_agg(t, ';' ORDER BY t) FROM ("
                                 " SELECT 's' || pk || ':' || xmin::text AS t FROM clin.allergy_state"
                                 " UNION ALL SELECT 'a' || pk || ':' || xmin::text FROM clin.allergy"
                                 " UNION ALL SELECT 'e' || count(*) FROM clin.episode) x";
    // Taken after the page has opened, so whatever opening the page or activating the patient
    // writes is not blamed on the manager.
    const auto before = dbo(rows_sql);
    std::vector<std::string> listed;
    qzGuiTest::cModalDriver driver({[&](wxDialog& dlg) {
        auto& mgr = dynamic_cast<qzAllergyWidgets::cAllergyManagerDlg&>(dlg);
        EXPECT_TRUE(pump_until([&] { return !mgr.busy(); }));
        for (long i = 0; i < mgr.list().GetItemCount(); ++i) listed.push_back(from_wx(mgr.list().GetItemText(i, 2)));
        click(in<wxButton>(dlg, "_BTN_dismiss"));
    }});
    EXPECT_TRUE(qzAllergyWidgets::manage_allergies(frame(), "no patient"));
    // Lets work that closing the manager may have queued run first, so a late write would still
    // show in the second reading.
    qzGuiTest::pump_for(100);
    EXPECT_EQ(listed, std::vector<std::string>{"penicillin"});
    EXPECT_EQ(dbo(rows_sql), before);
}

// ---------------------------------------------------------------------------
// the drug catalogue

TEST_F(cMedicationPage, CancellingTheDrugDialogAfterManagingComponentsLeavesThemUnchanged)
{
    const auto drug = add_drug("Testofen", "tablet");
    const auto a = add_substance("alphacain", "5", "mg");
    const auto b = add_substance("betacain", "10", "mg");
    add_component(drug, a);
    // Gives the component keys of the drug as one sorted, comma-separated string, so adding,
    // removing or exchanging a component changes it.
    const std::string components_sql =
        "SELECT string_agg(fk_substance::text, ',' ORDER BY fk_substance) FROM ref.lnk_substance2brand "
        "WHERE fk_brand = $1";
    const auto before = dbo(components_sql, {std::to_string(drug)});
    std::string shown;
    // The functions answer the dialogs in the order they open. The first opens the picker from
    // inside the drug dialog, and the second works the picker while the drug dialog is still open
    // beneath it.
    qzGuiTest::cModalDriver driver({
        [&](wxDialog& dlg) {
            click(in<wxButton>(dlg, "_BTN_manage_components"));
        },
        // The picker: betacain as a second component, confirmed.
        [&](wxDialog& picker) {
            auto& p = dynamic_cast<qzListWidgets::cItemPickerDlg&>(picker);
            // No picks at all counts as an empty list here, so the new substance can be appended
            // either way.
            auto picks = p.get_picks<qzMedication::cConsumableSubstance>().value_or(
                std::vector<qzMedication::cConsumableSubstance>{});
            picks.push_back(substance(b));
            // The picker takes the visible rows and the substances behind them as two lists, so
            // both are built from the same vector to keep them in the same order and length.
            std::vector<qzListWidgets::cRow> rows;
            for (const auto& s : picks) rows.emplace_back(s.description());
            p.set_picks(rows, qzListWidgets::as_row_data(picks));
            click(in<wxButton>(picker, "_BTN_ok"));
        },
    });
    wxDialog* drug_dlg = nullptr;
    // edit_branded_drug does not return until its dialog ends, so what has to happen to that
    // dialog is queued beforehand and runs inside its modal loop.
    wxTheApp->CallAfter([&] {
        // After the picker's answer: the components field shows both, then
        // the drug dialog is cancelled.
        EXPECT_TRUE(pump_until([&] {
            // The drug dialog is found through its components field, whose top-level parent it is.
            // Before the field exists this gives null and the loop asks again.
            drug_dlg = dynamic_cast<wxDialog*>(wxWindow::FindWindowByName("_TCTRL_components")
                                                   ? wxGetTopLevelParent(wxWindow::FindWindowByName("_TCTRL_components"))
                                                   : nullptr);
            if (drug_dlg == nullptr) return false;
            shown = from_wx(find<wxTextCtrl>(drug_dlg, "_TCTRL_components")->GetValue());
            return shown.find("betacain") != std::string::npos;
        }, 10000));
        // Cancelled only once the new component shows in the field, so the picks were taken over
        // by the dialog and are really being thrown away.
        if (drug_dlg) drug_dlg->EndModal(wxID_CANCEL);
    });
    auto loaded = [&] {
        qzTestGuiThread::cNotTheGuiThread prepare;
        return qzMedication::cBrandedDrug::load_existing(drug);
    }();
    // False means that nothing was stored.
    EXPECT_FALSE(edit_branded_drug(frame(), loaded));
    EXPECT_THAT(shown, HasSubstr("alphacain"));
    // Picks live in the dialog until it is saved, so the catalogue must still hold alphacain
    // alone.
    EXPECT_EQ(dbo(components_sql, {std::to_string(drug)}), before);
}

TEST_F(cMedicationPage, ComponentPicksNeedOneSubstanceAndNoneTwice)
{
    const auto a = substance(add_substance("alphacain", "5", "mg"));
    const auto b = substance(add_substance("betacain", "10", "mg"));
    // A returned value is the objection to the picks, and no value means they can be used. An
    // empty list and a list with alphacain twice are refused, two different substances are
    // accepted.
    EXPECT_TRUE(check_component_picks({}).has_value());
    EXPECT_TRUE(check_component_picks({a, b, a}).has_value());
    EXPECT_FALSE(check_component_picks({a, b}).has_value());
}

TEST_F(cMedicationPage, TheSubstanceEditorStoresOnAWorkerANewSubstanceThenItsChangeOnTheSameRow)
{
    auto* ea = place(new cConsumableSubstanceEAPnl(frame()));
    // ChangeValue sets the text without sending a text event.
    find<wxTextCtrl>(ea, "_TCTRL_substance")->ChangeValue("gammacain");
    find<wxTextCtrl>(ea, "_TCTRL_amount")->ChangeValue("500");
    find<qzPhraseWheel::cPhraseWheel>(ea, "_PRW_unit")->SetText("mg");
    auto save = [&] {
        // Tells three outcomes apart: empty while no answer has come, then true or false. The save
        // runs on a worker and answers through the callback, so the loop has to be pumped
        // meanwhile.
        std::optional<bool> stored;
        EXPECT_TRUE(ea->start_save([&](bool ok) { stored = ok; }));
        EXPECT_TRUE(pump_until([&] { return stored.has_value(); }, 20000)) << "the save never answered";
        return stored.value_or(false);
    };
    const std::string rows = "SELECT count(*) FROM ref.consumable_substance WHERE description = 'gammacain'";
    const std::string amount = "SELECT amount::int FROM ref.consumable_substance WHERE description = 'gammacain'";

    // The second half changes the row stored here, so there is no point in going on if the first
    // save failed.
    ASSERT_TRUE(save());
    EXPECT_EQ(dbo(rows), "1");
    EXPECT_EQ(dbo(amount), "500");

    // Once stored, the editor holds that row: its change is an update.
    find<wxTextCtrl>(ea, "_TCTRL_amount")->ChangeValue("250");
    ASSERT_TRUE(save());
    // Still one row with that name, now with 250: an insert instead of an update would have given
    // a second row.
    EXPECT_EQ(dbo(rows), "1");
    EXPECT_EQ(dbo(amount), "250");
}

// The substance editor's unit field is the result editor's: it offers the
// units the practice measures in, not only those of its own catalogue.
TEST_F(cMedicationPage, TheSubstanceEditorsUnitFieldOffersTheUnitsOfTheMeasurementsToo)
{
    // A test type with its own conversion unit stands for the measurements. No substance of this
    // test uses nmol/l, so that offer has to come from the test type.
    dbo("INSERT INTO clin.test_org (internal_name) VALUES ('unit lab')");
    dbo("INSERT INTO clin.test_type (fk_test_org, abbrev, name, conversion_unit) "
        "SELECT pk, 'VD3', 'vitamin D3', 'nmol/l' FROM clin.test_org WHERE internal_name = 'unit lab'");
    add_substance("salbutamol spray", "100", "puffs");
    auto* ea = place(new cConsumableSubstanceEAPnl(frame()));
    auto* unit = find<qzPhraseWheel::cPhraseWheel>(ea, "_PRW_unit");
    auto labels = [&](const std::string& fragment) {
        std::vector<std::string> out;
        // The matcher's look-up, which the wheel runs on a worker.
        qzTestGuiThread::cNotTheGuiThread lookup;
        for (const auto& m : unit->matcher->getMatches(fragment)) out.push_back(m.label);
        return out;
    };
    // The label names the test along with the unit, so the user can tell where a unit of the
    // measurements comes from.
    EXPECT_THAT(labels("nmol"), ::testing::Contains("nmol/l (vitamin D3)")) << "a unit of the measurements";
    EXPECT_THAT(labels("puf"), ::testing::Contains("puffs")) << "a unit of the catalogue";
    EXPECT_EQ(from_wx(unit->GetToolTipText()), "Select the desired unit for the amount or measurement.");
}

// ---------------------------------------------------------------------------
// printing

TEST_F(cMedicationPage, PrintedMedicationListNamesEveryCurrentIntake)
{
    const auto hans = demo_patient();
    qzExportLatexForms::install();  // the list's table, as the client's start-up installs it
    // The practice's print script: keeps a copy of what it was handed, and
    // ends when the test opens its gate.
    const fs::path bin = fs::path(std::getenv("HOME")) / "bin";
    const fs::path out = fs::path(std::getenv("HOME")) / "printed.pdf";
    const fs::path gate = fs::path(std::getenv("HOME")) / "gate";
    fs::create_directories(bin);
    {
        // The script copies its second argument under a temporary name and then renames it, so
        // printed.pdf is complete as soon as it exists. After that it sleeps in short steps until
        // the gate file appears, which holds the printing open for the checks.
        std::ofstream script(bin / "qz-print_doc");
        script << "#!/bin/sh\ncp \"$2\" '" << out.string() << ".part' && mv '" << out.string() << ".part' '"
               << out.string() << "'\nwhile [ ! -e '" << gate.string() << "' ]; do sleep 0.05; done\n";
    }
    fs::permissions(bin / "qz-print_doc", fs::perms::owner_all);
    // The old search path is kept to be put back later. The script's directory goes in front of
    // it, so this qz-print_doc is found before any installed one.
    const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);

    // Kept beyond the block, to be compared at the end with the template that printing remembers
    // as the chosen one.
    std::int64_t template_pk = 0;
    {
        // the template as the template manager stored it
        qzTestGuiThread::cNotTheGuiThread prepare;
        const auto type = *dbo("SELECT pk FROM ref.form_types WHERE name = 'medication list'");
        auto t = qzForms::create_form_template(std::stoll(type), "medlist", "Test medication list", owner_connection());
        t.write_field("engine", qzValue::cValue(std::string("L")));
        // The template row is stored before the file is loaded into it, and both need the owner's
        // connection.
        ASSERT_TRUE(save_as_owner(t).ok());
        const fs::path upload = fs::path(std::getenv("HOME")) / "medlist.tex";
        // The unnamed stream is closed at the end of this statement, so the file is complete when
        // it is read below. Its two placeholders are to be filled with the patient's last name and
        // the table of current intakes.
        std::ofstream(upload) << "\\documentclass{article}\n\\usepackage[utf8]{inputenc}\n\\begin{document}\n"
                                 "Medication of $<lastname>$\n\n$<current_meds_table::latex>$\n\\end{document}\n";
        ASSERT_TRUE(t.update_template_from_file(upload, owner_connection()));
        template_pk = t.pk();
    }

    open_page(hans);
    // Two flags, because the callback can also report a failure: done ends the wait, printed tells
    // how it went.
    bool printed = false;
    bool done = false;
    qzGuiTest::cModalDriver driver({[&](wxDialog& dlg) {
        // No template chosen yet: the choice is asked for first.
        auto& chooser = dynamic_cast<qzListWidgets::cGenericListSelectorDlg&>(dlg);
        // The template is looked up by the start of its label, so the test does not depend on its
        // position or on other templates in the list.
        for (long i = 0; i < chooser.list().GetItemCount(); ++i)
            if (from_wx(chooser.list().GetItemText(i, 0)).starts_with("Test medication list"))
                chooser.list().set_selections({i});
        click(in<wxButton>(dlg, "_BTN_ok"));
    }});
    // Returns before the printing is over. The result comes through the callback while the loop is
    // pumped.
    print_medication_list(m_page, [&](bool ok) {
        printed = ok;
        done = true;
    });
    // While the list is printed the patient stays: it is the one filled in.
    const bool at_the_printer = pump_until([&] { return fs::exists(out); }, 60000);
    // Only noted, not asserted: the test has to go on and open the gate, or the waiting script
    // would never end.
    EXPECT_TRUE(at_the_printer);
    EXPECT_TRUE(qzPerson::qzCurrentPatient().locked()) << "the patient could change while the list is printed";
    // The script only asks whether the file exists. Writing one character creates it.
    std::ofstream(gate).put('x');
    ASSERT_TRUE(pump_until([&] { return done; }, 60000));
    // The lock has to be released when printing ends, or the user could not change the patient any
    // more.
    EXPECT_FALSE(qzPerson::qzCurrentPatient().locked());
    ::setenv("PATH", old_path.c_str(), 1);
    ASSERT_TRUE(printed);
    ASSERT_TRUE(fs::exists(out));
    const auto txt = fs::path(std::getenv("HOME")) / "printed.txt";
    // The text is taken out of the PDF, so the checks see what is on the page and not just what
    // the template was given.
    ASSERT_EQ(std::system(("pdftotext '" + out.string() + "' '" + txt.string() + "'").c_str()), 0);
    std::ifstream in_txt(txt);
    std::string text((std::istreambuf_iterator<char>(in_txt)), {});
    // The template's font has no umlaut glyphs: TeX sets the letter and its
    // accent, which the text comes back as (a letter and a combining mark).
    for (const auto& [decomposed, composed] : std::vector<std::pair<std::string, std::string>>{
             {"a\u0308", "\u00e4"}, {"o\u0308", "\u00f6"}, {"u\u0308", "\u00fc"}})
        for (auto at = text.find(decomposed); at != std::string::npos; at = text.find(decomposed, at))
            text.replace(at, decomposed.size(), composed);
    // The list names drugs by brand and preparation, plain substances by name.
    for (const char* s : {"Medication of M", "Delix plus Tabletten", "Glucophage Filmtabletten",
                          "Acetylsalicylsäure Tabletten", "1-0-1"})
        EXPECT_THAT(text, HasSubstr(s));
    // "Delix plus Tabletten" does not contain this text, so the current drug cannot trigger the
    // check by mistake.
    EXPECT_THAT(text, testing::Not(HasSubstr("Delix Tabletten"))) << "the stopped drug is no current intake";
    // Printing also leaves exactly one note in the patient's record.
    EXPECT_EQ(count("SELECT count(*) FROM clin.clin_narrative WHERE narrative LIKE 'medication list printed%'"), 1);
    // Stored by its key.
    EXPECT_EQ(dbo("SELECT value::text FROM cfg.cfg_item i JOIN cfg.cfg_numeric n ON n.fk_item = i.pk "
                  "JOIN cfg.cfg_template c ON c.pk = i.fk_template WHERE c.name = 'form_templates.medication_list'"),
              std::to_string(template_pk));
}

// ---------------------------------------------------------------------------
// a prescription from a drug database

TEST_F(cMedicationPage, PrescribedDrugWithAForgedKeyImportsNothingAndSaysWhy)
{
    const auto hans = demo_patient();
    open_page(hans);
    const auto glucophage = [&] {
        qzTestGuiThread::cNotTheGuiThread prepare;
        return qzMedication::cBrandedDrug::load_existing(
            std::stoll(*dbo("SELECT pk FROM ref.branded_drug WHERE description = 'Glucophage'")));
    }();
    // A real drug of the catalogue, so the forged key does exist. The mismatch can be noticed only
    // by comparing the drug with the catalogue's row for that key.
    const auto lotte_only = add_drug("Forgedol");
    // A drug handed back with the key of another drug of the catalogue.
    auto row = glucophage.payload();
    // Only the key is exchanged. The row still describes Glucophage but now points at Forgedol.
    row.at("pk_brand") = qzValue::cValue(lotte_only);
    const qzMedication::cBrandedDrug forged(
        qzBusinessDBObject::cRowBundle{.data = row, .idx = row.index(), .pk_field = "pk_brand"});
    const auto before = count("SELECT count(*) FROM clin.substance_intake");
    std::string error;
    // In this script each function returns the dialog's result instead of ending a running dialog,
    // as the functions of a modal driver do.
    cDirectAnswers answers({
        [&](wxDialog& picker) {
            auto& p = dynamic_cast<qzListWidgets::cItemPickerDlg&>(picker);
            // The picks are set to the forged drug directly, so it is this one that comes back as
            // the user's choice.
            p.set_picks({qzListWidgets::cRow(std::string("Glucophage"))},
                        qzListWidgets::as_row_data(std::vector<qzMedication::cBrandedDrug>{forged}));
            return wxID_OK;
        },
        [&](wxDialog& box) {
            error = from_wx(dynamic_cast<wxMessageDialog&>(box).GetMessage());
            return wxID_OK;
        },
    });
    update_substance_intake_list_from_prescription(m_page, {forged}, hans, active_encounter());
    EXPECT_TRUE(pump_until([&] { return !error.empty(); }, 10000));
    EXPECT_THAT(error, HasSubstr("does not match the drug catalogue"));
    // The whole table is counted, so an intake stored under another patient or drug would be
    // noticed too.
    EXPECT_EQ(count("SELECT count(*) FROM clin.substance_intake"), before);
}

// "Info" and "Interactions?" start FreeDiams from the path stored in the
// preferences, and say so when it cannot be started.
TEST_F(cMedicationPage, InfoAndInteractionsRunFreeDiamsFromTheStoredPathOrSayWhyNot)
{
    const fs::path bin = freediams_standin("printf '%s\\n' \"$@\" >> \"$(dirname \"$0\")/ran\"\n");
    const fs::path ran = bin / "ran";
    open_page(demo_patient());
    ASSERT_GE(grid().GetNumberRows(), 2);

    grid().SelectRow(0);
    {
        qzGuiTest::cModalDriver none({});  // fails on any dialog
        click(find(m_page, "_BTN_info"));
        EXPECT_TRUE(pump_until([&] { return fs::exists(ran); }, 10000)) << "FreeDiams was not started";
    }
    std::ifstream in(ran);
    const std::string args((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The first argument has to hand over the exchange file, through which the program learns
    // about the patient.
    EXPECT_TRUE(args.starts_with("--exchange-in=")) << args;

    // The directory "uninstalled" is never created, so this path cannot be started.
    const fs::path gone = bin / "uninstalled" / "freediams";
    // The page stays open while the setting changes, so the buttons must read the stored path when
    // they are clicked and not once at the start.
    ASSERT_TRUE(store_setting("external.tools.freediams_cmd", gone.string()));
    for (const char* button : {"_BTN_interactions", "_BTN_info"}) {
        SCOPED_TRACE(button);
        std::string told;
        cDirectAnswers answers({[&](wxDialog& box) {
            told = from_wx(dynamic_cast<wxMessageDialog&>(box).GetMessage());
            return wxID_OK;
        }});
        click(find(m_page, button));
        EXPECT_TRUE(pump_until([&] { return !told.empty(); }, 10000)) << "nothing was told";
        EXPECT_THAT(told, HasSubstr("The drug database program cannot be started."));
        // The message names the path that was tried, so the user can see which setting to correct.
        EXPECT_THAT(told, HasSubstr(gone.string()));
    }
    fs::remove_all(bin);
}

// Another workstation holds the names: "Info" leaves the window going while
// the patient is read for the program, and FreeDiams starts, after the lock,
// with the patient's name in its exchange file.
TEST_F(cMedicationPage, InfoWhileTheNamesAreHeldElsewhereKeepsTheWindowGoingAndGivesFreeDiamsThePatient)
{
    const fs::path bin = freediams_standin(
        "here=\"$(dirname \"$0\")\"\n"
        "for a in \"$@\"; do case \"$a\" in --exchange-in=*) cat \"${a#--exchange-in=}\" > \"$here/in.tmp\" && "
        "mv \"$here/in.tmp\" \"$here/in.xml\";; esac; done\n");
    const fs::path exchange = bin / "in.xml";
    open_page(demo_patient());
    ASSERT_GE(grid().GetNumberRows(), 1);
    grid().SelectRow(0);

    // The lock is taken after the page has opened, because loading the patient reads the names too
    // and would have to wait. A connection of its own holds the table for four seconds, as another
    // workstation would.
    qzGuiTest::cHeldTables held(_scratch.connect({.account = qzTestDb::eAccount::dbo, .read_write = true}),
                                "dem.names", std::chrono::seconds(4));
    qzGuiTest::cTickRecorder timer;
    // Lets the recorder tick before the click, so a pause that begins with the click falls between
    // two ticks and is measured.
    qzGuiTest::pump_for(50);
    {
        qzGuiTest::cModalDriver none({});  // fails on any dialog
        click(find(m_page, "_BTN_info"));
        EXPECT_TRUE(pump_until([&] { return fs::exists(exchange); }, 30000)) << "FreeDiams was not started";
    }
    // Asked as soon as the exchange file is seen and before join, since after join the lock has
    // ended in any case and the answer would mean nothing.
    const bool after_release = held.released();
    held.join();
    std::ifstream in(exchange);
    const std::string xml((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_THAT(xml, HasSubstr("Müller"));
    EXPECT_THAT(xml, HasSubstr("Hans"));
    EXPECT_TRUE(after_release) << "FreeDiams started before the lock ended: the test shows nothing";
    // A gap lies between two ticks, so with fewer than two the next check would pass without
    // having measured anything.
    EXPECT_GE(timer.ticks(), 2u);
    // A GUI thread waiting for the lock would show a gap of nearly four seconds. The limit of 1.5
    // seconds is well below that but leaves room for a slow machine.
    EXPECT_LT(timer.largest_gap(), std::chrono::milliseconds(1500)) << "the GUI thread waited for the lock";
    fs::remove_all(bin);
}

// ---------------------------------------------------------------------------
// closing the window while an editor is open

// The error dialog's "Close Quorel" queues a close of the top window, which
// then runs inside the open editor's modal loop: the window must not take
// the editor (on its caller's stack) with it.
TEST_F(cMedicationPage, TheWindowClosedWhileTheIntakeEditorIsOpenEndsTheEditorFirst)
{
    open_page(demo_patient());
    // The weak reference becomes null when the window is destroyed, so it can be asked safely
    // afterwards, unlike the fixture's own pointer.
    wxWeakRef<wxWindow> window(frame());
    bool editor_shown = false;
    qzGuiTest::cModalDriver driver({[&](wxDialog& dlg) {
        editor_shown = dynamic_cast<qzEditAreaTasks::cTaskEditAreaDlg2*>(&dlg) != nullptr;
        // Queued rather than called, so the close runs from the editor's modal loop after this
        // function has returned, as it would after the error dialog.
        wxTheApp->CallAfter([window] {
            if (window) window->Close();
        });
    }});
    // The call has to come back normally, with false because nothing was saved. If the window
    // destroyed the editor first, this call would return into a dialog that no longer exists.
    EXPECT_FALSE(edit_intake_of_substance(frame()));
    EXPECT_TRUE(editor_shown);
    // wxWidgets destroys a closed top-level window later, from the event loop, so its end has to
    // be waited for.
    EXPECT_TRUE(pump_until([&] { return !window; }));
    // The window is gone already, so the fixture must drop its pointer before TearDown tries to
    // close the frame.
    forget_frame();
}

// ---------------------------------------------------------------------------
// the smallest screen

TEST_F(cMedicationPage, EveryDialogFitsTheSmallestScreen)
{
    const auto hans = demo_patient();
    open_page(hans);
    const auto drug = [&] {
        qzTestGuiThread::cNotTheGuiThread prepare;
        return qzMedication::cBrandedDrug::load_existing(
            std::stoll(*dbo("SELECT pk FROM ref.branded_drug WHERE description = 'Boostrix'")));
    }();
    struct cCase {
        const char* name;
        std::function<void()> open;
    };
    const std::vector<cCase> cases = {
        {"intake editor", [&] { edit_intake_of_substance(frame()); }},
        {"substance editor", [&] { edit_consumable_substance(frame(), std::nullopt); }},
        {"drug editor", [&] { edit_branded_drug(frame(), drug); }},
        {"allergy manager", [&] { qzAllergyWidgets::manage_allergies(frame(), "no patient"); }},
    };
    for (const auto& c : cases) {
        // Starts as 0 by 0, so the check for a width above 0 fails if the dialog never opened.
        wxSize size;
        qzGuiTest::cModalDriver driver({[&](wxDialog& dlg) {
            // Gives the dialog time to fill and lay itself out, since its contents can still
            // change its size after it appears.
            qzGuiTest::pump_for(100);
            size = dlg.GetSize();
            dlg.EndModal(wxID_CANCEL);
        }});
        // Blocks until the driver has measured and cancelled the dialog, so the size is known on
        // the next line.
        c.open();
        EXPECT_GT(size.x, 0) << c.name;
        EXPECT_LE(size.x, 1024) << c.name;
        EXPECT_LE(size.y, 768) << c.name;
    }
}

// ---------------------------------------------------------------------------
// screenshot

TEST_F(cMedicationPage, ScreenshotOfTheMedicationPage)
{
    open_page(demo_patient());
    frame()->SetClientSize(wxSize(1000, 600));
    qzGuiTest::pump_for(300);
    const fs::path shot = fs::path(QZ_TEST_ARTEFACT_DIR) / "medication-page.png";
    // The artefact directory may not exist yet, and the picture cannot be written into a missing
    // one.
    fs::create_directories(shot.parent_path());
    // A loaded display server paints later than a few turns of the loop:
    // a picture of the unpainted window is a few hundred bytes.
    EXPECT_TRUE(qzGuiTest::pump_until(
        [&] { return qzMainMenu::save_screenshot(frame(), shot) && fs::file_size(shot) > 5000u; }, 15000))
        << "the page was never painted";
    std::cout << "medication page screenshot: " << fs::absolute(shot).string() << std::endl;
}

}  // namespace qzMedicationPage_test
