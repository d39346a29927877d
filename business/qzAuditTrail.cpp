/*
 * Reads the audit view in one read-only query over the connection it is given and maps every row
 * to an event by column position; a second function formats an event's two row versions for
 * display.
 */
#include "qzAuditTrail.hpp"

namespace qzAuditTrail {

namespace {

std::optional<std::int64_t> int_or_none(const qzValue::cValue& v)
{
    if (v.is_null()) return std::nullopt;
    return v.as_int();
}

std::string version_text(const std::optional<std::int64_t>& v) { return v ? std::to_string(*v) : "⌀"; }

}  // namespace

std::vector<cAuditEvent> get_audit_trail(const qzPG2::cConnectionPtr& owner_conn)
{
    auto r = qzPG2::run_ro_queries(
        {"select event_when, event_by, row_version_before, row_version_after, event_table, event, pk_audit "
         "from audit.v_audit_trail order by audit_when_ts, pk_audit"},
        {.link_obj = owner_conn});
    std::vector<cAuditEvent> out;
    out.reserve(r.rows->size());
    // The indexes follow the select list above, so a column added or moved there shifts them here
    // as well.
    for (const auto& row : *r.rows)
        out.push_back({row[0].text_or_empty(), row[1].text_or_empty(), int_or_none(row[2]), int_or_none(row[3]),
                       row[4].text_or_empty(), row[5].text_or_empty(), row[6].as_int()});
    return out;
}

std::string revisions_text(const cAuditEvent& event)
{
    return version_text(event.row_version_before) + " → " + version_text(event.row_version_after);
}

}  // namespace qzAuditTrail
