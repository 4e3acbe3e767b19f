#include "merge_record/decode.hpp"

#include <optional>
#include <string>

#include "merge_record/unknown_fields/extract.hpp"
#include "merge_record/v1/validate.hpp"

namespace qvt::merge_record {

std::expected<ClassifiedRecordText, RecordDecodeError> classify_record_text(std::string_view bytes) {
    auto tree = yaml::parse_strict_yaml(bytes);
    if (!tree) {
        return std::unexpected(RecordDecodeError{RecordDecodeError::Raw{std::move(tree).error()}});
    }
    auto header = read_merge_record_header(*tree);
    if (!header) {
        return std::unexpected(RecordDecodeError{
            RecordDecodeError::Header{HeaderClassificationError{HeaderClassificationError::Malformed{header.error()}}}});
    }
    auto version = classify_merge_record_header(*header);
    if (!version) {
        return std::unexpected(RecordDecodeError{RecordDecodeError::Header{std::move(version).error()}});
    }
    return ClassifiedRecordText{std::move(*tree), std::move(*header), *version};
}

namespace {

// The bytes of the last open record this thread decoded and what they decoded to.
struct LastDecoded {
    std::string bytes;
    DecodedV1Record decoded;
};

std::expected<DecodedV1Record, RecordDecodeError> decode_production_v1_uncached(std::string_view bytes) {
    auto text = classify_record_text(bytes);
    if (!text) {
        return std::unexpected(std::move(text).error());
    }
    if (text->version == SupportedRecordVersion::V0) {
        return std::unexpected(
            RecordDecodeError{RecordDecodeError::Body{text->header, std::string(v0_given_to_v1_decoder)}});
    }
    return decode_v1_body(text->tree, text->header);
}

}  // namespace

std::expected<DecodedV1Record, RecordDecodeError> decode_production_v1(std::string_view bytes) {
    // The store reads back what it has just written, and the next command of this process loads
    // those same bytes again. Decoding is a function of the bytes alone, so the last bytes this
    // thread decoded are kept with their answer; other bytes are decoded in full.
    thread_local std::optional<LastDecoded> last;
    if (last && last->bytes == bytes) {
        return last->decoded;
    }
    auto decoded = decode_production_v1_uncached(bytes);
    if (decoded) {
        last.reset();
        last.emplace(LastDecoded{std::string(bytes), *decoded});
    }
    return decoded;
}

std::expected<DecodedV1Record, RecordDecodeError> decode_v1_body(const yaml::Value& tree,
                                                                const MergeRecordHeader& header) {
    auto record = v1::MergeOperationRecordV1::deserialize(tree);
    if (!record) {
        return std::unexpected(RecordDecodeError{RecordDecodeError::Body{header, std::move(record).error().message}});
    }
    auto validated = v1::validate_v1_record(std::move(*record));
    if (!validated) {
        return std::unexpected(RecordDecodeError{RecordDecodeError::Validation{header, std::move(validated).error()}});
    }
    // Validation first: a record that is both invalid and carries an unreadable unknown field
    // reports the rule it breaks.
    auto unknown = unknown_fields::extract_v1(tree);
    if (!unknown) {
        return std::unexpected(
            RecordDecodeError{RecordDecodeError::UnknownFields{header, std::move(unknown).error().detail}});
    }
    v1::ValidatedV1Record copy = *validated;
    return DecodedV1Record{tree, header, std::move(*validated).into_record(),
                           CanonicalMergeRecord::from(std::move(copy)), std::move(*unknown)};
}

}  // namespace qvt::merge_record
