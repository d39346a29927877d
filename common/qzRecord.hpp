#pragma once
// Typed records: a business class declares the fields of its row once, and
// everything else comes from that declaration: the typed accessors, the
// column list of its reads, the row-version columns and the update
// statement of its saves, the fields that may be written by name.
//
//   class cOrg : public qzRecord::cRecord<cOrg> {
//   public:
//       static constexpr qzRecord::cSource source{
//           .class_name = "cOrg", .view = "dem.v_orgs", .table = "dem.org"};
//       static constexpr auto fields = std::tuple{
//           qzRecord::key<"pk_org", std::int64_t>({.column = "pk"}),
//           qzRecord::updatable<"organization", std::string>({.column = "description", .value = "{}::text"}),
//           qzRecord::read_only<"l10n_category", std::optional<std::string>>(),
//           qzRecord::version<"xmin_org">()};
//       QZ_FIELD(pk_org)
//       QZ_FIELD(organization)
//       QZ_FIELD(l10n_category)
//       explicit cOrg(qzBusinessDBObject::cRowBundle row) : cRecord(std::move(row)) {}
//   };
//
//   auto org = cOrg::load(12);              // std::optional<cOrg>, no row: none
//   org->set_organization("Kreisklinik");   // typed; a misspelt name does not compile
//   std::optional<std::string> c = org->l10n_category();
//
// A field is a name (the view's column), a C++ type (std::optional<T> for
// a column that may be NULL) and a role: the key, read only, updatable
// (written by its setter and stored), stored (sent back as read, never
// written here), the row version of the stored table, or returned (set by
// the server when the row is stored, read back from the update). An
// updatable or stored field names the table's column it goes to and the
// SQL expression that stores it, "{}" standing for its argument
// ("qz.nullify_empty_string({}::text)"); a returned field names the
// expression that reads it back. Reading a NOT NULL field that holds NULL
// throws qzValue::cKindError: the declaration does not fit the view.
// A read goes to the field's column by position: the positions of the
// declared fields are resolved once per row layout (the column index that
// a result's rows share) and kept with it, so rows of any column order read
// the right fields and no read searches a name.
//
// The objects are business objects (qzBusinessDBObject): optimistic
// locking on the row version, saves alone or in a unit of work, and the
// by-name access (read_field, write_field, obj["name"]) that placeholders
// and exports use, on the same declared columns. A class with rules of its
// own for a field overrides write_field(): the typed setters go through it.
// Constructors never query: load() and load_existing() do, explicitly.

#include "qzBusinessDBObject.hpp"
#include "qzExceptions.hpp"
#include "qzPG2.hpp"
#include "qzUnitOfWork.hpp"
#include "qzValue.hpp"

#include <array>
#include <concepts>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace qzRecord {

// A field name as a template argument: get<"organization">().
template <std::size_t N>
struct cName {
    char text[N]{};
    constexpr cName(const char (&s)[N])
    {
        for (std::size_t i = 0; i < N; ++i) text[i] = s[i];
    }
    constexpr std::string_view view() const { return {text, N - 1}; }
};

enum class eRole { key, read_only, updatable, stored, version, returned };

// Where an updatable or stored field goes in its table, or how a returned
// one is read back.
struct cStore {
    // The table's column; empty: the field's own name.
    std::string_view column{};
    // The SQL expression, "{}" standing for the field's argument; empty:
    // the argument itself (for a returned field: the column).
    std::string_view value{};
};

template <class T>
inline constexpr bool is_optional_v = false;
template <class T>
inline constexpr bool is_optional_v<std::optional<T>> = true;

template <cName Name, class T, eRole Role>
struct cField {
    using value_type = T;
    static constexpr std::string_view name = Name.view();
    static constexpr eRole role = Role;
    cStore store{};
};

