#pragma once
// What the tests of the record's structure views share: the record fixture
// of the database tests (scratch database, rows made by the owner) under a
// display, with the GUI queue running on the event loop, and small drivers
// for the list dialogs that fill from a worker.

#include "qzGuiTest.hpp"
#include "test_qzEMRSupport.hpp"

#include "qzDispatcher.hpp"
#include "qzGuiBroker.hpp"
#include "qzGuiHelpers.hpp"
#include "qzListWidgets.hpp"
#include "qzActivationTestSupport.hpp"
#include "qzPerson.hpp"
#include "qzPhraseWheel.hpp"
#include "qzTestGuiThread.hpp"

#include <wx/modalhook.h>
#include <wx/msgdlg.h>
#include <wx/timer.h>
#include <wx/weakref.h>
#include <wx/textdlg.h>

#include <gtest/gtest.h>

#include <any>
#include <cstdint>
#include <deque>
#include <memory>
#include <functional>
#include <string>
#include <vector>

namespace qzEMRGuiTest {

// A read of the test's own (rows it prepares for a window or reads back to
// check), made on its thread as off the GUI thread: never a product path.
template <class F>
auto own_read(F f)
{
    const qzTestGuiThread::cNotTheGuiThread own;
    return f();
}


class cEMRGuiFixture : public qzEMRTest::cEMRFixture {
protected:
    void SetUp() override
    {
        if (wxTheApp == nullptr) GTEST_SKIP() << "no display: GUI test skipped";
        qzEMRTest::cEMRFixture::SetUp();
        qzGuiBroker::set_call_after([](std::function<void()> fn) { wxTheApp->CallAfter(std::move(fn)); });
        {
            // As the start-up reads them before the window: the genders and
            // the salutations the editors make of them.
            const qzTestGuiThread::cNotTheGuiThread before_the_window;
            (void)qzPerson::get_gender_list();
        }
        m_statustext = qzDispatcher::cConnection(
            [this](const qzDispatcher::cKwargs& kw) {
                statustexts.push_back(qzDispatcher::kw_get<std::string>(kw, "msg").value_or(""));
            },
            {.signal = "statustext"});
    }
    void TearDown() override
    {
        if (wxTheApp == nullptr) return;
        m_statustext.disconnect();
        qzPhraseWheel::shutdown();
        if (m_frame != nullptr) m_frame->Destroy();
        wxTheApp->ProcessPendingEvents();
        wxTheApp->ProcessIdle();
        qzGuiBroker::set_call_after({});
        qzEMRTest::cEMRFixture::TearDown();
    }

    wxFrame* frame()
    {
        if (m_frame == nullptr) {
            m_frame = new wxFrame(nullptr, wxID_ANY, "test", wxDefaultPosition, wxSize(600, 400));
            m_frame->Show();
        }
        return m_frame;
    }

    std::string note_field(std::int64_t pk, const std::string& column)
    {
        return dbo("SELECT " + column + "::text FROM clin.clin_narrative WHERE pk = $1", {std::to_string(pk)})
            .value_or("<NULL>");
    }

