// The list widgets' window-free logic; runs without a display.
#include "qzListWidgets.hpp"

#include <gtest/gtest.h>

using namespace qzListWidgets;

TEST(ListLogic, the_last_column_fills_what_is_left_but_keeps_its_minimum)
{
    struct cCase {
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

TEST(ListLogic, a_row_shows_as_many_cells_as_there_are_columns)
{
    struct cCase {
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

    cSelectorState bare;
    bare.edit_delete_armed = false;
    auto b = selector_buttons(bare);
    EXPECT_EQ(b.ok, shown_disabled);  // nothing selected, empty not allowed
    EXPECT_FALSE(b.ok_is_default);
    EXPECT_EQ(b.new_, off);
    EXPECT_EQ(b.edit, off);
    EXPECT_EQ(b.delete_, off);
    EXPECT_EQ(b.extra[1], off);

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
    EXPECT_EQ(b.new_, on);

    // callbacks just set: Edit and Delete are live before any row is selected
    deselected.edit_delete_armed = true;
    EXPECT_EQ(selector_buttons(deselected).edit, on);

    cSelectorState empty_ok = deselected;
    empty_ok.can_return_empty = true;
    b = selector_buttons(empty_ok);
    EXPECT_EQ(b.ok, on);
    EXPECT_FALSE(b.ok_is_default);

    cSelectorState manager = selected;
    manager.ignore_ok = true;
    EXPECT_EQ(selector_buttons(manager).ok, off);
    EXPECT_FALSE(selector_buttons(manager).ok_is_default);
}

TEST(ListLogic, picks_append_with_their_data_and_may_repeat)
{
    cPickList never_filled;
    auto p = with_picks(never_filled, {"A"}, {std::any(1)});
    EXPECT_EQ(p.texts, std::vector<std::string>{"A"});
    ASSERT_TRUE(p.data);
    ASSERT_EQ(p.data->size(), 1u);

    p = with_picks(p, {"B", "A"}, {std::any(2), std::any(1)});
    EXPECT_EQ(p.texts, (std::vector<std::string>{"A", "B", "A"}));
    ASSERT_EQ(p.data->size(), 3u);
    EXPECT_EQ(std::any_cast<int>((*p.data)[2]), 1);

    EXPECT_EQ(removal_order({1, 4, 2, 4, -1}), (std::vector<long>{4, 2, 1}));
    EXPECT_TRUE(removal_order({}).empty());
}
