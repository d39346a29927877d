#include "qzPG2Rows.hpp"

#include "qzPG2Params.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <stdexcept>

namespace qzPG2 {

using qzValue::cValue;
using namespace std::chrono;

// ---- index and row ---------------------------------------------------------

// One shared empty map: default-constructed indexes (every row before it is
// filled) must not allocate.
cColIndex::cColIndex()
{
    static const std::shared_ptr<const cMap> k_empty = std::make_shared<const cMap>();
    m_map = k_empty;
}

cColIndex cColIndex::from_column_names(const std::vector<std::string>& names)
{
    cMap map;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (!map.emplace(names[i], i).second) map.emplace(names[i] + "_" + std::to_string(i), i);
    }
    return cColIndex(std::make_shared<const cMap>(std::move(map)));
}

cColIndex cColIndex::from_map(cMap map)
{
    return cColIndex(std::make_shared<const cMap>(std::move(map)));
}

std::optional<std::size_t> cColIndex::find(std::string_view name) const
{
    auto it = m_map->find(name);
    if (it == m_map->end()) return std::nullopt;
    return it->second;
}

std::size_t cColIndex::at(std::string_view name) const
{
    auto it = m_map->find(name);
    if (it == m_map->end()) throw std::out_of_range("no column [" + std::string(name) + "]");
    return it->second;
}

std::vector<std::string> cColIndex::names_by_position() const
{
    std::vector<std::pair<std::size_t, std::string>> by_pos;
    for (const auto& [n, p] : *m_map) by_pos.emplace_back(p, n);
    std::sort(by_pos.begin(), by_pos.end());
    std::vector<std::string> out;
    for (auto& [p, n] : by_pos) out.push_back(std::move(n));
    return out;
}

std::size_t cRow::size() const
{
    if (m_src) return static_cast<std::size_t>(PQnfields(m_src->result.get()));
    return m_values.size();
}

const std::vector<cValue>& cRow::values() const
{
    if (m_src) decode();
    return m_values;
}

const cValue& cRow::operator[](std::string_view name) const
{
    return values().at(m_index.at(name));
}

cValue& cRow::at(std::size_t pos)
{
    if (m_src) decode();
    return m_values.at(pos);
}

cValue& cRow::at(std::string_view name)
{
    return at(m_index.at(name));
}

void cRow::detach()
{
    if (m_src) decode();
}

// ---- decoding of text-format fields ---------------------------------------

namespace {

// A forward reader over one field's text.
struct cScan {
    std::string_view s;
    std::size_t i = 0;

