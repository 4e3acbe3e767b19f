// Whether a checkout is exactly a commit: the commit's tree and the live index and working tree
// as two pre-images, compared after the overlay took out what the caller does not compare.

#include <algorithm>
#include <set>

#include "git/merge/exact_oid.hpp"
#include "git/merge/merge_support.hpp"
#include "git/merge/preservation_image.hpp"
#include "git/repository_support.hpp"

namespace qvt::git::merge::preservation_image {

void apply_overlay(Image& image, const std::vector<std::string>& worktree_ignored,
                   const std::vector<std::string>& index_ignored) {
    for (auto& [path, entry] : image) {
        if (is_excluded(path, worktree_ignored)) {
            entry.worktree.reset();
        }
        if (is_excluded(path, index_ignored)) {
            entry.index.clear();
        }
    }
    std::erase_if(image, [](const auto& item) { return item.second.index.empty() && !item.second.worktree; });
}

namespace {

std::string folded(std::string_view path) {
    std::string lowered(path);
    for (char& c : lowered) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return lowered;
}

// Takes out of `live` the untracked files that only differ in case from a file of `left`, when
// the repository folds case: git hid each of them while `left` stood.
Result<void> drop_case_twins_of(git_repository* repository, const std::string& left, const Image& expected,
                                Image& live) {
    auto index = QVT_TRY(repository_index_of(repository));
    if ((git_index_caps(index.get()) & GIT_INDEX_CAPABILITY_IGNORE_CASE) == 0) {
        return {};
    }
    const git_oid left_id = QVT_TRY(parse_exact_oid(repository, left, "left commit"));
    git_commit* raw_commit = nullptr;
    if (git_commit_lookup(&raw_commit, repository, &left_id) < 0) {
        return std::unexpected(git_error());
    }
    const CommitPtr commit(raw_commit);
    git_tree* raw_tree = nullptr;
    if (git_commit_tree(&raw_tree, commit.get()) < 0) {
        return std::unexpected(git_error());
    }
    const TreePtr tree(raw_tree);
    std::set<std::string> left_names;
    for (const auto& [path, leaf] : QVT_TRY(flatten_tree(repository, tree.get()))) {
        left_names.insert(folded(path));
    }
    std::erase_if(live, [&](const auto& item) {
        return item.second.index.empty() && !expected.contains(item.first) && left_names.contains(folded(item.first));
    });
    return {};
}

// The work tree alone against `tree`, the index not read (it may hold a conflict): every file of
// the tree there with its bytes and mode, nothing untracked beside them outside `ignored`.
Result<bool> worktree_matches_tree(git_repository* repository, git_tree* tree, const std::vector<std::string>& ignored) {
    git_diff_options options = GIT_DIFF_OPTIONS_INIT;
    options.flags = GIT_DIFF_INCLUDE_UNTRACKED | GIT_DIFF_RECURSE_UNTRACKED_DIRS | GIT_DIFF_INCLUDE_TYPECHANGE;
    git_diff* raw = nullptr;
    if (git_diff_tree_to_workdir(&raw, repository, tree, &options) < 0) {
        return std::unexpected(git_error());
    }
    const DiffPtr diff(raw);
    const auto excluded = raw_excluded_paths(ignored);
    for (std::size_t i = 0; i < git_diff_num_deltas(diff.get()); ++i) {
        const git_diff_delta* delta = git_diff_get_delta(diff.get(), i);
        const char* path = delta->new_file.path != nullptr ? delta->new_file.path : delta->old_file.path;
        if (path == nullptr || !is_excluded(path, excluded)) {
            return false;
        }
    }
    return true;
}

// The checkout of `tree` as a pre-image: each leaf's work-tree form, a file by its blob id as the
// live side names it in a comparison (no blob is read), and its index entry where `indexed`.
Result<Image> commit_image(git_repository* repository, git_tree* tree, TreeForms& forms, bool indexed) {
    Image image;
    for (const auto& [leaf_path, leaf] : QVT_TRY(flatten_tree(repository, tree))) {
        WorktreeImage form = leaf.mode == 0120000 || leaf.mode == 0160000
                                 ? QVT_TRY(forms.of(leaf))
                                 : WorktreeImage(WorktreeFile{0, {}, leaf.object_id, (leaf.mode & 0111) != 0});
        ImageEntry entry{{}, std::move(form)};
        if (indexed) {
            entry.index.push_back(IndexImage{leaf.object_id, leaf.mode, 0, 0});
        }
        image.emplace(leaf_path, std::move(entry));
    }
    return image;
}

}  // namespace

Result<bool> checkout_matches_commit_with_overlay(const filesystem::FileSystem& file_system, git_repository* repository,
                                                  const std::string& path, const std::string& commit,
                                                  const GitCheckoutOverlay& overlay, KnownFiles* known) {
    const git_oid commit_id = QVT_TRY(parse_exact_oid(repository, commit, "checkout commit"));
    git_commit* raw_commit = nullptr;
    if (git_commit_lookup(&raw_commit, repository, &commit_id) < 0) {
        return std::unexpected(git_error());
    }
    const CommitPtr commit_object(raw_commit);
    git_tree* raw_tree = nullptr;
    if (git_commit_tree(&raw_tree, commit_object.get()) < 0) {
        return std::unexpected(git_error());
    }
    const TreePtr tree(raw_tree);
    if (overlay.worktree_only) {
        return worktree_matches_tree(repository, tree.get(), overlay.ignored_worktree_paths);
    }
    TreeForms forms(repository);
    Image expected = QVT_TRY(commit_image(repository, tree.get(), forms, !overlay.index_at));
    if (overlay.index_at) {
        const git_oid index_commit = QVT_TRY(parse_exact_oid(repository, *overlay.index_at, "index commit"));
        const TreePtr index_tree = QVT_TRY(tree_of_commit(repository, index_commit));
        for (const auto& [leaf_path, leaf] : QVT_TRY(flatten_tree(repository, index_tree.get()))) {
            expected[leaf_path].index.push_back(IndexImage{leaf.object_id, leaf.mode, 0, 0});
        }
    }
    // The private trees are captured like any other path and leave only with the overlay, so an
    // unresolved entry or a special file there still fails the comparison.
    auto live = QVT_TRY(live_entries_in(repository, file_system, path, true, nullptr, {}, LiveUse::Compare, known));
    const auto worktree_ignored = raw_excluded_paths(overlay.ignored_worktree_paths);
    const auto index_ignored = raw_excluded_paths(overlay.ignored_index_paths);
    apply_overlay(live.image, worktree_ignored, index_ignored);
    apply_overlay(expected, worktree_ignored, index_ignored);
    if (overlay.case_twins_of) {
        QVT_TRY(drop_case_twins_of(repository, *overlay.case_twins_of, expected, live.image));
    }
    if (!overlay.partly_at) {
        return live.image == expected;
    }
    const git_oid left_id = QVT_TRY(parse_exact_oid(repository, *overlay.partly_at, "left commit"));
    const TreePtr left_tree = QVT_TRY(tree_of_commit(repository, left_id));
    Image left = QVT_TRY(commit_image(repository, left_tree.get(), forms, true));
    apply_overlay(left, worktree_ignored, index_ignored);
    std::set<std::string> paths;
    for (const Image* image : {&live.image, &expected, &left}) {
        for (const auto& [at, entry] : *image) paths.insert(at);
    }
    const ImageEntry none;
    const auto at = [&](const Image& image, const std::string& where) -> const ImageEntry& {
        const auto found = image.find(where);
        return found == image.end() ? none : found->second;
    };
    return std::ranges::all_of(paths, [&](const std::string& where) {
        const ImageEntry& seen = at(live.image, where);
        const ImageEntry& to = at(expected, where);
        const ImageEntry& from = at(left, where);
        return (seen.index == to.index || seen.index == from.index) &&
               (seen.worktree == to.worktree || seen.worktree == from.worktree);
    });
}

Result<bool> checkout_matches_commit_except(const filesystem::FileSystem& file_system, git_repository* repository,
                                            const std::string& path, const std::string& commit,
                                            const std::vector<std::string>& left_out, KnownFiles* known) {
    return checkout_matches_commit_with_overlay(file_system, repository, path, commit,
                                                GitCheckoutOverlay{left_out, left_out, std::nullopt}, known);
}

}  // namespace qvt::git::merge::preservation_image
