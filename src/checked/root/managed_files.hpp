#pragma once

// The root's managed files as root preservation keeps or restores them: the lock, the merge
// marker and the root repository's "info/exclude". Each is observed exactly against an expected
// form, and changed only through the checked exact replacement or removal, whose evidence lies
// in ".qvt/checked-artifacts". Every refusal is `PreservationEvidenceMismatch` under the label
// "root preservation artifact". Callers hold the workspace mutator lock.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "checked/classification.hpp"
#include "filesystem/filesystem.hpp"
#include "git/git_reader.hpp"

namespace qvt::checked::root {

// Exact bytes, or none for "no file".
using ManagedForm = std::optional<std::string>;

struct ManagedPathSplit {
    std::vector<std::string> parent;  // plain names; empty for a name directly in the root
    std::string leaf;
};

// True when the file at `relative` is in exactly the expected form (missing for none).
[[nodiscard]] Result<bool> observe_relative(const filesystem::FileSystem& fs, const std::filesystem::path& root,
                                            const ManagedForm& expected, std::string_view relative);
// True only when the candidate's file exists with exactly its bytes.
[[nodiscard]] Result<bool> observe_required(const filesystem::FileSystem& fs, const std::filesystem::path& root,
                                            const git::GitCandidateFile& candidate);
// True only when the repository's "info/exclude" holds exactly `expected`.
[[nodiscard]] Result<bool> observe_boundary(const filesystem::FileSystem& fs, const git::GitReader& repository,
                                            const std::string& work_directory, std::string_view expected);
// Moves the file from `source` to `goal` exactly and crash-safely; repeating an interrupted call
// finishes it.
[[nodiscard]] Result<void> replace_relative(const filesystem::FileSystem& fs, const std::filesystem::path& root,
                                            std::string_view relative, const ManagedForm& source,
                                            const ManagedForm& goal);
[[nodiscard]] Result<CheckedArtifactState> observe_transition(const filesystem::FileSystem& fs,
                                                              const std::filesystem::path& root,
                                                              std::string_view relative, const ManagedForm& source,
                                                              const ManagedForm& goal);
[[nodiscard]] Result<ManagedPathSplit> split_managed_path(std::string_view path);

}  // namespace qvt::checked::root
