// Stash push: every target is planned before anything is written, then the bundle is written
// before the first native stash and again around each one, so that the file on disk always
// tells which native stashes may exist.

#include <algorithm>
#include <utility>

#include "base/strings.hpp"
#include "base/utf8.hpp"
#include "records/exclude_block.hpp"
#include "commands/member_git/stash.hpp"
#include "commands/framework/marker_time.hpp"
#include "commands/framework/membership_checks.hpp"
#include "commands/framework/selection.hpp"
#include "git/lock_failure.hpp"
#include "git/stash_check.hpp"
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
    // Whether git's stash would keep anything here under the push's flags (a submodule's checkout
    // it never keeps).
    bool keeps_work = false;
};

constexpr std::string_view nothing_to_save = "No local changes to save";

bool has_ignored_entry(const git::GitStatus& status) {
    return std::any_of(status.entries.begin(), status.entries.end(), [](const git::GitFileStatus& entry) {
        return entry.index_status == "!" || entry.worktree_status == "!";
    });
}

// The tracked paths `status` lists as changed, a rename's old path with its new.
std::vector<std::string> tracked_changes(const git::GitStatus& status) {
    std::vector<std::string> paths;
    for (const git::GitFileStatus& entry : status.entries) {
        const bool untracked_or_ignored = entry.index_status == " " &&
                                          (entry.worktree_status == "?" || entry.worktree_status == "!");
        if (untracked_or_ignored || (entry.index_status == " " && entry.worktree_status == " ")) {
            continue;
        }
        paths.push_back(entry.path);
        if (entry.old_path) {
            paths.push_back(*entry.old_path);
        }
    }
    return paths;
}

