#pragma once
// What persons link to: addresses (shared labels of places), a person's
// communication channels, tag images and the tags that attach them to
// persons, and the lists of countries and provinces.
//
// An address belongs to nobody: one row may be linked to any number of
// persons, and changing it changes it for all of them. A person moves by
// being unlinked from the old address and linked to a new one.
//
// Every object saves with the row-version check of the business object
// base; reads use the pooled read-only connection, each write is a
// read-write transaction of its own unless a connection is handed in.

#include "qzBusinessDBObject.hpp"
#include "qzRecord.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qzUnitOfWork {
class cUnitOfWork;
}

namespace qzDemographicRecord {

using qzBusinessDBObject::cRowBundle;

// ---- addresses ------------------------------------------------------------

// An address as a label of a place (a row of dem.v_address).
class cAddress : public qzRecord::cRecord<cAddress> {
public:
    static constexpr qzRecord::cSource source{.class_name = "cAddress", .view = "dem.v_address", .table = "dem.address"};
    static constexpr auto fields = std::tuple{
        qzRecord::key<"pk_address", std::int64_t>({.column = "id"}),
        qzRecord::read_only<"pk_street", std::int64_t>(),
        qzRecord::read_only<"pk_urb", std::int64_t>(),
        qzRecord::read_only<"pk_state", std::int64_t>(),
        qzRecord::read_only<"number", std::string>(),
        qzRecord::read_only<"street", std::string>(),
        qzRecord::read_only<"postcode", std::string>(),
        qzRecord::read_only<"postcode_street", std::string>(),
        qzRecord::read_only<"postcode_urb", std::string>(),
        qzRecord::read_only<"urb", std::string>(),
        qzRecord::read_only<"suburb", std::optional<std::string>>(),
        qzRecord::read_only<"code_state", std::string>(),
        qzRecord::read_only<"state", std::string>(),
        qzRecord::read_only<"l10n_state", std::string>(),
        qzRecord::read_only<"code_country", std::string>(),
        qzRecord::read_only<"country", std::string>(),
        qzRecord::read_only<"l10n_country", std::string>(),
        qzRecord::updatable<"subunit", std::optional<std::string>>({.value = "qz.nullify_empty_string({}::text)"}),
        qzRecord::updatable<"notes_street", std::optional<std::string>>(
            {.column = "aux_street", .value = "qz.nullify_empty_string({}::text)"}),
        qzRecord::updatable<"notes_subunit", std::optional<std::string>>(
            {.column = "addendum", .value = "qz.nullify_empty_string({}::text)"}),
        qzRecord::updatable<"lat_lon_address", qzValue::cValue>({.column = "lat_lon", .value = "{}::point"}),
        qzRecord::read_only<"lat_lon_street", qzValue::cValue>(),
        qzRecord::read_only<"lat_lon_urb", qzValue::cValue>(),
        qzRecord::version<"xmin_address">()};
    QZ_FIELD(pk_address)
    QZ_FIELD(pk_street)
    QZ_FIELD(pk_urb)
    QZ_FIELD(pk_state)
    QZ_FIELD(number)
    QZ_FIELD(street)
    QZ_FIELD(postcode)
    QZ_FIELD(postcode_street)
    QZ_FIELD(postcode_urb)
    QZ_FIELD(urb)
    QZ_FIELD(suburb)
    QZ_FIELD(code_state)
    QZ_FIELD(state)
    QZ_FIELD(l10n_state)
    QZ_FIELD(code_country)
    QZ_FIELD(country)
    QZ_FIELD(l10n_country)
    QZ_FIELD(subunit)
    QZ_FIELD(notes_street)
    QZ_FIELD(notes_subunit)

