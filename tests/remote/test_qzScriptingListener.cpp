// The listener against a real XML-RPC client over loopback: what is served
// by name, that one bad request or client never stops the serving, the
// limits on a connection, and a shut-down that does not wait for a hanging
// client.

#include "qzRemoteTestSupport.hpp"

#include "qzScriptingListener.hpp"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/socket.h>

#include <condition_variable>
#include <future>
#include <system_error>
#include <thread>

namespace {

using namespace qzRemoteTest;
using qzScriptingListener::cListenerOptions;
using qzScriptingListener::cMacroExecutor;
using qzScriptingListener::cScriptingListener;
using namespace std::chrono_literals;

// A command set whose operations show what reached them.
class cProbeExecutor : public cMacroExecutor {
public:
    std::string description() const override { return "probe"; }
    std::vector<std::string> operation_names() const override
    {
        return {"echo", "fail", "hang", "_private", "dotted.name", ""};
    }
    cRpcValue call(const std::string& name, const std::vector<cRpcValue>& args) override
    {
        calls.fetch_add(1);
        if (name == "echo") return cRpcValue(cRpcValue::cArray(args.begin(), args.end()));
        if (name == "fail") throw std::runtime_error("broken on purpose");
        if (name == "hang") {
            std::unique_lock lock(m_mutex);
            m_hanging = true;
            m_changed.notify_all();
            m_changed.wait_for(lock, 30s, [this] { return m_released; });
            return cRpcValue("released");
        }
        ADD_FAILURE() << "the listener called [" << name << "]";
        return cRpcValue(0);
    }
    void wait_until_hanging()
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, 10s, [this] { return m_hanging; });
    }
    void release()
    {
        std::lock_guard lock(m_mutex);
        m_released = true;
        m_changed.notify_all();
    }
    std::atomic<int> calls{0};

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_hanging = false;
    bool m_released = false;
};

// Quick pauses, so that a test does not wait for the production pacing.
cListenerOptions quick(std::chrono::milliseconds read_timeout = 5s)
{
    return {.poll_interval = 200ms, .read_timeout = read_timeout, .pause_before_wait = 0ms, .pause_after_request = 0ms};
}

std::size_t thread_count()
{
    std::size_t n = 0;
    if (DIR* d = ::opendir("/proc/self/task")) {
        while (auto* e = ::readdir(d)) n += e->d_name[0] != '.';
        ::closedir(d);
    }
    return n;
}

template <class F> std::chrono::milliseconds time_of(F&& f)
{
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
}

TEST(cScriptingListenerTest, ServesTheOperationsByNameAndGoesOnAfterFaults)
{
    auto probe = std::make_shared<cProbeExecutor>();
    cScriptingListener listener(0, probe, quick());
    const int port = listener.port();
    ASSERT_GT(port, 0);

    struct cCase {
        std::string method;
        std::optional<int> fault;  // none: answered with a result
    };
    const std::vector<cCase> cases = {
        {"echo", std::nullopt},
        {"_private", qzScriptingListener::k_fault_unknown_method},     // internal
        {"dotted.name", qzScriptingListener::k_fault_unknown_method},  // one whole name, never served
        {"dotted", qzScriptingListener::k_fault_unknown_method},       // no prefix match either
        {"nosuch", qzScriptingListener::k_fault_unknown_method},
        {"system.listMethods", qzScriptingListener::k_fault_unknown_method},  // no introspection
        {"system.multicall", qzScriptingListener::k_fault_unknown_method},
        {"system.shutdown", qzScriptingListener::k_fault_unknown_method},
        {"fail", qzScriptingListener::k_fault_operation_failed},
        {"echo", std::nullopt},  // still serving
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        const auto answer = call(port, c.method);
        EXPECT_EQ(answer.transport_error, "");
        if (c.fault) {
            EXPECT_EQ(answer.fault_code, c.fault) << answer.fault_text;
        } else {
            EXPECT_TRUE(answer.result.has_value()) << answer.fault_text;
        }
    }
    EXPECT_EQ(probe->calls.load(), 3) << "echo, fail, echo reached the command set, nothing else";
    EXPECT_NE(call(port, "fail").fault_text.find("broken on purpose"), std::string::npos);
    EXPECT_TRUE(listener.serving());
}

