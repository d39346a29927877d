/*
 * Lets the user list, add, edit and delete the procedures of the active patient. The list manager
 * opens the editor panel in a modal dialog; the panel is filled by one of the refresh methods, and
 * reactions to leaving a field keep stay against location and end date against the ongoing box
 * consistent. On saving, save_job validates, copies the fields into a plain input and returns a
 * job that stores it, and saved or save_failed takes the outcome. A chosen stay excludes a
 * location and an episode of its own, a rule shared by the reactions, the check, the save and the
 * refill.
 */
#include "qzEMRStructWidgetsProcedures.hpp"

#include "qzClinicalRecord.hpp"
#include "qzDateTime.hpp"
#include "qzDispatcherEvents.hpp"
#include "qzEMRStructItemsLookups.hpp"
#include "qzEMRStructItemsStores.hpp"
#include "qzEMRStructWidgetsStays.hpp"
#include "qzExceptionHandlingWidgets.hpp"
#include "qzGuiHelpers.hpp"
#include "qzI18N.hpp"
#include "qzLog2.hpp"
#include "qzMatchProvider.hpp"
#include "qzPersonPatient.hpp"
#include "qzTools.hpp"

#include <wx/app.h>

#include <utility>

namespace qzEMRStructWidgets {

namespace {

const qzLog2::cLogger _log("qz.ui");

using qzEMRStructItems::cHospitalStay;
using qzEMRStructItems::cPerformedProcedure;
using qzGuiHelpers::from_wx;
using qzGuiHelpers::to_wx;
using qzI18N::tr;
using qzValue::cValue;

using qzGuiHelpers::trimmed;

std::string day(const qzDateTime::cDateTime& when)
{
    return qzDateTime::pydt_strftime(when, {.format = "%Y-%m-%d", .accuracy = qzDateTime::acc_days});
}

// Falls back to the application's top window, and to null when there is no application object, so
// callers may pass null.
wxWindow* parent_or_top(wxWindow* parent)
{
    if (parent != nullptr) return parent;
    return wxTheApp != nullptr ? wxTheApp->GetTopWindow() : nullptr;
}

// Changes the thresholds on the provider passed in and returns that same object, so it can be used
// inline in set_matcher.
std::shared_ptr<qzMatchProvider::cMatchProvider> texts_matcher(
    std::shared_ptr<qzMatchProvider::cMatchProvider_SQL2> matcher)
{
    matcher->setThresholds(2, 4, 6);
    return matcher;
}

}  // namespace

// ---- the stay wheel -------------------------------------------------------------------

cHospitalStayPhraseWheel::cHospitalStayPhraseWheel(wxWindow* parent, wxWindowID id, const wxString& value,
                                                   const wxPoint& pos, const wxSize& size, long style)
    : cPhraseWheel(parent, id, value, pos, size, style)
{
    auto matcher = qzEMRStructItems::hospital_stay_match_provider();
    matcher->setThresholds(3, 4, 6);
    set_matcher(matcher);
    selection_only = true;
    // The patient at the time it is built: the wheel lives inside a modal
    // editor of that patient's procedures.
    set_patient(qzPerson::qzCurrentPatient().pk_identity());
}

// Without a patient the context still gets a value, the no-patient constant, so "pat" is never
// left unset or at the previous patient.
void cHospitalStayPhraseWheel::set_patient(std::optional<std::int64_t> pk_patient)
{
    set_context("pat", cValue(pk_patient.value_or(qzEMRStructItems::k_no_patient_context)));
}

// ---- the editor -----------------------------------------------------------------------

cProcedureEAPnl::cProcedureEAPnl(wxWindow* parent, std::optional<cPerformedProcedure> procedure, wxWindowID id)
    : wxgProcedureEAPnl(parent, id)
{
    m_PRW_location->set_matcher(texts_matcher(qzEMRStructItems::procedure_location_match_provider()));
    m_PRW_procedure->set_matcher(texts_matcher(qzEMRStructItems::performed_procedure_match_provider()));

    m_PRW_hospital_stay->add_callback_on_lose_focus([this] { on_stay_chosen(); });
    m_PRW_location->add_callback_on_lose_focus([this] { on_location_left(); });
    m_DPRW_date->add_callback_on_lose_focus([this] { on_date_left(); });
    m_DPRW_end->add_callback_on_lose_focus([this] { on_end_left(); });
    m_CHBOX_ongoing->Bind(wxEVT_CHECKBOX, [this](wxCommandEvent&) { on_ongoing_toggled(); });
    m_BTN_add_stay->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { add_stay(); });

