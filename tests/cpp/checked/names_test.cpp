// Private names of the checked catalog, the scratch-name grammar, and the crash-recovery values.

#include <gtest/gtest.h>

#include "checked/catalog_names.hpp"
#include "checked/crash_recovery.hpp"

namespace qvt::checked {
namespace {

using filesystem::CheckedFsError;
using filesystem::IoError;
using model::ErrorCode;
using protocol::MergeCrashRecoveryReason;

// Builds a digest whose 32 bytes all hold one value, so its hex text is easy to predict:
// filled(0xab) reads as "ab" repeated 32 times.
Digest32 filled(std::uint8_t value) {
    Digest32 out{};
    out.fill(value);
    return out;
}

TEST(CatalogNames, PathsAndBytesOfThePrivateNames) {
    EXPECT_EQ(relative_path(CatalogPrivateNameV1::CheckedArtifacts, CatalogPrivateLocationV1::Workspace),
              std::filesystem::path(".qvt") / "checked-artifacts");
    EXPECT_EQ(relative_path(CatalogPrivateNameV1::CatalogFinal, CatalogPrivateLocationV1::GitDirectory),
              std::filesystem::path("qvt") / "catalog-final");
    // The location supplies the "qvt/" directory in front of the entry name, so the 45-character
    // name gives 4 + 45 = 49 bytes here and 45 again in the length table below.
    const std::string active = relative_bytes(CatalogPrivateNameV1::BootstrapActive, CatalogPrivateLocationV1::GitDirectory);
    EXPECT_EQ(active, "qvt/checked-artifacts-catalog-bootstrap-v1.active");
    EXPECT_EQ(active.size(), 49u);
    // Entries are matched by position with catalog_private_names, and the loop runs to that
    // array's size. A name that is added or moved there needs the same change here.
    const std::size_t lengths[] = {13, 17, 46, 45, 46};
    for (std::size_t i = 0; i < catalog_private_names.size(); ++i) {
        EXPECT_EQ(entry_name(catalog_private_names[i]).size(), lengths[i]) << i;
    }
}

TEST(CatalogNames, ScratchNamesRoundTripAndOnlyTheExactGrammarParses) {
    // The third argument is the owner token. It is non-zero here because parse refuses a zero one,
    // as the last case below shows.
    const CatalogScratchNameV1 made = CatalogScratchNameV1::make(filled(0), filled(0xab), filled(0x01));
    ASSERT_EQ(made.text.size(), catalog_scratch_name_length);
    const auto parsed = CatalogScratchNameV1::parse(made.text);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, made);

    // One refusal is shared by all the malformed texts, so callers cannot tell from the error
    // which rule was broken.
    const CheckedFsError refusal = CheckedFsError::ambiguous("catalog scratch name",
                                                             "scratch name is not the exact lowercase v1 grammar");
    const std::string good = made.text;
    struct Case {
        const char* name;
        std::string text;
    };
    std::string upper_prefix = good;
    upper_prefix[0] = 'C';
    std::string upper_hex = good;
    // The 241 characters leave a 47-character prefix, three runs of 64 hex digits and separators
    // at 111 and 176. Index 50 therefore falls inside the first run, where 'a' would still be a
    // legal digit but 'A' is not.
    upper_hex[50] = 'A';
    std::string separator = good;
    separator[111] = '-';
    std::string second_separator = good;
    second_separator[176] = '_';
    // Each text departs from the grammar in one respect, so no rule can hide behind another. The
    // last one shows that make does not reject a zero owner token; parse does.
    const Case cases[] = {
        {"240 bytes", good.substr(0, 240)},
        {"242 bytes", good + "0"},
        {"upper-case prefix", upper_prefix},
        {"upper-case digit", upper_hex},
        {"separator at 111", separator},
        {"separator at 176", second_separator},
        {"zero owner token", CatalogScratchNameV1::make(filled(1), filled(2), filled(0)).text},
    };
    for (const Case& c : cases) {
        const auto result = CatalogScratchNameV1::parse(c.text);
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error(), refusal) << c.name;
    }
    // Both calls spell the same value with the right length, so letter case alone decides between
    // refusal and success.
    EXPECT_FALSE(decode_hex(std::string(64, 'F')));
    EXPECT_EQ(decode_hex(std::string(64, 'f')), filled(0xff));
}

