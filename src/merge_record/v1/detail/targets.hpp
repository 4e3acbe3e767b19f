#pragma once

#include <string_view>

namespace qvt::merge_record::v1::detail {

// The selection key and participant key that name the workspace root rather than a member.
inline constexpr std::string_view root_target = "@root";

}  // namespace qvt::merge_record::v1::detail
