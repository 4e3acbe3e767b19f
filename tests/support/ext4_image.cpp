/*
 * Builds filesystem images in a temporary directory and mounts them by running external programs
 * through `run_program`, while unmounting calls umount directly. `make` has to come first, since
 * it sets the image path and mount point that `mount`, `save` and `restore` work on. `mounted_`
 * carries the state between these calls, so an unmount with nothing mounted succeeds without a
 * system call. The end of the file reads file stamps for comparison.
 */
#include "support/ext4_image.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "support/git_fixture.hpp"

extern char** environ;

namespace qvt::test {

// `args` is taken by value because posix_spawnp wants writable strings: `argv` points into them,
// so they must stay unchanged until the spawn returns.
int run_program(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (std::string& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t child = 0;
    const int spawned = ::posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        return -1;
    }
    int status = 0;
    // A signal can interrupt the wait while the child still runs, so only errors other than EINTR
    // give up.
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    // A child ended by a signal has no exit status and counts as -1 too.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

LoopImage::LoopImage(std::string size, std::vector<std::string> format, std::string mount_options)
    : size_(std::move(size)), format_(std::move(format)), mount_options_(std::move(mount_options)) {}

bool LoopImage::make(std::string& why) {
    image_ = tmp_.path() / "fs.img";
    mount_point_ = tmp_.path() / "mnt";
    std::filesystem::create_directory(mount_point_);
    if (::geteuid() != 0) {
        why = "mounting a loop image needs root";
        return false;
    }
    // The path goes onto a copy, so `format_` keeps only the program and its options.
    std::vector<std::string> format = format_;
    format.push_back(image_.string());
    // The file gets its size first, because mkfs fits the filesystem to it: "8M" yields a sparse 8
    // MiB file.
    if (run_program({"truncate", "-s", size_, image_.string()}) != 0 || run_program(format) != 0) {
        why = format_.front() + " is not available";
        return false;
    }
    return mount(why);
}

bool LoopImage::mount(std::string& why) {
    if (run_program({"mount", "-o", mount_options_, image_.string(), mount_point_.string()}) != 0) {
        why = "loop devices are unavailable (mount -o loop failed)";
        return false;
    }
    mounted_ = true;
    return true;
}

bool LoopImage::unmount() {
    if (mounted_ && ::umount(mount_point_.c_str()) != 0) {
        return false;
    }
    mounted_ = false;
    return true;
}

namespace {

// `from` copied over `to`, holes kept: the images are sparse and mostly empty.
bool copy_image(const std::filesystem::path& from, const std::filesystem::path& to) {
    return run_program({"cp", "--sparse=always", from.string(), to.string()}) == 0;
}

}  // namespace

bool LoopImage::save(const std::filesystem::path& to, std::string& why) {
    // Unmounting writes cached changes out to the image file, so the copy holds them all.
    if (!unmount()) {
        why = "cannot unmount " + mount_point_.string() + ": something holds a file of it open";
        return false;
    }
    if (!copy_image(image_, to)) {
        why = "cannot copy the image to " + to.string();
        return false;
    }
    return mount(why);
}

bool LoopImage::restore(const std::filesystem::path& from, std::string& why) {
    if (!unmount()) {
        why = "cannot unmount " + mount_point_.string() + ": something holds a file of it open";
        return false;
    }
    if (!copy_image(from, image_)) {
        why = "cannot copy the saved image from " + from.string();
        return false;
    }
    return mount(why);
}

// This body runs before `tmp_` is destroyed, so the mount has left the directory tree by then.
LoopImage::~LoopImage() {
    // A handle still open after a failed check must not leave the image mounted.
    if (!unmount()) {
        ::umount2(mount_point_.c_str(), MNT_DETACH);
    }
}

bool WholeSecondsImage::make_with_repository(std::string& why) {
    if (!make(why)) {
        return false;
    }
    git_output({"init", "-q", "-b", "main", repository().string()});
    return true;
}

SeenStamp seen_stamp(const std::filesystem::path& path) {
    // Zeroed, so a failed lstat yields a stamp of zeros besides the failed check. A symbolic link
    // is stamped itself, not its target.
    struct stat seen {};
    EXPECT_EQ(::lstat(path.c_str(), &seen), 0) << path;
    return SeenStamp(static_cast<std::uint64_t>(seen.st_ino), static_cast<std::int64_t>(seen.st_size),
                     static_cast<std::int64_t>(seen.st_mtim.tv_sec), static_cast<std::int64_t>(seen.st_mtim.tv_nsec),
                     static_cast<std::int64_t>(seen.st_ctim.tv_sec), static_cast<std::int64_t>(seen.st_ctim.tv_nsec));
}

}  // namespace qvt::test
