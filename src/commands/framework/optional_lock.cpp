/*
 * Looks for the lock file before reading it, so that a workspace without one yields an empty
 * optional while a failed read still reaches the caller as an error.
 */
#include "commands/framework/optional_lock.hpp"

#include <system_error>

#include "records/store.hpp"

namespace qvt::commands::framework {

model::Result<std::optional<records::LockArtifact>> read_lock_optional(const filesystem::FileSystem& fs,
                                                                       const std::filesystem::path& root) {
    std::error_code ec;
    const std::filesystem::file_status found = std::filesystem::status(root / records::lock_relative_path, ec);
    // A dangling link counts as no lock, as does a status error.
    if (ec || !std::filesystem::exists(found)) {
        return std::optional<records::LockArtifact>{};
    }
    return std::optional<records::LockArtifact>{
        QVT_TRY(records::store::read_lock_in(fs, root))};
}

}  // namespace qvt::commands::framework
