#include "commands/merge/dispatch.hpp"

#include <chrono>
#include <thread>

#include <memory>

#include "base/strings.hpp"
#include "commands/framework/guard.hpp"
#include "commands/framework/invocation.hpp"
#include "filesystem/filesystem.hpp"
#include "commands/merge/family_merge.hpp"
#include "commands/merge/gc.hpp"
#include "commands/merge/start.hpp"
#include "merge/lifecycle/lifecycle_entry.hpp"
#include "merge/lifecycle/reverse_runtime.hpp"
#include "commands/merge/status.hpp"
#include "commands/merge/status_open.hpp"
#include "commands/merge/validate.hpp"
#include "git/operation_services.hpp"
#include "merge_record/archive/decode.hpp"
#include "merge_record/open_record.hpp"
#include "merge_record/store/gc.hpp"
#include "merge_record/store/locations.hpp"
#include "operation/context.hpp"
#include "records/root_discovery.hpp"
#include "runtime/workspace_mutator_lock.hpp"

namespace qvt::commands::merge {
namespace {

using model::ErrorCode;
using protocol::MergeOp;

// The merge command's answers about one merge, for the lifecycle to respond with.
class CommandResponder final : public qvt::merge::lifecycle::start::V1Responder {
public:
    explicit CommandResponder(const git::OperationServices& services) : services_(services) {}

    [[nodiscard]] model::Result<protocol::MergeResponse> open_status(
        const std::filesystem::path& root, std::string_view merge_id,
        const operation::OperationContext& context) const override {
        return merge::open_status(*services_.repository, *services_.file_system, root, merge_id, context);
    }
    [[nodiscard]] model::Result<bool> open_record_present(const std::filesystem::path& root,
                                                          std::string_view merge_id) const override {
        return merge::open_record_present(*services_.file_system, root, merge_id);
    }
    [[nodiscard]] model::Result<protocol::MergeResponse> archived_status(
        const std::filesystem::path& root, std::string_view merge_id,
        const operation::OperationContext& context) const override {
        const ValidatedArchivedMerge archived = QVT_TRY(acquire_archived(*services_.file_system, root, merge_id));
        return merge::archived_status(merge_id, archived, context);
    }

private:
    const git::OperationServices& services_;
};

// A planned start goes on in the lifecycle, over the operation's own services.
class AuthorityV1Router final : public V1Router {
public:
    explicit AuthorityV1Router(const git::OperationServices& services) : services_(services), responder_(services) {}

    [[nodiscard]] model::Result<protocol::MergeResponse> start(const std::filesystem::path& root,
                                                               merge_record::v1::MergeOperationRecordV1 record,
                                                               bool filesystem_strict,
                                                               const operation::OperationContext& context,
                                                               operation::EventEmitter& emitter) const override {
        return qvt::merge::lifecycle::start::handle_start_durable_v1(entry(), root, std::move(record),
                                                                     filesystem_strict, context, emitter);
    }
    [[nodiscard]] model::Result<protocol::MergeResponse> command(const std::filesystem::path& root,
                                                                 std::string_view open_merge_id,
                                                                 const protocol::MergeRequest& request,
                                                                 const operation::OperationContext& context,
                                                                 operation::EventEmitter& emitter) const {
        return qvt::merge::lifecycle::start::handle_v1_command(entry(), root, open_merge_id, request, context,
                                                               emitter);
    }

private:
    [[nodiscard]] qvt::merge::lifecycle::start::V1Entry entry() const {
        return {services_, responder_, [&services = services_](const operation::OperationContext&) {
                    const auto* repository = services.repository.get();
                    return std::make_unique<qvt::merge::lifecycle::ReverseRuntime>(
                        qvt::merge::lifecycle::rollback::RollbackServices{.git = repository,
                                                                          .work = repository,
                                                                          .execution = repository,
                                                                          .preservation = repository,
                                                                          .fs = services.file_system.get(),
                                                                          .now_ms = services.now_ms});
                }};
    }

