/*
 * Opens, reads and rewrites regular files, judging the open descriptor rather than the name.
 * read_whole drains what open_for_reading returns through read_some, and rewrite_file fills what
 * open_for_rewrite returns. Both ways open without blocking and let regular_size reject everything
 * but a regular file before data is read or emptied. Refusals are thrown as cRefusedFileError with
 * a translated message; a failed fstat, read, write, truncate or close is thrown as
 * std::system_error.
 */
#include "qzFileAccess.hpp"

#include "qzI18N.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace qzFileAccess {

namespace fs = std::filesystem;
using qzI18N::subst;
using qzI18N::tr;

namespace {

[[noreturn]] void refuse_open(const fs::path& file, int error)
{
    if (error == ELOOP)
        throw cRefusedFileError(eRefusal::is_link, file,
                                subst(tr("[%s] is a symbolic link, which is not followed here."), {file.string()}));
    // ENXIO comes from opening a FIFO for writing with no reader, EISDIR from opening a directory
    // for writing. A directory opened for reading gets past the open and is refused by
    // regular_size.
    if (error == ENXIO || error == EISDIR)
        throw cRefusedFileError(eRefusal::not_regular, file,
                                subst(tr("[%s] is not a regular file."), {file.string()}));
    throw cRefusedFileError(eRefusal::cannot_open, file,
                            subst(tr("Cannot open the file [%s]: %s"), {file.string(), std::strerror(error)}));
}

[[noreturn]] void refuse_too_large(const fs::path& file, std::uint64_t limit)
{
    throw cRefusedFileError(eRefusal::too_large, file,
                            subst(tr("The file [%s] is larger than %s."), {file.string(), size_text(limit)}), limit);
}

// The descriptor's file must be a regular one; blocking from then on.
std::uint64_t regular_size(int fd, const fs::path& file)
{
    // fstat looks at the file already open, so a name that is replaced meanwhile cannot change the
    // answer.
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        throw std::system_error(errno, std::generic_category(), "cannot look at [" + file.string() + "]");
    if (!S_ISREG(st.st_mode))
        throw cRefusedFileError(eRefusal::not_regular, file,
                                subst(tr("[%s] is not a regular file."), {file.string()}));
    // O_NONBLOCK was needed only for the open; the other status flags are kept.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace

cRefusedFileError::cRefusedFileError(eRefusal why, fs::path file, const std::string& message, std::uint64_t limit)
    : std::runtime_error(message), m_why(why), m_file(std::move(file)), m_limit(limit)
{
}

std::string size_text(std::uint64_t bytes)
{
    constexpr std::uint64_t kib = 1024, mib = kib * 1024, gib = mib * 1024;
    // Only whole multiples use a larger unit, so nothing is rounded: 2097152 gives "2 MiB", 1536
    // gives "1536 bytes". The lower bound keeps 0 from counting as a multiple of a GiB.
    if (bytes >= gib && bytes % gib == 0) return std::to_string(bytes / gib) + " GiB";
    if (bytes >= mib && bytes % mib == 0) return std::to_string(bytes / mib) + " MiB";
    if (bytes >= kib && bytes % kib == 0) return std::to_string(bytes / kib) + " KiB";
    return std::to_string(bytes) + " bytes";
}

cOpenFile open_for_reading(const fs::path& file, const cReadOptions& options)
{
    // Without O_NONBLOCK the open itself would wait for a FIFO's writer.
    const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (options.follow_symlinks ? 0 : O_NOFOLLOW);
    qzFd::cFd fd(::open(file.c_str(), flags));
    if (!fd) refuse_open(file, errno);
    const std::uint64_t size = regular_size(fd.get(), file);
    // A file of exactly the limit is accepted.
    if (options.max_bytes && size > *options.max_bytes) refuse_too_large(file, *options.max_bytes);
    return {.fd = std::move(fd), .size = size};
}

std::size_t read_some(int fd, char* buffer, std::size_t size, const fs::path& file)
{
    for (;;) {
        const ssize_t n = ::read(fd, buffer, size);
        if (n >= 0) return static_cast<std::size_t>(n);
        // A read interrupted by a signal is repeated; a result of 0 means the end of the file.
        if (errno != EINTR)
            throw std::system_error(errno, std::generic_category(), "cannot read [" + file.string() + "]");
    }
}

std::string read_whole(const fs::path& file, const cReadOptions& options)
{
    auto opened = open_for_reading(file, options);
    std::string data;
    // The size only saves reallocations; the loop reads to the real end of the file.
    data.reserve(static_cast<std::size_t>(opened.size));
    char buffer[65536];
    while (const std::size_t n = read_some(opened.fd.get(), buffer, sizeof buffer, file)) {
        data.append(buffer, n);
        // Checked again because the file may have grown since it was opened; at most one buffer
        // beyond the limit is read before the refusal.
        if (options.max_bytes && data.size() > *options.max_bytes) refuse_too_large(file, *options.max_bytes);
    }
    return data;
}

// `mode` applies only when the file is created, less the umask; an existing file keeps its
// permissions.
qzFd::cFd open_for_rewrite(const fs::path& file, mode_t mode)
{
    // No O_TRUNC: it would empty whatever the name leads to before the
    // descriptor can be looked at.
    qzFd::cFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, mode));
    if (!fd) refuse_open(file, errno);
    // Called for its check alone, which must come before the truncation.
    regular_size(fd.get(), file);
    if (::ftruncate(fd.get(), 0) != 0)
        throw std::system_error(errno, std::generic_category(), "cannot empty [" + file.string() + "]");
    return fd;
}

void rewrite_file(const fs::path& file, std::string_view content, mode_t mode)
{
    qzFd::cFd fd = open_for_rewrite(file, mode);
    while (!content.empty()) {
        const ssize_t n = ::write(fd.get(), content.data(), content.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "cannot write [" + file.string() + "]");
        }
        // write may take only part of the content; the loop goes on with the rest.
        content.remove_prefix(static_cast<std::size_t>(n));
    }
    // Closed explicitly because the destructor would drop the result, and with it a late write
    // error.
    if (fd.close_now() != 0)
        throw std::system_error(errno, std::generic_category(), "cannot write [" + file.string() + "]");
}

}  // namespace qzFileAccess
