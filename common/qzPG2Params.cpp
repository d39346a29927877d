#include "qzPG2Params.hpp"

#include "qzPG2Errors.hpp"

#include <charconv>
#include <limits>
#include <stdexcept>

namespace qzPG2 {

using qzValue::cValue;
using qzValue::eKind;

namespace {

// The array type for elements of one kind; unknown (left to the server) for
// mixed or empty arrays.
Oid array_type(const qzValue::cArray& a)
{
    std::optional<eKind> kind;
    bool wide = false;
    bool mixed = false;
    auto visit = [&](auto&& self, const qzValue::cArray& arr) -> void {
        for (const auto& v : arr.items) {
            if (v.is_null()) continue;
            if (auto* sub = v.get_if<qzValue::cArray>()) {
                self(self, *sub);
                continue;
            }
            if (v.kind() == eKind::tuple) throw std::invalid_argument("a tuple cannot be an array element");
            if (v.kind() == eKind::timestamp) cAdapterDateTime::refuse(v.get<qzValue::cNaiveDateTime>());
            if (auto* i = v.get_if<std::int64_t>())
                wide = wide || *i > std::numeric_limits<std::int32_t>::max() ||
                       *i < std::numeric_limits<std::int32_t>::min();
            if (kind && *kind != v.kind()) mixed = true;
            kind = v.kind();
        }
    };
    visit(visit, a);
    if (!kind || mixed) return oid::unknown;
    switch (*kind) {
    case eKind::boolean: return oid::bool_array;
    case eKind::integer: return wide ? oid::int8_array : oid::int4_array;
    case eKind::numeric: return oid::numeric_array;
    case eKind::floating: return oid::float8_array;
    case eKind::text: return oid::text_array;
    case eKind::bytes: return oid::bytea_array;
    case eKind::date: return oid::date_array;
    case eKind::time: return oid::time_array;
    case eKind::timestamptz: return oid::timestamptz_array;
    case eKind::interval: return oid::interval_array;
    default: return oid::unknown;
    }
}

// Which argument a parameter comes from, for the error that refuses it;
// spelt out only then (binding runs for every statement).
struct cArgumentName {
    std::size_t position = 0;  // of a positional argument, from 1
    std::string_view name{};   // of a named one
    std::size_t member = 0;    // within a tuple, from 1; 0: not in one

    std::string text() const
    {
        std::string out = name.empty() ? fmt::format("argument {} (\"%s\")", position)
                                       : "argument \"%(" + std::string(name) + ")s\"";
        if (member) out += fmt::format(", member {},", member);
        return out;
    }
};

// libpq takes a text-format parameter as a C string, so a NUL byte would
// end it early and the server would store the value cut short (PostgreSQL
// text cannot hold NUL anyway). Bytes go binary and may hold any byte.
void refuse_nul(const cWireParam& p, const cArgumentName& argument)
{
    if (p.format == 0 && p.data && p.data->find('\0') != std::string::npos)
        throw cInvalidValueError(argument.text() +
                                 " holds a NUL byte, which a text value cannot carry: refused before sending");
}

void append_placeholder(std::string& sql, std::size_t n)
{
    char digits[24];
    const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n);
    sql += '$';
    sql.append(digits, end);
}

class cBinder {
public:
    explicit cBinder(const cQuery& q) : m_query(q), m_args(*q.args) {}

    cBoundStatement run()
    {
        const std::string& cmd = m_query.cmd;
        m_out.sql.reserve(cmd.size() + 16);
        for (std::size_t i = 0; i < cmd.size(); ++i) {
            // The text up to the next placeholder in one piece.
            const std::size_t next = cmd.find('%', i);
            if (next == std::string::npos) {
                m_out.sql.append(cmd, i, std::string::npos);
                break;
            }
            m_out.sql.append(cmd, i, next - i);
            i = next;
            if (i + 1 >= cmd.size()) throw std::invalid_argument("incomplete format: a lone \"%\" at the end");
            char n = cmd[i + 1];
            if (n == '%') {
                m_out.sql += '%';
                ++i;
            } else if (n == 's') {
                positional();
                ++i;
            } else if (n == '(') {
                auto close = cmd.find(')', i + 2);
                if (close == std::string::npos || close + 1 >= cmd.size() || cmd[close + 1] != 's')
                    throw std::invalid_argument("incomplete format: a \"%(\" placeholder must end with \")s\"");
                named(std::string_view(cmd).substr(i + 2, close - i - 2));
                i = close + 1;
            } else {
                throw std::invalid_argument(fmt::format("unsupported format character '{}' (use \"%%\" for a "
                                                        "literal percent sign)",
                                                        n));
            }
        }
        if (auto* pos = m_args.positional(); pos && m_next_positional != pos->size())
            throw std::invalid_argument("not all arguments converted during string formatting");
        return std::move(m_out);
    }

private:
    // "$n" for a value, "($n, $m, ...)" for a tuple; `argument` names it in
    // errors.
    std::string add(const cValue& v, cArgumentName argument)
    {
        std::string text;
        if (auto* t = v.get_if<qzValue::cTuple>()) {
            if (t->items.empty()) return "(NULL)";
            text = "(";
            for (std::size_t k = 0; k < t->items.size(); ++k) {
                if (t->items[k].kind() == eKind::tuple) throw std::invalid_argument("a tuple cannot hold a tuple");
                if (k) text += ", ";
                argument.member = k + 1;
                push(to_wire(t->items[k]), argument);
                append_placeholder(text, m_out.params.size());
            }
            return text + ")";
        }
        push(to_wire(v), argument);
        append_placeholder(text, m_out.params.size());
        return text;
    }

