/*
 * Clones a Git source into the workspace as a new member and records it in the manifest and lock.
 * `handle_clone_repo_member` resolves the request against the caller's directory and attaches
 * transport details to the answer; `clone_in` does the work under the workspace guard. Its order
 * matters: the checks and the dry run's answer come first, then the clone into a marked checkout,
 * then manifest and lock, then the boundary, and the mark is cleared last. Until the manifest
 * lists the member a failure gives the checkout up; afterwards it is kept, so that the same
 * request can finish the registration.
 */
#include "commands/membership/clone_repo_member.hpp"

#include <algorithm>

#include "commands/framework/conf_gate.hpp"
#include "commands/framework/workspace_boundary.hpp"
#include "commands/framework/guard.hpp"
#include "commands/framework/invocation.hpp"
#include "commands/framework/membership_checks.hpp"
#include "commands/membership/clone_support.hpp"
#include "commands/membership/detail/registration.hpp"
#include "commands/membership/source_identity.hpp"
#include "git/operation_services.hpp"
#include "commands/framework/response.hpp"
#include "commands/framework/transport_observations.hpp"
#include "operation/context.hpp"
#include "records/store.hpp"

namespace qvt::commands::membership {

namespace {

namespace fs = std::filesystem;
using model::ErrorCode;

// What is read from the finished checkout before the manifest is touched; the manifest entry, the
// lock row and the response are all built from this one reading.
struct Observed {
    git::GitHeadState head;
    git::GitStatus status;
    std::vector<git::GitRemote> remotes;
    SourceReuseProof proof;
};

// The desired state and the remotes come from what the clone really produced, while identity and
// path come from the plan.
records::ManifestMember new_entry(const SingleSourcePlan& plan, const Observed& observed) {
    records::ManifestMember entry;
    entry.id = plan.member_id;
    entry.path = plan.path;
    entry.type = records::ArtifactSourceKind::Git;
    entry.source_id = plan.source_id;
    entry.active = true;
    entry.desired = framework::desired_from_head(observed.head);
    entry.remotes = framework::observed_remotes(observed.remotes);
    return entry;
}

// Clones the source into its staged place and observes the new checkout: head, status, remotes
// and the proof of the history its shared source identity promises.
model::Result<Observed> clone_and_observe(const filesystem::FileSystem& fs, const git::GitReader& git,
                                          const git::GitPeerReader& peer, const git::GitTransport& transport,
                                          const fs::path& root, const SingleSourcePlan& plan,
                                          const StagedClone& staged, operation::EventEmitter& emitter) {
    const git::GitProgressCallback progress = [&](const git::GitTransferProgress& report) {
        emitter.member_progress(plan.member_id, plan.path, report);
    };
    // The callback marks the checkout while it is still at its staging path. A run stopped before
    // registration thus leaves something that a later run can tell from a member's own checkout.
    if (auto cloned = clone_into_place_in(fs, peer, transport, staged, plan.source.url, "origin", progress,
                                          [&](const fs::path& staging) {
                                              return detail::mark_unregistered_in(fs, staging, plan.member_id);
                                          });
        !cloned) {
        return std::unexpected(std::move(cloned).error().with_member(plan.member_id, plan.path));
    }
    // Observation starts only after the clone has reached its final place, so the paths below are
    // the target's and not the staging directory's.
    const std::string target = staged.claim.target.string();
    Observed observed;
    observed.head = QVT_TRY(git.head(target));
    observed.status = QVT_TRY(git.status(target));
    observed.remotes = QVT_TRY(git.remotes(target));
    // Checks the new history against the members that share the source identity. A failure here is
    // returned like a failed clone, and the caller releases the checkout.
    observed.proof = QVT_TRY(
        verify_source_identity_reuse(fs, git, root, staged.claim.target, plan.source_id, plan.sharing_member_ids));
    return observed;
}

// Steps from the guard on: every error leaves through `attach_transport_error` in the caller.
model::Result<protocol::CloneRepoMemberResponse> clone_in(const git::OperationServices& services,
                                                          const fs::path& base,
                                                          const protocol::CloneRepoMemberRequest& request,
                                                          const operation::OperationContext& context,
                                                          operation::EventSink& sink) {
    const filesystem::FileSystem& file_system = *services.file_system;
    const git::GitRepository& git = *services.repository;
    const protocol::RequestMeta& meta = request.meta;
    const bool dry_run = meta.is_dry_run();

    const framework::GuardedWorkspaceRoot guarded = QVT_TRY(framework::guarded_workspace_root_for_request_in(
        services, base, meta, framework::GatedCommand::Repo, dry_run));
    // `held` and `root` point into `guarded`, which therefore has to live to the end of the
    // function. Without a guard `held` is null.
    const framework::WorkspaceMutationGuard* held = guarded.guard ? &*guarded.guard : nullptr;
    // Comes before the manifest is read, so that no plan is built on a configuration this check
    // refuses.
    QVT_TRY(framework::assert_conf_unmodified_for(file_system, git, git, guarded.root, framework::GatedCommand::Repo, framework::reconcile_authority(held, dry_run)));
    const fs::path& root = guarded.root;
    records::ManifestArtifact manifest = QVT_TRY(records::store::read_manifest_in(file_system, root));
    QVT_TRY(framework::assert_workspace_id(manifest, meta.workspace));

    protocol::CloneRepoMemberResponse response;
    if (!dry_run) {
        QVT_TRY(detail::require_root_index_unlocked_in(file_system, root));
        // A run of this same request stopped after the manifest listed the member: finished here.
        auto named = records::MemberPath::parse(request.source.path.value_or(repo_name_from_url(request.source.url)));
        // A path that does not parse gives no listed entry here; the ordinary planning below deals
        // with the request instead.
        const records::ManifestMember* listed = named ? detail::active_entry_at(manifest, named->as_str()) : nullptr;
        if (listed) {
            // Planned without the listed entry, as the stopped run saw the manifest. Only if that
            // gives the same member id and source id is this the same request; otherwise the full
            // manifest decides below.
            auto same = single_source_plan(detail::without_entry(manifest, *listed), request);
            if (same && same->member_id == listed->id && same->source_id == listed->source_id) {
                // An empty result means there was nothing to finish this way, and the request goes
                // on as a new clone.
                if (auto finished = QVT_TRY(detail::finish_same_registration_in(file_system, git, git, root, manifest,
                                                                                *listed, context))) {
                    response.envelope = std::move(*finished);
                    return response;
                }
            }
        }
    }
    const SingleSourcePlan plan = QVT_TRY(single_source_plan(manifest, request));
    const records::MemberPath path = QVT_TRY(records::MemberPath::parse(plan.path));
    // A link or a file on the way, or another member's checkout, would carry the clone elsewhere.
    QVT_TRY(framework::ensure_member_parents_confined_in(file_system, root, manifest, path));
    if (!dry_run) {
        // Has to come after the confinement check, which keeps the removal inside the root, and
        // before the availability check, for which a leftover would still occupy the target.
        QVT_TRY(detail::remove_unregistered_leftover_in(file_system, root, manifest, root / plan.path));
    }
    QVT_TRY(framework::ensure_member_target_available_in(file_system, root / plan.path));
    // Remote name and URL are checked before a claim or a transfer, and in a dry run too, so a
    // refused source costs no clone.
    QVT_TRY(git.validate_transport_remotes({"origin"}));
    QVT_TRY(git.validate_url_identity(std::nullopt, std::string("origin"), plan.source.url));

    // A dry run ends here: it has passed the checks above, but has made no claim, sent no events
    // and written nothing.
    if (dry_run) {
        response.envelope = operation::response_envelope(context, protocol::AggregateStatus::Accepted,
                                              {planned_member(plan.member_id, plan.path,
                                                              protocol::PlannedChangeKind::Clone,
                                                              "clone " + plan.source.url)});
        return response;
    }

    // Observed under the lock, right before the clone: what is missing now is what the clone makes.
    CheckoutClaim target = QVT_TRY(claim_checkout_in(file_system, root, path));
    // `staged` takes over the claim and `claim` only refers into it, so `staged` must outlive the
    // uses of `claim` below.
    const StagedClone staged = QVT_TRY(stage_clone_in(file_system, std::move(target)));
    const CheckoutClaim& claim = staged.claim;
    operation::EventEmitter emitter(context, sink, protocol::progress_interval_ms(meta.policy));
    // Once the operation has started, errors leave through `fail` and not through QVT_TRY, which
    // would return without the closing event and without giving the checkout back.
    emitter.operation_started();
    emitter.member_started(plan.member_id, plan.path);
    // `release` says who owns the checkout: true while only this run knows of it, false once the
    // manifest on disk lists the member. The closing event is sent in both cases, after the
    // release.
    auto fail = [&](model::ModelError error, bool release) -> model::Result<protocol::CloneRepoMemberResponse> {
        if (release) {
            release_checkout_in(file_system, claim);
        }
        emitter.operation_finished();
        return std::unexpected(std::move(error));
    };

    // `git` is passed three times because one repository object serves as reader, peer and
    // transport.
    auto observed = clone_and_observe(file_system, git, git, git, root, plan, staged, emitter);
    if (!observed) {
        return fail(std::move(observed).error(), true);
    }
    const records::ManifestMember entry = new_entry(plan, *observed);
    const records::ResolvedMemberArtifact row = framework::resolved_member(entry, observed->head, observed->status);
    // Changes only the copy in memory. Validation comes before the write, so an entry that clashes
    // with the manifest's rules leaves the files on disk as they were.
    manifest.members.push_back(entry);
    if (auto valid = manifest.validate(); !valid) {
        return fail(std::move(valid).error(), true);
    }
    // Read only after the clone; a workspace without a lock starts from an empty one.
    auto lock = records::store::read_lock_or_empty_in(file_system, root, manifest.workspace.id);
    if (!lock) {
        return fail(std::move(lock).error(), true);
    }
    // Assignment by key replaces a row that an earlier member with the same id may have left.
    lock->members[plan.member_id] = row;
    // An error does not prove that nothing was written: the manifest may be in place while the
    // lock is not. So the manifest is read back before the fate of the checkout is decided.
    if (auto written = records::store::write_manifest_and_lock_in(file_system, root, manifest, *lock); !written) {
        // Once the manifest on disk lists the member, its checkout is the workspace's.
        auto on_disk = records::store::read_manifest_in(file_system, root);
        const bool listed = on_disk && std::any_of(on_disk->members.begin(), on_disk->members.end(),
                                                   [&](const records::ManifestMember& m) { return m.id == plan.member_id; });
        // If the member is listed, `release` is false and the checkout stays; the same request run
        // again then finds the entry through `active_entry_at` above.
        return fail(std::move(written).error(), !listed);
    }
    // The manifest and lock are on disk by now, so a failure from here on must not remove the
    // checkout they refer to.
    if (auto synced = framework::sync_workspace_boundary_in(file_system, git, git, root, manifest, *lock); !synced) {
        return fail(std::move(synced).error(), false);
    }
    // Cleared only after the records and the boundary are in place; a run stopped earlier leaves
    // the mark as a sign of unfinished registration.
    if (auto cleared = detail::clear_unregistered_in(file_system, claim.target); !cleared) {
        return fail(std::move(cleared).error(), false);
    }

    // Reported only once registration is complete, so a failed run sends the operation's end but
    // no end for the member.
    emitter.member_finished(plan.member_id, plan.path);
    if (auto warning = framework::remote_password_warning(observed->remotes)) {
        emit_warning(emitter, entry, std::move(*warning));
    }
    if (observed->proof.warning) {
        emit_warning(emitter, entry, *observed->proof.warning);
    }
    emitter.operation_finished();

    response.envelope = operation::response_envelope(
        context, protocol::AggregateStatus::Ok,
        {ok_member(entry, row, observed->head, observed->status, protocol::MemberStatus::Ok)});
    // A proof warning takes precedence over the success text. Without one, a member that shares
    // its identity gets the count: with 12 verified commits the message says "verified 12
    // historical commit(s)". With neither, no message is set.
    if (observed->proof.warning) {
        response.envelope.meta.message = observed->proof.warning;
    } else if (!plan.sharing_member_ids.empty()) {
        response.envelope.meta.message = "cloned " + plan.member_id + "; verified " +
                                         std::to_string(observed->proof.verified) +
                                         " historical commit(s) for source identity " + plan.source_id;
    }
    return response;
}

}  // namespace

// Errors raised before `clone_in` is called return as they are; those from inside it get the
// transport details added.
model::Result<protocol::CloneRepoMemberResponse> handle_clone_repo_member(const git::OperationServices& request_services,
                                                                          const fs::path& caller_cwd,
                                                                          const protocol::CloneRepoMemberRequest& request,
                                                                          const std::string& operation_id) {
    operation::EventSink& events = request_services.event_sink();
    const fs::path base = QVT_TRY(framework::invocation_start(caller_cwd, request.meta));
    protocol::CloneRepoMemberRequest resolved = request;
    // A source may be given relative to the directory the command was started for, so it is
    // resolved in a copy of the request before planning, which also derives names from the URL.
    resolved.source.url = QVT_TRY(framework::resolve_invocation_git_source(base, request.source.url));
    const operation::OperationContext context = QVT_TRY(
        operation::OperationRequest::of(protocol::ActionKind::CloneRepoMember, request.meta).context(operation_id));
    // The transport observations are read later from this same repository object, so the clone and
    // both attach calls must use `services` and not `request_services`.
    const git::OperationServices services = QVT_TRY(request_services.with_transport(base.string(), request.meta.transport));

    auto answer = clone_in(services, base, resolved, context, events);
    if (!answer) {
        return std::unexpected(framework::attach_transport_error(*services.repository, std::move(answer).error(), context));
    }
    framework::attach_transport(*services.repository, answer->envelope.meta);
    return answer;
}

}  // namespace qvt::commands::membership
