/*
 * Connects the program to external drug databases, chosen by display name from a registry, and
 * contains the whole exchange with FreeDiams. That exchange runs through files in a private
 * directory: one XML file tells the front end what to do, and a second carries prescriptions to it
 * and its result back. Callers fill the prescription file first, then switch_to_frontend writes
 * the instructions and starts the program. After a run it waited for, the result is parsed into
 * branded drugs, kept in m_imported, and prescribe also archives the printed PDFs. Each start
 * clears m_imported, so it reflects the latest run only.
 */
#include "qzDrugDataSources.hpp"

#include "qzAllergy.hpp"
#include "qzClinicalRecord.hpp"
#include "qzDocuments.hpp"
#include "qzEMRStructItems.hpp"
#include "qzFileAccess.hpp"
#include "qzI18N.hpp"
#include "qzLog2.hpp"
#include "qzMMI.hpp"
#include "qzMimeLib.hpp"
#include "qzPersonPatient.hpp"
#include "qzShellAPI.hpp"
#include "qzTools.hpp"

#include <fmt/format.h>
#include <pugixml.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <system_error>

namespace qzDrugDataSources {

namespace {

const qzLog2::cLogger _log("qz.meds");

using qzMedication::cBrandedDrug;
using qzMedication::cSubstanceIntakeEntry;
using qzValue::cValue;

// The separator goes between items only: "a" and "b" with ";" give "a;b", one item stays bare, and
// an empty list gives an empty string.
std::string join(const std::vector<std::string>& items, const char* sep)
{
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += sep;
        out += items[i];
    }
    return out;
}

// pugixml writes into a string through this.
struct cStringWriter : pugi::xml_writer {
    std::string out;
    // pugixml may deliver the text in several pieces, so each call appends instead of assigning.
    void write(const void* data, size_t size) override { out.append(static_cast<const char*>(data), size); }
};

void write_file(const fs::path& path, const std::string& content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    // Closed before the test, because buffered bytes are written at the latest here and a full
    // disk may show up only then.
    out.close();
    if (!out) throw fs::filesystem_error("cannot write file", path, std::make_error_code(std::errc::io_error));
}

void empty_file(const fs::path& path)
{
    // Opening with trunc is what empties the file; nothing needs to be written.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw fs::filesystem_error("cannot empty file", path, std::make_error_code(std::errc::io_error));
}

// The version after the first "FreeDiams " that is followed by digit, any
// character, digit, any character, digit ("0.5.4"); a line break counts as
// no character.
std::optional<std::string> version_in(std::string_view out)
{
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    auto any = [](char c) { return c != '\n' && c != '\r'; };
    constexpr std::string_view word = "FreeDiams ";
    for (std::size_t at = out.find(word); at != std::string_view::npos; at = out.find(word, at + 1)) {
        // The start is at most the end of the text, where substr gives an empty view and does not
        // throw. From "FreeDiams 0.5.4" it takes "0.5.4"; from "FreeDiams 0.10.2" it takes
        // "0.10.", which fails the test on its last character, and the search goes on.
        const std::string_view v = out.substr(at + word.size(), 5);
        if (v.size() == 5 && digit(v[0]) && any(v[1]) && digit(v[2]) && any(v[3]) && digit(v[4])) return std::string(v);
    }
    return std::nullopt;
}

// Turns every refusal or system error into cResultFileError with a translated text, so that
// importing code has one exception type for a result file that cannot be used. Only an oversized
// file gets a message naming the limit.
std::string read_whole(const fs::path& path)
{
    try {
        return qzFileAccess::read_whole(path, {.max_bytes = k_max_result_file_bytes});
    } catch (const qzFileAccess::cRefusedFileError& e) {
        throw cResultFileError(e.why() == qzFileAccess::eRefusal::too_large
                                   ? qzI18N::subst(qzI18N::tr("The FreeDiams result file [%s] is larger than %s."),
                                                   {path.string(), qzFileAccess::size_text(e.limit())})
                                   : qzI18N::subst(qzI18N::tr("Cannot read the FreeDiams result file: %s"), {e.what()}));
    } catch (const std::system_error& e) {
        throw cResultFileError(qzI18N::subst(qzI18N::tr("Cannot read the FreeDiams result file: %s"), {e.what()}));
    }
}

}  // namespace

// ---- the interface's defaults ---------------------------------------------------------------

qzResult::cResult<cImported> cDrugDataSourceInterface::import_drugs()
{
    // The default only starts the front end and knows nothing of what was chosen there, so success
    // carries an empty list. Interfaces that can read a result back override this.
    if (!switch_to_frontend()) return qzResult::cResult<cImported>::failure(qzI18N::tr("Cannot start the drug database."));
    return qzResult::cResult<cImported>::success({});
}

bool cDrugDataSourceInterface::check_interactions(const cIntakes&)
{
    return switch_to_frontend();
}

bool cDrugDataSourceInterface::show_info_on_drug(const std::optional<cSubstanceIntakeEntry>&)
{
    return switch_to_frontend();
}

bool cDrugDataSourceInterface::show_info_on_substance(const std::optional<cSubstanceIntakeEntry>&)
{
    return switch_to_frontend();
}

