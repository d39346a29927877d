#include "qzMMI.hpp"

#include "qzI18N.hpp"
#include "qzLog2.hpp"
#include "qzShellAPI.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <sstream>

namespace qzMMI {

namespace {

const qzLog2::cLogger _log("qz.meds");

using qzMedication::cSubstanceIntakeEntry;
using qzValue::cValue;

constexpr const char* k_windows_binary = "C:\\Programme\\MMI PHARMINDEX\\glwin.exe";

std::string trim(std::string_view s)
{
    std::size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    return std::string(s.substr(b, e - b));
}

fs::path home()
{
    const char* h = std::getenv("HOME");
    return fs::path(h ? h : "");
}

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
    fs::create_directories(path.parent_path(), ec);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    return static_cast<bool>(out);
}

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
    return digit && s.back() != ',' && s.back() != '.';
}

}  // namespace

// ---- CSV ---------------------------------------------------------------------------------------

const std::vector<std::string>& csv_field_names()
{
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
    static const std::vector<std::string> names{
        "status_rezeptpflicht", "status_fachinfo", "btm", "status_dauermedikament", "status_hausliste",
        "status_negativliste", "status_rabattvertrag", "status_import", "status_lifestyle", "status_ausnahmeliste",
        "apothekenpflicht", "status_billigere_packung", "besonderes_arzneimittel", "t_rezept_pflicht",
        "erstattbares_medizinprodukt", "hilfsmittel"};
    return names;
}

