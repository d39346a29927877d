/*
 * Provides the wheels, lists, dialogs and store tasks for picking and editing episodes, health
 * issues, encounters and encounter types. Editors read their fields into a job first, the job
 * stores on a worker, and the answer comes back to a callback that updates the form or reports the
 * failure. An episode move runs from promote_episode_to_issue or move_episode_to_issue to
 * store_move, and the outcome goes to the caller's done callback. Starting an encounter is guarded
 * by one flag for the whole application, set before the task is submitted and cleared by its
 * callbacks.
 */
#include "qzEMRStructWidgets.hpp"

#include "qzEMRStructItemsLookups.hpp"
#include "qzEMRStructItemsStores.hpp"

#include "qzCfg.hpp"
#include "qzClinicalRecord.hpp"
#include "qzDateTime.hpp"
#include "qzDispatcherEvents.hpp"
#include "qzExceptionText.hpp"
#include "qzExceptions.hpp"
#include "qzGuiHelpers.hpp"
#include "qzHeldControls.hpp"
#include "qzI18N.hpp"
#include "qzLog2.hpp"
#include "qzMatchProvider.hpp"
#include "qzPG2.hpp"
#include "qzPG2Runners.hpp"
#include "qzPerson.hpp"
#include "qzPersonPatient.hpp"
#include "qzSurgery.hpp"
#include "qzTools.hpp"
#include "qzWindowEvents.hpp"

#include <wx/app.h>
#include <wx/settings.h>
#include <wx/textdlg.h>
#include <wx/timer.h>
#include <wx/utils.h>
#include <wx/weakref.h>

#include <set>

