#pragma once
// A GUI test whose work runs on the task runner: calls after go through the
// toolkit's queue, as the application installs them, and after the test the
// runner is ended and its last answers delivered.

#include "qzGuiTest.hpp"

#include "qzGuiBroker.hpp"
#include "qzTasks.hpp"

#include <functional>

namespace qzGuiTest {

class cTaskGuiTest : public cGuiTest {
protected:
    void SetUp() override
    {
        cGuiTest::SetUp();
        if (IsSkipped()) return;
        qzGuiBroker::set_call_after([](std::function<void()> fn) { wxTheApp->CallAfter(std::move(fn)); });
    }
    void TearDown() override
    {
        if (wxTheApp == nullptr) return;
        qzTasks::shutdown();
        pump_for(20);
        qzGuiBroker::set_call_after({});
    }
};

}  // namespace qzGuiTest
