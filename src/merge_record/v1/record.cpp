/*
 * Builds, writes, reads and copies the durable record of one merge. A merge begins with start,
 * which turns a frozen plan into the first record; serialize then gives the YAML value that
 * render_record emits as text, and deserialize rebuilds a record from such a value. assign_reusing
 * brings one record level with another while keeping its buffers. The writer, the reader's field
 * table and assign_reusing each name the record's members by hand, so a new member has to be added
 * to all three.
 */
#include "merge_record/v1/record.hpp"

#include <algorithm>

#include "merge_record/v1/detail/fields.hpp"
#include "yaml/value_writer.hpp"

namespace qvt::merge_record::v1 {

using namespace detail;

MergeOperationRecordV1 MergeOperationRecordV1::start(const MergeRecordStart& start) {
    MergeOperationRecordV1 record;
    record.schema = std::string(record_schema);
    // The v1:: qualifier picks the namespace constant. Unqualified, the name would find the member
    // of the same name, which a static function cannot read without an object.
    record.record_schema_version = v1::record_schema_version;
    record.writer_version = std::string(record_writer_version);
    record.workspace_id = start.workspace_id;
    record.merge_id = start.merge_id;
    record.operation_id = start.operation_id;
    record.state = OperationState::Executing;
    record.source_ref = start.source_ref;
    record.mode = start.mode;
    record.created_at = std::to_string(start.created_at_ms);
    record.baseline = start.baseline;
    // selected_targets keeps the plan's order, which validation later compares with the
    // manifest's. Rows are expected to carry distinct target ids: a repeated id would be listed
    // twice but keep a single participant, the later one, and validation refuses such a record.
    for (const PlannedParticipant& row : start.rows) {
        record.selected_targets.push_back(row.target_id);
        MergeParticipantRecord participant;
        participant.path = row.path;
        participant.target_kind = row.target_kind;
        participant.target_branch = row.target_branch;
        participant.before_commit = row.before_commit;
        participant.source_commit = row.source_commit;
        participant.commit_message = row.commit_message;
        participant.state = ParticipantState::Planned;
        record.participants.insert_or_assign(row.target_id, std::move(participant));
    }
    return record;
}

// An empty vector marks no place, so every participant row is written.
Value MergeOperationRecordV1::serialize() const { return serialize_without({}); }

Value MergeOperationRecordV1::serialize_without(const std::vector<bool>& left_out) const {
    Value out = Value::mapping();
    out.add("schema", text_value(schema));
    out.add("record_schema_version", Value::of_unsigned(record_schema_version));
    out.add("writer_version", text_value(writer_version));
    out.add("workspace_id", text_value(workspace_id));
    out.add("merge_id", text_value(merge_id));
    out.add("operation_id", text_value(operation_id));
    out.add("state", write_enum(state));
    out.add("source_ref", text_value(source_ref));
    // The reader does not require this key, and its fresh record already says Normal, so leaving
    // it out loses nothing. Writing it regardless would change the hashed form of ordinary
    // records.
    if (mode != MergeExecutionMode::Normal) {
        out.add("mode", write_enum(mode));
    }
    out.add("created_at", text_value(created_at));
    out.add("baseline", baseline.serialize());
    out.add("selected_targets", text_list_value(selected_targets));
    // Only the rows are thinned: selected_targets still names each target. With three rows and
    // left_out {false, true}, the second row is dropped while the first and third are written, the
    // third because its place lies past the end.
    out.add("participants", serialize_participants_without(participants, left_out));
    if (publication) {
        out.add("publication", publication->serialize());
    }
    if (!operation_drift.empty()) {
        out.add("operation_drift", list_value(operation_drift));
    }
    if (accepted_workspace) {
        out.add("accepted_workspace", accepted_workspace->serialize());
    }
    if (recovery_context) {
        out.add("recovery_context", recovery_context->serialize());
    }
    if (pending_rollback) {
        out.add("pending_rollback", pending_rollback->serialize());
    }
    if (pending_preservation) {
        out.add("pending_preservation", pending_preservation->serialize());
    }
    if (preservation_publication_handoff) {
        out.add("preservation_publication_handoff", preservation_publication_handoff->serialize());
    }
    put_extra(out, extra);
    return out;
}

ReadResult<MergeOperationRecordV1> MergeOperationRecordV1::deserialize(const Value& value) {
    MergeOperationRecordV1 out;
    const ValueField fields[] = {
        text("schema", out.schema),
        {"record_schema_version", true,
         [&](const Value& v) { return store(yaml::read_u32(v), out.record_schema_version); }},
        text("writer_version", out.writer_version),
        text("workspace_id", out.workspace_id),
        text("merge_id", out.merge_id),
        text("operation_id", out.operation_id),
        enumeration("state", out.state),
        text("source_ref", out.source_ref),
        {"mode", false, [&](const Value& v) { return store(read_enum<MergeExecutionMode>(v), out.mode); }},
        text("created_at", out.created_at),
        record("baseline", out.baseline),
        text_list("selected_targets", out.selected_targets, true),
        {"participants", true,
         [&](const Value& v) { return store(deserialize_participants(v), out.participants); }},
        optional_record("publication", out.publication),
        record_list("operation_drift", out.operation_drift),
        optional_record("accepted_workspace", out.accepted_workspace),
        optional_record("recovery_context", out.recovery_context),
        optional_record("pending_rollback", out.pending_rollback),
        optional_record("pending_preservation", out.pending_preservation),
        optional_record("preservation_publication_handoff", out.preservation_publication_handoff),
    };
    // Keys outside the table go to extra, which serialize_without writes back last, so a record
    // carrying keys unknown here keeps them through a rewrite.
    if (auto status = yaml::read_struct(value, "struct MergeOperationRecordV1", fields, &out.extra); !status) {
        return std::unexpected(std::move(status).error());
    }
    return out;
}

void assign_reusing(MergeOperationRecordV1& into, const MergeOperationRecordV1& from) {
    // Field by field, so that the rows are never copied whole; a field added to the record must
    // be assigned here too, which the size below is a reminder of.
    static_assert(sizeof(MergeOperationRecordV1) == 2488, "assign every field of the record in assign_reusing");
    if (&into == &from) {
        return;
    }
    into.schema = from.schema;
    into.record_schema_version = from.record_schema_version;
    into.writer_version = from.writer_version;
    into.workspace_id = from.workspace_id;
    into.merge_id = from.merge_id;
    into.operation_id = from.operation_id;
    into.state = from.state;
    into.source_ref = from.source_ref;
    into.mode = from.mode;
    into.created_at = from.created_at;
    into.baseline = from.baseline;
    into.selected_targets = from.selected_targets;
    into.publication = from.publication;
    into.operation_drift = from.operation_drift;
    into.accepted_workspace = from.accepted_workspace;
    into.recovery_context = from.recovery_context;
    into.pending_rollback = from.pending_rollback;
    into.pending_preservation = from.pending_preservation;
    into.preservation_publication_handoff = from.preservation_publication_handoff;
    into.extra = from.extra;
    // Rows can be matched by position only if both maps have the same keys in the same order. Keys
    // {a, b} against {a, c} differ at the second pair, and the whole map is then copied.
    const bool same_keys = into.participants.size() == from.participants.size() &&
                           std::ranges::equal(into.participants, from.participants,
                                              [](const auto& a, const auto& b) { return a.first == b.first; });
    if (!same_keys) {
        into.participants = from.participants;
        return;
    }
    // The two iterators move in step, which same_keys makes valid: each value lands under its own
    // key, and row cannot be read past the end. The keys themselves are left untouched.
    auto row = into.participants.begin();
    for (const auto& [key, value] : from.participants) {
        row->second = value;
        ++row;
    }
}

std::expected<std::string, std::string> render_record(const MergeOperationRecordV1& record) {
    return yaml::emit_value(record.serialize());
}

}  // namespace qvt::merge_record::v1
