// The drug catalogue against the schema: look-up before insert, in-use
// protection by the statements themselves (told apart from a version
// conflict) and, for a drug's name and preparation, by the schema also
// against a concurrent intake, components, ATC spreading, data sources and
// the type-ahead.

#include "test_meds_support.hpp"

#include "qzATC.hpp"
#include "qzMedication.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

using namespace qzMedication;
using qzValue::cValue;

namespace {

// Runs the catalogue's functions and record classes against a real database, with rows prepared by
// the fixture's helpers and checked with plain SQL. The SQL of dbo() goes over a connection of its
// own, so it can also play another workstation that holds a transaction open or changes a row
// behind a loaded record. A record is loaded, edited in memory and saved; a refused save comes
// back as a result with a kind and a message, a refused delete as false. The tests therefore check
// both the answer and the rows, since a refusal must leave the rows as they were.
class MedsCatalogue : public qzMedsTest::cMedsFixture {};

TEST_F(MedsCatalogue, SubstanceLookUpFindsTheExistingRowWhateverTheAmountsSpelling)
{
    const auto existing = add_substance("ibuprofen", "400.0", "mg");
    struct cCase {
        std::string name;
        cAmount amount;
        std::string unit;
    };
    // The name is compared without case and outer blanks, the amount by its numeric value: "400",
    // "400,0", the double 400.0 and " 400.00 " all meet the stored 400.0.
    const cCase cases[] = {{"Ibuprofen", std::string("400"), "mg"},
                           {"  IBUPROFEN ", std::string("400,0"), " mg "},
                           {"ibuprofen", 400.0, "mg"},
                           {"Ibuprofen", std::string(" 400.00 "), "mg"}};
    for (const auto& c : cases) {
        auto s = create_consumable_substance(c.name, std::nullopt, c.amount, c.unit);
        EXPECT_EQ(s.pk(), existing) << c.name;
    }
    EXPECT_EQ(count("SELECT count(*) FROM ref.consumable_substance"), 1);

    // Another strength or unit is another substance.
    EXPECT_NE(create_consumable_substance("ibuprofen", std::nullopt, std::string("600"), "mg").pk(), existing);
    EXPECT_NE(create_consumable_substance("ibuprofen", std::nullopt, std::string("400"), "g").pk(), existing);
    // The first row and the two new ones; the four look-ups above added none.
    EXPECT_EQ(count("SELECT count(*) FROM ref.consumable_substance"), 3);
}

// A blank unit is stored as NULL. In SQL NULL = NULL is not true, so a look-up by plain equality
// would miss the row and insert another one at each call.
TEST_F(MedsCatalogue, AnEmptyUnitIsFoundAgainInsteadOfPilingUpRows)
{
    auto first = create_consumable_substance("lactose", std::nullopt, std::string("1"), "");
    auto again = create_consumable_substance("Lactose", std::nullopt, std::string("1,0"), "  ");
    EXPECT_EQ(again.pk(), first.pk());
    EXPECT_EQ(count("SELECT count(*) FROM ref.consumable_substance WHERE unit IS NULL"), 1);
}

TEST_F(MedsCatalogue, TwoWorkstationsCreatingTheSameSubstanceGetOneRow)
{
    // The other has inserted it, not yet committed: this one waits for it
    // and then returns its row.
    dbo("BEGIN");
    // Until the COMMIT below no other connection can see this row. A look-up alone would find
    // nothing, and only the insert runs into it. The name differs in case, so the two have to
    // collide without regard to case.
    const auto theirs = *dbo("INSERT INTO ref.consumable_substance (description, amount, unit) "
                             "VALUES ('Ibuprofen', 400, 'mg') RETURNING pk");
    // The call blocks until the other transaction ends, so it needs a thread of its own: on this
    // one the COMMIT would never be reached.
    auto pending = std::async(std::launch::async, [] {
        return create_consumable_substance("ibuprofen", std::nullopt, std::string("400"), "mg").pk();
    });
    // This has to come before the COMMIT, as afterwards there is nothing left to wait for. It also
    // proves that both really overlapped.
    EXPECT_TRUE(someone_waits_for_a_lock()) << "the insert waits for the other's row";
    dbo("COMMIT");
    EXPECT_EQ(std::to_string(pending.get()), theirs);
    EXPECT_EQ(count("SELECT count(*) FROM ref.consumable_substance"), 1);
}

TEST_F(MedsCatalogue, AnAmountThatIsNoNumberIsRefusedAndNothingStored)
{
    // Blanks around an amount are accepted elsewhere, but not one between its digits, nor a second
    // comma. An empty amount is refused too, unlike an empty unit.
    for (const char* bad : {"abc", "", "4 00", "1,2,3"}) {
        EXPECT_THROW(create_consumable_substance("ibuprofen", std::nullopt, std::string(bad), "mg"),
                     std::invalid_argument)
            << bad;
    }
    EXPECT_EQ(count("SELECT count(*) FROM ref.consumable_substance"), 0);
}

// Three substances stand for three degrees of use: one in a drug a patient takes, one only in an
// unused drug, and one in no drug at all. The first may be neither changed nor deleted, the second
// changed but not deleted, the third both.
TEST_F(MedsCatalogue, SubstancesInUseRefuseSaveAndDeleteAndTheResultSaysWhy)
{
    auto p = add_patient();
    const auto taken = add_substance("metoprolol", "47.5", "mg");
    const auto only_in_drug = add_substance("hydrochlorothiazide", "12.5", "mg");
    const auto free = add_substance("amlodipine", "5", "mg");
    const auto used_drug = add_drug("Beloc-Zok");
    const auto unused_drug = add_drug("Beloc comp");
    const auto used_component = add_component(used_drug, taken);
    add_component(unused_drug, taken);
    add_component(unused_drug, only_in_drug);
    // The intake names the component, not the substance, so the use of the substance has to be
    // found by way of the component.
    add_intake(p, std::nullopt, used_component);

    // In use through a component of a drug a patient takes, though the
    // other drug it is in is unused.
    auto s = cConsumableSubstance::load_existing(taken);
    EXPECT_TRUE(s.is_in_use_by_patients());
    // This changes only the copy in memory; the refusal comes from save().
    s.set_description("metoprolol succinate");
    auto saved = s.save();
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.kind(), qzResult::eFailure::conflict);
    EXPECT_THAT(saved.message(), testing::HasSubstr("in use by patients"));
    EXPECT_EQ(*dbo("SELECT description FROM ref.consumable_substance WHERE pk = $1", {std::to_string(taken)}),
              "metoprolol");
    EXPECT_FALSE(delete_consumable_substance(taken));

