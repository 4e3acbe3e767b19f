#pragma once

// In merge mode the root is planned like a member instead of being pulled first: fetched,
// classified, predicted and frozen as a prepared merge that runs only after every member plan
// has passed the barrier. The plan projects the manifest and lock the root will have, and the
// members are planned against those.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "filesystem/filesystem.hpp"
#include "git/git_reader.hpp"
#include "git/merge/git_merge_execution.hpp"
#include "git/transport/git_transport.hpp"
#include "model/error.hpp"
#include "protocol/request_meta.hpp"
#include "records/lock.hpp"
#include "records/manifest.hpp"

namespace qvt::commands::pull {

struct RootMergeTarget {
    git::GitPreparedMerge prepared;
    std::string branch;
    std::string local_commit;
    std::string remote_commit;
    std::string remote_ref;
};

struct RootMergePullPlan {
    enum class Kind : std::uint8_t { NotApplicable = 0, UpToDate = 1, FastForward = 2, Merge = 3 };

    Kind kind = Kind::NotApplicable;
    records::ManifestArtifact manifest;
    records::LockArtifact lock;
    // Present for every kind but `NotApplicable`.
    std::optional<RootMergeTarget> target;
};

// Fetches the root (its only change) and plans its merge; every error names the root. A merge
// commit is frozen with signatures at `signed_at_ms`, the request's clock.
[[nodiscard]] model::Result<RootMergePullPlan> plan_root_merge_pull(
    const filesystem::FileSystem& fs, const git::GitReader& git, const git::GitTransport& transport,
    const std::filesystem::path& root, const std::optional<protocol::OperationPolicy>& policy,
    std::int64_t signed_at_ms, records::ManifestArtifact manifest, records::LockArtifact lock);

// MergeDrift when the root's remote-tracking ref, branch or HEAD moved since planning.
[[nodiscard]] model::Result<void> validate_root_merge_pull(const git::GitReader& git,
                                                           const std::filesystem::path& root,
                                                           const RootMergePullPlan& plan);

// Carries out exactly the frozen merge, a fast-forward logged at `signed_at_ms` (the request's
// clock); whether the root's branch moved.
[[nodiscard]] model::Result<bool> apply_root_merge_pull(const git::GitMergeExecution& merge,
                                                        const std::filesystem::path& root,
                                                        const RootMergePullPlan& plan, std::int64_t signed_at_ms);

// The text of a committed file; ManifestInvalid when it is absent or not UTF-8.
[[nodiscard]] model::Result<std::string> read_utf8_at(const git::GitReader& git,
                                                      const std::filesystem::path& root, const std::string& commit,
                                                      std::string_view path);
[[nodiscard]] model::Result<records::ManifestArtifact> read_manifest_at(const git::GitReader& git,
                                                                        const std::filesystem::path& root,
                                                                        const std::string& commit);
[[nodiscard]] model::Result<records::LockArtifact> read_lock_at(const git::GitReader& git,
                                                                const std::filesystem::path& root,
                                                                const std::string& commit);

}  // namespace qvt::commands::pull
