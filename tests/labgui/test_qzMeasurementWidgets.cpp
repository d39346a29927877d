// The Measurements page over the demo practice: the demo patient's grid,
// selecting and signing the unsigned results, the delete question, the
// result editor, the unit field's context, plotting through gnuplot, the
// reads behind the editor and the plot while another workstation holds
// their tables, and a picture of each page and dialog.

#include "qzGuiTest.hpp"
#include "qzGuiTestWaits.hpp"
#include "qzLabGuiTestSupport.hpp"
#include "qzPageTestSupport.hpp"
#include "qzTestDb.hpp"
#include "qzTestGermanLocale.hpp"
#include "test_qzEMRSupport.hpp"

#include "qzCfg.hpp"
#include "qzClinicalRecord.hpp"
#include "qzDispatcherEvents.hpp"
#include "qzEditAreaTasks.hpp"
#include "qzGuiBroker.hpp"
#include "qzGuiHelpers.hpp"
#include "qzListWidgets.hpp"
#include "qzMainMenu.hpp"
#include "qzMeasurementWidgets.hpp"
#include "qzMimeLib.hpp"
#include "qzPersonPatient.hpp"
#include "qzPersonStaff.hpp"
#include "qzSurgery.hpp"
#include "qzTasks.hpp"
#include "qzTestGuiThread.hpp"

#include <wx/checkbox.h>
#include <wx/dcclient.h>
#include <wx/grid.h>
#include <wx/radiobut.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>
#include <wx/tooltip.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <utility>

#ifndef QZ_TEST_ARTEFACT_DIR
// Fallback for a build that names no directory: the pictures then go to the directory the tests
// are run from.
#define QZ_TEST_ARTEFACT_DIR "."
#endif

namespace {

// The patient's results as stored, read back for a check.
auto results_of(std::int64_t patient)
{
    // Lives until the function returns, so it covers exactly this one direct read; the calling
    // test is back under the GUI thread's rules as soon as it holds the results.
    qzTestGuiThread::cNotTheGuiThread check;
    return qzPathLab::get_results_of_patient(patient);
}

namespace fs = std::filesystem;
using namespace qzMeasurementWidgets;
using qzGuiHelpers::from_wx;
using qzGuiTest::click;
using qzGuiTest::find;
using qzGuiTest::pump_until;

// Saves one window as a picture in the artefact directory, creating the directory when needed.
// Update() draws what is already due and the 100 ms of pumping let later layout and paint events
// run, as otherwise a half-drawn window could be saved. A failed save is reported under the
// picture's name and the test goes on.
void shot(wxWindow* window, const std::string& name)
{
    const fs::path dir = QZ_TEST_ARTEFACT_DIR;
    fs::create_directories(dir);
    window->Update();
    qzGuiTest::pump_for(100);
    EXPECT_TRUE(qzMainMenu::save_screenshot(window, dir / name)) << name;
}

// Base of the tests that need the database. On top of the demo page fixture it keeps the staff key
// of the logged-in doctor and offers the shared steps: open the page, wait for its grid, find a
// row by its label, count by SQL.
class cLabPage : public qzLabGuiTest::cDemoPageFixture {
protected:
    // The client's window showing a plot, when one is open.
    static wxWindow* plot_window()
    {
        // wxWidgets deletes a destroyed top-level window later, from the event loop, so a closed
        // plot may still be in this list. Skipping windows being deleted makes "closed" and "not
        // found" the same for the tests. Null means that no plot is open.
        for (auto* w : wxTopLevelWindows)
            if (!w->IsBeingDeleted() && w->FindWindowByName("_BMP_plot") != nullptr) return w;
        return nullptr;
    }
    cLabPage() : cDemoPageFixture("results", wxSize(1024, 700)) {}
    void SetUp() override
    {
        cDemoPageFixture::SetUp();
        // A skip or a fatal failure in the base's SetUp() only returns to this point, it does not
        // end this function. Without the check the query below would run against a fixture that is
        // not set up.
        if (IsSkipped() || HasFatalFailure()) return;
        // The staff row may carry either the login this query runs under or the account that me()
        // names, so both are accepted. The key is later entered as the intended reviewer of a new
        // result.
        doctor = std::stoll(*dbo("SELECT pk FROM dem.staff WHERE db_user = current_user OR db_user = $1 LIMIT 1",
                                 {me()}));
    }

    // Places the page first, then activates the patient, then asks the page to fill itself, and
    // returns only once the grid has rows. Tests may therefore read the layout straight away. A
    // failed activation is recorded here and shows again as a wait that runs out.
    cMeasurementsPnl* open_page()
    {
        auto* page = place(new cMeasurementsPnl(frame()));
        EXPECT_TRUE(activate_hans());
        page->repopulate_ui();
        wait_filled(page->grid());
        return page;
    }
    void wait_filled(cMeasurementsGrid& grid)
    {
        // No pending work alone is not enough: it also holds for a grid that has not started to
        // fill, so rows are asked for too. For the same reason this wait cannot be used for a
        // patient without results; it would run its full ten seconds and fail.
        EXPECT_TRUE(pump_until([&] { return !grid.fill_pending() && !grid.write_pending() && grid.GetNumberRows() > 0; },
                               10000));
    }
    int row_of(const cMeasurementsGrid& grid, const std::string& label)
    {
        // Row numbers follow from the layout's order, so tests look rows up by label instead of
        // fixing them. An unknown label fails the test and yields the index after the last row: 5
        // for five labels.
        const auto& labels = grid.layout().row_labels;
        auto it = std::find(labels.begin(), labels.end(), label);
        EXPECT_NE(it, labels.end()) << label;
        return static_cast<int>(it - labels.begin());
    }
    // A query that yields no value counts as 0; anything else must start with a whole number, or
    // std::stoll throws.
    std::int64_t count_sql(const std::string& sql) { return std::stoll(dbo(sql).value_or("0")); }