TEST(cScriptingListenerTest, ArgumentsAndResultsKeepTheirTypes)
{
    auto probe = std::make_shared<cProbeExecutor>();
    cScriptingListener listener(0, probe, quick());
    std::map<std::string, xmlrpc_c::value> member{{"lastnames", text("Weber")}, {"dob", xmlrpc_c::value_int(1970)}};
    const auto answer = call(listener.port(), "echo",
                             params({xmlrpc_c::value_int(-7), xmlrpc_c::value_boolean(true), xmlrpc_c::value_double(2.5),
                                     text("Müller <&> \"x\""), xmlrpc_c::value_array({text("a"), xmlrpc_c::value_int(1)}),
                                     xmlrpc_c::value_struct(member)}));
    ASSERT_TRUE(answer.result) << answer.fault_text << answer.transport_error;
    const cRpcValue expected(cRpcValue::cArray{
        cRpcValue(-7), cRpcValue(true), cRpcValue(2.5), cRpcValue("Müller <&> \"x\""),
        cRpcValue(cRpcValue::cArray{cRpcValue("a"), cRpcValue(1)}),
        cRpcValue::structure({{"dob", cRpcValue(1970)}, {"lastnames", cRpcValue("Weber")}})});
    EXPECT_EQ(*answer.result, expected);

    // A type that plain XML-RPC results could not carry back is refused, not guessed.
    const auto refused = call(listener.port(), "echo", params({xmlrpc_c::value_datetime(time_t{0})}));
    EXPECT_EQ(refused.fault_code, qzScriptingListener::k_fault_invalid_params);
    EXPECT_EQ(probe->calls.load(), 1);
}

TEST(cScriptingListenerTest, BusyPortRaisesAtOnceAndStartsNoThread)
{
    // Another program listens on the port already.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    const int port = ntohs(a.sin_port);

    auto probe = std::make_shared<cProbeExecutor>();
    const auto threads_before = thread_count();
    const auto took = time_of([&] {
        try {
            cScriptingListener listener(port, probe, quick());
            ADD_FAILURE() << "a listener on a busy port";
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code(), std::errc::address_in_use) << e.what();
        }
    });
    EXPECT_LT(took, 1s);
    EXPECT_EQ(thread_count(), threads_before);
    ::close(fd);
}

TEST(cScriptingListenerTest, ShutdownReturnsAtOnceWhileAClientHoldsItsConnection)
{
    auto probe = std::make_shared<cProbeExecutor>();
    // The production poll interval: the shut-down must not wait for it.
    cScriptingListener listener(0, probe, {.pause_before_wait = 0ms, .pause_after_request = 0ms});
    const int port = listener.port();
    cRawClient holder(port);
    ASSERT_TRUE(holder.connected);
    ASSERT_TRUE(holder.send_text("POST /RPC2 HTTP/1.1\r\nContent-Length: 100\r\n\r\n<?xml"));  // and then nothing
    std::this_thread::sleep_for(200ms);  // accepted and being read

    EXPECT_LT(time_of([&] { listener.shutdown(); }), 2s);
    EXPECT_FALSE(listener.serving());
    EXPECT_FALSE(port_open(port)) << "the socket is closed";
    EXPECT_TRUE(holder.read_until_closed(2s).has_value()) << "the held connection is closed too";
    EXPECT_LT(time_of([&] { listener.shutdown(); }), 1s) << "a second call does nothing (a poll round is 3 s)";
    EXPECT_EQ(probe->calls.load(), 0);
}

TEST(cScriptingListenerTest, SilentClientIsDroppedAfterTheReadTimeoutAndTheNextIsServed)
{
    auto probe = std::make_shared<cProbeExecutor>();
    cScriptingListener listener(0, probe, quick(600ms));
    cRawClient silent(listener.port());
    ASSERT_TRUE(silent.connected);
    std::this_thread::sleep_for(100ms);  // the listener reads from it now

    cAnswer answer;
    const auto took = time_of([&] { answer = call(listener.port(), "echo", params({text("next")})); });
    ASSERT_TRUE(answer.result) << answer.fault_text << answer.transport_error;
    EXPECT_EQ(*answer.result, cRpcValue(cRpcValue::cArray{cRpcValue("next")}));
    EXPECT_GE(took, 400ms) << "served only after the silent one was given up";
    EXPECT_LT(took, 5s);
    const auto dropped = silent.read_until_closed(1s);
    ASSERT_TRUE(dropped.has_value()) << "the silent client's connection is closed";
    EXPECT_NE(dropped->find("408"), std::string::npos) << *dropped;
}

