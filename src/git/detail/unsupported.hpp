#pragma once

#include <string>
#include <string_view>

#include "model/error.hpp"

namespace qvt::git::detail {

// The refusal of a backend operation that this build does not carry yet.
[[nodiscard]] inline std::unexpected<model::ModelError> unsupported(std::string_view operation) {
    return model::fail(model::ErrorCode::UnsupportedOperation, "git backend operation '" + std::string(operation) +
                                                                   "' is not supported by this qvt-core build");
}

}  // namespace qvt::git::detail
