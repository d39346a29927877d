#pragma once
// The base of nearly every domain class: a snapshot of one row of a
// database relation (mostly a view), saved explicitly, and protected
// against lost updates by the row versions (`xmin`) of the tables behind it.
//
// A class declares its fields once (qzRecord) and derives cRecord, which
// is this base: typed accessors, the column list of its reads, the update
// with its row-version condition, and loading only where the caller asks
// for it (load(), load_existing(), from_result()); constructors take a row.
//
//   class cEpisode : public qzRecord::cRecord<cEpisode> {
//   public:
//       static constexpr qzRecord::cSource source{
//           .class_name = "cEpisode", .view = "clin.v_episodes", .table = "clin.episode"};
//       static constexpr auto fields = std::tuple{
//           qzRecord::key<"pk_episode", std::int64_t>({.column = "pk"}),
//           qzRecord::updatable<"description", std::string>({.value = "{}::text"}),
//           qzRecord::read_only<"pk_health_issue", std::optional<std::int64_t>>(),
//           qzRecord::version<"xmin_episode">()};
//       QZ_FIELD(pk_episode)
//       QZ_FIELD(description)
//       QZ_FIELD(pk_health_issue)
//       explicit cEpisode(qzBusinessDBObject::cRowBundle row) : cRecord(std::move(row)) {}
//   };
//
//   auto episode = cEpisode::load_existing(12);  // the one query, explicit
//   episode.set_description("Knee pain");       // typed, through write_field()
//   auto saved = episode.save();                // cResult: a conflict is a failure
//
// Underneath, the base works from a cClassInfo, which a declaration builds
// (qzRecord::cRecord::info()):
//   - cmd_fetch_payload: returns the one row for the key, with one "%s"
//     for a single key or named placeholders for a key map. The row holds,
//     for every table the store statements update, that table's row version
//     as `xmin_<table>`.
//   - cmds_store_payload: run in one transaction with every payload field
//     as "%(<field>)s". Every update names its row by key and by the row
//     version read; the last statement is an update whose RETURNING clause
//     gives the new row versions (and any other columns the server sets).
//     A row changed or deleted meanwhile makes that update match nothing,
//     so nothing comes back and the save reports a conflict.
//   - updatable_fields: the fields that may be written by name.
//   - getters / setters: the `get_<name>` and `set_<name>` operations that
//     reading or writing a name falls back to when it is not a column; a
//     getter's result is cached under the name in ext_cache().
//
// Fields by name (read_field, write_field, obj["name"]) serve what names
// them as data: placeholders, exports, generic editors. Code that knows the
// field reads it through its typed accessor.
//
// The constructor that loads by key, and load_by_key(), serve classes that
// write a cClassInfo by hand; a subclass that overrides refetch_payload()
// and wants it used for the first load too constructs the base with the
// class info only and calls load_by_key().
//
// Saves of several objects that must be stored together (or not at all)
// go through a unit of work (qzUnitOfWork), which runs them in one
// transaction and hands each object its new row version at the commit.
//
// Objects carry no lock and are used from the GUI thread.

#include "qzPG2.hpp"
#include "qzResult.hpp"
#include "qzValue.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace qzUnitOfWork {
class cUnitOfWork;
}

