// Where git's directory-rename detection would make a different merge than libgit2's, which has
// none. Git takes a directory for renamed on a side when that side no longer has it and most of
// its files the side renamed went to one other directory; a path the other side adds (or renames)
// into the old directory is then moved after them ("merge.directoryRenames=true"), or stopped on
// as a conflict of its location (the default, "conflict"). The rules below follow git's merge:
//
// - a directory counts only while a path the other side added lies directly in it (or in one of
//   its parents' such directories, whose counts it then feeds): a directory no added path touches
//   is never taken for renamed, and splits only where it counts;
// - each rename counts for the directory its file left and, while the trailing names agree and the
//   directories count, for their parents too ("a/b/c/f" to "x/c/f" counts a/b/c to x/c and a/b to x);
// - a directory both sides renamed is renamed by neither; a path is never moved into a directory
//   its own side renamed away;
// - the detection is git's at the outermost merge only, so each merge base is looked at.

#include <algorithm>
#include <map>
#include <set>

#include "base/strings.hpp"
#include "git/merge/merge_support.hpp"
#include "git/repository_support.hpp"

namespace qvt::git::merge {

using model::ErrorCode;
using model::fail;

namespace {

std::string parent_of(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash));
}

std::string last_name(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

bool is_empty_blob(const git_oid& id) {
    static const git_oid empty = [] {
        git_oid oid;
        (void)git_oid_fromstr(&oid, "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391");
        return oid;
    }();
    return git_oid_equal(&id, &empty) != 0;
}

Result<DiffPtr> tree_diff(git_repository* repository, git_tree* from, git_tree* to,
                          const git_diff_find_options* renames) {
    // A path whose kind changed (a file become a link) is a change, as git's merge takes it, not an addition.
    git_diff_options options = GIT_DIFF_OPTIONS_INIT;
    options.flags = GIT_DIFF_INCLUDE_TYPECHANGE;
    git_diff* raw = nullptr;
    if (git_diff_tree_to_tree(&raw, repository, from, to, &options) < 0) {
        return std::unexpected(git_error());
    }
    DiffPtr diff(raw);
    if (renames != nullptr && git_diff_find_similar(diff.get(), renames) < 0) {
        return std::unexpected(git_error());
    }
    return diff;
}

// What one side did to the base, as far as directory renames need it.
struct RenameSide {
    git_tree* tree = nullptr;
    std::vector<std::string> added;        // paths the side has and the base has not
    std::set<std::string> removed_dirs;    // folders of the base the side has no folder at
    std::set<std::string> added_into;      // removed folders (of the other side) a path of this side lies directly in
    std::set<std::string> counting;        // this side's removed folders whose renames count
    std::map<std::string, std::string> renamed_dirs;
    std::vector<std::string> split;
};

Result<bool> has_folder(git_tree* tree, const std::string& path, std::map<std::string, bool>& known) {
    if (const auto found = known.find(path); found != known.end()) {
        return found->second;
    }
    git_tree_entry* raw = nullptr;
    const int code = git_tree_entry_bypath(&raw, tree, path.c_str());
    if (code < 0 && !is_not_found(code)) {
        return std::unexpected(git_error());
    }
    const TreeEntryPtr entry(raw);
    const bool folder = code == 0 && git_tree_entry_type(entry.get()) == GIT_OBJECT_TREE;
    known.emplace(path, folder);
    return folder;
}

Result<void> read_side(git_repository* repository, git_tree* base, RenameSide& side) {
    const DiffPtr diff = QVT_TRY(tree_diff(repository, base, side.tree, nullptr));
    std::map<std::string, bool> folders;
    for (std::size_t i = 0; i < git_diff_num_deltas(diff.get()); ++i) {
        const git_diff_delta* delta = git_diff_get_delta(diff.get(), i);
        if (delta->status == GIT_DELTA_ADDED) {
            side.added.emplace_back(delta->new_file.path);
        } else if (delta->status == GIT_DELTA_DELETED) {
            for (std::string folder = parent_of(delta->old_file.path);
                 !folder.empty() && !side.removed_dirs.contains(folder); folder = parent_of(folder)) {
                if (QVT_TRY(has_folder(side.tree, folder, folders))) {
                    break;
                }
                side.removed_dirs.insert(folder);
            }
        }
    }
    return {};
}

bool under_any(const std::string& folder, const std::set<std::string>& parents) {
    for (std::string parent = parent_of(folder); !parent.empty(); parent = parent_of(parent)) {
        if (parents.contains(parent)) {
            return true;
        }
    }
    return false;
}

// The folders `side` renamed, among those that count, from its renames with `renames`' limits.
Result<void> find_renamed_dirs(git_repository* repository, git_tree* base, RenameSide& side,
                               const git_diff_find_options& renames) {
    if (side.counting.empty()) {
        return {};
    }
    const DiffPtr diff = QVT_TRY(tree_diff(repository, base, side.tree, &renames));
    std::map<std::string, std::map<std::string, std::size_t>> counts;
    for (std::size_t i = 0; i < git_diff_num_deltas(diff.get()); ++i) {
        const git_diff_delta* delta = git_diff_get_delta(diff.get(), i);
        // Git never pairs an empty file as a rename.
        if (delta->status != GIT_DELTA_RENAMED || is_empty_blob(delta->old_file.id)) {
            continue;
        }
        std::string old_dir = delta->old_file.path;
        std::string new_dir = delta->new_file.path;
        for (bool first = true;; first = false) {
            const std::string old_name = last_name(old_dir);
            const std::string new_name = last_name(new_dir);
            old_dir = parent_of(old_dir);
            new_dir = parent_of(new_dir);
            if (!side.removed_dirs.contains(old_dir) || (!first && old_name != new_name)) {
                break;
            }
            const bool counts_here = side.counting.contains(old_dir);
            if (counts_here && (first || side.added_into.contains(old_dir))) {
                ++counts[old_dir][new_dir];
            }
            if (!counts_here || new_dir.empty()) {
                break;
            }
        }
    }
    for (const auto& [old_dir, targets] : counts) {
        std::size_t most = 0;
        std::size_t tied = 0;
        const std::string* best = nullptr;
        for (const auto& [target, count] : targets) {
            if (count > most) {
                most = count;
                best = &target;
                tied = 1;
            } else if (count == most) {
                ++tied;
            }
        }
        if (tied > 1) {
            side.split.push_back(old_dir);
        } else if (best != nullptr) {
            side.renamed_dirs.emplace(old_dir, *best);
        }
    }
    return {};
}

void moved_paths_of(const RenameSide& adding, const RenameSide& renaming, bool renamed_by_target,
                    std::vector<DirectoryRenameMove>& moves) {
    for (const std::string& path : adding.added) {
        for (std::string folder = parent_of(path); !folder.empty(); folder = parent_of(folder)) {
            const auto renamed = renaming.renamed_dirs.find(folder);
            if (renamed == renaming.renamed_dirs.end()) {
                continue;
            }
            // Git leaves a path alone that its directory rename would put into a folder its own side
            // renamed away.
            if (!adding.renamed_dirs.contains(renamed->second)) {
                const std::string rest = path.substr(folder.size() + 1);
                moves.push_back(DirectoryRenameMove{
                    path, folder, renamed->second, renamed->second.empty() ? rest : renamed->second + "/" + rest,
                    renamed_by_target});
            }
            break;
        }
    }
}

Result<void> effects_from_base(git_repository* repository, const git_oid& base_id, git_tree* target_tree,
                               git_tree* source_tree, const git_diff_find_options& renames,
                               DirectoryRenameEffects& effects) {
    const TreePtr base = QVT_TRY(tree_of_commit(repository, base_id));
    RenameSide target;
    RenameSide source;
    target.tree = target_tree;
    source.tree = source_tree;
    QVT_TRY(read_side(repository, base.get(), target));
    QVT_TRY(read_side(repository, base.get(), source));
    // Each side's removed folders the other side added a path directly into: only they, and the
    // removed folders below them, are looked at for renames.
    for (auto [adding, removing] : {std::pair{&target, &source}, std::pair{&source, &target}}) {
        for (const std::string& path : adding->added) {
            if (const std::string folder = parent_of(path); removing->removed_dirs.contains(folder)) {
                removing->added_into.insert(folder);
            }
        }
    }
    for (auto [side, other] : {std::pair{&target, &source}, std::pair{&source, &target}}) {
        for (const std::string& folder : side->removed_dirs) {
            if (side->added_into.contains(folder) || under_any(folder, side->added_into) ||
                under_any(folder, other->added_into)) {
                side->counting.insert(folder);
            }
        }
    }
    if (target.counting.empty() && source.counting.empty()) {
        return {};
    }
    QVT_TRY(find_renamed_dirs(repository, base.get(), target, renames));
    QVT_TRY(find_renamed_dirs(repository, base.get(), source, renames));
    std::vector<std::string> both;
    for (const auto& [folder, _] : target.renamed_dirs) {
        if (source.renamed_dirs.contains(folder)) {
            both.push_back(folder);
        }
    }
    for (const std::string& folder : both) {
        target.renamed_dirs.erase(folder);
        source.renamed_dirs.erase(folder);
    }
    moved_paths_of(source, target, true, effects.moved);
    moved_paths_of(target, source, false, effects.moved);
    effects.split.insert(effects.split.end(), target.split.begin(), target.split.end());
    effects.split.insert(effects.split.end(), source.split.begin(), source.split.end());
    return {};
}

// The first few, then how many there are in all.
std::string shown_list(const std::vector<std::string>& items) {
    constexpr std::size_t shown = 8;
    std::vector<std::string> parts(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(std::min(shown, items.size())));
    if (items.size() > shown) {
        parts.push_back("… (" + std::to_string(items.size()) + " in all)");
    }
    return base::join(parts, ", ");
}

std::string quoted_name(std::string_view path) { return "'" + base::shown_name(path) + "'"; }

}  // namespace

