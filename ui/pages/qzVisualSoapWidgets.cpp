/*
 * Lets a user draw on an image in an external editor and files the result as a visual progress
 * note of the current patient, and shows existing notes as a strip of clickable thumbnails. A new
 * note starts from a database template or a copied file, an old one from its document part; both
 * go through edit_visual_progress_note. From there control passes through looking up the command,
 * run_editor on a worker, and store, with one shared cEdit carrying the request, the patient lock
 * and the callback from step to step. Every way out of a started edit goes through cEdit::finish,
 * which gives back the lock and drops the private files. File, database and process work runs in
 * worker tasks, while dialogs, status messages and bitmaps belong to the callbacks.
 */
#include "qzVisualSoapWidgets.hpp"

#include "qzCfg.hpp"
#include "qzClinicalRecord.hpp"
#include "qzCfgWidgets.hpp"
#include "qzDateTime.hpp"
#include "qzDispatcherEvents.hpp"
#include "qzDocumentWidgetsScan.hpp"
#include "qzEMRStructItems.hpp"
#include "qzFormWidgets.hpp"
#include "qzGuiHelpers.hpp"
#include "qzI18N.hpp"
#include "qzLog2.hpp"
#include "qzPersonPatient.hpp"
#include "qzShellAPI.hpp"
#include "qzSurgery.hpp"
#include "qzTools.hpp"

#include <wx/app.h>
#include <wx/bitmap.h>
#include <wx/busyinfo.h>
#include <wx/filedlg.h>
#include <wx/richtooltip.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/utils.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace qzVisualSoapWidgets {

namespace {

namespace fs = std::filesystem;
using qzGuiHelpers::to_wx;
using qzI18N::subst;
using qzI18N::tr;

const qzLog2::cLogger _log("qz.ui.visual_soap");

constexpr int k_thumbnail_height = 30;
constexpr int k_tooltip_height = 150;
// The dialog in configure_visual_progress_note_editor spells this text out for the user, so the
// two have to change together.
constexpr std::string_view k_image_placeholder = "%(img)s";

std::function<std::optional<fs::path>()>& template_file_answerer()
{
    // Being local, the static is constructed on first use and does not depend on the
    // initialisation order of other files.
    static std::function<std::optional<fs::path>()> answerer;
    return answerer;
}

// Gives nothing for a missing, null or blank option, so a caller can treat an empty result as "ask
// the user" and a present one as a command with text in it. It queries the configuration and is
// therefore called from a worker task.
std::optional<std::string> stored_command(const std::string& workplace)
{
    auto v = qzCfg::cCfgSQL().get2(k_editor_option, workplace, "user");
    if (!v || v->is_null()) return std::nullopt;
    std::string text(qzTools::trim(v->as_text()));
    if (text.empty()) return std::nullopt;
    return text;
}

// The size and digest of a file before the editor saw it.
struct cFingerprint {
    std::uintmax_t size = 0;
    // Compared only when the sizes are equal, because an image can be changed without changing its
    // length.
    std::string md5;
};

// What the editor's run left for the GUI thread.
struct cEdited {
    enum class eResult { edited, no_command, export_failed, editor_failed, unreadable, unchanged } result{};
    // Stays empty when the export failed; the other results carry the path that was handed to the
    // editor.
    fs::path file;
    std::string command;
};

// An edit in progress: lives until its last step has answered.
struct cEdit {
    cEditRequest request;
    wxWindow* parent = nullptr;
    // True only while this edit still owes the patient an unlock. It is cleared when the debt is
    // paid here or passed on to the document store.
    bool locked = false;

