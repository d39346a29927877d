/*
 * Runs the progress note tools of the GUI: moving, editing and deleting notes, searching them,
 * picking them for a report and exporting them. A typical tool settles the patient, asks its
 * questions in modal dialogs, then hands copies of what it needs to a worker through a cLatest
 * slot and shows the answer back on the GUI thread. Stores pass through guarded_store, so a
 * database refusal comes back as a result, while other exceptions reach the slot's error callback.
 * The move and search tools share long-lived slots that also track the busy cursor; dialogs own
 * theirs and lock their controls meanwhile.
 */
#include "qzNarrativeWidgetsTools.hpp"

#include "qzCfg.hpp"
#include "qzClinicalRecord.hpp"
#include "qzDateTime.hpp"
#include "qzEMRExport.hpp"
#include "qzExceptionText.hpp"
#include "qzGuiBroker.hpp"
#include "qzGuiHelpers.hpp"
#include "qzI18N.hpp"
#include "qzLog2.hpp"
#include "qzMedistar.hpp"
#include "qzPG2.hpp"
#include "qzPG2Errors.hpp"
#include "qzPG2Runners.hpp"
#include "qzPatSearchWidgets.hpp"
#include "qzPerson.hpp"
#include "qzPersonPatient.hpp"
#include "qzPersonStaff.hpp"
#include "qzDispatcherEvents.hpp"
#include "qzSurgery.hpp"
#include "qzTasks.hpp"
#include "qzTools.hpp"

#include <wx/app.h>
#include <wx/msgdlg.h>
#include <wx/textdlg.h>
#include <wx/utils.h>
#include <wx/weakref.h>

#include <map>
#include <set>

