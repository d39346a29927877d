/*
 * Turns sheets from a scanner into image files, either by driving the SANE library in process or
 * by running the XSane program with a prepared private settings file. The process-wide switch
 * picks the way for each acquisition. On the SANE path, raw frames are collected under one mutex,
 * merged into a single image and stored as a bitmap, so a call yields one file. On the XSane path,
 * the settings copy must be rewritten before the program starts, and the numbered pages are looked
 * up in the directory after it ends. Files written here go to a temporary neighbour first and are
 * then renamed.
 */
#include "qzScanBackend.hpp"

#include "qzFd.hpp"
#include "qzI18N.hpp"
#include "qzLog2.hpp"
#include "qzShellAPI.hpp"
#include "qzTools.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sane/sane.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace qzScanBackend {

namespace {

const qzLog2::cLogger _log("qz.scanning");

// Atomic because it may be set on one thread while another starts a scan. A scan under way keeps
// the scanner it was started with.
std::atomic<bool> g_use_xsane{true};

// SANE backends are not bound to be thread-safe: one SANE call sequence at
// a time in the process.
std::mutex g_sane_mutex;

std::string errno_text(int err)
{
    return std::error_code(err, std::generic_category()).message();
}

// Includes the dot: "Page.BMP" gives ".bmp", and a name without an extension gives an empty text.
std::string lower_ext(const fs::path& p)
{
    return qzTools::lower_ascii(p.extension().string());
}

// "~" and "~/..." are the user's home; the result is absolute.
fs::path expanded_absolute(const fs::path& name)
{
    const std::string s = name.string();
    fs::path p = name;
    // Both characters of "~/" are dropped, since appending a path that begins with a slash would
    // replace the home directory instead of extending it. The min covers a bare "~", whose length
    // 1 leaves an empty rest and thus the home itself.
    if (s == "~" || s.starts_with("~/")) p = qzTools::qzPaths().home_dir() / s.substr(std::min<std::size_t>(2, s.size()));
    return fs::absolute(p).lexically_normal();
}

// Removes the file at the end of the scope (an empty name reserved for a
// scan, a half-written part file).
class cRemoveOnExit {
public:
    explicit cRemoveOnExit(fs::path p) : m_path(std::move(p)) {}
    ~cRemoveOnExit()
    {
        // An empty path means that release() was called and the file is to stay.
        if (m_path.empty()) return;
        // The error code form is used because this may run while an exception is unwinding, where
        // a second one would end the process. A file already gone is no error.
        std::error_code ec;
        fs::remove(m_path, ec);
    }
    // Call this once the file is complete or has been renamed away.
    void release() { m_path.clear(); }
    // A copy would remove the file at the end of its own, shorter life.
    cRemoveOnExit(const cRemoveOnExit&) = delete;
    cRemoveOnExit& operator=(const cRemoveOnExit&) = delete;

private:
    fs::path m_path;
};

using qzFd::cFd;

// Writes `bytes` to a new file beside `target` and renames it into place, so
// that a reader never sees half a file.
void write_beside_and_rename(const fs::path& target, std::string_view bytes, mode_t mode)
{
    // The temporary file has to be in the target's directory: a rename is atomic within one file
    // system and fails across two. mkostemp replaces the six X in place, so templ holds the real
    // name afterwards.
    std::string templ = target.string() + ".XXXXXX";
    const int fd = ::mkostemp(templ.data(), O_CLOEXEC);
    if (fd < 0) {
        throw cOSError(qzI18N::subst(qzI18N::tr("cannot write [%s]: %s"), {target.string(), errno_text(errno)}));
    }
    cFd file(fd);
    // Declared after the descriptor's owner and therefore destroyed before it: on an exception the
    // part file is unlinked first and its descriptor closed next.
    cRemoveOnExit part(templ);
    ::fchmod(fd, mode);
    std::size_t done = 0;
    // write may take fewer bytes than asked, so the loop goes on from where it stopped. An
    // interrupted call is repeated; a result of 0 counts as a failure, because otherwise the loop
    // could spin forever.
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            throw cOSError(qzI18N::subst(qzI18N::tr("cannot write [%s]: %s"), {target.string(), errno_text(errno)}));
        }
        done += static_cast<std::size_t>(n);
    }
    // The data is forced to disk before the rename, so that after a crash the target name does not
    // stand for a file whose contents were not yet stored. Closing is checked as well, since some
    // file systems report a write error only then.
    if (::fsync(fd) != 0 || file.close_now() != 0) {
        throw cOSError(qzI18N::subst(qzI18N::tr("cannot write [%s]: %s"), {target.string(), errno_text(errno)}));
    }
    std::error_code ec;
    // Replaces an existing target in one step, including the empty file that reserved the name.
    fs::rename(templ, target, ec);
    if (ec) throw cOSError(qzI18N::subst(qzI18N::tr("cannot write [%s]: %s"), {target.string(), ec.message()}));
    part.release();
}

