/*
 * Gives capability values their fixed names and words the refusal of a path that is not a
 * no-follow directory. The refusal is plain by default; only the workspace root earns a look at
 * the disk, to name the real path when a link leads to a directory.
 */
#include "filesystem/checked_fs_error.hpp"

#include "base/strings.hpp"
#include "filesystem/filesystem.hpp"

namespace qvt::filesystem {

std::string_view platform_capability_name(PlatformCapability capability) {
    switch (capability) {
        case PlatformCapability::AsciiProtocolPath: return "AsciiProtocolPath";
        case PlatformCapability::PathEquivalence: return "PathEquivalence";
        case PlatformCapability::DurableObjectIdentity: return "DurableObjectIdentity";
        case PlatformCapability::PersistentFilesystemIdentity: return "PersistentFilesystemIdentity";
        case PlatformCapability::AtomicRenameDomain: return "AtomicRenameDomain";
        case PlatformCapability::NamespaceDurability: return "NamespaceDurability";
        case PlatformCapability::PrivateNamespaceCollisionScan: return "PrivateNamespaceCollisionScan";
        case PlatformCapability::RuntimeAdvisoryLock: return "RuntimeAdvisoryLock";
        case PlatformCapability::ManagedParentBootstrap: return "ManagedParentBootstrap";
    }
    // Reached only by a value outside the enumerators, such as 9 cast to the type.
    return "unknown";
}

CheckedFsError no_follow_directory_refusal(const FileSystem& fs, const std::string& path, std::string_view label) {
    constexpr std::string_view expected = "expected a no-follow directory";
    // The label is matched by its exact text, so a caller that words it differently gets the plain
    // refusal.
    if (label == "workspace root") {
        const auto metadata = fs.metadata(path);
        if (metadata && metadata->kind == FsKind::Symlink) {
            const auto real = fs.canonical_path(path);
            // A failed lookup counts as Other, so a real path is suggested only when it was seen
            // to be a directory.
            if (real && fs.kind(*real).value_or(FsKind::Other) == FsKind::Directory) {
                const std::string shown = base::shown_name(real->string());
                return CheckedFsError::ambiguous(
                    std::string(label), std::string(expected) + ", and '" + base::shown_name(path) +
                                            "' is a symbolic link to '" + shown +
                                            "'; run the command with the workspace's real path, '" + shown + "'");
            }
        }
    }
    // Failed lookups above also end here: their own errors are dropped, and the caller still gets
    // a refusal.
    return CheckedFsError::ambiguous(std::string(label), std::string(expected));
}

}  // namespace qvt::filesystem