    // Only in an unused drug: may change, may not go.
    auto component = cConsumableSubstance::load_existing(only_in_drug);
    EXPECT_FALSE(component.is_in_use_by_patients());
    EXPECT_TRUE(component.is_drug_component());
    // The amount goes from 12.5 to 25, which is allowed since being part of a drug does not block
    // a change.
    component.set_amount(qzValue::cNumeric("25"));
    EXPECT_TRUE(component.save().ok());
    EXPECT_FALSE(delete_consumable_substance(only_in_drug));
    EXPECT_EQ(count("SELECT count(*) FROM ref.consumable_substance WHERE pk = $1", {std::to_string(only_in_drug)}), 1);

    // A version conflict is the same refusal, without the in-use message.
    auto stale = cConsumableSubstance::load_existing(free);
    // What matters is that the row is updated after it was loaded, not what is written: the loaded
    // copy is now out of date.
    dbo("UPDATE ref.consumable_substance SET unit = 'mg ' WHERE pk = $1", {std::to_string(free)});
    stale.set_description("amlodipine besilate");
    auto conflict = stale.save();
    ASSERT_FALSE(conflict.ok());
    EXPECT_EQ(conflict.kind(), qzResult::eFailure::conflict);
    EXPECT_THAT(conflict.message(), testing::Not(testing::HasSubstr("in use by patients")));

