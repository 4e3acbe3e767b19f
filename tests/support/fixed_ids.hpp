#pragma once

// Identifier sources a test puts in a bundle's `ids_for`: one that fixes everything an identifier
// is made of, so a test names the exact identifiers a command mints, and one whose random bytes
// fail, so a test sees the refusal when none can be minted.

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "operation/clock.hpp"

namespace qvt::test {

// Counted identifiers are "{prefix}_fixed_0042". The k-th request for random bytes (from 0) gets
// 0xa0 + 16k, 0xa0 + 16k + 1, ... (modulo 256): the first is a0 a1 ... af, the second b0 ... bf.
class FixedIds final : public operation::IdSource {
public:
    [[nodiscard]] operation::GeneratedId next_id(std::string_view prefix) override {
        return {std::string(prefix) + "_fixed_0042"};
    }
    [[nodiscard]] std::expected<void, int> fill_random(std::span<std::uint8_t> bytes) override {
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            bytes[i] = static_cast<std::uint8_t>(0xa0U + 16U * requests_ + i);
        }
        ++requests_;
        return {};
    }

private:
    std::size_t requests_ = 0;
};

// The same counted identifiers; every request for random bytes fails with EIO.
class FailingRandomIds final : public operation::IdSource {
public:
    [[nodiscard]] operation::GeneratedId next_id(std::string_view prefix) override {
        return {std::string(prefix) + "_fixed_0042"};
    }
    [[nodiscard]] std::expected<void, int> fill_random(std::span<std::uint8_t>) override {
        return std::unexpected(EIO);
    }
};

[[nodiscard]] inline std::unique_ptr<operation::IdSource> fixed_ids(std::string_view) {
    return std::make_unique<FixedIds>();
}
[[nodiscard]] inline std::unique_ptr<operation::IdSource> failing_random_ids(std::string_view) {
    return std::make_unique<FailingRandomIds>();
}

}  // namespace qvt::test