template <cName Name, class T>
constexpr cField<Name, T, eRole::key> key(cStore store = {})
{
    return {store};
}
template <cName Name, class T>
constexpr cField<Name, T, eRole::read_only> read_only()
{
    return {};
}
template <cName Name, class T>
constexpr cField<Name, T, eRole::updatable> updatable(cStore store = {})
{
    return {store};
}
template <cName Name, class T>
constexpr cField<Name, T, eRole::stored> stored(cStore store = {})
{
    return {store};
}
// The xmin of the stored table, opaque to callers.
template <cName Name>
constexpr cField<Name, qzValue::cValue, eRole::version> version()
{
    return {};
}
template <cName Name, class T>
constexpr cField<Name, T, eRole::returned> returned(cStore store = {})
{
    return {store};
}

// What a class reads and where it stores.
struct cSource {
    std::string_view class_name;
    std::string_view view;
    // Where the updatable fields are stored; empty: a record never saved.
    std::string_view table{};
    // More of the update's condition, besides key and row version
    // ("NOT ref.substance_is_in_use(pk)"): a row it excludes is a conflict.
    std::string_view condition{};
};

// One field as the statement builder needs it.
struct cFieldFacts {
    std::string_view name;
    eRole role;
    std::string_view column;
    std::string_view value;
};

// The statements of a declaration.
struct cStatements {
    std::vector<std::string_view> columns;  // every field, in declared order
    std::vector<std::string_view> orderable;  // the columns a caller may sort by: all but the versions
    std::vector<std::string> updatable;
    std::string key;     // empty for a row without one
    std::string select;  // "SELECT <columns> FROM <view>"
    std::string fetch;   // the select of one row by key ("... WHERE <key> = %s"); empty without key
    std::string update;  // empty without a table
};

// std::logic_error for a declaration that cannot work: several keys, a
// table without key or row version, fields stored without a table.
cStatements build_statements(const cSource& source, const std::vector<cFieldFacts>& fields);

// ---- compile-time look-up of a field by name ------------------------------------

template <class D>
using fields_t = std::remove_cvref_t<decltype(D::fields)>;

inline constexpr std::size_t npos = static_cast<std::size_t>(-1);

template <class D, cName N>
consteval std::size_t index_of()
{
    return []<std::size_t... I>(std::index_sequence<I...>) {
        std::size_t found = npos;
        (void)((std::tuple_element_t<I, fields_t<D>>::name == N.view() ? (found = I, true) : false) || ...);
        return found;
    }(std::make_index_sequence<std::tuple_size_v<fields_t<D>>>{});
}

// The field of that name is declared: a misspelt one is a compile error
// wherever it is used.
template <class D, cName N>
concept declared_field = index_of<D, N>() != npos;

template <class D, cName N>
    requires declared_field<D, N>
using field_t = std::tuple_element_t<index_of<D, N>(), fields_t<D>>;

template <class D, cName N, class V>
concept settable_field = declared_field<D, N> && field_t<D, N>::role == eRole::updatable &&
                         std::convertible_to<V, typename field_t<D, N>::value_type>;

template <class D, eRole R>
consteval std::size_t count_role()
{
    return []<std::size_t... I>(std::index_sequence<I...>) {
        return ((std::tuple_element_t<I, fields_t<D>>::role == R ? 1u : 0u) + ... + 0u);
    }(std::make_index_sequence<std::tuple_size_v<fields_t<D>>>{});
}

template <class D>
consteval std::size_t key_index()
{
    return []<std::size_t... I>(std::index_sequence<I...>) {
        std::size_t found = npos;
        (void)((std::tuple_element_t<I, fields_t<D>>::role == eRole::key ? (found = I, true) : false) || ...);
        return found;
    }(std::make_index_sequence<std::tuple_size_v<fields_t<D>>>{});
}

// ---- values -----------------------------------------------------------------------

[[noreturn]] void throw_null(std::string_view class_name, std::string_view field);

// A field's value as its declared type.
template <class T>
T from_value(const qzValue::cValue& v, std::string_view class_name, std::string_view field)
{
    if constexpr (std::is_same_v<T, qzValue::cValue>) {
        return v;
    } else if constexpr (is_optional_v<T>) {
        if (v.is_null()) return std::nullopt;
        return from_value<typename T::value_type>(v, class_name, field);
    } else {
        if (v.is_null()) throw_null(class_name, field);
        if constexpr (std::is_same_v<T, std::int64_t>)
            return v.as_int();
        else if constexpr (std::is_same_v<T, bool>)
            return v.as_bool();
        else if constexpr (std::is_same_v<T, double>)
            return v.as_double();
        else if constexpr (std::is_same_v<T, std::string>)
            return v.as_text();
        else if constexpr (std::is_same_v<T, qzValue::cNumeric>)
            return v.as_numeric();
        else
            return v.template get<T>();
    }
}

