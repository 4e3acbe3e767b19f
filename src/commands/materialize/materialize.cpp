/*
 * Brings member checkouts to a requested target in a fixed sequence: guard, conf gate, settling of
 * stopped checkouts, planning, identity checks, apply. Lock, snapshot and tag targets are first
 * reduced to one shape, rows keyed by member id, so planning does not depend on where the rows
 * came from. Branch requests leave that path early for their own handler. A dry run shares the
 * planning and the identity checks and stops before apply. The outer handler then attaches the
 * transport attempts to a success or a failure of this sequence.
 */
#include "commands/materialize/materialize.hpp"

#include <optional>
#include <utility>

#include "commands/framework/conf_gate.hpp"
#include "commands/framework/guard.hpp"
#include "commands/framework/invocation.hpp"
#include "commands/materialize/apply.hpp"
#include "commands/materialize/to_branch.hpp"
#include "commands/member_git/checkout_leftovers.hpp"
#include "commands/framework/membership_checks.hpp"
#include "git/operation_services.hpp"
#include "commands/framework/selection.hpp"
#include "commands/framework/transport_observations.hpp"
#include "operation/context.hpp"
#include "records/encoding.hpp"
#include "records/store.hpp"

namespace qvt::commands::materialize {

namespace {

namespace fs = std::filesystem;
using model::ErrorCode;
using protocol::MaterializeTargetKind;

// Builds target rows by looking the tag up in each active member's local repository. Nothing is
// fetched, so a tag that exists only on a remote is not found here.
model::Result<records::ResolvedMembers> tag_target_rows(const git::GitReader& git, const fs::path& root,
                                                        const records::ManifestArtifact& manifest,
                                                        const std::string& tag) {
    // The `^{commit}` suffix peels an annotated tag to the commit it points at: for tag `v1` the
    // lookup is `refs/tags/v1^{commit}`. Without it the row could hold the tag object's id, which
    // never equals a HEAD commit when preflight compares the two.
    const std::string revision = "refs/tags/" + tag + "^{commit}";
    records::ResolvedMembers rows;
    for (const records::ManifestMember& member : manifest.members) {
        if (!member.active) {
            continue;
        }
        const std::string checkout = (root / member.path).string();
        // A member that is not checked out has no refs to read, so it gets no row. A tag target
        // therefore does not by itself bring in missing members.
        if (!QVT_TRY(git.is_repository(checkout))) {
            continue;
        }
        const std::optional<std::string> commit = QVT_TRY(git.read_ref(checkout, revision));
        // Lacking the tag is no error for a single member; only a tag that no member has fails,
        // after the loop.
        if (!commit) {
            continue;
        }
        records::ResolvedMemberArtifact row;
        row.path = member.path;
        row.commit = *commit;
        row.source_kind = records::ArtifactSourceKind::Git;
        rows.insert_or_assign(member.id, std::move(row));
    }
    if (rows.empty()) {
        return model::fail(ErrorCode::TagNotFound, "tag '" + tag + "' not found in any member");
    }
    return rows;
}

// Turns the request's target into member rows. Existence is tested before reading, so a missing
// document is answered with its own error code and not with whatever the reader reports.
model::Result<records::ResolvedMembers> target_rows(const filesystem::FileSystem& fs_service,
                                                    const git::GitReader& git, const fs::path& root,
                                                    const records::ManifestArtifact& manifest,
                                                    const protocol::MaterializeTarget& target) {
    switch (target.kind) {
        case MaterializeTargetKind::Lock: {
            if (!fs_service.metadata(root / records::lock_relative_path)) {
                return model::fail(ErrorCode::LockNotFound, "lock not found");
            }
            return QVT_TRY(records::store::read_lock_in(fs_service, root)).members;
        }
        case MaterializeTargetKind::Snapshot: {
            if (!target.name) {
                return model::fail(ErrorCode::InvalidRequest, "snapshot target requires a name");
            }
            // The path is derived from the caller's name first, and a name that `snapshot_path`
            // refuses ends the request before the file system is asked.
            const fs::path document = QVT_TRY(records::encoding::snapshot_path(root, *target.name));
            if (!fs_service.metadata(document)) {
                return model::fail(ErrorCode::SnapshotNotFound, "snapshot not found");
            }
            return load_snapshot_target(fs_service, root, *target.name);
        }
        case MaterializeTargetKind::Tag:
            if (!target.name) {
                return model::fail(ErrorCode::InvalidRequest, "tag target requires a name");
            }
            return tag_target_rows(git, root, manifest, *target.name);
        // Branch requests are answered in `materialize_in` before rows are needed, so reaching
        // this point with that kind is refused just like the kinds that have no rows.
        case MaterializeTargetKind::Head:
        case MaterializeTargetKind::Unsupported:
        case MaterializeTargetKind::Branch:
            break;
    }
    return model::fail(ErrorCode::UnsupportedOperation, "target is not supported here");
}

// Steps from the guard on; the caller attaches the transport attempts to whatever comes back.
model::Result<protocol::MaterializeResponse> materialize_in(const git::OperationServices& services,
                                                            const fs::path& base,
                                                            const protocol::MaterializeRequest& request,
                                                            const operation::OperationContext& context,
                                                            operation::EventSink& sink) {
    const filesystem::FileSystem& file_system = *services.file_system;
    const git::GitRepository& git = *services.repository;
    const protocol::RequestMeta& meta = request.meta;
    const bool dry_run = meta.is_dry_run();

    // Held until the answer is built; a dry run takes no lock but still passes the open-merge gate.
    const framework::GuardedWorkspaceRoot guarded = QVT_TRY(framework::guarded_workspace_root_for_request_in(
        services, base, meta, framework::GatedCommand::Materialize, dry_run));
    // Points into `guarded`, so it must not outlive it. It is null when no guard was taken, and
    // `reconcile_authority` receives that together with the dry-run flag.
    const framework::WorkspaceMutationGuard* held = guarded.guard ? &*guarded.guard : nullptr;
    QVT_TRY(framework::assert_conf_unmodified_for(file_system, git, git, guarded.root,
                                                  framework::GatedCommand::Materialize,
                                                  framework::reconcile_authority(held, dry_run)));
    const fs::path& root = guarded.root;
    const records::ManifestArtifact manifest = QVT_TRY(records::store::read_manifest_in(file_system, root));
    QVT_TRY(framework::assert_workspace_id(manifest, meta.workspace));
    // A checkout this command was stopped inside is settled before any member's work tree is read.
    if (!dry_run) {
        // Preflight refuses dirty work trees, and a half-finished checkout can look dirty, so
        // settling has to come first. A dry run skips it and leaves the work trees as they are.
        QVT_TRY(member_git::settle_stopped_checkouts(file_system, git, git, root, manifest, false));
    }

    protocol::MaterializeResponse response;
    // Dry runs come through here too. The flag is not passed separately, so the branch handler can
    // know of it only from `request`.
    if (request.target.kind == MaterializeTargetKind::Branch) {
        response.envelope = QVT_TRY(handle_materialize_branch(file_system, git, git, root, manifest, request, context));
        return response;
    }
    const std::optional<framework::UrlScheme> requested =
        meta.transport ? meta.transport->url_scheme : std::optional<framework::UrlScheme>{};
    const framework::UrlSchemeChoice scheme = QVT_TRY(framework::resolve_url_scheme(file_system, root, requested));
    MaterializeExecution execution =
        QVT_TRY(prepare_materialize_execution(file_system, git, root, manifest, request, scheme));
    // Placed before the dry-run exit so that a preview fails on the same remote and identity
    // problems as a real run. No extra remotes are given, since the root is already here and only
    // members may be cloned.
    QVT_TRY(validate_materialize_identities(git, manifest, execution.plans, {}));
    if (dry_run) {
        std::vector<protocol::MemberResponse> previews;
        previews.reserve(execution.plans.size());
        for (const MaterializePlan& plan : execution.plans) {
            previews.push_back(plan.preview);
        }
        // Accepted, not Ok: the rows describe planned changes and nothing has been applied.
        response.envelope = operation::response_envelope(context, protocol::AggregateStatus::Accepted,
                                                         std::move(previews));
        return response;
    }

    MaterializeApplyOptions options;
    options.policy = meta.policy;
    options.url_scheme = scheme.scheme;
    options.rewrite_lock = execution.rewrite_lock;
    // Both this and `follow_remote_branch` hold for the lock target alone, the reverse of
    // `rewrite_lock`. A lock request gives rewrite false, skip true, follow true; a tag or
    // snapshot request gives true, false, false.
    options.skip_refused_private = request.target.kind == MaterializeTargetKind::Lock;
    options.follow_remote_branch = options.skip_refused_private;
    operation::EventEmitter emitter(context, sink, protocol::progress_interval_ms(meta.policy));
    emitter.operation_started();
    // The result is kept unopened here. Using QVT_TRY on this line would return on failure before
    // the skipped-ref warnings and the finished event are emitted, leaving a started operation
    // without its end. The plans are moved out, so `execution.plans` must not be read afterwards.
    auto applied = apply_materialize_plans(file_system, git, git, git, git, root, manifest, std::move(execution.plans),
                                           options, context, emitter);
    framework::warn_skipped_refs(git, emitter);
    emitter.operation_finished();
    response.envelope = QVT_TRY(std::move(applied));
    // Reached only when apply returned an envelope, so a failed run does not record its URL scheme
    // as the workspace's preference.
    QVT_TRY(framework::record_workspace_url_scheme(file_system, root, scheme, "materialize", services.now_ms));
    return response;
}

}  // namespace

// Does no existence check of its own; `target_rows` makes that check before calling, to answer
// with SnapshotNotFound.
model::Result<records::ResolvedMembers> load_snapshot_target(const filesystem::FileSystem& fs_service, const fs::path& root,
                                                              const std::string& snapshot_id) {
    return QVT_TRY(records::store::read_snapshot_in(fs_service, root, snapshot_id)).members;
}

// Plans without changing anything: rows for the target, then the chosen ids, then one plan for
// each id from preflight. An error at any stage yields no plans at all.
model::Result<MaterializeExecution> prepare_materialize_execution(const filesystem::FileSystem& fs_service,
                                                                  const git::GitReader& git, const fs::path& root,
                                                                  const records::ManifestArtifact& manifest,
                                                                  const protocol::MaterializeRequest& request,
                                                                  framework::UrlSchemeChoice scheme) {
    // An in-memory lock that lets snapshot and tag rows pass through the same selection and
    // preflight code as the real lock. It is not written to disk here.
    records::LockArtifact target;
    target.schema = std::string(records::lock_schema_v0);
    target.workspace_id = manifest.workspace.id;
    target.manifest_schema = std::string(records::manifest_schema_v0);
    target.members = QVT_TRY(target_rows(fs_service, git, root, manifest, request.target));

    const protocol::RequestMeta& meta = request.meta;
    std::vector<std::string> ids;
    // With no explicit selection, a tag request covers just the members that have the tag. If
    // three members are active and two carry it, two plans result and the third is left alone.
    // With a selection, the general rules decide, as for the other targets.
    if (!meta.selection && request.target.kind == MaterializeTargetKind::Tag) {
        for (const auto& [id, row] : target.members) {
            ids.push_back(id);
        }
    } else {
        ids = QVT_TRY(
            framework::resolve_locked_action_selection(manifest, target, meta.selection, protocol::ActionKind::Materialize));
    }
    // Forcing destructive changes in the policy is what lets preflight accept dirty checkouts.
    const bool allow_dirty = protocol::destructive_forced(meta.policy);
    MaterializeExecution execution;
    execution.plans =
        QVT_TRY(materialize_preflight(fs_service, git, root, manifest, target, ids, allow_dirty, scheme));
    execution.rewrite_lock = request.target.kind != MaterializeTargetKind::Lock;
    return execution;
}

// Collects the remotes that planned clones will use and checks all names in one call before
// looking at any URL. Plans without a clone URL are passed over, because their repositories
// already exist.
model::Result<void> validate_materialize_identities(const git::GitPeerReader& peer,
                                                    const records::ManifestArtifact& manifest,
                                                    const std::vector<MaterializePlan>& plans,
                                                    const std::vector<std::string>& extra_remotes) {
    // Holds pointers into `plans`, which stays valid because the vector is const here and outlives
    // the list.
    std::vector<std::pair<std::string, const MaterializePlan*>> clones;
    const framework::ManifestMembersById members(manifest);
    for (const MaterializePlan& plan : plans) {
        if (plan.clone_url) {
            clones.emplace_back(QVT_TRY(materialize_clone_remote(members.find(plan.member_id))).name, &plan);
        }
    }
    std::vector<std::string> names = extra_remotes;
    for (const auto& [name, plan] : clones) {
        names.push_back(name);
    }
    QVT_TRY(peer.validate_transport_remotes(names));
    for (const auto& [name, plan] : clones) {
        if (auto checked = peer.validate_url_identity(std::nullopt, name, *plan->clone_url); !checked) {
            // The URL check knows only remote and URL, so the member's id and path are added here
            // to show which member failed.
            return std::unexpected(std::move(checked).error().with_member(plan->member_id, plan->target.path));
        }
    }
    return {};
}

model::Result<protocol::MaterializeResponse> handle_materialize(const git::OperationServices& request_services,
                                                                const fs::path& caller_cwd,
                                                                const protocol::MaterializeRequest& request,
                                                                const std::string& operation_id) {
    operation::EventSink& events = request_services.event_sink();
    const fs::path base = QVT_TRY(framework::invocation_start(caller_cwd, request.meta));
    const operation::OperationContext context = QVT_TRY(
        operation::OperationRequest::materialize(request.meta, static_cast<std::int64_t>(request.target.kind))
            .context(operation_id));
    // Made from `base`, the same directory the workspace search starts from. The steps below must
    // use this `services` and not `request_services`, since the attempts attached afterwards are
    // read from its repository.
    const git::OperationServices services = QVT_TRY(request_services.with_transport(base.string(), request.meta.transport));

    // Not opened with QVT_TRY, because a failure must also pick up the transport attempts before
    // it is returned. Errors from the lines above return directly, as no member work has begun.
    auto answer = materialize_in(services, base, request, context, events);
    if (!answer) {
        return std::unexpected(framework::attach_transport_error(*services.repository, std::move(answer).error(), context));
    }
    framework::attach_transport(*services.repository, answer->envelope.meta);
    return answer;
}

}  // namespace qvt::commands::materialize
