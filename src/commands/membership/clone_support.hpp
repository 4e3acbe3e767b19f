#pragma once

// What the two cloning commands (init from sources, repo clone) share: undoing a failed clone
// without touching anything that was there before it.

#include <filesystem>
#include <string>
#include <string_view>

#include "filesystem/filesystem.hpp"
#include "model/error.hpp"
#include "records/member_path.hpp"

namespace qvt::commands::membership {

// Where a clone is about to write, observed before it starts: the highest directory on the way to
// the target that does not exist yet (the clone creates it and everything below), or, when the
// target already is an (empty) directory, the target itself, which is then kept.
struct CheckoutClaim {
    std::filesystem::path target;
    std::filesystem::path created_top;
    bool target_existed = false;
};

[[nodiscard]] model::Result<CheckoutClaim> claim_checkout_in(const filesystem::FileSystem& fs,
                                                             const std::filesystem::path& root,
                                                             const records::MemberPath& path);

// Removes what the clone made: the directories it created, or the contents of a target that
// existed empty before it. Errors are ignored: this runs on the way out of a failure.
void release_checkout_in(const filesystem::FileSystem& fs, const CheckoutClaim& claim);

}  // namespace qvt::commands::membership
