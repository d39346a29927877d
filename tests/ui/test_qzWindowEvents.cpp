// A window's typed-event subscriptions: events sent on a worker reach the
// receiver on the GUI thread, a child's destruction leaves them alone, and
// after the window is destroyed nothing reaches it, not even a call that
// was already waiting in the event loop's queue.

#include "qzGuiTest.hpp"

#include "qzDispatcherEvents.hpp"
#include "qzGuiBroker.hpp"
#include "qzWindowEvents.hpp"

#include <wx/panel.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

// Outside the unnamed namespace: the tests derive from it.
class WindowEvents : public qzGuiTest::cGuiTest {
protected:
    void SetUp() override
    {
        qzGuiTest::cGuiTest::SetUp();
        if (IsSkipped()) return;
        qzGuiBroker::set_call_after([](std::function<void()> fn) { wxTheApp->CallAfter(std::move(fn)); });
    }
    void TearDown() override { qzGuiBroker::set_call_after({}); }

    // Sends from a thread of its own, as the notification listener does.
    static void send_from_worker(const std::string& msg)
    {
        std::thread([msg] { qzDispatcher::send_statustext(msg, true); }).join();
    }
    static std::size_t statustext_receivers() { return qzDispatcher::receivers({.signal = "statustext"}).size(); }
};

namespace {

// What reached the window, and on which thread. Outlives the window.
struct cHeard {
    std::vector<std::string> texts;
    std::vector<std::thread::id> threads;
};

}  // namespace

TEST_F(WindowEvents, ReachTheWindowOnTheGuiThreadAndNotAfterItIsDestroyed)
{
    const std::size_t before = statustext_receivers();
    auto heard = std::make_shared<cHeard>();
    auto* panel = new wxPanel(frame(), wxID_ANY);
    panel->SetName("the panel");
    qzWindowEvents::subscribe<qzDispatcher::cStatusText>(*panel, [heard, panel](const qzDispatcher::cStatusText& e) {
        // Touches the window: a call after its end would read freed memory.
        heard->texts.push_back(std::string(panel->GetName().utf8_str()) + ": " + e.msg.value_or("?"));
        heard->threads.push_back(std::this_thread::get_id());
    });
    EXPECT_EQ(statustext_receivers(), before + 1);

    send_from_worker("first");
    ASSERT_TRUE(qzGuiTest::pump_until([&] { return heard->texts.size() == 1; }));
    EXPECT_EQ(heard->texts[0], "the panel: first");
    EXPECT_EQ(heard->threads[0], std::this_thread::get_id()) << "on the GUI thread, not the sender's";

    // A child goes: the destroy event that reaches its parent is not the
    // parent's own.
    (new wxPanel(panel, wxID_ANY))->Destroy();
    send_from_worker("second");
    ASSERT_TRUE(qzGuiTest::pump_until([&] { return heard->texts.size() == 2; }));

    // Queued for the event loop, then the window goes before the loop gets
    // to the call.
    send_from_worker("queued");
    EXPECT_GE(qzDispatcher::pending_gui_calls(), 1u);
    panel->Destroy();
    EXPECT_EQ(statustext_receivers(), before);
    send_from_worker("after");
    qzGuiTest::pump_for(200);
    EXPECT_EQ(heard->texts, (std::vector<std::string>{"the panel: first", "the panel: second"}));
}

TEST_F(WindowEvents, AWindowDestroyedWithItsParentEndsItsSubscriptions)
{
    const std::size_t before = statustext_receivers();
    auto* parent = new wxPanel(frame(), wxID_ANY);
    auto* child = new wxPanel(parent, wxID_ANY);
    int calls = 0;
    qzWindowEvents::subscribe<qzDispatcher::cStatusText>(*child, [&calls, child](const qzDispatcher::cStatusText&) {
        (void)child->GetName();
        ++calls;
    });
    send_from_worker("queued");
    parent->Destroy();
    EXPECT_EQ(statustext_receivers(), before);
    qzGuiTest::pump_for(200);
    EXPECT_EQ(calls, 0);
}
