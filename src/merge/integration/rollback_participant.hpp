#pragma once

// One participant of an abort taken back to the commit it had before the merge: a member (or the
// root as "@root") left in a conflicted native merge has that merge aborted, one whose branch was
// fast-forwarded or merged has its branch moved back. The step is observed first and classified
// as exactly before it, exactly after it, or ambiguous, and executed only from the exact before
// state; what it came to is left to the next observation. Two further questions of the rollback
// lane are answered here: whether a participant the merge never changed still stands where it
// was recorded, and whether one recorded as aborted or rolled back is still exactly there.
//
// Every operation takes the participant's repository path already resolved under the workspace
// root (the caller resolves it once, safely, from the recorded path).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "checked/volume_ways.hpp"
#include "git/git_reader.hpp"
#include "git/merge/git_merge_execution.hpp"
#include "merge/authority/way_back.hpp"
#include "merge_record/v1/record.hpp"
#include "model/error.hpp"

namespace qvt::merge::integration::participants {

namespace v1 = merge_record::v1;

enum class RollbackClass : std::uint8_t { Before = 0, After = 1, Ambiguous = 2 };

// The paths the checkout comparisons leave out: none for a member, and none for the root while
// the record carries no publication candidate; otherwise the candidate's files (lock, merge marker,
// conf-integrity marker), sorted and without duplicates.
[[nodiscard]] model::Result<std::vector<std::string>> checkout_exclusions(const v1::MergeOperationRecordV1& record,
                                                                          const std::string& target);

// Clean repository state, HEAD attached to `branch` at `commit`, the branch ref at `commit`, and
// index and worktree equal to the commit's tree outside `exclusions`.
[[nodiscard]] model::Result<bool> clean_checkout(const git::GitReader& git, const std::string& repo_path,
                                                 const std::string& branch, const std::string& commit,
                                                 const std::vector<std::string>& exclusions);

[[nodiscard]] model::Result<RollbackClass> observe_v1_participant_rollback(
    const git::GitReader& git, const std::string& repo_path, const v1::MergeOperationRecordV1& record,
    const std::string& target, const v1::MergeParticipantRecord& participant, v1::ParticipantRollbackKindV1 kind);

// A branch move back cut short between its two halves, the branch still at the result commit,
// nothing else dirty or in progress: `CheckedOut`, the before commit's tree checked out (index and
// work tree); `FilesWritten`, every file of the before commit written over an index still exactly
// the result's (the disk refused the checkout's index write). Either is the rollback's own step
// under way, never the user's work: the rollback finishes it, writing the index where it was left.
enum class ResetHalfDone : std::uint8_t { None = 0, CheckedOut = 1, FilesWritten = 2 };

[[nodiscard]] model::Result<ResetHalfDone> reset_half_done(const git::GitReader& git, const std::string& repo_path,
                                                           const v1::MergeOperationRecordV1& record,
                                                           const std::string& target,
                                                           const v1::MergeParticipantRecord& participant);

// Whether `reset_half_done` finds either half.
[[nodiscard]] model::Result<bool> reset_checked_out_branch_left(const git::GitReader& git,
                                                                const std::string& repo_path,
                                                                const v1::MergeOperationRecordV1& record,
                                                                const std::string& target,
                                                                const v1::MergeParticipantRecord& participant);

// Where an abort under way stands when a kill may have landed inside its one Git call, which
// checks out the before commit over the conflicted merge and then removes the merge's state.
// `CheckedOut`: the checkout is done (index and worktree exactly the before commit, no conflict
// left) but the merge's state, MERGE_HEAD the recorded merge head, is still there; the rollback
// finishes it by removing that state alone. `CutShort`: in the recorded merge (its MERGE_HEAD,
// HEAD attached to the target branch at the before commit) but neither the stopped conflict the
// record describes nor that checkout: a checkout cut in its middle, or a change made since, which
// only the user can tell apart. `StoppedConflict`: exactly the stopped conflict the record
// describes, the step not started; the observation of the step would class it `Before` and is not
// read again. `FilesWritten`: the checkout wrote every file of the before commit and was refused
// its index write (a full disk), the recorded conflict still in the index; the rollback finishes it
// by writing the index and removing the merge's state. `None`: none of these (no merge in
// progress, or another merge than the recorded one).
enum class AbortInsideCall : std::uint8_t { None = 0, CheckedOut = 1, CutShort = 2, StoppedConflict = 3, FilesWritten = 4 };

[[nodiscard]] model::Result<AbortInsideCall> abort_inside_call(const git::GitReader& git, const std::string& repo_path,
                                                               const v1::MergeOperationRecordV1& record,
                                                               const std::string& target,
                                                               const v1::MergeParticipantRecord& participant);

// A participant's reset back to its before commit cut short inside its one Git call: under the
// branch's lock (its lock file among `locks`), a checkout of the before commit, then the branch
// moved back. The lock file left, HEAD attached to the branch still at the merged commit, no
// operation in progress: where the checkout stopped, or what was changed since, only the user
// can tell.
[[nodiscard]] model::Result<bool> reset_cut_short(const git::GitReader& git, const std::string& repo_path,
                                                  const std::vector<std::filesystem::path>& locks,
                                                  const std::string& target,
                                                  const v1::MergeParticipantRecord& participant);

// The Git call of a participant's rollback a kill cut short.
enum class CutShortCall : std::uint8_t { AbortMerge = 0, Reset = 1 };

// The refusal of a rollback cut short inside its Git call (`AbortInsideCall::CutShort`, or
// `reset_cut_short`): MergeRecoveryRequired naming the member, the files its checkout differs in,
// the removal of the lock files a kill left, and the commands that put it back and go on. For a
// reset, the files changed since that its checkout never touches are kept in a stash first; for an
// abort of a conflict, so are the recorded conflicts' files that `fs` finds edited since (neither
// what the merge left nor the before commit's file or the start of it). The abort that goes on is
// named as run where it works from `volume`.
[[nodiscard]] model::Result<model::ModelError> abort_cut_short_error(const git::GitReader& git,
                                                                    const std::filesystem::path& repo_path,
                                                                    const std::vector<std::filesystem::path>& locks,
                                                                    const std::string& target,
                                                                    const v1::MergeParticipantRecord& participant,
                                                                    CutShortCall call,
                                                                    const checked::AbortVolume& volume,
                                                                    const filesystem::FileSystem& fs);

// Only from `Before`: the native merge aborted (refused when a conflicted file changed since the
// merge stopped), or the branch moved back from the result to the before commit; a reset cut short
// between its checkout and its branch move only has its branch moved, and an abort cut short
// between its checkout and its state cleanup (`AbortInsideCall::CheckedOut`) only has the merge's
// state removed. A branch move is logged at `signed_at_ms` (the request's clock).
[[nodiscard]] model::Result<void> execute_v1_participant_rollback(
    const git::GitReader& git, const git::GitMergeExecution& execution, const std::string& repo_path,
    const v1::MergeOperationRecordV1& record, const std::string& target, const v1::MergeParticipantRecord& participant,
    v1::ParticipantRollbackKindV1 kind, std::int64_t signed_at_ms);

// A participant the merge never changed, exactly at its before commit on its branch, clean. A
// refusal says what differs and the commands that put it back where `command` goes on.
[[nodiscard]] model::Result<void> verify_v1_no_mutation_participant(
    const git::GitReader& git, const filesystem::FileSystem& fs, const std::string& repo_path,
    const v1::MergeOperationRecordV1& record, const std::string& target, const v1::MergeParticipantRecord& participant,
    authority::way_back::Command command);

[[nodiscard]] model::Result<bool> terminal_v1_participant_is_exact(const git::GitReader& git,
                                                                   const std::string& repo_path,
                                                                   const v1::MergeParticipantRecord& participant,
                                                                   const git::GitCheckoutOverlay& overlay);

// The first conflicted file of a participant stopped in its recorded conflict whose bytes are no
// longer those the merge left there; none when the merge is not exactly that conflict or every
// file is unchanged. Such a file is what an abort would discard.
[[nodiscard]] model::Result<std::optional<std::string>> changed_conflicted_file(
    const git::GitReader& git, const std::string& repo_path, const v1::MergeParticipantRecord& participant);

// MergeRecoveryRequired naming the target at its recorded path.
[[nodiscard]] model::ModelError member_error(const std::string& target, const v1::MergeParticipantRecord& participant,
                                             std::string_view message);

}  // namespace qvt::merge::integration::participants