// For logs and messages: nothing is quoted, so an argument with a space cannot be told from two.
// The process itself is started from the vector.
std::string join_command(const std::vector<std::string>& argv)
{
    return fmt::format("{}", fmt::join(argv, " "));
}

// ------------------------------------------------------------ SANE library

// SANE is initialised once per process, on first use, and left at its end.
class cSaneLibrary {
public:
    // If initialisation fails, the constructor throws and the destructor does not run, so
    // sane_exit is called just after a successful sane_init.
    cSaneLibrary()
    {
        SANE_Int version = 0;
        const SANE_Status status = ::sane_init(&version, nullptr);
        if (status != SANE_STATUS_GOOD) {
            _log.error("cannot initialise SANE: {}", ::sane_strstatus(status));
            throw cOSError(qzI18N::subst(qzI18N::tr("cannot initialise SANE: %s"), {::sane_strstatus(status)}));
        }
        _log.info("SANE version {}.{}.{}", SANE_VERSION_MAJOR(version), SANE_VERSION_MINOR(version),
                  SANE_VERSION_BUILD(version));
        // The list is read for the log alone; a failure here is ignored and does not stop the
        // library from being used. SANE_FALSE asks for network devices as well as local ones.
        const SANE_Device** list = nullptr;
        if (::sane_get_devices(&list, SANE_FALSE) == SANE_STATUS_GOOD && list) {
            for (std::size_t i = 0; list[i]; ++i) {
                _log.info("SANE device: {} ({} {}, {})", list[i]->name, list[i]->vendor, list[i]->model,
                          list[i]->type);
            }
        }
    }
    ~cSaneLibrary() { ::sane_exit(); }
    cSaneLibrary(const cSaneLibrary&) = delete;
    cSaneLibrary& operator=(const cSaneLibrary&) = delete;
};

// Call with g_sane_mutex held. A failed initialisation is tried again on
// the next use.
void ensure_sane()
{
    // A function-local static whose constructor throws counts as not yet constructed, which is
    // what makes the next call try again.
    static cSaneLibrary library;
    (void)library;
}

std::string text_or_empty(const char* s)
{
    return s ? std::string(s) : std::string();
}

// The switch has no default, so a frame type that SANE adds, or a value outside the enum, falls
// through to the exception instead of being read as one of the known layouts.
eFrame frame_of(SANE_Frame f)
{
    switch (f) {
    case SANE_FRAME_GRAY: return eFrame::gray;
    case SANE_FRAME_RGB: return eFrame::rgb;
    case SANE_FRAME_RED: return eFrame::red;
    case SANE_FRAME_GREEN: return eFrame::green;
    case SANE_FRAME_BLUE: return eFrame::blue;
    }
    throw cOSError(qzI18N::subst(qzI18N::tr("the scanner delivers an image format that cannot be read (%s)"),
                                 {std::to_string(static_cast<int>(f))}));
}

// ------------------------------------------------------------ images

std::uint8_t sample8(const cFrame& f, const std::uint8_t* line, std::size_t index)
{
    // Reduces a sample to 8 bits. The index counts samples, not bytes, so at 16 bits sample 5
    // begins at byte 10. SANE delivers these in the machine's byte order; memcpy reads them
    // without needing alignment, and the high byte is kept: 0xABCD becomes 0xAB.
    if (f.depth == 8) return line[index];
    std::uint16_t v;
    std::memcpy(&v, line + 2 * index, 2);
    return static_cast<std::uint8_t>(v >> 8);
}

// The number of complete lines that were really received. A negative announced count means the
// height was unknown in advance, as with hand scanners. With 1000 bytes per line, 10500 received
// bytes give 10 lines even if 12 were announced; the half line is dropped.
std::size_t frame_lines(const cFrame& f)
{
    if (f.bytes_per_line <= 0) return 0;
    const std::size_t whole = f.data.size() / static_cast<std::size_t>(f.bytes_per_line);
    if (f.lines < 0) return whole;
    return std::min<std::size_t>(whole, static_cast<std::size_t>(f.lines));
}

// Must pass before pixels are read from a frame: the copying loops in image_from_frames rely on
// each line being long enough and on at least one whole line being there.
void check_frame(const cFrame& f, int samples_per_pixel)
{
    // 1 bit is lineart, which is gray; 1-bit colour has no agreed layout.
    const bool readable = f.depth == 8 || f.depth == 16 || (f.depth == 1 && f.format == eFrame::gray);
    if (!readable) {
        throw cOSError(qzI18N::subst(
            qzI18N::tr("the scanner delivers %s bits per sample in this mode, which cannot be read: choose lineart, "
                       "gray or colour with 8 bits"),
            {std::to_string(f.depth)}));
    }
    // A line may be longer than its pixels need, as backends pad, but not shorter: 1000 pixels of
    // 3 samples at 8 bits need 24000 bits, so at least 3000 bytes. The max keeps a negative width
    // from turning into a huge unsigned number.
    const std::size_t need_bits = static_cast<std::size_t>(std::max(f.pixels_per_line, 0)) * samples_per_pixel * f.depth;
    if (f.pixels_per_line <= 0 || f.bytes_per_line <= 0 ||
        static_cast<std::size_t>(f.bytes_per_line) * 8 < need_bits) {
        throw cOSError(qzI18N::tr("the scanner delivered an image with inconsistent line sizes"));
    }
    if (frame_lines(f) == 0) throw cOSError(qzI18N::tr("the scanner delivered an empty image"));
}

