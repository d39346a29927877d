/*
 * Turns the declared fields of a record class into its SQL: a select on the view, a fetch by key
 * and, where a table is named, an update guarded by the row version. One pass over the fields
 * sorts them by role into column lists, assignments and returned expressions; the statements are
 * then joined from these. Declarations that cannot work are refused with std::logic_error, before
 * any row is read with them.
 */
#include "qzRecord.hpp"

#include "qzPG2Once.hpp"

#include <fmt/ranges.h>

#include <stdexcept>

namespace qzRecord {

namespace {

std::string placeholder(std::string_view name)
{
    return fmt::format("%({})s", name);
}

// The expression with "{}" as the field's own argument.
std::string expression(const cFieldFacts& f)
{
    const std::string arg = placeholder(f.name);
    if (f.value.empty()) return arg;
    std::string out(f.value);
    // The search resumes behind the inserted argument, so inserted text is never scanned again.
    // For a field organization, "{}::text" becomes "%(organization)s::text".
    for (auto at = out.find("{}"); at != std::string::npos; at = out.find("{}", at + arg.size()))
        out.replace(at, 2, arg);
    return out;
}

std::string_view column_of(const cFieldFacts& f)
{
    return f.column.empty() ? f.name : f.column;
}

[[noreturn]] void refuse(const cSource& source, const std::string& why)
{
    throw std::logic_error(fmt::format("[{}]: declaration {}", source.class_name, why));
}

}  // namespace

void throw_null(std::string_view class_name, std::string_view field)
{
    throw qzValue::cKindError(fmt::format("[{}]: field [{}] is NULL, declared NOT NULL", class_name, field));
}

void throw_no_column(std::string_view field)
{
    throw std::out_of_range(fmt::format("no column [{}]", field));
}

cStatements build_statements(const cSource& source, const std::vector<cFieldFacts>& fields)
{
    cStatements s;
    const cFieldFacts* key = nullptr;
    const cFieldFacts* version = nullptr;
    std::vector<std::string> sets;
    std::vector<std::string> returning;
    for (const auto& f : fields) {
        // The lists keep views of the names, not copies, so the names must outlive the returned
        // statements.
        s.columns.push_back(f.name);
        switch (f.role) {
        case eRole::key:
            if (key) refuse(source, "has two keys");
            key = &f;
            break;
        case eRole::updatable:
            // Falls through because an updatable field is stored too; only this list makes it
            // writable by name.
            s.updatable.emplace_back(f.name);
            [[fallthrough]];
        case eRole::stored: sets.push_back(fmt::format("{} = {}", column_of(f), expression(f))); break;
        case eRole::version:
            if (version) refuse(source, "has two row versions: the update stores one table");
            version = &f;
            break;
        case eRole::returned:
            returning.push_back(f.value.empty() && f.column.empty()
                                    ? std::string(f.name)
                                    : fmt::format("{} AS {}", f.value.empty() ? f.column : f.value, f.name));
            break;
        case eRole::read_only: break;
        }
        if (f.role != eRole::version) s.orderable.push_back(f.name);
    }
    s.select = fmt::format("SELECT {} FROM {}", fmt::join(s.columns, ", "), source.view);
    if (key) {
        s.key = std::string(key->name);
        s.fetch = fmt::format("{} WHERE {} = %s", s.select, key->name);
        // A row is read back by its key after each write of it, and again
        // when it changed elsewhere: prepared once per connection.
        qzPG2::prepared_once(qzPG2::cQuery(s.fetch));
    }

    if (source.table.empty()) {
        if (!sets.empty() || version || !returning.empty()) refuse(source, "stores fields but names no table");
        return s;
    }
    if (!key) refuse(source, "names a table but no key");
    if (!version) refuse(source, "names a table but not its row version");
    if (sets.empty()) refuse(source, "names a table but stores no field");
    // The table's key column is compared here, while the fetch uses the view's name for it: "pk =
    // %(pk_org)s AND xmin = %(xmin_org)s". A row changed since it was read has another xmin, so
    // the update matches nothing and returns no row.
    std::string where = fmt::format("{} = {} AND xmin = {}", column_of(*key), placeholder(key->name),
                                    placeholder(version->name));
    if (!source.condition.empty()) where += fmt::format(" AND ({})", source.condition);
    // The update itself changes xmin; returning the new one gives the next save a version that
    // matches.
    returning.insert(returning.begin(), fmt::format("xmin AS {}", version->name));
    s.update = fmt::format("UPDATE {} SET {} WHERE {} RETURNING {}", source.table, fmt::join(sets, ", "), where,
                           fmt::join(returning, ", "));
    qzPG2::prepared_once(qzPG2::cQuery(s.update));
    return s;
}

}  // namespace qzRecord
