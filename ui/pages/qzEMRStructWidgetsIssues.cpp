/*
 * Fills, checks and stores the form for one health issue, and keeps its age and year fields in
 * step using the active patient's date of birth. Leaving one of the two fields parses it, rejects
 * a time that is not in the past and fills in the other; typing in one empties the other.
 * m_syncing marks changes made by the code so that they do not count as typing. Only the age goes
 * to the store: save_job() gathers it with the other fields into one input, the job stores that,
 * and saved() takes over the result or shows the refusal.
 */
#include "qzEMRStructWidgetsIssues.hpp"

#include "qzClinicalRecord.hpp"
#include "qzDateTimeInterval.hpp"
#include "qzDateTimeMatchProviders.hpp"
#include "qzEMRStructItemsLookups.hpp"
#include "qzEMRStructItemsStores.hpp"
#include "qzExceptionHandlingWidgets.hpp"
#include "qzGuiHelpers.hpp"
#include "qzI18N.hpp"
#include "qzLog2.hpp"
#include "qzMatchProvider.hpp"
#include "qzPerson.hpp"
#include "qzPersonPatient.hpp"
#include "qzDispatcherEvents.hpp"
#include "qzTools.hpp"

#include <wx/app.h>
#include <wx/colour.h>

#include <chrono>
#include <functional>
#include <memory>
#include <utility>

