#include "qzDataMining.hpp"

#include "qzLog2.hpp"
#include "qzPG2.hpp"
#include "qzTools.hpp"
#include "qzUnitOfWork.hpp"

#include <stdexcept>

namespace qzDataMining {

using qzPG2::cArgs;
using qzPG2::cQuery;

namespace {

const qzLog2::cLogger _log("qz.reports");

}  // namespace

bool report_exists(const std::string& name)
{
    auto result = qzPG2::run_ro_queries(
        {cQuery("SELECT EXISTS (SELECT 1 FROM cfg.report_query WHERE label = %(label)s::text)",
                cArgs{{"label", name}})});
    return result.rows && !result.rows->empty() && result.rows->front()[0].as_bool();
}

bool save_report_definition(const std::string& name, const std::string& query, bool overwrite)
{
    if (qzTools::is_blank(name)) throw std::invalid_argument("a report needs a name");
    if (qzTools::is_blank(query)) throw std::invalid_argument("a report needs a query");
    const cArgs args{{"label", name}, {"cmd", query}};
    if (!overwrite) {
        // One statement: a report saved meanwhile under that name by
        // another workstation is not doubled (the transaction is
        // serializable, one of the two fails).
        auto result = qzPG2::run_rw_queries(
            {cQuery("INSERT INTO cfg.report_query (label, cmd) SELECT %(label)s::text, %(cmd)s::text "
                    "WHERE NOT EXISTS (SELECT 1 FROM cfg.report_query WHERE label = %(label)s::text) RETURNING pk",
                    args)},
            {.return_data = true});
        const bool stored = result.rows && !result.rows->empty();
        if (!stored) _log.info("report [{}] exists, not overwritten", name);
        return stored;
    }
    qzUnitOfWork::cUnitOfWork unit;
    unit.run_or_throw({cQuery("DELETE FROM cfg.report_query WHERE label = %(label)s::text", args),
                       cQuery("INSERT INTO cfg.report_query (label, cmd) VALUES (%(label)s::text, %(cmd)s::text)",
                              args)});
    unit.commit_or_throw();
    return true;
}

bool delete_report_definition(const std::string& name)
{
    qzPG2::run_rw_queries(
        {cQuery("DELETE FROM cfg.report_query WHERE label = %(label)s::text", cArgs{{"label", name}})});
    return true;
}

}  // namespace qzDataMining
