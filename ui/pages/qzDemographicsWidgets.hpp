#pragma once
// Demographic widgets: the strip of the active patient's tag images shown
// in the patient header, one small image per person tag, each with a
// context menu to edit the tag's comment or to remove the tag.
//
// The tags and their image data are read on the task runner; the strip
// fills itself on the GUI thread once they arrive. It does not follow the
// database by itself, not even after its own menu's writes: the patient
// header calls refresh() on every patient selection and when the
// patient's tags change (identity_tag_mod_db).

#include "qzPersonPatient.hpp"
#include "qzTasks.hpp"
#include "wxgVisualSoapPresenterPnl.hpp"

#include <wx/menu.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class wxStaticBitmap;

namespace qzDemographicsWidgets {

// A file that goes when its owner goes: the exported image data of one tag.
class cTempFile {
public:
    cTempFile() = default;
    explicit cTempFile(std::filesystem::path path) : m_path(std::move(path)) {}
    cTempFile(cTempFile&& other) noexcept : m_path(std::exchange(other.m_path, {})) {}
    cTempFile& operator=(cTempFile&& other) noexcept;
    cTempFile(const cTempFile&) = delete;
    cTempFile& operator=(const cTempFile&) = delete;
    ~cTempFile() { remove(); }

    const std::filesystem::path& path() const { return m_path; }

private:
    void remove();
    std::filesystem::path m_path;
};

// One tag as the strip shows it.
struct cShownTag {
    std::int64_t pk_identity_tag = 0;
    std::string l10n_description;
    std::optional<std::string> comment{};
    cTempFile image{};
};

// The person's tags by l10n_description with their images exported; tags
// without image data are left out (logged). Reads the database: worker side.
std::vector<cShownTag> load_tags(std::int64_t pk_identity);

// The localised name, then two line breaks and the comment when there is one.
std::string tag_tooltip(const std::string& l10n_description, const std::optional<std::string>& comment);

class cImageTagPresenterPnl : public wxGladeWidgets::wxgVisualSoapPresenterPnl {
public:
    cImageTagPresenterPnl(wxWindow* parent, wxWindowID id = wxID_ANY);

    // Shows the tags of the holder's patient; empty without one. Returns at
    // once, the images follow.
    void refresh(const qzPerson::qzCurrentPatient& patient);
    // Removes all tag images (and drops a refresh on its way).
    void clear();

    // The images shown, in order.
    const std::vector<wxStaticBitmap*>& images() const { return m_images; }
    bool refresh_pending() const { return m_load.pending(); }
    // A write of the context menu is on its way.
    bool write_pending() const { return m_write.pending(); }

    // The context menu of the tag shown at `index` (edit its comment,
    // remove it); none without such a tag or an active patient. Its commands
    // act on that tag of that patient whatever the strip shows by then.
    std::unique_ptr<wxMenu> context_menu(std::size_t index);

private:
    struct cTagOfImage {
        std::int64_t pk_identity_tag = 0;
        std::string l10n_description;
        std::optional<std::string> comment;
    };
    void remove_images();
    void show(std::vector<cShownTag> tags);
    void on_image_right_up(std::size_t index);
    void edit_comment(const cTagOfImage& tag);
    void remove_tag(std::int64_t pk_identity, const cTagOfImage& tag);

    std::vector<wxStaticBitmap*> m_images;
    std::vector<cTagOfImage> m_tags;  // beside m_images
    qzTasks::cLatest m_write;
    qzTasks::cLatest m_load;  // last member: its end drops a pending answer
};

}  // namespace qzDemographicsWidgets