TEST(CrashRecovery, WarningRefusalAndProjection) {
    const CrashRecoveryDecision supported = CrashRecoveryDecision::supported();
    const auto projected = supported.crash_recovery_protocol();
    EXPECT_TRUE(projected.supported);
    EXPECT_FALSE(projected.detail || projected.reason || projected.handle_capable);

    // The second field is the handle-capable flag. When it is false, the warning gains its closing
    // sentence about selected-root and --preserve abort; the NoDurableIdentity decision below
    // passes true and the sentence is gone.
    const CrashRecoveryDecision tmpfs{CrashRecoveryDecision::Unsupported{"tmpfs", false,
                                                                          MergeCrashRecoveryReason::VolatileFilesystem}};
    EXPECT_EQ(tmpfs.crash_recovery_warning(),
              "crash recovery is unsupported on tmpfs (volatile filesystem). Merge will continue. Use "
              "--filesystem-strict to refuse. Selected-root and --preserve abort may refuse until the workspace is on "
              "a handle-capable volume.");
    const auto unsupported = tmpfs.crash_recovery_protocol();
    EXPECT_FALSE(unsupported.supported);
    EXPECT_EQ(unsupported.detail, "tmpfs");
    EXPECT_EQ(unsupported.reason, MergeCrashRecoveryReason::VolatileFilesystem);
    EXPECT_EQ(unsupported.handle_capable, false);

    // A missing filesystem name is printed as "unknown" in the warning.
    const CrashRecoveryDecision unknown{CrashRecoveryDecision::Unsupported{std::nullopt, true,
                                                                            MergeCrashRecoveryReason::NoDurableIdentity}};
    EXPECT_EQ(unknown.crash_recovery_warning(),
              "crash recovery is unsupported on unknown (no durable filesystem identity). Merge will continue. Use "
              "--filesystem-strict to refuse.");
    const auto strict = tmpfs.crash_recovery_strict_refusal();
    EXPECT_EQ(strict.code(), ErrorCode::UnsupportedOperation);
    EXPECT_EQ(strict.message(),
              "checked catalog: crash recovery is unsupported on tmpfs (volatile filesystem); " +
                  std::string(filesystem_hint()));
    // The expected message above is built from filesystem_hint() itself and would follow any edit
    // to it. Pinning the length is what makes a change in the wording show up.
    EXPECT_EQ(filesystem_hint().size(), 717u);
}

TEST(CrashRecovery, CatalogRefusalsAreRendered) {
    struct Case {
        CheckedFsError error;
        ErrorCode code;
        std::string message;
    };
    // The expected message takes its system text from this same error, so the test does not depend
    // on how the platform words EIO.
    const IoError eio = IoError::from_os(EIO);
    // The two unsupported rows differ in capability, and that picks the layout: a lock refusal
    // prints its detail directly, while an identity refusal prints the long filesystem hint and
    // puts the detail in parentheses.
    const Case cases[] = {
        {CheckedFsError::ambiguous("catalog parent grammar", "duplicate reserved catalog role"), ErrorCode::IoError,
         "checked merge artifact catalog rejected catalog parent grammar: duplicate reserved catalog role"},
        {CheckedFsError::io("open catalog parent", eio), ErrorCode::IoError,
         "checked merge artifact catalog open catalog parent: " + eio.text()},
        {CheckedFsError::unsupported(filesystem::PlatformCapability::RuntimeAdvisoryLock, "no locks here"),
         ErrorCode::UnsupportedOperation, "checked merge artifact catalog is unsupported: no locks here"},
        {CheckedFsError::unsupported(filesystem::PlatformCapability::PersistentFilesystemIdentity, "no UUID"),
         ErrorCode::UnsupportedOperation,
         "checked merge artifact catalog: " + std::string(filesystem_hint()) + " (detail: no UUID)"},
    };
    for (const Case& c : cases) {
        const auto rendered = render_catalog_refusal("merge artifact catalog", c.error);
        EXPECT_EQ(rendered.code(), c.code);
        EXPECT_EQ(rendered.message(), c.message);
        // A catalog refusal concerns the catalog as a whole, so it carries neither a member id nor
        // a member path.
        EXPECT_FALSE(rendered.member_id() || rendered.member_path());
    }
}

}  // namespace
}  // namespace qvt::checked
