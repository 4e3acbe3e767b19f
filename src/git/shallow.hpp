#pragma once

// Shallow repositories: a history cut at the commits the repository's `shallow` file lists, whose
// parents it does not hold. Git treats those commits as having no parents; libgit2 here does not,
// and a walk that reaches past one fails on the first missing parent. Every command that must walk
// or fetch such a history asks here first.

#include <string>
#include <string_view>
#include <vector>

#include "git/git_reader.hpp"
#include "model/error.hpp"

namespace qvt::git {

// The commits listed in the `shallow` file of the repository whose common directory (the one
// linked worktrees share) is `common_dir`: lowercase hexadecimal ids, sorted and distinct. Empty
// for a complete history, no file or an empty one.
[[nodiscard]] Result<std::vector<std::string>> shallow_commits_in(const std::string& common_dir);

// The refusal of `action` ("pull", "push", …) for the shallow repository of member `id` at
// `path` (as the manifest records it, relative to the workspace root; "@root" and "." for the
// root), naming the command that gives it its whole history and the way on.
[[nodiscard]] model::ModelError shallow_refusal(const std::string& id, const std::string& path,
                                                std::string_view action);

// Refuses `action` when the repository at `repository` is shallow, else nothing: `id` and `path`
// name it as `shallow_refusal` does.
[[nodiscard]] Result<void> refuse_shallow(const GitReader& git, const std::string& repository, const std::string& id,
                                          const std::string& path, std::string_view action);

}  // namespace qvt::git