    std::int64_t doctor = 0;
};

// ---------------------------------------------------------------------------
// window-free logic

TEST(MeasurementTexts, CellLinesMarkIndicatorsLongValuesNotesAndMissingSignatures)
{
    // The line break puts the year above month and day, so a column heading takes two lines.
    EXPECT_EQ(column_date_format(), "%Y\n%b %d");
    EXPECT_EQ(encyclopedia_search_term("glucose GLU 2345-7"), "glucose+GLU+2345-7");
    // A blank becomes a plus sign, so a plus sign in the term itself must be written as %2B, or
    // "C++" would arrive as a "C" with two blanks. The brackets become %28 and %29.
    EXPECT_EQ(encyclopedia_address("https://s.example/?q=%(search_term)s", "https://start.example", std::string("C++ (x)")),
              "https://s.example/?q=C%2B%2B+%28x%29")
        << "a term is percent-encoded data";
    // A term of blanks only is treated as no term: the second address, the start page, is returned
    // unchanged and the search pattern is not used.
    EXPECT_EQ(encyclopedia_address("https://s.example/?q=%(search_term)s", "https://start.example", std::string("  ")),
              "https://start.example");
    struct cCase {
        const char* text;
        std::optional<std::string> number;
    };
    // An empty second member means the text must be refused. A comma is taken as the decimal sign
    // and blanks around the number are dropped, but two separators, a lone point, letters or an
    // empty text give no number.
    for (const auto& c : std::vector<cCase>{{"7,5", "7.5"}, {" 12 ", "12"}, {"pos.", {}}, {"1,2,3", {}}, {"-0.5", "-0.5"},
                                            {"", {}}, {".", {}}}) {
        // The parsed number is compared as text, so "7.5" must come back digit for digit and no
        // rounding of a double can hide a difference.
        auto n = parse_decimal(c.text);
        EXPECT_EQ(n ? std::optional<std::string>(qzValue::cValue(*n).to_text()) : std::nullopt, c.number) << c.text;
    }
    // A value against the limits of a range: one decimal under 6 % or 10
    // times, none above; a limit of zero, or a value inside, says nothing.
    struct cRangeCase {
        // One row of the table: the measured value, the limits (an empty one is not set), whether
        // they are a target range instead of the normal range, and the exact text expected. The
        // normal range's text starts with two blanks, the target's with one.
        double value;
        std::optional<std::string> min, max;
        bool target;
        const char* said;
    };
    auto num = [](const std::optional<std::string>& v) {
        return v ? std::optional<qzValue::cNumeric>(qzValue::cNumeric(*v)) : std::nullopt;
    };
    // Worked through: 2 of 40 is 5.0 %, under 6 and so with a decimal; 3 of 40 is 7.5 %, rounded
    // to 8. 26 over 2 is 13 times, without a decimal; 3 over 2 is 1.5 times. 1 of 4 is 25 %, and 5
    // lies inside 4 to 9. -1 is below its limit of 0, but no share of zero can be given, so the
    // text stays empty.
    for (const auto& c : std::vector<cRangeCase>{{2, "40", {}, false, "  (5.0 % of the normal lower limit)\n"},
                                                 {3, "40", {}, false, "  (8 % of the normal lower limit)\n"},
                                                 {26, {}, "2", false, "  (13 times the normal upper limit)\n"},
                                                 {3, {}, "2", true, " (1.5 times the target upper limit)\n"},
                                                 {1, "4", "9", true, " (25 % of the target lower limit)\n"},
                                                 {5, "4", "9", false, ""},
                                                 {-1, "0", "0", false, ""}}) {
        EXPECT_EQ(range_evaluation(c.value, num(c.min), num(c.max), c.target), c.said) << c.value;
    }
    EXPECT_FALSE(open_url_in_browser("file:///etc/passwd")) << "only http and https addresses open";
    EXPECT_FALSE(open_url_in_browser("javascript:alert(1)"));
}

// The grid measures a line by its look: digits alike, everything else kept;
// each look once, however many cells show it.
TEST(MeasurementTexts, TextLooksWriteDigitsAsZeroAndShareRepeatedLines)
{
    // One object takes all cases in turn, as the sharing under test is between calls: add() splits
    // a text at its line breaks and returns one index into looks() for each line.
    cTextLooks looks;
    struct cCase {
        const char* text;
        std::vector<std::string> lines;  // the looks, in order
    };
    // The last case must give the look of the first, since 987 and 112 both become 000. An empty
    // text still counts as one empty line, and the gap in "1\n\n2" as a line of its own, so both
    // share the empty look.
    const std::vector<cCase> cases{
        {"112 (H)", {"000 (H)"}},
        {"07:05 4.7 \u270d\n12:40 118 (H) \u2026", {"00:00 0.0 \u270d", "00:00 000 (H) \u2026"}},
        {"2024\nMar 05", {"0000", "Mar 00"}},
        {"pos.", {"pos."}},
        {"", {""}},
        {"1\n\n2", {"0", "", "0"}},
        {"987 (H)", {"000 (H)"}},
    };
    std::map<std::string, int> seen;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto ids = looks.add(c.text);
        // Has to be fatal: the loop below uses the same index for both vectors and would read past
        // the shorter one.
        ASSERT_EQ(ids.size(), c.lines.size());
        for (std::size_t i = 0; i < ids.size(); ++i) {
            ASSERT_LT(static_cast<std::size_t>(ids[i]), looks.looks().size());
            EXPECT_EQ(looks.looks()[static_cast<std::size_t>(ids[i])], c.lines[i]);
            // A look met before keeps its index.
            auto [it, added] = seen.emplace(c.lines[i], ids[i]);
            if (!added) {
                EXPECT_EQ(it->second, ids[i]) << c.lines[i];
            }
        }
    }
    // The cases hold eleven lines but only eight different looks: "000 (H)", the empty line and
    // "0" come up twice each. A cache that stored a repeated line again would be longer than the
    // map.
    EXPECT_EQ(looks.looks().size(), seen.size()) << "each look once";
}

// A German workstation keeps the point in numbers: a limit of 4.5 is read
// as four and a half, not as four.
TEST(MeasurementTexts, UnderAGermanLocaleNumbersKeepTheirPoint)
{
    // Switches the locale for as long as the guard lives. A machine without a German locale cannot
    // show the problem, so the test is skipped there instead of passing for nothing.
    qzTestGermanLocale::cGuard german;
    if (!german.active()) GTEST_SKIP() << qzTestGermanLocale::skip_reason;
    // 3 of 4.5 is 66.7 %, rounded to 67. If the reading stopped at the point, the limit would be 4
    // and the text would say 75 %.
    EXPECT_EQ(range_evaluation(3, qzValue::cNumeric("4.5"), std::nullopt, false), "  (67 % of the normal lower limit)\n");
    // This one looks at the output side: 0.25 of 5.0 is 5.0 %, shown with a decimal, and a number
    // printed by the locale's rules would read "5,0".
    EXPECT_EQ(range_evaluation(0.25, qzValue::cNumeric("5.0"), std::nullopt, false),
              "  (5.0 % of the normal lower limit)\n");
    const auto typed = parse_decimal("7,5");
    ASSERT_TRUE(typed);
    EXPECT_EQ(qzValue::cValue(*typed).to_text(), "7.5");
}

// ---------------------------------------------------------------------------
// the page over the demo patient

TEST_F(cLabPage, TheDemoPatientsResultsFillTheGridAndTheUnsignedOnesAreSelected)
{
    auto* page = open_page();
    auto& grid = page->grid();
    const auto& layout = grid.layout();
    std::size_t results = 0;
    // Counted by results and not by cells, since a cell holds a list: all results of one test on
    // one day.
    for (const auto& [at, cell] : layout.cells) results += cell.size();
    EXPECT_EQ(results, 36u);
    // Two types of one meta type would share a row; here five types, five rows.
    EXPECT_EQ(grid.GetNumberRows(), 5);
    EXPECT_EQ(grid.GetNumberCols(), 13) << "one column per day with results";
    const int glu = row_of(grid, "GLU (Glukose)");
    // The visit of a month ago has two glucose values: two lines, newest first.
    const auto* two = layout.cell(glu, 1);
    ASSERT_NE(two, nullptr);
    ASSERT_EQ(two->size(), 2u);
    EXPECT_GT(two->front().clin_when(), two->back().clin_when());
    const auto text = from_wx(grid.GetCellValue(glu, 1));
    // Line breaks stand between the lines and not after the last one, so two results give exactly
    // one.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    ASSERT_GT(text.size(), 3u);
    EXPECT_EQ(text[2], ':') << "each line led by its time: " << text;
    EXPECT_NE(text.find("(H)"), std::string::npos) << text;
    EXPECT_NE(text.find("\u270d"), std::string::npos) << "unsigned: marked " << text;
    // The tooltip functions take the column first and then the row, the reverse of layout.cell()
    // and GetCellValue(). A swap still compiles and quietly asks about another cell.
    EXPECT_NE(grid.get_cell_tooltip(1, glu).find("most recent (topmost)"), std::string::npos);
    EXPECT_EQ(grid.get_cell_tooltip(1, row_of(grid, "HbA1c (Hämoglobin A1c)")), " ") << "no HbA1c that month";
    EXPECT_NE(grid.get_row_tooltip(glu).find("Most recent result:"), std::string::npos);

    // Both rules find the seven unsigned results: the doctor is responsible
    // for all of them.
    for (const char* button : {"_RBTN_all_unsigned", "_RBTN_my_unsigned"}) {
        SCOPED_TRACE(button);
        // SetValue() sends no event in wxWidgets, so choosing the rule selects nothing by itself;
        // the click on the select button below applies it.
        find<wxRadioButton>(page, button)->SetValue(true);
        click(find(page, "_BTN_select"));
        const auto cells = grid.get_selected_cells();
        EXPECT_EQ(cells.size(), 6u);
        // Six selected cells hold seven results, because one of them has two. Whoever works on a
        // selection has to go through results_of_cells(), or a result is lost from the count.
        EXPECT_EQ(results_of_cells(layout, cells).size(), 7u);
    }
    shot(frame(), "measurements-page.png");
}