// Whether every tracked change `status` lists is the work tree's alone (modified, deleted or of
// another type against an index that matches HEAD there), which the stash's reset rewrites.
bool work_tree_changes_only(const git::GitStatus& status) {
    return std::all_of(status.entries.begin(), status.entries.end(), [](const git::GitFileStatus& entry) {
        if (entry.index_status == " " && (entry.worktree_status == "?" || entry.worktree_status == "!" ||
                                          entry.worktree_status == " ")) {
            return true;
        }
        return entry.index_status == " " && !entry.old_path && !entry.conflicted &&
               (entry.worktree_status == "M" || entry.worktree_status == "D" || entry.worktree_status == "T");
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

// A branch name that is not UTF-8 cannot stand in the bundle, a UTF-8 record like every other: the
// push is refused before any member moves, naming the rename git takes. A commit across members
// refuses such a branch in the same words but for its last one.
model::Result<void> refuse_branch_not_utf8(const StashMemberPlan& plan, std::string_view again) {
    if (!plan.branch || base::valid_utf8(*plan.branch)) {
        return {};
    }
    // A ref name holds no backslash: each escape becomes a dash and its digits.
    std::string renamed = base::escaped_invalid_utf8(*plan.branch);
    std::replace(renamed.begin(), renamed.end(), '\\', '-');
    return std::unexpected(
        model::ModelError(ErrorCode::InvalidRequest,
                          "branch " + base::git_quoted_path(*plan.branch) +
                              " is not UTF-8, which no record can hold; rename it with `git -C " +
                              git::shell_word(plan.path) + " branch -m " + git::shell_word(*plan.branch) + " " +
                              git::shell_quoted(renamed) + "` and " + std::string(again) + " again")
            .with_member(plan.member_id, plan.path));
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

// What git's stash refuses before it moves anything, asked of every target before any moves: a
// stash refused half way would leave the work of the members before it stashed and the rest not.
// The work tree is checked against the member's status, read once for the plan and these checks.
model::Result<void> require_stashable(StashMemberPlan& plan, bool untracked_kept, bool include_ignored,
                                      const git::GitReader& git) {
    const std::string dir = plan.dir.string();
    if (auto free = git::require_stash_locks_free(dir, "run the stash again"); !free) {
        return std::unexpected(std::move(free).error().with_member(plan.member_id, plan.path));
    }
    plan.status = QVT_TRY(git.status_with_options(dir, include_ignored));
    if (auto kinds = git::require_stashable_work_tree(dir, untracked_kept, plan.status); !kinds) {
        return std::unexpected(std::move(kinds).error().with_member(plan.member_id, plan.path));
    }
    return {};
}

// git's stash refuses an index with unresolved conflicts ("f.txt: needs merge") and saves nothing.
model::Result<void> refuse_conflicts(const StashMemberPlan& plan) {
    std::vector<std::string> paths;
    for (const git::GitFileStatus& entry : plan.status.entries) {
        if (entry.conflicted) {
            paths.push_back(entry.path);
        }
    }
    if (paths.empty()) {
        return {};
    }
    std::string shown;
    for (const std::string& path : paths) {
        shown += (shown.empty() ? "'" : ", '") + base::shown_name(path) + "'";
    }
    return std::unexpected(
        model::ModelError(ErrorCode::DirtyMember,
                          shown + (paths.size() == 1 ? " needs" : " need") +
                              " merge: git's stash cannot save unresolved conflicts, so nothing was stashed; resolve "
                              "them and mark them resolved (`" +
                              git::command_on_paths("add", paths) + "` in '" + base::shown_name(plan.path) +
                              "'), then run the stash again")
            .with_member(plan.member_id, plan.path));
}

// The work tree of a member whose stash a push cut short had made: cleaned as that push would have
// left it when it holds only pieces of the stash (the push stopped in its clean), so that this
// push does not stash them again and the stash's pop finds a clean destination. Answers whether
// anything was taken back; a work tree the user changed since is left as it is, and the notice
// names the stash.
model::Result<bool> finish_clean(const StashServices& services, const fs::path& root,
                                 const records::ManifestArtifact& manifest, const st::StashBundleMember& member) {
    fs::path dir = root;
    if (member.member_id != framework::root_target_key) {
        dir = root / QVT_TRY(framework::manifest_member(manifest, member.member_id))->path;
    }
    // Only pieces a listed stash holds are taken back: a stash dropped since keeps them nowhere.
    if (!member.native_stash_object_id ||
        !QVT_TRY(native_stash_exists(services.git, dir, git::GitStashTarget{member.native_stash_object_id, {}}))) {
        return false;
    }
    const std::optional<git::StashLeftovers> leftovers =
        QVT_TRY(git::stash_leftovers_in_work_tree(dir.string(), *member.native_stash_object_id));
    if (!leftovers || leftovers->paths.empty()) {
        return false;
    }
    QVT_TRY(services.work.take_back_stopped_checkout(dir.string(), leftovers->head, leftovers->paths));
    return true;
}

// Bundles of earlier pushes cut short, settled from the repositories and written back (removed
// when nothing of them was stashed), each member whose work only a native stash holds cleaned as
// its push would have and named with the way back.
model::Result<std::vector<std::string>> settle_earlier_pushes(const StashServices& services, const fs::path& root,
                                                              const records::ManifestArtifact& manifest) {
    std::vector<std::string> notices;
    for (st::StashBundle& bundle : QVT_TRY(st::list_bundles(root))) {
        const std::vector<st::StashBundleMember> before = bundle.members;
        const bool settled = QVT_TRY(settle_interrupted_push(services, root, manifest, bundle));
        bool kept = false;
        std::vector<const st::StashBundleMember*> made;
        for (std::size_t i = 0; i < bundle.members.size(); ++i) {
            const st::StashBundleMember& member = bundle.members[i];
            kept = kept || member.push_lifecycle == st::StashPushLifecycle::Saved;
            const bool newly_saved = before[i].push_lifecycle != member.push_lifecycle &&
                                     member.push_lifecycle == st::StashPushLifecycle::Saved;
            // A push whose stash was made and whose reset of the work tree then failed: its stash
            // is recorded, and pieces of the work it holds may still stand in the work tree.
            const bool reset_failed = member.push_lifecycle == st::StashPushLifecycle::Saved &&
                                      member.restore_state == st::StashRestoreState::Pending && member.error;
            if (newly_saved || reset_failed) {
                made.push_back(&member);
            }
        }
        if (!settled && made.empty()) {
            continue;
        }
        // Cleaned before the bundle records the stash: a stop in between leaves the member at
        // saving, and the next push settles it again and finds its work tree already clean.
        for (const st::StashBundleMember* member : made) {
            const bool cleaned = QVT_TRY(finish_clean(services, root, manifest, *member));
            if (!settled && !cleaned) {
                continue;
            }
            notices.push_back(std::string(cleaned ? "a stash cut short earlier was finished: "
                                                  : "a stash cut short earlier: ") +
                              native_stash_way_back(bundle.stash_id, member->member_id, member->path,
                                                    member->native_stash_object_id.value_or("")));
        }
        if (!settled) {
            continue;
        }
        if (kept) {
            QVT_TRY(st::write_bundle_in(services.fs, root, bundle));
        } else if (auto removed = services.fs.remove_file(st::bundle_path(root, bundle.stash_id)); !removed) {
            return std::unexpected(filesystem::io_error(removed.error()));
        }
    }
    return notices;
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

    // An earlier push cut short is settled first, its members' work trees cleaned as it would
    // have left them, so that this one plans from what the user's work now is.
    std::vector<std::string> settled;
    if (!dry_run) {
        settled = QVT_TRY(settle_earlier_pushes(services, root, manifest));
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
        // What each member holds, read before anything is written; a reading that fails names the
        // member it failed in.
        const auto read_member = [&]() -> model::Result<void> {
            QVT_TRY(require_stashable(plan, include_untracked, include_ignored, git));
            const git::GitHeadState head = QVT_TRY(git.head(plan.dir.string()));
            plan.branch = head.detached ? std::nullopt : head.branch;
            QVT_TRY(refuse_branch_not_utf8(plan, "stash"));
            plan.commit = head.commit;
            QVT_TRY(refuse_conflicts(plan));
            plan.keeps_work =
                stash_push_needed(plan.status, include_untracked, include_ignored) &&
                QVT_TRY(git::stash_would_keep_work(plan.dir.string(), include_untracked, include_ignored, plan.status));
            return {};
        };
        if (auto read = read_member(); !read) {
            return std::unexpected(std::move(read).error().with_member(plan.member_id, plan.path));
        }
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
    git::GitStashPushFlags flags{include_untracked, include_ignored, request.keep_index.value_or(false), now, true,
                                 std::nullopt};
    std::vector<protocol::MemberResponse> rows;
    for (std::size_t i = 0; i < plans.size(); ++i) {
        const StashMemberPlan& plan = plans[i];
        st::StashBundleMember& member = bundle.members[i];
        if (!plan.keeps_work) {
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
        // The status was read with the member's checks, nothing written since, so the save plans its
        // reset from it.
        flags.changed_paths = tracked_changes(plan.status);
        flags.changes_rewritten = work_tree_changes_only(plan.status);
        auto pushed = services.work.stash_push(plan.dir.string(), full_message, flags);
        if (pushed) {
            const git::GitStashEntry entry = QVT_TRY(find_native_stash(git, plan.dir, pushed->oid, prefix));
            member.push_lifecycle = st::StashPushLifecycle::Saved;
            member.restore_state = st::StashRestoreState::Pending;
            member.native_stash_object_id = pushed->oid;
            member.native_stash_display_ref = "stash@{" + std::to_string(entry.index) + "}";
            rows.push_back(row_of(plan, protocol::AggregateStatus::Ok));
        } else if (const std::optional<git::GitStashEntry> made =
                       prefixed_native_stash(QVT_TRY(git.stash_list(plan.dir.string())), prefix)) {
            // The stash was made and a later step of it failed: the bundle keeps the stash for a
            // pop, and the answer says where the work is (in the work tree still, where the disk
            // refused the reset's rewrite).
            const bool still_in_work_tree = QVT_TRY(git.status(plan.dir.string())).dirty;
            const model::ModelError error = model::ModelError(
                pushed.error().code(), pushed.error().message() + "; " +
                                           native_stash_way_back(stash_id, plan.member_id, plan.path, made->oid,
                                                                 still_in_work_tree));
            member.push_lifecycle = st::StashPushLifecycle::Saved;
            member.restore_state = st::StashRestoreState::Pending;
            member.native_stash_object_id = made->oid;
            member.native_stash_display_ref = "stash@{" + std::to_string(made->index) + "}";
            member.error = stash_error_detail(error);
            rows.push_back(row_of(plan, protocol::AggregateStatus::Failed, error));
        } else {
            const model::ModelError error = model::ModelError(pushed.error()).with_member(plan.member_id, plan.path);
            member.push_lifecycle = st::StashPushLifecycle::Failed;
            member.restore_state = st::StashRestoreState::Missing;
            member.error = stash_error_detail(error);
            rows.push_back(row_of(plan, protocol::AggregateStatus::Failed, error));
        }
        QVT_TRY(st::write_bundle_in(services.fs, root, bundle));
    }
    const protocol::AggregateStatus aggregate = aggregate_from_members(rows);
    std::vector<std::string> notices = settled;
    if (std::all_of(rows.begin(), rows.end(),
                    [](const protocol::MemberResponse& row) { return row.status == protocol::MemberStatus::Noop; })) {
        notices.insert(notices.begin(), std::string(nothing_to_save));
    }
    protocol::StashResponse response = stash_response(context, aggregate, std::move(rows), {bundle});
    if (!notices.empty()) {
        response.envelope.meta.message = base::join(notices, "; ");
    }
    return response;
}

}  // namespace qvt::commands::member_git
