/*
 * Drives the report list widgets inside a real frame and reads back what the window holds: cell
 * texts, row data, selections, column widths and activation events. A test builds a list on the
 * fixture's frame, then sets columns, then rows, and typed data last, because setting rows makes
 * those rows the data. Later tests hand the filled and the virtual list to the same code through
 * their common base class. Subclasses that count calls then show how few texts are asked for or
 * laid out.
 */
#include "qzListWidgets.hpp"

#include "qzGuiTest.hpp"
#include "qzListColumns.hpp"
#include "qzListTestSupport.hpp"

#include <wx/sizer.h>

#include <string>
#include <vector>

using namespace qzListWidgets;

namespace qzReportListCtrl_test {

// A record type of the caller's own, different from cRow, so that typed access and its failure can
// both be tested. The pk identifies an entry after rows have moved up.
struct cVaccine {
    int pk;
    std::string name;
};

class ReportList : public qzGuiTest::cGuiTest {
protected:
    // The frame owns the list as its child. SetSizer deletes the sizer set before, so a second
    // call within one test leaves the earlier list alive but outside the layout.
    cReportListCtrl* make_list(long style = 0)
    {
        auto* list = new cReportListCtrl(frame(), wxID_ANY, wxDefaultPosition, wxDefaultSize, style);
        auto* s = new wxBoxSizer(wxVERTICAL);
        s->Add(list, wxSizerFlags(1).Expand());
        frame()->SetSizer(s);
        frame()->Layout();
        return list;
    }
};

std::string cell(cReportListCtrl* l, long row, int col) { return std::string(l->GetItemText(row, col).utf8_str()); }

}  // namespace qzReportListCtrl_test
using namespace qzReportListCtrl_test;

TEST_F(ReportList, rows_fill_columns_from_texts_and_sequences_and_become_the_data)
{
    // Icon style is passed on purpose: the list must turn itself into report mode whatever style
    // it is given.
    auto* list = make_list(wxLC_ICON);
    EXPECT_TRUE(list->HasFlag(wxLC_REPORT));
    EXPECT_FALSE(list->single_selection());

    list->set_columns(std::vector<std::string>{"Date", "Vaccine", "Batch"});
    // Three shapes of row against three columns: a bare text fills only the first column, the
    // fourth text has no column to go to, and a short row leaves its last cell empty.
    list->set_string_items(std::vector<cRow>{"plain text", {"2024-01-02", "Tetanus", "B12", "surplus"}, {"x", "y"}});
    ASSERT_EQ(list->GetItemCount(), 3);
    EXPECT_EQ(cell(list, 0, 0), "plain text");
    EXPECT_EQ(cell(list, 0, 1), "");
    EXPECT_EQ(cell(list, 1, 2), "B12");
    EXPECT_EQ(cell(list, 2, 1), "y");
    // A row's string is the text of its first column, hence the date and not "Tetanus".
    EXPECT_EQ(list->get_string_items(), (std::vector<std::string>{"plain text", "2024-01-02", "x"}));
    ASSERT_NE(list->get_item_data<cRow>(1), nullptr);
    // The surplus text is not shown but stays in the row kept as data, so four cells are counted.
    EXPECT_EQ(list->get_item_data<cRow>(1)->cells.size(), 4u);
    EXPECT_EQ(list->get_item_data(3), nullptr);

    // Replaces the rows as data. With two entries for three rows, row 2 still exists on screen but
    // has no data, so asking for it gives null.
    list->set_data(std::vector<cVaccine>{{1, "Tetanus"}, {2, "Polio"}});
    EXPECT_EQ(list->get_item_data<cVaccine>(1)->name, "Polio");
    EXPECT_EQ(list->get_item_data(2), nullptr);  // beyond the data
    // A wrong type throws instead of giving null, so null keeps the one meaning of no data for
    // that row.
    EXPECT_THROW(list->get_item_data<std::string>(0), cWrongItemData);

    list->set_string_items(std::nullopt);
    EXPECT_EQ(list->GetItemCount(), 0);
    EXPECT_FALSE(list->get_item_data().has_value());

    list->set_columns(std::nullopt);
    EXPECT_EQ(list->GetColumnCount(), 0);
    list->set_string_items(std::vector<cRow>{"needs a column"});  // one is made for it
    EXPECT_EQ(list->GetItemCount(), 1);
}

