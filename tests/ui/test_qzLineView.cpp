// The line view of long texts: lines put in anywhere give the text's own
// lines, the view opens at the last line and stays on its lines while lines
// go in above, the mouse selects exactly the text between two points, the
// keys and the context menu copy and scroll.

#include "qzGuiHelpers.hpp"
#include "qzGuiTest.hpp"
#include "qzLineView.hpp"

#include <wx/app.h>
#include <wx/clipbrd.h>
#include <wx/frame.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using qzLineView::cLines;
using qzLineView::cLineView;

// Copies each line into a string of its own, so the result compares directly with a list of
// expected lines.
std::vector<std::string> lines_of(const cLines& lines)
{
    std::vector<std::string> out;
    for (std::size_t i = 0; i < lines.count(); ++i) out.emplace_back(lines.line(i));
    return out;
}

// The end is exclusive and each line has its break, so neighbouring pieces join without a gap:
// numbered(0, 1000) followed by numbered(1000, 2000) equals numbered(0, 2000).
std::string numbered(std::size_t from, std::size_t to)
{
    std::string text;
    for (std::size_t i = from; i < to; ++i) text += "line " + std::to_string(i) + "\n";
    return text;
}

TEST(LineViewLines, SplitsAtLineBreaksAndKnowsWhereEachByteIs)
{
    struct cCase {
        std::string text;
        std::vector<std::string> lines;
        std::size_t widest;
    };
    // A break ends a line and does not begin another: "\n" is one empty line, and "one\ntwo\n" is
    // two lines, not three.
    const std::vector<cCase> cases = {
        {"", {}, 0},
        {"\n", {""}, 0},
        {"one", {"one"}, 3},
        {"one\ntwo\n", {"one", "two"}, 3},
        {"one\n\nthree", {"one", "", "three"}, 5},
        // Characters, not bytes: "Größe" is five.
        {"Größe\nab\n", {"Größe", "ab"}, 5},
    };
    for (const auto& c : cases) {
        const cLines lines(c.text);
        EXPECT_EQ(lines_of(lines), c.lines) << c.text;
        EXPECT_EQ(lines.widest(), c.widest) << c.text;
        EXPECT_EQ(lines.text(), c.text);
        for (std::size_t pos = 0; pos < c.text.size(); ++pos) {
            const std::size_t line = lines.line_of(pos);
            EXPECT_LE(lines.start(line), pos) << c.text << " at " << pos;
            EXPECT_GT(lines.start(line + 1), pos) << c.text << " at " << pos;
        }
    }
}

TEST(LineViewLines, LinesPutInAnywhereAreTheLinesOfTheWholeText)
{
    struct cCase {
        const char* what;
        std::string text;
        // A line number, not a byte position.
        std::size_t at;
        std::string added;
    };
    const std::vector<cCase> cases = {
        {"into nothing", "", 0, "a\nb\n"},
        {"nothing", "a\nb\n", 1, ""},
        {"in front", "c\nd\n", 0, "a\nb\n"},
        {"in between", "a\nd\n", 1, "b\nc\n"},
        {"at the end", "a\n", 1, "b\nc"},
        {"beyond the end", "a\n", 7, "b\n"},
        {"without a break: joins the next line", "a\ncd\n", 1, "b\nx"},
        {"after a last line without a break: joins it", "a\nb", 2, "c\nd\n"},
        {"a longer line", "ab\n", 0, "Überlänge\n"},
    };
    for (const auto& c : cases) {
        cLines lines(c.text);
        lines.insert(c.at, cLines(c.added));
        const std::size_t byte = c.at >= cLines(c.text).count() ? c.text.size() : cLines(c.text).start(c.at);
        const std::string whole = c.text.substr(0, byte) + c.added + c.text.substr(byte);
        // Splitting the joined text from scratch is the reference: an insertion must leave the
        // same lines, starts and width. For "a\nb" with "c\nd\n" added at the end these are "a",
        // "bc" and "d".
        const cLines expected(whole);
        EXPECT_EQ(lines.text(), whole) << c.what;
        EXPECT_EQ(lines_of(lines), lines_of(expected)) << c.what;
        EXPECT_EQ(lines.widest(), expected.widest()) << c.what;
        // Runs up to and including count(), so the end position behind the last line is compared
        // too.
        for (std::size_t i = 0; i <= expected.count(); ++i) EXPECT_EQ(lines.start(i), expected.start(i)) << c.what;
    }
}

class cLineViewTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Skipping leaves SetUp() at once and the test body is not run, but TearDown() is, so both
        // pointers may still be null there.
        if (wxTheApp == nullptr) GTEST_SKIP() << "no display";
        m_frame = new wxFrame(nullptr, wxID_ANY, "lines", wxDefaultPosition, wxSize(500, 400));
        // The frame owns the view. As its only child, the view is resized by wxFrame to fill the
        // client area, which the test of a size change relies on.
        view = new cLineView(m_frame);
        m_frame->Show();
        qzGuiTest::pump_for(50);
    }
    void TearDown() override
    {
        // Destroy() only schedules the deletion of a top-level window. Processing the pending
        // events carries it out, so the window does not linger into the next test.
        if (m_frame != nullptr) m_frame->Destroy();
        if (wxTheApp != nullptr) wxTheApp->ProcessPendingEvents();
    }
    // The middle of the left edge of column `col` of line `line`, in the
    // window (the view's first column in view).
    wxPoint at(std::size_t line, std::size_t col) const
    {
        // Computed with signs, since a line above the view has a negative row, which would wrap
        // around in std::size_t.
        const auto row = static_cast<int>(line) - static_cast<int>(view->first_shown_line());
        return {3 + static_cast<int>(col) * view->column_width() + 1, row * view->line_height() + view->line_height() / 2};
    }
    // The handlers run before this returns. left_down is the button's state after the event: true
    // for a press and for moves while dragging, false for the release.
    void mouse(wxEventType type, wxPoint point, bool left_down, bool shift = false)
    {
        wxMouseEvent event(type);
        event.SetPosition(point);
        event.m_leftDown = left_down;
        event.m_shiftDown = shift;
        event.SetEventObject(view);
        view->HandleWindowEvent(event);
    }
    // Stops once halfway, so the selection has to follow the moves and end at the last point, not
    // at the first one reported.
    void drag(wxPoint from, wxPoint to)
    {
        mouse(wxEVT_LEFT_DOWN, from, true);
        mouse(wxEVT_MOTION, from + (to - from) / 2, true);
        mouse(wxEVT_MOTION, to, true);
        mouse(wxEVT_LEFT_UP, to, false);
    }
    void key(int code, bool ctrl = false)
    {
        wxKeyEvent event(wxEVT_KEY_DOWN);
        event.m_keyCode = code;
        event.m_controlDown = ctrl;
        event.SetEventObject(view);
        view->HandleWindowEvent(event);
        // Gives events that the key has caused time to run before the scroll position is read.
        qzGuiTest::pump_for(10);
    }
    // The locker closes the clipboard on return, so that the view can open it for the next copy.
    // The marker text tells a failed read from an empty copied text.
    static std::string clipboard()
    {
        wxClipboardLocker open;
        wxTextDataObject data;
        if (!open || !wxTheClipboard->GetData(data)) return "<nothing>";
        return qzGuiHelpers::from_wx(data.GetText());
    }

    cLineView* view = nullptr;

private:
    wxFrame* m_frame = nullptr;
};

TEST_F(cLineViewTest, OpensAtTheLastLineAndStaysOnItsLinesWhileLinesGoInAbove)
{
    view->set(numbered(5000, 6000), cLineView::eView::end);
    qzGuiTest::pump_for(50);
    ASSERT_EQ(view->line_count(), 1000u);
    EXPECT_EQ(view->last_shown_line(), 999u);
    const std::size_t first = view->first_shown_line();
    // Makes sure that the view shows only the tail, under 100 of the 1000 lines, since staying at
    // the end would otherwise prove nothing.
    ASSERT_GT(first, 900u) << "a view of 400 pixels shows tens of lines";

    // In slices above the view, as the older part of a journal comes.
    for (std::size_t from = 0; from < 5000; from += 1000) {
        view->insert(from, cLines(numbered(from, from + 1000)));
        qzGuiTest::pump_for(10);
        EXPECT_EQ(view->last_shown_line(), view->line_count() - 1) << "the last line left the view";
    }
    EXPECT_EQ(view->text(), numbered(0, 6000));
    EXPECT_EQ(view->first_shown_line(), first + 5000);

    // Scrolled up by the user: lines above move the view by their number,
    // lines below it leave it.
    view->ScrollToRow(3000);
    qzGuiTest::pump_for(10);
    ASSERT_EQ(view->first_shown_line(), 3000u);
    view->insert(10, cLines("above 1\nabove 2\nabove 3\n"));
    EXPECT_EQ(view->first_shown_line(), 3003u);
    view->insert(5000, cLines("below\n"));
    EXPECT_EQ(view->first_shown_line(), 3003u);
    EXPECT_EQ(std::string(cLines(view->text()).line(3003)), "line 3000");

    // A size change of the window keeps a view at the end there.
    view->set(numbered(0, 500), cLineView::eView::end);
    // A lower window holds fewer lines, so keeping the old first line would push the last one out
    // of view.
    view->GetParent()->SetClientSize(500, 200);
    qzGuiTest::pump_for(100);
    EXPECT_EQ(view->last_shown_line(), 499u);
}

