// Typed events on the dispatcher: one typed send reaches typed subscribers
// with the struct itself and the named receivers of its signal with the
// keyword arguments its fields declare, a named send reaches typed
// subscribers with its arguments read as the event's members, a
// subscription ends with its handle, also for a call waiting for the GUI
// thread, and the status text has one door. (A window's subscriptions:
// tests/ui/test_qzWindowEvents.cpp.)

#include "qzDispatcherEvents.hpp"

#include "qzGuiBroker.hpp"
#include "qzValue.hpp"

#include <gtest/gtest.h>

#include <any>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace qzDispatcher;

namespace {

// call_after tasks wait here until the test runs them: its thread stands
// for the GUI thread.
class cEventsGuiQueue {
public:
    cEventsGuiQueue()
    {
        qzGuiBroker::set_call_after([this](std::function<void()> fn) { m_tasks.push_back(std::move(fn)); });
    }
    ~cEventsGuiQueue()
    {
        qzGuiBroker::set_call_after({});
        run();
    }
    cEventsGuiQueue(const cEventsGuiQueue&) = delete;
    cEventsGuiQueue& operator=(const cEventsGuiQueue&) = delete;
    std::size_t run()
    {
        auto tasks = std::exchange(m_tasks, {});
        for (auto& t : tasks) t();
        return tasks.size();
    }

private:
    std::deque<std::function<void()>> m_tasks;  // filled by the one sending thread of each test
};

// A keyword argument with its type, so that a text "12" and a key 12 differ.
std::string described(const std::any& v)
{
    if (!v.has_value()) return "none";
    if (const auto* s = std::any_cast<std::string>(&v)) return "text " + *s;
    if (const auto* b = std::any_cast<bool>(&v)) return *b ? "true" : "false";
    if (const auto* i = std::any_cast<int>(&v)) return "int " + std::to_string(*i);
    if (const auto* k = std::any_cast<std::int64_t>(&v)) return "key " + std::to_string(*k);
    if (const auto* l = std::any_cast<qzLog2::eLevel>(&v)) return "level " + std::to_string(static_cast<int>(*l));
    return "<" + detail::type_name(v.type()) + ">";
}

using cDescribed = std::map<std::string, std::string>;

// The arguments a named receiver got, without the two every send adds.
cDescribed described(const cKwargs& kw)
{
    cDescribed out;
    for (const auto& [name, value] : kw)
        if (name != "signal" && name != "sender") out.emplace(name, described(value));
    return out;
}

}  // namespace

TEST(DispatcherEvents, ATypedSendReachesTypedAndNamedReceiversOfItsSignal)
{
    std::vector<std::optional<std::int64_t>> typed;
    std::vector<std::string> named;
    auto sub = subscribe<cPatientSelected>([&](const cPatientSelected& e) { typed.push_back(e.pk_identity); });
    cConnection by_name(
        [&](const cKwargs& kw) {
            auto key = kw_get<std::int64_t>(kw, "pk_identity");
            named.push_back(key ? std::to_string(*key) : "none");
        },
        {.signal = "post_patient_selection"});

    send(cPatientSelected{.pk_identity = 12});
    send(cPatientSelected{});
    EXPECT_EQ(typed, (std::vector<std::optional<std::int64_t>>{12, std::nullopt}));
    EXPECT_EQ(named, (std::vector<std::string>{"12", "none"}));

    // The handle ends the subscription; the named receiver stays.
    sub.disconnect();
    send(cPatientSelected{.pk_identity = 15});
    EXPECT_EQ(typed.size(), 2u);
    EXPECT_EQ(named.back(), "15");
}

TEST(DispatcherEvents, OneChangeReachesTypedSubscribersAsItIsAndNamedReceiversUnderTheChangesName)
{
    // The typed subscriber gets what no keyword argument carries (the
    // tables); the named receiver of the change's name gets the arguments
    // of a database change signal, the key as text; both from one send.
    std::vector<cRowsChanged> typed;
    std::vector<cKwargs> named;
    auto sub = subscribe<cRowsChanged>([&](const cRowsChanged& e) { typed.push_back(e); });
    cConnection by_name([&](const cKwargs& kw) { named.push_back(kw); }, {.signal = "allg_mod_db"});
    add_known_signal("allg_mod_db");

    send(cRowsChanged{.name = "allg_mod_db",
                      .tables = {"clin.allergy", "clin.allergy_state"},
                      .pk_identity = 12,
                      .sending_backend_pid = 4711,
                      .listener_pid = 815});
    ASSERT_EQ(typed.size(), 1u);
    EXPECT_EQ(typed[0].tables, (std::vector<std::string>{"clin.allergy", "clin.allergy_state"}));
    EXPECT_TRUE(typed[0].of({"clin.allergy_state"}));
    EXPECT_FALSE(typed[0].of({"clin.allergy_"}));
    ASSERT_EQ(named.size(), 1u);
    EXPECT_EQ(kw_get<std::string>(named[0], "signal"), "allg_mod_db");
    EXPECT_EQ(described(named[0]), (cDescribed{{"originated_in_database", "true"},
                                               {"listener_pid", "int 815"},
                                               {"sending_backend_pid", "int 4711"},
                                               {"pk_identity", "text 12"}}))
        << "no reconnected argument but after a reconnect";

    // Nobody's rows: the empty text. A receiver of another change hears nothing.
    cConnection other([&](const cKwargs& kw) { named.push_back(kw); }, {.signal = "doc_mod_db"});
    add_known_signal("doc_mod_db");
    send(cRowsChanged{.name = "allg_mod_db", .tables = {"clin.allergy"}});
    ASSERT_EQ(named.size(), 2u);
    EXPECT_EQ(kw_get<std::string>(named[1], "pk_identity"), "");
    EXPECT_EQ(kw_get<std::string>(named[1], "signal"), "allg_mod_db");
}

