// The list of the units of organisations through its dialog.

#include "qzOfficeTestSupport.hpp"

#include "qzListWidgets.hpp"
#include "qzOrganizationWidgets.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using qzGuiHelpers::from_wx;
using qzGuiTest::pump_until;

// Drives the dialog that lists organisational units, with one unit added by the test beside those
// already stored. The script's action runs while manage_org_units shows the dialog: it waits for
// the refresh, copies the rows out and closes the dialog. The rows are judged afterwards, so they
// live outside the action.
class OfficeOrgs : public qzOfficeTest::cOfficeFixture {};

TEST_F(OfficeOrgs, AUnitWithoutCategoryShowsItsOrganisationsAndTheListOffersNoChanges)
{
    // The unit is stored without a category of its own; its row is expected to open with Hospital,
    // the category of its organisation.
    qzTestDb::exec(owner.get(),
                   "INSERT INTO dem.org_unit (fk_org, description) SELECT pk, 'Nachtdienst' FROM dem.org "
                   "WHERE description = 'Klinikum St. Georg'");
    std::vector<std::string> rows;
    qzOfficeTest::cDialogScript script({[&](wxDialog& d) {
        auto& dlg = dynamic_cast<qzListWidgets::cGenericListSelectorDlg&>(d);
        EXPECT_EQ(from_wx(d.GetTitle()), "Showing organizational units.");
        ASSERT_TRUE(pump_until([&] { return !dlg.refresh_running() && dlg.list().GetItemCount() > 0; }, 10000));
        rows = qzOfficeTest::rows_of(dlg.list());
        for (const char* button : {"_BTN_new", "_BTN_edit", "_BTN_delete"})
            EXPECT_FALSE(qzGuiTest::find<wxButton>(&d, button)->IsShown()) << button;
        screenshot(&d, "office-org-units");
        d.EndModal(wxID_OK);
    }});
    qzOrganizationWidgets::manage_org_units(frame);
    EXPECT_TRUE(script.done());
    EXPECT_NE(std::find(rows.begin(), rows.end(), "Hospital | Klinikum St. Georg (Hospital) | Nachtdienst"), rows.end())
        << ::testing::PrintToString(rows);
    EXPECT_NE(std::find(rows.begin(), rows.end(), "Ward | Klinikum St. Georg (Hospital) | Innere Medizin, Station 4"),
              rows.end());
    // Ordered by organisation, then unit category and name.
    EXPECT_TRUE(std::is_sorted(rows.begin(), rows.end(), [](const std::string& a, const std::string& b) {
        // Drops the first column, then the cut at the bracket leaves the organisation: "Hospital |
        // Klinikum St. Georg (Hospital) | Nachtdienst" is compared as "Klinikum St. Georg". Units
        // of one organisation count as equal.
        auto org = [](const std::string& r) { return r.substr(r.find(" | ") + 3); };
        return org(a).substr(0, org(a).find(" (")) < org(b).substr(0, org(b).find(" ("));
    }));
}

}  // namespace
