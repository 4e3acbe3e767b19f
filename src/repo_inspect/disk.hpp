#pragma once

// The few disk reads inspection makes directly: link status, canonical paths, directory
// listings. None follows a final symbolic link unless it says so.

#include <sys/stat.h>

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace qvt::repo_inspect {

// lstat; the error number on failure.
[[nodiscard]] std::expected<struct stat, int> link_status(const std::filesystem::path& path);
// realpath; the error number on failure.
[[nodiscard]] std::expected<std::filesystem::path, int> canonical(const std::filesystem::path& path);

struct ListedEntry {
    std::string name;
    unsigned char type;  // the listing's d_type (DT_UNKNOWN when it did not say)
};
// The entries of a directory in listing order, without "." and ".."; the error number when the
// directory cannot be opened or read.
[[nodiscard]] std::expected<std::vector<ListedEntry>, int> list_directory(const std::filesystem::path& path);

}  // namespace qvt::repo_inspect
