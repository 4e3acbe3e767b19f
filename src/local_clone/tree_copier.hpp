#pragma once

// Copies one directory tree into a new or empty directory: regular files by a copy-on-write
// clone (FICLONE) where the filesystem takes it, by read/write otherwise; directories, symbolic
// links (never followed) and permission bits as they are. FIFOs, sockets and devices are refused.
// Both trees are walked through directory descriptors, so a directory swapped for a link while
// the copy runs never leads it outside either tree.
// It works on raw descriptors, not through the `FileSystem` service, which has neither a
// copy-on-write clone nor the permission bits beyond "executable" that a copy must keep.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "repo_inspect/contract.hpp"

namespace qvt::local_clone {

struct Exclusion {
    std::filesystem::path path;  // relative to the source root
    // By whole components: x matches x and x/y, never xy.
    [[nodiscard]] bool matches(const std::filesystem::path& relative) const;
};

struct CopyRequest {
    std::filesystem::path source;
    std::filesystem::path destination;
    std::vector<Exclusion> exclusions;
    bool ordinary_only = false;
    [[nodiscard]] bool is_excluded(const std::filesystem::path& relative) const;
};

enum class CopyWarningKind : std::uint8_t { NativeFallback = 0, NativeUnavailable = 1, AncillaryMetadata = 2 };

struct CopyWarning {
    std::filesystem::path path;
    std::string message;
    CopyWarningKind kind = CopyWarningKind::AncillaryMetadata;
};

struct CopyReport {
    std::vector<CopyWarning> warnings;
    std::uint64_t native_files = 0;
    std::uint64_t ordinary_files = 0;
    std::uint64_t directories = 0;
    std::uint64_t symlinks = 0;
    std::uint64_t logical_bytes = 0;
};

enum class CopyErrorCategory : std::uint8_t {
    Cancelled = 0, SourceMissing = 1, SourceUnreadable = 2, DestinationNotEmpty = 3, DestinationUnwritable = 4,
    UnsupportedEntry = 5, ShortWrite = 6, MetadataFailed = 7, Io = 8, Unimplemented = 9
};
[[nodiscard]] std::string_view word(CopyErrorCategory category);

struct CopyError {
    std::filesystem::path path;
    std::string message;
    CopyReport report;
    CopyErrorCategory category = CopyErrorCategory::Io;
    // "copy failed at {path}: {category}: {message}"
    [[nodiscard]] std::string text() const;
};

// A copy and an import stop between entries when asked: the same port repository inspection takes.
using repo_inspect::Cancellation;
using repo_inspect::NeverCancelled;

using CopyResult = std::variant<CopyReport, CopyError>;

class TreeCopier {
public:
    virtual ~TreeCopier() = default;
    [[nodiscard]] virtual CopyResult copy_tree(const CopyRequest& request, const Cancellation& cancellation) const = 0;
};

class SystemTreeCopier final : public TreeCopier {
public:
    [[nodiscard]] CopyResult copy_tree(const CopyRequest& request, const Cancellation& cancellation) const override;
};

// True when the two paths (the destination's nearest existing ancestor) lie on different devices.
[[nodiscard]] bool on_different_devices(const std::filesystem::path& source, const std::filesystem::path& destination);

// The names in the open directory `fd`, without "." and "..", sorted byte-wise; the error number
// when it cannot be listed. `fd` stays open.
[[nodiscard]] std::expected<std::vector<std::string>, int> sorted_names(int fd);

}  // namespace qvt::local_clone
