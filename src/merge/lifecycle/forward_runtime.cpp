#include "merge/lifecycle/forward_runtime.hpp"

#include <memory>
#include <span>
#include <string>
#include <utility>
#include <variant>

#include "base/uuid.hpp"
#include "checked/volume_ways.hpp"
#include "merge/authority/forward_observer.hpp"
#include "merge/authority/participant_path.hpp"
#include "merge/integration/candidate.hpp"
#include "merge/integration/conf_integrity.hpp"
#include "merge/integration/finalization_observer.hpp"
#include "merge/integration/publication_observer.hpp"
#include "merge/lifecycle/rollback_observer.hpp"
#include "merge/lifecycle/rollback_preflight.hpp"
#include "merge/store/lease.hpp"
#include "records/durable_write.hpp"
#include "records/exclude_block.hpp"

namespace qvt::merge::lifecycle {
namespace {

using authority::ExecutionDiagnostic;
using authority::ObservationKind;
using authority::PhysicalActionKind;
using merge_record::integration::PreparedIntegration;
using model::ErrorCode;

// A record a continue finds in the reverse lifecycle is an abort that was cut short (killed after it
// recorded its state change): the abort finishes it, never the continue.
// The member a cut-short abort was working on, as its journal row names it: " at member 'id' at
// 'path'", or nothing where the row names none (or is gone).
std::string cut_short_member(const merge_record::v1::MergeOperationRecordV1& record) {
    namespace mv1 = merge_record::v1;
    std::optional<std::string> member;
    if (record.pending_rollback) {
        if (const auto* row = std::get_if<mv1::PendingRollbackActionV1::Participant>(&record.pending_rollback->value)) {
            member = row->member_id;
        }
    } else if (record.pending_preservation) {
        const mv1::PreservationOwnerV1& owner = std::visit(
            [](const auto& row) -> const mv1::PreservationOwnerV1& { return row.owner; }, record.pending_preservation->value);
        if (const auto* participant = std::get_if<mv1::PreservationOwnerV1::Participant>(&owner.value)) {
            member = participant->member_id;
        }
    }
    if (!member) {
        return {};
    }
    const auto row = record.participants.find(*member);
    return " at member '" + *member + "'" + (row == record.participants.end() ? "" : " at '" + row->second.path + "'");
}

// The abort that finishes a reverse lane the record shows cut short, as run where it works on the
// volume of the workspace at `root`; nothing where the record shows none.
std::string reverse_lane_cut_short(const merge_record::v1::MergeOperationRecordV1& record,
                                   const filesystem::FileSystem& fs, const std::filesystem::path& root) {
    using State = merge_record::v1::OperationState;
    using Origin = merge_record::v1::RecoveryOriginStateV1;
    const std::optional<Origin> origin =
        record.recovery_context ? std::optional(record.recovery_context->origin_state) : std::nullopt;
    if (record.state == State::Preserving || origin == Origin::Preserving) {
        return "; an abort with preserve of this merge was cut short" + cut_short_member(record) + ": " +
               checked::AbortVolume::of(fs, root).abort("`qvt merge --abort --preserve`") + " finishes it";
    }
    if (record.state == State::RollingBack || record.state == State::Aborted || origin == Origin::RollingBack) {
        return "; an abort of this merge was cut short" + cut_short_member(record) + ": " +
               checked::AbortVolume::of(fs, root).abort("`qvt merge --abort`") + " finishes it";
    }
    return {};
}

// The way on that a continue meeting a cut-short abort names: the abort, which finishes it; where
// the user has moved a target the abort had already taken back (a commit on it by another front
// end), the commands the abort itself would name first, so that the way works as written.
model::Result<std::string> reverse_lane_way(const authority::StoredV1Record& snapshot, const git::GitReader& git,
                                            const filesystem::FileSystem& fs, operation::RequestClock now_ms) {
    if (snapshot.record.state == merge_record::v1::OperationState::RollingBack) {
        const rollback::RollbackServices services{.git = &git, .fs = &fs, .now_ms = now_ms};
        auto exact = rollback::require_rollback_aggregate(services, snapshot);
        if (!exact && exact.error().code() == ErrorCode::RecoveryEvidenceMismatch &&
            exact.error().message().find("`qvt merge --abort`") != std::string::npos) {
            return "; an abort of this merge was cut short, and " + exact.error().message();
        }
    }
    return reverse_lane_cut_short(snapshot.record, fs, snapshot.canonical_root);
}

model::ModelError forward_refusal(ErrorCode code, std::string_view text) {
    return model::ModelError(code, std::string(text));
}

constexpr std::string_view frozen_contract = "participant backend returned a result outside the frozen action contract";

// The backend's form of the integration a decoded action expects; a resolution is no integration.
git::GitPreparedMerge prepared_merge_of(const PreparedIntegration& integration) {
    return std::visit(
        [](const auto& value) -> git::GitPreparedMerge {
            using V = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<V, PreparedIntegration::UpToDate>) {
                return git::GitPreparedMerge::up_to_date();
            } else if constexpr (std::is_same_v<V, PreparedIntegration::FastForward>) {
                return git::GitPreparedMerge::fast_forward();
            } else if constexpr (std::is_same_v<V, PreparedIntegration::Conflict>) {
                return git::GitPreparedMerge::conflict();
            } else {
                return git::GitPreparedMerge::merge_commit(merge_record::integration::prepared_commit(value.commit));
            }
        },
        integration.value);
}

// A failed write of a candidate file names the file: the filesystem's own error does not.
model::Result<void> naming_file(std::string_view path, model::Result<void> written) {
    if (!written) {
        model::ModelError error = std::move(written).error();
        std::string message = "could not publish '" + std::string(path) + "': " + error.message();
        return std::unexpected(std::move(error).with_message(std::move(message)));
    }
    return {};
}

model::Result<void> finish_half_step(const git::GitMergeExecution& execution, const std::filesystem::path& path,
                                     const authority::forward::ParticipantActionFinish& finish, std::int64_t signed_at_ms) {
    using Finish = authority::forward::ParticipantActionFinish;
    const git::GitHalfStepFinish step{finish.kind == Finish::Kind::MoveRef ? git::GitHalfStepFinish::Kind::MoveBranch
                                                                           : git::GitHalfStepFinish::Kind::ClearMergeState,
                                      finish.branch, finish.from_commit, finish.to_commit};
    return execution.finish_merge_half_step_checked(path.string(), step, signed_at_ms);
}

// The participant and row a preparation fact froze, when its live read left the action exactly at
// its retry point.
const authority::ParticipantActionPayload* prepared_at_retry_point(const authority::ExactObservationFact& fact) {
    const auto* completed = std::get_if<authority::CompletedObservation>(&fact.value);
    const auto* participant =
        completed != nullptr ? std::get_if<authority::ParticipantObservation>(&completed->value) : nullptr;
    const auto* prepared =
        participant != nullptr ? std::get_if<authority::ParticipantObservation::Prepared>(&participant->value) : nullptr;
    if (prepared == nullptr || !authority::forward::prepared_at_retry_point(prepared->action.payload().row)) {
        return nullptr;
    }
    return &prepared->action.payload();
}

}  // namespace

