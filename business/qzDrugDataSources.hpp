#pragma once
// Drug database programs outside the client: the interface every coupling
// offers the medication views, the registry they choose from, and the
// coupling to FreeDiams through XML exchange files.
//
// The exchange files hold the patient's identity, date of birth and
// allergies: they live in a private directory (mode 0700) below the
// process's temporary directory, made per interface object and removed when
// both the object and every front end started on its files are gone (a
// front end started without waiting reads them after the object has done
// its part). The front end prints into that directory too: only what it
// prints there is archived. Files are written with pugixml, so every text
// and attribute is escaped; result files are parsed without a DTD and
// without entities beyond the five predefined ones.
//
// The waiting runs block their caller: GUI callers run them off the GUI
// thread. Logger "qz.meds".

#include "qzMedication.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qzPerson {
class cPatient;
}

namespace qzDrugDataSources {

namespace fs = std::filesystem;
using cIntakes = std::vector<qzMedication::cSubstanceIntakeEntry>;

// What a selection in the outside program brought into the catalogue.
struct cImported {
    std::vector<qzMedication::cBrandedDrug> drugs;
    std::vector<qzMedication::cConsumableSubstance> substances;
};

class cDrugDataSourceInterface {
public:
    virtual ~cDrugDataSourceInterface() = default;

    std::shared_ptr<qzPerson::cPatient> patient;  // the active patient, when there is one
    // Where archived prescriptions are filed; none: the patient's active
    // encounter (read from the record on the calling thread).
    std::optional<std::int64_t> encounter;
    std::optional<std::int64_t> reviewer;                 // staff key recorded on archived prescriptions
    std::optional<std::string> custom_path_to_binary;     // tried after the standard places

    // The version of the drug data; none when it cannot be asked.
    virtual std::optional<std::string> get_data_source_version() = 0;
    // The key of the ref.data_source row of this program's data.
    virtual std::int64_t create_data_source_entry() = 0;
    // False when the program could not be run.
    virtual bool switch_to_frontend(bool blocking = false) = 0;

    // Lets the user choose drugs in the program and brings them into the
    // catalogue; a failure (the program did not run) imports nothing.
    virtual qzResult::cResult<cImported> import_drugs();
    // False when the program could not be run (nothing to do is no failure).
    virtual bool check_interactions(const cIntakes& substance_intakes);
    virtual bool show_info_on_drug(const std::optional<qzMedication::cSubstanceIntakeEntry>& substance_intake);
    virtual bool show_info_on_substance(const std::optional<qzMedication::cSubstanceIntakeEntry>& substance_intake);
    // The drugs the program prescribed (empty by default).
    virtual std::vector<qzMedication::cBrandedDrug> prescribe(const cIntakes& substance_intakes = {});
};

// ---- registry ----------------------------------------------------------------------------

struct cRegisteredInterface {
    std::string display_name;
    std::function<std::unique_ptr<cDrugDataSourceInterface>()> create;
};
// In the order offered to the user; the chosen display name is stored in
// "external.drug_data.default_source".
const std::vector<cRegisteredInterface>& drug_data_source_interfaces();
// A fresh interface of that display name; none for an unknown name.
std::unique_ptr<cDrugDataSourceInterface> create_interface(std::string_view display_name);

// ---- FreeDiams: the files, without database or program -----------------------------------

// The largest FreeDiams result file read: the XML of one prescription or
// selection is some kilobytes; it is held in memory whole to be parsed.
inline constexpr std::uint64_t k_max_result_file_bytes = 16ull * 1024 * 1024;

// A result file that is not well-formed XML, or lacks what it must hold;
// also one that cannot be read, is not a regular file or is larger than
// k_max_result_file_bytes (the message names the file and the limit).
class cResultFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// "2,5 mg" -> ("2,5", "mg"); "mg" -> ("99999", "mg"); "" -> ("99999", "*?*").
struct cStrength {
    std::string amount;
    std::string unit;
};
cStrength parse_strength(std::string_view strength);

struct cFdComponent {
    std::string substance;       // the molecular name, else the INN
    std::string molecular_name;  // as read (either may be empty)
    std::string inn;
    cStrength strength;
};
struct cFdDrug {
    std::string uid;
    std::string name;
    std::string form;
    std::string atc;
    std::vector<cFdComponent> components;  // one per natureLink
    std::vector<cFdComponent> compositions;  // every one read, for registering its substances
};
struct cFdResult {
    std::string database_id;     // text of DrugsDatabaseName
    std::string drug_uid_name;   // its attribute drugUidName
    std::vector<cFdDrug> drugs;  // textual ones (Drug_UID "-1") left out
    std::vector<std::string> printed_files;  // ExtraDatas/Printed/@file, as written
};
// cResultFileError for text that is not XML or has no root "FreeDiams".
cFdResult parse_freediams_result(std::string_view xml);

struct cFdPatientData {
    std::string lastnames;
    std::string firstnames;
    std::string uid;
    std::string dob;  // "%Y/%m/%d", empty when unknown
    std::string gender;
    std::vector<std::string> atc_allergies, atc_intolerances;
    std::vector<std::string> inn_allergies, inn_intolerances;
    std::vector<std::string> uid_allergies, uid_intolerances;
};
struct cFdExchangeIn {
    std::string config_file;
    std::string exchange_out;
    std::string print_dir;  // PrintOut: the directory the front end prints the prescription into
    std::string edit_mode;  // "select-only" or "prescriber"
    std::optional<cFdPatientData> patient;
};
std::string exchange_in_xml(const cFdExchangeIn& data);

// One Prescription element of the prescription file.
struct cFdPrescriptionItem {
    bool textual = true;
    std::string name;      // DrugName, or TextualDrugName when textual
    std::string uid;       // Drug_UID (FreeDiams drugs)
    std::string uid_type;  // Drug_UID_type (FreeDiams drugs)
};
std::string prescription_xml(const std::vector<cFdPrescriptionItem>& items);

// The prescription items for these entries: only approved ones, FreeDiams
// drugs one per brand, other branded entries pooled by brand and
// preparation, entries without brand one each.
std::vector<cFdPrescriptionItem> prescription_items(const cIntakes& intakes);

// "m" -> "M", "f" -> "F", "tf"/"tm"/"h" -> "H".
const std::map<std::string, std::string>& freediams_gender_map();

// ---- FreeDiams: the coupling ----------------------------------------------------------------

class cFreeDiamsInterface : public cDrugDataSourceInterface {
public:
    static constexpr const char* version = "FreeDiams v0.5.4 interface";
    static constexpr const char* dob_format = "%Y/%m/%d";