    // Comes after the matchers and callbacks are in place. A filling through _refresh_as_new
    // leaves m_colour_only set, which would silence the message of the first real save, hence the
    // reset below.
    init_edit_area(procedure);
    // The first filling is not followed by a check.
    m_colour_only = false;
}

// Blank and unreadable entries both give nullopt. Callers that must tell them apart look at the
// field's text as well.
std::optional<qzDateTime::cDateTime> cProcedureEAPnl::timestamp_of(qzDateTimeInput::cFuzzyTimestampInput& field)
{
    if (trimmed(field.GetValue()).empty() || !field.is_valid_timestamp()) return std::nullopt;
    auto fuzzy = field.GetFuzzyTimestamp();
    if (!fuzzy) return std::nullopt;
    return fuzzy->get_pydt();
}

// Goes by the data bound to the wheel, not by its text: typed text without a selected stay counts
// as no stay.
std::optional<std::int64_t> cProcedureEAPnl::chosen_stay()
{
    const auto data = m_PRW_hospital_stay->GetData();
    if (data.is_null()) return std::nullopt;
    return data.as_int();
}

// The old text is cleared first, so the label never shows the details of one stay while those of
// another are being read.
void cProcedureEAPnl::show_stay_details(std::optional<std::int64_t> pk_stay)
{
    m_LBL_hospital_details->SetLabel(wxString());
    if (!pk_stay) {
        // Without this a read still under way could fill in the details of a stay that is no
        // longer chosen.
        m_stay_read.cancel();
        return;
    }
    // The job captures the key by value and touches no widget; the label is set in the answer
    // callback, followed by a new layout because the text may need a different size.
    m_stay_read.submit([pk = *pk_stay] { return cHospitalStay::load_existing(pk).format(); },
                       [this](std::string details) {
                           m_LBL_hospital_details->SetLabel(to_wx(details));
                           Layout();
                       },
                       [](std::exception_ptr e) { qzExceptionHandlingWidgets::handle_uncaught_exception_wx(e); });
}

// With a stay chosen, location and episode are emptied and locked, as the stay stands for both.
// Without one, leftover text in the wheel is dropped and both fields open again, keeping what they
// hold.
void cProcedureEAPnl::on_stay_chosen()
{
    const auto stay = chosen_stay();
    if (!stay) {
        m_PRW_hospital_stay->SetText({}, {.suppress_smarts = true});
        m_PRW_location->Enable(true);
        m_PRW_episode->Enable(true);
        show_stay_details(std::nullopt);
        return;
    }
    m_PRW_location->SetText({}, {.suppress_smarts = true});
    m_PRW_location->Enable(false);
    m_PRW_episode->SetText({}, {.suppress_smarts = true});
    m_PRW_episode->Enable(false);
    show_stay_details(stay);
}

// The counterpart of on_stay_chosen: a location typed in empties and locks the stay wheel, and a
// blank one unlocks it. The wheel is marked valid since an earlier complaint about it no longer
// applies.
void cProcedureEAPnl::on_location_left()
{
    if (trimmed(m_PRW_location->GetValue()).empty()) {
        m_PRW_hospital_stay->Enable(true);
        return;
    }
    m_PRW_hospital_stay->SetText({}, {.suppress_smarts = true});
    m_PRW_hospital_stay->Enable(false);
    m_PRW_hospital_stay->display_as_valid(true);
    show_stay_details(std::nullopt);
}

// Only colours the field, and only when both dates can be read. Nothing is blocked here, as
// _valid_for_save judges the dates afresh.
void cProcedureEAPnl::on_date_left()
{
    const auto start = timestamp_of(*m_DPRW_date);
    const auto end = timestamp_of(*m_DPRW_end);
    if (start && end && !(*start < *end)) m_DPRW_date->display_as_valid(false);
}

// A readable end decides the ongoing box: it is ticked if the end lies in the future, cleared
// otherwise, and locked either way. Only a blank end gives the box back to the user.
void cProcedureEAPnl::on_end_left()
{
    if (trimmed(m_DPRW_end->GetValue()).empty()) {
        m_CHBOX_ongoing->Enable(true);
        m_DPRW_end->display_as_valid(true);
        return;
    }
    const auto end = timestamp_of(*m_DPRW_end);
    // An unreadable end says nothing about ongoing, so the box and the field's mark stay as they
    // are.
    if (!end) return;
    m_CHBOX_ongoing->Enable(false);
    m_CHBOX_ongoing->SetValue(*end > qzDateTime::pydt_now_here());
    const auto start = timestamp_of(*m_DPRW_date);
    // A blank start leaves nothing to compare and passes; a start that is filled but unreadable
    // fails. With start 2024-03-01 and end 2024-03-05 the end is shown as valid.
    m_DPRW_end->display_as_valid(trimmed(m_DPRW_date->GetValue()).empty() || (start && *start < *end));
}

