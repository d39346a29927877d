// The active patient against the schema: the order of a switch (callbacks,
// signals, the record opened before the views are told), the lock, vetoes,
// forced reloads, unsetting, the mend after a failed switch, the kinds of
// person set_active_patient takes, and the re-read when another session
// changes the active person.

#include "test_qzPersonSupport.hpp"

#include "qzBackendListener.hpp"
#include "qzGuiBroker.hpp"
#include "qzDocuments.hpp"
#include "qzPersonPatient.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <atomic>
#include <future>
#include <thread>

using namespace qzPerson;
using qzClinicalRecord::cClinicalRecord;
using qzDispatcher::cKwargs;
using qzValue::cValue;

namespace qzPersonPatient_test {

// Stands in for the clinical record, whose class comes with its own module:
// the patient only keeps and hands back the pointer, so the record's
// address carries a stand-in and nothing dereferences it as a record.
struct cFakeRecord {
    std::int64_t pk_patient;
    int cleanups = 0;
};

cFakeRecord& fake(cClinicalRecord& record)
{
    return *reinterpret_cast<cFakeRecord*>(&record);
}
cFakeRecord& fake(const std::shared_ptr<cClinicalRecord>& record)
{
    return fake(*record);
}

class ActivePatient : public qzPersonTest::cPersonFixture {
protected:
    void SetUp() override
    {
        qzPersonTest::cPersonFixture::SetUp();
        qzGuiBroker::set_call_after({});
        qzGuiBroker::run_pending_calls();
        set_emr_opener(
            [this](cPatient& patient) -> std::shared_ptr<cClinicalRecord> {
                ++_opens;
                if (_fail_open) throw std::runtime_error("cannot open record of " + std::to_string(patient.ID()));
                auto record = std::make_shared<cFakeRecord>(cFakeRecord{patient.ID()});
                return {record, reinterpret_cast<cClinicalRecord*>(record.get())};
            },
            [](cClinicalRecord& record) { ++fake(record).cleanups; });
        reset_holder();
        for (const char* signal : {"pre_patient_selection", "post_patient_selection", "patient_locked",
                                   "patient_unlocked"})
            _receivers.emplace_back([this](const cKwargs& kw) { note(kw); },
                                    qzDispatcher::cConnectOptions{.signal = signal});
        _anna = add_person("Anna", "Weber");
        _paul = add_person("Paul", "Berg", "m");
    }
    void TearDown() override
    {
        _receivers.clear();
        // Callbacks stay registered for the process: they must not veto
        // what later tests do.
        for (auto& on : _callbacks_on) *on = false;
        reset_holder();
        set_emr_opener({});
        set_document_folder_opener({});
        qzPersonTest::cPersonFixture::TearDown();
    }

    static void reset_holder()
    {
        qzCurrentPatient holder;
        holder.force_unlock();
        (void)qzCurrentPatient(unset_patient);
    }

    // Registers a callback that is live until the test ends.
    void add_callback(std::function<bool()> fn, const std::string& name)
    {
        auto on = std::make_shared<bool>(true);
        _callbacks_on.push_back(on);
        qzCurrentPatient().register_pre_selection_callback(
            [on, fn](cPreSelectionAnswer answer) { answer(!*on || fn()); }, name);
    }
    // Registers a callback that keeps its answer for the test to give.
    void add_late_callback(std::function<void(cPreSelectionAnswer)> keep, const std::string& name)
    {
        auto on = std::make_shared<bool>(true);
        _callbacks_on.push_back(on);
        qzCurrentPatient().register_pre_selection_callback(
            [on, keep](cPreSelectionAnswer answer) {
                if (!*on) return answer(true);
                keep(std::move(answer));
            },
            name);
    }

    // "pre:<key>", "post:<key>" (None: no key), "locked", "unlocked".
    void note(const cKwargs& kw)
    {
        const auto signal = *qzDispatcher::kw_get<std::string>(kw, "signal");
        if (signal == "patient_locked" || signal == "patient_unlocked") {
            _journal.push_back(signal.substr(8));
            return;
        }
        const auto sender = qzDispatcher::kw_get<qzDispatcher::cSender>(kw, "sender");
        EXPECT_TRUE(sender && *sender == qzCurrentPatient::holder_sender()) << signal;
        const auto key = qzDispatcher::kw_get<std::int64_t>(kw, "pk_identity");
        const std::string what = signal == "pre_patient_selection" ? "pre:" : "post:";
        _journal.push_back(what + (key ? std::to_string(*key) : "None"));
        // Who the holder holds while the views are told, and whether the
        // record had been opened by then.
        const auto held = qzCurrentPatient().pk_identity();
        _held_at_signal.push_back(held ? std::to_string(*held) : "None");
        _opens_at_signal.push_back(_opens);
    }
    std::vector<std::string> take_journal() { return std::exchange(_journal, {}); }