std::vector<cBrandedDrug> cDrugDataSourceInterface::prescribe(const cIntakes&)
{
    // Whether the start worked is not reported: the caller gets an empty list in either case.
    switch_to_frontend();
    return {};
}

// ---- registry ----------------------------------------------------------------------------------

const std::vector<cRegisteredInterface>& drug_data_source_interfaces()
{
    // Built on the first call and kept for the life of the program, so the returned reference
    // stays valid. Entries hold factories, not interfaces, so listing the names starts nothing.
    // The display name is also the key create_interface compares exactly.
    static const std::vector<cRegisteredInterface> registry{
        {"Deutschland: Gelbe Liste/MMI (Windows)",
         [] { return std::unique_ptr<cDrugDataSourceInterface>(new qzMMI::cGelbeListeWindowsInterface()); }},
        {"Deutschland: Gelbe Liste/MMI (WINE)",
         [] { return std::unique_ptr<cDrugDataSourceInterface>(new qzMMI::cGelbeListeWineInterface()); }},
        {"FreeDiams (FR, US, CA, ZA)",
         [] { return std::unique_ptr<cDrugDataSourceInterface>(new cFreeDiamsInterface()); }},
    };
    return registry;
}

// Makes a new object on each call. An unknown name gives a null pointer, which the caller has to
// test.
std::unique_ptr<cDrugDataSourceInterface> create_interface(std::string_view display_name)
{
    for (const auto& entry : drug_data_source_interfaces())
        if (entry.display_name == display_name) return entry.create();
    _log.warning("unknown drug data source [{}]", display_name);
    return nullptr;
}

fs::path make_private_dir(const std::string& prefix)
{
    // mkdtemp replaces the six X in place, so it needs a writable buffer, and afterwards the same
    // string holds the real name. It creates the directory for the current user only.
    std::string tmpl = (qzTools::process_tmp_dir() / (prefix + "XXXXXX")).string();
    if (!::mkdtemp(tmpl.data()))
        throw fs::filesystem_error("cannot create private directory", fs::path(tmpl),
                                   std::error_code(errno, std::generic_category()));
    return fs::path(tmpl);
}

// ---- FreeDiams files ---------------------------------------------------------------------------

namespace {

// Length of the number (digits, optionally "." or "," and more digits) at
// `i`, 0 when none starts there. Scanned by hand: a result file may hold
// any length of digits, and a backtracking regex would recurse over them.
std::size_t number_at(std::string_view s, std::size_t i)
{
    // The bounds test is part of the helper, so the scans below can run up to the end of the text.
    // The cast matters because std::isdigit is undefined for negative char values.
    auto digit = [&](std::size_t k) { return k < s.size() && std::isdigit(static_cast<unsigned char>(s[k])); };
    std::size_t k = i;
    while (digit(k)) ++k;
    if (k == i) return 0;
    // The separator counts only with a digit after it: "1,5 mg" gives 3, while "12." gives 2 and
    // leaves the dot. A text starting with ".5" gives 0.
    if (k < s.size() && (s[k] == '.' || s[k] == ',') && digit(k + 1)) {
        k += 1;
        while (digit(k)) ++k;
    }
    return k - i;
}

}  // namespace

// Splits a strength into a leading amount and a unit: "500 mg" becomes "500" and "mg". The amount
// is taken only from the very start of the trimmed text and otherwise becomes the filler "99999";
// a missing unit becomes "*?*". Neither field is ever empty.
cStrength parse_strength(std::string_view strength_in)
{
    const std::string strength(qzTools::trim_ascii(strength_in));
    cStrength out;
    const std::size_t lead = number_at(strength, 0);
    out.amount = lead ? strength.substr(0, lead) : "99999";
    std::string unit;
    for (std::size_t i = 0; i < strength.size();) {
        // Every number is dropped from the unit, not just the leading one: "5 mg/2 ml" leaves "mg/
        // ml". Each pass moves on by at least one character, so the loop ends.
        if (const auto n = number_at(strength, i)) {
            i += n;
        } else {
            unit += strength[i++];
        }
    }
    out.unit = qzTools::trim_ascii(unit);
    if (out.unit.empty()) out.unit = "*?*";
    return out;
}