    // Ends the edit and reports once: the callback is moved out of the request, so a second call
    // would find none to run. The callback comes last, when the lock and the files are already
    // given up, so it may start another edit straight away.
    void finish(eEditOutcome outcome, std::optional<qzDocuments::cDocument> document = std::nullopt)
    {
        if (locked) qzPerson::qzCurrentPatient().set_locked(false);
        locked = false;
        auto done = std::move(request.on_done);
        request.files.reset();  // the private files go now
        if (done) done(outcome, std::move(document));
    }
};

void run_editor(const std::shared_ptr<cEdit>& edit, std::string command);
// Declared ahead because run_editor hands over to store, which is defined after it.
void store(const std::shared_ptr<cEdit>& edit, fs::path file);

// The worker part of an edit: the file to edit, the editor's run and the
// check of what it left. Touches no window.
cEdited edit_on_worker(std::optional<qzDocuments::cDocumentPart> part, std::optional<fs::path> filename,
                       std::shared_ptr<cEditFiles> files, std::string command, bool discard_unmodified)
{
    cEdited out{.result = cEdited::eResult::edited, .file = {}, .command = command};
    if (part) {
        // The exported file keeps the extension of the part's own file name: "scan.jpg" gives
        // "visual-note.jpg", and a part without a name or extension gives "visual-note.png".
        auto ext = fs::path(part->filename().value_or("")).extension().string();
        if (ext.empty()) ext = ".png";
        auto exported = part->export_to_file({.filename = files->dir() / ("visual-note" + ext)});
        if (!exported) return cEdited{.result = cEdited::eResult::export_failed, .file = {}, .command = command};
        out.file = *exported;
    } else {
        // Dereferenced without a check: edit_visual_progress_note has already ended requests that
        // have neither a part nor a file name.
        out.file = *filename;
    }
    std::optional<cFingerprint> before;
    std::error_code ec;
    // Taken after the export and before the editor starts, since the editor writes to this same
    // file. Without discard_unmodified there is no fingerprint, and the result can then never be
    // "unchanged".
    if (discard_unmodified) before = cFingerprint{fs::file_size(out.file, ec), qzTools::file2md5(out.file)};
    auto argv = editor_arguments(command, out.file.string());
    if (!argv) {
        out.result = cEdited::eResult::editor_failed;
        return out;
    }
    // The return of the process counts as the end of editing. A command that hands the image to
    // another program and exits at once would have its file checked before the user has drawn
    // anything.
    auto run = qzShellAPI::run_process(argv.value());
    // An exit code other than 0 fails the edit even if the editor has saved the file; nothing is
    // stored in that case.
    if (!run.started || run.exit_code != 0) {
        _log.error("the visual note editor [{}] failed (started: {}, exit code {})", command, run.started,
                   run.exit_code);
        out.result = cEdited::eResult::editor_failed;
        return out;
    }
    // If the file had 1000 bytes before and has 1200 now, it counts as edited without a second
    // digest. With 1000 bytes both times the digests decide.
    const auto size = fs::file_size(out.file, ec);
    if (ec || !fs::is_regular_file(out.file, ec)) {
        _log.error("cannot read the visual note [{}] back", out.file.string());
        out.result = cEdited::eResult::unreadable;
        return out;
    }
    // The digest is only taken again when the size did not tell.
    if (before && size == before->size && qzTools::file2md5(out.file) == before->md5)
        out.result = cEdited::eResult::unchanged;
    return out;
}

// Runs the editor on a worker and turns its result into a message, a question or the call to
// store. The worker gets copies of the request's fields, not the edit itself, and its copy of the
// files pointer keeps the private directory in place while the editor is using it.
void run_editor(const std::shared_ptr<cEdit>& edit, std::string command)
{
    auto busy = std::make_shared<wxBusyCursor>();
    const auto& r = edit->request;
    qzTasks::submit(
        [part = r.doc_part, filename = r.filename, files = r.files, command, discard = r.discard_unmodified] {
            return edit_on_worker(part, filename, files, command, discard);
        },
        [edit, busy](cEdited edited) mutable {
            busy.reset();
            using R = cEdited::eResult;
            switch (edited.result) {
            case R::export_failed:
                qzDispatcher::send_statustext(tr("Cannot export visual progress note to file."), true);
                return edit->finish(eEditOutcome::failed);
            case R::editor_failed:
                qzGuiHelpers::qz_show_error(
                    subst(tr("There was a problem with running the editor\nfor visual progress notes.\n\n [%s]\n\n"),
                          {edited.command}),
                    tr("Editing visual progress note"));
                return edit->finish(eEditOutcome::failed);
            case R::unreadable:
                qzGuiHelpers::qz_show_error(
                    subst(tr("There was a problem reading the visual\nprogress note from the file:\n\n [%s]\n\n"),
                          {edited.file.string()}),
                    tr("Saving visual progress note"));
                return edit->finish(eEditOutcome::failed);
            case R::unchanged: {
                auto yes = qzGuiHelpers::qz_show_question(
                    tr("You either created a visual progress note from a template\nin the database (rather than from "
                       "a file on disk) or you\nedited an existing visual progress note.\n\nThe template/original was "
                       "not modified at all, however.\n\nDo you still want to save the unmodified image as a\nvisual "
                       "progress note into the EMR of the patient ?\n"),
                    tr("Saving visual progress note"));
                // A dialog closed without an answer counts as no. Only an explicit yes leaves the
                // switch and goes on to store the untouched image.
                if (!yes.value_or(false)) return edit->finish(eEditOutcome::unchanged);
                break;
            }
            case R::edited:
            case R::no_command:
                break;
            }
            // Reached for a changed image, for an unchanged one the user wants to keep, and
            // whenever no comparison was asked for.
            store(edit, edited.file);
        },
        [edit, busy](std::exception_ptr e) mutable {
            busy.reset();
            _log.error("cannot edit the visual progress note: {}", qzLog2::describe_exception(e));
            qzGuiHelpers::qz_show_error(subst(tr("Cannot edit the visual progress note:\n\n%s"),
                                              {qzLog2::describe_exception(e)}),
                                        tr("Editing visual progress note"));
            edit->finish(eEditOutcome::failed);
        });
}

// Files the image in one of two ways: an existing part gets its data replaced, anything else
// becomes a new document. The edit, and with it the private directory holding the file, stays
// alive in the callbacks until finish is called.
void store(const std::shared_ptr<cEdit>& edit, fs::path file)
{
    auto& r = edit->request;
    if (r.doc_part) {
        // Back into the same part, which the user has now seen.
        qzTasks::submit(
            [part = *r.doc_part, file]() mutable {
                // A failed update returns before the review is set, so a part whose data was not
                // replaced is not marked as reviewed.
                if (!part.update_data_from_file(file)) return false;
                return part.set_reviewed(false, true);
            },
            [edit](bool stored) {
                if (!stored) {
                    qzDispatcher::send_statustext(tr("Cannot save visual progress note."), true);
                    return edit->finish(eEditOutcome::failed);
                }
                edit->finish(eEditOutcome::stored);
            },
            [edit](std::exception_ptr e) {
                _log.error("cannot store the visual progress note: {}", qzLog2::describe_exception(e));
                qzDispatcher::send_statustext(tr("Cannot save visual progress note."), true);
                edit->finish(eEditOutcome::failed);
            });
        return;
    }
    // A new document needs a current patient to belong to. Nothing has been handed to the store
    // yet, so finish still returns a lock if one is held.
    if (!qzPerson::qzCurrentPatient().connected()) return edit->finish(eEditOutcome::failed);
    // Shared by both episode cases below. Whichever runs it supplies only the episode fields; the
    // unlocking, the review flags and the callback are filled in here.
    auto save = [edit, file](qzDocumentWidgets::cSaveFileOptions options) {
        // The store gives the edit's patient lock back.
        edit->locked = false;
        // Goes together with clearing the edit's own flag just before: with both in force, finish
        // would unlock the patient a second time after the store had done so.
        options.unlock_patient = true;
        options.review = qzDocuments::cReviewFlags{.technically_abnormal = false, .clinically_relevant = true};
        options.on_done = [edit](std::optional<qzDocuments::cDocument> doc) {
            edit->finish(doc ? eEditOutcome::stored : eEditOutcome::failed, std::move(doc));
        };
        qzDocumentWidgets::save_file_as_new_document(
            edit->parent, file.string(), std::string(qzDocuments::DOCUMENT_TYPE_VISUAL_PROGRESS_NOTE), std::move(options));
    };
    if (!r.episode) {
        // The default episode (closed, in the note's issue) is found or made
        // with the document: a refused note leaves no episode behind.
        return save({.episode_name = std::string(qzTools::trim(tr("visual progress notes"))),
                     .episode_issue = r.health_issue});
    }
    // The episode is loaded on a worker before save is called. If loading fails, save has not run
    // and the edit still holds its lock, which finish then releases.
    qzTasks::submit(
        [episode = *r.episode] { return qzEMRStructItems::cEpisode::load_existing(episode); },
        [save](qzEMRStructItems::cEpisode episode) { save({.episode = std::move(episode)}); },
        [edit](std::exception_ptr e) {
            _log.error("cannot find the episode of the visual progress note: {}", qzLog2::describe_exception(e));
            qzDispatcher::send_statustext(tr("Cannot save visual progress note."), true);
            edit->finish(eEditOutcome::failed);
        });
}

}  // namespace

