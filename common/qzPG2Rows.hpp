#pragma once
// Result rows (module qzPG2): readable by position and by column name.
//
// Column names map to positions through cColIndex, which follows one rule
// for repeated names: the first occurrence keeps the name, each later one is
// stored as the name, an underscore and its position ("pk", then "pk_7").
// Rows of one result share their index, so copying a row copies its values
// only. Rows of a result decode their fields when first read (all fields of
// the row at once), so a query costs little more than the transfer: read a
// row in one thread before handing it to another.

#include "qzValue.hpp"

#include <libpq-fe.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qzPG2 {

class cColIndex {
public:
    using cMap = std::map<std::string, std::size_t, std::less<>>;

    cColIndex();
    // From the column names of a result, in result order.
    static cColIndex from_column_names(const std::vector<std::string>& names);
    // From a ready map (a row bundle handed over by a caller).
    static cColIndex from_map(cMap map);

    std::optional<std::size_t> find(std::string_view name) const;
    std::size_t at(std::string_view name) const;  // std::out_of_range
    bool contains(std::string_view name) const { return find(name).has_value(); }
    std::size_t size() const { return m_map->size(); }
    const cMap& map() const { return *m_map; }
    // The index keys ordered by position.
    std::vector<std::string> names_by_position() const;
    bool operator==(const cColIndex& other) const { return m_map == other.m_map || *m_map == *other.m_map; }

private:
    explicit cColIndex(std::shared_ptr<const cMap> map) : m_map(std::move(map)) {}
    std::shared_ptr<const cMap> m_map;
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

    std::size_t size() const;
    const qzValue::cValue& operator[](std::size_t pos) const { return values().at(pos); }
    // std::out_of_range "no column [name]" for a name not in the index.
    const qzValue::cValue& operator[](std::string_view name) const;
    qzValue::cValue& at(std::size_t pos);
    qzValue::cValue& at(std::string_view name);
    bool has_column(std::string_view name) const { return m_index.contains(name); }

    const std::vector<qzValue::cValue>& values() const;
    const cColIndex& index() const { return m_index; }
    // Decodes the fields and lets go of the result they came from (for rows
    // kept long, such as a business object's payload).
    void detach();

private:
    struct cSource {
        cSharedResult result;
        std::vector<Oid> types;
        cTextDecoder decode;
    };
    friend cRows rows_of(cSharedResult result, const cColIndex& index, cTextDecoder decode);
    void decode() const;

    mutable std::vector<qzValue::cValue> m_values;
    cColIndex m_index;
    mutable std::shared_ptr<const cSource> m_src;  // set until the fields are decoded
    int m_row = 0;
};

// A field of a text-format result as a value, by the column's type. Types
// without a model of their own (xid, uuid, json, enums, ...) stay text.
qzValue::cValue decode_text_field(Oid type, std::string_view text);

cColIndex index_of(const PGresult* result, const cTextDecoder& decode = {});

}  // namespace qzPG2
