#pragma once

#include "model/version.hpp"

#include <string_view>

namespace qvt::records {

// Records name the core that wrote them.
inline constexpr std::string_view writer_version = model::core_version;

}  // namespace qvt::records
