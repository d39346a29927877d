/*
 * Couples the program to the MMI PHARMINDEX drug database, natively on Windows or through WINE, by
 * running it and exchanging files. The start switches, transfer file, interaction file and data
 * date file are set by the constructors and used by all later calls. For an import the transfer
 * file is emptied, MMI runs until the user is done, the semicolon-separated lines are decoded into
 * records and checked, and the drugs are stored in one unit of work. Interaction checks go the
 * other way: PZNs are written to a file before MMI is started.
 */
#include "qzMMI.hpp"

#include "qzATC.hpp"
#include "qzFileAccess.hpp"
#include "qzI18N.hpp"
#include "qzLog2.hpp"
#include "qzPG2Runners.hpp"
#include "qzShellAPI.hpp"
#include "qzTools.hpp"
#include "qzUnitOfWork.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <sstream>
#include <system_error>

namespace qzMMI {

namespace {

const qzLog2::cLogger _log("qz.meds");

using qzMedication::cSubstanceIntakeEntry;
using qzValue::cValue;

// Serves both couplings: as the program itself on native Windows, and as the argument of wine in
// the WINE coupling.
constexpr const char* k_windows_binary = "C:\\Programme\\MMI PHARMINDEX\\glwin.exe";

// An unset HOME gives an empty path. Paths built on it are then relative, and empty_file refuses
// them.
fs::path home()
{
    const char* h = std::getenv("HOME");
    return fs::path(h ? h : "");
}

// Shared by all the CSV readers here, so that the import, parse_csv and cGelbeListeCSVFile split
// and decode a line alike.
qzTools::cCsvOptions csv_options()
{
    return {.dialect = {.delimiter = ';', .quotechar = '"'}, .encoding = cGelbeListeCSVFile::encoding};
}

// Empties (creates) the file; false when that fails. A path that is not
// absolute here (a Windows path on this system) is refused: it would land
// in whatever the working directory is.
bool empty_file(const fs::path& path)
{
    if (!path.is_absolute()) {
        _log.error("not an absolute path on this system: [{}]", path.string());
        return false;
    }
    std::error_code ec;
    // The error code is not looked at: if the directory is still missing, opening the file below
    // fails and that is logged.
    fs::create_directories(path.parent_path(), ec);
    try {
        qzFileAccess::open_for_rewrite(path);
        return true;
    } catch (const std::exception& e) {
        _log.error("cannot empty [{}]: {}", path.string(), e.what());
        return false;
    }
}

// Empties the file when the scope ends, however the import ends: the next
// selection in MMI starts from an empty file anyway.
struct cEmptiedAtEnd {
    // A reference, so the path must outlive this object. import_drugs passes a member of the
    // interface.
    const fs::path& file;
    ~cEmptiedAtEnd()
    {
        // Nothing may leave a destructor: an exception here during the unwinding of another one
        // would end the program.
        try {
            qzFileAccess::open_for_rewrite(file);
        } catch (const std::exception& e) {
            _log.warning("cannot empty MMI transfer file [{}]: {}", file.string(), e.what());
        }
    }
};

bool has_control_character(std::string_view s)
{
    return std::any_of(s.begin(), s.end(), [](char c) {
        // Where char is signed, the bytes of an umlaut in UTF-8 are negative and would count as
        // below 0x20. The cast keeps them apart from real control characters.
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7F;
    });
}

// Digits with at most one comma or point between them: "0,5" and "400" pass; ",5", "5,",
// "1.000,5", a sign and an empty text do not.
bool is_number(std::string_view s)
{
    bool digit = false, sep = false;
    for (char c : s) {
        if (std::isdigit(static_cast<unsigned char>(c)))
            digit = true;
        else if ((c == ',' || c == '.') && digit && !sep)
            sep = true;
        else
            return false;
    }
    // The test of digit comes first because back() must not be called on an empty text.
    return digit && s.back() != ',' && s.back() != '.';
}

// One drug line of the transfer file, checked before anything is stored.
struct cChosenDrug {
    // The line its record starts on, counted from 1, for messages to the user.
    std::size_t line = 0;
    std::string brand;
    std::string preparation;
    std::string atc;  // empty: none
    // Stored as NULL when empty, like the ATC.
    std::string pzn;
    std::vector<std::string> substances;
    qzValue::cNumeric amount;  // of each substance
    // Includes the reference quantity, as in "mg/5ml"; "*?*" when unknown.
    std::string unit;
};

// The drug of one CSV line, or why it cannot be imported. Medical aids and
// other medical products are none.
qzResult::cResult<std::optional<cChosenDrug>> chosen_drug(const cMmiRecord& line, std::size_t line_no)
{
    using cRes = qzResult::cResult<std::optional<cChosenDrug>>;
    // text() gives an empty string for an absent field, so a short line gets as far as the checks
    // below.
    const auto name = text(line, "name");
    const auto form = text(line, "darreichungsform");
    _log.debug("importing drug: {} {}", name, form);
    if (yes(line, "hilfsmittel")) {
        _log.debug("skipping Hilfsmittel");
        // Success without a drug: the caller passes over the line and goes on, whereas a failure
        // ends the whole import.
        return cRes::success(std::nullopt);
    }
    if (yes(line, "erstattbares_medizinprodukt")) {
        _log.debug("skipping sonstiges Medizinprodukt");
        return cRes::success(std::nullopt);
    }
    // The amount 99999 and the unit "*?*" stand for an unknown strength. They stay unless the
    // block below finds exactly one substance with a readable number.
    cChosenDrug d{.line = line_no,
                  .brand = std::string(qzTools::trim_ascii(name)),
                  .preparation = std::string(qzTools::trim_ascii(form)),
                  .atc = std::string(qzTools::trim_ascii(text(line, "atc"))),
                  .pzn = std::string(qzTools::trim_ascii(text(line, "pzn"))),
                  .substances = list(line, "wirkstoffe"),
                  .amount = qzValue::cNumeric("99999"),
                  .unit = "*?*"};
    // The preparation is part of what import_drugs looks a drug up by, so it is given a value here
    // rather than left empty.
    if (d.preparation.empty()) d.preparation = qzI18N::tr("units");
    // The line gives one strength per drug: it belongs to a single
    // substance; with several the strengths are unknown.
    const auto menge = qzTools::trim_ascii(text(line, "wirkstoffmenge"));
    const auto number = qzTools::input2decimal(std::string_view(menge));
    // is_number is asked as well as the conversion, so an amount written with two separators, such
    // as "1.000,5", leaves the strength unknown.
    if (d.substances.size() == 1 && is_number(menge) && number.ok && number.value) {
        d.amount = qzValue::cNumeric(number.value->text());
        d.unit = qzTools::trim_ascii(text(line, "wirkstoffeinheit"));
        const auto bezug = qzTools::trim_ascii(text(line, "wirkstoffmenge_bezug"));
        const auto bezug_unit = qzTools::trim_ascii(text(line, "wirkstoffmenge_bezugseinheit"));
        // With "mg", "5" and "ml" the unit becomes "mg/5ml". A reference quantity of 1 or none is
        // left out, which gives "mg/ml".
        if (!bezug_unit.empty()) d.unit += "/" + (bezug.empty() || bezug == "1" ? "" : bezug) + bezug_unit;
        // A number without any unit keeps its amount; only the unit is marked unknown.
        if (d.unit.empty()) d.unit = "*?*";
    }
    auto refused = [&](const std::string& why) {
        return cRes::failure(qzI18N::subst(qzI18N::tr("line %s: %s"), {std::to_string(line_no), why}));
    };
    // The name was trimmed above, so one made of blanks alone is refused too.
    if (d.brand.empty()) return refused(qzI18N::tr("a drug without a name"));
    // A control character would cut a text short on its way into the
    // database, or make two lines of one.
    for (const auto* t : {&d.brand, &d.preparation, &d.atc, &d.pzn, &d.unit})
        if (has_control_character(*t)) return refused(qzI18N::tr("a control character in a field"));
    for (const auto& sub : d.substances)
        if (has_control_character(sub)) return refused(qzI18N::tr("a control character in a field"));
    // Moved, since the substances and texts are not needed here any more.
    return cRes::success(std::move(d));
}

// Every drug of the transfer file, all lines decoded and checked, or why
// not, naming the first line at fault.
qzResult::cResult<std::vector<cChosenDrug>> read_chosen_drugs(const fs::path& file)
{
    using cRes = qzResult::cResult<std::vector<cChosenDrug>>;
    std::string bytes;
    try {
        // The size limit keeps an oversized file from being taken into memory whole.
        bytes = qzFileAccess::read_whole(file, {.max_bytes = k_max_transfer_file_bytes});
    } catch (const qzFileAccess::cRefusedFileError& e) {
        // Only an exceeded size gets a message of its own, with the limit; other refusals pass on
        // the text of the exception.
        return cRes::failure(e.why() == qzFileAccess::eRefusal::too_large
                                 ? qzI18N::subst(qzI18N::tr("the transfer file [%s] is larger than %s"),
                                                 {file.string(), qzFileAccess::size_text(e.limit())})
                                 : std::string(e.what()));
    } catch (const std::system_error& e) {
        return cRes::failure(qzI18N::subst(qzI18N::tr("cannot read [%s]: %s"), {file.string(), e.what()}));
    }
    // Counts the lines handed to the reader, which can be more than the records: a quoted field
    // may run over a line break.
    std::size_t line_no = 0;
    std::size_t at = 0;
    qzTools::cCsvReader reader(
        [&bytes, &at, &line_no]() -> std::optional<std::string> {
            // After a final line break at equals the size, so no extra empty line is handed out.
            if (at >= bytes.size()) return std::nullopt;
            const auto end = bytes.find('\n', at);
            // A last line without a line break is taken up to the end of the text.
            std::string line = bytes.substr(at, end == std::string::npos ? std::string::npos : end - at);
            at = end == std::string::npos ? bytes.size() : end + 1;
            ++line_no;
            return line;
        },
        csv_options());
    std::vector<cChosenDrug> out;
    while (true) {
        const std::size_t first_line = line_no + 1;
        std::optional<std::vector<std::string>> cells;
        try {
            cells = reader.next();
        } catch (const std::runtime_error& e) {
            // Here line_no is the last line fetched, the one the reader was working on when it
            // gave up.
            return cRes::failure(qzI18N::subst(qzI18N::tr("line %s: %s"), {std::to_string(line_no), e.what()}));
        }
        if (!cells) break;
        if (cells->empty()) continue;  // a blank line
        auto drug = chosen_drug(record_from_cells(*cells), first_line);
        // The first faulty line discards the drugs already collected; the caller has stored
        // nothing so far.
        if (!drug.ok()) return cRes::failure(drug.message());
        // The inner value is none for a medical aid or other medical product, which is dropped
        // here.
        if (drug.value()) out.push_back(std::move(*drug.value()));
    }
    return cRes::success(std::move(out));
}

}  // namespace

// ---- CSV ---------------------------------------------------------------------------------------

const std::vector<std::string>& csv_field_names()
{
    // The order is that of the cells in a line, as record_from_cells assigns names by position: a
    // name added or removed in the middle shifts the meaning of all cells after it.
    static const std::vector<std::string> names{
        "name", "packungsgroesse", "darreichungsform", "packungstyp", "festbetrag", "avp", "hersteller",
        "rezepttext", "pzn", "status_vertrieb", "status_rezeptpflicht", "status_fachinfo", "btm", "atc",
        "anzahl_packungen", "zuzahlung_pro_packung", "einheit", "schedule_morgens", "schedule_mittags",
        "schedule_abends", "schedule_nachts", "status_dauermedikament", "status_hausliste", "status_negativliste",
        "ik_nummer", "status_rabattvertrag", "wirkstoffe", "wirkstoffmenge", "wirkstoffeinheit",
        "wirkstoffmenge_bezug", "wirkstoffmenge_bezugseinheit", "status_import", "status_lifestyle",
        "status_ausnahmeliste", "packungsmenge", "apothekenpflicht", "status_billigere_packung", "rezepttyp",
        "besonderes_arzneimittel", "t_rezept_pflicht", "erstattbares_medizinprodukt", "hilfsmittel",
        "hzv_rabattkennung", "hzv_preis"};
    return names;
}

const std::vector<std::string>& csv_yes_no_fields()
{
    // Each name must be spelled as in csv_field_names(), or its cell is kept as text and yes()
    // answers false for it.
    static const std::vector<std::string> names{
        "status_rezeptpflicht", "status_fachinfo", "btm", "status_dauermedikament", "status_hausliste",
        "status_negativliste", "status_rabattvertrag", "status_import", "status_lifestyle", "status_ausnahmeliste",
        "apothekenpflicht", "status_billigere_packung", "besonderes_arzneimittel", "t_rezept_pflicht",
        "erstattbares_medizinprodukt", "hilfsmittel"};
    return names;
}

// The record has an entry for every known field, whatever the length of the line: missing cells
// count as empty, and surplus ones are collected under a key of their own.
cMmiRecord record_from_cells(const std::vector<std::string>& cells)
{
    const auto& names = csv_field_names();
    const auto& yes_no = csv_yes_no_fields();
    cMmiRecord r;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string cell = i < cells.size() ? cells[i] : std::string();
        const auto& key = names[i];
        if (std::find(yes_no.begin(), yes_no.end(), key) != yes_no.end()) {
            // Only a capital "T" means yes; an empty or missing cell and any other text mean no.
            r[key] = qzTools::trim_ascii(cell) == "T";
        } else if (key == "wirkstoffe") {
            // The substances share one quoted cell, separated by the same semicolon that separates
            // fields outside quotes. Empty parts are dropped: "A; ;B" gives A and B.
            std::vector<std::string> substances;
            if (!qzTools::trim_ascii(cell).empty()) {
                std::size_t from = 0;
                while (true) {
                    const auto at = cell.find(';', from);
                    // For the last part at is npos; the huge count that results is cut to the end
                    // of the cell by substr.
                    const std::string name(qzTools::trim_ascii(std::string_view(cell).substr(from, at - from)));
                    if (!name.empty()) substances.push_back(name);
                    if (at == std::string::npos) break;
                    from = at + 1;
                }
            }
            r[key] = std::move(substances);
        } else {
            r[key] = cell;
        }
    }
    // Without this test the start of the range would lie beyond the end of a short line.
    if (cells.size() > names.size())
        r[std::string(qzTools::unknown_fields_key)] =
            std::vector<std::string>(cells.begin() + static_cast<std::ptrdiff_t>(names.size()), cells.end());
    return r;
}

