// The growing note lines: their height follows the text by whole lines,
// keywords followed by a separator are expanded where they still stand, and
// popup keywords typed by the user embed the popup's summary.

#include "test_emr_support.hpp"

#include "qzPG2Expansions.hpp"
#include "qzResizingWidgets.hpp"
#include "qzTestGuiThread.hpp"

#include <wx/clipbrd.h>
#include <wx/dataobj.h>
#include <wx/dialog.h>
#include <wx/display.h>
#include <wx/textctrl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using qzEMRGuiTest::cDialogScript;
using qzEMRGuiTest::cEMRGuiFixture;
using qzResizingWidgets::cResizingSTC;
using qzResizingWidgets::cResizingWindow;

// Window-free rules first.
TEST(ResizingRules, WordBeforeTheCaretAndFragmentAroundIt)
{
    // A word ends at a separator, not only at a blank: "x]abd" gives "abd" because "]" is one,
    // while "(abd" stays whole because "(" is not. A text that ends in a separator, such as
    // "end!", has no word before the caret.
    struct cWordCase {
        const char* text;
        const char* word;
    };
    for (const auto& c : std::vector<cWordCase>{
             {"", ""}, {"abd", "abd"}, {"pain abd", "abd"}, {"x]abd", "abd"}, {"(abd", "(abd"}, {"end!", ""}}) {
        EXPECT_EQ(qzResizingWidgets::last_word(c.text), c.word) << c.text;
    }
    for (char sep : std::string("!?'\".,:;)}] \t\r\n")) EXPECT_TRUE(qzResizingWidgets::is_keyword_separator(sep));
    for (char other : std::string("a({[-_/1$")) EXPECT_FALSE(qzResizingWidgets::is_keyword_separator(other));

    struct cFragmentCase {
        std::string text;
        std::size_t caret;
        std::string fragment;
    };
    // Fragments lie between semicolons and lose the blanks around them. find("hree") is 13, inside
    // "three" at 12 to 16, so the result must start at 12 and end at 17. A caret at 0 or at the
    // very end of the text still belongs to the first or last fragment.
    const std::string four = "one; two ;  three  ;four";
    for (const auto& c : std::vector<cFragmentCase>{
             {four, four.find("hree"), "three"},  // the caret inside the third phrase
             {four, 0, "one"},
             {four, four.size(), "four"},
             {"", 0, ""},
             {"  kw", 4, "kw"},
         }) {
        // The end is one past the last character, so end - start is the length. An empty text
        // gives an empty range.
        const auto [start, end] = qzResizingWidgets::fragment_at(c.text, c.caret);
        EXPECT_EQ(c.text.substr(start, end - start), c.fragment) << c.text << " @" << c.caret;
    }
}

// A window of labelled lines as an editor builds it.
class cTwoLines : public cResizingWindow {
public:
    // build() is called here and not in the base constructor, where a virtual call would not reach
    // this class's DoLayout(). m_dup is set before the body runs, and DoLayout() reads it for the
    // second label.
    explicit cTwoLines(wxWindow* parent, bool duplicate_label = false) : cResizingWindow(parent), m_dup(duplicate_label)
    {
        build();
    }
    cResizingSTC* first = nullptr;
    cResizingSTC* second = nullptr;
    wxTextCtrl* unlabelled = nullptr;

protected:
    // Creates the fields, so the three pointers are null until build() has run. The fields are
    // children of this window, which deletes them.
    void DoLayout() override
    {
        // The data is wrapped in std::string on purpose: it comes back in a std::any, and any_cast
        // needs exactly the stored type. A bare literal would be held as const char*.
        first = new cResizingSTC(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, 0, std::string("first data"));
        AddWidget(first, "Findings");
        Newline();
        second = new cResizingSTC(this);
        AddWidget(second, m_dup ? "Findings" : "Plan");
        Newline();
        unlabelled = new wxTextCtrl(this, wxID_ANY);
        // Added without a label, so GetValue() has no name to report it under.
        AddWidget(unlabelled);
        // The tab order is not worked out from the layout. Both directions are linked by hand, and
        // a line inserted between the two would need both links changed.
        first->next_in_tab_order = second;
        second->prev_in_tab_order = first;
    }

private:
    bool m_dup;
};

