#include "qzRegetMixin.hpp"

#include "qzGuiBroker.hpp"
#include "qzGuiTest.hpp"

#include <wx/dcclient.h>
#include <wx/notebook.h>
#include <wx/panel.h>
#include <wx/sizer.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using qzGuiTest::pump_for;
using qzGuiTest::pump_until;

namespace qzRegetMixin_test {

class cView : public wxPanel, public qzRegetMixin::cRegetOnPaintMixin {
public:
    explicit cView(wxWindow* parent)
        : wxPanel(parent, wxID_ANY, wxDefaultPosition, wxSize(200, 100)), cRegetOnPaintMixin(this)
    {
        // the view's own painting, bound after the mixin
        Bind(wxEVT_PAINT, [this](wxPaintEvent&) {
            wxPaintDC dc(this);
            events.push_back(_data_stale ? "paint (stale)" : "paint");
        });
    }

    int fetches = 0;
    bool succeed = true;
    std::vector<std::string> events;

protected:
    bool _populate_with_data() override
    {
        ++fetches;
        events.emplace_back("fetch");
        return succeed;
    }
};

class RegetOnPaint : public qzGuiTest::cGuiTest {
protected:
    // as the application does at start-up
    void SetUp() override
    {
        cGuiTest::SetUp();
        if (IsSkipped()) return;
        qzGuiBroker::set_call_after([](std::function<void()> fn) { wxTheApp->CallAfter(std::move(fn)); });
    }
    void TearDown() override { qzGuiBroker::set_call_after({}); }

    cView* shown_view()
    {
        auto* view = new cView(frame());
        auto* s = new wxBoxSizer(wxVERTICAL);
        s->Add(view, wxSizerFlags(1).Expand());
        frame()->SetSizer(s);
        frame()->Layout();
        return view;
    }
};

}  // namespace qzRegetMixin_test
using namespace qzRegetMixin_test;

TEST_F(RegetOnPaint, the_first_paint_fetches_and_the_view_paints_after_the_fetch)
{
    cView* view = shown_view();
    EXPECT_TRUE(view->data_stale());
    ASSERT_TRUE(pump_until([&] { return view->fetches == 1 && !view->events.empty(); }));
    EXPECT_EQ(view->events.front(), "fetch");
    EXPECT_EQ(view->events.at(1), "paint");
    EXPECT_FALSE(view->data_stale());

    // fresh: further paints and raises fetch nothing
    view->Refresh();
    pump_for(100);
    view->repopulate_ui();
    EXPECT_EQ(view->fetches, 1);
}

TEST_F(RegetOnPaint, many_changes_before_a_paint_cost_one_fetch)
{
    cView* view = shown_view();
    ASSERT_TRUE(pump_until([&] { return view->fetches == 1; }));
    pump_for(50);
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(view->_schedule_data_reget());
    EXPECT_TRUE(view->data_stale());
    ASSERT_TRUE(pump_until([&] { return view->fetches == 2; }));
    pump_for(150);
    EXPECT_EQ(view->fetches, 2);
}

TEST_F(RegetOnPaint, a_failed_fetch_is_tried_again_at_the_next_paint_or_raise)
{
    cView* view = shown_view();
    view->succeed = false;
    ASSERT_TRUE(pump_until([&] { return view->fetches >= 1; }));
    EXPECT_TRUE(view->data_stale());
    int before = view->fetches;
    view->succeed = true;
    view->repopulate_ui();
    EXPECT_EQ(view->fetches, before + 1);
    EXPECT_FALSE(view->data_stale());

    view->succeed = false;
    view->_schedule_data_reget();
    ASSERT_TRUE(pump_until([&] { return view->fetches == before + 2; }));
    view->succeed = true;
    view->Refresh();  // the next paint
    ASSERT_TRUE(pump_until([&] { return !view->data_stale(); }));
}

TEST_F(RegetOnPaint, a_view_on_a_hidden_notebook_page_reads_nothing_until_raised)
{
    auto* nb = new wxNotebook(frame(), wxID_ANY);
    auto* front = new wxPanel(nb);
    auto* view = new cView(nb);
    nb->AddPage(front, "front", true);
    nb->AddPage(view, "back", false);
    auto* s = new wxBoxSizer(wxVERTICAL);
    s->Add(nb, wxSizerFlags(1).Expand());
    frame()->SetSizer(s);
    frame()->Layout();

    pump_for(200);
    view->_schedule_data_reget();
    pump_for(150);
    EXPECT_EQ(view->fetches, 0);

    nb->SetSelection(1);
    ASSERT_TRUE(pump_until([&] { return view->fetches == 1; }));
    view->repopulate_ui();  // what the notebook does on raising: already fresh
    EXPECT_EQ(view->fetches, 1);
}

