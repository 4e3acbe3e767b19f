/*
 * Works in two phases: each selected member is first read and turned into a plan or an error row,
 * and the manifest is touched only after the whole selection has been read. A plan holds a full
 * replacement entry and the index it belongs to, so applying it is a plain assignment. One error
 * row stops the write for the entire selection, while the rows are still returned. The lock is
 * read only to compare it with the checkout. Password warnings are emitted as events after the
 * manifest write.
 */
#include "commands/membership/repo_sync.hpp"

#include "records/member_path.hpp"
#include "records/store.hpp"
#include "git/url/url.hpp"
#include "operation/context.hpp"
#include "commands/framework/invocation.hpp"
#include "commands/framework/lock_comparison.hpp"
#include "commands/framework/membership_checks.hpp"
#include "commands/framework/response.hpp"
#include "commands/framework/selection.hpp"
#include "commands/membership/detail/repo_workspace.hpp"
#include "commands/membership/source_identity.hpp"

namespace qvt::commands::membership {

using model::ErrorCode;
namespace fs = std::filesystem;

namespace {

// `PlannedChange` kind of a metadata sync.
constexpr auto sync_metadata_kind = protocol::PlannedChangeKind::Reserved7;

// The result points into the given vector, so it is valid only while that vector is unchanged.
// Null means that no remote has this name; with duplicates the first one wins.
const records::RemoteArtifact* named(const std::vector<records::RemoteArtifact>& remotes, const std::string& name) {
    for (const records::RemoteArtifact& remote : remotes) {
        if (remote.name == name) {
            return &remote;
        }
    }
    return nullptr;
}

}  // namespace

// Reads the checkout and writes nothing. The status of an error row tells the cases apart:
// Rejected for a member that sync cannot handle (not Git, a refused path, no repository there),
// Failed when a Git query itself returned an error. `index` must be within the manifest's member
// list, as it is not checked here.
std::variant<protocol::MemberResponse, RepoSyncPlan> repo_sync_plan_member(const git::GitReader& git,
                                                                           const framework::MemberCheckouts& checkouts,
                                                                           const records::ManifestArtifact& manifest,
                                                                           std::size_t index,
                                                                           const records::LockArtifact& lock,
                                                                           const RepoSyncOptions& options) {
    const records::ManifestMember& entry = manifest.members[index];
    if (entry.type != records::ArtifactSourceKind::Git) {
        return framework::repo_sync_member_error(
            entry, static_cast<protocol::SourceKind>(entry.type),
            model::ModelError(ErrorCode::UnsupportedSourceKind, "repo sync supports git members only"),
            protocol::MemberStatus::Rejected);
    }
    // The recorded path is read, never trusted: a reserved or escaping one names no checkout.
    auto confined = checkouts.confined(entry);
    if (!confined) {
        return framework::repo_sync_member_error(entry, protocol::SourceKind::Git, confined.error(),
                                                 protocol::MemberStatus::Rejected);
    }
    const std::string checkout = confined->string();
    auto failed = [&](const model::ModelError& error) {
        return framework::repo_sync_member_error(entry, protocol::SourceKind::Git, error, protocol::MemberStatus::Failed);
    };
    auto is_repository = git.is_repository(checkout);
    if (!is_repository) {
        return failed(is_repository.error());
    }
    // Asked before HEAD, status and remotes, so a checkout that is simply absent gets
    // MemberNotFound and not the error of a later query.
    if (!*is_repository) {
        return framework::repo_sync_member_error(entry, protocol::SourceKind::Git,
                                      model::ModelError(ErrorCode::MemberNotFound, "member is not materialized"),
                                      protocol::MemberStatus::Rejected);
    }
    auto head = git.head(checkout);
    if (!head) {
        return failed(head.error());
    }
    auto status = git.status(checkout);
    if (!status) {
        return failed(status.error());
    }
    auto remotes = git.remotes(checkout);
    if (!remotes) {
        return failed(remotes.error());
    }

    RepoSyncPlan plan;
    plan.index = index;
    // Starting from a full copy keeps the fields that sync does not handle, and lets the
    // comparison below find only real differences.
    plan.updated = entry;
    if (options.private_override) {
        plan.updated.private_ = *options.private_override;
    }
    plan.updated.remotes = framework::sync_member_remotes(entry.remotes, *remotes);
    plan.password_warning = framework::remote_password_warning(*remotes);
    std::optional<protocol::MemberUrlResolution> resolution;
    if (!options.forced && !entry.remotes.empty() && !plan.updated.remotes.empty()) {
        for (records::RemoteArtifact& remote : plan.updated.remotes) {
            const records::RemoteArtifact* recorded = named(entry.remotes, remote.name);
            if (!recorded || !git::url_scheme::scheme_only_difference(recorded->url, remote.url)) {
                continue;
            }
            const std::string configured = remote.url;
            remote.url = recorded->url;
            // A row has room for one resolution, so the first such remote is reported. The check
            // must stay below the assignment, or later remotes would lose their recorded URL.
            if (resolution) {
                continue;
            }
            if (const auto scheme = git::url_scheme::written_scheme(configured)) {
                resolution = protocol::MemberUrlResolution{recorded->url, configured, *scheme,
                                                           protocol::UrlSchemeSource::Default, true, true};
            }
        }
    }
    // Without a remote there is nothing a desired branch could be pulled from; keep the record.
    if (!plan.updated.remotes.empty()) {
        plan.updated.desired = framework::desired_from_head(*head);
    }
    // Compared after the recorded URLs were put back: a member whose only difference is the scheme
    // counts as unchanged, gives a Noop row and causes no write.
    plan.changed = plan.updated != entry;

    // The resolved state is built from the updated entry, but the comparison uses the lock row as
    // it stands, or null when the member has none. Sync may therefore report a lock difference
    // that it does not settle.
    const records::ResolvedMemberArtifact resolved = framework::resolved_member(plan.updated, *head, *status);
    const auto recorded_row = lock.members.find(entry.id);
    const framework::LockComparison comparison =
        framework::lock_comparison(recorded_row == lock.members.end() ? nullptr : &recorded_row->second, *head, *status);

    protocol::MemberResponse& row = plan.row;
    row.member_id = entry.id;
    row.member_path = entry.path;
    row.source_kind = protocol::SourceKind::Git;
    if (options.dry_run) {
        row.status = plan.changed ? protocol::MemberStatus::Planned : protocol::MemberStatus::Noop;
    } else {
        row.status = plan.changed ? protocol::MemberStatus::Ok : protocol::MemberStatus::Noop;
    }
    // A detached HEAD has no branch, so the planned change then names the commit instead.
    if (options.dry_run && plan.changed) {
        row.planned = protocol::PlannedChange{sync_metadata_kind, std::nullopt,
                                              head->branch ? head->branch : head->commit,
                                              "sync repository metadata from local git config"};
    }
    row.resolved = framework::protocol_state(plan.updated, resolved);
    framework::apply_lock_comparison(row, comparison);
    row.target_kind = model::TargetKind::Member;
    row.url_resolution = std::move(resolution);
    return plan;
}

model::Result<protocol::RepoSyncResponse> handle_repo_sync(const git::OperationServices& services, const fs::path& caller_cwd,
                                                              const protocol::RepoSyncRequest& request,
                                                              const std::string& operation_id) {
    const filesystem::FileSystemPtr& fs_service = services.file_system;
    const std::shared_ptr<git::GitRepository>& git = services.repository;
    const protocol::RequestMeta& meta = request.meta;
    const fs::path base = QVT_TRY(framework::invocation_start(caller_cwd, meta));
    operation::OperationContext context =
        QVT_TRY(operation::OperationRequest::of(protocol::ActionKind::RepoSync, meta).context(operation_id));
    detail::RepoWorkspace opened =
        QVT_TRY(detail::open_repo_workspace(services, base, meta, std::move(context)));
    const fs::path& root = opened.root();
    records::ManifestArtifact& manifest = opened.manifest;
    const records::LockArtifact lock = QVT_TRY(records::store::read_lock_in(*fs_service, root));
    const std::vector<std::string> ids =
        QVT_TRY(framework::resolve_action_ids(manifest, meta.selection, protocol::ActionKind::RepoSync));
    const RepoSyncOptions options{meta.is_dry_run(), protocol::destructive_forced(meta.policy), request.private_};

    const framework::MemberCheckouts checkouts(*fs_service, *git, root, manifest);
    std::vector<protocol::MemberResponse> rows;
    std::vector<RepoSyncPlan> plans;
    for (const std::string& id : ids) {
        const records::ManifestMember* member = QVT_TRY(framework::manifest_member(manifest, id));
        // Plain pointer arithmetic, valid because `member` points into `manifest.members`. The
        // plans keep this index until they are applied, so the list must not be resized or
        // reordered before then.
        const auto index = static_cast<std::size_t>(member - manifest.members.data());
        auto planned = repo_sync_plan_member(*git, checkouts, manifest, index, lock, options);
        if (auto* plan = std::get_if<RepoSyncPlan>(&planned)) {
            // The row is copied before the plan is moved, because it is part of that plan.
            rows.push_back(plan->row);
            plans.push_back(std::move(*plan));
        } else {
            rows.push_back(std::move(std::get<protocol::MemberResponse>(planned)));
        }
    }

    const protocol::AggregateStatus aggregate = framework::repo_sync_aggregate(rows);
    protocol::RepoSyncResponse response;
    response.envelope = operation::response_envelope(opened.context, aggregate, rows);
    // A plan adds to both lists and an error row only to `rows`. Three identifiers of which one
    // could not be read give 3 rows and 2 plans, so the sizes differ and the function returns
    // before any write or warning.
    const bool blocked = plans.size() != rows.size();
    if (options.dry_run || blocked) {
        return response;
    }
    bool any_changed = false;
    for (const RepoSyncPlan& plan : plans) {
        if (plan.changed) {
            manifest.members[plan.index] = plan.updated;
            any_changed = true;
        }
    }
    if (any_changed) {
        // Validated once with all the plans applied, because the entries have to be consistent
        // together; a refusal leaves the file untouched.
        QVT_TRY(manifest.validate());
        QVT_TRY(records::store::write_manifest_in(*fs_service, root, manifest));
    }
    operation::EventEmitter emitter(opened.context, services.event_sink(), 0);
    // Goes through the unchanged plans too, so a password in a checkout's remote URL is reported
    // even when there was nothing to write.
    for (const RepoSyncPlan& plan : plans) {
        if (plan.password_warning) {
            emit_warning(emitter, plan.updated, *plan.password_warning);
        }
    }
    std::size_t kept = 0;
    // Counts rows, and a row carries at most one resolution: a member with two such remotes adds
    // 1. A nonzero count takes precedence over the Noop message below, since these members are
    // often unchanged.
    for (const protocol::MemberResponse& row : rows) {
        kept += row.url_resolution ? 1U : 0U;
    }
    if (kept > 0) {
        response.envelope.meta.message = std::to_string(kept) +
                                         " member remote(s) differ from the manifest only by URL scheme, a clone-time "
                                         "preference, and keep the recorded URL; pass --force to record the "
                                         "configured form";
    } else if (aggregate == protocol::AggregateStatus::Noop) {
        response.envelope.meta.message =
            "Repository metadata already matches local Git configuration; sync does not change worktree contents.";
    }
    return response;
}


}  // namespace qvt::commands::membership