namespace qzNarrativeWidgets {

namespace {

const qzLog2::cLogger _log("qz.ui");

using qzClinNarrative::cNarrative;
using qzGuiHelpers::from_wx;
using qzGuiHelpers::to_wx;
using qzI18N::subst;
using qzI18N::tr;
using qzPG2::cArgs;
using qzPG2::cQuery;
using qzValue::cValue;

// A null parent falls back to the application's top window; the result is still null when there is
// no application object, or it has no top window.
wxWindow* top_window(wxWindow* parent)
{
    if (parent != nullptr) return parent;
    return wxTheApp != nullptr ? wxTheApp->GetTopWindow() : nullptr;
}

// An explicit key wins over the active patient. The result is empty when neither exists, so
// callers must test it before going on.
std::optional<std::int64_t> patient_or_active(const std::optional<std::int64_t>& patient)
{
    if (patient) return patient;
    return qzPerson::qzCurrentPatient().pk_identity();
}

// Null gives an empty string instead of a placeholder, so an open end date leaves a gap in the
// composed text. Any other value must hold a cDateTime.
std::string format_when(const cValue& v, const char* format)
{
    if (v.is_null()) return {};
    return qzDateTime::pydt_strftime(v.get<qzDateTime::cDateTime>(),
                                     {.format = format, .accuracy = qzDateTime::acc_minutes});
}

std::string soap_label(const cValue& cat)
{
    const auto& labels = qzClinNarrative::soap_cat2l10n();
    // A missing category is looked up under its own nullopt key, so it can have a label too. A
    // category absent from the table is shown as its raw text, or as nothing if it is null.
    const qzClinNarrative::cSoapCat key = cat.is_null() ? std::nullopt : std::optional(cat.as_text());
    auto it = labels.find(key);
    return it != labels.end() ? it->second : cat.text_or_empty();
}

// The message of a failed store, whatever way it failed.
template <class F>
qzResult::cResult<void> guarded_store(F&& store)
{
    // Only database errors become a failure here. Anything else passes through to the caller,
    // which for work on a slot means the error callback, so a tool has to handle both a failed
    // result and an exception.
    try {
        return store();
    } catch (const qzPG2::cError& e) {
        _log.warning("store refused: {}", e.what());
        // The server's own message is preferred because it gives the reason for the refusal; the
        // exception text stands in when the server sent none.
        return qzResult::cResult<void>::failure(e.server_message().empty() ? e.what() : e.server_message(),
                                                qzResult::eFailure::refused);
    }
}

}  // namespace

// Replaces one character by one, so the length stays the same and a Windows line end leaves two
// slashes: "a\r\nb" becomes "a//b".
std::string one_line(const std::string& text)
{
    std::string out = text;
    for (char& c : out)
        if (c == '\n' || c == '\r') c = '/';
    return out;
}

// The cells come in the fixed order when, who, type, entry. Column headings elsewhere rely on it,
// and the list of one's own notes picks cells 0, 2 and 3 by index.
qzListWidgets::cRow narrative_row(const cNarrative& note)
{
    const auto cat = note.soap_cat();
    return std::vector<std::string>{format_when(cValue(note.date()), "%x %H:%M"), note.provider(),
                                    soap_label(cat ? cValue(*cat) : cValue()), one_line(note.narrative())};
}

// ---- moving notes between encounters --------------------------------------------------------

cStoreReport move_notes_to_encounter(std::vector<cNarrative>& notes, std::int64_t pk_encounter)
{
    // Each note is saved by itself, so a refusal of one does not stop the rest. With three notes,
    // one already in the target and one refused, the report holds two stored and one failed.
    cStoreReport report;
    for (auto& note : notes) {
        // A note that is already in the target needs no write and counts as stored, which keeps
        // the total in the report equal to the number of notes given.
        if (note.pk_encounter() == pk_encounter) {
            report.stored.push_back(note.pk());
            continue;
        }
        // The copy must be taken before the key is changed: after a refused save it puts the note
        // back, so that the object in memory does not claim an encounter the database never
        // accepted.
        auto before = note;
        note.set_pk_encounter(pk_encounter);
        auto r = guarded_store([&] { return note.save(); });
        if (r.ok()) {
            report.stored.push_back(note.pk());
        } else {
            note = std::move(before);
            report.failed.push_back({note.pk(), one_line(note.narrative()), r.message()});
        }
    }
    return report;
}

std::optional<std::string> describe_failures(const cStoreReport& report, const std::string& what)
{
    // No value means there is nothing to report, and callers use that as their test for success.
    if (report.all_stored()) return std::nullopt;
    std::string lines;
    for (const auto& f : report.failed)
        lines += subst(tr(" - #%s \"%s\": %s\n"), {std::to_string(f.pk_narrative), f.narrative, f.message});
    // The total is the sum of both lists, as the report keeps no count of its own: one failed and
    // two stored give "1 of 3".
    return subst(tr("%s: %s of %s progress notes were not stored and stay as they were:\n\n%s"),
                 {what, std::to_string(report.failed.size()),
                  std::to_string(report.failed.size() + report.stored.size()), lines});
}

namespace {

// One tool's work at a time: a new task drops the answer of the one before.
// The busy cursor shows while a task is on its way; it is ended on the GUI
// thread by the answer (a dropped task leaves it to the one after).
// Never destroyed: an answer may still come during the shut-down.
struct cToolSlot {
    qzTasks::cLatest slot;
    bool busy = false;
    void begin_busy()
    {
        // wxWidgets counts nested busy cursors, so each begin needs exactly one end. The flag lets
        // a second task that replaces a pending one reuse the cursor already shown; without it the
        // count would never get back to zero.
        if (!busy) wxBeginBusyCursor();
        busy = true;
    }
    void end_busy()
    {
        // Does nothing when no cursor was begun, which keeps the wxWidgets count balanced.
        if (busy) wxEndBusyCursor();
        busy = false;
    }
};
cToolSlot& move_slot()
{
    static auto* slot = new cToolSlot;
    return *slot;
}

// The parent if it is still there, else the top window.
wxWindow* still_there(const wxWeakRef<wxWindow>& parent) { return top_window(parent.get()); }

// The callback is optional, and calling an empty std::function would throw, so the ends of a move
// go through here.
void moved(const std::function<void(bool)>& done, bool all)
{
    if (done) done(all);
}

// The last step of a move: the target asked for, the notes stored on a worker.
void pick_target_and_move(wxWindow* parent, std::int64_t patient, std::vector<cNarrative> notes,
                          std::function<void(bool)> done)
{
    // Nothing to move counts as success: the caller's callback gets true, without the target list
    // being opened.
    if (notes.empty()) return moved(done, true);
    auto target = qzEMRStructWidgets::select_encounters({.parent = parent, .patient = patient});
    auto* chosen = std::get_if<std::vector<qzEMRStructItems::cEncounter>>(&target);
    // The selector answers with a variant. Another alternative than the encounter list, or an
    // empty list, means no target was picked, and that also ends the move with true, since nothing
    // failed.
    if (chosen == nullptr || chosen->empty()) return moved(done, true);
    move_slot().begin_busy();
    // The notes are moved into the task and only the key of the first chosen encounter is kept, so
    // the worker touches nothing owned by the GUI. The callback is copied into both continuations
    // because this function returns long before either runs.
    move_slot().slot.submit(
        [notes = std::move(notes), pk = chosen->front().pk()]() mutable { return move_notes_to_encounter(notes, pk); },
        [done](cStoreReport report) {
            // The cursor is ended before a message box can open, or the user would face a modal
            // box with a busy cursor.
            move_slot().end_busy();
            if (auto failure = describe_failures(report, tr("Moving progress notes"))) {
                qzGuiHelpers::qz_show_warning(*failure, tr("Moving progress notes"));
                // One refused note is enough for false, even though the others have been stored in
                // the new encounter by then.
                return moved(done, false);
            }
            qzDispatcher::send_statustext(
                subst(tr("Moved %s progress notes to the encounter."), {std::to_string(report.stored.size())}),
                false);
            moved(done, true);
        },
        [done](std::exception_ptr e) {
            move_slot().end_busy();
            _log.error("cannot move the progress notes: {}", qzLog2::describe_exception(e));
            qzGuiHelpers::qz_show_error(qzExceptionText::error_text(e), tr("Moving progress notes"));
            moved(done, false);
        });
}

}  // namespace

// The return value only tells whether the tool got going. The outcome goes to options.done, which
// may be called before this returns, when a list is cancelled, or later from the worker's answer.
// When false is returned the callback is not called at all.
bool move_progress_notes_to_another_encounter(wxWindow* parent, cMoveNotesOptions options)
{
    const auto patient = patient_or_active(options.patient);
    if (!patient) {
        qzDispatcher::send_statustext(tr("Cannot move progress notes. No active patient."), true);
        return false;
    }
    // A second move must be turned away rather than submitted: the shared slot would drop the
    // answer of the first, and with it the report of notes that were refused.
    if (moving_progress_notes()) {
        qzDispatcher::send_statustext(tr("Cannot move progress notes. A move is still on its way."), true);
        return false;
    }
    parent = top_window(parent);
    auto done = std::move(options.done);

    // Encounters handed in by the caller skip the source list; otherwise the user marks one or
    // more, narrowed to the given episodes if there are some.
    cKeys encounters = options.encounters;
    if (!encounters) {
        auto chosen = qzEMRStructWidgets::select_encounters(
            {.parent = parent,
             .patient = patient,
             .single_selection = false,
             .episodes = options.episodes.value_or(std::vector<std::int64_t>{})});
        auto* list = std::get_if<std::vector<qzEMRStructItems::cEncounter>>(&chosen);
        // Cancelling the source list, or marking nothing, is a finished move with nothing to do:
        // the callback gets true.
        if (list == nullptr || list->empty()) {
            moved(done, true);
            return true;
        }
        // Turns the empty optional into an empty vector, which has to exist before keys can be
        // pushed into it.
        encounters.emplace();
        for (const auto& enc : *list) encounters->push_back(enc.pk());
    }

    // Holds its own copies of the keys, so it can be captured by value both for the worker and for
    // the list's refresh, and both paths read the same set of notes.
    const qzClinNarrative::cNarrativeFilter filter{
        .encounters = encounters, .episodes = options.episodes, .patient = patient};
    if (options.move_all) {
        // The notes are read on a worker; the target list opens with them.
        move_slot().begin_busy();
        move_slot().slot.submit(
            [filter] { return qzClinNarrative::get_narrative(filter); },
            [parent = wxWeakRef<wxWindow>(parent), pk = *patient, done](std::vector<cNarrative> notes) {
                // Ended before the target list opens, since that list is modal. The store that may
                // follow begins the cursor anew on the same slot.
                move_slot().end_busy();
                pick_target_and_move(still_there(parent), pk, std::move(notes), done);
            },
            [done](std::exception_ptr e) {
                move_slot().end_busy();
                _log.error("cannot read the progress notes to move: {}", qzLog2::describe_exception(e));
                qzGuiHelpers::qz_show_error(qzExceptionText::error_text(e), tr("Moving progress notes"));
                moved(done, false);
            });
        return true;
    }
    auto picked = qzListWidgets::get_choices_from_list<cNarrative>(
        {.parent = parent,
         .msg = tr("\n Select the progress notes to move from the list !\n\n"),
         .caption = tr("Moving progress notes between encounters ..."),
         .columns = std::vector<std::string>{tr("when"), tr("who"), tr("type"), tr("entry")},
         .can_return_empty = true,
         .refresh_query =
             [filter] {
                 qzListWidgets::cListItems items;
                 auto found = qzClinNarrative::get_narrative(filter);
                 // Rows and data are built from the same vector in the same order, so the note
                 // behind a marked row is found by its position.
                 for (const auto& n : found) items.rows.push_back(narrative_row(n));
                 items.data = qzListWidgets::as_row_data(found);
                 return items;
             }});
    // A cancelled list is passed on as an empty vector, and pick_target_and_move turns that into a
    // finished move with true.
    pick_target_and_move(parent, *patient, picked ? std::move(*picked) : std::vector<cNarrative>{}, done);
    return true;
}

bool moving_progress_notes() { return move_slot().slot.pending(); }

// ---- one's own notes ------------------------------------------------------------------------

std::vector<cNarrative> notes_by_provider(std::int64_t patient, const std::string& provider, const cKeys& encounters,
                                          const cKeys& episodes)
{
    return qzClinNarrative::get_narrative({.encounters = encounters,
                                           .episodes = episodes,
                                           .providers = std::vector<std::string>{provider},
                                           .patient = patient});
}

qzResult::cResult<void> update_note_text(cNarrative& note, const std::string& text)
{
    // As in a move, the copy undoes the change after a refusal. An exception that guarded_store
    // lets through skips this step, so callers that need the old text must work on a copy of the
    // note.
    auto before = note;
    note.set_narrative(text);
    auto r = guarded_store([&] { return note.save(); });
    if (!r.ok()) note = std::move(before);
    return r;
}

namespace {

std::string not_changed_text(const cNarrative& note, const qzResult::cResult<void>& r)
{
    return subst(tr("The progress note\n\n \"%s\"\n\nwas not changed:\n\n%s"),
                 {one_line(note.narrative()), r.message()});
}

}  // namespace

qzResult::cResult<void> delete_note(const cNarrative& note)
{
    // A delete that returns without a database error counts as done; such an error becomes a
    // failed result, which the caller can show with the note's text.
    return guarded_store([&] {
        qzClinNarrative::delete_clin_narrative(note.pk());
        return qzResult::cResult<void>::success();
    });
}

// Keeps its own copy of the note, and the text field starts with the raw narrative while the
// formatted note is shown above it for comparison.
cNoteTextEditDlg::cNoteTextEditDlg(wxWindow* parent, const cNarrative& note)
    : cMultilineTextEntryDlg(parent, {.title = tr("Editing progress note"),
                                      .msg = tr("This is the original progress note:"),
                                      .data = note.format(" ", true),
                                      .text = note.narrative()}),
      m_note(note)
{
    Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent& event) {
        // The store's callbacks use this dialog, so it must stay open until they have run. A close
        // that cannot be vetoed still goes through to the default handling.
        if (storing() && event.CanVeto()) {
            event.Veto();
            return;
        }
        event.Skip();
    });
    // Escape presses Cancel, which the store disables; the key itself too.
    Bind(wxEVT_CHAR_HOOK, [this](wxKeyEvent& event) {
        // Returning without Skip swallows the key; any other key goes on to its normal handling.
        if (storing() && event.GetKeyCode() == WXK_ESCAPE) return;
        event.Skip();
    });
}

