#pragma once

// How names are compared when a repository sets core.ignorecase. libgit2 then folds the case of
// every name its status and diffs pair, and on a file system that keeps 't.txt' and 'T.txt' apart
// it pairs the wrong files: the tracked 't.txt' against the user's 'T.txt' (changed), the other as
// a new 't.txt', a directory 'd/' beside a 'D/' as deleted and new. Git compares each tracked path
// under its own name there, and lists as untracked only a file whose name matches no tracked path
// when ASCII letter case is folded: a case twin of a tracked file is neither changed nor untracked
// to git's status, and git's stash leaves it where it is. Every status and work-tree diff that
// stands for git's own reads through this rule:
//
//   const CaseNames names = QVT_TRY(CaseNames::of(repository));  // libgit2 now compares exactly
//   ... git_status_list_new(...) ...
//   if ((bits & GIT_STATUS_WT_NEW) != 0 && names.hides(path)) continue;  // git does not list it

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <git2.h>

#include "filesystem/filesystem.hpp"
#include "git/libgit2.hpp"
#include "git/types.hpp"

namespace qvt::git {

class CaseNames {
public:
    // While the result lives, libgit2 compares the names of `repository`'s index and work tree
    // byte for byte; the index's own setting comes back when it ends. Nothing changes for a
    // repository that does not fold case.
    [[nodiscard]] static Result<CaseNames> of(git_repository* repository);
    ~CaseNames();
    CaseNames(CaseNames&& other) noexcept;
    CaseNames& operator=(CaseNames&&) = delete;
    CaseNames(const CaseNames&) = delete;
    CaseNames& operator=(const CaseNames&) = delete;

    // Whether git hides the untracked `path`: the repository folds case and a tracked path (any
    // stage) differs from it in the case of ASCII letters alone.
    [[nodiscard]] bool hides(std::string_view path) const;

private:
    CaseNames() = default;
    IndexPtr index_;
    int caps_ = 0;
    // The tracked paths with ASCII letters lowered, read from the index at the first question.
    mutable std::optional<std::set<std::string, std::less<>>> folded_;
};

// libgit2's status of `repository` under `options` as git lists it: read under `CaseNames`, the
// case twins git hides left out; and a tracked file behind a filter driver only Git runs (its clean
// or process command) that libgit2, unable to run the driver, finds changed is changed only where
// Git stages it as another blob than its index entry's (asked of Git itself). libgit2 reads such a
// file unfiltered whenever its stat differs from its entry's: after a touch, or where git wrote the
// file and its index in one clock tick. `unchanged_through_filters` holds the paths so taken back.
// A file whose bytes libgit2's own conversion (line endings, `ident`) stages as its index entry's
// blob, its size moved alone, is no change either.
struct CaseStatusList {
    StatusListPtr list;
    std::vector<const git_status_entry*> entries;
    // Entries of the list with their work-tree change taken away, which `entries` point into.
    std::deque<git_status_entry> adjusted;
    std::set<std::string> unchanged_through_filters;
    // The blob ids Git stages each such changed file as, those taken back among them, where Git said.
    std::map<std::string, std::vector<std::uint8_t>> staged_through_filters;
};
// `file_system`, where given, is what tells which changed files no filter can reach.
[[nodiscard]] Result<CaseStatusList> status_as_git(git_repository* repository, const git_status_options& options,
                                                   const filesystem::FileSystem* file_system = nullptr);
// The entries of `list` (read from `repository` under `names`) that git lists, as git lists them.
[[nodiscard]] Result<CaseStatusList> entries_as_git(git_repository* repository, StatusListPtr list,
                                                    const CaseNames& names,
                                                    const filesystem::FileSystem* file_system = nullptr);

// Whether the work tree of `repository` folds the case of names: the repository sets
// core.ignorecase (git init and clone set it on such a file system), or `file_system`, where given,
// finds its top directory folding.
[[nodiscard]] Result<bool> work_tree_folds_case(git_repository* repository,
                                                const filesystem::FileSystem* file_system);

// The case-only renames a checkout of `target` (a commit or a tree) makes over the index of
// `repository`, in path order; none where its work tree keeps case apart. Where names fold, the
// old name and the new one are one file: libgit2 removes the one as it writes the other and leaves
// the checkout half-moved, the file gone or renamed on disk with HEAD and the index where they were.
[[nodiscard]] Result<std::vector<CaseOnlyRename>> case_only_renames(git_repository* repository,
                                                                    const git_object* target,
                                                                    const filesystem::FileSystem* file_system);
// The same for a checkout that writes `target_paths` (files, links and gitlinks by their exact
// names) over the index, whether or not the work tree folds case.
[[nodiscard]] Result<std::vector<CaseOnlyRename>> case_only_renames_to(
    git_repository* repository, const std::set<std::string, std::less<>>& target_paths);

// "the checkout renames 'Readme.MD' to 'README.md', a change of letter case alone, and this work
// tree's file system folds case (core.ignorecase), where the old and the new name are one file".
[[nodiscard]] std::string case_only_renames_said(const std::vector<CaseOnlyRename>& renames);

// The refusal of such a checkout (`UnsupportedOperation`): the paths, why nothing moved, and `way`,
// the git command that makes the same move as git makes it there.
[[nodiscard]] model::ModelError case_only_rename_refusal(const std::vector<CaseOnlyRename>& renames,
                                                         std::string_view way);

// Refuses a checkout of `target` before anything is written where it would make a case-only rename
// in a work tree that folds case; `way` as above.
[[nodiscard]] Result<void> require_no_case_only_renames(git_repository* repository, const git_object* target,
                                                        const filesystem::FileSystem* file_system,
                                                        std::string_view way);
[[nodiscard]] Result<void> require_no_case_only_renames(git_repository* repository, const git_oid& target,
                                                        const filesystem::FileSystem* file_system,
                                                        std::string_view way);
// `git -C <work tree> <arguments>`, each word quoted for a shell: the way such a refusal names.
[[nodiscard]] std::string git_way(git_repository* repository, const std::vector<std::string>& arguments);

}  // namespace qvt::git
