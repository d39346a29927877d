#pragma once
// Person records from outside: what practice software, card readers and
// regional person files say about one person, read from their files before
// anything touches the database. From such a record the persons of the
// database who could be the same are found (candidates), or the person is
// created and the identifiers, channels and addresses the file carried are
// copied onto it.
//
// Bad fields are refused when they are assigned or remembered, so that a
// reader learns of them while it reads its file. The card readers derive
// their own records and replace get_candidate_identities,
// import_extra_data and delete_from_source.

#include "qzDateTime.hpp"
#include "qzPerson.hpp"
#include "qzValue.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qzPerson {

struct cRememberedExternalId {
    std::string name;
    std::string value;
    std::string issuer;
    std::optional<std::string> comment;
};

struct cRememberedCommChannel {
    std::string channel;
    std::string url;
};

struct cRememberedAddress {
    std::string number;
    std::string street;
    std::string zip;
    std::string urb;
    std::string region;
    std::string country;  // code
};

class cDTO_person {
public:
    cDTO_person() = default;
    virtual ~cDTO_person() = default;
    cDTO_person(const cDTO_person&) = default;
    cDTO_person& operator=(const cDTO_person&) = default;
    cDTO_person(cDTO_person&&) = default;
    cDTO_person& operator=(cDTO_person&&) = default;

    std::string firstnames;
    std::string lastnames;
    // The label of the file's origin as the file names it, if it does.
    std::optional<std::string> source;

    // None: no gender known. Otherwise the text is looked for among the
    // tags, translated tags, labels and translated labels of the gender list
    // and the tag of the first row holding it is stored; none holding it:
    // std::invalid_argument "invalid gender: [<text>]".
    void set_gender(const std::optional<std::string>& gender);
    const std::optional<std::string>& gender() const { return m_gender; }

    // NULL or a timestamp with time zone. Another kind of value:
    // qzValue::cKindError naming kind and value; a timestamp without time
    // zone: std::invalid_argument naming the value.
    void set_dob(const qzValue::cValue& dob);
    const std::optional<qzDateTime::cDateTime>& dob() const { return m_dob; }

    // The person import_into_database created, if it ran.
    const std::optional<cIdentity>& identity() const { return m_identity; }

    // Item reads by field name: "firstnames", "lastnames", "dob", "gender",
    // "source"; std::out_of_range for others. Derived records answer their
    // own fields too.
    virtual qzValue::cValue read_field(const std::string& name) const;
    qzValue::cValue operator[](const std::string& name) const { return read_field(name); }
    // "firstnames", "lastnames", "dob", "gender".
    virtual std::vector<std::string> keys() const;
    virtual std::string class_name() const { return "cDTO_person"; }
    // "<cDTO_person @0x...>: Anna Weber (f) 1980-05-01 ...", for the log.
    std::string to_text() const;

    // -- remembered for the import; nothing reaches the database here.
    // All texts are stripped. A blank value is ignored; a blank name or
    // issuer raises std::invalid_argument "<name> cannot be empty" /
    // "<issuer> cannot be empty" (translated).
    void remember_external_id(const std::string& name, const std::string& value, const std::string& issuer,
                              const std::optional<std::string>& comment = {});
    // A blank url is ignored; a blank channel raises "<channel> cannot be
    // empty".
    void remember_comm_channel(const std::string& channel, const std::string& url);
    // Blank number, street, urb, zip or country raise (tested in that
    // order); a blank region becomes "??".
    void remember_address(const std::string& number, const std::string& street, const std::string& urb,
                          const std::string& region, const std::string& zip, const std::string& country);
    const std::vector<cRememberedExternalId>& external_ids() const { return m_external_ids; }
    const std::vector<cRememberedCommChannel>& comm_channels() const { return m_comm_channels; }
    const std::vector<cRememberedAddress>& addresses() const { return m_addresses; }

    // -- the database
    // The persons having a name, active or former, with exactly these first
    // and last names and, where the record has them, the same day of birth
    // and gender; each carries match_type. A failing query is raised: it
    // never counts as "nobody matched", which with can_create would make a
    // second record of an existing patient. Nobody matched: the empty list,
    // or with can_create the person made by import_into_database as the only
    // element (none when that failed).
    virtual std::optional<std::vector<cIdentity>> get_candidate_identities(bool can_create = false);
    // Creates the person and copies the remembered entries onto it; an
    // entry that cannot be copied is logged and skipped. None when the
    // person itself could not be created (logged).
    std::optional<cIdentity> import_into_database();
    // Nothing here; records whose files carry more add it to the chosen
    // person.
    virtual void import_extra_data(cIdentity& identity);
    // Nothing here; records from spool files delete their file.
    virtual void delete_from_source();

private:
    std::optional<std::string> m_gender;
    std::optional<qzDateTime::cDateTime> m_dob;
    std::optional<cIdentity> m_identity;
    std::vector<cRememberedExternalId> m_external_ids;
    std::vector<cRememberedCommChannel> m_comm_channels;
    std::vector<cRememberedAddress> m_addresses;
};

// ---- the file readers ---------------------------------------------------------

// The readers of person files live with their formats and are installed by
// them; without one the operations below raise std::logic_error.
struct cXdtReadOptions {
    std::optional<std::string> encoding{};    // none: as the file says
    std::optional<std::string> dob_format{};  // none: "%d%m%Y"
};
using cXdtPersonReader = std::function<cDTO_person(const std::filesystem::path&, const cXdtReadOptions&)>;
void set_xdt_person_reader(cXdtPersonReader reader);
using cPracsoftReader = std::function<std::vector<cDTO_person>(const std::filesystem::path&, const std::string&)>;
void set_pracsoft_reader(cPracsoftReader reader);

// The first person of a BDT or GDT file.
cDTO_person get_person_from_xdt(const std::filesystem::path& filename, const cXdtReadOptions& options = {});
// Every person of a PracSoft PATIENTS.IN file.
std::vector<cDTO_person> get_persons_from_pracsoft_file(const std::filesystem::path& filename,
                                                        const std::string& encoding = "ascii");

}  // namespace qzPerson
