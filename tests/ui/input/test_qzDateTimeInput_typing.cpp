// Typing into the date and timestamp fields (keys go to the X focus: these
// tests run alone with the other real-input tests).
#include "qzDateTimeInput.hpp"

#include "qzGuiTest.hpp"
#include "qzDispatcherEvents.hpp"

#include <wx/panel.h>
#include <wx/uiaction.h>

#include <chrono>
#include <string>
#include <vector>

using namespace qzDateTimeInput;
using namespace std::chrono;
using qzDateTime::cDateTime;

namespace qzDateTimeInput_typing_test {

// Drives a date field and a timestamp field with real key presses and checks what is bound, shown
// and reported. The fixture puts both on a panel with a plain text field, whose only part is to
// take the focus, because leaving a field is what triggers its final reading. Status messages are
// collected in a list, so a test can also check that nothing was reported. Keys reach whatever has
// the focus, so each test calls focus() before it types.
class DateTyping : public qzGuiTest::cGuiTest {
protected:
    void SetUp() override
    {
        cGuiTest::SetUp();
        // A skip in the base only returns from the base's SetUp(), so it has to be asked for here
        // before any window is made.
        if (IsSkipped()) return;
        if (!qzDateTime::is_initialised()) qzDateTime::init();
        qzPhraseWheel::shutdown();
        panel = new wxPanel(frame());
        date = new cDateInputPhraseWheel(panel, wxID_ANY, {}, wxPoint(10, 10), wxSize(200, -1));
        // A short typing pause keeps the tests quick.
        date->picklist_delay = 50;
        stamp = new cFuzzyTimestampInput(panel, wxID_ANY, {}, wxPoint(10, 60), wxSize(200, -1));
        stamp->picklist_delay = 50;
        other = new wxTextCtrl(panel, wxID_ANY, {}, wxPoint(10, 110), wxSize(200, -1));
        frame()->Raise();
        qzGuiTest::pump_for(50);
        status = qzDispatcher::subscribe<qzDispatcher::cStatusText>(
            [this](const qzDispatcher::cStatusText& m) {
                                               statuses.push_back(m.msg.value_or("?"));
                                           });
    }
    void TearDown() override
    {
        // This runs after a skipped SetUp() too, when there may be no application.
        if (wxTheApp != nullptr) qzPhraseWheel::shutdown();
    }

    void focus(wxWindow* w)
    {
        w->SetFocus();
        // Focus arrives through the event loop, so it is waited for; keys sent earlier could land
        // in the previous field.
        ASSERT_TRUE(qzGuiTest::pump_until([w] { return wxWindow::FindFocus() == w; })) << "focus did not arrive";
    }
    void type(const char* text) { qzGuiTest::type_text(text); }
    void key(int code, int modifiers = wxMOD_NONE) { qzGuiTest::press_key(code, modifiers); }
    bool pink(wxWindow* w) const { return w->GetBackgroundColour() == wxColour("pink"); }

    wxPanel* panel = nullptr;
    cDateInputPhraseWheel* date = nullptr;
    cFuzzyTimestampInput* stamp = nullptr;
    wxTextCtrl* other = nullptr;
    qzDispatcher::cConnection status;
    std::vector<std::string> statuses;
};

// The time of day a date gets when only a day was entered: 11:11:11.111111.
const qzDateTime::cMicroseconds fixed_time = hours{11} + minutes{11} + seconds{11} + microseconds{111111};

}  // namespace qzDateTimeInput_typing_test
using namespace qzDateTimeInput_typing_test;