TEST_F(RegetOnPaint, a_change_announced_on_another_thread_is_queued_and_dropped_for_a_gone_window)
{
    cView* view = shown_view();
    ASSERT_TRUE(pump_until([&] { return view->fetches == 1; }));
    pump_for(50);

    std::thread([view] { view->_schedule_data_reget(); }).join();
    EXPECT_FALSE(view->data_stale());  // not yet: queued to the GUI thread
    ASSERT_TRUE(pump_until([&] { return view->fetches == 2; }));

    std::thread([view] { view->_schedule_data_reget(); }).join();
    view->Destroy();
    pump_for(100);  // the queued call finds the window gone
    SUCCEED();
}

TEST_F(RegetOnPaint, a_window_not_yet_created_is_refused_with_advice)
{
    struct cEarly : wxPanel, qzRegetMixin::cRegetOnPaintMixin {
        cEarly() : wxPanel(), cRegetOnPaintMixin(this) {}
        bool _populate_with_data() override { return true; }
    };
    testing::internal::CaptureStdout();
    EXPECT_THROW(cEarly(), std::logic_error);
    std::string advice = testing::internal::GetCapturedStdout();
    EXPECT_NE(advice.find("wxPanel"), std::string::npos) << advice;
    EXPECT_NE(advice.find("initialise the mixin later"), std::string::npos) << advice;
}

namespace {

// A view that reads on a worker: each fetch answers with its number after
// `delay` (or fails), and the window fills with it on the GUI thread. The
// work shares only the knobs with the view, never the window itself.
struct cKnobs {
    std::atomic<int> queries = 0;
    std::atomic<int> delay_ms = 0;
    std::atomic<bool> fail = false;
    std::atomic<bool> queried_on_gui_thread = false;
};

class cAsyncView : public wxPanel, public qzRegetMixin::cRegetOnPaintMixin {
public:
    explicit cAsyncView(wxWindow* parent)
        : wxPanel(parent, wxID_ANY, wxDefaultPosition, wxSize(200, 100)), cRegetOnPaintMixin(this)
    {
    }

    std::shared_ptr<cKnobs> knobs = std::make_shared<cKnobs>();
    std::vector<int> shown;
    bool running() const { return fetch_running(); }

protected:
    bool _populate_with_data() override
    {
        return populate_async(
            [k = knobs, gui = std::this_thread::get_id()] {
                const int n = ++k->queries;
                if (std::this_thread::get_id() == gui) k->queried_on_gui_thread = true;
                std::this_thread::sleep_for(std::chrono::milliseconds(k->delay_ms.load()));
                if (k->fail) throw std::runtime_error("server gone");
                return n;
            },
            [this](int n) { shown.push_back(n); });
    }
};

}  // namespace

TEST_F(RegetOnPaint, a_view_that_reads_on_a_worker_fills_when_the_rows_arrive_and_a_newer_fetch_wins)
{
    auto* view = new cAsyncView(frame());
    auto* s = new wxBoxSizer(wxVERTICAL);
    s->Add(view, wxSizerFlags(1).Expand());
    frame()->SetSizer(s);
    frame()->Layout();
    ASSERT_TRUE(pump_until([&] { return view->shown == std::vector<int>{1}; }));
    EXPECT_FALSE(view->knobs->queried_on_gui_thread.load());
    EXPECT_FALSE(view->data_stale());

    // a change while a slow fetch reads: the newer fetch's rows are shown,
    // the older answer never is (the fetch reads for seconds, so that it is
    // still at work when the change comes, however slow the machine)
    view->knobs->delay_ms = 2000;
    view->_schedule_data_reget();
    ASSERT_TRUE(pump_until([&] { return view->knobs->queries == 2; }));
    view->knobs->delay_ms = 0;
    view->_schedule_data_reget();
    ASSERT_TRUE(pump_until([&] { return view->shown.size() == 2; }));
    pump_for(2500);  // the older answer has arrived by now, were it kept
    EXPECT_EQ(view->shown, (std::vector<int>{1, 3}));

    // a failed fetch leaves the data stale for the next paint
    view->knobs->fail = true;
    view->_schedule_data_reget();
    ASSERT_TRUE(pump_until([&] { return view->knobs->queries == 4 && !view->running(); }));
    EXPECT_TRUE(view->data_stale());
    view->knobs->fail = false;
    view->repopulate_ui();
    ASSERT_TRUE(pump_until([&] { return view->shown.size() == 3; }));
    EXPECT_FALSE(view->data_stale());

    // a view destroyed while it reads gets nothing
    view->knobs->delay_ms = 2000;
    view->_schedule_data_reget();
    ASSERT_TRUE(pump_until([&] { return view->running(); }));
    view->Destroy();
    pump_for(200);
    qzTasks::shutdown();
}
