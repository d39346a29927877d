// Merging two persons: every reference to the merged person, wherever the
// catalogue finds it, moves to the kept one; the merge is recorded in the
// same transaction, and a merge that fails leaves both persons as they were.

#include "test_qzPersonSupport.hpp"

#include "qzExceptions.hpp"
#include "qzPerson.hpp"

#include <gtest/gtest.h>

using namespace qzPerson;
using qzValue::cValue;

namespace qzPersonMerge_test {

class PersonMerge : public qzPersonTest::cPersonFixture {
protected:
    void SetUp() override
    {
        qzPersonTest::cPersonFixture::SetUp();
        // Tables of other areas refer to persons too; the merge must find
        // them in the catalogue, whatever their names.
        dbo(R"(CREATE TABLE public."Odd ""notes"" table" (pk serial PRIMARY KEY,
                   "the person" integer NOT NULL REFERENCES dem.identity (pk), note text))");
        dbo(R"(GRANT ALL ON public."Odd ""notes"" table" TO "qz-staff")");

        keep = add_person("Anna", "Weber", "f", "1980-05-01 11:11:11+00");
        gone = add_person("Anna", "Webber", "f", "1980-05-01 11:11:11+00");
        const auto k = std::to_string(keep), g = std::to_string(gone);
        for (const auto& who : {k, g}) {
            dbo(R"(INSERT INTO public."Odd ""notes"" table" ("the person", note) VALUES ($1, 'seen'))", {who});
            // The allergy state, one per patient, filed under an encounter.
            auto enc = dbo("INSERT INTO clin.encounter (fk_patient) VALUES ($1) RETURNING pk", {who});
            dbo("INSERT INTO clin.allergy_state (fk_encounter) VALUES ($1)", {enc});
        }
        keep_state = *dbo("SELECT pk FROM clin.allergy_state WHERE fk_patient = $1", {k});
        dbo("UPDATE dem.identity SET fk_emergency_contact = $1 WHERE pk = $2", {g, k});
        auto other = cIdentity::load_existing(gone);
        other.link_address({.country_code = "DE", .state_code = "SN", .urb = "Leipzig", .postcode = "04109",
                            .street = "Markt", .number = "1"});
        other.link_comm_channel(std::string("anna@example.org"), {.comm_medium = "email"});
        other.add_external_id("insurance number", "A123", {.issuer = "AOK"});
        other.put_on_waiting_list();
        other.link_occupation(std::string("baker"));
    }

    // Rows that still refer to a person, over the tables the test filled.
    std::int64_t references_to(std::int64_t pk)
    {
        const auto p = std::to_string(pk);
        return count(R"(SELECT (SELECT count(*) FROM public."Odd ""notes"" table" WHERE "the person" = $1)
                             + (SELECT count(*) FROM dem.names WHERE id_identity = $1)
                             + (SELECT count(*) FROM dem.lnk_person_org_address WHERE id_identity = $1)
                             + (SELECT count(*) FROM dem.lnk_identity2comm WHERE fk_identity = $1)
                             + (SELECT count(*) FROM dem.lnk_identity2ext_id WHERE id_identity = $1)
                             + (SELECT count(*) FROM clin.waiting_list WHERE fk_patient = $1)
                             + (SELECT count(*) FROM dem.lnk_job2person WHERE fk_identity = $1)
                             + (SELECT count(*) FROM clin.allergy_state WHERE fk_patient = $1)
                             + (SELECT count(*) FROM dem.identity WHERE fk_emergency_contact = $1))",
                     {p});
    }
    std::int64_t merge_records()
    {
        return count("SELECT count(*) FROM dem.v_external_ids4identity WHERE name = 'merged Quorel identity primary key'");
    }

    std::int64_t keep = 0;
    std::int64_t gone = 0;
    std::string keep_state;
};

}  // namespace qzPersonMerge_test
using namespace qzPersonMerge_test;

TEST_F(PersonMerge, EveryReferenceMovesAndTheMergeIsRecorded)
{
    const auto before_keep = references_to(keep);
    const auto before_gone = references_to(gone);
    auto kept = cIdentity::load_existing(keep);
    auto other = cIdentity::load_existing(gone);
    auto result = kept.assimilate_identity(other, owner_connection());
    ASSERT_TRUE(result.ok()) << result.message();

    EXPECT_EQ(references_to(gone), 0);
    EXPECT_EQ(count("SELECT count(*) FROM dem.identity WHERE pk = $1", {std::to_string(gone)}), 0);
    // the other's allergy state went instead of moving; the merge record came
    EXPECT_EQ(references_to(keep), before_keep + before_gone - 1 + 1);
    EXPECT_EQ(dbo("SELECT string_agg(pk::text, ',') FROM clin.allergy_state"), keep_state);
    // the merged person's names stay as former names of the kept one
    EXPECT_EQ(count("SELECT count(*) FROM dem.names WHERE id_identity = $1 AND active", {std::to_string(keep)}), 1);
    ASSERT_TRUE(kept.refetch_payload());
    EXPECT_EQ(kept.read_field("lastnames"), cValue("Weber"));
    // its emergency contact was the merged person, now it is itself
    EXPECT_EQ(kept.read_field("pk_emergency_contact"), cValue(keep));

    auto merged = kept.get_external_ids(std::string("merged Quorel identity primary key"), std::string("Quorel"));
    ASSERT_EQ(merged.size(), 1u);
    EXPECT_EQ(cValue(merged[0].value()), cValue("Quorel::pk::" + std::to_string(gone)));
    EXPECT_EQ(kept.get_external_ids(std::string("insurance number")).size(), 1u);
}