    explicit cAddress(cRowBundle row) : cRecord(std::move(row)) {}
};

// An address as linked to one person (a row of dem.v_pat_addresses). Its
// key is the link, since the same address may be linked to several
// persons; only the kind of the link is stored here (the address itself is
// a cAddress).
class cPatientAddress : public qzRecord::cRecord<cPatientAddress> {
public:
    static constexpr qzRecord::cSource source{
        .class_name = "cPatientAddress", .view = "dem.v_pat_addresses", .table = "dem.lnk_person_org_address"};
    static constexpr auto fields = std::tuple{
        qzRecord::read_only<"pk_address", std::int64_t>(),
        qzRecord::read_only<"pk_street", std::int64_t>(),
        qzRecord::read_only<"pk_urb", std::int64_t>(),
        qzRecord::read_only<"pk_state", std::int64_t>(),
        qzRecord::read_only<"number", std::string>(),
        qzRecord::read_only<"street", std::string>(),
        qzRecord::read_only<"postcode", std::string>(),
        qzRecord::read_only<"postcode_street", std::string>(),
        qzRecord::read_only<"postcode_urb", std::string>(),
        qzRecord::read_only<"urb", std::string>(),
        qzRecord::read_only<"suburb", std::optional<std::string>>(),
        qzRecord::read_only<"code_state", std::string>(),
        qzRecord::read_only<"state", std::string>(),
        qzRecord::read_only<"l10n_state", std::string>(),
        qzRecord::read_only<"code_country", std::string>(),
        qzRecord::read_only<"country", std::string>(),
        qzRecord::read_only<"l10n_country", std::string>(),
        qzRecord::read_only<"subunit", std::optional<std::string>>(),
        qzRecord::read_only<"notes_street", std::optional<std::string>>(),
        qzRecord::read_only<"notes_subunit", std::optional<std::string>>(),
        qzRecord::read_only<"pk_identity", std::int64_t>(),
        qzRecord::read_only<"address_type", std::optional<std::string>>(),
        qzRecord::read_only<"l10n_address_type", std::optional<std::string>>(),
        qzRecord::updatable<"pk_address_type", std::optional<std::int64_t>>({.column = "id_type", .value = "{}::integer"}),
        qzRecord::key<"pk_lnk_person_org_address", std::int64_t>({.column = "id"}),
        qzRecord::version<"xmin_lnk_person_org_address">()};
    QZ_FIELD(pk_address)
    QZ_FIELD(pk_street)
    QZ_FIELD(pk_urb)
    QZ_FIELD(pk_state)
    QZ_FIELD(number)
    QZ_FIELD(street)
    QZ_FIELD(postcode)
    QZ_FIELD(postcode_street)
    QZ_FIELD(postcode_urb)
    QZ_FIELD(urb)
    QZ_FIELD(suburb)
    QZ_FIELD(code_state)
    QZ_FIELD(state)
    QZ_FIELD(l10n_state)
    QZ_FIELD(code_country)
    QZ_FIELD(country)
    QZ_FIELD(l10n_country)
    QZ_FIELD(subunit)
    QZ_FIELD(notes_street)
    QZ_FIELD(notes_subunit)
    QZ_FIELD(pk_identity)
    QZ_FIELD(address_type)
    QZ_FIELD(l10n_address_type)
    QZ_FIELD(pk_address_type)
    QZ_FIELD(pk_lnk_person_org_address)

