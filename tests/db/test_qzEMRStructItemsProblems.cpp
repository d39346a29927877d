// Problems, hospital stays and performed procedures against the schema:
// problems of episodes and issues with and without the potential list and
// their conversions back, the problem list in one read, a procedure's place (a stay or a text, never
// both), and the one-line texts.

#include "test_qzEMRSupport.hpp"

#include "qzClinicalRecordProblems.hpp"
#include "qzEMRStructItemsProblems.hpp"
#include "qzExceptions.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

using namespace qzEMRStructItems;
using qzValue::cValue;

namespace {

// Checks how problems, stays and procedures read, write and print, with rows made in a database
// through the inherited helpers. Set-up gives every test one patient and one encounter, and the
// tests add their own episodes and issues to them. Typically a test makes an object through the
// code under test, changes it or its row, and then compares the object with what plain SQL finds
// in the table. Where SQL changes a row behind a loaded object, the object has to be refetched or
// loaded again before its values count.
class Problems : public qzEMRTest::cEMRFixture {
protected:
    // Inserts the row by plain SQL and takes its key from RETURNING, so the tests don't depend on
    // the code under test for their issues. The flag goes over as the text "true" or "false",
    // because the parameters are strings.
    std::int64_t add_issue(std::int64_t encounter, const std::string& name, bool relevant = true)
    {
        return std::stoll(*dbo("INSERT INTO clin.health_issue (fk_encounter, description, clinically_relevant) "
                               "VALUES ($1, $2, $3) RETURNING pk",
                               {std::to_string(encounter), name, relevant ? "true" : "false"}));
    }
    void SetUp() override
    {
        // The base set-up runs first, since the two helpers below come from that fixture.
        qzEMRTest::cEMRFixture::SetUp();
        _patient = add_person("Anna", "Weber");
        _enc = add_encounter(_patient);
    }
    std::int64_t _patient = 0, _enc = 0;
};

TEST_F(Problems, EpisodesAndIssuesBecomeProblemsAndBack)
{
    auto relevant = add_issue(_enc, "asthma");
    auto irrelevant = add_issue(_enc, "old fracture", false);
    // The open episode sits under the relevant issue and the closed one under none, so the check
    // of pk_health_issue() below has a key to find.
    auto open = add_episode(_enc, "cough", true, std::to_string(relevant));
    auto closed = add_episode(_enc, "flu", false);

    auto p = episode2problem(cEpisode::load_existing(open));
    EXPECT_EQ(p.type(), "episode");
    EXPECT_FALSE(p.is_potential_problem());
    EXPECT_EQ(p.problem(), "cough");
    EXPECT_EQ(p.pk_health_issue(), relevant);
    EXPECT_EQ(problem2episode(p).pk(), open);
    // Asking for the wrong kind is an invalid argument, unlike a problem that can't be found,
    // which ends in a ConstructorError further down.
    EXPECT_THROW(problem2issue(p), std::invalid_argument);

    auto i = health_issue2problem(cHealthIssue::load_existing(relevant));
    EXPECT_EQ(i.type(), "issue");
    // A problem made from an issue has no episode key, even though the episode "cough" belongs to
    // that issue.
    EXPECT_FALSE(i.pk_episode());
    EXPECT_EQ(problem2issue(i).pk(), relevant);
    EXPECT_THROW(problem2episode(i), std::invalid_argument);
    // Episodes and issues convert as themselves.
    EXPECT_EQ(problem2episode(cEpisode::load_existing(closed)).pk(), closed);
    EXPECT_EQ(problem2issue(cHealthIssue::load_existing(irrelevant)).pk(), irrelevant);

    // Closed episodes and irrelevant issues only from the potential list.
    EXPECT_THROW(episode2problem(cEpisode::load_existing(closed)), qzExceptions::ConstructorError);
    EXPECT_THROW(health_issue2problem(cHealthIssue::load_existing(irrelevant)), qzExceptions::ConstructorError);
    // The second argument admits the potential list; the same closed episode was refused without
    // it just above.
    auto potential = episode2problem(cEpisode::load_existing(closed), true);
    EXPECT_TRUE(potential.is_potential_problem());
    EXPECT_EQ(problem2episode(potential).pk(), closed);
    auto potential_issue = health_issue2problem(cHealthIssue::load_existing(irrelevant), true);
    EXPECT_TRUE(potential_issue.is_potential_problem());
    EXPECT_EQ(problem2issue(potential_issue).pk(), irrelevant);

    // A re-read by key finds the potential problem only when asked to.
    dbo("UPDATE clin.episode SET description = 'influenza' WHERE pk = $1", {std::to_string(closed)});
    // The key alone doesn't say that the problem is a potential one, so the caller has to pass the
    // flag again. Without it load() comes back empty instead of throwing.
    EXPECT_FALSE(cProblem::load(potential.key()));
    auto reread = cProblem::load(potential.key(), true);
    ASSERT_TRUE(reread);
    // The new description shows that load() went to the database: `potential` was built before the
    // UPDATE.
    EXPECT_EQ(reread->problem(), "influenza");
    // By name (placeholders) only its declared columns.
    EXPECT_EQ(reread->field("problem").as_text(), "influenza");
    EXPECT_THROW(reread->field("narrative"), qzExceptions::NoSuchBusinessObjectAttributeError);
}

TEST_F(Problems, AProcedureHoldsAStayOrAPlaceNeverBoth)
{
    auto ep = add_episode(_enc, "knee");
    auto stay = create_hospital_stay(_enc, ep);
    const auto stay_pk = std::to_string(stay.pk());

    EXPECT_THROW(create_performed_procedure(_enc, ep, {.location = "Dr. Bone", .hospital_stay = stay.pk()}),
                 std::invalid_argument);
    // The refusal must come without a row left behind; this count covers the whole table, which is
    // why it stands before the first successful create.
    EXPECT_EQ(count("SELECT count(*) FROM clin.procedure"), 0);

    // A blank place with a stay is no place.
    auto during = create_performed_procedure(_enc, ep, {.location = "  ", .hospital_stay = stay.pk(),
                                                        .procedure = "arthroscopy"});
    EXPECT_TRUE(during.payload()["clin_where"].is_null());
    EXPECT_EQ(during.payload()["pk_hospital_stay"].as_int(), stay.pk());

    // A procedure text of blanks is stored as NULL, just like a blank place, so
    // `performed_procedure` is null below.
    auto proc = create_performed_procedure(_enc, ep, {.location = "Dr. Bone", .procedure = "  "});
    const auto pk = std::to_string(proc.pk());
    EXPECT_EQ(proc.payload()["clin_where"].as_text(), "Dr. Bone");
    EXPECT_TRUE(proc.payload()["performed_procedure"].is_null());
    EXPECT_EQ(proc.payload()["soap_cat"].as_text(), "p");

    // Setting the stay clears the place.
    proc.write_field("pk_hospital_stay", stay.pk());
    ASSERT_TRUE(proc.save().ok());
    // Read from the table and not from the object, to show that one save wrote both columns: the
    // place emptied and the stay set.
    EXPECT_EQ(dbo("SELECT clin_where FROM clin.procedure WHERE pk = $1", {pk}), std::nullopt);
    EXPECT_EQ(*dbo("SELECT fk_hospital_stay FROM clin.procedure WHERE pk = $1", {pk}), stay_pk);
    // A blank place does not clear the stay; a real one does.
    proc.write_field("clin_where", cValue(" "));
    ASSERT_TRUE(proc.save().ok());
    EXPECT_EQ(*dbo("SELECT fk_hospital_stay FROM clin.procedure WHERE pk = $1", {pk}), stay_pk);
    // The blank was turned into NULL on its way; a stored " " would count as a place beside the
    // stay.
    EXPECT_EQ(dbo("SELECT clin_where FROM clin.procedure WHERE pk = $1", {pk}), std::nullopt);
    proc.write_field("clin_where", cValue("Surgery Lane"));
    // The stay is already gone from the payload before save(), so the object itself never shows
    // both.
    EXPECT_TRUE(proc.payload()["pk_hospital_stay"].is_null());
    ASSERT_TRUE(proc.save().ok());
    EXPECT_EQ(dbo("SELECT fk_hospital_stay FROM clin.procedure WHERE pk = $1", {pk}), std::nullopt);
    EXPECT_EQ(*dbo("SELECT clin_where FROM clin.procedure WHERE pk = $1", {pk}), "Surgery Lane");

    // Two and not three, as the refused first attempt made no procedure.
    EXPECT_EQ(get_performed_procedures(_patient).size(), 2u);
    EXPECT_TRUE(delete_performed_procedure(proc.pk()));
    // This procedure still holds the key of the stay, so it is deleted before the stay is.
    EXPECT_TRUE(delete_performed_procedure(during.pk()));
    EXPECT_TRUE(get_performed_procedures(_patient).empty());
    EXPECT_TRUE(delete_hospital_stay(stay.pk()));
    EXPECT_TRUE(get_patient_hospital_stays(_patient).empty());
}

TEST_F(Problems, StaysAndProceduresFormatAsOneLine)
{
    auto ep = add_episode(_enc, "knee");
    auto stay = create_hospital_stay(_enc, ep);
    // A fixed time makes the printed text predictable. At 10:00 UTC the calendar day is 5 March in
    // zones from -10 to +13 hours.
    dbo("UPDATE clin.hospital_stay SET clin_when = '2024-03-05 10:00+00' WHERE pk = $1", {std::to_string(stay.pk())});
    // The UPDATE went past the object, so it must be refetched before format() can show the new
    // admission.
    ASSERT_TRUE(stay.refetch_payload());
    // With no discharge and no hospital, both the end date and the brackets are left out.
    EXPECT_EQ(stay.format(), "2024 Mar 05: \u00bbknee\u00ab");

    // Three times 24 hours after the admission gives 8 March 10:00 UTC, the end date expected
    // below.
    stay["discharge"] = cValue(qzDateTime::cDateTime{stay.payload()["admission"].get<qzDateTime::cDateTime>().utc +
                                                         std::chrono::hours(24 * 3),
                                                     std::chrono::seconds(0)});
    stay["hospital"] = cValue("St. Mary");
    ASSERT_TRUE(stay.save().ok());
    // Loaded anew, so the text comes from the saved row. The argument 2 puts two spaces in front.
    EXPECT_EQ(cHospitalStay::load_existing(stay.pk()).format(2), "  2024 Mar 05 - 2024 Mar 08 (St. Mary): \u00bbknee\u00ab");
    stay["hospital"] = cValue("");
    ASSERT_TRUE(stay.save().ok());
    // The hospital's name is kept in the column `narrative`, and an empty name is stored there as
    // NULL.
    EXPECT_EQ(dbo("SELECT narrative FROM clin.hospital_stay WHERE pk = $1", {std::to_string(stay.pk())}), std::nullopt);

    auto proc = create_performed_procedure(_enc, ep, {.location = "Dr. Bone", .procedure = "injection"});
    dbo("UPDATE clin.procedure SET clin_when = '2024-04-01 09:00+00', clin_end = '2024-04-02 09:00+00' WHERE pk = $1",
        {std::to_string(proc.pk())});
    ASSERT_TRUE(proc.refetch_payload());
    EXPECT_EQ(proc.format(), "2024 Apr 01 - 2024 Apr 02, Dr. Bone: injection (knee)");
    // Not saved: format() works from the object's present values. Being ongoing wins over the end
    // date, so "2024 Apr 02" gives way to "(ongoing)".
    proc["is_ongoing"] = cValue(true);
    // One space of indent, and false leaves out the episode, here "(knee)".
    EXPECT_EQ(proc.format(1, false), " 2024 Apr 01 (ongoing), Dr. Bone: injection");
    // During a stay the place shown is the stay's hospital.
    dbo("UPDATE clin.hospital_stay SET narrative = 'St. Mary' WHERE pk = $1", {std::to_string(stay.pk())});
    auto during = create_performed_procedure(_enc, ep, {.hospital_stay = stay.pk(), .procedure = "x-ray"});
    // The procedure has no fixed time, so only the part after the date is compared.
    EXPECT_NE(during.format().find(", St. Mary: x-ray (knee)"), std::string::npos) << during.format();
}


TEST_F(Problems, TheProblemListBringsEachProblemAsItsOwnReadWouldWithTheLastEncounterOfItsItems)
{
    const auto old_enc = add_encounter(_patient, "300 days");
    const auto mid_enc = add_encounter(_patient, "100 days");
    const auto relevant = add_issue(old_enc, "asthma");
    add_issue(old_enc, "old fracture", false);
    const auto inactive = add_issue(old_enc, "measles");
    // Relevant but inactive: "measles" is in none of the expected lists, not even the one with
    // irrelevant issues.
    dbo("UPDATE clin.health_issue SET is_active = false WHERE pk = $1", {std::to_string(inactive)});
    const auto cough = add_episode(old_enc, "cough", true, std::to_string(relevant));
    // Closed, yet its later note counts for the issue above it: "asthma" is expected with the
    // 100-day encounter even in the cases where "wheeze" itself isn't listed.
    const auto wheeze = add_episode(old_enc, "wheeze", false, std::to_string(relevant));
    // Has no note, so its last encounter is expected as NULL although the episode was made in an
    // encounter.
    add_episode(_enc, "knee", true);
    const auto flu = add_episode(old_enc, "flu", false);
    add_note(old_enc, cough, "dry cough");
    add_note(mid_enc, wheeze, "wheeze at night");
    add_note(old_enc, flu, "fever");
    // Another patient's problem and later notes count not.
    const auto other = add_person("Ben", "Roth");
    const auto later = add_encounter(other);
    // Carries the same name as the first patient's episode, so a mix-up would show as a wrong
    // encounter for "cough".
    add_note(later, add_episode(later, "cough", true), "other patient");

    const auto affirmed = [this](std::int64_t enc) {
        return *dbo("SELECT last_affirmed::text FROM clin.encounter WHERE pk = $1", {std::to_string(enc)});
    };
    // NULL becomes a word of its own, so that missing values can be compared as text like the
    // rest.
    const auto text = [](const cValue& v) { return v.is_null() ? std::string("NULL") : v.to_text(); };
    struct cCase {
        bool closed, irrelevant;
        // problem name -> the last encounter's affirmation (NULL without items)
        std::map<std::string, std::string> expected;
    };
    const std::vector<cCase> cases = {
        {false, false, {{"asthma", affirmed(mid_enc)}, {"cough", affirmed(old_enc)}, {"knee", "NULL"}}},
        {true, false,
         {{"asthma", affirmed(mid_enc)}, {"cough", affirmed(old_enc)}, {"knee", "NULL"},
          {"wheeze", affirmed(mid_enc)}, {"flu", affirmed(old_enc)}}},
        {false, true,
         {{"asthma", affirmed(mid_enc)}, {"cough", affirmed(old_enc)}, {"knee", "NULL"}, {"old fracture", "NULL"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "closed " << c.closed << ", irrelevant " << c.irrelevant);
        // Keyed by name, which works because the first patient's problems all have different names
        // here.
        std::map<std::string, std::string> shown;
        for (const auto& [row, p] : qzClinicalRecord::read_listed_problems(_patient, c.closed, c.irrelevant)) {
            // Timestamps as the server writes them, for a comparison by text.
            auto r = qzPG2::run_ro_queries({qzPG2::cQuery("SELECT %s::timestamptz::text", qzPG2::cArgs{{row.last_encounter}})});
            shown[p.problem()] = text((*r.rows)[0][0]);
            EXPECT_EQ(row.potential, p.is_potential_problem());
            EXPECT_EQ(row.key.pk_episode, p.pk_episode());
            EXPECT_EQ(row.key.pk_health_issue, p.pk_health_issue());
            // The row's own flag has to go along, or a closed episode such as "flu" would not be
            // found by its key.
            const auto own = cProblem::load_existing(row.key, row.potential);
            for (const auto& column : cProblem::statements().columns) {
                SCOPED_TRACE(p.problem() + ": " + std::string(column));
                EXPECT_EQ(text(p.field(column)), text(own.field(column)));
            }
            // The table depends on the kind of problem, for an episode and an issue may have the
            // same number as key.
            const auto modified = *dbo(p.type() == "episode" ? "SELECT modified_when::text FROM clin.episode WHERE pk = $1"
                                                              : "SELECT modified_when::text FROM clin.health_issue WHERE pk = $1",
                                       {std::to_string(p.type() == "episode" ? *p.pk_episode() : *p.pk_health_issue())});
            auto m = qzPG2::run_ro_queries({qzPG2::cQuery("SELECT %s::timestamptz::text", qzPG2::cArgs{{row.modified}})});
            EXPECT_EQ(text((*m.rows)[0][0]), modified);
            // "cough" names its issue "asthma" and "asthma" names itself, while "knee" and "flu"
            // belong to no issue and give NULL.
            const bool in_issue = p.type() == "episode" && p.pk_health_issue();
            EXPECT_EQ(text(row.issue), in_issue || p.type() == "issue"
                                           ? *dbo("SELECT description FROM clin.health_issue WHERE pk = $1",
                                                  {std::to_string(*p.pk_health_issue())})
                                           : std::string("NULL"));
        }
        // Comparing the whole maps catches a problem too many as well as one missing or one with
        // the wrong encounter.
        EXPECT_EQ(shown, c.expected);
    }
}

}  // namespace
