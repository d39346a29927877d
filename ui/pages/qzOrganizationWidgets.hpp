#pragma once
// The read-only overview of the units of organisations (sites, branches,
// departments, laboratories): category, organisation and unit. Read on the
// task runner.

#include "qzListWidgets.hpp"
#include "qzOrganization.hpp"

#include <vector>

class wxWindow;

namespace qzOrganizationWidgets {

// The list's rows: the unit's category (else the organisation's), the
// organisation with its category in parentheses, the unit's name.
qzListWidgets::cListItems org_unit_items(const std::vector<qzOrganization::cOrgUnit>& units);

// The list dialog, modal; a row chosen with OK has no effect.
void manage_org_units(wxWindow* parent);

}  // namespace qzOrganizationWidgets
