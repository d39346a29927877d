#pragma once
// The person model of the demographic record. A person (cIdentity) is one
// row of dem.v_basic_person; around it hang its names (one of them active
// and shown), tags, external identifiers, occupations, communication
// channels, addresses and waiting-list entries. Staff members are in
// qzPersonStaff.hpp, which this header brings in.
//
// Reads use the pooled read-only connection; each write is a read-write
// transaction of its own unless said otherwise. Database errors reach the
// caller.

#include "qzBusinessDBObject.hpp"
#include "qzDateTime.hpp"
#include "qzDemographicRecord.hpp"
#include "qzPersonStaff.hpp"
#include "qzResult.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qzUnitOfWork {
class cUnitOfWork;
}

namespace qzPerson {

using qzBusinessDBObject::cRowBundle;

// ---- genders ------------------------------------------------------------------

// m -> "m", f -> "f", tf -> "f", tm -> "m", h -> "mf".
const std::map<std::string, std::string>& map_gender2mf();
// The symbols shown for the gender tags.
const std::map<std::string, std::string>& map_gender2symbol();

// (tag, l10n_tag, label, l10n_label, sort_weight) of dem.v_gender_labels,
// heaviest first; read once per process, on first use, and kept (a copy is
// handed out, so a reset never pulls it from under a reader).
struct cGenderList {
    qzPG2::cRows rows;
    qzPG2::cColIndex idx;
};
cGenderList get_gender_list();
// Drops the kept gender list and the salutations made from it; the next use
// reads the list again. For after a change of the labels, of their
// translations or of the session's database language: the list holds the
// labels translated into that language, and the genders table announces no
// change of its own.
void reset_gender_list();
// "Mr" for m, "Mrs" for f (translated), empty for the other tags; a tag's
// labels give its salutation too. Anything else: the empty text.
std::string map_gender2salutation(const std::string& gender);
// The gender of the first name-to-gender row whose name equals the first
// names ignoring case ("%" and "_" are letters here, not wildcards); none
// for none or no match.
std::optional<std::string> map_firstnames2gender(const std::optional<std::string>& firstnames);

// ---- names ----------------------------------------------------------------------

// One name of a person (dem.v_person_names).
class cPersonName : public qzBusinessDBObject::cBusinessDBObject {
public:
    explicit cPersonName(std::int64_t pk_name);
    explicit cPersonName(cRowBundle row);

    // A name stops being active only by another becoming active: clearing
    // active_name of the active name changes nothing.
    void write_field(const std::string& name, const qzValue::cValue& value) override;

    // "Weber, Mrs Anna \"Ann\"": last names, the title (else the gender's
    // salutation), first names, the nickname in double quotes.
    std::string get_description() const;
    std::optional<qzValue::cValue> get_patient() const override;
    static const qzBusinessDBObject::cClassInfo& info();
};

// ---- persons ----------------------------------------------------------------------

class cIdentity;

struct cExternalIdOptions {
    std::optional<std::string> issuer{};
    std::optional<std::string> comment{};
    // The type by key; else by name and issuer (made when missing).
    std::optional<std::int64_t> pk_type{};
    // Run inside the caller's unit (nothing is committed here).
    qzUnitOfWork::cUnitOfWork* unit = nullptr;
};

struct cWaitingListOptions {
    int urgency = 0;
    std::optional<std::string> comment{};
    std::optional<std::string> zone{};
};

struct cGdtExportOptions {
    std::string encoding = "iso-8859-15";
    std::optional<std::string> external_id_type{};
};
// The writer of a person's master data as a GDT file; installed by the
// module that writes GDT files.
using cGdtWriter = std::function<void(cIdentity&, const std::filesystem::path&, const cGdtExportOptions&)>;
void set_gdt_writer(cGdtWriter writer);

// The key of the active patient, if any; installed by the holder of the
// active patient. Without one no patient counts as active.
using cActivePatientKeySource = std::function<std::optional<std::int64_t>()>;
void set_active_patient_key_source(cActivePatientKeySource source);

class cIdentity : public qzBusinessDBObject::cBusinessDBObject {
public:
    explicit cIdentity(std::int64_t pk_identity);
    explicit cIdentity(cRowBundle row);

    std::int64_t ID() const;

    // dob takes a timestamp with time zone or NULL (std::invalid_argument
    // for anything else); one whose wall clock down to the second reads as
    // the stored one's changes nothing; is_patient is refused. Everything
    // else as the base writes.
    void write_field(const std::string& name, const qzValue::cValue& value) override;

    // Nothing here; a patient releases what it holds.
    virtual void cleanup() {}

    // Whether clin.v_emr_journal holds a row of the person whose soap_cat is
    // not null (the view shows administrative notes with ""). Also the
    // read-only item "is_patient": writing it raises
    // qzExceptions::BusinessObjectAttributeNotSettableError.
    bool is_patient();
    // The person's row of clin.v_most_recent_encounters (pk_encounter,
    // started, last_affirmed, l10n_type, ...), none without encounters.
    std::optional<qzPG2::cRow> get_last_encounter();
    std::optional<qzValue::cValue> get_patient() const override;

    // -- names
    std::optional<cPersonName> get_active_name();
    std::vector<cPersonName> get_names();
    // A new active name makes the person's row be read again.
    cPersonName add_name(const std::string& firstnames, const std::string& lastnames, bool active = true);
    void delete_name(const cPersonName& name);
    bool set_nickname(const std::optional<std::string>& nickname);

