/*
 * Reads archive bytes into a header, a version, the parsed tree and a record in the v0 shape. The
 * classified version picks the branch: a v1 body is decoded and then reduced to that shape, while
 * a v0 body is deserialized directly and must also pass the extraction of unknown fields.
 */
#include "merge_record/archive/common.hpp"

#include "merge_record/unknown_fields/extract.hpp"

namespace qvt::merge_record::archive {

std::expected<ArchivedRecordView, RecordDecodeError> decode_archived_common(std::string_view bytes) {
    auto text = classify_record_text(bytes);
    if (!text) {
        return std::unexpected(std::move(text).error());
    }
    auto& tree = text->tree;
    const MergeRecordHeader& header = text->header;
    ArchivedRecordView out;
    out.header = header;
    out.version = text->version;
    if (text->version == SupportedRecordVersion::V1) {
        auto decoded = decode_v1_body(tree, header);
        if (!decoded) {
            return std::unexpected(std::move(decoded).error());
        }
        out.record = v0::legacy_shape(std::move(*decoded).into_record());
        out.tree = std::move(tree);
        return out;
    }
    auto record = v0::MergeOperationRecordV0::deserialize(tree);
    if (!record) {
        return std::unexpected(RecordDecodeError{RecordDecodeError::Body{header, std::move(record).error().message}});
    }
    // The extracted fields themselves are dropped; only a failure to extract them matters here.
    if (auto extracted = unknown_fields::extract_v0(tree); !extracted) {
        return std::unexpected(
            RecordDecodeError{RecordDecodeError::UnknownFields{header, std::move(extracted).error().detail}});
    }
    out.record = std::move(*record);
    // Moved last, because `tree` refers into `text` and both v0 steps above still read it.
    out.tree = std::move(tree);
    return out;
}

}  // namespace qvt::merge_record::archive
