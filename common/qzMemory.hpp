#pragma once
// The heap settings of the process. The client and its benchmarks call
// configure_allocator() first thing in main, so that what is measured is
// what a user gets.
//
// glibc's defaults give freed memory back to the kernel as soon as 128 KiB
// lie free at the top of the heap, and serve every block of 128 KiB or more
// with a fresh mapping. A query result of a few megabytes is then faulted
// in page by page each time it is read and handed back when it is freed;
// on a virtual machine the faults cost more than decoding the rows. The
// settings below keep up to trim_threshold of freed memory for reuse and
// serve blocks below mmap_threshold from the heap; larger blocks (a scanned
// document in one piece) still get their own mapping and go back at once.

#include <cstddef>

namespace qzMemory {

struct cAllocatorSettings {
    std::size_t trim_threshold;  // freed memory kept at the top of a heap
    std::size_t top_pad;         // extra asked of the kernel when a heap grows
    std::size_t mmap_threshold;  // blocks from this size on get a mapping of their own
};

// The settings configure_allocator() applies.
cAllocatorSettings allocator_settings();

// Applies allocator_settings() to the C library's allocator; false when it
// refused one of them (the process then runs with its defaults for that one).
bool configure_allocator();

}  // namespace qzMemory