    void push(cWireParam p, const cArgumentName& argument)
    {
        refuse_nul(p, argument);
        m_out.params.push_back(std::move(p));
    }

    void positional()
    {
        const cPositionalArgs* pos = m_args.positional();
        if (!pos) throw std::invalid_argument("\"%s\" placeholder but named arguments given");
        if (m_next_positional >= pos->size())
            throw std::invalid_argument("not enough arguments for format string");
        const std::size_t n = m_next_positional++;
        m_out.sql += add((*pos)[n], {.position = n + 1});
    }

    void named(std::string_view name)
    {
        const cNamedArgs* map = m_args.named();
        if (!map) throw std::invalid_argument("\"%(" + std::string(name) + ")s\" placeholder but positional arguments given");
        for (const auto& [n, text] : m_named_done) {
            if (n == name) {
                m_out.sql += text;
                return;
            }
        }
        auto it = map->find(name);
        if (it == map->end()) throw std::out_of_range("no argument for placeholder \"%(" + std::string(name) + ")s\"");
        std::string text = add(it->second, {.name = name});
        m_out.sql += text;
        m_named_done.emplace_back(std::string(name), std::move(text));
    }

    const cQuery& m_query;
    const cArgs& m_args;
    cBoundStatement m_out;
    std::size_t m_next_positional = 0;
    std::vector<std::pair<std::string, std::string>> m_named_done;
};

}  // namespace

cWireParam to_wire(const cValue& v)
{
    switch (v.kind()) {
    case eKind::null: return {};
    case eKind::boolean: return {oid::boolean, v.as_bool() ? "t" : "f"};
    case eKind::integer: {
        auto i = v.as_int();
        bool narrow = i >= std::numeric_limits<std::int32_t>::min() && i <= std::numeric_limits<std::int32_t>::max();
        return {narrow ? oid::int4 : oid::int8, std::to_string(i)};
    }
    case eKind::numeric: return {oid::numeric, v.get<qzValue::cNumeric>().text()};
    case eKind::floating: return {oid::float8, v.to_text()};
    // Untyped, as a quoted literal would be: the server takes the type the
    // context asks for (a text argument compared with a date column, say).
    case eKind::text: return {oid::unknown, v.as_text()};
    case eKind::bytes: {
        const auto& b = v.get<qzValue::cBytes>();
        return {oid::bytea, std::string(reinterpret_cast<const char*>(b.data()), b.size()), 1};
    }
    case eKind::date: return {oid::date, v.to_text()};
    case eKind::time: return {oid::time, v.to_text()};
    case eKind::timestamptz: return {oid::timestamptz, v.to_text()};
    case eKind::timestamp: cAdapterDateTime::refuse(v.get<qzValue::cNaiveDateTime>());
    case eKind::interval: return {oid::interval, v.to_text()};
    case eKind::array: {
        Oid type = array_type(v.get<qzValue::cArray>());
        return {type, v.to_text()};
    }
    case eKind::tuple: break;
    }
    throw std::invalid_argument("a tuple can only be the argument of a placeholder");
}

cBoundStatement bind_query(const cQuery& query)
{
    // The statement goes as a C string too.
    if (query.cmd.find('\0') != std::string::npos)
        throw cInvalidValueError("the statement text holds a NUL byte: refused before sending");
    if (!query.args) return {query.cmd, {}};
    return cBinder(query).run();
}

std::string cAdapterDateTime::sql_text(const cValue& timestamp)
{
    return "cast('" + timestamp.to_text() + "' as timestamp with time zone)";
}

void cAdapterDateTime::refuse(const qzValue::cNaiveDateTime& value)
{
    throw cInvalidValueError("timestamp without time zone refused, it would have been sent as: " +
                             sql_text(cValue(value)));
}

std::string escape_like(std::string_view typed)
{
    std::string out;
    out.reserve(typed.size());
    for (char c : typed) {
        if (c == '\\' || c == '%' || c == '_') out += '\\';
        out += c;
    }
    return out;
}

}  // namespace qzPG2
