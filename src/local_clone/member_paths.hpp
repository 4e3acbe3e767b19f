#pragma once

// Where a new clone goes and what its row records: the destination (given or derived beside the
// family root), its resolved form, the member path relative to the family root, and the random
// identifiers of families, allocations and transfers.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "family/model.hpp"
#include "local_clone/import.hpp"
#include "model/error.hpp"

namespace qvt::local_clone::member_paths {

// "{} does not resolve: {}" (IoError).
[[nodiscard]] model::Result<std::filesystem::path> canonical(const std::filesystem::path& path);

[[nodiscard]] model::Result<std::filesystem::path> destination_path(const std::filesystem::path& caller_dir,
                                                                    const std::optional<std::string>& dest,
                                                                    const std::filesystem::path& family_root,
                                                                    const family::MemberName& name);
// The canonical parent joined with the final component; the destination need not exist.
[[nodiscard]] model::Result<std::filesystem::path> intended_destination(const std::filesystem::path& destination);
[[nodiscard]] model::Result<std::string> recorded_path(const std::filesystem::path& family_root,
                                                       const std::filesystem::path& destination);

// 32 lowercase hexadecimal digits from 16 random bytes.
[[nodiscard]] model::Result<std::string> random_hex();
[[nodiscard]] model::Result<family::FamilyId> mint_family_id();
[[nodiscard]] model::Result<family::AllocationId> mint_allocation_id();
// Where the random bytes of a minted identifier come from when not from the kernel: a source the
// caller is handed (an operation's identifier source that also gives them), so that a test fixes or
// fails them. The error is an errno value.
class RandomBytesSource {
public:
    virtual ~RandomBytesSource() = default;
    [[nodiscard]] virtual std::expected<void, int> fill_random(std::span<std::uint8_t> bytes) = 0;
};
// The random bytes from `random`, or from the kernel's random source without one.
[[nodiscard]] model::Result<TransferId> mint_transfer_id(RandomBytesSource* random);

}  // namespace qvt::local_clone::member_paths
