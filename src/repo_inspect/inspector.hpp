/*
 * Hands each inspection call on to the free function of the same name, adding the environment or
 * coordination roots held here, so that the RepositoryInfo from the layout step can feed the work
 * and history steps.
 */
#pragma once

// The inspector that local clones use: layout, work and history of repositories on this
// machine, through libgit2 and the disk.

#include <vector>

#include "repo_inspect/contract.hpp"
#include "repo_inspect/history.hpp"
#include "repo_inspect/layout.hpp"
#include "repo_inspect/work.hpp"

namespace qvt::repo_inspect {

class LocalRepoInspector final : public RepoInspector {
public:
    LocalRepoInspector() = default;
    LocalRepoInspector(Environment with_environment, std::vector<CoordinationRoot> with_roots)
        : environment(std::move(with_environment)), coordination_roots(std::move(with_roots)) {}

    [[nodiscard]] std::expected<RepositoryInfo, LayoutError> inspect_layout(
        const std::filesystem::path& path) const override {
        // The namespace qualifier is needed: inside the class the plain name finds this member,
        // which hides the free function.
        return repo_inspect::inspect_layout(environment, path);
    }
    [[nodiscard]] Observation<WorkObservation> observe_work(const RepositoryInfo& info) const override {
        return repo_inspect::observe_work(info);
    }
    [[nodiscard]] Observation<ProtectedRoots> inventory_history(const RepositoryInfo& info) const override {
        return repo_inspect::inventory_history(info, coordination_roots);
    }

    // Environment's default constructor is private, so the defaulted constructor depends on this
    // initializer.
    Environment environment = Environment::process();
    std::vector<CoordinationRoot> coordination_roots;
};

}  // namespace qvt::repo_inspect