    // The delete takes only the key and no loaded copy, so the update above does not stand in its
    // way.
    EXPECT_TRUE(delete_consumable_substance(free));
    EXPECT_EQ(count("SELECT count(*) FROM ref.consumable_substance WHERE pk = $1", {std::to_string(free)}), 0);
}

// Pointing the component at the 500 mg substance would change what the patient is recorded as
// taking, so the save is refused and the link stays on the 100 mg one.
TEST_F(MedsCatalogue, AComponentInUseCannotBeRelinked)
{
    auto p = add_patient();
    const auto drug = add_drug("Aspirin");
    const auto asa = add_substance("acetylsalicylic acid", "100", "mg");
    const auto other = add_substance("acetylsalicylic acid", "500", "mg");
    const auto comp = add_component(drug, asa);
    add_intake(p, std::nullopt, comp);

    auto c = cDrugComponent::load_existing(comp);
    EXPECT_TRUE(c.is_in_use_by_patients());
    EXPECT_EQ(c.containing_drug().pk(), drug);
    EXPECT_EQ(c.consumable_substance().pk(), asa);
    c.set_pk_consumable_substance(other);
    EXPECT_FALSE(c.save().ok());
    EXPECT_EQ(*dbo("SELECT fk_substance FROM ref.lnk_substance2brand WHERE pk = $1", {std::to_string(comp)}),
              std::to_string(asa));
}

TEST_F(MedsCatalogue, ComponentsAreAddedOnceAndTheLastOrAUsedOneStays)
{
    auto p = add_patient();
    auto drug = create_branded_drug("Dolomo", "tablet");
    drug.add_component(std::string("Paracetamol"), std::nullopt, cAmount(std::string("250")), std::string("mg"));
    ASSERT_EQ(drug.components().size(), 1u);

    // The same substance name in another case, the same ATC, or the same
    // key adds nothing.
    drug.add_component(std::string("PARACETAMOL"), std::nullopt, cAmount(std::string("500")), std::string("mg"));
    // The code given here lets the next calls meet the same substance in two ways: by its key, and
    // by its code in lower case under another name.
    const auto codeine = add_substance("codeine", "30", "mg", "R05DA04");
    drug.add_component(std::nullopt, std::nullopt, std::nullopt, std::nullopt, codeine);
    drug.add_component(std::string("codeine phosphate"), std::string("r05da04"), cAmount(std::string("30")),
                       std::string("mg"));
    drug.add_component(std::nullopt, std::nullopt, std::nullopt, std::nullopt, codeine);
    auto comps = drug.components();
    // Five calls have left two components, paracetamol and codeine. The rows are counted as well,
    // so a duplicate that the record merely hides would show.
    ASSERT_EQ(comps.size(), 2u);
    EXPECT_EQ(count("SELECT count(*) FROM ref.lnk_substance2brand WHERE fk_brand = $1", {std::to_string(drug.pk())}),
              2);

    // A component a patient takes stays, and the call says so.
    const auto used = comps[0].pk(), spare = comps[1].pk();
    // Either component would do, so the order in which they are listed does not matter.
    add_intake(p, std::nullopt, used);
    EXPECT_FALSE(drug.remove_component(used));
    EXPECT_TRUE(drug.remove_component(spare));
    // Now the last one, refused for that alone.
    dbo("DELETE FROM clin.substance_intake");
    // No intake is left, so only the rule that a drug keeps at least one component can refuse
    // this.
    EXPECT_FALSE(drug.remove_component(used));
    EXPECT_EQ(drug.components().size(), 1u);
}