    bool done() const { return i >= s.size(); }
    char peek() const { return done() ? '\0' : s[i]; }
    bool eat(char c)
    {
        if (peek() != c) return false;
        ++i;
        return true;
    }
    bool eat(std::string_view word)
    {
        if (s.substr(i, word.size()) != word) return false;
        i += word.size();
        return true;
    }
    // Unsigned decimal digits; `count` digits when given.
    std::optional<std::int64_t> digits(std::size_t min = 1, std::size_t max = 18)
    {
        std::size_t start = i;
        std::int64_t v = 0;
        while (!done() && s[i] >= '0' && s[i] <= '9' && i - start < max) v = v * 10 + (s[i++] - '0');
        if (i - start < min) return std::nullopt;
        return v;
    }
    // ".123" → microseconds, rounded at six digits as the server does.
    std::int64_t fraction()
    {
        if (!eat('.')) return 0;
        std::int64_t us = 0;
        int n = 0;
        while (!done() && s[i] >= '0' && s[i] <= '9') {
            if (n < 6) us = us * 10 + (s[i] - '0');
            ++n;
            ++i;
        }
        for (; n < 6; ++n) us *= 10;
        return us;
    }
};

std::optional<year_month_day> scan_date(cScan& sc)
{
    auto y = sc.digits(4, 7);
    if (!y || !sc.eat('-')) return std::nullopt;
    auto m = sc.digits(2, 2);
    if (!m || !sc.eat('-')) return std::nullopt;
    auto d = sc.digits(2, 2);
    if (!d) return std::nullopt;
    return year_month_day{year(static_cast<int>(*y)), month(static_cast<unsigned>(*m)), day(static_cast<unsigned>(*d))};
}

std::optional<microseconds> scan_time(cScan& sc)
{
    auto h = sc.digits(2, 2);
    if (!h || !sc.eat(':')) return std::nullopt;
    auto m = sc.digits(2, 2);
    if (!m || !sc.eat(':')) return std::nullopt;
    auto s = sc.digits(2, 2);
    if (!s) return std::nullopt;
    return microseconds((*h * 3600 + *m * 60 + *s) * 1'000'000 + sc.fraction());
}

// " BC" moves a proleptic year y to 1 - y.
year_month_day apply_bc(year_month_day d, bool bc)
{
    if (!bc) return d;
    return year_month_day{year(1 - static_cast<int>(d.year())), d.month(), d.day()};
}

std::optional<cValue> decode_date(std::string_view text)
{
    cScan sc{text};
    auto d = scan_date(sc);
    if (!d) return std::nullopt;
    bool bc = sc.eat(" BC");
    if (!sc.done() || !d->ok()) return std::nullopt;
    return cValue(apply_bc(*d, bc));
}

std::optional<cValue> decode_timestamp(std::string_view text, bool with_zone)
{
    cScan sc{text};
    auto d = scan_date(sc);
    if (!d || !(sc.eat(' ') || sc.eat('T'))) return std::nullopt;
    auto t = scan_time(sc);
    if (!t) return std::nullopt;
    seconds offset{0};
    if (with_zone) {
        char sign = sc.peek();
        if (sign != '+' && sign != '-') return std::nullopt;
        ++sc.i;
        auto oh = sc.digits(2, 2);
        if (!oh) return std::nullopt;
        std::int64_t off = *oh * 3600;
        if (sc.eat(':')) {
            auto om = sc.digits(2, 2);
            if (!om) return std::nullopt;
            off += *om * 60;
            if (sc.eat(':')) {
                auto os = sc.digits(2, 2);
                if (!os) return std::nullopt;
                off += *os;
            }
        }
        offset = seconds(sign == '-' ? -off : off);
    }
    bool bc = sc.eat(" BC");
    if (!sc.done() || !d->ok()) return std::nullopt;
    auto local = local_days(apply_bc(*d, bc)) + *t;
    if (!with_zone) return cValue(qzValue::cNaiveDateTime{local});
    return cValue(qzDateTime::cDateTime{qzDateTime::cUtcTime(local.time_since_epoch() - offset), offset});
}

std::optional<cValue> decode_time(std::string_view text)
{
    cScan sc{text};
    auto t = scan_time(sc);
    if (!t || !sc.done()) return std::nullopt;
    return cValue(qzValue::cTime{*t});
}

std::optional<std::int64_t> signed_int(cScan& sc)
{
    bool neg = false;
    if (sc.eat('-'))
        neg = true;
    else
        sc.eat('+');
    auto v = sc.digits(1, 18);
    if (!v) return std::nullopt;
    return neg ? -*v : *v;
}

// The server's default interval style, "1 year 2 mons -3 days +04:05:06.5".
std::optional<cValue> decode_interval(std::string_view text)
{
    cScan sc{text};
    qzValue::cInterval iv;
    bool any = false;
    while (!sc.done()) {
        if (any && !sc.eat(' ')) return std::nullopt;
        std::size_t mark = sc.i;
        bool neg = sc.peek() == '-';
        if (sc.peek() == '-' || sc.peek() == '+') ++sc.i;
        auto num = sc.digits(1, 18);
        if (!num) return std::nullopt;
        if (sc.eat(':')) {  // the time part
            auto m = sc.digits(2, 2);
            if (!m || !sc.eat(':')) return std::nullopt;
            auto s = sc.digits(2, 2);
            if (!s) return std::nullopt;
            std::int64_t us = ((*num * 60 + *m) * 60 + *s) * 1'000'000 + sc.fraction();
            iv.microseconds += neg ? -us : us;
            any = true;
            continue;
        }
        sc.i = mark;
        auto n = signed_int(sc);
        if (!n || !sc.eat(' ')) return std::nullopt;
        if (sc.eat("years") || sc.eat("year"))
            iv.months += static_cast<std::int32_t>(*n * 12);
        else if (sc.eat("mons") || sc.eat("mon"))
            iv.months += static_cast<std::int32_t>(*n);
        else if (sc.eat("days") || sc.eat("day"))
            iv.days += static_cast<std::int32_t>(*n);
        else
            return std::nullopt;
        any = true;
    }
    if (!any) return std::nullopt;
    return cValue(iv);
}

int hex_digit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Both output formats of bytea: "\x0a1b" (hex) and the escape format, in
// which a backslash starts "\\" or three octal digits.
std::optional<cValue> decode_bytea(std::string_view text)
{
    qzValue::cBytes out;
    if (text.starts_with("\\x")) {
        if (text.size() % 2) return std::nullopt;
        out.resize((text.size() - 2) / 2);
        for (std::size_t i = 2, k = 0; i < text.size(); i += 2, ++k) {
            int hi = hex_digit(text[i]), lo = hex_digit(text[i + 1]);
            if (hi < 0 || lo < 0) return std::nullopt;
            out[k] = static_cast<std::byte>(hi * 16 + lo);
        }
        return cValue(std::move(out));
    }
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c != '\\') {
            out.push_back(static_cast<std::byte>(c));
            continue;
        }
        if (i + 1 < text.size() && text[i + 1] == '\\') {
            out.push_back(std::byte{'\\'});
            ++i;
            continue;
        }
        if (i + 3 >= text.size()) return std::nullopt;
        int v = 0;
        for (int k = 1; k <= 3; ++k) {
            char o = text[i + k];
            if (o < '0' || o > '7') return std::nullopt;
            v = v * 8 + (o - '0');
        }
        out.push_back(static_cast<std::byte>(v));
        i += 3;
    }
    return cValue(std::move(out));
}

