// A clinical row is filed under an encounter and an episode of one patient:
// the schema refuses a row that would join two records, however it gets
// there (a new row, a row moved to another episode or encounter, an
// episode moved under another patient's encounter, an encounter given to
// another patient), and a merge of two persons still moves everything.

#include "test_qzEMRSupport.hpp"

#include "qzPerson.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using qzTestDb::cSqlError;

class SchemaOnePatient : public qzEMRTest::cEMRFixture {
protected:
    void SetUp() override
    {
        qzEMRTest::cEMRFixture::SetUp();
        _anna = add_person("Anna", "Weber");
        _anna_enc = add_encounter(_anna);
        _anna_epi = add_episode(_anna_enc, "cough");
        _bert = add_person("Bert", "Roth");
        _bert_enc = add_encounter(_bert);
        _bert_epi = add_episode(_bert_enc, "ankle");
        // What the rows of the medication, results and documents need.
        _substance = *dbo("INSERT INTO ref.consumable_substance (description, amount, unit) "
                          "VALUES ('ibuprofen', 400, 'mg') RETURNING pk");
        const auto lab = *dbo("INSERT INTO clin.test_org (internal_name) VALUES ('City Lab') RETURNING pk");
        _test_type = *dbo("INSERT INTO clin.test_type (fk_test_org, abbrev, name) VALUES ($1, 'Hb', 'haemoglobin') "
                          "RETURNING pk",
                          {lab});
        _staff = add_staff(me(), "tu");
        _user = _scratch.connect({.read_write = true});
    }

    // One row of each table that files rows under an encounter and an
    // episode: an INSERT taking the encounter as $1 and the episode as $2.
    struct cTable {
        std::string name;
        std::string insert;
    };
    std::vector<cTable> tables() const
    {
        const std::string row = " (fk_encounter, fk_episode, ";
        return {
            {"clin.clin_narrative", "INSERT INTO clin.clin_narrative" + row + "narrative, soap_cat) "
                                    "VALUES ($1, $2, 'coughing', 's') RETURNING pk"},
            {"clin.hospital_stay", "INSERT INTO clin.hospital_stay" + row + "narrative) "
                                   "VALUES ($1, $2, 'St. Mary') RETURNING pk"},
            {"clin.procedure", "INSERT INTO clin.procedure" + row + "narrative) "
                               "VALUES ($1, $2, 'appendectomy') RETURNING pk"},
            {"clin.allergy", "INSERT INTO clin.allergy" + row + "allergene, fk_type) "
                             "VALUES ($1, $2, 'penicillin', (SELECT min(pk) FROM clin._enum_allergy_type)) "
                             "RETURNING pk"},
            {"clin.substance_intake", "INSERT INTO clin.substance_intake" + row + "fk_substance) "
                                      "VALUES ($1, $2, " + _substance + ") RETURNING pk"},
            {"clin.vaccination", "INSERT INTO clin.vaccination" + row + "fk_vaccine) "
                                 "VALUES ($1, $2, (SELECT min(pk) FROM clin.vaccine)) RETURNING pk"},
            {"clin.test_result", "INSERT INTO clin.test_result" + row + "fk_type, val_num, fk_intended_reviewer) "
                                 "VALUES ($1, $2, " + _test_type + ", 13.5, " + _staff + ") RETURNING pk"},
            {"blobs.doc_med", "INSERT INTO blobs.doc_med" + row + "fk_type) "
                              "VALUES ($1, $2, (SELECT min(pk) FROM blobs.doc_type)) RETURNING pk"},
        };
    }

    // The SQLSTATE the practice account's statement fails with; empty when
    // it succeeds.
    std::string refusal(const std::string& sql, const std::vector<std::optional<std::string>>& params)
    {
        try {
            qzTestDb::exec(_user.get(), sql, params);
            return {};
        } catch (const cSqlError& e) {
            return e.sqlstate();
        }
    }

    static std::string s(std::int64_t pk) { return std::to_string(pk); }

    std::int64_t _anna = 0, _anna_enc = 0, _anna_epi = 0;
    std::int64_t _bert = 0, _bert_enc = 0, _bert_epi = 0;
    std::string _substance, _test_type, _staff;
    qzTestDb::cConn _user;
};