TEST(DispatcherEvents, ANamedSendReachesTypedSubscribersWithItsArgumentsTyped)
{
    // Keys as today's senders pass them: the patient holder, older code,
    // the listener's channel text, values.
    struct cCase {
        const char* what;
        std::any key;
        std::optional<std::int64_t> expected;
    };
    const std::vector<cCase> cases = {
        {"64-bit", std::any(std::int64_t{12}), 12},
        {"int", std::any(15), 15},
        {"long long", std::any(static_cast<long long>(16)), 16},
        {"text", std::any(std::string("17")), 17},
        {"C string", std::any(static_cast<const char*>("18")), 18},
        {"value", std::any(qzValue::cValue(19)), 19},
        {"value text", std::any(qzValue::cValue("20")), 20},
        {"optional", std::any(std::optional<long long>(21)), 21},
        {"empty text", std::any(std::string()), std::nullopt},
        {"NULL", std::any(qzValue::cValue()), std::nullopt},
        {"no value", std::any(), std::nullopt},
    };
    std::vector<std::optional<std::int64_t>> got;
    auto sub = subscribe<cPatientChanging>([&](const cPatientChanging& e) { got.push_back(e.pk_identity); });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        got.clear();
        send("pre_patient_selection", {{"pk_identity", c.key}});
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0], c.expected);
    }

    // A key that is no number: the subscriber's call fails (logged), the
    // other receivers still run.
    for (const std::any& bad : {std::any(std::string("twelve")), std::any(std::string("12a")), std::any(1.5)}) {
        got.clear();
        int others = 0;
        cConnection other([&](const cKwargs&) { ++others; }, {.signal = "pre_patient_selection"});
        ::testing::internal::CaptureStderr();
        send("pre_patient_selection", {{"pk_identity", bad}});
        ::testing::internal::GetCapturedStderr();
        EXPECT_TRUE(got.empty());
        EXPECT_EQ(others, 1);
    }

    // The status text as the frame's senders give it, the level as a number too.
    std::vector<cStatusText> texts;
    auto status = subscribe<cStatusText>([&](const cStatusText& e) { texts.push_back(e); });
    send("statustext", {{"msg", "saved"}, {"beep", false}, {"loglevel", 40}});
    send("statustext", {});
    send(cStatusText{.msg = "typed", .loglevel = qzLog2::eLevel::info});
    ASSERT_EQ(texts.size(), 3u);
    EXPECT_EQ(texts[0].msg, "saved");
    EXPECT_FALSE(texts[0].beep);
    EXPECT_EQ(texts[0].loglevel, qzLog2::eLevel::error);
    EXPECT_EQ(texts[1].msg, std::nullopt);
    EXPECT_TRUE(texts[1].beep) << "the signal's own default";
    EXPECT_EQ(texts[1].loglevel, std::nullopt);
    EXPECT_EQ(texts[2].msg, "typed");
    EXPECT_EQ(texts[2].loglevel, qzLog2::eLevel::info);
}

// Receivers written against the signal names (plugins, tools, the debug
// monitor) get, from a typed send, exactly the keyword arguments the
// event's fields declare; a named send of those arguments gives typed
// subscribers the same event back.
namespace {

struct cNamedCase {
    const char* what;
    std::function<void()> send_typed;
    std::string signal;
    cDescribed expected;
    // Sends the arguments by name; what a typed subscriber then got, as arguments.
    std::function<std::optional<cDescribed>(const cKwargs&)> read_back;
};

template <class E>
cNamedCase named_case(const char* what, E event, cDescribed expected)
{
    return {what, [event] { send(event); }, std::string(E::signal), std::move(expected),
            [](const cKwargs& kwargs) -> std::optional<cDescribed> {
                std::optional<E> got;
                auto sub = subscribe<E>([&](const E& e) { got = e; });
                send(E::signal, kwargs);
                if (!got) return std::nullopt;
                return described(to_kwargs(*got));
            }};
}

}  // namespace

