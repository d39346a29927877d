#pragma once
// Text helpers shared by the files of module qzEMRStructItems (not for use
// elsewhere).

#include "qzDateTime.hpp"
#include "qzPG2.hpp"
#include "qzValue.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qzEMRStructItems::detail {

inline const std::string k_open_quote = "\u00bb";
inline const std::string k_close_quote = "\u00ab";
inline const std::string k_ellipsis = "\u2026";

std::string text_or_empty(const qzValue::cValue& v);
bool flag(const qzValue::cValue& v);
// A timestamp with time zone in the client's zone.
std::string format_time(const qzValue::cValue& v, const std::string& format);
// A wall-clock reading (the *_original_tz columns: as seen where recorded).
std::string format_wall_time(const qzValue::cValue& v, const std::string& format);
qzValue::cValue keys_tuple(const std::vector<std::int64_t>& keys);
// The margin, the lines joined by a line end and the margin, a final line end.
std::string join_report(const std::vector<std::string>& lines, std::size_t left_margin);

}  // namespace qzEMRStructItems::detail
