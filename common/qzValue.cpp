/*
 * Turns typed database values into text, and converts and compares them. to_text picks the text
 * function for what the value holds; arrays and tuples come back to it for their items. A numeric
 * stays the text it was made from: scan_decimal splits that text without allocating, and
 * parse_decimal reduces it to a normal form for equality, as_int and the out-of-range case of
 * as_double. The number accessors take several number kinds and end in throw_kind for the rest. No
 * function here changes a value once it is built.
 */
#include "qzValue.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <ostream>
#include <tuple>

namespace qzValue {

namespace {

// Folds ASCII letters only, whatever the locale; other bytes must match exactly.
bool iequals(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// The parts of a decimal number's text, found without copying anything:
// checking a numeric (every numeric field of every row read) must not cost
// an allocation.
struct cDecimalText {
    enum class eSpecial { none, nan, inf, minus_inf } special = eSpecial::none;
    bool negative = false;
    std::string_view int_digits, frac_digits;
    long exponent = 0;  // the written one, after "e"
};

// False when `s` is no decimal number; `d` is then left half filled.
bool scan_decimal(std::string_view s, cDecimalText& d)
{
    std::string_view body = s;
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
        d.negative = body[0] == '-';
        body.remove_prefix(1);
    }
    const bool digits_first = !body.empty() && ((body[0] >= '0' && body[0] <= '9') || body[0] == '.');
    if (!digits_first) {
        // NaN takes no sign: the size test fails for "+nan", whose sign has been removed from
        // body.
        if (iequals(body, "nan") && body.size() == s.size()) {
            d.special = cDecimalText::eSpecial::nan;
            return true;
        }
        if (iequals(body, "infinity") || iequals(body, "inf")) {
            d.special = d.negative ? cDecimalText::eSpecial::minus_inf : cDecimalText::eSpecial::inf;
            return true;
        }
        return false;
    }
    auto digits_at = [&](std::size_t from) {
        std::size_t i = from;
        while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i;
        return i;
    };
    std::size_t i = digits_at(0);
    d.int_digits = body.substr(0, i);
    if (i < body.size() && body[i] == '.') {
        std::size_t end = digits_at(i + 1);
        d.frac_digits = body.substr(i + 1, end - i - 1);
        i = end;
    }
    // One side may be empty, as in ".5" or "5.", but a lone point is no number.
    if (d.int_digits.empty() && d.frac_digits.empty()) return false;
    if (i < body.size()) {
        if (body[i] != 'e' && body[i] != 'E') return false;
        std::string_view ex = body.substr(i + 1);
        if (!ex.empty() && ex[0] == '+') ex.remove_prefix(1);
        // from_chars takes no plus, hence its removal above. The exponent must be present, fit a
        // long and end the text, so "1e" and "1e5x" are refused.
        auto [p, ec] = std::from_chars(ex.data(), ex.data() + ex.size(), d.exponent);
        if (ex.empty() || ec != std::errc() || p != ex.data() + ex.size()) return false;
    }
    return true;
}

// A decimal number reduced to sign, significant digits and a power of ten,
// so that "1.50", "1.5" and "15e-1" compare equal. Special values keep their
// name in `special`.
struct cDecimal {
    std::string special;  // "nan", "inf", "-inf" or empty
    bool negative = false;
    std::string digits;   // no leading or trailing zeros; empty for zero
    long exponent = 0;
    auto key() const { return std::tie(special, negative, digits, exponent); }
};

// Gives nullopt for text that is no decimal number. "1.50" becomes digits 150 with exponent -2,
// then 15 with exponent -1, the same as "15e-1".
std::optional<cDecimal> parse_decimal(std::string_view s)
{
    cDecimalText t;
    if (!scan_decimal(s, t)) return std::nullopt;
    cDecimal d;
    switch (t.special) {
    case cDecimalText::eSpecial::nan: d.special = "nan"; return d;
    case cDecimalText::eSpecial::inf: d.special = "inf"; return d;
    case cDecimalText::eSpecial::minus_inf: d.special = "-inf"; return d;
    case cDecimalText::eSpecial::none: break;
    }
    std::string digits;
    digits.reserve(t.int_digits.size() + t.frac_digits.size());
    digits.append(t.int_digits).append(t.frac_digits);
    // Joining the fraction to the whole digits moves the point to the right, so each fraction
    // digit lowers the exponent by one.
    long exponent = t.exponent - static_cast<long>(t.frac_digits.size());
    auto first = digits.find_first_not_of('0');
    if (first == std::string::npos) return d;  // zero: sign and exponent do not matter
    digits.erase(0, first);
    while (!digits.empty() && digits.back() == '0') {
        digits.pop_back();
        ++exponent;
    }
    d.negative = t.negative;
    d.digits = std::move(digits);
    d.exponent = exponent;
    return d;
}

std::string hex_bytes(const cBytes& b)
{
    static constexpr char k_hex[] = "0123456789abcdef";
    std::string out = "\\x";
    out.reserve(2 + 2 * b.size());
    for (std::byte x : b) {
        auto v = std::to_integer<unsigned>(x);
        out += k_hex[v >> 4];
        out += k_hex[v & 0xF];
    }
    return out;
}

// NaN and the infinities are spelled as PostgreSQL does; fmt would write nan and inf.
std::string double_text(double d)
{
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
    return fmt::format("{}", d);
}

// Seconds with the fraction PostgreSQL shows: trailing zeros dropped.
std::string seconds_text(std::int64_t micros_of_minute)
{
    // 5250000 microseconds are 5 seconds and 250000 microseconds, written 05.25. Padding the
    // fraction to six digits keeps its leading zeros: 5000 microseconds are .005, not .5. The
    // input must not be negative.
    std::int64_t s = micros_of_minute / 1'000'000, us = micros_of_minute % 1'000'000;
    std::string out = fmt::format("{:02d}", s);
    if (us != 0) {
        std::string frac = fmt::format("{:06d}", us);
        while (frac.back() == '0') frac.pop_back();
        out += '.';
        out += frac;
    }
    return out;
}

bool needs_array_quotes(std::string_view s)
{
    // An empty item without quotes would leave nothing between the commas, and a bare null in any
    // case would read as SQL NULL.
    if (s.empty() || iequals(s, "null")) return true;
    for (char c : s) {
        if (c == '"' || c == '\\' || c == '{' || c == '}' || c == ',' || c == ' ' || c == '\t' ||
            c == '\n' || c == '\r' || c == '\v' || c == '\f')
            return true;
    }
    return false;
}

void append_array_element(std::string& out, const cValue& v)
{
    if (v.is_null()) {
        out += "NULL";
        return;
    }
    std::string text = v.to_text();
    // A nested array keeps its braces bare; in quotes it would read back as a text item.
    if (v.kind() == eKind::array) {
        out += text;
        return;
    }
    // Text is quoted whatever it holds. Other kinds are quoted where their characters need it:
    // bytes for the backslash, a BC date for its space.
    if (v.kind() != eKind::text && !needs_array_quotes(text)) {
        out += text;
        return;
    }
    out += '"';
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
}

}  // namespace

std::string_view kind_name(eKind kind)
{
    // Without a default case a compiler can warn when a new kind has no name; the return at the
    // end serves values outside the enumeration.
    switch (kind) {
    case eKind::null: return "null";
    case eKind::boolean: return "boolean";
    case eKind::integer: return "integer";
    case eKind::numeric: return "numeric";
    case eKind::floating: return "floating";
    case eKind::text: return "text";
    case eKind::bytes: return "bytes";
    case eKind::date: return "date";
    case eKind::time: return "time";
    case eKind::timestamptz: return "timestamp with time zone";
    case eKind::timestamp: return "timestamp without time zone";
    case eKind::interval: return "interval";
    case eKind::array: return "array";
    case eKind::tuple: return "tuple";
    }
    return "unknown";
}

// Checks the form once and keeps the text as written, so "1.50" prints as "1.50" although it
// equals "1.5".
cNumeric::cNumeric(std::string_view text) : m_text(text)
{
    cDecimalText parts;
    if (!scan_decimal(m_text, parts)) throw std::invalid_argument("not a decimal number: [" + m_text + "]");
}

bool cNumeric::operator==(const cNumeric& other) const
{
    // The dereferences rely on the constructor having refused what scan_decimal cannot read. NaN
    // equals NaN here, since both keys hold the same special name.
    return parse_decimal(m_text)->key() == parse_decimal(other.m_text)->key();
}

bool cArray::operator==(const cArray& o) const { return items == o.items; }
bool cTuple::operator==(const cTuple& o) const { return items == o.items; }

cValue::cValue(const char* s)
{
    // std::string must not be built from a null pointer; m_v then keeps its default.
    if (s) m_v = std::string(s);
}

void cValue::throw_kind(eKind wanted) const
{
    throw cKindError(fmt::format("value of kind [{}] is not [{}]", kind_name(kind()), kind_name(wanted)));
}

bool cValue::as_bool() const
{
    return get<bool>();
}

std::int64_t cValue::as_int() const
{
    if (auto* i = get_if<std::int64_t>()) return *i;
    if (auto* n = get_if<cNumeric>()) {
        auto d = parse_decimal(n->text());
        // Only whole numbers pass: "1.5e1" has digits 15 and exponent 0, while "1.5" has exponent
        // -1 and is refused. The limit of 19 digits, the length of the largest 64-bit integer,
        // also keeps "1e1000000" from building a huge string.
        if (d->special.empty() && d->exponent >= 0 && d->digits.size() + d->exponent <= 19) {
            std::string whole = (d->negative ? "-" : "") + (d->digits.empty() ? "0" : d->digits) +
                                std::string(static_cast<std::size_t>(d->digits.empty() ? 0 : d->exponent), '0');
            std::int64_t v = 0;
            auto [p, ec] = std::from_chars(whole.data(), whole.data() + whole.size(), v);
            // Nineteen digits can still be too large: for 9999999999999999999 from_chars reports
            // out of range, and the throw below follows.
            if (ec == std::errc() && p == whole.data() + whole.size()) return v;
        }
        throw cKindError("numeric [" + n->text() + "] is not a 64-bit integer");
    }
    throw_kind(eKind::integer);
}

double cValue::as_double() const
{
    if (auto* d = get_if<double>()) return *d;
    if (auto* i = get_if<std::int64_t>()) return static_cast<double>(*i);
    if (auto* n = get_if<cNumeric>()) {
        // from_chars reads every form a numeric takes ("NaN" and
        // "Infinity" included) but a leading plus.
        std::string_view t = n->text();
        if (!t.empty() && t[0] == '+') t.remove_prefix(1);
        double v = 0;
        auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
        if (ec == std::errc() && p == t.data() + t.size()) return v;
        // A numeric may have far more digits than a double holds: too
        // large is infinite, too small is zero, as the server casts it.
        auto d = parse_decimal(t);
        if (!d || !d->special.empty() || ec != std::errc::result_out_of_range)
            throw std::logic_error("numeric [" + n->text() + "] not read as a double");
        // The sum places the decimal point: 1e400 gives 1 + 400, so infinite, and 1e-400 gives 1 -
        // 400, so zero. As the value is known to be out of range, the sign of the sum is enough to
        // decide. The cast keeps the sum signed; in unsigned arithmetic a negative one would wrap
        // to a large number.
        v = static_cast<long>(d->digits.size()) + d->exponent > 0 ? HUGE_VAL : 0.0;
        return d->negative ? -v : v;
    }
    throw_kind(eKind::floating);
}

const std::string& cValue::as_text() const
{
    return get<std::string>();
}

cNumeric cValue::as_numeric() const
{
    if (auto* n = get_if<cNumeric>()) return *n;
    if (auto* i = get_if<std::int64_t>()) return cNumeric(std::to_string(*i));
    throw_kind(eKind::numeric);
}

std::string cValue::to_text() const
{
    struct cVisitor {
        // Null prints the same as the text "NULL"; is_null() or kind() tells them apart.
        std::string operator()(std::monostate) const { return "NULL"; }
        std::string operator()(bool b) const { return b ? "true" : "false"; }
        std::string operator()(std::int64_t i) const { return std::to_string(i); }
        std::string operator()(const cNumeric& n) const { return n.text(); }
        std::string operator()(double d) const { return double_text(d); }
        std::string operator()(const std::string& s) const { return s; }
        std::string operator()(const cBytes& b) const { return hex_bytes(b); }
        std::string operator()(std::chrono::year_month_day d) const { return date_text(d); }
        std::string operator()(cTime t) const { return time_text(t.since_midnight); }
        std::string operator()(const qzDateTime::cDateTime& t) const { return datetime_text(t); }
        std::string operator()(const cNaiveDateTime& t) const { return naive_datetime_text(t); }
        std::string operator()(const cInterval& i) const { return interval_text(i); }
        std::string operator()(const cArray& a) const
        {
            // Integer 1, a null and the text a,b give {1,NULL,"a,b"}.
            std::string out = "{";
            for (std::size_t i = 0; i < a.items.size(); ++i) {
                if (i) out += ',';
                append_array_element(out, a.items[i]);
            }
            return out + "}";
        }
        std::string operator()(const cTuple& t) const
        {
            std::string out = "(";
            for (std::size_t i = 0; i < t.items.size(); ++i) {
                if (i) out += ", ";
                out += t.items[i].to_text();
            }
            return out + ")";
        }
    };
    return std::visit(cVisitor{}, m_v);
}

bool cValue::operator==(const cValue& other) const
{
    // Kinds are not converted here: integer 1 and numeric 1 differ. Two nulls are equal, unlike in
    // SQL.
    if (m_v.index() != other.m_v.index()) return false;
    if (auto* a = get_if<double>()) {
        double b = *other.get_if<double>();
        return *a == b || (std::isnan(*a) && std::isnan(b));
    }
    return m_v == other.m_v;
}

std::string date_text(std::chrono::year_month_day d)
{
    int y = static_cast<int>(d.year());
    bool bc = y <= 0;  // proleptic year 0 is 1 BC
    std::string out = fmt::format("{:04d}-{:02d}-{:02d}", bc ? 1 - y : y, static_cast<unsigned>(d.month()),
                                  static_cast<unsigned>(d.day()));
    if (bc) out += " BC";
    return out;
}

std::string time_text(std::chrono::microseconds since_midnight)
{
    std::int64_t us = since_midnight.count();
    // 3725500000 microseconds give 1 hour, 62 % 60 = 2 minutes and 5.5 seconds: 01:02:05.5.
    std::int64_t h = us / 3'600'000'000LL;
    std::int64_t m = (us / 60'000'000LL) % 60;
    return fmt::format("{:02d}:{:02d}:", h, m) + seconds_text(us % 60'000'000LL);
}

namespace {

// bc is handed back rather than written, because datetime_text puts the offset between the time
// and the BC.
std::string local_text(std::chrono::local_time<std::chrono::microseconds> local, bool& bc)
{
    // Rounding down, not toward zero, keeps the time of day from going negative before 1970: one
    // microsecond before the epoch is 1969-12-31T23:59:59.999999.
    auto day = std::chrono::floor<std::chrono::days>(local);
    std::chrono::year_month_day ymd{day};
    int y = static_cast<int>(ymd.year());
    bc = y <= 0;
    return fmt::format("{:04d}-{:02d}-{:02d}T", bc ? 1 - y : y, static_cast<unsigned>(ymd.month()),
                       static_cast<unsigned>(ymd.day())) +
           time_text(local - day);
}

}  // namespace

std::string offset_text(std::chrono::seconds offset)
{
    auto s = offset.count();
    // The sign is taken before llabs and written on its own, so that -1800 gives -00:30 although
    // its hours are zero.
    char sign = s < 0 ? '-' : '+';
    s = std::llabs(s);
    std::string out = fmt::format("{}{:02d}:{:02d}", sign, s / 3600, (s / 60) % 60);
    if (s % 60) out += fmt::format(":{:02d}", s % 60);
    return out;
}

std::string datetime_text(const qzDateTime::cDateTime& t)
{
    bool bc = false;
    std::string out = local_text(t.local(), bc) + offset_text(t.utc_offset);
    if (bc) out += " BC";
    return out;
}

std::string naive_datetime_text(const cNaiveDateTime& t)
{
    bool bc = false;
    std::string out = local_text(t.local, bc);
    if (bc) out += " BC";
    return out;
}

// The "postgres" interval style of the server, so that a value read back
// prints as the server printed it.
std::string interval_text(const cInterval& i)
{
    std::string out;
    bool is_before = false, is_zero = true;
    auto field = [&](std::int64_t value, std::string_view unit) {
        if (value == 0) return;
        // After a negative field a positive one gets an explicit plus: -14 months and 3 days give
        // "-1 years -2 mons +3 days". Any value but 1 takes the plural, -1 included.
        out += fmt::format("{}{}{} {}{}", is_zero ? "" : " ", (is_before && value > 0) ? "+" : "", value, unit,
                           value != 1 ? "s" : "");
        is_before = value < 0;
        is_zero = false;
    };
    // Division and remainder truncate toward zero, so years and months never have opposite signs.
    field(i.months / 12, "year");
    field(i.months % 12, "mon");
    field(i.days, "day");
    std::int64_t us = i.microseconds;
    if (us != 0 || is_zero) {
        bool minus = us < 0;
        // Unsigned subtraction from zero is defined even for the smallest 64-bit value, whose
        // negation does not fit std::int64_t.
        std::uint64_t a = minus ? 0 - static_cast<std::uint64_t>(us) : static_cast<std::uint64_t>(us);
        out += fmt::format("{}{}{:02d}:{:02d}:", is_zero ? "" : " ", minus ? "-" : (is_before ? "+" : ""),
                           a / 3'600'000'000ULL, (a / 60'000'000ULL) % 60);
        out += seconds_text(static_cast<std::int64_t>(a % 60'000'000ULL));
    }
    return out;
}

std::ostream& operator<<(std::ostream& os, const cValue& v)
{
    return os << kind_name(v.kind()) << ": " << v.to_text();
}

}  // namespace qzValue
