// Test main for GUI tests: initialises wx, turns wx asserts into test
// failures, skips everything without a display and destroys the top-level
// windows a test leaves behind.
#include <gtest/gtest.h>

#include <wx/app.h>
#include <wx/init.h>
#include <wx/toplevel.h>

#include <cstdlib>

namespace {

void assert_to_failure(const wxString& file, int line, const wxString& func, const wxString& cond,
                       const wxString& msg)
{
    ADD_FAILURE_AT(file.utf8_str(), line) << "wx assert in " << func.utf8_str() << ": "
                                          << cond.utf8_str() << " " << msg.utf8_str();
}

class cTopLevelCleanup : public ::testing::EmptyTestEventListener {
    void OnTestEnd(const ::testing::TestInfo&) override
    {
        for (auto* w : wxTopLevelWindows) w->Destroy();
        if (wxTheApp) {
            wxTheApp->ProcessPendingEvents();
            wxTheApp->ProcessIdle();  // deletes the destroyed windows
        }
    }
};

class cNoDisplay : public ::testing::Environment {
public:
    void SetUp() override { GTEST_SKIP() << "no display: GUI tests skipped"; }
};

}  // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    const char* display = std::getenv("DISPLAY");
    bool listing = ::testing::GTEST_FLAG(list_tests);
    if (!listing && (display == nullptr || *display == '\0')) {
        ::testing::AddGlobalTestEnvironment(new cNoDisplay);
        return RUN_ALL_TESTS();
    }
    if (listing) return RUN_ALL_TESTS();
    wxApp::SetInstance(new wxApp);
    wxEntryStart(argc, argv);
    wxTheApp->CallOnInit();
    wxSetAssertHandler(assert_to_failure);
    ::testing::UnitTest::GetInstance()->listeners().Append(new cTopLevelCleanup);
    int rc = RUN_ALL_TESTS();
    wxEntryCleanup();
    return rc;
}
