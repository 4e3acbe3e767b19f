#pragma once

// The side effects of one request, in one bundle the composition root makes and every command
// takes: the filesystem service, the Git ports, the event sink, the clock and the identifiers. Nothing below the
// composition root makes its own, so a test reaches every effect by passing faulty ones in.
//
//   const OperationServices& services = ...;                   // from the dispatch table
//   const OperationServices remote = QVT_TRY(services.with_transport(base, meta.transport));
//   remote.repository->fetch(path, "origin");                  // a `GitTransport` call
//   services.event_sink().deliver(event);

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "filesystem/filesystem.hpp"
#include "git/git_repository.hpp"
#include "model/error.hpp"
#include "operation/clock.hpp"
#include "operation/events.hpp"
#include "protocol/request_meta.hpp"
#include "runtime/runtime_paths.hpp"

namespace qvt::git {

// Where a command obtains the Git ports configured for one request's transport options (SSH
// identities, credential helper). The ports share the bundle's filesystem service.
class GitPortSource {
public:
    virtual ~GitPortSource() = default;
    [[nodiscard]] virtual Result<std::shared_ptr<GitRepository>> with_transport(
        const std::string& base_directory, const std::optional<TransportOptions>& options) const = 0;
};

struct OperationServices {
    filesystem::FileSystemPtr file_system;
    // The Git ports: the whole backend, of which a command hands on only the role it uses.
    std::shared_ptr<GitRepository> repository;
    // Without one (a test's injected backend) `repository` serves every transport option.
    std::shared_ptr<const GitPortSource> ports;
    // Null when the request has no recorder: events are then dropped.
    operation::EventSink* events = nullptr;
    // The request's clock: every time a record, a commit, a stash or a ref log carries.
    operation::RequestClock now_ms;
    // The identifiers an operation generates (a merge's id), one source per operation.
    std::unique_ptr<operation::IdSource> (*ids_for)(std::string_view operation_id) = &operation::operation_scoped_ids;

    // The same bundle with Git ports for the request's transport options; everything else shared.
    [[nodiscard]] Result<OperationServices> with_transport(const std::string& base_directory,
                                                           const std::optional<TransportOptions>& options) const;
    // The sink events go to: the request's recorder, or one that drops them.
    [[nodiscard]] operation::EventSink& event_sink() const;
    // The runtime's view of the Git ports: the repository at exactly a path.
    [[nodiscard]] std::shared_ptr<const runtime::WorkspaceRepositoryLocator> repository_locator() const;
};

// The runtime's locator over Git ports.
class GitRepositoryLocator final : public runtime::WorkspaceRepositoryLocator {
public:
    explicit GitRepositoryLocator(std::shared_ptr<const GitReader> git) : git_(std::move(git)) {}
    [[nodiscard]] model::Result<runtime::WorkspaceRepositoryPaths> repository_paths(
        const std::filesystem::path& root) const override;

private:
    std::shared_ptr<const GitReader> git_;
};

}  // namespace qvt::git
