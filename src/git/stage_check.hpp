#pragma once

// What `git add` refuses before it stages anything, checked for every repository of a run before
// the first index is written.

#include <string>
#include <vector>

#include "git/types.hpp"

namespace qvt::git {

// Refuses, with `InvalidRequest` naming the pathspec, a pathspec that matches no file of the
// work tree and no index entry ("pathspec '{}' did not match any files"), one that names an
// untracked ignored path ("path '{}' is ignored by one of your .gitignore files; nothing was
// staged") and one that leads through a symbolic link ("pathspec '{}' is beyond a symbolic
// link"). "." (everything) is always accepted. Reads only.
[[nodiscard]] Result<void> check_stage_pathspecs(const std::string& path, const std::vector<std::string>& pathspecs);

}  // namespace qvt::git
