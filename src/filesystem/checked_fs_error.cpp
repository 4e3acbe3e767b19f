#include "filesystem/checked_fs_error.hpp"

namespace qvt::filesystem {

std::string_view platform_capability_name(PlatformCapability capability) {
    switch (capability) {
        case PlatformCapability::RuntimeAdvisoryLock: return "RuntimeAdvisoryLock";
    }
    return "unknown";
}

}  // namespace qvt::filesystem