namespace qzEMRStructWidgets {

namespace {

const qzLog2::cLogger _log("qz.ui");

using qzGuiHelpers::from_wx;
using qzGuiHelpers::to_wx;
using qzI18N::subst;
using qzI18N::tr;
using qzValue::cValue;

using qzGuiHelpers::trimmed;

// Makes an empty text into no value, so the encounter's optional texts are unset and not stored as
// "". Callers trim first, which makes a field holding only blanks count as empty too.
std::optional<std::string> text_or_none(const std::string& text)
{
    if (text.empty()) return std::nullopt;
    return text;
}

// The result can still be null: without a parent it depends on the application object existing and
// having a top window.
wxWindow* top_window(wxWindow* parent)
{
    if (parent != nullptr) return parent;
    return wxTheApp != nullptr ? wxTheApp->GetTopWindow() : nullptr;
}


}  // namespace

// ---- episode wheel --------------------------------------------------------------------

cEpisodeSelectionPhraseWheel::cEpisodeSelectionPhraseWheel(wxWindow* parent, wxWindowID id, const wxString& value,
                                                           const wxPoint& pos, const wxSize& size, long style)
    : cPhraseWheel(parent, id, value, pos, size, style)
{
    set_matcher(qzEMRStructItems::episode_match_provider());
    // Covers the patient who is active already; the subscription below reports later changes only.
    set_patient(qzPerson::qzCurrentPatient().pk_identity());
    // At once: a look-up typed right after the change goes to the new patient.
    qzWindowEvents::subscribe<qzDispatcher::cPatientSelected>(
        *this, [this](const qzDispatcher::cPatientSelected& e) { set_patient(e.pk_identity); }, {.at_once = true});
}

void cEpisodeSelectionPhraseWheel::set_patient(std::optional<std::int64_t> pk_patient)
{
    // Without a patient the context is overwritten with k_no_patient_context. Leaving it alone
    // would keep the former patient's key, and look-ups would go on using it.
    set_context("pat", cValue(pk_patient.value_or(qzEMRStructItems::k_no_patient_context)));
}

// ---- issue wheel ----------------------------------------------------------------------

cIssueSelectionPhraseWheel::cIssueSelectionPhraseWheel(wxWindow* parent, wxWindowID id, const wxString& value,
                                                       const wxPoint& pos, const wxSize& size, long style)
    : cPhraseWheel(parent, id, value, pos, size, style)
{
    set_matcher(qzEMRStructItems::health_issue_match_provider());
    // Same arrangement as in the episode wheel: the present patient first, then the subscription
    // for each change.
    set_patient(qzPerson::qzCurrentPatient().pk_identity());
    // At once: a look-up typed right after the change goes to the new patient.
    qzWindowEvents::subscribe<qzDispatcher::cPatientSelected>(
        *this, [this](const qzDispatcher::cPatientSelected& e) { set_patient(e.pk_identity); }, {.at_once = true});
}

void cIssueSelectionPhraseWheel::set_patient(std::optional<std::int64_t> pk_patient)
{
    set_context("pat", cValue(pk_patient.value_or(qzEMRStructItems::k_no_patient_context)));
}

// ---- description and certainty wheels ----------------------------------------------------

cEpisodeDescriptionPhraseWheel::cEpisodeDescriptionPhraseWheel(wxWindow* parent, wxWindowID id,
                                                               const wxString& value, const wxPoint& pos,
                                                               const wxSize& size, long style)
    : cPhraseWheel(parent, id, value, pos, size, style)
{
    // Unlike the episode wheel this one gets no "pat" context and no subscription, so a patient
    // change does not touch it.
    set_matcher(qzEMRStructItems::episode_description_match_provider());
}

cDiagnosticCertaintyClassificationPhraseWheel::cDiagnosticCertaintyClassificationPhraseWheel(
    wxWindow* parent, wxWindowID id, const wxString& value, const wxPoint& pos, const wxSize& size, long style)
    : cPhraseWheel(parent, id, value, pos, size, style)
{
    // The bare letter is the data and the translated text is only the label, so what gets stored
    // does not depend on the user's language. The weights are equal, so none of the four is put
    // before another by weight.
    std::vector<qzMatchProvider::cMatch> items;
    for (const char* code : {"A", "B", "C", "D"})
        items.push_back({.data = cValue(std::string(code)),
                         .label = qzEMRStructItems::diagnostic_certainty_classification2str(std::string(code)),
                         .weight = 1});
    auto mp = std::make_shared<qzMatchProvider::cMatchProvider_FixedList>(std::move(items));
    mp->setThresholds(1, 2, 4);
    set_matcher(mp);
    selection_only = false;
    SetToolTip(to_wx(tr("The diagnostic classification or grading of this assessment.\n\nThis documents how "
                        "certain one is about this being a true diagnosis.")));
}

// ---- episode and issue lists ------------------------------------------------------------

std::vector<qzListWidgets::cRow> episode_rows(const std::vector<qzEMRStructItems::cEpisode>& episodes)
{
    std::vector<qzListWidgets::cRow> rows;
    for (auto epi : episodes)
        rows.emplace_back(std::vector<std::string>{epi.description(), epi.is_open() ? tr("ongoing") : std::string(),
                                                   epi.health_issue().value_or("")});
    return rows;
}

cEpisodeListSelectorDlg::cEpisodeListSelectorDlg(wxWindow* parent,
                                                 const std::vector<qzEMRStructItems::cEpisode>& episodes,
                                                 qzListWidgets::cSelectorDlgOptions options)
    : cGenericListSelectorDlg(parent, [&] {
          // The base class takes its options in the constructor, so the default caption has to be
          // filled in before that call. The lambda does this inside the initialiser list and
          // leaves a caption given by the caller alone.
          if (options.caption.empty()) options.caption = tr("Select the episodes you are interested in ...");
          return options;
      }())
{
    set_columns(std::vector<std::string>{tr("Episode"), tr("Status"), tr("Health Issue")});
    // Rows and data are built from the same vector in the same order. A selected row is turned
    // back into its episode by position, so sorting or filtering only one of the two would return
    // the wrong episodes.
    set_string_items(episode_rows(episodes));
    set_data(qzListWidgets::as_row_data(episodes));
    set_column_widths();
}

std::vector<qzEMRStructItems::cEpisode> cEpisodeListSelectorDlg::get_selected_episodes() const
{
    std::vector<qzEMRStructItems::cEpisode> out;
    for (const auto& e : get_selected_items_data<qzEMRStructItems::cEpisode>()) out.push_back(e);
    return out;
}

namespace {
// The common form of both kinds of cIssueLike, so that issue_row can build its cells without
// asking which kind it was given.
struct cIssueFlags {
    std::string description;
    bool confidential = false, relevant = false, active = false, fatal = false;
};
cIssueFlags issue_flags(const cIssueLike& issue)
{
    // A dummy may leave its confidentiality undecided; that counts as not confidential here, and
    // the row is then neither labelled nor coloured as such.
    if (const auto* dummy = std::get_if<qzEMRStructItems::cDummyHealthIssue>(&issue))
        return {dummy->description, dummy->is_confidential.value_or(false), dummy->clinically_relevant,
                dummy->is_active, dummy->is_cause_of_death};
    // With the dummy ruled out the stored issue is expected. Should the variant get a further
    // alternative, std::get throws std::bad_variant_access here until a branch is added for it.
    const auto& hi = std::get<qzEMRStructItems::cHealthIssue>(issue);
    return {hi.description(), hi.is_confidential(), hi.clinically_relevant(), hi.is_active(), hi.is_cause_of_death()};
}
}  // namespace

// Returns five cells, which must stay in step with the five columns set by cIssueListSelectorDlg.
// A flag that is not set gives an empty cell. The first cell has a second use: set_issues reads it
// to decide which rows are coloured, so moving the confidential mark to another place means
// changing set_issues as well.
qzListWidgets::cRow issue_row(const cIssueLike& issue)
{
    const cIssueFlags f = issue_flags(issue);
    return std::vector<std::string>{f.confidential ? tr("confidential") : std::string(), f.description,
                                    f.relevant ? tr("relevant") : std::string(),
                                    f.active ? tr("active") : std::string(), f.fatal ? tr("fatal") : std::string()};
}

// Only a stored issue has a key. An empty result therefore tells the caller that the choice was a
// dummy, not that something failed.
std::optional<std::int64_t> issue_key(const cIssueLike& issue)
{
    if (const auto* hi = std::get_if<qzEMRStructItems::cHealthIssue>(&issue)) return hi->pk();
    return std::nullopt;
}

cIssueListSelectorDlg::cIssueListSelectorDlg(wxWindow* parent, const std::vector<cIssueLike>& issues,
                                             qzListWidgets::cSelectorDlgOptions options)
    : cGenericListSelectorDlg(parent, [&] {
          if (options.caption.empty()) options.caption = tr("Select the health issues you are interested in ...");
          return options;
      }())
{
    set_columns(std::vector<std::string>{"", tr("Health Issue"), "", "", ""});
    set_issues(issues);
}

void cIssueListSelectorDlg::set_issues(const std::vector<cIssueLike>& issues)
{
    std::vector<qzListWidgets::cRow> rows;
    std::vector<bool> confidential;
    for (const auto& issue : issues) {
        rows.push_back(issue_row(issue));
        // The mark is taken from the finished row, where cell 0 holds text only for a confidential
        // issue. This saves working out the flags a second time.
        confidential.push_back(!rows.back().cells[0].empty());
    }
    // The rows go in before the colours, because a colour can be set only on an item that exists.
    // The index i below then names the same issue in the rows, the marks and the data.
    set_string_items(rows);
    for (std::size_t i = 0; i < confidential.size(); ++i)
        if (confidential[i]) list().SetItemTextColour(static_cast<long>(i), *wxRED);
    set_data(qzListWidgets::as_row_data(issues));
    set_column_widths();
}

std::vector<cIssueLike> cIssueListSelectorDlg::get_selected_issues() const
{
    std::vector<cIssueLike> out;
    for (const auto& i : get_selected_items_data<cIssueLike>()) out.push_back(i);
    return out;
}

// ---- moving and promoting episodes ---------------------------------------------------------

namespace {

// Gives the month and the two-digit year: 5 March 2021 becomes "03/21". Two dates in the same
// month therefore read the same in the question about running episodes.
std::string month_year(const qzDateTime::cDateTime& dt)
{
    return qzDateTime::pydt_strftime(dt, {.format = "%m/%y", .accuracy = qzDateTime::acc_days});
}

}  // namespace

// Accepts the setting as number or text: the text "90" gives 90, while "abc" makes std::stoi throw
// and ends in the 60 days below, with a warning in the log. A missing or null setting also gives
// 60, but without a warning. It reads the configuration from the database, so
// move_episode_to_issue calls it inside its worker task.
int episode_ttl_days(const std::string& workplace)
{
    try {
        auto v = qzCfg::cCfgSQL().get2("episode.ttl", workplace, "user", {.default_value = cValue(std::int64_t{60})});
        if (v && !v->is_null()) {
            if (v->kind() == qzValue::eKind::text) return std::stoi(v->as_text());
            return static_cast<int>(v->as_int());
        }
    } catch (const std::exception& e) {
        _log.warning("cannot read episode.ttl, using 60 days: {}", e.what());
    }
    return 60;
}

// Asks in a modal dialog and so belongs on the GUI thread; move_episode_to_issue calls it from the
// answer callback, not from the worker. It only returns the choice and stores nothing itself.
eRunningChoice ask_which_running_episode_to_close(const cRunningPair& pair)
{
    const std::string question = subst(
        tr("You want to associate the running episode:\n\n \"%(new_epi_name)s\" (%(new_epi_start)s - "
           "%(new_epi_end)s)\n\nwith the health issue:\n\n \"%(issue_name)s\"\n\nThere already is another "
           "episode running\nfor this health issue:\n\n \"%(old_epi_name)s\" (%(old_epi_start)s - "
           "%(old_epi_end)s)\n\nHowever, there can only be one running\nepisode per health issue.\n\nWhich "
           "episode do you want to close ?"),
        std::map<std::string, std::string>{{"new_epi_name", pair.new_name},
                                           {"new_epi_start", month_year(pair.new_first)},
                                           {"new_epi_end", month_year(pair.new_last)},
                                           {"issue_name", pair.issue_name},
                                           {"old_epi_name", pair.old_name},
                                           {"old_epi_start", month_year(pair.old_first)},
                                           {"old_epi_end", month_year(pair.old_last)}});
    qzGuiHelpers::c3ButtonQuestionDlg dlg(
        nullptr, tr("Resolving two-running-episodes conflict"), question,
        {{.label = tr("old episode"), .tooltip = subst(tr("close existing episode \"%s\""), {pair.old_name}),
          .is_default = true},
         {.label = tr("new episode"), .tooltip = subst(tr("close moving (new) episode \"%s\""), {pair.new_name})}});
    const int answer = dlg.ShowModal();
    // The first button, "old episode", answers wxID_YES and the second wxID_NO. Whatever else ends
    // the dialog counts as cancelled, so closing the window never closes an episode.
    if (answer == wxID_YES) return eRunningChoice::close_old;
    if (answer == wxID_NO) return eRunningChoice::close_new;
    return eRunningChoice::cancelled;
}

namespace {

// Error callback shared by the tasks of a move. It must end in done: the caller waits for one
// outcome, and an exception counts as refused just like a store that was turned down.
void report_error(const cPromotionDone& done, std::exception_ptr e)
{
    const std::string what = qzExceptionText::error_text(e);
    _log.error("cannot move the episode: {}", what);
    qzDispatcher::send_statustext(subst(tr("Cannot save episode: %s"), {what}), true);
    done(ePromotion::refused);
}

// The move's store, with the decision taken: the episode into the target,
// the other running episode closed with it when given.
void store_move(const qzEMRStructItems::cEpisode& episode, const cEpisodeMoveTarget& target, bool open,
                std::optional<qzEMRStructItems::cEpisode> close_other, std::int64_t encounter,
                const qzTasks::cLifetime& owner, cPromotionDone done, std::optional<std::string> closed_expired)
{
    // The input describes the episode as a whole, so description, summary and certainty are passed
    // on unchanged. What the move decides is the open state, the encounter, the issue and the
    // other episode to close. A target carries either the key of a stored issue or the name of a
    // new one.
    qzEMRStructItemsStores::cEpisodeInput in{.existing = episode,
                                             .pk_patient = episode.pk_patient(),
                                             .encounter = encounter,
                                             .description = episode.description(),
                                             .summary = episode.summary(),
                                             .certainty = episode.diagnostic_certainty_classification(),
                                             .is_open = open,
                                             .issue = target.issue,
                                             .new_issue = target.new_issue,
                                             .close_other = std::move(close_other)};
    // The input is moved into the worker's job, so the answer callback keeps its own copy of the
    // name for the message.
    qzTasks::submit([in = std::move(in)] { return qzEMRStructItemsStores::store_episode(in); },
                    [done, closed_expired, name = episode.description()](
                        qzResult::cResult<qzEMRStructItems::cEpisode> stored) {
                        // A store that was turned down arrives here as a failed result with its
                        // reason; a thrown exception goes to report_error instead. Both paths tell
                        // the caller refused.
                        if (!stored) {
                            qzDispatcher::send_statustext(
                                subst(tr("Cannot save episode [%s]: %s"), {name, stored.message()}), true);
                            return done(ePromotion::refused);
                        }
                        // Said only now because the expired episode is closed by the same store
                        // call. Before the answer it would not be known whether that had happened.
                        if (closed_expired) qzDispatcher::send_statustext(*closed_expired, false);
                        done(ePromotion::moved);
                    },
                    [done](std::exception_ptr e) { report_error(done, e); }, {.lifetime = owner.token()});
}

}  // namespace

// Moves an episode while keeping to one running episode per issue. A closed episode or a new issue
// cannot cause a conflict and is stored directly. Otherwise a worker reads the rule for the target
// issue, and the answer callback picks one of three ways: store as it is, close the expired
// running episode along with the move, or ask the user which of the two to close. Unless the user
// cancels, each way ends in store_move, which takes over done.
void move_episode_to_issue(const qzEMRStructItems::cEpisode& episode, cEpisodeMoveTarget target, std::int64_t encounter,
                           const qzTasks::cLifetime& owner, cPromotionDone done)
{
    // Only an open episode into a stored issue can meet another running one.
    if (!target.issue || !episode.is_open())
        return store_move(episode, target, episode.is_open(), std::nullopt, encounter, owner, std::move(done),
                          std::nullopt);
    // Looked up before the task starts, so the worker gets a finished string and does not reach
    // for the current practice itself.
    const std::string workplace = qzSurgery::qzCurrentPractice().active_workplace();
    struct cRead {
        qzClinicalRecord::cNewEpisodeUnderIssue rule;
        std::pair<qzDateTime::cDateTime, qzDateTime::cDateTime> range;  // the moving episode's, for the question
    };
    // The answer callback holds owner by reference, because it passes it on to store_move. It may
    // therefore run only while owner lives, which is what the lifetime token given to submit is
    // for; drop the token and the reference may dangle.
    qzTasks::submit(
        [issue = *target.issue, workplace, episode] {
            return cRead{qzClinicalRecord::new_episode_under_issue(issue, episode_ttl_days(workplace)),
                         episode.get_access_range()};
        },
        [episode, target, encounter, &owner, done](cRead read) {
            using eSettle = qzClinicalRecord::cNewEpisodeUnderIssue::eSettle;
            // There is no conflict if no episode is running, if the running one is the moving
            // episode itself, or if the rule finds nothing to settle. The test for a running
            // episode has to come first, since comparing the keys reads it.
            const auto& rule = read.rule;
            if (!rule.running || rule.running->episode.pk() == episode.pk() || rule.settle == eSettle::nothing)
                return store_move(episode, target, true, std::nullopt, encounter, owner, done, std::nullopt);
            // An expired episode is closed without a question. The user learns of it from the text
            // handed along, which store_move shows after a successful store.
            if (rule.settle == eSettle::close_expired)
                return store_move(episode, target, true, rule.running->episode, encounter, owner, done,
                                  subst(tr("Closed episodes older than %s days on health issue [%s]"),
                                        {std::to_string(rule.ttl_days), rule.issue_name}));
            // Reached only when another episode is running that the rule does not close by itself,
            // so the user has to decide. The range was read by the worker together with the rule,
            // so nothing more is fetched before the question appears.
            const auto [new_start, new_end] = read.range;
            const auto choice = ask_which_running_episode_to_close({.issue_name = rule.issue_name,
                                                                    .new_name = episode.description(),
                                                                    .new_first = new_start,
                                                                    .new_last = new_end,
                                                                    .old_name = rule.running->episode.description(),
                                                                    .old_first = rule.running->first,
                                                                    .old_last = rule.running->last});
            // Nothing has been stored up to this point, so cancelling leaves both episodes as they
            // were.
            if (choice == eRunningChoice::cancelled) return done(ePromotion::cancelled);
            if (choice == eRunningChoice::close_old)
                return store_move(episode, target, true, rule.running->episode, encounter, owner, done,
                                  std::nullopt);
            // The remaining choice closes the moving episode: it enters the issue with its open
            // state false, and the episode already running there is left alone.
            store_move(episode, target, false, std::nullopt, encounter, owner, done, std::nullopt);
        },
        [done](std::exception_ptr e) { report_error(done, e); }, {.lifetime = owner.token()});
}

// Makes the episode's name the name of an issue. If the patient has no issue of that name, a new
// one is made by the move. Otherwise the user can use the existing issue, give another name or
// cancel. The work is handed to move_episode_to_issue with done, so the rule on running episodes
// applies to an existing issue here too.
void promote_episode_to_issue(wxWindow* parent, const qzEMRStructItems::cEpisode& episode, std::int64_t encounter,
                              const qzTasks::cLifetime& owner, cPromotionDone done)
{
    const std::string name = episode.description();
    // The parent window may be destroyed while the worker is reading. The weak reference then
    // gives null, and the dialogs open without a parent instead of using a dead window.
    wxWeakRef<wxWindow> asker(parent);
    qzTasks::submit(
        [name, patient = episode.pk_patient()] {
            // Only the key goes back to the GUI side; an empty optional means that the patient has
            // no issue of this name.
            auto issue = qzEMRStructItems::cHealthIssue::load_by_name({.name = name, .patient = patient});
            return issue ? std::optional(issue->pk()) : std::nullopt;
        },
        [episode, name, encounter, &owner, done, asker](std::optional<std::int64_t> existing) {
            if (!existing)
                return move_episode_to_issue(episode, {.new_issue = name}, encounter, owner, done);
            qzGuiHelpers::c3ButtonQuestionDlg dlg(
                asker.get(), tr("Promoting episode to health issue"),
                subst(tr("There already is a health issue\n\n %s\n\nWhat do you want to do ?"), {name}),
                {{.label = tr("Use existing"), .tooltip = tr("Move episode into existing health issue")},
                 {.label = tr("Create new"), .tooltip = tr("Create a new health issue with another name"),
                  .is_default = true}});
            const int answer = dlg.ShowModal();
            if (answer == wxID_YES) return move_episode_to_issue(episode, {.issue = existing}, encounter, owner, done);
            if (answer != wxID_NO) return done(ePromotion::cancelled);
            // The loop runs until the name differs from the one already taken. With "Asthma"
            // taken, an empty entry is set back to "Asthma" and the question comes again, as it
            // does for an unchanged entry; " Asthma 2 " is trimmed to "Asthma 2" and goes on. The
            // last entry is offered as the start of the next try, and leaving the dialog by any
            // way but OK cancels the whole promotion.
            std::string new_name = name;
            do {
                wxTextEntryDialog ask(asker.get(), to_wx(tr("Enter a short descriptive name for the new health issue:")),
                                      to_wx(tr("Creating a new health issue ...")), to_wx(new_name));
                if (ask.ShowModal() != wxID_OK) return done(ePromotion::cancelled);
                new_name = trimmed(ask.GetValue());
                if (new_name.empty()) new_name = name;
            } while (new_name == name);
            move_episode_to_issue(episode, {.new_issue = new_name}, encounter, owner, done);
        },
        [done](std::exception_ptr e) { report_error(done, e); }, {.lifetime = owner.token()});
}

// ---- encounter types wheel -------------------------------------------------------------------

cEncounterTypePhraseWheel::cEncounterTypePhraseWheel(wxWindow* parent, wxWindowID id, const wxString& value,
                                                     const wxPoint& pos, const wxSize& size, long style)
    : cPhraseWheel(parent, id, value, pos, size, style)
{
    auto mp = qzEMRStructItems::encounter_type_match_provider();
    mp->setThresholds(2, 4, 6);
    set_matcher(mp);
    // An encounter refers to its type by key, and save_job takes that key from the wheel's data.
    // Text without a picked type would be of no use, and valid_for_save turns it down.
    selection_only = true;
    picklist_delay = 50;
}

// ---- encounter editor ------------------------------------------------------------------------

cEncounterEditAreaPnl::cEncounterEditAreaPnl(wxWindow* parent, wxWindowID id)
    : wxgEncounterEditAreaPnl(parent, id), m_valid_colour(wxSystemSettings::GetColour(wxSYS_COLOUR_WINDOW))
{
}

// Both arguments are optional. Without a message the instructions stay as they are; without an
// encounter the one held is shown again, which throws away unsaved typing. With none held the
// fields are left untouched and the answer is still true.
bool cEncounterEditAreaPnl::refresh(std::optional<qzEMRStructItems::cEncounter> encounter,
                                    const std::optional<std::string>& msg)
{
    if (msg) m_LBL_instructions->SetLabel(to_wx(*msg));
    if (encounter) m_encounter = std::move(encounter);
    if (!m_encounter) return true;
    auto& enc = *m_encounter;

    // The key fills the label until the worker has read the name, and it stays there if the
    // reading fails, which is only logged.
    m_LBL_patient->SetLabel(to_wx(std::to_string(enc.pk_patient())));
    m_patient_read.submit(
        [pk = enc.pk_patient()] { return qzPerson::cIdentity::load_existing(pk).get_description_gender(); },
        [this](std::string name) { m_LBL_patient->SetLabel(to_wx(name)); },
        [pk = enc.pk()](std::exception_ptr e) {
            _log.error("cannot read the patient of encounter [{}]: {}", pk, qzLog2::describe_exception(e));
        });
    // The text is set together with its key, so the type counts as picked and an untouched form
    // passes valid_for_save.
    m_PRW_encounter_type->SetText(enc.l10n_type(), {.data = cValue(enc.pk_type())});
    const cValue started(enc.started());
    const cValue ended(enc.last_affirmed());
    // Shows a time to the minute, and clears the field when there is none, so that nothing is left
    // over from an encounter shown earlier.
    auto show_time = [](qzDateTimeInput::cFuzzyTimestampInput* field, const cValue& v) {
        if (v.is_null()) {
            field->SetText("", {});
            return;
        }
        field->SetData(qzDateTimeInput::fuzzy_to_value(
            qzDateTime::cFuzzyTimestamp(v.get<qzDateTime::cDateTime>(), qzDateTime::acc_minutes)));
    };
    show_time(m_PRW_start, started);
    show_time(m_PRW_end, ended);
    // Remembers the text as the field itself formats it, which is why it is read back after
    // setting. save_job compares against it to tell an edited time from an untouched one.
    m_shown_start = m_PRW_start->text();
    m_shown_end = m_PRW_end->text();
    m_TCTRL_rfe->SetValue(to_wx(enc.reason_for_encounter().value_or("")));
    m_TCTRL_aoe->SetValue(to_wx(enc.assessment_of_encounter().value_or("")));
    // Puts the cursor where typing is likely to go on: in the end field when the encounter ends at
    // the moment it started, otherwise in the assessment.
    if (started == ended)
        m_PRW_end->SetFocus();
    else
        m_TCTRL_aoe->SetFocus();
    return true;
}

bool cEncounterEditAreaPnl::valid_for_save()
{
    // No data means that no type was picked, even if there is text in the field. save_job reads
    // the key as an integer, so it must not get past this point.
    if (m_PRW_encounter_type->GetData().is_null()) {
        m_PRW_encounter_type->SetBackgroundColour(wxColour(to_wx(qzPhraseWheel::color_prw_invalid)));
        m_PRW_encounter_type->Refresh();
        m_PRW_encounter_type->SetFocus();
        return false;
    }
    m_PRW_encounter_type->SetBackgroundColour(m_valid_colour);
    m_PRW_encounter_type->Refresh();
    // An empty timestamp field counts as readable, but an encounter needs both.
    for (auto* field : {m_PRW_start, m_PRW_end}) {
        // The blank text is tested first, because an empty field passes as a valid timestamp. The
        // last test matters as much: save_job uses the timestamp of an edited field without asking
        // again whether there is one.
        if (qzTools::trim(field->text()).empty() || !field->is_valid_timestamp() || !field->GetFuzzyTimestamp()) {
            field->SetFocus();
            return false;
        }
    }
    return true;
}

// Checks and reads the form on the GUI side and returns a job that needs no window any more. No
// job means there is nothing to store, either because no encounter is held or because a field was
// turned down. The check has to come before the fields are read, since the reading relies on a
// picked type and two usable times.
std::optional<cEncounterEditAreaPnl::cJob> cEncounterEditAreaPnl::save_job()
{
    if (!m_encounter) return std::nullopt;
    if (!valid_for_save()) return std::nullopt;
    // The copy takes the fields; the held encounter stays as stored until
    // the answer.
    qzEMRStructItems::cEncounter enc = *m_encounter;
    enc.set_pk_type(m_PRW_encounter_type->GetData().as_int());
    // Only an edited time is written back. The field shows minutes, so a start stored as 10:15:42
    // reads 10:15; taking it from an untouched field would move the start to 10:15:00.
    if (m_PRW_start->text() != m_shown_start)
        enc.set_started(m_PRW_start->GetFuzzyTimestamp()->get_pydt());
    if (m_PRW_end->text() != m_shown_end)
        enc.set_last_affirmed(m_PRW_end->GetFuzzyTimestamp()->get_pydt());
    enc.set_reason_for_encounter(text_or_none(trimmed(m_TCTRL_rfe->GetValue())));
    enc.set_assessment_of_encounter(text_or_none(trimmed(m_TCTRL_aoe->GetValue())));
    // Moved, not copied: a copy left behind with the changes would go
    // unsaved and say so in the log.
    return cJob([enc = std::move(enc)]() mutable {
        using cAnswer = qzResult::cResult<qzEMRStructItems::cEncounter>;
        // The job is mutable because saving and moving change the encounter it carries. After a
        // success that encounter has been moved into the answer, so the job is good for one run. A
        // failure passes on both message and kind.
        if (auto r = enc.save(); !r.ok()) return cAnswer::failure(r.message(), r.kind());
        return cAnswer::success(std::move(enc));
    });
}

bool cEncounterEditAreaPnl::saved(qzResult::cResult<qzEMRStructItems::cEncounter> answer)
{
    if (!answer.ok()) {
        // The fields keep what was typed; the encounter stays as stored.
        qzDispatcher::send_statustext(subst(tr("Cannot save the encounter: %s"), {answer.message()}), true);
        return false;
    }
    // From here on the stored encounter is the held one. The shown texts are taken anew with it,
    // so a second save compares with what has just been stored and not with the times first shown.
    m_encounter = std::move(answer.value());
    m_shown_start = m_PRW_start->text();
    m_shown_end = m_PRW_end->text();
    return true;
}

void cEncounterEditAreaPnl::save_failed(std::exception_ptr error)
{
    qzEditAreaTasks::show_store_error(error, tr("Encounter"));
}

cEncounterEditAreaDlg::cEncounterEditAreaDlg(wxWindow* parent, const qzEMRStructItems::cEncounter& encounter,
                                             wxWindowID id)
    : wxgEncounterEditAreaDlg(parent, id)
{
    SetSize(450, 280);
    SetMinSize(wxSize(450, 280));
    // Filled before the sizes are taken below, so that the labels are measured with their text.
    m_PNL_edit_area->refresh(encounter);
    // The form scrolls: without its whole width as its least size the dialog
    // comes out narrower and the labels scroll out of sight on the left.
    m_PNL_edit_area->SetMinSize(m_PNL_edit_area->GetSizer()->GetMinSize());
    Fit();
    // A running store keeps the dialog open, since its answer goes to the panel inside. A close
    // that cannot be vetoed is let through, and Skip passes it on to the normal handling.
    Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent& event) {
        if (saving() && event.CanVeto()) {
            event.Veto();
            return;
        }
        event.Skip();
    });
    // Escape presses Cancel, which the store disables; the key itself too.
    Bind(wxEVT_CHAR_HOOK, [this](wxKeyEvent& event) {
        // Returning without Skip swallows the key, so it does not reach the dialog's own handling
        // of Escape.
        if (saving() && event.GetKeyCode() == WXK_ESCAPE) return;
        event.Skip();
    });
}

