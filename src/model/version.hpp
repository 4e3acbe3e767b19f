#pragma once

namespace qvt::model {

// The core's version: what `version()` answers and the writer version stamped into records.
inline constexpr const char* core_version = "1.0.14";

}  // namespace qvt::model
