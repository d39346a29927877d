// The status notices of the GUI layer are typed events: window-free, these
// tests run without a display.
#include "qzPubSub.hpp"

#include "qzDispatcherEvents.hpp"
#include "qzGuiBroker.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

using namespace qzPubSub;

TEST(PubSub, statustext_rings_only_when_asked)
{
    // The main window rings unless beep is false, so a field's notice says
    // false when it does not ask for the bell.
    std::vector<qzDispatcher::cStatusText> got;
    auto sub = qzDispatcher::subscribe<qzDispatcher::cStatusText>(
        [&](const qzDispatcher::cStatusText& e) { got.push_back(e); });
    send_statustext("one");
    send_statustext("two", true);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].msg, "one");
    EXPECT_FALSE(got[0].beep);
    EXPECT_EQ(got[1].msg, "two");
    EXPECT_TRUE(got[1].beep);
}

TEST(PubSub, a_status_text_reaches_a_gui_thread_receiver_once_per_send_whichever_way_it_is_sent)
{
    // What the main window does: one subscriber of the status text, called
    // on the GUI thread. Here the test thread plays the GUI thread; a named
    // send of older code reaches it as the same event.
    std::deque<std::function<void()>> tasks;
    qzGuiBroker::set_call_after([&](std::function<void()> fn) { tasks.push_back(std::move(fn)); });
    std::vector<std::string> shown;
    {
        auto frame = qzDispatcher::subscribe<qzDispatcher::cStatusText>(
            [&](const qzDispatcher::cStatusText& e) {
                shown.push_back(e.msg.value_or("?") + (e.beep ? " (bell)" : ""));
            },
            {.gui_thread = true});
        send_statustext("from a field");
        qzDispatcher::send("statustext", {{"msg", std::string("from a named send")}});
        qzDispatcher::send(qzDispatcher::cStatusText{.msg = "typed", .beep = false});
        EXPECT_TRUE(shown.empty()) << "shown on the sender's stack";
        ASSERT_EQ(tasks.size(), 1u);
        tasks.front()();
        tasks.pop_front();
    }
    qzGuiBroker::set_call_after({});
    EXPECT_EQ(shown, (std::vector<std::string>{"from a field", "from a named send (bell)", "typed"}));
}
