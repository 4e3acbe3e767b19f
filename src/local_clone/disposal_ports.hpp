#pragma once

// The core's disposal ports: what the disposal library sees of a member's tree (its
// repositories, their work and history, the clone workspace's open merge and stash records),
// whether each repository's history survives in the rest of the family, and the removal itself.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "family/model.hpp"
#include "family/store.hpp"
#include "local_clone/disposal.hpp"
#include "model/error.hpp"
#include "repo_inspect/inspector.hpp"

namespace qvt::local_clone {

// The identifier of a workspace's open merge record, none, or why it cannot be told.
using OpenMergeProbe = std::function<model::Result<std::optional<std::string>>(const std::filesystem::path&)>;

class CoreDisposalPorts final : public DisposalPorts {
public:
    CoreDisposalPorts(filesystem::FileSystemPtr file_system, std::filesystem::path family_root,
                      family::FamilyView view, family::MemberName member, OpenMergeProbe probe);

    [[nodiscard]] std::expected<TargetEvidence, PortError> observe_target(const std::filesystem::path& target) override;
    [[nodiscard]] HistoryVerdict check_history(const HistoryQuery& query) override;
    [[nodiscard]] std::expected<void, RemovalFailure> check_removable(const std::filesystem::path& target) override;
    [[nodiscard]] std::expected<void, RemovalFailure> remove_directory(const std::filesystem::path& target) override;

private:
    filesystem::FileSystemPtr file_system_;
    repo_inspect::LocalRepoInspector inspector_;
    std::filesystem::path family_root_;
    family::FamilyView view_;
    family::MemberName member_;
    std::optional<std::string> admitted_marker_head_;
    OpenMergeProbe probe_;
    family::YamlFamilyStore store_;
    // The tree being deleted, as observed: it never vouches for its own history.
    std::optional<std::filesystem::path> observed_target_;
};

}  // namespace qvt::local_clone
