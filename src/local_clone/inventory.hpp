#pragma once

// The source inventory of a local clone: which Git repositories a workspace tree holds (the
// root, its manifest members and nested repositories that are neither), what each looks like
// (layout, local branches, remotes, head commit), a digest of the configuration, and the
// comparison of two such captures. Also the exclusions of a verbatim copy. Reads only.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "filesystem/filesystem.hpp"
#include "local_clone/install.hpp"
#include "local_clone/tree_copier.hpp"
#include "records/manifest.hpp"
#include "repo_inspect/contract.hpp"

namespace qvt::local_clone {

struct IncludedRepository {
    std::filesystem::path relative;  // empty for the root repository
    std::filesystem::path absolute;
    repo_inspect::RepoKey key;
    bool bare = false;

    [[nodiscard]] std::filesystem::path relative_git_dir() const;
    [[nodiscard]] std::string label() const { return key.display(); }
};

// The repositories of the tree under `root`, root first, the others by relative path compared
// by components; never enters a member's directory, a bare repository or a `.git` entry. The
// members are those of `manifest` (none without one).
[[nodiscard]] std::expected<std::vector<IncludedRepository>, std::string> included_repositories(
    const std::filesystem::path& root, const std::vector<Exclusion>& exclusions,
    const records::ManifestArtifact* manifest);

// `manifest_bytes`: the result of reading `root`'s manifest file, which the configuration digest
// covers together with the lock.
[[nodiscard]] PortResult<SourceSnapshot> snapshot(const filesystem::FileSystem& file_system,
                                                  const repo_inspect::RepoInspector& inspector,
                                                  const std::filesystem::path& root,
                                                  const std::vector<IncludedRepository>& included,
                                                  const std::optional<std::string>& open_merge,
                                                  const filesystem::FsResult<filesystem::FsBytes>& manifest_bytes);

// A `SourceDrift` error naming the first difference found.
[[nodiscard]] PortResult<void> recheck(const SourceSnapshot& before, const SourceSnapshot& after);

// The ten fixed paths a verbatim clone never copies (its family files, the runtime state and the
// manifest, which is published last), then each Git directory's linked worktrees.
[[nodiscard]] std::vector<std::filesystem::path> fixed_exclusion_paths();
[[nodiscard]] std::vector<Exclusion> verbatim_exclusions(const std::vector<std::filesystem::path>& git_dirs);
[[nodiscard]] std::filesystem::path worktrees_of(const std::filesystem::path& git_dir);

// What lies inside a repository's tree without being its own work: for the root, the workspace's
// local state (".qvt", "qvt.conf/.tmp"); for every repository, the other included repositories
// strictly below it, relative to it.
[[nodiscard]] std::vector<std::string> structural_paths(const IncludedRepository& repository,
                                                        const std::vector<IncludedRepository>& included);
// Drops every entry at or below a structural path; an unobserved value stays as it is.
void strip_structural_work(repo_inspect::Observation<repo_inspect::WorkObservation>& work,
                           const std::vector<std::string>& paths);

// Components compared byte-wise, one after another.
[[nodiscard]] bool component_less(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace qvt::local_clone
