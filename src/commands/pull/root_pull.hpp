#pragma once

// Outside merge mode the root is pulled before any member is planned, because its commit carries
// the manifest and the lock the members are planned against. A divergence whose remote side
// changed only the lock is repaired by a merge even in the default mode: the lock is rebuilt
// from the live member checkouts rather than left for the user to resolve.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "filesystem/filesystem.hpp"
#include "git/git_local_work.hpp"
#include "git/git_reader.hpp"
#include "git/merge/git_merge_execution.hpp"
#include "git/transport/git_transport.hpp"
#include "model/error.hpp"
#include "protocol/request_meta.hpp"
#include "records/lock.hpp"
#include "records/store.hpp"

namespace qvt::commands::pull {

inline constexpr std::string_view lock_path = records::lock_relative_path;
inline constexpr std::string_view manifest_path = records::manifest_relative_path;

// The policy's remote, else "origin", else the first remote the root lists; none without one.
[[nodiscard]] model::Result<std::optional<std::string>> pull_root_remote_name(
    const git::GitReader& git, const std::filesystem::path& root,
    const std::optional<protocol::OperationPolicy>& policy);

// Whether the root's branch moved (or a merge was committed). Its commits and ref-log entries are
// signed at `signed_at_ms` (the request's clock).
[[nodiscard]] model::Result<bool> pull_workspace_root(const filesystem::FileSystem& fs,
                                                      const git::GitReader& git,
                                                      const git::GitTransport& transport,
                                                      const git::GitLocalWork& work,
                                                      const git::GitMergeExecution& merge,
                                                      const std::filesystem::path& root,
                                                      const std::optional<protocol::OperationPolicy>& policy,
                                                      std::int64_t signed_at_ms);

// True exactly when the remote side changed nothing but the lock since the merge base.
[[nodiscard]] model::Result<bool> root_remote_changes_are_auto_repairable(const git::GitReader& git,
                                                                          const std::filesystem::path& root,
                                                                          const std::string& local_commit,
                                                                          const std::string& remote_commit);

// The lock of the integrated manifest's active members observed from their checkouts, written,
// the exclude block refreshed and "qvt.conf" staged.
[[nodiscard]] model::Result<records::LockArtifact> rewrite_root_lock_from_live_members(
    const filesystem::FileSystem& fs, const git::GitReader& git, const git::GitLocalWork& work,
    const std::filesystem::path& root, const records::LockArtifact& base_lock);

// Settles a root merge whose conflicts are the lock (rebuilt and staged) and at most `.gitignore`
// (left for the user); commits the merge when nothing else remains.
[[nodiscard]] model::Result<void> resolve_repairable_root_conflicts(const filesystem::FileSystem& fs,
                                                                    const git::GitReader& git,
                                                                    const git::GitLocalWork& work,
                                                                    const git::GitMergeExecution& merge,
                                                                    const std::filesystem::path& root,
                                                                    const std::string& branch,
                                                                    const std::string& remote_ref,
                                                                    const records::LockArtifact& base_lock,
                                                                    const std::vector<std::string>& conflicts,
                                                                    std::int64_t signed_at_ms);

}  // namespace qvt::commands::pull
