#pragma once
// Sort orders that a caller chooses ("owner, workplace, option") for a
// query whose columns are fixed in code. The clause is rebuilt from the
// allowed column names and the fixed words ASC and DESC, so caller text
// never reaches the statement.

#include <string>
#include <string_view>
#include <vector>

namespace qzSqlOrder {

// "ORDER BY owner, workplace DESC" for "owner, workplace desc"; the empty
// text for an empty or blank order. std::invalid_argument for a column not
// in `columns` or any other word.
std::string order_by_clause(std::string_view order, const std::vector<std::string_view>& columns);

}  // namespace qzSqlOrder
