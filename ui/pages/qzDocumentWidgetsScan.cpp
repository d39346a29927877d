/*
 * Gathers page files for a new document from a scanner, a file dialog or dropped paths, and stores
 * them with type, episode, date, reviewer and comment for the active patient. m_acquired_pages is
 * the shared state: the list box mirrors it and the save reads it. Scanning and saving each run in
 * two stages, first a read of settings, then the real work, both on a worker with the answers
 * handled in the GUI thread. The buttons stay locked across both stages, so each way out has to
 * unlock them. A second path, without the page, stores one single file as a document and reports
 * through a callback.
 */
#include "qzDocumentWidgetsScan.hpp"

#include "qzCfg.hpp"
#include "qzClinicalRecord.hpp"
#include "qzDispatcherEvents.hpp"
#include "qzGuiBroker.hpp"
#include "qzHooks.hpp"
#include "qzI18N.hpp"
#include "qzLog2.hpp"
#include "qzMimeLib.hpp"
#include "qzPersonPatient.hpp"
#include "qzPersonStaff.hpp"
#include "qzPersonStaffLabel.hpp"
#include "qzScanBackend.hpp"
#include "qzSurgery.hpp"
#include "qzTools.hpp"

#include <wx/app.h>
#include <wx/filedlg.h>
#include <wx/utils.h>
#include <wx/weakref.h>

#include <cstdlib>
#include <mutex>
#include <system_error>

namespace qzDocumentWidgets {

namespace {

namespace fs = std::filesystem;
using qzDocuments::cDocument;
using qzGuiHelpers::from_wx;
using qzGuiHelpers::to_wx;
using qzI18N::subst;
using qzI18N::tr;
using qzValue::cValue;

const qzLog2::cLogger _log("qz.ui");

// An unset and an empty HOME are treated alike: the system's temporary folder stands in, so
// callers get a path in either case.
fs::path home_dir()
{
    const char* h = std::getenv("HOME");
    return h && *h ? fs::path(h) : fs::temp_directory_path();
}

std::string workplace()
{
    return qzSurgery::qzCurrentPractice().active_workplace();
}

// A missing or null option counts as false, so a behaviour switched by it stays off until somebody
// sets it.
bool setting_true(const std::string& option, const std::string& wp)
{
    auto v = qzCfg::cCfgSQL().get2(option, wp, "user");
    return v && !v->is_null() && qzCfg::is_true(*v);
}

// Hands out a reference to the one static instance: set_open_files_answerer() assigns through it
// and choose_files() calls it.
cOpenFilesAnswerer& open_files_answerer()
{
    static cOpenFilesAnswerer a;
    return a;
}

// An installed answerer replaces the dialog. None means the user cancelled, which callers have to
// tell apart from a list of files.
std::optional<std::vector<std::string>> choose_files(wxWindow* parent)
{
    if (open_files_answerer()) return open_files_answerer()();
    const std::string filters = subst("%s (*)|*|TIFFs (*.tif)|*.tif|JPEGs (*.jpg)|*.jpg|%s (*.*)|*.*",
                                      {tr("all files"), tr("all files (Win)")});
    wxFileDialog dlg(parent, to_wx(tr("Choose a file")), to_wx((home_dir() / "quorel").string()), wxString(),
                     to_wx(filters), wxFD_OPEN | wxFD_FILE_MUST_EXIST | wxFD_MULTIPLE);
    if (dlg.ShowModal() != wxID_OK) return std::nullopt;
    wxArrayString paths;
    dlg.GetPaths(paths);
    std::vector<std::string> out;
    for (const auto& p : paths) out.push_back(from_wx(p));
    return out;
}

// The label the staff suggestions give the current provider.
std::string provider_label()
{
    const auto me = qzPerson::qzCurrentProvider().get_staff();
    if (!me) return qzPerson::staff_label("", std::nullopt, std::nullopt, std::nullopt);
    return qzPerson::staff_label(me->short_alias(), me->title(), me->firstnames(), me->lastnames());
}

// Takes the flag instead of leaving the test to callers, so that each end of an import can call it
// unconditionally.
void release_lock(bool unlock)
{
    if (unlock) qzPerson::qzCurrentPatient().set_locked(false);
}

}  // namespace

// ---- window-free rules ---------------------------------------------------------------

std::string page_label(std::size_t position, const std::string& filename)
{
    // The position is printed as given, so callers count from 1: the first page, /tmp/a.tif,
    // becomes "part 1: /tmp/a.tif".
    return subst(tr("part %s: %s"), {std::to_string(position), filename});
}

std::vector<std::string> files_of_drop(const std::vector<std::string>& paths)
{
    std::vector<std::string> out;
    for (const auto& p : paths) {
        std::error_code ec;
        fs::directory_iterator it(p, ec);
        // Failing to open the path as a folder is what marks it as a file. A path that does not
        // exist, or a folder that may not be read, therefore also passes through unchanged and
        // shows up only when the part is used.
        if (ec) {
            out.push_back(p);
            continue;
        }
        qzDispatcher::send_statustext(subst(tr("Extracting files from folder [%s] ..."), {p}));
        // A read error midway ends this folder only: the files found so far stay, and the next
        // path is still handled.
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            // A separate error code keeps a failed type check from ending the loop; that entry is
            // merely left out.
            std::error_code type_ec;
            if (it->is_regular_file(type_ec)) out.push_back(it->path().string());
        }
    }
    return out;
}

