#pragma once
// Result rows (module qzPG2): readable by position and by column name.
//
// Column names map to positions through cColIndex, which follows one rule
// for repeated names: the first occurrence keeps the name, each later one is
// stored as the name, an underscore and its position ("pk", then "pk_7").
// The rows of a result are decoded once, when they are made, into one block
// of values that they share with their index (no allocation per row or per
// field: a query costs little more than bare libpq reading the same values).
// The block never changes, so rows can be read from any thread; copying a
// row copies a reference. A row that is changed (at()) or detached copies
// its own values out first.

#include "qzValue.hpp"

#include <libpq-fe.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qzPG2 {

// A fixed list of column names that is read often by position (the fields
// of a record declaration): made once, in static storage, and known to the
// indexes by its address.
struct cLayoutNames {
    std::span<const std::string_view> names;
};

class cColIndex {
public:
    using cMap = std::map<std::string, std::size_t, std::less<>>;
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);

    cColIndex();
    // From the column names of a result, in result order.
    static cColIndex from_column_names(const std::vector<std::string>& names);
    // From a ready map (a row bundle handed over by a caller).
    static cColIndex from_map(cMap map);

    std::optional<std::size_t> find(std::string_view name) const;
    std::size_t at(std::string_view name) const;  // std::out_of_range
    bool contains(std::string_view name) const { return find(name).has_value(); }
    std::size_t size() const { return map().size(); }
    const cMap& map() const { return state().map; }
    // The index keys ordered by position.
    std::vector<std::string> names_by_position() const;
    // The position of each of `layout`'s names here (npos for a name the
    // index lacks), in the layout's order. Looked up at the first call for
    // that layout and kept with the index, which every row of a result
    // shares and a row copied out of it keeps: later calls, from any thread,
    // find it by the layout's address, without a search by name.
    std::span<const std::size_t> positions(const cLayoutNames& layout) const;
    bool operator==(const cColIndex& other) const { return m_state == other.m_state || map() == other.map(); }

private:
    // One layout's positions; immutable once linked into its index's list.
    struct cResolved {
        const cLayoutNames* layout;
        std::vector<std::size_t> positions;
        const cResolved* next;
    };
    struct cState {
        cMap map;
        mutable std::atomic<const cResolved*> resolved{nullptr};
        explicit cState(cMap m) : map(std::move(m)) {}
        cState(const cState&) = delete;
        cState& operator=(const cState&) = delete;
        ~cState();
    };
    explicit cColIndex(std::shared_ptr<const cState> state) : m_state(std::move(state)) {}
    const cState& state() const { return m_state ? *m_state : empty_state(); }
    static const cState& empty_state();
    std::shared_ptr<const cState> m_state;  // none: no columns
};

// The values of one row in column order: a view, valid while the row it
// came from lives unchanged. Converts to a vector to keep a copy.
class cValues {
public:
    using value_type = qzValue::cValue;
    using const_iterator = const qzValue::cValue*;
    using iterator = const_iterator;

    cValues() = default;
    explicit cValues(std::span<const qzValue::cValue> values) : m_values(values) {}

    const_iterator begin() const { return m_values.data(); }
    const_iterator end() const { return m_values.data() + m_values.size(); }
    std::size_t size() const { return m_values.size(); }
    bool empty() const { return m_values.empty(); }
    const qzValue::cValue& operator[](std::size_t pos) const { return at(pos); }
    const qzValue::cValue& at(std::size_t pos) const
    {
        if (pos >= m_values.size()) throw std::out_of_range("no column " + std::to_string(pos));
        return m_values[pos];
    }
    operator std::vector<qzValue::cValue>() const { return {begin(), end()}; }

    friend bool operator==(const cValues& a, const cValues& b)
    {
        return std::equal(a.begin(), a.end(), b.begin(), b.end());
    }
    friend bool operator==(const cValues& a, const std::vector<qzValue::cValue>& b)
    {
        return std::equal(a.begin(), a.end(), b.begin(), b.end());
    }

private:
    std::span<const qzValue::cValue> m_values;
};

// Turns wire text into UTF-8 when the client encoding is another one.
using cTextDecoder = std::function<std::string(std::string_view)>;
using cSharedResult = std::shared_ptr<const PGresult>;

class cRow;
using cRows = std::vector<cRow>;

// The rows of a text-format result, sharing `index` (from index_of).
cRows rows_of(cSharedResult result, const cColIndex& index, cTextDecoder decode = {});

class cRow {
public:
    cRow() = default;
    cRow(std::vector<qzValue::cValue> values, cColIndex index)
        : m_values(std::move(values)), m_index(std::move(index))
    {
    }

    std::size_t size() const { return cells().size(); }
    // std::out_of_range for a position past the last column.
    const qzValue::cValue& operator[](std::size_t pos) const { return values().at(pos); }
    // std::out_of_range "no column [name]" for a name not in the index.
    const qzValue::cValue& operator[](std::string_view name) const;
    qzValue::cValue& at(std::size_t pos);
    qzValue::cValue& at(std::string_view name);
    bool has_column(std::string_view name) const { return index().contains(name); }

    cValues values() const { return cValues(cells()); }
    const cColIndex& index() const;
    // Copies the row's values out of its result's block, so that a row kept
    // long (a business object's payload) does not keep the whole result.
    void detach();

    class cBlock;

private:
    friend cRows rows_of(cSharedResult result, const cColIndex& index, cTextDecoder decode);
    cRow(std::shared_ptr<const cBlock> block, const qzValue::cValue* first, std::size_t width)
        : m_block(std::move(block)), m_first(first), m_width(width)
    {
    }
    std::span<const qzValue::cValue> cells() const
    {
        if (m_block) return {m_first, m_width};
        return m_values;
    }

    std::vector<qzValue::cValue> m_values;  // a row of its own
    cColIndex m_index;
    std::shared_ptr<const cBlock> m_block;  // or one of a result's rows
    const qzValue::cValue* m_first = nullptr;
    std::size_t m_width = 0;
};

// A field of a text-format result as a value, by the column's type. Types
// without a model of their own (xid, uuid, json, enums, ...) stay text.
qzValue::cValue decode_text_field(Oid type, std::string_view text);

cColIndex index_of(const PGresult* result, const cTextDecoder& decode = {});

}  // namespace qzPG2
