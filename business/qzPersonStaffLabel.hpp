#pragma once
// How every staff field labels a member of the staff.

#include <optional>
#include <string>

namespace qzPerson {

// "alias (title first last)": the title and its blank only when there is
// a title; the type-ahead over the staff labels its matches alike.
std::string staff_label(const std::string& short_alias, const std::optional<std::string>& title,
                        const std::optional<std::string>& firstnames, const std::optional<std::string>& lastnames);

}  // namespace qzPerson