// Bytes of a whole 4-byte aligned BMP row.
std::size_t bmp_stride(const cImage& im)
{
    // For 10 colour pixels, 240 bits round up to 8 words, so 32 bytes of which 2 are padding. For
    // 10 lineart pixels, 10 bits round up to one word of 4 bytes.
    const std::size_t bits = static_cast<std::size_t>(im.width) * (im.channels == 3 ? 24 : im.depth);
    return ((bits + 31) / 32) * 4;
}

// BMP numbers are little-endian; writing them byte by byte gives the same file on every machine.
void put16(std::string& out, std::uint16_t v)
{
    out.push_back(static_cast<char>(v & 0xff));
    out.push_back(static_cast<char>(v >> 8));
}

void put32(std::string& out, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Builds the whole file in memory: file header, info header, palette, rows. It does not check the
// image, so sizes, channels and depth must already be consistent, as save_image ensures.
std::string encode_bmp(const cImage& im)
{
    const int bpp = im.channels == 3 ? 24 : im.depth;
    const std::size_t palette = im.channels == 3 ? 0 : (im.depth == 1 ? 2 : 256);
    const std::size_t stride = bmp_stride(im);
    // The pixel data starts after the 14-byte and 40-byte headers and 4 bytes for each palette
    // entry: 54 for colour, 62 for lineart and 1078 for gray.
    const std::size_t offset = 14 + 40 + 4 * palette;
    const std::size_t image_size = stride * static_cast<std::size_t>(im.height);
    // The header stores the file size in 32 bits, so a larger one would be cut off silently by the
    // casts below.
    if (offset + image_size > 0xffffffffu) throw cOSError(qzI18N::tr("the scanned image is too large for a bitmap file"));

    std::string out;
    out.reserve(offset + image_size);
    out += "BM";
    put32(out, static_cast<std::uint32_t>(offset + image_size));
    put32(out, 0);
    put32(out, static_cast<std::uint32_t>(offset));
    put32(out, 40);
    put32(out, static_cast<std::uint32_t>(im.width));
    put32(out, static_cast<std::uint32_t>(im.height));  // positive: rows bottom-up
    put16(out, 1);
    put16(out, static_cast<std::uint16_t>(bpp));
    put32(out, 0);  // uncompressed
    put32(out, static_cast<std::uint32_t>(image_size));
    put32(out, 0);
    put32(out, 0);
    put32(out, static_cast<std::uint32_t>(palette));
    put32(out, 0);
    if (palette == 2) {
        // Lineart: a set bit is black, as SANE delivers it.
        put32(out, 0x00ffffff);
        // The palette's order matters: entry 0, a clear bit, is the white one written first, and
        // entry 1 is black. The lineart bits can therefore be copied without inverting them.
        put32(out, 0x00000000);
    } else if (palette == 256) {
        // An identity palette: gray value 0x80 points to the colour 0x808080, so the samples serve
        // as indexes unchanged.
        for (std::uint32_t g = 0; g < 256; ++g) put32(out, g | (g << 8) | (g << 16));
    }

    const std::size_t row = im.row_bytes();
    // The image holds its top line first while the file wants the bottom one first, hence the
    // backward loop.
    for (int y = im.height - 1; y >= 0; --y) {
        const std::uint8_t* src = im.pixels.data() + row * static_cast<std::size_t>(y);
        const std::size_t start = out.size();
        if (im.channels == 3) {
            for (int x = 0; x < im.width; ++x) {
                // BMP stores blue, green, red, whereas the image holds red, green, blue.
                out.push_back(static_cast<char>(src[3 * x + 2]));
                out.push_back(static_cast<char>(src[3 * x + 1]));
                out.push_back(static_cast<char>(src[3 * x]));
            }
        } else {
            out.append(reinterpret_cast<const char*>(src), row);
        }
        // Fills the row up to the stride; the image's own rows are packed without padding.
        out.append(stride - (out.size() - start), '\0');
    }
    return out;
}

// ------------------------------------------------------------ XSane settings

// The forced value line of a key, none for a key kept as it is. XSane keeps
// text values in double quotes and numbers bare.
std::optional<std::string> forced_value(std::string_view key, const std::string& dir)
{
    // These values make the program write PNG files into the target directory with a three-digit
    // counter going up by one, in line with the "-001.png" target name and with what find_pages
    // looks for.
    if (key == "filetype") return "\".png\"";
    if (key == "tmp-path" || key == "working-directory") return "\"" + dir + "\"";
    if (key == "skip-existing-numbers" || key == "filename-counter-step") return "1";
    if (key == "filename-counter-len") return "3";
    return std::nullopt;
}

// A path that goes into the settings copy must stay one value line within
// its quotes: a line break would start further settings lines.
void refuse_unsafe_path(const fs::path& p)
{
    const std::string s = p.string();
    const bool bad = std::any_of(s.begin(), s.end(), [](char c) {
        // Without the cast, bytes of UTF-8 characters are negative where char is signed, and would
        // be refused as control characters.
        return c == '\n' || c == '\r' || c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20;
    });
    if (bad) {
        throw cOSError(qzI18N::subst(
            qzI18N::tr("cannot scan into [%s]: XSane cannot be given a path holding a line break, a quote or a backslash"),
            {s}));
    }
}

std::string read_file(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    if (!in) throw cOSError(qzI18N::subst(qzI18N::tr("cannot read [%s]: %s"), {p.string(), errno_text(errno)}));
    std::ostringstream s;
    // Copying an empty file sets the fail bit of the string stream, not of the input, so an empty
    // file gives an empty text and no error.
    s << in.rdbuf();
    if (in.bad()) throw cOSError(qzI18N::subst(qzI18N::tr("cannot read [%s]"), {p.string()}));
    return s.str();
}

}  // namespace

