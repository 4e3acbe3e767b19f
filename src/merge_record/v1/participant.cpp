/*
 * Turns participant rows, their errors and their conflict evidence into YAML values and back, and
 * does the same for the whole map of rows. The map functions call the row functions for each
 * target, and a row in turn calls the pairs of its nested records, so one bad nested value makes
 * the read of the entire map fail. A row carries unknown keys along in extra, while the error and
 * the evidence pass no place to keep them.
 */
#include "merge_record/v1/participant.hpp"

#include <vector>

#include "merge_record/v1/detail/fields.hpp"

namespace qvt::merge_record::v1 {

using namespace detail;

namespace {

// Lists the error names that can be read, built once on the first call; initialization of a local
// static is thread-safe. Wire numbers without a code are skipped, so a position in the list need
// not equal the wire number: if 3 had no code, the name for 4 would stand at position 3. The list
// holds views, so the names returned by error_code_yaml_name must live as long as the program.
const std::vector<std::string_view>& error_code_names() {
    static const std::vector<std::string_view> names = [] {
        std::vector<std::string_view> out;
        for (std::size_t i = 0; i < model::error_code_count; ++i) {
            if (auto code = model::error_code_from_wire(static_cast<std::int64_t>(i))) {
                out.push_back(model::error_code_yaml_name(*code));
            }
        }
        return out;
    }();
    return names;
}

}  // namespace

// The path goes through path_value and is read back with path_text, not with the plain text
// helpers used for the hash. The two path helpers belong together and have to be changed as a
// pair.
Value ConflictFileEvidence::serialize() const {
    Value out = Value::mapping();
    out.add("path", path_value(path));
    out.add("sha256", text_value(sha256));
    return out;
}

ReadResult<ConflictFileEvidence> ConflictFileEvidence::deserialize(const Value& value) {
    ConflictFileEvidence evidence;
    const ValueField fields[] = {path_text("path", evidence.path), text("sha256", evidence.sha256)};
    if (auto status = yaml::read_struct(value, "struct ConflictFileEvidence", fields, nullptr); !status) {
        return std::unexpected(std::move(status).error());
    }
    return evidence;
}

Value MergeRecordError::serialize() const {
    Value out = Value::mapping();
    out.add("code", Value::of_string(std::string(model::error_code_yaml_name(code))));
    out.add("message", text_value(message));
    put_present(out, "detail", detail);
    return out;
}

ReadResult<MergeRecordError> MergeRecordError::deserialize(const Value& value) {
    MergeRecordError error;
    // The code has a hand-written reader because its names come from the model, not from an
    // enumeration of this record. Dereferencing the lookup relies on the name having been taken
    // from error_code_names(), which holds only names the model itself gave out.
    const ValueField fields[] = {
        {"code", true,
         [&](const Value& v) -> ReadStatus {
             auto index = yaml::read_name(v, error_code_names());
             if (!index) {
                 return std::unexpected(std::move(index).error());
             }
             // The names are looked up again rather than cast from their position.
             error.code = *model::error_code_from_yaml_name(error_code_names()[*index]);
             return {};
         }},
        text("message", error.message),
        optional_text("detail", error.detail),
    };
    if (auto status = yaml::read_struct(value, "struct MergeRecordError", fields, nullptr); !status) {
        return std::unexpected(std::move(status).error());
    }
    return error;
}

// The calls fix the order of the keys in the output, so moving a line changes the written text
// even though reading does not depend on it here.
Value MergeParticipantRecord::serialize() const {
    Value out = Value::mapping();
    out.add("path", text_value(path));
    out.add("target_kind", write_enum(target_kind));
    out.add("target_branch", text_value(target_branch));
    out.add("before_commit", text_value(before_commit));
    out.add("source_commit", text_value(source_commit));
    out.add("commit_message", text_value(commit_message));
    out.add("state", write_enum(state));
    put_present(out, "resulting_commit", resulting_commit);
    put_present(out, "expected_merge_head", expected_merge_head);
    // An empty list and an absent one mean the same for a row, so only a list with elements gets a
    // key. The same holds for the snapshot, preservation and drift lists below.
    if (!conflict_paths.empty()) {
        out.add("conflict_paths", path_list_value(conflict_paths));
    }
    if (!conflict_snapshot.empty()) {
        out.add("conflict_snapshot", list_value(conflict_snapshot));
    }
    if (error) {
        out.add("error", error->serialize());
    }
    if (pending_action) {
        out.add("pending_action", pending_action->serialize());
    }
    if (!preservation.empty()) {
        out.add("preservation", list_value(preservation));
    }
    if (!drift.empty()) {
        out.add("drift", list_value(drift));
    }
    // This has to stay last, or unknown keys would end up between the row's own.
    put_extra(out, extra);
    return out;
}

ReadResult<MergeParticipantRecord> MergeParticipantRecord::deserialize(const Value& value) {
    MergeParticipantRecord row;
    const ValueField fields[] = {
        text("path", row.path),
        enumeration("target_kind", row.target_kind),
        text("target_branch", row.target_branch),
        text("before_commit", row.before_commit),
        text("source_commit", row.source_commit),
        text("commit_message", row.commit_message),
        enumeration("state", row.state),
        optional_text("resulting_commit", row.resulting_commit),
        optional_text("expected_merge_head", row.expected_merge_head),
        path_list("conflict_paths", row.conflict_paths),
        record_list("conflict_snapshot", row.conflict_snapshot),
        optional_record("error", row.error),
        optional_record("pending_action", row.pending_action),
        record_list("preservation", row.preservation),
        record_list("drift", row.drift),
    };
    // Passing row.extra is what preserves keys that no descriptor names. A new member therefore
    // needs a descriptor, otherwise its key would land in extra and leave the member at its
    // default.
    if (auto status = yaml::read_struct(value, "struct MergeParticipantRecord", fields, &row.extra); !status) {
        return std::unexpected(std::move(status).error());
    }
    return row;
}

Value serialize_participants(const ParticipantMap& participants) {
    // With an empty list every place is past its end, so no row is left out.
    return serialize_participants_without(participants, {});
}

// A place is the row's position in the map's ascending key order, counted from 0. With the rows
// "@root", "mem_a" and "mem_b" and left_out {false, true}, "mem_a" is dropped and "mem_b", at
// place 2, is written because the list has only two marks.
Value serialize_participants_without(const ParticipantMap& participants, const std::vector<bool>& left_out) {
    Value out = Value::mapping();
    std::size_t place = 0;
    for (const auto& [target, row] : participants) {
        // The size check must come first, since it keeps the index within the list.
        if (place >= left_out.size() || !left_out[place]) {
            out.add(target, row.serialize());
        }
        // Counted for omitted rows as well; otherwise each later mark would apply to the wrong
        // row.
        ++place;
    }
    return out;
}

ReadResult<ParticipantMap> deserialize_participants(const Value& value) {
    ParticipantMap participants;
    // The callback's error travels back through status, so rows already inserted are discarded
    // together with the local map.
    auto status = yaml::read_string_entries(value, "a map", "a string", [&](std::string key, const Value& item) -> ReadStatus {
        auto row = MergeParticipantRecord::deserialize(item);
        if (!row) {
            return std::unexpected(std::move(row).error());
        }
        participants.insert_or_assign(std::move(key), std::move(*row));
        return {};
    });
    if (!status) {
        return std::unexpected(std::move(status).error());
    }
    return participants;
}

}  // namespace qvt::merge_record::v1
