#pragma once
// The small picture of the active patient at the left edge of the patient
// header, with a context menu to read it again, to scan a photograph or to
// import one from a file.
//
// Photographs are parts of the patient's photograph document; the newest
// part (by the database's view) is shown, else the fallback picture
// (empty-face-in-bust.png in the bitmaps directory of the system data
// directory, or, when that file is not installed, a drawn head-and-
// shoulders outline). Every picture is scaled to exactly the control's
// size.
//
// Reads, stores and scans run on the task runner; the picture changes on
// the GUI thread when they answer. The exported photograph lives in a
// private directory of the process (0700), and goes when another picture
// replaces it, with the control, and at the latest at exit.

#include "qzDateTime.hpp"
#include "qzDispatcherEvents.hpp"
#include "qzTasks.hpp"

#include <wx/bitmap.h>
#include <wx/statbmp.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qzPatPicWidgets {

namespace fs = std::filesystem;

// "empty-face-in-bust.png" under <system_app_data_dir>/bitmaps.
std::string fallback_picture_file();

// The process's private directory for exported photographs (mode 0700),
// made on first use and removed with everything in it at exit.
fs::path photo_dir();

// "Patient picture.\n\nRight-click for context menu.", with "(%b %Y)" of
// the photograph's date when there is one.
std::string picture_tooltip(const std::optional<qzDateTime::cDateTime>& date_generated);

// The patient's newest photograph exported into photo_dir(); no file when
// there is none or its part is empty. Worker side.
struct cLatestPhoto {
    std::optional<fs::path> file{};
    std::optional<qzDateTime::cDateTime> date_generated{};
};
cLatestPhoto export_latest_photograph(std::int64_t pk_patient);

// The image-file browser, centred, starting in the home directory; none
// when cancelled. Tests answer in its place (an empty answerer restores
// the dialog).
using cImageFileAnswerer = std::function<std::optional<fs::path>()>;
std::optional<fs::path> choose_image_file(wxWindow* parent);
void set_image_file_answerer(cImageFileAnswerer answerer);

// The scan of a photograph (on a worker): by default the scan back end with
// a delay of 5 seconds into ~/.quorel/tmp. Tests scan in its place (an
// empty scanner restores the back end).
using cScanner = std::function<std::vector<fs::path>()>;
void set_scanner(cScanner scanner);

class cPatientPicture : public wxStaticBitmap {
public:
    cPatientPicture(wxWindow* parent, wxWindowID id = wxID_ANY, int width = 50, int height = 54);
    ~cPatientPicture() override;

    // Shows the newest photograph of the active patient, the fallback
    // without one; returns at once, the picture follows.
    void refresh_from_database();
    // The context menu's commands.
    void import_from_file();
    void acquire_from_device();

    // Loads the image file, scales it to the control's size and shows it
    // with `tooltip`; true when shown. A file that cannot be read is logged,
    // "Cannot set patient picture from [%s]." goes to the status line, and
    // the picture shown before stays.
    bool set_picture_from_file(const std::string& filename, const std::string& tooltip);

    bool showing_fallback() const { return m_showing_fallback; }
    // The exported photograph shown, if any.
    const std::optional<fs::path>& shown_file() const { return m_shown_file; }
    // A read, store or scan of this control is on its way.
    bool busy() const { return m_read.pending() || m_store.pending() || m_scan.pending(); }

private:
    void show_fallback();
    void show_latest(cLatestPhoto photo);
    void forget_shown_file();
    void store_then_show(const fs::path& file);
    void on_right_up(wxMouseEvent& event);

    int m_width;
    int m_height;
    bool m_showing_fallback = false;
    std::optional<fs::path> m_shown_file;
    // Last: their ends drop answers still on the way.
    qzTasks::cLatest m_read;
    qzTasks::cLatest m_store;
    qzTasks::cLatest m_scan;
};

}  // namespace qzPatPicWidgets
