#pragma once
// Text helpers shared by the files of module qzMedication (not for use
// elsewhere).

#include "qzTools.hpp"

#include <optional>
#include <string>

namespace qzMedication::detail {

// The non-blank trimmed text, or none.
inline std::optional<std::string> nonblank(const std::optional<std::string>& text)
{
    if (!text || qzTools::is_blank(*text)) return std::nullopt;
    return std::string(qzTools::trim(*text));
}

}  // namespace qzMedication::detail