void cEncounterEditAreaDlg::_on_save_button_pressed(wxCommandEvent&)
{
    // The dialog ends only after a successful store. After a failure it stays open with everything
    // typed still in the fields, so the user can correct it and save again.
    m_runner.start(*m_PNL_edit_area, {m_BTN_save, m_BTN_cancel, m_PNL_edit_area}, [this](bool stored) {
        if (stored) qzGuiHelpers::end_dialog(this, wxID_OK);
    });
}

// The caller's encounter is overwritten only after OK, which means after a successful store; on
// cancel it keeps its old values. The panel certainly holds an encounter at that point, because
// the dialog's constructor gave it one.
bool edit_encounter(wxWindow* parent, qzEMRStructItems::cEncounter& encounter)
{
    cEncounterEditAreaDlg dlg(top_window(parent), encounter);
    if (dlg.ShowModal() != wxID_OK) return false;
    encounter = *dlg.edit_area().encounter();
    return true;
}

namespace {

// One flag for the whole application, not one for each patient: while an encounter is being made
// for one record, a request for another is refused too. It is a plain bool because it is handled
// on the GUI side only, never in the worker's job.
bool g_starting_encounter = false;

void say_unsaved_encounter()
{
    qzDispatcher::send_statustext(
        subst(tr("Cannot start a new encounter: %s"), {tr("the active encounter has unsaved changes")}), true);
}

void tell_new_encounter_started()
{
    qzDispatcher::send_statustext(tr("Started a new encounter for the active patient."), true);
    // The information follows after a short pause without holding the
    // window up meanwhile.
    auto* timer = new wxTimer();
    timer->Bind(wxEVT_TIMER, [timer](wxTimerEvent&) {
        if (wxTheApp != nullptr) wxTheApp->CallAfter([timer] { delete timer; });
        qzGuiHelpers::qz_show_info(tr("\nA new encounter was started for the active patient.\n"),
                                   tr("Start of new encounter"));
    });
    timer->StartOnce(500);
}

}  // namespace

