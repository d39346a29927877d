// The demo practice of server/demo: its files load, as server/demo.sh loads
// them, into a fresh database, and give what the run command promises: a
// workplace, staff, and persons with everything needed to search for them
// and make them the active patient.

#include "test_qzPersonSupport.hpp"

#include "qzDataMining.hpp"
#include "qzPersonSearch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

namespace demo_data_test {

namespace fs = std::filesystem;

// Loads the demo files anew for each test, on top of what the person fixture sets up, so the tests
// don't depend on each other's order.
class DemoData : public qzPersonTest::cPersonFixture {
protected:
    void SetUp() override
    {
        qzPersonTest::cPersonFixture::SetUp();
        // A failed ASSERT in the base set-up ends only that function, so without this check the
        // files would be loaded into a half-prepared fixture.
        if (HasFatalFailure()) return;
        load_demo_files();
    }

    // In name order, as the owner, in one transaction.
    void load_demo_files()
    {
        // Found from the path of this source file, so the test doesn't depend on the directory it
        // is started in.
        const fs::path dir = fs::path(__FILE__).parent_path() / ".." / ".." / "server" / "demo";
        std::vector<fs::path> files;
        for (const auto& e : fs::directory_iterator(dir))
            if (e.path().extension() == ".sql") files.push_back(e.path());
        // A directory is listed in no particular order, and later files may build on earlier ones.
        std::sort(files.begin(), files.end());
        ASSERT_FALSE(files.empty()) << dir;
        dbo("BEGIN");
        for (const auto& f : files) {
            std::ifstream in(f);
            std::stringstream sql;
            // The search path is set again before each file, so a file can't rely on one that an
            // earlier file left behind and has to name its schemas.
            sql << "SET search_path = pg_catalog, pg_temp;\n" << in.rdbuf();
            // PQexec runs the whole file as one string, stops at the first error and returns just
            // the last result. A file must therefore end in a statement that returns no rows, or
            // the status would not be PGRES_COMMAND_OK.
            qzTestDb::cResult r(PQexec(_dbo.get(), sql.str().c_str()));
            ASSERT_EQ(PQresultStatus(r.get()), PGRES_COMMAND_OK) << f << ": " << PQerrorMessage(_dbo.get());
        }
        dbo("COMMIT");
    }

    // Goes through the program's own search, not through SQL. A set is returned, so the order of
    // the hits doesn't matter, but two persons of the same name would count as one.
    std::set<std::string> names_found(const std::string& term)
    {
        std::set<std::string> out;
        auto persons = qzPersonSearch::cPatientSearcher_SQL().get_identities(term);
        for (auto& p : persons.value())
            out.insert(p.read_field("firstnames").as_text() + " " + p.read_field("lastnames").as_text());
        return out;
    }
};

}  // namespace demo_data_test
using namespace demo_data_test;

TEST_F(DemoData, APracticeWithAWorkplaceStaffAndPersonsToSearch)
{
    EXPECT_EQ(dbo_column("SELECT workplace FROM cfg.v_cfg_opts_str_array "
                         "WHERE option = 'tarvospace.notebook.plugin_load_order'"),
              std::vector<std::string>{"Local Default"});
    EXPECT_EQ(count("SELECT count(*) FROM dem.staff"), 2);

    // Every patient has what the patient header and the search show.
    const std::string patients = "FROM dem.identity i WHERE NOT EXISTS (SELECT 1 FROM dem.staff s WHERE s.fk_identity = i.pk)";
    EXPECT_GE(count("SELECT count(*) " + patients), 36);
    // Counts the patients who lack something, so 0 means each is complete. The minimum checked
    // before it keeps an empty table from passing.
    EXPECT_EQ(count("SELECT count(*) " + patients +
                    " AND (i.dob IS NULL OR NOT EXISTS (SELECT 1 FROM dem.names n WHERE n.id_identity = i.pk AND n.active)"
                    " OR NOT EXISTS (SELECT 1 FROM dem.lnk_person_org_address a WHERE a.id_identity = i.pk)"
                    " OR NOT EXISTS (SELECT 1 FROM dem.lnk_identity2comm c WHERE c.fk_identity = i.pk)"
                    " OR NOT EXISTS (SELECT 1 FROM dem.lnk_identity2ext_id x WHERE x.id_identity = i.pk))"),
              0);
    // Grouped by origin as well, since two issuers may give out the same number.
    EXPECT_EQ(count("SELECT count(*) FROM (SELECT external_id FROM dem.lnk_identity2ext_id "
                    "GROUP BY fk_origin, external_id HAVING count(*) > 1) d"),
              0)
        << "no identifier is given to two persons";

    // What the demo file's comments promise to a user trying the search.
    EXPECT_EQ(names_found("müller"),
              (std::set<std::string>{"Hans Müller", "Grete Mueller", "Jonas Muller", "Eva Myller"}));
    // This term and the next find a person whose displayed name doesn't contain them, so the
    // search must look beyond that name.
    EXPECT_EQ(names_found("Hansen"), std::set<std::string>{"Lotte Berg"});
    EXPECT_EQ(names_found("Fritz"), std::set<std::string>{"Friedrich Lange"});
    EXPECT_EQ(names_found("Vogel; 1930-03-02; 2019-07-14"), std::set<std::string>{"Theodor Vogel"});
    EXPECT_EQ(names_found("#K-1001").size(), 1u);
}

TEST_F(DemoData, TheSavedReportsRunForThePracticeAndOneListsPatientsToActivate)
{
    const auto labels = dbo_column("SELECT label FROM cfg.report_query ORDER BY label");
    ASSERT_GE(labels.size(), 2u);
    int with_patients = 0;
    for (const auto& label : labels) {
        SCOPED_TRACE(label);
        const auto cmd = dbo("SELECT cmd FROM cfg.report_query WHERE label = $1", {label});
        ASSERT_TRUE(cmd.has_value());
        // As the report page runs it, with the practice account's rights.
        const auto report = qzDataMining::run_report(*cmd);
        EXPECT_FALSE(report.rows.empty()) << "the demo data give every report rows";
        EXPECT_FALSE(report.cut);
        const auto at = std::find(report.columns.begin(), report.columns.end(), "pk_patient");
        // A report without a pk_patient column is fine but can't lead to a patient, so it is not
        // counted; at least one report must have the column.
        if (at == report.columns.end()) continue;
        ++with_patients;
        // The position of the column name is also the position of its value in each row.
        const auto column = static_cast<std::size_t>(at - report.columns.begin());
        for (const auto& row : report.rows)
            EXPECT_EQ(count("SELECT count(*) FROM dem.identity WHERE pk = $1", {row[column].to_text()}), 1)
                << "each row names a person of the practice";
    }
    EXPECT_GE(with_patients, 1);
}
