#pragma once

// Filesystem images loop-mounted for the life of the object: ext4 with a known filesystem UUID,
// for tests that need persistent file handles from a real filesystem with a nonzero UUID, and XFS
// with reflinks, for tests of file cloning. Making one needs root, the filesystem's mkfs and loop
// devices; where one is missing `make` says why and the test skips.
//
//   test::Ext4Image image;
//   std::string why;
//   if (!image.make(why)) GTEST_SKIP() << "no ext4 loop image: " << why;
//   write_file(image.root() / "dir" / "file", "durable");

#include <cstdint>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "filesystem/filesystem.hpp"
#include "support/temp_dir.hpp"

namespace qvt::test {

// Runs a program with an argument vector and no shell, its output discarded; its exit status,
// -1 when it did not run.
int run_program(std::vector<std::string> args);

// A loop-mounted filesystem image, unmounted when the object goes. `make` builds it with the
// program and arguments of the filesystem's kind, then mounts it.
class LoopImage {
public:
    LoopImage(const LoopImage&) = delete;
    LoopImage& operator=(const LoopImage&) = delete;
    virtual ~LoopImage();

    // False when the image cannot be made or mounted here; `why` says what failed.
    [[nodiscard]] bool make(std::string& why);
    [[nodiscard]] bool mount(std::string& why);
    [[nodiscard]] bool unmount();

    [[nodiscard]] const std::filesystem::path& root() const { return mount_point_; }

    // The whole filesystem as it stands, saved to the file `to` (unmounted for the copy, then
    // mounted again), and later put back from it (`restore`): every inode with its number and
    // generation, so that what a catalog knows of the directories by their persistent handles
    // still holds, which a copy of the tree cannot keep. Nothing may hold a file of the image open.
    [[nodiscard]] bool save(const std::filesystem::path& to, std::string& why);
    [[nodiscard]] bool restore(const std::filesystem::path& from, std::string& why);

protected:
    // The image's size for `truncate`, the program that formats it (the image path appended), and
    // the options of `mount`.
    LoopImage(std::string size, std::vector<std::string> format, std::string mount_options = "loop");

private:
    std::string size_;
    std::vector<std::string> format_;
    std::string mount_options_;
    TempDir tmp_;
    std::filesystem::path image_;
    std::filesystem::path mount_point_;
    bool mounted_ = false;
};

class Ext4Image final : public LoopImage {
public:
    static constexpr const char* uuid_text = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
    static constexpr filesystem::FsUuid uuid = {0x0f, 0x1e, 0x2d, 0x3c, 0x4b, 0x5a, 0x69, 0x78,
                                                0x87, 0x96, 0xa5, 0xb4, 0xc3, 0xd2, 0xe1, 0xf0};

    // Without write barriers: the tests stop processes, never the machine, so what a flush sends
    // to the loop device's backing file proves nothing here, and it costs crash sweeps half
    // their time. The page cache, which a stopped process leaves intact, is what they check.
    Ext4Image() : LoopImage("8M", {"mkfs.ext4", "-q", "-F", "-U", uuid_text}, "loop,nobarrier") {}
};

// ext4 with 128-byte inodes, which keep a file's times in whole seconds: two writes within one
// second leave a file of the same length with the stamp it had.
class WholeSecondsImage final : public LoopImage {
public:
    WholeSecondsImage() : LoopImage("8M", {"mkfs.ext4", "-q", "-F", "-I", "128"}, "loop,nobarrier") {}

    // Makes the image, then an empty repository on branch main at `repository()`; false as `make`.
    [[nodiscard]] bool make_with_repository(std::string& why);
    [[nodiscard]] std::filesystem::path repository() const { return root() / "repo"; }
};

// What a test compares of a file's stamp as lstat gives it: its inode, its length and both times to
// the nanosecond (a file that is not there fails the test).
using SeenStamp = std::tuple<std::uint64_t, std::int64_t, std::int64_t, std::int64_t, std::int64_t, std::int64_t>;
[[nodiscard]] SeenStamp seen_stamp(const std::filesystem::path& path);

// XFS with reflinks, the filesystem on which files can be cloned (FICLONE); XFS needs 300 MiB at
// least, which the sparse image takes on disk only as it is written.
class XfsImage final : public LoopImage {
public:
    XfsImage() : LoopImage("320M", {"mkfs.xfs", "-q", "-f", "-m", "reflink=1"}) {}
};

}  // namespace qvt::test
