/*
 * Lets the user list, add, edit and delete the hospital stays of the active patient. The manager
 * opens the editor panel in a modal dialog, and the procedure editor's button for adding a stay
 * reaches the same dialog through edit_hospital_stay. A save goes from the check to an input
 * copied out of the fields, then to a job that stores it; saved takes the answer and save_failed
 * an exception. The mode and the stay held by the edit area decide whether a record is updated or
 * created.
 */
#include "qzEMRStructWidgetsStays.hpp"

#include "qzClinicalRecord.hpp"
#include "qzDateTime.hpp"
#include "qzEMRStructItemsStores.hpp"
#include "qzGuiHelpers.hpp"
#include "qzI18N.hpp"
#include "qzLog2.hpp"
#include "qzPersonPatient.hpp"
#include "qzDispatcherEvents.hpp"
#include "qzTools.hpp"

#include <wx/app.h>

#include <utility>

namespace qzEMRStructWidgets {

namespace {

const qzLog2::cLogger _log("qz.ui");

using qzEMRStructItems::cHospitalStay;
using qzGuiHelpers::from_wx;
using qzGuiHelpers::to_wx;
using qzI18N::tr;

using qzGuiHelpers::trimmed;

std::string day(const qzDateTime::cDateTime& when)
{
    return qzDateTime::pydt_strftime(when, {.format = "%Y-%m-%d", .accuracy = qzDateTime::acc_days});
}

// Nullopt stands for no active patient, in which case manage_hospital_stays opens nothing.
std::optional<std::int64_t> active_patient()
{
    const auto& patient = qzPerson::qzCurrentPatient().patient();
    if (!patient) return std::nullopt;
    return patient->ID();
}

wxWindow* parent_or_top(wxWindow* parent)
{
    if (parent != nullptr) return parent;
    return wxTheApp != nullptr ? wxTheApp->GetTopWindow() : nullptr;
}

}  // namespace

cHospitalStayEditAreaPnl::cHospitalStayEditAreaPnl(wxWindow* parent, std::optional<cHospitalStay> stay,
                                                   wxWindowID id)
    : wxgHospitalStayEditAreaPnl(parent, id)
{
    // Filling a new form sets m_colour_only, which would mute the first real save if it were not
    // reset afterwards.
    init_edit_area(stay);
    // The first filling is not followed by a check.
    m_colour_only = false;
}

// Each rule is tested even after one has failed, so several messages may be sent in one pass and
// all wrong fields get marked.
bool cHospitalStayEditAreaPnl::_valid_for_save()
{
    // The flag is used up here: one check after an emptied form colours the fields without
    // messages, and later ones speak again.
    const bool quiet = std::exchange(m_colour_only, false);
    auto refuse = [quiet](const std::string& why) {
        if (!quiet) qzDispatcher::send_statustext(why, true);
    };
    bool valid = true;
    // The argument tells whether blank is acceptable: not for the admission, but fine for the
    // discharge below, where it means the patient is still in hospital.
    if (!m_PRW_admission->is_valid_timestamp(false)) {
        valid = false;
        refuse(tr("Missing admission data. Cannot save hospital stay."));
    }
    // A discharge that cannot be read is refused rather than dropped: the
    // stay would otherwise be stored as still going on.
    if (!m_PRW_discharge->is_valid_timestamp(true)) {
        valid = false;
        refuse(tr("Cannot read the discharge date. Cannot save hospital stay."));
    } else if (const auto discharge = m_PRW_discharge->date()) {
        // Admitted and discharged on the same day is a stay of its own.
        const auto admission = m_PRW_admission->date();
        // Admitted on 2024-03-10, a discharge on 2024-03-09 is refused and one on 2024-03-10
        // passes. A missing admission was already refused above, so there is nothing to compare.
        if (admission && *discharge < *admission) {
            valid = false;
            m_PRW_discharge->display_as_valid(false);
            refuse(tr("Discharge date must be empty or later than admission. Cannot save hospital stay."));
        }
    }
    // Typed text is enough here, unlike in the procedure editor, because the name of a new episode
    // may be entered.
    const bool has_episode = !trimmed(m_PRW_episode->GetValue()).empty();
    m_PRW_episode->display_as_valid(has_episode);
    if (!has_episode) {
        valid = false;
        refuse(tr("Must select an episode or enter a name for a new one. Cannot save hospital stay."));
    }
    return valid;
}

// Reads the widgets before the job is made; the job owns its input and does not touch the dialog.
std::optional<cHospitalStayEditAreaPnl::cJob> cHospitalStayEditAreaPnl::save_job()
{
    if (!_valid_for_save()) return std::nullopt;
    qzEMRStructItemsStores::cHospitalStayInput in;
    const std::string hospital = trimmed(m_PRW_hospital->GetValue());
    // A blank hospital is left unset rather than stored as an empty name.
    if (!hospital.empty()) in.hospital = hospital;
    in.admission = m_PRW_admission->date();
    in.discharge = m_PRW_discharge->date();
    // The key is passed only if an existing episode was picked. The name goes along in both cases,
    // so a typed one without a key still reaches the store.
    if (const auto bound = m_PRW_episode->GetData(); !bound.is_null()) in.episode = bound.as_int();
    in.episode_name = trimmed(m_PRW_episode->GetValue());

    if (mode() == qzEditArea::eMode::edit) {
        const auto* stay = data_as<cHospitalStay>();
        if (stay == nullptr) return std::nullopt;
        in.existing = *stay;
        // An edited stay keeps the encounter it was recorded in; only a new one is filed under the
        // active encounter.
        in.encounter = stay->pk_encounter();
    } else {
        const auto& patient = qzPerson::qzCurrentPatient().patient();
        if (!patient) return std::nullopt;
        in.encounter = patient->get_emr()->active_encounter().pk();
    }
    return cJob([in = std::move(in)] { return qzEMRStructItemsStores::store_hospital_stay(in); });
}

bool cHospitalStayEditAreaPnl::saved(qzResult::cResult<cHospitalStay> answer)
{
    if (!answer.ok()) {
        // The fields keep the entries; a conflict names itself.
        qzDispatcher::send_statustext(answer.message(), true);
        return false;
    }
    const bool was_new = mode() != qzEditArea::eMode::edit;
    set_data(std::any(std::move(answer.value())));
    // Turns a new form into an editor of the stored stay, so another save updates it rather than
    // adding a duplicate.
    if (was_new) set_mode(qzEditArea::eMode::edit);
    return true;
}

void cHospitalStayEditAreaPnl::save_failed(std::exception_ptr error)
{
    qzEditAreaTasks::show_store_error(error, tr("Saving hospital stay"));
}

bool cHospitalStayEditAreaPnl::_refresh_as_new()
{
    m_PRW_hospital->SetText({}, {.suppress_smarts = true});
    m_PRW_episode->SetText({}, {.suppress_smarts = true});
    // Admission starts out as the current time and discharge as blank, so an untouched new form
    // describes a stay that begins now and is still going on.
    m_PRW_admission->SetValue(std::optional(qzDateTime::pydt_now_here()));
    m_PRW_discharge->SetValue(std::optional<qzDateTime::cDateTime>());
    m_PRW_hospital->SetFocus();
    // Set for the check that follows the emptying, which would otherwise complain about the
    // episode still missing.
    m_colour_only = true;
    return true;
}

// Requires the edit area to hold a stay, as the record is dereferenced straight away.
bool cHospitalStayEditAreaPnl::_refresh_from_existing()
{
    const auto* stay = data_as<cHospitalStay>();
    m_PRW_hospital->SetText(stay->hospital().value_or(""), {.suppress_smarts = true});
    // Binding the key makes save_job refer to the existing episode instead of passing only its
    // name.
    m_PRW_episode->SetText(stay->episode(), {.data = qzValue::cValue(stay->pk_episode()), .suppress_smarts = true});
    m_PRW_admission->SetValue(std::optional(stay->admission()));
    m_PRW_discharge->SetValue(stay->discharge());
    m_PRW_hospital->SetFocus();
    return true;
}

bool cHospitalStayEditAreaPnl::_refresh_as_new_from_existing()
{
    // Nothing is carried over from the stay shown before.
    return _refresh_as_new();
}

qzListWidgets::cRow hospital_stay_row(const cHospitalStay& stay)
{
    // The order must match the columns in manage_hospital_stays, where the episode appears as the
    // reason. A stay without a discharge gets an empty cell.
    return std::vector<std::string>{day(stay.admission()), stay.discharge() ? day(*stay.discharge()) : std::string(),
                                    stay.episode(), stay.hospital().value_or("")};
}

bool edit_hospital_stay(wxWindow* parent, const std::optional<cHospitalStay>& stay)
{
    parent = parent_or_top(parent);
    auto* pnl = new cHospitalStayEditAreaPnl(parent, stay);
    qzEditAreaTasks::cTaskEditAreaDlg2 dlg(
        parent, pnl, {.title = stay ? tr("Editing a hospital stay") : tr("Adding a hospital stay"), .single_entry = true});
    return dlg.ShowModal() == wxID_OK;
}

void manage_hospital_stays(wxWindow* parent)
{
    parent = parent_or_top(parent);
    const auto patient = active_patient();
    if (!patient) return;
    qzListWidgets::get_choices_from_list<cHospitalStay>(
        {.parent = parent,
         .msg = tr("\nSelect the hospital stay you want to edit !\n"),
         .caption = tr("Editing hospital stays ..."),
         .columns = std::vector<std::string>{tr("Admission"), tr("Discharge"), tr("Reason"), tr("Hospital")},
         .edit_callback =
             [parent](const cHospitalStay* stay) {
                 if (stay == nullptr) return false;
                 return edit_hospital_stay(parent, *stay);
             },
         .new_callback = [parent] { return edit_hospital_stay(parent); },
         .delete_task =
             [](const cHospitalStay& stay) -> std::optional<qzListWidgets::cDeleteJob> {
                 // The key is copied, so the job can outlive the row it was made from.
                 return [pk = stay.pk()] {
                     if (qzEMRStructItems::delete_hospital_stay(pk)) return qzListWidgets::cDeleteAnswer{.deleted = true};
                     return qzListWidgets::cDeleteAnswer{.message = tr("Cannot delete hospital stay.")};
                 };
             },
         .single_selection = true,
         .refresh_query =
             [pk = *patient] {
                 qzListWidgets::cListItems items;
                 auto stays = qzEMRStructItems::get_patient_hospital_stays(pk);
                 // Rows and data are built from one vector, so the position of a line leads to its
                 // stay.
                 for (const auto& s : stays) items.rows.push_back(hospital_stay_row(s));
                 items.data = qzListWidgets::as_row_data(stays);
                 return items;
             }});
}

}  // namespace qzEMRStructWidgets
