// The commands that start outside programs or open web pages, run from the
// menu with the stand-in programs of this folder on the search path: each
// gets exactly the address or nothing as its arguments; a missing program
// is told in the status line.

#include "qzCommandsTestSupport.hpp"

#include "qzI18N.hpp"
#include "qzMimeLib.hpp"
#include "qzToolsCommands.hpp"

#include <wx/statusbr.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#ifndef QZ_COMMANDS_STANDINS
#define QZ_COMMANDS_STANDINS "."
#endif

namespace {

using namespace qzCommandsTest;
namespace fs = std::filesystem;

class cToolsCommands : public cMenuFixture {
protected:
    void SetUp() override
    {
        cMenuFixture::SetUp();
        if (IsSkipped()) return;
        old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
        log = home / "standins.log";
        ::setenv("QZ_STANDIN_LOG", log.c_str(), 1);
    }
    void TearDown() override
    {
        if (!home.empty()) {
            ::setenv("PATH", old_path.c_str(), 1);
            ::unsetenv("QZ_STANDIN_LOG");
            qzMimeLib::forget_desktop_opener();
        }
        cMenuFixture::TearDown();
    }
    // Only the stand-ins named stay findable (a private copy on PATH).
    void standins(const std::vector<std::string>& programs)
    {
        const fs::path dir = home / "bin";
        fs::create_directories(dir);
        for (const auto& p : programs) fs::copy_file(fs::path(QZ_COMMANDS_STANDINS) / p, dir / p);
        ::setenv("PATH", dir.c_str(), 1);
        qzMimeLib::forget_desktop_opener();
    }
    // The lines the stand-ins wrote, once there are `n`.
    std::vector<std::string> lines(std::size_t n)
    {
        std::vector<std::string> out;
        qzGuiTest::pump_until(
            [&] {
                out.clear();
                std::ifstream in(log);
                for (std::string l; std::getline(in, l);) out.push_back(l);
                return out.size() >= n;
            },
            10000);
        return out;
    }
    std::string old_path;
    fs::path log;
};

TEST_F(cToolsCommands, WebPagesOpenInTheBrowserWithTheAddressAsOneArgument)
{
    standins({"xdg-open"});
    make_frame(true);
    const std::string wiki = qzToolsCommands::k_default_wiki;
    const std::pair<std::string, std::string> cases[] = {
        {"&Help > Quorel wiki", wiki},
        {"&Help > User manual (www)", wiki + "/bin/view/Quorel/QuorelManual#UserGuideInManual"},
        {"&Help > Menu reference (www)", wiki + "/bin/view/Quorel/MenuReference"},
        {"&Knowledge > Medical links (www)",
         wiki + "/bin/view/Quorel/MedicalContentLinks#AnchorLocaleI" + qzI18N::system_locale_level().language},
        {"&Help > Debugging ... > Bug tracker", qzToolsCommands::k_default_bug_tracker},
        {"&Knowledge > &Drug Resources > www.compendium.ch", qzToolsCommands::k_default_compendium},
    };
    std::vector<std::string> expected;
    for (const auto& [path, address] : cases) {
        run(path);
        expected.push_back("xdg-open [" + address + "]");
        EXPECT_EQ(lines(expected.size()), expected) << path;
    }
    // Another wiki from the configuration files.
    add_source("workbase", "[workplace]\nwiki = https://wiki.practice.lan/\n");
    run("&Help > Menu reference (www)");
    expected.push_back("xdg-open [https://wiki.practice.lan/bin/view/Quorel/MenuReference]");
    EXPECT_EQ(lines(expected.size()), expected);
}

TEST_F(cToolsCommands, WithoutABrowserTheStatusLineSaysSo)
{
    standins({});
    make_frame();
    cStatusTexts status;
    run("&Help > Quorel wiki");
    EXPECT_TRUE(status.contains(std::string("Cannot open [") + qzToolsCommands::k_default_wiki +
                                "]: no web browser found."));
}

TEST_F(cToolsCommands, ProgramsStartWhenFoundAndAreToldMissingOtherwise)
{
    {
        standins({});
        make_frame(true);
        cStatusTexts status;
        EXPECT_FALSE(item_at(menu("&Tools"), "DICOM viewer")->IsEnabled()) << "no viewer installed";
        run("&Help > Debugging ... > pgAdmin III");
        EXPECT_TRUE(status.contains("pgAdmin III not found."));
        frame->Destroy();
        qzGuiTest::pump_for(20);
    }
    standins({"pgadmin3", "aeskulap"});
    make_frame(true);
    auto* dicom = item_at(menu("&Tools"), "DICOM viewer");
    ASSERT_TRUE(dicom->IsEnabled());
    EXPECT_NE(from_wx(dicom->GetHelp()).find("(Aeskulap)"), std::string::npos) << from_wx(dicom->GetHelp());
    run("&Tools > DICOM viewer");
    EXPECT_EQ(lines(1), std::vector<std::string>{"aeskulap"});
    run("&Help > Debugging ... > pgAdmin III");
    EXPECT_EQ(lines(2), (std::vector<std::string>{"aeskulap", "pgadmin3"}));
}

}  // namespace
