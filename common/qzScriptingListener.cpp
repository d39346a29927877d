#include "qzScriptingListener.hpp"

#include "qzFd.hpp"
#include "qzLog2.hpp"

#include <xmlrpc-c/base.hpp>
#include <xmlrpc-c/girerr.hpp>
#include <xmlrpc-c/xml.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string_view>
#include <system_error>

namespace qzScriptingListener {

namespace {

const qzLog2::cLogger _log("qz.scripting");

constexpr const char* k_address = "127.0.0.1";

// ---- values --------------------------------------------------------------

struct cUnsupportedValue : std::runtime_error {
    using std::runtime_error::runtime_error;
};

cRpcValue from_xmlrpc(const xmlrpc_c::value& v)
{
    switch (v.type()) {
    case xmlrpc_c::value::TYPE_INT:
        return cRpcValue(static_cast<int>(xmlrpc_c::value_int(v)));
    case xmlrpc_c::value::TYPE_BOOLEAN:
        return cRpcValue(static_cast<bool>(xmlrpc_c::value_boolean(v)));
    case xmlrpc_c::value::TYPE_DOUBLE:
        return cRpcValue(static_cast<double>(xmlrpc_c::value_double(v)));
    case xmlrpc_c::value::TYPE_STRING:
        return cRpcValue(static_cast<std::string>(xmlrpc_c::value_string(v)));
    case xmlrpc_c::value::TYPE_ARRAY: {
        cRpcValue::cArray out;
        for (const auto& item : xmlrpc_c::value_array(v).vectorValueValue()) out.push_back(from_xmlrpc(item));
        return cRpcValue(std::move(out));
    }
    case xmlrpc_c::value::TYPE_STRUCT: {
        cRpcValue::cStruct out;
        const std::map<std::string, xmlrpc_c::value> members = xmlrpc_c::value_struct(v);
        for (const auto& [name, item] : members) out.emplace_back(name, from_xmlrpc(item));
        return cRpcValue::structure(std::move(out));
    }
    default:
        throw cUnsupportedValue("arguments of this XML-RPC type are not accepted (integer, boolean, double, "
                                "string, array and struct are)");
    }
}

xmlrpc_c::value to_xmlrpc(const cRpcValue& v)
{
    if (v.is_int()) return xmlrpc_c::value_int(v.as_int());
    if (v.is_bool()) return xmlrpc_c::value_boolean(v.as_bool());
    if (v.is_double()) return xmlrpc_c::value_double(v.as_double());
    if (v.is_text()) return xmlrpc_c::value_string(v.as_text());
    if (v.is_array()) {
        std::vector<xmlrpc_c::value> out;
        for (const auto& item : v.as_array()) out.push_back(to_xmlrpc(item));
        return xmlrpc_c::value_array(out);
    }
    std::map<std::string, xmlrpc_c::value> out;
    for (const auto& [name, item] : v.as_struct()) out.emplace(name, to_xmlrpc(item));
    return xmlrpc_c::value_struct(out);
}

std::string fault_xml(int code, const std::string& text)
{
    std::string xml;
    xmlrpc_c::xml::generateResponse(
        xmlrpc_c::rpcOutcome(xmlrpc_c::fault(text, static_cast<xmlrpc_c::fault::code_t>(code))), &xml);
    return xml;
}

// Why the parser must never see `body`, or none. XML-RPC has no document
// type, and the parser expands a declared one's entities (ten nested ones
// in under a kilobyte are minutes of work and gigabytes): refused before
// parsing. An ASCII-compatible encoding is required too, so that this scan
// sees the markup; every other encoding the parser knows (UTF-16) puts a
// NUL byte into each ASCII character.
std::optional<const char*> unparsable_reason(const std::string& body)
{
    if (body.find('\0') != std::string::npos) return "it is not in an ASCII-compatible encoding";
    static constexpr std::string_view k_doctype = "<!doctype";
    const auto hit = std::search(body.begin(), body.end(), k_doctype.begin(), k_doctype.end(), [](char a, char b) {
        return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
    });
    if (hit != body.end()) return "it holds a document type declaration";
    return std::nullopt;
}

// ---- the account at the other end ----------------------------------------

// One address of the kernel's socket tables: "0100007F:1F90" (IPv4) or 32
// hex digits and the port (IPv6). The address is printed as the words it is
// stored in, each in this machine's byte order, so parsed back word by word
// it compares with the stored address as it is.
struct cTableAddress {
    std::uint32_t words[4] = {};
    int word_count = 0;
    unsigned port = 0;
};

std::optional<cTableAddress> parse_table_address(std::string_view text)
{
    const auto colon = text.find(':');
    if (colon == std::string_view::npos || (colon != 8 && colon != 32)) return std::nullopt;
    cTableAddress out;
    out.word_count = static_cast<int>(colon / 8);
    for (int i = 0; i < out.word_count; ++i) {
        const char* from = text.data() + 8 * i;
        const auto [end, ec] = std::from_chars(from, from + 8, out.words[i], 16);
        if (ec != std::errc() || end != from + 8) return std::nullopt;
    }
    const auto port = text.substr(colon + 1);
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), out.port, 16);
    if (ec != std::errc() || end != port.data() + port.size()) return std::nullopt;
    return out;
}