std::optional<cValue> decode_int(std::string_view text)
{
    std::int64_t v = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
    return cValue(v);
}

std::optional<cValue> decode_float(std::string_view text)
{
    if (text == "NaN") return cValue(std::nan(""));
    if (text == "Infinity") return cValue(HUGE_VAL);
    if (text == "-Infinity") return cValue(-HUGE_VAL);
    double v = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
    return cValue(v);
}

Oid element_type(Oid array_type)
{
    switch (array_type) {
    case oid::bool_array: return oid::boolean;
    case oid::bytea_array: return oid::bytea;
    case oid::name_array: return oid::name;
    case oid::int2_array: return oid::int2;
    case oid::int4_array: return oid::int4;
    case oid::text_array: return oid::text;
    case oid::bpchar_array: return oid::bpchar;
    case oid::varchar_array: return oid::varchar;
    case oid::int8_array: return oid::int8;
    case oid::float4_array: return oid::float4;
    case oid::float8_array: return oid::float8;
    case oid::oid_array: return oid::oid;
    case oid::timestamp_array: return oid::timestamp;
    case oid::date_array: return oid::date;
    case oid::time_array: return oid::time;
    case oid::timestamptz_array: return oid::timestamptz;
    case oid::interval_array: return oid::interval;
    case oid::numeric_array: return oid::numeric;
    case 2951: return oid::uuid;
    case 199: return oid::json;
    case 3807: return oid::jsonb;
    default: return 0;
    }
}

// "{1,NULL,\"a b\",{2,3}}", optionally preceded by "[0:2]=" bounds.
std::optional<cValue> decode_array(std::string_view text, Oid elem)
{
    if (!text.empty() && text[0] == '[') {
        auto eq = text.find('=');
        if (eq == std::string_view::npos) return std::nullopt;
        text.remove_prefix(eq + 1);
    }
    std::size_t i = 0;
    auto parse = [&](auto&& self) -> std::optional<qzValue::cArray> {
        if (i >= text.size() || text[i] != '{') return std::nullopt;
        ++i;
        qzValue::cArray out;
        if (i < text.size() && text[i] == '}') {
            ++i;
            return out;
        }
        while (i < text.size()) {
            if (text[i] == '{') {
                auto sub = self(self);
                if (!sub) return std::nullopt;
                out.items.emplace_back(std::move(*sub));
            } else if (text[i] == '"') {
                std::string el;
                ++i;
                while (i < text.size() && text[i] != '"') {
                    if (text[i] == '\\' && i + 1 < text.size()) ++i;
                    el += text[i++];
                }
                if (i >= text.size()) return std::nullopt;
                ++i;
                out.items.push_back(decode_text_field(elem, el));
            } else {
                std::size_t start = i;
                while (i < text.size() && text[i] != ',' && text[i] != '}') ++i;
                std::string_view el = text.substr(start, i - start);
                if (el == "NULL")
                    out.items.emplace_back();
                else
                    out.items.push_back(decode_text_field(elem, el));
            }
            if (i < text.size() && text[i] == ',') {
                ++i;
                continue;
            }
            if (i < text.size() && text[i] == '}') {
                ++i;
                return out;
            }
            return std::nullopt;
        }
        return std::nullopt;
    };
    auto a = parse(parse);
    if (!a || i != text.size()) return std::nullopt;
    return cValue(std::move(*a));
}

}  // namespace

