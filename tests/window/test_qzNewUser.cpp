// The real client as a new user meets it, on the smallest screen it
// supports (this program's display is 1024 x 768): logged in to the demo
// practice, a patient active, the Notes page raised.

#include "qzStartupTestSupport.hpp"
#include "qzActivationTestSupport.hpp"
#include "qzLockWaitTestSupport.hpp"
#include "qzListTestSupport.hpp"
#include "qzTestGermanCatalog.hpp"

#include "qzAuthWidgets.hpp"
#include "qzCfg2.hpp"
#include "qzClinicalRecord.hpp"
#include "qzDispatcher.hpp"
#include "qzGuiBroker.hpp"
#include "qzGuiMain.hpp"
#include "qzLog2.hpp"
#include "qzNarrativeWidgets.hpp"
#include "qzNarrativeWidgetsTools.hpp"
#include "qzScreenFit.hpp"
#include "qzSnellen.hpp"
#include "qzPersonPatient.hpp"
#include "qzPlugin.hpp"
#include "qzTarvoSpace.hpp"
#include "qzTopLevelFrame.hpp"
#include "qzTopPanel.hpp"

#include <clocale>
#include <string_view>
#include <wx/display.h>
#include <wx/image.h>
#include <wx/menu.h>
#include <wx/modalhook.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/textdlg.h>
#include <wx/weakref.h>
#include <wx/notebook.h>
#include <wx/stattext.h>
#include <wx/uiaction.h>

#include <gtest/gtest.h>

