/*
 * Builds a legacy record in two ways: from a YAML value through a table of field readers, or from
 * a v1 record by moving over the shared fields. Neither way judges the values; that is left to
 * coherent() in the projection.
 */
#include "merge_record/v0/record.hpp"

#include "merge_record/v1/detail/fields.hpp"

namespace qvt::merge_record::v0 {

using namespace v1::detail;

ReadResult<MergeOperationRecordV0> MergeOperationRecordV0::deserialize(const Value& value) {
    MergeOperationRecordV0 out;
    const ValueField fields[] = {
        text("schema", out.schema),
        {"record_schema_version", true,
         [&](const Value& v) { return v1::detail::store(yaml::read_u32(v), out.record_schema_version); }},
        text("writer_version", out.writer_version),
        text("workspace_id", out.workspace_id),
        text("merge_id", out.merge_id),
        text("operation_id", out.operation_id),
        enumeration("state", out.state),
        text("source_ref", out.source_ref),
        {"mode", false,
         [&](const Value& v) { return v1::detail::store(v1::read_enum<v1::MergeExecutionMode>(v), out.mode); }},
        text("created_at", out.created_at),
        record("baseline", out.baseline),
        text_list("selected_targets", out.selected_targets, true),
        {"participants", true,
         [&](const Value& v) { return v1::detail::store(v1::deserialize_participants(v), out.participants); }},
        optional_record("publication", out.publication),
        record_list("operation_drift", out.operation_drift),
    };
    // Root keys without an entry in the table are collected in out.extra. If reading fails, the
    // partly filled record is dropped and the error returned.
    if (auto status = yaml::read_struct(value, "struct MergeOperationRecordV0", fields, &out.extra); !status) {
        return std::unexpected(std::move(status).error());
    }
    return out;
}

// The schema name and version are carried over as they stand, not rewritten to the legacy ones.
// The result therefore gets past coherent() only if the given record already bore the v0 schema
// and version 0. Taking the record by value lets its strings and lists be moved out.
MergeOperationRecordV0 legacy_shape(v1::MergeOperationRecordV1 record) {
    MergeOperationRecordV0 out;
    out.schema = std::move(record.schema);
    out.record_schema_version = record.record_schema_version;
    out.writer_version = std::move(record.writer_version);
    out.workspace_id = std::move(record.workspace_id);
    out.merge_id = std::move(record.merge_id);
    out.operation_id = std::move(record.operation_id);
    out.state = record.state;
    out.source_ref = std::move(record.source_ref);
    out.mode = record.mode;
    out.created_at = std::move(record.created_at);
    out.baseline = std::move(record.baseline);
    out.selected_targets = std::move(record.selected_targets);
    out.participants = std::move(record.participants);
    out.publication = std::move(record.publication);
    out.operation_drift = std::move(record.operation_drift);
    out.extra = std::move(record.extra);
    return out;
}

}  // namespace qvt::merge_record::v0
