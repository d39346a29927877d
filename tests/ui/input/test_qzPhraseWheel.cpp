// Typing goes to the X focus: these tests run alone with the other real-input tests.
#include "qzPhraseWheel.hpp"

#include "qzGuiTest.hpp"
#include "qzDispatcherEvents.hpp"

#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/uiaction.h>

#include <memory>
#include <string>
#include <vector>

using namespace qzPhraseWheel;
using qzMatchProvider::cMatch;
using qzValue::cValue;

// ---------------------------------------------------------------------------
// window-free logic

TEST(PhraseAtCaret, splits_at_the_separator_runs_around_the_caret)
{
    // The separators are a regular expression, and an empty optional switches splitting off: "
    // abc  " is then one phrase and comes back trimmed. With separators the blanks around a phrase
    // are kept, as in " de".
    const std::optional<std::string> seps{std::string(default_phrase_separators)};
    // The expected phrase has three parts: the text before it, the phrase itself and the text
    // after it.
    struct Case {
        std::string text;
        long caret;
        std::optional<std::string> separators;
        cPhrase expected;
    };
    // In "a; b; c" with the caret at 3, the separators next to it are at 1 and 4. The first stays
    // with the left part, "a;", and the second opens the right part, "; c", so the parts always
    // add up to the whole text. A run such as ";;" is not split.
    const std::vector<Case> cases = {
        {"xy; de", 6, seps, {"xy;", " de", ""}},
        {"a; b; c", 7, seps, {"a; b;", " c", ""}},
        {"a; b; c", 3, seps, {"a;", " b", "; c"}},
        {"a;; b", 0, seps, {"", "a", ";; b"}},
        {"abc", 2, seps, {"", "abc", ""}},
        {"  abc  ", 3, std::nullopt, {"", "abc", ""}},
        {"a; b", 99, seps, {"a;", " b", ""}},  // caret beyond the end
        {"Müller/Straße", 13, seps, {"Müller/", "Straße", ""}},  // caret counts characters
    };
    for (const auto& c : cases) {
        EXPECT_EQ(phrase_at_caret(c.text, c.caret, c.separators), c.expected) << c.text << " @" << c.caret;
    }
    // A pattern that does not compile is reported as an invalid argument.
    EXPECT_THROW(phrase_at_caret("a", 0, std::string("[")), std::invalid_argument);
}

TEST(DropdownRect, sits_below_the_field_and_is_cut_to_the_screen_only_when_room_is_left)
{
    // The list starts at the field's lower edge, y = 100 + 20 = 120, and takes over the field's
    // left edge and width. Its height is 20 for each row plus 29.
    const cRect field{.x = 10, .y = 100, .width = 200, .height = 20};
    // 2 rows at least, 20 at most
    EXPECT_EQ(dropdown_rect(1, field, 1000), (cRect{10, 120, 200, 20 * 2 + 29}));
    EXPECT_EQ(dropdown_rect(5, field, 1000), (cRect{10, 120, 200, 20 * 5 + 29}));
    // Fifty matches are held to 20 rows, 20 * 20 + 29 = 429, and the rest must be scrolled to.
    EXPECT_EQ(dropdown_rect(50, field, 1000), (cRect{10, 120, 200, 20 * 20 + 29}));
    // 429 high from y=120 would end at 549 > 300: room 300-120-4 = 176 > 44
    EXPECT_EQ(dropdown_rect(20, field, 300), (cRect{10, 120, 200, 176}));
    // room 160-120-4 = 36 is not more than 44: the full height stays
    EXPECT_EQ(dropdown_rect(20, field, 160), (cRect{10, 120, 200, 429}));
}

// The dynamic part comes first and the static parts follow under the rule. The rule appears only
// when there is something on both sides of it.
TEST(ComposeTooltip, joins_dynamic_and_static_parts_with_a_rule)
{
    std::string rule;
    for (int i = 0; i < 32; ++i) rule += "\u2500";
    EXPECT_EQ(compose_tooltip("", std::nullopt, "dyn"), "dyn");
    // A part made of blanks only counts as missing and brings no rule with it.
    EXPECT_EQ(compose_tooltip("stat", std::nullopt, "  "), "stat");
    EXPECT_EQ(compose_tooltip("stat", std::string("more"), ""), "stat\n\nmore");
    // The blank extra text is dropped here too, so no empty paragraph is left at the end.
    EXPECT_EQ(compose_tooltip("stat", std::string(" "), "dyn"), "dyn\n\n" + rule + "\n\nstat");
    EXPECT_EQ(compose_tooltip("", std::string("more"), "dyn"), "dyn\n\n" + rule + "\n\nmore");
    EXPECT_EQ(compose_tooltip("", std::string("more"), ""), "more");
}