// Reads the front end's result into plain structures without touching the database. Text that is
// not XML or has another root element throws; missing child elements and attributes merely yield
// empty strings, because pugixml's null nodes can be queried.
cFdResult parse_freediams_result(std::string_view xml)
{
    pugi::xml_document doc;
    // No DTD is read (parse_doctype is off) and only the predefined
    // entities and character references are decoded.
    const auto parsed = doc.load_buffer(xml.data(), xml.size(), pugi::parse_default & ~pugi::parse_doctype,
                                        pugi::encoding_utf8);
    if (!parsed) throw cResultFileError(std::string("FreeDiams result is not XML: ") + parsed.description());
    const auto root = doc.child("FreeDiams");
    if (!root) throw cResultFileError("FreeDiams result without root element <FreeDiams>");

    cFdResult out;
    const auto db = root.child("DrugsDatabaseName");
    out.database_id = qzTools::trim_ascii(db.child_value());
    out.drug_uid_name = qzTools::trim_ascii(db.attribute("drugUidName").value());

    for (auto rx : root.child("FullPrescription").children("Prescription")) {
        cFdDrug drug;
        drug.uid = qzTools::trim_ascii(rx.child("Drug_UID").child_value());
        // Entries with this uid are free text and have no database drug behind them, so they are
        // logged and left out of the import.
        if (drug.uid == "-1") {
            _log.debug("skipping textual drug: {}", qzTools::trim_ascii(rx.child("TextualDrugName").child_value()));
            continue;
        }
        std::string name = rx.child("DrugName").child_value();
        // Removes an empty last item inside brackets: "Name (a, )" becomes "Name (a)".
        for (auto at = name.find(", )"); at != std::string::npos; at = name.find(", )", at)) name.replace(at, 3, ")");
        drug.name = qzTools::trim_ascii(name);
        drug.form = qzTools::trim_ascii(rx.child("DrugForm").child_value());
        drug.atc = qzTools::trim_ascii(rx.child("DrugATC").child_value());

        // Runs parallel to drug.components: links[i] is the link of components[i], so the two must
        // grow together.
        std::vector<std::string> links;  // natureLink of each component, in order
        for (auto node : rx.select_nodes(".//Composition")) {
            const auto c = node.node();
            cFdComponent comp;
            comp.molecular_name = qzTools::trim_ascii(c.attribute("molecularName").value());
            comp.inn = qzTools::trim_ascii(c.attribute("inn").value());
            comp.strength = parse_strength(c.attribute("strenght").value());
            // The molecular name is preferred, and the INN stands in when it is missing. If both
            // are missing the substance stays empty, and the import skips that component later.
            comp.substance = comp.molecular_name.empty() ? comp.inn : comp.molecular_name;
            if (comp.molecular_name.empty())
                _log.debug("linking INN [{}] rather than molecularName as component", comp.inn);
            const std::string link(qzTools::trim_ascii(c.attribute("natureLink").value()));
            const std::string nature(qzTools::trim_ascii(c.attribute("nature").value()));
            // Compositions keep every entry, while components keep one per natureLink. Two entries
            // with link "1", the second of nature "FT", give two compositions but one component,
            // the "FT" one. The copy is made here because comp may be moved from below.
            drug.compositions.push_back(comp);
            std::size_t i = 0;
            while (i < links.size() && links[i] != link) ++i;
            if (i == links.size()) {
                links.push_back(link);
                drug.components.push_back(std::move(comp));
            } else if (nature == "FT") {
                drug.components[i] = std::move(comp);
            }
        }
        out.drugs.push_back(std::move(drug));
    }
    for (auto printed : root.select_nodes(".//ExtraDatas/Printed")) {
        const std::string file = printed.node().attribute("file").value();
        // Trimming serves only the test for blank names; the name is kept as written. Whether it
        // points into the exchange directory is checked when the prescription is archived.
        if (!qzTools::trim_ascii(file).empty()) out.printed_files.push_back(file);
    }
    return out;
}

// Translates the gender codes used here into those written to the exchange file; "tf", "tm" and
// "h" share "H". Codes not listed have no entry, and write_exchange_in then leaves the gender
// unset.
const std::map<std::string, std::string>& freediams_gender_map()
{
    static const std::map<std::string, std::string> m{{"m", "M"}, {"f", "F"}, {"tf", "H"}, {"tm", "H"}, {"h", "H"}};
    return m;
}

// Builds the instruction file for one start: where to put the result and the prints, which mode to
// open in and, if known, who the patient is. pugixml escapes special characters in names and
// paths, so the values are passed raw.
std::string exchange_in_xml(const cFdExchangeIn& data)
{
    pugi::xml_document doc;
    auto root = doc.append_child("FreeDiams_In");
    root.append_attribute("version") = "0.5.0";
    auto emr = root.append_child("EMR");
    emr.append_attribute("name") = "Quorel";
    emr.append_attribute("uid") = "unused";
    root.append_child("ConfigFile").append_attribute("value") = data.config_file.c_str();
    auto out = root.append_child("ExchangeOut");
    out.append_attribute("value") = data.exchange_out.c_str();
    out.append_attribute("format") = "xml";
    // Without it the front end prints where it likes, outside the private
    // directory, and the printed prescription is not archived.
    auto print = root.append_child("PrintOut");
    print.append_attribute("value") = data.print_dir.c_str();
    print.append_attribute("format") = "pdf";
    auto ui = root.append_child("Ui");
    ui.append_attribute("editmode") = data.edit_mode.c_str();
    ui.append_attribute("blockPatientDatas") = "1";
    // Without a patient the whole element is left out instead of being written with empty fields.
    if (data.patient) {
        const auto& p = *data.patient;
        auto pat = root.append_child("Patient");
        auto id = pat.append_child("Identity");
        id.append_attribute("lastnames") = p.lastnames.c_str();
        id.append_attribute("firstnames") = p.firstnames.c_str();
        id.append_attribute("uid") = p.uid.c_str();
        id.append_attribute("dob") = p.dob.c_str();
        id.append_attribute("gender") = p.gender.c_str();
        // Pairs each element name with its list, so all six are written the same way. The pointers
        // refer into data and avoid copying the lists.
        const std::pair<const char*, const std::vector<std::string>*> lists[] = {
            {"ATCAllergies", &p.atc_allergies},         {"ATCIntolerances", &p.atc_intolerances},
            {"InnAllergies", &p.inn_allergies},         {"InnIntolerances", &p.inn_intolerances},
            {"DrugsUidAllergies", &p.uid_allergies},    {"DrugsUidIntolerances", &p.uid_intolerances},
        };
        // Two codes "A" and "B" become value="A;B", and an empty list becomes an empty value. The
        // temporary string lives until the end of the statement, and pugixml has copied it by
        // then.
        for (const auto& [name, values] : lists)
            pat.append_child(name).append_attribute("value") = join(*values, ";").c_str();
    }
    doc.append_child(pugi::node_comment)
        .set_value(" further patient data FreeDiams could take: "
                   "<Creatinine value=\"12\" unit=\"mg/l\"/> <Weight value=\"70\" unit=\"kg\"/> "
                   "<Height value=\"170\" unit=\"cm\"/> <ICD10 value=\"J11.0;A22;Z23\"/> ");
    cStringWriter w;
    // The declaration is written by hand, so format_no_declaration keeps pugixml from adding a
    // second one.
    w.out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n\n";
    doc.save(w, "\t", pugi::format_default | pugi::format_no_declaration, pugi::encoding_utf8);
    return w.out;
}

