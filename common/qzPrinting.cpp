/*
 * Prints a file by building a list of places where the print script may be and letting qzShellAPI
 * run the first one available, with the job type and file name as arguments.
 */
#include "qzPrinting.hpp"

#include "qzLog2.hpp"
#include "qzShellAPI.hpp"
#include "qzTools.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

namespace qzPrinting {

namespace fs = std::filesystem;

namespace {

const qzLog2::cLogger _log("qz.printing");

}  // namespace

std::vector<std::string> print_script_candidates()
{
    // Normalizing works on the text alone, without asking the file system:
    // /opt/qz/client/../external-tools/qz-print_doc becomes /opt/qz/external-tools/qz-print_doc.
    const fs::path tools = qzTools::qzPaths().local_base_dir() / ".." / "external-tools" / "qz-print_doc";
    return {"qz-print_doc", "qz-print_doc.bat", tools.lexically_normal().string(), "qz-print_doc.bat"};
}

bool print_file_by_shellscript(const fs::path& filename, const std::string& jobtype)
{
    _log.debug("printing job <{}> of file <{}>", jobtype, filename.string());
    // An unknown job type is only reported; the job goes on to the script with that type.
    if (std::find(known_printjob_types.begin(), known_printjob_types.end(), jobtype) == known_printjob_types.end()) {
        fmt::print("unregistered print job type <{}>\n", jobtype);
        _log.warning("print job type <{}> is not registered", jobtype);
    }
    std::vector<std::optional<std::string>> candidates;
    for (auto& c : print_script_candidates()) candidates.emplace_back(std::move(c));

    // The script gets the file's full name: it may run elsewhere.
    std::error_code ec;
    fs::path full = fs::absolute(filename, ec);
    // If the full name cannot be determined, the name is passed on as given.
    if (ec) full = filename;

    const bool ok = qzShellAPI::run_first_available_in_shell(
        candidates, {jobtype, full.string()},
        {.blocking = true, .run_last_one_anyway = true, .acceptable_return_codes = {0}});
    if (!ok) _log.error("print command failed");
    return ok;
}

}  // namespace qzPrinting
