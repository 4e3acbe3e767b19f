#include "diff/repository.hpp"

#include "diff/detail/repository_impl.hpp"
#include "git/diff_repository.hpp"
#include "git/repository_support.hpp"

namespace qvt::diff {

DiffRepository::DiffRepository(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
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
    return git::diff_repo_in(libgit2_repository(*this), comparison, inputs);
}

}  // namespace qvt::diff