// Writes the items in their given order as a prescription the front end can load. Textual items
// carry only a text, while database drugs carry name, uid and the type of that uid.
std::string prescription_xml(const std::vector<cFdPrescriptionItem>& items)
{
    pugi::xml_document doc;
    auto root = doc.append_child("FreeDiams");
    // The file names a single database. This default stands when all items are textual; otherwise
    // the last database drug decides, so types "A" then "B" give "B".
    std::string db_name = "CA_HCDPD";
    for (const auto& item : items)
        if (!item.textual) db_name = item.uid_type;
    root.append_child("DrugsDatabaseName").text() = db_name.c_str();
    auto full = root.append_child("FullPrescription");
    full.append_attribute("version") = "0.5.0";
    for (const auto& item : items) {
        auto rx = full.append_child("Prescription");
        if (item.textual) {
            rx.append_child("IsTextual").text() = "True";
            rx.append_child("TextualDrugName").text() = item.name.c_str();
        } else {
            rx.append_child("IsTextual").text() = "False";
            rx.append_child("DrugName").text() = item.name.c_str();
            rx.append_child("Drug_UID").text() = item.uid.c_str();
            rx.append_child("Drug_UID_type").text() = item.uid_type.c_str();
            rx.append_child(pugi::node_comment).set_value(" not yet supported by FreeDiams ");
        }
    }
    cStringWriter w;
    w.out = "<?xml version = \"1.0\" encoding = \"UTF-8\"?>\n\n";
    doc.save(w, "\t\t", pugi::format_default | pugi::format_no_declaration, pugi::encoding_utf8);
    return w.out;
}

// Sorts the approved intakes into three groups: drugs with a FreeDiams code, substances without a
// brand, and brands without such a code, whose substances are pooled into one text. The result
// lists them in that order, each group by first appearance.
std::vector<cFdPrescriptionItem> prescription_items(const cIntakes& intakes)
{
    std::vector<cFdPrescriptionItem> fd_drugs;  // one per brand, the last entry counts
    std::vector<cFdPrescriptionItem> textual;
    struct cPool {
        std::string key;
        std::string text;
        std::string schedule;  // of the pool's first entry
    };
    std::vector<cPool> pools;
    const std::string take = qzI18N::tr("\n Take: %s");
    for (const auto& e : intakes) {
        // Filtering here also covers the list write_prescription_file fetches, which includes
        // unapproved entries.
        if (!e.intake_is_approved_of()) continue;
        const std::string brand = e.brand().value_or("");
        const std::string code_type = e.external_code_type_brand().value_or("");
        const std::string schedule = e.schedule().value_or("");
        const std::string strength = e.substance() + " " + e.amount().text() + e.unit().value_or("");
        const std::string preparation = e.preparation().value_or("");
        if (code_type.rfind("FreeDiams::", 0) == 0) {
            // The prefix "FreeDiams::" has 11 characters. From "FreeDiams::DB::UID" this leaves
            // "DB::UID", and the next line cuts it to "DB"; without a second "::" the rest is kept
            // whole. import_fd2qz_file_as_drugs writes this format, so both places must change
            // together.
            std::string db = code_type.substr(11);
            db = db.substr(0, db.find("::"));
            cFdPrescriptionItem item{.textual = false,
                                     .name = std::string(qzTools::trim_ascii(brand)),
                                     .uid = std::string(qzTools::trim_ascii(e.external_code_brand().value_or(""))),
                                     .uid_type = db};
            // A brand with several substances has one intake for each, but must appear once. A
            // later entry of the same name replaces the earlier one in place, so the position does
            // not change.
            bool replaced = false;
            for (auto& have : fd_drugs)
                if (have.name == item.name) have = item, replaced = true;
            if (!replaced) fd_drugs.push_back(std::move(item));
            continue;
        }
        // Without a brand the entry stands for itself, such as "Aspirin 500mg (tablet)", followed
        // by the schedule on a line of its own if there is one.
        if (brand.empty()) {
            std::string text = strength + " (" + preparation + ")";
            if (!schedule.empty()) text += qzI18N::subst(take, {schedule});
            textual.push_back(
                {.textual = true, .name = std::string(qzTools::trim_ascii(text)), .uid = {}, .uid_type = {}});
            continue;
        }
        // Brand and preparation together form the key, so the same brand as tablet and as syrup
        // gives two texts. Two substances of one pool read "Brand tablet", then "  A 5mg" and "  B
        // 10mg" on separate lines.
        const std::string key = brand + " " + preparation;
        auto pool = std::find_if(pools.begin(), pools.end(), [&](const cPool& x) { return x.key == key; });
        if (pool == pools.end()) {
            pools.push_back({key, key + "\n", schedule});
            // Adding to the vector may move its elements, so the iterator is taken anew and points
            // at the pool just added.
            pool = pools.end() - 1;
        }
        pool->text += "  " + strength + "\n";
    }
    std::vector<cFdPrescriptionItem> out = std::move(fd_drugs);
    out.insert(out.end(), textual.begin(), textual.end());
    for (const auto& pool : pools) {
        std::string text = pool.text;
        // The translated text begins with the line break; the pool's text already ends in one.
        if (!pool.schedule.empty()) text += qzTools::trim_ascii(qzI18N::subst(take, {pool.schedule}));
        out.push_back({.textual = true, .name = std::string(qzTools::trim_ascii(text)), .uid = {}, .uid_type = {}});
    }
    return out;
}

