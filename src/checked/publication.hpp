#pragma once

// The one way a checked file moves: open the source, prove it is exactly the expected file (same
// identity, same bytes, still bound to its name) and rename it to a name that must not exist.
// A crash at any point leaves the source or the destination, never a half-written or replaced
// file. Nothing is flushed here: callers flush the destination directory, then the origin.

#include <span>
#include <string>
#include <string_view>

#include "checked/observation.hpp"

namespace qvt::checked {

// An open publication source: the file, its name and the directory it was opened in (borrowed).
struct OpenedRenameSource {
    std::string name;
    filesystem::FsFile file;
    const filesystem::FsDirectory* directory = nullptr;
};

[[nodiscard]] Result<OpenedRenameSource> open_rename_source(const filesystem::FsDirectory& dir, std::string_view name,
                                                            ErrorCode code, std::string_view label);
// Renames the opened source, no-replace, while its file's lock is held.
[[nodiscard]] Result<void> rename_open_source(const OpenedRenameSource& source,
                                              const filesystem::FsDirectory& destination,
                                              std::string_view destination_name, ErrorCode code,
                                              std::string_view label);
[[nodiscard]] Result<void> publish_verified_filesystem_leaf_no_replace(
    const filesystem::FsDirectory& source_dir, std::string_view source_name,
    const filesystem::FsDirectory& destination_dir, std::string_view destination_name,
    const filesystem::FsLegacyObjectIdentity& expected_identity, std::span<const std::uint8_t> expected_bytes,
    ErrorCode code, std::string_view label);
// A flush of the private evidence directory.
[[nodiscard]] Result<void> filesystem_private_barrier(const filesystem::FsDirectory& private_dir, ErrorCode code,
                                                      std::string_view label);

}  // namespace qvt::checked
