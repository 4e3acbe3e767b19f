/*
 * Checks the path from a record's YAML text to a verdict on its version: the text is parsed
 * strictly, schema and record_schema_version are read from the tree, and the pair is then
 * classified as supported, malformed or unsupported. Reading refuses keys of the wrong type or
 * range but accepts schema names it does not know, which are left to classification. The message
 * tests compare whole strings, so any change of wording shows up here, and they also check the
 * record context that travels with the errors.
 */
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "merge_record/header.hpp"
#include "merge_record/compatibility_errors.hpp"
#include "yaml/strict.hpp"

namespace qvt::merge_record {
namespace {

using model::MergeRecordRequiredWave;

// Parsing has to succeed for the texts used here, so an error that comes back is the header
// reader's own. The text is printed on failure because one table feeds many inputs through this
// call.
std::expected<MergeRecordHeader, HeaderMalformedReason> header_of(const std::string& text) {
    auto tree = yaml::parse_strict_yaml(text);
    EXPECT_TRUE(tree.has_value()) << text;
    return read_merge_record_header(*tree);
}

// Sets the kind alone and leaves the other fields at their defaults, so it suits only kinds whose
// texts quote no schema or version. The mismatch reason quotes both and is obtained from the
// classifier instead.
HeaderMalformedReason reason(HeaderMalformedKind kind) {
    HeaderMalformedReason out;
    out.kind = kind;
    return out;
}

// An empty failure means the read must succeed. Only then are schema and version compared, so the
// failing rows carry "" and 0 as fillers.
struct ReadCase {
    const char* yaml;
    std::optional<HeaderMalformedKind> failure;
    std::string schema;
    std::uint32_t version;
};

TEST(GatesRecordHeader, ReadsOrRefusesTheTwoKeys) {
    // The version must fit an unsigned 32-bit integer: 4294967295 is read as it is, 4294967296 is
    // VersionOutOfRange and -1 is VersionNegative. It must also be a YAML integer, so 0x1 reads as
    // 1 but 1.0, '1' and null are refused. A custom tag is tolerated on the schema string and not
    // on the version. The schema text is kept untrimmed, as ' padded ' shows.
    const ReadCase cases[] = {
        {"schema: qvt.merge-operation/v1\nrecord_schema_version: 1\nother: [1, 2]\n", std::nullopt,
         "qvt.merge-operation/v1", 1},
        {"schema: qvt.merge-operation/v1\nrecord_schema_version: 0x1\n", std::nullopt, "qvt.merge-operation/v1", 1},
        {"schema: ' padded '\nrecord_schema_version: 4294967295\n", std::nullopt, " padded ", 4294967295U},
        {"schema: !custom qvt.merge-operation/v0\nrecord_schema_version: 0\n", std::nullopt,
         "qvt.merge-operation/v0", 0},
        {"{}\n", HeaderMalformedKind::MissingSchema, "", 0},
        {"other: 1\n", HeaderMalformedKind::MissingSchema, "", 0},
        {"schema: 5\nrecord_schema_version: 1\n", HeaderMalformedKind::SchemaNotString, "", 0},
        {"schema: qvt.merge-operation/v1\n", HeaderMalformedKind::MissingVersion, "", 0},
        {"schema: qvt.merge-operation/v1\nrecord_schema_version: 1.0\n", HeaderMalformedKind::VersionNotInteger, "", 0},
        {"schema: qvt.merge-operation/v1\nrecord_schema_version: '1'\n", HeaderMalformedKind::VersionNotInteger, "", 0},
        {"schema: qvt.merge-operation/v1\nrecord_schema_version: !custom 1\n", HeaderMalformedKind::VersionNotInteger,
         "", 0},
        {"schema: qvt.merge-operation/v1\nrecord_schema_version: null\n", HeaderMalformedKind::VersionNotInteger, "", 0},
        {"schema: qvt.merge-operation/v1\nrecord_schema_version: -1\n", HeaderMalformedKind::VersionNegative, "", 0},
        {"schema: qvt.merge-operation/v1\nrecord_schema_version: 4294967296\n", HeaderMalformedKind::VersionOutOfRange,
         "", 0},
    };
    for (const ReadCase& c : cases) {
        auto header = header_of(c.yaml);
        if (c.failure) {
            // ASSERT leaves the test on a mismatch, which keeps error() and the header's fields
            // from being read on the wrong side of the expected value.
            ASSERT_FALSE(header.has_value()) << c.yaml;
            EXPECT_EQ(header.error().kind, *c.failure) << c.yaml;
        } else {
            ASSERT_TRUE(header.has_value()) << c.yaml;
            EXPECT_EQ(header->schema, c.schema);
            EXPECT_EQ(header->record_schema_version, c.version);
        }
    }
}

TEST(GatesRecordHeader, ClassifiesAgainstTheSchemaTable) {
    EXPECT_EQ(classify_merge_record_header({"qvt.merge-operation/v0", 0}), SupportedRecordVersion::V0);
    EXPECT_EQ(classify_merge_record_header({"qvt.merge-operation/v1", 1}), SupportedRecordVersion::V1);

    auto mismatch = classify_merge_record_header({"qvt.merge-operation/v1", 2});
    ASSERT_FALSE(mismatch.has_value());
    // std::get throws when the variant holds the other alternative, so this line also checks that
    // a known schema with the wrong version is Malformed and not Unsupported.
    const auto& malformed = std::get<HeaderClassificationError::Malformed>(mismatch.error().value);
    EXPECT_EQ(malformed.reason.message(), "recognized schema 'qvt.merge-operation/v1' is allocated version 1, not 2");
    EXPECT_EQ(malformed.reason.diagnostic(),
              "RecognizedSchemaVersionMismatch { schema: \"qvt.merge-operation/v1\", allocated: 1, actual: 2 }");

    // Name and version agree here, so the header is not malformed. It is refused as unsupported,
    // and the error names the wave it requires.
    auto v3 = classify_merge_record_header({"qvt.merge-operation/v3", 3});
    ASSERT_FALSE(v3.has_value());
    EXPECT_EQ(std::get<HeaderClassificationError::Unsupported>(v3.error().value).required_wave,
              MergeRecordRequiredWave::A3);

    // Schema names are matched exactly: a change of case or a trailing space makes a name unknown.
    // Such a header is Unsupported without a wave, and the error keeps the name as it was given.
    for (const char* schema : {"qvt.merge-operation/v5", "QVT.merge-operation/v1", "qvt.merge-operation/v1 "}) {
        auto unknown = classify_merge_record_header({schema, 1});
        ASSERT_FALSE(unknown.has_value()) << schema;
        const auto& unsupported = std::get<HeaderClassificationError::Unsupported>(unknown.error().value);
        EXPECT_EQ(unsupported.required_wave, std::nullopt) << schema;
        EXPECT_EQ(unsupported.header.schema, schema);
    }
    // The largest readable version mismatches every known schema.
    auto top = classify_merge_record_header({"qvt.merge-operation/v4", 4294967295U});
    ASSERT_FALSE(top.has_value());
    EXPECT_TRUE(std::holds_alternative<HeaderClassificationError::Malformed>(top.error().value));
}

TEST(GatesRecordHeader, DiagnosticsAndMessagesOfReadFailures) {
    EXPECT_EQ(reason(HeaderMalformedKind::MissingVersion).diagnostic(), "MissingVersion");
    EXPECT_EQ(reason(HeaderMalformedKind::MissingVersion).message(), "missing record_schema_version");
    EXPECT_EQ(reason(HeaderMalformedKind::VersionOutOfRange).message(),
              "record_schema_version exceeds u32");
    EXPECT_EQ(reason(HeaderMalformedKind::SchemaNotString).diagnostic(), "SchemaNotString");
}

TEST(GatesCompatibilityErrors, UnsupportedRecordsCarryTheirContext) {
    const MergeRecordHeader v4{"qvt.merge-operation/v4", 4};
    // The wave is derived from the header: the v4 schema gives A4, which appears both in the
    // message and in the context.
    const model::ModelError open = compatibility_errors::unsupported_open_record("m1", v4);
    EXPECT_EQ(open.code(), model::ErrorCode::UnsupportedRecordVersion);
    EXPECT_EQ(open.message(),
              "merge record 'm1' uses schema 'qvt.merge-operation/v4' version 4, which requires "
              "A4 (v4 partial composition); use a compatible newer QVT");
    ASSERT_TRUE(open.record_context().has_value());
    EXPECT_EQ(*open.record_context(),
              (model::MergeRecordCompatibilityContext{"m1", "qvt.merge-operation/v4", 4, MergeRecordRequiredWave::A4,
                                                      std::nullopt}));
    EXPECT_FALSE(open.member_id().has_value());

    // v0 is known, yet names no wave: the "unrecognized" wording.
    const model::ModelError v0 = compatibility_errors::unsupported_open_record("m2", {"qvt.merge-operation/v0", 7});
    EXPECT_EQ(v0.message(),
              "merge record 'm2' uses unrecognized schema 'qvt.merge-operation/v0' version 7; use a compatible newer QVT");
    ASSERT_TRUE(v0.record_context().has_value());
    EXPECT_EQ(v0.record_context()->required_wave, std::nullopt);
    EXPECT_EQ(v0.record_context()->record_schema_version, 7U);

    // The same v4 header now yields no wave, because this error blames the archive's content and
    // not its version.
    const model::ModelError archived = compatibility_errors::archived_contradiction("m3", v4);
    EXPECT_EQ(archived.code(), model::ErrorCode::ArchivedRecordUnreadable);
    EXPECT_EQ(archived.message(),
              "archived merge record 'm3' is unreadable: archive envelope or terminal state is contradictory");
    ASSERT_TRUE(archived.record_context().has_value());
    EXPECT_EQ(archived.record_context()->required_wave, std::nullopt);
    EXPECT_EQ(archived.record_context()->schema, "qvt.merge-operation/v4");
}

}  // namespace
}  // namespace qvt::merge_record