// Ticking the box demands a blank end or one in the future; an end that is past or unreadable is
// marked. Unticking changes no marks.
void cProcedureEAPnl::on_ongoing_toggled()
{
    if (!m_CHBOX_ongoing->GetValue()) return;
    if (trimmed(m_DPRW_end->GetValue()).empty()) {
        m_DPRW_end->display_as_valid(true);
        return;
    }
    const auto end = timestamp_of(*m_DPRW_end);
    m_DPRW_end->display_as_valid(end && *end > qzDateTime::pydt_now_here());
}

void cProcedureEAPnl::show_all_valid()
{
    // The casts are needed because a braced list in a range-for must have elements of one single
    // type.
    for (qzPhraseWheel::cPhraseWheel* w :
         {static_cast<qzPhraseWheel::cPhraseWheel*>(m_PRW_procedure), static_cast<qzPhraseWheel::cPhraseWheel*>(m_DPRW_date),
          static_cast<qzPhraseWheel::cPhraseWheel*>(m_DPRW_end), static_cast<qzPhraseWheel::cPhraseWheel*>(m_PRW_location),
          static_cast<qzPhraseWheel::cPhraseWheel*>(m_PRW_episode),
          static_cast<qzPhraseWheel::cPhraseWheel*>(m_PRW_hospital_stay)})
        w->display_as_valid(true);
}

// Carries on after a failed rule so that each wrong field gets its mark in one pass, and marks the
// good ones valid again.
bool cProcedureEAPnl::_valid_for_save()
{
    // Reads and clears the flag in one step, so exactly one check after an emptied form stays
    // silent and the next reports as usual.
    const bool quiet = std::exchange(m_colour_only, false);
    bool valid = true;
    const auto start = timestamp_of(*m_DPRW_date);
    m_DPRW_date->display_as_valid(start.has_value());
    if (!start) valid = false;

    m_DPRW_end->display_as_valid(true);
    if (const auto end = timestamp_of(*m_DPRW_end)) {
        // An end at the start is a one-off procedure.
        if (start && *end < *start) {
            m_DPRW_end->display_as_valid(false);
            valid = false;
        }
        // Ongoing contradicts an end that has passed, so the end is marked even if it is later
        // than the start.
        if (m_CHBOX_ongoing->GetValue() && *end < qzDateTime::pydt_now_here()) {
            m_DPRW_end->display_as_valid(false);
            valid = false;
        }
    } else if (!trimmed(m_DPRW_end->GetValue()).empty()) {
        m_DPRW_end->display_as_valid(false);
        valid = false;
    }

    const auto stay = chosen_stay();
    // A procedure outside a stay needs an episode picked from the wheel, since save_job stores its
    // key; a typed name alone is not enough.
    if (!stay) {
        const bool has_episode = !m_PRW_episode->GetData().is_null();
        m_PRW_episode->display_as_valid(has_episode);
        if (!has_episode) valid = false;
    } else {
        m_PRW_episode->display_as_valid(true);
    }

    const bool has_procedure = !trimmed(m_PRW_procedure->GetValue()).empty();
    m_PRW_procedure->display_as_valid(has_procedure);
    if (!has_procedure) valid = false;

    const bool has_location = !trimmed(m_PRW_location->GetValue()).empty();
    // Exactly one of the two must be given. Both set gives true != true, neither gives false !=
    // false, and each is refused with both fields marked.
    const bool one_place = stay.has_value() != has_location;
    m_PRW_hospital_stay->display_as_valid(one_place);
    m_PRW_location->display_as_valid(one_place);
    if (!one_place) valid = false;

    if (!valid && !quiet) qzDispatcher::send_statustext(tr("Cannot save procedure."), true);
    return valid;
}

