/*
 * Turns drift rows into YAML mappings and back. A writer adds its keys in a fixed order; a reader
 * binds each key to a member of a local row, lets yaml::read_struct fill them, and returns the row
 * only if that succeeds, so a caller never receives a half-filled one.
 */
#include "merge_record/v1/drift.hpp"

#include "merge_record/v1/detail/fields.hpp"

namespace qvt::merge_record::v1 {

using namespace detail;

Value ParticipantDrift::serialize() const {
    Value out = Value::mapping();
    out.add("kind", write_enum(kind));
    out.add("message", text_value(message));
    // text_or_null writes the key even when the value is absent, unlike put_present, which would
    // leave it out.
    out.add("expected_branch", text_or_null(expected_branch));
    out.add("live_branch", text_or_null(live_branch));
    out.add("expected_head", text_or_null(expected_head));
    out.add("live_head", text_or_null(live_head));
    out.add("expected_merge_head", text_or_null(expected_merge_head));
    out.add("live_merge_head", text_or_null(live_merge_head));
    return out;
}

ReadResult<ParticipantDrift> ParticipantDrift::deserialize(const Value& value) {
    ParticipantDrift row;
    // Each field's lambda holds a reference into `row`, so `row` must be declared before the table
    // and stay in place until read_struct has returned. Only kind and message are marked as
    // required.
    const ValueField fields[] = {
        enumeration("kind", row.kind),
        text("message", row.message),
        optional_text("expected_branch", row.expected_branch),
        optional_text("live_branch", row.live_branch),
        optional_text("expected_head", row.expected_head),
        optional_text("live_head", row.live_head),
        optional_text("expected_merge_head", row.expected_merge_head),
        optional_text("live_merge_head", row.live_merge_head),
    };
    if (auto status = yaml::read_struct(value, "struct ParticipantDrift", fields, nullptr); !status) {
        return std::unexpected(std::move(status).error());
    }
    return row;
}

Value OperationDrift::serialize() const {
    Value out = Value::mapping();
    out.add("kind", write_enum(kind));
    out.add("message", text_value(message));
    return out;
}

ReadResult<OperationDrift> OperationDrift::deserialize(const Value& value) {
    OperationDrift row;
    // Both keys are required here, so neither member's default value stands in for a missing key.
    const ValueField fields[] = {enumeration("kind", row.kind), text("message", row.message)};
    if (auto status = yaml::read_struct(value, "struct OperationDrift", fields, nullptr); !status) {
        return std::unexpected(std::move(status).error());
    }
    return row;
}

}  // namespace qvt::merge_record::v1
