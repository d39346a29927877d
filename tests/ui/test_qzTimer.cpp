/*
 * Checks the timers of qzTimer against a running wx event loop: the delay they start with, the
 * cookie they hand to their callback, and the list of timers that shutdown() works through. That
 * list is shared by the whole process, so the fixture empties it before and after a test;
 * leftovers would upset the expected counts. Callbacks arrive while a test pumps events, which is
 * why expectations about calls come after pump_until or pump_for.
 */
#include "qzTimer.hpp"

#include "qzGuiTest.hpp"

#include <memory>
#include <stdexcept>
#include <vector>

using namespace qzTimer;

namespace qzTimer_test {

class Timer : public qzGuiTest::cGuiTest {
protected:
    void SetUp() override
    {
        cGuiTest::SetUp();
        if (IsSkipped()) return;
        qzTimer::shutdown();  // start from an empty list
    }
    void TearDown() override
    {
        // TearDown runs even when SetUp skipped the test, and then there may be no application
        // object.
        if (wxTheApp != nullptr) qzTimer::shutdown();
    }
};

}  // namespace qzTimer_test
using namespace qzTimer_test;

TEST_F(Timer, starts_at_its_own_delay_and_fires_with_its_cookie)
{
    std::vector<cCookie> got;
    cTimer plain([&](const cCookie& c) { got.push_back(c); });
    EXPECT_EQ(plain.delay(), 300);
    ASSERT_TRUE(plain.Start());
    EXPECT_EQ(plain.GetInterval(), 300);
    // Stopped before its 300 ms are over and with no events pumped in between, so it adds nothing
    // to got, which must later hold a single cookie.
    plain.Stop();

    cTimer quick([&](const cCookie& c) { got.push_back(c); }, {.delay = 20, .cookie = cCookie{"activity"}});
    ASSERT_TRUE(quick.Start(-1, true));
    EXPECT_EQ(quick.GetInterval(), 20);
    ASSERT_TRUE(qzGuiTest::pump_until([&] { return !got.empty(); }));
    qzGuiTest::pump_for(100);  // one-shot: no second call
    EXPECT_EQ(got, std::vector<cCookie>{cCookie{"activity"}});

    // an explicit interval wins, and without one-shot it repeats
    got.clear();
    ASSERT_TRUE(quick.Start(10));
    EXPECT_EQ(quick.GetInterval(), 10);
    EXPECT_TRUE(qzGuiTest::pump_until([&] { return got.size() >= 3; }));
    quick.Stop();
}

TEST_F(Timer, timers_without_cookie_hand_over_distinct_identities)
{
    std::vector<cCookie> got;
    auto cb = [&](const cCookie& c) { got.push_back(c); };
    cTimer a(cb, {.delay = 10});
    cTimer b(cb, {.delay = 10});
    EXPECT_EQ(a.cookie(), cCookie{a.identity()});
    EXPECT_NE(a.identity(), b.identity());
    a.Start(-1, true);
    b.Start(-1, true);
    ASSERT_TRUE(qzGuiTest::pump_until([&] { return got.size() == 2; }));
    EXPECT_NE(got[0], got[1]);

    a.set_cookie(cCookie{"named"});
    EXPECT_EQ(a.cookie(), cCookie{"named"});
    a.set_cookie();
    EXPECT_EQ(a.cookie(), cCookie{a.identity()});
}

TEST_F(Timer, an_empty_callback_is_refused_and_not_listed)
{
    EXPECT_THROW(cTimer(cTimer::cCallback{}), std::invalid_argument);
    EXPECT_EQ(registered_count(), 0u);
}

TEST_F(Timer, shutdown_stops_every_listed_timer_and_forgets_destroyed_ones)
{
    int calls = 0;
    auto running = std::make_unique<cTimer>([&](const cCookie&) { ++calls; }, cTimerOptions{.delay = 10});
    auto idle = std::make_unique<cTimer>([&](const cCookie&) { ++calls; });
    auto gone = std::make_unique<cTimer>([&](const cCookie&) { ++calls; });
    // Only this one is started, yet three are counted next: a timer is listed from its
    // construction, not from Start.
    running->Start();
    EXPECT_EQ(registered_count(), 3u);
    gone.reset();  // its owner gave it up: shutdown must not touch it
    EXPECT_EQ(registered_count(), 2u);

    ASSERT_TRUE(qzGuiTest::pump_until([&] { return calls > 0; }));
    qzTimer::shutdown();
    EXPECT_FALSE(running->IsRunning());
    EXPECT_EQ(registered_count(), 0u);
    // The 60 ms pumped next are six times the 10 ms delay, so a timer still running would raise
    // the count.
    int after = calls;
    qzGuiTest::pump_for(60);
    EXPECT_EQ(calls, after);

    qzTimer::shutdown();  // again: nothing to do
    cTimer later([](const cCookie&) {});
    EXPECT_EQ(registered_count(), 1u);
}

TEST_F(Timer, a_failing_callback_reaches_the_event_loop_not_the_toolkit)
{
    cTimer t([](const cCookie&) { throw std::runtime_error("callback failed"); }, {.delay = 5});
    t.Start(-1, true);
    EXPECT_THROW(qzGuiTest::pump_for(200), std::runtime_error);
}
