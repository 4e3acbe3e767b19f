#pragma once

// The `commit` command: commits the selected members one after another, pins their new heads
// in the lock and, when the root is selected, commits the root last with the lock and (for a
// workspace commit) the commit marker. Runs under the workspace mutator lock, dry runs too.

#include <filesystem>
#include <memory>
#include <string>

#include "filesystem/filesystem.hpp"
#include "git/operation_services.hpp"
#include "git/git_reader.hpp"
#include "model/error.hpp"
#include "protocol/messages_git.hpp"

namespace qvt::commands::member_git {

inline constexpr std::string_view nothing_staged_message =
    "No commit was created because no selected changes were staged.";

[[nodiscard]] model::Result<protocol::CommitResponse> handle_commit(const git::OperationServices& services, const std::filesystem::path& caller_cwd,
                                                                       const protocol::CommitRequest& request,
                                                                       const std::string& operation_id);

// The root's row after its commit: its new commit and the HEAD read back.
[[nodiscard]] model::Result<protocol::MemberResponse> root_commit_response(const git::GitReader& git,
                                                                           const std::filesystem::path& root,
                                                                           const std::string& commit);

}  // namespace qvt::commands::member_git
