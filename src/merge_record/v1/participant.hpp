#pragma once

// One participant row of the record: what the merge must do in one target's repository and
// what has happened there since. Absent options and empty lists are left out; keys the row
// does not know are kept and written after its own in ascending byte order.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "merge_record/v1/drift.hpp"
#include "merge_record/v1/enums.hpp"
#include "merge_record/v1/pending_action.hpp"
#include "merge_record/v1/preservation.hpp"
#include "model/error.hpp"

namespace qvt::merge_record::v1 {

struct ConflictFileEvidence {
    std::string path;
    std::string sha256;

    [[nodiscard]] yaml::Value serialize() const;
    [[nodiscard]] static yaml::ReadResult<ConflictFileEvidence> deserialize(const yaml::Value& value);
    friend bool operator==(const ConflictFileEvidence&, const ConflictFileEvidence&) = default;
};

struct MergeRecordError {
    model::ErrorCode code = model::ErrorCode::Ok;  // written by its snake-case name
    std::string message;
    std::optional<std::string> detail;

    [[nodiscard]] yaml::Value serialize() const;
    [[nodiscard]] static yaml::ReadResult<MergeRecordError> deserialize(const yaml::Value& value);
    friend bool operator==(const MergeRecordError&, const MergeRecordError&) = default;
};

struct MergeParticipantRecord {
    std::string path;  // "." for the root
    MergeTargetKind target_kind = MergeTargetKind::Member;
    std::string target_branch;
    std::string before_commit;
    std::string source_commit;
    std::string commit_message;
    ParticipantState state = ParticipantState::Planned;
    std::optional<std::string> resulting_commit;
    std::optional<std::string> expected_merge_head;
    std::vector<std::string> conflict_paths;
    std::vector<ConflictFileEvidence> conflict_snapshot;
    std::optional<MergeRecordError> error;
    std::optional<PendingMergeAction> pending_action;
    std::vector<PreservationEvidence> preservation;
    std::vector<ParticipantDrift> drift;
    yaml::ExtraKeys extra;

    [[nodiscard]] yaml::Value serialize() const;
    [[nodiscard]] static yaml::ReadResult<MergeParticipantRecord> deserialize(const yaml::Value& value);
    friend bool operator==(const MergeParticipantRecord&, const MergeParticipantRecord&) = default;
};

// Target id ("@root", "mem_…") to row; iterated, and written, in ascending byte order.
using ParticipantMap = std::map<std::string, MergeParticipantRecord>;

[[nodiscard]] yaml::Value serialize_participants(const ParticipantMap& participants);
// Without the rows whose place is marked in `left_out` (a place past its end is written).
[[nodiscard]] yaml::Value serialize_participants_without(const ParticipantMap& participants,
                                                         const std::vector<bool>& left_out);
// A mapping with text keys (null is empty). The strict loader never yields a repeated key; in a
// value built otherwise the later row wins.
[[nodiscard]] yaml::ReadResult<ParticipantMap> deserialize_participants(const yaml::Value& value);

}  // namespace qvt::merge_record::v1
