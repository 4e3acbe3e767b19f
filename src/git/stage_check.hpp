#pragma once

// What `git add` refuses before it stages anything, checked for every repository of a run before
// the first index is written.

#include <string>
#include <string_view>
#include <vector>

#include "git/types.hpp"

namespace qvt::git {

// Refuses, with `InvalidRequest` naming the pathspec, a pathspec that matches no file of the
// work tree and no index entry ("pathspec '{}' did not match any files"), one that names an
// untracked ignored path ("path '{}' is ignored by one of your .gitignore files; nothing was
// staged") and one that leads through a symbolic link ("pathspec '{}' is beyond a symbolic
// link"). "." (everything) is always accepted. Reads only.
// Pathspecs are read as git reads them: a name stands for itself byte for byte (a newline, a tab, a
// leading '#' or '!' included). Refuses too what `check_tracked_file_kinds` refuses.
[[nodiscard]] Result<void> check_stage_pathspecs(const std::string& path, const std::vector<std::string>& pathspecs);

// Refuses, with `DirtyMember` naming the path ("'f.txt' is a FIFO where a file is tracked, and Git
// adds only regular files, symbolic links and Git directories; nothing was {not_done}"), a tracked
// path that the pathspecs match ("." for all) and that holds a FIFO, a socket or a device: `git add`
// and `git commit -a` refuse it, where libgit2 would take it for a deleted file. Reads only.
[[nodiscard]] Result<void> check_tracked_file_kinds(const std::string& path, const std::vector<std::string>& pathspecs,
                                                    std::string_view not_done);

}  // namespace qvt::git
