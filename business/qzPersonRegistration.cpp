/*
 * Stores a new person as a chain of inserts in one unit of work: the identity row first, then the
 * name, and after that the address, phone, external identifier and occupation where given. The key
 * returned by the first insert ties the later rows to the person. Optional texts pass through two
 * small helpers, so a blank field is treated like a missing one. One overload works inside the
 * caller's unit and leaves the commit to the caller; the other opens a unit, calls the first,
 * commits and then runs a hook.
 */
#include "qzPersonRegistration.hpp"

#include "qzHooks.hpp"
#include "qzLog2.hpp"
#include "qzPG2.hpp"
#include "qzTools.hpp"
#include "qzUnitOfWork.hpp"

#include <stdexcept>

namespace qzPersonRegistration {

namespace {

const qzLog2::cLogger _log("qz.person");

// The type the registered address is linked with: the address editor asks
// for a type, and a new person's address is their home.
constexpr const char* k_registered_address_type = "home";

using qzPG2::cArgs;
using qzPG2::cQuery;
using qzValue::cValue;

// Emptiness is tested after trimming, so " Anna " gives "Anna" while "   " gives nullopt, the same
// as a text that was not given.
std::optional<std::string> trimmed(const std::optional<std::string>& text)
{
    if (!text) return std::nullopt;
    std::string t(qzTools::trim(*text));
    if (t.empty()) return std::nullopt;
    return t;
}

// Keeps a missing text apart from an empty one: it is bound as a cValue without content, not as
// "".
cValue text_or_null(const std::optional<std::string>& text)
{
    return text ? cValue(*text) : cValue();
}

}  // namespace

cRegistered register_person(qzUnitOfWork::cUnitOfWork& unit, const cRegistration& r)
{
    const auto lastnames = trimmed(r.lastnames);
    const auto firstnames = trimmed(r.firstnames);
    // Checked before the first statement, so a refused registration has written nothing to the
    // caller's unit.
    if (!lastnames || !firstnames) throw std::invalid_argument("a new person needs last and first names");

    // The person, with the title (which belongs to the person, not to a
    // name), and the first name with its nickname and comment.
    auto made = unit.run_or_throw(
        {cQuery("INSERT INTO dem.identity (gender, dob, tob, title) "
                "VALUES (%(gender)s, %(dob)s, %(tob)s::time, %(title)s) RETURNING pk",
                cArgs{{"gender", text_or_null(trimmed(r.gender))},
                      {"tob", text_or_null(trimmed(r.tob))},
                      {"dob", r.dob ? cValue(*r.dob) : cValue()},
                      {"title", text_or_null(trimmed(r.title))}})},
        {.return_data = true});
    // A single-row INSERT with RETURNING gives one row, so front() has a row to read. The key
    // stays a cValue because the inserts below bind it again.
    const cValue person = made.rows->front()[0];
    unit.run_or_throw({cQuery("INSERT INTO dem.names (id_identity, lastnames, firstnames, preferred, comment) "
                              "VALUES (%(person)s, %(last)s, %(first)s, %(nick)s, %(comment)s)",
                              cArgs{{"person", person},
                                    {"last", *lastnames},
                                    {"first", *firstnames},
                                    {"nick", text_or_null(trimmed(r.nickname))},
                                    {"comment", text_or_null(trimmed(r.comment))}})});

    cRegistered out{.pk_identity = person.as_int()};
    if (r.address) {
        // Unlike the optional texts, blank address parts are sent as empty strings, and the two
        // codes go out untrimmed.
        const auto& a = *r.address;
        // Under a savepoint: a refused address leaves the rest of the
        // registration standing.
        auto linked = unit.attempt(
            {cQuery("INSERT INTO dem.lnk_person_org_address (id_identity, id_address, id_type) "
                    "SELECT %(person)s, dem.create_address(%(number)s, %(street)s, %(postcode)s, %(urb)s, "
                    "%(state)s, %(country)s, NULL), "
                    "(SELECT id FROM dem.address_type WHERE name = %(type)s)",
                    cArgs{{"person", person},
                          {"type", std::string(k_registered_address_type)},
                          {"number", std::string(qzTools::trim(a.number))},
                          {"street", std::string(qzTools::trim(a.street))},
                          {"postcode", std::string(qzTools::trim(a.postcode))},
                          {"urb", std::string(qzTools::trim(a.urb))},
                          {"state", a.region_code},
                          {"country", a.country_code}})});
        // A refusal does not throw: the steps below still run and pk_identity is still returned,
        // so callers must look at address_refusal to learn that no address was stored.
        if (!linked.ok()) {
            _log.debug("refused address: number [{}], street [{}], postcode [{}], place [{}], region [{}], "
                       "country [{}]",
                       a.number, a.street, a.postcode, a.urb, a.region_code, a.country_code);
            _log.error("cannot save the new person's address: {}", linked.message());
            out.address_refusal = linked.message();
        }
    }
    // From here on a failing insert throws again and ends the registration, unlike the address.
    if (const auto phone = trimmed(r.phone))
        unit.run_or_throw({cQuery("INSERT INTO dem.lnk_identity2comm (fk_identity, url, is_confidential, fk_type) "
                                  "VALUES (%(person)s, %(url)s, false, dem.create_comm_type('homephone'))",
                                  cArgs{{"person", person}, {"url", *phone}})});
    // Half a pair is skipped without an error: a value "12345" without a type, or a type with a
    // blank value, stores no row.
    if (const auto value = trimmed(r.external_id); value && r.pk_external_id_type)
        unit.run_or_throw({cQuery("INSERT INTO dem.lnk_identity2ext_id (id_identity, external_id, fk_origin) "
                                  "VALUES (%(person)s, %(value)s, %(type)s)",
                                  cArgs{{"person", person}, {"value", *value}, {"type", *r.pk_external_id_type}})});
    if (const auto job = trimmed(r.occupation))
        unit.run_or_throw({cQuery("INSERT INTO dem.lnk_job2person (fk_identity, fk_occupation) "
                                  "VALUES (%(person)s, dem.create_occupation(%(job)s))",
                                  cArgs{{"person", person}, {"job", *job}})});
    return out;
}

cRegistered register_person(const cRegistration& registration)
{
    // The occupation, channel type and address rows are found or made as
    // shared rows: find what another workstation has just committed.
    qzUnitOfWork::cUnitOfWork unit({.read_committed = true});
    auto out = register_person(unit, registration);
    // If a step above throws, this line is not reached and nothing is committed.
    unit.commit_or_throw();
    // Must follow the commit: a script that looks the person up over its own connection could not
    // see uncommitted rows. Callers of the other overload get no hook run from here.
    qzHooks::run_hook_script("post_person_creation");
    return out;
}

}  // namespace qzPersonRegistration
