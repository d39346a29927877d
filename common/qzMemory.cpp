#include "qzMemory.hpp"

#include <malloc.h>

namespace qzMemory {

cAllocatorSettings allocator_settings()
{
    constexpr std::size_t k_mib = 1024 * 1024;
    // 32 MiB is the largest threshold glibc itself would move to; below it
    // lie the results and rows of every ordinary query.
    return {.trim_threshold = 128 * k_mib, .top_pad = 16 * k_mib, .mmap_threshold = 32 * k_mib};
}

bool configure_allocator()
{
    const cAllocatorSettings s = allocator_settings();
    // Setting any of these also stops glibc from moving the thresholds by
    // itself, so the process behaves the same from its first query on.
    bool ok = mallopt(M_MMAP_THRESHOLD, static_cast<int>(s.mmap_threshold)) == 1;
    ok = mallopt(M_TRIM_THRESHOLD, static_cast<int>(s.trim_threshold)) == 1 && ok;
    ok = mallopt(M_TOP_PAD, static_cast<int>(s.top_pad)) == 1 && ok;
    return ok;
}

}  // namespace qzMemory