namespace qzEMRStructWidgets {

namespace {

const qzLog2::cLogger _log("qz.ui");

using qzEMRStructItems::cHealthIssue;
using qzGuiHelpers::from_wx;
using qzGuiHelpers::to_wx;
using qzI18N::subst;
using qzI18N::tr;
using namespace std::chrono;

using qzGuiHelpers::trimmed;

// Keeps an empty field apart from a stored empty string: it becomes nullopt.
std::optional<std::string> text_or_none(const std::string& text)
{
    return text.empty() ? std::nullopt : std::optional(text);
}

// Counts a month as 30 days, so 2 months and 5 days come to 65 days. The long long factor keeps
// the multiplication from overflowing a 32-bit integer.
qzDateTime::cInterval as_duration(const qzValue::cInterval& i)
{
    return microseconds(i.microseconds) + duration_cast<microseconds>(days(i.days + 30LL * i.months));
}

}  // namespace

// Left alone gives "s", right alone "d", both "sd" and neither nullopt. _refresh_from_existing()
// looks for the same letters when it sets the boxes.
std::optional<std::string> laterality_of(bool left, bool right)
{
    std::string code = std::string(left ? "s" : "") + (right ? "d" : "");
    return text_or_none(code);
}

// Splits the age into whole days and the rest, leaving months at 0 because a plain duration does
// not say how long its months were. 36 hours become 1 day and 43200000000 microseconds.
qzValue::cInterval age_noted_value(qzDateTime::cInterval age)
{
    const auto whole_days = duration_cast<days>(age);
    return {.months = 0,
            .days = static_cast<std::int32_t>(whole_days.count()),
            .microseconds = duration_cast<microseconds>(age - whole_days).count()};
}

// Gives whole days and drops the part below a day, so 2 months, 5 days and 12 hours read "65d".
// The exact value is bound to the field separately.
std::string age_noted_text(const qzValue::cInterval& age)
{
    return std::to_string(duration_cast<days>(as_duration(age)).count()) + "d";
}

// The matchers and callbacks are in place before init_edit_area() runs, so filling the fields can
// already set the callbacks off. That is why the refresh methods raise m_syncing.
cHealthIssueEditAreaPnl::cHealthIssueEditAreaPnl(wxWindow* parent, std::optional<cHealthIssue> issue, wxWindowID id)
    : wxgHealthIssueEditAreaPnl(parent, id)
{
    m_PRW_condition->set_matcher(qzEMRStructItems::health_issue_description_match_provider());
    m_PRW_grouping->set_matcher(qzEMRStructItems::health_issue_grouping_match_provider());
    // The age field offers nothing; it only reads what is typed.
    m_PRW_age_noted->set_matcher(nullptr);
    m_PRW_age_noted->add_callback_on_lose_focus([this] { age_left(); });
    m_PRW_year_noted->add_callback_on_lose_focus([this] { year_left(); });
    // Typing into one of the two makes the other stale.
    m_PRW_age_noted->add_callback_on_modified([this] {
        // The flag is tested now, while the change is happening, and not in the deferred call, by
        // which time it would be back to its old value. The clearing waits until the current event
        // has been handled.
        if (!m_syncing) CallAfter([this] { clear(*m_PRW_year_noted); });
    });
    m_PRW_year_noted->add_callback_on_modified([this] {
        if (!m_syncing) CallAfter([this] { clear(*m_PRW_age_noted); });
    });
    init_edit_area(issue);
}

// Quiet, because otherwise emptying one field could count as typing and empty the one the user is
// working in.
void cHealthIssueEditAreaPnl::clear(qzPhraseWheel::cPhraseWheel& field)
{
    // An empty field is a valid one: nothing noted.
    set_quietly([&] { field.SetText({}, {.suppress_smarts = true}); });
    field.display_as_valid(true);
}

// Puts back the earlier value and not plain false, so a quiet change made inside another one does
// not end the outer one too early.
void cHealthIssueEditAreaPnl::set_quietly(const std::function<void()>& change)
{
    const bool was = std::exchange(m_syncing, true);
    change();
    m_syncing = was;
}

// Empty without an active patient or without a known date of birth. The callers then skip the
// conversion between age and year.
std::optional<qzDateTime::cDateTime> cHealthIssueEditAreaPnl::patient_dob() const
{
    const auto& patient = qzPerson::qzCurrentPatient().patient();
    if (!patient) return std::nullopt;
    return patient->dob();
}

// Runs when the focus leaves the age field. An age that is empty, unreadable or too high also
// empties the year, so the form does not keep a year that no longer matches.
void cHealthIssueEditAreaPnl::age_left()
{
    const std::string text = trimmed(m_PRW_age_noted->GetValue());
    if (text.empty()) {
        clear(*m_PRW_year_noted);
        return;
    }
    const auto age = qzDateTime::str2interval(text);
    if (!age) {
        qzDispatcher::send_statustext(subst(tr("Cannot parse [%s] into valid interval."), {text}), false);
        m_PRW_age_noted->display_as_valid(false);
        clear(*m_PRW_year_noted);
        return;
    }
    const auto dob = patient_dob();
    if (dob) {
        const auto lived = duration_cast<microseconds>(system_clock::now() - dob->utc);
        // An age equal to the time lived so far is refused too: a patient who is 10000 days old
        // can have 9999 days entered, but not 10001.
        if (*age >= lived) {
            const auto& patient = qzPerson::qzCurrentPatient().patient();
            qzDispatcher::send_statustext(
                subst(tr("Health issue cannot have been noted at age %s. Patient is only %s old."),
                      {qzDateTime::format_interval(*age), patient->get_medical_age()}),
                false);
            m_PRW_age_noted->display_as_valid(false);
            clear(*m_PRW_year_noted);
            return;
        }
    }
    m_PRW_age_noted->display_as_valid(true);
    // Binds the parsed value behind the text the user typed, so save_job() can take it without
    // parsing again.
    set_quietly([&] { m_PRW_age_noted->SetText(text, {.data = qzValue::cValue(age_noted_value(*age)), .suppress_smarts = true}); });
    if (dob) {
        // Birth plus age gives the date. Born on 1 January 2000 and aged 31 days leads to 1
        // February 2000, handed over with an accuracy of months.
        qzDateTime::cDateTime noted = *dob;
        noted.utc += *age;
        // Deferred like the clearing set off by typing. Those calls were queued earlier and run
        // first, so they cannot wipe out the year set here.
        CallAfter([this, noted] {
            set_quietly([&] {
                m_PRW_year_noted->SetData(qzDateTimeMatchProviders::fuzzy_to_value(
                    qzDateTime::cFuzzyTimestamp(noted, qzDateTime::acc_months)));
            });
        });
    }
}

// The counterpart of age_left(), with the same rule: a year that is missing, unreadable or not in
// the past empties the age.
void cHealthIssueEditAreaPnl::year_left()
{
    const bool readable = m_PRW_year_noted->is_valid_timestamp();
    const auto year = m_PRW_year_noted->GetFuzzyTimestamp();
    if (!year) {
        // An empty field that reads as valid is not marked, since noting no year is allowed. Text
        // that gives no timestamp is.
        if (!trimmed(m_PRW_year_noted->GetValue()).empty() || !readable) m_PRW_year_noted->display_as_valid(false);
        clear(*m_PRW_age_noted);
        return;
    }
    const auto when = year->get_pydt();
    if (when.utc >= system_clock::now()) {
        qzDispatcher::send_statustext(tr("Condition diagnosed in the future."), false);
        m_PRW_year_noted->display_as_valid(false);
        clear(*m_PRW_age_noted);
        return;
    }
    m_PRW_year_noted->display_as_valid(true);
    if (const auto dob = patient_dob()) {
        // The distance from birth to the noted date: born on 1 January 2000 and noted on 1
        // February 2000 gives 31 days.
        const auto age = duration_cast<microseconds>(when.utc - dob->utc);
        CallAfter([this, age] {
            set_quietly([&] {
                // The text is worded for reading and may be rounded, so the computed age is bound
                // as data and that is what gets saved.
                m_PRW_age_noted->SetText(qzDateTime::format_interval_medically(age),
                                         {.data = qzValue::cValue(age_noted_value(age)), .suppress_smarts = true});
            });
        });
    }
}

// Checks both fields so that each one gets its colour, but puts the focus on the first bad one
// only.
bool cHealthIssueEditAreaPnl::_valid_for_save()
{
    bool valid = true;
    const bool has_condition = !trimmed(m_PRW_condition->GetValue()).empty();
    m_PRW_condition->display_as_valid(has_condition);
    if (!has_condition) {
        m_PRW_condition->SetFocus();
        valid = false;
    }
    const std::string age = trimmed(m_PRW_age_noted->GetValue());
    // An age passes if it is empty, has a bound value or can be parsed. save_job() relies on this
    // when it dereferences the parse result.
    const bool age_ok = age.empty() || !m_PRW_age_noted->data().is_null() || qzDateTime::str2interval(age);
    m_PRW_age_noted->display_as_valid(age_ok);
    if (!age_ok && valid) m_PRW_age_noted->SetFocus();
    return valid && age_ok;
}

// Runs on the GUI thread and returns nullopt when there is nothing to run, either because a field
// is invalid or because a new issue has no active patient to belong to.
std::optional<cHealthIssueEditAreaPnl::cJob> cHealthIssueEditAreaPnl::save_job()
{
    if (!_valid_for_save()) return std::nullopt;
    const auto* existing = data_as<cHealthIssue>();
    const auto& patient = qzPerson::qzCurrentPatient().patient();
    if (existing == nullptr && !patient) {
        qzDispatcher::send_statustext(tr("Cannot create health issue without an active patient."), true);
        return std::nullopt;
    }
    const std::string condition = trimmed(m_PRW_condition->GetValue());
    const auto laterality = laterality_of(m_ChBOX_left->GetValue(), m_ChBOX_right->GetValue());
    const auto summary = text_or_none(trimmed(m_TCTRL_summary->GetValue()));
    const auto certainty = m_PRW_classification->GetData();
    const std::optional<std::string> certainty_code =
        certainty.is_null() ? std::nullopt : std::optional(certainty.as_text());
    const auto grouping = text_or_none(trimmed(m_PRW_grouping->GetValue()));
    std::optional<qzValue::cInterval> age;
    const std::string age_text = trimmed(m_PRW_age_noted->GetValue());
    if (!age_text.empty()) {
        // The bound value comes first because the text can be coarser. Parsing is for text that
        // has no value bound to it yet.
        if (const auto* bound = m_PRW_age_noted->data().get_if<qzValue::cInterval>())
            age = *bound;
        else
            age = age_noted_value(*qzDateTime::str2interval(age_text));
    }
    // An existing issue keeps its own patient and encounter, whoever is active now. A new one
    // takes both from the active patient, whose presence was checked above.
    qzEMRStructItemsStores::cHealthIssueInput in{
        .existing = existing ? std::optional(*existing) : std::nullopt,
        .pk_patient = existing ? existing->pk_patient() : patient->ID(),
        .encounter = existing ? existing->pk_encounter() : patient->get_emr()->active_encounter().pk(),
        .description = condition,
        .laterality = laterality,
        .summary = summary,
        .certainty = certainty_code,
        .grouping = grouping,
        .age_noted = age,
        .is_active = m_ChBOX_active->GetValue(),
        .clinically_relevant = m_ChBOX_relevant->GetValue(),
        .is_operation = m_ChBOX_is_operation->GetValue(),
        .is_confidential = m_ChBOX_confidential->GetValue(),
        .is_cause_of_death = m_ChBOX_caused_death->GetValue()};
    // The job owns its input and does not touch the panel, so it can run on the worker while the
    // form stays on the GUI thread.
    return cJob([in = std::move(in)] { return qzEMRStructItemsStores::store_health_issue(in); });
}

// Returns false when the store refused, after showing its message; the panel then keeps its old
// data and mode.
bool cHealthIssueEditAreaPnl::saved(qzResult::cResult<cHealthIssue> answer)
{
    if (!answer.ok()) {
        _log.warning("health issue not stored: {}", answer.message());
        qzDispatcher::send_statustext(answer.message(), true);
        return false;
    }
    // Taken before set_data(). Once in edit mode, the next save changes this issue and does not
    // create another.
    const bool was_new = mode() != qzEditArea::eMode::edit;
    set_data(std::any(std::move(answer.value())));
    if (was_new) set_mode(qzEditArea::eMode::edit);
    return true;
}

void cHealthIssueEditAreaPnl::save_failed(std::exception_ptr error)
{
    qzExceptionHandlingWidgets::handle_uncaught_exception_wx(error);
}

bool cHealthIssueEditAreaPnl::_refresh_as_new()
{
    // Filling the form is not typing into it.
    const bool was = std::exchange(m_syncing, true);
    // The casts bring the different wheel types to one pointer type, which the braced list needs
    // for the loop.
    for (qzPhraseWheel::cPhraseWheel* w : {static_cast<qzPhraseWheel::cPhraseWheel*>(m_PRW_condition),
                                           static_cast<qzPhraseWheel::cPhraseWheel*>(m_PRW_classification),
                                           m_PRW_grouping, m_PRW_age_noted,
                                           static_cast<qzPhraseWheel::cPhraseWheel*>(m_PRW_year_noted)})
        w->SetText({}, {.suppress_smarts = true});
    m_TCTRL_summary->ChangeValue(wxString());
    for (wxCheckBox* box : {m_ChBOX_left, m_ChBOX_right, m_ChBOX_active, m_ChBOX_is_operation, m_ChBOX_confidential,
                            m_ChBOX_caused_death})
        box->SetValue(false);
    // The one box that starts ticked: a new issue counts as relevant until the user says
    // otherwise.
    m_ChBOX_relevant->SetValue(true);
    m_PRW_condition->SetFocus();
    m_syncing = was;
    return true;
}

// Returns false before touching m_syncing when the panel holds no issue, so the flag is not left
// raised.
bool cHealthIssueEditAreaPnl::_refresh_from_existing()
{
    const auto* issue = data_as<cHealthIssue>();
    if (issue == nullptr) return false;
    const bool was = std::exchange(m_syncing, true);
    m_PRW_condition->SetText(issue->description(), {.suppress_smarts = true});
    m_PRW_condition->display_as_valid(true);
    const std::string side = issue->laterality().value_or("");
    m_ChBOX_left->SetValue(side.find('s') != std::string::npos);
    m_ChBOX_right->SetValue(side.find('d') != std::string::npos);
    if (const auto& code = issue->diagnostic_certainty_classification())
        m_PRW_classification->SetText(qzEMRStructItems::diagnostic_certainty_classification2str(code),
                                      {.data = qzValue::cValue(*code), .suppress_smarts = true});
    else
        m_PRW_classification->SetText({}, {.suppress_smarts = true});
    m_PRW_grouping->SetText(issue->grouping().value_or(""), {.suppress_smarts = true});
    m_TCTRL_summary->ChangeValue(to_wx(issue->summary().value_or("")));
    // The stored interval is bound unchanged, so an age the user does not touch is saved as it
    // was, including any part below a day that the text leaves out.
    if (const auto& age = issue->age_noted())
        m_PRW_age_noted->SetText(age_noted_text(*age), {.data = qzValue::cValue(*age), .suppress_smarts = true});
    else
        m_PRW_age_noted->SetText({}, {.suppress_smarts = true});
    m_PRW_age_noted->display_as_valid(true);
    // Starts empty because no year is stored with the issue. Leaving the age field fills it in
    // when the date of birth is known.
    m_PRW_year_noted->SetText({}, {.suppress_smarts = true});
    m_ChBOX_active->SetValue(issue->is_active());
    m_ChBOX_relevant->SetValue(issue->clinically_relevant());
    m_ChBOX_is_operation->SetValue(issue->is_operation());
    m_ChBOX_confidential->SetValue(issue->is_confidential());
    m_ChBOX_caused_death->SetValue(issue->is_cause_of_death());
    m_PRW_condition->SetFocus();
    m_syncing = was;
    return true;
}

// Blocks until the dialog is closed and returns true when it ended with OK. Single entry is set
// only when an existing issue is edited, not when a new one is added.
bool edit_health_issue(wxWindow* parent, const std::optional<cHealthIssue>& issue)
{
    if (parent == nullptr && wxTheApp != nullptr) parent = wxTheApp->GetTopWindow();
    auto* pnl = new cHealthIssueEditAreaPnl(parent, issue);
    qzEditAreaTasks::cTaskEditAreaDlg2 dlg(
        parent, pnl,
        {.title = issue ? tr("Editing a health issue") : tr("Adding a new health issue"),
         .single_entry = issue.has_value()});
    return dlg.ShowModal() == wxID_OK;
}

}  // namespace qzEMRStructWidgets
