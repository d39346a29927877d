/*
 * Keeps program settings in the database, each under an owner, a workplace and an optional cookie,
 * and finds the best match for a caller. A lookup goes from the most specific entry to the site
 * default and then the caller's default, and stores a fall-back it finds as the user's own entry,
 * so the next lookup ends at the first query. Storing picks a cast by the kind of the value; kinds
 * without a column type of their own travel as marked bytes, which the reading side turns back
 * into values. Reads in the class use the connection it holds, while stores run through the
 * read-write helper.
 */
#include "qzCfg.hpp"

#include "qzI18N.hpp"
#include "qzLog2.hpp"
#include "qzPG2Errors.hpp"
#include "qzSqlOrder.hpp"
#include "qzUnitOfWork.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <stdexcept>

namespace qzCfg {

using qzPG2::cNamedArgs;
using qzPG2::cQuery;
using qzValue::cValue;
using qzValue::eKind;

namespace {

const qzLog2::cLogger _log("qz.cfg");

// The option types and the views their values are read from: view names
// come from here only, never from the database or a caller.
struct cOptionType {
    std::string_view type;
    std::string_view view;
};
constexpr cOptionType k_option_types[] = {
    {"string", "cfg.v_cfg_opts_string"},
    {"numeric", "cfg.v_cfg_opts_numeric"},
    {"str_array", "cfg.v_cfg_opts_str_array"},
    {"data", "cfg.v_cfg_opts_data"},
};

// Returns a pointer into the static table, or null for a type the table doesn't list; get2() turns
// that null into an exception, since it would have no view to read.
const cOptionType* option_type(std::string_view type)
{
    for (const auto& t : k_option_types)
        if (t.type == type) return &t;
    return nullptr;
}

// The marker of serialised values: a NUL byte first, which text never holds.
constexpr std::string_view k_marker{"\0qzcfg1\0", 8};

std::string text_or_none(const std::optional<std::string>& s) { return s ? *s : "None"; }

// "%s-%s-%s-%s": workplace, user, cookie, option.
std::string option_label(const std::optional<std::string>& workplace, const std::optional<std::string>& cookie,
                         const std::string& option)
{
    // The label is built while another failure is being logged, so a failing user lookup leaves
    // "?" here instead of replacing the error being reported.
    std::string user = "?";
    try {
        user = qzPG2::get_current_user();
    } catch (const std::exception&) {
    }
    return qzI18N::subst("%s-%s-%s-%s", {text_or_none(workplace), user, text_or_none(cookie), option});
}

// True for an empty array too, so that one is sent as text[]. A null element or a nested array
// makes it false, and the array is serialised instead.
bool all_texts(const qzValue::cArray& a)
{
    return std::all_of(a.items.begin(), a.items.end(), [](const cValue& v) { return v.kind() == eKind::text; });
}

// The type number goes into the serialised header, where deserialize_value() needs it to decode
// the text. Null, tuple and array end in the exception.
Oid scalar_oid(eKind kind)
{
    switch (kind) {
    case eKind::boolean: return qzPG2::oid::boolean;
    case eKind::integer: return qzPG2::oid::int8;
    case eKind::numeric: return qzPG2::oid::numeric;
    case eKind::floating: return qzPG2::oid::float8;
    case eKind::text: return qzPG2::oid::text;
    case eKind::bytes: return qzPG2::oid::bytea;
    case eKind::date: return qzPG2::oid::date;
    case eKind::time: return qzPG2::oid::time;
    case eKind::timestamptz: return qzPG2::oid::timestamptz;
    case eKind::timestamp: return qzPG2::oid::timestamp;
    case eKind::interval: return qzPG2::oid::interval;
    default: throw std::invalid_argument(fmt::format("cannot serialise a value of kind {}", kind_name(kind)));
    }
}

// Finds the one element kind of an array, nested arrays included. For example {1, null, {2, 3}}
// gives int8_array, while {1, "a"} throws because one type number has to describe all elements.
Oid array_oid(const qzValue::cArray& a)
{
    std::optional<eKind> kind;
    auto visit = [&](auto&& self, const qzValue::cArray& arr) -> void {
        for (const auto& v : arr.items) {
            // Nulls say nothing about the element type, so they neither set the kind nor clash
            // with it.
            if (v.is_null()) continue;
            if (auto* sub = v.get_if<qzValue::cArray>()) {
                self(self, *sub);
                continue;
            }
            if (kind && *kind != v.kind()) throw std::invalid_argument("cannot serialise an array of mixed kinds");
            kind = v.kind();
        }
    };
    visit(visit, a);
    using namespace qzPG2::oid;
    // An array that is empty or holds nothing but nulls has no kind to go by and counts as text.
    switch (kind.value_or(eKind::text)) {
    case eKind::boolean: return bool_array;
    case eKind::integer: return int8_array;
    case eKind::numeric: return numeric_array;
    case eKind::floating: return float8_array;
    case eKind::text: return text_array;
    case eKind::bytes: return bytea_array;
    case eKind::date: return date_array;
    case eKind::time: return time_array;
    case eKind::timestamptz: return timestamptz_array;
    case eKind::timestamp: return timestamp_array;
    case eKind::interval: return interval_array;
    default: throw std::invalid_argument("cannot serialise an array of this kind");
    }
}

// A value as set() sends it: the argument and the cast after its placeholder.
struct cPrepared {
    cValue value;
    std::string_view cast;
};

// Chooses how a value travels: text, numbers, bytes and arrays of texts keep a matching server
// type, the rest becomes serialised bytea. The cast is pasted into the statement of set(), so it
// has to stay a literal from this function.
cPrepared prepare(const cValue& value)
{
    switch (value.kind()) {
    case eKind::text: return {value, "::text"};
    // Booleans are stored as the numbers 1 and 0 and therefore come back from get2() as numbers;
    // is_true() reads them as booleans again.
    case eKind::boolean: return {cValue(value.as_bool() ? 1 : 0), "::numeric"};
    case eKind::integer:
    case eKind::floating:
    case eKind::numeric: return {value, "::numeric"};
    // Bytes pass unchanged, even when they are already serialised. That lets get2() copy a stored
    // raw value without wrapping it a second time.
    case eKind::bytes: return {value, "::bytea"};
    case eKind::array:
        if (all_texts(value.get<qzValue::cArray>())) return {value, "::text[]"};
        [[fallthrough]];
    default: return {cValue(serialize_value(value)), "::bytea"};
    }
}

}  // namespace

// The types a caller may ask get2() to cast to. Entries are pasted into SQL as they stand, so each
// must be a valid type name.
const std::vector<std::string_view>& sql_return_types()
{
    static const std::vector<std::string_view> types = {
        "text", "integer", "bigint", "smallint", "numeric", "real", "double precision",
        "interval", "date", "timestamp with time zone", "text[]", "integer[]",
    };
    return types;
}

// Layout: the eight marker bytes, the type number in decimal digits, a NUL, then the value as
// text. The integer 42 with int8's number 20 takes 8 + 2 + 1 + 2 = 13 bytes. Null and tuple are
// refused with std::invalid_argument.
qzValue::cBytes serialize_value(const cValue& value)
{
    if (value.is_null()) throw std::invalid_argument("cannot serialise NULL");
    if (value.kind() == eKind::tuple) throw std::invalid_argument("cannot serialise a tuple");
    Oid type = value.kind() == eKind::array ? array_oid(value.get<qzValue::cArray>()) : scalar_oid(value.kind());
    // The view carries its length, so the NUL bytes inside the marker are copied too.
    std::string out(k_marker);
    out += std::to_string(type);
    out += '\0';
    // Booleans in the server's own text form, which the decoder reads.
    if (value.kind() == eKind::boolean)
        out += value.as_bool() ? "t" : "f";
    else
        out += value.to_text();
    qzValue::cBytes bytes(out.size());
    std::memcpy(bytes.data(), out.data(), out.size());
    return bytes;
}

// The reverse of serialize_value(). Bytes without the marker are returned as they are, so plain
// binary settings pass through; a marked value with a broken header throws.
cValue deserialize_value(const qzValue::cBytes& bytes)
{
    std::string_view s(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (!s.starts_with(k_marker)) return cValue(bytes);
    s.remove_prefix(k_marker.size());
    auto end = s.find('\0');
    Oid type = 0;
    // The number must fill the whole stretch up to the NUL: "20" is accepted, "20x" is damaged.
    // The npos test comes first in the condition below, so the pointer comparison is made only
    // with a real position.
    auto [p, ec] = std::from_chars(s.data(), s.data() + std::min(end, s.size()), type);
    if (end == std::string_view::npos || ec != std::errc() || p != s.data() + end)
        throw std::invalid_argument("damaged serialised setting value");
    cValue v = qzPG2::decode_text_field(type, s.substr(end + 1));
    // Array elements carry the value model's text for booleans.
    if (type == qzPG2::oid::bool_array) {
        // Walks nested arrays and turns the texts "true" and "false" into booleans; null elements
        // match neither branch and stay null.
        auto fix = [](auto&& self, cValue& item) -> void {
            if (auto* t = item.get_if<std::string>()) {
                if (*t == "true" || *t == "false") item = cValue(*t == "true");
            } else if (auto* a = item.get_if<qzValue::cArray>()) {
                qzValue::cArray copy = *a;
                for (auto& x : copy.items) self(self, x);
                item = cValue(std::move(copy));
            }
        };
        fix(fix, v);
    }
    return v;
}

// The connection is taken once and serves the reads of get2() for the life of the object.
cCfgSQL::cCfgSQL() : m_conn(qzPG2::get_connection()) {}

cCfgSQL::cCfgSQL(qzPG2::cConnectionPtr read_conn) : m_conn(std::move(read_conn)) {}

// Looks for an option in falling order of fit: own entry at this workplace, then by bias, then
// site default, then the caller's default. A read may therefore write. With bias "user", a value
// of 800 the user has at another workplace is returned and also stored for this one. Bad arguments
// throw; none means no value was found, or the last default could not be stored.
std::optional<cValue> cCfgSQL::get2(const std::string& option, const std::string& workplace, const std::string& bias,
                                    const cGetOptions& options)
{
    if (option.empty() || workplace.empty())
        throw std::invalid_argument(
            qzI18N::subst("neither <option> (%s) nor <workplace> (%s) may be [None]",
                          std::vector<std::string>{option, workplace}));
    if (bias != "user" && bias != "workplace")
        throw std::invalid_argument(
            qzI18N::subst("<bias> must be one of [user, workplace], not [%s]", {bias}));
    std::string_view cast_type;
    if (options.sql_return_type) {
        const auto& types = sql_return_types();
        auto it = std::find(types.begin(), types.end(), *options.sql_return_type);
        if (it == types.end())
            throw std::invalid_argument(qzI18N::subst("cannot read settings as type [%s]", {*options.sql_return_type}));
        // A type name cannot be a placeholder argument, so the text for the statement is taken
        // from the list and not from the caller's string.
        cast_type = *it;
    }
    std::optional<cValue> default_value = options.default_value;
    // A null default counts as no default, since set() throws on null.
    if (default_value && default_value->is_null()) default_value.reset();
    const qzPG2::cRoOptions ro{.link_obj = m_conn};
    // Whatever this lookup stores goes under the requested workplace and cookie, wherever the
    // value came from.
    const cSetOptions here{.workplace = workplace, .cookie = options.cookie};

    // The template tells the option's type and so which view to query. Without a template there is
    // nothing to search, and the default is stored straight away to create the option.
    auto templates = qzPG2::run_ro_queries(
        {cQuery("select type from cfg.cfg_template where name = %(opt)s", cNamedArgs{{"opt", option}})}, ro);
    if (templates.rows->empty()) {
        if (!default_value) return std::nullopt;
        _log.info("creating option [{}] with default [{}]", option, *default_value);
        // A failed store is logged and the caller still gets the default; the default branch at
        // the end of the lookup returns none in that case.
        if (!set(option, *default_value, here)) _log.error("creating option failed");
        return default_value;
    }
    const auto& stored_type = (*templates.rows)[0][0];
    const cOptionType* type = stored_type.kind() == eKind::text ? option_type(stored_type.as_text()) : nullptr;
    if (!type) throw std::runtime_error(fmt::format("option [{}] has an unknown type [{}]", option, stored_type));
    const bool is_data = type->type == "data";

    std::string value_expr = "value";
    // Serialised data must arrive as raw bytes for deserialize_value(), so a requested cast is
    // ignored for it.
    if (!cast_type.empty() && !is_data) value_expr = fmt::format("value::{}", cast_type);
    const std::string select = fmt::format("select value as raw_value, {} as value from {} where option = %(opt)s",
                                           value_expr, type->view);
    // In SQL a comparison with NULL by "=" is never true, so a lookup without a cookie needs "is
    // null".
    const std::string cookie_cond = options.cookie ? "cookie = %(cookie)s" : "cookie is null";
    cNamedArgs args{{"opt", option}, {"wp", workplace}, {"dflt", std::string(cfg_DEFAULT)}};
    if (options.cookie) args.emplace("cookie", *options.cookie);

    // Runs one step of the search. When several entries fit, the one with the lowest pk_cfg_item
    // wins, which keeps the answer stable between calls.
    auto first = [&](const std::string& conditions) -> std::optional<qzPG2::cRow> {
        auto r = qzPG2::run_ro_queries(
            {cQuery(select + " and " + conditions + " order by pk_cfg_item limit 1", args)}, ro);
        if (r.rows->empty()) return std::nullopt;
        return r.rows->front();
    };
    auto result_of = [&](const qzPG2::cRow& row) -> cValue {
        const cValue& v = row["value"];
        if (is_data && v.kind() == eKind::bytes) return deserialize_value(v.get<qzValue::cBytes>());
        return v;
    };
    // A fall-back value becomes the user's own at this workplace; the stored
    // form is copied, not the cast one.
    auto copy_back = [&](const qzPG2::cRow& row) {
        if (!set(option, row["raw_value"], here))
            _log.warning("cannot store fall-back value of option [{}] for the current user", option);
    };

    // An exact match is returned without writing anything.
    if (auto row = first("owner = current_user and workplace = %(wp)s and " + cookie_cond)) return result_of(*row);

    _log.warning("no user AND workplace specific value for option [{}] in config database", option);
    // Bias "user" accepts the user's entry from any workplace, bias "workplace" accepts an entry
    // of any owner at this workplace. The cookie has to match in both cases.
    const std::string bias_cond = bias == "user" ? "owner = current_user" : "workplace = %(wp)s";
    if (auto row = first(bias_cond + " and " + cookie_cond)) {
        copy_back(*row);
        return result_of(*row);
    }

    _log.warning("no user OR workplace specific value for option [{}] in config database", option);
    // The site default is looked up without a cookie condition, so it also answers requests that
    // name a cookie.
    if (auto row = first("owner = %(dflt)s and workplace = %(dflt)s")) {
        copy_back(*row);
        return result_of(*row);
    }

    _log.warning("no default site policy value for option [{}] in config database", option);
    if (!default_value) {
        _log.warning("no default value for option [{}] supplied by caller", option);
        return std::nullopt;
    }
    _log.info("setting option [{}] to default [{}]", option, *default_value);
    if (!set(option, *default_value, here)) return std::nullopt;
    return default_value;
}

// Bad arguments and values that cannot be serialised throw std::invalid_argument; a failure in the
// database is logged and gives false. Callers have to check the result.
bool cCfgSQL::set(const std::string& option, const cValue& value, const cSetOptions& options)
{
    if (option.empty() || value.is_null())
        throw std::invalid_argument(
            qzI18N::subst("invalid arguments (option=<%s>, value=<%s>)",
                          std::vector<std::string>{option, value.is_null() ? "None" : value.to_text()}));
    cPrepared prepared{cValue(), ""};
    try {
        // Done once before the attempts, since a value that cannot be serialised would fail the
        // same way each time.
        prepared = prepare(value);
    } catch (const std::invalid_argument& e) {
        _log.error("cannot serialise value of option [{}]: {}", option_label(options.workplace, options.cookie, option),
                   e.what());
        throw;
    }
    cNamedArgs args{{"opt", option}, {"val", prepared.value}, {"wp", cValue(options.workplace)},
                    {"cookie", cValue(options.cookie)}};
    // Formatting fills in just the cast; the %(...)s placeholders stay for the driver. The value
    // true gives "%(val)s::numeric" with the argument 1.
    const std::string sql = fmt::format(
        "select cfg.set_option(%(opt)s::text, %(val)s{}, %(wp)s::text, %(cookie)s::text, NULL::text)", prepared.cast);
    // Two clients of one user and workplace storing the same option at
    // once (the window size at the exit) meet as a serialization failure:
    // the store is whole on its own, so it is simply run again.
    constexpr int k_attempts = 3;
    // The loop has no end condition of its own: attempts 1 and 2 may continue after a
    // serialization failure, and the third returns false.
    for (int attempt = 1;; ++attempt) {
        try {
            auto r = qzPG2::run_rw_queries({cQuery(sql, args)}, {.return_data = true});
            // A missing row makes at() throw, which the general handler below turns into false.
            const cValue& answer = r.rows->at(0)[0];
            return answer.kind() == eKind::boolean && answer.as_bool();
        } catch (const qzPG2::cSerializationError& e) {
            if (attempt < k_attempts) {
                _log.warning("option {} met a concurrent store, storing again: {}",
                             option_label(options.workplace, options.cookie, option), e.what());
                continue;
            }
            _log.error("cannot set option {}: {}", option_label(options.workplace, options.cookie, option), e.what());
            return false;
        } catch (const std::exception& e) {
            _log.error("cannot set option {}: {}", option_label(options.workplace, options.cookie, option), e.what());
            return false;
        }
    }
}

// True when a row was deleted, false when none matched. Unlike set(), it lets database errors
// reach the caller.
bool cCfgSQL::delete_option(std::int64_t pk_option, const qzPG2::cConnectionPtr& conn)
{
    cNamedArgs args{{"pk", pk_option}};
    qzPG2::cQueryResult r;
    if (conn) {
        // The owner's connection, which may delete anyone's option.
        qzUnitOfWork::cUnitOfWork unit({.conn = conn});
        r = unit.run_or_throw({cQuery("delete from cfg.cfg_item where pk = %(pk)s returning pk", args)},
                              {.return_data = true});
        // Committed before the result is reported, so true is returned only after the delete is
        // permanent.
        unit.commit_or_throw();
    } else {
        // Without a given connection the statement is limited to the current user's entries; the
        // key of another owner's entry matches nothing and gives false.
        r = qzPG2::run_rw_queries(
            {cQuery("delete from cfg.cfg_item where pk = %(pk)s and owner = current_user returning pk", args)},
            {.return_data = true});
    }
    return r.rows && !r.rows->empty();
}

std::vector<cStoredItem> get_all_options(const std::optional<std::string>& order_by)
{
    const auto& statements = cStoredItem::statements();
    // The requested order is passed through order_by_clause() with the orderable columns instead
    // of going into the statement directly; an empty clause leaves the plain select.
    const std::string order = order_by ? qzSqlOrder::order_by_clause(*order_by, statements.orderable) : std::string();
    return cStoredItem::from_result(
        qzPG2::run_ro_queries({cQuery(order.empty() ? statements.select : statements.select + " " + order)},
                              {.get_col_idx = true}));
}

// Picks the command text of an option by who stored it. Unlike get2() with bias "workplace", it
// does not use a value another account stored at this workplace; it reports that account in
// refused_owner. Nothing is copied or written, and entries with a cookie are left out.
cTrustedCommand get_trusted_command(const std::string& option, const std::string& workplace)
{
    auto r = qzPG2::run_ro_queries(
        {cQuery("select owner, workplace, value, owner = current_user as own from cfg.v_cfg_opts_string "
                "where option = %(opt)s and cookie is null "
                "and (owner = current_user or (owner = %(dflt)s and workplace = %(dflt)s) or workplace = %(wp)s) "
                "order by pk_cfg_item",
                cNamedArgs{{"opt", option}, {"wp", workplace}, {"dflt", std::string(cfg_DEFAULT)}})});
    // These point into the rows of `r`, so they hold only while `r` does; the results below take
    // copies of the text.
    const qzPG2::cRow* own_here = nullptr;
    const qzPG2::cRow* own_elsewhere = nullptr;
    const qzPG2::cRow* site_default = nullptr;
    const qzPG2::cRow* foreign = nullptr;
    // Rows come by rising pk_cfg_item. The user's own entries and the site default keep the last
    // row seen, the foreign entry keeps the first.
    for (const auto& row : *r.rows) {
        const std::string owner = row["owner"].as_text();
        if (row["own"].as_bool())
            (row["workplace"].as_text() == workplace ? own_here : own_elsewhere) = &row;
        else if (owner == cfg_DEFAULT)
            site_default = &row;
        else if (foreign == nullptr)
            foreign = &row;
    }
    // The order of this list is the precedence. An entry with a null value is passed over, so the
    // next one gets its turn.
    for (const auto* row : {own_here, own_elsewhere, site_default})
        if (row != nullptr && !(*row)["value"].is_null()) return {.command = (*row)["value"].as_text()};
    // Reached when neither the user nor the site default has a usable value; the empty result at
    // the end means that no entry of another account was found either.
    if (foreign != nullptr) {
        const std::string owner = (*foreign)["owner"].as_text();
        _log.warning("option [{}] at workplace [{}] was stored by account [{}]: not run", option, workplace, owner);
        return {.refused_owner = owner};
    }
    return {};
}

// Reads a setting as a yes or no. Text counts as true for exactly "1", "true" or "t", so "yes" and
// "TRUE" are false. Other kinds are true when their number is not zero, which covers the 1 and 0
// that set() stores for booleans.
bool is_true(const qzValue::cValue& v)
{
    switch (v.kind()) {
    case qzValue::eKind::boolean:
        return v.as_bool();
    case qzValue::eKind::text:
        return v.as_text() == "1" || v.as_text() == "true" || v.as_text() == "t";
    default:
        try {
            return v.as_double() != 0.0;
        } catch (const std::exception&) {
            // A value that has no number form counts as false instead of failing the caller.
            return false;
        }
    }
}

}  // namespace qzCfg