// Puts two keywords into the database, "abd" and "bp", and shows one window with two lines. The
// tests type real keys or call the line directly, then use settle() before they look at the text
// or height.
class cResizingLines : public cEMRGuiFixture {
protected:
    void SetUp() override
    {
        cEMRGuiFixture::SetUp();
        if (IsSkipped()) return;
        // Written straight into the table, past the code that keeps the keyword cache. That is why
        // the cache is dropped afterwards: it belongs to the process and may still hold what an
        // earlier test left.
        for (auto [kw, text] : std::vector<std::pair<std::string, std::string>>{
                 {"abd", "abdomen soft"}, {"bp", "blood pressure"}})
            dbo("INSERT INTO clin.keyword_expansion (keyword, expansion) VALUES ($1, $2)", {kw, text});
        {
            qzTestGuiThread::cNotTheGuiThread prepare;
            qzPG2::delete_text_expansion("");  // drops the process's keyword cache
        }
        frame()->SetClientSize(600, 400);
        win = new cTwoLines(frame());
        frame()->SetSizer(new wxBoxSizer(wxVERTICAL));
        frame()->GetSizer()->Add(win, 1, wxEXPAND);
        // Laid out and pumped once, so that a test which notes the starting height finds the
        // window at its final width.
        frame()->Layout();
        qzGuiTest::pump_for(30);
    }
    // The ASSERT leaves only this helper, not the calling test, so after a lost focus the caller
    // goes on to its own checks with nothing typed.
    void type_into(cResizingSTC* line, const std::string& text)
    {
        // Typed keys go to whichever window has the focus, so typing waits until the focus has
        // really arrived.
        line->SetFocus();
        // A loaded display server may take longer than a few turns to move the focus.
        qzGuiTest::pump_until([line] { return wxWindow::FindFocus() == line; }, 5000);
        ASSERT_EQ(wxWindow::FindFocus(), line);
        qzGuiTest::type_text(text);
        settle(line);
    }
    // The queued height change and every pending expansion done.
    static void settle(cResizingSTC* line)
    {
        qzGuiTest::pump_for(30);
        EXPECT_TRUE(qzGuiTest::pump_until([line] { return !line->expanding(); }, 10000));
        qzGuiTest::pump_for(30);
    }
    static int height(cResizingSTC* line) { return line->GetSize().y; }

    cTwoLines* win = nullptr;
};

TEST_F(cResizingLines, GrowsAndShrinksByWholeTextLines)
{
    cResizingSTC* line = win->first;
    const int lh = line->TextHeight(0);
    // The height of the empty line, borders included. The later checks add whole text lines to it,
    // so they do not depend on the font or the border.
    const int one = height(line);
    ASSERT_GT(lh, 0);

    type_into(line, "one");
    EXPECT_EQ(height(line), one) << "one line fits";
    for (const char* more : {"two", "three"}) {
        qzGuiTest::press_key(WXK_RETURN);
        qzGuiTest::type_text(more);
        settle(line);
    }
    // Two line breaks make three lines, two more than the starting height holds.
    EXPECT_EQ(height(line), one + 2 * lh) << "three lines";

    // Pasted lines grow the field in one step to fit them all.
    line->AddText("\nfour\nfive\nsix");
    settle(line);
    EXPECT_EQ(height(line), one + 5 * lh);

    // Deleting shrinks by one line per deletion.
    line->SetFocus();
    // Backspace deletes before the caret, so the caret has to be at the end. Four keys take "six"
    // and its break and leave five lines; five more take "five" and its break and leave four.
    line->DocumentEnd();
    qzGuiTest::pump_for(20);
    for (int i = 0; i < 4; ++i) qzGuiTest::press_key(WXK_BACK);  // "six" and its line break
    settle(line);
    EXPECT_EQ(height(line), one + 4 * lh);
    for (int i = 0; i < 5; ++i) qzGuiTest::press_key(WXK_BACK);  // "five" and its line break
    settle(line);
    EXPECT_EQ(height(line), one + 3 * lh);

    // Emptying leaves the height as it was.
    line->SetText("");
    settle(line);
    EXPECT_EQ(height(line), one + 3 * lh);
}

