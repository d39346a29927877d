// Test main for GUI tests: initialises wx when there is a display, turns wx
// asserts into test failures and destroys the top-level windows a test
// leaves behind.
//
// Without a display wx is not initialised and every test still runs: tests
// of window-free logic pass or fail as usual, and GUI tests skip themselves
// (their fixture checks for the application object, see
// tests/ui/qzGuiTest.hpp).
#include <gtest/gtest.h>

#include <wx/app.h>
#include <wx/image.h>
#include <wx/init.h>
#include <wx/toplevel.h>

#include <cstdlib>

namespace {

void assert_to_failure(const wxString& file, int line, const wxString& func, const wxString& cond, const wxString& msg)
{
    ADD_FAILURE_AT(file.utf8_str(), line)
        << "wx assert in " << func.utf8_str() << ": " << cond.utf8_str() << " " << msg.utf8_str();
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

}  // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    const char* display = std::getenv("DISPLAY");
    bool listing = ::testing::GTEST_FLAG(list_tests);
    if (listing || display == nullptr || *display == '\0') return RUN_ALL_TESTS();
    wxApp::SetInstance(new wxApp);
    if (!wxEntryStart(argc, argv)) {
        std::fprintf(stderr, "cannot initialise wx on display %s\n", display);
        return 1;
    }
    wxTheApp->CallOnInit();
    wxInitAllImageHandlers();  // as the application does at start-up
    wxSetAssertHandler(assert_to_failure);
    ::testing::UnitTest::GetInstance()->listeners().Append(new cTopLevelCleanup);
    int rc = RUN_ALL_TESTS();
    wxEntryCleanup();
    return rc;
}
