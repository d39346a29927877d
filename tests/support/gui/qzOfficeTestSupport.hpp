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
#include "qzProviderInboxWidgets.hpp"
#include "qzTasks.hpp"

#include <wx/frame.h>
#include <wx/listctrl.h>
#include <wx/msgdlg.h>
#include <wx/textdlg.h>
#include <wx/timer.h>
#include <wx/weakref.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>

#include <filesystem>

namespace qzOfficeTest {

// Plays the dialogs of an administration view: message boxes and questions
// are answered without being shown (by caption, else Yes or OK), text and
// password entries get the next of `texts` (none: Cancel), and every other
// modal dialog gets the next of `actions`, run inside its own modal loop. A
// dialog still open after the watchdog interval is cancelled and the test
// fails, so a broken test never hangs.
class cDialogScript : public wxModalDialogHook {
public:
    using cAction = std::function<void(wxDialog& dialog)>;

    explicit cDialogScript(std::deque<cAction> actions = {}, int watchdog_ms = 30000)
        : actions(std::move(actions)), m_watchdog_ms(watchdog_ms)
    {
        Register();
    }
    ~cDialogScript() override
    {
        Unregister();
        EXPECT_TRUE(actions.empty()) << actions.size() << " expected dialog(s) never opened";
    }
    // Every action has been played and its dialog has ended.
    bool done() const { return actions.empty() && m_playing.empty(); }

    std::deque<cAction> actions;
    std::deque<std::optional<std::string>> texts;
    std::map<std::string, int> answers;
    std::vector<qzShellTest::cShown> shown;

protected:
    int Enter(wxDialog* dialog) override
    {
        using qzGuiHelpers::from_wx;
        const std::string title = from_wx(dialog->GetTitle());
        if (auto* m = dynamic_cast<wxMessageDialog*>(dialog)) {
            shown.push_back({"message", title, from_wx(m->GetMessage())});
            if (auto it = answers.find(title); it != answers.end()) return it->second;
            return (m->GetMessageDialogStyle() & wxYES_NO) ? wxID_YES : wxID_OK;
        }
        if (auto* t = dynamic_cast<wxTextEntryDialog*>(dialog)) return qzShellTest::answer_text_entry(*t, texts, shown);
        shown.push_back({"dialog", title, {}});
        wxWeakRef<wxDialog> target(dialog);
        if (actions.empty()) {
            ADD_FAILURE() << "unexpected dialog " << title;
            wxTheApp->CallAfter([target] {
                if (target && target->IsModal()) target->EndModal(wxID_CANCEL);
            });
            return wxID_NONE;
        }
        auto watchdog = std::make_unique<wxTimer>();
        watchdog->Bind(wxEVT_TIMER, [target](wxTimerEvent&) {
            if (target && target->IsModal()) {
                ADD_FAILURE() << "dialog still open after the watchdog interval";
                target->EndModal(wxID_CANCEL);
            }
        });
        watchdog->StartOnce(m_watchdog_ms);
        m_watchdogs.emplace_back(target, std::move(watchdog));
        cAction action = std::move(actions.front());
        actions.pop_front();
        m_playing.insert(dialog);
        wxTheApp->CallAfter([target, action] {
            if (target) action(*target);
        });
        return wxID_NONE;
    }
    void Exit(wxDialog* dialog) override
    {
        m_playing.erase(dialog);
        std::erase_if(m_watchdogs, [dialog](auto& w) { return w.first.get() == dialog || !w.first; });
    }

private:
    int m_watchdog_ms;
    std::set<wxDialog*> m_playing;
    std::vector<std::pair<wxWeakRef<wxDialog>, std::unique_ptr<wxTimer>>> m_watchdogs;
};

// The list's rows as texts of all columns, joined by " | ".
inline std::vector<std::string> rows_of(const wxListCtrl& list)
{
    std::vector<std::string> out;
    for (long r = 0; r < list.GetItemCount(); ++r) {
        std::string row;
        for (int c = 0; c < list.GetColumnCount(); ++c)
            row += (c ? " | " : "") + qzGuiHelpers::from_wx(list.GetItemText(r, c));
        out.push_back(row);
    }
    return out;
}

class cOfficeFixture : public qzShellTest::cScratchShellFixture {
protected:
    void SetUp() override
    {
        cScratchShellFixture::SetUp();
        if (IsSkipped()) return;
        owner = scratch.connect({.account = qzTestDb::eAccount::dbo, .read_write = true});
        ASSERT_NO_THROW(qzTestDb::load_demo_practice(owner.get()));
        (void)qzPerson::qzCurrentPatient(qzPerson::unset_patient);
        qzPerson::set_current_provider_to_logged_on_user();
        frame = new wxFrame(nullptr, wxID_ANY, "office", wxDefaultPosition, wxSize(1000, 700));
    }
    void TearDown() override
    {
        if (home.empty()) return;
        (void)qzPerson::qzCurrentPatient(qzPerson::unset_patient);
        if (frame != nullptr) frame->Destroy();
        qzGuiTest::pump_for(20);
        qzProviderInboxWidgets::set_review_pages({});
        qzTasks::shutdown();
        qzGuiBroker::set_call_after({});
        owner.reset();
        cScratchShellFixture::TearDown();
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

    qzTestDb::cConn owner;
    wxFrame* frame = nullptr;
};

}  // namespace qzOfficeTest