// True means only that the making has begun; whether it worked is told later by a message. False
// means there is no record, that an encounter is already being made, or that the active one has
// unsaved changes. Only the last of these is reported to the user here.
bool start_new_encounter(const std::shared_ptr<qzClinicalRecord::cClinicalRecord>& emr)
{
    if (!emr || g_starting_encounter) return false;
    // Refused before anything is made, as the record would refuse it.
    if (emr->active_encounter().is_modified()) {
        say_unsaved_encounter();
        return false;
    }
    // Set before the task is submitted, so a second request made before the answer is refused and
    // does not make a second encounter.
    g_starting_encounter = true;
    qzTasks::submit(
        [pk = emr->pk_patient()] { return qzClinicalRecord::new_affirmed_encounter(pk); },
        [record = std::weak_ptr(emr)](qzEMRStructItems::cEncounter made) {
            // Cleared before anything else, because the early returns below would otherwise leave
            // it set and block every later start.
            g_starting_encounter = false;
            auto emr = record.lock();
            if (!emr) return;  // the patient was left meanwhile; the empty encounter goes with the clean-up
            try {
                emr->start_new_encounter(std::move(made));
            } catch (const std::invalid_argument&) {
                // Edited meanwhile: the edits stay, the new encounter is not
                // taken (empty, it goes with the record's clean-up).
                say_unsaved_encounter();
                return;
            }
            tell_new_encounter_started();
        },
        [](std::exception_ptr error) {
            g_starting_encounter = false;
            _log.error("cannot start a new encounter: {}", qzExceptionText::error_text(error));
            qzGuiHelpers::qz_show_error(qzExceptionText::error_text(error), tr("Start of new encounter"));
        });
    return true;
}

