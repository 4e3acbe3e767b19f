#include "merge/authority/user_commits.hpp"

namespace qvt::merge::authority::user_commits {
namespace {

using PS = merge_record::v1::ParticipantState;

bool nothing_recorded(const merge_record::v1::MergeParticipantRecord& row) {
    return !row.resulting_commit && !row.expected_merge_head && row.conflict_paths.empty() &&
           row.conflict_snapshot.empty() && !row.error && !row.pending_action;
}

}  // namespace

bool never_acted_on(const merge_record::v1::MergeParticipantRecord& row) {
    // An up-to-date row was verified by the merge, and a failed one was attempted: only these three
    // states can hold a row nothing of the merge ever reached. A conflicted row aborted keeps its
    // merge head and conflict, so an aborted row without them was aborted untouched.
    // The root is never the user's alone: its managed files are the merge's, and an abort always
    // takes it back (the user's commits there kept on a branch first).
    return row.target_kind != merge_record::v1::MergeTargetKind::Root &&
           (row.state == PS::Planned || row.state == PS::Unattempted || row.state == PS::Aborted) &&
           nothing_recorded(row);
}

model::Result<std::optional<std::string>> on_top_of_before(const git::GitReader& git, const std::string& repo_path,
                                                           const merge_record::v1::MergeParticipantRecord& row) {
    using Tip = std::optional<std::string>;
    if (QVT_TRY(git.repository_state(repo_path)) != git::GitRepositoryState::None) {
        return Tip{};
    }
    const git::GitHeadState head = QVT_TRY(git.head(repo_path));
    if (head.detached || head.branch != row.target_branch || !head.commit || *head.commit == row.before_commit) {
        return Tip{};
    }
    const std::optional<std::string> branch = QVT_TRY(git.read_ref(repo_path, "refs/heads/" + row.target_branch));
    if (branch != head.commit || !QVT_TRY(git.is_ancestor(repo_path, row.before_commit, *head.commit))) {
        return Tip{};
    }
    return head.commit;
}

model::Result<bool> at_before_commit(const git::GitReader& git, const std::string& repo_path,
                                     const merge_record::v1::MergeParticipantRecord& row) {
    if (QVT_TRY(git.repository_state(repo_path)) != git::GitRepositoryState::None) {
        return false;
    }
    const git::GitHeadState head = QVT_TRY(git.head(repo_path));
    if (head.detached || head.branch != row.target_branch || head.commit != row.before_commit) {
        return false;
    }
    const std::optional<std::string> branch = QVT_TRY(git.read_ref(repo_path, "refs/heads/" + row.target_branch));
    if (branch != row.before_commit) {
        return false;
    }
    return git.checkout_matches_commit_except(repo_path, row.before_commit, {});
}

std::string left_as_the_user_left_it(const std::string& member, const merge_record::v1::MergeParticipantRecord& row,
                                     const std::string& tip) {
    return "member '" + member + "' at '" + row.path + "': the merge never acted on it; left as you left it, branch '" +
           row.target_branch + "' at your commit " + tip + " on top of its before commit " + row.before_commit;
}

}  // namespace qvt::merge::authority::user_commits
