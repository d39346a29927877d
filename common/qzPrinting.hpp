#pragma once
// Printing a file by handing it to the practice's print script
// "qz-print_doc": it gets the job type and the file's full name as its two
// arguments and reports success by exit code 0. The program waits for it.

#include <filesystem>
#include <string>
#include <vector>

namespace qzPrinting {

// The job types the print script is known to tell apart; others still print.
inline const std::vector<std::string> known_printjob_types = {"medication_list", "generic_document"};

// Where the script is looked for, in order: the bare name and the name with
// ".bat" in PATH, the "external-tools" directory beside the program's
// directory, and ".bat" once more (the one run when nothing is found).
std::vector<std::string> print_script_candidates();

// Prints through the first script found (else the last candidate all the
// same) and waits for it; true when it ended with exit code 0.
bool print_file_by_shellscript(const std::filesystem::path& filename, const std::string& jobtype = "generic_document");

}  // namespace qzPrinting
