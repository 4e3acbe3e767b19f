#include "git/case_names.hpp"

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <utility>

#include "base/strings.hpp"
#include "git/lock_failure.hpp"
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

Result<bool> work_tree_folds_case(git_repository* repository, const filesystem::FileSystem* file_system) {
    const char* workdir = git_repository_workdir(repository);
    if (workdir == nullptr) {
        return false;
    }
    // The index takes core.ignorecase as its capability when it is read.
    const IndexPtr index = QVT_TRY(repository_index_of(repository));
    if ((git_index_caps(index.get()) & GIT_INDEX_CAPABILITY_IGNORE_CASE) != 0) {
        return true;
    }
    if (file_system == nullptr) {
        return false;
    }
    // A directory that cannot be asked (tmpfs, overlay, FUSE answer no attribute flags) keeps case
    // apart as far as anything here can tell; git's own probe at init set core.ignorecase above.
    auto top = file_system->open_directory(workdir);
    if (!top) {
        return false;
    }
    auto mode = file_system->lookup_mode(*top);
    return mode && *mode == filesystem::FsLookupMode::CaseFolding;
}

Result<std::vector<CaseOnlyRename>> case_only_renames(git_repository* repository, const git_object* target,
                                                      const filesystem::FileSystem* file_system) {
    std::vector<CaseOnlyRename> renames;
    if (!QVT_TRY(work_tree_folds_case(repository, file_system))) {
        return renames;
    }
    git_object* peeled_raw = nullptr;
    if (git_object_peel(&peeled_raw, target, GIT_OBJECT_TREE) < 0) {
        return std::unexpected(git_error());
    }
    const ObjectPtr peeled(peeled_raw);
    const auto* tree = reinterpret_cast<const git_tree*>(peeled.get());
    // The target's files (blobs, links and gitlinks) by their exact names.
    std::set<std::string, std::less<>> target_paths;
    struct Walk {
        std::set<std::string, std::less<>>* paths;
    } walk{&target_paths};
    const auto visit = [](const char* root, const git_tree_entry* entry, void* payload) -> int {
        if (git_tree_entry_type(entry) != GIT_OBJECT_TREE) {
            static_cast<Walk*>(payload)->paths->insert(std::string(root) + git_tree_entry_name(entry));
        }
        return 0;
    };
    if (git_tree_walk(tree, GIT_TREEWALK_PRE, visit, &walk) < 0) {
        return std::unexpected(git_error());
    }
    return case_only_renames_to(repository, target_paths);
}

Result<std::vector<CaseOnlyRename>> case_only_renames_to(git_repository* repository,
                                                         const std::set<std::string, std::less<>>& target_paths) {
    std::vector<CaseOnlyRename> renames;
    // Each tracked name the target lacks, by its folded form; a target name missing from the index
    // that folds onto one is the same file under another case.
    // Compared byte for byte: an index that folds case would find either name by the other.
    const IndexPtr index = QVT_TRY(repository_index_of(repository));
    std::set<std::string, std::less<>> tracked;
    std::map<std::string, std::string, std::less<>> leaving;
    const std::size_t count = git_index_entrycount(index.get());
    for (std::size_t i = 0; i < count; ++i) {
        const git_index_entry* entry = git_index_get_byindex(index.get(), i);
        if (entry == nullptr) {
            continue;
        }
        tracked.insert(entry->path);
        if (!target_paths.contains(std::string_view(entry->path))) {
            leaving.emplace(base::ascii_lowered(entry->path), entry->path);
        }
    }
    if (leaving.empty()) {
        return renames;
    }
    for (const std::string& path : target_paths) {
        if (tracked.contains(path)) {
            continue;
        }
        if (const auto found = leaving.find(base::ascii_lowered(path)); found != leaving.end()) {
            renames.push_back(CaseOnlyRename{found->second, path});
        }
    }
    return renames;
}

std::string case_only_renames_said(const std::vector<CaseOnlyRename>& renames) {
    std::string pairs;
    for (const CaseOnlyRename& rename : renames) {
        if (!pairs.empty()) {
            pairs += ", ";
        }
        pairs += "'" + base::shown_name(rename.tracked) + "' to '" + base::shown_name(rename.target) + "'";
    }
    return "the checkout renames " + pairs +
           (renames.size() == 1 ? ", a change of letter case alone," : ", changes of letter case alone,") +
           " and this work tree's file system folds case (core.ignorecase), where the old and the new name are one "
           "file";
}

model::ModelError case_only_rename_refusal(const std::vector<CaseOnlyRename>& renames, std::string_view way) {
    return model::ModelError(model::ErrorCode::UnsupportedOperation,
                             case_only_renames_said(renames) + ": nothing was changed; `" + std::string(way) +
                                 "` makes the move as git makes it there, then run the command again");
}

Result<void> require_no_case_only_renames(git_repository* repository, const git_object* target,
                                          const filesystem::FileSystem* file_system, std::string_view way) {
    const std::vector<CaseOnlyRename> renames = QVT_TRY(case_only_renames(repository, target, file_system));
    if (renames.empty()) {
        return {};
    }
    return std::unexpected(case_only_rename_refusal(renames, way));
}

Result<void> require_no_case_only_renames(git_repository* repository, const git_oid& target,
                                          const filesystem::FileSystem* file_system, std::string_view way) {
    git_object* raw = nullptr;
    if (git_object_lookup(&raw, repository, &target, GIT_OBJECT_ANY) < 0) {
        return std::unexpected(git_error());
    }
    const ObjectPtr object(raw);
    return require_no_case_only_renames(repository, object.get(), file_system, way);
}

std::string git_way(git_repository* repository, const std::vector<std::string>& arguments) {
    const char* workdir = git_repository_workdir(repository);
    std::string top = workdir == nullptr ? std::string(".") : std::string(workdir);
    if (top.size() > 1 && top.back() == '/') {
        top.pop_back();
    }
    // A word of letters, digits and `-._/` reads the same to a shell bare.
    const auto plain = [](const std::string& word) {
        return !word.empty() && std::all_of(word.begin(), word.end(), [](char ch) {
            return std::isalnum(static_cast<unsigned char>(ch)) != 0 || ch == '-' || ch == '.' || ch == '_' ||
                   ch == '/';
        });
    };
    std::string way = "git -C " + shell_word(top);
    for (const std::string& argument : arguments) {
        way += " " + (plain(argument) ? argument : shell_word(argument));
    }
    return way;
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
