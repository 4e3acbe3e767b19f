// The pure parts of the pre-catalog provider: the catalog parent scanner and its budget, the
// staging plan over hand-made interior observations, and the permit's decision over role rows.

#include <gtest/gtest.h>

#include "checked/provider/permit.hpp"

namespace qvt::checked::provider {
namespace {

using Fact = RawCatalogInteriorFactV1;

// A well-formed scratch name: the prefix and three fields of 64 lowercase hex digits joined by
// dots. It is 47 + 3 * 64 + 2 = 241 bytes long, so it stays under the 255-byte name limit that the
// 256-byte case below exceeds.
const std::string scratch_name = "checked-artifacts-catalog-bootstrap-v1.scratch." + std::string(64, '1') + "." +
                                 std::string(64, '2') + "." + std::string(64, '3');

CheckedFsError grammar(const char* detail) { return CheckedFsError::ambiguous("catalog parent grammar", detail); }

TEST(CatalogParentScanner, RecognisesExactlyTheFourRolesAndRefusesLookalikes) {
    struct Case {
        std::string name;
        bool case_insensitive;
        std::optional<CatalogRoleV1> role;  // nothing: no role, unless `error`
        std::optional<CheckedFsError> error;
    };
    // Whether the parent folds case decides several rows. "Catalog-Final" is an ordinary name
    // where case counts, but where it does not it would reach the same entry as the reserved name
    // and is refused. The non-ASCII name follows the same pattern. In the scratch family, the bare
    // ".scratch" and a wrong tail after the dot are errors, while ".scratchx" lies outside the
    // family and gets no role.
    const std::vector<Case> cases = {
        {"catalog-final", false, CatalogRoleV1::CatalogFinal, {}},
        {"checked-artifacts-catalog-bootstrap-v1.active", true, CatalogRoleV1::BootstrapActive, {}},
        {"checked-artifacts-catalog-bootstrap-v1.staging", false, CatalogRoleV1::BootstrapStaging, {}},
        {scratch_name, false, CatalogRoleV1::BootstrapScratch, {}},
        {"Catalog-Final", false, {}, {}},
        {"Catalog-Final", true, {}, grammar("platform-equivalent reserved name is noncanonical")},
        {"CHECKED-artifacts-catalog-bootstrap-v1.scratch.x", true, {}, grammar("platform-equivalent reserved name is noncanonical")},
        {"caf\xc3\xa9", false, {}, {}},
        {"caf\xc3\xa9", true, {}, grammar("platform-equivalent reserved name is noncanonical")},
        {"checked-artifacts-catalog-bootstrap-v1.scratch", false, {},
         CheckedFsError::ambiguous("catalog scratch grammar", "recognized scratch-family name is malformed")},
        {"checked-artifacts-catalog-bootstrap-v1.scratchx", false, {}, {}},
        {"checked-artifacts-catalog-bootstrap-v1.scratch.AB", false, {},
         CheckedFsError::ambiguous("catalog scratch name", "scratch name is not the exact lowercase v1 grammar")},
        {std::string(256, 'a'), false, {},
         CheckedFsError::ambiguous("catalog parent capacity", "parent entry count or native-name budget exceeded")},
        {"locks", true, {}, {}},
    };
    for (const Case& c : cases) {
        // Each case gets its own scanner, because a scanner remembers the roles it has seen and
        // its budget; a shared one would report duplicates and counts from earlier rows.
        CatalogParentScannerV1 scanner(c.case_insensitive);
        auto seen = scanner.observe_os_str(c.name);
        if (c.error) {
            ASSERT_FALSE(seen) << c.name;
            EXPECT_EQ(seen.error(), *c.error) << c.name;
            continue;
        }
        ASSERT_TRUE(seen) << c.name;
        // The result has two layers: the outer one says whether the name was acceptable, the inner
        // one whether it has a role. An ordinary name such as "locks" succeeds with an empty inner
        // value.
        ASSERT_EQ(seen->has_value(), c.role.has_value()) << c.name;
        if (c.role) {
            EXPECT_EQ((*seen)->role, *c.role) << c.name;
            EXPECT_EQ((*seen)->name(), c.name);
        }
        // A name without a role is charged to the budget as well, so ordinary entries also use up
        // the parent's allowance.
        EXPECT_EQ(scanner.budget().entries, 1u);
    }
}

TEST(CatalogParentScanner, SecondOccurrenceOfARoleIsRefused) {
    // Only the last digit differs, 4 instead of 3. Both names are valid, so the refusal has to
    // come from the repeated role and not from a repeated name.
    const std::string other = scratch_name.substr(0, scratch_name.size() - 1) + "4";
    CatalogParentScannerV1 scanner(false);
    ASSERT_TRUE(scanner.observe_os_str(other));
    auto second = scanner.observe_os_str(scratch_name);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), grammar("duplicate reserved catalog role"));
}