TEST_F(SchemaOnePatient, EveryTableRefusesARowOfOnePatientsEncounterAndAnothersEpisode)
{
    for (const auto& t : tables()) {
        SCOPED_TRACE(t.name);
        EXPECT_EQ(refusal(t.insert, {s(_anna_enc), s(_bert_epi)}), "23000");
        EXPECT_EQ(refusal(t.insert, {s(_bert_enc), s(_anna_epi)}), "23000");
        auto pk = qzTestDb::query_value(_user.get(), t.insert, {s(_anna_enc), s(_anna_epi)});
        ASSERT_TRUE(pk);

        // Moved afterwards, by its own table or by the parent of the items.
        const std::string move_episode = "UPDATE " + t.name + " SET fk_episode = $1 WHERE pk = $2";
        const std::string move_encounter = "UPDATE " + t.name + " SET fk_encounter = $1 WHERE pk = $2";
        EXPECT_EQ(refusal(move_episode, {s(_bert_epi), *pk}), "23000");
        EXPECT_EQ(refusal(move_encounter, {s(_bert_enc), *pk}), "23000");
        if (t.name.starts_with("clin.")) {
            EXPECT_EQ(refusal("UPDATE clin.clin_root_item SET fk_episode = $1 "
                              "WHERE pk_item = (SELECT pk_item FROM " + t.name + " WHERE pk = $2)",
                              {s(_bert_epi), *pk}),
                      "23000");
        }
        // Both together, to the other patient, is a move of the row.
        EXPECT_EQ(refusal("UPDATE " + t.name + " SET fk_encounter = $1, fk_episode = $2 WHERE pk = $3",
                          {s(_bert_enc), s(_bert_epi), *pk}),
                  "");
    }
    EXPECT_EQ(count("SELECT count(*) FROM clin.v_pat_narrative WHERE pk_patient = $1", {s(_anna)}), 0);
    EXPECT_EQ(count("SELECT count(*) FROM clin.clin_root_item WHERE fk_encounter = $1", {s(_bert_enc)}), 7);
}

TEST_F(SchemaOnePatient, EveryTableHoldingAnEncounterAndAnEpisodeHasTheCheck)
{
    // A table added later with both columns must take the check too.
    EXPECT_EQ(dbo_column("SELECT c.oid::regclass::text FROM pg_catalog.pg_class c "
                         "JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
                         "WHERE c.relkind IN ('r', 'p') AND n.nspname NOT IN ('pg_catalog', 'information_schema') "
                         "AND EXISTS (SELECT 1 FROM pg_catalog.pg_attribute a WHERE a.attrelid = c.oid "
                         "            AND a.attname = 'fk_encounter' AND NOT a.attisdropped) "
                         "AND EXISTS (SELECT 1 FROM pg_catalog.pg_attribute a WHERE a.attrelid = c.oid "
                         "            AND a.attname = 'fk_episode' AND NOT a.attisdropped) "
                         "AND NOT EXISTS (SELECT 1 FROM pg_catalog.pg_trigger t WHERE t.tgrelid = c.oid "
                         "                AND t.tgfoid = 'clin.trf_row_of_one_patient()'::regprocedure) "
                         "ORDER BY 1"),
              std::vector<std::string>{});
}

TEST_F(SchemaOnePatient, AnEpisodeOrEncounterTakesNoRowIntoAnotherRecord)
{
    const auto note = add_note(_anna_enc, _anna_epi, "coughing");
    const auto document = *dbo("INSERT INTO blobs.doc_med (fk_encounter, fk_episode, fk_type) "
                               "VALUES ($1, $2, (SELECT min(pk) FROM blobs.doc_type)) RETURNING pk",
                               {s(_anna_enc), s(_anna_epi)});
    // Anna's episode under Bert's encounter would put her note and document
    // into his record; an empty episode may move.
    EXPECT_EQ(refusal("UPDATE clin.episode SET fk_encounter = $1 WHERE pk = $2", {s(_bert_enc), s(_anna_epi)}),
              "23000");
    const auto empty = add_episode(_anna_enc, "nothing yet");
    EXPECT_EQ(refusal("UPDATE clin.episode SET fk_encounter = $1 WHERE pk = $2", {s(_bert_enc), s(empty)}), "");

    // The owner may give an encounter to another person, but not one
    // whose rows stay in episodes of the first (nor one whose episode holds
    // rows of the first's other encounters).
    const auto later = add_encounter(_anna);
    add_note(later, _anna_epi, "better");
    for (const auto encounter : {_anna_enc, later}) {
        try {
            dbo("UPDATE clin.encounter SET fk_patient = $1 WHERE pk = $2", {s(_bert), s(encounter)});
            ADD_FAILURE() << "encounter " << encounter << " moved";
        } catch (const cSqlError& e) {
            EXPECT_EQ(e.sqlstate(), "23000") << e.what();
        }
    }

    // Merging Anna into Bert moves all her encounters at once: that holds.
    auto kept = qzPerson::cIdentity::load_existing(_bert);
    auto other = qzPerson::cIdentity::load_existing(_anna);
    auto merged = kept.assimilate_identity(other, owner_connection());
    ASSERT_TRUE(merged.ok()) << merged.message();
    EXPECT_EQ(dbo("SELECT pk_patient FROM clin.v_pat_narrative WHERE pk_narrative = $1", {s(note)}), s(_bert));
    EXPECT_EQ(dbo("SELECT e.fk_patient FROM blobs.doc_med d JOIN clin.encounter e ON e.pk = d.fk_encounter "
                  "WHERE d.pk = $1",
                  {document}),
              s(_bert));
}

}  // namespace
