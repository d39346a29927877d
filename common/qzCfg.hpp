#pragma once
// Settings stored in the database, per option, owner (database account),
// workplace and optional cookie, so that they follow a user from
// workstation to workstation or stay with a workstation.
//
// A look-up takes the current user's value at the workplace; failing that,
// by the caller's bias, the user's value at any workplace ("user") or any
// user's value at the workplace ("workplace"); then the site default; then
// the caller's default. A value found by a fall-back (and a default) is
// stored for the current user at the workplace, so from then on it hides
// later changes of the fall-back for that user there.
//
// Value kinds and their option types: text → string; booleans (stored as 1
// and 0), integers, floating-point and decimal numbers → numeric; an array
// of texts → str_array; bytes (kept as they are) and every other value (in
// the serialisation below) → data.

#include "qzPG2.hpp"
#include "qzRecord.hpp"
#include "qzValue.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qzCfg {

// Owner and workplace of the site-wide default of an option.
inline constexpr std::string_view cfg_DEFAULT = "xxxDEFAULTxxx";

// The types a value may be cast to on reading (sql_return_type).
const std::vector<std::string_view>& sql_return_types();

struct cGetOptions {
    std::optional<std::string> cookie{};
    // Returned and stored when nothing is found; none (or a NULL value):
    // nothing is stored and the result is none.
    std::optional<qzValue::cValue> default_value{};
    // One of sql_return_types(); not applied to values of type data.
    std::optional<std::string> sql_return_type{};
};

struct cSetOptions {
    std::optional<std::string> workplace{};
    std::optional<std::string> cookie{};
};

class cCfgSQL {
public:
    // Reads on the calling thread's pooled read-only connection.
    cCfgSQL();
    // Reads on the given connection (tests, a connection of another login).
    explicit cCfgSQL(qzPG2::cConnectionPtr read_conn);

    // The value, or none. std::invalid_argument for an empty option or
    // workplace, a bias other than "user" and "workplace", or a return type
    // not in sql_return_types(). Database errors while reading reach the
    // caller; a failed copy-back is logged and does not change the result.
    std::optional<qzValue::cValue> get2(const std::string& option, const std::string& workplace,
                                        const std::string& bias, const cGetOptions& options = {});
    std::optional<qzValue::cValue> get(const std::string& option, const std::string& workplace,
                                       const std::string& bias, const cGetOptions& options = {})
    {
        return get2(option, workplace, bias, options);
    }

    // Stores the value for the current user on a read-write connection of
    // its own; the server function's answer, or false (logged) on a
    // database error. std::invalid_argument for an empty option or a NULL
    // value; a value that cannot be serialised is logged and its
    // std::invalid_argument passed on.
    bool set(const std::string& option, const qzValue::cValue& value, const cSetOptions& options = {});

    // Removes one item; true when a row went. Without a connection only an
    // item of the current user, in a transaction of its own; with one (the
    // settings browser passes the database owner's) whatever its owner, in
    // a unit of work on that connection.
    bool delete_option(std::int64_t pk_option, const qzPG2::cConnectionPtr& conn = {});

private:
    qzPG2::cConnectionPtr m_conn;
};

// A setting that names a program to run. Only a value that the current
// user stored, or that the database owner stored as the site default, may
// be run: another account's value for the workplace is never taken (and
// never copied to the current user, as a fall-back of get2 would).
struct cTrustedCommand {
    std::optional<std::string> command{};        // none: nothing to run
    std::optional<std::string> refused_owner{};  // another account stored the only value
};
// Reads text settings only; the user's value at the workplace, then at any
// workplace, then the site default. Database work: for a worker.
cTrustedCommand get_trusted_command(const std::string& option, const std::string& workplace);

inline constexpr std::string_view k_all_options =
    "(select o.pk_cfg_item, o.option, o.type, o.description, o.owner, o.workplace, o.cookie, v.value"
    "   from cfg.v_cfg_options o join cfg.cfg_string v on v.fk_item = o.pk_cfg_item"
    " union all"
    " select o.pk_cfg_item, o.option, o.type, o.description, o.owner, o.workplace, o.cookie, v.value::text"
    "   from cfg.v_cfg_options o join cfg.cfg_numeric v on v.fk_item = o.pk_cfg_item"
    " union all"
    " select o.pk_cfg_item, o.option, o.type, o.description, o.owner, o.workplace, o.cookie, v.value::text"
    "   from cfg.v_cfg_options o join cfg.cfg_str_array v on v.fk_item = o.pk_cfg_item"
    " union all"
    " select o.pk_cfg_item, o.option, o.type, o.description, o.owner, o.workplace, o.cookie, v.value::text"
    "   from cfg.v_cfg_options o join cfg.cfg_data v on v.fk_item = o.pk_cfg_item) as all_options";

// A stored item with its value as text.
class cStoredItem : public qzRecord::cRowRecord<cStoredItem> {
public:
    static constexpr qzRecord::cSource source{.class_name = "cStoredItem", .view = k_all_options};
    static constexpr auto fields = std::tuple{
        qzRecord::key<"pk_cfg_item", std::int64_t>(),
        qzRecord::read_only<"option", std::string>(),
        qzRecord::read_only<"type", std::string>(),
        qzRecord::read_only<"description", std::string>(),
        qzRecord::read_only<"owner", std::string>(),
        qzRecord::read_only<"workplace", std::string>(),
        qzRecord::read_only<"cookie", std::optional<std::string>>(),
        qzRecord::read_only<"value", std::optional<std::string>>()};
    QZ_FIELD_READ(pk_cfg_item)
    QZ_FIELD_READ(option)
    QZ_FIELD_READ(type)
    QZ_FIELD_READ(description)
    QZ_FIELD_READ(owner)
    QZ_FIELD_READ(workplace)
    QZ_FIELD_READ(cookie)
    QZ_FIELD_READ(value)

    explicit cStoredItem(qzPG2::cRow row) : cRowRecord(std::move(row)) {}
};

// Every stored item. `order_by` names fields of cStoredItem (the settings
// browser passes "owner, workplace, option"); without it the order is not
// fixed. std::invalid_argument for another order.
std::vector<cStoredItem> get_all_options(const std::optional<std::string>& order_by = std::nullopt);

// The serialisation of values of type data, shared by every reader and
// writer: a marker, the value's server type and its text form. Bytes
// without the marker are plain binary data and read back unchanged.
// std::invalid_argument for NULL, a tuple or an array of mixed kinds.
qzValue::cBytes serialize_value(const qzValue::cValue& value);
qzValue::cValue deserialize_value(const qzValue::cBytes& bytes);

// A stored yes/no setting: editors store the numbers 1 and 0, older clients
// true/false or their texts ("1", "true", "t"). Anything else is false.
bool is_true(const qzValue::cValue& v);

}  // namespace qzCfg
