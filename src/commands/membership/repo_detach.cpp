/*
 * Retires one member from the workspace records and answers with a single response row. The
 * handler settles the selector first, opens the workspace, and then resolves the token against the
 * manifest and the lock it read there. The lock row doubles as the sign of an interrupted run, so
 * resolving needs both records. The change is made in memory, both records are written by one
 * call, and the workspace boundary is brought in line last. A dry run leaves after resolving,
 * before any of these changes.
 */
#include "commands/membership/repo_detach.hpp"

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

model::Result<std::string> validate_single_detach_selector(const std::optional<protocol::Selection>& selection) {
    return framework::validate_single_literal_selector(selection, /*attach=*/false);
}

model::Result<std::size_t> resolve_detach_member_index(const records::ManifestArtifact& manifest,
                                                       const records::LockArtifact& lock, const std::string& token) {
    const std::vector<records::ManifestMember>& members = manifest.members;
    std::optional<std::size_t> found;
    if (token.size() > 3 && token.starts_with("mem_")) {
        // The parsed value is discarded; the call is there so that a malformed identifier ends
        // with the parser's own error instead of the general "member not found".
        QVT_TRY(model::MemberId::parse_str(token));
        for (std::size_t i = 0; i < members.size() && !found; ++i) {
            if (members[i].id == token) {
                found = i;
            }
        }
    } else {
        // The parse only validates (and refuses ".git" and escapes); the recorded text is compared
        // as typed, so "libs/core/" does not name "libs/core".
        QVT_TRY(records::MemberPath::parse(token));
        // Active entries go first because one path can be recorded by an active and an inactive
        // member. With an inactive mem_a and an active mem_b both at "libs/core", the token
        // "libs/core" gives mem_b even when mem_a is listed first.
        for (std::size_t i = 0; i < members.size() && !found; ++i) {
            if (members[i].active && members[i].path == token) {
                found = i;
            }
        }
        // Does work only when no active entry matched, since a set `found` ends the loop at once.
        // Among several inactive entries with this path the first listed wins; the others can be
        // named by their identifier.
        for (std::size_t i = 0; i < members.size() && !found; ++i) {
            if (members[i].path == token) {
                found = i;
            }
        }
    }
    if (!found) {
        return model::fail(ErrorCode::MemberNotFound, "member not found");
    }
    if (!members[*found].active && !lock.members.contains(members[*found].id)) {
        return model::fail(ErrorCode::MemberInactive, members[*found].id + " is already detached");
    }
    return *found;
}

model::Result<protocol::DetachRepoMemberResponse> handle_detach_repo_member(
    const git::OperationServices& services, const fs::path& caller_cwd, const protocol::DetachRepoMemberRequest& request,
    const std::string& operation_id) {
    const protocol::RequestMeta& meta = request.meta;
    const filesystem::FileSystemPtr& fs_service = services.file_system;
    const std::shared_ptr<git::GitRepository>& git = services.repository;
    const fs::path base = QVT_TRY(framework::invocation_start(caller_cwd, meta));
    operation::OperationContext context =
        QVT_TRY(operation::OperationRequest::of(protocol::ActionKind::DetachRepoMember, meta).context(operation_id));
    const std::string token = QVT_TRY(validate_single_detach_selector(meta.selection));
    detail::RepoWorkspace opened =
        QVT_TRY(detail::open_repo_workspace(services, base, meta, std::move(context)));
    const fs::path& root = opened.root();
    records::ManifestArtifact& manifest = opened.manifest;

    records::LockArtifact lock = QVT_TRY(records::store::read_lock_or_empty_in(*fs_service, root, manifest.workspace.id));
    const std::size_t index = QVT_TRY(resolve_detach_member_index(manifest, lock, token));
    records::ManifestMember& member = manifest.members[index];
    const std::string member_id = member.id;
    const std::string member_path = member.path;
    // A detach whose manifest was written and whose lock was not (a stop or a refused write between
    // the two) left the member inactive with its lock row: the same detach run again finishes it.
    const bool finishing = !member.active;

    protocol::DetachRepoMemberResponse response;
    if (meta.is_dry_run()) {
        response.envelope =
            operation::response_envelope(opened.context, protocol::AggregateStatus::Accepted,
                              {planned_member(member_id, member_path, protocol::PlannedChangeKind::Deactivate,
                                              "mark member inactive and retain its checkout")});
        return response;
    }

    // Asked after the dry-run exit and before the first change, so a refusal here leaves both
    // records as they were.
    QVT_TRY(detail::require_root_index_unlocked_in(*fs_service, root));
    member.active = false;
    const protocol::SourceKind kind = static_cast<protocol::SourceKind>(member.type);
    // Validated before the write, so a manifest that the change made inconsistent is refused while
    // the files still hold the old state.
    QVT_TRY(manifest.validate());
    // Erasing by key does nothing when the lock has no row for the member, so an active member
    // that was never locked detaches the same way.
    lock.members.erase(member_id);
    QVT_TRY(records::store::write_manifest_and_lock_in(*fs_service, root, manifest, lock));
    // Comes after the write and takes the changed manifest and lock, so the boundary follows
    // records that are already on disk.
    QVT_TRY(framework::sync_workspace_boundary_in(*fs_service, *git, *git, root, manifest, lock));

    protocol::MemberResponse row;
    row.member_id = member_id;
    row.member_path = member_path;
    row.source_kind = kind;
    row.status = protocol::MemberStatus::Ok;
    row.lock_state = protocol::LockState::Unlocked;
    row.target_kind = model::TargetKind::Member;
    response.envelope = operation::response_envelope(opened.context, protocol::AggregateStatus::Ok, {std::move(row)});
    response.envelope.meta.message = (finishing ? "finished detaching " : "detached ") + member_id +
                                     "; checkout retained at " + member_path;
    return response;
}


}  // namespace qvt::commands::membership