    std::string key(std::int64_t pk) const { return std::to_string(pk); }

    std::int64_t _anna = 0;
    std::int64_t _paul = 0;
    int _opens = 0;
    bool _fail_open = false;
    std::vector<std::string> _journal;
    std::vector<std::string> _held_at_signal;
    std::vector<int> _opens_at_signal;
    std::vector<std::shared_ptr<bool>> _callbacks_on;
    std::vector<qzDispatcher::cConnection> _receivers;
};

}  // namespace qzPersonPatient_test
using namespace qzPersonPatient_test;

TEST_F(ActivePatient, SwitchTellsTheViewsAroundOpeningTheRecord)
{
    auto anna = cPatient::load_shared(_anna);
    ASSERT_TRUE(set_active_patient(anna));
    EXPECT_EQ(take_journal(), (std::vector<std::string>{"pre:None", "post:" + key(_anna)}));
    // The record is open before post_patient_selection goes out.
    EXPECT_EQ(_opens_at_signal, (std::vector<int>{0, 1}));
    qzCurrentPatient holder;
    EXPECT_TRUE(holder.connected());
    EXPECT_EQ(holder.patient(), anna);
    EXPECT_EQ(holder["lastnames"].as_text(), "Weber");
    EXPECT_EQ(fake(anna->get_emr()).pk_patient, _anna);
    EXPECT_EQ(anna->get_emr(), anna->get_emr());
    EXPECT_EQ(_opens, 1);

    // The same person again, even as another object: nothing happens.
    EXPECT_TRUE(set_active_patient(cPatient::load_shared(_anna)));
    EXPECT_TRUE(take_journal().empty());
    EXPECT_EQ(holder.patient(), anna);

    // To another person: the old one is still held while the views store
    // their edits, and its record is cleaned up.
    _held_at_signal.clear();
    ASSERT_TRUE(set_active_patient(cIdentity::load_existing(_paul)));
    EXPECT_EQ(take_journal(), (std::vector<std::string>{"pre:" + key(_anna), "post:" + key(_paul)}));
    EXPECT_EQ(_held_at_signal, (std::vector<std::string>{key(_anna), key(_paul)}));
    EXPECT_EQ(fake(anna->get_emr()).cleanups, 1);
    EXPECT_EQ(holder.pk_identity(), _paul);
    EXPECT_NE(holder.patient(), anna);
    EXPECT_EQ(_opens, 2);
}

TEST_F(ActivePatient, ForcedReloadRunsTheWholeSwitchForTheSamePerson)
{
    auto anna = cPatient::load_shared(_anna);
    ASSERT_TRUE(set_active_patient(anna));
    auto first_record = anna->get_emr();
    take_journal();

    // The same object keeps its record.
    ASSERT_TRUE(set_active_patient(anna, {.forced_reload = true}));
    EXPECT_EQ(take_journal(), (std::vector<std::string>{"pre:" + key(_anna), "post:" + key(_anna)}));
    EXPECT_EQ(anna->get_emr(), first_record);
    EXPECT_EQ(fake(first_record).cleanups, 1);
    EXPECT_EQ(_opens, 1);

    // A new object of the same person brings a new record.
    auto again = cPatient::load_shared(_anna);
    ASSERT_TRUE(set_active_patient(again, {.forced_reload = true}));
    EXPECT_EQ(take_journal(), (std::vector<std::string>{"pre:" + key(_anna), "post:" + key(_anna)}));
    EXPECT_EQ(qzCurrentPatient().patient(), again);
    EXPECT_NE(again->get_emr(), first_record);
    EXPECT_EQ(_opens, 2);
}