TEST_F(PersonMerge, ReferencesMoveWhateverTheNamesOfTheirSchemaTableAndColumn)
{
    // Each name is one that a statement with unquoted (or partly quoted)
    // identifiers gets wrong.
    struct cCase {
        const char* what;
        std::string schema, table, column;
    };
    const std::vector<cCase> cases = {
        {"a schema with a blank and capitals", "Other Area", "visits", "person"},
        {"a table in capitals", "public", "Visits", "person"},
        {"a column with a quote", "public", "links", R"(the "person")"},
        {"reserved words", "public", "user", "order"},
    };
    dbo(R"(CREATE SCHEMA "Other Area")");
    auto ident = [this](const std::string& name) { return *dbo("SELECT quote_ident($1)", {name}); };
    for (const auto& c : cases) {
        const auto table = ident(c.schema) + "." + ident(c.table);
        dbo("CREATE TABLE " + table + " (pk serial PRIMARY KEY, " + ident(c.column) +
            " integer REFERENCES dem.identity (pk))");
        dbo("INSERT INTO " + table + " (" + ident(c.column) + ") VALUES ($1)", {std::to_string(gone)});
    }
    auto kept = cIdentity::load_existing(keep);
    auto other = cIdentity::load_existing(gone);
    auto result = kept.assimilate_identity(other, owner_connection());
    ASSERT_TRUE(result.ok()) << result.message();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(dbo("SELECT " + ident(c.column) + "::text FROM " + ident(c.schema) + "." + ident(c.table)),
                  std::to_string(keep));
    }
}

TEST_F(PersonMerge, APersonMergedIntoItselfOrTheActivePatientChangesNothing)
{
    const auto before = references_to(gone);
    auto other = cIdentity::load_existing(gone);
    auto kept = cIdentity::load_existing(keep);
    EXPECT_TRUE(other.assimilate_identity(other).ok());
    EXPECT_EQ(references_to(gone), before);

    set_active_patient_key_source([this]() -> std::optional<std::int64_t> { return gone; });
    auto refused = kept.assimilate_identity(other, owner_connection());
    set_active_patient_key_source({});
    EXPECT_FALSE(refused.ok());
    EXPECT_EQ(refused.message(), "Cannot merge active patient into another patient.");
    EXPECT_EQ(references_to(gone), before);
    EXPECT_EQ(merge_records(), 0);
}

TEST_F(PersonMerge, AFailedMergeChangesNothingAndRecordsNothing)
{
    const auto before_keep = references_to(keep);
    const auto before_gone = references_to(gone);
    auto kept = cIdentity::load_existing(keep);
    auto other = cIdentity::load_existing(gone);

    // The practice account may not move waiting-list entries: without an
    // owner connection the merge fails after it deleted the allergy state
    // and moved the notes.
    EXPECT_THROW(kept.assimilate_identity(other), qzPG2::cError);
    EXPECT_EQ(references_to(keep), before_keep);
    EXPECT_EQ(references_to(gone), before_gone);

    // The record of the merge cannot be written: then the merge does not
    // stand either.
    dbo(R"(CREATE FUNCTION public.refuse() RETURNS trigger LANGUAGE plpgsql AS
           $$ BEGIN RAISE EXCEPTION 'no more identifiers'; END; $$)");
    dbo("CREATE TRIGGER refuse BEFORE INSERT ON dem.lnk_identity2ext_id FOR EACH ROW EXECUTE FUNCTION public.refuse()");
    EXPECT_THROW(kept.assimilate_identity(other, owner_connection()), qzPG2::cError);
    EXPECT_EQ(references_to(keep), before_keep);
    EXPECT_EQ(references_to(gone), before_gone);
    EXPECT_EQ(merge_records(), 0);
    EXPECT_EQ(count("SELECT count(*) FROM dem.names WHERE id_identity = $1 AND active", {std::to_string(gone)}), 1);
}

TEST_F(PersonMerge, APersonDeletedMeanwhileIsNotRecordedAsMerged)
{
    auto kept = cIdentity::load_existing(keep);
    const auto vanished = add_person("Anna", "Weeber");
    auto other = cIdentity::load_existing(vanished);
    dbo("DELETE FROM dem.identity WHERE pk = $1", {std::to_string(vanished)});
    EXPECT_THROW(kept.assimilate_identity(other, owner_connection()), qzExceptions::NoSuchBusinessObjectError);
    EXPECT_EQ(merge_records(), 0);
}