cValue decode_text_field(Oid type, std::string_view text)
{
    std::optional<cValue> v;
    switch (type) {
    case oid::boolean:
        if (text == "t") return cValue(true);
        if (text == "f") return cValue(false);
        break;
    case oid::int2:
    case oid::int4:
    case oid::int8:
    case oid::oid: v = decode_int(text); break;
    case oid::float4:
    case oid::float8: v = decode_float(text); break;
    case oid::numeric:
        try {
            return cValue(qzValue::cNumeric(std::string(text)));
        } catch (const std::invalid_argument&) {
        }
        break;
    case oid::bytea: v = decode_bytea(text); break;
    case oid::date: v = decode_date(text); break;
    case oid::time: v = decode_time(text); break;
    case oid::timestamp: v = decode_timestamp(text, false); break;
    case oid::timestamptz: v = decode_timestamp(text, true); break;
    case oid::interval: v = decode_interval(text); break;
    default:
        if (Oid elem = element_type(type)) v = decode_array(text, elem);
        break;
    }
    if (v) return std::move(*v);
    // Text for every type without a model of its own, and for the few
    // values that have no place in the model (dates "infinity", a time zone
    // of another style).
    return cValue(std::string(text));
}

cColIndex index_of(const PGresult* result, const cTextDecoder& decode)
{
    int n = PQnfields(result);
    std::vector<std::string> names;
    names.reserve(static_cast<std::size_t>(n));
    for (int c = 0; c < n; ++c) {
        const char* name = PQfname(result, c);
        names.push_back(decode ? decode(name) : std::string(name));
    }
    return cColIndex::from_column_names(names);
}

void cRow::decode() const
{
    const PGresult* r = m_src->result.get();
    const std::size_t ncols = m_src->types.size();
    std::vector<cValue> values;
    values.reserve(ncols);
    for (std::size_t c = 0; c < ncols; ++c) {
        int col = static_cast<int>(c);
        if (PQgetisnull(r, m_row, col)) {
            values.emplace_back();
            continue;
        }
        std::string_view raw(PQgetvalue(r, m_row, col), static_cast<std::size_t>(PQgetlength(r, m_row, col)));
        Oid t = m_src->types[c];
        if (m_src->decode && t != oid::bytea)
            values.push_back(decode_text_field(t, m_src->decode(raw)));
        else
            values.push_back(decode_text_field(t, raw));
    }
    m_values = std::move(values);
    m_src.reset();
}

cRows rows_of(cSharedResult result, const cColIndex& index, cTextDecoder decode)
{
    const int nrows = PQntuples(result.get()), ncols = PQnfields(result.get());
    auto src = std::make_shared<cRow::cSource>();
    src->types.resize(static_cast<std::size_t>(ncols));
    for (int c = 0; c < ncols; ++c) src->types[static_cast<std::size_t>(c)] = PQftype(result.get(), c);
    src->result = std::move(result);
    src->decode = std::move(decode);

    cRows rows(static_cast<std::size_t>(nrows));
    for (int r = 0; r < nrows; ++r) {
        cRow& row = rows[static_cast<std::size_t>(r)];
        row.m_index = index;
        row.m_src = src;
        row.m_row = r;
    }
    return rows;
}

}  // namespace qzPG2
