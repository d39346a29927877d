// No user action ends the client: a command of the menu, a button of a
// page, a task's continuation or a queued call that throws reaches the user
// as the exception dialog or a message box, and the main window stays up.
// The real client starts with every plugin of this build loaded, under the
// client's own application object (client_app.cpp).

#include "qzMenuTestSupport.hpp"
#include "qzActivationTestSupport.hpp"
#include "qzStartupTestSupport.hpp"

#include "qzDispatcherEvents.hpp"
#include "qzLog2.hpp"
#include "qzPatSearchWidgets.hpp"
#include "qzPersonPatient.hpp"
#include "qzPlugin.hpp"
#include "qzScanBackend.hpp"
#include "qzTasks.hpp"
#include "qzTopLevelFrame.hpp"

#include <wx/app.h>
#include <wx/button.h>
#include <wx/menu.h>
#include <wx/notebook.h>
#include <wx/weakref.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace qzShellTest;
using qzGuiHelpers::from_wx;

const char* const k_exception_dialog = "Quorel exception handler";
const char* const k_missing_part = "Missing Quorel module";

// The failures a stand-in raises, in turn: an ordinary error, a part of the
// program that is not set up, and something that is no std::exception.
[[noreturn]] void fail_as(int kind)
{
    switch (kind % 3) {
    case 0: throw std::runtime_error("stand-in failure");
    case 1: throw qzScanBackend::cBackendNotAvailableError("stand-in part not set up");
    default: throw 42;
    }
}

// Pushed onto the main window, it takes every menu command before the
// window's own handlers do, and fails.
class cFailingCommands : public wxEvtHandler {
public:
    cFailingCommands()
    {
        Bind(wxEVT_MENU, [this](wxCommandEvent&) { fail_as(++calls); });
    }
    int calls = 0;
};

void buttons_below(wxWindow* window, std::vector<wxButton*>& out)
{
    for (auto* child : window->GetChildren()) {
        if (auto* b = dynamic_cast<wxButton*>(child)) out.push_back(b);
        buttons_below(child, out);
    }
}

class cClientSurvives : public cStartupFixture {
protected:
    void SetUp() override
    {
        cStartupFixture::SetUp();
        if (IsSkipped()) return;
        use_scratch_profile();
        without_test_seams();
        log_file = home / "client.log";
        qzLog2::open_file(log_file);
        saved_level = qzLog2::get_level();
        player.dialog_answers[k_exception_dialog] = wxID_OK;  // "Keep running"
    }
    void TearDown() override
    {
        cStartupFixture::TearDown();
        if (!home.empty()) qzLog2::set_level(saved_level);
    }
    // The real client with every plugin of this build, a patient active.
    void start_client()
    {
        add_staff_for_me();
        std::string load_list;
        for (const auto& entry : qzPlugin::plugin_registry())
            load_list += (load_list.empty() ? "{" : ",") + entry.class_name;
        load_list += "}";
        as_dbo("SELECT cfg.set_option('tarvospace.notebook.plugin_load_order', $1::text[], 'Local Default', NULL, "
               "'xxxDEFAULTxxx')",
               {load_list});
        auto pk = as_dbo("INSERT INTO dem.identity (gender, dob) VALUES ('f', '1970-03-04 12:00+01') RETURNING pk");
        as_dbo("INSERT INTO dem.names (id_identity, firstnames, lastnames) VALUES ($1, 'Anna', 'Erstling')", {pk});
        frame = start(player);
        ASSERT_NE(frame.get(), nullptr);
        qzGuiTest::pump_for(300);  // the after-init step
        ASSERT_TRUE(qzGuiTest::activate_key_and_wait(std::stoll(*pk)));
        qzGuiTest::pump_for(300);  // the pages follow the patient
    }
    // How often the user was told of a failure.
    int told() const { return player.count("dialog", k_exception_dialog) + player.count("message", k_missing_part); }
    bool window_up() const { return frame.get() != nullptr && frame->IsShown() && !frame->IsBeingDeleted(); }

    cDialogPlayer player;
    wxWeakRef<qzTopLevelFrame::qzTopLevelFrame> frame;
    fs::path log_file;
    qzLog2::eLevel saved_level{};
};

