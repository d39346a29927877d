// Real pointer moves and clicks (XTest under Xvfb): the toolkit's own event
// paths, from the X server to our handlers.
#include "qzEditArea.hpp"
#include "qzListWidgets.hpp"

#include "qzGuiTest.hpp"

#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/textctrl.h>
#include <wx/uiaction.h>

#include <string>
#include <vector>

using namespace qzListWidgets;

namespace qzRealInput_test {

// Sends real pointer moves and button clicks to screen positions and checks what the widgets make
// of them: the Save button of an edit area, a row of a modal list selector, and the per-row
// tooltip of a report list. Each test waits until its target is on screen before aiming, because
// the simulator knows only screen coordinates and no widgets. Moves and clicks are each followed
// by a stretch of event loop, so the handlers get to run before an expectation reads the result.
class RealInput : public qzGuiTest::cGuiTest {
protected:
    wxUIActionSimulator sim;

    // Moves the pointer to `pt` of `w` (client coordinates) and lets the
    // events arrive.
    void move_to(wxWindow* w, wxPoint pt)
    {
        sim.MouseMove(w->ClientToScreen(pt));
        qzGuiTest::pump_for(60);
    }
    void click_at(wxWindow* w, wxPoint pt)
    {
        // The move is pumped before the button goes down, so the window under the pointer has had
        // time to see it arrive.
        move_to(w, pt);
        sim.MouseClick();
        qzGuiTest::pump_for(60);
    }
    // `row` must exist. The point is in client coordinates, as move_to expects: a row rectangle at
    // (0, 20) with height 18 gives (5, 29) for the default `dx`.
    static wxPoint over_row(cReportListCtrl& l, long row, int dx = 5)
    {
        wxRect r;
        l.GetItemRect(row, r);
        return wxPoint(r.x + dx, r.y + r.height / 2);
    }
    static void wait_until_shown(wxWindow* w)
    {
        // A failed ASSERT leaves only this helper, which is why it returns void; the caller goes
        // on after it.
        ASSERT_TRUE(qzGuiTest::pump_until([w] { return w->IsShownOnScreen(); }));
        qzGuiTest::pump_for(150);  // mapped and placed
    }
};

// The smallest edit area: one field that must not be empty.
class cOneFieldEAPnl : public wxPanel, public qzEditArea::cSavingEditAreaMixin {
public:
    explicit cOneFieldEAPnl(wxWindow* parent, std::string value) : wxPanel(parent)
    {
        m_field = new wxTextCtrl(this, wxID_ANY);
        auto* s = new wxBoxSizer(wxVERTICAL);
        s->Add(m_field, wxSizerFlags().Expand().Border(wxALL, 5));
        SetSizerAndFit(s);
        // Comes after the field is made, because the overrides use m_field without a check. The
        // type handed over must be the one _refresh_from_existing asks for.
        init_edit_area(std::move(value));
    }
    int updates = 0;

protected:
    bool _valid_for_save() override { return !m_field->IsEmpty(); }
    bool _save_as_new() override { return false; }
    // Counts the call and reports success, so a test can tell one save from none or two.
    bool _save_as_update() override { return ++updates, true; }
    bool _refresh_as_new() override { return m_field->Clear(), true; }
    bool _refresh_from_existing() override
    {
        m_field->SetValue(wxString::FromUTF8(*data_as<std::string>()));
        return true;
    }
    bool _refresh_as_new_from_existing() override { return true; }

private:
    wxTextCtrl* m_field;
};

struct cVaccine {
    int pk;
    std::string name;
};

}  // namespace qzRealInput_test
using namespace qzRealInput_test;

