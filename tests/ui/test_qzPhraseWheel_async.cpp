// The phrase wheel with a provider that looks up on a worker: the window
// stays responsive, typing on drops the older answer, leaving the field
// checks once the answer is there, and a wheel destroyed meanwhile gets
// nothing. The text is set through the control (no real key presses).
#include "qzPhraseWheel.hpp"

#include "qzGuiBroker.hpp"
#include "qzGuiTest.hpp"
#include "qzTaskGuiTest.hpp"

#include <wx/panel.h>
#include <wx/timer.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace qzPhraseWheel;
using qzGuiTest::pump_for;
using qzGuiTest::pump_until;
using qzMatchProvider::cMatch;
using qzMatchProvider::cMatchResult;
using qzValue::cValue;

namespace qzPhraseWheel_async_test {

// What the copies of one provider were asked, and where.
struct cCalls {
    std::mutex mutex;
    std::vector<std::string> fragments;
    std::vector<std::thread::id> threads;
};

// In memory, but slow: answers "<fragment> result" and the fragment itself
// (data: the label) after `delay`. Copies itself for the worker.
class cSlowProvider : public qzMatchProvider::cMatchProvider {
public:
    cSlowProvider(std::shared_ptr<cCalls> calls, std::chrono::milliseconds delay)
        : m_calls(std::move(calls)), m_delay(delay)
    {
    }
    cMatchResult getAllMatches() override { return answer("*"); }
    cMatchResult getMatchesByPhrase(std::string_view f) override { return answer(f); }
    cMatchResult getMatchesByWord(std::string_view f) override { return answer(f); }
    cMatchResult getMatchesBySubstr(std::string_view f) override { return answer(f); }
    std::unique_ptr<qzMatchProvider::cMatchProvider> clone_for_worker() const override
    {
        return std::make_unique<cSlowProvider>(*this);
    }

private:
    cMatchResult answer(std::string_view fragment)
    {
        {
            std::lock_guard lock(m_calls->mutex);
            m_calls->fragments.emplace_back(fragment);
            m_calls->threads.push_back(std::this_thread::get_id());
        }
        std::this_thread::sleep_for(m_delay);
        const std::string longer = std::string(fragment) + " result";
        return cMatchResult({cMatch{.data = cValue(longer), .label = longer},
                             cMatch{.data = cValue(std::string(fragment)), .label = std::string(fragment)}});
    }

    std::shared_ptr<cCalls> m_calls;
    std::chrono::milliseconds m_delay;
};

class PhraseWheelAsync : public qzGuiTest::cTaskGuiTest {
protected:
    void SetUp() override
    {
        cTaskGuiTest::SetUp();
        if (IsSkipped()) return;
        panel = new wxPanel(frame());
        prw = new cPhraseWheel(panel, wxID_ANY, {}, wxPoint(10, 10), wxSize(200, -1));
        prw->picklist_delay = 10;
        calls = std::make_shared<cCalls>();
    }
    void TearDown() override
    {
        if (wxTheApp == nullptr) return;
        cTaskGuiTest::TearDown();
        shutdown();
    }

    void use_provider(std::chrono::milliseconds delay)
    {
        prw->set_matcher(std::make_shared<cSlowProvider>(calls, delay));
    }
    // The focus events as the toolkit sends them, without the X focus.
    void send_focus(bool gained)
    {
        wxFocusEvent ev(gained ? wxEVT_SET_FOCUS : wxEVT_KILL_FOCUS, prw->GetId());
        ev.SetEventObject(prw);
        prw->GetEventHandler()->ProcessEvent(ev);
    }
    std::vector<std::string> labels() const
    {
        std::vector<std::string> out;
        for (const auto& m : prw->current_matches()) out.push_back(m.label);
        return out;
    }
    std::vector<std::string> fragments()
    {
        std::lock_guard lock(calls->mutex);
        return calls->fragments;
    }

    wxPanel* panel = nullptr;
    cPhraseWheel* prw = nullptr;
    std::shared_ptr<cCalls> calls;
};

}  // namespace qzPhraseWheel_async_test
using namespace qzPhraseWheel_async_test;