TEST_F(MedsCatalogue, ReplacingComponentsIsRefusedForADrugInUse)
{
    auto p = add_patient();
    const auto drug_pk = add_drug("Combo");
    const auto a = add_substance("a", "1", "mg"), b = add_substance("b", "2", "mg"), c = add_substance("c", "3", "mg");
    add_component(drug_pk, a);
    auto drug = cBrandedDrug::load_existing(drug_pk);
    // Nobody takes the drug yet, so the new list replaces the old one: a goes, b and c come.
    ASSERT_TRUE(drug.set_substances_as_components({cConsumableSubstance::load_existing(b), cConsumableSubstance::load_existing(c)}));
    // Sorted by key, which puts b before c because b was stored first.
    EXPECT_EQ(dbo_column("SELECT fk_substance FROM ref.lnk_substance2brand WHERE fk_brand = $1 ORDER BY fk_substance",
                         {std::to_string(drug_pk)}),
              (std::vector<std::string>{std::to_string(b), std::to_string(c)}));
    EXPECT_EQ(drug.components_as_substances().size(), 2u);

    add_intake(p, std::nullopt, drug.components().front().pk());
    EXPECT_FALSE(drug.set_substances_as_components({cConsumableSubstance::load_existing(a)}));
    // Both links are still there, so the refused call has not removed the old components before
    // giving up.
    EXPECT_EQ(count("SELECT count(*) FROM ref.lnk_substance2brand WHERE fk_brand = $1", {std::to_string(drug_pk)}), 2);
    EXPECT_FALSE(delete_branded_drug(drug_pk));
    EXPECT_EQ(count("SELECT count(*) FROM ref.branded_drug WHERE pk = $1", {std::to_string(drug_pk)}), 1);
}

TEST_F(MedsCatalogue, ADrugAPatientTookKeepsItsNameAndPreparation)
{
    auto p = add_patient();
    const auto drug_pk = add_drug("Beloc-Zok", "tablet");
    const auto comp = add_component(drug_pk, add_substance("metoprolol", "47.5", "mg"));
    // Taken once and stopped: the history still names the drug.
    add_intake(p, std::nullopt, comp, "discontinued = now() - interval '1 day'");
    // Reads the name through the view of the patient's medication rather than from the drug's own
    // row, since that is where a rename would alter the history.
    auto shown = [&] {
        return *dbo("SELECT brand || ' ' || preparation FROM clin.v_pat_substance_intake WHERE pk_patient = $1",
                    {std::to_string(p.pk)});
    };

    const struct {
        const char* field;
        const char* value;
    } edits[] = {{"brand", "Beloc comp"}, {"preparation", "drops"}, {"atc", "C07AB02"}};
    // Each edit starts from a freshly loaded drug, so a refused value is not carried into the next
    // save and each field is shown to be protected by itself.
    for (const auto& e : edits) {
        auto drug = cBrandedDrug::load_existing(drug_pk);
        EXPECT_TRUE(drug.is_in_use_by_patients());
        drug[e.field] = cValue(e.value);
        auto saved = drug.save();
        ASSERT_FALSE(saved.ok()) << e.field;
        EXPECT_EQ(saved.kind(), qzResult::eFailure::conflict) << e.field;
        EXPECT_THAT(saved.message(), testing::HasSubstr("in use by patients")) << e.field;
    }
    EXPECT_EQ(shown(), "Beloc-Zok tablet");

    // The schema refuses it whatever client writes; the catalogue's own
    // filling of missing codes still reaches the drug.
    auto user = _scratch.connect({.read_write = true});
    // These updates bypass the record class and its checks, leaving the schema as the only thing
    // that can stop them.
    for (const char* set : {"description = 'Beloc comp'", "preparation = 'drops'"}) {
        try {
            qzTestDb::exec(user.get(), std::string("UPDATE ref.branded_drug SET ") + set + " WHERE pk = $1",
                           {std::to_string(drug_pk)});
            ADD_FAILURE() << set << " was stored";
        } catch (const qzTestDb::cSqlError& e) {
            // SQLSTATE 23001 is restrict_violation.
            EXPECT_EQ(e.sqlstate(), "23001") << e.what();
        }
    }
    // The description is set to the value it already has, and the statement passes: the schema
    // refuses a changed name, not every update that mentions the column. The code may be filled in
    // here, although save() refused an edit of it above.
    qzTestDb::exec(user.get(), "UPDATE ref.branded_drug SET atc_code = 'C07AB02', description = 'Beloc-Zok' "
                               "WHERE pk = $1",
                   {std::to_string(drug_pk)});
    EXPECT_EQ(shown(), "Beloc-Zok tablet");

    // Once no patient's medication names it, it may change again.
    dbo("DELETE FROM clin.substance_intake");
    // Loaded again because the update above has changed the row; an older copy would be refused as
    // stale whether the drug is in use or not.
    auto free = cBrandedDrug::load_existing(drug_pk);
    free.set_brand("Beloc comp");
    auto saved = free.save();
    EXPECT_TRUE(saved.ok()) << saved.message();
}

