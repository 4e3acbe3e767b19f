// Durable identities: the constructors' rules, the canonical bytes, and a decoder that accepts
// nothing but those bytes.

#include <gtest/gtest.h>

#include "checked/catalog/durable_identity.hpp"
#include "cpp/checked/catalog_support.hpp"

namespace qvt::checked::catalog {
namespace {

using filesystem::CheckedFsError;
using filesystem::PlatformCapability;
using test_support::edited;
using test_support::ext4_text;
using test_support::golden;

// These texts are compared in full through the error's equality, so a change of wording in a
// constructor has to be made here too. The case table keeps pointers to them, which namespace
// scope keeps valid.
const std::string mac_text = "macOS identity needs nonzero volume and persistent object identifiers";
const std::string windows_text = "Windows identity needs a volume GUID and nonzero 128-bit file ID";

// Gives consecutive bytes, so a lost or reordered byte shows up: 0x10 yields 10 to 1f, the run
// that the decoder cases below search for in the Linux record.
Uuid16 uuid_range(std::uint8_t first) {
    Uuid16 out{};
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(first + i);
    return out;
}

// The least departure from an all-zero value, which the constructors refuse. `index` must be below
// 16.
Uuid16 one_byte_set(std::size_t index) {
    Uuid16 out{};
    out[index] = 1;
    return out;
}

// The ten handle bytes a0 to a9 reappear behind key 4 in the golden record; changing them here
// breaks both that comparison and the edits made to the record.
DurableObjectIdentityV1 golden_linux() {
    Bytes handle;
    for (std::uint8_t b = 0xa0; b < 0xaa; ++b) handle.push_back(b);
    return DurableObjectIdentityV1::linux_ext4(uuid_range(0x10), 1, handle).value();
}

// The object identifier has eight different bytes, so the record shows their order: it is stored
// lowest byte first, as 08 07 down to 01.
DurableObjectIdentityV1 golden_mac() {
    Uuid16 volume{};
    volume[15] = 7;
    return DurableObjectIdentityV1::mac(volume, 0x0102030405060708).value();
}

DurableObjectIdentityV1 golden_windows() {
    // A file ID whose low 64 bits are zero is still an identity.
    return DurableObjectIdentityV1::windows_ntfs({0x005c, 0x003f, 0x1234}, one_byte_set(8)).value();
}

TEST(DurableIdentity, EachFormEncodesToItsGoldenBytesAndDecodesBack) {
    const std::pair<const char*, DurableObjectIdentityV1> cases[] = {
        {"identity_linux", golden_linux()}, {"identity_mac", golden_mac()}, {"identity_windows", golden_windows()}};
    for (const auto& [name, identity] : cases) {
        const Bytes bytes = golden(name);
        EXPECT_EQ(identity.encode_canonical(), bytes) << name;
        const auto decoded = DurableObjectIdentityV1::decode_canonical(bytes);
        ASSERT_TRUE(decoded) << name;
        EXPECT_EQ(*decoded, identity) << name;
    }
    // The 43 bytes are 1 for the map header, 2 for the kind, 18 for the UUID, 2 for the handle
    // type, 12 for the handle and 8 for the four null keys.
    EXPECT_EQ(golden("identity_linux").size(), 43u);
}

TEST(DurableIdentity, ConstructorsRefuseWhatNoFilesystemWouldReturn) {
    struct Case {
        const char* name;
        filesystem::CheckedFsResult<DurableObjectIdentityV1> result;
        const std::string* text;  // null: accepted
    };
    // The handle rows bracket the accepted length: 128 bytes pass, 129 and 0 don't. Each refused
    // row breaks one rule and keeps its other arguments acceptable, so the expected text can come
    // from that rule alone.
    const Case cases[] = {
        {"128-byte handle", DurableObjectIdentityV1::linux_ext4(one_byte_set(0), 1, Bytes(128, 7)), nullptr},
        {"129-byte handle", DurableObjectIdentityV1::linux_ext4(one_byte_set(0), 1, Bytes(129, 7)), &ext4_text},
        {"no handle", DurableObjectIdentityV1::linux_ext4(one_byte_set(0), 1, Bytes{}), &ext4_text},
        {"handle type 0", DurableObjectIdentityV1::linux_ext4(one_byte_set(0), 0, Bytes(4, 1)), &ext4_text},
        {"negative handle type", DurableObjectIdentityV1::linux_ext4(one_byte_set(0), -1, Bytes(4, 1)), &ext4_text},
        {"zero UUID", DurableObjectIdentityV1::linux_ext4(Uuid16{}, 1, Bytes(4, 1)), &ext4_text},
        {"mac object 0", DurableObjectIdentityV1::mac(one_byte_set(3), 0), &mac_text},
        {"mac zero volume", DurableObjectIdentityV1::mac(Uuid16{}, 9), &mac_text},
        {"windows no units", DurableObjectIdentityV1::windows_ntfs({}, one_byte_set(0)), &windows_text},
        {"windows zero file id", DurableObjectIdentityV1::windows_ntfs({0x41}, Uuid16{}), &windows_text},
    };
    for (const auto& c : cases) {
        if (c.text == nullptr) {
            EXPECT_TRUE(c.result) << c.name;
            continue;
        }
        ASSERT_FALSE(c.result) << c.name;
        EXPECT_EQ(c.result.error(), CheckedFsError::unsupported(PlatformCapability::DurableObjectIdentity, *c.text))
            << c.name;
    }
}

// Two kinds of refusal are told apart. Bytes that break the record's form give the ambiguous
// `invalid` error, while a well-formed record whose values a constructor rejects, such as handle
// type 0 or an empty Windows volume, gives that constructor's unsupported error.
TEST(DurableIdentity, DecoderRefusesEveryOtherByteString) {
    const CheckedFsError invalid = CheckedFsError::ambiguous("durable identity", "invalid plov record");
    const Bytes linux = golden("identity_linux");
    const Bytes mac = golden("identity_mac");
    const Bytes windows = golden("identity_windows");
    Bytes trailing = linux;
    trailing.push_back(0);
    struct Case {
        const char* name;
        Bytes bytes;
        CheckedFsError error;
    };
    // Edits keep the rest of the record consistent, so that the intended rule is what fails: the
    // ninth key also raises the map count from a8 to a9, and the 15-byte UUID lowers its length
    // header from 50 to 4f. The null handle comes with a zeroed UUID and still expects `invalid`,
    // which shows that a missing field is noticed before the constructor's UUID rule. Type
    // 0x80000000 is one more than a signed 32-bit integer holds.
    const Case cases[] = {
        {"trailing byte", trailing, invalid},
        {"empty input", Bytes{}, invalid},
        {"non-shortest integer", edited(linux, "0301", "031801"), invalid},
        {"unsorted keys", edited(linux, "05f606f6", "06f605f6"), invalid},
        {"duplicate key", edited(linux, "05f606f6", "05f605f6"), invalid},
        {"ninth key", edited(edited(linux, "a8", "a9"), "08f6", "08f609f6"), invalid},
        {"other form's key filled", edited(linux, "05f6", "0541ff"), invalid},
        {"15-byte UUID", edited(linux, "0250101112", "024f1112"), invalid},
        {"handle type beyond 32 bits", edited(linux, "0301", "031a80000000"), invalid},
        {"handle type 0", edited(linux, "0301", "0300"), CheckedFsError::unsupported(PlatformCapability::DurableObjectIdentity, ext4_text)},
        {"linux handle null", edited(edited(linux, "0250101112131415161718191a1b1c1d1e1f", "025000000000000000000000000000000000"), "044aa0a1a2a3a4a5a6a7a8a9", "04f6"), invalid},
        {"mac object of 7 bytes", edited(mac, "06480807060504030201", "064707060504030201"), invalid},
        {"mac object of 9 bytes", edited(mac, "06480807060504030201", "0649080706050403020100"), invalid},
        {"windows odd length", edited(windows, "07465c003f003412", "07455c003f0034"), invalid},
        {"windows empty volume", edited(windows, "07465c003f003412", "0740"), CheckedFsError::unsupported(PlatformCapability::DurableObjectIdentity, windows_text)},
        {"kind 3", edited(linux, "0100", "0103"), invalid},
        {"kind -1", edited(linux, "0100", "0120"), invalid},
        {"not a map", Bytes{0x80}, invalid},
    };
    for (const auto& c : cases) {
        const auto decoded = DurableObjectIdentityV1::decode_canonical(c.bytes);
        ASSERT_FALSE(decoded) << c.name;
        EXPECT_EQ(decoded.error(), c.error) << c.name;
    }
}

// The two identities differ in the handle type alone, so both equality and the encoding must
// include it. The size at the end adds up as 1 + 2 + 18 + 6 + 131 + 8 = 166: type 70000 needs a
// four-byte integer, and a 128-byte handle needs a two-byte length header.
TEST(DurableIdentity, EqualityTellsHandleTypesApart) {
    const auto a = DurableObjectIdentityV1::linux_ext4(one_byte_set(0), 1, Bytes(4, 1)).value();
    const auto b = DurableObjectIdentityV1::linux_ext4(one_byte_set(0), 2, Bytes(4, 1)).value();
    EXPECT_NE(a, b);
    EXPECT_NE(a.encode_canonical(), b.encode_canonical());
    // The longest Linux encoding: a handle type above 65535 and 128 handle bytes.
    EXPECT_EQ(DurableObjectIdentityV1::linux_ext4(one_byte_set(0), 70000, Bytes(128, 1))->encode_canonical().size(), 166u);
}

}  // namespace
}  // namespace qvt::checked::catalog