// ---- the editor's command ----------------------------------------------------------------

qzResult::cResult<std::vector<std::string>> editor_arguments(const std::string& command, const std::string& filename)
{
    // The splitter refuses the placeholder's parentheses (they would need a
    // shell): it is split as a private-use character and put back after.
    constexpr std::string_view marker = "\xEE\x80\x80";
    std::string text;
    std::string_view rest = command;
    // Swaps each placeholder for the marker. The command "gimp --in=%(img)s" becomes "gimp --in="
    // followed by the marker, which the splitter sees as two words.
    for (auto at = rest.find(k_image_placeholder); at != std::string_view::npos; at = rest.find(k_image_placeholder)) {
        text.append(rest.substr(0, at)).append(marker);
        rest.remove_prefix(at + k_image_placeholder.size());
    }
    text.append(rest);
    auto split = qzShellAPI::split_command_text(text);
    if (!split) return qzResult::cResult<std::vector<std::string>>::failure(split.message());
    auto words = split.value().words;
    if (words.empty()) return qzResult::cResult<std::vector<std::string>>::failure(tr("No editor command."));
    bool placed = false;
    // Word 0 is the program and is left alone; only its arguments can receive the file name. As
    // the replacement comes after splitting, a file name with spaces stays inside one argument.
    for (std::size_t i = 1; i < words.size(); ++i) {
        // Literal replacement: the file name is never searched again.
        std::string out;
        // The view points into words[i], so the new text is built in a separate string and moved
        // in only after the last use of the view.
        std::string_view w = words[i];
        for (auto at = w.find(marker); at != std::string_view::npos; at = w.find(marker)) {
            out.append(w.substr(0, at)).append(filename);
            w.remove_prefix(at + marker.size());
            placed = true;
        }
        out.append(w);
        words[i] = std::move(out);
    }
    // Without a placeholder among the arguments the file goes last: "gimp -n" with the file
    // /tmp/a.png gives the three words gimp, -n and /tmp/a.png.
    if (!placed) words.push_back(filename);
    return qzResult::cResult<std::vector<std::string>>::success(std::move(words));
}

