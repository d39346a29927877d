#pragma once
// Tag images and the tags of persons: the manager of the images (also the
// picker of "Add tag"), the editor of one image, the question for a tag's
// comment, and the command that tags the active patient.
//
// The images are master data that only the database owner changes: a save
// asks for the owner's password, then stores as one task on that
// connection (qzTagImageStore), the dialog's buttons waiting for the
// answer. Lists and images are read on the task runner.

#include "qzEditArea.hpp"
#include "qzEditAreaTasks.hpp"
#include "qzPG2.hpp"
#include "qzTagImageStore.hpp"
#include "qzTasks.hpp"
#include "wxgTagImageEAPnl.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace qzDemographicsWidgets {

// ---------------------------------------------------------------------------
// window-free logic

// What an answer to "Edit the comment on tag [%s]" does to a comment: none
// changes nothing (an empty answer, or the current comment again once
// trimmed); otherwise the comment to store, none for an answer of exactly
// one blank (the comment goes).
std::optional<std::optional<std::string>> comment_change(const std::string& answer,
                                                         const std::optional<std::string>& current);

// The manager's cells: name, "X" when in use, size, key.
std::vector<std::string> tag_image_cells(const qzTagImageStore::cTagImageRow& row);

// Sets (none: removes) the comment of the person tag. Worker side.
void store_tag_comment(std::int64_t pk_identity_tag, const std::optional<std::string>& comment);

// ---------------------------------------------------------------------------

// The owner connection of a write; by default the owner's password is
// asked for (qzAuthWidgets::get_dbowner_connection). A save's job opens it
// on its worker, the password asked before on the GUI thread; the source
// is then called on the worker. Tests connect in its place (an empty
// source restores the question).
using cOwnerConnectionSource = std::function<qzPG2::cConnectionPtr(const std::string& procedure)>;
void set_tag_owner_connection_source(cOwnerConnectionSource source);

class cTagImageEAPnl : public wxGladeWidgets::wxgTagImageEAPnl,
                       public qzEditArea::cGenericEditAreaMixin,
                       public qzEditAreaTasks::cTaskEditAreaOf<std::optional<qzTagImageStore::cTagImageRow>> {
public:
    cTagImageEAPnl(wxWindow* parent, std::optional<qzTagImageStore::cTagImageRow> tag_image = std::nullopt);

    const std::optional<std::filesystem::path>& picked_file() const { return m_picked; }
    // The file the Pick button chose (from the image-file browser).
    void pick_image();
    bool image_pending() const { return m_image_task.pending(); }

protected:
    bool _valid_for_save() override;
    bool _refresh_as_new() override;
    bool _refresh_from_existing() override;
    bool _refresh_as_new_from_existing() override;

    std::optional<cJob> save_job() override;
    bool saved(std::optional<qzTagImageStore::cTagImageRow> answer) override;
    void save_failed(std::exception_ptr error) override;

private:
    void show_image(const std::optional<std::filesystem::path>& file);

    std::optional<std::filesystem::path> m_picked;
    qzTasks::cLatest m_image_task;  // last: its end drops a pending answer
};

// The editor in its dialog; an image in use is refused with a box. True
// when the dialog ended with OK.
bool edit_tag_image(wxWindow* parent, const std::optional<qzTagImageStore::cTagImageRow>& tag_image = std::nullopt,
                    bool single_entry = false);

// The list of tag images with New, Edit, Delete and "WWW"; the selected
// image, none for Cancel.
std::optional<qzTagImageStore::cTagImageRow> manage_tag_images(wxWindow* parent = nullptr);

// Asks for the comment of a tag ("Editing tag comment"); what comment_change
// makes of the answer.
std::optional<std::optional<std::string>> ask_tag_comment(wxWindow* parent, const std::string& l10n_description,
                                                          const std::optional<std::string>& current);

// "Add tag": pick an image, attach it to the active patient, ask for its
// comment. The writes run on the task runner; `done` (optional) runs on the
// GUI thread once the last one answered.
void add_tag_to_active_patient(wxWindow* parent, std::function<void()> done = {});

}  // namespace qzDemographicsWidgets
