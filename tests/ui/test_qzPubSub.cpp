// The message bus is window-free: these tests run without a display.
#include "qzPubSub.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace qzPubSub;

TEST(PubSub, delivers_typed_values_to_the_topic_and_to_all_topic_receivers_in_order)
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
    bus.send("unknown topic");
    EXPECT_EQ(calls, (std::vector<std::string>{"a:statustext:saved", "b", "all:statustext", "all:unknown topic"}));
    EXPECT_EQ(bus.receiver_count("statustext"), 3u);
    EXPECT_EQ(bus.receiver_count("nobody"), 1u);
}

TEST(PubSub, a_destroyed_or_unsubscribed_handle_is_never_called_again)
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

TEST(PubSub, moving_a_handle_keeps_the_subscription_and_assigning_over_one_ends_it)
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

TEST(PubSub, receivers_may_unsubscribe_themselves_and_others_during_a_send)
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

TEST(PubSub, a_failing_receiver_does_not_keep_the_message_from_the_others)
{
    cBus bus;
    int calls = 0;
    auto bad = bus.subscribe("t", [](const std::string&, const cMessage&) { throw std::runtime_error("boom"); });
    auto good = bus.subscribe("t", [&](const std::string&, const cMessage&) { ++calls; });
    EXPECT_NO_THROW(bus.send("t"));
    EXPECT_EQ(calls, 1);
}

TEST(PubSub, a_handle_may_outlive_its_bus)
{
    cSubscription sub;
    {
        cBus bus;
        sub = bus.subscribe("t", [](const std::string&, const cMessage&) {});
    }
    EXPECT_NO_THROW(sub.unsubscribe());
}

TEST(PubSub, unsubscribing_waits_for_a_call_in_progress_on_another_thread)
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

TEST(PubSub, statustext_carries_beep_only_when_given)
{
    std::vector<cMessage> got;
    auto sub = bus().subscribe(std::string(topic_statustext),
                               [&](const std::string&, const cMessage& m) { got.push_back(m); });
    send_statustext("one");
    send_statustext("two", false);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], (cMessage{{"msg", "one"}}));
    EXPECT_EQ(got[1], (cMessage{{"msg", "two"}, {"beep", false}}));
}
