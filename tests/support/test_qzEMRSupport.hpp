#pragma once
// What the tests of the clinical record share: the person fixture (scratch
// database, private home) plus rows of the record made by the owner, so
// that times can be set freely (back-dated encounters).

#include "test_qzPersonSupport.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace qzEMRTest {

class cEMRFixture : public qzPersonTest::cPersonFixture {
protected:
    // An encounter of the patient whose start and last affirmation lie
    // `ago` (an interval text) before `base` (a timestamp text, default
    // the server's now).
    std::int64_t add_encounter(std::int64_t patient, const std::string& ago = "0 seconds",
                               const std::optional<std::string>& base = std::nullopt)
    {
        auto pk = dbo("INSERT INTO clin.encounter (fk_patient, started, last_affirmed) "
                      "VALUES ($1, coalesce($3::timestamptz, now()) - $2::interval, "
                      "coalesce($3::timestamptz, now()) - $2::interval) RETURNING pk",
                      {std::to_string(patient), ago, base});
        return std::stoll(*pk);
    }
    std::int64_t add_episode(std::int64_t encounter, const std::string& name, bool open = true,
                             const std::optional<std::string>& issue = std::nullopt)
    {
        return std::stoll(*dbo("INSERT INTO clin.episode (fk_encounter, description, is_open, fk_health_issue) "
                               "VALUES ($1, $2, $3, $4) RETURNING pk",
                               {std::to_string(encounter), name, open ? "true" : "false", issue}));
    }
    std::int64_t add_note(std::int64_t encounter, std::int64_t episode, const std::string& text,
                          const std::optional<std::string>& cat = "s")
    {
        return std::stoll(*dbo("INSERT INTO clin.clin_narrative (fk_encounter, fk_episode, narrative, soap_cat) "
                               "VALUES ($1, $2, $3, $4) RETURNING pk",
                               {std::to_string(encounter), std::to_string(episode), text, cat}));
    }
};

}  // namespace qzEMRTest
