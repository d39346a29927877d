#pragma once
// Sort orders that a caller chooses ("owner, workplace, option") for a
// query whose columns are fixed in code. The clause is rebuilt from the
// allowed column names and the fixed words ASC, DESC and NULLS FIRST / LAST, so caller text
// never reaches the statement.

#include <string>
#include <string_view>
#include <vector>

namespace qzSqlOrder {

// "ORDER BY owner, workplace DESC" for "owner, workplace desc", each
// column optionally followed by "nulls first" or "nulls last"; the empty
// text for an empty or blank order. std::invalid_argument for a column not
// in `columns` or any other word.
std::string order_by_clause(std::string_view order, const std::vector<std::string_view>& columns);

}  // namespace qzSqlOrder
