#pragma once

// The error of the checked layer, also returned by the runtime's path checks: a capability the
// platform lacks, an operating-system failure of a named operation, or a refusal of what was
// found on disk.

#include "filesystem/io_error.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

namespace qvt::filesystem {

// The platform capabilities the checked layer requires; the values are stable.
enum class PlatformCapability : std::uint8_t {
    AsciiProtocolPath = 0,
    PathEquivalence = 1,
    DurableObjectIdentity = 2,
    PersistentFilesystemIdentity = 3,
    AtomicRenameDomain = 4,
    NamespaceDurability = 5,
    PrivateNamespaceCollisionScan = 6,
    RuntimeAdvisoryLock = 7,  // exclusive advisory file locks
    ManagedParentBootstrap = 8,
};

[[nodiscard]] std::string_view platform_capability_name(PlatformCapability capability);

struct CheckedFsError {
    struct Unsupported {
        PlatformCapability capability;
        std::string detail;
        friend bool operator==(const Unsupported&, const Unsupported&) = default;
    };
    struct Io {
        std::string operation;  // a fixed label of the failed step
        IoError error;
        friend bool operator==(const Io&, const Io&) = default;
    };
    struct Ambiguous {
        std::string fact;  // a fixed label of what was examined
        std::string detail;  // the refusal
        friend bool operator==(const Ambiguous&, const Ambiguous&) = default;
    };
    std::variant<Unsupported, Io, Ambiguous> value;

    [[nodiscard]] static CheckedFsError unsupported(PlatformCapability capability, std::string detail) {
        return CheckedFsError{Unsupported{capability, std::move(detail)}};
    }
    [[nodiscard]] static CheckedFsError io(std::string operation, IoError error) {
        return CheckedFsError{Io{std::move(operation), std::move(error)}};
    }
    [[nodiscard]] static CheckedFsError ambiguous(std::string fact, std::string detail) {
        return CheckedFsError{Ambiguous{std::move(fact), std::move(detail)}};
    }
    friend bool operator==(const CheckedFsError&, const CheckedFsError&) = default;
};

template <typename T>
using CheckedFsResult = std::expected<T, CheckedFsError>;

class FileSystem;

// The refusal of `path`, which is not a directory reached without following a link, as `label`
// ("workspace root", ...): "expected a no-follow directory"; for the workspace root reached through
// a symbolic link as its last component, with the directory the link leads to as the way.
[[nodiscard]] CheckedFsError no_follow_directory_refusal(const FileSystem& fs, const std::string& path,
                                                         std::string_view label);

}  // namespace qvt::filesystem
