/*
 * Makes an inactive member active again from a checkout that is already on disk. The command
 * validates the selector, opens the workspace and looks the member up; an active one is either
 * finished, if an earlier run was stopped, or answered as a no-op. Otherwise a preparation step
 * that only reads gathers the new manifest entry, the lock row and the warnings. A dry run answers
 * from that result, while a real run publishes it: manifest and lock first, then the workspace
 * boundary. Events bracket the publishing, and the response is built from the checkout's state
 * afterwards.
 */
#include "commands/membership/repo_attach.hpp"


#include "records/member_path.hpp"
#include "records/store.hpp"
#include "model/ids.hpp"
#include "operation/context.hpp"
#include "commands/framework/workspace_boundary.hpp"
#include "commands/framework/invocation.hpp"
#include "commands/framework/membership_checks.hpp"
#include "commands/framework/response.hpp"
#include "commands/framework/selection.hpp"
#include "commands/membership/detail/repo_workspace.hpp"
#include "commands/membership/detail/registration.hpp"
#include "commands/membership/source_identity.hpp"

namespace qvt::commands::membership {

using model::ErrorCode;
namespace fs = std::filesystem;

model::Result<std::string> validate_single_attach_selector(const std::optional<protocol::Selection>& selection) {
    std::string token = QVT_TRY(framework::validate_single_literal_selector(selection, /*attach=*/true));
    // Parsed only to check its form; the parsed value is dropped and the token is returned as
    // text. A path or other selector that is no valid member id is therefore refused before the
    // workspace is opened.
    QVT_TRY(model::MemberId::parse_str(token));
    return token;
}

std::string empty_attach_warning(const std::string& member_id) {
    return "attached " + member_id +
           "; no snapshot or marker commit evidence was available to verify repository identity";
}

// Writes nothing, so dry runs and real runs share it and meet the same refusals. `manifest` stays
// unchanged; the reactivated entry is a modified copy in the result.
model::Result<PreparedAttach> prepare_attach(const filesystem::FileSystem& fs_service, const git::GitReader& git,
                                             const fs::path& root,
                                             const records::ManifestArtifact& manifest, const std::string& member_id) {
    const records::ManifestMember* recorded = framework::find_manifest_member(manifest, member_id);
    if (!recorded) {
        return model::fail(ErrorCode::MemberNotFound, "member id not found");
    }
    if (recorded->type != records::ArtifactSourceKind::Git) {
        return model::fail(ErrorCode::UnsupportedSourceKind, "repo attach supports Git members only");
    }
    const records::MemberPath path = QVT_TRY(records::MemberPath::parse(recorded->path));
    // While this member was inactive, another active member may have been given the same or an
    // overlapping path, so the recorded path has to be checked again.
    QVT_TRY(framework::reject_existing_active_member_path_overlap(manifest, path));
    // A link the user left at the member path may lead anywhere but into the workspace's own
    // internals: the root, its Git directory, or another member's checkout; a link among its
    // parents may not lead anywhere.
    const fs::path checkout = QVT_TRY(framework::confined_member_checkout(fs_service, git, root, manifest, *recorded));
    if (!QVT_TRY(git.is_repository(checkout.string()))) {
        return model::fail(ErrorCode::MemberNotFound, "checkout for " + member_id +
                                                          " is not a Git repository; restore it at " +
                                                          path.as_str() + " before attaching");
    }
    const framework::HistoricalCommits evidence = QVT_TRY(framework::historical_member_commits(fs_service, root, {member_id}));
    const auto listed = evidence.find(member_id);
    // Having no evidence for this id is a normal case and becomes an empty list rather than an
    // error.
    const std::vector<framework::HistoricalCommitEvidence> commits =
        listed == evidence.end() ? std::vector<framework::HistoricalCommitEvidence>{} : listed->second;

    PreparedAttach prepared;
    // A count of zero does not refuse the attach: it sets a warning below. An error from the
    // verification does end it, before anything is recorded.
    prepared.verified_commits = QVT_TRY(verify_historical_identity(git, checkout, commits));
    const git::GitHeadState head = QVT_TRY(git.head(checkout.string()));
    const git::GitStatus status = QVT_TRY(git.status(checkout.string()));
    const std::vector<git::GitRemote> remotes = QVT_TRY(git.remotes(checkout.string()));
    // The old entry supplies the identity and path, while the desired state and the remotes are
    // replaced by what the checkout has now. This must come before the lock row is built, as that
    // row is derived from the updated entry.
    prepared.member = *recorded;
    prepared.member.active = true;
    prepared.member.desired = framework::desired_from_head(head);
    prepared.member.remotes = framework::observed_remotes(remotes);
    prepared.password_warning = framework::remote_password_warning(remotes);
    prepared.lock_row = framework::resolved_member(prepared.member, head, status);
    if (prepared.verified_commits == 0) {
        prepared.warning = empty_attach_warning(member_id);
    }
    return prepared;
}

// Replaces the whole entry with the same id and then validates the complete manifest. The
// replacement stays in memory even if validation fails, so a caller must not write the manifest
// after an error.
model::Result<void> apply_prepared_attach(records::ManifestArtifact& manifest, const records::ManifestMember& member) {
    for (records::ManifestMember& entry : manifest.members) {
        if (entry.id == member.id) {
            entry = member;
            return manifest.validate();
        }
    }
    return model::fail(ErrorCode::MemberNotFound, "member id not found");
}

model::Result<protocol::AttachRepoMemberResponse> handle_attach_repo_member(
    const git::OperationServices& services, const fs::path& caller_cwd, const protocol::AttachRepoMemberRequest& request,
    const std::string& operation_id) {
    const protocol::RequestMeta& meta = request.meta;
    const filesystem::FileSystemPtr& fs_service = services.file_system;
    const std::shared_ptr<git::GitRepository>& git = services.repository;
    const fs::path base = QVT_TRY(framework::invocation_start(caller_cwd, meta));
    operation::OperationContext context =
        QVT_TRY(operation::OperationRequest::of(protocol::ActionKind::AttachRepoMember, meta).context(operation_id));
    const std::string member_id = QVT_TRY(validate_single_attach_selector(meta.selection));
    detail::RepoWorkspace opened =
        QVT_TRY(detail::open_repo_workspace(services, base, meta, std::move(context)));
    const fs::path& root = opened.root();
    records::ManifestArtifact& manifest = opened.manifest;

    // Points into `manifest.members`. It is used only before publishing, which overwrites that
    // same entry.
    const records::ManifestMember* recorded = framework::find_manifest_member(manifest, member_id);
    if (!recorded) {
        return model::fail(ErrorCode::MemberNotFound, "member id not found");
    }
    protocol::AttachRepoMemberResponse response;
    if (!meta.is_dry_run()) {
        // Checked ahead of any write, so an index lock held in the root stops the command while
        // manifest and lock file are untouched. A dry run changes nothing and can go on despite
        // the lock.
        QVT_TRY(detail::require_root_index_unlocked_in(*fs_service, root));
    }
    if (recorded->active && !meta.is_dry_run()) {
        // An attach stopped after the manifest made the member active: finished here.
        if (auto finished = QVT_TRY(detail::finish_same_registration_in(*fs_service, *git, *git, root, manifest,
                                                                        *recorded, opened.context))) {
            response.envelope = std::move(*finished);
            return response;
        }
    }
    // Reached for an active member with nothing left to finish, and for each dry run on an active
    // member, since finishing would write.
    if (recorded->active) {
        protocol::MemberResponse row;
        row.member_id = recorded->id;
        row.member_path = recorded->path;
        // The cast carries the numeric value across, so the two enums have to keep the same values
        // for the same kinds.
        row.source_kind = static_cast<protocol::SourceKind>(recorded->type);
        row.status = protocol::MemberStatus::Noop;
        row.planned = protocol::PlannedChange{protocol::PlannedChangeKind::NoChange, std::nullopt, std::nullopt,
                                              "member is already active"};
        row.target_kind = model::TargetKind::Member;
        response.envelope = operation::response_envelope(opened.context, protocol::AggregateStatus::Noop, {std::move(row)});
        response.envelope.meta.message = member_id + " is already attached";
        return response;
    }

    const PreparedAttach prepared = QVT_TRY(prepare_attach(*fs_service, *git, root, manifest, member_id));
    if (meta.is_dry_run()) {
        response.envelope = operation::response_envelope(
            opened.context, protocol::AggregateStatus::Accepted,
            {planned_member(member_id, prepared.member.path, protocol::PlannedChangeKind::Reactivate,
                            "reactivate member after verifying " + std::to_string(prepared.verified_commits) +
                                " historical commit(s)")});
        // Empty when at least one commit was verified; the number itself is in the planned row.
        response.envelope.meta.message = prepared.warning;
        return response;
    }

    operation::EventEmitter emitter(opened.context, services.event_sink(), 0);
    emitter.operation_started();
    emitter.member_started(member_id, prepared.member.path);
    // Collecting the steps in a lambda gives their failures one exit, where the operation can
    // still be closed in the event stream before the error is returned.
    auto publish = [&]() -> model::Result<void> {
        QVT_TRY(apply_prepared_attach(manifest, prepared.member));
        records::LockArtifact lock = QVT_TRY(records::store::read_lock_or_empty_in(*fs_service, root, manifest.workspace.id));
        lock.members[member_id] = prepared.lock_row;
        QVT_TRY(records::store::write_manifest_and_lock_in(*fs_service, root, manifest, lock));
        // The boundary comes after the records. If the run stops between the two, the next attach
        // finds the member active but its exclude rule missing or the manifest unstaged, and takes
        // the finishing branch above.
        return framework::sync_workspace_boundary_in(*fs_service, *git, *git, root, manifest, lock);
    };
    if (auto published = publish(); !published) {
        // No member-finished event is sent on failure, so a listener sees the member start and the
        // operation end.
        emitter.operation_finished();
        return std::unexpected(std::move(published).error());
    }
    // Warnings wait until publishing has succeeded, so they are not emitted for an attach that
    // failed.
    if (prepared.warning) {
        emit_warning(emitter, prepared.member, *prepared.warning);
    }
    if (prepared.password_warning) {
        emit_warning(emitter, prepared.member, *prepared.password_warning);
    }
    emitter.member_finished(member_id, prepared.member.path);
    emitter.operation_finished();

    const fs::path checkout = root / prepared.member.path;
    // Head and status are read again after the boundary sync for the response, while the lock row
    // reported with them is the one that was stored.
    const git::GitHeadState head = QVT_TRY(git->head(checkout.string()));
    const git::GitStatus status = QVT_TRY(git->status(checkout.string()));
    response.envelope =
        operation::response_envelope(opened.context, protocol::AggregateStatus::Ok,
                          {ok_member(prepared.member, prepared.lock_row, head, status, protocol::MemberStatus::Ok)});
    // A warning takes the place of the success text. With three verified commits and no warning,
    // the message ends in "verified 3 historical commit(s)".
    response.envelope.meta.message =
        prepared.warning.value_or("attached " + member_id + "; verified " +
                                  std::to_string(prepared.verified_commits) + " historical commit(s)");
    return response;
}

}  // namespace qvt::commands::membership
