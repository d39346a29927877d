#pragma once
// Today's appointments from the desktop calendar. Its command-line tool
// exports the day's events into a CSV transfer file, one event a line,
// which is read here.
//
// The transfer file is written by another program and so untrusted: its
// reader never fails on what the file holds (bytes that are no UTF-8 are
// replaced, lines of fewer than eight fields skipped). fetch_appointments
// waits for the outside program: call it on a worker.

#include <array>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qzAppointments {

// The calendar's export tool and the calendar itself.
inline constexpr const char* k_export_program = "konsolekalendar";
inline constexpr const char* k_calendar_program = "korganizer";

// One event: the first eight fields of its line. Field 1 is its start, 2
// and 4 are further times, 5 its title (which names the patient), 6 its
// place, 7 its comment and 8 the calendar's key of the event; 3 is not
// used.
struct cAppointment {
    std::array<std::string, 8> fields;
    // Field n, counted from 1 as the file's fields are.
    const std::string& field(int n) const { return fields.at(static_cast<std::size_t>(n - 1)); }
    bool operator==(const cAppointment&) const = default;
};

// The events of the file's bytes, in file order: read as UTF-8 with
// undecodable bytes replaced, any of CR LF, CR and LF ending a line, as
// comma-separated values quoted with double quotes. A line of fewer than
// eight fields gives no event; fields after the eighth are dropped.
std::vector<cAppointment> parse_appointments(std::string_view bytes);

// ~/.quorel/tmp/korganizer2quorel.csv
std::filesystem::path transfer_file();

struct cFetchOptions {
    std::filesystem::path file = transfer_file();
    // A tool that runs longer is killed; what it wrote is read all the same.
    std::chrono::milliseconds timeout = std::chrono::seconds(60);
};
// Removes the old transfer file, runs `program` (a path, or a name looked
// up in PATH) with the arguments --view, --export-type, csv,
// --export-file and the file, each one argument and without a shell, and
// waits for it. The events of the file it wrote; none when there is no
// file to read (the tool failed, wrote nothing, or is missing).
std::optional<std::vector<cAppointment>> fetch_appointments(const std::string& program,
                                                            const cFetchOptions& options = {});

}  // namespace qzAppointments