// Whether `a` of a table is the IPv4 end `v4`, also as an IPv4 address
// mapped into IPv6 (a client's IPv6 socket connected to our IPv4 port).
bool is_end(const cTableAddress& a, const sockaddr_in& v4)
{
    if (a.port != ntohs(v4.sin_port)) return false;
    if (a.word_count == 1) return a.words[0] == v4.sin_addr.s_addr;
    return a.words[0] == 0 && a.words[1] == 0 && a.words[2] == htonl(0xFFFF) && a.words[3] == v4.sin_addr.s_addr;
}

// The account that owns the peer's end of the connection `peer` -> `local`,
// from the kernel's tables of TCP sockets (of this network namespace); none
// when that end is not found or has no owner any more (closed by its
// program). A socket is owned by the account that made it.
std::optional<uid_t> peer_owner(const sockaddr_in& peer, const sockaddr_in& local)
{
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // the column titles
        while (std::getline(in, line)) {
            // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode ...
            std::istringstream fields(line);
            std::string slot, own_end, other_end, state, queues, timer, retransmits;
            unsigned long uid = 0, timeout = 0, inode = 0;
            if (!(fields >> slot >> own_end >> other_end >> state >> queues >> timer >> retransmits >> uid >> timeout >>
                  inode))
                continue;
            const auto own = parse_table_address(own_end);
            const auto other = parse_table_address(other_end);
            if (!own || !other || !is_end(*own, peer) || !is_end(*other, local)) continue;
            if (inode == 0) continue;  // no program holds it
            return static_cast<uid_t>(uid);
        }
    }
    return std::nullopt;
}

// ---- file descriptors ----------------------------------------------------

using qzFd::cFd;

std::system_error socket_error(const std::string& what)
{
    return std::system_error(errno, std::generic_category(), what);
}

using cClock = std::chrono::steady_clock;

}  // namespace

// ---- the state shared with the thread -------------------------------------

// The accepting thread and one thread per connection share it; each holds
// it, so a thread given up by shutdown() still finds it.
struct cScriptingListener::cShared : std::enable_shared_from_this<cScriptingListener::cShared> {
    std::shared_ptr<cMacroExecutor> executor;
    std::vector<std::string> names;
    cListenerOptions options;
    std::atomic<int> listen_fd{-1};
    int wake_read = -1;
    int wake_write = -1;
    std::atomic<std::size_t> answered{0};

    // All guarded by `mutex`: the stop signal, the threads' ends and the
    // one operation that may run at a time.
    std::mutex mutex;
    std::condition_variable changed;
    bool stop = false;
    bool accepting_ended = false;
    std::size_t connections = 0;  // threads reading or answering a connection
    bool calling = false;
    std::optional<cClock::time_point> last_call_end;
    uid_t own_uid = ::geteuid();

    bool all_ended() const { return accepting_ended && connections == 0; }

    ~cShared()
    {
        if (wake_read >= 0) ::close(wake_read);
        if (wake_write >= 0) ::close(wake_write);
        close_listening();
    }