// Asks for the command and stores it as a user option. The answer may be an empty function;
// otherwise it receives the command as text, or nothing when no value was set.
void configure_visual_progress_note_editor(wxWindow* parent, std::function<void(std::optional<std::string>)> answer)
{
    if (parent == nullptr) parent = wxTheApp->GetTopWindow();
    const std::string message = tr("Enter the shell command with which to start\nthe image editor for visual progress "
                                   "notes.\n\nAny \"%(img)s\" included with the arguments\nwill be replaced by the file "
                                   "name of the\nnote template.");
    qzCfgWidgets::configure_string_option(
        parent, message, k_editor_option,
        {.bias = "user",
         .default_value = qzValue::cValue(),
         .validator = [](const std::string& text) -> std::pair<bool, qzValue::cValue> {
             const std::string value(qzTools::trim(text));
             if (value.empty()) {
                 qzDispatcher::send_statustext(tr("You need to actually set an editor."), true);
                 // The first member of the pair refuses or accepts the input. Blank text is
                 // refused.
                 return {false, qzValue::cValue(text)};
             }
             // The detected path is stored in place of what was typed.
             if (auto found = qzShellAPI::detect_external_binary(value)) return {true, qzValue::cValue(*found)};
             qzDispatcher::send_statustext(subst(tr("The command [%s] is not found."), {value}), true);
             // A command that is not found is reported but still accepted, in its trimmed form.
             return {true, qzValue::cValue(value)};
         }},
        [answer](std::optional<qzValue::cValue> v) {
            if (!answer) return;
            if (!v || v->is_null()) return answer(std::nullopt);
            answer(v->as_text());
        });
}

