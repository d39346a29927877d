/*
 * Turns a text-format libpq result into rows of typed values whose columns can be found by name or
 * position. index_of builds the name index, and rows_of decodes the fields, row after row, into
 * one shared cBlock and returns cRow objects that point at their slice of it. decode_text_field
 * chooses a decoder by type identifier; a decoder returns nullopt for text it cannot read, and the
 * field then stays text instead of failing the result. Array elements go back through
 * decode_text_field. Rows share the block until a non-const at() gives a row its own copy.
 */
#include "qzPG2Rows.hpp"

#include "qzPG2Params.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <memory>
#include <stdexcept>

namespace qzPG2 {

using qzValue::cValue;
using namespace std::chrono;

// ---- index and row ---------------------------------------------------------

// Default-constructed indexes (every row of a result carries one) hold no
// state and share this one.
const cColIndex::cState& cColIndex::empty_state()
{
    // The positions cached here are shared by the default-constructed indexes too; since the map
    // is empty, a layout resolved against it gets npos for each of its names.
    static const cState k_empty{cMap{}};
    return k_empty;
}

// The nodes were linked by positions() and belong to the state, so spans returned from there end
// with it. next is read before the delete because it lives inside the node.
cColIndex::cState::~cState()
{
    for (const cResolved* r = resolved.load(std::memory_order_acquire); r != nullptr;) {
        const cResolved* next = r->next;
        delete r;
        r = next;
    }
}

cColIndex::cColIndex() = default;

cColIndex cColIndex::from_column_names(const std::vector<std::string>& names)
{
    // The first column of a name keeps it, and a later duplicate gets its zero-based position
    // appended: "id", "name", "id" become id = 0, name = 1, id_2 = 2. If the suffixed name is
    // taken as well, the second emplace changes nothing and that column can be reached by position
    // only.
    cMap map;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (!map.emplace(names[i], i).second) map.emplace(names[i] + "_" + std::to_string(i), i);
    }
    return from_map(std::move(map));
}

cColIndex cColIndex::from_map(cMap map)
{
    return cColIndex(std::make_shared<const cState>(std::move(map)));
}

// An unknown name is an ordinary outcome here; at() is the variant that throws std::out_of_range
// for it.
std::optional<std::size_t> cColIndex::find(std::string_view name) const
{
    const cMap& m = map();
    auto it = m.find(name);
    if (it == m.end()) return std::nullopt;
    return it->second;
}

std::size_t cColIndex::at(std::string_view name) const
{
    const cMap& m = map();
    auto it = m.find(name);
    if (it == m.end()) throw std::out_of_range("no column [" + std::string(name) + "]");
    return it->second;
}

// Resolves a layout's names once per index and then answers from a lock-free list. Entries are
// recognised by the layout's address, not its content, so a layout must stay in place with the
// same names for as long as indexes that saw it are in use. The span points into a list node that
// is not changed after linking.
std::span<const std::size_t> cColIndex::positions(const cLayoutNames& layout) const
{
    const cState& s = state();
    // Acquire pairs with the release in the exchange below: a thread that sees a node also sees
    // its finished positions.
    const cResolved* head = s.resolved.load(std::memory_order_acquire);
    for (const cResolved* r = head; r != nullptr; r = r->next)
        if (r->layout == &layout) return r->positions;
    auto made = std::make_unique<cResolved>(cResolved{.layout = &layout, .positions = {}, .next = head});
    made->positions.reserve(layout.names.size());
    for (std::string_view name : layout.names) {
        auto it = s.map.find(name);
        // A missing column is recorded as npos rather than thrown, so the caller has to test for
        // it before using the position.
        made->positions.push_back(it == s.map.end() ? npos : it->second);
    }
    // Another thread may link the same layout meanwhile: either copy is
    // right, and the list keeps both until the index goes.
    while (!s.resolved.compare_exchange_weak(head, made.get(), std::memory_order_release, std::memory_order_acquire))
        made->next = head;
    // The list owns the node from the successful exchange on, so the unique_ptr must let go of it.
    // Until then it would free the node if building the positions threw.
    return made.release()->positions;
}

