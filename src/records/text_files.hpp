#pragma once

// Whole-file probes of the workspace's own text files, through the filesystem service.

#include <filesystem>
#include <optional>
#include <string>

#include "filesystem/filesystem.hpp"
#include "model/error.hpp"

namespace qvt::records {

// False when not found; other metadata failures are IoError.
[[nodiscard]] model::Result<bool> path_exists_in(const filesystem::FileSystem& fs, const std::filesystem::path& path);

// None when not found; other read failures, and bytes that are not UTF-8, are IoError.
[[nodiscard]] model::Result<std::optional<std::string>> read_optional_text_in(const filesystem::FileSystem& fs,
                                                                              const std::filesystem::path& path);

}  // namespace qvt::records
