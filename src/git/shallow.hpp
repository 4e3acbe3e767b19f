#pragma once

// Shallow repositories: a history cut at the commits the repository's `shallow` file lists, whose
// parents it does not hold. Git treats those commits as having no parents; libgit2 here does not,
// and a walk that reaches past one fails on the first missing parent. Every command that must walk
// or fetch such a history asks here first.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "git/git_reader.hpp"
#include "git/libgit2.hpp"
#include "model/error.hpp"

namespace qvt::git {

// The commits listed in the `shallow` file of the repository whose common directory (the one
// linked worktrees share) is `common_dir`: lowercase hexadecimal ids, sorted and distinct. Empty
// for a complete history, no file or an empty one.
[[nodiscard]] Result<std::vector<std::string>> shallow_commits_in(const std::string& common_dir);

// Walks of a history cut at `cut` (sorted ids, as `shallow_commits_in` reads them), where, as in
// git, a commit the history is cut at has no parents. A shallow history is short: each is walked
// whole.
// Whether `ancestor` is reached from `descendant` (a commit is not its own descendant). An
// ancestor the repository does not hold is an error, as it is to git, not an answer.
[[nodiscard]] Result<bool> descends_within_cut(git_repository* repository, const git_oid& descendant,
                                               const git_oid& ancestor, const std::vector<std::string>& cut);
// The merge bases of `a` and `b`: their common ancestors from which no other common ancestor
// descends, in id order; none for unrelated histories.
[[nodiscard]] Result<std::vector<std::string>> merge_bases_within_cut(git_repository* repository, const git_oid& a,
                                                                      const git_oid& b,
                                                                      const std::vector<std::string>& cut);

// The refusal of `action` ("pull", "push", …) for the shallow repository of member `id` at
// `path` (as the manifest records it, relative to the workspace root; "@root" and "." for the
// root), naming the command that gives it its whole history and the way on.
[[nodiscard]] model::ModelError shallow_refusal(const std::string& id, const std::string& path,
                                                std::string_view action);

// "is a shallow clone (…), which the merge cannot read past; `git -C '<path>' fetch --unshallow`
// in '.' (the workspace root) fetches the rest of its history": `path` as the workspace records
// it, relative to the root, `cut_commits` how many commits the history is cut at; the caller names
// the repository before it and adds what runs after it.
[[nodiscard]] std::string shallow_clone_refusal(std::string_view path, std::size_t cut_commits);

// Refuses `action` when the repository at `repository` is shallow, else nothing: `id` and `path`
// name it as `shallow_refusal` does.
[[nodiscard]] Result<void> refuse_shallow(const GitReader& git, const std::string& repository, const std::string& id,
                                          const std::string& path, std::string_view action);

}  // namespace qvt::git
