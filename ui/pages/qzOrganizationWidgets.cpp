/*
 * Turns organizational units into list rows and shows them in a modal single-selection list, which
 * gets its rows from a refresh query.
 */
#include "qzOrganizationWidgets.hpp"

#include "qzI18N.hpp"

namespace qzOrganizationWidgets {

using qzI18N::tr;

qzListWidgets::cListItems org_unit_items(const std::vector<qzOrganization::cOrgUnit>& units)
{
    qzListWidgets::cListItems items;
    items.data.emplace();
    for (const auto& u : units) {
        const std::string org_category = u.l10n_organization_category().value_or("");
        // A unit of category "Ward" in a "Hospital" shows "Ward"; without a category of its own it
        // shows "Hospital", and with neither the column is empty.
        items.rows.push_back(qzListWidgets::cRow{std::vector<std::string>{
            u.l10n_unit_category().value_or(org_category), u.organization() + " (" + org_category + ")", u.unit()}});
        // Row and unit are appended together, so both stand at the same index.
        items.data->emplace_back(u);
    }
    return items;
}

void manage_org_units(wxWindow* parent)
{
    qzListWidgets::get_choices_from_list<qzOrganization::cOrgUnit>({
        .parent = parent,
        .msg = tr("\nUnits (sites, parts, departments, branches, ...) of organizations registered in Quorel.\n"),
        .caption = tr("Showing organizational units."),
        .columns = std::vector<std::string>{tr("Category"), tr("Organization"), tr("Organizational Unit")},
        .single_selection = true,
        .refresh_query =
            [] { return org_unit_items(qzOrganization::get_org_units("organization, l10n_unit_category, unit")); },
    });
}

}  // namespace qzOrganizationWidgets