    // -- descriptions
    std::string get_formatted_dob(const qzDateTime::cFormatDobOptions& options = {});
    // "Weber, Dr. Anna (Ann)"
    std::string get_description();
    // "Mrs Dr. Weber, Anna (Ann)"
    std::string get_description_gender();
    // "Weber-Anna-(Ann)-1980-05-01": a directory name for exports.
    std::string get_dirname();
    // "42y 3m"; "✝" and the age at death; "??" without date of birth.
    std::string get_medical_age();
    // Whether the birthday lies within the intervals ("1 week") around today.
    bool dob_in_range(const std::string& before = "1 week", const std::string& after = "1 week");

    // -- tags
    // `order`: a column list of dem.v_identity_tags.
    std::vector<qzDemographicRecord::cIdentityTag> get_tags(std::string_view order = {});
    // The existing tag of that image, else a new one.
    qzDemographicRecord::cIdentityTag add_tag(std::int64_t pk_tag_image);
    void remove_tag(std::int64_t pk_identity_tag);

    // -- external identifiers
    // An identical identifier (by type key and value, else by type name,
    // value and, when given, issuer) is not added again; a new comment is
    // appended to its stored one (" // ") unless it occurs there already.
    void add_external_id(const std::string& type_name, const std::string& value,
                         const cExternalIdOptions& options = {});
    void update_external_id(std::int64_t pk_id, const std::string& type_name, const std::string& value,
                            const std::optional<std::string>& issuer = {},
                            const std::optional<std::string>& comment = {});
    // (pk_id, pk_type, name, value, issuer, comment), narrowed to the
    // stripped name and issuer where given.
    qzPG2::cRows get_external_ids(const std::optional<std::string>& type_name = {},
                                  const std::optional<std::string>& issuer = {});
    void delete_external_id(std::int64_t pk_id);

    // Merges `other` into this person: its data end up here and it is
    // deleted; the merge is recorded as an external identifier of this
    // person in the same unit of work. Every table referring to persons is
    // changed, so pass an owner connection (the unit runs on it); without
    // one a new read-write connection of the user is used. Refused (result)
    // for the active patient; database errors are raised and change nothing.
    qzResult::cResult<void> assimilate_identity(cIdentity& other, const qzPG2::cConnectionPtr& conn = nullptr);
    // The same steps in the caller's unit, which stores them or nothing.
    qzResult::cResult<void> assimilate_identity(qzUnitOfWork::cUnitOfWork& unit, cIdentity& other);

    void put_on_waiting_list(const cWaitingListOptions& options = {});
    // Through the installed writer; std::logic_error when there is none.
    void export_as_gdt(const std::filesystem::path& filename, const cGdtExportOptions& options = {});

    // -- occupations
    // The person's rows of dem.v_person_jobs.
    qzPG2::cRows get_occupations();
    // No or a blank occupation changes nothing; true.
    bool link_occupation(const std::optional<std::string>& occupation,
                         const std::optional<std::string>& activities = {});
    bool unlink_occupation(const std::optional<std::string>& occupation);

    // -- communication channels and addresses
    std::vector<qzDemographicRecord::cCommChannel> get_comm_channels(const std::optional<std::string>& medium = {});
    std::optional<qzDemographicRecord::cCommChannel> link_comm_channel(
        const std::optional<std::string>& url, const qzDemographicRecord::cCommChannelOptions& options = {});
    void unlink_comm_channel(const qzDemographicRecord::cCommChannel& channel);
    std::vector<qzDemographicRecord::cPatientAddress> get_addresses(
        const std::optional<std::string>& address_type = {});
    // Finds or creates the address and links it once; a given type replaces
    // the link's type.
    qzDemographicRecord::cAddress link_address(const qzDemographicRecord::cAddressParts& parts,
                                               std::optional<std::int64_t> pk_address_type = {});
    // Takes a cAddress or a cPatientAddress; the address itself stays.
    void unlink_address(const qzBusinessDBObject::cBusinessDBObject& address);

    // -- other persons
    std::optional<cIdentity> emergency_contact_in_database();
    std::optional<cStaff> primary_provider();

    static const qzBusinessDBObject::cClassInfo& info();
};

// ---- module operations ----------------------------------------------------------------

cPersonName create_name(std::int64_t pk_identity, const std::string& firstnames, const std::string& lastnames,
                        bool active = false);

struct cNewIdentity {
    std::optional<std::string> gender{};
    std::optional<qzDateTime::cDateTime> dob{};
    std::optional<std::string> lastnames{};
    std::optional<std::string> firstnames{};
};
// The person and its first name in one transaction (missing names are
// stored as "xxxDEFAULTxxx"); then the hook "post_person_creation" runs.
cIdentity create_identity(const cNewIdentity& person = {});

// In the order given; qzExceptions::ConstructorError for a missing key.
std::vector<cIdentity> get_persons_from_pks(const std::vector<std::int64_t>& pks);

// The tags of the person by key alone (a worker has no person object).
// `order`: a column list of dem.v_identity_tags.
std::vector<qzDemographicRecord::cIdentityTag> get_identity_tags(std::int64_t pk_identity, std::string_view order = {});

}  // namespace qzPerson
