#pragma once

#include <expected>

#include "repo_inspect/contract.hpp"
#include "repo_inspect/git_support.hpp"

namespace qvt::repo_inspect::work {

// The repository whose Git directory is exactly `info.git_dir` (no search, no ".git" appended),
// or the (Unreadable, no path, "{git dir}: {libgit2 message}") reason.
[[nodiscard]] std::expected<RepositoryPtr, UnknownReason> open(const RepositoryInfo& info);

}  // namespace qvt::repo_inspect::work