// The rename starts while the intake is stored but not committed, so a simple check for use would
// not see it yet. It has to wait for the other transaction and then be refused because of the
// intake that has appeared.
TEST_F(MedsCatalogue, ARenameMeetingAnIntakeBeingStoredIsRefusedOnceItIsThere)
{
    auto p = add_patient();
    const auto drug_pk = add_drug("Beloc-Zok", "tablet");
    const auto comp = add_component(drug_pk, add_substance("metoprolol", "47.5", "mg"));
    // Another workstation is storing the patient's intake of the drug.
    auto other = _scratch.connect({.read_write = true});
    // The transaction stays open until the COMMIT below, and the rename waits on what it has
    // locked.
    qzTestDb::exec(other.get(), "BEGIN ISOLATION LEVEL SERIALIZABLE");
    qzTestDb::exec(other.get(), "INSERT INTO clin.substance_intake (fk_encounter, fk_episode, fk_drug_component) "
                                "VALUES ($1, $2, $3)",
                   {std::to_string(p.encounter), std::to_string(p.episode), std::to_string(comp)});
    auto drug = cBrandedDrug::load_existing(drug_pk);
    // The thread works on the drug by reference, so this thread must not touch it before
    // pending.get() returns.
    auto pending = std::async(std::launch::async, [&drug] {
        drug.set_brand("Beloc comp");
        return drug.save();
    });
    // A third connection does the watching, since one is inside the open transaction and another
    // is blocked.
    auto watcher = _scratch.connect();
    bool waits = false;
    // At most 2400 rounds of 25 ms, about a minute. A rename that does not wait thus fails the
    // expectation below instead of hanging the test.
    for (int i = 0; i < 2400 && !waits; ++i) {
        // Only sessions of this test's own database are counted, so locks in others on the same
        // server do not matter.
        waits = qzTestDb::query_value(watcher.get(),
                                      "SELECT count(*) FROM pg_catalog.pg_stat_activity "
                                      "WHERE datname = current_database() AND wait_event_type = 'Lock'") != "0";
        if (!waits) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    EXPECT_TRUE(waits) << "the rename waits for the intake";
    qzTestDb::exec(other.get(), "COMMIT");

    auto saved = pending.get();
    EXPECT_FALSE(saved.ok());
    EXPECT_THAT(saved.message(), testing::HasSubstr("in use by patients"));
    // The row is read as well, because a refusal reported after the name was written would pass
    // the checks above.
    EXPECT_EQ(*dbo("SELECT description FROM ref.branded_drug WHERE pk = $1", {std::to_string(drug_pk)}), "Beloc-Zok");
}

TEST_F(MedsCatalogue, DeletingAnUnusedDrugTakesItsLinks)
{
    const auto drug = add_drug("Old");
    add_component(drug, add_substance("x", "1", "mg"));
    // A vaccine's drug stays whole.
    const auto vaccine = add_drug("Vaxigrip", "vaccine");
    add_component(vaccine, add_substance("influenza antigen", "15", "µg"));
    dbo("INSERT INTO clin.vaccine (fk_brand) VALUES ($1)", {std::to_string(vaccine)});
    EXPECT_TRUE(cBrandedDrug::load_existing(vaccine).is_vaccine());
    EXPECT_FALSE(delete_branded_drug(vaccine));
    // The refused delete has left the link in place, so links are not lost when the drug itself
    // has to stay.
    EXPECT_EQ(count("SELECT count(*) FROM ref.lnk_substance2brand WHERE fk_brand = $1", {std::to_string(vaccine)}), 1);
    // With the vaccine's link gone, the last count can cover the whole table: any link left would
    // be one of the deleted drug.
    dbo("DELETE FROM ref.lnk_substance2brand WHERE fk_brand = $1", {std::to_string(vaccine)});
    EXPECT_TRUE(delete_branded_drug(drug));
    EXPECT_EQ(count("SELECT count(*) FROM ref.branded_drug WHERE pk = $1", {std::to_string(drug)}), 0);
    EXPECT_EQ(count("SELECT count(*) FROM ref.lnk_substance2brand"), 0);
}

// Saving a code on one drug hands it to substances and drugs of the same name, whatever the case,
// that have none. The rows stand for the outcomes: no code yet, a code of its own, a longer name
// that merely begins the same, and a drug with another preparation.
TEST_F(MedsCatalogue, AnATCCodeSpreadsOnlyIntoSameNamedRowsWithoutOne)
{
    const auto plain = add_substance("Paracetamol", "500", "mg");
    const auto coded = add_substance("paracetamol", "1000", "mg", "N02BE51");
    const auto other = add_substance("paracetamol-codeine", "500", "mg");
    const auto same_drug = add_drug("PARACETAMOL");
    const auto drug = add_drug("paracetamol", "suppository");

    auto d = cBrandedDrug::load_existing(drug);
    // The blanks around the code are dropped before it is stored and passed on.
    d.set_atc(std::string(" N02BE01 "));
    ASSERT_TRUE(d.save().ok());
    // The table name is put into the text because a statement parameter can only stand for a
    // value. A missing code reads as "<NULL>", which keeps it apart from an empty one.
    auto atc_of = [&](const char* table, std::int64_t pk) {
        return dbo(std::string("SELECT atc_code FROM ") + table + " WHERE pk = $1", {std::to_string(pk)})
            .value_or("<NULL>");
    };
    EXPECT_EQ(atc_of("ref.consumable_substance", plain), "N02BE01");
    EXPECT_EQ(atc_of("ref.consumable_substance", coded), "N02BE51") << "a code is never overwritten";
    EXPECT_EQ(atc_of("ref.consumable_substance", other), "<NULL>") << "another name";
    EXPECT_EQ(atc_of("ref.branded_drug", same_drug), "N02BE01");

    // Without a code, a unique exact match is used; an ambiguous name
    // changes nothing.
    const auto fresh = add_substance("PARACETAMOL", "125", "mg");
    // N02BE01 now belongs to several rows of this name and N02BE51 to one. What counts is the
    // number of different codes, not of rows.
    EXPECT_EQ(qzATC::propagate_atc("Paracetamol", std::nullopt), std::nullopt)
        << "two codes for the name: N02BE01 and N02BE51";
    EXPECT_EQ(atc_of("ref.consumable_substance", fresh), "<NULL>");

    add_drug("aspirin", "tablet", "B01AC06");
    // No code is given, yet the new substance gets one: creating it starts the look-up by name,
    // which finds a single code on the drug.
    const auto asa = create_consumable_substance("Aspirin", std::nullopt, std::string("100"), "mg");
    EXPECT_EQ(atc_of("ref.consumable_substance", asa.pk()), "B01AC06") << "found by text2atc on the drug";
}

TEST_F(MedsCatalogue, DrugsAreFoundByNameAndPreparationInAnyCase)
{
    auto created = create_branded_drug("Novalgin", "  ");
    // A blank preparation is replaced by "units".
    EXPECT_EQ(created.preparation(), "units");
    auto drops = create_branded_drug("Novalgin", "drops");
    auto found = get_drug_by_brand("NOVALGIN", "Drops");
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->pk(), drops.pk());
    // With true as the last argument the existing drug is returned; with false, on the next line,
    // a second one of the same name and preparation is created.
    EXPECT_EQ(create_branded_drug("novalgin", "DROPS", true).pk(), drops.pk());
    EXPECT_NE(create_branded_drug("novalgin", "DROPS", false).pk(), drops.pk());
    EXPECT_FALSE(get_drug_by_brand("Novalgin", "tablet").has_value());
    EXPECT_FALSE(found->is_vaccine());

    // Empty codes are stored as none; a stale copy is refused.
    auto stale = *found;
    found->set_external_code(std::string(""));
    found->set_external_code_type(std::string("DE-PZN"));
    found->set_atc(std::string("  "));
    ASSERT_TRUE(found->save().ok());
    // concat_ws skips NULLs but not empty strings. "DE-PZN" alone thus proves that the other two
    // are NULL; stored as empty strings they would give "|DE-PZN|".
    EXPECT_EQ(*dbo("SELECT concat_ws('|', external_code, external_code_type, atc_code) FROM ref.branded_drug "
                   "WHERE pk = $1",
                   {std::to_string(drops.pk())}),
              "DE-PZN");
    // This copy was taken before the save above, so the row has changed since and the save is
    // refused, although nothing here is in use.
    stale.set_brand("Novaminsulfon");
    EXPECT_FALSE(stale.save().ok());
    EXPECT_EQ(*dbo("SELECT description FROM ref.branded_drug WHERE pk = $1", {std::to_string(drops.pk())}), "Novalgin");
}

