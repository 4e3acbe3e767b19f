#include "merge/lifecycle/run_loop.hpp"

#include <array>
#include <set>
#include <string>
#include <utility>
#include <variant>

#include "git/merge/git_merge_execution.hpp"
#include "merge/authority/participant_path.hpp"
#include "merge/authority/resolver.hpp"
#include "merge/authority/way_back.hpp"
#include "merge/lifecycle/reduce.hpp"
#include "merge_record/integration/intent.hpp"
#include "records/conf_integrity.hpp"

namespace qvt::merge::lifecycle {
namespace {

using authority::StoredV1Record;
using authority::V1LifecycleRequest;

V1Disposition disposition_of(const authority::Respond& respond, const StoredV1Record& record) {
    const DispositionKind kind = disposition_kind_of(respond.reason);
    switch (kind) {
        case DispositionKind::Status:
            return {kind, merge_record::v1::OperationState::Executing};
        case DispositionKind::Stopped:
        case DispositionKind::Terminal:
            return {kind, respond.state.value_or(record.record.state)};
        case DispositionKind::Archived:
            break;
    }
    return {kind, record.record.state};
}

// Whether the participant's pending action is a merge prepared to stop in conflict.
bool pending_conflicting_merge(const merge_record::v1::MergeParticipantRecord& participant) {
    if (!participant.pending_action ||
        participant.pending_action->kind != merge_record::v1::PendingMergeActionKind::TrueMerge) {
        return false;
    }
    const auto intent = merge_record::integration::decode_for_participant(*participant.pending_action, participant);
    return intent && std::holds_alternative<merge_record::integration::PreparedIntegration::Conflict>(intent->value);
}

// Whether the participant's pending action is a conflicting merge whose native merge, index and
// files outside its conflicts are exactly that merge's: its conflicted texts are the merge's to write.
bool stopped_in_conflict_texts(const git::GitRepository& repository, const std::string& path,
                               const merge_record::v1::MergeParticipantRecord& participant) {
    // The snapshot of a conflict is taken only where the index is exactly the merge's conflict
    // index: a merge stopped before libgit2 wrote its index is its own retry point.
    return pending_conflicting_merge(participant) &&
           repository
               .merge_conflict_snapshot(path, git::GitMergeRecoveryInputs{participant.before_commit,
                                                                         participant.source_commit})
               .has_value();
}

// What a process stopped inside a work-tree write of a participant left (the old bytes it kept of
// each file it was rewriting, a file it had begun where there was none), settled as the next writer
// settles it: the file put back, or taken away. Under the lease no writer of ours is running, and
// otherwise the run would take a file the merge's own checkout began for the user's work. A
// participant whose path cannot be read is left to the run, which names what is wrong.
//
// A conflicting merge writes each conflicted text with its markers after libgit2's merge wrote the
// index, MERGE_HEAD and our side of the file. A process stopped in between left its writer's record
// and files that still hold our side, which is not the stop the merge makes: where the member is
// otherwise exactly that merge's conflict, the texts are written as the merge writes them. That
// write settles the stopped writer's leftovers itself and lets its record go only once the texts
// are whole: a write the disk refuses leaves the next command the same texts to write, where the
// record gone would have our side taken for the user's.
//
// It also lays libgit2's index out as git's (a file against a folder or a link, a rename): a process
// stopped before it did left the conflict at paths no later step reads it at, which the merge lays
// out as it would have.
model::Result<void> settle_stopped_writes(const store::LeaseServices& services, const StoredV1Record& current) {
    for (const auto& [target, participant] : current.record.participants) {
        auto path = authority::observe::validated_participant_path_in(*services.file_system, current.canonical_root,
                                                                      target, participant);
        if (!path || !QVT_TRY(services.repository->is_repository(path->string()))) {
            continue;
        }
        const bool writes_left = QVT_TRY(services.repository->stopped_writes_left(path->string()));
        // Read with the stopped writer's leftovers in place: the texts' own rewrite settles them.
        const bool in_texts = writes_left && stopped_in_conflict_texts(*services.repository, path->string(), participant);
        if (writes_left && !in_texts) {
            QVT_TRY(services.repository->settle_stopped_writes(path->string()));
        }
        if (!in_texts && pending_conflicting_merge(participant)) {
            const git::GitHalfStepFinish lay_out{git::GitHalfStepFinish::Kind::LayOutConflicts,
                                                 participant.target_branch, participant.before_commit,
                                                 participant.before_commit, participant.source_commit};
            if (auto laid = services.repository->finish_merge_half_step_checked(path->string(), lay_out, 0); !laid) {
                return std::unexpected(std::move(laid).error().with_member(target, participant.path));
            }
        }
        if (!in_texts) {
            continue;
        }
        const git::GitHalfStepFinish finish{git::GitHalfStepFinish::Kind::WriteConflictTexts, participant.target_branch,
                                            participant.before_commit, participant.before_commit,
                                            participant.source_commit};
        if (auto written = services.repository->finish_merge_half_step_checked(path->string(), finish, 0); !written) {
            return std::unexpected(std::move(written).error().with_member(target, participant.path));
        }
    }
    return {};
}

// A record an abort was taking back (rolling back or preserving, or gone to recovery from either):
// a continue or a resumed start refuses it, so what a stopped writer left there is the abort's own
// half-done step, settled by the abort that goes on, never changed by a command that refuses.
bool forward_request_meets_abort(V1LifecycleRequest request, const merge_record::v1::MergeOperationRecordV1& record) {
    using State = merge_record::v1::OperationState;
    using Origin = merge_record::v1::RecoveryOriginStateV1;
    if (request != V1LifecycleRequest::Continue && request != V1LifecycleRequest::ResumeStart) {
        return false;
    }
    if (record.state == State::Preserving || record.state == State::RollingBack) {
        return true;
    }
    return record.state == State::RecoveryRequired && record.recovery_context &&
           (record.recovery_context->origin_state == Origin::Preserving ||
            record.recovery_context->origin_state == Origin::RollingBack);
}

// The copy of MERGE_HEAD a process stopped while it replaced the file whole: under the lease no
// merge of ours writes one, and a copy outlives no merge command.
model::Result<void> remove_stopped_merge_head_copies(const store::LeaseServices& services,
                                                     const StoredV1Record& current) {
    for (const auto& [target, participant] : current.record.participants) {
        auto path = authority::observe::validated_participant_path_in(*services.file_system, current.canonical_root,
                                                                      target, participant);
        if (!path || !QVT_TRY(services.repository->is_repository(path->string()))) {
            continue;
        }
        const git::GitRepositoryPaths paths = QVT_TRY(services.repository->repository_paths(path->string()));
        auto entries = services.file_system->read_directory(paths.git_dir);
        if (!entries) {
            continue;
        }
        for (const filesystem::FsDirectoryEntry& entry : *entries) {
            if (entry.kind != filesystem::FsKind::File || !git::is_merge_head_copy_name(entry.name)) {
                continue;
            }
            const std::filesystem::path copy = std::filesystem::path(paths.git_dir) / entry.name;
            if (auto removed = services.file_system->remove_file(copy);
                !removed && removed.error().kind() != filesystem::IoErrorKind::NotFound) {
                return std::unexpected(filesystem::io_error(removed.error()).with_member(target, participant.path));
            }
        }
    }
    return {};
}

model::ModelError no_progress(const std::string& step, std::string_view why) {
    return model::ModelError(model::ErrorCode::MergeRecoveryRequired,
                             "merge step '" + step + "' made no progress: " + std::string(why));
}

// Reduced, reported, committed and reported again; the new snapshot.
model::Result<StoredV1Record> run_commit(const store::V1MutationLease& lease, const store::CheckedV1Store& records,
                                         const StoredV1Record& current, authority::V1Transition transition,
                                         LifecycleEvents& events) {
    PreparedV1Rewrite prepared = QVT_TRY(transition::prepare(lease, current, std::move(transition)));
    events.before_commit(current.record, prepared.record);
    StoredV1Record next = QVT_TRY(records.commit(lease, current, std::move(prepared).into_store_rewrite()));
    events.committed(current.record, next.record);
    return next;
}

bool enters_recovery(const authority::V1Transition& transition) {
    const auto* recovery = std::get_if<authority::RecoveryTransition>(&transition.value);
    return recovery != nullptr && std::holds_alternative<authority::RecoveryTransition::EnterRecovery>(recovery->value);
}

// Why the merge went to recovery: the step whose live state was exactly neither its before nor
// its after state, what its observer found there with the commands that put it back where they
// are known, and the failure of the attempt that left it so, where one did.
model::ModelError recovery_cause(const StoredV1Record& current, const authority::ObservationKind& kind,
                                 std::string_view found,
                                 const std::optional<authority::ExecutionDiagnostic>& failed) {
    namespace v1 = merge_record::v1;
    using Kind = authority::ObservationKind::Kind;
    const v1::MergeOperationRecordV1& record = current.record;
    std::string step;
    switch (kind.kind) {
        case Kind::ParticipantPreparation:
        case Kind::ParticipantAction:
            step = "the merge action of member '" + kind.member_id + "'";
            break;
        case Kind::PreservationEntry:
        case Kind::PreservationCursor:
            step = "the preservation step under way";
            break;
        case Kind::RollbackEntry:
        case Kind::RollbackCursor:
            step = "the rollback step under way";
            break;
        default:
            step = record.publication ? "the root's publication at its step '" +
                                            std::string(v1::yaml_name(record.publication->step)) + "'"
                                      : "the root's publication";
            break;
    }
    std::string message = "merge '" + record.merge_id + "' is " +
                          std::string(v1::yaml_name(v1::OperationState::RecoveryRequired)) + " from '" +
                          std::string(v1::yaml_name(record.state)) + "': the live state is neither exactly before " +
                          "nor exactly after " + step;
    if (!found.empty()) {
        message += ": " + std::string(found);
    }
    if (failed && !failed->success) {
        message += "; its attempt failed: " + failed->message;
    }
    model::ModelError cause(model::ErrorCode::MergeRecoveryRequired, std::move(message));
    if (kind.has_member()) {
        if (const auto row = record.participants.find(kind.member_id); row != record.participants.end()) {
            cause = std::move(cause).with_member_fields(kind.member_id, row->second.path);
        }
    }
    return cause;
}

// What a committed transition changed that the record's reader sees first: the merge's state and
// each member's state; otherwise the journal step it wrote.
std::vector<std::string> recorded_changes(const merge_record::v1::MergeOperationRecordV1& before,
                                          const merge_record::v1::MergeOperationRecordV1& after,
                                          const std::string& step) {
    namespace v1 = merge_record::v1;
    std::vector<std::string> changes;
    if (before.state != after.state) {
        changes.push_back("the merge from '" + std::string(v1::yaml_name(before.state)) + "' to '" +
                          std::string(v1::yaml_name(after.state)) + "'");
    }
    for (const auto& [target, row] : after.participants) {
        const auto was = before.participants.find(target);
        if (was != before.participants.end() && was->second.state != row.state) {
            changes.push_back("member '" + target + "' from '" + std::string(v1::yaml_name(was->second.state)) +
                              "' to '" + std::string(v1::yaml_name(row.state)) + "'");
        }
    }
    if (changes.empty()) {
        changes.push_back("the journal step '" + step + "'");
    }
    return changes;
}

// A command refused after it committed a step the lifecycle takes first (a recovery resumed at its
// origin, a halted merge resumed, a publication's evidence journalled) has changed the record: its
// answer says what it recorded, since the refusal alone reads as if nothing was written.
model::ModelError saying_what_was_recorded(model::ModelError error, const std::vector<std::string>& recorded) {
    std::string message = error.message() + "; before refusing, this command recorded: ";
    for (std::size_t i = 0; i < recorded.size(); ++i) {
        message += (i == 0 ? "" : ", ") + recorded[i];
    }
    return std::move(error).with_message(std::move(message));
}

model::Result<V1RunResult> run_steps(const store::LeaseServices& services, const store::CheckedV1Store& records,
                                     const std::filesystem::path& root, std::string_view merge_id,
                                     V1LifecycleRequest request, const checked::CrashRecoveryDecision* decision,
                                     V1Runtime& runtime, LifecycleEvents& events, operation::EventEmitter* emitter,
                                     std::vector<std::string>& recorded, bool& failure_recorded);

// A failure met in a member's repository wherever a step read it names the member, as every
// refusal of the merge does, and places its commands there, then the command that goes on.
model::ModelError naming_the_member(const store::CheckedV1Store& records, const std::filesystem::path& root,
                                    std::string_view merge_id, V1LifecycleRequest request, model::ModelError error) {
    using authority::way_back::Command;
    const Command command = request == V1LifecycleRequest::Preserve ? Command::Preserve
                            : request == V1LifecycleRequest::Abort || request == V1LifecycleRequest::Archive
                                ? Command::Abort
                                : Command::Continue;
    auto current = records.load_open(root, merge_id);
    if (!current) return error;
    return authority::way_back::naming_the_repository(
        std::move(error), root, current->record,
        authority::way_back::going_on(command, checked::AbortVolume::of(*records.fs(), root)));
}

}  // namespace

namespace run_loop {

std::string step_name(const authority::V1Transition& transition) {
    static constexpr std::array<std::string_view, 8> families = {"operation",   "participant",  "acceptance",
                                                                 "publication", "recovery",     "preservation",
                                                                 "rollback",    "drift"};
    return std::string(families.at(transition.value.index())) + " transition " +
           std::to_string(transition.kind_number());
}

ProgressGuard::ProgressGuard(const StoredV1Record& start)
    : limit_(256 + 64 * (start.record.participants.size() + start.record.selected_targets.size())) {
    seen_.insert(start.source_sha256);
}

model::Result<void> ProgressGuard::committed(const std::string& step, const StoredV1Record& next) {
    if (!seen_.insert(next.source_sha256).second) {
        return std::unexpected(no_progress(step, "the record went back to a state this run already wrote"));
    }
    if (seen_.size() > limit_) {
        return std::unexpected(
            no_progress(step, "the run wrote more than " + std::to_string(limit_) + " record versions"));
    }
    return {};
}

model::Result<void> complete_response(const store::V1MutationLease& lease, const store::CheckedV1Store& records,
                                      const StoredV1Record& record, DispositionKind kind, LifecycleEvents& events) {
    if (kind != DispositionKind::Archived) {
        return {};
    }
    QVT_TRY(records.archive(lease, record));
    events.archived(record.record.merge_id);
    return {};
}

model::Result<V1RunResult> run(const store::LeaseServices& services, const store::CheckedV1Store& records,
                               const std::filesystem::path& root, std::string_view merge_id,
                               V1LifecycleRequest request, const checked::CrashRecoveryDecision* decision,
                               V1Runtime& runtime, LifecycleEvents& events, operation::EventEmitter* emitter) {
    std::vector<std::string> recorded;
    bool failure_recorded = false;
    auto ran = run_steps(services, records, root, merge_id, request, decision, runtime, events, emitter, recorded,
                         failure_recorded);
    if (!ran) {
        ran = std::unexpected(naming_the_member(records, root, merge_id, request, std::move(ran).error()));
    }
    // A failure transition's answer is the failure it recorded.
    if (!ran && !recorded.empty() && !failure_recorded) {
        return std::unexpected(saying_what_was_recorded(std::move(ran).error(), recorded));
    }
    return ran;
}

}  // namespace run_loop

namespace {

model::Result<V1RunResult> run_steps(const store::LeaseServices& services, const store::CheckedV1Store& records,
                                     const std::filesystem::path& root, std::string_view merge_id,
                                     V1LifecycleRequest request, const checked::CrashRecoveryDecision* decision,
                                     V1Runtime& runtime, LifecycleEvents& events, operation::EventEmitter* emitter,
                                     std::vector<std::string>& recorded, bool& failure_recorded) {
    StoredV1Record current = QVT_TRY(records.load_open(root, merge_id));
    // Without the lease the answer is used only to respond at once or to know that work is due.
    {
        authority::V1NextAction first = QVT_TRY(authority::dispatcher::next_action(current, request));
        if (auto* reject = std::get_if<authority::Reject>(&first.value)) {
            return std::unexpected(std::move(reject->error));
        }
        if (const auto* respond = std::get_if<authority::Respond>(&first.value)) {
            const V1Disposition disposition = disposition_of(*respond, current);
            return V1RunResult{std::move(current), disposition};
        }
    }
    const bool forward = request == V1LifecycleRequest::ResumeStart || request == V1LifecycleRequest::Continue;
    const bool activated = forward && (decision == nullptr || decision->is_supported());
    const store::V1MutationLease lease = activated ? QVT_TRY(store::V1MutationLease::acquire_activated_in(services, root))
                                                   : QVT_TRY(store::V1MutationLease::acquire_in(services, root));
    // A run stopped inside the durable write of a root file left its staged copy beside it; under
    // the lease no writer of ours is running, and the copy would read as dirt in the root.
    QVT_TRY(records::conf_integrity::remove_stopped_staged_copies_in(*services.file_system, root));
    current = QVT_TRY(records.load_open(root, merge_id));
    if (!forward_request_meets_abort(request, current.record)) {
        QVT_TRY(settle_stopped_writes(services, current));
    }
    QVT_TRY(remove_stopped_merge_head_copies(services, current));
    QVT_TRY(runtime.enter(current, request));
    authority::V1Invocation invocation;
    std::optional<authority::BoundExecutionAttempt> attempt;
    std::optional<model::ModelError> recovery;
    run_loop::ProgressGuard progress(current);
    while (true) {
        authority::V1NextAction next = QVT_TRY(invocation.next_action(current, request));
        if (auto* reject = std::get_if<authority::Reject>(&next.value)) {
            return std::unexpected(std::move(reject->error));
        }
        if (const auto* respond = std::get_if<authority::Respond>(&next.value)) {
            const V1Disposition disposition = disposition_of(*respond, current);
            return V1RunResult{std::move(current), disposition};
        }
        std::optional<authority::V1Transition> transition;
        if (auto* chosen = std::get_if<authority::V1Transition>(&next.value)) {
            transition = std::move(*chosen);
        } else {
            auto& observation = std::get<authority::BoundObservationRequest>(next.value);
            const auto& kind = observation.key().kind;
            if (kind.kind == authority::ObservationKind::Kind::ParticipantPreparation ||
                kind.kind == authority::ObservationKind::Kind::ParticipantAction) {
                events.selected(kind.member_id);
            }
            QVT_TRY(invocation.observe(current.record, observation));
            authority::BoundExactObservation exact = QVT_TRY(runtime.observe(current, observation));
            const auto* ambiguous = std::get_if<authority::ExactObservationFact::Ambiguous>(&exact.fact().value);
            const std::string found = ambiguous != nullptr ? ambiguous->detail : std::string();
            // A failed attempt's answer may name the ways on, each abort worded for this volume.
            const checked::AbortVolume volume = attempt && !attempt->attempt().diagnostic.success
                                                    ? checked::AbortVolume::of(*records.fs(), root)
                                                    : checked::AbortVolume{};
            authority::ResolverOutcome outcome = QVT_TRY(authority::resolver::resolve_observation(
                current, request, observation, std::move(exact), std::exchange(attempt, std::nullopt), volume));
            if (outcome.unreported_failure && emitter != nullptr) {
                // A failed attempt the outcome supersedes is never dropped silently.
                emit_crash_recovery_warning(emitter, "merge action failed before its outcome was observed: " +
                                                         outcome.unreported_failure->message);
            }
            if (auto* chosen_transition = std::get_if<authority::ResolverOutcome::Transition>(&outcome.value)) {
                if (enters_recovery(chosen_transition->transition)) {
                    recovery = recovery_cause(current, kind, found, outcome.unreported_failure);
                }
                transition = std::move(chosen_transition->transition);
            } else if (auto* action = std::get_if<authority::ResolverOutcome::PhysicalAction>(&outcome.value)) {
                V1ActionResult result = QVT_TRY(execution::execute_owned(lease, records, current,
                                                                         std::move(action->action), invocation,
                                                                         runtime, events));
                if (!result.attempt) {
                    const V1Disposition archived{DispositionKind::Archived, current.record.state};
                    return V1RunResult{std::move(current), archived};
                }
                attempt = std::move(result.attempt);
                QVT_TRY(records.reload_unchanged(current));
                continue;
            } else if (auto* complete = std::get_if<authority::ResolverOutcome::Complete>(&outcome.value)) {
                const V1Disposition disposition = disposition_of(complete->respond, current);
                QVT_TRY(run_loop::complete_response(lease, records, current, disposition.kind, events));
                return V1RunResult{std::move(current), disposition};
            } else if (auto* failure = std::get_if<authority::ResolverOutcome::FailureTransition>(&outcome.value)) {
                // The failure is on disk before the run ends with its cause.
                QVT_TRY(run_commit(lease, records, current, std::move(failure->transition), events));
                failure_recorded = true;
                return std::unexpected(std::move(failure->error));
            } else {
                return std::unexpected(std::move(std::get<authority::ResolverOutcome::Rejected>(outcome.value).error));
            }
        }
        const std::string step = run_loop::step_name(*transition);
        StoredV1Record written = QVT_TRY(run_commit(lease, records, current, std::move(*transition), events));
        for (std::string& change : recorded_changes(current.record, written.record, step)) {
            recorded.push_back(std::move(change));
        }
        reduce::recycle(std::move(current.record));
        current = std::move(written);
        QVT_TRY(progress.committed(step, current));
        if (const std::optional<authority::Respond> stop = invocation.after_commit(current.record)) {
            const V1Disposition disposition = disposition_of(*stop, current);
            if (current.record.state != merge_record::v1::OperationState::RecoveryRequired) {
                recovery.reset();
            }
            return V1RunResult{std::move(current), disposition, std::move(recovery)};
        }
    }
}

}  // namespace
}  // namespace qvt::merge::lifecycle