bool starting_new_encounter() { return g_starting_encounter; }

// Builds the seven cells in the order of the columns set by select_encounters. The caller works
// out empty, so this function asks the database nothing for it.
qzListWidgets::cRow encounter_row(const qzEMRStructItems::cEncounter& encounter, bool empty)
{
    auto when = [](const qzDateTime::cDateTime& t, const char* format) {
        return qzDateTime::pydt_strftime(t, {.format = format, .accuracy = qzDateTime::acc_minutes});
    };
    // Only the start carries a date. An encounter running past midnight therefore shows, for
    // example, 23:50 after its date and then just 00:10 as its end. The tick in the sixth cell
    // marks an encounter without clinical data.
    return std::vector<std::string>{when(encounter.started(), "%x  %H:%M"),
                                    when(encounter.last_affirmed(), "%H:%M"),
                                    encounter.l10n_type(),
                                    encounter.reason_for_encounter().value_or(""),
                                    encounter.assessment_of_encounter().value_or(""),
                                    empty ? "\u2713" : "",
                                    std::to_string(encounter.pk())};
}

// Lets the user pick encounters of the given patient or, if none is given, of the active one.
// cNoPatient says that no list could be shown at all; an empty vector says that the list was shown
// and left without a choice. The editor and the "New" button work from inside the list while it is
// open.
std::variant<cNoPatient, std::vector<qzEMRStructItems::cEncounter>> select_encounters(
    const cSelectEncountersOptions& options)
{
    const std::optional<std::int64_t> patient =
        options.patient ? options.patient : qzPerson::qzCurrentPatient().pk_identity();
    if (!patient) {
        qzDispatcher::send_statustext(tr("Cannot list encounters. No active patient."), false);
        return cNoPatient{};
    }
    wxWindow* parent = top_window(options.parent);
    const std::int64_t pk_patient = *patient;
    auto given = options.encounters;
    auto episodes = options.episodes;
    auto query = [pk_patient, given, episodes]() {
        std::vector<qzEMRStructItems::cEncounter> encounters;
        // A given list is used as it is, even when it is empty, and the episodes then play no
        // part. They narrow the search only when the encounters are fetched here.
        if (given)
            encounters = *given;
        else
            encounters = qzEMRStructItems::get_patient_encounters(pk_patient, episodes);
        qzListWidgets::cListItems items;
        for (const auto& enc : encounters) items.rows.push_back(encounter_row(enc, !enc.has_clinical_data()));
        // Rows and data come from the one vector in the same order, so each row stands for the
        // encounter at its own position.
        items.data = qzListWidgets::as_row_data(encounters);
        return items;
    };
    using qzEMRStructItems::cEncounter;
    const std::string msg = tr("\nBelow find the relevant encounters of the patient.\n");
    const std::string caption = tr("Encounters ...");
    qzListWidgets::cGenericListSelectorDlg dlg(
        parent, {.caption = caption, .msg = msg, .single_selection = options.single_selection});
    dlg.set_columns(std::vector<std::string>{tr("Started"), tr("Ended"), tr("Type"), tr("Reason for Encounter"),
                                             tr("Assessment of Encounter"), tr("Empty"), "#"});
    dlg.set_refresh_query(query);
    dlg.set_edit_callback([parent](const qzListWidgets::cItemData* data) {
        const auto* enc = qzListWidgets::data_as<cEncounter>(data);
        if (enc == nullptr) return false;
        // The list's data is read-only here, so the editor works on a copy. The result only says
        // whether a store took place.
        auto copy = *enc;
        return edit_encounter(parent, copy);
    });
    // "New" makes the encounter on a worker with the list held (closing
    // refused), and its editor opens with the answer. Declared after the
    // dialog: its end drops an answer still on its way.
    qzTasks::cLatest making;
    dlg.Bind(wxEVT_CLOSE_WINDOW, [&making](wxCloseEvent& event) {
        if (making.pending() && event.CanVeto()) {
            event.Veto();
            return;
        }
        event.Skip();
    });
    dlg.set_new_callback([&dlg, &making, parent, pk_patient, caption] {
        if (making.pending()) return false;
        // Both callbacks share the hold, so the list stays held at least until the one that runs
        // has finished, including the editor or the error message it opens.
        auto held = std::make_shared<qzHeldControls::cHeld>(&dlg);
        making.submit([pk_patient] { return qzEMRStructItems::create_encounter(pk_patient); },
                      [&dlg, parent, held](cEncounter made) {
                          edit_encounter(parent, made);
                          // Stored already, whatever the editor did.
                          dlg.refresh();
                      },
                      [held, caption](std::exception_ptr error) {
                          _log.error("cannot create an encounter: {}", qzExceptionText::error_text(error));
                          qzGuiHelpers::qz_show_error(qzExceptionText::error_text(error), caption);
                      });
        return false;  // the list is read again once the encounter is made
    });
    auto picked = qzListWidgets::detail::run_selector(dlg, options.single_selection, false);
    std::vector<cEncounter> out;
    if (!picked) return out;
    out.reserve(picked->size());
    for (const auto& item : *picked) out.push_back(item.as<cEncounter>());
    return out;
}