TEST(cScriptingListenerTest, RequestsThatAreNotCallsOrTooBigAreRefused)
{
    auto probe = std::make_shared<cProbeExecutor>();
    cScriptingListener listener(0, probe, quick(1s));
    const std::string big_length = std::to_string((std::size_t{1} << 20) + 1);
    struct cCase {
        std::string name;
        std::string request;
        std::string status;
    };
    const std::vector<cCase> cases = {
        {"not a POST", "GET /RPC2 HTTP/1.1\r\nHost: x\r\n\r\n", "405"},
        {"no length", "POST /RPC2 HTTP/1.1\r\nHost: x\r\n\r\n<x/>", "411"},
        {"chunked", "POST /RPC2 HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n4\r\n<x/>\r\n0\r\n\r\n", "411"},
        {"bad length", "POST /RPC2 HTTP/1.1\r\nContent-Length: 12x\r\n\r\n", "400"},
        {"announced over 1 MiB", "POST /RPC2 HTTP/1.1\r\nContent-Length: " + big_length + "\r\n\r\n", "413"},
        {"length that wraps around", "POST /RPC2 HTTP/1.1\r\nContent-Length: 18446744073709551615\r\n\r\n<x/>", "413"},
        {"headers over 1 MiB", "POST /RPC2 HTTP/1.1\r\nX-Junk: " + std::string((1 << 20) + 10, 'j'), "413"},
        {"no XML-RPC", "POST /RPC2 HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", "200"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cRawClient client(listener.port());
        ASSERT_TRUE(client.connected);
        client.send_text(c.request);  // the listener may close before all of a big one is sent
        const auto answer = client.read_until_closed(5s);
        ASSERT_TRUE(answer.has_value()) << "the connection is closed";
        EXPECT_EQ(answer->substr(0, 12), "HTTP/1.1 " + c.status) << answer->substr(0, 200);
        if (c.status == "200") {
            EXPECT_NE(answer->find("<fault>"), std::string::npos);
        }
    }
    // A real call over the limit fails, and the next one is served.
    const auto too_big = call(listener.port(), "echo", params({text(std::string((1 << 20) + 1, 'x'))}));
    EXPECT_FALSE(too_big.result.has_value());
    EXPECT_NE(too_big.transport_error, "");
    const auto next = call(listener.port(), "echo", params({text(std::string(500000, 'y'))}));
    EXPECT_TRUE(next.result.has_value()) << next.fault_text << next.transport_error;
    EXPECT_EQ(probe->calls.load(), 1);
}

// The command set never runs two operations at once: a second caller waits
// until the first is answered.
TEST(cScriptingListenerTest, CallsAreServedOneAfterAnother)
{
    auto probe = std::make_shared<cProbeExecutor>();
    cScriptingListener listener(0, probe, quick());
    const int port = listener.port();
    auto first = std::async(std::launch::async, [port] { return call(port, "hang"); });
    probe->wait_until_hanging();
    auto second = std::async(std::launch::async, [port] { return call(port, "echo", params({text("second")})); });
    EXPECT_EQ(second.wait_for(500ms), std::future_status::timeout) << "served while the first still runs";
    EXPECT_EQ(probe->calls.load(), 1);
    probe->release();
    ASSERT_EQ(second.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(second.get().result, std::optional(cRpcValue(cRpcValue::cArray{cRpcValue("second")})));
    EXPECT_EQ(first.get().result, std::optional(cRpcValue("released")));
}

// An operation that never returns cannot hold up the client's exit: the
// thread is given up after the poll interval plus 5 seconds.
TEST(cScriptingListenerTest, ShutdownGivesUpAThreadStuckInAnOperation)
{
    auto probe = std::make_shared<cProbeExecutor>();
    std::future<cAnswer> hanging;
    int port = 0;
    {
        cScriptingListener listener(0, probe, quick());
        port = listener.port();
        hanging = std::async(std::launch::async, [port] { return call(port, "hang"); });
        probe->wait_until_hanging();
        const auto took = time_of([&] { listener.shutdown(); });
        EXPECT_GE(took, 4900ms);
        EXPECT_LT(took, 7s);
        EXPECT_TRUE(listener.serving()) << "still stuck, detached";
        EXPECT_FALSE(port_open(port)) << "the socket is closed all the same";
    }
    // The detached thread outlives the listener object and finishes cleanly.
    probe->release();
    ASSERT_EQ(hanging.wait_for(10s), std::future_status::ready);
    const auto answer = hanging.get();
    EXPECT_EQ(answer.result, std::optional<cRpcValue>(cRpcValue("released"))) << answer.transport_error;
}

}  // namespace