// Locks or frees the controls together with the busy cursor. Calls must come in pairs, one true
// and then one false, because wxWidgets counts its busy cursors; both continuations of a store
// therefore start with hold(false).
void cNoteTextEditDlg::hold(bool held)
{
    for (wxWindow* w : std::initializer_list<wxWindow*>{m_TCTRL_text, m_BTN_save, m_BTN_clear, m_BTN_restore,
                                                        m_BTN_cancel})
        w->Enable(!held);
    if (held)
        wxBeginBusyCursor();
    else
        wxEndBusyCursor();
}

void cNoteTextEditDlg::_on_save_button_pressed(wxCommandEvent&)
{
    // Stops a second save from being submitted while the first is on its way, in case the event
    // arrives in spite of the disabled button.
    if (storing()) return;
    const std::string text(qzTools::trim(value()));
    // An empty or blank text is taken as giving up the edit: the dialog ends as cancelled and the
    // stored note keeps its text. Removing a note is left to the delete action of the list.
    if (text.empty()) {
        qzGuiHelpers::end_dialog(this, wxID_CANCEL);
        return;
    }
    hold(true);
    // The worker changes a copy and sends it back along with the result, so m_note is touched on
    // the GUI thread only and keeps the old state until the store has succeeded.
    m_store.submit(
        [note = m_note, text]() mutable {
            auto r = update_note_text(note, text);
            return std::make_pair(std::move(r), std::move(note));
        },
        [this](std::pair<qzResult::cResult<void>, cNarrative> answer) {
            hold(false);
            // A refusal leaves the dialog open with the typed text, so that the user can correct
            // it and save again. The message quotes m_note, which still has the old narrative.
            if (!answer.first.ok()) {
                qzGuiHelpers::qz_show_warning(not_changed_text(m_note, answer.first), tr("Editing progress note"));
                return;
            }
            m_note = std::move(answer.second);
            qzDispatcher::send_statustext(tr("Progress note saved."), false);
            // The edit callback in manage_progress_notes tests for exactly this code to tell a
            // saved note from a cancelled edit.
            qzGuiHelpers::end_dialog(this, wxID_SAVE);
        },
        [this](std::exception_ptr e) {
            hold(false);
            _log.error("cannot store the progress note: {}", qzLog2::describe_exception(e));
            qzGuiHelpers::qz_show_error(qzExceptionText::error_text(e), tr("Editing progress note"));
        });
}

