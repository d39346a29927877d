/*
 * Runs object saves and query batches as numbered steps inside one PostgreSQL transaction, so that
 * they are stored together or not at all. The transaction is opened by the first step that sends a
 * statement, and every way of ending the unit goes through finish(). A failed step rolls back the
 * whole unit and leaves its failure in m_failure, which later steps return again; attempt() can
 * instead undo just its own step. What a save sent and got back waits in m_records, and the
 * objects take it over after a successful commit.
 */
#include "qzUnitOfWork.hpp"

#include "qzExceptions.hpp"
#include "qzI18N.hpp"
#include "qzLog2.hpp"
#include "qzPG2Once.hpp"

#include <fmt/format.h>

#include <stdexcept>

namespace qzUnitOfWork {

namespace {

const qzLog2::cLogger _log("qz.db");

// Doubles as the mark by which failed_result() picks the commit wording. A save's subject starts
// with "[", so it cannot be mistaken for this one.
const std::string k_commit = "commit";
const std::string k_statements = "statements";

}  // namespace

using qzResult::eFailure;

// The order decides. Lost connections and cancellations are told apart first, and a concurrent
// write is looked for before the integrity test, so an error that counts as both becomes a
// conflict rather than a refusal. Anything that is not a database error ends as other.
eFailure failure_kind(const std::exception& error)
{
    namespace codes = qzPG2::sql_error_codes;
    if (dynamic_cast<const qzPG2::cConnectionLostError*>(&error)) return eFailure::connection_lost;
    if (dynamic_cast<const qzPG2::cQueryCanceledError*>(&error)) return eFailure::cancelled;
    const auto* db = dynamic_cast<const qzPG2::cDatabaseError*>(&error);
    if (!db) return eFailure::other;
    if (qzBusinessDBObject::lost_to_a_concurrent_write(*db)) return eFailure::conflict;
    // Class 23 are the keys and checks; triggers refuse by raising.
    if (dynamic_cast<const qzPG2::cIntegrityError*>(db) || db->sqlstate() == codes::RAISE_EXCEPTION ||
        db->sqlstate() == codes::INSUFFICIENT_PRIVILEGE)
        return eFailure::refused;
    return eFailure::other;
}

cFailedError::cFailedError(cFailure failure, const std::string& message)
    : std::runtime_error(message), m_failure(std::move(failure))
{
}

// A connection passed in stays the caller's: it is checked here and is not dropped at the end.
// Without one, the unit fetches its own at first use, and m_own_conn makes finish() let go of it.
cUnitOfWork::cUnitOfWork(const cOptions& options)
    : m_conn(options.conn), m_own_conn(!options.conn), m_read_committed(options.read_committed)
{
    if (!m_conn) return;
    // Each of these would let the steps' work escape the one transaction,
    // or mix someone else's work into it.
    if (m_conn->closed()) throw std::invalid_argument("a unit of work needs an open connection");
    if (m_conn->readonly()) throw std::invalid_argument("a unit of work needs a read-write connection");
    if (m_conn->autocommit())
        throw std::invalid_argument("a unit of work cannot run on a connection in autocommit mode");
    if (m_conn->in_transaction())
        throw std::invalid_argument("a unit of work needs a connection without an open transaction");
}

// Leaving the scope without commit, for example through an exception between two steps, rolls
// back. A unit that has already ended has nothing left to do here.
cUnitOfWork::~cUnitOfWork()
{
    if (m_state != eState::open) return;
    if (m_ran) _log.info("unit of work of {} steps ends without commit, rolling back", m_steps);
    finish(false);
}

const qzPG2::cConnectionPtr& cUnitOfWork::connection()
{
    // A connection that has written before, given back at the end.
    if (!m_conn) m_conn = qzPG2::get_kept_rw_connection();
    return m_conn;
}

// Each step that sends something gets its connection here. The first call sets m_ran, which tells
// finish() and commit() that there may be a transaction to end; later calls just return the
// connection. Without m_read_committed nothing is sent and the isolation level stays as the
// connection has it.
const qzPG2::cConnectionPtr& cUnitOfWork::transaction()
{
    const auto& conn = connection();
    if (m_ran) return conn;
    // Before the statement: a failure of it rolls back what it began.
    m_ran = true;
    // The isolation level with the transaction's start: one round trip.
    if (m_read_committed && !conn->in_transaction() && !conn->autocommit())
        conn->execute(qzPG2::cQuery("BEGIN ISOLATION LEVEL READ COMMITTED"), {.open_transaction = false});
    else if (m_read_committed)
        conn->execute(qzPG2::cQuery("SET TRANSACTION ISOLATION LEVEL READ COMMITTED"));
    return conn;
}

// Gate at the start of each step and of commit. An open unit passes; one that ended by a failure
// answers with that same first failure, so a chain of steps reports the original cause. Going on
// after a commit or a plain rollback is a caller's mistake and throws.
std::optional<qzResult::cResult<void>> cUnitOfWork::refusal(const char* what) const
{
    if (m_state == eState::open) return std::nullopt;
    if (m_failure) return failed_result();
    throw std::logic_error(fmt::format("{} on a unit of work that has {}", what,
                                       m_state == eState::committed ? "committed" : "been rolled back"));
}

// Needs m_failure to be set. Steps count from 0 inside and from 1 in the message: a failure with
// step 0 reads "step 1 failed".
qzResult::cResult<void> cUnitOfWork::failed_result() const
{
    const cFailure& f = *m_failure;
    if (f.subject == k_commit)
        return qzResult::cResult<void>::failure(
            qzI18N::subst(qzI18N::tr("Nothing was saved, the commit failed: %s"), {f.message}), f.kind);
    return qzResult::cResult<void>::failure(
        qzI18N::subst(qzI18N::tr("Nothing was saved, step %s failed: %s"), {std::to_string(f.step + 1), f.message}),
        f.kind);
}

// Stores the failure before ending the unit, so that refusal() finds it from then on. finish()
// empties m_records, so a pointer to a record must not be used after this call.
void cUnitOfWork::fail(std::size_t step, std::string subject, eFailure kind, std::string message)
{
    _log.warning("unit of work rolled back at step {} ({}, {}): {}", step, subject, qzResult::name(kind), message);
    m_failure = cFailure{.step = step, .subject = std::move(subject), .kind = kind, .message = std::move(message)};
    finish(false);
}

// Ends the unit either way: rolls back if needed, hands saved rows to their objects after a
// commit, cuts the links and drops an own connection. It must not throw, as the destructor runs it
// too.
void cUnitOfWork::finish(bool committed) noexcept
{
    if (!committed && m_ran && m_conn && !m_conn->closed()) {
        try {
            m_conn->rollback();
        } catch (const std::exception& e) {
            // A lost connection: the server has ended the transaction.
            _log.error("cannot roll back unit of work: {}", e.what());
        }
    }
    for (auto& record : m_records) {
        // The object owns the link and the record only watches it, so a destroyed object shows up
        // here as null instead of a dangling pointer.
        auto link = record.link.lock();
        if (!link) {
            if (committed) _log.info("a row saved in a unit of work has no object left to take its new version");
            continue;
        }
        cObject& object = *link->object;
        if (committed) {
            try {
                object.take_saved(record.returned, record.sent, record.changes);
            } catch (const std::exception& e) {
                // The row is already committed, so the error cannot undo anything. It is logged
                // and the remaining objects still get their rows.
                _log.critical("[{}:{}]: saved, but cannot take the saved row: {}", object.class_name(),
                              object.pk_text(), e.what());
            }
        }
        // Frees the object for another unit; save() refuses an object that is still linked
        // elsewhere.
        object.m_unit_link.reset();
    }
    m_records.clear();
    // The kept connection goes back (and is checked there), rolled back above.
    if (m_own_conn) m_conn.reset();
    m_state = committed ? eState::committed : eState::rolled_back;
}

// Sends the object's row now, but the object takes its new version only in finish() after the
// commit, so a rollback leaves it without a version that was never stored. A conflict comes back
// as a result, other errors are rethrown; both end the unit.
qzResult::cResult<void> cUnitOfWork::save(cObject& object)
{
    if (auto refused = refusal("save")) return *refused;
    const std::size_t step = m_steps++;
    const std::string subject = "[" + object.class_name() + ":" + object.pk_text() + "]";

    cRecord* record = nullptr;
    if (object.m_unit_link) {
        if (object.m_unit_link->unit != this) {
            // The other unit's transaction holds the row: this one would
            // wait for it on the same thread.
            const std::string message = subject + ": saved in another unit of work that has not ended";
            fail(step, subject, eFailure::other, message);
            throw std::logic_error(message);
        }
        // Points into m_records. It stays valid through a successful save because a new record is
        // appended only when this is null.
        record = &m_records.at(object.m_unit_link->record);
    }
    // Saved here at change count 3 and still at 3, nothing is sent; after a further edit the
    // counts differ and the row goes out again. The step number is used up in both cases.
    if (!object.m_modified || (record && record->changes == object.m_changes))
        return qzResult::cResult<void>::success();

    // A second save in the unit checks against the row version the first
    // one wrote.
    qzPG2::cNamedArgs args = object.store_args(record ? &record->returned : nullptr);
    // A copy, because args is still needed for the statement and is then moved into the record.
    object.m_modified_payload = args;
    std::optional<qzPG2::cRow> returned;
    try {
        // transaction() is called inside the try, so a failure to open the transaction also counts
        // as a failure of this step.
        returned = object.run_store(transaction(), args);
    } catch (const qzPG2::cDatabaseError& e) {
        if (!qzBusinessDBObject::lost_to_a_concurrent_write(e)) {
            fail(step, subject, failure_kind(e), qzPG2::extract_msg_from_pg_exception(e));
            throw;
        }
        _log.warning("{}: save lost to a concurrent write: {}", subject, e.what());
        fail(step, subject, eFailure::conflict, object.conflict().message());
        return failed_result();
    } catch (const std::exception& e) {
        fail(step, subject, failure_kind(e), e.what());
        throw;
    }
    // No row came back from the store, which is treated as the same conflict as a lost concurrent
    // write.
    if (!returned) {
        fail(step, subject, eFailure::conflict, object.conflict().message());
        return failed_result();
    }

    // A repeated save overwrites its record in place, so the index held in the object's link stays
    // right and the commit hands over just the latest row.
    if (record) {
        record->returned = std::move(*returned);
        record->sent = std::move(args);
        record->changes = object.m_changes;
        return qzResult::cResult<void>::success();
    }
    // The index is read before the append: with two records present the new one gets index 2.
    auto link = std::make_shared<cObject::cUnitLink>(cObject::cUnitLink{&object, this, m_records.size()});
    m_records.push_back(cRecord{.link = link, .returned = std::move(*returned), .sent = std::move(args),
                                .changes = object.m_changes});
    object.m_unit_link = std::move(link);
    return qzResult::cResult<void>::success();
}

// False for an object edited since its save here, as its change count has moved on, and for one
// this unit has not saved, even if it has no changes.
bool cUnitOfWork::holds_every_change_of(const cObject& object) const
{
    if (!object.m_unit_link || object.m_unit_link->unit != this) return false;
    const std::size_t at = object.m_unit_link->record;
    return at < m_records.size() && m_records[at].changes == object.m_changes;
}

// Conflicts come back as a result, other errors are rethrown with their own type; the unit is
// rolled back in both cases. An empty batch succeeds without opening a transaction, yet takes a
// step number.
qzResult::cResult<qzPG2::cQueryResult> cUnitOfWork::run(const qzPG2::cQueries& queries, const cRunOptions& options)
{
    using cRes = qzResult::cResult<qzPG2::cQueryResult>;
    if (auto refused = refusal("run")) return qzResult::failure_of<qzPG2::cQueryResult>(*refused);
    const std::size_t step = m_steps++;
    if (queries.empty()) return cRes::success({});
    try {
        // Rows are requested whenever expect_rows is set, since the check below has to count them.
        auto result = qzPG2::run_rw_queries(queries, {.link_obj = transaction(),
                                                      .return_data = options.return_data || options.expect_rows,
                                                      .get_col_idx = options.get_col_idx});
        // expect_rows is a minimum: with 1 expected, no row is a conflict that rolls back the
        // whole unit, while two rows pass.
        if (options.expect_rows && (!result.rows || result.rows->size() < *options.expect_rows)) {
            fail(step, k_statements, eFailure::conflict, options.conflict_message);
            return qzResult::failure_of<qzPG2::cQueryResult>(failed_result());
        }
        return cRes::success(std::move(result));
    } catch (const qzPG2::cDatabaseError& e) {
        const std::string message = qzPG2::extract_msg_from_pg_exception(e);
        const eFailure kind = failure_kind(e);
        fail(step, k_statements, kind, message);
        if (kind != eFailure::conflict) throw;
        return qzResult::failure_of<qzPG2::cQueryResult>(failed_result());
    } catch (const std::exception& e) {
        fail(step, k_statements, failure_kind(e), e.what());
        throw;
    }
}

// Unlike run(), a database error here is normally undone back to a savepoint and returned as a
// failure, with m_failure unset and the unit open for further steps. A lost connection, a
// cancellation or an error from outside the database still ends the unit.
qzResult::cResult<qzPG2::cQueryResult> cUnitOfWork::attempt(const qzPG2::cQueries& queries, const cRunOptions& options)
{
    using cRes = qzResult::cResult<qzPG2::cQueryResult>;
    if (auto refused = refusal("attempt")) return qzResult::failure_of<qzPG2::cQueryResult>(*refused);
    const std::size_t step = m_steps++;
    if (queries.empty()) return cRes::success({});
    // The name can be reused by each attempt: PostgreSQL keeps a savepoint after rolling back to
    // it, but a newer one of the same name hides it.
    const qzPG2::cQuery mark("SAVEPOINT qz_attempt");
    const qzPG2::cQuery release("RELEASE SAVEPOINT qz_attempt");
    const qzPG2::cQuery undo("ROLLBACK TO SAVEPOINT qz_attempt");
    try {
        qzPG2::run_rw_queries({mark}, {.link_obj = transaction()});
        auto result = qzPG2::run_rw_queries(queries, {.link_obj = m_conn,
                                                      .return_data = options.return_data,
                                                      .get_col_idx = options.get_col_idx});
        qzPG2::run_rw_queries({release}, {.link_obj = m_conn});
        return cRes::success(std::move(result));
    } catch (const qzPG2::cConnectionLostError& e) {
        fail(step, k_statements, eFailure::connection_lost, qzPG2::extract_msg_from_pg_exception(e));
        throw;
    } catch (const qzPG2::cQueryCanceledError& e) {
        fail(step, k_statements, eFailure::cancelled, qzPG2::extract_msg_from_pg_exception(e));
        throw;
    } catch (const qzPG2::cDatabaseError& e) {
        const std::string message = qzPG2::extract_msg_from_pg_exception(e);
        try {
            // PostgreSQL refuses further statements in a transaction after an error until it is
            // rolled back, at least to a savepoint. Without this the next step would fail too.
            qzPG2::run_rw_queries({undo}, {.link_obj = m_conn});
        } catch (const std::exception& undo_error) {
            // If the undo fails, the unit cannot go on. The rethrow below passes on the undo's
            // error, not the one that led to it.
            fail(step, k_statements, failure_kind(undo_error), undo_error.what());
            throw;
        }
        _log.warning("unit of work: step {} undone, the unit goes on: {}", step, message);
        return cRes::failure(message, failure_kind(e));
    } catch (const std::exception& e) {
        fail(step, k_statements, failure_kind(e), e.what());
        throw;
    }
}

// Objects take their saved rows only once the server has confirmed the commit. If no step has sent
// anything, no commit is sent and the unit is just closed.
qzResult::cResult<void> cUnitOfWork::commit()
{
    if (auto refused = refusal("commit")) return *refused;
    if (m_ran) {
        if (!m_conn->in_transaction()) {
            // Committed or rolled back by the owner of the given connection:
            // what it stored is unknown, so no object takes anything.
            const std::string message = "the transaction of the unit of work was ended outside it";
            fail(m_steps, k_commit, eFailure::other, message);
            throw std::logic_error(message);
        }
        try {
            // Can still fail on the data itself, as PostgreSQL checks deferred constraints at this
            // point.
            m_conn->commit();
        } catch (const qzPG2::cDatabaseError& e) {
            const std::string message = qzPG2::extract_msg_from_pg_exception(e);
            const eFailure kind = failure_kind(e);
            if (kind == eFailure::conflict) {
                fail(m_steps, k_commit, kind, message);
                return failed_result();
            }
            _log.error("commit of a unit of work failed, the server may or may not have stored it: {}", e.what());
            fail(m_steps, k_commit, kind, message);
            throw;
        } catch (const std::exception& e) {
            fail(m_steps, k_commit, failure_kind(e), e.what());
            throw;
        }
    }
    finish(true);
    return qzResult::cResult<void>::success();
}

// Turns the failures that run() returns into cFailedError; errors that run() throws pass through
// unchanged.
qzPG2::cQueryResult cUnitOfWork::run_or_throw(const qzPG2::cQueries& queries, const cRunOptions& options)
{
    auto result = run(queries, options);
    // A failed step always leaves the unit's failure behind.
    if (!result.ok()) throw cFailedError(*m_failure, result.message());
    return std::move(result.value());
}

void cUnitOfWork::save_or_throw(cObject& object)
{
    auto saved = save(object);
    if (!saved.ok()) throw cFailedError(*m_failure, saved.message());
}

void cUnitOfWork::commit_or_throw()
{
    auto result = commit();
    if (result.ok()) return;
    throw cFailedError(*m_failure, result.message());
}

// Harmless to repeat or to call after the end. It sets no failure, so a later step throws from
// refusal() instead of returning a result.
void cUnitOfWork::rollback()
{
    if (m_state != eState::open) return;
    finish(false);
}

// The result reaches the caller only if the commit succeeded; an exception from either call leaves
// nothing open, as the unit ends with this scope.
qzPG2::cQueryResult run_committed(const qzPG2::cQueries& queries, const cOptions& options,
                                  const cRunOptions& run_options)
{
    cUnitOfWork unit(options);
    auto result = unit.run_or_throw(queries, run_options);
    unit.commit_or_throw();
    return result;
}

// Reads as a step of the unit, so it sees rows the unit has written but not yet committed. A
// missing row throws without failing the unit, which stays open; a failing query ends it as in
// run().
qzBusinessDBObject::cRowBundle fetch_row(cUnitOfWork& unit, const qzBusinessDBObject::cClassInfo& info,
                                         const qzValue::cValue& pk, const std::string& pk_field)
{
    auto r = unit.run_or_throw({qzPG2::prepared_once(qzPG2::cQuery(info.cmd_fetch_payload, qzPG2::cArgs{pk}))},
                               {.return_data = true, .get_col_idx = true});
    if (!r.rows || r.rows->empty())
        throw qzExceptions::NoSuchBusinessObjectError("[" + info.class_name + ":" + pk.to_text() + "]: no such row");
    return qzBusinessDBObject::cRowBundle{.data = r.rows->front(), .idx = r.idx, .pk_field = pk_field};
}

}  // namespace qzUnitOfWork
