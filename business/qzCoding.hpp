#pragma once
// Coded terms: the terms of the coding systems the database holds (LOINC
// names, ATC names, ...), with their code, the coding system's short and
// long name, the term's language (may be none) and the coding system's
// version, one row of ref.v_coded_terms each.
//
// Database errors reach the caller.

#include "qzPG2.hpp"

#include <optional>
#include <string>
#include <vector>

namespace qzCoding {

struct cCodedTermsQuery {
    // Only terms of these coding systems, each named by its short or its
    // long name; none: every system (an empty list matches nothing).
    std::optional<std::vector<std::string>> coding_systems{};
    // Only terms in these languages; terms without language are then left
    // out. None: every term.
    std::optional<std::vector<std::string>> languages{};
    // Columns of ref.v_coded_terms ("term, coding_system, code"); empty: no
    // order. An unknown column: std::invalid_argument.
    std::string order_by{};
};

// The rows of ref.v_coded_terms (term, code, coding_system,
// coding_system_long, lang, version) that the query selects, read by
// column name.
qzPG2::cRows get_coded_terms(const cCodedTermsQuery& query = {});

}  // namespace qzCoding
