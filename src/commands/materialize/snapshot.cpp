/*
 * Builds the member rows that a snapshot records, writes them as a new document, and brings
 * members back to such a document by way of a materialize request. The writing handler takes the
 * workspace access first, refuses an identifier already in use, and then reads manifest and lock;
 * the rows come either from the checkouts as observed or from the tip of one named branch. A dry
 * run passes the same checks and builds the same rows, and returns just before the write. The
 * restoring handler takes no guard itself: it delegates to handle_materialize and then puts its
 * own request's identity on the answer.
 */
#include "commands/materialize/snapshot.hpp"

#include <system_error>
#include <utility>

#include "commands/framework/conf_gate.hpp"
#include "commands/framework/guard.hpp"
#include "commands/framework/invocation.hpp"
#include "commands/materialize/materialize.hpp"
#include "commands/framework/member_rows.hpp"
#include "commands/framework/marker_time.hpp"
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

// Links are followed: what counts is whether anything answers at the path.
bool path_answers(const fs::path& path) {
    // The overload with an error code reports a missing path through the returned status, so that
    // it becomes a plain false here and not an exception.
    std::error_code ignored;
    return fs::exists(fs::status(path, ignored));
}

// Makes the rows from the branch reference alone: HEAD and the work tree are not looked at, so a
// member checked out on `topic` still gets the commit of `main` when `main` is asked for. One
// member that is absent from the manifest, the lock, the disk or the branch refuses the whole map.
model::Result<records::ResolvedMembers> branch_member_map(const filesystem::FileSystem& fs_service,
                                                          const git::GitReader& git, const fs::path& root,
                                                          const records::ManifestArtifact& manifest,
                                                          const records::LockArtifact& lock,
                                                          const std::vector<std::string>& member_ids,
                                                          const std::string& branch) {
    // The full reference name keeps a tag or a remote-tracking branch of the same name from being
    // taken: `main` is looked up as `refs/heads/main`.
    const std::string reference = "refs/heads/" + branch;
    const framework::MemberCheckouts checkouts(fs_service, git, root, manifest);
    const framework::ManifestMembersById by_id(manifest);
    records::ResolvedMembers members;
    for (const std::string& id : member_ids) {
        const records::ManifestMember* member = QVT_TRY(by_id.member(id));
        const auto locked = lock.members.find(id);
        if (locked == lock.members.end()) {
            return model::fail(ErrorCode::LockNotFound, "lock record missing for member '" + id + "'");
        }
        // A refused path leaves the function here, before the existence test or Git looks at
        // anything below it.
        const fs::path checkout = QVT_TRY(checkouts.confined(*member));
        // Existence is tested first, so Git is asked only about a path that is there. A missing
        // directory and a directory that is no repository give the same refusal.
        if (!path_answers(checkout) || !QVT_TRY(git.is_repository(checkout.string()))) {
            return model::fail(ErrorCode::MemberNotFound, "member '" + id + "' is not materialized");
        }
        const std::optional<std::string> tip = QVT_TRY(git.read_ref(checkout.string(), reference));
        if (!tip) {
            return model::fail(ErrorCode::GitCommandFailed,
                               "branch '" + branch + "' not found for member '" + id + "'");
        }
        records::ResolvedMemberArtifact row;
        // Path and source kind are taken over from the lock, the source identity from the
        // manifest.
        row.path = locked->second.path;
        row.source_id = member->source_id;
        row.source_kind = locked->second.source_kind;
        row.commit = *tip;
        row.branch = branch;
        // These values describe the branch as a state to come back to, not the checkout as it is
        // now: a detached or edited checkout gets the same row.
        row.detached = false;
        row.dirty = false;
        row.materialized = true;
        members.insert_or_assign(id, std::move(row));
    }
    return members;
}

}  // namespace

// Detachment is tested before the branch, so a detached row that also lacks a branch reports
// BranchDetachedHead. A row that doesn't say whether it is detached counts as attached, and an
// empty map passes.
model::Result<void> validate_current_snapshot_source(const records::ResolvedMembers& members) {
    // Borrows the branch of the first row instead of copying it, which holds as long as the map is
    // not changed during the loop. Null means that no row has been accepted yet.
    const std::optional<std::string>* first_branch = nullptr;
    for (const auto& [id, row] : members) {
        if (row.detached.value_or(false)) {
            return model::fail(ErrorCode::BranchDetachedHead, "member '" + id + "' is detached");
        }
        if (!row.branch) {
            return model::fail(ErrorCode::BranchUnbornHead, "member '" + id + "' has no attached branch");
        }
        if (!row.commit) {
            return model::fail(ErrorCode::BranchUnbornHead, "member '" + id + "' has an unborn HEAD");
        }
        // The rows that reach this point have a branch, so both values can be dereferenced. With
        // rows on `main`, `main` and `topic`, the first sets the reference, the second matches it
        // and the third refuses.
        if (first_branch == nullptr) {
            first_branch = &row.branch;
        } else if (*row.branch != **first_branch) {
            return model::fail(ErrorCode::BranchMixed, "selected members are on different branches");
        }
    }
    return {};
}

model::Result<records::ResolvedMembers> snapshot_member_map(const filesystem::FileSystem& fs_service,
                                                            const git::GitReader& git, const fs::path& root,
                                                            const records::ManifestArtifact& manifest,
                                                            const records::LockArtifact& lock,
                                                            const std::vector<std::string>& member_ids,
                                                            const std::optional<protocol::SnapshotSource>& source) {
    // A branch source is answered from the references, so the rule about one shared attached
    // branch is not applied to it.
    if (source && source->kind == protocol::SnapshotSourceKind::Branch) {
        if (!source->branch) {
            return model::fail(ErrorCode::InvalidRequest, "branch snapshot source requires a branch name");
        }
        return branch_member_map(fs_service, git, root, manifest, lock, member_ids, *source->branch);
    }
    records::ResolvedMembers observed = QVT_TRY(framework::observed_member_map(fs_service, git, root, manifest, lock, member_ids));
    // Without a source, detached members and members on different branches are recorded as they
    // stand.
    if (source) {
        QVT_TRY(validate_current_snapshot_source(observed));
    }
    return observed;
}