template <class D>
std::vector<cFieldFacts> facts_of()
{
    return std::apply(
        [](const auto&... f) {
            return std::vector<cFieldFacts>{
                cFieldFacts{std::remove_cvref_t<decltype(f)>::name, std::remove_cvref_t<decltype(f)>::role,
                            f.store.column, f.store.value}...};
        },
        D::fields);
}

// The names of D's fields in declared order, as the row indexes know the
// layout: each result resolves their positions once.
template <class D>
struct cLayoutOf {
    static constexpr auto names = []<std::size_t... I>(std::index_sequence<I...>) {
        return std::array<std::string_view, sizeof...(I)>{std::tuple_element_t<I, fields_t<D>>::name...};
    }(std::make_index_sequence<std::tuple_size_v<fields_t<D>>>{});
    static constexpr qzPG2::cLayoutNames layout{names};
};

[[noreturn]] void throw_no_column(std::string_view field);

// A field of a row of D's declaration, typed, read at the position its
// row layout gives it: no look-up by name per read.
template <class D, cName N>
    requires declared_field<D, N>
auto read(const qzPG2::cRow& row)
{
    using F = field_t<D, N>;
    const std::size_t pos = row.index().positions(cLayoutOf<D>::layout)[index_of<D, N>()];
    if (pos == qzPG2::cColIndex::npos) throw_no_column(F::name);
    return from_value<typename F::value_type>(row[pos], D::source.class_name, F::name);
}

// ---- the business object ----------------------------------------------------------

template <class D>
class cRecord : public qzBusinessDBObject::cBusinessDBObject {
public:
    using cSelf = D;

    // The statements of the declaration, built at first use.
    static const cStatements& statements()
    {
        static const cStatements s = build_statements(D::source, facts_of<D>());
        return s;
    }
    static const qzBusinessDBObject::cClassInfo& info()
    {
        static const qzBusinessDBObject::cClassInfo i = make_info();
        return i;
    }

    // The row of that key, read on the calling thread's pooled connection;
    // none when there is none.
    template <class K>
    static std::optional<D> load(const K& pk)
    {
        return first(qzPG2::run_ro_queries({fetch_query(pk)}, {.get_col_idx = true}));
    }
    // The row as the unit's transaction sees it (a row it has just made);
    // a failed unit throws qzUnitOfWork::cFailedError.
    template <class K>
    static std::optional<D> load(qzUnitOfWork::cUnitOfWork& unit, const K& pk)
    {
        return first(unit.run_or_throw({fetch_query(pk)}, {.return_data = true, .get_col_idx = true}));
    }
    // load(), with no row as qzExceptions::NoSuchBusinessObjectError.
    template <class K>
    static D load_existing(const K& pk)
    {
        return existing(load(pk), pk);
    }
    template <class K>
    static D load_existing(qzUnitOfWork::cUnitOfWork& unit, const K& pk)
    {
        return existing(load(unit, pk), pk);
    }
    // One object per row of a query of statements().select.
    static std::vector<D> from_result(const qzPG2::cQueryResult& result)
    {
        return qzBusinessDBObject::objects_from_rows<D>(result, statements().key);
    }

