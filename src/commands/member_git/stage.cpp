#include "commands/member_git/stage.hpp"

#include <map>
#include <set>
#include <utility>

#include "records/store.hpp"
#include "records/exclude_block.hpp"
#include "commands/framework/guard.hpp"
#include "commands/framework/invocation.hpp"
#include "commands/framework/membership_checks.hpp"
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

struct RoutingEntry {
    std::set<std::string> pathspecs;
    bool explicit_ = false;
};

// Absent (the root) sorts before every member path, members in text order.
using RoutingMap = std::map<std::optional<std::string>, RoutingEntry>;

void add(RoutingMap& map, const std::optional<std::string>& key, std::string pathspec, bool explicit_) {
    RoutingEntry& entry = map[key];
    entry.pathspecs.insert(std::move(pathspec));
    entry.explicit_ = entry.explicit_ || explicit_;
}

// The repository a target stages in.
fs::path target_dir(const fs::path& root, const StageTarget& target) {
    return target.member_path ? root / *target.member_path : root;
}

// The explicit selection: which repositories the routed targets must stay inside.
struct SelectionScope {
    std::string description;
    std::set<std::string> member_paths;
    bool includes_root = false;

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

    [[nodiscard]] model::Result<std::vector<StageTarget>> constrain(std::vector<StageTarget> targets) const {
        std::vector<StageTarget> kept;
        for (StageTarget& target : targets) {
            const bool inside =
                target.member_path ? member_paths.contains(*target.member_path) : includes_root;
            if (inside) {
                kept.push_back(std::move(target));
                continue;
            }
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

std::string stage_member_id(const records::ManifestArtifact& manifest, const std::string& member_path) {
    for (const records::ManifestMember& member : manifest.members) {
        if (member.active && member.path == member_path) {
            return member.id;
        }
    }
    return member_path;
}

}  // namespace

model::Result<std::vector<StageTarget>> resolve_stage_targets(const fs::path& root,
                                                              const std::vector<std::string>& member_paths,
                                                              const fs::path& stage_dir,
                                                              const std::vector<std::string>& pathspecs, bool all) {
    RoutingMap map;
    if (all) {
        add(map, std::nullopt, ".", false);
        for (const std::string& member : member_paths) {
            add(map, member, ".", false);
        }
    } else if (pathspecs.empty()) {
        return model::fail(ErrorCode::InvalidRequest, std::string(nothing_to_stage_message));
    }
    for (const std::string& pathspec : all ? std::vector<std::string>{} : pathspecs) {
        const fs::path relative = QVT_TRY(framework::workspace_relative_operand(root, stage_dir, pathspec));
        framework::RoutedPath routed = framework::route_workspace_path(member_paths, relative);
        if (routed.member_path) {
            add(map, routed.member_path, std::move(routed.pathspec), true);
            continue;
        }
        add(map, std::nullopt, std::move(routed.pathspec), true);
        for (const std::string& member : member_paths) {
            if (framework::strip_prefix(relative, member)) {
                add(map, member, ".", false);
            }
        }
    }
    std::vector<StageTarget> targets;
    for (auto& [key, entry] : map) {
        targets.push_back(StageTarget{{entry.pathspecs.begin(), entry.pathspecs.end()}, key, entry.explicit_});
    }
    return targets;
}

model::Result<protocol::StageResponse> handle_stage(const git::OperationServices& services, const fs::path& caller_cwd,
                                                       const protocol::StageRequest& request,
                                                       const std::string& operation_id) {
    const filesystem::FileSystemPtr& fs_service = services.file_system;
    const std::shared_ptr<git::GitRepository>& git = services.repository;
    const protocol::RequestMeta& meta = request.meta;
    const fs::path base = QVT_TRY(framework::invocation_start(caller_cwd, meta));
    const fs::path stage_dir = meta.invocation ? QVT_TRY(framework::normalize_absolute_path(request.cwd, "stage cwd"))
                                               : QVT_TRY(framework::resolve_invocation_path(base, request.cwd));
    const operation::OperationContext context =
        QVT_TRY(operation::OperationRequest::of(protocol::ActionKind::Stage, meta).context(operation_id));
    const bool dry_run = meta.is_dry_run();

    const framework::WorkspaceMutationAccess access = QVT_TRY(framework::acquire_workspace_mutation_guard_for_request_in(
        services, base, meta, framework::GatedCommand::Stage, dry_run));
    const fs::path root = access.guard.root();
    // The guard lets stage through an open v1 merge only for the merge's own staging, which this
    // build does not carry: refusing is safer than staging around the merge's bookkeeping.
    if (const auto open = QVT_TRY(merge_record::classify_open_record(*fs_service, root))) {
        QVT_TRY(open->refuse_if_pre_014());
        return model::fail(ErrorCode::UnsupportedOperation, std::string(open_merge_stage_message));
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
            if (!target->member_path) {
                return std::unexpected(std::move(checked).error());
            }
            return std::unexpected(std::move(checked).error().with_member(
                stage_member_id(manifest, *target->member_path), *target->member_path));
        }
    }
    protocol::StageResponse response;
    if (!dry_run) {
        for (const StageTarget* target : present) {
            if (!target->member_path) {
                // The managed block keeps member checkouts out of the root index.
                const records::LockArtifact lock = QVT_TRY(records::store::read_lock_in(*fs_service, root));
                QVT_TRY(records::ensure_workspace_exclude_in(*fs_service, *git, root, manifest, lock));
            }
        }
        for (const StageTarget* target : present) {
            static_cast<void>(QVT_TRY(git->stage_paths(target_dir(root, *target).string(), target->pathspecs)));
        }
    }
    response.envelope = operation::response_envelope(context, protocol::AggregateStatus::Ok, {});
    return response;
}


}  // namespace qvt::commands::member_git