// A book pasted into a line: it grows to its largest and scrolls there, and
// the window around it stays a size the display server can make.
TEST_F(cResizingLines, ALongTextPastedStopsTheLineAtItsLargestAndItScrolls)
{
    cResizingSTC* line = win->first;
    const int screen = wxDisplay(0u).GetClientArea().height;
    // The limit is a third of the screen, but on a low screen not less than about three text
    // lines. With 900 pixels and text lines of 18 the two values are 300 and 58, so 300 counts.
    EXPECT_LE(line->max_height(), std::max(screen / 3, 3 * line->TextHeight(0) + 4));
    const std::string sentence = "Patient reports a persistent cough, no fever, sleeps badly at night.\n";
    for (const std::size_t size : {std::size_t{200} * 1024, std::size_t{2} * 1024 * 1024}) {
        SCOPED_TRACE(size);
        std::string text;
        while (text.size() < size) text += sentence;
        // The loop overshoots by up to a sentence; the cut makes the length exact. The text is
        // plain ASCII, so its bytes equal its characters and the cut cannot split one.
        text.resize(size);
        line->SetText("");
        settle(line);
        {
            // The block closes the clipboard before Ctrl+V is pressed, as the paste has to open it
            // itself. SetData takes over the data object, so it is not deleted here.
            wxClipboardLocker clipboard;
            ASSERT_FALSE(!clipboard) << "the clipboard cannot be opened";
            wxTheClipboard->SetData(new wxTextDataObject(qzGuiHelpers::to_wx(text)));
        }
        line->SetFocus();
        qzGuiTest::pump_until([line] { return wxWindow::FindFocus() == line; }, 5000);
        qzGuiTest::press_key('V', wxMOD_CONTROL);
        ASSERT_TRUE(qzGuiTest::pump_until([&] { return line->GetLength() >= static_cast<int>(size); }, 60000))
            << "pasted: " << line->GetLength();
        settle(line);
        EXPECT_EQ(height(line), line->max_height());
        EXPECT_TRUE(line->GetUseVerticalScrollBar()) << "the rest is reached by scrolling";
        // The line's own limit is not enough: the window around it must not have taken on the
        // height of the whole text either.
        EXPECT_LE(win->GetVirtualSize().y, screen) << "the window around the line grew with the text";
    }
    line->SetText("short again");
    settle(line);
    EXPECT_LT(height(line), line->max_height()) << "it shrinks as the text goes";
    EXPECT_FALSE(line->GetUseVerticalScrollBar());
}

// The end is exclusive, so {0, 3} is "one". {13, 13} is an empty range at the end of the 13
// characters and therefore inserts. Without a style the new text gets style 0.
TEST_F(cResizingLines, ReplaceTextReplacesARangeInTheStyleGiven)
{
    struct cCase {
        int start, end;
        const char* with;
        std::optional<int> style;
        const char* result;
    };
    for (const auto& c : std::vector<cCase>{{0, 3, "ONE", qzResizingWidgets::STYLE_EMBED, "ONE two three"},
                                            {4, 7, "2", std::nullopt, "one 2 three"},
                                            {13, 13, " four", qzResizingWidgets::STYLE_ERROR, "one two three four"}}) {
        SCOPED_TRACE(c.result);
        win->first->SetText("one two three");
        win->first->ReplaceText(c.start, c.end, c.with, c.style);
        EXPECT_EQ(win->first->text(), c.result);
        // Read at the start of the range, which is the first character of the new text.
        EXPECT_EQ(win->first->GetStyleAt(c.start), c.style.value_or(0));
    }
}

// The separator triggers the expansion and stays behind it. The whole word before it must be a
// keyword, so neither "abdx" nor "xabd" changes, and the caret must end up after the separator so
// that typing goes on there.
TEST_F(cResizingLines, KeywordsFollowedByASeparatorAreExpanded)
{
    struct cCase {
        const char* typed;
        const char* result;
        int caret_from_end;  // where typing goes on
    };
    const std::vector<cCase> cases = {
        {"abd,", "abdomen soft,", 0},           // at the very start of the field
        {"pain abd;", "pain abdomen soft;", 0},  // the caret after the ";"
        {"abd bp ", "abdomen soft blood pressure ", 0},
        {"abdx ", "abdx ", 0},  // no keyword
        {"xabd ", "xabd ", 0},  // the keyword must be the whole word
        {",", ",", 0},          // a separator into an empty field
    };
    for (const auto& c : cases) {
        win->first->SetText("");
        type_into(win->first, c.typed);
        EXPECT_EQ(win->first->text(), c.result) << c.typed;
        EXPECT_EQ(win->first->GetCurrentPos(), win->first->GetLength() - c.caret_from_end) << c.typed;
    }
    // A keyword without an expansion for this user stays as typed.
    dbo("DELETE FROM clin.keyword_expansion WHERE keyword = 'bp'");
    win->first->SetText("");
    type_into(win->first, "bp ");
    EXPECT_EQ(win->first->text(), "bp ");
}

