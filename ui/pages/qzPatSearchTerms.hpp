#pragma once
// A person search's typed text as the search's messages quote it.

#include <cstddef>
#include <string>

namespace qzPatSearchWidgets {

// One line of valid characters, cut to `max_chars` characters with an
// ellipsis: whatever was typed, the message box stays within the screen.
std::string quoted_search_term(const std::string& term, std::size_t max_chars = 60);

}  // namespace qzPatSearchWidgets