cMmiRecord record_from_cells(const std::vector<std::string>& cells)
{
    const auto& names = csv_field_names();
    const auto& yes_no = csv_yes_no_fields();
    cMmiRecord r;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string cell = i < cells.size() ? cells[i] : std::string();
        const auto& key = names[i];
        if (std::find(yes_no.begin(), yes_no.end(), key) != yes_no.end()) {
            r[key] = trim(cell) == "T";
        } else if (key == "wirkstoffe") {
            std::vector<std::string> substances;
            if (!trim(cell).empty()) {
                std::size_t from = 0;
                while (true) {
                    const auto at = cell.find(';', from);
                    const std::string name = trim(std::string_view(cell).substr(from, at - from));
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
    if (cells.size() > names.size())
        r[std::string(qzTools::unknown_fields_key)] =
            std::vector<std::string>(cells.begin() + static_cast<std::ptrdiff_t>(names.size()), cells.end());
    return r;
}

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

std::string text(const cMmiRecord& r, const std::string& key)
{
    auto it = r.find(key);
    if (it == r.end()) return {};
    if (auto s = std::get_if<std::string>(&it->second)) return *s;
    return {};
}

bool yes(const cMmiRecord& r, const std::string& key)
{
    auto it = r.find(key);
    if (it == r.end()) return false;
    if (auto b = std::get_if<bool>(&it->second)) return *b;
    return false;
}

std::vector<std::string> list(const cMmiRecord& r, const std::string& key)
{
    auto it = r.find(key);
    if (it == r.end()) return {};
    if (auto l = std::get_if<std::vector<std::string>>(&it->second)) return *l;
    return {};
}

cGelbeListeCSVFile::cGelbeListeCSVFile(const std::optional<fs::path>& filename)
    : m_filename(filename.value_or(fs::path(default_transfer_file)))
{
    _log.info("{}", version);
    _log.info("reading Gelbe Liste/MMI drug data from [{}]", m_filename.string());
    m_in.open(m_filename, std::ios::binary);
    if (!m_in) throw std::runtime_error("cannot open Gelbe Liste/MMI transfer file [" + m_filename.string() + "]");
    m_reader = std::make_unique<qzTools::cCsvReader>(m_in, csv_options());
}

cGelbeListeCSVFile::~cGelbeListeCSVFile()
{
    close(false);
}

std::optional<cMmiRecord> cGelbeListeCSVFile::next()
{
    if (!m_reader) return std::nullopt;
    while (auto cells = m_reader->next()) {
        if (cells->empty()) continue;
        return record_from_cells(*cells);
    }
    return std::nullopt;
}

void cGelbeListeCSVFile::close(bool truncate)
{
    m_reader.reset();
    if (m_in.is_open()) m_in.close();
    if (truncate) {
        std::ofstream out(m_filename, std::ios::binary | std::ios::trunc);
        if (!out) _log.warning("cannot empty MMI transfer file [{}]", m_filename.string());
    }
}

std::string bdt_line(std::string_view pzn)
{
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
    transfer_file = transfer_dir / "rezept.txt";
    interaction_file = transfer_dir / "qz2mmi.bdt";
    data_date_file = "C:\\Programme\\MMI PHARMINDEX\\datadate.txt";
}

cGelbeListeWineInterface::cGelbeListeWineInterface() : cGelbeListeWindowsInterface(cWine{})
{
    _log.info("{} (WINE extension)", version);
    const fs::path temp = home() / ".wine" / "drive_c" / "windows" / "temp";
    program = {"wine", k_windows_binary};
    start_switches = {"-PRESCRIPTIONFILE c:\\windows\\temp\\mmi2qz.csv -KEEPBACKGROUND"};
    transfer_file = temp / "mmi2qz.csv";
    interaction_file = temp / "qz2mmi.bdt";
    data_date_file = home() / ".wine" / "drive_c" / "Programme" / "MMI PHARMINDEX" / "datadate.txt";
}

bool cGelbeListeWindowsInterface::run(std::vector<std::string> args, bool blocking)
{
    std::vector<std::string> argv = program;
    argv.insert(argv.end(), args.begin(), args.end());
    return qzShellAPI::run_words({.words = argv, .background = !blocking}, {.blocking = blocking});
}

cDataDate cGelbeListeWindowsInterface::get_data_date(bool force_reload)
{
    if (m_data_date && !force_reload) return *m_data_date;
    m_data_date.reset();
    const cDataDate unknown{"?", "?"};
    if (!empty_file(data_date_file)) {
        _log.error("problem querying the MMI drug database for version information: cannot create [{}]",
                   data_date_file.string());
        return unknown;
    }
    if (!run({"-DATADATE"}, true)) {
        _log.error("problem querying the MMI drug database for version information");
        return unknown;
    }
    std::ifstream in(data_date_file, std::ios::binary);
    std::string data, update;
    if (!in || !std::getline(in, data) || !std::getline(in, update)) {
        _log.error("problem querying the MMI drug database for version information: cannot read [{}]",
                   data_date_file.string());
        return unknown;
    }
    m_data_date = cDataDate{trim(data.substr(0, 10)), trim(update.substr(0, 10))};
    return *m_data_date;
}

std::optional<std::string> cGelbeListeWindowsInterface::get_data_source_version()
{
    const auto d = get_data_date();
    return qzI18N::subst("Daten: %s, Preise (Onlineupdate): %s", {d.data, d.online_update});
}

std::int64_t cGelbeListeWindowsInterface::create_data_source_entry()
{
    return qzMedication::create_data_source(
        "Medikamentendatenbank \"mmi PHARMINDEX\" (Gelbe Liste)", "GL/MMI", *get_data_source_version(),
        std::string("Medizinische Medien Informations GmbH, Am Forsthaus Gravenbruch 7, 63263 Neu-Isenburg"),
        std::string("de"));
}

bool cGelbeListeWindowsInterface::switch_to_frontend(bool blocking,
                                                     const std::optional<std::vector<std::string>>& cmd)
{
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
    empty_file(interaction_file);
    if (!switch_to_frontend(true)) return cRes::failure(qzI18N::tr("MMI could not be run: no drugs imported."));
    std::optional<cGelbeListeCSVFile> csv;
    try {
        csv.emplace(transfer_file);
    } catch (const std::exception& e) {
        _log.error("{}", e.what());
        return cRes::failure(qzI18N::tr("Cannot read the drugs chosen in MMI."));
    }
    const auto data_source = create_data_source_entry();
    qzDrugDataSources::cImported out;
    while (auto line = csv->next()) {
        const auto name = text(*line, "name");
        const auto form = text(*line, "darreichungsform");
        _log.debug("importing drug: {} {}", name, form);
        if (yes(*line, "hilfsmittel")) {
            _log.debug("skipping Hilfsmittel");
            continue;
        }
        if (yes(*line, "erstattbares_medizinprodukt")) {
            _log.debug("skipping sonstiges Medizinprodukt");
            continue;
        }
        auto drug = qzMedication::create_branded_drug(trim(name), trim(form), true);
        const auto atc = trim(text(*line, "atc"));
        drug["is_fake_brand"] = cValue(false);
        drug["atc"] = atc.empty() ? cValue() : cValue(atc);
        drug["external_code_type"] = cValue("DE-PZN");
        drug["external_code"] = cValue(trim(text(*line, "pzn")));
        drug["pk_data_source"] = cValue(data_source);
        if (auto saved = drug.save(); !saved.ok())
            _log.error("cannot save MMI drug [{}]: {}", name, saved.message());
        const auto substances = list(*line, "wirkstoffe");
        // The line gives one strength per drug: it belongs to a single
        // substance; with several the strengths are unknown.
        std::string amount = "99999", unit = "*?*";
        const auto menge = trim(text(*line, "wirkstoffmenge"));
        if (substances.size() == 1 && is_number(menge)) {
            amount = menge;
            unit = trim(text(*line, "wirkstoffeinheit"));
            const auto bezug = trim(text(*line, "wirkstoffmenge_bezug"));
            const auto bezug_unit = trim(text(*line, "wirkstoffmenge_bezugseinheit"));
            if (!bezug_unit.empty()) unit += "/" + (bezug.empty() || bezug == "1" ? "" : bezug) + bezug_unit;
            if (unit.empty()) unit = "*?*";
        }
        for (const auto& s : substances)
            drug.add_component(s, substances.size() == 1 && !atc.empty() ? std::optional(atc) : std::nullopt,
                               qzMedication::cAmount(amount), unit);
        for (auto& s : drug.components_as_substances()) out.substances.push_back(std::move(s));
        out.drugs.push_back(std::move(drug));
    }
    csv->close(true);
    return cRes::success(std::move(out));
}

void cGelbeListeWindowsInterface::check_interactions(const qzDrugDataSources::cIntakes& substance_intakes)
{
    if (substance_intakes.size() < 2) return;
    std::vector<std::string> pzns;
    for (const auto& e : substance_intakes) {
        if (e.external_code_type().value_or("") != "DE-PZN") continue;
        const auto code = trim(e.external_code().value_or(""));
        if (!code.empty()) pzns.push_back(code);
    }
    if (pzns.size() < 2) {
        _log.debug("fewer than 2 PZNs: no interaction check");
        return;
    }
    std::error_code ec;
    fs::create_directories(interaction_file.parent_path(), ec);
    std::ofstream out(interaction_file, std::ios::binary | std::ios::trunc);
    for (const auto& pzn : pzns) out << bdt_line(pzn);
    out.close();
    if (!out) {
        _log.error("cannot write MMI interaction file [{}]", interaction_file.string());
        return;
    }
    switch_to_frontend(false);
}

void cGelbeListeWindowsInterface::show_info_on_drug(const std::optional<cSubstanceIntakeEntry>&)
{
    switch_to_frontend(true);
}

void cGelbeListeWindowsInterface::show_info_on_substance(const std::optional<cSubstanceIntakeEntry>& substance_intake)
{
    if (!substance_intake) return;
    empty_file(interaction_file);
    std::vector<std::string> args;
    const auto& p = substance_intake->payload();
    if (substance_intake->external_code_type().value_or("") == "DE-PZN" && substance_intake->external_code()) {
        args = {"-PZN", *substance_intake->external_code()};
    } else {
        const auto& brand = p["brand"];
        args = {"-NAME", brand.is_null() ? p["substance"].text_or_empty() : brand.to_text()};
    }
    std::vector<std::string> cmd = program;
    cmd.insert(cmd.end(), args.begin(), args.end());
    switch_to_frontend(false, cmd);
}

}  // namespace qzMMI
