/*
 * Turns a data pack source, an https address or a local path, into files unpacked below a fresh
 * private directory. The source's scheme decides between a download and direct use of the local
 * file; either way the zip archive is then read twice, first to check its entries and then to
 * write them out. The second pass relies on the first for names and entry types but counts the
 * bytes again by itself. On this path a bad pack comes back as a logged failure result, whereas
 * listing the entries reports an unreadable archive by exception.
 */
#include "qzDataPack.hpp"

#include "qzFileAccess.hpp"
#include "qzI18N.hpp"
#include "qzLog2.hpp"
#include "qzNetworkTools.hpp"
#include "qzTools.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>

namespace qzDataPack {

namespace fs = std::filesystem;

namespace {

const qzLog2::cLogger _log("qz.datapack");

using cResultPath = qzResult::cResult<fs::path>;
using cReader = std::unique_ptr<archive, decltype(&archive_read_free)>;
using cWriter = std::unique_ptr<archive, decltype(&archive_write_free)>;

// Logs the reason and wraps the same text as the result, so a caller that returns this must not
// log the refusal again.
cResultPath refused(const std::string& why)
{
    _log.error("data pack refused: {}", why);
    return cResultPath::failure(why, qzResult::eFailure::refused);
}

// The reader of an archive and the descriptor it reads (the reader goes
// first).
struct cOpenArchive {
    // archive_read_open_fd() does not take over the descriptor, so it has to stay open here for as
    // long as the reader is used.
    qzFd::cFd fd;
    cReader reader{nullptr, &archive_read_free};
    archive* get() const { return reader.get(); }
};

// Opens a zip archive for one forward pass; a second pass needs a new call. Failures are thrown,
// and whatever was already opened is released by the members of the local object.
cOpenArchive open_archive(const fs::path& file)
{
    cOpenArchive a;
    try {
        a.fd = qzFileAccess::open_for_reading(file).fd;
    } catch (const qzFileAccess::cRefusedFileError& e) {
        // Only this refusal gets a translated text of its own; the others pass on unchanged.
        if (e.why() == qzFileAccess::eRefusal::not_regular)
            throw std::runtime_error(
                qzI18N::subst(qzI18N::tr("The data pack [%s] is not a regular file."), {file.string()}));
        throw;
    }
    a.reader.reset(archive_read_new());
    if (!a.reader) throw std::runtime_error("cannot initialise the archive reader");
    // Formats and filters must be registered before the archive is opened, because libarchive
    // picks among the registered ones while opening and reading.
    archive_read_support_format_zip(a.get());
    archive_read_support_filter_all(a.get());
    // The error string may be null, and formatting a null C string would fail, hence the "?"
    // fallback.
    if (archive_read_open_fd(a.get(), a.fd.get(), 64 * 1024) != ARCHIVE_OK)
        throw std::runtime_error(fmt::format("cannot read the archive [{}]: {}", file.string(),
                                             archive_error_string(a.get()) ? archive_error_string(a.get()) : "?"));
    return a;
}

cResultPath too_large(std::uint64_t limit)
{
    return refused(qzI18N::subst(qzI18N::tr("The data pack unpacks to more than %s."),
                                 {qzFileAccess::size_text(limit)}));
}

// libcurl passes a size of 1, so the item count from fwrite equals the bytes taken. A short count,
// for example on a full disk, makes libcurl abort the transfer with a write error.
std::size_t write_to_file(char* data, std::size_t size, std::size_t n, void* file)
{
    return std::fwrite(data, size, n, static_cast<std::FILE*>(file));
}

// Downloads over HTTPS only (redirects too) into `target`.
std::optional<std::string> download(const std::string& url, const fs::path& target)
{
    static std::once_flag once;
    // Global initialisation has to happen before the first handle is made and only once per
    // process, even when several threads start downloads together.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl) return std::string("cannot initialise the transfer library");
    std::unique_ptr<std::FILE, decltype(&std::fclose)> out(std::fopen(target.c_str(), "wb"), &std::fclose);
    if (!out) return "cannot write " + target.string();
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl.get(), CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 1L);
    // Without this an HTTP error page (status 400 and up) would be saved as if it were the pack.
    curl_easy_setopt(curl.get(), CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT, 30L);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &write_to_file);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, out.get());
    const CURLcode rc = curl_easy_perform(curl.get());
    // Closing flushes the buffered rest, so a write failure may show up only here. It is checked
    // before the transfer result, and release() keeps the smart pointer from closing the file a
    // second time.
    if (std::fclose(out.release()) != 0) return "cannot write " + target.string();
    if (rc != CURLE_OK) return std::string(curl_easy_strerror(rc));
    return std::nullopt;
}

}  // namespace