// ------------------------------------------------------------ choosing the way

bool use_xsane()
{
    return g_use_xsane.load();
}

void set_use_xsane(bool use)
{
    g_use_xsane.store(use);
}

// If the acquisition throws, the unique_ptr still destroys the scanner, which closes a SANE
// device; the close() below releases it early on the normal path.
std::vector<fs::path> acquire_pages_into_files(const cAcquireOptions& options)
{
    std::unique_ptr<cScanner> scanner;
    if (use_xsane()) {
        // This constructor already throws when the user has no readable XSane settings, before a
        // file name is reserved.
        scanner = std::make_unique<cXSaneScanner>(options.xsane_device_settings, options.device);
    } else {
        // An empty name makes SANE open the first device it finds.
        scanner = std::make_unique<cSaneScanner>(options.device.value_or(""));
    }
    auto files = scanner->acquire_pages_into_files(options.delay, options.filename, options.tmpdir);
    scanner->close();
    std::vector<std::string> names;
    for (const auto& f : files) names.push_back(f.string());
    _log.debug("acquired pages: {}", fmt::join(names, ", "));
    return files;
}

// No value means that XSane is in use and there is no list to offer, which differs from an empty
// list, where SANE found no device.
std::optional<std::vector<cDevice>> get_devices()
{
    if (use_xsane()) return std::nullopt;
    std::lock_guard lock(g_sane_mutex);
    ensure_sane();
    const SANE_Device** list = nullptr;
    const SANE_Status status = ::sane_get_devices(&list, SANE_FALSE);
    if (status != SANE_STATUS_GOOD) {
        throw cOSError(qzI18N::subst(qzI18N::tr("cannot list the SANE devices: %s"), {::sane_strstatus(status)}));
    }
    std::vector<cDevice> devices;
    for (std::size_t i = 0; list && list[i]; ++i) {
        // The strings are copied while the mutex is held, because SANE owns the list and may
        // replace it at the next sane_get_devices call.
        devices.push_back({text_or_empty(list[i]->name), text_or_empty(list[i]->vendor),
                           text_or_empty(list[i]->model), text_or_empty(list[i]->type)});
    }
    return devices;
}

// ------------------------------------------------------------ SANE

struct cSaneScanner::cHandle {
    SANE_Handle handle = nullptr;
    ~cHandle()
    {
        if (!handle) return;
        // The destructor takes the mutex itself, and the mutex is not recursive: destroying a
        // handle, through close() or with the scanner, must not happen while the same thread holds
        // it.
        std::lock_guard lock(g_sane_mutex);
        ::sane_close(handle);
    }
};

cSaneScanner::cSaneScanner(std::string device) : m_device(std::move(device))
{
    std::lock_guard lock(g_sane_mutex);
    ensure_sane();
    SANE_Handle h = nullptr;
    const SANE_Status status = ::sane_open(m_device.c_str(), &h);
    if (status != SANE_STATUS_GOOD) {
        _log.error("cannot open SANE device [{}]: {}", m_device, ::sane_strstatus(status));
        throw cOSError(qzI18N::subst(qzI18N::tr("cannot open SANE device [%s]: %s"),
                                     {m_device, ::sane_strstatus(status)}));
    }
    // The handle object is made after a successful open, so a failed one leaves nothing to close.
    m_handle = std::make_unique<cHandle>();
    m_handle->handle = h;
    _log.debug("opened SANE device [{}]", m_device);
}