    bool stopping()
    {
        std::lock_guard lock(mutex);
        return stop;
    }
    void request_stop()
    {
        {
            std::lock_guard lock(mutex);
            stop = true;
        }
        changed.notify_all();
        const char byte = 1;
        [[maybe_unused]] auto n = ::write(wake_write, &byte, 1);  // wakes a poll at once
    }
    // True when told to stop during the pause.
    bool pause(std::chrono::milliseconds how_long)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, how_long, [this] { return stop; });
    }
    void close_listening()
    {
        const int fd = listen_fd.exchange(-1);
        if (fd < 0) return;
        // Shutting down a listening socket fails with ENOTCONN on Linux: that
        // is no failure worth a log line.
        if (::shutdown(fd, SHUT_RDWR) != 0 && errno != ENOTCONN)
            _log.warning("cannot shut down the listener socket: {}", std::strerror(errno));
        if (::close(fd) != 0) _log.warning("cannot close the listener socket: {}", std::strerror(errno));
    }

    // Waits until `fd` has `events` or the deadline passes. False on the
    // deadline or when told to stop.
    bool wait_for_fd(int fd, short events, cClock::time_point deadline)
    {
        for (;;) {
            if (stopping()) return false;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - cClock::now());
            if (left.count() <= 0) return false;
            pollfd fds[2] = {{fd, events, 0}, {wake_read, POLLIN, 0}};
            const int n = ::poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 1000)));
            if (n < 0) {
                if (errno == EINTR) continue;
                throw socket_error("poll");
            }
            if (fds[1].revents != 0) return false;
            if (fds[0].revents != 0) return true;
        }
    }

    void serve_connection(int client, const std::string& peer);
    std::optional<std::string> run_operation(const std::string& body);
    void refuse(int client, const std::string& status);
    void start_connection(qzFd::cFd client, const std::string& peer);
    bool peer_is_this_account(int client, const sockaddr_in& peer_address, const std::string& peer) const;
    void run();
};

namespace {

bool send_all(cScriptingListener::cShared& shared, int fd, const std::string& data, cClock::time_point deadline)
{
    std::size_t sent = 0;
    while (sent < data.size()) {
        const auto n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!shared.wait_for_fd(fd, POLLOUT, deadline)) return false;
            continue;
        }
        return false;
    }
    return true;
}

std::string http_answer(const std::string& status, const std::string& body, const char* type = "text/xml")
{
    return "HTTP/1.1 " + status + "\r\nContent-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

std::string lower_ascii(std::string s)
{
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

std::string trim_blanks(const std::string& s)
{
    const auto b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

struct cRequestHead {
    std::string method;
    std::optional<std::size_t> content_length;
    std::optional<std::string> content_type;  // the media type alone, in lower case
    bool chunked = false;
    bool expect_continue = false;
    bool has_origin = false;
    bool malformed = false;
};

cRequestHead parse_head(const std::string& head)
{
    cRequestHead out;
    std::size_t pos = head.find("\r\n");
    const std::string request_line = head.substr(0, pos);
    out.method = request_line.substr(0, request_line.find(' '));
    while (pos != std::string::npos && pos + 2 < head.size()) {
        const std::size_t start = pos + 2;
        pos = head.find("\r\n", start);
        const std::string line = head.substr(start, pos == std::string::npos ? std::string::npos : pos - start);
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        const std::string name = lower_ascii(trim_blanks(line.substr(0, colon)));
        const std::string value = trim_blanks(line.substr(colon + 1));
        if (name == "content-length") {
            std::size_t n = 0;
            auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
            if (ec != std::errc() || end != value.data() + value.size() || value.empty() ||
                (out.content_length && *out.content_length != n))
                out.malformed = true;
            else
                out.content_length = n;
        } else if (name == "content-type") {
            if (out.content_type) out.malformed = true;
            out.content_type = lower_ascii(trim_blanks(value.substr(0, value.find(';'))));
        } else if (name == "origin") {
            out.has_origin = true;
        } else if (name == "transfer-encoding") {
            out.chunked = true;
        } else if (name == "expect" && lower_ascii(value) == "100-continue") {
            out.expect_continue = true;
        }
    }
    return out;
}

}  // namespace

// Sends the refusal, then reads what the client still sends for a moment:
// closing with unread data would reset the connection and lose the answer.
void cScriptingListener::cShared::refuse(int client, const std::string& status)
{
    const auto deadline = cClock::now() + std::min<std::chrono::milliseconds>(options.read_timeout, std::chrono::seconds(1));
    if (!send_all(*this, client, http_answer(status, {}, "text/plain"), deadline)) return;
    ::shutdown(client, SHUT_WR);
    char buf[16384];
    while (wait_for_fd(client, POLLIN, deadline)) {
        const auto n = ::recv(client, buf, sizeof buf, 0);
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) return;
    }
}

namespace {

// A refusal from the accepting thread, which must not wait for the client:
// what the client sent so far is read (closing on unread data would reset
// the connection and lose the answer), and then it is closed.
void refuse_at_once(int client, const std::string& status)
{
    const std::string answer = http_answer(status, {}, "text/plain");
    [[maybe_unused]] auto sent = ::send(client, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(client, SHUT_WR);
    char buf[16384];
    int reads = 0;  // a client that keeps sending cannot hold this thread
    while (reads++ < 16 && ::recv(client, buf, sizeof buf, MSG_DONTWAIT) > 0) continue;
}

}  // namespace

// Operations run one at a time, whichever connection they came on, and at
// least the pause apart; a connection waits here only for other callers'
// operations, never for their connections. None when told to stop.
std::optional<std::string> cScriptingListener::cShared::run_operation(const std::string& body)
{
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [this] { return stop || !calling; });
        if (stop) return std::nullopt;
        calling = true;
        const auto told_to_stop = [this] { return stop; };
        if (last_call_end && changed.wait_until(lock, *last_call_end + options.pause_between_calls, told_to_stop)) {
            calling = false;
            lock.unlock();
            changed.notify_all();
            return std::nullopt;
        }
    }
    struct cEnd {
        cShared& shared;
        ~cEnd()
        {
            {
                std::lock_guard lock(shared.mutex);
                shared.calling = false;
                shared.last_call_end = cClock::now();
            }
            shared.changed.notify_all();
        }
    } end{*this};
    return answer_call(*executor, names, body);
}

