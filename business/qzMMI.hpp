#pragma once
// The MMI drug database (Gelbe Liste, "mmi PHARMINDEX"), a Windows program,
// run natively or under WINE: the transfer CSV file it writes with the
// drugs the user chose, the BDT file of pharmacy numbers (PZN) it reads for
// an interaction check, and the date file of its drug data.
//
// The program runs as an argument vector; the waiting runs block their
// caller (GUI callers run them off the GUI thread). Logger "qz.meds".

#include "qzDrugDataSources.hpp"
#include "qzTools.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qzMMI {

namespace fs = std::filesystem;

// ---- the transfer CSV file --------------------------------------------------------------

// The largest transfer file read (the drugs chosen in one run, some hundred
// bytes each): it is read whole before anything is stored.
inline constexpr std::uint64_t k_max_transfer_file_bytes = 16ull * 1024 * 1024;
// The largest data-date file read (two dates).
inline constexpr std::uint64_t k_max_data_date_file_bytes = 64ull * 1024;

// One drug line: texts, the yes/no fields as bool, "wirkstoffe" as the list
// of its trimmed names, and under "list_of_values_of_unknown_fields" the
// cells beyond the 44th.
using cMmiValue = std::variant<std::string, bool, std::vector<std::string>>;
using cMmiRecord = std::map<std::string, cMmiValue>;

const std::vector<std::string>& csv_field_names();     // the 44, in file order
const std::vector<std::string>& csv_yes_no_fields();   // the 16 true exactly for a trimmed "T"

// The record of one CSV line's cells (already decoded): missing trailing
// cells read as empty (false, an empty list).
cMmiRecord record_from_cells(const std::vector<std::string>& cells);
// Every record of the CSV bytes (cp1250; ";" separated, '"' quoted, no
// header); std::runtime_error for bytes that are not cp1250.
std::vector<cMmiRecord> parse_csv(std::string_view bytes);

// Typed access to a record.
std::string text(const cMmiRecord& r, const std::string& key);
bool yes(const cMmiRecord& r, const std::string& key);
std::vector<std::string> list(const cMmiRecord& r, const std::string& key);

class cGelbeListeCSVFile {
public:
    static constexpr const char* version = "Gelbe Liste/MMI v8.2 CSV file interface";
    static constexpr const char* default_transfer_file = "c:\\rezept.txt";
    static constexpr const char* encoding = "cp1250";

    // Reads the file (a regular one of at most k_max_transfer_file_bytes);
    // std::runtime_error when it cannot be read or is refused.
    explicit cGelbeListeCSVFile(const std::optional<fs::path>& filename = {});
    ~cGelbeListeCSVFile();
    cGelbeListeCSVFile(const cGelbeListeCSVFile&) = delete;
    cGelbeListeCSVFile& operator=(const cGelbeListeCSVFile&) = delete;

    // The next drug line, none at the end; std::runtime_error for bytes
    // that are not cp1250.
    std::optional<cMmiRecord> next();
    // Closes the file (errors ignored), then with `truncate` empties it
    // (never through a symbolic link, nor anything but a regular file).
    void close(bool truncate = true);

    const fs::path& filename() const { return m_filename; }

private:
    fs::path m_filename;
    std::istringstream m_in;                        // the file's bytes
    std::unique_ptr<qzTools::cCsvReader> m_reader;  // reads m_in
};

// ---- the interaction file -----------------------------------------------------------------

// "0156210#1234567\r\n": the length counts 8 plus the PZN (MMI's own rule).
std::string bdt_line(std::string_view pzn);

// ---- the couplings ------------------------------------------------------------------------

struct cDataDate {
    std::string data;           // date of the drug data
    std::string online_update;  // date of the last online price update
};

class cGelbeListeWindowsInterface : public qzDrugDataSources::cDrugDataSourceInterface {
public:
    static constexpr const char* version = "Gelbe Liste/MMI v8.2 interface";
    static constexpr const char* encoding = "cp1250";

    cGelbeListeWindowsInterface();

    // The version of the drug data as "Daten: <data>, Preise (Onlineupdate): <update>".
    std::optional<std::string> get_data_source_version() override;
    // "?" for both dates when the program or the date file failed.
    cDataDate get_data_date(bool force_reload = false);
    std::int64_t create_data_source_entry() override;
    bool switch_to_frontend(bool blocking = false) override { return switch_to_frontend(blocking, std::nullopt); }
    // `cmd`: the whole command to run instead of the program with its switches.
    bool switch_to_frontend(bool blocking, const std::optional<std::vector<std::string>>& cmd);

    // Runs MMI, then reads and checks the whole transfer file before it
    // stores anything, and stores every chosen drug with its components in
    // one transaction: a line that cannot be read or stored gives a failure
    // naming it, and nothing is imported. The transfer file is emptied
    // however the import ends. Database errors other than a conflict are
    // thrown, after the rollback.
    //
    // The transfer, interaction and data-date files lie where another
    // program writes too: they are read only as regular files of a bounded
    // size, and emptied or written never through a symbolic link.
    qzResult::cResult<qzDrugDataSources::cImported> import_drugs() override;
    bool check_interactions(const qzDrugDataSources::cIntakes& substance_intakes) override;
    bool show_info_on_drug(const std::optional<qzMedication::cSubstanceIntakeEntry>& substance_intake) override;
    bool show_info_on_substance(const std::optional<qzMedication::cSubstanceIntakeEntry>& substance_intake) override;

    // The program and the arguments before the switches ("wine" and the
    // program under WINE).
    std::vector<std::string> program;
    std::vector<std::string> start_switches;
    fs::path transfer_file;     // the CSV file MMI writes
    fs::path interaction_file;  // the BDT file the client writes
    fs::path data_date_file;

protected:
    struct cWine {};
    explicit cGelbeListeWindowsInterface(cWine);

private:
    bool run(std::vector<std::string> args, bool blocking);
    std::optional<cDataDate> m_data_date;
};

class cGelbeListeWineInterface : public cGelbeListeWindowsInterface {
public:
    cGelbeListeWineInterface();
};

}  // namespace qzMMI
