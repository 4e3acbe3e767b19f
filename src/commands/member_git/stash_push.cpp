// Stash push: every target is planned before anything is written, then the bundle is written
// before the first native stash and again around each one, so that the file on disk always
// tells which native stashes may exist.

#include <algorithm>
#include <utility>

#include "records/exclude_block.hpp"
#include "commands/member_git/stash.hpp"
#include "commands/framework/marker_time.hpp"
#include "commands/framework/membership_checks.hpp"
#include "commands/framework/selection.hpp"
#include "records/stash/store.hpp"
#include "records/store.hpp"

namespace qvt::commands::member_git {

namespace {

namespace fs = std::filesystem;
using model::ErrorCode;
namespace st = records::stash;

struct StashMemberPlan {
    std::string member_id;
    std::string path;
    fs::path dir;
    git::GitStatus status;
    std::optional<std::string> branch;
    std::optional<std::string> commit;
    model::TargetKind kind = model::TargetKind::Member;
};

bool has_ignored_entry(const git::GitStatus& status) {
    return std::any_of(status.entries.begin(), status.entries.end(), [](const git::GitFileStatus& entry) {
        return entry.index_status == "!" || entry.worktree_status == "!";
    });
}

bool stash_push_needed(const git::GitStatus& status, bool untracked, bool ignored) {
    if (status.staged > 0 || status.unstaged > 0) {
        return true;
    }
    if (untracked && status.untracked > 0) {
        return true;
    }
    return ignored && has_ignored_entry(status);
}

st::StashBundleMember initial_bundle_member(const StashMemberPlan& plan, const std::string& full_message) {
    st::StashBundleMember member;
    member.member_id = plan.member_id;
    member.path = plan.path;
    const bool dirty = plan.status.dirty;
    member.participation = dirty ? st::StashParticipation::Stashed : st::StashParticipation::Empty;
    member.push_lifecycle = dirty ? st::StashPushLifecycle::Unattempted : st::StashPushLifecycle::Empty;
    member.restore_state = dirty ? st::StashRestoreState::Missing : st::StashRestoreState::Noop;
    member.branch_before = plan.branch;
    member.head_before = plan.commit;
    member.full_stash_message = full_message;
    member.dirty_summary = {plan.status.staged > 0, plan.status.unstaged > 0, plan.status.untracked > 0,
                            has_ignored_entry(plan.status)};
    return member;
}

protocol::MemberResponse row_of(const StashMemberPlan& plan, protocol::AggregateStatus status,
                                const std::optional<model::ModelError>& error = std::nullopt) {
    return stash_target_response(plan.member_id, plan.path, plan.kind, status, error);
}

// The root's ignored files are the workspace's own records and the member checkouts: a stash
// that took them would carry members away inside the root's stash.
model::Result<void> refuse_root_ignored(const git::GitReader& git, const fs::path& root) {
    const git::GitStatus status = QVT_TRY(git.status_with_options(root.string(), true));
    std::string names;
    for (const git::GitFileStatus& entry : status.entries) {
        if (entry.index_status == "!" || entry.worktree_status == "!") {
            names += (names.empty() ? "" : ", ") + entry.path;
        }
    }
    return model::fail(ErrorCode::InvalidRequest,
                       "a stash of '@root' cannot include ignored files (the workspace records and member "
                       "checkouts); ignored files: " +
                           (names.empty() ? std::string("none") : names));
}

}  // namespace

model::Result<protocol::StashResponse> handle_stash_push(const StashServices& services, const fs::path& root,
                                                         const records::ManifestArtifact& manifest,
                                                         const protocol::StashRequest& request,
                                                         const operation::OperationContext& context) {
    const git::GitReader& git = services.git;
    const bool include_ignored = request.include_ignored.value_or(false);
    const bool include_untracked = request.include_untracked.value_or(false) || include_ignored;
    const bool dry_run = request.meta.is_dry_run();

    const records::LockArtifact lock = QVT_TRY(records::store::read_lock_in(services.fs, root));
    const std::vector<std::string> keys = QVT_TRY(resolve_stash_selection(manifest, lock, request.meta.selection));
    const bool with_root = std::find(keys.begin(), keys.end(), framework::root_target_key) != keys.end();
    if (with_root && include_ignored) {
        QVT_TRY(refuse_root_ignored(git, root));
    }
    if (with_root && !dry_run) {
        // A stale block would let a member checkout show up as untracked in the root and be
        // swept into the root's stash.
        QVT_TRY(records::ensure_workspace_exclude_in(services.fs, git, root, manifest, lock));
    }

    std::vector<StashMemberPlan> plans;
    for (const std::string& key : keys) {
        StashMemberPlan plan;
        if (key == framework::root_target_key) {
            plan.member_id = key;
            plan.path = ".";
            plan.kind = model::TargetKind::Root;
        } else {
            const records::ManifestMember* member = QVT_TRY(framework::manifest_member(manifest, key));
            QVT_TRY(ensure_git_member(*member));
            plan.member_id = member->id;
            plan.path = member->path;
        }
        plan.dir = plan.kind == model::TargetKind::Root ? root : root / plan.path;
        if (!QVT_TRY(git.is_repository(plan.dir.string()))) {
            return model::fail(ErrorCode::MemberNotFound, "selected target '" + key + "' is not materialized");
        }
        const git::GitHeadState head = QVT_TRY(git.head(plan.dir.string()));
        plan.branch = head.detached ? std::nullopt : head.branch;
        plan.commit = head.commit;
        plan.status = QVT_TRY(git.status_with_options(plan.dir.string(), include_ignored));
        plans.push_back(std::move(plan));
    }

    const std::int64_t now = services.now_ms();
    const std::string stash_id =
        request.stash_id ? QVT_TRY(validate_stash_id(*request.stash_id)) : generate_stash_id(now);
    if (services.fs.metadata(st::bundle_path(root, stash_id))) {
        return model::fail(ErrorCode::InvalidRequest, "stash bundle '" + stash_id + "' already exists");
    }
    const std::string text = request.message.value_or(std::string(default_stash_message));
    const std::string prefix = stash_prefix(stash_id);
    const std::string full_message = prefix + " " + text;

    st::StashBundle bundle;
    bundle.schema = std::string(st::stash_bundle_schema_v0);
    bundle.workspace_id = manifest.workspace.id;
    bundle.stash_id = stash_id;
    bundle.created_at = framework::marker_time(now);
    bundle.message_suffix = text;
    bundle.include_untracked = include_untracked;
    bundle.include_ignored = include_ignored;
    bundle.selected_members = keys;
    for (const StashMemberPlan& plan : plans) {
        bundle.members.push_back(initial_bundle_member(plan, full_message));
    }

    if (dry_run) {
        std::vector<protocol::MemberResponse> rows;
        for (const StashMemberPlan& plan : plans) {
            rows.push_back(row_of(plan, protocol::AggregateStatus::Accepted));
        }
        return stash_response(context, protocol::AggregateStatus::Accepted, std::move(rows), {bundle});
    }

    QVT_TRY(st::write_bundle_in(services.fs, root, bundle));
    const git::GitStashPushFlags flags{include_untracked, include_ignored, request.keep_index.value_or(false), now};
    std::vector<protocol::MemberResponse> rows;
    for (std::size_t i = 0; i < plans.size(); ++i) {
        const StashMemberPlan& plan = plans[i];
        st::StashBundleMember& member = bundle.members[i];
        if (!stash_push_needed(plan.status, include_untracked, include_ignored)) {
            member.participation = st::StashParticipation::Empty;
            member.push_lifecycle = st::StashPushLifecycle::Empty;
            member.restore_state = st::StashRestoreState::Noop;
            rows.push_back(row_of(plan, protocol::AggregateStatus::Noop));
            QVT_TRY(st::write_bundle_in(services.fs, root, bundle));
            continue;
        }
        member.participation = st::StashParticipation::Stashed;
        member.restore_state = st::StashRestoreState::Missing;
        member.push_lifecycle = st::StashPushLifecycle::Saving;
        QVT_TRY(st::write_bundle_in(services.fs, root, bundle));
        auto pushed = services.work.stash_push(plan.dir.string(), full_message, flags);
        if (pushed) {
            const git::GitStashEntry entry = QVT_TRY(find_native_stash(git, plan.dir, pushed->oid, prefix));
            member.push_lifecycle = st::StashPushLifecycle::Saved;
            member.restore_state = st::StashRestoreState::Pending;
            member.native_stash_object_id = pushed->oid;
            member.native_stash_display_ref = "stash@{" + std::to_string(entry.index) + "}";
            rows.push_back(row_of(plan, protocol::AggregateStatus::Ok));
        } else {
            member.push_lifecycle = st::StashPushLifecycle::Failed;
            member.restore_state = st::StashRestoreState::Missing;
            member.error = stash_error_detail(pushed.error());
            rows.push_back(row_of(plan, protocol::AggregateStatus::Failed, pushed.error()));
        }
        QVT_TRY(st::write_bundle_in(services.fs, root, bundle));
    }
    const protocol::AggregateStatus aggregate = aggregate_from_members(rows);
    return stash_response(context, aggregate, std::move(rows), {bundle});
}

}  // namespace qvt::commands::member_git