// The pattern need not cover the whole text: "12ab" passes for its first two characters, while
// "ab12" fails because the digits come later.
TEST(MatchesAtStart, anchors_at_the_start_only)
{
    // A blank text is tested like any other: it satisfies a pattern that allows nothing and fails
    // one that wants a character.
    EXPECT_TRUE(matches_at_start(".*", ""));
    EXPECT_FALSE(matches_at_start(".+", ""));
    EXPECT_TRUE(matches_at_start("[0-9]+", "12ab"));
    EXPECT_FALSE(matches_at_start("[0-9]+", "ab12"));
}

// ---------------------------------------------------------------------------
// the widget

namespace qzPhraseWheel_test {

// The labels overlap, and the tests below count on it: "fem" finds two of them, "herm" one, and
// "male" is a whole label as well as a part of "female". Changing a label or the order changes the
// expected counts and selections.
std::vector<cMatch> genders()
{
    return {
        {.data = "m", .label = "male", .weight = 0},
        {.data = "f", .label = "female", .weight = 0},
        {.data = "h", .label = "hermaphrodite", .weight = 0},
        {.data = "tf", .label = "transgender female", .weight = 0},
    };
}

// One wheel over the genders and a plain text field that takes the focus away from it. Status
// messages are collected, so that silence can be tested as well as a notice.
class PhraseWheel : public qzGuiTest::cGuiTest {
protected:
    void SetUp() override
    {
        cGuiTest::SetUp();
        if (IsSkipped()) return;
        // Forgets timers left by earlier tests, so the wheel made below is the only one
        // registered.
        shutdown();
        panel = new wxPanel(frame());
        prw = new cPhraseWheel(panel, wxID_ANY, {}, wxPoint(10, 10), wxSize(200, -1));
        prw->set_matcher(std::make_shared<qzMatchProvider::cMatchProvider_FixedList>(genders()));
        other = new wxTextCtrl(panel, wxID_ANY, {}, wxPoint(10, 60), wxSize(200, -1));
        frame()->Raise();
        qzGuiTest::pump_for(50);
        status = qzDispatcher::subscribe<qzDispatcher::cStatusText>(
            [this](const qzDispatcher::cStatusText& m) {
                                               // A notice without a text is recorded as "?", so it
                                               // still counts as a message.
                                               statuses.push_back(m.msg.value_or("?"));
                                               // Checked inside the subscription, so it holds for
                                               // each notice in every test of this fixture.
                                               EXPECT_FALSE(m.beep)
                                                   << "a field's notice does not ring";
                                           });
    }
    void TearDown() override
    {
        if (wxTheApp != nullptr) shutdown();
    }

    void focus(wxWindow* w)
    {
        // The focus change is only a request until the event loop has handled it, hence the wait.
        w->SetFocus();
        ASSERT_TRUE(qzGuiTest::pump_until([w] { return wxWindow::FindFocus() == w; }))
            << "focus did not arrive";
    }

    void type(const char* text) { qzGuiTest::type_text(text); }
    void key(int code, int modifiers = wxMOD_NONE) { qzGuiTest::press_key(code, modifiers); }
    // The limit is far above the longest typing pause used here, 300 ms, and the wait ends as soon
    // as the list is there.
    bool wait_for_list() { return qzGuiTest::pump_until([this] { return prw->picklist_shown(); }, 2000); }

    wxPanel* panel = nullptr;
    cPhraseWheel* prw = nullptr;
    wxTextCtrl* other = nullptr;
    qzDispatcher::cConnection status;
    std::vector<std::string> statuses;
};

}  // namespace qzPhraseWheel_test
using namespace qzPhraseWheel_test;

