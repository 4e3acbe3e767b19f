/*
 * Checks the request, then handles the selected repositories in two passes. The first resolves
 * each target to a repository path and stores its present identity in a record; an error there
 * ends the command. The second compares the stored value with the desired one and picks the
 * outcome: report it, skip it, plan it or write it. A write error in that pass becomes a failed
 * row and the remaining targets are still processed. The workspace guard spans both passes, which
 * is what keeps the stored values usable for the comparison.
 */
#include "commands/membership/remote_identity.hpp"

#include "base/utf8.hpp"
#include "records/member_path.hpp"
#include "records/store.hpp"
#include "git/transport/ssh_identity.hpp"
#include "model/attribution.hpp"
#include "operation/context.hpp"
#include "commands/framework/guard.hpp"
#include "commands/framework/invocation.hpp"
#include "commands/framework/membership_checks.hpp"
#include "git/operation_services.hpp"
#include "commands/framework/response.hpp"
#include "commands/framework/selection.hpp"

namespace qvt::commands::membership {

using model::ErrorCode;
namespace fs = std::filesystem;

namespace {

// Carries one target from the reading pass to the writing pass. `current` is filled in by the
// caller after the path is resolved; nullopt there means the remote has no identity configured.
struct TargetRecord {
    std::string id;
    std::string path;
    model::TargetKind kind = model::TargetKind::Member;
    std::string repository;
    std::optional<std::string> current;
};

protocol::MemberResponse target_row(const TargetRecord& target, protocol::MemberStatus status) {
    protocol::MemberResponse row;
    row.member_id = target.id;
    row.member_path = target.path;
    // The root is reported as a Git source as well; `target_kind` is what tells it apart from a
    // member.
    row.source_kind = protocol::SourceKind::Git;
    row.status = status;
    row.target_kind = target.kind;
    return row;
}

// The checkout of a target, confined to the workspace: through a link the write would land in
// the configuration of a repository that is not the member's.
model::Result<TargetRecord> target_record(const fs::path& root, const framework::MemberCheckouts& checkouts,
                                          const framework::SelectedTarget& target) {
    TargetRecord record;
    // The root has to be handled first: the member pointer is dereferenced below only once this
    // case is excluded. Its repository is the workspace root itself, so no confinement is needed.
    if (target.is_root()) {
        record.id = std::string(framework::root_target_key);
        record.path = ".";
        record.kind = model::TargetKind::Root;
        record.repository = root.string();
        return record;
    }
    const records::ManifestMember& member = *target.member;
    record.id = member.id;
    record.path = member.path;
    if (member.type != records::ArtifactSourceKind::Git) {
        return std::unexpected(
            model::ModelError(ErrorCode::UnsupportedSourceKind, "identity configuration requires a Git repository")
                .with_member(member.id, member.path));
    }
    record.repository = QVT_TRY(checkouts.confined(member)).string();
    return record;
}

}  // namespace

protocol::QvtError remote_identity_row_error(const std::string& target_id, const std::string& target_path,
                                             const model::ModelError& error) {
    // The error is copied before the member is attached, since the caller's object is const and
    // has to stay as it was.
    return protocol::QvtError::from(model::ModelError(error).with_member(target_id, target_path));
}

model::Result<protocol::RemoteIdentityResponse> handle_remote_identity(
    const git::OperationServices& services, const fs::path& caller_cwd, const protocol::RemoteIdentityRequest& request, const std::string& operation_id) {
    const filesystem::FileSystemPtr& fs_service = services.file_system;
    const std::shared_ptr<git::GitRepository>& git = services.repository;
    const protocol::RequestMeta& meta = request.meta;
    const fs::path base = QVT_TRY(framework::invocation_start(caller_cwd, meta));
    operation::OperationContext context =
        QVT_TRY(operation::OperationRequest::of(protocol::ActionKind::RemoteIdentity, meta).context(operation_id));
    const bool show = request.op == protocol::RemoteIdentityOp::Show;
    // A show counts as a dry run for the guard because it writes nothing. The second pass handles
    // show before it looks at the request's own dry-run flag, so the two still give different
    // rows.
    const bool dry_run = meta.is_dry_run() || show;
    // Held to the end: the values read in the first pass are the values the second pass replaces.
    const framework::WorkspaceMutationAccess access = QVT_TRY(framework::acquire_workspace_mutation_guard_for_request_in(
        services, base, meta, framework::GatedCommand::RemoteIdentity, dry_run));
    const fs::path& root = access.guard.root();
    const records::ManifestArtifact manifest = QVT_TRY(records::store::read_manifest_in(*fs_service, root));
    QVT_TRY(framework::assert_workspace_id(manifest, meta.workspace));

    // Trimming serves only this emptiness test. The name is passed on exactly as given,
    // surrounding spaces included.
    if (model::trim_unicode_white_space(request.remote).empty()) {
        return model::fail(ErrorCode::InvalidRequest, "identity configuration requires a remote name");
    }
    const bool set = request.op == protocol::RemoteIdentityOp::Set;
    // One comparison covers both mistakes: a set without a key gives true != false, and a show or
    // clear with a key gives false != true. Past this point `*request.key_path` can be
    // dereferenced whenever `set` holds.
    if (set != request.key_path.has_value()) {
        return model::fail(ErrorCode::InvalidRequest, "only identity set accepts and requires a key path");
    }
    // Stays empty for a clear, so the same comparison and write serve both operations: nullopt
    // means that no identity should be configured.
    std::optional<std::string> desired;
    if (set) {
        // The resolved path, not the spelling in the request, is what gets validated, compared
        // with the current value and stored. All three checks run before any target is looked at,
        // so a bad key fails the request as a whole.
        const std::string resolved = QVT_TRY(git::identity::resolve_path(base.string(), *request.key_path));
        QVT_TRY(git::identity::validate_file(resolved));
        if (!base::valid_utf8(resolved)) {
            return model::fail(ErrorCode::InvalidRequest, "identity path is not UTF-8");
        }
        desired = resolved;
    }

    const std::vector<framework::SelectedTarget> selected =
        QVT_TRY(framework::resolve_action_targets(manifest, meta.selection, protocol::ActionKind::RemoteIdentity));
    records::ManifestArtifact active = manifest;
    // Checkouts are confined against the active members only; the full manifest was still used to
    // resolve the selection.
    std::erase_if(active.members, [](const records::ManifestMember& member) { return !member.active; });
    const framework::MemberCheckouts checkouts(*fs_service, *git, root, active);
    std::vector<TargetRecord> targets;
    for (const framework::SelectedTarget& target : selected) {
        TargetRecord record = QVT_TRY(target_record(root, checkouts, target));
        auto current = git->remote_identity(record.repository, request.remote);
        // Returning here is still harmless to the other targets, because no repository is written
        // until this loop has read them all.
        if (!current) {
            return std::unexpected(std::move(current).error().with_member(record.id, record.path));
        }
        record.current = std::move(*current);
        targets.push_back(std::move(record));
    }

    protocol::RemoteIdentityResponse response;
    std::vector<protocol::MemberResponse> rows;
    bool any_failed = false;
    bool any_changed = false;
    for (const TargetRecord& target : targets) {
        // Adds an identity entry for the current target. The failure branch does not call it, so
        // `identities` can be shorter than the list of rows and the two must not be matched by
        // index.
        auto entry = [&](std::optional<std::string> identity) {
            response.identities.push_back(
                protocol::RemoteIdentityEntry{target.id, target.path, request.remote, std::move(identity)});
        };
        if (show) {
            entry(target.current);
            rows.push_back(target_row(target, protocol::MemberStatus::Noop));
            continue;
        }
        // Tested before the dry-run case, so a dry run plans only real changes. Clearing a remote
        // that has no identity compares nullopt with nullopt and is a no-op too.
        if (desired == target.current) {
            entry(desired);
            rows.push_back(target_row(target, protocol::MemberStatus::Noop));
            continue;
        }
        // The entry shows the value the remote would have afterwards, not the one it has now.
        if (meta.is_dry_run()) {
            entry(desired);
            rows.push_back(target_row(target, protocol::MemberStatus::Planned));
            continue;
        }
        if (auto written = git->set_remote_identity(target.repository, request.remote, desired); !written) {
            protocol::MemberResponse row = target_row(target, protocol::MemberStatus::Failed);
            row.error = remote_identity_row_error(target.id, target.path, written.error());
            rows.push_back(std::move(row));
            any_failed = true;
            // Earlier writes are not rolled back; the loop goes on and the aggregate status
            // reports the mixture.
            continue;
        }
        entry(desired);
        rows.push_back(target_row(target, protocol::MemberStatus::Ok));
        any_changed = true;
    }
    // No-op rows do not count as changes. One written and one failed target give Partial, one
    // no-op and one failed give Failed, and no-ops alone give Ok.
    const protocol::AggregateStatus aggregate =
        !any_failed ? protocol::AggregateStatus::Ok
                    : (any_changed ? protocol::AggregateStatus::Partial : protocol::AggregateStatus::Failed);
    response.envelope = operation::response_envelope(context, aggregate, std::move(rows));
    return response;
}


}  // namespace qvt::commands::membership
