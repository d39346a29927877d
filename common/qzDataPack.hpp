#pragma once
// Reference data packs (the LOINC and ATC catalogues): a zip archive
// fetched over HTTPS or taken from a local file, checked entry by entry and
// unpacked into a new directory that only this user may enter.
//
// An archive whose entries name an absolute path, climb out with "..", or
// are anything but plain files and directories (links, devices) is refused
// as a whole, before a single file is written; so is one whose entries
// declare more bytes than the limit, and unpacking stops where they come to
// more than it all the same. A local pack must be a regular file: a FIFO or
// a device is refused at once, not waited on. Blocks the calling thread
// (the transfer, the unpacking): call it on a worker.

#include "qzResult.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qzDataPack {

// The reference data of one pack (the LOINC table is some hundred MB).
inline constexpr std::uint64_t k_max_unpacked_bytes = 1024ull * 1024 * 1024;

struct cUnpackLimits {
    std::uint64_t max_bytes = k_max_unpacked_bytes;  // all entries together
};

// Whether an archive entry's name may be unpacked: relative, no ".."
// component, no empty name.
bool safe_entry_name(std::string_view name);

// The names of the archive's entries; std::runtime_error when it is no
// archive that can be read.
std::vector<std::string> list_entries(const std::filesystem::path& archive);

// The unpacked directory, or the reason why nothing was unpacked (for the
// user). `source`: "https://...", "file:///..." or a local path; anything
// else (plain http, other schemes) is refused. The directory is removed
// again when the pack is refused.
qzResult::cResult<std::filesystem::path> fetch_data_pack(const std::string& source, const cUnpackLimits& limits = {});

// Unpacks a local archive after the checks above into `target` (made
// private, 0700, must not exist yet).
// A pack refused while it is unpacked leaves what was written so far.
qzResult::cResult<std::filesystem::path> unpack_checked(const std::filesystem::path& archive,
                                                        const std::filesystem::path& target,
                                                        const cUnpackLimits& limits = {});

}  // namespace qzDataPack
