/*
 * Reads the schema text and version number from a parsed YAML tree and decides whether this build
 * can decode the record. read_merge_record_header comes first and checks shape and range alone;
 * classify_merge_record_header then compares the result with schema_table, the single list of
 * known schemas. A failure is either a malformed header, with a reason that can be rendered as
 * text, or an unsupported schema, with its wave when the table has one.
 */
#include "merge_record/header.hpp"

#include <array>
#include <limits>

namespace qvt::merge_record {
namespace {

using model::MergeRecordRequiredWave;

// `allocated` is the one version number accepted with that schema text. An empty `readable_as`
// marks a schema that is recognized but cannot be decoded here.
struct SchemaRow {
    std::string_view schema;
    std::uint32_t allocated;
    std::optional<MergeRecordRequiredWave> required_wave;
    std::optional<SupportedRecordVersion> readable_as;
};

// Making a schema readable takes a `readable_as` value in its row; the classifier itself needs no
// change. The wave of the v1 row is not reported by the classifier, because a readable row returns
// before the wave is used.
constexpr std::array<SchemaRow, 5> schema_table{{
    {"qvt.merge-operation/v0", 0, std::nullopt, SupportedRecordVersion::V0},
    {"qvt.merge-operation/v1", 1, MergeRecordRequiredWave::A1, SupportedRecordVersion::V1},
    {"qvt.merge-operation/v2", 2, MergeRecordRequiredWave::A2, std::nullopt},
    {"qvt.merge-operation/v3", 3, MergeRecordRequiredWave::A3, std::nullopt},
    {"qvt.merge-operation/v4", 4, MergeRecordRequiredWave::A4, std::nullopt},
}};

// Looks through nested tags to the innermost value. A tagged node without items is returned as it
// is, still of kind Tagged, so the callers' kind checks turn it down. The result refers into the
// caller's tree and is valid as long as that tree is.
const yaml::Value& untagged(const yaml::Value& value) {
    const yaml::Value* current = &value;
    while (current->kind == yaml::ValueKind::Tagged && !current->items.empty()) {
        current = &current->items.front();
    }
    return *current;
}

std::string_view kind_name(HeaderMalformedKind kind) {
    switch (kind) {
        case HeaderMalformedKind::MissingSchema: return "MissingSchema";
        case HeaderMalformedKind::SchemaNotString: return "SchemaNotString";
        case HeaderMalformedKind::MissingVersion: return "MissingVersion";
        case HeaderMalformedKind::VersionNotInteger: return "VersionNotInteger";
        case HeaderMalformedKind::VersionNegative: return "VersionNegative";
        case HeaderMalformedKind::VersionOutOfRange: return "VersionOutOfRange";
        case HeaderMalformedKind::RecognizedSchemaVersionMismatch: return "RecognizedSchemaVersionMismatch";
    }
    // Reached only by a value outside the enumeration, since the switch covers all the named
    // kinds.
    return "MissingSchema";
}

// For the kinds that carry no details. The version mismatch fills in schema and both numbers, so
// the classifier builds it directly.
std::unexpected<HeaderMalformedReason> malformed(HeaderMalformedKind kind) {
    return std::unexpected(HeaderMalformedReason{kind, {}, 0, 0});
}

}  // namespace

std::string HeaderMalformedReason::message() const {
    switch (kind) {
        case HeaderMalformedKind::MissingSchema: return "missing schema";
        case HeaderMalformedKind::SchemaNotString: return "schema is not a string";
        case HeaderMalformedKind::MissingVersion: return "missing record_schema_version";
        case HeaderMalformedKind::VersionNotInteger: return "record_schema_version is not an integer";
        case HeaderMalformedKind::VersionNegative: return "record_schema_version is negative";
        case HeaderMalformedKind::VersionOutOfRange: return "record_schema_version exceeds u32";
        case HeaderMalformedKind::RecognizedSchemaVersionMismatch:
            return "recognized schema '" + schema + "' is allocated version " + std::to_string(allocated) + ", not " +
                   std::to_string(actual);
    }
    return {};
}

std::string HeaderMalformedReason::diagnostic() const {
    std::string out(kind_name(kind));
    if (kind == HeaderMalformedKind::RecognizedSchemaVersionMismatch) {
        // The schema is always one of the table's texts, so it needs no escaping.
        out += " { schema: \"" + schema + "\", allocated: " + std::to_string(allocated) +
               ", actual: " + std::to_string(actual) + " }";
    }
    return out;
}

// The text is placed after "which requires " in the unsupported-record message, so it has to read
// as a noun phrase.
std::string_view required_wave_description(MergeRecordRequiredWave wave) {
    switch (wave) {
        case MergeRecordRequiredWave::A1: return "A1 (v1 integration/acceptance/no-ff)";
        case MergeRecordRequiredWave::A2: return "A2 (v2 branch lifecycle)";
        case MergeRecordRequiredWave::A3: return "A3 (v3 snapshot source)";
        case MergeRecordRequiredWave::A4: return "A4 (v4 partial composition)";
    }
    return {};
}

// The checks run in a fixed order and the first failure wins: a header lacking both keys reports
// MissingSchema, and a bad schema hides a bad version.
std::expected<MergeRecordHeader, HeaderMalformedReason> read_merge_record_header(const yaml::Value& root) {
    const yaml::Value& mapping = untagged(root);
    // A root that is a list, a scalar or empty has no keys to search and ends up as MissingSchema,
    // not as a separate error.
    const bool has_keys = mapping.kind == yaml::ValueKind::Mapping;
    const yaml::Value* schema = has_keys ? mapping.find("schema") : nullptr;
    if (schema == nullptr) {
        return malformed(HeaderMalformedKind::MissingSchema);
    }
    const yaml::Value& schema_text = untagged(*schema);
    if (schema_text.kind != yaml::ValueKind::String) {
        return malformed(HeaderMalformedKind::SchemaNotString);
    }
    const yaml::Value* version = mapping.find("record_schema_version");
    if (version == nullptr) {
        return malformed(HeaderMalformedKind::MissingVersion);
    }
    // A tag on the version is not looked through: a tagged number is not a plain integer.
    switch (version->kind) {
        case yaml::ValueKind::Unsigned:
            // The range is tested before the narrowing cast, which would otherwise wrap:
            // 4294967295 passes, while 4294967296 would become 0 and look like a v0 version.
            if (version->unsigned_value > std::numeric_limits<std::uint32_t>::max()) {
                return malformed(HeaderMalformedKind::VersionOutOfRange);
            }
            return MergeRecordHeader{schema_text.string, static_cast<std::uint32_t>(version->unsigned_value)};
        case yaml::ValueKind::Signed:
            // The sign has to be tested before the cast to unsigned below. There -1 would turn
            // into 18446744073709551615 and be reported as out of range instead of negative.
            if (version->signed_value < 0) {
                return malformed(HeaderMalformedKind::VersionNegative);
            }
            if (static_cast<std::uint64_t>(version->signed_value) > std::numeric_limits<std::uint32_t>::max()) {
                return malformed(HeaderMalformedKind::VersionOutOfRange);
            }
            return MergeRecordHeader{schema_text.string, static_cast<std::uint32_t>(version->signed_value)};
        default:
            return malformed(HeaderMalformedKind::VersionNotInteger);
    }
}

std::expected<SupportedRecordVersion, HeaderClassificationError> classify_merge_record_header(
    const MergeRecordHeader& header) {
    for (const SchemaRow& row : schema_table) {
        // The comparison is exact, so a difference in case or a trailing space makes the schema
        // unknown.
        if (header.schema != row.schema) {
            continue;
        }
        // Comes before the readability test, so a contradictory header is malformed even for
        // schemas this build cannot decode: schema v2 with version 1 is a mismatch with allocated
        // 2 and actual 1, not an unsupported record.
        if (header.record_schema_version != row.allocated) {
            return std::unexpected(HeaderClassificationError{HeaderClassificationError::Malformed{
                HeaderMalformedReason{HeaderMalformedKind::RecognizedSchemaVersionMismatch, header.schema,
                                      row.allocated, header.record_schema_version}}});
        }
        if (row.readable_as) {
            return *row.readable_as;
        }
        return std::unexpected(HeaderClassificationError{HeaderClassificationError::Unsupported{header, row.required_wave}});
    }
    // No row matched. The empty wave tells the error text to call the schema unrecognized,
    // whatever its version number.
    return std::unexpected(HeaderClassificationError{HeaderClassificationError::Unsupported{header, std::nullopt}});
}

}  // namespace qvt::merge_record
