// The date and timestamp fields set from code and through the calendar;
// typing into them is in input/test_qzDateTimeInput_typing.cpp.
#include "qzDateTimeInput.hpp"

#include "qzGuiTest.hpp"

#include <wx/button.h>
#include <wx/calctrl.h>
#include <wx/panel.h>
#include <wx/tooltip.h>

#include <chrono>
#include <string>

using namespace qzDateTimeInput;
using namespace std::chrono;
using qzDateTime::cDateTime;
using qzDateTime::cFuzzyTimestamp;
using qzDateTimeMatchProviders::has_date_input_time;
using qzValue::cValue;

namespace qzDateTimeInput_test {

// Checks how the date field and the timestamp field turn what they are given (values from code,
// text, a day picked in the calendar) into a bound value and a shown text. The date field binds a
// date-time with an offset, in most cases moved to one fixed time of day; the timestamp field
// binds a fuzzy timestamp with its accuracy. The fixture puts one of each on a panel, and the
// tests read back value, text, tooltip and colour. Several tests set the text and clear the bound
// value separately, to see which of the two an answer came from.
const qzDateTime::cMicroseconds fixed_time = hours{11} + minutes{11} + seconds{11} + microseconds{111111};

// Takes local clock parts and an offset in whole hours: at(2026, 5, 14, 15, 7) is 15:07:00 local
// time with an offset of two hours.
cDateTime at(int y, unsigned m, unsigned d, int hh, int mm, int ss = 0, int offset_h = 2)
{
    return cDateTime::from_local(qzDateTime::make_local(year{y} / month{m} / day{d}, hours{hh} + minutes{mm} + seconds{ss}),
                                 hours{offset_h});
}

class DateInput : public qzGuiTest::cGuiTest {
protected:
    void SetUp() override
    {
        cGuiTest::SetUp();
        // A skip in the base ends only the base's SetUp, so without this return the fields would
        // be built all the same.
        if (IsSkipped()) return;
        if (!qzDateTime::is_initialised()) qzDateTime::init();
        panel = new wxPanel(frame());
        date = new cDateInputPhraseWheel(panel, wxID_ANY, {}, wxPoint(10, 10), wxSize(200, -1));
        stamp = new cFuzzyTimestampInput(panel, wxID_ANY, {}, wxPoint(10, 60), wxSize(200, -1));
    }
    void TearDown() override
    {
        // TearDown runs for a skipped test too, when there may be no application object.
        if (wxTheApp != nullptr) qzPhraseWheel::shutdown();
    }
    bool pink(wxWindow* w) const { return w->GetBackgroundColour() == wxColour("pink"); }

    wxPanel* panel = nullptr;
    cDateInputPhraseWheel* date = nullptr;
    cFuzzyTimestampInput* stamp = nullptr;
};

}  // namespace qzDateTimeInput_test
using namespace qzDateTimeInput_test;

TEST_F(DateInput, values_set_from_code_carry_the_fixed_time_unless_they_are_plain_date_times_given_as_data)
{
    // SetValue and the date property move to the fixed time, in the value's offset
    date->SetValue(std::optional<cDateTime>(at(2026, 5, 14, 15, 7)));
    ASSERT_TRUE(date->date());
    // Given 15:07, bound 11:11:11.111111: the day and the offset survive, the time of day does
    // not.
    EXPECT_EQ(date->date()->local(), qzDateTime::make_local(year{2026} / 5 / 14, fixed_time));
    EXPECT_EQ(date->date()->utc_offset, hours{2});
    EXPECT_EQ(date->text(), "2026-05-14");
    date->set_date(at(2025, 12, 24, 0, 0, 0, 1));
    EXPECT_TRUE(has_date_input_time(*date->date()));
    EXPECT_EQ(date->text(), "2025-12-24");

    // a plain date-time as data keeps its time; a fuzzy timestamp does not
    EXPECT_TRUE(date->SetData(cValue(at(2026, 5, 14, 15, 7))));
    EXPECT_EQ(*date->date(), at(2026, 5, 14, 15, 7));
    EXPECT_TRUE(date->SetText("", {.data = cValue(at(2026, 3, 1, 8, 30))}));
    EXPECT_EQ(*date->date(), at(2026, 3, 1, 8, 30));
    EXPECT_EQ(date->text(), "2026-03-01");
    const cFuzzyTimestamp fts(qzDateTime::make_local(year{2026} / 2 / 3, hours{9}), qzDateTime::acc_minutes);
    EXPECT_TRUE(date->SetData(fuzzy_to_value(fts)));
    EXPECT_TRUE(has_date_input_time(*date->date()));
    EXPECT_EQ(date->text(), "2026-02-03");
    // A string is refused as data even in the form the field shows; text has to come in through
    // SetText or SetValue.
    EXPECT_THROW(date->SetData(cValue("2026-02-03")), std::invalid_argument);

    // none empties and unbinds, through either door
    date->SetValue(std::optional<cDateTime>());
    EXPECT_FALSE(date->date());
    EXPECT_EQ(date->text(), "");
    date->set_date(at(2026, 5, 14, 15, 7));
    EXPECT_TRUE(date->SetData(cValue()));
    EXPECT_FALSE(date->date());
    EXPECT_EQ(date->text(), "");

    // text set as text gets the reactions of typing: it unbinds
    date->set_date(at(2026, 5, 14, 15, 7));
    // This text can be read as a date, as the next test shows, yet setting it drops the old value
    // and binds no new one at once.
    date->SetValue(wxString("-14."));
    EXPECT_FALSE(date->date());
}

