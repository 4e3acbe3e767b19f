// Status of a repository: entries in libgit2's order with one-character codes, and counters
// over every entry libgit2 reports, a submodule's own checkout taken as git's stash takes it.

#include <git2.h>

#include "git/git2_repository.hpp"
#include "git/merge/preservation_image.hpp"
#include "git/repository_support.hpp"

namespace qvt::git {

namespace {

// Turns libgit2's status flags into counters and one `GitFileStatus` for each path that can be
// named. `status_with_options` and `observe` both hand `repository_status` as a callback to
// `status_readings_->read`, which runs it only where no kept reading still holds. For each entry,
// `compared_status_bits` first drops what a submodule's checkout adds; the counters, the codes and
// the nested-repository test then work from those same bits, so they agree with each other.
constexpr unsigned index_bits = GIT_STATUS_INDEX_NEW | GIT_STATUS_INDEX_MODIFIED | GIT_STATUS_INDEX_DELETED |
                                GIT_STATUS_INDEX_RENAMED | GIT_STATUS_INDEX_TYPECHANGE;
// Untracked, ignored and conflicted bits are left out: `repository_status` counts each of them
// apart.
constexpr unsigned unstaged_bits =
    GIT_STATUS_WT_MODIFIED | GIT_STATUS_WT_DELETED | GIT_STATUS_WT_TYPECHANGE | GIT_STATUS_WT_RENAMED;

// The first match wins. A staged rename whose content changed too carries both bits and gives "M";
// the rename then shows only in `old_path`. A conflict has no letter here.
std::string index_code(unsigned bits) {
    if ((bits & GIT_STATUS_INDEX_NEW) != 0)
        return "A";
    if ((bits & GIT_STATUS_INDEX_MODIFIED) != 0)
        return "M";
    if ((bits & GIT_STATUS_INDEX_DELETED) != 0)
        return "D";
    if ((bits & GIT_STATUS_INDEX_RENAMED) != 0)
        return "R";
    if ((bits & GIT_STATUS_INDEX_TYPECHANGE) != 0)
        return "T";
    return " ";
}

// "?" comes only from `GIT_STATUS_WT_NEW`, which `status_dirty_outside_checked_artifact_private`
// relies on to pick out untracked entries.
std::string worktree_code(unsigned bits) {
    if ((bits & GIT_STATUS_WT_NEW) != 0)
        return "?";
    if ((bits & GIT_STATUS_IGNORED) != 0)
        return "!";
    if ((bits & GIT_STATUS_WT_MODIFIED) != 0)
        return "M";
    if ((bits & GIT_STATUS_WT_DELETED) != 0)
        return "D";
    if ((bits & GIT_STATUS_WT_RENAMED) != 0)
        return "R";
    if ((bits & GIT_STATUS_WT_TYPECHANGE) != 0)
        return "T";
    return " ";
}

// A path as its bytes, whatever they are: a name that is not UTF-8 is listed like any other, so
// that every step that keeps or names the files sees it (texts escape it where they show it).
bool usable_path(const char* path) { return path != nullptr; }

}  // namespace

unsigned compared_status_bits(const git_status_entry& entry) {
    auto bits = static_cast<unsigned>(entry.status);
    const git_diff_delta* worktree = entry.index_to_workdir;
    // Mode 0 on the work tree's side is a submodule whose directory is gone. A gitlink replaced by
    // a regular file fails this test and keeps its bits, since that is a change of this
    // repository.
    if (worktree != nullptr && worktree->old_file.mode == GIT_FILEMODE_COMMIT &&
        (worktree->new_file.mode == GIT_FILEMODE_COMMIT || worktree->new_file.mode == 0)) {
        // Index bits stay: `INDEX_MODIFIED | WT_MODIFIED` becomes `INDEX_MODIFIED`, still a staged
        // gitlink, while `WT_MODIFIED` alone becomes 0, which `repository_status` skips.
        bits &= ~static_cast<unsigned>(GIT_STATUS_WT_MODIFIED | GIT_STATUS_WT_DELETED);
    }
    return bits;
}

std::optional<GitFileStatus> git_file_status(const git_status_entry& entry) {
    const unsigned bits = compared_status_bits(entry);
    GitFileStatus result;
    bool renamed = false;
    if ((bits & (GIT_STATUS_INDEX_RENAMED | GIT_STATUS_WT_RENAMED)) != 0) {
        const git_diff_delta* delta = entry.head_to_index != nullptr ? entry.head_to_index : entry.index_to_workdir;
        // Both names come from one delta, so they belong together: a staged move of "a" to "b"
        // gives path "b" and old path "a". With either missing, the entry is mapped below as an
        // ordinary one.
        if (delta != nullptr && usable_path(delta->old_file.path) && usable_path(delta->new_file.path)) {
            result.path = delta->new_file.path;
            result.old_path = delta->old_file.path;
            renamed = true;
        }
    }
    if (!renamed) {
        const git_diff_delta* delta = entry.head_to_index != nullptr ? entry.head_to_index : entry.index_to_workdir;
        const char* own_path = nullptr;
        if (delta != nullptr) {
            own_path = delta->old_file.path != nullptr ? delta->old_file.path : delta->new_file.path;
        }
        // Without a path there is nothing to list, yet `repository_status` still counts the entry.
        if (!usable_path(own_path)) {
            return std::nullopt;
        }
        result.path = own_path;
    }
    result.index_status = index_code(bits);
    result.worktree_status = worktree_code(bits);
    result.conflicted = (bits & GIT_STATUS_CONFLICTED) != 0;
    return result;
}

// The slash alone is not enough: an ignored directory is listed as "build/" too, but with
// `GIT_STATUS_IGNORED`.
bool untracked_repository(unsigned bits, std::string_view path) {
    // With untracked directories recursed into, libgit2 lists a directory itself only where it
    // stops at a repository of its own.
    return (bits & GIT_STATUS_WT_NEW) != 0 && path.ends_with('/');
}

// Staged, unstaged or conflicted work counts as dirty wherever it lies; only untracked files in
// the two private areas are forgiven.
bool status_dirty_outside_checked_artifact_private(const GitStatus& status) {
    if (status.staged > 0 || status.unstaged > 0 || status.conflicted > 0) {
        return true;
    }
    std::size_t private_untracked = 0;
    for (const GitFileStatus& entry : status.entries) {
        // Nested repositories are absent from `status.untracked`, so counting one here could
        // cancel out a real untracked file in the comparison below.
        if (entry.worktree_status != "?" || entry.repository) {
            continue;
        }
        for (const std::string_view area :
             {std::string_view(".qvt/checked-artifacts"), std::string_view(".qvt/catalog-final")}) {
            const std::string_view entry_path = entry.path;
            // The slash after the prefix keeps neighbours out: ".qvt/checked-artifacts/a" matches,
            // ".qvt/checked-artifacts-old" does not. The size is tested before that character is
            // read.
            if (entry_path == area ||
                (entry_path.starts_with(area) && entry_path.size() > area.size() && entry_path[area.size()] == '/')) {
                ++private_untracked;
                break;
            }
        }
    }
    // With 3 untracked files of which 2 are private, 2 < 3 tells of one elsewhere. An untracked
    // entry counted but not listed for want of a path also makes this true.
    return private_untracked < status.untracked;
}

// Ignored files are not asked for, so the `ignored` counter stays 0 here.
Result<GitStatus> Git2Repository::status(const std::string& path) const {
    return status_with_options(path, false);
}

namespace {

Result<GitStatus> repository_status(git_repository* repository, const filesystem::FileSystem& file_system,
                                    bool include_ignored, const merge::preservation_image::KnownFiles* known) {
    git_status_options options = GIT_STATUS_OPTIONS_INIT;
    options.show = GIT_STATUS_SHOW_INDEX_AND_WORKDIR;
    // libgit2 1.5's initialiser sets no flags; every flag is spelled out.
    options.flags = GIT_STATUS_OPT_INCLUDE_UNTRACKED | GIT_STATUS_OPT_RECURSE_UNTRACKED_DIRS |
                    GIT_STATUS_OPT_RENAMES_HEAD_TO_INDEX | GIT_STATUS_OPT_RENAMES_INDEX_TO_WORKDIR;
    if (include_ignored) {
        options.flags |= GIT_STATUS_OPT_INCLUDE_IGNORED;
    }
    const CaseStatusList list =
        QVT_TRY(merge::preservation_image::status_list(repository, file_system, options, known));
    GitStatus status;
    for (const git_status_entry* entry : list.entries) {
        const unsigned bits = compared_status_bits(*entry);
        if (bits == GIT_STATUS_CURRENT) {
            continue;  // only a submodule's own checkout differs: no change of this repository's
        }
        // One entry may raise several counters: a file staged and then edited again adds 1 to both
        // `staged` and `unstaged`, so their sum can exceed the number of entries.
        status.staged += (bits & index_bits) != 0 ? 1 : 0;
        status.unstaged += (bits & unstaged_bits) != 0 ? 1 : 0;
        std::optional<GitFileStatus> mapped = git_file_status(*entry);
        // Must come before the untracked count, which leaves nested repositories to their own
        // counter.
        const bool nested = mapped && untracked_repository(bits, mapped->path);
        status.untracked += (bits & GIT_STATUS_WT_NEW) != 0 && !nested ? 1 : 0;
        status.nested += nested ? 1 : 0;
        status.ignored += (bits & GIT_STATUS_IGNORED) != 0 ? 1 : 0;
        status.conflicted += (bits & GIT_STATUS_CONFLICTED) != 0 ? 1 : 0;
        if (mapped) {
            mapped->repository = nested;
            status.entries.push_back(std::move(*mapped));
        }
    }
    // Ignored files and nested repositories alone do not make a repository dirty.
    status.dirty = status.staged > 0 || status.unstaged > 0 || status.untracked > 0 || status.conflicted > 0;
    return status;
}

}  // namespace

Result<GitStatus> Git2Repository::status_with_options(const std::string& path, bool include_ignored) const {
    auto repository = QVT_TRY(reading(path));
    // `include_ignored` is part of the key a reading is kept under, so a reading without ignored
    // files is never given to a caller who wants them. The callback may capture by reference
    // because `read` calls it, if at all, before returning.
    return status_readings_->read(repository.get(), repository.stamps(), include_ignored, [&] {
        return repository_status(repository.get(), *file_system_, include_ignored, known_files_.get());
    });
}

Result<std::optional<GitObservation>> Git2Repository::observe(const std::string& path) const {
    std::optional<LeasedRepository> repository = QVT_TRY(handles_->lease_if_present(path));
    // An absent repository is an empty answer, not an error; failures to lease, to read HEAD or to
    // read the status are passed on as errors.
    if (!repository) {
        return std::optional<GitObservation>{};
    }
    GitHeadState head_state = QVT_TRY(repo_head(repository->get()));
    // Asked with the same flag as `status`, so the two can share a kept reading of the same work
    // tree.
    GitStatus status_now = QVT_TRY(status_readings_->read(repository->get(), repository->stamps(), false, [&] {
        return repository_status(repository->get(), *file_system_, false, known_files_.get());
    }));
    return std::optional<GitObservation>{GitObservation{std::move(head_state), std::move(status_now)}};
}

Result<GitHeadState> Git2Repository::head(const std::string& path) const {
    auto repository = QVT_TRY(reading(path));
    return repo_head(repository.get());
}

}  // namespace qvt::git