TEST_F(PhraseWheel, typing_shows_the_matches_after_the_pause_and_return_binds_the_pick)
{
    std::vector<cValue> picked;
    prw->add_callback_on_selection([&](const cValue& d) { picked.push_back(d); });
    int modified = 0;
    prw->add_callback_on_modified([&] { ++modified; });
    // Long enough for the checks right after typing to run before the list opens.
    prw->picklist_delay = 300;
    focus(prw);
    qzGuiTest::pump_for(400);  // the look-up after gaining focus finds nothing in a blank field
    EXPECT_FALSE(prw->picklist_shown());

    type("fem");
    EXPECT_EQ(prw->text(), "fem");
    // At least one call for each of the three letters; more are allowed.
    EXPECT_GE(modified, 3);
    EXPECT_TRUE(prw->timer_running());
    EXPECT_FALSE(prw->picklist_shown()) << "the list must wait for the typing pause";
    ASSERT_TRUE(wait_for_list());
    EXPECT_EQ(prw->input2match(), "fem");
    ASSERT_EQ(prw->picklist()->GetItemCount(), 2);  // "female", "transgender female"
    EXPECT_EQ(prw->picklist()->get_selected_item_label(), "female");

    key(WXK_DOWN);
    EXPECT_EQ(prw->picklist()->get_selected_item_label(), "transgender female");
    // Back to the first row, so that Return takes "female" and not the row below it.
    key(WXK_UP);
    key(WXK_RETURN);
    EXPECT_FALSE(prw->picklist_shown());
    EXPECT_EQ(prw->data(), cValue("f"));
    EXPECT_EQ(prw->text(), "female");
    EXPECT_EQ(picked, std::vector<cValue>{cValue("f")});
    // The caret ends up behind the inserted label, ready for further typing.
    EXPECT_EQ(prw->GetInsertionPoint(), prw->GetLastPosition());

    // a bound field shows no list, even with the focus
    qzGuiTest::pump_for(300);
    EXPECT_FALSE(prw->picklist_shown());

    // the first change of the text unbinds
    key(WXK_BACK);
    EXPECT_EQ(prw->text(), "femal");
    // "femal" is no longer the text that was bound, and keeping the old data would pair it with
    // the wrong words.
    EXPECT_TRUE(prw->data().is_null());
}

TEST_F(PhraseWheel, a_pick_replaces_only_the_phrase_at_the_caret)
{
    prw->picklist_delay = 30;
    focus(prw);
    // The semicolon separates, so only "fem" is looked up and replaced, and "x;" stays as it was.
    type("x;fem");
    ASSERT_TRUE(wait_for_list());
    EXPECT_EQ(prw->input2match(), "fem");
    key(WXK_RETURN);
    EXPECT_EQ(prw->text(), "x;female");
    EXPECT_EQ(prw->data(), cValue("f"));
}

TEST_F(PhraseWheel, down_on_a_blank_field_lists_everything_and_an_exact_single_match_binds_silently)
{
    prw->picklist_delay = 30;
    focus(prw);
    // There is no wait for the typing pause here: the key itself opens the list, with its first
    // row selected.
    key(WXK_DOWN);
    ASSERT_TRUE(prw->picklist_shown());
    EXPECT_EQ(prw->picklist()->GetItemCount(), 4);
    // Moves from the first row, "male", to the second, "female".
    key(WXK_DOWN);
    key(WXK_RETURN);
    EXPECT_EQ(prw->text(), "female");  // the whole text
    EXPECT_EQ(prw->data(), cValue("f"));

    // Text and data are reset separately, so the second half starts from a field that is both
    // blank and unbound.
    prw->SetText("", {.suppress_smarts = true});
    prw->set_data({});
    type("male");
    // Well past the pause of 30 ms, so a list that was going to open would be open by now.
    qzGuiTest::pump_for(200);
    EXPECT_FALSE(prw->picklist_shown()) << "one match equal to the phrase binds without a list";
    EXPECT_EQ(prw->data(), cValue("m"));
}

TEST_F(PhraseWheel, leaving_a_selection_only_field_with_free_text_turns_it_pink_and_says_why)
{
    prw->selection_only = true;
    prw->picklist_delay = 30;
    std::vector<int> lost;
    // The callback must run once even though the content is refused.
    prw->add_callback_on_lose_focus([&] { lost.push_back(1); });
    focus(prw);
    type("xyz");
    focus(other);
    EXPECT_EQ(prw->GetBackgroundColour(), wxColour("pink"));
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(statuses[0], "You must select a value from the picklist or type an exact match.");
    EXPECT_EQ(lost.size(), 1u);

    // typing an exact label and leaving binds it and turns the field valid
    statuses.clear();
    focus(prw);
    prw->SelectAll();
    // The focus leaves right after the last key, so the binding comes from leaving the field and
    // not from a pick in the list.
    type("hermaphrodite");
    focus(other);
    EXPECT_EQ(prw->data(), cValue("h"));
    EXPECT_TRUE(statuses.empty());
    EXPECT_EQ(prw->GetBackgroundColour(), *color_prw_valid());
}