TEST_F(PhraseWheelAsync, a_slow_look_up_keeps_the_window_responsive_and_fills_the_list_when_it_arrives)
{
    use_provider(std::chrono::seconds(3));
    send_focus(true);
    int ticks = 0, ticks_while_looking_up = 0;
    wxTimer ticker;
    ticker.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
        ++ticks;
        if (prw->lookup_running()) ++ticks_while_looking_up;
    });
    ticker.Start(20);

    prw->SetValue("fem");  // a text event, as typing sends
    ASSERT_TRUE(pump_until([&] { return prw->lookup_running(); }, 2000));
    ASSERT_TRUE(pump_until([&] { return !labels().empty(); }, 20000));
    ticker.Stop();
    // 3 s of looking up at 20 ms a tick (far fewer on a loaded machine, but
    // not this few); a blocked loop ticks at most once
    EXPECT_GE(ticks_while_looking_up, 5) << ticks << " ticks in all";
    EXPECT_EQ(labels(), (std::vector<std::string>{"fem result", "fem"}));
    ASSERT_TRUE(pump_until([&] { return prw->picklist_shown(); }, 2000));
    EXPECT_EQ(prw->picklist()->GetItemCount(), 2);
    std::lock_guard lock(calls->mutex);
    ASSERT_FALSE(calls->threads.empty());
    for (auto id : calls->threads) EXPECT_NE(id, std::this_thread::get_id()) << "asked on the GUI thread";
}

TEST_F(PhraseWheelAsync, typing_on_drops_the_older_answer)
{
    // Seconds for each look-up: the older answer cannot arrive before the
    // newer look-up has started, however slow the machine.
    use_provider(std::chrono::seconds(2));
    send_focus(true);
    std::vector<std::string> seen;  // every first match the wheel held on the way
    wxTimer watcher;
    watcher.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
        const auto l = labels();
        if (!l.empty() && (seen.empty() || seen.back() != l[0])) seen.push_back(l[0]);
    });
    watcher.Start(5);

    prw->SetValue("ab");
    ASSERT_TRUE(pump_until([&] { return fragments().size() == 1; }, 2000));  // "ab" is being looked up
    prw->AppendText("c");
    // the older answer came first, had it been kept
    ASSERT_TRUE(pump_until([&] { return !labels().empty(); }, 20000));
    pump_for(300);
    watcher.Stop();
    EXPECT_EQ(seen, std::vector<std::string>{"abc result"});
    EXPECT_EQ(fragments(), (std::vector<std::string>{"ab", "abc"}));
    EXPECT_EQ(labels(), (std::vector<std::string>{"abc result", "abc"}));
}

TEST_F(PhraseWheelAsync, leaving_the_field_before_the_answer_checks_it_when_the_answer_arrives)
{
    use_provider(std::chrono::milliseconds(150));
    prw->selection_only = true;
    int lose_focus_callbacks = 0;
    cValue data_in_callback;
    prw->add_callback_on_lose_focus([&] {
        ++lose_focus_callbacks;
        data_in_callback = prw->data();
    });
    send_focus(true);
    prw->SetValue("beta");  // exactly a label the provider gives
    send_focus(false);             // before the typing pause ended
    EXPECT_EQ(lose_focus_callbacks, 0) << "checked before the matches were known";
    ASSERT_TRUE(pump_until([&] { return lose_focus_callbacks == 1; }, 3000));
    EXPECT_EQ(data_in_callback, cValue("beta"));
    EXPECT_EQ(prw->data(), cValue("beta"));
    EXPECT_EQ(prw->GetBackgroundColour(), *color_prw_valid());

    // back in the field before the answer: no check until the next leaving
    prw->SetValue("gamma");
    send_focus(false);
    send_focus(true);
    pump_for(400);
    EXPECT_EQ(lose_focus_callbacks, 1);
    send_focus(false);
    ASSERT_TRUE(pump_until([&] { return lose_focus_callbacks == 2; }, 3000));
    EXPECT_EQ(prw->data(), cValue("gamma"));
}

TEST_F(PhraseWheelAsync, a_wheel_destroyed_during_its_look_up_gets_no_answer)
{
    // a look-up of seconds: still at work when the wheel goes
    use_provider(std::chrono::seconds(2));
    send_focus(true);
    prw->SetValue("gone");
    // the provider's copy is at work on the worker
    ASSERT_TRUE(pump_until([&] { return fragments().size() == 1; }, 2000));
    ASSERT_TRUE(prw->lookup_running());
    prw->Destroy();
    prw = nullptr;
    pump_for(3000);  // the answer arrives for nobody
    EXPECT_EQ(fragments(), std::vector<std::string>{"gone"});
}