void set_open_files_answerer(cOpenFilesAnswerer answerer)
{
    // Handing over an empty answerer brings the file dialog back.
    open_files_answerer() = std::move(answerer);
}

// ---- the page ------------------------------------------------------------------------------

struct cScanIdxDocsPnl::cSaveSettings {
    // Lets a document without files be stored, though only after the user has confirmed it.
    bool allow_partless = false;
    // Shows the new document's reference in a message the user must close, instead of a line in
    // the status bar.
    bool show_doc_id = false;
};

// Wires the fields to each other, then calls reset() so that a new page starts in the same state
// as one after a save.
cScanIdxDocsPnl::cScanIdxDocsPnl(wxWindow* parent, wxWindowID id) : wxgScanIdxPnl(parent, id)
{
    m_PhWheel_reviewer->set_matcher(std::make_shared<qzPerson::cMatchProvider_Provider>());
    m_PhWheel_reviewer->selection_only = true;
    // Follows the type field when it is left, so that the comment suggestions start with those of
    // the chosen type. A type typed as free text has no key yet and removes the context.
    m_PhWheel_doc_type->add_callback_on_lose_focus([this] {
        const cValue& d = m_PhWheel_doc_type->data();
        m_PRW_doc_comment->set_doc_type(d.is_null() ? std::nullopt : std::optional<std::int64_t>(d.as_int()));
    });
    // A window owns and deletes its drop target, so the page and the list box each need an object
    // of their own.
    SetDropTarget(new qzGuiHelpers::cFileDropTarget(*this));
    m_LBOX_doc_pages->SetDropTarget(new qzGuiHelpers::cFileDropTarget(*this));
    install_import_receiver();
    reset();
}

// Brings the inputs back to their defaults and empties the page list. It neither cancels running
// tasks nor unlocks the buttons; callers that need this do it first.
void cScanIdxDocsPnl::reset()
{
    m_PhWheel_episode->SetText({}, {.suppress_smarts = true});
    // The bound key has to go as well as the text: episode_choice() prefers the key, so a leftover
    // one would file the next document under the former episode. The same holds for the type
    // below.
    m_PhWheel_episode->set_data({});
    m_PhWheel_doc_type->SetText({}, {.suppress_smarts = true});
    m_PhWheel_doc_type->set_data({});
    m_PRW_doc_comment->SetText({}, {.suppress_smarts = true});
    m_PRW_doc_comment->set_doc_type(std::nullopt);
    const qzDateTime::cFuzzyTimestamp now;
    m_PhWheel_doc_date->SetText(now.format_accurately(), {.data = qzDateTimeInput::fuzzy_to_value(now)});
    // The current provider is the default reviewer. The key goes in with the label because the
    // save reads only the key and refuses a null one.
    if (const auto me = qzPerson::qzCurrentProvider().pk_staff(); !me)
        m_PhWheel_reviewer->SetText({}, {.suppress_smarts = true});
    else
        m_PhWheel_reviewer->SetText(provider_label(), {.data = cValue(*me)});
    // Setting a check box from code sends no event, so _reviewed_box_checked() does not run and
    // the two dependent boxes must be disabled by hand.
    for (auto* c : {m_ChBOX_reviewed, m_ChBOX_abnormal, m_ChBOX_relevant}) c->SetValue(false);
    m_ChBOX_abnormal->Disable();
    m_ChBOX_relevant->Disable();
    m_TBOX_description->ChangeValue(wxString());
    m_acquired_pages.clear();
    refill_pages();
}

