/*
 * Registers a Git repository as a workspace member, either by creating a new empty one or by
 * taking in a checkout that already exists. Both handlers open the workspace, first try to finish
 * an interrupted run of the same request, then check the path and the ids before they change the
 * manifest. Registration writes the manifest and lock together and then syncs the workspace
 * boundary from them. Adding a checkout without a member id may instead revive an inactive entry
 * at that path, if recorded commits prove it is the same repository. Dry runs take the same checks
 * but return a planned change before the first write.
 */
#include "commands/membership/repo_commands.hpp"

#include "base/utf8.hpp"
#include "records/store.hpp"
#include "model/ids.hpp"
#include "operation/context.hpp"
#include "commands/framework/conf_gate.hpp"
#include "commands/framework/workspace_boundary.hpp"
#include "commands/framework/invocation.hpp"
#include "commands/framework/pathspec_routing.hpp"
#include "commands/framework/membership_checks.hpp"
#include "commands/framework/guard.hpp"
#include "git/operation_services.hpp"
#include "commands/framework/response.hpp"
#include "commands/membership/source_identity.hpp"
#include "commands/membership/detail/repo_workspace.hpp"
#include "commands/membership/detail/registration.hpp"
#include "commands/membership/clone_support.hpp"
#include "commands/membership/repo_attach.hpp"
#include "base/strings.hpp"

