#pragma once

// The error for a revision the caller gave that did not resolve.

#include <string_view>

#include "model/error.hpp"

namespace qvt::git {

// `code` from the revparse call: "revision '{revision}' not found" when the revision names nothing,
// so that the caller's own operand is named; else libgit2's own reason.
[[nodiscard]] model::ModelError revision_error(int code, std::string_view revision);

}  // namespace qvt::git
