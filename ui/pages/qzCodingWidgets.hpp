#pragma once
// The read-only browser of the coded terms of every coding system the
// database holds (master data). The terms are read on a task worker.

#include <optional>
#include <string>
#include <vector>

class wxWindow;

namespace qzCodingWidgets {

// Shows the terms, by term, coding system and code, in a list dialog that
// is closed with its cancel button. The coding systems (each by its short
// or its long name) and the languages narrow the list; none lists all.
// The parent defaults to the application's top window.
void browse_coded_terms(wxWindow* parent = nullptr,
                        const std::optional<std::vector<std::string>>& coding_systems = std::nullopt,
                        const std::optional<std::vector<std::string>>& languages = std::nullopt);

}  // namespace qzCodingWidgets
