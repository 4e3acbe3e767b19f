// The catalog bootstrap record and the infrastructure record: golden bytes, and a bootstrap
// decoder that accepts nothing but the canonical bytes of a bound record.

#include <gtest/gtest.h>

#include "base/hex.hpp"
#include "checked/catalog/bootstrap_record.hpp"
#include "cpp/checked/catalog_support.hpp"

namespace qvt::checked::catalog {
namespace {

using test_support::edited;
using test_support::filled;
using test_support::golden;
using test_support::invalid;

// Fills the array with 0x10, 0x11, 0x12 and so on. Since no two bytes are equal, a reversed or
// shifted UUID in an encoding shows up against the golden bytes.
Uuid16 uuid_range() {
    Uuid16 out{};
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(0x10 + i);
    return out;
}

// The UUID and the second argument are fixed, so two identities from this helper differ only in
// their handle. Tests that need another object of the same profile just pass another byte.
DurableObjectIdentityV1 identity(Bytes handle) { return DurableObjectIdentityV1::linux_ext4(uuid_range(), 1, std::move(handle)).value(); }

// The handle is the ten bytes a0 to a9. In the encoding they follow the CBOR head 4a, a byte
// string of length 10, and DecoderRefusals searches for exactly that run, so changing the handle
// here means changing that edit as well.
DurableObjectIdentityV1 parent_identity() {
    Bytes handle;
    for (std::uint8_t b = 0xa0; b < 0xaa; ++b) handle.push_back(b);
    return identity(handle);
}

// One component, given both as a parsed name and as raw bytes. The trailing 0 is its mode, encoded
// as key 2 right after the name: 01 43 71 76 74 02 00. The "path component mode 2" case rewrites
// that last byte.
std::vector<DurablePathComponentV1> parent_path() {
    return {DurablePathComponentV1{AsciiComponent::parse("qvt").value(), "qvt", identity({7}), 0}};
}

// These arguments have to stay those behind the stored catalog_bootstrap bytes. The infrastructure
// golden depends on them too, because that record is issued from this one.
CatalogBootstrapRecordV1 golden_record() {
    return CatalogBootstrapRecordV1::owner_issue(1, 0, filled(0x31), filled(0x32), parent_identity(), parent_path(),
                                                 filled(0x33));
}

// The bytes of the record re-signed: fields edited, then key 11 recomputed over the result.
Bytes resigned(CatalogBootstrapRecordV1 record) {
    // The digest is taken over the encoding made with a default id argument, since a record cannot
    // contain a digest of itself. Without this step an edited field would already fail on its
    // stale id, and the check of the field itself would not be reached. The record is passed by
    // value, so the caller's copy keeps its old id.
    record.record_id = sha256_of(cbor::encode(record.to_cbor_with_id({})));
    return record.encode_canonical();
}

// The golden file is checked in both directions: the issued record must encode to it, and the file
// must decode to an equal record. Comparing hex text makes a mismatch readable in the test output.
TEST(CatalogBootstrapRecord, GoldenBytesRoundTrip) {
    const CatalogBootstrapRecordV1 record = golden_record();
    const Bytes bytes = golden("catalog_bootstrap");
    EXPECT_EQ(base::hex_lower(record.encode_canonical()), base::hex_lower(bytes));
    const auto read = decode_catalog_bootstrap_record(memory_reader(bytes, 100));
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, record);
    // The digest 0x32 and the token 0x33 are not passed, because matches_attempt has no parameters
    // for them.
    EXPECT_TRUE(record.matches_attempt(1, 0, filled(0x31), parent_identity(), parent_path()));
}

TEST(CatalogBootstrapRecord, MatchesAttemptIgnoresOnlyTheSecondDigestAndTheToken) {
    // Differs from the golden record in the second digest (0x99 for 0x32) and the token (0x44 for
    // 0x33). It still matches the same attempt, while each refusal below changes a single
    // argument.
    const CatalogBootstrapRecordV1 other_owner = CatalogBootstrapRecordV1::owner_issue(
        1, 0, filled(0x31), filled(0x99), parent_identity(), parent_path(), filled(0x44));
    EXPECT_TRUE(other_owner.matches_attempt(1, 0, filled(0x31), parent_identity(), parent_path()));
    EXPECT_FALSE(other_owner.matches_attempt(0, 0, filled(0x31), parent_identity(), parent_path()));
    EXPECT_FALSE(other_owner.matches_attempt(1, 0, filled(0x30), parent_identity(), parent_path()));
    EXPECT_FALSE(other_owner.matches_attempt(1, 0, filled(0x31), identity({8}), parent_path()));
    EXPECT_FALSE(other_owner.matches_attempt(1, 0, filled(0x31), parent_identity(), {}));
}

TEST(CatalogBootstrapRecord, DecoderRefusals) {
    const Bytes good = golden("catalog_bootstrap");
    // The id in hex is the search text for the edits of key 11 below. They find their place only
    // while the golden file holds the id that golden_record computes.
    const std::string id = base::hex_lower(golden_record().record_id);
    // 64 hex digits of '3' are 32 bytes of 0x33, the token that golden_record passes in.
    const std::string token(64, '3');
    Bytes trailing = good;
    trailing.push_back(0);

    CatalogBootstrapRecordV1 zero_token = golden_record();
    zero_token.owner_token = Digest32{};
    CatalogBootstrapRecordV1 swapped = golden_record();
    // Both names remain well formed after the swap, so only their assignment to the two fields is
    // wrong.
    std::swap(swapped.anchor_a_name, swapped.anchor_b_name);
    CatalogBootstrapRecordV1 wrong_profile = golden_record();
    wrong_profile.profile = 1;
    CatalogBootstrapRecordV1 wrong_final = golden_record();
    // One letter off but still a valid component, so parse accepts it and the refusal comes from
    // the record decoder.
    wrong_final.final_name = AsciiComponent::parse("catalog-finax").value();

    // Key 13 after key 12, the map head counting thirteen entries.
    Bytes extra_key = edited(good, "ac01", "ad01");
    // Key 13 sorts last, so the bytes remain well-formed CBOR with sorted keys. That is why the
    // expected error is the binding mismatch and not an encoding error.
    extra_key.push_back(0x0d);
    extra_key.push_back(0x00);

    struct Case {
        const char* name;
        Bytes bytes;
        ProtocolCodecErrorV1 error;
    };
    // The edits work on the hex text. In "non-shortest integer" the value 01 becomes 18 01, a
    // two-byte form of a number that fits in one. "unsorted keys" swaps the first two entries
    // whole: it still parses, and is refused only as a binding mismatch. "31-byte id" lowers the
    // length head from 20 to 1f and drops one byte, so head and content agree and the size check
    // is what answers. "changed token" turns the last byte from 33 to 34 and leaves the id as it
    // was.
    const Case cases[] = {
        {"trailing byte", trailing, invalid("invalid catalog bootstrap encoding")},
        {"non-shortest integer", edited(good, "ac0101", "ac011801"), invalid("invalid catalog bootstrap encoding")},
        {"duplicate key", edited(good, "ac01010200", "ac01010100"), invalid("invalid catalog bootstrap encoding")},
        {"unsorted keys", edited(good, "ac01010200", "ac02000101"), invalid("catalog bootstrap binding mismatch")},
        {"root kind 2", edited(good, "ac0101", "ac0102"), invalid("invalid catalog bootstrap record shape")},
        {"31-byte id", edited(good, "0b5820" + id, "0b581f" + id.substr(2)), invalid("invalid fixed-size byte field")},
        {"changed first digest", edited(good, "0358203131", "0358203130"),
         invalid("catalog bootstrap binding mismatch")},
        {"changed token", edited(good, "0c5820" + token, "0c5820" + token.substr(0, 62) + "34"),
         invalid("catalog bootstrap binding mismatch")},
        {"wrong self digest", edited(good, "0b5820" + id, "0b5820" + std::string(64, '0')),
         invalid("catalog bootstrap binding mismatch")},
        {"zero token", resigned(zero_token), invalid("catalog bootstrap ownership token is zero")},
        {"anchors swapped", resigned(swapped), invalid("catalog bootstrap binding mismatch")},
        {"profile of another kind", resigned(wrong_profile), invalid("catalog bootstrap binding mismatch")},
        {"another final name", resigned(wrong_final), invalid("catalog bootstrap binding mismatch")},
        {"extra key 13", extra_key, invalid("catalog bootstrap binding mismatch")},
        {"identity with an empty handle", edited(good, "044aa0a1a2a3a4a5a6a7a8a9", "0440"), invalid("invalid durable identity")},
        {"path component mode 2", edited(good, "0143717674" "0200", "0143717674" "0202"), invalid("invalid durable path")},
    };
    // The exact error is compared, not just the failure, so a case that is refused by a different
    // check than intended shows up. The assertion comes first because error() may be read only
    // from a failed result.
    for (const auto& c : cases) {
        const auto decoded = CatalogBootstrapRecordV1::decode_record(c.bytes);
        ASSERT_FALSE(decoded) << c.name;
        EXPECT_EQ(decoded.error(), c.error) << c.name;
    }

    // One byte over the limit. The expected error is the size error carrying the bound, although
    // these bytes are no valid record either, so the length is judged before the content.
    const Bytes oversize(record_bound + 1, 0xa0);
    EXPECT_EQ(decode_catalog_bootstrap_record(memory_reader(oversize)).error(),
              ProtocolCodecErrorV1{ProtocolCodecErrorV1::Oversize{record_bound}});
}

TEST(InfrastructureRecord, GoldenBytesAndProfileChecks) {
    const CatalogBootstrapRecordV1 bootstrap = golden_record();
    const auto record = InfrastructureRecordV1::owner_issue_for_catalog(bootstrap, identity({1}), identity({2}),
                                                                        identity({3}), identity({4}));
    ASSERT_TRUE(record);
    EXPECT_EQ(base::hex_lower(record->encode_canonical()), base::hex_lower(golden("infrastructure")));
    EXPECT_EQ(record->catalog_identity_copy, record->catalog_identity);

    // Only the last identity differs, handle 5 for 4. A different digest shows that this identity
    // is covered by it.
    const auto changed = InfrastructureRecordV1::owner_issue_for_catalog(bootstrap, identity({1}), identity({2}),
                                                                         identity({3}), identity({5}));
    ASSERT_TRUE(changed);
    EXPECT_NE(changed->digest, record->digest);

    // A single macOS identity among three ext4 ones is enough for the refusal.
    Uuid16 volume{};
    volume[0] = 1;
    const auto mixed = InfrastructureRecordV1::owner_issue_for_catalog(
        bootstrap, identity({1}), identity({2}), DurableObjectIdentityV1::mac(volume, 1).value(), identity({4}));
    EXPECT_EQ(mixed.error(), invalid("infrastructure durable identities use different support profiles"));

    CatalogBootstrapRecordV1 windows_profile = bootstrap;
    // The record is not signed again after this edit, yet the expected error names the profile.
    // The four identities agree with each other, so the only disagreement is between them and the
    // bootstrap record.
    windows_profile.profile = 2;
    const auto mismatch = InfrastructureRecordV1::owner_issue_for_catalog(windows_profile, identity({1}), identity({2}),
                                                                          identity({3}), identity({4}));
    EXPECT_EQ(mismatch.error(), invalid("infrastructure profile does not match catalog bootstrap"));
}

}  // namespace
}  // namespace qvt::checked::catalog
