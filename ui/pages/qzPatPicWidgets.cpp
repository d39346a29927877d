/*
 * Shows the active patient's photograph in a bitmap control and lets the user replace it from a
 * file or an imaging device. Both ways store the image in the database first and then read the
 * latest photograph back, so the picture shown comes from the record. Reads, scans and stores run
 * as tasks whose answers update the control. A photograph read is exported into a private
 * temporary directory; its file is removed when the picture is replaced or the control ends, and
 * the directory goes with the process. Without a photograph the control shows a fallback.
 */
#include "qzPatPicWidgets.hpp"

#include "qzDocuments.hpp"
#include "qzDocumentsPhotograph.hpp"
#include "qzExceptionText.hpp"
#include "qzGuiHelpers.hpp"
#include "qzI18N.hpp"
#include "qzLog2.hpp"
#include "qzPersonPatient.hpp"
#include "qzScanBackend.hpp"
#include "qzClinicalRecord.hpp"
#include "qzTools.hpp"
#include "qzWindowEvents.hpp"

#include <wx/dcmemory.h>
#include <wx/filedlg.h>
#include <wx/image.h>
#include <wx/log.h>
#include <wx/menu.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <system_error>

namespace qzPatPicWidgets {

namespace {

const qzLog2::cLogger _log("qz.ui");

using qzDocuments::store_patient_photograph;
using qzExceptionText::error_text;
using qzGuiHelpers::to_wx;
using qzI18N::subst;
using qzI18N::tr;

// The ids start above wxID_HIGHEST to stay clear of the stock ids; the constructor binds each to
// its handler.
enum eMenuId { k_refresh = wxID_HIGHEST + 501, k_acquire, k_import };

// Removes the photograph directory with the process.
struct cPhotoDir {
    // Guards path, because photo_dir() is called by the export task as well as from outside.
    std::mutex mutex;
    fs::path path;
    ~cPhotoDir()
    {
        // An empty path means that no directory was ever made.
        if (path.empty()) return;
        std::error_code ec;
        // The overload with an error code keeps a failed removal from throwing out of the
        // destructor.
        fs::remove_all(path, ec);
    }
};
cPhotoDir& photo_dir_holder()
{
    static cPhotoDir dir;
    return dir;
}

cImageFileAnswerer& image_file_answerer()
{
    static cImageFileAnswerer answerer;
    return answerer;
}

// Held just long enough to replace or copy the scanner, never during a scan.
std::mutex g_scanner_mutex;
cScanner& scanner_slot()
{
    static cScanner scanner;
    return scanner;
}

std::vector<fs::path> scan_with_backend()
{
    const char* home = std::getenv("HOME");
    const fs::path dir = fs::path(home ? home : ".") / ".quorel" / "tmp";
    std::error_code ec;
    fs::create_directories(dir, ec);
    std::optional<fs::path> tmpdir;
    // When the directory cannot be made, the backend gets no directory at all instead of an
    // unusable one.
    if (!ec) tmpdir = dir;
    return qzScanBackend::acquire_pages_into_files({.delay = std::chrono::seconds(5), .tmpdir = tmpdir});
}

// The outline of a head on shoulders, for an installation without the
// fallback picture file: the header never shows an empty hole.
wxBitmap drawn_fallback(int width, int height)
{
    wxBitmap bmp(width, height);
    wxMemoryDC dc(bmp);
    dc.SetBackground(wxBrush(wxColour(236, 236, 236)));
    dc.Clear();
    dc.SetPen(wxPen(wxColour(150, 150, 150)));
    dc.SetBrush(wxBrush(wxColour(196, 196, 196)));
    // Two fifths of the shorter side, at least 4 pixels. At 100 x 120 the head is 40 wide and
    // starts at y = 15, and the shoulders start at 15 + 40 + 6 = 61.
    const int head = std::max(4, std::min(width, height) * 2 / 5);
    dc.DrawEllipse((width - head) / 2, height / 8, head, head);
    const int shoulders_top = height / 8 + head + height / 20;
    // The ellipse is twice as high as the space left, so its lower half falls outside the bitmap
    // and the visible half looks like shoulders.
    dc.DrawEllipse(width / 8, shoulders_top, width - width / 4, (height - shoulders_top) * 2);
    // The bitmap must be released from the device context before it is used elsewhere.
    dc.SelectObject(wxNullBitmap);
    return bmp;
}

}  // namespace

std::string fallback_picture_file()
{
    return (qzTools::qzPaths().system_app_data_dir() / "bitmaps" / "empty-face-in-bust.png").string();
}

fs::path photo_dir()
{
    auto& holder = photo_dir_holder();
    std::lock_guard lock(holder.mutex);
    std::error_code ec;
    // The directory is reused while it exists; if something removed it meanwhile, a new one is
    // made.
    if (!holder.path.empty() && fs::is_directory(holder.path, ec)) return holder.path;
    // mkdtemp replaces the six X in place, so afterwards tmpl holds the real name.
    std::string tmpl = (qzTools::process_tmp_dir() / "qz-photos-XXXXXX").string();
    // mkdtemp makes the directory with mode 0700.
    if (::mkdtemp(tmpl.data()) == nullptr)
        throw std::system_error(errno, std::generic_category(), "cannot create the photograph directory");
    // Set only after success, so a failed creation is tried again by the next call.
    holder.path = tmpl;
    return holder.path;
}

std::string picture_tooltip(const std::optional<qzDateTime::cDateTime>& date_generated)
{
    if (!date_generated) return tr("Patient picture.\n\nRight-click for context menu.");
    return subst(tr("Patient picture (%s).\n\nRight-click for context menu."),
                 {qzDateTime::pydt_strftime(*date_generated, {.format = "%b %Y", .accuracy = qzDateTime::acc_days})});
}

// Runs on the worker. Without a photograph both members stay empty; otherwise the exported file
// belongs to the caller, who has to delete it.
cLatestPhoto export_latest_photograph(std::int64_t pk_patient)
{
    cLatestPhoto out;
    auto part = qzDocuments::cDocumentFolder(pk_patient).get_latest_mugshot();
    if (!part) return out;
    out.date_generated = part->date_generated();
    out.file = part->export_to_file({.tmp_dir = photo_dir()});
    return out;
}

std::optional<fs::path> choose_image_file(wxWindow* parent)
{
    // An installed answerer replaces the dialog entirely; an empty answer from it counts as
    // cancelled.
    if (image_file_answerer()) return image_file_answerer()();
    const char* home = std::getenv("HOME");
    wxFileDialog dlg(parent, to_wx(tr("Choose an image")), to_wx(home ? home : ""), wxString(),
                     to_wx(subst("%s (*.png;*.jpg;*.jpeg;*.gif;*.bmp;*.tif;*.tiff)|*.png;*.jpg;*.jpeg;*.gif;*.bmp;"
                                 "*.tif;*.tiff|%s (*)|*",
                                 {tr("image files"), tr("all files")})),
                     wxFD_OPEN | wxFD_FILE_MUST_EXIST);
    dlg.CentreOnScreen();
    if (dlg.ShowModal() != wxID_OK) return std::nullopt;
    return fs::path(qzGuiHelpers::from_wx(dlg.GetPath()));
}

void set_image_file_answerer(cImageFileAnswerer answerer)
{
    image_file_answerer() = std::move(answerer);
}

void set_scanner(cScanner scanner)
{
    std::lock_guard lock(g_scanner_mutex);
    scanner_slot() = std::move(scanner);
}

// ---------------------------------------------------------------------------

cPatientPicture::cPatientPicture(wxWindow* parent, wxWindowID id, int width, int height)
    : wxStaticBitmap(parent, id, wxBitmap(width, height), wxDefaultPosition, wxSize(width, height)),
      m_width(width),
      m_height(height)
{
    SetMinSize(wxSize(width, height));
    // Gives the control a picture at once, while the first read may still be on its way.
    show_fallback();
    Bind(wxEVT_RIGHT_UP, &cPatientPicture::on_right_up, this);
    Bind(wxEVT_MENU, [this](wxCommandEvent&) { refresh_from_database(); }, k_refresh);
    Bind(wxEVT_MENU, [this](wxCommandEvent&) { acquire_from_device(); }, k_acquire);
    Bind(wxEVT_MENU, [this](wxCommandEvent&) { import_from_file(); }, k_import);
    qzWindowEvents::subscribe<qzDispatcher::cPatientSelected>(
        *this, [this](const qzDispatcher::cPatientSelected&) { refresh_from_database(); });
    // A header built while a patient is active shows that patient.
    if (qzPerson::qzCurrentPatient().connected()) refresh_from_database();
}

cPatientPicture::~cPatientPicture()
{
    // Deletes the patient's exported file with the control instead of leaving it until the process
    // ends.
    forget_shown_file();
}

void cPatientPicture::on_right_up(wxMouseEvent& event)
{
    if (!qzPerson::qzCurrentPatient().connected()) {
        qzDispatcher::send_statustext(tr("No active patient."), true);
        return;
    }
    wxMenu menu;
    menu.Append(k_refresh, to_wx(tr("Refresh from database")));
    menu.AppendSeparator();
    menu.Append(k_acquire, to_wx(tr("Acquire from imaging device")));
    menu.Append(k_import, to_wx(tr("Import from file")));
    // PopupMenu returns only after the menu has closed, so the menu can live on the stack; the
    // choice arrives as a menu event at this window.
    PopupMenu(&menu, event.GetPosition());
}

// A change of patient, the menu and a finished store all lead here. Without a patient the pending
// read is cancelled before the fallback appears, since its late answer would otherwise cover it.
void cPatientPicture::refresh_from_database()
{
    const auto pk = qzPerson::qzCurrentPatient().pk_identity();
    if (!pk) {
        // Never the previous patient's picture.
        m_read.cancel();
        show_fallback();
        return;
    }
    // The key is copied into the task, so the worker never consults the current patient itself.
    m_read.submit([pk = *pk] { return export_latest_photograph(pk); },
                  [this](cLatestPhoto photo) { show_latest(std::move(photo)); },
                  [this](std::exception_ptr e) {
                      _log.error("cannot read the patient's photograph: {}", error_text(e));
                      show_fallback();
                  });
}

void cPatientPicture::show_latest(cLatestPhoto photo)
{
    if (!photo.file) {
        show_fallback();
        return;
    }
    if (set_picture_from_file(photo.file->string(), picture_tooltip(photo.date_generated))) {
        // The old file has to go before the member takes the new path; in the reverse order the
        // file just shown would be deleted.
        forget_shown_file();
        m_shown_file = photo.file;
        return;
    }
    std::error_code ec;
    // This export was never recorded in m_shown_file, so forget_shown_file() would not remove it.
    fs::remove(*photo.file, ec);
}

void cPatientPicture::import_from_file()
{
    auto file = choose_image_file(this);
    if (!file) return;
    store_then_show(*file);
}

void cPatientPicture::acquire_from_device()
{
    cScanner scanner;
    {
        std::lock_guard lock(g_scanner_mutex);
        // The scanner is copied under the lock, so a later set_scanner() does not affect a scan
        // already started.
        scanner = scanner_slot();
    }
    if (!scanner) scanner = scan_with_backend;
    m_scan.submit([scanner] { return scanner(); },
                  [this](std::vector<fs::path> files) {
                      // A scan without pages ends quietly, leaving picture and record as they
                      // were.
                      if (files.empty()) return;
                      // Of several pages only the first is stored.
                      store_then_show(files.front());
                  },
                  [](std::exception_ptr e) {
                      // Thrown again so that the type picks the message; the handler for
                      // std::exception has to stay last, as it takes whatever the specific ones
                      // leave.
                      try {
                          std::rethrow_exception(e);
                      } catch (const qzScanBackend::cOSError& error) {
                          _log.error("no photograph from the scanner: {}", error.what());
                          qzGuiHelpers::qz_show_error(
                              tr("No image could be acquired from the source.\n\nThis may mean the scanner driver "
                                 "is not properly installed.\n\nOn Windows you must install the TWAIN module "
                                 "while on Linux and MacOSX it is recommended to install the XSane package."),
                              tr("Acquiring photo"));
                      } catch (const qzScanBackend::cBackendNotAvailableError& error) {
                          _log.error("the scanning program is not set up: {}", error.what());
                          qzGuiHelpers::qz_show_error(error.what(), tr("Acquiring photo"));
                      } catch (const std::exception& error) {
                          _log.error("scanning a photograph failed: {}", error.what());
                          qzGuiHelpers::qz_show_error(tr("Patient photo could not be acquired from source."),
                                                      tr("Acquiring photo"));
                      }
                  });
}

// The patient and encounter keys are taken here, before the task starts, so switching patients
// during the store does not redirect the image. Without an active patient nothing is stored.
void cPatientPicture::store_then_show(const fs::path& file)
{
    qzPerson::qzCurrentPatient current;
    if (!current.connected()) return;
    const std::int64_t pk_patient = *current.pk_identity();
    const std::int64_t pk_encounter = current.patient()->get_emr()->active_encounter().pk_encounter();
    m_store.submit([pk_patient, pk_encounter, file] { store_patient_photograph(pk_patient, pk_encounter, file); },
                   [this] { refresh_from_database(); },
                   [file](std::exception_ptr e) {
                       _log.error("cannot store [{}] as the patient's photograph: {}", file.string(), error_text(e));
                       std::rethrow_exception(e);  // on to the handler of unexpected errors
                   });
}

bool cPatientPicture::set_picture_from_file(const std::string& filename, const std::string& tooltip)
{
    // Suppresses the toolkit's own log messages about unreadable images until the function
    // returns; the failure goes to the log and the status line instead.
    wxLogNull no_popups;
    wxImage img;
    // Rescaling needs a positive width and height. On failure the bitmap, the tooltip and the
    // fallback flag stay unchanged.
    if (!img.LoadFile(to_wx(filename)) || !img.IsOk() || m_width <= 0 || m_height <= 0) {
        _log.error("cannot set patient picture from [{}]", filename);
        qzDispatcher::send_statustext(subst(tr("Cannot set patient picture from [%s]."), {filename}), true);
        return false;
    }
    // Fills the control exactly; the proportions of the image are not kept.
    img.Rescale(m_width, m_height, wxIMAGE_QUALITY_HIGH);
    SetBitmap(wxBitmap(img));
    SetToolTip(to_wx(tooltip));
    // show_fallback() loads its picture through here too and therefore sets the flag again after
    // this call.
    m_showing_fallback = false;
    return true;
}

void cPatientPicture::forget_shown_file()
{
    if (!m_shown_file) return;
    std::error_code ec;
    fs::remove(*m_shown_file, ec);
    if (ec) _log.warning("cannot remove [{}]: {}", m_shown_file->string(), ec.message());
    // Forgotten even if the removal failed; the removal of the whole directory at process end
    // tries once more.
    m_shown_file.reset();
}

void cPatientPicture::show_fallback()
{
    // Only exported files may ever stand in m_shown_file. The installed fallback picture is never
    // recorded there, as this call would delete it the next time.
    forget_shown_file();
    const std::string file = fallback_picture_file();
    std::error_code ec;
    if (std::filesystem::is_regular_file(file, ec) && set_picture_from_file(file, picture_tooltip(std::nullopt))) {
        m_showing_fallback = true;
        return;
    }
    // Reached when the installed picture is missing or cannot be loaded.
    SetBitmap(drawn_fallback(m_width, m_height));
    SetToolTip(to_wx(picture_tooltip(std::nullopt)));
    m_showing_fallback = true;
}

}  // namespace qzPatPicWidgets