TEST(CatalogNameBudget, AdmitsFourThousandNinetySixEntriesAndKeepsCountingPastThem) {
    CatalogNameBudgetV1 budget;
    // The 4096 charges of 10 add up to 40960. ASSERT ends the test at the first refusal, so the
    // checks after the loop start from a full budget.
    for (int i = 0; i < 4096; ++i) ASSERT_TRUE(budget.charge(10, 10)) << i;
    EXPECT_FALSE(budget.charge(1, 1));
    // The refused charge is still counted: 4096 + 1 entries and 40960 + 1 in the total. A caller
    // that went on after a refusal would therefore not get back under the limit.
    EXPECT_EQ(budget, (CatalogNameBudgetV1{4097, 40961}));

    // A new budget keeps the entry limit out of play, so what is refused here is refused for its
    // lengths. Zero is too short and 255 is still accepted.
    CatalogNameBudgetV1 lengths;
    EXPECT_FALSE(lengths.charge(0, 0));
    EXPECT_TRUE(lengths.charge(255, 255));
    // The first length of 255 was accepted just before and the sum is far below the 40960 admitted
    // above, so it is the second length, 511, that causes the refusal.
    EXPECT_FALSE(lengths.charge(255, 511));
}

TEST(NativeNameMatch, FoldsCaseOnlyWhenAskedAndRefusesUnprovableNames) {
    // Comparing with false asks for a definite "no match", which is different from getting no
    // answer at all.
    EXPECT_EQ(native_name_matches_ascii("CATALOG-FINAL", "catalog-final", false), false);
    EXPECT_EQ(native_name_matches_ascii("CATALOG-FINAL", "catalog-final", true), true);
    EXPECT_EQ(native_name_matches_ascii("caf\xc3\xa9", "catalog-final", false), false);
    // This checks that no answer comes back. With case folding asked for, a non-ASCII name cannot
    // be shown to differ from the reserved one, while the line above gets a plain false for the
    // same name when case counts.
    EXPECT_FALSE(native_name_matches_ascii("caf\xc3\xa9", "catalog-final", true));
}

// Hand-made identities and the record of one attempt.
DurableObjectIdentityV1 identity(std::uint8_t n) {
    // The number goes into the handle bytes, so different numbers give different objects on the
    // same volume. The result is dereferenced unchecked, so the arguments must stay ones that
    // linux_ext4 accepts.
    return *DurableObjectIdentityV1::linux_ext4(catalog::Uuid16{1, 2, 3}, 1, Bytes{n, 7});
}

// Everything but the owner token is constant, so two records made with different tokens are two
// attempts on the same target. The permit test builds its binding from the same component,
// identity(2) and the digests 9 and 8; a change here has to be made there too.
CatalogBootstrapRecordV1 attempt_record(std::uint8_t token) {
    catalog::DurablePathComponentV1 component{*catalog::AsciiComponent::parse(std::string_view(".qvt")), ".qvt",
                                              identity(1), 0};
    Digest32 owner{};
    owner.fill(token);
    return CatalogBootstrapRecordV1::owner_issue(0, 0, Digest32{9}, Digest32{8}, identity(2), {component}, owner);
}

