/*
 * Turns one XML-RPC call over loopback into plain data that a test can compare, and opens bare TCP
 * connections for traffic that a proper client would not send. call() builds its own curl
 * transport and client each time and passes a successful result through from_xmlrpc() into the
 * listener's value type. Faults and transport failures come back as fields of cAnswer and not as
 * exceptions. cRawClient owns a single socket, and port_open() uses a temporary one as a probe.
 */
#pragma once
// A controller as outside programs are: xmlrpc-c's client over loopback,
// and a raw socket for clients that misbehave.

#include "qzScriptingListener.hpp"

#include <xmlrpc-c/base.hpp>
#include <xmlrpc-c/client.hpp>
#include <xmlrpc-c/girerr.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qzRemoteTest {

using qzScriptingListener::cRpcValue;

// Arrays and structs are converted by recursion. A type outside the six cases throws, which inside
// call() ends up as a transport_error, although the server did answer.
inline cRpcValue from_xmlrpc(const xmlrpc_c::value& v)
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
        // The map orders members by name, so the converted struct does not keep the order in which
        // the server sent them.
        const std::map<std::string, xmlrpc_c::value> members = xmlrpc_c::value_struct(v);
        for (const auto& [name, item] : members) out.emplace_back(name, from_xmlrpc(item));
        return cRpcValue::structure(std::move(out));
    }
    default:
        throw std::runtime_error("unexpected XML-RPC type in an answer");
    }
}

// What one call brought back: a result, a fault, or a transport error
// (connection refused or dropped, an HTTP error).
struct cAnswer {
    // call() fills one of three outcomes: result, fault_code with its text, or transport_error.
    std::optional<cRpcValue> result;
    std::optional<int> fault_code;
    std::string fault_text;
    std::string transport_error;

    bool faulted() const { return fault_code.has_value(); }
};

// The default of 20 s is shorter than the 30 s for which cRemoteClient::remote() pumps, so a stuck
// call ends as a transport error before that wait gives up.
inline cAnswer call(int port, const std::string& method, const xmlrpc_c::paramList& params = {},
                    unsigned timeout_ms = 20000)
{
    cAnswer out;
    try {
        xmlrpc_c::clientXmlTransport_curl transport(xmlrpc_c::clientXmlTransport_curl::constrOpt().timeout(timeout_ms));
        xmlrpc_c::client_xml client(&transport);
        xmlrpc_c::carriageParm_curl0 where("http://127.0.0.1:" + std::to_string(port) + "/RPC2");
        xmlrpc_c::rpcPtr rpc(method, params);
        // Throws when the exchange itself fails. A fault sent by the server does not throw and is
        // told apart by isSuccessful().
        rpc->call(&client, &where);
        if (rpc->isSuccessful()) {
            out.result = from_xmlrpc(rpc->getResult());
        } else {
            const auto f = rpc->getFault();
            out.fault_code = static_cast<int>(f.getCode());
            out.fault_text = f.getDescription();
        }
    } catch (const std::exception& e) {
        out.transport_error = e.what();
        // An exception without text must still leave a mark, or the answer would look as if
        // nothing had gone wrong.
        if (out.transport_error.empty()) out.transport_error = "transport error";
    }
    return out;
}

inline xmlrpc_c::paramList params(std::initializer_list<xmlrpc_c::value> values)
{
    xmlrpc_c::paramList out;
    for (const auto& v : values) out.add(v);
    return out;
}
inline xmlrpc_c::value text(const std::string& s) { return xmlrpc_c::value_string(s); }

// A connected loopback socket, closed at the end.
class cRawClient {
public:
    // Never throws on a failed connection: connected stays false. A failed socket() ends the same
    // way, since connect() rejects the descriptor -1.
    explicit cRawClient(int port)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~cRawClient()
    {
        if (m_fd >= 0) ::close(m_fd);
    }
    cRawClient(const cRawClient&) = delete;
    cRawClient& operator=(const cRawClient&) = delete;

    bool send_text(const std::string& data)
    {
        std::size_t sent = 0;
        while (sent < data.size()) {
            // send() may take only part of the data, hence the loop. MSG_NOSIGNAL turns a peer
            // that has closed into a false return; without it SIGPIPE would end the test program.
            const auto n = ::send(m_fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return false;
            sent += static_cast<std::size_t>(n);
        }
        return true;
    }
    // Everything until the peer closes, or none when it is still open at
    // the time-out.
    std::optional<std::string> read_until_closed(std::chrono::milliseconds timeout)
    {
        std::string out;
        // The deadline is fixed once, so a peer that trickles bytes cannot extend the wait.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        char buf[4096];
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{m_fd, POLLIN, 0};
            // Nothing to read yet: the check at the top of the loop decides whether time is up.
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            const auto n = ::recv(m_fd, buf, sizeof buf, 0);
            // May be an empty string, which means closed without a word and differs from the
            // nullopt of a time-out.
            if (n <= 0) return out;  // closed (or reset)
            out.append(buf, static_cast<std::size_t>(n));
        }
    }

    bool connected = false;

private:
    int m_fd = -1;
};

// Whether something accepts connections on the loopback port.
inline bool port_open(int port) { return cRawClient(port).connected; }

}  // namespace qzRemoteTest
