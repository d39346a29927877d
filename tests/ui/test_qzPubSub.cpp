// The message bus is window-free: these tests run without a display.
#include "qzPubSub.hpp"

#include "qzGuiBroker.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace qzPubSub;

namespace qzPubSub_test {

// Topics are signal names; those of these tests are made known so that no
// misspelling warnings are printed.
class PubSub : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        for (const char* t : {"t", "other", "pubsub_test_topic"}) qzDispatcher::add_known_signal(t);
    }
};

}  // namespace qzPubSub_test
using namespace qzPubSub_test;

TEST_F(PubSub, delivers_typed_values_to_the_topic_and_to_all_topic_receivers_in_order)
{
    cBus bus;
    std::vector<std::string> calls;
    auto a = bus.subscribe("statustext", [&](const std::string& topic, const cMessage& m) {
        calls.push_back("a:" + topic + ":" + m.get<std::string>("msg").value_or("?"));
    });
    auto other = bus.subscribe("other", [&](const std::string&, const cMessage&) { calls.push_back("other"); });
    auto all = bus.subscribe_all([&](const std::string& topic, const cMessage&) { calls.push_back("all:" + topic); });
    auto b = bus.subscribe("statustext", [&](const std::string&, const cMessage& m) {
        // typed access: a wrong kind or a missing key is none, NULL is not ""
        EXPECT_EQ(m.get<bool>("beep"), std::optional<bool>(true));
        EXPECT_EQ(m.get<std::string>("beep"), std::nullopt);
        EXPECT_EQ(m.get<std::int64_t>("count"), std::optional<std::int64_t>(3));
        EXPECT_TRUE(m.has("nothing"));
        EXPECT_EQ(m.get<std::string>("nothing"), std::nullopt);
        EXPECT_EQ(to_text(*m.find("nothing")), "NULL");
        EXPECT_EQ(m.find("absent"), nullptr);
        calls.push_back("b");
    });

    bus.send("statustext", {{"msg", "saved"}, {"beep", true}, {"count", std::int64_t{3}}, {"nothing", {}}});
    ::testing::internal::CaptureStdout();
    bus.send("unknown topic");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "DISPATCHER ERROR: send(): unknown signal [unknown topic]\n")
        << "a topic is a signal name: a misspelt one is reported";
    EXPECT_EQ(calls, (std::vector<std::string>{"a:statustext:saved", "b", "all:statustext", "all:unknown topic"}));
    EXPECT_EQ(bus.receiver_count("statustext"), 3u);
    EXPECT_EQ(bus.receiver_count("nobody"), 1u);
}

TEST_F(PubSub, a_destroyed_or_unsubscribed_handle_is_never_called_again)
{
    cBus bus;
    int calls = 0;
    {
        auto sub = bus.subscribe("t", [&](const std::string&, const cMessage&) { ++calls; });
        bus.send("t");
        EXPECT_TRUE(sub.active());
    }
    bus.send("t");
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(bus.receiver_count("t"), 0u);

    auto sub = bus.subscribe("t", [&](const std::string&, const cMessage&) { ++calls; });
    sub.unsubscribe();
    sub.unsubscribe();  // twice is harmless
    EXPECT_FALSE(sub.active());
    bus.send("t");
    EXPECT_EQ(calls, 1);
}

TEST_F(PubSub, moving_a_handle_keeps_the_subscription_and_assigning_over_one_ends_it)
{
    cBus bus;
    std::vector<std::string> calls;
    auto first = bus.subscribe("t", [&](const std::string&, const cMessage&) { calls.push_back("first"); });
    cSubscription kept = std::move(first);
    bus.send("t");
    EXPECT_EQ(calls, std::vector<std::string>{"first"});

    kept = bus.subscribe("t", [&](const std::string&, const cMessage&) { calls.push_back("second"); });
    bus.send("t");
    EXPECT_EQ(calls, (std::vector<std::string>{"first", "second"}));
}

TEST_F(PubSub, receivers_may_unsubscribe_themselves_and_others_during_a_send)
{
    cBus bus;
    std::vector<std::string> calls;
    cSubscription self, later, added;
    self = bus.subscribe("t", [&](const std::string&, const cMessage&) {
        calls.push_back("self");
        self.unsubscribe();
        later.unsubscribe();
        // a receiver that joins now waits for the next message
        added = bus.subscribe("t", [&](const std::string&, const cMessage&) { calls.push_back("added"); });
    });
    later = bus.subscribe("t", [&](const std::string&, const cMessage&) { calls.push_back("later"); });

    bus.send("t");
    EXPECT_EQ(calls, std::vector<std::string>{"self"});
    bus.send("t");
    EXPECT_EQ(calls, (std::vector<std::string>{"self", "added"}));
}

TEST_F(PubSub, a_failing_receiver_does_not_keep_the_message_from_the_others)
{
    cBus bus;
    int calls = 0;
    auto bad = bus.subscribe("t", [](const std::string&, const cMessage&) { throw std::runtime_error("boom"); });
    auto good = bus.subscribe("t", [&](const std::string&, const cMessage&) { ++calls; });
    EXPECT_NO_THROW(bus.send("t"));
    EXPECT_EQ(calls, 1);
}

TEST_F(PubSub, a_handle_may_outlive_its_bus)
{
    cSubscription sub;
    {
        cBus bus;
        sub = bus.subscribe("t", [](const std::string&, const cMessage&) {});
    }
    EXPECT_NO_THROW(sub.unsubscribe());
}

