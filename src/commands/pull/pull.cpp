/*
 * Runs a pull over the selected workspace root and members, from request to response. The handler
 * applies the request's transport options, and the main function then checks everything it can
 * before the network is used, plans the root and the members, applies the plans one by one and
 * writes the lock. Manifest and lock travel as a pair and are replaced together when the root's
 * pull brings new ones, so members are planned against the documents the root will have. A dry run
 * goes through the same checks and stops once the member plans are made. Failures before the apply
 * loop end the pull, whereas a failed apply is collected in its member's row.
 */
#include "commands/pull/pull.hpp"

#include <optional>
#include <utility>
#include <vector>

#include "commands/framework/conf_gate.hpp"
#include "commands/framework/workspace_boundary.hpp"
#include "commands/framework/guard.hpp"
#include "commands/framework/invocation.hpp"
#include "commands/framework/member_rows.hpp"
#include "commands/framework/membership_checks.hpp"
#include "commands/pull/barrier.hpp"
#include "commands/pull/member_preflight.hpp"
#include "commands/pull/plan.hpp"
#include "commands/pull/root_merge.hpp"
#include "commands/pull/root_pull.hpp"
#include "commands/pull/validation.hpp"
#include "git/operation_services.hpp"
#include "git/shallow.hpp"
#include "commands/framework/response.hpp"
#include "commands/framework/selection.hpp"
#include "commands/framework/transport_observations.hpp"
#include "operation/context.hpp"
#include "records/store.hpp"