TEST_F(ActivePatient, UnsettingAsksTheCallbacksOnlyWhileAPatientIsActive)
{
    int asked = 0;
    add_callback([&] { return ++asked, true; }, "counter");

    ASSERT_TRUE(set_active_patient(unset_patient));
    EXPECT_EQ(take_journal(), (std::vector<std::string>{"pre:None", "post:None"}));
    EXPECT_EQ(asked, 0);

    auto anna = cPatient::load_shared(_anna);
    ASSERT_TRUE(set_active_patient(anna));
    EXPECT_EQ(asked, 0);  // no patient was active
    take_journal();

    ASSERT_TRUE(set_active_patient(unset_patient));
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(take_journal(), (std::vector<std::string>{"pre:" + key(_anna), "post:None"}));
    EXPECT_FALSE(qzCurrentPatient().connected());
    EXPECT_TRUE(qzCurrentPatient()["lastnames"].is_null());
    EXPECT_EQ(fake(anna->get_emr()).cleanups, 1);
    EXPECT_EQ(_opens, 1);  // unsetting opens no record
}

TEST_F(ActivePatient, LockCountsNestedLocksAndRefusesEveryChange)
{
    ASSERT_TRUE(set_active_patient(cIdentity::load_existing(_anna)));
    take_journal();
    qzCurrentPatient holder;
    holder.set_locked(true);
    holder.set_locked(true);
    holder.set_locked(false);
    EXPECT_TRUE(holder.locked());

    EXPECT_TRUE(set_active_patient(cIdentity::load_existing(_paul)));
    EXPECT_TRUE(set_active_patient(cIdentity::load_existing(_anna), {.forced_reload = true}));
    EXPECT_TRUE(set_active_patient(unset_patient));
    EXPECT_EQ(holder.pk_identity(), _anna);
    EXPECT_EQ(take_journal(), (std::vector<std::string>{"locked", "locked", "unlocked"}));

    holder.set_locked(false);
    EXPECT_FALSE(holder.locked());
    holder.set_locked(false);  // at depth 0: nothing
    EXPECT_FALSE(holder.locked());
    EXPECT_EQ(take_journal(), (std::vector<std::string>{"unlocked"}));

    for (int i = 0; i < 3; ++i) holder.set_locked(true);
    holder.force_unlock();
    EXPECT_FALSE(holder.locked());
    EXPECT_EQ(take_journal(), (std::vector<std::string>{"locked", "locked", "locked", "unlocked"}));
    EXPECT_TRUE(set_active_patient(cIdentity::load_existing(_paul)));
    EXPECT_EQ(holder.pk_identity(), _paul);
}