// Defined here because cHandle is complete only in this file, and destroying its unique_ptr needs
// the complete type.
cSaneScanner::~cSaneScanner() = default;

void cSaneScanner::close()
{
    // May be called again without effect; an acquisition afterwards throws.
    m_handle.reset();
}

std::vector<fs::path> cSaneScanner::acquire_pages_into_files(std::optional<std::chrono::seconds> delay,
                                                             const std::optional<fs::path>& filename,
                                                             const std::optional<fs::path>& tmpdir)
{
    if (!m_handle) throw cOSError(qzI18N::subst(qzI18N::tr("SANE device [%s] is closed"), {m_device}));
    // Stays false when an exception leaves this method, and turns true once the image has been
    // stored.
    m_transfer_done = false;

    fs::path target;
    // A new name is reserved by its empty file; a failed scan gives it up.
    std::optional<cRemoveOnExit> reserved;
    if (filename) {
        target = expanded_absolute(*filename);
        // A bitmap is what gets written, so another extension is kept and extended: "page.png"
        // becomes "page.png.bmp", while "page.BMP" stays as it is.
        if (lower_ext(target) != ".bmp") target += ".bmp";
    } else {
        target = expanded_absolute(
            qzTools::get_unique_filename({.prefix = "qzScannedObj-", .suffix = ".bmp", .tmp_dir = tmpdir}));
        reserved.emplace(target);
    }

    // Some backends report the device busy when asked too soon.
    if (delay && delay->count() > 0) std::this_thread::sleep_for(*delay);

    std::vector<cFrame> frames;
    {
        // Held for the whole scan, since start, read and cancel form one sequence on the device.
        // It is released before the image is converted and saved, so other SANE callers do not
        // wait for the disk.
        std::lock_guard lock(g_sane_mutex);
        SANE_Handle h = m_handle->handle;
        // Ends the acquisition, after the last frame as after an error.
        struct cCancel {
            SANE_Handle h;
            // Being declared after the lock, this object is destroyed before it, so the cancel
            // still runs under the mutex.
            ~cCancel() { ::sane_cancel(h); }
        } cancel{h};
        // Returns the exception instead of throwing it, so that the throw stands visibly at each
        // call. The failed step goes to the log; the user's message carries the SANE status.
        auto fail = [&](std::string_view what, SANE_Status status) {
            _log.error("SANE device [{}]: {}: {}", m_device, what, ::sane_strstatus(status));
            return cOSError(qzI18N::subst(qzI18N::tr("cannot scan from SANE device [%s]: %s"),
                                          {m_device, ::sane_strstatus(status)}));
        };
        std::vector<std::uint8_t> buffer(64 * 1024);
        // One pass per frame: gray and colour scanners send a single one marked as last, a
        // three-pass scanner sends one for each colour.
        for (;;) {
            SANE_Status status = ::sane_start(h);
            if (status != SANE_STATUS_GOOD) throw fail("start", status);
            SANE_Parameters p{};
            // Asked after sane_start, because before it the parameters are just an estimate.
            status = ::sane_get_parameters(h, &p);
            if (status != SANE_STATUS_GOOD) throw fail("parameters", status);
            cFrame frame;
            frame.format = frame_of(p.format);
            frame.last_frame = p.last_frame != SANE_FALSE;
            frame.bytes_per_line = p.bytes_per_line;
            frame.pixels_per_line = p.pixels_per_line;
            frame.lines = p.lines;
            frame.depth = p.depth;
            if (p.lines > 0 && p.bytes_per_line > 0)
                frame.data.reserve(static_cast<std::size_t>(p.lines) * static_cast<std::size_t>(p.bytes_per_line));
            for (;;) {
                SANE_Int len = 0;
                status = ::sane_read(h, buffer.data(), static_cast<SANE_Int>(buffer.size()), &len);
                // End of file closes one frame, not the image; whether another follows was told by
                // the frame's parameters.
                if (status == SANE_STATUS_EOF) break;
                if (status != SANE_STATUS_GOOD) throw fail("read", status);
                frame.data.insert(frame.data.end(), buffer.data(), buffer.data() + std::max<SANE_Int>(len, 0));
            }
            const bool last = frame.last_frame;
            frames.push_back(std::move(frame));
            if (last) break;
            // The check comes after the frame was stored, so a third frame not marked as last ends
            // the scan here. A device that keeps sending cannot fill the memory with further
            // frames.
            if (frames.size() >= 3) {
                throw cOSError(qzI18N::subst(qzI18N::tr("SANE device [%s] sends more frames than one image has"),
                                             {m_device}));
            }
        }
    }

    save_image(image_from_frames(frames), target);
    // Saving has replaced the empty file by the image under the same name, so from here on it must
    // not be removed.
    if (reserved) reserved->release();
    m_transfer_done = true;
    _log.debug("SANE image saved to [{}]", target.string());
    return {target};
}

