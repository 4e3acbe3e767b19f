#pragma once

// The errors for a revision the caller gave that did not resolve to a commit, in the system's own
// words and naming the revision (bounded, as every echoed operand is): libgit2's texts for odd
// revisions ("unimplemented" for `:f.txt`, "Invalid pattern", a peel's "git_object_t=1") say
// nothing a caller can act on.

#include <string_view>

#include "model/error.hpp"

namespace qvt::git {

// `code` from the revparse call: "revision '{revision}' not found" when the revision names nothing,
// "revision '{revision}' is ambiguous" for a short id several objects share, "invalid revision
// '{revision}'" for one libgit2 cannot parse (a syntax it refuses or does not implement, a name too
// long to be a ref); else libgit2's own reason (a damaged repository), the revision in it bounded.
[[nodiscard]] model::ModelError revision_error(int code, std::string_view revision);
// "revision '{revision}' is not a commit": it names a tree, a blob or a tag of one.
[[nodiscard]] model::ModelError not_a_commit_error(std::string_view revision);

}  // namespace qvt::git
