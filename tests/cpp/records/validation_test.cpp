/*
 * Calls the record validators directly with literal input and compares the error code and the
 * whole message of what they refuse. Acceptance is read from the truth of the returned result, and
 * refusals go through expect_error, which takes code, message and a context string. The tests
 * share no state and can run in any order. Because messages are compared in full, rewording one in
 * a validator means changing the expected text here too.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <string>

#include "records/validation.hpp"

namespace qvt::records::validation {
namespace {

using model::ErrorCode;

// The ASSERT returns from this helper only, so error() is not read on a successful result and the
// calling test still goes on to its next case. A failure is reported at a line in here, which is
// why the context has to tell the calls apart.
void expect_error(const model::Result<void>& result, ErrorCode code, const std::string& message,
                  const std::string& context) {
    ASSERT_FALSE(result) << context;
    EXPECT_EQ(result.error().code(), code) << context;
    EXPECT_EQ(result.error().message(), message) << context;
}

TEST(ArtifactValidation, SchemaMajor) {
    // The number comes from the last "/v" piece, so "x/v1/v2" gives 2. A leading plus and leading
    // zeros are accepted: "v+3" gives 3 and "v007" gives 7.
    EXPECT_EQ(schema_major("qvt.lock/v0"), 0u);
    EXPECT_EQ(schema_major("x/v1/v2"), 2u);
    EXPECT_EQ(schema_major("qvt.lock/v+3"), 3u);
    EXPECT_EQ(schema_major("a/v007"), 7u);
    // 4294967295 is 2^32 - 1. One more, the last entry of the list below, must give no value
    // instead of wrapping round to 0.
    EXPECT_EQ(schema_major("a/v4294967295"), 4294967295u);
    for (const char* none : {"qvt.lock/v", "qvt.lock/v-1", "qvt.lock/v1.0", "qvt.lock/v0 ", "qvt.lock", "a/v+",
                             "a/v4294967296"}) {
        EXPECT_FALSE(schema_major(none)) << none;
    }
}

TEST(ArtifactValidation, RequireSchema) {
    EXPECT_TRUE(require_schema("qvt.lock/v0", "qvt.lock/v0"));
    expect_error(require_schema("qvt.lock/v1", "qvt.lock/v0"), ErrorCode::SchemaUnsupported,
                 "unsupported schema qvt.lock/v1; expected qvt.lock/v0", "newer");
    expect_error(require_schema("qvt.workspace/v0", "qvt.lock/v0"), ErrorCode::SchemaUnsupported,
                 "unsupported schema qvt.workspace/v0; expected qvt.lock/v0", "other");
    // "v+0" reads as major 0, the same as the expected schema, yet it is refused. Equal major
    // numbers are therefore not enough; the spelling has to match as well.
    expect_error(require_schema("qvt.lock/v+0", "qvt.lock/v0"), ErrorCode::SchemaUnsupported,
                 "unsupported schema qvt.lock/v+0; expected qvt.lock/v0", "plus");
    // With no readable major at all the code changes from SchemaUnsupported to ManifestInvalid. A
    // trailing blank, as in the next case, is enough to make the major unreadable.
    expect_error(require_schema("qvt.lock", "qvt.lock/v0"), ErrorCode::ManifestInvalid, "invalid schema qvt.lock",
                 "none");
    expect_error(require_schema("qvt.lock/v0 ", "qvt.lock/v0"), ErrorCode::ManifestInvalid,
                 "invalid schema qvt.lock/v0 ", "blank");
    // The expected schema is supplied by the caller, so a malformed one is reported as
    // InvalidRequest, even though the schema under test is well formed.
    expect_error(require_schema("qvt.lock/v0", "qvt.lock"), ErrorCode::InvalidRequest, "invalid expected schema",
                 "expected");
}

TEST(ArtifactValidation, Identifiers) {
    for (const char* ok : {"mem_a", "mem_A-1.b_c"}) {
        EXPECT_TRUE(parse_id("member.id", "mem_", ok)) << ok;
    }
    // A bare prefix fails because at least one character must follow it. The prefix is
    // case-sensitive, and the last entry ends in a two-byte UTF-8 letter, which shows that
    // portable means ASCII here.
    for (const char* bad : {"mem_", "mem", "MEM_a", "mem_a b", "mem_a/b", " mem_a", "mem_\xc3\xa9"}) {
        expect_error(parse_id("member.id", "mem_", bad), ErrorCode::InvalidRequest,
                     "member.id must start with mem_ and contain only portable characters", bad);
    }
    EXPECT_TRUE(validate_target_ref("selected target", "@root"));
    EXPECT_TRUE(validate_target_ref("selected target", "@all"));
    EXPECT_TRUE(validate_target_ref("selected target", "mem_x"));
    // Without the "@" the word is held to the member id rule, so the message speaks of mem_ and
    // not of the two special targets.
    expect_error(validate_target_ref("selected target", "root"), ErrorCode::InvalidRequest,
                 "selected target must start with mem_ and contain only portable characters", "root");
    expect_error(validate_target_ref("selected target", ""), ErrorCode::InvalidRequest,
                 "selected target must start with mem_ and contain only portable characters", "empty");
}

TEST(ArtifactValidation, Slugs) {
    expect_error(require_slug(""), ErrorCode::InvalidRequest, "snapshot_id must not be empty", "empty");
    expect_error(require_slug("   "), ErrorCode::InvalidRequest, "snapshot_id must not be empty", "spaces");
    // Only wholly blank text counts as empty. A blank next to other text is a wrong character and
    // gets the other message.
    expect_error(require_slug(" a"), ErrorCode::InvalidRequest, "snapshot_id must contain only portable slug characters",
                 "lead");
    // Dots may stand anywhere in an id that is merely used. Creating one is stricter, as the loop
    // further down refuses three of these four spellings.
    for (const char* ok : {"a.b", "..", ".a", "a."}) {
        EXPECT_TRUE(require_slug(ok)) << ok;
    }
    EXPECT_TRUE(validate_snapshot_id_for_creation("a.b"));
    for (const char* bad : {"..", ".a", "a.", "a..b"}) {
        expect_error(validate_snapshot_id_for_creation(bad), ErrorCode::InvalidRequest,
                     "snapshot_id must not contain adjacent dots or start/end with a dot because those spellings are "
                     "reserved for revision ranges",
                     bad);
    }
}

TEST(ArtifactValidation, UuidAndOriginHash) {
    EXPECT_TRUE(require_uuid_v7("qvt_commit_id", "018f3a2b-4c5d-7e6f-0a9b-0c1d2e3f4a5b"));
    // Each entry breaks one rule: uppercase digits, version digit 4 where 7 is needed, one digit
    // too few, one digit too many.
    for (const char* bad : {"018F3A2B-4C5D-7E6F-8A9B-0C1D2E3F4A5B", "018f3a2b-4c5d-4e6f-8a9b-0c1d2e3f4a5b",
                            "018f3a2b-4c5d-7e6f-8a9b-0c1d2e3f4a5", "018f3a2b-4c5d-7e6f-8a9b-0c1d2e3f4a5bb"}) {
        expect_error(require_uuid_v7("qvt_commit_id", bad), ErrorCode::InvalidRequest,
                     "qvt_commit_id must be a canonical UUIDv7", bad);
    }
    const std::string hex(64, 'a');
    EXPECT_TRUE(validate_origin_url_hash("sha256:" + hex));
    expect_error(validate_origin_url_hash("SHA256:" + hex), ErrorCode::InvalidRequest,
                 "origin_url_hash must start with sha256:", "upper prefix");
    // These have 63 digits, 65 digits, and 64 digits with one in uppercase. The prefix is right in
    // all three, so the message is about the digits.
    for (const std::string& bad : {"sha256:" + hex.substr(1), "sha256:" + hex + "a", "sha256:A" + hex.substr(1)}) {
        expect_error(validate_origin_url_hash(bad), ErrorCode::InvalidRequest,
                     "origin_url_hash must be sha256:<64 lowercase hex chars>", bad);
    }
}

TEST(ArtifactValidation, BlankTexts) {
    EXPECT_TRUE(validate_optional_text("branch", std::nullopt));
    EXPECT_TRUE(validate_optional_text("branch", std::string(" x ")));
    // The last two entries are the UTF-8 forms of the no-break space U+00A0 and the ideographic
    // space U+3000, so blankness is not judged by ASCII whitespace alone.
    for (const char* blank : {"", " ", "\t\n", "\xc2\xa0", "\xe3\x80\x80"}) {
        expect_error(validate_optional_text("branch", std::string(blank)), ErrorCode::InvalidRequest,
                     "branch must not be empty", blank);
    }
}

TEST(ArtifactValidation, IoErrors) {
    using filesystem::IoError;
    const std::filesystem::path manifest = "/w/qvt.conf/qvt.yml";
    const model::ModelError missing = manifest_io_error(manifest, IoError::from_os(ENOENT));
    EXPECT_EQ(missing.code(), ErrorCode::ManifestNotFound);
    // The refusal names the file it looked for.
    EXPECT_EQ(missing.message(),
              "cannot read workspace manifest '/w/qvt.conf/qvt.yml': No such file or directory (os error 2)");
    // The errno picks the code: ENOENT and EACCES have codes of their own, while EIO ends up as
    // ManifestInvalid.
    EXPECT_EQ(manifest_io_error(manifest, IoError::from_os(EACCES)).code(), ErrorCode::PermissionDenied);
    EXPECT_EQ(manifest_io_error(manifest, IoError::from_os(EIO)).code(), ErrorCode::ManifestInvalid);
}

}  // namespace
}  // namespace qvt::records::validation
