#pragma once

// Names that become references, checked before any repository is touched.

#include <string>

namespace qvt::git {

// What `git check-ref-format --branch` accepts as a new branch's name: `refs/heads/<name>` is a
// valid reference name taken as written (never normalised, so "/x" and "x//y" are refused, not
// read as "x" and "x/y"), it does not begin with "-" and it is not "HEAD".
[[nodiscard]] bool valid_branch_name(const std::string& name);

}  // namespace qvt::git