// ---- encounter types -----------------------------------------------------------------------

cEncounterTypeEditAreaPnl::cEncounterTypeEditAreaPnl(wxWindow* parent,
                                                     std::optional<qzEMRStructItems::cEncounterTypeText> type,
                                                     wxWindowID id)
    : wxgEncounterTypeEditAreaPnl(parent, id)
{
    init_edit_area(type);
}

// While editing, only the local name can be changed, so that one must be filled. For a new type
// either name will do, since save_job makes up for the missing one; both fields are therefore
// marked together, and the message appears only in this case.
bool cEncounterTypeEditAreaPnl::_valid_for_save()
{
    const bool has_l10n = !trimmed(m_TCTRL_l10n_name->GetValue()).empty();
    if (mode() == qzEditArea::eMode::edit) {
        display_tctrl_as_valid(m_TCTRL_l10n_name, has_l10n);
        return has_l10n;
    }
    const bool has_name = !trimmed(m_TCTRL_name->GetValue()).empty();
    const bool ok = has_l10n || has_name;
    display_tctrl_as_valid(m_TCTRL_l10n_name, ok);
    display_tctrl_as_valid(m_TCTRL_name, ok);
    if (!ok) qzDispatcher::send_statustext(tr("Missing name for the encounter type."), true);
    return ok;
}