namespace qzBusinessDBObject {

class cBusinessDBObject;

// A serialization failure or a deadlock: the server refused a write
// because another session wrote the same rows at the same moment.
bool lost_to_a_concurrent_write(const qzPG2::cDatabaseError& e);

// A single value, or a map of values for a key of several columns; the
// empty alternative stands for "<uninitialized>".
using cPrimaryKey = std::variant<std::monostate, qzValue::cValue, qzPG2::cNamedArgs>;

// A row the caller has fetched already: the row, the column index of its
// result and the name of the key column.
struct cRowBundle {
    qzPG2::cRow data{};
    std::optional<qzPG2::cColIndex> idx{};
    std::string pk_field{};
};

// One object per row of a query result, built from the rows themselves
// (no second query); `T` takes a cRowBundle.
template <class T>
std::vector<T> objects_from_rows(const qzPG2::cQueryResult& result, const std::string& pk_field)
{
    std::vector<T> out;
    if (!result.rows) return out;
    out.reserve(result.rows->size());
    for (const auto& row : *result.rows)
        out.emplace_back(cRowBundle{.data = row, .idx = row.index(), .pk_field = pk_field});
    return out;
}

using cGetter = std::function<qzValue::cValue(cBusinessDBObject&)>;
// Takes the members of a tuple value as separate arguments, any other value
// as the one argument; true: the object changed.
using cSetter = std::function<bool(cBusinessDBObject&, const std::vector<qzValue::cValue>&)>;

struct cClassInfo {
    std::string class_name{};
    std::string cmd_fetch_payload{};
    std::vector<std::string> cmds_store_payload{};
    std::vector<std::string> updatable_fields{};
    std::map<std::string, cGetter> getters{};
    std::map<std::string, cSetter> setters{};
};

template <class D>
cGetter getter(qzValue::cValue (D::*fn)())
{
    return [fn](cBusinessDBObject& o) { return (static_cast<D&>(o).*fn)(); };
}
template <class D>
cSetter setter(bool (D::*fn)(const std::vector<qzValue::cValue>&))
{
    return [fn](cBusinessDBObject& o, const std::vector<qzValue::cValue>& a) { return (static_cast<D&>(o).*fn)(a); };
}

class cBusinessDBObject {
public:
    virtual ~cBusinessDBObject();
    // A copy is no part of the unit of work its original waits in; an
    // object assigned to leaves the one it waited in.
    cBusinessDBObject(const cBusinessDBObject& other);
    cBusinessDBObject& operator=(const cBusinessDBObject& other);
    // A moved-from object has no changes left to lose; the moved-to one
    // takes its place in a unit of work.
    cBusinessDBObject(cBusinessDBObject&& other) noexcept;
    cBusinessDBObject& operator=(cBusinessDBObject&& other) noexcept;

    // Reading: a column, else the getter of the name, else
    // qzExceptions::NoSuchBusinessObjectAttributeError.
    qzValue::cValue read_field(const std::string& name);
    // Writing: an updatable column (an equal value changes nothing), else
    // the setter of the name, else
    // qzExceptions::BusinessObjectAttributeNotSettableError. Classes with
    // rules of their own override it, so that no base reference (obj[...]
    // through the base, a generic editor) passes them by.
    virtual void write_field(const std::string& name, const qzValue::cValue& value);

    // obj["description"] reads, obj["description"] = "x" writes.
    class cFieldRef {
    public:
        operator qzValue::cValue() const { return m_obj.read_field(m_name); }
        cFieldRef& operator=(const qzValue::cValue& v)
        {
            m_obj.write_field(m_name, v);
            return *this;
        }

    private:
        friend class cBusinessDBObject;
        cFieldRef(cBusinessDBObject& o, std::string n) : m_obj(o), m_name(std::move(n)) {}
        cBusinessDBObject& m_obj;
        std::string m_name;
    };
    cFieldRef operator[](const std::string& name) { return cFieldRef(*this, name); }

    // Modified until saved; a save in a unit of work counts only once the
    // unit has committed.
    bool is_modified() const { return m_modified; }
    // Saved in a unit of work that has not ended yet: the object cannot be
    // saved on its own, nor reloaded, until it ends.
    bool in_unit_of_work() const { return m_unit_link != nullptr; }
    std::vector<std::string> get_fields() const;
    const std::vector<std::string>& get_updatable_fields() const { return m_info->updatable_fields; }

    // Not implemented in the base: std::logic_error "comparison between
    // [..] and [..] not implemented".
    virtual bool same_payload(const cBusinessDBObject& other) const;
    // The key of the patient the object belongs to; the base logs that a
    // subclass forgot it and returns none.
    virtual std::optional<qzValue::cValue> get_patient() const;
    // False when modified (unless ignore_changes) or when the row is gone.
    // std::logic_error while in a unit of work: the row read now would
    // undo what the unit wrote as soon as it commits.
    virtual bool refetch_payload(bool ignore_changes = false);
    // Stores the object alone, in a transaction of its own on the kept
    // read-write connection (given back, and checked, when done): (true) or
    // a failure of kind conflict, with a message, when the row was
    // changed or deleted meanwhile; the object keeps its changes. A
    // concurrent save of the row that makes the server refuse this one
    // (serialization failure, deadlock) is the same conflict: the save is
    // run once more, and reports the conflict if that fails too. Other
    // database errors are thrown. A save with other rows, or on another
    // connection (the database owner's), goes through a unit of work.
    // std::logic_error while in a unit of work (its open transaction holds
    // the row: this save would wait for it).
    virtual qzResult::cResult<void> save_payload();
    qzResult::cResult<void> save() { return save_payload(); }

