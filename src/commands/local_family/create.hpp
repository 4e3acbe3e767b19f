/*
 * Declares the steps of making a local clone and the types passed between them. A protocol request
 * is checked into ValidatedCloneLocal, which clone_local takes together with the workspace root,
 * the caller's directory and a cancellation handle, giving a CreateReport on success. Failures
 * travel as model errors, and two of the functions here turn port and install failures into that
 * form. handle_clone_local_workspace is the entry that starts from the raw request.
 */
#pragma once

// `clone_local_workspace`: a verbatim local clone of the workspace, made through the install
// pipeline under the family lock, and recorded in the family (founded on the first clone).

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "local_clone/install_ports.hpp"
#include "family/model.hpp"
#include "family/store.hpp"
#include "git/git_reader.hpp"
#include "local_clone/install.hpp"
#include "git/operation_services.hpp"
#include "model/error.hpp"
#include "operation/events.hpp"
#include "protocol/messages_local_family.hpp"

namespace qvt::commands::local_family {

// Unset optionals mean the request left that choice open; only the name has no default and the
// mode falls back to Verbatim.
struct ValidatedCloneLocal {
    family::MemberName name;
    std::optional<std::string> dest;
    std::optional<std::string> branch;
    std::optional<family::OwnerToken> owner;
    family::CloneMode mode = family::CloneMode::Verbatim;
    std::optional<std::chrono::seconds> wait;
};

[[nodiscard]] model::Result<ValidatedCloneLocal> validate_clone_local(const protocol::CloneLocalWorkspaceRequest& request);

struct Placement {
    std::filesystem::path family_root;
    std::filesystem::path source;
    std::optional<std::string> source_member_path;
    // Optional here but plain in CreateReport: a workspace may have no family before its first
    // clone, while a finished clone belongs to one.
    std::optional<family::FamilyId> family_id;
};

// A store or path failure comes back as the error of the Result, so a Placement in hand is a
// complete answer.
[[nodiscard]] model::Result<Placement> place(const family::YamlFamilyStore& store,
                                             const std::filesystem::path& workspace_root);

struct CreateReport {
    local_clone::InstallReport install;
    std::filesystem::path destination;
    std::string recorded_path;
    std::filesystem::path family_root;
    family::FamilyId family_id;
    std::vector<local_clone::RepositoryVerification> verifications;
    // Starts false, so the code that founds a family has to set it.
    bool founded = false;

    // The report does not hold the member name, so the caller passes it.
    [[nodiscard]] std::string message(const family::MemberName& name) const;
};

// Refuses nested repositories that are neither the root nor a manifest member.
[[nodiscard]] model::Result<void> reject_unregistered_workspace_repositories(
    const std::vector<local_clone::IncludedRepository>& included, const std::filesystem::path& source,
    const family::MemberName& name);

[[nodiscard]] model::ErrorCode port_error_code(const local_clone::InstallPortError& error);
// The destination and `founded_kept` are passed beside the failure because the text depends on
// more than the failure itself.
[[nodiscard]] model::ModelError failure_error(const family::MemberName& name, const std::filesystem::path& destination,
                                              const local_clone::InstallFailure& failure, bool founded_kept);

// The family and allocation ids take their random bytes from `ids`.
[[nodiscard]] model::Result<CreateReport> clone_local(const filesystem::FileSystemPtr& file_system,
                                                      const git::GitReader& backend, operation::IdSource& ids,
                                                      const std::filesystem::path& caller_dir,
                                                      const std::filesystem::path& workspace_root,
                                                      const ValidatedCloneLocal& request, const local_clone::OpenMergeProbe& probe,
                                                      const local_clone::Cancellation& cancellation);

// Events go to the services' sink.
[[nodiscard]] model::Result<protocol::CloneLocalWorkspaceResponse> handle_clone_local_workspace(
    const git::OperationServices& services, const std::filesystem::path& caller_dir,
    const protocol::CloneLocalWorkspaceRequest& request, const std::string& fallback_operation_id);

}  // namespace qvt::commands::local_family
