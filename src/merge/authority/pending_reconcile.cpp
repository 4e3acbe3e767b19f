#include "merge/authority/pending_reconcile.hpp"

#include <algorithm>

#include "base/hex.hpp"
#include "base/sha1.hpp"
#include "git/lock_failure.hpp"
#include "merge/authority/participant_path.hpp"
#include "merge_record/integration/intent.hpp"

namespace qvt::merge::authority::pending {

using DK = mv1::ParticipantDriftKind;
using observe::ParticipantLiveState;
using observe::PendingReconciliationOutcome;
namespace integration = merge_record::integration;

namespace {

using Reconciled = PendingActionReconciliation;

constexpr std::string_view kRetryPointMessage = "live repository exactly matches the pending action's retry point";
constexpr std::string_view kExpectedConflictMessage = "pending true merge reached its exact expected native conflict";
constexpr std::string_view kCompletedMessage = "pending action completed exactly and can be adopted durably";

Reconciled ambiguous_pending(std::string message, std::vector<mv1::ParticipantDrift> drift) {
    return Reconciled{Reconciled::Ambiguous{std::move(message), std::move(drift), {}, std::nullopt}};
}

// A validation that refuses means "not this state"; only the answer matters.
bool validation_holds(const model::Result<void>& validation) { return validation.has_value(); }

// The prepared commit a merge-commit or resolution intent froze.
const mv1::PendingCommitSpec* frozen_commit(const integration::PreparedIntegration& intent) {
    if (const auto* merge = std::get_if<integration::PreparedIntegration::MergeCommit>(&intent.value)) {
        return &merge->commit;
    }
    if (const auto* resolution = std::get_if<integration::PreparedIntegration::Resolution>(&intent.value)) {
        return &resolution->commit;
    }
    return nullptr;
}

// Whether `commit` is exactly the commit the intent froze; errors are tagged and returned. A
// resolution is compared without its message: one the user concluded with `git commit` was
// frozen from that commit, whose message is the user's.
model::Result<bool> is_frozen_commit(const git::GitReader& git, const std::string& path,
                                     const integration::PreparedIntegration& intent, const std::string& commit,
                                     std::string_view target_id, const mv1::MergeParticipantRecord& row) {
    const mv1::PendingCommitSpec* spec = frozen_commit(intent);
    if (spec == nullptr) {
        return false;
    }
    if (std::holds_alternative<integration::PreparedIntegration::Resolution>(intent.value)) {
        const std::optional<git::GitPreparedCommit> form = QVT_TRY(observe::tag_participant_read(
            git.merge_commit_form(path, commit, intent.intent.before_commit, intent.intent.source_commit), target_id,
            row));
        return form == integration::prepared_commit(*spec);
    }
    return observe::tag_participant_read(
        git.commit_matches_prepared_merge(path, commit, intent.intent.before_commit, intent.intent.source_commit,
                                          intent.intent.commit_message, integration::prepared_commit(*spec)),
        target_id, row);
}

// Index and worktree (untracked files included) exactly `commit`'s tree.
model::Result<bool> checkout_is_exactly(const git::GitReader& git, const std::string& path,
                                        const std::string& commit, std::string_view target_id,
                                        const mv1::MergeParticipantRecord& row) {
    return observe::tag_participant_read(git.checkout_matches_commit_except(path, commit, {}), target_id, row);
}

std::string frozen_signature_line(std::string_view role, const mv1::PendingGitSignature& signature) {
    const std::int32_t offset = signature.timezone_offset_minutes;
    const std::int32_t magnitude = offset < 0 ? -offset : offset;
    const auto two_digits = [](std::int32_t value) {
        return std::string(1, static_cast<char>('0' + value / 10 % 10)) + static_cast<char>('0' + value % 10);
    };
    return std::string(role) + " " + signature.name + " <" + signature.email + "> " +
           std::to_string(signature.time_seconds) + " " + (offset < 0 ? "-" : "+") + two_digits(magnitude / 60) +
           two_digits(magnitude % 60) + "\n";
}

// The id the frozen merge commit has once written: Git's object id of exactly these bytes.
// None for a repository whose ids are not SHA-1.
std::optional<std::string> frozen_merge_commit_id(const integration::IntegrationIntent& inputs,
                                                  const mv1::PendingCommitSpec& spec) {
    if (inputs.before_commit.size() != 40 || inputs.source_commit.size() != 40 || spec.tree_oid.size() != 40) {
        return std::nullopt;
    }
    const std::string body = "tree " + spec.tree_oid + "\nparent " + inputs.before_commit + "\nparent " +
                             inputs.source_commit + "\n" + frozen_signature_line("author", spec.author) +
                             frozen_signature_line("committer", spec.committer) + "\n" + inputs.commit_message;
    const std::string object = "commit " + std::to_string(body.size()) + std::string(1, '\0') + body;
    const auto digest =
        base::sha1(std::span(reinterpret_cast<const std::uint8_t*>(object.data()), object.size()));
    if (!digest) {
        return std::nullopt;
    }
    return base::hex_lower(*digest);
}

// Whether the untracked `file` is one the action had begun to write: not in the before commit,
// and byte for byte the source commit's file, which keeps it.
model::Result<bool> written_by_the_action(const git::GitReader& git, const filesystem::FileSystem& fs,
                                          const std::filesystem::path& repository,
                                          const integration::IntegrationIntent& inputs, const std::string& file,
                                          std::string_view target_id, const mv1::MergeParticipantRecord& row) {
    const std::string path = repository.string();
    const std::optional<std::string> source =
        QVT_TRY(observe::tag_participant_read(git.read_file_at_commit(path, inputs.source_commit, file), target_id, row));
    if (!source ||
        QVT_TRY(observe::tag_participant_read(git.read_file_at_commit(path, inputs.before_commit, file), target_id, row))) {
        return false;
    }
    const auto live = fs.read(repository / file);
    return live && std::equal(live->begin(), live->end(), source->begin(), source->end(),
                              [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); });
}

// What the action itself holds in the member: its frozen merge commit, never the user's, and the
// untracked files it had begun to write, which the source commit keeps.
model::Result<way_back::MergeWork> action_work(const git::GitReader& git, const filesystem::FileSystem& fs,
                                               const std::filesystem::path& repository, std::string_view target_id,
                                               const mv1::MergeParticipantRecord& row,
                                               const integration::PreparedIntegration& intent,
                                               const ParticipantLiveState& live) {
    const integration::IntegrationIntent& inputs = intent.intent;
    way_back::MergeWork work;
    if (const auto* merge = std::get_if<integration::PreparedIntegration::MergeCommit>(&intent.value)) {
        const std::optional<std::string> made = frozen_merge_commit_id(inputs, merge->commit);
        if (made && QVT_TRY(observe::tag_participant_read(git.commit_exists(repository.string(), *made), target_id, row))) {
            work.commits.push_back(*made);
        }
    }
    for (const git::GitFileStatus& entry : live.status.entries) {
        if (entry.worktree_status != "?") continue;
        if (QVT_TRY(written_by_the_action(git, fs, repository, inputs, entry.path, target_id, row))) {
            work.written_files.push_back(entry.path);
        }
    }
    return work;
}

}  // namespace