// Runs the check first because the unguarded reads further down depend on it. Each widget is read
// here, so the job works on its own copy and needs no access to the dialog.
std::optional<cProcedureEAPnl::cJob> cProcedureEAPnl::save_job()
{
    if (!_valid_for_save()) return std::nullopt;
    qzEMRStructItemsStores::cProcedureInput d;
    if (mode() == qzEditArea::eMode::edit) {
        if (const auto* p = data_as<cPerformedProcedure>()) d.existing = *p;
    }
    // Tests for the record rather than the mode, so an edit without data is treated as a new
    // procedure. A new one is filed under the patient's active encounter.
    if (!d.existing) {
        const auto& patient = qzPerson::qzCurrentPatient().patient();
        if (!patient) {
            qzDispatcher::send_statustext(tr("Cannot save procedure."), true);
            return std::nullopt;
        }
        d.encounter = patient->get_emr()->active_encounter().pk();
    }
    d.stay = chosen_stay();
    // With a stay, episode and location are left unset in the input. Without one, the check has
    // already made sure that the episode wheel holds a key.
    if (!d.stay) {
        d.episode = m_PRW_episode->GetData().as_int();
        d.location = trimmed(m_PRW_location->GetValue());
    }
    d.procedure = trimmed(m_PRW_procedure->GetValue());
    // The dereference relies on _valid_for_save having refused a missing or unreadable start.
    d.when = *timestamp_of(*m_DPRW_date);
    d.end = timestamp_of(*m_DPRW_end);
    d.ongoing = m_CHBOX_ongoing->GetValue();
    return cJob([d = std::move(d)] { return qzEMRStructItemsStores::store_procedure(d); });
}

// A refusal is logged and shown, and the form is left untouched for another try. On success the
// stored record replaces the one held by the editor.
bool cProcedureEAPnl::saved(qzResult::cResult<qzEMRStructItems::cPerformedProcedure> answer)
{
    if (!answer.ok()) {
        _log.warning("procedure not stored: {}", answer.message());
        qzDispatcher::send_statustext(answer.message(), true);
        return false;
    }
    const bool was_new = mode() != qzEditArea::eMode::edit;
    set_data(std::any(answer.value()));
    // From now on the form stands for a stored procedure, so saving again updates it instead of
    // adding a second one.
    if (was_new) set_mode(qzEditArea::eMode::edit);
    return true;
}

void cProcedureEAPnl::save_failed(std::exception_ptr error)
{
    // A conflict is an answer (saved()); what is thrown is no user's doing.
    qzExceptionHandlingWidgets::handle_uncaught_exception_wx(error);
}

bool cProcedureEAPnl::_refresh_as_new()
{
    for (qzPhraseWheel::cPhraseWheel* w : {static_cast<qzPhraseWheel::cPhraseWheel*>(m_PRW_procedure),
                                           static_cast<qzPhraseWheel::cPhraseWheel*>(m_PRW_location),
                                           static_cast<qzPhraseWheel::cPhraseWheel*>(m_PRW_episode),
                                           static_cast<qzPhraseWheel::cPhraseWheel*>(m_PRW_hospital_stay)}) {
        w->SetText({}, {.suppress_smarts = true});
        w->Enable(true);
    }
    m_DPRW_date->SetData(cValue());
    m_DPRW_end->SetData(cValue());
    m_CHBOX_ongoing->SetValue(false);
    m_CHBOX_ongoing->Enable(true);
    // Also cancels a read still pending for the procedure shown before.
    show_stay_details(std::nullopt);
    m_PRW_procedure->SetFocus();
    m_colour_only = true;
    return true;
}

