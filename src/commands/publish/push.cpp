/*
 * Pushes the selected members in parallel and the root after them, once its locked member commits
 * are proven to be on their remotes. A request moves through planning, preparing and reading the
 * remotes before anything is sent, and a rejected row in any of these phases ends it with no
 * transfer made. Two collections carry the state: one response row for each target, and a map of
 * prepared pushes by id from which targets that need no transfer are removed. The whole run works
 * on services that carry the request's transport options, and what the transport observed is
 * attached to the answer or to the error.
 */
#include "commands/publish/push.hpp"

#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "base/strings.hpp"
#include "commands/framework/conf_gate.hpp"
#include "commands/framework/guard.hpp"
#include "commands/framework/invocation.hpp"
#include "commands/framework/membership_checks.hpp"
#include "commands/publish/destination_reads.hpp"
#include "commands/publish/publication.hpp"
#include "commands/publish/push_plan.hpp"
#include "commands/publish/root_proof.hpp"
#include "git/operation_services.hpp"
#include "commands/framework/selection.hpp"
#include "commands/framework/transport_observations.hpp"
#include "git/url/url.hpp"
#include "operation/context.hpp"
#include "records/store.hpp"
#include "runtime/par_map.hpp"

namespace qvt::commands::publish {

namespace {

namespace fs = std::filesystem;
using model::ErrorCode;
using protocol::MemberStatus;

// Serves as the root's row id and as its key in the prepared map, so the root travels through the
// same steps as the members until the transfers.
constexpr std::string_view root_id = "@root";

bool is_root(const protocol::MemberResponse& row) { return row.member_id == root_id; }

// A planned target that could not be prepared or read: rejected, named, nothing planned.
void reject(protocol::MemberResponse& row, model::ModelError error) {
    row.status = MemberStatus::Rejected;
    // A rejected row must not go on announcing a change that will not happen.
    row.planned.reset();
    protocol::QvtError wire = protocol::QvtError::from(std::move(error).with_member(row.member_id, row.member_path));
    // Filled in only if the conversion left it open, so a target kind the error already has is
    // kept.
    if (!wire.target_kind) {
        wire.target_kind = is_root(row) ? model::TargetKind::Root : model::TargetKind::Member;
    }
    row.error = std::move(wire);
}

// Looks for Rejected alone. That is enough for its callers, since run_push has already returned on
// Failed rows and reject sets no other status.
bool any_rejected(const std::vector<protocol::MemberResponse>& rows) {
    for (const protocol::MemberResponse& row : rows) {
        if (row.status == MemberStatus::Rejected) {
            return true;
        }
    }
    return false;
}

// Empties the caller's rows by moving them out, so it belongs in a return statement with no later
// use of them.
protocol::PushResponse respond(const operation::OperationContext& context, protocol::AggregateStatus status,
                               std::vector<protocol::MemberResponse>& rows) {
    protocol::PushResponse response;
    response.envelope = operation::response_envelope(context, status, std::move(rows));  // after the status
    return response;
}

// A job without a prepared push still runs: it sends nothing but emits the member's events and
// hands back its row.
struct MemberJob {
    std::string id;
    std::optional<git::GitPreparedPush> prepared;
};

// Problems with one target end up in that target's row, while problems with the request or
// workspace return an error and no rows. The order of phases matters: each early return before the
// parallel section leaves the remotes unchanged.
model::Result<protocol::PushResponse> run_push(const git::OperationServices& services, const fs::path& base,
                                               const protocol::PushRequest& request,
                                               const operation::OperationContext& context,
                                               operation::EventSink& events) {
    const filesystem::FileSystemPtr& fs_service = services.file_system;
    const std::shared_ptr<git::GitRepository>& git = services.repository;
    const protocol::RequestMeta& meta = request.meta;
    const bool dry_run = meta.is_dry_run();

    // The guard (and with it the workspace mutator lock) lives until the answer is built.
    const framework::GuardedWorkspaceRoot guarded = QVT_TRY(framework::guarded_workspace_root_for_request_in(
        services, base, meta, framework::GatedCommand::Push, dry_run));
    const fs::path& root = guarded.root;
    const framework::WorkspaceMutationGuard* held = guarded.guard ? &*guarded.guard : nullptr;
    // Runs before the manifest is read, so that the targets are not chosen from a configuration
    // this check refuses.
    QVT_TRY(framework::assert_conf_unmodified_for(*fs_service, *git, *git, root, framework::GatedCommand::Push, framework::reconcile_authority(held, dry_run)));
    const records::ManifestArtifact manifest = QVT_TRY(records::store::read_manifest_in(*fs_service, root));
    QVT_TRY(framework::assert_workspace_id(manifest, meta.workspace));
    const std::vector<framework::SelectedTarget> targets =
        QVT_TRY(framework::resolve_action_targets(manifest, meta.selection, protocol::ActionKind::Push));
    // Members and root are kept apart because the root can go out only after its members.
    std::vector<std::string> member_ids;
    bool root_selected = false;
    for (const framework::SelectedTarget& target : targets) {
        if (target.is_root()) {
            root_selected = true;
        } else {
            member_ids.push_back(target.member->id);
        }
    }

    // Per-remote SSH identities must name remotes this push uses.
    if (meta.transport && !meta.transport->remote_ssh_identities.empty()) {
        std::vector<std::string> names;
        for (const records::ManifestMember& member : manifest.members) {
            if (std::find(member_ids.begin(), member_ids.end(), member.id) == member_ids.end()) {
                continue;
            }
            // A remote that cannot be resolved is passed over here. For a planned row the same
            // call in the prepare step turns the failure into a rejection.
            if (auto remote = resolve_push_remote(member, request)) {
                names.push_back(*remote);
            }
        }
        if (root_selected) {
            if (auto remote = resolve_root_push_remote(*git, root, request)) {
                names.push_back(*remote);
            }
            // The root's proof also reads the remotes of its dependencies, so identities for those
            // names count as used even if the members are not selected. This runs for a dry run
            // too.
            const protocol::PushRequest frozen = QVT_TRY(freeze_root_request(*git, root, request));
            for (const PublicationDependency& dependency : QVT_TRY(root_dependencies(*fs_service, *git, root, frozen))) {
                names.push_back(dependency.remote);
            }
        }
        QVT_TRY(git->validate_transport_remotes(names));
    }

    std::vector<protocol::MemberResponse> rows;
    for (const std::string& id : member_ids) {
        const records::ManifestMember* member = framework::find_manifest_member(manifest, id);
        if (member == nullptr) {
            return model::fail(ErrorCode::MemberNotFound, "member not found");
        }
        rows.push_back(push_member(*git, *git, root, *member, request));
    }
    // The root's row goes in last; the root step below relies on this when it takes rows.back().
    if (root_selected) {
        rows.push_back(push_root(*fs_service, *git, *git, root, request));
    }
    if (dry_run) {
        return respond(context, push_aggregate_status(rows), rows);
    }
    // One bad row stops the whole request: with two members planned and a third rejected, none of
    // the three is pushed.
    for (const protocol::MemberResponse& row : rows) {
        if (row.status == MemberStatus::Rejected || row.status == MemberStatus::Failed) {
            return respond(context, push_aggregate_status(rows), rows);
        }
    }

    // Fixes the root's object once. Preparing, preflight, proof and push then agree on it even if
    // the branch moves while members are being pushed.
    std::optional<protocol::PushRequest> frozen_root;
    if (root_selected) {
        frozen_root = QVT_TRY(freeze_root_request(*git, root, request));
    }
    std::map<std::string, git::GitPreparedPush> prepared;
    for (protocol::MemberResponse& row : rows) {
        if (row.status != MemberStatus::Planned) {
            continue;
        }
        const std::string path = (root / row.member_path).lexically_normal().string();
        // In a lambda, a failing QVT_TRY leaves only this attempt and not run_push. The row is
        // rejected and the loop goes on, so one answer reports the preparation failures of all
        // planned targets.
        auto prepare = [&]() -> model::Result<git::GitPreparedPush> {
            std::string remote;
            if (is_root(row)) {
                remote = QVT_TRY(resolve_root_push_remote(*git, root, *frozen_root));
            } else {
                remote = QVT_TRY(resolve_push_remote(*framework::find_manifest_member(manifest, row.member_id), request));
            }
            const git::GitHeadState head = QVT_TRY(git->head(path));
            const std::string refspec = QVT_TRY(resolve_push_refspec(head, is_root(row) ? *frozen_root : request));
            return git->prepare_push(path, remote, refspec);
        };
        auto push = prepare();
        if (!push) {
            reject(row, std::move(push).error());
            continue;
        }
        // From here on, an entry in the map means that this target still has something to send.
        prepared.emplace(row.member_id, std::move(*push));
    }
    if (any_rejected(rows)) {
        return respond(context, protocol::AggregateStatus::Rejected, rows);
    }

    // Both limits apply to the remote reads as well as to the member pushes, and a missing policy
    // or a missing value falls back to the runtime defaults.
    ReadLimits limits;
    limits.total = runtime::limit_or_default(meta.policy ? meta.policy->concurrency : std::nullopt,
                                             runtime::default_total_limit);
    limits.per_host = runtime::limit_or_default(meta.policy ? meta.policy->max_connections_per_host : std::nullopt,
                                                runtime::default_per_host_limit);

    // The two vectors share an index, and read_errors is read with it as well. The pointers refer
    // into rows, so rows must not grow, shrink or be reordered while they are in use.
    std::vector<PreflightTarget> preflight_targets;
    std::vector<protocol::MemberResponse*> planned_rows;
    for (protocol::MemberResponse& row : rows) {
        if (row.status != MemberStatus::Planned) {
            continue;
        }
        PreflightTarget target;
        target.path = (root / row.member_path).lexically_normal().string();
        // The entry must exist: a row whose preparation failed is no longer Planned, and any such
        // row has already ended the request.
        target.destination = prepared.at(row.member_id);
        if (is_root(row)) {
            target.root_request = frozen_root;
        }
        preflight_targets.push_back(std::move(target));
        planned_rows.push_back(&row);
    }
    auto [preflight, read_errors] =
        QVT_TRY(ReadPreflight::read_before_transfers(*fs_service, *git, *git, root, preflight_targets, limits));
    // All read errors are put into their rows before the check below, so the caller sees each
    // unreachable target at once.
    for (std::size_t i = 0; i < planned_rows.size(); ++i) {
        if (read_errors[i]) {
            reject(*planned_rows[i], std::move(*read_errors[i]));
        }
    }
    if (any_rejected(rows)) {
        return respond(context, protocol::AggregateStatus::Rejected, rows);
    }
    // Taken before the next loop can erase the root's entry. A root that is already on its remote
    // is therefore still put through the proof, and its row can still turn into a rejection.
    const bool root_planned = prepared.contains(std::string(root_id));
    for (std::size_t i = 0; i < planned_rows.size(); ++i) {
        protocol::MemberResponse& row = *planned_rows[i];
        const git::GitPreparedPush& push = prepared.at(row.member_id);
        if (preflight.already_on_origin(preflight_targets[i].path, push)) {
            row.status = MemberStatus::Noop;
            row.planned->kind = protocol::PlannedChangeKind::NoChange;
            row.planned->summary = "already on " + push.remote;
            // Must come last in the block, because push refers to the map entry that is erased
            // here.
            prepared.erase(row.member_id);
        }
    }
    // Built after the erasures, so preflight is told only of pushes that will really be sent.
    std::vector<git::GitPreparedPush> transfers;
    for (const auto& [id, push] : prepared) {
        transfers.push_back(push);
    }
    preflight.expect_transfers(transfers);

    // Events start here, past the early returns, so a dry run or a request rejected during
    // planning or preflight emits none of them.
    operation::EventEmitter emitter(context, events, protocol::progress_interval_ms(meta.policy));
    emitter.operation_started();

    std::vector<MemberJob> jobs;
    for (const std::string& id : member_ids) {
        MemberJob job{id, std::nullopt};
        if (const auto found = prepared.find(id); found != prepared.end()) {
            job.prepared = found->second;
        }
        jobs.push_back(std::move(job));
    }
    // par_map_per_host holds one permit of its semaphore for each running member; nothing here
    // takes a second one.
    auto member_results = QVT_TRY(runtime::par_map_per_host(
        std::move(jobs), limits.total, limits.per_host,
        [](const MemberJob& job) -> std::optional<std::string> {
            // A job with nothing to send names no host, as it opens no connection for a push.
            return job.prepared ? git::url_scheme::git_host(job.prepared->url) : std::nullopt;
        },
        [&](MemberJob job) -> model::Result<protocol::MemberResponse> {
            const records::ManifestMember* member = framework::find_manifest_member(manifest, job.id);
            if (member == nullptr) {
                return model::fail(ErrorCode::MemberNotFound, "member not found");
            }
            emitter.member_started(member->id, member->path);
            protocol::MemberResponse row;
            // Each job works on its own copy of the planned row; the shared rows are only read
            // while jobs run in parallel.
            for (const protocol::MemberResponse& planned : rows) {
                if (planned.member_id == job.id) {
                    row = planned;
                }
            }
            if (job.prepared) {
                // The push result is handed over whole, without QVT_TRY, so a failed push is
                // recorded in this member's row and the other results are kept.
                finish_prepared_push(git->push_prepared((root / member->path).string(), *job.prepared), row);
            }
            emitter.member_finished(member->id, member->path);
            return row;
        }));
    std::vector<protocol::MemberResponse> results;
    // An error here comes from the job itself and not from a push; it ends the request before the
    // root is touched.
    for (auto& result : member_results) {
        results.push_back(QVT_TRY(std::move(result)));
    }

    if (root_selected) {
        emitter.member_started(std::string(root_id), ".");
        std::vector<std::string> failed;
        std::map<std::string, git::GitPreparedPush> pushed;
        // With A Ok, B Noop and C Failed, failed holds C and pushed holds A. B is in neither, as
        // nothing was sent for it.
        for (const protocol::MemberResponse& row : results) {
            if (row.status == MemberStatus::Rejected || row.status == MemberStatus::Failed) {
                failed.push_back(row.member_id);
            } else if (row.status == MemberStatus::Ok) {
                pushed.emplace(row.member_id, prepared.at(row.member_id));
            }
        }
        const protocol::MemberResponse& root_plan = rows.back();
        // The planned row is the default answer: a root with nothing planned, or one already on
        // its remote that passes the proof, keeps it unchanged.
        protocol::MemberResponse root_row = root_plan;
        // The failed members' commits may be missing from their remotes, so the root is turned
        // away without running the proof.
        if (root_planned && !failed.empty()) {
            root_row = push_root_error(
                model::ModelError(ErrorCode::RemoteRejected,
                                  "root publication was not attempted because member push failed: " +
                                      base::join(failed, ", ") + "; resolve the member failures and retry"),
                MemberStatus::Rejected);
        } else if (root_planned) {
            // Has to follow the member pushes, because a commit pinned by the root may have
            // reached its remote only through them; pushed tells the proof which ones were sent.
            auto proven = checked_root_request_concurrently(*fs_service, *git, *git, root, *frozen_root, pushed,
                                                            preflight, limits);
            if (!proven) {
                root_row = push_root_error(proven.error(), MemberStatus::Rejected);
            } else if (const auto found = prepared.find(std::string(root_id)); found != prepared.end()) {
                // The lookup can come up empty even though the root was planned, since its entry
                // is erased when it is already on the remote.
                finish_prepared_push(git->push_prepared(root.string(), found->second), root_row);
            }
        }
        results.push_back(std::move(root_row));
        emitter.member_finished(std::string(root_id), ".");
    }
    emitter.operation_finished();
    return respond(context, push_aggregate_status(results), results);
}

}  // namespace

namespace {

// The handler after its transport options are applied.
model::Result<protocol::PushResponse> push_with_transport(const git::OperationServices& services, const fs::path& caller_cwd, const protocol::PushRequest& request,
                                                     const std::string& operation_id, operation::EventSink& events) {
    const std::shared_ptr<git::GitRepository>& git = services.repository;
    const fs::path base = QVT_TRY(framework::invocation_start(caller_cwd, request.meta));
    const operation::OperationContext context =
        QVT_TRY(operation::OperationRequest::of(protocol::ActionKind::Push, request.meta).context(operation_id));
    // The result is held and not unwrapped with QVT_TRY, because a failure must pick up the
    // transport observations before it is returned. Errors from the two steps above return without
    // them.
    auto answer = run_push(services, base, request, context, events);
    if (!answer) {
        return std::unexpected(framework::attach_transport_error(*git, std::move(answer).error(), context));
    }
    framework::attach_transport(*git, answer->envelope.meta);
    return answer;
}

}  // namespace

model::Result<protocol::PushResponse> handle_push(const git::OperationServices& request_services, const fs::path& caller_cwd,
                                                  const protocol::PushRequest& request,
                                                  const std::string& operation_id) {
    operation::EventSink& events = request_services.event_sink();
    const fs::path base = QVT_TRY(framework::invocation_start(caller_cwd, request.meta));
    // Needs the resolved start directory, which is why that is worked out first. The push runs on
    // the returned services and not on request_services, or the request's transport options would
    // have no effect.
    const git::OperationServices services = QVT_TRY(request_services.with_transport(base.string(), request.meta.transport));
    return push_with_transport(services, caller_cwd, request, operation_id, events);
}

}  // namespace qvt::commands::publish
