#pragma once

// What every fuzz target shares: the libFuzzer entry point and a property check that stops the
// process where libFuzzer (or the corpus replay) records the input as a crash.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <iostream>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace qvt::fuzz {

[[noreturn]] inline void property_broken(const char* what, const char* file, int line) {
    std::fprintf(stderr, "fuzz property broken: %s (%s:%d)\n", what, file, line);
    std::fflush(stderr);
    __builtin_trap();
}

// Decoders report refusals on std::cerr; at millions of inputs that output is the run's cost and
// hides the one report that matters. Property failures go to stderr directly.
inline void quiet_decoder_diagnostics() {
    static const bool silenced = [] {
        std::cerr.rdbuf(nullptr);
        return true;
    }();
    (void)silenced;
}

}  // namespace qvt::fuzz

#define QVT_FUZZ_CHECK(condition)                                         \
    do {                                                                  \
        if (!(condition)) {                                               \
            ::qvt::fuzz::property_broken(#condition, __FILE__, __LINE__); \
        }                                                                 \
    } while (false)
