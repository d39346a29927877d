/*
 * Stores an edited name or address of a person in one unit of work, with the commit as the last
 * step before the stored record is returned. Both functions take a copy of the person from the
 * constant input and make their changes through it.
 */
#include "qzPersonStores.hpp"

#include "qzUnitOfWork.hpp"

namespace qzPersonStores {

qzPerson::cPersonName store_name(const cNameInput& in)
{
    qzPerson::cIdentity person = in.person;
    qzUnitOfWork::cUnitOfWork unit;
    person.set_gender(in.gender);
    person.set_dob(in.dob);
    person.set_title(in.title);
    person.set_deceased(in.deceased);
    (void)unit.save(person);
    // A changed name is a new name: the old one stays findable.
    const bool renamed = in.firstnames + in.lastnames != in.name.firstnames() + in.name.lastnames();
    qzPerson::cPersonName name = renamed ? person.add_name(unit, in.firstnames, in.lastnames, in.active) : in.name;
    name.set_active_name(in.active);
    name.set_preferred(in.nickname);
    name.set_comment(in.comment);
    (void)unit.save(name);
    unit.commit_or_throw();
    return name;
}

qzDemographicRecord::cAddress store_address(const cAddressInput& in)
{
    qzPerson::cIdentity person = in.person;
    qzUnitOfWork::cUnitOfWork unit;
    std::optional<qzDemographicRecord::cAddress> address;
    try {
        address = person.link_address(unit, in.parts, in.pk_address_type);
    } catch (const qzUnitOfWork::cFailedError&) {
        // A failure of the unit keeps its own type, so the caller can tell it from a refused link,
        // which the next handler reports.
        throw;
    } catch (const std::exception& e) {
        throw cAddressLinkError(e.what());
    }
    // The notes belong to the address, for everyone linked to it.
    if (in.notes_street) address->set_notes_street(*in.notes_street);
    if (in.notes_subunit) address->set_notes_subunit(*in.notes_subunit);
    if (address->is_modified()) {
        auto stored = unit.save(*address);
        if (!stored.ok()) throw qzUnitOfWork::cFailedError(*unit.failure(), stored.message());
    }
    // Unchanged parts can lead back to the address being edited; unlinking it then would undo the
    // link just made, so equal keys are left alone.
    if (in.replaces && *in.replaces != address->pk_address()) person.unlink_address(unit, *in.replaces);
    unit.commit_or_throw();
    return *address;
}

}  // namespace qzPersonStores
