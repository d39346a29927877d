#pragma once
// A unit of work: saves of several business objects, and plain statements,
// in one transaction on one read-write connection, stored together or not
// at all (a merge, an import of a bundle, an encounter with its notes).
//
//   qzUnitOfWork::cUnitOfWork unit;
//   unit.save(encounter);
//   unit.run({qzPG2::cQuery("insert into clin.note ... values (%s)", {pk})});
//   unit.save(episode);
//   auto r = unit.commit();  // the first failure of any step, or the commit's
//   if (!r.ok()) show(r.message());
//
// Each step runs at once, in order, so a later one sees what an earlier
// one wrote. The first step that fails ends the unit, rolled back:
//   - a conflict (a store statement finds its row changed or deleted, or
//     the server refuses a write for a concurrent one) is the step's
//     failure, of kind eFailure::conflict; every later step is refused
//     with it, unrun, and so is commit();
//   - any other error (a database error, a lost connection, a returned
//     column without a payload field) is thrown; later steps and commit()
//     are refused as above, with the kind of what was thrown (failure_kind).
// A conflict at the commit itself is the commit's failure.
//
// The objects take their saves only when the commit succeeded: the new
// row versions (and what else the store statements return), and no longer
// modified unless edited after their last save in the unit. After a
// rollback every object is as before the unit: modified, on the row
// version it had, and can be saved again (after a reload where its row
// changed meanwhile). Until the unit ends, an object saved in it refuses a
// save of its own, a reload, and a save in another unit (std::logic_error):
// each would wait for the rows this transaction holds, or undo its work.
//
// A unit destroyed before commit() rolls back. It refers to the objects
// saved in it, which may move or go meanwhile (a row saved for an object
// that is gone at the commit is stored all the same). One thread only, as
// the objects.
//
// It is the one way a write of more than one statement runs. Writers that
// make rows take the caller's unit (create_org(unit, ...)), so that the
// caller decides what is stored together; they read what they made back
// inside it, and throw cFailedError when a step of theirs conflicts. The
// function that commits such a unit catches it and returns its kind.

#include "qzBusinessDBObject.hpp"
#include "qzPG2.hpp"
#include "qzResult.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace qzUnitOfWork {

struct cOptions {
    // A read-write connection without an open transaction, which stays
    // open after the unit; none: the kept read-write connection
    // (qzPG2::get_kept_rw_connection), taken by the first step that runs a
    // statement and given back at the end.
    qzPG2::cConnectionPtr conn{};
    // The transaction reads what other sessions commit while it runs,
    // instead of the serializable isolation of write connections: for a
    // find-or-create of shared rows (a message type) that must find the row
    // another workstation has just made rather than fail on it.
    bool read_committed = false;
};

struct cRunOptions {
    bool return_data = false;
    bool get_col_idx = false;
    // For statements that name their rows by what was read of them (the
    // row versions), as a store does: fewer rows returned by the last one
    // (return_data is implied) are a conflict of the step with
    // `conflict_message`; the unit fails as for a save.
    std::optional<std::size_t> expect_rows{};
    std::string conflict_message{};
};

// The step that ended a unit without its commit.
struct cFailure {
    std::size_t step = 0;  // the save() or run() call, counted from 0; step_count() for the commit
    std::string subject;   // "[cNote:2]", "statements" or "commit"
    qzResult::eFailure kind = qzResult::eFailure::other;
    std::string message;   // what the step said
};

enum class eState { open, committed, rolled_back };

// A unit's failure as an exception, for helpers that return what a step
// made (the create_* functions) and so cannot return the failure: the unit
// has rolled back, and its commit() gives the same failure.
class cFailedError : public std::runtime_error {
public:
    explicit cFailedError(cFailure failure, const std::string& message);
    const cFailure& failure() const { return m_failure; }
    qzResult::eFailure kind() const { return m_failure.kind; }

private:
    cFailure m_failure;
};

class cUnitOfWork {
public:
    // std::invalid_argument for a given connection that is closed,
    // read-only, in autocommit mode or in a transaction already.
    explicit cUnitOfWork(const cOptions& options = {});
    // Rolls back unless committed.
    ~cUnitOfWork();
    cUnitOfWork(const cUnitOfWork&) = delete;
    cUnitOfWork& operator=(const cUnitOfWork&) = delete;

    // The object's store statements in the unit's transaction; an object
    // without changes since its last save (in the unit or before) runs
    // nothing. std::logic_error after commit() or rollback().
    qzResult::cResult<void> save(qzBusinessDBObject::cBusinessDBObject& object);
    // save(), with a conflict thrown as cFailedError: for writers that
    // return what they stored.
    void save_or_throw(qzBusinessDBObject::cBusinessDBObject& object);
    // Statements in the unit's transaction; the rows of the last one when
    // asked for.
    qzResult::cResult<qzPG2::cQueryResult> run(const qzPG2::cQueries& queries, const cRunOptions& options = {});
    // run(), with a refusal or a conflict thrown as cFailedError.
    qzPG2::cQueryResult run_or_throw(const qzPG2::cQueries& queries, const cRunOptions& options = {});
    // Statements whose failure does not end the unit (a clean-up on the
    // side): they run under a savepoint, and a database error undoes only
    // them, is logged and is the result's failure (of its failure_kind); the
    // unit goes on. A refusal is the result as for run(); a lost connection
    // or a cancelled statement is thrown and ends the unit.
    qzResult::cResult<qzPG2::cQueryResult> attempt(const qzPG2::cQueries& queries, const cRunOptions& options = {});
    // The refusal when a step failed; else commits, after which every
    // object saved holds its new row version. A conflict at the commit is
    // its failure; other database errors are thrown (a connection lost
    // during the commit leaves its outcome unknown: the objects keep their
    // old row versions, so a save of theirs conflicts rather than undo it).
    // std::logic_error a second time, or after rollback().
    qzResult::cResult<void> commit();
    // commit(), with a failure thrown as cFailedError: for writers whose
    // callers expect an exception when nothing was stored.
    void commit_or_throw();
    // Ends the unit without storing anything; nothing when it has ended.
    void rollback();
    // True when the object's last save in this unit sent every change it
    // holds (a copy that goes before the commit loses nothing then).
    bool holds_every_change_of(const qzBusinessDBObject::cBusinessDBObject& object) const;