namespace forward {

MarkerIdSource marker_ids_from(operation::RequestClock now_ms, std::shared_ptr<operation::IdSource> ids) {
    return [now_ms, ids = std::move(ids)]() -> model::Result<std::string> {
        auto minted =
            base::mint_uuid_v7(now_ms(), [&ids](std::span<std::uint8_t> bytes) { return ids->fill_random(bytes); });
        if (!minted) {
            return model::fail(ErrorCode::InternalError, minted.error());
        }
        return std::move(*minted);
    };
}

namespace execute {

model::Result<void> validate_result(const merge_record::v1::MergeParticipantRecord& row,
                                    const PreparedIntegration& expected, const git::GitIntegrateResult& result) {
    const bool clean = result.conflicts.empty();
    const bool accepted = std::visit(
        [&](const auto& value) {
            using V = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<V, PreparedIntegration::UpToDate>) {
                return clean && result.head == std::optional<std::string>(row.before_commit);
            } else if constexpr (std::is_same_v<V, PreparedIntegration::FastForward>) {
                return clean && result.head == std::optional<std::string>(row.source_commit);
            } else if constexpr (std::is_same_v<V, PreparedIntegration::Conflict>) {
                return !clean && !result.head.has_value();
            } else if constexpr (std::is_same_v<V, PreparedIntegration::MergeCommit>) {
                return clean && result.head.has_value();
            } else {
                return false;  // a resolution is committed, never integrated
            }
        },
        expected.value);
    if (!accepted) {
        return std::unexpected(forward_refusal(ErrorCode::MergeRecoveryRequired, frozen_contract));
    }
    return {};
}

model::Result<void> publication(const git::GitLocalWork& work, const git::GitPreservation& preservation,
                                const filesystem::FileSystem& fs,
                                const std::optional<model::OperationAttribution>& attribution,
                                const authority::StoredV1Record& snapshot,
                                authority::PublicationPhysicalAction action, std::int64_t signed_at_ms) {
    using Action = authority::PublicationPhysicalAction;
    const merge_record::v1::MergeOperationRecordV1& record = snapshot.record;
    if (!record.publication) {
        return std::unexpected(forward_refusal(ErrorCode::MergeRecordUnreadable, "publication progress is missing"));
    }
    const merge_record::v1::PublicationProgress& progress = *record.publication;
    if (!progress.candidate) {
        return std::unexpected(forward_refusal(ErrorCode::MergeRecordUnreadable, "publication candidate is missing"));
    }
    const merge_record::v1::PublicationCandidate& candidate = *progress.candidate;
    const std::filesystem::path& root = snapshot.canonical_root;
    const auto marker_path = [&]() -> model::Result<std::string> {
        if (!progress.candidate_marker_path) {
            return std::unexpected(
                forward_refusal(ErrorCode::MergeRecordUnreadable, "candidate marker path is missing"));
        }
        return *progress.candidate_marker_path;
    };
    const auto bytes_of = [](const std::string& text) {
        return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    };
    switch (action) {
        case Action::EvidenceCommit: {
            const integration::PublicationBase base = QVT_TRY(integration::publication_base(record));
            const std::vector<git::GitCandidateFile> files = QVT_TRY(integration::candidate_files(record));
            // The signature comes from the run's attribution, or the "qvt" fallback when the root
            // has no identity configured: the repository's default signature is never required.
            const git::GitScopedCommitInputs inputs{base.base_commit, attribution, signed_at_ms};
            QVT_TRY(preservation.commit_qvt_paths_checked(root.string(), inputs, files,
                                                          integration::composition_message(record)));
            return {};
        }
        case Action::WriteMarker: {
            const std::string path = QVT_TRY(marker_path());
            return naming_file(path, records::write_atomic_bytes_in(fs, root / path, bytes_of(candidate.marker_yaml)));
        }
        case Action::WriteLock:
            return naming_file(integration::lock_file_path,
                               records::write_atomic_bytes_in(fs, root / std::string(integration::lock_file_path),
                                                              bytes_of(candidate.lock_yaml)));
        case Action::WriteBoundary:
            return naming_file(".git/info/exclude",
                               records::publish_workspace_exclude_candidate_in(fs, root, candidate.boundary_text));
        case Action::StageIndex: {
            const std::string path = QVT_TRY(marker_path());
            QVT_TRY(naming_file(integration::integrity::marker_path, integration::integrity::publish(fs, root, candidate)));
            std::vector<std::string> paths;
            for (const git::GitCandidateFile& file : integration::candidate_files_of(candidate, path)) {
                paths.push_back(file.path);
            }
            QVT_TRY(work.stage_paths(root.string(), paths));
            return {};
        }
    }
    return std::unexpected(forward_refusal(ErrorCode::MergePhaseUnsupported,
                                           "v1 finalization runtime received a non-publication physical action"));
}

model::Result<std::optional<git::GitSettledRead>> participant(
    const git::GitReader& git, const git::GitMergeExecution& execution, const filesystem::FileSystem& fs,
    const std::optional<model::OperationAttribution>& attribution, const authority::StoredV1Record& snapshot,
    std::string_view member_id, const merge_record::v1::PendingMergeAction& action, std::int64_t signed_at_ms) {
    using Settled = std::optional<git::GitSettledRead>;
    const std::optional<authority::forward::ParticipantActionFinish> finish =
        QVT_TRY(authority::forward::verify_participant_action(git, fs, snapshot, member_id, action));
    const auto found = snapshot.record.participants.find(std::string(member_id));
    if (found == snapshot.record.participants.end()) {
        return std::unexpected(forward_refusal(ErrorCode::MergeRecoveryRequired, "participant action owner is missing"));
    }
    const merge_record::v1::MergeParticipantRecord& row = found->second;
    const std::filesystem::path path =
        QVT_TRY(authority::observe::validated_participant_path_in(fs, snapshot.canonical_root, member_id, row));
    if (finish) {
        // A crash cut this very action short between its two halves: only the second half is due.
        QVT_TRY(finish_half_step(execution, path, *finish, signed_at_ms));
        // Unless the half made was a merge's state files alone: taken back, the merge itself is due.
        const bool merge_taken_back = finish->kind == authority::forward::ParticipantActionFinish::Kind::ClearMergeState &&
                                      finish->to_commit == row.before_commit &&
                                      action.kind == merge_record::v1::PendingMergeActionKind::TrueMerge;
        if (!merge_taken_back) {
            return Settled();
        }
    }
    auto decoded = merge_record::integration::decode_for_participant(action, row);
    if (!decoded) {
        return std::unexpected(forward_refusal(ErrorCode::MergeRecoveryRequired, decoded.error()));
    }
    if (const auto* resolution = std::get_if<PreparedIntegration::Resolution>(&decoded->value)) {
        const git::GitMergeResolutionInputs inputs{row.target_branch, row.before_commit,
                                                   row.expected_merge_head.value_or(row.source_commit), attribution,
                                                   signed_at_ms};
        QVT_TRY(execution.commit_prepared_merge_resolution_checked(
            path.string(), inputs, row.commit_message, merge_record::integration::prepared_commit(resolution->commit)));
        return Settled();
    }
    // With no half step due, the check above found the member exactly at the action's start: its
    // retry point is only ever a clean checkout at the before commit, read an instant ago.
    git::GitExecutePreparedMergeInputs inputs{row.target_branch, row.before_commit, row.source_commit,
                                              prepared_merge_of(*decoded), signed_at_ms};
    inputs.found_clean = !finish;
    const git::GitIntegrateResult result =
        QVT_TRY(execution.execute_prepared_merge_upstream_checked(path.string(), inputs, row.commit_message));
    QVT_TRY(validate_result(row, *decoded, result));
    return result.settled;
}

}  // namespace execute
}  // namespace forward

