// The about window's ticker, its close button and the help menu's about
// commands.

#include "qzGuiTest.hpp"

#include "qzAbout.hpp"
#include "qzCfg2.hpp"
#include "qzGuiHelpers.hpp"
#include "qzLoginInfo.hpp"

#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <gtest/gtest.h>

namespace {

using namespace qzAbout;
using qzGuiHelpers::from_wx;

// Tests the ticker first as a bare counter advanced by hand, then inside the real window, where a
// timer advances it and a label follows its position. The window tests find the about window in
// wxWidgets' list of top-level windows. Since a destroyed window goes only once events are
// processed, closing and clean-up both pump the event loop. The database text needs no window,
// only a default login that the test sets and clears again.
TEST(AboutTicker, EachNameEntersRestsAndLeavesThenTheNextComes)
{
    cTicker t(3);
    auto run = [&](int ticks) {
        int changes = 0;
        for (int i = 0; i < ticks; ++i) changes += t.tick();
        return changes;
    };
    // One name takes 233 + 149 + 1 + 226 + 1 = 610 ticks; on the way out, 226 ticks lead from -4
    // to -230, one pixel each. run() adds up what tick() returns, so 0 means that no name change
    // happened.
    EXPECT_EQ(run(233), 0);
    EXPECT_EQ(t.position(), -3) << "its left edge three pixels past the window's";
    EXPECT_EQ(run(149), 0);
    EXPECT_EQ(t.position(), -3) << "resting";
    EXPECT_EQ(run(1), 0);
    EXPECT_EQ(t.position(), -4);
    EXPECT_EQ(run(226), 0);
    EXPECT_EQ(t.position(), -230);
    EXPECT_EQ(run(1), 1) << "gone on the left: the next name at the right edge";
    EXPECT_EQ(t.index(), 1u);
    EXPECT_EQ(t.position(), cTicker::width);
    // Two full turns of 610 ticks lead the index from 1 over 2 back to 0.
    run(2 * 610);
    EXPECT_EQ(t.index(), 0u) << "after the last name the first again";
    EXPECT_EQ(ticker_names().back(), "et alii");
}

class cAboutGui : public qzGuiTest::cGuiTest {
protected:
    void TearDown() override
    {
        // Destroy() only queues a top-level window for deletion, so the list keeps its entries
        // during this loop; the pumping below lets the deletions happen before the base class
        // tears down.
        for (auto* w : wxTopLevelWindows)
            if (dynamic_cast<AboutFrame*>(w)) w->Destroy();
        qzGuiTest::pump_for(20);
        cGuiTest::TearDown();
    }
    static AboutFrame* open_about()
    {
        for (auto* w : wxTopLevelWindows)
            if (auto* a = dynamic_cast<AboutFrame*>(w); a && !a->IsBeingDeleted()) return a;
        return nullptr;
    }
};

TEST_F(cAboutGui, AboutWindowShowsTheVersionTicksReadablyAndCloses)
{
    qzCfg2::qzCfgData().set_option("client_version", std::string("1.4.2"));
    show_about(frame());
    // The weak reference turns null when the window is deleted, which is what the last check waits
    // for.
    wxWeakRef<AboutFrame> about = open_about();
    ASSERT_TRUE(about);
    EXPECT_TRUE(about->IsShown());
    EXPECT_EQ(from_wx(about->GetTitle()), "About Quorel");
    EXPECT_EQ(about->GetSize(), wxSize(350, 300));
    EXPECT_NE(wxWindow::FindWindowByLabel("Version 1.4.2 brought to you by", about), nullptr);

    auto* ticker = about->ticker();
    EXPECT_TRUE(ticker->timer().IsRunning());
    EXPECT_EQ(ticker->timer().GetInterval(), 30);
    EXPECT_EQ(from_wx(ticker->text()->GetLabel()), ticker_names().front());
    EXPECT_TRUE(qzGuiTest::pump_until([&] { return ticker->ticker().position() < cTicker::width - 2; }))
        << "the name moves";
    EXPECT_EQ(ticker->text()->GetPosition().x, ticker->ticker().position());

    qzGuiTest::click(qzGuiTest::find(about, "_BTN_close"));
    EXPECT_TRUE(qzGuiTest::pump_until([&] { return !about; }));
}

TEST_F(cAboutGui, ContributorsAreListedReadOnlyInAModalDialog)
{
    std::string title, text;
    // Starts as true so that the check at the end fails if the driver never saw the dialog.
    bool editable = true;
    qzGuiTest::cModalDriver driver({[&](wxDialog& d) {
        title = from_wx(d.GetTitle());
        auto* t = qzGuiTest::find<wxTextCtrl>(&d, "_TCTRL_contributors");
        text = from_wx(t->GetValue());
        editable = t->IsEditable();
        d.EndModal(wxID_OK);
    }});
    show_contributors(frame());
    EXPECT_EQ(title, "Quorel contributors");
    EXPECT_NE(text.find("Ada Brenner"), std::string::npos);
    EXPECT_FALSE(editable);
}

TEST(AboutDatabase, BannerThenWorkplaceAccountDatabaseAndServer)
{
    qzLoginInfo::LoginInfo login;
    login.user = "any-doc";
    login.database = "quorel_v22";
    qzLoginInfo::set_default_login(login);
    EXPECT_EQ(database_info_text("Welcome to the practice", "Front desk"),
              "Welcome to the practice\n\n workplace: Front desk\n account: any-doc\n database: quorel_v22\n "
              "server:\t<localhost>\n");
    login.host = "db.practice.lan";
    qzLoginInfo::set_default_login(login);
    EXPECT_NE(database_info_text("", "x").find("server:\tdb.practice.lan\n"), std::string::npos);
    // The default login outlives this test, so it is cleared for those that follow.
    qzLoginInfo::set_default_login(std::nullopt);
}

}  // namespace
