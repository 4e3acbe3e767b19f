/*
 * Creates an empty workspace in a fixed order that lets a stopped run be picked up again. Checks
 * that can refuse the request come first, then the dry-run answer, then a journal file, and only
 * after that the repository, the manifest and lock, the boundary and the bootstrap files. The
 * journal is deleted last. A journal found together with a manifest therefore marks a creation
 * that stopped partway, and the next run resumes it with the documents already there. New steps
 * that write must go between recording and removing the journal.
 */
#include "commands/membership/create_workspace.hpp"

#include <cstdint>
#include <string_view>
#include <tuple>
#include <utility>

#include "records/lock.hpp"
#include "records/manifest.hpp"
#include "records/store.hpp"
#include "records/validation.hpp"
#include "records/conf_integrity.hpp"
#include "records/durable_write.hpp"
#include "records/text_files.hpp"
#include "git/git2_repository.hpp"
#include "model/ids.hpp"
#include "runtime/workspace_mutator_lock.hpp"
#include "records/root_discovery.hpp"
#include "commands/framework/workspace_boundary.hpp"
#include "commands/framework/invocation.hpp"
#include "git/operation_services.hpp"
#include "commands/framework/response.hpp"
#include "commands/membership/workspace_bootstrap.hpp"
#include "commands/membership/detail/creation_journal.hpp"
#include "commands/membership/detail/registration.hpp"
#include "base/strings.hpp"