// A form marks its blank required fields; the wheel's own check on leaving
// finds nothing wrong with a blank free-text field, but that is no reason to
// take the form's mark away while the field is still blank.
TEST_F(PhraseWheel, passing_through_a_field_keeps_its_forms_mark_and_filling_it_clears_the_mark)
{
    prw->picklist_delay = 30;
    // Stands in for the form, which marks the field from outside.
    prw->display_as_valid(false);
    focus(prw);
    focus(other);
    EXPECT_EQ(prw->GetBackgroundColour(), wxColour("pink")) << "left blank as it was";
    focus(prw);
    // The text changes and changes back, so it is the final blank state that decides and not
    // whether something was typed.
    type("x");
    key(WXK_BACK);
    focus(other);
    EXPECT_EQ(prw->GetBackgroundColour(), wxColour("pink")) << "typed and taken back: blank as it was";
    focus(prw);
    type("female");
    focus(other);
    EXPECT_EQ(prw->GetBackgroundColour(), *color_prw_valid());
    EXPECT_TRUE(statuses.empty());
}

TEST_F(PhraseWheel, final_regex_failure_names_the_pattern_in_the_status_text)
{
    // The pattern wants at least one character, so passing through the blank field is enough to
    // fail it.
    prw->set_final_regex(".+");
    focus(prw);
    focus(other);
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(statuses[0],
              "The content is invalid. It must match the regular expression: [.+]. <qzPhraseWheel::cPhraseWheel>");
    EXPECT_EQ(prw->GetBackgroundColour(), wxColour("pink"));
    // A pattern that does not compile is refused before anything changes, so the earlier one stays
    // in force.
    EXPECT_THROW(prw->set_final_regex("("), std::invalid_argument);
    EXPECT_EQ(prw->final_regex(), ".+");
}

TEST_F(PhraseWheel, set_data_and_set_text_bind_as_the_matches_allow)
{
    // Data alone is enough: the matches supply the label to show.
    EXPECT_TRUE(prw->SetData(cValue("h")));
    EXPECT_EQ(prw->text(), "hermaphrodite");
    EXPECT_EQ(prw->data(), cValue("h"));

    // not among the matches: refused under selection_only, else kept
    prw->selection_only = true;
    // The refusal leaves the earlier binding and its text untouched.
    EXPECT_FALSE(prw->SetData(cValue("x")));
    EXPECT_EQ(prw->data(), cValue("h"));
    prw->selection_only = false;
    // Without selection_only unknown data is bound, but there is no label for it, so the old text
    // stays.
    EXPECT_TRUE(prw->SetData(cValue("x")));
    EXPECT_EQ(prw->data(), cValue("x"));
    EXPECT_EQ(prw->text(), "hermaphrodite");

    // text with data does not unbind; text without data binds an exact label
    EXPECT_TRUE(prw->SetText("whatever", {.data = cValue(42)}));
    EXPECT_EQ(prw->data(), cValue(42));
    EXPECT_EQ(prw->text(), "whatever");
    EXPECT_TRUE(prw->SetText("female"));
    EXPECT_EQ(prw->data(), cValue("f"));
    prw->selection_only = true;
    // Unlike the refused SetData() above, this does not keep the old binding: the field is unbound
    // and marked.
    EXPECT_FALSE(prw->SetText("nobody"));
    EXPECT_TRUE(prw->data().is_null());
    EXPECT_EQ(prw->GetBackgroundColour(), wxColour("pink"));

    // An empty function is refused when it is added, so it cannot fail later in the middle of
    // typing.
    EXPECT_THROW(prw->add_callback_on_modified({}), std::invalid_argument);
}

TEST_F(PhraseWheel, shutdown_stops_pending_look_ups_and_a_destroyed_wheel_is_never_called)
{
    EXPECT_EQ(registered_timer_count(), 1u);
    prw->picklist_delay = 50;
    focus(prw);
    type("fe");
    ASSERT_TRUE(prw->timer_running());
    // Comes while the look-up is still waiting out its 50 ms.
    shutdown();
    EXPECT_EQ(registered_timer_count(), 0u);
    EXPECT_FALSE(prw->timer_running());
    // Five times the pause, so a timer that had survived would have fired by now.
    qzGuiTest::pump_for(250);
    EXPECT_FALSE(prw->picklist_shown());
    EXPECT_TRUE(prw->current_matches().empty());

    // a wheel built later is listed anew; destroying it with its timer
    // armed unlists the timer, which then never fires into it
    auto* second = new cPhraseWheel(panel);
    second->set_matcher(std::make_shared<qzMatchProvider::cMatchProvider_FixedList>(genders()));
    second->picklist_delay = 100;
    // Only the new wheel counts; the first one stays unlisted after the shutdown.
    EXPECT_EQ(registered_timer_count(), 1u);
    focus(second);
    type("fe");
    ASSERT_TRUE(second->timer_running());
    // The wheel goes at once, and its timer has to leave the register with it, as the next check
    // shows.
    second->Destroy();
    EXPECT_EQ(registered_timer_count(), 0u);
    // Longer than the pause of 100 ms. There is nothing to compare afterwards: a timer still
    // firing would call into a deleted object.
    qzGuiTest::pump_for(250);
}