TEST_F(ReportList, selections_and_the_selected_data)
{
    auto* list = make_list();
    list->set_columns(std::vector<std::string>{"Name"});
    list->set_string_items(std::vector<cRow>{"a", "b", "c", "d"});
    list->set_data(std::vector<cVaccine>{{1, "a"}, {2, "b"}, {3, "c"}, {4, "d"}});
    EXPECT_EQ(list->get_selected_item(), -1);
    EXPECT_EQ(list->get_selected_item_data(), nullptr);

    // Selected beforehand to show that set_selections replaces the selection; if it only added,
    // the result would be 0, 1, 3.
    list->SetItemState(0, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
    list->set_selections({1, 3});  // row 0 is deselected first
    EXPECT_EQ(list->get_selected_items(), (std::vector<long>{1, 3}));
    // With several rows selected, the singular getters answer for the first of them, here row 1
    // and its pk 2.
    EXPECT_EQ(list->get_selected_item(), 1);
    EXPECT_EQ(list->get_selected_string_item(), std::optional<std::string>("b"));
    EXPECT_EQ(list->get_selected_string_items(), (std::vector<std::string>{"b", "d"}));
    EXPECT_EQ(list->get_selected_item_data<cVaccine>()->pk, 2);
    auto picked = list->get_selected_items_data<cVaccine>();
    ASSERT_EQ(picked.size(), 2u);
    EXPECT_EQ(picked[1].pk, 4);

    // Drops only the first selected row: of 1 and 3, row 3 stays selected.
    list->deselect_selected_item();
    EXPECT_EQ(list->get_selected_items(), std::vector<long>{3});

    list->remove_item(1);
    EXPECT_EQ(list->get_string_items(), (std::vector<std::string>{"a", "c", "d"}));
    EXPECT_EQ(list->get_item_data<cVaccine>(1)->pk, 3);  // the data entry went with the row

    auto* single = make_list(wxLC_SINGLE_SEL);
    EXPECT_TRUE(single->single_selection());
}

TEST_F(ReportList, column_widths_are_remembered_or_sized_by_header_or_content)
{
    auto* list = make_list();
    list->set_columns(std::vector<std::string>{"A rather long column header", "x", "last"});
    list->set_column_widths();  // no rows, no policy: the headers decide
    int by_header = list->GetColumnWidth(0);
    list->set_string_items(std::vector<cRow>{{"i", "j", "k"}});
    list->set_column_widths();  // a narrower content leaves the header whole
    EXPECT_EQ(list->GetColumnWidth(0), by_header);
    // a wider one decides, as soon as the rows are there
    list->set_string_items(std::vector<cRow>{{"a cell far wider than the rather long column header", "j", "k"}});
    EXPECT_GT(list->GetColumnWidth(0), by_header);
    EXPECT_EQ(qzGuiTest::cut_cells(*list), std::vector<std::string>{});

    list->set_column_widths(std::vector<int>{120, 40, 60});
    // Spoils the width by hand, so that 120 can only come back from the remembered widths.
    list->SetColumnWidth(0, 10);
    list->set_column_widths();  // the remembered widths again
    EXPECT_EQ(list->GetColumnWidth(0), 120);
    EXPECT_EQ(list->GetColumnWidth(1), 40);

    // the last column stretches to the list's width
    qzGuiTest::pump_for(100);
    // The first two columns take 120 + 40 = 160 and the last gets what is left, not the 60 it was
    // given. A client width above 300 leaves it more than 140, so the stretching can't be mistaken
    // for the given width.
    int client = list->GetClientSize().GetWidth();
    ASSERT_GT(client, 300);
    EXPECT_EQ(list->GetColumnWidth(2), client - 160);
}

TEST_F(ReportList, activation_reaches_the_callback_and_then_other_handlers)
{
    auto* list = make_list();
    list->set_columns(std::vector<std::string>{"Name"});
    list->set_string_items(std::vector<cRow>{"a", "b"});
    std::vector<long> got;
    int others = 0;
    // Bound on the parent, which sees the event only if the list lets it pass on after running its
    // own callback.
    frame()->Bind(wxEVT_LIST_ITEM_ACTIVATED, [&](wxListEvent&) { ++others; });
    auto activate = [&](long row) {
        wxListEvent e(wxEVT_LIST_ITEM_ACTIVATED, list->GetId());
        e.SetEventObject(list);
        e.m_itemIndex = row;
        // Handled synchronously, so the counts can be checked right after the call without pumping
        // events.
        list->HandleWindowEvent(e);
    };

    list->set_activate_callback([&](wxListEvent& e) { got.push_back(e.GetIndex()); });
    activate(1);
    EXPECT_EQ(got, std::vector<long>{1});
    EXPECT_EQ(others, 1);

    // An empty callback removes the former one: row 0 is not recorded, while the frame's handler
    // still counts.
    list->set_activate_callback({});
    activate(0);
    EXPECT_EQ(got, std::vector<long>{1});
    EXPECT_EQ(others, 2);
}

namespace {

// Counts the texts the toolkit asks a virtual list for.
class cCountingVirtualList : public cVirtualReportListCtrl {
public:
    using cVirtualReportListCtrl::cVirtualReportListCtrl;
    // Mutable because the toolkit asks through a const method. Filling and measuring ask for texts
    // too, so a test resets it just before the part it wants to count.
    mutable long asked = 0;

protected:
    wxString OnGetItemText(long item, long column) const override
    {
        ++asked;
        return cVirtualReportListCtrl::OnGetItemText(item, column);
    }
};

// Counts the texts the list lays out to measure them.
template <class tList>
class cMeasuringList : public tList {
public:
    using tList::tList;
    // Counts the extents asked of the window itself; a text measured through a device context
    // would not show up here.
    mutable long layouts = 0;

protected:
    void DoGetTextExtent(const wxString& text, int* x, int* y, int* descent, int* leading,
                         const wxFont* font) const override
    {
        ++layouts;
        tList::DoGetTextExtent(text, x, y, descent, leading, font);
    }
};

}  // namespace

TEST_F(ReportList, a_virtual_list_shows_what_a_filled_one_does_and_builds_only_the_rows_on_screen)
{
    auto* plain = make_list(wxLC_SINGLE_SEL);
    auto* lazy = new cCountingVirtualList(frame(), wxID_ANY, wxDefaultPosition, wxSize(400, 200), wxLC_SINGLE_SEL);
    // Added to the sizer make_list has set; a second make_list would replace that sizer and take
    // the plain list out of the layout.
    frame()->GetSizer()->Add(lazy, wxSizerFlags(1).Expand());
    frame()->Layout();
    EXPECT_TRUE(lazy->virtual_rows());
    EXPECT_FALSE(plain->virtual_rows());

    const std::vector<cRow> rows{"plain text", {"2024-01-02", "Tetanus", "B12", "surplus"}, {"x", "y"}, {"", "z"}};
    for (auto* list : {static_cast<cReportListCtrl*>(plain), static_cast<cReportListCtrl*>(lazy)}) {
        list->set_columns(std::vector<std::string>{"Date", "Vaccine", "Batch"});
        list->set_string_items(rows);
        list->set_data(std::vector<cVaccine>{{1, "a"}, {2, "b"}, {3, "c"}, {4, "d"}});
        list->set_selections({2});
    }
    auto same = [&](const char* when) {
        SCOPED_TRACE(when);
        ASSERT_EQ(lazy->GetItemCount(), plain->GetItemCount());
        for (long r = 0; r < plain->GetItemCount(); ++r)
            for (int c = 0; c < 3; ++c) EXPECT_EQ(cell(lazy, r, c), cell(plain, r, c)) << r << "/" << c;
        EXPECT_EQ(lazy->get_string_items(), plain->get_string_items());
        EXPECT_EQ(lazy->get_selected_items(), plain->get_selected_items());
        // A failed ASSERT leaves only this lambda, and the test goes on with the next step.
        ASSERT_NE(lazy->get_selected_item_data<cVaccine>(), nullptr);
        EXPECT_EQ(lazy->get_selected_item_data<cVaccine>()->pk, plain->get_selected_item_data<cVaccine>()->pk);
    };
    same("filled");
    // Row 0 lies above the selected row 2, so both lists must still agree on the selected index
    // and its pk once the rows have moved up.
    plain->remove_item(0);
    lazy->remove_item(0);
    same("a row removed");
    EXPECT_EQ(lazy->get_item_data<cVaccine>(0)->pk, 2);

    // Many rows: the toolkit asks for the texts of those it shows.
    std::vector<cRow> many;
    for (int i = 0; i < 20000; ++i) many.push_back(cRow{{std::to_string(i), "name " + std::to_string(i), "x"}});
    lazy->set_string_items(many);
    // Reset after the fill, so that only the repaint is counted; Update paints at once instead of
    // waiting for the event loop.
    lazy->asked = 0;
    lazy->Refresh();
    lazy->Update();
    qzGuiTest::pump_for(50);
    EXPECT_EQ(lazy->GetItemCount(), 20000);
    EXPECT_GT(lazy->asked, 0);
    // Allows 600 asks, as for 200 rows of three columns, against 60,000 cells in the list.
    EXPECT_LT(lazy->asked, 3 * 200) << "texts built for rows off screen";
    EXPECT_EQ(cell(lazy, 19999, 1), "name 19999");
    lazy->set_string_items(std::nullopt);
    EXPECT_EQ(lazy->GetItemCount(), 0);
}

TEST_F(ReportList, columns_fit_their_texts_filled_while_hidden_and_the_last_column_takes_the_rest)
{
    frame()->SetSize(1024, 400);
    auto* list = make_list();
    // Filled and given its width policy while hidden, so the fit must still be right once the list
    // is shown and laid out.
    list->Hide();
    list->set_columns(std::vector<std::string>{"Type", "Street", "Number", "Comment"});
    list->set_string_items(std::vector<cRow>{{"home", "Gartenstraße am alten Wasserturm", "12a", ""},
                                             {"work", "Marktplatz", "3", "entrance at the back, second floor"}});
    list->set_column_widths(std::vector<int>{wxLIST_AUTOSIZE_USEHEADER, wxLIST_AUTOSIZE, wxLIST_AUTOSIZE,
                                             wxLIST_AUTOSIZE_USEHEADER});
    list->Show();
    frame()->Layout();
    qzGuiTest::pump_for(100);
    EXPECT_EQ(qzGuiTest::cut_cells(*list), std::vector<std::string>{});
    const int client = list->GetClientSize().GetWidth();
    EXPECT_EQ(qzGuiTest::columns_width(*list), client) << "the last column takes the rest";


    // The list grows: the main column follows.
    frame()->SetSize(1200, 400);
    frame()->Layout();
    // The new size arrives through events, so the client width has to grow first; the short pump
    // after it lets the columns follow.
    qzGuiTest::pump_until([&] { return list->GetClientSize().GetWidth() > client; }, 2000);
    qzGuiTest::pump_for(30);
    EXPECT_EQ(qzGuiTest::columns_width(*list), list->GetClientSize().GetWidth());
}

TEST_F(ReportList, a_list_of_many_rows_measures_a_bounded_part_of_them)
{
    auto* lazy = new cCountingVirtualList(frame(), wxID_ANY, wxDefaultPosition, wxSize(400, 200));
    auto* s = new wxBoxSizer(wxVERTICAL);
    s->Add(lazy, wxSizerFlags(1).Expand());
    frame()->SetSizer(s);
    frame()->Layout();
    lazy->set_columns(std::vector<std::string>{"Key", "Name"});
    std::vector<cRow> many;
    for (int i = 0; i < 100000; ++i) many.push_back(cRow{{std::to_string(i), "name " + std::to_string(i)}});
    // Row 3 is among the first rows, which are measured, so this text must widen its column
    // although nearly all the others go unread.
    many[3].cells[1] = "a name far longer than all the others in the list";
    // Reset before the fill, since filling measures as well. The bound below covers both passes:
    // ten asks for each of two columns, over k_measured_rows and 100 rows to spare.
    lazy->asked = 0;
    lazy->set_string_items(many);
    lazy->set_column_widths();
    // Twice measured (the rows, then the policy), a few asks a cell: far
    // from the 200,000 cells of the list.
    EXPECT_LT(lazy->asked, 10 * 2 * (k_measured_rows + 100)) << "every row measured";
    EXPECT_EQ(qzGuiTest::cut_cells(*lazy), std::vector<std::string>{}) << "the first rows are measured";
}

// Laying a text out for its width is what costs the GUI thread: a list of
// hundreds of rows lays out a few texts a column, yet every text fits, the
// widest being neither the longest nor one of the first.
TEST_F(ReportList, columns_fit_their_widest_texts_with_a_few_texts_laid_out_a_column)
{
    frame()->SetSize(1200, 400);
    auto* s = new wxBoxSizer(wxVERTICAL);
    frame()->SetSizer(s);
    auto* filled = new cMeasuringList<cReportListCtrl>(frame(), wxID_ANY);
    auto* lazy = new cMeasuringList<cVirtualReportListCtrl>(frame(), wxID_ANY);
    s->Add(filled, wxSizerFlags(1).Expand());
    s->Add(lazy, wxSizerFlags(1).Expand());
    frame()->Layout();

    const std::vector<std::string> columns{"Title", "Name", "Born", "Note", "Via"};
    std::vector<cRow> rows;
    // Each column poses another case: nearly all empty, 20 to 26 narrow letters, nine different
    // dates, every third cell empty, and one text repeated throughout.
    for (int i = 0; i < 190; ++i)
        rows.push_back(cRow{{"", std::string(20 + i % 7, 'i'), "0" + std::to_string(i % 9) + ".03.1961",
                             i % 3 == 0 ? "" : "visit " + std::to_string(i), "last name"}});
    rows[120].cells[1] = "WWWWWWWWWWWW";  // fewer letters, wider than all the others
    rows[150].cells[3] = "Hausbesuch mit ausführlicher Untersuchung";
    rows[40].cells[0] = "Dr. med.";
    const long cells = static_cast<long>(rows.size() * columns.size());
    for (auto* list : {static_cast<cReportListCtrl*>(filled), static_cast<cReportListCtrl*>(lazy)}) {
        SCOPED_TRACE(list->virtual_rows() ? "virtual" : "filled");
        list->set_columns(columns);
        list->set_string_items(rows);
        // The base pointer has no counter, so both are summed; only one list is at work in
        // between, and the difference is its own.
        const long before = filled->layouts + lazy->layouts;
        list->set_column_widths(std::vector<int>(columns.size(), wxLIST_AUTOSIZE_USEHEADER));
        // Taken before cut_cells runs, so nothing that check lays out is counted.
        const long one_fit = filled->layouts + lazy->layouts - before;
        EXPECT_EQ(qzGuiTest::cut_cells(*list), std::vector<std::string>{});
        // The headers, a few texts a column and at most the letters not met before.
        EXPECT_LE(one_fit, static_cast<long>(columns.size() * (1 + k_exactly_measured)) + 60);
        // 190 rows of 5 columns are 950 cells, so fewer than 190 layouts are allowed. Unlike the
        // bound above, this one doesn't loosen when k_exactly_measured is raised.
        EXPECT_LT(one_fit, cells / 5) << "every text laid out";
    }
}
