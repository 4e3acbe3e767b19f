// Facts and durable identities on the filesystems of this machine: the root filesystem,
// /dev/shm (tmpfs) and, where loop devices can be used, an ext4 image with a chosen UUID.

#include "filesystem/native.hpp"

#include "support/ext4_image.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qvt::filesystem {
namespace {

using test::write_file;

// The returned reference points into the error passed in, so the caller must keep that error alive
// while using it.
const FsFactError::Unsupported& unsupported_of(const FsFactError& error) {
    const auto* unsupported = error.as_unsupported();
    if (unsupported == nullptr) {
        // A fatal assertion cannot be used in a function that returns a value. The failure is
        // therefore recorded without stopping, and a static placeholder gives the caller a
        // reference that stays valid.
        static const FsFactError::Unsupported none{FsCapability::AtomicRenameDomain, "<not unsupported>"};
        ADD_FAILURE() << "expected an unsupported fact, got failed: " << error.as_failed()->operation << ": "
                      << error.as_failed()->error.text();
        return none;
    }
    return *unsupported;
}

TEST(Facts, VolatileFilesystemIsRefusedAsAnIdentitySource) {
    if (!std::filesystem::is_directory("/dev/shm")) {
        GTEST_SKIP() << "/dev/shm is not available on this machine";
    }
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/dev/shm/qvt-facts-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::filesystem::path shm(pattern);
    write_file(shm / "f", "volatile");

    const FileSystemPtr fs = NativeFileSystem::create();
    const FsDirectory dir = *fs->open_directory(shm);
    const FsFile file = *fs->open_file_at(dir, "f");
    // Both the file and the directory must be refused, for the same capability and reason. The
    // list holds the two results for the length of the loop, so references into their errors stay
    // valid.
    for (const auto& result : {fs->persistent_file_identity(file), fs->persistent_directory_identity(dir)}) {
        ASSERT_FALSE(result);
        const auto& unsupported = unsupported_of(result.error());
        EXPECT_EQ(unsupported.capability, FsCapability::PersistentFilesystemIdentity);
        EXPECT_EQ(unsupported.reason, "volatile filesystem: contents do not survive power loss");
    }
    // Refusing a durable identity does not stop the volume from being described.
    const auto volume = fs->describe_volume(dir);
    ASSERT_TRUE(volume);
    EXPECT_EQ(volume->filesystem_type, "tmpfs");
    EXPECT_TRUE(volume->volatile_);
    EXPECT_FALSE(volume->remote);

    // A different mount has a different rename domain.
    test::TempDir tmp;
    const FsDirectory on_disk = *fs->open_directory(tmp.path());
    EXPECT_NE(*fs->rename_domain(dir), *fs->rename_domain(on_disk));
    std::filesystem::remove_all(shm);
}

TEST(Facts, RootFilesystemWithoutExternalUuidIsUnsupported) {
    test::TempDir tmp;
    const FileSystemPtr fs = NativeFileSystem::create();
    const FsDirectory dir = *fs->open_directory(tmp.path());
    const auto volume = fs->describe_volume(dir);
    ASSERT_TRUE(volume);
    // The type is optional, and an empty one compares unequal to "ext4", so an unknown filesystem
    // is skipped too.
    if (volume->filesystem_type != "ext4") {
        GTEST_SKIP() << "the temporary directory is on " << volume->filesystem_type.value_or("an unknown filesystem")
                     << ", not the root ext4 this check is about";
    }
    EXPECT_FALSE(volume->volatile_);
    EXPECT_FALSE(volume->remote);
    const auto identity = fs->persistent_directory_identity(dir);
    // A durable identity here means that the UUID is available, which leaves no refusal to check.
    if (identity) {
        GTEST_SKIP() << "this machine's root filesystem reports an external UUID";
    }
    const auto& unsupported = unsupported_of(identity.error());
    EXPECT_EQ(unsupported.capability, FsCapability::PersistentFilesystemIdentity);
    // Kernels without the UUID query report the system's text instead.
    if (unsupported.reason.find("os error") == std::string::npos) {
        EXPECT_EQ(unsupported.reason, "filesystem returned an absent or malformed external UUID");
    }
}

TEST(Facts, RenameDomainAndLegacyFactsOnOneMount) {
    test::TempDir tmp;
    std::filesystem::create_directories(tmp / "a" / "b");
    write_file(tmp / "a" / "f", "f");
    const FileSystemPtr fs = NativeFileSystem::create();
    const FsDirectory top = *fs->open_directory(tmp.path());
    const FsDirectory inner = *fs->open_directory(tmp / "a" / "b");

    const auto domain = fs->rename_domain(top);
    ASSERT_TRUE(domain);
    EXPECT_EQ(domain->size(), 8u);
    // Two directories at different depths share the domain because they are on one mount; the
    // tmpfs test covers the opposite case.
    EXPECT_EQ(*fs->rename_domain(inner), *domain);
    const auto legacy_domain = fs->legacy_rename_domain(top);
    ASSERT_TRUE(legacy_domain);
    std::uint64_t from_bytes = 0;
    // Folds the eight bytes with the most significant first: a domain ending in bytes 1, 2 after
    // zeros gives 1 * 256 + 2 = 258. The result must equal the mount id that the legacy form holds
    // as a number.
    for (const std::uint8_t byte : *domain) {
        from_bytes = (from_bytes << 8) | byte;
    }
    EXPECT_EQ(std::get<FsLegacyRenameDomain::Linux>(legacy_domain->value).mount_id, from_bytes);

    EXPECT_EQ(*fs->lookup_mode(top), FsLookupMode::Exact);

    const auto dir_identity = fs->legacy_directory_identity(inner);
    ASSERT_TRUE(dir_identity) << dir_identity.error().text();
    // The directory is opened a second time, so equal results show that the identity belongs to
    // the object and not to the open handle.
    const auto again = fs->legacy_directory_identity(*fs->open_directory(tmp / "a" / "b"));
    EXPECT_EQ(*again, *dir_identity);
    const auto& durable = std::get<FsLegacyDurableIdentity::Linux>(dir_identity->durable.value);
    EXPECT_EQ(durable.filesystem_id.size(), 8u);
    EXPECT_FALSE(durable.handle.empty());
    // Decoding the encoded form must give back an equal identity.
    EXPECT_EQ(FsLegacyDurableIdentity::decode(*dir_identity->durable.encode()), dir_identity->durable);

    const FsFile file = *fs->open_file(tmp / "a" / "f");
    const auto file_identity = fs->legacy_file_identity(file);
    ASSERT_TRUE(file_identity);
    // Both objects are on one filesystem, so the handle has to tell them apart.
    EXPECT_NE(file_identity->durable, dir_identity->durable);
    EXPECT_EQ(std::get<FsLegacyInvocationIdentity::Unix>(file_identity->invocation.value).inode,
              fs->metadata(tmp / "a" / "f")->identity.inode);
    // The path is encoded relative to `top`, each component as a two-byte length, low byte first,
    // followed by its bytes.
    EXPECT_EQ(*fs->legacy_path_identity(top, "a/f"), (FsBytes{1, 0, 'a', 1, 0, 'f'}));
}

TEST(Facts, Ext4ImageGivesItsUuidAndIdentitiesSurviveRemounting) {
    test::Ext4Image image;
    std::string why;
    // Making and mounting the image depends on the machine, so a failure here skips the test and
    // reports the reason.
    if (!image.make(why)) {
        GTEST_SKIP() << "no ext4 loop image: " << why;
    }
    write_file(image.root() / "dir" / "file", "durable");
    const FileSystemPtr fs = NativeFileSystem::create();

    // Opens both objects afresh on each call and returns only values. The handles are local
    // because a descriptor left open inside the image would make the later unmount fail as busy.
    auto identities = [&]() -> std::pair<FsObjectIdentity, FsObjectIdentity> {
        const FsDirectory dir = *fs->open_directory(image.root() / "dir");
        const FsFile file = *fs->open_file_at(dir, "file");
        auto of_dir = fs->persistent_directory_identity(dir);
        auto of_file = fs->persistent_file_identity(file);
        EXPECT_TRUE(of_dir && of_file);
        // The lambda returns a value, so it cannot use a fatal assertion. It records the failure
        // and returns empty identities instead of reading a missing result.
        if (!of_dir || !of_file) {
            return {};
        }
        return {*of_dir, *of_file};
    };
    const auto [dir_before, file_before] = identities();
    const auto& persistent = std::get<FsPersistentIdentity::Linux>(file_before.persistent.value);
    EXPECT_EQ(persistent.filesystem_uuid, test::Ext4Image::uuid);
    EXPECT_GT(persistent.handle_type, 0);
    EXPECT_FALSE(persistent.handle.empty());
    EXPECT_NE(dir_before.persistent, file_before.persistent);

    {
        // The inner scope ends the life of this directory handle before the image is unmounted.
        const FsDirectory root = *fs->open_directory(image.root());
        const auto volume = fs->describe_volume(root);
        ASSERT_TRUE(volume);
        EXPECT_EQ(volume->filesystem_type, "ext4");
        test::TempDir elsewhere;
        EXPECT_NE(*fs->rename_domain(root), *fs->rename_domain(*fs->open_directory(elsewhere.path())));
    }

    ASSERT_TRUE(image.unmount()) << "umount: " << std::strerror(errno);
    ASSERT_TRUE(image.mount(why)) << why;
    const auto [dir_after, file_after] = identities();
    // Only the persistent parts are compared across the remount, since the invocation part is tied
    // to one mount.
    EXPECT_EQ(dir_after.persistent, dir_before.persistent);
    EXPECT_EQ(file_after.persistent, file_before.persistent);
    // The invocation part names the object within one mount only; device and inode as fstat gives them.
    struct stat st {};
    ASSERT_EQ(::stat((image.root() / "dir" / "file").c_str(), &st), 0);
    // Sixteen bytes: the device number in the first eight, the inode in the last eight, each with
    // the most significant byte first.
    std::array<std::uint8_t, 16> expected{};
    for (std::size_t i = 0; i < 8; ++i) {
        // The shift runs from 56 down to 0. An inode of 258 puts 1 in byte 14 and 2 in byte 15.
        // Widening to 64 bits comes first because shifting a narrower type by 56 would be
        // undefined.
        expected[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(st.st_dev) >> (56 - 8 * i));
        expected[8 + i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(st.st_ino) >> (56 - 8 * i));
    }
    EXPECT_EQ(file_after.invocation, expected);
}

}  // namespace
}  // namespace qvt::filesystem
