#include "merge/integration/rollback_participant.hpp"

#include <algorithm>

#include "base/hex.hpp"
#include "base/sha256.hpp"
#include "base/strings.hpp"
#include "git/lock_failure.hpp"
#include "merge/authority/user_commits.hpp"
#include "merge/authority/way_back.hpp"
#include "merge/integration/candidate.hpp"

namespace qvt::merge::integration::participants {
namespace {

using PS = v1::ParticipantState;

// The error keeps its code and message and names the target instead.
model::ModelError attach(model::ModelError error, const std::string& target, const std::string& member_path) {
    return std::move(error).with_member_fields(target, member_path);
}

template <typename T>
model::Result<T> attached(model::Result<T> result, const std::string& target, const v1::MergeParticipantRecord& row) {
    if (!result) {
        return std::unexpected(attach(std::move(result).error(), target, row.path));
    }
    return result;
}

const std::string& expected_merge_head(const v1::MergeParticipantRecord& row) {
    return row.expected_merge_head ? *row.expected_merge_head : row.source_commit;
}

git::GitMergeRecoveryInputs recovery_inputs(const v1::MergeParticipantRecord& row) {
    return {row.before_commit, expected_merge_head(row)};
}

git::GitMergeConflictSnapshot recorded_snapshot(const v1::MergeParticipantRecord& row) {
    git::GitMergeConflictSnapshot snapshot;
    for (const v1::ConflictFileEvidence& file : row.conflict_snapshot) {
        snapshot.files.push_back({file.path, file.sha256});
    }
    return snapshot;
}

bool recovery_refusal(model::ErrorCode code) {
    return code == model::ErrorCode::DirtyMember || code == model::ErrorCode::MergeDrift ||
           code == model::ErrorCode::MergeRecoveryRequired || code == model::ErrorCode::RecoveryEvidenceMismatch;
}

bool attached_at(const git::GitHeadState& head, const std::string& branch, const std::string& commit) {
    return !head.detached && head.branch == branch && head.commit == commit;
}

// A conflict index changed since the stop holds the user's resolution, a part of it, or the
// conflict unresolved again, which a rollback would discard: the refusal names the member, what the
// index holds there now and the command that goes on with it.
model::ModelError resolution_in_index(const git::GitReader& git, const std::string& repo_path,
                                      model::ModelError error, const std::string& target,
                                      const v1::MergeParticipantRecord& row) {
    if (error.code() != model::ErrorCode::DirtyMember) {
        return error;
    }
    const auto status = git.status(repo_path);
    std::vector<std::string> unmerged;
    const auto merge = git.merge_state(repo_path);
    if (merge && *merge) unmerged = (*merge)->conflict_paths;
    // A recorded conflict no longer in conflict is resolved, whatever the resolution staged: one
    // equal to the member's own side (ours) shows as no change against HEAD.
    const bool resolved = std::ranges::any_of(row.conflict_paths, [&](const std::string& path) {
        return std::ranges::find(unmerged, path) == unmerged.end();
    });
    const bool staged =
        !status || resolved || std::ranges::any_of(status->entries, [&](const git::GitFileStatus& entry) {
            return entry.index_status != " " && entry.index_status != "?" && entry.index_status != "!" &&
                   std::ranges::find(row.conflict_paths, entry.path) != row.conflict_paths.end();
        });
    const std::string held = staged ? "a resolution of the conflict is staged there"
                                     : "the conflict is unresolved again there, no resolution staged";
    const std::string on =
        ": once every conflict is resolved and staged, `qvt merge --continue` commits it and goes on; or ";
    // Nothing differs from the before commit (the resolution is the member's own side, nothing else
    // changed): a stash would keep nothing and leave the merge in progress, Git's own abort loses nothing.
    const bool differs = !status || !merge || !*merge || !unmerged.empty() ||
                         std::ranges::any_of(status->entries, [](const git::GitFileStatus& entry) {
                             return entry.index_status != "!" && entry.worktree_status != "!";
                         });
    if (!differs) {
        return model::ModelError(model::ErrorCode::DirtyMember,
                                 error.message() + "; " + held + ", equal to the before commit" + on +
                                     "`git merge --abort` in '" + row.path +
                                     "' ends the merge in progress there and loses nothing, then " +
                                     authority::way_back::going_on(authority::way_back::Command::Abort))
            .with_member(target, row.path);
    }
    // The continue is the way on the user chose by resolving; where it cannot go on (another member
    // holds it back) or the user would rather not, the abort goes on once the resolution is kept.
    std::string keep;
    const std::vector<std::string> taken_out =
        status ? authority::way_back::taken_out_of_index(*status) : std::vector<std::string>{};
    for (const std::string& step : authority::way_back::keep_all_steps(row.path, unmerged, "merge", {}, taken_out)) {
        keep += step + ", then ";
    }
    return model::ModelError(model::ErrorCode::DirtyMember,
                             error.message() + "; " + held + on + keep +
                                 authority::way_back::going_on(authority::way_back::Command::Abort))
        .with_member(target, row.path);
}

// Still exactly in the conflicted merge the record describes.
model::Result<bool> exact_native_conflict(const git::GitReader& git, const std::string& repo_path,
                                          const std::string& target, const v1::MergeParticipantRecord& row) {
    auto recoverable = git.validate_merge_recovery_state(repo_path, recovery_inputs(row), false);
    if (!recoverable) {
        if (recovery_refusal(recoverable.error().code())) {
            return false;
        }
        return std::unexpected(std::move(recoverable).error());
    }
    const git::GitHeadState head = QVT_TRY(git.head(repo_path));
    const std::optional<std::string> branch = QVT_TRY(git.read_ref(repo_path, "refs/heads/" + row.target_branch));
    const std::optional<git::GitNativeMergeState> state = QVT_TRY(git.merge_state(repo_path));
    auto live = git.merge_conflict_snapshot(repo_path, recovery_inputs(row));
    if (!live) {
        return std::unexpected(resolution_in_index(git, repo_path, std::move(live).error(), target, row));
    }
    return attached_at(head, row.target_branch, row.before_commit) && branch == row.before_commit && state &&
           state->merge_head == expected_merge_head(row) && state->conflict_paths == row.conflict_paths &&
           *live == recorded_snapshot(row);
}

// The native merge, when Git's own state is the merge the record describes: MERGE_HEAD the
// recorded merge head, HEAD attached to the target branch at the before commit, the branch there.
// Of the index only its conflicted paths are read, of the worktree nothing.
model::Result<std::optional<git::GitNativeMergeState>> in_recorded_merge(const git::GitReader& git,
                                                                         const std::string& repo_path,
                                                                         const v1::MergeParticipantRecord& row) {
    const std::optional<git::GitNativeMergeState> none;
    if (QVT_TRY(git.repository_state(repo_path)) != git::GitRepositoryState::Merge) {
        return none;
    }
    const git::GitHeadState head = QVT_TRY(git.head(repo_path));
    const std::optional<std::string> branch = QVT_TRY(git.read_ref(repo_path, "refs/heads/" + row.target_branch));
    if (!attached_at(head, row.target_branch, row.before_commit) || branch != row.before_commit) {
        return none;
    }
    std::optional<git::GitNativeMergeState> state = QVT_TRY(git.merge_state(repo_path));
    if (!state || state->merge_head != expected_merge_head(row)) {
        return none;
    }
    return state;
}

// The stopped conflict exactly, where an index that is no longer the conflict's only says no.
model::Result<bool> stopped_conflict(const git::GitReader& git, const std::string& repo_path,
                                     const std::string& target, const v1::MergeParticipantRecord& row) {
    auto exact = exact_native_conflict(git, repo_path, target, row);
    if (!exact && recovery_refusal(exact.error().code())) {
        return false;
    }
    return exact;
}

}  // namespace

model::Result<AbortInsideCall> abort_inside_call(const git::GitReader& git, const std::string& repo_path,
                                                 const v1::MergeOperationRecordV1& record, const std::string& target,
                                                 const v1::MergeParticipantRecord& participant) {
    const std::optional<git::GitNativeMergeState> merge =
        QVT_TRY(attached(in_recorded_merge(git, repo_path, participant), target, participant));
    if (!merge) {
        return AbortInsideCall::None;
    }
    // Taken from the record alone. The stopped conflict stands for the step's observation, which
    // refuses a record it cannot name these for before it reads anything: so does this answer.
    model::Result<std::vector<std::string>> exclusions = checkout_exclusions(record, target);
    if (QVT_TRY(attached(stopped_conflict(git, repo_path, target, participant), target, participant))) {
        if (!exclusions) {
            return std::unexpected(std::move(exclusions).error());
        }
        return AbortInsideCall::StoppedConflict;
    }
    if (!exclusions) {
        return std::unexpected(std::move(exclusions).error());
    }
    // A conflict still in the index: the checkout had not written it back, or wrote every file
    // and was refused its index write (a full disk), the recorded conflict still there.
    if (!merge->conflict_paths.empty()) {
        git::GitCheckoutOverlay overlay{*exclusions, *exclusions, std::nullopt};
        overlay.worktree_only = true;
        if (merge->conflict_paths == participant.conflict_paths &&
            QVT_TRY(attached(git.checkout_matches_commit_with_overlay(repo_path, participant.before_commit, overlay),
                             target, participant))) {
            return AbortInsideCall::FilesWritten;
        }
        return AbortInsideCall::CutShort;
    }
    if (QVT_TRY(attached(git.checkout_matches_commit_except(repo_path, participant.before_commit, *exclusions), target,
                         participant))) {
        return AbortInsideCall::CheckedOut;
    }
    return AbortInsideCall::CutShort;
}

namespace {

// A reset whose branch was not moved back: no operation in progress, HEAD attached to the branch
// still at the merged commit (the caller knows there is one).
model::Result<bool> branch_not_moved_back(const git::GitReader& git, const std::string& repo_path,
                                          const std::string& target, const v1::MergeParticipantRecord& participant) {
    if (QVT_TRY(attached(git.repository_state(repo_path), target, participant)) != git::GitRepositoryState::None) {
        return false;
    }
    const git::GitHeadState head = QVT_TRY(attached(git.head(repo_path), target, participant));
    const std::optional<std::string> branch =
        QVT_TRY(attached(git.read_ref(repo_path, "refs/heads/" + participant.target_branch), target, participant));
    return attached_at(head, participant.target_branch, *participant.resulting_commit) &&
           branch == participant.resulting_commit;
}

}  // namespace

model::Result<bool> reset_cut_short(const git::GitReader& git, const std::string& repo_path,
                                    const std::vector<std::filesystem::path>& locks, const std::string& target,
                                    const v1::MergeParticipantRecord& participant) {
    if (!participant.resulting_commit || *participant.resulting_commit == participant.before_commit) {
        return false;
    }
    // The reset holds its branch's lock from before its checkout until the branch is moved, so a
    // kill inside it always leaves that file; without it this is no reset of ours cut short.
    const std::string branch_lock = "/refs/heads/" + participant.target_branch + ".lock";
    if (std::ranges::none_of(locks, [&](const std::filesystem::path& lock) {
            return lock.generic_string().ends_with(branch_lock);
        })) {
        return false;
    }
    return branch_not_moved_back(git, repo_path, target, participant);
}

namespace {

// Whether the file at `path`, a recorded conflict's where an abort's checkout was cut short, was
// edited since the abort began: its bytes are neither what the merge left there (the conflict's recorded
// digest, which the abort checked before it wrote anything) nor the before commit's file or the
// start of it (the abort's own write, whole or cut short). A link, a folder or nothing there holds
// no bytes of the user's that the checkout would write over.
model::Result<bool> conflict_edited_since(const filesystem::FileSystem& fs, const git::GitReader& git,
                                          const std::filesystem::path& repo_path, const std::string& target,
                                          const v1::MergeParticipantRecord& participant, const std::string& path) {
    const std::filesystem::path file = repo_path / path;
    const auto metadata = fs.metadata(file);
    if (!metadata || metadata->kind != filesystem::FsKind::File) return false;
    const auto bytes = fs.read(file);
    if (!bytes) {
        return std::unexpected(filesystem::io_error(bytes.error()).with_member(target, participant.path));
    }
    const auto digest = base::sha256(*bytes);
    const auto recorded = std::ranges::find(participant.conflict_snapshot, path, &v1::ConflictFileEvidence::path);
    if (digest && recorded != participant.conflict_snapshot.end() && recorded->sha256 == base::hex_lower(*digest)) {
        return false;
    }
    const std::optional<std::string> held = QVT_TRY(
        attached(git.read_file_at_commit(repo_path.string(), participant.before_commit, path), target, participant));
    const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    return !held || !std::string_view(*held).starts_with(text);
}

}  // namespace

model::Result<model::ModelError> abort_cut_short_error(const git::GitReader& git, const std::filesystem::path& repo_path,
                                                       const std::vector<std::filesystem::path>& locks,
                                                       const std::string& target,
                                                       const v1::MergeParticipantRecord& participant,
                                                       CutShortCall call, const checked::AbortVolume& volume,
                                                       const filesystem::FileSystem& fs) {
    const std::string& before = participant.before_commit;
    const std::string in = "` in '" + participant.path + "'";
    constexpr std::size_t shown = 5;
    const auto names = [](const std::vector<std::string>& paths) {
        std::string listed;
        for (std::size_t i = 0; i < paths.size() && i < shown; ++i) {
            listed += (listed.empty() ? "'" : ", '") + base::shown_name(paths[i]) + "'";
        }
        if (paths.size() > shown) listed += " and " + std::to_string(paths.size() - shown) + " more";
        return listed;
    };
    // What the way says of the files the checkout was writing, then the removal of the lock files
    // the stop left.
    const auto writing_then_locks = [&](const std::vector<std::string>& writing) {
        std::string said;
        if (!writing.empty()) {
            said += "; the files it was writing (" + names(writing) +
                    ") are written again as the before commit holds them, and nothing tells a file half written "
                    "from a change made since to it, so copy first what you want to keep of those";
        }
        return said + "; " + git::lock_removal_step(locks, participant.path);
    };
    const git::GitStatus status = QVT_TRY(attached(git.status(repo_path.string()), target, participant));
    if (call == CutShortCall::Reset && participant.resulting_commit) {
        // The status is against the merged commit the checkout was leaving. A file the checkout
        // rewrites (one the two commits hold differently) may be its own half-done write or a
        // change made since, which nothing tells apart; any other changed file is the user's alone,
        // since the checkout never touches it: it is kept in a stash before the reset, and given
        // back on the before commit, where the abort leaves nothing else changed.
        const std::vector<std::string> touched = QVT_TRY(attached(
            git.changed_paths_between(repo_path.string(), *participant.resulting_commit, before), target, participant));
        std::vector<std::string> users;
        std::vector<std::string> writing;
        for (const git::GitFileStatus& entry : status.entries) {
            if (entry.index_status == "!" || entry.worktree_status == "!") continue;
            (std::ranges::binary_search(touched, entry.path) ? writing : users).push_back(entry.path);
        }
        std::string text = "the abort was cut short in its checkout of " + before + " before its branch was moved back" +
                           writing_then_locks(writing);
        if (!users.empty()) {
            text += "run `" + git::command_on_paths("stash push --include-untracked", users) + in +
                    " to keep the files changed since that the abort never touches (" + names(users) + "), then ";
        }
        text += "run `git reset --hard " + before + in + ", then " + volume.abort("`qvt merge --abort`") +
                " takes the merge back";
        if (!users.empty()) {
            text += "; then `git stash pop" + in + " gives the kept files back";
        }
        return member_error(target, participant, text);
    }
    // The abort of a conflict is git's forced checkout of the before commit over the merge's index:
    // it writes exactly the conflicted files and those that index holds otherwise than the before
    // commit; each may be its own half-done write or a change made since, which nothing tells
    // apart. Any other changed or untracked file is the user's alone, since the checkout never
    // touches it (nothing else was changed when the abort began). So is a resolution staged of a
    // recorded conflict: the merge left that path unmerged and the abort writes its index only
    // whole, as the before commit (HEAD here) holds it, so a single entry there otherwise than HEAD
    // was staged by the user. Git stashes no conflicted index: the files the abort was writing are
    // put back at the before commit first, which leaves no conflict in the index, then the user's
    // files and resolutions are kept in a stash (whose reset ends git's merge), and given back on
    // the before commit.
    std::vector<std::string> restored;  // the before commit holds them
    std::vector<std::string> added;     // the merge brought them
    std::vector<std::string> writing;
    std::vector<std::string> users;
    std::vector<std::string> resolutions;
    std::vector<std::string> edited;    // a recorded conflict's file edited since
    std::vector<std::string> unmerged;  // those of them still in conflict in the index
    for (const git::GitFileStatus& entry : status.entries) {
        if (entry.index_status == "!" || entry.worktree_status == "!" || entry.repository) continue;
        const bool staged = entry.conflicted || (entry.index_status != " " && entry.index_status != "?");
        const bool recorded_conflict =
            std::ranges::find(participant.conflict_paths, entry.path) != participant.conflict_paths.end();
        if (!staged && !recorded_conflict) {
            users.push_back(entry.path);
            continue;
        }
        if (staged && !entry.conflicted && recorded_conflict && !entry.old_path) {
            resolutions.push_back(entry.path);
            continue;
        }
        // A recorded conflict's file edited since, still in conflict or over the before commit's
        // entry the abort wrote: git's own abort, or a checkout back, would write over the edit. It
        // is kept with the rest, staged as it stands first where it is still in conflict (git
        // stashes no conflicted index).
        if (recorded_conflict && !entry.old_path && (entry.conflicted || entry.index_status == " ") &&
            QVT_TRY(conflict_edited_since(fs, git, repo_path, target, participant, entry.path))) {
            edited.push_back(entry.path);
            if (entry.conflicted) unmerged.push_back(entry.path);
            continue;
        }
        for (const std::string* path : {&entry.path, entry.old_path ? &*entry.old_path : nullptr}) {
            if (path == nullptr) continue;
            writing.push_back(*path);
            const bool held = QVT_TRY(attached(git.read_file_at_commit(repo_path.string(), before, *path), target,
                                               participant))
                                  .has_value();
            (held ? restored : added).push_back(*path);
        }
    }
    std::string text =
        "the abort was cut short in its checkout of " + before + ", git's merge state left" + writing_then_locks(writing);
    std::vector<std::string> steps;
    if (!unmerged.empty()) {
        steps.push_back("`" + git::command_on_paths("add", unmerged) + in +
                        " stages as they stand the files still in conflict edited since (" + names(unmerged) +
                        "), which a checkout back would write over");
    }
    if (!restored.empty()) {
        steps.push_back("`" + git::command_on_paths("checkout " + before, restored) + in +
                        " writes back the files the abort was writing as the before commit holds them");
    }
    if (!added.empty()) {
        steps.push_back("`" + git::command_on_paths("rm -q -f --ignore-unmatch", added) + in +
                        " removes the files the merge added that the abort was removing");
    }
    if (!users.empty() || !resolutions.empty() || !edited.empty()) {
        std::string kept;
        if (!resolutions.empty()) {
            kept = "the resolution staged since of " + names(resolutions);
        }
        if (!edited.empty()) {
            kept += (kept.empty() ? "" : " and ") + std::string("the edits of ") + names(edited);
        }
        if (!users.empty()) {
            kept += (kept.empty() ? "" : " and ") + std::string("the files changed since that the abort never touches (") +
                    names(users) + ")";
        }
        steps.push_back("`git stash push --include-untracked" + in + " keeps " + kept +
                        " in a stash and ends git's merge there");
    } else {
        steps.push_back("`git merge --abort" + in + " ends git's merge there");
    }
    steps.push_back(volume.abort("`qvt merge --abort`") + " takes the merge back");
    for (std::size_t i = 0; i < steps.size(); ++i) {
        text += (i == 0 ? "run " : ", then ") + steps[i];
    }
    if (!users.empty() || !resolutions.empty() || !edited.empty()) {
        text += "; then `git stash pop" + in + " gives the kept files back";
    }
    return member_error(target, participant, text);
}

model::ModelError member_error(const std::string& target, const v1::MergeParticipantRecord& participant,
                               std::string_view message) {
    return model::ModelError(model::ErrorCode::MergeRecoveryRequired, std::string(message))
        .with_member(target, participant.path);
}

model::Result<std::vector<std::string>> checkout_exclusions(const v1::MergeOperationRecordV1& record,
                                                            const std::string& target) {
    if (target != "@root" || !record.publication || !record.publication->candidate) {
        return std::vector<std::string>{};
    }
    // The files the publication owns at the root: the rollback of its evidence takes them back, so
    // the root's own checkout is compared without them.
    std::vector<std::string> paths;
    for (const git::GitCandidateFile& file : QVT_TRY(candidate_files(record))) {
        paths.push_back(file.path);
    }
    std::ranges::sort(paths);
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
    return paths;
}

namespace {

// The comparison of a rolled-back checkout with its before commit: the user's untracked case twins
// of the merged commit's files, which git hid beside them, stay when the rollback removes their
// twins, as git's checkout leaves them.
git::GitCheckoutOverlay rolled_back_overlay(git::GitCheckoutOverlay overlay,
                                            const v1::MergeParticipantRecord& participant) {
    if (participant.resulting_commit && *participant.resulting_commit != participant.before_commit) {
        overlay.case_twins_of = participant.resulting_commit;
    }
    return overlay;
}

// No operation in progress, HEAD attached to `branch`, and `branch` at `commit`.
model::Result<bool> quiet_on_branch_at(const git::GitReader& git, const std::string& repo_path,
                                       const std::string& branch, const std::string& commit) {
    if (QVT_TRY(git.repository_state(repo_path)) != git::GitRepositoryState::None) {
        return false;
    }
    if (!attached_at(QVT_TRY(git.head(repo_path)), branch, commit)) {
        return false;
    }
    return QVT_TRY(git.read_ref(repo_path, "refs/heads/" + branch)) == commit;
}

model::Result<bool> clean_checkout_with(const git::GitReader& git, const std::string& repo_path,
                                        const std::string& branch, const std::string& commit,
                                        const git::GitCheckoutOverlay& overlay) {
    if (!QVT_TRY(quiet_on_branch_at(git, repo_path, branch, commit))) {
        return false;
    }
    return git.checkout_matches_commit_with_overlay(repo_path, commit, overlay);
}

}  // namespace

model::Result<bool> clean_checkout(const git::GitReader& git, const std::string& repo_path,
                                   const std::string& branch, const std::string& commit,
                                   const std::vector<std::string>& exclusions) {
    if (!QVT_TRY(quiet_on_branch_at(git, repo_path, branch, commit))) {
        return false;
    }
    return git.checkout_matches_commit_except(repo_path, commit, exclusions);
}

model::Result<RollbackClass> observe_v1_participant_rollback(const git::GitReader& git,
                                                             const std::string& repo_path,
                                                             const v1::MergeOperationRecordV1& record,
                                                             const std::string& target,
                                                             const v1::MergeParticipantRecord& participant,
                                                             v1::ParticipantRollbackKindV1 kind) {
    const std::vector<std::string> exclusions = QVT_TRY(checkout_exclusions(record, target));
    const bool rolled_back = QVT_TRY(attached(
        clean_checkout_with(git, repo_path, participant.target_branch, participant.before_commit,
                            rolled_back_overlay(git::GitCheckoutOverlay{exclusions, exclusions, std::nullopt},
                                                participant)),
        target, participant));
    bool still_merged = false;
    if (kind == v1::ParticipantRollbackKindV1::AbortConflict) {
        still_merged = QVT_TRY(exact_native_conflict(git, repo_path, target, participant));
    } else {
        if (!participant.resulting_commit) {
            return std::unexpected(member_error(target, participant, "integrated rollback has no recorded result commit"));
        }
        still_merged = QVT_TRY(attached(
            clean_checkout(git, repo_path, participant.target_branch, *participant.resulting_commit, exclusions),
            target, participant));
    }
    if (still_merged) {
        return rolled_back ? RollbackClass::Ambiguous : RollbackClass::Before;
    }
    return rolled_back ? RollbackClass::After : RollbackClass::Ambiguous;
}

model::Result<ResetHalfDone> reset_half_done(const git::GitReader& git, const std::string& repo_path,
                                             const v1::MergeOperationRecordV1& record, const std::string& target,
                                             const v1::MergeParticipantRecord& participant) {
    if (!participant.resulting_commit || *participant.resulting_commit == participant.before_commit) {
        return ResetHalfDone::None;
    }
    if (!QVT_TRY(branch_not_moved_back(git, repo_path, target, participant))) {
        return ResetHalfDone::None;
    }
    const std::vector<std::string> exclusions = QVT_TRY(checkout_exclusions(record, target));
    git::GitCheckoutOverlay overlay =
        rolled_back_overlay(git::GitCheckoutOverlay{exclusions, exclusions, std::nullopt}, participant);
    if (QVT_TRY(attached(git.checkout_matches_commit_with_overlay(repo_path, participant.before_commit, overlay),
                         target, participant))) {
        return ResetHalfDone::CheckedOut;
    }
    // Every file of the before commit written, the index still exactly the result's: the disk
    // refused the checkout's index write.
    overlay.index_at = participant.resulting_commit;
    if (QVT_TRY(attached(git.checkout_matches_commit_with_overlay(repo_path, participant.before_commit, overlay),
                         target, participant))) {
        return ResetHalfDone::FilesWritten;
    }
    return ResetHalfDone::None;
}

model::Result<bool> reset_checked_out_branch_left(const git::GitReader& git, const std::string& repo_path,
                                                  const v1::MergeOperationRecordV1& record, const std::string& target,
                                                  const v1::MergeParticipantRecord& participant) {
    return QVT_TRY(reset_half_done(git, repo_path, record, target, participant)) != ResetHalfDone::None;
}

model::Result<void> execute_v1_participant_rollback(const git::GitReader& git, const git::GitMergeExecution& execution,
                                                    const std::string& repo_path,
                                                    const v1::MergeOperationRecordV1& record,
                                                    const std::string& target,
                                                    const v1::MergeParticipantRecord& participant,
                                                    v1::ParticipantRollbackKindV1 kind, std::int64_t signed_at_ms) {
    if (kind == v1::ParticipantRollbackKindV1::AbortConflict) {
        const AbortInsideCall inside = QVT_TRY(abort_inside_call(git, repo_path, record, target, participant));
        switch (inside) {
            case AbortInsideCall::CheckedOut:
            case AbortInsideCall::FilesWritten: {
                // The abort's one call stopped past its checkout: what is left of it is finished.
                git::GitHalfStepFinish finish{inside == AbortInsideCall::CheckedOut
                                                  ? git::GitHalfStepFinish::Kind::ClearAbortedMergeState
                                                  : git::GitHalfStepFinish::Kind::WriteIndexClearAbortedMergeState,
                                              participant.target_branch, participant.before_commit,
                                              participant.before_commit};
                finish.merge_head = expected_merge_head(participant);
                return attached(execution.finish_merge_half_step_checked(repo_path, finish, signed_at_ms), target,
                                participant);
            }
            case AbortInsideCall::StoppedConflict:
                // Exactly before the step: what the observation below would answer, read once.
                return attached(
                    execution.abort_merge(repo_path, recovery_inputs(participant), recorded_snapshot(participant)),
                    target, participant);
            case AbortInsideCall::None:
            case AbortInsideCall::CutShort:
                break;
        }
    }
    const RollbackClass observed =
        QVT_TRY(observe_v1_participant_rollback(git, repo_path, record, target, participant, kind));
    if (observed == RollbackClass::Ambiguous && kind == v1::ParticipantRollbackKindV1::ResetIntegrated) {
        const ResetHalfDone half = QVT_TRY(reset_half_done(git, repo_path, record, target, participant));
        if (half != ResetHalfDone::None) {
            const git::GitHalfStepFinish finish{half == ResetHalfDone::CheckedOut
                                                    ? git::GitHalfStepFinish::Kind::MoveBranch
                                                    : git::GitHalfStepFinish::Kind::WriteIndexMoveBranch,
                                                participant.target_branch, *participant.resulting_commit,
                                                participant.before_commit};
            return attached(execution.finish_merge_half_step_checked(repo_path, finish, signed_at_ms), target,
                            participant);
        }
    }
    if (observed != RollbackClass::Before) {
        return std::unexpected(member_error(target, participant, "participant rollback is not at its exact before state"));
    }
    if (kind == v1::ParticipantRollbackKindV1::AbortConflict) {
        return attached(execution.abort_merge(repo_path, recovery_inputs(participant), recorded_snapshot(participant)),
                        target, participant);
    }
    if (!participant.resulting_commit) {
        return std::unexpected(member_error(target, participant, "integrated rollback has no result commit"));
    }
    auto moved = execution.set_branch_target_checked(repo_path, participant.target_branch,
                                                     *participant.resulting_commit, participant.before_commit,
                                                     signed_at_ms);
    if (!moved) {
        return std::unexpected(attach(std::move(moved).error(), target, participant.path));
    }
    return {};
}

model::Result<void> verify_v1_no_mutation_participant(const git::GitReader& git, const filesystem::FileSystem& fs,
                                                      const std::string& repo_path,
                                                      const v1::MergeOperationRecordV1& record,
                                                      const std::string& target,
                                                      const v1::MergeParticipantRecord& participant,
                                                      authority::way_back::Command command) {
    const std::vector<std::string> exclusions = QVT_TRY(checkout_exclusions(record, target));
    const PS state = participant.state;
    bool exact = false;
    if (state == PS::Planned || state == PS::UpToDate || state == PS::Failed || state == PS::Unattempted) {
        exact = QVT_TRY(attached(
            clean_checkout(git, repo_path, participant.target_branch, participant.before_commit, exclusions), target,
            participant));
    }
    // The user's own commits on a member the merge never reached are theirs: the abort leaves them
    // where they are, and never moves that branch.
    if (!exact && authority::user_commits::never_acted_on(participant)) {
        exact = QVT_TRY(attached(authority::user_commits::on_top_of_before(git, repo_path, participant), target,
                                 participant))
                    .has_value();
    }
    if (!exact) {
        // The publication's files at the root are the evidence rollback's to take back.
        authority::way_back::MergeWork merge_files;
        merge_files.left_files = exclusions;
        const std::string told = QVT_TRY(attached(
            authority::way_back::explain(git, fs, repo_path, target, participant, command,
                                         "no-mutation rollback participant does not exactly match its recorded checkout",
                                         std::nullopt, merge_files),
            target, participant));
        return std::unexpected(member_error(target, participant, told));
    }
    return {};
}

model::Result<std::optional<std::string>> changed_conflicted_file(const git::GitReader& git,
                                                                  const std::string& repo_path,
                                                                  const v1::MergeParticipantRecord& participant) {
    const std::optional<git::GitNativeMergeState> state = QVT_TRY(git.merge_state(repo_path));
    if (!state || state->merge_head != expected_merge_head(participant) ||
        state->conflict_paths != participant.conflict_paths) {
        return std::optional<std::string>{};
    }
    auto live = git.merge_conflict_snapshot(repo_path, recovery_inputs(participant));
    if (!live) {
        if (recovery_refusal(live.error().code())) {
            return std::optional<std::string>{};
        }
        return std::unexpected(std::move(live).error());
    }
    const git::GitMergeConflictSnapshot recorded = recorded_snapshot(participant);
    if (live->files.size() != recorded.files.size()) {
        return std::optional<std::string>{};
    }
    for (std::size_t i = 0; i < recorded.files.size(); ++i) {
        if (live->files[i].path != recorded.files[i].path) {
            return std::optional<std::string>{};
        }
        if (live->files[i].sha256 != recorded.files[i].sha256) {
            return std::optional<std::string>{recorded.files[i].path};
        }
    }
    return std::optional<std::string>{};
}

model::Result<bool> terminal_v1_participant_is_exact(const git::GitReader& git, const std::string& repo_path,
                                                     const v1::MergeParticipantRecord& participant,
                                                     const git::GitCheckoutOverlay& overlay) {
    if (participant.state != PS::Aborted && participant.state != PS::RolledBack) {
        return false;
    }
    // Aborted untouched, with the user's commits on top: left as the user left it.
    if (authority::user_commits::never_acted_on(participant) &&
        QVT_TRY(authority::user_commits::on_top_of_before(git, repo_path, participant))) {
        return true;
    }
    if (QVT_TRY(git.repository_state(repo_path)) != git::GitRepositoryState::None) {
        return false;
    }
    const git::GitHeadState head = QVT_TRY(git.head(repo_path));
    const std::optional<std::string> branch = QVT_TRY(git.read_ref(repo_path, "refs/heads/" + participant.target_branch));
    if (!attached_at(head, participant.target_branch, participant.before_commit) || branch != participant.before_commit) {
        return false;
    }
    return git.checkout_matches_commit_with_overlay(repo_path, participant.before_commit,
                                                    rolled_back_overlay(overlay, participant));
}

}  // namespace qvt::merge::integration::participants