// Accepts relative names without a ".." component, taking both slash and backslash as separators.
// Components are compared whole: "a/../b" is rejected at its second part, while "a..b/c" passes.
bool safe_entry_name(std::string_view name)
{
    if (name.empty() || name.front() == '/' || name.front() == '\\') return false;
    if (name.size() >= 2 && name[1] == ':') return false;  // a drive letter
    std::size_t start = 0;
    // The "<=" admits the empty part after a trailing separator: for "dir/" the second round
    // starts at 4, equal to the size, finds no further separator and ends.
    while (start <= name.size()) {
        const auto end = name.find_first_of("/\\", start);
        const auto part = name.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (part == "..") return false;
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return true;
}

// Returns the names as stored, without applying safe_entry_name(); an entry without a name yields
// an empty string.
std::vector<std::string> list_entries(const fs::path& file)
{
    auto a = open_archive(file);
    std::vector<std::string> names;
    archive_entry* entry = nullptr;
    int rc = ARCHIVE_OK;
    while ((rc = archive_read_next_header(a.get(), &entry)) == ARCHIVE_OK) {
        const char* name = archive_entry_pathname(entry);
        names.emplace_back(name ? name : "");
        archive_read_data_skip(a.get());
    }
    // The loop stops on any code but ARCHIVE_OK, so only the end-of-archive code proves the list
    // complete; a partial list is not returned.
    if (rc != ARCHIVE_EOF)
        throw std::runtime_error(fmt::format("cannot read the archive [{}]: {}", file.string(),
                                             archive_error_string(a.get()) ? archive_error_string(a.get()) : "?"));
    return names;
}

// Leaves files already written in place when the second pass is refused, so removing them is up to
// the caller, as fetch_data_pack() does.
cResultPath unpack_checked(const fs::path& file, const fs::path& target, const cUnpackLimits& limits)
{
    // First every entry is looked at; only a pack without a bad one is
    // unpacked.
    try {
        auto a = open_archive(file);
        archive_entry* entry = nullptr;
        int rc = ARCHIVE_OK;
        std::size_t count = 0;
        std::uint64_t declared = 0;
        while ((rc = archive_read_next_header(a.get(), &entry)) == ARCHIVE_OK) {
            const char* raw = archive_entry_pathname(entry);
            const std::string name = raw ? raw : "";
            if (!safe_entry_name(name))
                return refused(qzI18N::subst(qzI18N::tr("The data pack holds the unsafe entry [%s]."), {name}));
            const auto type = archive_entry_filetype(entry);
            if (type != AE_IFREG && type != AE_IFDIR)
                return refused(qzI18N::subst(qzI18N::tr("The data pack holds the entry [%s], which is no file."), {name}));
            ++count;
            // Sizes may be missing from the header, and such entries are left to the byte count of
            // the second pass. With a limit of 100, declared sizes of 60 and 40 pass, while 60 and
            // 50 give 110 and are refused before anything is written.
            if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0) {
                declared += static_cast<std::uint64_t>(archive_entry_size(entry));
                if (declared > limits.max_bytes) return too_large(limits.max_bytes);
            }
            archive_read_data_skip(a.get());
        }
        if (rc != ARCHIVE_EOF) return refused(qzI18N::tr("The data pack cannot be read."));
        if (count == 0) return refused(qzI18N::tr("The data pack is empty."));
    } catch (const std::exception& e) {
        return refused(e.what());
    }

    // Creates one level only, so the parent must exist. An existing target is accepted only if
    // empty; errno is tested first, so is_empty() is not asked after other errors.
    if (::mkdir(target.c_str(), 0700) != 0 && !(errno == EEXIST && fs::is_empty(target)))
        return refused("cannot create " + target.string());
    cOpenArchive a;
    try {
        // The first reader has run to the end of the archive and cannot be rewound, so the file is
        // opened anew.
        a = open_archive(file);
    } catch (const std::exception& e) {
        return refused(e.what());
    }
    cWriter disk(archive_write_disk_new(), &archive_write_free);
    // The checks above once more, by the library itself. The names it gets
    // are absolute (the private directory and the checked relative name),
    // so that no working directory is involved.
    archive_write_disk_set_options(disk.get(), ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                   ARCHIVE_EXTRACT_NO_OVERWRITE);
    archive_entry* entry = nullptr;
    // What the entries hold, counted as it comes: a size declared too small
    // does not get past the limit either.
    std::uint64_t written = 0;
    while (archive_read_next_header(a.get(), &entry) == ARCHIVE_OK) {
        const fs::path dest = target / archive_entry_pathname(entry);
        archive_entry_set_pathname(entry, dest.c_str());
        // Replaces the modes stored in the pack: directories stay enterable for the files that
        // follow, and no file gets an execute or set-id bit from the archive.
        archive_entry_set_perm(entry, archive_entry_filetype(entry) == AE_IFDIR ? 0700 : 0600);
        if (archive_write_header(disk.get(), entry) != ARCHIVE_OK)
            return refused(fmt::format("cannot unpack [{}]: {}", dest.string(), archive_error_string(disk.get())));
        const void* buf = nullptr;
        std::size_t size = 0;
        la_int64_t offset = 0;
        int r = ARCHIVE_OK;
        while ((r = archive_read_data_block(a.get(), &buf, &size, &offset)) == ARCHIVE_OK) {
            // The sum runs across all entries and is tested before the block is written, so the
            // block that would cross the limit does not reach the disk.
            written += size;
            if (written > limits.max_bytes) return too_large(limits.max_bytes);
            if (archive_write_data_block(disk.get(), buf, size, offset) != ARCHIVE_OK)
                return refused(fmt::format("cannot unpack [{}]: {}", dest.string(), archive_error_string(disk.get())));
        }
        if (r != ARCHIVE_EOF) return refused(fmt::format("cannot unpack [{}]", dest.string()));
        archive_write_finish_entry(disk.get());
    }
    return cResultPath::success(target);
}

