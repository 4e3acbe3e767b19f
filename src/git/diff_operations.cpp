// The two diff operations of the backend: the repository is opened here, the work is the
// repository diff's.

#include "git/diff_repository.hpp"
#include "git/git2_repository.hpp"
#include "git/repository_support.hpp"

namespace qvt::git {

Result<GitDiffManifest> Git2Repository::diff_manifest(const std::string& path, const GitResolvedComparison& comparison,
                                                      const GitDiffInputs& options) const {
    const RepositoryPtr repository = QVT_TRY(open_repo(path));
    return diff_repo_in(repository.get(), comparison, options);
}

Result<GitResolvedComparison> Git2Repository::resolve_comparison(const std::string& path,
                                                                 const GitComparisonRequest& request) const {
    const RepositoryPtr repository = QVT_TRY(open_repo(path));
    return resolve_comparison_in(repository.get(), request);
}

}  // namespace qvt::git