// ------------------------------------------------------------ XSane

fs::path cXSaneScanner::xsane_rc_file()
{
    return qzTools::qzPaths().home_dir() / ".sane" / "xsane" / "xsane.rc";
}

fs::path cXSaneScanner::private_rc_file()
{
    return qzTools::qzPaths().home_dir() / ".quorel" / "quorel-xsanerc.conf";
}

fs::path cXSaneScanner::private_rc_backup()
{
    return qzTools::qzPaths().home_dir() / ".quorel" / "quorel-xsanerc.conf.bak";
}

cXSaneScanner::cXSaneScanner(std::optional<fs::path> device_settings_file, std::optional<std::string> default_device)
    : m_device_settings_file(std::move(device_settings_file)), m_default_device(std::move(default_device))
{
    // The stored settings say "none" with an empty text.
    if (m_device_settings_file && m_device_settings_file->empty()) m_device_settings_file.reset();
    if (m_default_device && m_default_device->empty()) m_default_device.reset();
    // XSane's own file is needed as the source from which the private copy is first made.
    const fs::path rc = xsane_rc_file();
    std::error_code ec;
    if (!fs::is_regular_file(rc, ec) || ::access(rc.c_str(), R_OK) != 0) {
        _log.error("XSane settings file [{}] not readable", rc.string());
        throw cBackendNotAvailableError(qzI18N::subst(qzI18N::tr("XSane not properly installed for this user:\n"
                                                                 "\n"
                                                                 " [%s] not found\n"
                                                                 "\n"
                                                                 "Start XSane once before using it with Quorel."),
                                                      {rc.string()}));
    }
}

// The device name has to follow the options as a plain argument; without one, XSane chooses or
// asks by itself.
std::vector<std::string> cXSaneScanner::command_for(const fs::path& target) const
{
    std::vector<std::string> argv = {"xsane",          "--no-mode-selection", "--save",
                                     "--force-filename", target.string(),    "--xsane-rc",
                                     private_rc_file().string()};
    if (m_device_settings_file) {
        argv.emplace_back("--device-settings");
        argv.push_back(m_device_settings_file->string());
    }
    if (m_default_device) argv.push_back(*m_default_device);
    return argv;
}

std::vector<fs::path> cXSaneScanner::acquire_pages_into_files(std::optional<std::chrono::seconds> /*delay*/,
                                                              const std::optional<fs::path>& filename,
                                                              const std::optional<fs::path>& tmpdir)
{
    m_transfer_done = false;
    // A new name is reserved by its empty file until XSane has written the
    // pages beside it.
    fs::path base;
    std::optional<cRemoveOnExit> reserved;
    if (filename) {
        base = expanded_absolute(*filename);
    } else {
        base = expanded_absolute(
            qzTools::get_unique_filename({.prefix = "qzScannedObj-", .suffix = ".png", .tmp_dir = tmpdir}));
        // Not released on success either: the pages get names with a counter, so the empty file
        // has served its purpose when the method returns.
        reserved.emplace(base);
    }
    // The base name's last extension is dropped: "/scans/letter.png" gives
    // "/scans/letter-001.png", the name of the first page, from which find_pages derives the
    // others.
    const fs::path target = base.parent_path() / (base.stem().string() + "-001.png");
    // Checked before a settings file is touched, so a refused path leaves them as they were.
    refuse_unsafe_path(target);
    const fs::path target_dir = target.parent_path();

    // The private copy, rewritten from its previous state.
    const fs::path copy = private_rc_file();
    const fs::path backup = private_rc_backup();
    qzTools::mkdir(copy.parent_path());
    {
        // Opened just to learn whether the copy exists and can be read and written; otherwise it
        // is created anew from the user's XSane settings.
        const int fd = ::open(copy.c_str(), O_RDWR);
        if (fd < 0) {
            _log.info("cannot open private XSane settings [{}] ({}), copying [{}]", copy.string(), errno_text(errno),
                      xsane_rc_file().string());
            write_beside_and_rename(copy, read_file(xsane_rc_file()), 0600);
        } else {
            ::close(fd);
        }
    }
    std::error_code ec;
    // The previous copy becomes the backup and is the source of the next one, so what XSane stored
    // in it during earlier runs is carried over. If writing the new copy then fails, none is left,
    // and the next call starts again from the user's settings.
    fs::rename(copy, backup, ec);
    if (ec) {
        throw cOSError(qzI18N::subst(qzI18N::tr("cannot move [%s] to [%s]: %s"),
                                     {copy.string(), backup.string(), ec.message()}));
    }
    write_beside_and_rename(copy, rewrite_xsane_settings(read_file(backup), target_dir), 0600);

    const auto argv = command_for(target);
    const std::string command = join_command(argv);
    _log.info("running XSane as [{}]", command);
    const auto run = qzShellAPI::run_process(argv);
    if (!run.started || run.exit_code != 0) {
        _log.error("XSane as [{}]: started {}, exit code {}", command, run.started, run.exit_code);
        throw cOSError(qzI18N::subst(qzI18N::tr("error starting XSane as [%s]"), {command}));
    }
    // If XSane ends normally without having saved a page, the list is empty and no error is
    // raised.
    auto pages = find_pages(target);
    m_transfer_done = true;
    return pages;
}

