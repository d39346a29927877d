// The clinical record against the schema: the access audit, the choice of
// the active encounter at its boundaries (with a fixed reference time),
// the continuation question's answers, the opening's writes in one
// transaction, the removal of stale empty encounters when the record is
// left, switching, remote changes of the active encounter, writers, the
// statements of the opening and of a note's save prepared on their
// connection.

#include "test_qzEMRSupport.hpp"

#include "qzClinNarrative.hpp"
#include "qzClinicalRecord.hpp"
#include "qzDispatcherEvents.hpp"
#include "qzGuiBroker.hpp"
#include "qzSurgery.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <stdexcept>
#include <thread>

using namespace qzClinicalRecord;
using qzEMRStructItems::cEncounter;

namespace {

// As the notification listener announces a change of an encounter.
void encounter_changed(std::int64_t patient)
{
    // The patient goes along as pk_identity, and an open record filters on it:
    // ChangesByOthersReloadTheActiveEncounter sends patient + 1000 and expects nothing to be
    // queued, then sends the record's own patient and expects one call.
    qzDispatcher::send(
        qzDispatcher::cRowsChanged{.name = "encounter_mod_db", .tables = {"clin.encounter"}, .pk_identity = patient});
}

// Every test here runs against a reference time taken once from the database server, so ages such
// as "3 hours" can sit exactly on a limit. The fixture also counts the two signals about the
// active encounter and takes back the process-wide settings (the question, the reference time, the
// GUI runner) that would otherwise reach the next test.
class ClinicalRecord : public qzEMRTest::cEMRFixture {
protected:
    void SetUp() override
    {
        // The base set-up comes first because the lines below already query the database.
        qzEMRTest::cEMRFixture::SetUp();
        reset_func_ask_user();
        // The server's now, fixed: "ago" rows and the choice use the same.
        _now_text = *dbo("SELECT now()::text");
        // The text is cast back by the server, so the value given to set_reference_time and the
        // text given to add_encounter name the same instant. Two separate clock readings would
        // differ slightly, and the case of exactly 1 hour 30 minutes would no longer sit on its
        // limit.
        auto r = qzPG2::run_ro_queries({qzPG2::cQuery("SELECT %s::timestamptz", qzPG2::cArgs{{_now_text}})});
        _now = (*r.rows)[0][0].get<qzDateTime::cDateTime>();
        set_reference_time(_now);
        // The handlers capture this, so their connections are held in _signals and dropped in
        // TearDown, before the fixture goes away.
        _signals.emplace_back([this](const qzDispatcher::cKwargs&) { ++_switched; },
                              qzDispatcher::cConnectOptions{.signal = "current_encounter_switched"});
        _signals.emplace_back([this](const qzDispatcher::cKwargs&) { ++_modified; },
                              qzDispatcher::cConnectOptions{.signal = "current_encounter_modified"});
    }
    void TearDown() override
    {
        // One test installs a runner that refers to a deque local to its body. That deque is
        // already gone when TearDown runs, so the runner is taken out before anything else can
        // queue a call through it.
        qzGuiBroker::set_call_after({});
        _signals.clear();
        reset_func_ask_user();
        set_reference_time(std::nullopt);
        qzEMRTest::cEMRFixture::TearDown();
    }
    // Settings are stored for a workplace and a user. The tests write theirs under this workplace
    // and me(), so that the record finds them when it looks them up.
    static std::string workplace() { return qzSurgery::qzCurrentPractice().active_workplace(); }
    // Runs what waits for the GUI thread, and the answers of the tasks it
    // started as they come, until `done` holds.
    static bool run_until(const std::function<bool()>& done,
                          const std::function<std::size_t()>& run = [] { return qzGuiBroker::run_pending_calls(); })
    {
        // The limit turns an answer that does not come into a failed expectation instead of a test
        // that hangs.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // The pending calls run once before done is first asked, and again after each pause. The
        // deadline is looked at only after done has said no, so work finished in the last pass
        // still counts as success.
        for (run(); !done(); run()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }
    std::int64_t encounters_of(std::int64_t patient)
    {
        return count("SELECT count(*) FROM clin.encounter WHERE fk_patient = $1", {std::to_string(patient)});
    }

    // Handed to add_encounter as the instant from which an age is counted back. Tests that need no
    // exact limit leave it out.
    std::string _now_text;
    qzDateTime::cDateTime _now;
    // Both count from the start of the test. Opening a record already raises _switched, so tests
    // that look at a later switch set it back to 0 first.
    int _switched = 0, _modified = 0;
    std::vector<qzDispatcher::cConnection> _signals;
};

// The age of the last affirmation decides. Below 1 hour 30 minutes the encounter is taken without
// a question, from there up to and including 6 hours the user is asked, and beyond that a new one
// is started: 1:29:59 is re-used, 1:30:00 and 6:00:00 ask, 6:00:01 does not.
TEST_F(ClinicalRecord, ChoiceOfTheActiveEncounter)
{
    enum class eAnswer { none, yes, no, raises };
    struct cCase {
        const char* what;
        std::string ago;  // last affirmation of the existing encounter
        eAnswer answer;   // none: no question registered
        bool asked;
        bool reused;
    };
    // Where no question is expected, the answer registered is the one that would give the opposite
    // result. The very recent case has "no" and is still re-used, and the one beyond the maximum
    // has "yes" and still gets a new encounter, so a question asked by mistake shows in the
    // outcome as well as in the count.
    const std::vector<cCase> cases = {
        {"very recent, re-used without asking", "1 hour 29 minutes 59 seconds", eAnswer::no, false, true},
        {"exactly the minimum: only fairly recent", "1 hour 30 minutes", eAnswer::yes, true, true},
        {"fairly recent, continued", "3 hours", eAnswer::yes, true, true},
        {"fairly recent, declined", "3 hours", eAnswer::no, true, false},
        {"fairly recent, the question fails", "3 hours", eAnswer::raises, true, false},
        {"exactly the maximum: still offered", "6 hours", eAnswer::yes, true, true},
        {"beyond the maximum: new", "6 hours 1 second", eAnswer::yes, false, false},
        {"no question registered: new", "2 hours", eAnswer::none, false, false},
    };
    // Each case makes its own patient, so the encounters counted at the end are those of this case
    // alone: 1 when the existing one is re-used, 2 when a new one joins it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto patient = add_person("Anna", "Weber", "f", "1970-05-01");
        auto existing = add_encounter(patient, c.ago, _now_text);
        // Affirmed after its start: a continued encounter keeps its times.
        dbo("UPDATE clin.encounter SET started = last_affirmed - interval '20 minutes' WHERE pk = $1",
            {std::to_string(existing)});
        const auto affirmed_before = *dbo("SELECT last_affirmed::text FROM clin.encounter WHERE pk = $1",
                                          {std::to_string(existing)});
        int asked = 0;
        std::string msg;
        // The callback of the previous case refers to locals of that pass, so it has to go before
        // this one opens a record. The reset also leaves the last case with no question at all.
        reset_func_ask_user();
        if (c.answer != eAnswer::none) {
            ASSERT_TRUE(set_func_ask_user([&, answer = c.answer](const cAskUserArgs& a) {
                ++asked;
                msg = a.msg;
                EXPECT_EQ(a.caption, "Starting patient encounter");
                EXPECT_EQ(a.encounter.pk(), existing);
                // An exception from the question counts as a "no": the record still opens, with a
                // new encounter, and the exception does not reach the caller of open_record.
                if (answer == eAnswer::raises) throw std::runtime_error("no display");
                return answer == eAnswer::yes;
            }));
        }
        _switched = 0;
        auto emr = open_record(patient);
        EXPECT_EQ(asked, c.asked ? 1 : 0);
        EXPECT_EQ(emr->active_encounter().pk() == existing, c.reused);
        EXPECT_EQ(encounters_of(patient), c.reused ? 1 : 2);
        // The switch is announced once whether the encounter is continued or new, so listeners
        // need not tell the two apart.
        EXPECT_EQ(_switched, 1);
        // A continued encounter keeps its times; a declined one stays as it was.
        EXPECT_EQ(*dbo("SELECT last_affirmed::text FROM clin.encounter WHERE pk = $1", {std::to_string(existing)}),
                  affirmed_before);
        // The text between the comma after the sex and the patient's number is left open by these
        // patterns, as are the times of the encounter. Only the fixed parts of the message are
        // pinned down, with their blanks and line breaks.
        if (c.asked) {
            EXPECT_THAT(msg, ::testing::StartsWith(" Anna Weber (f), "));
            EXPECT_THAT(msg, ::testing::HasSubstr("  [#" + std::to_string(patient) + "]\n\nThis patient's chart"));
            EXPECT_THAT(msg, ::testing::HasSubstr("(in surgery)\n\n Request: none given\n Outcome: none given\n"));
            EXPECT_THAT(msg, ::testing::EndsWith("or do you want to start a new one ?\n"));
        }
    }
}

TEST_F(ClinicalRecord, AContinuedEncounterChangedElsewhereMeanwhileIsContinuedAsItIsNow)
{
    auto patient = add_person("Anna", "Weber");
    // Never affirmed after its start: continuing it would stamp it.
    auto existing = add_encounter(patient, "3 hours", _now_text);
    const auto affirmed_before =
        *dbo("SELECT last_affirmed::text FROM clin.encounter WHERE pk = $1", {std::to_string(existing)});
    // Another workstation saves it while the question is open.
    ASSERT_TRUE(set_func_ask_user([&](const cAskUserArgs&) {
        // The update falls between the record's reading of the encounter and the user's "yes", so
        // the copy the record holds at that moment is out of date. Continuing must then take the
        // row as it is now and give up its own stamp.
        dbo("UPDATE clin.encounter SET reason_for_encounter = 'cough' WHERE pk = $1", {std::to_string(existing)});
        return true;
    }));
    auto emr = open_record(patient);
    EXPECT_EQ(emr->active_encounter().pk(), existing);
    EXPECT_EQ(emr->active_encounter().payload()["reason_for_encounter"].as_text(), "cough");
    // A stamp that was set but could not be saved would leave the encounter modified here, and the
    // record would later refuse to switch away from it.
    EXPECT_FALSE(emr->active_encounter().is_modified());
    EXPECT_EQ(*dbo("SELECT last_affirmed::text FROM clin.encounter WHERE pk = $1", {std::to_string(existing)}),
              affirmed_before)
        << "the other workstation's save stays as it was";
    // The opening goes through to its end in spite of the change in the middle: one audit entry,
    // one allergy state and no second encounter.
    EXPECT_EQ(count("SELECT count(*) FROM qz.access_log WHERE user_action = $1",
                    {"EMR access: patient [" + std::to_string(patient) + "]"}),
              1);
    EXPECT_EQ(count("SELECT count(*) FROM clin.allergy_state WHERE fk_patient = $1", {std::to_string(patient)}), 1);
    EXPECT_EQ(encounters_of(patient), 1);
}

TEST_F(ClinicalRecord, NewEncounterIsAffirmedNowAndTheAccessIsAudited)
{
    auto patient = add_person("Anna", "Weber");
    // The setting has to be there before the record opens, because the type is chosen when the new
    // encounter is created.
    dbo("SELECT cfg.set_option('encounter.default_type', 'chart review'::text, $1, NULL, $2)", {workplace(), me()});
    cClinicalRecord emr(patient);
    const auto& enc = emr.active_encounter();
    EXPECT_EQ(enc.payload()["pk_patient"].as_int(), patient);
    EXPECT_EQ(enc.payload()["type"].as_text(), "chart review");
    EXPECT_EQ(*dbo("SELECT row_version FROM clin.encounter WHERE pk = $1", {std::to_string(enc.pk())}), "1")
        << "last_affirmed saved when it became active";
    // Equal times are allowed, since the encounter may be started and affirmed at the same
    // instant.
    EXPECT_GE(enc.payload()["last_affirmed"].get<qzDateTime::cDateTime>(),
              enc.payload()["started"].get<qzDateTime::cDateTime>());
    EXPECT_EQ(count("SELECT count(*) FROM qz.access_log WHERE user_action = $1",
                    {"EMR access: patient [" + std::to_string(patient) + "]"}),
              1);
    const std::string allergy_states = "SELECT count(*) FROM clin.allergy_state WHERE fk_patient = $1";
    EXPECT_EQ(count(allergy_states, {std::to_string(patient)}), 1) << "opening makes the allergy state";
    // The audit, the encounter and the allergy state were written by one transaction.
    EXPECT_EQ(count("SELECT count(DISTINCT x::text) FROM (SELECT xmin AS x FROM qz.access_log WHERE user_action = $1 "
                    "UNION ALL SELECT xmin FROM clin.encounter WHERE fk_patient = $2 "
                    "UNION ALL SELECT xmin FROM clin.allergy_state WHERE fk_patient = $2) t",
                    {"EMR access: patient [" + std::to_string(patient) + "]", std::to_string(patient)}),
              1);
    EXPECT_TRUE(emr.cleanup());
    cClinicalRecord again(patient);
    EXPECT_EQ(count(allergy_states, {std::to_string(patient)}), 1) << "and only once";
    EXPECT_TRUE(again.cleanup());
}

TEST_F(ClinicalRecord, StaleEmptyEncountersGoThoseWithDataStay)
{
    // No time to live is set at first, so the default applies: an empty encounter of 8 days goes
    // and one of 2 days stays. The others are old enough to go and are kept by what refers to
    // them, each by a different kind of data, while the one of the other patient shows that the
    // clean-up keeps to the record's own patient.
    auto patient = add_person("Anna", "Weber");
    auto empty_old = add_encounter(patient, "8 days");
    auto empty_young = add_encounter(patient, "2 days");
    auto with_note = add_encounter(patient, "8 days");
    // A note needs an episode, so this encounter carries both. The next two carry an episode alone
    // and a health issue alone, which shows that either is enough to keep an encounter.
    add_note(with_note, add_episode(with_note, "cough"), "dry");
    auto with_episode = add_encounter(patient, "9 days");
    add_episode(with_episode, "knee");
    auto with_issue = add_encounter(patient, "9 days");
    dbo("INSERT INTO clin.health_issue (fk_encounter, description) VALUES ($1, 'asthma')", {std::to_string(with_issue)});
    auto other = add_person("Bert", "Roth");
    auto others_empty = add_encounter(other, "8 days");

    cClinicalRecord emr(patient);
    auto alive = [&](std::int64_t pk) {
        return count("SELECT count(*) FROM clin.encounter WHERE pk = $1", {std::to_string(pk)}) == 1;
    };
    EXPECT_TRUE(alive(empty_old)) << "the opening does no clean-up";
    // Leaving the record removes them, in the background.
    EXPECT_TRUE(emr.cleanup());
    // cleanup() only starts the removal. Without this wait the checks below would race with it.
    ASSERT_TRUE(emr.background_cleanup().wait_done(std::chrono::seconds(20)));
    EXPECT_FALSE(alive(empty_old));
    EXPECT_TRUE(alive(empty_young));
    EXPECT_TRUE(alive(with_note));
    EXPECT_TRUE(alive(with_episode));
    EXPECT_TRUE(alive(with_issue));
    EXPECT_TRUE(alive(others_empty));

    // A shorter time to live takes the young one too (not the active one).
    dbo("SELECT cfg.set_option('encounter.ttl_if_empty', '1 day'::text, $1, NULL, $2)", {workplace(), me()});
    // Called directly, the removal has finished when the call returns, so the next line can look
    // at once. With 1 day set, the encounter of 2 days is now past its time.
    EXPECT_TRUE(emr.remove_empty_encounters());
    EXPECT_FALSE(alive(empty_young));
    EXPECT_TRUE(alive(emr.active_encounter().pk()));
}

TEST_F(ClinicalRecord, AFailingCleanUpKeepsTheAuditAndOpensTheRecord)
{
    auto patient = add_person("Anna", "Weber");
    auto empty_old = add_encounter(patient, "8 days");
    // A mistyped setting: the server refuses the cast.
    dbo("SELECT cfg.set_option('encounter.ttl_if_empty', 'one week'::text, $1, NULL, $2)", {workplace(), me()});
    cClinicalRecord emr(patient);
    // The result is true although the removal fails in the background: leaving the patient does
    // not depend on it. wait_done also reports true, as it tells that the task has ended and not
    // that it succeeded.
    EXPECT_TRUE(emr.cleanup());
    ASSERT_TRUE(emr.background_cleanup().wait_done(std::chrono::seconds(20)));
    EXPECT_EQ(count("SELECT count(*) FROM clin.encounter WHERE pk = $1", {std::to_string(empty_old)}), 1);
    EXPECT_EQ(count("SELECT count(*) FROM qz.access_log WHERE user_action = $1",
                    {"EMR access: patient [" + std::to_string(patient) + "]"}),
              1);
    // An encounter of 8 days lies far beyond the 6 hours in which one can be continued, so the
    // opening made a new one beside it.
    EXPECT_NE(emr.active_encounter().pk(), empty_old);
    // The direct call also answers true with the bad setting in place, so its result cannot be
    // read as proof that rows were removed.
    EXPECT_TRUE(emr.remove_empty_encounters());
}

TEST_F(ClinicalRecord, EachOpeningGivesItsConnectionBackCleanForTheNext)
{
    const auto anna = add_person("Anna", "Weber");
    const auto ben = add_person("Ben", "Weber");
    add_encounter(ben, "8 days");
    int kept = 0;
    {
        // Held here, so that the opening takes another and gives that back.
        auto held = qzPG2::get_kept_rw_connection();
        // The process id of the server's backend identifies a connection: equal ids mean the same
        // session, which is how the test follows one connection through several openings.
        const int held_pid = held->backend_pid();
        cClinicalRecord emr(anna);
        // The opening has given its connection back by now, and only then is the first one let go.
        // The next request gets the one the opening used, whose id is remembered for the end of
        // the test.
        held.reset();
        kept = qzPG2::get_kept_rw_connection()->backend_pid();
        EXPECT_NE(kept, held_pid);
    }
    // An opening that fails at its last write (the allergy state, after the
    // audit and the new encounter) stores nothing and leaves the connection
    // clean for the next.
    const std::string audits = "SELECT count(*) FROM qz.access_log WHERE user_action = $1";
    // NOT VALID leaves existing rows unchecked, which is needed because Anna's opening has already
    // stored an allergy state that CHECK (false) would reject. New rows are still checked, so
    // Ben's opening fails at that insert.
    dbo("ALTER TABLE clin.allergy_state ADD CONSTRAINT refused CHECK (false) NOT VALID");
    EXPECT_ANY_THROW(cClinicalRecord emr(ben));
    dbo("ALTER TABLE clin.allergy_state DROP CONSTRAINT refused");
    // The one encounter left is the one of 8 days made at the start of the test.
    EXPECT_EQ(encounters_of(ben), 1) << "the new encounter went with the failed opening";
    EXPECT_EQ(count(audits, {"EMR access: patient [" + std::to_string(ben) + "]"}), 0);
    { cClinicalRecord emr(ben); }
    { cClinicalRecord emr(anna); }
    auto conn = qzPG2::get_kept_rw_connection();
    // The same session as before the failure: the failed opening neither lost the connection nor
    // left a transaction open on it, and the two openings after it used it again.
    EXPECT_EQ(conn->backend_pid(), kept);
    EXPECT_FALSE(conn->in_transaction());
    // Anna's record was opened twice. Ben's was opened twice as well, but the audit entry of the
    // failed attempt was rolled back with the rest, so his count is 1.
    EXPECT_EQ(count(audits, {"EMR access: patient [" + std::to_string(anna) + "]"}), 2);
    EXPECT_EQ(count(audits, {"EMR access: patient [" + std::to_string(ben) + "]"}), 1);
    EXPECT_EQ(encounters_of(ben), 2) << "the old empty encounter stays until the record is left";
}

TEST_F(ClinicalRecord, NoDefaultTypeSettingKeepsTheRecordFromOpening)
{
    const auto chart_review = *dbo("SELECT pk::text FROM clin.encounter_type WHERE description = 'chart review'");
    struct cCase {
        std::string setting;
        std::string type;
    };
    // The setting may hold the key of a type or, as in
    // NewEncounterIsAffirmedNowAndTheAccessIsAudited, its description. Whatever matches neither
    // falls back to "in surgery". The third value has 20 digits while the largest 64-bit integer
    // has 19, so turning it into a number must not end the opening with an error.
    const std::vector<cCase> cases = {
        {chart_review, "chart review"},
        {"4711", "in surgery"},                  // a key of no type
        {"99999999999999999999", "in surgery"},  // too long for any key
        {"no such type", "in surgery"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting);
        // The cast fixes the type of the value, and with it the kind of setting that is stored. A
        // number in text form is thus still a text setting.
        dbo("SELECT cfg.set_option('encounter.default_type', $1::text, $2, NULL, $3)", {c.setting, workplace(), me()});
        auto patient = add_person("Anna", "Weber");
        cClinicalRecord emr(patient);
        EXPECT_EQ(emr.active_encounter().payload()["type"].as_text(), c.type);
        EXPECT_EQ(encounters_of(patient), 1);
    }
}

TEST_F(ClinicalRecord, StaleEncountersStayForEveryKindOfData)
{
    struct cCase {
        const char* what;
        std::string fill;  // $1: the stale encounter; items go under an episode filed elsewhere ($2)
        // The allergy state hangs on the encounter alone. Its statement has no $2, and the server
        // refuses a statement given more parameters than it uses, so the flag decides how many are
        // passed.
        bool item = true;
    };
    const std::vector<cCase> cases = {
        {"a performed procedure",
         "INSERT INTO clin.procedure (fk_encounter, fk_episode, narrative) VALUES ($1, $2, 'biopsy')"},
        {"a hospital stay",
         "INSERT INTO clin.hospital_stay (fk_encounter, fk_episode, narrative) VALUES ($1, $2, 'St. Georg')"},
        {"the allergy state", "INSERT INTO clin.allergy_state (fk_encounter) VALUES ($1)", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto patient = add_person("Anna", "Weber");
        auto young = add_encounter(patient, "2 days");
        // The episode is filed under the young encounter. Under the stale one it would keep that
        // encounter by itself, and the case would say nothing about the procedure or the stay.
        const auto episode = std::to_string(add_episode(young, "knee"));
        auto stale = add_encounter(patient, "8 days");
        if (c.item)
            dbo(c.fill, {std::to_string(stale), episode});
        else
            dbo(c.fill, {std::to_string(stale)});
        // An encounter of the same age with no data serves as the control: without it, a clean-up
        // that did nothing would pass as well.
        auto empty = add_encounter(patient, "8 days");
        cClinicalRecord emr(patient);
        EXPECT_TRUE(emr.cleanup());
        ASSERT_TRUE(emr.background_cleanup().wait_done(std::chrono::seconds(20)));
        EXPECT_EQ(count("SELECT count(*) FROM clin.encounter WHERE pk = $1", {std::to_string(stale)}), 1);
        EXPECT_EQ(count("SELECT count(*) FROM clin.encounter WHERE pk = $1", {std::to_string(empty)}), 0)
            << "the clean-up ran";
    }
}

TEST_F(ClinicalRecord, ADatabaseErrorWhileBuildingTheCleanUpKeepsTheAuditAndOpensTheRecord)
{
    auto patient = add_person("Anna", "Weber");
    auto empty_old = add_encounter(patient, "8 days");
    // The time to live stored as a number, which the practice account may
    // not read: reading this one setting fails in the database.
    dbo("SELECT cfg.set_option('encounter.ttl_if_empty', 7::numeric, $1, NULL, $2)", {workplace(), me()});
    // The server already refuses the read of the setting, so this failure comes before there is
    // any removal to run. In AFailingCleanUpKeepsTheAuditAndOpensTheRecord the setting can be read
    // and only its value is bad. Both have to leave the record usable.
    dbo(R"(REVOKE SELECT ON cfg.v_cfg_opts_numeric FROM "qz-staff")");
    cClinicalRecord emr(patient);
    EXPECT_TRUE(emr.cleanup());
    ASSERT_TRUE(emr.background_cleanup().wait_done(std::chrono::seconds(20)));
    EXPECT_EQ(count("SELECT count(*) FROM qz.access_log WHERE user_action = $1",
                    {"EMR access: patient [" + std::to_string(patient) + "]"}),
              1);
    EXPECT_EQ(count("SELECT count(*) FROM clin.encounter WHERE pk = $1", {std::to_string(empty_old)}), 1);
    EXPECT_NE(emr.active_encounter().pk(), empty_old);
    EXPECT_TRUE(emr.remove_empty_encounters());
}

// A switch would leave unsaved edits behind with the old encounter, so both ways of switching
// throw until they are saved.
TEST_F(ClinicalRecord, SwitchingIsRefusedWhileTheActiveEncounterHasChanges)
{
    auto patient = add_person("Anna", "Weber");
    cClinicalRecord emr(patient);
    const auto first = emr.active_encounter().pk();
    // Writing through the index changes only the copy in memory. The encounter counts as modified
    // until save() has stored it.
    emr.active_encounter()["reason_for_encounter"] = "pain";
    EXPECT_THROW(emr.start_new_encounter(), std::invalid_argument);
    // Even the same encounter, freshly loaded, is refused: taking it would replace the edited
    // copy.
    EXPECT_THROW(emr.set_active_encounter(cEncounter::load_existing(first)), std::invalid_argument);
    EXPECT_EQ(emr.active_encounter().pk(), first);
    // Still one encounter, so the refusal comes before a new row is written and not after.
    EXPECT_EQ(encounters_of(patient), 1);
    ASSERT_TRUE(emr.active_encounter().save().ok());
    _switched = 0;
    emr.start_new_encounter();
    EXPECT_NE(emr.active_encounter().pk(), first);
    EXPECT_EQ(_switched, 1);
}

TEST_F(ClinicalRecord, ChangesByOthersReloadTheActiveEncounter)
{
    auto patient = add_person("Anna", "Weber");
    cClinicalRecord emr(patient);
    const auto pk = std::to_string(emr.active_encounter().pk());

    // Another encounter of the patient changed: nothing to do.
    add_encounter(patient, "1 day");
    // Called directly, the re-read is done when the call returns. The active encounter's own row
    // has not changed, so no signal goes out.
    emr.on_encounter_mod_db();
    EXPECT_EQ(_modified, 0);

    // Through the signal, as the listener sends it, queued to the GUI thread.
    dbo("UPDATE clin.encounter SET reason_for_encounter = 'fever' WHERE pk = $1", {pk});
    // Empties the queue, so that the counts below are those of the signals sent from here on.
    qzGuiBroker::run_pending_calls();
    encounter_changed(patient + 1000);
    EXPECT_EQ(qzGuiBroker::run_pending_calls(), 0u) << "another patient's change is not queued";
    // The way of a remote change has three steps: the signal queues a call for the GUI thread,
    // that call has a worker read the row, and the worker's answer is queued again and taken on
    // the GUI thread. _modified rises only with the last, which is why it is still 0 after the
    // first run.
    encounter_changed(patient);
    EXPECT_EQ(_modified, 0) << "not on the sender's thread";
    EXPECT_EQ(qzGuiBroker::run_pending_calls(), 1u);
    EXPECT_EQ(_modified, 0) << "read on a worker, taken when it answers";
    EXPECT_TRUE(run_until([&] { return _modified == 1; }));
    EXPECT_EQ(emr.active_encounter().payload()["reason_for_encounter"].as_text(), "fever");

    // Local changes are kept.
    emr.active_encounter()["assessment_of_encounter"] = "better";
    dbo("UPDATE clin.encounter SET reason_for_encounter = 'cough' WHERE pk = $1", {pk});
    // The direct call throws when there are unsaved edits. Over the signal the same situation ends
    // as a status message, as the test
    // AChangeElsewhereOfTheEncounterBeingEditedKeepsTheEditsAndTellsTheUser shows.
    EXPECT_THROW(emr.on_encounter_mod_db(), std::invalid_argument);
    EXPECT_EQ(emr.active_encounter().payload()["reason_for_encounter"].as_text(), "fever");
    EXPECT_EQ(emr.active_encounter().payload()["assessment_of_encounter"].as_text(), "better");
    EXPECT_EQ(_modified, 1);
}

// The re-read answers after the patient was left (the record cleaned up on
// the change): its row is dropped, nobody is told.
TEST_F(ClinicalRecord, AReReadOfTheEncounterThatAnswersAfterThePatientWasLeftIsDropped)
{
    auto patient = add_person("Anna", "Weber");
    cClinicalRecord emr(patient);
    const auto pk = std::to_string(emr.active_encounter().pk());
    dbo("UPDATE clin.encounter SET reason_for_encounter = 'fever' WHERE pk = $1", {pk});
    encounter_changed(patient);
    EXPECT_EQ(qzGuiBroker::run_pending_calls(), 1u);
    // The worker's answer waits for the GUI thread.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // This loop only watches the queue. run_until would also run the answer, and the answer has to
    // be still waiting when the record is left.
    while (qzGuiBroker::pending_calls() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_GT(qzGuiBroker::pending_calls(), 0u);
    EXPECT_TRUE(emr.cleanup());
    ASSERT_TRUE(emr.background_cleanup().wait_done(std::chrono::seconds(20)));
    // Now the late answer gets its turn. The record object still exists, so it is the clean-up,
    // and not its destruction, that has to make the answer void.
    qzGuiBroker::run_pending_calls();
    EXPECT_EQ(_modified, 0);
    EXPECT_TRUE(emr.active_encounter().payload()["reason_for_encounter"].is_null());
}

TEST_F(ClinicalRecord, AChangeElsewhereOfTheEncounterBeingEditedKeepsTheEditsAndTellsTheUser)
{
    // The GUI's runner: tasks wait for the event loop, and what one throws
    // would reach the loop's error handler (the bug-report dialog).
    std::deque<std::function<void()>> loop;
    // The calls go into a local deque instead of the broker's own queue, so drain has to be handed
    // to run_until below in place of run_pending_calls.
    qzGuiBroker::set_call_after([&loop](std::function<void()> fn) { loop.push_back(std::move(fn)); });
    std::vector<std::string> escaped;
    auto drain = [&] {
        std::size_t ran = 0;
        while (!loop.empty()) {
            // Each task is taken out of the deque before it runs, because a task may queue further
            // ones. Those are run in the same pass and are part of the count returned.
            auto task = std::move(loop.front());
            loop.pop_front();
            ++ran;
            try {
                task();
            } catch (const std::exception& e) {
                // Collected instead of passed on, so that the rest of the queue still runs and the
                // test can state at the end that nothing escaped.
                escaped.emplace_back(e.what());
            }
        }
        return ran;
    };
    std::vector<std::string> status;
    // Declared after status, so the connection ends before the vector its handler writes to.
    qzDispatcher::cConnection on_status(
        [&status](const qzDispatcher::cKwargs& kw) {
            status.push_back(qzDispatcher::kw_get<std::string>(kw, "msg").value_or("<no msg>"));
        },
        {.signal = "statustext"});

    auto patient = add_person("Anna", "Weber");
    cClinicalRecord emr(patient);
    const auto pk = std::to_string(emr.active_encounter().pk());
    // The edit and the change from outside touch different fields. They are not merged: the edited
    // field stays and the other one keeps its old null value until the encounter is read again.
    emr.active_encounter()["assessment_of_encounter"] = "better";
    dbo("UPDATE clin.encounter SET reason_for_encounter = 'cough' WHERE pk = $1", {pk});
    encounter_changed(patient);
    EXPECT_TRUE(run_until([&] { return !status.empty(); }, drain));

    EXPECT_EQ(escaped, std::vector<std::string>{});
    ASSERT_EQ(status.size(), 1u);
    EXPECT_THAT(status[0], ::testing::HasSubstr("changed on another workstation"));
    EXPECT_TRUE(emr.active_encounter().is_modified());
    EXPECT_EQ(emr.active_encounter().payload()["assessment_of_encounter"].as_text(), "better");
    EXPECT_TRUE(emr.active_encounter().payload()["reason_for_encounter"].is_null());
    EXPECT_EQ(_modified, 0);

    // Once the edits are given up, the next change reloads as usual.
    ASSERT_TRUE(emr.active_encounter().refetch_payload(true));
    dbo("UPDATE clin.encounter SET reason_for_encounter = 'fever' WHERE pk = $1", {pk});
    encounter_changed(patient);
    EXPECT_TRUE(run_until([&] { return _modified == 1; }, drain));
    EXPECT_EQ(escaped, std::vector<std::string>{});
    EXPECT_EQ(status.size(), 1u);
    EXPECT_EQ(_modified, 1);
    EXPECT_EQ(emr.active_encounter().payload()["reason_for_encounter"].as_text(), "fever");
}

TEST_F(ClinicalRecord, AnEpisodeOrAllergyThatCannotTakeItsOpenStateIsReported)
{
    auto patient = add_person("Anna", "Weber");
    cClinicalRecord emr(patient);
    // The issue and the episode bear the names under which add_allergy files an allergy to latex,
    // so the call further down finds this open episode and has to close it.
    auto issue = emr.add_health_issue("allergies/intolerances");
    auto episode = emr.add_episode("latex", issue.pk(), true).value();
    // Changed elsewhere meanwhile, as the store sees it: no row updated.
    dbo(R"(CREATE FUNCTION public.skip_row() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RETURN NULL; END; $$)");
    dbo("CREATE TRIGGER skip_row BEFORE UPDATE ON clin.episode FOR EACH ROW EXECUTE FUNCTION public.skip_row()");

    // The episode exists already, so this call only has to change its open state. It reports the
    // conflict instead of handing back an episode that is still open.
    auto closed = emr.add_episode("latex", issue.pk(), false);
    ASSERT_FALSE(closed.ok());
    EXPECT_EQ(closed.kind(), qzResult::eFailure::conflict);
    // An allergy goes under its closed episode: not under one left open.
    auto allergy = emr.add_allergy("latex", std::string("allergy"));
    ASSERT_FALSE(allergy.ok());
    EXPECT_EQ(allergy.kind(), qzResult::eFailure::conflict);
    EXPECT_THAT(allergy.message(), ::testing::HasSubstr("[latex] could not be closed"));
    // The refused close also keeps the allergy out: no row under the episode, and the episode open
    // as before.
    EXPECT_EQ(count("SELECT count(*) FROM clin.allergy WHERE fk_episode = $1", {std::to_string(episode.pk())}), 0);
    EXPECT_EQ(count("SELECT count(*) FROM clin.episode WHERE pk = $1 AND is_open", {std::to_string(episode.pk())}),
              1);
}

TEST_F(ClinicalRecord, WritersFileUnderTheActiveEncounter)
{
    auto patient = add_person("Anna", "Weber");
    cClinicalRecord emr(patient);
    const auto enc = emr.active_encounter().pk();
    auto issue = emr.add_health_issue("Asthma");
    // A second call with the same name gives back the existing issue. The episode below behaves
    // the same way under its issue.
    EXPECT_EQ(emr.add_health_issue("Asthma").pk(), issue.pk());
    auto episode = emr.add_episode("attack", issue.pk(), true).value();
    EXPECT_EQ(episode.payload()["pk_encounter"].as_int(), enc);
    EXPECT_EQ(emr.add_episode("attack", issue.pk(), true).value().pk(), episode.pk());

    // Text made of blanks and line breaks only is no note: nothing is stored and the result is
    // empty.
    EXPECT_FALSE(emr.add_clin_narrative(" \n ", "s", episode));
    // Four notes go in and two rows come out. The "o" note is blank and left out, the one without
    // a category is stored, and "S" is the same category as "s", so its "wheezing" repeats the
    // first note and is not stored again.
    EXPECT_TRUE(emr.add_notes({{"s", "wheezing"}, {"o", "  "}, {std::nullopt, "inhaler prescribed"}, {"S", "wheezing"}},
                              episode.pk()));
    EXPECT_EQ(count("SELECT count(*) FROM clin.clin_narrative WHERE fk_encounter = $1", {std::to_string(enc)}), 2);

    auto elsewhere = add_encounter(patient, "1 day");
    // An encounter given by the caller takes the place of the active one.
    emr.add_notes({{"p", "review"}}, episode.pk(), elsewhere);
    EXPECT_EQ(count("SELECT count(*) FROM clin.clin_narrative WHERE fk_encounter = $1", {std::to_string(elsewhere)}),
              1);
}

// What an editor of the Notes page saves goes in whole or not at all: a
// note that the server refuses last leaves no note, no episode, no summary
// and no closed episode behind, and the same save then goes through.
TEST_F(ClinicalRecord, ProgressNoteThatFailsAtItsLastNoteStoresNothing)
{
    // Only the function is made here, once for both cases. The trigger that calls it is created
    // and dropped inside the loop, so that the same note is refused first and accepted afterwards.
    dbo(R"(CREATE FUNCTION public.refuse_note() RETURNS trigger LANGUAGE plpgsql AS
           $$ BEGIN IF NEW.narrative = 'refused last' THEN RAISE EXCEPTION 'refused'; END IF; RETURN NEW; END; $$)");
    const std::string trigger = "CREATE TRIGGER refuse_note BEFORE INSERT ON clin.clin_narrative "
                                "FOR EACH ROW EXECUTE FUNCTION public.refuse_note()";
    // The refused note stands last, so the writes before it have been made when the error comes
    // and there is something to take back. The blank "o" note is not stored, which makes 3 the
    // full count.
    const std::vector<std::pair<qzClinNarrative::cSoapCat, std::string>> notes = {
        {"s", "cough for a week"}, {"o", " "}, {"a", "bronchitis"}, {"p", "refused last"}};
    struct cCase {
        const char* what;
        bool new_problem;
    };
    for (const auto& c : std::vector<cCase>{{"a new problem under an issue, its running episode closed", true},
                                            {"an existing episode with a new summary", false}}) {
        SCOPED_TRACE(c.what);
        auto patient = add_person("Anna", "Weber");
        const auto enc = add_encounter(patient);
        const auto issue = std::stoll(*dbo("INSERT INTO clin.health_issue (description, fk_encounter) "
                                           "VALUES ('lungs', $1) RETURNING pk",
                                           {std::to_string(enc)}));
        const auto running = add_episode(enc, "earlier cough", true, std::to_string(issue));
        cProgressNote note{.encounter = enc, .notes = notes, .summary = "summary now"};
        if (c.new_problem) {
            note.new_episode = "cough";
            note.issue = issue;
            note.close_running = running;
        } else {
            note.episode = qzEMRStructItems::cEpisode::load_existing(running);
        }
        // Reads as notes / episodes / state of the running episode, with the summary after the
        // colon and "-" for none. "0/1/true:-" is a patient with no notes and one open episode
        // without a summary.
        auto state = [&] {
            return *dbo("SELECT (SELECT count(*) FROM clin.clin_narrative n JOIN clin.encounter e "
                        "ON e.pk = n.fk_encounter WHERE e.fk_patient = $1) || '/' || "
                        "(SELECT count(*) FROM clin.episode ep JOIN clin.encounter e ON e.pk = ep.fk_encounter "
                        "WHERE e.fk_patient = $1) || '/' || (SELECT is_open || ':' || coalesce(summary, '-') "
                        "FROM clin.episode WHERE pk = $2)",
                        {std::to_string(patient), std::to_string(running)});
        };
        EXPECT_EQ(state(), "0/1/true:-");

        dbo(trigger);
        // An error of the server comes out as an exception, while an episode changed elsewhere
        // comes back as a failed result. Callers have to handle both.
        EXPECT_THROW(store_progress_note(note), qzPG2::cDatabaseError);
        EXPECT_EQ(state(), "0/1/true:-") << "nothing of the note";
        dbo("DROP TRIGGER refuse_note ON clin.clin_narrative");

        // The same note object is given again, unchanged. A failed save must therefore leave it
        // fit for another try, including the episode it holds in the second case.
        auto stored = store_progress_note(note);
        ASSERT_TRUE(stored.ok()) << stored.message();
        EXPECT_EQ(stored.value().notes, 3u);
        if (c.new_problem) {
            // Three notes and two episodes, the running one closed. Its summary is still "-"
            // because the new summary belongs to the new episode, which is checked below.
            EXPECT_EQ(state(), "3/2/false:-");
            const auto& made = stored.value().episode;
            EXPECT_NE(made.pk(), running);
            EXPECT_EQ(made.payload()["pk_health_issue"].as_int(), issue);
            EXPECT_TRUE(made.is_open());
            EXPECT_EQ(made.payload()["summary"], qzValue::cValue("summary now"));
            // The episode handed back matches its stored row, so the caller can go on editing it
            // without reading it again.
            EXPECT_FALSE(made.is_modified());
        } else {
            EXPECT_EQ(state(), "3/1/true:summary now");
            EXPECT_EQ(stored.value().episode.pk(), running);
        }
        // Saved again, the same notes are not stored twice.
        note.episode = stored.value().episode;
        ASSERT_TRUE(store_progress_note(note).ok());
        EXPECT_THAT(state(), ::testing::StartsWith("3/"));
    }
}

// The problem changed on another workstation while the user wrote: the
// save is the conflict, and nothing of it is stored.
TEST_F(ClinicalRecord, ProgressNoteOfAnEpisodeChangedElsewhereIsTheConflict)
{
    auto patient = add_person("Anna", "Weber");
    const auto enc = add_encounter(patient);
    const auto pk = add_episode(enc, "cough");
    // The episode is loaded before the update below, so the note carries the version the user saw.
    // That is how the save notices that the row has moved on.
    cProgressNote note{.encounter = enc, .notes = {{"s", "worse"}}, .summary = "mine",
                       .episode = qzEMRStructItems::cEpisode::load_existing(pk)};
    dbo("UPDATE clin.episode SET summary = 'theirs' WHERE pk = $1", {std::to_string(pk)});
    auto stored = store_progress_note(note);
    ASSERT_FALSE(stored.ok());
    EXPECT_EQ(stored.kind(), qzResult::eFailure::conflict);
    // Neither half of the save may remain: the note is absent and the summary is still the one
    // written elsewhere.
    EXPECT_EQ(count("SELECT count(*) FROM clin.clin_narrative WHERE fk_episode = $1", {std::to_string(pk)}), 0);
    EXPECT_EQ(*dbo("SELECT summary FROM clin.episode WHERE pk = $1", {std::to_string(pk)}), "theirs");
}


// The rule both progress-note inputs follow for a new open episode under an
// issue (one running episode per issue), and the notebooked input's store:
// under the episode as the user settled it, whole or not at all.
TEST_F(ClinicalRecord, ANewEpisodeUnderAnIssueThatRunsOneIsSettledFirstAndABundleStoresWholeOrNothing)
{
    using eSettle = qzClinicalRecord::cNewEpisodeUnderIssue::eSettle;
    auto patient = add_person("Anna", "Weber");
    const auto enc = add_encounter(patient);
    auto issue_named = [&](const std::string& name) {
        return std::stoll(*dbo("INSERT INTO clin.health_issue (description, fk_encounter) VALUES ($1, $2) RETURNING pk",
                               {name, std::to_string(enc)}));
    };
    const auto knee = issue_named("knee");
    const auto lungs = issue_named("lungs");
    const auto running = add_episode(enc, "earlier cough", true, std::to_string(lungs));
    struct cCase {
        const char* what;
        std::int64_t issue;
        int ttl_days;
        eSettle settle;
        std::optional<std::int64_t> running;
    };
    // The age of the running episode is measured against ttl_days. It was made a moment ago, so
    // with 60 days it is recent and the user is asked, while with 0 days it has already expired.
    // The running episode is named in both cases, since the caller needs it to close it.
    const std::vector<cCase> cases = {
        {"the issue runs none", knee, 60, eSettle::nothing, std::nullopt},
        {"a recent one: the user is asked", lungs, 60, eSettle::ask, running},
        {"an expired one: closed unasked", lungs, 0, eSettle::close_expired, running},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The rule only decides and changes nothing: the third case still finds the episode
        // running after the second, and the state below still shows it open.
        const auto rule = qzClinicalRecord::new_episode_under_issue(c.issue, c.ttl_days);
        EXPECT_EQ(rule.settle, c.settle);
        EXPECT_EQ(rule.running ? std::optional(rule.running->episode.pk()) : std::nullopt, c.running);
        EXPECT_EQ(rule.issue_name, c.issue == knee ? "knee" : "lungs");
        EXPECT_EQ(rule.ttl_days, c.ttl_days);
    }

    // The user closed the running one; the server refuses the popups' entry.
    qzClinicalRecord::cBundleNote note{.patient = patient,
                                       .encounter = enc,
                                       .bundle = {{.soap = "s", .text = "wheezing"}, {.soap = "p", .text = "inhaler"}},
                                       .new_episode = "asthma",
                                       .issue = lungs,
                                       .close_running = running,
                                       .entries = {qzClinicalRecord::cNoteHealthIssue{.description = "hay fever",
                                                                                      .laterality = "x"}}};
    auto state = [&] {
        return *dbo("SELECT (SELECT count(*) FROM clin.clin_narrative n JOIN clin.encounter e "
                    "ON e.pk = n.fk_encounter WHERE e.fk_patient = $1) || '/' || "
                    "(SELECT count(*) FROM clin.episode ep JOIN clin.encounter e ON e.pk = ep.fk_encounter "
                    "WHERE e.fk_patient = $1) || '/' || (SELECT is_open::text FROM clin.episode WHERE pk = $2)",
                    {std::to_string(patient), std::to_string(running)});
    };
    ASSERT_EQ(state(), "0/1/true");
    // The refusal by the server comes back as a result here, where store_progress_note throws.
    // entry_failed tells the caller that the entry was at fault and not the notes, so the user can
    // be sent to the right place.
    const auto refused = qzClinicalRecord::store_bundle_note(note);
    ASSERT_FALSE(refused.stored.ok());
    EXPECT_EQ(refused.stored.kind(), qzResult::eFailure::refused);
    EXPECT_TRUE(refused.entry_failed);
    EXPECT_EQ(state(), "0/1/true") << "nothing of it: no note, no episode, the running one still open";
    EXPECT_EQ(dbo("SELECT count(*)::text FROM clin.health_issue WHERE description = 'hay fever'"), "0");

    // With only the laterality of the entry corrected, the same bundle goes through, so the
    // refused attempt left nothing behind that stands in its way.
    std::get<qzClinicalRecord::cNoteHealthIssue>(note.entries[0]).laterality = "s";
    const auto answer = qzClinicalRecord::store_bundle_note(note);
    ASSERT_TRUE(answer.stored.ok()) << answer.stored.message();
    const auto& stored = answer.stored;
    EXPECT_FALSE(answer.entry_failed);
    EXPECT_EQ(stored.value().notes, 2u);
    // Two notes, and two episodes: the running one, now closed, and the new "asthma".
    EXPECT_EQ(state(), "2/2/false");
    EXPECT_EQ(dbo("SELECT laterality FROM clin.health_issue WHERE description = 'hay fever'"), "s")
        << "the entry with the notes";
    // The new episode belongs to the lungs issue and is open, so the issue again has one running
    // episode.
    EXPECT_EQ(dbo("SELECT fk_health_issue::text || ':' || is_open::text FROM clin.episode WHERE pk = $1",
                  {std::to_string(stored.value().episode)}),
              std::to_string(lungs) + ":true");
}

TEST_F(ClinicalRecord, TheOpeningAndANoteSaveRunTheirStatementsPreparedOnTheKeptConnection)
{
    // The statements the kept connection has prepared for itself.
    auto prepared_now = [](int& pid) {
        // pg_prepared_statements lists only the statements of the session that asks, so the query
        // has to run on the kept connection itself. The pid goes out with the list to show that
        // two lists come from the same session.
        auto conn = qzPG2::get_kept_rw_connection();
        pid = conn->backend_pid();
        // The backslashes make the underscores literal, as LIKE takes a bare underscore for any
        // character.
        auto r = qzPG2::run_rw_queries(
            {qzPG2::cQuery("SELECT statement FROM pg_prepared_statements WHERE name LIKE 'qz\\_once\\_%'")},
            {.link_obj = conn, .return_data = true});
        // Ends the transaction of this read, so that the connection goes back without one open.
        conn->commit();
        std::vector<std::string> prepared;
        for (const auto& row : *r.rows) prepared.push_back(row[0].as_text());
        return prepared;
    };
    // The read-back of a row by its key, as the server was sent it.
    auto by_key = [](const std::string& cmd) {
        // Binding gives the text that is sent to the server, so it can be compared whole with the
        // list. The key 1 is only there to have a value to bind.
        return qzPG2::bind_query(qzPG2::cQuery(cmd, qzPG2::cArgs{qzValue::cValue(std::int64_t(1))})).sql;
    };
    using ::testing::Contains;
    using ::testing::HasSubstr;

    // The first opening makes the user's settings of encounters, on a
    // connection of their own while the opening holds the kept one.
    { cClinicalRecord first(add_person("Ben", "Weber")); }
    const auto anna = add_person("Anna", "Weber");
    std::int64_t encounter = 0;
    {
        cClinicalRecord emr(anna);
        encounter = emr.active_encounter().pk();
    }
    int opened_on = 0;
    auto prepared = prepared_now(opened_on);
    // The read-back is matched as a whole statement, the writes below only by a part of their
    // text, so their column lists can change without touching this test.
    EXPECT_THAT(prepared, Contains(by_key(cEncounter::info().cmd_fetch_payload)));
    for (const char* part : {"qz.log_access2emr", "INSERT INTO clin.encounter", "INSERT INTO clin.allergy_state",
                             "FROM clin.v_pat_allergy_state"})
        EXPECT_THAT(prepared, Contains(HasSubstr(part))) << part;

    const auto episode = add_episode(encounter, "cough");
    ASSERT_TRUE(qzClinNarrative::create_clin_narrative("dry cough", std::string("s"), episode, encounter));
    int saved_on = 0;
    prepared = prepared_now(saved_on);
    // Prepared statements live and end with their session. Only because the note's save ran on the
    // same connection can the last line expect the opening's statements to be still in the list.
    EXPECT_EQ(saved_on, opened_on) << "the note goes on the connection the opening left";
    EXPECT_THAT(prepared, Contains(by_key(qzClinNarrative::cNarrative::info().cmd_fetch_payload)));
    EXPECT_THAT(prepared, Contains(HasSubstr("INSERT INTO clin.clin_narrative")));
    EXPECT_THAT(prepared, Contains(HasSubstr("qz.log_access2emr"))) << "the opening's stay";
}

}  // namespace