std::vector<std::string> cColIndex::names_by_position() const
{
    // The map is ordered by name, so the pairs are turned round to put the position first and
    // sorted by it. For id = 0, name = 1, id_2 = 2 the result is "id", "name", "id_2", with the
    // suffixed spelling of the duplicate.
    std::vector<std::pair<std::size_t, std::string>> by_pos;
    for (const auto& [n, p] : map()) by_pos.emplace_back(p, n);
    std::sort(by_pos.begin(), by_pos.end());
    std::vector<std::string> out;
    for (auto& [p, n] : by_pos) out.push_back(std::move(n));
    return out;
}

// The decoded values of one result, row after row, in one allocation. The
// values are built in place (a decoded value is never moved), and the block
// is never changed once made.
class cRow::cBlock {
public:
    cBlock(cColIndex index, std::size_t rows, std::size_t width)
        : m_index(std::move(index)), m_capacity(rows * width), m_width(width)
    {
        // A result without rows or columns allocates nothing; m_data stays null and the destructor
        // has nothing to walk or free.
        if (m_capacity) m_data = std::allocator<cValue>().allocate(m_capacity);
    }
    ~cBlock()
    {
        // Most values (numbers, instants, short text) hold no memory of
        // their own: their lifetime ends with the storage, without a call.
        for (cValue* v = m_data; v != m_data + m_size; ++v)
            if (holds_memory(*v)) std::destroy_at(v);
        if (m_data) std::allocator<cValue>().deallocate(m_data, m_capacity);
    }
    cBlock(const cBlock&) = delete;
    cBlock& operator=(const cBlock&) = delete;

    // The next value from what `make` returns (a prvalue: built in place).
    template <class F>
    void append(F&& make)
    {
        ::new (static_cast<void*>(m_data + m_size)) cValue(make());
        ++m_size;
    }
    // Values lie row-major, so with a width of 3 row 2 starts at value 6. This holds only if
    // exactly one value was appended for each field before it, NULL fields included.
    const cValue* row(std::size_t r) const { return m_data + r * m_width; }
    std::size_t width() const { return m_width; }
    const cColIndex& index() const { return m_index; }

private:
    static bool holds_memory(const cValue& v)
    {
        // Decides which destructors run. A kind that owns memory has to be listed here, otherwise
        // that memory is not released with the block.
        switch (v.kind()) {
        case qzValue::eKind::numeric:
        case qzValue::eKind::text:
        case qzValue::eKind::bytes:
        case qzValue::eKind::array:
        case qzValue::eKind::tuple: return true;
        default: return false;
        }
    }

    cColIndex m_index;
    cValue* m_data = nullptr;
    std::size_t m_size = 0, m_capacity = 0, m_width = 0;
};

const cColIndex& cRow::index() const
{
    // An attached row uses the block's index, which all rows of the result share; after detach()
    // it uses its own m_index.
    return m_block ? m_block->index() : m_index;
}

const cValue& cRow::operator[](std::string_view name) const
{
    return values().at(index().at(name));
}

cValue& cRow::at(std::size_t pos)
{
    // Writing must not reach the block, which other rows still read, so the row takes its own copy
    // first. References obtained earlier through const access point into the block, not the copy:
    // they do not see later changes and dangle once the block's last row is gone.
    detach();
    return m_values.at(pos);
}

cValue& cRow::at(std::string_view name)
{
    // The name is resolved before the row detaches. The position stays right because detach()
    // copies values and index unchanged.
    return at(index().at(name));
}

void cRow::detach()
{
    // Once detached, a row stays so; further calls cost nothing and keep the changes made to
    // m_values.
    if (!m_block) return;
    // Values and index must be copied before the reset: both live in the block, and this row may
    // be its last owner.
    m_values.assign(m_first, m_first + m_width);
    m_index = m_block->index();
    m_block.reset();
    m_first = nullptr;
    m_width = 0;
}

// ---- decoding of text-format fields ---------------------------------------

namespace {

// A forward reader over one field's text.
struct cScan {
    std::string_view s;
    std::size_t i = 0;

