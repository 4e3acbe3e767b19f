#include "git/id_abbreviation.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <strings.h>

#include "base/strings.hpp"
#include "filesystem/unique_fd.hpp"
#include "git/libgit2.hpp"
#include "git/repository_support.hpp"

namespace qvt::git {

namespace {

using OdbPtr = Libgit2Ptr<git_odb, git_odb_free>;

constexpr int whole_id = GIT_OID_HEXSZ;
// Git refuses a shorter `core.abbrev`.
constexpr int shortest_abbreviation = 4;
// How deep git follows alternates that name further alternates.
constexpr int alternate_depth = 5;

// The number of objects an index file of a pack names: the last entry of its fan-out table
// (after the header of a version 2 index; at the start of a version 1 index).
std::optional<unsigned long> objects_in_index(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        return std::nullopt;
    }
    std::array<unsigned char, 8 + 256 * 4> head{};
    const std::size_t have = filesystem::read_up_to(fd, head.data(), head.size());
    ::close(fd);
    const bool versioned = have >= 8 && head[0] == 0xff && head[1] == 't' && head[2] == 'O' && head[3] == 'c';
    const std::size_t last = (versioned ? 8 : 0) + 255 * 4;
    if (have < last + 4) {
        return std::nullopt;
    }
    return (static_cast<unsigned long>(head[last]) << 24) | (static_cast<unsigned long>(head[last + 1]) << 16) |
           (static_cast<unsigned long>(head[last + 2]) << 8) | static_cast<unsigned long>(head[last + 3]);
}

bool is_regular_file(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// The objects of every pack of an object directory and of its alternates, as git counts them
// for its automatic abbreviation (loose objects are not counted); a pack is counted once its
// index reads and its pack file is there.
unsigned long packed_objects(const std::string& objects, int depth, std::set<std::string>& seen) {
    char resolved[PATH_MAX];
    if (::realpath(objects.c_str(), resolved) == nullptr || !seen.insert(resolved).second) {
        return 0;
    }
    unsigned long count = 0;
    const std::string pack_directory = objects + "/pack";
    if (DIR* directory = ::opendir(pack_directory.c_str()); directory != nullptr) {
        while (const dirent* entry = ::readdir(directory)) {
            const std::string_view name = entry->d_name;
            if (!name.ends_with(".idx")) {
                continue;
            }
            const std::string stem = pack_directory + "/" + std::string(name.substr(0, name.size() - 4));
            if (!is_regular_file(stem + ".pack")) {
                continue;
            }
            count += objects_in_index(stem + ".idx").value_or(0);
        }
        ::closedir(directory);
    }
    if (depth >= alternate_depth) {
        return count;
    }
    const int fd = ::open((objects + "/info/alternates").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return count;
    }
    std::string text;
    char chunk[4096];
    for (ssize_t read = 0; (read = ::read(fd, chunk, sizeof chunk)) != 0;) {
        if (read < 0) {
            if (errno == EINTR) continue;
            break;
        }
        text.append(chunk, static_cast<std::size_t>(read));
    }
    ::close(fd);
    for (const std::string_view line : base::split_lines(text)) {
        if (line.empty() || line.front() == '#') {
            continue;
        }
        const std::string alternate(line);
        count += packed_objects(alternate.front() == '/' ? alternate : objects + "/" + alternate, depth + 1, seen);
    }
    return count;
}

// `core.abbrev` as git reads it: a length, "auto", or false for whole ids; nothing for a value
// git refuses, 0 for git's automatic length.
std::optional<int> configured_abbreviation(git_repository* repository) {
    git_config* raw = nullptr;
    if (git_repository_config_snapshot(&raw, repository) < 0) {
        git_error_clear();
        return 0;
    }
    const ConfigPtr config(raw);
    const char* value = nullptr;
    if (git_config_get_string(&value, config.get(), "core.abbrev") < 0) {
        git_error_clear();
        return 0;
    }
    const std::string_view text = value;
    if (::strcasecmp(value, "auto") == 0) {
        return 0;
    }
    for (const char* no : {"false", "no", "off", ""}) {
        if (::strcasecmp(value, no) == 0) {
            return whole_id;
        }
    }
    char* end = nullptr;
    errno = 0;
    const long length = std::strtol(value, &end, 10);
    if (errno != 0 || end == value || end != value + text.size() || length < shortest_abbreviation ||
        length > whole_id) {
        return std::nullopt;
    }
    return static_cast<int>(length);
}

}  // namespace

int automatic_abbreviation(unsigned long packed) {
    // The bits of the count (its highest set bit, plus one), halved and rounded up: on the order
    // of 2^bits objects expect a collision at 2^(bits/2), and a hex digit holds four bits.
    int bits = 1;
    while (packed >>= 1) {
        ++bits;
    }
    constexpr int fallback = 7;
    return std::max((bits + 1) / 2, fallback);
}

Result<std::optional<IdAbbreviation>> IdAbbreviation::of(git_repository* repository) {
    const std::optional<int> configured = configured_abbreviation(repository);
    if (!configured) {
        return std::optional<IdAbbreviation>();
    }
    int length = *configured;
    if (length == 0) {
        std::set<std::string> seen;
        const char* common = git_repository_commondir(repository);
        std::string objects = common != nullptr ? common : "";
        if (!objects.empty() && objects.back() == '/') objects.pop_back();
        length = automatic_abbreviation(packed_objects(objects + "/objects", 0, seen));
    }
    return std::optional<IdAbbreviation>(IdAbbreviation(repository, length));
}

Result<std::string> IdAbbreviation::shorten(const git_oid& id) const {
    const std::string hex = oid_hex(id);
    if (length_ >= whole_id) {
        return hex;
    }
    git_odb* raw = nullptr;
    if (git_repository_odb(&raw, repository_) < 0) {
        return std::unexpected(git_error());
    }
    const OdbPtr odb(raw);
    for (int length = length_; length < whole_id; ++length) {
        git_oid prefix;
        if (git_oid_fromstrn(&prefix, hex.data(), static_cast<std::size_t>(length)) < 0) {
            return std::unexpected(git_error());
        }
        git_oid found;
        const int code = git_odb_exists_prefix(&found, odb.get(), &prefix, static_cast<std::size_t>(length));
        // Unique: the object is the only one the prefix names, or, for an object the repository
        // does not hold (a work-tree file), the prefix names none.
        if (code == GIT_ENOTFOUND || (code == 0 && git_oid_equal(&found, &id) != 0)) {
            git_error_clear();
            return hex.substr(0, static_cast<std::size_t>(length));
        }
        if (code < 0 && code != GIT_EAMBIGUOUS) {
            return std::unexpected(git_error());
        }
        git_error_clear();
    }
    return hex;
}

}  // namespace qvt::git
