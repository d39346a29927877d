#pragma once
// The storing of a patient's photograph (module qzDocuments): each new
// photograph is another part of the patient's photograph document.

#include <cstdint>
#include <filesystem>

namespace qzDocuments {

// Stores the file as the patient's newest photograph, in one unit: a new
// part (the logged-in staff member its intended reviewer) of the patient's
// first photograph document, or, when there is none yet, a new photograph
// document in the episode "Administration" (made closed when missing) of
// the encounter. Database errors and an unreadable file are thrown and
// store nothing.
void store_patient_photograph(std::int64_t pk_patient, std::int64_t pk_encounter,
                              const std::filesystem::path& file);

}  // namespace qzDocuments
