// The road of one request through the layers, as the client takes it: a
// person is searched and made the active patient, the record opens with its
// active encounter, a note is saved under a new episode, and another
// workstation's listener hears of it with the patient's key.

#include "test_qzEMRSupport.hpp"

#include "qzBackendListener.hpp"
#include "qzClinicalRecord.hpp"
#include "qzDispatcher.hpp"
#include "qzGuiBroker.hpp"
#include "qzPersonPatient.hpp"
#include "qzPersonSearch.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

namespace {

// What set_active_patient and run_pending_calls act on is not a member of the fixture, so
// destroying the fixture does not reset it. TearDown has to do that, or the next test in this
// process would start with Greta still active.
class TheRoadOfARequest : public qzEMRTest::cEMRFixture {
protected:
    void TearDown() override
    {
        // The order matters: calls queued by unsetting the patient still run in the next step, and
        // both happen before the base class takes its own set-up down.
        qzPerson::set_active_patient(qzPerson::unset_patient);
        qzGuiBroker::run_pending_calls();
        qzEMRTest::cEMRFixture::TearDown();
    }
};

TEST_F(TheRoadOfARequest, SearchActivateWriteAndAnotherWorkstationHears)
{
    // A near miss for the search: same first name, and a last name that also starts with "ols".
    // Only the "b" in "olsberg" tells the two apart.
    add_person("Greta", "Olsen", "f", "1966-04-02 11:11:11+02");
    const auto greta = add_person("Greta", "Olsberg", "f", "1971-08-19 11:11:11+02");

    auto found = qzPersonSearch::cPatientSearcher_SQL().get_patients("olsberg, gre");
    ASSERT_TRUE(found.has_value());
    ASSERT_EQ(found->size(), 1u);
    ASSERT_EQ(found->front()->ID(), greta);

    qzClinicalRecord::reset_func_ask_user();
    std::vector<std::int64_t> selected;
    qzDispatcher::cConnection on_selection(
        [&](const qzDispatcher::cKwargs& kw) {
            // A signal without the key records -1 instead of being skipped, so it fails the
            // comparison below.
            selected.push_back(qzDispatcher::kw_get<std::int64_t>(kw, "pk_identity").value_or(-1));
        },
        {.signal = "post_patient_selection"});
    ASSERT_TRUE(qzPerson::set_active_patient(found->front()));
    // Nothing is pumped or awaited in between, so the signal has to arrive during
    // set_active_patient, and exactly once.
    EXPECT_EQ(selected, std::vector<std::int64_t>{greta});
    qzPerson::qzCurrentPatient current;
    ASSERT_EQ(current.pk_identity(), greta);

    // Another workstation with the same patient open.
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> heard;
    qzDispatcher::cConnection on_note(
        [&](const qzDispatcher::cKwargs& kw) {
            // The test thread later sleeps on cv, so the callback may run on another thread; the
            // mutex guards heard between the two.
            std::lock_guard lock(mutex);
            // This signal carries the key as text, unlike the integer in post_patient_selection,
            // hence the comparison with std::to_string(greta).
            heard.push_back(qzDispatcher::kw_get<std::string>(kw, "pk_identity").value_or("?"));
            cv.notify_all();
        },
        {.signal = "clin_narrative_mod_db"});
    // The listener must exist before the note is written, since PostgreSQL does not keep
    // notifications for sessions that start listening later. Being declared last of these locals,
    // it is also destroyed first when an ASSERT returns early, while the handler's data still
    // exists.
    qzBackendListener::cListener listener(qzPG2::get_raw_connection({.dsn = _scratch.dsn()}),
                                          {.pk_identity = std::to_string(greta)});

    auto emr = current.patient()->get_emr();
    ASSERT_TRUE(emr);
    EXPECT_EQ(emr.get(), current.patient()->get_emr().get()) << "the record opens once per patient";
    const auto encounter = emr->active_encounter().pk();
    EXPECT_EQ(count("SELECT count(*) FROM clin.encounter WHERE pk = $1 AND fk_patient = $2",
                    {std::to_string(encounter), std::to_string(greta)}),
              1);

    // value() throws if no episode was made, which ends the test here rather than saving a note
    // without one.
    auto episode = emr->add_episode("sore throat", std::nullopt, true).value();
    auto note = emr->add_clin_narrative("sore throat since two days", "s", episode);
    ASSERT_TRUE(note);
    EXPECT_EQ(count("SELECT count(*) FROM clin.v_pat_narrative n JOIN clin.episode ep ON ep.pk = n.pk_episode "
                    "WHERE n.pk_patient = $1 AND n.pk_encounter = $2 AND ep.description = 'sore throat' "
                    "AND n.narrative = 'sore throat since two days' AND ep.is_open",
                    {std::to_string(greta), std::to_string(encounter)}),
              1);
    {
        std::unique_lock lock(mutex);
        // The predicate is checked before sleeping, so a notification that came in before this
        // line is not missed. The enclosing block releases the mutex before shutdown(), so a late
        // callback can still take it.
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return !heard.empty(); }));
        EXPECT_EQ(heard.front(), std::to_string(greta));
    }
    listener.shutdown();
}

}  // namespace