std::optional<cEncounterTypeEditAreaPnl::cJob> cEncounterTypeEditAreaPnl::save_job()
{
    if (!_valid_for_save()) return std::nullopt;
    using qzEMRStructItems::cEncounterTypeText;
    if (mode() == qzEditArea::eMode::edit) {
        const auto* type = data_as<cEncounterTypeText>();
        // The type is found again by its stored description, not by what the name field shows. The
        // field is read only if no type is held.
        const std::string name = type != nullptr ? type->description : trimmed(m_TCTRL_name->GetValue());
        return cJob([name, l10n = trimmed(m_TCTRL_l10n_name->GetValue())] {
            return std::optional<cEncounterTypeText>(qzEMRStructItems::update_encounter_type(name, l10n));
        });
    }
    const std::string name = trimmed(m_TCTRL_name->GetValue());
    std::string l10n = trimmed(m_TCTRL_l10n_name->GetValue());
    // A missing local name is filled from the name: "phone call" with an empty local name is
    // stored with "phone call" for both. The other way round nothing is copied, and the job passes
    // the empty name on as no value.
    if (l10n.empty()) l10n = name;
    // None: the name exists with another local name.
    return cJob([name, l10n] {
        return qzEMRStructItems::create_encounter_type(name.empty() ? std::nullopt : std::optional(name), l10n);
    });
}

