// The allocator settings of the process: what they are for is that a large
// result, freed and read again, costs no new page faults.

#include "qzMemory.hpp"

#include <gtest/gtest.h>

#include <malloc.h>
#include <sys/resource.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

long thread_minor_faults()
{
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    return u.ru_minflt;
}

// Blocks of 64 KiB, as a result's rows and values are many small blocks,
// written to (so that every page is really taken) and freed again.
void fill_and_free(std::size_t total)
{
    constexpr std::size_t k_block = 64 * 1024;
    std::vector<void*> blocks;
    blocks.reserve(total / k_block);
    for (std::size_t n = 0; n < total; n += k_block) {
        void* p = std::malloc(k_block);
        ASSERT_NE(p, nullptr);
        std::memset(p, 0x5a, k_block);
        blocks.push_back(p);
    }
    for (void* p : blocks) std::free(p);
}

// AddressSanitizer brings an allocator of its own: glibc's settings do not
// apply there.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool k_own_allocator = true;
#else
inline constexpr bool k_own_allocator = false;
#endif

}  // namespace

TEST(qzMemory, FreedMemoryIsReusedWithoutNewPageFaults)
{
    if (k_own_allocator) GTEST_SKIP() << "the sanitizer's allocator is in use";
    ASSERT_TRUE(qzMemory::configure_allocator());
    const auto s = qzMemory::allocator_settings();
    ASSERT_GT(s.trim_threshold, s.mmap_threshold);

    // More than glibc would ever keep by itself (it moves its trim threshold
    // up to 64 MiB at most), less than the client keeps.
    const std::size_t total = 96u * 1024 * 1024;
    ASSERT_LT(total, s.trim_threshold);
    fill_and_free(total);  // the first round takes the pages
    const long before = thread_minor_faults();
    for (int round = 0; round < 3; ++round) fill_and_free(total);
    // Handed back and taken again, that would be 3 x 24,576 faults.
    EXPECT_LT(thread_minor_faults() - before, 1000);
}

TEST(qzMemory, BlocksBelowTheThresholdComeFromTheHeap)
{
    if (k_own_allocator) GTEST_SKIP() << "the sanitizer's allocator is in use";
    ASSERT_TRUE(qzMemory::configure_allocator());
    // 24 MiB: glibc's default serves it with a mapping of its own, given
    // back and faulted in again on every use.
    const std::size_t size = 24u * 1024 * 1024;
    ASSERT_LT(size, qzMemory::allocator_settings().mmap_threshold);
    const std::size_t mapped_before = mallinfo2().hblkhd;
    void* p = std::malloc(size);
    ASSERT_NE(p, nullptr);
    std::memset(p, 1, size);
    EXPECT_EQ(mallinfo2().hblkhd, mapped_before);
    std::free(p);
}
