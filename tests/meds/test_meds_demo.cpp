// The demo practice's medication: loaded over the demo persons, the record
// of its diabetic shows his current drugs and his latest vaccinations.

#include "test_meds_support.hpp"

#include "qzClinicalRecord.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using testing::HasSubstr;

namespace {

// Runs the demo server's SQL scripts on the fixture's owner connection and then reads the stored
// rows back through the clinical record. The loader sends one script at a time, and the test calls
// it in the order of the scripts' number prefixes before it looks up the patient. The key found by
// name opens the record, whose summary text and statistics are compared with what the scripts put
// in.
class MedsDemo : public qzMedsTest::cMedsFixture {
protected:
    // A demo file as the owner, as the demo server loads it.
    void load(const std::string& name)
    {
        // The path starts from this source file, so the working directory plays no part.
        const auto file = std::filesystem::path(__FILE__).parent_path() / ".." / ".." / "server" / "demo" / name;
        std::ifstream in(file);
        ASSERT_TRUE(in) << file;
        const std::string sql((std::istreambuf_iterator<char>(in)), {});
        // The whole script goes out as one PQexec call, whose result is that of the last
        // statement, or of the first that failed. The search path set in front means that a script
        // must name the schema of each table it uses.
        qzTestDb::cResult res(PQexec(_dbo.get(), ("SET search_path = pg_catalog, pg_temp;\n" + sql).c_str()));
        ASSERT_EQ(PQresultStatus(res.get()), PGRES_COMMAND_OK) << name << ": " << PQerrorMessage(_dbo.get());
    }
};

TEST_F(MedsDemo, TheDiabeticsSummaryListsHisMedicationAndVaccinations)
{
    // The medication comes last because it is loaded over the persons.
    for (const char* f : {"10_practice.sql", "30_workplace.sql", "50_staff.sql", "60_persons.sql", "70_medication.sql"})
        load(f);
    qzClinicalRecord::reset_func_ask_user();
    const auto hans = std::stoll(*dbo("SELECT id_identity FROM dem.names WHERE firstnames = 'Hans' "
                                      "AND lastnames = 'Müller' AND active"));
    qzClinicalRecord::cClinicalRecord emr(hans);
    const auto summary = emr.format_summary();
    EXPECT_THAT(summary, HasSubstr(" 3 active medications\n"
                                   "   Ramipril 5mg (Delix plus): 1-0-0\n"
                                   "   Metformin 1000mg (Glucophage): 1-0-1\n"
                                   "   Acetylsalicylsäure 100mg: 0-1-0\n"));
    EXPECT_THAT(summary, HasSubstr("\nVaccinations\n diphtheria (\u22112): "));
    EXPECT_THAT(summary, HasSubstr(" influenza (seasonal) (\u22111): "));
    EXPECT_THAT(summary, HasSubstr(" pertussis (\u22111): "));
    EXPECT_THAT(summary, HasSubstr("(generic tetanus-diphtheria vaccine \u00bbTD-4711\u00ab)\n"));
    // The sums above come to at least four (2 + 1 + 1), yet three vaccinations are counted: one
    // against several diseases is listed under each of them but counted once.
    EXPECT_EQ(emr.get_statistics().vaccinations, 3);
}

}  // namespace
