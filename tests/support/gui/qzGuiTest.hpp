#pragma once
// Helpers for GUI tests: a fixture that skips without a display, event
// pumping, button clicks as the toolkit sends them, and a driver that plays
// actions inside modal dialogs so that ShowModal() never blocks a test.

#include <gtest/gtest.h>

#include <wx/app.h>
#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/eventfilter.h>
#include <wx/evtloop.h>
#include <wx/frame.h>
#include <wx/modalhook.h>
#include <wx/timer.h>
#include <wx/toplevel.h>
#include <wx/uiaction.h>
#include <wx/weakref.h>

#include <dlfcn.h>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qzGuiTest {

// Runs the event loop (timers, queued calls, paints) until `done` or the
// timeout; returns whether `done` became true. Inside a modal dialog it
// dispatches on the dialog's own loop, so that EndModal() from a handler
// that runs meanwhile ends that loop (the toolkit only lets the active loop
// exit).
inline bool pump_until(const std::function<bool()>& done, int timeout_ms = 3000)
{
    // Without a display there is no application and no loop to run: a
    // skipped test's tear-down gets here too.
    if (wxTheApp == nullptr) return done();
    std::unique_ptr<wxGUIEventLoop> own;
    std::unique_ptr<wxEventLoopActivator> activate;
    wxEventLoopBase* loop = wxEventLoopBase::GetActive();
    if (loop == nullptr) {
        own = std::make_unique<wxGUIEventLoop>();
        activate = std::make_unique<wxEventLoopActivator>(own.get());
        loop = own.get();
    }
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (true) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= until) return done();
        loop->DispatchTimeout(5);
        wxTheApp->ProcessPendingEvents();
        loop->ProcessIdle();
    }
}

// Runs the event loop for about `ms` milliseconds.
inline void pump_for(int ms)
{
    pump_until([] { return false; }, ms);
}

// Runs the event loop until the type-ahead field has bound what SetText()
// or SetData() gave it (the match comes from a worker), as its editor's
// save waits for it; whether it did.
template <class Wheel>
bool wait_bound(Wheel& wheel, int timeout_ms = 20000)
{
    return pump_until([&wheel] { return !wheel.binding(); }, timeout_ms);
}

// The same for every field of type Wheel within `window`; the names of
// those still binding at the timeout fail the test.
template <class Wheel>
void wait_all_bound(wxWindow* window, int timeout_ms = 20000)
{
    if (auto* wheel = dynamic_cast<Wheel*>(window)) {
        EXPECT_TRUE(wait_bound(*wheel, timeout_ms)) << wheel->GetName();
    }
    for (wxWindow* child : window->GetChildren()) wait_all_bound<Wheel>(child, timeout_ms);
}

// Whether the display shows `window`. IsShown() can be wrong after a hide:
// a report of the earlier mapping that arrives late makes the toolkit take
// the hidden window as shown again. GTK, loaded with the toolkit, is asked
// itself (looked up, which keeps the test build free of its headers).
inline bool on_screen(wxTopLevelWindow* window)
{
    using ask_t = int (*)(void*);
    static const auto visible = reinterpret_cast<ask_t>(dlsym(RTLD_DEFAULT, "gtk_widget_get_visible"));
    static const auto mapped = reinterpret_cast<ask_t>(dlsym(RTLD_DEFAULT, "gtk_widget_get_mapped"));
    if (visible == nullptr || mapped == nullptr) return window->IsShown();  // not GTK
    void* widget = window->GetHandle();
    return widget != nullptr && visible(widget) != 0 && mapped(widget) != 0;
}

// Counts the key presses the toolkit dispatches (modifier keys left out)
// while it lives.
class cKeyCounter : public wxEventFilter {
public:
    cKeyCounter() { wxEvtHandler::AddFilter(this); }
    ~cKeyCounter() override { wxEvtHandler::RemoveFilter(this); }
    cKeyCounter(const cKeyCounter&) = delete;
    cKeyCounter& operator=(const cKeyCounter&) = delete;

    int FilterEvent(wxEvent& event) override
    {
        if (event.GetEventType() == wxEVT_KEY_DOWN) {
            const int code = static_cast<wxKeyEvent&>(event).GetKeyCode();
            if (code != WXK_SHIFT && code != WXK_CONTROL && code != WXK_ALT && code != WXK_RAW_CONTROL) ++m_count;
        }
        return Event_Skip;
    }
    int count() const { return m_count; }

private:
    int m_count = 0;
};