// Decodes only: medical aids stay in, and none of the checks of chosen_drug are made. An error of
// the reader goes to the caller.
std::vector<cMmiRecord> parse_csv(std::string_view bytes)
{
    std::istringstream in{std::string(bytes)};
    qzTools::cCsvReader reader(in, csv_options());
    std::vector<cMmiRecord> out;
    while (auto cells = reader.next()) {
        if (cells->empty()) continue;  // a blank line
        out.push_back(record_from_cells(*cells));
    }
    return out;
}

// An absent key and a field of another kind both give an empty text, so callers cannot tell either
// from an empty cell.
std::string text(const cMmiRecord& r, const std::string& key)
{
    auto it = r.find(key);
    if (it == r.end()) return {};
    if (auto s = std::get_if<std::string>(&it->second)) return *s;
    return {};
}

// False as well for an absent key or a field that holds no yes/no value.
bool yes(const cMmiRecord& r, const std::string& key)
{
    auto it = r.find(key);
    if (it == r.end()) return false;
    if (auto b = std::get_if<bool>(&it->second)) return *b;
    return false;
}

// Meant for fields held as lists, such as "wirkstoffe"; for a field held as text the result is
// empty, not a list of one.
std::vector<std::string> list(const cMmiRecord& r, const std::string& key)
{
    auto it = r.find(key);
    if (it == r.end()) return {};
    if (auto l = std::get_if<std::vector<std::string>>(&it->second)) return *l;
    return {};
}

