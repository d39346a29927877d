// The notification listener against the test server: a second connection
// writes rows of registered tables, the listener's signals arrive with their
// arguments, fast; patient changes move the listened channels; shut-down.

#include "qzBackendListener.hpp"
#include "qzDispatcher.hpp"
#include "qzDispatcherEvents.hpp"
#include "qzPG2GuiThread.hpp"
#include "qzTestDb.hpp"
#include "qzValue.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using qzBackendListener::cListener;
using qzDispatcher::cKwargs;
using qzDispatcher::kw_get;
using clock_type = std::chrono::steady_clock;

namespace {

struct cEvent {
    std::string signal;
    std::string pk_identity;
    int listener_pid = 0;
    int sending_backend_pid = 0;
    bool originated_in_database = false;
    bool reconnected = false;
    clock_type::time_point at;
};

// What the receivers saw, in order; shared with them so that a receiver
// still running on a detached thread never outlives it.
class cJournal {
public:
    void add(const cKwargs& kw)
    {
        cEvent e{.signal = kw_get<std::string>(kw, "signal").value_or("?"),
                 .pk_identity = kw_get<std::string>(kw, "pk_identity").value_or("<none>"),
                 .listener_pid = kw_get<int>(kw, "listener_pid").value_or(-1),
                 .sending_backend_pid = kw_get<int>(kw, "sending_backend_pid").value_or(-1),
                 .originated_in_database = kw_get<bool>(kw, "originated_in_database").value_or(false),
                 .reconnected = kw_get<bool>(kw, "reconnected").value_or(false),
                 .at = clock_type::now()};
        {
            std::lock_guard lock(m_mutex);
            m_events.push_back(std::move(e));
        }
        m_cv.notify_all();
    }
    // Waits until there are at least `n` events; returns all of them.
    std::vector<cEvent> wait_for(std::size_t n, std::chrono::milliseconds timeout = 5s)
    {
        std::unique_lock lock(m_mutex);
        m_cv.wait_for(lock, timeout, [&] { return m_events.size() >= n; });
        return m_events;
    }
    std::vector<cEvent> events()
    {
        std::lock_guard lock(m_mutex);
        return m_events;
    }
    void clear()
    {
        std::lock_guard lock(m_mutex);
        m_events.clear();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<cEvent> m_events;
};

std::vector<std::string> signals_of(const std::vector<cEvent>& events)
{
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.signal + "/" + e.pk_identity);
    return out;
}

int listener_threads()
{
    int n = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name == "qzBackendListen") ++n;
    }
    return n;
}

const char* const k_sync = qzBackendListener::maintenance_disconnect;

class BackendListener : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto dbo = _scratch.connect({.account = qzTestDb::eAccount::dbo, .read_write = true});
        exec(dbo, "CREATE TABLE public.scratch_note (pk integer GENERATED ALWAYS AS IDENTITY PRIMARY KEY, "
                  "fk_identity integer, note text)");
        exec(dbo, "CREATE TABLE public.scratch_kind (pk integer GENERATED ALWAYS AS IDENTITY PRIMARY KEY, name text)");
        exec(dbo, R"(GRANT SELECT, INSERT, UPDATE, DELETE ON public.scratch_note, public.scratch_kind TO "qz-staff")");
        exec(dbo, "SELECT qz.register_notifying_table('public', 'scratch_note', 'scratch_note', 'fk_identity')");
        exec(dbo, "SELECT qz.register_notifying_table('public', 'scratch_kind', 'scratch_kind')");

        _writer = _scratch.connect({.read_write = true});
        for (const char* signal : {"scratch_note_mod_db", "scratch_kind_mod_db",
                                   qzBackendListener::maintenance_warning}) {
            _receivers.emplace_back([journal = _journal](const cKwargs& kw) { journal->add(kw); },
                                    qzDispatcher::cConnectOptions{.signal = signal});
        }
        _receivers.emplace_back([syncs = _syncs](const cKwargs&) { syncs->fetch_add(1); },
                                qzDispatcher::cConnectOptions{.signal = k_sync});
    }

    static void exec(const qzTestDb::cConn& conn, const std::string& sql) { qzTestDb::exec(conn.get(), sql); }

    qzPG2::cConnectionPtr listener_connection() { return qzPG2::get_raw_connection({.dsn = _scratch.dsn()}); }

    void note_for(int person) { exec(_writer, "INSERT INTO public.scratch_note (fk_identity) VALUES (" + std::to_string(person) + ")"); }
    void kind() { exec(_writer, "INSERT INTO public.scratch_kind (name) VALUES ('x')"); }

    // Returns once everything committed before has been sent on. Two rounds:
    // notifications read together go out newest first, so the first sync
    // may overtake what came with it.
    void sync()
    {
        for (int round = 0; round < 2; ++round) {
            const int before = _syncs->load();
            exec(_writer, std::string("NOTIFY \"") + k_sync + ":\"");
            const auto deadline = clock_type::now() + 5s;
            while (_syncs->load() == before) {
                ASSERT_LT(clock_type::now(), deadline) << "no sync notification";
                std::this_thread::sleep_for(1ms);
            }
        }
    }

    void change_patient(qzDispatcher::cKwargs::mapped_type from, qzDispatcher::cKwargs::mapped_type to)
    {
        qzDispatcher::send("pre_patient_selection", {{"pk_identity", std::move(from)}});
        qzDispatcher::send("post_patient_selection", {{"pk_identity", std::move(to)}});
    }

    qzTestDb::cScratchDatabase _scratch;
    qzTestDb::cConn _writer;
    std::shared_ptr<cJournal> _journal = std::make_shared<cJournal>();
    std::shared_ptr<std::atomic<int>> _syncs = std::make_shared<std::atomic<int>>(0);
    std::vector<qzDispatcher::cConnection> _receivers;
};

