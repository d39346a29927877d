#pragma once
// The writes of tag images (ref.tag_image). The images are master data that
// only the database owner may change: each write runs as one unit of work
// on an owner connection the caller opened, so a new image is stored with
// its name and its data together, or not at all.
//
// Database errors (a name in use already, say) are thrown after the
// rollback; an unreadable image file is thrown before anything runs.

#include "qzPG2.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qzTagImageStore {

// A row of the manager's list: ref.v_tag_images_no_data and whether a
// person carries the tag.
struct cTagImageRow {
    std::int64_t pk_tag_image = 0;
    std::string description;
    std::string l10n_description;
    std::optional<std::string> filename{};
    std::int64_t size = 0;
    bool is_in_use = false;
    std::int64_t xmin = 0;
};
// Every tag image by l10n_description. Reads the database: worker side.
std::vector<cTagImageRow> get_tag_image_rows();

// The key of a new tag image with the trimmed name, the trimmed file name
// (none when blank) and the file's bytes.
std::int64_t create_tag_image(const qzPG2::cConnectionPtr& owner, const std::string& description,
                              const std::optional<std::string>& filename, const std::filesystem::path& image);

// Changes name and file name and, with `image`, the data. False when the
// row changed or went since `xmin` was read (nothing is stored then).
bool update_tag_image(const qzPG2::cConnectionPtr& owner, std::int64_t pk_tag_image, std::int64_t xmin,
                      const std::string& description, const std::optional<std::string>& filename,
                      const std::optional<std::filesystem::path>& image);

// Deletes the image unless a person's tag uses it; true when it went.
bool delete_tag_image(const qzPG2::cConnectionPtr& owner, std::int64_t pk_tag_image);

}  // namespace qzTagImageStore