// The expansion arrives after the call that asked for it, so the place is checked again before
// text is replaced. A keyword that has changed, or has become part of a longer word, must be left
// alone.
TEST_F(cResizingLines, AnExpansionGoesOnlyWhereTheKeywordStillStands)
{
    cResizingSTC* line = win->first;
    struct cCase {
        const char* text;
        int position;
        const char* result;
    };
    // The position is where the keyword should start. In "see abd now" that is 4. In "abd" at 2
    // only "d" is left, and in "ab" at 1 the three letters would reach past the end; both must
    // stay unchanged.
    const std::vector<cCase> cases = {
        {"see abd now", 4, "see abdomen soft now"},
        {"see abx now", 4, "see abx now"},    // the text moved on
        {"see abdo now", 4, "see abdo now"},  // part of a longer word now
        {"abd", 2, "abd"},
        {"ab", 1, "ab"},  // shorter than the keyword
    };
    for (const auto& c : cases) {
        line->SetText(wxString::FromUTF8(c.text));
        line->replace_keyword_with_expansion("abd", c.position);
        settle(line);
        EXPECT_EQ(line->text(), c.result) << c.text;
    }

    // Edits made while the expansion is on its way: the keyword moves with
    // text put in or taken out before it, and is given up when touched.
    struct cEdit {
        const char* what;
        std::function<void()> edit;
        const char* result;
    };
    // The keyword starts at 4. Inserting "I " moves it to 6, deleting four characters moves it to
    // 0, and text added at 11 leaves it in place. An insertion at 5 splits it and DeleteRange(3,
    // 2) takes its "a", so both give it up. In the last case "bp" grows from 2 to 14 characters,
    // which moves the keyword behind it by 12 if it lands first.
    const std::vector<cEdit> edits = {
        {"typed before", [line] { line->InsertText(0, "I "); }, "I see abdomen soft now"},
        {"deleted before", [line] { line->DeleteRange(0, 4); }, "abdomen soft now"},
        {"typed after", [line] { line->InsertText(11, " ok"); }, "see abdomen soft now ok"},
        {"typed into", [line] { line->InsertText(5, "x"); }, "see axbd now"},
        {"partly deleted", [line] { line->DeleteRange(3, 2); }, "seebd now"},
        {"another expansion before it",
         [line] {
             line->InsertText(0, "bp ");
             line->replace_keyword_with_expansion("bp", 0);
         },
         "blood pressure see abdomen soft now"},
    };
    for (const auto& e : edits) {
        line->SetText("see abd now");
        // No events are handled between this call and the edit, so the edit comes while the
        // expansion is still pending.
        line->replace_keyword_with_expansion("abd", 4);
        e.edit();
        settle(line);
        EXPECT_EQ(line->text(), e.result) << e.what;
    }
}

// A popup whose summary is fixed; it delivers its data when built.
class cTestPopup : public wxDialog, public qzResizingWidgets::cKeywordPopup {
public:
    explicit cTestPopup(const qzResizingWidgets::cPopupFactoryArgs& args)
        : wxDialog(args.parent, wxID_ANY, "test popup", args.position, args.size)
    {
        // The sink is optional, and calling an empty std::function throws, so it is tested first.
        if (args.data_sink) args.data_sink({.popup_type = "test", .description = "shot", .data = 42});
    }
    // The text that goes into the line in place of the keyword once the dialog is closed with OK.
    std::string get_summary() const override { return "Tetanus given"; }
};