TEST_F(BackendListener, ChangesBecomeSignalsWithTheirArguments)
{
    cListener listener(listener_connection(), {.pk_identity = "12"});
    // The schema registers tables of its own besides the scratch ones.
    using ::testing::Contains;
    using ::testing::Not;
    const auto patient = listener.patient_notifications();
    const auto unspecific = listener.unspecific_notifications();
    EXPECT_THAT(patient, Contains("scratch_note_mod_db"));
    EXPECT_THAT(patient, Not(Contains("scratch_kind_mod_db")));
    EXPECT_THAT(unspecific, Contains("scratch_kind_mod_db"));
    EXPECT_THAT(unspecific, Not(Contains("scratch_note_mod_db")));
    ASSERT_GE(unspecific.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(unspecific.end() - 2, unspecific.end()),
              (std::vector<std::string>{"db_maintenance_warning", "db_maintenance_disconnect"}));
    EXPECT_TRUE(qzDispatcher::is_known_signal("scratch_note_mod_db"));
    EXPECT_TRUE(qzDispatcher::is_known_signal("scratch_kind_mod_db"));

    // A receiver that fails stops neither the others nor the listener.
    qzDispatcher::cConnection failing([](const cKwargs&) { throw std::runtime_error("receiver fault"); },
                                      {.signal = "scratch_kind_mod_db"});

    const int writer_pid = PQbackendPID(_writer.get());
    note_for(12);
    note_for(15);  // not the active patient
    kind();
    exec(_writer, "NOTIFY \"db_maintenance_warning:\"");
    kind();
    sync();
    auto events = _journal->events();
    // Sorted: what arrives together goes out newest first (tested below).
    auto got = signals_of(events);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"db_maintenance_warning/", "scratch_kind_mod_db/", "scratch_kind_mod_db/",
                                             "scratch_note_mod_db/12"}));
    for (const auto& e : events) {
        SCOPED_TRACE(e.signal);
        EXPECT_TRUE(e.originated_in_database);
        EXPECT_EQ(e.listener_pid, listener.backend_pid());
        EXPECT_EQ(e.sending_backend_pid, writer_pid);
    }
    EXPECT_NE(listener.backend_pid(), writer_pid);
}