Bytes text(std::string_view value) { return Bytes(value.begin(), value.end()); }

// The id is used twice, as the raw identity bytes and as the number of the durable identity. Rows
// with the same id therefore stand for the same object.
RawCatalogInteriorRowV1 file_row(InfrastructureSlotV1 slot, Bytes content, std::uint8_t id) {
    return {Fact{Fact::File{Bytes{id}, std::move(content), identity(id)}}, slot};
}

// Builds a staging directory step by step and asks the plan for the next step: retired root,
// roaming anchor, catalog anchor, descriptor, format file, complete. A file cut short is accepted
// only as the newest step, because a later step may start only after the earlier one is whole.
TEST(StagingPlan, NamesTheOneNextStepOfEveryLegalPrefixAndRefusesTheRest) {
    using S = InfrastructureSlotV1;
    using K = StagingPlan::Kind;
    const CatalogBootstrapRecordV1 record = attempt_record(5);
    const DurableObjectIdentityV1 staging = identity(3);
    const RawCatalogInteriorRowV1 retired_root{Fact{Fact::EmptyRetiredRoot{Bytes{4}, identity(4)}}, S::RetiredActions};
    const auto roaming = file_row(S::RoamingAnchorHome, text(roaming_anchor_text), 5);
    // Both anchor rows have the same content and id, so they are one object seen in either slot.
    // The plan asks for the descriptor when the anchor is in slot B, the rows that hold a
    // descriptor have it in slot A, and both slots at once are refused.
    const auto anchor_b = file_row(S::CatalogAnchorB, text(catalog_anchor_text), 6);
    const auto anchor_a = file_row(S::CatalogAnchorA, text(catalog_anchor_text), 6);
    // The identities 6, 5 and 4 are those of the catalog anchor, the roaming anchor and the
    // retired root above. They have to agree with the rows, since the descriptor's bytes are made
    // from them.
    const auto infrastructure =
        *InfrastructureRecordV1::owner_issue_for_catalog(record, staging, identity(6), identity(5), identity(4));
    const Bytes descriptor_bytes = infrastructure.encode_canonical();
    const auto descriptor = file_row(S::RetiredActionsDescriptor, descriptor_bytes, 7);
    // The first ten bytes of the right descriptor, as an interrupted write would leave them: a
    // true prefix, which may be rewritten, not foreign content.
    const Bytes half(descriptor_bytes.begin(), descriptor_bytes.begin() + 10);

    struct Case {
        const char* name;
        std::vector<RawCatalogInteriorRowV1> rows;
        K kind;
        // True when the file of the next step does not exist yet, false when it is there but empty
        // or cut short. It is compared only for the three kinds that are named in the loop.
        bool create = false;
    };
    // The order counts, because cases[11] (descriptor without format file) and cases[12]
    // (complete) are used by index after the loop. A new row belongs at the end. In the complete
    // row the format file holds the same bytes as the descriptor. The anchor with a second newline
    // is refused because it is longer than the right text and so no prefix of it.
    const std::vector<Case> cases = {
        {"empty", {}, K::CreateRetiredRoot},
        {"retired root", {retired_root}, K::WriteRoamingAnchor, true},
        {"torn roaming anchor", {retired_root, file_row(S::RoamingAnchorHome, text("QVT-ROAM"), 5)}, K::WriteRoamingAnchor},
        {"torn roaming anchor after anchor B",
         {retired_root, file_row(S::RoamingAnchorHome, text("QVT-ROAM"), 5), anchor_b}, K::Refused},
        {"roaming anchor with a second newline",
         {retired_root, file_row(S::RoamingAnchorHome, text("QVT-ROAMING-ANCHOR-V1\n\n"), 5)}, K::Refused},
        {"roaming anchor", {retired_root, roaming}, K::WriteCatalogAnchor, true},
        {"anchor B", {retired_root, roaming, anchor_b}, K::WriteDescriptor},
        {"both anchors", {retired_root, roaming, anchor_a, anchor_b}, K::Refused},
        {"torn descriptor", {retired_root, roaming, anchor_a, file_row(S::RetiredActionsDescriptor, half, 7)},
         K::RewriteDescriptor},
        {"torn descriptor beside a format file",
         {retired_root, roaming, anchor_a, file_row(S::RetiredActionsDescriptor, half, 7), file_row(S::CatalogFormat, {}, 8)},
         K::Refused},
        {"descriptor and empty format", {retired_root, roaming, anchor_a, descriptor, file_row(S::CatalogFormat, {}, 8)},
         K::WriteFormat},
        {"descriptor", {retired_root, roaming, anchor_a, descriptor}, K::WriteFormat, true},
        {"complete", {retired_root, roaming, anchor_a, descriptor, file_row(S::CatalogFormat, descriptor_bytes, 8)},
         K::Complete},
        {"admission row", {retired_root, file_row(S::ActionAdmissionActive, {}, 9)}, K::Refused},
        {"retired root as a file", {file_row(S::RetiredActions, {}, 4)}, K::Refused},
        {"roaming anchor without retired root", {roaming}, K::Refused},
    };
    for (const Case& c : cases) {
        RawCatalogInteriorObservationV1 observation;
        observation.rows = c.rows;
        const StagingPlan plan = staging_plan(staging, observation, record);
        EXPECT_EQ(plan.kind, c.kind) << c.name;
        // The flag is looked at only when the kind was right, so one wrong plan does not report
        // two failures.
        if (plan.kind == c.kind && (c.kind == K::WriteRoamingAnchor || c.kind == K::WriteCatalogAnchor ||
                                    c.kind == K::WriteFormat)) {
            EXPECT_EQ(plan.create, c.create) << c.name;
        }
    }

    // A complete staging directory is a complete catalog for its record and for no other.
    RawCatalogInteriorObservationV1 complete;
    complete.rows = cases[12].rows;
    EXPECT_EQ(completed_record(staging, complete, record), infrastructure);
    // The other record differs only in its owner token, and that is enough: the files were issued
    // for token 5 and do not count as complete for token 6.
    EXPECT_FALSE(completed_record(staging, complete, attempt_record(6)));

    // What one judgement issued serves a later one only for the same record and objects; for any
    // other it is issued afresh, and the files are compared with the bytes either way.
    const auto issued = completed_issue(staging, complete, record);
    ASSERT_TRUE(issued);
    EXPECT_EQ(issued->record, infrastructure);
    // The copy keeps the record and the object identities, so it still qualifies for reuse. Its
    // wrong bytes are then held against the files and do not match, which shows that the earlier
    // issue was really used.
    auto stale = *issued;
    stale.bytes = {0x00};
    EXPECT_FALSE(completed_issue(staging, complete, record, &stale));
    // With another anchor identity the copy no longer fits the observed objects. It is dropped and
    // issued afresh, so its wrong bytes do no harm and the directory is complete again.
    stale.anchor_identity = staging;
    const auto reissued = completed_issue(staging, complete, record, &stale);
    ASSERT_TRUE(reissued);
    EXPECT_EQ(reissued->bytes, issued->bytes);
    EXPECT_FALSE(completed_issue(staging, complete, attempt_record(6), &*issued));
    RawCatalogInteriorObservationV1 torn;
    torn.rows = cases[11].rows;
    // A fitting earlier issue does not replace the files: without the format file the directory is
    // not complete.
    EXPECT_FALSE(completed_issue(staging, torn, record, &*issued));
}

