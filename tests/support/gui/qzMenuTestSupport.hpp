#pragma once
// What the tests of the main menu share: its entries found by their path of
// labels, the enabled ones listed, and a main window with the real menu over
// a scratch database.

#include "qzShellTestSupport.hpp"

#include "qzCfg2.hpp"
#include "qzGuiHelpers.hpp"
#include "qzMainMenu.hpp"
#include "qzTopLevelFrame.hpp"

#include <wx/menu.h>
#include <wx/weakref.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qzShellTest {

// The item at "a > b > c" below `menu`, or null.
inline wxMenuItem* item_at(wxMenu* menu, const std::string& path)
{
    using qzGuiHelpers::from_wx;
    std::string rest = path;
    while (menu != nullptr) {
        auto sep = rest.find(" > ");
        std::string head = rest.substr(0, sep);
        wxMenuItem* found = nullptr;
        for (auto* item : menu->GetMenuItems())
            if (!item->IsSeparator() && from_wx(item->GetItemLabel()) == head) found = item;
        if (found == nullptr || sep == std::string::npos) return found;
        menu = found->GetSubMenu();
        rest = rest.substr(sep + 3);
    }
    return nullptr;
}

namespace detail {
inline void enabled_leaves(wxMenu* menu, const std::string& prefix, std::vector<std::string>& out)
{
    for (auto* item : menu->GetMenuItems()) {
        if (item->IsSeparator()) continue;
        const std::string label = qzGuiHelpers::from_wx(item->GetItemLabel());
        if (auto* sub = item->GetSubMenu())
            enabled_leaves(sub, prefix + label + " > ", out);
        else if (item->IsEnabled())
            out.push_back(prefix + label);
    }
}
}  // namespace detail

// The enabled leaf entries of the bar as "Menu > path", in menu order.
inline std::vector<std::string> enabled_leaves(wxMenuBar* bar)
{
    std::vector<std::string> out;
    for (std::size_t i = 0; i < bar->GetMenuCount(); ++i)
        detail::enabled_leaves(bar->GetMenu(i), qzGuiHelpers::from_wx(bar->GetMenuLabel(i)) + " > ", out);
    return out;
}

// A main window with the menu over a scratch database, logged in as the
// test user; `frame_size` before make_frame for another window size.
class cMenuFixture : public cScratchShellFixture {
protected:
    void SetUp() override
    {
        cScratchShellFixture::SetUp();
        if (IsSkipped()) return;
        saved_seams = qzTopLevelFrame::frame_seams();
        qzTopLevelFrame::set_frame_seams({.build_menu_bar = qzMainMenu::build_menu_bar});
    }
    void TearDown() override
    {
        if (frame) frame->Destroy();
        qzGuiTest::pump_for(20);
        if (!home.empty()) qzTopLevelFrame::set_frame_seams(saved_seams);
        cScratchShellFixture::TearDown();
    }
    qzTopLevelFrame::qzTopLevelFrame* make_frame(bool debug = false)
    {
        qzCfg2::qzCfgData().set_option("debug", debug);
        auto* f = new qzTopLevelFrame::qzTopLevelFrame(nullptr, wxID_ANY, "Quorel client", frame_size);
        f->Show();
        frame = f;
        return f;
    }
    wxMenu* menu(const std::string& label)
    {
        auto* bar = frame->GetMenuBar();
        int i = bar->FindMenu(label);
        return i == wxNOT_FOUND ? nullptr : bar->GetMenu(i);
    }
    // Runs the entry "Menu > path" as a click does.
    void run(const std::string& path)
    {
        const auto sep = path.find(" > ");
        auto* item = item_at(menu(path.substr(0, sep)), path.substr(sep + 3));
        ASSERT_NE(item, nullptr) << path;
        ASSERT_TRUE(item->IsEnabled()) << path;
        wxCommandEvent ev(wxEVT_MENU, item->GetId());
        frame->GetEventHandler()->ProcessEvent(ev);
    }

    wxSize frame_size{800, 600};
    qzTopLevelFrame::cFrameSeams saved_seams;
    wxWeakRef<qzTopLevelFrame::qzTopLevelFrame> frame;
};

}  // namespace qzShellTest
