// The question whether to continue a fairly recent encounter: its buttons,
// which answer continues, and that the start-up installs it.

#include "qzGuiTest.hpp"

#include "qzClinicalRecord.hpp"
#include "qzEMRStructWidgets.hpp"
#include "qzGuiHelpers.hpp"
#include "qzGuiMain.hpp"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/modalhook.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qzEMRStructWidgets_test {

using qzGuiHelpers::from_wx;

struct cSeenButton {
    std::string label;
    std::string tooltip;
    bool is_default = false;
};

// Looks at the question as it is shown, then ends it with `answer`.
class cQuestionAnswerer : public wxModalDialogHook {
public:
    // The hook is registered for as long as the object lives, so each case makes its own and no
    // later dialog gets its answer.
    explicit cQuestionAnswerer(int answer) : m_answer(answer) { Register(); }
    ~cQuestionAnswerer() override { Unregister(); }

    std::string title, parent;
    std::vector<cSeenButton> buttons;
    bool checkbox_shown = false;
    int shown = 0;

protected:
    int Enter(wxDialog* dialog) override
    {
        ++shown;
        title = from_wx(dialog->GetTitle());
        parent = dialog->GetParent() ? "some" : "";
        collect(dialog, dialog->GetDefaultItem());
        // Any id but wxID_NONE keeps the dialog from opening, and ShowModal returns that id.
        return m_answer;
    }
    void Exit(wxDialog*) override {}

private:
    void collect(wxWindow* w, wxWindow* default_item)
    {
        for (wxWindow* child : w->GetChildren()) {
            if (auto* b = dynamic_cast<wxButton*>(child))
                buttons.push_back({from_wx(b->GetLabel()), from_wx(b->GetToolTipText()), b == default_item});
            // One visible check box at any depth is enough; a hidden one found later does not
            // reset the flag.
            if (auto* c = dynamic_cast<wxCheckBox*>(child)) checkbox_shown = checkbox_shown || c->IsShown();
            // Depth first in child order, which decides which button is buttons[0] in the test.
            collect(child, default_item);
        }
    }
    int m_answer;
};

class cContinuationQuestion : public qzGuiTest::cGuiTest {};

}  // namespace qzEMRStructWidgets_test
using namespace qzEMRStructWidgets_test;

TEST_F(cContinuationQuestion, OnlyContinueContinuesAndStartNewIsTheDefault)
{
    struct cCase {
        const char* name;
        int answer;
        bool expected;
    };
    const std::vector<cCase> cases = {
        {"Continue", wxID_YES, true},
        {"Start new", wxID_NO, false},
        {"closed by the close box", wxID_CANCEL, false},
    };
    for (const auto& c : cases) {
        cQuestionAnswerer answerer(c.answer);
        EXPECT_EQ(qzEMRStructWidgets::ask_for_encounter_continuation("Continue the encounter of 10:00?",
                                                                     "Starting patient encounter"),
                  c.expected)
            << c.name;
        ASSERT_EQ(answerer.shown, 1) << c.name;
        EXPECT_EQ(answerer.title, "Starting patient encounter");
        EXPECT_EQ(answerer.parent, "") << "shown without parent window";
        EXPECT_FALSE(answerer.checkbox_shown);
        // Stops here on a wrong count, as the lines below index both buttons.
        ASSERT_EQ(answerer.buttons.size(), 2u);
        EXPECT_EQ(answerer.buttons[0].label, "Continue");
        EXPECT_EQ(answerer.buttons[0].tooltip, "Continue the existing recent encounter.");
        EXPECT_FALSE(answerer.buttons[0].is_default);
        EXPECT_EQ(answerer.buttons[1].label, "Start new");
        EXPECT_EQ(answerer.buttons[1].tooltip, "Start a new encounter. The existing one will be closed.");
        EXPECT_TRUE(answerer.buttons[1].is_default);
    }
}

TEST_F(cContinuationQuestion, TheStartUpSeamInstallsItIntoTheClinicalRecord)
{
    // Cleared first, so that the check below can hold just through install().
    qzClinicalRecord::reset_func_ask_user();
    // Binding to a member of the temporary keeps the whole default object alive until the test
    // ends.
    const auto& install = qzGuiMain::cStartupSeams{}.install_encounter_continuation_question;
    ASSERT_TRUE(install) << "installed by default";
    install();
    EXPECT_TRUE(qzClinicalRecord::has_func_ask_user());
    qzClinicalRecord::reset_func_ask_user();
}
