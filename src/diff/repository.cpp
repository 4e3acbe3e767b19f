/*
 * Carries one open repository handle through a diff: `open` places it in `Impl`, `resolve` turns a
 * request into a comparison inside it, and `manifest` diffs such a comparison and builds the file
 * list from that diff together with a patch maker set up from the same inputs.
 */
#include "diff/repository.hpp"

#include "diff/detail/plain_patch.hpp"
#include "diff/detail/repository_impl.hpp"
#include "git/diff_repository.hpp"
#include "git/repository_support.hpp"

namespace qvt::diff {

DiffRepository::DiffRepository(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The moves and the destructor are defaulted here because `unique_ptr<Impl>` needs the complete
// `Impl`, which the header only declares.
DiffRepository::DiffRepository(DiffRepository&&) noexcept = default;
DiffRepository& DiffRepository::operator=(DiffRepository&&) noexcept = default;
DiffRepository::~DiffRepository() = default;

model::Result<DiffRepository> DiffRepository::open(const std::string& path) {
    git::RepositoryPtr repository = QVT_TRY(git::open_repo(path));
    return DiffRepository(std::make_unique<Impl>(Impl{std::move(repository)}));
}

model::Result<git::GitResolvedComparison> DiffRepository::resolve(const git::GitComparisonRequest& request) const {
    return git::resolve_comparison_in(libgit2_repository(*this), request);
}

model::Result<git::GitDiffManifest> DiffRepository::manifest(const git::GitResolvedComparison& comparison,
                                                             const git::GitDiffInputs& inputs) const {
    git_repository* const repository = libgit2_repository(*this);
    const git::DiffPtr diff = QVT_TRY(git::make_diff(repository, comparison, inputs));
    const git::DiffPatchMaker plain = QVT_TRY(plain_patch_maker(repository, comparison, inputs, nullptr));
    return git::manifest_of_diff(diff.get(), {}, plain);
}

}  // namespace qvt::diff
