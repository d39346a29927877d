// Typed events on the dispatcher: a typed send reaches typed subscribers
// and the named receivers of its signal, a named send reaches typed
// subscribers with its arguments read as the event's members, and a
// subscription ends with its handle, also for a call waiting for the GUI
// thread. (A window's subscriptions: tests/ui/test_qzWindowEvents.cpp.)

#include "qzDispatcherEvents.hpp"

#include "qzGuiBroker.hpp"
#include "qzValue.hpp"

#include <gtest/gtest.h>

#include <any>
#include <deque>
#include <functional>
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

// Pages written against the signal names keep working beside typed code:
// each event's named form is the keyword arguments of its signal.
TEST(DispatcherEvents, TheShellsEventsCarryTheirSignalsKeywordArgumentsBothWays)
{
    std::vector<cKwargs> named;
    cConnection any([&](const cKwargs& kw) { named.push_back(kw); }, {.signal = std::string(Any)});
    auto text = [](const cKwargs& kw, const char* key) { return kw_get<std::string>(kw, key); };

    send(cDisplayWidget{.name = "qzShowMedDocs", .sort_mode = "review"});
    send(cPluginLoaded{.plugin_name = "&Journal", .class_name = "qzEMRJournalPlugin", .menu_name = "emr",
                       .menu_item_name = "&Journal", .menu_help_string = "Journal"});
    send(cImportDocumentFromFile{.filename = "/tmp/letter.odt", .document_type = "letter", .unlock_patient = true});
    send(cRequestUserAttention{.msg = "new inbox messages", .urgent = true});
    ASSERT_EQ(named.size(), 4u);
    EXPECT_EQ(text(named[0], "signal"), "display_widget");
    EXPECT_EQ(text(named[0], "name"), "qzShowMedDocs");
    EXPECT_EQ(text(named[0], "sort_mode"), "review");
    EXPECT_EQ(text(named[1], "menu_name"), "emr");
    EXPECT_EQ(text(named[1], "class_name"), "qzEMRJournalPlugin");
    EXPECT_EQ(text(named[2], "filename"), "/tmp/letter.odt");
    EXPECT_EQ(kw_get<bool>(named[2], "unlock_patient"), true);
    EXPECT_EQ(kw_get<bool>(named[3], "urgent"), true);

    // Named sends of older code, as typed subscribers read them.
    std::vector<cPluginLoaded> plugins;
    std::vector<cMaintenanceWarning> warnings;
    std::vector<cDisplayWidget> raised;
    auto p = subscribe<cPluginLoaded>([&](const cPluginLoaded& e) { plugins.push_back(e); });
    auto w = subscribe<cMaintenanceWarning>([&](const cMaintenanceWarning& e) { warnings.push_back(e); });
    auto r = subscribe<cDisplayWidget>([&](const cDisplayWidget& e) { raised.push_back(e); });
    send("plugin_loaded", {{"plugin_name", "Waiting list"}, {"class_name", "qzWaitingListPlugin"}});
    // From the database with its sender, from the client without; a pid of
    // a wrong type is no pid.
    send("db_maintenance_warning", {{"originated_in_database", true}, {"sending_backend_pid", 4711}});
    send("db_maintenance_warning", {});
    send("db_maintenance_warning", {{"originated_in_database", true}, {"sending_backend_pid", "4711"}});
    ::testing::internal::CaptureStderr();
    send("display_widget", {});  // no name: the subscriber's call fails, logged
    ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(plugins.size(), 1u);
    EXPECT_EQ(plugins[0].class_name, "qzWaitingListPlugin");
    EXPECT_EQ(plugins[0].menu_name, std::nullopt);
    ASSERT_EQ(warnings.size(), 3u);
    EXPECT_TRUE(warnings[0].originated_in_database);
    EXPECT_EQ(warnings[0].sending_backend_pid, 4711);
    EXPECT_FALSE(warnings[1].originated_in_database);
    EXPECT_EQ(warnings[2].sending_backend_pid, std::nullopt);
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
            tables.push_back(e.table + "/" + (e.pk_identity ? std::to_string(*e.pk_identity) : "-"));
            threads.push_back(std::this_thread::get_id());
        },
        {.gui_thread = true});

    std::thread sender([] {
        send(cRowsChanged{.table = "clin.clin_narrative", .name = "clin_narrative_mod_db", .pk_identity = 12});
        send(cRowsChanged{.table = "dem.org", .name = "org_mod_db"});
    });
    sender.join();
    EXPECT_TRUE(tables.empty()) << "never on the sending thread";
    EXPECT_EQ(gui.run(), 1u) << "one wake-up for the burst";
    EXPECT_EQ(tables, (std::vector<std::string>{"clin.clin_narrative/12", "dem.org/-"}));
    EXPECT_EQ(threads, (std::vector<std::thread::id>(2, std::this_thread::get_id())));

    // Queued, then the subscription ends before the GUI thread gets to it.
    tables.clear();
    std::thread([] { send(cRowsChanged{.table = "dem.org", .name = "org_mod_db"}); }).join();
    sub.disconnect();
    gui.run();
    EXPECT_TRUE(tables.empty());
}
