// The stores of the editors, each one unit: a store whose later statement
// the server refuses leaves nothing of its earlier ones (a new issue, an
// episode made by name, a new test type or laboratory, a person's own
// fields), and the same store goes through once the refusal is gone.

#include "test_qzEMRSupport.hpp"

#include "qzEMRStructItems.hpp"
#include "qzEMRStructItemsStores.hpp"
#include "qzPG2Errors.hpp"
#include "qzPathLab.hpp"
#include "qzPathLabStores.hpp"
#include "qzPerson.hpp"
#include "qzPersonStores.hpp"
#include "qzProviderInbox.hpp"
#include "qzVaccination.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace {

// Proves that a store of several statements is all or nothing by making the database refuse one of
// them. Set-up creates a trigger function that only raises an error, along with a staff member, a
// patient, an encounter and an episode for the stores to use. A table of cases pairs a store with
// the statement to refuse and a query for what the store changes. One loop attaches the trigger,
// expects the store to throw and the state to be as before, then drops the trigger and runs the
// same store again, which must now change the state.
class EditorStores : public qzEMRTest::cEMRFixture {
protected:
    void SetUp() override
    {
        qzEMRTest::cEMRFixture::SetUp();
        // Belongs to no table yet; the test ties it to one table and event at a time. The error it
        // raises is what the stores meet as a failed statement.
        dbo(R"(CREATE FUNCTION public.refuse_store() RETURNS trigger LANGUAGE plpgsql AS
               $$ BEGIN RAISE EXCEPTION 'refused by the test'; END; $$)");
        // The helper gives the key as text; as a number it serves as the reviewer of the test
        // result below.
        _me = std::stoll(add_staff(me(), "doc"));
        _patient = add_person("Erika", "Muster", "f", "1961-04-03");
        _encounter = add_encounter(_patient);
        _episode = add_episode(_encounter, "check-up");
    }
    // Moves only the point in time back by 24 hours and leaves the offset as it is, so the stores
    // get a time that is surely in the past.
    static qzDateTime::cDateTime yesterday()
    {
        auto t = qzDateTime::pydt_now_here();
        t.utc -= std::chrono::hours(24);
        return t;
    }

    std::int64_t _me = 0, _patient = 0, _encounter = 0, _episode = 0;
};

// One store with the statement to refuse in it. The table and event must name a statement that
// runs after another one of the same store, or the refusal would show nothing about undoing.
struct cStoreCase {
    const char* what;
    // The refused statement: its table and event, after what the store ran before it.
    const char* table;
    // Decides how far the store gets: with UPDATE on clin.health_issue the INSERT of the issue
    // still goes through, and only storing its fields fails.
    const char* event;  // INSERT, UPDATE or DELETE
    // Called twice. With the trigger in place it leaves by the exception, before the checks in its
    // body; the second call reaches them.
    std::function<void()> store;
    // What the store changes, as one text.
    std::function<std::string()> state;
};

