#pragma once

// The `status` command: the Git state of the selected members and of the root, each member
// compared with its lock row, and on request a workspace-wide summary. Reads only: no lock, no
// mutation guard, no conf gate, no events.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "records/lock.hpp"
#include "records/manifest.hpp"
#include "git/git_repository.hpp"
#include "git/operation_services.hpp"
#include "model/error.hpp"
#include "protocol/messages_membership.hpp"
#include "commands/framework/membership_checks.hpp"
#include "commands/status/member_report.hpp"

namespace qvt::commands::status {

// A failure on one member never fails the command; a failure before the first member, or on
// the root, does.
[[nodiscard]] model::Result<protocol::StatusResponse> handle_status(const git::OperationServices& services,
                                                                    const std::filesystem::path& caller_dir,
                                                                    const protocol::StatusRequest& request,
                                                                    const std::string& fallback_operation_id);

// The reports of `members`, in their order, each member observed on one of at most `threads`
// scoped threads (never more than there are members), all joined before it returns. The rows do
// not depend on `threads`. A member's failure is its row (a checkout that `checkouts` does not
// confine to the workspace included); an observation that throws fails the call with
// InternalError.
[[nodiscard]] model::Result<std::vector<StatusMemberReport>> observe_members(
    const git::GitReader& backend, const commands::framework::MemberCheckouts& checkouts,
    const std::vector<const records::ManifestMember*>& members, const std::optional<records::LockArtifact>& lock,
    std::size_t threads);

// None when the root is not a Git repository.
[[nodiscard]] model::Result<std::optional<RootStatusReport>> root_status(const git::GitReader& backend,
                                                                         const std::filesystem::path& root);

// The row of a member that could not be observed: the error's own code and message, naming
// the member, with target kind member.
[[nodiscard]] protocol::MemberResponse member_error(const records::ManifestMember& member,
                                                    protocol::SourceKind kind, const model::ModelError& error,
                                                    protocol::MemberStatus status);

}  // namespace qvt::commands::status
