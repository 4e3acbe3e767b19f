// Pure parts of the filesystem layer: the one-component rule, path splitting, error texts and
// the byte forms of identities.

#include "filesystem/detail/volume.hpp"
#include "filesystem/filesystem.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace qvt::filesystem {
namespace {

FsBytes bytes_of(std::string_view text) { return FsBytes(text.begin(), text.end()); }

TEST(Component, RefusesEverythingButOnePlainName) {
    // The explicit length keeps the NUL and the `b`. Without it the string would end at the NUL
    // and become plain `a`, which is a valid name.
    const std::string with_nul("a\0b", 3);
    for (const std::string_view bad : {std::string_view(""), std::string_view("."), std::string_view(".."),
                                       std::string_view("a/b"), std::string_view("a/"), std::string_view("/a"),
                                       std::string_view(with_nul)}) {
        auto checked = component(bad);
        ASSERT_FALSE(checked) << "accepted '" << bad << "'";
        EXPECT_EQ(checked.error().kind(), IoErrorKind::InvalidInput);
        EXPECT_EQ(checked.error().text(), "expected one relative filesystem component");
    }
    // Only `.` and `..` are special, so three dots pass. The last name is not valid UTF-8 and
    // passes as well: a name is a run of bytes with no encoding rule.
    for (const std::string_view good : {"a", "...", ".hidden", "name with space", "\xff\xfe"}) {
        EXPECT_TRUE(component(good)) << good;
    }
}

// Doubled slashes, `.` parts and a trailing slash drop out, so `a/b/.` splits into `a` and `b`. A
// leading `..` stays as the parent, and a bare name gets `.`.
TEST(Split, GivesParentAndLastName) {
    struct Case {
        std::string path;
        std::string parent;
        std::string name;
    };
    const Case cases[] = {
        {"a", ".", "a"},           {"a/b", "a", "b"},          {"/a", "/", "a"},
        {"/x/y/z", "/x/y", "z"}, {"a//b/", "a", "b"},         {"a/b/.", "a", "b"},
        {"./a", ".", "a"},         {"a/./b", "a", "b"},        {"../a", "..", "a"},
    };
    for (const Case& c : cases) {
        auto parts = split(c.path);
        ASSERT_TRUE(parts) << c.path;
        EXPECT_EQ(parts->parent, std::filesystem::path(c.parent)) << c.path;
        EXPECT_EQ(parts->name, c.name) << c.path;
    }
}

// A path that ends in `..` has no last name to create or open, so `a/..` is refused instead of
// being resolved.
TEST(Split, RefusesPathsWithoutParentOrName) {
    for (const std::string path : {"", "/", ".", "..", "a/..", "//"}) {
        auto parts = split(path);
        ASSERT_FALSE(parts) << path;
        EXPECT_EQ(parts.error().kind(), IoErrorKind::InvalidInput) << path;
        // The error carries a kind and no message, so its text falls back to the wording of that
        // kind.
        EXPECT_FALSE(parts.error().message().has_value()) << path;
        EXPECT_EQ(parts.error().text(), "invalid input parameter");
    }
}

// The text comes from one of three sources: the system's description with its number, a message
// given by the caller, or the wording of the kind.
TEST(IoErrorText, RendersOsErrorMessageOrKind) {
    EXPECT_EQ(IoError::from_os(ENOENT).text(), "No such file or directory (os error 2)");
    EXPECT_EQ(IoError::from_os(ENOENT).kind(), IoErrorKind::NotFound);
    EXPECT_EQ(IoError::from_os(EEXIST).kind(), IoErrorKind::AlreadyExists);
    EXPECT_EQ(IoError::from_os(EAGAIN).kind(), IoErrorKind::WouldBlock);
    EXPECT_EQ(IoError::from_os(EOPNOTSUPP).kind(), IoErrorKind::Unsupported);
    EXPECT_EQ(IoError::with_message(IoErrorKind::Other, "file lock poisoned").text(), "file lock poisoned");
    EXPECT_EQ(IoError::of_kind(IoErrorKind::WriteZero).text(), "write zero");

    const model::ModelError converted = io_error(IoError::from_os(ENOENT));
    EXPECT_EQ(converted.code(), model::ErrorCode::IoError);
    EXPECT_EQ(converted.message(), "No such file or directory (os error 2)");
    // Only the code and the text are carried over. The converted error names no member, path or
    // record, as the I/O error knows none of them.
    EXPECT_FALSE(converted.member_id() || converted.member_path() || converted.record_context() || converted.detail());
}

TEST(PathIdentity, EncodesComponentsWithLittleEndianLengths) {
    auto encoded = retained::encode_path_identity("a/bc");
    ASSERT_TRUE(encoded);
    EXPECT_EQ(*encoded, (FsBytes{1, 0, 'a', 2, 0, 'b', 'c'}));
    // Repeated slashes, an inner `.` and a trailing slash do not change the encoding, so these
    // spellings share one identity.
    EXPECT_EQ(*retained::encode_path_identity("a//./bc/"), *encoded);
    // An empty path has no components and encodes to no bytes; it is not an error.
    EXPECT_TRUE(retained::encode_path_identity("")->empty());
}

TEST(PathIdentity, RefusesNoncanonicalAndOversizedPaths) {
    // A leading `./` is refused although an inner `.` is accepted in the test above. `..` is
    // refused wherever it stands, since dropping it would change what the path names.
    for (const std::string path : {"/a", "./a", "a/../b", ".."}) {
        auto encoded = retained::encode_path_identity(path);
        ASSERT_FALSE(encoded) << path;
        EXPECT_EQ(encoded.error().text(), "path identity contains a noncanonical component");
    }
    // The two-byte length can hold at most 65535, so 65536 is the first length it cannot express.
    // It gets its own message, not the one about the total size.
    auto too_long = retained::encode_path_identity(std::string(65536, 'x'));
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error().text(), "path identity component is too long");

