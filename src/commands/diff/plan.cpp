/*
 * Turns a manifest, a selection and a parsed comparison into a list of repositories to diff, and
 * converts that plan to its protocol form. plan_diff_at resolves the selected targets, has
 * resolve_endpoint settle each side for one member at a time, puts the root first and passes the
 * list to intersect_pathspecs when pathspecs were given. narrow_plan_to_exact_tags works on a plan
 * already built and may shrink it further. While planning, a member that cannot be compared is an
 * error under an explicit selection and is left out otherwise.
 */
#include "commands/diff/plan.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <variant>

#include "commands/framework/pathspec_routing.hpp"
#include "commands/framework/selection.hpp"

namespace qvt::commands::diff {

namespace fs = std::filesystem;
using model::ErrorCode;
using model::fail;
using qvt::diff::Endpoint;

namespace {

// The switch has no default label, so a compiler's switch warning can point out a kind added
// later; until it gets a case here, such a kind would go out as Git.
protocol::SourceKind wire_source_kind(records::ArtifactSourceKind kind) {
    switch (kind) {
        case records::ArtifactSourceKind::Git: return protocol::SourceKind::Git;
        case records::ArtifactSourceKind::Archive: return protocol::SourceKind::Archive;
        case records::ArtifactSourceKind::Package: return protocol::SourceKind::Package;
        case records::ArtifactSourceKind::Local: return protocol::SourceKind::Local;
        case records::ArtifactSourceKind::Generated: return protocol::SourceKind::Generated;
    }
    return protocol::SourceKind::Git;
}

// Takes three shapes: both fields empty for a side the comparison leaves out, a revision alone for
// a side given as text, and both set when the revision is a commit read from a snapshot.
struct ResolvedSide {
    std::optional<std::string> revision;
    std::optional<std::string> snapshot_id;
};

// A side, an exclusion (the member is left out), or an error.
using SideOutcome = std::variant<ResolvedSide, ExcludedTarget>;

// Settles in one place what an unusable snapshot row means. Under an explicit selection it fails
// with MemberNotFound whatever the reason; otherwise the reason and message travel in the
// ExcludedTarget and planning goes on with the next member.
model::Result<SideOutcome> exclude_or_error(const records::ManifestMember& member, const std::string& snapshot_id,
                                            protocol::DiffExclusionReason reason, std::string message,
                                            bool explicit_selection) {
    if (explicit_selection) {
        return fail(ErrorCode::MemberNotFound, std::move(message));
    }
    return SideOutcome(ExcludedTarget{PlanScope::of(member), snapshot_id, std::move(message), reason});
}

// Works out one side of the comparison for one member. Text that is not a snapshot is passed on
// unchecked, so a revision unknown to this member's repository is not noticed here.
model::Result<SideOutcome> resolve_endpoint(const records::ManifestMember& member,
                                            const std::optional<Endpoint>& endpoint,
                                            const std::vector<records::SnapshotArtifact>& snapshots,
                                            bool explicit_selection) {
    if (!endpoint) {
        return SideOutcome(ResolvedSide{});
    }
    if (!endpoint->is_snapshot()) {
        return SideOutcome(ResolvedSide{endpoint->text, std::nullopt});
    }
    const std::string& id = endpoint->text;
    const auto snapshot = std::find_if(snapshots.begin(), snapshots.end(),
                                       [&](const records::SnapshotArtifact& s) { return s.snapshot_id == id; });
    // An unknown snapshot id fails even without an explicit selection, because the id is wrong for
    // the whole request and not just for this member.
    if (snapshot == snapshots.end()) {
        return fail(ErrorCode::SnapshotNotFound, "snapshot '" + id + "' not found");
    }
    // Rows are looked up by member id, so a member whose path has changed since the snapshot still
    // finds its row.
    const auto row = snapshot->members.find(member.id);
    if (row == snapshot->members.end()) {
        return exclude_or_error(member, id, protocol::DiffExclusionReason::NotInSnapshot,
                                "member '" + member.id + "' is not recorded in snapshot '" + id + "'",
                                explicit_selection);
    }
    // This tests the kind recorded in the snapshot, which can differ from the manifest's present
    // kind: a member that is Git today may have been recorded as an archive.
    if (row->second.source_kind != records::ArtifactSourceKind::Git) {
        return exclude_or_error(member, id, protocol::DiffExclusionReason::UnusableInSnapshot,
                                "member '" + member.id + "' in snapshot '" + id + "' is not a Git source",
                                explicit_selection);
    }
    if (!row->second.commit) {
        return exclude_or_error(member, id, protocol::DiffExclusionReason::UnusableInSnapshot,
                                "member '" + member.id + "' in snapshot '" + id + "' has no recorded commit",
                                explicit_selection);
    }
    // The snapshot id is kept beside the commit so that planned_to_wire can report where the
    // revision came from.
    return SideOutcome(ResolvedSide{row->second.commit, id});
}

// Tells a request that spells out "@root" from one that reaches the root by other means.
// plan_diff_at refuses the first against a snapshot and merely excludes the root for the second.
bool names_root_token(const std::optional<protocol::Selection>& selection) {
    if (!selection) {
        return false;
    }
    auto has_root = [](const std::vector<std::string>& tokens) {
        return std::find(tokens.begin(), tokens.end(), "@root") != tokens.end();
    };
    return has_root(selection->targets) || has_root(selection->members);
}

// Routes the pathspecs to their repositories, then keeps only the targets that received one. Each
// error returns before `targets` is touched, so a failed call leaves the list as it was.
model::Result<void> intersect_pathspecs(const records::ManifestArtifact& manifest, const fs::path& root,
                                        const fs::path& caller, const std::vector<std::string>& pathspecs,
                                        const MaterializationOracle& oracle, std::vector<PlannedTarget>& targets) {
    std::vector<std::string> active_paths;
    for (const records::ManifestMember* member : framework::active_members(manifest.members)) {
        active_paths.push_back(member->path);
    }
    std::vector<std::string> root_list;
    bool root_reached = false;
    std::map<std::string, std::vector<std::string>> member_lists;
    for (const std::string& pathspec : pathspecs) {
        const fs::path relative = QVT_TRY(framework::workspace_relative_operand(root, caller, pathspec));
        const framework::RoutedPath routed = framework::route_workspace_path(active_paths, relative);
        if (!routed.member_path) {
            root_list.push_back(routed.pathspec);
            root_reached = true;
            // Every member the path covers gets its whole repository, whatever the order of
            // the pathspecs.
            for (const std::string& member_path : active_paths) {
                if (framework::strip_prefix(relative, member_path)) {
                    // The "." makes dedup_sorted return an empty list, which stands for the whole
                    // repository, so it overrides narrower pathspecs for the same member. With
                    // "libs" routed to the root and members at "libs/a" and "libs/b", both get
                    // ".".
                    member_lists[member_path].push_back(".");
                }
            }
            continue;
        }
        const auto member = std::find_if(manifest.members.begin(), manifest.members.end(),
                                         [&](const records::ManifestMember& m) {
                                             // Paths were routed against active members only, so
                                             // an inactive member sharing the path must not match
                                             // here.
                                             return m.active && m.path == *routed.member_path;
                                         });
        if (member == manifest.members.end()) {
            return fail(ErrorCode::MemberNotFound,
                        "pathspec '" + pathspec + "' targets unknown member '" + *routed.member_path + "'");
        }
        // A pathspec inside a member names that member directly, so a non-Git or unmaterialized
        // one is an error here even when the selection is not explicit and plan_diff_at has
        // skipped it silently.
        if (member->type != records::ArtifactSourceKind::Git) {
            return fail(ErrorCode::UnsupportedSourceKind,
                        "pathspec '" + pathspec + "' targets non-Git member '" + *routed.member_path + "'");
        }
        if (!oracle(*member)) {
            return fail(ErrorCode::MemberNotFound,
                        "pathspec '" + pathspec + "' targets unmaterialized member '" + *routed.member_path + "'");
        }
        member_lists[*routed.member_path].push_back(routed.pathspec);
    }
    std::vector<PlannedTarget> kept;
    // A target that no pathspec reached drops out without an excluded entry. A pathspec never adds
    // a target either: one that falls in an unselected member only fills a list that nobody picks
    // up.
    for (PlannedTarget& target : targets) {
        if (target.scope.root) {
            if (root_reached) {
                target.pathspecs = dedup_sorted(root_list);
                kept.push_back(std::move(target));
            }
            continue;
        }
        const auto list = member_lists.find(target.scope.path);
        if (list != member_lists.end()) {
            target.pathspecs = dedup_sorted(list->second);
            kept.push_back(std::move(target));
        }
    }
    targets = std::move(kept);
    return {};
}

}  // namespace

// For the root the member fields stay at their defaults, so a reader has to test `root` before
// using them.
protocol::DiffRepoScope PlanScope::to_wire() const {
    protocol::DiffRepoScope scope;
    if (root) {
        scope.root = true;
    } else {
        scope.member_id = id;
        scope.member_path = path;
        scope.source_kind = wire_source_kind(source_kind);
    }
    return scope;
}

protocol::DiffExcludedTarget ExcludedTarget::to_wire() const {
    return protocol::DiffExcludedTarget{scope.to_wire(), reason, snapshot_id, message};
}

std::vector<protocol::DiffExcludedTarget> DiffPlan::excluded_targets() const {
    std::vector<protocol::DiffExcludedTarget> out;
    for (const ExcludedTarget& target : excluded) {
        out.push_back(target.to_wire());
    }
    return out;
}

// Leaves out exclude_prefixes, which therefore do not show in the parsed target the caller sees.
protocol::DiffParsedTarget planned_to_wire(const PlannedTarget& target) {
    protocol::DiffParsedTarget wire;
    wire.target = target.scope.root ? "@root" : target.scope.id;
    wire.scope = target.scope.to_wire();
    // The cast carries over the bare number, so both enums must give the same value to the same
    // comparison kind; reordering one of them would change the reported kind without a compile
    // error.
    wire.comparison.kind = static_cast<protocol::DiffComparisonKind>(target.comparison.kind);
    wire.comparison.old_revision = target.comparison.old_revision;
    wire.comparison.new_revision = target.comparison.new_revision;
    // Written only when true; otherwise the wire field keeps its default.
    if (target.comparison.merge_base) {
        wire.comparison.merge_base = true;
    }
    wire.pathspecs = target.pathspecs;
    wire.old_snapshot_id = target.old_snapshot;
    wire.new_snapshot_id = target.new_snapshot;
    return wire;
}

// The returned function owns a copy of `root` but only a reference to `git`. A failed repository
// check counts as not materialized, so it surfaces as a skipped member or MemberNotFound and not
// as the underlying error.
MaterializationOracle fs_materialization_oracle(const git::GitReader& git, const fs::path& root) {
    return [root, &git](const records::ManifestMember& member) {
        if (member.type != records::ArtifactSourceKind::Git) {
            return false;
        }
        return git.is_repository((root / member.path).string()).value_or(false);
    };
}

// Normalizes a pathspec list. {"src", "doc", "src"} becomes {"doc", "src"}, while {"src", "."}
// becomes empty, since "." already covers everything. An empty input also gives an empty result,
// so callers must check first that a list was meant to restrict anything.
std::vector<std::string> dedup_sorted(std::vector<std::string> list) {
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
    if (std::find(list.begin(), list.end(), ".") != list.end()) {
        return {};
    }
    return list;
}

// Runs in a fixed order: selection, the root's snapshot check, members, the root target, then
// pathspecs. Pathspecs come last because they can only filter targets that are already planned.
model::Result<DiffPlan> plan_diff_at(const records::ManifestArtifact& manifest,
                                     const std::optional<protocol::Selection>& selection,
                                     const qvt::diff::ParsedComparison& comparison, const fs::path& root,
                                     const fs::path& caller, const std::vector<std::string>& pathspecs,
                                     const std::vector<records::SnapshotArtifact>& snapshots,
                                     const MaterializationOracle& oracle) {
    const bool explicit_selection = framework::has_explicit_target_selection(selection);
    const std::vector<framework::SelectedTarget> selected =
        QVT_TRY(framework::resolve_action_targets(manifest, selection, protocol::ActionKind::Diff));
    bool root_planned = std::any_of(selected.begin(), selected.end(), [](const framework::SelectedTarget& t) { return t.is_root(); });
    DiffPlan plan;
    const bool old_snapshot = comparison.old_side && comparison.old_side->is_snapshot();
    const bool new_snapshot = comparison.new_side && comparison.new_side->is_snapshot();
    // One snapshot side is enough to rule out the root, even if the other side is a plain
    // revision.
    if ((old_snapshot || new_snapshot) && root_planned) {
        if (explicit_selection && names_root_token(selection)) {
            return fail(ErrorCode::InvalidRequest,
                        "cannot diff @root against a snapshot: v0 snapshots do not record a workspace-root commit");
        }
        root_planned = false;
        // A single id is reported: the old side's when both sides are snapshots.
        plan.excluded.push_back(ExcludedTarget{PlanScope::of_root(),
                                               old_snapshot ? comparison.old_side->text : comparison.new_side->text,
                                               "workspace root is not recorded in v0 snapshots",
                                               protocol::DiffExclusionReason::RootNotInSnapshot});
    }
    std::vector<PlannedTarget> members;
    for (const framework::SelectedTarget& target : selected) {
        if (target.is_root()) {
            continue;
        }
        const records::ManifestMember& member = *target.member;
        // Without an explicit selection, non-Git and unmaterialized members are skipped with no
        // excluded entry; only the snapshot checks below record one.
        if (member.type != records::ArtifactSourceKind::Git) {
            if (explicit_selection) {
                return fail(ErrorCode::UnsupportedSourceKind,
                            "member '" + member.id + "' is not a Git member; diff supports Git members only");
            }
            continue;
        }
        if (!oracle(member)) {
            if (explicit_selection) {
                return fail(ErrorCode::MemberNotFound, "member '" + member.id + "' is not materialized; cannot diff");
            }
            continue;
        }
        const SideOutcome old_side = QVT_TRY(resolve_endpoint(member, comparison.old_side, snapshots, explicit_selection));
        // An exclusion on the old side ends the work on this member before the new side is
        // resolved, so a member is excluded at most once.
        if (const auto* excluded = std::get_if<ExcludedTarget>(&old_side)) {
            plan.excluded.push_back(*excluded);
            continue;
        }
        const SideOutcome new_side = QVT_TRY(resolve_endpoint(member, comparison.new_side, snapshots, explicit_selection));
        if (const auto* excluded = std::get_if<ExcludedTarget>(&new_side)) {
            plan.excluded.push_back(*excluded);
            continue;
        }
        const auto& old_resolved = std::get<ResolvedSide>(old_side);
        const auto& new_resolved = std::get<ResolvedSide>(new_side);
        PlannedTarget planned;
        planned.scope = PlanScope::of(member);
        planned.comparison = {old_resolved.revision, new_resolved.revision, comparison.merge_base, comparison.kind};
        planned.old_snapshot = old_resolved.snapshot_id;
        planned.new_snapshot = new_resolved.snapshot_id;
        members.push_back(std::move(planned));
    }
    // A new PlannedTarget has the root as its scope by default, so none is set here. The prefixes
    // cover every active member, selected or not, which keeps member paths from being diffed as
    // part of the root.
    if (root_planned) {
        PlannedTarget root_target;
        for (const records::ManifestMember* member : framework::active_members(manifest.members)) {
            root_target.exclude_prefixes.push_back(member->path);
        }
        root_target.exclude_prefixes.emplace_back(".qvt");
        root_target.exclude_prefixes.emplace_back("qvt.conf/.tmp");
        // No snapshot side gets this far, since one would have cleared root_planned; an empty
        // result here means the side was left out of the comparison.
        auto revision_text = [](const std::optional<Endpoint>& side) -> std::optional<std::string> {
            if (side && !side->is_snapshot()) return side->text;
            return std::nullopt;
        };
        root_target.comparison = {revision_text(comparison.old_side), revision_text(comparison.new_side),
                                  comparison.merge_base, comparison.kind};
        plan.targets.push_back(std::move(root_target));
    }
    for (PlannedTarget& member : members) {
        plan.targets.push_back(std::move(member));
    }
    if (!pathspecs.empty()) {
        QVT_TRY(intersect_pathspecs(manifest, root, caller, pathspecs, oracle, plan.targets));
    }
    return plan;
}

// {"v1", "v2"} gives 'v1', 'v2' with the quotes included; an empty list gives an empty string.
std::string quote_names(const std::vector<std::string>& names) {
    std::string out;
    for (const std::string& name : names) {
        if (!out.empty()) out += ", ";
        out += "'" + name + "'";
    }
    return out;
}

// Compares whole names, with no pattern matching. The result keeps the order of `tags`, which the
// exclusion message then follows.
model::Result<std::vector<std::string>> missing_exact_local_tags(const git::GitReader& git, const fs::path& directory,
                                                                const std::vector<std::string>& tags) {
    const std::vector<std::string> local = QVT_TRY(git.tag_list(directory.string()));
    const std::set<std::string> present(local.begin(), local.end());
    std::vector<std::string> missing;
    for (const std::string& tag : tags) {
        if (!present.contains(tag)) missing.push_back(tag);
    }
    return missing;
}

// `found` runs parallel to `tags` and must be at least as long. The two failures differ: a tag
// that no target holds is named first, and only when each tag exists somewhere can the second
// report that no single target holds them all.
model::Result<void> validate_exact_tag_narrowing(const std::vector<std::string>& tags, const std::vector<bool>& found,
                                                 std::size_t kept, const std::string& command) {
    for (std::size_t index = 0; index < tags.size(); ++index) {
        if (!found[index]) {
            return fail(ErrorCode::TagNotFound,
                        "local tag '" + tags[index] + "' was not found in any selected " + command + " target");
        }
    }
    if (kept == 0) {
        return fail(ErrorCode::TagNotFound,
                    "no selected " + command + " target contains all requested local tags " + quote_names(tags));
    }
    return {};
}

// With tags v1 and v2, a target holding both is kept and one holding only v1 is excluded for v2.
// If one target has only v1 and another only v2, both tags are found but nothing is kept, and the
// call fails. After an error the plan should be discarded, as kept targets may already have been
// moved out of it.
model::Result<void> narrow_plan_to_exact_tags(const git::GitReader& git, const fs::path& root, DiffPlan& plan,
                                              const std::vector<std::string>& tags) {
    std::vector<bool> found(tags.size(), false);
    std::vector<PlannedTarget> kept;
    std::vector<ExcludedTarget> excluded;
    for (PlannedTarget& target : plan.targets) {
        const fs::path directory = target.scope.root ? root : root / target.scope.path;
        auto missing = missing_exact_local_tags(git, directory, tags);
        if (!missing) {
            // A failed tag listing stops the narrowing instead of excluding the target, because
            // its tags are then unknown, not absent.
            return std::unexpected(target.scope.root
                                       ? std::move(missing).error().with_member("@root", ".")
                                       : std::move(missing).error().with_member(target.scope.id, target.scope.path));
        }
        for (std::size_t index = 0; index < tags.size(); ++index) {
            // Counts tags from targets that end up excluded as well, so a tag is reported as not
            // found only if no target has it.
            if (std::find(missing->begin(), missing->end(), tags[index]) == missing->end()) found[index] = true;
        }
        if (missing->empty()) {
            kept.push_back(std::move(target));
            continue;
        }
        const std::string label = target.scope.root
                                      ? std::string("workspace root '@root' at '.'")
                                      : "member '" + target.scope.id + "' at '" + target.scope.path + "'";
        excluded.push_back(ExcludedTarget{target.scope, std::nullopt,
                                          label + " does not contain local " + (missing->size() == 1 ? "tag" : "tags") +
                                              " " + quote_names(*missing),
                                          protocol::DiffExclusionReason::MissingLocalTags});
    }
    // Must run before the plan is updated, so that a plan emptied by the tags becomes an error and
    // not a diff of nothing.
    QVT_TRY(validate_exact_tag_narrowing(tags, found, kept.size(), "diff"));
    plan.targets = std::move(kept);
    for (ExcludedTarget& target : excluded) plan.excluded.push_back(std::move(target));
    return {};
}

}  // namespace qvt::commands::diff