// Returns false only when there is no patient to work on. Once the list has been shown the result
// is true, whether or not anything was changed.
bool manage_progress_notes(wxWindow* parent, const cManageNotesOptions& options)
{
    const auto patient = patient_or_active(options.patient);
    if (!patient) {
        qzDispatcher::send_statustext(tr("Cannot edit progress notes. No active patient."), true);
        return false;
    }
    parent = top_window(parent);
    const auto provider = qzPerson::qzCurrentProvider().get_staff();
    const std::string alias = provider ? provider->short_alias() : std::string();
    // Plain copies of the key and filters are made for the refresh lambda, so that a reload keeps
    // to the patient the list was opened for, even if another one becomes active.
    const std::int64_t pk_patient = *patient;
    const cKeys encounters = options.encounters;
    const cKeys episodes = options.episodes;

    qzListWidgets::get_choices_from_list<cNarrative>(
        {.parent = parent,
         .msg = subst(tr("\n This list shows the progress notes by %s.\n\n"), {alias}),
         .caption = tr("Managing progress notes"),
         .columns = std::vector<std::string>{tr("when"), tr("type"), tr("entry")},
         .edit_callback =
             [parent](const cNarrative* note) {
                 // The callback takes a pointer, and without a note there is nothing to edit, so
                 // false is returned as for a cancelled dialog.
                 if (note == nullptr) return false;
                 cNoteTextEditDlg dlg(parent, *note);
                 return dlg.ShowModal() == wxID_SAVE;
             },
         .delete_task =
             [parent](const cNarrative& note) -> std::optional<qzListWidgets::cDeleteJob> {
                 // Only the question is asked here. The delete itself is handed back as a job that
                 // carries its own copy of the note, and no value means the user declined.
                 qzGuiHelpers::c2ButtonQuestionDlg dlg(
                     parent, tr("Deleting progress note"),
                     tr("Are you positively sure you want to delete this\nprogress note from the medical record "
                        "?\n\nNote that even if you chose to delete the entry it will\nstill be (invisibly) kept "
                        "in the audit trail to protect\nyou from litigation because physical deletion is "
                        "known\nto be unlawful in some jurisdictions.\n"),
                     {{.label = tr("Delete"), .tooltip = tr("Yes, delete the progress note.")},
                      {.label = tr("Cancel"), .tooltip = tr("No, do NOT delete the progress note."),
                       .is_default = true}});
                 if (dlg.ShowModal() != wxID_YES) return std::nullopt;
                 return [note] {
                     auto r = delete_note(note);
                     // The answer keeps its default for deleted and carries the reason, quoting
                     // the note that is still there.
                     if (!r.ok())
                         return qzListWidgets::cDeleteAnswer{.message = not_changed_text(note, r),
                                                             .caption = tr("Deleting progress note")};
                     return qzListWidgets::cDeleteAnswer{.deleted = true, .message = tr("Progress note deleted.")};
                 };
             },
         .single_selection = true,
         .ignore_OK_button = true,
         .refresh_query =
             [pk_patient, alias, encounters, episodes] {
                 qzListWidgets::cListItems items;
                 auto notes = notes_by_provider(pk_patient, alias, encounters, episodes);
                 for (const auto& note : notes) {
                     auto row = narrative_row(note);
                     // Leaves out cell 1, the provider, since the whole list is about one
                     // provider; the remaining cells match the three column headings above.
                     items.rows.emplace_back(std::vector<std::string>{row.cells[0], row.cells[2], row.cells[3]});
                 }
                 items.data = qzListWidgets::as_row_data(notes);
                 return items;
             }});
    return true;
}

// ---- moving an encounter's items to another episode ----------------------------------------

cMoveNarrativeDlg::cMoveNarrativeDlg(wxWindow* parent, const qzEMRStructItems::cEncounter& encounter,
                                     const qzEMRStructItems::cEpisode& episode, wxWindowID id)
    : wxgMoveNarrativeDlg(parent, id), m_encounter(encounter), m_episode(episode)
{
    const auto& enc = m_encounter;
    // Shows date, type, start and last affirmed time in one line, such as "date: type 09:15 -
    // 09:40". The date is taken from the start only.
    LBL_encounter->SetLabel(to_wx(subst("%s: %s %s - %s", {format_when(cValue(enc.started()), "%x"), enc.l10n_type(),
                                                          format_when(cValue(enc.started()), "%H:%M"),
                                                          format_when(cValue(enc.last_affirmed()), "%H:%M")})));
    std::string source = m_episode.description();
    if (const auto issue = m_episode.health_issue()) source += subst(" (%s)", {*issue});
    LBL_source_episode->SetLabel(to_wx(source));
    // The worker gets copies of the episode and the encounter key, and reads just the notes that
    // belong to both, as those are what the move is about.
    m_read.submit(
        [episode = m_episode, encounter = m_encounter.pk()]() mutable {
            std::string lines;
            for (auto note : episode.get_narrative(std::nullopt, std::vector<std::int64_t>{encounter})) {
                // The line break goes before each further note, so the text neither starts nor
                // ends with one.
                if (!lines.empty()) lines += '\n';
                lines += note.narrative();
            }
            return lines;
        },
        [this](std::string lines) {
            if (lines.empty()) lines = tr("There is no narrative for this episode in this encounter.");
            LBL_narrative->SetLabel(to_wx(lines));
            // The new label text can need more room than the old one, so the sizers have to be run
            // again. A failed read is only logged, and the move remains possible without the
            // preview.
            Layout();
        },
        [](std::exception_ptr e) { _log.error("cannot read the narrative to move: {}", qzLog2::describe_exception(e)); });
    Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent& event) {
        // The move's continuations use the dialog, so it has to outlive them; a close that cannot
        // be vetoed is let through.
        if (moving() && event.CanVeto()) {
            event.Veto();
            return;
        }
        event.Skip();
    });
    // Escape presses Cancel, which the move disables; the key itself too.
    Bind(wxEVT_CHAR_HOOK, [this](wxKeyEvent& event) {
        if (moving() && event.GetKeyCode() == WXK_ESCAPE) return;
        event.Skip();
    });
    Layout();
}

