#pragma once
// The ATC catalogue with its defined daily doses: look-ups of codes by
// name, the DDD of a code, the catalogue list, the spreading of a known
// code to same-named items of the drug catalogue, and the import of a new
// catalogue from a descriptor (INI) and a CSV data file.
//
// Logger "qz.atc". Database errors reach the caller.

#include "qzPG2.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qzUnitOfWork {
class cUnitOfWork;
}

namespace qzATC {

// Rows (atc_code, is_group_code, pk_data_source), one per distinct code,
// ordered by code, from the catalogue's terms and the names of substances
// and drugs (the latter two with null group flag and source). Exact: equal
// in any case; fuzzy: contained in any case.
qzPG2::cRows text2atc(std::string_view text, bool fuzzy = false);

// Rows (ddd, unit) of the code with a DDD, at most one.
qzPG2::cRows atc2ddd(std::string_view atc);

// All rows of ref.v_atc; `order_by` names columns of that view.
qzPG2::cRows get_reference_atcs(const std::string& order_by = "atc, term, lang");

// Sets the code in every same-named (any case) substance and drug that has
// none, in a unit of its own or in the caller's; without a code a unique
// exact catalogue match is used. The code used, or none (unknown or
// ambiguous name).
std::optional<std::string> propagate_atc(std::string_view substance, const std::optional<std::string>& atc);
std::optional<std::string> propagate_atc(qzUnitOfWork::cUnitOfWork& unit, std::string_view substance,
                                         const std::optional<std::string>& atc);

// The DDD text of the data file split into its parts; all but the comment
// empty when the text has no recognisable DDD.
struct cDDDParts {
    std::string ddd;
    std::string unit;
    std::string route;
    std::string comment;
    bool operator==(const cDDDParts&) const = default;
};
cDDDParts split_ddd_text(std::string_view text);

// Imports the catalogue that the descriptor file describes (group "atc":
// data file, version, language, description, url, long name, short name).
// Everything is written in one unit of work on `conn` (a read-write
// connection of the database owner): the data-source row is replaced, the
// file goes through ref.atc_staging into ref.atc. Any failure rolls it all
// back and is thrown, leaving the previous catalogue as it was. True.
bool atc_import(const std::filesystem::path& cfg_fname, const qzPG2::cConnectionPtr& conn);

}  // namespace qzATC
