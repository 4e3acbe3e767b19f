#include "git/case_names.hpp"

#include <algorithm>
#include <map>
#include <utility>

#include "base/strings.hpp"
#include "git/merge/preservation_image.hpp"
#include "git/merge/unfiltered_paths.hpp"
#include "git/merge/recovery_support.hpp"
#include "git/repository_support.hpp"

namespace qvt::git {

Result<CaseNames> CaseNames::of(git_repository* repository) {
    CaseNames names;
    names.index_ = QVT_TRY(repository_index_of(repository));
    names.caps_ = git_index_caps(names.index_.get());
    if ((names.caps_ & GIT_INDEX_CAPABILITY_IGNORE_CASE) == 0) {
        names.index_.reset();
        return names;
    }
    if (git_index_set_caps(names.index_.get(), names.caps_ & ~GIT_INDEX_CAPABILITY_IGNORE_CASE) < 0) {
        return std::unexpected(git_error());
    }
    return names;
}

CaseNames::CaseNames(CaseNames&& other) noexcept
    : index_(std::move(other.index_)), caps_(other.caps_), folded_(std::move(other.folded_)) {}

CaseNames::~CaseNames() {
    if (index_) {
        // Setting the capabilities it had cannot fail: it only sorts the entries again.
        static_cast<void>(git_index_set_caps(index_.get(), caps_));
    }
}

bool CaseNames::hides(std::string_view path) const {
    if (!index_) {
        return false;
    }
    if (!folded_) {
        // Read once the status or diff has brought the index up to date with its file.
        folded_.emplace();
        const std::size_t count = git_index_entrycount(index_.get());
        for (std::size_t i = 0; i < count; ++i) {
            if (const git_index_entry* entry = git_index_get_byindex(index_.get(), i); entry != nullptr) {
                folded_->insert(base::ascii_lowered(entry->path));
            }
        }
    }
    return folded_->contains(base::ascii_lowered(path));
}

namespace {

// The path of a tracked file libgit2 finds changed in content alone (mode and kind as indexed),
// which a filter driver only Git runs might stage as its index entry.
const char* content_changed_path(const git_status_entry& entry) {
    const git_diff_delta* worktree = entry.index_to_workdir;
    if ((entry.status & GIT_STATUS_WT_MODIFIED) == 0 || worktree == nullptr || worktree->old_file.path == nullptr ||
        worktree->old_file.mode != worktree->new_file.mode ||
        (worktree->old_file.mode != GIT_FILEMODE_BLOB && worktree->old_file.mode != GIT_FILEMODE_BLOB_EXECUTABLE)) {
        return nullptr;
    }
    return worktree->old_file.path;
}

// `entry` with its work-tree change taken away, kept where anything else is left of it.
void keep_without_work_tree_change(CaseStatusList& listed, std::vector<const git_status_entry*>& kept,
                                   const git_status_entry& entry) {
    git_status_entry unchanged = entry;
    unchanged.status = static_cast<git_status_t>(entry.status & ~GIT_STATUS_WT_MODIFIED);
    unchanged.index_to_workdir = nullptr;
    if (unchanged.status != GIT_STATUS_CURRENT) {
        kept.push_back(&listed.adjusted.emplace_back(unchanged));
    }
}

// The changed files of `listed` behind a driver only Git runs that Git stages as their index
// entry lose their work-tree change.
Result<void> take_back_unchanged_through_filters(git_repository* repository, CaseStatusList& listed) {
    // Every status reads through here: the attributes are looked up only where a file changed in
    // content and the repository configures such a driver at all.
    const char* workdir = git_repository_workdir(repository);
    const auto changed = [](const git_status_entry* entry) { return content_changed_path(*entry) != nullptr; };
    if (workdir == nullptr || std::none_of(listed.entries.begin(), listed.entries.end(), changed) ||
        !QVT_TRY(merge::configures_foreign_filters(repository))) {
        return {};
    }
    merge::ForeignFilters drivers(repository);
    std::vector<std::string> through_git;
    for (const git_status_entry* entry : listed.entries) {
        const char* path = content_changed_path(*entry);
        if (path != nullptr && QVT_TRY(drivers.of(path))) {
            through_git.emplace_back(path);
        }
    }
    if (through_git.empty()) {
        return {};
    }
    listed.staged_through_filters = merge::preservation_image::staged_blob_ids(workdir, through_git);
    const auto& staged = listed.staged_through_filters;
    std::vector<const git_status_entry*> kept;
    kept.reserve(listed.entries.size());
    for (const git_status_entry* entry : listed.entries) {
        const char* path = content_changed_path(*entry);
        const auto found = path != nullptr ? staged.find(path) : staged.end();
        const git_oid& indexed = path != nullptr ? entry->index_to_workdir->old_file.id : git_oid{};
        if (found == staged.end() ||
            !std::equal(found->second.begin(), found->second.end(), indexed.id, indexed.id + GIT_OID_RAWSZ)) {
            kept.push_back(entry);
            continue;
        }
        listed.unchanged_through_filters.insert(path);
        keep_without_work_tree_change(listed, kept, *entry);
    }
    listed.entries = std::move(kept);
    return {};
}

// A tracked file libgit2 finds changed in content whose bytes, converted as it stages them (line
// endings, `ident`), are still its index entry's blob: written again with other line endings, its
// size moved and nothing else. It holds nothing to stage, commit or stash (`git diff` shows nothing,
// and git's stash of its path fails on the empty patch), so it loses its work-tree change, as a file
// Git stages unchanged through a driver only it runs does above. Only a path the conversion reaches
// is read again: a change libgit2 found without one is one in its bytes. With the file system at
// hand, a path no filter can reach is told so without libgit2's attribute lookup for each path.
Result<void> take_back_unchanged_in_content(git_repository* repository, CaseStatusList& listed,
                                            const filesystem::FileSystem* file_system) {
    const char* workdir = git_repository_workdir(repository);
    if (workdir == nullptr) {
        return {};
    }
    std::optional<merge::UnfilteredPaths> unfiltered;
    if (file_system != nullptr) {
        unfiltered.emplace(repository, *file_system);
    }
    std::vector<const git_status_entry*> kept;
    kept.reserve(listed.entries.size());
    for (const git_status_entry* entry : listed.entries) {
        const char* path = content_changed_path(*entry);
        if (path == nullptr || listed.unchanged_through_filters.contains(path) ||
            listed.staged_through_filters.contains(path)) {
            kept.push_back(entry);
            continue;
        }
        if (unfiltered && QVT_TRY(unfiltered->certain(path))) {
            kept.push_back(entry);
            continue;
        }
        git_filter_list* raw = nullptr;
        if (git_filter_list_load(&raw, repository, nullptr, path, GIT_FILTER_TO_ODB, GIT_FILTER_DEFAULT) < 0) {
            return std::unexpected(git_error());
        }
        if (raw == nullptr) {
            kept.push_back(entry);
            continue;
        }
        git_filter_list_free(raw);
        git_oid converted;
        if (git_repository_hashfile(&converted, repository, (std::string(workdir) + path).c_str(), GIT_OBJECT_BLOB,
                                    path) < 0) {
            return std::unexpected(git_error());
        }
        if (git_oid_equal(&converted, &entry->index_to_workdir->old_file.id) == 0) {
            kept.push_back(entry);
            continue;
        }
        keep_without_work_tree_change(listed, kept, *entry);
    }
    listed.entries = std::move(kept);
    return {};
}

}  // namespace

Result<CaseStatusList> entries_as_git(git_repository* repository, StatusListPtr list, const CaseNames& names,
                                      const filesystem::FileSystem* file_system) {
    CaseStatusList listed{std::move(list), {}, {}, {}, {}};
    const std::size_t count = git_status_list_entrycount(listed.list.get());
    listed.entries.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const git_status_entry* entry = git_status_byindex(listed.list.get(), i);
        if (entry == nullptr) {
            continue;
        }
        const git_diff_delta* worktree = entry->index_to_workdir;
        // Only an untracked file can be a twin: a tracked one was compared under its own name.
        if (entry->status == GIT_STATUS_WT_NEW && worktree != nullptr && worktree->new_file.path != nullptr &&
            names.hides(worktree->new_file.path)) {
            continue;
        }
        listed.entries.push_back(entry);
    }
    QVT_TRY(take_back_unchanged_through_filters(repository, listed));
    QVT_TRY(take_back_unchanged_in_content(repository, listed, file_system));
    return listed;
}

Result<CaseStatusList> status_as_git(git_repository* repository, const git_status_options& options,
                                     const filesystem::FileSystem* file_system) {
    const CaseNames names = QVT_TRY(CaseNames::of(repository));
    git_status_list* raw = nullptr;
    if (git_status_list_new(&raw, repository, &options) < 0) {
        return std::unexpected(git_error());
    }
    return entries_as_git(repository, StatusListPtr(raw), names, file_system);
}

}  // namespace qvt::git
