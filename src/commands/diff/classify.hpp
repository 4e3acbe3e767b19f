#pragma once

// Which operands before "--" are revisions and which are paths, decided as Git decides it: a
// path exists in the file system inside the workspace, a revision is known to some repository
// of the workspace (the root first, then the active Git members). Also the reading of the
// snapshots a comparison names.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "filesystem/filesystem.hpp"
#include "diff/operands.hpp"
#include "git/git_reader.hpp"
#include "model/error.hpp"
#include "records/manifest.hpp"
#include "records/snapshot.hpp"

namespace qvt::commands::diff {

using RevResolver = std::function<bool(const std::vector<std::filesystem::path>& candidates, const std::string& text)>;

struct RevContext {
    std::vector<std::filesystem::path> candidates;
    std::filesystem::path base;  // the normalised caller directory
    std::filesystem::path root;  // the normalised workspace root
    RevResolver resolver;
};

struct ClassifiedOperands {
    std::vector<std::string> revisions;
    std::vector<std::string> paths;
    friend bool operator==(const ClassifiedOperands&, const ClassifiedOperands&) = default;
};

// The root, then every active Git member that is a repository.
[[nodiscard]] std::vector<std::filesystem::path> candidate_repos(const git::GitReader& git,
                                                                 const std::filesystem::path& root,
                                                                 const records::ManifestArtifact& manifest);
// A revision resolves when some candidate knows it, asked through `git`, which must outlive the
// resolver.
[[nodiscard]] RevResolver repository_rev_resolver(const git::GitReader& git);

[[nodiscard]] model::Result<ClassifiedOperands> classify_operands_for_command(const std::vector<std::string>& operands,
                                                                             const RevContext& context,
                                                                             const std::string& command);
[[nodiscard]] model::Result<ClassifiedOperands> classify_operands(const std::vector<std::string>& operands,
                                                                 const RevContext& context);

[[nodiscard]] std::vector<std::string> comparison_snapshot_ids(const qvt::diff::ParsedComparison& comparison);
[[nodiscard]] model::Result<std::vector<records::SnapshotArtifact>> read_referenced_snapshots(
    const filesystem::FileSystem& fs, const std::filesystem::path& root, const std::string& workspace_id, const std::vector<std::string>& identifiers);

}  // namespace qvt::commands::diff