TEST_F(cClientSurvives, EveryMenuCommandAndEveryPageButtonThatFailsIsToldAndTheWindowStaysUp)
{
    start_client();
    ASSERT_TRUE(window_up());
    {
        SCOPED_TRACE("the menu");
        cFailingCommands failing;
        frame->PushEventHandler(&failing);
        // Taken off again however the walk ends: a window must not go with
        // a handler of someone else's.
        struct cPopped {
            wxWeakRef<qzTopLevelFrame::qzTopLevelFrame>& frame;
            ~cPopped()
            {
                if (frame) frame->PopEventHandler();
            }
        } popped{frame};
        const auto entries = enabled_leaves(frame->GetMenuBar());
        ASSERT_GT(entries.size(), 60u);
        for (const auto& entry : entries) {
            SCOPED_TRACE(entry);
            const auto sep = entry.find(" > ");
            const int menu_index = frame->GetMenuBar()->FindMenu(qzGuiHelpers::to_wx(entry.substr(0, sep)));
            ASSERT_NE(menu_index, wxNOT_FOUND);
            auto* item = item_at(frame->GetMenuBar()->GetMenu(static_cast<size_t>(menu_index)), entry.substr(sep + 3));
            ASSERT_NE(item, nullptr);
            const int before = told(), calls = failing.calls;
            // As the toolkit delivers a click on the item.
            item->GetMenu()->SendEvent(item->GetId(), item->IsCheckable() ? !item->IsChecked() : -1);
            qzGuiTest::pump_for(5);
            EXPECT_GT(failing.calls, calls) << "the stand-in did not get the command";
            EXPECT_GT(told(), before) << "the user was not told";
            ASSERT_TRUE(window_up());
        }
    }
    {
        SCOPED_TRACE("the buttons of the pages");
        auto* notebook = frame->parts().notebook;
        ASSERT_NE(notebook, nullptr);
        ASSERT_GT(notebook->GetPageCount(), 5u);
        std::vector<wxButton*> buttons;
        for (size_t i = 0; i < notebook->GetPageCount(); ++i) buttons_below(notebook->GetPage(i), buttons);
        int clicked = 0, calls = 0;
        for (auto* button : buttons) {
            if (!button->IsEnabled()) continue;
            SCOPED_TRACE(from_wx(button->GetName()) + " [" + from_wx(button->GetLabel()) + "]");
            button->Bind(wxEVT_BUTTON, [&calls](wxCommandEvent&) { fail_as(++calls); });
            const int before = told(), had = calls;
            qzGuiTest::click(button);
            qzGuiTest::pump_for(5);
            EXPECT_GT(calls, had) << "the stand-in did not get the click";
            EXPECT_GT(told(), before) << "the user was not told";
            ASSERT_TRUE(window_up());
            ++clicked;
        }
        EXPECT_GT(clicked, 20) << "the pages' buttons";
    }
}

// The answers of tasks and other work queued for the GUI thread run outside
// the toolkit's guard of event handlers.
TEST_F(cClientSurvives, QueuedWorkThatFailsIsToldAndTheWindowStaysUp)
{
    start_client();
    struct cCase {
        const char* name;
        std::function<void()> queue;
    } cases[] = {
        {"a task's error continuation that passes the worker's failure on",
         [] {
             qzTasks::submit([]() -> int { throw std::runtime_error("the worker failed"); }, [](int) {},
                             [](std::exception_ptr e) { std::rethrow_exception(e); });
         }},
        {"a task's value continuation that fails",
         [] {
             qzTasks::submit([] { return 1; }, [](int) -> void { throw std::logic_error("the answer is wrong"); });
         }},
        {"a part not set up, found on a worker",
         [] {
             qzTasks::submit([]() -> int { throw qzScanBackend::cBackendNotAvailableError("not set up"); },
                             [](int) {}, [](std::exception_ptr e) { std::rethrow_exception(e); });
         }},
        {"a call queued to the toolkit that fails", [] { wxTheApp->CallAfter([] { fail_as(2); }); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int before = told();
        c.queue();
        EXPECT_TRUE(qzGuiTest::pump_until([&] { return told() > before; }, 10000)) << "the user was not told";
        ASSERT_TRUE(window_up());
    }
    {
        SCOPED_TRACE("a task without an error continuation whose worker fails");
        std::vector<std::string> texts;
        auto said = qzDispatcher::subscribe<qzDispatcher::cStatusText>(
            [&texts](const qzDispatcher::cStatusText& e) { texts.push_back(e.msg.value_or("")); });
        qzTasks::submit([]() -> int { throw std::runtime_error("nobody waits for this"); }, [](int) {});
        EXPECT_TRUE(qzGuiTest::pump_until([&] {
            return std::find(texts.begin(), texts.end(), "Work in the background failed: nobody waits for this") !=
                   texts.end();
        }, 10000));
        EXPECT_TRUE(window_up());
    }
}

// "Scan page(s)" for an account that never ran XSane: the page tells what is
// missing and what to do, the client goes on.
TEST_F(cClientSurvives, ScanningWithoutXSaneSetUpTellsWhatIsMissing)
{
    start_client();
    ASSERT_FALSE(fs::exists(home / ".sane" / "xsane" / "xsane.rc"));
    auto& plugins = frame->parts().plugins;
    auto it = plugins.find("qzScanIdxMedDocsPlugin");
    ASSERT_NE(it, plugins.end());
    ASSERT_NE(it->second->widget(), nullptr);
    auto* scan = qzGuiTest::find<wxButton>(it->second->widget(), "_BTN_scan");
    ASSERT_NE(scan, nullptr);
    qzGuiTest::click(scan);
    const bool told_of_scanner =
        qzGuiTest::pump_until([&] { return player.count("message", "acquiring page") > 0; }, 20000);
    std::string shown;
    for (const auto& s : player.shown) shown += s.kind + " [" + s.title + "] " + s.text + "\n";
    ASSERT_TRUE(told_of_scanner) << "no box about the scanner; shown:\n" << shown;
    const auto boxes = player.of_kind("message");
    const auto box = std::find_if(boxes.begin(), boxes.end(), [](const cShown& s) { return s.title == "acquiring page"; });
    EXPECT_EQ(box->text.rfind("XSane not properly installed for this user:", 0), 0u) << box->text;
    EXPECT_NE(box->text.find("Start XSane once before using it with Quorel."), std::string::npos) << box->text;
    EXPECT_EQ(told(), 0) << "no exception dialog for a known case";
    EXPECT_TRUE(window_up());
    EXPECT_TRUE(qzGuiTest::pump_until([&] { return scan->IsEnabled(); })) << "the page is usable again";
}

}  // namespace