TEST_F(MedsCatalogue, ADataSourceIsRegisteredOnce)
{
    const auto pk = create_data_source("ATC/DDD Index", "ATC", "2026", "https://example.org", "en");
    // The address and the language do not take part in the comparison, so leaving them out still
    // finds the source. The last check shows that they do not overwrite the stored address either.
    EXPECT_EQ(create_data_source("ATC/DDD Index", "ATC", "2026", std::nullopt, std::nullopt), pk);
    EXPECT_NE(create_data_source("ATC/DDD Index", "ATC", "2027", std::nullopt, "en"), pk);
    EXPECT_EQ(count("SELECT count(*) FROM ref.data_source"), 2);
    EXPECT_EQ(*dbo("SELECT source FROM ref.data_source WHERE pk = $1", {std::to_string(pk)}), "https://example.org");
}

TEST_F(MedsCatalogue, FragmentsOfNameAndAmountAreSplit)
{
    struct cCase {
        std::string fragment;
        std::string name;
        std::optional<std::string> amount;
    };
    const std::string pasted(50000, 'a');  // a typed (or pasted) text of any length
    // An amount is split off only if it ends the text and a name without digits stands before it,
    // with or without a blank between. "b12 100" has a digit in its name, "aspi 10 mg" does not
    // end in the number and "10" has no name, so all three stay whole. An unsplit text keeps its
    // leading blanks.
    const cCase cases[] = {{"aspi 10", "aspi", "10"},  {"aspi10", "aspi", "10"}, {"aspi", "aspi", std::nullopt},
                           {"10", "10", std::nullopt}, {"aspi 10 mg", "aspi 10 mg", std::nullopt},
                           {"b12 100", "b12 100", std::nullopt}, {"  10", "  10", std::nullopt},
                           {pasted + " 10", pasted, "10"}};
    for (const auto& c : cases) {
        auto got = split_name_amount(c.fragment);
        EXPECT_EQ(got.name, c.name) << c.fragment.substr(0, 80);
        EXPECT_EQ(got.amount, c.amount) << c.fragment.substr(0, 80);
    }
}

