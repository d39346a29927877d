#pragma once
// Files that come from outside (a file the user chose, another program's
// output, a downloaded pack), opened so that what lies there cannot hang or
// mislead the program:
//   - reading opens without blocking and takes regular files only: a FIFO
//     or a device under a file's name is refused at once, not waited on;
//   - a limit is checked against the size before a byte is read, and again
//     while reading (a file that grows meanwhile);
//   - rewriting never goes through a symbolic link at the last component
//     and empties a file only once it is known to be a regular one, so a
//     link planted where a transfer file belongs cannot get its target
//     emptied or overwritten.
// Refusals are cRefusedFileError, with the reason as a value and a message
// for the user that names the file (and the limit); other I/O errors are
// std::system_error. Any thread.

#include "qzFd.hpp"

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qzFileAccess {

enum class eRefusal {
    cannot_open,  // missing, or not to be opened (rights)
    not_regular,  // a directory, a FIFO, a device, a socket
    too_large,    // beyond the caller's limit
    is_link,      // a symbolic link where none is followed
};

class cRefusedFileError : public std::runtime_error {
public:
    cRefusedFileError(eRefusal why, std::filesystem::path file, const std::string& message,
                      std::uint64_t limit = 0);
    eRefusal why() const { return m_why; }
    const std::filesystem::path& file() const { return m_file; }
    std::uint64_t limit() const { return m_limit; }  // too_large: the limit in bytes

private:
    eRefusal m_why;
    std::filesystem::path m_file;
    std::uint64_t m_limit;
};

// A size as people read a limit: "16 MiB", "1000 MiB", "64 KiB", "100 bytes"
// (whole units only; otherwise the next smaller unit).
std::string size_text(std::uint64_t bytes);

struct cReadOptions {
    std::optional<std::uint64_t> max_bytes{};  // none: any size
    bool follow_symlinks = true;
};

struct cOpenFile {
    qzFd::cFd fd;
    std::uint64_t size = 0;  // as opened
};
// Opens a regular file for reading (blocking reads from then on).
cOpenFile open_for_reading(const std::filesystem::path& file, const cReadOptions& options = {});

// The whole file (options.max_bytes should be set: the file is held in
// memory).
std::string read_whole(const std::filesystem::path& file, const cReadOptions& options);

// Up to `size` bytes into `buffer`; 0 only at the end of the file.
// `file` names it in the error.
std::size_t read_some(int fd, char* buffer, std::size_t size, const std::filesystem::path& file);

// Opened for writing from the start with nothing in it: created with `mode`
// when missing, refused (cRefusedFileError) when it is a symbolic link or
// not a regular file, truncated only after that check.
qzFd::cFd open_for_rewrite(const std::filesystem::path& file, mode_t mode = 0600);
// open_for_rewrite, all of `content` written, closed (a full disk shows).
void rewrite_file(const std::filesystem::path& file, std::string_view content, mode_t mode = 0600);

}  // namespace qzFileAccess