git_diff_find_options renames_of(const git_merge_options& options) {
    git_diff_find_options renames = GIT_DIFF_FIND_OPTIONS_INIT;
    renames.flags = GIT_DIFF_FIND_RENAMES;
    renames.rename_threshold = static_cast<std::uint16_t>(options.rename_threshold);
    renames.rename_limit = options.target_limit;
    return renames;
}

Result<DirectoryRenameEffects> directory_rename_effects(git_repository* repository, const git_oid& target,
                                                        const git_oid& source, const git_diff_find_options& renames) {
    git_oidarray bases{};
    if (const int code = git_merge_bases(&bases, repository, &target, &source); code < 0) {
        return std::unexpected(git_error());
    }
    const std::unique_ptr<git_oidarray, void (*)(git_oidarray*)> owned(&bases, git_oidarray_dispose);
    const TreePtr target_tree = QVT_TRY(tree_of_commit(repository, target));
    const TreePtr source_tree = QVT_TRY(tree_of_commit(repository, source));
    DirectoryRenameEffects effects;
    // Git looks for directory renames against the one base it merges with, made from all of them
    // where there are several; a rename any real base shows is taken for one it might show.
    for (std::size_t i = 0; i < bases.count; ++i) {
        QVT_TRY(effects_from_base(repository, bases.ids[i], target_tree.get(), source_tree.get(), renames, effects));
    }
    std::sort(effects.moved.begin(), effects.moved.end(),
              [](const DirectoryRenameMove& a, const DirectoryRenameMove& b) { return a.path < b.path; });
    effects.moved.erase(std::unique(effects.moved.begin(), effects.moved.end(),
                                    [](const DirectoryRenameMove& a, const DirectoryRenameMove& b) {
                                        return a.path == b.path;
                                    }),
                        effects.moved.end());
    std::sort(effects.split.begin(), effects.split.end());
    effects.split.erase(std::unique(effects.split.begin(), effects.split.end()), effects.split.end());
    return effects;
}