// Takes the whole file into memory, so later changes to it, even its emptying, do not affect the
// records still to come. A file that cannot be read raises std::runtime_error naming the path.
cGelbeListeCSVFile::cGelbeListeCSVFile(const std::optional<fs::path>& filename)
    : m_filename(filename.value_or(fs::path(default_transfer_file)))
{
    _log.info("{}", version);
    _log.info("reading Gelbe Liste/MMI drug data from [{}]", m_filename.string());
    try {
        m_in.str(qzFileAccess::read_whole(m_filename, {.max_bytes = k_max_transfer_file_bytes}));
    } catch (const std::exception& e) {
        throw std::runtime_error("cannot read Gelbe Liste/MMI transfer file [" + m_filename.string() + "]: " + e.what());
    }
    // Made after m_in is filled, since the reader draws its lines from that stream.
    m_reader = std::make_unique<qzTools::cCsvReader>(m_in, csv_options());
}

cGelbeListeCSVFile::~cGelbeListeCSVFile()
{
    // Leaves the contents of the file alone; emptying it takes an explicit close(true).
    close(false);
}

std::optional<cMmiRecord> cGelbeListeCSVFile::next()
{
    // After close() there is no reader, which looks like the end of the file to the caller.
    if (!m_reader) return std::nullopt;
    while (auto cells = m_reader->next()) {
        if (cells->empty()) continue;
        return record_from_cells(*cells);
    }
    return std::nullopt;
}

