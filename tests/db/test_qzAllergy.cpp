// Allergies and the allergy state against the schema: one state row per
// patient (also when another session inserts it at the same moment), the
// state's checked fields and its texts, allergy creation with re-use.

#include "test_qzEMRSupport.hpp"

#include "qzAllergy.hpp"
#include "qzDateTime.hpp"
#include "qzExceptions.hpp"
#include "qzTools.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

using namespace qzAllergy;
using qzValue::cValue;

namespace {

// Adds one count to the record fixture. The tests act through the allergy functions and check the
// tables with direct SQL, so an error in reading back can't hide one in storing.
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
    // Two encounters of the same patient: the state row hangs on an encounter but must be unique
    // for the patient, so the second encounter must not lead to a second row.
    auto first = add_encounter(patient, "1 day");
    auto second = add_encounter(patient);
    auto other = add_person("Bert", "Roth");

    auto state = ensure_has_allergy_state(first);
    EXPECT_EQ(state.pk_patient(), patient);
    EXPECT_EQ(state.pk_encounter(), first);
    // Empty means unknown, which is different from 0, no known allergies.
    EXPECT_FALSE(state.has_allergy().has_value());
    EXPECT_EQ(states_of(patient), 1);

    // Again, through another encounter of the patient: the same row.
    auto again = ensure_has_allergy_state(second);
    EXPECT_EQ(again.pk(), state.pk());
    // The row still names the encounter it was made in; finding it through a later one doesn't
    // move it.
    EXPECT_EQ(again.pk_encounter(), first);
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
    // Runs on its own thread, because the call has to block while this thread holds the
    // transaction open.
    auto pending = std::async(std::launch::async, [mine] { return ensure_has_allergy_state(mine).pk(); });
    // The timeout is the outcome wanted. EXPECT is used and not ASSERT: leaving the test here
    // would destroy the future, which waits for its thread, while the transaction that thread
    // waits on is still open.
    EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
        << "waits on the other's insert";
    // Has to come before get(), which would otherwise wait on a call that is itself waiting for
    // this commit.
    dbo("COMMIT");

    std::int64_t pk = 0;
    // get() throws again whatever the call threw on its thread, so a unique violation that wasn't
    // handled would show up here.
    ASSERT_NO_THROW(pk = pending.get());
    EXPECT_EQ(states_of(patient), 1);
    EXPECT_EQ(std::to_string(pk), *dbo("SELECT pk FROM clin.allergy_state WHERE fk_encounter = $1",
                                        {std::to_string(theirs)}));

    // Two workstations opening a new patient at once: held back by a lock,
    // then let go together; neither fails, one row.
    auto fresh = add_person("Bert", "Roth");
    auto first = add_encounter(fresh), second = add_encounter(fresh);
    dbo("BEGIN");
    // This lock mode blocks inserts but not plain reads. Both calls can therefore look, find no
    // row and then stop at their insert, which is the race wanted; the commit releases them
    // together.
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