TEST_F(PhraseWheelAsync, a_provider_that_does_not_copy_itself_answers_at_once)
{
    prw->set_matcher(std::make_shared<qzMatchProvider::cMatchProvider_FixedList>(
        std::vector<cMatch>{{.data = "m", .label = "male"}, {.data = "f", .label = "female"}}));
    send_focus(true);
    prw->SetValue("fe");
    ASSERT_TRUE(pump_until([&] { return !labels().empty(); }, 2000));
    EXPECT_FALSE(prw->lookup_running());
    EXPECT_EQ(labels(), std::vector<std::string>{"female"});
}

TEST_F(PhraseWheelAsync, a_second_focus_in_without_a_focus_out_leaves_the_font_one_point_larger)
{
    use_provider(std::chrono::milliseconds(0));
    const int outside = prw->GetFont().GetPointSize();
    send_focus(true);
    send_focus(true);
    send_focus(true);
    EXPECT_EQ(prw->GetFont().GetPointSize(), outside + 1) << "the field would grow with every focus-in";
    send_focus(false);
    EXPECT_EQ(prw->GetFont().GetPointSize(), outside);
}

TEST_F(PhraseWheelAsync, set_text_shows_the_text_at_once_and_binds_its_exact_match_from_the_worker)
{
    use_provider(std::chrono::milliseconds(300));
    int told = 0;
    EXPECT_TRUE(prw->SetText("beta"));
    EXPECT_EQ(prw->text(), "beta");
    ASSERT_TRUE(prw->binding());
    EXPECT_TRUE(prw->data().is_null()) << "bound before the answer";
    prw->when_bound([&] {
        ++told;
        EXPECT_EQ(prw->data(), cValue("beta")) << "told before the data was there";
    });
    EXPECT_EQ(told, 0);
    ASSERT_TRUE(qzGuiTest::wait_bound(*prw));
    EXPECT_EQ(told, 1);
    EXPECT_EQ(prw->data(), cValue("beta"));
    EXPECT_EQ(prw->text(), "beta");
    {
        // the binding's look-up, and the typing pause's after it
        std::lock_guard lock(calls->mutex);
        ASSERT_FALSE(calls->fragments.empty());
        for (const auto& f : calls->fragments) EXPECT_EQ(f, "beta");
        for (auto id : calls->threads) EXPECT_NE(id, std::this_thread::get_id()) << "matched on the GUI thread";
    }
    // not binding: a waiter is told at once
    prw->when_bound([&] { ++told; });
    EXPECT_EQ(told, 2);

    // SetData binds at once and shows the label when it arrives
    EXPECT_TRUE(prw->SetData(cValue("* result")));
    EXPECT_EQ(prw->data(), cValue("* result"));
    ASSERT_TRUE(qzGuiTest::wait_bound(*prw));
    EXPECT_EQ(prw->text(), "* result");
    // under selection_only a data the list lacks gives the one before back
    prw->selection_only = true;
    EXPECT_TRUE(prw->SetData(cValue("nowhere")));
    ASSERT_TRUE(qzGuiTest::wait_bound(*prw));
    EXPECT_EQ(prw->data(), cValue("* result"));
    EXPECT_EQ(prw->text(), "* result");
}

TEST_F(PhraseWheelAsync, typing_or_a_new_text_while_binding_ends_the_binding_and_no_late_answer_binds)
{
    struct cCase {
        const char* name;
        std::function<void(cPhraseWheel&)> after_set_text;
        std::string text;   // as it ends
        cValue data;        // as it ends
        int told;           // how often the waiter was told
    };
    const std::vector<cCase> cases = {
        {"typed over", [](cPhraseWheel& w) { w.SetValue("gam"); }, "gam", cValue(), 1},
        {"given data", [](cPhraseWheel& w) { w.SetText("other", {.data = cValue(7)}); }, "other", cValue(7), 1},
        // the waiter waits for the newer binding
        {"a newer text", [](cPhraseWheel& w) { w.SetText("delta"); }, "delta", cValue("delta"), 1},
    };
    use_provider(std::chrono::milliseconds(400));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        prw->SetText("");
        int told = 0;
        cValue data_told;
        prw->SetText("gamma");
        ASSERT_TRUE(prw->binding());
        prw->when_bound([&] {
            ++told;
            data_told = prw->data();
        });
        c.after_set_text(*prw);
        ASSERT_TRUE(qzGuiTest::wait_bound(*prw));
        pump_for(800);  // the answer for "gamma" had it not been dropped
        EXPECT_EQ(prw->text(), c.text);
        EXPECT_EQ(prw->data(), c.data);
        EXPECT_EQ(told, c.told);
        EXPECT_EQ(data_told, c.data) << "told of a data that did not last";
    }
}