void cGelbeListeCSVFile::close(bool truncate)
{
    // The reader goes before the stream it reads from is cleared. A second call does no harm, as
    // resetting an empty pointer is allowed.
    m_reader.reset();
    m_in.str({});
    if (truncate) {
        try {
            qzFileAccess::open_for_rewrite(m_filename);
        } catch (const std::exception& e) {
            // Only logged, because the records were already read and closing is not to fail over
            // this.
            _log.warning("cannot empty MMI transfer file [{}]: {}", m_filename.string(), e.what());
        }
    }
}

std::string bdt_line(std::string_view pzn)
{
    // The leading three digits count themselves, "6210", "#" and the PZN, but not the line end: a
    // PZN of 8 characters gives 3 + 4 + 1 + 8 = 16, written "016".
    return fmt::format("{:03d}6210#{}\r\n", 8 + pzn.size(), pzn);
}

// ---- couplings ---------------------------------------------------------------------------------

cGelbeListeWindowsInterface::cGelbeListeWindowsInterface(cWine)
{
}

cGelbeListeWindowsInterface::cGelbeListeWindowsInterface()
{
    _log.info("{} (native Windows)", version);
    const fs::path transfer_dir = home() / ".quorel" / "tmp";
    program = {k_windows_binary};
    start_switches = {"-KEEPBACKGROUND", "-PRESCRIPTIONFILE", transfer_dir.string(), "-CLOSETOTRAY"};
    // Lies in the directory given with -PRESCRIPTIONFILE above; the two must be changed together.
    transfer_file = transfer_dir / "rezept.txt";
    interaction_file = transfer_dir / "qz2mmi.bdt";
    data_date_file = "C:\\Programme\\MMI PHARMINDEX\\datadate.txt";
}

