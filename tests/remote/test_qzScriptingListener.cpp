// The listener against a real XML-RPC client over loopback: what is served
// by name, that one bad request or client never stops the serving, the
// limits on a connection, and a shut-down that does not wait for a hanging
// client.

#include "qzRemoteTestSupport.hpp"

#include "qzScriptingListener.hpp"

#include <gtest/gtest.h>

#include "qzLog2.hpp"
#include "qzTestFiles.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>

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
    return {.poll_interval = 200ms, .read_timeout = read_timeout, .pause_between_calls = 0ms};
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
    cScriptingListener listener(0, probe, {.pause_between_calls = 0ms});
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

// Sends one byte of a request head at a time, every 100 ms, until the
// listener closes the connection or `for_at_most` has passed.
std::future<void> trickle(cRawClient& client, std::chrono::milliseconds for_at_most)
{
    return std::async(std::launch::async, [&client, for_at_most] {
        const std::string head = "POST /RPC2 HTTP/1.1\r\nContent-Type: text/xml\r\nX-Slow: " + std::string(1000, 's');
        const auto until = std::chrono::steady_clock::now() + for_at_most;
        for (std::size_t i = 0; i < head.size() && std::chrono::steady_clock::now() < until; ++i) {
            if (!client.send_text(head.substr(i, 1))) return;
            std::this_thread::sleep_for(100ms);
        }
    });
}

// The deadline is for the whole request: a client that keeps sending a
// byte now and then is dropped as a silent one is.
TEST(cScriptingListenerTest, SilentAndSlowClientsAreDroppedAtTheirDeadline)
{
    auto probe = std::make_shared<cProbeExecutor>();
    cScriptingListener listener(0, probe, quick(600ms));
    cRawClient silent(listener.port());
    cRawClient slow(listener.port());
    ASSERT_TRUE(silent.connected && slow.connected);
    auto sending = trickle(slow, 30s);
    for (auto* client : {&silent, &slow}) {
        const auto dropped = client->read_until_closed(15s);
        ASSERT_TRUE(dropped.has_value()) << "the connection is closed";
        EXPECT_NE(dropped->find("408"), std::string::npos) << *dropped;
    }
    sending.wait();
    const auto next = call(listener.port(), "echo", params({text("next")}));
    EXPECT_EQ(next.result, std::optional(cRpcValue(cRpcValue::cArray{cRpcValue("next")}))) << next.transport_error;
}

// Connections are read side by side: callers that hold theirs open,
// silent or slow, keep nobody else waiting (with the production pacing).
TEST(cScriptingListenerTest, SilentAndSlowClientsHoldUpNoOtherCaller)
{
    auto probe = std::make_shared<cProbeExecutor>();
    cScriptingListener listener(0, probe, {.read_timeout = 30s});
    std::vector<std::unique_ptr<cRawClient>> holders;
    for (int i = 0; i < 10; ++i) {
        holders.push_back(std::make_unique<cRawClient>(listener.port()));
        ASSERT_TRUE(holders.back()->connected);
    }
    holders[8]->send_text("POST /RPC2 HTTP/1.1\r\nContent-Type: text/xml\r\nContent-Length: 500\r\n\r\n<?xml");
    auto slow = trickle(*holders[9], 20s);
    std::this_thread::sleep_for(300ms);  // all of them accepted and being read

    for (const char* caller : {"first", "second"}) {
        SCOPED_TRACE(caller);
        cAnswer answer;
        const auto took = time_of([&] { answer = call(listener.port(), "echo", params({text(caller)})); });
        EXPECT_EQ(answer.result, std::optional(cRpcValue(cRpcValue::cArray{cRpcValue(caller)})))
            << answer.fault_text << answer.transport_error;
        EXPECT_LT(took, 10s) << "waited for the held connections (each may take 30 s)";
    }
    EXPECT_EQ(probe->calls.load(), 2);
    listener.shutdown();  // ends the held connections
    slow.wait();
}

