/*
 * Creates a workspace from source URLs by cloning each one to its member path and publishing a
 * manifest and lock that list them. The handler resolves URLs and transport, then init_in picks a
 * way: finish a stopped run when manifest and journal are both present, only plan when a manifest
 * exists or the run is dry, or create in full. A creation writes the journal, takes the workspace
 * lock, clones, writes manifest and lock, then syncs the boundary and bootstrap files. Marks and
 * journal go last, which is what lets a later init recognise and finish a run stopped after
 * publishing.
 */
#include "commands/membership/init_from_sources.hpp"

#include <set>
#include <utility>

#include "base/strings.hpp"
#include "commands/framework/workspace_boundary.hpp"
#include "commands/framework/invocation.hpp"
#include "commands/framework/membership_checks.hpp"
#include "commands/membership/clone_support.hpp"
#include "commands/membership/detail/registration.hpp"
#include "commands/membership/create_workspace.hpp"
#include "commands/membership/source_identity.hpp"
#include "commands/membership/workspace_bootstrap.hpp"
#include "commands/membership/detail/creation_journal.hpp"
#include "git/operation_services.hpp"
#include "commands/framework/response.hpp"
#include "commands/framework/transport_observations.hpp"
#include "git/url/url.hpp"
#include "model/ids.hpp"
#include "operation/context.hpp"
#include "records/conf_integrity.hpp"
#include "records/durable_write.hpp"
#include "records/root_discovery.hpp"
#include "records/text_files.hpp"
#include "records/store.hpp"
#include "runtime/par_map.hpp"
#include "runtime/workspace_mutator_lock.hpp"