// Goes through the tagged base constructor, which sets no paths, so all five settings must be made
// here.
cGelbeListeWineInterface::cGelbeListeWineInterface() : cGelbeListeWindowsInterface(cWine{})
{
    _log.info("{} (WINE extension)", version);
    const fs::path temp = home() / ".wine" / "drive_c" / "windows" / "temp";
    program = {"wine", k_windows_binary};
    start_switches = {"-PRESCRIPTIONFILE c:\\windows\\temp\\mmi2qz.csv -KEEPBACKGROUND"};
    // The same file that the start switch calls c:\windows\temp\mmi2qz.csv, seen from outside
    // WINE. A change to one needs the same change to the other.
    transfer_file = temp / "mmi2qz.csv";
    interaction_file = temp / "qz2mmi.bdt";
    data_date_file = home() / ".wine" / "drive_c" / "Programme" / "MMI PHARMINDEX" / "datadate.txt";
}

// Works on a copy of program, so the arguments of one call do not pile up for the next. Callers
// that read a file MMI writes pass blocking as true.
bool cGelbeListeWindowsInterface::run(std::vector<std::string> args, bool blocking)
{
    std::vector<std::string> argv = program;
    argv.insert(argv.end(), args.begin(), args.end());
    return qzShellAPI::run_words({.words = argv, .background = !blocking}, {.blocking = blocking});
}

// Runs MMI on the first call and on a forced reload, otherwise answers from m_data_date. A failure
// gives "?" for both dates and is not kept, so the next call asks again.
cDataDate cGelbeListeWindowsInterface::get_data_date(bool force_reload)
{
    if (m_data_date && !force_reload) return *m_data_date;
    // Dropped before asking, so a failed reload does not leave the old dates behind as if they
    // were current.
    m_data_date.reset();
    const cDataDate unknown{"?", "?"};
    // Emptied first, so that dates from an earlier query cannot be taken for the answer to this
    // one.
    if (!empty_file(data_date_file)) {
        _log.error("problem querying the MMI drug database for version information: cannot create [{}]",
                   data_date_file.string());
        return unknown;
    }
    // Must block: the file is read right after.
    if (!run({"-DATADATE"}, true)) {
        _log.error("problem querying the MMI drug database for version information");
        return unknown;
    }
    std::string data, update;
    try {
        std::istringstream in(qzFileAccess::read_whole(data_date_file, {.max_bytes = k_max_data_date_file_bytes}));
        // Also catches the case that MMI ran but wrote nothing, as the file is then still empty.
        if (!std::getline(in, data) || !std::getline(in, update)) throw std::runtime_error("fewer than two lines");
    } catch (const std::exception& e) {
        _log.error("problem querying the MMI drug database for version information: cannot read [{}]: {}",
                   data_date_file.string(), e.what());
        return unknown;
    }
    // At most ten characters of each line are kept, which drops anything that follows a date of
    // that length, a carriage return included.
    m_data_date = cDataDate{qzTools::trim_ascii(data.substr(0, 10)), qzTools::trim_ascii(update.substr(0, 10))};
    return *m_data_date;
}