// ---- FreeDiams coupling -----------------------------------------------------------------------

// The exchange directory, removed with what it holds when its last holder
// lets go.
class cFreeDiamsInterface::cPrivateDir {
public:
    explicit cPrivateDir(fs::path path) : m_path(std::move(path)) {}
    ~cPrivateDir()
    {
        // The non-throwing form is used because an exception leaving a destructor would end the
        // program. A directory that cannot be removed is only logged.
        std::error_code ec;
        fs::remove_all(m_path, ec);
        if (ec) _log.warning("cannot remove FreeDiams exchange directory [{}]: {}", m_path.string(), ec.message());
    }
    // Copying is ruled out since each copy would delete the same directory, the first of them
    // while others still use it. Sharing goes through the shared_ptr instead.
    cPrivateDir(const cPrivateDir&) = delete;
    cPrivateDir& operator=(const cPrivateDir&) = delete;

private:
    fs::path m_path;
};

// Prepares the private directory, the names of the two exchange files and the path of the
// configuration. The directory comes first because both names are made inside it.
cFreeDiamsInterface::cFreeDiamsInterface()
{
    _log.info("{}", version);
    m_dir = make_private_dir("qz-freediams-");
    m_dir_owner = std::make_shared<const cPrivateDir>(m_dir);
    m_exchange_in = qzTools::get_unique_filename({.prefix = "qz2freediams-", .suffix = ".xml", .tmp_dir = m_dir});
    m_prescription = qzTools::get_unique_filename({.prefix = "freediams2qz-", .suffix = ".xml", .tmp_dir = m_dir});
    const char* home = std::getenv("HOME");
    // If HOME is not set, the path becomes relative: ".quorel/freediams4qz.conf" under the current
    // directory.
    m_config = fs::path(home ? home : "") / ".quorel" / "freediams4qz.conf";
    _log.debug("exchange-in file: {}", m_exchange_in.string());
    _log.debug("prescription file: {}", m_prescription.string());
    // The result is not needed here. A missing program does not stop construction, and each later
    // use searches again.
    find_binary();
}

// The directory goes now, or when the last front end started on it ends.
cFreeDiamsInterface::~cFreeDiamsInterface() = default;

// Looks for the program until it is found once; while path_to_binary is set, nothing is searched
// again, even if the custom path changes. The custom path is the last candidate, after the usual
// places.
bool cFreeDiamsInterface::find_binary()
{
    if (path_to_binary) return true;
    std::vector<std::optional<std::string>> candidates{
        "/usr/bin/freediams", "freediams", "/Applications/FreeDiams.app/Contents/MacOs/FreeDiams",
        "C:\\Program Files\\FreeDiams\\freediams.exe", "c:\\programs\\freediams\\freediams.exe", "freediams.exe"};
    candidates.push_back(custom_path_to_binary);
    if (auto found = qzShellAPI::find_first_binary(candidates)) {
        path_to_binary = found->program;
        return true;
    }
    if (custom_path_to_binary)
        _log.error("cannot find FreeDiams binary");
    else
        _log.error("cannot find FreeDiams binary, no custom path set");
    return false;
}