    std::vector<std::string> statustexts;

private:
    wxFrame* m_frame = nullptr;
    qzDispatcher::cConnection m_statustext;
};

// Plays one step per modal dialog that opens, in order. A step that answers
// at once (message boxes, which are the platform's own and cannot be ended
// from inside) gives the answer from `now` and the dialog is not shown; a
// step with `later` runs inside the dialog's modal loop and must end it. A
// dialog still open after ten seconds is cancelled and the test fails.
struct cStep {
    std::function<int(wxDialog&)> now{};
    std::function<void(wxDialog&)> later{};
};

class cDialogScript : public wxModalDialogHook {
public:
    explicit cDialogScript(std::deque<cStep> steps) : m_steps(std::move(steps)) { Register(); }
    ~cDialogScript() override
    {
        Unregister();
        EXPECT_TRUE(m_steps.empty()) << m_steps.size() << " expected dialog(s) never opened";
    }
    std::vector<std::string> titles;

protected:
    int Enter(wxDialog* dialog) override
    {
        titles.push_back(qzGuiHelpers::from_wx(dialog->GetTitle()));
        if (m_steps.empty()) {
            ADD_FAILURE() << "unexpected dialog " << titles.back();
            return wxID_CANCEL;
        }
        cStep step = std::move(m_steps.front());
        m_steps.pop_front();
        if (step.now) return step.now(*dialog);
        wxWeakRef<wxDialog> target(dialog);
        auto watchdog = std::make_shared<wxTimer>();
        watchdog->Bind(wxEVT_TIMER, [target](wxTimerEvent&) {
            if (target && target->IsModal()) {
                ADD_FAILURE() << "dialog still open after ten seconds";
                target->EndModal(wxID_CANCEL);
            }
        });
        watchdog->StartOnce(10000);
        m_watchdogs.push_back(watchdog);
        wxTheApp->CallAfter([target, later = step.later] {
            if (target) later(*target);
        });
        return wxID_NONE;
    }
    void Exit(wxDialog*) override {}

private:
    std::deque<cStep> m_steps;
    std::vector<std::shared_ptr<wxTimer>> m_watchdogs;
};

// Waits for the rows of a list dialog that fills from a worker.
inline bool wait_for_rows(qzListWidgets::cGenericListSelectorDlg& dlg, int rows)
{
    return qzGuiTest::pump_until([&] { return !dlg.refresh_running() && dlg.list().GetItemCount() == rows; });
}

// The rows whose data satisfy `pick`, selected; then OK.
template <class T>
cStep pick_rows_and_ok(int expected_rows, std::function<bool(const T&)> pick, std::function<void()> before = {})
{
    return {.later = [expected_rows, pick, before](wxDialog& dialog) {
        auto* dlg = dynamic_cast<qzListWidgets::cGenericListSelectorDlg*>(&dialog);
        if (dlg == nullptr) {
            ADD_FAILURE() << "not a list dialog";
            dialog.EndModal(wxID_CANCEL);
            return;
        }
        if (before) before();
        if (!wait_for_rows(*dlg, expected_rows)) ADD_FAILURE() << "rows: " << dlg->list().GetItemCount();
        std::vector<long> rows;
        for (long i = 0; i < dlg->list().GetItemCount(); ++i)
            if (const T* d = dlg->list().get_item_data<T>(i); d != nullptr && pick(*d)) rows.push_back(i);
        dlg->set_selections(rows);
        dlg->EndModal(wxID_OK);
    }};
}

// A message box: its text (and title) kept, answered with OK.
inline cStep read_message(std::string& out, std::string* title = nullptr)
{
    return {.now = [&out, title](wxDialog& dialog) {
        auto* m = dynamic_cast<wxMessageDialog*>(&dialog);
        EXPECT_NE(m, nullptr) << "not a message box: " << qzGuiHelpers::from_wx(dialog.GetTitle());
        if (m != nullptr) out = qzGuiHelpers::from_wx(m->GetMessage());
        if (title != nullptr) *title = qzGuiHelpers::from_wx(dialog.GetTitle());
        return wxID_OK;
    }};
}

// A text entry answered with `text` and OK; `before` runs first.
inline cStep enter_text(std::string text, std::function<void()> before = {})
{
    return {.now = [text, before](wxDialog& dialog) {
        auto* t = dynamic_cast<wxTextEntryDialog*>(&dialog);
        EXPECT_NE(t, nullptr) << "not a text entry: " << qzGuiHelpers::from_wx(dialog.GetTitle());
        if (t != nullptr) t->SetValue(qzGuiHelpers::to_wx(text));
        if (before) before();
        return wxID_OK;
    }};
}

// Any dialog answered with `id` without being shown.
inline cStep answer(int id)
{
    return {.now = [id](wxDialog&) { return id; }};
}

}  // namespace qzEMRGuiTest
