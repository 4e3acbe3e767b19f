// The two diff operations, handed to the diff service once it exists. The repository is
// opened first, so that an open failure is answered without calling the service.

#include "git/detail/unsupported.hpp"
#include "git/git2_repository.hpp"
#include "git/repository_support.hpp"

namespace qvt::git {

using detail::unsupported;

Result<GitDiffManifest> Git2Repository::diff_manifest(const std::string& path, const GitResolvedComparison&,
                                                      const GitDiffInputs&) const {
    QVT_TRY(open_repo(path));
    return unsupported("diff_manifest");
}

Result<GitResolvedComparison> Git2Repository::resolve_comparison(const std::string& path,
                                                                 const GitComparisonRequest&) const {
    QVT_TRY(open_repo(path));
    return unsupported("resolve_comparison");
}

}  // namespace qvt::git