// Rebuilds the list so that row i shows m_acquired_pages[i]. The show and delete handlers use the
// selected row as an index into the vector, so whoever changes the vector must call this
// afterwards. Rebuilding also drops the selection.
void cScanIdxDocsPnl::refill_pages()
{
    m_LBOX_doc_pages->Clear();
    for (std::size_t i = 0; i < m_acquired_pages.size(); ++i)
        m_LBOX_doc_pages->Append(to_wx(page_label(i + 1, m_acquired_pages[i])));
}

// Guards a scan or save from being started twice. The callbacks of a task release it; where a task
// is cancelled, the canceller has to.
void cScanIdxDocsPnl::lock(bool locked)
{
    for (wxWindow* w : std::initializer_list<wxWindow*>{m_BTN_scan, m_BTN_load, m_BTN_save, m_BTN_discard,
                                                        m_BTN_del_page})
        w->Enable(!locked);
}

// Pages are accepted only while a patient is active. Folders are expanded first, so one dropped
// folder can add many parts.
void cScanIdxDocsPnl::add_filenames(const std::vector<std::string>& filenames)
{
    if (!qzPerson::qzCurrentPatient().connected()) {
        qzDispatcher::send_statustext(tr("Cannot accept new documents. No active patient."), true);
        return;
    }
    for (auto& f : files_of_drop(filenames)) m_acquired_pages.push_back(std::move(f));
    refill_pages();
}

// First stage of a scan: finds out which device to use, then hands over to scan_with(). The
// buttons remain locked in between, as scan_with() unlocks them when the pages arrive or the scan
// fails.
void cScanIdxDocsPnl::_scan_btn_pressed(wxCommandEvent&)
{
    lock(true);
    struct cDevices {
        std::optional<std::string> configured;
        std::optional<std::vector<qzScanBackend::cDevice>> devices;
        bool failed = false;
    };
    // The workplace is read while the capture is built, still in the GUI thread; the worker gets
    // only the copy.
    m_scan.submit(
        [wp = workplace()] {
            cDevices out;
            auto v = qzCfg::cCfgSQL().get2("external.xsane.default_device", wp, "workplace",
                                           {.default_value = cValue(std::string())});
            // A blank setting counts as not configured. Scanners are listed only in that case, so
            // a configured device skips both the search and the question.
            if (v && !v->is_null() && !qzTools::is_blank(v->to_text())) {
                out.configured = v->to_text();
                return out;
            }
            // Caught here rather than left to the error callback, because a failed listing does
            // not end the scan: it goes on without a device name.
            try {
                out.devices = qzScanBackend::get_devices();
            } catch (const std::exception& e) {
                _log.error("cannot list the scanners: {}", e.what());
                out.failed = true;
            }
            return out;
        },
        [this](cDevices found) {
            // The configured device wins. With none configured, a failed or empty listing is
            // reported and the scan is still tried without a name; only a listing with entries
            // leads to the selection dialog.
            if (found.configured) return scan_with(found.configured);
            if (found.failed) {
                qzDispatcher::send_statustext(tr("There is no scanner support installed on this machine."), true);
                return scan_with(std::nullopt);
            }
            if (!found.devices) return scan_with(std::nullopt);
            if (found.devices->empty()) {
                qzDispatcher::send_statustext(tr("Cannot find an active scanner."), true);
                return scan_with(std::nullopt);
            }
            std::vector<qzListWidgets::cRow> rows;
            std::vector<std::string> names;
            // Both vectors are filled in step: the user sees model and name, while the choice
            // returns the bare name that the scan needs.
            for (const auto& d : *found.devices) {
                rows.emplace_back(d.model + " (" + d.name + ")");
                names.push_back(d.name);
            }
            auto chosen = qzListWidgets::get_choices_from_list<std::string>(
                {.parent = this,
                 .msg = tr("Select an image capture device"),
                 .caption = tr("device selection"),
                 .choices = rows,
                 .columns = std::vector<std::string>{tr("Device")},
                 .data = names,
                 .single_selection = true});
            scan_with(chosen && !chosen->empty() ? std::optional<std::string>(chosen->front()) : std::nullopt);
        },
        [this](std::exception_ptr e) {
            // This ends the scan before scan_with() could run, so the lock is released here;
            // rethrowing passes the error on to the application's handler.
            lock(false);
            std::rethrow_exception(e);
        });
}