TEST(DispatcherEvents, NamedReceiversGetExactlyTheArgumentsDerivedFromTheFields)
{
    const std::vector<cNamedCase> cases = {
        named_case("patient selected", cPatientSelected{.pk_identity = 12}, {{"pk_identity", "key 12"}}),
        named_case("no patient", cPatientSelected{}, {{"pk_identity", "none"}}),
        named_case("patient changing", cPatientChanging{.pk_identity = 7}, {{"pk_identity", "key 7"}}),
        named_case("status text", cStatusText{.msg = "saved", .loglevel = qzLog2::eLevel::warning, .beep = false},
                   {{"msg", "text saved"},
                    {"loglevel", "level " + std::to_string(static_cast<int>(qzLog2::eLevel::warning))},
                    {"beep", "false"}}),
        named_case("status text, defaults", cStatusText{}, {{"msg", "none"}, {"loglevel", "none"}, {"beep", "true"}}),
        named_case("display widget", cDisplayWidget{.name = "qzShowMedDocs", .sort_mode = "review"},
                   {{"name", "text qzShowMedDocs"}, {"sort_mode", "text review"}}),
        named_case("plugin loaded",
                   cPluginLoaded{.plugin_name = "&Journal", .class_name = "qzEMRJournalPlugin", .menu_name = "emr"},
                   {{"plugin_name", "text &Journal"},
                    {"class_name", "text qzEMRJournalPlugin"},
                    {"menu_name", "text emr"},
                    {"menu_item_name", "none"},
                    {"menu_help_string", "none"}}),
        named_case(
            "import document",
            cImportDocumentFromFile{.filename = "/tmp/letter.odt", .document_type = "letter", .unlock_patient = true},
            {{"filename", "text /tmp/letter.odt"}, {"document_type", "text letter"}, {"unlock_patient", "true"}}),
        named_case("user attention", cRequestUserAttention{.msg = "new inbox messages", .urgent = true},
                   {{"msg", "text new inbox messages"}, {"urgent", "true"}}),
        named_case("connection lost", cConnectionLost{.msg = "server closed the connection"},
                   {{"msg", "text server closed the connection"}}),
        named_case(
            "maintenance warning",
            cMaintenanceWarning{.originated_in_database = true, .sending_backend_pid = 4711, .listener_pid = 815},
            {{"originated_in_database", "true"},
             {"listener_pid", "int 815"},
             {"sending_backend_pid", "int 4711"},
             {"pk_identity", "text "}}),
        named_case("maintenance disconnect", cMaintenanceDisconnect{.sending_backend_pid = 4711, .listener_pid = 815},
                   {{"originated_in_database", "true"},
                    {"listener_pid", "int 815"},
                    {"sending_backend_pid", "int 4711"},
                    {"pk_identity", "text "}}),
        named_case("rows changed, on its own signal", cRowsChanged{.pk_identity = 3, .reconnected = true},
                   {{"originated_in_database", "true"},
                    {"listener_pid", "int 0"},
                    {"sending_backend_pid", "int 0"},
                    {"pk_identity", "text 3"},
                    {"reconnected", "true"}}),
        named_case("encounter switched", cEncounterSwitched{}, {}),
        named_case("encounter modified", cEncounterModified{}, {}),
        named_case("patient locked", cPatientLocked{}, {}),
        named_case("patient unlocked", cPatientUnlocked{}, {}),
        named_case("clinical items", cClinItemUpdated{}, {}),
        named_case("closing", cApplicationClosing{}, {}),
        named_case("exit", cPreExit{}, {}),
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<cKwargs> named;
        {
            cConnection any([&](const cKwargs& kw) { named.push_back(kw); }, {.signal = std::string(Any)});
            c.send_typed();
        }
        ASSERT_EQ(named.size(), 1u);
        EXPECT_EQ(kw_get<std::string>(named[0], "signal"), c.signal);
        EXPECT_TRUE(named[0].contains("sender"));
        EXPECT_EQ(described(named[0]), c.expected);
        EXPECT_EQ(c.read_back(named[0]), c.expected) << "a named send of them reads back as the same event";
    }
}