// Replaces the file dialog as the source of the template path. Setting an empty function brings
// the dialog back, because the function is tested before it is called.
void set_template_file_answerer(std::function<std::optional<fs::path>()> answerer)
{
    template_file_answerer() = std::move(answerer);
}

std::optional<fs::path> select_file_as_visual_progress_note_template(wxWindow* parent)
{
    // Whatever the answerer returns is final: an empty result means no file was chosen and does
    // not open the dialog.
    if (template_file_answerer()) return template_file_answerer()();
    wxFileDialog dlg(parent, to_wx(tr("Choose file to use as template for new visual progress note")),
                     wxGetHomeDir(), wxEmptyString, wxFileSelectorDefaultWildcardStr,
                     wxFD_OPEN | wxFD_FILE_MUST_EXIST);
    if (dlg.ShowModal() != wxID_OK) return std::nullopt;
    return fs::path(qzGuiHelpers::from_wx(dlg.GetPath()));
}

// ---- the private files of an edit --------------------------------------------------------

cEditFiles::cEditFiles()
{
    std::string t = (qzTools::process_tmp_dir() / "qz-vnote-XXXXXX").string();
    // mkdtemp writes the chosen name over the six X characters in place, so it needs this named,
    // modifiable string, which afterwards holds the real path.
    if (::mkdtemp(t.data()) == nullptr)
        throw fs::filesystem_error("cannot make a directory for the visual note", t,
                                   std::error_code(errno, std::generic_category()));
    m_dir = t;  // mkdtemp makes it 0700
}

cEditFiles::~cEditFiles()
{
    // The error_code form is used because an exception must not leave a destructor; a directory
    // that cannot be removed is only logged.
    std::error_code ec;
    fs::remove_all(m_dir, ec);
    if (ec) _log.warning("cannot remove [{}]: {}", m_dir.string(), ec.message());
}

// ---- editing -----------------------------------------------------------------------------

void edit_visual_progress_note(wxWindow* parent, cEditRequest request)
{
    if (parent == nullptr) parent = wxTheApp->GetTopWindow();
    // Callers that have already put a file into a private directory pass it along here; the others
    // get a new one, which the worker needs as the target of an export.
    if (!request.files) request.files = std::make_shared<cEditFiles>();
    auto edit = std::make_shared<cEdit>(cEdit{.request = std::move(request), .parent = parent, .locked = false});
    // Checked before the patient is locked, so a request with nothing to edit ends without
    // touching the lock.
    if (!edit->request.doc_part && !edit->request.filename) return edit->finish(eEditOutcome::cancelled);
    // The patient stays while the image is edited: it is filed for him.
    if (qzPerson::qzCurrentPatient().connected()) {
        qzPerson::qzCurrentPatient().set_locked(true);
        edit->locked = true;
    }
    // Read before the task starts, so that the worker gets a plain string and does not use the
    // current practice object.
    const std::string workplace = qzSurgery::qzCurrentPractice().active_workplace();
    qzTasks::submit([workplace] { return stored_command(workplace); },
                     [edit](std::optional<std::string> command) {
                         if (command) return run_editor(edit, *command);
                         qzDispatcher::send_statustext(tr("Editor for visual progress note not configured."));
                         // The same edit goes on once a command has been entered, so the user need
                         // not start again. The patient stays locked while the dialog is open, and
                         // declining ends the edit as cancelled.
                         configure_visual_progress_note_editor(edit->parent, [edit](std::optional<std::string> set) {
                             if (set) return run_editor(edit, *set);
                             qzDispatcher::send_statustext(tr("Editor for visual progress note not configured."),
                                                           true);
                             edit->finish(eEditOutcome::cancelled);
                         });
                     },
                     [edit](std::exception_ptr e) {
                         _log.error("cannot read the visual note editor: {}", qzLog2::describe_exception(e));
                         qzDispatcher::send_statustext(tr("Editor for visual progress note not configured."), true);
                         edit->finish(eEditOutcome::failed);
                     });
}

