#pragma once

// The managed block of the root repository's `.git/info/exclude`: the lines that keep the
// workspace's runtime directory, the configuration's temporary directory and every member
// checkout out of the root index. Everything outside the two marker lines belongs to the user.

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "filesystem/filesystem.hpp"
#include "git/git_reader.hpp"
#include "model/error.hpp"
#include "records/lock.hpp"
#include "records/manifest.hpp"

namespace qvt::records {

inline constexpr std::string_view exclude_begin_marker = "# BEGIN QVT managed member repositories";
inline constexpr std::string_view exclude_end_marker = "# END QVT managed member repositories";

// The ignore rule of one member path: anchored at the root, directory only, and matching that
// path alone. Glob characters and backslashes are escaped, as are a leading "!" or "#" of the
// path and its trailing blanks, so that no member path widens, negates or comments out a rule.
// A line break cannot be expressed in an ignore file: InvalidRequest.
[[nodiscard]] model::Result<std::string> member_exclude_rule(std::string_view member_path);

// The rules after "/qvt.conf/.tmp/" that keep what a stopped run leaves in the root out of it.
inline constexpr std::string_view root_leftover_rules[] = {"/_git2_*", "/*.[0-9]*.[0-9]*.tmp",
                                                           "/.claude/*.[0-9]*.[0-9]*.tmp",
                                                           "/qvt.conf/**/*.[0-9]*.[0-9]*.tmp"};

// BEGIN, "/.qvt/", "/qvt.conf/.tmp/", the root leftover rules, one rule per path in byte order,
// END; joined with "\n", no final line break.
[[nodiscard]] model::Result<std::string> managed_exclude_block(const std::set<std::string>& member_paths);

// Puts the block in place of the first BEGIN…END pair of `existing`, or appends it.
[[nodiscard]] std::string replace_managed_block(std::string_view existing, std::string_view block);

// root/.git/info/exclude
[[nodiscard]] std::filesystem::path workspace_exclude_path(const std::filesystem::path& root);

// Writes the new text crash-safely over the exclude file.
[[nodiscard]] model::Result<void> publish_workspace_exclude_candidate_in(const filesystem::FileSystem& fs,
                                                                         const std::filesystem::path& root,
                                                                         std::string_view text);

// The paths the block must list: every lock row, every active member, and every inactive
// member whose directory still holds a Git repository.
[[nodiscard]] model::Result<std::set<std::string>> workspace_exclude_set(const git::GitReader& git,
                                                                         const std::filesystem::path& root,
                                                                         const ManifestArtifact& manifest,
                                                                         const LockArtifact& lock);

struct ExcludeCandidate {
    std::string old_text;
    std::string new_text;
};

// Reads the exclude file (absent is empty) and computes the text it must have; writes nothing.
[[nodiscard]] model::Result<ExcludeCandidate> workspace_exclude_candidate_in(const filesystem::FileSystem& fs,
                                                                             const git::GitReader& git,
                                                                             const std::filesystem::path& root,
                                                                             const ManifestArtifact& manifest,
                                                                             const LockArtifact& lock);

// Writes the candidate only when it differs from the file.
[[nodiscard]] model::Result<void> ensure_workspace_exclude_in(const filesystem::FileSystem& fs,
                                                              const git::GitReader& git,
                                                              const std::filesystem::path& root,
                                                              const ManifestArtifact& manifest,
                                                              const LockArtifact& lock);

}  // namespace qvt::records
