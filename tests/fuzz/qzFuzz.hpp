#pragma once
// What every fuzz target uses: the libFuzzer entry point and a check that
// ends the run with a message, in the fuzzer and in the replay alike.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

#define QZ_FUZZ_CHECK(cond, what)                                                              \
    do {                                                                                       \
        if (!(cond)) {                                                                         \
            std::fprintf(stderr, "%s:%d: property broken: %s (%s)\n", __FILE__, __LINE__, what, #cond); \
            std::abort();                                                                      \
        }                                                                                      \
    } while (false)
