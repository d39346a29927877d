/*
 * Exports the active patient's record into a text file the user picks. export_emr_to_ascii() makes
 * sure there is an active patient, lets the two helpers propose a directory and a file name, asks
 * for the file and writes it. The patient is fetched once and serves the proposal and the export
 * alike, so both concern the same person.
 */
#include "qzEMRBrowser.hpp"

#include "qzEMRExport.hpp"
#include "qzGuiHelpers.hpp"
#include "qzI18N.hpp"
#include "qzLog2.hpp"
#include "qzPersonPatient.hpp"
#include "qzDispatcherEvents.hpp"

#include <wx/utils.h>

#include <cstdlib>
#include <stdexcept>

namespace qzEMRBrowser {

namespace {

namespace fs = std::filesystem;
using qzI18N::subst;
using qzI18N::tr;

const qzLog2::cLogger _log("qz.emr.browser");

fs::path home_dir()
{
    // HOME unset or empty leads to the temp directory: an empty path here would make the export
    // directory relative to the working directory.
    const char* h = std::getenv("HOME");
    return h && *h ? fs::path(h) : fs::temp_directory_path();
}

}  // namespace

fs::path patient_export_dir(qzPerson::cIdentity& patient)
{
    const fs::path dir = home_dir() / "quorel" / "export" / "EMR" / qzEMRExport::safe_name_part(patient.get_dirname());
    std::error_code ec;
    // This overload reports through ec and does not throw, so a directory that cannot be created
    // is logged and its path still offered.
    fs::create_directories(dir, ec);
    if (ec) _log.warning("cannot create export directory [{}]: {}", dir.string(), ec.message());
    return dir;
}

std::string patient_export_file_name(const std::string& word, qzPerson::cIdentity& patient)
{
    // For "emr-export", Smith and Ann this gives "emr-export-Smith_Ann.txt", where
    // safe_name_part() leaves the parts as they are.
    return subst("%s-%s_%s.txt", {qzEMRExport::safe_name_part(word),
                                  qzEMRExport::safe_name_part(patient.lastnames().value_or("")),
                                  qzEMRExport::safe_name_part(patient.firstnames().value_or(""))});
}

std::optional<fs::path> export_emr_to_ascii(wxWindow* parent)
{
    if (parent == nullptr) throw std::invalid_argument("export_emr_to_ascii(): a parent window is required");
    qzPerson::qzCurrentPatient current;
    if (!current.connected()) {
        qzDispatcher::send_statustext(tr("Cannot export EMR. No active patient."));
        return std::nullopt;
    }
    auto patient = current.patient();
    const auto chosen = qzGuiHelpers::choose_save_file(
        parent, {.title = tr("Save patient's EMR as..."),
                 .directory = patient_export_dir(*patient),
                 .file_name = patient_export_file_name(tr("emr-export"), *patient),
                 .wildcard = subst("%s (*.txt)|*.txt|%s (*)|*", {tr("text files"), tr("all files")})});
    if (!chosen) return std::nullopt;
    // The lambda bounds the life of the busy cursor: it is gone before the error box below opens.
    qzResult::cResult<fs::path> written = [&] {
        wxBusyCursor busy;
        return qzEMRExport::export_to_file(*chosen, patient);
    }();
    if (!written.ok()) {
        _log.error("EMR export into [{}] failed: {}", chosen->string(), written.message());
        qzGuiHelpers::qz_show_error(written.message(), tr("EMR export"));
        return std::nullopt;
    }
    qzDispatcher::send_statustext(subst(tr("EMR successfully exported to file: %s"), {written.value().string()}));
    return written.value();
}

}  // namespace qzEMRBrowser
