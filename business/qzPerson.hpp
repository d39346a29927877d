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
#include "qzRecord.hpp"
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

// One name of a person (dem.v_person_names). Title, gender and the dates
// are the person's, shown beside the name.
class cPersonName : public qzRecord::cRecord<cPersonName> {
public:
    static constexpr qzRecord::cSource source{
        .class_name = "cPersonName", .view = "dem.v_person_names", .table = "dem.names"};
    static constexpr auto fields = std::tuple{
        qzRecord::key<"pk_name", std::int64_t>({.column = "id"}),
        qzRecord::read_only<"pk_identity", std::int64_t>(),
        qzRecord::updatable<"active_name", bool>({.column = "active", .value = "{}::boolean"}),
        qzRecord::read_only<"firstnames", std::string>(),
        qzRecord::read_only<"lastnames", std::string>(),
        qzRecord::updatable<"preferred", std::optional<std::string>>({.value = "qz.nullify_empty_string({}::text)"}),
        qzRecord::updatable<"comment", std::optional<std::string>>({.value = "qz.nullify_empty_string({}::text)"}),
        qzRecord::read_only<"title", std::optional<std::string>>(),
        qzRecord::read_only<"gender", std::optional<std::string>>(),
        qzRecord::read_only<"dob", std::optional<qzDateTime::cDateTime>>(),
        qzRecord::read_only<"deceased", std::optional<qzDateTime::cDateTime>>(),
        qzRecord::version<"xmin_name">()};
    QZ_FIELD(pk_name)
    QZ_FIELD(pk_identity)
    QZ_FIELD(active_name)
    QZ_FIELD(firstnames)
    QZ_FIELD(lastnames)
    QZ_FIELD(preferred)
    QZ_FIELD(comment)
    QZ_FIELD(title)
    QZ_FIELD(gender)
    QZ_FIELD(dob)
    QZ_FIELD(deceased)

    explicit cPersonName(cRowBundle row) : cRecord(std::move(row)) {}

    // A name stops being active only by another becoming active: clearing
    // active_name of the active name changes nothing.
    void write_field(const std::string& name, const qzValue::cValue& value) override;

    // "Weber, Mrs Anna \"Ann\"": last names, the title (else the gender's
    // salutation), first names, the nickname in double quotes.
    std::string get_description() const;
    std::optional<qzValue::cValue> get_patient() const override;
    // The store (another name made active loses its flag first) and the
    // by-name description.
    static void add_accessors(qzBusinessDBObject::cClassInfo& info);
};

// One external identifier of a person (dem.v_external_ids4identity).
class cExternalId : public qzRecord::cRowRecord<cExternalId> {
public:
    static constexpr qzRecord::cSource source{.class_name = "cExternalId", .view = "dem.v_external_ids4identity"};
    static constexpr auto fields = std::tuple{
        qzRecord::key<"pk_id", std::int64_t>(),
        qzRecord::read_only<"pk_identity", std::int64_t>(),
        qzRecord::read_only<"pk_type", std::int64_t>(),
        qzRecord::read_only<"name", std::string>(),
        qzRecord::read_only<"value", std::string>(),
        qzRecord::read_only<"issuer", std::optional<std::string>>(),
        qzRecord::read_only<"context", std::optional<std::string>>(),
        qzRecord::read_only<"comment", std::optional<std::string>>()};
    QZ_FIELD_READ(pk_id)
    QZ_FIELD_READ(pk_identity)
    QZ_FIELD_READ(pk_type)
    QZ_FIELD_READ(name)
    QZ_FIELD_READ(value)
    QZ_FIELD_READ(issuer)
    QZ_FIELD_READ(context)
    QZ_FIELD_READ(comment)
    explicit cExternalId(qzPG2::cRow row) : cRowRecord(std::move(row)) {}
};