// More connections than the limit are refused at once instead of waiting
// for a free one; a connection that ends frees its place.
TEST(cScriptingListenerTest, ConnectionsBeyondTheLimitAreRefusedAtOnce)
{
    auto probe = std::make_shared<cProbeExecutor>();
    auto options = quick(30s);
    options.max_connections = 3;
    cScriptingListener listener(0, probe, options);
    std::vector<std::unique_ptr<cRawClient>> holders;
    for (int i = 0; i < 3; ++i) {
        holders.push_back(std::make_unique<cRawClient>(listener.port()));
        ASSERT_TRUE(holders.back()->connected);
    }
    std::this_thread::sleep_for(300ms);
    cRawClient extra(listener.port());
    const auto refused = extra.read_until_closed(10s);  // far below the holders' 30 s
    ASSERT_TRUE(refused.has_value()) << "the extra connection waits for a place";
    EXPECT_EQ(refused->substr(0, 12), "HTTP/1.1 503") << *refused;

    holders.pop_back();
    cAnswer answer;
    for (int attempt = 0; attempt < 50 && !answer.result; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(100ms);  // the place is freed when the listener sees the close
        answer = call(listener.port(), "echo", params({text("freed")}));
    }
    EXPECT_EQ(answer.result, std::optional(cRpcValue(cRpcValue::cArray{cRpcValue("freed")}))) << answer.transport_error;
    EXPECT_EQ(probe->calls.load(), 1);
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
    const std::string xml = "Content-Type: text/xml\r\n";
    const std::string echo_call = "<?xml version=\"1.0\"?><methodCall><methodName>echo</methodName></methodCall>";
    const std::string echo_length = "Content-Length: " + std::to_string(echo_call.size()) + "\r\n";
    auto echo_with = [&](const std::string& headers) {
        return "POST /RPC2 HTTP/1.1\r\n" + headers + echo_length + "\r\n" + echo_call;
    };
    const std::vector<cCase> cases = {
        {"not a POST", "GET /RPC2 HTTP/1.1\r\nHost: x\r\n\r\n", "405"},
        {"no length", "POST /RPC2 HTTP/1.1\r\nHost: x\r\n" + xml + "\r\n<x/>", "411"},
        {"chunked", "POST /RPC2 HTTP/1.1\r\n" + xml + "Transfer-Encoding: chunked\r\n\r\n4\r\n<x/>\r\n0\r\n\r\n", "411"},
        {"bad length", "POST /RPC2 HTTP/1.1\r\n" + xml + "Content-Length: 12x\r\n\r\n", "400"},
        {"announced over 1 MiB", "POST /RPC2 HTTP/1.1\r\n" + xml + "Content-Length: " + big_length + "\r\n\r\n", "413"},
        {"length that wraps around",
         "POST /RPC2 HTTP/1.1\r\n" + xml + "Content-Length: 18446744073709551615\r\n\r\n<x/>", "413"},
        {"headers over 1 MiB", "POST /RPC2 HTTP/1.1\r\nX-Junk: " + std::string((1 << 20) + 10, 'j'), "413"},
        {"no XML-RPC", "POST /RPC2 HTTP/1.1\r\n" + xml + "Content-Length: 5\r\n\r\nhello", "200"},
        // What a web page can send without asking first, and anything a
        // browser sends at all (it always names the page's origin).
        {"a page's text/plain call", echo_with("Content-Type: text/plain\r\nOrigin: http://evil.example\r\n"), "403"},
        {"text/plain", echo_with("Content-Type: text/plain\r\n"), "415"},
        {"no type", echo_with(""), "415"},
        {"a form", echo_with("Content-Type: application/x-www-form-urlencoded\r\n"), "415"},
        {"a longer type", echo_with("Content-Type: text/xml-foo\r\n"), "415"},
        {"two types", echo_with(xml + "Content-Type: text/plain\r\n"), "400"},
        {"text/xml from a page", echo_with(xml + "oRiGiN: null\r\n"), "403"},
        {"an empty origin", echo_with(xml + "Origin:\r\n"), "403"},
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
    EXPECT_EQ(probe->calls.load(), 0) << "no refused request reached the command set";
    // The type's parameters and case do not matter.
    for (const std::string type : {"text/xml; charset=utf-8", "Text/XML", "text/xml ;charset=\"utf-8\""}) {
        SCOPED_TRACE(type);
        cRawClient client(listener.port());
        client.send_text(echo_with("Content-Type: " + type + "\r\n"));
        const auto answer = client.read_until_closed(5s);
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->substr(0, 12), "HTTP/1.1 200") << answer->substr(0, 200);
        EXPECT_EQ(answer->find("<fault>"), std::string::npos) << *answer;
    }
    // A real call over the limit fails, and the next one is served.
    const auto too_big = call(listener.port(), "echo", params({text(std::string((1 << 20) + 1, 'x'))}));
    EXPECT_FALSE(too_big.result.has_value());
    EXPECT_NE(too_big.transport_error, "");
    const auto next = call(listener.port(), "echo", params({text(std::string(500000, 'y'))}));
    EXPECT_TRUE(next.result.has_value()) << next.fault_text << next.transport_error;
    EXPECT_EQ(probe->calls.load(), 4);
}

