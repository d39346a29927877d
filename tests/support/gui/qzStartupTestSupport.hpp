#pragma once
// What the tests of the real start-up share: a scratch database with the
// owner's connection, debug mode on (profiles of other databases than the
// branch's are offered in it; the login switches it off again), the seams of
// the main window and of the start-up given back as they were, and the login
// that answers the start-up's questions up to the main window.

#include "qzShellTestSupport.hpp"

#include "qzGuiMain.hpp"
#include "qzI18N.hpp"
#include "qzPersonPatient.hpp"
#include "qzTopLevelFrame.hpp"

#include <wx/toplevel.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace qzShellTest {

class cStartupFixture : public cShellFixture {
protected:
    void SetUp() override
    {
        cShellFixture::SetUp();
        if (IsSkipped()) return;
        dbo = scratch.connect({.account = qzTestDb::eAccount::dbo, .read_write = true});
        qzCfg2::qzCfgData().set_option("debug", true);
        saved_frame_seams = qzTopLevelFrame::frame_seams();
        saved_startup_seams = qzGuiMain::startup_seams();
    }
    void TearDown() override
    {
        for (auto* w : wxTopLevelWindows) w->Destroy();
        qzGuiTest::pump_for(20);
        // The active patient is the process's: later tests start without one.
        qzPerson::qzCurrentPatient holder;
        if (holder.locked()) holder.force_unlock();
        if (holder.connected()) qzPerson::qzCurrentPatient unset(qzPerson::unset_patient);
        // The start-up fills the seams it finds empty; later tests get them as they were.
        if (!home.empty()) {
            qzTopLevelFrame::set_frame_seams(saved_frame_seams);
            qzGuiMain::set_startup_seams(saved_startup_seams);
        }
        cShellFixture::TearDown();
    }

    // The login offers the scratch database's profile.
    void use_scratch_profile() { use_profiles({{"scratch", harness_profile(scratch.name())}}); }
    // What the real client has: no seam of a test's own.
    static void without_test_seams()
    {
        qzTopLevelFrame::set_frame_seams({});
        qzGuiMain::set_startup_seams({});
    }

    std::optional<std::string> as_dbo(const std::string& sql, const std::vector<std::optional<std::string>>& params = {})
    {
        return first_value(dbo.get(), sql, params);
    }
    void add_staff_for_me(const std::optional<std::string>& title = "Dr.")
    {
        add_staff_for_test_account(dbo.get(), title);
    }
    // The test account on the scratch profile, debug mode not chosen.
    qzAuthWidgets::cLoginEntry login() const
    {
        auto e = right(label("scratch", scratch.name()));
        e.debug = false;
        return e;
    }
    // Logs in with `entry` and answers the start-up's questions; the main window.
    qzTopLevelFrame::qzTopLevelFrame* start(cDialogPlayer& player, const qzAuthWidgets::cLoginEntry& entry)
    {
        player.logins = {{entry}};
        player.question_answers["Checking database language settings"] = wxID_NO;
        // Its caption as a German workstation shows it.
        player.question_answers[qzI18N::tr("Checking database language settings")] = wxID_NO;

        wxWindow* shown = nullptr;
        auto outcome = qzGuiMain::startup([&](wxWindow* w) { shown = w; });
        EXPECT_TRUE(outcome) << outcome.message();
        return dynamic_cast<qzTopLevelFrame::qzTopLevelFrame*>(shown);
    }
    qzTopLevelFrame::qzTopLevelFrame* start(cDialogPlayer& player) { return start(player, login()); }

    qzTestDb::cScratchDatabase scratch;
    qzTestDb::cConn dbo;
    qzTopLevelFrame::cFrameSeams saved_frame_seams;
    qzGuiMain::cStartupSeams saved_startup_seams;
};

}  // namespace qzShellTest
