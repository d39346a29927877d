/*
 * Keeps one database row in memory as an editable object that loads itself, hands out fields by
 * name and writes changes back. Loading fills m_pk, m_payload and m_original; an accepted field
 * change marks the object modified. A save sends the whole payload as named arguments to the
 * class's store statements in one transaction, and takes over the returned columns after the
 * commit. The SQL, updatable fields, getters and setters come from the cClassInfo behind m_info.
 * While m_unit_link is set, the object refuses to be reloaded or saved directly.
 */
#include "qzBusinessDBObject.hpp"

#include "qzUnitOfWork.hpp"

#include "qzExceptions.hpp"
#include "qzI18N.hpp"
#include "qzLog2.hpp"

#include <fmt/ranges.h>

namespace qzBusinessDBObject {

using qzValue::cValue;

namespace {

const qzLog2::cLogger _log("qz.db");

// Renders a row bundle for the error log. A bundle without an index prints "None" in its place,
// since this also runs for bundles that were refused because the index is missing.
std::string bundle_text(const cRowBundle& b)
{
    std::vector<std::string> values;
    for (const auto& v : b.data.values()) values.push_back(v.to_text());
    std::vector<std::string> idx;
    if (b.idx)
        for (const auto& [n, p] : b.idx->map()) idx.push_back(fmt::format("{}: {}", n, p));
    return fmt::format("{{data: [{}], idx: {}, pk_field: {}}}", fmt::join(values, ", "),
                       b.idx ? "{" + fmt::format("{}", fmt::join(idx, ", ")) + "}" : std::string("None"), b.pk_field);
}

template <class M>
std::string map_keys(const M& m)
{
    std::vector<std::string> keys;
    for (const auto& [k, v] : m) keys.push_back(k);
    return fmt::format("{}", fmt::join(keys, ", "));
}

// The first run of a save and one rerun: a rerun after a real change finds
// the new row version and reports the conflict; one after a refusal that
// the server's bookkeeping alone caused simply saves.
constexpr int k_save_runs = 2;

}  // namespace

// Two sessions saving one row at the same moment: the server refuses the
// later one (serializable) or ends one of a deadlock. Either way the row
// changed under the save, which is what a changed row version says, and no
// update was lost.
bool lost_to_a_concurrent_write(const qzPG2::cDatabaseError& e)
{
    return e.sqlstate() == qzPG2::sql_error_codes::SERIALIZATION_FAILURE ||
           e.sqlstate() == qzPG2::sql_error_codes::DEADLOCK_DETECTED;
}

// ---- construction ------------------------------------------------------------

cBusinessDBObject::cBusinessDBObject(const cClassInfo& info) : m_info(&info)
{
    // Only the address of info is kept, in this object and in its copies, so the class description
    // must outlive them all.
    if (info.class_name.empty() || info.cmd_fetch_payload.empty())
        throw std::logic_error("a business object class must name itself and its fetch statement");
}

cBusinessDBObject::cBusinessDBObject(const cClassInfo& info, const cPrimaryKey& pk) : cBusinessDBObject(info)
{
    load_by_key(pk);
}

cBusinessDBObject::cBusinessDBObject(const cClassInfo& info, cRowBundle row) : cBusinessDBObject(info)
{
    load_from_row(std::move(row));
}

// The copy takes the data and the modified state but not m_unit_link: it belongs to no unit of
// work, so it may be saved or reloaded by itself. A copy of a changed object counts as changed
// too, and reports lost changes if it is destroyed unsaved.
cBusinessDBObject::cBusinessDBObject(const cBusinessDBObject& other)
    : m_info(other.m_info),
      m_pk(other.m_pk),
      m_payload(other.m_payload),
      m_original(other.m_original),
      m_modified_payload(other.m_modified_payload),
      m_ext_cache(other.m_ext_cache),
      m_modified(other.m_modified),
      m_changes(other.m_changes)
{
}

cBusinessDBObject& cBusinessDBObject::operator=(const cBusinessDBObject& other)
{
    if (this == &other) return *this;
    m_info = other.m_info;
    m_pk = other.m_pk;
    m_payload = other.m_payload;
    m_original = other.m_original;
    m_modified_payload = other.m_modified_payload;
    m_ext_cache = other.m_ext_cache;
    m_modified = other.m_modified;
    m_changes = other.m_changes;
    // The assigned values are not the ones this object had in its unit of work, so its own link is
    // dropped and the link of the other object is not taken over.
    m_unit_link.reset();
    return *this;
}

cBusinessDBObject::cBusinessDBObject(cBusinessDBObject&& other) noexcept
    : m_info(other.m_info),
      m_pk(std::move(other.m_pk)),
      m_payload(std::move(other.m_payload)),
      m_original(std::move(other.m_original)),
      m_modified_payload(std::move(other.m_modified_payload)),
      m_ext_cache(std::move(other.m_ext_cache)),
      m_modified(other.m_modified),
      m_changes(other.m_changes),
      m_unit_link(std::move(other.m_unit_link))
{
    // The changes now belong to this object. With the flag cleared, the destructor of the emptied
    // one does not report them as lost.
    other.m_modified = false;
    // The link points back to its object by address, which the move has changed. Without this the
    // link would go on pointing at the moved-from object.
    if (m_unit_link) m_unit_link->object = this;
}

cBusinessDBObject& cBusinessDBObject::operator=(cBusinessDBObject&& other) noexcept
{
    if (this == &other) return *this;
    m_info = other.m_info;
    m_pk = std::move(other.m_pk);
    m_payload = std::move(other.m_payload);
    m_original = std::move(other.m_original);
    m_modified_payload = std::move(other.m_modified_payload);
    m_ext_cache = std::move(other.m_ext_cache);
    m_modified = other.m_modified;
    m_changes = other.m_changes;
    m_unit_link = std::move(other.m_unit_link);
    other.m_modified = false;
    if (m_unit_link) m_unit_link->object = this;
    return *this;
}

cBusinessDBObject::~cBusinessDBObject()
{
    // The destructor does not save. It only reports changes that would vanish, and an unmodified
    // or moved-from object goes silently.
    if (!m_modified) return;
    // Saved whole in a unit of work that has not ended: the unit stores the
    // row, only this copy will not see its new version.
    if (m_unit_link && m_unit_link->unit->holds_every_change_of(*this)) {
        _log.debug("[{}:{}]: gone before its unit of work ended", class_name(), pk_text());
        return;
    }
    _log.critical("[{}:{}]: loosing payload changes", class_name(), pk_text());
    log_payload_values();
}

void cBusinessDBObject::load_by_key(const cPrimaryKey& pk)
{
    // The key must be set before the fetch, because refetch_payload() builds its query arguments
    // from m_pk.
    m_pk = pk;
    if (!refetch_payload()) {
        throw qzExceptions::ConstructorError(
            qzI18N::subst("[%s:%s]: error loading instance", std::vector<std::string>{class_name(), pk_text()}));
    }
    m_original = m_payload.values();
    m_modified = false;
}

void cBusinessDBObject::load_from_row(cRowBundle row)
{
    refuse_in_unit("reload");
    auto fail = [&]() {
        return qzExceptions::ConstructorError(
            qzI18N::subst("[%s:??]: error loading instance from row data", std::vector<std::string>{class_name()}));
    };
    // The bundle needs an index, a key field name, at least one value, and the key field must
    // appear in the index. These checks come before any member is changed, so a refused row leaves
    // the object as it was.
    if (!row.idx || row.pk_field.empty() || row.data.size() == 0 || !row.idx->contains(row.pk_field)) {
        _log.error("faulty <row> argument structure: {}", bundle_text(row));
        throw fail();
    }
    if (row.idx->size() != row.data.size()) {
        _log.critical("field index vs. payload length mismatch: {} field names vs. {} fields", row.idx->size(),
                      row.data.size());
        _log.critical("faulty <row> argument structure: {}", bundle_text(row));
        throw fail();
    }
    // Equal sizes do not prove that the positions are valid: names at positions 0 and 3 for two
    // values pass the size check, but 3 lies outside the values and is refused here.
    for (const auto& [name, pos] : row.idx->map()) {
        if (pos >= row.data.size()) {
            _log.critical("faulty <row> argument structure: {}", bundle_text(row));
            throw fail();
        }
    }
    std::size_t pk_pos = row.idx->at(row.pk_field);
    // The key is copied out before the row data may be moved into the payload below.
    m_pk = row.data.values()[pk_pos];
    // The row is taken over as it is when its own index matches the one supplied. Otherwise it is
    // built again from the same values, so that the payload answers to the supplied names.
    if (row.data.index() == *row.idx)
        m_payload = std::move(row.data);
    else
        m_payload = qzPG2::cRow(std::vector<cValue>(row.data.values()), *row.idx);
    m_original = m_payload.values();
    m_modified = false;
}

// ---- fields -----------------------------------------------------------------

cValue cBusinessDBObject::read_field(const std::string& name)
{
    if (auto pos = m_payload.index().find(name)) return m_payload.values()[*pos];
    // Payload columns win over a getter of the same name. The getter runs on every such read, and
    // its latest result is also left in m_ext_cache.
    auto g = m_info->getters.find(name);
    if (g != m_info->getters.end() && g->second) {
        cValue v = g->second(*this);
        m_ext_cache[name] = v;
        return v;
    }
    _log.warning("[{}]: no attribute [{}]", class_name(), name);
    _log.warning("columns: {}", field_names());
    _log.warning("[{}]: no getter method [get_{}]", class_name(), name);
    _log.warning("getters: {}", map_keys(m_info->getters));
    throw qzExceptions::NoSuchBusinessObjectAttributeError(
        qzI18N::subst("[%s]: cannot access [%s]", std::vector<std::string>{class_name(), name}));
}

void cBusinessDBObject::write_field(const std::string& name, const cValue& value)
{
    const auto& updatable = m_info->updatable_fields;
    // An updatable field must also be a column of the loaded payload. A name that is listed but
    // was not fetched is refused.
    if (std::find(updatable.begin(), updatable.end(), name) != updatable.end()) {
        auto pos = m_payload.index().find(name);
        if (!pos) {
            _log.warning("[{}]: cannot set attribute <{}> despite marked settable", class_name(), name);
            _log.warning("settable: {}", fmt::join(updatable, ", "));
            throw qzExceptions::NoSuchBusinessObjectAttributeError(
                qzI18N::subst("[%s]: cannot access [%s]", std::vector<std::string>{class_name(), name}));
        }
        // Writing the value that is already there does not mark the object modified, so it causes
        // no save by itself.
        if (m_payload.values()[*pos] == value) return;
        m_payload.at(*pos) = value;
        mark_modified();
        return;
    }

    auto s = m_info->setters.find(name);
    if (s != m_info->setters.end()) {
        if (!s->second)
            throw qzExceptions::NoSuchBusinessObjectAttributeError(
                qzI18N::subst("[%s] setter [set_%s] not callable", std::vector<std::string>{class_name(), name}));
        // The cached getter value is dropped before the setter runs, so no stale value remains
        // whether the setter succeeds, refuses or throws.
        m_ext_cache.erase(name);
        const auto* tuple = value.get_if<qzValue::cTuple>();
        // A tuple is spread over the setter's arguments, so a tuple of 2 items gives 2 arguments.
        // Any other value is passed as a single one.
        std::vector<cValue> args = tuple ? tuple->items : std::vector<cValue>{value};
        if (s->second(*this, args)) {
            mark_modified();
            return;
        }
        // A setter that returns false has refused the value. For a tuple the error names the
        // value; for a single value control falls through to the general error below.
        if (tuple)
            throw qzExceptions::BusinessObjectAttributeNotSettableError(qzI18N::subst(
                "[%s]: setter [%s] failed for [%s]", std::vector<std::string>{class_name(), name, value.to_text()}));
    }

    _log.error("[{}]: cannot find attribute <{}> or setter method [set_{}]", class_name(), name, name);
    _log.warning("settable: {}", fmt::join(updatable, ", "));
    _log.warning("setters: {}", map_keys(m_info->setters));
    throw qzExceptions::BusinessObjectAttributeNotSettableError(
        qzI18N::subst("[%s]: cannot set [%s]", std::vector<std::string>{class_name(), name}));
}

std::vector<std::string> cBusinessDBObject::get_fields() const
{
    return m_payload.index().names_by_position();
}

std::map<std::string, cValue> cBusinessDBObject::original_payload() const
{
    std::map<std::string, cValue> out;
    // The column names come from the current payload, the values from the last loaded or saved
    // state. A column without a value there is left out.
    for (const auto& [name, pos] : m_payload.index().map())
        if (pos < m_original.size()) out.emplace(name, m_original[pos]);
    return out;
}

// ---- behaviour subclasses may change ------------------------------------------

bool cBusinessDBObject::same_payload(const cBusinessDBObject& other) const
{
    // There is no general rule for when two payloads are the same, so a class that wants the
    // comparison must override this.
    throw std::logic_error(qzI18N::subst("comparison between [%s] and [%s] not implemented",
                                         std::vector<std::string>{to_text(), other.to_text()}));
}

std::optional<cValue> cBusinessDBObject::get_patient() const
{
    _log.error("[{}:{}]: forgot to override get_patient()", class_name(), pk_text());
    return std::nullopt;
}

// Reads the row again by its primary key and replaces the payload, discarding local changes only
// if ignore_changes is set. Returns false, with the payload untouched, when there are unsaved
// changes that may not be dropped or when no row is found. An object without a key throws.
bool cBusinessDBObject::refetch_payload(bool ignore_changes)
{
    refuse_in_unit("reload");
    if (m_modified) {
        if (!ignore_changes) {
            _log.critical("[{}:{}]: cannot reload, payload changed", class_name(), pk_text());
            return false;
        }
        _log.critical("[{}:{}]: loosing payload changes", class_name(), pk_text());
        log_payload_values();
    }
    qzPG2::cQuery query(m_info->cmd_fetch_payload);
    // A single key value is passed by position and a compound key by name, so the class's fetch
    // statement must use the matching placeholder style.
    if (const auto* single = std::get_if<cValue>(&m_pk))
        query.args = qzPG2::cArgs{*single};
    else if (const auto* map = std::get_if<qzPG2::cNamedArgs>(&m_pk))
        query.args = qzPG2::cArgs(*map);
    else
        throw std::logic_error("[" + class_name() + "]: reload without a primary key");

    auto result = qzPG2::run_ro_queries({query}, {.get_col_idx = true});
    if (!result.rows || result.rows->empty()) {
        _log.error("[{}:{}]: no such instance", class_name(), pk_text());
        return false;
    }
    // The first row is used, and m_original gets the same values, so nothing counts as changed
    // after a reload.
    m_payload = qzPG2::cRow(std::vector<cValue>((*result.rows)[0].values()), *result.idx);
    m_original = m_payload.values();
    m_modified = false;
    return true;
}

// Guards the operations that would replace or store the payload while a unit of work still has it
// pending. The argument names the refused operation in the error text.
void cBusinessDBObject::refuse_in_unit(const char* what) const
{
    if (!m_unit_link) return;
    throw std::logic_error(fmt::format("[{}:{}]: {} refused, the object waits in a unit of work", class_name(),
                                       pk_text(), what));
}

qzPG2::cNamedArgs cBusinessDBObject::store_args(const qzPG2::cRow* earlier) const
{
    // All payload columns are sent, not just the changed ones. Values from an earlier returned row
    // replace those of the same name: if the payload holds version 7 and the earlier row returned
    // 8, then 8 is sent.
    qzPG2::cNamedArgs args;
    for (const auto& [name, pos] : m_payload.index().map()) args.emplace(name, m_payload.values()[pos]);
    if (earlier) {
        const auto names = earlier->index().names_by_position();
        for (std::size_t i = 0; i < names.size(); ++i) args[names[i]] = (*earlier)[i];
    }
    return args;
}

std::optional<qzPG2::cRow> cBusinessDBObject::run_store(const qzPG2::cConnectionPtr& conn,
                                                        const qzPG2::cNamedArgs& args)
{
    // Every store statement gets the same full set of arguments. Nothing is committed here; ending
    // the transaction is left to the caller. An empty result means that no row was updated, which
    // the caller treats as a conflict.
    qzPG2::cQueries queries;
    for (const auto& cmd : m_info->cmds_store_payload) queries.emplace_back(cmd, qzPG2::cArgs(args));
    auto result = qzPG2::run_rw_queries(queries, {.link_obj = conn, .return_data = true, .get_col_idx = true});
    if (!result.rows || result.rows->empty()) return std::nullopt;
    qzPG2::cRow returned = (*result.rows)[0];
    returned.detach();
    const auto returned_names = returned.index().names_by_position();
    // Each returned column must exist in the payload, as take_saved() looks it up by name.
    // Checking it here, before the commit, lets save_payload() roll back on a mismatch instead of
    // failing after the row was stored.
    for (const auto& name : returned_names) {
        if (m_payload.has_column(name)) continue;
        _log.error("[{}:{}]: cannot update instance, XMIN refetch key mismatch on [{}]", class_name(), pk_text(),
                   name);
        _log.error("payload keys: {}", field_names());
        _log.error("XMIN refetch keys: {}", fmt::join(returned_names, ", "));
        _log.error("update arguments: {}", map_keys(args));
        throw std::out_of_range("[" + class_name() + "]: no payload field [" + name + "] for a returned column");
    }
    return returned;
}

qzResult::cResult<void> cBusinessDBObject::conflict() const
{
    return qzResult::cResult<void>::failure(
        qzI18N::subst(qzI18N::tr("[%s:%s]: row not updated (nothing returned), row in use ?"),
                      std::vector<std::string>{class_name(), pk_text()}),
        qzResult::eFailure::conflict);
}

// Makes the object match a stored row. The changes argument is the value of m_changes that belongs
// to the sent values; if the counter differs by now, the object stays modified.
void cBusinessDBObject::take_saved(const qzPG2::cRow& returned, const qzPG2::cNamedArgs& sent, std::uint64_t changes)
{
    std::vector<cValue> original(m_payload.size());
    for (const auto& [name, pos] : m_payload.index().map()) {
        auto it = sent.find(name);
        // The original becomes what was sent, not what the payload holds now. If "A" was sent and
        // the field was set to "B" since, the original is "A" and the payload keeps "B" as an
        // unsaved change.
        original[pos] = it != sent.end() ? it->second : m_payload.values()[pos];
    }
    const auto names = returned.index().names_by_position();
    for (std::size_t i = 0; i < names.size(); ++i) {
        // Columns returned by the server go into both the payload and the original, replacing
        // whatever was there, so the next save starts from the stored values.
        m_payload.at(names[i]) = returned[i];
        original[m_payload.index().at(names[i])] = returned[i];
    }
    m_original = std::move(original);
    m_modified = m_changes != changes;
}

qzResult::cResult<void> cBusinessDBObject::save_payload()
{
    refuse_in_unit("save");
    if (!m_modified) return qzResult::cResult<void>::success();

    // The arguments are collected once and reused by a second run. That run thus still carries the
    // row version that was loaded, which is what lets it detect a real change by someone else.
    const qzPG2::cNamedArgs args = store_args();
    m_modified_payload = args;

    // One run of the store statements in a transaction of its own,
    // committed: the returned row, or none when the row had changed
    // (nothing returned).
    auto store = [&]() -> std::optional<qzPG2::cRow> {
        // The kept connection, given back (and checked) when done.
        qzPG2::cConnectionPtr conn = qzPG2::get_kept_rw_connection();
        // Its own errors are logged and not thrown, so that the error which made the save fail is
        // the one that reaches the caller. A closed connection has nothing left to roll back.
        auto roll_back = [&] {
            try {
                if (!conn->closed()) conn->rollback();
                conn.reset();
            } catch (const qzPG2::cError& e) {
                _log.error("cannot clean up after failed save: {}", e.what());
            }
        };
        std::optional<qzPG2::cRow> returned;
        try {
            returned = run_store(conn, args);
            // A serializable transaction may still fail at its commit, which
            // ends it; the payload takes the returned values only after it.
            if (returned) conn->commit();
        } catch (...) {
            roll_back();
            throw;
        }
        if (!returned) {
            roll_back();
            return std::nullopt;
        }
        conn.reset();
        return returned;
    };

    // The transaction is the save's own, so a save that lost to a
    // concurrent write can simply be run again.
    for (int run = 1;; ++run) {
        // A lost first run is repeated, as 1 is less than 2; a lost second run ends as a conflict.
        // Other errors pass through, and the object stays modified with its payload unchanged.
        std::optional<qzPG2::cRow> returned;
        try {
            returned = store();
        } catch (const qzPG2::cDatabaseError& e) {
            if (!lost_to_a_concurrent_write(e)) throw;
            if (run < k_save_runs) {
                _log.info("[{}:{}]: save met a concurrent write, running it again: {}", class_name(), pk_text(),
                          e.what());
                continue;
            }
            _log.warning("[{}:{}]: save lost to a concurrent write: {}", class_name(), pk_text(), e.what());
            return conflict();
        }
        if (!returned) return conflict();
        // Passing the current counter makes the comparison in take_saved() come out equal, so the
        // object is unmodified afterwards.
        take_saved(*returned, args, m_changes);
        return qzResult::cResult<void>::success();
    }
}

// ---- text --------------------------------------------------------------------

std::string cBusinessDBObject::pk_text() const
{
    // Also works before a key is set, since error messages use it at any stage. A compound key
    // prints as, for example, {a: 1, b: 2}.
    if (std::holds_alternative<std::monostate>(m_pk)) return "<uninitialized>";
    if (const auto* v = std::get_if<cValue>(&m_pk)) return v->to_text();
    std::vector<std::string> parts;
    for (const auto& [k, v] : std::get<qzPG2::cNamedArgs>(m_pk)) parts.push_back(k + ": " + v.to_text());
    return fmt::format("{{{}}}", fmt::join(parts, ", "));
}

std::string cBusinessDBObject::to_text() const
{
    // Without a key or payload there are no values to show, so the object's address identifies it
    // in the text.
    if (std::holds_alternative<std::monostate>(m_pk) || m_payload.size() == 0)
        return qzI18N::subst("nascent [%s @ %s], cannot show payload and primary key",
                             std::vector<std::string>{class_name(), fmt::format("{}", static_cast<const void*>(this))});
    std::vector<std::string> fields;
    for (const auto& name : get_fields()) {
        const cValue& v = m_payload[name];
        fields.push_back(v.is_null() ? name + ": NULL" : name + ": >>" + v.to_text() + "<<");
    }
    return fmt::format("[{}:{}]: [{}]", class_name(), pk_text(), fmt::join(fields, ", "));
}

void cBusinessDBObject::log_payload_values() const
{
    for (const auto& name : get_fields()) {
        auto pos = m_payload.index().at(name);
        // A column beyond the end of m_original prints "?" as its loaded value instead of reading
        // past the end.
        _log.debug("{}: loaded [{}], now [{}]", name, pos < m_original.size() ? m_original[pos].to_text() : "?",
                   m_payload.values()[pos].to_text());
    }
}

std::string cBusinessDBObject::field_names() const
{
    return fmt::format("{}", fmt::join(get_fields(), ", "));
}

}  // namespace qzBusinessDBObject