// Gets a starting image into a private directory and hands it to edit_visual_progress_note. Until
// that call there is no cEdit and no lock, so the early exits here report to on_done themselves.
void new_visual_progress_note(wxWindow* parent, const std::optional<qzEMRStructItems::cProblemKey>& problem,
                              std::function<void(eEditOutcome)> on_done)
{
    if (!qzPerson::qzCurrentPatient().connected()) {
        qzDispatcher::send_statustext(tr("Cannot add a visual progress note. No active patient."), true);
        if (on_done) on_done(eEditOutcome::cancelled);
        return;
    }
    // Without a problem both keys stay empty, and store then files the note under the default
    // episode with no health issue.
    cEditRequest request{.episode = problem ? problem->pk_episode : std::nullopt,
                         .health_issue = problem ? problem->pk_health_issue : std::nullopt,
                         .files = std::make_shared<cEditFiles>(),
                         .on_done = [on_done](eEditOutcome o, std::optional<qzDocuments::cDocument>) {
                             if (on_done) on_done(o);
                         }};
    auto chosen = qzFormWidgets::manage_form_templates(
        parent, {.template_types = {std::string(qzDocuments::DOCUMENT_TYPE_VISUAL_PROGRESS_NOTE)}, .active_only = true});
    // Choosing no database template leads to the file dialog; only when that is left empty too is
    // the note cancelled.
    if (!chosen) {
        auto file = select_file_as_visual_progress_note_template(parent);
        if (!file) {
            if (on_done) on_done(eEditOutcome::cancelled);
            return;
        }
        // The user's file is never edited itself: a copy with its times and
        // permissions is.
        const fs::path copy = request.files->dir() / ("template" + file->extension().string());
        std::error_code ec;
        fs::copy_file(*file, copy, ec);
        // Each step runs only if the one before left no error, so the message below names the
        // first failure.
        if (!ec) fs::permissions(copy, fs::status(*file).permissions(), ec);
        if (!ec) fs::last_write_time(copy, fs::last_write_time(*file), ec);
        if (ec) {
            qzDispatcher::send_statustext(subst(tr("Cannot copy [%s]: %s"), {file->string(), ec.message()}), true);
            if (on_done) on_done(eEditOutcome::failed);
            return;
        }
        request.filename = copy;
        // An untouched copy of the user's own file is stored without a question. Templates from
        // the database set this to true, and the user is asked first.
        request.discard_unmodified = false;
        return edit_visual_progress_note(parent, std::move(request));
    }
    // A template from the database is written out on a worker first.
    auto shared = std::make_shared<cEditRequest>(std::move(request));
    // The window may be destroyed while the template is being exported. The weak reference then
    // gives null, and edit_visual_progress_note falls back to the top window.
    wxWeakRef<wxWindow> owner(parent);
    qzTasks::submit(
        [t = *chosen, dir = shared->files->dir()]() mutable {
            auto suffix = fs::path(t.filename().value_or("")).extension().string();
            return t.export_to_file(dir / ("template" + suffix));
        },
        [owner, shared](fs::path exported) {
            shared->filename = exported;
            shared->discard_unmodified = true;
            edit_visual_progress_note(owner.get(), std::move(*shared));
        },
        [shared, name = chosen->name_long(), on_done](std::exception_ptr e) {
            _log.error("cannot export the visual note template: {}", qzLog2::describe_exception(e));
            qzDispatcher::send_statustext(subst(tr("Cannot export visual progress note template for [%s]."), {name}),
                                          true);
            if (on_done) on_done(eEditOutcome::failed);
        });
}

