#pragma once

// A FileSystem that answers persistent identities as an ext4 volume with a chosen UUID would:
// the file handle comes from the real open handle (the kernel's name_to_handle_at), the UUID is
// fixed. It lets the checked catalog run in an ordinary temporary directory whose volume has no
// usable UUID (this machine's root filesystem reports all zeros). Everything else is forwarded
// to the inner service, which may itself be a fault-injecting one.
//
//   auto fs = qvt::test::FixedUuidFileSystem::create();            // over the native service
//   auto fs = qvt::test::FixedUuidFileSystem::create(fault_fs);    // over a fault service

#include "support/fs_forwarding.hpp"

namespace qvt::test {

class FixedUuidFileSystem final : public ForwardingFileSystem {
public:
    static constexpr filesystem::FsUuid uuid = {0x5c, 0x1a, 0x7e, 0x3b, 0x90, 0x24, 0x4d, 0x61,
                                                0xa8, 0x0f, 0x3e, 0xc2, 0x19, 0x77, 0xd4, 0x05};

    [[nodiscard]] static std::shared_ptr<FixedUuidFileSystem> create(filesystem::FileSystemPtr inner = nullptr);
    // The same over the service a sweep hands its scenario (always a forwarding one).
    [[nodiscard]] static std::shared_ptr<FixedUuidFileSystem> over(const filesystem::FileSystem& inner);

    F<filesystem::FsObjectIdentity> persistent_directory_identity(const Dir& dir) const override;
    F<filesystem::FsObjectIdentity> persistent_file_identity(const File& file) const override;

private:
    explicit FixedUuidFileSystem(filesystem::FileSystemPtr inner) : ForwardingFileSystem(std::move(inner)) {}
};

}  // namespace qvt::test
