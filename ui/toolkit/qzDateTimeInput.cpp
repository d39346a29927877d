/*
 * Two entry fields, one for dates and one for fuzzy timestamps, that keep a typed value beside the
 * text the user sees, plus the calendar dialog of the date field. Values set by code are converted
 * to the field's own type first, and data that cannot be converted throws. Typed text without a
 * chosen match has no data until bind_interpretation tries to read it, which happens when the
 * focus leaves, during validity checks and, for dates, in GetData. The plain getters date() and
 * GetFuzzyTimestamp() do not interpret, so straight after typing they can return nothing.
 */
#include "qzDateTimeInput.hpp"

#include "qzGuiHelpers.hpp"
#include "qzI18N.hpp"
#include "qzLog2.hpp"
#include "qzTools.hpp"

#include <wx/button.h>
#include <wx/calctrl.h>
#include <wx/panel.h>
#include <wx/sizer.h>

#include <cctype>
#include <stdexcept>

namespace qzDateTimeInput {

namespace {

const qzLog2::cLogger _log("qz.ui");

using qzDateTime::cDateTime;
using qzDateTime::cFuzzyTimestamp;
using qzDateTimeMatchProviders::at_date_input_time;
using qzDateTimeMatchProviders::date_of_value;
using qzDateTimeMatchProviders::format_date_for_field;
using qzDateTimeMatchProviders::fuzzy_of_value;
using qzGuiHelpers::from_wx;
using qzGuiHelpers::to_wx;
using qzValue::cValue;

}  // namespace

// ---------------------------------------------------------------------------
// calendar

cCalendarDatePickerDlg::cCalendarDatePickerDlg(wxWindow* parent)
    : wxDialog(parent, wxID_ANY, to_wx(qzI18N::tr("Pick a date ...")))
{
    // The dialog owns the panel, and the panel owns the controls: wxWidgets deletes children with
    // their parent, so nothing is deleted here.
    auto* panel = new wxPanel(this);
    cal = new wxCalendarCtrl(panel, wxID_ANY);
#ifndef __WXMSW__
    // the natural size cuts off the week day names on GTK
    wxSize best = cal->GetBestSize();
    best.IncBy(25, 0);
    // The widened size is also set as the minimum, otherwise the sizer could lay the calendar out
    // at its natural width again.
    cal->SetMinSize(best);
    cal->SetSize(best);
#endif
    auto* ok = new wxButton(panel, wxID_OK);
    auto* cancel = new wxButton(panel, wxID_CANCEL);
    ok->SetDefault();

    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    buttons->AddStretchSpacer();
    buttons->Add(ok, wxSizerFlags().Border(wxALL, 2));
    buttons->Add(cancel, wxSizerFlags().Border(wxALL, 2));
    buttons->AddStretchSpacer();

    auto* szr = new wxBoxSizer(wxVERTICAL);
    szr->Add(cal);
    szr->Add(buttons, wxSizerFlags(1).Expand().Border(wxALL, 10));
    panel->SetSizer(szr);
    // The order matters: the panel is fitted to its sizer first, then the dialog takes over the
    // panel's size.
    szr->Fit(panel);
    SetClientSize(panel->GetSize());

    cal->Bind(wxEVT_KEY_DOWN, &cCalendarDatePickerDlg::on_calendar_key, this);
    cal->SetFocus();
}

// Handles the keys that leave the calendar. They are not skipped, so the calendar does not process
// them too. All others are skipped and keep their usual effect, such as the arrow keys moving the
// date. Enter and Escape end the dialog with the same codes as its two buttons, which is what
// pick_from_calendar tests.
void cCalendarDatePickerDlg::on_calendar_key(wxKeyEvent& event)
{
    switch (event.GetKeyCode()) {
        case WXK_TAB:
            cal->Navigate(event.ShiftDown() ? wxNavigationKeyEvent::IsBackward : wxNavigationKeyEvent::IsForward);
            return;
        case WXK_RETURN:
        case WXK_NUMPAD_ENTER:
            qzGuiHelpers::end_dialog(this, wxID_OK);
            return;
        case WXK_ESCAPE:
            qzGuiHelpers::end_dialog(this, wxID_CANCEL);
            return;
        default:
            event.Skip();
    }
}

// ---------------------------------------------------------------------------
// date input

cDateInputPhraseWheel::cDateInputPhraseWheel(wxWindow* parent, wxWindowID id, const wxString& value,
                                             const wxPoint& pos, const wxSize& size, long style)
    : cPhraseWheel(parent, id, value, pos, size, style)
{
    matcher = std::make_shared<cDateMatchProvider>();
    // No separators: the whole text counts as one phrase, so blanks or commas inside a date do not
    // split it.
    set_phrase_separators(std::nullopt);
    set_static_tooltip_extra(qzI18N::tr("<ALT-C>: pick from calendar"));
}

void cDateInputPhraseWheel::SetValue(const std::optional<cDateTime>& value)
{
    if (!value) {
        SetValue(wxString());
        if (!data().is_null()) set_data({});  // no text event when the text was empty already
        return;
    }
    // Text and data are both made from this adjusted value, so they cannot disagree about the day.
    const cDateTime d = at_date_input_time(*value);
    SetText(format_date_for_field(d), {.data = cValue(d)});
}

// Needed beside the overload for dates, because declaring that one hides the base's SetValue in
// this class. It sets text only and binds no date.
void cDateInputPhraseWheel::SetValue(const wxString& value) { cPhraseWheel::SetValue(value); }

// Text given along with a date is shown as it stands, and the date is formatted only if that text
// is blank. Data that is no date throws before the field is changed. With null data just the text
// is passed on.
bool cDateInputPhraseWheel::SetText(const std::string& value, qzPhraseWheel::cSetTextOptions options)
{
    std::string shown = value;
    if (!options.data.is_null()) {
        std::optional<cDateTime> d = date_of_value(options.data);
        if (!d) throw std::invalid_argument("[" + class_name() + "]: data is no date: " + options.data.to_text());
        options.data = cValue(*d);
        if (qzTools::is_blank(shown)) shown = format_date_for_field(*d);
    }
    return cPhraseWheel::SetText(shown, std::move(options));
}

// Null clears text and data. Otherwise the text is rewritten from the date, and the base's SetText
// is called directly because the conversion is already done.
bool cDateInputPhraseWheel::SetData(const cValue& data)
{
    if (data.is_null()) {
        cPhraseWheel::SetText({}, {.suppress_smarts = true});
        set_data({});
        return true;
    }
    std::optional<cDateTime> d = date_of_value(data);
    if (!d) throw std::invalid_argument("[" + class_name() + "]: data is no date: " + data.to_text());
    return cPhraseWheel::SetText(format_date_for_field(*d), {.data = cValue(*d)});
}

// Data already present wins and is never replaced, so repeated calls do no harm to a chosen match.
// Text that cannot be read leaves the data null, and callers test for that.
void cDateInputPhraseWheel::bind_interpretation()
{
    if (!data().is_null() || !matcher) return;
    set_data(qzDateTimeMatchProviders::interpret_text(*matcher, text()));
}

// Not a pure read: it may bind data, so that a date typed but never picked from the list is still
// returned.
cValue cDateInputPhraseWheel::GetData()
{
    bind_interpretation();
    return cPhraseWheel::GetData();
}

bool cDateInputPhraseWheel::is_valid_timestamp(bool allow_empty)
{
    using qzDateTimeMatchProviders::eDateValidity;
    bool valid = false;
    // Data, text and `allow_empty` settle the clear cases. Only when they don't is the text
    // interpreted, and it is valid if that produced data. Whatever the outcome, the field's
    // display is updated, so calling this has a visible effect.
    switch (qzDateTimeMatchProviders::date_validity(!data().is_null(), text(), allow_empty)) {
        case eDateValidity::valid:
            valid = true;
            break;
        case eDateValidity::invalid:
            valid = false;
            break;
        case eDateValidity::interpret:
            bind_interpretation();
            valid = !data().is_null();
            break;
    }
    display_as_valid(valid);
    return valid;
}

// Returns the bound date only. Call GetData or is_valid_timestamp first if the user may have just
// typed.
std::optional<cDateTime> cDateInputPhraseWheel::date()
{
    if (const auto* d = data().get_if<cDateTime>()) return *d;
    return std::nullopt;
}

void cDateInputPhraseWheel::set_date(const cDateTime& date) { SetData(cValue(at_date_input_time(date))); }

bool cDateInputPhraseWheel::pick_from_calendar()
{
    wxDateTime picked;
    int rc = wxID_CANCEL;
    {
        cCalendarDatePickerDlg dlg(this);
        dlg.CentreOnScreen();
        rc = dlg.ShowModal();
        // Copied out while the dialog still exists, as it is destroyed at the end of this block.
        picked = dlg.cal->GetDate();
    }
    // Cancelling leaves the field's text and data as they were.
    if (rc != wxID_OK || !picked.IsValid()) return false;
    // wxDateTime counts months from 0, so 14 March is passed on with month 2. No one is added
    // here.
    const cDateTime d =
        at_date_input_time(qzDateTime::wxDate2py_dt(picked.GetYear(), static_cast<int>(picked.GetMonth()), picked.GetDay()));
    SetText(format_date_for_field(d), {.data = cValue(d)});
    return true;
}

std::string cDateInputPhraseWheel::_picklist_selection2display_string()
{
    if (picklist() == nullptr) return {};
    const cValue picked = picklist()->GetSelectedItemData();
    // A picked date is written in the field's own format, not with the label it had in the list.
    // The label serves only for items whose data is no date.
    if (const auto* d = picked.get_if<cDateTime>()) return format_date_for_field(*d);
    return picklist()->get_selected_item_label().value_or(std::string());
}

std::optional<std::string> cDateInputPhraseWheel::_get_data_tooltip()
{
    const auto* d = data().get_if<cDateTime>();
    if (d == nullptr) return std::string();  // the static part alone
    return qzDateTime::pydt_strftime(*d, {.format = "%A, %d. %B %Y (%x)", .accuracy = qzDateTime::acc_days});
}

void cDateInputPhraseWheel::on_key_down(wxKeyEvent& event)
{
    const int key = event.GetKeyCode();
    // Alt+K works like Alt+C, though the tooltip names only the latter. The event goes no further,
    // even if the calendar is cancelled.
    if (event.AltDown() && (key == 'C' || key == 'c' || key == 'K' || key == 'k')) {
        pick_from_calendar();
        return;
    }
    cPhraseWheel::on_key_down(event);
}

void cDateInputPhraseWheel::on_lose_focus(wxFocusEvent& event)
{
    // Must come before the base's handling, so that it already finds the data of a readable text.
    bind_interpretation();
    cPhraseWheel::on_lose_focus(event);
}

// ---------------------------------------------------------------------------
// timestamp input

cFuzzyTimestampInput::cFuzzyTimestampInput(wxWindow* parent, wxWindowID id, const wxString& value,
                                           const wxPoint& pos, const wxSize& size, long style)
    : cPhraseWheel(parent, id, value, pos, size, style)
{
    matcher = std::make_shared<cMatchProvider_FuzzyTimestamp>();
    set_phrase_separators(std::nullopt);
    // Makes the base object to text without data. on_lose_focus lifts this for blank text.
    selection_only = true;
    selection_only_error_msg = qzI18N::tr("Cannot interpret input as timestamp.");
}

// Works as in the date field: given text is kept, and a blank one is replaced by the timestamp in
// its accurate format.
bool cFuzzyTimestampInput::SetText(const std::string& value, qzPhraseWheel::cSetTextOptions options)
{
    std::string shown = value;
    if (!options.data.is_null()) {
        std::optional<cFuzzyTimestamp> ts = fuzzy_of_value(options.data);
        if (!ts) throw std::invalid_argument("[" + class_name() + "]: data is no timestamp: " + options.data.to_text());
        options.data = fuzzy_to_value(*ts);
        if (qzTools::is_blank(shown)) shown = ts->format_accurately();
    }
    return cPhraseWheel::SetText(shown, std::move(options));
}

bool cFuzzyTimestampInput::SetData(const cValue& data)
{
    if (data.is_null()) {
        cPhraseWheel::SetText({}, {.suppress_smarts = true});
        set_data({});
        return true;
    }
    std::optional<cFuzzyTimestamp> ts = fuzzy_of_value(data);
    if (!ts) throw std::invalid_argument("[" + class_name() + "]: data is no timestamp: " + data.to_text());
    return cPhraseWheel::SetText(ts->format_accurately(), {.data = fuzzy_to_value(*ts)});
}

void cFuzzyTimestampInput::bind_interpretation()
{
    if (!data().is_null() || !matcher) return;
    set_data(qzDateTimeMatchProviders::interpret_text(*matcher, text()));
}

// Blank text counts as valid, so true does not promise a timestamp: GetFuzzyTimestamp may still be
// empty. Unlike the date field's check, this one leaves the display alone.
bool cFuzzyTimestampInput::is_valid_timestamp()
{
    if (!data().is_null()) return true;
    if (qzTools::is_blank(text())) return true;
    bind_interpretation();
    return !data().is_null();
}

std::optional<cFuzzyTimestamp> cFuzzyTimestampInput::GetFuzzyTimestamp() { return value_to_fuzzy(data()); }

std::string cFuzzyTimestampInput::_picklist_selection2display_string()
{
    if (picklist() == nullptr) return {};
    if (auto ts = value_to_fuzzy(picklist()->GetSelectedItemData())) return ts->format_accurately();
    return picklist()->get_selected_item_label().value_or(std::string());
}

void cFuzzyTimestampInput::on_lose_focus(wxFocusEvent& event)
{
    bind_interpretation();
    // A blank timestamp is no timestamp yet, not a wrong one: the field
    // stays valid, so the check must not hold "no selection" against it.
    struct cRestore {
        bool& flag;
        bool value;
        // Restores the flag on every way out, also when the base's handler throws. `value` was
        // copied before the flag is lowered below.
        ~cRestore() { flag = value; }
    } restore{selection_only, selection_only};
    if (qzTools::is_blank(text())) selection_only = false;
    cPhraseWheel::on_lose_focus(event);
}

}  // namespace qzDateTimeInput
