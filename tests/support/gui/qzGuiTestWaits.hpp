#pragma once
// For tests that show that the GUI thread does not wait for the database: a
// timer that records when it ticks, tables that a second connection holds
// for seconds, as another workstation's transaction does, and a player of
// the edit-area dialogs that store on a worker.

#include "qzEditAreaTasks.hpp"
#include "qzGuiHelpers.hpp"
#include "qzLockWaitTestSupport.hpp"
#include "qzTestDb.hpp"

#include <gtest/gtest.h>

#include <wx/app.h>
#include <wx/msgdlg.h>
#include <wx/modalhook.h>
#include <wx/timer.h>
#include <wx/weakref.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qzGuiTest {

// Ticks every 10 ms while it lives (when the GUI thread gets to it).
class cTickRecorder : public wxTimer {
public:
    using clock = std::chrono::steady_clock;

    cTickRecorder() { Start(10); }
    ~cTickRecorder() override { Stop(); }

    void Notify() override { m_ticks.push_back(clock::now()); }
    std::size_t ticks() const { return m_ticks.size(); }
    // The longest the GUI thread went without ticking.
    clock::duration largest_gap() const
    {
        clock::duration largest{};
        for (std::size_t i = 1; i < m_ticks.size(); ++i) largest = std::max(largest, m_ticks[i] - m_ticks[i - 1]);
        return largest;
    }

private:
    std::vector<clock::time_point> m_ticks;
};

// `tables` (a list fixed in the test) locked exclusively by `conn` from now
// until `hold` has passed; the end of its transaction comes from a thread of
// its own.
class cHeldTables : public cHeldLock {
public:
    cHeldTables(qzTestDb::cConn conn, const std::string& tables, std::chrono::seconds hold)
        : cHeldLock(std::move(conn), "LOCK TABLE " + tables + " IN ACCESS EXCLUSIVE MODE", hold)
    {
    }
};

// Plays `action` inside the first edit-area dialog that stores on a worker
// once it shows; message boxes are answered at once and their texts kept.
class cTaskEditorPlayer : public wxModalDialogHook {
public:
    explicit cTaskEditorPlayer(std::function<void(qzEditAreaTasks::cTaskEditAreaDlg2&)> action)
        : m_action(std::move(action))
    {
        Register();
    }
    ~cTaskEditorPlayer() override { Unregister(); }
    std::vector<std::string> messages;
    bool editor_shown = false;

protected:
    int Enter(wxDialog* dialog) override
    {
        if (auto* box = dynamic_cast<wxMessageDialog*>(dialog)) {
            messages.push_back(qzGuiHelpers::from_wx(box->GetMessage()));
            return wxID_OK;
        }
        auto* editor = dynamic_cast<qzEditAreaTasks::cTaskEditAreaDlg2*>(dialog);
        if (editor == nullptr || editor_shown) {
            ADD_FAILURE() << "unexpected dialog " << qzGuiHelpers::from_wx(dialog->GetTitle());
            return wxID_CANCEL;
        }
        editor_shown = true;
        wxWeakRef<wxDialog> target(dialog);
        wxTheApp->CallAfter([this, target, editor] {
            if (!target) return;
            m_action(*editor);
            // Whatever failed above, the dialog does not stay open.
            if (target && target->IsModal()) target->EndModal(wxID_CANCEL);
        });
        return wxID_NONE;
    }
    void Exit(wxDialog*) override {}

private:
    std::function<void(qzEditAreaTasks::cTaskEditAreaDlg2&)> m_action;
};

}  // namespace qzGuiTest