// Has a value in every case, which is why callers dereference it unchecked; after a failed query
// it reads "Daten: ?, Preise (Onlineupdate): ?". May start MMI and wait for it.
std::optional<std::string> cGelbeListeWindowsInterface::get_data_source_version()
{
    const auto d = get_data_date();
    return qzI18N::subst("Daten: %s, Preise (Onlineupdate): %s", {d.data, d.online_update});
}

std::int64_t cGelbeListeWindowsInterface::create_data_source_entry()
{
    // Stores the entry without a unit of work. import_drugs uses the form that takes its unit,
    // with the same texts, so there the entry belongs to the same transaction as the drugs.
    return qzMedication::create_data_source(
        "Medikamentendatenbank \"mmi PHARMINDEX\" (Gelbe Liste)", "GL/MMI", *get_data_source_version(),
        std::string("Medizinische Medien Informations GmbH, Am Forsthaus Gravenbruch 7, 63263 Neu-Isenburg"),
        std::string("de"));
}

// A given cmd replaces the whole command line, so it must begin with the program; without one,
// program and start_switches are used.
bool cGelbeListeWindowsInterface::switch_to_frontend(bool blocking,
                                                     const std::optional<std::vector<std::string>>& cmd)
{
    // What the file holds afterwards then comes from this run of MMI and not from an earlier
    // selection.
    if (!empty_file(transfer_file)) {
        _log.error("problem creating GL/MMI <-> Quorel exchange file");
        return false;
    }
    const bool ok = cmd ? qzShellAPI::run_words({.words = *cmd, .background = !blocking}, {.blocking = blocking})
                        : run(start_switches, blocking);
    if (!ok) {
        _log.error("problem switching to the MMI drug database");
        return false;
    }
    return true;
}

