#pragma once
// Coded terms: the terms of the coding systems the database holds (LOINC
// names, ATC names, ...), with their code, the coding system's short and
// long name, the term's language (may be none) and the coding system's
// version, one row of ref.v_coded_terms each.
//
// Database errors reach the caller.

#include "qzPG2.hpp"
#include "qzRecord.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace qzCoding {

// One row of ref.v_coded_terms, also readable by column name (field()).
class cCodedTerm : public qzRecord::cRowRecord<cCodedTerm> {
public:
    static constexpr qzRecord::cSource source{.class_name = "cCodedTerm", .view = "ref.v_coded_terms"};
    static constexpr auto fields = std::tuple{
        qzRecord::read_only<"term", std::string>(),
        qzRecord::read_only<"code", std::string>(),
        qzRecord::read_only<"coding_system", std::string>(),
        qzRecord::read_only<"coding_system_long", std::string>(),
        qzRecord::read_only<"lang", std::optional<std::string>>(),
        qzRecord::read_only<"version", std::string>(),
        qzRecord::read_only<"pk_data_source", std::int64_t>()};
    QZ_FIELD_READ(term)
    QZ_FIELD_READ(code)
    QZ_FIELD_READ(coding_system)
    QZ_FIELD_READ(coding_system_long)
    QZ_FIELD_READ(lang)
    QZ_FIELD_READ(version)
    QZ_FIELD_READ(pk_data_source)

    explicit cCodedTerm(qzPG2::cRow row) : cRowRecord(std::move(row)) {}
};

struct cCodedTermsQuery {
    // Only terms of these coding systems, each named by its short or its
    // long name; none: every system (an empty list matches nothing).
    std::optional<std::vector<std::string>> coding_systems{};
    // Only terms in these languages; terms without language are then left
    // out. None: every term.
    std::optional<std::vector<std::string>> languages{};
    // Fields of cCodedTerm ("term, coding_system, code"); empty: no order.
    // An unknown one: std::invalid_argument.
    std::string order_by{};
};

// The coded terms the query selects.
std::vector<cCodedTerm> get_coded_terms(const cCodedTermsQuery& query = {});

}  // namespace qzCoding