namespace qvt::commands::membership {

namespace {

// With an invocation, a relative root is resolved against the start directory derived from its
// caller_cwd. Without one there is no base to resolve against, so the root goes through
// normalize_absolute_path instead.
model::Result<std::filesystem::path> create_root(const protocol::CreateWorkspaceRequest& request) {
    if (!request.meta.invocation) {
        return framework::normalize_absolute_path(request.root, "workspace root");
    }
    // The host hands this command no directory of its own: the invocation is the only base.
    const std::filesystem::path base = QVT_TRY(framework::invocation_start(request.meta.invocation->caller_cwd, request.meta));
    return framework::resolve_invocation_path(base, request.root);
}

using detail::creation_journal;

// Both files are needed. A journal alone means the run stopped before its manifest was published,
// so creation starts afresh; a manifest alone is not an unfinished creation and goes through the
// normal preflight.
model::Result<bool> creation_cut_short_in(const filesystem::FileSystem& fs, const std::filesystem::path& root) {
    return QVT_TRY(records::path_exists_in(fs, root / creation_journal)) &&
           QVT_TRY(records::path_exists_in(fs, root / records::manifest_relative_path));
}

// The documents a stopped creation published are kept (a member may have joined since); the lock
// it did not publish is written.
model::Result<std::pair<records::ManifestArtifact, records::LockArtifact>> resumed_documents_in(
    const filesystem::FileSystem& fs, const std::filesystem::path& root) {
    // Must come before the reads below, so that they see the documents after an interrupted write
    // has been settled.
    QVT_TRY(records::conf_integrity::finish_interrupted_conf_write_in(fs, root));
    records::ManifestArtifact manifest = QVT_TRY(records::store::read_manifest_in(fs, root));
    // Asked separately because read_lock_or_empty_in also answers when there is no lock, and its
    // result would not show which case it was.
    const bool has_lock = QVT_TRY(records::path_exists_in(fs, root / records::lock_relative_path));
    // The id comes from the published manifest, not from the request, so the two documents agree
    // even if the resuming request names another id.
    records::LockArtifact lock = QVT_TRY(records::store::read_lock_or_empty_in(fs, root, manifest.workspace.id));
    // An existing lock is left as it is; rewriting happens only to supply the missing one.
    if (!has_lock) {
        QVT_TRY(records::store::write_manifest_and_lock_in(fs, root, manifest, lock));
    }
    return std::pair(std::move(manifest), std::move(lock));
}

}  // namespace

// Can be repeated: a resumed run finds the repository made earlier and changes nothing.
model::Result<void> ensure_workspace_git_repo(const git::GitReader& git, const git::GitLocalWork& work,
                                              const std::filesystem::path& root) {
    if (QVT_TRY(git.is_repository(root.string()))) {
        return {};
    }
    QVT_TRY(work.create_repo(root.string()));
    return {};
}

// Looks from the outside in: the root, then its .git, then the index. A missing piece ends the
// checks with success, since the deeper ones have nothing to look at. It runs for resumed
// creations too.
model::Result<void> preflight_workspace_target(const filesystem::FileSystem& fs, const git::GitReader& git,
                                               const std::filesystem::path& root) {
    auto target = fs.metadata(root);
    if (!target) {
        // A root that does not exist yet is the ordinary case of a new workspace. Other errors,
        // such as denied access, are returned.
        if (target.error().kind() == filesystem::IoErrorKind::NotFound ||
            target.error().kind() == filesystem::IoErrorKind::NotADirectory) {
            return {};
        }
        return std::unexpected(filesystem::io_error(target.error()));
    }
    // Git would initialise the directory behind the link, and the mutator lock then refuses a
    // root that is a link: the repository would be left made for nothing.
    if (target->kind == filesystem::FsKind::Symlink) {
        return model::fail(model::ErrorCode::UnsupportedOperation,
                           "workspace root " + root.string() +
                               " is a symbolic link; create the workspace at the directory it points to");
    }
    // Without a .git entry there is no existing repository data at the root that could get in the
    // way.
    auto dot_git = fs.metadata(root / ".git");
    if (!dot_git) {
        if (dot_git.error().kind() == filesystem::IoErrorKind::NotFound ||
            dot_git.error().kind() == filesystem::IoErrorKind::NotADirectory) {
            return {};
        }
        return std::unexpected(filesystem::io_error(dot_git.error()));
    }
    // The exclude block lives in `.git/info/exclude` under the root: a `.git` file (a linked
    // worktree or a submodule checkout) or link would fail that write after the manifest exists.
    if (dot_git->kind != filesystem::FsKind::Directory) {
        return model::fail(model::ErrorCode::UnsupportedOperation,
                           "workspace root " + root.string() +
                               " is a linked Git worktree or holds a .git that is not a directory; create the "
                               "workspace in a repository of its own");
    }
    // A .git directory that Git does not accept as a repository has no index to read, so the
    // conflict check is skipped.
    if (!QVT_TRY(git.is_repository(root.string()))) {
        return {};
    }
    // Staging the new documents fails on an index with conflicts, after they were written.
    constexpr std::uint16_t index_stage_mask = 0x3000;
    // The whole index is read, because a single conflicted entry is enough to refuse.
    const git::GitIndexSnapshot index = QVT_TRY(git.repository_index(root.string()));
    for (const git::GitIndexEntry& entry : index.entries) {
        // The masked bits hold the entry's merge stage, which is zero for a normal entry. Flags
        // 0x0005 give 0 and pass; flags 0x2005 give 0x2000, a conflict side, and are refused.
        if ((entry.flags & index_stage_mask) != 0) {
            return model::fail(model::ErrorCode::UnsupportedOperation,
                               "the index of " + root.string() +
                                   " has unresolved conflicts; resolve them before creating a workspace");
        }
    }
    return {};
}

// Each failing step returns at once without undoing earlier ones. After the journal is recorded
// that is intended to be recoverable: the journal stays, and the next run decides from it and the
// manifest how to go on.
model::Result<protocol::ResponseEnvelope> handle_create_workspace_in(const git::OperationServices& services,
                                                                     const protocol::CreateWorkspaceRequest& request,
                                                                     const operation::OperationContext& context) {
    const filesystem::FileSystemPtr& fs = services.file_system;
    const std::shared_ptr<git::GitRepository>& git = services.repository;
    const bool force = protocol::destructive_forced(request.meta.policy);
    const std::filesystem::path root = QVT_TRY(create_root(request));
    QVT_TRY(framework::reject_git_directory_component(root, "workspace root"));
    // Decided before any write of this run, because the journal recorded below would change the
    // answer.
    const bool resuming = QVT_TRY(creation_cut_short_in(*fs, root));
    // A resumed root already holds a manifest, so the preflight for a new workspace applies only
    // to a fresh creation.
    if (!resuming) {
        QVT_TRY(records::preflight_create_workspace(root));
    }
    QVT_TRY(preflight_workspace_target(*fs, *git, root));
    QVT_TRY(preflight_workspace_bootstrap_files_in(*fs, root, force));
    // Parsed before the dry-run answer and before the first write, so an invalid id is refused in
    // both modes with nothing created. On a resumed run the documents keep the id in their
    // manifest, and this one reaches only the journal.
    const std::string id = request.workspace_id.value_or(std::string(default_workspace_id));
    QVT_TRY(model::WorkspaceId::parse_str(id));

    // Placed after the checks so that a dry run meets the same refusals as a real one, and before
    // the journal so that it leaves no trace of a creation.
    if (context.dry_run) {
        protocol::ResponseEnvelope envelope = operation::response_envelope(context, protocol::AggregateStatus::Accepted, {});
        envelope.meta.message = "would create workspace '" + id + "' at " + root.string();
        return envelope;
    }

    // The journal names this run before it writes anything a stop could leave behind.
    const bool making_root = !QVT_TRY(git->is_repository(root.string()));
    // making_root has to be worked out before this point: once the next step has run, the root is
    // a repository either way and the journal could no longer tell who made it.
    QVT_TRY(detail::record_creation_run_in(*fs, root, id, making_root));
    // The same object is passed twice, once as the reader and once for local work.
    QVT_TRY(ensure_workspace_git_repo(*git, *git, root));
    // Creation takes the mutator lock itself: there is no open merge or conf marker to gate yet.
    const runtime::WorkspaceMutatorLock lock =
        QVT_TRY(runtime::WorkspaceMutatorLock::acquire_in(fs, services.repository_locator(), root));

    // Declared outside the branches because both fill them and the boundary step below needs the
    // pair whichever way it was obtained.
    records::ManifestArtifact manifest;
    records::LockArtifact lock_document;
    if (resuming) {
        std::tie(manifest, lock_document) = QVT_TRY(resumed_documents_in(*fs, root));
    } else {
        // A creation stopped before its manifest was published left only staged copies.
        QVT_TRY(records::conf_integrity::remove_stopped_staged_copies_in(*fs, root));
        // The id and the manifest schema appear in both documents and must match, so they are set
        // from the same values. No members are added.
        manifest.schema = std::string(records::manifest_schema_v0);
        manifest.workspace.id = id;
        lock_document.schema = std::string(records::lock_schema_v0);
        lock_document.workspace_id = id;
        lock_document.manifest_schema = std::string(records::manifest_schema_v0);
        QVT_TRY(records::store::write_manifest_and_lock_in(*fs, root, manifest, lock_document));
    }

    // Runs after the documents are settled, since it takes both of them. On a resumed run they may
    // already list members.
    QVT_TRY(framework::sync_workspace_boundary_in(*fs, *git, *git, root, manifest, lock_document));
    const BootstrapOutcome outcome = QVT_TRY(ensure_workspace_bootstrap_files_in(*fs, *git, root, force));
    // From here on the creation counts as finished. Removing the journal any earlier would make a
    // stop in the steps above look like a complete workspace. A journal that is already gone is
    // fine.
    if (auto removed = fs->remove_file(root / creation_journal);
        !removed && removed.error().kind() != filesystem::IoErrorKind::NotFound) {
        return std::unexpected(filesystem::io_error(removed.error()));
    }

    protocol::ResponseEnvelope envelope = operation::response_envelope(context, protocol::AggregateStatus::Ok, {});
    // Bootstrap warnings do not fail the command: the status stays Ok and they are joined with ";
    // " into the message.
    if (!outcome.warnings.empty()) {
        envelope.meta.message = base::join(outcome.warnings, "; ");
    }
    return envelope;
}

// Wraps the envelope from handle_create_workspace_in in the typed response. The directory
// parameter is left unnamed because it is not used; the base for a relative root comes from the
// request's own invocation.
model::Result<protocol::CreateWorkspaceResponse> handle_create_workspace(const git::OperationServices& services,
                                                                         const std::filesystem::path&,
                                                                         const protocol::CreateWorkspaceRequest& request,
                                                                         const std::string& operation_id) {
    // The context is built first, so a request whose metadata is refused there never reaches the
    // file system steps.
    const operation::OperationContext context = QVT_TRY(
        operation::OperationRequest::of(protocol::ActionKind::CreateWorkspace, request.meta).context(operation_id));
    protocol::CreateWorkspaceResponse response;
    response.envelope = QVT_TRY(handle_create_workspace_in(services, request, context));
    return response;
}

}  // namespace qvt::commands::membership