// A person's latest affirmed encounter (clin.v_most_recent_encounters).
class cMostRecentEncounter : public qzRecord::cRowRecord<cMostRecentEncounter> {
public:
    static constexpr qzRecord::cSource source{.class_name = "cMostRecentEncounter",
                                              .view = "clin.v_most_recent_encounters"};
    static constexpr auto fields = std::tuple{
        qzRecord::read_only<"pk_patient", std::int64_t>(),
        qzRecord::key<"pk_encounter", std::int64_t>(),
        qzRecord::read_only<"started", qzDateTime::cDateTime>(),
        qzRecord::read_only<"last_affirmed", qzDateTime::cDateTime>(),
        qzRecord::read_only<"pk_type", std::int64_t>(),
        qzRecord::read_only<"l10n_type", std::string>(),
        qzRecord::read_only<"reason_for_encounter", std::optional<std::string>>(),
        qzRecord::read_only<"assessment_of_encounter", std::optional<std::string>>()};
    QZ_FIELD_READ(pk_patient)
    QZ_FIELD_READ(pk_encounter)
    QZ_FIELD_READ(started)
    QZ_FIELD_READ(last_affirmed)
    QZ_FIELD_READ(pk_type)
    QZ_FIELD_READ(l10n_type)
    QZ_FIELD_READ(reason_for_encounter)
    QZ_FIELD_READ(assessment_of_encounter)
    explicit cMostRecentEncounter(qzPG2::cRow row) : cRowRecord(std::move(row)) {}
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
// active patient, read on any thread. Without one no patient counts as active.
using cActivePatientKeySource = std::function<std::optional<std::int64_t>()>;
void set_active_patient_key_source(cActivePatientKeySource source);

// A person with the active name (dem.v_basic_person); the name fields are
// empty for a person without one.
class cIdentity : public qzRecord::cRecord<cIdentity> {
public:
    static constexpr qzRecord::cSource source{
        .class_name = "cIdentity", .view = "dem.v_basic_person", .table = "dem.identity"};
    static constexpr auto fields = std::tuple{
        qzRecord::key<"pk_identity", std::int64_t>({.column = "pk"}),
        qzRecord::updatable<"title", std::optional<std::string>>(),
        qzRecord::read_only<"firstnames", std::optional<std::string>>(),
        qzRecord::read_only<"lastnames", std::optional<std::string>>(),
        qzRecord::read_only<"preferred", std::optional<std::string>>(),
        qzRecord::updatable<"gender", std::optional<std::string>>(),
        qzRecord::read_only<"l10n_gender", std::optional<std::string>>(),
        qzRecord::updatable<"dob", std::optional<qzDateTime::cDateTime>>(),
        qzRecord::updatable<"tob", std::optional<qzValue::cTime>>(),
        qzRecord::updatable<"cob", std::optional<std::string>>(),
        qzRecord::updatable<"pk_marital_status", std::optional<std::int64_t>>({.column = "fk_marital_status"}),
        qzRecord::read_only<"marital_status", std::optional<std::string>>(),
        qzRecord::read_only<"l10n_marital_status", std::optional<std::string>>(),
        qzRecord::updatable<"karyotype", std::optional<std::string>>(),
        qzRecord::updatable<"pupic", std::optional<std::string>>(),
        qzRecord::updatable<"deceased", std::optional<qzDateTime::cDateTime>>(),
        qzRecord::updatable<"emergency_contact", std::optional<std::string>>(),
        qzRecord::updatable<"pk_emergency_contact", std::optional<std::int64_t>>({.column = "fk_emergency_contact"}),
        qzRecord::updatable<"pk_primary_provider", std::optional<std::int64_t>>({.column = "fk_primary_provider"}),
        qzRecord::updatable<"comment", std::optional<std::string>>(),
        qzRecord::read_only<"pk_active_name", std::optional<std::int64_t>>(),
        qzRecord::version<"xmin_identity">()};
    QZ_FIELD(pk_identity)
    QZ_FIELD(title)
    QZ_FIELD(firstnames)
    QZ_FIELD(lastnames)
    QZ_FIELD(preferred)
    QZ_FIELD(gender)
    QZ_FIELD(l10n_gender)
    QZ_FIELD(dob)
    QZ_FIELD(tob)
    QZ_FIELD(cob)
    QZ_FIELD(pk_marital_status)
    QZ_FIELD(marital_status)
    QZ_FIELD(l10n_marital_status)
    QZ_FIELD(karyotype)
    QZ_FIELD(pupic)
    QZ_FIELD(deceased)
    QZ_FIELD(emergency_contact)
    QZ_FIELD(pk_emergency_contact)
    QZ_FIELD(pk_primary_provider)
    QZ_FIELD(comment)
    QZ_FIELD(pk_active_name)

    explicit cIdentity(cRowBundle row) : cRecord(std::move(row)) {}

    std::int64_t ID() const { return pk_identity(); }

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
    // The person's latest affirmed encounter, none without encounters.
    std::optional<cMostRecentEncounter> get_last_encounter();
    std::optional<qzValue::cValue> get_patient() const override;

    // -- names
    std::optional<cPersonName> get_active_name();
    std::vector<cPersonName> get_names();
    // A new active name makes the person's row be read again.
    cPersonName add_name(const std::string& firstnames, const std::string& lastnames, bool active = true);
    // Inside the caller's unit; this object is not read again.
    cPersonName add_name(qzUnitOfWork::cUnitOfWork& unit, const std::string& firstnames, const std::string& lastnames,
                         bool active);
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
    // Narrowed to the stripped name and issuer where given; by key.
    std::vector<cExternalId> get_external_ids(const std::optional<std::string>& type_name = {},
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
    // Makes the stripped text the person's only occupation, in one unit: the
    // other occupations are unlinked, this one linked (made when missing).
    // A blank text changes nothing.
    void replace_occupations(const std::string& occupation);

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
    qzDemographicRecord::cAddress link_address(qzUnitOfWork::cUnitOfWork& unit,
                                               const qzDemographicRecord::cAddressParts& parts,
                                               std::optional<std::int64_t> pk_address_type = {});
    // The address itself stays.
    void unlink_address(std::int64_t pk_address);
    void unlink_address(qzUnitOfWork::cUnitOfWork& unit, std::int64_t pk_address);
    void unlink_address(const qzDemographicRecord::cAddress& address) { unlink_address(address.pk_address()); }
    void unlink_address(const qzDemographicRecord::cPatientAddress& address) { unlink_address(address.pk_address()); }

    // -- other persons
    // Read on the calling thread; none without a key (or when the contact
    // is gone).
    std::optional<cIdentity> emergency_contact_in_database();
    std::optional<cStaff> primary_provider();

    // The store (empty texts stored as none and read back so) and the
    // by-name descriptions.
    static void add_accessors(qzBusinessDBObject::cClassInfo& info);
};

// ---- module operations ----------------------------------------------------------------

cPersonName create_name(std::int64_t pk_identity, const std::string& firstnames, const std::string& lastnames,
                        bool active = false);
cPersonName create_name(qzUnitOfWork::cUnitOfWork& unit, std::int64_t pk_identity, const std::string& firstnames,
                        const std::string& lastnames, bool active);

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