TEST_F(EditorStores, AStoreRefusedAtALaterStatementLeavesNothingAndGoesThroughAfterwards)
{
    const auto pat = std::to_string(_patient);
    // Passes the patient's key only to a statement that has a $1, as a statement without a
    // placeholder takes no parameter. NULL or no row gives "-", so a state is always a text.
    auto scalar = [&](const std::string& sql) {
        if (sql.find("$1") == std::string::npos) return dbo(sql).value_or("-");
        return dbo(sql, {pat}).value_or("-");
    };
    // Takes whichever vaccine comes first; the schema's data must hold at least one, since the
    // result is dereferenced unchecked.
    const auto vaccine = std::stoll(*dbo("SELECT pk FROM clin.vaccine ORDER BY pk LIMIT 1"));
    // Made before the cases, with batch "A-1", so that the later case has a row to change.
    const auto vaccination = qzVaccination::create_vaccination(_encounter, _episode, vaccine, "A-1");
    const auto anna = qzPerson::cIdentity::load_existing(_patient);

    const std::vector<cStoreCase> cases = {
        {"a health issue (made, then its fields stored)", "clin.health_issue", "UPDATE",
         [&] {
             // The state goes from "0:-" to "1:left toe". If the INSERT outlived the refused
             // UPDATE it would read "1:-".
             auto r = qzEMRStructItemsStores::store_health_issue(
                 {.pk_patient = _patient, .encounter = _encounter, .description = "Gout", .summary = "left toe"});
             ASSERT_TRUE(r.ok()) << r.message();
             EXPECT_EQ(r.value().summary(), std::optional<std::string>("left toe"));
         },
         [&] {
             return scalar("SELECT count(*) || ':' || coalesce(max(summary), '-') FROM clin.health_issue h "
                           "JOIN clin.encounter e ON e.pk = h.fk_encounter WHERE e.fk_patient = $1 "
                           "AND h.description = 'Gout'");
         }},
        {"an episode under a new issue", "clin.episode", "INSERT",
         [&] {
             // The issue "Arthritis" is made first and the episode is refused. An issue left
             // behind would turn "0/0" into "1/0"; the full store gives "1/1".
             auto r = qzEMRStructItemsStores::store_episode({.pk_patient = _patient,
                                                             .encounter = _encounter,
                                                             .description = "flare",
                                                             .new_issue = "Arthritis"});
             ASSERT_TRUE(r.ok()) << r.message();
             EXPECT_EQ(r.value().health_issue(), std::optional<std::string>("Arthritis"));
         },
         [&] {
             return scalar("SELECT (SELECT count(*) FROM clin.health_issue h JOIN clin.encounter e ON "
                           "e.pk = h.fk_encounter WHERE e.fk_patient = $1 AND h.description = 'Arthritis') || '/' || "
                           "(SELECT count(*) FROM clin.episode WHERE description = 'flare')");
         }},
        {"a hospital stay with an episode named for it", "clin.hospital_stay", "INSERT",
         [&] {
             // The episode "fracture" comes before the stay, so a leftover would show in the first
             // of the two counts.
             auto r = qzEMRStructItemsStores::store_hospital_stay({.encounter = _encounter,
                                                                   .hospital = "St. Georg",
                                                                   .admission = yesterday(),
                                                                   .episode_name = "fracture"});
             ASSERT_TRUE(r.ok()) << r.message();
         },
         [&] {
             return scalar("SELECT (SELECT count(*) FROM clin.episode WHERE description = 'fracture') || '/' || "
                           "(SELECT count(*) FROM clin.hospital_stay s JOIN clin.encounter e ON "
                           "e.pk = s.fk_encounter WHERE e.fk_patient = $1)");
         }},
        {"a procedure (made, then its times stored)", "clin.procedure", "UPDATE",
         [&] {
             // The row is inserted first and its times and the ongoing flag follow by UPDATE, so
             // the state goes from "0:-" to "1:true".
             auto r = qzEMRStructItemsStores::store_procedure({.encounter = _encounter,
                                                               .location = "practice",
                                                               .episode = _episode,
                                                               .procedure = "suture",
                                                               .when = yesterday(),
                                                               .ongoing = true});
             ASSERT_TRUE(r.ok()) << r.message();
         },
         [&] {
             return scalar("SELECT count(*) || ':' || coalesce(bool_or(is_ongoing)::text, '-') FROM clin.procedure "
                           "WHERE narrative = 'suture'");
         }},
        {"a result of a test type typed by name", "clin.test_result", "INSERT",
         [&] {
             // "Quorelin" must not exist beforehand, for the point is the new test type that is
             // made ahead of the refused result.
             auto r = qzPathLabStores::store_result({.encounter = _encounter,
                                                     .episode = _episode,
                                                     .type_name = "Quorelin",
                                                     .unit = "mg/l",
                                                     .value_alpha = "positive",
                                                     .when = yesterday(),
                                                     .reviewer = _me});
             ASSERT_TRUE(r.ok()) << r.message();
         },
         [&] {
             // Types belong to no patient and are counted by name; results are counted through the
             // encounter of this patient.
             return scalar("SELECT (SELECT count(*) FROM clin.test_type WHERE name = 'Quorelin') || '/' || "
                           "(SELECT count(*) FROM clin.test_result r JOIN clin.encounter e ON "
                           "e.pk = r.fk_encounter WHERE e.fk_patient = $1)");
         }},
        {"a test type of a new laboratory", "clin.test_type", "INSERT",
         [&] {
             // The laboratory is made ahead of its test type, so "1/0" after the refusal would
             // mean a laboratory left without the type.
             auto r = qzPathLabStores::store_measurement_type(
                 {.lab_name = "Labor Nord", .abbrev = "QLS", .name = "Quorelase", .unit = "U/l", .comment = "new"});
             ASSERT_TRUE(r.ok()) << r.message();
             EXPECT_EQ(r.value().internal_name_org(), "Labor Nord");
         },
         [&] {
             return scalar("SELECT (SELECT count(*) FROM clin.test_org WHERE internal_name = 'Labor Nord') || '/' || "
                           "(SELECT count(*) FROM clin.test_type WHERE abbrev = 'QLS')");
         }},
        {"a laboratory (made, then its contact stored)", "clin.test_org", "UPDATE",
         [&] {
             auto r = qzPathLabStores::store_test_org({.name = "Labor Süd", .contact = "0761 1234"});
             ASSERT_TRUE(r.ok()) << r.message();
             EXPECT_EQ(r.value().contact(), std::optional<std::string>("0761 1234"));
         },
         [&] {
             // Has no $1, so the helper runs it without a parameter.
             return scalar("SELECT count(*) || ':' || coalesce(max(contact), '-') FROM clin.test_org "
                           "WHERE internal_name = 'Labor Süd'");
         }},
        {"a vaccination moved to an episode made by name", "clin.vaccination", "UPDATE",
         [&] {
             // Built anew in both calls from the vaccination loaded before the cases, so the
             // second attempt doesn't depend on what the first did to its own change.
             qzVaccination::cVaccinationChange change{.vaccination = vaccination,
                                                      .episode = std::string("booster"),
                                                      .pk_encounter = _encounter};
             change.vaccination.set_batch_no(std::optional<std::string>("B-2"));
             auto r = qzVaccination::store_vaccination_change(change);
             ASSERT_TRUE(r.ok()) << r.message();
         },
         [&] {
             // Goes from "0/A-1" to "1/B-2". The episode "booster" is made before the refused
             // UPDATE, so "1/A-1" would be the sign of a leftover.
             return scalar("SELECT (SELECT count(*) FROM clin.episode WHERE description = 'booster') || '/' || "
                           "(SELECT batch_no FROM clin.vaccination v JOIN clin.encounter e ON "
                           "e.pk = v.fk_encounter WHERE e.fk_patient = $1)");
         }},
        {"an inbox message of a new type", "dem.message_inbox", "INSERT",
         [&] {
             // Gives the message back directly and not a result with ok(), so the text is checked
             // on it at once.
             auto m = qzProviderInbox::store_message(
                 {.type_text = "Quorel memo", .subject = "call back", .pk_patient = _patient, .text = "today"});
             EXPECT_EQ(m.data(), std::optional<std::string>("today"));
         },
         [&] {
             // The first count shows the new message type, which is made before the message that
             // is refused.
             return scalar("SELECT (SELECT count(*) FROM dem.inbox_item_type WHERE description = 'Quorel memo') "
                           "|| '/' || (SELECT count(*) FROM dem.message_inbox WHERE fk_patient = $1)");
         }},
        {"a new name with the person's date of birth", "dem.names", "INSERT",
         [&] {
             // The person is loaded again in both calls, so the active name is the one in the
             // database at that moment.
             auto name = qzPerson::cIdentity::load_existing(_patient).get_active_name();
             ASSERT_TRUE(name);
             auto stored = qzPersonStores::store_name({.person = anna,
                                                       .name = *name,
                                                       .gender = "f",
                                                       .dob = yesterday(),
                                                       .firstnames = "Erika Maria",
                                                       .lastnames = "Muster",
                                                       .active = true});
             EXPECT_EQ(stored.firstnames(), "Erika Maria");
         },
         [&] {
             // The date of birth stands beside the number of names: it is written before the
             // refused name, so a leftover would show as yesterday's date in place of 1961-04-03.
             return scalar("SELECT (SELECT dob::date::text FROM dem.identity WHERE pk = $1) || '/' || "
                           "(SELECT count(*) FROM dem.names WHERE id_identity = $1)");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Read afresh for each case, because the rows of the earlier cases stay in the database.
        const std::string before = c.state();
        // A BEFORE trigger for each row raises while the statement runs, when the store's earlier
        // statements are already done. It fires only if the statement touches a row.
        const std::string trigger = std::string("CREATE TRIGGER refuse_store BEFORE ") + c.event + " ON " + c.table +
                                    " FOR EACH ROW EXECUTE FUNCTION public.refuse_store()";
        dbo(trigger);
        // The refusal has to come out as an exception; a store that returned it as a failed result
        // would not pass here.
        EXPECT_THROW(c.store(), qzPG2::cDatabaseError);
        EXPECT_EQ(c.state(), before) << "the refused store left something";
        // Must go before the second call, which would be refused otherwise. It would also get in
        // the way of later cases that write to the same table.
        dbo(std::string("DROP TRIGGER refuse_store ON ") + c.table);
        c.store();
        // Guards the check above: with a query that missed the store's changes, the state would
        // look untouched after the refusal too.
        EXPECT_NE(c.state(), before) << "the store itself changes nothing: the case shows nothing";
    }
}

}  // namespace