    template <cName N>
        requires declared_field<D, N>
    auto get() const
    {
        return read<D, N>(payload());
    }
    // Through write_field(), so that the class's own rules apply.
    template <cName N, class V>
        requires settable_field<D, N, V>
    void set(V&& value)
    {
        using T = typename field_t<D, N>::value_type;
        write_field(std::string(N.view()), qzValue::cValue(T(std::forward<V>(value))));
    }

protected:
    explicit cRecord(qzBusinessDBObject::cRowBundle row) : cBusinessDBObject(info(), std::move(row)) {}

private:
    static qzBusinessDBObject::cClassInfo make_info()
    {
        static_assert(count_role<D, eRole::key>() == 1, "a record has one key field");
        const cStatements& s = statements();
        qzBusinessDBObject::cClassInfo i{.class_name = std::string(D::source.class_name),
                                         .cmd_fetch_payload = s.fetch,
                                         .updatable_fields = s.updatable};
        if (!s.update.empty()) i.cmds_store_payload = {s.update};
        // Getters and setters of related data that by-name readers use.
        if constexpr (requires { D::add_accessors(i); }) D::add_accessors(i);
        return i;
    }
    template <class K>
    static qzPG2::cQuery fetch_query(const K& pk)
    {
        using key_type = typename std::tuple_element_t<key_index<D>(), fields_t<D>>::value_type;
        static_assert(std::is_convertible_v<K, key_type>, "the key has the type the key field declares");
        return qzPG2::cQuery(info().cmd_fetch_payload, qzPG2::cArgs{qzValue::cValue(key_type(pk))});
    }
    static std::optional<D> first(const qzPG2::cQueryResult& result)
    {
        if (!result.rows || result.rows->empty()) return std::nullopt;
        const qzPG2::cRow& row = result.rows->front();
        return D(qzBusinessDBObject::cRowBundle{.data = row, .idx = row.index(), .pk_field = statements().key});
    }
    template <class K>
    static D existing(std::optional<D> found, const K& pk)
    {
        if (!found)
            throw qzExceptions::NoSuchBusinessObjectError("[" + std::string(D::source.class_name) + ":" +
                                                          qzValue::cValue(pk).to_text() + "]: no such row");
        return std::move(*found);
    }
};

// ---- a row that is only read ------------------------------------------------------

// A row of a view that is read and never stored (a list of coded terms):
// the same declaration and accessors, without a business object. The key
// is optional; by-name readers use field().
template <class D>
class cRowRecord {
public:
    using cSelf = D;

    static const cStatements& statements()
    {
        static_assert(count_role<D, eRole::key>() + count_role<D, eRole::read_only>() == std::tuple_size_v<fields_t<D>>,
                      "a row that is only read has only a key and read-only fields");
        static const cStatements s = build_statements(D::source, facts_of<D>());
        return s;
    }
    // One object per row of a query of statements().select.
    static std::vector<D> from_result(const qzPG2::cQueryResult& result)
    {
        std::vector<D> out;
        if (!result.rows) return out;
        out.reserve(result.rows->size());
        for (const auto& row : *result.rows) out.emplace_back(row);
        return out;
    }

    template <cName N>
        requires declared_field<D, N>
    auto get() const
    {
        return read<D, N>(m_row);
    }
    // A declared field by name; qzExceptions::NoSuchBusinessObjectAttributeError
    // for any other name.
    const qzValue::cValue& field(std::string_view name) const
    {
        const auto& names = cLayoutOf<D>::names;
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (names[i] != name) continue;
            const std::size_t pos = m_row.index().positions(cLayoutOf<D>::layout)[i];
            if (pos == qzPG2::cColIndex::npos) throw_no_column(name);
            return m_row[pos];
        }
        throw qzExceptions::NoSuchBusinessObjectAttributeError("[" + std::string(D::source.class_name) +
                                                               "]: cannot access [" + std::string(name) + "]");
    }
    const qzPG2::cRow& row() const { return m_row; }

protected:
    explicit cRowRecord(qzPG2::cRow row) : m_row(std::move(row)) {}

private:
    qzPG2::cRow m_row;
};

}  // namespace qzRecord

// The typed accessors of one declared field: `name()` and, for an
// updatable field, `set_name(value)`. A name that is not declared does not
// compile, nor does a setter call on a field that is not updatable.
#define QZ_FIELD(name)                                                                   \
    auto name() const { return this->template get<#name>(); }                            \
    template <class V>                                                                   \
        requires qzRecord::settable_field<cSelf, #name, V>                               \
    void set_##name(V&& value)                                                           \
    {                                                                                    \
        this->template set<#name>(std::forward<V>(value));                               \
    }

// The reading accessor only, for a field whose class writes its own setter.
#define QZ_FIELD_READ(name) \
    auto name() const { return this->template get<#name>(); }
