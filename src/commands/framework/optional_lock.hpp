#pragma once

// The lock of a workspace where a workspace may have none yet.

#include <filesystem>
#include <optional>

#include "filesystem/filesystem.hpp"
#include "records/lock.hpp"
#include "model/error.hpp"

namespace qvt::commands::framework {

// No lock when `qvt.conf/qvt.lock.yml` cannot be observed at all (symbolic links followed);
// a lock file that exists but cannot be read or validated is an error.
[[nodiscard]] model::Result<std::optional<records::LockArtifact>> read_lock_optional(
    const filesystem::FileSystem& fs, const std::filesystem::path& root);

}  // namespace qvt::commands::framework