// Keeps the order of the matches, so a test can check it or ignore it as it needs.
std::vector<std::string> labels(const qzMatchProvider::cMatchResult& r)
{
    std::vector<std::string> out;
    for (const auto& m : r) out.push_back(m.label);
    return out;
}

TEST_F(MedsCatalogue, SubstanceTypeAheadMatchesNameAndAmount)
{
    add_substance("Aspirin", "100", "mg");
    add_substance("ASPIRIN", "1000", "mg");
    add_substance("aspirin", "500", "mg");
    add_substance("Baby aspirin", "100", "mg");
    add_substance("a_b", "1", "g");
    // This row is the counterpart to "a_b": it would turn up as well if a typed underscore or dot
    // were taken as a wildcard.
    add_substance("axb", "1", "g");

    cSubstanceMatchProvider mp;
    // The number has to begin the amount: "10" fits 100 and 1000 but not 500. The name has to
    // begin with the phrase, which leaves out "Baby aspirin"; the search by word finds it.
    EXPECT_THAT(labels(mp.getMatchesByPhrase("aspi 10")), testing::UnorderedElementsAre("Aspirin 100mg", "ASPIRIN 1000mg"));
    EXPECT_THAT(labels(mp.getMatchesByWord("aspi 10")),
                testing::UnorderedElementsAre("Aspirin 100mg", "ASPIRIN 1000mg", "Baby aspirin 100mg"));
    // "pir" occurs in all the aspirin names, so it is the 5 that narrows the result to the 500 mg
    // row.
    EXPECT_THAT(labels(mp.getMatchesBySubstr("pir 5")), testing::ElementsAre("aspirin 500mg"));
    // Typed wildcard and regex characters are only themselves.
    EXPECT_THAT(labels(mp.getMatchesByPhrase("a_")), testing::ElementsAre("a_b 1g"));
    // An unclosed parenthesis is an invalid regular expression, which the database would answer
    // with an error instead of no match.
    EXPECT_TRUE(mp.getMatchesByWord("(").empty());
    EXPECT_THAT(labels(mp.getMatchesByWord("a.b")), testing::IsEmpty());
}

