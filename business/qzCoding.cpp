/*
 * Builds one SELECT over the coded terms from the optional filters of a cCodedTermsQuery and turns
 * its rows into cCodedTerm records. Filter values travel as named arguments; the order clause
 * becomes part of the SQL text, which is why it is made against the record's own list of orderable
 * fields.
 */
#include "qzCoding.hpp"

#include "qzLog2.hpp"
#include "qzSqlOrder.hpp"

namespace qzCoding {

using qzPG2::cArgs;
using qzPG2::cQuery;
using qzValue::cValue;

namespace {

const qzLog2::cLogger _log("qz.coding");

qzValue::cArray text_array(const std::vector<std::string>& texts)
{
    qzValue::cArray a;
    a.items.reserve(texts.size());
    for (const auto& t : texts) a.items.emplace_back(t);
    return a;
}

}  // namespace

std::vector<cCodedTerm> get_coded_terms(const cCodedTermsQuery& query)
{
    const auto& statements = cCodedTerm::statements();
    const std::string order = qzSqlOrder::order_by_clause(query.order_by, statements.orderable);
    std::string sql = statements.select;
    qzPG2::cNamedArgs args;
    std::vector<std::string> where;
    if (query.coding_systems) {
        // One list for both names.
        where.emplace_back("(coding_system = ANY (%(systems)s::text[]) "
                           "OR coding_system_long = ANY (%(systems)s::text[]))");
        args["systems"] = text_array(*query.coding_systems);
    }
    if (query.languages) {
        where.emplace_back("lang = ANY (%(langs)s::text[])");
        args["langs"] = text_array(*query.languages);
    }
    // The first condition opens the WHERE, the second is joined by AND; with no filter the select
    // stays as it is. The parentheses around the OR above matter here: without them the AND would
    // bind to the long-name half only.
    for (std::size_t n = 0; n < where.size(); ++n) sql += (n == 0 ? " WHERE " : " AND ") + where[n];
    if (!order.empty()) sql += " " + order;
    auto terms = cCodedTerm::from_result(qzPG2::run_ro_queries({cQuery(sql, cArgs(std::move(args)))}));
    _log.debug("{} coded terms", terms.size());
    return terms;
}

}  // namespace qzCoding
