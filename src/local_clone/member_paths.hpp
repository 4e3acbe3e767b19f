#pragma once

// Where a new clone goes and what its row records: the destination (given or derived beside the
// family root), its resolved form, the member path relative to the family root, and the random
// identifiers of families, allocations and transfers.

#include <filesystem>
#include <optional>
#include <string>

#include "family/model.hpp"
#include "local_clone/import.hpp"
#include "model/error.hpp"
#include "operation/clock.hpp"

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

// 32 lowercase hexadecimal digits from 16 random bytes of `ids`. Each kind of identifier below is
// its prefix and these digits; a failure of the random bytes is "could not mint a local family id:
// {the system error}" (InternalError) whatever the kind.
[[nodiscard]] model::Result<std::string> random_hex(operation::IdSource& ids);
[[nodiscard]] model::Result<family::FamilyId> mint_family_id(operation::IdSource& ids);
[[nodiscard]] model::Result<family::AllocationId> mint_allocation_id(operation::IdSource& ids);
[[nodiscard]] model::Result<TransferId> mint_transfer_id(operation::IdSource& ids);

}  // namespace qvt::local_clone::member_paths
