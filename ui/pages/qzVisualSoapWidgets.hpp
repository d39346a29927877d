#pragma once
// Visual progress notes: images drawn or annotated in an outside image
// editor of the user's choice and stored as documents of type "visual
// progress note", and the strip of their thumbnails that the progress-note
// editors show.
//
// The editor runs on a worker, so the window keeps painting while it is
// open; the image is read back and stored once it has ended. The files of an
// edit (a template copy, an exported part) live in a private directory that
// goes when the edit is over, stored or not.

#include "wxgVisualSoapPresenterPnl.hpp"

#include "qzDocuments.hpp"
#include "qzEMRStructItemsProblems.hpp"
#include "qzResult.hpp"
#include "qzTasks.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class wxStaticBitmap;
class wxWindow;

namespace qzVisualSoapWidgets {

inline constexpr const char* k_editor_option = "external.tools.visual_soap_editor_cmd";

// The editor's argument vector: the command split into words as the shell
// would split them (no shell runs it), every "%(img)s" inside the arguments
// replaced by the file name, else the file name added as the last argument.
// The failure of a command that cannot be split or is blank.
qzResult::cResult<std::vector<std::string>> editor_arguments(const std::string& command,
                                                             const std::string& filename);

// Asks for the editor's command and stores it (bias user); a program found
// on PATH is stored with its full path. The answer, once stored: the
// command, none when the user cancels.
void configure_visual_progress_note_editor(wxWindow* parent = nullptr,
                                           std::function<void(std::optional<std::string>)> answer = {});

// An existing file to start a note from; none when cancelled.
std::optional<std::filesystem::path> select_file_as_visual_progress_note_template(wxWindow* parent);
// Tests answer the file dialog in its place (an empty answerer restores it).
void set_template_file_answerer(std::function<std::optional<std::filesystem::path>()> answerer);

// A private directory (0700) for the files of one edit, removed with what
// it holds when the last holder lets go.
class cEditFiles {
public:
    cEditFiles();
    ~cEditFiles();
    cEditFiles(const cEditFiles&) = delete;
    cEditFiles& operator=(const cEditFiles&) = delete;
    const std::filesystem::path& dir() const { return m_dir; }

private:
    std::filesystem::path m_dir;
};

enum class eEditOutcome {
    stored,     // the image was stored (a new document or the part changed)
    unchanged,  // left unchanged and the user chose not to store it
    failed,     // the editor failed, the file could not be read or stored
    cancelled,  // no editor configured, no template chosen
};

struct cEditRequest {
    std::optional<std::filesystem::path> filename{};       // the image of a new note
    std::optional<qzDocuments::cDocumentPart> doc_part{};  // or the part to edit again
    std::optional<std::int64_t> episode{};
    std::optional<std::int64_t> health_issue{};
    bool discard_unmodified = false;   // ask before storing an image the editor left unchanged
    std::shared_ptr<cEditFiles> files{};  // where `filename` lives, held until the edit is over
    std::function<void(eEditOutcome, std::optional<qzDocuments::cDocument>)> on_done{};
};
// Runs the configured editor on the image and stores the result: into the
// given part (marked reviewed by the user), else as a new one-part document
// under the episode (none: the closed episode "visual progress notes" in the
// health issue or outside any), reviewed by the user.
void edit_visual_progress_note(wxWindow* parent, cEditRequest request);

// A new note for the problem of an editor (none: without problem): a
// template from the database or a file from disk, then the edit.
void new_visual_progress_note(wxWindow* parent, const std::optional<qzEMRStructItems::cProblemKey>& problem,
                              std::function<void(eEditOutcome)> on_done = {});

// The thumbnails of visual progress notes: one per note with parts (its
// first part), 30 pixels high; hovering shows it larger with its date and
// comment, a click edits it again.
class cVisualSoapPresenterPnl : public wxGladeWidgets::wxgVisualSoapPresenterPnl {
public:
    cVisualSoapPresenterPnl(wxWindow* parent, wxWindowID id = wxID_ANY, long style = -1);

    // The notes of the patient's episodes (of the encounter, when given);
    // without patient the strip stays empty. Returns at once, the images
    // follow.
    void refresh(std::optional<std::int64_t> patient, std::vector<std::int64_t> episodes,
                 std::optional<std::int64_t> encounter = std::nullopt);
    // The notes of a progress-note editor's problem: an episode's, the
    // episodes of an issue; none for an editor without problem.
    void refresh(const std::optional<qzEMRStructItems::cProblemKey>& problem);
    void clear();

    const std::vector<wxStaticBitmap*>& thumbnails() const { return m_thumbnails; }
    bool refresh_pending() const { return m_load.pending(); }
    // What a click on the thumbnail does.
    void edit(std::size_t index);

    struct cShown;

private:
    void show(std::shared_ptr<std::vector<cShown>> shown);
    void remove_thumbnails();

    std::vector<wxStaticBitmap*> m_thumbnails;
    std::shared_ptr<std::vector<cShown>> m_shown;
    qzTasks::cLatest m_load;  // last member: its end drops a pending answer
};

}  // namespace qzVisualSoapWidgets
