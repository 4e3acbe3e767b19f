#pragma once

// The two header keys every merge record starts from (`schema`, `record_schema_version`) and
// their class against the table of record schemas this system knows. Pure: tree in, value out.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include <expected>

#include "model/error.hpp"
#include "yaml/value.hpp"

namespace qvt::merge_record {

struct MergeRecordHeader {
    std::string schema;
    std::uint32_t record_schema_version = 0;
    friend bool operator==(const MergeRecordHeader&, const MergeRecordHeader&) = default;
};

enum class SupportedRecordVersion : std::uint8_t { V0 = 0, V1 = 1 };

enum class HeaderMalformedKind : std::uint8_t {
    MissingSchema = 0,
    SchemaNotString = 1,
    MissingVersion = 2,
    VersionNotInteger = 3,
    VersionNegative = 4,
    VersionOutOfRange = 5,
    RecognizedSchemaVersionMismatch = 6,
};

// Why a header cannot be read or is inconsistent. `schema`, `allocated` and `actual` are set
// only for RecognizedSchemaVersionMismatch.
struct HeaderMalformedReason {
    HeaderMalformedKind kind = HeaderMalformedKind::MissingSchema;
    std::string schema;
    std::uint32_t allocated = 0;
    std::uint32_t actual = 0;

    // "missing schema", …, "recognized schema '{}' is allocated version {}, not {}".
    [[nodiscard]] std::string message() const;
    // `MissingSchema`, …, `RecognizedSchemaVersionMismatch { schema: "…", allocated: 1, actual: 2 }`.
    [[nodiscard]] std::string diagnostic() const;

    friend bool operator==(const HeaderMalformedReason&, const HeaderMalformedReason&) = default;
};

struct HeaderClassificationError {
    struct Malformed {
        HeaderMalformedReason reason;
        friend bool operator==(const Malformed&, const Malformed&) = default;
    };
    struct Unsupported {
        MergeRecordHeader header;
        std::optional<model::MergeRecordRequiredWave> required_wave;  // none: schema not in the table
        friend bool operator==(const Unsupported&, const Unsupported&) = default;
    };
    std::variant<Malformed, Unsupported> value;
    friend bool operator==(const HeaderClassificationError&, const HeaderClassificationError&) = default;
};

// "A1 (v1 integration/acceptance/no-ff)", "A2 (v2 branch lifecycle)", …
[[nodiscard]] std::string_view required_wave_description(model::MergeRecordRequiredWave wave);

[[nodiscard]] std::expected<MergeRecordHeader, HeaderMalformedReason> read_merge_record_header(
    const yaml::Value& root);
[[nodiscard]] std::expected<SupportedRecordVersion, HeaderClassificationError> classify_merge_record_header(
    const MergeRecordHeader& header);

}  // namespace qvt::merge_record