model::Result<void> ForwardRuntime::enter(const authority::StoredV1Record& snapshot,
                                          authority::V1LifecycleRequest request) {
    if (request != authority::V1LifecycleRequest::Continue) {
        return {};
    }
    const rollback::RollbackServices reads{.git = &git_, .fs = &fs_, .now_ms = now_ms_};
    return rollback::validate_v1_participant_lineage(reads, snapshot.canonical_root, snapshot.record);
}

model::Result<authority::BoundExactObservation> ForwardRuntime::observe(
    const authority::StoredV1Record& snapshot, const authority::BoundObservationRequest& request) {
    const ObservationKind& kind = request.key().kind;
    const std::optional<PreparedAtRetryPoint> prepared = std::exchange(prepared_, std::nullopt);
    const std::optional<SettledByAction> settled = std::exchange(settled_, std::nullopt);
    switch (kind.kind) {
        case ObservationKind::Kind::ParticipantsComplete:
        case ObservationKind::Kind::Acceptance:
        case ObservationKind::Kind::Publication:
            if (failed_publication_) {
                FailedPublication failed = std::move(*std::exchange(failed_publication_, std::nullopt));
                // Still exactly before the write: nothing of it landed, and the failure is the
                // attempt's to report. Past it: the file is in place but was never made durable,
                // and counting it as published now would leave the record ahead of the disk.
                const integration::publication::PublicationContext checks{git_, fs_, marker_ids_, &exact_members_};
                if (!integration::publication::verify_action(checks, snapshot, failed.action)) {
                    return std::unexpected(std::move(failed.error));
                }
            }
            return integration::finalization::observe_finalization(git_, fs_, context_.attribution, snapshot, request,
                                                                   marker_ids_, &exact_members_);
        case ObservationKind::Kind::ParticipantPreparation:
            if (!siblings_preflighted_ && request.key().request == authority::V1LifecycleRequest::Continue) {
                QVT_TRY(authority::forward::preflight_continue_siblings(git_, fs_, snapshot, kind.member_id));
                siblings_preflighted_ = true;
            }
            {
                auto observed = authority::forward::observe_forward(git_, fs_, context_.attribution, snapshot,
                                                                    request, false, now_ms_());
                if (observed) {
                    const authority::ParticipantActionPayload* payload = prepared_at_retry_point(observed->fact());
                    if (payload != nullptr && payload->member_id == kind.member_id) {
                        prepared_ = PreparedAtRetryPoint{payload->member_id, payload->row};
                    }
                }
                return observed;
            }
        case ObservationKind::Kind::ParticipantAction:
            if (prepared && prepared->member_id == kind.member_id && !executed_members_.contains(kind.member_id)) {
                // The preparation just read this participant live and found it exactly where its
                // action starts; only the action's own record transition came since. The re-check
                // right before the action's Git mutation reads it afresh.
                const auto found = snapshot.record.participants.find(kind.member_id);
                if (found != snapshot.record.participants.end() && found->second == prepared->row) {
                    return authority::forward::prepared_action_not_started(snapshot, request, kind.member_id);
                }
            }
            {
                // The outcome of the action this run just executed is judged on what the execution
                // read of the member right after its Git change, not on a second read. Between that
                // read and this observation the merge does nothing to the member (the record is only
                // read back unchanged), so a fresh read could differ only by a change of the user's
                // made in that instant, and such a change is no different from one made just after
                // this observation: the outcome recorded is still exactly what the merge's own change
                // made, the user's work stays in the member, and the fresh read of every member
                // before finalization is entered (and before each publication write) finds it and
                // stops the merge before anything is published over it. Any other observation, or
                // another row, reads the member afresh.
                const git::GitSettledRead* read_after_action = nullptr;
                if (settled && settled->member_id == kind.member_id) {
                    const auto found = snapshot.record.participants.find(kind.member_id);
                    if (found != snapshot.record.participants.end() && found->second == settled->row) {
                        read_after_action = &settled->read;
                    }
                }
                // Conflict evidence is kept only for a conflict this run's own execution produced.
                return authority::forward::observe_forward(git_, fs_, context_.attribution, snapshot, request,
                                                           executed_members_.contains(kind.member_id), now_ms_(),
                                                           read_after_action);
            }
        case ObservationKind::Kind::Recovery:
            if (snapshot.record.recovery_context &&
                snapshot.record.recovery_context->origin_state == merge_record::v1::RecoveryOriginStateV1::Finalizing) {
                // Where a finalizing merge stood is proved by the observer of finalization.
                return integration::finalization::observe_finalization_recovery(git_, fs_, snapshot, request);
            }
            return authority::forward::observe_forward(git_, fs_, context_.attribution, snapshot, request, false,
                                                       now_ms_());
        default:
            break;
    }
    return std::unexpected(forward_refusal(ErrorCode::MergePhaseUnsupported,
                                           "v1 forward runtime received an unsupported reverse-lifecycle observation" +
                                               QVT_TRY(reverse_lane_way(snapshot, git_, fs_, now_ms_))));
}

