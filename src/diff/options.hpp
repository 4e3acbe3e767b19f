#pragma once

// The request's diff options: the choices this service does not implement are refused before
// any repository is touched; the rest become the options of every repository diff.

#include "git/diff_types.hpp"
#include "model/error.hpp"
#include "protocol/messages_diff.hpp"

namespace qvt::diff {

[[nodiscard]] model::Result<void> reject_unsupported_options(const protocol::DiffOptions& options);
// Pathspecs empty (each target sets its own); include_typechange always on.
[[nodiscard]] git::GitDiffInputs build_backend_options(const protocol::DiffOptions& options);

}  // namespace qvt::diff
