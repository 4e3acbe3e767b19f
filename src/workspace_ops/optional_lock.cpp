/*
 * Reads a workspace's lock file, giving an empty optional when none is found; once the file is
 * found, a failure to read it goes back to the caller as an error, not as a missing lock.
 */
#include "workspace_ops/optional_lock.hpp"

#include <system_error>

#include "artifact/store.hpp"
#include "filesystem/native.hpp"

namespace qvt::workspace_ops {

model::Result<std::optional<artifact::LockArtifact>> read_lock_optional(const std::filesystem::path& root) {
    std::error_code ec;
    const std::filesystem::file_status found = std::filesystem::status(root / artifact::lock_relative_path, ec);
    if (ec || !std::filesystem::exists(found)) {
        return std::optional<artifact::LockArtifact>{};
    }
    return std::optional<artifact::LockArtifact>{
        QVT_TRY(artifact::store::read_lock_in(*filesystem::NativeFileSystem::create(), root))};
}

}  // namespace qvt::workspace_ops
