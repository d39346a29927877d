#include "qzRegetMixin.hpp"

#include "qzGuiBroker.hpp"
#include "qzGuiTest.hpp"

#include <wx/dcclient.h>
#include <wx/notebook.h>
#include <wx/panel.h>
#include <wx/sizer.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

using qzGuiTest::pump_for;
using qzGuiTest::pump_until;

namespace {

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

}  // namespace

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