    // The first two fields are what is stored, the last two what has to be shown for them.
    struct cCase {
        std::optional<std::int64_t> has_allergy;
        std::optional<std::string> comment;
        std::string text;
        std::string symbol;
    };
    // A comment adds an exclamation mark to the symbol for unknown and for none. With allergies
    // the symbol is "!" already and stays the same.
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
        state.set_has_allergy(c.has_allergy);
        state["comment"] = cValue(c.comment);
        ASSERT_TRUE(state.save().ok());
        // Loaded anew by key, so the texts checked come from the stored row and not from what the
        // object in hand still remembers.
        auto fresh = cAllergyState::load_existing(state.pk());
        EXPECT_EQ(fresh.state_string(), c.text);
        EXPECT_EQ(fresh.state_symbol(), c.symbol);
        EXPECT_EQ(fresh["state_symbol"].operator cValue(), cValue(c.symbol));
    }

    // Outside the valid states nothing changes.
    EXPECT_THROW(state["has_allergy"] = cValue(2), std::invalid_argument);
    EXPECT_THROW(state["has_allergy"] = cValue("1"), std::invalid_argument);
    EXPECT_EQ(state.has_allergy(), 1);
    // The text is derived from has_allergy, so it can be read as a field but not set.
    EXPECT_THROW(state["state_string"] = cValue("x"), qzExceptions::BusinessObjectAttributeNotSettableError);

    // A blank comment is stored as NULL; "now" is the current time.
    state["comment"] = cValue("   ");
    state["last_confirmed"] = cValue("now");
    ASSERT_TRUE(state.save().ok());
    EXPECT_EQ(dbo("SELECT comment FROM clin.allergy_state WHERE pk = $1", {pk}), std::nullopt);
    // Allows a minute between the two clock readings instead of asking for equal times.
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

    // The type is given by name here and by key further down; both forms are accepted.
    auto a = create_allergy("penicillin", std::string("allergy"), ep, enc);
    EXPECT_EQ(a.type(), "allergy");
    EXPECT_EQ(a.allergene(), "penicillin");
    EXPECT_EQ(a.substance(), "penicillin");
    EXPECT_EQ(a.descriptor(), "penicillin");
    EXPECT_EQ(a.pk_patient(), patient);

    // The same allergene again, even of another type: the existing row.
    auto again = create_allergy("penicillin", std::string("sensitivity"), ep, add_encounter(patient));
    EXPECT_EQ(again.pk(), a.pk());
    EXPECT_EQ(again.type(), "allergy");
    EXPECT_EQ(count("SELECT count(*) FROM clin.allergy"), 1);

    // By type key; another patient's allergene is no reason to re-use.
    const auto sensitivity = allergy_type_key("sensitivity");
    ASSERT_TRUE(sensitivity);
    auto other = add_person("Bert", "Roth");
    auto other_enc = add_encounter(other);
    auto theirs = create_allergy("penicillin", *sensitivity, add_episode(other_enc, "pen"), other_enc);
    EXPECT_NE(theirs.pk(), a.pk());
    EXPECT_EQ(theirs.type(), "sensitivity");

    // Setting the type by its value stores its key.
    a["pk_type"] = cValue("sensitivity");
    EXPECT_EQ(a.pk_type(), *sensitivity);
    a["reaction"] = cValue("rash");
    ASSERT_TRUE(a.save().ok());
    auto fresh = cAllergy::load_existing(a.pk());
    EXPECT_EQ(fresh.type(), "sensitivity");
    EXPECT_EQ(fresh.reaction(), "rash");

    // An unknown type: the database refuses, nothing is stored.
    EXPECT_THROW(create_allergy("latex", std::string("dislike"), ep, enc), qzPG2::cError);
    EXPECT_EQ(count("SELECT count(*) FROM clin.allergy WHERE allergene = 'latex'"), 0);

    EXPECT_TRUE(delete_allergy(a.pk()));
    // load() returns empty for a row that is gone, which is how the deletion is confirmed.
    EXPECT_FALSE(cAllergy::load(a.pk()).has_value());
}

// ---- the manager's stores and the matcher -----------------------------------------------

class AllergyStores : public Allergy {
protected:
    void SetUp() override
    {
        Allergy::SetUp();
        // Both a skip and a fatal failure in the base set-up merely end that function, and the
        // inserts below need the connection it makes.
        if (IsSkipped() || HasFatalFailure()) return;
        // Comes before input() is used, since that asks for the current local time.
        qzDateTime::init();
        patient = add_person("Anna", "Weber");
        encounter = add_encounter(patient);
    }
    // A valid entry with the same reaction each time, so a test states just the trigger and, where
    // it matters, the type.
    cAllergyInput input(const std::string& trigger, const std::string& type = "allergy")
    {
        return {.date = qzDateTime::pydt_now_here(), .trigger = trigger, .type = type, .reaction = "rash"};
    }
    // Gives the state as has_allergy and whether it was confirmed, for example "1 true". The
    // coalesce is needed because NULL joined to text is NULL in SQL, which dbo returns as empty,
    // and a row in the unknown state would then read as "<no row>".
    std::string state_row()
    {
        return dbo("SELECT coalesce(has_allergy::text, 'null') || ' ' || (last_confirmed IS NOT NULL)::text "
                   "FROM clin.allergy_state WHERE fk_patient = $1",
                   {std::to_string(patient)})
            .value_or("<no row>");
    }
    std::int64_t patient = 0;
    std::int64_t encounter = 0;
};

