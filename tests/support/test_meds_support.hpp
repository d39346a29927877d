#pragma once
// What the medication tests share: the record fixture plus catalogue rows,
// intakes and vaccinations made by the owner, so that a test states its
// starting point in a few lines.

#include "test_qzEMRSupport.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>

namespace qzMedsTest {

class cMedsFixture : public qzEMRTest::cEMRFixture {
protected:
    std::int64_t add_substance(const std::string& name, const std::string& amount, const std::optional<std::string>& unit,
                               const std::optional<std::string>& atc = std::nullopt)
    {
        return std::stoll(*dbo("INSERT INTO ref.consumable_substance (description, amount, unit, atc_code) "
                               "VALUES ($1, $2, $3, $4) RETURNING pk",
                               {name, amount, unit, atc}));
    }
    std::int64_t add_drug(const std::string& brand, const std::string& preparation = "tablet",
                          const std::optional<std::string>& atc = std::nullopt)
    {
        return std::stoll(*dbo("INSERT INTO ref.branded_drug (description, preparation, atc_code) "
                               "VALUES ($1, $2, $3) RETURNING pk",
                               {brand, preparation, atc}));
    }
    std::int64_t add_component(std::int64_t drug, std::int64_t substance)
    {
        return std::stoll(*dbo("INSERT INTO ref.lnk_substance2brand (fk_brand, fk_substance) VALUES ($1, $2) "
                               "RETURNING pk",
                               {std::to_string(drug), std::to_string(substance)}));
    }
    // A patient with an encounter and an episode.
    struct cPatient {
        std::int64_t pk;
        std::int64_t encounter;
        std::int64_t episode;
    };
    cPatient add_patient(const std::string& first = "Anna", const std::string& last = "Weber")
    {
        const auto pk = add_person(first, last, "f", "1960-05-17");
        const auto enc = add_encounter(pk, "1 hour");
        return {pk, enc, add_episode(enc, "medication")};
    }
    // An approved intake of a substance or a component; `extra` is a SET
    // list run on it afterwards ("aim = 'x', is_long_term = true").
    std::int64_t add_intake(const cPatient& p, std::optional<std::int64_t> substance,
                            std::optional<std::int64_t> component, const std::string& extra = "")
    {
        auto pk = std::stoll(*dbo("INSERT INTO clin.substance_intake (fk_encounter, fk_episode, fk_substance, "
                                  "fk_drug_component, intake_is_approved_of, is_long_term) "
                                  "VALUES ($1, $2, $3, $4, true, true) RETURNING pk",
                                  {std::to_string(p.encounter), std::to_string(p.episode),
                                   substance ? std::optional<std::string>(std::to_string(*substance)) : std::nullopt,
                                   component ? std::optional<std::string>(std::to_string(*component))
                                             : std::nullopt}));
        if (!extra.empty()) dbo("UPDATE clin.substance_intake SET " + extra + " WHERE pk = $1", {std::to_string(pk)});
        return pk;
    }
    // Waits until some session waits for a lock (another's uncommitted
    // row); false after five seconds.
    bool someone_waits_for_a_lock()
    {
        for (int i = 0; i < 200; ++i) {
            if (count("SELECT count(*) FROM pg_catalog.pg_locks WHERE NOT granted") > 0) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        return false;
    }
    std::int64_t generic_vaccine(const std::string& indications_array)
    {
        return std::stoll(*dbo("SELECT clin.generic_vaccine_for($1::text[])", {indications_array}));
    }
};

}  // namespace qzMedsTest
