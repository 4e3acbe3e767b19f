#include "filesystem/checked_fs_error.hpp"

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
    return "unknown";
}

}  // namespace qvt::filesystem