// Second stage: acquires the pages on a worker and appends them to those already there, so
// repeated scans build up one document.
void cScanIdxDocsPnl::scan_with(std::optional<std::string> device)
{
    const fs::path dir = home_dir() / ".quorel" / "tmp";
    std::error_code ec;
    fs::create_directories(dir, ec);
    std::optional<fs::path> tmpdir;
    // When the folder cannot be created the scan goes ahead without one being named. A folder that
    // already exists is no error.
    if (!ec) tmpdir = dir;
    // Submitted to m_scan again, so that the single cancel() on a patient change reaches whichever
    // stage is running.
    m_scan.submit(
        [device, tmpdir] {
            return qzScanBackend::acquire_pages_into_files(
                {.device = device, .delay = std::chrono::seconds(5), .tmpdir = tmpdir});
        },
        [this](std::vector<fs::path> pages) {
            lock(false);
            for (const auto& p : pages) m_acquired_pages.push_back(p.string());
            refill_pages();
        },
        [this](std::exception_ptr e) {
            // Unlocks before the error is sorted out, since an exception matching neither handler
            // below leaves this callback.
            lock(false);
            try {
                std::rethrow_exception(e);
            } catch (const qzScanBackend::cOSError& error) {
                _log.error("no pages from the scanner: {}", error.what());
                qzGuiHelpers::qz_show_error(
                    tr("No pages could be acquired from the source.\n\nThis may mean the scanner driver is not "
                       "properly installed.\n\nOn Windows you must install the TWAIN Python module while on Linux "
                       "and MacOSX it is recommended to install the XSane package."),
                    tr("acquiring page"));
            } catch (const qzScanBackend::cBackendNotAvailableError& error) {
                // The text names what is missing and what to do about it.
                _log.error("the scanning program is not set up: {}", error.what());
                qzGuiHelpers::qz_show_error(error.what(), tr("acquiring page"));
            }
            // Anything else goes to the application's exception handler.
        });
}

// Appends to the present pages rather than replacing them. A cancelled dialog changes nothing.
void cScanIdxDocsPnl::_load_btn_pressed(wxCommandEvent&)
{
    auto files = choose_files(this);
    if (!files) return;
    for (auto& f : *files) m_acquired_pages.push_back(std::move(f));
    refill_pages();
}

// Needs a selected row, whose index is also that of the page. A viewer that fails gives a warning
// and leaves the list as it is.
void cScanIdxDocsPnl::_show_btn_pressed(wxCommandEvent&)
{
    const int sel = m_LBOX_doc_pages->GetSelection();
    if (sel == wxNOT_FOUND) {
        qzGuiHelpers::qz_show_info(tr("You must select a part before you can view it."), tr("displaying part"));
        return;
    }
    auto shown = qzMimeLib::call_viewer_on_file(m_acquired_pages[static_cast<std::size_t>(sel)], false);
    if (!shown.ok())
        qzGuiHelpers::qz_show_warning(subst(tr("Cannot display document part:\n%s"), {shown.message()}),
                                      tr("displaying part"));
}

// Takes the part off the list at once and only then asks about the file. The answer decides about
// the file on disk alone: with No the part is still gone from the document.
void cScanIdxDocsPnl::_del_btn_pressed(wxCommandEvent&)
{
    const int sel = m_LBOX_doc_pages->GetSelection();
    if (sel == wxNOT_FOUND) {
        qzGuiHelpers::qz_show_info(tr("You must select a part before you can delete it."), tr("deleting part"));
        return;
    }
    // Copied before the erase, because the question and the deletion below still need the name.
    const std::string file = m_acquired_pages[static_cast<std::size_t>(sel)];
    m_acquired_pages.erase(m_acquired_pages.begin() + sel);
    refill_pages();
    auto yes = qzGuiHelpers::qz_show_question(
        subst(tr("The part has successfully been removed from the document.\n\nDo you also want to permanently delete "
                 "the file\n\n [%s]\n\nfrom which this document part was loaded ?\n\nIf it is a temporary file for a "
                 "page you just scanned\nthis makes a lot of sense. In other cases you may not\nwant to lose the "
                 "file.\n\nPressing [YES] will permanently remove the file\nfrom your computer.\n"),
              {file}),
        tr("Removing document part"));
    // A question closed without an answer counts as No, so the file stays.
    if (!yes.value_or(false)) return;
    std::error_code ec;
    // remove() returns false without an error code when the file does not exist, so both results
    // are tested and a vanished file is reported too.
    if (!fs::remove(file, ec) || ec) {
        _log.error("cannot delete part file [{}]: {}", file, ec.message());
        qzGuiHelpers::qz_show_error(subst(tr("Cannot delete part in file [%s].\n\nYou may not have write access to it."),
                                          {file}),
                                    tr("deleting part"));
    }
}

