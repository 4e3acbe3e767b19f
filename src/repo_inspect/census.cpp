/*
 * Measures how large a Git object store is from names and index tables, then turns that size into
 * limits for a history walk. Each fan-out directory adds the number of its files with object-like
 * names, and each pack index adds the total kept in its own table. An object stored both loose and
 * packed, or in two packs, is counted more than once. The first listing, status or read failure
 * ends the count and its text is passed up, so a census is returned only when the walk has
 * finished.
 */
#include "repo_inspect/census.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "base/arithmetic.hpp"
#include "base/hex.hpp"
#include "base/utf8.hpp"
#include "repo_inspect/disk.hpp"
#include "repo_inspect/detail/text.hpp"
#include "repo_inspect/paths.hpp"

namespace qvt::repo_inspect {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t mib = 1024 * 1024;
constexpr unsigned char v2_signature[4] = {0xff, 0x74, 0x4f, 0x63};
constexpr off_t v1_count_offset = 1020;  // 255 fan-out entries of 4 bytes
constexpr off_t v2_count_offset = 1028;  // 8 header bytes before them

std::string failure(const fs::path& path, int error_number) {
    return detail::path_error(path, error_number);
}

// The entry's own type (a link is not followed).
std::expected<unsigned char, std::string> type_of(const fs::path& directory, const ListedEntry& entry) {
    // Some filesystems give DT_UNKNOWN when listing; only then is a status call spent on the
    // entry.
    if (entry.type != DT_UNKNOWN) {
        return entry.type;
    }
    const fs::path path = directory / entry.name;
    auto status = link_status(path);
    if (!status) {
        return std::unexpected(failure(path, status.error()));
    }
    if (S_ISREG(status->st_mode)) return static_cast<unsigned char>(DT_REG);
    if (S_ISDIR(status->st_mode)) return static_cast<unsigned char>(DT_DIR);
    // Whatever is neither a regular file nor a directory ends up here, FIFOs and sockets included.
    // That is enough because callers compare the result only with DT_REG and DT_DIR.
    return static_cast<unsigned char>(DT_LNK);
}

bool all_hex(std::string_view text) {
    return base::is_hex(text);
}

// pread may return fewer bytes than asked, so the loop moves both the buffer and the file offset
// by what has arrived. A return of 0 means the file ended early, which is how a truncated index
// shows itself.
std::expected<void, std::string> read_exactly(int fd, const fs::path& path, unsigned char* buffer, std::size_t size,
                                              off_t offset) {
    std::size_t filled = 0;
    while (filled < size) {
        const ssize_t got = ::pread(fd, buffer + filled, size - filled, offset + static_cast<off_t>(filled));
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(failure(path, errno));
        }
        if (got == 0) {
            return std::unexpected(detail::path_display(path) + ": failed to fill whole buffer");
        }
        filled += static_cast<std::size_t>(got);
    }
    return {};
}

// Bytes are widened before shifting, since 0x80 or more shifted left by 24 does not fit an int.
// The bytes 00 00 01 02 give 256 + 2 = 258.
std::uint32_t big_endian(const unsigned char* bytes) {
    return (static_cast<std::uint32_t>(bytes[0]) << 24) | (static_cast<std::uint32_t>(bytes[1]) << 16) |
           (static_cast<std::uint32_t>(bytes[2]) << 8) | static_cast<std::uint32_t>(bytes[3]);
}

// A fan-out entry holds the number of objects whose first id byte is at most the entry's index, so
// the last entry is the total for the pack. Version 1 files start directly with the table, hence
// the signature test before the offset is settled.
std::expected<std::uint32_t, std::string> pack_index_count(const fs::path& path) {
    // Never blocks on a FIFO planted under that name.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return std::unexpected(failure(path, errno));
    }
    // Closes the descriptor on every return below, errors included.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    unsigned char header[8];
    if (auto read = read_exactly(fd, path, header, sizeof header, 0); !read) {
        return std::unexpected(read.error());
    }
    off_t offset = v1_count_offset;
    if (std::equal(header, header + 4, v2_signature)) {
        const std::uint32_t version = big_endian(header + 4);
        if (version != 2) {
            return std::unexpected(detail::path_display(path) + ": pack index version " + std::to_string(version) +
                                   " is not one this census reads");
        }
        offset = v2_count_offset;
    }
    unsigned char count[4];
    if (auto read = read_exactly(fd, path, count, sizeof count, offset); !read) {
        return std::unexpected(read.error());
    }
    return big_endian(count);
}