void cScriptingListener::cShared::serve_connection(int client, const std::string& peer)
{
    const auto deadline = cClock::now() + options.read_timeout;
    const std::size_t limit = options.max_request_bytes;
    std::string data;
    std::optional<std::size_t> head_end;
    cRequestHead head;
    char buf[16384];
    bool continued = false;
    for (;;) {
        if (head_end && head.content_length && data.size() >= *head_end + *head.content_length) break;
        if (!wait_for_fd(client, POLLIN, deadline)) {
            if (stopping()) return;
            _log.warning("client {} sent no complete request within {} ms: dropped", peer, options.read_timeout.count());
            refuse(client, "408 Request Timeout");
            return;
        }
        const auto n = ::recv(client, buf, sizeof buf, 0);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            _log.warning("cannot read the request of {}: {}", peer, std::strerror(errno));
            return;
        }
        if (n == 0) {
            _log.warning("client {} closed the connection before its request was complete", peer);
            return;
        }
        data.append(buf, static_cast<std::size_t>(n));
        if (!head_end) {
            const auto end = data.find("\r\n\r\n");
            if (end == std::string::npos) {
                if (data.size() > limit) {
                    _log.warning("request of {} exceeds {} bytes: refused", peer, limit);
                    refuse(client, "413 Payload Too Large");
                    return;
                }
                continue;
            }
            head_end = end + 4;
            head = parse_head(data.substr(0, end));
            // Only a program may call, never a web page: a browser names the
            // page's origin in every request it sends, and a page cannot send
            // text/xml without the browser asking us first (which is refused
            // as a method).
            std::string refusal;
            if (head.method != "POST")
                refusal = "405 Method Not Allowed";
            else if (head.malformed)
                refusal = "400 Bad Request";
            else if (head.has_origin)
                refusal = "403 Forbidden";
            else if (head.content_type != "text/xml")
                refusal = "415 Unsupported Media Type";
            else if (head.chunked || !head.content_length)
                refusal = "411 Length Required";
            else if (*head.content_length > limit || *head_end + *head.content_length > limit)  // no overflow
                refusal = "413 Payload Too Large";
            if (!refusal.empty()) {
                _log.warning("request of {} refused: {}", peer, refusal);
                refuse(client, refusal);
                return;
            }
            if (head.expect_continue && !continued && data.size() < *head_end + *head.content_length) {
                continued = true;
                if (!send_all(*this, client, "HTTP/1.1 100 Continue\r\n\r\n", deadline)) return;
            }
        }
        if (data.size() > limit) {
            _log.warning("request of {} exceeds {} bytes: refused", peer, limit);
            refuse(client, "413 Payload Too Large");
            return;
        }
    }
    const std::string body = data.substr(*head_end, *head.content_length);
    const auto answer = run_operation(body);
    if (!answer) return;
    answered.fetch_add(1);
    if (!send_all(*this, client, http_answer("200 OK", *answer), cClock::now() + options.read_timeout))
        _log.warning("cannot send the answer to {}", peer);
}