TEST_F(DateTyping, a_date_bound_by_typing_14_dot_carries_11_11_11_111111)
{
    focus(date);
    type("14.");
    ASSERT_TRUE(qzGuiTest::pump_until([this] { return date->picklist_shown(); }, 2000));
    // this, next and last month (fewer when a neighbouring month has no 14th: never)
    ASSERT_EQ(date->picklist()->GetItemCount(), 3);
    EXPECT_NE(date->picklist()->get_selected_item_label()->find("this month"), std::string::npos);
    // The list opens with this month selected, so one step down is next month.
    key(WXK_DOWN);  // next month
    key(WXK_RETURN);
    EXPECT_FALSE(date->picklist_shown());

    ASSERT_TRUE(date->date());
    const cDateTime d = *date->date();
    EXPECT_EQ(qzDateTime::time_of_day(d.local()), fixed_time);
    EXPECT_EQ(unsigned(d.date().day()), 14u);
    const auto today = qzDateTime::date_of(qzDateTime::local_now());
    // Adding to a year and month rolls over the year's end: December 2026 plus one gives January
    // 2027.
    EXPECT_EQ(d.date().month(), (year_month{today.year(), today.month()} + months{1}).month());
    EXPECT_EQ(date->text(), qzDateTimeMatchProviders::format_date_for_field(d));
    // The offset must be the one valid on the picked day, which may differ from today's.
    EXPECT_EQ(d.utc_offset, qzDateTime::local_utc_offset(d.local()));

    // leaving keeps it; a date field is never pink for lack of a pick
    focus(other);
    EXPECT_EQ(date->date(), d);
    EXPECT_FALSE(pink(date));
    EXPECT_TRUE(statuses.empty());
}

TEST_F(DateTyping, leaving_binds_a_text_that_reads_one_way_and_leaves_an_ambiguous_one_unbound)
{
    focus(date);
    // The leading minus narrows the text to one reading, so leaving can bind it without a pick.
    type("-14.");  // only last month
    focus(other);
    ASSERT_TRUE(date->date());
    EXPECT_EQ(qzDateTime::time_of_day(date->date()->local()), fixed_time);
    EXPECT_EQ(date->text(), "-14.");  // the text stays as typed

    focus(date);
    // Selected so that the next keys replace the old text instead of adding to it.
    date->SelectAll();
    type("14.");
    focus(other);
    // "14." fits three months, so nothing is chosen for the user, yet the field is not marked as
    // wrong.
    EXPECT_FALSE(date->date());
    EXPECT_FALSE(pink(date));
    EXPECT_TRUE(statuses.empty());
}

TEST_F(DateTyping, alt_c_opens_the_calendar)
{
    focus(date);
    // Set up before the key press, because the calendar is modal and has to be answered from
    // inside its own loop.
    qzGuiTest::cModalDriver driver({[](wxDialog& dlg) {
        auto& picker = dynamic_cast<cCalendarDatePickerDlg&>(dlg);
        // The third of March 2027 must come back as "2027-03-03".
        picker.cal->SetDate(wxDateTime(3, wxDateTime::Mar, 2027));
        picker.EndModal(wxID_OK);
    }});
    key('c', wxMOD_ALT);
    ASSERT_TRUE(qzGuiTest::pump_until([this] { return date->date().has_value(); }));
    EXPECT_EQ(date->text(), "2027-03-03");
    EXPECT_EQ(qzDateTime::time_of_day(date->date()->local()), fixed_time);
}

TEST_F(DateTyping, a_timestamp_that_cannot_be_read_turns_pink_on_leaving_and_a_blank_one_stays_valid)
{
    // First only passes through the blank field, which must leave no mark and no message.
    focus(stamp);
    focus(other);
    EXPECT_FALSE(pink(stamp));
    EXPECT_TRUE(statuses.empty());

    focus(stamp);
    type("no time");
    focus(other);
    EXPECT_TRUE(pink(stamp));
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(statuses[0], "Cannot interpret input as timestamp.");

    // Emptied so that the check below sees only what the readable text causes.
    statuses.clear();
    focus(stamp);
    stamp->SelectAll();
    type("14.5.2026 15:07");
    focus(other);
    EXPECT_FALSE(pink(stamp));
    EXPECT_TRUE(statuses.empty());
    ASSERT_TRUE(stamp->GetFuzzyTimestamp());
    EXPECT_EQ(stamp->GetFuzzyTimestamp()->timestamp,
              qzDateTime::make_local(year{2026} / 5 / 14, hours{15} + minutes{7}));
}
