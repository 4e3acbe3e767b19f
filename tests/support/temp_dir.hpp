#pragma once

#include <filesystem>
#include <string>

namespace qvt::test {

// A fresh directory under the system temporary directory, removed with everything in it
// when the object goes away.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    [[nodiscard]] const std::filesystem::path& path() const { return path_; }
    [[nodiscard]] std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Writes `contents` to `path`, creating missing parent directories.
void write_file(const std::filesystem::path& path, const std::string& contents);
// Reads a whole file; fails the current test when it cannot.
[[nodiscard]] std::string read_file(const std::filesystem::path& path);

// Copies the tree at `from` to `to`, which must not exist yet, as `cp -a` does: directories,
// regular files and symbolic links with their bytes, modes and modification times, in this
// process. Fails the current test and answers false when something cannot be copied.
bool copy_tree(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace qvt::test