TEST_F(BackendListener, EachNotificationIsOneTypedEventThatNamedReceiversHearUnderItsName)
{
    // A second table behind one signal name: the notification cannot say
    // which of the two changed, so its one event names both.
    auto dbo = _scratch.connect({.account = qzTestDb::eAccount::dbo, .read_write = true});
    exec(dbo, "CREATE TABLE public.scratch_kind_alias (pk integer GENERATED ALWAYS AS IDENTITY PRIMARY KEY)");
    exec(dbo, "SELECT qz.register_notifying_table('public', 'scratch_kind_alias', 'scratch_kind')");

    auto rows = std::make_shared<std::vector<qzDispatcher::cRowsChanged>>();
    auto warnings = std::make_shared<std::vector<qzDispatcher::cMaintenanceWarning>>();
    auto mutex = std::make_shared<std::mutex>();
    auto sub = qzDispatcher::subscribe<qzDispatcher::cRowsChanged>([rows, mutex](const qzDispatcher::cRowsChanged& e) {
        std::lock_guard lock(*mutex);
        rows->push_back(e);
    });
    auto on_warning = qzDispatcher::subscribe<qzDispatcher::cMaintenanceWarning>(
        [warnings, mutex](const qzDispatcher::cMaintenanceWarning& e) {
            std::lock_guard lock(*mutex);
            warnings->push_back(e);
        });
    cListener listener(listener_connection(), {.pk_identity = "12"});
    EXPECT_EQ(std::count(listener.unspecific_notifications().begin(), listener.unspecific_notifications().end(),
                         "scratch_kind_mod_db"),
              1)
        << "one name, however many tables";
    const int writer_pid = PQbackendPID(_writer.get());
    note_for(12);
    kind();
    exec(_writer, "NOTIFY \"db_maintenance_warning:\"");
    sync();

    std::lock_guard lock(*mutex);
    std::vector<std::string> got;
    for (const auto& e : *rows) {
        std::string tables;
        for (const auto& t : e.tables) tables += t + ",";
        got.push_back(e.name + "/" + tables + "/" + (e.pk_identity ? std::to_string(*e.pk_identity) : "-"));
        EXPECT_EQ(e.sending_backend_pid, writer_pid);
        EXPECT_EQ(e.listener_pid, listener.backend_pid());
        EXPECT_FALSE(e.reconnected);
    }
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"scratch_kind_mod_db/public.scratch_kind,public.scratch_kind_alias,/-",
                                             "scratch_note_mod_db/public.scratch_note,/12"}))
        << "one event per notification, none for the maintenance channels";
    ASSERT_EQ(warnings->size(), 1u);
    EXPECT_TRUE(warnings->front().originated_in_database);
    EXPECT_EQ(warnings->front().sending_backend_pid, writer_pid);
    EXPECT_EQ(warnings->front().listener_pid, listener.backend_pid());
    // The named receivers hear the same three, once each.
    auto named = signals_of(_journal->events());
    std::sort(named.begin(), named.end());
    EXPECT_EQ(named,
              (std::vector<std::string>{"db_maintenance_warning/", "scratch_kind_mod_db/", "scratch_note_mod_db/12"}));
}

TEST_F(BackendListener, WithoutPatientOnlyUnspecificChannels)
{
    cListener listener(listener_connection());
    EXPECT_FALSE(listener.pk_identity());
    note_for(12);
    kind();
    sync();
    EXPECT_EQ(signals_of(_journal->events()), std::vector<std::string>{"scratch_kind_mod_db/"});
}