std::vector<std::string> cFreeDiamsInterface::frontend_words(const std::string& argument) const
{
    // A program found is one word, whatever blanks its path holds; a
    // configured command with options of its own ("wine ...") is split as
    // the shell would, never run by one.
    std::vector<std::string> words{*path_to_binary};
    if (!qzShellAPI::find_executable(*path_to_binary)) {
        // A command such as "wine /opt/fd.exe" becomes two words here. If the text cannot be
        // split, it stays the single word set above.
        if (auto split = qzShellAPI::split_command_text(*path_to_binary); split.ok() && !split.value().words.empty())
            words = split.value().words;
    }
    // Added after any splitting and as one word, so blanks in the exchange file's path do not
    // break the argument apart.
    words.push_back(argument);
    return words;
}

// Starts the program with --version and waits at most 30 seconds. A missing program, a failed run
// and output without a recognisable version all give nothing, each with its own log message.
std::optional<std::string> cFreeDiamsInterface::get_data_source_version()
{
    if (!find_binary()) return std::nullopt;
    const auto run = qzShellAPI::run_process(frontend_words("--version"),
                                             {.capture_stdout = true, .timeout = std::chrono::seconds(30)});
    if (!run.started || run.exit_code != 0) {
        _log.error("cannot ask FreeDiams for its version");
        return std::nullopt;
    }
    const auto found = version_in(run.out);
    if (!found) {
        _log.warning("no version in the output of FreeDiams --version");
        return std::nullopt;
    }
    _log.debug("FreeDiams version: {}", *found);
    return found;
}

std::int64_t cFreeDiamsInterface::create_data_source_entry()
{
    // Without a version in the output the row still tells where the data came from.
    return qzMedication::create_data_source("\"FreeDiams\" Drug Database Frontend", "FreeDiams",
                                            get_data_source_version().value_or("?"),
                                            std::string("FreeDiams user manual, distributed with the program"),
                                            std::string("fr"));
}

// Rewrites the instruction file for the coming start. Only the mode "prescription" opens the front
// end as "prescriber"; every other mode gives "select-only". Patient data is included when a
// patient is set.
void cFreeDiamsInterface::write_exchange_in(const std::string& mode)
{
    cFdExchangeIn data{.config_file = m_config.string(),
                       .exchange_out = m_prescription.string(),
                       .print_dir = m_dir.string(),
                       .edit_mode = mode == "prescription" ? "prescriber" : "select-only",
                       .patient = std::nullopt};
    if (patient) {
        cFdPatientData p;
        if (auto name = patient->get_active_name()) {
            p.lastnames = name->lastnames();
            p.firstnames = name->firstnames();
        }
        p.uid = std::to_string(patient->ID());
        if (const auto dob = patient->dob()) {
            const auto d = dob->date();
            // Year first and padded with zeros: 5 January 1970 becomes "1970/01/05". Without a
            // date of birth the field stays empty.
            p.dob = fmt::format("{:04d}/{:02d}/{:02d}", int(d.year()), unsigned(d.month()), unsigned(d.day()));
        }
        const auto& genders = freediams_gender_map();
        if (auto g = genders.find(patient->gender().value_or("")); g != genders.end()) p.gender = g->second;
        // By the patient's key: the front end needs no record opened for it.
        for (const auto& a : qzAllergy::get_patient_allergies(patient->ID())) {
            // Decides between the allergy and the intolerance lists for all three kinds of entry.
            // The name is always listed, while the ATC code and the substance code are added only
            // when present, so one record feeds up to three lists.
            const bool allergy = a.is_allergy();
            const std::string atc = a.atc_code().value_or("");
            const std::string code = a.substance_code().value_or("");
            if (!atc.empty()) (allergy ? p.atc_allergies : p.atc_intolerances).push_back(atc);
            (allergy ? p.inn_allergies : p.inn_intolerances).push_back(a.allergene());
            if (!code.empty()) (allergy ? p.uid_allergies : p.uid_intolerances).push_back(code);
        }
        data.patient = std::move(p);
    }
    write_file(m_exchange_in, exchange_in_xml(data));
}

// Fills the prescription file from the given intakes or, when none are given, from the patient's
// own. It returns false only if there is neither, and the file is then left empty.
bool cFreeDiamsInterface::write_prescription_file(const std::optional<cIntakes>& intakes)
{
    // Emptied before anything else, so that an earlier prescription or result is not taken for the
    // current one when the function returns early.
    empty_file(m_prescription);
    cIntakes entries;
    if (intakes && !intakes->empty()) {
        entries = *intakes;
    } else {
        if (!patient) {
            _log.warning("no entries and no patient: nothing to write into the FreeDiams prescription file");
            return false;
        }
        entries = qzMedication::get_patient_intakes(patient->ID(),
                                                    {.include_inactive = false, .include_unapproved = true});
    }
    write_file(m_prescription, prescription_xml(prescription_items(entries)));
    return true;
}

// Starts the front end with fresh instructions and, when blocking, waits for it and imports its
// result. It does not touch the prescription file, so callers that want one loaded must write it
// beforehand. False means the program was not found or did not run properly.
bool cFreeDiamsInterface::switch_to_frontend(bool blocking, const std::string& mode)
{
    // Cleared before anything can fail, so a start that does not work cannot leave the drugs of
    // the previous run behind.
    m_imported.clear();
    if (!find_binary()) return false;
    write_exchange_in(mode);
    const std::vector<std::string> argv = frontend_words("--exchange-in=" + m_exchange_in.string());
    // A front end not waited for still reads the exchange files when this
    // object is gone: it holds the directory until it ends.
    if (!qzShellAPI::run_words({.words = argv, .background = !blocking},
                               {.blocking = blocking, .keep_until_exit = m_dir_owner})) {
        _log.error("problem switching to the FreeDiams drug database");
        return false;
    }
    // Only a finished front end has written its choice; without waiting, the file would still hold
    // what was sent to it. A result that cannot be read or parsed throws cResultFileError through
    // this call.
    if (blocking) import_fd2qz_file_as_drugs();
    return true;
}

