#pragma once

// Whether everything an abort will touch is in a state its rollback can represent exactly, asked
// once before the merge enters rollback: the operation baseline intact, no operation drift in the
// way, every selected participant exactly before or exactly after its own rollback (or never
// changed), and the root's manifest and lock plain regular files. Only reads.
// A selected root whose publication evidence stands must hand over exactly: the evidence at a
// form its rollback can take back, retiring to the root participant's own result.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "filesystem/filesystem.hpp"
#include "git/git_local_work.hpp"
#include "git/git_reader.hpp"
#include "git/merge/git_merge_execution.hpp"
#include "git/merge/git_preservation.hpp"
#include "merge/integration/preservation_owners.hpp"
#include "merge/integration/rollback_root_metadata.hpp"
#include "merge_record/v1/record.hpp"
#include "model/error.hpp"
#include "operation/clock.hpp"

namespace qvt::merge::lifecycle::rollback {

namespace v1 = merge_record::v1;

// What the rollback lane reads the live workspace with, and the Git roles its steps change it
// through: local work restages the root's index, merge execution aborts a native merge and moves a
// branch back, preservation takes the evidence commit back and makes backup refs and stashes.
struct RollbackServices {
    const git::GitReader* git = nullptr;
    const git::GitLocalWork* work = nullptr;
    const git::GitMergeExecution* execution = nullptr;
    const git::GitPreservation* preservation = nullptr;
    const filesystem::FileSystem* fs = nullptr;
    // The request's clock: it times the stashes a preserving abort makes.
    operation::RequestClock now_ms;

    // The participants this command has already found exactly rolled back, each with the row it
    // was found with (a member's own step found exactly after is entered with the row it
    // finishes with). Every rollback step proves the whole rolled-back prefix again; a
    // participant found exact earlier in the same command, its row unchanged, is not read again,
    // so that a step costs its own participant rather than every one before it. A new command
    // starts empty, and the rollback's last proof is made with only what was read since the last
    // action.
    // Only what of the row that check reads is kept and compared, so that a step does not compare
    // every earlier row whole.
    struct TerminalCheckout {
        v1::ParticipantState state = v1::ParticipantState::Planned;
        v1::MergeTargetKind target_kind = v1::MergeTargetKind::Member;
        std::string path;
        std::string target_branch;
        std::string before_commit;
        [[nodiscard]] static TerminalCheckout of(const v1::MergeParticipantRecord& row) {
            return {row.state, row.target_kind, row.path, row.target_branch, row.before_commit};
        }
        [[nodiscard]] bool matches(const v1::MergeParticipantRecord& row) const {
            return state == row.state && target_kind == row.target_kind && path == row.path &&
                   target_branch == row.target_branch && before_commit == row.before_commit;
        }
    };
    // Asked for every done target at every step: hashed, not searched through a tree.
    using FoundRolledBack = std::unordered_map<std::string, TerminalCheckout>;
    std::shared_ptr<FoundRolledBack> found_rolled_back = std::make_shared<FoundRolledBack>();
    // Of those, the ones read since the command last executed an action (the reverse runtime
    // empties it around every action it executes and when a run takes its lease): nothing of the
    // command touched them since, so the last proof takes these as found and reads the others.
    std::shared_ptr<FoundRolledBack> found_since_action = std::make_shared<FoundRolledBack>();
    // The members this command found exactly before their own rollback step (the row and the step
    // they were found with), from the entry's preflight on: the journalled step's first
    // observation takes that answer once instead of reading the member again, since nothing of
    // this command touched it in between. The step's executor still reads the member afresh right
    // before it changes anything, and a new command starts empty.
    struct FoundBefore {
        v1::MergeParticipantRecord row;
        v1::ParticipantRollbackKindV1 kind;
    };
    std::shared_ptr<std::map<std::string, FoundBefore, std::less<>>> found_before =
        std::make_shared<std::map<std::string, FoundBefore, std::less<>>>();
    // The rows whose commits this command already found in the lineage they claim (a preserving
    // abort checks it at its entry and again when the rollback is entered): commits do not
    // change, so the same row is not asked again.
    std::shared_ptr<std::map<std::string, v1::MergeParticipantRecord, std::less<>>> lineage_found =
        std::make_shared<std::map<std::string, v1::MergeParticipantRecord, std::less<>>>();
    // The selected root's manifest and lock found by this command's proof of the rolled-back
    // prefix neither restored halfway nor changed otherwise, with what of the record that answer
    // rests on, while a member's step (which never touches them) is the one under way. Emptied
    // with the rolled-back participants for the last proof.
    struct FoundRootMetadata {
        v1::MergeParticipantRecord root_row;
        v1::MergeBaseline baseline;
        std::optional<v1::AcceptedMetadataBaseV1> accepted;
    };
    std::shared_ptr<std::optional<FoundRootMetadata>> found_root_metadata =
        std::make_shared<std::optional<FoundRootMetadata>>();
    // What the preservation read of its owners' repositories since this command last changed one
    // (see `OwnerReads`): the reverse runtime forgets it around every action it executes.
    std::shared_ptr<integration::preserve::OwnerReads> owner_reads =
        std::make_shared<integration::preserve::OwnerReads>();
    // The selected root's manifest and lock at its result commit, read from Git once a command.
    std::shared_ptr<integration::root_metadata::ResultTexts> root_result_texts =
        std::make_shared<integration::root_metadata::ResultTexts>();

    // A participant's recorded path turned safely into its repository path under the root.
    [[nodiscard]] model::Result<std::filesystem::path> participant_path(
        const std::filesystem::path& root, std::string_view target, const v1::MergeParticipantRecord& participant) const;
};

[[nodiscard]] model::Result<void> validate_v1_baseline(const v1::MergeOperationRecordV1& record);

// Every selected participant the rollback takes back by resetting its branch agrees, in Git, with
// the commit its row says it made; a row that does not is refused before anything is changed.
[[nodiscard]] model::Result<void> validate_v1_participant_lineage(const RollbackServices& services,
                                                                  const std::filesystem::path& root,
                                                                  const v1::MergeOperationRecordV1& record);

// A rollback taken up again by a new command whose steps still read the selected root's manifest
// and lock: they are read once here, so that a volume that cannot verify them refuses before this
// command records any step. Only reads.
[[nodiscard]] model::Result<void> preflight_resumed_root_artifacts(const RollbackServices& services,
                                                                   const std::filesystem::path& root,
                                                                   const v1::MergeOperationRecordV1& record);

// `error` with each abort it names worded for the volume of the workspace at `root` (see
// `checked::AbortVolume::worded`): the preflights of the aborts read members through Git, below
// anything that knows the volume, which may run an abort only in a copy of the workspace.
[[nodiscard]] model::ModelError aborts_worded(const filesystem::FileSystem& fs, const std::filesystem::path& root,
                                              model::ModelError error);

[[nodiscard]] model::Result<void> preflight_v1_rollback(const RollbackServices& services,
                                                        const std::filesystem::path& root,
                                                        const v1::MergeOperationRecordV1& record);

}  // namespace qvt::merge::lifecycle::rollback