#include <spawn.h>
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace {

using namespace qzShellTest;
using qzGuiHelpers::from_wx;
using qzGuiHelpers::to_wx;

#ifndef QZ_TEST_ARTEFACT_DIR
#define QZ_TEST_ARTEFACT_DIR "."
#endif

class cNewUser : public cStartupFixture {
protected:
    void SetUp() override
    {
        cStartupFixture::SetUp();
        if (IsSkipped()) return;
        use_scratch_profile();
        without_test_seams();
    }
    // The real start-up with the demo practice: the main window.
    qzTopLevelFrame::qzTopLevelFrame* start(cDialogPlayer& player)
    {
        if (!demo_loaded) qzTestDb::load_demo_practice(dbo.get());
        demo_loaded = true;
        return cStartupFixture::start(player);
    }
    std::int64_t demo_patient()
    {
        auto pk = as_dbo("SELECT i.pk FROM dem.identity i WHERE NOT EXISTS (SELECT 1 FROM dem.staff s WHERE "
                         "s.fk_identity = i.pk) ORDER BY i.pk LIMIT 1");
        EXPECT_TRUE(pk);
        return pk ? std::stoll(*pk) : 0;
    }
    // The first window of that kind below `w` (depth first).
    template <class W>
    static W* first_of(wxWindow* w)
    {
        if (auto* hit = dynamic_cast<W*>(w)) return hit;
        for (auto* child : w->GetChildren())
            if (auto* hit = first_of<W>(child)) return hit;
        return nullptr;
    }
    // The class of the plugin whose page the notebook shows.
    static std::string shown_page(qzTopLevelFrame::qzTopLevelFrame* frame)
    {
        auto* mgr = dynamic_cast<qzTarvoSpace::cTarvoSpaceLayoutMgr*>(frame->LayoutMgr);
        if (mgr == nullptr || mgr->nb->GetSelection() == wxNOT_FOUND) return {};
        const auto& pages = frame->parts().pages;
        const auto at = static_cast<std::size_t>(mgr->nb->GetSelection());
        return at < pages.size() && pages[at] ? pages[at]->class_name() : std::string();
    }
    // The screen as the X server has it now (ImageMagick's import: a copy
    // through the toolkit's screen context can show what was there before),
    // kept as a picture for people to look at.
    static wxImage screenshot(const std::string& name)
    {
        // The German run of a test (in parallel with the English one) keeps
        // pictures of its own.
        std::string file_name = name;
        if (const char* l = std::setlocale(LC_MESSAGES, nullptr);
            l != nullptr && std::string_view(l).starts_with("de") && !file_name.ends_with("-de.png"))
            file_name.insert(file_name.size() - 4, "-de");
        const fs::path shot = fs::path(QZ_TEST_ARTEFACT_DIR) / file_name;
        std::error_code ec;
        fs::create_directories(shot.parent_path(), ec);
        fs::remove(shot, ec);
        const std::string file = shot.string();
        const char* argv[] = {"import", "-window", "root", file.c_str(), nullptr};
        pid_t pid = 0;
        if (::posix_spawnp(&pid, "import", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) {
            ADD_FAILURE() << "cannot run import (ImageMagick)";
            return {};
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "import failed";
        std::cout << "screenshot: " << fs::absolute(shot).string() << std::endl;
        return wxImage(wxString(file), wxBITMAP_TYPE_PNG);
    }

    bool demo_loaded = false;
};

// The header's field shows its hint as a hint: at start it has the focus, a
// click puts the caret where the hint's letters are, and the name typed
// then is what is searched.
TEST_F(cNewUser, ClickingIntoTheHeaderFieldAndTypingSearchesJustTheName)
{
    cDialogPlayer player;
    auto* frame = start(player);
    ASSERT_NE(frame, nullptr);
    frame->Move(0, 0);
    auto* top = frame->parts().top_panel;
    ASSERT_NE(top, nullptr);
    auto* field = top->patient_selector;
    ASSERT_TRUE(qzGuiTest::pump_until([&] { return wxWindow::FindFocus() == field; }, 5000));
    EXPECT_EQ(from_wx(field->GetValue()), "");
    EXPECT_EQ(from_wx(field->GetHint()), "<type here to search patient>");

    const wxRect r = field->GetScreenRect();
    wxUIActionSimulator sim;
    sim.MouseMove(r.x + r.width / 5, r.y + r.height / 2);
    sim.MouseClick();
    qzGuiTest::pump_for(200);
    qzGuiTest::type_text("Fritz");
    qzGuiTest::press_key(WXK_RETURN);
    const auto fritz = as_dbo("SELECT id_identity FROM dem.names WHERE preferred = 'Fritz'");
    ASSERT_TRUE(fritz);
    EXPECT_TRUE(qzGuiTest::pump_until(
        [&] { return qzPerson::qzCurrentPatient().pk_identity() == std::stoll(*fritz); }, 15000))
        << "searched for [" << from_wx(field->GetValue()) << "]";
    EXPECT_EQ(player.count("question", "Selecting patient"), 0) << "nothing found";
    // The page configured to follow a search (by default the Notes page) is
    // one of the workplace's, and it comes up.
    EXPECT_TRUE(qzGuiTest::pump_until([&] { return shown_page(frame) == "qzSoapPlugin"; }, 5000)) << shown_page(frame);
}

// What the user typed into the Notes page's encounter fields reaches the
// encounter before another patient is activated from the header, and at
// the client's close, through the real start-up's checks.
TEST_F(cNewUser, TheEncounterFieldsOfTheNotesPageAreAskedBeforeAPatientChangeAndSavedAtTheClose)
{
    cDialogPlayer player;
    auto* frame = start(player);
    ASSERT_NE(frame, nullptr);
    frame->Move(0, 0);
    const auto first = demo_patient();
    ASSERT_TRUE(qzGuiTest::activate_key_and_wait(first));
    ASSERT_TRUE(qzGuiTest::pump_until([&] { return shown_page(frame) == "qzSoapPlugin"; }, 5000));
    auto* page = first_of<qzNarrativeWidgets::cSoapPluginPnl>(frame);
    ASSERT_NE(page, nullptr);
    ASSERT_TRUE(qzGuiTest::pump_until([&] { return !page->data_stale() && !page->filling(); }, 10000));
    qzGuiTest::pump_for(100);
    const auto first_encounter = qzPerson::qzCurrentPatient().patient()->get_emr()->active_encounter().pk();
    auto* aoe = qzGuiTest::find<wxTextCtrl>(page, "_TCTRL_aoe");
    aoe->SetFocus();
    qzGuiTest::pump_for(50);
    qzGuiTest::type_text("suspected otitis");

    auto* top = frame->parts().top_panel;
    top->patient_selector->SetFocus();
    qzGuiTest::pump_for(50);
    qzGuiTest::type_text("Fritz");
    qzGuiTest::press_key(WXK_RETURN);
    const auto fritz = as_dbo("SELECT id_identity FROM dem.names WHERE preferred = 'Fritz'");
    ASSERT_TRUE(fritz);
    EXPECT_TRUE(qzGuiTest::pump_until(
        [&] { return qzPerson::qzCurrentPatient().pk_identity() == std::stoll(*fritz); }, 15000));
    EXPECT_EQ(player.count("message", "Changing patient"), 1) << "answered Yes: save them";
    EXPECT_EQ(as_dbo("SELECT assessment_of_encounter FROM clin.encounter WHERE pk = $1",
                     {{std::to_string(first_encounter)}}),
              "suspected otitis");

    ASSERT_TRUE(qzGuiTest::pump_until([&] { return !page->data_stale() && !page->filling(); }, 10000));
    qzGuiTest::pump_for(100);
    const auto second_encounter = qzPerson::qzCurrentPatient().patient()->get_emr()->active_encounter().pk();
    auto* rfe = qzGuiTest::find<wxTextCtrl>(page, "_TCTRL_rfe");
    rfe->SetFocus();
    qzGuiTest::pump_for(50);
    qzGuiTest::type_text("routine check");
    frame->Close();
    qzGuiTest::pump_for(200);
    EXPECT_EQ(as_dbo("SELECT reason_for_encounter FROM clin.encounter WHERE pk = $1",
                     {{std::to_string(second_encounter)}}),
              "routine check");
}

// ---------------------------------------------------------------- fitting the screen

// Whether the window shows whole: inside the screen and inside the visible
// part of every window around it, up to its top-level window.
std::string cut_off(wxWindow* w)
{
    if (!w->IsShownOnScreen()) return "not shown";
    const wxRect r = w->GetScreenRect();
    if (!wxDisplay(0u).GetGeometry().Contains(r)) return "off the screen";
    for (wxWindow* p = w->GetParent(); p != nullptr; p = p->GetParent()) {
        if (!wxRect(p->ClientToScreen(wxPoint(0, 0)), p->GetClientSize()).Contains(r))
            return "cut off by " + from_wx(p->GetName()) + " (" + from_wx(p->GetClassInfo()->GetClassName()) + ")";
        if (p->IsTopLevel()) break;
    }
    return {};
}

// A frame around the control, told from the panel beside it: the colour of
// its left and its top edge differs from what lies two pixels outside.
bool framed(const wxImage& shot, wxWindow* w)
{
    const wxRect r = w->GetScreenRect();
    auto differ = [&](wxPoint on, wxPoint off) {
        return shot.GetRed(on.x, on.y) != shot.GetRed(off.x, off.y) ||
               shot.GetGreen(on.x, on.y) != shot.GetGreen(off.x, off.y) ||
               shot.GetBlue(on.x, on.y) != shot.GetBlue(off.x, off.y);
    };
    const int mid_y = r.y + r.height / 2, mid_x = r.x + r.width / 2;
    return differ({r.x, mid_y}, {r.x - 2, mid_y}) && differ({mid_x, r.y}, {mid_x, r.y - 2});
}

// The label of that text in `in`, by its text.
wxStaticText* label_in(wxWindow* in, const std::string& text)
{
    for (wxWindow* child : in->GetChildren())
        if (auto* label = dynamic_cast<wxStaticText*>(child); label != nullptr && from_wx(label->GetLabel()) == text)
            return label;
    return nullptr;
}

bool dark_grey(const wxImage& shot, int x, int y)
{
    const int r = shot.GetRed(x, y), g = shot.GetGreen(x, y), b = shot.GetBlue(x, y);
    return std::max({r, g, b}) < 170 && std::abs(r - g) < 16 && std::abs(g - b) < 16;
}

// What a user sees of a label in the picture: the label whole, inside every
// window around it, with its letters drawn.
bool seen(const wxImage& shot, wxWindow* label)
{
    if (label == nullptr || !cut_off(label).empty()) return false;
    const wxRect r = label->GetScreenRect();
    int ink = 0;
    for (int y = r.y; y < r.GetBottom(); ++y)
        for (int x = r.x; x < r.GetRight(); ++x) ink += shot.GetRed(x, y) < 128;
    return ink > 10;
}

// A scroll bar drawn at the right edge of the window in the picture: a grey
// slider at least 3 pixels wide and 30 high, as a user sees one.
bool scroll_bar_drawn(const wxImage& shot, wxWindow* w)
{
    const wxRect r = w->GetScreenRect();
    for (int x = std::max(r.x, r.GetRight() - 20); x + 2 <= r.GetRight(); ++x) {
        int run = 0;
        for (int y = r.y; y <= r.GetBottom(); ++y) {
            const bool slider = dark_grey(shot, x, y) && dark_grey(shot, x + 1, y) && dark_grey(shot, x + 2, y);
            run = slider ? run + 1 : 0;
            if (run >= 30) return true;
        }
    }
    return false;
}

class cNotesPageOnScreen : public cNewUser {
protected:
    // The client started with the window size stored for the workplace
    // (none: the default), a patient active and the Notes page up.
    qzTopLevelFrame::qzTopLevelFrame* start_on_notes(std::optional<wxSize> stored, cDialogPlayer& player)
    {
        qzTestDb::load_demo_practice(dbo.get());
        demo_loaded = true;
        if (stored) {
            const std::vector<std::pair<std::string, int>> sizes = {{"main.window.width", stored->x},
                                                                    {"main.window.height", stored->y}};
            for (const auto& [option, value] : sizes) {
                as_dbo("SELECT cfg.set_option($1, $2::numeric, 'Local Default', NULL, 'xxxDEFAULTxxx')",
                       {option, std::to_string(value)});
            }
        }
        auto* frame = start(player);
        if (frame == nullptr) return nullptr;
        frame->Move(0, 0);
        // Fritz has an open episode: the page opens an editor for it.
        const auto fritz = as_dbo("SELECT id_identity FROM dem.names WHERE preferred = 'Fritz'");
        EXPECT_TRUE(fritz);
        EXPECT_TRUE(qzGuiTest::activate_key_and_wait(std::stoll(fritz.value_or("0"))));
        EXPECT_TRUE(qzGuiTest::pump_until([&] { return shown_page(frame) == "qzSoapPlugin"; }, 5000));
        page = first_of<qzNarrativeWidgets::cSoapPluginPnl>(frame);
        EXPECT_NE(page, nullptr);
        if (page != nullptr) {
            EXPECT_TRUE(qzGuiTest::pump_until([&] { return !page->data_stale() && !page->filling(); }, 10000));
        }
        // No tooltip over what is measured, and all of it drawn anew (a window
        // of the test before may just have gone from above it).
        wxUIActionSimulator().MouseMove(wxDisplay(0u).GetGeometry().GetRight(), 2);
        frame->Refresh();
        frame->Update();
        qzGuiTest::pump_for(500);
        return frame;
    }
    // Of the page, or with `in` of that part of it (the shown editor).
    void expect_whole(const std::vector<const char*>& names, wxWindow* in = nullptr)
    {
        for (const char* name : names) {
            auto* w = wxWindow::FindWindowByName(name, in != nullptr ? in : page);
            ASSERT_NE(w, nullptr) << name;
            EXPECT_EQ(cut_off(w), "") << name;
        }
    }
    qzNarrativeWidgets::cSoapPluginPnl* page = nullptr;
};

const std::vector<const char*> k_page_controls = {
    "_CHBOX_show_closed_episodes", "_CHBOX_irrelevant_issues", "_LCTRL_active_problems", "_PRW_encounter_type",
    "_PRW_encounter_start", "_PRW_encounter_end", "_TCTRL_rfe", "_TCTRL_aoe", "_BTN_new_editor",
    "_BTN_clear_editor", "_BTN_discard_editor", "_BTN_save_note", "_BTN_save_note_under", "_BTN_image",
    "_BTN_new_encounter", "_BTN_save_encounter", "_BTN_save_all"};
const std::vector<const char*> k_editor_lines = {"_TCTRL_Soap", "_TCTRL_sOap", "_TCTRL_soAp", "_TCTRL_soaP",
                                                 "_TCTRL_summary"};

// On a 1024 x 768 screen filled by the window everything of the Notes page
// shows at once, the S/O/A/P lines framed; the picture is left for people
// to look at.
TEST_F(cNotesPageOnScreen, OnTheSmallestScreenEverythingShowsAndTheLinesAreFramed)
{
    cDialogPlayer player;
    auto* frame = start_on_notes(wxSize(1024, 768), player);
    ASSERT_NE(frame, nullptr);
    ASSERT_NE(page, nullptr);
    EXPECT_TRUE(wxDisplay(0u).GetClientArea().Contains(frame->GetScreenRect()))
        << "the window with its menu and status bar is on the screen";
    expect_whole(k_page_controls);
    expect_whole(k_editor_lines, page->editors()->current_editor());
    EXPECT_LE(page->GetVirtualSize().x, page->GetClientSize().x) << "no sideways scrolling";
    // The problem list reads whole: Fritz's problems, and its headers.
    auto* problems = dynamic_cast<wxListCtrl*>(wxWindow::FindWindowByName("_LCTRL_active_problems", page));
    ASSERT_NE(problems, nullptr);
    EXPECT_GT(problems->GetItemCount(), 0);
    EXPECT_EQ(qzGuiTest::cut_cells(*problems), std::vector<std::string>{});

    const wxImage shot = screenshot("notes-1024x768.png");
    ASSERT_TRUE(shot.IsOk());
    for (const char* name : k_editor_lines)
        EXPECT_TRUE(framed(shot, wxWindow::FindWindowByName(name, page->editors()->current_editor())))
            << name << " shows no frame";
    // The Save button in the picture: its label, not one colour.
    const wxRect save = wxWindow::FindWindowByName("_BTN_save_note", page)->GetScreenRect();
    const wxImage button = shot.GetSubImage(save);
    std::set<unsigned long> colours;
    for (int y = 0; y < button.GetHeight(); ++y)
        for (int x = 0; x < button.GetWidth(); ++x)
            colours.insert((unsigned long)button.GetRed(x, y) << 16 | button.GetGreen(x, y) << 8 | button.GetBlue(x, y));
    EXPECT_GT(colours.size(), 3u) << "the Save button is not in the picture";
}

// In the default window (800 x 600) the buttons and encounter fields show;
// the editor's lines are reached by scrolling the editor, as the focus does.
TEST_F(cNotesPageOnScreen, InTheDefaultWindowTheButtonsShowAndTheLinesAreReached)
{
    cDialogPlayer player;
    auto* frame = start_on_notes(std::nullopt, player);
    ASSERT_NE(frame, nullptr);
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(frame->GetClientSize(), wxSize(800, 600));
    expect_whole(k_page_controls);
    ASSERT_EQ(page->editors()->GetPageCount(), 2u) << "the empty editor and that of Fritz's knee";
    EXPECT_EQ(cut_off(wxWindow::FindWindowByName("_TCTRL_Soap", page->editors()->current_editor())), "")
        << "an editor opens at its top";
    // What a user sees first: the later lines, or a scroll bar that says more follows.
    auto* editor = page->editors()->current_editor();
    const wxImage first_look = screenshot("notes-800x600-first-look.png");
    ASSERT_TRUE(first_look.IsOk());
    const bool bar = scroll_bar_drawn(first_look, editor);
    for (const char* label : {"Plan", "Problem summary"})
        EXPECT_TRUE(bar || seen(first_look, label_in(editor, label)))
            << "neither the label " << label << " nor a scroll bar shows in the picture";
    for (const char* name : k_editor_lines) {
        auto* line = wxWindow::FindWindowByName(name, page->editors()->current_editor());
        ASSERT_NE(line, nullptr) << name;
        line->SetFocus();
        EXPECT_TRUE(qzGuiTest::pump_until([&] { return cut_off(line).empty(); }, 3000)) << name << ": " << cut_off(line);
    }
    frame->Refresh();
    frame->Update();
    qzGuiTest::pump_for(300);
    screenshot("notes-800x600.png");
}

// Lets a dialog show and, once it is up, looks at it and closes it; text
// entries are answered with `texts`, in order.
class cLookAtDialog : public wxModalDialogHook {
public:
    explicit cLookAtDialog(std::function<void(wxDialog&)> look, std::deque<std::string> texts = {})
        : m_look(std::move(look)), m_texts(std::move(texts))
    {
        Register();
    }
    ~cLookAtDialog() override { Unregister(); }
    int looked = 0;
    int message_boxes = 0;

protected:
    int Enter(wxDialog* dialog) override
    {
        if (auto* entry = dynamic_cast<wxTextEntryDialog*>(dialog); entry != nullptr && !m_texts.empty()) {
            entry->SetValue(to_wx(m_texts.front()));
            m_texts.pop_front();
            return wxID_OK;
        }
        // A native box sizes itself (beyond the screen with a long text) and
        // cannot be closed from here: noted, not shown.
        if (dynamic_cast<wxMessageDialogBase*>(dialog) != nullptr) {
            ++message_boxes;
            return wxID_OK;
        }
        wxWeakRef<wxDialog> target(dialog);
        wxTheApp->CallAfter([this, target] {
            if (!target) return;
            qzGuiTest::pump_for(300);  // shown and laid out
            ++looked;
            m_look(*target);
            target->EndModal(wxID_OK);
        });
        return wxID_NONE;
    }
    void Exit(wxDialog*) override {}

private:
    std::function<void(wxDialog&)> m_look;
    std::deque<std::string> m_texts;
};

void expect_fits_the_screen(wxDialog& dlg)
{
    EXPECT_TRUE(wxDisplay(0u).GetClientArea().Contains(dlg.GetScreenRect()))
        << "dialog at " << dlg.GetScreenRect().x << "," << dlg.GetScreenRect().y << " " << dlg.GetSize().x << "x"
        << dlg.GetSize().y;
    auto* ok = wxWindow::FindWindowById(wxID_OK, &dlg);
    ASSERT_NE(ok, nullptr);
    EXPECT_EQ(cut_off(ok), "") << "its OK button";
}

// A message longer than the screen is shown whole, scrolling, within it.
TEST(cDialogsOnScreen, AMessageLongerThanTheScreenScrollsWithinIt)
{
    if (wxTheApp == nullptr) GTEST_SKIP() << "no display: GUI test skipped";
    std::string message;
    for (int i = 1; i <= 300; ++i) message += "line " + std::to_string(i) + "\n";
    std::string shown;
    cLookAtDialog look([&](wxDialog& dlg) {
        expect_fits_the_screen(dlg);
        auto* text = dynamic_cast<qzScreenFit::cTextDlg*>(&dlg);
        ASSERT_NE(text, nullptr) << "not the text dialog";
        shown = text->text();
    });
    qzGuiHelpers::qz_show_info(message, "long");
    EXPECT_EQ(look.looked, 1);
    EXPECT_EQ(shown, message);
}

// "Search this EMR" with many hits: the results fit the screen.
TEST_F(cNewUser, ManyHitsOfSearchThisEMRFitTheScreen)
{
    qzTopLevelFrame::qzTopLevelFrame* frame = nullptr;
    {
        cDialogPlayer player;  // the start-up's dialogs only
        frame = start(player);
    }
    ASSERT_NE(frame, nullptr);
    const auto patient = std::to_string(demo_patient());
    const auto encounter = as_dbo("INSERT INTO clin.encounter (fk_patient) VALUES ($1) RETURNING pk", {patient});
    const auto episode =
        as_dbo("INSERT INTO clin.episode (fk_encounter, description) VALUES ($1, 'cough') RETURNING pk", {encounter});
    as_dbo("INSERT INTO clin.clin_narrative (fk_encounter, fk_episode, narrative, soap_cat) "
           "SELECT $1, $2, 'dry cough, day ' || n, 's' FROM generate_series(1, 60) n",
           {encounter, episode});
    std::string shown;
    cLookAtDialog look(
        [&](wxDialog& dlg) {
            expect_fits_the_screen(dlg);
            if (auto* text = dynamic_cast<qzScreenFit::cTextDlg*>(&dlg)) shown = text->text();
        },
        {"cough"});
    ASSERT_TRUE(qzNarrativeWidgets::search_narrative_in_emr(frame, std::stoll(patient)));
    EXPECT_TRUE(qzGuiTest::pump_until([&] { return look.looked == 1; }, 15000));
    EXPECT_NE(shown.find("dry cough, day 60"), std::string::npos) << "all hits are there";
}

// EMR > Show as ... > Summary is the record's statistics: what it holds,
// counted, medication and results among it.
TEST_F(cNewUser, TheSummaryCountsWhatTheRecordHolds)
{
    cDialogPlayer player;
    auto* frame = start(player);
    ASSERT_NE(frame, nullptr);
    const auto hans = as_dbo("SELECT id_identity FROM dem.names WHERE firstnames = 'Hans' AND lastnames = 'Müller'");
    ASSERT_TRUE(hans);
    ASSERT_TRUE(qzGuiTest::activate_key_and_wait(std::stoll(*hans)));
    qzGuiTest::pump_for(300);
    const int id = frame->GetMenuBar()->FindMenuItem(to_wx("&EMR"), to_wx("Summary"));
    ASSERT_NE(id, wxNOT_FOUND);
    wxCommandEvent pick(wxEVT_MENU, id);
    frame->GetEventHandler()->ProcessEvent(pick);
    EXPECT_TRUE(qzGuiTest::pump_until([&] { return !player.of_kind("message").empty(); }, 20000));
    const auto shown = player.of_kind("message");
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].title, "EMR Summary");
    const auto drugs = as_dbo("SELECT count(*) FROM clin.v_pat_substance_intake WHERE pk_patient = $1 "
                              "AND is_currently_active IS NOT false AND intake_is_approved_of IS NOT false",
                              {*hans});
    ASSERT_TRUE(drugs);
    EXPECT_NE(*drugs, "0") << "the demo's diabetic takes his drugs";
    for (const std::string& line : std::vector<std::string>{"Medical problems: ", "Total encounters: ", "Total EMR entries: ",
                                   "Active medications: " + *drugs + "\n", "Documents: ", "Test results: ",
                                   "Hospital stays: ", "Procedures: ", "Vaccinations: "})
        EXPECT_NE(shown[0].text.find(line), std::string::npos) << line << " in\n" << shown[0].text;

    // Counted on a worker: while another workstation holds the encounters
    // for seconds the window goes on, and the summary follows the lock.
    qzGuiTest::cTicks ticks;
    bool shown_while_held = false, was_released = false;
    {
        qzGuiTest::cHeldLock lock(scratch, "LOCK TABLE clin.encounter IN ACCESS EXCLUSIVE MODE", std::chrono::seconds(4));
        frame->GetEventHandler()->ProcessEvent(pick);
        qzGuiTest::pump_for(1000);
        shown_while_held = player.of_kind("message").size() > 1 && !lock.released();
        EXPECT_TRUE(qzGuiTest::pump_until([&] { return player.of_kind("message").size() == 2; }, 30000));
        was_released = lock.released();
    }
    ticks.stop();
    EXPECT_FALSE(shown_while_held) << "the summary did not wait for the lock: the test shows nothing";
    EXPECT_TRUE(was_released);
    ASSERT_GE(ticks.count(), 2u);
    EXPECT_LT(ticks.largest_gap(), std::chrono::milliseconds(1500)) << "the GUI thread waited for the lock";
}

// ---------------------------------------------------------------- with a window manager

// The test's own window manager on its display, as a desktop has one: it
// maps, places and activates the windows. Ended with the test.
class cWindowManager {
public:
    cWindowManager()
    {
        const fs::path started = fs::temp_directory_path() / ("qz-wm-" + std::to_string(::getpid()));
        std::error_code ec;
        fs::remove(started, ec);
        const std::string startup = "touch " + started.string();
        const char* argv[] = {"openbox", "--startup", startup.c_str(), nullptr};
        if (::posix_spawnp(&m_pid, "openbox", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) {
            m_pid = -1;
            return;
        }
        // It runs its start-up command once it manages the screen.
        m_running = qzGuiTest::pump_until([&] { return fs::exists(started); }, 15000);
        fs::remove(started, ec);
    }
    ~cWindowManager()
    {
        if (m_pid <= 0) return;
        ::kill(m_pid, SIGTERM);
        ::waitpid(m_pid, nullptr, 0);
    }
    cWindowManager(const cWindowManager&) = delete;
    cWindowManager& operator=(const cWindowManager&) = delete;
    bool running() const { return m_running; }

private:
    pid_t m_pid = -1;
    bool m_running = false;
};

// The visual-acuity chart as the examiner calls it up: from the Tools menu,
// under a window manager, then stepped and ended with the keyboard alone.
TEST_F(cNewUser, TheVisualAcuityChartFromTheMenuAnswersTheKeyboard)
{
    cWindowManager wm;
    ASSERT_TRUE(wm.running()) << "no window manager (openbox, which scripts/install-deps.sh installs)";
    std::optional<cDialogPlayer> player(std::in_place);
    auto* frame = start(*player);
    ASSERT_NE(frame, nullptr);
    player.reset();  // the set-up dialog is answered below
    const int item = frame->GetMenuBar()->FindMenuItem("Tools", "Snellen chart");
    ASSERT_NE(item, wxNOT_FOUND);
    {
        qzGuiTest::cModalDriver setup({[](wxDialog& d) { qzGuiTest::click(qzGuiTest::find(&d, "_BTN_ok")); }});
        wxCommandEvent click(wxEVT_MENU, item);
        frame->GetEventHandler()->ProcessEvent(click);
    }
    wxWeakRef<qzSnellen::cSnellenChart> chart;
    for (auto* w : wxTopLevelWindows)
        if (auto* c = dynamic_cast<qzSnellen::cSnellenChart*>(w)) chart = c;
    ASSERT_TRUE(chart) << "no chart after OK";
    ASSERT_TRUE(qzGuiTest::pump_until([&] { return chart && chart->line().has_value() && chart->IsActive(); }, 10000))
        << "the chart is not drawn and active";
    qzGuiTest::pump_for(300);
    const auto first = chart->distance();

    // Real keys, to whatever the display gives them (the chart takes them
    // before they become key events of a window).
    auto key = [](int code) { wxUIActionSimulator().Char(code); };
    key(WXK_UP);
    EXPECT_TRUE(qzGuiTest::pump_until([&] { return chart && chart->distance() == first + 1; }, 5000))
        << "cursor up: larger optotypes";
    key(WXK_DOWN);
    EXPECT_TRUE(qzGuiTest::pump_until([&] { return chart && chart->distance() == first; }, 5000));
    key(WXK_DOWN);
    EXPECT_TRUE(qzGuiTest::pump_until([&] { return chart && chart->distance() == first - 1; }, 5000))
        << "cursor down: smaller optotypes";
    screenshot("snellen-chart-under-a-window-manager.png");
    key(WXK_ESCAPE);
    EXPECT_TRUE(qzGuiTest::pump_until([&] { return !chart; }, 5000)) << "Escape ends the chart";
    if (chart) chart->Destroy();
}

// ---- on a German workstation ------------------------------------------------

// The client with the German catalog on a German workstation: what a new
// user reads first, read back from the real window.
class cGermanClient : public cNotesPageOnScreen {
protected:
    void SetUp() override
    {
        cNotesPageOnScreen::SetUp();
        if (IsSkipped()) return;
        german.emplace();
        if (!german->locale_active()) GTEST_SKIP() << qzTestGermanCatalog::skip_reason;
        ASSERT_TRUE(german->active()) << "the German catalog was not found beside "
                                      << qzTestGermanCatalog::client_program();
    }
    void TearDown() override
    {
        cNotesPageOnScreen::TearDown();
        german.reset();
    }
    static std::vector<std::string> static_texts(wxWindow* w)
    {
        std::vector<std::string> out;
        if (auto* t = dynamic_cast<wxStaticText*>(w)) out.push_back(from_wx(t->GetLabel()));
        for (auto* child : w->GetChildren())
            for (auto& text : static_texts(child)) out.push_back(text);
        return out;
    }
    static std::string label_of(const char* name, wxWindow* parent)
    {
        auto* w = wxWindow::FindWindowByName(name, parent);
        return w == nullptr ? std::string("<no ") + name + ">" : from_wx(w->GetLabel());
    }
    // The accelerator letters that two items of one menu share.
    static void expect_unique_accelerators(wxMenu* menu, const std::string& where)
    {
        std::map<wxUniChar, std::string> seen;
        for (auto* item : menu->GetMenuItems()) {
            if (item->IsSeparator()) continue;
            const wxString label = item->GetItemLabel().BeforeFirst('\t');
            if (auto* sub = item->GetSubMenu()) expect_unique_accelerators(sub, where + " > " + from_wx(label));
            for (std::size_t i = 0; i + 1 < label.length(); ++i) {
                if (label[i] != '&') continue;
                if (label[i + 1] == '&') {
                    ++i;
                    continue;
                }
                const wxUniChar letter = wxString(label[i + 1]).Lower()[0];
                auto [at, fresh] = seen.emplace(letter, from_wx(label));
                EXPECT_TRUE(fresh) << where << ": \"" << at->second << "\" and \"" << from_wx(label)
                                   << "\" share the accelerator";
                break;
            }
        }
    }

    std::optional<qzTestGermanCatalog::cGuard> german;
};

TEST_F(cGermanClient, TheLoginDialogSpeaksGerman)
{
    qzAuthWidgets::cLoginDialog dlg(nullptr);
    EXPECT_EQ(from_wx(dlg.GetTitle()), "Willkommen bei");
    const auto texts = static_texts(&dlg);
    for (const char* german_text : {"Anmelden bei", "Benutzername", "Passwort", "Optionen"})
        EXPECT_NE(std::find(texts.begin(), texts.end(), german_text), texts.end()) << german_text;
    EXPECT_EQ(label_of("_BTN_ok", &dlg), "&OK");
    EXPECT_EQ(label_of("_BTN_cancel", &dlg), "&Abbrechen");
    EXPECT_EQ(label_of("_CHBOX_debug", &dlg), "&Debug-Modus");
}

TEST_F(cGermanClient, TheMenusAndTheNotesMedicationAndMeasurementsPagesSpeakGerman)
{
    cDialogPlayer player;
    auto* frame = start_on_notes(wxSize(1024, 768), player);
    ASSERT_NE(frame, nullptr);
    ASSERT_NE(page, nullptr);
    wxMenuBar* bar = frame->GetMenuBar();
    ASSERT_NE(bar, nullptr);

    std::vector<std::string> titles;
    for (std::size_t i = 0; i < bar->GetMenuCount(); ++i) titles.push_back(from_wx(bar->GetMenuLabel(i)));
    EXPECT_EQ(titles, (std::vector<std::string>{"&Quorel", "&Person", "&Akte", "&Korrespondenz", "&Extras",
                                                "&Wissen", "Pra&xis", "&Hilfe"}));
    // An entry of each menu, as the table has it and as a plugin adds one.
    const std::vector<std::pair<std::string, std::string>> entries = {
        {"&Quorel", "Been&den\tAlt-X"},       {"&Person", "Person &anlegen"},
        {"&Akte", "&Konsultationsliste"},    {"&Korrespondenz", "&Brief schreiben"},
        {"&Extras", "DICOM-Betrachter"},      {"&Wissen", "&Arzneimittelinformationen"},
        {"Pra&xis", "Änderungsprotokoll"},   {"&Hilfe", "Über Quorel"},
        {"&Akte", "&Notizen"},
    };
    for (const auto& [title, entry] : entries) {
        const int at = bar->FindMenu(to_wx(title));
        ASSERT_NE(at, wxNOT_FOUND) << title;
        bool found = false;
        for (auto* item : bar->GetMenu(static_cast<std::size_t>(at))->GetMenuItems())
            found = found || from_wx(item->GetItemLabel()) == entry;
        EXPECT_TRUE(found) << title << " has no \"" << entry << "\"";
    }
    for (std::size_t i = 0; i < bar->GetMenuCount(); ++i)
        expect_unique_accelerators(bar->GetMenu(i), from_wx(bar->GetMenuLabel(i)));

    EXPECT_EQ(label_of("_BTN_save_note", page), "&Speichern");
    EXPECT_EQ(label_of("_BTN_new_editor", page), "&Neu");
    EXPECT_EQ(label_of("_RBTN_brand", frame), "Präparat") << "the Medication page";
    EXPECT_EQ(label_of("_CHBOX_show_inactive", frame), "Inaktive") << "the Medication page";
    EXPECT_EQ(label_of("_RBTN_my_unsigned", frame), "&Ihre nicht abgezeichneten") << "the Measurements page";
    screenshot("german-menus-and-pages.png");
}

}  // namespace