PendingReconciliationOutcome PendingActionReconciliation::outcome() const {
    return static_cast<PendingReconciliationOutcome>(value.index());
}

const std::optional<ParticipantActionFinish>* PendingActionReconciliation::finish() const {
    if (const auto* retry = std::get_if<RetryPoint>(&value)) {
        return &retry->finish;
    }
    if (const auto* completed = std::get_if<CompletedExactly>(&value)) {
        return &completed->finish;
    }
    return nullptr;
}

model::Result<PendingActionReconciliation> reconcile_pending_action(const git::GitReader& git,
                                                                    const filesystem::FileSystem& fs,
                                                                    const std::filesystem::path& root,
                                                                    std::string_view target_id,
                                                                    const mv1::MergeParticipantRecord& row,
                                                                    const git::GitSettledRead* settled) {
    const std::filesystem::path repository =
        QVT_TRY(observe::validated_participant_path_in(fs, root, target_id, row));
    if (!QVT_TRY(observe::participant_repository_present(git, fs, repository, target_id, row))) {
        return ambiguous_pending(std::string(kPendingRepositoryMissing),
                                 observe::missing_repository_observation(target_id, row,
                                                                         checked::AbortVolume::of(fs, root))
                                     .drift);
    }
    const ParticipantLiveState live =
        QVT_TRY(observe::read_live_participant(git, repository, target_id, row, settled));
    return reconcile_pending_action_from_live(git, fs, repository, target_id, row, live);
}

