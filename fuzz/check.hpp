#pragma once

// What every fuzz target shares: the libFuzzer entry point and a property check that stops the
// process where libFuzzer (or the corpus replay) records the input as a crash.

#include <cstddef>
#include <cstdint>
#include <cstdio>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace qvt::fuzz {

[[noreturn]] inline void property_broken(const char* what, const char* file, int line) {
    std::fprintf(stderr, "fuzz property broken: %s (%s:%d)\n", what, file, line);
    std::fflush(stderr);
    __builtin_trap();
}

}  // namespace qvt::fuzz

#define QVT_FUZZ_CHECK(condition)                                         \
    do {                                                                  \
        if (!(condition)) {                                               \
            ::qvt::fuzz::property_broken(#condition, __FILE__, __LINE__); \
        }                                                                 \
    } while (false)