// The episode selector is locked too, so the target shown cannot differ from the one being stored.
// As with any wxWidgets busy cursor, each hold(true) needs one hold(false).
void cMoveNarrativeDlg::hold(bool held)
{
    for (wxWindow* w : std::initializer_list<wxWindow*>{m_BTN_move, m_BTN_cancel, m_PRW_episode_selector})
        w->Enable(!held);
    if (held)
        wxBeginBusyCursor();
    else
        wxEndBusyCursor();
}

void cMoveNarrativeDlg::_on_move_button_pressed(wxCommandEvent&)
{
    if (moving()) return;
    const cValue target = m_PRW_episode_selector->GetData();
    // Without a picked episode there is no target key. The focus goes to the selector and the
    // dialog stays open.
    if (target.is_null()) {
        qzDispatcher::send_statustext(tr("Must select episode to move narrative to first."), true);
        m_PRW_episode_selector->SetFocus();
        return;
    }
    // Source and target are the same episode, so the goal is already reached: the dialog ends with
    // OK and the database is not asked.
    if (target.as_int() == m_episode.pk()) {
        qzGuiHelpers::end_dialog(this, wxID_OK);
        return;
    }
    hold(true);
    // The encounter is copied because the transfer needs a mutable object on the worker, and both
    // keys are fixed at the time of the click.
    m_move.submit(
        [encounter = m_encounter, from = m_episode.pk(), to = target.as_int()]() mutable {
            encounter.transfer_clinical_data(from, to);
        },
        [this] {
            hold(false);
            qzGuiHelpers::end_dialog(this, wxID_OK);
        },
        [this](std::exception_ptr e) {
            // The controls are freed again and the dialog stays open, so the user can retry or
            // pick another episode.
            hold(false);
            _log.error("cannot move the narrative: {}", qzLog2::describe_exception(e));
            qzGuiHelpers::qz_show_error(qzExceptionText::error_text(e), tr("Moving narrative to another episode"));
        });
}

// ---- searching ---------------------------------------------------------------------------------

namespace {

// One search at a time each (see cToolSlot).
cToolSlot& across_emrs_slot()
{
    static auto* slot = new cToolSlot;
    return *slot;
}
// Kept apart from the slot for all records, so that starting one kind of search does not drop the
// answer of the other. Each has its own busy flag, and wxWidgets nests the two cursors.
cToolSlot& in_emr_slot()
{
    static auto* slot = new cToolSlot;
    return *slot;
}

// No value means cancelled, whereas OK on an empty field gives an empty term, which is passed on
// to the search as it is.
std::optional<std::string> ask_term(wxWindow* parent, const std::string& msg, const std::string& caption)
{
    wxTextEntryDialog dlg(parent, to_wx(msg), to_wx(caption));
    if (dlg.ShowModal() != wxID_OK) return std::nullopt;
    return from_wx(dlg.GetValue());
}

void show_nothing_found(const std::string& term)
{
    qzGuiHelpers::qz_show_info(tr("Nothing found for search term:") + "\n \"" + term + "\"", tr("Search results"));
}

void show_search_error(const std::string& term, std::exception_ptr e)
{
    const std::string msg = qzExceptionText::error_text(e);
    _log.error("search for [{}] failed: {}", term, msg);
    qzGuiHelpers::qz_show_error(subst(tr("The search for [%s] failed:\n\n%s"), {term, msg}), tr("Search results"));
}

}  // namespace

// Reads the database, so the searches call it inside their worker task rather than on the GUI
// thread. It does not throw for a bad setting: the search then runs with five seconds.
std::chrono::milliseconds search_timeout(const std::string& workplace)
{
    try {
        auto v = qzCfg::cCfgSQL().get2("narrative.search_timeout", workplace, "user",
                                       {.default_value = cValue(std::int64_t{5})});
        if (v && !v->is_null()) {
            // The setting may be stored as text or as a number: "10" and 10 both give 10000 ms.
            // Zero, negative and null values fall through to the default, and text that does not
            // start with a number makes std::stoll throw, which is caught below.
            const std::int64_t s = v->kind() == qzValue::eKind::text ? std::stoll(v->as_text()) : v->as_int();
            if (s > 0) return std::chrono::seconds(s);
        }
    } catch (const std::exception& e) {
        _log.warning("cannot read narrative.search_timeout, using 5 seconds: {}", e.what());
    }
    return std::chrono::seconds(5);
}

// Runs on a worker and gives each hit a readable patient description. A failed search is passed on
// with its message and kind unchanged.
qzResult::cResult<std::vector<cEmrSearchHit>> find_text_across_emrs(const std::string& term,
                                                                    std::chrono::milliseconds timeout)
{
    using cRes = qzResult::cResult<std::vector<cEmrSearchHit>>;
    auto found = qzClinNarrative::search_text_across_emrs(term, {.timeout = timeout});
    if (!found.ok()) return cRes::failure(found.message(), found.kind());
    std::vector<cEmrSearchHit> hits;
    // Remembers descriptions by patient key, so a patient with many hits is loaded once: hits for
    // 7, 7 and 9 cause two loads and still give three entries.
    std::map<std::int64_t, std::string> names;
    for (const auto& hit : found.value()) {
        const std::int64_t pk = hit.pk_patient();
        auto name = names.find(pk);
        if (name == names.end()) {
            std::string description;
            try {
                description = qzPerson::cIdentity::load_existing(pk).get_description_gender();
            } catch (const std::exception& e) {
                _log.warning("cannot describe patient [{}]: {}", pk, e.what());
                // A patient who cannot be loaded is shown by key, so the hit is not lost and can
                // still be opened. The key is remembered like a description, so the load is not
                // tried again for the next hit.
                description = std::to_string(pk);
            }
            name = names.emplace(pk, description).first;
        }
        hits.push_back({pk, name->second, hit.narrative(), hit.src_table()});
    }
    return cRes::success(std::move(hits));
}

