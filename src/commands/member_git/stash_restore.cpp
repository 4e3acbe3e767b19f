// Stash restore (apply, pop, drop): every target is checked before any is touched; the outcome
// is recorded in the bundle, whose file goes once nothing is left to restore.

#include <algorithm>
#include <utility>

#include "commands/member_git/stash.hpp"
#include "base/strings.hpp"
#include "commands/framework/selection.hpp"
#include "git/lock_failure.hpp"
#include "git/stash_check.hpp"
#include "records/stash/store.hpp"

namespace qvt::commands::member_git {

namespace {

namespace fs = std::filesystem;
using model::ErrorCode;
namespace st = records::stash;

constexpr std::string_view no_eligible_members = "stash bundle has no eligible members for this operation";

struct RestorePlan {
    std::string member_id;
    std::string path;
    fs::path dir;
    st::StashBundleMember member;
    model::TargetKind kind = model::TargetKind::Member;
    bool native_present = false;
    // The work tree already holds exactly the stash's change: an apply of this stash made before
    // a stop that left the bundle unwritten. Nothing is applied again.
    bool already_restored = false;
    // The work tree holds only pieces of the stash's change (a push whose clean was cut short, an
    // apply stopped half way): those paths go back to HEAD first, and the stash is then applied
    // whole. Nothing is lost, since the stash holds every byte they hold.
    std::optional<git::StashLeftovers> take_back;
};

// Apply and pop take back what is still saved away; drop also clears what was applied or has
// gone missing.
bool state_fits(st::StashRestoreState state, protocol::StashOp op) {
    if (op == protocol::StashOp::Drop) {
        return state == st::StashRestoreState::Pending || state == st::StashRestoreState::Applied ||
               state == st::StashRestoreState::Missing;
    }
    return state == st::StashRestoreState::Pending;
}

bool eligible(const st::StashBundleMember& member, protocol::StashOp op) {
    return member.push_lifecycle == st::StashPushLifecycle::Saved && state_fits(member.restore_state, op);
}

std::vector<std::string> eligible_bundle_members(const st::StashBundle& bundle, protocol::StashOp op) {
    std::vector<std::string> ids;
    for (const st::StashBundleMember& member : bundle.members) {
        if (eligible(member, op)) {
            ids.push_back(member.member_id);
        }
    }
    return ids;
}

bool contains(const std::vector<std::string>& keys, const std::string& key) {
    return std::find(keys.begin(), keys.end(), key) != keys.end();
}

model::Result<st::StashBundle> resolve_requested_bundle(const StashServices& services, const fs::path& root,
                                                        const records::ManifestArtifact& manifest,
                                                        const std::optional<std::string>& stash_id,
                                                        protocol::StashOp op) {
    if (stash_id) {
        // The identifier's form is checked by the read; a well-formed one without a bundle is
        // named, not answered with the bare text of a missing file.
        if (st::parse_id("stash_id", "stash_", *stash_id)) {
            auto kind = services.fs.kind(st::bundle_path(root, *stash_id));
            if (!kind && kind.error().kind() == filesystem::IoErrorKind::NotFound) {
                return model::fail(ErrorCode::StashNotFound, "stash '" + *stash_id + "' not found");
            }
        }
        st::StashBundle bundle = QVT_TRY(st::read_bundle(root, *stash_id));
        [[maybe_unused]] const bool settled = QVT_TRY(settle_interrupted_push(services, root, manifest, bundle));
        return bundle;
    }
    for (st::StashBundle& bundle : QVT_TRY(st::list_bundles(root))) {
        [[maybe_unused]] const bool settled = QVT_TRY(settle_interrupted_push(services, root, manifest, bundle));
        if (!eligible_bundle_members(bundle, op).empty()) {
            return std::move(bundle);
        }
    }
    return model::fail(ErrorCode::StashNotFound, "no eligible stash bundle");
}

model::Result<void> ensure_selected_in_bundle(const st::StashBundle& bundle, const std::vector<std::string>& keys) {
    for (const std::string& key : keys) {
        const bool found = std::any_of(bundle.members.begin(), bundle.members.end(),
                                       [&](const st::StashBundleMember& member) { return member.member_id == key; });
        if (!found) {
            return model::fail(ErrorCode::InvalidRequest,
                               "member '" + key + "' is not part of stash '" + bundle.stash_id + "'");
        }
    }
    return {};
}

model::ModelError restore_target_error(const model::ModelError& error, const std::string& id,
                                       const std::string& path) {
    ErrorCode code = error.code();
    if (code == ErrorCode::GitCommandFailed && error.message().find("conflict") != std::string::npos) {
        code = ErrorCode::StashConflict;
    } else if (code == ErrorCode::GitCommandFailed &&
               error.message().find("stash entry not found") != std::string::npos) {
        code = ErrorCode::StashIncomplete;
    }
    return model::ModelError(code, error.message()).with_member(id, path);
}

bool bundle_is_complete(const st::StashBundle& bundle) {
    return std::all_of(bundle.members.begin(), bundle.members.end(), [](const st::StashBundleMember& member) {
        const bool restored = member.restore_state == st::StashRestoreState::Popped ||
                              member.restore_state == st::StashRestoreState::Dropped ||
                              member.restore_state == st::StashRestoreState::Noop;
        const bool settled = member.push_lifecycle == st::StashPushLifecycle::Saved ||
                             member.push_lifecycle == st::StashPushLifecycle::Empty;
        return restored && settled;
    });
}

// At most this many paths are named in a text: the rest are counted, and `git status` lists them.
constexpr std::size_t named_paths = 10;

std::string named_path_list(const std::vector<std::string>& paths) {
    std::vector<std::string> shown;
    for (std::size_t i = 0; i < paths.size() && i < named_paths; ++i) {
        shown.push_back("'" + base::shown_name(paths[i]) + "'");
    }
    std::string text = base::join(shown, ", ");
    if (paths.size() > named_paths) {
        text += " and " + std::to_string(paths.size() - named_paths) + " more";
    }
    return text;
}

// What a restore that stopped on conflicts left in the member (which was clean before it): the
// conflicted files, the files of the stash written whole beside them, and the way on, as git's own
// stash pop leaves it (the markers in the conflicted files, the stash kept).
std::string restore_conflict_text(const git::GitStatus& status, const std::string& path, const std::string& stash_id) {
    std::vector<std::string> conflicted;
    std::vector<std::string> written;
    for (const git::GitFileStatus& entry : status.entries) {
        if (entry.repository) {
            continue;
        }
        (entry.conflicted ? conflicted : written).push_back(entry.path);
    }
    const std::string member = git::shell_word(path);
    std::string text = "stash restore conflict in " + std::to_string(conflicted.size()) + " file(s): " +
                       named_path_list(conflicted) + "; the stash was kept";
    if (!written.empty()) {
        text += "; the rest of it was written (" + named_path_list(written) + ")";
    }
    text += "; resolve each conflicted file, mark it resolved with ";
    if (conflicted.size() <= named_paths) {
        text += "`" + git::command_on_arguments("git -C " + member + " add --", conflicted) + "`";
    } else {
        text += "`git -C " + member + " add -- <file>` (`git -C " + member + " status` lists them)";
    }
    return text + ", then a stash drop of '" + base::shown_name(stash_id) + "' removes the kept stash";
}

// The backend's apply reports success when the stash merges with conflicts (the markers land
// in the work tree); a pop would then drop the stash and leave the work only in those markers.
model::Result<void> apply_without_conflicts(const git::GitReader& git, const git::GitLocalWork& work,
                                            const RestorePlan& plan, const git::GitStashTarget& target,
                                            const std::string& stash_id, bool reinstate_index) {
    QVT_TRY(work.stash_apply(plan.dir.string(), target, reinstate_index));
    // A conflict is the index's alone (the entries of its sides): the work tree is read only to
    // tell the user what the stopped restore left.
    const git::GitIndexSnapshot index = QVT_TRY(git.repository_index(plan.dir.string()));
    const bool conflicted = std::any_of(index.entries.begin(), index.entries.end(),
                                        [](const git::GitIndexEntry& entry) { return ((entry.flags >> 12) & 3U) != 0; });
    if (!conflicted) {
        return {};
    }
    const git::GitStatus status = QVT_TRY(git.status(plan.dir.string()));
    return model::fail(ErrorCode::StashConflict, restore_conflict_text(status, plan.path, stash_id));
}

std::string_view op_name(protocol::StashOp op) {
    switch (op) {
        case protocol::StashOp::Apply:
            return "stash apply";
        case protocol::StashOp::Pop:
            return "stash pop";
        default:
            return "stash drop";
    }
}

model::ModelError member_error(ErrorCode code, std::string message, const RestorePlan& plan) {
    return model::ModelError(code, std::move(message)).with_member(plan.member_id, plan.path);
}

model::Result<RestorePlan> plan_target(const StashServices& services, const fs::path& root,
                                       const records::ManifestArtifact& manifest, const st::StashBundle& bundle,
                                       const st::StashBundleMember& member, protocol::StashOp op,
                                       bool reinstate_index, bool writing) {
    RestorePlan plan;
    plan.member_id = member.member_id;
    plan.member = member;
    if (member.member_id == framework::root_target_key) {
        if (member.path != ".") {
            return std::unexpected(model::ModelError(ErrorCode::StashIncomplete,
                                                     "root preservation stash path must be '.'")
                                       .with_member(std::string(framework::root_target_key), "."));
        }
        plan.path = ".";
        plan.dir = root;
        plan.kind = model::TargetKind::Root;
    } else {
        const records::ManifestMember* manifest_entry = QVT_TRY(framework::manifest_member(manifest, member.member_id));
        QVT_TRY(ensure_git_member(*manifest_entry));
        plan.path = manifest_entry->path;
        plan.dir = root / manifest_entry->path;
    }
    const git::GitReader& git = services.git;
    if (!QVT_TRY(git.is_repository(plan.dir.string()))) {
        return std::unexpected(
            member_error(ErrorCode::MemberNotFound, "stash target '" + plan.member_id + "' is not a repository", plan));
    }
    if (auto free = git::require_stash_locks_free(plan.dir.string(), "run the " + std::string(op_name(op)) + " again");
        !free) {
        return std::unexpected(std::move(free).error().with_member(plan.member_id, plan.path));
    }
    const bool restoring = op != protocol::StashOp::Drop;
    // A push stopped inside its native stash can leave a record by which the next write of the work
    // tree gives files their old bytes back; settled first, the plan sees the work tree the restore
    // meets, instead of one that changes under it.
    if (restoring && writing && QVT_TRY(git.stopped_writes_left(plan.dir.string()))) {
        QVT_TRY(services.work.settle_stopped_writes(plan.dir.string()));
    }
    const git::GitStatus status = QVT_TRY(git.status(plan.dir.string()));
    plan.native_present = QVT_TRY(native_stash_exists(git, plan.dir, stash_target(bundle.stash_id, member)));
    // A submodule's checkout is no local change here: git's stash leaves it alone both ways.
    const bool dirty = (status.staged > 0 || status.unstaged > 0 || status.untracked > 0 || status.conflicted > 0) &&
                       QVT_TRY(git::stash_would_keep_work(plan.dir.string(), true, false, status));
    if (restoring && (dirty || !plan.native_present) && member.native_stash_object_id) {
        plan.already_restored =
            QVT_TRY(git::stash_change_in_work_tree(plan.dir.string(), *member.native_stash_object_id, reinstate_index));
        if (plan.already_restored) {
            return plan;
        }
    }
    if (restoring && dirty && plan.native_present && member.native_stash_object_id) {
        plan.take_back = QVT_TRY(git::stash_leftovers_in_work_tree(plan.dir.string(), *member.native_stash_object_id));
        if (plan.take_back) {
            return plan;
        }
    }
    if (restoring && dirty) {
        return std::unexpected(member_error(
            ErrorCode::DirtyMember,
            "target '" + plan.member_id + "' has local changes; stash restore requires a clean destination", plan));
    }
    if (restoring && !plan.native_present) {
        return std::unexpected(member_error(
            ErrorCode::StashIncomplete, "native stash payload missing for member '" + plan.member_id + "'", plan));
    }
    return plan;
}

}  // namespace

model::Result<protocol::StashResponse> handle_stash_restore(const StashServices& services, const fs::path& root,
                                                            const records::ManifestArtifact& manifest,
                                                            const records::LockArtifact& lock,
                                                            const protocol::StashRequest& request,
                                                            const operation::OperationContext& context) {
    const protocol::StashOp op = request.op;
    st::StashBundle bundle = QVT_TRY(resolve_requested_bundle(services, root, manifest, request.stash_id, op));

    std::vector<std::string> keys;
    if (framework::has_explicit_target_selection(request.meta.selection)) {
        keys = QVT_TRY(resolve_stash_selection(manifest, lock, request.meta.selection));
        if (keys.empty()) {
            return model::fail(ErrorCode::StashIncomplete, std::string(no_eligible_members));
        }
        QVT_TRY(ensure_selected_in_bundle(bundle, keys));
    } else {
        keys = eligible_bundle_members(bundle, op);
        // Only a bundle settled from an interrupted push can be complete here: nothing was
        // stashed, and the file goes below.
        if (keys.empty() && !bundle_is_complete(bundle)) {
            return model::fail(ErrorCode::StashIncomplete, std::string(no_eligible_members));
        }
        // A member whose push never finished would silently stay behind.
        for (const st::StashBundleMember& member : bundle.members) {
            if (state_fits(member.restore_state, op) && !contains(keys, member.member_id)) {
                return model::fail(ErrorCode::StashIncomplete,
                                   "partial stash restore requires an explicit member selection");
            }
        }
    }

    const bool reinstate_index = request.keep_index.value_or(true);
    std::vector<RestorePlan> plans;
    for (const st::StashBundleMember& member : bundle.members) {
        if (contains(keys, member.member_id) && eligible(member, op)) {
            plans.push_back(QVT_TRY(plan_target(services, root, manifest, bundle, member, op, reinstate_index,
                                                !request.meta.is_dry_run())));
        }
    }

    std::vector<protocol::MemberResponse> rows;
    if (request.meta.is_dry_run()) {
        for (const RestorePlan& plan : plans) {
            rows.push_back(stash_target_response(plan.member_id, plan.path, plan.kind,
                                                 protocol::AggregateStatus::Accepted, std::nullopt));
        }
        return stash_response(context, protocol::AggregateStatus::Accepted, std::move(rows), {bundle});
    }

    const git::GitReader& git = services.git;
    const git::GitLocalWork& work = services.work;
    for (const RestorePlan& plan : plans) {
        const git::GitStashTarget target = stash_target(bundle.stash_id, plan.member);
        model::Result<void> restored;
        st::StashRestoreState done = st::StashRestoreState::Applied;
        if (op != protocol::StashOp::Drop && plan.take_back) {
            restored = work.take_back_stopped_checkout(plan.dir.string(), plan.take_back->head, plan.take_back->paths);
        }
        switch (op) {
            case protocol::StashOp::Apply:
                if (restored && !plan.already_restored) {
                    restored = apply_without_conflicts(git, work, plan, target, bundle.stash_id, reinstate_index);
                }
                break;
            case protocol::StashOp::Pop:
                // Applied and dropped as two steps: the stash goes only once its work is back
                // without conflicts.
                if (restored && !plan.already_restored) {
                    restored = apply_without_conflicts(git, work, plan, target, bundle.stash_id, reinstate_index);
                }
                if (restored && plan.native_present) {
                    restored = work.stash_drop(plan.dir.string(), target);
                }
                done = st::StashRestoreState::Popped;
                break;
            default:
                if (plan.native_present) {
                    restored = work.stash_drop(plan.dir.string(), target);
                }
                done = st::StashRestoreState::Dropped;
                break;
        }
        const auto member = std::find_if(bundle.members.begin(), bundle.members.end(),
                                         [&](const st::StashBundleMember& m) { return m.member_id == plan.member_id; });
        if (member == bundle.members.end()) {
            return model::fail(ErrorCode::InternalError, "bundle member missing");
        }
        if (!restored) {
            // The members restored before this one are recorded by this same write.
            model::ModelError error = restore_target_error(restored.error(), plan.member_id, plan.path);
            if (error.code() == ErrorCode::StashIncomplete) {
                member->restore_state = st::StashRestoreState::Missing;
            }
            member->error = stash_error_detail(error);
            QVT_TRY(st::write_bundle_in(services.fs, root, bundle));
            return std::unexpected(std::move(error));
        }
        member->restore_state = done;
        member->native_stash_display_ref.reset();
        rows.push_back(stash_target_response(plan.member_id, plan.path, plan.kind, protocol::AggregateStatus::Ok,
                                             std::nullopt));
    }
    if (bundle_is_complete(bundle)) {
        if (auto removed = services.fs.remove_file(st::bundle_path(root, bundle.stash_id)); !removed) {
            return std::unexpected(filesystem::io_error(removed.error()));
        }
    } else {
        QVT_TRY(st::write_bundle_in(services.fs, root, bundle));
    }
    const protocol::AggregateStatus aggregate = aggregate_from_members(rows);
    return stash_response(context, aggregate, std::move(rows), {bundle});
}

}  // namespace qvt::commands::member_git
