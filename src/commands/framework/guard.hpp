#pragma once

// The path every mutating command walks before it reads or writes: take the workspace mutator
// lock, classify the open merge record under it, and ask the open-merge gate whether this
// command may run while that merge is open.
//
//   const git::OperationServices& services = ...;      // the command's services bundle
//   // Commands whose dry run takes no lock (branch, materialize, pull, push, repo *, stash, merge):
//   auto guarded = QVT_TRY(merge::guarded_workspace_root_for_request_in(
//       services, caller_cwd, meta, GatedCommand::Repo, meta.is_dry_run()));
//   // Commands that lock for a dry run too (remote identity, stage, capture, commit, snapshot, tag):
//   auto access = QVT_TRY(merge::acquire_workspace_mutation_guard_for_request_in(
//       services, caller_cwd, meta, GatedCommand::Commit, meta.is_dry_run()));
//
// The guard is held until the command has finished writing; dropping it releases the lock.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "git/operation_services.hpp"
#include "model/error.hpp"
#include "protocol/request_meta.hpp"
#include "runtime/workspace_mutator_lock.hpp"
#include "merge_record/open_record.hpp"

namespace qvt::commands::framework {

// The code each guarded command passes to the guard and to the conf gate.
enum class GatedCommand : std::uint8_t {
    RemoteIdentity = 0,
    Stage = 1,
    Branch = 3,
    Capture = 4,
    Commit = 6,
    Materialize = 13,
    PullHead = 14,
    Push = 15,
    Repo = 16,
    Snapshot = 17,
    Stash = 20,
    Tag = 23,
    Merge = 27,
};

// Bit n set: the command with code n may run while such a record is open. The v1 mask is also
// the set of codes the conf gate does not check.
inline constexpr std::uint32_t open_v1_pass_mask = 0x076C16A7;
inline constexpr std::uint32_t open_v0_pass_mask = 0x076C16A5;

[[nodiscard]] constexpr bool command_passes(std::uint32_t mask, GatedCommand command) {
    return ((mask >> (static_cast<std::uint32_t>(command) % 32U)) & 1U) != 0U;
}

// The held right to mutate one workspace.
class WorkspaceMutationGuard {
public:
    WorkspaceMutationGuard(std::filesystem::path root, qvt::runtime::WorkspaceMutatorLock lock)
        : root_(std::move(root)), lock_(std::move(lock)) {}

    [[nodiscard]] const std::filesystem::path& root() const { return root_; }
    [[nodiscard]] const qvt::runtime::WorkspaceMutatorLock& lock() const { return lock_; }

private:
    std::filesystem::path root_;
    qvt::runtime::WorkspaceMutatorLock lock_;
};

enum class WorkspaceMutationAccessKind : std::uint8_t { Mutating = 0, DryRun = 1 };

// Both arms hold the guard (and so the lock); the arm only says which kind of run this is.
struct WorkspaceMutationAccess {
    WorkspaceMutationAccessKind kind = WorkspaceMutationAccessKind::Mutating;
    WorkspaceMutationGuard guard;

    [[nodiscard]] bool dry_run() const { return kind == WorkspaceMutationAccessKind::DryRun; }
};

// A dry run has no guard: it was judged without the lock.
struct GuardedWorkspaceRoot {
    std::optional<WorkspaceMutationGuard> guard;
    std::filesystem::path root;
};

// Passes with no open record or a command the record's mask lets through. Otherwise
// OpenOperation: "merge '{}' is open; this command is blocked until it is recovered; use merge
// status, merge continue, or merge abort" (v1), or the pre-0.14 text (legacy v0).
[[nodiscard]] model::Result<void> enforce_open_merge_gate_for_envelope(
    const std::optional<merge_record::OpenRecordEnvelope>& envelope, GatedCommand command);

// Classifies the open record under `root` and judges the command, holding no lock.
[[nodiscard]] model::Result<void> enforce_open_merge_gate_at_root(const filesystem::FileSystem& fs,
                                                                  const std::filesystem::path& root,
                                                                  GatedCommand command);

// Passes when `root` is a workspace: its manifest is there, or an open merge record is (a merge
// stopped while its manifest was being replaced). Otherwise the manifest's read error, naming the
// path looked for (ManifestNotFound "cannot read workspace manifest '{}': {}" when it is
// missing). Reads only: a command asks this before its lock creates anything under the root.
[[nodiscard]] model::Result<void> require_workspace_at(const filesystem::FileSystem& fs,
                                                       const std::filesystem::path& root);

// The workspace's local state (`.qvt`: open merges, stashes, locks) is its own and never comes
// from a commit: when the root's index tracks anything there, PathReserved naming the first such
// path and the Git commands that untrack it, before anything there is read or written. An index
// that cannot be read (no repository) tracks nothing.
[[nodiscard]] model::Result<void> refuse_committed_local_state(const git::GitReader& git,
                                                               const std::filesystem::path& root);

// Takes the mutator lock (a held lock is UnsupportedOperation "workspace mutator lock is
// already held", with the "@all"/"@root" hint), then passes the gate under it. A dry run takes
// the lock too. A refusal releases the lock before it returns. A root without the manifest (and
// without an open merge) is refused as reading the manifest would, before the lock creates
// anything there.
[[nodiscard]] model::Result<WorkspaceMutationAccess> acquire_workspace_mutation_guard_at_root(
    const git::OperationServices& services, const std::filesystem::path& root, GatedCommand command,
    bool dry_run);

// A dry run passes the gate without the lock and creates nothing; otherwise as
// `acquire_workspace_mutation_guard_at_root` for a mutating run.
[[nodiscard]] model::Result<GuardedWorkspaceRoot> guarded_workspace_root_at(
    const git::OperationServices& services, const std::filesystem::path& root, GatedCommand command,
    bool dry_run);

// The request's workspace root (its explicit root, or the nearest ancestor of its base
// directory holding the manifest). Stage without an explicit root first walks up to an open
// merge, so that it can work inside a merge whose manifest is missing.
[[nodiscard]] model::Result<std::filesystem::path> resolve_guard_root_from_request(
    const filesystem::FileSystem& fs, const std::filesystem::path& caller_cwd, const protocol::RequestMeta& meta,
    GatedCommand command);

// The root resolved as above, then `guarded_workspace_root_at`.
[[nodiscard]] model::Result<GuardedWorkspaceRoot> guarded_workspace_root_for_request_in(
    const git::OperationServices& services, const std::filesystem::path& caller_cwd,
    const protocol::RequestMeta& meta, GatedCommand command, bool dry_run);

// The root resolved as above, then `acquire_workspace_mutation_guard_at_root`.
[[nodiscard]] model::Result<WorkspaceMutationAccess> acquire_workspace_mutation_guard_for_request_in(
    const git::OperationServices& services, const std::filesystem::path& caller_cwd,
    const protocol::RequestMeta& meta, GatedCommand command, bool dry_run);

// OpenOperation "merge '{}' is open; use merge status, merge continue, or merge abort".
[[nodiscard]] model::ModelError open_merge_start_error(std::string_view merge_id);

}  // namespace qvt::commands::framework
