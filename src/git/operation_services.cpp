/*
 * Copies a request's bundle with Git ports rebound to its transport options, and covers absent
 * members with a discarding sink or a null locator.
 */
#include "git/operation_services.hpp"

namespace qvt::git {

namespace {

// Where a request has no recorder, its events have no reader.
class DroppingEventSink final : public operation::EventSink {
public:
    void deliver(protocol::OperationEvent) override {}
};

}  // namespace

Result<OperationServices> OperationServices::with_transport(const std::string& base_directory,
                                                            const std::optional<TransportOptions>& options) const {
    // Copying shares the pointed-to services, so replacing `repository` below leaves the caller's
    // bundle unchanged.
    OperationServices configured = *this;
    if (ports) {
        configured.repository = QVT_TRY(ports->with_transport(base_directory, options));
    }
    return configured;
}

operation::EventSink& OperationServices::event_sink() const {
    // Static because a reference is returned: it must outlive this bundle, and holding no state it
    // can serve every request without a recorder.
    static DroppingEventSink dropped;
    return events != nullptr ? *events : dropped;
}

std::shared_ptr<const runtime::WorkspaceRepositoryLocator> OperationServices::repository_locator() const {
    if (!repository) {
        return nullptr;
    }
    // The locator takes its own share of the backend, so it may outlive this bundle.
    return std::make_shared<GitRepositoryLocator>(repository);
}

model::Result<runtime::WorkspaceRepositoryPaths> GitRepositoryLocator::repository_paths(
    const std::filesystem::path& root) const {
    const GitRepositoryPaths found = QVT_TRY(git_->repository_paths(root.string()));
    // `work_dir` keeps its default when none is found; `git_dir` is set either way.
    runtime::WorkspaceRepositoryPaths paths;
    if (found.work_dir) {
        paths.work_dir = std::filesystem::path(*found.work_dir);
    }
    paths.git_dir = found.git_dir;
    return paths;
}

}  // namespace qvt::git
