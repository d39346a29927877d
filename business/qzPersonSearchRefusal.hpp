#pragma once
// Whether a typed text can be searched for persons at all, decided in the
// client without the server: a window can say why before it starts a
// search.

#include <optional>
#include <string>
#include <string_view>

namespace qzPersonSearch {

// Why the text cannot match anybody (not valid UTF-8, too long, without a
// letter or digit, too many parts or words), as the status text of the
// search says it; none when it can be searched.
std::optional<std::string> search_refusal(std::string_view text);

}  // namespace qzPersonSearch
