#pragma once

// The last check before a pull changes anything, and the apply of each member's plan. The
// barrier re-reads, for the root plan and every member plan, exactly what the plan was computed
// from and refuses any drift; the apply then executes a plan exactly as frozen.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "commands/pull/plan.hpp"
#include "commands/pull/root_merge.hpp"
#include "git/git_local_work.hpp"
#include "git/git_reader.hpp"
#include "git/merge/git_merge_execution.hpp"
#include "model/error.hpp"

namespace qvt::commands::pull {

// Nothing, or the first drift: the root's (as it is) or the first drifted member's, named.
[[nodiscard]] model::Result<void> validate_pull_barrier(const git::GitReader& git,
                                                        const std::filesystem::path& root,
                                                        const RootMergePullPlan* root_plan,
                                                        const std::vector<PullHeadPlan>& plans);

// MergeDrift unless the remote-tracking ref still names the planned remote commit.
[[nodiscard]] model::Result<void> validate_source_ref(const git::GitReader& git, const std::string& path,
                                                      const PullHeadSource& source);

// The paths a stopped rebase left in conflict (empty for every other action). The branch's move is
// logged at `signed_at_ms` (the request's clock), as a rebase's commits are signed.
[[nodiscard]] model::Result<std::vector<std::string>> apply_pull_action(const git::GitLocalWork& work,
                                                                        const git::GitMergeExecution& merge,
                                                                        const std::string& path,
                                                                        const PullHeadPlan& plan,
                                                                        std::int64_t signed_at_ms);

// Executes a prepared merge; MergeRecoveryRequired when it conflicts after a clean prediction.
[[nodiscard]] model::Result<std::vector<std::string>> execute_prepared_pull_merge(
    const git::GitMergeExecution& merge, const std::string& path, const std::string& branch,
    const PullHeadSource& source, const git::GitPreparedMerge& prepared, std::int64_t signed_at_ms);

}  // namespace qvt::commands::pull