// ---- the thumbnail strip -----------------------------------------------------------------

struct cVisualSoapPresenterPnl::cShown {
    qzDocuments::cDocumentPart part;
    // Valid only as long as files is held; show reads the image and then lets the directory go.
    fs::path file;
    std::shared_ptr<cEditFiles> files;  // the exported image, until it is read
    // Loaded together with the thumbnail, because the file no longer exists by the time the mouse
    // is over it.
    std::optional<wxBitmap> tooltip_image{};
};

cVisualSoapPresenterPnl::cVisualSoapPresenterPnl(wxWindow* parent, wxWindowID id, long style)
    : wxgVisualSoapPresenterPnl(parent, id, wxDefaultPosition, wxDefaultSize, style)
{
}

void cVisualSoapPresenterPnl::refresh(std::optional<std::int64_t> patient, std::vector<std::int64_t> episodes,
                                      std::optional<std::int64_t> encounter)
{
    // Cancels the load in progress and empties the strip before anything else, so a missing
    // patient leaves it blank.
    clear();
    if (!patient) return;
    m_load.submit(
        [patient = *patient, episodes = std::move(episodes), encounter] {
            // The worker fills in parts and paths only. Bitmaps are made later in show, on the GUI
            // side.
            auto shown = std::make_shared<std::vector<cShown>>();
            // One directory serves all notes of this load. Every entry shares it, and it is
            // deleted when the last holder lets go.
            auto files = std::make_shared<cEditFiles>();
            qzDocuments::cDocumentFolder folder(patient);
            for (auto& doc : folder.get_visual_progress_notes(episodes, encounter)) {
                auto parts = doc.parts();
                // A document without parts is left out; of one with several, only the first is
                // shown and can be edited.
                if (parts.empty()) continue;
                auto& first = parts.front();
                const auto ext = fs::path(first.filename().value_or("")).extension().string();
                // The part's key keeps names apart within the shared directory: part 17 from
                // "scan.jpg" becomes "note-17.jpg", and without an extension "note-17.png".
                auto file = first.export_to_file(
                    {.filename = files->dir() / ("note-" + std::to_string(first.pk()) + (ext.empty() ? ".png" : ext))});
                if (!file) continue;  // empty or unwritable: nothing to show
                shown->push_back(cShown{.part = first, .file = *file, .files = files});
            }
            return shown;
        },
        [this](std::shared_ptr<std::vector<cShown>> shown) { show(std::move(shown)); },
        [](std::exception_ptr e) {
            _log.error("cannot read the visual progress notes: {}", qzLog2::describe_exception(e));
        });
}

// An episode is the narrower choice and wins over a health issue. A problem with neither, or an
// issue without a connected patient, just empties the strip.
void cVisualSoapPresenterPnl::refresh(const std::optional<qzEMRStructItems::cProblemKey>& problem)
{
    if (!problem) return clear();
    if (problem->pk_episode) return refresh(problem->pk_patient, {*problem->pk_episode});
    if (!problem->pk_health_issue || !qzPerson::qzCurrentPatient().connected()) return clear();
    clear();
    // An issue's notes are those of its episodes, read first.
    auto emr = qzPerson::qzCurrentPatient().patient()->get_emr();
    m_load.submit(
        [emr, issue = *problem->pk_health_issue] {
            std::vector<std::int64_t> keys;
            for (const auto& e : emr->get_episodes({.issues = std::vector<std::int64_t>{issue}})) keys.push_back(e.pk());
            return keys;
        },
        [this, patient = problem->pk_patient](std::vector<std::int64_t> keys) {
            // The second stage uses m_load again: this call cancels and resubmits it from inside
            // its own callback. An issue without episodes stops here, with the strip already
            // empty.
            if (!keys.empty()) refresh(patient, std::move(keys));
        },
        [](std::exception_ptr e) {
            _log.error("cannot read the episodes of the issue: {}", qzLog2::describe_exception(e));
        });
}

