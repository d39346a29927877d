/*
 * Builds an ORDER BY clause by cutting the order at commas and each part into words, then matching
 * these in turn against the allowed columns, a direction and a NULLS placement, and throws at the
 * first part that does not fit.
 */
#include "qzSqlOrder.hpp"

#include "qzTools.hpp"

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace qzSqlOrder {

namespace {

std::vector<std::string> words_of(std::string_view part)
{
    std::vector<std::string> words;
    std::string word;
    for (char c : part) {
        if (std::isspace(static_cast<unsigned char>(c))) {
            if (!word.empty()) words.push_back(std::move(word));
            // A moved-from string has no guaranteed content, so it is emptied before the next
            // word.
            word.clear();
        } else {
            word += c;
        }
    }
    if (!word.empty()) words.push_back(std::move(word));
    return words;
}

}  // namespace

std::string order_by_clause(std::string_view order, const std::vector<std::string_view>& columns)
{
    std::string clause;
    // Without this return a blank order would reach the loop as a part without words and be
    // refused.
    if (qzTools::trim_ascii(order).empty()) return clause;
    std::size_t start = 0;
    for (;;) {
        auto comma = order.find(',', start);
        auto part = order.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        auto words = words_of(part);
        auto refuse = [&part] { throw std::invalid_argument("cannot sort by [" + std::string(part) + "]"); };
        if (words.empty() || words.size() > 4) refuse();
        // Only the caller's word is lowered, so an entry of `columns` with capitals can never
        // match.
        auto col = std::find(columns.begin(), columns.end(), qzTools::lower_ascii(words[0]));
        if (col == columns.end()) throw std::invalid_argument("cannot sort by unknown column [" + words[0] + "]");
        clause += clause.empty() ? "ORDER BY " : ", ";
        clause += *col;
        std::size_t next = 1;
        if (next < words.size()) {
            auto dir = qzTools::lower_ascii(words[next]);
            if (dir == "asc" || dir == "desc") {
                clause += dir == "asc" ? " ASC" : " DESC";
                ++next;
            }
        }
        // Where NULLs go: "nulls first" or "nulls last", and nothing else.
        if (next < words.size()) {
            // Exactly two words must remain: "owner desc nulls last" has 4 with next at 2, "owner
            // nulls last" has 3 with next at 1.
            if (words.size() - next != 2 || qzTools::lower_ascii(words[next]) != "nulls") refuse();
            auto where = qzTools::lower_ascii(words[next + 1]);
            if (where != "first" && where != "last") refuse();
            clause += where == "first" ? " NULLS FIRST" : " NULLS LAST";
        } else if (words.size() > next) {
            refuse();
        }
        if (comma == std::string_view::npos) break;
        // After a trailing comma start equals the length, which substr allows; the empty part is
        // then refused.
        start = comma + 1;
    }
    return clause;
}

}  // namespace qzSqlOrder
