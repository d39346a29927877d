#pragma once
// Look-ups of the person model (module qzPerson) for the window's
// type-ahead fields and lists: names, titles, occupations, the types and
// issuers of external identifiers, the gender labels and a person's
// occupations, and the disabling of a person. The providers copy
// themselves for the task runner's workers; the functions read the
// database and belong there (or on a worker of the caller's).

#include "qzDateTime.hpp"
#include "qzMatchProvider.hpp"
#include "qzPG2.hpp"
#include "qzPerson.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qzPerson {

// ---- the name and identifier editors ------------------------------------------

// The last names of all names, at most 25.
std::shared_ptr<qzMatchProvider::cMatchProvider_SQL2> lastname_match_provider();
// The first names of all names and of the name-to-gender map.
std::shared_ptr<qzMatchProvider::cMatchProvider_SQL2> firstname_match_provider();
// Nicknames, first names and the names of the name-to-gender map.
std::shared_ptr<qzMatchProvider::cMatchProvider_SQL2> nickname_match_provider();
// The titles persons have.
std::shared_ptr<qzMatchProvider::cMatchProvider_SQL2> title_match_provider();
// Occupations by translated name. Data: the name as stored.
std::shared_ptr<qzMatchProvider::cMatchProvider_SQL2> occupation_match_provider();
// Identifier types by name, labelled "name (issued by issuer)" in the
// session's language. Data: the type key.
std::shared_ptr<qzMatchProvider::cMatchProvider_SQL2> external_id_type_match_provider();
// The issuers of identifier types.
std::shared_ptr<qzMatchProvider::cMatchProvider_SQL2> external_id_issuer_match_provider();

// ---- the registration of a new person -------------------------------------------

// Of the names alone, each at most 25.
std::shared_ptr<qzMatchProvider::cMatchProvider_SQL2> registration_firstname_match_provider();
std::shared_ptr<qzMatchProvider::cMatchProvider_SQL2> registration_nickname_match_provider();
// At most 25.
std::shared_ptr<qzMatchProvider::cMatchProvider_SQL2> registration_title_match_provider();
// Identifier types by "name (issuer)". Data: the type key.
std::shared_ptr<qzMatchProvider::cMatchProvider_SQL2> registration_external_id_type_match_provider();
// Occupations by translated name, at most 25. Data: the translated name.
std::shared_ptr<qzMatchProvider::cMatchProvider_SQL2> registration_occupation_match_provider();

// ---- reads and writes ----------------------------------------------------------------

// The issuer of that identifier type: none for a type without issuer;
// std::nullopt outside when no type has that key.
std::optional<std::optional<std::string>> external_id_type_issuer(std::int64_t pk_type);

// One gender of dem.v_gender_labels as the kept gender list holds it.
struct cGenderLabel {
    std::string tag;
    std::optional<std::string> label{};
    std::optional<std::string> l10n_label{};
    std::optional<double> sort_weight{};
};
// The kept gender list, heaviest first.
std::vector<cGenderLabel> gender_labels();

// One occupation of a person (dem.v_person_jobs).
struct cPersonJob {
    std::string l10n_occupation;
    std::optional<qzDateTime::cDateTime> modified_when{};
};
// The person's occupations by translated name.
std::vector<cPersonJob> person_jobs(cIdentity& person);

// Marks the person as deleted on the owner's connection given, committed.
void disable_identity(std::int64_t pk_identity, const qzPG2::cConnectionPtr& owner);

}  // namespace qzPerson
