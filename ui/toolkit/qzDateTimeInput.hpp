#pragma once
// The two fields through which every date and timestamp is entered: phrase
// wheels whose pick lists offer interpretations of the typed text ("14."
// the 14th of this, next or last month) rather than stored entries.
//
//   auto* dob = new qzDateTimeInput::cDateInputPhraseWheel(panel);
//   dob->SetValue(patient_dob);                 // std::optional<cDateTime>
//   if (!dob->is_valid_timestamp(false)) ...;   // pink when it is not
//   std::optional<cDateTime> d = dob->date();
//
//   auto* started = new qzDateTimeInput::cFuzzyTimestampInput(panel);
//   started->SetData(qzDateTimeInput::fuzzy_to_value(encounter_start));
//   std::optional<cFuzzyTimestamp> ts = started->GetFuzzyTimestamp();
//
// A date entered here is a zoned date-time at 11:11:11.111111, the mark of a
// date without a meaningful time (see qzDateTimeMatchProviders.hpp). The
// window-free rules live in qzDateTimeMatchProviders.

#include "qzDateTimeMatchProviders.hpp"
#include "qzPhraseWheel.hpp"

#include <wx/calctrl.h>
#include <wx/dialog.h>

#include <optional>
#include <string>

namespace qzDateTimeInput {

using qzDateTimeMatchProviders::cDateMatchProvider;
using qzDateTimeMatchProviders::cMatchProvider_FuzzyTimestamp;
using qzDateTimeMatchProviders::fuzzy_to_value;
using qzDateTimeMatchProviders::value_to_fuzzy;

// "Pick a date ...": a calendar with OK and Cancel; `cal` holds the date
// after the dialog ended. Return and keypad Enter on the calendar end it with
// OK, Escape with Cancel, Tab moves on.
class cCalendarDatePickerDlg : public wxDialog {
public:
    explicit cCalendarDatePickerDlg(wxWindow* parent);
    wxCalendarCtrl* cal = nullptr;

private:
    void on_calendar_key(wxKeyEvent& event);
};

class cDateInputPhraseWheel : public qzPhraseWheel::cPhraseWheel {
public:
    explicit cDateInputPhraseWheel(wxWindow* parent, wxWindowID id = wxID_ANY, const wxString& value = {},
                                   const wxPoint& pos = wxDefaultPosition, const wxSize& size = wxDefaultSize,
                                   long style = 0);

    // A date-time: moved to the fixed time and bound with its text, without
    // reactions; none: empty text (unbinding as typing does).
    void SetValue(const std::optional<qzDateTime::cDateTime>& value);
    // Text: set with the usual reactions of typing.
    void SetValue(const wxString& value) override;

    // Data may be a date-time (kept as it is) or a fuzzy timestamp (its
    // date-time at the fixed time); a blank value shows the date.
    bool SetText(const std::string& value = {}, qzPhraseWheel::cSetTextOptions options = {}) override;
    // Null empties and unbinds; otherwise as for SetText. A value that holds
    // no date is std::invalid_argument.
    bool SetData(const qzValue::cValue& data) override;
    // Binds the text's one interpretation first when nothing is bound.
    qzValue::cValue GetData() override;

    // Colours the field as it decides: bound, or blank when allowed, or the
    // text reads as exactly one date.
    bool is_valid_timestamp(bool allow_empty = true);

    // The bound date.
    std::optional<qzDateTime::cDateTime> date();
    // Binds the date at the fixed time and shows it.
    void set_date(const qzDateTime::cDateTime& date);

    // What Alt+C / Alt+K do: the calendar, modal, centred on the screen; an
    // OK with a valid date binds it. True when a date was taken.
    bool pick_from_calendar();

protected:
    std::string _picklist_selection2display_string() override;
    std::optional<std::string> _get_data_tooltip() override;
    void on_key_down(wxKeyEvent& event) override;
    void on_lose_focus(wxFocusEvent& event) override;

private:
    void bind_interpretation();
};

class cFuzzyTimestampInput : public qzPhraseWheel::cPhraseWheel {
public:
    explicit cFuzzyTimestampInput(wxWindow* parent, wxWindowID id = wxID_ANY, const wxString& value = {},
                                  const wxPoint& pos = wxDefaultPosition, const wxSize& size = wxDefaultSize,
                                  long style = 0);

    // Data may be a fuzzy timestamp (fuzzy_to_value()) or a date-time
    // (wrapped at full accuracy); a blank value shows the timestamp.
    bool SetText(const std::string& value = {}, qzPhraseWheel::cSetTextOptions options = {}) override;
    // Null empties and unbinds. A value that holds no timestamp is
    // std::invalid_argument.
    bool SetData(const qzValue::cValue& data) override;

    // Bound, blank, or the text reads as exactly one timestamp (then bound).
    // Leaves the colour alone.
    bool is_valid_timestamp();

    // The bound value as a fuzzy timestamp.
    std::optional<qzDateTime::cFuzzyTimestamp> GetFuzzyTimestamp();

protected:
    std::string _picklist_selection2display_string() override;
    void on_lose_focus(wxFocusEvent& event) override;

private:
    void bind_interpretation();
};

}  // namespace qzDateTimeInput