// XML-RPC has no document type: a body that declares one is refused before
// any parsing, so that no entity of it is ever expanded.
TEST(cScriptingListenerTest, BodiesWithADocumentTypeAreRefusedUnparsed)
{
    auto probe = std::make_shared<cProbeExecutor>();
    const auto names = qzScriptingListener::servable_names(*probe);
    const std::string call_tail =
        "<params><param><value><string>x</string></value></param></params></methodCall>";
    const std::string echo = "<?xml version=\"1.0\"?><methodCall><methodName>echo</methodName>" + call_tail;
    // Each level holds ten of the one below: nine levels are 10^9 copies.
    std::string bomb = "<?xml version=\"1.0\"?><!DOCTYPE m [<!ENTITY e0 \"echo\">";
    for (int i = 1; i <= 9; ++i) {
        bomb += "<!ENTITY e" + std::to_string(i) + " \"";
        for (int k = 0; k < 10; ++k) bomb += "&e" + std::to_string(i - 1) + ";";
        bomb += "\">";
    }
    bomb += "]><methodCall><methodName>&e9;</methodName>" + call_tail;
    ASSERT_LT(bomb.size(), 1024u);
    auto utf16 = [](const std::string& ascii) {
        std::string out = "\xFF\xFE";
        for (char c : ascii) out += std::string{c, '\0'};
        return out;
    };
    const std::string entity_names_method =
        "<?xml version=\"1.0\"?><!DOCTYPE methodCall [<!ENTITY op \"echo\">]>"
        "<methodCall><methodName>&op;</methodName>" + call_tail;
    struct cCase {
        std::string name;
        std::string body;
    };
    const std::vector<cCase> refused = {
        {"an internal entity that names the operation", entity_names_method},
        {"nested entities", bomb},
        {"lower case, as a lenient parser might take it", "<!doctype x>" + echo},
        {"an external entity", "<?xml version=\"1.0\"?><!DOCTYPE m SYSTEM \"file:///etc/passwd\">" + echo},
        // An encoding that hides the declaration from a byte scan.
        {"UTF-16", utf16(entity_names_method)},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        const std::string answer = qzScriptingListener::answer_call(*probe, names, c.body);
        EXPECT_NE(answer.find("<fault>"), std::string::npos) << answer;
        EXPECT_NE(answer.find(std::to_string(qzScriptingListener::k_fault_not_xml_rpc)), std::string::npos) << answer;
    }
    EXPECT_EQ(probe->calls.load(), 0) << "no refused body reached the command set";
    // The declaration's text inside a value is escaped, and so served.
    const std::string quoted = "<?xml version=\"1.0\"?><methodCall><methodName>echo</methodName><params><param>"
                               "<value><string>&lt;!DOCTYPE x&gt;</string></value></param></params></methodCall>";
    EXPECT_EQ(qzScriptingListener::answer_call(*probe, names, quoted).find("<fault>"), std::string::npos);
    EXPECT_EQ(probe->calls.load(), 1);

    // Over the wire, the same bomb is answered at once with a fault.
    cScriptingListener listener(0, probe, quick());
    cRawClient client(listener.port());
    ASSERT_TRUE(client.connected);
    client.send_text("POST /RPC2 HTTP/1.1\r\nContent-Type: text/xml\r\nContent-Length: " +
                     std::to_string(bomb.size()) + "\r\n\r\n" + bomb);
    const auto answer = client.read_until_closed(20s);
    ASSERT_TRUE(answer.has_value()) << "still expanding";
    EXPECT_NE(answer->find("<fault>"), std::string::npos) << *answer;
    EXPECT_EQ(probe->calls.load(), 1);
}

