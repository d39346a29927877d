// The clinical record's accessors against the schema: what the problem
// list is made of, how issues widen the episodes get_encounters goes by,
// the previous encounter, the allergy check by substance, ATC code and
// brand, the allergy state through the record, the writers of allergies,
// and the summary of a small fixture record.

#include "test_qzEMRSupport.hpp"

#include "qzClinicalRecord.hpp"
#include "qzDateTime.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

using namespace qzClinicalRecord;
using qzValue::cValue;

namespace {

// Checks what a clinical record reads and writes against rows placed in a scratch database. The
// helpers insert issues and allergies by plain SQL and return their keys, so expected results can
// be stated as keys or names without going through the code under test. Most tests insert
// backdated encounters first and then open the record on the patient; opening it gives the patient
// an active encounter as well, which the expected counts include. Where rows have to lie in that
// active encounter, the record is opened first. A second patient with similar data often stands
// beside the first, so that a query that forgets the patient fails.
class RecordAccessors : public qzEMRTest::cEMRFixture {
protected:
    // The base fixture is set up first, then the ask-user function is reset, so that each test
    // starts from the same one whatever ran before it in the process.
    void SetUp() override
    {
        qzEMRTest::cEMRFixture::SetUp();
        reset_func_ask_user();
    }
    // Takes no patient: the issue belongs to whoever the encounter belongs to. The flags are
    // independent, and the tests use them so: an inactive issue can still be relevant. The key
    // comes back as text from RETURNING and is converted, so the statement has to yield a value.
    std::int64_t add_issue(std::int64_t encounter, const std::string& name, bool relevant = true,
                           bool active = true)
    {
        return std::stoll(*dbo("INSERT INTO clin.health_issue (fk_encounter, description, clinically_relevant, "
                               "is_active) VALUES ($1, $2, $3, $4) RETURNING pk",
                               {std::to_string(encounter), name, relevant ? "true" : "false",
                                active ? "true" : "false"}));
    }
    // Writes the table directly instead of calling the record's add_allergy, so a test can leave
    // single columns out and see which one a match came from. The type is given by its word and
    // looked up in the subselect; a word that the enum table lacks would give a null type rather
    // than an error from the lookup itself.
    std::int64_t add_allergy_row(std::int64_t encounter, std::int64_t episode, const std::string& allergene,
                                 const std::optional<std::string>& substance, const std::optional<std::string>& generics,
                                 const std::optional<std::string>& atc, const std::string& type = "allergy",
                                 const std::optional<std::string>& reaction = std::nullopt)
    {
        return std::stoll(*dbo("INSERT INTO clin.allergy (fk_encounter, fk_episode, allergene, substance, generics, "
                               "atc_code, fk_type, narrative) VALUES ($1, $2, $3, $4, $5, $6, "
                               "(SELECT pk FROM clin._enum_allergy_type WHERE value = $7), $8) RETURNING pk",
                               {std::to_string(encounter), std::to_string(episode), allergene, substance, generics,
                                atc, type, reaction}));
    }
    // Keeps the order of the objects, so comparing two key lists checks the sorting as well as the
    // selection. Takes any range whose elements have pk().
    static std::vector<std::int64_t> keys(const auto& objects)
    {
        std::vector<std::int64_t> out;
        for (const auto& o : objects) out.push_back(o.pk());
        return out;
    }
    // The suffix puts the kind of problem into the compared text: an entry that is listed under
    // the right name but wrongly as a potential problem, or the other way round, fails too.
    static std::vector<std::string> names(const std::vector<qzEMRStructItems::cProblem>& problems)
    {
        std::vector<std::string> out;
        for (const auto& p : problems)
            out.push_back(p.problem() + (p.is_potential_problem() ? " (potential)" : ""));
        return out;
    }
};

TEST_F(RecordAccessors, ProblemListIsOpenEpisodesAndRelevantIssuesThenPotentialOnes)
{
    using ::testing::ElementsAre;
    auto patient = add_person("Anna", "Weber");
    auto enc = add_encounter(patient, "1 day");
    auto asthma = add_issue(enc, "asthma");
    auto fracture = add_issue(enc, "fracture", false);
    // Four episodes cover the combinations of open or closed and with or without an issue. "cast"
    // is the telling one: closed, and under an issue that is itself irrelevant.
    auto cough = add_episode(enc, "cough", true, std::to_string(asthma));
    add_episode(enc, "back pain", true);
    add_episode(enc, "flu", false);
    add_episode(enc, "cast", false, std::to_string(fracture));
    // Another patient's problems stay out.
    auto other_enc = add_encounter(add_person("Bert", "Roth"));
    add_episode(other_enc, "ankle", true);
    add_issue(other_enc, "diabetes");

    cClinicalRecord emr(patient);
    EXPECT_THAT(names(emr.get_problems()), ElementsAre("asthma", "back pain", "cough"));
    // "cast" now shows although its issue "fracture" does not: the flag for closed episodes looks
    // at the episode alone. The potential problems follow the real ones, and each group is sorted
    // by name.
    EXPECT_THAT(names(emr.get_problems({.include_closed_episodes = true})),
                ElementsAre("asthma", "back pain", "cough", "cast (potential)", "flu (potential)"));
    EXPECT_THAT(names(emr.get_problems({.include_closed_episodes = true, .include_irrelevant_issues = true})),
                ElementsAre("asthma", "back pain", "cough", "cast (potential)", "flu (potential)",
                            "fracture (potential)"));
    // Both an issue and an open episode under it are problems.
    EXPECT_THAT(names(emr.get_problems({.issues = std::vector<std::int64_t>{asthma}})), ElementsAre("asthma", "cough"));
    // The filter by episode does not pull in the issue above it, whereas the filter by issue also
    // brings the open episode below it.
    EXPECT_THAT(names(emr.get_problems({.episodes = std::vector<std::int64_t>{cough}})), ElementsAre("cough"));
    // The statistics agree with the default list of three, so the potential problems are not
    // counted.
    EXPECT_EQ(emr.get_statistics().problems, 3);

    // The record's conversions.
    EXPECT_EQ(emr.problem2episode(emr.episode2problem(qzEMRStructItems::cEpisode::load_existing(cough))).pk(), cough);
    // Converting to a problem and back has to end at the same row, which the key proves; for the
    // issue here and for the episode above.
    EXPECT_EQ(emr.problem2issue(emr.health_issue2problem(qzEMRStructItems::cHealthIssue::load_existing(asthma))).pk(), asthma);
}

TEST_F(RecordAccessors, EpisodesAndIssuesAreThoseOfTheRecordAloneWhereverTheyWereOpened)
{
    auto patient = add_person("Anna", "Weber");
    auto e1 = add_encounter(patient, "30 days");
    auto e2 = add_encounter(patient, "10 days");
    auto e3 = add_encounter(patient, "5 days");  // nothing was opened in it
    auto knee = add_issue(e1, "knee");
    auto bare = add_issue(e2, "no episodes", false);
    // Relevant but inactive, the counterpart of the irrelevant but active issue before it. The
    // problem list further down has this one and not the other, so relevance decides there and
    // activity does not.
    auto healed = add_issue(e2, "old injury", true, false);
    auto swelling = add_episode(e1, "swelling", true, std::to_string(knee));
    auto later = add_episode(e2, "follow-up", false, std::to_string(knee));
    auto loose = add_episode(e2, "cold", true);
    auto empty = add_episode(e1, "nothing noted", false);
    add_note(e3, loose, "sneezing");  // an item in an encounter that opened nothing
    // Another patient's, opened as many ways, never show.
    auto other = add_person("Bert", "Roth");
    auto o1 = add_encounter(other, "20 days");
    auto other_issue = add_issue(o1, "diabetes");
    add_episode(o1, "sugar", true, std::to_string(other_issue));
    add_episode(o1, "loose elsewhere", true);

    cClinicalRecord emr(patient);
    using V = std::vector<std::int64_t>;
    // Expected in the order of creation. The last episode was opened in the oldest encounter and
    // still comes last, so a result grouped by encounter would fail.
    EXPECT_EQ(keys(emr.get_episodes()), (V{swelling, later, loose, empty}));
    EXPECT_EQ(keys(emr.get_health_issues()), (V{knee, bare, healed}));
    EXPECT_EQ(keys(emr.get_episodes({.issues = V{knee}})), (V{swelling, later}));
    // The open status cuts across issues: one of the two episodes found lies under the knee issue,
    // the other under none.
    EXPECT_EQ(keys(emr.get_episodes({.open_status = true})), (V{swelling, loose}));
    // The problems are made of the same rows: open episodes and relevant
    // issues, an inactive one too; then the closed episodes, then the
    // irrelevant issues.
    using ::testing::ElementsAre;
    EXPECT_THAT(names(emr.get_problems()), ElementsAre("cold", "knee", "old injury", "swelling"));
    EXPECT_THAT(names(emr.get_problems({.include_closed_episodes = true, .include_irrelevant_issues = true})),
                ElementsAre("cold", "knee", "old injury", "swelling", "follow-up (potential)",
                            "nothing noted (potential)", "no episodes (potential)"));
    EXPECT_EQ(emr.get_statistics().problems, 4);
    // A person without any inserted rows: the accessors give empty lists and a count of zero, not
    // an error.
    cClinicalRecord nobody(add_person("Carla", "Neu"));
    EXPECT_TRUE(nobody.get_episodes().empty());
    EXPECT_TRUE(nobody.get_health_issues().empty());
    EXPECT_TRUE(nobody.get_problems().empty());
    EXPECT_EQ(nobody.get_statistics().problems, 0);
}

TEST_F(RecordAccessors, IssuesWidenTheEpisodesThatEncountersAreChosenBy)
{
    auto patient = add_person("Anna", "Weber");
    auto e1 = add_encounter(patient, "30 days");
    auto e2 = add_encounter(patient, "20 days");
    auto e3 = add_encounter(patient, "10 days");
    auto knee = add_issue(e1, "knee");
    auto empty_issue = add_issue(e1, "nothing yet");
    auto ep1 = add_episode(e1, "swelling", true, std::to_string(knee));
    auto ep2 = add_episode(e1, "follow-up", true, std::to_string(knee));
    auto ep3 = add_episode(e1, "cold", true);
    // Inserted out of order: the result goes by start.
    add_note(e2, ep2, "better");
    add_note(e1, ep1, "swollen");
    add_note(e3, ep3, "sneezing");

    cClinicalRecord emr(patient);
    using V = std::vector<std::int64_t>;
    // One call of get_encounters: the label names the case in a failure, and the expected keys are
    // in order of encounter start.
    struct cCase {
        const char* what;
        cClinicalRecord::cEncounterFilter filter;
        V expected;
    };
    // An issue is replaced by its episodes, and an encounter counts if it has an item of one of
    // them. The knee issue stands for ep1 and ep2, noted in e1 and e2; naming ep3 as well adds e3.
    // A key list then narrows the result: {e2, e3} against {e1, e2} leaves e2. A list that is
    // given but empty, or an issue without episodes, selects nothing, while an absent filter
    // selects everything.
    const std::vector<cCase> cases = {
        {"an issue without episodes", {.issues = V{empty_issue}}, {}},
        {"an issue with episodes in two encounters", {.issues = V{knee}}, {e1, e2}},
        {"issues add to the episodes", {.episodes = V{ep3}, .issues = V{knee}}, {e1, e2, e3}},
        {"one episode", {.episodes = V{ep2}}, {e2}},
        {"an empty episode list", {.episodes = V{}}, {}},
        {"the other filters apply too", {.id_list = V{e2, e3}, .issues = V{knee}}, {e2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(keys(emr.get_encounters(c.filter)), c.expected);
    }
    const auto all = emr.get_encounters();
    // Three inserted encounters and the active one. This has to stop the test on failure, because
    // the lines below index into the list.
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all.back().pk(), emr.active_encounter().pk());
    // The list goes by start, so index 1 is e2. Using its start for both bounds leaves a single
    // instant, which finds e2 only if neither bound excludes its own value.
    const auto since = all[1].started();
    EXPECT_EQ(keys(emr.get_encounters({.since = since, .until = since})), V{e2}) << "since and until include";

    EXPECT_EQ(emr.get_first_encounter(knee)->pk(), e1);
    EXPECT_EQ(emr.get_last_encounter(knee)->pk(), e2);
    EXPECT_EQ(emr.get_last_encounter()->pk(), emr.active_encounter().pk());
    EXPECT_FALSE(emr.get_first_encounter(empty_issue).has_value());

    // The previous encounter: the active one is skipped.
    EXPECT_EQ(emr.get_last_but_one_encounter()->pk(), e3);
    // The previous encounter is the latest one apart from the active one, not the second from the
    // end. The knee issue has items in e1 and e2 and none in the active encounter, so the answer
    // is e2 and not e1.
    EXPECT_EQ(emr.get_last_but_one_encounter(knee)->pk(), e2);
    EXPECT_EQ(emr.get_last_but_one_encounter(std::nullopt, ep1)->pk(), e1);
    // Now the active encounter has an item of ep1 too and must still be skipped, so the answer
    // stays e1. The same note makes ep1 the most recent episode, which a later check relies on:
    // move or drop it and that check changes its meaning.
    add_note(emr.active_encounter().pk(), ep1, "fine now");
    EXPECT_EQ(emr.get_last_but_one_encounter(std::nullopt, ep1)->pk(), e1);
    EXPECT_FALSE(emr.get_last_but_one_encounter(empty_issue).has_value());

    // Goes by the items in the encounter, not by where the episode was opened: ep2 was opened in
    // e1 and only noted in e2.
    EXPECT_EQ(keys(emr.get_episodes_by_encounter(e2)), V{ep2});
    EXPECT_EQ(emr.get_most_recent_episode()->pk(), ep1);
    EXPECT_EQ(keys(emr.get_episodes({.issues = V{knee}, .open_status = true})).size(), 2u);
    // An empty key list is an error here, unlike the empty episode list in the encounter filter,
    // which just finds nothing.
    EXPECT_THROW(emr.get_health_issues(V{}), std::invalid_argument);
    EXPECT_EQ(keys(emr.get_health_issues(V{knee})), V{knee});
}

// The only encounter is the active one, which is skipped; the result is then empty rather than
// falling back to the active encounter.
TEST_F(RecordAccessors, PreviousEncounterOfARecordWithOnlyTheActiveOne)
{
    auto patient = add_person("Anna", "Weber");
    cClinicalRecord emr(patient);
    EXPECT_FALSE(emr.get_last_but_one_encounter().has_value());
}

TEST_F(RecordAccessors, AllergyCheckBySubstanceAtcCodeAndBrand)
{
    auto patient = add_person("Anna", "Weber");
    cClinicalRecord emr(patient);
    // The allergy rows are filed under the active encounter, which is why the record is opened
    // before any of them is inserted.
    const auto enc = emr.active_encounter().pk();
    auto ep = add_episode(enc, "allergies", false);
    auto penicillin = add_allergy_row(enc, ep, "penicillin", "penicillin", "amoxicillin", "J01CA04");
    auto brand = add_allergy_row(enc, ep, "Voltaren", "Voltaren", std::nullopt, std::nullopt);
    // Has neither substance nor generics nor code, so a hit on it can only have come from the
    // allergene text.
    auto by_name = add_allergy_row(enc, ep, "ibuprofen", std::nullopt, std::nullopt, std::nullopt, "sensitivity");
    // Another patient's allergy never answers for this one.
    auto other_enc = add_encounter(add_person("Bert", "Roth"));
    add_allergy_row(other_enc, add_episode(other_enc, "x"), "aspirin", "aspirin", "acetylsalicylic acid", "N02BA01");

    using cAgent = cClinicalRecord::cAgent;
    // Unknown state: no answer either way.
    EXPECT_FALSE(emr.is_allergic_to({.atcs = {"J01CA04"}}).answer.has_value());
    // State 0 answers "no" although the penicillin row carries the very code asked for: the state
    // is decisive before any row is looked at. The table of cases below therefore needs state 1
    // first.
    ASSERT_TRUE(emr.set_allergy_state(0));
    EXPECT_EQ(emr.is_allergic_to({.atcs = {"J01CA04"}}).answer, false) << "no known allergies";
    ASSERT_TRUE(emr.set_allergy_state(1));

    // An empty key in the last field means that the check has to answer a definite "no", not that
    // it has no answer.
    struct cCase {
        const char* what;
        cAgent agent;
        std::optional<std::int64_t> found;
    };
    // One hit among several codes is enough, as "X00" beside the matching code shows. Names are
    // tried against more than one column: "amoxicillin" is found in the generics, "ibuprofen" in
    // the allergene. Blank entries must match nothing, as an agent with no names does.
    const std::vector<cCase> cases = {
        {"ATC code", {.atcs = {"X00", "J01CA04"}}, penicillin},
        {"generic name", {.inns = {"amoxicillin"}}, penicillin},
        {"brand as substance", {.brand = "Voltaren"}, brand},
        {"generic name as allergene", {.inns = {"ibuprofen"}}, by_name},
        {"brand as allergene", {.brand = "ibuprofen"}, by_name},
        {"another patient's agent", {.atcs = {"N02BA01"}, .inns = {"acetylsalicylic acid"}, .brand = "aspirin"},
         std::nullopt},
        {"nothing named", {}, std::nullopt},
        {"only blanks named", {.atcs = {" "}, .inns = {""}, .brand = "  "}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto check = emr.is_allergic_to(c.agent);
        // The answer is an optional, and an empty one equals neither true nor false, so this also
        // fails when the check gives no answer at all.
        EXPECT_EQ(check.answer, c.found.has_value());
        EXPECT_EQ(check.allergy ? std::optional(check.allergy->pk()) : std::nullopt, c.found);
    }

    // The list: by descriptor; sensitivities on request left out.
    std::vector<std::string> listed;
    const auto all = emr.get_allergies();
    ASSERT_TRUE(all);
    for (const auto& a : *all) listed.push_back(a.payload()["descriptor"].as_text());
    // Sorted without regard to case: by plain byte order the capital V would put "Voltaren" first.
    EXPECT_EQ(listed, (std::vector<std::string>{"ibuprofen", "penicillin", "Voltaren"}));
    EXPECT_EQ(emr.get_allergies({.remove_sensitivities = true})->size(), 2u);
    // A key list is the only filter.
    auto by_id = emr.get_allergies({.remove_sensitivities = true, .ID_list = std::vector<std::int64_t>{by_name}});
    ASSERT_TRUE(by_id);
    EXPECT_EQ(keys(*by_id), std::vector<std::int64_t>{by_name});
    // A key that no row has gives an empty optional, not an empty list, so callers have to test
    // the result before they go through it.
    EXPECT_FALSE(emr.get_allergies({.ID_list = std::vector<std::int64_t>{penicillin + 1000}}).has_value());
    EXPECT_TRUE(emr.delete_allergy(brand));
    EXPECT_EQ(emr.get_allergies()->size(), 2u);
}

TEST_F(RecordAccessors, AllergyStateThroughTheRecordAndAllergiesFiledUnderTheirIssue)
{
    auto patient = add_person("Anna", "Weber");
    cClinicalRecord emr(patient);
    const auto pat = std::to_string(patient);
    EXPECT_FALSE(emr.allergy_state().has_allergy().has_value());
    // After a read the patient has exactly one state row, even though its value is still unknown.
    // Unknown is thus a stored row without a value, not a missing row.
    EXPECT_EQ(count("SELECT count(*) FROM clin.allergy_state WHERE fk_patient = $1", {pat}), 1);

    // Gone (another workstation merged it away): read again, it is back.
    dbo("DELETE FROM clin.allergy_state WHERE fk_patient = $1", {pat});
    auto state = emr.allergy_state();
    EXPECT_EQ(state.payload()["pk_encounter"].as_int(), emr.active_encounter().pk());

    // A value outside the allowed ones throws before anything is stored: the state read next is
    // still unknown. Resetting to unknown goes through an empty optional instead.
    EXPECT_THROW(emr.set_allergy_state(2), std::invalid_argument);
    EXPECT_FALSE(emr.allergy_state().has_allergy().has_value());
    EXPECT_TRUE(emr.set_allergy_state(1));
    EXPECT_EQ(emr.allergy_state().has_allergy(), 1);
    EXPECT_TRUE(emr.set_allergy_state(std::nullopt));
    EXPECT_FALSE(emr.allergy_state().has_allergy().has_value());

    // The second call names the same allergen with another type and gets the existing allergy
    // back. The counts that follow check that nothing was doubled on the way: one issue for
    // allergies, one closed episode named after the allergen, one allergy.
    auto first = emr.add_allergy("latex", std::string("allergy")).value();
    auto second = emr.add_allergy("latex", std::string("sensitivity")).value();
    EXPECT_EQ(first.pk(), second.pk());
    EXPECT_EQ(count("SELECT count(*) FROM clin.v_health_issues WHERE pk_patient = $1 "
                    "AND description = 'allergies/intolerances'",
                    {pat}),
              1);
    EXPECT_EQ(count("SELECT count(*) FROM clin.v_pat_episodes WHERE pk_patient = $1 AND description = 'latex' "
                    "AND NOT episode_open",
                    {pat}),
              1);
    EXPECT_EQ(count("SELECT count(*) FROM clin.v_pat_allergies WHERE pk_patient = $1", {pat}), 1);

    // Stays and procedures filed under the active encounter, by episode.
    const auto ep = first.payload()["pk_episode"].as_int();
    // Only the episode is passed in; the encounter is supplied by the record. The procedure is
    // then looked up through the issue above that episode, so the filter by issue has to reach it
    // by way of the episode.
    auto stay = emr.add_hospital_stay(ep);
    EXPECT_EQ(stay.pk_encounter(), emr.active_encounter().pk());
    emr.add_performed_procedure(ep, std::nullopt, stay.pk(), std::string("desensitisation"));
    using V = std::vector<std::int64_t>;
    EXPECT_EQ(emr.get_hospital_stays(V{ep}).size(), 1u);
    EXPECT_EQ(emr.get_performed_procedures(std::nullopt, V{first.payload()["pk_health_issue"].as_int()}).size(), 1u);
    EXPECT_TRUE(emr.get_performed_procedures(V{ep + 1000}).empty());
}

TEST_F(RecordAccessors, SummaryAndStatisticsOfAFixtureRecord)
{
    auto patient = add_person("Anna", "Weber");
    auto old = add_encounter(patient, "400 days");
    // Inactive but relevant, so it counts as a problem and the summary has to mark it as inactive.
    // Without this row that wording would go untested.
    auto asthma = add_issue(old, "asthma", true, false);
    add_issue(old, "old fracture", false);
    auto cough = add_episode(old, "cough", true, std::to_string(asthma));
    add_episode(old, "flu", false);
    add_note(old, cough, "dry cough");
    add_note(old, cough, "wheezing", "o");
    add_allergy_row(old, cough, "penicillin", "penicillin", std::nullopt, std::nullopt, "allergy", "rash");
    add_allergy_row(old, cough, "latex", "latex", std::nullopt, std::nullopt, "sensitivity");

    cClinicalRecord emr(patient);
    auto stay = emr.add_hospital_stay(cough);
    emr.add_performed_procedure(cough, std::string("Dr. Lung"), std::nullopt, std::string("spirometry"));
    ASSERT_TRUE(emr.set_allergy_state(1));
    // Read again after the state was set, so that the comment is saved onto the row that already
    // holds state 1; the summary prints both.
    auto state = emr.allergy_state();
    state["comment"] = cValue("asked on admission");
    ASSERT_TRUE(state.save().ok());

    const auto s = emr.get_statistics();
    EXPECT_EQ(s.problems, 2);
    EXPECT_EQ(s.encounters, 2);
    // The items lie in two encounters: notes and allergies in the old one, the stay and the
    // procedure in the active one. Encounters, episodes and issues themselves are not items.
    EXPECT_EQ(s.items, 6) << "2 notes, 2 allergies, a stay, a procedure";
    EXPECT_EQ(s.stays, 1);
    EXPECT_EQ(s.procedures, 1);
    // One check for four counts: none can be negative, so a sum of zero means that each is zero.
    EXPECT_EQ(s.results + s.active_drugs + s.vaccinations + s.documents, 0);
    EXPECT_EQ(emr.format_statistics(),
              "Medical problems: 2\nTotal encounters: 2\nTotal EMR entries: 6\nActive medications: 0\n"
              "Documents: 0\nTest results: 0\nHospital stays: 1\nProcedures: 1\nVaccinations: 0\n");

    // The %x format depends on the locale, so the expected dates are made with the same formatter
    // from the starts in the database instead of being written out.
    auto date = [&](std::int64_t pk) {
        auto r = qzPG2::run_ro_queries(
            {qzPG2::cQuery("SELECT started FROM clin.encounter WHERE pk = %s", qzPG2::cArgs{pk})});
        return qzDateTime::pydt_strftime((*r.rows)[0][0].get<qzDateTime::cDateTime>(),
                                         {.format = "%x", .accuracy = qzDateTime::acc_days});
    };
    // Counts all problems, lists the relevant ones; "flu" is closed and
    // "old fracture" irrelevant.
    EXPECT_EQ(emr.format_summary(),
              "EMR Statistics\n\n"
              " 2 known problems. Clinically relevant thereof:\n"
              "   \u00bbasthma\u00ab (inactive)\n"
              "   \u00bbcough\u00ab (active)\n"
              " 2 encounters from " + date(old) + " to " + date(emr.active_encounter().pk()) + "\n"
              " 0 active medications\n"
              " 0 documents\n"
              " 0 test results\n"
              " 1 hospital stays\n"
              " 1 performed procedures\n\n"
              "Allergies and Intolerances\n\n"
              " *does* have allergies\n"
              " asked on admission\n"
              " latex: unknown reaction\n"
              " penicillin: rash\n"
              "\nVaccinations\n");
    (void)stay;
}

TEST_F(RecordAccessors, NotesJournalAndSearchOfThisRecordOnly)
{
    auto patient = add_person("Anna", "Weber");
    auto old = add_encounter(patient, "30 days");
    auto asthma = add_issue(old, "asthma");
    auto cough = add_episode(old, "cough", true, std::to_string(asthma));
    auto cold = add_episode(old, "cold", true);
    add_note(old, cough, "Wheezing at night", "o");
    add_note(old, cold, "runny nose");
    add_note(old, cold, "call back", std::nullopt);
    // Notes are stamped separately from their encounter, so backdating the encounter alone would
    // leave them recent. The journal's time range below depends on this: 7 days finds none, 31
    // days finds all three.
    dbo("UPDATE clin.clin_narrative SET clin_when = now() - interval '30 days' WHERE fk_encounter = $1",
        {std::to_string(old)});
    // Puts a second match for the search outside the notes, in a column of the encounter itself.
    dbo("UPDATE clin.encounter SET reason_for_encounter = 'Wheezing' WHERE pk = $1", {std::to_string(old)});
    auto other_enc = add_encounter(add_person("Bert", "Roth"));
    add_note(other_enc, add_episode(other_enc, "x"), "Wheezing too");

    cClinicalRecord emr(patient);
    auto texts = [](const std::vector<qzClinNarrative::cNarrative>& notes) {
        std::vector<std::string> out;
        for (const auto& n : notes) out.push_back(n.narrative());
        return out;
    };
    using V = std::vector<std::int64_t>;
    EXPECT_EQ(texts(emr.get_clin_narrative()).size(), 3u);
    // Categories are compared lower-cased; none selects the administrative notes.
    EXPECT_EQ(texts(emr.get_clin_narrative({.soap_cats = std::vector<qzClinNarrative::cSoapCat>{"O", std::nullopt}})),
              (std::vector<std::string>{"Wheezing at night", "call back"}));
    // Notes are tied to an episode, not to an issue, so this goes through the episode "cough"; the
    // two notes under "cold" have no issue and drop out.
    EXPECT_EQ(texts(emr.get_clin_narrative({.issues = V{asthma}})), std::vector<std::string>{"Wheezing at night"});
    // Filters narrow each other: the episode has a note, but in category "o", so asking for "s" as
    // well leaves nothing.
    EXPECT_TRUE(emr.get_clin_narrative({.episodes = V{cough}, .soap_cats = std::vector<qzClinNarrative::cSoapCat>{"s"}})
                    .empty());

    EXPECT_EQ(emr.get_as_journal().size(), 3u);
    EXPECT_EQ(emr.get_as_journal({.episodes = V{cold}}).size(), 2u);
    EXPECT_TRUE(emr.get_as_journal({.time_range = 7}).empty()) << "the notes are 30 days old";
    EXPECT_EQ(emr.get_as_journal({.time_range = 31}).size(), 3u);

    // Case-sensitive, this patient only, with the names around each text.
    EXPECT_TRUE(emr.search_narrative_simple("  ").value().empty());
    EXPECT_TRUE(emr.search_narrative_simple("wheezing").value().empty());
    auto found = emr.search_narrative_simple(" Wheez ").value();
    ASSERT_EQ(found.size(), 2u);
    std::vector<std::string> where;
    for (const auto& hit : found) {
        EXPECT_EQ(hit.pk_patient(), patient);
        EXPECT_EQ(hit.encounter_type(), "in surgery");
        where.push_back(hit.episode() + " / " + hit.health_issue());
    }
    // Sorted because the order of the hits is not what is tested. The hit in the encounter has no
    // episode or issue, and the table name stands in both places.
    std::sort(where.begin(), where.end());
    EXPECT_EQ(where, (std::vector<std::string>{"clin.encounter / clin.encounter", "cough / asthma"}));
}

TEST_F(RecordAccessors, SearchesRefuseAnInvalidPatternAndStopAtTheirTimeout)
{
    auto patient = add_person("Anna", "Weber");
    auto enc = add_encounter(patient);
    add_note(enc, add_episode(enc, "cough"), "Wheezing at night");
    cClinicalRecord emr(patient);
    using cSearch = std::function<qzClinNarrative::cNarrativeHits(const std::string&, qzClinNarrative::cSearchOptions)>;
    // Both searches share their options and result type, so the same checks run on each; the first
    // is bound to the open record, the second needs none.
    const std::vector<std::pair<const char*, cSearch>> searches = {
        {"this record", [&](const std::string& t, qzClinNarrative::cSearchOptions o) {
             return emr.search_narrative_simple(t, o);
         }},
        {"all records", [](const std::string& t, qzClinNarrative::cSearchOptions o) {
             return qzClinNarrative::search_text_across_emrs(t, o);
         }},
    };
    // Asks the server for the setting in force on the read-only connection. It is read before the
    // first search, so a timeout that outlives its search shows up as a difference at the end of
    // the round.
    auto session_timeout = [] {
        return qzPG2::run_ro_queries({qzPG2::cQuery("SHOW statement_timeout")}).rows->front()[0].as_text();
    };
    const auto timeout_before = session_timeout();
    for (const auto& [what, search] : searches) {
        SCOPED_TRACE(what);
        // Proves that the row is there and can be found, so the failures below come from the
        // pattern and the lock and not from missing data.
        ASSERT_EQ(search("Wheez", {}).value().size(), 1u);

        auto invalid = search("(unclosed", {});
        ASSERT_FALSE(invalid.ok());
        EXPECT_EQ(invalid.kind(), qzResult::eFailure::refused);
        EXPECT_THAT(invalid.message(), ::testing::StartsWith("The search term [(unclosed] is not a valid pattern: "));

        // Another session holds the items: the search waits until its
        // timeout. The holder lets go after a minute in any case, so that a
        // search without timeout finds its row instead of hanging; a search
        // that stops at its timeout is back far sooner, even on a loaded
        // machine.
        std::mutex mutex;
        std::condition_variable cv;
        bool locked = false, done = false;
        // Needs a connection of its own, since a session is not blocked by its own locks. ACCESS
        // EXCLUSIVE is the mode that holds up even plain reads, and it lasts until the transaction
        // ends, hence the BEGIN before it and the ROLLBACK after it.
        std::thread holder([&] {
            auto conn = _scratch.connect({.account = qzTestDb::eAccount::dbo, .read_write = true});
            qzTestDb::exec(conn.get(), "BEGIN");
            qzTestDb::exec(conn.get(), "LOCK TABLE clin.clin_root_item IN ACCESS EXCLUSIVE MODE");
            // Taken only after the table lock has been granted, so the flag never announces a lock
            // that is still being waited for.
            std::unique_lock lock(mutex);
            locked = true;
            cv.notify_all();
            // Waiting gives the mutex up, which lets the main thread set the flag. The predicate
            // covers spurious wakeups and a flag that was set before the wait began.
            cv.wait_for(lock, std::chrono::seconds(60), [&] { return done; });
            qzTestDb::exec(conn.get(), "ROLLBACK");
        });
        {
            std::unique_lock lock(mutex);
            // Without this wait the search could run before the table is locked and simply
            // succeed. The predicate also covers a holder that got there first, whose notification
            // would otherwise be missed.
            cv.wait(lock, [&] { return locked; });
        }
        const auto started = std::chrono::steady_clock::now();
        auto stopped = search("Wheez", {.timeout = std::chrono::milliseconds(300)});
        const auto took = std::chrono::steady_clock::now() - started;
        {
            // The block ends before the join on purpose: the holder needs the mutex to leave its
            // wait, so joining while it is held here would block both threads.
            std::lock_guard lock(mutex);
            done = true;
            cv.notify_all();
        }
        // Comes before the assertions, because a failed ASSERT returns from the test, and
        // destroying a thread that is still joinable ends the whole process. It also makes sure
        // that the table is free for the search that follows.
        holder.join();
        ASSERT_FALSE(stopped.ok());
        EXPECT_EQ(stopped.kind(), qzResult::eFailure::cancelled);
        EXPECT_EQ(stopped.message(), "The search for [Wheez] took too long and was stopped.");
        // The bound lies between the 300 ms timeout and the 60 seconds of the holder: wide enough
        // for a slow machine, yet out of reach for a search that just waited for the lock to go.
        EXPECT_LT(took, std::chrono::seconds(20));
        // The timeout ended with the search: the connection reads on as before.
        EXPECT_EQ(search("Wheez", {}).value().size(), 1u);
        EXPECT_EQ(session_timeout(), timeout_before);
    }
}

// The summary counts a record's items of every kind, and only its own.
TEST_F(RecordAccessors, TheSummaryCountsEveryItemOfTheRecordAndNoOther)
{
    auto patient = add_person("Anna", "Weber");
    auto other = add_person("Otto", "Weber");
    auto e1 = add_encounter(patient, "2 days");
    auto e2 = add_encounter(patient, "1 day");
    auto ep = add_episode(e1, "cough");
    add_note(e1, ep, "dry cough");
    add_note(e2, ep, "better", "p");
    add_allergy_row(e2, ep, "penicillin", "penicillin", std::nullopt, std::nullopt);
    auto oe = add_encounter(other);
    add_note(oe, add_episode(oe, "knee"), "swollen");

    // The first patient has two notes and an allergy, spread over two encounters; the second has
    // one note. Opening the record adds an active encounter but no item, so the numbers stay 3 and
    // 1.
    for (auto [who, expected] : {std::pair{patient, 3}, std::pair{other, 1}}) {
        cClinicalRecord emr(who);
        EXPECT_EQ(emr.get_statistics().items, expected) << who;
        // Checks the statistics against the view of all items as well, so the two have to agree
        // and not just match the number written in the test. The query returns text, hence the
        // conversion.
        EXPECT_EQ(std::to_string(emr.get_statistics().items),
                  *dbo("SELECT count(*) FROM clin.v_pat_items WHERE pk_patient = $1", {std::to_string(who)}));
    }
}

}  // namespace