// On success the private directory stays, with the returned path as its "data" subdirectory; on
// failure it is removed with everything in it.
cResultPath fetch_data_pack(const std::string& source, const cUnpackLimits& limits)
{
    // Used only to recognise the scheme in any letter case; paths and addresses are taken from the
    // unchanged source, since their case can matter.
    const std::string lower = qzTools::lower(source);
    fs::path archive_file;
    fs::path dir;
    try {
        dir = qzNetworkTools::make_private_dir("qz-pack", "data pack directory");
    } catch (const std::exception& e) {
        return refused(e.what());
    }
    // From here on each failure has to leave through this helper, because the directory already
    // exists. The error_code overload keeps a failed clean-up from throwing and hiding the actual
    // reason.
    auto fail = [&dir](cResultPath r) {
        std::error_code ec;
        fs::remove_all(dir, ec);
        return r;
    };
    if (lower.starts_with("https://")) {
        archive_file = dir / "pack.zip";
        _log.info("downloading data pack [{}]", qzNetworkTools::mask_url(source));
        if (auto error = download(source, archive_file))
            return fail(refused(qzI18N::subst(qzI18N::tr("Cannot download [%s]: %s"),
                                              {qzNetworkTools::mask_url(source), *error})));
    } else if (lower.starts_with("file://")) {
        archive_file = source.substr(7);
    } else if (lower.find("://") == std::string::npos && !source.empty()) {
        archive_file = source;
    } else {
        return fail(refused(qzI18N::subst(qzI18N::tr("Data packs are fetched over HTTPS or from a local file, not "
                                                     "from [%s]."),
                                          {qzNetworkTools::mask_url(source)})));
    }
    // "data" does not exist yet in the new directory, and a downloaded "pack.zip" lies beside it,
    // so the archive does not mix with the unpacked files.
    auto unpacked = unpack_checked(archive_file, dir / "data", limits);
    if (!unpacked.ok()) return fail(std::move(unpacked));
    return unpacked;
}

}  // namespace qzDataPack