// Unticking only disables the two boxes and leaves their ticks. That does no harm to the save,
// which reads them only while this box is ticked.
void cScanIdxDocsPnl::_reviewed_box_checked(wxCommandEvent&)
{
    const bool on = m_ChBOX_reviewed->GetValue();
    m_ChBOX_abnormal->Enable(on);
    m_ChBOX_relevant->Enable(on);
}

void cScanIdxDocsPnl::_startover_btn_pressed(wxCommandEvent&)
{
    reset();
}

void cScanIdxDocsPnl::_pre_patient_selection(const qzDispatcher::cPatientChanging&) {}

// Pages and inputs belong to the former patient. Pending results are dropped first, otherwise
// scanned pages could still arrive in the new patient's list. The dropped callbacks can no longer
// unlock the buttons, so that happens here.
void cScanIdxDocsPnl::_post_patient_selection(const qzDispatcher::cPatientSelected&)
{
    m_scan.cancel();
    m_store.cancel();
    lock(false);
    reset();
}

// First stage of a save: reads the two settings on a worker. The inputs are looked at only
// afterwards, in save_checked(), so what counts is their content at that moment.
void cScanIdxDocsPnl::_save_btn_pressed(wxCommandEvent&)
{
    if (!qzPerson::qzCurrentPatient().connected()) {
        qzDispatcher::send_statustext(tr("Cannot accept new documents. No active patient."), true);
        return;
    }
    lock(true);
    m_store.submit(
        [wp = workplace()] {
            return cSaveSettings{.allow_partless = setting_true("tarvospace.scan_index.allow_partless_documents", wp),
                                 .show_doc_id = setting_true("tarvospace.scan_index.show_doc_id", wp)};
        },
        [this](cSaveSettings settings) { save_checked(settings); },
        [this](std::exception_ptr e) {
            lock(false);
            std::rethrow_exception(e);
        });
}

