#include "commands/framework/guard.hpp"

#include <cerrno>
#include <string>

#include "base/strings.hpp"
#include "merge_record/compatibility_errors.hpp"

#include "records/durable_write.hpp"
#include "records/root_discovery.hpp"
#include "records/store.hpp"
#include "records/validation.hpp"
#include "commands/framework/invocation.hpp"
#include "commands/framework/membership_checks.hpp"

namespace qvt::commands::framework {

model::Result<void> enforce_open_merge_gate_for_envelope(const std::optional<merge_record::OpenRecordEnvelope>& envelope,
                                                         GatedCommand command) {
    if (!envelope) {
        return {};
    }
    if (envelope->version == merge_record::SupportedRecordVersion::V1) {
        if (command_passes(open_v1_pass_mask, command)) {
            return {};
        }
        return model::fail(model::ErrorCode::OpenOperation,
                           "merge '" + envelope->merge_id +
                               "' is open; this command is blocked until it is recovered; use merge status, merge "
                               "continue, or merge abort");
    }
    if (command_passes(open_v0_pass_mask, command)) {
        return {};
    }
    return model::fail(model::ErrorCode::OpenOperation, std::string(merge_record::pre_014_merge_message));
}

model::Result<void> enforce_open_merge_gate_at_root(const filesystem::FileSystem& fs,
                                                    const std::filesystem::path& root, GatedCommand command) {
    const std::optional<merge_record::OpenRecordEnvelope> envelope = QVT_TRY(merge_record::classify_open_record(fs, root));
    return enforce_open_merge_gate_for_envelope(envelope, command);
}

// Taking the lock creates `.qvt/locks` under the root and a guard file in its Git directory, so
// a directory that is no workspace is refused before, with the error reading the manifest would
// give. A root whose manifest is missing under an open merge still reaches the gate, which
// judges the command against that merge.
model::Result<void> require_workspace_at(const filesystem::FileSystem& fs, const std::filesystem::path& root) {
    const std::filesystem::path manifest_path = root / records::workspace_manifest_path;
    auto manifest = fs.metadata(manifest_path);
    if (manifest && manifest->kind != filesystem::FsKind::Directory) {
        return {};
    }
    const std::optional<merge_record::OpenRecordEnvelope> envelope = QVT_TRY(merge_record::classify_open_record(fs, root));
    if (envelope) {
        return {};
    }
    // A directory where the manifest belongs is answered as reading it would be.
    const filesystem::IoError error =
        manifest ? filesystem::IoError::from_os(EISDIR) : std::move(manifest).error();
    return std::unexpected(
        records::store::workspace_path_hint(root, records::validation::manifest_io_error(manifest_path, error)));
}

model::Result<void> refuse_committed_local_state(const git::GitReader& git, const std::filesystem::path& root) {
    auto index = git.repository_index(root.string());
    if (!index) {
        return {};
    }
    std::optional<std::string> first;
    std::size_t count = 0;
    for (const git::GitIndexEntry& entry : index->entries) {
        if (entry.path == ".qvt" || entry.path.starts_with(".qvt/")) {
            if (!first) {
                first = entry.path;
            }
            ++count;
        }
    }
    if (!first) {
        return {};
    }
    const std::string more = count > 1 ? " and " + std::to_string(count - 1) + " more path(s) below '.qvt'" : "";
    return model::fail(
        model::ErrorCode::PathReserved,
        "the workspace root's index tracks '" + base::shown_name(*first) + "'" + more +
            ": .qvt holds this workspace's own state (open merges, stashes, locks), which never comes from a commit, "
            "so nothing there was read and nothing was changed; remove what the commit brought with `git rm -r -q -- "
            "'.qvt'` (or keep the files and only untrack them with `git rm -r -q --cached -- '.qvt'`), commit, and run "
            "the command again");
}

namespace {

// Commands that reach members through their recorded paths without checking each one as they
// go: every active member's path is checked before such a command reads or writes any member.
// The others check each member they reach (`MemberCheckouts`) and answer for it in its row.
bool checks_members_at_the_gate(GatedCommand command) {
    switch (command) {
        case GatedCommand::Stage:
        case GatedCommand::Branch:
        case GatedCommand::Commit:
        case GatedCommand::Materialize:
        case GatedCommand::PullHead:
        case GatedCommand::Push:
        case GatedCommand::Stash:
        case GatedCommand::Tag:
        case GatedCommand::Merge:
            return true;
        case GatedCommand::RemoteIdentity:
        case GatedCommand::Capture:
        case GatedCommand::Repo:
        case GatedCommand::Snapshot:
            break;
    }
    return false;
}

// Judged once the open-merge gate has passed. An open merge has settled its members' paths when it
// started, and its manifest may be mid-way; a manifest that cannot be read is left to the
// command, which reports it.
model::Result<void> refuse_unconfined_members_for(const git::OperationServices& services,
                                                  const std::filesystem::path& root, GatedCommand command) {
    if (!services.repository || !checks_members_at_the_gate(command)) {
        return {};
    }
    if (QVT_TRY(merge_record::classify_open_record(*services.file_system, root))) {
        return {};
    }
    auto manifest = records::store::read_manifest_in(*services.file_system, root);
    if (!manifest) {
        return {};
    }
    return refuse_unconfined_members(*services.file_system, *services.repository, root, *manifest);
}

}  // namespace

model::Result<WorkspaceMutationAccess> acquire_workspace_mutation_guard_at_root(
    const git::OperationServices& services, const std::filesystem::path& root, GatedCommand command,
    bool dry_run) {
    if (!services.file_system) {
        return model::fail(model::ErrorCode::InternalError, "workspace mutation guard needs a filesystem");
    }
    QVT_TRY(require_workspace_at(*services.file_system, root));
    if (services.repository) {
        QVT_TRY(refuse_committed_local_state(*services.repository, root));
    }
    auto lock =
        qvt::runtime::WorkspaceMutatorLock::acquire_in(services.file_system, services.repository_locator(), root);
    if (!lock) {
        return std::unexpected(records::store::workspace_path_hint(root, std::move(lock).error()));
    }
    // The guard owns the lock from here, so every refusal below releases it on return.
    WorkspaceMutationGuard guard(root, std::move(*lock));
    // A record write stopped before its rename (a killed command) left its temporary in `.qvt`, and
    // nothing would ever rename it: the holder of the workspace removes it, whatever it runs.
    static_cast<void>(records::durable_write::remove_stale_temporaries(
        *services.file_system, root / qvt::runtime::runtime_directory_name, records::durable_write::record_temp_writer));
    QVT_TRY(enforce_open_merge_gate_at_root(*services.file_system, root, command));
    QVT_TRY(refuse_unconfined_members_for(services, root, command));
    return WorkspaceMutationAccess{
        dry_run ? WorkspaceMutationAccessKind::DryRun : WorkspaceMutationAccessKind::Mutating, std::move(guard)};
}

model::Result<GuardedWorkspaceRoot> guarded_workspace_root_at(const git::OperationServices& services,
                                                              const std::filesystem::path& root,
                                                              GatedCommand command, bool dry_run) {
    if (dry_run) {
        if (!services.file_system) {
            return model::fail(model::ErrorCode::InternalError, "workspace mutation guard needs a filesystem");
        }
        if (services.repository) {
            QVT_TRY(refuse_committed_local_state(*services.repository, root));
        }
        QVT_TRY(enforce_open_merge_gate_at_root(*services.file_system, root, command));
        QVT_TRY(refuse_unconfined_members_for(services, root, command));
        return GuardedWorkspaceRoot{std::nullopt, root};
    }
    WorkspaceMutationAccess access = QVT_TRY(acquire_workspace_mutation_guard_at_root(services, root, command, false));
    std::filesystem::path guarded_root = access.guard.root();
    return GuardedWorkspaceRoot{std::move(access.guard), std::move(guarded_root)};
}

model::Result<std::filesystem::path> resolve_guard_root_from_request(const filesystem::FileSystem& fs,
                                                                    const std::filesystem::path& caller_cwd,
                                                                    const protocol::RequestMeta& meta,
                                                                    GatedCommand command) {
    const std::filesystem::path base = QVT_TRY(invocation_start(caller_cwd, meta));
    const bool names_root = meta.workspace && meta.workspace->root;
    if (command == GatedCommand::Stage && !names_root) {
        const std::optional<merge_record::OpenRecordEnvelope> envelope = QVT_TRY(merge_record::discover_open_envelope_before_manifest(fs, base));
        if (envelope) {
            QVT_TRY(records::refuse_linked_workspace_directories(envelope->root));
            return envelope->root;
        }
    }
    return resolve_request_workspace_root(caller_cwd, meta);
}

model::Result<GuardedWorkspaceRoot> guarded_workspace_root_for_request_in(
    const git::OperationServices& services, const std::filesystem::path& caller_cwd,
    const protocol::RequestMeta& meta, GatedCommand command, bool dry_run) {
    if (!services.file_system) {
        return model::fail(model::ErrorCode::InternalError, "workspace mutation guard needs a filesystem");
    }
    const std::filesystem::path root = QVT_TRY(resolve_guard_root_from_request(*services.file_system, caller_cwd, meta, command));
    return guarded_workspace_root_at(services, root, command, dry_run);
}

model::Result<WorkspaceMutationAccess> acquire_workspace_mutation_guard_for_request_in(
    const git::OperationServices& services, const std::filesystem::path& caller_cwd,
    const protocol::RequestMeta& meta, GatedCommand command, bool dry_run) {
    if (!services.file_system) {
        return model::fail(model::ErrorCode::InternalError, "workspace mutation guard needs a filesystem");
    }
    const std::filesystem::path root = QVT_TRY(resolve_guard_root_from_request(*services.file_system, caller_cwd, meta, command));
    return acquire_workspace_mutation_guard_at_root(services, root, command, dry_run);
}

model::ModelError open_merge_start_error(std::string_view merge_id) {
    return merge_record::compatibility_errors::open_merge_start_error(merge_id);
}

}  // namespace qvt::commands::framework
