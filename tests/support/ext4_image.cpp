#include "support/ext4_image.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace qvt::test {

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
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool Ext4Image::make(std::string& why) {
    image_ = tmp_.path() / "ext4.img";
    mount_point_ = tmp_.path() / "mnt";
    std::filesystem::create_directory(mount_point_);
    if (::geteuid() != 0) {
        why = "mounting a loop image needs root";
        return false;
    }
    if (run_program({"truncate", "-s", "8M", image_.string()}) != 0 ||
        run_program({"mkfs.ext4", "-q", "-F", "-U", uuid_text, image_.string()}) != 0) {
        why = "mkfs.ext4 is not available";
        return false;
    }
    return mount(why);
}

bool Ext4Image::mount(std::string& why) {
    if (run_program({"mount", "-o", "loop", image_.string(), mount_point_.string()}) != 0) {
        why = "loop devices are unavailable (mount -o loop failed)";
        return false;
    }
    mounted_ = true;
    return true;
}

bool Ext4Image::unmount() {
    if (mounted_ && ::umount(mount_point_.c_str()) != 0) {
        return false;
    }
    mounted_ = false;
    return true;
}

Ext4Image::~Ext4Image() {
    // A handle still open after a failed check must not leave the image mounted.
    if (!unmount()) {
        ::umount2(mount_point_.c_str(), MNT_DETACH);
    }
}

}  // namespace qvt::test
