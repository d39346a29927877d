// Allergies and the allergy state against the schema: one state row per
// patient (also when another session inserts it at the same moment), the
// state's checked fields and its texts, allergy creation with re-use.

#include "test_qzEMRSupport.hpp"

#include "qzAllergy.hpp"
#include "qzExceptions.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

using namespace qzAllergy;
using qzValue::cValue;

namespace {

class Allergy : public qzEMRTest::cEMRFixture {
protected:
    std::int64_t states_of(std::int64_t patient)
    {
        return count("SELECT count(*) FROM clin.allergy_state WHERE fk_patient = $1", {std::to_string(patient)});
    }
};

TEST_F(Allergy, OneStatePerPatientCreatedOnceUnknown)
{
    auto patient = add_person("Anna", "Weber");
    auto first = add_encounter(patient, "1 day");
    auto second = add_encounter(patient);
    auto other = add_person("Bert", "Roth");

    auto state = ensure_has_allergy_state(first);
    EXPECT_EQ(state.payload()["pk_patient"].as_int(), patient);
    EXPECT_EQ(state.payload()["pk_encounter"].as_int(), first);
    EXPECT_FALSE(state.has_allergy().has_value());
    EXPECT_EQ(states_of(patient), 1);

    // Again, through another encounter of the patient: the same row.
    auto again = ensure_has_allergy_state(second);
    EXPECT_EQ(again.pk(), state.pk());
    EXPECT_EQ(again.payload()["pk_encounter"].as_int(), first);
    EXPECT_EQ(states_of(patient), 1);

    // Another patient gets a row of his own.
    auto others = ensure_has_allergy_state(add_encounter(other));
    EXPECT_NE(others.pk(), state.pk());
    EXPECT_EQ(states_of(other), 1);

    // The schema itself refuses a second row.
    EXPECT_THROW(dbo("INSERT INTO clin.allergy_state (fk_encounter) VALUES ($1)", {std::to_string(second)}),
                 qzTestDb::cSqlError);
}

TEST_F(Allergy, EnsureWaitsForAConcurrentInsertAndReturnsItsRow)
{
    auto patient = add_person("Anna", "Weber");
    auto mine = add_encounter(patient);
    auto theirs = add_encounter(patient);

    // Another workstation has inserted the row but not committed yet.
    dbo("BEGIN");
    dbo("INSERT INTO clin.allergy_state (fk_encounter) VALUES ($1)", {std::to_string(theirs)});
    auto pending = std::async(std::launch::async, [mine] { return ensure_has_allergy_state(mine).pk(); });
    EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
        << "waits on the other's insert";
    dbo("COMMIT");

    std::int64_t pk = 0;
    ASSERT_NO_THROW(pk = pending.get());
    EXPECT_EQ(states_of(patient), 1);
    EXPECT_EQ(std::to_string(pk), *dbo("SELECT pk FROM clin.allergy_state WHERE fk_encounter = $1",
                                        {std::to_string(theirs)}));

    // Two workstations opening a new patient at once: held back by a lock,
    // then let go together; neither fails, one row.
    auto fresh = add_person("Bert", "Roth");
    auto first = add_encounter(fresh), second = add_encounter(fresh);
    dbo("BEGIN");
    dbo("LOCK TABLE clin.allergy_state IN SHARE ROW EXCLUSIVE MODE");
    auto one = std::async(std::launch::async, [first] { return ensure_has_allergy_state(first).pk(); });
    auto two = std::async(std::launch::async, [second] { return ensure_has_allergy_state(second).pk(); });
    EXPECT_EQ(one.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    dbo("COMMIT");
    std::int64_t pk_one = 0, pk_two = 0;
    ASSERT_NO_THROW(pk_one = one.get());
    ASSERT_NO_THROW(pk_two = two.get());
    EXPECT_EQ(pk_one, pk_two);
    EXPECT_EQ(states_of(fresh), 1);
}

TEST_F(Allergy, StateFieldsAreCheckedAndShownAsTextAndSymbol)
{
    auto patient = add_person("Anna", "Weber");
    auto state = ensure_has_allergy_state(add_encounter(patient));
    const auto pk = std::to_string(state.pk());

    struct cCase {
        std::optional<std::int64_t> has_allergy;
        std::optional<std::string> comment;
        std::string text;
        std::string symbol;
    };
    const std::vector<cCase> cases = {
        {std::nullopt, std::nullopt, "unknown allergy state", "?"},
        {std::nullopt, "asked twice", "unknown allergy state", "?!"},
        {0, std::nullopt, "no known allergies", "\u2300"},
        {0, "mother unsure", "no known allergies", "\u2300!"},
        {1, std::nullopt, "*does* have allergies", "!"},
        {1, "see list", "*does* have allergies", "!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text + " / " + c.comment.value_or("<no comment>"));
        state["has_allergy"] = cValue(c.has_allergy);
        state["comment"] = cValue(c.comment);
        ASSERT_TRUE(state.save().ok());
        cAllergyState fresh(state.pk());
        EXPECT_EQ(fresh.state_string(), c.text);
        EXPECT_EQ(fresh.state_symbol(), c.symbol);
        EXPECT_EQ(fresh["state_symbol"].operator cValue(), cValue(c.symbol));
    }

    // Outside the valid states nothing changes.
    EXPECT_THROW(state["has_allergy"] = cValue(2), std::invalid_argument);
    EXPECT_THROW(state["has_allergy"] = cValue("1"), std::invalid_argument);
    EXPECT_EQ(state.has_allergy(), 1);
    EXPECT_THROW(state["state_string"] = cValue("x"), qzExceptions::BusinessObjectAttributeNotSettableError);

    // A blank comment is stored as NULL; "now" is the current time.
    state["comment"] = cValue("   ");
    state["last_confirmed"] = cValue("now");
    ASSERT_TRUE(state.save().ok());
    EXPECT_EQ(dbo("SELECT comment FROM clin.allergy_state WHERE pk = $1", {pk}), std::nullopt);
    EXPECT_EQ(*dbo("SELECT abs(extract(epoch FROM last_confirmed - now())) < 60 FROM clin.allergy_state "
                   "WHERE pk = $1",
                   {pk}),
              "t");

    // Changed by another workstation meanwhile: not overwritten.
    dbo("UPDATE clin.allergy_state SET comment = 'theirs' WHERE pk = $1", {pk});
    state["comment"] = cValue("mine");
    EXPECT_FALSE(state.save().ok());
    EXPECT_EQ(*dbo("SELECT comment FROM clin.allergy_state WHERE pk = $1", {pk}), "theirs");
}

TEST_F(Allergy, CreationReusesTheAllergeneAndTypesGoByKey)
{
    auto patient = add_person("Anna", "Weber");
    auto enc = add_encounter(patient);
    auto ep = add_episode(enc, "penicillin", false);

    auto a = create_allergy("penicillin", std::string("allergy"), ep, enc);
    EXPECT_EQ(a.payload()["type"].as_text(), "allergy");
    EXPECT_EQ(a.payload()["allergene"].as_text(), "penicillin");
    EXPECT_EQ(a.payload()["substance"].as_text(), "penicillin");
    EXPECT_EQ(a.payload()["descriptor"].as_text(), "penicillin");
    EXPECT_EQ(a.payload()["pk_patient"].as_int(), patient);

    // The same allergene again, even of another type: the existing row.
    auto again = create_allergy("penicillin", std::string("sensitivity"), ep, add_encounter(patient));
    EXPECT_EQ(again.pk(), a.pk());
    EXPECT_EQ(again.payload()["type"].as_text(), "allergy");
    EXPECT_EQ(count("SELECT count(*) FROM clin.allergy"), 1);

    // By type key; another patient's allergene is no reason to re-use.
    const auto sensitivity = allergy_type_key("sensitivity");
    ASSERT_TRUE(sensitivity);
    auto other = add_person("Bert", "Roth");
    auto other_enc = add_encounter(other);
    auto theirs = create_allergy("penicillin", *sensitivity, add_episode(other_enc, "pen"), other_enc);
    EXPECT_NE(theirs.pk(), a.pk());
    EXPECT_EQ(theirs.payload()["type"].as_text(), "sensitivity");

    // Setting the type by its value stores its key.
    a["pk_type"] = cValue("sensitivity");
    EXPECT_EQ(a.payload()["pk_type"].as_int(), *sensitivity);
    a["reaction"] = cValue("rash");
    ASSERT_TRUE(a.save().ok());
    cAllergy fresh(a.pk());
    EXPECT_EQ(fresh.payload()["type"].as_text(), "sensitivity");
    EXPECT_EQ(fresh.payload()["reaction"].as_text(), "rash");

    // An unknown type: the database refuses, nothing is stored.
    EXPECT_THROW(create_allergy("latex", std::string("dislike"), ep, enc), qzPG2::cError);
    EXPECT_EQ(count("SELECT count(*) FROM clin.allergy WHERE allergene = 'latex'"), 0);

    EXPECT_TRUE(delete_allergy(a.pk()));
    EXPECT_THROW(cAllergy{a.pk()}, qzExceptions::ConstructorError);
}

}  // namespace