qzResult::cResult<cImported> cFreeDiamsInterface::import_drugs()
{
    // The blocking call fills m_imported as a side effect, which is where the drugs below come
    // from. If the user chose nothing, the list is empty and the import still counts as a success.
    if (!switch_to_frontend(true))
        return qzResult::cResult<cImported>::failure(qzI18N::tr("FreeDiams could not be run: no drugs imported."));
    cImported out;
    out.drugs = m_imported;
    // Collects the substances drug by drug. One that occurs in two drugs is listed twice.
    for (const auto& d : m_imported)
        for (auto& s : d.components_as_substances()) out.substances.push_back(std::move(s));
    return qzResult::cResult<cImported>::success(std::move(out));
}

bool cFreeDiamsInterface::check_interactions(const cIntakes& substance_intakes)
{
    // An interaction needs at least two drugs, so with fewer the front end is not started and the
    // check counts as done.
    if (substance_intakes.size() < 2) return true;
    // The return value can be ignored, as false comes only from an empty list. The file has to be
    // written before the front end starts and reads it.
    write_prescription_file(substance_intakes);
    return switch_to_frontend(false, "interactions");
}

bool cFreeDiamsInterface::show_info_on_drug(const std::optional<cSubstanceIntakeEntry>& substance_intake)
{
    // Without a drug there is nothing to show, and that is not an error.
    if (!substance_intake) return true;
    write_prescription_file(cIntakes{*substance_intake});
    return switch_to_frontend(false, "interactions");
}

bool cFreeDiamsInterface::show_info_on_substance(const std::optional<cSubstanceIntakeEntry>& substance_intake)
{
    return show_info_on_drug(substance_intake);
}

// Copies the XML of the patient's latest archived FreeDiams prescription into the prescription
// file, so the front end can continue from it. False means there is no patient, no such document
// or no usable part, and prescribe then falls back to the current intakes.
bool cFreeDiamsInterface::export_latest_prescription()
{
    if (!patient) {
        _log.debug("cannot export latest FreeDiams prescriptions w/o patient");
        return false;
    }
    auto doc = patient->get_document_folder()->get_latest_freediams_prescription();
    if (!doc) return false;
    for (auto& part : doc->parts()) {
        // This is the name import_fd2qz_file_as_prescription gives to the XML part when archiving.
        // If the two texts differ, earlier prescriptions are no longer found.
        if (part.filename().value_or("") != "freediams-prescription.xml") continue;
        try {
            if (part.export_to_file({.filename = m_prescription})) return true;
        } catch (const std::exception& e) {
            _log.error("cannot export latest FreeDiams prescription to XML file: {}", e.what());
            return false;
        }
        // Only the first part with this name is tried; a failed export is not followed by a search
        // for another.
        break;
    }
    _log.error("cannot export latest FreeDiams prescription to XML file");
    return false;
}

// Given intakes are sent as they are. With none, the last archived prescription is loaded, or
// failing that the patient's current intakes. The front end is waited for, and its result file is
// read twice: once for the drugs and once for the archive.
std::vector<cBrandedDrug> cFreeDiamsInterface::prescribe(const cIntakes& substance_intakes)
{
    if (substance_intakes.empty()) {
        if (!export_latest_prescription()) write_prescription_file(std::nullopt);
    } else {
        write_prescription_file(substance_intakes);
    }
    if (!switch_to_frontend(true, "prescription")) return {};
    // Whether something was archived does not affect the result; the chosen drugs are returned
    // even if nothing was printed.
    import_fd2qz_file_as_prescription();
    return m_imported;
}