    // One component of n bytes encodes to n + 2 bytes.
    EXPECT_EQ(retained::encode_path_identity(std::string(4094, 'x'))->size(), 4096u);
    // 4095 + 2 = 4097 bytes, one over the limit of 4096 that the previous length just meets.
    auto over = retained::encode_path_identity(std::string(4095, 'x'));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().kind(), IoErrorKind::InvalidInput);
    EXPECT_EQ(over.error().text(), "canonical path identity exceeds 4 KiB");
}

// The negative handle type tests that the sign survives encoding, and the two byte strings differ
// in length, 8 and 10, so that mixing them up would show.
FsLegacyDurableIdentity linux_identity() {
    FsLegacyDurableIdentity::Linux id{};
    id.filesystem_id = bytes_of("fsid-8by");
    id.handle_type = -2;
    id.handle = bytes_of("0123456789");
    return FsLegacyDurableIdentity{id};
}

TEST(LegacyIdentity, LinuxRoundTripsAndRefusesWrongLengths) {
    const FsLegacyDurableIdentity identity = linux_identity();
    const FsBytes encoded = *identity.encode();
    // The sum is 1 tag byte, 2 for a length, 8 of filesystem id, 4 of handle type, 2 for the
    // second length and 10 of handle, which makes 27. The type therefore starts at offset 11.
    ASSERT_EQ(encoded.size(), 27u);
    EXPECT_EQ(encoded[0], 1);
    EXPECT_EQ(encoded[1], 8);
    EXPECT_EQ(encoded[2], 0);
    // handle type -2 as signed 32-bit little-endian
    EXPECT_EQ(FsBytes(encoded.begin() + 11, encoded.begin() + 15), (FsBytes{0xFE, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(FsLegacyDurableIdentity::decode(encoded), identity);

    // Decoding must use up the input exactly, so one byte too few and one too many are both
    // refused.
    FsBytes shorter(encoded.begin(), encoded.end() - 1);
    FsBytes longer = encoded;
    longer.push_back(0);
    EXPECT_FALSE(FsLegacyDurableIdentity::decode(shorter));
    EXPECT_FALSE(FsLegacyDurableIdentity::decode(longer));
    EXPECT_FALSE(FsLegacyDurableIdentity::decode(FsBytes{}));
    EXPECT_FALSE(FsLegacyDurableIdentity::decode(FsBytes{4}));
}

TEST(LegacyIdentity, MacOsAndWindowsRoundTrip) {
    FsLegacyDurableIdentity::MacOs mac{};
    mac.volume.fill(7);
    mac.object_id = 0x0102030405060708;
    const FsLegacyDurableIdentity mac_id{mac};
    const FsBytes mac_bytes = *mac_id.encode();
    // One tag byte, 16 of volume and 8 of object id make 25.
    ASSERT_EQ(mac_bytes.size(), 25u);
    // The object id starts at offset 17, and its lowest byte, 0x08, comes first, so it is stored
    // little-endian.
    EXPECT_EQ(mac_bytes[17], 0x08);
    EXPECT_EQ(FsLegacyDurableIdentity::decode(mac_bytes), mac_id);
    EXPECT_FALSE(FsLegacyDurableIdentity::decode(std::span(mac_bytes).first(24)));

    FsLegacyDurableIdentity::Windows windows{};
    windows.volume = u"\\\\?\\Volume{1}";
    windows.file_id.fill(9);
    const FsLegacyDurableIdentity windows_id{windows};
    FsBytes windows_bytes = *windows_id.encode();
    // The name has 13 UTF-16 units, or 26 bytes, so the total is 1 + 2 + 26 + 16 = 45.
    ASSERT_EQ(windows_bytes.size(), 1 + 2 + 2 * windows.volume.size() + 16);
    EXPECT_EQ(FsLegacyDurableIdentity::decode(windows_bytes), windows_id);

    // An odd name length cannot hold UTF-16 code units.
    const FsBytes odd = {3, 1, 0, 'x', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    ASSERT_EQ(odd.size(), 1u + 2 + 1 + 16);
    EXPECT_FALSE(FsLegacyDurableIdentity::decode(odd));
}

// The digest is taken from the durable part alone, so an object keeps its digest when the
// invocation values change, even though the two identities compare unequal.
TEST(LegacyIdentity, NameDigestIgnoresInvocation) {
    const FsLegacyObjectIdentity first{FsLegacyInvocationIdentity{FsLegacyInvocationIdentity::Unix{1, 2}},
                                       linux_identity()};
    const FsLegacyObjectIdentity second{FsLegacyInvocationIdentity{FsLegacyInvocationIdentity::Unix{3, 4}},
                                        linux_identity()};
    EXPECT_NE(first, second);
    EXPECT_EQ(*first.name_digest(), *second.name_digest());

    FsLegacyObjectIdentity other = first;
    // Flips the lowest bit of the last handle byte, turning `9` into `8`; a change this small must
    // already alter the digest.
    std::get<FsLegacyDurableIdentity::Linux>(other.durable.value).handle.back() ^= 1;
    EXPECT_NE(*first.name_digest(), *other.name_digest());
}

TEST(Mountinfo, TypeIsTheFieldAfterTheSeparator) {
    // The optional fields before the lone `-` vary in number, none for mount 22 and three for
    // mount 36, so the type cannot be found by a fixed position. The table also mixes in a plus
    // sign, a carriage return, tabs, doubled spaces and a last line without a newline.
    const std::string table =
        "22 1 8:1 / / rw,relatime - ext4 /dev/sda1 rw\n"
        "+36 22 0:31 / /dev/shm rw shared:4 master:1 propagate_from:2 - tmpfs tmpfs rw\r\n"
        "40 22 0:40 / /broken rw shared:9\n"
        "40 22 0:40 / /again rw - fuse.sshfs host: rw\n"
        "50\t22  0:41 / /tabs rw\t-\tnfs4 server:/ rw";
    EXPECT_EQ(detail::filesystem_type_from_mountinfo(table, 22), "ext4");
    EXPECT_EQ(detail::filesystem_type_from_mountinfo(table, 36), "tmpfs");
    // A matching line without a type is passed over; the next matching line decides.
    EXPECT_EQ(detail::filesystem_type_from_mountinfo(table, 40), "fuse.sshfs");
    EXPECT_EQ(detail::filesystem_type_from_mountinfo(table, 50), "nfs4");
    // The id is compared as a whole field, so 2 does not match 22.
    EXPECT_EQ(detail::filesystem_type_from_mountinfo(table, 2), std::nullopt);
    // Only the first field counts as the id; the 1 in second place does not match.
    EXPECT_EQ(detail::filesystem_type_from_mountinfo("x 1 2\n", 1), std::nullopt);
}

TEST(VolumeTypes, RemoteAndVolatileAreExactNames) {
    EXPECT_EQ(detail::filesystem_type_from_magic(0xEF53), "ext4");
    EXPECT_EQ(detail::filesystem_type_from_magic(0x01021994), "tmpfs");
    // An unknown magic number gives no type instead of a guess.
    EXPECT_EQ(detail::filesystem_type_from_magic(0x12345678), std::nullopt);
    EXPECT_TRUE(detail::is_remote_filesystem_type("nfs4"));
    EXPECT_TRUE(detail::is_remote_filesystem_type("fuse.sshfs"));
    // Matching is by whole name and case: plain `fuse` is not remote although `fuse.sshfs` is, and
    // `NFS` in capitals does not match.
    EXPECT_FALSE(detail::is_remote_filesystem_type("fuse"));
    EXPECT_FALSE(detail::is_remote_filesystem_type("NFS"));
    EXPECT_TRUE(detail::is_volatile_filesystem_type("ramfs"));
    EXPECT_FALSE(detail::is_volatile_filesystem_type("overlay"));
}

}  // namespace
}  // namespace qvt::filesystem