void search_narrative_across_emrs(wxWindow* parent)
{
    parent = top_window(parent);
    auto term = ask_term(parent, tr("Enter (regex) term to search for across all EMRs:"),
                         tr("Text search across all EMRs"));
    if (!term) return;
    // The workplace is read before the submit, on the GUI thread, and goes to the worker as a
    // plain string.
    const std::string workplace = qzSurgery::qzCurrentPractice().active_workplace();
    across_emrs_slot().begin_busy();
    // A new search may be started while one is running: the slot then drops the older answer, and
    // the cursor stays until the newer one arrives.
    across_emrs_slot().slot.submit(
        [term = *term, workplace] { return find_text_across_emrs(term, search_timeout(workplace)); },
        [term = *term](qzResult::cResult<std::vector<cEmrSearchHit>> found) {
            across_emrs_slot().end_busy();
            if (!found.ok()) {
                qzGuiHelpers::qz_show_warning(found.message(), subst(tr("Search results for %s"), {term}));
                return;
            }
            if (found.value().empty()) {
                show_nothing_found(term);
                return;
            }
            std::vector<qzListWidgets::cRow> rows;
            std::vector<std::int64_t> patients;
            for (const auto& hit : found.value()) {
                // Rows and keys are pushed in step, so a row's position leads to its patient. The
                // same key appears several times when a patient has several hits.
                rows.emplace_back(std::vector<std::string>{hit.patient, hit.narrative, hit.src_table});
                patients.push_back(hit.pk_patient);
            }
            auto picked = qzListWidgets::get_choices_from_list<std::int64_t>(
                {.parent = top_window(nullptr),
                 .caption = subst(tr("Search results for %s"), {term}),
                 .choices = rows,
                 .columns = std::vector<std::string>{tr("Patient"), tr("Match"), tr("Match location")},
                 .data = patients,
                 .single_selection = true});
            // Cancelling the list, or closing it with nothing marked, leaves the active patient as
            // it is.
            if (!picked || picked->empty()) return;
            const std::int64_t pk = picked->front();
            // After the list has closed; the person is read on a worker.
            qzGuiBroker::call_after([pk] {
                qzPatSearchWidgets::activate_patient_by_key(qzPatSearchWidgets::shared_activation_slot(), pk, false,
                                                            [](bool) {});
            });
        },
        [term = *term](std::exception_ptr e) {
            across_emrs_slot().end_busy();
            show_search_error(term, e);
        });
}

bool search_across_emrs_running() { return across_emrs_slot().slot.pending(); }

// Writes four lines and a blank one for each hit: category with text, encounter, episode and
// health issue. Missing times and a missing encounter type turn into empty strings, so the layout
// is the same for each hit.
std::string format_emr_search_result(const std::string& term, const std::vector<qzClinNarrative::cNarrativeHit>& hits)
{
    std::string txt = tr("Search term was:") + " \"" + term + "\"\n\n" + tr("Search results:") + "\n\n";
    for (const auto& hit : hits) {
        const auto cat = hit.soap_cat();
        txt += subst("%s: %s\n", {soap_label(cat ? cValue(*cat) : cValue()), hit.narrative()});
        txt += subst(" %s: %s - %s %s\n", {tr("Encounter"), format_when(cValue(hit.encounter_started()), "%x %H:%M"),
                                           format_when(cValue(hit.encounter_ended()), "%H:%M"),
                                           hit.encounter_type().value_or("")});
        txt += subst(" %s: %s\n", {tr("Episode"), hit.episode()});
        txt += subst(" %s: %s\n\n", {tr("Health issue"), hit.health_issue()});
    }
    return txt + "\n";
}

// True means the search was started, not that something was found; the hits are shown later by the
// continuation. False means there was no patient or the question was cancelled.
bool search_narrative_in_emr(wxWindow* parent, std::optional<std::int64_t> patient)
{
    const auto pk = patient_or_active(patient);
    if (!pk) {
        qzDispatcher::send_statustext(tr("Cannot search EMR. No active patient."), true);
        return false;
    }
    const std::int64_t pk_patient = *pk;
    parent = top_window(parent);
    auto term = ask_term(parent, tr("Enter search term:"), tr("Text search of entire EMR of active patient"));
    if (!term) return false;
    const std::string workplace = qzSurgery::qzCurrentPractice().active_workplace();
    in_emr_slot().begin_busy();
    // The worker gets the key only, not the record: the record belongs to
    // the GUI thread and may go while the search runs.
    in_emr_slot().slot.submit(
        [term = *term, workplace, pk_patient] {
            return qzClinicalRecord::search_patient_narrative(pk_patient, term,
                                                              {.timeout = search_timeout(workplace)});
        },
        [term = *term](qzClinNarrative::cNarrativeHits found) {
            in_emr_slot().end_busy();
            if (!found.ok()) {
                qzGuiHelpers::qz_show_warning(found.message(), subst(tr("Search results for %s"), {term}));
                return;
            }
            if (found.value().empty()) {
                show_nothing_found(term);
                return;
            }
            // Many hits make a long text: the box then scrolls within the screen.
            qzGuiHelpers::qz_show_info(format_emr_search_result(term, found.value()),
                                       subst(tr("Search results for %s"), {term}));
        },
        [term = *term](std::exception_ptr e) {
            in_emr_slot().end_busy();
            show_search_error(term, e);
        });
    return true;
}

bool search_in_emr_running() { return in_emr_slot().slot.pending(); }

// ---- picking notes --------------------------------------------------------------------------------

cNarrativeListSelectorDlg::cNarrativeListSelectorDlg(wxWindow* parent, const std::vector<cNarrative>& narrative,
                                                     qzListWidgets::cSelectorDlgOptions options)
    : cGenericListSelectorDlg(parent, [&] {
          if (options.caption.empty()) options.caption = tr("Select the narrative you are interested in ...");
          return options;
      }())
{
    set_columns(std::vector<std::string>{tr("when"), tr("who"), tr("type"), tr("entry")});
    // The columns must be set before the rows go in. An empty vector is fine: the picker opens the
    // dialog that way and fills it when its read has finished.
    set_narrative(narrative);
}

// Can be called again while the dialog shows. It replaces rows and data together, in the same
// order, because the selected notes are looked up by row position.
void cNarrativeListSelectorDlg::set_narrative(const std::vector<cNarrative>& narrative)
{
    std::vector<qzListWidgets::cRow> rows;
    for (const auto& n : narrative) rows.push_back(narrative_row(n));
    set_string_items(rows);
    set_data(qzListWidgets::as_row_data(narrative));
    // Comes last so that the widths can be set with the new rows in place.
    set_column_widths();
}