TEST_F(ActivePatient, CallbacksVetoInOrderOfRegistration)
{
    ASSERT_TRUE(set_active_patient(cIdentity::load_existing(_anna)));
    take_journal();

    struct cCase {
        const char* name;
        std::function<bool()> veto;
    };
    const std::vector<cCase> cases{
        {"returns false", [] { return false; }},
        {"raises", []() -> bool { throw std::runtime_error("editor busy"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> called;
        add_callback([&] { return called.push_back("allows"), true; }, "allows");
        add_callback([&, v = c.veto] { return called.push_back("vetoes"), v(); }, "vetoes");
        add_callback([&] { return called.push_back("later"), true; }, "later");

        EXPECT_TRUE(set_active_patient(cIdentity::load_existing(_paul)));
        EXPECT_TRUE(set_active_patient(unset_patient));
        EXPECT_EQ(called, (std::vector<std::string>{"allows", "vetoes", "allows", "vetoes"}));
        EXPECT_EQ(qzCurrentPatient().pk_identity(), _anna);
        EXPECT_TRUE(take_journal().empty());
        for (auto& on : _callbacks_on) *on = false;
    }

    EXPECT_THROW(qzCurrentPatient().register_pre_selection_callback({}), std::invalid_argument);
}

// A check that must read or ask first answers later: the change waits for
// it, and no second change starts meanwhile.
TEST_F(ActivePatient, ACheckThatAnswersLaterHoldsTheChangeUntilItsAnswer)
{
    ASSERT_TRUE(set_active_patient(cIdentity::load_existing(_anna)));
    take_journal();

    struct cCase {
        const char* name;
        // What becomes of the kept answer; none: it is dropped.
        std::optional<bool> answer;
        bool changed;
    };
    const std::vector<cCase> cases{
        {"agrees later", true, true},
        {"refuses later", false, false},
        {"drops its answer", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> later_asked;
        cPreSelectionAnswer kept;
        add_late_callback([&](cPreSelectionAnswer answer) { kept = std::move(answer); }, "answers later");
        add_callback([&] { return later_asked.push_back("after"), true; }, "after");

        std::vector<bool> ended;
        const auto before = qzCurrentPatient().pk_identity();
        const auto other = before == _anna ? _paul : _anna;
        EXPECT_TRUE(set_active_patient(cIdentity::load_existing(other), {.done = [&](bool ok) { ended.push_back(ok); }}));
        qzCurrentPatient holder;
        EXPECT_TRUE(holder.checking());
        EXPECT_EQ(holder.pk_identity(), before) << "nothing changes before the answer";
        EXPECT_TRUE(later_asked.empty()) << "the next check waits for the one before";
        EXPECT_TRUE(ended.empty());
        EXPECT_TRUE(take_journal().empty());

        // Meanwhile a second change, and an unsetting, are dropped.
        std::vector<bool> dropped;
        EXPECT_TRUE(set_active_patient(cIdentity::load_existing(other), {.done = [&](bool ok) { dropped.push_back(ok); }}));
        EXPECT_TRUE(set_active_patient(unset_patient));
        EXPECT_EQ(dropped, std::vector<bool>{true});
        EXPECT_EQ(holder.pk_identity(), before);

        if (c.answer) {
            kept(*c.answer);
            kept(true);  // a second answer is ignored
        }
        kept = nullptr;  // the last copy goes
        qzGuiBroker::run_pending_calls();
        EXPECT_FALSE(holder.checking());
        EXPECT_EQ(ended, std::vector<bool>{true}) << "refused is no failure";
        EXPECT_EQ(holder.pk_identity(), c.changed ? other : *before);
        EXPECT_EQ(later_asked.size(), c.changed ? 1u : 0u);
        const std::vector<std::string> journal{"pre:" + key(*before), "post:" + key(other)};
        EXPECT_EQ(take_journal(), c.changed ? journal : std::vector<std::string>{});
        for (auto& on : _callbacks_on) *on = false;
    }
}

TEST_F(ActivePatient, FailedSwitchLeavesNoPatientAndTheSamePersonCanBeTriedAgain)
{
    auto anna = cPatient::load_shared(_anna);
    ASSERT_TRUE(set_active_patient(anna));
    take_journal();

    _fail_open = true;
    auto paul = cPatient::load_shared(_paul);
    EXPECT_FALSE(set_active_patient(paul));
    // The views were told to let go of Anna; they hear that nobody is
    // active now, and so does the holder say.
    EXPECT_EQ(take_journal(), (std::vector<std::string>{"pre:" + key(_anna), "post:None"}));
    EXPECT_FALSE(qzCurrentPatient().connected());
    EXPECT_EQ(fake(anna->get_emr()).cleanups, 1);
    EXPECT_EQ(_opens, 2);

    _fail_open = false;
    ASSERT_TRUE(set_active_patient(paul));
    EXPECT_EQ(take_journal(), (std::vector<std::string>{"pre:None", "post:" + key(_paul)}));
    EXPECT_EQ(qzCurrentPatient().patient(), paul);
    EXPECT_EQ(fake(paul->get_emr()).pk_patient, _paul);
    EXPECT_EQ(_opens, 3);

    // Without any opener no record can be had, and so no patient.
    set_emr_opener({});
    EXPECT_THROW(cPatient::load_shared(_anna)->get_emr(), std::logic_error);
    EXPECT_FALSE(set_active_patient(cIdentity::load_existing(_anna)));
    EXPECT_FALSE(qzCurrentPatient().connected());
}

TEST_F(ActivePatient, RecordIsNotWaitedForWhileAnotherThreadOpensIt)
{
    std::promise<void> entered;
    std::promise<void> release;
    auto released = release.get_future().share();
    set_emr_opener([&](cPatient& patient) -> std::shared_ptr<cClinicalRecord> {
        entered.set_value();
        released.wait();
        auto record = std::make_shared<cFakeRecord>(cFakeRecord{patient.ID()});
        return {record, reinterpret_cast<cClinicalRecord*>(record.get())};
    });
    auto anna = cPatient::load_shared(_anna);
    auto opening = std::async(std::launch::async, [&] { return anna->get_emr(); });
    entered.get_future().wait();
    EXPECT_THROW(anna->get_emr(), cEmrAccessError);
    release.set_value();
    auto record = opening.get();
    EXPECT_EQ(anna->get_emr(), record);
}

TEST_F(ActivePatient, DocumentFolderIsOpenedOnceAndCleanedUpWithThePatient)
{
    // By default the patient's real folder.
    EXPECT_EQ(cPatient::load_shared(_anna)->get_document_folder()->pk_patient(), _anna);

    struct cFakeFolder {
        std::int64_t pk_patient;
        int cleanups = 0;
    };
    int opens = 0;
    set_document_folder_opener(
        [&](cPatient& patient) -> std::shared_ptr<qzDocuments::cDocumentFolder> {
            ++opens;
            auto folder = std::make_shared<cFakeFolder>(cFakeFolder{patient.ID()});
            return {folder, reinterpret_cast<qzDocuments::cDocumentFolder*>(folder.get())};
        },
        [](qzDocuments::cDocumentFolder& folder) { ++reinterpret_cast<cFakeFolder*>(&folder)->cleanups; });

    auto anna = cPatient::load_shared(_anna);
    ASSERT_TRUE(set_active_patient(anna));
    auto folder = anna->get_document_folder();
    EXPECT_EQ(anna->get_document_folder(), folder);
    EXPECT_EQ(opens, 1);
    auto& fake_folder = *reinterpret_cast<cFakeFolder*>(folder.get());
    EXPECT_EQ(fake_folder.pk_patient, _anna);

    ASSERT_TRUE(set_active_patient(cIdentity::load_existing(_paul)));
    EXPECT_EQ(fake_folder.cleanups, 1);
    EXPECT_EQ(fake(anna->get_emr()).cleanups, 1);

    set_document_folder_opener({});
    EXPECT_THROW(qzCurrentPatient().patient()->get_document_folder(), std::logic_error);
}

TEST_F(ActivePatient, KindsOfPersonThatCanBeActivated)
{
    // A shared patient handed over as a person is taken itself.
    auto anna = cPatient::load_shared(_anna);
    ASSERT_TRUE(set_active_patient(static_cast<const cIdentity&>(*anna)));
    EXPECT_EQ(qzCurrentPatient().patient(), anna);

    // The holder: its own patient, here reloaded.
    take_journal();
    ASSERT_TRUE(set_active_patient(qzCurrentPatient(), {.forced_reload = true}));
    EXPECT_EQ(qzCurrentPatient().patient(), anna);
    EXPECT_EQ(take_journal(), (std::vector<std::string>{"pre:" + key(_anna), "post:" + key(_anna)}));

    // A staff member: the person behind the staff row.
    const auto pk_staff = std::stoll(add_staff("qz-someone", "SO"));
    auto staff = cStaff::load_existing(pk_staff);
    ASSERT_TRUE(set_active_patient(staff));
    EXPECT_EQ(qzCurrentPatient().pk_identity(), staff.pk_identity());

    ASSERT_TRUE(set_active_patient(anna));
    take_journal();
    EXPECT_THROW(set_active_patient(std::shared_ptr<cPatient>()), std::invalid_argument);
    EXPECT_THROW(set_active_patient(42), std::invalid_argument);
    EXPECT_TRUE(take_journal().empty());
    EXPECT_EQ(qzCurrentPatient().patient(), anna);

    // Errors inside the holder become false: a holder without patient, a
    // person deleted since it was found.
    (void)qzCurrentPatient(unset_patient);
    EXPECT_FALSE(set_active_patient(qzCurrentPatient()));
    auto gone = cIdentity::load_existing(add_person("Gone", "Away"));
    dbo("DELETE FROM dem.identity WHERE pk = $1", {key(gone.ID())});
    EXPECT_FALSE(set_active_patient(gone));
    EXPECT_FALSE(qzCurrentPatient().connected());
    EXPECT_THROW((void)qzCurrentPatient(std::shared_ptr<cPatient>()), std::logic_error);
    EXPECT_THROW((void)qzCurrentPatient(7), std::logic_error);
}

TEST_F(ActivePatient, MergingTheActivePatientAwayIsRefused)
{
    auto anna = cIdentity::load_existing(_anna);
    auto paul = cIdentity::load_existing(_paul);
    ASSERT_TRUE(set_active_patient(paul));
    EXPECT_FALSE(anna.assimilate_identity(paul).ok());
    ASSERT_TRUE(set_active_patient(unset_patient));
    EXPECT_TRUE(anna.assimilate_identity(paul, owner_connection()).ok());
}

TEST_F(ActivePatient, ChangesByAnotherSessionAreReadAgain)
{
    qzBackendListener::cListener listener(qzPG2::get_raw_connection({.dsn = _scratch.dsn()}),
                                          {.poll_interval = std::chrono::milliseconds(200)});
    auto anna = cPatient::load_shared(_anna);
    ASSERT_TRUE(set_active_patient(anna));
    ASSERT_EQ(listener.pk_identity(), key(_anna));

    // Runs what the listener queued for the GUI thread until `done` holds.
    auto wait_until = [](const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            qzGuiBroker::run_pending_calls();
        }
        return true;
    };

    struct cChange {
        const char* what;
        std::string sql;
        std::string field;
        std::string expected;
    };
    const std::vector<cChange> changes{
        {"identity", "UPDATE dem.identity SET title = 'Dr.' WHERE pk = $1", "title", "Dr."},
        {"name", "SELECT dem.add_name($1, 'Anna', 'Schulz', true)", "lastnames", "Schulz"},
    };
    auto text = [&](const std::string& field) {
        const cValue v = anna->read_field(field);
        return v.is_null() ? std::string() : v.as_text();
    };
    for (const auto& c : changes) {
        SCOPED_TRACE(c.what);
        dbo(c.sql, {key(_anna)});
        EXPECT_TRUE(wait_until([&] { return text(c.field) == c.expected; }));
    }

    // Unsaved edits are not overwritten. The holder's receiver was connected
    // before this one, so once this one has seen the change the re-read is
    // queued.
    auto seen = std::make_shared<std::atomic<int>>(0);
    qzDispatcher::cConnection counter([seen](const cKwargs&) { seen->fetch_add(1); }, {.signal = "identity_mod_db"});
    anna->write_field("comment", cValue(std::string("local edit")));
    dbo("UPDATE dem.identity SET title = 'Prof.' WHERE pk = $1", {key(_anna)});
    ASSERT_TRUE(wait_until([&] { return seen->load() > 0; }));
    qzGuiBroker::run_pending_calls();
    EXPECT_EQ(anna->read_field("title").as_text(), "Dr.");
    EXPECT_EQ(anna->read_field("comment").as_text(), "local edit");
    EXPECT_TRUE(anna->is_modified());

    listener.shutdown();
}

// The re-read answers on the GUI thread after the active patient changed, or
// after the row was edited here: it is not the newest row, and is dropped.
TEST_F(ActivePatient, AReReadThatAnswersAfterAChangeHereIsDropped)
{
    struct cCase {
        const char* name;
        std::function<void(const std::shared_ptr<cPatient>&)> meanwhile;
        std::string comment;
    };
    const std::vector<cCase> cases{
        {"another patient active by then",
         [&](const std::shared_ptr<cPatient>&) { ASSERT_TRUE(set_active_patient(cIdentity::load_existing(_paul))); },
         ""},
        {"edited here meanwhile",
         [](const std::shared_ptr<cPatient>& anna) { anna->write_field("comment", cValue(std::string("local edit"))); },
         "local edit"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dbo("UPDATE dem.identity SET title = NULL, comment = NULL WHERE pk = $1", {key(_anna)});
        auto anna = cPatient::load_shared(_anna);
        ASSERT_TRUE(set_active_patient(anna));
        dbo("UPDATE dem.identity SET title = 'Dr.' WHERE pk = $1", {key(_anna)});
        qzGuiBroker::run_pending_calls();  // nothing else waits but what follows
        qzDispatcher::send(qzDispatcher::cRowsChanged{.name = "identity_mod_db", .tables = {"dem.identity"},
                                                      .pk_identity = _anna});
        qzGuiBroker::run_pending_calls();  // the receiver: the read goes to a worker
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (qzGuiBroker::pending_calls() == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_GT(qzGuiBroker::pending_calls(), 0u) << "the read never answered";
        c.meanwhile(anna);
        qzGuiBroker::run_pending_calls();
        EXPECT_TRUE(anna->read_field("title").is_null());
        const cValue comment = anna->read_field("comment");
        EXPECT_EQ(comment.is_null() ? std::string() : comment.as_text(), c.comment);
        ASSERT_TRUE(set_active_patient(unset_patient));
    }
}