// Turns a result file into stored drugs with their substances and components. Without a file name
// it reads the shared prescription file. A blank file means nothing was chosen and gives an empty
// list before any data source or drug is created.
std::vector<cBrandedDrug> cFreeDiamsInterface::import_fd2qz_file_as_drugs(const std::optional<fs::path>& filename)
{
    const fs::path file = filename.value_or(m_prescription);
    const std::string content = read_whole(file);
    if (qzTools::trim_ascii(content).empty()) {
        _log.debug("FreeDiams result file [{}] is empty: nothing chosen", file.string());
        return {};
    }
    const cFdResult result = parse_freediams_result(content);
    // Made once for all drugs, since each call may start the front end to ask for its version.
    const auto data_source = create_data_source_entry();
    std::vector<cBrandedDrug> drugs;
    for (const auto& d : result.drugs) {
        auto drug = qzMedication::create_branded_drug(d.name, d.form, true);
        drug.set_is_fake_brand(false);
        drug.set_atc(d.atc.empty() ? std::nullopt : std::optional<std::string>(d.atc));
        // prescription_items reads the database name back from between the two "::" and needs the
        // prefix unchanged to recognise a FreeDiams drug.
        drug.set_external_code_type("FreeDiams::" + result.database_id + "::" + result.drug_uid_name);
        drug.set_external_code(d.uid);
        drug.set_pk_data_source(data_source);
        // A failed save is logged and the loop carries on, so one bad drug does not lose the
        // others.
        if (auto saved = drug.save(); !saved.ok())
            _log.error("cannot save FreeDiams drug [{}]: {}", d.name, saved.message());
        // Uses the full list of compositions and both of their names, so a composition with a
        // molecular name and an INN creates two substances of the same strength. The loop after it
        // links only the chosen component of each natureLink to the drug.
        for (const auto& c : d.compositions)
            for (const auto* name : {&c.molecular_name, &c.inn})
                if (!name->empty())
                    qzMedication::create_consumable_substance(*name, std::nullopt, c.strength.amount, c.strength.unit);
        for (const auto& c : d.components) {
            if (c.substance.empty()) continue;
            drug.add_component(c.substance, std::nullopt, qzMedication::cAmount(c.strength.amount), c.strength.unit);
        }
        drugs.push_back(drug);
    }
    // Only the shared file stands for the current run. Reading any other file returns its drugs
    // but leaves m_imported alone.
    if (file == m_prescription) m_imported = drugs;
    return drugs;
}

// Archives the printed PDFs together with the result XML as one prescription document of the
// patient. False means nothing was archived because the result was blank, no PDF qualified or no
// patient is set; true means the document was created.
bool cFreeDiamsInterface::import_fd2qz_file_as_prescription(const std::optional<fs::path>& filename)
{
    const fs::path file = filename.value_or(m_prescription);
    const std::string content = read_whole(file);
    if (qzTools::trim_ascii(content).empty()) return false;
    const cFdResult result = parse_freediams_result(content);

    std::error_code ec;
    const fs::path dir = fs::weakly_canonical(m_dir, ec);
    std::vector<fs::path> pdfs;
    for (const auto& name : result.printed_files) {
        // The names come from the result file, so each is resolved first, including ".." and
        // symbolic links, and then compared with the directory, which was resolved the same way.
        const fs::path p = fs::weakly_canonical(fs::path(name), ec);
        const auto rel = ec ? fs::path() : p.lexically_relative(dir);
        // With the directory /tmp/a, the file /tmp/a/x.pdf gives "x.pdf" and is accepted, while
        // /tmp/b/x.pdf gives "../b/x.pdf" and is skipped.
        const bool inside = !ec && !rel.empty() && *rel.begin() != ".." && rel.is_relative();
        if (!inside || !fs::is_regular_file(fs::symlink_status(p, ec))) {
            _log.warning("skipping printed file outside the exchange directory or not a regular file: [{}]", name);
            continue;
        }
        // The type is asked for separately, so a file inside the directory that is not a PDF is
        // skipped instead of being archived as a print.
        if (const auto mime = qzMimeLib::guess_mimetype(p); mime != "application/pdf") {
            _log.warning("skipping printed file [{}] of type [{}]", name, mime);
            continue;
        }
        pdfs.push_back(p);
    }
    if (pdfs.empty()) {
        _log.debug("no printed prescription to archive");
        return false;
    }
    if (!patient) {
        _log.error("cannot archive FreeDiams prescription w/o patient");
        return false;
    }
    // An encounter set on the interface takes precedence; otherwise the patient's active one is
    // used.
    const std::int64_t filed_in = encounter ? *encounter : patient->get_emr()->active_encounter().pk();
    const auto type = qzDocuments::create_document_type(std::string(qzDocuments::DOCUMENT_TYPE_PRESCRIPTION));
    // The medication history episode as it is: an open one stays open.
    std::int64_t episode = 0;
    {
        qzUnitOfWork::cUnitOfWork unit({.read_committed = true});
        episode = qzEMRStructItems::find_or_create_episode(
                      unit, qzMedication::default_medication_history_episode(), filed_in)
                      .pk();
        unit.commit_or_throw();
    }
    auto doc = patient->get_document_folder()->add_document(type.pk(), filed_in, episode);
    doc.set_ext_ref(std::string("FreeDiams"));
    if (auto saved = doc.save(); !saved.ok()) _log.error("cannot set external reference: {}", saved.message());
    auto files = pdfs;
    // The XML goes last on purpose: the parts come back in the order of the files, and back()
    // below relies on it.
    files.push_back(file);
    auto added = doc.add_parts_from_files(files, reviewer);
    // On failure the list of parts is empty, so the return also keeps back() from being called on
    // it.
    if (!added.ok) {
        _log.error("cannot archive FreeDiams prescription: {} ({})", added.message, added.failed_file);
        return true;
    }
    auto& xml_part = added.parts.back();
    // The part was stored under its temporary path. The fixed name is what
    // export_latest_prescription searches for next time.
    xml_part.set_filename(std::string("freediams-prescription.xml"));
    if (auto saved = xml_part.save(); !saved.ok()) _log.error("cannot name prescription XML part: {}", saved.message());
    return true;
}

}  // namespace qzDrugDataSources
