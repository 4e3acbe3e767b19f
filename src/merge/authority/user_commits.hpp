#pragma once

// A member the merge never acted on belongs to the user: an abort leaves the commits they made
// there since the merge started where they are, and never takes the branch back over them. The
// record proves the merge never acted on a row (its state, and no result, merge head, conflict,
// error or pending action recorded); Git shows the user's commits on top of its before commit.
// A conflicted member the user put back with `git merge --abort` stands exactly where the abort
// of its conflict would have put it.

#include <optional>
#include <string>

#include "git/git_reader.hpp"
#include "merge_record/v1/participant.hpp"
#include "model/error.hpp"

namespace qvt::merge::authority::user_commits {

// A member's row (never the root's) planned or unattempted with no pending action, or aborted from
// such a row by an abort that left the member alone: nothing of the merge's own was ever done there.
[[nodiscard]] bool never_acted_on(const merge_record::v1::MergeParticipantRecord& row);

// The tip of the user's own commits on top of the row's before commit: HEAD attached to the row's
// branch, the branch at HEAD, the before commit a proper ancestor of it, and no merge, rebase or
// other Git operation in progress. None when the member is not in that form.
[[nodiscard]] model::Result<std::optional<std::string>> on_top_of_before(
    const git::GitReader& git, const std::string& repo_path, const merge_record::v1::MergeParticipantRecord& row);

// The member exactly at its before commit on its branch, clean, no Git operation in progress: a
// conflicted member's form once its merge was aborted, by the merge or by the user.
[[nodiscard]] model::Result<bool> at_before_commit(const git::GitReader& git, const std::string& repo_path,
                                                   const merge_record::v1::MergeParticipantRecord& row);

// What the answer of an abort says of a member it left as the user left it.
[[nodiscard]] std::string left_as_the_user_left_it(const std::string& member,
                                                   const merge_record::v1::MergeParticipantRecord& row,
                                                   const std::string& tip);

}  // namespace qvt::merge::authority::user_commits