// Only the account the client runs as may control it: loopback connects
// every account of the machine.
bool cScriptingListener::cShared::peer_is_this_account(int client, const sockaddr_in& peer_address,
                                                         const std::string& peer) const
{
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (::getsockname(client, reinterpret_cast<sockaddr*>(&local), &len) != 0) {
        _log.warning("connection from {} refused: its local end is unknown: {}", peer, std::strerror(errno));
        return false;
    }
    const auto owner = peer_owner(peer_address, local);
    if (!owner) {
        _log.warning("connection from {} refused: its end is in no socket table, so its account is unknown", peer);
        return false;
    }
    if (*owner != own_uid) {
        _log.warning("connection from {} refused: it belongs to another account (uid {}, this client runs as uid {})",
                     peer, *owner, own_uid);
        return false;
    }
    return true;
}

// Serves the connection on a thread of its own, or refuses it at once when
// the limit of connections is reached.
void cScriptingListener::cShared::start_connection(qzFd::cFd client, const std::string& peer)
{
    bool room = false;
    {
        std::lock_guard lock(mutex);
        room = connections < options.max_connections;
        if (room) ++connections;
    }
    if (!room) {
        _log.warning("connection from {} refused: {} connections are being served already", peer,
                     options.max_connections);
        refuse_at_once(client.get(), "503 Service Unavailable");
        return;
    }
    auto ended = [](cShared& shared) {
        {
            std::lock_guard lock(shared.mutex);
            --shared.connections;
        }
        shared.changed.notify_all();
    };
    try {
        std::thread([self = shared_from_this(), fd = std::move(client), peer, ended]() mutable {
            pthread_setname_np(pthread_self(), "qzRemoteConn");
            try {
                self->serve_connection(fd.get(), peer);
            } catch (const std::exception& e) {
                _log.exception("cannot serve RPC of {}: {}", peer, e.what());
            } catch (...) {
                _log.error("cannot serve RPC of {}: unknown error", peer);
            }
            fd.reset();
            ended(*self);
        }).detach();
    } catch (const std::system_error& e) {
        // The descriptor went with the lambda that could not start.
        _log.error("cannot start a thread for the connection of {}: {}", peer, e.what());
        ended(*this);
    }
}

void cScriptingListener::cShared::run()
{
    pthread_setname_np(pthread_self(), "cScriptingList");
    int poll_failures = 0;
    try {
        while (!stopping()) {
            const int fd = listen_fd.load();
            if (fd < 0) break;
            pollfd fds[2] = {{fd, POLLIN, 0}, {wake_read, POLLIN, 0}};
            const int n = ::poll(fds, 2, static_cast<int>(options.poll_interval.count()));
            if (n < 0) {
                if (errno == EINTR) continue;
                // Cannot happen with two valid descriptors; never spin on it.
                _log.error("cannot wait for connections: {}", std::strerror(errno));
                if (++poll_failures > 10) throw socket_error("poll");
                if (pause(std::chrono::seconds(1))) break;
                continue;
            }
            poll_failures = 0;
            if (fds[1].revents != 0 || stopping()) break;
            if (n == 0 || fds[0].revents == 0) continue;
            sockaddr_in addr{};
            socklen_t len = sizeof addr;
            const int client = ::accept4(fd, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (client < 0) {
                if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED)
                    _log.error("cannot accept a connection: {}", std::strerror(errno));
                continue;
            }
            cFd guard(client);
            char ip[INET_ADDRSTRLEN] = "?";
            ::inet_ntop(AF_INET, &addr.sin_addr, ip, sizeof ip);
            const std::string peer = std::string(ip) + ":" + std::to_string(ntohs(addr.sin_port));
            if (!peer_is_this_account(client, addr, peer)) {
                refuse_at_once(client, "403 Forbidden");
                continue;
            }
            start_connection(std::move(guard), peer);
        }
    } catch (const std::exception& e) {
        // Nobody would answer on the port any more: close it, so that a
        // controller is told at once instead of waiting.
        _log.exception("remote-control listener ends after an error, its port is closed: {}", e.what());
        close_listening();
    }
    {
        std::lock_guard lock(mutex);
        accepting_ended = true;
    }
    changed.notify_all();
}

// ---- public -----------------------------------------------------------------

bool cRpcValue::operator==(const cRpcValue& other) const { return m_v == other.m_v; }

std::vector<std::string> servable_names(const cMacroExecutor& executor)
{
    std::vector<std::string> out;
    for (const auto& name : executor.operation_names()) {
        if (name.empty() || name.front() == '_' || name.find('.') != std::string::npos) {
            _log.warning("operation [{}] of the macro executor is not served", name);
            continue;
        }
        out.push_back(name);
    }
    return out;
}

