#pragma once
// Look-ups of what persons link to (module qzDemographicRecord) for the
// window's type-ahead fields and lists: countries, provinces, places,
// streets, postcodes, addresses, address and channel types, and the small
// reads and writes of a person's tags. The providers copy themselves for
// the task runner's workers; the functions read the database and belong
// there (or on a worker of the caller's).
//
// Where a provider narrows to a postcode, its context "ctxt_zip" takes
// the postcode under the placeholder "zip", compared as typed (never as a
// pattern).

#include "qzDemographicRecord.hpp"
#include "qzMatchProvider.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qzDemographicRecord {

// ---- the contact editors: one ranked list each ----------------------------

// Countries by translated and own name and code, those of the postcode's
// places first. Data: the country code; label "Name (code)".
std::shared_ptr<qzMatchProvider::cMatchProvider_SQL2> country_match_provider();
// Provinces by translated name and code, those of the postcode first;
// context "ctxt_country_name" (placeholder "country_name") keeps those of
// the countries whose translated or own name matches the pattern. Data:
// the province code. Here, and for the address and channel types, only
// blanks and tabs separate words.
std::shared_ptr<qzMatchProvider::cMatchProvider_SQL2> state_match_provider();
// Addresses by street or postcode. Data: the address key; label as
// "street number (subunit), urb (suburb), postcode, notes".
std::shared_ptr<qzMatchProvider::cMatchProvider_SQL2> address_match_provider();
// Address types by translated and own name. Data: the type key.
std::shared_ptr<qzMatchProvider::cMatchProvider_SQL2> address_type_match_provider();
// Postcodes of streets and places.
std::shared_ptr<qzMatchProvider::cMatchProvider_SQL2> postcode_match_provider();
// Streets, those of the postcode first.
std::shared_ptr<qzMatchProvider::cMatchProvider_SQL2> street_match_provider();
// Suburbs of streets.
std::shared_ptr<qzMatchProvider::cMatchProvider_SQL2> suburb_match_provider();
// Places, those of the postcode first.
std::shared_ptr<qzMatchProvider::cMatchProvider_SQL2> urb_match_provider();
// Channel types by translated and own description. Data: the type key.
std::shared_ptr<qzMatchProvider::cMatchProvider_SQL2> comm_channel_type_match_provider();

// ---- the registration of a new person: the postcode's data, else all -----
// Each looks within the postcode's data first and in the whole list only
// when that finds nothing.

// Every address by "street number, postcode urb, province, country".
// Data: the address key.
std::shared_ptr<qzMatchProvider::cMatchProvider_SQL2> registration_address_match_provider();
// The postcodes of the postcode data.
std::shared_ptr<qzMatchProvider::cMatchProvider_SQL2> registration_postcode_match_provider();
std::shared_ptr<qzMatchProvider::cMatchProvider_SQL2> registration_street_match_provider();
std::shared_ptr<qzMatchProvider::cMatchProvider_SQL2> registration_urb_match_provider();
// Also narrowed to the translated country in context "ctxt_country"
// (placeholder "country"). Data: the province code.
std::shared_ptr<qzMatchProvider::cMatchProvider_SQL2> registration_region_match_provider();
// Data: the country code.
std::shared_ptr<qzMatchProvider::cMatchProvider_SQL2> registration_country_match_provider();

// ---- reads ------------------------------------------------------------------

// The code of the province of that translated or own name, within the
// country when one is given; none unless exactly one province has it.
std::optional<std::string> unique_state_code(const std::string& name, const std::optional<std::string>& code_country);
// The code of the country of that translated or own name; none unless
// exactly one country has it.
std::optional<std::string> unique_country_code(const std::string& name);

// The parts of one address as the registration shows them; a missing
// part is the empty text.
struct cAddressSummary {
    std::int64_t pk_address = 0;
    std::string number, street, postcode, urb, l10n_state, code_state, l10n_country, code_country;
};
// None for a key no address has.
std::optional<cAddressSummary> address_summary(std::int64_t pk_address);

struct cCountryEntry {
    std::string l10n_country, name, code;
};
// Every country, by translated name.
std::vector<cCountryEntry> country_entries();

struct cProvinceEntry {
    std::int64_t pk_state = 0;
    std::string l10n_state, l10n_country, state, code_state, code_country;
};
// Every province, by translated country, then province.
std::vector<cProvinceEntry> province_entries();

struct cRegionCountry {
    std::string code_country, l10n_country;
};
// The countries having a province of that (translated or own) name.
std::vector<cRegionCountry> countries_of_region(const std::string& region);

// ---- tags of a person ---------------------------------------------------------

// The key of the person's tag of that image: the existing one, else a new
// one (committed).
std::int64_t attach_tag(std::int64_t pk_identity, std::int64_t pk_tag_image);
// Removes the tag only when it is that person's.
void detach_tag(std::int64_t pk_identity, std::int64_t pk_identity_tag);

}  // namespace qzDemographicRecord
