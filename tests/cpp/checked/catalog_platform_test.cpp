// Identity facts of the host: the mapping of the filesystem layer's identities and refusals, and
// real directory handles answered through a filesystem whose volume UUID the test chooses.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <memory>

#include "checked/catalog/platform.hpp"
#include "filesystem/native.hpp"
#include "support/fs_forwarding.hpp"
#include "support/temp_dir.hpp"
#include "cpp/checked/catalog_support.hpp"

namespace qvt::checked::catalog {
namespace {

using filesystem::CheckedFsError;
using filesystem::FsCapability;
using filesystem::FsFactError;
using filesystem::FsObjectIdentity;
using filesystem::FsPersistentIdentity;
using filesystem::PlatformCapability;
using test_support::ext4_text;


// Answers persistent identities from the kernel's handle of the real directory under a volume
// UUID the test chooses: the root filesystem of a test machine may carry none.
class PinnedUuidFileSystem final : public test::ForwardingFileSystem {
public:
    // The constructor is private, so std::make_shared could not call it; the plain new works
    // because it runs inside the class.
    static std::shared_ptr<PinnedUuidFileSystem> create(filesystem::FsUuid uuid) {
        return std::shared_ptr<PinnedUuidFileSystem>(new PinnedUuidFileSystem(uuid));
    }
    F<FsObjectIdentity> persistent_directory_identity(const Dir& dir) const override {
        // struct file_handle ends in a flexible array, so the buffer holds the header plus 128
        // bytes for the handle itself. A std::byte array has an alignment of 1, and alignas makes
        // it fit for the header read through the cast.
        alignas(struct file_handle) std::array<std::byte, sizeof(struct file_handle) + 128> storage{};
        auto* handle = reinterpret_cast<struct file_handle*>(storage.data());
        // The kernel reads this field as the room behind the header and overwrites it with the
        // length it used. It must not exceed the 128 extra bytes reserved above.
        handle->handle_bytes = 128;
        int mount_id = 0;
        struct stat st {};
        // The empty path with AT_EMPTY_PATH takes the handle of the open descriptor itself, so no
        // name is looked up again. A failure of either call becomes an unsupported fact and not an
        // I/O error; the real-directory test skips on exactly that kind.
        if (::name_to_handle_at(dir.fd(), "", handle, &mount_id, AT_EMPTY_PATH) != 0 || ::fstat(dir.fd(), &st) != 0) {
            return std::unexpected(FsFactError::unsupported(FsCapability::PersistentFilesystemIdentity, "no handle"));
        }
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(storage.data() + offsetof(struct file_handle, f_handle));
        FsObjectIdentity out;
        for (std::size_t i = 0; i < 8; ++i) {
            // The device and the inode go in big-endian, eight bytes each: at i = 0 the shift is
            // 56, at i = 7 it is 0. A device number 0x0801 ends up as 08 01 in bytes 6 and 7, and
            // the inode fills bytes 8 to 15.
            out.invocation[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(st.st_dev) >> (56 - 8 * i));
            out.invocation[8 + i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(st.st_ino) >> (56 - 8 * i));
        }
        // handle_bytes now holds the length the kernel wrote, so the unused rest of the 128 bytes
        // stays out of the identity. Copying the whole buffer would make the padding part of it.
        out.persistent.value =
            FsPersistentIdentity::Linux{uuid_, handle->handle_type, filesystem::FsBytes(bytes, bytes + handle->handle_bytes)};
        return out;
    }

private:
    explicit PinnedUuidFileSystem(filesystem::FsUuid uuid) : ForwardingFileSystem(nullptr), uuid_(uuid) {}
    // Goes into each identity unchecked, even when it is all zero; the end of the real-directory
    // test relies on that to reach the refusal in the mapping.
    filesystem::FsUuid uuid_;
};

// Builds a Linux identity without touching a filesystem. The 7 in the last invocation byte is a
// mark that the mapping test looks for in the mapped fact.
FsObjectIdentity linux_fact(filesystem::FsUuid uuid, std::int32_t type, filesystem::FsBytes handle) {
    FsObjectIdentity out;
    out.invocation[15] = 7;
    out.persistent.value = FsPersistentIdentity::Linux{uuid, type, std::move(handle)};
    return out;
}

TEST(CatalogPlatform, MapsEachFormAndRefusesWhatTheProtocolCannotHold) {
    filesystem::FsUuid uuid{};
    uuid[3] = 1;
    const auto mapped = map_identity(linux_fact(uuid, 1, {1, 2}));
    ASSERT_TRUE(mapped);
    EXPECT_EQ(mapped->identity, DurableObjectIdentityV1::linux_ext4(uuid, 1, {1, 2}).value());
    // The 16 invocation bytes travel beside the durable identity as the fact. Finding the 7 at
    // index 15 shows that they were carried over in place.
    EXPECT_EQ(mapped->fact.size(), 16u);
    EXPECT_EQ(mapped->fact[15], 7);

    EXPECT_EQ(map_identity(linux_fact(filesystem::FsUuid{}, 1, {1})).error(),
              CheckedFsError::unsupported(PlatformCapability::DurableObjectIdentity, ext4_text));
    // The Windows and macOS forms are plain data, so their mapping can be tried on a Linux host
    // too. Each form is refused with its own text but under the same capability.
    FsObjectIdentity windows;
    windows.persistent.value = FsPersistentIdentity::Windows{u"", uuid};
    EXPECT_EQ(map_identity(windows).error(),
              CheckedFsError::unsupported(PlatformCapability::DurableObjectIdentity,
                                          "Windows identity needs a volume GUID and nonzero 128-bit file ID"));
    FsObjectIdentity mac;
    // The volume UUID is nonzero here, so the zero object identifier alone is enough for the
    // refusal.
    mac.persistent.value = FsPersistentIdentity::MacOs{uuid, 0};
    EXPECT_EQ(map_identity(mac).error(),
              CheckedFsError::unsupported(PlatformCapability::DurableObjectIdentity,
                                          "macOS identity needs nonzero volume and persistent object identifiers"));

    // Equal identities with other fact bytes are other facts.
    auto other = map_identity(linux_fact(uuid, 1, {1, 2})).value();
    // Only the fact changes and the durable identity stays equal, so the inequality below holds
    // only if the comparison covers the fact as well.
    other.fact[0] = 1;
    EXPECT_NE(other, *mapped);
}

TEST(CatalogPlatform, FactErrorsKeepTheirTextAndNameTheCapability) {
    // Each pair joins the filesystem layer's capability to the one of the same name in the checked
    // layer. A mapping that sent them all to one value would fail two of the three rows.
    const std::pair<FsCapability, PlatformCapability> cases[] = {
        {FsCapability::PersistentFilesystemIdentity, PlatformCapability::PersistentFilesystemIdentity},
        {FsCapability::PathEquivalence, PlatformCapability::PathEquivalence},
        {FsCapability::AtomicRenameDomain, PlatformCapability::AtomicRenameDomain}};
    for (const auto& [fs_capability, capability] : cases) {
        EXPECT_EQ(map_fact_error(FsFactError::unsupported(fs_capability, "why not")),
                  CheckedFsError::unsupported(capability, "why not"));
    }
    const auto io = filesystem::IoError::from_os(5);
    // A failed fact stays an I/O error, with the operation text and the error value unchanged, and
    // does not turn into a missing capability.
    EXPECT_EQ(map_fact_error(FsFactError::failed("read handle", io)), CheckedFsError::io("read handle", io));
}

TEST(CatalogPlatform, RealDirectoriesGetDurableIdentitiesUnderAChosenUuid) {
    test::TempDir dir;
    filesystem::FsUuid uuid{};
    // Any nonzero value would do; zero is refused, as the last step of this test shows.
    uuid.fill(0x5a);
    const auto fs = PinnedUuidFileSystem::create(uuid);
    const auto handle = fs->open_directory(dir.path());
    ASSERT_TRUE(handle);
    // Only the handle is passed, so the chosen UUID can take effect only because the directory was
    // opened through fs.
    const auto identity = HostPlatform::dir_identity(*handle);
    // Only an unsupported answer skips the test. Any other error falls through to the assertion
    // below and fails it.
    if (!identity && std::holds_alternative<CheckedFsError::Unsupported>(identity.error().value)) {
        GTEST_SKIP() << "this filesystem gives no file handles";
    }
    ASSERT_TRUE(identity);
    EXPECT_EQ(identity->identity.kind(), DurableIdentityKind::LinuxExt4);
    // A second open of the same directory must give the same result as a whole, the fact bytes
    // included, so nothing in it may depend on the descriptor number.
    const auto again = HostPlatform::dir_identity(*fs->open_directory(dir.path()));
    EXPECT_EQ(again, identity);
    ASSERT_TRUE(fs->create_directory_at(*handle, "child"));
    const auto child = HostPlatform::dir_identity(*fs->open_directory_at(*handle, "child"));
    ASSERT_TRUE(child);
    // Only the durable identities are compared. Parent and child have different inodes, so their
    // facts differ anyway, and comparing the whole results would pass even with equal identities.
    EXPECT_NE(child->identity, identity->identity);
    // Unlike the identity, the rename domain must be the same for a directory and its child.
    EXPECT_EQ(HostPlatform::rename_domain(*handle), HostPlatform::rename_domain(*fs->open_directory_at(*handle, "child")));

    // The same handle under an all-zero UUID is refused, never weakened to something else.
    const auto zero_fs = PinnedUuidFileSystem::create(filesystem::FsUuid{});
    EXPECT_EQ(HostPlatform::dir_identity(*zero_fs->open_directory(dir.path())).error(),
              CheckedFsError::unsupported(PlatformCapability::DurableObjectIdentity, ext4_text));
}

TEST(CatalogPlatform, VolatileFilesystemsAreRefusedOnTheHost) {
    constexpr long tmpfs_magic = 0x01021994;
    struct statfs fs {};
    // /dev/shm can be absent or backed by something else, and the refusal expected below holds
    // only for a volatile filesystem, so the type is checked first.
    if (::statfs("/dev/shm", &fs) != 0 || fs.f_type != tmpfs_magic) GTEST_SKIP() << "no tmpfs at /dev/shm";
    // The pinned filesystem above answers without looking at the filesystem type, so the volatile
    // refusal has to be asked of the native one.
    const filesystem::FileSystemPtr native = filesystem::NativeFileSystem::create();
    const auto dir = native->open_directory("/dev/shm");
    ASSERT_TRUE(dir);
    // The refusal names the persistent filesystem identity, not the durable object identity used
    // for a zero UUID: here the filesystem as a whole is ruled out, not one identity.
    EXPECT_EQ(HostPlatform::dir_identity(*dir).error(),
              CheckedFsError::unsupported(PlatformCapability::PersistentFilesystemIdentity,
                                          "volatile filesystem: contents do not survive power loss"));
}

}  // namespace
}  // namespace qvt::checked::catalog
