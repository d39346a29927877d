/*
 * Supplies the menu entries for the whole record: a summary, a text export and a journal export.
 * The summary is computed on a task worker and shown in a dialog afterwards, while the exports
 * write on the GUI thread. The two handlers here use the active patient without a check and rely
 * on the needs_patient guard of their table entry. The text export has no guard, as
 * export_emr_to_ascii() reports a missing patient itself.
 */
#include "qzEMRBrowser.hpp"
#include "qzPageMenus.hpp"

#include "qzClinicalRecord.hpp"
#include "qzDispatcherEvents.hpp"
#include "qzEMRJournal.hpp"
#include "qzExceptionHandlingWidgets.hpp"
#include "qzGuiHelpers.hpp"
#include "qzI18N.hpp"
#include "qzPersonPatient.hpp"
#include "qzTasks.hpp"

#include <wx/msgdlg.h>
#include <wx/utils.h>
#include <wx/weakref.h>

#include <exception>
#include <filesystem>
#include <string>

namespace qzEMRBrowser {

namespace {

namespace fs = std::filesystem;
using qzI18N::subst;
using qzI18N::tr;

// Counted on a worker; shown if the window is still there.
void show_emr_summary(wxWindow* parent)
{
    // The weak reference turns null when the window is destroyed, so a late result does not get a
    // dead window as its dialog's parent.
    wxWeakRef<wxWindow> window(parent);
    // The record is taken at the click, not on the worker: the summary is of the patient active
    // then, even if another one is activated meanwhile.
    qzTasks::submit([emr = qzPerson::qzCurrentPatient().patient()->get_emr()] { return emr->format_statistics(); },
                    [window](std::string summary) {
                        if (!window) return;
                        wxMessageDialog dlg(window.get(), qzGuiHelpers::to_wx(summary),
                                            qzGuiHelpers::to_wx(tr("EMR Summary")), wxOK | wxSTAY_ON_TOP);
                        dlg.ShowModal();
                    },
                    [](std::exception_ptr e) { qzExceptionHandlingWidgets::handle_uncaught_exception_wx(e); });
}

void export_emr_journal(wxWindow* parent)
{
    auto patient = qzPerson::qzCurrentPatient().patient();
    const auto chosen = qzGuiHelpers::choose_save_file(
        parent, {.title = tr("Save patient's EMR journal as..."),
                 .directory = patient_export_dir(*patient),
                 .file_name = patient_export_file_name(tr("emr-journal"), *patient),
                 .wildcard = subst("%s (*.txt)|*.txt|%s (*)|*", {tr("text files"), tr("all files")})});
    if (!chosen) return;
    // Declared outside the try because the message at the end needs it. The busy cursor belongs to
    // the try block, so it has ended before the error box opens.
    fs::path written;
    try {
        wxBusyCursor busy;
        written = qzEMRJournal::cEMRJournalExporter().export_to_file(*chosen, patient);
    } catch (...) {
        qzGuiHelpers::qz_show_error(tr("Error exporting patient EMR as chronological journal."),
                                    tr("EMR journal export"));
        throw;  // on to the error handler, as every unexpected failure
    }
    qzDispatcher::send_statustext(
        subst(tr("Successfully exported EMR as chronological journal into file [%s]."), {written.string()}));
}

}  // namespace

qzMenuCommands::cMenuTable menu_commands()
{
    using qzI18N::tr_noop;
    // One string for the first path step of both exports, so the two cannot drift apart.
    const std::string as = tr_noop("Export as ...");
    return {
        {.place = "emr.show",
         .order = 10,
         .path = {tr_noop("Summary")},
         .help = tr_noop("Show a high-level summary of the EMR."),
         .guard = {.needs_patient = tr_noop("Cannot show EMR summary. No active patient.")},
         .run = show_emr_summary},
        {.place = "emr.export",
         .order = 10,
         .path = {as, tr_noop("Text document")},
         .help = tr_noop("Export the EMR of the active patient into a text file"),
         .run = [](wxWindow* parent) { export_emr_to_ascii(parent); }},
        {.place = "emr.export",
         .order = 20,
         .path = {as, tr_noop("Journal")},
         .help = tr_noop("Export the EMR of the active patient as a chronological journal into a text file"),
         .guard = {.needs_patient = tr_noop("Cannot export EMR journal. No active patient.")},
         .run = export_emr_journal},
    };
}

}  // namespace qzEMRBrowser
