#pragma once
// The record of the active patient as a whole: its text export. (The tree
// and journal pages come with their plugins.)
//
// GUI thread only.

#include <filesystem>
#include <optional>
#include <string>

class wxWindow;

namespace qzPerson {
class cIdentity;
}

namespace qzEMRBrowser {

// ~/quorel/export/EMR/<the patient's directory name>, created when missing;
// the directory the record's exports are offered in.
std::filesystem::path patient_export_dir(qzPerson::cIdentity& patient);
// "<word>-<last names>_<first names>.txt", each part safe as a file name.
std::string patient_export_file_name(const std::string& word, qzPerson::cIdentity& patient);

// Asks for a file and writes the whole record of the active patient into it
// (constraints, demographics, clinical record, documents; UTF-8). The file
// written; none when cancelled, without an active patient (said in the
// status line) or when writing failed (said in an error box).
// std::invalid_argument without a parent.
std::optional<std::filesystem::path> export_emr_to_ascii(wxWindow* parent);

}  // namespace qzEMRBrowser
