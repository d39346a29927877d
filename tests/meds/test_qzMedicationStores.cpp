// What the medication views store, against the schema: a new intake with
// its episode and the duplicate check, an update that meets a change made
// elsewhere, an intake turned into an allergy, drugs handed back by a drug
// database (checked against the catalogue, all or nothing), a drug stored
// with its components in one go, and the list rows with allergy and DDD.

#include "test_meds_support.hpp"

#include "qzDateTime.hpp"
#include "qzMedication.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace qzMedication;
using qzValue::cValue;
using testing::HasSubstr;

namespace {

// Stores intakes, drugs and allergies through the library's own calls and reads the tables back in
// plain SQL, so a result object and the row it stands for are checked separately. SetUp gives
// every test one patient and the drug "Delix plus" with two components, whose keys the tests share
// as members. input() supplies the common fields, and a test then names either a drug component or
// a bare substance with a preparation. Updates and allergy conversions start from an entry loaded
// or returned earlier, so which copy is passed on decides whether a change made elsewhere is
// noticed.
class MedsStores : public qzMedsTest::cMedsFixture {
protected:
    void SetUp() override
    {
        qzMedsTest::cMedsFixture::SetUp();
        // A skip or fatal failure in the base SetUp only leaves that function, not this one.
        // Without the check the inserts below would run although the base had given up.
        if (IsSkipped() || HasFatalFailure()) return;
        qzDateTime::init();
        p = add_patient();
        drug = add_drug("Delix plus", "tablet", "C09BA05");
        ramipril = add_substance("ramipril", "5", "mg", "C09AA05");
        // No ATC code is given here, unlike for ramipril. The substance ends up in two drugs in
        // the drug test, where its deletion is refused.
        hct = add_substance("hydrochlorothiazide", "12.5", "mg");
        comp_ramipril = add_component(drug, ramipril);
        comp_hct = add_component(drug, hct);
    }
    // The schedule is padded on purpose: a new intake must store " 1-0-0 " as "1-0-0". Approval is
    // not set here, so the tests see the default unless they change it.
    cIntakeInput input() const
    {
        return {.started = qzDateTime::pydt_now_here(), .schedule = " 1-0-0 ", .aim = "hypertension"};
    }
    // cols is pasted into the statement, so it may hold expressions, while the key is bound.
    // concat_ws leaves out NULL values together with their separator, which is why callers wrap
    // nullable columns in coalesce(..., 'none'). Booleans come out as "t" or "f" here, but as
    // "true" or "false" where a test casts them to text itself.
    std::string row_of(std::int64_t intake, const std::string& cols)
    {
        return dbo("SELECT concat_ws('|', " + cols + ") FROM clin.v_pat_substance_intake WHERE pk_substance_intake = $1",
                   {std::to_string(intake)})
            .value_or("<gone>");
    }
    qzMedsTest::cMedsFixture::cPatient p{};
    std::int64_t drug = 0, ramipril = 0, hct = 0, comp_ramipril = 0, comp_hct = 0;
};

TEST_F(MedsStores, ANewIntakeGoesUnderItsEpisodeAndADuplicateStoresNothing)
{
    // Named episode: the patient's one of that name, else a new closed one.
    auto in = input();
    in.pk_component = comp_ramipril;
    // The blanks must go before the name is looked up or stored: the episode read back is
    // "hypertension". No episode of that name was added by this test, so this takes the branch
    // that makes a new, closed one.
    in.episode_name = "  hypertension ";
    auto made = store_new_intake(p.encounter, in);
    ASSERT_TRUE(made.ok()) << made.message();
    EXPECT_EQ(made.value().episode(), "hypertension");
    EXPECT_EQ(row_of(made.value().pk(), "schedule, aim, intake_is_approved_of, brand"),
              "1-0-0|hypertension|t|Delix plus")
        << "trimmed, approved, of the drug";
    EXPECT_EQ(*dbo("SELECT is_open::text FROM clin.episode WHERE description = 'hypertension'"), "false");

    // The same drug component again: refused, and nothing else stored.
    const auto episodes = count("SELECT count(*) FROM clin.episode");
    // The new name is what gives the count below its force. With "hypertension" the existing
    // episode would be found again and the count would stay the same even if the refused store had
    // kept its episode.
    in.episode_name = "another one";
    auto again = store_new_intake(p.encounter, in);
    EXPECT_FALSE(again.ok());
    EXPECT_EQ(again.kind(), qzResult::eFailure::refused);
    EXPECT_EQ(again.message(), "Cannot add duplicate substance intake.");
    EXPECT_EQ(count("SELECT count(*) FROM clin.episode"), episodes) << "the episode went with the unit";

    // Without an episode: the medication history, an open one left open.
    const auto history = add_episode(p.encounter, "Medication history", true);
    auto plain = input();
    // This takes the other way to name what is taken: a substance without a drug. The preparation
    // then comes from the input, and is trimmed from " tablet " to "tablet".
    plain.pk_substance = add_substance("ibuprofen", "400", "mg");
    plain.preparation = " tablet ";
    plain.approved = false;
    auto stored = store_new_intake(p.encounter, plain);
    ASSERT_TRUE(stored.ok()) << stored.message();
    EXPECT_EQ(stored.value().pk_episode(), history);
    EXPECT_EQ(stored.value().preparation(), "tablet");
    // A new episode for an intake is made closed, but one that exists keeps its state. Closing the
    // history here would change an episode the user had left open.
    EXPECT_EQ(*dbo("SELECT is_open::text FROM clin.episode WHERE pk = $1", {std::to_string(history)}), "true");
}

TEST_F(MedsStores, AnUpdateThatMeetsAChangeMadeElsewhereStoresNothing)
{
    auto in = input();
    in.pk_component = comp_hct;
    auto made = store_new_intake(p.encounter, in).value();

    auto changed = input();
    changed.is_long_term = true;
    // Contradicts the line before on purpose. Long-term wins, so the 14 days are dropped and the
    // row check reads "none" for the duration.
    changed.duration = qzValue::cInterval{.days = 14};
    changed.schedule = "0-0-1 ";
    // The episode is handed over by key, so the update leaves the intake under the one it was
    // first stored with.
    changed.pk_episode = made.pk_episode();
    auto updated = store_intake_update(made, changed);
    ASSERT_TRUE(updated.ok()) << updated.message();
    EXPECT_EQ(row_of(made.pk(), "schedule, is_long_term, coalesce(duration::text, 'none')"), "0-0-1 |t|none")
        << "as typed, and long-term keeps no duration";

    dbo("UPDATE clin.substance_intake SET schedule = 'theirs' WHERE pk = $1", {std::to_string(made.pk())});
    changed.schedule = "mine";
    // The entry from the first update is passed, not made. The foreign change is then the only
    // difference between it and the row. With made, the conflict could just as well come from this
    // test's own earlier update.
    auto conflict = store_intake_update(updated.value(), changed);
    EXPECT_FALSE(conflict.ok());
    EXPECT_EQ(conflict.kind(), qzResult::eFailure::conflict);
    // The kind tells a conflict from a plain refusal, and the row must still hold the other side's
    // text, not "mine".
    EXPECT_EQ(row_of(made.pk(), "schedule"), "theirs");
}

TEST_F(MedsStores, AnIntakeTurnedIntoAnAllergyStopsWithItsReason)
{
    auto in = input();
    in.pk_component = comp_ramipril;
    in.is_long_term = true;
    auto made = store_new_intake(p.encounter, in).value();
    // The answer is optional, and an unknown one counts as not active. Without an active intake
    // the stop checked below would prove nothing.
    ASSERT_TRUE(made.is_currently_active().value_or(false));

    auto turned = turn_intake_into_allergy(made, p.encounter);
    ASSERT_TRUE(turned.ok()) << turned.message();
    const auto& t = turned.value();
    EXPECT_TRUE(t.intake.discontinued().has_value()) << "stopped now";
    EXPECT_EQ(t.intake.discontinue_reason(), "not tolerated: discontinued due to allergy or intolerance");
    EXPECT_EQ(t.allergy.allergene(), "ramipril");
    // The allergy names the component as its allergene and the drug as its substance. As the drug
    // has two components, the result also carries its name and both substances, in alphabetical
    // order.
    EXPECT_EQ(t.allergy.substance(), "Delix plus");
    EXPECT_EQ(t.multi_component_brand, "Delix plus");
    EXPECT_EQ(t.brand_substances, (std::vector<std::string>{"hydrochlorothiazide", "ramipril"}));
    EXPECT_EQ(*dbo("SELECT has_allergy::text FROM clin.allergy_state WHERE fk_patient = $1", {std::to_string(p.pk)}),
              "1");

    // A reason of its own keeps it behind the mark; a second time, as it is.
    EXPECT_EQ(allergy_discontinue_reason(std::string("rash")), "not tolerated: rash");
    // The mark is added once only: "rash" gains it, while a reason that already starts with it
    // comes back unchanged. A blank reason counts as none and gets the default text, so the stored
    // reason is not left as a bare mark.
    EXPECT_EQ(allergy_discontinue_reason(std::string("not tolerated: rash")), "not tolerated: rash");
    EXPECT_EQ(allergy_discontinue_reason(std::string("  ")), "not tolerated: discontinued due to allergy or intolerance");

    // Changed elsewhere meanwhile: no allergy, nothing stored.
    auto plain = input();
    plain.pk_substance = add_substance("ibuprofen", "400", "mg");
    plain.preparation = "tablet";
    auto other = store_new_intake(p.encounter, plain).value();
    dbo("UPDATE clin.substance_intake SET aim = 'theirs' WHERE pk = $1", {std::to_string(other.pk())});
    auto refused = turn_intake_into_allergy(other, p.encounter);
    EXPECT_FALSE(refused.ok());
    // Stopping the intake and recording the allergy belong together. Both are checked, since a
    // stale entry found only at the second step could otherwise leave one of them behind.
    EXPECT_EQ(count("SELECT count(*) FROM clin.allergy WHERE allergene = 'ibuprofen'"), 0);
    EXPECT_EQ(row_of(other.pk(), "coalesce(discontinue_reason, 'none')"), "none");
}

// The date field gives a date at a fixed time of day; for today that time
// may lie hours ahead, and an intake stopped now would then stop before it
// started.
TEST_F(MedsStores, AStartEnteredAsTodayIsNoLaterThanItsStoreAndAStopNeverPrecedesIt)
{
    using namespace std::chrono;
    using qzDateTime::cDateTime;
    // Taken once, so that the three cases and the day check refer to the same date and offset.
    const auto now = qzDateTime::pydt_now_here();
    // The day is shifted as a count of days, so month ends roll over: from 31 January, on(days(1))
    // gives 1 February 23:59:59. The last second of the day keeps "today" ahead of the clock for
    // practically the whole day.
    auto on = [&](days from_today) {
        return cDateTime::from_local(qzDateTime::make_local(year_month_day(sys_days(now.date()) + from_today), hours(23) + minutes(59) + seconds(59)),
                                     now.utc_offset);
    };
    struct cCase {
        const char* what;
        cDateTime entered;
        bool moved;
    };
    // Only the first case may be moved. A past start is a fact and a start on a later day is a
    // plan, so both must be stored exactly as entered.
    const std::vector<cCase> cases{{"today, later than now", on(days(0)), true},
                                   {"yesterday", on(days(-1)), false},
                                   {"tomorrow, planned", on(days(1)), false}};
    std::int64_t today_intake = 0;
    for (const auto& c : cases) {
        auto in = input();
        // Each case gets a substance of its own, because the duplicate check would refuse the same
        // one for this patient the second time.
        in.pk_substance = add_substance(std::string("substance ") + c.what, "1", "mg");
        in.preparation = "tablet";
        in.started = c.entered;
        in.discontinued = c.entered;  // stopped the same day
        // The exact moment of the store is not known, so the clock is read on both sides of it and
        // a moved start must lie between the two readings.
        const auto before = qzDateTime::pydt_now_here();
        auto made = store_new_intake(p.encounter, in);
        const auto after = qzDateTime::pydt_now_here();
        ASSERT_TRUE(made.ok()) << c.what << ": " << made.message();
        const auto& e = made.value();
        if (c.moved) {
            EXPECT_LE(before, e.started()) << c.what;
            EXPECT_LE(e.started(), after) << c.what;
            EXPECT_EQ(e.started().date(), now.date()) << c.what << ": still the day entered";
            today_intake = e.pk();
        } else {
            EXPECT_EQ(e.started(), c.entered) << c.what;
        }
        ASSERT_TRUE(e.discontinued().has_value());
        // The stop was entered equal to the start. When the start moves, the stop may stay or move
        // with it, so only the order of the two is required.
        EXPECT_GE(*e.discontinued(), e.started()) << c.what;
    }

    // Active since today, as the editor stores it, turned into an allergy:
    // stopped now, after its start.
    auto in = input();
    in.pk_component = comp_ramipril;
    in.is_long_term = true;
    in.started = on(days(0));
    auto active = store_new_intake(p.encounter, in);
    ASSERT_TRUE(active.ok()) << active.message();
    ASSERT_TRUE(active.value().is_currently_active().value_or(false));
    auto turned = turn_intake_into_allergy(active.value(), p.encounter);
    ASSERT_TRUE(turned.ok()) << turned.message();
    ASSERT_TRUE(turned.value().intake.discontinued().has_value());
    EXPECT_GE(*turned.value().intake.discontinued(), turned.value().intake.started());

    // A row stored with its start later today, as the editor did before:
    // its start comes back to now when it is stopped.
    dbo("UPDATE clin.substance_intake SET clin_when = $1::timestamptz, discontinued = NULL, is_long_term = true WHERE pk = $2",
        {on(days(0)).iso_text(), std::to_string(today_intake)});
    // The update above went round the store and put the start back to 23:59:59 today. The entry
    // has to be loaded after it, or it would not match the row and the conversion would be refused
    // as changed elsewhere.
    auto stored = cSubstanceIntakeEntry::load_existing(today_intake);
    ASSERT_TRUE(stored.is_currently_active().value_or(false));
    auto stopped = turn_intake_into_allergy(stored, p.encounter);
    ASSERT_TRUE(stopped.ok()) << stopped.message();
    EXPECT_LE(stopped.value().intake.started(), qzDateTime::pydt_now_here());
    ASSERT_TRUE(stopped.value().intake.discontinued().has_value());
    EXPECT_GE(*stopped.value().intake.discontinued(), stopped.value().intake.started());
    // Compares the stored columns inside the database as well, independent of how the entry turns
    // them into times.
    EXPECT_EQ(*dbo("SELECT (discontinued >= clin_when)::text FROM clin.substance_intake WHERE pk = $1",
                   {std::to_string(today_intake)}),
              "true");
}

TEST_F(MedsStores, DrugsFromADrugDatabaseAreCheckedAndAddedAllOrNothing)
{
    const auto mono = add_drug("Delix", "tablet");
    const auto comp_mono = add_component(mono, ramipril);
    const auto delix = cBrandedDrug::load_existing(mono);
    const auto plus = cBrandedDrug::load_existing(drug);

    // Only drugs not yet on the list are offered.
    auto in = input();
    in.pk_component = comp_mono;
    store_new_intake(p.encounter, in);
    auto offered = prescribed_drugs_not_listed(p.pk, {delix, plus});
    ASSERT_EQ(offered.size(), 1u);
    // "Delix plus" is still offered although its ramipril is already taken through "Delix". What
    // counts is the drug, not a substance the two share.
    EXPECT_EQ(offered.front().pk(), drug);

    // A key that names another drug, or components of another drug: the
    // whole import is refused and says why.
    auto forged_row = plus.payload();
    // payload() is copied into forged_row, so plus itself stays intact. The copy now carries the
    // key of "Delix" with the remaining data of "Delix plus".
    forged_row.at("pk_brand") = cValue(mono);
    const cBrandedDrug forged_key(qzBusinessDBObject::cRowBundle{.data = forged_row, .idx = forged_row.index(),
                                                                 .pk_field = "pk_brand"});
    auto alien_row = delix.payload();
    // The reverse case: the key of "Delix" is right, but the component keys are those of "Delix
    // plus".
    alien_row.at("pk_components") = plus.payload()["pk_components"];
    const cBrandedDrug alien_parts(qzBusinessDBObject::cRowBundle{.data = alien_row, .idx = alien_row.index(),
                                                                  .pk_field = "pk_brand"});
    const auto intakes = count("SELECT count(*) FROM clin.substance_intake");
    for (const auto& bad : {forged_key, alien_parts}) {
        // The sound drug goes first. A store that checked each drug just before adding it would
        // already have written this one when it met the bad one, and the count would show it.
        auto r = add_prescribed_drugs(p.encounter, {plus, bad});
        EXPECT_FALSE(r.ok());
        EXPECT_EQ(r.kind(), qzResult::eFailure::refused);
        EXPECT_THAT(r.message(), HasSubstr("does not match the drug catalogue"));
        EXPECT_EQ(count("SELECT count(*) FROM clin.substance_intake"), intakes) << "not even the good one";
    }

    // Sound drugs: the one taken already is skipped, the other added under
    // the medication history, approved, through its first component.
    auto added = add_prescribed_drugs(p.encounter, {delix, plus});
    ASSERT_TRUE(added.ok()) << added.message();
    // Two drugs go in and one is counted: the result is the number added, not the number given.
    EXPECT_EQ(added.value(), 1u);
    EXPECT_EQ(*dbo("SELECT episode || '|' || intake_is_approved_of::text || '|' || pk_drug_component FROM "
                   "clin.v_pat_substance_intake WHERE pk_patient = $1 AND pk_brand = $2",
                   {std::to_string(p.pk), std::to_string(drug)}),
              "Medication history|true|" + std::to_string(plus.component_keys().front()));
}

TEST_F(MedsStores, ADrugAndItsComponentsAreStoredTogether)
{
    const auto asa = add_substance("acetylsalicylic acid", "100", "mg");
    auto made = store_new_branded_drug({.brand = " Aspirin protect ", .preparation = "tablet", .atc = "B01AC06",
                                        .substances = std::vector<std::int64_t>{asa}});
    ASSERT_TRUE(made.ok()) << made.message();
    EXPECT_EQ(made.value().brand(), "Aspirin protect");
    // Strength and unit are joined without a blank, "100" and "mg" giving "100mg".
    EXPECT_EQ(made.value().component_texts(), (std::vector<std::string>{"acetylsalicylic acid 100mg"}));

    // Components unchanged without new ones; replaced with them.
    auto kept = store_branded_drug_update(made.value(), {.brand = "Aspirin protect", .preparation = "tablet"});
    ASSERT_TRUE(kept.ok()) << kept.message();
    // Leaving out .substances means "do not touch the components", which differs from passing a
    // list. The single component therefore survives the update.
    EXPECT_EQ(kept.value().component_keys().size(), 1u);
    auto replaced = store_branded_drug_update(kept.value(), {.brand = "Aspirin protect",
                                                             .preparation = "tablet",
                                                             .substances = std::vector<std::int64_t>{ramipril, hct}});
    ASSERT_TRUE(replaced.ok());
    // The list replaces the old components and is not added to them: one old and two new would
    // make 3, but 2 are expected.
    EXPECT_EQ(replaced.value().component_texts().size(), 2u);

    // A drug a patient takes is refused before any change.
    auto in = input();
    in.pk_component = comp_ramipril;
    store_new_intake(p.encounter, in);
    auto refused = store_branded_drug_update(cBrandedDrug::load_existing(drug),
                                             {.brand = "Delix plus", .preparation = "tablet",
                                              .substances = std::vector<std::int64_t>{asa}});
    EXPECT_FALSE(refused.ok());
    // The drug was loaded just before the call, so this is a refusal because a patient takes it,
    // not a conflict over a stale copy. Its two component links stay.
    EXPECT_EQ(refused.kind(), qzResult::eFailure::refused);
    EXPECT_EQ(count("SELECT count(*) FROM ref.lnk_substance2brand WHERE fk_brand = $1", {std::to_string(drug)}), 2);

    // A substance a drug still contains names it when its deletion is refused.
    auto r = delete_substance_checked(hct);
    EXPECT_FALSE(r.ok());
    // Both drugs are named because hydrochlorothiazide became part of "Aspirin protect" in the
    // replacement above. Changing that step changes what is expected here.
    EXPECT_THAT(r.message(), HasSubstr("Delix plus tablet"));
    EXPECT_THAT(r.message(), HasSubstr("Aspirin protect tablet"));
}

TEST_F(MedsStores, ListRowsCarryTheAllergyTheyMeetAndTheDefinedDailyDose)
{
    const auto src = std::stoll(*dbo("INSERT INTO ref.data_source (name_long, name_short, version) "
                                     "VALUES ('ATC', 'ATC', '1') RETURNING pk"));
    // The code is the one SetUp gave to ramipril. Ibuprofen is added without a code, so its row
    // can find no dose.
    dbo("INSERT INTO ref.atc (fk_data_source, code, term, ddd, unit) VALUES ($1, 'C09AA05', 'ramipril', 2.5, 'mg')",
        {std::to_string(src)});
    auto in = input();
    in.pk_component = comp_ramipril;
    in.is_long_term = true;
    store_new_intake(p.encounter, in);
    auto plain = input();
    plain.pk_substance = add_substance("ibuprofen", "400", "mg");
    plain.preparation = "tablet";
    store_new_intake(p.encounter, plain);
    dbo("INSERT INTO clin.allergy_state (fk_encounter, has_allergy) VALUES ($1, 1)", {std::to_string(p.encounter)});
    dbo("INSERT INTO clin.allergy (fk_encounter, fk_episode, allergene, fk_type) VALUES ($1, $2, 'ibuprofen', "
        "(SELECT pk FROM clin._enum_allergy_type WHERE value = 'sensitivity'))",
        {std::to_string(p.encounter), std::to_string(p.episode)});

    // Ordering by substance puts ibuprofen before ramipril, which the fixed indexes below rely on.
    auto rows = get_intake_rows(p.pk, {.include_inactive = true, .include_unapproved = true, .order_by = "substance"});
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].intake.substance(), "ibuprofen");
    ASSERT_TRUE(rows[0].allergy.has_value());
    EXPECT_EQ(rows[0].allergy->type(), "sensitivity");
    EXPECT_FALSE(rows[0].ddd.has_value());
    EXPECT_FALSE(rows[1].allergy.has_value());
    ASSERT_TRUE(rows[1].ddd.has_value());
    EXPECT_EQ(rows[1].ddd->ddd + " " + rows[1].ddd->unit, "2.5 mg");
    // A second patient without intakes gets an empty list, although two intakes are stored for the
    // first.
    EXPECT_TRUE(get_intake_rows(add_patient("Bert", "Roth").pk, {}).empty());
}

}  // namespace