namespace qvt::commands::pull {

namespace {

// A member whose pull integration landed while another process (a plain `git commit`, a checkout)
// moved it before the pull could check the result: the pull's commit is in the branch's history,
// and what stands there now is the other process's. The answer says so, and the way on: the next
// pull finds the member up to date and records where it stands.
model::Result<model::ModelError> moved_meanwhile(const git::GitReader& git, const std::string& path,
                                                 const PullHeadPlan& plan, const std::optional<std::string>& before,
                                                 model::ModelError failure) {
    // Only a Merge or a FastForward carries on; for other actions the failure goes back unchanged.
    const PullHeadSource* source = nullptr;
    if (const auto* merge = std::get_if<Merge>(&plan.action)) source = &merge->source;
    if (const auto* forward = std::get_if<FastForward>(&plan.action)) source = &forward->source;
    if (source == nullptr) {
        return failure;
    }
    const git::GitHeadState head = QVT_TRY(git.head(path));
    // The failure is kept as it was unless HEAD has a commit, differs from the one before the
    // apply, and has the pulled remote commit in its history. The tests short-circuit in this
    // order, so ancestry is asked only about a commit known to exist in the repository.
    if (!head.commit || head.commit == before || !QVT_TRY(git.commit_exists(path, source->remote_commit)) ||
        !QVT_TRY(git.is_ancestor(path, source->remote_commit, *head.commit))) {
        return failure;
    }
    // The original message comes first and is read here, before the failure is moved from in the
    // return.
    std::string message = failure.message() + "; the pull of " + source->remote_ref + " (" + source->remote_commit +
                          ") is in the member's history, and another process moved it on since (HEAD " +
                          *head.commit + (head.branch ? " on branch '" + *head.branch + "'" : std::string(", detached")) +
                          "): once that process is done there, `qvt pull` again records where the member stands";
    return std::move(failure).with_message(std::move(message));
}

namespace fs = std::filesystem;
using model::ErrorCode;

// The two are read and replaced as one value, so member ids from the manifest are not looked up in
// a lock of another state of the root.
struct Documents {
    records::ManifestArtifact manifest;
    records::LockArtifact lock;
};

bool root_among(const std::vector<framework::SelectedTarget>& targets) {
    for (const framework::SelectedTarget& target : targets) {
        if (target.is_root()) {
            return true;
        }
    }
    return false;
}

// The workspace id is compared before the lock is read, so a request meant for another workspace
// fails on that first.
model::Result<Documents> read_documents(const filesystem::FileSystem& fs_service, const fs::path& root,
                                        const protocol::RequestMeta& meta) {
    records::ManifestArtifact manifest = QVT_TRY(records::store::read_manifest_in(fs_service, root));
    QVT_TRY(framework::assert_workspace_id(manifest, meta.workspace));
    records::LockArtifact lock = QVT_TRY(records::store::read_lock_in(fs_service, root));
    return Documents{std::move(manifest), std::move(lock)};
}

protocol::PullHeadResponse respond(const operation::OperationContext& context, protocol::AggregateStatus status,
                                   std::vector<protocol::MemberResponse> rows) {
    protocol::PullHeadResponse response;
    response.envelope = operation::response_envelope(context, status, std::move(rows));
    return response;
}

// The order of steps carries the guarantees: settle and gate, check shallowness and remotes, plan
// the root, plan the members, pass the barrier, apply, then record. Moving a check below the first
// apply would let a refusal leave some repositories already pulled.
model::Result<protocol::PullHeadResponse> run_pull(const git::OperationServices& services, const fs::path& base, const protocol::PullHeadRequest& request,
                                                   const operation::OperationContext& context,
                                                   operation::EventSink& events) {
    const filesystem::FileSystemPtr& fs_service = services.file_system;
    const std::shared_ptr<git::GitRepository>& git = services.repository;
    const protocol::RequestMeta& meta = request.meta;
    const std::optional<protocol::OperationPolicy>& policy = meta.policy;
    const bool dry_run = meta.is_dry_run();

    // The guard (and with it the workspace mutator lock) lives until the answer is built.
    const framework::GuardedWorkspaceRoot guarded = QVT_TRY(framework::guarded_workspace_root_for_request_in(
        services, base, meta, framework::GatedCommand::PullHead, dry_run));
    const fs::path& root = guarded.root;
    // Null when the request got no guard; the gate below derives its authority to reconcile from
    // this and the dry-run flag.
    const framework::WorkspaceMutationGuard* held = guarded.guard ? &*guarded.guard : nullptr;
    // A checkout this command was stopped inside is settled before any work tree is read: the
    // root's first, whose files the gate below and the documents read.
    if (!dry_run) {
        QVT_TRY(member_git::settle_stopped_checkouts(*fs_service, *git, *git, root, records::ManifestArtifact{}, true));
    }
    QVT_TRY(framework::assert_conf_unmodified_for(*fs_service, *git, *git, root, framework::GatedCommand::PullHead, framework::reconcile_authority(held, dry_run)));

    Documents documents = QVT_TRY(read_documents(*fs_service, root, meta));
    if (!dry_run) {
        // The members can be settled only now, since their paths come from the manifest just read.
        // A dry run skips both settling steps and leaves stopped checkouts as they are.
        QVT_TRY(member_git::settle_stopped_checkouts(*fs_service, *git, *git, root, documents.manifest, false));
    }
    // This selection rests on the manifest as it stands before the root is pulled and serves the
    // checks up to the root's pull. The members to plan are selected again afterwards.
    const std::vector<framework::SelectedTarget> targets =
        QVT_TRY(framework::resolve_action_targets(documents.manifest, meta.selection, protocol::ActionKind::PullHead));
    const bool root_selected = root_among(targets);
    // A shallow history cannot be fetched into here: refused before any repository moves.
    for (const framework::SelectedTarget& target : targets) {
        const std::string path = target.is_root() ? root.string() : (root / target.member->path).string();
        // A selected path that holds no repository is passed over here, not refused.
        if (QVT_TRY(git->is_repository(path))) {
            QVT_TRY(target.is_root() ? git::refuse_shallow(*git, path, "@root", ".", "pull")
                                     : git::refuse_shallow(*git, path, target.member->id, target.member->path, "pull"));
        }
    }

    // Identities are checked against the remotes this pull will use, before any network access.
    struct PullTarget {
        // The member pointer stays null for the root and refers into the manifest held in
        // `documents`, so this list must not be used once the documents are replaced.
        std::string path;
        std::string remote;
        const records::ManifestMember* member = nullptr;
    };
    std::vector<PullTarget> pull_targets;
    for (const framework::SelectedTarget& target : targets) {
        if (target.is_root()) {
            // A root or member without a pull remote adds no entry, so no identity is checked for
            // it.
            if (auto remote = QVT_TRY(pull_root_remote_name(*git, root, policy))) {
                pull_targets.push_back({root.string(), std::move(*remote)});
            }
        } else if (auto remote = pull_fetch_remote_name(*target.member, policy)) {
            pull_targets.push_back({(root / target.member->path).string(), std::move(*remote), target.member});
        }
    }
    std::vector<std::string> remote_names;
    for (const PullTarget& target : pull_targets) {
        remote_names.push_back(target.remote);
    }
    // All remote names go through one check first, before any of them is used in the
    // per-repository identity checks.
    QVT_TRY(git->validate_transport_remotes(remote_names));
    for (const PullTarget& target : pull_targets) {
        if (!QVT_TRY(git->is_repository(target.path))) {
            continue;
        }
        // A member's error is tagged with its id and path; the root's is passed on as it is.
        if (auto checked = git->validate_remote_identity(target.path, target.remote, false); !checked) {
            model::ModelError error = std::move(checked).error();
            return std::unexpected(target.member == nullptr
                                       ? std::move(error)
                                       : std::move(error).with_member(target.member->id, target.member->path));
        }
    }

    // Every commit and ref-log entry this pull makes, the root's and the members', is signed at this one time.
    const std::int64_t signed_at_ms = services.now_ms();
    // Set only when the root is selected and the sync mode is Merge. The root then stays unapplied
    // until every member has its plan, and the plan is made in a dry run too.
    std::optional<RootMergePullPlan> root_plan;
    bool root_changed = false;
    if (root_selected && sync_mode(policy) == protocol::SyncBehavior::Merge) {
        root_plan = QVT_TRY(plan_root_merge_pull(*fs_service, *git, *git, root, policy, signed_at_ms,
                                                 documents.manifest, documents.lock));
    } else if (root_selected && !dry_run) {
        // In the other sync modes the root is pulled right here, before the members are planned. A
        // dry run leaves it alone and plans the members from the documents already on disk.
        root_changed = QVT_TRY(pull_workspace_root(*fs_service, *git, *git, *git, *git, root, policy, signed_at_ms));
    }
    if (root_plan) {
        // The manifest of the planned merge may differ from the one checked earlier, so its
        // workspace id is checked again before anything is applied.
        QVT_TRY(framework::assert_workspace_id(root_plan->manifest, meta.workspace));
        // Copied, not moved: the barrier and the apply step still need the whole root plan.
        documents = Documents{root_plan->manifest, root_plan->lock};
    } else if (root_changed) {
        // Only a root pull that moved the root's checkout brings a new manifest and lock.
        documents = QVT_TRY(read_documents(*fs_service, root, meta));
    }
    records::ManifestArtifact& manifest = documents.manifest;
    records::LockArtifact& lock = documents.lock;

    // Selected anew because the root's pull may have changed the manifest's members. A member
    // without a lock row fails here, before planning, which locates members through that row.
    std::vector<std::string> member_ids;
    for (const framework::SelectedTarget& target :
         QVT_TRY(framework::resolve_action_targets(manifest, meta.selection, protocol::ActionKind::PullHead))) {
        if (target.is_root()) {
            continue;
        }
        if (!lock.members.contains(target.member->id)) {
            return model::fail(ErrorCode::LockNotFound, "lock record missing for member '" + target.member->id + "'");
        }
        member_ids.push_back(target.member->id);
    }

    // The dry run ends here with planned rows and no emitter; the barrier, the applying steps and
    // the lock write all lie below.
    if (dry_run) {
        const std::vector<PullHeadPlan> plans =
            QVT_TRY(pull_head_preflight(*fs_service, *git, *git, *git, *git, root, manifest, lock, member_ids, policy, signed_at_ms,
                                        nullptr));
        std::vector<protocol::MemberResponse> rows;
        for (const PullHeadPlan& plan : plans) {
            rows.push_back(plan.planned_response());
        }
        return respond(context, pull_aggregate_status(plans), std::move(rows));
    }

    operation::EventEmitter emitter(context, events, protocol::progress_interval_ms(policy));
    emitter.operation_started();
    const std::vector<PullHeadPlan> plans =
        QVT_TRY(pull_head_preflight(*fs_service, *git, *git, *git, *git, root, manifest, lock, member_ids, policy, signed_at_ms,
                                    &emitter));
    // Runs after all plans exist and before the first of them is applied. The root plan is passed
    // as null when no root merge is pending.
    QVT_TRY(validate_pull_barrier(*git, root, root_plan ? &*root_plan : nullptr, plans));
    if (root_plan) {
        // The planned root merge goes in ahead of the members, whose plans were made from its
        // manifest and lock.
        root_changed = QVT_TRY(apply_root_merge_pull(*git, root, *root_plan, signed_at_ms));
    }

    // A member that fails leaves the others pulled: the lock follows every member that moved and
    // the answer is Partial with a row per member, the failed ones naming member, path and cause.
    std::vector<protocol::MemberResponse> rows;
    // Each failure gets its own row, but only the first is kept as the pull's error.
    std::optional<model::ModelError> first_failure;
    bool moved_any = root_changed;
    for (const PullHeadPlan& plan : plans) {
        const std::string path = (root / plan.resolved.path).string();
        // Read before the apply, as the reference for two later questions: whether another process
        // moved the member, and whether this pull did.
        const std::optional<std::string> before = QVT_TRY(git->head(path)).commit;
        auto applied = apply_pull_action(*git, *git, path, plan, signed_at_ms);
        if (!applied) {
            model::ModelError failure = QVT_TRY(moved_meanwhile(*git, path, plan, before, std::move(applied).error()))
                                            .with_member(plan.member_id, plan.resolved.path);
            // The row is built from the failure before the failure may be moved into
            // `first_failure`.
            rows.push_back(framework::failed_member_response(plan.member_id, plan.resolved.path, failure));
            if (!first_failure) {
                first_failure = std::move(failure);
            }
            continue;
        }
        const records::ManifestMember* member = QVT_TRY(framework::manifest_member(manifest, plan.member_id));
        // Until its row is replaced here, the lock holds the member's row as planned.
        records::ResolvedMembers observed = QVT_TRY(framework::observed_member_map(*fs_service, *git, root, manifest, lock, {plan.member_id}));
        const records::ResolvedMemberArtifact row = std::move(observed.at(plan.member_id));
        // The observed commit is compared, not the action: a FetchOnly member whose HEAD stays put
        // does not count as moved.
        moved_any = moved_any || row.commit != before;
        // Only the lock in memory changes here; a failed member skips this and keeps its former
        // row.
        lock.members[plan.member_id] = row;
        rows.push_back(pull_result_response(*member, row, plan, *applied));
    }
    // If one member fails and the other was up to date, nothing moved and the caller gets the
    // plain error, with the lock file unwritten. Had the other fast-forwarded, the lock would be
    // written and the answer Partial.
    if (first_failure && !moved_any) {
        return std::unexpected(std::move(*first_failure));
    }

    // The lock is stored before the boundary is synced from the same manifest and lock, and both
    // happen even when some members failed.
    QVT_TRY(records::store::write_lock_in(*fs_service, root, lock));
    QVT_TRY(framework::sync_workspace_boundary_in(*fs_service, *git, *git, root, manifest, lock));
    framework::warn_skipped_refs(*git, emitter);
    emitter.operation_finished();
    if (first_failure) {
        protocol::PullHeadResponse response = respond(context, protocol::AggregateStatus::Partial, std::move(rows));
        // The envelope lists the first failure only; the others are found in their rows.
        response.envelope.errors.push_back(protocol::QvtError::from(*first_failure));
        return response;
    }
    // Reached only when no apply failed, so the rows hold no failed members. The status is
    // computed before the rows are moved into the response.
    const protocol::AggregateStatus status = pull_response_aggregate(rows, root_changed);
    return respond(context, status, std::move(rows));
}

}  // namespace

namespace {

// The handler after its transport options are applied.
model::Result<protocol::PullHeadResponse> pull_with_transport(const git::OperationServices& services, const fs::path& caller_cwd,
                                                              const protocol::PullHeadRequest& request,
                                                              const std::string& operation_id,
                                                              operation::EventSink& events) {
    const std::shared_ptr<git::GitRepository>& git = services.repository;
    const fs::path base = QVT_TRY(framework::invocation_start(caller_cwd, request.meta));
    const operation::OperationContext context =
        QVT_TRY(operation::OperationRequest::of(protocol::ActionKind::PullHead, request.meta).context(operation_id));
    // Kept as a result instead of returned early, so that the transport's observations are
    // attached to a failure and to an answer alike.
    auto answer = run_pull(services, base, request, context, events);
    if (!answer) {
        return std::unexpected(framework::attach_transport_error(*git, std::move(answer).error(), context));
    }
    framework::attach_transport(*git, answer->envelope.meta);
    return answer;
}

}  // namespace

// Entry point of the pull. It works out the start directory to build services with the request's
// transport options, and everything after runs on those services, while the event sink is still
// the one of the services passed in.
model::Result<protocol::PullHeadResponse> handle_pull_head(const git::OperationServices& request_services,
                                                                       const fs::path& caller_cwd,
                                                                       const protocol::PullHeadRequest& request,
                                                                       const std::string& operation_id) {
    operation::EventSink& events = request_services.event_sink();
    const fs::path base = QVT_TRY(framework::invocation_start(caller_cwd, request.meta));
    const git::OperationServices services = QVT_TRY(request_services.with_transport(base.string(), request.meta.transport));
    return pull_with_transport(services, caller_cwd, request, operation_id, events);
}

}  // namespace qvt::commands::pull