TEST_F(PhraseWheel, capitalisation_and_accepted_characters_act_while_typing)
{
    prw->capitalisation_mode = qzTools::CAPS_NAMES;
    // No capitals are in the set, yet the result starts with one, so the filter judges the key
    // that was typed and capitalisation comes after it.
    prw->set_accepted_chars(std::string("[a-z ]"));
    focus(prw);
    type("smi7th");
    EXPECT_EQ(prw->text(), "Smith");  // the digit swallowed
    // The caret counts the five letters that were kept, not the six keys pressed.
    EXPECT_EQ(prw->GetInsertionPoint(), 5);
    // a change by capitalisation drops trailing blanks; none after it
    prw->SetText("jones ");
    EXPECT_EQ(prw->text(), "Jones");
    prw->SetInsertionPointEnd();
    // "Jones" is already capitalised, so this blank causes no further change and is not dropped.
    type(" ");
    EXPECT_EQ(prw->text(), "Jones ");
}

TEST_F(PhraseWheel, tab_takes_a_single_match_only_in_a_selection_only_field)
{
    prw->picklist_delay = 30;
    // Both rounds use the same field, so text and data are cleared each time; otherwise the first
    // pick would still be bound in the second.
    for (bool sel_only : {true, false}) {
        SCOPED_TRACE(sel_only ? "selection_only" : "free text");
        prw->selection_only = sel_only;
        prw->SetText("", {.suppress_smarts = true});
        prw->set_data({});
        focus(prw);
        type("herm");
        ASSERT_TRUE(wait_for_list());
        ASSERT_EQ(prw->current_matches().size(), 1u);
        key(WXK_TAB);
        // Tab moves on in both modes; taking the match must not swallow the key.
        ASSERT_TRUE(qzGuiTest::pump_until([this] { return wxWindow::FindFocus() == other; }));
        EXPECT_EQ(prw->text(), sel_only ? "hermaphrodite" : "herm");
        // Free text stays just what was typed and unbound, since the user may have meant "herm".
        EXPECT_EQ(prw->data(), sel_only ? cValue("h") : cValue());
    }
}

TEST_F(PhraseWheel, a_field_in_a_sizer_keeps_its_size_while_edited_and_while_its_list_is_open)
{
    // Laid out by a sizer at its own best size, as the edit areas place
    // their fields, with a neighbour below that would be pushed away.
    auto* laid_out = new wxPanel(frame(), wxID_ANY, wxPoint(250, 0), wxSize(300, 200));
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    auto* field = new cPhraseWheel(laid_out);
    field->set_matcher(std::make_shared<qzMatchProvider::cMatchProvider_FixedList>(genders()));
    field->picklist_delay = 30;
    auto* below = new wxTextCtrl(laid_out, wxID_ANY);
    // Added without any flags, so the field gets its own best size and a change of that size would
    // show in the layout.
    sizer->Add(field);
    sizer->Add(below);
    laid_out->SetSizer(sizer);
    field->SetText("");  // as an editor empties its fields before showing them
    laid_out->Layout();
    qzGuiTest::pump_for(50);
    // Measured before the field first gets the focus, as the state that every later one is
    // compared with.
    const wxSize size = field->GetSize();
    const wxPoint neighbour = below->GetPosition();
    const int points = field->GetFont().GetPointSize();
    // Forces a new layout first, because a changed best size would move the neighbour only then.
    auto same_after_layout = [&](const char* when) {
        SCOPED_TRACE(when);
        laid_out->Layout();
        qzGuiTest::pump_for(50);
        EXPECT_EQ(field->GetSize(), size);
        EXPECT_EQ(field->GetBestSize(), size);
        EXPECT_EQ(below->GetPosition(), neighbour);
    };

    focus(field);
    // The larger font alone would call for a larger field, which is why the size is checked again
    // right after this.
    EXPECT_EQ(field->GetFont().GetPointSize(), points + 1) << "the text is shown larger while edited";
    same_after_layout("focused");
    key(WXK_DOWN);
    ASSERT_TRUE(field->picklist_shown());
    same_after_layout("list open");
    EXPECT_EQ(field->picklist()->GetParent()->GetSize().GetWidth(), size.GetWidth()) << "the list as wide as the field";
    focus(other);
    EXPECT_EQ(field->GetFont().GetPointSize(), points);
    same_after_layout("left");
    // A second round, because a size that grew a little with each focus change could pass the
    // first one.
    focus(field);
    same_after_layout("focused again");
}
