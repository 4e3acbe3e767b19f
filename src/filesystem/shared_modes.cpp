/*
 * Turns the sharing setting into permission bits and applies them to objects that already exist. A
 * setting is parsed once into a signed number, whose sign chooses between adding bits and
 * replacing them; `shared_mode` computes the resulting mode without touching the disk, and the two
 * `give_shared_mode` overloads read the current mode and change it where needed. A process-wide
 * rule, set beforehand, lets `sharing_at` find the setting for a new object from its directory's
 * descriptor.
 */
#include "filesystem/shared_modes.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace qvt::filesystem {
namespace {

constexpr int group_bits = 0660;
constexpr int everybody_bits = 0664;

bool is_true(std::string_view value) {
    return value == "true" || value == "yes" || value == "on" || value == "1";
}

}  // namespace

// Tries the named words first, then an octal number, then a boolean. The order matters: "1" is
// also a word for true, but it is settled as a number.
std::optional<SharedRepository> parse_shared_repository(std::optional<std::string_view> value) {
    if (!value) {
        return SharedRepository{};
    }
    const std::string text(*value);
    if (text == "umask") return SharedRepository{0};
    if (text == "group") return SharedRepository{group_bits};
    if (text == "all" || text == "world" || text == "everybody") return SharedRepository{everybody_bits};
    char* end = nullptr;
    const long number = std::strtol(text.c_str(), &end, 8);
    if (text.empty() || *end != '\0') {
        // Not octal: a boolean (git's words for true, any other a false).
        std::string lowered;
        for (const char c : text) lowered.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
        return SharedRepository{is_true(lowered) ? group_bits : 0};
    }
    switch (number) {
        case 0: return SharedRepository{0};
        case 1: return SharedRepository{group_bits};
        case 2: return SharedRepository{everybody_bits};
        default: break;
    }
    // Small numbers were handled above, so what remains is a full mode. Execute bits are dropped
    // here and derived again later: "0640" is stored as -0640, and "0770" as -0660.
    if ((number & 0600) != 0600) {
        return std::nullopt;
    }
    return SharedRepository{-static_cast<int>(number & 0666)};
}

mode_t shared_mode(mode_t created, SharedRepository shared) {
    if (!shared.shared()) {
        return created;
    }
    int tweak = shared.permission < 0 ? -shared.permission : shared.permission;
    int mode = static_cast<int>(created);
    // A file its owner cannot write gains no write bits: 0444 shared with 0660 stays 0444.
    if ((mode & S_IWUSR) == 0) tweak &= ~0222;
    // An executable file gives execute to those who get read: 0755 with 0660 becomes 0775.
    if ((mode & S_IXUSR) != 0) tweak |= (tweak & 0444) >> 2;
    mode = shared.permission < 0 ? (mode & ~0777) | tweak : mode | tweak;
    if (S_ISDIR(created)) {
        // A directory needs execute wherever it has read, or its entries could be listed but not
        // reached. One made 0700 and shared with 0660 ends as 02770.
        mode |= (mode & 0444) >> 2;
        // The group's id is kept only where the group is given something.
        if ((mode & 060) != 0) {
            mode |= S_ISGID;
        }
    }
    return static_cast<mode_t>(mode);
}

int give_shared_mode(int fd, SharedRepository shared) {
    if (!shared.shared()) return 0;
    struct stat status {};
    if (::fstat(fd, &status) != 0) return errno;
    const mode_t wanted = shared_mode(status.st_mode, shared);
    // Nothing is called when the bits already match, so an object owned by someone else causes no
    // error if it needs no change.
    if (((wanted ^ status.st_mode) & 07777) != 0 && ::fchmod(fd, wanted & 07777) != 0) return errno;
    return 0;
}

int give_shared_mode(const std::string& path, SharedRepository shared) {
    if (!shared.shared()) return 0;
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) return errno;
    // chmod follows links, so going on would change the target's mode.
    if (S_ISLNK(status.st_mode)) return 0;
    const mode_t wanted = shared_mode(status.st_mode, shared);
    if (((wanted ^ status.st_mode) & 07777) != 0 && ::chmod(path.c_str(), wanted & 07777) != 0) return errno;
    return 0;
}

namespace {
// Atomic, so a thread creating files can read the rule while another sets it.
std::atomic<SharingRule> sharing_rule{nullptr};
}  // namespace

void set_sharing_rule(SharingRule rule) { sharing_rule.store(rule); }

SharedRepository sharing_at(int dir_fd, const std::string& name) {
    const SharingRule rule = sharing_rule.load();
    if (rule == nullptr) {
        return {};
    }
    // The path the descriptor names now, as the system resolves it.
    char target[PATH_MAX];
    const std::string link = "/proc/self/fd/" + std::to_string(dir_fd);
    const ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
    // If the path cannot be read, the new object is simply treated as not shared. readlink adds no
    // terminator, hence the explicit length below.
    if (length <= 0) {
        return {};
    }
    return rule(std::string(target, static_cast<std::size_t>(length)) + "/" + name);
}

std::string shown_mode_and_owner(mode_t mode, uid_t owner, gid_t group) {
    char bits[8];
    std::snprintf(bits, sizeof bits, "%04o", static_cast<unsigned>(mode & 07777));
    return std::string("mode ") + bits + ", owner uid " + std::to_string(owner) + ", group gid " +
           std::to_string(group);
}

}  // namespace qvt::filesystem
