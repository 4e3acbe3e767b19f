#pragma once

// Whether a clone may be made at a path.

#include <filesystem>
#include <string_view>

#include "filesystem/filesystem.hpp"
#include "model/error.hpp"

namespace qvt::commands::framework {

// Absent or an empty directory; PathCollision otherwise (a link is never followed), `what` naming
// the path in the refusal ("clone target", "member path").
[[nodiscard]] model::Result<void> ensure_clone_target_available_in(const filesystem::FileSystem& fs,
                                                                   const std::filesystem::path& path,
                                                                   std::string_view what);

}  // namespace qvt::commands::framework
