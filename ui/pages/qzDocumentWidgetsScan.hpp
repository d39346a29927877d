#pragma once
// Bringing files into the patient's documents: the "Attach documents" page
// collects the parts of one new document from the scanner, a file dialog or
// files and folders dropped onto it, indexes it and stores it whole; and
// save_file_as_new_document() stores one finished file (a printed form, a
// closed letter, a visual note) as a new one-part document, also for the
// senders of "import_document_from_file" on any thread.
//
// Scanning, the device list and every store run on task workers; the page
// keeps its inputs and its list of parts until a store has succeeded, so a
// failed save can simply be repeated. GUI thread only.

#include "wxgScanIdxPnl.hpp"

#include "qzDateTimeInput.hpp"
#include "qzDocumentWidgets.hpp"
#include "qzDocuments.hpp"
#include "qzEMRStructItems.hpp"
#include "qzEMRStructWidgets.hpp"
#include "qzGuiHelpers.hpp"
#include "qzPlugin.hpp"
#include "qzPhraseWheel.hpp"
#include "qzTasks.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qzDocumentWidgets {

// "part %s: %s" of the 1-based position and the file name.
std::string page_label(std::size_t position, const std::string& filename);

// The files a drop brings: each folder's regular files (one level, in the
// directory's order), each other path itself.
std::vector<std::string> files_of_drop(const std::vector<std::string>& paths);

// The file-open dialog of "Pick file(s)"; tests answer in its place (an
// empty answerer restores the dialog).
using cOpenFilesAnswerer = std::function<std::optional<std::vector<std::string>>()>;
void set_open_files_answerer(cOpenFilesAnswerer answerer);

class cScanIdxDocsPnl
    : public wxGladeWidgets::wxgScanIdxPnl<qzEMRStructWidgets::cEpisodeSelectionPhraseWheel,
                                           cDocumentTypeSelectionPhraseWheel, cDocumentCommentPhraseWheel,
                                           qzDateTimeInput::cFuzzyTimestampInput, qzPhraseWheel::cPhraseWheel>,
      public qzPlugin::cPatientChange_PluginMixin,
      public qzPlugin::cRepopulatable,
      public qzGuiHelpers::cFileDropReceiver {
public:
    explicit cScanIdxDocsPnl(wxWindow* parent, wxWindowID id = wxID_ANY);

    void add_filenames(const std::vector<std::string>& filenames) override;
    // Receiving focus: nothing to read.
    void repopulate_ui() override {}

    const std::vector<std::string>& acquired_pages() const { return m_acquired_pages; }
    // A scan or a store is on its way (the buttons are locked).
    bool busy() const { return m_scan.pending() || m_store.pending(); }
    // Empties every field and the list of parts.
    void reset();

protected:
    void _scan_btn_pressed(wxCommandEvent& event) override;
    void _load_btn_pressed(wxCommandEvent& event) override;
    void _show_btn_pressed(wxCommandEvent& event) override;
    void _del_btn_pressed(wxCommandEvent& event) override;
    void _save_btn_pressed(wxCommandEvent& event) override;
    void _startover_btn_pressed(wxCommandEvent& event) override;
    void _reviewed_box_checked(wxCommandEvent& event) override;
    void _pre_patient_selection(const qzDispatcher::cPatientChanging& event) override;
    void _post_patient_selection(const qzDispatcher::cPatientSelected& event) override;

private:
    struct cSaveSettings;
    void refill_pages();
    void lock(bool locked);
    void scan_with(std::optional<std::string> device);
    // After the settings were read: the checks, then the store.
    void save_checked(const cSaveSettings& settings);
    void stored(const qzDocuments::cDocument& document, const cSaveSettings& settings);

    std::vector<std::string> m_acquired_pages;
    // Last: their ends drop what is still on its way.
    qzTasks::cLatest m_scan;
    qzTasks::cLatest m_store;
};

struct cSaveFileOptions {
    bool unlock_patient = false;  // release one lock level of the active patient when it ends
    std::optional<qzEMRStructItems::cEpisode> episode{};
    // Without `episode`: the closed episode of this name inside
    // episode_issue (none: outside any issue), found or made in the
    // document's own unit, so that a refused document leaves no episode.
    std::optional<std::string> episode_name{};
    std::optional<std::int64_t> episode_issue{};
    // The new document's review by the current user, stored with it.
    std::optional<qzDocuments::cReviewFlags> review{};
    // Called with the new document, or none when nothing was stored.
    std::function<void(std::optional<qzDocuments::cDocument>)> on_done{};
};
// Files the file as a new one-part document of the type (an untranslated
// name, made when missing) under the active encounter: the episode given
// (or named), else one the user picks among the patient's (the closed episode
// "Documents" for a patient without any). The store runs on a worker; the
// status line tells the outcome. Parent none: the application's top window.
void save_file_as_new_document(wxWindow* parent, const std::string& filename, const std::string& document_type,
                               cSaveFileOptions options = {});

// Connects the receiver of "import_document_from_file" (once per process):
// from any thread, it hands its filename, document_type and unlock_patient
// to save_file_as_new_document on the GUI thread.
void install_import_receiver();

}  // namespace qzDocumentWidgets
