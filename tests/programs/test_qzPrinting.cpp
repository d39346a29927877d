// Printing through the practice's script: where it is looked for, what it
// gets (job type and the file's full name, each one argument), and that its
// exit code decides.

#include "qzPrinting.hpp"
#include "qzProgramsTestSupport.hpp"
#include "qzTools.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace qzProgramsTest;

namespace qzPrinting_test {

class Printing : public ::testing::Test {
protected:
    Printing() : m_path("PATH", m_bin.path().string() + ":/usr/bin:/bin") {}

    // A print script that records its arguments into "<dir>/record" and exits
    // with $QZ_PRINT_EXIT (default 0).
    void plant_script(const fs::path& where)
    {
        fs::create_directories(where.parent_path());
        write_executable(where, "#!/bin/sh\nprintf '%s\\0' \"$@\" > '" + record().string() +
                                    "'\nexit ${QZ_PRINT_EXIT:-0}\n");
    }
    fs::path record() const { return m_work.path() / "record"; }
    std::vector<std::string> recorded() const { return split_nul(read_file(record())); }

    cTmpDir m_bin;
    cTmpDir m_work;
    cEnvVar m_path;
};

}  // namespace qzPrinting_test
using namespace qzPrinting_test;

TEST_F(Printing, ScriptGetsJobTypeAndFullFileNameAndItsExitCodeDecides)
{
    plant_script(m_bin.path() / "qz-print_doc");
    const fs::path file = m_work.path() / "Rezept für \"Anna\"; $HOME & co.pdf";
    write_file(file, "%PDF-1.4\n");

    EXPECT_TRUE(qzPrinting::print_file_by_shellscript(file, "medication_list"));
    EXPECT_EQ(recorded(), (std::vector<std::string>{"medication_list", file.string()}));

    // A relative name reaches the script as a full one.
    const fs::path old = fs::current_path();
    fs::current_path(m_work.path());
    const bool relative_ok = qzPrinting::print_file_by_shellscript(file.filename());
    fs::current_path(old);
    EXPECT_TRUE(relative_ok);
    EXPECT_EQ(recorded(), (std::vector<std::string>{"generic_document", file.string()}));

    cEnvVar fails("QZ_PRINT_EXIT", "1");
    EXPECT_FALSE(qzPrinting::print_file_by_shellscript(file, "generic_document"));
}

TEST_F(Printing, UnknownJobTypeIsWarnedAboutAndPrinted)
{
    plant_script(m_bin.path() / "qz-print_doc");
    testing::internal::CaptureStdout();
    const bool ok = qzPrinting::print_file_by_shellscript("/tmp/x.pdf", "fax_to_lab");
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(ok);
    EXPECT_EQ(out, "unregistered print job type <fax_to_lab>\n");
    EXPECT_EQ(recorded(), (std::vector<std::string>{"fax_to_lab", "/tmp/x.pdf"}));
}

TEST_F(Printing, CandidatesInOrder)
{
    // None anywhere: the last candidate is tried all the same, and fails.
    EXPECT_FALSE(qzPrinting::print_file_by_shellscript("/tmp/x.pdf"));
    EXPECT_FALSE(fs::exists(record()));

    // The ".bat" name is found through PATH as well.
    plant_script(m_bin.path() / "qz-print_doc.bat");
    EXPECT_TRUE(qzPrinting::print_file_by_shellscript("/tmp/x.pdf"));
    EXPECT_EQ(recorded().size(), 2u);
    fs::remove(m_bin.path() / "qz-print_doc.bat");
    fs::remove(record());

    // The "external-tools" directory beside the program's directory, which
    // may lie below a name a shell would read as code.
    qzTools::qzPaths paths;
    const fs::path old_base = paths.local_base_dir();
    const fs::path install = m_work.path() / "Programs(x86)&Co";
    paths.set_local_base_dir(install / "bin");
    plant_script(install / "external-tools" / "qz-print_doc");
    EXPECT_EQ(qzPrinting::print_script_candidates()[2], (install / "external-tools" / "qz-print_doc").string());
    EXPECT_TRUE(qzPrinting::print_file_by_shellscript("/tmp/y.pdf"));
    EXPECT_EQ(recorded(), (std::vector<std::string>{"generic_document", "/tmp/y.pdf"}));

    // One in PATH comes first.
    write_executable(m_bin.path() / "qz-print_doc", "#!/bin/sh\nexit 5\n");
    EXPECT_FALSE(qzPrinting::print_file_by_shellscript("/tmp/y.pdf"));
    paths.set_local_base_dir(old_base);
}
