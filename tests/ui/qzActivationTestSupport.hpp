#pragma once
// A test's activation of a patient as every view makes it: through the GUI
// entry, as a task, with the event loop run until it answers.

#include "qzGuiTest.hpp"

#include "qzPatSearchWidgets.hpp"
#include "qzTasks.hpp"

#include <optional>

namespace qzGuiTest {

// The entry's answer; false also when none came within `timeout_ms`.
inline bool activate_and_wait(const qzPatSearchWidgets::cActivationArg& patient, bool forced_reload = false,
                              int timeout_ms = 30000)
{
    qzTasks::cLatest slot;
    std::optional<bool> answer;
    qzPatSearchWidgets::set_active_patient(slot, patient, forced_reload, [&answer](bool ok) { answer = ok; });
    pump_until([&answer] { return answer.has_value(); }, timeout_ms);
    return answer.value_or(false);
}

}  // namespace qzGuiTest
