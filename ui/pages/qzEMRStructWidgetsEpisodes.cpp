/*
 * Fills, checks and stores the form for one episode. save_job() reads the widgets on the GUI
 * thread and returns a job that works from copies. On the worker, the job checks whether the
 * chosen health issue already has an open episode and then either stores or hands back a question.
 * saved() asks that question, keeps the answer in m_choice and has save_again() press the save
 * button, so the second pass through save_job() carries the answer. After a successful store the
 * panel holds the stored episode and is in edit mode.
 */
#include "qzEMRStructWidgetsEpisodes.hpp"

#include "qzClinicalRecord.hpp"
#include "qzEMRStructItemsStores.hpp"
#include "qzExceptionHandlingWidgets.hpp"
#include "qzGuiHelpers.hpp"
#include "qzI18N.hpp"
#include "qzLog2.hpp"
#include "qzPerson.hpp"
#include "qzPersonPatient.hpp"
#include "qzDispatcherEvents.hpp"
#include "qzSurgery.hpp"
#include "qzTools.hpp"

#include <wx/app.h>
#include <wx/button.h>
#include <wx/toplevel.h>

#include <chrono>
#include <utility>

namespace qzEMRStructWidgets {

namespace {

const qzLog2::cLogger _log("qz.ui");

using qzEMRStructItems::cEpisode;
using qzEMRStructItems::cHealthIssue;
using qzGuiHelpers::from_wx;
using qzGuiHelpers::to_wx;
using qzI18N::subst;
using qzI18N::tr;

using qzGuiHelpers::trimmed;

// Turns an empty field into "no value", so the store is given nullopt and not an empty string.
std::optional<std::string> text_or_none(const std::string& text)
{
    return text.empty() ? std::nullopt : std::optional(text);
}

// Where "Nest under" points: no issue, an issue of the record, or a new one
// by that name.
struct cIssueTarget {
    // At most one of the two is set. A row bound in the phrase wheel gives pk, typed text without
    // a bound row gives new_name, and an empty field leaves both unset.
    std::optional<std::int64_t> pk{};
    std::optional<std::string> new_name{};
};

// The issue's other running episode, read on the worker: none, or one that
// has expired (closed in the same unit without asking), or one the user
// must choose about.
struct cRunningCheck {
    std::optional<cEpisode> expired{};
    // young and pair are set together, so a caller that finds pair may dereference young as well.
    std::optional<cEpisode> young{};
    std::optional<cRunningPair> pair{};
};
// Reads the database, so it belongs in the job and not on the GUI thread. All three members stay
// empty when nothing stands in the way of leaving this episode open.
cRunningCheck check_running(std::int64_t issue_pk, std::optional<std::int64_t> this_episode,
                            const std::string& this_name, int ttl_days)
{
    const auto issue = cHealthIssue::load_existing(issue_pk);
    auto running = issue.get_open_episode();
    // When the open episode is the very one being edited there is no conflict. Without this test,
    // saving an open episode again would ask the user to choose between it and itself.
    if (!running || (this_episode && running->pk() == *this_episode)) return {};
    const auto [old_first, old_last] = running->get_access_range();
    // Expiry counts from the last access, not from the start. With a ttl of 90 days, an episode
    // last touched 90 or more days ago is expired, while one touched 89 days ago leads to the
    // question.
    if (old_last.utc + std::chrono::days(ttl_days) <= std::chrono::system_clock::now()) return {.expired = running};
    // An episode not yet stored has no access range to read, so both of its ends are shown as now.
    auto [new_first, new_last] = this_episode ? cEpisode::load_existing(*this_episode).get_access_range()
                                              : std::pair{qzDateTime::pydt_now_here(), qzDateTime::pydt_now_here()};
    return {.young = running,
            .pair = cRunningPair{.issue_name = issue.description(),
                                 .new_name = this_name,
                                 .new_first = new_first,
                                 .new_last = new_last,
                                 .old_name = running->description(),
                                 .old_first = old_first,
                                 .old_last = old_last}};
}

}  // namespace

cEpisodeEditAreaPnl::cEpisodeEditAreaPnl(wxWindow* parent, std::optional<cEpisode> episode, wxWindowID id)
    : wxgEpisodeEditAreaPnl(parent, id)
{
    init_edit_area(episode);
}

// A description of nothing but blanks counts as empty. The description is the one field that can
// stop a save here.
bool cEpisodeEditAreaPnl::_valid_for_save()
{
    const bool valid = !trimmed(m_PRW_description->GetValue()).empty();
    m_PRW_description->display_as_valid(valid);
    if (!valid) m_PRW_description->SetFocus();
    return valid;
}

std::optional<cEpisodeEditAreaPnl::cJob> cEpisodeEditAreaPnl::save_job()
{
    if (!_valid_for_save()) return std::nullopt;
    // Null for a new episode. In that case the active patient supplies the owner of the row, which
    // is why a missing patient ends the save just below.
    const auto* existing = data_as<cEpisode>();
    const auto& patient = qzPerson::qzCurrentPatient().patient();
    if (existing == nullptr && !patient) {
        qzDispatcher::send_statustext(tr("Cannot create episode without an active patient."), true);
        return std::nullopt;
    }
    const std::string description = trimmed(m_PRW_description->GetValue());
    const auto summary = text_or_none(trimmed(m_TCTRL_summary->GetValue()));
    const auto certainty = m_PRW_classification->GetData();
    std::optional<std::string> certainty_code;
    if (!certainty.is_null()) certainty_code = certainty.as_text();
    const bool closed = m_CHBOX_closed->GetValue();

    cIssueTarget target;
    const std::string issue_text = trimmed(m_PRW_issue->GetValue());
    if (!issue_text.empty()) {
        // Bound data decides, not the text: a wheel with a bound row nests under that issue, while
        // the same text without one is passed on as the name of a new issue.
        if (const auto bound = m_PRW_issue->GetData(); !bound.is_null())
            target.pk = bound.as_int();
        else
            target.new_name = issue_text;
    }
    // The user's answer about the issue's running episode holds for this
    // save only, and only for the issue it was given for.
    auto choice = std::exchange(m_choice, std::nullopt);
    // An answer given for issue 7 is dropped if the field now points to issue 8, or to a new name,
    // where pk is empty. The job then checks again from the start.
    if (choice && choice->issue != target.pk) choice.reset();

    const std::int64_t pk_patient = existing ? existing->pk_patient() : patient->ID();
    // An episode of the active patient is stored under that patient's active encounter. If another
    // patient is active, or none, an existing episode keeps the encounter it already has, so it
    // never lands in someone else's encounter.
    const std::int64_t encounter = patient && patient->ID() == pk_patient
                                       ? patient->get_emr()->active_encounter().pk()
                                       : (existing ? existing->pk_encounter() : 0);
    const std::string workplace = qzSurgery::qzCurrentPractice().active_workplace();
    // A copy, because the job runs on a worker while the panel's own data may be replaced on the
    // GUI thread.
    std::optional<cEpisode> episode = existing ? std::optional(*existing) : std::nullopt;
    // Captures by value, and the widgets have been read by now, so the job touches no window. What
    // the user types after this point does not reach it.
    return cJob([=]() mutable {
        bool is_open = !closed;
        std::optional<cEpisode> close_other;
        std::string expired_note;
        // One running episode per issue.
        if (is_open && target.pk) {
            if (choice) {
                close_other = choice->close_other;
                // No episode to close means the user chose to keep the old one running, so this
                // one is stored closed although the box was not ticked.
                if (!close_other) is_open = false;
            } else {
                auto check = check_running(*target.pk, episode ? std::optional(episode->pk()) : std::nullopt,
                                           description, episode_ttl_days(workplace));
                // Returns before the store is called, so nothing has been written while the user
                // decides.
                if (check.pair)
                    return cEpisodeSaveAnswer{
                        .question = cEpisodeSaveAnswer::cQuestion{*target.pk, *check.pair, *check.young}};
                // Empty when the issue has no other running episode, and then the store closes
                // nothing.
                close_other = check.expired;
                if (check.expired)
                    expired_note = subst(tr("Closed episodes older than %s days on health issue [%s]"),
                                         {std::to_string(episode_ttl_days(workplace)),
                                          cHealthIssue::load_existing(*target.pk).description()});
            }
        }
        auto stored = qzEMRStructItemsStores::store_episode({.existing = episode,
                                                             .pk_patient = pk_patient,
                                                             .encounter = encounter,
                                                             .description = description,
                                                             .summary = summary,
                                                             .certainty = certainty_code,
                                                             .is_open = is_open,
                                                             .issue = target.pk,
                                                             .new_issue = target.new_name,
                                                             .close_other = close_other});
        // A refusal comes back as an ordinary answer whose text saved() shows. Exceptions take the
        // other way, through save_failed().
        if (!stored) return cEpisodeSaveAnswer{.refusal = stored.message()};
        return cEpisodeSaveAnswer{.stored = std::move(stored.value()), .closed_expired = expired_note};
    });
}

// Returns true only when an episode was stored. The question branch returns false even after a
// choice was made, because that round has written nothing and the next one reports its own result.
bool cEpisodeEditAreaPnl::saved(cEpisodeSaveAnswer answer)
{
    if (answer.question) {
        // Asked here, between the read and the store; the store follows
        // with the answer, or nothing is stored.
        const auto& q = *answer.question;
        switch (ask_which_running_episode_to_close(q.pair)) {
        // Both choices are tied to the issue they were asked about, which save_job() compares with
        // the field on the next pass. The episode to close travels along, or nullopt if this one
        // is to be closed.
        case eRunningChoice::close_old: m_choice = cRunningChoiceMade{q.issue, q.running}; break;
        case eRunningChoice::close_new: m_choice = cRunningChoiceMade{q.issue, std::nullopt}; break;
        case eRunningChoice::cancelled:
            qzDispatcher::send_statustext(
                subst(tr("Cannot attach episode [%s] to health issue [%s] because it already has a running episode."),
                      {q.pair.new_name, q.pair.issue_name}),
                true);
            return false;
        }
        save_again();
        return false;
    }
    if (!answer.stored) {
        _log.warning("episode not stored: {}", answer.refusal);
        qzDispatcher::send_statustext(answer.refusal, true);
        return false;
    }
    // Sent only after the store succeeded, so the user is not told of a closing that did not
    // happen.
    if (!answer.closed_expired.empty()) qzDispatcher::send_statustext(answer.closed_expired, false);
    // Read before the data is replaced. Switching to edit mode matters because a further save must
    // update the stored episode and not add a second row.
    const bool was_new = mode() != qzEditArea::eMode::edit;
    set_data(std::any(std::move(*answer.stored)));
    if (was_new) set_mode(qzEditArea::eMode::edit);
    return true;
}

// Goes through the button so that the repeated save takes the same path as a click, validation
// included. CallAfter lets saved() return first. If the button is missing or still disabled
// nothing is pressed, and the answer stays in m_choice until the next save_job() that gets past
// its checks.
void cEpisodeEditAreaPnl::save_again()
{
    // Save again in its dialog, once the answer has unlocked it.
    CallAfter([this] {
        if (auto* button = dynamic_cast<wxButton*>(wxWindow::FindWindowByName("_BTN_save", wxGetTopLevelParent(this)));
            button != nullptr && button->IsEnabled()) {
            wxCommandEvent press(wxEVT_BUTTON, button->GetId());
            press.SetEventObject(button);
            button->HandleWindowEvent(press);
        }
    });
}

void cEpisodeEditAreaPnl::save_failed(std::exception_ptr error)
{
    qzExceptionHandlingWidgets::handle_uncaught_exception_wx(error);
}

// Also serves _refresh_as_new_from_existing(), so nothing is carried over from the previous
// episode, not even the issue.
bool cEpisodeEditAreaPnl::_refresh_as_new()
{
    const auto& patient = qzPerson::qzCurrentPatient().patient();
    m_TCTRL_patient->ChangeValue(patient ? to_wx(patient->get_description_gender()) : wxString());
    m_PRW_issue->SetText({}, {.suppress_smarts = true});
    m_PRW_description->SetText({}, {.suppress_smarts = true});
    m_PRW_classification->SetText({}, {.suppress_smarts = true});
    m_CHBOX_closed->SetValue(false);
    m_TCTRL_summary->ChangeValue(wxString());
    m_PRW_description->SetFocus();
    return true;
}

// Returns false, leaving the fields alone, when the panel holds no episode.
bool cEpisodeEditAreaPnl::_refresh_from_existing()
{
    const auto* episode = data_as<cEpisode>();
    if (episode == nullptr) return false;
    // The editor works on the active patient's episodes; another's is read.
    const auto& active = qzPerson::qzCurrentPatient().patient();
    m_TCTRL_patient->ChangeValue(to_wx(active && active->ID() == episode->pk_patient()
                                           ? active->get_description_gender()
                                           : qzPerson::cIdentity::load_existing(episode->pk_patient()).get_description_gender()));
    // The issue's key is bound along with its name. With the name alone, save_job() would take it
    // for a new issue and ask the store to create one.
    if (episode->pk_health_issue())
        m_PRW_issue->SetText(episode->health_issue().value_or(""),
                             {.data = qzValue::cValue(*episode->pk_health_issue()), .suppress_smarts = true});
    else
        m_PRW_issue->SetText({}, {.suppress_smarts = true});
    m_PRW_description->SetText(episode->description(), {.suppress_smarts = true});
    m_PRW_description->display_as_valid(true);
    if (const auto& code = episode->diagnostic_certainty_classification())
        m_PRW_classification->SetText(qzEMRStructItems::diagnostic_certainty_classification2str(code),
                                      {.data = qzValue::cValue(*code), .suppress_smarts = true});
    else
        m_PRW_classification->SetText({}, {.suppress_smarts = true});
    m_CHBOX_closed->SetValue(!episode->is_open());
    m_TCTRL_summary->ChangeValue(to_wx(episode->summary().value_or("")));
    m_PRW_description->SetFocus();
    return true;
}

// Blocks until the dialog is closed. Without a parent it uses the application's top window, and an
// empty episode opens the form for a new one.
bool edit_episode(wxWindow* parent, const std::optional<cEpisode>& episode)
{
    if (parent == nullptr && wxTheApp != nullptr) parent = wxTheApp->GetTopWindow();
    auto* pnl = new cEpisodeEditAreaPnl(parent, episode);
    qzEditAreaTasks::cTaskEditAreaDlg2 dlg(
        parent, pnl,
        {.title = episode ? tr("Editing an episode") : tr("Adding a new episode"), .single_entry = true});
    return dlg.ShowModal() == wxID_OK;
}

}  // namespace qzEMRStructWidgets