    bool done() const { return i >= s.size(); }
    // The '\0' at the end lets eat(char) and the sign tests fail there without a check of their
    // own.
    char peek() const { return done() ? '\0' : s[i]; }
    bool eat(char c)
    {
        if (peek() != c) return false;
        ++i;
        return true;
    }
    bool eat(std::string_view word)
    {
        // Nothing is consumed on a mismatch, so callers can try several words in turn from the
        // same place.
        if (s.substr(i, word.size()) != word) return false;
        i += word.size();
        return true;
    }
    // Unsigned decimal digits; `count` digits when given.
    std::optional<std::int64_t> digits(std::size_t min = 1, std::size_t max = 18)
    {
        // The default limit of 18 digits keeps v within 64 bits, as 19 could overflow. Digits past
        // max stay unread for the caller to trip over. When fewer than min are found, the ones
        // read remain consumed, so a caller that gets nullopt has to give up or restore i itself.
        std::size_t start = i;
        std::int64_t v = 0;
        while (!done() && s[i] >= '0' && s[i] <= '9' && i - start < max) v = v * 10 + (s[i++] - '0');
        if (i - start < min) return std::nullopt;
        return v;
    }
    // Exactly two digits (every field of a date or time but the year):
    // the commonest read of all, so without the general loop.
    int pair()
    {
        if (i + 2 > s.size()) return -1;
        // Characters below '0' wrap round to large unsigned numbers, so the single comparison with
        // 9 refuses those on both sides of the digits.
        const unsigned a = static_cast<unsigned char>(s[i]) - '0', b = static_cast<unsigned char>(s[i + 1]) - '0';
        if (a > 9 || b > 9) return -1;
        i += 2;
        return static_cast<int>(a * 10 + b);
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
        // Scales a short fraction up to microseconds: ".5" leaves us = 5 and n = 1, and five
        // multiplications make it 500000.
        for (; n < 6; ++n) us *= 10;
        return us;
    }
};

std::optional<year_month_day> scan_date(cScan& sc)
{
    // Four digits are the least the year is written with, and more are accepted. Only the shape is
    // checked here; whether month and day exist is tested by the callers with ok(), after they
    // have seen the rest of the text.
    auto y = sc.digits(4, 7);
    if (!y || !sc.eat('-')) return std::nullopt;
    const int m = sc.pair();
    if (m < 0 || !sc.eat('-')) return std::nullopt;
    const int d = sc.pair();
    if (d < 0) return std::nullopt;
    return year_month_day{year(static_cast<int>(*y)), month(static_cast<unsigned>(m)), day(static_cast<unsigned>(d))};
}

std::optional<microseconds> scan_time(cScan& sc)
{
    const int h = sc.pair();
    if (h < 0 || !sc.eat(':')) return std::nullopt;
    const int m = sc.pair();
    if (m < 0 || !sc.eat(':')) return std::nullopt;
    const int s = sc.pair();
    if (s < 0) return std::nullopt;
    // Hours, minutes and seconds are not range-checked, so "24:00:00" is accepted as 86400
    // seconds. "13:05:06.5" gives 47106 seconds plus 500000, that is 47106500000 microseconds.
    return microseconds((h * 3600 + m * 60 + s) * std::int64_t{1'000'000} + sc.fraction());
}

// " BC" moves a proleptic year y to 1 - y.
year_month_day apply_bc(year_month_day d, bool bc)
{
    if (!bc) return d;
    // There is no year 0 in the written form, while the proleptic count has one: 1 BC becomes year
    // 0 and 44 BC becomes -43.
    return year_month_day{year(1 - static_cast<int>(d.year())), d.month(), d.day()};
}

std::optional<year_month_day> decode_date(std::string_view text)
{
    cScan sc{text};
    auto d = scan_date(sc);
    if (!d) return std::nullopt;
    bool bc = sc.eat(" BC");
    // Leftover text refuses the whole field, so a date is not cut out of something longer.
    if (!sc.done() || !d->ok()) return std::nullopt;
    return apply_bc(*d, bc);
}

// A timestamp's wall-clock reading and, with a zone, its offset.
struct cStamp {
    local_time<microseconds> local;
    seconds offset{0};
};

std::optional<cStamp> decode_timestamp(std::string_view text, bool with_zone)
{
    cScan sc{text};
    auto d = scan_date(sc);
    if (!d || !(sc.eat(' ') || sc.eat('T'))) return std::nullopt;
    auto t = scan_time(sc);
    if (!t) return std::nullopt;
    seconds offset{0};
    if (with_zone) {
        char sign = sc.peek();
        // A zone must be present when one is expected; without with_zone, an offset in the text is
        // left over and refused by the done() test below.
        if (sign != '+' && sign != '-') return std::nullopt;
        ++sc.i;
        const int oh = sc.pair();
        if (oh < 0) return std::nullopt;
        std::int64_t off = oh * 3600;
        // Minutes and seconds of the offset are optional: "+01" gives 3600 and "+05:30" gives
        // 19800.
        if (sc.eat(':')) {
            const int om = sc.pair();
            if (om < 0) return std::nullopt;
            off += om * 60;
            if (sc.eat(':')) {
                const int os = sc.pair();
                if (os < 0) return std::nullopt;
                off += os;
            }
        }
        // The sign applies to the whole sum, not just the hours: "-03:30" is -12600 seconds.
        offset = seconds(sign == '-' ? -off : off);
    }
    // The era mark stands at the very end, after the zone, so the date can be moved only now.
    bool bc = sc.eat(" BC");
    if (!sc.done() || !d->ok()) return std::nullopt;
    return cStamp{local_days(apply_bc(*d, bc)) + *t, offset};
}

std::optional<qzValue::cTime> decode_time(std::string_view text)
{
    cScan sc{text};
    auto t = scan_time(sc);
    if (!t || !sc.done()) return std::nullopt;
    return qzValue::cTime{*t};
}

std::optional<std::int64_t> signed_int(cScan& sc)
{
    bool neg = false;
    // A leading plus is consumed and has no effect.
    if (sc.eat('-'))
        neg = true;
    else
        sc.eat('+');
    auto v = sc.digits(1, 18);
    if (!v) return std::nullopt;
    return neg ? -*v : *v;
}

// The server's default interval style, "1 year 2 mons -3 days +04:05:06.5".
std::optional<qzValue::cInterval> decode_interval(std::string_view text)
{
    // Reads parts separated by one space and adds them up in three separate counters, because
    // months and days have no fixed length in microseconds. "1 year 2 mons -3 days +04:05:06.5"
    // gives 14 months, -3 days and 14706500000 microseconds. Another interval style returns
    // nullopt and so stays text.
    cScan sc{text};
    qzValue::cInterval iv;
    bool any = false;
    while (!sc.done()) {
        if (any && !sc.eat(' ')) return std::nullopt;
        // Whether a number starts the time part or counts a unit shows only in the character after
        // it, so the place is remembered and a unit's number is read again, sign included.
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
            // The sign was taken off before the hours and is applied to the complete time, so
            // "-00:30:00" comes out negative although its hours are zero.
            std::int64_t us = ((*num * 60 + *m) * 60 + *s) * 1'000'000 + sc.fraction();
            iv.microseconds += neg ? -us : us;
            any = true;
            continue;
        }
        sc.i = mark;
        auto n = signed_int(sc);
        if (!n || !sc.eat(' ')) return std::nullopt;
        // The plural is tried first: matching "year" in "years" would leave an "s" where the next
        // part expects a space.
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
    // Empty text is not an interval of zero; it is refused and stays text.
    if (!any) return std::nullopt;
    return iv;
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
std::optional<qzValue::cBytes> decode_bytea(std::string_view text)
{
    qzValue::cBytes out;
    if (text.starts_with("\\x")) {
        // The prefix takes two characters and each byte two more, so an odd length means a torn
        // digit pair.
        if (text.size() % 2) return std::nullopt;
        out.resize((text.size() - 2) / 2);
        for (std::size_t i = 2, k = 0; i < text.size(); i += 2, ++k) {
            int hi = hex_digit(text[i]), lo = hex_digit(text[i + 1]);
            if (hi < 0 || lo < 0) return std::nullopt;
            out[k] = static_cast<std::byte>(hi * 16 + lo);
        }
        return out;
    }
    // Each output byte takes at least one input character, so the text's length is an upper bound.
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
        // Three digits must follow the backslash. "\101" is read as 1 * 64 + 0 * 8 + 1 = 65, and
        // the loop's own increment then steps past the last digit.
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
    return out;
}

std::optional<std::int64_t> decode_int(std::string_view text)
{
    std::int64_t v = 0;
    // from_chars stops at the first character it cannot use, so the end pointer is compared too:
    // "12x" is refused rather than read as 12, as is a number beyond 64 bits.
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
    return v;
}

std::optional<double> decode_float(std::string_view text)
{
    // The server's spellings of the special values are matched before the general parse, which
    // does not depend on the locale.
    if (text == "NaN") return std::nan("");
    if (text == "Infinity") return HUGE_VAL;
    if (text == "-Infinity") return -HUGE_VAL;
    double v = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
    return v;
}

// A result of 0 means "not a known array type"; decode_text_field then keeps the field as text,
// braces included.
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
std::optional<qzValue::cArray> decode_array(std::string_view text, Oid elem)
{
    // The bounds are skipped and not kept: "[0:2]={1,2,3}" decodes to the same array as "{1,2,3}".
    if (!text.empty() && text[0] == '[') {
        auto eq = text.find('=');
        if (eq == std::string_view::npos) return std::nullopt;
        text.remove_prefix(eq + 1);
    }
    std::size_t i = 0;
    // The lambda receives itself as an argument in order to recurse into nested arrays. All levels
    // share i: a call starts on its opening brace and, on success, leaves i just past the matching
    // closing one.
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
                    // A backslash makes the next character literal, so an escaped quote does not
                    // end the element.
                    if (text[i] == '\\' && i + 1 < text.size()) ++i;
                    el += text[i++];
                }
                if (i >= text.size()) return std::nullopt;
                ++i;
                // A quoted element is a value even if it reads NULL; only the bare word below is a
                // null.
                out.items.push_back(decode_text_field(elem, el));
            } else {
                std::size_t start = i;
                while (i < text.size() && text[i] != ',' && text[i] != '}') ++i;
                // Elements that need no quoting run up to the next comma or closing brace. One
                // that its type's decoder cannot read becomes text and does not spoil the array.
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
    // Text after the outermost closing brace refuses the whole array.
    if (!a || i != text.size()) return std::nullopt;
    return a;
}

}  // namespace

