// The list widgets' window-free logic; runs without a display.
#include "qzListColumns.hpp"
#include "qzListWidgets.hpp"
#include "qzValue.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

using namespace qzListWidgets;

TEST(ListLogic, the_last_column_fills_what_is_left_but_keeps_its_minimum)
{
    struct cCase {
        // The result is the client width minus the other columns, but at least the minimum. 600 -
        // (100 + 150) leaves 350; 200 - (150 + 100) would be -50, so the minimum of 80 applies.
        int client;
        std::vector<int> others;
        int min, expected;
    } cases[] = {
        {600, {100, 150}, 80, 350},
        {600, {}, 80, 600},         // the only column fills the list
        {200, {150, 100}, 80, 80},  // no room left: the minimum
        {0, {}, 0, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(stretched_last_column_width(c.client, c.others, c.min), c.expected) << c.client;
}

TEST(ListLogic, columns_take_their_content_within_the_list_and_the_main_one_the_rest)
{
    struct cCase {
        const char* what;
        // The members are the content widths, the width policy per column, the list's width and
        // the main column, where -1 stands for the last one. With 80, 200 and 60 in 600 the last
        // gets 600 - 80 - 200 = 320; with column 0 hidden and column 1 as main, that one gets 600
        // - 0 - 60 = 540. A content width of 2000 is cut to 600, except while the list's width is
        // 0, as there is nothing to measure against.
        cColumnFit fit;
        std::vector<int> expected;
    } cases[] = {
        {"room to spare goes to the last column", {{80, 200, 60}, {}, 600, -1}, {80, 200, 320}},
        {"or to the main column", {{80, 200, 60}, {}, 600, 1}, {80, 460, 60}},
        {"no room to spare: every column its content", {{300, 400, 200}, {}, 600, -1}, {300, 400, 200}},
        {"no column wider than the list", {{2000, 100}, {}, 600, -1}, {600, 100}},
        {"not yet shown: the content as it is", {{2000, 100}, {}, 0, -1}, {2000, 100}},
        {"a fixed width stays", {{80, 200, 60}, {50, wxLIST_AUTOSIZE, wxLIST_AUTOSIZE_USEHEADER}, 600, -1},
         {50, 200, 350}},
        {"a hidden column stays hidden", {{80, 200, 60}, {0}, 600, 1}, {0, 540, 60}},
        {"a policy shorter than the columns", {{80, 200, 60}, {100}, 600, -1}, {100, 200, 300}},
        {"a main column beyond the columns is the last", {{80, 60}, {}, 300, 7}, {80, 220}},
        {"no columns", {{}, {}, 600, -1}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(fitted_column_widths(c.fit), c.expected) << c.what;
}

TEST(ListLogic, a_list_measures_its_first_and_its_shown_rows_only)
{
    struct cCase {
        // Takes the number of rows, how many to measure from the start, the top shown row and the
        // rows per page. For 10, 2, 5, 2 that gives rows 0 and 1, then 5 to 7: two full rows and
        // the partly shown one. The result is ascending, without duplicates and ends before the
        // row count.
        long count, first, top, per_page;
        std::vector<long> expected;
    } cases[] = {
        {3, 200, 0, 10, {0, 1, 2}},
        {0, 200, 0, 10, {}},
        {10, 3, 0, 2, {0, 1, 2}},          // the shown ones are among the first
        {10, 2, 5, 2, {0, 1, 5, 6, 7}},    // and a row partly shown below them
        {10, 2, 8, 5, {0, 1, 8, 9}},       // within the list
        {10, 4, 2, 3, {0, 1, 2, 3, 4, 5}}, // each once
        {10, 0, -1, -1, {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(measured_rows(c.count, c.first, c.top, c.per_page), c.expected) << c.count << " " << c.top;
    // The cost must not grow with the list: out of a million rows just the first k_measured_rows,
    // 30 full rows and one partly shown row are measured.
    EXPECT_EQ(measured_rows(1'000'000, k_measured_rows, 500'000, 30).size(),
              static_cast<std::size_t>(k_measured_rows + 31));
}

TEST(ListLogic, the_widest_text_is_measured_among_the_largest_estimates_and_the_rest_count_by_theirs)
{
    struct cCase {
        const char* what;
        // Estimates are the cheap guesses, and real holds what measuring would return for the same
        // index. Only the largest estimates are measured; the others count with their guess. For
        // 10, 50, 49 with one measurement, the 50 turns out to be 40, so the unmeasured 49 is the
        // widest.
        std::vector<int> estimates, real;
        std::size_t exactly;
        int expected;
        std::vector<std::size_t> measured;  // in the order measured
    } cases[] = {
        {"the real width of the largest estimate wins", {10, 50, 30}, {12, 48, 31}, 1, 48, {1}},
        {"an estimate above every measured text counts", {10, 50, 49}, {12, 40, 31}, 1, 49, {1}},
        {"a measured text wider than all estimates", {10, 50, 30}, {12, 55, 29}, 2, 55, {1, 2}},
        {"no more measured than there are texts", {7, 9}, {8, 6}, 4, 8, {1, 0}},
        {"equal estimates: a few measured, the rest by estimate", {20, 20, 20, 20, 20}, {19, 19, 19, 19, 19}, 2, 20, {}},
        {"none measured: the largest estimate", {5, 40, 3}, {9, 9, 9}, 0, 40, {}},
        {"no texts", {}, {}, 4, 0, {}},
    };
    for (const auto& c : cases) {
        std::vector<std::size_t> measured;
        // The callback stands for the expensive measuring and records each index, so the test can
        // see which texts were measured and in what order.
        const int widest = widest_text(c.estimates, c.exactly, [&](std::size_t i) {
            measured.push_back(i);
            // Uses at() so that an index outside the texts throws instead of reading past the end.
            return c.real.at(i);
        });
        EXPECT_EQ(widest, c.expected) << c.what;
        EXPECT_EQ(measured.size(), std::min(c.exactly, c.estimates.size())) << c.what;
        // Among equal estimates it is left open which are measured, so that case names no indexes
        // and just the number of measurements is checked.
        if (!c.measured.empty()) {
            EXPECT_EQ(measured, c.measured) << c.what;
        }
    }
}

TEST(ListLogic, a_row_shows_as_many_cells_as_there_are_columns)
{
    struct cCase {
        // Cells beyond the columns are cut, and missing ones are not padded: two cells in four
        // columns stay two. At least one cell comes back in all cases, an empty one for an empty
        // row and the first one even for 0 columns.
        cRow row;
        int columns;
        std::vector<std::string> expected;
    } cases[] = {
        {"text", 3, {"text"}},                  // a text fills column 0 only
        {{"a", "b", "c", "d"}, 2, {"a", "b"}},  // cut to the columns
        {{"a", "b"}, 4, {"a", "b"}},
        {cRow{}, 2, {""}},
        {{"a", "b"}, 0, {"a"}},
    };
    for (const auto& c : cases) EXPECT_EQ(visible_cells(c.row, c.columns), c.expected);

    // Guards how braces are read: two strings must become two rows of one cell, while the doubled
    // braces below must become one row of two cells. A constructor added to cRow could silently
    // change either.
    std::vector<cRow> rows = {"one", "two"};
    EXPECT_EQ(rows.size(), 2u);
    std::vector<cRow> table = {{"a", "b"}};
    ASSERT_EQ(table.size(), 1u);
    EXPECT_EQ(table[0].cells.size(), 2u);
}

TEST(ListLogic, selector_buttons_follow_callbacks_flags_and_selection)
{
    auto on = cButtonState{true, true};
    auto off = cButtonState{false, false};
    auto shown_disabled = cButtonState{true, false};

    // Shown but disabled means that the action exists but cannot be used right now; hidden buttons
    // are compared as disabled as well.
    cSelectorState bare;
    // Switched off explicitly so that the selection alone decides about Edit and Delete in the
    // first three states.
    bare.edit_delete_armed = false;
    auto b = selector_buttons(bare);
    EXPECT_EQ(b.ok, shown_disabled);  // nothing selected, empty not allowed
    EXPECT_FALSE(b.ok_is_default);
    EXPECT_EQ(b.new_, off);
    EXPECT_EQ(b.edit, off);
    EXPECT_EQ(b.delete_, off);
    EXPECT_EQ(b.extra[1], off);

    // Each further state starts as a copy of an earlier one, so a differing result comes from just
    // the members changed here.
    cSelectorState selected = bare;
    selected.any_selected = true;
    selected.has_edit = selected.has_delete = selected.has_new = true;
    selected.has_extra[2] = true;
    b = selector_buttons(selected);
    EXPECT_EQ(b.ok, on);
    EXPECT_TRUE(b.ok_is_default);
    EXPECT_EQ(b.new_, on);
    EXPECT_EQ(b.edit, on);
    EXPECT_EQ(b.delete_, on);
    // The extra buttons are independent of each other: index 2 has a callback and appears, index 0
    // has none and stays hidden.
    EXPECT_EQ(b.extra[2], on);
    EXPECT_EQ(b.extra[0], off);

    // the user deselected the last row
    cSelectorState deselected = selected;
    deselected.any_selected = false;
    b = selector_buttons(deselected);
    EXPECT_EQ(b.ok, shown_disabled);
    EXPECT_FALSE(b.ok_is_default);
    EXPECT_EQ(b.edit, shown_disabled);
    EXPECT_EQ(b.delete_, shown_disabled);
    // New does not act on a row, so losing the selection leaves it enabled.
    EXPECT_EQ(b.new_, on);

    // callbacks just set: Edit and Delete are live before any row is selected
    deselected.edit_delete_armed = true;
    // Still nothing is selected in this state; being armed takes the place of a selection for
    // Edit.
    EXPECT_EQ(selector_buttons(deselected).edit, on);

    cSelectorState empty_ok = deselected;
    // OK becomes usable without a selection but is not the default, so confirming an empty result
    // takes more than pressing Enter.
    empty_ok.can_return_empty = true;
    b = selector_buttons(empty_ok);
    EXPECT_EQ(b.ok, on);
    EXPECT_FALSE(b.ok_is_default);

    // Based on the state with a selection, where OK is enabled and the default; ignoring OK must
    // override both.
    cSelectorState manager = selected;
    manager.ignore_ok = true;
    EXPECT_EQ(selector_buttons(manager).ok, off);
    EXPECT_FALSE(selector_buttons(manager).ok_is_default);
}

TEST(ListLogic, picks_append_with_their_data_and_may_repeat)
{
    cPickList never_filled;
    // Adding to a list that was never filled also creates its data, so texts and data have equal
    // length from the first pick on.
    auto p = with_picks(never_filled, {"A"}, {cItemData(1)});
    EXPECT_EQ(p.texts, std::vector<std::string>{"A"});
    ASSERT_TRUE(p.data);
    ASSERT_EQ(p.data->size(), 1u);

    // The new picks go to the end with their data. "A" is there already and is added again, so
    // index 2 must carry the same value 1 as index 0.
    p = with_picks(p, {"B", "A"}, {cItemData(2), cItemData(1)});
    EXPECT_EQ(p.texts, (std::vector<std::string>{"A", "B", "A"}));
    ASSERT_EQ(p.data->size(), 3u);
    EXPECT_EQ((*p.data)[2].as<int>(), 1);

    // Removal has to go from the highest index down, because erasing a row shifts those after it.
    // Duplicates and the -1 for "no row" are dropped, so 1, 4, 2, 4, -1 becomes 4, 2, 1.
    EXPECT_EQ(removal_order({1, 4, 2, 4, -1}), (std::vector<long>{4, 2, 1}));
    EXPECT_TRUE(removal_order({}).empty());
}

namespace {
// Has its own comparison because the round trip checks the stored value for equality.
struct cListedItem {
    std::int64_t pk;
    std::string name;
    bool operator==(const cListedItem&) const = default;
};
// Not stored anywhere in the test, so reading an entry as this type must fail for each kind that
// is tried.
struct cOtherKind {};
}  // namespace

TEST(ListLogic, row_data_comes_back_as_the_type_stored_and_another_type_is_refused_by_name)
{
    // Each kind of entry the pages keep: read back as stored, refused as
    // another type with both named.
    auto round_trip = [](const auto& value, const std::string& held) {
        using T = std::remove_cvref_t<decltype(value)>;
        // The lambda runs once per type, and the trace adds the type's name to failures inside it.
        SCOPED_TRACE(held);
        const cItems items = as_row_data(std::vector<T>{value, value});
        ASSERT_EQ(items.size(), 2u);
        const cItemData copy = items[1];  // a list's refill copies its entries
        EXPECT_EQ(copy.as<T>(), value);
        // Compares addresses, not values: data_as() must point into the entry itself and not at a
        // copy. The pointer is therefore valid only as long as the entry.
        EXPECT_EQ(data_as<T>(&copy), &copy.as<T>());
        // get_if() answers a wrong type with null, while as() throws; callers choose between the
        // two by whether another type is an expected case.
        EXPECT_EQ(copy.get_if<cOtherKind>(), nullptr);
        try {
            (void)copy.as<cOtherKind>();
            ADD_FAILURE() << "read as another type";
        } catch (const cWrongItemData& e) {
            const std::string what = e.what();
            // Searched for as parts of the message because the spelling of a type name depends on
            // the platform, for instance in how its namespace appears.
            EXPECT_NE(what.find("cOtherKind"), std::string::npos) << what;
            EXPECT_NE(what.find(held), std::string::npos) << what;
        }
    };
    round_trip(cListedItem{12, "Tetanus"}, "cListedItem");
    round_trip(cRow{"2024-01-02", "Tetanus"}, "cRow");
    round_trip(std::string("workplace"), "string");
    // The 64-bit integer is a long on some platforms and a long long on others; the shorter name
    // is found in both.
    round_trip(std::int64_t{42}, "long");
    round_trip(qzValue::cValue("key"), "cValue");

    // A null entry gives a null pointer and does not throw, so callers can pass on the result for
    // "no row" unchecked and test just once.
    EXPECT_EQ(data_as<cListedItem>(nullptr), nullptr);  // no row selected
    EXPECT_FALSE(cItemData().has_value());
}