qzResult::cResult<qzDrugDataSources::cImported> cGelbeListeWindowsInterface::import_drugs()
{
    using cRes = qzResult::cResult<qzDrugDataSources::cImported>;
    using qzPG2::cArgs;
    using qzPG2::cQuery;
    // Removes PZNs left by an earlier interaction check. The result is not needed: the import
    // itself does not read this file.
    empty_file(interaction_file);
    // Blocking, because the transfer file is read as soon as the user has finished choosing.
    if (!switch_to_frontend(true)) return cRes::failure(qzI18N::tr("MMI could not be run: no drugs imported."));
    // From here on every way out empties the transfer file, error returns and exceptions included.
    const cEmptiedAtEnd emptied{transfer_file};

    // The whole file first: a line that cannot be read stores nothing.
    _log.info("reading Gelbe Liste/MMI drug data from [{}]", transfer_file.string());
    // Works in memory only, so a faulty line ends the import before any transaction is open.
    const auto chosen = read_chosen_drugs(transfer_file);
    if (!chosen.ok()) {
        _log.error("MMI transfer file [{}]: {}", transfer_file.string(), chosen.message());
        return cRes::failure(qzI18N::subst(qzI18N::tr("The drugs chosen in MMI cannot be read, none was imported: %s"),
                                           {chosen.message()}));
    }
    // Asks MMI for its data date: before the transaction, which must not
    // wait for a program.
    const auto version = *get_data_source_version();

    // Then one unit: every drug with its components, or nothing. Read
    // committed, so that a substance another workstation adds meanwhile is
    // found rather than failing the import.
    qzUnitOfWork::cUnitOfWork unit({.read_committed = true});
    // Used before the commit or when the commit fails.
    auto failed = [](const std::string& message) {
        return cRes::failure(qzI18N::subst(qzI18N::tr("The drugs chosen in MMI were not imported: %s"), {message}));
    };
    const auto data_source =
        qzMedication::create_data_source(unit, "Medikamentendatenbank \"mmi PHARMINDEX\" (Gelbe Liste)", "GL/MMI",
                                         version,
                                         std::string("Medizinische Medien Informations GmbH, Am Forsthaus "
                                                     "Gravenbruch 7, 63263 Neu-Isenburg"),
                                         std::string("de"));
    // The first value of the first row of the last statement; none for no row.
    std::string failure;
    // None has two meanings: with failure empty the statement gave no row, otherwise it failed.
    // Callers must look at failure before they try another statement.
    auto first_pk = [&](const qzPG2::cQueries& queries) -> std::optional<std::int64_t> {
        auto r = unit.run(queries, {.return_data = true});
        if (!r.ok()) {
            failure = r.message();
            return std::nullopt;
        }
        if (!r.value().rows || r.value().rows->empty()) return std::nullopt;
        return r.value().rows->front()[0].as_int();
    };
    std::vector<std::int64_t> drugs;
    for (const auto& d : chosen.value()) {
        const cArgs brand{{"brand", d.brand}, {"prep", d.preparation}};
        // Name and preparation identify a drug, in any letter case. If several rows match, the one
        // with the lowest pk is taken.
        auto pk = first_pk({cQuery("SELECT pk FROM ref.branded_drug WHERE lower(description) = lower(%(brand)s) "
                                   "AND lower(preparation) = lower(%(prep)s) ORDER BY pk LIMIT 1",
                                   brand)});
        // Inserts only when the search worked and found nothing, not when it failed.
        if (!pk && failure.empty())
            pk = first_pk({cQuery("INSERT INTO ref.branded_drug (description, preparation) "
                                  "VALUES (%(brand)s, %(prep)s) RETURNING pk",
                                  brand)});
        if (!pk) return failed(failure.empty() ? qzI18N::subst(qzI18N::tr("line %s: the drug cannot be stored"),
                                                               {std::to_string(d.line)})
                                               : failure);
        // A drug a patient takes keeps what the record shows of it.
        const auto updated = first_pk({cQuery(
            "UPDATE ref.branded_drug SET is_fake = false, atc_code = qz.nullify_empty_string(%(atc)s::text), "
            "external_code_type = 'DE-PZN', external_code = qz.nullify_empty_string(%(pzn)s::text), "
            "fk_data_source = %(source)s WHERE pk = %(pk)s AND NOT ref.brand_is_in_use(pk) RETURNING pk",
            cArgs{{"atc", d.atc}, {"pzn", d.pzn}, {"source", data_source}, {"pk", *pk}})});
        // Looks at failure and not at updated: no row is a regular result here, as the condition
        // leaves out drugs in use.
        if (!failure.empty()) return failed(failure);
        if (!updated) _log.info("drug [{}] is taken by patients: its codes are left as they are", d.brand);
        if (!d.atc.empty()) qzATC::propagate_atc(unit, d.brand, d.atc);

        // A drug without substances is stored all the same, just without components.
        for (const auto& name : d.substances) {
            // The drug's ATC goes with its only substance.
            const std::string atc = d.substances.size() == 1 ? d.atc : std::string();
            const cArgs substance{{"desc", name},
                                  {"amount", qzValue::cValue(d.amount)},
                                  {"unit", d.unit},
                                  {"atc", atc}};
            // Amount and unit belong to the identity: one substance at 400 mg and at 600 mg makes
            // two rows. IS NOT DISTINCT FROM lets a NULL unit match, which a plain comparison
            // never does.
            const cQuery find("SELECT pk FROM ref.consumable_substance WHERE lower(description) = lower(%(desc)s) "
                              "AND amount = %(amount)s::numeric "
                              "AND unit IS NOT DISTINCT FROM qz.nullify_empty_string(%(unit)s::text)",
                              substance);
            auto pk_substance = first_pk({find});
            // On a conflict the insert gives no row and no error, so pk_substance stays none with
            // failure empty, and that leads to the second search below.
            if (!pk_substance && failure.empty())
                pk_substance = first_pk({cQuery("INSERT INTO ref.consumable_substance (description, atc_code, amount, "
                                                "unit) VALUES (%(desc)s, qz.nullify_empty_string(%(atc)s::text), "
                                                "%(amount)s::numeric, qz.nullify_empty_string(%(unit)s::text)) "
                                                "ON CONFLICT DO NOTHING RETURNING pk",
                                                substance)});
            // Another workstation stored it meanwhile: now it is seen.
            if (!pk_substance && failure.empty()) pk_substance = first_pk({find});
            // Reached without a message only if both searches and the insert gave no row.
            if (!pk_substance)
                return failed(failure.empty() ? qzI18N::subst(qzI18N::tr("line %s: the substance [%s] cannot be stored"),
                                                              {std::to_string(d.line), name})
                                              : failure);
            qzATC::propagate_atc(unit, name, atc.empty() ? std::nullopt : std::optional(atc));
            // No second component of the same substance (by name, ATC or key).
            if (auto r = unit.run({cQuery(
                    "INSERT INTO ref.lnk_substance2brand (fk_brand, fk_substance) SELECT %(brand)s, %(substance)s "
                    "WHERE NOT EXISTS (SELECT 1 FROM ref.v_drug_components WHERE pk_brand = %(brand)s AND ("
                    "lower(substance) = lower(%(name)s::text) "
                    "OR (%(atc)s::text <> '' AND lower(atc_substance) = lower(%(atc)s::text)) "
                    "OR pk_consumable_substance = %(substance)s)) ON CONFLICT DO NOTHING",
                    cArgs{{"brand", *pk}, {"substance", *pk_substance}, {"name", name}, {"atc", atc}})});
                !r.ok())
                return failed(r.message());
        }
        // Two lines with the same name and preparation end up at one row, whose pk is then listed
        // twice.
        drugs.push_back(*pk);
    }
    // A failed commit is reported like any other failure, and no drug is returned.
    if (auto committed = unit.commit(); !committed.ok()) return failed(committed.message());

    qzDrugDataSources::cImported out;
    for (const auto pk : drugs) {
        // Loaded only now because load_existing is not given the unit whose transaction held the
        // new rows.
        auto drug = qzMedication::cBrandedDrug::load_existing(pk);
        // The substances are taken before the drug is moved into the result on the next line.
        for (auto& sub : drug.components_as_substances()) out.substances.push_back(std::move(sub));
        out.drugs.push_back(std::move(drug));
    }
    return cRes::success(std::move(out));
}