namespace qvt::commands::membership {

namespace {

namespace fs = std::filesystem;
using model::ErrorCode;

// Besides starting a new workspace, this serves as the blank background against which
// resume_init_in plans the sources again.
records::ManifestArtifact empty_manifest(const std::string& id) {
    records::ManifestArtifact manifest;
    manifest.schema = std::string(records::manifest_schema_v0);
    manifest.workspace.id = id;
    return manifest;
}

records::LockArtifact empty_lock(const std::string& id) {
    records::LockArtifact lock;
    lock.schema = std::string(records::lock_schema_v0);
    lock.workspace_id = id;
    lock.manifest_schema = std::string(records::manifest_schema_v0);
    return lock;
}

std::vector<protocol::MemberResponse> planned_rows(const std::vector<InitSourcePlan>& plans) {
    std::vector<protocol::MemberResponse> rows;
    rows.reserve(plans.size());
    for (const InitSourcePlan& plan : plans) {
        rows.push_back(plan.planned_response());
    }
    return rows;
}

// The last step of an init: its checkouts' marks and the creation journal go.
model::Result<void> complete_creation_in(const filesystem::FileSystem& fs, const fs::path& root,
                                         const records::ManifestArtifact& manifest) {
    // The marks go before the journal: a stop between the two leaves the journal, so the next init
    // still finds its way back to this step.
    for (const records::ManifestMember& member : manifest.members) {
        QVT_TRY(detail::clear_unregistered_in(fs, root / member.path));
    }
    auto removed = fs.remove_file(root / detail::creation_journal);
    // A journal that is already gone counts as success, so the step can be repeated.
    if (!removed && removed.error().kind() != filesystem::IoErrorKind::NotFound) {
        return std::unexpected(filesystem::io_error(removed.error()));
    }
    return {};
}

// Clones one source and builds its manifest entry, lock row and response row from what Git reports
// of the checkout afterwards. It changes no shared manifest or lock; everything comes back in the
// result, and init_in merges it once all clones have ended.
model::Result<ClonedMember> clone_one(const filesystem::FileSystem& fs, const InitSourcePlan& plan,
                                      const StagedClone& staged, operation::EventEmitter& emitter,
                                      const git::GitReader& git, const git::GitPeerReader& peer,
                                      const git::GitTransport& transport) {
    const std::string& id = plan.member_id;
    const std::string& path = plan.member_path.as_str();
    const std::string target = staged.claim.target.string();
    emitter.member_started(id, path);
    const git::GitProgressCallback progress = [&](const git::GitTransferProgress& report) {
        emitter.member_progress(id, path, report);
    };
    // The callback writes the member id into the directory it is handed. A run stopped before
    // registration then leaves a checkout that a later init can tell from the user's own.
    QVT_TRY(clone_into_place_in(fs, peer, transport, staged, plan.url, "origin", progress,
                                [&](const fs::path& staging) { return detail::mark_unregistered_in(fs, staging, id); }));
    const git::GitHeadState head = QVT_TRY(git.head(target));
    const git::GitStatus status = QVT_TRY(git.status(target));
    emitter.member_finished(id, path);
    const std::vector<git::GitRemote> remotes = QVT_TRY(git.remotes(target));

    ClonedMember cloned;
    cloned.entry.id = id;
    cloned.entry.path = path;
    cloned.entry.type = records::ArtifactSourceKind::Git;
    cloned.entry.source_id = plan.source_id;
    cloned.entry.active = true;
    cloned.entry.desired = framework::desired_from_head(head);
    cloned.entry.remotes = framework::observed_remotes(remotes);
    // A warning about the remotes goes out as an event and does not fail the clone.
    if (auto warning = framework::remote_password_warning(remotes)) {
        emit_warning(emitter, cloned.entry, std::move(*warning));
    }
    // Derived from the entry, so the entry's fields have to be filled before this call.
    cloned.row = framework::resolved_member(cloned.entry, head, status);
    protocol::MemberResponse& row = cloned.response;
    row.member_id = id;
    row.member_path = path;
    row.source_kind = protocol::SourceKind::Git;
    row.status = protocol::MemberStatus::Ok;
    row.resolved = framework::protocol_state(cloned.entry, cloned.row);
    // True by construction: the lock row was made just above from the head and status of this very
    // checkout.
    row.lock_state = protocol::LockState::Matches;
    row.target_kind = model::TargetKind::Member;
    return cloned;
}

// What a stopped init of these same sources left once its manifest was published: every source's
// member listed, active, at its path and with its checkout. Finished here (the lock rows missing
// recorded from the checkouts, the boundary, the bootstrap files) and answered as the init's
// success; nothing when the workspace holds anything else.
model::Result<std::optional<protocol::ResponseEnvelope>> resume_init_in(const git::OperationServices& services,
                                                                        const fs::path& root,
                                                                        const std::vector<protocol::SourceUrl>& sources,
                                                                        const operation::OperationContext& context,
                                                                        bool force) {
    const filesystem::FileSystem& file_system = *services.file_system;
    const git::GitRepository& git = *services.repository;
    // Taken before the manifest is read, so the comparison and the writes below rest on the same
    // state. `held` lives until the function returns.
    const runtime::WorkspaceMutatorLock held =
        QVT_TRY(runtime::WorkspaceMutatorLock::acquire_in(services.file_system, services.repository_locator(), root));
    // Must come before the read on the next line, which would otherwise see the manifest as the
    // interrupted write left it.
    QVT_TRY(records::conf_integrity::finish_interrupted_conf_write_in(file_system, root));
    const records::ManifestArtifact manifest = QVT_TRY(records::store::read_manifest_in(file_system, root));
    // Adds this process to the journal, so that its temporaries can be recognised if it stops as
    // well. The flag is false because this path does not make the root repository.
    QVT_TRY(detail::record_creation_run_in(file_system, root, manifest.workspace.id, false));
    // Planned against an empty manifest, since with the real one each source would clash with the
    // member the stopped run registered for it. A failed plan means there is nothing to resume,
    // and init_in goes on to its ordinary answer.
    auto plans = init_source_plans(empty_manifest(manifest.workspace.id), sources);
    if (!plans) {
        return std::optional<protocol::ResponseEnvelope>();
    }
    std::vector<const records::ManifestMember*> entries;
    for (const InitSourcePlan& plan : *plans) {
        const records::ManifestMember* entry = detail::active_entry_at(manifest, plan.member_path.as_str());
        // The id, the source id and the checkout must all fit the plan made from the request. The
        // null test stands first because the other tests read through the pointer.
        if (entry == nullptr || entry->id != plan.member_id || entry->source_id != plan.source_id ||
            !QVT_TRY(git.is_repository((root / entry->path).string()))) {
            return std::optional<protocol::ResponseEnvelope>();
        }
        entries.push_back(entry);
    }
    records::LockArtifact lock = QVT_TRY(records::store::read_lock_or_empty_in(file_system, root, manifest.workspace.id));
    const bool had_lock = QVT_TRY(records::path_exists_in(file_system, root / records::lock_relative_path));
    bool recorded = false;
    std::vector<protocol::MemberResponse> rows;
    for (const records::ManifestMember* entry : entries) {
        const std::string checkout = (root / entry->path).string();
        const git::GitHeadState head = QVT_TRY(git.head(checkout));
        const git::GitStatus status = QVT_TRY(git.status(checkout));
        // Rows already in the lock are kept as they are, not refreshed from the checkout. With
        // three sources and two rows present, only the third is added.
        if (!lock.members.contains(entry->id)) {
            lock.members[entry->id] = framework::resolved_member(*entry, head, status);
            recorded = true;
        }
        // at() finds its row here: it was either in the lock before or inserted just above.
        rows.push_back(ok_member(*entry, lock.members.at(entry->id), head, status, protocol::MemberStatus::Ok));
    }
    // A lock file that exists and already has a row for each source is not rewritten.
    if (recorded || !had_lock) {
        QVT_TRY(records::store::write_lock_in(file_system, root, lock));
    }
    QVT_TRY(framework::sync_workspace_boundary_in(file_system, git, git, root, manifest, lock));
    const BootstrapOutcome bootstrap = QVT_TRY(ensure_workspace_bootstrap_files_in(file_system, git, root, force));
    // Kept as the last write: an error in any step above returns with the journal still in place,
    // so the next init of these sources resumes again.
    QVT_TRY(complete_creation_in(file_system, root, manifest));
    protocol::ResponseEnvelope envelope = operation::response_envelope(context, protocol::AggregateStatus::Ok, std::move(rows));
    if (!bootstrap.warnings.empty()) {
        // Warnings leave the status at Ok. Two of them are joined into one message of the form
        // "first; second".
        envelope.meta.message = base::join(bootstrap.warnings, "; ");
    }
    return std::optional<protocol::ResponseEnvelope>(std::move(envelope));
}

// Steps from the root on; the caller passes every error through `attach_transport_error`.
model::Result<protocol::InitFromSourcesResponse> init_in(const git::OperationServices& services, const fs::path& base,
                                                         const protocol::InitFromSourcesRequest& request,
                                                         const std::vector<protocol::SourceUrl>& sources,
                                                         const operation::OperationContext& context,
                                                         operation::EventSink& sink) {
    const filesystem::FileSystem& file_system = *services.file_system;
    const git::GitRepository& git = *services.repository;
    const protocol::RequestMeta& meta = request.meta;
    const bool force = protocol::destructive_forced(meta.policy);

    // A blank root means the directory the invocation starts from; any other value is resolved
    // against it.
    const fs::path root = base::trim(request.root).empty() ? base : QVT_TRY(framework::resolve_invocation_path(base, request.root));
    // resume_init_in relies on this check: with no sources its comparison loop would run zero
    // times and take any workspace for the stopped one.
    if (sources.empty()) {
        return model::fail(ErrorCode::InvalidRequest, "init from sources requires at least one source");
    }
    QVT_TRY(assert_init_target_is_head(request.target));

    protocol::InitFromSourcesResponse response;
    auto existing = file_system.metadata(root / records::manifest_relative_path);
    // Only NotFound means there is no workspace. Any other error, such as a denied permission,
    // ends the init instead of letting it create over a manifest it could not look at.
    if (!existing && existing.error().kind() != filesystem::IoErrorKind::NotFound) {
        return std::unexpected(filesystem::io_error(existing.error()));
    }
    // A dry run does not resume, because resuming writes the journal, the lock and the boundary.
    if (existing && !context.dry_run &&
        QVT_TRY(records::path_exists_in(file_system, root / detail::creation_journal))) {
        // An empty answer is not an error: control falls through to the planning branch below.
        if (auto resumed = QVT_TRY(resume_init_in(services, root, sources, context, force))) {
            response.envelope = std::move(*resumed);
            return response;
        }
    }
    if (existing) {
        // An existing workspace is only planned for: nothing is fetched, so no credential is used.
        if (meta.transport && meta.transport->names_ssh_identity()) {
            return model::fail(ErrorCode::UnsupportedOperation,
                               "init planning in an existing workspace does not use network credentials");
        }
        const records::ManifestArtifact manifest = QVT_TRY(records::store::read_manifest_in(file_system, root));
        if (request.workspace_id && *request.workspace_id != manifest.workspace.id) {
            return model::fail(ErrorCode::WorkspaceNotFound, "workspace id does not match manifest");
        }
        // Planned against the real manifest, unlike in a resume, so a source that clashes with a
        // registered member is refused here.
        const std::vector<InitSourcePlan> plans = QVT_TRY(init_source_plans(manifest, sources));
        response.envelope = operation::response_envelope(context, protocol::AggregateStatus::Accepted, planned_rows(plans));
        return response;
    }

    // The checks from here to the dry-run return also apply to a dry run, so it fails on the same
    // grounds as the real one would up to that point.
    QVT_TRY(records::preflight_create_workspace(root));
    // A root that creation would leave half made (a link, a linked worktree, a conflicted index)
    // is refused before anything is written, as for create workspace.
    QVT_TRY(preflight_workspace_target(file_system, git, root));
    QVT_TRY(preflight_workspace_bootstrap_files_in(file_system, root, force));
    const std::string id = request.workspace_id.value_or(std::string(default_workspace_id));
    // Called for its verdict only; the parsed id is dropped and the string is used from here on.
    QVT_TRY(model::WorkspaceId::parse_str(id));
    records::ManifestArtifact manifest = empty_manifest(id);
    std::vector<InitSourcePlan> plans = QVT_TRY(init_source_plans(manifest, sources));
    // With true, a checkout still carrying a stopped run's mark passes. It can be removed only
    // further down, once the lock is held.
    QVT_TRY(preflight_init_execution_targets_in(file_system, root, plans, true));
    QVT_TRY(git.validate_transport_remotes({"origin"}));
    // Every URL is checked before the first clone starts, so one bad source stops the init while
    // there is nothing to take back.
    for (const InitSourcePlan& plan : plans) {
        QVT_TRY(git.validate_url_identity(std::nullopt, std::string("origin"), plan.url));
    }
    if (context.dry_run) {
        response.envelope = operation::response_envelope(context, protocol::AggregateStatus::Accepted, planned_rows(plans));
        return response;
    }

    // The journal names this run before it writes anything a stop could leave behind.
    const bool making_root = !QVT_TRY(git.is_repository(root.string()));
    // Must run before the root repository is made. The probe files found now are recorded as older
    // than this run; listed later, one left by the making itself would be kept as the user's.
    QVT_TRY(detail::record_creation_run_in(file_system, root, id, making_root));
    QVT_TRY(ensure_workspace_git_repo(git, git, root));
    // Held until the function returns, and so across the cleanup, the clones and the writing of
    // the documents.
    const runtime::WorkspaceMutatorLock held =
        QVT_TRY(runtime::WorkspaceMutatorLock::acquire_in(services.file_system, services.repository_locator(),
                                                          root));
    // What a stopped init left before its manifest was published: staged copies of the documents
    // and checkouts still marked as not registered.
    QVT_TRY(records::conf_integrity::remove_stopped_staged_copies_in(file_system, root));
    // The manifest is still empty at this point, so no marked checkout counts as registered. An
    // unmarked directory in the way stays and is left to the check that follows.
    for (const InitSourcePlan& plan : plans) {
        QVT_TRY(detail::remove_unregistered_leftover_in(file_system, root, manifest, root / plan.member_path.as_str()));
    }
    // The targets again, now that no other mutator runs; what is missing now is what this run
    // creates, and only that is removed if a clone fails.
    QVT_TRY(preflight_init_execution_targets_in(file_system, root, plans));
    std::vector<StagedClone> staged;
    staged.reserve(plans.size());
    // Keeps staged[i] in step with plans[i]; clone_init_sources pairs the two by index. All
    // targets are claimed before the first clone begins.
    for (const InitSourcePlan& plan : plans) {
        CheckoutClaim claim = QVT_TRY(claim_checkout_in(file_system, root, plan.member_path));
        staged.push_back(QVT_TRY(stage_clone_in(file_system, std::move(claim))));
    }

    records::LockArtifact lock = empty_lock(id);
    operation::EventEmitter emitter(context, sink, protocol::progress_interval_ms(meta.policy));
    emitter.operation_started();
    // Each limit falls back to its default on its own, whether the whole policy is unset or just
    // that field.
    const std::size_t total = runtime::limit_or_default(meta.policy ? meta.policy->concurrency : std::nullopt,
                                                        runtime::default_total_limit);
    const std::size_t per_host = runtime::limit_or_default(
        meta.policy ? meta.policy->max_connections_per_host : std::nullopt, runtime::default_per_host_limit);
    // Once operation_started is sent, an error must leave through this lambda. A plain QVT_TRY
    // would return without sending the finishing event.
    auto finish_with = [&](model::ModelError error) -> model::Result<protocol::InitFromSourcesResponse> {
        emitter.operation_finished();
        return std::unexpected(std::move(error));
    };
    auto results = clone_init_sources(file_system, plans, staged, emitter, git, git, git, total, per_host);
    std::optional<model::ModelError> failure;
    // There are two levels of failure: the outer result is for the mapping as a whole, each inner
    // one for a single clone.
    if (!results) {
        failure = std::move(results).error();
    }
    std::vector<protocol::MemberResponse> rows;
    if (results) {
        for (model::Result<ClonedMember>& result : *results) {
            if (!result) {
                // The first failure in the list is the one reported. Later ones are dropped, since
                // the response has room for one error.
                if (!failure) {
                    failure = std::move(result).error();
                }
                continue;
            }
            // The entry has to move last, because its id is the key of the lock row.
            lock.members[result->entry.id] = std::move(result->row);
            rows.push_back(std::move(result->response));
            manifest.members.push_back(std::move(result->entry));
        }
    }
    // All or nothing: if the second of three clones fails, all three claims are released,
    // including those of finished clones, and its error is returned. The manifest and lock have
    // not been written yet.
    if (failure) {
        for (const StagedClone& clone : staged) {
            release_checkout_in(file_system, clone.claim);
        }
        return finish_with(std::move(*failure));
    }

    // From here on a failure no longer releases the checkouts, because the manifest may already
    // list them. The journal stays instead, and an init that finds both tries to resume.
    if (auto written = records::store::write_manifest_and_lock_in(file_system, root, manifest, lock); !written) {
        return finish_with(std::move(written).error());
    }
    if (auto synced = framework::sync_workspace_boundary_in(file_system, git, git, root, manifest, lock); !synced) {
        return finish_with(std::move(synced).error());
    }
    auto bootstrap = ensure_workspace_bootstrap_files_in(file_system, git, root, force);
    if (!bootstrap) {
        return finish_with(std::move(bootstrap).error());
    }
    // Runs only after the documents, the boundary and the bootstrap files are done, because
    // removing the journal gives up the chance to resume.
    if (auto completed = complete_creation_in(file_system, root, manifest); !completed) {
        return finish_with(std::move(completed).error());
    }
    emitter.operation_finished();
    response.envelope = operation::response_envelope(context, protocol::AggregateStatus::Ok, std::move(rows));
    if (!bootstrap->warnings.empty()) {
        response.envelope.meta.message = base::join(bootstrap->warnings, "; ");
    }
    return response;
}

}  // namespace

// An unset remote is shown as "origin", the name clone_one uses. The branch is copied as
// requested, even when it is unset.
protocol::MemberResponse InitSourcePlan::planned_response() const {
    protocol::MemberResponse row = planned_member(member_id, member_path.as_str(), protocol::PlannedChangeKind::Clone,
                                                  "clone " + url + " as " + remote.value_or("origin"));
    row.planned->branch = branch;
    return row;
}

// Makes one plan per source, in request order, or returns the first error. It reads no disk and
// judges the sources only against each other and the given manifest.
model::Result<std::vector<InitSourcePlan>> init_source_plans(const records::ManifestArtifact& manifest,
                                                             const std::vector<protocol::SourceUrl>& sources) {
    std::set<std::string, std::less<>> ids;
    std::vector<records::MemberPath> paths;
    for (const records::ManifestMember& member : manifest.members) {
        ids.insert(member.id);
        // An inactive member's path may be used again, so it is left out of the path check. Its id
        // stays taken and was inserted above.
        if (member.active) {
            paths.push_back(QVT_TRY(records::MemberPath::parse(member.path)));
        }
    }
    std::vector<InitSourcePlan> plans;
    plans.reserve(sources.size());
    for (const protocol::SourceUrl& source : sources) {
        // Without an explicit path the repository name from the URL becomes the path. If that name
        // is no valid member path, the whole request fails.
        records::MemberPath member_path =
            QVT_TRY(records::MemberPath::parse_new(source.path.value_or(repo_name_from_url(source.url))));
        paths.push_back(member_path);
        // Both ids come from the path, not the URL: a slug of "tools" gives "mem_tools" and
        // "src_tools". The same paths thus give the same ids, which is how a resume recognises its
        // members.
        const std::string slug = QVT_TRY(framework::path_slug(member_path.as_str()));
        std::string member_id = QVT_TRY(model::parse_id("mem_", "mem_" + slug));
        std::string source_id = QVT_TRY(model::parse_id("src_", "src_" + slug));
        plans.push_back(InitSourcePlan{source.url, source.path, source.remote, source.branch, std::move(member_path),
                                       std::move(member_id), std::move(source_id)});
    }
    // The whole set is judged at once, so a clash between two new sources is found as well as one
    // with an existing member.
    QVT_TRY(records::validate_member_path_set(paths));
    for (const InitSourcePlan& plan : plans) {
        // insert reports false for an id already in the set. As the set grows with each plan, this
        // also catches two different paths that share a slug.
        if (!ids.insert(plan.member_id).second) {
            return model::fail(ErrorCode::InvalidRequest, "member id is already registered");
        }
    }
    return plans;
}

// init_in calls this twice: early, to refuse before anything is written, and again under the lock,
// since the targets may have changed in between. It stops at the first plan that does not fit.
model::Result<void> preflight_init_execution_targets_in(const filesystem::FileSystem& fs, const fs::path& root,
                                                        const std::vector<InitSourcePlan>& plans,
                                                        bool own_leftovers_pass) {
    // A fresh workspace has no members yet: only links and files on the way can mislead a clone.
    const records::ManifestArtifact no_members;
    for (const InitSourcePlan& plan : plans) {
        // A plan can carry a branch because planning in an existing workspace shows it; only the
        // path that really clones refuses one.
        if (plan.branch) {
            return model::fail(ErrorCode::UnsupportedOperation, "fresh init branch selection is not supported in v0");
        }
        // Naming "origin" outright is accepted, as it is the same as leaving the remote unset.
        if (plan.remote && *plan.remote != "origin") {
            return model::fail(ErrorCode::UnsupportedOperation,
                               "fresh init custom remote names are not supported in v0");
        }
        // Stands before the leftover test, so even a marked checkout is skipped only when its
        // parent directories pass.
        QVT_TRY(framework::ensure_member_parents_confined_in(fs, root, no_members, plan.member_path));
        if (own_leftovers_pass && QVT_TRY(detail::marked_member_in(fs, root / plan.member_path.as_str()))) {
            continue;
        }
        if (auto available = framework::ensure_member_target_available_in(fs, root / plan.member_path.as_str());
            !available) {
            // Which of the sources is in the way.
            return std::unexpected(
                std::move(available).error().with_member(plan.member_id, std::string(plan.member_path.as_str())));
        }
    }
    return {};
}

model::Result<void> assert_init_target_is_head(const std::optional<protocol::MaterializeTarget>& target) {
    // No target and a bare head mean the same. A head with a name or a qualifier is refused like
    // any other kind.
    if (!target || (target->kind == protocol::MaterializeTargetKind::Head && !target->name && !target->qualifier)) {
        return {};
    }
    return model::fail(ErrorCode::UnsupportedOperation,
                       "init from sources only supports the default head target in v0");
}

// Gives one result per source, so a failed clone does not hide the others. `staged` must hold an
// element for each plan, in the same order.
model::Result<std::vector<model::Result<ClonedMember>>> clone_init_sources(
    const filesystem::FileSystem& fs, const std::vector<InitSourcePlan>& plans, const std::vector<StagedClone>& staged,
    operation::EventEmitter& emitter, const git::GitReader& git, const git::GitPeerReader& peer,
    const git::GitTransport& transport, std::size_t total_limit, std::size_t per_host_limit) {
    std::vector<std::size_t> indices(plans.size());
    for (std::size_t i = 0; i < indices.size(); ++i) {
        indices[i] = i;
    }
    // Indices are mapped instead of plans so that a worker can reach both plans[i] and staged[i].
    // The first lambda names the host a clone counts against for the per-host limit.
    return runtime::par_map_per_host(
        std::move(indices), total_limit, per_host_limit,
        [&](std::size_t i) { return git::url_scheme::git_host(plans[i].url); },
        [&](std::size_t i) { return clone_one(fs, plans[i], staged[i], emitter, git, peer, transport); });
}

model::Result<protocol::InitFromSourcesResponse> handle_init_from_sources(const git::OperationServices& request_services,
                                                                          const fs::path& caller_cwd,
                                                                          const protocol::InitFromSourcesRequest& request,
                                                                          const std::string& operation_id) {
    operation::EventSink& events = request_services.event_sink();
    const fs::path base = QVT_TRY(framework::invocation_start(caller_cwd, request.meta));
    // The request is const, so the resolved URLs go into a copy. init_in has to use that list,
    // since request.sources still holds the URLs as typed.
    std::vector<protocol::SourceUrl> sources = request.sources;
    for (protocol::SourceUrl& source : sources) {
        source.url = QVT_TRY(framework::resolve_invocation_git_source(base, source.url));
    }
    const operation::OperationContext context = QVT_TRY(
        operation::OperationRequest::of(protocol::ActionKind::InitFromSources, request.meta).context(operation_id));
    // These services carry the request's transport settings. Everything after this line must use
    // them and not request_services.
    const git::OperationServices services = QVT_TRY(request_services.with_transport(base.string(), request.meta.transport));

    auto answer = init_in(services, base, request, sources, context, events);
    // Success and failure both pick up what the repository observed of the transport. Errors from
    // the steps above return plain, before any transport was used.
    if (!answer) {
        return std::unexpected(framework::attach_transport_error(*services.repository, std::move(answer).error(), context));
    }
    framework::attach_transport(*services.repository, answer->envelope.meta);
    return answer;
}

}  // namespace qvt::commands::membership
