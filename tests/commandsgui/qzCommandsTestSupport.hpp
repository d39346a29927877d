#pragma once
// What the command tests share: a main window with the real menu over a
// scratch database (qzMenuTestSupport.hpp), a player that answers the dialogs the commands open
// (text entries, yes/no/cancel questions, list choices, message boxes)
// without showing them, and the status texts the commands send.

#include "qzMenuTestSupport.hpp"

#include "qzDispatcher.hpp"
#include "qzDispatcherEvents.hpp"
#include "qzGuiHelpers.hpp"
#include "qzListWidgets.hpp"
#include "qzMimeLib.hpp"

#include <wx/modalhook.h>
#include <wx/msgdlg.h>
#include <wx/textdlg.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// The stand-in programs of this folder.
#ifndef QZ_COMMANDS_STANDINS
#define QZ_COMMANDS_STANDINS "."
#endif

namespace qzCommandsTest {

using qzGuiHelpers::from_wx;

// Answers in order of kind; an answer of none cancels the dialog.
class cAnswerer : public wxModalDialogHook {
public:
    cAnswerer() { Register(); }
    ~cAnswerer() override { Unregister(); }

    std::deque<std::optional<std::string>> texts;  // text entries
    std::deque<int> questions;                     // wxID_YES / wxID_NO / wxID_CANCEL
    std::deque<std::optional<std::string>> picks;  // list rows by their text; "" picks none
    std::vector<qzShellTest::cShown> shown;
    std::vector<std::vector<std::string>> offered;  // each list's rows
    std::vector<std::vector<std::string>> preselected;
    // Every dialog is cancelled (message boxes confirmed) without a failure.
    bool cancel_everything = false;
    int error_boxes = 0;  // message boxes with the error icon

protected:
    int Enter(wxDialog* dialog) override
    {
        if (cancel_everything) {
            const std::string title = from_wx(dialog->GetTitle());
            if (auto* m = dynamic_cast<wxMessageDialog*>(dialog)) {
                if (m->GetMessageDialogStyle() & wxICON_ERROR) ++error_boxes;
                shown.push_back({"message", title, from_wx(m->GetMessage())});
                return (m->GetMessageDialogStyle() & wxYES_NO) ? wxID_NO : wxID_OK;
            }
            shown.push_back({"dialog", title, {}});
            return wxID_CANCEL;
        }
        if (auto* m = dynamic_cast<wxMessageDialog*>(dialog)) {
            if (!(m->GetMessageDialogStyle() & wxYES_NO)) {
                shown.push_back({"message", from_wx(m->GetTitle()), from_wx(m->GetMessage())});
                return wxID_OK;
            }
            shown.push_back({"question", from_wx(m->GetTitle()), from_wx(m->GetMessage())});
            return next_question(from_wx(m->GetTitle()));
        }
        if (auto* t = dynamic_cast<wxTextEntryDialog*>(dialog)) return qzShellTest::answer_text_entry(*t, texts, shown);
        if (dynamic_cast<qzGuiHelpers::c3ButtonQuestionDlg*>(dialog) ||
            dynamic_cast<qzGuiHelpers::c2ButtonQuestionDlg*>(dialog)) {
            shown.push_back({"question", from_wx(dialog->GetTitle()), {}});
            return next_question(from_wx(dialog->GetTitle()));
        }
        if (auto* l = dynamic_cast<qzListWidgets::cGenericListSelectorDlg*>(dialog)) {
            shown.push_back({"list", from_wx(l->GetTitle()), {}});
            auto& list = l->list();
            offered.push_back(list.get_string_items());
            preselected.push_back(list.get_selected_string_items());
            if (picks.empty()) {
                ADD_FAILURE() << "unexpected list " << from_wx(l->GetTitle());
                return wxID_CANCEL;
            }
            auto pick = picks.front();
            picks.pop_front();
            if (!pick) return wxID_CANCEL;
            for (long i : list.get_selected_items()) list.SetItemState(i, 0, wxLIST_STATE_SELECTED);
            if (pick->empty()) return wxID_OK;
            const auto rows = list.get_string_items();
            auto it = std::find(rows.begin(), rows.end(), *pick);
            if (it == rows.end()) {
                ADD_FAILURE() << "no row [" << *pick << "] in " << from_wx(l->GetTitle());
                return wxID_CANCEL;
            }
            list.set_selections({static_cast<long>(it - rows.begin())});
            return wxID_OK;
        }
        shown.push_back({"other", from_wx(dialog->GetTitle()), {}});
        ADD_FAILURE() << "unexpected dialog " << from_wx(dialog->GetTitle());
        return wxID_CANCEL;
    }
    void Exit(wxDialog*) override {}

private:
    int next_question(const std::string& title)
    {
        if (questions.empty()) {
            ADD_FAILURE() << "unexpected question " << title;
            return wxID_CANCEL;
        }
        const int answer = questions.front();
        questions.pop_front();
        return answer;
    }
};

// The status texts sent while it lives.
class cStatusTexts {
public:
    cStatusTexts()
        : m_connection(qzDispatcher::subscribe<qzDispatcher::cStatusText>(
              [this](const qzDispatcher::cStatusText& e) { texts.push_back(e.msg.value_or("")); }))
    {
    }
    bool contains(const std::string& text) const { return std::find(texts.begin(), texts.end(), text) != texts.end(); }
    std::vector<std::string> texts;

private:
    qzDispatcher::cConnection m_connection;
};

using qzShellTest::cMenuFixture;
using qzShellTest::enabled_leaves;
using qzShellTest::item_at;

// The menu's window with the stand-in programs of this folder: what they are
// started with goes to `log` (QZ_STANDIN_LOG); the search path and the
// desktop opener are given back after the test.
class cStandinsFixture : public cMenuFixture {
protected:
    void SetUp() override
    {
        cMenuFixture::SetUp();
        if (IsSkipped()) return;
        old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
        log = home / "standins.log";
        ::setenv("QZ_STANDIN_LOG", log.c_str(), 1);
    }
    void TearDown() override
    {
        if (!home.empty()) {
            ::setenv("PATH", old_path.c_str(), 1);
            ::unsetenv("QZ_STANDIN_LOG");
            qzMimeLib::forget_desktop_opener();
        }
        cMenuFixture::TearDown();
    }

    std::string old_path;
    std::filesystem::path log;
};

}  // namespace qzCommandsTest