// Returns false without touching a field when the editor holds no procedure.
bool cProcedureEAPnl::_refresh_from_existing()
{
    const auto* p = data_as<cPerformedProcedure>();
    if (p == nullptr) return false;
    m_colour_only = false;
    m_DPRW_date->SetText({}, {.data = cValue(p->clin_when())});
    // The same rule as in on_end_left: a stored end determines the box and locks it, and only
    // without an end does the stored ongoing flag count.
    if (const auto end = p->clin_end()) {
        m_DPRW_end->SetText({}, {.data = cValue(*end)});
        m_CHBOX_ongoing->SetValue(*end > qzDateTime::pydt_now_here());
        m_CHBOX_ongoing->Enable(false);
    } else {
        m_DPRW_end->SetData(cValue());
        m_CHBOX_ongoing->SetValue(p->is_ongoing());
        m_CHBOX_ongoing->Enable(true);
    }
    // The key goes in with the text because _valid_for_save and save_job look at the wheel's data,
    // not at the name shown.
    m_PRW_episode->SetText(p->episode(), {.data = cValue(p->pk_episode()), .suppress_smarts = true});
    const std::string what = p->performed_procedure().value_or("");
    m_PRW_procedure->SetText(what, {.data = cValue(what), .suppress_smarts = true});
    // The stay's key is bound and the place serves as its text, falling back to the hospital name
    // and then to nothing. The episode stays readable but locked, and saving ignores it in favour
    // of the stay.
    if (const auto stay = p->pk_hospital_stay()) {
        m_PRW_hospital_stay->SetText(p->clin_where().value_or(p->hospital().value_or("")),
                                     {.data = cValue(*stay), .suppress_smarts = true});
        m_PRW_location->SetText({}, {.suppress_smarts = true});
        m_PRW_location->Enable(false);
        m_PRW_episode->Enable(false);
        show_stay_details(stay);
    } else {
        m_PRW_hospital_stay->SetText({}, {.suppress_smarts = true});
        m_PRW_location->SetText(p->clin_where().value_or(""), {.suppress_smarts = true});
        m_PRW_location->Enable(true);
        m_PRW_episode->Enable(true);
        show_stay_details(std::nullopt);
    }
    // Comes after the refill so that marks left over from earlier entries do not stick to the
    // loaded values.
    show_all_valid();
    m_PRW_procedure->SetFocus();
    return true;
}

void cProcedureEAPnl::add_stay()
{
    // The new stay is not put into the wheel; the user still has to choose it there.
    edit_hospital_stay(wxGetTopLevelParent(this));
}

// ---- list and dialogs ---------------------------------------------------------------------

qzListWidgets::cRow procedure_row(const cPerformedProcedure& p)
{
    // Ongoing takes precedence over an end date. A procedure from 2024-03-01 to 2024-03-05 that is
    // not ongoing reads "2024-03-01 - 2024-03-05"; one without an end shows the start alone.
    std::string when = day(p.clin_when());
    if (p.is_ongoing())
        when += tr(" (ongoing)");
    else if (const auto end = p.clin_end())
        when += " - " + day(*end);
    // The order must match the columns given in manage_performed_procedures.
    return std::vector<std::string>{when, p.clin_where().value_or(""), p.episode(),
                                    p.performed_procedure().value_or("")};
}

bool edit_procedure(wxWindow* parent, const std::optional<cPerformedProcedure>& procedure)
{
    parent = parent_or_top(parent);
    auto* pnl = new cProcedureEAPnl(parent, procedure);
    qzEditAreaTasks::cTaskEditAreaDlg2 dlg(
        parent, pnl,
        {.title = procedure ? tr("Editing a procedure") : tr("Adding a procedure"), .single_entry = true});
    return dlg.ShowModal() == wxID_OK;
}

void manage_performed_procedures(wxWindow* parent)
{
    parent = parent_or_top(parent);
    const auto& patient = qzPerson::qzCurrentPatient().patient();
    if (!patient) return;
    qzListWidgets::get_choices_from_list<cPerformedProcedure>(
        {.parent = parent,
         .msg = tr("\nSelect the procedure you want to edit !\n"),
         .caption = tr("Editing performed procedures ..."),
         .columns = std::vector<std::string>{tr("When"), tr("Where"), tr("Episode"), tr("Procedure")},
         .edit_callback =
             [parent](const cPerformedProcedure* p) {
                 if (p == nullptr) return false;
                 return edit_procedure(parent, *p);
             },
         .new_callback = [parent] { return edit_procedure(parent); },
         .delete_task =
             [](const cPerformedProcedure& p) -> std::optional<qzListWidgets::cDeleteJob> {
                 // Captures just the key, so the job does not depend on the list row still
                 // existing when it runs.
                 return [pk = p.pk()] {
                     if (qzEMRStructItems::delete_performed_procedure(pk))
                         return qzListWidgets::cDeleteAnswer{.deleted = true};
                     return qzListWidgets::cDeleteAnswer{.message = tr("Cannot delete performed procedure.")};
                 };
             },
         .single_selection = true,
         .refresh_query =
             [pk = patient->ID()] {
                 qzListWidgets::cListItems items;
                 auto procedures = qzEMRStructItems::get_performed_procedures(pk);
                 // Rows and row data come from the same vector in the same order, which ties each
                 // displayed line to its procedure.
                 for (const auto& p : procedures) items.rows.push_back(procedure_row(p));
                 items.data = qzListWidgets::as_row_data(procedures);
                 return items;
             }});
}

}  // namespace qzEMRStructWidgets