// The settings are pairs of lines, a quoted key and then its value. Forced values replace the line
// after their key, and the other values and the order are kept. For example, the key "filetype"
// followed by ".pnm" comes out followed by ".png". A key missing from the settings is not added.
std::string rewrite_xsane_settings(const std::string& settings, const fs::path& target_dir)
{
    refuse_unsafe_path(target_dir);
    const std::string dir = target_dir.string();
    std::string out;
    out.reserve(settings.size() + 2 * dir.size() + 64);
    std::size_t pos = 0;
    std::size_t index = 0;
    std::string key;
    while (pos < settings.size()) {
        std::size_t end = settings.find('\n', pos);
        // A last line without a line break is still handled; pos then lies beyond the end and
        // stops the loop. The output ends each line with a break.
        if (end == std::string::npos) end = settings.size();
        std::string_view line(settings.data() + pos, end - pos);
        if (line.ends_with('\r')) line.remove_suffix(1);
        pos = end + 1;
        // Even lines are keys, odd ones values. Counting is what tells them apart, so a dropped or
        // added line would shift the role of all the following ones.
        if (index % 2 == 0) {
            // The key is stripped of its quotes for the comparison and gets them back on output. A
            // line that is empty or holds just quotes gives an empty key, which is written as a
            // pair of quotes to keep the count.
            const auto first = line.find_first_not_of('"');
            const auto last = line.find_last_not_of('"');
            key = first == std::string_view::npos ? std::string() : std::string(line.substr(first, last - first + 1));
            out += '"';
            out += key;
            out += "\"\n";
        } else {
            if (auto forced = forced_value(key, dir)) {
                out += *forced;
            } else {
                out += line;
            }
            out += '\n';
        }
        ++index;
    }
    return out;
}

