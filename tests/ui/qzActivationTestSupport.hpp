#pragma once
// A test's activation of a patient as every view makes it: through the GUI
// entry, as a task, with the event loop run until it answers.

#include "qzGuiTest.hpp"

#include "qzPatSearchWidgets.hpp"
#include "qzTasks.hpp"

#include <cstdint>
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

// The activation of the person with the key `pk`, read on a worker as the
// lists and the remote control activate; true once it answered and the
// person is the active patient.
inline bool activate_key_and_wait(std::int64_t pk, bool forced_reload = false, int timeout_ms = 30000)
{
    qzTasks::cLatest slot;
    std::optional<bool> answer;
    qzPatSearchWidgets::activate_patient_by_key(slot, pk, forced_reload, [&answer](bool ok) { answer = ok; });
    pump_until([&answer] { return answer.has_value(); }, timeout_ms);
    return answer.value_or(false) && qzPerson::qzCurrentPatient().pk_identity() == pk;
}

}  // namespace qzGuiTest
