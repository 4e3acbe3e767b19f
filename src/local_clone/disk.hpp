#pragma once

// The few direct disk operations of local clones that the repository inspection helpers do not
// already give: whole-file reads and the system's text for an error number.

#include <expected>
#include <filesystem>
#include <string>

namespace qvt::local_clone::disk {

// The whole file; the error number when it cannot be opened or read.
[[nodiscard]] std::expected<std::string, int> read_whole(const std::filesystem::path& path);
// "{system description} (os error {n})".
[[nodiscard]] std::string os_text(int error);

}  // namespace qvt::local_clone::disk
