// Every enabled entry of the whole menu, debug entries too, used once from
// the menu against the demo practice with a patient active and the
// stand-in programs of this folder on the search path: none may throw
// (but the one meant to), do nothing visible, or show an error box. Each
// dialog is cancelled as soon as it opens.

#include "qzCommandsTestSupport.hpp"

#include "qzClinicalRecord.hpp"
#include "qzExceptionHandlingWidgets.hpp"
#include "qzMimeLib.hpp"
#include "qzPersonPatient.hpp"
#include "qzToolsCommands.hpp"

#include <wx/utils.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>

namespace {

using namespace qzCommandsTest;
namespace fs = std::filesystem;

class cEveryMenuEntry : public cStandinsFixture {
protected:
    void SetUp() override
    {
        cStandinsFixture::SetUp();
        if (IsSkipped()) return;
        const fs::path bin = home / "bin";
        fs::create_directories(bin);
        for (const auto& e : fs::directory_iterator(QZ_COMMANDS_STANDINS))
            fs::copy_file(e.path(), bin / e.path().filename());
        ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
        qzMimeLib::forget_desktop_opener();
        auto dbo = scratch.connect({.account = qzTestDb::eAccount::dbo, .read_write = true});
        qzTestDb::load_demo_practice(dbo.get());
        const auto pk = qzTestDb::query_value(dbo.get(),
                                              "SELECT i.pk FROM dem.identity i WHERE NOT EXISTS (SELECT 1 FROM dem.staff s "
                                              "WHERE s.fk_identity = i.pk) ORDER BY i.pk LIMIT 1");
        ASSERT_TRUE(pk);
        qzClinicalRecord::set_func_ask_user([](const qzClinicalRecord::cAskUserArgs&) { return false; });
        ASSERT_TRUE(qzPerson::set_active_patient(qzPerson::cPatient::load_shared(std::stoll(*pk))));
    }
    void TearDown() override
    {
        if (!home.empty()) {
            EXPECT_TRUE(qzGuiTest::pump_until([] { return qzToolsCommands::calculator_runs_pending() == 0; }, 20000));
            qzGuiHelpers::set_save_file_answerer({});
            qzPerson::set_active_patient(qzPerson::unset_patient);
            qzClinicalRecord::reset_func_ask_user();
        }
        cStandinsFixture::TearDown();
    }
    std::size_t standin_lines()
    {
        std::ifstream in(log);
        std::size_t n = 0;
        for (std::string l; std::getline(in, l);) ++n;
        return n;
    }
};

TEST_F(cEveryMenuEntry, EachEnabledEntryDoesSomethingVisibleAndNothingFails)
{
    make_frame(true);
    cAnswerer answers;
    answers.cancel_everything = true;
    cStatusTexts status;
    int save_requests = 0;
    qzGuiHelpers::set_save_file_answerer([&](const qzGuiHelpers::cSaveFileRequest&) {
        ++save_requests;
        return std::optional<fs::path>();
    });

    std::vector<std::string> entries = enabled_leaves(frame->GetMenuBar());
    // GTK's own inspector window outlives every window of ours; it is opened
    // by a single library call.
    std::erase(entries, "&Help > Debugging ... > Invoke inspector");
    // Closing the window ends the walk.
    const std::string exit_entry = "&Quorel > E&xit\tAlt-X";
    ASSERT_NE(std::find(entries.begin(), entries.end(), exit_entry), entries.end());
    std::erase(entries, exit_entry);
    ASSERT_GT(entries.size(), 60u);

    for (const auto& entry : entries) {
        SCOPED_TRACE(entry);
        const bool unlock_mouse = entry == "&Help > Debugging ... > Unlock mouse";
        if (unlock_mouse) wxBeginBusyCursor();
        const std::size_t shown = answers.shown.size(), said = status.texts.size(), ran = standin_lines();
        const int saves = save_requests, errors = answers.error_boxes;
        const std::size_t windows = wxTopLevelWindows.GetCount();
        const bool locked = qzPerson::qzCurrentPatient().locked();
        bool threw = false;
        try {
            run(entry);
        } catch (const std::exception& e) {
            threw = true;
            if (entry != "&Help > Debugging ... > Test error handling") ADD_FAILURE() << "threw: " << e.what();
        }
        const bool visible = qzGuiTest::pump_until(
            [&] {
                return threw || answers.shown.size() > shown || status.texts.size() > said || standin_lines() > ran ||
                       save_requests > saves || wxTopLevelWindows.GetCount() > windows ||
                       qzPerson::qzCurrentPatient().locked() != locked || (unlock_mouse && !wxIsBusy());
            },
            8000);
        EXPECT_TRUE(visible) << "no dialog, window, status text or program";
        // Without a configured source the jump asks for one; the question
        // cancelled, a box says that there is none.
        const bool asks_source = entry == "&Knowledge > &Drug Resources > &Database";
        if (asks_source) {
            EXPECT_TRUE(qzGuiTest::pump_until([&] { return answers.error_boxes > errors; }, 8000));
            EXPECT_EQ(answers.shown.back().text.rfind("There is no default drug database configured.", 0), 0u);
        }
        EXPECT_EQ(answers.error_boxes, errors + (asks_source ? 1 : 0)) << answers.shown.back().title << ": " << answers.shown.back().text;
        // New windows (the about window, the chart) go before the next entry.
        for (auto* w : wxTopLevelWindows)
            if (w != frame.get() && !w->IsBeingDeleted()) w->Destroy();
        qzGuiTest::pump_for(20);
    }
    run(exit_entry);
    EXPECT_TRUE(qzGuiTest::pump_until([&] { return !frame; })) << "Exit closes the window";
}

}  // namespace