// Role rows of a catalog parent, and the edge the permit grants over them.
TEST(CatalogPermit, GrantsOneEdgePerRoleStateAndRefusesForeignEvidence) {
    catalog::DurablePathComponentV1 component{*catalog::AsciiComponent::parse(std::string_view(".qvt")), ".qvt",
                                              identity(1), 0};
    // The target that the permit is asked for. It has the values attempt_record uses but no owner
    // token, so a token can only come from what is found in the parent.
    const CatalogAttemptBindingV1 binding{*catalog::DurablePathV1::try_new({component}), identity(2), Digest32{9},
                                          Digest32{8}, 0, 0};
    const CatalogBootstrapRecordV1 record = attempt_record(5);
    const Bytes encoded = record.encode_canonical();
    // The scratch name is made from both binding digests and the owner token, so the name alone
    // says whose attempt it is, even while the file is empty.
    const auto name = CatalogScratchNameV1::make(record.binding_digest_a, record.binding_digest_b, record.owner_token);
    const auto scratch = [&](Bytes bytes) {
        return RawCatalogRoleRowV1{{CatalogRoleV1::BootstrapScratch, name}, "", {RawCatalogEntryFactV1::File{{1}, bytes}}};
    };
    const auto active = [&](Bytes bytes) {
        return RawCatalogRoleRowV1{{CatalogRoleV1::BootstrapActive, {}}, "", {RawCatalogEntryFactV1::File{{2}, bytes}}};
    };
    Bytes longer = encoded;
    longer.push_back(0);
    Bytes wrong_last = encoded;
    // Flipping one bit keeps the length, so only a comparison that reaches the last byte notices
    // the difference.
    wrong_last.back() ^= 1;
    const CatalogBootstrapRecordV1 other_owner = attempt_record(6);
    // The first digest is replaced by 7, so this name is well formed but belongs to another
    // target.
    const auto other_name =
        CatalogScratchNameV1::make(Digest32{7}, other_owner.binding_digest_b, other_owner.owner_token);

    struct Case {
        const char* name;
        std::vector<RawCatalogRoleRowV1> rows;
        CatalogOwnerEdgeV1 edge;
        bool with_record;
    };
    // An empty scratch already yields a record, because its name carries the token; an empty
    // parent has none to give. An active record with another owner token is accepted, since the
    // binding names no token. Scratch content must equal the encoding exactly before it can be
    // published, and scratch beside active is refused even when both are right.
    const std::vector<Case> cases = {
        {"empty parent", {}, CatalogOwnerEdgeV1::WriteScratch, false},
        {"empty scratch", {scratch({})}, CatalogOwnerEdgeV1::WriteScratch, true},
        {"complete scratch", {scratch(encoded)}, CatalogOwnerEdgeV1::PublishActive, true},
        {"scratch one byte longer", {scratch(longer)}, CatalogOwnerEdgeV1::Unauthorized, false},
        {"scratch with another last byte", {scratch(wrong_last)}, CatalogOwnerEdgeV1::Unauthorized, false},
        {"active", {active(encoded)}, CatalogOwnerEdgeV1::BuildStaging, true},
        {"active under another owner token", {active(other_owner.encode_canonical())}, CatalogOwnerEdgeV1::BuildStaging,
         true},
        {"scratch beside active", {active(encoded), scratch(encoded)}, CatalogOwnerEdgeV1::Unauthorized, false},
        {"scratch of another target",
         {RawCatalogRoleRowV1{{CatalogRoleV1::BootstrapScratch, other_name}, "", {RawCatalogEntryFactV1::File{{1}, Bytes{}}}}},
         CatalogOwnerEdgeV1::Unauthorized, false},
        {"undecodable active", {active(text("torn"))}, CatalogOwnerEdgeV1::Unauthorized, false},
        {"staging as a file",
         {active(encoded), RawCatalogRoleRowV1{{CatalogRoleV1::BootstrapStaging, {}}, "", {RawCatalogEntryFactV1::File{{3}, Bytes{}}}}},
         CatalogOwnerEdgeV1::Unauthorized, false},
    };
    for (const Case& c : cases) {
        RawCatalogRoleObservationV1 roles;
        roles.rows = c.rows;
        const PermitDecision decision = classify_roles(roles, binding);
        EXPECT_EQ(decision.edge, c.edge) << c.name;
        // In these rows a refused edge never comes with a record, so a caller is not handed one
        // that it may not act on.
        EXPECT_EQ(decision.record.has_value(), c.with_record) << c.name;
    }
}

}  // namespace
}  // namespace qvt::checked::provider
