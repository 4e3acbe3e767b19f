#pragma once

// The last look at everything that leaves the module: a password inside a URL (a source URL a
// caller gave, a remote read from a member's Git configuration) is shown as "***" in every
// response, event, operation result and error text, whichever command put it there.

#include "model/error.hpp"

#include <cstdint>
#include <vector>

namespace qvt::native::redaction {

// Encoded plov bytes with every URL password in their texts masked; bytes holding none come back
// as they were, without being decoded.
[[nodiscard]] std::vector<std::uint8_t> masked(std::vector<std::uint8_t> bytes);
// The error with its message masked the same way.
[[nodiscard]] model::ModelError masked(model::ModelError error);

}  // namespace qvt::native::redaction