TEST(DispatcherEvents, NamedSendsOfOtherSendersReachTypedSubscribersWithDefaultsForWhatTheyLeaveOut)
{
    std::vector<cPluginLoaded> plugins;
    std::vector<cMaintenanceWarning> warnings;
    std::vector<cDisplayWidget> raised;
    auto p = subscribe<cPluginLoaded>([&](const cPluginLoaded& e) { plugins.push_back(e); });
    auto w = subscribe<cMaintenanceWarning>([&](const cMaintenanceWarning& e) { warnings.push_back(e); });
    auto r = subscribe<cDisplayWidget>([&](const cDisplayWidget& e) { raised.push_back(e); });
    send("plugin_loaded", {{"plugin_name", "Waiting list"}, {"class_name", "qzWaitingListPlugin"}});
    send("db_maintenance_warning", {{"originated_in_database", true}, {"sending_backend_pid", 4711}});
    send("db_maintenance_warning", {});
    // A pid of a wrong type, a display request without a name: refused,
    // logged, never believed.
    ::testing::internal::CaptureStderr();
    send("db_maintenance_warning", {{"originated_in_database", true}, {"sending_backend_pid", "4711"}});
    send("display_widget", {});
    const std::string logged = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(logged.find("sending_backend_pid"), std::string::npos) << logged;
    EXPECT_NE(logged.find("display_widget: argument <name> missing"), std::string::npos) << logged;
    ASSERT_EQ(plugins.size(), 1u);
    EXPECT_EQ(plugins[0].class_name, "qzWaitingListPlugin");
    EXPECT_EQ(plugins[0].menu_name, std::nullopt);
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_TRUE(warnings[0].originated_in_database);
    EXPECT_EQ(warnings[0].sending_backend_pid, 4711);
    EXPECT_FALSE(warnings[1].originated_in_database);
    EXPECT_EQ(warnings[1].sending_backend_pid, std::nullopt);
    EXPECT_TRUE(raised.empty());
    EXPECT_FALSE(has_receivers<cImportDocumentFromFile>());
}

TEST(DispatcherEvents, GuiThreadSubscribersGetEveryEventOfABurstInOneRoundAndNoneAfterTheirEnd)
{
    cEventsGuiQueue gui;
    std::vector<std::string> tables;
    std::vector<std::thread::id> threads;
    auto sub = subscribe<cRowsChanged>(
        [&](const cRowsChanged& e) {
            tables.push_back(e.tables.at(0) + "/" + (e.pk_identity ? std::to_string(*e.pk_identity) : "-"));
            threads.push_back(std::this_thread::get_id());
        },
        {.gui_thread = true});

    std::thread sender([] {
        send(cRowsChanged{.tables = {"clin.clin_narrative"}, .pk_identity = 12});
        send(cRowsChanged{.tables = {"dem.org"}});
    });
    sender.join();
    EXPECT_TRUE(tables.empty()) << "never on the sending thread";
    EXPECT_EQ(gui.run(), 1u) << "one wake-up for the burst";
    EXPECT_EQ(tables, (std::vector<std::string>{"clin.clin_narrative/12", "dem.org/-"}));
    EXPECT_EQ(threads, (std::vector<std::thread::id>(2, std::this_thread::get_id())));

    // Queued, then the subscription ends before the GUI thread gets to it.
    tables.clear();
    std::thread([] { send(cRowsChanged{.tables = {"dem.org"}}); }).join();
    sub.disconnect();
    gui.run();
    EXPECT_TRUE(tables.empty());
}

TEST(StatusText, TheOneDoorRingsOnlyWhenAskedAndANamedSendWithoutBeepRings)
{
    // The main window rings as the event says; the function asks for the
    // bell only when told, a named send that says nothing rings (the
    // signal's own default).
    std::vector<cStatusText> got;
    auto sub = subscribe<cStatusText>([&](const cStatusText& e) { got.push_back(e); });
    send_statustext("one");
    send_statustext("two", true);
    send("statustext", {{"msg", std::string("named")}});
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].msg, "one");
    EXPECT_FALSE(got[0].beep);
    EXPECT_EQ(got[1].msg, "two");
    EXPECT_TRUE(got[1].beep);
    EXPECT_EQ(got[2].msg, "named");
    EXPECT_TRUE(got[2].beep);
}

TEST(StatusText, ReachesAGuiThreadReceiverOncePerSendWhicheverWayItIsSent)
{
    // What the main window does: one subscriber of the status text, called
    // on the GUI thread. Here the test thread plays the GUI thread.
    cEventsGuiQueue gui;
    std::vector<std::string> shown;
    {
        auto frame = subscribe<cStatusText>(
            [&](const cStatusText& e) { shown.push_back(e.msg.value_or("?") + (e.beep ? " (bell)" : "")); },
            {.gui_thread = true});
        send_statustext("from a field");
        send("statustext", {{"msg", std::string("from a named send")}});
        std::thread([] { send_statustext("from a worker", true); }).join();
        EXPECT_TRUE(shown.empty()) << "shown on the sender's stack";
        EXPECT_EQ(gui.run(), 1u);
    }
    EXPECT_EQ(shown, (std::vector<std::string>{"from a field", "from a named send (bell)", "from a worker (bell)"}));
}