TEST_F(PubSub, unsubscribing_waits_for_a_call_in_progress_on_another_thread)
{
    cBus bus;
    std::atomic<bool> in_call{false}, release{false}, finished{false}, called_after{false};
    std::atomic<bool> unsubscribed{false};
    auto sub = bus.subscribe("t", [&](const std::string&, const cMessage& m) {
        if (unsubscribed) called_after = true;
        if (m.has("second")) return;
        in_call = true;
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!release && std::chrono::steady_clock::now() < until) std::this_thread::yield();
        finished = true;
    });
    std::thread sender([&] { bus.send("t"); });
    while (!in_call) std::this_thread::yield();

    auto done = std::async(std::launch::async, [&] {
        sub.unsubscribe();
        EXPECT_TRUE(finished) << "unsubscribe() returned while its receiver was still running";
        unsubscribed = true;
    });
    EXPECT_EQ(done.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    release = true;
    done.get();
    sender.join();
    bus.send("t", {{"second", true}});
    EXPECT_FALSE(called_after);
}

TEST_F(PubSub, statustext_rings_only_when_asked)
{
    // The signal's receiver rings unless beep is false, so a field's notice
    // says false when it does not ask for the bell.
    std::vector<cMessage> got;
    auto sub = bus().subscribe(std::string(topic_statustext),
                               [&](const std::string&, const cMessage& m) { got.push_back(m); });
    send_statustext("one");
    send_statustext("two", true);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], (cMessage{{"msg", "one"}, {"beep", false}}));
    EXPECT_EQ(got[1], (cMessage{{"msg", "two"}, {"beep", true}}));
}

TEST_F(PubSub, the_process_bus_and_the_dispatcher_are_one_path_with_typed_values_both_ways)
{
    const std::string topic = "pubsub_test_topic";
    std::vector<cMessage> heard;
    auto sub = bus().subscribe(topic, [&](const std::string& t, const cMessage& m) {
        EXPECT_EQ(t, topic);
        heard.push_back(m);
    });
    std::vector<qzDispatcher::cKwargs> received;
    qzDispatcher::cConnection rx([&](const qzDispatcher::cKwargs& kw) { received.push_back(kw); }, {.signal = topic});

    // A dispatcher send, with the plain C++ values senders write; a callback
    // is no value and stays out of the message.
    qzDispatcher::send(topic, {{"msg", "a C string"},
                               {"count", 7},
                               {"ratio", 0.5},
                               {"loglevel", std::any()},
                               {"callback", std::function<void()>([] {})}});
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0], (cMessage{{"msg", "a C string"}, {"count", std::int64_t{7}}, {"ratio", 0.5}, {"loglevel", {}}}));
    EXPECT_TRUE(heard[0].find("loglevel")->is_null()) << "no value is NULL, not \"\" or 0";

    // A bus send reaches the dispatcher's receiver with C++ values.
    bus().send(topic, {{"msg", "saved"}, {"beep", true}, {"count", std::int64_t{3}}, {"nothing", {}}});
    ASSERT_EQ(received.size(), 2u);
    const auto& kw = received[1];
    EXPECT_EQ(qzDispatcher::kw_get<std::string>(kw, "msg"), "saved");
    EXPECT_EQ(qzDispatcher::kw_get<bool>(kw, "beep"), true);
    EXPECT_EQ(qzDispatcher::kw_get<std::int64_t>(kw, "count"), 3);
    EXPECT_TRUE(kw.contains("nothing"));
    EXPECT_EQ(qzDispatcher::kw_get<std::string>(kw, "nothing"), std::nullopt);
    EXPECT_EQ(heard.size(), 2u) << "each send heard once";
    EXPECT_EQ(bus().receiver_count(topic), 2u);

    EXPECT_THROW((void)bus().subscribe(topic, cReceiver()), std::invalid_argument);
}

TEST_F(PubSub, a_status_text_reaches_a_gui_thread_receiver_once_per_send_whichever_way_it_is_sent)
{
    // What the main window does: one receiver of the status text, called on
    // the GUI thread. Here the test thread plays the GUI thread.
    std::deque<std::function<void()>> tasks;
    qzGuiBroker::set_call_after([&](std::function<void()> fn) { tasks.push_back(std::move(fn)); });
    std::vector<std::string> shown;
    {
        qzDispatcher::cConnection frame(
            [&](const qzDispatcher::cKwargs& kw) {
                shown.push_back(qzDispatcher::kw_get<std::string>(kw, "msg").value_or("?") +
                                (qzDispatcher::kw_get<bool>(kw, "beep").value_or(true) ? " (bell)" : ""));
            },
            {.signal = std::string(topic_statustext), .gui_thread = true});
        send_statustext("from a field");
        qzDispatcher::send("statustext", {{"msg", std::string("from the dispatcher")}});
        bus().send(std::string(topic_statustext), {{"msg", "from the bus"}, {"beep", false}});
        EXPECT_TRUE(shown.empty()) << "shown on the sender's stack";
        ASSERT_EQ(tasks.size(), 1u);
        tasks.front()();
        tasks.pop_front();
    }
    qzGuiBroker::set_call_after({});
    EXPECT_EQ(shown, (std::vector<std::string>{"from a field", "from the dispatcher (bell)", "from the bus"}));
}