TEST_F(cLineViewTest, TheMouseSelectsExactlyTheTextBetweenTwoPointsAndCopyGivesIt)
{
    const std::string text = "erste Zeile\nzweite Größe\n\ndritte\n";
    view->set(text, cLineView::eView::start);
    qzGuiTest::pump_for(20);
    struct cCase {
        const char* what;
        wxPoint from, to;
        std::string selected;
    };
    const std::vector<cCase> cases = {
        {"within a line", at(0, 1), at(0, 5), "rste"},
        {"backwards", at(0, 5), at(0, 1), "rste"},
        {"past a character of two bytes", at(1, 7), at(1, 12), "Größe"},
        {"across lines", at(0, 6), at(1, 6), "Zeile\nzweite"},
        {"right of a line takes its end", at(0, 6), at(0, 40), "Zeile"},
        {"over an empty line", at(1, 12), at(3, 3), "\n\ndri"},
        {"below the last line: to the end", at(3, 2), at(9, 0), "itte\n"},
        {"left of the text: from the line's start", wxPoint(0, at(1, 0).y), at(1, 2), "zw"},
    };
    for (const auto& c : cases) {
        drag(c.from, c.to);
        EXPECT_EQ(std::string(view->selected_text()), c.selected) << c.what;
    }

    // Shift+click extends what was selected.
    drag(at(0, 0), at(0, 5));
    mouse(wxEVT_LEFT_DOWN, at(1, 6), true, true);
    mouse(wxEVT_LEFT_UP, at(1, 6), false);
    EXPECT_EQ(std::string(view->selected_text()), "erste Zeile\nzweite");

    // Ctrl+C, Ctrl+Insert and the context menu's Copy; Ctrl+A and the
    // menu's Select all.
    key('C', true);
    EXPECT_EQ(clipboard(), "erste Zeile\nzweite");
    // Selects a different text first, so the clipboard can only match if this key has copied anew.
    drag(at(1, 7), at(1, 12));
    key(WXK_INSERT, true);
    EXPECT_EQ(clipboard(), "Größe");
    key('A', true);
    EXPECT_EQ(std::string(view->selected_text()), text);
    drag(at(3, 0), at(3, 6));
    wxCommandEvent copy(wxEVT_MENU, wxID_COPY);
    // Sends the menu command directly to the view, without opening the menu, which would wait for
    // a choice.
    view->HandleWindowEvent(copy);
    EXPECT_EQ(clipboard(), "dritte");
    wxCommandEvent all(wxEVT_MENU, wxID_SELECTALL);
    view->HandleWindowEvent(all);
    EXPECT_EQ(std::string(view->selected_text()), text);

    // The selection stays on its text while lines go in above it.
    drag(at(3, 0), at(3, 3));
    // The added text is four bytes long, so a selection kept at its old byte positions would no
    // longer cover "dri".
    view->insert(0, cLines("neu\n"));
    EXPECT_EQ(std::string(view->selected_text()), "dri");
    // A new text has none.
    view->set(numbered(0, 10), cLineView::eView::start);
    EXPECT_EQ(view->selected_text(), "");
}

TEST_F(cLineViewTest, KeysScrollByLinePageAndToTheEnds)
{
    std::string text = numbered(0, 300);
    text.insert(text.find('\n'), std::string(400, 'x'));  // one line far wider than the view
    view->set(text, cLineView::eView::start);
    qzGuiTest::pump_for(20);
    // The distance from the first to the last shown line is one less than their number, and a line
    // may be partly visible, so Page Down is allowed one line either way.
    const std::size_t page = view->last_shown_line() - view->first_shown_line();
    ASSERT_GT(page, 5u);

    key(WXK_DOWN);
    EXPECT_EQ(view->first_shown_line(), 1u);
    key(WXK_UP);
    EXPECT_EQ(view->first_shown_line(), 0u);
    key(WXK_PAGEDOWN);
    EXPECT_GE(view->first_shown_line(), page - 1);
    EXPECT_LE(view->first_shown_line(), page + 1);
    key(WXK_PAGEUP);
    EXPECT_EQ(view->first_shown_line(), 0u);
    // Ctrl sends End and Home to the last and first line; without it, below, they move sideways.
    key(WXK_END, true);
    EXPECT_EQ(view->last_shown_line(), 299u);
    key(WXK_HOME, true);
    EXPECT_EQ(view->first_shown_line(), 0u);

    // Sideways: End shows the wide line's end, Home the start.
    key(WXK_RIGHT);
    EXPECT_EQ(view->GetVisibleColumnsBegin(), 1u);
    key(WXK_END);
    // The end is one past the last visible column, so 406 or more means that the line's last
    // character, in column 405, is in view.
    EXPECT_GE(view->GetVisibleColumnsEnd(), 406u);
    key(WXK_HOME);
    EXPECT_EQ(view->GetVisibleColumnsBegin(), 0u);
}

}  // namespace
