#pragma once

// An ext4 image with a known filesystem UUID, loop-mounted for the life of the object, for tests
// that need persistent file handles from a real filesystem with a nonzero UUID. Making it needs
// root, mkfs.ext4 and loop devices; where one is missing `make` says why and the test skips.
//
//   test::Ext4Image image;
//   std::string why;
//   if (!image.make(why)) GTEST_SKIP() << "no ext4 loop image: " << why;
//   write_file(image.root() / "dir" / "file", "durable");

#include <filesystem>
#include <string>
#include <vector>

#include "filesystem/filesystem.hpp"
#include "support/temp_dir.hpp"

namespace qvt::test {

// Runs a program with an argument vector and no shell, its output discarded; its exit status,
// -1 when it did not run.
int run_program(std::vector<std::string> args);

class Ext4Image {
public:
    static constexpr const char* uuid_text = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
    static constexpr filesystem::FsUuid uuid = {0x0f, 0x1e, 0x2d, 0x3c, 0x4b, 0x5a, 0x69, 0x78,
                                                0x87, 0x96, 0xa5, 0xb4, 0xc3, 0xd2, 0xe1, 0xf0};

    Ext4Image() = default;
    Ext4Image(const Ext4Image&) = delete;
    Ext4Image& operator=(const Ext4Image&) = delete;
    ~Ext4Image();

    // False when the image cannot be made or mounted here; `why` says what failed.
    [[nodiscard]] bool make(std::string& why);
    [[nodiscard]] bool mount(std::string& why);
    [[nodiscard]] bool unmount();

    [[nodiscard]] const std::filesystem::path& root() const { return mount_point_; }

private:
    TempDir tmp_;
    std::filesystem::path image_;
    std::filesystem::path mount_point_;
    bool mounted_ = false;
};

}  // namespace qvt::test
