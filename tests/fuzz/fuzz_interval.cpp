// Typed intervals: any text gives a duration or none, never a negative
// duration, never undefined behaviour; what it gives can be written down.

#include "qzDateTimeInterval.hpp"
#include "qzFuzz.hpp"

#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto interval = qzDateTime::str2interval(text);
    if (interval) {
        QZ_FUZZ_CHECK(*interval >= qzDateTime::cInterval::zero(), "a typed interval is never negative");
        (void)qzDateTime::format_interval(*interval);
        (void)qzDateTime::format_interval_medically(*interval);
    }
    return 0;
}
