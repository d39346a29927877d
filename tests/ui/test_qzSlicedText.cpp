// A text put into a control in slices: cut only between characters, whole
// in the end whatever happens between two slices (a user's selection, a
// second text, the control going away), and never all in one event.

#include "qzSlicedText.hpp"

#include "qzGuiHelpers.hpp"
#include "qzGuiTest.hpp"

#include <wx/textctrl.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using qzGuiHelpers::from_wx;
using qzSlicedText::cSlicedFill;
using qzSlicedText::eView;
using qzSlicedText::slice_end;

TEST(SlicedText, SlicesEndAfterALineBreakElseBetweenCharacters)
{
    const std::string umlaut = "Müller";  // the ü is bytes 1 and 2
    const std::string euro = "€";         // three bytes
    struct cCase {
        std::string text;
        std::size_t from, max_bytes, end;
    };
    const std::vector<cCase> table{
        {"ab\ncd\nef", 0, 100, 8},    // the rest fits
        {"ab\ncd\nef", 0, 7, 6},      // after the last line break inside
        {"ab\ncd\nef", 3, 4, 6},      // from inside the text
        {"ab\ncd\nef", 6, 1, 7},      // no line break: one character
        {umlaut, 0, 2, 1},            // not inside the ü
        {umlaut, 0, 3, 3},            // after it
        {umlaut, 1, 1, 3},            // shorter than the character: the whole character
        {euro + euro, 0, 4, 3},
        {"x", 1, 10, 1},              // nothing left
        {"abc\n", 0, 0, 1},           // no size: one character all the same
    };
    for (const auto& c : table)
        EXPECT_EQ(slice_end(c.text, c.from, c.max_bytes), c.end)
            << "[" << c.text << "] from " << c.from << " max " << c.max_bytes;
}

namespace qzSlicedText_test {

class SlicedFill : public qzGuiTest::cGuiTest {
protected:
    void SetUp() override
    {
        cGuiTest::SetUp();
        if (IsSkipped()) return;
        control = new wxTextCtrl(frame(), wxID_ANY, "", wxDefaultPosition, wxSize(400, 300),
                                 wxTE_MULTILINE | wxTE_READONLY);
    }
    void TearDown() override
    {
        if (control != nullptr) control->Destroy();
    }
    std::string shown() const { return from_wx(control->GetValue()); }
    // Lines of every kind of character, and one line longer than a slice.
    static std::string mixed_text()
    {
        std::string text;
        for (int i = 0; i < 200; ++i) text += "Zeile " + std::to_string(i) + ": Müller, Größe 1,80 m, 20 € 🩺\n";
        text += std::string(300, 'x') + "äöü" + std::string(300, 'y') + "\nEnde";
        return text;
    }

    wxTextCtrl* control = nullptr;
};

}  // namespace qzSlicedText_test
using namespace qzSlicedText_test;

TEST_F(SlicedFill, EndsHoldingTheWholeTextAfterManyEvents)
{
    for (const eView view : {eView::start, eView::end}) {
        cSlicedFill fill(control, 97);
        const std::string text = mixed_text();
        fill.fill(text, view);
        EXPECT_TRUE(fill.filling());
        EXPECT_LE(shown().size(), 97u) << "only the first slice at once";
        EXPECT_TRUE(text.starts_with(shown()));
        int turns = 0;
        ASSERT_TRUE(qzGuiTest::pump_until([&] { return ++turns, !fill.filling(); }, 30000));
        EXPECT_GT(turns, 20);
        EXPECT_EQ(shown(), text);
    }
    cSlicedFill fill(control);
    fill.fill("", eView::end);
    EXPECT_FALSE(fill.filling());
    EXPECT_EQ(shown(), "");
}

TEST_F(SlicedFill, WhatHappensBetweenSlicesChangesNothingOfTheText)
{
    cSlicedFill fill(control, 200);
    const std::string first = mixed_text(), second = "zweiter Text\n" + mixed_text();

    // A selection made while the text goes in removes nothing of it.
    fill.fill(first, eView::start);
    ASSERT_TRUE(qzGuiTest::pump_until([&] { return shown().size() > 1000; }, 30000));
    control->SetSelection(3, 40);
    ASSERT_TRUE(qzGuiTest::pump_until([&] { return !fill.filling(); }, 30000));
    EXPECT_EQ(shown(), first);

    // A second text replaces the first on its way: nothing of the first stays.
    fill.fill(first, eView::end);
    ASSERT_TRUE(qzGuiTest::pump_until([&] { return shown().size() > 1000; }, 30000));
    fill.fill(second, eView::end);
    ASSERT_TRUE(qzGuiTest::pump_until([&] { return !fill.filling(); }, 30000));
    EXPECT_EQ(shown(), second);

    // Cancelled, it stops where it is.
    fill.fill(first, eView::end);
    fill.cancel();
    EXPECT_FALSE(fill.filling());
    qzGuiTest::pump_for(50);
    EXPECT_TRUE(first.starts_with(shown()));
    EXPECT_LT(shown().size(), first.size());

    // The control going away ends it.
    fill.fill(first, eView::end);
    control->Destroy();
    control = nullptr;
    qzGuiTest::pump_for(50);
    fill.fill(second, eView::end);
    EXPECT_FALSE(fill.filling());
}