// Every value is returned as a prvalue, so that it is built where the
// caller wants it (in a result's block) and never moved.
cValue decode_text_field(Oid type, std::string_view text)
{
    // A case that cannot decode its text breaks out to the text value at the end, so a caller must
    // look at the value's kind and not infer it from the column type.
    switch (type) {
    case oid::boolean:
        if (text == "t") return cValue(true);
        if (text == "f") return cValue(false);
        break;
    case oid::int2:
    case oid::int4:
    case oid::int8:
    case oid::oid:
        if (auto i = decode_int(text)) return cValue(*i);
        break;
    case oid::float4:
    case oid::float8:
        if (auto d = decode_float(text)) return cValue(*d);
        break;
    case oid::numeric:
        // The numeric constructor reports unreadable text by throwing; it is caught here so that
        // this type falls back to text like the others.
        try {
            return cValue(std::in_place_type<qzValue::cNumeric>, text);
        } catch (const std::invalid_argument&) {
        }
        break;
    case oid::bytea:
        if (auto b = decode_bytea(text)) return cValue(std::in_place_type<qzValue::cBytes>, std::move(*b));
        break;
    case oid::date:
        if (auto d = decode_date(text)) return cValue(*d);
        break;
    case oid::time:
        if (auto t = decode_time(text)) return cValue(*t);
        break;
    case oid::timestamp:
        if (auto t = decode_timestamp(text, false)) return cValue(qzValue::cNaiveDateTime{t->local});
        break;
    case oid::timestamptz:
        // UTC is the wall-clock reading minus the offset: 13:05 at +01:00 is stored as 12:05 UTC,
        // with the 3600 seconds kept beside it.
        if (auto t = decode_timestamp(text, true))
            return cValue(qzDateTime::cDateTime{qzDateTime::cUtcTime(t->local.time_since_epoch() - t->offset), t->offset});
        break;
    case oid::interval:
        if (auto i = decode_interval(text)) return cValue(*i);
        break;
    default:
        if (Oid elem = element_type(type)) {
            if (auto a = decode_array(text, elem)) return cValue(std::in_place_type<qzValue::cArray>, std::move(*a));
        }
        break;
    }
    // Text for every type without a model of its own, and for the few
    // values that have no place in the model (dates "infinity", a time zone
    // of another style).
    return cValue(std::in_place_type<std::string>, text);
}