TEST_F(RealInput, a_click_on_Save_saves_and_ends_the_edit_area_dialog)
{
    auto* pnl = new cOneFieldEAPnl(frame(), "Anna");
    qzEditArea::cGenericEditAreaDlg2 dlg(frame(), pnl);
    int rc = qzGuiTest::show_modal_with(dlg, [&](wxDialog&) {
        auto* save = qzGuiTest::find(&dlg, "_BTN_save");
        wait_until_shown(save);
        click_at(save, wxPoint(save->GetClientSize().x / 2, save->GetClientSize().y / 2));
    });
    // The panel can still be read here: ending a modal dialog does not destroy it, and `dlg` lives
    // to the end of the test.
    EXPECT_EQ(rc, wxID_OK);
    EXPECT_EQ(pnl->updates, 1);
}

TEST_F(RealInput, a_click_on_a_row_selects_it_for_OK)
{
    // The driver must exist before get_choices_from_list is called, since the dialog is made
    // inside that call and can be reached only from this callback.
    qzGuiTest::cModalDriver driver({[&](wxDialog& d) {
        auto& dlg = dynamic_cast<cGenericListSelectorDlg&>(d);
        wait_until_shown(&dlg.list());
        click_at(&dlg.list(), over_row(dlg.list(), 2, 10));
        // Rows count from 0, so row 2 is the third choice, "c".
        ASSERT_TRUE(qzGuiTest::pump_until([&] { return dlg.list().get_selected_item() == 2; }));
        auto* ok = qzGuiTest::find(&dlg, "_BTN_ok");
        EXPECT_TRUE(ok->IsEnabled());
        qzGuiTest::click(ok);
    }});
    auto result = get_choices_from_list({.parent = frame(), .choices = {"a", "b", "c"}, .single_selection = true});
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, std::vector<cRow>{"c"});
}

TEST_F(RealInput, the_report_list_tooltip_comes_from_the_row_under_the_pointer)
{
    auto* list = new cReportListCtrl(frame());
    auto* s = new wxBoxSizer(wxVERTICAL);
    // The list fills the frame, which leaves the empty space below its three rows that the last
    // moves need.
    s->Add(list, wxSizerFlags(1).Expand());
    frame()->SetSizer(s);
    frame()->Layout();
    list->set_columns(std::vector<std::string>{"Name", "More"});
    list->set_string_items(std::vector<cRow>{{"a", "1"}, {"b", "2"}, {"c", "3"}});
    list->set_data(std::vector<cVaccine>{{1, "Tetanus"}, {2, "no tip"}});  // row 2 has no data
    // Counts the callback's runs: row 0 makes it 1, row 1 makes it 2, row 2 has no data and leaves
    // it at 2, and the return to row 0 makes it 3.
    int asked = 0;
    list->set_item_tooltip_callback([&](const qzListWidgets::cItemData& d) -> std::optional<std::string> {
        ++asked;
        const auto& v = d.as<cVaccine>();
        if (v.name == "no tip") return std::nullopt;
        return "protects from " + v.name;
    });
    wait_until_shown(list);
    const wxString static_tip = cReportListCtrl::static_tooltip();

    move_to(list, over_row(*list, 0));
    EXPECT_EQ(list->GetToolTipText(), "protects from Tetanus");
    // Another x at the same height gives a real motion event without a change of row.
    move_to(list, over_row(*list, 0, 40));  // same row: not asked again
    EXPECT_EQ(asked, 1);
    move_to(list, over_row(*list, 1));  // the callback gives none
    EXPECT_EQ(list->GetToolTipText(), static_tip);
    move_to(list, over_row(*list, 2));  // beyond the data
    EXPECT_EQ(list->GetToolTipText(), static_tip);
    EXPECT_EQ(asked, 2);

    move_to(list, wxPoint(5, list->GetClientSize().GetHeight() - 3));  // below the rows
    EXPECT_EQ(list->GetToolTipText(), static_tip);
    move_to(list, over_row(*list, 0));  // the row was forgotten: asked anew
    EXPECT_EQ(asked, 3);
    EXPECT_TRUE(static_tip.StartsWith("Select the items you want to work on."));
}
