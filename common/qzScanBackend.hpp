#pragma once
// Pages from a scanner or camera as image files: through the scanning
// program XSane (the default) or through the SANE library directly.
//
// One call, acquire_pages_into_files(), picks the way, scans and returns the
// names of the image files, which the callers store as document parts or as
// the patient's photo.
//
// Everything here blocks its caller until the scan is done: XSane until the
// user leaves it, SANE until the image is read (after the delay). A GUI
// caller therefore runs these functions on a worker (qzTasks) and hands the
// result back to the GUI thread through qzGuiBroker::call_after; it never
// calls them on the GUI thread itself.
//
// Errors are exceptions: cOSError when no scan could be made (the callers
// catch it and tell the user that no pages could be acquired and that the
// scanner driver may not be installed), cBackendNotAvailableError when XSane
// is chosen but not set up for this user (the callers let it through to the
// application's handler, which shows it as a missing part).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace qzScanBackend {

namespace fs = std::filesystem;

// ---------------------------------------------------------------- errors

// The scan could not be made: the device could not be opened or read, XSane
// could not be started or failed, the target could not be written.
class cOSError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The chosen way is not set up for this user (XSane never started once).
class cBackendNotAvailableError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// ---------------------------------------------------------------- choosing the way

// Module state: true (the default) makes XSane the way; false takes SANE
// directly. Safe to read and set from any thread.
bool use_xsane();
void set_use_xsane(bool use);

struct cAcquireOptions {
    std::optional<std::string> device{};          // SANE device name; for XSane the device to start with
    std::optional<std::chrono::seconds> delay{};  // SANE only: wait before starting the device
    std::optional<fs::path> filename{};           // the target; none: a new unique name in tmpdir
    std::optional<fs::path> tmpdir{};             // where new names go; none: the process's temporary directory
    std::optional<fs::path> xsane_device_settings{};  // XSane's device settings file (without ".drc")
};

// Scans with the chosen way and returns the image files made, in page order;
// empty when the user scanned nothing. Raises cOSError or
// cBackendNotAvailableError (see above).
std::vector<fs::path> acquire_pages_into_files(const cAcquireOptions& options = {});

struct cDevice {
    std::string name;
    std::string vendor;
    std::string model;
    std::string type;
    friend bool operator==(const cDevice&, const cDevice&) = default;
};

// None when XSane is chosen (its own dialog picks the device); else the
// devices SANE finds. SANE errors raise cOSError.
std::optional<std::vector<cDevice>> get_devices();

// ---------------------------------------------------------------- scanners

// One scanner object per scan.
class cScanner {
public:
    virtual ~cScanner() = default;
    // Scans and returns the files made (see acquire_pages_into_files).
    virtual std::vector<fs::path> acquire_pages_into_files(std::optional<std::chrono::seconds> delay,
                                                           const std::optional<fs::path>& filename,
                                                           const std::optional<fs::path>& tmpdir) = 0;
    // True once an acquisition has delivered its files.
    bool image_transfer_done() const { return m_transfer_done; }
    // Gives up what the scanner holds; a separate program holds nothing.
    virtual void close() {}

protected:
    bool m_transfer_done = false;
};

// SANE directly: one image per acquisition, written to "<name>.bmp". SANE is
// initialised on first use and left at the end of the process.
class cSaneScanner : public cScanner {
public:
    // Opens the device; failure raises cOSError with SANE's status text.
    explicit cSaneScanner(std::string device);
    ~cSaneScanner() override;
    cSaneScanner(const cSaneScanner&) = delete;
    cSaneScanner& operator=(const cSaneScanner&) = delete;

    std::vector<fs::path> acquire_pages_into_files(std::optional<std::chrono::seconds> delay,
                                                   const std::optional<fs::path>& filename,
                                                   const std::optional<fs::path>& tmpdir) override;
    // Closes the device; later acquisitions raise cOSError.
    void close() override;
    const std::string& device() const { return m_device; }

private:
    struct cHandle;
    std::string m_device;
    std::unique_ptr<cHandle> m_handle;
};

// XSane as a separate program, run on a private copy of its settings that
// points it at the target's directory and forces PNG pages with a 3-digit
// counter.
class cXSaneScanner : public cScanner {
public:
    // Raises cBackendNotAvailableError when XSane's own settings file cannot
    // be read (XSane never ran for this user). Empty texts count as none.
    explicit cXSaneScanner(std::optional<fs::path> device_settings_file = {},
                           std::optional<std::string> default_device = {});

    std::vector<fs::path> acquire_pages_into_files(std::optional<std::chrono::seconds> delay,
                                                   const std::optional<fs::path>& filename,
                                                   const std::optional<fs::path>& tmpdir) override;

    // ~/.sane/xsane/xsane.rc, ~/.quorel/quorel-xsanerc.conf and its ".bak",
    // under the home directory of the process record (qzTools::qzPaths).
    static fs::path xsane_rc_file();
    static fs::path private_rc_file();
    static fs::path private_rc_backup();

    // The argument vector XSane is run with for `target`.
    std::vector<std::string> command_for(const fs::path& target) const;

private:
    std::optional<fs::path> m_device_settings_file;
    std::optional<std::string> m_default_device;
};

// The settings text rewritten for a scan into `target_dir`: lines in pairs
// of a key (written in double quotes) and its value; the six keys XSane
// must not take from the user's settings get fixed values, all other lines
// stay as they are. Bytes are kept as read (the file is in the process
// encoding, an ASCII superset, and only ASCII is looked at).
std::string rewrite_xsane_settings(const std::string& settings, const fs::path& target_dir);

// The page files of a scan to `target` (a name ending in "001.png"): the
// files of its directory named as the target with digits in place of
// "001", sorted by name.
std::vector<fs::path> find_pages(const fs::path& target);

// ---------------------------------------------------------------- images

// An image as read from the device: rows top to bottom, packed without
// padding; 1 sample per pixel (gray, or 1-bit lineart where a set bit is
// black, leftmost pixel in the high bit) or 3 (red, green, blue), 8 bits each.
struct cImage {
    int width = 0;
    int height = 0;
    int channels = 1;  // 1 or 3
    int depth = 8;     // 1 (gray only) or 8
    std::vector<std::uint8_t> pixels;
    std::size_t row_bytes() const;
};

// One frame as SANE delivers it (its parameters and all bytes read).
enum class eFrame { gray, rgb, red, green, blue };
struct cFrame {
    eFrame format = eFrame::gray;
    bool last_frame = true;
    int bytes_per_line = 0;
    int pixels_per_line = 0;
    int lines = -1;  // -1: not known before the end (hand scanners)
    int depth = 8;   // 1, 8 or 16 (16-bit samples in host byte order)
    std::vector<std::uint8_t> data;
};

// The image of one acquisition: a gray or RGB frame, or the three colour
// frames of a three-pass scanner; lines are taken as far as the data holds
// whole ones (a hand scanner knows its height only at the end), padding at
// their ends is dropped. 16-bit samples become 8-bit. 1-bit colour and
// frames that do not make an image raise cOSError.
cImage image_from_frames(const std::vector<cFrame>& frames);

// Writes the image in the format of the file's extension (".bmp"), beside
// the target and renamed into place. An unknown extension or a write error
// raises cOSError.
void save_image(const cImage& image, const fs::path& filename);

}  // namespace qzScanBackend