ExecutionDiagnostic ForwardRuntime::execute(const store::V1MutationLease& lease,
                                            const authority::StoredV1Record& snapshot,
                                            const PhysicalActionKind& action) {
    if (!lease.covers(snapshot)) {
        return ExecutionDiagnostic::failed(
            forward_refusal(ErrorCode::MergeRecoveryRequired, "v1 forward action is outside the retained mutation lease"));
    }
    prepared_.reset();
    settled_.reset();
    switch (action.kind) {
        case PhysicalActionKind::Kind::Participant: {
            // Before the attempt: a failed attempt counts as this run's own execution too.
            executed_members_.insert(action.member_id);
            exact_members_.forget();
            if (!action.participant_action) {
                return ExecutionDiagnostic::failed(
                    forward_refusal(ErrorCode::MergeRecoveryRequired, "participant action owner is missing"));
            }
            auto ran = forward::execute::participant(git_, execution_, fs_, context_.attribution, snapshot,
                                                     action.member_id, *action.participant_action, now_ms_());
            if (!ran) {
                return ExecutionDiagnostic::failed(ran.error());
            }
            if (*ran) {
                const auto found = snapshot.record.participants.find(action.member_id);
                if (found != snapshot.record.participants.end()) {
                    settled_ = SettledByAction{action.member_id, found->second, std::move(**ran)};
                }
            }
            return ExecutionDiagnostic::ok();
        }
        case PhysicalActionKind::Kind::Publication: {
            // The live root must still stand exactly before this very write, and every member with
            // it: read afresh here, whatever the observation that chose the write found, since this
            // check is what keeps a change made since then from being published over. The
            // observation after the write, which writes nothing to a member, takes this finding.
            exact_members_.forget();
            const integration::publication::PublicationContext checks{git_, fs_, marker_ids_, &exact_members_};
            auto ran = integration::publication::verify_action(checks, snapshot, action.publication);
            if (ran) {
                ran = forward::execute::publication(work_, preservation_, fs_, context_.attribution, snapshot,
                                                    action.publication, now_ms_());
                if (!ran) {
                    failed_publication_ = FailedPublication{action.publication, ran.error()};
                }
            }
            return ran ? ExecutionDiagnostic::ok() : ExecutionDiagnostic::failed(ran.error());
        }
        case PhysicalActionKind::Kind::Preservation:
        case PhysicalActionKind::Kind::Rollback:
        case PhysicalActionKind::Kind::Archive:
            break;
    }
    return ExecutionDiagnostic::failed(
        forward_refusal(ErrorCode::MergePhaseUnsupported, "v1 forward runtime received a reverse or archive physical action"));
}

}  // namespace qvt::merge::lifecycle
