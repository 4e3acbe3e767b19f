#include "merge/lifecycle/lifecycle_entry.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/strings.hpp"
#include "checked/crash_recovery.hpp"
#include "checked/volume_ways.hpp"
#include "git/lock_failure.hpp"
#include "git/shallow.hpp"
#include "merge/authority/participant_path.hpp"
#include "merge/authority/user_commits.hpp"
#include "merge/lifecycle/forward_runtime.hpp"
#include "merge/lifecycle/reverse_runtime.hpp"
#include "merge/lifecycle/start_entry.hpp"
#include "merge_record/store/name_bounds.hpp"
#include "runtime/workspace_mutator_lock.hpp"

namespace qvt::merge::lifecycle::start {
namespace {

using authority::V1LifecycleRequest;
using model::ErrorCode;

// An abort that preserves keeps the members' work under Git refs and in a stash bundle named after
// the merge. A merge an earlier build opened under an id no such ref or file can be named after is
// refused before anything is done, naming the plain abort that still takes it back, as run where it
// works on the volume of the workspace at `root`.
model::Result<void> require_preservable_id(const filesystem::FileSystem& fs, const std::filesystem::path& root,
                                           std::string_view merge_id) {
    namespace names = merge_record::store;
    std::optional<std::string> why = names::ref_component_fault(merge_id);
    if (!why && names::longest_preservation_name(merge_id) > names::file_name_byte_limit) {
        why = "is " + std::to_string(merge_id.size()) + " bytes long, too long for the file name of its stash bundle (" +
              std::to_string(names::file_name_byte_limit) + " bytes at most)";
    }
    if (!why) {
        return {};
    }
    return model::fail(ErrorCode::UnsupportedOperation,
                       "merge '" + base::bounded_operand(merge_id) + "' cannot be aborted with --preserve: its id " +
                           *why + ", and preserving keeps the members' work under Git refs and in a stash bundle "
                           "named after it. Nothing was changed; " +
                           checked::AbortVolume::of(fs, root).abort("`qvt merge --abort`") + " takes the merge back");
}

// The lock files left in the repositories the merge works on, the root first: a recovery that
// ends with one says so, since the user's next Git command there would fail on it.
model::Result<std::string> left_locks(const filesystem::FileSystem& fs, const authority::StoredV1Record& ended) {
    const std::filesystem::path& root = ended.canonical_root;
    std::string notice = git::left_locks_notice(QVT_TRY(git::lock_files_in(fs, root)), ".");
    for (const auto& [target, row] : ended.record.participants) {
        if (target == "@root" || row.target_kind == merge_record::v1::MergeTargetKind::Root) continue;
        const std::string more = git::left_locks_notice(QVT_TRY(git::lock_files_in(fs, root / row.path)), row.path);
        if (!more.empty()) notice += (notice.empty() ? "" : "; ") + more;
    }
    return notice;
}

// The members an abort left as the user left it: the merge never acted on them, and the user's
// commits on top of their before commits stay where they are. The answer names each, since the
// workspace is otherwise given back as it was before the merge.
model::Result<std::string> left_to_the_user(const V1Entry& entry, const authority::StoredV1Record& ended) {
    std::string notice;
    if (ended.record.state != merge_record::v1::OperationState::Aborted) {
        return notice;
    }
    for (const std::string& target : ended.record.selected_targets) {
        const auto row = ended.record.participants.find(target);
        if (row == ended.record.participants.end() ||
            !authority::user_commits::never_acted_on(row->second)) {
            continue;
        }
        const std::filesystem::path path = QVT_TRY(authority::observe::validated_participant_path_in(
            *entry.services.file_system, ended.canonical_root, target, row->second));
        const std::optional<std::string> tip =
            QVT_TRY(authority::user_commits::on_top_of_before(*entry.services.repository, path.string(), row->second));
        if (tip) {
            notice += (notice.empty() ? "" : "; ") + authority::user_commits::left_as_the_user_left_it(target, row->second, *tip);
        }
    }
    return notice;
}

void add_notice(protocol::MergeResponse& response, std::string notice) {
    if (notice.empty()) {
        return;
    }
    std::optional<std::string>& message = response.envelope.meta.message;
    message = message ? *message + "; " + notice : std::move(notice);
}

// What the answer of a run says beyond the record: why the run sent the merge to recovery, the
// members an abort left to the user, and the lock files left behind.
model::Result<protocol::MergeResponse> answered(const V1Entry& entry, const V1RunResult& ran,
                                                protocol::MergeResponse response) {
    if (ran.recovery_cause) {
        response.envelope.errors.push_back(protocol::QvtError::from(*ran.recovery_cause));
        // The answer that sends the merge to recovery says why and the way on, not only its state.
        add_notice(response, ran.recovery_cause->message());
    }
    add_notice(response, QVT_TRY(left_to_the_user(entry, ran.record)));
    add_notice(response, QVT_TRY(left_locks(*entry.services.file_system, ran.record)));
    return response;
}

bool reads_nothing_below_its_head(const V1Entry& entry, const std::string& path,
                                  const merge_record::v1::MergeParticipantRecord& participant) {
    if (participant.source_commit != participant.before_commit ||
        (participant.resulting_commit && *participant.resulting_commit != participant.before_commit)) {
        return false;
    }
    // A HEAD that cannot be read leaves the participant to the refusal, whose fetch is still the way.
    const auto head = entry.services.repository->head(path);
    return head && head->commit == participant.before_commit;
}

// A participant made a shallow clone while the merge was open may have had the history below its
// cut pruned, and continue, abort and status read that history (the base, each result's ancestry,
// the way back, the user's commits on top). Each such command is refused before it takes the lease
// or writes anything, naming every shallow participant, the fetch that completes it, and `again`,
// the command that then goes on. A participant with nothing to merge, still at its before commit,
// reads nothing below that commit and is let be, as it was let into the start. A record or path
// this cannot read is left to the command itself, which names what is wrong.
model::Result<void> refuse_shallow_participants(const V1Entry& entry, const store::CheckedV1Store& records,
                                                const std::filesystem::path& root, std::string_view merge_id,
                                                std::string_view again) {
    auto current = records.load_open(root, merge_id);
    if (!current) {
        return {};
    }
    std::optional<model::ModelError> refusal;
    std::string others;
    for (const auto& [target, participant] : current->record.participants) {
        auto path = authority::observe::validated_participant_path_in(*entry.services.file_system,
                                                                      current->canonical_root, target, participant);
        if (!path || !QVT_TRY(entry.services.repository->is_repository(path->string()))) {
            continue;
        }
        const std::vector<std::string> cut = QVT_TRY(entry.services.repository->shallow_commits(path->string()));
        if (cut.empty() || reads_nothing_below_its_head(entry, path->string(), participant)) {
            continue;
        }
        std::string text = git::shallow_clone_refusal(participant.path, cut.size());
        if (!refusal) {
            refusal = model::ModelError(ErrorCode::UnsupportedOperation, std::move(text))
                          .with_member(target, participant.path);
        } else {
            others += "; " + model::ModelError(ErrorCode::UnsupportedOperation, std::move(text))
                                 .with_member(target, participant.path)
                                 .message();
        }
    }
    if (!refusal) {
        return {};
    }
    std::string message = refusal->message() + others + "; then `" + std::string(again) +
                          "` goes on with merge '" + std::string(merge_id) + "', which is still open and unchanged";
    return std::unexpected(std::move(*refusal).with_message(std::move(message)));
}

model::Result<protocol::MergeResponse> run_forward(const V1Entry& entry, const store::CheckedV1Store& records,
                                                   const std::filesystem::path& root, std::string_view merge_id,
                                                   V1LifecycleRequest request,
                                                   const checked::CrashRecoveryDecision& decision,
                                                   const operation::OperationContext& context,
                                                   operation::EventEmitter& emitter, LifecycleEvents& events) {
    const auto& repository = *entry.services.repository;
    ForwardRuntime runtime(repository, repository, repository, repository, *entry.services.file_system, context,
                           entry.services.now_ms,
                           forward::marker_ids_from(entry.services.now_ms, entry.services.ids_for(context.operation_id)));
    const V1RunResult ran =
        QVT_TRY(run_loop::run(entry.services, records, root, merge_id, request, &decision, runtime, events, &emitter));
    protocol::MergeResponse responded =
        QVT_TRY(respond(entry, records, root, merge_id, ran.disposition.kind, context, events));
    protocol::MergeResponse response = QVT_TRY(answered(entry, ran, std::move(responded)));
    response.crash_recovery = decision.crash_recovery_protocol();
    return response;
}

// The reverse lane of the caller's factory, or, without one, over the entry's own services.
std::unique_ptr<V1Runtime> reverse_runtime_of(const V1Entry& entry, const operation::OperationContext& context) {
    if (entry.reverse_runtime) {
        return entry.reverse_runtime(context);
    }
    const auto* repository = entry.services.repository.get();
    return std::make_unique<ReverseRuntime>(rollback::RollbackServices{.git = repository,
                                                                       .work = repository,
                                                                       .execution = repository,
                                                                       .preservation = repository,
                                                                       .fs = entry.services.file_system.get(),
                                                                       .now_ms = entry.services.now_ms});
}

}  // namespace

model::Result<protocol::MergeResponse> handle_start_durable_v1(const V1Entry& entry, const std::filesystem::path& root,
                                                               merge_record::v1::MergeOperationRecordV1 record,
                                                               bool filesystem_strict,
                                                               const operation::OperationContext& context,
                                                               operation::EventEmitter& emitter) {
    const std::string merge_id = record.merge_id;
    const store::CheckedV1Store records(entry.services.file_system);
    // The start lease is given up inside: the run takes its own.
    const DurableStart started =
        QVT_TRY(create_durable_v1(entry.services, root, std::move(record), filesystem_strict, emitter));
    LifecycleEvents events(&emitter);
    events.created(started.created);
    return run_forward(entry, records, root, merge_id, V1LifecycleRequest::ResumeStart, started.decision, context,
                       emitter, events);
}

model::Result<protocol::MergeResponse> handle_v1_command(const V1Entry& entry, const std::filesystem::path& root,
                                                         std::string_view open_merge_id,
                                                         const protocol::MergeRequest& request,
                                                         const operation::OperationContext& context,
                                                         operation::EventEmitter& emitter) {
    const store::CheckedV1Store records(entry.services.file_system);
    LifecycleEvents events(&emitter);
    const std::string id(open_merge_id);
    switch (request.op) {
        case protocol::MergeOp::Continue:
            QVT_TRY(refuse_shallow_participants(entry, records, root, open_merge_id, "qvt merge --continue"));
            break;
        case protocol::MergeOp::Status:
            QVT_TRY(refuse_shallow_participants(entry, records, root, open_merge_id, "qvt merge --status"));
            break;
        case protocol::MergeOp::Abort:
            QVT_TRY(refuse_shallow_participants(
                entry, records, root, open_merge_id,
                request.preserve.value_or(false) ? "qvt merge --abort --preserve" : "qvt merge --abort"));
            break;
        case protocol::MergeOp::Gc:
        case protocol::MergeOp::Start:
            break;
    }
    switch (request.op) {
        case protocol::MergeOp::Continue: {
            const checked::CrashRecoveryDecision decision =
                QVT_TRY(checked::crash_recovery_decision_in(entry.services, root));
            warn_once(emitter, decision);
            return run_forward(entry, records, root, open_merge_id, V1LifecycleRequest::Continue, decision, context,
                               emitter, events);
        }
        case protocol::MergeOp::Status:
            return entry.responder.open_status(root, open_merge_id, context);
        case protocol::MergeOp::Gc:
            return model::fail(ErrorCode::OpenOperation,
                               "cannot collect archived merge records while merge '" + id + "' is open");
        case protocol::MergeOp::Start:
            return model::fail(ErrorCode::InternalError,
                               "internal error: entered unreachable code: start never routes through an open record");
        case protocol::MergeOp::Abort:
            break;
    }
    const V1LifecycleRequest reverse_request =
        request.preserve.value_or(false) ? V1LifecycleRequest::Preserve : V1LifecycleRequest::Abort;
    if (reverse_request == V1LifecycleRequest::Preserve) {
        QVT_TRY(require_preservable_id(*entry.services.file_system, root, open_merge_id));
    }
    const std::unique_ptr<V1Runtime> reverse = reverse_runtime_of(entry, context);
    const V1RunResult ran = QVT_TRY(run_loop::run(entry.services, records, root, open_merge_id, reverse_request,
                                                  nullptr, *reverse, events, &emitter));
    protocol::MergeResponse responded =
        QVT_TRY(respond(entry, records, root, open_merge_id, ran.disposition.kind, context, events));
    return answered(entry, ran, std::move(responded));
}

namespace {

// The answer of a run that stopped is read once its lease is given back, so another command may
// end or rewrite the merge while it is read (a second front end's abort of the merge this start
// stopped): the record is read again once that command is done with it, or from the archive where
// it ended the merge.
model::Result<protocol::MergeResponse> stopped_status(const V1Entry& entry, const std::filesystem::path& root,
                                                      std::string_view merge_id,
                                                      const operation::OperationContext& context) {
    constexpr int attempts = 50;
    for (int attempt = 1;; ++attempt) {
        auto answer = entry.responder.open_status(root, merge_id, context);
        if (answer || attempt == attempts) {
            return answer;
        }
        switch (answer.error().code()) {
            case ErrorCode::MergeRecoveryRequired:
            case ErrorCode::MergeRecordUnreadable:
            case ErrorCode::OperationNotFound:
            case ErrorCode::IoError:
                break;
            default:
                return answer;
        }
        if (auto present = entry.responder.open_record_present(root, merge_id); present && !*present) {
            if (auto archived = entry.responder.archived_status(root, merge_id, context)) {
                return archived;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace

model::Result<protocol::MergeResponse> respond(const V1Entry& entry, const store::CheckedV1Store& records,
                                               const std::filesystem::path& root, std::string_view merge_id,
                                               DispositionKind kind, const operation::OperationContext& context,
                                               LifecycleEvents& events) {
    switch (kind) {
        case DispositionKind::Status:
            return entry.responder.open_status(root, merge_id, context);
        case DispositionKind::Stopped:
            return stopped_status(entry, root, merge_id, context);
        case DispositionKind::Terminal:
        case DispositionKind::Archived:
            break;
    }
    if (QVT_TRY(entry.responder.open_record_present(root, merge_id))) {
        // The reverse lane archives.
        const std::unique_ptr<V1Runtime> reverse = reverse_runtime_of(entry, context);
        const V1RunResult archived = QVT_TRY(run_loop::run(entry.services, records, root, merge_id,
                                                           V1LifecycleRequest::Archive, nullptr, *reverse, events,
                                                           nullptr));
        if (archived.disposition.kind != DispositionKind::Archived) {
            return model::fail(ErrorCode::MergePhaseUnsupported,
                               "terminal archive service returned a non-archive disposition");
        }
        return entry.responder.archived_status(root, merge_id, context);
    }
    // The run archived the record itself, or the open file went away after it: the archive alone
    // answers, read while no other command can bring an open record back.
    const runtime::WorkspaceMutatorLock lock = QVT_TRY(runtime::WorkspaceMutatorLock::acquire_in(
        entry.services.file_system, entry.services.repository_locator(), root));
    if (QVT_TRY(entry.responder.open_record_present(root, merge_id))) {
        return model::fail(ErrorCode::MergeRecoveryRequired,
                           "open merge record appeared during destination-only archive recovery");
    }
    return entry.responder.archived_status(root, merge_id, context);
}

}  // namespace qvt::merge::lifecycle::start