// The grid asks the layout for what it paints: each cell shows its results'
// lines whole, in bold red when one of them is clinically relevant, and the
// cells without results are empty; a patient without results leaves no row
// or column behind.
TEST_F(cLabPage, EachCellShowsItsResultsWholeAndARelevantOneInBoldRed)
{
    auto* page = open_page();
    auto& grid = page->grid();
    // A result marked relevant, whatever the demo data holds, and read back.
    auto results = results_of(hans);
    ASSERT_FALSE(results.empty());
    std::vector<cTestResult> one{results.front()};
    {
        // The block ends the guard before the grid is touched again: the write is made as if from
        // elsewhere, and the calls that follow belong to the GUI thread.
        qzTestGuiThread::cNotTheGuiThread prepare;  // signed elsewhere before
        ASSERT_TRUE(qzPathLab::sign_results(one, {.clinically_relevant = true, .sign_off = true}).ok());
    }
    // The signature was written past the grid, which cannot know of it; without this call the old
    // content would be checked. The layout is taken only after the wait for the new fill.
    grid.repopulate_grid();
    wait_filled(grid);
    const auto& layout = grid.layout();
    // Fatal, because the loops below run over the grid's rows and columns and use the same numbers
    // to ask the layout.
    ASSERT_EQ(grid.GetNumberRows(), static_cast<int>(layout.row_labels.size()));
    ASSERT_EQ(grid.GetNumberCols(), static_cast<int>(layout.column_labels.size()));

    // Measures on the grid's own window with each cell's own font, as bold text is wider and would
    // be cut off in a column sized for the normal weight.
    wxClientDC dc(grid.GetGridWindow());
    int relevant = 0;
    for (int row = 0; row < grid.GetNumberRows(); ++row) {
        for (int col = 0; col < grid.GetNumberCols(); ++col) {
            SCOPED_TRACE(testing::Message() << row << "/" << col);
            const auto* cell = layout.cell(row, col);
            const wxString value = grid.GetCellValue(row, col);
            if (cell == nullptr) {
                EXPECT_TRUE(value.empty());
                continue;
            }
            EXPECT_EQ(from_wx(value), cell_text(*cell));
            const bool is_relevant = cell_is_relevant(*cell);
            relevant += is_relevant;
            // Compared as equal truth values and not only checked when relevant, so a red or bold
            // cell without a relevant result fails as well.
            EXPECT_EQ(grid.GetCellTextColour(row, col) == wxColour("firebrick"), is_relevant);
            const wxFont font = grid.GetCellFont(row, col);
            EXPECT_EQ(font.GetWeight() >= wxFONTWEIGHT_BOLD, is_relevant);
            dc.SetFont(font);
            const wxSize text = dc.GetMultiLineTextExtent(value);
            // With the grid's margins: 8 pixels across, 4 down.
            EXPECT_LE(text.GetWidth() + 8, grid.GetColSize(col)) << from_wx(value);
            EXPECT_LE(text.GetHeight() + 4, grid.GetRowSize(row)) << from_wx(value);
        }
    }
    // The result signed above supplies at least one relevant cell. The upper bound asks for at
    // least one cell that is not, or the comparisons in the loop would have tested only one of the
    // two looks.
    EXPECT_GE(relevant, 1);
    EXPECT_LT(relevant, static_cast<int>(layout.cells.size())) << "both kinds of cells are looked at";
    wxClientDC label_dc(grid.GetGridColLabelWindow());
    label_dc.SetFont(grid.GetLabelFont());
    for (int col = 0; col < grid.GetNumberCols(); ++col) {
        const wxSize text = label_dc.GetMultiLineTextExtent(grid.GetColLabelValue(col));
        EXPECT_LE(text.GetWidth() + 8, grid.GetColSize(col)) << from_wx(grid.GetColLabelValue(col));
        EXPECT_LE(text.GetHeight() + 4, grid.GetColLabelSize());
    }

    // Nothing is pumped between this call and the checks, so the grid must drop rows, columns and
    // cells at once. The former patient's results may not stay visible until some later event.
    grid.set_patient(std::nullopt);
    EXPECT_EQ(grid.GetNumberRows(), 0);
    EXPECT_EQ(grid.GetNumberCols(), 0);
    EXPECT_TRUE(grid.layout().cells.empty());
    grid.set_patient(hans);
    wait_filled(grid);
    EXPECT_EQ(grid.GetNumberRows(), 5);
}

// The columns are the days of the results, newest first: the days the
// server counts for the patient.
TEST_F(cLabPage, TheColumnsAreTheDaysWithResultsNewestFirst)
{
    auto* page = open_page();
    const auto& layout = page->grid().layout();
    const auto format = column_date_format();
    std::vector<std::string> days;
    // The lambda is called on the spot; it only limits the guard to this one query.
    const auto dates = [&] {
        qzTestGuiThread::cNotTheGuiThread check;
        return qzPathLab::get_dates_for_results(hans);
    }();
    for (const auto& row : dates)
        days.push_back(qzDateTime::pydt_strftime(row[0].get<qzDateTime::cDateTime>(),
                                                 {.format = format, .accuracy = qzDateTime::acc_days}));
    // Compares contents and order together: the headings must be the server's days in the server's
    // sequence, with no day missing, added or repeated.
    EXPECT_EQ(layout.column_labels, days);
    for (const auto& [at, cell] : layout.cells) {
        const auto day = qzDateTime::pydt_strftime(cell.front().clin_when(), {.format = format, .accuracy = qzDateTime::acc_days});
        EXPECT_EQ(layout.column_labels[static_cast<std::size_t>(at.second)], day);
        // Within a cell the newest result comes first; equal times are allowed. A cell with one
        // result skips the loop.
        for (std::size_t i = 1; i < cell.size(); ++i) EXPECT_GE(cell[i - 1].clin_when(), cell[i].clin_when());
    }
}

// Two bounds on the label area: wide enough for the longest test name plus 6 pixels, yet not so
// wide that it crowds out the results.
TEST_F(cLabPage, TheRowLabelsShowTheWholeTestNames)
{
    auto* page = open_page();
    auto& grid = page->grid();
    ASSERT_GT(grid.GetNumberRows(), 0);
    wxClientDC dc(grid.GetGridRowLabelWindow());
    dc.SetFont(grid.GetLabelFont());
    for (int row = 0; row < grid.GetNumberRows(); ++row) {
        const wxString label = grid.GetRowLabelValue(row);
        EXPECT_GE(grid.GetRowLabelSize(), dc.GetMultiLineTextExtent(label).GetWidth() + 6) << from_wx(label);
    }
    // At most half of the visible width, but never held under 60 pixels: a client area 1000 wide
    // allows 500, one 100 wide still allows 60.
    EXPECT_LE(grid.GetRowLabelSize(), std::max(60, grid.GetClientSize().GetWidth() / 2));
}