    explicit cPatientAddress(cRowBundle row) : cRecord(std::move(row)) {}
    // The link of that person to that address; none when there is none.
    static std::optional<cPatientAddress> load_link(std::int64_t pk_address, std::int64_t pk_identity);
    std::optional<qzValue::cValue> get_patient() const override;
};

// The parts of an address. Optional parts are none when absent; the notes
// only serve address_exists.
struct cAddressParts {
    std::string country_code{};
    std::string state_code{};
    std::string urb{};
    std::optional<std::string> suburb{};
    std::string postcode{};
    std::string street{};
    std::string number{};
    std::optional<std::string> subunit{};
    std::optional<std::string> notes_street{};
    std::optional<std::string> notes_subunit{};
};

// The key of the first identical address (optional parts none on both
// sides or equal), or none.
std::optional<std::int64_t> address_exists(const cAddressParts& parts);
// An identical address (without notes) when there is one, else a new one;
// a blank suburb counts as none. A given suburb is set on the street only
// where the street has none yet.
cAddress create_address(const cAddressParts& parts);
// The same inside the caller's unit, which stores it or nothing.
cAddress create_address(qzUnitOfWork::cUnitOfWork& unit, const cAddressParts& parts);
// Database errors (an address still linked to someone) reach the caller.
bool delete_address(const cAddress& address);
// Every address; `order` is a column list of dem.v_address ("urb, street
// desc"), std::invalid_argument for anything else.
std::vector<cAddress> get_addresses(std::string_view order = {});

// ---- communication channels ------------------------------------------------

// A channel of a person (dem.v_person_comms). The type is stored by its
// description, found or made by the database.
class cCommChannel : public qzRecord::cRecord<cCommChannel> {
public:
    static constexpr qzRecord::cSource source{
        .class_name = "cCommChannel", .view = "dem.v_person_comms", .table = "dem.lnk_identity2comm"};
    static constexpr auto fields = std::tuple{
        qzRecord::read_only<"pk_identity", std::int64_t>(),
        qzRecord::key<"pk_lnk_identity2comm", std::int64_t>({.column = "pk"}),
        qzRecord::updatable<"comm_type", std::string>({.column = "fk_type", .value = "dem.create_comm_type({}::text)"}),
        qzRecord::read_only<"l10n_comm_type", std::string>(),
        qzRecord::updatable<"url", std::string>({.value = "{}::text"}),
        qzRecord::updatable<"is_confidential", bool>({.value = "{}::boolean"}),
        qzRecord::updatable<"pk_address", std::optional<std::int64_t>>({.column = "fk_address", .value = "{}::integer"}),
        qzRecord::returned<"pk_type", std::int64_t>({.column = "fk_type"}),
        qzRecord::version<"xmin_lnk_identity2comm">()};
    QZ_FIELD(pk_identity)
    QZ_FIELD(pk_lnk_identity2comm)
    QZ_FIELD(comm_type)
    QZ_FIELD(l10n_comm_type)
    QZ_FIELD(url)
    QZ_FIELD(is_confidential)
    QZ_FIELD(pk_address)
    QZ_FIELD(pk_type)

    explicit cCommChannel(cRowBundle row) : cRecord(std::move(row)) {}
    std::optional<qzValue::cValue> get_patient() const override;
};

struct cCommChannelOptions {
    // The channel type: its key, or else its name (found or created).
    std::optional<std::string> comm_medium{};
    std::optional<std::int64_t> pk_channel_type{};
    bool is_confidential = false;
    // The address the channel belongs to.
    std::optional<std::int64_t> pk_address{};
};
// A new channel of the person; none (and nothing written) without url.
std::optional<cCommChannel> create_comm_channel(std::int64_t pk_identity, const std::optional<std::string>& url,
                                                const cCommChannelOptions& options = {});
void delete_comm_channel(std::int64_t pk_channel, std::int64_t pk_identity);
// (pk, description translated) of every channel type; read once per
// process.
const qzPG2::cRows& get_comm_channel_types();

// ---- tags ----------------------------------------------------------------------

struct cImageExportOptions {
    std::size_t chunk_size = 0;  // 0: the database layer's (qzPG2::k_default_bytea_chunk)
    // None: a new private temporary file.
    std::optional<std::filesystem::path> filename{};
};

// An image that can be attached to persons (ref.v_tag_images_no_data).
class cTagImage : public qzRecord::cRecord<cTagImage> {
public:
    static constexpr qzRecord::cSource source{
        .class_name = "cTagImage", .view = "ref.v_tag_images_no_data", .table = "ref.tag_image"};
    static constexpr auto fields = std::tuple{
        qzRecord::key<"pk_tag_image", std::int64_t>({.column = "pk"}),
        qzRecord::updatable<"description", std::string>({.value = "qz.nullify_empty_string({})"}),
        qzRecord::read_only<"l10n_description", std::optional<std::string>>(),
        qzRecord::updatable<"filename", std::optional<std::string>>({.value = "qz.nullify_empty_string({})"}),
        // Of the image data, in bytes.
        qzRecord::read_only<"size", std::int64_t>(),
        qzRecord::version<"xmin_tag_image">()};
    QZ_FIELD(pk_tag_image)
    QZ_FIELD(description)
    QZ_FIELD(l10n_description)
    QZ_FIELD(filename)
    QZ_FIELD(size)

