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

}  // namespace qvt::test
