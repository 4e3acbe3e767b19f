#include "base/random.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace qvt::base {
namespace {

// A large request is filled to its last byte (the kernel may return short), and two draws differ.
TEST(Random, FillsTheWholeBufferWithFreshBytes) {
    std::vector<std::uint8_t> first(4 << 20, 0);
    std::vector<std::uint8_t> second(first.size(), 0);
    ASSERT_TRUE(fill_random(first));
    ASSERT_TRUE(fill_random(second));
    EXPECT_NE(first, second);
    // The last kibibyte of each draw was written: all zero has odds of 2^-8192.
    const auto zero = [](std::uint8_t byte) { return byte == 0; };
    EXPECT_FALSE(std::all_of(first.end() - 1024, first.end(), zero));
    EXPECT_FALSE(std::all_of(second.end() - 1024, second.end(), zero));
    // Bytes are roughly uniform: zero appears about once in 256.
    const auto zeros = std::count_if(first.begin(), first.end(), zero);
    EXPECT_GT(zeros, static_cast<long>(first.size() / 256 / 2));
    EXPECT_LT(zeros, static_cast<long>(first.size() / 256 * 2));
    EXPECT_TRUE(fill_random({}));
}

}  // namespace
}  // namespace qvt::base