    explicit cTagImage(cRowBundle row) : cRecord(std::move(row)) {}
    // As load_existing(): for the callers that name an image by its key.
    explicit cTagImage(std::int64_t pk_tag_image) : cTagImage(load_existing(pk_tag_image)) {}
    // The file written, or none (no image data, or the export failed).
    std::optional<std::filesystem::path> export_image2file(const cImageExportOptions& options = {});
    // False (logged) for a file that is not a readable regular file.
    bool update_image_from_file(const std::filesystem::path& filename);
};

// A tag image attached to a person (dem.v_identity_tags).
class cIdentityTag : public qzRecord::cRecord<cIdentityTag> {
public:
    static constexpr qzRecord::cSource source{
        .class_name = "cIdentityTag", .view = "dem.v_identity_tags", .table = "dem.identity_tag"};
    static constexpr auto fields = std::tuple{
        qzRecord::key<"pk_identity_tag", std::int64_t>({.column = "pk"}),
        qzRecord::read_only<"pk_identity", std::int64_t>(),
        qzRecord::stored<"pk_tag_image", std::int64_t>({.column = "fk_tag"}),
        qzRecord::read_only<"description", std::string>(),
        qzRecord::read_only<"l10n_description", std::optional<std::string>>(),
        qzRecord::updatable<"comment", std::optional<std::string>>({.value = "qz.nullify_empty_string({})"}),
        qzRecord::read_only<"filename", std::optional<std::string>>(),
        qzRecord::read_only<"image_size", std::int64_t>(),
        qzRecord::version<"xmin_identity_tag">()};
    QZ_FIELD(pk_identity_tag)
    QZ_FIELD(pk_identity)
    QZ_FIELD(pk_tag_image)
    QZ_FIELD(description)
    QZ_FIELD(l10n_description)
    QZ_FIELD(comment)
    QZ_FIELD(filename)
    QZ_FIELD(image_size)

    explicit cIdentityTag(cRowBundle row) : cRecord(std::move(row)) {}
    // As load_existing(): for the callers that name a tag by its key.
    explicit cIdentityTag(std::int64_t pk_identity_tag) : cIdentityTag(load_existing(pk_identity_tag)) {}
    std::optional<std::filesystem::path> export_image2file(const cImageExportOptions& options = {});
    std::optional<qzValue::cValue> get_patient() const override;
};

// `order`: a column list of ref.v_tag_images_no_data.
std::vector<cTagImage> get_tag_images(std::string_view order = {});
// On the given connection (committed there) or a new read-write one.
cTagImage create_tag_image(const std::string& description, const qzPG2::cConnectionPtr& conn = nullptr);
// False when a person's tag uses the image: then it stays.
bool delete_tag_image(std::int64_t pk_tag_image);

// ---- countries and provinces -----------------------------------------------------

// (l10n_country, name, code, deprecated), by translated name.
qzPG2::cRows get_countries();
// (code_country, l10n_country) of the provinces of that (translated or
// plain) name.
qzPG2::cRows get_country_for_region(const std::string& region);
// (l10n_state, l10n_country, state, code_state, code_country, pk_state,
// country_deprecated), by translated country, then province.
qzPG2::cRows get_provinces();
// Adds the province unless one of that name exists in any country; true
// when it was added.
bool create_province(const std::string& name, const std::string& code, const std::string& country_code);
// Deletes the province when no town refers to it, with delete_towns first
// its towns without streets; false when the province stayed.
bool delete_province(std::int64_t pk_state, bool delete_towns = false);

}  // namespace qzDemographicRecord
