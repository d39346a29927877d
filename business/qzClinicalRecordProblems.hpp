#pragma once
// The problem list as the Notes page shows it, each problem with its row of
// the list (module qzClinicalRecord): one statement for the whole list.

#include "qzClinicalRecord.hpp"
#include "qzEMRStructItemsProblems.hpp"

#include <cstdint>
#include <vector>

namespace qzClinicalRecord {

struct cListedProblem {
    cProblemListRow row;
    qzEMRStructItems::cProblem problem;  // as cProblem::load_existing(row.key, row.potential) gives it
};
// read_problem_list with the problems themselves, no read per problem.
std::vector<cListedProblem> read_listed_problems(std::int64_t pk_patient, bool include_closed, bool include_irrelevant);
// The one statement of read_listed_problems.
qzPG2::cQuery problem_list_query(std::int64_t pk_patient, bool include_closed, bool include_irrelevant);

}  // namespace qzClinicalRecord
