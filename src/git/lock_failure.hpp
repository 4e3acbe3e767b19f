#pragma once

// A Git call refused because a lock file is in the way. A process stopped while it held one leaves
// it behind, and nothing tells it from one a running Git process holds: only the user can, so the
// failure names the file and says what to check and do, and a caller that would record the failure
// as the end of its work can tell it from every other failure and leave its own state as it was.

#include <string>
#include <string_view>

#include "model/error.hpp"

namespace qvt::git {

// `GitCommandFailed` "failed to lock file '{lock}' for writing; ...": the form libgit2 gives a ref
// lock, with what to do.
[[nodiscard]] model::ModelError held_lock_error(const std::string& lock_path);

// Whether `message` (an error's message, with or without a member prefix) is that of a call refused
// by a held lock file.
[[nodiscard]] bool is_held_lock_failure(std::string_view message);

}  // namespace qvt::git
