#pragma once

// The rows of `ls` and `forall`: one per selected repository, where it lives and whether it is
// there. Reads the workspace documents and the filesystem; writes nothing, takes no lock.

#include <filesystem>
#include <vector>

#include "filesystem/filesystem.hpp"
#include "model/error.hpp"
#include "protocol/envelope.hpp"
#include "protocol/messages_membership.hpp"
#include "protocol/request_meta.hpp"

namespace qvt::commands::membership {

inline constexpr std::string_view note_private_skipped = "private, skipped";
inline constexpr std::string_view note_absent_on_disk = "recorded in the lock but absent on disk";

// The listing of the workspace at `root` (already resolved): manifest, workspace id check, the
// lock when there is one, the selection for `action`, one entry per target that gets a row.
// A member that its lock row does not record as materialized gets a row only with
// `include_all`.
[[nodiscard]] model::Result<std::vector<protocol::MemberEntry>> target_entries_at_root(
    const filesystem::FileSystem& fs, const std::filesystem::path& root, const protocol::RequestMeta& meta, bool include_all,
    protocol::ActionKind action);

// The same after resolving the workspace root from the caller's directory and the request.
[[nodiscard]] model::Result<std::vector<protocol::MemberEntry>> target_entries(
    const filesystem::FileSystem& fs, const std::filesystem::path& fallback_dir, const protocol::RequestMeta& meta, bool include_all,
    protocol::ActionKind action);

}  // namespace qvt::commands::membership