namespace {

// Turns remembered keys into row numbers of a freshly filled list: keys 4, 7, none with 4 and none
// marked give rows 0 and 2. An empty key matches an empty key, and marked keys that are no longer
// listed are ignored.
std::vector<long> marked_rows(const std::vector<std::optional<std::int64_t>>& keys,
                              const std::set<std::optional<std::int64_t>>& marked)
{
    std::vector<long> rows;
    for (std::size_t i = 0; i < keys.size(); ++i)
        if (marked.contains(keys[i])) rows.push_back(static_cast<long>(i));
    return rows;
}

// The patient's issues and episodes, read together for the issue list: the
// episode list of a round is made of them.
struct cPickerRecord {
    std::vector<qzEMRStructItems::cHealthIssue> issues;
    std::vector<qzEMRStructItems::cEpisode> episodes;
};

// Meant for a worker: it takes only the patient's key and returns values, issues first and then
// episodes, as the struct declares them.
cPickerRecord read_picker_record(std::int64_t patient)
{
    return {qzEMRStructItems::get_health_issues_of_patient(patient),
            qzEMRStructItems::get_episodes_of_patient(patient)};
}

// A read of the picker failed: said, and its list ends as cancelled.
void picker_read_failed(std::exception_ptr e, wxDialog& dlg)
{
    const std::string what = qzExceptionText::error_text(e);
    _log.error("cannot read the notes to pick from: {}", what);
    qzDispatcher::send_statustext(subst(tr("Cannot refresh the list: %s"), {what}), true);
    // EndModal may only be called on a dialog that is in its modal loop, hence the test. The
    // caller then sees an ordinary cancel and goes back one list, or ends if it was the issue
    // list.
    if (dlg.IsModal()) dlg.EndModal(wxID_CANCEL);
}

}  // namespace

// Leads through three lists, issues, then episodes, then notes, and gathers what is confirmed in
// the last one. Cancelling the episodes goes back to the issues, and the note list goes back to
// the episodes whether confirmed or cancelled. Cancelling the issue list is the way out, and it
// returns what has been gathered so far instead of discarding it.
std::vector<cNarrative> select_narrative_from_episodes(
    wxWindow* parent, const std::optional<std::vector<qzClinNarrative::cSoapCat>>& soap_cats)
{
    parent = top_window(parent);
    const auto& active = qzPerson::qzCurrentPatient().patient();
    if (!active) {
        qzDispatcher::send_statustext(tr("Cannot select narrative. No active patient."), true);
        return {};
    }
    const std::int64_t patient = active->ID();
    // Without given categories the four classic ones are used. A list passed in may also contain
    // the empty category, which the label below shows as an ellipsis.
    const std::vector<qzClinNarrative::cSoapCat> cats =
        soap_cats.value_or(std::vector<qzClinNarrative::cSoapCat>{"s", "o", "a", "p"});
    std::string cat_labels;
    for (const auto& c : cats) {
        if (!cat_labels.empty()) cat_labels += "/";
        cat_labels += c ? soap_label(cValue(*c)) : std::string("\u2026");
    }

    // Keyed by note, so a note confirmed in several rounds is returned once, in its latest form.
    // Entries are added or replaced but not erased, so leaving a note unmarked in a later round
    // does not take it out.
    std::map<std::int64_t, cNarrative> collected;
    // These hold the last confirmed choice of each list, so that it comes up again with the same
    // rows selected. The keys are optional so that an issue or episode link without a key can be
    // marked as well.
    std::set<std::optional<std::int64_t>> marked_issues, marked_episodes, marked_notes;

    // Each list's read runs while it shows; the answer fills it (the
    // continuations run inside its modal loop). Each read's cLatest comes
    // after its dialog: its end drops an answer still on its way first.
    while (true) {
        qzEMRStructWidgets::cIssueListSelectorDlg issue_dlg(
            parent, {}, {.msg = tr("\n In the list below mark the health issues you want to report on.\n")});
        // Declared before the read that fills it, so it still exists when that read is ended; the
        // inner loop filters it without asking the database again.
        std::vector<qzEMRStructItems::cEpisode> all_episodes;
        qzTasks::cLatest issue_read;
        issue_read.submit([patient] { return read_picker_record(patient); },
                          [&](cPickerRecord read) {
                              // The dummy issue goes first, so the list offers it even for a
                              // patient with no recorded issues.
                              std::vector<qzEMRStructWidgets::cIssueLike> issues{
                                  qzEMRStructItems::get_dummy_health_issue()};
                              for (auto& hi : read.issues) issues.emplace_back(std::move(hi));
                              std::vector<std::optional<std::int64_t>> issue_keys;
                              for (const auto& i : issues) issue_keys.push_back(qzEMRStructWidgets::issue_key(i));
                              issue_dlg.set_issues(issues);
                              // Row numbers refer to the list as it is now, so the selection has
                              // to follow set_issues.
                              issue_dlg.set_selections(marked_rows(issue_keys, marked_issues));
                              all_episodes = std::move(read.episodes);
                          },
                          [&](std::exception_ptr e) { picker_read_failed(e, issue_dlg); });
        if (issue_dlg.ShowModal() != wxID_OK) break;
        const auto chosen_issues = issue_dlg.get_selected_issues();
        marked_issues.clear();
        for (const auto& i : chosen_issues) marked_issues.insert(qzEMRStructWidgets::issue_key(i));

        while (true) {
            std::vector<qzEMRStructItems::cEpisode> episodes;
            for (const auto& epi : all_episodes) {
                // An episode without an issue has an empty key, which is compared like any other
                // and so is included when an issue with an empty key was marked.
                if (marked_issues.contains(epi.pk_health_issue())) episodes.push_back(epi);
            }
            if (episodes.empty()) {
                qzDispatcher::send_statustext(tr("No episodes recorded for the health issues selected."), true);
                // Leaves the inner loop only, which brings the issue list up again with the same
                // marks.
                break;
            }
            std::vector<std::optional<std::int64_t>> episode_keys;
            for (const auto& e : episodes) episode_keys.push_back(e.pk());
            qzEMRStructWidgets::cEpisodeListSelectorDlg episode_dlg(
                parent, episodes,
                {.msg = tr("\n These are the episodes known for the health issues just selected.\n\n Now, mark the "
                           "the episodes you want to report on.\n")});
            episode_dlg.set_selections(marked_rows(episode_keys, marked_episodes));
            if (episode_dlg.ShowModal() != wxID_OK) break;
            marked_episodes.clear();
            std::vector<std::int64_t> episode_pks;
            for (const auto& e : episode_dlg.get_selected_episodes()) {
                marked_episodes.insert(e.pk());
                episode_pks.push_back(e.pk());
            }
            // OK with nothing marked shows the episode list again; the query for notes is not run
            // with an empty set of episodes.
            if (episode_pks.empty()) {
                qzDispatcher::send_statustext(tr("No narrative available for selected episodes."), true);
                continue;
            }

            cNarrativeListSelectorDlg note_dlg(
                parent, {},
                {.msg = subst(tr("\n This is the narrative (type %s) for the chosen episodes.\n\n Now, mark the "
                                 "entries you want to include in your report.\n"),
                              {cat_labels})});
            // Set by the read's continuation and looked at after the dialog has ended, to tell an
            // empty result from a cancel by the user. It has to be declared before note_read,
            // whose callbacks refer to it.
            bool none_found = false;
            qzTasks::cLatest note_read;
            // The worker gets copies of the keys and categories. The continuations may use
            // references, because ShowModal below keeps these locals alive while they run.
            note_read.submit(
                [episode_pks, cats] { return qzClinNarrative::get_narrative({.episodes = episode_pks, .soap_cats = cats}); },
                [&](std::vector<cNarrative> notes) {
                    if (notes.empty()) {
                        none_found = true;
                        // With nothing to choose from the dialog closes itself; the message
                        // follows once it is gone.
                        if (note_dlg.IsModal()) note_dlg.EndModal(wxID_CANCEL);
                        return;
                    }
                    std::vector<std::optional<std::int64_t>> note_keys;
                    for (const auto& n : notes) note_keys.push_back(n.pk());
                    note_dlg.set_narrative(notes);
                    note_dlg.set_selections(marked_rows(note_keys, marked_notes));
                },
                [&](std::exception_ptr e) { picker_read_failed(e, note_dlg); });
            const int answer = note_dlg.ShowModal();
            if (none_found) qzDispatcher::send_statustext(tr("No narrative available for selected episodes."), true);
            // Back to the episode list, with the notes gathered earlier and their marks untouched.
            if (answer != wxID_OK) continue;
            marked_notes.clear();
            for (const auto& note : note_dlg.get_selected_items_data<cNarrative>()) {
                marked_notes.insert(note.pk());
                collected.insert_or_assign(note.pk(), note);
            }
        }
    }
    std::vector<cNarrative> out;
    // The map yields the notes in ascending key order, not by date or in the order they were
    // picked. They can be moved out because the map is not used again.
    for (auto& [pk, note] : collected) out.push_back(std::move(note));
    return out;
}