// True also when there is nothing to compare, that is with fewer than two intakes or fewer than
// two usable PZNs; false only when the file cannot be written or MMI cannot be started.
bool cGelbeListeWindowsInterface::check_interactions(const qzDrugDataSources::cIntakes& substance_intakes)
{
    if (substance_intakes.size() < 2) return true;
    std::vector<std::string> pzns;
    for (const auto& e : substance_intakes) {
        // The file carries PZNs only, so intakes with another code type or none take no part in
        // the check.
        if (e.external_code_type().value_or("") != "DE-PZN") continue;
        const auto code = qzTools::trim_ascii(e.external_code().value_or(""));
        if (!code.empty()) pzns.push_back(code);
    }
    if (pzns.size() < 2) {
        _log.debug("fewer than 2 PZNs: no interaction check");
        return true;
    }
    std::error_code ec;
    fs::create_directories(interaction_file.parent_path(), ec);
    std::string lines;
    for (const auto& pzn : pzns) lines += bdt_line(pzn);
    try {
        // Written before MMI is started; switch_to_frontend empties the transfer file but leaves
        // this one as it is.
        qzFileAccess::rewrite_file(interaction_file, lines);
    } catch (const std::exception& e) {
        _log.error("cannot write MMI interaction file [{}]: {}", interaction_file.string(), e.what());
        return false;
    }
    return switch_to_frontend(false);
}

// The intake is ignored: MMI opens with its usual switches and the call blocks.
bool cGelbeListeWindowsInterface::show_info_on_drug(const std::optional<cSubstanceIntakeEntry>&)
{
    return switch_to_frontend(true);
}

bool cGelbeListeWindowsInterface::show_info_on_substance(const std::optional<cSubstanceIntakeEntry>& substance_intake)
{
    // Nothing to show counts as done, not as an error.
    if (!substance_intake) return true;
    empty_file(interaction_file);
    std::vector<std::string> args;
    // The PZN is preferred as it names one product; otherwise the search goes by brand name, or by
    // substance if there is no brand.
    if (substance_intake->external_code_type().value_or("") == "DE-PZN" && substance_intake->external_code()) {
        args = {"-PZN", *substance_intake->external_code()};
    } else {
        args = {"-NAME", substance_intake->brand().value_or(substance_intake->substance())};
    }
    // Built with the program in front because switch_to_frontend runs a given command as it
    // stands, without start_switches.
    std::vector<std::string> cmd = program;
    cmd.insert(cmd.end(), args.begin(), args.end());
    return switch_to_frontend(false, cmd);
}

}  // namespace qzMMI
