#pragma once

// The light reading of an archived record that the store's archived read and gc use: parsed,
// classified and read as either version into the legacy shape, without validation or
// projection. A v1 record keeps only the fields the legacy shape shares.

#include <expected>
#include <string_view>

#include "merge_record/decode.hpp"
#include "merge_record/header.hpp"
#include "merge_record/v0/record.hpp"
#include "yaml/value.hpp"

namespace qvt::merge_record::archive {

struct ArchivedRecordView {
    MergeRecordHeader header;
    SupportedRecordVersion version = SupportedRecordVersion::V1;
    yaml::Value tree;
    v0::MergeOperationRecordV0 record;
};

[[nodiscard]] std::expected<ArchivedRecordView, RecordDecodeError> decode_archived_common(std::string_view bytes);

}  // namespace qvt::merge_record::archive