// A call made by a child process, as another account when `account` is
// given: the child takes it on before it makes its socket (a socket belongs
// to the account that made it). Raw system calls only, since the child of a
// process with threads may use nothing else. None when the child could not
// become that account.
struct cChildAccount {
    uid_t uid;
    gid_t gid;
};
std::optional<std::string> call_from_child(int port, bool ipv6, std::optional<cChildAccount> account,
                                           const std::string& request)
{
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(static_cast<uint16_t>(port));
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = v4.sin_port;
    ::inet_pton(AF_INET6, "::ffff:127.0.0.1", &v6.sin6_addr);
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(out[0]);
        ::alarm(60);  // never outlives a test that hangs
        if (account && (::syscall(SYS_setgroups, 0, nullptr) != 0 || ::syscall(SYS_setgid, account->gid) != 0 ||
                        ::syscall(SYS_setuid, account->uid) != 0))
            ::_exit(3);
        const int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
        const bool connected = ipv6 ? ::connect(fd, reinterpret_cast<const sockaddr*>(&v6), sizeof v6) == 0
                                    : ::connect(fd, reinterpret_cast<const sockaddr*>(&v4), sizeof v4) == 0;
        if (!connected) ::_exit(4);
        for (std::size_t sent = 0; sent < request.size();) {
            const auto n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;  // refused while sending: read what came back
            sent += static_cast<std::size_t>(n);
        }
        char buf[4096];
        for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
            if (::write(out[1], buf, static_cast<std::size_t>(n)) != n) ::_exit(5);
        ::_exit(0);
    }
    ::close(out[1]);
    if (pid < 0) {
        ::close(out[0]);
        return std::nullopt;
    }
    std::string answer;
    char buf[4096];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) == 3) return std::nullopt;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the child could not call";
    return answer;
}

// Another account of this machine reaches the loopback port too: it is
// told apart by the owner of its end of the connection in the kernel's
// socket tables, and refused before a byte of it is read.
TEST(cScriptingListenerTest, ConnectionsOfAnotherAccountAreRefused)
{
    if (::geteuid() != 0) GTEST_SKIP() << "only root can start a client of another account";
    cChildAccount nobody{65534, 65534};
    if (const passwd* pw = ::getpwnam("nobody")) nobody = {pw->pw_uid, pw->pw_gid};
    ASSERT_NE(nobody.uid, ::geteuid());
    qzTestFiles::cTempDir dir("qz-listener");
    qzLog2::open_file(dir.path() / "listener.log");

    auto probe = std::make_shared<cProbeExecutor>();
    cScriptingListener listener(0, probe, quick());
    const std::string body = "<?xml version=\"1.0\"?><methodCall><methodName>echo</methodName><params><param><value>"
                             "<string>who calls</string></value></param></params></methodCall>";
    const std::string request = "POST /RPC2 HTTP/1.1\r\nContent-Type: text/xml\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
    struct cCase {
        std::string name;
        bool ipv6;
        std::optional<cChildAccount> account;
        bool served;
    };
    const std::vector<cCase> cases = {
        {"another account", false, nobody, false},
        {"another account from an IPv6 socket", true, nobody, false},
        {"this account", false, std::nullopt, true},
        {"this account from an IPv6 socket", true, std::nullopt, true},
    };
    int served = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto answer = call_from_child(listener.port(), c.ipv6, c.account, request);
        if (!answer) GTEST_SKIP() << "this system lets no child become uid " << nobody.uid;
        if (c.served) {
            ++served;
            EXPECT_EQ(answer->substr(0, 12), "HTTP/1.1 200") << *answer;
            EXPECT_NE(answer->find("who calls"), std::string::npos) << *answer;
        } else {
            // Refused at once: the 403 is lost when the connection is reset
            // on bytes that came after it.
            EXPECT_TRUE(answer->empty() || answer->substr(0, 12) == "HTTP/1.1 403") << *answer;
        }
        EXPECT_EQ(probe->calls.load(), served) << "only this account's calls reach the command set";
    }
    qzLog2::flush();
    const auto log = qzTestFiles::slurp(dir.path() / "listener.log");
    int refusals = 0;
    for (std::size_t at = 0; (at = log.find("uid " + std::to_string(nobody.uid), at)) != std::string::npos; ++at) {
        const auto line_start = log.rfind('\n', at) + 1;
        const auto line = log.substr(line_start, log.find('\n', at) - line_start);
        EXPECT_NE(line.find("WARNING"), std::string::npos) << line;
        ++refusals;
    }
    EXPECT_EQ(refusals, 2) << log;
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
