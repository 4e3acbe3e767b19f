/*
 * Answers a diff request across the workspace's repositories. The operands become one comparison
 * and a list of pathspecs, from which a plan of targets is made; each target is then diffed in its
 * own repository, and the results are projected into file rows, summaries and, for some formats,
 * an output log. Targets, results and rows stay in plan order throughout, and the later steps pair
 * them by position alone. The log step consumes the open repositories and the printed bytes, so it
 * has to come last.
 */
#include "commands/diff/handle_diff.hpp"

#include <algorithm>

#include "commands/diff/classify.hpp"
#include "commands/diff/plan.hpp"
#include "commands/framework/invocation.hpp"
#include "commands/framework/membership_checks.hpp"
#include "diff/options.hpp"
#include "diff/output.hpp"
#include "diff/render.hpp"
#include "git/diff_repository.hpp"
#include "git/repository_support.hpp"
#include "records/store.hpp"
#include "runtime/transport_settings.hpp"

namespace qvt::commands::diff {

namespace fs = std::filesystem;
namespace d = qvt::diff;
using model::ErrorCode;

namespace {

// What one planned target yields, kept from its diff until the response and the log are built. The
// repository and the printed bytes are moved out by build_producer_targets, after which only the
// other fields may be read.
struct RepoResult {
    fs::path directory;
    // Opened once for the manifest, then handed to the producer.
    std::optional<d::DiffRepository> repository;
    // The request's shared options with this target's own pathspecs put in.
    git::GitDiffInputs options;
    git::GitResolvedComparison comparison;
    git::GitDiffManifest manifest;
    // Each manifest entry's printed bytes, when the log's print came out of the manifest's own pass.
    std::optional<std::vector<std::string>> printed;
    d::RenderOptions render;
    PlanScope scope;
};

protocol::DiffFileStatus wire_status(git::GitDiffStatus status) {
    switch (status) {
        case git::GitDiffStatus::Added: return protocol::DiffFileStatus::Added;
        case git::GitDiffStatus::Modified: return protocol::DiffFileStatus::Modified;
        case git::GitDiffStatus::Deleted: return protocol::DiffFileStatus::Deleted;
        case git::GitDiffStatus::Renamed: return protocol::DiffFileStatus::Renamed;
        case git::GitDiffStatus::TypeChanged: return protocol::DiffFileStatus::TypeChanged;
        case git::GitDiffStatus::Conflicted: return protocol::DiffFileStatus::Conflicted;
    }
    // Reached only by a value outside the enumerators, which is reported as a modification.
    return protocol::DiffFileStatus::Modified;
}

// Drops the root's entries that lie at or below an excluded prefix, then brings the totals in
// line. Kept entries are moved forward in place and keep their order: if the middle one of three
// is excluded, entry 2 moves to slot 1 and both lists shrink to 2. `printed`, when present, must
// have one element per entry on the way in, and still has on the way out.
void filter_root_deltas(git::GitDiffManifest& manifest, std::optional<std::vector<std::string>>& printed,
                        const std::vector<std::string>& prefixes) {
    const auto excluded = [&](const git::GitDiffEntry& entry) {
        // The new path decides where there is one, so a rename is judged by its destination; a
        // deletion falls back to the old path. The conditional makes a temporary string, which the
        // reference keeps alive.
        const std::string& path = entry.new_path ? *entry.new_path : entry.old_path.value_or("");
        return std::any_of(prefixes.begin(), prefixes.end(), [&](const std::string& prefix) {
            // The slash test keeps the match on whole path parts: prefix "libs/a" excludes
            // "libs/a" and "libs/a/x.c" but not "libs/ab/x.c".
            return path == prefix || (path.starts_with(prefix) && path.size() > prefix.size() && path[prefix.size()] == '/');
        });
    };
    std::size_t kept = 0;
    for (std::size_t index = 0; index < manifest.entries.size(); ++index) {
        if (excluded(manifest.entries[index])) {
            continue;
        }
        // Skipped while nothing has been dropped yet, since an entry would be moved onto itself.
        if (kept != index) {
            manifest.entries[kept] = std::move(manifest.entries[index]);
            if (printed) (*printed)[kept] = std::move((*printed)[index]);
        }
        ++kept;
    }
    manifest.entries.resize(kept);
    if (printed) printed->resize(kept);
    // The totals still count the dropped entries, so they are summed afresh. An entry without line
    // counts adds 0.
    manifest.additions = 0;
    manifest.deletions = 0;
    for (const git::GitDiffEntry& entry : manifest.entries) {
        manifest.additions += entry.additions.value_or(0);
        manifest.deletions += entry.deletions.value_or(0);
    }
}

// `print`: the request's log is wanted, in patch or raw form.
enum class LogPrint : std::uint8_t { None, Patch, Raw };

model::Result<RepoResult> diff_one_target_unnamed(const fs::path& root, const PlannedTarget& target,
                                                  const git::GitDiffInputs& backend_options,
                                                  const protocol::DiffOptions& options, LogPrint print);

// A revision that one repository cannot resolve (HEAD~1 of a first commit) fails there alone: the
// error says which.
model::Result<RepoResult> diff_one_target(const fs::path& root, const PlannedTarget& target,
                                          const git::GitDiffInputs& backend_options,
                                          const protocol::DiffOptions& options, LogPrint print) {
    auto result = diff_one_target_unnamed(root, target, backend_options, options, print);
    if (!result) {
        // The root has no member id, so its errors carry the fixed name "@root" and the path ".".
        return std::unexpected(target.scope.root ? std::move(result).error().with_member("@root", ".")
                                                 : std::move(result).error().with_member(target.scope.id,
                                                                                         target.scope.path));
    }
    return result;
}

// Opens the target's repository, resolves the comparison there and builds the manifest. The render
// settings are filled in before the manifest because print_manifest uses them in the same pass;
// changing them afterwards would not alter bytes already printed.
model::Result<RepoResult> diff_one_target_unnamed(const fs::path& root, const PlannedTarget& target,
                                                  const git::GitDiffInputs& backend_options,
                                                  const protocol::DiffOptions& options, LogPrint print) {
    RepoResult result;
    result.directory = target.scope.root ? root : root / target.scope.path;
    result.repository = QVT_TRY(d::DiffRepository::open(result.directory.string()));
    result.options = backend_options;
    result.options.pathspecs = target.pathspecs;
    // The no-prefix option wins over custom prefixes. If just one custom prefix is given, the
    // other keeps its usual value: a source prefix of "x/" alone gives "x/" and "b/".
    if (options.no_prefix.value_or(false)) {
        result.render.scope.prefix.kind = d::PrefixPolicy::Kind::NoPrefix;
    } else if (options.src_prefix || options.dst_prefix) {
        result.render.scope.prefix = {d::PrefixPolicy::Kind::Custom, options.src_prefix.value_or("a/"),
                                      options.dst_prefix.value_or("b/")};
    }
    // Empty for the root, so its paths get no member directory in front.
    result.render.scope.scope_path = target.scope.root ? std::string() : d::trim_slashes(target.scope.path);
    result.render.line_prefix = options.line_prefix;
    result.render.null_terminated = options.nul_terminated.value_or(false);
    result.render.binary = options.binary.value_or(false);
    result.comparison = QVT_TRY(result.repository->resolve(target.comparison));
    if (print == LogPrint::None) {
        result.manifest = QVT_TRY(result.repository->manifest(result.comparison, result.options));
    } else {
        // The log's bytes come from the pass that counts the lines: each file is read and diffed once.
        d::PrintedManifest printed = QVT_TRY(d::print_manifest(*result.repository, result.comparison,
                                                               result.options, result.render, print == LogPrint::Raw));
        result.manifest = std::move(printed.manifest);
        result.printed = std::move(printed.printed);
    }
    // Runs after printing, which is why the printed bytes are filtered together with the entries.
    // Members' manifests are left whole.
    if (target.scope.root) {
        filter_root_deltas(result.manifest, result.printed, target.exclude_prefixes);
    }
    result.scope = target.scope;
    return result;
}

// Turns a repository-relative entry into a wire row whose paths are joined to the target's scope
// path. Values the entry lacks stay unset in the row, so "not known" remains distinct from zero;
// `binary` is set only when true.
protocol::DiffFileEntry project_entry(const git::GitDiffEntry& entry, const protocol::DiffRepoScope& scope,
                                      const std::string& scope_path, std::string file_id) {
    protocol::DiffFileEntry row;
    row.file_id = std::move(file_id);
    row.scope = scope;
    row.status = wire_status(entry.status);
    if (entry.old_path) row.old_path = d::join_nonempty(scope_path, *entry.old_path);
    if (entry.new_path) row.new_path = d::join_nonempty(scope_path, *entry.new_path);
    if (entry.old_mode) row.old_mode = *entry.old_mode;
    if (entry.new_mode) row.new_mode = *entry.new_mode;
    if (entry.similarity) row.similarity = *entry.similarity;
    if (entry.additions) row.insertions = static_cast<std::int64_t>(*entry.additions);
    if (entry.deletions) row.deletions = static_cast<std::int64_t>(*entry.deletions);
    if (entry.binary) row.binary = true;
    return row;
}

protocol::DiffRepoSummary repo_summary(const protocol::DiffRepoScope& scope, const git::GitDiffManifest& manifest) {
    protocol::DiffRepoSummary summary;
    summary.scope = scope;
    summary.has_changes = !manifest.entries.empty();
    summary.files_changed = static_cast<std::int64_t>(manifest.entries.size());
    summary.insertions = static_cast<std::int64_t>(manifest.additions);
    summary.deletions = static_cast<std::int64_t>(manifest.deletions);
    summary.entry_count = summary.files_changed;
    return summary;
}

// Adds up the repositories' rows. `any_change` comes from the caller and is not checked against
// the rows. The rows are moved into the summary last, since the count and the loop still read
// them.
protocol::DiffSummary summary_of(std::vector<protocol::DiffRepoSummary> rows, bool any_change) {
    protocol::DiffSummary summary;
    summary.has_changes = any_change;
    summary.repository_count = static_cast<std::int64_t>(rows.size());
    for (const protocol::DiffRepoSummary& row : rows) {
        summary.changed_repository_count += row.has_changes ? 1 : 0;
        summary.files_changed += row.files_changed;
        summary.insertions += row.insertions;
        summary.deletions += row.deletions;
    }
    summary.repositories = std::move(rows);
    return summary;
}

protocol::ResponseEnvelope envelope(const protocol::DiffRequest& request) {
    protocol::ResponseEnvelope out;
    out.meta.request_id = request.meta.request_id;
    out.meta.schema_version = request.meta.schema_version;
    out.meta.action = protocol::ActionKind::Diff;
    out.meta.aggregate_status = protocol::AggregateStatus::Ok;
    return out;
}

// Pairs plan targets with results by index and adds the tree ids the comparison resolved to. A
// target beyond the end of the results is still listed, without those ids.
std::vector<protocol::DiffParsedTarget> resolved_parsed_targets(const DiffPlan& plan,
                                                                const std::vector<RepoResult>& results) {
    std::vector<protocol::DiffParsedTarget> out;
    for (std::size_t index = 0; index < plan.targets.size(); ++index) {
        protocol::DiffParsedTarget wire = planned_to_wire(plan.targets[index]);
        if (index < results.size()) {
            wire.old_tree = results[index].comparison.old_id;
            wire.new_tree = results[index].comparison.new_id;
            wire.merge_base_tree = results[index].comparison.merge_base;
        }
        out.push_back(std::move(wire));
    }
    return out;
}

// Deals the flat list of file rows back out to the repositories they came from. One cursor runs
// across all targets: with 2 entries in the first and 1 in the second, rows 0 and 1 go to the
// first and row 2 to the second. `rows` must therefore have been built from these same results in
// the same order.
model::Result<std::vector<d::ProducerTarget>> build_producer_targets(std::vector<RepoResult>& results,
                                                                      const std::vector<protocol::DiffFileEntry>& rows) {
    std::vector<d::ProducerTarget> targets;
    std::size_t next_row = 0;
    for (RepoResult& result : results) {
        // Takes the open repository out of the result, so this function can run only once on a
        // given list.
        d::ProducerTarget target(std::move(*result.repository));
        target.options = result.options;
        target.render = result.render;
        target.comparison = result.comparison;
        target.scope = result.scope.to_wire();
        target.printed = std::move(result.printed);
        for (const git::GitDiffEntry& entry : result.manifest.entries) {
            // Running out of rows means the two lists no longer match. Failing here avoids reading
            // past the end of `rows`.
            if (next_row >= rows.size()) {
                return model::fail(ErrorCode::InternalError, "file projection aligns with manifest order");
            }
            target.entries.push_back(d::ProducerEntry{entry, rows[next_row++]});
        }
        targets.push_back(std::move(target));
    }
    return targets;
}

}  // namespace

// Numbers an entry within its repository, as in "@root#0" or "core#2" for a member with id "core".
// The index restarts at 0 for each target, so the name in front is what keeps ids from different
// repositories apart.
std::string make_file_id(const protocol::DiffRepoScope& scope, std::size_t index) {
    const std::string name = scope.root.value_or(false) ? std::string("@root") : scope.member_id.value_or("");
    return name + "#" + std::to_string(index);
}

// Runs in stages: check the workspace and options, read the operands, plan, diff each target, then
// build the response. The workspace checks come before any operand is resolved, because resolving
// reads the members' repositories.
model::Result<DiffOutcome> handle_diff(const filesystem::FileSystem& file_system, const git::GitReader& git,
                                       const protocol::DiffRequest& request,
                                       const fs::path& caller_dir,
                                       d::DiffLogRegistry& registry) {
    const fs::path base = QVT_TRY(framework::invocation_start(caller_dir, request.meta));
    const fs::path root = QVT_TRY(framework::resolve_request_workspace_root(caller_dir, request.meta));
    // The normalised pair serves the routing of operands and pathspecs, while `root` itself is
    // used to open repositories and read records.
    const auto [routing_root, routing_caller] = framework::normalize_routing_bases(root, base);
    const records::ManifestArtifact manifest = QVT_TRY(records::store::read_manifest_in(file_system, root));
    QVT_TRY(framework::assert_workspace_id(manifest, request.meta.workspace));
    // Revisions and paths are resolved in every member's repository: none is read through a link
    // that leads out of its place.
    QVT_TRY(framework::refuse_unconfined_members(file_system, git, root, manifest));
    const protocol::DiffOptions options = request.options.value_or(protocol::DiffOptions{});
    QVT_TRY(d::reject_unsupported_options(options));

    const bool cached = request.cached.value_or(false);
    const bool merge_base = request.merge_base.value_or(false);
    d::ParsedComparison comparison;
    std::vector<std::string> tags;
    std::vector<std::string> path_operands;
    // Tagged operands skip the sorting into revisions and paths, so here the pathspecs come only
    // from the request's own list.
    if (request.tagged.value_or(false)) {
        d::TaggedComparison tagged = QVT_TRY(d::parse_tagged_comparison(request.operands, cached, merge_base));
        comparison = std::move(tagged.comparison);
        tags = std::move(tagged.tags);
    } else {
        const RevContext context{candidate_repos(git, root, manifest), routing_caller, routing_root,
                                 repository_rev_resolver(git)};
        ClassifiedOperands classified = QVT_TRY(classify_operands(request.operands, context));
        std::vector<std::string> identifiers;
        const bool any_plus = std::any_of(classified.revisions.begin(), classified.revisions.end(),
                                          [](const std::string& text) { return text.find('+') != std::string::npos; });
        // The stored snapshot ids are fetched only when some revision contains a '+'; otherwise
        // the parser gets an empty list.
        if (any_plus) {
            identifiers = QVT_TRY(records::store::snapshot_ids_for_operand_parsing(root));
        }
        comparison = QVT_TRY(d::parse_comparison_with_snapshot_ids(classified.revisions, cached, merge_base, identifiers));
        path_operands = std::move(classified.paths);
    }
    const std::vector<records::SnapshotArtifact> snapshots =
        QVT_TRY(read_referenced_snapshots(file_system, root, manifest.workspace.id, comparison_snapshot_ids(comparison)));
    std::vector<std::string> pathspecs = std::move(path_operands);
    // Paths given among the operands come first, then the explicit pathspecs; both restrict the
    // diff in the same way.
    pathspecs.insert(pathspecs.end(), request.pathspecs.begin(), request.pathspecs.end());

    DiffPlan plan = QVT_TRY(plan_diff_at(manifest, request.meta.selection, comparison, routing_root, routing_caller,
                                         pathspecs, snapshots, fs_materialization_oracle(git, root)));
    // Has to happen before the diff loop, which visits whatever targets the plan holds by then.
    if (request.tagged.value_or(false)) {
        QVT_TRY(narrow_plan_to_exact_tags(git, root, plan, tags));
    }
    const git::GitDiffInputs backend_options = d::build_backend_options(options);
    const auto format = static_cast<std::uint8_t>(options.output_format.value_or(protocol::DiffOutputFormat::Patch));

    // A log is made only if the format has neither of the bits in 6 and more than a summary is
    // asked for. Format 1 gives 1 & 6 = 0 and prints raw; format 3 gives 3 & 6 = 2, so nothing is
    // printed and the log step below is skipped too.
    const bool log_wanted = options.manifest_mode != protocol::DiffManifestMode::SummaryOnly && (format & 6) == 0;
    const LogPrint print = !log_wanted ? LogPrint::None : format == 1 ? LogPrint::Raw : LogPrint::Patch;

    runtime::ensure_server_timeout();
    std::vector<RepoResult> results;
    for (const PlannedTarget& target : plan.targets) {
        // Appending in plan order is what lets resolved_parsed_targets match results to targets by
        // index.
        results.push_back(QVT_TRY(diff_one_target(root, target, backend_options, options, print)));
    }

    DiffOutcome outcome;
    protocol::DiffManifestResponse& response = outcome.response;
    response.envelope = envelope(request);
    response.targets = resolved_parsed_targets(plan, results);
    response.excluded = plan.excluded_targets();

    // Ends with totals alone: the response has no file rows and no log, whatever the output
    // format.
    if (options.manifest_mode == protocol::DiffManifestMode::SummaryOnly) {
        std::vector<protocol::DiffRepoSummary> rows;
        bool any_change = false;
        for (const RepoResult& result : results) {
            rows.push_back(repo_summary(result.scope.to_wire(), result.manifest));
            any_change = any_change || !result.manifest.entries.empty();
        }
        response.summary = summary_of(std::move(rows), any_change);
        return outcome;
    }

    std::vector<protocol::DiffRepoSummary> rows;
    bool any_change = false;
    for (const RepoResult& result : results) {
        const protocol::DiffRepoScope scope = result.scope.to_wire();
        for (std::size_t index = 0; index < result.manifest.entries.size(); ++index) {
            // Rows are appended target by target and entry by entry, the order
            // build_producer_targets counts on. The index is taken after the root's filtering, so
            // ids have no gaps.
            response.files.push_back(project_entry(result.manifest.entries[index], scope,
                                                   result.render.scope.scope_path, make_file_id(scope, index)));
        }
        rows.push_back(repo_summary(scope, result.manifest));
        any_change = any_change || !result.manifest.entries.empty();
    }
    response.summary = summary_of(std::move(rows), any_change);

    // The same bit test that kept the bytes from being printed above; the two must agree, or a log
    // would be started without its print. The response still has its files and summary, and no log
    // is referred to.
    if ((format & 6) != 0) {
        return outcome;
    }
    d::DiffLogRegistry::Created created = registry.create();
    auto producer_targets = build_producer_targets(results, response.files);
    if (!producer_targets) {
        // The log exists; it ends failed so that no reader of it ever waits.
        created.log.feed(d::log::Close{d::log::Failure{producer_targets.error().message(), 1}});
        return std::unexpected(std::move(producer_targets).error());
    }
    // The targets are handed over whole. The last argument tells the producer whether the log is
    // raw, by the same test that chose the print form.
    QVT_TRY(d::run_producer(created.log, std::move(*producer_targets), options.include_entries.value_or(false),
                            format == 1));
    response.output_log = protocol::DiffOutputLogRef{created.id, static_cast<protocol::DiffOutputFormat>(format), 1};
    outcome.log_id = created.id;
    return outcome;
}

// Runs the diff against the registry shared by the process, so a log can be looked up by its id
// after this call returns. Only the response is passed on; the outcome's separate log id is
// dropped, as `output_log` already carries it.
model::Result<protocol::DiffManifestResponse> handle_diff_request(const git::OperationServices& services,
                                                                  const fs::path& caller_dir,
                                                                  const protocol::DiffRequest& request,
                                                                  const std::string&) {
    DiffOutcome outcome =
        QVT_TRY(handle_diff(*services.file_system, *services.repository, request, caller_dir, d::process_log_registry()));
    return std::move(outcome.response);
}

}  // namespace qvt::commands::diff