TEST_F(MedsCatalogue, ComponentTypeAheadMatchesSubstanceOrBrandOncePerLabel)
{
    const auto asa = add_substance("acetylsalicylic acid", "100", "mg");
    const auto drug = add_drug("Aspirin protect");
    add_component(drug, asa);
    // The same substance in a second drug gives a second label, because the label includes the
    // brand.
    add_component(add_drug("Herz ASS"), asa);

    cDrugComponentMatchProvider mp;
    EXPECT_THAT(labels(mp.getMatchesByPhrase("acetyl")),
                testing::ElementsAre("acetylsalicylic acid 100mg tablet (Aspirin protect)",
                                     "acetylsalicylic acid 100mg tablet (Herz ASS)"));
    // The text fits the brand and the number the substance's amount, so the two parts of a
    // fragment may match different columns.
    EXPECT_THAT(labels(mp.getMatchesByPhrase("aspirin 10")),
                testing::ElementsAre("acetylsalicylic acid 100mg tablet (Aspirin protect)"));
    EXPECT_THAT(labels(mp.getMatchesByWord("ass")),
                testing::ElementsAre("acetylsalicylic acid 100mg tablet (Herz ASS)"));
    // The brand fits, but 100 does not begin with 5.
    EXPECT_TRUE(mp.getMatchesByPhrase("aspirin 5").empty());
}

// The editors store what the fields hold as row keys: the type-ahead's data
// is the key itself, an integer, never its text.
TEST_F(MedsCatalogue, TypeAheadDataIsTheRowsKey)
{
    const auto asa = add_substance("acetylsalicylic acid", "100", "mg");
    const auto drug = add_drug("Aspirin protect");
    const auto component = add_component(drug, asa);
    cSubstanceMatchProvider substances;
    cDrugComponentMatchProvider components;
    auto drugs = branded_drug_match_provider();
    struct cCase {
        const char* name;
        // A reference, so one loop can drive providers of different classes; they have to outlive
        // the cases.
        qzMatchProvider::cMatchProvider& mp;
        const char* fragment;
        std::int64_t key;
    };
    for (const auto& c : std::vector<cCase>{{"substance", substances, "acetyl", asa},
                                            {"component", components, "acetyl", component},
                                            {"drug", *drugs, "aspirin", drug}}) {
        const auto found = c.mp.getMatches(c.fragment);
        // Each fragment fits exactly one row. The check has to stop the test, since the next line
        // reads the first match.
        ASSERT_EQ(found.size(), 1u) << c.name;
        EXPECT_EQ(found[0].data, cValue(c.key)) << c.name;
    }
}

}  // namespace
