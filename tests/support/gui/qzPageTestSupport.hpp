#pragma once
// What the tests of a page over a test database share, on top of the
// database fixture `Base`: calls after through the toolkit's queue, the
// status texts sent, a shown frame (made on first use) that holds the pages
// one above the other; at the end the frame closed, the patient left and the
// tasks ended before the database fixture goes.

#include "qzGuiTest.hpp"

#include "qzDispatcher.hpp"
#include "qzDispatcherEvents.hpp"
#include "qzGuiBroker.hpp"
#include "qzGuiHelpers.hpp"
#include "qzPersonPatient.hpp"
#include "qzTasks.hpp"

#include <wx/app.h>
#include <wx/frame.h>
#include <wx/modalhook.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/textdlg.h>

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace qzGuiTest {

template <class Base>
class cPageFixture : public Base {
protected:
    cPageFixture(std::string frame_title, wxSize frame_size)
        : m_frame_title(std::move(frame_title)), m_frame_size(frame_size)
    {
    }

    void SetUp() override
    {
        Base::SetUp();
        if (this->HasFatalFailure()) return;
        if (wxTheApp == nullptr) GTEST_SKIP() << "no display: GUI test skipped";
        qzGuiBroker::set_call_after([](std::function<void()> fn) { wxTheApp->CallAfter(std::move(fn)); });
        m_status = qzDispatcher::subscribe<qzDispatcher::cStatusText>(
            [this](const qzDispatcher::cStatusText& e) { statuses.push_back(e.msg.value_or("")); });
    }
    void TearDown() override
    {
        close_frame();
        if (wxTheApp != nullptr) {
            qzPerson::set_active_patient(qzPerson::unset_patient);
            pump_for(20);
        }
        qzTasks::shutdown();
        qzGuiBroker::set_call_after({});
        Base::TearDown();
    }

    wxFrame* frame()
    {
        if (m_frame == nullptr) {
            m_frame = new wxFrame(nullptr, wxID_ANY, m_frame_title, wxDefaultPosition, m_frame_size);
            m_frame->SetSizer(new wxBoxSizer(wxVERTICAL));
            m_frame->Show();
        }
        return m_frame;
    }
    // Puts the window into the frame, filling it.
    template <class W>
    W* place(W* window)
    {
        frame()->GetSizer()->Add(window, 1, wxEXPAND);
        frame()->Layout();
        return window;
    }
    // The frame and its pages gone (what a tear-down does first).
    void close_frame()
    {
        if (m_frame == nullptr) return;
        m_frame->Destroy();
        m_frame = nullptr;
        wxTheApp->ProcessIdle();
    }
    // The window went by itself (closed by the test).
    void forget_frame() { m_frame = nullptr; }

    std::vector<std::string> statuses;

private:
    std::string m_frame_title;
    wxSize m_frame_size;
    wxFrame* m_frame = nullptr;
    qzDispatcher::cConnection m_status;
};

// Answers the modal dialogs in order without showing them (a native message
// box cannot be ended from inside its loop), noting what each one said; an
// answer left over fails the test.
class cDialogScript : public wxModalDialogHook {
public:
    struct cSeen {
        std::string title;
        std::string text;
    };
    using cAnswer = std::function<int(wxDialog&)>;

    explicit cDialogScript(std::deque<cAnswer> answers) : m_answers(std::move(answers)) { Register(); }
    ~cDialogScript() override
    {
        Unregister();
        EXPECT_TRUE(m_answers.empty()) << m_answers.size() << " expected dialog(s) never shown";
    }
    std::vector<cSeen> seen;

protected:
    int Enter(wxDialog* dialog) override
    {
        cSeen s{qzGuiHelpers::from_wx(dialog->GetTitle()), {}};
        if (auto* m = dynamic_cast<wxMessageDialog*>(dialog)) s.text = qzGuiHelpers::from_wx(m->GetMessage());
        if (auto* t = dynamic_cast<wxTextEntryDialog*>(dialog)) s.text = qzGuiHelpers::from_wx(t->GetValue());
        seen.push_back(s);
        if (m_answers.empty()) {
            ADD_FAILURE() << "unexpected dialog [" << s.title << "]: " << s.text;
            return wxID_CANCEL;
        }
        auto answer = std::move(m_answers.front());
        m_answers.pop_front();
        return answer(*dialog);
    }
    void Exit(wxDialog*) override {}

private:
    std::deque<cAnswer> m_answers;
};

}  // namespace qzGuiTest