// ---- export for Medistar ------------------------------------------------------------

bool export_narrative_for_medistar_import(wxWindow* parent, const std::string& soap_cats,
                                          std::optional<std::int64_t> encounter)
{
    qzPerson::qzCurrentPatient current;
    if (!current.connected()) {
        qzDispatcher::send_statustext(tr("Cannot export EMR for Medistar. No active patient."));
        return false;
    }
    auto patient = current.patient();
    const char* home = std::getenv("HOME");
    // Falls back to /tmp when HOME is unset or empty, as an empty one would make the path relative
    // to the working directory.
    const std::filesystem::path dir =
        std::filesystem::path(home && *home ? home : "/tmp") / "quorel" / "export";
    std::error_code ec;
    // With the error_code overload a directory that cannot be created does not throw. The error is
    // not fatal, as the user can still choose another place in the dialog.
    std::filesystem::create_directories(dir, ec);
    auto part = [](const std::string& text, char blank) { return qzEMRExport::safe_name_part(text, blank); };
    const std::string today = qzDateTime::pydt_strftime(qzDateTime::pydt_now_here(), {.format = "%Y-%m-%d"});
    // The parts are a fixed prefix, today's date, last names, first names and date of birth, each
    // patient part passed through safe_name_part. Missing names become empty parts, so the hyphens
    // between them remain.
    const std::string proposed =
        subst("%s-%s-%s-%s-%s.txt",
              {"Medistar-MD", today, part(patient->lastnames().value_or(""), '-'),
               part(patient->firstnames().value_or(""), '_'),
               part(patient->get_formatted_dob({.format = "%Y-%m-%d", .none_string = ""}), '-')});
    const auto chosen = qzGuiHelpers::choose_save_file(
        parent, {.title = tr("Save EMR extract for MEDISTAR import as..."),
                 .directory = dir,
                 .file_name = proposed,
                 .wildcard = subst("%s (*.txt)|*.txt|%s (*)|*", {tr("text files"), tr("all files")})});
    if (!chosen) return false;
    // An encounter given by the caller wins; otherwise the active encounter of the patient's
    // record is exported.
    const std::int64_t pk_encounter = encounter ? *encounter : patient->get_emr()->active_encounter().pk();
    // The lambda is called on the spot so that wxBusyCursor lives just as long as the export and
    // is gone before an error box opens. The export runs on the GUI thread, so the window does not
    // respond until it is done.
    qzResult::cResult<std::filesystem::path> written = [&] {
        wxBusyCursor busy;
        return qzMedistar::cMedistarSOAPExporter(patient).export_to_file(
            pk_encounter, {.filename = *chosen, .soap_cats = soap_cats, .export_to_import_file = true});
    }();
    if (!written.ok()) {
        // The detailed reason goes to the log only; the user sees a general message.
        _log.error("Medistar export failed: {}", written.message());
        qzGuiHelpers::qz_show_error(tr("Error exporting progress notes for MEDISTAR import."),
                                    tr("MEDISTAR progress notes export"));
        return false;
    }
    qzDispatcher::send_statustext(subst(tr("Successfully exported progress notes into file [%s] for Medistar import."),
                                        {written.value().string()}));
    return true;
}

}  // namespace qzNarrativeWidgets
