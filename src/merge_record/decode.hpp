#pragma once

// Reading an open v1 merge record: bytes to a record that passed the full validation, with what
// a later rewrite needs (the tree as read, the header, the canonical form and the unknown
// fields). Each stage either succeeds or says that it refused the record; nothing is returned
// half decoded and nothing is read or written besides the bytes given.

#include <string>
#include <string_view>
#include <variant>

#include "merge_record/canonical.hpp"
#include "merge_record/header.hpp"
#include "merge_record/unknown_fields/manifest.hpp"
#include "merge_record/v1/record.hpp"
#include "model/error.hpp"
#include "yaml/strict.hpp"
#include "yaml/value.hpp"

namespace qvt::merge_record {

struct DecodedV1Record {
    yaml::Value tree;
    MergeRecordHeader header;
    v1::MergeOperationRecordV1 record;  // as it passed validation
    CanonicalMergeRecord canonical;
    unknown_fields::UnknownFieldManifest unknown_fields;

    [[nodiscard]] v1::MergeOperationRecordV1 into_record() && { return std::move(record); }
};

// The stage that refused a record.
struct RecordDecodeError {
    struct Raw {
        yaml::StrictYamlError error;
    };
    struct Header {
        HeaderClassificationError error;  // an unreadable header is `Malformed` with its reason
    };
    struct Body {
        MergeRecordHeader header;
        std::string detail;
    };
    struct Validation {
        MergeRecordHeader header;
        model::ModelError error;
    };
    struct UnknownFields {
        MergeRecordHeader header;
        std::string error;
    };
    std::variant<Raw, Header, Body, Validation, UnknownFields> value;
};

inline constexpr std::string_view v0_given_to_v1_decoder = "the v1 decoder received a v0 record";

// The first two stages, shared by open and archived records: the strict YAML tree (`Raw`), then
// the header read and classified (`Header`).
struct ClassifiedRecordText {
    yaml::Value tree;
    MergeRecordHeader header;
    SupportedRecordVersion version;
};
[[nodiscard]] std::expected<ClassifiedRecordText, RecordDecodeError> classify_record_text(std::string_view bytes);

// Open-record bytes; only v1 is accepted.
[[nodiscard]] std::expected<DecodedV1Record, RecordDecodeError> decode_production_v1(std::string_view bytes);
// The v1 body stages on a tree whose header was already classified as v1 (archives too): `Body`,
// `Validation` or `UnknownFields`, in that order.
[[nodiscard]] std::expected<DecodedV1Record, RecordDecodeError> decode_v1_body(const yaml::Value& tree,
                                                                              const MergeRecordHeader& header);

}  // namespace qvt::merge_record
