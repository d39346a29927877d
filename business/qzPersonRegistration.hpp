#pragma once
// The registration of a new person with everything typed about them: the
// person and their first name (with title, nickname and the name's
// comment), a home address, a home phone, one external identifier and an
// occupation.
//
// One registration is one unit of work: the person is stored with all of
// it or not at all, so a form whose save failed can be corrected and saved
// again without a half-made person left behind. The one step allowed to
// fail alone is the address: the server may refuse an address (a region
// unknown to its country, say), and the person is then stored without it
// and the refusal given back, for the user to add it later.
//
// Texts are trimmed here; an empty text is none. Database errors reach the
// caller after the rollback.

#include "qzDateTime.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace qzUnitOfWork {
class cUnitOfWork;
}

namespace qzPersonRegistration {

// The six parts of a postal address; the region and the country by code.
struct cAddressFields {
    std::string number{};
    std::string street{};
    std::string postcode{};
    std::string urb{};
    std::string region_code{};
    std::string country_code{};
};

struct cRegistration {
    std::optional<std::string> gender{};  // a gender tag of dem.gender_label
    std::optional<qzDateTime::cDateTime> dob{};
    std::optional<std::string> tob{};  // "HH:MM:SS"
    std::string lastnames{};
    std::string firstnames{};
    std::optional<std::string> title{};
    std::optional<std::string> nickname{};
    std::optional<std::string> comment{};  // stored on the name
    std::optional<cAddressFields> address{};
    std::optional<std::string> phone{};  // a channel of type "homephone"
    // Stored only when both are given: a type chosen by its key.
    std::optional<std::int64_t> pk_external_id_type{};
    std::optional<std::string> external_id{};
    std::optional<std::string> occupation{};
};

struct cRegistered {
    std::int64_t pk_identity = 0;
    // What the server said when it refused the address; none when the
    // address was stored or none was given.
    std::optional<std::string> address_refusal{};
};

// The registration's steps in the caller's unit; nothing is committed.
// std::invalid_argument for blank last or first names.
cRegistered register_person(qzUnitOfWork::cUnitOfWork& unit, const cRegistration& registration);

// In a unit of its own, committed; then the hook "post_person_creation"
// runs. A failed commit is thrown (qzUnitOfWork::cFailedError).
cRegistered register_person(const cRegistration& registration);

}  // namespace qzPersonRegistration