model::Result<PendingActionReconciliation> reconcile_pending_action_from_live(
    const git::GitReader& git, const filesystem::FileSystem& fs, const std::filesystem::path& repository,
    std::string_view target_id, const mv1::MergeParticipantRecord& row, const ParticipantLiveState& live) {
    if (!row.pending_action) {
        return ambiguous_pending(std::string(kNoPendingAction), {});
    }
    const auto decoded = integration::decode_for_participant(*row.pending_action, row);
    if (!decoded) {
        const std::string reason(decoded.error());
        return ambiguous_pending(reason,
                                 {observe::participant_drift(DK::PendingActionAmbiguous, target_id, row, live, reason)});
    }
    const integration::PreparedIntegration& intent = *decoded;
    const integration::IntegrationIntent& inputs = intent.intent;
    const std::string path = repository.string();
    using RS = git::GitRepositoryState;
    using PI = integration::PreparedIntegration;

    const bool branch_matches = live.branch && *live.branch == inputs.target_branch;
    const bool head_settled = branch_matches && live.head.has_value() == live.target_ref_commit.has_value() &&
                              (!live.head || *live.head == *live.target_ref_commit);
    const bool objects_present = live.missing_objects.empty();
    const bool at_before = live.head && *live.head == inputs.before_commit;

    if (head_settled && objects_present && live.repository_state == RS::None && !live.status.dirty) {
        // `live` was read in this request and nothing was written to the member since: the checks
        // below take its clean checkout as read rather than read every file again.
        constexpr bool found_clean = true;
        if (std::holds_alternative<PI::UpToDate>(intent.value) && at_before) {
            return Reconciled{Reconciled::RetryPoint{}};
        }
        if (std::holds_alternative<PI::FastForward>(intent.value)) {
            if (live.head == inputs.source_commit) {
                return Reconciled{Reconciled::CompletedExactly{inputs.source_commit, std::nullopt}};
            }
            if (at_before) {
                return Reconciled{Reconciled::RetryPoint{}};
            }
        }
        if (std::holds_alternative<PI::Conflict>(intent.value) && at_before &&
            validation_holds(git.validate_prepared_merge_upstream_state(path, inputs.target_branch,
                                                                        inputs.before_commit, inputs.source_commit,
                                                                        git::GitPreparedMerge::conflict(),
                                                                        found_clean))) {
            return Reconciled{Reconciled::RetryPoint{}};
        }
        if (const auto* merge = std::get_if<PI::MergeCommit>(&intent.value)) {
            if (at_before && validation_holds(git.validate_prepared_merge_upstream_state(
                                 path, inputs.target_branch, inputs.before_commit, inputs.source_commit,
                                 git::GitPreparedMerge::merge_commit(integration::prepared_commit(merge->commit)),
                                 found_clean))) {
                return Reconciled{Reconciled::RetryPoint{}};
            }
        }
        if ((std::holds_alternative<PI::MergeCommit>(intent.value) ||
             std::holds_alternative<PI::Resolution>(intent.value)) &&
            live.head && QVT_TRY(is_frozen_commit(git, path, intent, *live.head, target_id, row))) {
            return Reconciled{Reconciled::CompletedExactly{*live.head, std::nullopt}};
        }
    }

    // A fast-forward whose checkout landed before its branch moved: exactly the source tree checked
    // out over the before commit, nothing else in the worktree. Moving the branch finishes it.
    if (std::holds_alternative<PI::FastForward>(intent.value) && head_settled && objects_present && at_before &&
        live.repository_state == RS::None && live.status.conflicted == 0 &&
        QVT_TRY(checkout_is_exactly(git, path, inputs.source_commit, target_id, row))) {
        return Reconciled{Reconciled::RetryPoint{ParticipantActionFinish{ParticipantActionFinish::Kind::MoveRef,
                                                                         inputs.target_branch, inputs.before_commit,
                                                                         inputs.source_commit}}};
    }

    // A true merge whose commit was written and checked out before its branch moved: the commit is
    // exactly the frozen one and index and worktree exactly its tree. Moving the branch finishes it.
    if (const auto* merge = std::get_if<PI::MergeCommit>(&intent.value);
        merge != nullptr && head_settled && objects_present && at_before && live.repository_state == RS::None) {
        const std::optional<std::string> made = frozen_merge_commit_id(inputs, merge->commit);
        if (made && QVT_TRY(observe::tag_participant_read(git.commit_exists(path, *made), target_id, row)) &&
            QVT_TRY(is_frozen_commit(git, path, intent, *made, target_id, row)) &&
            QVT_TRY(checkout_is_exactly(git, path, *made, target_id, row))) {
            return Reconciled{Reconciled::RetryPoint{ParticipantActionFinish{
                ParticipantActionFinish::Kind::MoveRef, inputs.target_branch, inputs.before_commit, *made}}};
        }
    }

    const bool native_at_source = live.repository_state == RS::Merge && live.native_merge &&
                                  live.native_merge->merge_head == inputs.source_commit;

    // A true merge stopped inside its Git call once it had written the merge's state files (MERGE_HEAD
    // at the source) and before it touched the index or the worktree: exactly the before commit
    // checked out, nothing conflicted. Clearing the merge state puts it back where its action starts.
    // Checked before the conflict's own recovery point, which would take it for the conflict and
    // then fail on its index.
    if (std::holds_alternative<PI::Conflict>(intent.value) && head_settled && objects_present && at_before &&
        native_at_source && live.status.conflicted == 0 &&
        QVT_TRY(checkout_is_exactly(git, path, inputs.before_commit, target_id, row))) {
        return Reconciled{Reconciled::RetryPoint{ParticipantActionFinish{ParticipantActionFinish::Kind::ClearMergeState,
                                                                         inputs.target_branch, inputs.before_commit,
                                                                         inputs.before_commit}}};
    }
    if (head_settled && objects_present && at_before && native_at_source) {
        if (std::holds_alternative<PI::Conflict>(intent.value) && live.written_conflict) {
            // The execution's own check of the stop it just made, read right after it.
            return Reconciled{Reconciled::ExpectedConflict{live.native_merge->conflict_paths,
                                                           model::Result<git::GitMergeConflictSnapshot>(
                                                               *live.written_conflict)}};
        }
        if (std::holds_alternative<PI::Conflict>(intent.value)) {
            auto checked = git.checked_merge_conflict_snapshot(
                path, git::GitMergeRecoveryInputs{inputs.before_commit, inputs.source_commit});
            if (checked) {
                return Reconciled{
                    Reconciled::ExpectedConflict{live.native_merge->conflict_paths, std::move(*checked)}};
            }
        }
        if (const auto* resolution = std::get_if<PI::Resolution>(&intent.value)) {
            const git::GitMergeResolutionInputs resolution_inputs{inputs.target_branch, inputs.before_commit,
                                                                  inputs.source_commit, std::nullopt, std::nullopt};
            if (validation_holds(git.validate_prepared_merge_resolution_state(
                    path, resolution_inputs, integration::prepared_commit(resolution->commit)))) {
                return Reconciled{Reconciled::RetryPoint{}};
            }
        }
    }

    // A resolution commit whose branch moved before the native merge's state files were cleared:
    // the commit is exactly the frozen one and index and worktree are exactly its tree. Clearing
    // the merge state finishes it.
    if (std::holds_alternative<PI::Resolution>(intent.value) && head_settled && objects_present && live.head &&
        !at_before && native_at_source && !live.status.dirty &&
        QVT_TRY(is_frozen_commit(git, path, intent, *live.head, target_id, row)) &&
        QVT_TRY(checkout_is_exactly(git, path, *live.head, target_id, row))) {
        return Reconciled{Reconciled::CompletedExactly{
            *live.head, ParticipantActionFinish{ParticipantActionFinish::Kind::ClearMergeState, inputs.target_branch,
                                                *live.head, *live.head}}};
    }

    std::vector<mv1::ParticipantDrift> drift = observe::classify_participant(target_id, row, live).drift;
    // Every action starts from its before commit, clean, with no merge in progress (a resolution's
    // conflict cannot be made again: that way goes on by the abort): the commands that make it
    // runnable (or abandonable) again. Status tells every command that goes on from there.
    Reconciled::Ambiguous ambiguous{std::string(kNoPendingRecoveryPoint), {}, way_back::what_differs(row, live),
                                    std::nullopt};
    if (objects_present) {
        const way_back::MergeWork work = QVT_TRY(action_work(git, fs, repository, target_id, row, intent, live));
        ambiguous.way = QVT_TRY(way_back::find(git, fs, repository, target_id, row, live, way_back::Command::Abort, work));
    }
    drift.push_back(observe::participant_drift(
        DK::PendingActionAmbiguous, target_id, row, live,
        ambiguous.way ? ambiguous.message + "; " + ambiguous.differs + "; " + ambiguous.way->status_text()
                      : ambiguous.message));
    ambiguous.drift = std::move(drift);
    return Reconciled{std::move(ambiguous)};
}