cColIndex index_of(const PGresult* result, const cTextDecoder& decode)
{
    int n = PQnfields(result);
    if (decode) {
        std::vector<std::string> names;
        names.reserve(static_cast<std::size_t>(n));
        for (int c = 0; c < n; ++c) names.push_back(decode(PQfname(result, c)));
        return cColIndex::from_column_names(names);
    }
    // Every result is indexed: the names go into the index as they come.
    cColIndex::cMap map;
    for (int c = 0; c < n; ++c) {
        const std::string_view name = PQfname(result, c);
        const auto pos = static_cast<std::size_t>(c);
        // Duplicates must be named by the same rule as in from_column_names, or a column's name
        // would depend on whether a text decoder is in use.
        if (!map.emplace(name, pos).second) map.emplace(std::string(name) + "_" + std::to_string(pos), pos);
    }
    return cColIndex::from_map(std::move(map));
}

cRows rows_of(cSharedResult result, const cColIndex& index, cTextDecoder decode)
{
    // The by-value shared result keeps this raw pointer valid throughout the call.
    const PGresult* r = result.get();
    const int nrows = PQntuples(r), ncols = PQnfields(r);
    const auto width = static_cast<std::size_t>(ncols);
    // Text and integers are most of what the program reads: their columns
    // skip the general decoder's look-up by type, with the same outcome.
    enum class eColumn { text, integer, other };
    std::vector<Oid> types(width);
    std::vector<eColumn> kinds(width, eColumn::other);
    // The type is the same for a whole column, so it is looked up once here and not for each
    // field.
    for (std::size_t c = 0; c < width; ++c) {
        types[c] = PQftype(r, static_cast<int>(c));
        switch (types[c]) {
        case oid::text:
        case oid::varchar:
        case oid::bpchar:
        case oid::name: kinds[c] = eColumn::text; break;
        case oid::int2:
        case oid::int4:
        case oid::int8: kinds[c] = eColumn::integer; break;
        default: break;
        }
    }

    // Sized for exactly one value per field. Each path through the loop below has to append one,
    // since block->row(i) finds a row by counting alone.
    auto block = std::make_shared<cRow::cBlock>(index, static_cast<std::size_t>(nrows), width);
    for (int row = 0; row < nrows; ++row) {
        for (std::size_t c = 0; c < width; ++c) {
            const int col = static_cast<int>(c);
            // libpq gives NULL a length of 0: only then is it worth asking.
            const int length = PQgetlength(r, row, col);
            // A length of 0 is also what an empty string has; that one goes on and becomes an
            // empty text value.
            if (length == 0 && PQgetisnull(r, row, col)) {
                block->append([] { return cValue(); });
                continue;
            }
            std::string_view raw(PQgetvalue(r, row, col), static_cast<std::size_t>(length));
            const Oid t = types[c];
            // With a text decoder the short cuts below are skipped, and the field is converted
            // before its type's decoder sees it. A bytea field is passed on unconverted, because
            // it stands for bytes and not characters.
            if (decode && t != oid::bytea) {
                block->append([&] { return decode_text_field(t, decode(raw)); });
                continue;
            }
            switch (kinds[c]) {
            case eColumn::text: block->append([&] { return cValue(std::in_place_type<std::string>, raw); }); break;
            case eColumn::integer:
                if (auto i = decode_int(raw)) {
                    block->append([&] { return cValue(*i); });
                    break;
                }
                // An integer that does not parse takes the general route, which ends in a text
                // value; nothing has been appended for the field yet.
                [[fallthrough]];
            case eColumn::other: block->append([&] { return decode_text_field(t, raw); }); break;
            }
        }
    }

    cRows rows;
    rows.reserve(static_cast<std::size_t>(nrows));
    // Rows are made only once the block is complete. Each holds a share of it, so a single
    // attached row keeps the values of the entire result in memory.
    for (std::size_t i = 0; i < static_cast<std::size_t>(nrows); ++i) rows.push_back(cRow(block, block->row(i), width));
    return rows;
}

}  // namespace qzPG2
