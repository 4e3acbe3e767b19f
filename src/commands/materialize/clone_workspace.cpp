/*
 * Clones a workspace root and then materializes its members from the lock the root brought along.
 * The handler settles the source URL and transport, `clone_in` makes the checks that must precede
 * any change, and `clone_workspace_with_emitter` does the work and reports events. A marker in the
 * root's Git directory links separate runs: it is written while the root is staged, compared with
 * the requested URL when the target already holds a workspace, and removed as the last change on
 * disk. A failure after the root is in place therefore leaves a state the same request can resume.
 */
#include "commands/materialize/clone_workspace.hpp"

#include <optional>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/utf8.hpp"
#include "commands/framework/guard.hpp"
#include "commands/framework/invocation.hpp"
#include "commands/materialize/apply.hpp"
#include "commands/materialize/materialize.hpp"
#include "commands/framework/clone_target.hpp"
#include "commands/framework/membership_checks.hpp"
#include "commands/framework/selection.hpp"
#include "commands/framework/transport_observations.hpp"
#include "commands/membership/clone_support.hpp"
#include "records/manifest.hpp"
#include "records/durable_write.hpp"
#include "records/root_discovery.hpp"
#include "records/text_files.hpp"
#include "records/store.hpp"

namespace qvt::commands::materialize {

namespace {

namespace fs = std::filesystem;
using model::ErrorCode;

// The root a clone placed carries this file in its Git directory, holding the URL it was cloned
// from, until every member is materialized: a clone stopped in between (killed, or a write the disk
// refused) is finished by the same clone run again rather than refused as a workspace already there.
constexpr std::string_view unfinished_clone_marker = "qvt-clone-unfinished";

// Lying under `.git`, the marker never shows up as an untracked file in the cloned work tree. The
// same helper serves the staging directory and the final target, so both agree on the place.
fs::path unfinished_clone_marker_path(const fs::path& root) {
    return root / ".git" / std::string(unfinished_clone_marker);
}

// The URL a clone cut short at `root` was made from; none where no clone of this core's is
// unfinished there.
model::Result<std::optional<std::string>> unfinished_clone_source(const filesystem::FileSystem& fs,
                                                                 const fs::path& root) {
    // A `.git` that is absent, can't be examined, or is a file rather than a directory counts as
    // no unfinished clone. The caller then refuses an existing workspace instead of resuming into
    // it.
    auto dot_git = fs.metadata(root / ".git");
    if (!dot_git || dot_git->kind != filesystem::FsKind::Directory) {
        return std::optional<std::string>();
    }
    std::optional<std::string> text = QVT_TRY(records::read_optional_text_in(fs, unfinished_clone_marker_path(root)));
    // The marker is written as the URL plus one newline. Exactly one is taken off, so the caller
    // can compare the text with the requested source byte for byte.
    if (text && !text->empty() && text->back() == '\n') {
        text->pop_back();
    }
    return text;
}

// An explicit selection (or per-remote identities) is checked against the remote's manifest
// before anything is cloned.
model::Result<void> probe_remote_workspace(const git::GitPeerReader& peer, const protocol::RequestMeta& meta,
                                           const std::string& url) {
    // Reads just the manifest file from the remote, so a bad selection is reported while the
    // target is still untouched.
    const std::optional<std::string> text =
        QVT_TRY(peer.read_remote_file(url, "origin", std::string(records::manifest_relative_path)));
    if (!text) {
        return model::fail(ErrorCode::WorkspaceNotFound, "remote has no workspace manifest");
    }
    if (!base::valid_utf8(*text)) {
        return model::fail(ErrorCode::InvalidRequest, "remote workspace manifest is not UTF-8");
    }
    const records::ManifestArtifact manifest = QVT_TRY(records::ManifestArtifact::from_yaml(*text));
    const std::vector<framework::SelectedTarget> targets =
        QVT_TRY(framework::resolve_action_targets(manifest, meta.selection, protocol::ActionKind::CloneWorkspace));
    // `origin` stands for the root itself, which is why root targets are skipped below. Names may
    // repeat: two selected members that each fetch from `origin` give a list of three `origin`
    // entries.
    std::vector<std::string> names{"origin"};
    for (const framework::SelectedTarget& selected : targets) {
        if (selected.is_root()) {
            continue;
        }
        for (const records::RemoteArtifact& remote : selected.member->remotes) {
            if (remote.fetch) {
                names.push_back(remote.name);
            }
        }
    }
    return peer.validate_transport_remotes(names);
}

model::Result<protocol::CloneWorkspaceResponse> clone_in(const git::OperationServices& services, const fs::path& base,
                                                         const protocol::CloneWorkspaceRequest& request,
                                                         const operation::OperationContext& context,
                                                         operation::EventSink& sink, framework::UrlSchemeChoice scheme,
                                                         const git::url_scheme::UrlResolution& root_url) {
    const filesystem::FileSystem& file_system = *services.file_system;
    const git::GitRepository& git = *services.repository;
    const protocol::RequestMeta& meta = request.meta;
    // Refused before the target path is even resolved, so a dry run touches nothing.
    if (meta.is_dry_run()) {
        return model::fail(ErrorCode::InvalidRequest, "--dry-run is not supported for clone");
    }
    const fs::path target = QVT_TRY(framework::resolve_invocation_path(base, request.destination));
    QVT_TRY(framework::reject_git_directory_component(target, "clone target"));
    std::error_code ignored;
    bool resuming = false;
    // With the error code overload a path that can't be examined counts as not existing rather
    // than throwing. The run then goes on as a fresh clone, which has its own check that the
    // target is available.
    if (fs::exists(fs::status(target / records::manifest_relative_path, ignored))) {
        const std::optional<std::string> unfinished = QVT_TRY(unfinished_clone_source(file_system, target));
        // The source compared here is already resolved and has its URL scheme applied. If the
        // first run recorded an https URL and the second resolves to ssh, the texts differ and the
        // clone is refused, even for the same repository.
        if (!unfinished || *unfinished != request.source) {
            return model::fail(ErrorCode::WorkspaceAlreadyExists, "clone target already contains a QVT workspace");
        }
        resuming = true;
    }
    QVT_TRY(git.validate_url_identity(std::nullopt, std::string("origin"), request.source));
    const bool per_remote_identities = meta.transport && !meta.transport->remote_ssh_identities.empty();
    if (framework::has_explicit_target_selection(meta.selection) || per_remote_identities) {
        QVT_TRY(probe_remote_workspace(git, meta, request.source));
    }

    operation::EventEmitter emitter(context, sink, protocol::progress_interval_ms(meta.policy));
    // Everything above fails without emitting an event. From here on a start has been announced,
    // so the result is kept in `answer` and unwrapped only after the skipped-ref warnings and the
    // finish event, which are thus sent on failure too.
    emitter.operation_started();
    auto answer = clone_workspace_with_emitter(file_system, git, git, git, git, request, target, context, emitter,
                                               scheme, root_url, services.now_ms, resuming);
    framework::warn_skipped_refs(git, emitter);
    emitter.operation_finished();
    protocol::CloneWorkspaceResponse response;
    response.envelope = QVT_TRY(std::move(answer));
    return response;
}

}  // namespace

// Precondition: `resuming` is true only when the caller has matched the marker at `target` with
// `request.source`. It skips the root clone entirely, while all the checks and the materialize
// step after it run again.
model::Result<protocol::ResponseEnvelope> clone_workspace_with_emitter(
    const filesystem::FileSystem& fs_service, const git::GitReader& git, const git::GitLocalWork& work,
    const git::GitPeerReader& peer, const git::GitTransport& transport, const protocol::CloneWorkspaceRequest& request,
    const fs::path& target, const operation::OperationContext& context, operation::EventEmitter& emitter,
    framework::UrlSchemeChoice scheme, const git::url_scheme::UrlResolution& root_url, operation::RequestClock now_ms,
    bool resuming) {
    // This text may differ from the real path when the path is not valid UTF-8. It goes into
    // events and the request's workspace reference; file operations here use `target`.
    const std::string target_text = base::lossy_utf8_by_sequence(target.native());
    const std::string member(workspace_root_member);
    emitter.member_started(member, target_text);
    const git::GitProgressCallback progress = [&](const git::GitTransferProgress& report) {
        emitter.member_progress(member, target_text, report);
    };
    if (!resuming) {
        QVT_TRY(framework::ensure_clone_target_available_in(fs_service, target, "clone target"));
        membership::CheckoutClaim claim = QVT_TRY(membership::claim_clone_target_in(fs_service, target));
        const membership::StagedClone staged = QVT_TRY(membership::stage_clone_in(fs_service, std::move(claim)));
        // Writes below the staging path rather than `target`, so the marker belongs to the staged
        // clone and a placed root already carries it.
        const membership::StagedStep mark_unfinished = [&](const fs::path& staging) -> model::Result<void> {
            return records::write_atomic_in(fs_service, unfinished_clone_marker_path(staging), request.source + "\n");
        };
        if (auto cloned = membership::clone_into_place_in(fs_service, peer, transport, staged, request.source, "origin",
                                                          progress, mark_unfinished);
            !cloned) {
            // The claim was moved into `staged`, so it is released from there. The hint is built
            // before `error` is moved from, and the error keeps its other fields.
            membership::release_checkout_in(fs_service, staged.claim);
            model::ModelError error = std::move(cloned).error();
            std::string message = framework::append_url_scheme_hint(error.message(), request.source, scheme.scheme);
            return std::unexpected(std::move(error).with_message(std::move(message)));
        }
    }
    emitter.member_finished(member, target_text);
    // What the root commits is someone else's: its own directories must be the clone's own, and
    // it brings no local state with it.
    QVT_TRY(records::refuse_linked_workspace_directories(target));
    // These checks also apply to a resumed root, and they come before the manifest is read or any
    // member is cloned into the root.
    QVT_TRY(framework::refuse_committed_local_state(git, target));
    std::error_code ignored;
    if (!fs::is_regular_file(target / records::manifest_relative_path, ignored)) {
        return model::fail(ErrorCode::WorkspaceNotFound, "cloned repository is not a QVT workspace: " +
                                                             std::string(records::manifest_relative_path) + " missing");
    }

    // The member step reuses the clone's meta, selection included, but points the workspace at the
    // new root. An id given by the caller is carried over, so the check below rejects a clone
    // whose manifest has another id.
    protocol::MaterializeRequest materialize;
    materialize.meta = request.meta;
    protocol::WorkspaceRef workspace;
    workspace.root = target_text;
    if (request.meta.workspace) {
        workspace.workspace_id = request.meta.workspace->workspace_id;
    }
    materialize.meta.workspace = std::move(workspace);
    materialize.target.kind = protocol::MaterializeTargetKind::Lock;

    const records::ManifestArtifact manifest = QVT_TRY(records::store::read_manifest_in(fs_service, target));
    QVT_TRY(framework::assert_workspace_id(manifest, materialize.meta.workspace));
    MaterializeExecution execution =
        QVT_TRY(prepare_materialize_execution(fs_service, git, target, manifest, materialize, scheme));
    // Must run before the apply call, both to stop on a bad identity before members are cloned and
    // because that call moves the plans away.
    QVT_TRY(validate_materialize_identities(peer, manifest, execution.plans, {"origin"}));
    MaterializeApplyOptions options;
    options.policy = request.meta.policy;
    options.url_scheme = scheme.scheme;
    options.rewrite_lock = execution.rewrite_lock;
    options.skip_refused_private = true;
    options.follow_remote_branch = true;
    protocol::ResponseEnvelope envelope =
        QVT_TRY(apply_materialize_plans(fs_service, git, work, peer, transport, target, manifest,
                                        std::move(execution.plans), options, context, emitter));
    // Reached only when the members were applied without error, and done before the marker goes.
    // If recording fails, the marker is still there and the same clone can be run again.
    QVT_TRY(framework::record_workspace_url_scheme(fs_service, target, scheme, "clone", now_ms));
    // Every member was reached (a member that failed is named in its row, as a materialize names
    // it): the clone is finished.
    if (auto removed = fs_service.remove_file(unfinished_clone_marker_path(target));
        !removed && removed.error().kind() != filesystem::IoErrorKind::NotFound) {
        return std::unexpected(filesystem::io_error(removed.error()));
    }
    // Reported only when the scheme choice changed the URL, so the user can see both the one used
    // and the one given.
    if (root_url.changed) {
        envelope.meta.message =
            "cloned the workspace root from " + root_url.url + " (derived from " + root_url.given_url + ")";
    }
    return envelope;
}

model::Result<protocol::CloneWorkspaceResponse> handle_clone_workspace(
    const git::OperationServices& request_services, const fs::path& caller_cwd, const protocol::CloneWorkspaceRequest& request,
    const std::string& operation_id) {
    operation::EventSink& events = request_services.event_sink();
    const fs::path base = QVT_TRY(framework::invocation_start(caller_cwd, request.meta));
    protocol::CloneWorkspaceRequest resolved = request;
    // The order matters: the source is resolved against the base, then the scheme is chosen, then
    // the root URL is derived from both. The result replaces `resolved.source`, so the clone, the
    // marker and the resume check all see one URL, while `root_url` keeps the given one for the
    // message.
    resolved.source = QVT_TRY(framework::resolve_invocation_git_source(base, request.source));
    const std::optional<framework::UrlScheme> requested =
        request.meta.transport ? request.meta.transport->url_scheme : std::optional<framework::UrlScheme>{};
    const framework::UrlSchemeChoice scheme = QVT_TRY(framework::resolve_url_scheme(*request_services.file_system, std::nullopt, requested));
    const git::url_scheme::UrlResolution root_url = QVT_TRY(framework::resolve_root_url(resolved.source, scheme.scheme));
    resolved.source = root_url.url;
    const operation::OperationContext context = QVT_TRY(
        operation::OperationRequest::of(protocol::ActionKind::CloneWorkspace, request.meta).context(operation_id));
    const git::OperationServices services = QVT_TRY(request_services.with_transport(base.string(), request.meta.transport));

    auto answer = clone_in(services, base, resolved, context, events, scheme, root_url);
    // Transport details are attached to errors as well as to answers. They are taken from
    // `services`, the instance the clone ran with, not from `request_services`.
    if (!answer) {
        return std::unexpected(framework::attach_transport_error(*services.repository, std::move(answer).error(), context));
    }
    framework::attach_transport(*services.repository, answer->envelope.meta);
    return answer;
}

}  // namespace qvt::commands::materialize