TEST_F(cResizingLines, APopupKeywordTypedEmbedsTheSummaryButTextSetByTheProgramOpensNothing)
{
    int built = 0;
    std::vector<qzResizingWidgets::cPopupData> delivered;
    // Three kinds of entry: "$vacc" is complete, "icpc:" has no action at all, and the factory of
    // "$bad" returns a window that is no dialog. No size is configured, so the factory is expected
    // to be given 400 by 300.
    win->first->set_keywords(qzResizingWidgets::cPopupKeywords{
        {"$vacc",
         {.factory_name = "test popup",
          .widget_factory = [&](const qzResizingWidgets::cPopupFactoryArgs& args) -> wxWindow* {
              ++built;
              EXPECT_EQ(args.size, wxSize(400, 300));
              return new cTestPopup(args);
          },
          .widget_data_sink = [&](qzResizingWidgets::cPopupData d) { delivered.push_back(std::move(d)); }}},
        {"icpc:", {}},
        {"$bad", {.factory_name = "not a dialog",
                  .widget_factory = [this](const qzResizingWidgets::cPopupFactoryArgs&) -> wxWindow* {
                      return new wxPanel(frame());
                  }}}});
    win->first->set_keywords(std::nullopt);  // keeps them
    ASSERT_EQ(win->first->keywords().size(), 3u);

    {
        // Both ways of setting text from the program are tried, on the line itself and through the
        // window's values. Neither may call the factory, or loading a stored note would open
        // dialogs.
        cDialogScript none({});  // no dialog may open
        win->first->SetText("one; $vacc; two");
        qzGuiTest::pump_for(50);
        win->SetValue({{"Findings", {.text = "$vacc"}}});
        qzGuiTest::pump_for(50);
    }
    EXPECT_EQ(built, 0);

    // Typed as the third of four phrases.
    win->first->SetText("one; two; ; four");
    // Position 10 is just before the third semicolon, so the keyword is typed as the third phrase
    // with "; four" behind it.
    win->first->GotoPos(10);
    {
        // The answer is prepared before typing, because the popup opens while the keys are still
        // being handled.
        cDialogScript script({qzEMRGuiTest::answer(wxID_OK)});
        type_into(win->first, "$vacc");
        qzGuiTest::pump_for(50);
    }
    EXPECT_EQ(built, 1);
    // The summary brings its own semicolon and the one already there stays, hence two in a row.
    // "Tetanus given;" starts at 10 and has 14 characters, so the caret must stand at 24, between
    // the two.
    EXPECT_EQ(win->first->text(), "one; two; Tetanus given;; four");
    const int embedded_at = static_cast<int>(std::string("one; two; ").size());
    EXPECT_EQ(win->first->GetStyleAt(embedded_at), qzResizingWidgets::STYLE_EMBED);
    EXPECT_EQ(win->first->GetCurrentPos(), embedded_at + static_cast<int>(std::string("Tetanus given;").size()));
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].popup_type, "test");

    // A keyword without action, and an action that gives no dialog.
    statustexts.clear();
    win->first->SetText("");
    type_into(win->first, "icpc:");
    EXPECT_NE(std::find(statustexts.begin(), statustexts.end(), "No action configured for keyword [icpc:]."),
              statustexts.end());
    win->first->SetText("");
    type_into(win->first, "$bad");
    EXPECT_NE(std::find(statustexts.begin(), statustexts.end(), "Action [not a dialog] on keyword [$bad] is invalid."),
              statustexts.end());
    EXPECT_EQ(win->first->text(), "$bad") << "the typed text stays";
}

// Tab follows the links set in DoLayout() and must not reach the text. GetValue() is keyed by
// label, so the field without one is missing and two entries remain.
TEST_F(cResizingLines, TabMovesBetweenLinesAndValuesAreReadByLabel)
{
    type_into(win->first, "abc");
    qzGuiTest::press_key(WXK_TAB);
    EXPECT_EQ(wxWindow::FindFocus(), win->second);
    EXPECT_EQ(win->first->text(), "abc") << "the tab is not typed";
    qzGuiTest::press_key(WXK_TAB, wxMOD_SHIFT);
    EXPECT_EQ(wxWindow::FindFocus(), win->first);

    win->second->SetText("later");
    win->unlabelled->ChangeValue("left out");
    auto values = win->GetValue();
    ASSERT_EQ(values.size(), 2u);
    EXPECT_EQ(values.at("Findings").text, "abc");
    EXPECT_EQ(std::any_cast<std::string>(values.at("Findings").data), "first data");
    EXPECT_EQ(values.at("Plan").text, "later");

    // Two fields of one label: the later one wins.
    auto* dup = new cTwoLines(frame(), true);
    dup->first->SetText("earlier");
    dup->second->SetText("later");
    EXPECT_EQ(dup->GetValue().at("Findings").text, "later");
    dup->Destroy();

    // Clear() also reaches the field without a label, which GetValue() leaves out.
    win->Clear();
    EXPECT_EQ(win->first->text(), "");
    EXPECT_EQ(win->unlabelled->GetValue(), "");
}

TEST_F(cResizingLines, ALineNeedsAResizingWindowAsParent)
{
    wxWindow* line = nullptr;
    // The constructor throws before the assignment takes place, so the pointer keeps its null and
    // there is nothing to destroy.
    EXPECT_THROW(line = new cResizingSTC(frame()), std::invalid_argument);
    EXPECT_EQ(line, nullptr);
}

}  // namespace
