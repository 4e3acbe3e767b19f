#pragma once

// Removal of a clone's tree. Works through directory descriptors with an explicit stack, never
// follows a symbolic link, checks that the target is the directory that was examined, and never
// enters a directory on another filesystem: a mount inside a clone (a bind mount included) stops
// the removal instead of being emptied. Stops at the first failure and says what remains.
// It works on raw descriptors, not through the `FileSystem` service: the mount check needs the
// mount id of each open directory (a bind mount shares its device), which the service does not expose.

#include <expected>
#include <filesystem>

#include "local_clone/disposal.hpp"

namespace qvt::local_clone::removal {

[[nodiscard]] std::expected<void, RemovalFailure> remove_tree(const std::filesystem::path& root);
// Walks the whole tree as the removal would, removing nothing: a failure names the first mount
// point (another filesystem or a bind mount) or unreadable directory inside it, so a removal is
// refused before it starts rather than stopped half-way.
[[nodiscard]] std::expected<void, RemovalFailure> check_one_filesystem(const std::filesystem::path& root);
// `remaining` is the root, then `path` when it is not the root; the error names `path`.
[[nodiscard]] RemovalFailure failure(const std::filesystem::path& root, const std::filesystem::path& path,
                                     std::string detail);

}  // namespace qvt::local_clone::removal