Result<std::optional<std::string>> directory_renames_setting(git_repository* repository) {
    git_config* raw = nullptr;
    if (git_repository_config_snapshot(&raw, repository) < 0) {
        return std::unexpected(git_error());
    }
    const ConfigPtr config(raw);
    const char* value = nullptr;
    const int code = git_config_get_string(&value, config.get(), "merge.directoryRenames");
    if (is_not_found(code)) {
        return std::nullopt;
    }
    if (code < 0) {
        return std::unexpected(git_error());
    }
    return std::string(value != nullptr ? value : "");
}

Result<void> refuse_directory_renames(git_repository* repository, const git_oid& target, const git_oid& source,
                                      const git_diff_find_options& renames, MergeIndexes* merges) {
    const std::optional<std::string> setting = QVT_TRY(directory_renames_setting(repository));
    // As git reads it: a boolean, else "conflict" (an unknown value too).
    int enabled = 1;
    if (setting && git_config_parse_bool(&enabled, setting->c_str()) < 0) {
        git_error_clear();
        enabled = 1;
    }
    if (enabled == 0) {
        return {};
    }
    const auto work = [&] { return directory_rename_effects(repository, target, source, renames); };
    // The effects follow from the two commits and the rename detection alone.
    const std::string detection = std::to_string(renames.flags) + ' ' + std::to_string(renames.rename_threshold) +
                                  ' ' + std::to_string(renames.rename_limit);
    const DirectoryRenameEffects effects = merges != nullptr
                                               ? QVT_TRY(merges->directory_effects(repository, target, source,
                                                                                   detection, work))
                                               : QVT_TRY(work());
    if (effects.moved.empty() && effects.split.empty()) {
        return {};
    }
    std::vector<std::string> named;
    for (const DirectoryRenameMove& move : effects.moved) {
        named.push_back(quoted_name(move.path) + " (in " + quoted_name(move.directory) + ", which the " +
                        (move.renamed_by_target ? "target branch" : "source") + " renamed to " +
                        (move.renamed_to.empty() ? std::string("the top") : quoted_name(move.renamed_to)) + "; git puts it at " +
                        quoted_name(move.moved_to) + ")");
    }
    for (const std::string& folder : effects.split) {
        named.push_back(quoted_name(folder) + " (renamed to several directories, none taking most of its files)");
    }
    const std::string shown_setting = setting ? "merge.directoryRenames=" + base::shown_name(*setting)
                                              : std::string("merge.directoryRenames unset, git's default conflict");
    return fail(ErrorCode::MergeValidationFailed,
                "git's directory-rename detection changes this merge, which the coordinated merge cannot make as git "
                "does, with " + shown_setting + ": " + shown_list(named) +
                "; nothing was changed; merge the member with git, or set merge.directoryRenames to false in it to "
                "merge without directory renames, then run the merge again");
}

Result<void> refuse_directory_renames(git_repository* repository, const git_oid& target, const git_oid& source,
                                      MergeIndexes* merges) {
    return refuse_directory_renames(repository, target, source,
                                    renames_of(QVT_TRY(git_merge_options_of(repository, target, source, merges))),
                                    merges);
}

}  // namespace qvt::git::merge