std::string answer_call(cMacroExecutor& executor, const std::vector<std::string>& served_names,
                        const std::string& call_xml)
{
    if (const auto why = unparsable_reason(call_xml)) {
        _log.warning("request refused unparsed: {}", *why);
        return fault_xml(k_fault_not_xml_rpc, std::string("the request is no XML-RPC call: ") + *why);
    }
    std::string method;
    xmlrpc_c::paramList params;
    try {
        xmlrpc_c::xml::parseCall(call_xml, &method, &params);
    } catch (const std::exception& e) {
        _log.warning("request is no XML-RPC call: {}", e.what());
        return fault_xml(k_fault_not_xml_rpc, "the request is no XML-RPC call");
    }
    if (std::find(served_names.begin(), served_names.end(), method) == served_names.end()) {
        _log.warning("call of unknown operation [{}] refused", method);
        return fault_xml(k_fault_unknown_method, "no such operation: " + method);
    }
    std::vector<cRpcValue> args;
    try {
        for (std::size_t i = 0; i < params.size(); ++i) args.push_back(from_xmlrpc(params[static_cast<unsigned>(i)]));
    } catch (const std::exception& e) {
        _log.warning("call of [{}] refused: {}", method, e.what());
        return fault_xml(k_fault_invalid_params, e.what());
    }
    try {
        const cRpcValue result = executor.call(method, args);
        std::string xml;
        xmlrpc_c::xml::generateResponse(xmlrpc_c::rpcOutcome(to_xmlrpc(result)), &xml);
        return xml;
    } catch (const std::exception& e) {
        _log.error("operation [{}] failed: {}", method, e.what());
        return fault_xml(k_fault_operation_failed, method + " failed: " + e.what());
    }
}

cScriptingListener::cScriptingListener(int port, std::shared_ptr<cMacroExecutor> macro_executor,
                                       const cListenerOptions& options)
{
    if (!macro_executor) throw std::invalid_argument("cScriptingListener needs a macro executor");
    if (port < 0 || port > 65535) throw std::invalid_argument("port out of range: " + std::to_string(port));
    auto shared = std::make_shared<cShared>();
    shared->options = options;
    shared->names = servable_names(*macro_executor);
    shared->executor = std::move(macro_executor);

    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) throw socket_error("cannot make the listener's wake-up pipe");
    shared->wake_read = pipe_fds[0];
    shared->wake_write = pipe_fds[1];

    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) throw socket_error("cannot make the listener socket");
    shared->listen_fd = fd;  // closed by ~cShared from here on
    const int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, k_address, &addr.sin_addr);
    const std::string where = std::string(k_address) + ":" + std::to_string(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw socket_error("cannot bind " + where);
    if (::listen(fd, 64) != 0) throw socket_error("cannot listen on " + where);
    socklen_t len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) throw socket_error("getsockname");
    m_port = ntohs(addr.sin_port);
    m_join_timeout = options.poll_interval + std::chrono::seconds(5);

    m_shared = shared;
    m_thread = std::thread([shared] { shared->run(); });
    _log.info("scripting listener started on [{}:{}]", k_address, m_port);
    _log.info("macro executor: {}", m_shared->executor->description());
    _log.info("poll interval: {} seconds", std::chrono::duration<double>(options.poll_interval).count());
}

cScriptingListener::~cScriptingListener()
{
    try {
        shutdown();
    } catch (const std::exception& e) {
        _log.exception("cannot stop the scripting listener: {}", e.what());
    }
}

void cScriptingListener::shutdown()
{
    if (m_shut_down || !m_shared) return;
    m_shut_down = true;
    _log.info("stopping frontend scripting listener thread");
    m_shared->request_stop();
    bool ended = false;
    bool accepting_ended = false;
    {
        std::unique_lock lock(m_shared->mutex);
        ended = m_shared->changed.wait_for(lock, m_join_timeout, [this] { return m_shared->all_ended(); });
        accepting_ended = m_shared->accepting_ended;
    }
    // A thread stuck in an operation holds the shared state, never this object.
    if (!ended) _log.error("listener thread still alive after join()");
    if (m_thread.joinable()) {
        if (accepting_ended)
            m_thread.join();
        else
            m_thread.detach();
    }
    m_shared->close_listening();
}

bool cScriptingListener::serving() const
{
    if (!m_shared) return false;
    std::lock_guard lock(m_shared->mutex);
    return !m_shared->all_ended();
}

std::size_t cScriptingListener::requests_answered() const { return m_shared ? m_shared->answered.load() : 0; }

}  // namespace qzScriptingListener