TEST_F(DateInput, the_validity_check_reads_the_text_and_colours_the_field)
{
    // `valid` is both the expected answer and, negated, the expected pink. `bound_after` is
    // separate because an allowed empty text is valid and still binds nothing.
    struct Case {
        const char* text;
        bool allow_empty;
        bool valid;
        bool bound_after;
    };
    for (const Case& c : {Case{"", true, true, false},
                          Case{"  ", false, false, false},
                          Case{"*", true, false, false},
                          Case{"14.", true, false, false},  // three readings: not one value
                          Case{"-14.", true, true, true},
                          Case{"2026-12-20", false, true, true},  // the form the field shows
                          Case{"no date", true, false, false}}) {
        SCOPED_TRACE(c.text);
        date->SetText(c.text, {.suppress_smarts = true});
        // Drops whatever is bound, so the check can go only by the text and no value is left over
        // from the preceding case.
        date->set_data({});
        EXPECT_EQ(date->is_valid_timestamp(c.allow_empty), c.valid);
        // The same field serves all cases, so "-14." after the pink "14." also shows that the
        // colour is taken back.
        EXPECT_EQ(pink(date), !c.valid);
        EXPECT_EQ(date->date().has_value(), c.bound_after);
        if (c.bound_after) {
            EXPECT_TRUE(has_date_input_time(*date->date()));
        }
    }
    // GetData reads the text when nothing is bound
    date->SetText("-14.", {.suppress_smarts = true});
    date->set_data({});
    // The value is built from the text on demand and has the kind of a date-time, not of a string.
    EXPECT_EQ(date->GetData().kind(), qzValue::eKind::timestamptz);
}

TEST_F(DateInput, the_tooltip_shows_the_bound_date_above_the_calendar_hint)
{
    date->set_date(at(2026, 5, 14, 15, 7));
    // An ASSERT, because the next line dereferences the tooltip.
    ASSERT_NE(date->GetToolTip(), nullptr);
    const std::string tip(date->GetToolTip()->GetTip().utf8_str());
    EXPECT_NE(tip.find("14. "), std::string::npos) << tip;
    EXPECT_NE(tip.find("2026"), std::string::npos) << tip;
    EXPECT_NE(tip.find("\u2500\u2500\u2500"), std::string::npos) << tip;
    // Compares the last 27 characters, the length of the hint, so the hint must end the tooltip
    // whatever stands above it.
    EXPECT_EQ(tip.substr(tip.size() - std::string("<ALT-C>: pick from calendar").size()), "<ALT-C>: pick from calendar");

    date->SetData(cValue());
    EXPECT_EQ(std::string(date->GetToolTip()->GetTip().utf8_str()), "<ALT-C>: pick from calendar");
}