    // Makes the private exchange directory and the two file names, and
    // looks for the program once. The directory goes with the last of the
    // object and the front ends it started.
    cFreeDiamsInterface();
    ~cFreeDiamsInterface() override;
    cFreeDiamsInterface(const cFreeDiamsInterface&) = delete;
    cFreeDiamsInterface& operator=(const cFreeDiamsInterface&) = delete;

    std::optional<std::string> get_data_source_version() override;
    std::int64_t create_data_source_entry() override;
    bool switch_to_frontend(bool blocking = false) override { return switch_to_frontend(blocking, "interactions"); }
    // `mode` "prescription" lets the user prescribe, anything else select.
    bool switch_to_frontend(bool blocking, const std::string& mode);

    qzResult::cResult<cImported> import_drugs() override;
    bool check_interactions(const cIntakes& substance_intakes) override;
    bool show_info_on_drug(const std::optional<qzMedication::cSubstanceIntakeEntry>& substance_intake) override;
    bool show_info_on_substance(const std::optional<qzMedication::cSubstanceIntakeEntry>& substance_intake) override;
    std::vector<qzMedication::cBrandedDrug> prescribe(const cIntakes& substance_intakes = {}) override;

    // Default: the object's prescription file. cResultFileError for a file
    // that cannot be read (a FIFO, one beyond k_max_result_file_bytes) or
    // parsed.
    std::vector<qzMedication::cBrandedDrug> import_fd2qz_file_as_drugs(const std::optional<fs::path>& filename = {});
    // True when a document was made. Printed files are archived only when
    // they are regular files inside the exchange directory that libmagic
    // calls application/pdf; others are logged and skipped.
    bool import_fd2qz_file_as_prescription(const std::optional<fs::path>& filename = {});

    // Finds the program (see the .cpp for the places); false when none.
    bool find_binary();

    std::optional<std::string> path_to_binary;
    const fs::path& exchange_dir() const { return m_dir; }
    const fs::path& exchange_in_file() const { return m_exchange_in; }
    const fs::path& prescription_file() const { return m_prescription; }
    const fs::path& config_file() const { return m_config; }
    const std::vector<qzMedication::cBrandedDrug>& last_imported() const { return m_imported; }

private:
    // The found program (or configured command) with the argument after it.
    std::vector<std::string> frontend_words(const std::string& argument) const;
    void write_exchange_in(const std::string& mode);
    // False (file left empty) when there is nothing to write.
    bool write_prescription_file(const std::optional<cIntakes>& intakes);
    bool export_latest_prescription();

    class cPrivateDir;
    std::shared_ptr<const cPrivateDir> m_dir_owner;  // shared with the front ends still running
    fs::path m_dir;
    fs::path m_exchange_in;
    fs::path m_prescription;
    fs::path m_config;
    std::vector<qzMedication::cBrandedDrug> m_imported;
};

// The private directory the couplings keep their exchange files in: a new
// directory of mode 0700 below process_tmp_dir() with this prefix.
fs::path make_private_dir(const std::string& prefix);

}  // namespace qzDrugDataSources