    eState state() const { return m_state; }
    std::size_t step_count() const { return m_steps; }
    // The failed step of a unit that failed.
    const std::optional<cFailure>& failure() const { return m_failure; }

private:
    using cObject = qzBusinessDBObject::cBusinessDBObject;
    // What a store returned for an object, applied at the commit.
    struct cRecord {
        std::weak_ptr<cObject::cUnitLink> link;
        qzPG2::cRow returned;
        qzPG2::cNamedArgs sent;
        std::uint64_t changes = 0;
    };

    const qzPG2::cConnectionPtr& connection();
    // The connection, with the unit's transaction begun on it: the first
    // statement of a read-committed unit sets its isolation level.
    const qzPG2::cConnectionPtr& transaction();
    // A step on a unit that cannot take one: the failure's refusal, or
    // std::logic_error when it ended otherwise.
    std::optional<qzResult::cResult<void>> refusal(const char* what) const;
    qzResult::cResult<void> failed_result() const;
    // Rolls back and records the failure; never throws.
    void fail(std::size_t step, std::string subject, qzResult::eFailure kind, std::string message);
    // Ends the transaction's bookkeeping: the objects take their saves when
    // committed, and leave the unit either way; an own connection closes.
    void finish(bool committed) noexcept;

    qzPG2::cConnectionPtr m_conn;
    bool m_own_conn;
    bool m_read_committed;
    bool m_ran = false;  // a statement ran, so a transaction is open
    eState m_state = eState::open;
    std::size_t m_steps = 0;
    std::optional<cFailure> m_failure;
    std::vector<cRecord> m_records;
};

// Statements stored together in a unit of their own, committed: for a
// write that stores nothing else, on a given connection (the database
// owner's) or on one of the unit's own. A refusal or conflict is thrown as
// cFailedError, other errors as run() throws them; nothing is stored then.
qzPG2::cQueryResult run_committed(const qzPG2::cQueries& queries, const cOptions& options = {},
                                  const cRunOptions& run_options = {});

namespace detail {
template <class T>
struct cUnitAnswer {
    using type = T;
};
template <class T>
struct cUnitAnswer<qzResult::cResult<T>> {
    using type = T;
};
}  // namespace detail

// Runs `work(unit)` in a unit of its own and commits it: the place where a
// writer's cFailedError (a step of a create_* function that conflicted)
// becomes a result again. Work may return nothing, a value, or a
// qzResult::cResult (a failure of it is the answer, nothing stored). The
// unit's failure is the answer's, with its kind; other errors are thrown,
// nothing stored then.
template <class Work>
auto commit_unit(Work&& work, const cOptions& options = {})
    -> qzResult::cResult<typename detail::cUnitAnswer<std::invoke_result_t<Work&, cUnitOfWork&>>::type>
{
    using cMade = std::invoke_result_t<Work&, cUnitOfWork&>;
    using T = typename detail::cUnitAnswer<cMade>::type;
    using cAnswer = qzResult::cResult<T>;
    cUnitOfWork unit(options);
    try {
        if constexpr (std::is_void_v<cMade>) {
            work(unit);
            return unit.commit();
        } else {
            auto made = work(unit);
            if constexpr (!std::is_same_v<cMade, T>) {
                if (!made.ok()) return made;
            }
            if (auto done = unit.commit(); !done.ok()) return qzResult::failure_of<T>(done);
            if constexpr (std::is_same_v<cMade, T>)
                return cAnswer::success(std::move(made));
            else
                return made;
        }
    } catch (const cFailedError& e) {
        return cAnswer::failure(e.what(), e.kind());
    }
}

// The kind of failure an error thrown by a step stands for: a concurrent
// write a conflict, a key, check or trigger refusal (and a missing
// privilege) refused, a lost connection and a cancelled statement as
// such; anything else other.
qzResult::eFailure failure_kind(const std::exception& error);

// The row of an object of a class on the class-info base as the unit's
// transaction sees it (a row the unit made or is about to change), for the
// class's row constructor: cEpisode(fetch_row(unit, cEpisode::info(), pk,
// "pk_episode")). qzExceptions::NoSuchBusinessObjectError without a row.
qzBusinessDBObject::cRowBundle fetch_row(cUnitOfWork& unit, const qzBusinessDBObject::cClassInfo& info,
                                         const qzValue::cValue& pk, const std::string& pk_field);

}  // namespace qzUnitOfWork
