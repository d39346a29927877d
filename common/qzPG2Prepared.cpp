#include "qzPG2Prepared.hpp"

#include "qzLog2.hpp"
#include "qzLoginInfo.hpp"

#include <libpq-fe.h>
#include <poll.h>

#include <utility>

namespace qzPG2Prepared {

namespace {

const qzLog2::cLogger _log("qz.db");

// An idle connection that listens to nothing hears from the server only
// when it is being ended (restart, idle timeout, terminated backend): the
// error comes first, the close a moment later. Anything to read, or a
// connection already seen bad, means it is not handed out.
bool still_alive(const qzPG2::cConnection& c)
{
    PGconn* native = c.native();
    if (!native || PQstatus(native) != CONNECTION_OK || PQtransactionStatus(native) != PQTRANS_IDLE) return false;
    pollfd p{.fd = PQsocket(native), .events = POLLIN, .revents = 0};
    return ::poll(&p, 1, 0) == 0;
}

}  // namespace

namespace {

// How long a taken connection may stay out before the next one is opened
// all the same.
constexpr auto k_refill_at_latest = std::chrono::seconds(1);

}  // namespace

cPreparedConnection::cPreparedConnection(cOpener open) : m_open(std::move(open)) {}

cPreparedConnection::~cPreparedConnection() { stop(); }

void cPreparedConnection::start(const std::string& dsn)
{
    auto& sh = *m_shared;
    std::lock_guard lock(sh.mutex);
    sh.wanted_dsn = dsn;
    sh.wanted = true;
    if (!m_worker.joinable()) m_worker = std::jthread([this](std::stop_token stop) { run(stop); });
    sh.changed.notify_all();
}

void cPreparedConnection::stop()
{
    auto& sh = *m_shared;
    std::jthread worker;
    qzPG2::cConnectionPtr ready;
    {
        std::lock_guard lock(sh.mutex);
        worker = std::move(m_worker);
        ready = std::move(sh.ready);
        sh.wanted = false;
    }
    if (worker.joinable()) {
        worker.request_stop();
        worker.join();
    }
    // An opening under way when stop came may have left one.
    std::lock_guard lock(sh.mutex);
    sh.ready.reset();
}

bool cPreparedConnection::running() const
{
    std::lock_guard lock(m_shared->mutex);
    return m_worker.joinable();
}

qzPG2::cConnectionPtr cPreparedConnection::take(const std::string& dsn)
{
    auto& sh = *m_shared;
    qzPG2::cConnectionPtr ready;
    bool fits = false;
    {
        std::lock_guard lock(sh.mutex);
        if (!m_worker.joinable()) return nullptr;
        ready = std::move(sh.ready);
        fits = ready && sh.ready_dsn == dsn && sh.ready_generation == sh.generation;
        sh.wanted_dsn = dsn;
    }
    auto ask_for_next = [&sh](bool handing_out) {
        std::lock_guard lock(sh.mutex);
        if (handing_out) {
            sh.handed_out = true;
            sh.handed_out_at = std::chrono::steady_clock::now();
        }
        sh.wanted = true;
        sh.changed.notify_all();
    };
    bool handing_out = false;
    if (ready && !fits)
        _log.debug("prepared read-write connection (backend PID {}) no longer fits, closing it", ready->backend_pid());
    else if (ready && !(handing_out = still_alive(*ready)))
        _log.info("prepared read-write connection was closed by the server, opening a new one");
    ask_for_next(handing_out);
    if (!handing_out) return nullptr;
    // The caller's handle tells the worker when it is dropped. Cursors keep
    // the connection itself alive as before.
    std::weak_ptr<cShared> weak = m_shared;
    qzPG2::cConnection* raw = ready.get();
    return qzPG2::cConnectionPtr(raw, [weak, keep = std::move(ready)](qzPG2::cConnection*) mutable {
        keep.reset();
        if (auto shared = weak.lock()) {
            std::lock_guard lock(shared->mutex);
            shared->handed_out = false;
            shared->changed.notify_all();
        }
    });
}

void cPreparedConnection::invalidate()
{
    auto& sh = *m_shared;
    std::lock_guard lock(sh.mutex);
    ++sh.generation;
    if (sh.ready) sh.wanted = true;  // replace the stale one before it is asked for
    sh.changed.notify_all();
}

bool cPreparedConnection::wait_ready(std::chrono::milliseconds timeout)
{
    auto& sh = *m_shared;
    std::unique_lock lock(sh.mutex);
    return sh.changed.wait_for(lock, timeout, [&sh] { return sh.has_fitting(); });
}

void cPreparedConnection::run(std::stop_token stop)
{
    auto& sh = *m_shared;
    std::unique_lock lock(sh.mutex);
    while (!stop.stop_requested()) {
        if (!sh.wanted || sh.has_fitting()) {
            sh.wanted = false;
            sh.changed.wait(lock, stop, [&sh] { return sh.wanted; });
            continue;
        }
        if (sh.handed_out) {
            sh.changed.wait_until(lock, stop, sh.handed_out_at + k_refill_at_latest, [&sh] { return !sh.handed_out; });
            if (stop.stop_requested()) break;
            sh.handed_out = false;  // given back, or kept too long to wait for
        }
        sh.wanted = false;
        const std::string dsn = sh.wanted_dsn;
        const unsigned long generation = sh.generation;
        qzPG2::cConnectionPtr stale = std::move(sh.ready);
        lock.unlock();
        stale.reset();
        qzPG2::cConnectionPtr opened;
        try {
            opened = m_open(dsn);
        } catch (const std::exception& e) {
            // The next write opens its own connection and reports the
            // failure to its caller; no retrying in a loop here.
            _log.warning("cannot prepare a read-write connection: {}", qzLoginInfo::mask_dsn(e.what()));
        }
        lock.lock();
        if (opened && !stop.stop_requested()) {
            sh.ready = std::move(opened);
            sh.ready_dsn = dsn;
            sh.ready_generation = generation;
            sh.changed.notify_all();
        } else if (opened) {
            lock.unlock();
            opened.reset();
            lock.lock();
        }
    }
}

}  // namespace qzPG2Prepared
