#pragma once

// The host's identity facts as the checked layer takes them: the durable identity of an open
// directory or file together with the filesystem's own object fact, a directory's atomic rename
// domain and how it compares names. Every query goes through the handle's own filesystem.

#include <cstdint>
#include <vector>

#include "checked/catalog/durable_identity.hpp"
#include "filesystem/checked_fs_error.hpp"
#include "filesystem/filesystem.hpp"

namespace qvt::checked::catalog {

struct ObjectIdentityFact {
    DurableObjectIdentityV1 identity;
    Bytes fact;  // on Linux the device then the inode, each u64 big-endian; only ever compared
    friend bool operator==(const ObjectIdentityFact&, const ObjectIdentityFact&) = default;
};

// An I/O failure keeps its label and error; an unsupported query becomes `Unsupported` with the
// capability of its kind and the filesystem layer's text.
[[nodiscard]] filesystem::CheckedFsError map_fact_error(const filesystem::FsFactError& error);
// No form is converted into another and nothing weaker replaces a refused identity.
[[nodiscard]] filesystem::CheckedFsResult<ObjectIdentityFact> map_identity(const filesystem::FsObjectIdentity& identity);

struct HostPlatform {
    [[nodiscard]] static filesystem::CheckedFsResult<ObjectIdentityFact> dir_identity(const filesystem::FsDirectory& dir);
    [[nodiscard]] static filesystem::CheckedFsResult<ObjectIdentityFact> file_identity(const filesystem::FsFile& file);
    [[nodiscard]] static filesystem::CheckedFsResult<Bytes> rename_domain(const filesystem::FsDirectory& dir);
    // 0 exact, 1 ASCII case-insensitive.
    [[nodiscard]] static filesystem::CheckedFsResult<std::uint8_t> parent_mode(const filesystem::FsDirectory& dir);
};

}  // namespace qvt::checked::catalog
