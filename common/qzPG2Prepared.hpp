#pragma once
// One new database connection opened in advance on a thread of its own.
//
// Every write of the client runs on a read-write connection of its own, and
// opening one costs the server's password authentication and a new backend
// (tens of milliseconds), far more than the write. With a connection made
// ready beforehand the user does not wait for that. Each connection is still
// handed out once and never comes back; taking one asks for the next.
//
// The next one is opened once the taken one is given back (or a second
// later), so that the opening does not compete with the write for the CPU.
//
// A prepared connection is given only for the DSN it was opened for, only
// when nothing that decorates connections changed since (invalidate()), and
// only while the server still holds it: a connection the server closed in
// the meantime is dropped and the caller opens its own.

#include "qzPG2.hpp"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace qzPG2Prepared {

class cPreparedConnection {
public:
    // Opens and decorates a connection for the DSN; runs on the worker.
    using cOpener = std::function<qzPG2::cConnectionPtr(const std::string& dsn)>;

    explicit cPreparedConnection(cOpener open);
    ~cPreparedConnection();  // stop()
    cPreparedConnection(const cPreparedConnection&) = delete;
    cPreparedConnection& operator=(const cPreparedConnection&) = delete;

    // Starts the worker (once) and has it prepare a connection for `dsn`.
    void start(const std::string& dsn);
    // Ends the worker (waiting for an opening under way) and closes the
    // prepared connection.
    void stop();
    bool running() const;

    // The prepared connection when it fits `dsn` and is alive, else null.
    // Either way the worker prepares the next one for `dsn`.
    qzPG2::cConnectionPtr take(const std::string& dsn);

    // Connections prepared before this call are not handed out.
    void invalidate();

    // Whether a connection stands ready within `timeout`.
    bool wait_ready(std::chrono::milliseconds timeout);

private:
    struct cShared {
        std::mutex mutex;  // guards everything here
        std::condition_variable_any changed;
        qzPG2::cConnectionPtr ready;
        std::string ready_dsn;
        unsigned long ready_generation = 0;
        unsigned long generation = 0;
        std::string wanted_dsn;
        bool wanted = false;  // the worker should open one for wanted_dsn
        bool handed_out = false;  // a taken one is not given back yet
        std::chrono::steady_clock::time_point handed_out_at{};

        bool has_fitting() const
        {
            return ready && ready_generation == generation && ready_dsn == wanted_dsn;
        }
    };

    void run(std::stop_token stop);

    cOpener m_open;
    // Shared with the handed-out connections, which say when they are
    // given back, also after this object is gone.
    std::shared_ptr<cShared> m_shared = std::make_shared<cShared>();
    std::jthread m_worker;  // last: starts when everything else is ready
};

}  // namespace qzPG2Prepared