bool cEncounterTypeEditAreaPnl::saved(std::optional<qzEMRStructItems::cEncounterTypeText> answer)
{
    if (!answer) {
        const std::string name = trimmed(m_TCTRL_name->GetValue());
        // The message names the type by whichever field was filled, as the name may have been left
        // empty.
        qzDispatcher::send_statustext(subst(tr("Cannot create encounter type [%s]: it exists with another local name."),
                                            {name.empty() ? trimmed(m_TCTRL_l10n_name->GetValue()) : name}),
                                      true);
        return false;
    }
    // The mode is noted before the data is replaced. After the first store the form goes over to
    // editing, so saving again updates this type and does not try to create it a second time.
    const bool was_new = mode() != qzEditArea::eMode::edit;
    set_data(std::any(std::move(*answer)));
    if (was_new) set_mode(qzEditArea::eMode::edit);
    return true;
}

void cEncounterTypeEditAreaPnl::save_failed(std::exception_ptr error)
{
    qzEditAreaTasks::show_store_error(error, tr("Saving encounter type"));
}

bool cEncounterTypeEditAreaPnl::_refresh_as_new()
{
    m_TCTRL_l10n_name->SetValue(wxString());
    m_TCTRL_name->SetValue(wxString());
    m_TCTRL_name->Enable(true);
    return true;
}

bool cEncounterTypeEditAreaPnl::_refresh_from_existing()
{
    const auto* type = data_as<qzEMRStructItems::cEncounterTypeText>();
    m_TCTRL_l10n_name->SetValue(to_wx(type->l10n_description));
    m_TCTRL_name->SetValue(to_wx(type->description));
    // The name is what update_encounter_type finds the type by, so it is shown but locked while
    // editing.
    m_TCTRL_name->Enable(false);
    return true;
}

bool cEncounterTypeEditAreaPnl::_refresh_as_new_from_existing()
{
    // Both texts are taken over as a starting point for another type, and the name is opened for
    // typing. Without data the fields keep what they show.
    if (const auto* type = data_as<qzEMRStructItems::cEncounterTypeText>()) {
        m_TCTRL_l10n_name->SetValue(to_wx(type->l10n_description));
        m_TCTRL_name->SetValue(to_wx(type->description));
    }
    m_TCTRL_name->Enable(true);
    return true;
}

// With a type its local name is edited, without one a new type is added. True is returned only
// when the dialog ended with OK, and the list in manage_encounter_types passes that on as the
// result of its callbacks.
bool edit_encounter_type(wxWindow* parent, const std::optional<qzEMRStructItems::cEncounterTypeText>& type)
{
    parent = top_window(parent);
    auto* pnl = new cEncounterTypeEditAreaPnl(parent, type);
    qzEditAreaTasks::cTaskEditAreaDlg2 dlg(
        parent, pnl,
        {.title = type ? tr("Editing local encounter type name") : tr("Adding new encounter type")});
    return dlg.ShowModal() == wxID_OK;
}

// Shows the types in a list that can add, edit and delete. The list is filled by its refresh
// query, so the texts shown come from what is stored and not from the editor.
void manage_encounter_types(wxWindow* parent)
{
    parent = top_window(parent);
    using qzEMRStructItems::cEncounterTypeText;
    qzListWidgets::get_choices_from_list<cEncounterTypeText>(
        {.parent = parent,
         .msg = tr("\nSelect the encounter type you want to edit !\n"),
         .caption = tr("Managing encounter types ..."),
         .columns = std::vector<std::string>{tr("Local name"), tr("Encounter type")},
         .edit_callback =
             [parent](const cEncounterTypeText* type) {
                 if (type == nullptr) return false;
                 return edit_encounter_type(parent, *type);
             },
         .new_callback = [parent] { return edit_encounter_type(parent, std::nullopt); },
         .delete_task =
             [](const cEncounterTypeText& type) -> std::optional<qzListWidgets::cDeleteJob> {
                 // The deletion is handed back as a job and not done here. It holds its own copy
                 // of the type, so it does not depend on the list's data still being there when it
                 // runs.
                 return [type] {
                     // A false answer means the type is in use. That is an ordinary outcome with a
                     // message for the user, which names the type by its local name as the list
                     // does.
                     if (qzEMRStructItems::delete_encounter_type(type.description))
                         return qzListWidgets::cDeleteAnswer{.deleted = true};
                     return qzListWidgets::cDeleteAnswer{
                         .message = subst(tr("Cannot delete encounter type [%s]. It is in use."),
                                          {type.l10n_description})};
                 };
             },
         .single_selection = true,
         .refresh_query =
             [] {
                 qzListWidgets::cListItems items;
                 // Fetched anew on each call; rows and data again come from one vector and keep
                 // the same order.
                 auto types = qzEMRStructItems::get_encounter_types();
                 for (const auto& t : types)
                     items.rows.emplace_back(std::vector<std::string>{t.l10n_description, t.description});
                 items.data = qzListWidgets::as_row_data(types);
                 return items;
             }});
}

// ---- start-up ------------------------------------------------------------------------------

bool ask_for_encounter_continuation(const std::string& msg, const std::string& caption,
                                    const qzEMRStructItems::cEncounter* /*encounter*/, wxWindow* /*parent*/)
{
    // No parent: the record asks while a patient is being activated, from
    // whatever window started that.
    qzGuiHelpers::c2ButtonQuestionDlg dlg(
        nullptr, caption, msg,
        {{.label = tr("Continue"), .tooltip = tr("Continue the existing recent encounter.")},
         {.label = tr("Start new"), .tooltip = tr("Start a new encounter. The existing one will be closed."),
          .is_default = true}});
    // Only "Continue" gives true. "Start new" is the default button, and closing the dialog
    // without a choice also gives false, so the recent encounter is continued only when the user
    // says so.
    return dlg.ShowModal() == wxID_YES;
}

// Hands the clinical record a function for asking the user, so that the record itself needs no
// windows. It has to run before a patient is activated whose recent encounter may call for the
// question. The function captures nothing, so it does not depend on any window staying alive, and
// a refusal to install it is only logged.
void install_encounter_continuation_question()
{
    const bool ok = qzClinicalRecord::set_func_ask_user([](const qzClinicalRecord::cAskUserArgs& a) {
        return ask_for_encounter_continuation(a.msg, a.caption, &a.encounter);
    });
    if (!ok) _log.error("cannot install the encounter continuation question");
}

}  // namespace qzEMRStructWidgets