// Checks the inputs one after the other and stops at the first that is missing. Each refusal
// unlocks the buttons and leaves the inputs untouched, so the user can correct them and save
// again. Only when all checks pass does the store start, with the buttons still locked.
void cScanIdxDocsPnl::save_checked(const cSaveSettings& settings)
{
    const std::string title = tr("saving document");
    auto refuse = [this, &title](const std::string& msg) {
        lock(false);
        qzGuiHelpers::qz_show_error(msg, title);
    };
    if (m_acquired_pages.empty()) {
        if (!settings.allow_partless) return refuse(tr("No parts to save. Aquire some parts first."));
        auto yes = qzGuiHelpers::qz_show_question(tr("No parts to save. Really save an empty document as a reference ?"),
                                                  title);
        if (!yes.value_or(false)) {
            lock(false);
            return;
        }
    }
    // Either the key of a known type or the text of a new one; a new type is made by the store, so
    // a refusal further down leaves none behind.
    auto type = m_PhWheel_doc_type->type_choice();
    if (!type) return refuse(tr("No document type applied. Choose a document type"));
    auto episode = episode_choice(*m_PhWheel_episode);
    if (!episode) return refuse(tr("You must select an episode to save this document under."));
    if (m_PhWheel_reviewer->data().is_null())
        return refuse(tr("You need to select from the list of staff members the doctor who is intended to sign the "
                         "document."));
    auto when = m_PhWheel_doc_date->GetFuzzyTimestamp();
    if (!when) return refuse(subst(tr("Cannot read the date [%s]."), {from_wx(m_PhWheel_doc_date->GetValue())}));

    // Collects the widgets' values into a plain structure here, because the worker must not touch
    // widgets.
    qzDocuments::cNewDocument doc{
        .type = *type,
        .encounter = qzPerson::qzCurrentPatient().patient()->get_emr()->active_encounter().pk(),
        .episode = *episode,
        .clin_when = when->get_pydt(),
        .reviewer = m_PhWheel_reviewer->data().as_int()};
    // Only the first line becomes the comment: "Report", a line break and "page 2" give "Report".
    // Without a line break the whole text is taken. If the first line is blank, the document gets
    // no comment.
    const std::string comment = from_wx(m_PRW_doc_comment->GetValue());
    const std::string first_line = comment.substr(0, comment.find_first_of("\r\n"));
    if (!qzTools::is_blank(first_line)) doc.comment = std::string(qzTools::trim(first_line));
    doc.description = from_wx(m_TBOX_description->GetValue());
    for (const auto& p : m_acquired_pages) doc.files.emplace_back(p);
    // Without the tick no review is passed at all, which differs from a review with both flags
    // false.
    if (m_ChBOX_reviewed->GetValue())
        doc.review = qzDocuments::cReviewFlags{.technically_abnormal = m_ChBOX_abnormal->GetValue(),
                                               .clinically_relevant = m_ChBOX_relevant->GetValue()};
    // The lambda is mutable because the reference is filled in on the worker, just before the
    // document is created. The hook script runs last: if creating throws, it is not called.
    m_store.submit(
        [doc = std::move(doc)]() mutable {
            doc.ext_ref = qzDocuments::get_ext_ref();
            auto made = qzDocuments::create_document(doc);
            qzHooks::run_hook_script("after_new_doc_created");
            return made;
        },
        [this, settings](cDocument made) { stored(made, settings); },
        [this, title](std::exception_ptr e) {
            // Nothing was stored: the inputs and the parts stay for another try.
            lock(false);
            // The general description is the fallback. An unreadable file brings its own text,
            // which is shown instead; other exceptions are swallowed by the last handler because
            // they are already described.
            std::string why = qzLog2::describe_exception(e);
            try {
                std::rethrow_exception(e);
            } catch (const qzDocuments::cUnreadableFileError& bad) {
                why = bad.what();
            } catch (...) {
            }
            _log.error("cannot save the new document: {}", why);
            qzGuiHelpers::qz_show_error(subst(tr("Cannot create new document.\n\n%s"), {why}), title);
        });
}

// Runs only after a successful store, which is why it may clear the page: a failed one never gets
// here and keeps the inputs. A document without a reference is shown with empty brackets.
void cScanIdxDocsPnl::stored(const cDocument& document, const cSaveSettings& settings)
{
    lock(false);
    if (settings.show_doc_id)
        qzGuiHelpers::qz_show_info(
            subst(tr("The reference ID for the new document is:\n\n <%s>\n\nYou probably want to write it down on the\n"
                     "original documents.\n\nIf you don't care about the ID you can switch\noff this message in the "
                     "Quorel configuration."),
                  {document.ext_ref().value_or("")}),
            tr("saving document"));
    else
        qzDispatcher::send_statustext(tr("Successfully saved new document."));
    reset();
}

// ---- one file as a new document ---------------------------------------------------------------

namespace {

// The store behind save_file_as_new_document, on a worker; its answer
// lives as long as the process (the callers are gone by then at most).
qzTasks::cLatest& single_file_store()
{
    // Created on first use and never deleted, so no destructor runs at process exit.
    static auto* t = new qzTasks::cLatest;
    return *t;
}

// Stores one file on a worker and reports the outcome. Needs an active patient, as it takes the
// encounter from the patient's record without checking. The options are shared because both
// callbacks outlive this call.
void store_single_file(const std::string& filename, const std::string& document_type,
                       std::variant<std::int64_t, std::string> episode, bool episode_open,
                       const std::shared_ptr<cSaveFileOptions>& options)
{
    qzDocuments::cNewDocument doc{.type = document_type,
                                  .encounter = qzPerson::qzCurrentPatient().patient()->get_emr()->active_encounter().pk(),
                                  .episode = std::move(episode),
                                  .new_episode_open = episode_open,
                                  .new_episode_issue = options->episode_issue,
                                  .files = {filename},
                                  .review = options->review};
    // Not a cLatest: two files imported at once are both stored.
    qzTasks::submit([doc = std::move(doc)] { return qzDocuments::create_document(doc); },
                    [options, filename](cDocument made) {
                        // Success and failure both release the patient lock before on_done, so the
                        // callback finds it already released. Only one of the two runs, hence
                        // on_done is called once, with the document or with none.
                        release_lock(options->unlock_patient);
                        qzDispatcher::send_statustext(subst(tr("Imported new document from [%s]."), {filename}), true);
                        wxBell();
                        if (options->on_done) options->on_done(made);
                    },
                    [options, filename](std::exception_ptr e) {
                        release_lock(options->unlock_patient);
                        _log.error("cannot import [{}] as a document: {}", filename, qzLog2::describe_exception(e));
                        qzDispatcher::send_statustext(subst(tr("Cannot import [%s] as a new document."), {filename}),
                                                      true);
                        if (options->on_done) options->on_done(std::nullopt);
                    });
}

}  // namespace

