/*
 * Turns the options, operands and paths of a log request into one opened history per repository
 * that remains. The work flows through a list of target plans: selection creates them, the
 * snapshot and lock check may mark them degraded, path routing gives them pathspecs or drops them,
 * and tag narrowing drops more. Each step takes the list by value and hands back the new one, so
 * their order decides what later steps see. Lock and snapshots are loaded once and shared by the
 * check and by the opening of every history.
 */
#include "commands/log/request.hpp"


#include <algorithm>
#include <map>

#include "commands/diff/classify.hpp"
#include "commands/diff/plan.hpp"
#include "commands/framework/invocation.hpp"
#include "commands/framework/membership_checks.hpp"
#include "commands/framework/pathspec_routing.hpp"
#include "records/store.hpp"

namespace qvt::commands::log {

namespace fs = std::filesystem;
namespace cl = qvt::commit_log;
using model::ErrorCode;

namespace {

// A pathspec cut in two: `prefix` followed by `body` is always the text that was given, so the
// magic can be put back unchanged after the body has been routed.
struct PathForm {
    std::string prefix;
    bool top = false;
    bool exclude = false;
    std::string body;
};

// Git's pathspec magic: the prefix is kept on the routed text, the body is routed.
PathForm split_magic(const std::string& text) {
    PathForm form;
    if (text.size() >= 2 && text.starts_with(":(")) {
        // A `:(` without a closing parenthesis is not taken as magic: control falls to the end,
        // where the whole text becomes the body.
        const std::size_t close = text.find(')', 2);
        if (close != std::string::npos) {
            form.prefix = text.substr(0, close + 1);
            form.body = text.substr(close + 1);
            std::size_t start = 2;
            // Walks the comma-separated words up to `close`. For `:(top,exclude)src`, `close` is
            // 13: the first pass reads `top` from 2 to 5, the second finds no further comma, uses
            // 13 and reads `exclude`, and `start` becomes 14, which ends the loop. Other words
            // stay in the prefix without setting a flag.
            while (start <= close) {
                std::size_t comma = text.find(',', start);
                if (comma == std::string::npos || comma > close) comma = close;
                const std::string word = text.substr(start, comma - start);
                form.top = form.top || word == "top" || word == "/";
                form.exclude = form.exclude || word == "exclude" || word == "^" || word == "!";
                start = comma + 1;
            }
            return form;
        }
    } else if (text.size() >= 2 && (text.starts_with(":!") || text.starts_with(":^"))) {
        form.prefix = text.substr(0, 2);
        form.exclude = true;
        form.body = text.substr(2);
        return form;
    } else if (text.size() >= 2 && text.starts_with(":/")) {
        form.prefix = ":/";
        form.top = true;
        form.body = text.substr(2);
        return form;
    }
    form.body = text;
    return form;
}

}  // namespace

// Absent options give default filters. Otherwise the times are parsed before the patterns, and the
// first one that does not parse or compile fails the request.
model::Result<cl::CommitLogFilters> request_filters(const protocol::LogRequest& request) {
    cl::CommitLogFilters filters;
    if (!request.options) {
        return filters;
    }
    const protocol::LogOptions& options = *request.options;
    if (options.since) filters.since = QVT_TRY(cl::filter::parse_filter_time(*options.since));
    if (options.until) filters.until = QVT_TRY(cl::filter::parse_filter_time(*options.until));
    filters.author = QVT_TRY(cl::filter::compile("--author", options.author_pattern));
    filters.message = QVT_TRY(cl::filter::compile("--grep", options.message_pattern));
    filters.no_merges = options.no_merges.value_or(false);
    filters.first_parent = options.first_parent.value_or(false);
    return filters;
}

model::Result<std::vector<cl::TargetPlan>> selected_plans(const std::vector<framework::SelectedTarget>& targets,
                                                          const fs::path& root,
                                                          const framework::MemberCheckouts& checkouts) {
    std::vector<cl::TargetPlan> plans;
    plans.reserve(targets.size());
    for (const framework::SelectedTarget& selected : targets) {
        cl::TargetPlan plan;
        if (selected.is_root()) {
            plan.target = {std::string(cl::root_target_id), ".", records::ArtifactSourceKind::Git};
            plan.directory = root;
        } else {
            // The member's path stored here is the key by which `route_pathspecs` later finds this
            // plan's pathspecs, so both must use the manifest's spelling.
            plan.target = {selected.member->id, selected.member->path, selected.member->type};
            plan.directory = QVT_TRY(checkouts.confined(*selected.member));
        }
        plans.push_back(std::move(plan));
    }
    return plans;
}

// Only ranges count. A single operand spelled like the lock endpoint does not cause the lock to be
// read, which agrees with `validate_selected_operands` refusing the lock for single operands.
bool uses_lock_endpoint(const std::vector<qvt::diff::ParsedRevisionArg>& operands) {
    return std::any_of(operands.begin(), operands.end(), [](const qvt::diff::ParsedRevisionArg& operand) {
        const auto* range = std::get_if<qvt::diff::RangeArg>(&operand);
        const auto is_lock = [](const qvt::diff::Endpoint& e) {
            return e.is_snapshot() && e.text == cl::lock_endpoint_id;
        };
        return range != nullptr && (is_lock(range->from) || is_lock(range->to));
    });
}

// Collects the ids to load, without duplicates and in order of first appearance: a range from A to
// B followed by a single A gives A, B. The lock's id is left out for range ends, which mean the
// lock itself, but kept for a single operand, where it is an ordinary snapshot id.
std::vector<std::string> snapshot_ids(const std::vector<qvt::diff::ParsedRevisionArg>& operands) {
    std::vector<std::string> ids;
    const auto add = [&](const qvt::diff::Endpoint& endpoint, bool lock_counts) {
        if (!endpoint.is_snapshot() || (!lock_counts && endpoint.text == cl::lock_endpoint_id)) return;
        if (std::find(ids.begin(), ids.end(), endpoint.text) == ids.end()) ids.push_back(endpoint.text);
    };
    for (const qvt::diff::ParsedRevisionArg& operand : operands) {
        if (const auto* single = std::get_if<qvt::diff::Endpoint>(&operand)) {
            add(*single, true);
        } else {
            const auto& range = std::get<qvt::diff::RangeArg>(operand);
            add(range.from, false);
            add(range.to, false);
        }
    }
    return ids;
}

// Checks that every snapshot or lock endpoint has a recorded commit for each target. A target
// without one is not removed: it keeps its place with a degradation, so the other repositories can
// still be logged.
std::vector<cl::TargetPlan> validate_selected_operands(std::vector<cl::TargetPlan> plans,
                                                       const std::vector<qvt::diff::ParsedRevisionArg>& operands,
                                                       const std::vector<records::SnapshotArtifact>& snapshots,
                                                       const records::LockArtifact* lock) {
    for (cl::TargetPlan& plan : plans) {
        const auto check = [&](const qvt::diff::Endpoint& endpoint, bool lock_allowed) -> bool {
            // Revisions that are not snapshots pass here unexamined.
            if (!endpoint.is_snapshot()) return true;
            auto commit = cl::recorded_commit(plan.target, endpoint, snapshots, lock, lock_allowed);
            if (commit) return true;
            plan.degradation = std::move(commit).error();
            return false;
        };
        for (const qvt::diff::ParsedRevisionArg& operand : operands) {
            if (const auto* single = std::get_if<qvt::diff::Endpoint>(&operand)) {
                // The first endpoint that fails ends the check for this plan, so its degradation
                // describes the earliest problem in operand order.
                if (!check(*single, false)) break;
            } else {
                const auto& range = std::get<qvt::diff::RangeArg>(operand);
                if (!check(range.from, true) || !check(range.to, true)) break;
            }
        }
    }
    return plans;
}

// Keeps the repositories that hold all the tags. `found` is tracked apart from `kept`, so that the
// final validation can tell a tag that exists nowhere from tags that never occur together in one
// repository.
model::Result<std::vector<cl::TargetPlan>> narrow_to_exact_tags(const git::GitReader& git,
                                                                std::vector<cl::TargetPlan> plans,
                                                                const std::vector<std::string>& tags) {
    std::vector<bool> found(tags.size(), false);
    std::size_t kept = 0;
    std::size_t failures = 0;
    std::vector<cl::TargetPlan> remaining;
    for (cl::TargetPlan& plan : plans) {
        // Targets that are not Git repositories drop out without a degradation.
        if (plan.target.kind != records::ArtifactSourceKind::Git) {
            continue;
        }
        auto missing = commands::diff::missing_exact_local_tags(git, plan.directory, tags);
        if (!missing) {
            ++failures;
            // A repository whose tags cannot be read stays in the result as degraded but does not
            // count as kept.
            plan.degradation = cl::record(plan.target, cl::CommitLogDegradationReason::RepositoryUnavailable,
                                          std::nullopt, "could not inspect local tags: " + missing.error().message());
            remaining.push_back(std::move(plan));
            continue;
        }
        // A tag counts as found even when its repository is then dropped. With tags v1 and v2 and
        // a repository holding only v1, `missing` is v2, `found` becomes true, false, and the plan
        // is not kept.
        for (std::size_t index = 0; index < tags.size(); ++index) {
            if (std::find(missing->begin(), missing->end(), tags[index]) == missing->end()) found[index] = true;
        }
        if (missing->empty()) {
            ++kept;
            remaining.push_back(std::move(plan));
        }
    }
    // When nothing matched but some repository could not be read, the tags may be in that one. The
    // degraded plans are therefore returned before the validation can judge the tags.
    if (kept == 0 && failures > 0) {
        return remaining;
    }
    QVT_TRY(commands::diff::validate_exact_tag_narrowing(tags, found, kept, "log"));
    return remaining;
}

model::Result<std::vector<cl::TargetPlan>> route_pathspecs(const fs::path& root,
                                                           const std::vector<std::string>& member_paths,
                                                           const fs::path& base, const std::vector<std::string>& paths,
                                                           std::vector<cl::TargetPlan> plans) {
    // Without paths nothing is narrowed: all plans stay, with no pathspecs.
    if (paths.empty()) {
        return plans;
    }
    bool root_touched = false;
    std::vector<std::string> root_list;
    std::map<std::string, std::vector<std::string>> member_lists;
    std::vector<std::string> root_exclusions;
    for (const std::string& text : paths) {
        const PathForm form = split_magic(text);
        fs::path chosen = base;
        // Top magic is anchored at the repository that holds the starting directory, not always at
        // the workspace root. From `libs/a/src` with a member at `libs/a`, `:/x` starts at
        // `libs/a`; outside the members it starts at the workspace root.
        if (form.top) {
            const fs::path inside = framework::strip_prefix(root, base).value_or(base);
            const std::optional<std::string> owner = framework::owning_member(member_paths, inside);
            chosen = owner ? root / *owner : root;
        }
        // An empty body, as in a bare `:/`, stands for the chosen directory itself.
        const fs::path relative =
            QVT_TRY(framework::workspace_relative_operand(root, chosen, form.body.empty() ? fs::path(".") : fs::path(form.body)));
        const framework::RoutedPath routed = framework::route_workspace_path(member_paths, relative);
        std::string routed_text = form.prefix + routed.pathspec;
        if (!routed.member_path) {
            root_touched = true;
            root_list.push_back(std::move(routed_text));
            if (form.exclude) {
                // An exclusion owned by the root is remembered as it was written, for the member
                // lists completed after this loop.
                root_exclusions.push_back(form.prefix + form.body);
            } else {
                // A path owned by the root may still contain members. For `libs` and a member at
                // `libs/a`, the member receives `.`, its whole tree, because the root's own
                // pathspec does not reach into another repository.
                for (const std::string& member : member_paths) {
                    if (framework::strip_prefix(relative, fs::path(member))) {
                        member_lists[member].emplace_back(".");
                    }
                }
            }
        } else {
            member_lists[*routed.member_path].push_back(std::move(routed_text));
        }
    }
    // Runs after the loop so that an exclusion applies wherever it stood among the paths. It
    // extends only lists that already exist: an exclusion owned by the root does not bring a
    // member in by itself.
    for (auto& [member, list] : member_lists) {
        list.insert(list.end(), root_exclusions.begin(), root_exclusions.end());
    }
    std::vector<cl::TargetPlan> kept;
    // Sorting and removing duplicates makes the pathspecs independent of the order of the
    // arguments; `.` can also have been added several times for one member.
    const auto sorted = [](std::vector<std::string> list) {
        std::sort(list.begin(), list.end());
        list.erase(std::unique(list.begin(), list.end()), list.end());
        return list;
    };
    for (cl::TargetPlan& plan : plans) {
        if (plan.degradation) {
            kept.push_back(std::move(plan));
        } else if (plan.target.id == cl::root_target_id) {
            if (root_touched) {
                plan.pathspecs = sorted(root_list);
                kept.push_back(std::move(plan));
            }
        } else if (const auto list = member_lists.find(plan.target.path); list != member_lists.end()) {
            plan.pathspecs = sorted(list->second);
            kept.push_back(std::move(plan));
        }
    }
    return kept;
}

model::Result<CommitLogHistories> open_request_histories(const filesystem::FileSystem& file_system,
                                                         const git::GitReader& git,
                                                         const fs::path& current_directory,
                                                         const protocol::LogRequest& request) {
    // The filters are built first, so a bad time or pattern is reported before the workspace is
    // looked up.
    const cl::CommitLogFilters filters = QVT_TRY(request_filters(request));
    const fs::path base = QVT_TRY(framework::invocation_start(current_directory, request.meta));
    const fs::path root = QVT_TRY(framework::resolve_request_workspace_root(current_directory, request.meta));
    // The normalized pair serves only to classify and route paths; records and checkouts are still
    // read through `root`.
    const auto [routing_root, routing_base] = framework::normalize_routing_bases(root, base);
    const records::ManifestArtifact manifest = QVT_TRY(records::store::read_manifest_in(file_system, root));
    QVT_TRY(framework::assert_workspace_id(manifest, request.meta.workspace));

    const bool tagged = request.tagged.value_or(false);
    std::vector<qvt::diff::ParsedRevisionArg> operands;
    std::vector<std::string> tags;
    std::vector<std::string> paths;
    // In tagged mode the operands yield revisions and tags but no paths; paths can then come only
    // from `request.pathspecs`.
    if (tagged) {
        qvt::diff::TaggedRevisionArgs parsed = QVT_TRY(qvt::diff::parse_tagged_revision_args(request.operands));
        operands = std::move(parsed.args);
        tags = std::move(parsed.tags);
    } else {
        const commands::diff::RevContext context{commands::diff::candidate_repos(git, root, manifest), routing_base,
                                                 routing_root, commands::diff::repository_rev_resolver(git)};
        commands::diff::ClassifiedOperands classified =
            QVT_TRY(commands::diff::classify_operands_for_command(request.operands, context, "qvt log"));
        std::vector<std::string> identifiers;
        // The list of snapshot ids is fetched only when some revision contains `+`; otherwise
        // parsing gets an empty list and that read is saved.
        if (std::any_of(classified.revisions.begin(), classified.revisions.end(),
                        [](const std::string& text) { return text.find('+') != std::string::npos; })) {
            identifiers = QVT_TRY(records::store::snapshot_ids_for_operand_parsing(root));
        }
        for (const std::string& revision : classified.revisions) {
            operands.push_back(QVT_TRY(qvt::diff::parse_revision_arg_with_snapshot_ids(revision, identifiers)));
        }
        paths = std::move(classified.paths);
    }
    paths.insert(paths.end(), request.pathspecs.begin(), request.pathspecs.end());

    std::optional<records::LockArtifact> lock;
    // The lock is read only when a range names it, and it must carry the manifest's workspace id,
    // or commits recorded for another workspace could be used.
    if (uses_lock_endpoint(operands)) {
        lock = QVT_TRY(records::store::read_lock_in(file_system, root));
        if (lock->workspace_id != manifest.workspace.id) {
            return model::fail(ErrorCode::SourceIdentityMismatch,
                               "workspace manifest and lock identify different workspaces");
        }
    }
    const std::vector<records::SnapshotArtifact> snapshots =
        QVT_TRY(commands::diff::read_referenced_snapshots(file_system, root, manifest.workspace.id, snapshot_ids(operands)));
    const std::vector<framework::SelectedTarget> targets =
        QVT_TRY(framework::resolve_action_targets(manifest, request.meta.selection, protocol::ActionKind::Log));
    std::vector<cl::TargetPlan> plans =
        QVT_TRY(selected_plans(targets, root, framework::MemberCheckouts(file_system, git, root, manifest)));
    // Points into `lock`, which lives until the histories have been opened below; null means that
    // no operand needed the lock.
    const records::LockArtifact* lock_pointer = lock ? &*lock : nullptr;
    // Must come before routing: a plan marked degraded here is then kept by `route_pathspecs` even
    // if no path touches it.
    plans = validate_selected_operands(std::move(plans), operands, snapshots, lock_pointer);
    std::vector<std::string> member_paths;
    // All active members are listed, not just the selected ones. Otherwise a path inside an
    // unselected member would be routed to the root.
    for (const records::ManifestMember* member : framework::active_members(manifest.members)) {
        member_paths.push_back(member->path);
    }
    plans = QVT_TRY(route_pathspecs(routing_root, member_paths, routing_base, paths, std::move(plans)));
    // Narrowing comes last, so tags are looked up only in repositories that the paths have left in
    // the list.
    if (tagged) {
        plans = QVT_TRY(narrow_to_exact_tags(git, std::move(plans), tags));
    }

    CommitLogHistories result;
    for (const cl::TargetPlan& plan : plans) {
        result.histories.push_back(cl::open_history(plan, operands, snapshots, lock_pointer, filters));
    }
    result.has_range_operand = std::any_of(
        operands.begin(), operands.end(),
        [](const qvt::diff::ParsedRevisionArg& op) { return std::holds_alternative<qvt::diff::RangeArg>(op); });
    result.strict = request.options && request.options->fail_on_degradation.value_or(false);
    return result;
}

}  // namespace qvt::commands::log
