#pragma once

// Drift rows: how a participant's repository, or the operation as a whole, has moved away from
// what the record says. A participant drift row writes all eight keys, absent values as null.

#include <optional>
#include <string>

#include "merge_record/v1/enums.hpp"

namespace qvt::merge_record::v1 {

struct ParticipantDrift {
    ParticipantDriftKind kind = ParticipantDriftKind::BranchChanged;
    std::string message;
    std::optional<std::string> expected_branch;
    std::optional<std::string> live_branch;
    std::optional<std::string> expected_head;
    std::optional<std::string> live_head;
    std::optional<std::string> expected_merge_head;
    std::optional<std::string> live_merge_head;

    [[nodiscard]] yaml::Value serialize() const;
    [[nodiscard]] static yaml::ReadResult<ParticipantDrift> deserialize(const yaml::Value& value);
    friend bool operator==(const ParticipantDrift&, const ParticipantDrift&) = default;
};

struct OperationDrift {
    OperationDriftKind kind = OperationDriftKind::BaselineLockChanged;
    std::string message;

    [[nodiscard]] yaml::Value serialize() const;
    [[nodiscard]] static yaml::ReadResult<OperationDrift> deserialize(const yaml::Value& value);
    friend bool operator==(const OperationDrift&, const OperationDrift&) = default;
};

}  // namespace qvt::merge_record::v1
