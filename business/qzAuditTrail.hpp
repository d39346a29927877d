#pragma once
// The database's audit trail of changed and deleted record rows, as the
// database owner reads it (staff accounts have no right to it).

#include "qzPG2.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qzAuditTrail {

struct cAuditEvent {
    std::string when;  // as the server gives it, with its four-digit year
    std::string by;
    std::optional<std::int64_t> row_version_before;
    std::optional<std::int64_t> row_version_after;
    std::string table;
    std::string event;
    std::int64_t pk_audit = 0;
    bool operator==(const cAuditEvent&) const = default;
};

// Every event in the order they happened, over the owner's connection.
// Database work: for a worker; one caller at a time per connection.
std::vector<cAuditEvent> get_audit_trail(const qzPG2::cConnectionPtr& owner_conn);

// "3 → 4", with "⌀" for a version that is missing (a new or deleted row).
std::string revisions_text(const cAuditEvent& event);

}  // namespace qzAuditTrail