    const git::OperationServices& services_;
    CommandResponder responder_;
};

// The root a merge command works in, decided before any lock or read beneath it: a root that
// exists is taken with its links resolved once, so that every command reads, locks and writes the
// same directory; a path that is not a directory, or that no directory could be named (a
// component longer than a file name), is no workspace.
model::Result<std::filesystem::path> merge_root(const filesystem::FileSystem& fs, const std::filesystem::path& root) {
    const auto not_a_workspace = [&](std::string_view why) {
        return model::fail(ErrorCode::WorkspaceNotFound,
                           "'" + base::escaped_operand(root.string()) + "' is not a workspace: " + std::string(why));
    };
    constexpr std::string_view not_a_directory = "it is not a directory";
    constexpr std::string_view unnameable = "a component of the path is longer than a file name can be";
    auto canonical = fs.canonical_path(root);
    if (!canonical) {
        switch (canonical.error().kind()) {
            case filesystem::IoErrorKind::NotADirectory:
                return not_a_workspace(not_a_directory);
            case filesystem::IoErrorKind::InvalidFilename:
                return not_a_workspace(unnameable);
            default:
                // A missing root (or one the system will not resolve) is answered by what comes next.
                return root;
        }
    }
    auto kind = fs.kind(*canonical);
    if (kind && *kind != filesystem::FsKind::Directory) {
        return not_a_workspace(not_a_directory);
    }
    return framework::lexical_normalize(*canonical);
}

// An open merge beside an archived copy of its own id whose bytes are another merge's: an earlier
// build let a start take the id of a merge already archived. That copy is an earlier merge's
// whole record, so before a continue or an abort ends the open one, it is moved, under the lock,
// to a name of its own beside it (never replaced), and the open merge archives as any other. An
// archived copy holding the open record's very bytes is an archive move to finish, and a copy
// that is no archive of this id is left for the lifecycle to refuse.
model::Result<void> set_aside_earlier_archive(const git::OperationServices& services, const std::filesystem::path& root,
                                              std::string_view merge_id) {
    const filesystem::FileSystem& fs = *services.file_system;
    {
        auto done = QVT_TRY(merge_record::store::open_done_directory(fs, root));
        if (!done || !fs.metadata_at(*done, std::string(merge_id) + ".yaml")) {
            return {};
        }
    }
    auto lock = runtime::WorkspaceMutatorLock::acquire_in(services.file_system, services.repository_locator(), root);
    if (!lock) {
        return std::unexpected(std::move(lock).error());
    }
    const merge_record::store::CanonicalMergeLocations locations =
        QVT_TRY(merge_record::store::acquire_canonical_merge_locations_in(fs, root, merge_id));
    if (!locations.open || !locations.archived || *locations.open->bytes == *locations.archived->bytes ||
        !merge_record::archive::decode_archived(*locations.archived->bytes, merge_id)) {
        return {};
    }
    const std::string name = QVT_TRY(merge_record::store::earlier_archive_name(fs, root, merge_id));
    const std::filesystem::path done = locations.archived->path.parent_path();
    if (auto moved = fs.rename(locations.archived->path, done / name, true); !moved) {
        return std::unexpected(model::ModelError(
            ErrorCode::IoError, "could not keep the earlier archived merge record '" +
                                    base::shown_name(locations.archived->path.string()) + "' as '" +
                                    base::shown_name((done / name).string()) + "': " + moved.error().text()));
    }
    if (auto synced = fs.sync_directory(done); !synced) {
        return std::unexpected(model::ModelError(
            ErrorCode::IoError, "could not flush '" + base::shown_name(done.string()) + "': " + synced.error().text()));
    }
    return {};
}

// The failures of a reading that another command's change of the merge's records can cause.
bool read_while_changed(const model::ModelError& error) {
    switch (error.code()) {
        case ErrorCode::IoError:
        case ErrorCode::MergeRecordUnreadable:
        case ErrorCode::MergeRecoveryRequired:
        case ErrorCode::GitCommandFailed:
            return true;
        default:
            return false;
    }
}

// Status reads the merge's records without the workspace's lock, and continue and abort read
// them before they take it: another command that ends or rewrites the merge meanwhile makes those
// readings fail (a record gone, or changed while read). Such a failure is answered as the other
// command's lock is, or, where the merge was ended meanwhile, as no open merge is; nothing else.
std::optional<model::ModelError> raced_with_another_command(const git::OperationServices& services,
                                                            const std::filesystem::path& root,
                                                            const std::string& merge_id,
                                                            const protocol::MergeRequest& request,
                                                            const model::ModelError& error) {
    if (!read_while_changed(error)) {
        return std::nullopt;
    }
    auto now = merge_record::classify_open_record(*services.file_system, root);
    if (!now) {
        return std::nullopt;
    }
    if (!*now || (*now)->merge_id != merge_id) {
        return no_open_merge(request, request.op == MergeOp::Continue ? "there is no open merge to continue"
                                                                      : "no coordinated merge is open");
    }
    auto lock = runtime::WorkspaceMutatorLock::acquire_in(services.file_system, services.repository_locator(), root);
    if (!lock && lock.error().code() == ErrorCode::UnsupportedOperation &&
        lock.error().message() == runtime::mutator_lock_held_message) {
        return std::move(lock).error();
    }
    return std::nullopt;
}

model::Result<protocol::MergeResponse> dispatch_once(const git::OperationServices& services,
                                                     const std::filesystem::path& base,
                                                     const protocol::MergeRequest& request,
                                                     const std::string& operation_id, operation::EventEmitter& emitter) {
    if (request.op == MergeOp::Start) {
        QVT_TRY(validate_start_operation_id(request.meta.request_id, operation_id));
        if (request.message) {
            QVT_TRY(validate_custom_commit_message(*request.message));
        }
    }
    const operation::OperationContext context =
        QVT_TRY(operation::OperationRequest::of(protocol::ActionKind::Merge, request.meta).context(operation_id));
    if (request.op == MergeOp::Start) {
        const std::filesystem::path named = QVT_TRY(framework::resolve_request_workspace_root(base, request.meta));
        const std::filesystem::path root = QVT_TRY(merge_root(*services.file_system, named));
        // A request id an earlier merge ran under is refused before the lock is taken: the merge
        // would take that merge's id, and its record could never be archived beside the other.
        QVT_TRY(refuse_taken_merge_id(*services.file_system, root, request.meta.request_id,
                                      operation::OperationScopedIds(operation_id).next_id("merge").text));
        if (request.meta.is_dry_run()) {
            // A dry run takes no lock, so it asks here what the lock asks first.
            QVT_TRY(framework::require_workspace_at(*services.file_system, root));
        }
        framework::GuardedWorkspaceRoot guarded = QVT_TRY(framework::guarded_workspace_root_at(
            services, root, framework::GatedCommand::Merge, request.meta.is_dry_run()));
        QVT_TRY(validate_merge_request(request));
        const std::unique_ptr<operation::IdSource> ids = services.ids_for(operation_id);
        const StartEnvironment env{PlanningView{*services.file_system, *services.repository}, *ids,
                                   [now = services.now_ms] { return now(); }};
        QVT_TRY(merge_record::store::require_store_directories(*services.file_system, guarded.root));
        const AuthorityV1Router router(services);
        return handle_start_durable(env, guarded.root, request, context, emitter, router, std::move(guarded.guard));
    }
    QVT_TRY(validate_merge_request(request));
    // Finding the recovery root reads the open record, so the workspace the request names or lies in
    // is asked first whether its commit brought that record.
    if (auto workspace = framework::resolve_request_workspace_root(base, request.meta)) {
        QVT_TRY(framework::refuse_committed_local_state(*services.repository, *workspace));
    }
    const std::filesystem::path root = QVT_TRY(resolve_recovery_root(*services.file_system, base, request));
    QVT_TRY(framework::refuse_committed_local_state(*services.repository, root));
    if (request.op != MergeOp::Gc) {
        // Whether a merge is open is told only by a store of the workspace's own: through a link,
        // or past a file where a directory belongs, "no merge is open" could be false. (Gc checks
        // the directories it reads itself.)
        QVT_TRY(merge_record::store::require_store_directories(*services.file_system, root));
    }
    // Read without the lock: a record another command archives or rewrites meanwhile can fail one
    // reading (gone between its listing and its reading); a record that does not read stays so.
    auto classified = merge_record::classify_open_record(*services.file_system, root);
    for (int again = 0; !classified && again < 3; ++again) {
        classified = merge_record::classify_open_record(*services.file_system, root);
    }
    const auto open = QVT_TRY(std::move(classified));
    if (open) {
        QVT_TRY(open->refuse_if_pre_014());
        QVT_TRY(validate_open_merge_id(request.merge_id, open->merge_id));
        if (request.op == MergeOp::Continue || request.op == MergeOp::Abort) {
            QVT_TRY(set_aside_earlier_archive(services, root, open->merge_id));
        }
        auto answered = AuthorityV1Router(services).command(root, open->merge_id, request, context, emitter);
        if (!answered) {
            if (auto raced = raced_with_another_command(services, root, open->merge_id, request, answered.error())) {
                return std::unexpected(std::move(*raced));
            }
        }
        return answered;
    }
    switch (request.op) {
        case MergeOp::Continue:
            return std::unexpected(no_open_merge(request, "there is no open merge to continue"));
        case MergeOp::Abort:
            return std::unexpected(no_open_merge(request, "no coordinated merge is open"));
        case MergeOp::Status:
            return handle_status_in(*services.file_system, root, request.merge_id, context);
        case MergeOp::Gc:
            return handle_gc(services, merge_record::store::FileMergeStore(services.file_system), root,
                             request.merge_id, context);
        case MergeOp::Start:
            break;
    }
    return model::fail(ErrorCode::InternalError, "internal error: merge start reached the open-record dispatch");
}

// Status only reads, so a status that another command's change of the records or of a member's
// repository spoiled (a record gone or rewritten, an index rewritten while read) is simply read
// again, a few times, as the merge is then; what stays so is the answer.
model::Result<protocol::MergeResponse> dispatch(const git::OperationServices& services, const std::filesystem::path& base,
                                                const protocol::MergeRequest& request, const std::string& operation_id,
                                                operation::EventEmitter& emitter) {
    constexpr int status_readings = 5;
    for (int reading = 1;; ++reading) {
        auto answered = dispatch_once(services, base, request, operation_id, emitter);
        if (answered || request.op != MergeOp::Status || reading == status_readings ||
            answered.error().code() == ErrorCode::InvalidRequest) {
            return answered;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace

model::ModelError no_open_merge(const protocol::MergeRequest& request, std::string_view text) {
    if (!request.merge_id) {
        return model::ModelError(ErrorCode::OperationNotFound, std::string(text));
    }
    // The id is the caller's, of any length and any bytes: the answer quotes it bounded and escaped.
    // A command is quoted back only where it needs no escape: no record's id holds a control byte.
    const std::string id = base::escaped_operand(*request.merge_id);
    if (id != base::bounded_operand(*request.merge_id)) {
        return model::ModelError(ErrorCode::OperationNotFound, std::string(text) + "; merge '" + id +
                                                                   "' is not open, and no merge record can have that id");
    }
    return model::ModelError(ErrorCode::OperationNotFound, std::string(text) + "; merge '" + id +
                                                               "' is not open. Use `qvt merge --status " + id +
                                                               "` to read it if it is archived");
}

model::Result<std::filesystem::path> resolve_recovery_root(const filesystem::FileSystem& fs,
                                                           const std::filesystem::path& base,
                                                           const protocol::MergeRequest& request) {
    // A root the request names is resolved as for every command (normalised, a relative one
    // against the caller), before an open record is looked for anywhere else.
    if (request.meta.workspace && request.meta.workspace->root) {
        const std::filesystem::path named = QVT_TRY(framework::resolve_request_workspace_root(base, request.meta));
        std::filesystem::path root = QVT_TRY(merge_root(fs, named));
        // Status, gc, continue and abort read, lock and write only inside a workspace: a named
        // directory that is none (a member's repository, any Git repository) gets nothing, not
        // even the lock's files.
        if (auto workspace = framework::require_workspace_at(fs, root);
            !workspace && workspace.error().code() == ErrorCode::ManifestNotFound) {
            return model::fail(ErrorCode::WorkspaceNotFound,
                               "'" + base::escaped_operand(root.string()) + "' is not a workspace: it holds no " +
                                   std::string(records::workspace_manifest_path) + " and no open merge");
        } else if (!workspace) {
            return std::unexpected(std::move(workspace).error());
        }
        return root;
    }
    if (auto open = QVT_TRY(merge_record::discover_open_envelope_before_manifest(fs, base))) {
        return merge_root(fs, open->root);
    }
    const std::filesystem::path discovered = QVT_TRY(framework::resolve_request_workspace_root(base, request.meta));
    return merge_root(fs, discovered);
}

model::Result<protocol::MergeResponse> handle_merge_with_events(const git::OperationServices& services,
                                                                const std::filesystem::path& base,
                                                                const protocol::MergeRequest& request,
                                                                const std::string& operation_id) {
    operation::EventSink& events = services.event_sink();
    const std::filesystem::path start = QVT_TRY(framework::invocation_start(base, request.meta));
    operation::EventEmitter emitter = operation::EventEmitter::from_request_meta(
        operation_id, request.meta, events, protocol::progress_interval_ms(request.meta.policy));
    emitter.operation_started();
    model::Result<protocol::MergeResponse> outcome = dispatch(services, start, request, operation_id, emitter);
    if (!outcome && outcome.error().code() == ErrorCode::UnsupportedOperation &&
        outcome.error().message() == runtime::mutator_lock_held_message) {
        // The lock's own code stays, for a caller that branches on it; the text says what to do.
        outcome = std::unexpected(model::ModelError(
            ErrorCode::UnsupportedOperation, std::string(runtime::mutator_lock_held_message) +
                                                 ": another command is changing this workspace; run the merge "
                                                 "command again when it has finished"));
    }
    emitter.operation_finished();
    return outcome;
}

model::Result<protocol::MergeResponse> handle_merge_with_local_family(const git::OperationServices& services,
                                                                      const std::filesystem::path& caller_dir,
                                                                      const protocol::MergeRequest& request,
                                                                      const std::string& operation_id) {
    const std::filesystem::path base = QVT_TRY(framework::invocation_start(caller_dir, request.meta));
    if (request.local_source_name) {
        return family_merge::handle(services, base, request, operation_id);
    }
    return handle_merge_with_events(services, base, request, operation_id);
}

}  // namespace qvt::commands::merge