// Returns before anything is stored; the outcome comes through on_done, which gets none on failure
// or when the user cancels. The episode is taken from the options by key first, then by name. With
// neither, the patient's episodes are read and the user picks one.
void save_file_as_new_document(wxWindow* parent, const std::string& filename, const std::string& document_type,
                               cSaveFileOptions options)
{
    if (!qzPerson::qzCurrentPatient().connected()) {
        if (options.on_done) options.on_done(std::nullopt);
        return;
    }
    if (parent == nullptr) parent = wxTheApp->GetTopWindow();
    // Moved into shared ownership because the callbacks below, and those of the store, need the
    // options after this function has returned.
    auto shared = std::make_shared<cSaveFileOptions>(std::move(options));
    if (shared->episode) return store_single_file(filename, document_type, shared->episode->pk(), true, shared);
    if (shared->episode_name) return store_single_file(filename, document_type, *shared->episode_name, false, shared);
    // The record's episode list reads only by the patient's key: safe on a worker.
    auto emr = qzPerson::qzCurrentPatient().patient()->get_emr();
    // The parent may be closed while the episodes are being read. The weak reference then yields
    // null instead of a dangling pointer, and the dialog opens without a parent.
    wxWeakRef<wxWindow> owner(parent);
    single_file_store().submit(
        [emr] { return emr->get_episodes(); },
        [owner, filename, document_type, shared](std::vector<qzEMRStructItems::cEpisode> episodes) {
            // With nothing to choose from no dialog appears: the file goes under an episode named
            // with the translated "Documents".
            if (episodes.empty())
                return store_single_file(filename, document_type, tr("Documents"), false, shared);
            qzEMRStructWidgets::cEpisodeListSelectorDlg dlg(
                owner.get(), episodes, {.caption = tr("Select the episode under which to file the document ...")});
            std::vector<qzEMRStructItems::cEpisode> chosen;
            if (dlg.ShowModal() == wxID_OK) chosen = dlg.get_selected_episodes();
            // A cancelled dialog and one confirmed without a selection end alike: nothing is
            // stored, but the lock is released and the caller is told.
            if (chosen.empty()) {
                release_lock(shared->unlock_patient);
                if (shared->on_done) shared->on_done(std::nullopt);
                return;
            }
            store_single_file(filename, document_type, chosen.front().pk(), true, shared);
        },
        [filename, shared](std::exception_ptr e) {
            release_lock(shared->unlock_patient);
            _log.error("cannot read the episodes for [{}]: {}", filename, qzLog2::describe_exception(e));
            if (shared->on_done) shared->on_done(std::nullopt);
        });
}

// The constructor of each page calls this, yet only the first call subscribes. With a subscription
// per page, one import request would store the file several times.
void install_import_receiver()
{
    static std::once_flag once;
    std::call_once(once, [] {
        // Held for the whole process.
        qzDispatcher::keep_for_process(qzDispatcher::subscribe<qzDispatcher::cImportDocumentFromFile>(
            [](const qzDispatcher::cImportDocumentFromFile& e) {
                // Without a name there is nothing to import; the request is logged and dropped.
                if (e.filename.empty()) {
                    _log.error("import_document_from_file without a file name");
                    return;
                }
                // No parent and no episode are given, so the dialog sits on the top window and the
                // user is asked for an episode if the patient has some. Since a dialog may open,
                // the subscription asks for the GUI thread.
                save_file_as_new_document(nullptr, e.filename, e.document_type, {.unlock_patient = e.unlock_patient});
            },
            {.gui_thread = true}));
    });
}

}  // namespace qzDocumentWidgets
