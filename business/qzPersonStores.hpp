#pragma once
// What the editors of the Demographics page store about a person, each in
// one unit of work: a name with the person's own fields, an address with
// its notes and the unlink of the one it replaces. A failure stores
// nothing, so the form can be corrected and saved again.
//
// The editors copy their fields into the input on the GUI thread and call
// the store on a worker. A change of another workstation in between is
// qzUnitOfWork::cFailedError; database errors are thrown after the
// rollback.

#include "qzDateTime.hpp"
#include "qzDemographicRecord.hpp"
#include "qzPerson.hpp"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace qzPersonStores {

// ---- a name ---------------------------------------------------------------------------

struct cNameInput {
    qzPerson::cIdentity person;
    qzPerson::cPersonName name;  // the name edited
    std::optional<std::string> gender{};
    std::optional<qzDateTime::cDateTime> dob{};
    std::optional<std::string> title{};
    std::optional<qzDateTime::cDateTime> deceased{};
    std::string firstnames{};
    std::string lastnames{};
    bool active = false;
    std::optional<std::string> nickname{};
    std::optional<std::string> comment{};
};
// The person's fields and the name's. A changed first or last name adds a
// name (the old one stays findable); the name's flag, nickname and comment
// go to that name. The name as stored.
qzPerson::cPersonName store_name(const cNameInput& in);

// ---- an address -----------------------------------------------------------------------

struct cAddressInput {
    qzPerson::cIdentity person;
    qzDemographicRecord::cAddressParts parts{};
    std::optional<std::int64_t> pk_address_type{};
    std::optional<std::string> notes_street{};   // none: left as the address has it
    std::optional<std::string> notes_subunit{};  // likewise
    std::optional<std::int64_t> replaces{};      // the address being edited
};
// The server refused the link to the address (its parts do not make one).
class cAddressLinkError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
// Links the person to the address of the parts (found or made), stores the
// notes on it and, when the parts now describe another address than the one
// replaced, unlinks that one. The address as stored. A failure of the link
// is cAddressLinkError.
qzDemographicRecord::cAddress store_address(const cAddressInput& in);

}  // namespace qzPersonStores