model::Result<protocol::SnapshotResponse> handle_snapshot(const git::OperationServices& services, const fs::path& caller_cwd,
                                                             const protocol::SnapshotRequest& request,
                                                             const std::string& operation_id) {
    const filesystem::FileSystemPtr& fs_service = services.file_system;
    const std::shared_ptr<git::GitRepository>& git = services.repository;
    const protocol::RequestMeta& meta = request.meta;
    const fs::path base = QVT_TRY(framework::invocation_start(caller_cwd, meta));
    const operation::OperationContext context =
        QVT_TRY(operation::OperationRequest::of(protocol::ActionKind::Snapshot, meta).context(operation_id));
    const bool dry_run = meta.is_dry_run();

    // The access stays in scope until the function returns, so it is still held while the document
    // is written. The root is taken from it, which is why the existence test below can't come
    // earlier.
    const framework::WorkspaceMutationAccess access = QVT_TRY(framework::acquire_workspace_mutation_guard_for_request_in(
        services, base, meta, framework::GatedCommand::Snapshot, dry_run));
    const fs::path root = access.guard.root();
    const fs::path document = QVT_TRY(records::encoding::snapshot_path(root, request.snapshot_id));
    // Whatever answers at the path (a file, a directory, a link to either) is never replaced.
    if (path_answers(document)) {
        return model::fail(ErrorCode::InvalidRequest, "snapshot '" + request.snapshot_id + "' already exists");
    }
    QVT_TRY(framework::assert_conf_unmodified_for(*fs_service, *git, *git, root, framework::GatedCommand::Snapshot,
                                       framework::reconcile_authority(&access.guard, access.dry_run())));
    const records::ManifestArtifact manifest = QVT_TRY(records::store::read_manifest_in(*fs_service, root));
    QVT_TRY(framework::assert_workspace_id(manifest, meta.workspace));
    const records::LockArtifact lock = QVT_TRY(records::store::read_lock_in(*fs_service, root));
    const std::vector<std::string> ids =
        QVT_TRY(framework::resolve_locked_action_selection(manifest, lock, meta.selection, protocol::ActionKind::Snapshot));
    // Built for a dry run too, so that it refuses for the same member problems as a real run.
    records::ResolvedMembers members = QVT_TRY(snapshot_member_map(*fs_service, *git, root, manifest, lock, ids, request.source));

    protocol::SnapshotResponse response;
    if (dry_run) {
        response.envelope = operation::response_envelope(context, protocol::AggregateStatus::Ok, {});
        return response;
    }
    records::SnapshotArtifact snapshot;
    snapshot.schema = std::string(records::snapshot_schema_v0);
    snapshot.workspace_id = manifest.workspace.id;
    snapshot.snapshot_id = request.snapshot_id;
    snapshot.created_at = framework::marker_time(services.now_ms());
    snapshot.created_by.actor_id = framework::created_by(context);
    snapshot.selected_members = ids;
    // Copied, not moved, because the answer below is built from the same rows.
    snapshot.members = members;
    QVT_TRY(records::store::write_snapshot_in(*fs_service, root, snapshot));
    response.envelope = operation::response_envelope(context, protocol::AggregateStatus::Ok,
                                                     framework::locked_member_responses(manifest, members));
    return response;
}


model::Result<protocol::PullSnapshotResponse> handle_pull_snapshot(const git::OperationServices& request_services,
                                                                  const fs::path& caller_cwd,
                                                                  const protocol::PullSnapshotRequest& request,
                                                                  const std::string& operation_id) {
    const fs::path base = QVT_TRY(framework::invocation_start(caller_cwd, request.meta));
    const operation::OperationContext context = QVT_TRY(
        operation::OperationRequest::of(protocol::ActionKind::PullSnapshot, request.meta).context(operation_id));
    // The attach calls below read from the repository of these services, the one materialize works
    // with, and not from that of `request_services`.
    const git::OperationServices pull = QVT_TRY(request_services.with_transport(base.string(), request.meta.transport));

    protocol::MaterializeRequest materialize;
    materialize.meta = request.meta;
    materialize.target.kind = protocol::MaterializeTargetKind::Snapshot;
    materialize.target.name = request.snapshot_id;
    // The operation identifier is passed on, so both layers work under the same one.
    auto answer = handle_materialize(pull, base, materialize, operation_id);
    // A failure has no envelope that could hold the transport details, so they are attached to the
    // error.
    if (!answer) {
        return std::unexpected(framework::attach_transport_error(*pull.repository, std::move(answer).error(), context));
    }
    // The answer speaks for this request; status, message, attempts and rows stay materialize's.
    protocol::PullSnapshotResponse response = std::move(*answer);
    // This envelope is built only for its identity fields; its Ok status and empty rows are
    // dropped. Assigning its whole metadata would overwrite what materialize reported, hence the
    // field by field copy.
    const protocol::ResponseMeta own = operation::response_envelope(context, protocol::AggregateStatus::Ok, {}).meta;
    protocol::ResponseMeta& meta = response.envelope.meta;
    meta.request_id = own.request_id;
    meta.schema_version = own.schema_version;
    meta.operation_id = own.operation_id;
    meta.action = own.action;
    meta.attribution = own.attribution;
    framework::attach_transport(*pull.repository, meta);
    return response;
}

}  // namespace qvt::commands::materialize
