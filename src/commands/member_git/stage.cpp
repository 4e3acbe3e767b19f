/*
 * Turns pathspecs, the `all` flag and a selection into a list of StageTargets, one repository
 * each, checks them all and then stages them. handle_stage takes the workspace guard first, then
 * looks for an open merge: with one, it hands over to handle_open_merge_stage, otherwise it works
 * from the manifest's active members. On both paths resolve_stage_targets groups the pathspecs by
 * repository, and an explicit selection narrows the outcome through SelectionScope. Both handlers
 * finish their checks over the whole list before the first stage call, and a dry run ends there
 * with the same Ok answer. Inside a merge the pathspecs are first expanded into exact paths from
 * Git's status.
 */
#include "commands/member_git/stage.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "records/store.hpp"
#include "records/exclude_block.hpp"
#include "commands/framework/frozen_manifest.hpp"
#include "commands/framework/guard.hpp"
#include "commands/framework/invocation.hpp"
#include "commands/framework/membership_checks.hpp"
#include "commands/framework/open_gate.hpp"
#include "commands/framework/pathspec_routing.hpp"
#include "git/operation_services.hpp"
#include "commands/framework/selection.hpp"
#include "git/stage_check.hpp"
#include "merge_record/open_record.hpp"
#include "operation/context.hpp"

namespace qvt::commands::member_git {

namespace {

namespace fs = std::filesystem;
using model::ErrorCode;

// What one repository has been given so far. The set drops a pathspec named twice and keeps the
// rest sorted, which is the form StageTarget promises.
struct RoutingEntry {
    std::set<std::string> pathspecs;
    bool explicit_ = false;
};

// Absent (the root) sorts before every member path, members in text order.
using RoutingMap = std::map<std::optional<std::string>, RoutingEntry>;

// Merges into the repository's entry, creating it on first use. The explicit mark can be set but
// not cleared again, so the order of the pathspecs does not matter. With a member at libs/a, the
// operands `libs libs/a/x.txt` first give it "." as implied and then "x.txt" as explicit: the
// entry ends with both pathspecs and counts as explicit.
void add(RoutingMap& map, const std::optional<std::string>& key, std::string pathspec, bool explicit_) {
    RoutingEntry& entry = map[key];
    entry.pathspecs.insert(std::move(pathspec));
    entry.explicit_ = entry.explicit_ || explicit_;
}

// The repository a target stages in.
fs::path target_dir(const fs::path& root, const StageTarget& target) {
    // Member paths are kept relative to the workspace root, so the root's own directory is the
    // base for each of them.
    return target.member_path ? root / *target.member_path : root;
}

// The explicit selection: which repositories the routed targets must stay inside.
struct SelectionScope {
    // The selected targets' keys joined with ", ", used only in the refusal text of constrain.
    std::string description;
    std::set<std::string> member_paths;
    bool includes_root = false;

    // Resolves the selection with the rules for the stage action and splits the outcome into
    // member paths and the root flag, because StageTarget knows a repository by its path and the
    // root by having none.
    static model::Result<SelectionScope> resolve(const records::ManifestArtifact& manifest,
                                                 const std::optional<protocol::Selection>& selection) {
        const std::vector<framework::SelectedTarget> targets =
            QVT_TRY(framework::resolve_action_targets(manifest, selection, protocol::ActionKind::Stage));
        SelectionScope scope;
        for (const framework::SelectedTarget& target : targets) {
            if (!scope.description.empty()) {
                scope.description += ", ";
            }
            scope.description += framework::target_key(target);
            if (target.is_root()) {
                scope.includes_root = true;
            } else {
                scope.member_paths.insert(target.member->path);
            }
        }
        return scope;
    }

