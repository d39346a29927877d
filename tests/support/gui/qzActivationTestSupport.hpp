#pragma once
// A test's activation of a patient as every view makes it: through the GUI
// entry, as a task, with the event loop run until it answers.

#include "qzGuiTest.hpp"

#include "qzPG2Runners.hpp"
#include "qzPatSearchWidgets.hpp"
#include "qzPersonPatient.hpp"
#include "qzTasks.hpp"
#include "qzTestGuiThread.hpp"

#include <cstdint>
#include <memory>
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

// The same as the record's pages meet it: a person without a date of
// birth is given one first, as the activation would stop at its warning
// box. Whether it ended well (a switch refused by a page is no failure of
// the activation); the test fails when it never ended.
inline bool activate_dated_and_wait(std::int64_t pk)
{
    {
        qzTestGuiThread::cNotTheGuiThread own_row;
        qzPG2::run_rw_queries({qzPG2::cQuery("UPDATE dem.identity SET dob = '1970-01-01' WHERE pk = %(pk)s AND dob IS NULL",
                                             qzPG2::cArgs{{"pk", pk}})});
    }
    auto ended = std::make_shared<std::optional<bool>>();
    qzPatSearchWidgets::activate_patient_by_key(qzPatSearchWidgets::shared_activation_slot(), pk, false,
                                                [ended](bool ok) { *ended = ok; });
    EXPECT_TRUE(pump_until([ended] { return ended->has_value(); }, 15000)) << "the activation never ended";
    return ended->value_or(false);
}

}  // namespace qzGuiTest