namespace qvt::commands::membership {

namespace {

using model::ErrorCode;
namespace fs = std::filesystem;

using detail::open_repo_workspace;
using detail::RepoWorkspace;

// Identity chosen for a member that is about to be registered. It is settled before the manifest
// changes, so one set of ids goes into the entry, the lock row and the messages.
struct Designation {
    std::string member_id;
    std::string source_id;
    // Members already in the manifest under the same source id. It is empty for a first use;
    // otherwise the callers pass it to verify_source_identity_reuse and report the verified count.
    std::vector<std::string> sharing;
};

// Slug, member id, source id, duplicate and source-sharing checks, in that order.
model::Result<Designation> new_designation(const records::ManifestArtifact& manifest,
                                           const records::MemberPath& path,
                                           const std::optional<std::string>& member_id,
                                           const std::optional<std::string>& source_id) {
    // The slug is computed even when a member id is given, so a path that yields no slug fails in
    // either case.
    const std::string slug = QVT_TRY(framework::path_slug(path.as_str()));
    Designation designation;
    // With no id in the request the path decides it: a slug of `core` gives `mem_core`, and the
    // default source id is then derived from that member id. An id given by the caller goes
    // through the same parse as a derived one.
    designation.member_id = member_id.value_or("mem_" + slug);
    QVT_TRY(model::MemberId::parse_str(designation.member_id));
    designation.source_id = source_id.value_or(framework::default_source_id(designation.member_id));
    QVT_TRY(model::SourceId::parse_str(designation.source_id));
    QVT_TRY(framework::reject_duplicate_member_id(manifest, designation.member_id));
    designation.sharing = framework::members_with_source_id(manifest, designation.source_id);
    // Sharing a source id must be deliberate. A derived id that collides is refused, while the
    // same id passed explicitly gets through here and leaves the sharing list for the later
    // identity proof.
    if (!source_id && !designation.sharing.empty()) {
        return model::fail(ErrorCode::InvalidRequest, "source id " + designation.source_id +
                                                          " already exists; pass --source-id " +
                                                          designation.source_id + " to confirm reuse");
    }
    return designation;
}

// Called only when the request has no member id. Deriving an id for a path that an inactive member
// once used would leave it unclear whether the old member or a new one is meant, so the caller has
// to choose.
model::Result<void> reject_inactive_history(const records::ManifestArtifact& manifest,
                                            const records::MemberPath& path) {
    for (const records::ManifestMember& member : manifest.members) {
        if (!member.active && member.path == path.as_str()) {
            return model::fail(ErrorCode::InvalidRequest,
                               "member path has inactive history; pass a new --member-id or use qvt repo attach <id>");
        }
    }
    return {};
}

// Builds an active Git entry. The desired ref comes from the caller because the two handlers
// differ: a created repository is local only, an added one follows the head of its checkout.
records::ManifestMember new_entry(const Designation& designation, const records::MemberPath& path,
                                   records::DesiredRefArtifact desired, std::vector<records::RemoteArtifact> remotes) {
    records::ManifestMember entry;
    entry.id = designation.member_id;
    entry.path = path.as_str();
    entry.type = records::ArtifactSourceKind::Git;
    entry.source_id = designation.source_id;
    entry.active = true;
    entry.desired = std::move(desired);
    entry.remotes = std::move(remotes);
    return entry;
}

// A run of this same request (same member id, path and source id) stopped after the manifest
// listed the member: its registration is finished and answered as the request's success.
model::Result<std::optional<protocol::ResponseEnvelope>> finish_same_request(
    const RepoWorkspace& opened, const filesystem::FileSystem& fs_service, const git::GitRepository& git,
    const records::MemberPath& path, const std::optional<std::string>& member_id,
    const std::optional<std::string>& source_id) {
    // Only an active entry at exactly this path can be the trace of an earlier run. Without one,
    // the empty optional tells the handler to carry on as for a new registration.
    const records::ManifestMember* listed = detail::active_entry_at(opened.manifest, path.as_str());
    if (listed == nullptr) {
        return std::optional<protocol::ResponseEnvelope>();
    }
    // The ids are worked out again as the first run did, against a manifest without the listed
    // entry. If the entry stayed in, it would collide with itself in the duplicate id check and in
    // the source sharing check.
    auto same = new_designation(detail::without_entry(opened.manifest, *listed), path, member_id, source_id);
    // A failed derivation or a different id means the path belongs to some other registration.
    // That is not an error here: the handler's own overlap check runs next and reports it.
    if (!same || same->member_id != listed->id || same->source_id != listed->source_id) {
        return std::optional<protocol::ResponseEnvelope>();
    }
    return detail::finish_same_registration_in(fs_service, git, git, opened.root(), opened.manifest, *listed,
                                               opened.context);
}

// The one inactive designation the checkout provably continues becomes active again.
model::Result<protocol::AddExistingRepoResponse> reattach(RepoWorkspace& opened,
                                                          const filesystem::FileSystem& fs_service,
                                                          const git::GitReader& git, const git::GitLocalWork& work,
                                                          operation::EventSink& events, const fs::path& checkout,
                                                          const std::string& member_id) {
    // Both names refer into the opened workspace, so applying the prepared entry below changes the
    // manifest that is later written.
    const fs::path& root = opened.root();
    records::ManifestArtifact& manifest = opened.manifest;
    // The proof is run again through the attach preflight, which also builds the entry and lock
    // row. It only reads, so it can come before the dry run branch, and a dry run reports a count
    // that was really verified.
    const PreparedAttach prepared = QVT_TRY(prepare_attach(fs_service, git, root, manifest, member_id));
    const std::string count = std::to_string(prepared.verified_commits) + " historical commit(s)";
    protocol::AddExistingRepoResponse response;
    if (opened.context.dry_run) {
        response.envelope = operation::response_envelope(
            opened.context, protocol::AggregateStatus::Accepted,
            {planned_member(member_id, prepared.member.path, protocol::PlannedChangeKind::Reactivate,
                            "reattach after verifying " + count)});
        response.envelope.meta.message = "would reattach " + member_id + "; verified " + count;
        return response;
    }
    // The manifest in memory is replaced and validated first, so an invalid result stops before
    // either record is written.
    QVT_TRY(apply_prepared_attach(manifest, prepared.member));
    records::LockArtifact lock = QVT_TRY(records::store::read_lock_or_empty_in(fs_service, root, manifest.workspace.id));
    // Assignment by id replaces a row the lock may still hold for this member, or adds one if
    // there is none.
    lock.members[member_id] = prepared.lock_row;
    QVT_TRY(records::store::write_manifest_and_lock_in(fs_service, root, manifest, lock));
    // The boundary is synced from the manifest and lock just written, so it has to follow the
    // write. An error here is returned with the reactivated entry already on disk.
    QVT_TRY(framework::sync_workspace_boundary_in(fs_service, git, work, root, manifest, lock));
    // The warning is sent only after the records are written, so a failed reattach does not also
    // warn about a member that stayed inactive.
    if (prepared.password_warning) {
        operation::EventEmitter emitter(opened.context, events, 0);
        emit_warning(emitter, prepared.member, *prepared.password_warning);
    }
    const git::GitHeadState head = QVT_TRY(git.head(checkout.string()));
    const git::GitStatus status = QVT_TRY(git.status(checkout.string()));
    response.envelope =
        operation::response_envelope(opened.context, protocol::AggregateStatus::Ok,
                          {ok_member(prepared.member, prepared.lock_row, head, status, protocol::MemberStatus::Ok)});
    response.envelope.meta.message = "reattached " + member_id + "; verified " + count;
    return response;
}

}  // namespace

// Creates the repository beside its target, moves it into place, then registers it. Failures
// before the manifest lists the member undo the new repository; later ones keep it, so the same
// request can be run again and finished by finish_same_request.
model::Result<protocol::CreateRepoResponse> handle_create_repo(const git::OperationServices& services, const fs::path& caller_cwd,
                                                                  const protocol::CreateRepoRequest& request,
                                                                  const std::string& operation_id) {
    const filesystem::FileSystemPtr& fs_service = services.file_system;
    const std::shared_ptr<git::GitRepository>& git = services.repository;
    const protocol::RequestMeta& meta = request.meta;
    const fs::path base = QVT_TRY(framework::invocation_start(caller_cwd, meta));
    operation::OperationContext context =
        QVT_TRY(operation::OperationRequest::of(protocol::ActionKind::CreateRepo, meta).context(operation_id));
    // An absent branch and an explicit `main` are both accepted; any other name is refused before
    // the workspace is opened.
    if (request.initial_branch && *request.initial_branch != "main") {
        return model::fail(ErrorCode::UnsupportedOperation, "custom initial branches are not supported in v0");
    }
    RepoWorkspace opened = QVT_TRY(open_repo_workspace(services, base, meta, std::move(context)));
    const fs::path& root = opened.guarded.root;
    records::ManifestArtifact& manifest = opened.manifest;

    const records::MemberPath path = QVT_TRY(records::MemberPath::parse_new(request.member_path));
    protocol::CreateRepoResponse response;
    // Finishing an earlier run changes the workspace, so a dry run skips this step and the index
    // check with it.
    if (!meta.is_dry_run()) {
        // Checked before a repository is made, so a locked root index ends the request with
        // nothing to undo.
        QVT_TRY(detail::require_root_index_unlocked_in(*fs_service, root));
        // This must come before the overlap check below, which would otherwise refuse the path
        // because of the entry the earlier run left there.
        if (auto finished = QVT_TRY(finish_same_request(opened, *fs_service, *git, path, request.member_id, request.source_id))) {
            response.envelope = std::move(*finished);
            return response;
        }
    }
    QVT_TRY(framework::reject_existing_active_member_path_overlap(manifest, path));
    // An explicit member id is the caller's statement that a new member is wanted, so inactive
    // entries at the path no longer stand in the way.
    if (!request.member_id) {
        QVT_TRY(reject_inactive_history(manifest, path));
    }
    QVT_TRY(framework::ensure_member_parents_confined_in(*fs_service, root, manifest, path));
    const fs::path target = root / path.as_str();
    // An interrupted run can leave a repository at the target that no manifest entry lists. It is
    // cleared before the availability check, which would otherwise find the target taken. A dry
    // run removes nothing.
    if (!meta.is_dry_run()) {
        QVT_TRY(detail::remove_unregistered_leftover_in(*fs_service, root, manifest, target));
    }
    QVT_TRY(framework::ensure_member_target_available_in(*fs_service, target));
    // The ids are fixed before the repository exists, because the unregistered marker written into
    // the staging directory carries the member id.
    const Designation designation = QVT_TRY(new_designation(manifest, path, request.member_id, request.source_id));

    if (meta.is_dry_run()) {
        response.envelope = operation::response_envelope(
            opened.context, protocol::AggregateStatus::Accepted,
            {planned_member(designation.member_id, path.as_str(), protocol::PlannedChangeKind::Create,
                            "create and register a Git repository")});
        return response;
    }

    // From here until the manifest on disk lists the member, a failure removes the repository.
    auto discard = [&](model::ModelError error) -> model::Result<protocol::CreateRepoResponse> {
        // The result of the removal is dropped on purpose, so the caller sees the error that
        // caused the failure and not one from the cleanup.
        static_cast<void>(fs_service->remove_tree(target));
        return std::unexpected(std::move(error));
    };
    // What is read from the repository once it stands at its target. Registration below uses these
    // values for the entry, the lock row and the answer, without asking Git again.
    struct Observed {
        git::GitHeadState head;
        git::GitStatus status;
        std::vector<git::GitRemote> remotes;
        SourceReuseProof proof;
    };
    auto observe = [&]() -> model::Result<Observed> {
        // Made beside the target and marked as this member's until its registration is complete.
        CheckoutClaim claim = QVT_TRY(claim_checkout_in(*fs_service, root, path));
        const StagedClone staged = QVT_TRY(stage_clone_in(*fs_service, std::move(claim)));
        // Creation and marking are wrapped together so that one check can remove the staging
        // directory whichever of them fails. The marker is written before the move, so the
        // repository does not appear at the target without it.
        auto made = [&]() -> model::Result<void> {
            QVT_TRY(git->create_repo(staged.staging.string()));
            return detail::mark_unregistered_in(*fs_service, staged.staging, designation.member_id);
        }();
        // The staging directory has to be removed here, since discard only knows the target path.
        if (!made) {
            static_cast<void>(fs_service->remove_tree(staged.staging));
            return std::unexpected(std::move(made).error());
        }
        QVT_TRY(place_staged_in(*fs_service, staged));
        Observed observed;
        // Read at the target and not in staging, so the recorded state is that of the repository
        // at its final place.
        observed.head = QVT_TRY(git->head(target.string()));
        observed.status = QVT_TRY(git->status(target.string()));
        observed.remotes = QVT_TRY(git->remotes(target.string()));
        observed.proof = QVT_TRY(
            verify_source_identity_reuse(*fs_service, *git, root, target, designation.source_id, designation.sharing));
        return observed;
    };
    auto observed = observe();
    if (!observed) {
        return discard(std::move(observed).error());
    }
    records::DesiredRefArtifact local_only;
    local_only.local_only = true;
    const records::ManifestMember entry =
        new_entry(designation, path, std::move(local_only), framework::observed_remotes(observed->remotes));
    // This changes only the manifest in memory; the disk copy stays as it was until the combined
    // write below.
    manifest.members.push_back(entry);
    const records::ResolvedMemberArtifact row = framework::resolved_member(entry, observed->head, observed->status);
    // The checks up to the write use explicit branches and not QVT_TRY, whose early return would
    // skip discard and leave an unregistered repository at the target.
    if (auto valid = manifest.validate(); !valid) {
        return discard(std::move(valid).error());
    }
    auto lock = records::store::read_lock_or_empty_in(*fs_service, root, manifest.workspace.id);
    if (!lock) {
        return discard(std::move(lock).error());
    }
    lock->members[designation.member_id] = row;
    // A failed write does not show how far it got, so the manifest is read back from disk. If it
    // lists the member, the repository must stay, or the entry would point at nothing.
    if (auto written = records::store::write_manifest_and_lock_in(*fs_service, root, manifest, *lock); !written) {
        auto on_disk = records::store::read_manifest_in(*fs_service, root);
        const bool listed = on_disk && std::any_of(on_disk->members.begin(), on_disk->members.end(),
                                                   [&](const auto& m) { return m.id == designation.member_id; });
        if (!listed) {
            static_cast<void>(fs_service->remove_tree(target));
        }
        return std::unexpected(std::move(written).error());
    }
    // From here on errors return without removing anything, since the manifest on disk already
    // lists the member.
    QVT_TRY(framework::sync_workspace_boundary_in(*fs_service, *git, *git, root, manifest, *lock));
    // The marker goes last, after the records and the boundary are in place. A failure before this
    // point therefore leaves the repository still marked as unfinished.
    QVT_TRY(detail::clear_unregistered_in(*fs_service, target));

    response.envelope = operation::response_envelope(
        opened.context, protocol::AggregateStatus::Ok,
        {ok_member(entry, row, observed->head, observed->status, protocol::MemberStatus::Ok)});
    // A warning from the proof takes the place of the verified count. With neither a warning nor a
    // shared source id, no message is set.
    if (observed->proof.warning) {
        response.envelope.meta.message = observed->proof.warning;
    } else if (!designation.sharing.empty()) {
        response.envelope.meta.message = "created " + designation.member_id + "; verified " +
                                         std::to_string(observed->proof.verified) +
                                         " historical commit(s) for source identity " + designation.source_id;
    }
    return response;
}


// Registers a checkout where it stands and never removes it on failure, since it was there before
// the request. Without a member id, inactive entries at its path are tried first, and only a path
// with none gets a derived new id.
model::Result<protocol::AddExistingRepoResponse> handle_add_existing_repo(
    const git::OperationServices& services, const fs::path& caller_cwd, const protocol::AddExistingRepoRequest& request, const std::string& operation_id) {
    const filesystem::FileSystemPtr& fs_service = services.file_system;
    const std::shared_ptr<git::GitRepository>& git = services.repository;
    const protocol::RequestMeta& meta = request.meta;
    const fs::path base = QVT_TRY(framework::invocation_start(caller_cwd, meta));
    operation::OperationContext context =
        QVT_TRY(operation::OperationRequest::of(protocol::ActionKind::AddExistingRepo, meta).context(operation_id));
    RepoWorkspace opened = QVT_TRY(open_repo_workspace(services, base, meta, std::move(context)));
    const fs::path& root = opened.guarded.root;
    records::ManifestArtifact& manifest = opened.manifest;

    // The operand is resolved against the caller's directory, not the workspace root. The error
    // messages spell out both places because `--root` does not change this.
    const fs::path checkout = framework::resolve_input_path(base, request.repository_path);
    // Messages are text: a path whose name is not UTF-8 is shown with its bad bytes replaced.
    const std::string located = "repository operand " + framework::quoted_operand(request.repository_path) + " resolved to " +
                                base::lossy_utf8_by_sequence(checkout.string()) + " from caller directory " +
                                base::lossy_utf8_by_sequence(base.string());
    if (!QVT_TRY(git->is_repository(checkout.string()))) {
        return model::fail(ErrorCode::GitCommandFailed,
                           located + "; it is not a Git repository. --root selects the workspace; it does not "
                                     "change the base of relative operands.");
    }
    // Wrapped in a lambda so that errors from both path checks reach one place, where a path
    // escape can be explained further.
    auto member_path = [&]() -> model::Result<records::MemberPath> {
        records::MemberPath located_path = QVT_TRY(framework::existing_repo_member_path(root, checkout, request.member_path));
        QVT_TRY(framework::reject_checkout_inside_workspace_internals(root, checkout, manifest, located_path));
        return located_path;
    }();
    if (!member_path) {
        model::ModelError error = std::move(member_path).error();
        // Only a path escape gains the operand, the resolved path and the allowed root; other
        // errors already go out as they are.
        if (error.code() == ErrorCode::PathEscape) {
            std::string message = error.message() + "; " + located + "; allowed workspace root is " +
                                  base::lossy_utf8_by_sequence(root.string()) +
                                  ". --root selects the workspace; it does not change the base of relative operands.";
            error = std::move(error).with_message(std::move(message));
        }
        return std::unexpected(std::move(error));
    }
    const records::MemberPath path = *member_path;
    if (!meta.is_dry_run()) {
        // As in creation, the index check and the finishing of an earlier run come before the
        // overlap check and are left out of a dry run.
        QVT_TRY(detail::require_root_index_unlocked_in(*fs_service, root));
        if (auto finished = QVT_TRY(finish_same_request(opened, *fs_service, *git, path, request.member_id, request.source_id))) {
            protocol::AddExistingRepoResponse response;
            response.envelope = std::move(*finished);
            return response;
        }
    }
    QVT_TRY(framework::reject_existing_active_member_path_overlap(manifest, path));

    // An explicit id must be unused. This runs ahead of the duplicate check in new_designation so
    // that an inactive holder gets the hint to use attach.
    if (request.member_id) {
        for (const records::ManifestMember& member : manifest.members) {
            if (member.id == *request.member_id) {
                return model::fail(ErrorCode::InvalidRequest,
                                   member.active ? "member id is already active"
                                                 : "member id already exists; use qvt repo attach <id> to reactivate it");
            }
        }
    } else {
        // Several inactive entries can share one path, for example when it was registered again
        // under a new id, so all of them are collected before one is chosen.
        std::vector<std::string> candidates;
        for (const records::ManifestMember& member : manifest.members) {
            if (!member.active && member.path == path.as_str()) {
                candidates.push_back(member.id);
            }
        }
        if (!candidates.empty()) {
            // The recorded commits are fetched for all candidates in one call and then looked up
            // by member id.
            const framework::HistoricalCommits evidence = QVT_TRY(framework::historical_member_commits(*fs_service, root, candidates));
            std::vector<std::string> matches;
            std::vector<std::string> rejections;
            for (const std::string& id : candidates) {
                const auto found = evidence.find(id);
                // With nothing recorded there is nothing to prove, so such an entry is not chosen
                // automatically. It is named among the rejections, and the caller can still attach
                // it by id.
                if (found == evidence.end() || found->second.empty()) {
                    rejections.push_back(id + ": no historical commit evidence");
                    continue;
                }
                // A mismatch only rules out this candidate. Any other error means the comparison
                // could not be carried out, so the request stops instead of counting the candidate
                // as a mismatch.
                auto verified = verify_historical_identity(*git, checkout, found->second);
                if (verified) {
                    matches.push_back(id);
                } else if (verified.error().code() == ErrorCode::SourceIdentityMismatch) {
                    rejections.push_back(id + ": " + verified.error().message());
                } else {
                    return std::unexpected(std::move(verified).error());
                }
            }
            // Exactly one proven candidate is needed. If `mem_a` verifies and `mem_b` does not,
            // `mem_a` is reattached; if both verify, or neither does, the request fails and lists
            // the matches and the reasons for rejection.
            if (matches.size() != 1) {
                return model::fail(ErrorCode::InvalidRequest,
                                   "cannot infer an inactive designation for " + path.as_str() +
                                       "; verified matches: [" + base::join(matches, ", ") + "]; " +
                                       base::join(rejections, "; ") +
                                       "; use qvt repo attach <id> or pass a new --member-id");
            }
            // The one repository service is passed twice, as reader and as local work. This
            // returns in every case, so a path with inactive history and no explicit id never
            // reaches the new registration below.
            return reattach(opened, *fs_service, *git, *git, services.event_sink(), checkout, matches.front());
        }
    }

    // Reached with an unused explicit id, or when no inactive entry has this path.
    const Designation designation = QVT_TRY(new_designation(manifest, path, request.member_id, request.source_id));
    const git::GitHeadState head = QVT_TRY(git->head(checkout.string()));
    const git::GitStatus status = QVT_TRY(git->status(checkout.string()));
    const std::vector<git::GitRemote> remotes = QVT_TRY(git->remotes(checkout.string()));
    // The proof runs before the dry run branch, so a dry run fails on a wrong source id just as a
    // real run would.
    const SourceReuseProof proof =
        QVT_TRY(verify_source_identity_reuse(*fs_service, *git, root, checkout, designation.source_id, designation.sharing));
    const records::ManifestMember entry =
        new_entry(designation, path, framework::desired_from_head(head), framework::observed_remotes(remotes));

    protocol::AddExistingRepoResponse response;
    if (meta.is_dry_run()) {
        response.envelope = operation::response_envelope(
            opened.context, protocol::AggregateStatus::Accepted,
            {planned_member(designation.member_id, path.as_str(), protocol::PlannedChangeKind::Register,
                            "register existing Git repository as a new designation")});
        // The warning is optional, so the dry run's message stays unset when the proof raised
        // none.
        response.envelope.meta.message = proof.warning;
        return response;
    }
    manifest.members.push_back(entry);
    // A plain early return is enough here: nothing is on disk yet and the checkout is left alone.
    QVT_TRY(manifest.validate());
    records::LockArtifact lock = QVT_TRY(records::store::read_lock_or_empty_in(*fs_service, root, manifest.workspace.id));
    const records::ResolvedMemberArtifact row = framework::resolved_member(entry, head, status);
    lock.members[designation.member_id] = row;
    QVT_TRY(records::store::write_manifest_and_lock_in(*fs_service, root, manifest, lock));
    QVT_TRY(framework::sync_workspace_boundary_in(*fs_service, *git, *git, root, manifest, lock));
    // Sent after the write, so the warning concerns a member that is really registered. It does
    // not make the request fail.
    if (auto warning = framework::remote_password_warning(remotes)) {
        operation::EventEmitter emitter(opened.context, services.event_sink(), 0);
        emit_warning(emitter, entry, std::move(*warning));
    }

    response.envelope = operation::response_envelope(opened.context, protocol::AggregateStatus::Ok,
                                          {ok_member(entry, row, head, status, protocol::MemberStatus::Ok)});
    // A proof warning again wins over the count. For a shared source id with three proven commits,
    // the message reads `added mem_core; verified 3 historical commit(s) for source identity`
    // followed by that id.
    if (proof.warning) {
        response.envelope.meta.message = proof.warning;
    } else if (!designation.sharing.empty()) {
        response.envelope.meta.message = "added " + designation.member_id + "; verified " +
                                         std::to_string(proof.verified) + " historical commit(s) for source identity " +
                                         designation.source_id;
    }
    return response;
}

}  // namespace qvt::commands::membership
