#pragma once

// `MergeOperationRecordV1`, the complete durable state of one coordinated merge, and its YAML
// value form: twenty fixed keys in a fixed order, then the keys this version does not know, in
// ascending byte order. The written value is also hashed by the merge lifecycle (after putting
// each mapping's keys in its own order), so which keys are written and left out is part of the
// format, not presentation.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "merge_record/v1/acceptance.hpp"
#include "merge_record/v1/baseline.hpp"
#include "merge_record/v1/drift.hpp"
#include "merge_record/v1/enums.hpp"
#include "merge_record/v1/journal.hpp"
#include "merge_record/v1/participant.hpp"
#include "merge_record/v1/publication.hpp"

namespace qvt::merge_record::v1 {

inline constexpr std::string_view record_schema = "qvt.merge-operation/v1";
inline constexpr std::uint32_t record_schema_version = 1;
inline constexpr std::string_view record_writer_version = "1.0.14";

// One row of a frozen merge plan, as the first record takes it.
struct PlannedParticipant {
    std::string target_id;  // "@root" or a member id
    std::string path;
    MergeTargetKind target_kind = MergeTargetKind::Member;
    std::string target_branch;
    std::string before_commit;
    std::string source_commit;
    std::string commit_message;
};

// What a merge start knows when it writes its first record.
struct MergeRecordStart {
    std::string workspace_id;
    std::string merge_id;
    std::string operation_id;
    std::string source_ref;
    MergeExecutionMode mode = MergeExecutionMode::Normal;
    MergeBaseline baseline;
    std::int64_t created_at_ms = 0;  // the clock's milliseconds since the UNIX epoch
    std::vector<PlannedParticipant> rows;  // in plan order
};

struct MergeOperationRecordV1 {
    std::string schema;
    std::uint32_t record_schema_version = 0;
    std::string writer_version;
    std::string workspace_id;
    std::string merge_id;
    std::string operation_id;
    OperationState state = OperationState::Executing;
    std::string source_ref;
    MergeExecutionMode mode = MergeExecutionMode::Normal;  // left out when normal
    std::string created_at;  // decimal milliseconds since the UNIX epoch
    MergeBaseline baseline;
    std::vector<std::string> selected_targets;
    ParticipantMap participants;
    std::optional<PublicationProgress> publication;
    std::vector<OperationDrift> operation_drift;  // left out when empty
    std::optional<AcceptedWorkspaceV1> accepted_workspace;
    std::optional<RecoveryContextV1> recovery_context;
    std::optional<PendingRollbackActionV1> pending_rollback;
    std::optional<PendingPreservationActionV1> pending_preservation;
    std::optional<PreservationPublicationHandoffV1> preservation_publication_handoff;
    yaml::ExtraKeys extra;

    // The first record of a merge: schema and version 1, `executing`, one `planned` row per
    // plan row, no sections, no drift, no extra keys.
    [[nodiscard]] static MergeOperationRecordV1 start(const MergeRecordStart& start);

    [[nodiscard]] yaml::Value serialize() const;
    // `serialize()` without the participant rows whose place (in the map's order) is marked in
    // `left_out` (no longer than the map; a place past its end is written): the rows a rewrite
    // writes afresh when it keeps the others' text.
    [[nodiscard]] yaml::Value serialize_without(const std::vector<bool>& left_out) const;
    // Shapes and types only: any schema text and version read; the content is the record
    // validation's.
    [[nodiscard]] static yaml::ReadResult<MergeOperationRecordV1> deserialize(const yaml::Value& value);
    friend bool operator==(const MergeOperationRecordV1&, const MergeOperationRecordV1&) = default;
};

// Makes `into` equal to `from` over `into`'s own buffers. With the same participant keys in the
// same order, each row is assigned over the row it replaces, so bringing level a record that grows
// with the workspace allocates nothing for the rows whose text fits where the old text was; any
// other `into` is replaced by a copy.
void assign_reusing(MergeOperationRecordV1& into, const MergeOperationRecordV1& from);

// The record's text: its value written by the YAML value writer. Fails only with the writer's
// message.
[[nodiscard]] std::expected<std::string, std::string> render_record(const MergeOperationRecordV1& record);

}  // namespace qvt::merge_record::v1