std::expected<std::uint64_t, std::string> count_fan_out(const fs::path& directory) {
    auto entries = list_directory(directory);
    if (!entries) {
        return std::unexpected(failure(directory, entries.error()));
    }
    std::uint64_t count = 0;
    for (const ListedEntry& entry : *entries) {
        // A loose file is named by its object id without the first two digits, which name the
        // directory: 40 - 2 = 38 for SHA-1 and 64 - 2 = 62 for SHA-256. Other names, such as
        // temporary files, are passed over before their type is looked up.
        if (!base::valid_utf8(entry.name) || (entry.name.size() != 38 && entry.name.size() != 62) ||
            !all_hex(entry.name)) {
            continue;
        }
        auto type = type_of(directory, entry);
        if (!type) {
            return std::unexpected(type.error());
        }
        if (*type == DT_REG) {
            ++count;
        }
    }
    return count;
}

std::expected<void, std::string> count_packs(const fs::path& directory, ObjectCensus& census) {
    auto entries = list_directory(directory);
    if (!entries) {
        return std::unexpected(failure(directory, entries.error()));
    }
    std::vector<fs::path> indexes;
    for (const ListedEntry& entry : *entries) {
        const std::size_t dot = entry.name.rfind('.');
        if (dot != std::string::npos && dot > 0 && entry.name.substr(dot + 1) == "idx") {
            indexes.push_back(directory / entry.name);
        }
    }
    // Listing order is up to the filesystem; with sorting, the same bad index is reported each
    // time when several are bad.
    std::sort(indexes.begin(), indexes.end(),
              [](const fs::path& a, const fs::path& b) { return paths::components(a) < paths::components(b); });
    for (const fs::path& index : indexes) {
        auto count = pack_index_count(index);
        if (!count) {
            return std::unexpected(count.error());
        }
        // After a failure census holds a partial sum, which census_of discards by returning the
        // error.
        census.packed_objects = base::saturating_add(census.packed_objects, *count);
        ++census.pack_indexes;
    }
    return {};
}

}  // namespace

std::expected<ObjectCensus, std::string> census_of(const fs::path& git_dir) {
    const fs::path objects = git_dir / "objects";
    auto entries = list_directory(objects);
    if (!entries) {
        return std::unexpected(failure(objects, entries.error()));
    }
    ObjectCensus census;
    for (const ListedEntry& entry : *entries) {
        if (!base::valid_utf8(entry.name)) {
            continue;
        }
        auto type = type_of(objects, entry);
        if (!type) {
            return std::unexpected(type.error());
        }
        // A symbolic link to a directory is skipped too, because type_of does not follow it.
        if (*type != DT_DIR) {
            continue;
        }
        if (entry.name.size() == 2 && all_hex(entry.name)) {
            auto loose = count_fan_out(objects / entry.name);
            if (!loose) {
                return std::unexpected(loose.error());
            }
            census.loose_objects = base::saturating_add(census.loose_objects, *loose);
        } else if (entry.name == "pack") {
            if (auto packed = count_packs(objects / entry.name, census); !packed) {
                return std::unexpected(packed.error());
            }
        }
    }
    return census;
}

// The steps saturate because a wrapped product could give a tiny limit, while a clamped one is
// simply cut to 256 MiB. 1000 objects give 512000 + 4194304 = 4706304 bytes, and the cap is
// reached at 516096 objects.
ConnectivityLimits connectivity_limits(std::uint64_t roots, const ObjectCensus& census) {
    const std::uint64_t objects = base::saturating_add(census.loose_objects, census.packed_objects);
    const std::uint64_t bytes = base::saturating_add(base::saturating_mul(objects, 512), 4 * mib);
    return {std::max<std::uint64_t>(roots, 1), std::min<std::uint64_t>(bytes, 256 * mib), 64 * mib};
}

}  // namespace qvt::repo_inspect
