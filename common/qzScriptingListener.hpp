#pragma once
// The remote-control listener: an XML-RPC server on 127.0.0.1, served by
// threads of its own, that turns each call into the operation of the same
// name of one command set (the macro executor). It knows nothing of the
// commands themselves or of their cookies.
//
// The socket is the listener's own and xmlrpc-c only reads the call and
// writes the answer: so the address, the per-connection read time-out, the
// request size limit and a shut-down that does not wait for a hanging
// client are all decided here, and no built-in "system." operation (list,
// help, multicall, shutdown) exists to be called.
//
// Only this client's own account, and only a program, may call: a
// connection whose other end belongs to another account of the machine
// (the kernel's socket tables tell) is refused before it is read, and so is
// a request that names a web page's origin or is not text/xml. A body that
// declares a document type is refused before it is parsed (XML-RPC has
// none; its entities would be expanded).
//
// Connections are read and answered side by side, each on a thread of its
// own and with a deadline for its request, so that a silent or slow client
// keeps nobody else waiting; their number is bounded, and one more is
// refused at once. The operations themselves run one at a time, a short
// pause apart (fewer than two a second), on those threads: a command set
// hands GUI work to the GUI thread itself. A client that sends more than
// the size limit, or no complete request by its deadline, is dropped; a
// request that cannot be served is logged and the listener goes on.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

namespace qzScriptingListener {

// A value that plain XML-RPC carries (no nil): integer, boolean, double,
// string, array and struct.
class cRpcValue {
public:
    using cArray = std::vector<cRpcValue>;
    using cStruct = std::vector<std::pair<std::string, cRpcValue>>;  // by member name

    cRpcValue() : m_v(0) {}
    cRpcValue(int v) : m_v(v) {}
    cRpcValue(bool v) : m_v(v) {}
    cRpcValue(double v) : m_v(v) {}
    cRpcValue(std::string v) : m_v(std::move(v)) {}
    cRpcValue(const char* v) : m_v(std::string(v)) {}
    cRpcValue(cArray v) : m_v(std::move(v)) {}
    static cRpcValue structure(cStruct members)
    {
        cRpcValue v;
        v.m_v = std::move(members);
        return v;
    }

    bool is_int() const { return std::holds_alternative<int>(m_v); }
    bool is_bool() const { return std::holds_alternative<bool>(m_v); }
    bool is_double() const { return std::holds_alternative<double>(m_v); }
    bool is_text() const { return std::holds_alternative<std::string>(m_v); }
    bool is_array() const { return std::holds_alternative<cArray>(m_v); }
    bool is_struct() const { return std::holds_alternative<cStruct>(m_v); }

    // The value as that type; std::bad_variant_access for another type.
    int as_int() const { return std::get<int>(m_v); }
    bool as_bool() const { return std::get<bool>(m_v); }
    double as_double() const { return std::get<double>(m_v); }
    const std::string& as_text() const { return std::get<std::string>(m_v); }
    const cArray& as_array() const { return std::get<cArray>(m_v); }
    const cStruct& as_struct() const { return std::get<cStruct>(m_v); }

    bool operator==(const cRpcValue& other) const;

private:
    std::variant<int, bool, double, std::string, cArray, cStruct> m_v;
};

// The command set as the listener serves it.
class cMacroExecutor {
public:
    virtual ~cMacroExecutor() = default;
    // What the log calls it ("macro executor: %s").
    virtual std::string description() const = 0;
    // The operations it offers; names beginning with "_" or containing a
    // dot are never served.
    virtual std::vector<std::string> operation_names() const = 0;
    // Runs one operation (named in operation_names()) on the listener's
    // thread. An exception becomes a fault for the caller.
    virtual cRpcValue call(const std::string& name, const std::vector<cRpcValue>& args) = 0;
};

// Fault codes, as xmlrpc-c's own server gives them.
inline constexpr int k_fault_operation_failed = -500;  // the operation raised an error
inline constexpr int k_fault_invalid_params = -501;    // an argument plain XML-RPC cannot carry
inline constexpr int k_fault_not_xml_rpc = -503;       // the request is no XML-RPC call
inline constexpr int k_fault_unknown_method = -506;    // no operation of that name is served

struct cListenerOptions {
    // The longest single wait for a connection, and so the longest time the
    // thread may need to notice the order to end; shutdown() waits this
    // plus 5 seconds for the thread.
    std::chrono::milliseconds poll_interval = std::chrono::seconds(3);
    // The deadline of a request from its connection on: a connection whose
    // request is not complete by then is dropped, however it trickles.
    std::chrono::milliseconds read_timeout = std::chrono::seconds(5);
    // Request line, headers and body together; bigger requests are refused.
    std::size_t max_request_bytes = std::size_t{1} << 20;
    // Connections read side by side; one more is refused at once.
    std::size_t max_connections = 32;
    // The least time from the end of one operation to the start of the next
    // (fewer than two a second).
    std::chrono::milliseconds pause_between_calls = std::chrono::milliseconds(600);
};

// Answers one XML-RPC call text with the answer text (a result or a fault),
// without any transport: what the listener does with each request body.
std::string answer_call(cMacroExecutor& executor, const std::vector<std::string>& served_names,
                        const std::string& call_xml);

// The names of `executor` that may be served: without "_" names and dotted
// names (each one dropped is logged).
std::vector<std::string> servable_names(const cMacroExecutor& executor);

class cScriptingListener {
public:
    // Binds 127.0.0.1:port (address reuse allowed) and starts the thread
    // that accepts connections. A port that cannot be bound throws
    // std::system_error at once and starts nothing. The executor is shared
    // with the threads, which may outlive a shutdown() that gave up waiting
    // for them.
    cScriptingListener(int port, std::shared_ptr<cMacroExecutor> macro_executor,
                       const cListenerOptions& options = {});
    cScriptingListener(const cScriptingListener&) = delete;
    cScriptingListener& operator=(const cScriptingListener&) = delete;
    ~cScriptingListener();  // shutdown()

    // Stops the threads (waits at most the poll interval plus 5 seconds for
    // them, then gives up a thread stuck in an operation with a log line)
    // and closes the socket. A second call does nothing.
    void shutdown();

    int port() const { return m_port; }
    // Whether a thread of the listener still runs: false once all have
    // ended; true after a shutdown() that had to give up one stuck in an
    // operation.
    bool serving() const;
    // Requests answered so far (results and faults; dropped connections not).
    std::size_t requests_answered() const;

    struct cShared;

private:
    int m_port = 0;
    std::chrono::milliseconds m_join_timeout{};
    std::shared_ptr<cShared> m_shared;
    std::thread m_thread;
    bool m_shut_down = false;
};

}  // namespace qzScriptingListener