// Follows a signature the whole way: pick list, review dialog, stored rows, and the grid as it
// reads them back. The driver answers the dialogs in the order of its list and must exist before
// the signing call, which returns only after both are closed.
TEST_F(cLabPage, SigningTheUnsignedSelectionStoresOneReviewEachAndTheGridShowsThem)
{
    auto* page = open_page();
    auto& grid = page->grid();
    grid.select_cells(true, false);
    std::string listed;
    // The cell of two results asks which of them; both.
    qzGuiTest::cModalDriver driver({[&](wxDialog& d) {
                                        auto& list = dynamic_cast<qzListWidgets::cGenericListSelectorDlg&>(d).list();
                                        for (long i = 0; i < list.GetItemCount(); ++i)
                                            list.SetItemState(i, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
                                        click(find(&d, "_BTN_ok"));
                                    },
                                    [&](wxDialog& d) {
        listed = from_wx(find<wxStaticText>(&d, "_LBL_tests")->GetLabel());
        shot(&d, "review-dialog.png");
        find<wxRadioButton>(&d, "_RBTN_results_relevant")->SetValue(true);
        click(find(&d, "_BTN_sign_off"));
    }});
    grid.sign_current_selection();
    std::size_t separators = 0;
    // The label wraps its lines: the separators, not their blanks, count.
    for (auto at = listed.find("//"); at != std::string::npos; at = listed.find("//", at + 2)) ++separators;
    // Names are joined by the separator, so seven results show six of them.
    EXPECT_EQ(separators, 6u) << "seven results listed: " << listed;
    // The dialog is closed before the reviews are stored. Counting them earlier would race with
    // the write, so the wait comes first and is fatal.
    ASSERT_TRUE(pump_until([&] { return !grid.write_pending(); }, 10000));
    wait_filled(grid);
    EXPECT_EQ(count_sql("SELECT count(*) FROM clin.v_test_results WHERE NOT reviewed AND pk_patient = " +
                        std::to_string(hans)),
              0);
    // Each review gives one row of the join, so a result signed twice would raise the count above
    // 7. The two months limit it to recent results, so reviews of older ones do not count.
    EXPECT_EQ(count_sql("SELECT count(*) FROM clin.reviewed_test_results r JOIN clin.test_result t "
                        "ON t.pk = r.fk_reviewed_row WHERE r.clinically_relevant AND t.clin_when > now() - '2 months'::interval"),
              7);
    // Read back: nothing is left to select, and the signatures' marks are gone.
    grid.select_cells(true, false);
    EXPECT_TRUE(grid.get_selected_cells().empty());
    for (const auto& [at, cell] : grid.layout().cells)
        EXPECT_EQ(from_wx(grid.GetCellValue(at.first, at.second)).find("\u270d"), std::string::npos);
}

// Both ways of signing must leave the grid, its tooltip and the database in the same state. Each
// way takes the first cell that is still unsigned, so the second works on another result than the
// first.
TEST_F(cLabPage, ACellsTooltipUnderThePointerShowsItsReviewOnceSigned)
{
    auto* page = open_page();
    auto& grid = page->grid();
    // Signed through the review dialog, and through the editor's "Sign as:"
    // after a double click on the cell.
    const std::vector<std::pair<const char*, std::function<void(int row, int col)>>> ways{
        {"review and sign",
         [&](int row, int col) {
             grid.ClearSelection();
             grid.SelectBlock(row, col, row, col);
             // One dialog is enough here: the chosen cell has a single result, so no pick list
             // comes before the review.
             qzGuiTest::cModalDriver driver({[&](wxDialog& d) {
                 find<wxRadioButton>(&d, "_RBTN_results_relevant")->SetValue(true);
                 click(find(&d, "_BTN_sign_off"));
             }});
             grid.sign_current_selection();
         }},
        {"editor",
         [&](int row, int col) {
             qzGuiTest::cModalDriver driver({[&](wxDialog& d) {
                 // The fields are looked up in the edit area and the save button in the dialog
                 // around it.
                 auto* w = dynamic_cast<qzEditArea::cGenericEditAreaDlg2&>(d).edit_area_window();
                 find<wxCheckBox>(w, "_CHBOX_review")->SetValue(true);
                 find<wxCheckBox>(w, "_CHBOX_relevant")->SetValue(true);
                 click(find(&d, "_BTN_save"));
             }});
             // A made-up double click, sent through the grid's own handler, so it takes the path
             // of a real one without needing the mouse pointer.
             wxGridEvent dclick(grid.GetId(), wxEVT_GRID_CELL_LEFT_DCLICK, &grid, row, col);
             grid.GetEventHandler()->ProcessEvent(dclick);
             // The editor opens after the click's event has ended.
             qzGuiTest::pump_for(300);
         }},
    };
    for (const auto& [way, sign] : ways) {
        SCOPED_TRACE(way);
        // An unsigned cell of one result.
        std::pair<int, int> at{-1, -1};
        for (const auto& [cell_at, cell] : grid.layout().cells)
            if (cell.size() == 1 && !cell.front().reviewed()) {
                at = cell_at;
                break;
            }
        ASSERT_NE(at.first, -1);
        const int row = at.first;
        const int col = at.second;
        // The key is kept, not the cell: signing makes the grid read its results again, and a
        // pointer into the old layout must not be used after that.
        const auto pk = grid.layout().cell(row, col)->front().pk();
        // The pointer resting on the middle of the cell, as the grid window hears it.
        auto hover = [&] {
            const wxRect rect = grid.CellToRect(row, col);
            wxMouseEvent motion(wxEVT_MOTION);
            motion.SetEventObject(grid.GetGridWindow());
            // CellToRect() counts from the grid's origin, while a mouse event counts from the
            // visible corner. Without the conversion a scrolled grid would take the pointer to be
            // over another cell.
            motion.SetPosition(
                grid.CalcScrolledPosition(rect.GetPosition() + wxPoint(rect.width / 2, rect.height / 2)));
            grid.GetGridWindow()->GetEventHandler()->ProcessEvent(motion);
            const auto* tip = grid.GetGridWindow()->GetToolTip();
            return tip ? from_wx(tip->GetTip()) : std::string();
        };
        EXPECT_NE(hover().find("Signed (\u270d): not yet\n"), std::string::npos);

        sign(row, col);
        // The cell is fetched anew on each turn, as the layout is replaced by the fill. Idle flags
        // alone could be seen before the write starts, so the same result must also be there and
        // be reviewed.
        ASSERT_TRUE(pump_until(
            [&] {
                const auto* cell = grid.layout().cell(row, col);
                return !grid.write_pending() && !grid.fill_pending() && cell && cell->front().pk() == pk &&
                       cell->front().reviewed();
            },
            10000))
            << "stored and read back";
        const auto reviewed = grid.layout().cell(row, col)->front().last_reviewed();
        ASSERT_TRUE(reviewed);
        // Built from the review time read back, in the locale's own date and time form, so the
        // test does not depend on when it runs.
        const std::string signed_line =
            "Signed (\u270d): " + qzDateTime::pydt_strftime(*reviewed, {.format = "%c"}) + "\n";
        // The pointer never left the cell: the tooltip shown is the new one.
        for (const auto& tip : {hover(), grid.get_cell_tooltip(col, row)}) {
            EXPECT_NE(tip.find(signed_line), std::string::npos) << tip;
            EXPECT_NE(tip.find(" Last reviewer: you\n"), std::string::npos) << tip;
            EXPECT_NE(tip.find("  Clinically relevant: yes\n"), std::string::npos) << tip;
        }
        // Exactly one review for this result: neither way may store a second one beside it.
        EXPECT_EQ(count_sql("SELECT count(*) FROM clin.reviewed_test_results WHERE fk_reviewed_row = " +
                            std::to_string(pk)),
                  1);
    }
}

// Two selections, both answered with the question's second button: a small one that lists each
// result and a large one that only gives the number. All 36 results must still be stored
// afterwards.
TEST_F(cLabPage, TheDeleteQuestionCountsResultsNotCellsAndCancelKeepsThemAll)
{
    auto* page = open_page();
    auto& grid = page->grid();
    const int glu = row_of(grid, "GLU (Glukose)");
    const int hba1c = row_of(grid, "HbA1c (Hämoglobin A1c)");
    // Four cells: one result, two results, one result, empty.
    grid.ClearSelection();
    // Which of the two rows comes first is not assumed, hence min and max. The block takes in rows
    // between them as well, so the count of four also shows that the two are neighbours.
    grid.SelectBlock(std::min(glu, hba1c), 0, std::max(glu, hba1c), 1);
    ASSERT_EQ(grid.get_selected_cells().size(), 4u);
    std::string question;
    {
        qzGuiTest::cModalDriver picker_then_question(
            {[&](wxDialog& d) {
                 auto& list = dynamic_cast<qzListWidgets::cGenericListSelectorDlg&>(d).list();
                 for (long i = 0; i < list.GetItemCount(); ++i)
                     list.SetItemState(i, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
                 click(find(&d, "_BTN_ok"));
             },
             [&](wxDialog& d) {
                 question = from_wx(find<wxStaticText>(&d, "_LBL_question")->GetLabel());
                 click(find(&d, "_BTN_2"));
             }});
        grid.delete_current_selection();
    }
    EXPECT_NE(question.find("The following results are marked for deletion:"), std::string::npos) << question;
    const std::string listed = question.substr(0, question.find("Are you sure"));
    // The listing has two line breaks after its heading, one between results and two before the
    // closing question, so n results make n + 3. Four results give 7, and 7 - 3 is 4.
    EXPECT_EQ(std::count(listed.begin(), listed.end(), '\n') - 3, 4) << "four results, each once: " << question;

    // Many cells: counted, still by results.
    grid.SelectAll();
    std::string many;
    {
        // Only one dialog is expected this time: a selection this large is counted without first
        // asking about the cells that hold several results.
        qzGuiTest::cModalDriver counted({[&](wxDialog& d) {
            many = from_wx(find<wxStaticText>(&d, "_LBL_question")->GetLabel());
            click(find(&d, "_BTN_2"));
        }});
        grid.delete_current_selection();
    }
    EXPECT_NE(many.find("There are 36 results marked for deletion."), std::string::npos) << many;
    EXPECT_EQ(count_sql("SELECT count(*) FROM clin.v_test_results WHERE pk_patient = " + std::to_string(hans)), 36);
}

// On a German workstation the results of a cell with several are offered,
// and listed in the delete question, with German dates.
TEST_F(cLabPage, UnderAGermanLocaleThePickListAndTheDeleteQuestionShowGermanDates)
{
    // Set before the page is opened, so that everything it builds and formats already runs under
    // the German locale.
    qzTestGermanLocale::cGuard german;
    if (!german.active()) GTEST_SKIP() << qzTestGermanLocale::skip_reason;
    auto* page = open_page();
    auto& grid = page->grid();
    const int glu = row_of(grid, "GLU (Glukose)");
    const int hba1c = row_of(grid, "HbA1c (Hämoglobin A1c)");
    grid.ClearSelection();
    grid.SelectBlock(std::min(glu, hba1c), 0, std::max(glu, hba1c), 1);   // one cell holds two results
    std::vector<std::string> offered;
    std::string question;
    {
        qzGuiTest::cModalDriver picker_then_question(
            {[&](wxDialog& d) {
                 auto& list = dynamic_cast<qzListWidgets::cGenericListSelectorDlg&>(d).list();
                 for (long i = 0; i < list.GetItemCount(); ++i) {
                     offered.push_back(from_wx(list.GetItemText(i, 0)));
                     list.SetItemState(i, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
                 }
                 click(find(&d, "_BTN_ok"));
             },
             [&](wxDialog& d) {
                 question = from_wx(find<wxStaticText>(&d, "_LBL_question")->GetLabel());
                 click(find(&d, "_BTN_2"));
             }});
        grid.delete_current_selection();
    }
    // Day, month and year with points, then hours and minutes. The pick list's first column must
    // be this and nothing else, while a line of the question only has to begin with it.
    const std::regex german_time(R"(\d\d\.\d\d\.\d{4} \d\d:\d\d)");
    ASSERT_EQ(offered.size(), 2u);
    for (const auto& when : offered) EXPECT_TRUE(std::regex_match(when, german_time)) << when;
    const std::string head = "The following results are marked for deletion:\n\n";
    const auto from = question.find(head);
    ASSERT_NE(from, std::string::npos) << question;
    // Cuts out the text between the heading and the blank line before "Are you sure", leaving one
    // result per line. The last line has no line break, but getline still delivers it, so four
    // results count as four.
    std::istringstream listed(question.substr(from + head.size(), question.find("\n\nAre you sure") - from - head.size()));
    int lines = 0;
    for (std::string line; std::getline(listed, line); ++lines)
        EXPECT_TRUE(std::regex_search(line, std::regex(R"(^\d\d\.\d\d\.\d{4} \d\d:\d\d )"))) << line;
    EXPECT_EQ(lines, 4) << question;
}

// Fills the form with only the date missing, saves, repairs the date and saves again in the same
// dialog. The first attempt must store nothing and keep the dialog open; the second must end it.
TEST_F(cLabPage, TheEditorStoresANewResultAndRefusesAnEmptyDate)
{
    ASSERT_TRUE(activate_hans());
    const auto type = *dbo("SELECT pk FROM clin.test_type WHERE abbrev = 'K'");
    bool refused_while_open = false;
    qzGuiTest::cModalDriver driver({[&](wxDialog& d) {
        auto& dlg = dynamic_cast<qzEditArea::cGenericEditAreaDlg2&>(d);
        auto* w = dlg.edit_area_window();
        find<qzPhraseWheel::cPhraseWheel>(w, "_PRW_test")->SetData(qzValue::cValue(std::stoll(type)));
        // Typed with a comma on purpose: the row read back at the end must hold 4.7.
        find<wxTextCtrl>(w, "_TCTRL_result")->SetValue("4,7");
        find<qzPhraseWheel::cPhraseWheel>(w, "_PRW_units")->SetText("mmol/l");
        find<qzPhraseWheel::cPhraseWheel>(w, "_PRW_intended_reviewer")->SetData(qzValue::cValue(doctor));
        find<qzPhraseWheel::cPhraseWheel>(w, "_PRW_problem")->SetText("Diabetes mellitus Typ 2");
        auto* date = find<qzPhraseWheel::cPhraseWheel>(w, "_DPRW_evaluated");
        date->SetText("");
        // Emptied right before the click, so a complaint found later can only come from this
        // attempt to save.
        statuses.clear();
        click(find(&d, "_BTN_save"));
        // the typed unit and problem bind from a worker first: the check follows
        const auto refused = [&] {
            return std::find(statuses.begin(), statuses.end(),
                             "Cannot save result. Invalid or missing essential input.") != statuses.end();
        };
        qzGuiTest::pump_until(refused, 20000);
        // Taken while the dialog runs and judged after it: the message must have come and the
        // dialog must still be open.
        refused_while_open = d.IsModal() && refused();
        EXPECT_NE(find<wxTextCtrl>(w, "_TCTRL_result")->GetBackgroundColour(), wxColour("pink"))
            << "only the failing field is marked";
        EXPECT_EQ(date->GetBackgroundColour(), wxColour("pink"));
        shot(&d, "result-editor.png");
        date->SetData(qzValue::cValue(qzDateTime::pydt_now_here()));
        click(find(&d, "_BTN_save"));
    }});
    EXPECT_TRUE(edit_measurement(frame(), std::nullopt, true));
    EXPECT_TRUE(refused_while_open) << "an empty date is refused before anything is stored";
    EXPECT_EQ(*dbo("SELECT val_num::text || ' ' || val_unit FROM clin.test_result WHERE fk_type = $1 "
                   "ORDER BY pk DESC LIMIT 1",
                   {type}),
              "4.7 mmol/l");
    // The demo patient starts with 36 results. One more makes 37, so the refused attempt left no
    // row behind.
    EXPECT_EQ(count_sql("SELECT count(*) FROM clin.v_test_results WHERE pk_patient = " + std::to_string(hans)), 37);
}

TEST_F(cLabPage, TheChosenTestTypeFillsAnEmptyUnitAndKeepsOneTheUserGave)
{
    ASSERT_TRUE(activate_hans());
    const auto type = *dbo("SELECT pk FROM clin.test_type WHERE abbrev = 'K'");
    const auto unit = *dbo("SELECT conversion_unit FROM clin.test_type WHERE pk = $1", {type});
    ASSERT_FALSE(unit.empty());
    // Without a unit the form takes the one stored with the test type; a unit entered before the
    // type was chosen stays as it is.
    const struct {
        const char* typed;
        std::string shown;
    } cases[] = {{"", unit}, {"mg/dl", "mg/dl"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        std::string shown;
        qzGuiTest::cModalDriver driver({[&](wxDialog& d) {
            auto& dlg = dynamic_cast<qzEditArea::cGenericEditAreaDlg2&>(d);
            auto* w = dlg.edit_area_window();
            auto* units = find<qzPhraseWheel::cPhraseWheel>(w, "_PRW_units");
            units->SetText(c.typed);
            auto* test = find<qzPhraseWheel::cPhraseWheel>(w, "_PRW_test");
            test->SetData(qzValue::cValue(std::stoll(type)));
            // The user leaves the test field for the value.
            wxFocusEvent lost(wxEVT_KILL_FOCUS, test->GetId());
            lost.SetEventObject(test);
            test->HandleWindowEvent(lost);
            // The type is read on a worker; Save waits for it.
            auto* ea = dynamic_cast<qzMeasurementWidgets::cMeasurementEditAreaPnl*>(w);
            ASSERT_NE(ea, nullptr);
            // Checked before any event is pumped again, while the read is surely still under way.
            // Save has to be off during that time, or a result could be stored before its unit is
            // filled in.
            EXPECT_TRUE(ea->type_read_pending());
            EXPECT_FALSE(find<wxWindow>(&d, "_BTN_save")->IsEnabled()) << "Save before the type is there";
            EXPECT_TRUE(qzGuiTest::pump_until([&] { return !ea->type_read_pending(); }, 20000));
            EXPECT_TRUE(find<wxWindow>(&d, "_BTN_save")->IsEnabled());
            // Read only after the type has arrived; earlier the unit field would show just what
            // the test typed.
            shown = from_wx(units->GetValue());
            d.EndModal(wxID_CANCEL);
        }});
        EXPECT_FALSE(edit_measurement(frame(), std::nullopt, true));
        EXPECT_EQ(shown, c.shown);
    }
}

// The same walk over the dialog is made for a stored result and for a blank form. The first must
// show neither a pink field nor a status message, the second at least its three essential fields
// in pink.
TEST_F(cLabPage, ANewEditorMarksItsBlankRequiredFieldsAndAnOpenedResultShowsNoMark)
{
    ASSERT_TRUE(activate_hans());
    const auto results = results_of(hans);
    ASSERT_FALSE(results.empty());
    // Every field, typed-ahead or plain, is a text control underneath.
    std::function<void(wxWindow*, std::vector<std::string>&)> marked_in = [&](wxWindow* w,
                                                                              std::vector<std::string>& out) {
        // The control's name is noted, and the walk goes on into its children, so a text control
        // nested in another window is found too.
        if (auto* t = dynamic_cast<wxTextCtrl*>(w); t && t->GetBackgroundColour() == wxColour("pink"))
            out.push_back(from_wx(t->GetName()));
        for (auto* child : w->GetChildren()) marked_in(child, out);
    };
    // The opened result first: the new form's complaint, delivered through
    // the event queue, cannot reach its case late.
    const std::vector<std::pair<const char*, std::optional<cTestResult>>> cases{{"existing", results.front()},
                                                                               {"new", std::nullopt}};
    for (const auto& [what, result] : cases) {
        SCOPED_TRACE(what);
        std::vector<std::string> marked;
        statuses.clear();
        qzGuiTest::cModalDriver driver({[&](wxDialog& d) {
            // Past the pause after which the focused field looks up its matches.
            qzGuiTest::pump_for(500);
            marked_in(&d, marked);
            d.EndModal(wxID_CANCEL);
        }});
        EXPECT_FALSE(edit_measurement(frame(), result, true));
        if (result) {
            EXPECT_EQ(marked, std::vector<std::string>{});
            EXPECT_EQ(statuses, std::vector<std::string>{});
        } else {
            // A new form is checked once shown: what must be entered is marked.
            std::sort(marked.begin(), marked.end());
            // binary_search() needs the sorted list from the line above. Further marked fields are
            // allowed; only these three are required.
            for (const char* name : {"_PRW_test", "_TCTRL_result", "_PRW_units"})
                EXPECT_TRUE(std::binary_search(marked.begin(), marked.end(), std::string(name))) << name;
        }
    }
}

// Another workstation holds the staff table: an opened result shows at once
// and the window goes on while its clinician's name comes from a worker; a
// Save meanwhile waits, the form held, and stores that clinician.
TEST_F(cLabPage, AnOpenedResultShowsAtOnceWhileItsClinicianWaitsOnALockAndSaveWaitsForIt)
{
    ASSERT_TRUE(activate_hans());
    // A result that can be saved as it is: a value with its unit.
    std::optional<cTestResult> found;
    // No break, so the last matching result is the one used.
    for (const auto& r : results_of(hans))
        if (r.abbrev_tt() == "K" && r.val_unit()) found = r;
    ASSERT_TRUE(found);
    const cTestResult result = *found;
    std::string label;
    {
        qzTestGuiThread::cNotTheGuiThread check;  // the name the field must show
        for (const auto& m : qzPerson::cMatchProvider_Provider().getMatches("*"))
            if (m.data == qzValue::cValue(result.pk_intended_reviewer())) label = m.label;
    }
    ASSERT_FALSE(label.empty()) << "the result's clinician is no active staff member";
    // A changed comment shows that the save went through.
    const std::string pk = std::to_string(result.pk());

    // Set inside the dialog and checked after it has closed: each one is a moment that is over by
    // the time edit_measurement() returns.
    bool shown_at_once = false, held_while_binding = false, named = false, closed_after_release = false;
    std::optional<qzGuiTest::cHeldTables> held;
    std::optional<qzGuiTest::cTickRecorder> timer;
    // Made before the lock is taken, yet its steps use the lock. It works because "held" is
    // captured by reference and filled before the editor opens.
    qzGuiTest::cTaskEditorPlayer player([&](qzEditAreaTasks::cTaskEditAreaDlg2& dlg) {
        auto* area = dlg.edit_area_window();
        auto* reviewer = find<qzPhraseWheel::cPhraseWheel>(area, "_PRW_intended_reviewer");
        // Three things at the same moment: the lock still stands, the clinician's field is still
        // waiting for its name, and the result's value is already on screen.
        shown_at_once = !held->released() && reviewer->binding() &&
                        !from_wx(find<wxTextCtrl>(area, "_TCTRL_result")->GetValue()).empty();
        find<wxTextCtrl>(area, "_TCTRL_narrative")->SetValue("read while the staff were held");
        click(find(&dlg, "_BTN_save"));
        qzGuiTest::pump_for(500);
        // Half a second after the click the four-second lock must still be there, with the form
        // disabled and the save under way but not finished. If the lock were already gone, this
        // would say nothing and so counts as a failure.
        held_while_binding = !held->released() && dlg.saving() && !area->IsEnabled() &&
                             !find(&dlg, "_BTN_save")->IsEnabled();
        pump_until([&] { return !dlg.IsModal(); }, 30000);
        closed_after_release = held->released();
        named = from_wx(reviewer->GetValue()) == label;
    });
    // A connection of its own plays the other workstation and holds the staff table for four
    // seconds. The patient, the result and the expected name were read before, as those reads
    // would otherwise wait here.
    held.emplace(_scratch.connect({.account = qzTestDb::eAccount::dbo, .read_write = true}), "dem.staff",
                 std::chrono::seconds(4));
    timer.emplace();
    qzGuiTest::pump_for(50);
    EXPECT_TRUE(edit_measurement(frame(), result, true)) << "the save did not end the editor";
    held->join();
    EXPECT_TRUE(player.editor_shown);
    EXPECT_TRUE(shown_at_once) << "the editor waited for the clinician's name, or it came before the lock ended";
    EXPECT_TRUE(held_while_binding) << "Save ran, or took input, before the clinician was bound";
    EXPECT_TRUE(closed_after_release);
    EXPECT_TRUE(named) << "the field does not name the result's clinician";
    // Without ticks the largest gap would mean nothing, so the timer must be shown to have run. A
    // GUI thread stuck behind the lock would leave a gap of nearly four seconds, far over the 1.5
    // allowed.
    EXPECT_GE(timer->ticks(), 2u);
    EXPECT_LT(timer->largest_gap(), std::chrono::milliseconds(1500)) << "the GUI thread waited for the lock";
    EXPECT_EQ(*dbo("SELECT fk_intended_reviewer::text || ' ' || narrative FROM clin.test_result WHERE pk = $1", {pk}),
              std::to_string(result.pk_intended_reviewer()) + " read while the staff were held");
}

// The editor's "Info" reads the stored search address on a worker at each
// click: another workstation holding the settings leaves the window going,
// and the desktop opener gets the address with the typed test once they
// are there.
TEST_F(cLabPage, TheEditorsInfoOpensTheStoredSearchReadWhileTheSettingsAreHeldElsewhere)
{
    ASSERT_TRUE(activate_hans());
    {
        qzTestGuiThread::cNotTheGuiThread prepare;  // as the user stored it in another session
        ASSERT_TRUE(qzCfg::cCfgSQL().set("external.urls.measurements_search",
                                         qzValue::cValue(std::string("https://search.example/?q=%(search_term)s")),
                                         {.workplace = qzSurgery::qzCurrentPractice().active_workplace()}));
    }
    // A small script named like the desktop's opener is put first in the PATH; instead of starting
    // a browser it writes the address it was given into a file.
    const fs::path bin = _home / "bin";
    fs::create_directories(bin);
    const fs::path opened = bin / "opened";
    {
        std::ofstream out(bin / "xdg-open");
        // Written under another name and then renamed. The test waits for the file to exist, and a
        // rename makes it appear with its full content, never half written.
        out << "#!/bin/sh\nprintf '%s' \"$1\" > '" << opened.string() << ".tmp' && mv '" << opened.string() << ".tmp' '"
            << opened.string() << "'\n";
    }
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    // Kept so that the PATH can be put back after the dialog; later tests in this process would
    // otherwise find the script.
    const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
    // The opener is remembered once found, so it must be forgotten after each change of the PATH:
    // here to find the script, and at the end to drop it again.
    qzMimeLib::forget_desktop_opener();
    bool after_release = false;
    std::size_t ticks_seen = 0;
    std::chrono::steady_clock::duration largest_gap{};
    qzGuiTest::cTaskEditorPlayer player([&](qzEditAreaTasks::cTaskEditAreaDlg2& dlg) {
        find<qzPhraseWheel::cPhraseWheel>(dlg.edit_area_window(), "_PRW_test")->SetText("Kalium");
        // Taken only once the editor is open and the test is typed, so it is the read started by
        // the info button that meets the lock.
        qzGuiTest::cHeldTables held(_scratch.connect({.account = qzTestDb::eAccount::dbo, .read_write = true}),
                                    "cfg.cfg_template", std::chrono::seconds(4));
        qzGuiTest::cTicks ticks;
        click(find(&dlg, "_BTN_test_info"));
        EXPECT_TRUE(pump_until([&] { return fs::exists(opened); }, 30000)) << "the opener was not started";
        after_release = held.released();
        // Stopped before join(), which may block this thread; that pause would otherwise count as
        // a stall of the window.
        ticks.stop();
        ticks_seen = ticks.count();
        largest_gap = ticks.largest_gap();
        held.join();
        dlg.EndModal(wxID_CANCEL);
    });
    EXPECT_FALSE(edit_measurement(frame(), std::nullopt, true));
    ::setenv("PATH", old_path.c_str(), 1);
    qzMimeLib::forget_desktop_opener();
    std::ifstream in(opened);
    const std::string address((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(address, "https://search.example/?q=Kalium");
    EXPECT_TRUE(after_release) << "opened before the lock ended: the test shows nothing";
    EXPECT_GE(ticks_seen, 2u);
    EXPECT_LT(largest_gap, std::chrono::milliseconds(1500)) << "the GUI thread waited for the lock";
}

// Two test types whose units both start with "u/", so only the test name can tell them apart. The
// wheel is checked with the name set, with a name that is no valid pattern, and with no name.
TEST_F(cLabPage, ATestNamedCPlusPlusNarrowsTheUnitsAsTextNotAsAPattern)
{
    dbo("INSERT INTO clin.test_type (fk_test_org, abbrev, name, conversion_unit) "
        "SELECT pk, 'CPP', 'C++', 'u/C' FROM clin.test_org LIMIT 1");
    dbo("INSERT INTO clin.test_type (fk_test_org, abbrev, name, conversion_unit) "
        "SELECT pk, 'CC', 'CCC', 'u/X' FROM clin.test_org LIMIT 1");
    cUnitPhraseWheel wheel(frame());
    auto labels = [&](const std::string& fragment) {
        std::vector<std::string> out;
        // The matcher's look-up, which the wheel runs on a worker.
        qzTestGuiThread::cNotTheGuiThread lookup;
        // Asks the wheel's matcher directly, with no typing and no pause, so the context set
        // before is the only thing that changes between the calls.
        for (const auto& m : wheel.matcher->getMatches(fragment)) out.push_back(m.label);
        return out;
    };
    wheel.set_context("test_name", qzValue::cValue(std::string("C++")));
    const auto narrowed = labels("u/");
    EXPECT_NE(std::find(narrowed.begin(), narrowed.end(), "u/C (C++)"), narrowed.end());
    EXPECT_EQ(std::find(narrowed.begin(), narrowed.end(), "u/X (CCC)"), narrowed.end())
        << "\"C++\" as a pattern would also match CCC";
    // An opening bracket alone is a broken regular expression. Used unescaped it would raise an
    // error in the look-up, so here it is enough that nothing is thrown.
    wheel.set_context("test_name", qzValue::cValue(std::string("(")));
    EXPECT_NO_THROW(labels("u/"));
    wheel.unset_context("test_name");
    // With the context taken away the other type's unit must be offered again; the narrowing may
    // not outlast it.
    const auto all = labels("u/");
    EXPECT_NE(std::find(all.begin(), all.end(), "u/X (CCC)"), all.end());
}

// Plots with a script that the test stores itself, so the terminal and the output file are known
// and the picture can be looked for on disk.
TEST_F(cLabPage, TwoTestTypesArePlottedToAPngThroughGnuplot)
{
    const fs::path png = _home / "plot.png";
    // The script is stored as bytes, hence convert_to(). It reads the exported data as two sets,
    // index 0 and index 1, one for each test type, and takes the curves' titles from the column
    // headers.
    dbo("INSERT INTO ref.paperwork_templates (fk_template_type, name_short, name_long, external_version, engine, "
        "in_use, filename, data) VALUES ((SELECT pk FROM ref.form_types WHERE name = 'gnuplot script'), 'PNG', "
        "'PNG plot', '1.0', 'G', true, 'png.gpl', convert_to($1, 'UTF8'))",
        {"set terminal png\nset output '" + png.string() +
         "'\nset xdata time\nset timefmt \"%Y-%m-%d_%H:%M\"\n"
         "plot qz2gpl_datafile index 0 using 1:2 with linespoints title columnheader(1), "
         "qz2gpl_datafile index 1 using 1:2 with linespoints title columnheader(1)\n"});
    ASSERT_TRUE(activate_hans());
    auto results = results_of(hans);
    std::vector<qzPathLab::cTestResult> two_types;
    for (const auto& r : results)
        if (r.abbrev_tt() == "CREA" || r.abbrev_tt() == "K") two_types.push_back(r);
    // Fixes what the script gets: ten results over two types. With one type missing, index 1 would
    // have no data to draw.
    ASSERT_EQ(two_types.size(), 10u);
    qzGuiTest::cModalDriver driver({[&](wxDialog& d) {
        auto& list = dynamic_cast<qzListWidgets::cGenericListSelectorDlg&>(d).list();
        const auto rows = list.get_string_items();
        auto at = std::find(rows.begin(), rows.end(), "PNG plot");
        ASSERT_NE(at, rows.end());
        list.set_selections({static_cast<long>(at - rows.begin())});
        click(find(&d, "_BTN_ok"));
    }});
    ASSERT_TRUE(plot_measurements(frame(), two_types));
    // The call above returns before gnuplot is done, so the file is waited for. Its size counts
    // too, since an output file can exist before anything is written to it.
    EXPECT_TRUE(pump_until([&] { return fs::exists(png) && fs::file_size(png) > 0; }, 20000));
    // The file the script chose is shown too.
    EXPECT_TRUE(pump_until([&] { return plot_window() != nullptr; }, 20000));
    // Removes the window, or a later test asking for an open plot would find this one.
    if (auto* shown = plot_window()) shown->Destroy();
}

// The demo practice's plot script writes an image that the client shows, also
// where gnuplot has no window of its own; a script that draws nowhere is told.
TEST_F(cLabPage, ThePlotIsShownInTheClientAndAPlotThatShowsNothingIsTold)
{
    // The "unknown" terminal makes gnuplot run the script without drawing anywhere: no error, but
    // also no image to show.
    dbo("INSERT INTO ref.paperwork_templates (fk_template_type, name_short, name_long, external_version, engine, "
        "in_use, filename, data) VALUES ((SELECT pk FROM ref.form_types WHERE name = 'gnuplot script'), 'Nowhere', "
        "'Nowhere plot', '1.0', 'G', true, 'nowhere.gpl', convert_to($1, 'UTF8'))",
        {"set terminal unknown\nplot qz2gpl_datafile index 0 using 1:2\n"});
    ASSERT_TRUE(activate_hans());
    std::vector<qzPathLab::cTestResult> results;
    for (const auto& r : results_of(hans))
        if (r.abbrev_tt() == "CREA") results.push_back(r);
    ASSERT_FALSE(results.empty());
    // Builds an answer for the list dialog. The name is copied into the inner lambda, as that one
    // runs after pick() has returned.
    auto pick = [](const std::string& name) {
        return [name](wxDialog& d) {
            auto& list = dynamic_cast<qzListWidgets::cGenericListSelectorDlg&>(d).list();
            const auto rows = list.get_string_items();
            auto at = std::find(rows.begin(), rows.end(), name);
            ASSERT_NE(at, rows.end()) << name;
            list.set_selections({static_cast<long>(at - rows.begin())});
            click(find(&d, "_BTN_ok"));
        };
    };
    {
        qzGuiTest::cModalDriver driver({pick("Verlaufsgrafik der Befunde")});
        ASSERT_TRUE(plot_measurements(frame(), results));
        ASSERT_TRUE(pump_until([&] { return plot_window() != nullptr; }, 30000)) << "the plot was not shown";
    }
    auto* shown = plot_window();
    auto* bitmap = dynamic_cast<wxStaticBitmap*>(shown->FindWindowByName("_BMP_plot"));
    ASSERT_NE(bitmap, nullptr);
    EXPECT_EQ(bitmap->GetBitmap().GetSize(), wxSize(900, 600)) << "the demo script's image";
    shot(shown, "measurements-plot.png");
    click(find<wxButton>(shown, "_BTN_close"));
    EXPECT_TRUE(pump_until([&] { return plot_window() == nullptr; }, 10000)) << "Close leaves the plot open";
    qzGuiTest::pump_for(50);

    std::string told;
    // The handlers of this script return the button's id instead of clicking it, and they are used
    // in order: first the list of scripts, then the message box.
    qzGuiTest::cDialogScript answers({
        [&](wxDialog& d) {
            auto& list = dynamic_cast<qzListWidgets::cGenericListSelectorDlg&>(d).list();
            const auto rows = list.get_string_items();
            auto at = std::find(rows.begin(), rows.end(), "Nowhere plot");
            EXPECT_NE(at, rows.end());
            list.set_selections({static_cast<long>(at - rows.begin())});
            return wxID_OK;
        },
        [&](wxDialog& box) {
            told = from_wx(dynamic_cast<wxMessageDialog&>(box).GetMessage());
            return wxID_OK;
        },
    });
    // True although this script will show nothing: the result only tells that plotting was
    // started, and the outcome comes later as a message.
    ASSERT_TRUE(plot_measurements(frame(), results));
    EXPECT_TRUE(pump_until([&] { return !told.empty(); }, 30000)) << "a plot that shows nothing was not told";
    EXPECT_NE(told.find("showed nothing"), std::string::npos) << told;
    // The message must name the terminal the script chose, so the user can see why no picture
    // came.
    EXPECT_NE(told.find("[unknown]"), std::string::npos) << told;
    EXPECT_EQ(plot_window(), nullptr);
}

// Another workstation holds the templates: the window goes on while the
// plot scripts are read, and the choice comes once they are there.
TEST_F(cLabPage, ThePlotScriptsAreReadWhileTheWindowGoesOnAndTheChoiceFollowsALockHeldElsewhere)
{
    ASSERT_TRUE(activate_hans());
    std::vector<qzPathLab::cTestResult> results;
    for (const auto& r : results_of(hans))
        if (r.abbrev_tt() == "CREA") results.push_back(r);
    ASSERT_FALSE(results.empty());
    // Declared ahead of the dialog answers, which refer to it, and filled only after them, so that
    // the four seconds are not spent on preparing the test.
    std::optional<qzGuiTest::cHeldTables> held;
    bool listed_after_release = false;
    std::vector<std::string> listed;
    std::string told;
    qzGuiTest::cDialogScript answers({
        [&](wxDialog& d) {
            // Noted as the list appears: it can only hold the scripts if the table could be read,
            // and that must be after the lock has gone.
            listed_after_release = held->released();
            listed = dynamic_cast<qzListWidgets::cGenericListSelectorDlg&>(d).list().get_string_items();
            // Cancelling is part of the test: it leads to the message that nothing can be plotted
            // without a script, which is also the sign that the whole course is over.
            return wxID_CANCEL;
        },
        [&](wxDialog& box) {
            told = from_wx(dynamic_cast<wxMessageDialog&>(box).GetMessage());
            return wxID_OK;
        },
    });
    held.emplace(_scratch.connect({.account = qzTestDb::eAccount::dbo, .read_write = true}),
                 "ref.paperwork_templates", std::chrono::seconds(4));
    qzGuiTest::cTickRecorder timer;
    qzGuiTest::pump_for(50);
    // Must come back while the table is still locked; the list and the message follow from the
    // event loop that the next line runs.
    ASSERT_TRUE(plot_measurements(frame(), results));
    EXPECT_TRUE(pump_until([&] { return !told.empty(); }, 30000)) << "no choice, or no word on its cancel";
    held->join();
    EXPECT_TRUE(listed_after_release) << "the scripts were listed before the lock ended: the test shows nothing";
    EXPECT_NE(std::find(listed.begin(), listed.end(), "Verlaufsgrafik der Befunde"), listed.end());
    EXPECT_NE(told.find("Cannot plot without a plot script."), std::string::npos) << told;
    EXPECT_GE(timer.ticks(), 2u);
    EXPECT_LT(timer.largest_gap(), std::chrono::milliseconds(1500)) << "the GUI thread waited for the lock";
}

}  // namespace