// Finds the pages that share the target's name up to the counter: "letter-001.png" gives the
// prefix "letter-", so "letter-002.png" is taken while "letter-a.png" is not. A target without the
// expected ending is a caller's mistake and raises std::invalid_argument, unlike a directory that
// cannot be listed.
std::vector<fs::path> find_pages(const fs::path& target)
{
    const std::string name = target.filename().string();
    constexpr std::string_view k_first = "001.png";
    if (!name.ends_with(k_first)) {
        throw std::invalid_argument(fmt::format("page target [{}] does not end in {}", target.string(), k_first));
    }
    const std::string prefix = name.substr(0, name.size() - k_first.size());
    constexpr std::string_view suffix = ".png";

    std::vector<fs::path> pages;
    std::error_code ec;
    fs::directory_iterator it(target.parent_path(), ec);
    if (ec) {
        throw cOSError(qzI18N::subst(qzI18N::tr("cannot list the scanned pages in [%s]: %s"),
                                     {target.parent_path().string(), ec.message()}));
    }
    for (const auto& entry : it) {
        const std::string n = entry.path().filename().string();
        // The length test demands at least one character between prefix and suffix. It also keeps
        // the subtraction below from wrapping around, and excludes "letter-.png", whose empty
        // middle would pass the digit test.
        if (n.size() <= prefix.size() + suffix.size() || !n.starts_with(prefix) || !n.ends_with(suffix)) continue;
        const std::string_view middle = std::string_view(n).substr(prefix.size(), n.size() - prefix.size() - suffix.size());
        if (!std::all_of(middle.begin(), middle.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
        if (!entry.is_regular_file(ec)) continue;
        pages.push_back(entry.path());
    }
    // A directory is listed in no particular order. Sorting by name gives the page order as long
    // as the counters have equally many digits.
    std::sort(pages.begin(), pages.end(),
              [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
    return pages;
}

// ------------------------------------------------------------ images

std::size_t cImage::row_bytes() const
{
    // Lineart packs 8 pixels into a byte and rounds up: 10 pixels take 2 bytes. Otherwise each
    // sample is one byte, so 10 colour pixels take 30.
    if (depth == 1) return (static_cast<std::size_t>(width) + 7) / 8;
    return static_cast<std::size_t>(width) * channels;
}

// Accepts one gray frame, one RGB frame or three single-colour frames, and throws for other
// combinations. The result has tightly packed rows, top line first, with 1 bit or 8 bits per
// sample; 16-bit samples are reduced to 8.
cImage image_from_frames(const std::vector<cFrame>& frames)
{
    if (frames.empty()) throw cOSError(qzI18N::tr("the scanner delivered no image"));
    cImage im;
    const cFrame& f0 = frames.front();

    if (frames.size() == 1 && f0.format == eFrame::gray) {
        check_frame(f0, 1);
        im.width = f0.pixels_per_line;
        im.height = static_cast<int>(frame_lines(f0));
        im.channels = 1;
        im.depth = f0.depth == 1 ? 1 : 8;
        const std::size_t row = im.row_bytes();
        im.pixels.resize(row * static_cast<std::size_t>(im.height));
        for (int y = 0; y < im.height; ++y) {
            // Source lines advance by the frame's bytes per line and target lines by the packed
            // row size, so padding sent by the backend is left out.
            const std::uint8_t* line = f0.data.data() + static_cast<std::size_t>(y) * f0.bytes_per_line;
            std::uint8_t* dst = im.pixels.data() + static_cast<std::size_t>(y) * row;
            if (f0.depth == 1) {
                std::copy(line, line + row, dst);
            } else {
                for (int x = 0; x < im.width; ++x) dst[x] = sample8(f0, line, static_cast<std::size_t>(x));
            }
        }
        return im;
    }

    im.channels = 3;
    im.depth = 8;
    if (frames.size() == 1 && f0.format == eFrame::rgb) {
        check_frame(f0, 3);
        im.width = f0.pixels_per_line;
        im.height = static_cast<int>(frame_lines(f0));
        im.pixels.resize(im.row_bytes() * static_cast<std::size_t>(im.height));
        for (int y = 0; y < im.height; ++y) {
            const std::uint8_t* line = f0.data.data() + static_cast<std::size_t>(y) * f0.bytes_per_line;
            std::uint8_t* dst = im.pixels.data() + static_cast<std::size_t>(y) * im.row_bytes();
            for (std::size_t i = 0; i < static_cast<std::size_t>(im.width) * 3; ++i) dst[i] = sample8(f0, line, i);
        }
        return im;
    }

    // A three-pass scanner: one frame per colour, in any order.
    std::array<const cFrame*, 3> bands{};
    for (const auto& f : frames) {
        int band = -1;
        switch (f.format) {
        case eFrame::red: band = 0; break;
        case eFrame::green: band = 1; break;
        case eFrame::blue: band = 2; break;
        default: break;
        }
        // Refuses a gray or RGB frame among several, a colour sent twice, and a wrong number of
        // frames. Three frames that pass are one of each colour, so all the entries of bands are
        // set after the loop.
        if (band < 0 || bands[band] || frames.size() != 3) {
            throw cOSError(qzI18N::tr("the scanner delivered frames that do not make one image"));
        }
        check_frame(f, 1);
        bands[band] = &f;
    }
    im.width = bands[0]->pixels_per_line;
    std::size_t lines = frame_lines(*bands[0]);
    // The widths must agree, but the passes may end at different heights: frames of 1000, 1000 and
    // 998 lines give an image of 998, so each pixel has all three colours.
    for (const cFrame* b : bands) {
        if (b->pixels_per_line != im.width) {
            throw cOSError(qzI18N::tr("the scanner delivered colour frames of different sizes"));
        }
        lines = std::min(lines, frame_lines(*b));
    }
    im.height = static_cast<int>(lines);
    im.pixels.resize(im.row_bytes() * lines);
    for (int c = 0; c < 3; ++c) {
        const cFrame& f = *bands[c];
        for (int y = 0; y < im.height; ++y) {
            const std::uint8_t* line = f.data.data() + static_cast<std::size_t>(y) * f.bytes_per_line;
            std::uint8_t* dst = im.pixels.data() + static_cast<std::size_t>(y) * im.row_bytes();
            // Interleaves the bands: green, band 1, of pixel 4 goes to byte 13 of the row.
            for (int x = 0; x < im.width; ++x) dst[3 * x + c] = sample8(f, line, static_cast<std::size_t>(x));
        }
    }
    return im;
}

void save_image(const cImage& image, const fs::path& filename)
{
    const std::string ext = lower_ext(filename);
    if (ext != ".bmp") {
        throw cOSError(qzI18N::subst(qzI18N::tr("cannot save the scanned image as [%s]: unknown image format [%s]"),
                                     {filename.string(), ext}));
    }
    const std::size_t need = image.row_bytes() * static_cast<std::size_t>(std::max(image.height, 0));
    // encode_bmp reads the pixels without checks of its own, so a buffer that is too short or a
    // layout it does not know must stop here. Surplus bytes in the buffer are accepted and
    // ignored.
    if (image.width <= 0 || image.height <= 0 || image.pixels.size() < need ||
        !(image.channels == 1 || (image.channels == 3 && image.depth == 8)) || !(image.depth == 1 || image.depth == 8)) {
        throw std::invalid_argument("save_image: inconsistent image");
    }
    // Mode 0600 makes the scanned page readable for its owner alone.
    write_beside_and_rename(filename, encode_bmp(image), 0600);
}

}  // namespace qzScanBackend
