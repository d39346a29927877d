// The browser of coded terms: what the filters let through, the columns of
// a row, and that the dialog offers no way to change anything.

#include "test_emr_support.hpp"

#include "qzCodingWidgets.hpp"
#include "qzMainMenu.hpp"

#include <wx/button.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace {

using qzEMRGuiTest::cDialogScript;
using qzEMRGuiTest::cEMRGuiFixture;
using qzGuiHelpers::from_wx;

// Fills two code tables with three terms from three coding systems, opens the browser of coded
// terms as a modal dialog and compares what its list shows with literal rows. SetUp writes the
// terms, then each test calls browse(), which copies the dialog's contents into a cShown and hands
// it back. The copying is done by a script that runs while the dialog is modal, so it has to be in
// place before the call that opens the dialog. The tests do their comparing after the dialog has
// been closed.
class cCodedTermsBrowser : public cEMRGuiFixture {
protected:
    void SetUp() override
    {
        cEMRGuiFixture::SetUp();
        // A skip in the base ends the base's own function and no more, so it has to be asked for
        // here, before the inserts run.
        if (IsSkipped()) return;
        // Two systems in the ATC table (one without language) and one in
        // LOINC's, so that a filter has to pick rows of both tables.
        auto source = [&](const std::string& s, const std::string& l, const std::string& lang) {
            // NULLIF stores an empty language as NULL, which is how ATC-L comes to have none. The
            // new key comes back as text, ready to be a parameter of the term inserts.
            return *dbo("INSERT INTO ref.data_source (name_short, name_long, version, lang) "
                        "VALUES ($1, $2, '2026', NULLIF($3, '')) RETURNING pk",
                        {s, l, lang});
        };
        const auto atc = source("ATC", "Anatomical Therapeutic Chemical", "en");
        const auto atc_local = source("ATC-L", "Local drug classes", "");
        const auto loinc = source("LOINC", "Logical Observation Identifiers", "en");
        dbo("INSERT INTO ref.atc (fk_data_source, code, term) VALUES ($1, 'N02BE01', 'paracetamol'), "
            "($2, 'L-7', 'beta blockers')",
            {atc, atc_local});
        dbo("INSERT INTO ref.loinc (fk_data_source, code, term) VALUES ($1, '2345-7', 'glucose')", {loinc});
    }

    // The dialog's rows as shown, and whether the OK button is hidden.
    struct cShown {
        std::vector<std::vector<std::string>> rows;
        std::vector<std::string> columns;
        // Starts as true, so a script that gives up before it reaches the button makes the check
        // for a hidden one fail.
        bool ok_shown = true;
        std::string title;
    };
    // Without a value in systems the browser gets no filter. An empty screenshot name means that
    // no picture is taken.
    cShown browse(const std::optional<std::vector<std::string>>& systems, int expected_rows,
                  const std::string& screenshot = {})
    {
        cShown shown;
        cDialogScript script({{.later = [&](wxDialog& dialog) {
            auto* dlg = dynamic_cast<qzListWidgets::cGenericListSelectorDlg*>(&dialog);
            if (dlg == nullptr) {
                ADD_FAILURE() << "not a list dialog";
                // Each way out of the script has to end the dialog, or the modal call below would
                // not return.
                dialog.EndModal(wxID_CANCEL);
                return;
            }
            // A wrong number of rows is noted without leaving the script, so the rows that did
            // come are still copied and the dialog is still closed.
            if (!qzEMRGuiTest::wait_for_rows(*dlg, expected_rows))
                ADD_FAILURE() << "rows: " << dlg->list().GetItemCount();
            auto& list = dlg->list();
            for (int c = 0; c < list.GetColumnCount(); ++c) {
                wxListItem item;
                item.SetMask(wxLIST_MASK_TEXT);
                list.GetColumn(c, item);
                shown.columns.push_back(from_wx(item.GetText()));
            }
            for (long i = 0; i < list.GetItemCount(); ++i) {
                std::vector<std::string> row;
                for (int c = 0; c < list.GetColumnCount(); ++c) row.push_back(from_wx(list.GetItemText(i, c)));
                shown.rows.push_back(row);
            }
            auto* ok = wxDynamicCast(dialog.FindWindow(wxID_OK), wxButton);
            // A dialog without an OK button counts the same as one that hides it.
            shown.ok_shown = ok != nullptr && ok->IsShown();
            shown.title = from_wx(dialog.GetTitle());
            if (!screenshot.empty()) {
                const std::filesystem::path dir = QZ_TEST_ARTEFACT_DIR;
                std::filesystem::create_directories(dir);
                EXPECT_TRUE(qzMainMenu::save_screenshot(&dialog, dir / screenshot));
            }
            dialog.EndModal(wxID_CANCEL);
        }}});
        qzCodingWidgets::browse_coded_terms(frame(), systems);
        return shown;
    }
};

TEST_F(cCodedTermsBrowser, TwoSystemsByShortOrLongNameListOnlyTheirTermsInOrder)
{
    // One filter is a long name and the other a short one. ATC matches neither, so paracetamol
    // stays out although it shares a table with the beta blockers.
    const auto shown = browse(std::vector<std::string>{"Local drug classes", "LOINC"}, 2);
    EXPECT_EQ(shown.title, "Showing coded terms.");
    EXPECT_EQ(shown.columns,
              (std::vector<std::string>{"Term", "Code", "System", "Language", "Version", "Coding system details"}));
    // By term; a term without language has an empty column.
    EXPECT_EQ(shown.rows, (std::vector<std::vector<std::string>>{
                              {"beta blockers", "L-7", "ATC-L", "", "2026", "Local drug classes"},
                              {"glucose", "2345-7", "LOINC", "en", "2026", "Logical Observation Identifiers"}}));
    EXPECT_FALSE(shown.ok_shown) << "a browser, closed with its cancel button";
}

TEST_F(cCodedTermsBrowser, WithoutFiltersEverySystemIsListed)
{
    // Glucose comes from the other table and yet belongs between the two ATC terms, so the order
    // by term has to span both tables.
    const auto shown = browse(std::nullopt, 3, "coded-terms.png");
    std::vector<std::string> terms;
    for (const auto& r : shown.rows) terms.push_back(r[0]);
    EXPECT_EQ(terms, (std::vector<std::string>{"beta blockers", "glucose", "paracetamol"}));
}

}  // namespace
