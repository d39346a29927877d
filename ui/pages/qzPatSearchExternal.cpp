/*
 * Takes a patient from external person records in two halves. A worker of the given slot runs
 * load_sources, which returns the records, the search flag and the loaders' messages as plain
 * data. The answer on the GUI thread goes to take_loaded, which shows the messages and then gives
 * src::take_person_from_records a set of callbacks for the pick dialogs, the activation and the
 * status line. Weak references to the parent window span the wait, so that a window closed
 * meanwhile can be noticed.
 */
#include "qzPatSearchExternal.hpp"

#include "qzDispatcherEvents.hpp"
#include "qzExceptionText.hpp"
#include "qzExternalPersonSources.hpp"
#include "qzGuiHelpers.hpp"
#include "qzI18N.hpp"
#include "qzLog2.hpp"
#include "qzPatSearchWidgets.hpp"
#include "qzPersonPatient.hpp"

#include <wx/app.h>
#include <wx/weakref.h>
#include <wx/window.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace qzPatSearchExternal {

namespace src = qzExternalPersonSources;

namespace {

const qzLog2::cLogger _log("qz.person");

// A box a loader asked for about one of its files.
struct cReport {
    bool error = false;
    std::string caption;
    std::string text;
};

// What the worker read.
struct cLoaded {
    bool search_immediately = false;
    std::vector<src::cSourceRecord> records;
    std::vector<cReport> reports;  // in the order the loaders told them
};

// Runs on the worker, where no box may be shown: both reporters append to out.reports instead, and
// take_loaded shows them later in the same order. An explicit search_immediately wins; none makes
// the worker read the user's stored flag.
cLoaded load_sources(std::optional<bool> search_immediately)
{
    cLoaded out;
    out.search_immediately = search_immediately ? *search_immediately
                                                : qzPatSearchWidgets::read_user_flag(k_search_immediately_flag);
    src::cSourceOptions sources;
    // Both reporters hold the local `out` by reference, so they are good only while this call
    // runs.
    sources.reporter.info = [&out](const std::string& caption, const std::string& text) {
        out.reports.push_back({.error = false, .caption = caption, .text = text});
    };
    sources.reporter.error = [&out](const std::string& caption, const std::string& text) {
        out.reports.push_back({.error = true, .caption = caption, .text = text});
    };
    out.records = src::load_persons_from_external_sources(sources);
    return out;
}

void show_box(const std::string& caption, const std::string& text, bool error)
{
    if (error)
        qzGuiHelpers::qz_show_error(text, caption);
    else
        qzGuiHelpers::qz_show_info(text, caption);
}

// The taking of a person from what the worker read, on the GUI thread.
void take_loaded(wxWindow* parent, const cLoaded& loaded, bool activate_immediately, src::cTaken taken,
                 std::function<bool()> given_up)
{
    // The candidates are read on a worker between the picks: a window gone
    // meanwhile takes no second question.
    const bool had_parent = parent != nullptr;
    // The reference turns null when the window is destroyed. had_parent tells that case from a
    // call that had no window to begin with, which goes on with dialogs that have no parent.
    wxWeakRef<wxWindow> window(parent);
    for (const auto& r : loaded.reports) show_box(r.caption, r.text, r.error);
    src::cTakeOptions o;
    o.search_immediately = loaded.search_immediately;
    o.activate_immediately = activate_immediately;
    o.sources.reporter.info = [](const std::string& caption, const std::string& text) { show_box(caption, text, false); };
    o.sources.reporter.error = [](const std::string& caption, const std::string& text) { show_box(caption, text, true); };
    // The answer is an index into `records`, not the record itself. An empty list, a cancelled
    // dialog and a missing selection all give none.
    o.pick_record = [parent](const std::vector<src::cSourceRecord>& records) -> std::optional<std::size_t> {
        std::vector<qzPatSearchWidgets::cCandidateRecord> shown;
        for (const auto& r : records) shown.push_back({r.dto, r.source});
        qzPatSearchWidgets::cSelectPersonDTOFromListDlg dlg(parent);
        if (!dlg.set_dtos(shown) || dlg.ShowModal() != wxID_OK) return std::nullopt;
        const auto chosen = dlg.get_selected_dto();
        if (!chosen) return std::nullopt;
        auto it = std::find_if(records.begin(), records.end(), [&](const auto& r) { return r.dto == chosen->dto; });
        if (it == records.end()) return std::nullopt;
        return static_cast<std::size_t>(it - records.begin());
    };
    // Works on shared copies of the persons, because the dialog takes cPersonPtr. `persons` itself
    // stays unchanged, and the index returned points into it.
    o.pick_person = [window, had_parent](std::vector<qzPerson::cIdentity>& persons) -> std::optional<std::size_t> {
        if (had_parent && !window) return std::nullopt;
        wxWindow* parent = window.get();
        std::vector<qzPatSearchWidgets::cPersonPtr> shown;
        for (const auto& p : persons) shown.push_back(std::make_shared<qzPerson::cIdentity>(p));
        qzPatSearchWidgets::cSelectPersonFromListDlg dlg(parent);
        if (!dlg.set_persons(shown) || dlg.ShowModal() != wxID_OK) return std::nullopt;
        const auto chosen = dlg.get_selected_person();
        if (!chosen) return std::nullopt;
        // Compares pointers, not contents: the dialog returns one of the pointers it was given, so
        // two persons with equal data are still told apart.
        for (std::size_t i = 0; i < shown.size(); ++i)
            if (shown[i] == chosen) return i;
        return std::nullopt;
    };
    // Runs on the shared activation slot, not on the loading slot. The person is copied into a
    // shared pointer because the activation may answer long after this reference has ended. A
    // parent that has gone counts as a failed activation.
    o.activate = [window, had_parent](const qzPerson::cIdentity& person, std::function<void(bool)> answer) {
        if (had_parent && !window) return answer(false);
        wxWindow* parent = window.get();
        // The window waits for the switch: nothing is done meanwhile to the
        // patient about to go.
        qzPatSearchWidgets::set_active_patient(qzPatSearchWidgets::shared_activation_slot(),
                                               std::make_shared<qzPerson::cIdentity>(person), false,
                                               qzPatSearchWidgets::holding(parent, std::move(answer)));
    };
    // Gives a copy of the active patient's record, or none while no patient is active.
    o.active_patient = []() -> std::optional<qzPerson::cIdentity> {
        qzPerson::qzCurrentPatient current;
        if (!current.connected()) return std::nullopt;
        return *current.patient();
    };
    o.status = &qzDispatcher::send_statustext;
    o.given_up = std::move(given_up);
    src::take_person_from_records(loaded.records, o, std::move(taken));
}

qzTasks::cLatest& shared_slot()
{
    // Never destroyed: answers may still be queued while the program ends.
    static auto* slot = new qzTasks::cLatest;
    return *slot;
}

}  // namespace