TEST_F(AllergyStores, ASavedAllergyIsFiledUnderItsIssueAndConfirmsTheState)
{
    ASSERT_EQ(state_row(), "<no row>");
    // No allergy is passed in, which makes this a new entry. The spaces around the trigger are cut
    // off, so "  penicillin " is stored as "penicillin".
    auto saved = save_allergy(encounter, std::nullopt, input("  penicillin "));
    ASSERT_TRUE(saved.ok()) << saved.message();
    EXPECT_EQ(saved.value().allergene(), "penicillin");
    EXPECT_EQ(saved.value().reaction(), "rash");
    EXPECT_TRUE(saved.value().definite());
    // Follows the allergy through its episode to the health issue in one string: the episode is
    // named after the trigger and closed, and the issue is the common one for allergies.
    EXPECT_EQ(*dbo("SELECT e.description || '/' || e.is_open::text || '/' || h.description FROM clin.allergy a "
                   "JOIN clin.episode e ON e.pk = a.fk_episode JOIN clin.health_issue h ON h.pk = e.fk_health_issue "
                   "WHERE a.pk = $1",
                   {std::to_string(saved.value().pk())}),
              "penicillin/false/allergies/intolerances");
    EXPECT_EQ(state_row(), "1 true") << "the state made, has allergies, confirmed";

    // The same trigger as a new entry changes the allergy already there.
    auto again = save_allergy(encounter, std::nullopt, input("penicillin", "sensitivity"));
    ASSERT_TRUE(again.ok()) << again.message();
    EXPECT_EQ(again.value().pk(), saved.value().pk());
    EXPECT_EQ(again.value().type(), "sensitivity");
    EXPECT_EQ(count("SELECT count(*) FROM clin.allergy"), 1);
    EXPECT_EQ(count("SELECT count(*) FROM clin.episode WHERE description = 'penicillin'"), 1);
}

TEST_F(AllergyStores, AnAllergyChangedElsewhereKeepsTheirsAndStoresNothing)
{
    auto held = save_allergy(encounter, std::nullopt, input("latex")).value();
    // Puts the state back to unknown and unconfirmed, since the save above has confirmed it.
    // Without this a confirmation wrongly kept by the failing save could not be told from the
    // earlier one.
    dbo("UPDATE clin.allergy_state SET has_allergy = NULL, last_confirmed = NULL WHERE fk_patient = $1",
        {std::to_string(patient)});
    // Changes the row behind the back of the object held, so the save that follows works from an
    // outdated version.
    dbo("UPDATE clin.allergy SET narrative = 'theirs' WHERE pk = $1", {std::to_string(held.pk())});

    auto mine = input("latex");
    mine.reaction = "mine";
    auto saved = save_allergy(encounter, held, mine);
    EXPECT_FALSE(saved.ok());
    EXPECT_EQ(saved.kind(), qzResult::eFailure::conflict);
    EXPECT_EQ(*dbo("SELECT narrative FROM clin.allergy WHERE pk = $1", {std::to_string(held.pk())}), "theirs");
    EXPECT_EQ(state_row(), "null false") << "the confirmation went with the failed store";
}

TEST_F(AllergyStores, DeletingTheLastAllergyPutsTheStateBackToUnknown)
{
    auto first = save_allergy(encounter, std::nullopt, input("latex")).value();
    auto second = save_allergy(encounter, std::nullopt, input("nickel")).value();

    // Removes the allergy and brings the state up to date in one call. While another allergy is
    // listed, the state stays at 1.
    ASSERT_TRUE(delete_allergy_and_confirm(encounter, first.pk()).ok());
    EXPECT_EQ(state_row(), "1 true") << "one is left";
    ASSERT_TRUE(delete_allergy_and_confirm(encounter, second.pk()).ok());
    // The state goes to unknown and not to 0: an empty list doesn't prove that the patient has no
    // allergies. It still counts as confirmed.
    EXPECT_EQ(state_row(), "null true") << "none is left: unknown, never has allergies with none listed";

    // Deleting a row that no longer exists is reported as a failed result, not thrown.
    auto gone = delete_allergy_and_confirm(encounter, second.pk());
    EXPECT_FALSE(gone.ok()) << "deleted already";
}

