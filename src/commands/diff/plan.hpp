#pragma once

// Which repositories a `diff` compares and with what: the selection resolved, snapshot sides
// turned into each member's recorded commit, every left-out target recorded with its reason,
// and the pathspecs routed to the repositories that own them. Exact-tag mode then keeps only
// the targets that hold every requested tag.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "diff/operands.hpp"
#include "git/diff_types.hpp"
#include "git/git_reader.hpp"
#include "model/error.hpp"
#include "protocol/messages_diff.hpp"
#include "records/manifest.hpp"
#include "records/snapshot.hpp"

namespace qvt::commands::diff {

struct PlanScope {
    bool root = true;
    std::string id;
    std::string path;
    records::ArtifactSourceKind source_kind = records::ArtifactSourceKind::Git;

    [[nodiscard]] static PlanScope of_root() { return {}; }
    [[nodiscard]] static PlanScope of(const records::ManifestMember& member) {
        return {false, member.id, member.path, member.type};
    }
    [[nodiscard]] protocol::DiffRepoScope to_wire() const;
    friend bool operator==(const PlanScope&, const PlanScope&) = default;
};

struct PlannedTarget {
    std::vector<std::string> pathspecs;        // empty: the whole repository
    std::vector<std::string> exclude_prefixes;  // root only
    PlanScope scope;
    git::GitComparisonRequest comparison;
    std::optional<std::string> old_snapshot;
    std::optional<std::string> new_snapshot;
};

struct ExcludedTarget {
    PlanScope scope;
    std::optional<std::string> snapshot_id;
    std::optional<std::string> message;
    protocol::DiffExclusionReason reason = protocol::DiffExclusionReason::NotInSnapshot;
    [[nodiscard]] protocol::DiffExcludedTarget to_wire() const;
};

struct DiffPlan {
    std::vector<PlannedTarget> targets;
    std::vector<ExcludedTarget> excluded;
    [[nodiscard]] std::vector<protocol::DiffExcludedTarget> excluded_targets() const;
};

[[nodiscard]] protocol::DiffParsedTarget planned_to_wire(const PlannedTarget& target);

// Answers whether a member's checkout is there to be diffed.
using MaterializationOracle = std::function<bool(const records::ManifestMember&)>;
// A Git member whose directory is a repository, asked through `git`, which must outlive the oracle.
[[nodiscard]] MaterializationOracle fs_materialization_oracle(const git::GitReader& git,
                                                              const std::filesystem::path& root);

[[nodiscard]] std::vector<std::string> dedup_sorted(std::vector<std::string> list);

[[nodiscard]] model::Result<DiffPlan> plan_diff_at(const records::ManifestArtifact& manifest,
                                                  const std::optional<protocol::Selection>& selection,
                                                  const qvt::diff::ParsedComparison& comparison,
                                                  const std::filesystem::path& root,
                                                  const std::filesystem::path& caller,
                                                  const std::vector<std::string>& pathspecs,
                                                  const std::vector<records::SnapshotArtifact>& snapshots,
                                                  const MaterializationOracle& oracle);

// ---- exact tags -----------------------------------------------------------------------------------
[[nodiscard]] std::string quote_names(const std::vector<std::string>& names);
[[nodiscard]] model::Result<std::vector<std::string>> missing_exact_local_tags(const git::GitReader& git,
                                                                             const std::filesystem::path& directory,
                                                                             const std::vector<std::string>& tags);
[[nodiscard]] model::Result<void> validate_exact_tag_narrowing(const std::vector<std::string>& tags,
                                                              const std::vector<bool>& found, std::size_t kept,
                                                              const std::string& command);
[[nodiscard]] model::Result<void> narrow_plan_to_exact_tags(const git::GitReader& git,
                                                           const std::filesystem::path& root, DiffPlan& plan,
                                                           const std::vector<std::string>& tags);

}  // namespace qvt::commands::diff
