/*
 * Translates the filesystem layer's identity facts and errors into the checked layer's types. Each
 * `HostPlatform` query asks the filesystem that owns the handle, sends a failure through
 * `map_fact_error`, and passes an identity on to `map_identity`. No state is kept between calls.
 */
#include "checked/catalog/platform.hpp"

namespace qvt::checked::catalog {

using filesystem::CheckedFsError;
using filesystem::FsCapability;
using filesystem::PlatformCapability;

CheckedFsError map_fact_error(const filesystem::FsFactError& error) {
    if (const auto* failed = error.as_failed()) return CheckedFsError::io(failed->operation, failed->error);
    // Reached only when the error is not a failed operation; the dereference relies on it then
    // being an unsupported query.
    const auto& unsupported = *error.as_unsupported();
    // This starting value survives only if no case below matches, so a new `FsCapability` needs
    // its own case or it is reported as an ASCII path problem.
    PlatformCapability capability = PlatformCapability::AsciiProtocolPath;
    switch (unsupported.capability) {
        case FsCapability::PersistentFilesystemIdentity: capability = PlatformCapability::PersistentFilesystemIdentity; break;
        case FsCapability::PathEquivalence: capability = PlatformCapability::PathEquivalence; break;
        case FsCapability::AtomicRenameDomain: capability = PlatformCapability::AtomicRenameDomain; break;
    }
    return CheckedFsError::unsupported(capability, unsupported.reason);
}

filesystem::CheckedFsResult<ObjectIdentityFact> map_identity(const filesystem::FsObjectIdentity& identity) {
    using Persistent = filesystem::FsPersistentIdentity;
    // Starts as a refusal, so an identity whose form matches none of the branches below is
    // returned as unsupported.
    filesystem::CheckedFsResult<DurableObjectIdentityV1> mapped = std::unexpected(CheckedFsError::unsupported(
        PlatformCapability::DurableObjectIdentity, "unknown persistent identity form"));
    // `get_if` yields null for every form but the one held, so at most one branch runs. The
    // factory called there may still refuse the values, and its error then replaces the initial
    // one.
    if (const auto* linux = std::get_if<Persistent::Linux>(&identity.persistent.value)) {
        mapped = DurableObjectIdentityV1::linux_ext4(linux->filesystem_uuid, linux->handle_type, linux->handle);
    } else if (const auto* mac = std::get_if<Persistent::MacOs>(&identity.persistent.value)) {
        mapped = DurableObjectIdentityV1::mac(mac->volume, mac->object_id);
    } else if (const auto* windows = std::get_if<Persistent::Windows>(&identity.persistent.value)) {
        mapped = DurableObjectIdentityV1::windows_ntfs(std::vector<std::uint16_t>(windows->volume.begin(), windows->volume.end()),
                                                       windows->file_id);
    }
    if (!mapped) return std::unexpected(std::move(mapped.error()));
    // The invocation bytes travel beside the durable identity and take no part in building it.
    return ObjectIdentityFact{std::move(*mapped), Bytes(identity.invocation.begin(), identity.invocation.end())};
}

filesystem::CheckedFsResult<ObjectIdentityFact> HostPlatform::dir_identity(const filesystem::FsDirectory& dir) {
    auto identity = dir.fs()->persistent_directory_identity(dir);
    if (!identity) return std::unexpected(map_fact_error(identity.error()));
    return map_identity(*identity);
}

filesystem::CheckedFsResult<ObjectIdentityFact> HostPlatform::file_identity(const filesystem::FsFile& file) {
    auto identity = file.fs()->persistent_file_identity(file);
    if (!identity) return std::unexpected(map_fact_error(identity.error()));
    return map_identity(*identity);
}

filesystem::CheckedFsResult<Bytes> HostPlatform::rename_domain(const filesystem::FsDirectory& dir) {
    auto domain = dir.fs()->rename_domain(dir);
    if (!domain) return std::unexpected(map_fact_error(domain.error()));
    return std::move(*domain);
}

filesystem::CheckedFsResult<std::uint8_t> HostPlatform::parent_mode(const filesystem::FsDirectory& dir) {
    auto mode = dir.fs()->lookup_mode(dir);
    if (!mode) return std::unexpected(map_fact_error(mode.error()));
    // The filesystem's number passes through unchanged, and `canonical_name_for` folds only on 1,
    // so both numberings must agree.
    return static_cast<std::uint8_t>(*mode);
}

}  // namespace qvt::checked::catalog