void cVisualSoapPresenterPnl::clear()
{
    // The load is cancelled first, before the thumbnails and the entries they refer to are
    // dropped.
    m_load.cancel();
    remove_thumbnails();
    m_shown.reset();
}

void cVisualSoapPresenterPnl::remove_thumbnails()
{
    for (auto* t : m_thumbnails) {
        // Detached before it is destroyed, so the sizer keeps no pointer to a dead window. The
        // list holds plain pointers, as the panel owns its child windows.
        m_SZR_soap->Detach(t);
        t->Destroy();
    }
    m_thumbnails.clear();
}

void cVisualSoapPresenterPnl::show(std::shared_ptr<std::vector<cShown>> shown)
{
    remove_thumbnails();
    m_shown = std::move(shown);
    // The index counts entries, not thumbnails. If the second of three images cannot be loaded,
    // two thumbnails appear, and the last still carries index 2 and opens the third note.
    for (std::size_t i = 0; i < m_shown->size(); ++i) {
        auto& s = (*m_shown)[i];
        auto bitmap = qzGuiHelpers::file2scaled_image(s.file.string(), k_thumbnail_height);
        s.tooltip_image = qzGuiHelpers::file2scaled_image(s.file.string(), k_tooltip_height);
        if (!bitmap) continue;  // no loadable image
        auto* thumb = new wxStaticBitmap(this, wxID_ANY, *bitmap, wxDefaultPosition, wxDefaultSize, wxBORDER_NONE);
        thumb->SetName("_BMP_visual_note");
        // The edit is put off until the mouse handler has returned, so dialogs do not open inside
        // it. The strip may have changed by then, which is why edit checks the index again.
        thumb->Bind(wxEVT_LEFT_UP, [this, i](wxMouseEvent&) { CallAfter([this, i] { edit(i); }); });
        thumb->Bind(wxEVT_ENTER_WINDOW, [this, i, thumb](wxMouseEvent& event) {
            // Lets wxWidgets carry on with its own handling of the event.
            event.Skip();
            // The handler keeps an index and not a reference, because the entries can be replaced
            // or dropped while a thumbnail exists.
            if (!m_shown || i >= m_shown->size()) return;
            const auto& s = (*m_shown)[i];
            const auto when = qzDateTime::pydt_strftime(s.part.date_generated(), {.format = "%Y %B %d"});
            wxRichToolTip tip(to_wx(subst(tr("Created: %s"), {when})),
                              to_wx(std::string(qzTools::trim(s.part.doc_comment().value_or("")))));
            if (s.tooltip_image) tip.SetIcon(*s.tooltip_image);
            tip.SetBackgroundColour(*wxWHITE);
            tip.ShowFor(thumb);
        });
        m_SZR_soap->Add(thumb, wxSizerFlags(0).Border(wxALL, 3));
        m_thumbnails.push_back(thumb);
    }
    // The images are read: their files go.
    for (auto& s : *m_shown) s.files.reset();
    Layout();
    // The parent is laid out too, since adding or removing thumbnails changes the space the strip
    // needs.
    if (GetParent() != nullptr) GetParent()->Layout();
}

// Passes a copy of the part, so a refresh during the edit does not disturb it. There is no
// on_done, which finish allows for, and an unmodified image is stored only after the user agrees.
void cVisualSoapPresenterPnl::edit(std::size_t index)
{
    if (!m_shown || index >= m_shown->size()) return;
    edit_visual_progress_note(this, {.doc_part = (*m_shown)[index].part, .discard_unmodified = true});
}

}  // namespace qzVisualSoapWidgets