model::Result<void> apply_pending_observation(const mv1::MergeParticipantRecord& row,
                                              const PendingActionReconciliation& reconciliation,
                                              observe::MergeParticipantObservation& observation) {
    if (!row.pending_action) {
        return model::fail(model::ErrorCode::InternalError, "pending observation requires durable pending action");
    }
    const auto observed = [&](std::string_view message) {
        observation.pending_action = observe::PendingActionObservation{std::string(message), row.pending_action->kind,
                                                                       reconciliation.outcome()};
    };
    std::visit(
        [&]<typename V>(const V& value) {
            if constexpr (std::is_same_v<V, Reconciled::RetryPoint>) {
                observed(kRetryPointMessage);
                observation.continue_blockers.clear();
                observation.ready_to_continue = true;
                if (row.pending_action->kind == mv1::PendingMergeActionKind::ResolveConflict) {
                    // The staged resolution is the user's work: aborting would discard it.
                    observation.abort_blockers = {DK::IndexModified};
                    observation.ready_to_abort = false;
                } else {
                    observation.drift.clear();
                    observation.abort_blockers.clear();
                    observation.ready_to_abort = true;
                }
            } else if constexpr (std::is_same_v<V, Reconciled::ExpectedConflict>) {
                observed(kExpectedConflictMessage);
                observation.live_conflict_paths = value.conflict_paths;
                observation.drift.clear();
                observation.continue_blockers = {DK::IndexModified};
                observation.ready_to_continue = false;
                observation.abort_blockers.clear();
                observation.ready_to_abort = true;
            } else if constexpr (std::is_same_v<V, Reconciled::CompletedExactly>) {
                observation.live_head = value.commit;
                observation.drift.clear();
                observation.continue_blockers.clear();
                observation.ready_to_continue = true;
                if (row.pending_action->kind == mv1::PendingMergeActionKind::ResolveConflict) {
                    // The committed resolution is the user's work: a plain abort refuses to leave it
                    // on no ref, and the status says which commands go on.
                    observed(std::string(kCompletedMessage) + "; a plain abort would discard the committed resolution: " +
                             std::string(kCommittedResolutionWayOut));
                    observation.abort_blockers = {DK::HeadAdvanced};
                    observation.ready_to_abort = false;
                } else {
                    observed(kCompletedMessage);
                    observation.abort_blockers.clear();
                    observation.ready_to_abort = true;
                }
            } else {
                observed(value.message);
                for (const mv1::ParticipantDrift& drift : value.drift) {
                    if (std::ranges::none_of(observation.drift,
                                             [&](const mv1::ParticipantDrift& row_drift) { return row_drift.kind == drift.kind; })) {
                        observation.drift.push_back(drift);
                    }
                }
                observation.ready_to_continue = false;
                observation.ready_to_abort = false;
            }
        },
        reconciliation.value);
    return {};
}

}  // namespace qvt::merge::authority::pending