void get_person_from_external_sources(qzTasks::cLatest& slot, wxWindow* parent,
                                      std::optional<bool> search_immediately, bool activate_immediately,
                                      src::cTaken taken)
{
    // With an empty callback replaced here, the paths below can call `taken` without testing it.
    if (!taken) taken = [](std::optional<qzPerson::cIdentity>) {};
    if (!parent && wxTheApp) parent = wxTheApp->GetTopWindow();
    // A parent that has gone takes no answer.
    const bool had_parent = parent != nullptr;
    wxWeakRef<wxWindow> window(parent);
    slot.submit([search_immediately] { return load_sources(search_immediately); },
                [&slot, window, had_parent, activate_immediately, taken](cLoaded loaded) {
                    if (had_parent && !window) return;
                    // The steps after this one answer while the slot may
                    // be gone or busy with a newer task: they end there.
                    // Here the slot's task is this one (a superseded
                    // answer never arrives).
                    const qzTasks::cTask mine = slot.task();
                    // Holds the task, the slot's token and the weak window, but not the slot
                    // itself, which may be destroyed before a later step asks. Any one of the
                    // three conditions ends the taking.
                    auto given_up = [mine, alive = slot.token(), window, had_parent] {
                        return alive.expired() || mine.cancelled() || (had_parent && !window);
                    };
                    take_loaded(window.get(), loaded, activate_immediately, taken, std::move(given_up));
                },
                [window, had_parent, taken](std::exception_ptr e) {
                    // With the window gone, the failure is neither logged nor shown, and `taken`
                    // is not called.
                    if (had_parent && !window) return;
                    const std::string what = qzExceptionText::error_text(e);
                    _log.error("cannot read the external sources: {}", what);
                    qzGuiHelpers::qz_show_error(what, qzI18N::tr("Activating external patient"));
                    taken(std::nullopt);
                });
}

void get_person_from_external_sources(wxWindow* parent, std::optional<bool> search_immediately,
                                      bool activate_immediately,
                                      src::cTaken taken)
{
    get_person_from_external_sources(shared_slot(), parent, search_immediately, activate_immediately,
                                     std::move(taken));
}

}  // namespace qzPatSearchExternal