TEST_F(BackendListener, PatientChangeMovesTheChannels)
{
    cListener listener(listener_connection(), {.pk_identity = "12"});
    change_patient(12, 15);
    EXPECT_EQ(listener.pk_identity(), "15");
    note_for(12);
    note_for(15);
    sync();
    EXPECT_EQ(signals_of(_journal->events()), std::vector<std::string>{"scratch_note_mod_db/15"});

    // Keys arrive as the patient holder has them; no patient means none.
    struct cCase {
        const char* what;
        std::any key;
        std::optional<std::string> listened;
    };
    const std::vector<cCase> cases = {
        {"integer key", std::any(12), "12"},
        {"64-bit key", std::any(static_cast<long long>(15)), "15"},
        {"value key", std::any(qzValue::cValue(12)), "12"},
        {"text key", std::any(std::string("15")), "15"},
        {"null value", std::any(qzValue::cValue()), std::nullopt},
        {"no value", std::any(), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        _journal->clear();
        change_patient(listener.pk_identity() ? std::any(*listener.pk_identity()) : std::any(), c.key);
        EXPECT_EQ(listener.pk_identity(), c.listened);
        note_for(12);
        note_for(15);
        sync();
        std::vector<std::string> expected;
        if (c.listened) expected.push_back("scratch_note_mod_db/" + *c.listened);
        EXPECT_EQ(signals_of(_journal->events()), expected);
    }

    // A post-selection without its pre-selection still drops the old channels.
    qzDispatcher::send("post_patient_selection", {{"pk_identity", 12}});
    qzDispatcher::send("post_patient_selection", {{"pk_identity", 15}});
    _journal->clear();
    note_for(12);
    note_for(15);
    sync();
    EXPECT_EQ(signals_of(_journal->events()), std::vector<std::string>{"scratch_note_mod_db/15"});
}

// The GUI thread changes the patient: it only notes the new one, the
// listener's thread moves the channels on its turn. The activation's worker
// listens ahead for the coming patient, so that a change made while the
// thread is busy elsewhere is heard all the same once the switch is made.
TEST_F(BackendListener, APatientChangeOnTheGuiThreadSendsNothingAndLosesNoChangeOfTheNewPatient)
{
    struct cGate {
        std::mutex m;
        std::condition_variable cv;
        bool entered = false, open = false;
    };
    auto gate = std::make_shared<cGate>();
    auto held = std::make_shared<std::atomic<bool>>(false);
    qzDispatcher::cConnection blocking(
        [gate, held](const cKwargs&) {
            if (!held->load()) return;
            std::unique_lock lock(gate->m);
            gate->entered = true;
            gate->cv.notify_all();
            gate->cv.wait(lock, [&] { return gate->open; });
        },
        {.signal = "scratch_kind_mod_db"});
    auto open_gate = [gate] {
        {
            std::lock_guard lock(gate->m);
            gate->open = true;
        }
        gate->cv.notify_all();
    };

    cListener listener(listener_connection(), {.pk_identity = "12"});
    // The worker opening the coming patient's record.
    std::thread([&listener] { listener.listen_ahead(15); }).join();
    note_for(15);  // not the patient yet: dropped
    sync();
    EXPECT_TRUE(_journal->events().empty()) << testing::PrintToString(signals_of(_journal->events()));

    // The listener's thread is busy with a receiver while the switch is made
    // and the new patient's data change.
    held->store(true);
    kind();
    {
        std::unique_lock lock(gate->m);
        ASSERT_TRUE(gate->cv.wait_for(lock, 5s, [&] { return gate->entered; }));
    }
    std::vector<std::string> refused;
    {
        auto previous_hook = qzPG2::gui_statement_hook();
        qzPG2::set_gui_statement_hook([&refused](std::string_view statement) { refused.emplace_back(statement); });
        qzPG2::declare_gui_thread();
        change_patient(12, 15);
        qzPG2::end_gui_thread();
        qzPG2::set_gui_statement_hook(previous_hook);
    }
    EXPECT_TRUE(refused.empty()) << testing::PrintToString(refused);
    EXPECT_EQ(listener.pk_identity(), "15");
    note_for(15);
    open_gate();
    held->store(false);
    sync();
    note_for(12);  // the old patient, given up
    sync();
    EXPECT_EQ(signals_of(_journal->events()), (std::vector<std::string>{"scratch_kind_mod_db/", "scratch_note_mod_db/15"}));

    // Listened ahead for a person the next change does not make the patient:
    // given up with that change.
    _journal->clear();
    std::thread([&listener] { listener.listen_ahead(20); }).join();
    change_patient(15, 12);
    note_for(20);
    note_for(12);
    sync();
    EXPECT_EQ(signals_of(_journal->events()), std::vector<std::string>{"scratch_note_mod_db/12"});
}

TEST_F(BackendListener, NotificationsThatArriveTogetherGoOutNewestFirst)
{
    cListener listener(listener_connection(), {.pk_identity = "12"});
    exec(_writer, "BEGIN");
    kind();
    note_for(12);
    exec(_writer, "NOTIFY \"db_maintenance_warning:\"");
    exec(_writer, "COMMIT");
    auto events = _journal->wait_for(3);
    EXPECT_EQ(signals_of(events), (std::vector<std::string>{"db_maintenance_warning/", "scratch_note_mod_db/12",
                                                            "scratch_kind_mod_db/"}));
}

// The listener waits on its socket: each commit's signal comes long before
// its poll round of half a minute would end, even on a loaded machine. (How
// fast it comes is measured in bench/bench_qzBackendListener.)
TEST_F(BackendListener, CommitReachesTheSignalWithoutWaitingForThePollRound)
{
    cListener listener(listener_connection(), {.poll_interval = 30s, .pk_identity = "12"});
    constexpr int rounds = 1000;
    for (int i = 0; i < rounds; ++i) {
        exec(_writer, "BEGIN");
        note_for(12);
        const auto before = clock_type::now();
        exec(_writer, "COMMIT");
        auto events = _journal->wait_for(static_cast<std::size_t>(i + 1), 10s);
        ASSERT_EQ(events.size(), static_cast<std::size_t>(i + 1)) << "round " << i;
        ASSERT_LT(events.back().at - before, 5s) << "round " << i;
    }
}

TEST_F(BackendListener, ShutdownIsPromptAndClosesTheConnection)
{
    cListener listener(listener_connection(), {.poll_interval = 30s, .pk_identity = "12"});
    kind();
    sync();
    ASSERT_TRUE(listener.running());
    const auto before = clock_type::now();
    listener.shutdown();
    // The thread is woken, not waited out for its round of half a minute.
    EXPECT_LT(clock_type::now() - before, 10s);
    EXPECT_FALSE(listener.running());
    EXPECT_TRUE(listener.connection_closed());
    EXPECT_EQ(listener_threads(), 0);

    _journal->clear();
    kind();
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(_journal->events().empty());
    // Patient changes after the end touch nothing.
    change_patient(12, 15);
    listener.shutdown();
}

TEST_F(BackendListener, ShutdownReturnsWhenTheThreadDoesNotEnd)
{
    struct cGate {
        std::mutex m;
        std::condition_variable cv;
        bool entered = false, open = false;
    };
    auto gate = std::make_shared<cGate>();
    qzDispatcher::cConnection blocking(
        [gate](const cKwargs&) {
            std::unique_lock lock(gate->m);
            gate->entered = true;
            gate->cv.notify_all();
            gate->cv.wait(lock, [&] { return gate->open; });
        },
        {.signal = "scratch_kind_mod_db"});

    auto listener = std::make_unique<cListener>(listener_connection(),
                                                qzBackendListener::cOptions{.poll_interval = 500ms});
    kind();
    {
        std::unique_lock lock(gate->m);
        ASSERT_TRUE(gate->cv.wait_for(lock, 5s, [&] { return gate->entered; }));
    }
    const auto before = clock_type::now();
    listener->shutdown();
    const auto took = clock_type::now() - before;
    EXPECT_GE(took, 2400ms);  // it did wait for the thread: 0.5 s round plus 2 s
    EXPECT_LT(took, 4s);
    EXPECT_TRUE(listener->connection_closed());
    listener.reset();

    // Let the stuck receiver go: the thread ends without touching the
    // closed connection.
    {
        std::lock_guard lock(gate->m);
        gate->open = true;
    }
    gate->cv.notify_all();
    const auto deadline = clock_type::now() + 5s;
    while (listener_threads() > 0 && clock_type::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(listener_threads(), 0);
}

TEST_F(BackendListener, ALostConnectionIsOpenedAgainListensAgainAndHasEverythingReadAgain)
{
    cListener listener(listener_connection(),
                       {.pk_identity = "12", .reconnect_delay = 100ms, .reconnect_delay_max = 400ms});
    const int first_pid = listener.backend_pid();
    auto su = qzTestDb::connect({.account = qzTestDb::eAccount::superuser, .read_write = true});
    auto allow_connections = [&](bool allow) {
        qzTestDb::exec(su.get(), "ALTER DATABASE \"" + _scratch.name() + "\" WITH ALLOW_CONNECTIONS " +
                                     (allow ? "true" : "false"));
    };

    // The server refuses for a while, as during a restart.
    allow_connections(false);
    qzTestDb::exec(su.get(), "SELECT pg_terminate_backend($1::integer)", {std::to_string(first_pid)});
    const auto lost_by = clock_type::now() + 5s;
    while (listener.backend_pid() != 0 && clock_type::now() < lost_by) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(listener.backend_pid(), 0) << "the loss is not noticed";
    const std::clock_t cpu_before = std::clock();
    std::this_thread::sleep_for(1s);
    const double cpu_ms = 1000.0 * static_cast<double>(std::clock() - cpu_before) / CLOCKS_PER_SEC;
    // A spinning thread burns the whole second; the few refused attempts of
    // the back-off take far less, even in a sanitizer build.
    EXPECT_LT(cpu_ms, 500.0) << "the thread spins while the server refuses";
    EXPECT_TRUE(listener.running());
    // Meanwhile the patient changes, and data changes that nobody hears of.
    change_patient(12, 15);
    EXPECT_EQ(listener.pk_identity(), "15");
    note_for(15);
    kind();

    _journal->clear();
    allow_connections(true);
    const auto deadline = clock_type::now() + 10s;
    while (listener.backend_pid() == 0 && clock_type::now() < deadline) std::this_thread::sleep_for(5ms);
    const int second_pid = listener.backend_pid();
    ASSERT_NE(second_pid, 0) << "not connected again";
    EXPECT_NE(second_pid, first_pid);

    // Each change signal once, for the active patient and for nobody in
    // particular, marked; the maintenance signals are not among them.
    _journal->wait_for(2);
    sync();
    const auto replayed = _journal->events();
    auto got = signals_of(replayed);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"scratch_kind_mod_db/", "scratch_note_mod_db/15"}));
    for (const auto& e : replayed) {
        SCOPED_TRACE(e.signal);
        EXPECT_TRUE(e.reconnected);
        EXPECT_EQ(e.listener_pid, second_pid);
        EXPECT_EQ(e.sending_backend_pid, 0);
    }

    // It listens again, the new patient's channels too.
    _journal->clear();
    const int writer_pid = PQbackendPID(_writer.get());
    note_for(12);
    note_for(15);
    kind();
    sync();
    auto heard = _journal->events();
    got = signals_of(heard);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"scratch_kind_mod_db/", "scratch_note_mod_db/15"}));
    for (const auto& e : heard) {
        EXPECT_FALSE(e.reconnected);
        EXPECT_EQ(e.sending_backend_pid, writer_pid);
    }

    listener.shutdown();
    EXPECT_EQ(listener_threads(), 0);

    // Lost while the server refuses, its next try far off: the shut-down
    // does not wait for it, the thread ends.
    cListener waiting(listener_connection(), {.reconnect_delay = 60s});
    allow_connections(false);
    qzTestDb::exec(su.get(), "SELECT pg_terminate_backend($1::integer)", {std::to_string(waiting.backend_pid())});
    const auto lost_again_by = clock_type::now() + 5s;
    while (waiting.backend_pid() != 0 && clock_type::now() < lost_again_by) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(waiting.backend_pid(), 0);
    std::this_thread::sleep_for(300ms);  // its first try has failed by now
    waiting.shutdown();
    EXPECT_EQ(listener_threads(), 0) << "the thread was left waiting";
    EXPECT_TRUE(waiting.connection_closed());
    allow_connections(true);
}

TEST_F(BackendListener, SharedListenerStartsOnceAndNotAgainAfterShutdown)
{
    auto first = listener_connection();
    auto second = listener_connection();
    qzBackendListener::qzBackendListener a(first, {.pk_identity = "12"});
    qzBackendListener::qzBackendListener b(second);
    EXPECT_TRUE(a.same_instance(b));
    EXPECT_EQ(b.backend_pid(), first->backend_pid());
    EXPECT_FALSE(second->autocommit());  // not taken over
    EXPECT_EQ(b.pk_identity(), "12");
    EXPECT_EQ(listener_threads(), 1);

    note_for(12);
    sync();
    EXPECT_EQ(signals_of(_journal->events()), std::vector<std::string>{"scratch_note_mod_db/12"});

    qzBackendListener::qzBackendListener().shutdown();
    EXPECT_FALSE(a.running());
    EXPECT_TRUE(first->closed());
    EXPECT_EQ(listener_threads(), 0);

    auto third = listener_connection();
    qzBackendListener::qzBackendListener c(third);
    EXPECT_FALSE(c.running());
    EXPECT_FALSE(third->autocommit());
    EXPECT_EQ(listener_threads(), 0);
}

}  // namespace