    // "[cEpisode:12]: [description: >>x<<, pk_issue: NULL, ...]"
    std::string to_text() const;
    const cPrimaryKey& pk_obj() const { return m_pk; }
    std::string pk_text() const;
    const std::string& class_name() const { return m_info->class_name; }

    const qzPG2::cRow& payload() const { return m_payload; }
    const qzPG2::cColIndex& idx() const { return m_payload.index(); }
    // As of the load or the last successful save, and the arguments of the
    // last save attempt.
    std::map<std::string, qzValue::cValue> original_payload() const;
    const qzPG2::cNamedArgs& modified_payload() const { return m_modified_payload; }

    // Results of getters by name; subclasses drop an entry when its related
    // data change.
    std::map<std::string, qzValue::cValue>& ext_cache() { return m_ext_cache; }

protected:
    // Loads by key (qzExceptions::ConstructorError when no row comes back).
    cBusinessDBObject(const cClassInfo& info, const cPrimaryKey& pk);
    // From a row bundle (qzExceptions::ConstructorError when it is faulty).
    cBusinessDBObject(const cClassInfo& info, cRowBundle row);
    // Nascent; the subclass continues with load_by_key() or load_from_row().
    explicit cBusinessDBObject(const cClassInfo& info);
    void load_by_key(const cPrimaryKey& pk);
    // Also the reload of subclasses with a refetch of their own:
    // std::logic_error while in a unit of work.
    void load_from_row(cRowBundle row);

    const cClassInfo& info() const { return *m_info; }
    // For subclasses whose setters change payload fields directly.
    void set_modified() { mark_modified(); }

private:
    friend class qzUnitOfWork::cUnitOfWork;

    // How a unit of work finds an object whose save waits for its commit:
    // the object carries the link along when it moves and drops it when it
    // goes or is assigned to, so the unit never reaches an object that is
    // no longer there. `record` is the unit's own bookkeeping.
    struct cUnitLink {
        cBusinessDBObject* object;
        const qzUnitOfWork::cUnitOfWork* unit;
        std::size_t record;
    };

    void mark_modified()
    {
        m_modified = true;
        ++m_changes;
    }
    void refuse_in_unit(const char* what) const;
    // The arguments of the store statements: the payload, where `earlier`
    // (what an earlier store in the same transaction returned) overrides it.
    qzPG2::cNamedArgs store_args(const qzPG2::cRow* earlier = nullptr) const;
    // Runs the store statements once on `conn`, in its transaction, which
    // stays open for the caller to end: the returned row, or none when the
    // row had changed. Throws what the statements throw, and
    // std::out_of_range for a returned column without a payload field.
    std::optional<qzPG2::cRow> run_store(const qzPG2::cConnectionPtr& conn, const qzPG2::cNamedArgs& args);
    qzResult::cResult<void> conflict() const;
    // A committed save: the payload takes the returned values and is, as
    // `sent` to the store statements, the original one; edits made since
    // the store (m_changes moved on from `changes`) keep it modified.
    void take_saved(const qzPG2::cRow& returned, const qzPG2::cNamedArgs& sent, std::uint64_t changes);
    void log_payload_values() const;
    std::string field_names() const;

    const cClassInfo* m_info;
    cPrimaryKey m_pk;
    qzPG2::cRow m_payload;
    std::vector<qzValue::cValue> m_original;  // by position, sharing the payload's index
    qzPG2::cNamedArgs m_modified_payload;
    std::map<std::string, qzValue::cValue> m_ext_cache;
    bool m_modified = false;
    std::uint64_t m_changes = 0;  // counts edits, so a unit knows which came after its store
    std::shared_ptr<cUnitLink> m_unit_link;  // only while in a unit of work
};

}  // namespace qzBusinessDBObject
