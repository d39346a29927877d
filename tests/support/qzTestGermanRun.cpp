// A test program started with --qz-test-german runs all its tests on a
// German workstation with the client's German catalog: its tests then check
// the German texts (longer than the English ones) as they check the English.
#include "qzTestGermanCatalog.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>


namespace {

class cGermanRun : public ::testing::Environment {
public:
    void SetUp() override
    {
        m_german = std::make_unique<qzTestGermanCatalog::cGuard>();
        if (!m_german->locale_active()) GTEST_SKIP() << qzTestGermanCatalog::skip_reason;
        // The locale is there: a missing catalog is a fault of the build.
        ASSERT_TRUE(m_german->active()) << "the German catalog was not found under "
                                        << qzTestGermanCatalog::client_program().parent_path() / "po";
    }
    void TearDown() override { m_german.reset(); }

private:
    std::unique_ptr<qzTestGermanCatalog::cGuard> m_german;
};

// Read before main: the flag is the program's own, not GoogleTest's.
bool started_german()
{
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    const std::string args(std::istreambuf_iterator<char>(in), {});
    return args.find(std::string("--qz-test-german") + '\0') != std::string::npos;
}

[[maybe_unused]] const bool registered =
    started_german() && ::testing::AddGlobalTestEnvironment(new cGermanRun) != nullptr;


}  // namespace