    // Keeps the targets inside the selection in their order. One outside it is dropped when it was
    // merely implied, but fails the whole call when a pathspec named it. Take libs/a and libs/b as
    // members, the root and libs/a as the selection, and `libs` as the pathspec: the root and
    // libs/a stay, and libs/b goes without a word. With libs/a alone selected, the same pathspec
    // is refused, since it routes to the root explicitly.
    [[nodiscard]] model::Result<std::vector<StageTarget>> constrain(std::vector<StageTarget> targets) const {
        std::vector<StageTarget> kept;
        for (StageTarget& target : targets) {
            const bool inside =
                target.member_path ? member_paths.contains(*target.member_path) : includes_root;
            if (inside) {
                kept.push_back(std::move(target));
                continue;
            }
            // An implied target falls through here and is left out of `kept`; the user did not ask
            // for that repository by name, so there is nothing to report.
            if (target.explicit_) {
                const std::string where =
                    target.member_path ? "member '" + *target.member_path + "'" : std::string(framework::root_target_key);
                return model::fail(ErrorCode::InvalidRequest, "pathspec routes to " + where +
                                                                  " which is outside the selected targets [" +
                                                                  description + "]");
            }
        }
        return kept;
    }
};

// Finds the id that errors should carry for a member path. Inactive members are passed over, so an
// old entry with the same path cannot lend its id. Without a match the path itself stands in,
// which keeps the error usable.
std::string stage_member_id(const records::ManifestArtifact& manifest, const std::string& member_path) {
    for (const records::ManifestMember& member : manifest.members) {
        if (member.active && member.path == member_path) {
            return member.id;
        }
    }
    return member_path;
}

// The participant of the open merge staged at this member path, for errors that name it.
std::string open_merge_participant_id(const merge_record::MergeStatusRecordView& view, const std::string& member_path) {
    // Participants are keyed by id, so a path needs a walk over the rows. Rows of another target
    // kind are skipped even if their path is equal, and the path is the fallback when no row fits.
    for (const auto& [id, row] : *view.participants) {
        if (row.target_kind == merge_record::v1::MergeTargetKind::Member && row.path == member_path) {
            return id;
        }
    }
    return member_path;
}

// Adds the participant's id and path to an error about a member repository. An error about the
// root passes through as it came, since there is no member to name.
model::ModelError open_merge_target_error(const merge_record::MergeStatusRecordView& view, const StageTarget& target,
                                          model::ModelError error) {
    if (!target.member_path) {
        return error;
    }
    return std::move(error).with_member(open_merge_participant_id(view, *target.member_path), *target.member_path);
}

// The exact paths staging inside a merge hands to Git, which stages each as one path. A file
// or link stands for itself. A directory ("." included) stands for every path below it that
// `git add` of it would stage: what status reports changed, deleted, renamed, conflicted or
// untracked there (ignored files are not reported); an untracked nested repository, reported as
// a directory, is never staged as a link to another repository. A path gone from the work tree
// stages the removal of the file or of the files below it that Git knows of; one that Git knows
// nothing of (a glob among them: nothing is expanded here) is refused rather than staging nothing
// without a word.
model::Result<std::vector<std::string>> open_merge_literal_paths(const filesystem::FileSystem& fs,
                                                                 const git::GitReader& git,
                                                                 const fs::path& repository,
                                                                 const std::vector<std::string>& pathspecs) {
    // Fetched at the first pathspec that needs it and reused for the rest, so Git is asked at most
    // once per call, and not at all when each pathspec is an existing file or link.
    std::optional<git::GitStatus> status;
    // Overlapping pathspecs such as `src` and `src/a.c` can find the same path twice; the set
    // hands it on once, in text order.
    std::set<std::string> paths;
    for (const std::string& pathspec : pathspecs) {
        std::string relative = pathspec;
        // Status paths are compared as text, so "src/" has to become "src" before the equality and
        // prefix tests below. A pathspec made of slashes alone ends up empty and counts as the
        // whole repository.
        while (relative.ends_with('/')) {
            relative.pop_back();
        }
        const bool whole = relative.empty() || relative == ".";
        bool missing = false;
        if (!whole) {
            // Anything that exists and is no directory is taken without asking Git, so an
            // unchanged file is passed on too.
            auto kind = fs.kind(repository / relative);
            if (kind && *kind != filesystem::FsKind::Directory) {
                paths.insert(relative);
                continue;
            }
            if (!kind) {
                // Both kinds mean that the path is gone. NotADirectory arises when a parent became
                // a file: with `a` now a file, looking up `a/b` gives it, and the removal of `a/b`
                // must still be stageable. Other I/O errors say nothing about existence and end
                // the call.
                if (kind.error().kind() != filesystem::IoErrorKind::NotFound &&
                    kind.error().kind() != filesystem::IoErrorKind::NotADirectory) {
                    return std::unexpected(filesystem::io_error(kind.error()));
                }
                missing = true;
            }
        }
        if (!status) {
            status = QVT_TRY(git.status(repository.string()));
        }
        // The slash keeps a directory from matching its neighbours: "src/" takes src/a.c but not
        // src2/a.c. For the whole repository the prefix is empty, and each path starts with an
        // empty text.
        const std::string prefix = whole ? std::string() : relative + "/";
        // Whether status mentions this pathspec or something below it. It decides the outcome only
        // for a missing path; an existing directory without changes simply adds nothing.
        bool known = false;
        for (const git::GitFileStatus& entry : status->entries) {
            // A rename carries two paths, and both have to be staged: the new one as an addition
            // and the old one as a removal. With the old path left out, the index would keep the
            // file under both names.
            for (const std::optional<std::string>& path : {std::optional(entry.path), entry.old_path}) {
                if (!path) {
                    continue;
                }
                // Needed for a deleted file. For `a.txt` the prefix is "a.txt/", which the entry
                // a.txt does not start with, so this equality is what shows that Git knows the
                // path.
                known = known || *path == relative;
                // A path ending in a slash is a directory entry, the form in which the nested
                // repository described above is reported, so it is left out of the result.
                if (path->starts_with(prefix) && !path->ends_with('/')) {
                    paths.insert(*path);
                    known = true;
                }
            }
        }
        if (missing) {
            if (!known) {
                return model::fail(ErrorCode::InvalidRequest, "pathspec '" + pathspec + "' did not match any files");
            }
            // The missing path goes in beside whatever the loop found below it. If `old` is gone
            // and status reports old/a deleted, the result holds both old and old/a.
            paths.insert(relative);
        }
    }
    // May be empty: a directory in which nothing changed is no error and gives no paths.
    return std::vector<std::string>(paths.begin(), paths.end());
}

}  // namespace

// Collects everything in a RoutingMap first, so that several pathspecs for one repository become
// one target and the map's order gives the order of the result. A pathspec that cannot be made
// relative to the workspace fails the call, and no partial list is returned.
model::Result<std::vector<StageTarget>> resolve_stage_targets(const fs::path& root,
                                                              const std::vector<std::string>& member_paths,
                                                              const fs::path& stage_dir,
                                                              const std::vector<std::string>& pathspecs, bool all) {
    RoutingMap map;
    // `all` gives the root and each member "." as implied. That mark matters in handle_stage,
    // where an implied target without a repository is skipped while an explicit one is an error.
    if (all) {
        add(map, std::nullopt, ".", false);
        for (const std::string& member : member_paths) {
            add(map, member, ".", false);
        }
    } else if (pathspecs.empty()) {
        return model::fail(ErrorCode::InvalidRequest, std::string(nothing_to_stage_message));
    }
    // With `all` the pathspecs are ignored: the loop runs over an empty list and the map stays as
    // filled above.
    for (const std::string& pathspec : all ? std::vector<std::string>{} : pathspecs) {
        // From here on the operand is relative to the workspace root, whatever directory the user
        // stood in, so it can be compared with the member paths.
        const fs::path relative = QVT_TRY(framework::workspace_relative_operand(root, stage_dir, pathspec));
        framework::RoutedPath routed = framework::route_workspace_path(member_paths, relative);
        // A path that lies in a member belongs to that member alone; the root gets no entry for
        // it.
        if (routed.member_path) {
            add(map, routed.member_path, std::move(routed.pathspec), true);
            continue;
        }
        // The root owns this path, but it may be a directory with member checkouts below it. Those
        // are repositories of their own which the root's index does not cover, so each is added
        // with "." as implied. For `libs` with members libs/a and docs, the root gets "libs",
        // libs/a gets ".", and docs gets nothing.
        add(map, std::nullopt, std::move(routed.pathspec), true);
        for (const std::string& member : member_paths) {
            if (framework::strip_prefix(relative, member)) {
                add(map, member, ".", false);
            }
        }
    }
    std::vector<StageTarget> targets;
    // The map's key order puts the root first, and the sets deliver their pathspecs sorted and
    // distinct.
    for (auto& [key, entry] : map) {
        targets.push_back(StageTarget{{entry.pathspecs.begin(), entry.pathspecs.end()}, key, entry.explicit_});
    }
    return targets;
}

// Stages for one request outside a merge, or passes the request on when a merge is open. The
// answer holds no row per repository: success is the Ok envelope, and the first failure is
// returned as the error of the whole request.
model::Result<protocol::StageResponse> handle_stage(const git::OperationServices& services, const fs::path& caller_cwd,
                                                       const protocol::StageRequest& request,
                                                       const std::string& operation_id) {
    const filesystem::FileSystemPtr& fs_service = services.file_system;
    const std::shared_ptr<git::GitRepository>& git = services.repository;
    const protocol::RequestMeta& meta = request.meta;
    const fs::path base = QVT_TRY(framework::invocation_start(caller_cwd, meta));
    // The directory that relative pathspecs are read from. With an invocation in the meta, the
    // request's cwd is taken as an absolute path; without one it is resolved against the base.
    const fs::path stage_dir = meta.invocation ? QVT_TRY(framework::normalize_absolute_path(request.cwd, "stage cwd"))
                                               : QVT_TRY(framework::resolve_invocation_path(base, request.cwd));
    const operation::OperationContext context =
        QVT_TRY(operation::OperationRequest::of(protocol::ActionKind::Stage, meta).context(operation_id));
    const bool dry_run = meta.is_dry_run();

    // Held in a local until the function returns, so the checks, the staging and the open merge
    // path all run under the same guard.
    const framework::WorkspaceMutationAccess access = QVT_TRY(framework::acquire_workspace_mutation_guard_for_request_in(
        services, base, meta, framework::GatedCommand::Stage, dry_run));
    const fs::path root = access.guard.root();
    // Looked up before the manifest is read, because an open merge routes over its own frozen
    // layout. `open` owns the record and outlives the call that uses its view.
    if (const auto open = QVT_TRY(merge_record::discover_open_v1_record(*fs_service, root))) {
        return handle_open_merge_stage(*fs_service, *git, *git, root, open->view(), request, stage_dir, context);
    }
    const records::ManifestArtifact manifest = QVT_TRY(records::store::read_manifest_in(*fs_service, root));
    QVT_TRY(framework::assert_workspace_id(manifest, meta.workspace));
    std::vector<std::string> member_paths;
    for (const records::ManifestMember* member : framework::active_members(manifest.members)) {
        member_paths.push_back(member->path);
    }

    const bool all = request.all.value_or(false);
    const bool explicit_selection = framework::has_explicit_target_selection(meta.selection);
    std::vector<StageTarget> targets;
    // With both given, each selected repository is staged whole. These targets are explicit
    // although no pathspec was named, so a selected member that is not checked out is an error
    // here, whereas plain `all` passes over it.
    if (all && explicit_selection) {
        for (const framework::SelectedTarget& target :
             QVT_TRY(framework::resolve_action_targets(manifest, meta.selection, protocol::ActionKind::Stage))) {
            targets.push_back(StageTarget{{"."},
                                          target.is_root() ? std::nullopt : std::optional(target.member->path),
                                          true});
        }
    } else {
        targets = QVT_TRY(resolve_stage_targets(root, member_paths, stage_dir, request.paths, all));
        if (explicit_selection) {
            const SelectionScope scope = QVT_TRY(SelectionScope::resolve(manifest, meta.selection));
            targets = QVT_TRY(scope.constrain(std::move(targets)));
        }
    }

    // Every explicit target is checked before the first index changes.
    std::vector<const StageTarget*> present;
    // `present` holds pointers into `targets`, so that vector must not be changed from here on. An
    // implied target without a repository is left out silently.
    for (const StageTarget& target : targets) {
        if (QVT_TRY(git->is_repository(target_dir(root, target).string()))) {
            present.push_back(&target);
        } else if (target.explicit_) {
            const std::string path = target.member_path.value_or("<root>");
            return std::unexpected(
                model::ModelError(ErrorCode::MemberNotFound, "member '" + path + "' is not materialized; cannot stage")
                    .with_member_fields(std::nullopt, path));
        }
    }
    // What Git would refuse is refused in every repository before the first index changes, so a
    // typo or an ignored path never leaves the run half-staged.
    for (const StageTarget* target : present) {
        if (auto checked = git::check_stage_pathspecs(target_dir(root, *target).string(), target->pathspecs);
            !checked) {
            // The root has no member id to attach, so its error goes back unchanged.
            if (!target->member_path) {
                return std::unexpected(std::move(checked).error());
            }
            return std::unexpected(std::move(checked).error().with_member(
                stage_member_id(manifest, *target->member_path), *target->member_path));
        }
    }
    protocol::StageResponse response;
    // A dry run has passed the same checks by now and skips just the writes: the exclude block and
    // the indexes.
    if (!dry_run) {
        // A separate loop, so the exclude block is in place before any repository is staged. It
        // does work only if the root is among the targets; staging members alone leaves the block
        // as it is.
        for (const StageTarget* target : present) {
            if (!target->member_path) {
                // The managed block keeps member checkouts out of the root index.
                const records::LockArtifact lock = QVT_TRY(records::store::read_lock_in(*fs_service, root));
                QVT_TRY(records::ensure_workspace_exclude_in(*fs_service, *git, root, manifest, lock));
            }
        }
        // Stops at the first failure. Repositories earlier in the list keep what was staged in
        // them, which is why the checks above cover as much as they can beforehand.
        for (const StageTarget* target : present) {
            auto staged = git->stage_paths(target_dir(root, *target).string(), target->pathspecs);
            if (!staged && target->member_path) {
                return std::unexpected(std::move(staged).error().with_member(
                    stage_member_id(manifest, *target->member_path), *target->member_path));
            }
            // Reached with a success or with a failure in the root, whose error is returned
            // without member fields.
            QVT_TRY(std::move(staged));
        }
    }
    response.envelope = operation::response_envelope(context, protocol::AggregateStatus::Ok, {});
    return response;
}

model::Result<std::vector<StageTarget>> selected_open_merge_targets(const merge_record::MergeStatusRecordView& view,
                                                                    const protocol::Selection& selection) {
    // Exclusions are gathered with the rest, so a mistyped name in the exclude list is refused too
    // instead of excluding nothing.
    std::vector<std::string> tokens = selection.targets;
    for (const std::vector<std::string>* more : {&selection.paths, &selection.members, &selection.exclude}) {
        tokens.insert(tokens.end(), more->begin(), more->end());
    }
    for (const std::string& token : tokens) {
        // These two stand for groups, not for one participant, so there is no id or path to
        // compare; resolve_open_merge_stage_ids deals with them below.
        if (token == "@all" || token == "@default") {
            continue;
        }
        // A token matches by the participant's id or, for a member, by its path. The root can be
        // named only by its id.
        const bool participant = std::ranges::any_of(*view.selected_targets, [&](const std::string& id) {
            if (token == id) {
                return true;
            }
            const auto row = view.participants->find(id);
            return row != view.participants->end() &&
                   row->second.target_kind == merge_record::v1::MergeTargetKind::Member && row->second.path == token;
        });
        if (!participant) {
            return model::fail(ErrorCode::OpenOperation, "merge '" + std::string(view.merge_id) +
                                                             "' is open; selected add target '" + token +
                                                             "' is not a frozen merge participant");
        }
    }
    std::vector<StageTarget> targets;
    // The tokens are known to be valid by now; this call applies the selection and sets the order
    // of the targets. Each id it returns needs a row in the participants.
    for (const std::string& id : framework::resolve_open_merge_stage_ids(view, selection)) {
        const merge_record::v1::MergeParticipantRecord& row = view.participants->at(id);
        const bool root = row.target_kind == merge_record::v1::MergeTargetKind::Root;
        targets.push_back(StageTarget{{"."}, root ? std::nullopt : std::optional(row.path), true});
    }
    return targets;
}

// Works in passes over the same target list: build it, check that the merge allows each
// repository, check the checkouts, expand the paths, then stage. An error in any pass but the last
// leaves the indexes as they were.
model::Result<protocol::StageResponse> handle_open_merge_stage(const filesystem::FileSystem& fs_service,
                                                               const git::GitReader& git,
                                                               const git::GitLocalWork& work, const fs::path& root,
                                                               const merge_record::MergeStatusRecordView& view,
                                                               const protocol::StageRequest& request,
                                                               const fs::path& stage_dir,
                                                               const operation::OperationContext& context) {
    const std::optional<protocol::Selection>& selection = request.meta.selection;
    const bool all = request.all.value_or(false);
    const bool explicit_selection = framework::has_explicit_target_selection(selection);

    // Routed over the layout the merge froze: a member added or dropped since is not the merge's.
    const std::vector<std::string> member_paths =
        QVT_TRY(framework::open_merge_stage_member_paths(fs_service, git, root, view));
    std::vector<StageTarget> targets;
    if (all && explicit_selection) {
        targets = QVT_TRY(selected_open_merge_targets(view, *selection));
    } else {
        targets = QVT_TRY(resolve_stage_targets(root, member_paths, stage_dir, request.paths, all));
        if (explicit_selection) {
            // The scope is resolved against the manifest on disk, while the routing uses the
            // frozen layout. The two meet through the member paths, and the manifest is read only
            // when there is a selection to resolve.
            const records::ManifestArtifact manifest = QVT_TRY(records::store::read_manifest_in(fs_service, root));
            const SelectionScope scope = QVT_TRY(SelectionScope::resolve(manifest, selection));
            targets = QVT_TRY(scope.constrain(std::move(targets)));
        }
    }
    std::vector<std::optional<std::string>> repositories;
    for (const StageTarget& target : targets) {
        repositories.push_back(target.member_path);
    }
    // Asked before any target's repository is looked at, so a repository that may not be staged
    // now is refused for that reason first. An absent path stands for the root.
    QVT_TRY(framework::enforce_open_merge_stage_targets(view, repositories));

    // Every target is checked, and its paths worked out, before the first index changes: a
    // refusal leaves every repository of the merge as it was.
    for (const StageTarget& target : targets) {
        if (!QVT_TRY(git.is_repository(target_dir(root, target).string()))) {
            const std::string path = target.member_path.value_or(std::string(framework::root_target_key));
            return std::unexpected(
                model::ModelError(ErrorCode::MemberNotFound, "merge participant '" + path + "' is not materialized")
                    .with_member_fields(std::nullopt, path));
        }
    }
    // Runs parallel to `targets`: entry i holds the paths for target i. Even an empty list is
    // pushed, because skipping it would shift later paths to the wrong repository.
    std::vector<std::vector<std::string>> literal_paths;
    for (const StageTarget& target : targets) {
        const fs::path repository = target_dir(root, target);
        if (auto checked = git::check_stage_pathspecs(repository.string(), target.pathspecs); !checked) {
            return std::unexpected(open_merge_target_error(view, target, std::move(checked).error()));
        }
        auto paths = open_merge_literal_paths(fs_service, git, repository, target.pathspecs);
        if (!paths) {
            return std::unexpected(open_merge_target_error(view, target, std::move(paths).error()));
        }
        literal_paths.push_back(std::move(*paths));
    }
    if (!request.meta.is_dry_run()) {
        for (std::size_t i = 0; i < targets.size(); ++i) {
            // Gets the expanded paths and not the user's pathspecs, so what is staged is what was
            // worked out before the first change.
            if (auto staged = work.stage_paths_allowing_other_conflicts(target_dir(root, targets[i]).string(),
                                                                        literal_paths[i]);
                !staged) {
                return std::unexpected(open_merge_target_error(view, targets[i], std::move(staged).error()));
            }
        }
    }
    protocol::StageResponse response;
    response.envelope = operation::response_envelope(context, protocol::AggregateStatus::Ok, {});
    return response;
}

}  // namespace qvt::commands::member_git