// Real key presses through the X server (XTest), which reach the focused
// window only when the event loop gets to them: these wait until every key
// has been dispatched (a loaded machine delivers late), then a little more
// for what the keys queued.
inline void type_text(const std::string& text)
{
    cKeyCounter keys;
    wxUIActionSimulator sim;
    sim.Text(text.c_str());
    const int expected = static_cast<int>(wxString::FromUTF8(text).length());
    EXPECT_TRUE(pump_until([&] { return keys.count() >= expected; })) << "keys of [" << text << "] did not arrive";
    pump_for(20);
}
inline void press_key(int code, int modifiers = wxMOD_NONE)
{
    cKeyCounter keys;
    wxUIActionSimulator sim;
    sim.Char(code, modifiers);
    EXPECT_TRUE(pump_until([&] { return keys.count() >= 1; })) << "key " << code << " did not arrive";
    pump_for(20);
}

// A press of `button` as the toolkit delivers it: to the button's handlers
// first, then up to its dialog.
inline void click(wxButton* button)
{
    ASSERT_NE(button, nullptr);
    ASSERT_TRUE(button->IsEnabled()) << "clicking a disabled button";
    wxCommandEvent event(wxEVT_BUTTON, button->GetId());
    event.SetEventObject(button);
    button->HandleWindowEvent(event);
}

// The control that a layout named `name` (its member's name) below `parent`.
template <class W = wxButton>
W* find(wxWindow* parent, const char* name)
{
    auto* w = dynamic_cast<W*>(wxWindow::FindWindowByName(name, parent));
    EXPECT_NE(w, nullptr) << "no control " << name;
    return w;
}

// Plays one action per modal dialog that opens, in order, inside that
// dialog's modal loop. A dialog that is still modal after the watchdog
// interval is ended with wxID_CANCEL and the test fails, so a broken test
// never hangs.
class cModalDriver : public wxModalDialogHook {
public:
    using cAction = std::function<void(wxDialog& dialog)>;

    explicit cModalDriver(std::deque<cAction> actions, int watchdog_ms = 10000)
        : m_actions(std::move(actions)), m_watchdog_ms(watchdog_ms)
    {
        Register();
    }
    ~cModalDriver() override
    {
        Unregister();
        EXPECT_TRUE(m_actions.empty()) << m_actions.size() << " expected modal dialog(s) never opened";
    }

protected:
    int Enter(wxDialog* dialog) override
    {
        wxWeakRef<wxDialog> target(dialog);
        auto watchdog = std::make_unique<wxTimer>();
        watchdog->Bind(wxEVT_TIMER, [target](wxTimerEvent&) {
            if (target && target->IsModal()) {
                ADD_FAILURE() << "modal dialog still open after the watchdog interval";
                target->EndModal(wxID_CANCEL);
            }
        });
        watchdog->StartOnce(m_watchdog_ms);
        m_watchdogs.emplace_back(target, std::move(watchdog));
        if (m_actions.empty()) {
            ADD_FAILURE() << "unexpected modal dialog";
            wxTheApp->CallAfter([target] {
                if (target && target->IsModal()) target->EndModal(wxID_CANCEL);
            });
            return wxID_NONE;
        }
        cAction action = std::move(m_actions.front());
        m_actions.pop_front();
        wxTheApp->CallAfter([target, action] {
            if (target) action(*target);
        });
        return wxID_NONE;
    }

    void Exit(wxDialog* dialog) override
    {
        std::erase_if(m_watchdogs, [dialog](auto& w) { return w.first.get() == dialog || !w.first; });
    }

private:
    std::deque<cAction> m_actions;
    int m_watchdog_ms;
    std::vector<std::pair<wxWeakRef<wxDialog>, std::unique_ptr<wxTimer>>> m_watchdogs;
};

// Shows `dialog` modally while `action` runs inside its modal loop; returns
// the ShowModal() result.
inline int show_modal_with(wxDialog& dialog, cModalDriver::cAction action)
{
    cModalDriver driver({std::move(action)});
    return dialog.ShowModal();
}

class cGuiTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (wxTheApp == nullptr) GTEST_SKIP() << "no display: GUI test skipped";
    }

    // A shown frame to parent the widgets under test; destroyed after the test.
    wxFrame* frame()
    {
        if (m_frame == nullptr) {
            m_frame = new wxFrame(nullptr, wxID_ANY, "test", wxDefaultPosition, wxSize(600, 400));
            m_frame->Show();
        }
        return m_frame;
    }

private:
    wxFrame* m_frame = nullptr;
};

}  // namespace qzGuiTest
