#pragma once
// An edit area's store started as its dialog starts it, for tests that
// drive the edit area without its dialog, and its answer waited for.

#include "qzEditAreaTasks.hpp"
#include "qzGuiTest.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>

class wxWindow;

namespace qzGuiTest {

// Whether the area stored: false at once when nothing started (its fields
// are not valid), false with a test failure when no answer came.
inline bool save_and_wait(wxWindow* area, int timeout_ms = 30000)
{
    auto* saving = dynamic_cast<qzEditAreaTasks::cTaskSaving*>(area);
    if (saving == nullptr) {
        ADD_FAILURE() << "not an edit area that stores as a task";
        return false;
    }
    // Through the runner the editors use: a field still binding its data
    // holds the save until the data is there.
    qzEditAreaTasks::cSaveRunner runner;
    auto stored = std::make_shared<std::optional<bool>>();
    if (!runner.start(*saving, {area}, [stored](bool ok) { *stored = ok; })) return false;
    if (!pump_until([&] { return stored->has_value(); }, timeout_ms)) {
        ADD_FAILURE() << "the store never answered";
        return false;
    }
    return **stored;
}

}  // namespace qzGuiTest
