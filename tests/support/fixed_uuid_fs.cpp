/*
 * Builds a persistent identity from two answers of the inner service and the class's constant
 * UUID. The legacy identity gives the Linux file handle, the plain identity gives device and
 * inode. Both overrides share one helper, which passes on the first error or fills every part.
 */
#include "support/fixed_uuid_fs.hpp"

#include "filesystem/native.hpp"

namespace qvt::test {

namespace {

filesystem::FsFactResult<filesystem::FsObjectIdentity> with_fixed_uuid(
    const filesystem::FsResult<filesystem::FsLegacyObjectIdentity>& legacy,
    const filesystem::FsResult<filesystem::FsIdentity>& invocation, const filesystem::FsUuid& uuid) {
    if (!legacy) return std::unexpected(filesystem::FsFactError::failed("persistent identity", legacy.error()));
    if (!invocation) return std::unexpected(filesystem::FsFactError::failed("persistent identity", invocation.error()));
    // An identity of another kind has no handle to pair with the UUID, so the answer is
    // unsupported, not failed.
    const auto* linux = std::get_if<filesystem::FsLegacyDurableIdentity::Linux>(&legacy->durable.value);
    if (linux == nullptr) {
        return std::unexpected(filesystem::FsFactError::unsupported(filesystem::FsCapability::PersistentFilesystemIdentity,
                                                                    "no Linux file handle"));
    }
    filesystem::FsObjectIdentity out;
    // Most significant byte first, device in bytes 0 to 7, inode in 8 to 15: inode 0x0102 ends
    // with byte 14 = 01, byte 15 = 02.
    for (int i = 0; i < 8; ++i) {
        out.invocation[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(invocation->device >> (56 - 8 * i));
        out.invocation[static_cast<std::size_t>(8 + i)] = static_cast<std::uint8_t>(invocation->inode >> (56 - 8 * i));
    }
    out.persistent.value = filesystem::FsPersistentIdentity::Linux{uuid, linux->handle_type, linux->handle};
    return out;
}

}  // namespace

std::shared_ptr<FixedUuidFileSystem> FixedUuidFileSystem::create(filesystem::FileSystemPtr inner) {
    if (!inner) inner = filesystem::NativeFileSystem::create();
    // The constructor is private, so std::make_shared could not reach it.
    return std::shared_ptr<FixedUuidFileSystem>(new FixedUuidFileSystem(std::move(inner)));
}

std::shared_ptr<FixedUuidFileSystem> FixedUuidFileSystem::over(const filesystem::FileSystem& inner) {
    // Throws std::bad_cast when `inner` is not a forwarding service; shared_from_this needs it
    // already held by a shared_ptr.
    return create(dynamic_cast<const ForwardingFileSystem&>(inner).shared_from_this());
}

ForwardingFileSystem::F<filesystem::FsObjectIdentity> FixedUuidFileSystem::persistent_directory_identity(
    const Dir& dir) const {
    return with_fixed_uuid(inner()->legacy_directory_identity(dir), inner()->directory_identity(dir), uuid);
}

ForwardingFileSystem::F<filesystem::FsObjectIdentity> FixedUuidFileSystem::persistent_file_identity(
    const File& file) const {
    return with_fixed_uuid(inner()->legacy_file_identity(file), inner()->file_identity(file), uuid);
}

}  // namespace qvt::test