TEST_F(AllergyStores, AConfirmedStateMustAgreeWithTheListedAllergies)
{
    // Makes the state row once, so that the updates in the loop have a row to reset from the first
    // case on.
    auto state = ensure_has_allergy_state(encounter);
    struct cCase {
        bool with_allergy;
        std::optional<std::int64_t> choice;
        std::optional<std::string> comment;
        bool stored;
    };
    // With nothing listed, unknown and none can be confirmed, but "has allergies" needs a comment
    // to explain it. With an allergy listed, only 1 is accepted, and a comment such as "sure"
    // doesn't make 0 acceptable.
    const std::vector<cCase> cases = {
        {false, std::nullopt, std::nullopt, true}, {false, 0, std::nullopt, true},
        {false, 1, std::nullopt, false},           {false, 1, " asked mother ", true},
        {true, std::nullopt, std::nullopt, false}, {true, 0, "sure", false},
        {true, 1, std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.with_allergy) + " " + (c.choice ? std::to_string(*c.choice) : "null"));
        dbo("DELETE FROM clin.allergy");
        if (c.with_allergy) save_allergy(encounter, std::nullopt, input("latex"));
        // Has to come after the save above, which confirms the state itself and sets it to 1. From
        // here each case starts at "0|before|false", so a refused call that still wrote something
        // would be seen.
        dbo("UPDATE clin.allergy_state SET has_allergy = 0, comment = 'before', last_confirmed = NULL "
            "WHERE fk_patient = $1",
            {std::to_string(patient)});
        // Read after the reset; an object read earlier would be outdated, and the call would fail
        // for that reason and not for the rule under test.
        auto fresh = get_allergy_state(patient).value();
        auto r = confirm_allergy_state(fresh, c.choice, c.comment);
        EXPECT_EQ(r.ok(), c.stored) << r.message();
        const auto row = *dbo("SELECT coalesce(has_allergy::text, 'null') || '|' || coalesce(comment, 'null') || '|' "
                              "|| (last_confirmed IS NOT NULL)::text FROM clin.allergy_state WHERE fk_patient = $1",
                              {std::to_string(patient)});
        if (c.stored)
            EXPECT_EQ(row, (c.choice ? std::to_string(*c.choice) : "null") + "|" +
                               (c.comment ? std::string(qzTools::trim(*c.comment)) : "null") + "|true");
        else
            EXPECT_EQ(row, "0|before|false") << "nothing stored";
    }

    // Changed at another workstation since it was read: a conflict.
    auto stale = get_allergy_state(patient).value();
    dbo("UPDATE clin.allergy_state SET comment = 'theirs' WHERE pk = $1", {std::to_string(state.pk())});
    auto r = confirm_allergy_state(stale, 1, std::nullopt);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(*dbo("SELECT comment FROM clin.allergy_state WHERE pk = $1", {std::to_string(state.pk())}), "theirs");
}

TEST_F(AllergyStores, TheMatcherAnswersAsTheRecordDoes)
{
    // The answer has three outcomes: empty for unknown, false for no match, true for a match.
    // Without a state row it must not be false, which would read as "no allergy".
    EXPECT_FALSE(cAllergyMatcher::of_patient(patient).check({"J01CE02"}, {}, std::nullopt).answer.has_value())
        << "no state row: unknown";
    auto pen = save_allergy(encounter, std::nullopt, input("penicillin")).value();
    // Gives this allergy a code, a generic name and a substance that differ from its allergene, so
    // each way of matching can be tried alone. The lactose entry below is left without them and is
    // found by its name.
    dbo("UPDATE clin.allergy SET atc_code = 'J01CE', generics = 'amoxicillin', substance = 'Amoxi' WHERE pk = $1",
        {std::to_string(pen.pk())});
    save_allergy(encounter, std::nullopt, input("lactose", "sensitivity"));
    const auto matcher = cAllergyMatcher::of_patient(patient);

    struct cCase {
        std::vector<std::string> atcs, inns;
        std::optional<std::string> brand;
        std::optional<std::string> found;  // the allergene matched, none: no match
    };
    // Codes and names are compared whole and with their case: J01CE02 doesn't match J01CE, nor
    // "Amoxicillin" the generic "amoxicillin". Blank terms match nothing, even though the second
    // allergy has fields left empty.
    const std::vector<cCase> cases = {
        {{"J01CE"}, {}, std::nullopt, "penicillin"},
        {{"J01CE02"}, {}, std::nullopt, std::nullopt},  // a code is compared whole
        {{}, {"amoxicillin"}, std::nullopt, "penicillin"},
        {{}, {"Amoxicillin"}, std::nullopt, std::nullopt},  // exactly
        {{}, {}, "Amoxi", "penicillin"},
        {{}, {"lactose"}, std::nullopt, "lactose"},
        {{" "}, {""}, "  ", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto r = matcher.check(c.atcs, c.inns, c.brand);
        if (c.found) {
            ASSERT_TRUE(r.allergy.has_value()) << *c.found;
            EXPECT_EQ(r.allergy->allergene(), *c.found);
        } else {
            EXPECT_FALSE(r.allergy.has_value());
            // A plain false, not unknown, because the state says that the patient's allergies are
            // known and the terms are not among them.
            EXPECT_EQ(r.answer, false);
        }
    }
    // The allergies stay in the table, yet J01CE, which matched above, is now answered with false:
    // the recorded state outweighs the list.
    dbo("UPDATE clin.allergy_state SET has_allergy = 0 WHERE fk_patient = $1", {std::to_string(patient)});
    EXPECT_EQ(cAllergyMatcher::of_patient(patient).check({"J01CE"}, {}, std::nullopt).answer, false)
        << "no known allergies";
}

}  // namespace
