/*
 * Finds a workspace's root and Git directory, then opens, creates, re-checks and locks the
 * directories and files under them. Paths are first resolved to canonical form, a directory is
 * then retained as an open handle plus its identity, and children are opened by name relative to
 * that handle. The revalidate functions repeat the observation later and compare it with what was
 * kept, so they need the values the resolving and opening functions returned. Results carry either
 * an I/O failure, a refusal of what was found, or an unsupported capability, and runtime_error
 * turns these into the model's errors.
 */
#include "runtime/runtime_paths.hpp"

#include <sched.h>

namespace qvt::runtime {

using filesystem::FileSystem;
using filesystem::FsDirectory;
using filesystem::FsFile;
using filesystem::FsIdentity;
using filesystem::FsKind;
using filesystem::IoError;
using filesystem::IoErrorKind;

namespace {

// A racing creator gets this many chances before the create race counts as a failure.
constexpr int create_attempts = 16;

std::unexpected<CheckedFsError> io_failure(std::string_view operation, IoError error) {
    return std::unexpected(CheckedFsError::io(std::string(operation), std::move(error)));
}

// For cases where what was found rules the path out, such as a wrong kind or a changed identity,
// as opposed to an operation that merely failed.
std::unexpected<CheckedFsError> refused(std::string_view fact, std::string_view detail) {
    return std::unexpected(CheckedFsError::ambiguous(std::string(fact), std::string(detail)));
}

// A backend failure carried as the OS-error text of an I/O failure: "{code}: {message}".
IoError backend_error(const model::ModelError& error) {
    return IoError::with_message(IoErrorKind::Other,
                                 std::string(model::error_code_name(error.code())) + ": " + error.message());
}

// Looks at the path without opening it. A missing path is an I/O failure, while an existing one of
// another kind is refused with a reason built by the filesystem layer.
CheckedFsResult<void> expect_no_follow_directory(const FileSystem& fs, const std::filesystem::path& path,
                                                 std::string_view label) {
    auto metadata = fs.metadata(path);
    if (!metadata) {
        return io_failure("observe ambient runtime directory", metadata.error());
    }
    if (metadata->kind != FsKind::Directory) {
        return std::unexpected(filesystem::no_follow_directory_refusal(fs, path.string(), label));
    }
    return {};
}

// Both kinds are read as "the name exists but is no directory that can be opened without following
// links", which callers report as a refusal rather than an I/O failure.
bool is_not_directory_or_invalid(const IoError& error) {
    return error.kind() == IoErrorKind::NotADirectory || error.kind() == IoErrorKind::InvalidInput;
}

// Having a file open says nothing about its name: the entry may have been renamed, removed or
// replaced since. This asks whether the name in the parent still leads to the open file.
CheckedFsResult<void> expect_entry_is_file(const RetainedDirectory& parent, std::string_view name, const FsFile& file,
                                           std::string_view label) {
    auto matches = parent.directory.fs()->file_entry_matches(parent.directory, name, file);
    if (!matches) {
        return io_failure("observe runtime file", matches.error());
    }
    if (!*matches) {
        return refused(label, "file changed while opening or locking");
    }
    return {};
}

}  // namespace

// I/O failures and refusals both come out as IoError, so their texts are all that tells them
// apart.
model::ModelError runtime_error(const CheckedFsError& error) {
    if (const auto* unsupported = std::get_if<CheckedFsError::Unsupported>(&error.value)) {
        return model::ModelError(model::ErrorCode::UnsupportedOperation, unsupported->detail);
    }
    if (const auto* io = std::get_if<CheckedFsError::Io>(&error.value)) {
        return model::ModelError(model::ErrorCode::IoError,
                                 "workspace runtime bootstrap " + io->operation + ": " + io->error.text());
    }
    // Ambiguous must be the one alternative left at this point; any other would make std::get
    // throw std::bad_variant_access.
    const auto& ambiguous = std::get<CheckedFsError::Ambiguous>(error.value);
    return model::ModelError(model::ErrorCode::IoError,
                             "workspace runtime bootstrap rejected " + ambiguous.fact + ": " + ambiguous.detail);
}

CheckedFsResult<WorkspacePaths> resolve_workspace_paths_in(const FileSystem& fs,
                                                           const WorkspaceRepositoryLocator& locator,
                                                           const std::filesystem::path& root) {
    // Has to come before canonicalization, which resolves links and would hide that the given root
    // was itself a symlink.
    QVT_TRY(expect_no_follow_directory(fs, root, "workspace root"));
    auto canonical_root = fs.canonical_path(root);
    if (!canonical_root) {
        return io_failure("canonicalize workspace root", canonical_root.error());
    }
    auto repository = locator.repository_paths(*canonical_root);
    if (!repository) {
        return io_failure("open workspace Git repository", backend_error(repository.error()));
    }
    if (!repository->work_dir) {
        return refused("workspace root", "bare Git repositories are not workspaces");
    }
    auto work_dir = fs.canonical_path(*repository->work_dir);
    if (!work_dir) {
        return io_failure("canonicalize Git worktree", work_dir.error());
    }
    // Both sides are canonical, so spelling differences cannot cause a mismatch. For example, a
    // root of /w/.git may be found as a repository, but its work tree is /w, so it is refused.
    if (*work_dir != *canonical_root) {
        return refused("workspace root", "path is not the Git worktree root");
    }
    // The Git directory is not required to lie below the root, so a linked worktree, whose Git
    // directory lives in the main repository, is not turned away for that.
    auto git_dir = fs.canonical_path(repository->git_dir);
    if (!git_dir) {
        return io_failure("canonicalize workspace Git directory", git_dir.error());
    }
    QVT_TRY(reject_non_directory_or_symlink(fs, *git_dir, "workspace Git directory"));
    return WorkspacePaths{std::move(*canonical_root), std::move(*git_dir)};
}

CheckedFsResult<RetainedDirectory> retain_ambient_directory_in(const FileSystem& fs, const std::filesystem::path& path,
                                                               std::string_view label) {
    QVT_TRY(expect_no_follow_directory(fs, path, label));
    auto directory = fs.open_directory(path);
    if (!directory) {
        return io_failure("open retained runtime directory", directory.error());
    }
    // Read from the open handle and not from the path, so it describes the directory that was
    // really opened.
    auto identity = fs.directory_identity(*directory);
    if (!identity) {
        return io_failure("identify retained runtime directory", identity.error());
    }
    RetainedDirectory retained{std::move(*directory), *identity};
    // The path was observed before it was opened; make sure the opened directory is still what
    // the path names, so a swap between the two steps is caught here.
    QVT_TRY(revalidate_ambient_directory(path, retained, label));
    return retained;
}

// Opens the path a second time and compares identities, not contents: a new directory put at the
// same path is refused even if it holds the same files. The second handle is closed on return and
// the retained one stays in use.
CheckedFsResult<void> revalidate_ambient_directory(const std::filesystem::path& path, const RetainedDirectory& retained,
                                                   std::string_view label) {
    const FileSystem& fs = *retained.directory.fs();
    QVT_TRY(expect_no_follow_directory(fs, path, label));
    auto reopened = fs.open_directory(path);
    if (!reopened) {
        return io_failure("reopen retained runtime directory", reopened.error());
    }
    auto identity = fs.directory_identity(*reopened);
    if (!identity) {
        return io_failure("reidentify runtime directory", identity.error());
    }
    if (*identity != retained.identity) {
        return refused(label, "directory identity changed");
    }
    return {};
}

// Nothing stays open afterwards, so the answer describes the path just at the moment of the call;
// retain_ambient_directory_in is the form that keeps a handle and an identity for later checks.
CheckedFsResult<void> reject_non_directory_or_symlink(const FileSystem& fs, const std::filesystem::path& path,
                                                      std::string_view label) {
    return expect_no_follow_directory(fs, path, label);
}

// Expects `root` and `git_dir` in the canonical form that resolve_workspace_paths_in returns;
// another spelling of the same place, such as /w/../w, would be refused. It compares paths, not
// identities, so a directory replaced at an unchanged path is left to
// revalidate_ambient_directory.
CheckedFsResult<void> revalidate_workspace_repository_in(const FileSystem& fs,
                                                         const WorkspaceRepositoryLocator& locator,
                                                         const std::filesystem::path& root,
                                                         const std::filesystem::path& git_dir) {
    auto repository = locator.repository_paths(root);
    if (!repository) {
        return io_failure("reopen workspace Git repository", backend_error(repository.error()));
    }
    if (!repository->work_dir) {
        return refused("workspace root", "bare Git repositories are not workspaces");
    }
    auto work_dir = fs.canonical_path(*repository->work_dir);
    if (!work_dir) {
        return io_failure("recanonicalize Git worktree", work_dir.error());
    }
    auto canonical_git_dir = fs.canonical_path(repository->git_dir);
    if (!canonical_git_dir) {
        return io_failure("recanonicalize workspace Git directory", canonical_git_dir.error());
    }
    // For example, if /w/.git was recorded and now is a file pointing at another repository's Git
    // directory, the work tree is still /w but the second comparison fails.
    if (*work_dir != root || *canonical_git_dir != git_dir) {
        return refused("workspace Git relationship", "worktree or Git-directory binding changed");
    }
    return {};
}

// The name is looked up from the parent's open handle, so renaming the parent does not redirect
// it. A missing child is an I/O failure here; ensure_child_directory is the variant that creates
// it.
CheckedFsResult<RetainedDirectory> open_child_directory(const RetainedDirectory& parent, std::string_view name,
                                                        std::string_view label) {
    const FileSystem& fs = *parent.directory.fs();
    auto child = fs.open_directory_at(parent.directory, name);
    if (!child) {
        if (is_not_directory_or_invalid(child.error())) {
            return refused(label, "expected a no-follow directory");
        }
        return io_failure("open runtime directory no-follow", child.error());
    }
    // Closes the gap after the open: if the entry was swapped meanwhile, the handle would belong
    // to a directory that the name no longer reaches.
    auto matches = fs.directory_entry_matches(parent.directory, name, *child);
    if (!matches) {
        return io_failure("reobserve runtime directory", matches.error());
    }
    if (!*matches) {
        return refused(label, "directory changed while opening");
    }
    auto identity = fs.directory_identity(*child);
    if (!identity) {
        return io_failure("identify runtime directory", identity.error());
    }
    return RetainedDirectory{std::move(*child), *identity};
}

// Creates at most one level, and the parent must already be open. Existing and new directories
// both end in open_child_directory, so they pass the same checks.
CheckedFsResult<RetainedDirectory> ensure_child_directory(const RetainedDirectory& parent, std::string_view name,
                                                          std::string_view label) {
    const FileSystem& fs = *parent.directory.fs();
    // This open just probes for existence; its handle is dropped, and the one returned comes from
    // open_child_directory.
    auto existing = fs.open_directory_at(parent.directory, name);
    if (existing) {
        return open_child_directory(parent, name, label);
    }
    if (existing.error().kind() == IoErrorKind::NotFound) {
        auto created = fs.create_directory_at(parent.directory, name);
        // Another process creating it at the same moment is fine; the checks below still run.
        if (!created && created.error().kind() != IoErrorKind::AlreadyExists) {
            return io_failure("create runtime directory", created.error());
        }
        // There is no retry: a directory removed again right after its creation surfaces as an I/O
        // failure from this open.
        return open_child_directory(parent, name, label);
    }
    if (is_not_directory_or_invalid(existing.error())) {
        return refused(label, "expected a no-follow directory");
    }
    return io_failure("observe runtime directory", existing.error());
}

// Works from the recorded identity alone, so the caller need not hold the child open. A child that
// has vanished is an I/O failure, while one that was replaced is refused.
CheckedFsResult<void> revalidate_child_directory(const RetainedDirectory& parent, std::string_view name,
                                                 const FsIdentity& expected, std::string_view label) {
    const FileSystem& fs = *parent.directory.fs();
    auto child = fs.open_directory_at(parent.directory, name);
    if (!child) {
        if (is_not_directory_or_invalid(child.error())) {
            return refused(label, "expected a no-follow directory");
        }
        return io_failure("reobserve runtime directory", child.error());
    }
    auto identity = fs.directory_identity(*child);
    if (!identity) {
        return io_failure("identify runtime directory", identity.error());
    }
    if (*identity != expected) {
        return refused(label, "directory identity changed");
    }
    return {};
}

CheckedFsResult<FsFile> open_or_create_file(const RetainedDirectory& parent, std::string_view name,
                                            std::string_view label) {
    const FileSystem& fs = *parent.directory.fs();
    // Tries to open first and creates only on NotFound. One path leads round again: the open finds
    // nothing, yet the create reports AlreadyExists because another process was faster. Every
    // other outcome returns.
    for (int attempt = 1;; ++attempt) {
        auto opened = fs.open_lock_file_at(parent.directory, name);
        if (opened) {
            QVT_TRY(expect_entry_is_file(parent, name, *opened, label));
            return std::move(*opened);
        }
        const IoErrorKind kind = opened.error().kind();
        if (kind == IoErrorKind::IsADirectory || kind == IoErrorKind::InvalidInput) {
            return refused(label, "expected a no-follow regular file");
        }
        if (kind != IoErrorKind::NotFound) {
            return io_failure("observe runtime file", opened.error());
        }
        auto created = fs.create_file_at(parent.directory, name);
        if (created) {
            // Even a file just created is checked, since its entry can be replaced before the
            // caller uses it.
            QVT_TRY(expect_entry_is_file(parent, name, *created, label));
            return std::move(*created);
        }
        // With 16 attempts, lost races 1 to 15 go back to the open and the 16th returns the create
        // error, so a name that keeps appearing and vanishing cannot hold the loop forever.
        if (created.error().kind() != IoErrorKind::AlreadyExists || attempt >= create_attempts) {
            return io_failure("open or create runtime file no-follow", created.error());
        }
        // Someone created it between our open and our create: let them finish, then open it.
        ::sched_yield();
    }
}

// Matters after a lock has been won: the lock belongs to the open file, not to its name. If the
// name was replaced in between, another process could lock the new file and both would believe
// they hold the lock.
CheckedFsResult<void> revalidate_file(const RetainedDirectory& parent, std::string_view name, const FsFile& file,
                                      std::string_view label) {
    return expect_entry_is_file(parent, name, file, label);
}

// Does not wait. An error means the attempt failed, an empty optional means the lock is held
// elsewhere. The file is taken by value, so it closes on both of these paths and a caller who
// wants to retry must open it again.
CheckedFsResult<std::optional<AdvisoryLock>> try_advisory_lock(FsFile file) {
    auto guard = file.fs()->try_lock_file(file);
    if (!guard) {
        // Kept apart from other lock errors so that runtime_error reports UnsupportedOperation
        // instead of IoError.
        if (guard.error().kind() == IoErrorKind::Unsupported) {
            return std::unexpected(CheckedFsError::unsupported(filesystem::PlatformCapability::RuntimeAdvisoryLock,
                                                               guard.error().text()));
        }
        return io_failure("acquire runtime advisory lock", guard.error());
    }
    if (!*guard) {
        return std::optional<AdvisoryLock>();
    }
    return std::optional<AdvisoryLock>(AdvisoryLock{std::move(file), std::move(**guard)});
}

}  // namespace qvt::runtime
