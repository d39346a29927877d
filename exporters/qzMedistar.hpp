#pragma once
// The notes of one encounter in the import format of the practice program
// Medistar: per SOAP category a marker line "*MD<letter>*" and the notes
// under it, in code page 437, CR LF line ends, at most 64 columns. On
// request the file is copied into the import file "soap.txt" of every
// Medistar installation found.
//
// GUI thread only; database errors reach the caller.

#include "qzPerson.hpp"
#include "qzResult.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace qzMedistar {

// UTF-8 to code page 437; characters outside it (and invalid bytes) become
// "?".
std::string to_cp437(std::string_view utf8);

// Where Medistar installations are looked for: the directory
// "<drive>:\medistar\inst" for the drives c to z; on a system without
// drive letters, the drives of the Windows emulation in the home
// directory (~/.wine/dosdevices/<drive>:/medistar/inst).
std::vector<std::filesystem::path> default_install_dirs();

struct cExportOptions {
    std::optional<std::filesystem::path> filename{};  // none: default_filename()
    std::string soap_cats = "soap";
    bool export_to_import_file = false;
    // none: default_install_dirs()
    std::optional<std::vector<std::filesystem::path>> install_dirs{};
};

class cMedistarSOAPExporter {
public:
    // Without a patient: the active one, at the time of each export.
    explicit cMedistarSOAPExporter(std::shared_ptr<qzPerson::cIdentity> patient = nullptr);

    // The notes of the encounter, category by category in the order of
    // `soap_cats`, each category's by clinical time; a category without
    // notes still gets its marker. The bytes are code page 437. True.
    bool export_notes(std::ostream& target, std::int64_t encounter, const std::string& soap_cats = "soap") const;

    // Writes the export file (beside it first, then renamed into place) and
    // gives its name. Failures for the user: "no active patient"; an export
    // file that cannot be written; with export_to_import_file, an
    // installation whose soap.txt could not be replaced (the others are
    // still written, and a soap.txt that could not be replaced keeps its
    // previous content).
    qzResult::cResult<std::filesystem::path> export_to_file(std::int64_t encounter,
                                                            const cExportOptions& options = {}) const;

    // ~/quorel/export/Medistar-MD-<today>-<last>-<first>-<dob>.txt, the
    // parts reduced to safe file names.
    static std::filesystem::path default_filename(qzPerson::cIdentity& patient);

private:
    std::shared_ptr<qzPerson::cIdentity> patient() const;
    std::shared_ptr<qzPerson::cIdentity> m_patient;
};

}  // namespace qzMedistar
