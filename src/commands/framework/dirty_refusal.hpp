#pragma once

// The one refusal of a repository whose uncommitted changes stop a command: it names the member
// (or the workspace root) and the files, as `git status` lists them, so that the user sees what
// to commit, stash or discard.

#include <cstddef>
#include <string>
#include <string_view>

#include "git/types.hpp"
#include "model/error.hpp"

namespace qvt::commands::framework {

// How many changed files a refusal names before it says how many more there are.
inline constexpr std::size_t dirty_files_shown = 5;

// `DirtyMember` "member '{id}' at '{path}': has uncommitted changes in 'a.txt', 'b.txt' and 3 more
// files{consequence}" (the workspace root's form for "@root" at "."), the member fields set through
// `with_member`. Untracked files are named too; ignored files and nested repositories never are.
// Without a listed file (a name the status cannot show) the text ends after "changes".
[[nodiscard]] model::ModelError dirty_member_error(std::string id, std::string path, const git::GitStatus& status,
                                                   std::string_view consequence = {});

}  // namespace qvt::commands::framework
