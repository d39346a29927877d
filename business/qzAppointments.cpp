/*
 * Runs the calendar's export tool and turns the CSV file it leaves behind into appointments.
 * fetch_appointments clears the way for a new file, runs the tool, reads the file in one go and
 * hands the bytes to parse_appointments, which repairs the UTF-8, splits the lines and maps
 * records to fields. A failed run is only logged; what decides the result is whether the file
 * opens, so an empty list and no list mean different things.
 */
#include "qzAppointments.hpp"

#include "qzLog2.hpp"
#include "qzShellAPI.hpp"
#include "qzTools.hpp"
#include "qzUtf8.hpp"

#include <fstream>
#include <iterator>
#include <system_error>

namespace qzAppointments {

namespace fs = std::filesystem;

namespace {

const qzLog2::cLogger _log("qz.appointments");

// Must match the size of cAppointment::fields, which the copy loop indexes unchecked.
constexpr std::size_t k_fields = 8;

// The lines of a text whose lines end in CR LF, CR or LF, without their ends.
std::vector<std::string> universal_lines(std::string_view text)
{
    std::vector<std::string> lines;
    std::string line;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\r' || c == '\n') {
            lines.push_back(std::move(line));
            line.clear();
            // CR LF is one line end: "a\r\nb" gives "a" and "b", with no empty line between.
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
            continue;
        }
        line += c;
    }
    // A last line without a line end still counts, while a closing line end adds no empty line.
    if (!line.empty()) lines.push_back(std::move(line));
    return lines;
}

}  // namespace

std::vector<cAppointment> parse_appointments(std::string_view bytes)
{
    const std::string text = qzUtf8::replace_invalid(bytes);
    qzTools::cCsvReader reader(universal_lines(text), {.dialect = {.delimiter = ',', .quotechar = '"'}});
    std::vector<cAppointment> out;
    std::size_t skipped = 0;
    while (auto record = reader.next()) {
        if (record->size() < k_fields) {
            // Empty records are passed over without being counted in the warning.
            if (!record->empty()) ++skipped;
            continue;
        }
        cAppointment a;
        for (std::size_t i = 0; i < k_fields; ++i) a.fields[i] = std::move((*record)[i]);
        out.push_back(std::move(a));
    }
    if (skipped > 0) _log.warning("{} line(s) of fewer than {} fields skipped", skipped, k_fields);
    return out;
}

fs::path transfer_file() { return qzTools::qzPaths().home_dir() / ".quorel" / "tmp" / "korganizer2quorel.csv"; }

std::optional<std::vector<cAppointment>> fetch_appointments(const std::string& program, const cFetchOptions& options)
{
    std::error_code ec;
    // Removed before the run, so that yesterday's events are not taken for today's when the tool
    // writes nothing.
    fs::remove(options.file, ec);  // a missing file is no error
    if (ec) _log.warning("cannot remove the old transfer file [{}]: {}", options.file.string(), ec.message());
    fs::create_directories(options.file.parent_path(), ec);
    const auto run = qzShellAPI::run_process(
        {program, "--view", "--export-type", "csv", "--export-file", options.file.string()}, {.timeout = options.timeout});
    if (!run.started)
        _log.error("cannot run <{}>", program);
    else if (run.exit_code != 0)
        _log.warning("<{}> ended with exit code {}", program, run.exit_code);

    std::ifstream in(options.file, std::ios::binary);
    if (!in) {
        _log.error("cannot open the transfer file [{}]", options.file.string());
        return std::nullopt;
    }
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    auto found = parse_appointments(bytes);
    _log.info("{} appointment(s) in [{}]", found.size(), options.file.string());
    return found;
}

}  // namespace qzAppointments