TEST_F(DateInput, a_date_picked_from_the_calendar_is_bound_at_the_fixed_time_and_cancel_changes_nothing)
{
    date->set_date(at(2026, 1, 2, 10, 0));
    // A copy, to compare with after the dialog has been cancelled.
    const auto before = *date->date();
    {
        // Each driver has its own block, so the first is gone before the second is set up for the
        // next dialog.
        qzGuiTest::cModalDriver driver({[](wxDialog& dlg) {
            auto& picker = dynamic_cast<cCalendarDatePickerDlg&>(dlg);
            EXPECT_EQ(std::string(picker.GetTitle().utf8_str()), "Pick a date ...");
            // The day is changed before Cancel is pressed; otherwise an unchanged field would
            // prove nothing.
            picker.cal->SetDate(wxDateTime(14, wxDateTime::Jul, 2026));
            qzGuiTest::click(dynamic_cast<wxButton*>(wxWindow::FindWindowById(wxID_CANCEL, &picker)));
        }});
        EXPECT_FALSE(date->pick_from_calendar());
    }
    EXPECT_EQ(*date->date(), before);
    {
        qzGuiTest::cModalDriver driver({[](wxDialog& dlg) {
            auto& picker = dynamic_cast<cCalendarDatePickerDlg&>(dlg);
            picker.cal->SetDate(wxDateTime(14, wxDateTime::Jul, 2026));
            // Return on the calendar is OK
            wxKeyEvent enter(wxEVT_KEY_DOWN);
            enter.m_keyCode = WXK_RETURN;
            // The event is made by hand and given straight to the calendar's handlers, so the
            // sender has to be filled in here too.
            enter.SetEventObject(picker.cal);
            picker.cal->HandleWindowEvent(enter);
        }});
        EXPECT_TRUE(date->pick_from_calendar());
    }
    ASSERT_TRUE(date->date());
    // The day comes from the calendar; the time of day is the fixed one again, not one from the
    // dialog.
    EXPECT_EQ(date->date()->date(), year{2026} / 7 / 14);
    EXPECT_TRUE(has_date_input_time(*date->date()));
    EXPECT_EQ(date->text(), "2026-07-14");
    EXPECT_FALSE(pink(date));
}

TEST_F(DateInput, the_timestamp_field_holds_fuzzy_timestamps_and_wraps_plain_date_times)
{
    EXPECT_TRUE(stamp->selection_only);
    const cFuzzyTimestamp fts(qzDateTime::make_local(year{2026} / 5 / 14, hours{15} + minutes{7}), qzDateTime::acc_minutes);
    EXPECT_TRUE(stamp->SetData(fuzzy_to_value(fts)));
    // With no text given, the field shows the timestamp as its own accuracy formats it.
    EXPECT_EQ(stamp->text(), fts.format_accurately());
    EXPECT_EQ(stamp->GetFuzzyTimestamp()->accuracy, qzDateTime::acc_minutes);

    EXPECT_TRUE(stamp->SetData(cValue(at(2026, 5, 14, 15, 7, 42))));
    ASSERT_TRUE(stamp->GetFuzzyTimestamp());
    // A plain date-time has no accuracy of its own, so it is wrapped at the finest one used here.
    // The clock time stays 15:07:42, compared as local time without the offset.
    EXPECT_EQ(stamp->GetFuzzyTimestamp()->accuracy, qzDateTime::acc_subseconds);
    EXPECT_EQ(stamp->GetFuzzyTimestamp()->timestamp, at(2026, 5, 14, 15, 7, 42).local());

    // Text given along with data is shown as it stands, even where it does not match the data's
    // own format.
    EXPECT_TRUE(stamp->SetText("yesterday-ish", {.data = fuzzy_to_value(fts)}));
    EXPECT_EQ(stamp->text(), "yesterday-ish");
    EXPECT_TRUE(stamp->SetData(cValue()));
    EXPECT_EQ(stamp->text(), "");
    EXPECT_FALSE(stamp->GetFuzzyTimestamp());
    EXPECT_THROW(stamp->SetData(cValue(5)), std::invalid_argument);

    // the check binds a text that reads one way and never colours
    EXPECT_TRUE(stamp->is_valid_timestamp());  // blank
    stamp->SetText("no time at all", {.suppress_smarts = true});
    // Resets the colour first, so that any pink seen afterwards could come only from the check.
    stamp->display_as_valid(true);
    EXPECT_FALSE(stamp->is_valid_timestamp());
    EXPECT_FALSE(pink(stamp));
    // Read day first: 14.5.2026 15:07 becomes 15:07 on 2026-05-14, bound by the check itself.
    stamp->SetText("14.5.2026 15:07", {.suppress_smarts = true});
    EXPECT_TRUE(stamp->is_valid_timestamp());
    ASSERT_TRUE(stamp->GetFuzzyTimestamp());
    EXPECT_EQ(stamp->GetFuzzyTimestamp()->timestamp, qzDateTime::make_local(year{2026} / 5 / 14, hours{15} + minutes{7}));
}
