/*
 * Builds on the shell fixture so that a test can open office dialogs against a database of its
 * own. Set-up stops early when the base skips, fills the database as its owner, and sets the login
 * before the current provider is taken from it. Tear-down removes the frame first, then ends the
 * tasks, and closes the owner connection, which value() queries through, before the base cleans
 * up.
 */
#pragma once
// What the office tests share: a scratch database with the demo practice,
// the test account logged in as its doctor, and a frame for the pages.

#include "qzShellTestSupport.hpp"
#include "test_qzPG2Support.hpp"

#include "qzGuiBroker.hpp"
#include "qzMainMenu.hpp"
#include "qzPersonPatient.hpp"
#include "qzPersonStaff.hpp"
#include "qzPlugin.hpp"
#include "qzTasks.hpp"

#include <wx/frame.h>

#include <filesystem>

namespace qzOfficeTest {

class cOfficeFixture : public qzShellTest::cShellFixture {
protected:
    void SetUp() override
    {
        cShellFixture::SetUp();
        if (IsSkipped()) return;
        owner = scratch.connect({.account = qzTestDb::eAccount::dbo, .read_write = true});
        ASSERT_NO_THROW(qzTestDb::load_demo_practice(owner.get()));
        qzLoginInfo::set_default_login(qzPG2Test::login_for(qzTestDb::eAccount::user, scratch.name()));
        // Work given to the broker is queued on the event loop, so it runs when events are next
        // processed and not inside the call.
        qzGuiBroker::set_call_after([](std::function<void()> fn) { wxTheApp->CallAfter(std::move(fn)); });
        (void)qzPerson::qzCurrentPatient(qzPerson::unset_patient);
        qzPerson::set_current_provider_to_logged_on_user();
        frame = new wxFrame(nullptr, wxID_ANY, "office", wxDefaultPosition, wxSize(1000, 700));
    }
    void TearDown() override
    {
        if (home.empty()) return;
        (void)qzPerson::qzCurrentPatient(qzPerson::unset_patient);
        if (frame != nullptr) frame->Destroy();
        // Destroy() only schedules a top-level window for deletion; pumping lets it go before the
        // tasks are shut down.
        qzGuiTest::pump_for(20);
        qzGuiBroker::GuiBroker().addobject(qzPlugin::cPluginMap{}, "tarvospace.notebook.gui");
        qzTasks::shutdown();
        qzGuiBroker::set_call_after({});
        owner.reset();
        cShellFixture::TearDown();
    }

    std::string value(const std::string& sql, const std::vector<std::optional<std::string>>& params = {})
    {
        return qzTestDb::query_value(owner.get(), sql, params).value_or("");
    }

    // The window as a PNG in the artefacts, for people to look at.
    static void screenshot(wxWindow* window, const std::string& name)
    {
        window->Raise();
        qzGuiTest::pump_for(300);
        std::filesystem::create_directories(QZ_TEST_ARTEFACT_DIR);
        EXPECT_TRUE(qzMainMenu::save_screenshot(window, std::filesystem::path(QZ_TEST_ARTEFACT_DIR) / (name + ".png")));
    }

    qzTestDb::cScratchDatabase scratch;
    qzTestDb::cConn owner;
    wxFrame* frame = nullptr;
};

}  // namespace qzOfficeTest
